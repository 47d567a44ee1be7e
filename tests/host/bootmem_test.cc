// The boot-time allocator over a simulated 16 MB node: first fit with
// alignment and goals, page sharing of small allocations, reservations,
// and the release of free pages to a fake page allocator.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>
#include "host_support.h"
#include "vorix/bootmem.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/slab.h"

namespace {
constexpr unsigned long NODE_PAGES = 4096;	/* 16 MB */
constexpr unsigned long MAP_PFN = NODE_PAGES - 1;	/* the bitmap's page */

char *arena;
page descriptors[NODE_PAGES];
std::vector<std::pair<unsigned long, unsigned>> released;	/* (pfn, order) */
bool slab_up;
} // namespace

extern "C" {
unsigned long totalram_pages, max_low_pfn, max_pfn;

page *pfn_to_page(unsigned long pfn) { return &descriptors[pfn]; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - descriptors); }
page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
int pfn_valid(unsigned long pfn) { return pfn < NODE_PAGES; }
void __free_pages_bootmem(page *p, unsigned int order) { released.emplace_back(page_to_pfn(p), order); }
bool slab_is_available(void) { return slab_up; }
}

namespace {

pglist_data node;

class Bootmem : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!arena)
			arena = (char *)std::aligned_alloc(PAGE_SIZE, NODE_PAGES * PAGE_SIZE);
		host_page_offset = (unsigned long)arena;
		std::memset(arena, 0x5a, NODE_PAGES * PAGE_SIZE);
		released.clear();
		slab_up = false;
		reinit();
		free_bootmem(0, NODE_PAGES * PAGE_SIZE);
		EXPECT_EQ(reserve_bootmem(PFN_PHYS(MAP_PFN), PAGE_SIZE, BOOTMEM_DEFAULT), 0);
		host_log_take();
	}

	// The node freshly set up: everything reserved.
	static void reinit()
	{
		if (linked)
			list_del(&bootmem_node_data[0].list);
		std::memset(&bootmem_node_data[0], 0, sizeof(bootmem_node_data[0]));
		node.bdata = nullptr;
		EXPECT_EQ(init_bootmem_node(&node, MAP_PFN, 0, NODE_PAGES), NODE_PAGES / 8);
		linked = true;
	}

	static bool reserved(unsigned long pfn)
	{
		const unsigned long *map = (const unsigned long *)bootmem_node_data[0].node_bootmem_map;
		return (map[pfn / 64] >> (pfn % 64)) & 1;
	}
	static unsigned long phys(const void *p) { return __pa(p); }

	static bool linked;
};
bool Bootmem::linked;

TEST_F(Bootmem, SetUpReservesEverythingUntilFreed)
{
	reinit();
	EXPECT_EQ(node.bdata, &bootmem_node_data[0]);
	for (unsigned long pfn : {0UL, 1UL, 2000UL, NODE_PAGES - 1})
		EXPECT_TRUE(reserved(pfn)) << pfn;
	EXPECT_EQ(__alloc_bootmem_nopanic(100, 8, 0), nullptr);
	EXPECT_EQ(bootmem_bootmap_pages(NODE_PAGES), 1u);
	EXPECT_EQ(bootmem_bootmap_pages(32769), 2u);
}

TEST_F(Bootmem, FirstFitAlignedAndZeroed)
{
	// The first free page is 0; an 8 KB-aligned request skips the odd
	// pages and lands on a physically aligned frame.
	char *a = (char *)__alloc_bootmem(3000, 8, 0);
	EXPECT_EQ(phys(a), 0u);
	char *b = (char *)__alloc_bootmem(PAGE_SIZE, 2 * PAGE_SIZE, 0);
	EXPECT_EQ(phys(b) % (2 * PAGE_SIZE), 0u);
	EXPECT_EQ(phys(b), 2 * PAGE_SIZE);
	for (int i = 0; i < 3000; i++)
		ASSERT_EQ(a[i], 0);
	EXPECT_TRUE(reserved(0) && reserved(2));
	EXPECT_FALSE(reserved(3));

	// A goal inside the node is where the search starts.
	char *c = (char *)__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 1024 * PAGE_SIZE);
	EXPECT_EQ(phys(c), 1024 * PAGE_SIZE);
}

TEST_F(Bootmem, SmallAllocationsSharePages)
{
	char *a = (char *)__alloc_bootmem(100, 8, 0);
	char *b = (char *)__alloc_bootmem(100, 8, 0);
	EXPECT_EQ(b - a, 104);
	// Alignment inside the shared page.
	char *c = (char *)__alloc_bootmem(16, 64, 0);
	EXPECT_EQ(phys(c), 256u);
	// Something that does not fit the rest of the page starts in it and
	// spills into the next page.
	char *d = (char *)__alloc_bootmem(PAGE_SIZE, 8, 0);
	EXPECT_EQ(phys(d), 272u);
	EXPECT_TRUE(reserved(1));
	EXPECT_FALSE(reserved(2));
}

TEST_F(Bootmem, NoSharingOfAPageFreedMeanwhile)
{
	char *a = (char *)__alloc_bootmem(100, 8, 0);
	EXPECT_EQ(phys(a), 0u);
	free_bootmem(0, PAGE_SIZE);
	ASSERT_FALSE(reserved(0));
	// The next page is found first (goal); the freed page below it must
	// not be used without being reserved.
	char *b = (char *)__alloc_bootmem(100, 8, PAGE_SIZE);
	EXPECT_EQ(phys(b), PAGE_SIZE);
	EXPECT_FALSE(reserved(0));
}

TEST_F(Bootmem, HintFallsBackToFreedMemoryBelow)
{
	// An allocation at a goal leaves the hint high above free memory.
	ASSERT_EQ(reserve_bootmem(101 * PAGE_SIZE, (NODE_PAGES - 101) * PAGE_SIZE, BOOTMEM_DEFAULT), 0);
	char *p = (char *)__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 100 * PAGE_SIZE);
	EXPECT_EQ(phys(p), 100 * PAGE_SIZE);
	char *q = (char *)__alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(phys(q), 0u);
}

TEST_F(Bootmem, GoalAboveTheNodeRetriesLow)
{
	char *p = (char *)__alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 64UL << 20);
	EXPECT_EQ(phys(p), 0u);
}

TEST_F(Bootmem, LowLimitAndSectionBounds)
{
	// Section 0 is the whole node here: 64-byte aligned, inside it.
	char *p = (char *)alloc_bootmem_section(100, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(phys(p) % 64, 0u);
	EXPECT_EQ(alloc_bootmem_section(100, 1), nullptr);
	EXPECT_NE(__alloc_bootmem_low(PAGE_SIZE, PAGE_SIZE, 0), nullptr);
	EXPECT_NE(__alloc_bootmem_node_nopanic(&node, 100, 8, 0), nullptr);
}

TEST_F(Bootmem, ExhaustionFailsOrPanics)
{
	EXPECT_EQ(__alloc_bootmem_nopanic(NODE_PAGES * PAGE_SIZE, PAGE_SIZE, 0), nullptr);
	EXPECT_EXIT(__alloc_bootmem(NODE_PAGES * PAGE_SIZE, PAGE_SIZE, 0), ::testing::ExitedWithCode(99),
		    "Out of memory");
	EXPECT_EXIT(__alloc_bootmem_node(&node, NODE_PAGES * PAGE_SIZE, PAGE_SIZE, 0),
		    ::testing::ExitedWithCode(99), "Out of memory");
}

TEST_F(Bootmem, ReserveAndFreeRounding)
{
	// Reserving rounds outwards, freeing inwards.
	ASSERT_EQ(reserve_bootmem(0x1800, 0x1000, BOOTMEM_DEFAULT), 0);
	EXPECT_TRUE(reserved(1));
	EXPECT_TRUE(reserved(2));
	EXPECT_FALSE(reserved(3));
	free_bootmem(0x1800, 0x1000);
	EXPECT_TRUE(reserved(1));
	EXPECT_TRUE(reserved(2));
	// An empty range at the very end of the node is no error.
	free_bootmem(NODE_PAGES * PAGE_SIZE - 0x800, 0x400);
}

TEST_F(Bootmem, ExclusiveReservationUndoesItself)
{
	ASSERT_EQ(reserve_bootmem(12 * PAGE_SIZE, PAGE_SIZE, BOOTMEM_DEFAULT), 0);
	EXPECT_EQ(reserve_bootmem(10 * PAGE_SIZE, 4 * PAGE_SIZE, BOOTMEM_EXCLUSIVE), -EBUSY);
	EXPECT_FALSE(reserved(10));
	EXPECT_FALSE(reserved(11));
	EXPECT_TRUE(reserved(12));
	EXPECT_FALSE(reserved(13));
	// Without the flag a double reservation is accepted.
	EXPECT_EQ(reserve_bootmem(10 * PAGE_SIZE, 4 * PAGE_SIZE, BOOTMEM_DEFAULT), 0);
	EXPECT_TRUE(reserved(10) && reserved(13));
	EXPECT_EQ(reserve_bootmem_node(&node, 20 * PAGE_SIZE, PAGE_SIZE, BOOTMEM_EXCLUSIVE), 0);
	EXPECT_EQ(reserve_bootmem_node(&node, 20 * PAGE_SIZE, PAGE_SIZE, BOOTMEM_EXCLUSIVE), -EBUSY);
}

TEST_F(Bootmem, DoubleFreeIsAKernelBug)
{
	EXPECT_DEATH(free_bootmem(5 * PAGE_SIZE, PAGE_SIZE), "");
}

TEST_F(Bootmem, ReleaseToThePageAllocator)
{
	// Page 0 and two pages of the second word in use; the last page is
	// the bitmap.
	ASSERT_EQ(reserve_bootmem(70 * PAGE_SIZE, 2 * PAGE_SIZE, BOOTMEM_DEFAULT), 0);
	ASSERT_EQ(reserve_bootmem(0, PAGE_SIZE, BOOTMEM_DEFAULT), 0);
	unsigned long count = free_all_bootmem();

	std::vector<unsigned long> order6, single;
	for (auto [pfn, order] : released)
		(order == 6 ? order6 : single).push_back(pfn);

	// Whole free words go as order-6 blocks; the last word, which ends at
	// the node's end, goes page by page.
	EXPECT_EQ(order6.size(), NODE_PAGES / 64 - 3);
	EXPECT_EQ(order6.front(), 128u);
	EXPECT_EQ(order6.back(), NODE_PAGES - 128);
	// Pages 1-63, 64-69, 72-127 and 4032-4094 singly, then the bitmap.
	EXPECT_EQ(single.size(), 63u + 6 + 56 + 63 + 1);
	EXPECT_EQ(single.back(), MAP_PFN);
	EXPECT_EQ(count, NODE_PAGES - 3);
	// The allocator is gone.
	EXPECT_EQ(__alloc_bootmem_nopanic(100, 8, 0), nullptr);
}

TEST_F(Bootmem, LateFreesGoStraightToTheAllocator)
{
	(void)free_all_bootmem();
	released.clear();
	totalram_pages = 0;
	free_bootmem_late(0x1800, 0x3000);	/* whole pages 2 and 3 */
	ASSERT_EQ(released.size(), 2u);
	EXPECT_EQ(released[0].first, 2u);
	EXPECT_EQ(totalram_pages, 2u);
}

TEST_F(Bootmem, KmallocOnceObjectCachesWork)
{
	slab_up = true;
	void *p = __alloc_bootmem(100, 8, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE((char *)p < arena || (char *)p >= arena + NODE_PAGES * PAGE_SIZE);
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	kfree(p);
}

TEST_F(Bootmem, DebugTraces)
{
	ASSERT_NE(host_setup_option("bootmem_debug"), nullptr);
	host_setup_option("bootmem_debug")->setup_func(nullptr);
	(void)__alloc_bootmem(100, 8, 0);
	std::string log = host_log_take();
	EXPECT_NE(log.find("<6>bootmem::alloc_bootmem_core nid=0 size=64 [1 pages] align=8 goal=0 limit=0\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("<6>bootmem::__reserve nid=0 start=0 end=1 flags=1\n"), std::string::npos) << log;
}

} // namespace
