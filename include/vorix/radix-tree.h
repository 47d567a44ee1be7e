#pragma once
// Sparse maps from unsigned long indexes to pointers: 64-way nodes, a
// height that grows with the largest index, two tag bits per entry that
// every node summarises for its children. Lookups may run under RCU;
// insertion, deletion and tag changes are serialised by the caller.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/rcupdate.h"

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1UL << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 2
#define RADIX_TREE_TAG_LONGS 1
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)

// Bit 0 of the root's pointer marks a node (height >= 1); a plain item
// is stored there at height 0, so items must have bit 0 clear.
#define RADIX_TREE_INDIRECT_PTR 1

// The root's tags live above the allocation flags in gfp_mask.
#ifndef __GFP_BITS_SHIFT
#define __GFP_BITS_SHIFT 22
#endif

struct radix_tree_node {
	unsigned int height;	/* 1 for a bottom node */
	unsigned int count;	/* non-NULL slots */
	struct rcu_head rcu_head;
	void *slots[RADIX_TREE_MAP_SIZE];
	unsigned long tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};
static_assert(sizeof(radix_tree_node) == 552);

struct radix_tree_root {
	unsigned int height;
	gfp_t gfp_mask;
	radix_tree_node *rnode;
};

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(mask)

static inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask)
{
	root->height = 0;
	root->gfp_mask = mask;
	root->rnode = nullptr;
}

static inline bool radix_tree_is_indirect_ptr(const void *ptr)
{
	return (unsigned long)ptr & RADIX_TREE_INDIRECT_PTR;
}

// The item a slot returned by the lookups holds; slots go through RCU.
static inline void *radix_tree_deref_slot(void **pslot) { return rcu_dereference(*pslot); }
// Under the caller's lock: a new item for an occupied slot.
static inline void radix_tree_replace_slot(void **pslot, void *item)
{
	rcu_assign_pointer(*pslot, item);
}

// The item at index, or its slot (want_slot); null when there is none.
// Inline here for the page cache's per-page look-up; radix_tree_lookup
// and radix_tree_lookup_slot are this walk too.
static __always_inline void *__radix_tree_lookup_element(radix_tree_root *root, unsigned long index, bool want_slot)
{
	void *rnode = rcu_dereference(root->rnode);
	if (!rnode)
		return nullptr;
	if (!radix_tree_is_indirect_ptr(rnode)) {
		if (index)
			return nullptr;
		return want_slot ? (void *)&root->rnode : rnode;
	}
	radix_tree_node *node = (radix_tree_node *)((unsigned long)rnode & ~(unsigned long)RADIX_TREE_INDIRECT_PTR);
	unsigned int height = READ_ONCE(node->height);
	unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
	if (shift < RADIX_TREE_INDEX_BITS && (index >> shift))
		return nullptr;
	for (;;) {
		shift -= RADIX_TREE_MAP_SHIFT;
		void **slot = &node->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
		void *next = rcu_dereference(*slot);
		if (!next)
			return nullptr;
		// A top shrunk away under a lock-free reader keeps its item in
		// slot 0 with the retry mark: the item is still the answer.
		if (--height == 0)
			return want_slot ? (void *)slot
					 : (void *)((unsigned long)next & ~(unsigned long)RADIX_TREE_INDIRECT_PTR);
		node = (radix_tree_node *)next;
	}
}

static __always_inline void **__radix_tree_lookup_slot(radix_tree_root *root, unsigned long index)
{
	return (void **)__radix_tree_lookup_element(root, index, true);
}

__BEGIN_C
// Fills this processor's pool of nodes so that the next insertion cannot
// fail for memory; may sleep. 0 or -ENOMEM. On success insert without
// sleeping or changing processor, then call radix_tree_preload_end.
[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
// The nodes an insertion at index would add to the tree as it stands, on
// top and along the path; the caller holds the lock that orders changes.
unsigned int radix_tree_insert_nodes(const radix_tree_root *root, unsigned long index);
// As radix_tree_preload, but content once the pool holds nr nodes (all it
// can hold when nr is more): an allocation that cannot dig into reserves
// need not refill a whole pool for an insertion that lacks one node.
[[nodiscard]] int radix_tree_preload_nr(gfp_t gfp_mask, unsigned int nr);
// 0, -ENOMEM, or -EEXIST when the index is occupied.
[[nodiscard]] int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(radix_tree_root *root, unsigned long index);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(radix_tree_root *root, unsigned int tag);
unsigned int radix_tree_gang_lookup(radix_tree_root *root, void **results, unsigned long first_index,
				    unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(radix_tree_root *root, void ***results,
					 unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);
unsigned long radix_tree_next_hole(radix_tree_root *root, unsigned long index,
				   unsigned long max_scan);
unsigned long radix_tree_prev_hole(radix_tree_root *root, unsigned long index,
				   unsigned long max_scan);
void radix_tree_init(void);
// Processor hot-unplug: frees the preload pool of a processor that is gone.
void radix_tree_cpu_dead(unsigned int cpu);
__END_C

// Ends the section a successful radix_tree_preload began. Tasks cannot be
// preempted yet, so there is nothing to re-enable.
static inline void radix_tree_preload_end(void) {}
