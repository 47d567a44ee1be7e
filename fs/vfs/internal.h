#pragma once
// Helpers shared by the VFS core files, and what they need of neighbours
// that have no header of their own yet.
#include "vorix/fs.h"
#include "vorix/mount.h"
#include "vorix/device_cgroup.h"
#include "vorix/err.h"
#include "vorix/pagemap.h"
#include "vorix/time.h"

static inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }

static inline bool timespec_equal(const timespec *a, const timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}
static inline int timespec_compare(const timespec *lhs, const timespec *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return (int)(lhs->tv_nsec - rhs->tv_nsec);
}

void register_vfs_shrinker(int (*shrink)(int nr, gfp_t gfp_mask));
void count_inode_steal(unsigned long pages);

__BEGIN_C
// Devices, FIFOs and sockets (character devices, block devices, pipes, the
// network layer).
extern const file_operations def_chr_fops;
extern const file_operations def_blk_fops;
extern const file_operations def_fifo_fops;
extern const file_operations bad_sock_fops;
void cd_forget(inode *inode);

// Mount internals shared by namespace.cc, pnode.cc, namei.cc and super.cc.
extern list_head *mount_hashtable;
void mnt_set_mountpoint(vfsmount *mnt, struct dentry *dentry, vfsmount *child_mnt);
void release_mounts(list_head *head);
void umount_tree(vfsmount *mnt, int propagate, list_head *kill) __requires(vfsmount_lock);
vfsmount *copy_tree(vfsmount *mnt, struct dentry *dentry, int flag);
void __mntput(vfsmount *mnt);
int __follow_mount(path *path);
void chroot_fs_refs(path *old_root, path *new_root);
int sb_prepare_remount_readonly(super_block *sb);
// Drops a pin taken while walking super_blocks; true when the super block
// left the list meanwhile. sb_lock held.
int __put_super_and_need_restart(super_block *sb) __requires(sb_lock);
void fs_struct_cache_init(void);
__END_C

// How walk_supers holds each super block's s_umount around its call.
enum class sb_hold { none, read, write };
// Calls fn on each super block that want (asked under sb_lock; null takes
// all) accepts, with s_umount held as asked. A pin keeps each block while
// sb_lock is dropped, and the walk starts again when the block it stood on
// left the list meanwhile.
void walk_supers(bool (*want)(super_block *sb), void (*fn)(super_block *sb, void *arg), void *arg, sb_hold hold);
// s_umount held for writing in fn of an sb_hold::write walk, which takes
// it around a call through a pointer the analysis cannot follow.
static inline void walk_umount_held(super_block *sb) __asserts_held(sb->s_umount) { (void)sb; }

// The tree steps of the mount calls (namespace.cc); vfsmount_lock held
// for touch, detach and attach.
static inline bool check_mnt(vfsmount *mnt) { return mnt->mnt_ns == current_mnt_ns(); }
void touch_mnt_namespace(mnt_namespace *ns);
void detach_mnt(vfsmount *mnt, path *old_path) __requires(vfsmount_lock);
void attach_mnt(vfsmount *mnt, path *path) __requires(vfsmount_lock);
[[nodiscard]] int do_umount(vfsmount *mnt, int flags);
