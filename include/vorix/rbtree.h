#pragma once
// Intrusive red-black trees (lib/rbtree.cc). The owner embeds an
// rb_tree_node, searches with its own key order and links the new node
// (rb_link_node) before asking for the rebalancing (rb_insert_color).
// Callers serialise all access to a tree.
#include "vorix/compiler.h"

#define RB_RED 0
#define RB_BLACK 1

// The parent's address with the colour in bit 0; bit 1 is the owner's and
// kept by every update.
struct rb_tree_node {
	unsigned long rb_parent_color;
	rb_tree_node *rb_right;
	rb_tree_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	rb_tree_node *rb_node;
};

#define RB_ROOT {nullptr}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                        \
	({                                                                      \
		__typeof__(ptr) __p = (ptr);                                    \
		__p ? rb_entry(__p, type, member) : (type *)nullptr;            \
	})

static inline rb_tree_node *rb_parent(const rb_tree_node *r) { return (rb_tree_node *)(r->rb_parent_color & ~3UL); }
static inline int rb_color(const rb_tree_node *r) { return r->rb_parent_color & 1; }
static inline bool rb_is_red(const rb_tree_node *r) { return !rb_color(r); }
static inline bool rb_is_black(const rb_tree_node *r) { return rb_color(r); }
static inline void rb_set_red(rb_tree_node *r) { r->rb_parent_color &= ~1UL; }
static inline void rb_set_black(rb_tree_node *r) { r->rb_parent_color |= 1UL; }
static inline void rb_set_parent(rb_tree_node *rb, rb_tree_node *p)
{
	rb->rb_parent_color = (rb->rb_parent_color & 3) | (unsigned long)p;
}
static inline void rb_set_color(rb_tree_node *rb, int color)
{
	rb->rb_parent_color = (rb->rb_parent_color & ~1UL) | (unsigned long)color;
}

static inline bool RB_EMPTY_ROOT(const rb_root *root) { return root->rb_node == nullptr; }
// A detached node is marked by pointing its parent field at itself.
static inline bool RB_EMPTY_NODE(const rb_tree_node *node) { return rb_parent(node) == node; }
static inline void RB_CLEAR_NODE(rb_tree_node *node) { rb_set_parent(node, node); }

// Links a new red leaf under parent at *link (a child link of parent, or
// the root's pointer).
static inline void rb_link_node(rb_tree_node *node, rb_tree_node *parent, rb_tree_node **link)
{
	node->rb_parent_color = (node->rb_parent_color & 2) | (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*link = node;
}

__BEGIN_C
void rb_insert_color(rb_tree_node *node, rb_root *root);
void rb_erase(rb_tree_node *node, rb_root *root);
rb_tree_node *rb_next(const rb_tree_node *node);
rb_tree_node *rb_prev(const rb_tree_node *node);
rb_tree_node *rb_first(const rb_root *root);
rb_tree_node *rb_last(const rb_root *root);
// No rebalancing: the new node must sort exactly where the victim does.
void rb_replace_node(rb_tree_node *victim, rb_tree_node *newnode, rb_root *root);
__END_C

#ifdef __cplusplus
// Search and link in one step: less(a, b) orders two nodes; equal keys go
// after the ones already in the tree.
template <typename Less>
static inline void rb_add(rb_tree_node *node, rb_root *root, Less less)
{
	rb_tree_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		parent = *link;
		link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
}

// cmp(node) < 0 when the key sorts before the node, > 0 after, 0 on a hit.
template <typename Cmp>
static inline rb_tree_node *rb_find(const rb_root *root, Cmp cmp)
{
	rb_tree_node *n = root->rb_node;

	while (n) {
		int c = cmp(n);
		if (c < 0)
			n = n->rb_left;
		else if (c > 0)
			n = n->rb_right;
		else
			return n;
	}
	return nullptr;
}
#endif
