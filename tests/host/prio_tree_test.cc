// Priority search tree: the documented cases, and random insert/remove
// sequences whose overlap queries are compared with a brute-force scan,
// with the tree's structure checked after every change.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>
#include "vorix/prio_tree.h"

// Drives the priority search tree through insert, replace, remove and iterator calls and compares
// the results with known answers or a linear scan. The PrioTree fixture owns nodes that store
// their own interval, and check_tree() walks such a tree to verify its links, heap order and radix
// paths. The raw tests embed the links in fake_vma instead, so the tree has to get its keys from
// vma_prio_tree_index(). That callback bumps index_calls, which the pruning test zeroes before a
// query and reads afterwards as the cost of the walk.
static unsigned long index_calls;

// Mappings for the raw mode: the interval comes from the mapping.
struct fake_vma {
	// Addresses are in bytes with the end exclusive, while vm_pgoff counts 4 KB pages. 0x30000 to
	// 0x38000 at offset 2 is 8 pages, so the inclusive last page is 2 + 8 - 1 = 9.
	unsigned long vm_start, vm_end, vm_pgoff;
	raw_prio_tree_node shared;
};
extern "C" void vma_prio_tree_index(const raw_prio_tree_node *node, unsigned long *radix, unsigned long *heap)
{
	const fake_vma *v = container_of(node, fake_vma, shared);
	index_calls++;
	*radix = v->vm_pgoff;
	*heap = v->vm_pgoff + ((v->vm_end - v->vm_start) >> 12) - 1;
}

namespace {

class PrioTree : public ::testing::Test {
protected:
	void SetUp() override
	{
		prio_tree_init();
		INIT_PRIO_TREE_ROOT(&root);
	}
	prio_tree_node *node(unsigned long start, unsigned long last)
	{
		// Each node has its own allocation because the tree keeps raw pointers, which must survive
		// growth of the vector.
		nodes.push_back(std::make_unique<prio_tree_node>());
		prio_tree_node *n = nodes.back().get();
		n->start = start;
		n->last = last;
		return n;
	}
	std::vector<prio_tree_node *> query(unsigned long a, unsigned long b)
	{
		prio_tree_iter it;
		prio_tree_iter_init(&it, &root, a, b);
		std::vector<prio_tree_node *> out;
		while (prio_tree_node *n = prio_tree_next(&it)) {
			out.push_back(n);
			// Every stored node came from node(), so a longer result must contain a repeat.
			if (out.size() > nodes.size())
				break;  // a walk that loops
		}
		return out;
	}
	prio_tree_root root;
	std::vector<std::unique_ptr<prio_tree_node>> nodes;
};

// Shifting a 64-bit value by 64 is undefined, hence the separate case. 4 bits give 15.
unsigned long maxindex(unsigned bits) { return bits >= 64 ? ~0UL : (1UL << bits) - 1; }

// Links, heap order, reach and the branch rule; returns the node count.
size_t check(const prio_tree_root *root, const prio_tree_node *n, unsigned depth, unsigned long prefix)
{
	size_t count = 1;
	unsigned bits = root->index_bits;
	EXPECT_LE(n->start, n->last);
	EXPECT_LE(n->last, maxindex(bits));
	// In the radix phase a node at depth d shares the path's top d bits.
	if (depth <= bits && depth > 0) {
		// With 5 index bits, start 5 at depth 1 gives 5 >> 4 = 0, so the node must hang on the
		// left.
		unsigned long high = n->start >> (bits - depth);
		EXPECT_EQ(high, prefix) << "node [" << n->start << ", " << n->last << "] off its path";
	}
	for (int side = 0; side < 2; side++) {
		const prio_tree_node *c = side ? n->right : n->left;
		// An empty child slot points back to its own node, not to null.
		if (c == n)
			continue;
		EXPECT_EQ(c->parent, n);
		// A parent ends no earlier than its child; when both end together, the smaller start sits
		// higher.
		EXPECT_TRUE(c->last < n->last || (c->last == n->last && c->start >= n->start))
			<< "heap order at [" << n->start << ", " << n->last << "]";
		// Broken links could send the recursion in circles, so it stops at the first failure. An
		// earlier failure in the same test also stops it, and the count is then too low.
		if (::testing::Test::HasFailure())
			return 0;
		// The path gains one bit per level until the index bits are used up. Deeper levels branch
		// on size, so the prefix stays as it is.
		count += check(root, c, depth + 1, depth < bits ? prefix << 1 | side : prefix);
	}
	return count;
}

size_t check_tree(const prio_tree_root *root)
{
	if (prio_tree_empty(root)) {
		EXPECT_EQ(root->index_bits, 1);
		return 0;
	}
	EXPECT_TRUE(prio_tree_is_top(root->prio_tree_node));
	return check(root, root->prio_tree_node, 0, 0);
}

TEST_F(PrioTree, ExpandsOnInsert)
{
	prio_tree_node *a = node(5, 9);
	EXPECT_EQ(prio_tree_insert(&root, a), a);
	EXPECT_EQ(root.prio_tree_node, a);
	// The largest end decides the height: 9 needs 4 bits, and 20 below needs 5.
	EXPECT_EQ(root.index_bits, 4);
	prio_tree_node *b = node(3, 20);
	EXPECT_EQ(prio_tree_insert(&root, b), b);
	EXPECT_EQ(root.index_bits, 5);
	EXPECT_EQ(root.prio_tree_node, b);
	// The later end puts b on top, and a goes left because bit 4 of its start 5 is clear.
	EXPECT_EQ(b->left, a);
	EXPECT_EQ(a->parent, b);
	EXPECT_EQ(check_tree(&root), 2u);
	// A jump over several heights chains the old tops on the left.
	prio_tree_node *c = node(0, 1000);
	EXPECT_EQ(prio_tree_insert(&root, c), c);
	EXPECT_EQ(root.index_bits, 10);
	EXPECT_EQ(check_tree(&root), 3u);
	EXPECT_EQ(query(0, ~0UL).size(), 3u);
}

TEST_F(PrioTree, EqualIntervalReturnsStoredNode)
{
	prio_tree_node *a = node(4, 8), *b = node(1, 2), *dup = node(4, 8);
	prio_tree_insert(&root, a);
	prio_tree_insert(&root, b);
	EXPECT_EQ(prio_tree_insert(&root, dup), a);
	EXPECT_EQ(check_tree(&root), 2u);
	// The order is compared too: a ends later, so it is the parent and comes out first.
	EXPECT_EQ(query(0, 100), (std::vector<prio_tree_node *>{a, b}));
}

TEST_F(PrioTree, QueryAndRemove)
{
	prio_tree_node *n[] = {node(0, 4), node(5, 11), node(11, 30), node(13, 14)};
	for (auto *x : n)
		prio_tree_insert(&root, x);
	// [0, 4] ends before 10 and [13, 14] starts after 12; the other two overlap.
	auto got = query(10, 12);
	std::sort(got.begin(), got.end());
	std::vector<prio_tree_node *> want = {n[1], n[2]};
	std::sort(want.begin(), want.end());
	EXPECT_EQ(got, want);
	EXPECT_TRUE(query(31, 40).empty());
	// Both bounds are inclusive: [0, 4] is met at 4 and [5, 11] at 5.
	EXPECT_EQ(query(4, 5).size(), 2u);
	for (auto *x : n) {
		prio_tree_remove(&root, x);
		check_tree(&root);
	}
	EXPECT_TRUE(prio_tree_empty(&root));
	EXPECT_EQ(root.index_bits, 1);
	EXPECT_TRUE(query(0, ~0UL).empty());
}

TEST_F(PrioTree, ReplaceTakesPlace)
{
	prio_tree_node *a = node(2, 9), *b = node(1, 3), *c = node(6, 7);
	prio_tree_insert(&root, a);
	prio_tree_insert(&root, b);
	prio_tree_insert(&root, c);
	// The replacement needs the same interval, since it takes over the old node's position.
	prio_tree_node *a2 = node(2, 9);
	EXPECT_EQ(prio_tree_replace(&root, a, a2), a);
	EXPECT_EQ(root.prio_tree_node, a2);
	EXPECT_EQ(check_tree(&root), 3u);
	EXPECT_EQ(query(8, 8), std::vector<prio_tree_node *>{a2});
}

// Mappings of one file page with many lengths: below the start's bits
// the size decides the branch, so the tree stays shallow.
TEST_F(PrioTree, ManyIntervalsShareAStart)
{
	std::vector<unsigned long> sizes;
	// 37 and 300 share no factor, so this yields each size from 0 to 299 once, in scattered order,
	// and no insert meets a duplicate.
	for (unsigned long k = 0; k < 300; k++)
		sizes.push_back(k * 37 % 300);
	for (unsigned long k : sizes)
		ASSERT_NE(prio_tree_insert(&root, node(7, 7 + k)), nullptr);
	EXPECT_EQ(check_tree(&root), 300u);
	// Page 157 is reached when 7 + k >= 157, that is for k from 150 to 299.
	EXPECT_EQ(query(157, 157).size(), 150u);
	EXPECT_EQ(query(7, 7).size(), 300u);
	EXPECT_TRUE(query(0, 6).empty());
	EXPECT_TRUE(query(307, ~0UL).empty());
	for (auto &n : nodes)
		prio_tree_remove(&root, n.get());
	EXPECT_TRUE(prio_tree_empty(&root));
}

// Against brute force, over interval scales from tiny to the full range.
TEST_F(PrioTree, RandomOperationsMatchBruteForce)
{
	std::mt19937_64 rng(11);
	for (int round = 0; round < 40; round++) {
		// The root is reset before the nodes are freed, so it never refers to dead memory.
		INIT_PRIO_TREE_ROOT(&root);
		nodes.clear();
		std::vector<prio_tree_node *> live;
		// Scale 3 allows only 36 different intervals, which makes duplicates and ties frequent.
		// Scale 64 uses the raw generator value.
		int scale = round % 4 == 0 ? 3 : round % 4 == 1 ? 8 : round % 4 == 2 ? 20 : 64;
		auto value = [&] { return scale == 64 ? rng() : rng() % (1UL << scale); };
		for (int op = 0; op < 300; op++) {
			if (live.empty() || rng() % 3) {
				unsigned long a = value(), b = value();
				if (a > b)
					std::swap(a, b);
				prio_tree_node *n = node(a, b);
				prio_tree_node *got = prio_tree_insert(&root, n);
				auto same = std::find_if(live.begin(), live.end(), [&](prio_tree_node *x) {
					return x->start == a && x->last == b;
				});
				if (same != live.end()) {
					ASSERT_EQ(got, *same);
				} else {
					ASSERT_EQ(got, n);
					live.push_back(n);
				}
			} else {
				size_t i = rng() % live.size();
				prio_tree_remove(&root, live[i]);
				live.erase(live.begin() + i);
			}
			ASSERT_EQ(check_tree(&root), live.size());
			for (int q = 0; q < 4; q++) {
				unsigned long a = value(), b = value();
				if (a > b)
					std::swap(a, b);
				// The first query covers the full range and must return every live node.
				if (q == 0)
					a = 0, b = ~0UL;
				std::set<prio_tree_node *> want;
				for (auto *x : live)
					if (x->start <= b && x->last >= a)
						want.insert(x);
				auto got = query(a, b);
				std::set<prio_tree_node *> gotset(got.begin(), got.end());
				ASSERT_EQ(gotset.size(), got.size()) << "a node was returned twice";
				ASSERT_EQ(gotset, want) << "query [" << a << ", " << b << "]";
			}
		}
	}
}

TEST(PrioTreeRaw, MappingsGiveTheirIntervals)
{
	prio_tree_init();
	prio_tree_root root;
	INIT_RAW_PRIO_TREE_ROOT(&root);
	fake_vma v[3] = {
		{0x10000, 0x14000, 0, {}},   // pages 0-3
		{0x20000, 0x21000, 10, {}},  // page 10
		{0x30000, 0x38000, 2, {}},   // pages 2-9
	};
	for (auto &m : v)
		prio_tree_insert(&root, (prio_tree_node *)&m.shared);
	prio_tree_iter it;
	// Page 9 is the last of the third mapping and page 10 the only one of the second.
	prio_tree_iter_init(&it, &root, 9, 10);
	std::set<void *> got;
	while (prio_tree_node *n = prio_tree_next(&it))
		got.insert(n);
	EXPECT_EQ(got, (std::set<void *>{&v[1].shared, &v[2].shared}));
	for (auto &m : v)
		prio_tree_remove(&root, (prio_tree_node *)&m.shared);
	EXPECT_TRUE(prio_tree_empty(&root));
	// Emptying the tree must leave it in raw mode.
	EXPECT_EQ(root.raw, 1);
}

// A query looks at the nodes near its path, not at the whole tree: the
// heap order prunes what ends too early, the radix bits what starts too
// late.
TEST(PrioTreeRaw, QueriesPruneTheTree)
{
	prio_tree_init();
	prio_tree_root root;
	INIT_RAW_PRIO_TREE_ROOT(&root);
	constexpr unsigned n = 4096;
	auto v = std::make_unique<fake_vma[]>(n);
	for (unsigned i = 0; i < n; i++) {
		// Each mapping is one page long, so its first and last page are both i.
		v[i] = {0x100000UL * (i + 1), 0x100000UL * (i + 1) + 0x1000, i, {}};
		prio_tree_insert(&root, (prio_tree_node *)&v[i].shared);
	}
	struct {
		unsigned long a, b;
		unsigned found;
	} cases[] = {{0, 0, 1}, {1234, 1234, 1}, {2000, 2003, 4}, {n - 1, ~0UL, 1}, {n, ~0UL, 0}};
	for (auto &c : cases) {
		index_calls = 0;
		prio_tree_iter it;
		prio_tree_iter_init(&it, &root, c.a, c.b);
		unsigned found = 0;
		while (prio_tree_next(&it))
			found++;
		EXPECT_EQ(found, c.found) << "[" << c.a << ", " << c.b << "]";
		// 200 calls are under 5% of the 4096 nodes, so a full scan cannot pass.
		EXPECT_LT(index_calls, 200u) << "[" << c.a << ", " << c.b << "] walked the tree";
	}
}

}  // namespace
