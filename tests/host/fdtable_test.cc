// Descriptor tables: growth and its limits, reservation against dup3 and
// fork, close-on-exec bits of the dup family, and exec's sweep.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/fdtable.h"
#include "vorix/file.h"
#include "vorix/sched.h"
#include "vorix/workqueue.h"


// The table code sees files only through their reference count.
struct file {
	long count;
	int closes;
};

static task_struct *test_task;
static unsigned long test_limit;
static std::vector<work_item *> pending_work;

extern "C" {
task_struct *get_current(void) { return test_task; }
unsigned long current_nofile_limit(void) { return test_limit; }
void files_defer_init(void);
void get_file(file *f) { f->count++; }
void fput(file *f) { f->count--; }
file *fget(unsigned int fd)
{
	file *f = fcheck_files(current->files, fd);
	if (f)
		f->count++;
	return f;
}
int filp_close(file *f, files_struct *) { f->closes++; f->count--; return 0; }
// exec's sweep closes through the close call; a minimal one suffices here.
long sys_close(unsigned int fd)
{
	files_struct *files = current->files;
	fdtable *fdt = files->fdt;
	file *f = fdt->fd[fd];
	if (!f)
		return -EBADF;
	fdt->fd[fd] = nullptr;
	__clear_bit(fd, fdt->open_fds);
	if (fd < files->next_fd)
		files->next_fd = fd;
	return filp_close(f, files);
}
void *vmalloc(unsigned long size) { return std::malloc(size); }
void vfree(const void *p) { std::free(const_cast<void *>(p)); }
int schedule_work(work_item *w)
{
	pending_work.push_back(w);
	return 1;
}
}

class FdTable : public ::testing::Test {
protected:
	file f{1, 0};
	void SetUp() override
	{
		static bool once;
		if (!once) {
			files_defer_init();
			once = true;
		}
		test_task = (task_struct *)std::calloc(1, sizeof(task_struct));
		spin_lock_init(&test_task->alloc_lock);
		set_limit(1024 * 1024);
		sysctl_nr_open = 1024 * 1024;
		test_task->files = &init_files;
		int err;
		files_struct *files = dup_fd(&init_files, &err);
		ASSERT_NE(files, nullptr);
		test_task->files = files;
	}
	void TearDown() override
	{
		// Every slot held a reference to f; release the table.
		exit_files(test_task);
		for (work_item *w : pending_work)
			w->func(w);
		pending_work.clear();
		std::free(test_task);
		sysctl_nr_open = 1024 * 1024;
	}
	static void set_limit(unsigned long n) { test_limit = n; }
	int open_one(unsigned start = 0, unsigned flags = 0)
	{
		int fd = alloc_fd(start, flags);
		if (fd >= 0) {
			f.count++;
			fd_install(fd, &f);
		}
		return fd;
	}
	unsigned max_fds() { return current->files->fdt->max_fds; }
};

TEST_F(FdTable, GrowsByTheSizeRule)
{
	struct {
		int fds;	/* open 0..fds-1 */
		unsigned want;	/* table size afterwards */
	} cases[] = {{64, 64}, {65, 128}, {128, 128}, {129, 256}, {513, 1024}};
	int opened = 0;
	for (auto c : cases) {
		while (opened < c.fds)
			ASSERT_EQ(open_one(), opened++);
		EXPECT_EQ(max_fds(), c.want) << c.fds << " descriptors";
	}
	// Every installed file survived each copy into a bigger table.
	for (int i = 0; i < opened; i++)
		EXPECT_EQ(fcheck_files(current->files, i), &f) << i;
}

TEST_F(FdTable, NrOpenCeilingRoundsToMultipleOf64)
{
	sysctl_nr_open = 1000;
	EXPECT_EQ(open_one(999), 999);
	EXPECT_EQ(max_fds(), 1024u);
	// Rounding made the table larger than nr_open: those slots stay usable.
	EXPECT_EQ(open_one(1023), 1023);
	EXPECT_EQ(alloc_fd(1024, 0), -EMFILE);
	EXPECT_EQ(max_fds(), 1024u);
}

TEST_F(FdTable, SoftLimitRefusals)
{
	set_limit(10);
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(open_one(), i);
	EXPECT_EQ(alloc_fd(0, 0), -EMFILE);
	EXPECT_EQ(sys_dup2(0, 10), -EBADF);
	EXPECT_EQ(f_dupfd(10, &f, 0), -EINVAL);
	// A start past 32 bits is past the limit, not a small number.
	EXPECT_EQ(f_dupfd((1UL << 32) | 3, &f, 0), -EINVAL);
	EXPECT_EQ(sys_dup(0), -EMFILE);
	EXPECT_EQ(f.count, 11) << "failed dup keeps no reference";
}

TEST_F(FdTable, LowestFreeAfterRelease)
{
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(open_one(), i);
	int r = alloc_fd(0, 0);
	ASSERT_EQ(r, 10);
	put_unused_fd(r);
	EXPECT_EQ(sys_close(3), 0);
	EXPECT_EQ(open_one(), 3);
	EXPECT_EQ(open_one(), 10);
	EXPECT_EQ(open_one(20), 20);
	EXPECT_EQ(open_one(), 11) << "a start above next_fd leaves next_fd alone";
}

TEST_F(FdTable, DupArgumentErrors)
{
	ASSERT_EQ(open_one(), 0);
	struct {
		long got, want;
	} cases[] = {
		{sys_dup2(0, 0), 0},
		{sys_dup2(5, 5), -EBADF},
		{sys_dup3(0, 0, 0), -EINVAL},
		{sys_dup3(0, 1, O_NONBLOCK), -EINVAL},
		{sys_dup3(7, 1, 0), -EBADF},
		{sys_dup2(7, 1), -EBADF},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST_F(FdTable, Dup3ReplacesAndRefusesReserved)
{
	file other{1, 0};
	ASSERT_EQ(open_one(), 0);
	int fd1 = alloc_fd(0, 0);
	fd_install(fd1, &other);
	int reserved = alloc_fd(0, 0);
	ASSERT_EQ(reserved, 2);
	EXPECT_EQ(sys_dup3(0, reserved, 0), -EBUSY);
	EXPECT_EQ(sys_dup3(0, fd1, 0), fd1);
	EXPECT_EQ(other.closes, 1) << "the replaced file is closed";
	EXPECT_EQ(fcheck_files(current->files, fd1), &f);
	EXPECT_EQ(sys_dup3(0, 300, 0), 300) << "dup3 grows the table";
	EXPECT_GE(max_fds(), 301u);
	put_unused_fd(reserved);
}

TEST_F(FdTable, CloseOnExecBitsOfCopies)
{
	ASSERT_EQ(open_one(0, O_CLOEXEC), 0);
	EXPECT_EQ(get_close_on_exec(0), 1);
	long d = sys_dup(0);
	long d3 = sys_dup3(0, 40, O_CLOEXEC);
	long fd_c = f_dupfd(0, &f, O_CLOEXEC);
	long fd_p = f_dupfd(0, &f, 0);
	ASSERT_GE(d, 0);
	EXPECT_EQ(get_close_on_exec(d), 0);
	EXPECT_EQ(get_close_on_exec(d3), 1);
	EXPECT_EQ(get_close_on_exec(fd_c), 1);
	EXPECT_EQ(get_close_on_exec(fd_p), 0);
	set_close_on_exec(d, 1);
	set_close_on_exec(0, 0);
	EXPECT_EQ(get_close_on_exec(d), 1);
	EXPECT_EQ(get_close_on_exec(0), 0);
}

TEST_F(FdTable, ExecClosesExactlyTheMarkedOnes)
{
	// Marked descriptors in the first word and beyond the embedded table.
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(open_one(0, (i % 3 == 0) ? O_CLOEXEC : 0), i);
	flush_old_files(current->files);
	for (int i = 0; i < 200; i++) {
		EXPECT_EQ(fcheck_files(current->files, i) != nullptr, i % 3 != 0) << i;
		EXPECT_EQ(get_close_on_exec(i), 0) << i;
	}
	EXPECT_EQ(f.closes, 67);
	EXPECT_EQ(open_one(), 0) << "closed descriptors are free again";
}

TEST_F(FdTable, ForkCopiesInstalledNotReserved)
{
	for (int i = 0; i < 70; i++)
		ASSERT_EQ(open_one(0, i == 65 ? O_CLOEXEC : 0), i);
	int reserved = alloc_fd(0, 0);
	ASSERT_EQ(reserved, 70);
	long before = f.count;
	int err = 0;
	files_struct *child = dup_fd(current->files, &err);
	ASSERT_NE(child, nullptr);
	EXPECT_EQ(f.count, before + 70);
	EXPECT_EQ(child->fdt->max_fds, 128u);
	EXPECT_FALSE(fd_is_open(reserved, child->fdt));
	EXPECT_TRUE(fd_close_on_exec(65, child->fdt));
	EXPECT_FALSE(fd_close_on_exec(64, child->fdt));
	// The child's next allocation finds the parent's reserved number free.
	files_struct *parent = current->files;
	current->files = child;
	EXPECT_EQ(alloc_fd(0, 0), reserved);
	put_unused_fd(reserved);
	put_files_struct(child);
	current->files = parent;
	EXPECT_EQ(f.count, before);
	put_unused_fd(reserved);
}

TEST_F(FdTable, SharedTableLivesUntilLastUser)
{
	ASSERT_EQ(open_one(), 0);
	task_struct *child = (task_struct *)std::calloc(1, sizeof(task_struct));
	spin_lock_init(&child->alloc_lock);
	ASSERT_EQ(copy_files(0x400 /* CLONE_FILES */, child), 0);
	EXPECT_EQ(child->files, current->files);
	exit_files(child);
	EXPECT_EQ(child->files, nullptr) << "readers of another task's table find none once it is let go";
	EXPECT_EQ(f.closes, 0) << "the parent still uses the table";
	EXPECT_EQ(fcheck_files(current->files, 0), &f);
	ASSERT_EQ(copy_files(0, child), 0);
	EXPECT_NE(child->files, current->files);
	exit_files(child);
	EXPECT_EQ(f.closes, 1) << "the private copy closed its own reference";
	exit_files(child);
	EXPECT_EQ(f.closes, 1) << "a task without a table has nothing to let go";
	std::free(child);
}
