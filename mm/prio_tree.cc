// The file region tree: the regions mapping a file sit in the mapping's
// priority search tree keyed by [first file page, last file page]; regions
// with exactly the same key share one tree node through a list. Callers
// hold the mapping's i_mmap_lock.
#include "vorix/bug.h"
#include "vorix/mm.h"
#include "vorix/prio_tree.h"
#include "mm/vm_internal.h"

// Keeps regions with the same key behind one tree node. vm_set.parent is non-null just for the
// region standing in the tree; that region and the first of its duplicates point at each other
// through vm_set.head, and further duplicates hang on the first one's list with a null head.
// Insertion falls back to the list when the key is taken, removal promotes a neighbour, and
// iteration walks a node's set before asking the tree for the next node.
#define RADIX_INDEX(vma) ((vma)->vm_pgoff)
#define VMA_SIZE(vma) (((vma)->vm_end - (vma)->vm_start) >> PAGE_SHIFT)
// The last page is inclusive: a region of 3 pages at vm_pgoff 4 has the key [4, 6].
#define HEAP_INDEX(vma) ((vma)->vm_pgoff + (VMA_SIZE(vma) - 1))

static vm_area_struct *node_vma(const void *node)
{
	return container_of((raw_prio_tree_node *)node, vm_area_struct, shared.prio_tree_node);
}

extern "C" void vma_prio_tree_index(const raw_prio_tree_node *node, unsigned long *radix,
				    unsigned long *heap)
{
	vm_area_struct *vma = node_vma(node);
	*radix = RADIX_INDEX(vma);
	*heap = HEAP_INDEX(vma);
}

extern "C" void vma_prio_tree_add(vm_area_struct *vma, vm_area_struct *old)
{
	// vma gets no place of its own in the tree, so with another key a range lookup would find it
	// by old's pages.
	BUG_ON(RADIX_INDEX(vma) != RADIX_INDEX(old));
	BUG_ON(HEAP_INDEX(vma) != HEAP_INDEX(old));

	vma->shared.vm_set.head = nullptr;
	vma->shared.vm_set.parent = nullptr;

	if (!old->shared.vm_set.parent) {
		list_add(&vma->shared.vm_set.list, &old->shared.vm_set.list);
	} else if (old->shared.vm_set.head) {
		list_add_tail(&vma->shared.vm_set.list, &old->shared.vm_set.head->shared.vm_set.list);
	} else {
		INIT_LIST_HEAD(&vma->shared.vm_set.list);
		vma->shared.vm_set.head = old;
		old->shared.vm_set.head = vma;
	}
}

extern "C" void vma_prio_tree_insert(vm_area_struct *vma, prio_tree_root *root)
{
	vma->shared.vm_set.head = nullptr;
	prio_tree_node *node = (prio_tree_node *)&vma->shared.prio_tree_node;
	INIT_PRIO_TREE_NODE(node);
	prio_tree_node *ptr = prio_tree_insert(root, node);
	if (ptr != node)
		vma_prio_tree_add(vma, node_vma(ptr));
}

extern "C" void vma_prio_tree_remove(vm_area_struct *vma, prio_tree_root *root)
{
	if (!vma->shared.vm_set.head) {
		if (!vma->shared.vm_set.parent)
			list_del_init(&vma->shared.vm_set.list);
		else
			prio_tree_remove(root, (prio_tree_node *)&vma->shared.prio_tree_node);
		return;
	}
	// vma has a partner: hand its place on.
	BUG_ON(vma->shared.vm_set.head->shared.vm_set.head != vma);
	// With A in the tree and B, C sharing its key, A's head is B. Removing A puts B in the tree
	// with C as its partner; removing B leaves A in place, now paired with C.
	if (vma->shared.vm_set.parent) {
		vm_area_struct *head = vma->shared.vm_set.head;
		if (!list_empty(&head->shared.vm_set.list)) {
			// Read before list_del_init, which points head's links back at itself.
			vm_area_struct *new_head = list_entry(head->shared.vm_set.list.next, vm_area_struct,
							      shared.vm_set.list);
			list_del_init(&head->shared.vm_set.list);
			head->shared.vm_set.head = new_head;
			new_head->shared.vm_set.head = head;
		} else {
			head->shared.vm_set.head = nullptr;
		}
		prio_tree_replace(root, (prio_tree_node *)&vma->shared.prio_tree_node,
				  (prio_tree_node *)&head->shared.prio_tree_node);
	} else {
		vm_area_struct *node = vma->shared.vm_set.head;
		if (!list_empty(&vma->shared.vm_set.list)) {
			vm_area_struct *new_head = list_entry(vma->shared.vm_set.list.next, vm_area_struct,
							      shared.vm_set.list);
			list_del_init(&vma->shared.vm_set.list);
			node->shared.vm_set.head = new_head;
			new_head->shared.vm_set.head = node;
		} else {
			node->shared.vm_set.head = nullptr;
		}
	}
}

extern "C" vm_area_struct *vma_prio_tree_next(vm_area_struct *vma, prio_tree_iter *iter)
{
	prio_tree_node *ptr;
	vm_area_struct *next;

	if (!vma) {
		ptr = prio_tree_next(iter);
		return ptr ? node_vma(ptr) : nullptr;
	}
	if (vma->shared.vm_set.parent) {
		if (vma->shared.vm_set.head) {
			next = vma->shared.vm_set.head;
			__builtin_prefetch(next->shared.vm_set.list.next);
			return next;
		}
	} else {
		next = list_entry(vma->shared.vm_set.list.next, vm_area_struct, shared.vm_set.list);
		// Of the list's members just the first has a head, so meeting one means the walk has
		// wrapped round and the set is done.
		if (!next->shared.vm_set.head) {
			__builtin_prefetch(next->shared.vm_set.list.next);
			return next;
		}
	}
	ptr = prio_tree_next(iter);
	return ptr ? node_vma(ptr) : nullptr;
}
