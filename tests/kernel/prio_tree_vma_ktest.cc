// The file region tree with regions of the same key: every one of them is
// found for a page in the range, whichever of them leaves (the tree node,
// the list's first member or a later one), and the others stay found.
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/prio_tree.h"
#include "mm/vm_internal.h"

namespace {
constexpr int nr = 5;
vm_area_struct regions[nr];

// Bit i set: regions[i] was returned once; -1 when one came twice.
int found(prio_tree_root *root, unsigned long first, unsigned long last)
{
	prio_tree_iter iter;
	vm_area_struct *vma;
	int seen = 0;
	vma_prio_tree_foreach(vma, &iter, root, first, last) {
		int i = (int)(vma - regions);
		if (seen & (1 << i))
			return -1;
		seen |= 1 << i;
	}
	return seen;
}
}  // namespace

KTEST(vma_prio_tree_same_key_regions_share_one_node)
{
	// Regions 0-3 map file pages 10-13; region 4 maps 12-15.
	// Each order removes every region of the same key, one by one.
	static const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 0, 3, 2}, {2, 0, 3, 1}};
	for (const auto &order : orders) {
		prio_tree_root root;
		INIT_RAW_PRIO_TREE_ROOT(&root);
		for (int i = 0; i < nr; i++) {
			regions[i] = vm_area_struct{};
			regions[i].vm_start = 0x100000UL * (unsigned long)(i + 1);
			regions[i].vm_end = regions[i].vm_start + 4 * PAGE_SIZE;
			regions[i].vm_pgoff = i == 4 ? 12 : 10;
		}
		vma_prio_tree_insert(&regions[0], &root);
		vma_prio_tree_insert(&regions[4], &root);
		vma_prio_tree_insert(&regions[1], &root);
		// A fork's copy goes right beside its parent's region.
		vma_prio_tree_add(&regions[2], &regions[1]);
		vma_prio_tree_insert(&regions[3], &root);

		int left = 0xf;
		KEXPECT(found(&root, 11, 11) == left);
		KEXPECT(found(&root, 13, 13) == (left | 0x10));
		KEXPECT(found(&root, 14, 20) == 0x10);
		for (int i : order) {
			vma_prio_tree_remove(&regions[i], &root);
			left &= ~(1 << i);
			KEXPECT(found(&root, 10, 10) == left);
			KEXPECT(found(&root, 12, 12) == (left | 0x10));
		}
		vma_prio_tree_remove(&regions[4], &root);
		KEXPECT(found(&root, 0, 100) == 0);
	}
}
