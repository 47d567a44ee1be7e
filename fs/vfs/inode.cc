// The inode cache: the (super block, number) hash, the in-use and unused
// lists, reference counting and the last-reference policies, the shrinker
// and unmount eviction, and the small inode routines file systems share.
//
// inode_lock guards the hash chains, i_list and i_sb_list membership,
// i_state, inodes_stat, last_ino and counter. It is never held across file
// system calls, writeback or page truncation. iprune_sem is taken before
// inode_lock: shared by the shrinker, exclusive by invalidate_inodes, so
// unmount never races with inodes sitting on a shrinker's private list.
#include "vorix/buffer_head.h"
#include "vorix/fsnotify_backend.h"
#include "vorix/inotify.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/backing-dev.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cmdline.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/mount.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "fs/vfs/internal.h"

// Keeps one in-memory inode per object of a super block, found through a hash table and shared by
// reference count. A lookup either takes a reference on a hashed inode or allocates one, hashes it
// with I_LOCK and I_NEW set, and returns it for the caller to fill and release with
// unlock_new_inode, while other lookups sleep. The last iput parks the inode on the unused list or
// frees it. Whoever frees one marks it under inode_lock, does the slow teardown unlocked, unhashes
// it and then wakes the lookups that waited for it to go.
#define WARN_INODE(c) WARN_ON_AT(c, "fs/vfs/inode.cc", __LINE__)

DEFINE_SPINLOCK(inode_lock);
inodes_stat_t inodes_stat;
int sysctl_vfs_cache_pressure = 100;

// Also reached by the inode writeback (fs/blockio/fs-writeback.cc).
LIST_HEAD(inode_in_use);
LIST_HEAD(inode_unused);
static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static hlist_head *inode_hashtable;
static unsigned int last_ino;
static unsigned int iunique_counter;
static rw_semaphore iprune_sem = __RWSEM_INITIALIZER(iprune_sem);
static kmem_cache *inode_cachep;

// The states of a dying inode: find_inode and find_inode_fast wait for it to go, igrab refuses it,
// and insert_inode_locked_common passes over it.
#define I_FREEING_ANY (I_FREEING | I_CLEAR | I_WILL_FREE)

extern "C" {
constinit const inode_operations empty_iops = {};
constinit const file_operations empty_fops = {};
constinit const address_space_operations empty_aops = {};
}

// The super block's address is mixed in so that equal numbers on different file systems spread
// out. The mask keeps the result inside the table; chains still hold collisions, so searches
// compare the super block as well.
static unsigned long hash(super_block *sb, unsigned long hashval)
{
	const u64 G = 0x9e37fffffffc0001ULL;
	u64 tmp = ((u64)hashval * (u64)(unsigned long)sb) ^ ((G + hashval) >> 6);
	tmp = tmp ^ ((tmp ^ G) >> i_hash_shift);
	return tmp & i_hash_mask;
}

extern "C" {

void address_space_init_once(address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC);
	spin_lock_init(&mapping->tree_lock);
	spin_lock_init(&mapping->i_mmap_lock);
	spin_lock_init(&mapping->private_lock);
	INIT_LIST_HEAD(&mapping->private_list);
	INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
	INIT_RAW_PRIO_TREE_ROOT(&mapping->i_mmap);
	mutex_init(&mapping->unmap_mutex);
}

// Does the setup that must hold before inode_init_always, which does not touch the list heads. As
// the slab constructor it runs when an object's memory is created, not on each allocation, so a
// freed inode has to go back with its lists empty.
void inode_init_once(inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_dentry);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_list);
	INIT_LIST_HEAD(&inode->i_sb_list);
	INIT_LIST_HEAD(&inode->inotify_watches);
	mutex_init(&inode->inotify_mutex);
	address_space_init_once(&inode->i_data);
}

static void init_once(void *foo) { inode_init_once((inode *)foo); }

// Sets up an inode nobody else sees yet (so without the locks its fields
// name).
int inode_init_always(super_block *sb, inode *inode) __no_lock_analysis
{
	address_space *const mapping = &inode->i_data;

	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &empty_iops;
	inode->i_fop = &empty_fops;
	inode->i_nlink = 1;
	inode->i_uid = 0;
	inode->i_gid = 0;
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_pipe = nullptr;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	// On failure the inode is only partly set up, with i_mapping still unset, and alloc_inode has
	// to give the memory back.
	if (security_inode_alloc(inode))
		return -ENOMEM;

	spin_lock_init(&inode->i_lock);
	mutex_init(&inode->i_mutex);
	init_rwsem(&inode->i_alloc_sem);

	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	mapping->flags = 0x200da;
	mapping->assoc_mapping = nullptr;
	mapping->backing_dev_info = &default_backing_dev_info;
	// The super block's own backing device info is used only when it has both a block device and a
	// bdi; otherwise the default stays.
	if (sb->s_bdev && sb->s_bdi)
		mapping->backing_dev_info = sb->s_bdi;
	inode->i_private = nullptr;
	inode->i_mapping = mapping;
	inode->i_fsnotify_mask = 0;
	return 0;
}

static inode *alloc_inode(super_block *sb)
{
	struct inode *inode;

	if (sb->s_op->alloc_inode)
		inode = sb->s_op->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
	if (!inode)
		return nullptr;
	// The memory is released directly, because destroy_inode would also free security state that
	// was never allocated.
	if (unlikely(inode_init_always(sb, inode))) {
		if (sb->s_op->destroy_inode)
			sb->s_op->destroy_inode(inode);
		else
			kmem_cache_free(inode_cachep, inode);
		return nullptr;
	}
	return inode;
}

void destroy_inode(inode *inode)
{
	// Buffers still tied to the inode would point into freed memory; clear_inode detaches them
	// beforehand through invalidate_inode_buffers.
	BUG_ON(!list_empty(&inode->i_data.private_list));
	security_inode_free(inode);
	// Marks that name the inode (a directory notify) go before the memory.
	__fsnotify_inode_delete(inode);
	if (inode->i_sb->s_op->destroy_inode)
		inode->i_sb->s_op->destroy_inode(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

// The unused list and the count of unreferenced inodes move together.
void __iget(inode *inode) __requires(inode_lock)
{
	if (atomic_read(&inode->i_count)) {
		atomic_inc(&inode->i_count);
		return;
	}
	atomic_inc(&inode->i_count);
	// A dirty inode, or one under writeback, stays on the list it is on, as writeback tracks it
	// there. The unused count falls in either case, because it counts unreferenced inodes and not
	// list members.
	if (!(inode->i_state & (I_DIRTY | I_SYNC)))
		list_move(&inode->i_list, &inode_in_use);
	inodes_stat.nr_unused--;
}

// The inode is being freed (I_FREEING): only its freer changes it now,
// and writeback only clears I_SYNC, which is waited for.
void clear_inode(inode *inode) __no_lock_analysis
{
	might_sleep();
	invalidate_inode_buffers(inode);
	// The caller must have truncated the page cache and set I_FREEING already; this function does
	// neither.
	BUG_ON(inode->i_data.nrpages);
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	if (inode->i_state & I_SYNC)
		out_of_line_wait_on_bit(&inode->i_state, __I_SYNC, inode_wait, TASK_UNINTERRUPTIBLE);
	if (inode->i_sb->s_op->clear_inode)
		inode->i_sb->s_op->clear_inode(inode);
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bd_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	// A plain assignment: it drops I_FREEING and every other bit, leaving the exact value that
	// iput and generic_delete_inode test for.
	inode->i_state = I_CLEAR;
}

int inode_wait(void *)
{
	schedule();
	return 0;
}

void wake_up_inode(inode *inode)
{
	// Waiters test i_state after queueing: order our store before the test.
	__sync_synchronize();
	wake_up_bit(&inode->i_state, __I_LOCK);
}

static void wait_on_inode(inode *inode)
{
	might_sleep();
	if (test_bit(__I_LOCK, &inode->i_state))
		out_of_line_wait_on_bit(&inode->i_state, __I_LOCK, inode_wait, TASK_UNINTERRUPTIBLE);
}

} // extern "C"

// Takes inodes already marked I_FREEING and moved to a private list, which is why i_list can be
// walked without inode_lock. The caller has already taken them out of nr_unused; nr_inodes is
// lowered here in one step at the end.
static void dispose_list(list_head *head)
{
	int nr_disposed = 0;

	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_list);
		list_del(&inode->i_list);

		if (mapping_nrpages(&inode->i_data))
			truncate_inode_pages(&inode->i_data, 0);
		clear_inode(inode);

		spin_lock(&inode_lock);
		// Unhashing waits until the teardown is done, so that a lookup of the same number
		// meanwhile finds the dying inode and sleeps instead of building a second one beside it.
		// The wakeup below lets it search again.
		hlist_del_init(&inode->i_hash);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&inode_lock);

		wake_up_inode(inode);
		destroy_inode(inode);
		nr_disposed++;
	}
	spin_lock(&inode_lock);
	inodes_stat.nr_inodes -= nr_disposed;
	spin_unlock(&inode_lock);
}

// Moves every unreferenced inode of the list to dispose; 1 when a
// referenced one remains. Yields the lock when a reschedule is due.
static int invalidate_list(list_head *head, list_head *dispose) __requires(inode_lock)
{
	list_head *next = head->next;
	int busy = 0, count = 0;

	for (;;) {
		list_head *tmp = next;
		if (tmp == head)
			break;
		// The walk resumes at tmp after the lock was dropped, so tmp must still be on the list.
		// iprune_sem, held exclusively by invalidate_inodes, keeps prune_icache from freeing it;
		// next is read only once the lock is held again.
		if (need_resched()) {
			spin_unlock(&inode_lock);
			cond_resched();
			spin_lock(&inode_lock);
		}
		next = tmp->next;
		struct inode *inode = list_entry(tmp, struct inode, i_sb_list);
		if (inode->i_state & I_NEW)
			continue;
		// Buffers a file system tied to the inode go with it, so that
		// freeing it finds no association left.
		invalidate_inode_buffers(inode);
		if (!atomic_read(&inode->i_count)) {
			list_move(&inode->i_list, dispose);
			WARN_INODE(inode->i_state & I_NEW);
			inode->i_state |= I_FREEING;
			count++;
			continue;
		}
		busy = 1;
	}
	inodes_stat.nr_unused -= count;
	return busy;
}

extern "C" int invalidate_inodes(super_block *sb)
{
	LIST_HEAD(throw_away);

	rwsem_write_guard prune(&iprune_sem);
	int busy;
	{
		spin_guard g(&inode_lock);
		// Watches go first: they pin the inodes.
		inotify_unmount_inodes(&sb->s_inodes);
		fsnotify_unmount_inodes(&sb->s_inodes);
		busy = invalidate_list(&sb->s_inodes, &throw_away);
	}
	// Disposal can sleep, so it runs after the spinlock is released but still under iprune_sem.
	dispose_list(&throw_away);
	return busy;
}

static bool can_unuse(inode *inode) __requires(inode_lock)
{
	// Repeats prune_icache's tests after inode_lock was dropped, when the inode may have been
	// dirtied, referenced or given pages again. Any state bit at all disqualifies it.
	if (inode->i_state || atomic_read(&inode->i_count))
		return false;
	if (inode_has_buffers(inode))
		return false;
	if (mapping_nrpages(&inode->i_data))
		return false;
	return true;
}

// Frees up to nr_to_scan unreferenced inodes from the tail of the unused
// list (the least recently released).
static void prune_icache(int nr_to_scan)
{
	LIST_HEAD(freeable);
	int nr_pruned = 0;
	unsigned long reap = 0;

	down_read(&iprune_sem);
	spin_lock(&inode_lock);
	for (int nr_scanned = 0; nr_scanned < nr_to_scan; nr_scanned++) {
		if (list_empty(&inode_unused))
			break;
		struct inode *inode = list_entry(inode_unused.prev, struct inode, i_list);
		if (inode->i_state || atomic_read(&inode->i_count)) {
			// Moved to the head so that the next round sees a different tail; the skipped inode
			// still uses up one of the nr_to_scan rounds.
			list_move(&inode->i_list, &inode_unused);
			continue;
		}
		if (inode_has_buffers(inode) || mapping_nrpages(&inode->i_data)) {
			// The reference keeps the inode from being freed while the lock is dropped to strip
			// its buffers and pages.
			__iget(inode);
			spin_unlock(&inode_lock);
			// Buffers still under I/O or dirty keep the inode and its pages.
			if (remove_inode_buffers(inode))
				reap += invalidate_mapping_pages(&inode->i_data, 0, ~0UL);
			iput(inode);
			spin_lock(&inode_lock);
			// When iput drops the last reference it normally puts the inode back at the head of
			// the unused list. Finding another inode there means the lists changed meanwhile, so
			// this one is left for a later scan.
			if (inode != list_entry(inode_unused.next, struct inode, i_list))
				continue;
			if (!can_unuse(inode))
				continue;
		}
		list_move(&inode->i_list, &freeable);
		WARN_INODE(inode->i_state & I_NEW);
		// Set before the lock is released, so a lookup that still finds the inode in the hash
		// waits instead of taking a reference.
		inode->i_state |= I_FREEING;
		nr_pruned++;
	}
	inodes_stat.nr_unused -= nr_pruned;
	count_inode_steal(reap);
	spin_unlock(&inode_lock);

	dispose_list(&freeable);
	up_read(&iprune_sem);
}

extern "C" int shrink_icache_memory(int nr, gfp_t gfp_mask)
{
	if (nr) {
		// Pruning may call into file systems; a caller that holds their
		// locks must not recurse.
		if (!(gfp_mask & __GFP_FS))
			return -1;
		prune_icache(nr);
	}
	// The division comes first, so fewer than 100 unused inodes report 0. With 2550 unused, a
	// pressure of 100 gives 25 * 100 = 2500 and a pressure of 50 gives 1250.
	return (inodes_stat.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

static void __wait_on_freeing_inode(inode *inode) __requires(inode_lock);

// Chain searches, inode_lock held. A match on its way out is waited for,
// then the walk restarts: the caller never sees a dying inode.
static inode *find_inode(super_block *sb, hlist_head *head, int (*test)(inode *, void *), void *data)
	__requires(inode_lock)
{
repeat:
	for (hlist_node *node = head->first; node; node = node->next) {
		struct inode *inode = hlist_entry(node, struct inode, i_hash);
		if (inode->i_sb != sb)
			continue;
		if (!test(inode, data))
			continue;
		if (inode->i_state & I_FREEING_ANY) {
			__wait_on_freeing_inode(inode);
			// The wait dropped inode_lock, so this node may be freed and the chain changed; only a
			// restart from the head is valid.
			goto repeat;
		}
		return inode;
	}
	return nullptr;
}

static inode *find_inode_fast(super_block *sb, hlist_head *head, unsigned long ino) __requires(inode_lock)
{
repeat:
	for (hlist_node *node = head->first; node; node = node->next) {
		struct inode *inode = hlist_entry(node, struct inode, i_hash);
		if (inode->i_ino != ino)
			continue;
		if (inode->i_sb != sb)
			continue;
		if (inode->i_state & I_FREEING_ANY) {
			__wait_on_freeing_inode(inode);
			goto repeat;
		}
		return inode;
	}
	return nullptr;
}

// A null head leaves the inode unhashed, invisible to lookups by number. The caller must set
// i_state before it releases inode_lock, since the inode becomes reachable through the super
// block's list here.
static void __inode_add_to_lists(super_block *sb, hlist_head *head, inode *inode) __requires(inode_lock)
{
	inodes_stat.nr_inodes++;
	list_add(&inode->i_list, &inode_in_use);
	list_add(&inode->i_sb_list, &sb->s_inodes);
	if (head)
		hlist_add_head(&inode->i_hash, head);
}

extern "C" {

void inode_add_to_lists(super_block *sb, inode *inode)
{
	hlist_head *head = inode_hashtable + hash(sb, inode->i_ino);
	spin_lock(&inode_lock);
	__inode_add_to_lists(sb, head, inode);
	spin_unlock(&inode_lock);
}

inode *new_inode(super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode) {
		spin_lock(&inode_lock);
		__inode_add_to_lists(sb, nullptr, inode);
		// The number comes from a global counter and is not compared with existing inodes; the
		// inode is not hashed here, so no search by number meets it.
		inode->i_ino = ++last_ino;
		inode->i_state = 0;
		spin_unlock(&inode_lock);
	}
	return inode;
}

// Without inode_lock: while I_NEW is set nobody else acts on the state of
// the inode, which its creator has just made.
void unlock_new_inode(inode *inode) __no_lock_analysis
{
	// Both bits must still be set: I_NEW tells iget callers that they have to fill the inode, and
	// I_LOCK is the bit other lookups sleep on.
	WARN_INODE((inode->i_state & (I_NEW | I_LOCK)) != (I_NEW | I_LOCK));
	inode->i_state &= ~(I_LOCK | I_NEW);
	wake_up_inode(inode);
}

} // extern "C"

// Allocation can sleep, so it happens before inode_lock is taken, and the search is then repeated
// under the lock in case another task got there first. Returns null when allocation or set fails;
// an inode returned with I_NEW is the caller's to fill and unlock.
static inode *get_new_inode(super_block *sb, hlist_head *head, int (*test)(inode *, void *),
			    int (*set)(inode *, void *), void *data)
{
	struct inode *inode = alloc_inode(sb);
	if (!inode)
		return nullptr;

	struct inode *old;
	{
		spin_guard g(&inode_lock);
		old = find_inode(sb, head, test, data);
		if (old) {
			// Another task created it meanwhile: use theirs.
			__iget(old);
		} else if (!set(inode, data)) {
			__inode_add_to_lists(sb, head, inode);
			// Set in the same locked section that hashes the inode, so no lookup can see it
			// without the bits and use it half filled.
			inode->i_state = I_LOCK | I_NEW;
			return inode;
		}
	}
	// The unused allocation is destroyed after the guard's scope has ended, since destroy_inode
	// calls into the file system.
	destroy_inode(inode);
	if (old)
		wait_on_inode(old);
	return old;
}

static inode *get_new_inode_fast(super_block *sb, hlist_head *head, unsigned long ino)
{
	struct inode *inode = alloc_inode(sb);
	if (!inode)
		return nullptr;

	struct inode *old;
	{
		spin_guard g(&inode_lock);
		old = find_inode_fast(sb, head, ino);
		if (!old) {
			inode->i_ino = ino;
			__inode_add_to_lists(sb, head, inode);
			inode->i_state = I_LOCK | I_NEW;
			return inode;
		}
		__iget(old);
	}
	destroy_inode(inode);
	wait_on_inode(old);
	return old;
}

// Returns a referenced inode or null. With wait false the inode may still be being filled by its
// creator, so the caller must cope with I_NEW or I_LOCK being set.
static inode *ifind(super_block *sb, hlist_head *head, int (*test)(inode *, void *), void *data, bool wait)
{
	struct inode *inode;
	{
		spin_guard g(&inode_lock);
		inode = find_inode(sb, head, test, data);
		if (!inode)
			return nullptr;
		// The reference must be taken before the lock drops, or the inode could be freed while
		// wait_on_inode sleeps.
		__iget(inode);
	}
	if (wait)
		wait_on_inode(inode);
	return inode;
}

static inode *ifind_fast(super_block *sb, hlist_head *head, unsigned long ino)
{
	struct inode *inode;
	{
		spin_guard g(&inode_lock);
		inode = find_inode_fast(sb, head, ino);
		if (!inode)
			return nullptr;
		__iget(inode);
	}
	wait_on_inode(inode);
	return inode;
}

static void __wait_on_freeing_inode(inode *inode) __requires(inode_lock)
{
	wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_LOCK);
	wait_bit_queue wait;
	wait.key.flags = &inode->i_state;
	wait.key.bit_nr = __I_LOCK;
	init_waitqueue_func_entry(&wait.wait, wake_bit_function);
	wait.wait.private_ = current;
	// Queued before inode_lock is released: the freer needs that lock to unhash the inode before
	// it wakes this queue, so the wakeup cannot be missed. After schedule the inode may be gone
	// and must not be touched, and the caller has to search again.
	prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode_lock);
	schedule();
	finish_wait(wq, &wait.wait);
	spin_lock(&inode_lock);
}

static bool relatime_need_update(vfsmount *mnt, inode *inode, timespec now);

extern "C" {

inode *iget_locked(super_block *sb, unsigned long ino)
{
	hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode = ifind_fast(sb, head, ino);
	if (inode)
		return inode;
	return get_new_inode_fast(sb, head, ino);
}

inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
		    int (*set)(inode *, void *), void *data)
{
	hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode = ifind(sb, head, test, data, true);
	if (inode)
		return inode;
	return get_new_inode(sb, head, test, set, data);
}

inode *ilookup(super_block *sb, unsigned long ino)
{
	return ifind_fast(sb, inode_hashtable + hash(sb, ino), ino);
}

inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
	return ifind(sb, inode_hashtable + hash(sb, hashval), test, data, true);
}

inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data)
{
	return ifind(sb, inode_hashtable + hash(sb, hashval), test, data, false);
}

inode *igrab(inode *inode)
{
	// The caller must already know that the inode's memory is valid, for example from a list read
	// under a lock. Null means that the inode is being torn down.
	spin_guard g(&inode_lock);
	if (inode->i_state & I_FREEING_ANY)
		return nullptr;
	__iget(inode);
	return inode;
}

static int test_inode_iunique(super_block *sb, unsigned long ino)
{
	hlist_head *b = inode_hashtable + hash(sb, ino);
	for (hlist_node *node = b->first; node; node = node->next) {
		struct inode *inode = hlist_entry(node, struct inode, i_hash);
		if (inode->i_ino == ino && inode->i_sb == sb)
			return 0;
	}
	return 1;
}

unsigned long iunique(super_block *sb, unsigned long max_reserved)
{
	unsigned long res;

	spin_guard g(&inode_lock);
	do {
		// Numbers up to max_reserved are skipped. With a counter of 5 and max_reserved 100 the
		// counter jumps to 101, which is returned if free; otherwise 102 is tried next. The number
		// is not reserved, so the caller has to hash its inode for later calls to see it.
		if (iunique_counter <= max_reserved)
			iunique_counter = (unsigned int)(max_reserved + 1);
		res = iunique_counter++;
	} while (!test_inode_iunique(sb, res));
	return res;
}

// Shared by both insert variants; only how a hashed inode is recognised
// as the same object differs.
static int insert_inode_locked_common(inode *inode, hlist_head *head,
				      int (*test)(struct inode *, void *), void *data)
{
	super_block *sb = inode->i_sb;

	for (;;) {
		struct inode *old = nullptr;
		{
			spin_guard g(&inode_lock);
			// The inode is already on the super block's list, where others
			// read its state under the lock.
			inode->i_state |= I_LOCK | I_NEW;
			for (hlist_node *node = head->first; node; node = node->next) {
				struct inode *o = hlist_entry(node, struct inode, i_hash);
				if (o->i_sb != sb || !test(o, data))
					continue;
				// A dying match is passed over, not waited for, so the old and the new inode can
				// share the chain until the old one is unhashed.
				if (o->i_state & I_FREEING_ANY)
					continue;
				old = o;
				break;
			}
			if (!old) {
				hlist_add_head(&inode->i_hash, head);
				return 0;
			}
			__iget(old);
		}
		wait_on_inode(old);
		// Once the other inode is unlocked, still being hashed means its setup succeeded and the
		// number is taken. If its creator gave up and unhashed it, the loop tries the insertion
		// again.
		if (unlikely(!hlist_unhashed(&old->i_hash))) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

static int inode_ino_matches(struct inode *inode, void *data)
{
	return inode->i_ino == *(unsigned long *)data;
}

int insert_inode_locked(inode *inode)
{
	unsigned long ino = inode->i_ino;
	return insert_inode_locked_common(inode, inode_hashtable + hash(inode->i_sb, ino),
					  inode_ino_matches, &ino);
}

int insert_inode_locked4(inode *inode, unsigned long hashval, int (*test)(struct inode *, void *), void *data)
{
	return insert_inode_locked_common(inode, inode_hashtable + hash(inode->i_sb, hashval),
					  test, data);
}

void __insert_inode_hash(inode *inode, unsigned long hashval)
{
	// No search for an existing match is made; a caller that needs one uses insert_inode_locked.
	hlist_head *head = inode_hashtable + hash(inode->i_sb, hashval);
	spin_lock(&inode_lock);
	hlist_add_head(&inode->i_hash, head);
	spin_unlock(&inode_lock);
}

void remove_inode_hash(inode *inode)
{
	spin_lock(&inode_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode_lock);
}

// Entered with inode_lock held and no references left, and returns with the lock released and the
// inode gone.
void generic_delete_inode(inode *inode) __releases(inode_lock)
{
	const super_operations *op = inode->i_sb->s_op;

	list_del_init(&inode->i_list);
	list_del_init(&inode->i_sb_list);
	WARN_INODE(inode->i_state & I_NEW);
	inode->i_state |= I_FREEING;
	inodes_stat.nr_inodes--;
	spin_unlock(&inode_lock);

	security_inode_delete(inode);
	if (op->delete_inode) {
		// The hook truncates the pages and clears the inode itself.
		op->delete_inode(inode);
	} else {
		truncate_inode_pages(&inode->i_data, 0);
		clear_inode(inode);
	}
	// The inode stays hashed until its deletion is complete, so a lookup of a reused number cannot
	// run alongside the removal of the old object.
	spin_lock(&inode_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode_lock);
	wake_up_inode(inode);
	// A delete_inode hook that returns without having called clear_inode stops here.
	BUG_ON(inode_state_snapshot(inode) != I_CLEAR);
	destroy_inode(inode);
}

// Returns 0 when the inode stays cached, and 1 when it is off all lists and marked I_FREEING, in
// which case the caller must truncate its pages, clear it and destroy it. Either way inode_lock
// has been released.
int generic_detach_inode(inode *inode) __releases(inode_lock)
{
	super_block *sb = inode->i_sb;

	// An unhashed inode could never be found again, so caching it is pointless and it goes
	// straight to being freed.
	if (!hlist_unhashed(&inode->i_hash)) {
		if (!(inode->i_state & (I_DIRTY | I_SYNC)))
			list_move(&inode->i_list, &inode_unused);
		inodes_stat.nr_unused++;
		if (sb->s_flags & MS_ACTIVE) {
			spin_unlock(&inode_lock);
			return 0;
		}
		WARN_INODE(inode->i_state & I_NEW);
		// The super block is no longer active, so the inode is written out and freed. The bit
		// makes lookups wait while the lock is dropped for the write, and is then replaced by
		// I_FREEING.
		inode->i_state |= I_WILL_FREE;
		spin_unlock(&inode_lock);
		(void)write_inode_now(inode, 1);
		spin_lock(&inode_lock);
		WARN_INODE(inode->i_state & I_NEW);
		inode->i_state &= ~I_WILL_FREE;
		// Undoes the increment above, which counted the inode as unused while it was being
		// written.
		inodes_stat.nr_unused--;
		hlist_del_init(&inode->i_hash);
	}
	list_del_init(&inode->i_list);
	list_del_init(&inode->i_sb_list);
	WARN_INODE(inode->i_state & I_NEW);
	inode->i_state |= I_FREEING;
	inodes_stat.nr_inodes--;
	spin_unlock(&inode_lock);
	return 1;
}

static void generic_forget_inode(inode *inode) __releases(inode_lock)
{
	if (!generic_detach_inode(inode))
		return;
	if (mapping_nrpages(&inode->i_data))
		truncate_inode_pages(&inode->i_data, 0);
	clear_inode(inode);
	wake_up_inode(inode);
	destroy_inode(inode);
}

void generic_drop_inode(inode *inode) __releases(inode_lock)
{
	// With no links left the object itself is to be deleted; otherwise only the cached copy is
	// given up, and it may stay on the unused list.
	if (!inode->i_nlink)
		generic_delete_inode(inode);
	else
		generic_forget_inode(inode);
}

// drop_inode, through the ops pointer, drops inode_lock.
static void iput_final(inode *inode) __releases(inode_lock) __no_lock_analysis
{
	const super_operations *op = inode->i_sb->s_op;
	if (op->drop_inode)
		op->drop_inode(inode);
	else
		generic_drop_inode(inode);
}

void iput(inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode_state_snapshot(inode) == I_CLEAR);
	// inode_lock is taken only when the count reaches zero, so other puts avoid it, and no lookup
	// can take a new reference between the last drop and iput_final.
	if (atomic_dec_and_lock(&inode->i_count, &inode_lock))
		iput_final(inode);
}

u64 bmap(inode *inode, u64 block)
{
	if (inode->i_mapping->a_ops->bmap)
		return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
	return 0;
}

// The access time is kept unless the inode, super block or mount asks
// otherwise; relatime updates only when the atime is older than the
// modification or change time, or a day old.
void touch_atime(vfsmount *mnt, dentry *dentry)
{
	struct inode *inode = dentry->d_inode;

	if (inode->i_flags & S_NOATIME)
		return;
	if (IS_NOATIME(inode))
		return;
	if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
		return;
	if (mnt->mnt_flags & MNT_NOATIME)
		return;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return;

	timespec now = current_fs_time(inode->i_sb);
	if (!relatime_need_update(mnt, inode, now))
		return;
	// The inode is not dirtied again when the clock has not moved past the stored value.
	if (timespec_equal(&inode->i_atime, &now))
		return;
	// Without write access to the mount the update is skipped silently, as a read must still
	// succeed there.
	if (mnt_want_write(mnt))
		return;
	inode->i_atime = now;
	mark_inode_dirty_sync(inode);
	mnt_drop_write(mnt);
}

void file_update_time(file *file)
{
	struct inode *inode = file->f_path.dentry->d_inode;

	if (IS_NOCMTIME(inode))
		return;
	timespec now = current_fs_time(inode->i_sb);
	bool sync_it = false;
	if (!timespec_equal(&inode->i_mtime, &now))
		sync_it = true;
	if (!timespec_equal(&inode->i_ctime, &now))
		sync_it = true;
	// The version must rise on each change, even when two changes fall within the same timestamp.
	if (IS_I_VERSION(inode))
		sync_it = true;
	if (!sync_it)
		return;
	if (mnt_want_write(file->f_path.mnt))
		return;
	if (IS_I_VERSION(inode)) {
		spin_lock(&inode->i_lock);
		inode->i_version++;
		spin_unlock(&inode->i_lock);
	}
	inode->i_mtime = now;
	inode->i_ctime = now;
	mark_inode_dirty_sync(inode);
	mnt_drop_write(file->f_path.mnt);
}

int inode_needs_sync(inode *inode)
{
	if (IS_SYNC(inode))
		return 1;
	if (S_ISDIR(inode->i_mode) && IS_DIRSYNC(inode))
		return 1;
	return 0;
}

void init_special_inode(inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &def_fifo_fops;
	} else if (S_ISSOCK(mode)) {
		inode->i_fop = &bad_sock_fops;
	} else {
		// The mode has been stored already, but i_fop and i_rdev keep their earlier values.
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
		       inode->i_sb->s_id, inode->i_ino);
	}
}

// timespec_trunc and current_fs_time are the time conversions' (kernel/time/time.cc).

} // extern "C"

// relatime: update when the atime is not newer than mtime or ctime, or is at
// least a day old.
static bool relatime_need_update(vfsmount *mnt, inode *inode, timespec now)
{
	if (!(mnt->mnt_flags & MNT_RELATIME))
		return true;
	if (timespec_compare(&inode->i_mtime, &inode->i_atime) >= 0)
		return true;
	if (timespec_compare(&inode->i_ctime, &inode->i_atime) >= 0)
		return true;
	// With an atime of 100 and older mtime and ctime, a read at 86499 is 86399 seconds later and
	// changes nothing, while one at 86500 reaches the 86400 limit and updates.
	if (now.tv_sec - inode->i_atime.tv_sec >= 24 * 60 * 60)
		return true;
	return false;
}

static unsigned long ihash_entries;
static int __init set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	// Base 0 accepts decimal, octal and 0x forms. A value of 0, also the default, leaves the table
	// size to the allocator.
	ihash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

extern "C" {

void __init inode_init_early(void)
{
	inode_hashtable = (hlist_head *)alloc_large_system_hash("Inode-cache", sizeof(hlist_head), ihash_entries,
								14, HASH_EARLY, &i_hash_shift, &i_hash_mask, 0);
	// The allocator fills in both shift and mask, which hash depends on: a shift of 10 gives 1024
	// chains and a mask of 1023. No inode lookup may run before this.
	for (unsigned int loop = 0; loop < (1U << i_hash_shift); loop++)
		INIT_HLIST_HEAD(&inode_hashtable[loop]);
}

void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					 init_once);
	register_vfs_shrinker(shrink_icache_memory);
}

} // extern "C"
