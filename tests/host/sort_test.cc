// Heapsort against std::sort on adversarial inputs, the bounded pointer
// heap against a model, and priority-sorted lists.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/plist.h"
#include "vorix/prio_heap.h"
#include "vorix/sort.h"

namespace {

// Compares explicitly instead of returning x - y, because the random inputs span the whole int
// range and a difference could overflow and report the wrong sign.
int cmp_int(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return x < y ? -1 : x > y;
}

// Shared with counting_swap, so a test must zero it before the sort it wants to measure.
int swaps_by_callback;
void counting_swap(void *a, void *b, int size)
{
	swaps_by_callback++;
	int t = *(int *)a;
	*(int *)a = *(int *)b;
	*(int *)b = t;
}

// Builds one input of each shape for length n; n == 0 gives six empty vectors. The generator comes
// in by reference, so each length continues the random sequence instead of repeating it.
std::vector<std::vector<int>> adversarial(size_t n, std::mt19937 &rng)
{
	std::vector<int> sorted(n), reversed(n), equal(n, 7), organ(n), random(n), few(n);
	for (size_t i = 0; i < n; i++) {
		sorted[i] = i;
		reversed[i] = n - i;
		// Rises to the middle and falls again: n = 8 gives 0 1 2 3 4 3 2 1.
		organ[i] = i < n / 2 ? i : n - i;
		random[i] = rng();
		// Three distinct values only, so long inputs are mostly ties.
		few[i] = rng() % 3;
	}
	return {sorted, reversed, equal, organ, random, few};
}

TEST(Sort, MatchesStdSortOnAdversarialInputs)
{
	std::mt19937 rng(12);
	for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 16, 31, 100, 1000, 4097})
		for (auto v : adversarial(n, rng)) {
			// The copy must be taken before sort() reorders v in place.
			auto want = v;
			std::sort(want.begin(), want.end());
			sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
			ASSERT_EQ(v, want) << "n=" << n;
		}
}

TEST(Sort, CustomSwapAndTypedWrapper)
{
	std::vector<int> v = {5, 1, 4, 2, 3};
	swaps_by_callback = 0;
	sort(v.data(), v.size(), sizeof(int), cmp_int, counting_swap);
	EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4, 5}));
	EXPECT_GT(swaps_by_callback, 0);
	std::vector<int> w = {3, -1, 2};
	// Subtraction is enough here because the three values are small and cannot overflow.
	sort_array<int>(w.data(), w.size(), [](const int *a, const int *b) { return *a - *b; });
	EXPECT_EQ(w, (std::vector<int>{-1, 2, 3}));
}

// Records of odd sizes are swapped byte by byte, whatever their alignment.
struct rec3 {
	unsigned char b[3];
};
// Orders by unsigned bytes from first to last, the same order std::vector<unsigned char> uses for
// operator<, so the sorted vectors below are a valid reference.
int cmp_rec3(const void *a, const void *b) { return memcmp(a, b, 3); }

TEST(Sort, OddSizedAndUnalignedRecords)
{
	std::mt19937 rng(13);
	// The extra leading byte lets the records start one byte into the buffer.
	std::vector<unsigned char> raw(1 + 3 * 500);
	for (auto &c : raw)
		c = rng();
	unsigned char *base = raw.data() + 1;
	// Copies every record out before the in-place sort destroys the original order.
	std::vector<std::vector<unsigned char>> want;
	for (int i = 0; i < 500; i++)
		want.push_back({base + 3 * i, base + 3 * i + 3});
	std::sort(want.begin(), want.end());
	sort(base, 500, 3, cmp_rec3, nullptr);
	for (int i = 0; i < 500; i++)
		ASSERT_EQ(std::vector<unsigned char>(base + 3 * i, base + 3 * i + 3), want[i]);

	// 4-byte elements at an odd address: word swaps must not fault.
	std::vector<unsigned char> raw4(1 + 4 * 100);
	for (int i = 0; i < 100; i++) {
		// Stores 100 down to 1, so after sorting slot i must hold i + 1.
		int v = 100 - i;
		memcpy(raw4.data() + 1 + 4 * i, &v, 4);
	}
	sort(raw4.data() + 1, 100, 4,
	     [](const void *a, const void *b) {
		     int x, y;
		     // Copies into locals because a and b are not aligned for int, so dereferencing them
		     // as int pointers would be undefined.
		     memcpy(&x, a, 4);
		     memcpy(&y, b, 4);
		     return x - y;
	     },
	     nullptr);
	for (int i = 0; i < 100; i++) {
		int v;
		memcpy(&v, raw4.data() + 1 + 4 * i, 4);
		ASSERT_EQ(v, i + 1);
	}
}

// A compare that counts calls proves no element is looked at beyond the
// array: 0 and 1 elements are not touched at all.
int calls;
int counting_cmp(const void *a, const void *b)
{
	calls++;
	return cmp_int(a, b);
}

TEST(Sort, TinyArraysUntouched)
{
	int one = 42;
	calls = 0;
	sort(&one, 1, sizeof(int), counting_cmp, nullptr);
	// With zero elements the null base must not be dereferenced.
	sort(nullptr, 0, sizeof(int), counting_cmp, nullptr);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(one, 42);
}

// Used as the heap's "greater than", which keeps the largest held value at ptrs[0], where it is
// the first to be dropped.
int gt_int(void *a, void *b) { return *(int *)a > *(int *)b; }

TEST(PrioHeap, KeepsTheSmallest)
{
	ptr_heap heap;
	// The size is given in bytes, not slots: room for three pointers gives max == 3.
	ASSERT_EQ(heap_init(&heap, 3 * sizeof(void *), GFP_KERNEL, gt_int), 0);
	EXPECT_EQ(heap.max, 3);
	int v[] = {5, 1, 4, 2, 9};
	EXPECT_EQ(heap_insert(&heap, &v[0]), nullptr);
	EXPECT_EQ(heap_insert(&heap, &v[1]), nullptr);
	EXPECT_EQ(heap_insert(&heap, &v[2]), nullptr);
	// The heap is full with 5, 1 and 4. Since 2 is below the top, 5 is handed back and 2 takes a
	// slot.
	EXPECT_EQ(heap_insert(&heap, &v[3]), &v[0]);
	std::vector<int> held;
	for (int i = 0; i < heap.size; i++)
		held.push_back(*(int *)heap.ptrs[i]);
	// Only the top has a fixed place. The other slots depend on sift order, so the values are
	// sorted before the whole set is compared.
	EXPECT_EQ(held[0], 4);
	std::sort(held.begin(), held.end());
	EXPECT_EQ(held, (std::vector<int>{1, 2, 4}));
	// 9 is greater than the top, 4, so the newcomer itself comes back and the heap stays
	// unchanged.
	EXPECT_EQ(heap_insert(&heap, &v[4]), &v[4]);
	// Not greater than the top: the newcomer stays and the old top goes.
	int four = 4;
	EXPECT_EQ(heap_insert(&heap, &four), &v[2]);
	// Compares addresses, since both candidates have the value 4 and only the pointer tells them
	// apart.
	EXPECT_EQ(heap.ptrs[0], &four);
	heap_free(&heap);
}

TEST(PrioHeap, ZeroCapacityDropsEverything)
{
	ptr_heap heap;
	// Four bytes cannot hold a whole 64-bit pointer, so the capacity rounds down to zero while
	// init still succeeds.
	ASSERT_EQ(heap_init(&heap, 4, GFP_KERNEL, gt_int), 0);
	EXPECT_EQ(heap.max, 0);
	int x = 1;
	EXPECT_EQ(heap_insert(&heap, &x), &x);
	heap_free(&heap);
	// A request for the largest size_t must be reported as an error. No heap_free follows, as this
	// init is expected to fail.
	EXPECT_EQ(heap_init(&heap, ~(size_t)0, GFP_KERNEL, gt_int), -ENOMEM);
}

TEST(PrioHeap, RandomStreamsMatchModel)
{
	std::mt19937 rng(14);
	for (int round = 0; round < 100; round++) {
		int cap = 1 + rng() % 20;
		ptr_heap heap;
		ASSERT_EQ(heap_init(&heap, cap * sizeof(void *), GFP_KERNEL, gt_int), 0);
		std::vector<int> values(300);
		for (auto &x : values)
			x = rng() % 50;
		// A multiset, because 300 values drawn from 0 to 49 must repeat.
		std::multiset<int> model;
		// Iterates by reference: the heap keeps the address passed in, so it must point into
		// values and not at a loop copy.
		for (auto &x : values) {
			void *dropped = heap_insert(&heap, &x);
			model.insert(x);
			if ((int)model.size() > cap) {
				ASSERT_NE(dropped, nullptr);
				// The newcomer is already in the model, so its maximum is the expected drop even
				// when that is the newcomer. Values are compared, because among equal ones the
				// pointer may differ.
				ASSERT_EQ(*(int *)dropped, *model.rbegin());
				// Erasing by iterator removes one copy; erasing by value would remove every
				// duplicate of the maximum.
				model.erase(std::prev(model.end()));
			} else {
				ASSERT_EQ(dropped, nullptr);
			}
			// The parent of slot i is (i - 1) / 2, so slots 1 and 2 hang under 0, and 3 and 4
			// under 1. No child may exceed its parent.
			for (int i = 1; i < heap.size; i++)
				ASSERT_FALSE(gt_int(heap.ptrs[i], heap.ptrs[(i - 1) / 2])) << "heap order";
		}
		heap_free(&heap);
	}
}

struct waiter {
	int id;
	plist_node node;
};

std::vector<int> node_order(plist_head *h)
{
	std::vector<int> out;
	plist_node *pos;
	plist_for_each(pos, h)
		out.push_back(container_of(pos, waiter, node)->id);
	return out;
}

// Walks only the prio_list links, which hold one node per distinct priority, so duplicates do not
// show up here.
std::vector<int> prio_order(plist_head *h)
{
	std::vector<int> out;
	plist_node *pos;
	list_for_each_entry(pos, &h->prio_list, prio_list)
		out.push_back(pos->prio);
	return out;
}

TEST(Plist, OrderAndRepresentatives)
{
	plist_head head;
	plist_head_init(&head);
	waiter w[4] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}};
	// Ids 0 and 2 share priority 5. Lowest priority comes first and ties keep insertion order,
	// giving ids 3, 1, 0, 2.
	int prios[] = {5, 3, 5, 1};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&w[i].node, prios[i]);
		plist_add(&w[i].node, &head);
	}
	EXPECT_EQ(node_order(&head), (std::vector<int>{3, 1, 0, 2}));
	EXPECT_EQ(prio_order(&head), (std::vector<int>{1, 3, 5}));
	EXPECT_EQ(plist_first(&head), &w[3].node);
	EXPECT_EQ(plist_last(&head), &w[2].node);
	// Node 0 stands for priority 5 on prio_list. Removing it must hand that place to node 2, or
	// priority 5 would vanish from the second list.
	plist_del(&w[0].node, &head);
	EXPECT_EQ(node_order(&head), (std::vector<int>{3, 1, 2}));
	EXPECT_EQ(prio_order(&head), (std::vector<int>{1, 3, 5}));
	EXPECT_FALSE(list_empty(&w[2].node.prio_list));
	EXPECT_TRUE(plist_node_empty(&w[0].node));
	plist_del(&w[3].node, &head);
	plist_del(&w[2].node, &head);
	EXPECT_EQ(prio_order(&head), std::vector<int>{3});
	plist_del(&w[1].node, &head);
	EXPECT_TRUE(plist_head_empty(&head));
	EXPECT_TRUE(list_empty(&head.prio_list));
}

TEST(Plist, AddingANodeTwiceWarns)
{
	plist_head head = PLIST_HEAD_INIT(head);
	waiter w{0, PLIST_NODE_INIT(w.node, 1)};
	plist_add(&w.node, &head);
	// Takes earlier output first, so the empty check below covers only the add of the second node.
	host_log_take();
	plist_node other;
	plist_node_init(&other, 1);
	plist_add(&other, &head);
	EXPECT_EQ(host_log_take(), "");
	plist_del(&other, &head);
	plist_add(&w.node, &head);  // still on the list: reported
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
}

TEST(Plist, RandomOperationsMatchStableModel)
{
	std::mt19937 rng(15);
	plist_head head;
	plist_head_init(&head);
	std::vector<waiter> pool(200);
	std::vector<std::pair<int, int>> model;  // (prio, id) in list order
	std::vector<bool> on(pool.size());
	for (int op = 0; op < 5000; op++) {
		int i = rng() % pool.size();
		if (!on[i]) {
			pool[i].id = i;
			// Ten priorities, -5 to 4, shared by 200 nodes make ties frequent and include negative
			// values.
			plist_node_init(&pool[i].node, rng() % 10 - 5);
			plist_add(&pool[i].node, &head);
			// upper_bound lands after all equal priorities, which models first-in, first-out order
			// among ties.
			auto pos = std::upper_bound(model.begin(), model.end(), pool[i].node.prio,
						    [](int p, const std::pair<int, int> &e) { return p < e.first; });
			model.insert(pos, {pool[i].node.prio, i});
		} else {
			plist_del(&pool[i].node, &head);
			model.erase(std::find(model.begin(), model.end(), std::make_pair(pool[i].node.prio, i)));
		}
		on[i] = !on[i];
		std::vector<int> ids, reps;
		for (auto &e : model) {
			ids.push_back(e.second);
			// The model is sorted by priority, so comparing with the last entry is enough to
			// collect each priority once.
			if (reps.empty() || reps.back() != e.first)
				reps.push_back(e.first);
		}
		ASSERT_EQ(node_order(&head), ids);
		ASSERT_EQ(prio_order(&head), reps);
		// Each representative is the first node of its priority.
		plist_node *pos;
		list_for_each_entry(pos, &head.prio_list, prio_list) {
			plist_node *prev = list_entry(pos->node_list.prev, plist_node, node_list);
			// Before the first node comes the list head, which is not inside a plist_node. The
			// address test must come first so that prev->prio is not read in that case.
			ASSERT_TRUE(&prev->node_list == &head.node_list || prev->prio < pos->prio);
		}
	}
}

}  // namespace
