#pragma once
// Propagation relations of mounts and the clone flags of mount copies.
#include "vorix/fs.h"
#include "vorix/mount.h"

#define IS_MNT_SHARED(mnt) ((mnt)->mnt_flags & MNT_SHARED)
#define IS_MNT_SLAVE(mnt) ((mnt)->mnt_master)
#define IS_MNT_NEW(mnt) (!(mnt)->mnt_ns)
#define CLEAR_MNT_SHARED(mnt) ((mnt)->mnt_flags &= ~MNT_SHARED)
#define IS_MNT_UNBINDABLE(mnt) ((mnt)->mnt_flags & MNT_UNBINDABLE)

#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_ALL 0x04
#define CL_MAKE_SHARED 0x08
#define CL_PROPAGATION 0x10
#define CL_PRIVATE 0x20

static inline void set_mnt_shared(vfsmount *mnt)
{
	mnt->mnt_flags &= ~MNT_PNODE_MASK;
	mnt->mnt_flags |= MNT_SHARED;
}

void change_mnt_propagation(vfsmount *mnt, int type);
[[nodiscard]] int propagate_mnt(vfsmount *dest_mnt, dentry *dest_dentry, vfsmount *source_mnt, list_head *tree_list);
int propagate_umount(list_head *list);
int propagate_mount_busy(vfsmount *mnt, int refcnt);
[[nodiscard]] int mnt_alloc_group_id(vfsmount *mnt);
void mnt_release_group_id(vfsmount *mnt);
[[nodiscard]] int invent_group_ids(vfsmount *mnt, bool recurse);
int get_dominating_id(vfsmount *mnt, const path *root);
// Whether (mnt, dentry) lies below root in its tree. vfsmount_lock held.
bool is_path_reachable(vfsmount *mnt, dentry *dentry, const path *root);
// The next mount of root's subtree after p, depth first; null at the end.
vfsmount *next_mnt(vfsmount *p, vfsmount *root);
