// Mounts and mount namespaces: mount objects and their references, write
// access through a mount, the mount hash, trees of mounts (cloning,
// grafting, tearing down) and namespace copies. The mount, umount and
// pivot_root calls are namespace_syscalls.cc.
//
// mnt_ns_sem serialises every change of any mount tree and is taken before
// vfsmount_lock. vfsmount_lock guards the mount hash, the tree links
// (mnt_parent, mnt_mountpoint, mnt_mounts, mnt_child, mnt_hash), mnt_ns,
// mnt_pinned, mnt_ghosts, the propagation lists and the id allocators; it
// is never held across a sleeping call: dentries and mounts that leave a
// tree are released afterwards by release_mounts.
#include "vorix/mount.h"
#include "vorix/err.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/fs_struct.h"
#include "vorix/idr.h"
#include "vorix/kobject.h"
#include "vorix/init.h"
#include "vorix/namei.h"
#include "vorix/nsproxy.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"
#include "fs/vfs/internal.h"
#include "fs/vfs/pnode.h"

// Builds, copies, searches and takes apart trees of mounts, and counts the references and writers
// of a mount. do_mount turns its flags into per-mount options and hands the request to one worker:
// remount, bind, propagation change, move or new mount. Binds and new mounts meet in graft_tree,
// which checks the target under its inode mutex and calls attach_recursive_mnt; a move calls that
// directly. Taking down has two steps: umount_tree unhooks mounts onto a kill list with
// vfsmount_lock held, then release_mounts drops their references without it. mnt_init has to run
// first, as it creates the cache and hash table used here.
#define HASH_SIZE 256

extern "C" {
DEFINE_SPINLOCK(vfsmount_lock);
rw_semaphore mnt_ns_sem = __RWSEM_INITIALIZER(mnt_ns_sem);
list_head *mount_hashtable;
}

// Raised under vfsmount_lock when a mount tree changes. A namespace stores the value at which it
// was last woken, so an equal value means it has already been woken for this change.
static int event;
static DEFINE_IDA(mnt_id_ida);
// No id below this one is free, so a search can start here.
static int mnt_id_start;
static kmem_cache *mnt_cache;
static mnt_namespace *init_mnt_ns;

// The caller's mount namespace; the initial one before namespace sets
// exist.
mnt_namespace *current_mnt_ns(void)
{
	nsproxy *nsp = current->nsproxy;
	if (nsp && nsp->mnt_ns)
		return nsp->mnt_ns;
	return init_mnt_ns;
}

// The key is the pair of parent mount and mount point, and insertion and lookup must hash the same
// pair. Dividing by 64 drops low address bits, which vary little between aligned objects and would
// crowd the buckets.
static inline unsigned long hash(vfsmount *mnt, struct dentry *dentry)
{
	unsigned long tmp = ((unsigned long)mnt / 64);
	tmp += ((unsigned long)dentry / 64);
	// Folds higher bits into the low eight that select the bucket: a sum of 0x1234 becomes 0x1246
	// and lands in bucket 0x46. The mask acts as a modulus because HASH_SIZE is a power of two.
	tmp = tmp + (tmp >> 8);
	return tmp & (HASH_SIZE - 1);
}

static int mnt_alloc_id(vfsmount *mnt)
{
	int res;
retry:
	// Memory is set aside before the spinlock because GFP_KERNEL may sleep. Another task can use
	// it up before the lock is taken; ida_get_new_above then gives -EAGAIN and the whole step is
	// repeated.
	ida_pre_get(&mnt_id_ida, GFP_KERNEL);
	spin_lock(&vfsmount_lock);
	res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
	if (!res)
		mnt_id_start = mnt->mnt_id + 1;
	spin_unlock(&vfsmount_lock);
	if (res == -EAGAIN)
		goto retry;
	return res;
}

static void mnt_free_id(vfsmount *mnt)
{
	int id = mnt->mnt_id;
	spin_lock(&vfsmount_lock);
	ida_remove(&mnt_id_ida, id);
	// Pulls the search start back to a smaller freed id. With ids 0 to 4 in use the start is 5;
	// freeing 2 makes it 2, the next mount gets 2 and the start becomes 3, and the one after that
	// finds 5.
	if (mnt_id_start > id)
		mnt_id_start = id;
	spin_unlock(&vfsmount_lock);
}

extern "C" {

// Returns a mount with one reference, owned by the caller, and list heads that point at
// themselves, so that list_empty and list_del_init work on a mount that was never linked. Parent,
// root and super block are still null; until they are set, a failing caller has to use
// free_vfsmnt, not mntput.
vfsmount *alloc_vfsmnt(const char *name)
{
	vfsmount *mnt = (vfsmount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
	if (!mnt)
		return nullptr;
	if (mnt_alloc_id(mnt)) {
		kmem_cache_free(mnt_cache, mnt);
		return nullptr;
	}
	if (name) {
		mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
		if (!mnt->mnt_devname) {
			mnt_free_id(mnt);
			kmem_cache_free(mnt_cache, mnt);
			return nullptr;
		}
	}
	atomic_set(&mnt->mnt_count, 1);
	INIT_LIST_HEAD(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	return mnt;
}

// Undoes alloc_vfsmnt and nothing more: name, id and memory. The references on the root dentry and
// the super block are dropped by mntput_no_expire.
void free_vfsmnt(vfsmount *mnt)
{
	kfree(mnt->mnt_devname);
	mnt_free_id(mnt);
	kmem_cache_free(mnt_cache, mnt);
}

// The result is exactly 0 or 1, which change_mount_flags relies on when it compares it with its
// own 0 or 1.
int __mnt_is_readonly(vfsmount *mnt)
{
	if (mnt->mnt_flags & MNT_READONLY)
		return 1;
	if (mnt->mnt_sb->s_flags & MS_RDONLY)
		return 1;
	return 0;
}

} // extern "C"

// Only the sum has a meaning. A writer may start on one processor and finish on another, leaving
// for example +1 in slot 0 and -1 in slot 3, which add up to no writer.
static int count_mnt_writers(vfsmount *mnt)
{
	int count = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		count += READ_ONCE(mnt->mnt_writers[cpu]);
	return count;
}

extern "C" {

// A writer counts itself on its processor first and only then looks at
// the read-only state; a read-only transition raises MNT_WRITE_HOLD before
// summing, so one of the two always sees the other.
int mnt_want_write(vfsmount *mnt)
{
	int ret = 0;

	preempt_disable();
	int cpu = smp_processor_id();
	__atomic_fetch_add(&mnt->mnt_writers[cpu], 1, __ATOMIC_SEQ_CST);
	__sync_synchronize();
	// mnt_make_readonly keeps vfsmount_lock for as long as the hold flag is up, so taking and
	// dropping the lock waits for its verdict. A caller that already holds vfsmount_lock would
	// deadlock here.
	while (READ_ONCE(mnt->mnt_flags) & MNT_WRITE_HOLD) {
		preempt_enable();
		spin_lock(&vfsmount_lock);
		spin_unlock(&vfsmount_lock);
		preempt_disable();
	}
	__sync_synchronize();
	if (__mnt_is_readonly(mnt)) {
		// The task may have moved to another processor in the loop, so the undo uses the slot
		// remembered in cpu, and has to be atomic because that slot may now be in use elsewhere.
		__atomic_fetch_sub(&mnt->mnt_writers[cpu], 1, __ATOMIC_SEQ_CST);
		ret = -EROFS;
	}
	preempt_enable();
	return ret;
}

// Does not look at MNT_WRITE_HOLD, so it is meant for a mount that already counts a writer of the
// caller's: that count makes mnt_make_readonly fail with -EBUSY, and no transition can slip in
// between the test and the increment.
int mnt_clone_write(vfsmount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	preempt_disable();
	__atomic_fetch_add(&mnt->mnt_writers[smp_processor_id()], 1, __ATOMIC_SEQ_CST);
	preempt_enable();
	return 0;
}

int mnt_want_write_file(file *file)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	if (!(file_mode_hint(file) & FMODE_WRITE) || special_file(inode->i_mode))
		return mnt_want_write(file->f_path.mnt);
	return mnt_clone_write(file->f_path.mnt);
}

void mnt_drop_write(vfsmount *mnt)
{
	preempt_disable();
	__atomic_fetch_sub(&mnt->mnt_writers[smp_processor_id()], 1, __ATOMIC_SEQ_CST);
	preempt_enable();
}

} // extern "C"

// A writer that counted itself before the sum makes this fail with -EBUSY. One that comes later
// sees the hold flag, waits for the lock, then finds MNT_READONLY set and backs out with -EROFS.
static int mnt_make_readonly(vfsmount *mnt)
{
	int ret = 0;

	spin_lock(&vfsmount_lock);
	mnt->mnt_flags |= MNT_WRITE_HOLD;
	__sync_synchronize();
	if (count_mnt_writers(mnt) > 0)
		ret = -EBUSY;
	else
		mnt->mnt_flags |= MNT_READONLY;
	// MNT_READONLY has to be visible before the hold flag goes; a writer that saw neither would go
	// on writing to a read-only mount.
	__sync_synchronize();
	mnt->mnt_flags &= ~MNT_WRITE_HOLD;
	spin_unlock(&vfsmount_lock);
	return ret;
}

static void __mnt_unmake_readonly(vfsmount *mnt)
{
	spin_lock(&vfsmount_lock);
	mnt->mnt_flags &= ~MNT_READONLY;
	spin_unlock(&vfsmount_lock);
}

extern "C" {

// Takes a reference on the root dentry but none on the super block. The caller's active reference
// passes to the mount, and mntput_no_expire gives it up with deactivate_super.
void simple_set_mnt(vfsmount *mnt, super_block *sb)
{
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
}

void mntput_no_expire(vfsmount *mnt)
{
repeat:
	// The lock is taken only when the count drops to zero, so ordinary puts stay cheap and no
	// lookup under vfsmount_lock can pick up the mount while its fate is decided.
	if (atomic_dec_and_lock(&mnt->mnt_count, &vfsmount_lock)) {
		if (likely(!mnt->mnt_pinned)) {
			spin_unlock(&vfsmount_lock);
			// The super block is read out first because free_vfsmnt releases the mount, and it is
			// deactivated last because the root dentry belongs to it.
			super_block *sb = mnt->mnt_sb;
			WARN_ON_AT(count_mnt_writers(mnt), "fs/vfs/namespace.cc", __LINE__);
			dput(mnt->mnt_root);
			free_vfsmnt(mnt);
			deactivate_super(sb);
			return;
		}
		// Turns the pins into real references, plus one for the pass that follows. With two pins
		// the count goes from 0 to 3, and the repeated decrement leaves 2 for the pin holders to
		// drop.
		atomic_add(mnt->mnt_pinned + 1, &mnt->mnt_count);
		mnt->mnt_pinned = 0;
		spin_unlock(&vfsmount_lock);
		security_sb_umount_close(mnt);
		goto repeat;
	}
}

void mnt_pin(vfsmount *mnt)
{
	spin_lock(&vfsmount_lock);
	mnt->mnt_pinned++;
	spin_unlock(&vfsmount_lock);
}

void mnt_unpin(vfsmount *mnt)
{
	spin_lock(&vfsmount_lock);
	// Gives the pin back as a counted reference, which the caller then owns. If mntput_no_expire
	// has already converted the pins, mnt_pinned is 0 and the reference exists, so nothing is
	// added.
	if (mnt->mnt_pinned) {
		atomic_inc(&mnt->mnt_count);
		mnt->mnt_pinned--;
	}
	spin_unlock(&vfsmount_lock);
}

// vfsmount_lock held. dir 1: the first mount hashed on (mnt, dentry), 0:
// the last (the one on top).
vfsmount *__lookup_mnt(vfsmount *mnt, struct dentry *dentry, int dir)
{
	list_head *head = mount_hashtable + hash(mnt, dentry);
	list_head *tmp = head;
	vfsmount *found = nullptr;

	for (;;) {
		// Mounts are hashed at the tail of their bucket, so going forward meets the oldest match
		// first and going backward the newest. The result carries no reference and holds good only
		// while the lock is held.
		tmp = dir ? tmp->next : tmp->prev;
		if (tmp == head)
			break;
		vfsmount *p = list_entry(tmp, vfsmount, mnt_hash);
		if (p->mnt_parent == mnt && p->mnt_mountpoint == dentry) {
			found = p;
			break;
		}
	}
	return found;
}

vfsmount *lookup_mnt(path *path)
{
	// The reference is taken under the lock that found the mount; after unlocking, the last put
	// could free it first.
	spin_guard g(&vfsmount_lock);
	return mntget(__lookup_mnt(path->mnt, path->dentry, 1));
}

} // extern "C"

void touch_mnt_namespace(mnt_namespace *ns)
{
	if (ns) {
		ns->event = ++event;
		wake_up_interruptible(&ns->poll);
	}
}

// Unlike touch_mnt_namespace this does not raise the counter, so umount_tree can call it for every
// mount of a tree and wake each namespace once per change.
static void __touch_mnt_namespace(mnt_namespace *ns)
{
	if (ns && ns->event != event) {
		ns->event = event;
		wake_up_interruptible(&ns->poll);
	}
}

// The references on the old parent and mount point are not dropped but pass to old_path, and the
// caller must release them with path_put after letting go of vfsmount_lock.
void detach_mnt(vfsmount *mnt, path *old_path)
{
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = mnt->mnt_parent;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt_root;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_hash);
	old_path->dentry->d_mounted--;
}

// Takes the child's references on parent and mount point, but does not make the child findable:
// hashing and linking into mnt_mounts are left to attach_mnt or commit_tree.
extern "C" void mnt_set_mountpoint(vfsmount *mnt, struct dentry *dentry, vfsmount *child_mnt)
{
	// A mount point nobody holds may be freed under the mount.
	BUG_ON(!atomic_read(&dentry->d_count));
	child_mnt->mnt_parent = mntget(mnt);
	child_mnt->mnt_mountpoint = dget(dentry);
	dentry->d_mounted++;
}

void attach_mnt(vfsmount *mnt, path *path)
{
	mnt_set_mountpoint(path->mnt, path->dentry, mnt);
	list_add_tail(&mnt->mnt_hash, mount_hashtable + hash(path->mnt, path->dentry));
	list_add_tail(&mnt->mnt_child, &path->mnt->mnt_mounts);
}

// vfsmount_lock held. Gives the copied tree the parent's namespace and
// hashes its top.
static void commit_tree(vfsmount *mnt)
{
	vfsmount *parent = mnt->mnt_parent;
	vfsmount *m;
	LIST_HEAD(head);
	mnt_namespace *n = parent->mnt_ns;

	BUG_ON(parent == mnt);
	// The mounts of a copied tree are chained in a ring through mnt_list. Putting a temporary head
	// before the top mount makes the ring a normal list that can be walked and then spliced to the
	// end of the namespace's list.
	list_add_tail(&head, &mnt->mnt_list);
	list_for_each_entry(m, &head, mnt_list)
		m->mnt_ns = n;
	list_splice(&head, n->list.prev);
	list_add_tail(&mnt->mnt_hash, mount_hashtable + hash(parent, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	touch_mnt_namespace(n);
}

// Steps through a tree parent first without recursion: down to the first child, else to the next
// sibling, else up until an ancestor has one. Climbing stops at root, so siblings of root are not
// visited. For a root with children A and B, and C below A, the order is root, A, C, B.
vfsmount *next_mnt(vfsmount *p, vfsmount *root)
{
	list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		while (1) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, vfsmount, mnt_child);
}

// Returns the last mount that next_mnt would visit below p, or p itself if it has no children, so
// that the following next_mnt leaves the whole subtree behind.
static vfsmount *skip_mnt_tree(vfsmount *p)
{
	list_head *prev = p->mnt_mounts.prev;
	while (prev != &p->mnt_mounts) {
		p = list_entry(prev, vfsmount, mnt_child);
		prev = p->mnt_mounts.prev;
	}
	return p;
}

// Returns an unattached copy that is its own parent, showing root as its top. The peer and slave
// lists are changed without taking vfsmount_lock here, so callers rely on mnt_ns_sem to keep other
// tree changes out.
static vfsmount *clone_mnt(vfsmount *old, struct dentry *root, int flag)
{
	super_block *sb = old->mnt_sb;
	vfsmount *mnt = alloc_vfsmnt(old->mnt_devname);

	if (!mnt)
		return nullptr;
	if (flag & (CL_SLAVE | CL_PRIVATE))
		mnt->mnt_group_id = 0;
	else
		mnt->mnt_group_id = old->mnt_group_id;

	// A copy that inherited its original's group id keeps it; a new one is allocated only where
	// there is none.
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
		if (mnt_alloc_group_id(mnt)) {
			free_vfsmnt(mnt);
			return nullptr;
		}
	}

	// A hold flag belongs to an mnt_make_readonly running on the original, which clears it there
	// alone. Copied, it would keep mnt_want_write looping for ever.
	mnt->mnt_flags = old->mnt_flags & ~MNT_WRITE_HOLD;
	// A private copy is in no peer group, so it cannot be marked shared.
	if (flag & CL_PRIVATE)
		mnt->mnt_flags &= ~MNT_SHARED;
	atomic_inc(&sb->s_active);
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;

	// A slave copy hangs below the original as its master. A private copy joins nothing. Any other
	// copy joins the original's peers if it is shared, or if CL_PROPAGATION asks for it, and takes
	// over its master.
	if (flag & CL_SLAVE) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
		CLEAR_MNT_SHARED(mnt);
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_PROPAGATION) || IS_MNT_SHARED(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (IS_MNT_SLAVE(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	}
	if (flag & CL_MAKE_SHARED)
		set_mnt_shared(mnt);

	// A copy of an expiring mount expires with it.
	if (flag & CL_EXPIRE) {
		if (!list_empty(&old->mnt_expire))
			list_add(&mnt->mnt_expire, &old->mnt_expire);
	}
	return mnt;
}

extern "C" {

// Copies the mount and the submounts lying below dentry, with p walking the originals and q the
// matching copies. Without CL_COPY_ALL unbindable mounts are left out together with all below
// them. Returns null both when the top is unbindable and when memory runs out.
vfsmount *copy_tree(vfsmount *mnt, struct dentry *dentry, int flag)
{
	vfsmount *res, *p, *q, *r, *s;
	struct path path;

	if (!(flag & CL_COPY_ALL) && IS_MNT_UNBINDABLE(mnt))
		return nullptr;

	res = q = clone_mnt(mnt, dentry, flag);
	if (!q)
		goto Enomem;
	// Borrowed without a reference. The copy is still its own parent, so release_mounts will not
	// put this dentry, and mnt_set_mountpoint replaces it when the tree is attached.
	q->mnt_mountpoint = mnt->mnt_mountpoint;

	p = mnt;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		if (!is_subdir(r->mnt_mountpoint, dentry))
			continue;

		for (s = r; s; s = next_mnt(s, r)) {
			if (!(flag & CL_COPY_ALL) && IS_MNT_UNBINDABLE(s)) {
				s = skip_mnt_tree(s);
				continue;
			}
			// Climbs both trees in step until p is the parent of the next original; q is then the
			// copy under which the new clone belongs. After C below A, a sibling of A takes two
			// steps up on each side.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			path.mnt = q;
			path.dentry = p->mnt_mountpoint;
			q = clone_mnt(p, p->mnt_root, flag);
			if (!q)
				goto Enomem;
			spin_lock(&vfsmount_lock);
			list_add_tail(&q->mnt_list, &res->mnt_list);
			attach_mnt(q, &path);
			spin_unlock(&vfsmount_lock);
		}
	}
	return res;
Enomem:
	// The copies made so far hang together below res, so one umount_tree takes them all. If the
	// very first clone failed there is nothing to undo.
	if (res) {
		LIST_HEAD(umount_list);
		spin_lock(&vfsmount_lock);
		umount_tree(res, 0, &umount_list);
		spin_unlock(&vfsmount_lock);
		release_mounts(&umount_list);
	}
	return nullptr;
}

// The copies are private, so they receive and send no mount events. The caller owns the tree and
// returns it with drop_collected_mounts.
vfsmount *collect_mounts(path *path)
{
	rwsem_write_guard g(&mnt_ns_sem);
	return copy_tree(path->mnt, path->dentry, CL_COPY_ALL | CL_PRIVATE);
}

void drop_collected_mounts(vfsmount *mnt)
{
	LIST_HEAD(umount_list);
	down_write(&mnt_ns_sem);
	spin_lock(&vfsmount_lock);
	umount_tree(mnt, 0, &umount_list);
	spin_unlock(&vfsmount_lock);
	up_write(&mnt_ns_sem);
	release_mounts(&umount_list);
}

} // extern "C"

// With parent_path the source is moved from its present place, whose references end up in
// parent_path; without it the source is a new tree. What can fail is done before vfsmount_lock is
// taken, so past that point the source and its propagated copies appear together.
static int attach_recursive_mnt(vfsmount *source_mnt, path *path, struct path *parent_path)
{
	LIST_HEAD(tree_list);
	vfsmount *dest_mnt = path->mnt;
	struct dentry *dest_dentry = path->dentry;
	vfsmount *child, *p;
	int err;

	if (IS_MNT_SHARED(dest_mnt)) {
		// Below a shared mount the whole source tree becomes shared, which takes a group id per
		// mount. Allocating ids can fail, so it comes before anything is linked.
		err = invent_group_ids(source_mnt, true);
		if (err)
			goto out;
	}
	err = propagate_mnt(dest_mnt, dest_dentry, source_mnt, &tree_list);
	if (err)
		goto out_cleanup_ids;

	if (IS_MNT_SHARED(dest_mnt)) {
		for (p = source_mnt; p; p = next_mnt(p, source_mnt))
			set_mnt_shared(p);
	}

	spin_lock(&vfsmount_lock);
	if (parent_path) {
		detach_mnt(source_mnt, parent_path);
		attach_mnt(source_mnt, path);
		touch_mnt_namespace(parent_path->mnt->mnt_ns);
	} else {
		mnt_set_mountpoint(dest_mnt, dest_dentry, source_mnt);
		commit_tree(source_mnt);
	}

	while (!list_empty(&tree_list)) {
		// Until they are committed the propagated copies are chained through mnt_hash, which must
		// be unlinked before commit_tree uses the same link for the hash table.
		child = list_first_entry(&tree_list, vfsmount, mnt_hash);
		list_del_init(&child->mnt_hash);
		commit_tree(child);
	}
	spin_unlock(&vfsmount_lock);
	return 0;

out_cleanup_ids:
	if (IS_MNT_SHARED(dest_mnt)) {
		for (p = source_mnt; p; p = next_mnt(p, source_mnt))
			if (p->mnt_group_id && !IS_MNT_SHARED(p))
				mnt_release_group_id(p);
	}
out:
	return err;
}

static int graft_tree(vfsmount *mnt, path *path)
{
	int err;
	if (mnt->mnt_sb->s_flags & MS_NOUSER)
		return -EINVAL;

	if (S_ISDIR(path->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
		return -ENOTDIR;

	{
		// The mutex is held from the checks through the attachment, so the directory cannot be
		// removed after it was found alive and before it carries the mount.
		mutex_guard g(&path->dentry->d_inode->i_mutex);
		if (IS_DEADDIR(path->dentry->d_inode))
			return -ENOENT;
		TRY(security_sb_check_sb(mnt, path));
		if (d_unlinked(path->dentry))
			return -ENOENT;
		err = attach_recursive_mnt(mnt, path, nullptr);
	}
	if (!err)
		security_sb_post_addmount(mnt, path);
	return err;
}

extern "C" {

// Must be called without vfsmount_lock: the final puts may sleep, and mntput_no_expire takes that
// lock itself.
void release_mounts(list_head *head)
{
	while (!list_empty(head)) {
		vfsmount *mnt = list_first_entry(head, vfsmount, mnt_hash);
		list_del_init(&mnt->mnt_hash);
		if (mnt->mnt_parent != mnt) {
			spin_lock(&vfsmount_lock);
			struct dentry *dentry = mnt->mnt_mountpoint;
			vfsmount *m = mnt->mnt_parent;
			// The mount is made its own parent under the lock before the references are dropped,
			// so that nobody can follow a link to a parent that is already gone.
			mnt->mnt_mountpoint = mnt->mnt_root;
			mnt->mnt_parent = mnt;
			m->mnt_ghosts--;
			spin_unlock(&vfsmount_lock);
			dput(dentry);
			mntput(m);
		}
		// Drops the reference by which the tree held the mount. A mount still in use, as after a
		// lazy unmount, lives on until its last user lets go.
		mntput(mnt);
	}
}

// The kill list may already hold mounts an earlier call took out (expiry
// and shrinking pass one list through several calls); only this call's
// mounts are taken out of their parents here, each once.
void umount_tree(vfsmount *mnt, int propagate, list_head *kill)
{
	LIST_HEAD(taken);
	vfsmount *p;

	// Moving mnt_hash takes a mount out of the hash table and onto the list in one step, so
	// lookups stop finding it at once. The walk itself uses mnt_child and mnt_mounts, which are
	// still whole.
	for (p = mnt; p; p = next_mnt(p, mnt))
		list_move(&p->mnt_hash, &taken);

	if (propagate)
		propagate_umount(&taken);

	list_for_each_entry(p, &taken, mnt_hash) {
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		__touch_mnt_namespace(p->mnt_ns);
		p->mnt_ns = nullptr;
		list_del_init(&p->mnt_child);
		if (p->mnt_parent != p) {
			// mnt_parent and its reference stay until release_mounts. mnt_ghosts counts such
			// children, which have left mnt_mounts but still hold the parent.
			p->mnt_parent->mnt_ghosts++;
			p->mnt_mountpoint->d_mounted--;
		}
		change_mnt_propagation(p, MS_PRIVATE);
	}
	list_splice(&taken, kill);
}

} // extern "C"

static void shrink_submounts(vfsmount *mnt, list_head *umounts) __requires(vfsmount_lock);

// Whether mnt is the caller's root; a task sharing the context may chroot
// meanwhile.
static bool mnt_is_current_root(vfsmount *mnt)
{
	fs_struct *fs = current_fs();
	read_guard g(&fs->lock);
	return fs->root.mnt == mnt;
}

int do_umount(vfsmount *mnt, int flags)
{
	super_block *sb = mnt->mnt_sb;
	int retval;
	LIST_HEAD(umount_list);

	TRY(security_sb_umount(mnt, flags));

	// Expiry: the first call marks the mount, the second unmounts it
	// when nobody used it in between.
	if ((flags & (MNT_EXPIRE | UMOUNT_NOFOLLOW)) == MNT_EXPIRE) {
		if (mnt_is_current_root(mnt) || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		// An idle mount has two references here, the tree's and the caller's; a third means
		// somebody is using it.
		if (atomic_read(&mnt->mnt_count) != 2)
			return -EBUSY;
		if (!xchg(&mnt->mnt_expiry_mark, 1))
			return -EAGAIN;
	}

	if (flags & MNT_FORCE && sb->s_op->umount_begin)
		sb->s_op->umount_begin(sb);

	// Unmounting the root remounts it read-only instead.
	if (mnt_is_current_root(mnt) && !(flags & MNT_DETACH)) {
		rwsem_write_guard g(&sb->s_umount);
		if (sb->s_flags & MS_RDONLY)
			return 0;
		return do_remount_sb(sb, MS_RDONLY, nullptr, 0);
	}

	down_write(&mnt_ns_sem);
	spin_lock(&vfsmount_lock);
	// The namespace's root sits on nothing it could leave, and the
	// namespace, not a parent, holds its reference.
	retval = -EINVAL;
	if (mnt->mnt_parent == mnt)
		goto out;
	// Raised once for the whole operation, so that __touch_mnt_namespace in umount_tree finds the
	// namespace out of date and wakes it.
	event++;

	// Idle shrinkable submounts would otherwise make the mount count as busy. They are gone even
	// if the unmount then fails, which is why release_mounts runs on every path out of the locks.
	// A detach takes the whole tree anyway.
	if (!(flags & MNT_DETACH))
		shrink_submounts(mnt, &umount_list);

	retval = -EBUSY;
	if (flags & MNT_DETACH || !propagate_mount_busy(mnt, 2)) {
		// umount_tree empties mnt_list, so an empty one means another task took the mount first.
		// Taking it again would lower d_mounted and raise mnt_ghosts a second time.
		if (!list_empty(&mnt->mnt_list))
			umount_tree(mnt, 1, &umount_list);
		retval = 0;
	}
out:
	spin_unlock(&vfsmount_lock);
	if (retval == -EBUSY)
		security_sb_umount_busy(mnt);
	up_write(&mnt_ns_sem);
	release_mounts(&umount_list);
	return retval;
}

static int mount_is_safe(path *) { return capable(CAP_SYS_ADMIN) ? 0 : -EPERM; }

// Only the propagation bits choose the type: a request that also carries
// MS_SILENT or a mount option would otherwise match no type and fall
// through to "private". Two types at once say nothing.
static int propagation_type(int flags)
{
	int type = flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE);
	// Clearing the lowest set bit leaves zero for a single type, while two types leave the higher
	// one and are refused. No type at all also gives 0, which do_change_type turns into -EINVAL.
	return (type & (type - 1)) ? 0 : type;
}

static int do_change_type(path *path, int flag)
{
	vfsmount *m, *mnt = path->mnt;
	int recurse = flag & MS_REC;
	int type = propagation_type(flag);

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (path->dentry != path->mnt->mnt_root || !type)
		return -EINVAL;

	rwsem_write_guard g(&mnt_ns_sem);
	// A mount of another namespace is not the caller's to change.
	if (!check_mnt(mnt))
		return -EINVAL;
	// Group ids are allocated before the spinlock because that step can fail; the loop under the
	// lock then changes all mounts or, after an error, none.
	if (type == MS_SHARED)
		TRY(invent_group_ids(mnt, recurse));
	spin_guard vg(&vfsmount_lock);
	for (m = mnt; m; m = (recurse ? next_mnt(m, mnt) : nullptr))
		change_mnt_propagation(m, type);
	return 0;
}

static int do_loopback(path *path, char *old_name, int recurse)
{
	struct path old_path;
	vfsmount *mnt = nullptr;
	TRY(mount_is_safe(path));
	if (!old_name || !*old_name)
		return -EINVAL;
	TRY(kern_path(old_name, LOOKUP_FOLLOW, &old_path));

	down_write(&mnt_ns_sem);
	int err = -EINVAL;
	if (IS_MNT_UNBINDABLE(old_path.mnt))
		goto out;
	if (!check_mnt(path->mnt) || !check_mnt(old_path.mnt))
		goto out;

	err = -ENOMEM;
	if (recurse)
		mnt = copy_tree(old_path.mnt, old_path.dentry, 0);
	else
		mnt = clone_mnt(old_path.mnt, old_path.dentry, 0);
	if (!mnt)
		goto out;

	err = graft_tree(mnt, path);
	if (err) {
		// The copy was never attached, so it goes through umount_tree without propagation;
		// release_mounts then drops the reference clone_mnt returned with. On success that
		// reference belongs to the tree.
		LIST_HEAD(umount_list);
		spin_lock(&vfsmount_lock);
		umount_tree(mnt, 0, &umount_list);
		spin_unlock(&vfsmount_lock);
		release_mounts(&umount_list);
	}
out:
	up_write(&mnt_ns_sem);
	path_put(&old_path);
	return err;
}

static int change_mount_flags(vfsmount *mnt, int ms_flags)
{
	int readonly_request = (ms_flags & MS_RDONLY) ? 1 : 0;
	// __mnt_is_readonly also counts a read-only super block, so a read-only request on such a
	// mount returns early without setting the flag; do_remount sets it afterwards from mnt_flags.
	if (readonly_request == __mnt_is_readonly(mnt))
		return 0;
	if (readonly_request)
		return mnt_make_readonly(mnt);
	__mnt_unmake_readonly(mnt);
	return 0;
}

static int do_remount(path *path, int flags, int mnt_flags, void *data)
{
	int err;
	super_block *sb = path->mnt->mnt_sb;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!check_mnt(path->mnt))
		return -EINVAL;
	if (path->dentry != path->mnt->mnt_root)
		return -EINVAL;

	down_write(&sb->s_umount);
	// With MS_BIND just this mount changes; without it the super block is remounted, which affects
	// every mount of the file system.
	if (flags & MS_BIND)
		err = change_mount_flags(path->mnt, flags);
	else
		err = do_remount_sb(sb, flags, data, 0);
	// The propagation type is not a per-mount option: a shared mount
	// that lost MNT_SHARED here would stay on its peer ring unmarked.
	if (!err)
		path->mnt->mnt_flags = mnt_flags | (path->mnt->mnt_flags & MNT_PNODE_MASK);
	up_write(&sb->s_umount);
	if (!err) {
		security_sb_post_remount(path->mnt, flags, data);
		spin_lock(&vfsmount_lock);
		touch_mnt_namespace(path->mnt->mnt_ns);
		spin_unlock(&vfsmount_lock);
	}
	return err;
}

static inline int tree_contains_unbindable(vfsmount *mnt)
{
	for (vfsmount *p = mnt; p; p = next_mnt(p, mnt)) {
		if (IS_MNT_UNBINDABLE(p))
			return 1;
	}
	return 0;
}

static int do_move_mount(path *path, char *old_name)
{
	struct path old_path, parent_path;
	vfsmount *p;
	int err = 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!old_name || !*old_name)
		return -EINVAL;
	TRY(kern_path(old_name, LOOKUP_FOLLOW, &old_path));

	down_write(&mnt_ns_sem);
	// Climbs to the topmost mount on the target, so a new mount lands on top of the stack and not
	// beneath it. follow_down changes the caller's path, and the checks below look at the place
	// finally reached.
	while (d_mountpoint(path->dentry) && follow_down(path))
		;
	err = -EINVAL;
	if (!check_mnt(path->mnt) || !check_mnt(old_path.mnt))
		goto out;

	err = -ENOENT;
	mutex_lock(&path->dentry->d_inode->i_mutex);
	if (IS_DEADDIR(path->dentry->d_inode))
		goto out1;
	if (d_unlinked(path->dentry))
		goto out1;

	err = -EINVAL;
	if (old_path.dentry != old_path.mnt->mnt_root)
		goto out1;
	if (old_path.mnt == old_path.mnt->mnt_parent)
		goto out1;
	if (S_ISDIR(path->dentry->d_inode->i_mode) != S_ISDIR(old_path.dentry->d_inode->i_mode))
		goto out1;
	// A mount below a shared one cannot move away from its peers.
	if (old_path.mnt->mnt_parent && IS_MNT_SHARED(old_path.mnt->mnt_parent))
		goto out1;
	if (IS_MNT_SHARED(path->mnt) && tree_contains_unbindable(old_path.mnt))
		goto out1;
	err = -ELOOP;
	// Walks from the target up to the root of its tree. Moving /a to /a/b/c meets /a on the way
	// and is refused, since the tree would otherwise hang from itself, cut off from the root.
	for (p = path->mnt; p->mnt_parent != p; p = p->mnt_parent)
		if (p == old_path.mnt)
			goto out1;
	if (p == old_path.mnt)
		goto out1;

	err = attach_recursive_mnt(old_path.mnt, path, &parent_path);
	if (err)
		goto out1;

	// A mount placed by hand leaves the expiry list, so the timer no longer removes it.
	list_del_init(&old_path.mnt->mnt_expire);
out1:
	mutex_unlock(&path->dentry->d_inode->i_mutex);
out:
	up_write(&mnt_ns_sem);
	// parent_path is filled in by detach_mnt and so is valid only after success. Its references
	// are put after mnt_ns_sem is released.
	if (!err)
		path_put(&parent_path);
	path_put(&old_path);
	return err;
}

static int do_new_mount(path *path, char *type, int flags, int mnt_flags, char *name, void *data)
{
	if (!type)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	lock_kernel();
	vfsmount *mnt = do_kern_mount(type, flags, name, data);
	unlock_kernel();
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	// do_add_mount takes over the new mount whether it succeeds or fails, so there is nothing to
	// put here.
	return do_add_mount(mnt, path, mnt_flags, nullptr);
}

extern "C" {

// Consumes the caller's reference on newmnt: the tree keeps it on success, the error path puts it.
// A null fslist means that the mount does not expire.
int do_add_mount(vfsmount *newmnt, path *path, int mnt_flags, list_head *fslist)
{
	int err;

	// Sharing is decided by propagation and the hold flag by mnt_make_readonly; neither may come
	// in from a caller.
	mnt_flags &= ~(MNT_SHARED | MNT_WRITE_HOLD);

	down_write(&mnt_ns_sem);
	while (d_mountpoint(path->dentry) && follow_down(path))
		;
	err = -EINVAL;
	if (!(mnt_flags & MNT_SHRINKABLE) && !check_mnt(path->mnt))
		goto unlock;
	// An automount may land in another namespace, but not on a tree that
	// was unmounted lazily: it has no namespace to join.
	if (!path->mnt->mnt_ns)
		goto unlock;

	err = -EBUSY;
	// Refuses to stack a file system directly on its own root, as when the same device is mounted
	// twice on one directory.
	if (path->mnt->mnt_sb == newmnt->mnt_sb && path->mnt->mnt_root == path->dentry)
		goto unlock;

	err = -EINVAL;
	if (S_ISLNK(newmnt->mnt_root->d_inode->i_mode))
		goto unlock;

	newmnt->mnt_flags = mnt_flags;
	err = graft_tree(newmnt, path);
	if (err)
		goto unlock;

	if (fslist)
		list_add_tail(&newmnt->mnt_expire, fslist);

	up_write(&mnt_ns_sem);
	return 0;

unlock:
	up_write(&mnt_ns_sem);
	mntput(newmnt);
	return err;
}

void mark_mounts_for_expiry(list_head *mounts)
{
	vfsmount *mnt, *next;
	LIST_HEAD(graveyard);
	LIST_HEAD(umounts);

	if (list_empty(mounts))
		return;

	down_write(&mnt_ns_sem);
	spin_lock(&vfsmount_lock);
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		// A mount needs two passes to expire: the first finds the mark 0, sets it and moves on;
		// the next finds 1 and takes the mount if it is idle. The busy test allows one reference,
		// not two as in do_umount, because no caller holds a path to the mount.
		if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	// The loop ends because umount_tree unlinks mnt_expire. Mounts taken along by propagation
	// leave the graveyard the same way, so none is handled twice.
	while (!list_empty(&graveyard)) {
		mnt = list_first_entry(&graveyard, vfsmount, mnt_expire);
		touch_mnt_namespace(mnt->mnt_ns);
		umount_tree(mnt, 1, &umounts);
	}
	spin_unlock(&vfsmount_lock);
	up_write(&mnt_ns_sem);
	release_mounts(&umounts);
}

} // extern "C"

// Collects the shrinkable leaf submounts below parent that nobody uses.
// vfsmount_lock held.
static int select_submounts(vfsmount *parent, list_head *graveyard)
{
	vfsmount *this_parent = parent;
	list_head *next;
	int found = 0;

repeat:
	next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		list_head *tmp = next;
		vfsmount *mnt = list_entry(tmp, vfsmount, mnt_child);
		next = tmp->next;
		if (!(mnt->mnt_flags & MNT_SHRINKABLE))
			continue;
		// A shrinkable mount with children is entered instead of collected. After its children the
		// walk resumes at its next sibling, so the mount itself can be taken in a later call, once
		// it has become a leaf.
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagate_mount_busy(mnt, 1)) {
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	if (this_parent != parent) {
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

static void shrink_submounts(vfsmount *mnt, list_head *umounts) __requires(vfsmount_lock)
{
	LIST_HEAD(graveyard);
	// Every round removes the current idle leaves and may expose new ones. With B mounted on A,
	// both shrinkable and idle, the first round takes B, the second A, and the third finds nothing
	// and ends the loop.
	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			vfsmount *m = list_first_entry(&graveyard, vfsmount, mnt_expire);
			touch_mnt_namespace(m->mnt_ns);
			umount_tree(m, 1, umounts);
		}
	}
}

extern "C" {

long do_mount(char *dev_name, char *dir_name, char *type_page, unsigned long flags, void *data_page)
{
	struct path path;
	int retval = 0;
	int mnt_flags = 0;

	// The masked bits are cleared only when they match the magic value exactly; otherwise they
	// stay and are read as ordinary flags.
	if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
		flags &= ~MS_MGC_MSK;

	// The name has to end within one page, since the path lookup reads on to the terminating zero.
	if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
		return -EINVAL;

	// Ends the option data within its page whatever the caller put there, at the price of its last
	// byte.
	if (data_page)
		((char *)data_page)[PAGE_SIZE - 1] = 0;

	// Relative access times are the default. MS_STRICTATIME is looked at after the other two and
	// wins over them: together with MS_NOATIME it leaves neither MNT_NOATIME nor MNT_RELATIME set.
	if (!(flags & MS_NOATIME))
		mnt_flags |= MNT_RELATIME;
	if (flags & MS_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (flags & MS_NODEV)
		mnt_flags |= MNT_NODEV;
	if (flags & MS_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (flags & MS_NOATIME)
		mnt_flags |= MNT_NOATIME;
	if (flags & MS_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (flags & MS_STRICTATIME)
		mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
	if (flags & MS_RDONLY)
		mnt_flags |= MNT_READONLY;

	TRY(kern_path(dir_name, LOOKUP_FOLLOW, &path));

	// These bits now live in mnt_flags or are not a caller's to set, so they must not reach the
	// super block. MS_RDONLY stays in flags because it can apply to the mount and to the super
	// block.
	flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_ERROR_RO | MS_NOATIME | MS_NODIRATIME |
		   MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);
	retval = security_sb_mount(dev_name, &path, type_page, flags, data_page);
	if (retval)
		goto dput_out;

	// The order decides combined requests: MS_REMOUNT with MS_BIND is a remount of one mount, not
	// a new bind. A bind does not receive mnt_flags, as the copy takes its options from the source
	// mount.
	if (flags & MS_REMOUNT)
		retval = do_remount(&path, (int)flags & ~MS_REMOUNT, mnt_flags, data_page);
	else if (flags & MS_BIND)
		retval = do_loopback(&path, dev_name, flags & MS_REC);
	else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		retval = do_change_type(&path, (int)flags);
	else if (flags & MS_MOVE)
		retval = do_move_mount(&path, dev_name);
	else
		retval = do_new_mount(&path, type_page, (int)flags, mnt_flags, dev_name, data_page);
dput_out:
	path_put(&path);
	return retval;
}

} // extern "C"

static mnt_namespace *alloc_mnt_ns(void)
{
	mnt_namespace *new_ns = (mnt_namespace *)kmalloc(sizeof(mnt_namespace), GFP_KERNEL);
	if (!new_ns)
		return nullptr;
	atomic_set(&new_ns->count, 1);
	new_ns->root = nullptr;
	INIT_LIST_HEAD(&new_ns->list);
	init_waitqueue_head(&new_ns->poll);
	new_ns->event = 0;
	return new_ns;
}

extern "C" {

// The paths of the context a new namespace is made for, without its lock:
// the context is shared with no other task, and pivot_root, the one other
// writer, rewrites contexts under mnt_ns_sem as this walk holds it.
static path &unshared_fs_root(fs_struct *fs) __no_lock_analysis { return fs->root; }
static path &unshared_fs_pwd(fs_struct *fs) __no_lock_analysis { return fs->pwd; }

// The copy of a namespace for a new task.
mnt_namespace *copy_mnt_ns(unsigned long flags, mnt_namespace *ns, fs_struct *new_fs)
{
	BUG_ON(!ns);
	// Without CLONE_NEWNS this reference is the result. Otherwise it keeps the original alive
	// during the copy and is dropped at the end.
	get_mnt_ns(ns);
	if (!(flags & CLONE_NEWNS))
		return ns;

	mnt_namespace *new_ns = alloc_mnt_ns();
	vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
	vfsmount *p, *q;

	if (!new_ns) {
		put_mnt_ns(ns);
		return ERR_PTR(-ENOMEM);
	}

	down_write(&mnt_ns_sem);
	new_ns->root = copy_tree(ns->root, ns->root->mnt_root, CL_COPY_ALL | CL_EXPIRE);
	if (!new_ns->root) {
		up_write(&mnt_ns_sem);
		// Freed directly and not with put_mnt_ns, which expects a namespace with a tree.
		kfree(new_ns);
		put_mnt_ns(ns);
		return ERR_PTR(-ENOMEM);
	}
	spin_lock(&vfsmount_lock);
	// Puts the list head just before the root copy, so the ring built by copy_tree becomes the
	// namespace's list with the root first.
	list_add_tail(&new_ns->list, &new_ns->root->mnt_list);
	spin_unlock(&vfsmount_lock);

	// The copy lacks the submounts of the root whose place a rename moved
	// out of the root's directory: the original walk steps over mounts
	// until one has the root of the next copy, so that every copy joins
	// the namespace and the paths move to the copies of their own mounts.
	p = ns->root;
	q = new_ns->root;
	while (q) {
		q->mnt_ns = new_ns;
		if (new_fs && p) {
			// Only the mount half of the path changes, since original and copy share their
			// dentries. The path's old reference is remembered and put after the locks are gone.
			if (p == unshared_fs_root(new_fs).mnt) {
				rootmnt = p;
				unshared_fs_root(new_fs).mnt = mntget(q);
			}
			if (p == unshared_fs_pwd(new_fs).mnt) {
				pwdmnt = p;
				unshared_fs_pwd(new_fs).mnt = mntget(q);
			}
		}
		q = next_mnt(q, new_ns->root);
		if (!q)
			break;
		// If the originals run root, A, B and A was not copied, the copy of B makes p step over A
		// and stop at B, whose mnt_root it shares.
		do
			p = p ? next_mnt(p, ns->root) : nullptr;
		while (p && p->mnt_root != q->mnt_root);
	}
	up_write(&mnt_ns_sem);

	if (rootmnt)
		mntput(rootmnt);
	if (pwdmnt)
		mntput(pwdmnt);
	put_mnt_ns(ns);
	return new_ns;
}

void put_mnt_ns(mnt_namespace *ns)
{
	LIST_HEAD(umount_list);

	// The last put returns with vfsmount_lock held. The lock has to be given up again before the
	// tree is torn down, because mnt_ns_sem comes first in the lock order and may sleep. For the
	// same reason no caller may hold either lock.
	if (!atomic_dec_and_lock(&ns->count, &vfsmount_lock))
		return;
	vfsmount *root = ns->root;
	ns->root = nullptr;
	spin_unlock(&vfsmount_lock);
	down_write(&mnt_ns_sem);
	spin_lock(&vfsmount_lock);
	umount_tree(root, 0, &umount_list);
	spin_unlock(&vfsmount_lock);
	up_write(&mnt_ns_sem);
	release_mounts(&umount_list);
	// Freed last because umount_tree still reaches the namespace through mnt_ns to wake its
	// pollers.
	kfree(ns);
}

// On success the namespace takes over the caller's reference on the mount, which put_mnt_ns later
// drops; on failure it stays with the caller.
mnt_namespace *create_mnt_ns(vfsmount *mnt)
{
	mnt_namespace *new_ns = alloc_mnt_ns();
	if (!new_ns)
		return ERR_PTR(-ENOMEM);
	mnt->mnt_ns = new_ns;
	new_ns->root = mnt;
	list_add(&new_ns->list, &new_ns->root->mnt_list);
	return new_ns;
}

int may_umount_tree(vfsmount *mnt)
{
	int actual_refs = 0;
	int minimum_refs = 0;

	spin_guard g(&vfsmount_lock);
	for (vfsmount *p = mnt; p; p = next_mnt(p, mnt)) {
		// An unused tree of three mounts has 6 references: one per mount from the tree, two held
		// by children on their parents and one of the caller. That is two per mount, and any more
		// means that somebody is using the tree.
		actual_refs += atomic_read(&p->mnt_count);
		minimum_refs += 2;
	}
	return actual_refs <= minimum_refs;
}

int may_umount(vfsmount *mnt)
{
	// The two locks are taken in the order set for this file, and the answer is a snapshot: a
	// mount may become busy as soon as they are released.
	rwsem_read_guard g(&mnt_ns_sem);
	spin_guard vg(&vfsmount_lock);
	return !propagate_mount_busy(mnt, 2);
}

} // extern "C"

// Start-up: rootfs becomes the root of the initial namespace, and of the
// initial task.
static void __init init_mount_tree(void)
{
	vfsmount *mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	mnt_namespace *ns = create_mnt_ns(mnt);
	if (IS_ERR(ns))
		panic("Can't allocate initial namespace");
	init_mnt_ns = ns;
	// The initial namespace set holds the second reference.
	get_mnt_ns(ns);
	init_nsproxy.mnt_ns = ns;

	struct path root;
	root.mnt = ns->root;
	root.dentry = ns->root->mnt_root;
	set_fs_pwd(current_fs(), &root);
	set_fs_root(current_fs(), &root);
}

// /sys/fs: the parent of file systems' own sysfs directories.
extern "C" {
kobject *fs_kobj;
}

extern "C" void __init mnt_init(void)
{
	// The cache and the hash table have to exist before init_mount_tree makes the first mount.
	// SLAB_PANIC stops the boot if the cache cannot be made, so its result is not tested.
	init_rwsem(&mnt_ns_sem);
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	// One page holds the whole table: 256 heads of two 8-byte pointers take 4096 bytes. A larger
	// HASH_SIZE may need more than a page.
	mount_hashtable = (list_head *)__get_free_page(GFP_ATOMIC);
	if (!mount_hashtable)
		panic("Failed to allocate mount hash table\n");
	printk("Mount-cache hash table entries: %lu\n", (unsigned long)HASH_SIZE);
	for (int u = 0; u < HASH_SIZE; u++)
		INIT_LIST_HEAD(&mount_hashtable[u]);

	int err = sysfs_init();
	if (err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
	// Registers the type that init_mount_tree then mounts by name. A failure is only reported
	// here, but a mount that fails because of it ends in a panic there.
	err = init_rootfs();
	if (err)
		printk(KERN_WARNING "%s: rootfs registration error: %d\n", "mnt_init", err);
	init_mount_tree();
}
