// Joining a mount namespace through setns, and the mount options kept
// for display.
#include "vorix/bug.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/nsproxy.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "fs/vfs/internal.h"

// A task exiting without a namespace set has none to give.
static void *mntns_get(task_struct *task)
{
	mnt_namespace *ns = nullptr;
	task_lock(task);
	nsproxy *nsp = task->nsproxy;
	if (nsp && nsp->mnt_ns) {
		ns = nsp->mnt_ns;
		get_mnt_ns(ns);
	}
	task_unlock(task);
	return ns;
}

static void mntns_put(void *ns) { put_mnt_ns((mnt_namespace *)ns); }

static int mntns_install(nsproxy *nsproxy, void *ns_)
{
	mnt_namespace *ns = (mnt_namespace *)ns_;
	fs_struct *fs = current_fs();
	struct path root;

	// A context shared with another task would move that task too.
	if (fs_users_seen_by_sharer(fs) != 1)
		return -EINVAL;
	get_mnt_ns(ns);
	if (nsproxy->mnt_ns)
		put_mnt_ns(nsproxy->mnt_ns);
	nsproxy->mnt_ns = ns;

	root.mnt = ns->root;
	root.dentry = ns->root->mnt_root;
	path_get(&root);
	while (d_mountpoint(root.dentry) && follow_down(&root))
		;
	set_fs_pwd(fs, &root);
	set_fs_root(fs, &root);
	path_put(&root);
	return 0;
}

extern "C" const ns_operations mntns_operations = {
	.word_0 = 3,
	.name = "mnt",
	.word_2 = 0,
	.get = mntns_get,
	.put = mntns_put,
	.install = mntns_install,
};

// Mount options kept for display.

// A remount frees the string it replaced only after a grace period.
static const char *options_rcu(const super_block *sb) __no_lock_analysis { return rcu_dereference(sb->s_options); }

extern "C" {

int generic_show_options(seq_file *m, vfsmount *mnt)
{
	rcu_read_lock();
	const char *options = options_rcu(mnt->mnt_sb);
	if (options != nullptr && options[0]) {
		seq_putc(m, ',');
		(void)seq_escape(m, options, " \t\n\\");
	}
	rcu_read_unlock();
	return 0;
}

void save_mount_options(super_block *sb, char *options)
{
	BUG_ON(sb->s_options);
	rcu_assign_pointer(sb->s_options, kstrdup(options, GFP_KERNEL));
}

void replace_mount_options(super_block *sb, char *options)
{
	char *old = sb->s_options;
	rcu_assign_pointer(sb->s_options, options);
	if (old) {
		synchronize_rcu();
		kfree(old);
	}
}

} // extern "C"
