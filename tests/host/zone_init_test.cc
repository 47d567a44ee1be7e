// Zone and node set-up at boot: active ranges, zone boundaries and the
// Movable zone, zone sizes, wait tables, boot messages and hash tables.
#include "mm_sim.h"
#include "vorix/errno.h"
#include "vorix/init.h"

using sim::zone_of;

extern "C" {
extern unsigned long required_kernelcore, required_movablecore, zone_movable_pfn[MAX_NUMNODES];
}

namespace {

using ranges = std::vector<std::pair<unsigned long, unsigned long>>;

// Collects the node's ranges in table order. The lambda captures nothing, so that it converts to a
// plain C callback, and the vector travels through the data pointer instead.
ranges active(int nid = 0)
{
	ranges r;
	work_with_active_regions(
		nid,
		[](unsigned long s, unsigned long e, void *d) {
			((ranges *)d)->push_back({s, e});
			return 0;
		},
		&r);
	return r;
}

// Range ends are exclusive, yet ranges that merely touch are joined: 0x100-0x180 added after
// 0x180-0x200 leaves the single entry 0x100-0x200.
TEST(ActiveRanges, AddMergesOverlaps)
{
	struct {
		ranges add;
		ranges want;
	} cases[] = {
		{{{0x100, 0x200}, {0x180, 0x300}}, {{0x100, 0x300}}},
		{{{0x100, 0x200}, {0x180, 0x300}, {0x150, 0x160}}, {{0x100, 0x300}}},
		{{{0x180, 0x200}, {0x100, 0x180}}, {{0x100, 0x200}}},
		// Growing at both ends keeps the union.
		{{{0x180, 0x200}, {0x100, 0x300}}, {{0x100, 0x300}}},
		{{{0x100, 0x200}, {0x400, 0x500}}, {{0x100, 0x200}, {0x400, 0x500}}},
	};
	for (auto &c : cases) {
		// The table is global, so every case has to start from an empty one.
		remove_all_active_ranges();
		for (auto &r : c.add)
			add_active_range(0, r.first, r.second);
		EXPECT_EQ(active(), c.want);
	}
}

TEST(ActiveRanges, TableOverflowTruncates)
{
	remove_all_active_ranges();
	// Drains what earlier calls logged; the exact comparison below would otherwise see their
	// messages too.
	host_log_take();
	// Ranges of 2 frames every 4 leave gaps, so none merge and each needs its own entry. The
	// 257th, 1024-1026, finds the table full.
	for (unsigned long i = 0; i < 257; i++)
		add_active_range(0, i * 4, i * 4 + 2);
	EXPECT_EQ(active().size(), 256u);
	EXPECT_EQ(host_log_take(), "<2>More than 256 memory regions, truncating\n");
}

TEST(ActiveRanges, AddClampsToThePhysicalLimit)
{
	remove_all_active_ranges();
	host_log_take();
	// Raised so that the validation messages are printed, and lowered again because other tests
	// compare the log exactly.
	mminit_loglevel = 1;
	// The limit is frame 1 << 34, or 17179869184. The first range straddles it and keeps its lower
	// 16 frames; the second lies wholly above and leaves no entry.
	add_active_range(0, (1UL << 34) - 16, (1UL << 34) + 16);
	add_active_range(0, (1UL << 34) + 32, (1UL << 34) + 64);
	mminit_loglevel = 0;
	EXPECT_EQ(active(), (ranges{{(1UL << 34) - 16, 1UL << 34}}));
	std::string log = host_log_take();
	EXPECT_NE(log.find("<4><c>mminit::pfnvalidation End of range 17179869168 -> 17179869200 "
			   "exceeds SPARSEMEM max 17179869184\n"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("mminit::pfnvalidation Start of range"), std::string::npos);
}

// Each result is the old set minus the removed span. Removing 0x380-0x580 covers the middle entry
// and parts of the gaps beside it, so both neighbours stay untouched.
TEST(ActiveRanges, RemoveCutsSplitsAndDrops)
{
	struct {
		ranges add;
		std::pair<unsigned long, unsigned long> remove;
		ranges want;
	} cases[] = {
		{{{0x100, 0x300}}, {0x180, 0x200}, {{0x100, 0x180}, {0x200, 0x300}}},
		{{{0x100, 0x300}}, {0x80, 0x200}, {{0x200, 0x300}}},
		{{{0x100, 0x300}}, {0x200, 0x400}, {{0x100, 0x200}}},
		// The first entry, once empty, goes too.
		{{{0x100, 0x200}, {0x400, 0x500}}, {0x0, 0x300}, {{0x400, 0x500}}},
		{{{0x100, 0x200}, {0x400, 0x500}, {0x600, 0x700}}, {0x380, 0x580}, {{0x100, 0x200}, {0x600, 0x700}}},
	};
	for (auto &c : cases) {
		remove_all_active_ranges();
		for (auto &r : c.add)
			add_active_range(0, r.first, r.second);
		remove_active_range(0, c.remove.first, c.remove.second);
		EXPECT_EQ(active(), c.want);
	}
	char want[64];
	// The message prints frame numbers in decimal, so 0x600 and 0x700 appear as 1536 and 1792.
	snprintf(want, sizeof(want), "<7>remove_active_range (0, %lu, %lu)\n", 0x600UL, 0x700UL);
	host_log_take();
	remove_active_range(0, 0x600, 0x700);
	EXPECT_EQ(host_log_take(), want);
}

TEST(ActiveRanges, AbsentPagesAndLookups)
{
	remove_all_active_ranges();
	// With no ranges registered the answer is 0, not the 100 frames asked about.
	EXPECT_EQ(absent_pages_in_range(0, 100), 0u);
	host_log_take();
	EXPECT_EQ(find_min_pfn_with_active_regions(), 0u);
	EXPECT_EQ(host_log_take(), "<4>Could not find start_pfn for node 1\n");
	add_active_range(0, 0x400, 0x500);
	add_active_range(0, 0x100, 0x200);
	struct {
		// The absent count is the span minus the registered frames in it: 0x150-0x450 holds 0xb0 +
		// 0x50 of them, which leaves the 0x200 hole.
		unsigned long start, end, absent;
	} cases[] = {
		{0x0, 0x600, 0x400},  {0x100, 0x200, 0},   {0x150, 0x450, 0x200},
		{0x200, 0x400, 0x200}, {0x480, 0x700, 0x200}, {0x0, 0x100, 0x100},
	};
	// Lookups want the table sorted, as zone set-up leaves it.
	remove_all_active_ranges();
	add_active_range(0, 0x100, 0x200);
	add_active_range(0, 0x400, 0x500);
	for (auto &c : cases)
		EXPECT_EQ(absent_pages_in_range(c.start, c.end), c.absent) << c.start << "-" << c.end;
	EXPECT_EQ(find_min_pfn_with_active_regions(), 0x100u);
	EXPECT_EQ(early_pfn_to_nid(0x450), 0);
}

TEST(ZoneSetUp, SizesCountHolesDescriptorsAndTheDmaReserve)
{
	sim::layout l;
	// Two holes: frames 500-509 inside DMA, and 1000 up to 0x1000 at the start of DMA32.
	l.ranges = {{0, 500}, {510, 1000}, {0x1000, 0x3000}};
	l.max_zone_pfn[0] = 1000;
	l.max_zone_pfn[1] = 0x3000;
	l.max_zone_pfn[2] = 0x3000;
	l.max_zone_pfn[3] = 0;
	sim::boot_zones_only(l);
	struct zone *dma = zone_of(ZONE_DMA);
	EXPECT_EQ(dma->spanned_pages, 1000u);
	// 1000 spanned frames, less the 10 in the hole, less 16 pages of descriptors: 1000 at 64 bytes
	// each take 15.6 pages, rounded up.
	EXPECT_EQ(dma->present_pages, 974u);
	// DMA32 starts where DMA ends, holes included.
	EXPECT_EQ(zone_of(ZONE_DMA32)->zone_start_pfn, 1000u);
	EXPECT_EQ(zone_of(ZONE_DMA32)->spanned_pages, 0x3000u - 1000);
	EXPECT_EQ(zone_of(ZONE_NORMAL)->spanned_pages, 0u);
	// The node total leaves out holes but still includes the pages that hold descriptors, hence
	// 990 here against 974 in the zone.
	EXPECT_EQ(contig_page_data.node_present_pages, 990u + 0x2000);
	EXPECT_EQ(contig_page_data.nr_zones, 2);
	// Descriptors: every frame of the span, holes reserved.
	EXPECT_TRUE(PageReserved(pfn_to_page(505)));
	EXPECT_EQ(page_zonenum(pfn_to_page(999)), ZONE_DMA);
	EXPECT_EQ(page_zonenum(pfn_to_page(1000)), ZONE_DMA32);
	EXPECT_EQ(atomic_read(&pfn_to_page(1000)->_mapcount), -1);
	// Frame 1024 lies in the second hole, yet its block has a migrate type like those backed by
	// memory.
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(1024)), MIGRATE_MOVABLE);
	EXPECT_EQ(highest_memmap_pfn, 0x2fffu);
	EXPECT_EQ(dma->wait_table_hash_nr_entries, 4u);

	sim::layout r = l;
	r.ranges = {{0, 1000}, {0x1000, 0x3000}};
	sim::boot_zones_only(r);
	// Measured on the same layout without a reserve, so the next boot differs from it by the
	// reserve alone.
	unsigned long without = zone_of(ZONE_DMA)->present_pages;
	r.dma_reserve = 100;
	host_log_take();
	sim::boot_zones_only(r);
	EXPECT_EQ(zone_of(ZONE_DMA)->present_pages, without - 100);
	EXPECT_NE(host_log_take().find("<7>  DMA zone: 100 pages reserved\n"), std::string::npos);
}

// The sizes fit one queue per 256 spanned frames, rounded up to a power of two: 1000000 / 256 is
// 3906, giving 4096. DMA has only 500 frames present but spans 0x100-0x1000, or 3840, which gives
// 15 and then 16.
TEST(ZoneSetUp, WaitTablesGrowWithTheZone)
{
	sim::layout l;
	l.ranges = {{0x100, 0x100 + 500}, {0x1000, 0x1000 + 1000000}};
	l.max_zone_pfn[0] = 0x1000;
	l.max_zone_pfn[1] = 0x1000 + 1000000;
	l.max_zone_pfn[2] = 0x1000 + 1000000;
	l.max_zone_pfn[3] = 0;
	sim::boot_zones_only(l);
	EXPECT_EQ(zone_of(ZONE_DMA32)->wait_table_hash_nr_entries, 4096u);
	EXPECT_EQ(zone_of(ZONE_DMA32)->wait_table_bits, 12u);
	EXPECT_EQ(zone_of(ZONE_DMA)->wait_table_hash_nr_entries, 16u);
	EXPECT_EQ(zone_of(ZONE_DMA)->wait_table_bits, 4u);
	EXPECT_TRUE(waitqueue_active(&zone_of(ZONE_DMA32)->wait_table[4095]) == false);
}

// Normal covers 0x10000-0x18000 in this layout, and the Movable start is rounded up to a multiple
// of 0x4000. Keeping 0x4001 frames of Normal for the kernel therefore pushes it to 0x18000, the
// end of memory. A kernelcore of 0x1000 is already met below Normal, so Movable takes all of that
// zone.
TEST(ZoneSetUp, MovableZoneFromTheBootOptions)
{
	struct {
		unsigned long kernelcore, movablecore, start;
	} cases[] = {
		{0, 0, 0},
		// 100 pages round up to 16384, taken from the top.
		{0, 100, 0x14000},
		// Memory below Normal counts against kernelcore first: 0xdf9e
		// pages below, so 0x62 + 0x2000 come from Normal.
		{0xdf9e + 0x2000, 0, 0x14000},
		{0xdf9e + 0x4001, 0, 0x18000},
		{0x1000, 0, 0x10000},
	};
	for (auto &c : cases) {
		sim::layout l = sim::default_layout();
		l.kernelcore = c.kernelcore;
		l.movablecore = c.movablecore;
		sim::boot_zones_only(l);
		EXPECT_EQ(zone_movable_pfn[0], c.start) << c.kernelcore << " " << c.movablecore;
		struct zone *mv = zone_of(ZONE_MOVABLE);
		// Both a start of 0 (no option given) and a start at the end of memory mean an empty
		// Movable zone.
		if (c.start && c.start < 0x18000) {
			EXPECT_EQ(mv->zone_start_pfn, c.start);
			EXPECT_EQ(mv->spanned_pages, 0x18000 - c.start);
			EXPECT_EQ(zone_of(ZONE_NORMAL)->spanned_pages, c.start - 0x10000);
		} else {
			EXPECT_EQ(mv->spanned_pages, 0u);
		}
	}
}

TEST(ZoneSetUp, BootOptionsParseSizes)
{
	const setup_option *kc = nullptr, *mc = nullptr, *ll = nullptr;
	// The options sit in an array bounded by two symbols, so they are looked up by name, not by
	// position.
	for (const setup_option *o = __start___setup; o < __stop___setup; o++) {
		std::string s = o->str;
		if (s == "kernelcore")
			kc = o;
		else if (s == "movablecore")
			mc = o;
		else if (s == "mminit_loglevel")
			ll = o;
	}
	ASSERT_TRUE(kc && mc && ll);
	EXPECT_TRUE(kc->early && mc->early && ll->early);
	char v1[] = "64M", v2[] = "1G", v3[] = "3";
	EXPECT_EQ(kc->setup_func(v1), 0);
	// Sizes are stored in pages of 4 KiB: 64M becomes 0x4000 and 1G becomes 0x40000.
	EXPECT_EQ(required_kernelcore, 0x4000u);
	EXPECT_EQ(mc->setup_func(v2), 0);
	EXPECT_EQ(required_movablecore, 0x40000u);
	// A null argument stands for an option given without a value.
	EXPECT_EQ(kc->setup_func(nullptr), -EINVAL);
	EXPECT_EQ(ll->setup_func(v3), 0);
	EXPECT_EQ(mminit_loglevel, 3);
	mminit_loglevel = 0;
	// These are globals shared with the other tests, so they go back to 0.
	required_kernelcore = required_movablecore = 0;
}

TEST(ZoneSetUp, BootMessages)
{
	host_log_take();
	sim::boot_zones_only(sim::default_layout());
	std::string log = host_log_take();
	// The totals follow from the ranges: 0x9e + 0xdf00 + 0x8000 frames make 90014. DMA has 158 +
	// 3840 present, less 64 descriptor pages, which leaves 3934. Descriptors cover holes too, so
	// DMA32 pays 960 pages for its full span of 0xf000 frames.
	const char *want[] = {
		"Zone PFN ranges:\n"
		"  DMA      0x00000001 -> 0x00001000\n"
		"  DMA32    0x00001000 -> 0x00010000\n"
		"  Normal   0x00010000 -> 0x00018000\n"
		"Movable zone start PFN for each node\n"
		"early_node_map[3] active PFN ranges\n"
		"    0: 0x00000001 -> 0x0000009f\n"
		"    0: 0x00000100 -> 0x0000e000\n"
		"    0: 0x00010000 -> 0x00018000\n",
		"<7>On node 0 totalpages: 90014\n",
		"<7>  DMA zone: 64 pages used for memmap\n",
		"<7>  DMA zone: 0 pages reserved\n",
		"<7>  DMA zone: 3934 pages, LIFO batch:0\n",
		"<7>  DMA32 zone: 960 pages used for memmap\n",
		"<7>  Normal zone: 32256 pages, LIFO batch:7\n",
		"Built 1 zonelists in Zone order, mobility grouping on.  Total pages: ",
	};
	for (const char *w : want)
		EXPECT_NE(log.find(w), std::string::npos) << w << "\n--- in ---\n" << log;

	sim::layout tiny;
	// 0x800 frames less 32 pages of descriptors leave 2016, too few for mobility grouping.
	tiny.ranges = {{0x100, 0x900}};
	tiny.max_zone_pfn[0] = 0x1000;
	tiny.max_zone_pfn[1] = tiny.max_zone_pfn[2] = 0x1000;
	tiny.max_zone_pfn[3] = 0;
	sim::boot_zones_only(tiny);
	log = host_log_take();
	EXPECT_NE(log.find("mobility grouping off.  Total pages: 2016\n"), std::string::npos) << log;
	EXPECT_EQ(page_group_by_mobility_disabled, 1);
}

TEST(ZoneSetUp, VerboseTraceAndZonelistCheck)
{
	// Has to be set before the boot, since the traces are printed while the zones are built.
	mminit_loglevel = 3;
	host_log_take();
	sim::boot_zones_only(sim::default_layout());
	mminit_loglevel = 0;
	std::string log = host_log_take();
	// The zonelist lines show that fallback only goes downwards: Normal may borrow from DMA32 and
	// DMA, while DMA has only itself. The zone number takes 2 bits at the top of the 64 flag bits,
	// hence offset 62.
	const char *want[] = {
		"<7><c>mminit::memory_register Entering add_active_range(0, 0x1, 0x9f) 0 entries of 256 used\n",
		"<7><c>mminit::pageflags_layout_widths Section 0 Node 0 Zone 2 Flags 23\n",
		"<7><c>mminit::pageflags_layout_shifts Section 19 Node 0 Zone 2\n",
		"<7><c>mminit::pageflags_layout_offsets Section 0 Node 0 Zone 62\n",
		"<7><c>mminit::pageflags_layout_zoneid Zone ID: 62 -> 64\n",
		"<7><c>mminit::pageflags_layout_usage location: 64 -> 62 unused 62 -> 23 flags 23 -> 0\n",
		"<7><c>mminit::memmap_init Initialising map node 0 zone 2 pfns 65536 -> 98304\n",
		"<7>mminit::zonelist general 0:DMA = <c>0:DMA <c>\n",
		"<7>mminit::zonelist general 0:Normal = <c>0:Normal <c>0:DMA32 <c>0:DMA <c>\n",
	};
	for (const char *w : want)
		EXPECT_NE(log.find(w), std::string::npos) << w << "\n--- in ---\n" << log;
}

TEST(ZoneSetUp, ReleasedBootMemoryBecomesFree)
{
	sim::boot_zones_only(sim::default_layout());
	// Frame 0x10040 is aligned to 64 frames, as a block of order 6 must be.
	page *p = pfn_to_page(0x10040);
	__free_pages_bootmem(p, 6);
	__free_pages_bootmem(pfn_to_page(0x10000), 0);
	// A single page is freed to a per-CPU list first; without the drain it would be missing from
	// the zone's free blocks and from the count of 65.
	drain_all_pages();
	for (int i = 0; i < 64; i++) {
		EXPECT_FALSE(PageReserved(p + i));
		EXPECT_EQ(atomic_read(&p[i]._count), 0);
	}
	EXPECT_EQ(sim::free_block_pages(zone_of(ZONE_NORMAL)), 65u);
	EXPECT_TRUE(sim::check_all());
}

TEST(LargeHash, SizedFromKernelMemory)
{
	sim::boot();
	// 262144 pages are 1 GiB. Scale 14 asks for one bucket per 16 KiB, so 65536 entries; at 8
	// bytes each that is 128 pages, or order 7.
	nr_kernel_pages = nr_all_pages = 262144;
	unsigned shift = 0, mask = 0;
	host_log_take();
	void *t = alloc_large_system_hash("Test", 8, 0, 14, HASH_EARLY, &shift, &mask, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(shift, 16u);
	EXPECT_EQ(mask, 0xffffu);
	EXPECT_EQ(host_log_take(), "<6>Test hash table entries: 65536 (order: 7, 524288 bytes)\n");

	// A limit caps it; small tables may go below a page.
	alloc_large_system_hash("Capped", 8, 0, 14, HASH_EARLY, &shift, nullptr, 1000);
	// The limit of 1000 is rounded down to a power of two, 512, so that the table never exceeds
	// it.
	EXPECT_EQ(shift, 9u);
	nr_kernel_pages = 256;
	// With HASH_SMALL the shift is also an input: it sets the least size, here 16 entries. Without
	// the flag the table fills at least one page, so 4096 / 8 gives 512 entries and a shift of 9.
	shift = 4;
	alloc_large_system_hash("Small", 8, 0, 30, HASH_EARLY | HASH_SMALL, &shift, nullptr, 0);
	EXPECT_EQ(shift, 4u);
	alloc_large_system_hash("Page", 8, 0, 30, HASH_EARLY, &shift, nullptr, 0);
	EXPECT_EQ(shift, 9u);

	// From the page allocator once it runs.
	void *late = alloc_large_system_hash("Late", 64, 1000, 0, 0, &shift, nullptr, 0);
	ASSERT_NE(late, nullptr);
	// An explicit count of 1000 is rounded up to 1024, whereas a limit is rounded down.
	EXPECT_EQ(shift, 10u);
	// The size must match the allocation: 64 bytes for each of 1 << 10 buckets.
	free_pages_exact(late, 64 << 10);
}

TEST(LargeHashDeath, NoMemoryAtAnySizePanics)
{
	// The statement runs in a child process, so the huge watermark and the changed page counts do
	// not reach other tests. With 1 << 30 pages held back, even the smaller sizes fail.
	EXPECT_EXIT(
		{
			sim::boot();
			sim::set_watermarks(1UL << 30);
			nr_kernel_pages = nr_all_pages = 262144;
			alloc_large_system_hash("Doomed", 64, 4096, 0, 0, nullptr, nullptr, 0);
		},
		::testing::ExitedWithCode(99), "Failed to allocate Doomed hash table");
}

}  // namespace
