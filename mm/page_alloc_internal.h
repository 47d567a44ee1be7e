#pragma once
// Shared internals of the page allocator: the buddy list operations, the
// per-CPU list moves and what the allocator needs of the current task.
#include "vorix/mm.h"
#include "vorix/pageblock-flags.h"
#include "vorix/cpumask.h"
#include "vorix/vmstat.h"

struct reclaim_state;

// Allocation rights of one zone walk.
#define ALLOC_WMARK_MIN WMARK_MIN
#define ALLOC_WMARK_LOW WMARK_LOW
#define ALLOC_WMARK_HIGH WMARK_HIGH
#define ALLOC_NO_WATERMARKS 0x04
#define ALLOC_WMARK_MASK (ALLOC_NO_WATERMARKS - 1)
#define ALLOC_HARDER 0x10
#define ALLOC_HIGH 0x20	/* the value of __GFP_HIGH */
#define ALLOC_CPUSET 0x40

#define TAINT_BAD_PAGE 5

__BEGIN_C
// What the allocator needs of the current task; the scheduler and the
// out-of-memory killer keep these.
int current_is_memalloc(void);	/* the task is itself reclaiming */
void current_set_memalloc(int on);
int current_is_memdie(void);	/* chosen by the out-of-memory killer */
int current_is_rt(void);	/* a real-time task */
void current_set_reclaim_state(reclaim_state *rs);
long schedule_timeout_uninterruptible(long timeout);
unsigned num_online_cpus(void);
void dump_stack(void);

// Buddy lists (mm/page_alloc.cc), under the zone lock.
page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) __requires(zone->lock);
void expand(struct zone *zone, page *page, int low, int high, free_area *area, int migratetype)
	__requires(zone->lock);
void __free_one_page(page *page, struct zone *zone, unsigned int order, int migratetype) __requires(zone->lock);
int free_pages_check(page *page);
// Takes a block of the type or, failing that, of a fallback type.
page *__rmqueue(struct zone *zone, unsigned int order, int migratetype) __requires(zone->lock);

// Freeing into the zone (mm/page_free.cc).
void free_one_page(struct zone *zone, page *page, int order, int migratetype);
void free_pcppages_bulk(struct zone *zone, int count, list_head *lists);
void isolate_pcp_pages(int count, list_head *src, list_head *dst);

__END_C

#ifndef for_each_online_cpu
#define for_each_online_cpu(cpu)                        \
	for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++)       \
		if (!cpu_online((unsigned)(cpu)))       \
			;                               \
		else
#endif

// A memory section's bitmap covers its 64 pageblocks.
static constexpr unsigned long section_pages = 1UL << 15;

static inline unsigned long pfn_to_bitidx(unsigned long pfn)
{
	return ((pfn & (section_pages - 1)) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// The group is read as a field; three-bit groups can straddle words. Every
// page freed reads its block's type, so this is inline there and free of
// calls.
static inline unsigned long read_pageblock_bits(page *page, unsigned int start_bitidx, unsigned int nbits)
{
	unsigned long pfn = page_to_pfn(page);
#ifdef VORIX_HOST
	const unsigned long *bitmap = pfn_to_pageblock_bitmap(pfn);
#else
	const unsigned long *bitmap = __pfn_to_section(pfn)->pageblock_flags;
#endif
	unsigned long bit = pfn_to_bitidx(pfn) + start_bitidx;
	unsigned long word = bit / BITS_PER_LONG, off = bit % BITS_PER_LONG;

	unsigned long v = READ_ONCE(bitmap[word]) >> off;
	if (off + nbits > BITS_PER_LONG)
		v |= READ_ONCE(bitmap[word + 1]) << (BITS_PER_LONG - off);
	return v & ((1UL << nbits) - 1);
}

static __always_inline int pageblock_migratetype(page *page)
{
	return (int)read_pageblock_bits(page, PB_migrate, PB_migrate_end - PB_migrate + 1);
}

// free_pages_check inline: only a page that fails reaches the report.
static __always_inline int free_pages_check_fast(page *page)
{
	if (unlikely(page_mapcount(page) | (page->mapping != nullptr) |
		     (atomic_read(&page->_count) != 0) |
		     ((page->flags & PAGE_FLAGS_CHECK_AT_FREE) != 0)))
		return free_pages_check(page);
	if (page->flags & PAGE_FLAGS_CHECK_AT_PREP)
		page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return 0;
}

// Whether any page of a block is in a state that must not be freed (or
// handed out, with the other flag mask): one test of the pages' fields
// together, so that a good block takes no branch per page.
static __always_inline bool block_state_bad(page *page, unsigned int order, unsigned long flag_mask)
{
	unsigned long any = 0;
	for (unsigned long i = 0; i < (1UL << order); i++) {
		struct page *p = page + i;
		any |= (unsigned long)p->mapping | (p->flags & flag_mask) |
		       (unsigned int)page_mapcount(p) | (unsigned int)atomic_read(&p->_count);
	}
	return any != 0;
}

static inline void set_page_order(page *page, int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}
static inline void rmv_page_order(page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}
