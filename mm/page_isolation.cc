// Migrate types: the pageblock bits, stealing free blocks from other
// types, the reserve pageblocks kept as a last resort, and isolation of
// pageblocks from the allocator.
#include "mm/page_alloc_internal.h"
#include "vorix/bug.h"
#include "vorix/errno.h"

// The types a request may steal from, in order.
static const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	[MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
	[MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
	[MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
};

extern "C" unsigned long get_pageblock_flags_group(page *page, int start_bitidx, int end_bitidx)
{
	return read_pageblock_bits(page, (unsigned)start_bitidx, (unsigned)(end_bitidx - start_bitidx + 1));
}

extern "C" void set_pageblock_flags_group(page *page, unsigned long flags, int start_bitidx,
					  int end_bitidx)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long *bitmap = pfn_to_pageblock_bitmap(pfn);
	unsigned long bitidx = pfn_to_bitidx(pfn);
	unsigned long value = 1;

	for (int i = start_bitidx; i <= end_bitidx; i++, value <<= 1) {
		if (flags & value)
			__set_bit((long)(bitidx + i), bitmap);
		else
			__clear_bit((long)(bitidx + i), bitmap);
	}
}

extern "C" int get_pageblock_migratetype(page *page) { return pageblock_migratetype(page); }

extern "C" void set_pageblock_migratetype(page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled))
		migratetype = MIGRATE_UNMOVABLE;
	set_pageblock_flags_group(page, (unsigned long)migratetype, PB_migrate, PB_migrate_end);
}

// Moves every free block in [start_page, end_page] to the lists of
// migratetype; the number of pages moved.
static int move_freepages(struct zone *zone, page *start_page, page *end_page, int migratetype)
	__requires(zone->lock)
{
	int pages_moved = 0;

	BUG_ON(page_zone(start_page) != page_zone(end_page));
	for (page *page = start_page; page <= end_page;) {
		if (!PageBuddy(page)) {
			page++;
			continue;
		}
		unsigned long order = page_private(page);
		list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
		page += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

extern "C" int move_freepages_block(struct zone *zone, page *page, int migratetype) __requires(zone->lock)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
	struct page *start_page = pfn_to_page(start_pfn);

	// Only the part of a pageblock inside the zone.
	if (start_pfn < zone->zone_start_pfn)
		start_page = page;
	if (end_pfn >= zone_end_pfn(zone))
		return 0;
	return move_freepages(zone, start_page, pfn_to_page(end_pfn), migratetype);
}

// The fallback search: the largest free block of another type first, so
// that whole pageblocks change type rather than small pieces of many.
static page *__rmqueue_fallback(struct zone *zone, int order, int start_migratetype) __requires(zone->lock)
{
	for (int current_order = MAX_ORDER - 1; current_order >= order; --current_order) {
		for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
			int migratetype = fallbacks[start_migratetype][i];
			free_area *area = &zone->free_area[current_order];

			if (list_empty(&area->free_list[migratetype]))
				continue;
			page *page = list_entry(area->free_list[migratetype].next, struct page, lru);
			area->nr_free--;

			// Take over the whole pageblock when the block is large, the
			// request is reclaimable or grouping is off.
			if (unlikely(current_order >= pageblock_order / 2) ||
			    start_migratetype == MIGRATE_RECLAIMABLE ||
			    page_group_by_mobility_disabled) {
				int pages = move_freepages_block(zone, page, start_migratetype);
				if (pages >= (1 << (pageblock_order - 1)) ||
				    page_group_by_mobility_disabled)
					set_pageblock_migratetype(page, start_migratetype);
				migratetype = start_migratetype;
			}

			list_del(&page->lru);
			rmv_page_order(page);
			if (current_order >= pageblock_order) {
				for (unsigned long b = 0; b < (1UL << (current_order - pageblock_order)); b++)
					set_pageblock_migratetype(page + b * pageblock_nr_pages,
								  start_migratetype);
			}
			expand(zone, page, order, current_order, area, migratetype);
			return page;
		}
	}
	return nullptr;
}

extern "C" page *__rmqueue(struct zone *zone, unsigned int order, int migratetype) __requires(zone->lock)
{
	page *page = __rmqueue_smallest(zone, order, migratetype);

	if (unlikely(!page) && migratetype != MIGRATE_RESERVE) {
		page = __rmqueue_fallback(zone, (int)order, migratetype);
		if (!page)
			page = __rmqueue_smallest(zone, order, MIGRATE_RESERVE);
	}
	return page;
}

// Keeps up to two movable pageblocks as the reserve that only the last
// resort of an allocation may use, enough for the min watermark. Called
// under the zone lock whenever the watermarks change.
extern "C" void setup_zone_migrate_reserve(struct zone *zone) __requires(zone->lock)
{
	unsigned long start_pfn = zone->zone_start_pfn;
	unsigned long end_pfn = start_pfn + zone->spanned_pages;
	unsigned long reserve =
		ALIGN(min_wmark_pages(zone), pageblock_nr_pages) >> pageblock_order;

	reserve = min(2UL, reserve);
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		page *page = pfn_to_page(pfn);
		if (PageReserved(page))
			continue;

		int block_migratetype = get_pageblock_migratetype(page);
		if (reserve > 0 && block_migratetype == MIGRATE_RESERVE) {
			reserve--;
			continue;
		}
		if (reserve > 0 && block_migratetype == MIGRATE_MOVABLE) {
			set_pageblock_migratetype(page, MIGRATE_RESERVE);
			move_freepages_block(zone, page, MIGRATE_RESERVE);
			reserve--;
			continue;
		}
		// More reserve than needed: give it back.
		if (block_migratetype == MIGRATE_RESERVE) {
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
			move_freepages_block(zone, page, MIGRATE_MOVABLE);
		}
	}
}

extern "C" int set_migratetype_isolate(page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;
	int ret = -EBUSY;

	spin_lock_irqsave(&zone->lock, flags);
	if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE || zone_idx(zone) == ZONE_MOVABLE) {
		set_pageblock_migratetype(page, MIGRATE_ISOLATE);
		move_freepages_block(zone, page, MIGRATE_ISOLATE);
		ret = 0;
	}
	spin_unlock_irqrestore(&zone->lock, flags);
	// No page of the block may stay on a processor's list.
	if (!ret)
		drain_all_pages();
	return ret;
}

extern "C" void unset_migratetype_isolate(page *page)
{
	struct zone *zone = page_zone(page);
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE) {
		set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		move_freepages_block(zone, page, MIGRATE_MOVABLE);
		// A wholly free block was kept from merging with its neighbours
		// while isolated; free it again so that it merges now.
		struct page *first = pfn_to_page(page_to_pfn(page) & ~(pageblock_nr_pages - 1));
		if (page_zone(first) == zone && PageBuddy(first) &&
		    page_private(first) >= pageblock_order) {
			unsigned int order = (unsigned int)page_private(first);
			list_del(&first->lru);
			zone->free_area[order].nr_free--;
			rmv_page_order(first);
			__free_one_page(first, zone, order, MIGRATE_MOVABLE);
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

extern "C" int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn;

	BUG_ON(start_pfn & (pageblock_nr_pages - 1));
	BUG_ON(end_pfn & (pageblock_nr_pages - 1));
	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (set_migratetype_isolate(pfn_to_page(pfn)))
			goto undo;
	}
	return 0;
undo:
	for (unsigned long p = start_pfn; p < pfn; p += pageblock_nr_pages)
		unset_migratetype_isolate(pfn_to_page(p));
	return -EBUSY;
}

extern "C" int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn)
{
	BUG_ON(start_pfn & (pageblock_nr_pages - 1));
	BUG_ON(end_pfn & (pageblock_nr_pages - 1));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		page *page = pfn_to_page(pfn);
		if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
			unset_migratetype_isolate(page);
	}
	return 0;
}

// Every page of the range is free in the buddy lists or was freed while
// isolated (count 0, private = isolate).
static bool range_is_isolated(unsigned long pfn, unsigned long end_pfn)
{
	while (pfn < end_pfn) {
		page *page = pfn_to_page(pfn);
		if (PageBuddy(page)) {
			pfn += 1UL << page_private(page);
		} else if (page_count(page) == 0 && page_private(page) == MIGRATE_ISOLATE) {
			pfn += 1;
		} else {
			return false;
		}
	}
	return true;
}

extern "C" int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long pfn;
	unsigned long flags;

	if (start_pfn >= end_pfn)
		return -EBUSY;
	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (get_pageblock_migratetype(pfn_to_page(pfn)) != MIGRATE_ISOLATE)
			return -EBUSY;
	}
	struct zone *zone = page_zone(pfn_to_page(start_pfn));
	spin_lock_irqsave(&zone->lock, flags);
	bool ok = range_is_isolated(start_pfn, end_pfn);
	spin_unlock_irqrestore(&zone->lock, flags);
	return ok ? 0 : -EBUSY;
}
