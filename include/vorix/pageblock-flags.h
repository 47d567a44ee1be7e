#pragma once
// Pageblocks (512 pages) and their flag bits: each carries a migrate
// type in three bits of its memory section's bitmap. Allocation steals
// between types in a fixed order and a range of pageblocks can be
// isolated from the allocator (mm/page_isolation.cc).
#include "vorix/mmzone.h"

enum pageblock_bits {
	PB_migrate = 0,
	PB_migrate_end = PB_migrate + 3 - 1,	/* the type takes bits 0-2 */
	NR_PAGEBLOCK_BITS,
};

struct page;

__BEGIN_C
unsigned long get_pageblock_flags_group(page *page, int start_bitidx, int end_bitidx);
void set_pageblock_flags_group(page *page, unsigned long flags, int start_bitidx, int end_bitidx);
int get_pageblock_migratetype(page *page);
void set_pageblock_migratetype(page *page, int migratetype);
int move_freepages_block(struct zone *zone, page *page, int migratetype) __requires(zone->lock);
void setup_zone_migrate_reserve(struct zone *zone) __requires(zone->lock);

[[nodiscard]] int set_migratetype_isolate(page *page);
void unset_migratetype_isolate(page *page);
[[nodiscard]] int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn);
[[nodiscard]] int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn);
__END_C
