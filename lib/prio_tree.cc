// Radix priority search tree. Heap order on the interval's end (larger
// above; on ties the smaller start above); the branch below a node is
// chosen by the bits of the start, from the top of the tree's index
// range down, then by the bits of the interval's size.
#include "vorix/prio_tree.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/init.h"
#include "vorix/types.h"

struct maxindex_table {
	unsigned long v[BITS_PER_LONG];
};

// Entry i: the largest index a tree of i + 1 index bits can hold. Built at
// compile time as well, so that a tree used before start-up fills the
// table is still sound.
static constexpr maxindex_table make_maxindex()
{
	maxindex_table t{};
	for (unsigned i = 0; i < BITS_PER_LONG - 1; i++)
		t.v[i] = (1UL << (i + 1)) - 1;
	t.v[BITS_PER_LONG - 1] = ~0UL;
	return t;
}

static constinit maxindex_table maxindex_init = make_maxindex();
static unsigned long *const index_bits_to_maxindex = maxindex_init.v;

static void get_index(const prio_tree_root *root, const prio_tree_node *node, unsigned long *radix,
		      unsigned long *heap)
{
	if (root->raw) {
		vma_prio_tree_index((const raw_prio_tree_node *)node, radix, heap);
	} else {
		*radix = node->start;
		*heap = node->last;
	}
}

static inline unsigned long prio_tree_maxindex(unsigned int bits)
{
	return index_bits_to_maxindex[bits - 1];
}

// Grows the index range to cover max_heap_index. Each step beyond the
// first takes the current top out; the removed tops form a left chain
// under the new node, with the rest of the tree below the chain's end.
static prio_tree_node *prio_tree_expand(prio_tree_root *root, prio_tree_node *node, unsigned long max_heap_index)
{
	prio_tree_node *first = nullptr, *last = nullptr;

	if (max_heap_index > prio_tree_maxindex(root->index_bits))
		root->index_bits++;
	while (max_heap_index > prio_tree_maxindex(root->index_bits)) {
		root->index_bits++;
		if (prio_tree_empty(root))
			continue;
		prio_tree_node *top = root->prio_tree_node;
		prio_tree_remove(root, top);
		INIT_PRIO_TREE_NODE(top);
		if (!first) {
			first = top;
		} else {
			last->left = top;
			top->parent = last;
		}
		last = top;
	}
	INIT_PRIO_TREE_NODE(node);
	if (first) {
		node->left = first;
		first->parent = node;
	} else {
		last = node;
	}
	if (!prio_tree_empty(root)) {
		last->left = root->prio_tree_node;
		last->left->parent = last;
	}
	root->prio_tree_node = node;
	return node;
}

// Ascends from a node to its parent, restoring the iterator's position.
static prio_tree_node *prio_tree_parent(prio_tree_iter *iter)
{
	iter->cur = iter->cur->parent;
	if (iter->mask == ~0UL || iter->size_level == 1)
		iter->mask = 1UL;
	else
		iter->mask <<= 1;
	if (iter->size_level)
		iter->size_level--;
	if (!iter->size_level && (iter->value & iter->mask))
		iter->value ^= iter->mask;
	return iter->cur;
}

// One level down: halve the mask, switching from the radix bits to the
// size bits, and after those to the last level (all ones).
static void descend(prio_tree_iter *iter)
{
	iter->mask >>= 1;
	if (iter->mask) {
		if (iter->size_level)
			iter->size_level++;
	} else if (iter->size_level) {
		BUG_ON(!prio_tree_left_empty(iter->cur));
		BUG_ON(!prio_tree_right_empty(iter->cur));
		iter->size_level++;
		iter->mask = ~0UL;
	} else {
		iter->size_level = 1;
		iter->mask = 1UL << (BITS_PER_LONG - 1);
	}
}

static prio_tree_node *prio_tree_left(prio_tree_iter *iter, unsigned long *r_index, unsigned long *h_index)
{
	if (prio_tree_left_empty(iter->cur))
		return nullptr;
	get_index(iter->root, iter->cur->left, r_index, h_index);
	if (iter->r_index > *h_index)
		return nullptr;
	iter->cur = iter->cur->left;
	descend(iter);
	return iter->cur;
}

static prio_tree_node *prio_tree_right(prio_tree_iter *iter, unsigned long *r_index, unsigned long *h_index)
{
	if (prio_tree_right_empty(iter->cur))
		return nullptr;
	unsigned long value = iter->size_level ? iter->value : iter->value | iter->mask;
	if (iter->h_index < value)
		return nullptr;
	get_index(iter->root, iter->cur->right, r_index, h_index);
	if (iter->r_index > *h_index)
		return nullptr;
	iter->cur = iter->cur->right;
	iter->value = value;
	descend(iter);
	return iter->cur;
}

static inline bool overlap(const prio_tree_iter *iter, unsigned long r_index, unsigned long h_index)
{
	return iter->h_index >= r_index && iter->r_index <= h_index;
}

static prio_tree_node *prio_tree_first(prio_tree_iter *iter)
{
	prio_tree_root *root = iter->root;
	unsigned long r_index, h_index;

	iter->cur = nullptr;
	iter->mask = 0;
	iter->value = 0;
	iter->size_level = 0;
	if (prio_tree_empty(root))
		return nullptr;
	get_index(root, root->prio_tree_node, &r_index, &h_index);
	if (iter->r_index > h_index)
		return nullptr;
	iter->mask = 1UL << (root->index_bits - 1);
	iter->cur = root->prio_tree_node;
	for (;;) {
		if (overlap(iter, r_index, h_index))
			return iter->cur;
		if (prio_tree_left(iter, &r_index, &h_index))
			continue;
		if (prio_tree_right(iter, &r_index, &h_index))
			continue;
		break;
	}
	// Leave the iterator ended rather than standing on a non-match.
	iter->cur = nullptr;
	return nullptr;
}

__BEGIN_C

void __init prio_tree_init(void)
{
	for (unsigned i = 0; i < BITS_PER_LONG - 1; i++)
		index_bits_to_maxindex[i] = (1UL << (i + 1)) - 1;
	index_bits_to_maxindex[BITS_PER_LONG - 1] = ~0UL;
}

prio_tree_node *prio_tree_replace(prio_tree_root *root, prio_tree_node *old, prio_tree_node *node)
{
	INIT_PRIO_TREE_NODE(node);
	if (prio_tree_is_top(old)) {
		BUG_ON(root->prio_tree_node != old);
		node->parent = node;
		root->prio_tree_node = node;
	} else {
		node->parent = old->parent;
		if (old->parent->left == old)
			old->parent->left = node;
		else
			old->parent->right = node;
	}
	if (!prio_tree_left_empty(old)) {
		node->left = old->left;
		old->left->parent = node;
	}
	if (!prio_tree_right_empty(old)) {
		node->right = old->right;
		old->right->parent = node;
	}
	return old;
}

prio_tree_node *prio_tree_insert(prio_tree_root *root, prio_tree_node *node)
{
	prio_tree_node *cur, *res = node;
	unsigned long radix_index, heap_index, r_index, h_index, mask;
	bool size_flag = false;

	get_index(root, node, &radix_index, &heap_index);
	if (prio_tree_empty(root) || heap_index > prio_tree_maxindex(root->index_bits))
		return prio_tree_expand(root, node, heap_index);

	cur = root->prio_tree_node;
	mask = 1UL << (root->index_bits - 1);
	while (mask) {
		get_index(root, cur, &r_index, &h_index);
		if (r_index == radix_index && h_index == heap_index)
			return cur;
		if (h_index < heap_index || (h_index == heap_index && r_index > radix_index)) {
			// The new node takes this place; the displaced one goes on down.
			prio_tree_node *tmp = node;
			node = prio_tree_replace(root, cur, node);
			cur = tmp;
			unsigned long t = r_index;
			r_index = radix_index;
			radix_index = t;
			t = h_index;
			h_index = heap_index;
			heap_index = t;
		}
		unsigned long index = size_flag ? heap_index - radix_index : radix_index;
		prio_tree_node **link = index & mask ? &cur->right : &cur->left;
		if (*link == cur) {
			INIT_PRIO_TREE_NODE(node);
			*link = node;
			node->parent = cur;
			return res;
		}
		cur = *link;
		mask >>= 1;
		if (!mask && !size_flag) {
			mask = 1UL << (BITS_PER_LONG - 1);
			size_flag = true;
		}
	}
	BUG();
}

void prio_tree_remove(prio_tree_root *root, prio_tree_node *node)
{
	prio_tree_node *cur = node;
	unsigned long r_index, h_index_left, h_index_right;

	// Down to a leaf along the larger child: it will fill the gaps.
	while (!prio_tree_left_empty(cur) || !prio_tree_right_empty(cur)) {
		if (prio_tree_left_empty(cur)) {
			cur = cur->right;
			continue;
		}
		if (prio_tree_right_empty(cur)) {
			cur = cur->left;
			continue;
		}
		get_index(root, cur->left, &r_index, &h_index_left);
		get_index(root, cur->right, &r_index, &h_index_right);
		cur = h_index_left >= h_index_right ? cur->left : cur->right;
	}
	if (prio_tree_is_top(cur)) {
		BUG_ON(root->prio_tree_node != cur);
		__INIT_PRIO_TREE_ROOT(root, root->raw);
		return;
	}
	if (cur->parent->right == cur)
		cur->parent->right = cur->parent;
	else
		cur->parent->left = cur->parent;
	while (cur != node)
		cur = prio_tree_replace(root, cur->parent, cur);
}

prio_tree_node *prio_tree_next(prio_tree_iter *iter)
{
	unsigned long r_index, h_index;

	if (!iter->cur)
		return prio_tree_first(iter);
	for (;;) {
		while (prio_tree_left(iter, &r_index, &h_index))
			if (overlap(iter, r_index, h_index))
				return iter->cur;
		while (!prio_tree_right(iter, &r_index, &h_index)) {
			while (!prio_tree_is_top(iter->cur) && iter->cur->parent->right == iter->cur)
				prio_tree_parent(iter);
			if (prio_tree_is_top(iter->cur)) {
				iter->cur = nullptr;
				return nullptr;
			}
			prio_tree_parent(iter);
		}
		if (overlap(iter, r_index, h_index))
			return iter->cur;
	}
}

__END_C
