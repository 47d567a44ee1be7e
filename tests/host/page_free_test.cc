// Freeing and the per-CPU page sets; migrate types, stealing, reserve
// pageblocks and isolation.
#include "mm_sim.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/pagevec.h"

using sim::check_all;
using sim::zone_of;

extern "C" int percpu_pagelist_fraction;

namespace {

// The default argument is evaluated at each call, so it means the processor simulated at that
// moment.
per_cpu_pages *pcp_of(struct zone *z, int cpu = sim::cpu) { return &z->pageset[cpu].pcp; }

int list_length(list_head *l)
{
	int n = 0;
	list_head *p;
	list_for_each(p, l)
		n++;
	return n;
}

// The sizes are one less than a power of two. Pairs of neighbouring values pin down the steps:
// 8191 pages give 0 and 8192 give 1, 90111 give 15 and 90112 give 31, after which larger zones
// stay at 31. The high mark is six batches, 6 * 31 = 186; for batch 0 it is 0, while the batch
// itself is raised to 1.
TEST(Batch, SizesFollowTheZone)
{
	struct {
		unsigned long present;
		int batch;
	} cases[] = {{1000, 0}, {8191, 0}, {8192, 1}, {90111, 15}, {90112, 31}, {200000, 31}, {4000000, 31}};
	for (auto &c : cases) {
		struct zone z = {};
		z.present_pages = c.present;
		EXPECT_EQ(zone_batchsize(&z), c.batch) << c.present;
	}
	per_cpu_pageset set;
	setup_pageset(&set, 31);
	EXPECT_EQ(set.pcp.high, 186);
	EXPECT_EQ(set.pcp.batch, 31);
	setup_pageset(&set, 0);
	EXPECT_EQ(set.pcp.high, 0);
	EXPECT_EQ(set.pcp.batch, 1);
}

TEST(PerCpu, BatchZeroReturnsEveryFreedPageAtOnce)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	// High 0 and batch 1 result from this, so a refill brings just the page asked for and each
	// free reaches the high mark at once.
	setup_pageset(&z->pageset[sim::cpu], 0);
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pcp_of(z)->count, 0);
	__free_pages(p, 0);
	EXPECT_EQ(pcp_of(z)->count, 0);
	EXPECT_TRUE(check_all());
}

TEST(PerCpu, ReachingHighReturnsOneBatch)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	per_cpu_pages *pcp = pcp_of(z);
	std::vector<page *> pages;
	for (int i = 0; i < pcp->high + 5; i++)
		pages.push_back(alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0));
	// Empties the set after the allocations, so that its count then rises by one with each free
	// from zero.
	sim::drain_all();
	unsigned long free_before = sim::free_block_pages(z);
	for (int i = 0; i < pcp->high - 1; i++)
		__free_pages(pages[i], 0);
	EXPECT_EQ(pcp->count, pcp->high - 1);
	// This free brings the count to high, and one batch goes back to the zone; the remaining high
	// - batch pages stay cached.
	__free_pages(pages[pcp->high - 1], 0);
	EXPECT_EQ(pcp->count, pcp->high - pcp->batch);
	EXPECT_EQ(sim::free_block_pages(z), free_before + (unsigned long)pcp->batch);
	for (size_t i = (size_t)pcp->high; i < pages.size(); i++)
		__free_pages(pages[i], 0);
	EXPECT_TRUE(check_all());
}

TEST(PerCpu, IsolationTakesRoundRobinFromTheTails)
{
	sim::boot_zones_only(sim::default_layout());
	list_head src[MIGRATE_PCPTYPES], dst[MIGRATE_PCPTYPES];
	for (int t = 0; t < MIGRATE_PCPTYPES; t++) {
		INIT_LIST_HEAD(&src[t]);
		INIT_LIST_HEAD(&dst[t]);
	}
	// Used merely as list nodes; no zone memory has to be free for this test.
	page *base = pfn_to_page(0x10000);
	for (int i = 0; i < 5; i++) {
		list_add_tail(&base[i].lru, &src[0]);
		list_add_tail(&base[10 + i].lru, &src[2]);
	}
	// Type 1 (empty) then 2 earn one page, type 0 one, then type 2 again.
	isolate_pcp_pages(4, src, dst);
	EXPECT_EQ(list_length(&dst[0]), 1);
	EXPECT_EQ(list_length(&dst[1]), 0);
	EXPECT_EQ(list_length(&dst[2]), 3);
	// Type 2 loses 14, 13 and 12 in that order, each taken from the tail. Each is put in front of
	// the previous one, so the result reads 12, 13, 14.
	EXPECT_EQ(list_entry(dst[0].next, page, lru), &base[4]);
	EXPECT_EQ(list_entry(dst[2].prev, page, lru), &base[14]);
	EXPECT_EQ(list_entry(dst[2].next, page, lru), &base[12]);
	EXPECT_EQ(list_length(&src[2]), 2);
}

TEST(PerCpu, PagevecFreesTheLastPageFirst)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	pagevec pv;
	pagevec_init(&pv, 0);
	for (int i = 0; i < 3; i++) {
		page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
		// The page vector is freed without dropping references, so they are dropped here first.
		ASSERT_TRUE(put_page_testzero(p));
		pagevec_add(&pv, p);
	}
	__pagevec_free(&pv);
	list_head *l = &pcp_of(z)->lists[MIGRATE_MOVABLE];
	page *first = list_entry(l->next, page, lru);
	page *second = list_entry(first->lru.next, page, lru);
	page *third = list_entry(second->lru.next, page, lru);
	// Pages go back in the order 2, 1, 0 and each is placed at the head, so pages[0] ends up first
	// and is the next to be reused.
	EXPECT_EQ(first, pv.pages[0]);
	EXPECT_EQ(second, pv.pages[1]);
	EXPECT_EQ(third, pv.pages[2]);
	sim::drain_all();
	EXPECT_TRUE(check_all());
}

TEST(PerCpu, FractionSysctlResizesTheSets)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	per_cpu_pages before = *pcp_of(z);
	// A fraction of 7 is too small and is refused; 8, used below, is accepted. After a refusal
	// neither the stored value nor the sets may have changed.
	EXPECT_EQ(percpu_pagelist_fraction_set(7), -EINVAL);
	EXPECT_EQ(percpu_pagelist_fraction, 0);
	EXPECT_EQ(pcp_of(z)->high, before.high);
	z->present_pages = 1000000;
	EXPECT_EQ(percpu_pagelist_fraction_set(8), 0);
	for (int cpu = 0; cpu < sim::nr_cpus; cpu++) {
		// 1000000 / 8 = 125000. A quarter of that would be far too large a batch, so it is capped
		// at 96. With 400 pages and fraction 100, high is 4 and the batch is 1.
		EXPECT_EQ(pcp_of(z, cpu)->high, 125000);
		EXPECT_EQ(pcp_of(z, cpu)->batch, 96);
	}
	z->present_pages = 400;
	EXPECT_EQ(percpu_pagelist_fraction_set(100), 0);
	EXPECT_EQ(pcp_of(z)->high, 4);
	EXPECT_EQ(pcp_of(z)->batch, 1);
}

TEST(PerCpu, DrainingEmptiesEveryProcessorsSets)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	// The loop variable is the simulated processor itself, so each round fills the set of that
	// processor; it must be reset afterwards because it ends at 2, which is not one of those used.
	for (sim::cpu = 0; sim::cpu < 2; sim::cpu++)
		__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	sim::cpu = 0;
	EXPECT_GT(pcp_of(z, 0)->count, 0);
	EXPECT_GT(pcp_of(z, 1)->count, 0);
	drain_all_pages();
	EXPECT_EQ(sim::pcp_pages(z), 0u);
	EXPECT_TRUE(check_all());
}

TEST(PerCpu, ADeadProcessorIsDrainedAndFolded)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	ASSERT_NE(sim::cpu_notifier, nullptr);
	sim::cpu = 1;
	page *p = alloc_pages(GFP_KERNEL, 0);
	__free_pages(p, 0);
	unsigned long frees = vm_event_states[1].event[PGFREE];
	// A counter change not yet added to the zone, planted by hand to see that it is not lost with
	// the processor.
	z->pageset[1].vm_stat_diff[NR_FILE_PAGES] = 3;
	sim::cpu = 0;
	unsigned long frees0 = vm_event_states[0].event[PGFREE];
	long file = atomic64_read(&z->vm_stat[NR_FILE_PAGES]);
	// The last argument carries the number of the dead processor. The handler runs on processor 0,
	// which is why the events of processor 1 are added to those of processor 0.
	EXPECT_EQ(sim::cpu_notifier->notifier_call(sim::cpu_notifier, CPU_DEAD, (void *)1UL), NOTIFY_OK);
	EXPECT_EQ(pcp_of(z, 1)->count, 0);
	EXPECT_EQ(vm_event_states[1].event[PGFREE], 0u);
	EXPECT_EQ(vm_event_states[0].event[PGFREE], frees0 + frees);
	EXPECT_EQ(atomic64_read(&z->vm_stat[NR_FILE_PAGES]), file + 3);
	EXPECT_EQ(z->pageset[1].vm_stat_diff[NR_FILE_PAGES], 0);
	// Other events leave the sets alone.
	__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	int count = pcp_of(z, 0)->count;
	sim::cpu_notifier->notifier_call(sim::cpu_notifier, CPU_ONLINE, (void *)0UL);
	EXPECT_EQ(pcp_of(z, 0)->count, count);
	EXPECT_TRUE(check_all());
}

TEST(PerCpu, ZonePcpUpdateReturnsAllPagesAndResizes)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	__free_pages(alloc_pages(GFP_KERNEL, 0), 0);
	// The set must be emptied before its limits are replaced, and the new batch has to match the
	// present size of the zone.
	zone_pcp_update(z);
	EXPECT_EQ(sim::pcp_pages(z), 0u);
	EXPECT_EQ(pcp_of(z)->batch, zone_batchsize(z));
	EXPECT_TRUE(check_all());
}

// A zone whose free memory is only the given pfn ranges.
void boot_with_free(std::vector<std::pair<unsigned long, unsigned long>> release)
{
	sim::layout l = sim::default_layout();
	l.release = std::move(release);
	sim::boot(l);
	// No reserve pageblocks in the way.
	struct zone *z = zone_of(ZONE_NORMAL);
	// A minimum mark of zero makes the recalculation below turn reserve pageblocks back into
	// movable ones, so the released ranges start out on the movable lists.
	z->watermark[WMARK_MIN] = 0;
	spin_lock_irq(&z->lock);
	setup_zone_migrate_reserve(z);
	spin_unlock_irq(&z->lock);
}

page *rmqueue(int order, int type)
{
	struct zone *z = zone_of(ZONE_NORMAL);
	spin_lock_irq(&z->lock);
	// Goes directly to the free lists, so migrate type and fallback decide the result without
	// watermarks or per-CPU sets.
	page *p = __rmqueue(z, (unsigned)order, type);
	spin_unlock_irq(&z->lock);
	return p;
}

// True if no free block of any order sits on the list of another type; an empty zone passes as
// well.
bool all_free_on(struct zone *z, int type)
{
	for (int o = 0; o < MAX_ORDER; o++)
		for (int t = 0; t < MIGRATE_TYPES; t++)
			if (t != type && !list_empty(&z->free_area[o].free_list[t]))
				return false;
	return true;
}

// The range is one free order-9 block and so a complete pageblock. The unmovable request takes it
// over with its type, so later unmovable requests stay in the same place. Splitting 512 pages down
// to one leaves a free block of each order from 0 to 8.
TEST(Migrate, UnmovableStealsTheLargestMovableBlockAndItsPageblock)
{
	boot_with_free({{0x10200, 0x10400}});
	struct zone *z = zone_of(ZONE_NORMAL);
	page *p = rmqueue(0, MIGRATE_UNMOVABLE);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_pfn(p), 0x10200u);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
	EXPECT_TRUE(all_free_on(z, MIGRATE_UNMOVABLE));
	EXPECT_EQ(z->free_area[8].nr_free, 1u);
}

// Every other order-3 piece of a pageblock free: 256 pages that cannot merge.
std::vector<std::pair<unsigned long, unsigned long>> checkerboard(unsigned long start)
{
	std::vector<std::pair<unsigned long, unsigned long>> r;
	// Steps of 16 with 8 pages released leave the buddy of each piece in use: 32 pieces from 512
	// pages.
	for (unsigned long pfn = start; pfn < start + 512; pfn += 16)
		r.push_back({pfn, pfn + 8});
	return r;
}

// An order-3 block is too small a prize for an unmovable request to claim the pageblock, so it
// takes its page and leaves the rest movable.
TEST(Migrate, SmallStealsLeaveThePageblockAlone)
{
	boot_with_free(checkerboard(0x10200));
	struct zone *z = zone_of(ZONE_NORMAL);
	ASSERT_EQ(z->free_area[3].nr_free, 32u);
	page *p = rmqueue(0, MIGRATE_UNMOVABLE);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_MOVABLE);
	// The rest of the split block stays with its old type.
	EXPECT_TRUE(all_free_on(z, MIGRATE_MOVABLE));
}

// The same layout as in the previous test with another type: the free pages of the entire
// pageblock move over, and being half of it they are enough to change its type.
TEST(Migrate, ReclaimableTakesOverThePageblockEvenForOrder0)
{
	boot_with_free(checkerboard(0x10200));
	struct zone *z = zone_of(ZONE_NORMAL);
	page *p = rmqueue(0, MIGRATE_RECLAIMABLE);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_RECLAIMABLE);
	EXPECT_TRUE(all_free_on(z, MIGRATE_RECLAIMABLE));
}

// 1024 pages span two pageblocks, so both marks must change, while the one right after the block
// must not.
TEST(Migrate, StealingAnOrder10BlockMarksBothPageblocks)
{
	boot_with_free({{0x10400, 0x10800}});
	page *p = rmqueue(0, MIGRATE_UNMOVABLE);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(0x10400)), MIGRATE_UNMOVABLE);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(0x10600)), MIGRATE_UNMOVABLE);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(0x10800)), MIGRATE_MOVABLE);
}

TEST(Migrate, FallbackOrderAndTheReserveAsLastResort)
{
	boot_with_free({{0x10200, 0x10208}, {0x10400, 0x10408}});
	struct zone *z = zone_of(ZONE_NORMAL);
	set_pageblock_migratetype(pfn_to_page(0x10200), MIGRATE_RECLAIMABLE);
	set_pageblock_migratetype(pfn_to_page(0x10400), MIGRATE_RESERVE);
	spin_lock_irq(&z->lock);
	// Setting the type changes the mark of the pageblock alone. Its free pages stay on their old
	// list until they are moved, and the fallback search goes by the lists.
	move_freepages_block(z, pfn_to_page(0x10200), MIGRATE_RECLAIMABLE);
	move_freepages_block(z, pfn_to_page(0x10400), MIGRATE_RESERVE);
	spin_unlock_irq(&z->lock);
	// Movable tries reclaimable before unmovable, and the reserve last.
	page *a = rmqueue(3, MIGRATE_MOVABLE);
	page *b = rmqueue(3, MIGRATE_MOVABLE);
	EXPECT_EQ(page_to_pfn(a), 0x10200u);
	EXPECT_EQ(page_to_pfn(b), 0x10400u);
	// Both blocks are gone, including the reserve, so even one page cannot be found.
	EXPECT_EQ(rmqueue(0, MIGRATE_MOVABLE), nullptr);
}

TEST(Migrate, ReserveBlocksFollowTheMinWatermark)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	auto reserve_blocks = [z] {
		int n = 0;
		for (unsigned long pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += 512)
			n += get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_RESERVE;
		return n;
	};
	// The minimum is rounded up to pageblocks of 512 pages and limited to two: 1200 would need
	// three and gets two, 513 gets two, 512 gets one. The order of the cases makes the number
	// shrink, reach zero and grow again.
	struct {
		unsigned long min;
		int blocks;
	} cases[] = {{1200, 2}, {300, 1}, {0, 0}, {513, 2}, {512, 1}};
	for (auto &c : cases) {
		z->watermark[WMARK_MIN] = c.min;
		spin_lock_irq(&z->lock);
		setup_zone_migrate_reserve(z);
		spin_unlock_irq(&z->lock);
		EXPECT_EQ(reserve_blocks(), c.blocks) << c.min;
		EXPECT_TRUE(check_all());
	}
}

TEST(Isolation, OnlyMovableBlocksOrTheMovableZone)
{
	sim::boot();
	page *unmovable = pfn_to_page(0x10400);
	set_pageblock_migratetype(unmovable, MIGRATE_UNMOVABLE);
	EXPECT_EQ(set_migratetype_isolate(unmovable), -EBUSY);
	EXPECT_EQ(get_pageblock_migratetype(unmovable), MIGRATE_UNMOVABLE);

	// A failure in the middle leaves no block of the range isolated.
	EXPECT_EQ(start_isolate_page_range(0x10200, 0x10800), -EBUSY);
	for (unsigned long pfn = 0x10200; pfn < 0x10800; pfn += 512)
		EXPECT_NE(get_pageblock_migratetype(pfn_to_page(pfn)), MIGRATE_ISOLATE) << pfn;
	// An empty range contains nothing that could be isolated and is answered with an error, not
	// with success.
	EXPECT_EQ(test_pages_isolated(0x10200, 0x10200), -EBUSY);
	EXPECT_TRUE(check_all());

	sim::layout l = sim::default_layout();
	l.movablecore = 1;
	sim::boot(l);
	page *in_movable = pfn_to_page(0x14200);
	set_pageblock_migratetype(in_movable, MIGRATE_UNMOVABLE);
	// In the Movable zone the mark of the block does not matter. Undoing the isolation sets it to
	// movable and does not bring back the unmovable mark.
	EXPECT_EQ(set_migratetype_isolate(in_movable), 0);
	unset_migratetype_isolate(in_movable);
	EXPECT_EQ(get_pageblock_migratetype(in_movable), MIGRATE_MOVABLE);
}

TEST(Isolation, FreePagesStayOutOfTheAllocator)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	page *held = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
	ASSERT_NE(held, nullptr);
	// Rounds down to the start of the pageblock, since isolation works on whole pageblocks of 512
	// pages.
	unsigned long start = page_to_pfn(held) & ~511UL;
	ASSERT_EQ(start_isolate_page_range(start, start + 512), 0);
	// Isolation itself succeeds with a page still in use; the test for isolated pages then fails
	// until that page is freed.
	EXPECT_EQ(test_pages_isolated(start, start + 512), -EBUSY);
	// Freed into the isolated block, past the per-CPU set.
	int count = pcp_of(z)->count;
	__free_pages(held, 0);
	// If the page went to the per-CPU set, a later request could receive it despite the isolation.
	EXPECT_EQ(pcp_of(z)->count, count);
	EXPECT_EQ(test_pages_isolated(start, start + 512), 0);
	for (int o = 0; o < MAX_ORDER; o++)
		EXPECT_TRUE(list_empty(&z->free_area[o].free_list[MIGRATE_ISOLATE]) ||
			    page_zone(list_entry(z->free_area[o].free_list[MIGRATE_ISOLATE].next, page, lru)) == z);
	// Nothing of the block is handed out meanwhile.
	std::vector<page *> got;
	// Order 9 is the size of a pageblock, so asking until nothing is left would come across the
	// isolated one if it were still available.
	while (page *p = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN, 9)) {
		EXPECT_NE(page_to_pfn(p), start);
		got.push_back(p);
	}
	for (page *p : got)
		__free_pages(p, 9);
	EXPECT_EQ(undo_isolate_page_range(start, start + 512), 0);
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(start)), MIGRATE_MOVABLE);
	sim::drain_all();
	EXPECT_TRUE(check_all());
}

}  // namespace
