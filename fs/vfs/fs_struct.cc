// A task's file-system context: root, working directory and umask, shared
// between tasks created with CLONE_FS.
//
// fs->lock is taken shared by path lookup, d_path and getcwd, exclusive by
// every change; the task lock is taken before it when a task's pointer
// changes, and tasklist_lock (shared) before both in chroot_fs_refs.
// References on replaced paths are dropped only after the locks.
#include "vorix/fs_struct.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mount.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "fs/vfs/internal.h"

extern "C" {

fs_struct init_fs = {
	.users = 1,
	.lock = __RW_LOCK_UNLOCKED(init_fs.lock),
	.umask = 0022,
	.in_exec = 0,
	.root = {nullptr, nullptr},
	.pwd = {nullptr, nullptr},
};

kmem_cache *fs_cachep;

void set_fs_root(fs_struct *fs, path *path)
{
	struct path old_root;
	write_lock(&fs->lock);
	old_root = fs->root;
	fs->root = *path;
	path_get(path);
	write_unlock(&fs->lock);
	if (old_root.dentry)
		path_put(&old_root);
}

void set_fs_pwd(fs_struct *fs, path *path)
{
	struct path old_pwd;
	write_lock(&fs->lock);
	old_pwd = fs->pwd;
	fs->pwd = *path;
	path_get(path);
	write_unlock(&fs->lock);
	if (old_pwd.dentry)
		path_put(&old_pwd);
}

void get_fs_root(fs_struct *fs, path *root)
{
	read_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	read_unlock(&fs->lock);
}

void get_fs_pwd(fs_struct *fs, path *pwd)
{
	read_lock(&fs->lock);
	*pwd = fs->pwd;
	path_get(pwd);
	read_unlock(&fs->lock);
}

void chroot_fs_refs(path *old_root, path *new_root)
{
	task_struct *g, *p;
	int count = 0;

	read_lock(&tasklist_lock);
	do_each_thread(g, p) {
		task_lock(p);
		fs_struct *fs = p->fs;
		if (fs) {
			write_lock(&fs->lock);
			if (fs->root.dentry == old_root->dentry && fs->root.mnt == old_root->mnt) {
				path_get(new_root);
				fs->root = *new_root;
				count++;
			}
			if (fs->pwd.dentry == old_root->dentry && fs->pwd.mnt == old_root->mnt) {
				path_get(new_root);
				fs->pwd = *new_root;
				count++;
			}
			write_unlock(&fs->lock);
		}
		task_unlock(p);
	} while_each_thread(g, p);
	read_unlock(&tasklist_lock);
	while (count--)
		path_put(old_root);
}

// The last sharer has let go: no one else reaches the record.
void free_fs_struct(fs_struct *fs) __no_lock_analysis
{
	if (fs->root.dentry)
		path_put(&fs->root);
	if (fs->pwd.dentry)
		path_put(&fs->pwd);
	kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct *tsk)
{
	task_lock(tsk);
	fs_struct *fs = tsk->fs;
	if (!fs) {
		task_unlock(tsk);
		return;
	}
	write_lock(&fs->lock);
	tsk->fs = nullptr;
	int kill = !--fs->users;
	write_unlock(&fs->lock);
	task_unlock(tsk);
	if (kill)
		free_fs_struct(fs);
}

// Sets up a record nobody else sees yet, taking over the references on
// root and pwd.
static void fs_set_up(fs_struct *fs, int umask, const path &root, const path &pwd) __no_lock_analysis
{
	fs->users = 1;
	fs->in_exec = 0;
	rwlock_init(&fs->lock);
	fs->umask = umask;
	fs->root = root;
	fs->pwd = pwd;
}

fs_struct *copy_fs_struct(fs_struct *old)
{
	fs_struct *fs = (fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (fs) {
		read_lock(&old->lock);
		struct path root = old->root, pwd = old->pwd;
		if (root.dentry)
			path_get(&root);
		if (pwd.dentry)
			path_get(&pwd);
		read_unlock(&old->lock);
		fs_set_up(fs, old->umask, root, pwd);
	}
	return fs;
}

int copy_fs(unsigned long clone_flags, task_struct *tsk)
{
	fs_struct *fs = current_fs();
	if (!fs) {
		new_task_fs(tsk) = nullptr;
		return 0;
	}
	if (clone_flags & CLONE_FS) {
		// The context is shared unless its owner is in the middle of exec.
		write_lock(&fs->lock);
		if (fs->in_exec) {
			write_unlock(&fs->lock);
			return -EAGAIN;
		}
		fs->users++;
		write_unlock(&fs->lock);
		return 0;
	}
	fs_struct *copy = copy_fs_struct(fs);
	new_task_fs(tsk) = copy;
	return copy ? 0 : -ENOMEM;
}

int unshare_fs_struct(void)
{
	fs_struct *fs = current_fs();
	fs_struct *new_fs = copy_fs_struct(fs);
	if (!new_fs)
		return -ENOMEM;
	task_lock(current);
	write_lock(&fs->lock);
	int kill = !--fs->users;
	current->fs = new_fs;
	write_unlock(&fs->lock);
	task_unlock(current);
	if (kill)
		free_fs_struct(fs);
	return 0;
}

int current_umask(void) { return current_fs()->umask; }

void daemonize_fs_struct(void)
{
	fs_struct *fs = current_fs();
	if (fs) {
		task_lock(current);
		write_lock(&init_fs.lock);
		init_fs.users++;
		write_unlock(&init_fs.lock);
		write_lock(&fs->lock);
		current->fs = &init_fs;
		int kill = !--fs->users;
		write_unlock(&fs->lock);
		task_unlock(current);
		if (kill)
			free_fs_struct(fs);
	}
}

void __init fs_struct_cache_init(void)
{
	if (!fs_cachep)
		fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

} // extern "C"
