// The LRU lists of every zone and the page references that feed them:
// pages reach the lists through small per-CPU vectors so that a zone's
// lru_lock is taken once per batch, and the last reference of a page
// takes it off its list and frees it.
#include "asm/irqflags.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/memcontrol.h"
#include "vorix/mm.h"
#include "vorix/mm_types.h"
#include "vorix/mmzone.h"
#include "vorix/notifier.h"
#include "vorix/page-flags.h"
#include "vorix/pagevec.h"
#include "vorix/spinlock.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"
#include "vorix/workqueue.h"

struct address_space;

__BEGIN_C
int try_to_release_page(page *page, gfp_t gfp_mask);
int trylock_page(page *page);
void unlock_page(page *page);
unsigned find_get_pages(address_space *mapping, unsigned long start, unsigned nr_pages, page **pages);
unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned nr_pages,
			    page **pages);
int page_evictable(page *page, vm_area_struct *vma);
__END_C

// Swap read-around cluster (a power-of-two exponent).
extern "C" {
int page_cluster;
}

// One add vector per list and one rotate vector per processor; each is
// touched only by its own processor.
static pagevec lru_add_pvecs[NR_CPUS][NR_LRU_LISTS];
static pagevec lru_rotate_pvecs[NR_CPUS];

static inline int this_cpu() { return raw_smp_processor_id(); }

extern "C" enum lru_list page_lru(page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	int l = PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
	if (PageActive(page))
		l += LRU_ACTIVE;
	return (enum lru_list)l;
}

extern "C" void add_page_to_lru_list(struct zone *zone, page *page, enum lru_list l) __requires(zone->lru_lock)
{
	list_add(&page->lru, &zone->lru[l].list);
	mem_cgroup_add_lru_list(page, l);
	__inc_zone_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + (int)l));
}

extern "C" void del_page_from_lru_list(struct zone *zone, page *page, enum lru_list l) __requires(zone->lru_lock)
{
	list_del(&page->lru);
	mem_cgroup_del_lru_list(page, l);
	__dec_zone_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + (int)l));
}

// Unlinks a page from whatever list it is on; the flags say which.
static void del_page_from_lru(struct zone *zone, page *page) __requires(zone->lru_lock)
{
	enum lru_list l;
	list_del(&page->lru);
	mem_cgroup_del_lru(page);
	if (PageUnevictable(page)) {
		__ClearPageUnevictable(page);
		l = LRU_UNEVICTABLE;
	} else {
		l = PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
		if (PageActive(page)) {
			__ClearPageActive(page);
			l = (enum lru_list)(l + LRU_ACTIVE);
		}
	}
	__dec_zone_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + (int)l));
}

// Out of line: put_page's common case, a reference that is not the last,
// then saves no registers.
static noinline void __page_cache_release(page *page)
{
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		unsigned long flags;
		spin_lock_irqsave(&zone->lru_lock, flags);
		BUG_ON(!PageLRU(page));
		__ClearPageLRU(page);
		del_page_from_lru(zone, page);
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	}
	free_hot_page(page);
}

extern "C" void put_compound_page(page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page)) {
		compound_page_dtor *dtor = get_compound_page_dtor(page);
		(*dtor)(page);
	}
}

extern "C" void put_page(page *page)
{
	if (unlikely(PageCompound(page)))
		put_compound_page(page);
	else if (put_page_testzero(page))
		__page_cache_release(page);
}

// The lock follows the pages from zone to zone, which the analysis cannot follow.
extern "C" void release_pages(page **pages, int nr, int cold) __no_lock_analysis
{
	pagevec pages_to_free;
	struct zone *zone = nullptr;
	unsigned long flags = 0;

	pagevec_init(&pages_to_free, cold);
	for (int i = 0; i < nr; i++) {
		page *page = pages[i];
		if (unlikely(PageCompound(page))) {
			if (zone) {
				spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = nullptr;
			}
			put_compound_page(page);
			continue;
		}
		if (!put_page_testzero(page))
			continue;
		if (PageLRU(page)) {
			struct zone *pagezone = page_zone(page);
			if (pagezone != zone) {
				if (zone)
					spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = pagezone;
				spin_lock_irqsave(&zone->lru_lock, flags);
			}
			__ClearPageLRU(page);
			del_page_from_lru(zone, page);
		}
		if (!pagevec_add(&pages_to_free, page)) {
			if (zone) {
				spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = nullptr;
			}
			__pagevec_free(&pages_to_free);
			pagevec_reinit(&pages_to_free);
		}
	}
	if (zone)
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	pagevec_free(&pages_to_free);
}

extern "C" void put_pages_list(list_head *pages)
{
	while (!list_empty(pages)) {
		page *victim = list_entry(pages->prev, page, lru);
		list_del(&victim->lru);
		put_page(victim);
	}
}

static void update_page_reclaim_stat(struct zone *zone, page *page, int file, int rotated) __requires(zone->lru_lock)
{
	zone->reclaim_stat.recent_scanned[file]++;
	mem_cgroup_note_reclaim_stat(page, file, rotated);
	if (rotated)
		zone->reclaim_stat.recent_rotated[file]++;
}

// The lock follows the pages from zone to zone, which the analysis cannot follow.
extern "C" void ____pagevec_lru_add(pagevec *pvec, enum lru_list lru) __no_lock_analysis
{
	struct zone *zone = nullptr;
	BUG_ON(is_unevictable_lru(lru));

	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		page *page = pvec->pages[i];
		struct zone *pagezone = page_zone(page);
		if (pagezone != zone) {
			if (zone)
				spin_unlock_irq(&zone->lru_lock);
			zone = pagezone;
			spin_lock_irq(&zone->lru_lock);
		}
		BUG_ON(PageActive(page));
		BUG_ON(PageUnevictable(page));
		BUG_ON(PageLRU(page));
		SetPageLRU(page);
		int active = is_active_lru(lru);
		int file = is_file_lru(lru);
		if (active)
			SetPageActive(page);
		zone->reclaim_stat.recent_scanned[file]++;
		if (active)
			zone->reclaim_stat.recent_rotated[file]++;
		list_add(&page->lru, &zone->lru[lru].list);
		mem_cgroup_lru_add_noted(page, lru, file, active);
		__inc_zone_state(zone, (enum zone_stat_item)((int)NR_INACTIVE_ANON + (int)lru));
	}
	if (zone)
		spin_unlock_irq(&zone->lru_lock);
	release_pages(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_reinit(pvec);
}

// Inline in both entry points below: every fault of a new page runs them.
static __always_inline void lru_add_one(page *page, enum lru_list lru)
{
	pagevec *pvec = &lru_add_pvecs[this_cpu()][lru];
	get_page(page);
	if (!pagevec_add(pvec, page))
		____pagevec_lru_add(pvec, lru);
}

static __always_inline void lru_add_clear(page *page, enum lru_list lru)
{
	if (PageActive(page)) {
		BUG_ON(PageUnevictable(page));
		ClearPageActive(page);
	} else if (PageUnevictable(page)) {
		BUG_ON(PageActive(page));
		ClearPageUnevictable(page);
	}
	BUG_ON(PageLRU(page) || PageActive(page) || PageUnevictable(page));
	lru_add_one(page, lru);
}

extern "C" void __lru_cache_add(page *page, enum lru_list lru) { lru_add_one(page, lru); }

extern "C" void lru_cache_add_lru(page *page, enum lru_list lru) { lru_add_clear(page, lru); }

extern "C" void add_page_to_unevictable_list(page *page)
{
	struct zone *zone = page_zone(page);
	spin_lock_irq(&zone->lru_lock);
	SetPageUnevictable(page);
	SetPageLRU(page);
	add_page_to_lru_list(zone, page, LRU_UNEVICTABLE);
	spin_unlock_irq(&zone->lru_lock);
}

// A page a process has just mapped: active, or unevictable when it must
// stay in memory.
extern "C" void lru_cache_add_active_or_unevictable(page *page, vm_area_struct *vma)
{
	if (likely(page_evictable(page, vma))) {
		lru_add_clear(page, (enum lru_list)(page_lru_base_type(page) + LRU_ACTIVE));
		return;
	}
	add_page_to_unevictable_list(page);
}

// Moves the vector's still-inactive pages to the tail of their lists;
// interrupts are already off. The lock follows the pages from zone to
// zone, which the analysis cannot follow.
static void pagevec_move_tail(pagevec *pvec) __no_lock_analysis
{
	int pgmoved = 0;
	struct zone *zone = nullptr;

	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		page *page = pvec->pages[i];
		struct zone *pagezone = page_zone(page);
		if (pagezone != zone) {
			if (zone)
				spin_unlock(&zone->lru_lock);
			zone = pagezone;
			spin_lock(&zone->lru_lock);
		}
		if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
			int lru = page_lru_base_type(page);
			list_move_tail(&page->lru, &zone->lru[lru].list);
			mem_cgroup_rotate_lru_list(page, (enum lru_list)lru);
			pgmoved++;
		}
	}
	if (zone)
		spin_unlock(&zone->lru_lock);
	__count_vm_events(PGROTATED, pgmoved);
	release_pages(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_reinit(pvec);
}

extern "C" void rotate_reclaimable_page(page *page)
{
	if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) &&
	    PageLRU(page)) {
		unsigned long flags;
		get_page(page);
		local_irq_save(flags);
		pagevec *pvec = &lru_rotate_pvecs[this_cpu()];
		if (!pagevec_add(pvec, page))
			pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
}

extern "C" void activate_page(page *page)
{
	struct zone *zone = page_zone(page);
	spin_lock_irq(&zone->lru_lock);
	if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
		int file = page_is_file_cache(page);
		int lru = page_lru_base_type(page);
		del_page_from_lru_list(zone, page, (enum lru_list)lru);
		SetPageActive(page);
		lru += LRU_ACTIVE;
		add_page_to_lru_list(zone, page, (enum lru_list)lru);
		__count_vm_event(PGACTIVATE);
		update_page_reclaim_stat(zone, page, file, 1);
	}
	spin_unlock_irq(&zone->lru_lock);
}

// Inactive,unreferenced -> inactive,referenced -> active,unreferenced.
extern "C" void mark_page_accessed(page *page)
{
	// One load of the flags for the four tests; they were never read
	// atomically together.
	unsigned long flags = READ_ONCE(page->flags);
	constexpr unsigned long tested = 1UL << PG_active | 1UL << PG_unevictable |
					 1UL << PG_referenced | 1UL << PG_lru;
	if ((flags & tested) == (1UL << PG_referenced | 1UL << PG_lru)) {
		activate_page(page);
		ClearPageReferenced(page);
	} else if (!(flags & 1UL << PG_referenced)) {
		SetPageReferenced(page);
	}
}

static void drain_cpu_pagevecs(int cpu)
{
	for (int l = 0; l < NR_LRU_LISTS; l++) {
		pagevec *pvec = &lru_add_pvecs[cpu][l];
		if (pagevec_count(pvec))
			____pagevec_lru_add(pvec, (enum lru_list)l);
	}
	pagevec *pvec = &lru_rotate_pvecs[cpu];
	if (pagevec_count(pvec)) {
		unsigned long flags;
		local_irq_save(flags);
		pagevec_move_tail(pvec);
		local_irq_restore(flags);
	}
}

extern "C" void lru_add_drain(void) { drain_cpu_pagevecs(this_cpu()); }

extern "C" void lru_add_drain_per_cpu(work_item *) { lru_add_drain(); }

extern "C" int lru_add_drain_all(void) { return schedule_on_each_cpu(lru_add_drain_per_cpu); }

extern "C" void __pagevec_release(pagevec *pvec)
{
	lru_add_drain();
	release_pages(pvec->pages, (int)pagevec_count(pvec), (int)pvec->cold);
	pagevec_reinit(pvec);
}

extern "C" void pagevec_strip(pagevec *pvec)
{
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		page *page = pvec->pages[i];
		if (page_has_private(page) && trylock_page(page)) {
			if (page_has_private(page))
				try_to_release_page(page, 0);
			unlock_page(page);
		}
	}
}

extern "C" unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start,
				   unsigned nr_pages)
{
	pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

extern "C" unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index,
				       int tag, unsigned nr_pages)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

// A processor taken offline leaves its vectors behind, and
// lru_add_drain_all passes over it: their pages would stay off every list,
// out of reach of reclaim and isolation, until it came back. It runs no
// more, so another processor may drain them.
static int lru_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
		drain_cpu_pagevecs((int)(long)hcpu);
	return NOTIFY_OK;
}

static notifier_block lru_cpu_nb = {
	.notifier_call = lru_cpu_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" void swap_setup(void)
{
	unsigned long megs = totalram_pages >> (20 - PAGE_SHIFT);
	page_cluster = megs < 16 ? 2 : 3;
	(void)register_cpu_notifier(&lru_cpu_nb);
}
