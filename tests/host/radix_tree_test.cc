// The radix tree (lib/radix-tree.cc): the edge cases of growth, shrinking,
// tags, gang lookups and hole searches, and randomized runs against
// std::map with the tree's invariants (counts, heights, tag summaries up
// to the root) checked after every operation.
#include <gtest/gtest.h>
#include <deque>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/radix-tree.h"
#include "vorix/slab.h"

// Node caches that count live nodes, check that nodes come back zeroed
// and can be made to fail; call_rcu that holds callbacks until the test
// ends the grace period.
namespace {
// The create stub hands out a pointer to one of these as the opaque kmem_cache, and the alloc and
// free stubs cast it back to learn the node size.
struct test_cache {
	size_t size;
	void (*ctor)(void *);
};
std::set<void *> live_nodes;
// Counts down with each successful allocation; at 0 every further one returns null. A value of 3
// thus lets three nodes through and fails the fourth.
int allocs_before_failure = -1;	/* -1: never fail */
std::vector<rcu_head *> rcu_waiting;
// The processor that raw_smp_processor_id reports. Tests change it to make radix_tree_preload fill
// another processor's pool.
int current_cpu;

// The list is swapped out before the callbacks run, so one that called call_rcu again would add to
// the fresh list and not disturb the iteration. Nodes handed to call_rcu stay in live_nodes until
// this runs.
void end_grace_period()
{
	std::vector<rcu_head *> v;
	v.swap(rcu_waiting);
	for (rcu_head *h : v)
		h->func(h);
}
}

extern "C" {
kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*ctor)(void *))
{
	// A deque keeps the addresses of its elements when it grows at the end, so cache pointers
	// given out earlier stay valid after another create.
	static std::deque<test_cache> caches;
	caches.push_back({size, ctor});
	return reinterpret_cast<kmem_cache *>(&caches.back());
}
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	if (allocs_before_failure == 0)
		return nullptr;
	if (allocs_before_failure > 0)
		allocs_before_failure--;
	auto *c = reinterpret_cast<test_cache *>(s);
	void *p = malloc(c->size);
	// The pattern makes leftover memory visible: a field that neither the constructor nor
	// __GFP_ZERO clears reads as 0xa5 bytes, not as an accidental zero.
	memset(p, 0xa5, c->size);
	if (c->ctor)
		c->ctor(p);
	if (flags & __GFP_ZERO)
		memset(p, 0, c->size);
	live_nodes.insert(p);
	return p;
}
void kmem_cache_free(kmem_cache *s, void *p)
{
	auto *c = reinterpret_cast<test_cache *>(s);
	// ASSERT returns from the function on failure, so a pointer that is not live is never read or
	// passed to free.
	ASSERT_EQ(live_nodes.erase(p), 1u) << "freed twice or never allocated";
	// The whole object must be zero, the embedded rcu_head included, because the next user of a
	// constructed object may rely on finding it clean.
	std::vector<char> zero(c->size, 0);
	EXPECT_EQ(memcmp(p, zero.data(), c->size), 0) << "node returned to the cache dirty";
	free(p);
}
void call_rcu(rcu_head *head, void (*func)(rcu_head *))
{
	head->func = func;
	rcu_waiting.push_back(head);
}
int raw_smp_processor_id(void) { return current_cpu; }
// The last callback registered through the stub below; a test calls it directly to deliver
// processor events.
notifier_block *cpu_notifier;
int register_cpu_notifier(notifier_block *nb)
{
	cpu_notifier = nb;
	return 0;
}
}

namespace {

// Derives an item from its index: item(0) is 8 and item(1) is 16. The result is never null and is
// a multiple of 8, so bit 0 stays free for the tree's pointer mark. Indexes that differ by a
// multiple of 100003 share an item.
void *item(unsigned long k) { return (void *)(uintptr_t)(8 * ((k % 100003) + 1)); }

// The largest index a tree of this height can hold: 0 for height 0, 63 for 1, 4095 for 2. Widths
// of 0 and of 64 or more are answered apart, since the shift by 64 - width would then be out of
// range.
unsigned long maxindex(unsigned int height)
{
	unsigned int width = height * RADIX_TREE_MAP_SHIFT;
	return width == 0 ? 0 : width >= 64 ? ~0UL : ~0UL >> (64 - width);
}

// Strips the mark in bit 0 that tells a node from a plain item. The result is a node only if the
// root's height is at least 1.
radix_tree_node *top_node(const radix_tree_root *root)
{
	return (radix_tree_node *)((uintptr_t)root->rnode & ~1UL);
}

// What the tree should contain. The fixture's helpers change it in step with the tree, and a tag
// set holds indexes that are also in items.
struct model {
	std::map<unsigned long, void *> items;
	std::set<unsigned long> tagged[RADIX_TREE_MAX_TAGS];
};

// Walks the whole tree: node heights and counts, tag bits against the
// model at the bottom and against the children's tag words above, the
// root's tags, and (strict) that no node is empty and the height is the
// least that covers the largest index.
struct radix_checker {
	// Switched off for a tree that a failed insertion may have left taller than its items need.
	bool strict = true;
	const model &m;
	std::map<unsigned long, void *> found;

	explicit radix_checker(const model &mm) : m(mm) {}

	// Checks one node and recurses into its children. The base is the index of slot 0, and height
	// 1 means that the slots hold items.
	void check_node(const radix_tree_node *node, unsigned int height, unsigned long base)
	{
		EXPECT_EQ(node->height, height);
		unsigned int nonnull = 0;
		// How many indexes one slot covers: 1 at height 1, 64 at height 2, 4096 at height 3.
		unsigned long span = height == 1 ? 1 : maxindex(height - 1) + 1;
		for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
			void *slot = node->slots[i];
			unsigned long index = base + i * span;
			// Plain tests in the loop: gtest assertions are too slow here.
			for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
				bool bit = (node->tags[t][0] >> i) & 1;
				// An empty slot must have no tag. At the bottom the model decides; higher up a bit
				// is set exactly when the child has some slot with that tag.
				bool want = !slot ? false
					    : height == 1 ? m.tagged[t].count(index) == 1
							  : ((const radix_tree_node *)slot)->tags[t][0] != 0;
				if (bit != want)
					ADD_FAILURE() << "tag " << t << " bit " << bit << " at index " << index
						      << " height " << height;
			}
			if (!slot)
				continue;
			nonnull++;
			// The mark belongs on the root's pointer. A node still reachable from the root must
			// not carry it in a slot.
			if ((uintptr_t)slot & 1)
				ADD_FAILURE() << "marked pointer in a slot at " << index;
			// Slots are visited in rising index order, so the end of the map is the right hint and
			// each insertion is cheap.
			if (height == 1)
				found.emplace_hint(found.end(), index, slot);
			else
				check_node((const radix_tree_node *)slot, height - 1, index);
		}
		EXPECT_EQ(node->count, nonnull);
		if (strict && nonnull == 0)
			ADD_FAILURE() << "empty node at " << base;
	}

	void run(const radix_tree_root *root)
	{
		for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
			// The root keeps its tags in the bits of gfp_mask above the allocation flags, one bit
			// for each tag.
			bool root_tag = (root->gfp_mask >> (__GFP_BITS_SHIFT + t)) & 1;
			EXPECT_EQ(root_tag, !m.tagged[t].empty()) << "root tag " << t;
		}
		if (!root->rnode) {
			if (strict) {
				EXPECT_EQ(root->height, 0u);
			}
			return;
		}
		// An unmarked pointer is the item of index 0 itself, held without any node.
		if (!((uintptr_t)root->rnode & 1)) {
			EXPECT_EQ(root->height, 0u);
			found[0] = root->rnode;
			return;
		}
		radix_tree_node *top = top_node(root);
		ASSERT_GE(root->height, 1u);
		ASSERT_LE(root->height, (unsigned)RADIX_TREE_MAX_PATH);
		EXPECT_EQ(top->height, root->height);
		check_node(top, root->height, 0);
		// At height 2, for example, the largest index must exceed 63, or one level would have been
		// enough.
		if (strict && !found.empty()) {
			EXPECT_GT(found.rbegin()->first, maxindex(root->height - 1)) << "tree taller than needed";
		}
	}
};

class RadixTreeTest : public ::testing::Test {
protected:
	// Runs once for each suite name, so the death-test alias of this fixture initialises the tree
	// again, with a new cache and notifier.
	static void SetUpTestSuite() { radix_tree_init(); }
	void SetUp() override
	{
		INIT_RADIX_TREE(&root_, GFP_KERNEL);
		allocs_before_failure = -1;
		current_cpu = 0;
	}
	// Empties the tree and the pools of processors 0 to 7, which cover those the tests use, and
	// only then ends the grace period, because deletions queue their nodes for it. Any node still
	// live after that is a leak.
	void TearDown() override
	{
		allocs_before_failure = -1;
		// The keys are copied first because del erases from the map being walked.
		std::vector<unsigned long> keys;
		for (auto &kv : m_.items)
			keys.push_back(kv.first);
		for (unsigned long k : keys)
			del(k);
		for (unsigned int cpu = 0; cpu < 8; cpu++)
			radix_tree_cpu_dead(cpu);
		end_grace_period();
		EXPECT_TRUE(live_nodes.empty()) << live_nodes.size() << " nodes leaked";
	}
	void ins(unsigned long index)
	{
		// A failed insertion returns here, so the model does not gain an item that the tree
		// refused.
		ASSERT_EQ(radix_tree_insert(&root_, index, item(index)), 0) << index;
		m_.items[index] = item(index);
	}
	// An absent index is allowed and must answer null. Deleting an item also drops its tags, in
	// the model as in the tree.
	void del(unsigned long index)
	{
		auto it = m_.items.find(index);
		EXPECT_EQ(radix_tree_delete(&root_, index), it == m_.items.end() ? nullptr : it->second);
		if (it != m_.items.end())
			m_.items.erase(it);
		for (auto &t : m_.tagged)
			t.erase(index);
	}
	// The index must be present: at() throws for a missing one, and the tree treats tagging it as
	// a programming error.
	void tag(unsigned long index, unsigned int t)
	{
		EXPECT_EQ(radix_tree_tag_set(&root_, index, t), m_.items.at(index));
		m_.tagged[t].insert(index);
	}
	void untag(unsigned long index, unsigned int t)
	{
		auto it = m_.items.find(index);
		EXPECT_EQ(radix_tree_tag_clear(&root_, index, t), it == m_.items.end() ? nullptr : it->second);
		m_.tagged[t].erase(index);
	}
	void check(bool strict = true)
	{
		radix_checker c(m_);
		c.strict = strict;
		c.run(&root_);
		EXPECT_EQ(c.found, m_.items);
	}
	std::vector<void *> gang(unsigned long first, unsigned int max)
	{
		// One entry more than asked for, filled with a value no item can have, since 0x77 is not a
		// multiple of 8. The entry after the last result must still hold it.
		std::vector<void *> r(max + 1, (void *)0x77);
		unsigned int n = radix_tree_gang_lookup(&root_, r.data(), first, max);
		EXPECT_EQ(r[n], (void *)0x77) << "wrote past the results";
		r.resize(n);
		return r;
	}
	std::vector<void *> gang_tag(unsigned long first, unsigned int max, unsigned int t)
	{
		std::vector<void *> r(max + 1, (void *)0x77);
		unsigned int n = radix_tree_gang_lookup_tag(&root_, r.data(), first, max, t);
		EXPECT_EQ(r[n], (void *)0x77) << "wrote past the results";
		r.resize(n);
		return r;
	}
	// The expected answer of both gang look-ups: up to max items from first onward in index order,
	// filtered by tag unless t is -1.
	std::vector<void *> model_gang(unsigned long first, unsigned int max, int t = -1)
	{
		std::vector<void *> r;
		for (auto it = m_.items.lower_bound(first); it != m_.items.end() && r.size() < max; ++it)
			if (t < 0 || m_.tagged[t].count(it->first))
				r.push_back(it->second);
		return r;
	}
	radix_tree_root root_;
	model m_;
};

TEST_F(RadixTreeTest, IndexZeroLivesInTheRoot)
{
	ins(0);
	EXPECT_EQ(root_.height, 0u);
	EXPECT_EQ(root_.rnode, item(0));
	EXPECT_TRUE(live_nodes.empty());
	// Index 1 does not fit in the root, so a node appears and item 0 moves into its slot 0, which
	// gives a count of 2.
	ins(1);
	EXPECT_EQ(root_.height, 1u);
	EXPECT_EQ(top_node(&root_)->count, 2u);
	EXPECT_EQ(radix_tree_lookup(&root_, 0), item(0));
	EXPECT_EQ(radix_tree_lookup(&root_, 1), item(1));
	check();
}

TEST_F(RadixTreeTest, GrowingKeepsTheOldTopAsSlotZero)
{
	ins(5);
	radix_tree_node *old_top = top_node(&root_);
	// Index 64 is one past what height 1 covers. The old node keeps indexes 0 to 63 and so must
	// become slot 0 of the new top.
	ins(64);
	EXPECT_EQ(root_.height, 2u);
	EXPECT_EQ(top_node(&root_)->slots[0], old_top);
	check();
}

TEST_F(RadixTreeTest, DeletingAllButZeroShrinksToHeightZero)
{
	for (unsigned long i : {0UL, 1UL, 64UL, 5000UL, 1UL << 30})
		ins(i);
	// 1UL << 30 needs 31 bits; five levels of 6 bits cover 30, so the height is 6.
	EXPECT_EQ(root_.height, 6u);
	for (unsigned long i : {1UL << 30, 5000UL, 64UL, 1UL})
		del(i);
	EXPECT_EQ(root_.height, 0u);
	EXPECT_EQ(root_.rnode, item(0));
	end_grace_period();
	EXPECT_TRUE(live_nodes.empty());
	check();
}

// A look-up that took the slot before the shrink must not keep answering
// the item after it is deleted from the root: the old slot says retry.
TEST_F(RadixTreeTest, ShrinkToTheRootLeavesARetryMarkerInTheOldSlot)
{
	ins(0);
	ins(1);
	void **held = radix_tree_lookup_slot(&root_, 0);
	ASSERT_NE(held, (void **)&root_.rnode);
	del(1);
	EXPECT_EQ(root_.height, 0u);
	EXPECT_EQ((void **)radix_tree_lookup_slot(&root_, 0), (void **)&root_.rnode);
	// The node that contains this slot is still waiting for the grace period, so the read is valid
	// here; after end_grace_period it would not be.
	void *stale = radix_tree_deref_slot(held);
	EXPECT_TRUE((uintptr_t)stale & RADIX_TREE_INDIRECT_PTR);
	del(0);
	end_grace_period();
	EXPECT_TRUE(live_nodes.empty());
	check();
}

// A look-up that read the root before the shrink walks the old top: it
// still answers the item itself, never the marked slot value.
TEST_F(RadixTreeTest, LookupThroughAShrunkTopAnswersThePlainItem)
{
	ins(0);
	ins(1);
	// The copy plays the part of a reader that loaded height and pointer before the deletion. It
	// may be used until the grace period ends.
	radix_tree_root before = root_;
	del(1);
	ASSERT_EQ(root_.height, 0u);
	EXPECT_EQ(radix_tree_lookup(&before, 0), item(0));
	void *found[2] = {};
	EXPECT_EQ(radix_tree_gang_lookup(&before, found, 0, 2), 1u);
	EXPECT_EQ(found[0], item(0));
	del(0);
	end_grace_period();
	EXPECT_TRUE(live_nodes.empty());
	check();
}

TEST_F(RadixTreeTest, LookupBeyondTheTopIsAbsent)
{
	ins(3);
	// With height 1 the tree ends at index 63, so 64 must be turned away before any slot is
	// computed from it.
	EXPECT_EQ(radix_tree_lookup(&root_, 64), nullptr);
	EXPECT_EQ(radix_tree_lookup(&root_, ~0UL), nullptr);
	EXPECT_EQ(radix_tree_lookup_slot(&root_, 64), nullptr);
	void **slot = radix_tree_lookup_slot(&root_, 3);
	ASSERT_NE(slot, nullptr);
	radix_tree_replace_slot(slot, item(99));
	EXPECT_EQ(radix_tree_lookup(&root_, 3), item(99));
	// The slot was replaced without the helpers, so the model is corrected by hand; otherwise the
	// deletion in TearDown would expect item(3).
	m_.items[3] = item(99);
}

TEST_F(RadixTreeTest, TagsSummariseUpToTheRoot)
{
	ins(5);
	ins(70);
	tag(5, 0);
	tag(70, 0);
	check();
	// Index 70 lies in another bottom node, so its tag must keep the root's tag set while the
	// summary bit over index 5 goes away.
	untag(5, 0);
	EXPECT_TRUE(radix_tree_tagged(&root_, 0));
	EXPECT_EQ(gang_tag(0, 10, 0), std::vector<void *>{item(70)});
	EXPECT_EQ(radix_tree_tag_get(&root_, 70, 0), 1);
	EXPECT_EQ(radix_tree_tag_get(&root_, 5, 0), 0);
	EXPECT_EQ(radix_tree_tag_get(&root_, 70, 1), 0);
	check();
	untag(70, 0);
	EXPECT_FALSE(radix_tree_tagged(&root_, 0));
	EXPECT_EQ(radix_tree_tag_clear(&root_, 6, 0), nullptr);
	check();
}

TEST_F(RadixTreeTest, TagsFollowTheItemThroughGrowthAndShrinking)
{
	ins(0);
	// At height 0 there is no node, so the tag lives only in the root. Growth must copy it into
	// slot 0 of the new node.
	tag(0, 1);
	EXPECT_EQ(radix_tree_tag_get(&root_, 0, 1), 1);
	ins(1000);
	EXPECT_EQ(radix_tree_tag_get(&root_, 0, 1), 1);
	check();
	del(1000);
	EXPECT_EQ(root_.height, 0u);
	EXPECT_EQ(radix_tree_tag_get(&root_, 0, 1), 1);
	check();
	del(0);
	EXPECT_FALSE(radix_tree_tagged(&root_, 1));
	check();
}

TEST_F(RadixTreeTest, GangLookupCrossesSubtrees)
{
	for (unsigned long i : {10UL, 61UL, 62UL, 200UL, 300UL})
		ins(i);
	// 61 and 62 share the first bottom node and 200 lies in the fourth, so the search has to climb
	// and descend again, past the empty subtrees between.
	EXPECT_EQ(gang(60, 3), (std::vector<void *>{item(61), item(62), item(200)}));
	EXPECT_EQ(gang(201, 10), std::vector<void *>{item(300)});
	EXPECT_EQ(gang(301, 10), std::vector<void *>{});
	EXPECT_EQ(gang(0, 0), std::vector<void *>{});
	void **slots[4];
	ASSERT_EQ(radix_tree_gang_lookup_slot(&root_, slots, 62, 4), 3u);
	EXPECT_EQ(*slots[0], item(62));
	EXPECT_EQ(*slots[2], item(300));
}

TEST_F(RadixTreeTest, GangLookupAtHeightZeroHonoursTheMaximum)
{
	ins(0);
	EXPECT_EQ(gang(0, 0), std::vector<void *>{});
	EXPECT_EQ(gang(0, 5), std::vector<void *>{item(0)});
	EXPECT_EQ(gang(1, 5), std::vector<void *>{});
	EXPECT_EQ(gang_tag(0, 5, 0), std::vector<void *>{});
	tag(0, 0);
	EXPECT_EQ(gang_tag(0, 5, 0), std::vector<void *>{item(0)});
	void **slot;
	ASSERT_EQ(radix_tree_gang_lookup_tag_slot(&root_, &slot, 0, 1, 0), 1u);
	EXPECT_EQ(*slot, item(0));
}

TEST_F(RadixTreeTest, TheLargestIndexesAndWrapAround)
{
	for (unsigned long i : {0UL, ~0UL, ~0UL - 1, 1UL << 63, (1UL << 63) - 1})
		ins(i);
	// Eleven levels of 6 bits are 66, more than an index has. A top slot spans 2^60 indexes, so
	// 2^63 falls in slot 8 and ~0UL in slot 15.
	EXPECT_EQ(root_.height, (unsigned)RADIX_TREE_MAX_PATH);
	EXPECT_EQ(gang(~0UL - 1, 10), (std::vector<void *>{item(~0UL - 1), item(~0UL)}));
	EXPECT_EQ(gang(1, 10), model_gang(1, 10));
	del(~0UL);
	del(~0UL - 1);
	// Nothing above 2^63: the scan of the top node runs off its last
	// used slot and the index wraps, which must end the lookup.
	EXPECT_EQ(gang((1UL << 63) + 1, 10), std::vector<void *>{});
	EXPECT_EQ(gang_tag((1UL << 63) + 1, 10, 0), std::vector<void *>{});
	ins(~0UL);
	ins(~0UL - 1);
	// Both top indexes are taken, so the search wraps and answers 0. Index 0 holds an item here:
	// the 0 reports the wrap, not a hole.
	EXPECT_EQ(radix_tree_next_hole(&root_, ~0UL - 1, 10), 0UL);
	tag(~0UL, 1);
	EXPECT_EQ(gang_tag(1, 10, 1), std::vector<void *>{item(~0UL)});
	check();
}

TEST_F(RadixTreeTest, HoleSearches)
{
	for (unsigned long i : {3UL, 4UL, 5UL})
		ins(i);
	// When the scan limit runs out, the answer is the index reached, which may be occupied: from 3
	// with limit 2, indexes 3 and 4 are tried and 5 comes back. A limit of 0 answers the start
	// itself.
	struct {
		bool next;
		unsigned long from, max_scan, expect;
	} cases[] = {
		{true, 3, 10, 6}, {true, 3, 2, 5}, {true, 3, 0, 3}, {true, 6, 10, 6},
		{false, 5, 10, 2}, {false, 5, 2, 3}, {false, 2, 10, 2},
	};
	for (auto &c : cases) {
		unsigned long r = c.next ? radix_tree_next_hole(&root_, c.from, c.max_scan)
					 : radix_tree_prev_hole(&root_, c.from, c.max_scan);
		EXPECT_EQ(r, c.expect) << (c.next ? "next" : "prev") << " from " << c.from;
	}
}

TEST_F(RadixTreeTest, PrevHoleStopsAtTheWrapNotInTheMiddle)
{
	ins(0);
	// Index 0 is taken, and stepping below it wraps to ~0UL, which ends the search.
	EXPECT_EQ(radix_tree_prev_hole(&root_, 0, 10), ~0UL);
	ins(1UL << 63);
	ins((1UL << 63) - 1);
	// 2^63 - 1 holds an item: the hole below is 2^63 - 2.
	EXPECT_EQ(radix_tree_prev_hole(&root_, 1UL << 63, 10), (1UL << 63) - 2);
}

TEST_F(RadixTreeTest, OccupiedIndexIsRefused)
{
	ins(77);
	EXPECT_EQ(radix_tree_insert(&root_, 77, item(1)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&root_, 77), item(77));
	ins(0);
	EXPECT_EQ(radix_tree_insert(&root_, 0, item(1)), -EEXIST);
	check();
}

TEST_F(RadixTreeTest, AllocationFailureLeavesAValidTree)
{
	INIT_RADIX_TREE(&root_, GFP_ATOMIC);
	ins(1);
	// Index 1UL << 20 needs height 4, and so several nodes. The first is granted and the second
	// refused, which stops the insertion midway.
	allocs_before_failure = 1;
	EXPECT_EQ(radix_tree_insert(&root_, 1UL << 20, item(2)), -ENOMEM);
	EXPECT_EQ(radix_tree_lookup(&root_, 1), item(1));
	EXPECT_EQ(radix_tree_lookup(&root_, 1UL << 20), nullptr);
	check(false);
	// With the pool filled, an atomic insertion needs no allocation.
	allocs_before_failure = -1;
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	allocs_before_failure = 0;
	ins(1UL << 40);
	radix_tree_preload_end();
	allocs_before_failure = -1;
	check(false);
}

TEST_F(RadixTreeTest, PreloadFailureAndProcessorPools)
{
	allocs_before_failure = 3;
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
	allocs_before_failure = -1;
	// The three nodes obtained before the failure stay in the pool. The next preload tops it up to
	// RADIX_TREE_MAX_PATH instead of adding a full set.
	EXPECT_EQ(live_nodes.size(), 3u);
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(live_nodes.size(), (size_t)RADIX_TREE_MAX_PATH);
	current_cpu = 3;
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(live_nodes.size(), 2u * RADIX_TREE_MAX_PATH);
	radix_tree_cpu_dead(3);
	EXPECT_EQ(live_nodes.size(), (size_t)RADIX_TREE_MAX_PATH);
}

// A processor that is gone gives its pool back through the hot-plug
// chain, whether taken offline or frozen for suspend; no other event
// touches a pool, nor does one processor's death touch another's.
TEST_F(RadixTreeTest, AProcessorGoneGivesItsPoolBack)
{
	ASSERT_NE(cpu_notifier, nullptr) << "no hot-plug callback registered";
	current_cpu = 2;
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	current_cpu = 0;
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	const size_t two_pools = 2u * RADIX_TREE_MAX_PATH;
	// The processor number travels in the callback's pointer argument.
	auto notify = [](unsigned long action, long cpu) {
		return cpu_notifier->notifier_call(cpu_notifier, action, (void *)cpu);
	};
	for (unsigned long action : {CPU_UP_PREPARE, CPU_ONLINE, CPU_DOWN_PREPARE, CPU_DOWN_FAILED, CPU_DYING,
				     CPU_POST_DEAD, CPU_DOWN_PREPARE_FROZEN, CPU_DYING_FROZEN}) {
		EXPECT_EQ(notify(action, 2), NOTIFY_OK);
		EXPECT_EQ(live_nodes.size(), two_pools) << "action " << action;
	}
	// Processor 3 never filled a pool, so its death must free nothing.
	EXPECT_EQ(notify(CPU_DEAD, 3), NOTIFY_OK);
	EXPECT_EQ(live_nodes.size(), two_pools);
	EXPECT_EQ(notify(CPU_DEAD, 2), NOTIFY_OK);
	EXPECT_EQ(live_nodes.size(), (size_t)RADIX_TREE_MAX_PATH);
	// Back online, it fills a fresh pool; suspend takes it again.
	current_cpu = 2;
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(live_nodes.size(), two_pools);
	EXPECT_EQ(notify(CPU_DEAD_FROZEN, 2), NOTIFY_OK);
	EXPECT_EQ(live_nodes.size(), (size_t)RADIX_TREE_MAX_PATH);
}

// The nodes an insertion would add, counted before it: growth on top and
// the path below, against what the insertion then allocates.
TEST_F(RadixTreeTest, InsertNodesCountsWhatTheInsertionAllocates)
{
	// Some counts by hand: an empty tree needs no node for index 0 and one for 5. With 5 present,
	// 64 needs a new top and a bottom node, so 2; 4096 needs two levels on top and two nodes
	// below, so 4. An index already present needs none.
	static const struct {
		std::vector<unsigned long> present;
		unsigned long index;
	} rows[] = {
		{{}, 0}, {{}, 5}, {{}, 1UL << 59}, {{0}, 0}, {{0}, 1}, {{5}, 6}, {{5}, 64}, {{5}, 4096},
		{{1, 300}, 301}, {{1, 300}, 4095}, {{1, 300}, (1UL << 59) | 1}, {{1, 300, (1UL << 59) | 1}, (1UL << 59) | 2},
		{{1, 300, (1UL << 59) | 1}, (1UL << 59) | 64}, {{7}, ~0UL}, {{1UL << 40}, 3},
	};
	for (const auto &r : rows) {
		for (unsigned long k : r.present)
			ins(k);
		size_t before = live_nodes.size();
		unsigned int need = radix_tree_insert_nodes(&root_, r.index);
		// An occupied index is not inserted, so the node count stays as it was and the expected
		// need is 0.
		if (std::find(r.present.begin(), r.present.end(), r.index) == r.present.end())
			ins(r.index);
		EXPECT_EQ(need, live_nodes.size() - before) << "index " << std::hex << r.index;
		check();
		for (unsigned long k : r.present)
			del(k);
		if (std::find(r.present.begin(), r.present.end(), r.index) == r.present.end())
			del(r.index);
		end_grace_period();
	}
}

// The swap cache moving to a second area: its first entry grows the tree
// by eight levels and takes more nodes than the pool holds. With nothing
// more to be had from the allocator, the next entry of that area, whose
// node is there, is still taken; filling the whole pool is refused, and
// an entry that needs a node of its own is refused too.
TEST_F(RadixTreeTest, PreloadForWhatTheInsertionLacks)
{
	INIT_RADIX_TREE(&root_, GFP_ATOMIC);
	// Each round preloads exactly what the next insertion lacks, often nothing, since a bottom
	// node serves 64 neighbouring indexes.
	for (unsigned long k = 1; k < 200; k++) {
		ASSERT_EQ(radix_tree_preload_nr(GFP_KERNEL, radix_tree_insert_nodes(&root_, k)), 0);
		ins(k);
	}
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	const unsigned long second = 1UL << 59;
	// The tree has height 2 and must reach 10: eight nodes on top and nine on the way down make
	// 17. The allocator is still open, so it can supply what the pool cannot.
	EXPECT_GT(radix_tree_insert_nodes(&root_, second | 1), (unsigned)RADIX_TREE_MAX_PATH);
	ins(second | 1);
	allocs_before_failure = 0;
	EXPECT_EQ(radix_tree_preload(GFP_ATOMIC), -ENOMEM);
	EXPECT_EQ(radix_tree_insert_nodes(&root_, second | 2), 0u);
	EXPECT_EQ(radix_tree_preload_nr(GFP_ATOMIC, radix_tree_insert_nodes(&root_, second | 2)), 0);
	ins(second | 2);
	EXPECT_EQ(radix_tree_insert_nodes(&root_, second | 64), 1u);
	// Even a single node is refused, which shows that the large insertion used up the pool.
	EXPECT_EQ(radix_tree_preload_nr(GFP_ATOMIC, 1), -ENOMEM);
	allocs_before_failure = 1;
	EXPECT_EQ(radix_tree_preload_nr(GFP_ATOMIC, 1), 0);
	ins(second | 64);
	allocs_before_failure = -1;
	check();
}

TEST_F(RadixTreeTest, DeletedNodesWaitForTheGracePeriod)
{
	ins(1);
	ins(4096);
	size_t before = live_nodes.size();
	// The path to 4096 and the levels above the remaining item are detached, but readers may still
	// be inside them, so no node is freed yet.
	del(4096);
	EXPECT_EQ(live_nodes.size(), before);
	end_grace_period();
	EXPECT_LT(live_nodes.size(), before);
	check();
}

using RadixTreeDeathTest = RadixTreeTest;

TEST_F(RadixTreeDeathTest, ProgrammingErrorsStop)
{
	// The tree now has one node. Index 9 is an empty slot in it, 1000 lies beyond the top, and
	// 0x1001 has the bit set that marks node pointers. Each death runs in a child process, so the
	// parent's tree stays whole for TearDown.
	ins(8);
	EXPECT_DEATH(radix_tree_tag_set(&root_, 9, 0), "");
	EXPECT_DEATH(radix_tree_tag_set(&root_, 1000, 0), "");
	EXPECT_DEATH((void)radix_tree_insert(&root_, 9, (void *)0x1001), "");
}

// Mixes dense small indexes, medium ones, values around a height limit and full 64-bit ones, so
// that runs share nodes and also change the height often.
unsigned long random_index(std::mt19937_64 &rng)
{
	switch (rng() % 5) {
	case 0:
		return rng() % 64;
	case 1:
		return rng() % 5000;
	case 2: {
		unsigned int h = 1 + rng() % 10;
		// Lands within two of a limit on either side: for height 1 the results are 61 to 65, of
		// which 64 and 65 need a second level.
		return maxindex(h) - 2 + rng() % 5;
	}
	case 3:
		return rng() % (1UL << 24);
	default:
		return rng();
	}
}

TEST_F(RadixTreeTest, RandomOperationsMatchAMap)
{
	for (unsigned seed : {11u, 12u, 13u}) {
		std::mt19937_64 rng(seed);
		std::vector<unsigned long> recent;
		for (int step = 0; step < 1500; step++) {
			unsigned op = rng() % 12;
			// Chooses a present index. The map must not be empty, since the remainder would divide
			// by zero; the first branch below inserts whenever it is.
			auto pick = [&]() {
				auto it = m_.items.begin();
				std::advance(it, rng() % m_.items.size());
				return it->first;
			};
			if (op < 4 || m_.items.empty()) {
				unsigned long i = random_index(rng);
				if (m_.items.count(i)) {
					EXPECT_EQ(radix_tree_insert(&root_, i, item(1)), -EEXIST);
				} else {
					ins(i);
					recent.push_back(i);
				}
			} else if (op < 7) {
				// Three deletions in four hit a present item; the others mostly try an absent
				// index, which must answer null.
				del(rng() % 4 ? pick() : random_index(rng));
			} else if (op < 9) {
				tag(pick(), rng() % 2);
			} else if (op < 10) {
				untag(rng() % 2 ? pick() : random_index(rng), rng() % 2);
			} else {
				// Starting at or just below an item tests the boundary. The subtraction may wrap
				// from 0 to the largest indexes, which is a valid start too.
				unsigned long first = rng() % 3 ? pick() - rng() % 3 : random_index(rng);
				unsigned int max = 1 + rng() % 40;
				EXPECT_EQ(gang(first, max), model_gang(first, max));
				for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++)
					EXPECT_EQ(gang_tag(first, max, t), model_gang(first, max, t));
				unsigned long probe = rng() % 2 ? pick() : first;
				EXPECT_EQ(radix_tree_lookup(&root_, probe),
					  m_.items.count(probe) ? m_.items[probe] : nullptr);
				for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++)
					EXPECT_EQ(radix_tree_tag_get(&root_, probe, t), (int)m_.tagged[t].count(probe));
				// Works out the expected hole from the model: at most eight steps over occupied
				// indexes, stopping at 0 when the index wraps.
				unsigned long hole = probe;
				for (int k = 0; k < 8 && m_.items.count(hole); k++)
					if (++hole == 0)
						break;
				EXPECT_EQ(radix_tree_next_hole(&root_, probe, 8), hole);
			}
			check();
			// Stops at the first mismatch, before later steps bury it, and names the seed and step
			// that reproduce it.
			if (HasFailure()) {
				ADD_FAILURE() << "seed " << seed << " step " << step;
				return;
			}
			// Grace periods end only now and then, so detached nodes pile up while the tree keeps
			// changing, as they would under slow readers.
			if (rng() % 16 == 0)
				end_grace_period();
		}
		std::vector<unsigned long> keys;
		for (auto &kv : m_.items)
			keys.push_back(kv.first);
		// A random order shrinks the tree along paths that deletion in index order would not take.
		// The strict check after each deletion demands the least height every time.
		std::shuffle(keys.begin(), keys.end(), rng);
		for (unsigned long k : keys) {
			del(k);
			check();
		}
		end_grace_period();
		EXPECT_TRUE(live_nodes.empty());
		EXPECT_EQ(root_.rnode, nullptr);
		EXPECT_EQ(root_.height, 0u);
	}
}

} // namespace
