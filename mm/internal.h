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
page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype);
void expand(struct zone *zone, page *page, int low, int high, free_area *area, int migratetype);
void __free_one_page(page *page, struct zone *zone, unsigned int order, int migratetype);
int free_pages_check(page *page);
// Takes a block of the type or, failing that, of a fallback type.
page *__rmqueue(struct zone *zone, unsigned int order, int migratetype);

// Freeing into the zone (mm/page_free.cc).
void free_one_page(struct zone *zone, page *page, int order, int migratetype);
void free_pcppages_bulk(struct zone *zone, int count, list_head *lists);
void isolate_pcp_pages(int count, list_head *src, list_head *dst);

// Zone set-up (mm/zone_init.cc).
void zone_pcp_init(struct zone *zone);
__END_C

#ifndef for_each_online_cpu
#define for_each_online_cpu(cpu)                        \
	for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++)       \
		if (!cpu_online((unsigned)(cpu)))       \
			;                               \
		else
#endif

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
