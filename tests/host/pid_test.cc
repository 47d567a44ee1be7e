// Process identifiers: allocation order and wrap-around, lookups through
// the hash, task links, and numbers across nested namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vorix/err.h"
#include "vorix/mm.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

// The proc mount of a new namespace is not part of this test.
extern "C" int pid_ns_prepare_proc(pid_namespace *) { return 0; }

extern "C" void *alloc_large_system_hash(const char *, unsigned long bucketsize, unsigned long,
					 int, int, unsigned int *hash_shift, unsigned int *,
					 unsigned long limit)
{
	*hash_shift = 6;
	return std::calloc(1UL << *hash_shift, bucketsize);
}

namespace {

struct fake_task {
	task_struct t{};
};

class Pid : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		pidhash_init();
		pidmap_init();
	}
	void SetUp() override
	{
		// Back to a fresh initial namespace: only number 0 in use.
		for (auto &m : init_pid_ns.pidmap) {
			if (m.page)
				std::memset(m.page, 0, 4096);
			atomic_set(&m.nr_free, BITS_PER_PAGE);
		}
		set_bit(0, (unsigned long *)init_pid_ns.pidmap[0].page);
		atomic_dec(&init_pid_ns.pidmap[0].nr_free);
		init_pid_ns.last_pid = 0;
		pid_max = PID_MAX_DEFAULT;
	}
	void TearDown() override
	{
		for (pid *p : allocated)
			free_pid(p);
		allocated.clear();
	}
	pid *alloc(pid_namespace *ns = &init_pid_ns)
	{
		pid *p = alloc_pid(ns);
		if (p)
			allocated.push_back(p);
		return p;
	}
	void release(pid *p)
	{
		free_pid(p);
		allocated.erase(std::find(allocated.begin(), allocated.end(), p));
	}
	std::vector<pid *> allocated;
};

TEST_F(Pid, NumbersInOrderZeroNeverUsed)
{
	for (int want = 1; want <= 5; want++) {
		pid *p = alloc();
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(pid_nr(p), want);
		EXPECT_EQ(find_pid_ns(want, &init_pid_ns), p);
	}
	EXPECT_EQ(find_pid_ns(0, &init_pid_ns), nullptr);
	EXPECT_EQ(find_pid_ns(6, &init_pid_ns), nullptr);
	EXPECT_EQ(next_pidmap(&init_pid_ns, 2), 3);
	EXPECT_EQ(next_pidmap(&init_pid_ns, 5), -1);
}

TEST_F(Pid, WrapsToReservedNeverBelow)
{
	init_pid_ns.last_pid = PID_MAX_DEFAULT - 2;
	EXPECT_EQ(pid_nr(alloc()), PID_MAX_DEFAULT - 1);
	EXPECT_EQ(pid_nr(alloc()), RESERVED_PIDS);
	EXPECT_EQ(pid_nr(alloc()), RESERVED_PIDS + 1);

	// With everything from the last number up taken, the scan wraps and
	// finds the free numbers below it, still not under 300.
	init_pid_ns.last_pid = 1000;
	for (int nr = 1001; nr < PID_MAX_DEFAULT; nr++)
		set_bit(nr, (unsigned long *)init_pid_ns.pidmap[0].page);
	atomic_set(&init_pid_ns.pidmap[0].nr_free, 1000 - 3);
	EXPECT_EQ(pid_nr(alloc()), RESERVED_PIDS + 2);
	init_pid_ns.last_pid = 5;
	EXPECT_EQ(pid_nr(alloc()), 6);
}

TEST_F(Pid, ExhaustedNumberSpaceFails)
{
	pid_max = 400;
	init_pid_ns.last_pid = 0;
	for (int nr = 1; nr < 400; nr++)
		set_bit(nr, (unsigned long *)init_pid_ns.pidmap[0].page);
	atomic_set(&init_pid_ns.pidmap[0].nr_free, 0);
	EXPECT_EQ(alloc(), nullptr);
}

TEST_F(Pid, FreedNumberDisappearsAndIsReused)
{
	pid *a = alloc();
	pid *b = alloc();
	get_pid(a);	/* a holder keeps the object */
	release(a);
	EXPECT_EQ(find_pid_ns(1, &init_pid_ns), nullptr);
	EXPECT_EQ(atomic_read(&a->count), 1);
	put_pid(a);
	init_pid_ns.last_pid = 0;
	EXPECT_EQ(pid_nr(alloc()), 1);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), b);
}

TEST_F(Pid, TaskLinks)
{
	fake_task t1, t2;
	pid *p = alloc();
	attach_pid(&t1.t, PIDTYPE_PID, p);
	EXPECT_EQ(pid_task(p, PIDTYPE_PID), &t1.t);
	EXPECT_EQ(find_task_by_pid_ns(pid_nr(p), &init_pid_ns), &t1.t);
	// A second task on the same object comes after the first.
	attach_pid(&t2.t, PIDTYPE_PID, p);
	EXPECT_EQ(pid_task(p, PIDTYPE_PID), &t1.t);
	detach_pid(&t1.t, PIDTYPE_PID);
	EXPECT_EQ(pid_task(p, PIDTYPE_PID), &t2.t);
	EXPECT_EQ(pid_nr_ns(t2.t.pids[PIDTYPE_PID].pid, &init_pid_ns), pid_nr(p));

	// The last detach frees the object's number.
	int nr = pid_nr(p);
	allocated.clear();
	detach_pid(&t2.t, PIDTYPE_PID);
	EXPECT_EQ(find_pid_ns(nr, &init_pid_ns), nullptr);
}

TEST_F(Pid, NestedNamespaceNumbers)
{
	pid_namespace *child = (pid_namespace *)std::calloc(1, sizeof(pid_namespace));
	child->level = 1;
	child->parent = &init_pid_ns;
	atomic_set(&child->kref, 1);
	for (auto &m : child->pidmap)
		atomic_set(&m.nr_free, BITS_PER_PAGE);
	child->pidmap[0].page = std::calloc(1, 4096);
	set_bit(0, (unsigned long *)child->pidmap[0].page);
	child->pid_cachep = kmem_cache_create("pid_2", sizeof(pid) + sizeof(upid), 0, 0, nullptr);
	pid_namespace other = *child;
	other.pidmap[0].page = nullptr;

	alloc();	/* outer number 1 is taken */
	pid *p = alloc(child);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->level, 1U);
	EXPECT_EQ(pid_nr_ns(p, child), 1);
	EXPECT_EQ(pid_nr_ns(p, &init_pid_ns), 2);
	EXPECT_EQ(pid_nr_ns(p, &other), 0);
	EXPECT_EQ(find_pid_ns(1, child), p);
	EXPECT_EQ(find_pid_ns(2, &init_pid_ns), p);

	// A zapped namespace hands out nothing.
	child->zapped = 1;
	EXPECT_EQ(alloc_pid(child), nullptr);
	release(p);
	EXPECT_EQ(find_pid_ns(1, child), nullptr);
	EXPECT_EQ(atomic_read(&child->kref), 1);
	kmem_cache_destroy(child->pid_cachep);
	std::free(child->pidmap[0].page);
	std::free(child);
}

// Namespaces made by clone: one level down, number 0 reserved, one pid
// cache per depth, the flag rules, and the references on the way out.
TEST_F(Pid, CopyPidNamespace)
{
	EXPECT_EQ(copy_pid_ns(0, &init_pid_ns, &init_pid_ns), &init_pid_ns);
	for (unsigned long bad : {CLONE_THREAD, CLONE_PARENT})
		EXPECT_EQ(copy_pid_ns(CLONE_NEWPID | bad, &init_pid_ns, &init_pid_ns),
			  ERR_PTR(-EINVAL));

	pid_namespace *a = copy_pid_ns(CLONE_NEWPID, &init_pid_ns, &init_pid_ns);
	ASSERT_FALSE(IS_ERR(a));
	EXPECT_EQ(a->level, 1U);
	EXPECT_EQ(a->parent, &init_pid_ns);
	pid_namespace *b = copy_pid_ns(CLONE_NEWPID, a, a);
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(b->level, 2U);
	EXPECT_EQ(atomic_read(&a->kref), 2);	/* b holds its parent */
	pid_namespace *c = copy_pid_ns(CLONE_NEWPID, &init_pid_ns, &init_pid_ns);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->pid_cachep, a->pid_cachep);
	EXPECT_NE(b->pid_cachep, a->pid_cachep);

	// Three numbers, the innermost 1; the sibling namespace sees none.
	pid *p = alloc(b);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pid_nr_ns(p, b), 1);
	EXPECT_EQ(pid_nr_ns(p, a), 1);
	EXPECT_GT(pid_nr_ns(p, &init_pid_ns), 0);
	EXPECT_EQ(pid_nr_ns(p, c), 0);
	EXPECT_EQ(pid_nr_ns(alloc(b), b), 2);
	EXPECT_EQ(copy_pid_ns(0, b, a), b);
	put_pid_ns(b);

	TearDown();	/* the pids drop their namespace references */
	put_pid_ns(c);
	put_pid_ns(b);
	EXPECT_EQ(atomic_read(&a->kref), 1);
	put_pid_ns(a);
}

}  // namespace
