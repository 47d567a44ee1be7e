#pragma once
// Mounts and mount namespaces.
//
// Locks: mnt_ns_sem serialises every change of any mount tree and is taken
// before vfsmount_lock; vfsmount_lock guards the mount hash, the tree links,
// mnt_ns, the propagation lists and the id allocators. dcache_lock may be
// held when vfsmount_lock is taken, never the other way round.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/rwsem.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

struct dentry;
struct super_block;
struct mnt_namespace;
struct path;

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_STRICTATIME 0x80
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_PNODE_MASK (MNT_SHARED | MNT_UNBINDABLE)

// umount flags.
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8

struct vfsmount {
	list_head mnt_hash;
	vfsmount *mnt_parent;		/* itself when detached or a namespace root */
	struct dentry *mnt_mountpoint;
	struct dentry *mnt_root;
	super_block *mnt_sb;
	list_head mnt_mounts;
	list_head mnt_child;
	int mnt_flags;
	const char *mnt_devname;
	list_head mnt_list;
	list_head mnt_expire;
	list_head mnt_share;
	list_head mnt_slave_list;
	list_head mnt_slave;
	vfsmount *mnt_master;
	mnt_namespace *mnt_ns;
	int mnt_id;
	int mnt_group_id;
	atomic_t mnt_count;
	int mnt_expiry_mark;
	int mnt_pinned;
	int mnt_ghosts;
	int mnt_writers[8];		/* per processor */
};

struct mnt_namespace {
	atomic_t count;
	vfsmount *root;
	list_head list;
	wait_queue_head_t poll;
	int event;
};

#include "vorix/path.h"
#include "vorix/seq_file.h"

// The reader state of an open "mounts", "mountinfo" or "mountstats" file:
// the namespace listed, the reader's root at open time, and the namespace
// event the reader has seen.
struct proc_mounts {
	struct seq_file m;
	mnt_namespace *ns;
	struct path root;
	int event;
};

__BEGIN_C
extern const struct seq_operations mounts_op;
extern const struct seq_operations mountinfo_op;
extern const struct seq_operations mountstats_op;
int mnt_had_events(proc_mounts *p);

extern spinlock_t vfsmount_lock;
extern rw_semaphore mnt_ns_sem;
// The setns operations of mount namespaces (vorix/nsproxy.h).
extern const struct ns_operations mntns_operations;

vfsmount *alloc_vfsmnt(const char *name);
void free_vfsmnt(vfsmount *mnt);
vfsmount *lookup_mnt(path *path);
vfsmount *__lookup_mnt(vfsmount *mnt, struct dentry *dentry, int dir);
void mntput_no_expire(vfsmount *mnt);
void mnt_pin(vfsmount *mnt);
void mnt_unpin(vfsmount *mnt);
[[nodiscard]] int mnt_want_write(vfsmount *mnt);
void mnt_drop_write(vfsmount *mnt);
[[nodiscard]] int __mnt_is_readonly(vfsmount *mnt);
int may_umount_tree(vfsmount *mnt);
int may_umount(vfsmount *mnt);
void mark_mounts_for_expiry(list_head *mounts);
vfsmount *collect_mounts(path *path);
void drop_collected_mounts(vfsmount *mnt);
void put_mnt_ns(mnt_namespace *ns);
mnt_namespace *create_mnt_ns(vfsmount *mnt);
mnt_namespace *current_mnt_ns(void);
[[nodiscard]] int mnt_want_write_file(struct file *file);
[[nodiscard]] int mnt_clone_write(vfsmount *mnt);
int generic_show_options(struct seq_file *m, vfsmount *mnt);
[[nodiscard]] int copy_mount_options(const void *data, unsigned long *where);
mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, struct fs_struct *new_fs);
[[nodiscard]] int do_add_mount(vfsmount *newmnt, path *path, int mnt_flags, list_head *fslist);
[[nodiscard]] long do_mount(char *dev_name, char *dir_name, char *type_page, unsigned long flags, void *data_page);
[[nodiscard]] long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data);
[[nodiscard]] long sys_umount(char *name, int flags);
[[nodiscard]] long sys_oldumount(char *name);
[[nodiscard]] long sys_pivot_root(const char *new_root, const char *put_old);
__END_C

static inline vfsmount *mntget(vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&mnt->mnt_count);
	return mnt;
}
static inline void mntput(vfsmount *mnt)
{
	if (mnt) {
		mnt->mnt_expiry_mark = 0;
		mntput_no_expire(mnt);
	}
}
static inline void get_mnt_ns(mnt_namespace *ns) { atomic_inc(&ns->count); }
