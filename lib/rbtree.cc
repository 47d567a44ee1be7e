// Red-black rebalancing, erasure and in-order navigation. The owner does
// the search and the link; nothing here allocates or compares keys.
#include "vorix/rbtree.h"

// Restores red-black balance after an owner has linked a node, unlinks nodes, and walks the tree
// in order by following links alone. Insertion and erasure both recolour upwards and use the two
// rotations, which relink three nodes and the root pointer without changing the in-order sequence.
// A node's parent pointer and colour share one word, so code that moves a node must carry both
// over. Nothing here takes a lock, so callers must serialise changes against each other and
// against walks.
static void rotate_left(rb_tree_node *node, rb_root *root)
{
	rb_tree_node *right = node->rb_right, *parent = rb_parent(node);

	if ((node->rb_right = right->rb_left))
		rb_set_parent(right->rb_left, node);
	right->rb_left = node;
	rb_set_parent(right, parent);
	if (parent) {
		if (node == parent->rb_left)
			parent->rb_left = right;
		else
			parent->rb_right = right;
	} else {
		root->rb_node = right;
	}
	rb_set_parent(node, right);
}

// Mirror of rotate_left: node must have a left child, which rises into its place while that
// child's right subtree moves under node.
static void rotate_right(rb_tree_node *node, rb_root *root)
{
	rb_tree_node *left = node->rb_left, *parent = rb_parent(node);

	if ((node->rb_left = left->rb_right))
		rb_set_parent(left->rb_right, node);
	left->rb_right = node;
	rb_set_parent(left, parent);
	if (parent) {
		if (node == parent->rb_right)
			parent->rb_right = left;
		else
			parent->rb_left = left;
	} else {
		root->rb_node = left;
	}
	rb_set_parent(node, left);
}

// Missing children count as black leaves, so callers can test a null link directly.
static inline bool is_black(const rb_tree_node *n) { return !n || rb_is_black(n); }

// Takes the parent's place, keeping the node's own bit 1.
static inline void take_position(rb_tree_node *node, const rb_tree_node *from)
{
	// With from's word 0x1001 and node's 0x2002, the result is 0x1003: parent and colour come from
	// the former, bit 1 from the latter.
	node->rb_parent_color = (from->rb_parent_color & ~2UL) | (node->rb_parent_color & 2);
}

// Paths through node are one black short on entry and at the top of the loop. The parent is passed
// separately because node may be null. The shortage also guarantees that the sibling exists.
static void erase_color(rb_tree_node *node, rb_tree_node *parent, rb_root *root)
{
	rb_tree_node *other;

	while (is_black(node) && node != root->rb_node) {
		if (parent->rb_left == node) {
			other = parent->rb_right;
			// A red sibling is rotated above parent, so the new sibling is black and the cases
			// below apply.
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				rotate_left(parent, root);
				other = parent->rb_right;
			}
			if (is_black(other->rb_left) && is_black(other->rb_right)) {
				// Reddening the sibling makes both sides equally short, so the shortage moves up
				// to parent. If parent is red, the loop ends and the final blackening repairs it.
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				// The final rotation needs a red far child; here only the near one is red, so it
				// is turned outward first.
				if (is_black(other->rb_right)) {
					rb_set_black(other->rb_left);
					rb_set_red(other);
					rotate_right(other, root);
					other = parent->rb_right;
				}
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_right);
				rotate_left(parent, root);
				node = root->rb_node;
				break;
			}
		} else {
			other = parent->rb_left;
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				rotate_right(parent, root);
				other = parent->rb_left;
			}
			if (is_black(other->rb_left) && is_black(other->rb_right)) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				if (is_black(other->rb_left)) {
					rb_set_black(other->rb_right);
					rb_set_red(other);
					rotate_left(other, root);
					other = parent->rb_left;
				}
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_left);
				rotate_right(parent, root);
				node = root->rb_node;
				break;
			}
		}
	}
	// Null only when the last node was erased.
	if (node)
		rb_set_black(node);
}

__BEGIN_C

void rb_insert_color(rb_tree_node *node, rb_root *root)
{
	rb_tree_node *parent, *gparent;

	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		gparent = rb_parent(parent);
		if (parent == gparent->rb_left) {
			rb_tree_node *uncle = gparent->rb_right;
			// Recolouring keeps black counts equal but may put gparent in conflict with its own
			// parent, so the check resumes there.
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			// An inner grandchild is first rotated outward; swapping the names keeps parent as the
			// upper node.
			if (parent->rb_right == node) {
				rotate_left(parent, root);
				rb_tree_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rotate_right(gparent, root);
		} else {
			rb_tree_node *uncle = gparent->rb_left;
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_left == node) {
				rotate_right(parent, root);
				rb_tree_node *tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rotate_left(gparent, root);
		}
	}
	// Covers a first insertion and recolouring that reached the root.
	rb_set_black(root->rb_node);
}

void rb_erase(rb_tree_node *node, rb_root *root)
{
	rb_tree_node *child, *parent;
	int color;

	if (!node->rb_left) {
		child = node->rb_right;
	} else if (!node->rb_right) {
		child = node->rb_left;
	} else {
		// Two children: the in-order successor takes the node's place.
		rb_tree_node *old = node, *left;
		node = node->rb_right;
		while ((left = node->rb_left))
			node = left;
		rb_tree_node *old_parent = rb_parent(old);
		if (old_parent) {
			if (old_parent->rb_left == old)
				old_parent->rb_left = node;
			else
				old_parent->rb_right = node;
		} else {
			root->rb_node = node;
		}
		// Read these before take_position overwrites the successor's parent and colour.
		child = node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);
		// The successor was old's direct child, so its right link stays and it becomes the parent
		// of the gap itself.
		if (parent == old) {
			parent = node;
		} else {
			if (child)
				rb_set_parent(child, parent);
			parent->rb_left = child;
			node->rb_right = old->rb_right;
			rb_set_parent(old->rb_right, node);
		}
		take_position(node, old);
		node->rb_left = old->rb_left;
		rb_set_parent(old->rb_left, node);
		goto fixup;
	}
	parent = rb_parent(node);
	color = rb_color(node);
	if (child)
		rb_set_parent(child, parent);
	if (parent) {
		if (parent->rb_left == node)
			parent->rb_left = child;
		else
			parent->rb_right = child;
	} else {
		root->rb_node = child;
	}
fixup:
	// Losing a red node changes no black count.
	if (color == RB_BLACK)
		erase_color(child, parent, root);
}

rb_tree_node *rb_first(const rb_root *root)
{
	rb_tree_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

rb_tree_node *rb_last(const rb_root *root)
{
	rb_tree_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

rb_tree_node *rb_next(const rb_tree_node *node)
{
	rb_tree_node *parent;

	// A node that is its own parent counts as being in no tree.
	if (rb_parent(node) == node)
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return (rb_tree_node *)node;
	}
	// Climbs until it leaves a left subtree; from the last node it ends at null.
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

rb_tree_node *rb_prev(const rb_tree_node *node)
{
	rb_tree_node *parent;

	if (rb_parent(node) == node)
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return (rb_tree_node *)node;
	}
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

// No rebalancing or key check happens, so newnode must sort exactly where victim did. Victim's own
// links are left as they were.
void rb_replace_node(rb_tree_node *victim, rb_tree_node *newnode, rb_root *root)
{
	rb_tree_node *parent = rb_parent(victim);

	if (parent) {
		if (victim == parent->rb_left)
			parent->rb_left = newnode;
		else
			parent->rb_right = newnode;
	} else {
		root->rb_node = newnode;
	}
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, newnode);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, newnode);
	take_position(newnode, victim);
	newnode->rb_left = victim->rb_left;
	newnode->rb_right = victim->rb_right;
}

__END_C
