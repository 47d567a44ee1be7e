// Removing pages from the page cache: truncation (every page of a range,
// waiting for locks and writeback, zeroing a partial tail), invalidation
// of clean idle pages, and the stronger invalidation direct I/O needs.
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/pagemap.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"

extern "C" void do_invalidatepage(page *page, unsigned long offset)
{
	void (*invalidatepage)(struct page *, unsigned long) = page->mapping->a_ops->invalidatepage;
	if (!invalidatepage)
		invalidatepage = block_invalidatepage;
	(*invalidatepage)(page, offset);
}

static inline void truncate_partial_page(page *page, unsigned partial)
{
	memset((char *)page_address(page) + partial, 0, PAGE_CACHE_SIZE - partial);
	if (page_has_private(page))
		do_invalidatepage(page, partial);
}

extern "C" void cancel_dirty_page(page *page, unsigned int account_size)
{
	if (TestClearPageDirty(page)) {
		address_space *mapping = page->mapping;
		if (mapping && mapping_cap_account_dirty(mapping)) {
			dec_zone_page_state(page, NR_FILE_DIRTY);
			dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
		}
	}
}

// A page leaving the cache loses its mlocked state and, unless reclaim
// holds it, leaves the unevictable list: whoever still holds a reference
// would otherwise keep it there, counted as unevictable.
static void clear_page_mlock(page *page)
{
	if (TestClearPageMlocked(page))
		__clear_page_mlock(page);
}

extern "C" int truncate_inode_page(address_space *mapping, page *page)
{
	if (page_mapped(page))
		unmap_mapping_range(mapping, (loff_t)page->index << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE, 0);
	if (page->mapping != mapping)
		return -EIO;
	if (page_has_private(page))
		do_invalidatepage(page, 0);
	cancel_dirty_page(page, PAGE_CACHE_SIZE);
	clear_page_mlock(page);
	remove_from_page_cache(page);
	ClearPageMappedToDisk(page);
	put_page(page);	// the page cache's reference
	return 0;
}

extern "C" int generic_error_remove_page(address_space *mapping, page *page)
{
	if (!mapping)
		return -EINVAL;
	if (!S_ISREG(mapping->host->i_mode))
		return -EIO;
	return truncate_inode_page(mapping, page);
}

extern "C" int invalidate_inode_page(page *page)
{
	address_space *mapping = page_mapping(page);
	if (!mapping)
		return 0;
	if (PageDirty(page) || PageWriteback(page))
		return 0;
	if (page_mapped(page))
		return 0;
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, 0))
		return 0;
	clear_page_mlock(page);
	int ret = remove_mapping(mapping, page);
	return ret;
}

extern "C" void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
	const unsigned long start = (unsigned long)((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	const unsigned partial = (unsigned)(lstart & (PAGE_CACHE_SIZE - 1));
	pagevec pvec;
	unsigned long next;
	unsigned long end;

	if (mapping_nrpages(mapping) == 0)
		return;

	BUG_ON((lend & (PAGE_CACHE_SIZE - 1)) != (PAGE_CACHE_SIZE - 1));
	end = (unsigned long)(lend >> PAGE_CACHE_SHIFT);

	pagevec_init(&pvec, 0);
	next = start;
	while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			page *page = pvec.pages[i];
			unsigned long page_index = page->index;
			if (page_index > end) {
				next = page_index;
				break;
			}
			if (page_index > next)
				next = page_index;
			next++;
			if (!trylock_page(page))
				continue;
			if (PageWriteback(page)) {
				unlock_page(page);
				continue;
			}
			(void)truncate_inode_page(mapping, page);
			unlock_page(page);
		}
		pagevec_release(&pvec);
		cond_resched();
	}

	if (partial) {
		page *page = find_lock_page(mapping, start - 1);
		if (page) {
			wait_on_page_writeback(page);
			truncate_partial_page(page, partial);
			unlock_page(page);
			put_page(page);
		}
	}

	next = start;
	for (;;) {
		cond_resched();
		if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
			if (next == start)
				break;
			// Pages may have appeared behind the cursor.
			next = start;
			continue;
		}
		if (pvec.pages[0]->index > end) {
			pagevec_release(&pvec);
			break;
		}
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			page *page = pvec.pages[i];
			if (page->index > end)
				break;
			lock_page(page);
			wait_on_page_writeback(page);
			(void)truncate_inode_page(mapping, page);
			if (page->index > next)
				next = page->index;
			next++;
			unlock_page(page);
		}
		pagevec_release(&pvec);
	}
}

extern "C" void truncate_inode_pages(address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

extern "C" unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start,
						  unsigned long end)
{
	pagevec pvec;
	unsigned long next = start;
	unsigned long ret = 0;

	pagevec_init(&pvec, 0);
	while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			page *page = pvec.pages[i];
			// The index of an unlocked page is read without its lock;
			// the reference pins the page.
			unsigned long index = page->index;
			// The batch may reach past the range, after a hole or a
			// page locked elsewhere: those pages are not the caller's.
			if (index > end) {
				next = index;
				break;
			}
			int lock_failed = !trylock_page(page);
			if (index > next)
				next = index;
			next++;
			if (lock_failed)
				continue;
			ret += (unsigned long)invalidate_inode_page(page);
			unlock_page(page);
			if (next > end)
				break;
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	return ret;
}

// Removes a page for direct I/O; 1 when it left the cache.
static int invalidate_complete_page2(address_space *mapping, page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
		return 0;

	bool was_mlocked;
	{
		spin_guard_irq g(&mapping->tree_lock);
		if (PageDirty(page))
			return 0;
		was_mlocked = TestClearPageMlocked(page);
		if (was_mlocked)
			count_cleared_mlock(page);
		BUG_ON(page_has_private(page));
		__remove_from_page_cache(mapping, page);
	}
	mem_cgroup_uncharge_cache_page(page);
	// The list move takes the zone's lock with interrupts: only once
	// tree_lock is released.
	if (was_mlocked)
		putback_cleared_mlock_page(page);
	put_page(page);
	return 1;
}

static int do_launder_page(address_space *mapping, page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || mapping->a_ops->launder_page == nullptr)
		return 0;
	return mapping->a_ops->launder_page(page);
}

extern "C" int invalidate_inode_pages2_range(address_space *mapping, unsigned long start,
					     unsigned long end)
{
	pagevec pvec;
	unsigned long next = start;
	int ret = 0;
	int did_range_unmap = 0;
	int wrapped = 0;

	pagevec_init(&pvec, 0);
	while (next <= end && !wrapped) {
		unsigned long want = end - next;
		if (want > PAGEVEC_SIZE - 1)
			want = PAGEVEC_SIZE - 1;
		if (!pagevec_lookup(&pvec, mapping, next, (unsigned)want + 1))
			break;
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			page *page = pvec.pages[i];
			unsigned long page_index;

			lock_page(page);
			if (page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			page_index = page->index;
			next = page_index + 1;
			if (next == 0)
				wrapped = 1;
			if (page_index > end) {
				unlock_page(page);
				break;
			}
			wait_on_page_writeback(page);
			if (page_mapped(page)) {
				if (!did_range_unmap) {
					unmap_mapping_range(mapping, (loff_t)page_index << PAGE_CACHE_SHIFT,
							    (loff_t)(end - page_index + 1) << PAGE_CACHE_SHIFT, 0);
					did_range_unmap = 1;
				} else {
					unmap_mapping_range(mapping, (loff_t)page_index << PAGE_CACHE_SHIFT,
							    PAGE_CACHE_SIZE, 0);
				}
			}
			BUG_ON(page_mapped(page));
			int ret2 = do_launder_page(mapping, page);
			if (ret2 == 0) {
				if (!invalidate_complete_page2(mapping, page))
					ret2 = -EBUSY;
			}
			if (ret2 < 0)
				ret = ret2;
			unlock_page(page);
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	return ret;
}

extern "C" int invalidate_inode_pages2(address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}

extern "C" void truncate_pagecache(inode *inode, loff_t old, loff_t new_size)
{
	// Not only when shrinking: a failed write past the end truncates to
	// the unchanged size to drop the pages it instantiated there.
	(void)old;
	address_space *mapping = inode->i_mapping;
	loff_t holebegin = (new_size + PAGE_CACHE_SIZE - 1) & ~(loff_t)(PAGE_CACHE_SIZE - 1);
	// Unmap twice: a private copy may be made from a page between the
	// first unmap and the truncation.
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, new_size);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

extern "C" int vmtruncate(inode *inode, loff_t offset)
{
	loff_t oldsize;
	TRY(inode_newsize_ok(inode, offset));
	oldsize = inode->i_size;
	i_size_write(inode, offset);
	truncate_pagecache(inode, oldsize, offset);
	if (inode->i_op->truncate)
		inode->i_op->truncate(inode);
	return 0;
}
