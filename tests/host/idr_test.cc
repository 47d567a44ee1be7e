// The identifier allocators (lib/idr.cc): the edge cases of allocation,
// lookup and removal, and randomized runs against std::map / std::set with
// the tree's invariants checked after every operation.
#include <gtest/gtest.h>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "host_support.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/idr.h"
#include "vorix/slab.h"

// Object caches that count live objects, catch double frees and can be
// made to fail; call_rcu that holds callbacks until the test ends the
// grace period.
namespace {
// The real object behind each kmem_cache pointer handed out here: kmem_cache_create casts its
// address to the opaque type and kmem_cache_alloc casts it back.
struct test_cache {
	size_t size;
	void (*ctor)(void *);
};
// An object stays in this set from kmem_cache_alloc until kmem_cache_free, so one that only waits
// for its RCU callback still counts as live.
std::set<void *> live_objects;
// Counts down to 0 and stays there: with 1, one allocation succeeds and each later one returns
// null until a test sets -1 again.
int allocs_before_failure = -1;	/* -1: never fail */
// Holds bare pointers into the queued objects, so those must stay allocated until end_grace_period
// has run their callbacks.
std::vector<rcu_head *> rcu_waiting;

void end_grace_period()
{
	// The list is emptied before any callback runs: a callback that queued another would otherwise
	// grow the vector being iterated and invalidate the loop. Anything queued meanwhile waits for
	// the next call.
	std::vector<rcu_head *> v;
	v.swap(rcu_waiting);
	for (rcu_head *h : v)
		h->func(h);
}
}

extern "C" {
kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*ctor)(void *))
{
	// A deque keeps its elements in place on push_back, so pointers returned earlier stay valid
	// when a second suite creates its cache; a vector could move them.
	static std::deque<test_cache> caches;
	caches.push_back({size, ctor});
	return reinterpret_cast<kmem_cache *>(&caches.back());
}
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	// Tested before the countdown, so the allocation that brings the counter to 0 still succeeds
	// and the next one is the first to fail.
	if (allocs_before_failure == 0)
		return nullptr;
	if (allocs_before_failure > 0)
		allocs_before_failure--;
	auto *c = reinterpret_cast<test_cache *>(s);
	void *p = malloc(c->size);
	// Fresh memory is filled with a non-zero pattern, so a field that neither the constructor nor
	// the allocator's code sets does not pass for zero by luck.
	memset(p, 0xa5, c->size);
	if (c->ctor)
		c->ctor(p);
	// Zeroing comes after the constructor and therefore wipes whatever the constructor set.
	if (flags & __GFP_ZERO)
		memset(p, 0, c->size);
	live_objects.insert(p);
	return p;
}
void kmem_cache_free(kmem_cache *, void *p)
{
	// A failed ASSERT returns from the function, so a pointer that is not live is reported and
	// does not reach free().
	ASSERT_EQ(live_objects.erase(p), 1u) << "freed twice or never allocated";
	free(p);
}
void call_rcu(rcu_head *head, void (*func)(rcu_head *))
{
	head->func = func;
	rcu_waiting.push_back(head);
}
}

namespace {

// Gives each identifier its own non-null, 8-aligned value to compare, not to dereference: 1000
// becomes 0x1000 + 8000 = 0x2f40.
void *ptr_of(int id) { return (void *)(uintptr_t)(0x1000 + 8 * (uintptr_t)id); }

// Walks the tree checking every layer and collects the allocated
// identifiers (for an ida's tree, leaf slots hold bitmaps and a leaf bit
// means "bitmap full", checked by the ida test itself). With strict, also
// requires every full subtree to be marked and no layer to be empty: true
// unless an allocation failed part-way or a bad removal cleared marks.
struct idr_checker {
	bool strict = true;
	bool ida_leaves = false;
	// Filled from the leaf bits alone, so an identifier allocated with a null pointer would appear
	// too; compare_with_model matches it against the model map.
	std::map<int, void *> found;

	// Returns whether the subtree is full. Plain tests in the loop: gtest
	// assertions are too slow there.
	bool check(const idr_layer *p, int height, long base)
	{
		EXPECT_EQ(p->layer, height);
		if (strict && p->count <= 0)
			ADD_FAILURE() << "empty layer at " << base;
		int nonnull = 0;
		bool full = true;
		for (int i = 0; i < IDR_SIZE; i++) {
			// On a leaf the bit means the identifier is allocated; higher up it means the whole
			// subtree below the slot is full, which lets a search skip it.
			bool bit = (p->bitmap >> i) & 1;
			if (p->ary[i])
				nonnull++;
			if (height == 0) {
				if (ida_leaves) {
					if (bit && !p->ary[i])
						ADD_FAILURE() << "missing bitmap marked full at " << base + i;
				} else if (bit) {
					// Slots are visited in ascending identifier order, so the end is the right
					// hint and each insertion is cheap.
					found.emplace_hint(found.end(), (int)(base + i), p->ary[i]);
				} else if (p->ary[i]) {
					ADD_FAILURE() << "stale slot " << base + i;
				}
				full &= bit;
				continue;
			}
			// First identifier under slot i: at height 1 with base 0, slot 2 starts at 2 << 6 =
			// 128.
			long first = base + ((long)i << (IDR_BITS * height));
			if (!p->ary[i]) {
				if (bit)
					ADD_FAILURE() << "missing subtree marked full at " << first;
				full = false;
				continue;
			}
			bool child_full = check(p->ary[i], height - 1, first);
			// Checked even without strict: a wrong full mark hides free identifiers from the
			// search. The opposite, a full subtree left unmarked, is tolerated after a failed
			// allocation or a bad removal.
			if (bit && !child_full)
				ADD_FAILURE() << "subtree at " << first << " marked full";
			if (strict && !bit && child_full)
				ADD_FAILURE() << "full subtree at " << first << " not marked";
			full &= child_full;
		}
		// An idr leaf counts its allocated identifiers by bits, since an allocated slot may hold
		// null. Inner layers, and the leaves of an ida, count the pointers they hold.
		if (height == 0 && !ida_leaves) {
			EXPECT_EQ(p->count, __builtin_popcountl(p->bitmap));
		} else {
			EXPECT_EQ(p->count, nonnull);
		}
		return full;
	}

	void run(const idr *idp)
	{
		if (!idp->top) {
			EXPECT_EQ(idp->layers, 0);
			return;
		}
		// Heights count from 0 at the leaves, so the root of a two-layer tree has layer 1.
		EXPECT_EQ(idp->top->layer, idp->layers - 1);
		EXPECT_LE(idp->layers, MAX_LEVEL);
		check(idp->top, idp->layers - 1, 0);
	}
};

long free_list_length(const idr *idp)
{
	long n = 0;
	// Spare layers are chained through their first slot, so a layer on this list must have either
	// the next spare or null in ary[0].
	for (idr_layer *p = idp->id_free; p; p = p->ary[0])
		n++;
	EXPECT_EQ(n, idp->id_free_cnt);
	return n;
}

// Each test starts with an empty idr and no preallocated layers, and must end with every layer
// freed once the tree, the stock and the waiting callbacks are cleared.
class IdrTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { idr_init_cache(); }
	void SetUp() override
	{
		idr_init(&idr_);
		// Drops messages left by an earlier test, so that the exact log comparisons see only this
		// test's output.
		host_log_take();
		allocs_before_failure = -1;
	}
	void TearDown() override
	{
		idr_remove_all(&idr_);
		idr_destroy(&idr_);
		// The leak check has to follow this, because layers taken out of the tree stay live until
		// their callbacks run.
		end_grace_period();
		EXPECT_TRUE(live_objects.empty()) << live_objects.size() << " layers leaked";
		// Forgets leaked layers once reported, so that one leak does not fail the following tests
		// as well.
		live_objects.clear();
	}
	// Preallocates and allocates in one step. The stored pointer is ptr_of(start), not ptr_of of
	// the identifier returned, so identifiers found from the same start share a pointer. Returns
	// -1 if the allocation fails.
	int get(int start)
	{
		int id = -1;
		EXPECT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
		EXPECT_EQ(idr_get_new_above(&idr_, ptr_of(start), start, &id), 0) << "start " << start;
		return id;
	}
	void check(bool strict = true)
	{
		idr_checker c;
		c.strict = strict;
		c.run(&idr_);
	}
	idr idr_;
};

TEST_F(IdrTest, LowestFreeIdentifierIsReused)
{
	EXPECT_EQ(get(0), 0);
	EXPECT_EQ(get(0), 1);
	EXPECT_EQ(get(0), 2);
	idr_remove(&idr_, 1);
	EXPECT_EQ(get(0), 1);
	// Identifier 1 was allocated with start 0, hence ptr_of(0).
	EXPECT_EQ(idr_find(&idr_, 1), ptr_of(0));
	EXPECT_EQ(host_log_take(), "");
	check();
}

// The stock fills to its cap and no further, and a removal trims it to
// one below, so a full stock is never kept idle.
TEST_F(IdrTest, PreallocationStocksExactlyTheCap)
{
	EXPECT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
	EXPECT_EQ(free_list_length(&idr_), IDR_FREE_MAX);
	size_t stocked = live_objects.size();
	EXPECT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
	EXPECT_EQ(live_objects.size(), stocked);
	int id = -1;
	EXPECT_EQ(idr_get_new_above(&idr_, ptr_of(0), 0, &id), 0);
	// Tops the stock up to the cap again, since the allocation used some of it; only then does the
	// removal have a full stock to trim.
	EXPECT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
	idr_remove(&idr_, id);
	EXPECT_EQ(free_list_length(&idr_), IDR_FREE_MAX - 1);
}

TEST_F(IdrTest, StartAboveOneLayerBuildsTwo)
{
	// 1000 = 15 * 64 + 40: slot 15 of the root, slot 40 of the leaf. 999 falls in the same leaf,
	// so the lookup below meets an empty slot there, not a missing layer.
	EXPECT_EQ(get(1000), 1000);
	EXPECT_EQ(idr_.layers, 2);
	EXPECT_EQ(idr_find(&idr_, 999), nullptr);
	EXPECT_EQ(idr_find(&idr_, 1000), ptr_of(1000));
	check();
}

TEST_F(IdrTest, GrowingKeepsTheOldRootAsSlotZero)
{
	EXPECT_EQ(get(0), 0);
	idr_layer *old_top = idr_.top;
	EXPECT_EQ(get(64), 64);
	EXPECT_EQ(idr_.layers, 2);
	// The old root is linked in as it is, not copied, so a lookup that already holds it still
	// finds its identifiers.
	EXPECT_EQ(idr_.top->ary[0], old_top);
	EXPECT_EQ(idr_find(&idr_, 0), ptr_of(0));
	check();
}

TEST_F(IdrTest, FullLeafIsMarkedInTheNewRoot)
{
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(get(0), i);
	EXPECT_EQ(get(0), 64);
	// The only leaf was full before a root existed above it, so growing the tree has to set the
	// mark for slot 0 itself.
	EXPECT_EQ(idr_.top->bitmap & 1, 1UL);
	check();
}

TEST_F(IdrTest, NoPreallocationMeansEagainAndNoChange)
{
	int id = -1;
	EXPECT_EQ(idr_get_new(&idr_, ptr_of(0), &id), -EAGAIN);
	EXPECT_EQ(idr_.top, nullptr);
	EXPECT_EQ(idr_.layers, 0);
	EXPECT_EQ(id, -1);
}

TEST_F(IdrTest, RunningOutOfPreallocatedLayersPartWayCanBeRetried)
{
	// One layer preallocated: enough for a root, not for its leaf.
	allocs_before_failure = 1;
	// Returns 0 because the stock could not be filled, yet the one layer obtained stays in it for
	// the next call to use.
	EXPECT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 0);
	int id = -1;
	EXPECT_EQ(idr_get_new_above(&idr_, ptr_of(1000), 1000, &id), -EAGAIN);
	// Not strict: an allocation that stopped half-way may leave an empty layer behind.
	check(false);
	allocs_before_failure = -1;
	EXPECT_EQ(get(1000), 1000);
	check();
}

// A lock-free lookup takes a layer's height once and then trusts the
// slots below it: a layer it may hold never changes height. An allocation
// that fails below a root it just made leaves the tree empty, so the next
// growth builds on a fresh root instead of raising that one in place.
TEST_F(IdrTest, AFailedAllocationLeavesNoRootToRaiseUnderLookups)
{
	// The starts need trees of different heights, two layers for 100 and three for 5000 (above
	// 4095). 300000 then needs four, so the tree must grow past either.
	for (int start : {100, 5000}) {
		// One layer: enough for a root, not for a layer below it.
		allocs_before_failure = 1;
		EXPECT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 0);
		int id = -7;
		EXPECT_EQ(idr_get_new_above(&idr_, ptr_of(start), start, &id), -EAGAIN);
		EXPECT_EQ(id, -7);
		idr_layer *held = idr_.top;	/* what idr_find may be walking */
		int held_height = held ? held->layer : -1;
		allocs_before_failure = -1;
		EXPECT_EQ(get(300000), 300000);
		if (held) {
			// Reading the held layer is valid even if it has left the tree, because no grace
			// period has ended since.
			EXPECT_EQ(held->layer, held_height) << "start " << start;
		}
		EXPECT_EQ(idr_find(&idr_, 300000), ptr_of(300000));
		check();
		idr_remove(&idr_, 300000);
		EXPECT_EQ(idr_.top, nullptr);
		// Empties the stock, so that the next start again has exactly one layer to work with.
		idr_destroy(&idr_);
		end_grace_period();
	}
	EXPECT_EQ(host_log_take(), "");
}

TEST_F(IdrTest, GrowthFailureGivesTheNewRootsBack)
{
	EXPECT_EQ(get(0), 0);
	// Exactly one spare layer: a start of 2^18 needs two new roots.
	while (idr_.id_free_cnt > 1) {
		// Takes spare layers off the list by hand, keeping the list and its count in step. The
		// cache argument may be null because the fake kmem_cache_free ignores it.
		idr_layer *p = idr_.id_free;
		idr_.id_free = p->ary[0];
		idr_.id_free_cnt--;
		kmem_cache_free(nullptr, p);
	}
	idr_layer *spare = idr_.id_free;
	ASSERT_NE(spare, nullptr);
	int id;
	// The first new root uses up the only spare and the next finds none, so the half-built growth
	// must be undone and the old root kept.
	EXPECT_EQ(idr_get_new_above(&idr_, nullptr, 1 << 18, &id), -EAGAIN);
	EXPECT_EQ(idr_.layers, 1);
	EXPECT_EQ(idr_.id_free, spare);
	EXPECT_EQ(idr_.id_free_cnt, 1);
	// While it was a root its first slot led to the old tree; back on the free list that slot is
	// the link, and anything left there would be taken for another spare layer.
	EXPECT_EQ(spare->ary[0], nullptr);
	check();
}

TEST_F(IdrTest, RemovingTwiceWarns)
{
	EXPECT_EQ(get(0), 0);
	EXPECT_EQ(get(0), 1);
	idr_remove(&idr_, 1);
	EXPECT_EQ(host_log_take(), "");
	idr_remove(&idr_, 1);
	EXPECT_EQ(host_log_take(), "<4>idr_remove called for id=1 which is not allocated.\n<dump_stack>\n");
	// 5000 lies beyond the single layer in use, whereas 1 above was inside it: both kinds of
	// absent identifier must warn.
	idr_remove(&idr_, 5000);
	EXPECT_EQ(host_log_take(), "<4>idr_remove called for id=5000 which is not allocated.\n<dump_stack>\n");
	check(false);
}

TEST_F(IdrTest, RemovingBeyondTheTreeDoesNotAliasAnIdentifierInside)
{
	EXPECT_EQ(get(0), 0);
	// The low six bits of 64 and of 4096 are 0, so a removal that only masked the identifier would
	// free 0 by mistake.
	idr_remove(&idr_, 64);
	idr_remove(&idr_, 64 * 64);
	EXPECT_NE(host_log_take(), "");
	EXPECT_EQ(idr_find(&idr_, 0), ptr_of(0));
	check();
}

TEST_F(IdrTest, GetNextSkipsEmptySubtrees)
{
	EXPECT_EQ(get(65), 65);
	EXPECT_EQ(get(70), 70);
	// The identifier is both input and output: the search starts at it and writes back the one
	// found. Here slot 0 of the root is empty, so it moves on to the next leaf.
	int id = 5;
	EXPECT_EQ(idr_get_next(&idr_, &id), ptr_of(65));
	EXPECT_EQ(id, 65);
	id = 66;
	EXPECT_EQ(idr_get_next(&idr_, &id), ptr_of(70));
	EXPECT_EQ(id, 70);
	id = 71;
	EXPECT_EQ(idr_get_next(&idr_, &id), nullptr);
	// With nothing found, the caller's value is left as it was.
	EXPECT_EQ(id, 71);
}

TEST_F(IdrTest, ReplaceReportsAbsenceWithErrorPointers)
{
	EXPECT_EQ(PTR_ERR(idr_replace(&idr_, ptr_of(1), 0)), -EINVAL);
	EXPECT_EQ(get(0), 0);
	EXPECT_EQ(get(0), 1);
	idr_remove(&idr_, 1);
	// Identifier 1 lies inside the tree but is free, which gives -ENOENT; 64 lies beyond the
	// one-layer tree, which gives -EINVAL, as the empty tree did.
	EXPECT_EQ(PTR_ERR(idr_replace(&idr_, ptr_of(2), 1)), -ENOENT);
	EXPECT_EQ(PTR_ERR(idr_replace(&idr_, ptr_of(2), 64)), -EINVAL);
	EXPECT_EQ(idr_replace(&idr_, ptr_of(7), 0), ptr_of(0));
	EXPECT_EQ(idr_find(&idr_, 0), ptr_of(7));
	EXPECT_EQ(idr_find(&idr_, 1), nullptr);
}

TEST_F(IdrTest, IdentifiersStopBelowTwoToTheThirty)
{
	struct {
		int start;
		int expect;
	} cases[] = {
		{MAX_ID_BIT, -ENOSPC},
		{MAX_ID_BIT + 12345, -ENOSPC},
		{INT_MAX, -ENOSPC},
		{-1, -EINVAL},
		{INT_MIN, -EINVAL},
	};
	for (auto &c : cases) {
		ASSERT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
		int id = -7;
		EXPECT_EQ(idr_get_new_above(&idr_, ptr_of(0), c.start, &id), c.expect) << c.start;
		EXPECT_EQ(id, -7);
		// A refused start must be turned down before any layer is put into the tree.
		EXPECT_EQ(idr_.top, nullptr);
	}
	EXPECT_EQ(get(MAX_ID_MASK), MAX_ID_MASK);
	EXPECT_EQ(idr_.layers, MAX_LEVEL);
	int id;
	ASSERT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
	// The last identifier is taken and the search only goes upwards, so it fails instead of
	// wrapping round to the free ones below.
	EXPECT_EQ(idr_get_new_above(&idr_, nullptr, MAX_ID_MASK, &id), -ENOSPC);
	// Lookups take any int and answer beyond the tree with NULL.
	EXPECT_EQ(idr_find(&idr_, MAX_ID_MASK), ptr_of(MAX_ID_MASK));
	// Cut down to the identifier bits this would equal MAX_ID_MASK, which is allocated, so a
	// lookup without a range check would return its pointer.
	EXPECT_EQ(idr_find(&idr_, MAX_ID_BIT + MAX_ID_MASK), nullptr);
	EXPECT_EQ(idr_find(&idr_, INT_MAX), nullptr);
	check();
}

TEST_F(IdrTest, ForEachVisitsInOrderAndStopsOnNonZero)
{
	// Chosen around the layer boundaries: 64 starts a second leaf, 4096 needs a third layer and
	// 300000 a fourth.
	std::vector<int> ids = {3, 64, 65, 4095, 4096, 300000};
	for (int i : ids)
		EXPECT_EQ(get(i), i);
	std::vector<int> seen;
	auto collect = [](int id, void *p, void *data) {
		EXPECT_EQ(p, ptr_of(id));
		static_cast<std::vector<int> *>(data)->push_back(id);
		// The non-zero result ends the walk and becomes the return value of idr_for_each, so 4096
		// and 300000 are not visited.
		return id == 4095 ? 42 : 0;
	};
	EXPECT_EQ(idr_for_each(&idr_, collect, &seen), 42);
	EXPECT_EQ(seen, (std::vector<int>{3, 64, 65, 4095}));
}

TEST_F(IdrTest, RemoveAllFreesEveryLayerAfterTheGracePeriod)
{
	for (int i : {0, 63, 64, 5000, 300000})
		EXPECT_EQ(get(i), i);
	size_t before = live_objects.size();
	idr_remove_all(&idr_);
	EXPECT_EQ(idr_.top, nullptr);
	EXPECT_EQ(idr_.layers, 0);
	EXPECT_EQ(idr_find(&idr_, 64), nullptr);
	EXPECT_EQ(live_objects.size(), before) << "freed before the grace period";
	end_grace_period();
	// The layers of the tree are gone; what is still live is only the idr's own stock, which
	// idr_destroy then frees.
	EXPECT_EQ((long)live_objects.size(), free_list_length(&idr_));
	idr_destroy(&idr_);
	EXPECT_TRUE(live_objects.empty());
}

TEST_F(IdrTest, EmptiedLayersWaitForTheGracePeriod)
{
	EXPECT_EQ(get(0), 0);
	// 4096 is the first identifier that needs three layers, so removing it empties a whole branch,
	// not just a leaf.
	EXPECT_EQ(get(64 * 64), 64 * 64);
	size_t before = live_objects.size();
	idr_remove(&idr_, 64 * 64);
	EXPECT_EQ(live_objects.size(), before);
	EXPECT_FALSE(rcu_waiting.empty());
	end_grace_period();
	EXPECT_LT(live_objects.size(), before);
	EXPECT_LT(idr_.id_free_cnt, IDR_FREE_MAX);
	check();
}

// The lowest identifier at or above start not in the model.
int model_lowest(const std::map<int, void *> &m, int start)
{
	int id = start;
	// Steps over the run of consecutive keys from start: with keys 3, 4 and 6, a start of 3 gives
	// 5. If start itself is free, it is returned at once.
	for (auto it = m.lower_bound(start); it != m.end() && it->first == id; ++it)
		id++;
	return id;
}

void compare_with_model(idr *idp, const std::map<int, void *> &model, std::mt19937 &rng)
{
	idr_checker c;
	c.run(idp);
	// Ends only this function when it fails, which is why the caller tests HasFatalFailure
	// afterwards.
	ASSERT_EQ(c.found, model);
	// Lookups of present and absent identifiers, and the walks.
	for (int k = 0; k < 8; k++) {
		// Half the probes stay below 4096, where many small starts land; the others cover every
		// non-negative int, including values beyond the tree.
		int probe = (int)(rng() & (k < 4 ? 0xfff : 0x7fffffff));
		auto it = model.find(probe);
		EXPECT_EQ(idr_find(idp, probe), it == model.end() ? nullptr : it->second);
		int next = probe;
		void *p = idr_get_next(idp, &next);
		// The lowest key at or above the probe, the same answer idr_get_next has to give.
		auto lb = model.lower_bound(probe);
		if (lb == model.end()) {
			EXPECT_EQ(p, nullptr);
		} else {
			EXPECT_EQ(next, lb->first);
			EXPECT_EQ(p, lb->second);
		}
	}
}

int random_start(std::mt19937 &rng)
{
	// Mixes crowded low ranges with starts at layer boundaries, near the upper limit and anywhere
	// between, so that the tree keeps growing and shrinking.
	switch (rng() % 6) {
	case 0:
		return 0;
	case 1:
		return (int)(rng() % 200);
	case 2:
		return (int)(rng() % 5000);
	case 3: {
		int shift = IDR_BITS * (int)(1 + rng() % 4);
		// Ranges from three below a boundary to two above it: with a shift of 6, from 61 to 66.
		return (int)((1L << shift) - 3 + rng() % 6);
	}
	case 4:
		// One of the last hundred identifiers, where the search can run out of room.
		return (int)(MAX_ID_BIT - 1 - rng() % 100);
	default:
		return (int)(rng() % MAX_ID_BIT);
	}
}

TEST_F(IdrTest, RandomOperationsMatchAMap)
{
	for (unsigned seed : {1u, 2u, 3u}) {
		std::mt19937 rng(seed);
		std::map<int, void *> model;
		for (int step = 0; step < 1500; step++) {
			unsigned op = rng() % 10;
			// About half the steps allocate, four in ten remove and one in ten replaces. An empty
			// model forces an allocation, so the modulo by its size below cannot divide by zero.
			if (op < 5 || model.empty()) {
				int start = random_start(rng);
				int expect = model_lowest(model, start);
				// Nothing is free from start up to the limit; the step is dropped before anything
				// has changed.
				if (expect >= MAX_ID_BIT)
					continue;
				// Adding 1 keeps the pointer non-null, since a null from idr_find has to mean
				// absent.
				void *p = (void *)(uintptr_t)(8 * (rng() % 100000 + 1));
				ASSERT_EQ(idr_pre_get(&idr_, GFP_KERNEL), 1);
				int id;
				ASSERT_EQ(idr_get_new_above(&idr_, p, start, &id), 0);
				ASSERT_EQ(id, expect) << "seed " << seed << " step " << step;
				model[id] = p;
			} else if (op < 9) {
				auto it = model.begin();
				std::advance(it, rng() % model.size());
				idr_remove(&idr_, it->first);
				model.erase(it);
			} else {
				auto it = model.begin();
				std::advance(it, rng() % model.size());
				void *p = (void *)(uintptr_t)(8 * (rng() % 100000 + 1));
				EXPECT_EQ(idr_replace(&idr_, p, it->first), it->second);
				it->second = p;
			}
			compare_with_model(&idr_, model, rng);
			// Ends grace periods only now and then, so that operations also run while removed
			// layers are still waiting.
			if (rng() % 16 == 0)
				end_grace_period();
			if (HasFatalFailure())
				return;
		}
		EXPECT_EQ(host_log_take(), "");
		idr_remove_all(&idr_);
		end_grace_period();
	}
}

// IDA

class IdaTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { idr_init_cache(); }
	void SetUp() override
	{
		ida_init(&ida_);
		host_log_take();
	}
	void TearDown() override
	{
		// Returns the recorded identifiers one at a time, so ids_ must list everything a test
		// leaves allocated or the tree would still hold layers at the leak check.
		for (int id : ids_)
			ida_remove(&ida_, id);
		ida_destroy(&ida_);
		end_grace_period();
		EXPECT_TRUE(live_objects.empty());
		live_objects.clear();
	}
	int get(int start)
	{
		int id = -1;
		EXPECT_EQ(ida_pre_get(&ida_, GFP_KERNEL), 1);
		EXPECT_EQ(ida_get_new_above(&ida_, start, &id), 0) << start;
		if (id >= 0)
			ids_.insert(id);
		return id;
	}
	void put(int id)
	{
		ida_remove(&ida_, id);
		ids_.erase(id);
	}
	ida_bitmap *bitmap_of(int id)
	{
		idr_layer *p = ida_.idr.top;
		// The tree is indexed by bitmap, not by identifier: 2000 is in bitmap 2 at bit 80, that is
		// bit 16 of word 1. Meant for identifiers within the tree's height, or for an empty tree.
		int idr_id = id / IDA_BITMAP_BITS;
		for (int l = ida_.idr.layers - 1; l > 0 && p; l--)
			p = p->ary[(idr_id >> (IDR_BITS * l)) & IDR_MASK];
		return p ? (ida_bitmap *)p->ary[idr_id & IDR_MASK] : nullptr;
	}
	// The tree holds exactly ids_, and every bitmap agrees with its count
	// and with the "full" mark of its leaf slot.
	void check()
	{
		idr_checker c;
		c.ida_leaves = true;
		c.run(&ida_.idr);
		long total = walk(ida_.idr.top, ida_.idr.layers - 1);
		// Equal totals, together with the loop below finding each expected bit set, show that the
		// tree holds nothing beyond ids_.
		EXPECT_EQ(total, (long)ids_.size());
		for (int id : ids_) {
			ida_bitmap *b = bitmap_of(id);
			int bit = id % IDA_BITMAP_BITS;
			ASSERT_TRUE(b && ((b->bitmap[bit / 64] >> (bit % 64)) & 1)) << "lost " << id;
		}
	}
	long walk(idr_layer *p, int height)
	{
		long total = 0;
		// A null layer adds nothing, which covers both missing subtrees and an empty tree, where
		// the height passed in is -1.
		for (int i = 0; p && i < IDR_SIZE; i++) {
			if (height > 0) {
				total += walk(p->ary[i], height - 1);
				continue;
			}
			auto *b = (ida_bitmap *)p->ary[i];
			if (!b)
				continue;
			long busy = 0;
			for (unsigned long w : b->bitmap)
				busy += __builtin_popcountl(w);
			EXPECT_EQ(b->nr_busy, busy);
			EXPECT_GT(busy, 0) << "empty bitmap kept in the tree";
			// The leaf bit must be set exactly when all the bitmap's bits are used: set too early
			// it hides free identifiers, left clear it sends the search into a full bitmap.
			EXPECT_EQ((p->bitmap >> i) & 1, busy == IDA_BITMAP_BITS ? 1UL : 0UL);
			total += busy;
		}
		return total;
	}
	ida ida_;
	std::set<int> ids_;
};

TEST_F(IdaTest, SecondBitmapStartsAt960)
{
	EXPECT_EQ(get(959), 959);
	// 959 is the last bit of the first bitmap, so the same start now has to cross into the second.
	EXPECT_EQ(get(959), 960);
	EXPECT_NE(bitmap_of(959), bitmap_of(960));
	EXPECT_EQ(get(0), 0);
	check();
}

TEST_F(IdaTest, LastIdentifierOfABitmapReturnsItAsTheSpare)
{
	EXPECT_EQ(get(2000), 2000);
	ida_bitmap *b = bitmap_of(2000);
	ASSERT_NE(b, nullptr);
	// ida_pre_get filled the spare slot again; empty it to see the bitmap kept.
	kfree(ida_.free_bitmap);
	ida_.free_bitmap = nullptr;
	put(2000);
	EXPECT_EQ(bitmap_of(2000), nullptr);
	EXPECT_EQ(ida_.free_bitmap, b);
	EXPECT_EQ(ida_.idr.top, nullptr);
	EXPECT_EQ(host_log_take(), "");
}

TEST_F(IdaTest, RemovingWhatIsNotAllocatedWarns)
{
	ida_remove(&ida_, 5);
	EXPECT_EQ(host_log_take(), "<4>ida_remove called for id=5 which is not allocated.\n");
	EXPECT_EQ(get(0), 0);
	// With only 0 allocated, 1 and 959 are clear bits of an existing bitmap, 960 has no bitmap, 1
	// << 20 is bitmap 1092, beyond the tree, and -3 is negative.
	for (int id : {1, 959, 960, 1 << 20, -3})
		ida_remove(&ida_, id);
	EXPECT_EQ(host_log_take(),
		  "<4>ida_remove called for id=1 which is not allocated.\n"
		  "<4>ida_remove called for id=959 which is not allocated.\n"
		  "<4>ida_remove called for id=960 which is not allocated.\n"
		  "<4>ida_remove called for id=1048576 which is not allocated.\n"
		  "<4>ida_remove called for id=-3 which is not allocated.\n");
	check();
}

TEST_F(IdaTest, NeedsPreallocation)
{
	int id;
	EXPECT_EQ(ida_get_new(&ida_, &id), -EAGAIN);
	// There is still no stock here, so a negative start is refused with -EINVAL ahead of the
	// -EAGAIN for missing layers.
	EXPECT_EQ(ida_get_new_above(&ida_, -1, &id), -EINVAL);
}

TEST_F(IdaTest, IdentifiersEndAtIntMax)
{
	EXPECT_EQ(get(INT_MAX), INT_MAX);
	EXPECT_EQ(get(INT_MAX - 1), INT_MAX - 1);
	int id = -5;
	ASSERT_EQ(ida_pre_get(&ida_, GFP_KERNEL), 1);
	// The last bitmap starts at 2147483520 and INT_MAX is its bit 127. The bits after that are
	// free but stand for values no int can hold, so the search must fail here.
	EXPECT_EQ(ida_get_new_above(&ida_, INT_MAX, &id), -ENOSPC);
	EXPECT_EQ(id, -5);
	check();
}

TEST_F(IdaTest, RandomOperationsMatchASet)
{
	std::mt19937 rng(7);
	for (int step = 0; step < 6000; step++) {
		if (rng() % 3 != 0 || ids_.empty()) {
			// Starts below 3000 crowd a few bitmaps, while those up to 200000 spread over some two
			// hundred and so need a second tree layer.
			int start = rng() % 2 ? (int)(rng() % 3000) : (int)(rng() % 200000);
			int expect = start;
			while (ids_.count(expect))
				expect++;
			ASSERT_EQ(get(start), expect) << "step " << step;
		} else {
			auto it = ids_.begin();
			std::advance(it, rng() % ids_.size());
			put(*it);
		}
		check();
		if (HasFatalFailure())
			return;
		// An ida gives back preallocated layers eagerly.
		EXPECT_LT(ida_.idr.id_free_cnt, IDR_FREE_MAX);
		if (rng() % 8 == 0)
			end_grace_period();
	}
	EXPECT_EQ(host_log_take(), "");
}

// Fill one bitmap completely: the leaf marks it full and the search moves on.
TEST_F(IdaTest, FullBitmapIsSkipped)
{
	for (int i = 0; i < IDA_BITMAP_BITS; i++)
		ASSERT_EQ(get(0), i);
	EXPECT_EQ(get(0), IDA_BITMAP_BITS);
	// Freeing one bit must also clear the leaf's full mark; if it stayed set, the next search
	// would pass this bitmap by and return 961.
	put(17);
	EXPECT_EQ(get(0), 17);
	check();
}

} // namespace
