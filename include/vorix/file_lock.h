#pragma once
// Advisory and mandatory file locks: POSIX record locks (owned by a
// descriptor table), whole-file locks (owned by an open file) and leases.
// Every list (inode lock lists, file_lock_list, blocked_list) is guarded by
// the big kernel lock.
#include "vorix/compiler.h"
#include "vorix/fcntl.h"
#include "vorix/list.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct file;
struct inode;
struct pid;
struct fasync_struct;
struct seq_file;

#define FL_POSIX 1
#define FL_FLOCK 2
#define FL_ACCESS 8
#define FL_EXISTS 16
#define FL_LEASE 32
#define FL_CLOSE 64
#define FL_SLEEP 128

#define FILE_LOCK_DEFERRED 1
#define OFFSET_MAX 0x7fffffffffffffffLL

typedef void *fl_owner_t;
struct file_lock;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*fl_release_private)(struct file_lock *fl);
};

struct lock_manager_operations {
	int (*fl_compare_owner)(struct file_lock *a, struct file_lock *b);
	void (*fl_notify)(struct file_lock *fl);
	int (*fl_grant)(struct file_lock *fl, struct file_lock *conf, int result);
	void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*fl_release_private)(struct file_lock *fl);
	void (*fl_break)(struct file_lock *fl);
	int (*fl_mylease)(struct file_lock *a, struct file_lock *b);
	int (*fl_change)(struct file_lock **before, int arg);
};

struct file_lock {
	struct file_lock *fl_next;	/* next on the inode; for a waiter, its blocker */
	list_head fl_link;		/* file_lock_list or blocked_list */
	list_head fl_block;		/* waiters on this lock / link among them */
	fl_owner_t fl_owner;
	unsigned char fl_flags;
	unsigned char fl_type;
	unsigned int fl_pid;
	struct pid *fl_nspid;
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	long long fl_start;
	long long fl_end;		/* inclusive; OFFSET_MAX = to the end */
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;	/* jiffies; 0 = no time-out */
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	void *fl_u[4];			/* remote file systems' private area */
};

static inline bool IS_POSIX(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool IS_FLOCK(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
static inline bool IS_LEASE(const struct file_lock *fl) { return fl->fl_flags & FL_LEASE; }

__BEGIN_C
extern int leases_enable;
extern int lease_break_time;

struct file_lock *locks_alloc_lock(void);
void locks_free_lock(struct file_lock *fl);
void locks_init_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_private(struct file_lock *dst, struct file_lock *src);
void locks_copy_lock(struct file_lock *dst, struct file_lock *src);
void locks_delete_block(struct file_lock *waiter);

// The list algorithms (fs/vfs/lock_list.cc), on an inode's lock list head;
// callers hold the big kernel lock. 0, FILE_LOCK_DEFERRED or -errno.
[[nodiscard]] int posix_lock_list(struct file_lock **head, struct file_lock *request,
				  struct file_lock *conflock);
[[nodiscard]] int flock_lock_list(struct file_lock **head, struct file_lock *request);
// Owner, pid, flags, type and range only: a conflict report holds no
// private data of the lock it describes.
void __locks_copy_lock(struct file_lock *dst, const struct file_lock *src);
// First POSIX lock of head conflicting with fl, or null.
struct file_lock *posix_test_list(struct file_lock *head, struct file_lock *fl);
void locks_insert_lock(struct file_lock **pos, struct file_lock *fl);
void locks_delete_lock(struct file_lock **thisfl_p);
void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter);
void locks_wake_up_blocks(struct file_lock *blocker);
// Walk every lock inserted anywhere (the procfs listing).
extern list_head file_lock_list;
extern list_head blocked_list;

void posix_test_lock(struct file *filp, struct file_lock *fl);
[[nodiscard]] int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
[[nodiscard]] int posix_lock_file_wait(struct file *filp, struct file_lock *fl);
[[nodiscard]] int flock_lock_file_wait(struct file *filp, struct file_lock *fl);
[[nodiscard]] int vfs_test_lock(struct file *filp, struct file_lock *fl);
[[nodiscard]] int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl,
				struct file_lock *conf);
[[nodiscard]] int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
[[nodiscard]] int posix_unblock_lock(struct file *filp, struct file_lock *waiter);
int lock_may_read(struct inode *inode, long long start, unsigned long len);
int lock_may_write(struct inode *inode, long long start, unsigned long len);

[[nodiscard]] int fcntl_getlk(struct file *filp, struct flock *l);
[[nodiscard]] int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *l);
[[nodiscard]] int fcntl_getlease(struct file *filp);
[[nodiscard]] int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
[[nodiscard]] int vfs_setlease(struct file *filp, long arg, struct file_lock **lease);
[[nodiscard]] int generic_setlease(struct file *filp, long arg, struct file_lock **flp);
[[nodiscard]] int lease_modify(struct file_lock **before, int arg);
[[nodiscard]] int __break_lease(struct inode *inode, unsigned int mode);
void lease_get_mtime(struct inode *inode, struct timespec *time);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_flock(struct file *filp);
[[nodiscard]] int locks_mandatory_locked(struct inode *inode);
[[nodiscard]] int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp,
				       long long offset, unsigned long count);
[[nodiscard]] long sys_flock(unsigned int fd, unsigned int cmd);
__END_C
