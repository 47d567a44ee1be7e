#pragma once
// Descriptor tables: the array of open files a set of tasks names by small
// integers, its bitmaps, growth and lock-free readers.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/rcupdate.h"
#include "vorix/resource.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT 64

struct fdtable {
	unsigned int max_fds;
	struct file **fd;	    /* max_fds slots */
	unsigned long *close_on_exec;
	unsigned long *open_fds;    /* installed or reserved */
	struct rcu_head rcu;
	struct fdtable *next;	    /* a processor's deferred-free list */
};

struct files_struct {
	atomic_t count;
	struct fdtable *fdt;	/* published for lock-free readers */
	struct fdtable fdtab;
	// Apart from the read-mostly fields above.
	alignas(64) spinlock_t file_lock;
	unsigned int next_fd;	/* file_lock; nothing below is free */
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

static inline struct fdtable *files_fdtable(struct files_struct *files)
{
	return rcu_dereference(files->fdt);
}

// The slot of fd, or null; under rcu_read_lock or file_lock.
static inline struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	if (fd < fdt->max_fds)
		return rcu_dereference(fdt->fd[fd]);
	return nullptr;
}

static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt)
{
	return (fdt->open_fds[fd / 64] >> (fd % 64)) & 1;
}
static inline bool fd_close_on_exec(unsigned int fd, const struct fdtable *fdt)
{
	return (fdt->close_on_exec[fd / 64] >> (fd % 64)) & 1;
}

__BEGIN_C
extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;
extern int sysctl_nr_open;
extern int sysctl_nr_open_min;
extern int sysctl_nr_open_max;

// Descriptor allocation in the current task's table. alloc_fd returns the
// lowest free descriptor >= start, -EMFILE or -ENOMEM; only O_CLOEXEC of
// flags is used. Process context.
[[nodiscard]] int alloc_fd(unsigned int start, unsigned int flags);
[[nodiscard]] int get_unused_fd(void);
[[nodiscard]] int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
// Called and returns with files->file_lock held: 0 (covered), 1 (the
// table changed and the lock was dropped meanwhile), -EMFILE, -ENOMEM.
[[nodiscard]] int expand_files(struct files_struct *files, int nr);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
void free_fdtable_rcu(struct rcu_head *rcu);
void set_close_on_exec(unsigned int fd, int flag);
int get_close_on_exec(unsigned int fd);
// fcntl F_DUPFD/F_DUPFD_CLOEXEC.
[[nodiscard]] long f_dupfd(unsigned long from, struct file *file, unsigned int flags);

// Process life: fork shares (CLONE_FILES) or copies the table; exit and
// exec drop or clean it.
[[nodiscard]] int copy_files(unsigned long clone_flags, struct task_struct *tsk);
void exit_files(struct task_struct *tsk);
struct files_struct *get_files_struct(struct task_struct *tsk);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
[[nodiscard]] int unshare_files(struct files_struct **displaced);
// Close every descriptor marked close-on-exec (program execution).
void flush_old_files(struct files_struct *files);

// Start-up: the deferred-free lists and the nr_open ceiling.
void files_defer_init(void);

[[nodiscard]] long sys_dup(unsigned int fildes);
[[nodiscard]] long sys_dup2(unsigned int oldfd, unsigned int newfd);
[[nodiscard]] long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
__END_C
