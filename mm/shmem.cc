// tmpfs: a file system whose files live in the page cache and, under
// memory pressure, in swap. It serves "tmpfs" mounts, the internal mount
// behind shared anonymous mappings and System V shared memory, with
// per-mount page and inode limits.
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/hugetlb.h"
#include "vorix/cmdline.h"
#include "vorix/cred.h"
#include "vorix/dcache.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/file.h"
#include "vorix/init.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/mman.h"
#include "vorix/mount.h"
#include "vorix/namei.h"
#include "vorix/pagemap.h"
#include "vorix/splice.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/seq_file.h"
#include "vorix/shmem_fs.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/swap_state.h"
#include "vorix/swapfile.h"
#include "mm/shmem_internal.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess_scope.h"
#include "vorix/uaccess.h"
#include "vorix/uio.h"
#include "vorix/aio.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

__BEGIN_C
ssize_t do_sync_read(file *filp, char *buf, size_t len, loff_t *ppos);
ssize_t do_sync_write(file *filp, const char *buf, size_t len, loff_t *ppos);
__END_C

#define TMPFS_MAGIC 0x01021994
#define BLOCKS_PER_PAGE (PAGE_CACHE_SIZE / 512)
#define VM_ACCT(size) ((unsigned long)((size) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT)

static kmem_cache *shmem_inode_cachep;

extern "C" {
backing_dev_info shmem_backing_dev_info;
// Null until init_tmpfs mounts the internal instance, and an error pointer when that set-up fails;
// shmem_file_setup tests for both before it touches the mount.
vfsmount *shm_mnt;
}

// The tables are defined at the end; internal linkage.
namespace {
// shmem_get_inode stores the address of shmem_dir_inode_operations, whose initializer names
// shmem_mknod, which in turn calls shmem_get_inode. Declaring the tables first breaks such
// circles.
extern const super_operations shmem_ops;
extern const export_ops shmem_export_ops;
extern const address_space_operations shmem_aops;
extern const file_operations shmem_file_operations;
extern const inode_operations shmem_inode_operations;
extern const inode_operations shmem_dir_inode_operations;
extern const inode_operations shmem_special_inode_operations;
extern const inode_operations shmem_symlink_inode_operations;
extern const inode_operations shmem_symlink_inline_operations;
extern const vm_operations_struct shmem_vm_ops;
}  // namespace

// Usable from the moment shmem_fill_super stores the pointer until shmem_put_super frees it.
static inline shmem_sb_info *SHMEM_SB(super_block *sb) { return (shmem_sb_info *)sb->s_fs_info; }

// ---------------------------------------------------------------------
// Accounting.

// A fully charged file charges its whole size to memory commitment.
static inline int shmem_acct_size(unsigned long flags, loff_t size)
{
	// The charge is rounded up to whole pages: with 4096-byte pages a 5000-byte file charges (5000
	// + 4095) >> 12 = 2. Files with VM_NORESERVE charge nothing here and pay page by page in
	// shmem_acct_block.
	return (flags & VM_NORESERVE) ? 0 : security_vm_enough_memory_kern((long)VM_ACCT(size));
}
// The page count is worked out again from size, not remembered, so the caller has to pass the
// flags and size that were charged.
static inline void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & VM_NORESERVE))
		vm_unacct_memory((long)VM_ACCT(size));
}
static inline int shmem_acct_block(unsigned long flags)
{
	// The mirror image of shmem_acct_size: a VM_NORESERVE file commits one page as it gets filled,
	// while other files paid for their whole size up front. A nonzero result means the commitment
	// was refused.
	return (flags & VM_NORESERVE) ? security_vm_enough_memory_kern(1) : 0;
}
static inline void shmem_unacct_blocks(unsigned long flags, long pages)
{
	if (flags & VM_NORESERVE)
		vm_unacct_memory(pages);
}

// Returns pages to the mount's limit and takes them off the inode, both under stat_lock. With
// 4096-byte pages each one is 8 units of i_blocks. A mount with max_blocks of zero is unlimited
// and raised neither count, so there is nothing to undo.
static void shmem_free_blocks(inode *inode, long pages)
{
	shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if (sbinfo->max_blocks) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_blocks += (unsigned long)pages;
		inode->i_blocks -= (u64)(pages * BLOCKS_PER_PAGE);
		spin_unlock(&sbinfo->stat_lock);
	}
}

// Takes one slot of the inode limit, where max_inodes of zero means no limit. shmem_link takes a
// slot too, so the count covers names as well as inodes.
static int shmem_reserve_inode(super_block *sb)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_guard g(&sbinfo->stat_lock);
		if (!sbinfo->free_inodes)
			return -ENOSPC;
		sbinfo->free_inodes--;
	}
	return 0;
}

static void shmem_free_inode(super_block *sb)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		spin_lock(&sbinfo->stat_lock);
		sbinfo->free_inodes++;
		spin_unlock(&sbinfo->stat_lock);
	}
}

// Pages neither cached nor swapped any more go back to the block and
// commitment accounts.
static void shmem_recalc_inode(shmem_inode_info *info) __requires(info->lock)
{
	inode *inode = &info->vfs_inode;
	// Reclaim can drop a clean page without telling this file system, so the loss is found by
	// subtraction. With 10 pages alloced, 3 swapped and 5 in the cache, 2 have vanished and are
	// given back. The result is negative while shmem_getpage has a page in the cache that it has
	// not yet added to alloced; that is left alone.
	long freed = (long)info->alloced - (long)info->swapped - (long)mapping_nrpages(inode->i_mapping);
	if (freed > 0) {
		info->alloced -= (unsigned long)freed;
		shmem_unacct_blocks(info->flags, freed);
		shmem_free_blocks(inode, freed);
	}
}

// ---------------------------------------------------------------------
// Pages.

// The swap-vector word of idx, index levels allocated as needed outside
// info->lock (taken on entry and on return); null for a hole in read
// mode, or an error pointer.
static unsigned long *shmem_swp_alloc(shmem_inode_info *info, unsigned long idx, enum sgp_type sgp)
	__requires(info->lock)
{
	inode *inode = &info->vfs_inode;
	shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	page *newpage = nullptr;
	unsigned long *entry;

	// Writers may go past the end because shmem_write_end raises the size only after the data is
	// in. For the other modes an index at or beyond the size is an error, which
	// shmem_file_aio_read takes as end of file.
	if (sgp != SGP_WRITE && ((loff_t)idx << PAGE_CACHE_SHIFT) >= i_size_read(inode))
		return ERR_PTR(-EINVAL);
	// Each pass offers one fresh page to shmem_swp_entry through newpage and tries again, until
	// the entry for idx exists.
	while (!(entry = shmem_swp_entry(info, idx, &newpage))) {
		if (sgp == SGP_READ)
			return nullptr;
		// Index pages count against the mount's limit like data pages.
		if (sbinfo->max_blocks) {
			spin_guard g(&sbinfo->stat_lock);
			// The last free block is refused to an index page, since the data page it would serve
			// needs a block as well.
			if (sbinfo->free_blocks <= 1)
				return ERR_PTR(-ENOSPC);
			sbinfo->free_blocks--;
			inode->i_blocks += BLOCKS_PER_PAGE;
		}
		// The allocation may sleep, which is not allowed under a spinlock. Whatever was learnt
		// about the tree and the file size is stale afterwards, hence the new size check below and
		// the new lookup at the top of the loop.
		spin_unlock(&info->lock);
		// Index pages are reached by direct pointers and cannot be migrated, so the movable flag
		// is masked out. They must start zeroed because a zero word means that nothing is swapped
		// out at that index.
		page *pg = alloc_page((mapping_gfp_mask(inode->i_mapping) & ~__GFP_MOVABLE) | __GFP_ZERO);
		spin_lock(&info->lock);
		if (!pg) {
			shmem_free_blocks(inode, 1);
			return ERR_PTR(-ENOMEM);
		}
		set_page_private(pg, 0);
		if (sgp != SGP_WRITE && ((loff_t)idx << PAGE_CACHE_SHIFT) >= i_size_read(inode)) {
			__free_page(pg);
			shmem_free_blocks(inode, 1);
			return ERR_PTR(-EINVAL);
		}
		newpage = pg;
	}
	if (newpage) {
		// Another task filled the level meanwhile.
		__free_page(newpage);
		shmem_free_blocks(inode, 1);
	}
	// next_index stays one above the highest index handed out. shmem_truncate_range skips the swap
	// vector from there on, and shmem_writepage refuses to swap out a page at or beyond it.
	if (info->next_index <= idx)
		info->next_index = idx + 1;
	return entry;
}

// Brings the page of a swap entry into the file at idx: moved itself from
// the swap cache, or copied into *filepage when the caller holds one.
// info->lock held on entry, dropped on return. 0 with *filepage locked,
// 1 to look again, or an error.
static int shmem_swapin(shmem_inode_info *info, unsigned long idx, unsigned long *entry, page **filepage,
			int *type) __releases(info->lock)
{
	inode *inode = &info->vfs_inode;
	address_space *mapping = inode->i_mapping;
	// Copied while info->lock is held: once the lock is dropped, the word behind entry may change
	// or its index page may go away.
	swp_entry_t swap = {*entry};
	page *swappage = lookup_swap_cache(swap);

	if (!swappage) {
		spin_unlock(&info->lock);
		// A major fault only for a fault, and once however often it
		// looks again; reads count none.
		if (type && !(*type & VM_FAULT_MAJOR)) {
			*type |= VM_FAULT_MAJOR;
			count_vm_event(PGMAJFAULT);
		}
		swappage = swapin_readahead(swap, mapping_gfp_mask(mapping), nullptr, 0);
		if (!swappage) {
			// A null page means either a shortage of memory or that someone else brought the page
			// in and released the slot. Only an entry that still holds the same value makes it a
			// real failure; otherwise the caller starts over.
			spin_lock(&info->lock);
			unsigned long *e = shmem_swp_alloc(info, idx, SGP_READ);
			bool same = !IS_ERR(e) && e && *e == swap.val;
			spin_unlock(&info->lock);
			return same ? -ENOMEM : 1;
		}
		// The page is not used straight away, because info->lock was dropped and the entry may
		// have changed. The caller repeats the lookup, which should now find the page in the swap
		// cache with the lock held.
		wait_on_page_locked(swappage);
		put_page(swappage);
		return 1;
	}
	// Waiting for a page lock sleeps, so under info->lock it can only be tried. On failure the
	// spinlock goes first, then the wait, then a new look.
	if (!trylock_page(swappage)) {
		spin_unlock(&info->lock);
		wait_on_page_locked(swappage);
		put_page(swappage);
		return 1;
	}
	// The page is still being written to the very slot that is released further down, so the write
	// has to finish first.
	if (PageWriteback(swappage)) {
		spin_unlock(&info->lock);
		wait_on_page_writeback(swappage);
		unlock_page(swappage);
		put_page(swappage);
		return 1;
	}
	// An unlocked page in the swap cache that is not up to date had a failed read. The entry is
	// left in place, so the file still refers to its slot.
	if (!PageUptodate(swappage)) {
		spin_unlock(&info->lock);
		unlock_page(swappage);
		put_page(swappage);
		return -EIO;
	}
	// The caller's page already occupies idx in the cache, so the swap page cannot be inserted
	// there and its contents are copied. Clearing the entry under info->lock first makes this task
	// the only one to consume it. The lock on *filepage keeps others waiting until the copy is
	// complete and marked up to date.
	if (*filepage) {
		shmem_swp_set(info, entry, 0);
		spin_unlock(&info->lock);
		memcpy(page_address(*filepage), page_address(swappage), PAGE_CACHE_SIZE);
		delete_from_swap_cache(swappage);
		unlock_page(swappage);
		put_page(swappage);
		SetPageUptodate(*filepage);
		set_page_dirty(*filepage);
		// Drops the file's own count on the slot, which shmem_writepage took with swap_duplicate;
		// the swap cache's count went with delete_from_swap_cache.
		swap_free(swap);
		return 0;
	}
	// GFP_NOWAIT because info->lock is held and nothing here may sleep. shmem_getpage filled the
	// pool of radix tree nodes beforehand to make success likely.
	int error = add_to_page_cache_locked(swappage, mapping, idx, GFP_NOWAIT);
	if (error) {
		spin_unlock(&info->lock);
		unlock_page(swappage);
		// Short of memory in the control group: reclaim there, and give
		// up when that fails rather than look again for ever.
		error = error == -ENOMEM ? mem_cgroup_shmem_charge_fallback(swappage, current_mm(), GFP_KERNEL) : 0;
		put_page(swappage);
		if (error)
			return error;
		// Reclaimed, or another page took the index: look again.
		cond_resched();
		return 1;
	}
	info->flags |= SHMEM_PAGEIN;
	// The cache insert above and this clearing happen in one hold of info->lock, so another holder
	// finds the data either in the cache or in swap and never in neither.
	shmem_swp_set(info, entry, 0);
	delete_from_swap_cache(swappage);
	spin_unlock(&info->lock);
	// The swap copy is about to be given up, which leaves this page as the only one with the data.
	// If it stayed clean, reclaim could drop it and lose the contents.
	set_page_dirty(swappage);
	swap_free(swap);
	*filepage = swappage;
	return 0;
}

// Returns 0 with *pagep locked (or NULL for a hole in read mode), or an
// errno. info->lock goes to shmem_swapin, which drops it.
static int shmem_getpage(inode *inode, unsigned long idx, page **pagep, enum sgp_type sgp, int *type)
{
	address_space *mapping = inode->i_mapping;
	shmem_inode_info *info = SHMEM_I(inode);
	shmem_sb_info *sbinfo;
	// A non-null *pagep is a page the caller already holds locked in the cache, as in
	// shmem_readpage. It is filled in place, and on failure it stays locked for the caller to
	// release.
	page *filepage = *pagep;
	int error;

	if (idx >= SHMEM_MAX_INDEX)
		return -EFBIG;
	if (type)
		*type = 0;
repeat:
	if (!filepage)
		filepage = find_lock_page(mapping, idx);
	// Only an up-to-date page ends the search. One that is not may have its contents in swap or
	// may never have been filled, and the steps below tell which.
	if (filepage && PageUptodate(filepage))
		goto done;

	if (sgp != SGP_WRITE && ((loff_t)idx << PAGE_CACHE_SHIFT) >= i_size_read(inode)) {
		error = -EINVAL;
		goto failed;
	}

	if (!filepage) {
		// Fill the node pool while this task may wait: a page moved in
		// from swap is inserted under info->lock, where it cannot.
		error = radix_tree_preload(mapping_gfp_mask(mapping) & ~__GFP_HIGHMEM);
		if (error)
			goto failed;
		radix_tree_preload_end();
	}

	spin_lock(&info->lock);
	// Done before any block is claimed, so that pages reclaim has dropped are credited to the
	// mount before its limit is tested.
	shmem_recalc_inode(info);
	{
		unsigned long *entry = shmem_swp_alloc(info, idx, sgp);
		if (IS_ERR(entry)) {
			spin_unlock(&info->lock);
			error = (int)PTR_ERR(entry);
			goto failed;
		}
		if (entry && *entry) {
			error = shmem_swapin(info, idx, entry, &filepage, type);
			// filepage may still be set and locked here; the repeat keeps it and does not look it
			// up again.
			if (error == 1)
				goto repeat;
			if (error)
				goto failed;
			goto done;
		}
	}

	if (sgp == SGP_READ && !*pagep) {
		if (filepage) {
			// Locked by us, still not up to date and with nothing in
			// swap: no one is filling it (a splice read that ran out
			// of blocks leaves such pages). It reads as the hole it is.
			spin_unlock(&info->lock);
			unlock_page(filepage);
			put_page(filepage);
			filepage = nullptr;
			goto done;
		}
		// A swap-in or swap-off may have moved the page into the cache
		// since the first look: under info->lock its entry and the
		// cache agree.
		filepage = find_get_page(mapping, idx);
		// An unfinished page or one locked elsewhere needs a sleeping wait, so the spinlock is
		// dropped and the search restarted. On success the page leaves here locked, as callers
		// expect.
		if (filepage && (!PageUptodate(filepage) || !trylock_page(filepage))) {
			spin_unlock(&info->lock);
			wait_on_page_locked(filepage);
			put_page(filepage);
			filepage = nullptr;
			goto repeat;
		}
		spin_unlock(&info->lock);
		// Without a page: a hole, the caller reads zeros.
		goto done;
	}
	spin_unlock(&info->lock);

	// A page the caller or a splice read put in the cache unfilled was
	// never charged: it takes its block and commitment like a new one.
	if (shmem_acct_block(info->flags)) {
		error = -ENOSPC;
		goto failed;
	}
	sbinfo = SHMEM_SB(inode->i_sb);
	// The block is claimed before the page is allocated, so a full mount is noticed while the
	// commitment is the only thing to undo.
	if (sbinfo->max_blocks) {
		spin_lock(&sbinfo->stat_lock);
		if (sbinfo->free_blocks == 0) {
			spin_unlock(&sbinfo->stat_lock);
			shmem_unacct_blocks(info->flags, 1);
			error = -ENOSPC;
			goto failed;
		}
		sbinfo->free_blocks--;
		inode->i_blocks += BLOCKS_PER_PAGE;
		spin_unlock(&sbinfo->stat_lock);
	}

	if (!filepage) {
		filepage = alloc_pages(mapping_gfp_mask(mapping), 0);
		if (!filepage) {
			// From here on a failure has to return both the commitment and the block, or the two
			// accounts drift away from the pages in use.
			shmem_unacct_blocks(info->flags, 1);
			shmem_free_blocks(inode, 1);
			error = -ENOMEM;
			goto failed;
		}
		SetPageSwapBacked(filepage);
		// The page enters the cache locked and not up to date. Other tasks that find it wait on
		// its lock and cannot see its contents before the memset below.
		error = add_to_page_cache_lru(filepage, mapping, idx, mapping_gfp_mask(mapping) & GFP_RECLAIM_MASK);
		if (error) {
			put_page(filepage);
			shmem_unacct_blocks(info->flags, 1);
			shmem_free_blocks(inode, 1);
			filepage = nullptr;
			// -EEXIST means another task put a page at idx first, so the loop goes back to use
			// that one.
			if (error != -EEXIST)
				goto failed;
			goto repeat;
		}
		// The add_to_page_cache_lru reference stays with the cache; the
		// allocation reference is the caller's. Look again now that the
		// page is in the cache: a truncation that shrank the file past
		// idx meanwhile, or a page of idx that went to swap, would leave
		// this one behind. A size check that still passes here comes
		// before the shrink, so its truncation finds the page.
		spin_lock(&info->lock);
		unsigned long *entry = shmem_swp_alloc(info, idx, sgp);
		// *entry can be read without a null test: a null result comes only in SGP_READ mode, and a
		// read without a page of its own has already left above.
		if (IS_ERR(entry) || *entry) {
			spin_unlock(&info->lock);
			error = IS_ERR(entry) ? (int)PTR_ERR(entry) : 0;
			// Undoes the insert: the first put_page drops the cache's reference, the second the
			// one from the allocation. An entry that turned up in swap holds the real data, so
			// that case goes round again, while an error ends the call.
			remove_from_page_cache(filepage);
			put_page(filepage);
			unlock_page(filepage);
			put_page(filepage);
			shmem_unacct_blocks(info->flags, 1);
			shmem_free_blocks(inode, 1);
			filepage = nullptr;
			if (error)
				goto failed;
			goto repeat;
		}
	} else {
		spin_lock(&info->lock);
	}
	info->flags |= SHMEM_PAGEIN;
	info->alloced++;
	spin_unlock(&info->lock);
	// Clearing needs only the page lock, so it is done after the spinlock is dropped. The
	// up-to-date mark must come after it, since lookups use such a page as it is.
	memset(page_address(filepage), 0, PAGE_CACHE_SIZE);
	SetPageUptodate(filepage);
	// A clean page of zeros may be dropped by reclaim and reads back as zeros, so other modes
	// leave the marking to whoever writes to it. SGP_DIRTY keeps the page in the file.
	if (sgp == SGP_DIRTY)
		set_page_dirty(filepage);
done:
	*pagep = filepage;
	return 0;

failed:
	// Releases only a page that this call found or made itself, never the one passed in by the
	// caller.
	if (*pagep != filepage && filepage) {
		unlock_page(filepage);
		put_page(filepage);
	}
	return error;
}

// Turns the result of shmem_getpage into fault codes: a shortage of memory becomes VM_FAULT_OOM,
// and the rest, a full mount included, becomes a bus error. ret picks up VM_FAULT_MAJOR when the
// page had to be read from swap. The page is returned locked, which VM_FAULT_LOCKED tells the
// caller.
static int shmem_fault(vm_area_struct *vma, vm_fault *vmf)
{
	inode *inode = vma->vm_file->f_path.dentry->d_inode;
	int error;
	int ret = 0;

	if (((loff_t)vmf->pgoff << PAGE_CACHE_SHIFT) >= i_size_read(inode))
		return VM_FAULT_SIGBUS;
	vmf->page = nullptr;
	error = shmem_getpage(inode, vmf->pgoff, &vmf->page, SGP_CACHE, &ret);
	if (error)
		return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
	return ret | VM_FAULT_LOCKED;
}

// Reclaim moves the page from the file to a swap slot; the slot's entry
// takes its place in the file's swap vector.
static int shmem_writepage(page *page, writeback_control *wbc)
{
	BUG_ON(!PageLocked(page));
	address_space *mapping = page->mapping;
	unsigned long index = page->index;
	inode *inode = mapping->host;
	shmem_inode_info *info = SHMEM_I(inode);
	swp_entry_t swap = {0};

	// A file locked by shmem_lock, or a system without swap, has nowhere to send the page, so it
	// is just marked dirty again.
	if ((info->flags & VM_LOCKED) || !total_swap_pages)
		goto redirty;
	// Ordinary writeback leaves swap.val at zero and so ends in redirty; only reclaim is allowed
	// to use up swap slots.
	if (wbc->for_reclaim)
		swap = get_swap_page();

	spin_lock(&info->lock);
	// A truncation lowers next_index before it removes the cached pages, so such a page can still
	// arrive here. It must not get a swap entry, because the truncation has already passed over
	// that part of the vector.
	if (index >= info->next_index) {
		BUG_ON(!(info->flags & SHMEM_TRUNCATE));
		goto unlock;
	}
	{
		unsigned long *entry = shmem_swp_entry(info, index, nullptr);
		// The cached page is newer than whatever this entry refers to, so the old slot is
		// released. With a null third argument the lookup has no page to add a missing index level
		// with.
		if (entry && *entry) {
			(void)free_swap_and_cache(swp_entry_t{*entry});
			shmem_swp_set(info, entry, 0);
		}
		shmem_recalc_inode(info);

		// GFP_ATOMIC because info->lock is held. The page enters the swap cache before it leaves
		// the page cache, and the entry is set in the same hold of the lock, so shmem_getpage can
		// find it throughout.
		if (swap.val && entry && !add_to_swap_cache(page, swap, GFP_ATOMIC)) {
			remove_from_page_cache(page);
			shmem_swp_set(info, entry, swap.val);
			// The first page out puts the file on the list swap-off walks.
			struct inode *held = list_empty(&info->swaplist) ? igrab(inode) : nullptr;
			// The mutex below sleeps, so listing the file has to wait until the spinlock is
			// dropped. The reference from igrab keeps the inode alive until then, since the page
			// no longer ties it down.
			spin_unlock(&info->lock);
			(void)swap_duplicate(swap);
			put_page(page);	/* the page cache's reference */
			(void)swap_writepage(page, wbc);
			if (held) {
				mutex_lock(&shmem_swaplist_mutex);
				list_move_tail(&info->swaplist, &shmem_swaplist);
				mutex_unlock(&shmem_swaplist_mutex);
				iput(held);
			}
			return 0;
		}
	}
unlock:
	spin_unlock(&info->lock);
	// The slot was reserved but not used, so it goes back; without this it would be lost to the
	// system.
	if (swap.val)
		swapcache_free(swap, nullptr);
redirty:
	set_page_dirty(page);
	// With AOP_WRITEPAGE_ACTIVATE the page goes back to reclaim still locked, whereas a return of
	// 0 means that it has been or will be unlocked.
	if (wbc->for_reclaim)
		return AOP_WRITEPAGE_ACTIVATE;
	unlock_page(page);
	return 0;
}

// The page arrives locked and already in the cache. Passing its address makes shmem_getpage fill
// that page from swap or with zeros, and it is unlocked here on failure too.
static int shmem_readpage(file *file, page *page)
{
	inode *inode = page->mapping->host;
	int error = shmem_getpage(inode, page->index, &page, SGP_CACHE, nullptr);
	unlock_page(page);
	return error;
}

static int shmem_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			     page **pagep, void **fsdata)
{
	inode *inode = mapping->host;
	unsigned long index = (unsigned long)(pos >> PAGE_CACHE_SHIFT);
	*pagep = nullptr;
	// SGP_WRITE permits an index beyond the present size. The page comes back locked and
	// completely filled, so a write that covers only part of it leaves valid data around it.
	return shmem_getpage(inode, index, pagep, SGP_WRITE, nullptr);
}

static int shmem_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			   page *page, void *fsdata)
{
	inode *inode = mapping->host;
	// Goes by the bytes really copied, not by len, and raises the size while the page is still
	// locked.
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	set_page_dirty(page);
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

static ssize_t shmem_file_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos)
{
	file *filp = iocb->ki_filp;
	inode *inode = filp->f_path.dentry->d_inode;
	loff_t *ppos = &iocb->ki_pos;
	size_t count = 0;
	ssize_t retval = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
	if (retval)
		return retval;

	// A read into kernel memory fills holes instead of reading zeros: the
	// kernel reader gets real pages.
	enum sgp_type sgp = current_thread_info()->addr_limit.seg == KERNEL_DS ? SGP_DIRTY : SGP_READ;
	ssize_t total = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		char *buf = (char *)iov[seg].iov_base;
		size_t want = iov[seg].iov_len;
		int error = 0;

		while (want) {
			loff_t isize = i_size_read(inode);
			if (*ppos >= isize)
				goto out;
			unsigned long index = (unsigned long)(*ppos >> PAGE_CACHE_SHIFT);
			unsigned long offset = (unsigned long)(*ppos & ~PAGE_CACHE_MASK);
			page *page = nullptr;
			error = shmem_getpage(inode, index, &page, sgp, nullptr);
			if (error) {
				// The file shrank below this index between the size check and the lookup; the
				// reader sees a plain end of file.
				if (error == -EINVAL)
					error = 0;
				goto out;
			}
			// The reference is enough to keep the page in memory. Holding the lock over the copy
			// could deadlock, because the user buffer may be a mapping of this same page and its
			// fault would want the lock.
			if (page)
				unlock_page(page);

			// The size may have changed while the page was found.
			isize = i_size_read(inode);
			unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_CACHE_SHIFT);
			unsigned long nr = PAGE_CACHE_SIZE;
			if (!isize || index > end_index) {
				if (page)
					put_page(page);
				goto out;
			}
			if (index == end_index) {
				// The last page is valid only up to the size. With 4096-byte pages and a size of
				// 5000, index 1 has (4999 & 4095) + 1 = 904 valid bytes, so a read at offset 900
				// gets 4 and one at offset 904 stops. A size of zero has been turned away above,
				// where isize - 1 would be negative.
				nr = (unsigned long)(((isize - 1) & ~PAGE_CACHE_MASK) + 1);
				if (nr <= offset) {
					if (page)
						put_page(page);
					goto out;
				}
			}
			nr -= offset;
			if (nr > want)
				nr = want;

			unsigned long left;
			if (page) {
				if (offset == 0)
					mark_page_accessed(page);
				left = copy_to_user(buf, (char *)page_address(page) + offset, nr);
				put_page(page);
			} else {
				left = clear_user(buf, nr);	// a hole reads as zeros
			}
			// A copy that faults part way still counts the bytes that got through, so the position
			// and the total agree with what the user received.
			unsigned long done = nr - left;
			buf += done;
			want -= done;
			total += (ssize_t)done;
			*ppos += (loff_t)done;
			if (left) {
				error = -EFAULT;
				goto out;
			}
			cond_resched();
		}
		continue;
	out:
		// An error is reported only when nothing was copied; otherwise the caller gets the short
		// count.
		if (error && !total)
			total = error;
		break;
	}
	if (!(file_flags_hint(filp) & O_NOATIME))
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
	return total;
}

// ---------------------------------------------------------------------
// Truncation.

extern "C" void shmem_truncate_range(inode *inode, loff_t start, loff_t end)
{
	shmem_inode_info *info = SHMEM_I(inode);

	inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
	// Rounded up, so a page that start cuts through keeps its entry in the vector and only its
	// tail is cleared. With 4096-byte pages, start 5000 gives idx 2, and an end of 12287 in a
	// longer file gives to = 3, so just page 2 loses its swap entry.
	unsigned long idx = (unsigned long)((start + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	bool whole = end == (loff_t)-1;
	// A hole frees the index pages wholly inside it; one that reaches the
	// end of the file frees the whole tail like a full truncation.
	bool tail = whole || end + 1 >= i_size_read(inode);
	unsigned long to = tail ? ~0UL : (unsigned long)((end + 1) >> PAGE_CACHE_SHIFT);

	spin_lock(&info->lock);
	// While this flag is set, shmem_writepage accepts a page beyond next_index as one about to be
	// truncated; without it, such a page trips its BUG_ON.
	info->flags |= SHMEM_TRUNCATE;
	unsigned long freed = 0;
	if (idx < info->next_index) {
		freed = shmem_free_swp_range(info, idx, to, to);
		// The lowered bound makes shmem_writepage turn away pages of the cut range. That is why a
		// full truncation can do without the second pass over the vector that a hole needs.
		if (whole)
			info->next_index = idx;
	}
	spin_unlock(&info->lock);
	// Index pages were charged to the mount's block limit by shmem_swp_alloc, so the freed ones
	// are credited here. Data pages are settled by shmem_recalc_inode at the end.
	if (freed)
		shmem_free_blocks(inode, (long)freed);

	if (whole) {
		truncate_inode_pages_range(inode->i_mapping, start, (loff_t)-1);
	} else {
		loff_t lend = end | (PAGE_CACHE_SIZE - 1);
		// Takes the range out of page tables before the pages leave the cache, so that no process
		// goes on using a page the file has given up. For a full truncation shmem_notify_change
		// has done this already.
		unmap_mapping_range(inode->i_mapping, start, lend - start + 1, 1);
		truncate_inode_pages_range(inode->i_mapping, start, lend);
	}

	spin_lock(&info->lock);
	// A page written out while the cache was being truncated left an
	// entry behind: free what is there now.
	if (!whole)
		(void)shmem_free_swp_range(info, idx, to, 0);
	info->flags &= ~(unsigned long)SHMEM_TRUNCATE;
	// Runs after the cache has been emptied, when the removed pages show up as missing and their
	// blocks and commitment can be returned.
	shmem_recalc_inode(info);
	spin_unlock(&info->lock);
}

// The new size must already be in i_size, since that is where the cut starts.
static void shmem_truncate(inode *inode) { shmem_truncate_range(inode, inode->i_size, (loff_t)-1); }

static int shmem_notify_change(dentry *dentry, iattr *attr)
{
	inode *inode = dentry->d_inode;
	page *page = nullptr;
	int error;

	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		// The lookup has to come before the size shrinks, because SGP_READ refuses an index beyond
		// the end. The reference to the page lasts until the truncation is over and is dropped at
		// the bottom.
		if (attr->ia_size < inode->i_size) {
			// Hold the partial page so its tail is zeroed, not dropped.
			if (attr->ia_size & (PAGE_CACHE_SIZE - 1)) {
				(void)shmem_getpage(inode, (unsigned long)(attr->ia_size >> PAGE_CACHE_SHIFT), &page,
						    SGP_READ, nullptr);
				if (page)
					unlock_page(page);
			}
			if (attr->ia_size) {
				spin_lock(&SHMEM_I(inode)->lock);
				SHMEM_I(inode)->flags &= ~(unsigned long)SHMEM_PAGEIN;
				spin_unlock(&SHMEM_I(inode)->lock);
			}
		}
	}

	error = inode_change_ok(inode, attr);
	if (!error) {
		if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != inode->i_size) {
			loff_t old = inode->i_size;
			error = inode_newsize_ok(inode, attr->ia_size);
			if (!error) {
				// The smaller size is published first, then mappings are removed, then pages are
				// freed. Faults and lookups test the size, so once it has shrunk they cannot bring
				// new pages into the range being cut.
				i_size_write(inode, attr->ia_size);
				if (attr->ia_size < old) {
					unmap_mapping_range(inode->i_mapping,
							    (attr->ia_size + PAGE_CACHE_SIZE - 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1),
							    0, 1);
					shmem_truncate(inode);
				}
				// The size has been dealt with, so inode_setattr below is left with the other
				// attributes.
				attr->ia_valid &= ~(unsigned)ATTR_SIZE;
			}
		}
		if (!error)
			error = inode_setattr(inode, attr);
	}
	if (page)
		put_page(page);
	return error;
}

static void shmem_delete_inode(inode *inode)
{
	shmem_inode_info *info = SHMEM_I(inode);

	// Comparing the operation picks out the inodes that can own pages: regular files and symlinks
	// whose text is in a page. Directories, special files and inline symlinks have no truncate
	// operation.
	if (inode->i_op->truncate == shmem_truncate) {
		truncate_inode_pages(inode->i_mapping, 0);
		// Must come before i_size is cleared, because the amount to return is computed from the
		// size.
		shmem_unacct_size(info->flags, inode->i_size);
		inode->i_size = 0;
		shmem_truncate(inode);
		if (!list_empty(&info->swaplist)) {
			// The list is changed under the same mutex that shmem_writepage holds when it adds a
			// file.
			mutex_lock(&shmem_swaplist_mutex);
			list_del_init(&info->swaplist);
			mutex_unlock(&shmem_swaplist_mutex);
		}
	}
	// By now each data and index page should have given its block back; anything left over would
	// be an accounting error.
	BUG_ON(inode->i_blocks);
	// Returns the slot that shmem_get_inode reserved. Slots for additional hard links were
	// returned by shmem_unlink.
	shmem_free_inode(inode->i_sb);
	clear_inode(inode);
}

// ---------------------------------------------------------------------
// Inodes and directories.

static inode *shmem_get_inode(super_block *sb, int mode, dev_t dev, unsigned long flags)
{
	if (shmem_reserve_inode(sb))
		return nullptr;

	inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb);
		return nullptr;
	}
	inode->i_mode = (umode_t)mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_blocks = 0;
	inode->i_mapping->backing_dev_info = &shmem_backing_dev_info;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	// File handles carry this value next to the inode number, so that a handle to a deleted file
	// does not match a later inode with the same number.
	inode->i_generation = (u32)get_seconds();

	shmem_inode_info *info = SHMEM_I(inode);
	// Clears just the part in front of the embedded vfs_inode, which new_inode has already set up.
	// This depends on the field order: a member placed after vfs_inode would not be cleared.
	memset(info, 0, (char *)inode - (char *)info);
	spin_lock_init(&info->lock);
	// Callers may pass the flags of a whole mapping, as shmem_zero_setup does. Keeping VM_LOCKED
	// from those would make shmem_writepage treat the file as locked in memory.
	info->flags = flags & VM_NORESERVE;
	INIT_LIST_HEAD(&info->swaplist);

	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, (umode_t)mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		// A directory starts with two links, its name in the parent and its own ".", and its size
		// counts two entries to match.
		inc_nlink(inode);
		inode->i_size = 2 * BOGO_DIRENT_SIZE;
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		break;
	// shmem_symlink picks the operations itself, once it knows whether the text fits inline.
	case S_IFLNK:
		break;
	}
	return inode;
}

static int shmem_mknod(inode *dir, dentry *dentry, int mode, dev_t dev)
{
	int error = -ENOSPC;
	inode *inode = shmem_get_inode(dir->i_sb, mode, dev, VM_NORESERVE);
	if (inode) {
		error = security_inode_init_security(inode, dir, nullptr, nullptr, nullptr);
		if (error) {
			// -EOPNOTSUPP only says that there is no security label to set, so creation goes on.
			// Other errors drop the new inode, and shmem_delete_inode then returns its slot.
			if (error != -EOPNOTSUPP) {
				iput(inode);
				return error;
			}
		}
		// In a set-group-ID directory new entries take the directory's group, and subdirectories
		// take the bit as well, so the rule carries on down the tree.
		if (dir->i_mode & S_ISGID) {
			inode->i_gid = dir->i_gid;
			if (S_ISDIR(mode))
				inode->i_mode |= S_ISGID;
		}
		dir->i_size += BOGO_DIRENT_SIZE;
		dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
		d_instantiate(dentry, inode);
		dget(dentry);	// the entry pins its dentry
		error = 0;
	}
	return error;
}

static int shmem_mkdir(inode *dir, dentry *dentry, int mode)
{
	TRY(shmem_mknod(dir, dentry, mode | S_IFDIR, 0));
	// Counts the ".." of the new directory; shmem_rmdir takes it back.
	inc_nlink(dir);
	return 0;
}

static int shmem_create(inode *dir, dentry *dentry, int mode, nameidata *)
{
	return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_link(dentry *old_dentry, inode *dir, dentry *dentry)
{
	inode *inode = old_dentry->d_inode;
	// A further name is charged like an inode, because its dentry stays pinned in memory until it
	// is unlinked.
	TRY(shmem_reserve_inode(inode->i_sb));
	dir->i_size += BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	inc_nlink(inode);
	// The new dentry needs an inode reference of its own, which d_instantiate takes over without
	// raising the count.
	atomic_inc(&inode->i_count);
	dget(dentry);
	d_instantiate(dentry, inode);
	return 0;
}

static int shmem_unlink(inode *dir, dentry *dentry)
{
	inode *inode = dentry->d_inode;
	// Returns the slot that shmem_link took. A file with three names holds three slots: the first
	// two unlinks release one each, and shmem_delete_inode releases the last.
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb);
	dir->i_size -= BOGO_DIRENT_SIZE;
	inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	drop_nlink(inode);
	dput(dentry);	// the pin taken at creation
	return 0;
}

static int shmem_rmdir(inode *dir, dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	// An empty directory has two links: one is dropped here and the other by shmem_unlink, which
	// brings it to zero. The parent loses the link that the child's ".." stood for.
	drop_nlink(dentry->d_inode);
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

static int shmem_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	inode *inode = old_dentry->d_inode;
	int they_are_dirs = S_ISDIR(inode->i_mode);

	// A target that does not exist or is not a directory has no children and passes; only a
	// populated directory stops the rename.
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		(void)shmem_unlink(new_dir, new_dentry);
		if (they_are_dirs)
			drop_nlink(old_dir);
	} else if (they_are_dirs) {
		// The moved directory's ".." now refers to new_dir, so one link changes sides.
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	old_dir->i_size -= BOGO_DIRENT_SIZE;
	new_dir->i_size += BOGO_DIRENT_SIZE;
	old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
		current_fs_time(old_dir->i_sb);
	return 0;
}

static int shmem_symlink(inode *dir, dentry *dentry, const char *symname)
{
	int error;
	// len counts the terminating NUL, which is stored with the text, while i_size below leaves it
	// out. A target of 10 characters has len 11 and size 10.
	int len = (int)strlen(symname) + 1;
	page *page = nullptr;

	if (len > (int)PAGE_CACHE_SIZE)
		return -ENAMETOOLONG;
	inode *inode = shmem_get_inode(dir->i_sb, S_IFLNK | S_IRWXUGO, 0, VM_NORESERVE);
	if (!inode)
		return -ENOSPC;
	error = security_inode_init_security(inode, dir, nullptr, nullptr, nullptr);
	if (error && error != -EOPNOTSUPP) {
		iput(inode);
		return error;
	}

	shmem_inode_info *info = SHMEM_I(inode);
	inode->i_size = len - 1;
	if (len <= SHMEM_SYMLINK_INLINE_LEN) {
		memcpy(info->inline_target, symname, (size_t)len);
		inode->i_op = &shmem_symlink_inline_operations;
	} else {
		error = shmem_getpage(inode, 0, &page, SGP_WRITE, nullptr);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_mapping->a_ops = &shmem_aops;
		// These operations include shmem_truncate, which is how shmem_delete_inode knows that it
		// has a page to free.
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(page_address(page), symname, (size_t)len);
		set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	if (dir->i_mode & S_ISGID)
		inode->i_gid = dir->i_gid;
	dir->i_size += BOGO_DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static void *shmem_follow_link_inline(dentry *dentry, nameidata *nd)
{
	nd_set_link(nd, SHMEM_I(dentry->d_inode)->inline_target);
	return nullptr;
}

// The page stays referenced until put_link: the walk reads the text in it.
static void *shmem_follow_link(dentry *dentry, nameidata *nd)
{
	page *page = nullptr;
	int res = shmem_getpage(dentry->d_inode, 0, &page, SGP_READ, nullptr);
	// A hole yields success without a page, but a link must have its text, so this is reported as
	// an I/O error.
	if (!res && !page)
		res = -EIO;
	// A failure travels inside the link pointer itself. The returned cookie is null in that case,
	// so shmem_put_link has to test the link before it uses the cookie.
	nd_set_link(nd, res ? (char *)ERR_PTR(res) : (char *)page_address(page));
	if (page)
		unlock_page(page);
	return res ? nullptr : page;
}

static void shmem_put_link(dentry *, nameidata *nd, void *cookie)
{
	if (IS_ERR(nd_get_link(nd)))
		return;
	page *page = (struct page *)cookie;
	mark_page_accessed(page);
	put_page(page);
}

// ---------------------------------------------------------------------
// Super blocks, options and mounting.

static int shmem_parse_options(char *options, shmem_sb_info *sbinfo, bool remount)
{
	char *this_char, *value, *rest;

	while (options != nullptr) {
		this_char = options;
		for (;;) {
			// A comma followed by a digit is part of a value.
			options = strchr(options, ',');
			if (options == nullptr)
				break;
			options++;
			// A comma before a digit is skipped and the search goes on behind it; any other comma
			// is overwritten to end the option. After the last option strchr gives null, which
			// also ends the outer loop.
			if (!(*options >= '0' && *options <= '9')) {
				options[-1] = '\0';
				break;
			}
		}
		if (!*this_char)
			continue;
		if ((value = strchr(this_char, '=')) != nullptr) {
			*value++ = 0;
		} else {
			printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
			return 1;
		}

		if (!strcmp(this_char, "size")) {
			unsigned long long size = memparse(value, &rest);
			// A percentage is taken of RAM in bytes. With 4096-byte pages and 262144 pages of RAM,
			// 50% gives 50 * 4096 * 262144 / 100 = 536870912 bytes, which becomes 131072 blocks.
			if (*rest == '%') {
				size <<= PAGE_SHIFT;
				size *= totalram_pages;
				size /= 100;
				rest++;
			}
			if (*rest)
				goto bad_val;
			sbinfo->max_blocks = (unsigned long)((size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
		} else if (!strcmp(this_char, "nr_blocks")) {
			sbinfo->max_blocks = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "nr_inodes")) {
			sbinfo->max_inodes = (unsigned long)memparse(value, &rest);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "mode")) {
			// mode, uid and gid describe the root directory as it is created at mount time, so a
			// remount accepts and ignores them.
			if (remount)
				continue;
			sbinfo->mode = (umode_t)(simple_strtoul(value, &rest, 8) & 07777);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "uid")) {
			if (remount)
				continue;
			sbinfo->uid = (uid_t)simple_strtoul(value, &rest, 0);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "gid")) {
			if (remount)
				continue;
			sbinfo->gid = (gid_t)simple_strtoul(value, &rest, 0);
			if (*rest)
				goto bad_val;
		} else if (!strcmp(this_char, "mpol")) {
			goto bad_val;
		} else {
			printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
			return 1;
		}
	}
	return 0;

bad_val:
	printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
	return 1;
}

static int shmem_remount_fs(super_block *sb, int *flags, char *data)
{
	shmem_sb_info *sbinfo = SHMEM_SB(sb);
	// Options are parsed into a copy, so a bad one in the middle of the string leaves the live
	// mount as it was.
	shmem_sb_info config = *sbinfo;
	int error = -EINVAL;

	if (shmem_parse_options(data, &config, true))
		return error;

	spin_guard g(&sbinfo->stat_lock);
	// The use is derived from limit minus free and carried over to the new limit. With a limit of
	// 1000 and 400 free, 600 are in use: a new limit of 800 leaves 200 free, and one of 500 is
	// refused. stat_lock keeps the counts still meanwhile.
	unsigned long blocks = sbinfo->max_blocks - sbinfo->free_blocks;
	unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
	if (config.max_blocks < blocks || config.max_inodes < inodes)
		return error;
	// Going from unlimited to limited is refused: the used counts were
	// never kept.
	if ((config.max_blocks && !sbinfo->max_blocks) || (config.max_inodes && !sbinfo->max_inodes))
		return error;
	sbinfo->max_blocks = config.max_blocks;
	sbinfo->free_blocks = config.max_blocks - blocks;
	sbinfo->max_inodes = config.max_inodes;
	sbinfo->free_inodes = config.max_inodes - inodes;
	return 0;
}

static int shmem_statfs(dentry *dentry, kstatfs *buf)
{
	shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_CACHE_SIZE;
	buf->f_namelen = NAME_MAX;
	spin_guard g(&sbinfo->stat_lock);
	// On a mount without a limit these fields are left as the caller supplied them.
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->free_blocks;
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_inodes;
	}
	return 0;
}

static unsigned long shmem_default_max_blocks(void) { return totalram_pages / 2; }
static unsigned long shmem_default_max_inodes(void) { return totalram_pages / 2; }

static int shmem_show_options(seq_file *seq, vfsmount *vfs)
{
	shmem_sb_info *sbinfo = SHMEM_SB(vfs->mnt_sb);
	// Only values that differ from the defaults are shown. The size is printed in KiB: with
	// 4096-byte pages, 1000 blocks are shifted left by 2 and read 4000k.
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_CACHE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
		seq_printf(seq, ",mode=%03o", sbinfo->mode);
	if (sbinfo->uid != 0)
		seq_printf(seq, ",uid=%u", sbinfo->uid);
	if (sbinfo->gid != 0)
		seq_printf(seq, ",gid=%u", sbinfo->gid);
	return 0;
}

static void shmem_put_super(super_block *sb)
{
	kfree(sb->s_fs_info);
	sb->s_fs_info = nullptr;
}

// The superblock is not mounted yet: no one else reaches its counts.
static void shmem_sb_counts_set_up(shmem_sb_info *sbinfo) __no_lock_analysis
{
	sbinfo->free_blocks = sbinfo->max_blocks;
	sbinfo->free_inodes = sbinfo->max_inodes;
	spin_lock_init(&sbinfo->stat_lock);
}

extern "C" int shmem_fill_super(super_block *sb, void *data, int silent)
{
	inode *inode;
	dentry *root;
	shmem_sb_info *sbinfo;
	int err = -ENOMEM;

	sbinfo = (shmem_sb_info *)kzalloc(sizeof(shmem_sb_info), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	sbinfo->mode = S_IRWXUGO | S_ISVTX;
	sbinfo->uid = current_fsuid();
	sbinfo->gid = current_fsgid();
	// Has to be in place before the root inode is made, because shmem_get_inode reserves its slot
	// through this pointer.
	sb->s_fs_info = sbinfo;

	// A user-visible mount starts at half of RAM for pages and inodes;
	// the internal one has no limits and takes no options.
	if (!(sb->s_flags & MS_NOUSER)) {
		sbinfo->max_blocks = shmem_default_max_blocks();
		sbinfo->max_inodes = shmem_default_max_inodes();
		if (shmem_parse_options((char *)data, sbinfo, false)) {
			err = -EINVAL;
			goto failed;
		}
	}
	// Comes after option parsing, since the free counts start out equal to the final limits, and
	// before the root inode takes the first slot.
	shmem_sb_counts_set_up(sbinfo);

	sb->s_maxbytes = SHMEM_MAX_BYTES;
	sb->s_blocksize = PAGE_CACHE_SIZE;
	sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_export_op = &shmem_export_ops;
	sb->s_time_gran = 1;

	inode = shmem_get_inode(sb, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
	if (!inode)
		goto failed;
	// shmem_get_inode gave the root the ids of the mounting task; the uid and gid options take
	// precedence over those.
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	root = d_alloc_root(inode);
	if (!root)
		goto failed_iput;
	sb->s_root = root;
	return 0;

failed_iput:
	// The inode must go before sbinfo is freed: deleting it returns its slot through the
	// superblock's private data.
	iput(inode);
failed:
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
	return err;
}

static inode *shmem_alloc_inode(super_block *)
{
	shmem_inode_info *p = (shmem_inode_info *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
	if (!p)
		return nullptr;
	// The VFS sees just the embedded inode; SHMEM_I leads back to the surrounding object, which is
	// what shmem_destroy_inode frees.
	return &p->vfs_inode;
}

static void shmem_destroy_inode(inode *inode) { kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode)); }

static void init_once(void *foo)
{
	// The slab cache runs this when an object is first constructed, not at each allocation.
	// Per-file state is therefore set up in shmem_get_inode.
	shmem_inode_info *p = (shmem_inode_info *)foo;
	inode_init_once(&p->vfs_inode);
}

static int shmem_mmap(file *file, vm_area_struct *vma)
{
	if (!(file_flags_hint(file) & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	vma->vm_ops = &shmem_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

namespace {
// Pages are marked dirty without being queued for writeback, since there is no disk behind them;
// reclaim sends them to swap through shmem_writepage.
extern const address_space_operations shmem_aops = {
	.writepage = shmem_writepage,
	.readpage = shmem_readpage,
	.set_page_dirty = __set_page_dirty_no_writeback,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.error_remove_page = generic_error_remove_page,
};

extern const file_operations shmem_file_operations = {
	.llseek = generic_file_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = shmem_file_aio_read,
	.aio_write = generic_file_aio_write,
	.mmap = shmem_mmap,
	.fsync = simple_sync_file,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};

extern const inode_operations shmem_inode_operations = {
	.truncate = shmem_truncate,
	.setattr = shmem_notify_change,
	.truncate_range = shmem_truncate_range,
};

extern const inode_operations shmem_dir_inode_operations = {
	.create = shmem_create,
	.lookup = simple_lookup,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename,
};

extern const inode_operations shmem_special_inode_operations = {};

extern const inode_operations shmem_symlink_inline_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_follow_link_inline,
};

extern const inode_operations shmem_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = shmem_follow_link,
	.put_link = shmem_put_link,
	.truncate = shmem_truncate,
};

// ---- file handles ----

// The handle: generation, inode number low and high words.
static int shmem_match(inode *ino, void *vfh)
{
	const u32 *fh = (const u32 *)vfh;
	// The number is rebuilt from two 32-bit words: fh[1] = 5 and fh[2] = 1 give 0x100000005. The
	// generation must match too, which rejects a handle to an earlier inode of that number.
	u64 inum = ((u64)fh[2] << 32) | fh[1];
	return ino->i_ino == inum && fh[0] == ino->i_generation;
}

static dentry *shmem_fh_to_dentry(super_block *sb, void *vfid, int fh_len, int)
{
	const u32 *fh = (const u32 *)vfid;
	if (fh_len < 3)
		return nullptr;
	u64 inum = ((u64)fh[2] << 32) | fh[1];
	// The hash value must be the sum of inode number and generation that shmem_encode_fh used for
	// the insert, or the search looks in the wrong chain.
	inode *ino = ilookup5(sb, (unsigned long)(inum + fh[0]), shmem_match, vfid);
	if (!ino)
		return nullptr;
	// The alias brings a reference of its own, so the one from the inode lookup can be dropped.
	// Without an alias the result is null.
	dentry *de = d_find_alias(ino);
	iput(ino);
	return de;
}

static dentry *shmem_get_parent(dentry *) { return (dentry *)ERR_PTR(-ESTALE); }

static int shmem_encode_fh(dentry *de, u32 *fh, int *len, int)
{
	// The handle needs three words; 255 tells the caller that its buffer is too small.
	if (*len < 3)
		return 255;
	inode *ino = de->d_inode;
	// Hashed on first use, so that a handle finds the inode again.
	static DEFINE_SPINLOCK(fh_hash_lock);
	// Held over both the test and the insert, so that two tasks encoding the same inode cannot
	// hash it twice. inode_lock cannot cover both, because __insert_inode_hash takes it itself.
	spin_lock(&fh_hash_lock);
	spin_lock(&inode_lock);
	bool unhashed = hlist_unhashed(&ino->i_hash);
	spin_unlock(&inode_lock);
	if (unhashed)
		__insert_inode_hash(ino, ino->i_ino + ino->i_generation);
	spin_unlock(&fh_hash_lock);
	fh[0] = ino->i_generation;
	fh[1] = (u32)ino->i_ino;
	fh[2] = (u32)((u64)ino->i_ino >> 32);
	*len = 3;
	return 1;
}

extern const export_ops shmem_export_ops = {
	.encode_fh = shmem_encode_fh,
	.fh_to_dentry = shmem_fh_to_dentry,
	.get_parent = shmem_get_parent,
};

// generic_delete_inode destroys an inode as soon as its last reference goes. Named files survive
// only because creation pins their dentries, which in turn hold the inode.
extern const super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.drop_inode = generic_delete_inode,
	.delete_inode = shmem_delete_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.remount_fs = shmem_remount_fs,
	.show_options = shmem_show_options,
};

extern const vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
};
}  // namespace

static int shmem_get_sb(fs_type *fs_type, int flags, const char *dev_name, void *data, vfsmount *mnt)
{
	return get_sb_nodev(fs_type, flags, data, shmem_fill_super, mnt);
}

// kill_litter_super drops the pins that creation left on the dentries; otherwise the files still
// present at unmount would hold on to the superblock.
static fs_type tmpfs_fs_type = {
	.name = "tmpfs",
	.fs_flags = 0,
	.get_sb = shmem_get_sb,
	.kill_sb = kill_litter_super,
};

extern "C" int init_tmpfs(void)
{
	int error;

	shmem_backing_dev_info.name = "shmem";
	shmem_backing_dev_info.ra_pages = 0;
	shmem_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED;
	shmem_backing_dev_info.unplug_io_fn = default_unplug_io_fn;
	error = bdi_init(&shmem_backing_dev_info);
	if (error)
		goto out4;

	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode_info), 0, 0, init_once);
	if (!shmem_inode_cachep)
		panic("tmpfs: cannot create the inode cache\n");

	error = register_filesystem(&tmpfs_fs_type);
	if (error) {
		printk(KERN_ERR "Could not register tmpfs\n");
		goto out2;
	}

	// Mounting needs the inode cache and the registered type, so it comes last. MS_NOUSER makes
	// shmem_fill_super leave this mount without limits.
	shm_mnt = vfs_kern_mount(&tmpfs_fs_type, MS_NOUSER, tmpfs_fs_type.name, nullptr);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		printk(KERN_ERR "Could not kern_mount tmpfs\n");
		goto out1;
	}
	return 0;

out1:
	(void)unregister_filesystem(&tmpfs_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	bdi_destroy(&shmem_backing_dev_info);
out4:
	// Later calls to shmem_file_setup return this error instead of using a mount that does not
	// exist.
	shm_mnt = ERR_PTR(error);
	return error;
}

// ---------------------------------------------------------------------
// Unlinked files on the internal mount.

extern "C" file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	int error;
	file *file;
	inode *inode;
	dentry *dentry, *root;

	if (IS_ERR(shm_mnt))
		return ERR_CAST(shm_mnt);
	if (!shm_mnt)
		return ERR_PTR(-ENOSYS);
	if (size < 0 || size > SHMEM_MAX_BYTES)
		return ERR_PTR(-EINVAL);
	if (shmem_acct_size(flags, size))
		return ERR_PTR(-ENOMEM);

	error = -ENOMEM;
	root = shm_mnt->mnt_root;
	dentry = d_alloc_name(root, name);
	if (!dentry)
		goto put_memory;

	error = -ENFILE;
	file = get_empty_filp();
	if (!file)
		goto put_dentry;

	error = -ENOSPC;
	inode = shmem_get_inode(root->d_sb, S_IFREG | S_IRWXUGO, 0, flags);
	if (!inode)
		goto close_file;

	d_instantiate(dentry, inode);
	// From here on the inode owns the commitment: shmem_delete_inode works it out from i_size and
	// returns it. A later failure must therefore leave through close_file_only, as put_memory
	// would return the same pages a second time.
	inode->i_size = size;
	inode->i_nlink = 0;	// already unlinked
	// init_file takes the file's own reference on the mount.
	error = init_file(file, shm_mnt, dentry, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
	if (error) {
		// The reference that init_file took is still there when it fails, and put_filp does not
		// drop it.
		mntput(shm_mnt);
		goto close_file_only;
	}
	file_flags_unshared(file) |= O_RDWR;
	return file;

close_file:
	put_filp(file);
put_dentry:
	dput(dentry);
put_memory:
	shmem_unacct_size(flags, size);
	return ERR_PTR(error);
close_file_only:
	put_filp(file);
	dput(dentry);
	return ERR_PTR(error);
}

extern "C" int shmem_zero_setup(vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	file *file = shmem_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	// The mapping may already refer to another file; that reference is released before the new
	// file takes its place and its reference passes to the mapping.
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

extern "C" int shmem_lock(file *file, int lock, user_struct *user)
{
	inode *inode = file->f_path.dentry->d_inode;
	shmem_inode_info *info = SHMEM_I(inode);
	int retval = -ENOMEM;

	spin_lock(&info->lock);
	if (lock && !(info->flags & VM_LOCKED)) {
		// The whole size is charged to the user's limit for locked memory. A refusal leaves the
		// flag unset and returns -ENOMEM; locking a file that is already locked charges nothing
		// and succeeds.
		if (!user_shm_lock((size_t)inode->i_size, user))
			goto out;
		info->flags |= VM_LOCKED;
		mapping_set_unevictable(file->f_mapping);
	}
	if (!lock && (info->flags & VM_LOCKED) && user) {
		user_shm_unlock((size_t)inode->i_size, user);
		info->flags &= ~(unsigned long)VM_LOCKED;
		mapping_clear_unevictable(file->f_mapping);
		// The scan walks the whole mapping to make its pages evictable again and may sleep, so the
		// spinlock is released first. Without a user the unlock changes nothing and still returns
		// 0.
		spin_unlock(&info->lock);
		scan_mapping_unevictable_pages(file->f_mapping);
		return 0;
	}
	retval = 0;
out:
	spin_unlock(&info->lock);
	return retval;
}
