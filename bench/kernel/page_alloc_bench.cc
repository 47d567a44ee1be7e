// Page allocation and freeing: order 0 goes through the per-CPU lists,
// orders 3 and 9 through the buddy lists.
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"

static void alloc_free_pairs(unsigned long n, unsigned order)
{
	for (unsigned long i = 0; i < n; i++) {
		page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
		if (!p) {
			kbench_fail("page allocation failed");
			return;
		}
		__free_pages(p, order);
	}
}

// Above order 0 the cost depends on how the rest of memory happens to be
// split: a pair comes from splitting a larger block and merges back on
// free. So the pairs take a block whose buddy is held: the upper half of
// a block of the next order, freed page by page while the lower half
// stays allocated, merges up to exactly that order and no further, and
// being the last block freed it is the first one handed out again.
static void alloc_free_pairs_held(unsigned long n, unsigned order)
{
	page *whole = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order + 1);
	if (!whole) {
		kbench_fail("page allocation failed");
		return;
	}
	split_page(whole, order + 1);
	unsigned long half = 1UL << order;
	for (unsigned long i = half; i < 2 * half; i++)
		__free_page(whole + i);
	// Single pages go to the per-CPU list first, which takes some or all
	// of them by how full it was: drained, all of them reach the buddy
	// lists and merge.
	drain_local_pages(nullptr);
	alloc_free_pairs(n, order);
	for (unsigned long i = 0; i < half; i++)
		__free_page(whole + i);
}

KBENCH(page_alloc_order0, 200000) { alloc_free_pairs(__iterations, 0); }
KBENCH(page_alloc_order3, 50000) { alloc_free_pairs_held(__iterations, 3); }
KBENCH(page_alloc_order9, 10000) { alloc_free_pairs_held(__iterations, 9); }

// Batches of 64 single pages: each batch drains the per-CPU list into
// the buddy lists and refills it.
KBENCH(page_alloc_order0_batch64, 5000)
{
	page *held[64];
	for (unsigned long i = 0; i < __iterations; i++) {
		bool failed = false;
		for (auto &p : held)
			failed |= !(p = alloc_page(GFP_KERNEL | __GFP_NOWARN));
		for (auto *p : held)
			if (p)
				__free_page(p);
		if (failed) {
			kbench_fail("page allocation failed");
			return;
		}
	}
}
