// The vmap area tree: placement (no overlap, one free page after every
// area, alignment), lazy freeing that holds a range until a purge has
// flushed, the purge threshold, exhaustion, and congruent areas.
#include <gtest/gtest.h>

#include <vector>

#include "host_support.h"
#include "mm/vmalloc_internal.h"
#include "vorix/err.h"
#include "vorix/slab.h"
#include "asm/pgtable_64_types.h"

static int flushes;
static int block_purges;

extern "C" {
void flush_tlb_all(void) { flushes++; }
void purge_fragmented_blocks_allcpus(void) { block_purges++; }
}

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long BASE = VMALLOC_START;

struct VmapTest : ::testing::Test {
	void SetUp() override
	{
		flushes = 0;
		block_purges = 0;
		host_log_take();
	}
	void TearDown() override
	{
		purge_vmap_area_lazy();
		while (!list_empty(&vmap_area_list))
			free_vmap_area(list_first_entry(&vmap_area_list, vmap_area, list));
		vmlist = nullptr;
		vmap_area_pcpu_hole = VMALLOC_END;
	}
	static vmap_area *alloc(unsigned long size, unsigned long align = P, unsigned long lo = BASE,
				unsigned long hi = BASE + 1024 * P)
	{
		return alloc_vmap_area(size, align, lo, hi, -1, 0xd0);
	}
	static std::vector<vmap_area *> listed()
	{
		std::vector<vmap_area *> v;
		vmap_area *va;
		list_for_each_entry(va, &vmap_area_list, list) v.push_back(va);
		return v;
	}
};

TEST_F(VmapTest, PlacesAreasInOrderWithAGapAndAlignment)
{
	struct {
		unsigned long size, align;
	} cases[] = {{P, P}, {3 * P, P}, {2 * P, 16 * P}, {P, P}, {5 * P, 4 * P}};
	std::vector<vmap_area *> got;
	for (auto &c : cases) {
		vmap_area *va = alloc(c.size, c.align);
		ASSERT_FALSE(IS_ERR(va));
		EXPECT_EQ(va->va_end - va->va_start, c.size);
		EXPECT_EQ(va->va_start % c.align, 0u);
		got.push_back(va);
	}
	EXPECT_EQ(got[0]->va_start, BASE);
	auto l = listed();
	ASSERT_EQ(l.size(), got.size());
	for (size_t i = 1; i < l.size(); i++)
		EXPECT_GE(l[i]->va_start, l[i - 1]->va_end + P) << "area " << i;
	for (auto *va : got)
		EXPECT_EQ(find_vmap_area(va->va_start), va);
	EXPECT_EQ(find_vmap_area(got[1]->va_start + P), nullptr);
}

TEST_F(VmapTest, AHoleIsReusedWhenItFits)
{
	vmap_area *a = alloc(P), *b = alloc(3 * P), *c = alloc(P);
	// The free page after a, then b, then the free page after b.
	ASSERT_EQ(b->va_start, a->va_end + P);
	ASSERT_EQ(c->va_start, b->va_end + P);
	unsigned long hole = b->va_start;
	free_vmap_area(b);

	vmap_area *big = alloc(5 * P);
	EXPECT_GE(big->va_start, c->va_end + P);
	vmap_area *fit = alloc(4 * P);
	EXPECT_EQ(fit->va_start, hole);
	EXPECT_EQ(fit->va_end, c->va_start);
}

TEST_F(VmapTest, LazyFreeHoldsTheRangeUntilThePurgeFlushed)
{
	vmap_area *a = alloc(2 * P);
	unsigned long start = a->va_start;
	free_vmap_area_noflush(a);
	EXPECT_EQ(flushes, 0);

	vmap_area *b = alloc(2 * P);
	EXPECT_NE(b->va_start, start) << "a range with stale TLB entries was handed out";

	purge_vmap_area_lazy();
	EXPECT_EQ(flushes, 1);
	EXPECT_EQ(block_purges, 1);
	EXPECT_EQ(find_vmap_area(start), nullptr);
	EXPECT_EQ(alloc(2 * P)->va_start, start);

	// Nothing pending: a purge neither flushes nor frees.
	purge_vmap_area_lazy();
	EXPECT_EQ(flushes, 1);
}

TEST_F(VmapTest, PurgeRunsByItselfOnlyPastTheLazyLimit)
{
	ASSERT_EQ(lazy_max_pages(), 8192u); // one processor: 32 MB
	const unsigned long hi = BASE + (1UL << 30);
	vmap_area *big = alloc(8192 * P, P, BASE, hi);
	vmap_area *one = alloc(P, P, BASE, hi);
	free_vmap_area_noflush(big);
	EXPECT_EQ(flushes, 0) << "at the limit nothing is purged yet";
	free_vmap_area_noflush(one);
	EXPECT_EQ(flushes, 1);
	EXPECT_TRUE(list_empty(&vmap_area_list));

	// set_iounmap_nonlazy makes the next lazy free purge at once.
	vmap_area *c = alloc(P, P, BASE, hi);
	set_iounmap_nonlazy();
	free_vmap_area_noflush(c);
	EXPECT_EQ(flushes, 2);
	EXPECT_TRUE(list_empty(&vmap_area_list));
}

TEST_F(VmapTest, ExhaustionPurgesOnceThenFailsWithEbusy)
{
	const unsigned long hi = BASE + 8 * P;
	vmap_area *a = alloc(4 * P, P, BASE, hi);
	vmap_area *b = alloc(3 * P, P, BASE, hi);
	ASSERT_FALSE(IS_ERR(b));
	free_vmap_area_noflush(a);

	// Only the purge makes room.
	vmap_area *c = alloc(3 * P, P, BASE, hi);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->va_start, BASE);
	EXPECT_EQ(flushes, 1);

	vmap_area *d = alloc(2 * P, P, BASE, hi);
	ASSERT_TRUE(IS_ERR(d));
	EXPECT_EQ(PTR_ERR(d), -EBUSY);
	EXPECT_NE(host_log_take().find("vmap allocation for size 8192 failed: use vmalloc=<size> "
				       "to increase size."),
		  std::string::npos);

	// A range that wraps the address space fails the same way.
	EXPECT_EQ(PTR_ERR(alloc_vmap_area(2 * P, P, ~0UL - P + 1, ~0UL, -1, 0xd0)), -EBUSY);
}

TEST_F(VmapTest, CongruentAreasKeepTheirOffsetsBelowTheHole)
{
	const unsigned long align = 16 * P;
	const unsigned long offsets[] = {0, 4 * align, align};
	const size_t sizes[] = {align, align, 2 * align};

	// Something at the very top of the window to be avoided.
	vmap_area *top = alloc(P, P, VMALLOC_END - 3 * align, VMALLOC_END);
	ASSERT_FALSE(IS_ERR(top));

	vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 3, align, 0xd0);
	ASSERT_NE(vms, nullptr);
	unsigned long base = (unsigned long)vms[0]->addr;
	EXPECT_EQ(base % align, 0u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ((unsigned long)vms[i]->addr, base + offsets[i]);
		EXPECT_EQ(vms[i]->size, sizes[i]);
		EXPECT_EQ(vms[i]->flags, VM_ALLOC);
	}
	// The ranges may lie on both sides of another area, never across it.
	for (int i = 0; i < 3; i++) {
		unsigned long s = base + offsets[i], e = s + sizes[i];
		EXPECT_TRUE(e <= top->va_start || s >= top->va_end) << "area " << i;
	}
	EXPECT_LE(base + 5 * align, VMALLOC_END + 1);
	EXPECT_EQ(vmap_area_pcpu_hole, base + offsets[1]);

	// vmlist is in address order.
	EXPECT_EQ(vmlist, vms[0]);
	EXPECT_EQ(vmlist->next, vms[2]);
	EXPECT_EQ(vmlist->next->next, vms[1]);

	// The next group goes below the first.
	vm_struct **again = pcpu_get_vm_areas(offsets, sizes, 3, align, 0xd0);
	ASSERT_NE(again, nullptr);
	EXPECT_LE((unsigned long)again[1]->addr + sizes[1], base);
	for (auto **set : {vms, again}) {
		for (int i = 0; i < 3; i++)
			kfree(set[i]);
		kfree(set);
	}
}

TEST_F(VmapTest, OverlappingInsertIsFatal)
{
	vmap_area *a = alloc(2 * P);
	static vmap_area clash;
	clash.va_start = a->va_start + P;
	clash.va_end = a->va_end + P;
	EXPECT_DEATH(__insert_vmap_area(&clash), "");
}

} // namespace
