// Processor hot-plug's hold on a migration thread: the run queue's pointer
// is cleared before hot-plug stops the thread and drops its reference, so
// a waker that finds the pointer under the run-queue lock never meets a
// thread whose last reference is gone.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sched_env.h"
#include "vorix/cpu.h"
#include "vorix/notifier.h"

extern "C" {
int migration_init(void);
void sched_idle_next(void);

// The chain hot-plug registers on, kept to send its actions by hand.
static notifier_block *g_migration_nb;
int register_cpu_notifier(notifier_block *nb)
{
	g_migration_nb = nb;
	return 0;
}

// What each step saw of the run queue's pointer, and the references left.
static task_struct *g_seen_at_stop, *g_seen_at_free;
static int g_stops, g_frees;
static int g_watched_cpu;

// The thread holds a reference of its own until it exits, as a kernel
// thread does; hot-plug takes the other.
task_struct *create_migration_thread(int cpu)
{
	task_struct *p = sim::make_task("migration", 0);
	__sched_fork(p);
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	atomic_set(&p->usage, 1);
	p->state = TASK_INTERRUPTIBLE;
	return p;
}
void kthread_bind(task_struct *p, unsigned int cpu)
{
	cpumask_clear(&p->cpus_allowed);
	cpumask_set_cpu(cpu, &p->cpus_allowed);
	task_thread_info(p)->cpu = cpu;
	set_task_rq(p, cpu);
	p->rt.rt_rq = &cpu_rq((int)cpu)->rt;
}
int kthread_stop(task_struct *p)
{
	g_stops++;
	g_seen_at_stop = rq_migration_thread_unshared(cpu_rq(g_watched_cpu));
	put_task_struct(p);	/* the thread exits */
	return 0;
}
void __put_task_struct(task_struct *p)
{
	g_frees++;
	g_seen_at_free = rq_migration_thread_unshared(cpu_rq(g_watched_cpu));
}
// What the rest of hot-plug needs, never reached here.
int __migrate_task(task_struct *, int, int) { std::abort(); }
alignas(64) char init_mm[4096];	/* only its address is compared */
}

namespace {

class SchedHotplug : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::boot(2);
		g_migration_nb = nullptr;
		g_watched_cpu = 0;
		ASSERT_EQ(migration_init(), 0);
		ASSERT_NE(g_migration_nb, nullptr);
		g_seen_at_stop = g_seen_at_free = nullptr;
		g_stops = g_frees = 0;
	}
	void TearDown() override { sim::release_all(); }
	int send(unsigned long action, int cpu)
	{
		return g_migration_nb->notifier_call(g_migration_nb, action, (void *)(long)cpu);
	}
};

// A processor that never came up and one that went away both give their
// thread up; the pointer is gone before the thread is stopped and before
// its last reference is dropped, and that reference is dropped once.
TEST_F(SchedHotplug, ThreadLeavesRunQueueBeforeLastReference)
{
	const unsigned long ends[] = {CPU_UP_CANCELED, CPU_POST_DEAD};
	for (unsigned long end : ends) {
		SCOPED_TRACE(end);
		g_seen_at_stop = g_seen_at_free = nullptr;
		g_stops = g_frees = 0;
		g_watched_cpu = 1;
		ASSERT_EQ(send(CPU_UP_PREPARE, 1), NOTIFY_OK);
		task_struct *mt = rq_migration_thread_unshared(cpu_rq(1));
		ASSERT_NE(mt, nullptr);
		EXPECT_EQ(atomic_read(&mt->usage), 2);
		g_seen_at_stop = g_seen_at_free = mt;

		EXPECT_EQ(send(end, 1), NOTIFY_OK);
		EXPECT_EQ(rq_migration_thread_unshared(cpu_rq(1)), nullptr);
		EXPECT_EQ(g_stops, 1);
		EXPECT_EQ(g_frees, 1);
		EXPECT_EQ(g_seen_at_stop, nullptr);
		EXPECT_EQ(g_seen_at_free, nullptr);
	}
	// The boot processor's thread is untouched.
	EXPECT_NE(rq_migration_thread_unshared(cpu_rq(0)), nullptr);
}

// On the processor going down, already offline: its idle task is queued at
// the top real-time priority, on a clock read after the machine stopped.
TEST_F(SchedHotplug, IdleTaskQueuedOnTopOnTheDyingProcessor)
{
	struct rq *rq = cpu_rq(1);
	task_struct *idle = rq->idle;
	sim::online = 1;
	sim::cpu = 1;
	sim::clock_ns[1] += 7000000;

	sched_idle_next();
	EXPECT_EQ(idle->policy, (unsigned)SCHED_FIFO);
	EXPECT_EQ(idle->prio, 0);
	EXPECT_EQ(idle->sched_class, &rt_sched_class);
	EXPECT_TRUE(idle->se.on_rq);
	EXPECT_EQ(rq->rt.rt_nr_running, 1UL);
	EXPECT_EQ(rq->clock, sim::clock_ns[1]);
	sim::cpu = 0;
}

}  // namespace
