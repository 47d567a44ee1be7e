// Red-black tree: the documented shapes, and random insert/erase/replace
// sequences against std::multiset with the invariants checked after
// every step.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "vorix/rbtree.h"

namespace {

// Exercises an intrusive red-black tree through items that embed their node, first in small fixed
// trees and then in long random runs. Items go in ordered by key; check_tree then verifies the
// links recursively through check and compares a forward and a backward walk with a sorted model.
// The tree holds pointers into the items, so an item must be unlinked before it is freed while the
// tree is still in use. Bit 1 of the parent word belongs to the item, and tree operations have to
// preserve it.
struct item {
	int key;
	rb_tree_node node;
	bool mark = false;  // what the owner keeps in bit 1
};

item *of(rb_tree_node *n) { return rb_entry_safe(n, item, node); }

bool less_node(const rb_tree_node *a, const rb_tree_node *b)
{
	return rb_entry(a, item, node)->key < rb_entry(b, item, node)->key;
}

void insert(rb_root *root, item *it) { rb_add(&it->node, root, less_node); }

// Black height of the subtree, checking colours, parent links and order;
// -1 on any violation (reported through gtest).
int check(const rb_tree_node *n, const rb_tree_node *parent, const int *lo, const int *hi)
{
	if (!n)
		return 1;
	int key = rb_entry(n, item, node)->key;
	EXPECT_EQ(rb_parent(n), parent);
	// A null bound means no limit on that side. Equality passes, because rotations can leave equal
	// keys on either side of a node.
	if (lo) {
		EXPECT_GE(key, *lo);
	}
	if (hi) {
		EXPECT_LE(key, *hi);
	}
	if (rb_is_red(n)) {
		EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red-red at " << key;
		EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red-red at " << key;
	}
	int l = check(n->rb_left, n, lo, &key), r = check(n->rb_right, n, &key, hi);
	EXPECT_EQ(l, r) << "black height differs below " << key;
	// HasFailure also picks up the EXPECTs above, which do not stop the walk, so a wrong colour,
	// link or key yields -1 just as unequal heights do.
	if (l < 0 || r < 0 || l != r || ::testing::Test::HasFailure())
		return -1;
	// An empty subtree counts 1 and a black node adds 1. In the seven-item tree below, red 5 gives
	// 1, black 6 gives 2, red 4 stays at 2 and the black root gives 3.
	return l + rb_is_black(n);
}

void check_tree(const rb_root *root, const std::multiset<int> &model)
{
	if (root->rb_node) {
		ASSERT_TRUE(rb_is_black(root->rb_node)) << "red root";
	}
	ASSERT_GE(check(root->rb_node, nullptr, nullptr, nullptr), 0);
	std::vector<int> fwd, back;
	for (rb_tree_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(of(n)->key);
	for (rb_tree_node *n = rb_last(root); n; n = rb_prev(n))
		back.insert(back.begin(), of(n)->key);
	ASSERT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
	ASSERT_EQ(back, fwd);
}

TEST(RbTree, AscendingInsertShape)
{
	rb_root root = RB_ROOT;
	item items[7];
	// Inserting 3 rotates 2 to the top, 5 rotates 4 above 3, and 7 rotates 6 above 5. Inserting 6
	// only recolours: 3 and 5 turn black, 4 turns red.
	for (int i = 0; i < 7; i++) {
		items[i].key = i + 1;
		insert(&root, &items[i]);
	}
	auto key = [](rb_tree_node *n) { return of(n)->key; };
	rb_tree_node *r = root.rb_node;
	EXPECT_EQ(key(r), 2);
	EXPECT_TRUE(rb_is_black(r));
	EXPECT_EQ(key(r->rb_left), 1);
	EXPECT_TRUE(rb_is_black(r->rb_left));
	rb_tree_node *four = r->rb_right;
	EXPECT_EQ(key(four), 4);
	EXPECT_TRUE(rb_is_red(four));
	EXPECT_EQ(key(four->rb_left), 3);
	EXPECT_TRUE(rb_is_black(four->rb_left));
	rb_tree_node *six = four->rb_right;
	EXPECT_EQ(key(six), 6);
	EXPECT_TRUE(rb_is_black(six));
	EXPECT_EQ(key(six->rb_left), 5);
	EXPECT_TRUE(rb_is_red(six->rb_left));
	EXPECT_EQ(key(six->rb_right), 7);
	EXPECT_TRUE(rb_is_red(six->rb_right));
	check_tree(&root, {1, 2, 3, 4, 5, 6, 7});
}

TEST(RbTree, EmptyAndDetached)
{
	rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	item a{1, {}};
	insert(&root, &a);
	EXPECT_EQ(rb_next(&a.node), nullptr);
	EXPECT_EQ(rb_prev(&a.node), nullptr);
	item d{2, {}};
	d.node.rb_right = &a.node;  // would be followed if the mark were ignored
	d.node.rb_left = &a.node;
	RB_CLEAR_NODE(&d.node);
	EXPECT_TRUE(RB_EMPTY_NODE(&d.node));
	EXPECT_EQ(rb_next(&d.node), nullptr);
	EXPECT_EQ(rb_prev(&d.node), nullptr);
}

TEST(RbTree, EraseRootOfThree)
{
	rb_root root = RB_ROOT;
	item items[3] = {{1, {}}, {2, {}}, {3, {}}};
	for (auto &it : items)
		insert(&root, &it);
	ASSERT_EQ(of(root.rb_node)->key, 2);
	// The root has two children, so its successor 3, a red leaf until now, moves up and must take
	// over the black colour.
	rb_erase(&items[1].node, &root);
	EXPECT_EQ(of(root.rb_node)->key, 3);
	EXPECT_TRUE(rb_is_black(root.rb_node));
	check_tree(&root, {1, 3});
}

TEST(RbTree, ReplaceKeepsPositionAndColour)
{
	rb_root root = RB_ROOT;
	item items[5];
	for (int i = 0; i < 5; i++) {
		items[i].key = i * 10;
		insert(&root, &items[i]);
	}
	// The tree is 10 over 0 and 30, with 20 and 40 under 30, so the loop replaces the root, an
	// inner node and leaves.
	for (int v = 0; v < 5; v++) {
		item *victim = &items[v];
		item repl{victim->key, {}};
		repl.node.rb_parent_color = 2;  // the owner's bit survives
		rb_tree_node before = victim->node;
		rb_replace_node(&victim->node, &repl.node, &root);
		EXPECT_EQ(rb_parent(&repl.node), rb_parent(&before));
		EXPECT_EQ(rb_color(&repl.node), rb_color(&before));
		EXPECT_EQ(repl.node.rb_left, before.rb_left);
		EXPECT_EQ(repl.node.rb_right, before.rb_right);
		EXPECT_EQ(repl.node.rb_parent_color & 2, 2u);
		EXPECT_EQ(memcmp(&victim->node, &before, sizeof(before)), 0);
		check_tree(&root, {0, 10, 20, 30, 40});
		// repl dies with this iteration, so the victim must be back in the tree first.
		rb_replace_node(&repl.node, &victim->node, &root);
		victim->node.rb_parent_color &= ~2UL;
		check_tree(&root, {0, 10, 20, 30, 40});
	}
}

TEST(RbTree, FindHelper)
{
	rb_root root = RB_ROOT;
	item items[50];
	for (int i = 0; i < 50; i++) {
		// 37 and 50 share no factor, so this visits each even key from 0 to 98 once, out of order:
		// 0, 74, 48 and so on.
		items[i].key = (i * 37) % 50 * 2;
		insert(&root, &items[i]);
	}
	for (int k = -1; k < 101; k++) {
		rb_tree_node *n = rb_find(&root, [k](rb_tree_node *x) {
			int key = of(x)->key;
			return k < key ? -1 : k > key ? 1 : 0;
		});
		if (k >= 0 && k % 2 == 0 && k < 100)
			EXPECT_EQ(of(n)->key, k);
		else
			EXPECT_EQ(n, nullptr);
	}
}

// Random operations against std::multiset, duplicates included.
TEST(RbTree, RandomOperationsKeepInvariants)
{
	std::mt19937 rng(10);
	for (int round = 0; round < 30; round++) {
		rb_root root = RB_ROOT;
		std::multiset<int> model;
		std::vector<std::unique_ptr<item>> live;
		// Every third round draws keys from 0 to 7 only, which forces many duplicates.
		int range = round % 3 == 0 ? 8 : 1000;
		for (int op = 0; op < 400; op++) {
			unsigned what = rng() % 10;
			// An empty list must insert, since the other branches take a remainder by live.size().
			if (live.empty() || what < 5) {
				live.push_back(std::make_unique<item>());
				live.back()->key = rng() % range;
				// Bit 1 belongs to the owner; rebalancing must keep it.
				live.back()->mark = rng() & 1;
				live.back()->node.rb_parent_color = live.back()->mark << 1;
				insert(&root, live.back().get());
				model.insert(live.back()->key);
			} else if (what < 9) {
				size_t i = rng() % live.size();
				rb_erase(&live[i]->node, &root);
				// Erasing by iterator removes one entry; erasing by key would drop all its
				// duplicates.
				model.erase(model.find(live[i]->key));
				live.erase(live.begin() + i);
			} else {
				size_t i = rng() % live.size();
				auto repl = std::make_unique<item>();
				repl->key = live[i]->key;
				// Drawn afresh, so a replace that copied the old node's bit would show up.
				repl->mark = rng() & 1;
				repl->node.rb_parent_color = repl->mark << 1;
				rb_replace_node(&live[i]->node, &repl->node, &root);
				// The assignment frees the old item, so it has to follow the replace.
				live[i] = std::move(repl);
			}
			check_tree(&root, model);
			// A failed ASSERT inside check_tree returns only from check_tree, so the round must be
			// stopped here.
			if (HasFatalFailure() || HasFailure())
				return;
		}
		for (auto &it : live)
			ASSERT_EQ(it->node.rb_parent_color & 2, it->mark ? 2u : 0u) << "owner bit lost";
		while (!live.empty()) {
			rb_erase(&live.back()->node, &root);
			model.erase(model.find(live.back()->key));
			live.pop_back();
			check_tree(&root, model);
		}
		EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	}
}

}  // namespace
