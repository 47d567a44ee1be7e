// Radix tree: 64-way nodes, height grown on top as larger indexes arrive
// and shrunk after deletions. Each node keeps, per tag, a word with one bit
// per slot set when the slot's item (or something below the slot) carries
// the tag, so tagged searches skip untagged subtrees whole.
//
// Readers under RCU use the height stored in the top node they found, not
// the root's, and never see a node before it is filled: children and items
// are published with release ordering, and nodes leave the tree through
// call_rcu.
#include "vorix/radix-tree.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/config.h"
#include "vorix/cpu.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"

#define ROOT_GFP_MASK ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

struct radix_tree_path {
	radix_tree_node *node;
	int offset;
};

static constexpr unsigned long __maxindex(unsigned int height)
{
	unsigned int width = height * RADIX_TREE_MAP_SHIFT;
	if (width == 0)
		return 0;
	if (width >= RADIX_TREE_INDEX_BITS)
		return ~0UL;
	return ~0UL >> (RADIX_TREE_INDEX_BITS - width);
}

struct maxindex_table {
	unsigned long v[RADIX_TREE_MAX_PATH + 1];
	constexpr maxindex_table() : v()
	{
		for (unsigned int h = 0; h <= RADIX_TREE_MAX_PATH; h++)
			v[h] = __maxindex(h);
	}
};
static constexpr maxindex_table height_to_maxindex;

static inline unsigned long radix_tree_maxindex(unsigned int height)
{
	return height_to_maxindex.v[height];
}

// Nodes set aside by radix_tree_preload for insertions that must not
// sleep, one pool per processor.
struct radix_tree_preload_pool {
	int nr;
	radix_tree_node *nodes[RADIX_TREE_MAX_PATH];
};
static radix_tree_preload_pool radix_tree_preloads[NR_CPUS];

static kmem_cache *radix_tree_node_cachep;

static inline void *ptr_to_indirect(radix_tree_node *node)
{
	return (void *)((unsigned long)node | RADIX_TREE_INDIRECT_PTR);
}

static inline radix_tree_node *indirect_to_ptr(void *ptr)
{
	return (radix_tree_node *)((unsigned long)ptr & ~(unsigned long)RADIX_TREE_INDIRECT_PTR);
}

static inline void tag_set(radix_tree_node *node, unsigned int tag, int offset)
{
	__set_bit(offset, node->tags[tag]);
}
static inline void tag_clear(radix_tree_node *node, unsigned int tag, int offset)
{
	__clear_bit(offset, node->tags[tag]);
}
static inline int tag_get(const radix_tree_node *node, unsigned int tag, int offset)
{
	return test_bit(offset, node->tags[tag]);
}
static inline bool any_tag_set(const radix_tree_node *node, unsigned int tag)
{
	for (int i = 0; i < RADIX_TREE_TAG_LONGS; i++)
		if (node->tags[tag][i])
			return true;
	return false;
}

static inline void root_tag_set(radix_tree_root *root, unsigned int tag)
{
	root->gfp_mask |= (gfp_t)(1u << (tag + __GFP_BITS_SHIFT));
}
static inline void root_tag_clear(radix_tree_root *root, unsigned int tag)
{
	root->gfp_mask &= (gfp_t)~(1u << (tag + __GFP_BITS_SHIFT));
}
static inline void root_tag_clear_all(radix_tree_root *root) { root->gfp_mask &= ROOT_GFP_MASK; }
static inline int root_tag_get(const radix_tree_root *root, unsigned int tag)
{
	return (READ_ONCE(root->gfp_mask) >> (tag + __GFP_BITS_SHIFT)) & 1;
}

static radix_tree_node *radix_tree_node_alloc(radix_tree_root *root)
{
	radix_tree_node *ret = nullptr;
	gfp_t gfp_mask = root->gfp_mask & ROOT_GFP_MASK;

	if (!(gfp_mask & __GFP_WAIT)) {
		radix_tree_preload_pool *rtp = &radix_tree_preloads[smp_processor_id()];
		if (rtp->nr) {
			ret = rtp->nodes[--rtp->nr];
			rtp->nodes[rtp->nr] = nullptr;
		}
	}
	if (!ret)
		ret = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
	BUG_ON(radix_tree_is_indirect_ptr(ret));
	return ret;
}

static void radix_tree_node_rcu_free(rcu_head *head)
{
	radix_tree_node *node = container_of(head, radix_tree_node, rcu_head);

	// Everything else is clear already: a node is freed empty, or as an
	// old top that kept only slot 0.
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		tag_clear(node, tag, 0);
	node->slots[0] = nullptr;
	node->count = 0;
	node->height = 0;
	node->rcu_head.next = nullptr;
	node->rcu_head.func = nullptr;
	kmem_cache_free(radix_tree_node_cachep, node);
}

static inline void radix_tree_node_free(radix_tree_node *node)
{
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

static void radix_tree_node_ctor(void *node)
{
	memset(node, 0, sizeof(radix_tree_node));
}

// Adds nodes on top until the tree reaches index.
static int radix_tree_extend(radix_tree_root *root, unsigned long index)
{
	unsigned int height = root->height + 1;
	while (index > radix_tree_maxindex(height))
		height++;

	if (!root->rnode) {
		root->height = height;
		return 0;
	}
	do {
		radix_tree_node *node = radix_tree_node_alloc(root);
		if (!node)
			return -ENOMEM;
		node->slots[0] = indirect_to_ptr(root->rnode);
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			if (root_tag_get(root, tag))
				tag_set(node, tag, 0);
		unsigned int newheight = root->height + 1;
		node->height = newheight;
		node->count = 1;
		rcu_assign_pointer(root->rnode, (radix_tree_node *)ptr_to_indirect(node));
		root->height = newheight;
	} while (height > root->height);
	return 0;
}

// Moves the root down while the top node holds only slot 0.
static void radix_tree_shrink(radix_tree_root *root)
{
	while (root->height > 0) {
		BUG_ON(!radix_tree_is_indirect_ptr(root->rnode));
		radix_tree_node *to_free = indirect_to_ptr(root->rnode);
		if (to_free->count != 1 || !to_free->slots[0])
			break;
		// The child was safe to reach through slot 0, so it is safe
		// to reach through the root: no ordering needed.
		void *newptr = to_free->slots[0];
		if (root->height > 1)
			newptr = ptr_to_indirect((radix_tree_node *)newptr);
		WRITE_ONCE(root->rnode, (radix_tree_node *)newptr);
		root->height--;
		// A lock-free look-up may still hold the old slot 0. Once the
		// item lives in the root, a later delete clears only the root,
		// so the stale slot would still answer the item: mark it so
		// the look-up retries from the root.
		if (root->height == 0)
			WRITE_ONCE(to_free->slots[0],
				   (void *)((unsigned long)to_free->slots[0] | RADIX_TREE_INDIRECT_PTR));
		radix_tree_node_free(to_free);
	}
}

// One pass of a gang lookup below node from index: moves to the first
// subtree holding something (tagged: a tagged entry) and collects the
// slots of its bottom node from there. Ends at the end of a node or when
// the index wraps; *next_index is where the next pass starts.
template <bool tagged>
static unsigned int __lookup(radix_tree_node *slot, void **results, unsigned long index,
			     unsigned int max_items, unsigned long *next_index, unsigned int tag)
{
	unsigned int nr_found = 0;
	unsigned int height = slot->height;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;

	for (; height > 1; height--) {
		unsigned long i = (index >> shift) & RADIX_TREE_MAP_MASK;
		for (;;) {
			if (tagged ? tag_get(slot, tag, i) : READ_ONCE(slot->slots[i]) != nullptr)
				break;
			index &= ~((1UL << shift) - 1);
			index += 1UL << shift;
			if (index == 0)
				goto out;
			if (++i == RADIX_TREE_MAP_SIZE)
				goto out;
		}
		shift -= RADIX_TREE_MAP_SHIFT;
		slot = (radix_tree_node *)rcu_dereference(slot->slots[i]);
		if (!slot)
			goto out;
	}
	for (unsigned long i = index & RADIX_TREE_MAP_MASK; i < RADIX_TREE_MAP_SIZE; i++) {
		index++;
		if (tagged && !tag_get(slot, tag, i))
			continue;
		if (READ_ONCE(slot->slots[i])) {
			results[nr_found++] = (void *)&slot->slots[i];
			if (nr_found == max_items)
				goto out;
		}
	}
out:
	*next_index = index;
	return nr_found;
}

template <bool tagged, bool want_slots>
static unsigned int gang_lookup(radix_tree_root *root, void **results, unsigned long first_index,
				unsigned int max_items, unsigned int tag)
{
	if (tagged && !root_tag_get(root, tag))
		return 0;
	radix_tree_node *node = rcu_dereference(root->rnode);
	if (!node || !max_items)
		return 0;
	if (!radix_tree_is_indirect_ptr(node)) {
		if (first_index > 0)
			return 0;
		results[0] = want_slots ? (void *)&root->rnode : (void *)node;
		return 1;
	}
	node = indirect_to_ptr(node);
	unsigned long max_index = radix_tree_maxindex(READ_ONCE(node->height));
	unsigned long cur_index = first_index;
	unsigned int ret = 0;

	while (ret < max_items && cur_index <= max_index) {
		unsigned long next_index;
		unsigned int slots_found = __lookup<tagged>(node, results + ret, cur_index,
							    max_items - ret, &next_index, tag);
		unsigned int nr_found = 0;
		for (unsigned int i = 0; i < slots_found; i++) {
			void **slot = (void **)results[ret + i];
			void *item = rcu_dereference(*slot);
			if (!item)
				continue;	/* deleted since it was collected */
			// A lock-free walk through a top node shrunk away meanwhile
			// reads its old slot 0 with the retry marker on.
			if (!want_slots)
				item = (void *)((unsigned long)item & ~RADIX_TREE_INDIRECT_PTR);
			results[ret + nr_found++] = want_slots ? (void *)slot : item;
		}
		ret += nr_found;
		if (next_index == 0)
			break;
		cur_index = next_index;
	}
	return ret;
}

extern "C" {
int radix_tree_preload(gfp_t gfp_mask) { return radix_tree_preload_nr(gfp_mask, RADIX_TREE_MAX_PATH); }

int radix_tree_preload_nr(gfp_t gfp_mask, unsigned int nr)
{
	int want = nr < RADIX_TREE_MAX_PATH ? (int)nr : (int)RADIX_TREE_MAX_PATH;
	radix_tree_preload_pool *rtp = &radix_tree_preloads[smp_processor_id()];
	while (rtp->nr < want) {
		radix_tree_node *node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
		if (!node)
			return -ENOMEM;
		// The allocation may have slept and moved us to another processor.
		rtp = &radix_tree_preloads[smp_processor_id()];
		if (rtp->nr < (int)ARRAY_SIZE(rtp->nodes))
			rtp->nodes[rtp->nr++] = node;
		else
			kmem_cache_free(radix_tree_node_cachep, node);
	}
	return 0;
}

unsigned int radix_tree_insert_nodes(const radix_tree_root *root, unsigned long index)
{
	unsigned int height = root->height;
	if (index > radix_tree_maxindex(height)) {
		unsigned int top = height + 1;
		while (index > radix_tree_maxindex(top))
			top++;
		if (!root->rnode)
			return top;
		// New tops hold the old tree in slot 0; the path leaves them at
		// the highest level where the index has a bit the old tree lacks.
		for (unsigned int level = top; level > height; level--)
			if ((index >> ((level - 1) * RADIX_TREE_MAP_SHIFT)) & RADIX_TREE_MAP_MASK)
				return top - height + level - 1;
		return top - height;
	}
	if (!height)
		return 0;
	radix_tree_node *slot = indirect_to_ptr(root->rnode);
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (; height > 0; height--) {
		if (!slot)
			return height;
		slot = (radix_tree_node *)slot->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
		shift -= RADIX_TREE_MAP_SHIFT;
	}
	return 0;
}

void radix_tree_cpu_dead(unsigned int cpu)
{
	if (cpu >= NR_CPUS)
		return;
	radix_tree_preload_pool *rtp = &radix_tree_preloads[cpu];
	while (rtp->nr) {
		kmem_cache_free(radix_tree_node_cachep, rtp->nodes[--rtp->nr]);
		rtp->nodes[rtp->nr] = nullptr;
	}
}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
	BUG_ON(radix_tree_is_indirect_ptr(item));

	if (index > radix_tree_maxindex(root->height)) {
		int error = radix_tree_extend(root, index);
		if (error)
			return error;
	}

	radix_tree_node *node = nullptr;
	radix_tree_node *slot = indirect_to_ptr(root->rnode);
	unsigned int height = root->height;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	int offset = 0;

	for (; height > 0; height--) {
		if (!slot) {
			slot = radix_tree_node_alloc(root);
			if (!slot)
				return -ENOMEM;
			slot->height = height;
			if (node) {
				rcu_assign_pointer(node->slots[offset], slot);
				node->count++;
			} else {
				rcu_assign_pointer(root->rnode, (radix_tree_node *)ptr_to_indirect(slot));
			}
		}
		offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		node = slot;
		slot = (radix_tree_node *)node->slots[offset];
		shift -= RADIX_TREE_MAP_SHIFT;
	}

	if (slot)
		return -EEXIST;
	if (node) {
		node->count++;
		rcu_assign_pointer(node->slots[offset], item);
		BUG_ON(tag_get(node, 0, offset));
		BUG_ON(tag_get(node, 1, offset));
	} else {
		rcu_assign_pointer(root->rnode, (radix_tree_node *)item);
		BUG_ON(root_tag_get(root, 0));
		BUG_ON(root_tag_get(root, 1));
	}
	return 0;
}

void *radix_tree_lookup(radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup_element(root, index, false);
}

void **radix_tree_lookup_slot(radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup_slot(root, index);
}

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned int height = root->height;
	BUG_ON(index > radix_tree_maxindex(height));

	radix_tree_node *slot = indirect_to_ptr(root->rnode);
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	BUG_ON(!slot);
	for (; height > 0; height--) {
		int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(slot, tag, offset))
			tag_set(slot, tag, offset);
		slot = (radix_tree_node *)slot->slots[offset];
		BUG_ON(!slot);
		shift -= RADIX_TREE_MAP_SHIFT;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return slot;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned int height = root->height;
	if (index > radix_tree_maxindex(height))
		return nullptr;

	// Only the nodes are kept on the way down: a slot's offset at each
	// level comes back from the index on the way up, which mostly stops
	// at the bottom node (its siblings still carry the tag).
	radix_tree_node *path[RADIX_TREE_MAX_PATH];
	radix_tree_node *slot = indirect_to_ptr(root->rnode);
	unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
	for (unsigned int level = 0; level < height; level++) {
		if (!slot)
			return nullptr;
		path[level] = slot;
		shift -= RADIX_TREE_MAP_SHIFT;
		slot = (radix_tree_node *)slot->slots[(index >> shift) & RADIX_TREE_MAP_MASK];
	}
	if (!slot)
		return nullptr;

	for (unsigned int level = height; level-- > 0; shift += RADIX_TREE_MAP_SHIFT) {
		radix_tree_node *node = path[level];
		int offset = (int)((index >> shift) & RADIX_TREE_MAP_MASK);
		if (!tag_get(node, tag, offset))
			return slot;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return slot;
	}
	root_tag_clear(root, tag);
	return slot;
}

int radix_tree_tag_get(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	if (!root_tag_get(root, tag))
		return 0;
	radix_tree_node *node = rcu_dereference(root->rnode);
	if (!node)
		return 0;
	if (!radix_tree_is_indirect_ptr(node))
		return index == 0;
	node = indirect_to_ptr(node);
	unsigned int height = READ_ONCE(node->height);
	if (index > radix_tree_maxindex(height))
		return 0;
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	for (;;) {
		int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		if (!tag_get(node, tag, offset))
			return 0;
		if (height == 1)
			return 1;
		node = (radix_tree_node *)rcu_dereference(node->slots[offset]);
		if (!node)
			return 0;
		shift -= RADIX_TREE_MAP_SHIFT;
		height--;
	}
}

int radix_tree_tagged(radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
	radix_tree_path path[RADIX_TREE_MAX_PATH + 1];
	radix_tree_path *pathp = path;
	unsigned int height = root->height;

	if (index > radix_tree_maxindex(height))
		return nullptr;

	radix_tree_node *slot = root->rnode;
	if (height == 0) {
		root_tag_clear_all(root);
		rcu_assign_pointer(root->rnode, nullptr);
		return slot;
	}

	slot = indirect_to_ptr(slot);
	unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
	pathp->node = nullptr;
	do {
		if (!slot)
			return nullptr;
		pathp++;
		int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
		pathp->offset = offset;
		pathp->node = slot;
		slot = (radix_tree_node *)slot->slots[offset];
		shift -= RADIX_TREE_MAP_SHIFT;
	} while (--height > 0);
	if (!slot)
		return nullptr;

	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if (tag_get(pathp->node, tag, pathp->offset))
			radix_tree_tag_clear(root, index, tag);

	// Free the nodes this leaves empty, from the bottom up, each once
	// its parent no longer points to it.
	radix_tree_node *to_free = nullptr;
	for (; pathp->node; pathp--) {
		radix_tree_node *node = pathp->node;
		rcu_assign_pointer(node->slots[pathp->offset], nullptr);
		node->count--;
		if (to_free)
			radix_tree_node_free(to_free);
		if (node->count) {
			if (node == indirect_to_ptr(root->rnode))
				radix_tree_shrink(root);
			return slot;
		}
		to_free = node;
	}
	root_tag_clear_all(root);
	root->height = 0;
	rcu_assign_pointer(root->rnode, nullptr);
	if (to_free)
		radix_tree_node_free(to_free);
	return slot;
}

unsigned int radix_tree_gang_lookup(radix_tree_root *root, void **results, unsigned long first_index,
				    unsigned int max_items)
{
	return gang_lookup<false, false>(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_slot(radix_tree_root *root, void ***results,
					 unsigned long first_index, unsigned int max_items)
{
	return gang_lookup<false, true>(root, (void **)results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	return gang_lookup<true, false>(root, results, first_index, max_items, tag);
}

unsigned int radix_tree_gang_lookup_tag_slot(radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	return gang_lookup<true, true>(root, (void **)results, first_index, max_items, tag);
}

unsigned long radix_tree_next_hole(radix_tree_root *root, unsigned long index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (!radix_tree_lookup(root, index))
			break;
		if (++index == 0)
			break;
	}
	return index;
}

unsigned long radix_tree_prev_hole(radix_tree_root *root, unsigned long index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		if (!radix_tree_lookup(root, index))
			break;
		// Stop where the index wraps below 0, as next_hole does above.
		if (index-- == 0)
			break;
	}
	return index;
}
}

// A processor that is gone (taken offline, or for suspend) inserts nothing
// more from its pool: give the nodes back instead of holding them for a
// return that may never come.
static int radix_tree_callback(notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN)
		radix_tree_cpu_dead((unsigned int)(long)hcpu);
	return NOTIFY_OK;
}

static notifier_block radix_tree_cpu_nb = {
	.notifier_call = radix_tree_callback,
	.next = nullptr,
	.priority = 0,
};

extern "C" void radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
						   radix_tree_node_ctor);
	(void)register_cpu_notifier(&radix_tree_cpu_nb);
}
