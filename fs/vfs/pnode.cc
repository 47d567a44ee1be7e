// Mount propagation: peer groups (shared), masters and slaves, private and
// unbindable mounts, the walk over a propagation tree, copying a new mount
// to every receiver, busyness and unmounts across receivers, type changes
// and the dominating group shown in mount listings.
//
// Callers hold mnt_ns_sem for writing; list and flag changes run under
// vfsmount_lock, except propagate_mnt, which allocates and takes the lock
// only for its discard step.
#include "fs/vfs/pnode.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/idr.h"
#include "vorix/mount.h"
#include "fs/vfs/internal.h"

// Keeps mounts in rings of peers and lists of slaves under a master, and uses them to repeat
// mounts and unmounts wherever they should appear. propagation_next drives the work: propagate_mnt
// copies a tree for each receiver, propagate_mount_busy checks the matching children, and
// propagate_umount gathers them. do_make_slave takes a mount out of its peer ring and hands its
// slaves on. Group ids name a peer ring and are given back when its last member leaves.
static DEFINE_IDA(mnt_group_ida);
// Lowest id worth trying: allocation moves it up and release moves it down. After freeing id 3
// with the start at 7, the next search begins at 3.
static int mnt_group_start = 1;

static inline vfsmount *next_peer(vfsmount *p) { return list_entry(p->mnt_share.next, vfsmount, mnt_share); }
static inline vfsmount *first_slave(vfsmount *p) { return list_entry(p->mnt_slave_list.next, vfsmount, mnt_slave); }
static inline vfsmount *next_slave(vfsmount *p) { return list_entry(p->mnt_slave.next, vfsmount, mnt_slave); }

int mnt_alloc_group_id(vfsmount *mnt)
{
	if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
		return -ENOMEM;
	int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
	if (!res)
		mnt_group_start = mnt->mnt_group_id + 1;
	return res;
}

void mnt_release_group_id(vfsmount *mnt)
{
	int id = mnt->mnt_group_id;
	ida_remove(&mnt_group_ida, id);
	if (mnt_group_start > id)
		mnt_group_start = id;
	mnt->mnt_group_id = 0;
}

// Undoes invent_group_ids for the mounts before end. Mounts already shared keep their ids, since
// those belong to live groups.
static void cleanup_group_ids(vfsmount *mnt, vfsmount *end)
{
	for (vfsmount *p = mnt; p != end; p = next_mnt(p, mnt)) {
		if (p->mnt_group_id && !IS_MNT_SHARED(p))
			mnt_release_group_id(p);
	}
}

// Gives ids to the mounts that are not yet shared, without marking them shared. On failure the ids
// assigned so far are released.
int invent_group_ids(vfsmount *mnt, bool recurse)
{
	for (vfsmount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
			int err = mnt_alloc_group_id(p);
			if (err) {
				cleanup_group_ids(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

// The peer that takes over as master: one with the same root first.
static vfsmount *get_peer_under_root(vfsmount *mnt)
{
	vfsmount *m = mnt;
	do {
		if (m->mnt_root == mnt->mnt_root && m != mnt)
			break;
		m = next_peer(m);
	} while (m != mnt);
	return m;
}

static int do_make_slave(vfsmount *mnt)
{
	vfsmount *peer_mnt = mnt, *master = mnt->mnt_master;
	vfsmount *slave_mnt;

	// A new master must be found while mnt is still linked into its peer ring. Without a peer of
	// the same root the next peer serves; with no peer, the old master stays.
	peer_mnt = get_peer_under_root(mnt);
	if (peer_mnt == mnt) {
		peer_mnt = next_peer(mnt);
		if (peer_mnt == mnt)
			peer_mnt = nullptr;
	}
	// The last member of a group gives the id back; otherwise the remaining peers go on using it.
	if (IS_MNT_SHARED(mnt) && list_empty(&mnt->mnt_share))
		mnt_release_group_id(mnt);

	list_del_init(&mnt->mnt_share);
	mnt->mnt_group_id = 0;

	if (peer_mnt)
		master = peer_mnt;

	// The slaves move to the new master along with mnt itself. They are spliced at the tail, and
	// the old head is reinitialised because splicing leaves it pointing at moved entries.
	if (master) {
		list_for_each_entry(slave_mnt, &mnt->mnt_slave_list, mnt_slave)
			slave_mnt->mnt_master = master;
		list_move(&mnt->mnt_slave, &master->mnt_slave_list);
		list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
		INIT_LIST_HEAD(&mnt->mnt_slave_list);
	} else {
		// With no peer and no master left, the slaves become independent.
		list_head *const slave_list = &mnt->mnt_slave_list;
		while (!list_empty(slave_list)) {
			slave_mnt = list_first_entry(slave_list, vfsmount, mnt_slave);
			list_del_init(&slave_mnt->mnt_slave);
			slave_mnt->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	CLEAR_MNT_SHARED(mnt);
	return 0;
}

void change_mnt_propagation(vfsmount *mnt, int type)
{
	if (type == MS_SHARED) {
		set_mnt_shared(mnt);
		return;
	}
	// Every type but shared starts as a slave, which settles the peers and slaves; private and
	// unbindable then also drop the master.
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt_flags |= MNT_UNBINDABLE;
		else
			mnt->mnt_flags &= ~MNT_UNBINDABLE;
	}
}

// Every peer of origin and, transitively, every slave of each, once.
static vfsmount *propagation_next(vfsmount *m, vfsmount *origin)
{
	// Goes down before sideways. With peers A and B, where B has a slave S, a walk from A gives B,
	// then S, then climbs back to B, finds A next in the ring and ends. A new mount's slaves are
	// not entered.
	if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);

	while (1) {
		vfsmount *next;
		vfsmount *master = m->mnt_master;

		if (master == origin->mnt_master) {
			next = next_peer(m);
			return (next == origin) ? nullptr : next;
		} else if (m->mnt_slave.next != &master->mnt_slave_list) {
			return next_slave(m);
		}
		m = master;
	}
}

// Which copy a receiver's copy is made from, and with which flags.
static vfsmount *get_source(vfsmount *dest, vfsmount *last_dest, vfsmount *last_src, int *type)
{
	vfsmount *p_last_src = nullptr;
	vfsmount *p_last_dest = nullptr;
	*type = CL_PROPAGATION;

	if (IS_MNT_SHARED(dest))
		*type |= CL_MAKE_SHARED;

	// Climbs from the previous receiver to dest's master, moving through the copies in step. For
	// peers A and B with S a slave of B, B is copied from A's source as a peer, while S is copied
	// from B's copy with CL_SLAVE.
	while (last_dest != dest->mnt_master) {
		p_last_dest = last_dest;
		p_last_src = last_src;
		last_dest = last_dest->mnt_master;
		last_src = last_src->mnt_master;
	}

	if (p_last_dest) {
		do {
			p_last_dest = next_peer(p_last_dest);
		} while (IS_MNT_NEW(p_last_dest));
	}

	if (dest != p_last_dest) {
		*type |= CL_SLAVE;
		return last_src;
	}
	return p_last_src;
}

// Puts one copy per receiver on tree_list for the caller to attach. If a copy fails, those already
// made are moved to tmp_list and discarded with the rest.
int propagate_mnt(vfsmount *dest_mnt, dentry *dest_dentry, vfsmount *source_mnt, list_head *tree_list)
{
	vfsmount *m, *child;
	int ret = 0;
	vfsmount *prev_dest_mnt = dest_mnt;
	vfsmount *prev_src_mnt = source_mnt;
	LIST_HEAD(tmp_list);
	LIST_HEAD(umount_list);

	for (m = propagation_next(dest_mnt, dest_mnt); m; m = propagation_next(m, dest_mnt)) {
		int type;
		if (IS_MNT_NEW(m))
			continue;
		vfsmount *source = get_source(m, prev_dest_mnt, prev_src_mnt, &type);
		child = copy_tree(source, source->mnt_root, type);
		if (!child) {
			ret = -ENOMEM;
			list_splice(tree_list, tmp_list.prev);
			goto out;
		}
		if (is_subdir(dest_dentry, m->mnt_root)) {
			mnt_set_mountpoint(m, dest_dentry, child);
			list_add_tail(&child->mnt_hash, tree_list);
		} else {
			// The receiver was bound from a part of the tree that does
			// not hold the mount point.
			list_add_tail(&child->mnt_hash, &tmp_list);
		}
		// Updated even for a copy that will be discarded, because later receivers may need it as
		// their source. That is why discarding waits until the walk is over.
		prev_dest_mnt = m;
		prev_src_mnt = child;
	}
out:
	spin_lock(&vfsmount_lock);
	while (!list_empty(&tmp_list)) {
		child = list_first_entry(&tmp_list, vfsmount, mnt_hash);
		umount_tree(child, 0, &umount_list);
	}
	spin_unlock(&vfsmount_lock);
	// Runs after the spinlock is dropped, as releasing mounts may sleep.
	release_mounts(&umount_list);
	return ret;
}

static inline int do_refcount_check(vfsmount *mnt, int count)
{
	int mycount = atomic_read(&mnt->mnt_count) - mnt->mnt_ghosts;
	return mycount > count;
}

// Returns nonzero if mnt has more than refcnt references or a propagated copy has more than one.
// Copies with children are skipped, since __propagate_umount leaves them mounted.
int propagate_mount_busy(vfsmount *mnt, int refcnt)
{
	vfsmount *m, *child;
	vfsmount *parent = mnt->mnt_parent;
	int ret = 0;

	if (mnt == parent)
		return do_refcount_check(mnt, refcnt);

	// A mount with children is always busy here.
	if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
		return 1;

	for (m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		child = __lookup_mnt(m, mnt->mnt_mountpoint, 0);
		if (child && list_empty(&child->mnt_mounts) && (ret = do_refcount_check(child, 1)))
			break;
	}
	return ret;
}

static void __propagate_umount(vfsmount *mnt)
{
	vfsmount *parent = mnt->mnt_parent;

	BUG_ON(parent == mnt);
	for (vfsmount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
		vfsmount *child = __lookup_mnt(m, mnt->mnt_mountpoint, 0);
		// A copy with children of its own stays where it is.
		if (child && list_empty(&child->mnt_mounts)) {
			// Inserted just before mnt, so the forward walk in propagate_umount does not visit the
			// copy again.
			list_del(&child->mnt_hash);
			list_add_tail(&child->mnt_hash, &mnt->mnt_hash);
		}
	}
}

int propagate_umount(list_head *list)
{
	vfsmount *mnt;
	list_for_each_entry(mnt, list, mnt_hash)
		__propagate_umount(mnt);
	return 0;
}

// Climbs from mnt towards the root's mount, replacing dentry by the mount point at each step, then
// checks that the final dentry lies under the root's.
bool is_path_reachable(vfsmount *mnt, dentry *dentry, const path *root)
{
	while (mnt != root->mnt && mnt->mnt_parent != mnt) {
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return mnt == root->mnt && is_subdir(dentry, root->dentry);
}

static vfsmount *get_peer_under_root_path(vfsmount *mnt, mnt_namespace *ns, const path *root)
{
	vfsmount *m = mnt;
	do {
		if (m->mnt_ns == ns && is_path_reachable(m, m->mnt_root, root))
			return m;
		m = next_peer(m);
	} while (m != mnt);
	return nullptr;
}

// Returns the group id of the nearest master that has a peer in mnt's namespace reachable from
// root, or 0 if there is none.
int get_dominating_id(vfsmount *mnt, const path *root)
{
	for (vfsmount *m = mnt->mnt_master; m != nullptr; m = m->mnt_master) {
		vfsmount *d = get_peer_under_root_path(m, mnt->mnt_ns, root);
		if (d)
			return d->mnt_group_id;
	}
	return 0;
}
