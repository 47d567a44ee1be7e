// Freeing pages: blocks go straight back to their zone's buddy lists,
// single pages first to the freeing processor's page set, which returns
// them to the zone in batches.
#include "mm/page_alloc_internal.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/pagevec.h"
#include "vorix/smp.h"
#include "vorix/stop_machine.h"
#include "vorix/string.h"

extern "C" {
// 0: the computed per-CPU set sizes are used.
int percpu_pagelist_fraction;
}

static inline void free_page_mlock(page *page)
{
	__dec_zone_page_state(page, NR_MLOCK);
	__count_vm_event(UNEVICTABLE_MLOCKFREED);
}

// Atomic: the out-of-memory killer claims the zone in the same word
// under another lock, and a plain write-back of the word loses or
// revives its claim. The mark is seldom set: look before the locked write.
static __always_inline void zone_clear_unreclaimable(struct zone *zone)
{
	if (unlikely(test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags)))
		clear_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
}

static __always_inline void free_one_page_inline(struct zone *zone, page *page, int order, int migratetype)
{
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	zone_clear_unreclaimable(zone);
	atomic64_set(&zone->pages_scanned, 0);
	__mod_zone_page_state(zone, NR_FREE_PAGES, 1 << order);
	__free_one_page(page, zone, (unsigned int)order, migratetype);
	spin_unlock_irqrestore(&zone->lock, flags);
}

extern "C" void free_one_page(struct zone *zone, page *page, int order, int migratetype)
{
	free_one_page_inline(zone, page, order, migratetype);
}

// Moves count pages from a set's lists to private lists of the same types,
// round robin with a credit that grows with each list looked at, so that
// fuller lists give more. The lists must hold at least count pages.
extern "C" void isolate_pcp_pages(int count, list_head *src, list_head *dst)
{
	int migratetype = 0;
	int batch_free = 0;

	while (count) {
		list_head *list;
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &src[migratetype];
		} while (list_empty(list));

		do {
			page *page = list_entry(list->prev, struct page, lru);
			list_move(&page->lru, &dst[migratetype]);
		} while (--count && --batch_free && !list_empty(list));
	}
}

static void init_private_lists(list_head *lists)
{
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		INIT_LIST_HEAD(&lists[t]);
}

extern "C" void free_pcppages_bulk(struct zone *zone, int count, list_head *lists)
{
	unsigned long flags;

	spin_lock_irqsave(&zone->lock, flags);
	zone_clear_unreclaimable(zone);
	atomic64_set(&zone->pages_scanned, 0);
	__mod_zone_page_state(zone, NR_FREE_PAGES, count);
	for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
		list_head *list = &lists[mt];
		while (!list_empty(list)) {
			page *page = list_entry(list->next, struct page, lru);
			list_del(&page->lru);
			__free_one_page(page, zone, 0, (int)page_private(page));
			count--;
		}
	}
	WARN_ON_AT(count != 0, "mm/page_alloc", __LINE__);
	spin_unlock_irqrestore(&zone->lock, flags);
}

// The rest of a single page's freeing once the type is known: the
// uncommon cases (mlocked, reserve or isolated block, a full set) live
// here, out of line, so that the common case saves no registers for them.
static noinline void free_hot_cold_page_rest(page *page, int cold, int migratetype, bool was_mlocked,
					     unsigned long flags)
{
	struct zone *zone = page_zone(page);

	if (unlikely(was_mlocked))
		free_page_mlock(page);
	// A reserve page waits on the movable list but keeps its type, so it
	// returns to the reserve; an isolated one must never reach a set.
	if (migratetype >= MIGRATE_PCPTYPES) {
		if (unlikely(migratetype == MIGRATE_ISOLATE)) {
			free_one_page(zone, page, 0, migratetype);
			local_irq_restore(flags);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}

	per_cpu_pages *pcp = &zone->pageset[raw_smp_processor_id()].pcp;
	if (cold)
		list_add_tail(&page->lru, &pcp->lists[migratetype]);
	else
		list_add(&page->lru, &pcp->lists[migratetype]);
	pcp->count++;
	if (pcp->count >= pcp->high) {
		list_head batch[MIGRATE_PCPTYPES];
		int n = min(pcp->batch, pcp->count);

		init_private_lists(batch);
		isolate_pcp_pages(n, pcp->lists, batch);
		pcp->count -= n;
		local_irq_restore(flags);
		free_pcppages_bulk(zone, n, batch);
		return;
	}
	local_irq_restore(flags);
}

// A checked list_add or list_add_tail in one copy: the same neighbours
// are tested as the one chosen would test.
static __always_inline void pcp_list_add(list_head *n, list_head *head, int cold)
{
	list_head *prev = cold ? head->prev : head;
	list_head *next = cold ? head : head->next;
	__list_add(n, prev, next);
}

extern "C" void free_hot_cold_page(page *page, int cold)
{
	bool was_mlocked = __test_and_clear_bit(PG_mlocked, &page->flags);
	unsigned long flags;

	if (((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0)
		page->mapping = nullptr;
	// A bad page is reported by a tail call: nothing is live across it.
	if (unlikely(block_state_bad(page, 0, PAGE_FLAGS_CHECK_AT_FREE)))
		return (void)free_pages_check(page);
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;

	local_irq_save(flags);
	int migratetype = pageblock_migratetype(page);
	set_page_private(page, (unsigned long)migratetype);
	int cpu = raw_smp_processor_id();
	vm_event_states[cpu].event[PGFREE]++;

	// Checked before the page is listed: a full set goes the long way
	// with the page, which then is listed there.
	per_cpu_pages *pcp = &page_zone(page)->pageset[cpu].pcp;
	if (unlikely(was_mlocked || migratetype >= MIGRATE_PCPTYPES || pcp->count + 1 >= pcp->high))
		return free_hot_cold_page_rest(page, cold, migratetype, was_mlocked, flags);
	pcp_list_add(&page->lru, &pcp->lists[migratetype], cold);
	pcp->count++;
	local_irq_restore(flags);
}

extern "C" void free_hot_page(page *page) { free_hot_cold_page(page, 0); }

extern "C" void __free_pages_ok(page *page, unsigned int order)
{
	bool was_mlocked = __test_and_clear_bit(PG_mlocked, &page->flags);
	unsigned long flags;

	if (unlikely(block_state_bad(page, order, PAGE_FLAGS_CHECK_AT_FREE))) {
		// Every bad page is reported; the block is left.
		int bad = 0;
		for (unsigned long i = 0; i < (1UL << order); i++)
			bad += free_pages_check(page + i);
		if (bad)
			return;
	}
	for (unsigned long i = 0; i < (1UL << order); i++)
		page[i].flags &= ~PAGE_FLAGS_CHECK_AT_PREP;

	local_irq_save(flags);
	if (unlikely(was_mlocked))
		free_page_mlock(page);
	__count_vm_events(PGFREE, 1L << order);
	local_irq_restore(flags);
	free_one_page_inline(page_zone(page), page, (int)order, pageblock_migratetype(page));
}

extern "C" void __free_pages(page *page, unsigned int order)
{
	if (put_page_testzero(page)) {
		if (order == 0)
			free_hot_page(page);
		else
			__free_pages_ok(page, order);
	}
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + ALIGN(size, PAGE_SIZE);

	while (addr < end) {
		free_page(addr);
		addr += PAGE_SIZE;
	}
}

extern "C" void free_compound_page(page *page) { __free_pages_ok(page, compound_order(page)); }

extern "C" void __pagevec_free(pagevec *pvec)
{
	int i = (int)pagevec_count(pvec);
	while (--i >= 0)
		free_hot_cold_page(pvec->pages[i], (int)pvec->cold);
}

// Empties one processor's sets into their zones.
static void drain_pages(unsigned int cpu)
{
	struct zone *zone;

	for_each_populated_zone(zone) {
		list_head batch[MIGRATE_PCPTYPES];
		unsigned long flags;

		init_private_lists(batch);
		local_irq_save(flags);
		per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
		int to_drain = pcp->count;
		if (to_drain)
			isolate_pcp_pages(to_drain, pcp->lists, batch);
		pcp->count = 0;
		local_irq_restore(flags);
		free_pcppages_bulk(zone, to_drain, batch);
	}
}

extern "C" void drain_local_pages(void *) { drain_pages((unsigned int)raw_smp_processor_id()); }

extern "C" void drain_all_pages(void) { on_each_cpu(drain_local_pages, nullptr, 1); }

// Single pages moved per refill or return: about a quarter of a 1/1024
// share of the zone, at most 32, kept one below a power of two (plus a
// half) so that batches of neighbouring sets do not alias in the cache.
extern "C" int zone_batchsize(struct zone *zone)
{
	unsigned long batch = zone->present_pages / 1024;

	if (batch * PAGE_SIZE > 512 * 1024)
		batch = (512 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	batch += batch / 2;
	return (int)(1UL << __fls(batch)) - 1;
}

extern "C" void setup_pageset(per_cpu_pageset *p, unsigned long batch)
{
	memset(p, 0, sizeof(*p));
	per_cpu_pages *pcp = &p->pcp;
	pcp->count = 0;
	pcp->high = (int)(6 * batch);
	pcp->batch = (int)max(1UL, batch);
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		INIT_LIST_HEAD(&pcp->lists[t]);
}

static void setup_pagelist_highmark(per_cpu_pageset *p, unsigned long high)
{
	per_cpu_pages *pcp = &p->pcp;
	pcp->high = (int)high;
	pcp->batch = (int)max(1UL, high / 4);
	if (high / 4 > PAGE_SHIFT * 8)
		pcp->batch = PAGE_SHIFT * 8;
}

extern "C" int percpu_pagelist_fraction_set(int fraction)
{
	struct zone *zone;

	if (fraction < 8)
		return -EINVAL;
	percpu_pagelist_fraction = fraction;
	for_each_populated_zone(zone) {
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_online(cpu))
				continue;
			setup_pagelist_highmark(&zone->pageset[cpu],
						zone->present_pages / (unsigned long)fraction);
		}
	}
	return 0;
}

static int __zone_pcp_update(void *data)
{
	struct zone *zone = (struct zone *)data;
	int batch = zone_batchsize(zone);

	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		per_cpu_pageset *pset = &zone->pageset[cpu];
		per_cpu_pages *pcp = &pset->pcp;
		unsigned long flags;

		// Every other processor is stopped: the set's own lists can be
		// freed from directly.
		local_irq_save(flags);
		free_pcppages_bulk(zone, pcp->count, pcp->lists);
		setup_pageset(pset, (unsigned long)batch);
		local_irq_restore(flags);
	}
	return 0;
}

// On failure the zone keeps its current batch sizes, which still work.
extern "C" void zone_pcp_update(struct zone *zone) { (void)stop_machine(__zone_pcp_update, zone, nullptr); }

static int page_alloc_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;

	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		drain_pages((unsigned int)cpu);
		vm_events_fold_cpu(cpu);
		refresh_cpu_vm_stats(cpu);
	}
	return NOTIFY_OK;
}

static notifier_block page_alloc_cpu_nb = {
	.notifier_call = page_alloc_cpu_notify,
	.next = nullptr,
	.priority = 0,
};

extern "C" void page_alloc_init(void) { register_cpu_notifier(&page_alloc_cpu_nb); }
