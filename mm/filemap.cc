// The page cache index: lock-free lookups over each mapping's radix
// tree, insertion and removal under tree_lock, the page lock with its
// hashed wait queues, and the find-or-read helpers file systems use.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/radix-tree.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"
#include "vorix/wait.h"
#include "vorix/writeback.h"
#include "mm/filemap_lookup.h"

// ---------------------------------------------------------------------
// Page wait queues and the page lock.

extern "C" wait_queue_head_t *page_waitqueue(page *page)
{
	// The multiplication spreads the page address over 64 bits and the shift keeps the top
	// wait_table_bits of them: with 8 bits the shift is 56 and h lies in 0 to 255. Different pages
	// can share a queue, so wake-ups must name the flags word and bit.
	struct zone *zone = page_zone(page);
	unsigned long h = (unsigned long)(((u64)(unsigned long)page * GOLDEN_RATIO_PRIME_64) >>
					  (64 - zone->wait_table_bits));
	return &zone->wait_table[h];
}

static inline void wake_up_page(page *page, int bit)
{
	__wake_up_bit(page_waitqueue(page), &page->flags, bit);
}

// Wait callback: word is the address of page->flags, from which the page is recovered. The
// mapping's sync_page hook runs before sleeping so that I/O still held back gets started;
// otherwise the sleeper could wait on a request nobody has pushed out.
extern "C" int sync_page(void *word)
{
	page *page = container_of((unsigned long *)word, struct page, flags);

	// Order the page-state tests against the mapping read below.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	address_space *mapping = page_mapping(page);
	if (mapping && mapping->a_ops && mapping->a_ops->sync_page)
		mapping->a_ops->sync_page(page);
	io_schedule();
	return 0;
}

// A nonzero return ends the bit wait, so __lock_page_killable then reports -EINTR and the caller
// does not own the lock.
extern "C" int sync_page_killable(void *word)
{
	sync_page(word);
	return fatal_signal_pending(current) ? -EINTR : 0;
}

static int sleep_on_page_lock(void *)
{
	io_schedule();
	return 0;
}

// Nonzero means this caller set the bit and now owns the lock.
extern "C" int trylock_page(page *page) { return !TestSetPageLocked(page); }

extern "C" void lock_page(page *page)
{
	might_sleep();
	if (!trylock_page(page))
		__lock_page(page);
}

extern "C" void __lock_page(page *page)
{
	DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
	(void)__wait_on_bit_lock(page_waitqueue(page), &wait, sync_page, TASK_UNINTERRUPTIBLE);
}

extern "C" int __lock_page_killable(page *page)
{
	DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
	return __wait_on_bit_lock(page_waitqueue(page), &wait, sync_page_killable, TASK_KILLABLE);
}

// Sleeps without looking at page->mapping, so it suits callers that cannot keep the mapping alive
// while they wait.
extern "C" void __lock_page_nosync(page *page)
{
	DEFINE_WAIT_BIT(wait, &page->flags, PG_locked);
	(void)__wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page_lock, TASK_UNINTERRUPTIBLE);
}

extern "C" void unlock_page(page *page)
{
	BUG_ON(!PageLocked(page));
	// The release fence keeps writes made under the lock ahead of the clear. The full fence after
	// it orders the clear before the check for sleepers; without it a task could queue itself,
	// still see the bit set, and miss its wake-up.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	clear_bit(PG_locked, &page->flags);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_page(page, PG_locked);
}

extern "C" void wait_on_page_bit(page *page, int bit_nr)
{
	DEFINE_WAIT_BIT(wait, &page->flags, bit_nr);
	if (test_bit(bit_nr, &page->flags))
		(void)__wait_on_bit(page_waitqueue(page), &wait, sync_page, TASK_UNINTERRUPTIBLE);
}

extern "C" void add_page_wait_queue(page *page, wait_queue_t *waiter)
{
	wait_queue_head_t *q = page_waitqueue(page);
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, waiter);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void end_page_writeback(page *page)
{
	// The reclaim mark is consumed while the page is still under writeback. Ending writeback on a
	// page that was not in it is a fatal error.
	if (TestClearPageReclaim(page))
		rotate_reclaimable_page(page);
	if (!test_clear_page_writeback(page))
		BUG();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_page(page, PG_writeback);
}

// Returns nonzero if the private data was released. The page must be locked, and one under
// writeback is refused at once. The buffer fallback serves pages without a mapping or without a
// releasepage hook.
extern "C" int try_to_release_page(page *page, gfp_t gfp_mask)
{
	address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp_mask);
	return try_to_free_buffers(page);
}

extern "C" address_space *page_mapping(page *page)
{
	// Swap cache pages are indexed in swapper_space, so page->mapping is not consulted for them.
	if (unlikely(PageSwapCache(page)))
		return &swapper_space;
	return page_mapping_raw(page);
}

// ---------------------------------------------------------------------
// Lock-free lookups.

static inline bool radix_tree_deref_retry(void *arg)
{
	// An entry with this bit set points to an internal tree node rather than a page, so it must
	// not be dereferenced as one.
	return unlikely((unsigned long)arg & RADIX_TREE_INDIRECT_PTR);
}

extern "C" page *find_get_page(address_space *mapping, unsigned long offset)
{
	return find_get_page_inline(mapping, offset);
}

// Returns the page locked and with a reference, or null if the index is empty.
extern "C" page *find_lock_page(address_space *mapping, unsigned long offset)
{
	page *page;
repeat:
	page = find_get_page(mapping, offset);
	if (page) {
		lock_page(page);
		// The page may have been removed from the cache while this task slept for the lock. The
		// reference kept the memory valid but not its place in the mapping, so the lookup starts
		// again.
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			put_page(page);
			goto repeat;
		}
	}
	return page;
}

extern "C" page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp_mask)
{
	page *page;
repeat:
	page = find_lock_page(mapping, index);
	if (!page) {
		page = alloc_pages(gfp_mask, 0);
		if (!page)
			return nullptr;
		int err = add_to_page_cache_lru(page, mapping, index, gfp_mask & GFP_RECLAIM_MASK);
		// -EEXIST means another task filled the index after the lookup missed; the new page is
		// dropped and the next pass finds the other one. On success the new page comes back
		// locked, just as a found one does.
		if (unlikely(err)) {
			put_page(page);
			if (err == -EEXIST)
				goto repeat;
			return nullptr;
		}
	}
	return page;
}

// Takes a reference on each page still present in slots, appending them to
// pages; false when the tree moved under the lookup and it must be redone.
static bool grab_slot_pages(void ***slots, unsigned nr_found, page **pages, unsigned *ret)
{
	for (unsigned i = 0; i < nr_found; i++) {
		page *page;
	repeat:
		page = (struct page *)radix_tree_deref_slot(slots[i]);
		if (unlikely(!page))
			continue;
		if (radix_tree_deref_retry(page))
			return false;
		// A zero count means the page is on its way to being freed, so the slot is read again
		// instead of reviving it.
		if (!get_page_unless_zero(page))
			goto repeat;
		// The page may have been freed and reused between reading the slot and taking the
		// reference. Only a slot that still holds the same page proves the reference is on the
		// right one.
		if (unlikely(page != *slots[i])) {
			put_page(page);
			goto repeat;
		}
		pages[(*ret)++] = page;
	}
	return true;
}

// Returns at most PAGEVEC_SIZE * 4 pages however many are asked for, so callers must loop. Holes
// are skipped, so the indexes need not be consecutive; each returned page carries a reference the
// caller must drop.
extern "C" unsigned find_get_pages(address_space *mapping, unsigned long start, unsigned nr_pages,
				   page **pages)
{
	void **slots[PAGEVEC_SIZE * 4];
	unsigned ret;
	if (nr_pages > sizeof(slots) / sizeof(slots[0]))
		nr_pages = sizeof(slots) / sizeof(slots[0]);

	rcu_read_lock();
restart:
	unsigned nr_found = radix_tree_gang_lookup_slot(&mapping->page_tree, slots, start, nr_pages);
	ret = 0;
	if (!grab_slot_pages(slots, nr_found, pages, &ret))
		goto restart;
	rcu_read_unlock();
	return ret;
}

extern "C" unsigned find_get_pages_contig(address_space *mapping, unsigned long index,
					  unsigned nr_pages, page **pages)
{
	void **slots[PAGEVEC_SIZE * 4];
	// Set once, ahead of the restart label: a restart keeps the pages already collected and asks
	// only for the remaining nr_pages - ret.
	unsigned ret = 0;
	if (nr_pages > sizeof(slots) / sizeof(slots[0]))
		nr_pages = sizeof(slots) / sizeof(slots[0]);

	rcu_read_lock();
restart:
	unsigned nr_found =
		radix_tree_gang_lookup_slot(&mapping->page_tree, slots, index, nr_pages - ret);
	for (unsigned i = 0; i < nr_found; i++) {
		page *page;
	repeat:
		page = (struct page *)radix_tree_deref_slot(slots[i]);
		if (unlikely(!page))
			break;
		if (radix_tree_deref_retry(page))
			goto restart;	// resumes at the next expected index
		// The gang lookup skips holes, so the index has to be compared. With pages at 5, 6 and 8
		// and a start of 5, the third entry has index 8 where 7 is expected, and the result is 2.
		if (page->mapping == nullptr || page->index != index)
			break;
		if (!get_page_unless_zero(page))
			goto repeat;
		if (unlikely(page != *slots[i])) {
			put_page(page);
			goto repeat;
		}
		pages[ret++] = page;
		index++;
	}
	rcu_read_unlock();
	return ret;
}

extern "C" unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag,
				       unsigned nr_pages, page **pages)
{
	void **slots[PAGEVEC_SIZE * 4];
	unsigned ret;
	if (nr_pages > sizeof(slots) / sizeof(slots[0]))
		nr_pages = sizeof(slots) / sizeof(slots[0]);

	rcu_read_lock();
restart:
	unsigned nr_found = radix_tree_gang_lookup_tag_slot(&mapping->page_tree, slots, *index, nr_pages,
							    (unsigned)tag);
	ret = 0;
	if (!grab_slot_pages(slots, nr_found, pages, &ret))
		goto restart;
	rcu_read_unlock();
	// Moves the caller's cursor past the last page returned so that the next call continues from
	// there. With nothing found the cursor stays put.
	if (ret)
		*index = pages[ret - 1]->index + 1;
	return ret;
}

// ---------------------------------------------------------------------
// Insertion and removal.

extern "C" int add_to_page_cache_locked(page *page, address_space *mapping, unsigned long offset,
					gfp_t gfp_mask)
{
	BUG_ON(!PageLocked(page));
	// The charge and the tree node preload may sleep, so both come before the spinlock. Each
	// failure undoes just what was done before it.
	int error = mem_cgroup_cache_charge(page, current_mm(), gfp_mask & GFP_RECLAIM_MASK);
	if (error)
		return error;
	error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
	if (error) {
		mem_cgroup_uncharge_cache_page(page);
		return error;
	}

	// The cache's own reference, the mapping and the index must be in place before insertion,
	// because lock-free lookups can find the page the moment it is in the tree.
	get_page(page);
	page->mapping = mapping;
	page->index = offset;

	spin_lock_irq(&mapping->tree_lock);
	error = radix_tree_insert(&mapping->page_tree, offset, page);
	if (likely(!error)) {
		mapping->nrpages++;
		__inc_zone_page_state(page, NR_FILE_PAGES);
		if (PageSwapBacked(page))
			__inc_zone_page_state(page, NR_SHMEM);
		spin_unlock_irq(&mapping->tree_lock);
	} else {
		// Typically -EEXIST: the mapping, charge and reference are taken back, and the page is the
		// caller's alone again, still locked.
		page->mapping = nullptr;
		spin_unlock_irq(&mapping->tree_lock);
		mem_cgroup_uncharge_cache_page(page);
		put_page(page);
	}
	// A successful preload leaves preemption disabled until this call, so both outcomes have to
	// pass through here.
	radix_tree_preload_end();
	return error;
}

extern "C" int add_to_page_cache_lru(page *page, address_space *mapping, unsigned long offset,
				     gfp_t gfp_mask)
{
	if (mapping_cap_swap_backed(mapping))
		SetPageSwapBacked(page);

	// The non-atomic form relies on the page being new and unseen by others. The lock is held on
	// when this function succeeds and cleared when it fails.
	__SetPageLocked(page);
	int ret = add_to_page_cache_locked(page, mapping, offset, gfp_mask);
	if (ret) {
		__ClearPageLocked(page);
		return ret;
	}
	if (page_is_file_cache(page))
		lru_cache_add_lru(page, LRU_INACTIVE_FILE);
	else
		lru_cache_add_lru(page, LRU_INACTIVE_ANON);
	return 0;
}

// mapping is the page's, its tree lock held by the caller. The caller
// releases the page's group charge once it has dropped tree_lock: the
// charge's lock is taken with interrupts enabled elsewhere, and writeback
// completion takes tree_lock from an interrupt.
extern "C" void __remove_from_page_cache(address_space *mapping, page *page)
{
	radix_tree_delete(&mapping->page_tree, page->index);
	// Clearing the mapping is what tells find_lock_page, once it gets the page lock, that its page
	// has left the cache.
	page->mapping = nullptr;
	mapping->nrpages--;
	__dec_zone_page_state(page, NR_FILE_PAGES);
	if (PageSwapBacked(page))
		__dec_zone_page_state(page, NR_SHMEM);
	BUG_ON(page_mapped(page));

	// Some file systems dirty pages again after the VM cleaned them:
	// keep the dirty counts true.
	if (PageDirty(page) && mapping_cap_account_dirty(mapping)) {
		dec_zone_page_state(page, NR_FILE_DIRTY);
		dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
	}
}

extern "C" void remove_from_page_cache(page *page)
{
	// Read before the removal, which clears page->mapping. The reference taken by
	// add_to_page_cache_locked is not dropped here, so the caller still has to release it.
	address_space *mapping = page->mapping;
	BUG_ON(!PageLocked(page));
	spin_lock_irq(&mapping->tree_lock);
	__remove_from_page_cache(mapping, page);
	spin_unlock_irq(&mapping->tree_lock);
	mem_cgroup_uncharge_cache_page(page);
}

extern "C" page *grab_cache_page_write_begin(address_space *mapping, unsigned long index,
					     unsigned flags)
{
	gfp_t gfp_mask = mapping_gfp_mask(mapping);
	gfp_t gfp_notmask = 0;
	// A caller that holds file system locks sets this flag so that memory reclaim cannot call back
	// into the file system and deadlock. The mask is applied to the page allocation and to the
	// tree insertion alike.
	if (flags & AOP_FLAG_NOFS)
		gfp_notmask = __GFP_FS;
	page *page;
repeat:
	page = find_lock_page(mapping, index);
	if (likely(page))
		return page;
	page = alloc_pages(gfp_mask & ~gfp_notmask, 0);
	if (!page)
		return nullptr;
	int status = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL & ~gfp_notmask);
	if (unlikely(status)) {
		put_page(page);
		if (status == -EEXIST)
			goto repeat;
		return nullptr;
	}
	return page;
}

// Does not wait for the page lock. Null can mean that the page is locked by someone else, that
// memory ran out, or that another task inserted a page first, so callers must treat it as "not
// now".
extern "C" page *grab_cache_page_nowait(address_space *mapping, unsigned long index)
{
	page *page = find_get_page(mapping, index);
	if (page) {
		if (trylock_page(page))
			return page;
		put_page(page);
		return nullptr;
	}
	page = alloc_pages(mapping_gfp_mask(mapping) & ~__GFP_FS, 0);
	if (page && add_to_page_cache_lru(page, mapping, index, GFP_NOFS)) {
		put_page(page);
		page = nullptr;
	}
	return page;
}

// ---------------------------------------------------------------------
// Reading a page through the cache.

static page *do_read_cache_page(address_space *mapping, unsigned long index,
				int (*filler)(void *, page *), void *data, gfp_t gfp)
{
	page *page;
	int err;
repeat:
	page = find_get_page(mapping, index);
	if (!page) {
		page = alloc_pages(gfp | __GFP_COLD, 0);
		if (!page)
			return ERR_PTR(-ENOMEM);
		err = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL);
		if (unlikely(err)) {
			put_page(page);
			if (err == -EEXIST)
				goto repeat;
			return ERR_PTR(err);
		}
		// The filler receives the page locked and is expected to unlock it when the read ends,
		// possibly after returning. That is why a new page goes straight to out without an
		// uptodate test; read_cache_page waits for the result.
		err = filler(data, page);
		if (err < 0) {
			put_page(page);
			return ERR_PTR(err);
		}
		goto out;
	}
	if (PageUptodate(page))
		goto out;

	lock_page(page);
	// Removed from the cache while waiting for the lock, so this page no longer stands for the
	// index.
	if (!page->mapping) {
		unlock_page(page);
		put_page(page);
		goto repeat;
	}
	// Another task may have finished the read while this one waited for the lock; reading again
	// would be wasted work.
	if (PageUptodate(page)) {
		unlock_page(page);
		goto out;
	}
	err = filler(data, page);
	if (err < 0) {
		put_page(page);
		return ERR_PTR(err);
	}
out:
	mark_page_accessed(page);
	return page;
}

// The page may come back still locked and not yet uptodate, so the caller must wait for and check
// it before using the data.
extern "C" page *read_cache_page_async(address_space *mapping, unsigned long index,
				       int (*filler)(void *, page *), void *data)
{
	return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

static page *wait_on_page_read(page *page)
{
	// Error pointers pass through unchanged. A page that is unlocked but not uptodate had a failed
	// read; its reference is dropped and -EIO takes its place.
	if (!IS_ERR(page)) {
		wait_on_page_locked(page);
		if (!PageUptodate(page)) {
			put_page(page);
			page = ERR_PTR(-EIO);
		}
	}
	return page;
}

extern "C" page *read_cache_page(address_space *mapping, unsigned long index,
				 int (*filler)(void *, page *), void *data)
{
	return wait_on_page_read(read_cache_page_async(mapping, index, filler, data));
}

extern "C" page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
	// The null data argument arrives as readpage's file parameter, so the mapping's readpage must
	// work without an open file.
	auto filler = (int (*)(void *, page *))mapping->a_ops->readpage;
	return wait_on_page_read(do_read_cache_page(mapping, index, filler, nullptr, gfp));
}

// ---------------------------------------------------------------------
// Range writeback and waiting.

extern "C" int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end,
					  int sync_mode)
{
	writeback_control wbc = {};
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	// No page limit: the byte range alone bounds the work.
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;

	// Mappings without writeback have nothing to send to disk, so this counts as success.
	if (!mapping_cap_writeback_dirty(mapping))
		return 0;
	return do_writepages(mapping, &wbc);
}

extern "C" int filemap_fdatawrite(address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

extern "C" int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

// WB_SYNC_NONE only gets writeback started and may pass over busy pages, so it is not enough for
// data integrity.
extern "C" int filemap_flush(address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

// Both ends are page indexes and end is included. An -EIO result takes precedence over -ENOSPC
// because it is tested last.
extern "C" int wait_on_page_writeback_range(address_space *mapping, unsigned long start,
					    unsigned long end)
{
	pagevec pvec;
	int ret = 0;
	unsigned long index = start;

	if (end < start)
		return 0;
	pagevec_init(&pvec, 0);
	while (index <= end) {
		// The batch is capped before 1 is added, so a range covering every index cannot overflow.
		// For index 10 and end 12, want is 2 and three pages are requested.
		unsigned long want = end - index;
		if (want > PAGEVEC_SIZE - 1)
			want = PAGEVEC_SIZE - 1;
		unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
						 (unsigned)want + 1);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++) {
			page *page = pvec.pages[i];
			// The tagged lookup takes a count, not an end, so with gaps in the range it can return
			// pages beyond it.
			if (page->index > end)
				continue;
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	// These bits record errors from writes that finished earlier, perhaps on pages no longer
	// tagged. Testing clears them, so each recorded error is reported to one waiter only.
	if (test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

extern "C" int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
	return wait_on_page_writeback_range(mapping, (unsigned long)(start >> PAGE_CACHE_SHIFT),
					    (unsigned long)(end >> PAGE_CACHE_SHIFT));
}

extern "C" int filemap_fdatawait(address_space *mapping)
{
	// An empty file has no last byte, and i_size - 1 would be negative. With 4096-byte pages, a
	// size of 4096 ends at page 0 and 4097 at page 1.
	loff_t i_size = i_size_read(mapping->host);
	if (i_size == 0)
		return 0;
	return wait_on_page_writeback_range(mapping, 0, (unsigned long)((i_size - 1) >> PAGE_CACHE_SHIFT));
}

extern "C" int filemap_write_and_wait(address_space *mapping)
{
	int err = 0;
	if (mapping_nrpages(mapping)) {
		err = filemap_fdatawrite(mapping);
		// Even if the write failed, wait: later callers expect the pages
		// to be off writeback. A -EIO start is the exception.
		if (err != -EIO) {
			int err2 = filemap_fdatawait(mapping);
			// The first error wins: a failure to start the writes is not replaced by what the wait
			// reports.
			if (!err)
				err = err2;
		}
	}
	return err;
}

extern "C" int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;
	// With no cached pages, both steps are skipped and 0 is returned. lend is the offset of the
	// last byte, so the page containing it is waited for as well.
	if (mapping_nrpages(mapping)) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		if (err != -EIO) {
			int err2 = wait_on_page_writeback_range(mapping,
								(unsigned long)(lstart >> PAGE_CACHE_SHIFT),
								(unsigned long)(lend >> PAGE_CACHE_SHIFT));
			if (!err)
				err = err2;
		}
	}
	return err;
}
