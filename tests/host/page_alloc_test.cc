// The buddy allocator over a simulated node: splitting and merging,
// compound blocks, the checks and their reports, the zonelist, the
// watermark test and the slow path.
#include <algorithm>
#include <random>
#include "mm_sim.h"
#include "vorix/int_sqrt.h"
#include "vorix/jiffies.h"
#include "vorix/oom.h"

using sim::check_all;
using sim::zone_of;

namespace {

// The free block (head pfn, order) that holds pfn, or order -1.
std::pair<unsigned long, int> free_block_of(unsigned long pfn)
{
	// Tries each order in turn: the low bits of pfn are cleared to get the only head a block of
	// that order could have. With a free order-5 block at 0x10020, pfn 0x10023 is matched at order
	// 5.
	for (int o = 0; o < MAX_ORDER; o++) {
		unsigned long head = pfn & ~((1UL << o) - 1);
		page *p = pfn_to_page(head);
		// The stored order must agree as well. If 0x10020 were free as a single page, the search
		// for 0x10023 would meet that buddy page at order 2, although its block does not reach
		// 0x10023.
		if (PageBuddy(p) && page_private(p) == (unsigned long)o)
			return {head, o};
	}
	return {0, -1};
}

int count_in(const std::string &log, const std::string &what)
{
	int n = 0;
	// The search resumes one character after each hit, so overlapping matches would be counted
	// too.
	for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
		n++;
	return n;
}

TEST(BootedNode, ZonesHolesAndReservedRangesAreAccounted)
{
	sim::boot();
	EXPECT_TRUE(check_all());
	struct zone *dma = zone_of(ZONE_DMA), *dma32 = zone_of(ZONE_DMA32), *normal = zone_of(ZONE_NORMAL);
	EXPECT_EQ(dma->zone_start_pfn, 1u);
	EXPECT_EQ(dma->spanned_pages, 0xfffu);
	// 0x61 absent pages in the hole, 64 descriptor pages.
	EXPECT_EQ(dma->present_pages, 0xfffu - 0x61 - 64);
	// The descriptor pages come to one per 64 spanned pages in each zone: 0xf000 / 64 = 960 here,
	// 0x8000 / 64 = 512 for Normal, and 0xfff / 64 rounded up to 64 for DMA. DMA32 also loses
	// 0x2000 absent pages, from 0xf000 to 0xd000.
	EXPECT_EQ(dma32->zone_start_pfn, 0x1000u);
	EXPECT_EQ(dma32->spanned_pages, 0xf000u);
	EXPECT_EQ(dma32->present_pages, 0xd000u - 960);
	EXPECT_EQ(normal->zone_start_pfn, 0x10000u);
	EXPECT_EQ(normal->present_pages, 0x8000u - 512);
	EXPECT_EQ(zone_of(ZONE_MOVABLE)->present_pages, 0u);
	// Released memory is free, the reserved range and the holes are not.
	EXPECT_EQ(sim::free_block_pages(dma), 0x9eu + 0xf00);
	EXPECT_EQ(sim::free_block_pages(dma32), 0xd000u - 0x400);
	// Free blocks add up to the full 0x8000 although present_pages is 512 lower: the descriptor
	// pages are taken off the accounting, not off the free lists.
	EXPECT_EQ(sim::free_block_pages(normal), 0x8000u);
	// 0x8000 pages are exactly two blocks of 0x4000, the largest order.
	EXPECT_EQ(normal->free_area[MAX_ORDER - 1].nr_free, 2u);
	EXPECT_TRUE(PageReserved(pfn_to_page(0x1000)));
	EXPECT_EQ(page_count(pfn_to_page(0x1000)), 1);
	EXPECT_EQ(free_block_of(0x1000).second, -1);
}

// The list goes from the highest zone down and ends at an entry whose zone is null. Movable shows
// up just in the case where movablecore gives it pages.
TEST(Zonelist, ListsPopulatedZonesFromTheHighest)
{
	struct {
		unsigned long movablecore;
		std::vector<const char *> names;
	} cases[] = {
		{0, {"Normal", "DMA32", "DMA"}},
		{100, {"Movable", "Normal", "DMA32", "DMA"}},
	};
	for (auto &c : cases) {
		sim::layout l = sim::default_layout();
		l.movablecore = c.movablecore;
		sim::boot(l);
		zonelist *zl = node_zonelist(0, GFP_KERNEL);
		std::vector<std::string> got;
		for (zoneref *z = zl->_zonerefs; z->zone; z++)
			got.push_back(z->zone->name);
		// The names are converted to std::string so that their text is compared and not their
		// addresses.
		EXPECT_EQ(got, std::vector<std::string>(c.names.begin(), c.names.end()));
		EXPECT_TRUE(check_all());
	}
}

TEST(Buddy, FreedPageMergesUpToOrder14AndStops)
{
	sim::boot();
	struct zone *normal = zone_of(ZONE_NORMAL);
	auto before = sim::free_counts();
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(p, nullptr);
	// A single-page request refills the per-CPU set with more than it returns. Draining puts the
	// surplus back, so the difference from the first snapshot comes from the held page alone.
	sim::drain_all();
	EXPECT_NE(sim::free_counts(), before);
	__free_pages(p, 0);
	// The freed page rests in the per-CPU set at first and can merge only once the set is drained.
	sim::drain_all();
	EXPECT_EQ(sim::free_counts(), before);
	// Two neighbouring order-14 blocks stay apart: there is no order 15.
	EXPECT_EQ(normal->free_area[MAX_ORDER - 1].nr_free, 2u);
	EXPECT_EQ(free_block_of(0x10000), std::make_pair(0x10000UL, MAX_ORDER - 1));
	EXPECT_TRUE(check_all());
}

// The block at 0x1000 has 0x0 as its order-12 buddy, and that one is free too. Merging them would
// give an order-13 block reaching into both zones, so an order of 12 on each side shows that the
// zone is compared before a merge.
TEST(Buddy, NoMergeAcrossAZoneBoundary)
{
	sim::layout l;
	l.ranges = {{0, 0x3000}};
	l.max_zone_pfn[0] = 0x1000;
	l.max_zone_pfn[1] = 0x3000;
	l.max_zone_pfn[2] = 0x3000;
	l.max_zone_pfn[3] = 0;
	sim::boot(l);
	// [0, 0x1000) and [0x1000, 0x2000) are buddies of order 12, in two zones.
	EXPECT_EQ(free_block_of(0x0), std::make_pair(0x0UL, 12));
	EXPECT_EQ(free_block_of(0x1000), std::make_pair(0x1000UL, 12));
	EXPECT_TRUE(check_all());
}

TEST(Buddy, SplittingOrder5ForOrder0LeavesOneBlockOfEachLowerOrder)
{
	sim::layout l = sim::default_layout();
	// Releasing 32 aligned pages and nothing else makes a single order-5 block, so each split must
	// come out of it.
	l.release = {{0x10020, 0x10040}};
	sim::boot(l);
	struct zone *z = zone_of(ZONE_NORMAL);
	ASSERT_EQ(z->free_area[5].nr_free, 1u);
	spin_lock_irq(&z->lock);
	// Taken straight from the free lists under the zone lock, without the watermark test or the
	// per-CPU set, which would take more than one page.
	page *p = __rmqueue_smallest(z, 0, MIGRATE_MOVABLE);
	spin_unlock_irq(&z->lock);
	ASSERT_EQ(page_to_pfn(p), 0x10020u);
	// Each split keeps the lower half and frees the upper one: 0x10030 at order 4, 0x10028 at
	// order 3, 0x10024, 0x10022 and finally 0x10021 at order 0. The free block of order o
	// therefore starts at 0x10020 + (1 << o), and 31 pages stay free.
	for (int o = 0; o < 5; o++) {
		EXPECT_EQ(z->free_area[o].nr_free, 1u) << o;
		EXPECT_FALSE(list_empty(&z->free_area[o].free_list[MIGRATE_MOVABLE])) << o;
		EXPECT_EQ(free_block_of(0x10020 + (1UL << o)).first, 0x10020 + (1UL << o));
	}
	EXPECT_EQ(z->free_area[5].nr_free, 0u);
}

TEST(Compound, FreedThroughItsDestructorAsOneBlockWithoutMarks)
{
	sim::boot();
	auto before = sim::free_counts();
	page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(PageHead(p));
	EXPECT_EQ(compound_order(p), 3u);
	for (int i = 1; i < 8; i++) {
		EXPECT_TRUE(PageTail(p + i));
		EXPECT_EQ(compound_head(p + i), p);
	}
	// The destructor is called after the last reference is gone; the ASSERT stops the test if
	// someone else still holds the block.
	ASSERT_TRUE(put_page_testzero(p));
	get_compound_page_dtor(p)(p);
	// The head and all seven tails must lose their marks, since the pages may next be handed out
	// singly.
	for (int i = 0; i < 8; i++)
		EXPECT_FALSE(PageHead(p + i) || PageTail(p + i)) << i;
	sim::drain_all();
	EXPECT_EQ(sim::free_counts(), before);
	EXPECT_TRUE(check_all());
	EXPECT_EQ(host_log_take().find("Bad page"), std::string::npos);
}

TEST(BadPage, AMappedPageKeepsItsWholeBlockOutOfTheFreeLists)
{
	sim::boot();
	// Bad page reports are limited per minute. Moving the clock by 61 seconds keeps reports of
	// earlier tests from suppressing the one expected here.
	jiffies = jiffies + 61 * HZ;
	page *p = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(p, nullptr);
	sim::drain_all();
	// Taken while the block is allocated. Equal counts after the free therefore mean that none of
	// its four pages came back.
	auto before = sim::free_counts();
	host_log_take();
	// The stray mapping sits on the third page and not on the head, so the check has to look at
	// the inner pages of the block.
	p[2].mapping = (address_space *)0x1000;
	__free_pages(p, 2);
	std::string log = host_log_take();
	char want[96];
	// The task name comes from the current task, which the host fakes.
	snprintf(want, sizeof(want), "  pfn:%05lx\n<1>page:", page_to_pfn(p + 2));
	EXPECT_EQ(count_in(log, "Bad page state in process"), 1) << log;
	EXPECT_NE(log.find(want), std::string::npos) << log;
	EXPECT_NE(log.find("count:0 mapcount:0 mapping:0000000000001000 index:0\n"), std::string::npos)
		<< log;
	EXPECT_EQ(sim::taints.back(), 5u);
	sim::drain_all();
	EXPECT_EQ(sim::free_counts(), before);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(free_block_of(page_to_pfn(p + i)).second, -1);
	// Undone before the invariants are checked; the four pages still stay off the free lists.
	p[2].mapping = nullptr;
	EXPECT_TRUE(check_all());
}

TEST(BadPage, ReportsAreLimitedTo60PerMinute)
{
	sim::boot();
	// This pfn lies in the reserved range, so no allocation can be using the page being reported.
	page *p = pfn_to_page(0x1000);
	jiffies = jiffies + 61 * HZ;
	// Open a fresh window, then use it up.
	for (int i = 0; i < 61; i++)
		bad_page(p);
	// Ends once a call leaves no report in the log, which means the window is full. The first turn
	// sees the reports of the loop above, and the bound of 61 prevents an endless loop should the
	// limit be missing. The text searched for ends in "in" so that it does not match the line
	// about suppressed messages.
	for (int i = 0; i < 61 && host_log_take().find("Bad page state in") != std::string::npos; i++)
		bad_page(p);
	bad_page(p);
	EXPECT_EQ(host_log_take(), "");
	// A full minute opens the next window; its first call prints the number of suppressed messages
	// before its own report.
	jiffies = jiffies + 60 * HZ;
	bad_page(p);
	std::string log = host_log_take();
	EXPECT_EQ(log.find("<1>BUG: Bad page state: "), 0u) << log;
	EXPECT_NE(log.find(" messages suppressed\n<1>BUG: Bad page state in process"), std::string::npos)
		<< log;
	// Leaves the window used here behind, so that a later test gets its reports printed.
	jiffies = jiffies + 61 * HZ;
}

// Free pages must exceed the mark, not just equal it. ALLOC_HIGH takes off half of the mark and
// ALLOC_HARDER a quarter of what is left, so alone it turns 1000 into 750, and 750 free pages
// fail. The reserve is added to the mark: 1001 pages pass against 1000 and fail against 1000 + 1.
TEST(Watermark, TestAgainstTheMarkLoweredByTheRights)
{
	struct {
		unsigned long mark;
		int flags, order;
		long free;
		// nr_free0 and nr_free1 count blocks, not pages. For order 2, 900 single pages and 100
		// pairs leave 2000 - 900 - 200 = 900 usable pages. That passes although it is below 1000,
		// because the mark is lowered for each order skipped. With 1500 single pages, 500 remain,
		// which is not enough even against a halved mark.
		unsigned long nr_free0, nr_free1, reserve;
		int ok;
	} cases[] = {
		// High priority and atomic: 1000 - 500 - 125 = 375.
		{1000, ALLOC_HIGH | ALLOC_HARDER, 0, 375, 0, 0, 0, 0},
		{1000, ALLOC_HIGH | ALLOC_HARDER, 0, 376, 0, 0, 0, 1},
		{1000, ALLOC_HIGH, 0, 501, 0, 0, 0, 1},
		{1000, ALLOC_HARDER, 0, 750, 0, 0, 0, 0},
		{1000, 0, 0, 1001, 0, 0, 0, 1},
		{1000, 0, 0, 1001, 0, 0, 1, 0},
		// Order 2 discounts the blocks too small for it.
		{1000, 0, 2, 2000, 900, 100, 0, 1},
		{1000, 0, 2, 2000, 1500, 0, 0, 0},
		{1000, 0, 1, 1500, 1001, 0, 0, 0},
	};
	sim::boot();
	for (auto &c : cases) {
		struct zone z = {};
		z.zone_pgdat = &contig_page_data;
		atomic64_set(&z.vm_stat[NR_FREE_PAGES], c.free);
		z.free_area[0].nr_free = c.nr_free0;
		z.free_area[1].nr_free = c.nr_free1;
		// Index 1 matches the fourth argument of the call below, which selects the reserve that
		// counts.
		z.lowmem_reserve[1] = c.reserve;
		EXPECT_EQ(zone_watermark_ok(&z, c.order, c.mark, 1, c.flags), c.ok)
			<< c.mark << " " << c.flags << " " << c.free;
	}
}

TEST(Watermark, ValuesFollowMinFreeKbytesAndZoneSizes)
{
	sim::boot();
	// Invented sizes that add up to a million pages for easy proportions. The zones no longer
	// agree with the memory booted, which is why this test does not end with check_all.
	unsigned long present[MAX_NR_ZONES] = {3000, 997000, 0, 0};
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone_of(i)->present_pages = present[i];
		zone_of(i)->spanned_pages = 0;
	}
	min_free_kbytes = 1024;
	EXPECT_EQ(min_free_kbytes_sysctl_handler(1), 0);
	// 1024 kB are 256 pages, shared out by zone size. The second zone gets 256 * 997000 / 1000000
	// = 255; low adds a quarter (63) and high adds a half (127). The first zone's share is below
	// one page and rounds down to 0.
	unsigned long want[2][3] = {{0, 0, 0}, {255, 318, 382}};
	for (int i = 0; i < 2; i++)
		for (int w = 0; w < NR_WMARK; w++)
			EXPECT_EQ(zone_of(i)->watermark[w], want[i][w]) << i << " " << w;
	EXPECT_EQ(lowmem_reserve_ratio_sysctl_handler(0), 0);
	// A zone holds back pages against requests that could have used the zones above it, in
	// proportion to the size of those: 997000 / 256 = 3894. The third zone is empty, so index 2
	// has the same value, and the second zone has nothing above it to guard against.
	EXPECT_EQ(zone_of(0)->lowmem_reserve[1], 997000u / 256);
	EXPECT_EQ(zone_of(0)->lowmem_reserve[2], 997000u / 256);
	EXPECT_EQ(zone_of(1)->lowmem_reserve[2], 0u);
	EXPECT_EQ(zone_of(1)->lowmem_reserve[1], 0u);
	// min(present, high + largest reserve) per zone.
	EXPECT_EQ(totalreserve_pages, 3000u + 382);

	struct zone z = {};
	// 262144 pages of 4 KiB are 1 GiB. The 1000 pages tried next are less than one gigabyte and
	// give the smallest ratio.
	z.present_pages = 262144;
	calculate_zone_inactive_ratio(&z);
	EXPECT_EQ(z.inactive_ratio, 3u);
	z.present_pages = 1000;
	calculate_zone_inactive_ratio(&z);
	EXPECT_EQ(z.inactive_ratio, 1u);
}

TEST(Watermark, BootDefaultIsClamped)
{
	sim::layout l = sim::default_layout();
	sim::boot(l);
	// Before any watermark, every present page counts.
	unsigned long lowmem_kbytes = 0;
	for (int i = 0; i <= ZONE_NORMAL; i++)
		lowmem_kbytes += zone_of(i)->present_pages * 4;
	// The default grows with the square root of memory, here in kB at 4 kB a page.
	EXPECT_EQ((unsigned long)min_free_kbytes, int_sqrt(lowmem_kbytes * 16));
	// 256 pages are at most 1024 kB, and int_sqrt(1024 * 16) is 128. Any page taken off for
	// descriptors pushes the root below that, and the lower limit then supplies the 128.
	l.ranges = {{0x100, 0x200}};
	// Ranges meant for the larger node must not be released in this small one.
	l.release.clear();
	sim::boot(l);
	EXPECT_EQ(min_free_kbytes, 128);
}

TEST(Allocation, ZoneModifiersChooseTheHighestZone)
{
	// __GFP_MOVABLE alone does not select the Movable zone, since GFP_KERNEL with it stays in
	// Normal. When several modifiers are given, the lowest zone wins: DMA before DMA32.
	struct {
		gfp_t gfp;
		int highest;
	} cases[] = {
		{GFP_KERNEL, ZONE_NORMAL},
		{GFP_KERNEL | __GFP_DMA, ZONE_DMA},
		{GFP_KERNEL | __GFP_DMA32, ZONE_DMA32},
		{GFP_KERNEL | __GFP_HIGHMEM, ZONE_NORMAL},
		{GFP_KERNEL | __GFP_MOVABLE, ZONE_NORMAL},
		{GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE},
		{GFP_KERNEL | __GFP_DMA | __GFP_MOVABLE, ZONE_DMA},
		{GFP_KERNEL | __GFP_DMA32 | __GFP_MOVABLE, ZONE_DMA32},
		{GFP_KERNEL | __GFP_DMA | __GFP_DMA32, ZONE_DMA},
	};
	sim::layout l = sim::default_layout();
	// Gives the Movable zone some pages; if it were empty, the GFP_HIGHUSER_MOVABLE case would be
	// served from a lower zone.
	l.movablecore = 1;
	sim::boot(l);
	for (auto &c : cases) {
		page *p = alloc_pages(c.gfp, 0);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(page_zonenum(p), c.highest) << std::hex << c.gfp;
		__free_pages(p, 0);
	}
	sim::drain_all();
	EXPECT_TRUE(check_all());
}

TEST(Allocation, PagesAreHandedOutPreparedAndZeroedOnRequest)
{
	sim::boot();
	page *p = alloc_pages(GFP_KERNEL, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_count(p), 1);
	EXPECT_EQ(page_private(p), 0u);
	// Without __GFP_COMP the block is still one unit: the first page carries the reference and the
	// other seven have none.
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(atomic_read(&p[i]._count), 0);
	// Fills the block with a pattern, so zeros found after the next allocation must come from
	// __GFP_ZERO and not from untouched memory.
	memset(page_address(p), 0xaa, 8 * PAGE_SIZE);
	__free_pages(p, 3);
	page *z = alloc_pages(GFP_KERNEL | __GFP_ZERO, 3);
	// If another block were returned, the test would say nothing about clearing, so it stops here.
	ASSERT_EQ(z, p);
	const unsigned char *b = (const unsigned char *)page_address(z);
	EXPECT_EQ(std::count(b, b + 8 * PAGE_SIZE, 0), (long)(8 * PAGE_SIZE));
	__free_pages(z, 3);

	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(addr, 0u);
	EXPECT_EQ(page_count(virt_to_page((void *)addr)), 1);
	free_pages(addr, 0);
	// Address 0 stands for no memory, and freeing it must have no effect whatever the order.
	free_pages(0, 3);

	// Exactly 5 pages of an order-3 block; the other 3 go back.
	sim::drain_all();
	unsigned long free_before = sim::free_block_pages(zone_of(ZONE_NORMAL));
	// 5 * 4096 - 100 bytes round up to 5 pages, and the smallest block that holds them is order 3
	// with 8.
	char *x = (char *)alloc_pages_exact(5 * PAGE_SIZE - 100, GFP_KERNEL);
	ASSERT_NE(x, nullptr);
	sim::drain_all();
	EXPECT_EQ(sim::free_block_pages(zone_of(ZONE_NORMAL)), free_before - 5);
	// The pages are separate from here on, each with its own reference, unlike the order-3 block
	// above.
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(page_count(virt_to_page(x + i * PAGE_SIZE)), 1);
	// Takes the same byte size as the allocation, because the number of pages to free is worked
	// out from it again.
	free_pages_exact(x, 5 * PAGE_SIZE - 100);
	sim::drain_all();
	EXPECT_EQ(sim::free_block_pages(zone_of(ZONE_NORMAL)), free_before);
	EXPECT_TRUE(check_all());
}

TEST(Allocation, ACheckFailureAbandonsTheBlockAndTriesAgain)
{
	sim::layout l = sim::default_layout();
	// Sixteen aligned pages are the entire free memory, so which piece is tried first is known:
	// splitting for order 1 yields 0x10000 and leaves 0x10002 as the next piece.
	l.release = {{0x10000, 0x10010}};
	sim::boot(l);
	jiffies = jiffies + 61 * HZ;
	// With so few pages free the normal watermarks could refuse the request before any page is
	// checked.
	sim::set_watermarks(0);
	// The first order-1 piece of the free order-4 block has a stray flag
	// on its second page: that piece is dropped, the next one is used.
	pfn_to_page(0x10001)->flags |= 1UL << PG_lru;
	page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 1);
	EXPECT_EQ(count_in(host_log_take(), "Bad page state in process"), 1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_pfn(p), 0x10002u);
	// Neither page of the rejected pair may be free again, not even the first one, which had no
	// fault.
	EXPECT_EQ(free_block_of(0x10000).second, -1);
	EXPECT_EQ(free_block_of(0x10001).second, -1);
}

// A single page that fails its check on the per-CPU list is reported once
// and left there off every list; the page behind it is handed out.
TEST(Allocation, ABadPageOnThePerCpuListIsReportedOnceAndSkipped)
{
	sim::boot();
	jiffies = jiffies + 61 * HZ;
	per_cpu_pages *pcp = &zone_of(ZONE_NORMAL)->pageset[sim::cpu].pcp;
	// This request fills the movable per-CPU list, so the pages examined below are already waiting
	// there.
	page *first = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(first, nullptr);
	list_head *list = &pcp->lists[MIGRATE_MOVABLE];
	ASSERT_FALSE(list_empty(list));
	// The head of the list is what the next hot request takes. The flag is set after the refill,
	// so it is the check made when a page is handed out that finds it.
	page *bad = list_entry(list->next, page, lru);
	ASSERT_NE(bad->lru.next, list);
	page *good = list_entry(bad->lru.next, page, lru);
	host_log_take();
	bad->flags |= 1UL << PG_lru;
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	EXPECT_EQ(count_in(host_log_take(), "Bad page state in process"), 1);
	EXPECT_EQ(p, good);
	EXPECT_NE(list_entry(list->next, page, lru), bad);
	if (p)
		__free_pages(p, 0);
	__free_pages(first, 0);
}

// Order 1 is still accepted silently with __GFP_NOFAIL. Two requests of order 2 then show both
// that the warning appears and that it is not repeated; the allocations themselves succeed.
TEST(Allocation, NofailAboveOrder1WarnsOnce)
{
	sim::boot();
	host_log_take();
	page *a = alloc_pages(GFP_KERNEL | __GFP_NOFAIL, 1);
	EXPECT_EQ(count_in(host_log_take(), "<warning>"), 0);
	page *b = alloc_pages(GFP_KERNEL | __GFP_NOFAIL, 2);
	page *c = alloc_pages(GFP_KERNEL | __GFP_NOFAIL, 2);
	EXPECT_EQ(count_in(host_log_take(), "<warning>"), 1);
	ASSERT_TRUE(a && b && c);
	__free_pages(a, 1);
	__free_pages(b, 2);
	__free_pages(c, 2);
}

TEST(Allocation, BothMobilityFlagsWarnAndGiveAPerCpuType)
{
	sim::boot();
	host_log_take();
	per_cpu_pages *pcp = &zone_of(ZONE_NORMAL)->pageset[sim::cpu].pcp;
	page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE | __GFP_RECLAIMABLE, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(count_in(host_log_take(), "<warning>"), 1);
	// Served from the movable list.
	EXPECT_FALSE(list_empty(&pcp->lists[MIGRATE_MOVABLE]));
	EXPECT_TRUE(list_empty(&pcp->lists[MIGRATE_RECLAIMABLE]));
	EXPECT_TRUE(list_empty(&pcp->lists[MIGRATE_UNMOVABLE]));
	__free_pages(p, 0);
	sim::drain_all();
	EXPECT_TRUE(check_all());
}

TEST(Allocation, ColdRequestsComeFromTheTailOfThePerCpuList)
{
	sim::boot();
	struct zone *z = zone_of(ZONE_NORMAL);
	per_cpu_pages *pcp = &z->pageset[sim::cpu].pcp;
	page *hot = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_NE(hot, nullptr);
	list_head *list = &pcp->lists[MIGRATE_MOVABLE];
	ASSERT_FALSE(list_empty(list));
	page *head = list_entry(list->next, page, lru);
	page *tail = list_entry(list->prev, page, lru);
	// The refill keeps the order of the blocks taken: hot came first.
	EXPECT_EQ(hot + 1, head);
	page *cold = alloc_pages(GFP_KERNEL | __GFP_MOVABLE | __GFP_COLD, 0);
	EXPECT_EQ(cold, tail);
	page *next = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
	EXPECT_EQ(next, head);
	// Hot frees go to the head, cold ones to the tail.
	ASSERT_TRUE(put_page_testzero(cold) && put_page_testzero(next));
	// The second argument marks the page as cold. The references were dropped just before because
	// this call, unlike __free_pages, does not drop one itself.
	free_hot_cold_page(cold, 1);
	free_hot_cold_page(next, 0);
	EXPECT_EQ(list_entry(list->next, page, lru), next);
	EXPECT_EQ(list_entry(list->prev, page, lru), cold);
	__free_pages(hot, 0);
	sim::drain_all();
	EXPECT_TRUE(check_all());
}

TEST(Allocation, RefusesOrdersAboveTheLimitWithOneWarning)
{
	sim::boot();
	host_log_take();
	// MAX_ORDER is the first order that is refused; MAX_ORDER - 1, tried at the end, is the
	// largest that works.
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 3), nullptr);
	EXPECT_EQ(count_in(host_log_take(), "<warning>"), 1);
	page *big = alloc_pages(GFP_KERNEL, MAX_ORDER - 1);
	ASSERT_NE(big, nullptr);
	__free_pages(big, MAX_ORDER - 1);
}

// The slow path with every zone above its watermarks out of reach.
class SlowPath : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::boot();
		// A mark of 2^30 pages exceeds the memory of the node, so the first attempt fails although
		// nearly everything is free.
		sim::set_watermarks(1UL << 30);
		host_log_take();
	}
	void TearDown() override { EXPECT_TRUE(sim::check_all()); }
	// Lowers the marks to zero. No memory is really freed; the next attempt simply passes the
	// watermark test, which lets a hook choose the moment of success.
	static void relieve() { sim::set_watermarks(0); }
	// Expects the failure line with this order and mode and one memory dump, so it fits tests with
	// a single reported failure.
	void expect_failure_report(unsigned order, gfp_t gfp)
	{
		char want[96];
		snprintf(want, sizeof(want), ": page allocation failure. order:%u, mode:0x%x\n", order, gfp);
		std::string log = host_log_take();
		EXPECT_NE(log.find(want), std::string::npos) << log;
		EXPECT_EQ(sim::svc.show_mem_calls, 1);
	}
};

// Order 4 is past the point where progress in reclaim alone justifies another round. The task must
// be marked as allocating for reclaim while reclaim runs and be unmarked afterwards, or its later
// requests would be treated as coming from reclaim.
TEST_F(SlowPath, CostlyOrderFailsAfterOneRoundWithProgress)
{
	sim::svc.reclaim_progress = 1;
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 4), nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 1);
	EXPECT_TRUE(sim::svc.memalloc_during_reclaim);
	EXPECT_EQ(sim::memalloc, 0);
	expect_failure_report(4, GFP_KERNEL);
}

TEST_F(SlowPath, Order3KeepsRetryingUntilReclaimHelps)
{
	sim::svc.reclaim_progress = 1;
	// The marks drop during the fifth call, so the attempt after it succeeds. The waits come
	// between rounds, hence four waits for five calls.
	sim::svc.on_reclaim = [](int call) {
		if (call == 5)
			relieve();
	};
	page *p = alloc_pages(GFP_KERNEL, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 5);
	EXPECT_EQ(sim::svc.congestion_waits, 4);
	__free_pages(p, 3);
}

TEST_F(SlowPath, RepeatStopsOnceTheOrderWasReclaimed)
{
	// Order 5 needs 32 pages. At 8 pages a round the total is reached after four rounds, and
	// __GFP_REPEAT gives up there.
	sim::svc.reclaim_progress = 8;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_REPEAT, 5), nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 4);
}

TEST_F(SlowPath, NoretryFailsAfterOneRound)
{
	sim::svc.reclaim_progress = 1;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, 0), nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 1);
	EXPECT_EQ(host_log_take(), "");
}

TEST_F(SlowPath, AReclaimingTaskDoesNotRecurse)
{
	// Marks the current task as already reclaiming. It must fail without a nested reclaim when the
	// reserve is forbidden.
	sim::memalloc = 1;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOMEMALLOC, 0), nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 0);
	// Without __GFP_NOMEMALLOC it may use the reserve.
	page *p = alloc_pages(GFP_KERNEL, 0);
	EXPECT_NE(p, nullptr);
	sim::memalloc = 0;
	__free_pages(p, 0);
}

// GFP_ATOMIC may not sleep, so it goes from the failed attempts directly to the report.
TEST_F(SlowPath, AtomicRequestsNeverReclaim)
{
	EXPECT_EQ(alloc_pages(GFP_ATOMIC, 0), nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 0);
	expect_failure_report(0, GFP_ATOMIC);
}

TEST_F(SlowPath, OutOfMemoryKillsAndRetries)
{
	// The hook stands for the memory a killed task gives back. One clear for one kill shows that
	// the claim on the killer is released again, so that others can use it.
	sim::svc.on_oom = [](int) { relieve(); };
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::svc.oom_calls, 1);
	EXPECT_EQ(sim::svc.oom_clears, 1);
	__free_pages(p, 0);
}

// kswapd frees what it was writing out while this task's reclaim finds
// nothing: the memory is taken at the minimum watermark, without a kill.
TEST_F(SlowPath, MemoryFreedDuringFruitlessReclaimIsTakenWithoutAKill)
{
	sim::svc.reclaim_progress = 0;
	sim::svc.on_reclaim = [](int) {
		// Just the minimum mark is lowered; low and high stay out of reach, so success proves that
		// the last attempt before a kill tests against the minimum.
		for (int z = 0; z < MAX_NR_ZONES; z++)
			sim::zone_of(z)->watermark[WMARK_MIN] = 0;
	};
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 1);
	EXPECT_EQ(sim::svc.oom_calls, 0);
	__free_pages(p, 0);
}

TEST_F(SlowPath, AHeldClaimWaitsATick)
{
	// Makes the attempt to claim the killer fail, as if another task were busy killing. This task
	// then sleeps and tries again until the third sleep brings relief, without a kill of its own.
	sim::svc.oom_claim = 0;
	sim::svc.on_sleep = [](int call) {
		if (call == 3)
			relieve();
	};
	page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::svc.sleeps, 3);
	EXPECT_EQ(sim::svc.oom_calls, 0);
	__free_pages(p, 0);
}

TEST_F(SlowPath, CostlyOrdersAreNotWorthAKill)
{
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 4), nullptr);
	EXPECT_EQ(sim::svc.oom_calls, 0);
	// The claim is taken before the order is judged, so it has to be given back on this path too.
	EXPECT_EQ(sim::svc.oom_clears, 1);
}

TEST_F(SlowPath, DisabledKillerFails)
{
	oom_killer_disabled = 1;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
	EXPECT_EQ(sim::svc.oom_calls, 0);
	// The switch is a global and would otherwise stay set for the tests that follow.
	oom_killer_disabled = 0;
}

TEST_F(SlowPath, EarlyRequestsCannotSleep)
{
	// The mask strips the wait, I/O and filesystem bits from each request. Nothing of GFP_KERNEL
	// remains after that, which is why the report is expected with mode 0.
	gfp_allowed_mask = __GFP_BITS_MASK & ~(__GFP_WAIT | __GFP_IO | __GFP_FS);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
	EXPECT_EQ(sim::svc.reclaim_calls, 0);
	expect_failure_report(0, 0);
}

// Random storms of mixed orders, types and flags on two processors, with
// the invariants checked along the way; at the end all memory is back in
// the blocks it formed at boot.
TEST(Storm, AllMemoryReturnsToItsBootBlocks)
{
	sim::layout l = sim::default_layout();
	l.cpus = 3;
	sim::boot(l);
	auto boot_counts = sim::free_counts();
	// A fixed seed makes each run take the same steps, so a failure can be repeated.
	std::mt19937 rng(20240611);
	const gfp_t kinds[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_TEMPORARY,
			       GFP_ATOMIC, GFP_KERNEL | __GFP_DMA32, GFP_KERNEL | __GFP_DMA,
			       GFP_HIGHUSER_MOVABLE | __GFP_COLD, GFP_KERNEL | __GFP_COMP};
	std::vector<std::pair<page *, unsigned>> held;
	// One mark per page frame, set while the frame is held; it exposes blocks that overlap even if
	// their heads differ.
	std::vector<char> held_pfns(sim::max_pfns);

	for (int step = 0; step < 60000; step++) {
		// The processor is picked anew at each step, so a page is often freed on another one than
		// it was allocated on.
		sim::cpu = (int)(rng() % 3);
		// Slightly more allocations than frees let the held set grow, until requests begin to fail
		// for lack of memory.
		if (held.empty() || rng() % 100 < 55) {
			unsigned r = rng() % 100;
			// 70 in 100 requests are single pages, 20 have orders 0 to 3, 9 have orders 4 to 9,
			// and 1 has an order from 10 to 14.
			unsigned order = r < 70 ? 0 : r < 90 ? rng() % 4 : r < 99 ? 4 + rng() % 6 : 10 + rng() % 5;
			// Without a killer to free memory, running out must fail, not loop.
			gfp_t gfp = kinds[rng() % 8] | __GFP_NOWARN | __GFP_NORETRY;
			page *p = alloc_pages(gfp, order);
			if (!p)
				continue;
			unsigned long pfn = page_to_pfn(p);
			// A block must start at a multiple of its size, or its buddy could not be computed
			// from its pfn.
			ASSERT_EQ(pfn & ((1UL << order) - 1), 0u);
			ASSERT_LE(page_zonenum(p), ZONE_NORMAL);
			for (unsigned long i = 0; i < (1UL << order); i++)
			{
				ASSERT_FALSE(held_pfns[pfn + i]) << "pfn handed out twice";
				held_pfns[pfn + i] = 1;
			}
			held.push_back({p, order});
		} else {
			size_t i = rng() % held.size();
			// Copied on purpose: a reference would change with the next line, which moves the last
			// entry into this slot. If i is the last entry, that move is harmless and pop_back
			// removes it.
			auto [p, order] = held[i];
			held[i] = held.back();
			held.pop_back();
			for (unsigned long k = 0; k < (1UL << order); k++)
				held_pfns[page_to_pfn(p) + k] = 0;
			// Compound blocks are freed by both routes, through the destructor and through
			// __free_pages, with equal chance.
			if (PageHead(p) && rng() % 2) {
				ASSERT_TRUE(put_page_testzero(p));
				get_compound_page_dtor(p)(p);
			} else {
				__free_pages(p, order);
			}
		}
		if (step % 5000 == 0) {
			// Pages in per-CPU sets cannot merge, so the sets are emptied before the invariants
			// are checked.
			sim::drain_all();
			ASSERT_TRUE(check_all()) << "step " << step;
		}
	}
	for (auto [p, order] : held)
		__free_pages(p, order);
	sim::drain_all();
	ASSERT_TRUE(check_all());
	// Equal counts at each order mean that no page was lost and that every split was undone.
	EXPECT_EQ(sim::free_counts(), boot_counts);
	EXPECT_EQ(zone_of(ZONE_NORMAL)->free_area[MAX_ORDER - 1].nr_free, 2u);
	EXPECT_EQ(host_log_take().find("Bad page"), std::string::npos);
}

}  // namespace
