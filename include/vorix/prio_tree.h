#pragma once
// Radix priority search tree of intervals [radix index, heap index]
// (lib/prio_tree.cc): finds every stored interval overlapping a query in
// O(log n + k). Absent links point at the node itself, not NULL. Callers
// serialise changes and walks.
#include "vorix/compiler.h"

// The links alone, as embedded in memory mappings whose interval is
// derived from the mapping (a root with raw set).
struct raw_prio_tree_node {
	struct prio_tree_node *left;
	struct prio_tree_node *right;
	struct prio_tree_node *parent;
};

struct prio_tree_node {
	prio_tree_node *left;
	prio_tree_node *right;
	prio_tree_node *parent;
	unsigned long start;
	unsigned long last;
};

struct prio_tree_root {
	struct ::prio_tree_node *prio_tree_node;
	unsigned short index_bits;
	unsigned short raw;
};

struct prio_tree_iter {
	prio_tree_node *cur;
	unsigned long mask;
	unsigned long value;
	int size_level;
	prio_tree_root *root;
	unsigned long r_index;
	unsigned long h_index;
};

static inline void __INIT_PRIO_TREE_ROOT(prio_tree_root *root, unsigned short raw)
{
	root->prio_tree_node = nullptr;
	root->index_bits = 1;
	root->raw = raw;
}
static inline void INIT_PRIO_TREE_ROOT(prio_tree_root *root) { __INIT_PRIO_TREE_ROOT(root, 0); }
static inline void INIT_RAW_PRIO_TREE_ROOT(prio_tree_root *root) { __INIT_PRIO_TREE_ROOT(root, 1); }
static inline void INIT_PRIO_TREE_NODE(prio_tree_node *node)
{
	node->left = node->right = node->parent = node;
}
static inline void prio_tree_iter_init(prio_tree_iter *iter, prio_tree_root *root, unsigned long r_index,
				       unsigned long h_index)
{
	iter->root = root;
	iter->r_index = r_index;
	iter->h_index = h_index;
	iter->cur = nullptr;
}

static inline bool prio_tree_empty(const prio_tree_root *root) { return root->prio_tree_node == nullptr; }
static inline bool prio_tree_is_top(const prio_tree_node *node) { return node == node->parent; }
static inline bool prio_tree_left_empty(const prio_tree_node *node) { return node == node->left; }
static inline bool prio_tree_right_empty(const prio_tree_node *node) { return node == node->right; }

#define prio_tree_entry(ptr, type, member) container_of(ptr, type, member)

__BEGIN_C
// Start-up: the table of the largest index each tree height can hold.
void prio_tree_init(void);
// Returns node, or a stored node with the very same interval (then
// nothing is inserted).
prio_tree_node *prio_tree_insert(prio_tree_root *root, prio_tree_node *node);
void prio_tree_remove(prio_tree_root *root, prio_tree_node *node);
prio_tree_node *prio_tree_replace(prio_tree_root *root, prio_tree_node *old, prio_tree_node *node);
// The next stored interval overlapping [iter->r_index, iter->h_index].
prio_tree_node *prio_tree_next(prio_tree_iter *iter);

// The interval of a node embedded in a memory mapping: the memory manager
// defines it, since only it knows the mapping's layout.
void vma_prio_tree_index(const raw_prio_tree_node *node, unsigned long *radix, unsigned long *heap);

// A file's mappings in its region tree (mm/prio_tree.cc), under the
// mapping's i_mmap_lock.
struct vm_area_struct;
void vma_prio_tree_insert(vm_area_struct *vma, prio_tree_root *root);
void vma_prio_tree_add(vm_area_struct *vma, vm_area_struct *old);
void vma_prio_tree_remove(vm_area_struct *vma, prio_tree_root *root);
vm_area_struct *vma_prio_tree_next(vm_area_struct *vma, prio_tree_iter *iter);
__END_C

// Every mapping of the tree overlapping pages [begin, end].
#define vma_prio_tree_foreach(vma, iter, root, begin, end)                                 \
	for (prio_tree_iter_init(iter, root, begin, end), vma = vma_prio_tree_next(nullptr, iter); \
	     vma; vma = vma_prio_tree_next(vma, iter))
