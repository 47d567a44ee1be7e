// The LRU lists and page vectors over a simulated node: batching through
// the per-CPU add vectors, the two-touch promotion, rotation, and the
// release paths that take pages off their lists and free them.
#include "mm_sim.h"
#include "vorix/page-flags.h"
#include "vorix/pagevec.h"
#include "vorix/swap.h"
#include "vorix/vmstat.h"

// What mm/swap.cc needs of the page cache and reclaim, for pages that
// belong to no mapping.
extern "C" {
// Runs the LRU code on pages from the simulated node and checks page flags, zone counters, list
// order and free counts. The definitions here give that code a page cache that finds nothing and a
// per-CPU work call that runs in place. Pages enter through the add vector of the processor named
// by sim::cpu and reach a zone list when the vector fills or is drained, so the tests drain before
// they read lists or counters. The fixture boots the node before a test, then drains and checks it
// afterwards.
unsigned find_get_pages(address_space *, unsigned long, unsigned, page **) { return 0; }
unsigned find_get_pages_tag(address_space *, unsigned long *, int, unsigned, page **) { return 0; }
int try_to_release_page(page *, gfp_t) { return 0; }
int trylock_page(page *p) { return !test_and_set_bit(PG_locked, &p->flags); }
void unlock_page(page *p) { clear_bit(PG_locked, &p->flags); }
int page_evictable(page *p, vm_area_struct *) { return !PageMlocked(p); }
// Calls fn in turn on the calling thread, with sim::cpu set to the processor it should see, so the
// work is finished on return. The callback gets a null work item and must not use it.
int schedule_on_each_cpu(void (*fn)(work_item *))
{
	int saved = sim::cpu;
	for (int c = 0; c < sim::nr_cpus; c++) {
		sim::cpu = c;
		fn(nullptr);
	}
	sim::cpu = saved;
	return 0;
}
}

namespace {

// Walks the links and leaves out the head, which gives a count independent of the zone counters it
// is compared with.
int list_length(list_head *l)
{
	int n = 0;
	list_head *p;
	list_for_each(p, l)
		n++;
	return n;
}

struct LruTest : ::testing::Test {
	void SetUp() override { sim::boot(); }
	// Drains first, because a page still in a vector is on no list yet holds a reference.
	void TearDown() override
	{
		(void)lru_add_drain_all();
		EXPECT_TRUE(sim::check_all());
	}
	page *new_page(bool anon = false)
	{
		page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
		EXPECT_NE(p, nullptr);
		// The non-atomic setter is enough while no other code knows the page.
		if (anon)
			__SetPageSwapBacked(p);
		return p;
	}
	struct zone *zone() { return zone_of_page(); }
	struct zone *zone_of_page() { return sim::zone_of(ZONE_NORMAL); }
	// Exact counts: fold every processor's outstanding deltas first.
	unsigned long count(struct zone *z, enum zone_stat_item i)
	{
		for (int c = 0; c < sim::nr_cpus; c++)
			refresh_cpu_vm_stats(c);
		return zone_page_state(z, i);
	}
	// Sums the processors' raw counters. Tests compare the sum with absolute numbers, so they
	// depend on the fresh start made in SetUp().
	unsigned long events(enum vm_event_item e)
	{
		unsigned long n = 0;
		for (int c = 0; c < sim::nr_cpus; c++)
			n += vm_event_states[c].event[e];
		return n;
	}
};

TEST_F(LruTest, AddVectorHoldsPagesUntilFullOrDrained)
{
	page *p[PAGEVEC_SIZE];
	struct zone *z = nullptr;
	for (int i = 0; i < PAGEVEC_SIZE - 1; i++) {
		p[i] = new_page();
		z = page_zone(p[i]);
		lru_cache_add_lru(p[i], LRU_INACTIVE_FILE);
		EXPECT_FALSE(PageLRU(p[i]));
	}
	// The seven waiting pages are not counted yet, so the eighth raises the counter by eight, not
	// by one.
	unsigned long before = count(z, NR_INACTIVE_FILE);
	// The eighth page fills the vector: all eight go on the list at once.
	p[PAGEVEC_SIZE - 1] = new_page();
	lru_cache_add_lru(p[PAGEVEC_SIZE - 1], LRU_INACTIVE_FILE);
	for (page *q : p)
		EXPECT_TRUE(PageLRU(q));
	EXPECT_EQ(count(z, NR_INACTIVE_FILE), before + PAGEVEC_SIZE);

	page *extra = new_page();
	lru_cache_add_lru(extra, LRU_INACTIVE_FILE);
	EXPECT_FALSE(PageLRU(extra));
	lru_add_drain();
	EXPECT_TRUE(PageLRU(extra));
	EXPECT_EQ(page_count(extra), 1);	// the vector's reference is gone

	// Freed pages can wait in per-CPU free lists, outside NR_FREE_PAGES. Emptying those before
	// both readings makes the difference exactly the nine pages put below.
	drain_all_pages();
	unsigned long free_before = count(z, NR_FREE_PAGES);
	for (page *q : p)
		put_page(q);
	put_page(extra);
	drain_all_pages();
	EXPECT_EQ(count(z, NR_INACTIVE_FILE), before);
	EXPECT_EQ(count(z, NR_FREE_PAGES), free_before + PAGEVEC_SIZE + 1);
}

TEST_F(LruTest, SecondTouchActivates)
{
	page *p = new_page();
	struct zone *z = page_zone(p);
	lru_cache_add_lru(p, LRU_INACTIVE_FILE);
	lru_add_drain();
	unsigned long inactive = count(z, NR_INACTIVE_FILE), active = count(z, NR_ACTIVE_FILE);

	// The first touch of an inactive page just sets the referenced flag. The second finds it set,
	// moves the page to the active list and clears the flag again.
	mark_page_accessed(p);
	EXPECT_TRUE(PageReferenced(p));
	EXPECT_FALSE(PageActive(p));
	mark_page_accessed(p);
	EXPECT_TRUE(PageActive(p));
	EXPECT_FALSE(PageReferenced(p));
	EXPECT_EQ(count(z, NR_INACTIVE_FILE), inactive - 1);
	EXPECT_EQ(count(z, NR_ACTIVE_FILE), active + 1);
	// Index 1 is the file side of the reclaim statistics.
	EXPECT_EQ(z->reclaim_stat.recent_rotated[1], 1u);
	EXPECT_EQ(events(PGACTIVATE), 1u);

	// The last reference takes it off the active list.
	put_page(p);
	EXPECT_EQ(count(z, NR_ACTIVE_FILE), active);
}

TEST_F(LruTest, AnonymousPagesUseTheAnonLists)
{
	page *p = new_page(true);
	struct zone *z = page_zone(p);
	unsigned long before = count(z, NR_INACTIVE_ANON);
	lru_cache_add_lru(p, (enum lru_list)page_lru_base_type(p));
	lru_add_drain();
	EXPECT_EQ(count(z, NR_INACTIVE_ANON), before + 1);
	EXPECT_EQ(page_lru(p), LRU_INACTIVE_ANON);
	put_page(p);
	EXPECT_EQ(count(z, NR_INACTIVE_ANON), before);
}

TEST_F(LruTest, RotateMovesOnlyIdleInactivePagesToTheTail)
{
	page *a = new_page(), *b = new_page(), *dirty = new_page();
	struct zone *z = page_zone(a);
	for (page *p : {a, b, dirty})
		lru_cache_add_lru(p, LRU_INACTIVE_FILE);
	lru_add_drain();
	// The list is circular, so head->prev is the tail, the end that holds the oldest page.
	list_head *list = &z->lru[LRU_INACTIVE_FILE].list;
	// Newest at the head: dirty, b, a.
	EXPECT_EQ(list->prev, &a->lru);

	SetPageDirty(dirty);
	rotate_reclaimable_page(dirty);
	__SetPageLocked(a);
	rotate_reclaimable_page(a);
	__ClearPageLocked(a);
	lru_add_drain();
	EXPECT_EQ(list->prev, &a->lru);	// nor is a dirty or locked page moved
	// Page a was at the tail already, so its position cannot show that it was skipped; the zero
	// event count does.
	EXPECT_EQ(events(PGROTATED), 0u);

	rotate_reclaimable_page(b);
	EXPECT_EQ(list->prev, &a->lru);	// still in the rotate vector
	lru_add_drain();
	EXPECT_EQ(list->prev, &b->lru);
	EXPECT_EQ(events(PGROTATED), 1u);

	ClearPageDirty(dirty);
	for (page *p : {a, b, dirty})
		put_page(p);
}

TEST_F(LruTest, ReleasePagesFreesOnlyPagesReachingZero)
{
	page *pages[20];
	struct zone *z = nullptr;
	// Odd indexes are anonymous, which gives ten pages of each kind. The extra reference on
	// pages[3], an anonymous one, leaves nine of that kind to free.
	for (int i = 0; i < 20; i++) {
		pages[i] = new_page(i % 2);
		z = page_zone(pages[i]);
		lru_cache_add_lru(pages[i], (enum lru_list)page_lru_base_type(pages[i]));
	}
	lru_add_drain();
	get_page(pages[3]);
	unsigned long file = count(z, NR_INACTIVE_FILE), anon = count(z, NR_INACTIVE_ANON);
	release_pages(pages, 20, 0);
	EXPECT_EQ(count(z, NR_INACTIVE_FILE), file - 10);
	EXPECT_EQ(count(z, NR_INACTIVE_ANON), anon - 9);	// pages[3] still held
	EXPECT_TRUE(PageLRU(pages[3]));
	// Compares the links with the counter, which would differ if a page were unlinked without
	// being accounted.
	EXPECT_EQ(list_length(&z->lru[LRU_INACTIVE_ANON].list), (int)count(z, NR_INACTIVE_ANON));
	put_page(pages[3]);
}

// Pages of two zones in turn: the lock (and the counters) follow every
// page to its own zone, and every page reaching zero is freed to it.
TEST_F(LruTest, ReleasePagesAcrossTwoZonesAlternately)
{
	// With vectors of eight this is 19 pages, more than two full vectors: ten at even indexes and
	// nine at odd ones.
	constexpr int n = 2 * PAGEVEC_SIZE + 3;
	page *pages[n];
	for (int i = 0; i < n; i++) {
		pages[i] = alloc_pages((i % 2 ? GFP_DMA32 : GFP_KERNEL) | __GFP_MOVABLE, 0);
		ASSERT_NE(pages[i], nullptr);
		lru_cache_add_lru(pages[i], LRU_INACTIVE_FILE);
	}
	lru_add_drain();
	struct zone *za = page_zone(pages[0]), *zb = page_zone(pages[1]);
	// If both requests were served from one zone, the alternation would test nothing.
	ASSERT_NE(za, zb);
	drain_all_pages();
	unsigned long lru_a = count(za, NR_INACTIVE_FILE), lru_b = count(zb, NR_INACTIVE_FILE);
	unsigned long free_a = count(za, NR_FREE_PAGES), free_b = count(zb, NR_FREE_PAGES);
	release_pages(pages, n, 0);
	drain_all_pages();
	EXPECT_EQ(count(za, NR_INACTIVE_FILE), lru_a - (n + 1) / 2);
	EXPECT_EQ(count(zb, NR_INACTIVE_FILE), lru_b - n / 2);
	for (struct zone *z : {za, zb})
		EXPECT_EQ(list_length(&z->lru[LRU_INACTIVE_FILE].list), (int)count(z, NR_INACTIVE_FILE));
	EXPECT_EQ(count(za, NR_FREE_PAGES), free_a + (n + 1) / 2);
	EXPECT_EQ(count(zb, NR_FREE_PAGES), free_b + n / 2);
}

TEST_F(LruTest, PutPagesListDropsEveryPage)
{
	LIST_HEAD(l);
	page *p = new_page();
	struct zone *z = page_zone(p);
	drain_all_pages();
	unsigned long free_before = count(z, NR_FREE_PAGES);
	list_add(&p->lru, &l);
	page *q = new_page();
	list_add(&q->lru, &l);
	put_pages_list(&l);
	EXPECT_TRUE(list_empty(&l));
	drain_all_pages();
	// The count was read with p allocated and q not. Allocating and freeing q cancels out, so the
	// net gain is p alone.
	EXPECT_EQ(count(z, NR_FREE_PAGES), free_before + 1);
}

TEST_F(LruTest, DrainAllEmptiesEveryProcessorsVectors)
{
	page *p0 = new_page();
	lru_cache_add_lru(p0, LRU_INACTIVE_FILE);
	// Puts p1 in the other processor's vector. Draining just the current processor would leave it
	// there.
	sim::cpu = 1;
	page *p1 = new_page();
	lru_cache_add_lru(p1, LRU_INACTIVE_FILE);
	sim::cpu = 0;
	EXPECT_FALSE(PageLRU(p0) || PageLRU(p1));
	(void)lru_add_drain_all();
	EXPECT_TRUE(PageLRU(p0) && PageLRU(p1));
	put_page(p0);
	put_page(p1);
}

}  // namespace
