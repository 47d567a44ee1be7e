// Bounce buffers over a simulated physical memory: the option, slot
// allocation (stride, segments, the device's boundary, the wrapping cursor,
// exhaustion), release merging the free runs again, the copies in both
// directions and partial syncs, scatterlists undone on failure, coherent
// memory from the pool; and the IOMMU bitmap areas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host_support.h"
#include "vorix/device.h"
#include "vorix/init.h"
#include "vorix/iommu-helper.h"
#include "vorix/mm.h"
#include "vorix/scatterlist.h"
#include "vorix/swiotlb.h"

namespace {

// Physical 0 is the arena's first byte; the pool and its bookkeeping come
// from the bottom, test buffers from 8 MiB up.
constexpr unsigned long arena_bytes = 16UL << 20;
constexpr unsigned long buffers_at = 8UL << 20;
char *arena;
// Physical offset of the next free byte for boot_alloc. It only moves up within a test; SetUp
// winds it back, which frees everything the previous pool used.
unsigned long boot_next;
// One descriptor per arena page, so a page frame number is simply an index here and page_to_pfn is
// a pointer subtraction.
page *descriptors;
unsigned long free_pages_at;	/* where the page allocator stand-in hands out pages */
int pages_freed;

char *phys(unsigned long p) { return arena + p; }

void *boot_alloc(unsigned long size, unsigned long align)
{
	// An alignment of 0 would turn the rounding mask below into 0 and send boot_next back to
	// physical 0, so small values are raised to 64.
	if (align < 64)
		align = 64;
	boot_next = (boot_next + align - 1) & ~(align - 1);
	// The pool must stay below the test buffers, or a bounce copy could overwrite the data it is
	// compared with.
	if (boot_next + size > buffers_at)
		return nullptr;
	void *p = phys(boot_next);
	boot_next += size;
	return p;
}

}  // namespace

extern "C" {
unsigned long host_page_offset;
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long) { return boot_alloc(size, align); }
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long)
{
	return boot_alloc(size, align);
}
void free_bootmem_late(unsigned long, unsigned long) {}
page *pfn_to_page(unsigned long pfn) { return &descriptors[pfn]; }
unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - descriptors); }
void *page_address(const page *p) { return phys(page_to_pfn(p) << PAGE_SHIFT); }
page *virt_to_page(const void *addr) { return pfn_to_page(((const char *)addr - arena) >> PAGE_SHIFT); }
// Hands out arena memory in rising order and never reuses it. While free_pages_at is 0 every
// request fails.
unsigned long __get_free_pages(gfp_t, unsigned int order)
{
	if (!free_pages_at)
		return 0;
	unsigned long p = free_pages_at;
	free_pages_at += PAGE_SIZE << order;
	return (unsigned long)phys(p);
}
// Counts calls, not pages: releasing an order-1 block adds one.
void free_pages(unsigned long, unsigned int) { pages_freed++; }
// This name and the driver string below form the "edu-test 0000:00:03.0:" prefix that the
// out-of-space message is checked for.
const char *dev_name(const device *) { return "0000:00:03.0"; }
const char *dev_driver_string(const device *) { return "edu-test"; }
}

namespace {

// Runs the handler registered for an option by walking the table between the two section symbols.
// The first exact name match wins and its return value is passed on; an unknown name fails the
// test.
int run_setup(const char *name, const char *value)
{
	for (const setup_option *p = __start___setup; p < __stop___setup; p++)
		if (!strcmp(p->str, name)) {
			// The handler takes a writable string, so it gets a copy and the literals in the case
			// table stay untouched.
			std::string copy = value;
			return p->setup_func(copy.data());
		}
	ADD_FAILURE() << name << " not registered";
	return -1;
}

// A fresh pool of four segments (512 slabs) for each case.
struct Swiotlb : ::testing::Test {
	// 22 bits reach 4 MiB. The pool's 512 slabs of 2 KiB take 1 MiB near the bottom, while the
	// buffers start at 8 MiB, so a plain map() has to bounce.
	u64 mask = DMA_BIT_MASK(22);	/* reaches the pool, not the buffers */
	device_dma_parameters parms{};
	device dev{};
	void SetUp() override
	{
		// The arena is allocated once and kept, since SetUp runs for each test and is also called
		// again inside one.
		if (!arena) {
			arena = (char *)aligned_alloc(PAGE_SIZE, arena_bytes);
			descriptors = (page *)calloc(arena_bytes >> PAGE_SHIFT, sizeof(page));
		}
		host_page_offset = (unsigned long)arena;
		boot_next = PAGE_SIZE;	/* physical 0 is no one's address */
		free_pages_at = 0;
		pages_freed = 0;
		swiotlb_force = 0;
		io_tlb_overflow = 32 * 1024;
		// Set before the pool is built, because the tests count on 512 slabs and not on the
		// default size passed below.
		io_tlb_nslabs = 512;
		swiotlb_init_early(IO_TLB_DEFAULT_SIZE, 0);
		dev.dma_mask = &mask;
		// A 4 GiB boundary lies beyond the 16 MiB arena, so it restricts nothing until a test
		// narrows it.
		parms.segment_boundary_mask = 0xffffffff;
		dev.dma_parms = &parms;
		// Drops messages from building the pool, so that a test finds only its own.
		host_log_take();
	}
	page *buf_page(unsigned long off = 0) { return virt_to_page(phys(buffers_at + off)); }
	unsigned long slab(dma_addr_t a) { return (unsigned long)(phys(a) - swiotlb_start) >> IO_TLB_SHIFT; }
	dma_addr_t map(size_t size, dma_data_direction dir = DMA_TO_DEVICE, unsigned long off = 0)
	{
		return swiotlb_map_page(&dev, buf_page(off), off & (PAGE_SIZE - 1), size, dir, nullptr);
	}
	// True when nothing is allocated. Each list entry holds the number of free slabs from itself
	// to the end of its segment, so a fresh segment reads 128, 127, ... 1. Tests use it to detect
	// leaked slabs and counts that were not merged back.
	bool pool_fresh()
	{
		for (unsigned long i = 0; i < io_tlb_nslabs; i++)
			if (io_tlb_list[i] != IO_TLB_SEGSIZE - i % IO_TLB_SEGSIZE)
				return false;
		return true;
	}
};

TEST(SwiotlbOption, ItemsSetSlabsForcingAndOverflow)
{
	// Slab counts round up to whole segments of 128: 1000 gives 1024 and 100 gives 128. Where a
	// row expects 7, the option left the count alone.
	struct {
		const char *value;
		unsigned long nslabs;
		int force;
		unsigned long overflow;
	} cases[] = {
		{"65536,force", 65536, 1, 32768},
		{"nslabs=1000", 1024, 0, 32768},
		{"overflow=65536", 7, 0, 65536},
		{"forceful", 7, 1, 32768},
		{"100", 128, 0, 32768},
		{"0x100,overflow4096", 256, 0, 4096},
		{"nslabs=0,overflow=0", 7, 0, 32768},	/* zero counts as not given */
	};
	for (auto &c : cases) {
		// 7 is no multiple of 128, so it cannot be mistaken for a count the option set.
		io_tlb_nslabs = 7;
		swiotlb_force = 0;
		io_tlb_overflow = 32768;
		EXPECT_EQ(run_setup("swiotlb", c.value), 1) << c.value;
		EXPECT_EQ(io_tlb_nslabs, c.nslabs) << c.value;
		EXPECT_EQ(swiotlb_force, c.force) << c.value;
		EXPECT_EQ(io_tlb_overflow, c.overflow) << c.value;
	}
	swiotlb_force = 0;
	io_tlb_overflow = 32768;
}

TEST_F(Swiotlb, SlotPlacementFollowsStrideSegmentsBoundaryAndCursor)
{
	// Sizes become slabs of 2 KiB. 4097 bytes need 3 slabs and, being over a page, start on an
	// even slab, so cursor 1 moves to 2 and ends at 5. With 16 slabs wanted at 120, only 8 remain
	// before the segment ends at 128, so the run starts there. 8192 bytes at 510 need 4 slabs
	// where 2 are left, so the search wraps to 0.
	struct {
		const char *what;
		unsigned int cursor;
		size_t size;
		unsigned long boundary;
		unsigned long index;	/* first slab, or ~0 for none */
		unsigned long next_cursor;
	} cases[] = {
		{"one slab at the cursor", 5, 100, 0xffffffff, 5, 6},
		{"3 slabs start even", 1, 4097, 0xffffffff, 2, 5},
		{"a whole segment only at its start", 6, 128 * 2048, 0xffffffff, 128, 256},
		{"no run fits in a segment's tail", 120, 16 * 2048, 0xffffffff, 128, 144},
		{"the 4 KiB boundary pushes a pair on", 1, 4096, 0xfff, 2, 4},
		{"the cursor wraps to the start", 510, 8192, 0xffffffff, 0, 4},
		{"the cursor rounds past the end", 511, 8192, 0xffffffff, 0, 4},
		{"129 slabs never fit", 0, 129 * 2048, 0xffffffff, ~0UL, 0},
	};
	for (auto &c : cases) {
		// Rebuilds the pool for every row, so cursor and counts do not carry over.
		SetUp();
		io_tlb_index = c.cursor;
		parms.segment_boundary_mask = c.boundary;
		sg_entry sg;
		sg_init_table(&sg, 1);
		sg_set_page(&sg, buf_page(), (unsigned int)c.size, 0);
		// The scatterlist call reports failure as 0, where mapping a single page would return the
		// overflow buffer's address.
		int n = swiotlb_map_sg(&dev, &sg, 1, DMA_FROM_DEVICE);
		if (c.index == ~0UL) {
			EXPECT_EQ(n, 0) << c.what;
			EXPECT_EQ(sg.dma_len, 0u) << c.what;
			EXPECT_NE(host_log_take().find("edu-test 0000:00:03.0: DMA: Out of SW-IOMMU space for 264192 bytes."),
				  std::string::npos);
			EXPECT_TRUE(pool_fresh()) << c.what;
			continue;
		}
		ASSERT_EQ(n, 1) << c.what;
		EXPECT_EQ(slab(sg.dma_addr), c.index) << c.what;
		EXPECT_EQ(io_tlb_index, c.next_cursor) << c.what;
		swiotlb_unmap_sg(&dev, &sg, 1, DMA_FROM_DEVICE);
		EXPECT_TRUE(pool_fresh()) << c.what;
	}
}

TEST_F(Swiotlb, CountsSplitAndMergeAroundAMapping)
{
	// Slab 138 is the eleventh of the segment 128 to 255. 6000 bytes take slabs 138 to 140,
	// leaving 10 free before them and 256 - 141 = 115 after.
	io_tlb_index = 138;
	dma_addr_t a = map(6000);
	ASSERT_EQ(slab(a), 138u);
	for (unsigned int i = 0; i < 10; i++)
		EXPECT_EQ(io_tlb_list[128 + i], 10 - i) << i;
	for (unsigned int i = 138; i < 141; i++)
		EXPECT_EQ(io_tlb_list[i], 0u) << i;
	EXPECT_EQ(io_tlb_list[141], 115u);
	EXPECT_EQ(io_tlb_list[127], 1u);	/* the segment before is untouched */
	// A neighbour released after the first keeps the counts consistent.
	dma_addr_t b = map(2048);
	ASSERT_EQ(slab(b), 141u);
	swiotlb_unmap_page(&dev, a, 6000, DMA_TO_DEVICE, nullptr);
	// Slabs 128 to 140 are one free run of 13 again; it stops at 141, which the second mapping
	// still holds.
	EXPECT_EQ(io_tlb_list[128], 13u);
	EXPECT_EQ(io_tlb_list[141], 0u);
	swiotlb_unmap_page(&dev, b, 2048, DMA_TO_DEVICE, nullptr);
	EXPECT_TRUE(pool_fresh());
}

TEST_F(Swiotlb, ExhaustionHandsOutTheOverflowBufferAsAnError)
{
	dma_addr_t got[512];
	for (auto &a : got) {
		a = map(2048);
		ASSERT_FALSE(swiotlb_dma_mapping_error(&dev, a));
	}
	dma_addr_t over = map(2048);
	EXPECT_TRUE(swiotlb_dma_mapping_error(&dev, over));
	EXPECT_NE(host_log_take().find("DMA: Out of SW-IOMMU space for 2048 bytes."), std::string::npos);
	// The overflow address belongs to no slab, so unmapping it must leave the counts alone; the
	// pool_fresh check below would show otherwise.
	swiotlb_unmap_page(&dev, over, 2048, DMA_TO_DEVICE, nullptr);
	for (auto a : got)
		swiotlb_unmap_page(&dev, a, 2048, DMA_TO_DEVICE, nullptr);
	EXPECT_TRUE(pool_fresh());
	EXPECT_FALSE(swiotlb_dma_mapping_error(&dev, map(2048)));
}

TEST_F(Swiotlb, ReachableBuffersPassUnlessForced)
{
	// 32 bits cover the whole arena, so the device gets the buffer's own physical address.
	mask = DMA_BIT_MASK(32);
	dma_addr_t a = map(512, DMA_TO_DEVICE, 0x40);
	EXPECT_EQ(a, buffers_at + 0x40);
	EXPECT_FALSE(is_swiotlb_buffer(a));
	swiotlb_unmap_page(&dev, a, 512, DMA_TO_DEVICE, nullptr);
	swiotlb_force = 1;
	a = map(512, DMA_TO_DEVICE, 0x40);
	EXPECT_TRUE(is_swiotlb_buffer(a));
	swiotlb_unmap_page(&dev, a, 512, DMA_TO_DEVICE, nullptr);
	swiotlb_force = 0;
	EXPECT_TRUE(pool_fresh());
}

TEST_F(Swiotlb, DataBouncesEachWayAndPartialSyncsFindTheirSlab)
{
	char *buf = phys(buffers_at);
	for (int i = 0; i < 4096; i++)
		buf[i] = (char)(i * 7 + 1);
	dma_addr_t a = map(4096, DMA_BIDIRECTIONAL);
	ASSERT_TRUE(is_swiotlb_buffer(a));
	EXPECT_EQ(memcmp(phys(a), buf, 4096), 0);
	// The device writes; the processor sees it only after a sync.
	memset(phys(a), 'd', 4096);
	EXPECT_EQ(buf[0], 1);
	// Offset 3000 lies in the mapping's second slab, 952 bytes in, so the sync has to work out the
	// original address from a slab that is not the first.
	swiotlb_sync_single_range_for_cpu(&dev, a, 3000, 10, DMA_BIDIRECTIONAL);
	EXPECT_EQ(buf[2999], (char)(2999 * 7 + 1));
	for (int i = 3000; i < 3010; i++)
		EXPECT_EQ(buf[i], 'd') << i;
	EXPECT_EQ(buf[3010], (char)(3010 * 7 + 1));
	buf[100] = 'c';
	// Copies the whole buffer out. Byte 3000 stays 'd' only because the sync above had already
	// brought it back into the buffer.
	swiotlb_sync_single_for_device(&dev, a, 4096, DMA_BIDIRECTIONAL);
	EXPECT_EQ(phys(a)[100], 'c');
	EXPECT_EQ(phys(a)[3000], 'd');
	// To-the-device mappings copy nothing back; from-the-device ones do.
	memset(phys(a), 'e', 4096);
	// The direction given here decides the copy: the mapping was bidirectional, yet buf[0] keeps
	// its 1.
	swiotlb_unmap_page(&dev, a, 4096, DMA_TO_DEVICE, nullptr);
	EXPECT_EQ(buf[0], 1);
	dma_addr_t b = map(100, DMA_FROM_DEVICE);
	memset(phys(b), 'f', 100);
	swiotlb_unmap_page(&dev, b, 100, DMA_FROM_DEVICE, nullptr);
	EXPECT_EQ(buf[0], 'f');
	EXPECT_EQ(buf[99], 'f');
	// Only the 100 bytes of the mapping are copied back, so the next byte survives.
	EXPECT_EQ(buf[100], 'c');
}

TEST_F(Swiotlb, AFailedScatterlistIsUndoneWhole)
{
	sg_entry sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], buf_page(), 3000, 0);
	sg_set_page(&sg[1], buf_page(8192), 200, 0);
	sg_set_page(&sg[2], buf_page(16384), 129 * 2048, 0);
	// The last entry needs 129 slabs, one more than a segment holds. The two entries bounced
	// before it must be released as well.
	EXPECT_EQ(swiotlb_map_sg(&dev, sg, 3, DMA_TO_DEVICE), 0);
	EXPECT_EQ(sg[0].dma_len, 0u);
	EXPECT_TRUE(pool_fresh());
	// A reachable entry keeps its own address beside bounced ones.
	sg_set_page(&sg[0], virt_to_page(phys(3UL << 20)), 3000, 0);
	sg_set_page(&sg[2], buf_page(16384), 100, 0);
	ASSERT_EQ(swiotlb_map_sg(&dev, sg, 3, DMA_TO_DEVICE), 3);
	EXPECT_EQ(sg[0].dma_addr, 3UL << 20);
	EXPECT_EQ(sg[0].dma_len, 3000u);
	EXPECT_TRUE(is_swiotlb_buffer(sg[1].dma_addr));
	EXPECT_TRUE(is_swiotlb_buffer(sg[2].dma_addr));
	EXPECT_EQ(sg[2].dma_len, 100u);
	swiotlb_unmap_sg(&dev, sg, 3, DMA_TO_DEVICE);
	EXPECT_TRUE(pool_fresh());
}

TEST_F(Swiotlb, CoherentMemoryOutOfReachComesFromThePool)
{
	dev.coherent_dma_mask = DMA_BIT_MASK(22);
	free_pages_at = buffers_at;	/* the page allocator's memory is out of reach */
	memset(phys(buffers_at), 0x55, 8192);
	dma_addr_t h = 0;
	char *v = (char *)swiotlb_alloc_coherent(&dev, 5000, &h, GFP_KERNEL);
	ASSERT_NE(v, nullptr);
	// The allocator's block at 8 MiB was beyond the 22-bit mask and was given back before the pool
	// was used.
	EXPECT_EQ(pages_freed, 1);
	EXPECT_TRUE(is_swiotlb_buffer(h));
	EXPECT_EQ(phys(h), v);
	for (int i = 0; i < 5000; i++)
		ASSERT_EQ(v[i], 0) << i;
	swiotlb_free_coherent(&dev, 5000, v, h);
	EXPECT_TRUE(pool_fresh());
	// Memory within reach is the allocator's own.
	dev.coherent_dma_mask = DMA_BIT_MASK(32);
	v = (char *)swiotlb_alloc_coherent(&dev, 100, &h, GFP_KERNEL);
	ASSERT_NE(v, nullptr);
	EXPECT_FALSE(is_swiotlb_buffer(h));
	swiotlb_free_coherent(&dev, 100, v, h);
	// One free for the block turned down earlier and one for this buffer; freeing the pool's
	// memory added none.
	EXPECT_EQ(pages_freed, 2);
}

TEST_F(Swiotlb, SupportedMasksMustReachThePoolEnd)
{
	// Physical address of the pool's last byte, the smallest mask that still covers it.
	unsigned long last = (unsigned long)(swiotlb_end - 1 - arena);
	EXPECT_TRUE(swiotlb_dma_supported(&dev, last));
	EXPECT_FALSE(swiotlb_dma_supported(&dev, last - 1));
}

TEST(IommuArea, AllocationSkipsBusyBitsAlignsAndKeepsOffBoundaries)
{
	// The align column is a mask, so 3 means multiples of 4. With shift 14 and boundary 16, four
	// bits from 0 would cover 14 to 17 and cross, so the area starts at 2. An area must end before
	// bit 63: three bits at 60 fit, four do not, and a map with only bit 63 free counts as full.
	struct {
		const char *what;
		unsigned long busy;	/* bitmap word before the call */
		unsigned long start;
		unsigned int nr;
		unsigned long shift, boundary, align;
		unsigned long want;
	} cases[] = {
		{"first fit", 0x0, 0, 4, 0, 64, 0, 0},
		{"past busy bits", 0x3c, 0, 4, 0, 64, 0, 6},
		{"from the start bit", 0x0, 9, 2, 0, 64, 0, 9},
		{"aligned", 0x1, 0, 2, 0, 64, 3, 4},
		{"not across a 16-bit boundary", 0x0, 14, 4, 0, 16, 0, 16},
		{"the shift moves the boundary", 0x0, 0, 4, 14, 16, 0, 2},
		{"never the last bit", 0x0, 60, 4, 0, 64, 0, ~0UL},
		{"an area ending one short of it", 0x0, 60, 3, 0, 64, 0, 60},
		{"full", ~0x0UL >> 1, 0, 1, 0, 64, 0, ~0UL},
	};
	for (auto &c : cases) {
		unsigned long map = c.busy;
		unsigned long got = iommu_area_alloc(&map, 64, c.start, c.nr, c.shift, c.boundary, c.align);
		EXPECT_EQ(got, c.want) << c.what;
		if (got != ~0UL) {
			// Exactly the granted bits may have been added to the busy ones, and freeing them must
			// restore the starting word.
			unsigned long bits = ((1UL << c.nr) - 1) << got;
			EXPECT_EQ(map, c.busy | bits) << c.what;
			iommu_area_free(&map, got, c.nr);
		}
		EXPECT_EQ(map, c.busy) << c.what;
	}
}

TEST(IommuArea, SpansAndPageCounts)
{
	EXPECT_FALSE(iommu_is_span_boundary(12, 4, 0, 16));
	EXPECT_TRUE(iommu_is_span_boundary(13, 4, 0, 16));
	EXPECT_TRUE(iommu_is_span_boundary(0, 4, 13, 16));
	// 0x1ff0 plus 0x20 ends at 0x2010, so 32 bytes touch two pages. The offset within the page
	// counts too, which is why length 0 at 0x10 still gives one.
	EXPECT_EQ(iommu_num_pages(0x1ff0, 0x20, 4096), 2UL);
	EXPECT_EQ(iommu_num_pages(0x1000, 0x1000, 4096), 1UL);
	EXPECT_EQ(iommu_num_pages(0x1001, 0x1000, 4096), 2UL);
	EXPECT_EQ(iommu_num_pages(0x10, 0, 4096), 1UL);
}

}  // namespace
