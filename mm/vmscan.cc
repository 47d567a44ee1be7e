// Page reclaim: scanning the LRU lists of each zone, ageing active pages,
// writing and freeing inactive ones, asking caches to shrink. The
// per-node kswapd thread is in mm/kswapd.cc.
#include "mm/vmscan_internal.h"
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/buffer_head.h"
#include "vorix/cpumask.h"
#include "vorix/cpuset.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/rmap.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/swap.h"
#include "vorix/swap_state.h"
#include "vorix/swap_token.h"
#include "vorix/sysdev.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

extern "C" {
int vm_swappiness = 60;
long total_swap_pages;
long nr_swap_pages;
unsigned long scan_unevictable_pages;
}


// A scan_control without a mem_cgroup works on the zone's own lists; with one, it works on that
// group's. The helpers below use this test to choose between the zone's counters and statistics
// and the group's.
static inline bool scanning_global_lru(const scan_control *sc) { return !sc->mem_cgroup; }

// What pageout() tells shrink_page_list(). The lock state differs by value: after PAGE_SUCCESS the
// page went through writepage and the caller has to lock it again, while for the other three the
// caller still treats it as locked.
enum pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };
enum page_references { PAGEREF_RECLAIM, PAGEREF_KEEP, PAGEREF_ACTIVATE };

// Guarded by shrinker_rwsem. Registration takes it for writing and shrink_slab() for reading
// across the callbacks, so unregister_shrinker() returns only once no shrink_slab() pass is inside
// the callback. A callback must not register or unregister shrinkers itself, as it would wait for
// its own read lock.
static LIST_HEAD(shrinker_list);
static DECLARE_RWSEM(shrinker_rwsem);


// Someone may still use the page through a mapping.
static bool page_mapping_inuse(page *page)
{
	// A process maps the page now, or it sits in the swap cache, or its file has mappings that
	// could fault it in again. Callers combine this with a reference test, so a page of an
	// unmapped file is not kept active by references alone.
	if (page_mapped(page))
		return true;
	if (PageSwapCache(page))
		return true;
	address_space *mapping = page_mapping(page);
	return mapping && mapping_mapped(mapping);
}

static inline bool current_is_kswapd() { return current->flags & PF_KSWAPD; }
static inline bool nr_swap_pages_free() { return nr_swap_pages > 0; }

// ---------------------------------------------------------------------
// Shrinkers.

extern "C" void register_shrinker(shrinker *s)
{
	// The carried-over remainder starts at zero before the shrinker becomes visible on the list,
	// because shrink_slab() adds to it without initialising it.
	s->nr = 0;
	down_write(&shrinker_rwsem);
	list_add_tail(&s->list, &shrinker_list);
	up_write(&shrinker_rwsem);
}

extern "C" void unregister_shrinker(shrinker *s)
{
	down_write(&shrinker_rwsem);
	list_del(&s->list);
	up_write(&shrinker_rwsem);
}

#define SHRINK_BATCH 128

// Puts pressure on the caches in proportion to the pressure on the LRU lists: a cache is asked to
// scan about the same fraction of its objects as was scanned of lru_pages, weighted by 4 / seeks.
// Returns the number of objects by which the callbacks reported their caches smaller.
extern "C" unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages)
{
	shrinker *s;
	unsigned long ret = 0;

	if (scanned == 0)
		scanned = SWAP_CLUSTER_MAX;
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;	// the list is being changed: assume progress

	list_for_each_entry(s, &shrinker_list, list) {
		unsigned long long delta;
		unsigned long total_scan;
		// A callback called with a count of 0 reports its size without freeing; the same
		// convention gives nr_before below.
		unsigned long max_pass = (unsigned long)(*s->shrink)(0, gfp_mask);

		// With scanned 1000, seeks 2, max_pass 10000 and lru_pages 99999, delta goes 2000, then
		// 20000000, then 200. That makes one batch of 128 and leaves 72 for a later call. The + 1
		// avoids dividing by zero when lru_pages is 0, which is what a caller without eligible
		// zones passes.
		delta = (4ULL * scanned) / (unsigned)s->seeks;
		delta *= max_pass;
		delta /= lru_pages + 1;
		s->nr += (long)delta;
		if (s->nr < 0) {
			printk(KERN_ERR "shrink_slab: %pF negative objects to delete nr=%ld\n",
			       (void *)s->shrink, s->nr);
			s->nr = (long)max_pass;
		}
		// Caps the backlog at twice the cache's size, so that a remainder built up over many calls
		// cannot turn into an unbounded scan of a small cache.
		if ((unsigned long)s->nr > max_pass * 2)
			s->nr = (long)(max_pass * 2);

		total_scan = (unsigned long)s->nr;
		// The backlog is taken over by this call before the callbacks run, and what is left is
		// added back at the end. Adding instead of storing keeps what another reader of the
		// semaphore may have put there meanwhile.
		s->nr = 0;
		while (total_scan >= SHRINK_BATCH) {
			long this_scan = SHRINK_BATCH;
			int nr_before = (*s->shrink)(0, gfp_mask);
			int shrink_ret = (*s->shrink)((int)this_scan, gfp_mask);
			// The callback answers -1 when it cannot work in this context, for instance under a
			// restrictive gfp_mask. The unscanned total then stays in the backlog for a later
			// caller.
			if (shrink_ret == -1)
				break;
			// The cache may have grown while it was being shrunk; counting only a decrease keeps
			// the unsigned sum from wrapping.
			if (shrink_ret < nr_before)
				ret += (unsigned long)(nr_before - shrink_ret);
			count_vm_events(SLABS_SCANNED, this_scan);
			total_scan -= (unsigned long)this_scan;
			cond_resched();
		}
		s->nr += (long)total_scan;
	}
	up_read(&shrinker_rwsem);
	return ret;
}

// ---------------------------------------------------------------------
// Evictability and isolation.

extern "C" int page_evictable(page *page, vm_area_struct *vma)
{
	// Returns 0 if the page belongs on the unevictable list. With a vma, the call can also change
	// the page: one found in a locked, non-special mapping gets its mlock mark here, and
	// test_and_set_bit makes sure that NR_MLOCK rises once however many tasks find it. Callers
	// without a vma just test.
	if (mapping_unevictable(page_mapping(page)))
		return 0;
	if (PageMlocked(page))
		return 0;
	if (vma && (vma->vm_flags & VM_LOCKED) && !(vma->vm_flags & VM_SPECIAL)) {
		if (!test_and_set_bit(PG_mlocked, &page->flags)) {
			inc_zone_page_state(page, NR_MLOCK);
			count_vm_event(UNEVICTABLE_PGMLOCKED);
		}
		return 0;
	}
	return 1;
}

// Takes a page off the LRU for the caller, who must hold the zone's lru_lock and then move
// page->lru itself. -EINVAL means that the page is not of the wanted kind, -EBUSY that its count
// has already reached zero. ISOLATE_BOTH skips the active and the file tests alike, so a block
// scan may return a mixture of anonymous and file pages.
extern "C" int __isolate_lru_page(page *page, int mode, int file)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (mode != ISOLATE_BOTH && (!PageActive(page) != !mode))
		return -EINVAL;
	if (mode != ISOLATE_BOTH && page_is_file_cache(page) != file)
		return -EINVAL;
	if (PageUnevictable(page))
		return -EINVAL;
	// The reference has to come before the flag is cleared. A page whose count is zero is on its
	// way to being freed, and clearing PageLRU on it would hide from the freeing side that it is
	// still on a list.
	if (likely(get_page_unless_zero(page))) {
		ClearPageLRU(page);
		return 0;
	}
	return -EBUSY;
}

// Takes up to nr pages from the tail of one list. With an order, the
// other pages of each taken page's naturally aligned block come too
// (lumpy reclaim), counting against nr, so a contiguous block can free.
static unsigned long isolate_pages_global(unsigned long nr, list_head *dst, unsigned long *scanned, int order,
					  struct zone *z, int mode, int active, int file)
	__requires(z->lru_lock)
{
	// The LRU indices are built by adding offsets, so LRU_FILE and LRU_ACTIVE must stay
	// independent steps from LRU_BASE. The same arithmetic is used for the zone counters.
	int lru = LRU_BASE + (file ? LRU_FILE : 0) + (active ? LRU_ACTIVE : 0);
	list_head *src = &z->lru[lru].list;
	unsigned long nr_taken = 0;
	unsigned long scan;

	for (scan = 0; scan < nr && !list_empty(src); scan++) {
		page *page = list_entry(src->prev, struct page, lru);
		switch (__isolate_lru_page(page, mode, file)) {
		case 0:
			list_move(&page->lru, dst);
			mem_cgroup_del_lru(page);
			nr_taken++;
			break;
		case -EBUSY:
			// Being freed: out of the way, at the head, in its
			// group's list too.
			list_move(&page->lru, src);
			mem_cgroup_rotate_lru_list(page, (enum lru_list)lru);
			continue;
		default:
			BUG();
		}
		if (!order)
			continue;
		// For order 2 and pfn 1030 the block starts at 1030 & ~3 = 1028 and covers pfns 1028 to
		// 1031. The page itself is skipped, and so are holes in the memory map and neighbours that
		// lie in a different zone, whose lists this lru_lock does not protect.
		unsigned long pfn = page_to_pfn(page);
		unsigned long start = pfn & ~((1UL << order) - 1);
		for (unsigned long p = start; p < start + (1UL << order) && scan < nr; p++) {
			if (p == pfn || !pfn_valid(p))
				continue;
			struct page *cursor = pfn_to_page(p);
			if (page_zone(cursor) != z)
				continue;
			// Anonymous pages cannot go without a place to swap them to.
			if (PageAnon(cursor) && !PageSwapCache(cursor) && nr_swap_pages <= 0)
				continue;
			// A neighbour that cannot be isolated is simply passed over, unlike the page from the
			// tail, because nothing says that it is on a list at all. Only those taken count
			// towards scan here.
			if (__isolate_lru_page(cursor, mode, file) == 0) {
				list_move(&cursor->lru, dst);
				mem_cgroup_del_lru(cursor);
				nr_taken++;
				scan++;
			}
		}
	}
	*scanned = scan;
	return nr_taken;
}

static unsigned long isolate_pages(scan_control *sc, unsigned long nr, list_head *dst, unsigned long *scanned,
				   struct zone *z, int mode, int active, int file)
	__requires(z->lru_lock)
{
	if (scanning_global_lru(sc))
		return isolate_pages_global(nr, dst, scanned, sc->order, z, mode, active, file);
	return mem_cgroup_isolate_pages(nr, dst, scanned, sc->order, mode, z, sc->mem_cgroup, active, file);
}

static zone_reclaim_stat *get_reclaim_stat(struct zone *zone, scan_control *sc)
{
	if (scanning_global_lru(sc))
		return &zone->reclaim_stat;
	return mem_cgroup_get_reclaim_stat(sc->mem_cgroup, zone);
}

static unsigned long zone_nr_pages(struct zone *zone, scan_control *sc, enum lru_list lru)
{
	// Relies on the zone counters from NR_INACTIVE_ANON on having the same order as enum lru_list.
	// Reordering either of them would silently read the wrong counter.
	if (scanning_global_lru(sc))
		return zone_page_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + (int)lru));
	return mem_cgroup_zone_nr_pages(sc->mem_cgroup, zone, lru);
}

// Clears the active flag of the isolated pages, counting them per list.
static unsigned long clear_active_flags(list_head *page_list, unsigned long *count)
{
	// Must run before shrink_page_list(), which stops with BUG on an active page. The per-list
	// counts are taken from the state before clearing, since the caller has to subtract each page
	// from the counter of the list that it came from.
	unsigned long nr_active = 0;
	page *pg;
	list_for_each_entry(pg, page_list, lru) {
		int lru = page_is_file_cache(pg) ? LRU_INACTIVE_FILE : LRU_INACTIVE_ANON;
		if (PageActive(pg)) {
			lru += LRU_ACTIVE;
			ClearPageActive(pg);
			nr_active++;
		}
		count[lru]++;
	}
	return nr_active;
}

extern "C" int isolate_lru_page(page *page)
{
	int ret = -EBUSY;
	// The first test avoids the lock for pages that are plainly off the lists; the one under
	// lru_lock decides, because the page may have been taken in between. On success the caller
	// owns an extra reference, which putback_lru_page() drops.
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		spin_lock_irq(&zone->lru_lock);
		if (PageLRU(page) && get_page_unless_zero(page)) {
			int lru = page_lru(page);
			ret = 0;
			ClearPageLRU(page);
			del_page_from_lru_list(zone, page, (enum lru_list)lru);
		}
		spin_unlock_irq(&zone->lru_lock);
	}
	return ret;
}

extern "C" void putback_lru_page(page *page)
{
	int lru;
	// Only the evictable lists keep the active mark: a page freed from
	// the unevictable list with it set is a bad page.
	int active = TestClearPageActive(page);
	int was_unevictable = PageUnevictable(page);
	BUG_ON(PageLRU(page));
redo:
	// The mark has to go before the page is sorted again: it may have been isolated as unevictable
	// and have become evictable since, and on a second round it was set by the previous one.
	ClearPageUnevictable(page);
	if (page_evictable(page, nullptr)) {
		lru = (active ? LRU_ACTIVE : 0) + page_lru_base_type(page);
		lru_cache_add_lru(page, (enum lru_list)lru);
	} else {
		lru = LRU_UNEVICTABLE;
		add_page_to_unevictable_list(page);
		// Against munlock, which clears the mlock mark before it
		// looks for the page on a list: one of the two sees the other.
		smp_mb();
	}
	// The page may have turned evictable while it went on the list.
	if (lru == LRU_UNEVICTABLE && page_evictable(page, nullptr)) {
		// Isolating the page again takes a second reference, so one is dropped before the retry
		// and the final put_page() still balances exactly one. If the isolation fails, someone
		// else has taken the page off the list and is responsible for it.
		if (!isolate_lru_page(page)) {
			put_page(page);
			goto redo;
		}
	}
	if (was_unevictable && lru != LRU_UNEVICTABLE)
		count_vm_event(UNEVICTABLE_PGRESCUED);
	else if (!was_unevictable && lru == LRU_UNEVICTABLE)
		count_vm_event(UNEVICTABLE_PGCULLED);
	put_page(page);	// drop the isolation reference
}

// ---------------------------------------------------------------------
// Freeing isolated pages.

static inline int is_page_cache_freeable(page *page)
{
	// Two references are expected: the page cache's and that of the caller who isolated the page.
	// Buffers hold one more, so a count of 3 with private data passes, while a count of 3 without
	// it means another user.
	return page_count(page) - (page_has_private(page) ? 1 : 0) == 2;
}

static int may_write_to_queue(backing_dev_info *bdi)
{
	// Waiting on a congested device is accepted for tasks marked PF_SWAPWRITE and for a task
	// already writing to this same device; others leave the page for later instead of blocking in
	// reclaim.
	if (current->flags & PF_SWAPWRITE)
		return 1;
	if (!bdi_write_congested(bdi))
		return 1;
	if (bdi == current->backing_dev_info)
		return 1;
	return 0;
}

static void handle_write_error(address_space *mapping, page *page, int error)
{
	// The page was handed to writepage, which unlocks it, so it must be locked again, and
	// truncation may have detached it meanwhile. The error is recorded only if the page still
	// belongs to the mapping.
	lock_page_nosync(page);
	if (page_mapping(page) == mapping)
		mapping_set_error(mapping, error);
	unlock_page(page);
}

enum pageio_mode { PAGEOUT_IO_ASYNC, PAGEOUT_IO_SYNC };

// Called with the page locked. A page with extra users is kept, since it could not be freed after
// the write anyway. Without a mapping, all that can be done is to strip the buffers of a page that
// was detached while they were still attached.
static pageout_t pageout(page *page, address_space *mapping, enum pageio_mode sync_writeback)
{
	if (!is_page_cache_freeable(page))
		return PAGE_KEEP;
	if (!mapping) {
		if (page_has_private(page)) {
			if (try_to_free_buffers(page)) {
				ClearPageDirty(page);
				printk("%s: orphaned page\n", "pageout");
				return PAGE_CLEAN;
			}
		}
		return PAGE_KEEP;
	}
	if (mapping->a_ops->writepage == nullptr)
		return PAGE_ACTIVATE;
	if (!may_write_to_queue(mapping->backing_dev_info))
		return PAGE_KEEP;

	// The dirty flag is cleared before the write starts, so a store that comes during the write
	// marks the page dirty again and is not lost. If the flag was already clear, there is nothing
	// to write and the page stays locked.
	if (clear_page_dirty_for_io(page)) {
		writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = SWAP_CLUSTER_MAX;
		wbc.range_start = 0;
		wbc.range_end = LLONG_MAX;
		wbc.nonblocking = 1;
		wbc.for_reclaim = 1;

		// Set before writepage, because the write may complete before the call returns and its
		// completion looks at the flag. It is removed again below if no writeback is in progress.
		SetPageReclaim(page);
		int res = mapping->a_ops->writepage(page, &wbc);
		if (res < 0)
			handle_write_error(mapping, page, res);
		if (res == AOP_WRITEPAGE_ACTIVATE) {
			ClearPageReclaim(page);
			return PAGE_ACTIVATE;
		}
		if (PageWriteback(page) && sync_writeback == PAGEOUT_IO_SYNC)
			wait_on_page_writeback(page);
		if (!PageWriteback(page))
			ClearPageReclaim(page);
		inc_zone_page_state(page, NR_VMSCAN_WRITE);
		return PAGE_SUCCESS;
	}
	return PAGE_CLEAN;
}

extern "C" int __remove_mapping(address_space *mapping, page *page)
{
	// Detaches a locked page from its mapping. On success the count is left frozen at 0 and the
	// page belongs to the caller, who may free it directly; remove_mapping() sets it back to 1 for
	// callers that want an ordinary reference.
	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != page_mapping(page));

	spin_lock_irq(&mapping->tree_lock);
	// Freeze the count at 0 only if the cache and the caller are the sole
	// holders: speculative lookups then fail and retry.
	if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
		goto cannot_free;
	// The dirty test must follow the freeze. Tested earlier, a user could write to the page and
	// drop its reference between the two checks, and the new data would be thrown away with the
	// page.
	if (unlikely(PageDirty(page))) {
		set_page_count(page, 2);
		goto cannot_free;
	}
	if (PageSwapCache(page)) {
		// The swap entry is stored in the page's private field, which removal from the swap cache
		// clears, so it is saved first. The slot itself is released after the tree_lock is
		// dropped.
		swp_entry_t swap = {page_private(page)};
		__delete_from_swap_cache(page);
		spin_unlock_irq(&mapping->tree_lock);
		swapcache_free(swap, page);
		return 1;
	}
	__remove_from_page_cache(mapping, page);
	spin_unlock_irq(&mapping->tree_lock);
	mem_cgroup_uncharge_cache_page(page);
	return 1;
cannot_free:
	spin_unlock_irq(&mapping->tree_lock);
	return 0;
}

extern "C" int remove_mapping(address_space *mapping, page *page)
{
	if (__remove_mapping(mapping, page)) {
		set_page_count(page, 1);
		return 1;
	}
	return 0;
}

// Tries to free each page of a list that the caller has isolated. Freed pages disappear from it,
// culled ones go back through putback_lru_page(), and the rest return on page_list for the caller
// to put back, some of them marked active. Returns the number of pages freed.
static unsigned long shrink_page_list(list_head *page_list, scan_control *sc,
				      enum pageio_mode sync_writeback)
{
	LIST_HEAD(ret_pages);
	pagevec freed_pvec;
	int pgactivate = 0;
	unsigned long nr_reclaimed = 0;
	unsigned long vm_flags;

	cond_resched();
	pagevec_init(&freed_pvec, 1);
	while (!list_empty(page_list)) {
		address_space *mapping;
		page *page;
		int may_enter_fs;
		int referenced;

		cond_resched();
		page = list_entry(page_list->prev, struct page, lru);
		list_del(&page->lru);

		// The page lock is only tried, as its holder may be doing I/O for a long time. From here
		// the exits depend on the lock: "keep" is for a page that is not locked, "keep_locked" and
		// "activate_locked" for one that is.
		if (!trylock_page(page))
			goto keep;
		BUG_ON(PageActive(page));
		sc->nr_scanned++;

		if (unlikely(!page_evictable(page, nullptr)))
			goto cull_mlocked;
		if (!sc->may_unmap && page_mapped(page))
			goto keep_locked;
		// Mapped and swap cache pages count twice. They cost more to reclaim, and since
		// do_try_to_free_pages() passes nr_scanned to shrink_slab(), the caches are pressed harder
		// when such pages are met.
		if (page_mapped(page) || PageSwapCache(page))
			sc->nr_scanned++;

		may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(page) && (sc->gfp_mask & __GFP_IO));

		// Only the synchronous pass waits, and only if the allocation may enter the file system;
		// otherwise the caller could wait for I/O that needs a lock it holds itself.
		if (PageWriteback(page)) {
			if (sync_writeback == PAGEOUT_IO_SYNC && may_enter_fs)
				wait_on_page_writeback(page);
			else
				goto keep_locked;
		}

		vm_flags = 0;
		referenced = page_referenced(page, 1, nullptr, &vm_flags);
		if (sc->order <= PAGE_ALLOC_COSTLY_ORDER && referenced && page_mapping_inuse(page) &&
		    !(vm_flags & VM_LOCKED))
			goto activate_locked;

		// An anonymous page is unmapped and written to a swap slot.
		if (PageAnon(page) && !PageSwapCache(page)) {
			if (!(sc->gfp_mask & __GFP_IO))
				goto keep_locked;
			// Without a swap slot the page cannot leave memory, so it moves to the active list and
			// is not met again at once. With a slot it counts as swap cache, for which __GFP_IO is
			// enough, and that was checked just above.
			if (!add_to_swap(page))
				goto activate_locked;
			may_enter_fs = 1;
		}

		mapping = page_mapping(page);
		if (page_mapped(page) && mapping) {
			// The page has to lose its mappings before it is written or freed, so that no process
			// can change it unnoticed. SWAP_AGAIN is a passing obstacle and keeps the page
			// inactive, SWAP_FAIL activates it, and SWAP_MLOCK sends it to the unevictable list.
			switch (try_to_unmap(page, TTU_UNMAP)) {
			case SWAP_FAIL:
				goto activate_locked;
			case SWAP_AGAIN:
				goto keep_locked;
			case SWAP_MLOCK:
				goto cull_mlocked;
			case SWAP_SUCCESS:
				break;
			}
		}

		if (PageDirty(page)) {
			// A dirty page that was referenced recently is spared the write at small orders. Above
			// PAGE_ALLOC_COSTLY_ORDER it is written all the same, because one remaining page would
			// spoil the whole contiguous block.
			if (sc->order <= PAGE_ALLOC_COSTLY_ORDER && referenced)
				goto keep_locked;
			if (!may_enter_fs)
				goto keep_locked;
			if (!sc->may_writepage)
				goto keep_locked;

			switch (pageout(page, mapping, sync_writeback)) {
			case PAGE_KEEP:
				goto keep_locked;
			case PAGE_ACTIVATE:
				goto activate_locked;
			case PAGE_SUCCESS:
				// The write has unlocked the page. If it is still under way, the page goes back to
				// be met again later. If it has already finished, the page is locked anew and both
				// flags are tested again, because they could have changed before the lock was
				// taken.
				if (PageWriteback(page) || PageDirty(page))
					goto keep;
				if (!trylock_page(page))
					goto keep;
				if (PageDirty(page) || PageWriteback(page))
					goto keep_locked;
				// Read again because the page was unlocked for a while and may have been
				// truncated; the old pointer would fail the check in __remove_mapping().
				mapping = page_mapping(page);
				[[fallthrough]];
			case PAGE_CLEAN:
				break;
			}
		}

		if (page_has_private(page)) {
			if (!try_to_release_page(page, sc->gfp_mask))
				goto activate_locked;
			// A page without a mapping whose buffers were just dropped has no cache reference
			// left, so a count of 1 is the caller's own and dropping it frees the page.
			// __remove_mapping() could not be used, as it expects a mapping and a count of 2.
			if (!mapping && page_count(page) == 1) {
				unlock_page(page);
				if (put_page_testzero(page))
					goto free_it;
				// A speculative lookup holds the last reference and
				// will free the page.
				nr_reclaimed++;
				continue;
			}
		}

		if (!mapping || !__remove_mapping(mapping, page))
			goto keep_locked;

		// Nobody else holds a reference: no waiter to wake.
		__ClearPageLocked(page);
	free_it:
		nr_reclaimed++;
		// pagevec_add() returns the room left, so 0 means that the vector is full and must be
		// emptied before the next page. The remainder is freed after the loop.
		if (!pagevec_add(&freed_pvec, page)) {
			__pagevec_free(&freed_pvec);
			pagevec_reinit(&freed_pvec);
		}
		continue;

	cull_mlocked:
		// The page stays in memory: its slot would be held for nothing.
		if (PageSwapCache(page))
			try_to_free_swap(page);
		unlock_page(page);
		putback_lru_page(page);
		continue;

	activate_locked:
		// Kept in memory: a full swap wants its slot back.
		if (PageSwapCache(page) && vm_swap_full())
			try_to_free_swap(page);
		SetPageActive(page);
		pgactivate++;
	keep_locked:
		unlock_page(page);
	keep:
		list_add(&page->lru, &ret_pages);
		BUG_ON(PageLRU(page) || PageUnevictable(page));
	}
	// Hands the survivors back on the list they came from. The caller still holds a reference on
	// each, and its isolated counters still include them.
	list_splice(&ret_pages, page_list);
	if (pagevec_count(&freed_pvec))
		__pagevec_free(&freed_pvec);
	count_vm_events(PGACTIVATE, pgactivate);
	return nr_reclaimed;
}

// ---------------------------------------------------------------------
// Scanning lists.

bool inactive_anon_is_low(struct zone *zone, scan_control *sc)
{
	if (!scanning_global_lru(sc))
		return mem_cgroup_inactive_anon_is_low(sc->mem_cgroup);
	unsigned long active = zone_page_state(zone, NR_ACTIVE_ANON);
	unsigned long inactive = zone_page_state(zone, NR_INACTIVE_ANON);
	// With an inactive_ratio of 3, 100 inactive pages are too few once there are more than 300
	// active ones. A ratio of 0, as before it has been set, is treated as 1.
	return inactive * (zone->inactive_ratio ? zone->inactive_ratio : 1) < active;
}

static bool inactive_file_is_low(struct zone *zone, scan_control *sc)
{
	if (!scanning_global_lru(sc))
		return mem_cgroup_inactive_file_is_low(sc->mem_cgroup);
	return zone_page_state(zone, NR_INACTIVE_FILE) < zone_page_state(zone, NR_ACTIVE_FILE);
}

static bool inactive_list_is_low(struct zone *zone, scan_control *sc, int file)
{
	return file ? inactive_file_is_low(zone, sc) : inactive_anon_is_low(zone, sc);
}

// lru_lock held, dropped around each release of a full vector.
static void move_active_pages_to_lru(struct zone *zone, list_head *list, enum lru_list lru)
	__requires(&zone->lru_lock)
{
	unsigned long pgmoved = 0;
	pagevec pvec;
	pagevec_init(&pvec, 1);

	while (!list_empty(list)) {
		page *page = list_entry(list->prev, struct page, lru);
		// Puts isolated pages on the given list and drops the references taken at isolation. The
		// vector is released when it is full or the list has run out, so nothing is left in it at
		// the end. The references are dropped only after the pages are on the list with PageLRU
		// set.
		BUG_ON(PageLRU(page));
		SetPageLRU(page);
		list_move(&page->lru, &zone->lru[lru].list);
		mem_cgroup_add_lru_list(page, lru);
		pgmoved++;
		if (!pagevec_add(&pvec, page) || list_empty(list)) {
			spin_unlock_irq(&zone->lru_lock);
			// Too many buffer heads: those of pages reclaim
			// passes over go now, not when the pages are freed.
			if (buffer_heads_over_limit)
				pagevec_strip(&pvec);
			release_pages(pvec.pages, (int)pvec.nr, (int)pvec.cold);
			pagevec_reinit(&pvec);
			spin_lock_irq(&zone->lru_lock);
		}
	}
	__mod_zone_page_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + (int)lru), (int)pgmoved);
	if (!is_active_lru(lru))
		__count_vm_events(PGDEACTIVATE, (long)pgmoved);
}

// Moves pages from the active to the inactive list. They are isolated under lru_lock, examined
// without it, since page_referenced() has to walk the mappings, and put back under the lock again.
// Nothing is freed here; the pages become candidates for shrink_inactive_list().
void shrink_active_list(unsigned long nr_pages, struct zone *zone, scan_control *sc, int priority,
			       int file)
{
	unsigned long nr_taken, pgscanned, vm_flags;
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	zone_reclaim_stat *reclaim_stat = get_reclaim_stat(zone, sc);
	unsigned long nr_rotated = 0;

	lru_add_drain();
	spin_lock_irq(&zone->lru_lock);
	nr_taken = isolate_pages(sc, nr_pages, &l_hold, &pgscanned, zone, ISOLATE_ACTIVE, 1, file);
	if (scanning_global_lru(sc))
		atomic64_add((long)pgscanned, &zone->pages_scanned);
	reclaim_stat->recent_scanned[file] += nr_taken;
	__count_zone_vm_events(PGREFILL, zone, (long)pgscanned);
	// Isolated pages leave the list counter and enter the isolated one in the same locked section,
	// so concurrent readers such as too_many_isolated() can account for them.
	__mod_zone_page_state(zone, file ? NR_ACTIVE_FILE : NR_ACTIVE_ANON, -(int)nr_taken);
	__mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (int)nr_taken);
	spin_unlock_irq(&zone->lru_lock);

	while (!list_empty(&l_hold)) {
		cond_resched();
		page *page = list_entry(l_hold.prev, struct page, lru);
		list_del(&page->lru);

		if (unlikely(!page_evictable(page, nullptr))) {
			putback_lru_page(page);
			continue;
		}
		if (page_mapping_inuse(page) && page_referenced(page, 0, sc->mem_cgroup, &vm_flags)) {
			nr_rotated++;
			// Executable file pages stay active: they are the working
			// set that streaming I/O must not evict.
			if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
				list_add(&page->lru, &l_active);
				continue;
			}
		}
		ClearPageActive(page);
		list_add(&page->lru, &l_inactive);
	}

	spin_lock_irq(&zone->lru_lock);
	// Referenced pages count as rotated even if they are deactivated below. The ratio of rotated
	// to scanned pages tells get_scan_ratio() how much this kind of page is still in use.
	reclaim_stat->recent_rotated[file] += nr_rotated;
	move_active_pages_to_lru(zone, &l_active, (enum lru_list)(LRU_ACTIVE + file * LRU_FILE));
	move_active_pages_to_lru(zone, &l_inactive, (enum lru_list)(LRU_BASE + file * LRU_FILE));
	// Subtracts exactly what was added at isolation, including pages that went to the unevictable
	// list meanwhile. Subtracting what was put back would let the counter drift upwards and
	// eventually stall direct reclaim.
	__mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(int)nr_taken);
	spin_unlock_irq(&zone->lru_lock);
}

static int too_many_isolated(struct zone *zone, int file, scan_control *sc)
{
	// Keeps a crowd of direct reclaimers from isolating most of a list and then finding nothing to
	// scan. kswapd is exempt because the waiting tasks depend on its progress, and group scans
	// because these are the zone's counters.
	if (current_is_kswapd() || !scanning_global_lru(sc))
		return 0;
	unsigned long inactive, isolated;
	if (file) {
		inactive = zone_page_state(zone, NR_INACTIVE_FILE);
		isolated = zone_page_state(zone, NR_ISOLATED_FILE);
	} else {
		inactive = zone_page_state(zone, NR_INACTIVE_ANON);
		isolated = zone_page_state(zone, NR_ISOLATED_ANON);
	}
	return isolated > inactive;
}

static unsigned long shrink_inactive_list(unsigned long max_scan, struct zone *zone, scan_control *sc,
					  int priority, int file)
{
	LIST_HEAD(page_list);
	pagevec pvec;
	unsigned long nr_scanned = 0;
	unsigned long nr_reclaimed = 0;
	zone_reclaim_stat *reclaim_stat = get_reclaim_stat(zone, sc);
	// Big orders, or small ones once reclaim is struggling, free whole
	// blocks from both lists.
	bool lumpy = sc->order > PAGE_ALLOC_COSTLY_ORDER || (sc->order && priority < DEF_PRIORITY - 2);
	// ISOLATE_BOTH lets the neighbours of a block come from lists other than the one scanned,
	// which is why the counters below are adjusted for all four lists and not just for the one
	// asked for.
	int mode = lumpy ? ISOLATE_BOTH : ISOLATE_INACTIVE;

	while (unlikely(too_many_isolated(zone, file, sc))) {
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		// A task that is being killed should leave reclaim quickly. Reporting a full batch as
		// progress stops the callers from trying harder on its behalf.
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}

	pagevec_init(&pvec, 1);
	lru_add_drain();
	spin_lock_irq(&zone->lru_lock);
	do {
		unsigned long nr_taken, nr_scan, nr_freed;
		unsigned long count[NR_LRU_LISTS] = {};

		nr_taken = isolate_pages(sc, SWAP_CLUSTER_MAX, &page_list, &nr_scan, zone, mode, 0, file);
		// A group's own scans are not the zone's.
		if (scanning_global_lru(sc)) {
			atomic64_add((long)nr_scan, &zone->pages_scanned);
			if (current_is_kswapd())
				__count_zone_vm_events(PGSCAN_KSWAPD, zone, (long)nr_scan);
			else
				__count_zone_vm_events(PGSCAN_DIRECT, zone, (long)nr_scan);
		}
		if (nr_taken == 0)
			goto done;

		unsigned long nr_active = clear_active_flags(&page_list, count);
		__count_vm_events(PGDEACTIVATE, (long)nr_active);
		__mod_zone_page_state(zone, NR_ACTIVE_FILE, -(int)count[LRU_ACTIVE_FILE]);
		__mod_zone_page_state(zone, NR_INACTIVE_FILE, -(int)count[LRU_INACTIVE_FILE]);
		__mod_zone_page_state(zone, NR_ACTIVE_ANON, -(int)count[LRU_ACTIVE_ANON]);
		__mod_zone_page_state(zone, NR_INACTIVE_ANON, -(int)count[LRU_INACTIVE_ANON]);
		unsigned long nr_anon = count[LRU_ACTIVE_ANON] + count[LRU_INACTIVE_ANON];
		unsigned long nr_file = count[LRU_ACTIVE_FILE] + count[LRU_INACTIVE_FILE];
		__mod_zone_page_state(zone, NR_ISOLATED_ANON, (int)nr_anon);
		__mod_zone_page_state(zone, NR_ISOLATED_FILE, (int)nr_file);
		reclaim_stat->recent_scanned[0] += nr_anon;
		reclaim_stat->recent_scanned[1] += nr_file;
		spin_unlock_irq(&zone->lru_lock);

		nr_scanned += nr_scan;
		nr_freed = shrink_page_list(&page_list, sc, PAGEOUT_IO_ASYNC);

		// A lumpy pass that left pages behind waits for their writeback
		// and tries them once more.
		if (nr_freed < nr_taken && !current_is_kswapd() && lumpy &&
		    priority <= (sc->order > PAGE_ALLOC_COSTLY_ORDER ? DEF_PRIORITY : DEF_PRIORITY / 3)) {
			// Pages activated in the first pass have to lose that mark again before the second,
			// and their counts go to a separate array. The zone counters were already adjusted
			// from the first array and must not be changed twice.
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
			unsigned long again[NR_LRU_LISTS] = {};
			nr_active = clear_active_flags(&page_list, again);
			count_vm_events(PGDEACTIVATE, (long)nr_active);
			nr_freed += shrink_page_list(&page_list, sc, PAGEOUT_IO_SYNC);
		}
		nr_reclaimed += nr_freed;

		// The double-underscore event counters need interrupts off. They stay off through the
		// plain spin_lock(), and the matching spin_unlock_irq() turns them on again.
		local_irq_disable();
		if (current_is_kswapd())
			__count_vm_events(KSWAPD_STEAL, (long)nr_freed);
		__count_zone_vm_events(PGSTEAL, zone, (long)nr_freed);
		spin_lock(&zone->lru_lock);

		while (!list_empty(&page_list)) {
			page *page = list_entry(page_list.prev, struct page, lru);
			BUG_ON(PageLRU(page));
			list_del(&page->lru);
			if (unlikely(!page_evictable(page, nullptr))) {
				// putback_lru_page() may take the lru_lock itself through isolate_lru_page(), so
				// it must not be called with the lock held. The list is local to this call and
				// stays valid meanwhile.
				spin_unlock_irq(&zone->lru_lock);
				putback_lru_page(page);
				spin_lock_irq(&zone->lru_lock);
				continue;
			}
			SetPageLRU(page);
			int lru = page_lru(page);
			add_page_to_lru_list(zone, page, (enum lru_list)lru);
			// Pages that shrink_page_list() activated count as rotated: scanning them brought
			// nothing, which shifts later scans towards the other kind of page.
			if (is_active_lru((enum lru_list)lru))
				reclaim_stat->recent_rotated[is_file_lru((enum lru_list)lru)]++;
			if (!pagevec_add(&pvec, page)) {
				spin_unlock_irq(&zone->lru_lock);
				release_pages(pvec.pages, (int)pvec.nr, (int)pvec.cold);
				pagevec_reinit(&pvec);
				spin_lock_irq(&zone->lru_lock);
			}
		}
		__mod_zone_page_state(zone, NR_ISOLATED_ANON, -(int)nr_anon);
		__mod_zone_page_state(zone, NR_ISOLATED_FILE, -(int)nr_file);
	} while (nr_scanned < max_scan);

done:
	spin_unlock_irq(&zone->lru_lock);
	// Drops the isolation references still in the vector, which may be empty or partly filled,
	// whether the loop ended by its count or by finding nothing to take.
	release_pages(pvec.pages, (int)pvec.nr, (int)pvec.cold);
	return nr_reclaimed;
}

static unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan, struct zone *zone,
				 scan_control *sc, int priority)
{
	int file = is_file_lru(lru);
	// Active lists give no pages back directly, hence the 0. They are worked on only while the
	// matching inactive list is short, so a well-filled inactive list protects the active pages.
	if (is_active_lru(lru)) {
		if (inactive_list_is_low(zone, sc, file))
			shrink_active_list(nr_to_scan, zone, sc, priority, file);
		return 0;
	}
	return shrink_inactive_list(nr_to_scan, zone, sc, priority, file);
}

static void get_scan_ratio(struct zone *zone, scan_control *sc, unsigned long *percent)
{
	zone_reclaim_stat *reclaim_stat = get_reclaim_stat(zone, sc);
	unsigned long anon = zone_nr_pages(zone, sc, LRU_ACTIVE_ANON) + zone_nr_pages(zone, sc, LRU_INACTIVE_ANON);
	unsigned long file = zone_nr_pages(zone, sc, LRU_ACTIVE_FILE) + zone_nr_pages(zone, sc, LRU_INACTIVE_FILE);
	unsigned long free = zone_page_state(zone, NR_FREE_PAGES);

	// If the file pages and the free pages together do not reach the high watermark, even dropping
	// the whole file cache could not balance the zone, so the pressure goes to anonymous pages
	// alone.
	if (scanning_global_lru(sc) && unlikely(file + free <= high_wmark_pages(zone))) {
		percent[0] = 100;
		percent[1] = 0;
		return;
	}
	// Halving both numbers keeps their ratio but gives recent scans more weight. With 4000
	// anonymous pages, a history of 1200 scanned and 300 rotated becomes 600 and 150. The test
	// runs without the lock, which does no harm, since the numbers only steer a heuristic.
	if (unlikely(reclaim_stat->recent_scanned[0] > anon / 4)) {
		spin_lock_irq(&zone->lru_lock);
		reclaim_stat->recent_scanned[0] /= 2;
		reclaim_stat->recent_rotated[0] /= 2;
		spin_unlock_irq(&zone->lru_lock);
	}
	if (unlikely(reclaim_stat->recent_scanned[1] > file / 4)) {
		spin_lock_irq(&zone->lru_lock);
		reclaim_stat->recent_scanned[1] /= 2;
		reclaim_stat->recent_rotated[1] /= 2;
		spin_unlock_irq(&zone->lru_lock);
	}
	reclaim_calc::scan_fractions(sc->swappiness, reclaim_stat->recent_scanned[0],
				     reclaim_stat->recent_rotated[0], reclaim_stat->recent_scanned[1],
				     reclaim_stat->recent_rotated[1], percent);
}

void shrink_zone(int priority, struct zone *zone, scan_control *sc)
{
	unsigned long nr[NR_LRU_LISTS];
	unsigned long percent[2];
	unsigned long nr_reclaimed = sc->nr_reclaimed;
	unsigned long nr_to_reclaim = SWAP_CLUSTER_MAX;
	int noswap = 0;

	// Without swap space, or if the caller forbids swapping, anonymous pages could be scanned but
	// not freed, so all the effort goes to the file lists.
	if (!sc->may_swap || !nr_swap_pages_free()) {
		noswap = 1;
		percent[0] = 0;
		percent[1] = 100;
	} else {
		get_scan_ratio(zone, sc, percent);
	}

	for (int l = 0; l < LRU_UNEVICTABLE; l++) {
		int file = is_file_lru((enum lru_list)l);
		unsigned long scan = zone_nr_pages(zone, sc, (enum lru_list)l);
		scan = reclaim_calc::scan_count(scan, priority, percent[file], noswap);
		// The saved count lives with the zone or with the group, depending on the scan, so that
		// one kind of reclaim does not use up what the other has saved.
		unsigned long *saved = scanning_global_lru(sc) ? &zone->lru[l].nr_saved_scan
							      : mem_cgroup_nr_saved_scan(sc->mem_cgroup, zone, (enum lru_list)l);
		nr[l] = reclaim_calc::take_quota(saved, scan);
	}

	// Takes the lists in turn, a batch at a time, so that they age side by side. Active anonymous
	// pages do not keep the loop alive: if just that list has quota left, the rest is dropped, as
	// scanning it frees nothing by itself.
	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int l = 0; l < LRU_UNEVICTABLE; l++) {
			if (nr[l]) {
				unsigned long nr_to_scan = nr[l] < SWAP_CLUSTER_MAX ? nr[l] : SWAP_CLUSTER_MAX;
				nr[l] -= nr_to_scan;
				nr_reclaimed += shrink_list((enum lru_list)l, nr_to_scan, zone, sc, priority);
			}
		}
		// Enough for the request: stop early unless kswapd, which must
		// bring the zone to its watermark.
		if (nr_reclaimed > nr_to_reclaim && priority < DEF_PRIORITY && !current_is_kswapd())
			break;
	}
	sc->nr_reclaimed = nr_reclaimed;

	// Refills a short inactive anonymous list even if the loop above did not get to it, so that
	// pages have time to be referenced there before they are considered for swap.
	if (inactive_anon_is_low(zone, sc) && nr_swap_pages_free())
		shrink_active_list(SWAP_CLUSTER_MAX, zone, sc, priority, 0);

	throttle_vm_writeout(sc->gfp_mask);
}

// Pages isolated by reclaim on other processors count: they go back to
// the lists or are freed, and without them a zone that several reclaimers
// have emptied looks scanned through and is given up.
extern "C" unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE) +
			   zone_page_state(zone, NR_ISOLATED_FILE);
	if (nr_swap_pages_free())
		nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON) +
		      zone_page_state(zone, NR_ISOLATED_ANON);
	return nr;
}

extern "C" unsigned long global_reclaimable_pages(void)
{
	unsigned long nr = global_page_state(NR_ACTIVE_FILE) + global_page_state(NR_INACTIVE_FILE);
	if (nr_swap_pages_free())
		nr += global_page_state(NR_ACTIVE_ANON) + global_page_state(NR_INACTIVE_ANON);
	return nr;
}

// Beyond help while reclaim has scanned six times what the zone could
// give. The mark alone is not enough: set while swap was full, when
// anonymous pages did not count, it would outlive the slots freed since,
// and the zone would be skipped with its anonymous pages swappable again
// until the next free into it.
bool zone_unreclaimable(struct zone *zone)
{
	if (!test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags))
		return false;
	// A zone with 1000 reclaimable pages is given up at 6000 scanned pages. If more pages become
	// reclaimable, the limit rises with them and the mark is cleared here.
	if (zone_pages_scanned(zone) < zone_reclaimable_pages(zone) * 6) {
		clear_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
		return false;
	}
	return true;
}

static void shrink_zones(int priority, zonelist *zonelist, scan_control *sc, nodemask_t *nodemask)
{
	enum zone_type high_zoneidx = gfp_zone(sc->gfp_mask);
	struct zone *zone;
	zoneref *z;

	// Assumes the worst until a zone is really worked on. The flag therefore stays set if the
	// zones were empty, forbidden by the cpuset or given up, and do_try_to_free_pages() then
	// neither waits nor reports late progress.
	sc->all_unreclaimable = 1;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, high_zoneidx, nodemask) {
		if (!populated_zone(zone))
			continue;
		if (scanning_global_lru(sc)) {
			if (!cpuset_node_allowed_hardwall(zone->zone_pgdat->node_id, GFP_KERNEL))
				continue;
			if (zone->prev_priority > priority)
				zone->prev_priority = priority;
			// At DEF_PRIORITY, the lightest pass, even a zone marked as given up is scanned, which
			// gives it a chance to show that it has recovered.
			if (zone_unreclaimable(zone) && priority != DEF_PRIORITY)
				continue;
		} else {
			mem_cgroup_note_reclaim_priority(sc->mem_cgroup, priority);
		}
		sc->all_unreclaimable = 0;
		shrink_zone(priority, zone, sc);
	}
}

// The common loop of allocator and group reclaim. Each round lowers the priority, which makes
// shrink_zone() scan a larger share of the lists, until swap_cluster_max pages are reclaimed or
// priority 0 is done. A return of 0 tells the caller that no progress was made.
static unsigned long do_try_to_free_pages(zonelist *zonelist, scan_control *sc, nodemask_t *nodemask)
{
	int priority;
	unsigned long ret = 0;
	unsigned long total_scanned = 0;
	reclaim_state *rs = current->reclaim_state;
	unsigned long lru_pages = 0;
	zoneref *z;
	struct zone *zone;
	enum zone_type high_zoneidx = gfp_zone(sc->gfp_mask);
	unsigned long writeback_threshold;

	// A group over its limit is no stall of the page allocator.
	if (scanning_global_lru(sc)) {
		count_vm_event(ALLOCSTALL);
		for_each_zone_zonelist_nodemask(zone, z, zonelist, high_zoneidx, nodemask)
			if (cpuset_node_allowed_hardwall(zone->zone_pgdat->node_id, GFP_KERNEL))
				lru_pages += zone_reclaimable_pages(zone);
	}

	for (priority = DEF_PRIORITY; priority >= 0; priority--) {
		sc->nr_scanned = 0;
		// The last pass spares no one, not even the token's holder.
		if (!priority)
			disable_swap_token();
		shrink_zones(priority, zonelist, sc, nodemask);
		// A group's limit is not helped by shrinking the caches.
		if (scanning_global_lru(sc)) {
			shrink_slab(sc->nr_scanned, sc->gfp_mask, lru_pages);
			if (rs) {
				// Pages freed by the slab allocator on behalf of this task are gathered in its
				// reclaim_state. The number is cleared once added, or the next round would count
				// it again.
				sc->nr_reclaimed += rs->reclaimed_slab;
				rs->reclaimed_slab = 0;
			}
		}
		total_scanned += sc->nr_scanned;
		if (sc->nr_reclaimed >= (unsigned long)sc->swap_cluster_max) {
			ret = sc->nr_reclaimed;
			goto out;
		}

		// Scanning far more than freeing: wake the flushers and let
		// the dirty pages get written.
		writeback_threshold = (unsigned long)sc->swap_cluster_max + (unsigned long)sc->swap_cluster_max / 2;
		if (total_scanned > writeback_threshold) {
			// Every device with dirty inodes: the pages found dirty may
			// be any file system's.
			wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned);
			// Starts as 0 in laptop mode, where writing would wake the disk. Once scanning has
			// outrun the threshold, freeing memory matters more; for a swap_cluster_max of 32 that
			// is beyond 48 scanned pages.
			sc->may_writepage = 1;
		}
		if (!sc->all_unreclaimable && sc->nr_scanned && priority < DEF_PRIORITY - 2)
			congestion_wait(BLK_RW_ASYNC, HZ / 10);
	}
	if (!sc->all_unreclaimable && scanning_global_lru(sc)) {
		ret = sc->nr_reclaimed;
		// Nothing freed here, but pages that kswapd or another task has
		// isolated, or that are under write-out, come free shortly: the
		// allocator is to wait and retry, not kill. A zone scanned six
		// times over since its last free is given up.
		if (!ret)
			for_each_zone_zonelist_nodemask(zone, z, zonelist, high_zoneidx, nodemask)
				if (populated_zone(zone) &&
				    cpuset_node_allowed_hardwall(zone->zone_pgdat->node_id, GFP_KERNEL) &&
				    zone_pages_scanned(zone) < zone_reclaimable_pages(zone) * 6) {
					ret = 1;
					break;
				}
	}
out:
	// After a full run the loop leaves priority at -1, which is not a valid level to record. The
	// value reached is kept with the zones or the group as a measure of how hard reclaim had to
	// work.
	if (priority < 0)
		priority = 0;
	if (!scanning_global_lru(sc)) {
		mem_cgroup_record_reclaim_priority(sc->mem_cgroup, priority);
		return ret;
	}
	for_each_zone_zonelist_nodemask(zone, z, zonelist, high_zoneidx, nodemask) {
		if (!populated_zone(zone) || !cpuset_node_allowed_hardwall(zone->zone_pgdat->node_id, GFP_KERNEL))
			continue;
		zone->prev_priority = priority;
	}
	return ret;
}

extern "C" unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask *nodemask)
{
	scan_control sc = {};
	sc.gfp_mask = gfp_mask;
	sc.may_writepage = !laptop_mode;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.may_unmap = 1;
	sc.may_swap = 1;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	return do_try_to_free_pages(zonelist, &sc, (nodemask_t *)nodemask);
}

// A scan of one memory group's lists, for its limit or its soft limit.
static scan_control mem_cgroup_scan(mem_cgroup *mem, gfp_t gfp_mask, bool noswap, unsigned int swappiness)
{
	scan_control sc = {};
	// The caller's flags decide how reclaim may behave, such as whether it may do I/O. The
	// remaining bits come from GFP_HIGHUSER_MOVABLE, because the zones to scan are those where the
	// group's pages may lie, not those that suit the caller's allocation.
	sc.gfp_mask = (gfp_mask & GFP_RECLAIM_MASK) | (GFP_HIGHUSER_MOVABLE & ~GFP_RECLAIM_MASK);
	sc.may_writepage = !laptop_mode;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.may_unmap = 1;
	sc.may_swap = !noswap;
	sc.swappiness = (int)swappiness;
	sc.mem_cgroup = mem;
	return sc;
}

extern "C" unsigned long try_to_free_mem_cgroup_pages(mem_cgroup *mem, gfp_t gfp_mask, bool noswap,
						      unsigned int swappiness)
{
	scan_control sc = mem_cgroup_scan(mem, gfp_mask, noswap, swappiness);
	zonelist *zl = NODE_DATA(0)->node_zonelists;
	return do_try_to_free_pages(zl, &sc, nullptr);
}

// One zone of the group at once, at the lowest priority: the soft-limit
// pass of kswapd takes from the zone it balances, nothing else.
extern "C" unsigned long mem_cgroup_shrink_node_zone(mem_cgroup *mem, gfp_t gfp_mask, bool noswap,
						     unsigned int swappiness, struct zone *zone, int nid)
{
	scan_control sc = mem_cgroup_scan(mem, gfp_mask, noswap, swappiness);
	(void)nid;	/* one node */
	shrink_zone(0, zone, &sc);
	return sc.nr_reclaimed;
}

// ---------------------------------------------------------------------
// Unevictable rescans.

static void check_move_unevictable_page(page *page, struct zone *zone) __requires(zone->lru_lock)
{
retry:
	// The mark is cleared first and restored if the page is still unevictable. After the page is
	// back on the unevictable list it is tested once more, since it may have become evictable in
	// between and nobody else would then come to move it.
	ClearPageUnevictable(page);
	if (page_evictable(page, nullptr)) {
		int l = page_lru_base_type(page);
		__dec_zone_state(zone, NR_UNEVICTABLE);
		list_move(&page->lru, &zone->lru[l].list);
		mem_cgroup_move_lists(page, LRU_UNEVICTABLE, (enum lru_list)l);
		__inc_zone_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + l));
		__count_vm_event(UNEVICTABLE_PGRESCUED);
	} else {
		SetPageUnevictable(page);
		list_move(&page->lru, &zone->lru[LRU_UNEVICTABLE].list);
		mem_cgroup_rotate_lru_list(page, LRU_UNEVICTABLE);
		if (page_evictable(page, nullptr))
			goto retry;
	}
}

// The lock follows the pages from zone to zone, which the analysis cannot follow.
extern "C" void scan_mapping_unevictable_pages(address_space *mapping) __no_lock_analysis
{
	unsigned long next = 0;
	// Rounds up to whole pages: with 4096-byte pages a size of 4097 gives 2, and an empty file
	// gives 0, so the loop is not entered.
	unsigned long end = (unsigned long)((i_size_read(mapping->host) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	pagevec pvec;

	if (mapping->nrpages == 0)
		return;
	pagevec_init(&pvec, 0);
	while (next < end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		struct zone *zone = nullptr;
		int pg_scanned = 0;
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			page *page = pvec.pages[i];
			unsigned long page_index = page->index;
			struct zone *pagezone = page_zone(page);
			pg_scanned++;
			// The index can jump over holes in the file: after pages 3 and 7 the next lookup
			// starts at 8. The unconditional increment guarantees progress even for a page whose
			// index is lower than expected.
			if (page_index > next)
				next = page_index;
			next++;
			// The lock is changed only when the zone changes, so a run of pages from one zone
			// costs a single acquisition. It is dropped before pagevec_release() gives back the
			// references from the lookup.
			if (pagezone != zone) {
				if (zone)
					spin_unlock_irq(&zone->lru_lock);
				zone = pagezone;
				spin_lock_irq(&zone->lru_lock);
			}
			if (PageLRU(page) && PageUnevictable(page))
				check_move_unevictable_page(page, zone);
		}
		if (zone)
			spin_unlock_irq(&zone->lru_lock);
		pagevec_release(&pvec);
		count_vm_events(UNEVICTABLE_PGSCANNED, pg_scanned);
	}
}

#define SCAN_UNEVICTABLE_BATCH_SIZE 16

static void scan_zone_unevictable_pages(struct zone *zone)
{
	list_head *l_unevictable = &zone->lru[LRU_UNEVICTABLE].list;
	unsigned long scan;
	// The number is read once as the limit of the pass. Pages that stay unevictable return to the
	// head of the list, so without a limit the scan from the tail would go round for ever.
	unsigned long nr_to_scan = zone_page_state(zone, NR_UNEVICTABLE);

	while (nr_to_scan > 0) {
		// Small batches bound the time for which interrupts are off and the lru_lock is held. With
		// 40 pages the passes take 16, 16 and 8.
		unsigned long batch_size = nr_to_scan < SCAN_UNEVICTABLE_BATCH_SIZE ? nr_to_scan : SCAN_UNEVICTABLE_BATCH_SIZE;
		spin_lock_irq(&zone->lru_lock);
		for (scan = 0; scan < batch_size && !list_empty(l_unevictable); scan++) {
			page *page = list_entry(l_unevictable->prev, struct page, lru);
			if (!trylock_page(page))
				continue;
			if (likely(PageLRU(page) && PageUnevictable(page)))
				check_move_unevictable_page(page, zone);
			unlock_page(page);
		}
		spin_unlock_irq(&zone->lru_lock);
		nr_to_scan -= batch_size;
	}
}

// The "scan_unevictable_pages" sysctl after its value was stored.
extern "C" int scan_unevictable_handler(int write)
{
	if (write && scan_unevictable_pages) {
		struct zone *zone;
		for_each_populated_zone(zone)
			scan_zone_unevictable_pages(zone);
	}
	// The value is a trigger and not a setting, so it goes back to 0 after use and a later read of
	// the variable finds 0.
	scan_unevictable_pages = 0;
	return 0;
}

// The node attribute: reading shows 0; writing a non-zero number rescans
// the node's zones. Always one byte consumed.
extern "C" ssize_t read_scan_unevictable_node(char *buf)
{
	buf[0] = '0';
	buf[1] = '\n';
	return 2;
}

extern "C" ssize_t write_scan_unevictable_node(int nid, const char *buf, size_t count)
{
	char *end;
	unsigned long res = simple_strtoul(buf, &end, 10);
	// Input without digits leaves end at buf and is ignored, as is a plain 0; a number such as 1
	// starts the rescan.
	if (end != buf && res) {
		pg_data_t *pgdat = NODE_DATA(nid);
		for (int i = 0; i < pgdat->nr_zones; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (populated_zone(zone))
				scan_zone_unevictable_pages(zone);
		}
	}
	return 1;
}

static ssize_t scan_unevictable_show(sys_device *, sysdev_attribute *, char *buf)
{
	return read_scan_unevictable_node(buf);
}

static ssize_t scan_unevictable_store(sys_device *dev, sysdev_attribute *, const char *buf, size_t count)
{
	return write_scan_unevictable_node((int)dev->id, buf, count);
}

// Defines attr_scan_unevictable_pages, which the two functions below add to a node's device and
// remove from it. Mode 0644 lets everybody read the file but only its owner write to it.
static SYSDEV_ATTR(scan_unevictable_pages, 0644, scan_unevictable_show, scan_unevictable_store);

extern "C" int scan_unevictable_register_node(sys_device *node)
{
	return sysdev_create_file(node, &attr_scan_unevictable_pages);
}

extern "C" void scan_unevictable_unregister_node(sys_device *node)
{
	sysdev_remove_file(node, &attr_scan_unevictable_pages);
}
