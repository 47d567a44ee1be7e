// The buddy allocator: splitting and merging of free blocks, the checks
// on pages entering and leaving it, compound blocks, the zonelist, and
// page allocation with its watermarks and slow path.
#include "mm/page_alloc_internal.h"
#include "vorix/backing-dev.h"
#include "vorix/bug.h"
#include "vorix/cpuset.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/oom.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/stop_machine.h"
#include "vorix/string.h"
#include "vorix/swap.h"

extern "C" {
gfp_t gfp_allowed_mask = __GFP_BITS_MASK & ~(__GFP_WAIT | __GFP_IO | __GFP_FS);
unsigned long totalram_pages;
unsigned long totalreserve_pages;
unsigned long vm_total_pages;
int page_group_by_mobility_disabled;

const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable",
						      "Reserve", "Isolate"};
}

// ---------------------------------------------------------------------
// Nodes, zones and the zonelist.

extern "C" pglist_data *first_online_pgdat(void) { return &contig_page_data; }
extern "C" pglist_data *next_online_pgdat(pglist_data *) { return nullptr; }

extern "C" struct zone *next_zone(struct zone *zone)
{
	pglist_data *pgdat = zone->zone_pgdat ? zone->zone_pgdat : &contig_page_data;
	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	return nullptr;
}

extern "C" zoneref *next_zones_zonelist(zoneref *z, enum zone_type highest_zoneidx, nodemask_t *,
					struct zone **zone)
{
	return __next_zones_zonelist(z, highest_zoneidx, zone);
}

extern "C" zonelist *node_zonelist(int nid, gfp_t)
{
	return NODE_DATA(nid)->node_zonelists;
}

// The populated zones from the highest index down, then the terminator.
static void build_zonelists(pglist_data *pgdat)
{
	zonelist *zl = &pgdat->node_zonelists[0];
	int nr = 0;

	zl->zlcache_ptr = nullptr;
	for (int idx = MAX_NR_ZONES - 1; idx >= 0; idx--) {
		struct zone *z = &pgdat->node_zones[idx];
		if (populated_zone(z)) {
			zl->_zonerefs[nr].zone = z;
			zl->_zonerefs[nr].zone_idx = idx;
			nr++;
		}
	}
	zl->_zonerefs[nr].zone = nullptr;
	zl->_zonerefs[nr].zone_idx = 0;
}

static int __build_all_zonelists(void *)
{
	pglist_data *pgdat;
	for_each_online_pgdat(pgdat)
		build_zonelists(pgdat);
	return 0;
}

extern "C" void build_all_zonelists(void)
{
	if (system_state == SYSTEM_BOOTING) {
		__build_all_zonelists(nullptr);
		mminit_verify_zonelist();
		cpuset_init_current_mems_allowed();
	} else {
		// Nobody may walk a half-built list. On failure the old lists
		// stay, and they are whole.
		(void)stop_machine(__build_all_zonelists, nullptr, nullptr);
	}
	vm_total_pages = nr_free_pagecache_pages();
	page_group_by_mobility_disabled =
		vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES ? 1 : 0;
	printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
	       "Zone", page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

// Pages above the high watermark in the zones up to the given index.
static unsigned int nr_free_zone_pages(int offset)
{
	zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;
	zonelist *zl = node_zonelist(numa_node_id(), GFP_KERNEL);

	for_each_zone_zonelist(zone, z, zl, (enum zone_type)offset) {
		unsigned long size = zone->present_pages;
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return (unsigned int)sum;
}

extern "C" unsigned int nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }
extern "C" unsigned int nr_free_pagecache_pages(void) { return nr_free_zone_pages(ZONE_MOVABLE); }

// ---------------------------------------------------------------------
// Bad pages.

extern "C" void bad_page(page *page)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	if (nr_shown == 60) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			goto out;
		}
		if (nr_unshown) {
			printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->comm,
	       page_to_pfn(page));
	printk(KERN_ALERT "page:%p flags:%p count:%d mapcount:%d mapping:%p index:%lx\n",
	       (void *)page, (void *)page->flags, page_count(page), page_mapcount(page),
	       (void *)page->mapping, page->index);
	dump_stack();
out:
	// The page is leaked: it never reaches a free list again.
	__ClearPageBuddy(page);
	add_taint(TAINT_BAD_PAGE);
}

extern "C" int free_pages_check(page *page)
{
	if (unlikely(page_mapcount(page) | (page->mapping != nullptr) |
		     (atomic_read(&page->_count) != 0) |
		     ((page->flags & PAGE_FLAGS_CHECK_AT_FREE) != 0))) {
		bad_page(page);
		return 1;
	}
	if (page->flags & PAGE_FLAGS_CHECK_AT_PREP)
		page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return 0;
}

static __always_inline int check_new_page(page *page)
{
	if (unlikely(page_mapcount(page) | (page->mapping != nullptr) |
		     (atomic_read(&page->_count) != 0) |
		     ((page->flags & PAGE_FLAGS_CHECK_AT_PREP) != 0))) {
		bad_page(page);
		return 1;
	}
	return 0;
}

// ---------------------------------------------------------------------
// Compound blocks.

extern "C" void prep_compound_page(page *page, unsigned long order)
{
	unsigned long nr_pages = 1UL << order;

	set_compound_page_dtor(page, free_compound_page);
	set_compound_order(page, order);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		__SetPageTail(p);
		p->first_page = page;
	}
}

extern "C" void split_page(page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		init_page_count(page + i);
}

// ---------------------------------------------------------------------
// Buddy lists. All under the zone lock.

// The page that heads a free block of this order, in the same zone.
static inline bool page_is_buddy(page *page, struct page *buddy, unsigned int order)
{
	if (page_zonenum(page) != page_zonenum(buddy))
		return false;
	return PageBuddy(buddy) && page_private(buddy) == order;
}

extern "C" void __free_one_page(page *page, struct zone *zone, unsigned int order, int migratetype)
	__requires(zone->lock)
{
	unsigned long page_idx = page_to_pfn(page) & ((1UL << MAX_ORDER) - 1);

	BUG_ON(page_idx & ((1UL << order) - 1));
	while (order < MAX_ORDER - 1) {
		unsigned long buddy_idx = page_idx ^ (1UL << order);
		struct page *buddy = page + (buddy_idx - page_idx);
		if (!page_is_buddy(page, buddy, order))
			break;
		// An isolated pageblock merges only within itself: its free pages
		// must not reach another type's lists, nor draw others into its own.
		if (order >= pageblock_order &&
		    (migratetype == MIGRATE_ISOLATE ||
		     get_pageblock_migratetype(buddy) == MIGRATE_ISOLATE))
			break;
		list_del(&buddy->lru);
		zone->free_area[order].nr_free--;
		rmv_page_order(buddy);
		unsigned long combined_idx = buddy_idx & page_idx;
		page = page + (combined_idx - page_idx);
		page_idx = combined_idx;
		order++;
	}
	set_page_order(page, order);
	list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
	zone->free_area[order].nr_free++;
}

// Halves a block of order high down to order low; the upper halves go
// to the lists of migratetype.
static __always_inline void expand_block(struct zone *zone, page *page, int low, int high,
					 free_area *area, int migratetype) __requires(zone->lock)
{
	unsigned long size = 1UL << high;

	while (high > low) {
		area--;
		high--;
		size >>= 1;
		list_add(&page[size].lru, &area->free_list[migratetype]);
		area->nr_free++;
		set_page_order(&page[size], high);
	}
}

extern "C" void expand(struct zone *zone, page *page, int low, int high, free_area *area,
		       int migratetype) __requires(zone->lock)
{
	expand_block(zone, page, low, high, area, migratetype);
}

static __always_inline page *rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
	__requires(zone->lock)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; current_order++) {
		free_area *area = &zone->free_area[current_order];
		if (list_empty(&area->free_list[migratetype]))
			continue;
		page *page = list_entry(area->free_list[migratetype].next, struct page, lru);
		list_del(&page->lru);
		rmv_page_order(page);
		area->nr_free--;
		expand_block(zone, page, (int)order, (int)current_order, area, migratetype);
		return page;
	}
	return nullptr;
}

extern "C" page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
	__requires(zone->lock)
{
	return rmqueue_smallest(zone, order, migratetype);
}

// __rmqueue with its first step, the block of the type itself, inline; a
// miss repeats that step there before the fallbacks, finding nothing again.
static __always_inline page *rmqueue(struct zone *zone, unsigned int order, int migratetype)
	__requires(zone->lock)
{
	page *page = rmqueue_smallest(zone, order, migratetype);
	if (unlikely(!page))
		page = __rmqueue(zone, order, migratetype);
	return page;
}

// Takes up to count single pages for a per-CPU list, in the order they
// will be handed out.
static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count,
			list_head *list, int migratetype, int cold)
{
	unsigned long i;

	spin_lock(&zone->lock);
	for (i = 0; i < count; i++) {
		page *page = rmqueue(zone, order, migratetype);
		if (unlikely(!page))
			break;
		if (likely(!cold))
			list_add(&page->lru, list);
		else
			list_add_tail(&page->lru, list);
		set_page_private(page, migratetype);
		list = &page->lru;
	}
	__mod_zone_page_state(zone, NR_FREE_PAGES, -(int)(i << order));
	spin_unlock(&zone->lock);
	return (int)i;
}

// ---------------------------------------------------------------------
// Allocation.

static inline int allocflags_to_migratetype(gfp_t gfp_flags)
{
	WARN_ON_AT((gfp_flags & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK, "mm/page_alloc", __LINE__);
	if (unlikely(page_group_by_mobility_disabled))
		return MIGRATE_UNMOVABLE;
	if (gfp_flags & __GFP_MOVABLE)
		return MIGRATE_MOVABLE;
	if (gfp_flags & __GFP_RECLAIMABLE)
		return MIGRATE_RECLAIMABLE;
	return MIGRATE_UNMOVABLE;
}

static __always_inline int prep_new_page(page *page, unsigned int order, gfp_t gfp_flags)
{
	if (unlikely(block_state_bad(page, order, PAGE_FLAGS_CHECK_AT_PREP))) {
		for (unsigned long i = 0; i < (1UL << order); i++) {
			if (check_new_page(page + i))
				return 1;
		}
	}
	set_page_private(page, 0);
	init_page_count(page);
	if (gfp_flags & __GFP_ZERO) {
		for (unsigned long i = 0; i < (1UL << order); i++)
			memset(page_address(page + i), 0, PAGE_SIZE);
	}
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	return 0;
}

// Takes pages from one zone: single pages through this processor's set,
// larger blocks straight from the free lists. Every case, out of line;
// buffered_rmqueue below inlines the common one.
static noinline page *buffered_rmqueue_slow(struct zone *zone, int zone_index, unsigned int order,
					    gfp_t gfp_flags, int migratetype)
{
	unsigned long flags;
	page *page;
	int cold = !!(gfp_flags & __GFP_COLD);

again:
	if (likely(order == 0)) {
		local_irq_save(flags);
		per_cpu_pages *pcp = &zone->pageset[raw_smp_processor_id()].pcp;
		list_head *list = &pcp->lists[migratetype];
		if (list_empty(list)) {
			pcp->count += rmqueue_bulk(zone, 0, (unsigned long)pcp->batch, list,
						   migratetype, cold);
			if (unlikely(list_empty(list)))
				goto failed;
		}
		if (cold)
			page = list_entry(list->prev, struct page, lru);
		else
			page = list_entry(list->next, struct page, lru);
		list_del(&page->lru);
		pcp->count--;
	} else {
		if (unlikely(gfp_flags & __GFP_NOFAIL))
			WARN_ON_ONCE_AT(order > 1, "mm/page_alloc", __LINE__);
		local_irq_save(flags);
		spin_lock(&zone->lock);
		page = rmqueue(zone, order, migratetype);
		if (page)
			__mod_zone_page_state(zone, NR_FREE_PAGES, -(1 << order));
		spin_unlock(&zone->lock);
		if (!page)
			goto failed;
	}
	// The index comes from the zone list: zone_idx() divides.
	__count_vm_events((enum vm_event_item)(PGALLOC_DMA + zone_index), 1L << order);
	local_irq_restore(flags);

	if (prep_new_page(page, order, gfp_flags))
		goto again;
	return page;

failed:
	local_irq_restore(flags);
	return nullptr;
}

// Takes a single page off this processor's set of migratetype, with
// interrupts off; null when the set is empty.
static __always_inline page *pcp_take(struct zone *zone, int zone_index, int migratetype, gfp_t gfp_flags)
{
	int cpu = raw_smp_processor_id();
	per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
	list_head *list = &pcp->lists[migratetype];
	if (unlikely(list_empty(list)))
		return nullptr;
	page *page = gfp_flags & __GFP_COLD ? list_entry(list->prev, struct page, lru)
					      : list_entry(list->next, struct page, lru);
	list_del(&page->lru);
	pcp->count--;
	vm_event_states[cpu].event[PGALLOC_DMA + zone_index]++;
	return page;
}

// A single page from a non-empty set; the refill, larger blocks and a page
// that fails its check go to buffered_rmqueue_slow, so the common case
// saves no registers for them.
static __always_inline page *buffered_rmqueue(struct zone *zone, int zone_index, unsigned int order,
					      gfp_t gfp_flags, int migratetype)
{
	unsigned long flags;
	page *page;

	if (unlikely(order != 0))
		return buffered_rmqueue_slow(zone, zone_index, order, gfp_flags, migratetype);
	local_irq_save(flags);
	page = pcp_take(zone, zone_index, migratetype, gfp_flags);
	local_irq_restore(flags);
	// The slow path starts over with interrupts off again; a page an
	// interrupt frees meanwhile only saves it the refill.
	if (unlikely(!page))
		return buffered_rmqueue_slow(zone, zone_index, 0, gfp_flags, migratetype);

	if (unlikely(prep_new_page(page, 0, gfp_flags)))
		return buffered_rmqueue_slow(zone, zone_index, 0, gfp_flags, migratetype);
	return page;
}

static __always_inline bool watermark_ok(struct zone *z, int order, unsigned long mark,
					 int classzone_idx, int alloc_flags)
{
	long min = (long)mark;
	// Above the drift mark zone_nr_free_pages returns the counter itself.
	unsigned long nr_free = zone_page_state(z, NR_FREE_PAGES);
	if (unlikely(nr_free < z->percpu_drift_mark))
		nr_free = zone_nr_free_pages(z);
	long free_pages = (long)nr_free - (1L << order) + 1;

	if (alloc_flags & ALLOC_HIGH)
		min -= min / 2;
	if (alloc_flags & ALLOC_HARDER)
		min -= min / 4;
	if (free_pages <= min + (long)z->lowmem_reserve[classzone_idx])
		return false;
	for (int o = 0; o < order; o++) {
		// Blocks below the order cannot serve the request.
		free_pages -= (long)(zone_free_blocks_snapshot(z, o) << o);
		min >>= 1;
		if (free_pages <= min)
			return false;
	}
	return true;
}

extern "C" int zone_watermark_ok(struct zone *z, int order, unsigned long mark, int classzone_idx,
				 int alloc_flags)
{
	return watermark_ok(z, order, mark, classzone_idx, alloc_flags);
}

// zone_watermark_ok's answer for a single page well above the mark, without
// the call: above the drift mark the counter is what zone_nr_free_pages
// returns, and the flags only ever lower the mark.
static inline bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark,
				       int classzone_idx, int alloc_flags)
{
	unsigned long free_pages = zone_page_state(z, NR_FREE_PAGES);
	if (likely(order == 0 && free_pages >= z->percpu_drift_mark &&
		   free_pages > mark + z->lowmem_reserve[classzone_idx]))
		return true;
	return watermark_ok(z, (int)order, mark, classzone_idx, alloc_flags);
}

namespace {
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	enum zone_type high_zoneidx;
	struct zone *preferred_zone;
	int classzone_idx;	/* the preferred zone's index */
	int migratetype;
};
}

// The walk starts at first, the list's first zone the request may use.
static __always_inline page *get_page_from_freelist_inline(gfp_t gfp_mask, unsigned int order,
							    int alloc_flags, const alloc_context &ac,
							    zoneref *first)
{
	zoneref *z;
	struct zone *zone = first->zone;
	int classzone_idx = ac.classzone_idx;

	for (z = first; zone; z = __next_zones_zonelist(++z, ac.high_zoneidx, &zone)) {
		if ((alloc_flags & ALLOC_CPUSET) &&
		    !cpuset_node_allowed_softwall(zone->zone_pgdat->node_id, gfp_mask))
			continue;
		if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
			unsigned long mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
			if (!zone_watermark_fast(zone, order, mark, classzone_idx, alloc_flags))
				continue;
		}
		page *page = buffered_rmqueue(zone, zonelist_zone_idx(z), order, gfp_mask, ac.migratetype);
		if (page)
			return page;
	}
	return nullptr;
}

// The slow path's walks: one copy, out of line.
static noinline page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
					     const alloc_context &ac)
{
	struct zone *zone;
	zoneref *first = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, ac.nodemask, &zone);
	return get_page_from_freelist_inline(gfp_mask, order, alloc_flags, ac, first);
}

static int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
	bool wait = gfp_mask & __GFP_WAIT;

	static_assert(__GFP_HIGH == ALLOC_HIGH);
	alloc_flags |= (int)(gfp_mask & __GFP_HIGH);
	if (!wait) {
		// Atomic requests cannot reclaim: they may dig deeper, and
		// ignore cpusets so that interrupts are not starved.
		alloc_flags |= ALLOC_HARDER;
		alloc_flags &= ~ALLOC_CPUSET;
	} else if (current_is_rt() && !in_interrupt()) {
		alloc_flags |= ALLOC_HARDER;
	}
	if (likely(!(gfp_mask & __GFP_NOMEMALLOC))) {
		if (!in_interrupt() && (current_is_memalloc() || unlikely(current_is_memdie())))
			alloc_flags |= ALLOC_NO_WATERMARKS;
	}
	return alloc_flags;
}

static page *alloc_pages_high_priority(gfp_t gfp_mask, unsigned int order, const alloc_context &ac)
{
	page *page;

	do {
		page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
		if (!page && (gfp_mask & __GFP_NOFAIL))
			congestion_wait(BLK_RW_ASYNC, HZ / 50);
	} while (!page && (gfp_mask & __GFP_NOFAIL));
	return page;
}

static page *alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, int alloc_flags,
					const alloc_context &ac, unsigned long *did_some_progress)
{
	reclaim_state rs;
	page *page;

	cond_resched();
	cpuset_memory_pressure_bump();
	current_set_memalloc(1);
	rs.reclaimed_slab = 0;
	current_set_reclaim_state(&rs);
	*did_some_progress = try_to_free_pages(ac.zonelist, (int)order, gfp_mask, ac.nodemask);
	current_set_reclaim_state(nullptr);
	current_set_memalloc(0);
	cond_resched();

	// Reclaim that freed nothing itself may still have seen kswapd free
	// the pages it was writing out: take them before going on to a kill.
	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (!page && *did_some_progress) {
		// Freed pages may sit on other processors' lists.
		drain_all_pages();
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	}
	return page;
}

static page *alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const alloc_context &ac)
{
	page *page;

	if (!try_set_zone_oom(ac.zonelist, gfp_mask)) {
		schedule_timeout_uninterruptible(1);
		return nullptr;
	}
	// Memory a concurrent kill freed is caught with the high watermark,
	// so that one kill does not follow another.
	page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order,
				      ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
	if (!page && (order <= PAGE_ALLOC_COSTLY_ORDER || (gfp_mask & __GFP_NOFAIL)))
		out_of_memory(ac.zonelist, gfp_mask, (int)order);
	clear_zonelist_oom(ac.zonelist, gfp_mask);
	return page;
}

static bool should_alloc_retry(gfp_t gfp_mask, unsigned int order, unsigned long pages_reclaimed)
{
	if (gfp_mask & __GFP_NORETRY)
		return false;
	if (order <= PAGE_ALLOC_COSTLY_ORDER)
		return true;
	if ((gfp_mask & __GFP_REPEAT) && pages_reclaimed < (1UL << order))
		return true;
	if (gfp_mask & __GFP_NOFAIL)
		return true;
	return false;
}

static noinline __cold page *alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
						 const alloc_context &ac)
{
	bool wait = gfp_mask & __GFP_WAIT;
	unsigned long pages_reclaimed = 0;
	unsigned long did_some_progress;
	page *page = nullptr;
	int alloc_flags;

	if (order >= MAX_ORDER) {
		WARN_ON_ONCE_AT(!(gfp_mask & __GFP_NOWARN), "mm/page_alloc", __LINE__);
		return nullptr;
	}

restart:
	{
		zoneref *z;
		struct zone *zone;
		for_each_zone_zonelist(zone, z, ac.zonelist, ac.high_zoneidx)
			wakeup_kswapd(zone, (int)order);
	}
	alloc_flags = gfp_to_alloc_flags(gfp_mask);

rebalance:
	page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
	if (page)
		return page;

	if (alloc_flags & ALLOC_NO_WATERMARKS) {
		page = alloc_pages_high_priority(gfp_mask, order, ac);
		if (page)
			return page;
	}

	// Atomic requests cannot reclaim, and a reclaiming task must not
	// recurse into reclaim.
	if (!wait || current_is_memalloc())
		goto nopage;
	if (current_is_memdie() && !(gfp_mask & __GFP_NOFAIL))
		goto nopage;

	page = alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		return page;

	if (!did_some_progress && (gfp_mask & __GFP_FS) && !(gfp_mask & __GFP_NORETRY)) {
		if (oom_killer_disabled)
			goto nopage;
		page = alloc_pages_may_oom(gfp_mask, order, ac);
		if (page)
			return page;
		if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & __GFP_NOFAIL))
			goto nopage;
		goto restart;
	}

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	pages_reclaimed += did_some_progress;
	if (should_alloc_retry(gfp_mask, order, pages_reclaimed)) {
		congestion_wait(BLK_RW_ASYNC, HZ / 50);
		goto rebalance;
	}

nopage:
	if (!(gfp_mask & __GFP_NOWARN) && printk_ratelimit()) {
		printk(KERN_WARNING "%s: page allocation failure. order:%d, mode:0x%x\n",
		       current->comm, order, gfp_mask);
		dump_stack();
		show_mem();
	}
	return nullptr;
}

// Everything but a single page from the preferred zone's set: the whole
// zone walk from its start, then the slow path.
static noinline page *alloc_pages_walk(gfp_t gfp_mask, unsigned int order, zonelist *zonelist,
				       nodemask_t *nodemask, int migratetype)
{
	alloc_context ac;

	ac.zonelist = zonelist;
	ac.nodemask = nodemask;
	ac.high_zoneidx = gfp_zone(gfp_mask);
	ac.migratetype = migratetype;
	if (unlikely(!zonelist->_zonerefs->zone))
		return nullptr;
	zoneref *first = first_zones_zonelist(zonelist, ac.high_zoneidx, nodemask, &ac.preferred_zone);
	if (!ac.preferred_zone)
		return nullptr;
	ac.classzone_idx = zonelist_zone_idx(first);

	page *page = get_page_from_freelist_inline(gfp_mask | __GFP_HARDWALL, order,
						   ALLOC_WMARK_LOW | ALLOC_CPUSET, ac, first);
	if (unlikely(!page))
		page = alloc_pages_slowpath(gfp_mask, order, ac);
	return page;
}

// A single page that failed its check is reported and left; the walk
// takes another, as buffered_rmqueue would. Reached by a tail call, so
// the fast path keeps nothing live across the report.
static noinline __cold page *alloc_pages_bad_page(page *page, gfp_t gfp_mask, zonelist *zonelist,
						  nodemask_t *nodemask, int migratetype)
{
	check_new_page(page);
	return alloc_pages_walk(gfp_mask, 0, zonelist, nodemask, migratetype);
}

// The common case, a single page from the preferred zone's set with the
// zone well above its low mark, is tested here with nothing to save;
// anything else starts the walk over in alloc_pages_walk, whose first
// zone's tests give the same answers again.
extern "C" page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist *zonelist,
					nodemask_t *nodemask)
{
	gfp_mask &= gfp_allowed_mask;
	enum zone_type high_zoneidx = gfp_zone(gfp_mask);
	int migratetype = allocflags_to_migratetype(gfp_mask);

	if (unlikely(order != 0))
		return alloc_pages_walk(gfp_mask, order, zonelist, nodemask, migratetype);
	if (unlikely(!zonelist->_zonerefs->zone))
		return nullptr;
	struct zone *zone;
	zoneref *first = first_zones_zonelist(zonelist, high_zoneidx, nodemask, &zone);
	if (unlikely(!zone))
		return nullptr;
	// With cpusets the walk asks them (a call, which the fast path would
	// save registers for).
	if (unlikely(number_of_cpusets > 1))
		return alloc_pages_walk(gfp_mask, order, zonelist, nodemask, migratetype);
	int zone_index = zonelist_zone_idx(first);
	// zone_watermark_fast's order-0 test; the preferred zone is its own
	// class zone.
	unsigned long free_pages = zone_page_state(zone, NR_FREE_PAGES);
	if (unlikely(free_pages < zone->percpu_drift_mark ||
		     free_pages <= zone->watermark[ALLOC_WMARK_LOW] + zone->lowmem_reserve[zone_index]))
		return alloc_pages_walk(gfp_mask, order, zonelist, nodemask, migratetype);

	unsigned long flags;
	local_irq_save(flags);
	page *page = pcp_take(zone, zone_index, migratetype, gfp_mask);
	local_irq_restore(flags);
	if (unlikely(!page))
		return alloc_pages_walk(gfp_mask, order, zonelist, nodemask, migratetype);

	if (unlikely(block_state_bad(page, 0, PAGE_FLAGS_CHECK_AT_PREP)))
		return alloc_pages_bad_page(page, gfp_mask, zonelist, nodemask, migratetype);
	// prep_new_page's tail for one page, written out: through a shared
	// helper the compiler keeps an extra register live on this path.
	set_page_private(page, 0);
	init_page_count(page);
	if (gfp_mask & __GFP_ZERO)
		memset(page_address(page), 0, PAGE_SIZE);
	return page;
}

extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	page *page = alloc_pages(gfp_mask, order);
	return page ? (unsigned long)page_address(page) : 0;
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	// The pages beyond the size are freed one by one, so the block must
	// not become compound.
	unsigned long addr = __get_free_pages(gfp_mask & ~__GFP_COMP, order);

	if (addr) {
		unsigned long alloc_end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + ALIGN(size, PAGE_SIZE);

		split_page(virt_to_page((void *)addr), order);
		while (used < alloc_end) {
			free_page(used);
			used += PAGE_SIZE;
		}
	}
	return (void *)addr;
}
