#pragma once
// A task's file-system context: root, working directory and umask.
#include "vorix/compiler.h"
#include "vorix/path.h"
#include "vorix/spinlock.h"

struct task_struct;

struct fs_struct {
	int users __guarded_by(lock);
	rwlock_t lock;
	int umask;		/* whole-word reads and exchanges, no lock */
	int in_exec __guarded_by(lock);
	struct path root __guarded_by(lock);
	struct path pwd __guarded_by(lock);
};

// The number of tasks sharing fs, read by one of them without the lock:
// only a sharer adds one (clone with CLONE_FS), so a count of one stays
// one while the caller looks.
static inline int fs_users_seen_by_sharer(const fs_struct *fs) __no_lock_analysis { return READ_ONCE(fs->users); }

__BEGIN_C
extern fs_struct init_fs;
extern struct kmem_cache *fs_cachep;

void set_fs_root(fs_struct *fs, path *path);
void set_fs_pwd(fs_struct *fs, path *path);
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
void chroot_fs_refs(path *old_root, path *new_root);
fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
void exit_fs(task_struct *tsk);
void daemonize_fs_struct(void);
[[nodiscard]] int unshare_fs_struct(void);
int current_umask(void);
// Fork's step: share the context with CLONE_FS, else copy it.
[[nodiscard]] int copy_fs(unsigned long clone_flags, task_struct *tsk);
__END_C
