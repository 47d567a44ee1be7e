// The object allocator over a fake page source: cache geometry, merging,
// the kmalloc classes, slab state changes and alloc/free storms.
#include <map>
#include <random>
#include <vector>
#include "host_support.h"
#include "slub_pages.h"
#include "vorix/notifier.h"
#include "vx_libc.h"

// Checks the object allocator at two levels. The geometry tests hand single zeroed kmem_cache
// structures to calculate_sizes and need no running allocator. The tests on the Slub fixture share
// one allocator, booted once, and its general caches carry state from test to test. They therefore
// destroy what they create, switch processors through fake::cpu, make page requests fail through
// fake::fail_orders_from, and look for leaks by comparing fake::free_frames before and after a
// settle.
static void ctor_nop(void *) {}

// One row: the first five fields are inputs, the want_ fields the expected result. A true ctor
// installs ctor_nop, and cpus goes into nr_cpu_ids, since the slab order depends on it.
struct geometry_case {
	int size, align;
	unsigned long flags;
	bool ctor;
	unsigned cpus;
	int want_size, want_offset, want_align, want_order, want_objects;
};

// Sizes are strides. 24 bytes with a constructor may not hold the free pointer inside the object,
// so it goes to offset 24 and the stride grows to 32, giving 4096 / 32 = 128 objects. An alignment
// of 3 is raised to 8. The two 256-byte rows differ only in processors: with 8 the slab grows from
// 16 to 32 objects.
static const geometry_case geometry_cases[] = {
	{8, 0, 0, false, 1, 8, 0, 8, 0, 512},
	{13, 0, 0, false, 1, 16, 0, 8, 0, 256},
	{100, 0, SLAB_HWCACHE_ALIGN, false, 1, 128, 0, 64, 0, 32},
	{20, 0, SLAB_HWCACHE_ALIGN, false, 1, 32, 0, 32, 0, 128},
	{24, 0, 0, true, 1, 32, 24, 8, 0, 128},
	{40, 32, 0, false, 1, 64, 0, 32, 0, 64},
	{40, 3, 0, false, 1, 40, 0, 8, 0, 102},
	{256, 0, 0, false, 1, 256, 0, 8, 0, 16},
	{256, 0, 0, false, 8, 256, 0, 8, 1, 32},
	{1000, 0, 0, false, 1, 1000, 0, 8, 1, 8},
	{3000, 0, 0, false, 1, 3000, 0, 8, 3, 10},
	{4096, 0, 0, false, 1, 4096, 0, 8, 3, 8},
	{8192, 0, 0, false, 1, 8192, 0, 8, 3, 4},
	{8, 0, SLAB_RED_ZONE, false, 1, 24, 0, 8, 0, 170},
	{64, 0, SLAB_DESTROY_BY_RCU, false, 1, 72, 64, 8, 0, 56},
	{64, 0, SLAB_POISON, false, 1, 72, 64, 8, 0, 56},
	{64, 0, SLAB_STORE_USER, false, 1, 112, 0, 8, 0, 36},
	{40000, 0, 0, false, 1, 40000, 0, 8, 4, 1},
};

TEST(SlubGeometry, SizesAlignmentsAndOrders)
{
	for (const auto &c : geometry_cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size << " flags " << std::hex << c.flags
						<< std::dec << " cpus " << c.cpus);
		// Must be set before calculate_sizes, which reads it when choosing the order.
		nr_cpu_ids = c.cpus;
		kmem_cache s{};
		s.objsize = c.size;
		s.align = c.align;
		s.flags = c.flags;
		s.ctor = c.ctor ? ctor_nop : nullptr;
		ASSERT_TRUE(calculate_sizes(&s, -1));
		EXPECT_EQ(s.size, c.want_size);
		EXPECT_EQ(s.offset, c.want_offset);
		EXPECT_EQ(s.align, c.want_align);
		EXPECT_EQ(oo_order(s.oo), c.want_order);
		EXPECT_EQ(oo_objects(s.oo), c.want_objects);
		// The fallback order holds at least one object and never exceeds the chosen one.
		EXPECT_GE(oo_objects(s.min), 1);
		EXPECT_LE(oo_order(s.min), oo_order(s.oo));
		// Slabs of more than one page must be compound pages, so that an address in a tail page
		// still leads to the head page holding the slab's state. A one-page slab needs no such
		// flag.
		EXPECT_EQ((s.allocflags & __GFP_COMP) != 0, c.want_order > 0);
		// Leftover of the chosen order stays within the coarsest waste fraction.
		unsigned long slab = PAGE_SIZE << oo_order(s.oo);
		// A slab of one object is exempt: the 40000-byte row leaves 25536 of 65536 bytes unused,
		// well over a quarter.
		if (oo_objects(s.oo) > 1) {
			EXPECT_LE(slab % s.size, slab / 4);
		}
	}
	nr_cpu_ids = 1;
}

// The sysfs layout switches recompute a live cache's geometry: dropping a
// flag that moved the free pointer out of the object must give the layout
// a fresh cache would have, with the pointer inside the object's stride.
TEST(SlubGeometry, RecomputedLayoutDropsWhatTheFlagAdded)
{
	// Each flag here moves the free pointer behind the object. {64, SLAB_POISON} first gets stride
	// 72 and offset 64, and must return to 64 and 0 once the flag is cleared.
	static const std::pair<int, unsigned long> cases[] = {
		{100, SLAB_POISON}, {64, SLAB_POISON}, {8, SLAB_POISON | SLAB_RED_ZONE},
		{40, SLAB_POISON | SLAB_STORE_USER}, {200, SLAB_DESTROY_BY_RCU},
	};
	nr_cpu_ids = 1;
	for (auto [size, flag] : cases) {
		SCOPED_TRACE(testing::Message() << "size " << size << " flags " << std::hex << flag);
		kmem_cache fresh{};
		fresh.objsize = size;
		ASSERT_TRUE(calculate_sizes(&fresh, -1));
		kmem_cache s{};
		s.objsize = size;
		s.flags = flag;
		ASSERT_TRUE(calculate_sizes(&s, -1));
		// The second computation runs on the same structure, so size, offset and align still hold
		// the first result when it starts. A value carried over from there would show up as a
		// difference from fresh.
		s.flags = 0;
		ASSERT_TRUE(calculate_sizes(&s, -1));
		EXPECT_EQ(s.offset, fresh.offset);
		EXPECT_EQ(s.size, fresh.size);
		EXPECT_EQ(s.inuse, fresh.inuse);
		// oo.x packs order and object count in one word, so this compares both.
		EXPECT_EQ(s.oo.x, fresh.oo.x);
		EXPECT_LE(s.offset + (int)sizeof(void *), s.size);
	}
}

// The limits are globals that outlive the test. It ends with slub_max_order at 3 and
// slub_min_objects at 0, and later tests run with these values.
TEST(SlubGeometry, OrderLimits)
{
	nr_cpu_ids = 1;
	slub_max_order = 0;
	EXPECT_EQ(calculate_order(256), 0);
	EXPECT_EQ(calculate_order(3000), 0);	// one object per page is accepted
	EXPECT_EQ(calculate_order(5000), 1);	// past the limit, the smallest order that holds one
	slub_max_order = 3;
	slub_min_objects = 2;
	// Two 2048-byte objects fill one page exactly, so the minimum of two is met at order 0 with no
	// waste.
	EXPECT_EQ(calculate_order(2048), 0);
	slub_min_objects = 0;
	EXPECT_LT(calculate_order(1 << 27), 0);	// no block is that large
}

// An index is the power of two of its class, 8 bytes being 3 and 4096 being 12, except that 1 and
// 2 stand for the 96- and 192-byte classes in between. The cases sit on both sides of the class
// limits: 96 still gives 1, 97 gives 7.
TEST(SlubGeometry, KmallocClasses)
{
	static const std::pair<size_t, int> cases[] = {
		{1, 3}, {8, 3}, {9, 4}, {16, 4}, {17, 5}, {33, 6}, {64, 6}, {65, 1}, {96, 1},
		{97, 7}, {128, 7}, {129, 2}, {192, 2}, {193, 8}, {256, 8}, {257, 9},
		{4096, 12}, {4097, 13}, {8192, 13},
	};
	for (auto [size, index] : cases)
		EXPECT_EQ(kmalloc_index(size), index) << size;
}

// The allocator is never torn down between tests, so what one leaves behind, such as an opened DMA
// cache, is seen by those after it.
class Slub : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The page source has to be ready before kmem_cache_init, which takes its first slabs from
		// it.
		fake::reset();
		fake::nr_cpus = 2;
		nr_cpu_ids = 3;	// the third comes and goes by hotplug
		kmem_cache_init();
	}
	// Undoes what a test that stopped early may have left: a switched processor, failing page
	// requests (99 is above every order asked for) and log text that a later search would find.
	void SetUp() override
	{
		fake::cpu = 0;
		fake::fail_orders_from = 99;
		host_log_take();
	}
	// Gives every processor's current slab back and discards empty slabs.
	static void settle()
	{
		for (int i = 1; i <= KMALLOC_MAX_CLASS; i++)
			ASSERT_EQ(kmem_cache_shrink(&kmalloc_caches[i]), 0);
	}
	// A slab kept by a processor counts as used although all its objects are free. Two counts are
	// therefore comparable only if both were taken after a settle.
	static unsigned long frames_after_settle()
	{
		settle();
		return fake::free_frames;
	}
};

TEST_F(Slub, BootStateAndMessage)
{
	EXPECT_TRUE(slab_is_available());
	EXPECT_STREQ(kmalloc_caches[1].name, "kmalloc-96");
	EXPECT_STREQ(kmalloc_caches[2].name, "kmalloc-192");
	EXPECT_STREQ(kmalloc_caches[13].name, "kmalloc-8192");
	EXPECT_EQ(kmalloc_caches[3].size, 8);
}

TEST_F(Slub, KmallocSizesAndLargeBlocks)
{
	// A request for zero bytes gets a marker that is neither null nor usable memory; kfree and
	// ksize must recognise it before they look up a page.
	EXPECT_EQ(__kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);

	static const std::pair<size_t, size_t> usable[] = {
		{1, 8}, {65, 96}, {96, 96}, {97, 128}, {193, 256}, {8192, 8192},
	};
	for (auto [size, want] : usable) {
		void *p = kmalloc(size, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(ksize(p), want) << size;
		kfree(p);
	}

	unsigned long before = frames_after_settle();
	// One byte more than the largest class goes straight to the page source. It needs three pages
	// and gets the next power of two, four, which kfree returns at once without a settle.
	void *big = kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(ksize(big), 4 * PAGE_SIZE);
	EXPECT_EQ(fake::free_frames, before - 4);
	kfree(big);
	EXPECT_EQ(fake::free_frames, before);
}

TEST_F(Slub, ZeroingAndDma)
{
	char *p = (char *)kmalloc(200, GFP_KERNEL);
	// A 200-byte request gets a 256-byte object. Filling all of it leaves dirty memory for
	// kzalloc, which is likely to get the just freed object back.
	vx_memset(p, 0xab, 256);
	kfree(p);
	char *z = (char *)kzalloc(200, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(z[i], 0);
	kfree(z);

	// 100 bytes fall into class 7, whose DMA cache is made by the first request that needs it.
	void *d = kmalloc(100, GFP_KERNEL | __GFP_DMA);
	ASSERT_NE(d, nullptr);
	ASSERT_NE(kmalloc_caches_dma[7], nullptr);
	EXPECT_STREQ(kmalloc_caches_dma[7]->name, "kmalloc_dma-128");
	EXPECT_TRUE(kmalloc_caches_dma[7]->allocflags & __GFP_DMA);
	EXPECT_EQ(virt_to_page(d)->slab, kmalloc_caches_dma[7]);
	kfree(d);
}


// Once the processors' record pools are used up, opening a cache takes its
// records from kmalloc: those of a new DMA cache must not be DMA requests,
// which would make another DMA cache under the slub lock held already.
TEST_F(Slub, DmaCacheOpensAfterTheRecordPoolsRanOut)
{
	// Holds only while no earlier test has asked for DMA memory of these sizes. Class 8 serves the
	// 200-byte requests below; class 6 has to stay unopened to the end.
	ASSERT_EQ(kmalloc_caches_dma[6], nullptr);
	ASSERT_EQ(kmalloc_caches_dma[8], nullptr);
	std::vector<kmem_cache *> filler;
	for (int i = 0; i < 100; i++) {
		// The constructor keeps these caches from being merged, so each of the hundred uses up
		// records of its own. Without it they could share one cache and the pools would not run
		// out.
		kmem_cache *s = kmem_cache_create("pool-filler", 64, 0, 0, ctor_nop);
		ASSERT_NE(s, nullptr);
		filler.push_back(s);
	}

	// The first pass opens the class 8 cache; the atomic one finds it open.
	for (gfp_t gfp : {GFP_KERNEL | __GFP_DMA, GFP_ATOMIC | __GFP_DMA}) {
		void *d = kmalloc(200, gfp);
		ASSERT_NE(d, nullptr);
		ASSERT_NE(kmalloc_caches_dma[8], nullptr);
		EXPECT_EQ(virt_to_page(d)->slab, kmalloc_caches_dma[8]);
		kfree(d);
	}
	// Records requested as DMA memory would have opened this class.
	EXPECT_EQ(kmalloc_caches_dma[6], nullptr);

	for (kmem_cache *s : filler)
		kmem_cache_destroy(s);
}
TEST_F(Slub, MergingWithGeneralCaches)
{
	// The request matches the general 64-byte cache, so that cache itself is returned with one
	// more reference. 60 bytes round up to the same stride and join it too, while a constructor or
	// a different reclaim flag prevents sharing.
	kmem_cache *a = kmem_cache_create("merge-a", 64, 0, 0, nullptr);
	EXPECT_EQ(a, &kmalloc_caches[6]);
	EXPECT_EQ(a->refcount, 2);
	kmem_cache *b = kmem_cache_create("merge-b", 60, 0, 0, nullptr);
	EXPECT_EQ(b, a);
	EXPECT_EQ(a->refcount, 3);
	kmem_cache *c = kmem_cache_create("merge-c", 64, 0, 0, ctor_nop);
	ASSERT_NE(c, nullptr);
	EXPECT_NE(c, a);
	kmem_cache *d = kmem_cache_create("merge-d", 64, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	EXPECT_NE(d, a);
	kmem_cache_destroy(d);
	kmem_cache_destroy(c);
	// b and a are both the general cache, so these calls only drop references, from 3 back to the
	// 1 held since boot.
	kmem_cache_destroy(b);
	kmem_cache_destroy(a);
	EXPECT_EQ(kmalloc_caches[6].refcount, 1);
	EXPECT_EQ(kmem_cache_create(nullptr, 64, 0, 0, nullptr), nullptr);
}

TEST_F(Slub, ConstructorRunsOncePerObject)
{
	// Static because the constructor is a plain function pointer, and only a lambda without
	// captures converts to one.
	static int runs;
	runs = 0;
	kmem_cache *s = kmem_cache_create("ctor", 24, 0, 0, [](void *p) {
		runs++;
		*(int *)p = 7;
	});
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->offset, 24);
	std::vector<int *> objs;
	for (int i = 0; i < 300; i++) {
		int *o = (int *)kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(*o, 7);
		objs.push_back(o);
	}
	// The constructor runs for whole slabs when they are made, not at each allocation. With 128
	// objects to a slab, 300 objects need three slabs and so 384 runs.
	EXPECT_EQ(runs, 3 * oo_objects(s->oo));
	for (int *o : objs)
		kmem_cache_free(s, o);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 0);
	kmem_cache_destroy(s);
	EXPECT_EQ(host_log_take().find("still has objects"), std::string::npos);
}

TEST_F(Slub, SlabStates)
{
	unsigned long before = frames_after_settle();
	kmem_cache *s = kmem_cache_create("states", 512, 0, 0, ctor_nop);	// unmerged
	ASSERT_NE(s, nullptr);
	int per = oo_objects(s->oo);
	std::vector<void *> first, second;
	for (int i = 0; i < per; i++)
		first.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	for (int i = 0; i < per; i++)
		second.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	// The first slab is full and on no list; the second is current.
	EXPECT_EQ(s->node.nr_partial, 0u);
	page *p1 = virt_to_page(first[0]);
	EXPECT_FALSE(PageActive(p1));
	// A free to a full, non-current slab puts it on the partial list.
	kmem_cache_free(s, first[0]);
	EXPECT_EQ(s->node.nr_partial, 1u);
	EXPECT_EQ(p1->inuse, per - 1);
	// Freeing its last object discards it even with a short partial list.
	for (int i = 1; i < per; i++)
		kmem_cache_free(s, first[i]);
	EXPECT_EQ(s->node.nr_partial, 0u);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 1);
	// Frees from another processor go to the slab, not to its record.
	fake::cpu = 1;
	kmem_cache_free(s, second[0]);
	fake::cpu = 0;
	// Processor 0's own free list is used up, so the allocation falls back to the slab's list,
	// where the other processor's free has put this object.
	void *again = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(again, second[0]);
	for (void *o : second)
		kmem_cache_free(s, o);
	// An empty current slab is kept on deactivation while the list is short.
	flush_all(s);
	EXPECT_EQ(s->node.nr_partial, 1u);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 1);
	kmem_cache_destroy(s);
	EXPECT_EQ(frames_after_settle(), before);
	EXPECT_EQ(host_log_take().find("still has objects"), std::string::npos);
}

TEST_F(Slub, FallbackOrderAndOutOfMemory)
{
	kmem_cache *s = kmem_cache_create("fallback", 3000, 0, 0, ctor_nop);
	ASSERT_NE(s, nullptr);
	ASSERT_GT(oo_order(s->oo), 0);
	// Orders of 1 and above fail now, so the slab comes from the fallback order: one page, which
	// holds a single 3008-byte buffer (3000 bytes plus the free pointer).
	fake::fail_orders_from = 1;
	void *o = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(virt_to_page(o)->objects, oo_objects(s->min));
	// The only object of the only slab is taken, so the next allocation needs a new page and
	// cannot get one.
	fake::fail_orders_from = 0;
	void *o2 = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(o2, nullptr);
	std::string log = host_log_take();
	EXPECT_NE(log.find("SLUB: Unable to allocate memory on node -1"), std::string::npos) << log;
	EXPECT_NE(log.find("cache: fallback, object size: 3000, buffer size: 3008"), std::string::npos);
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_EQ(host_log_take().find("Unable"), std::string::npos);
	fake::fail_orders_from = 99;
	kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST_F(Slub, DestroyWithLiveObjectsReports)
{
	kmem_cache *s = kmem_cache_create("leaky", 128, 0, 0, ctor_nop);
	ASSERT_NE(s, nullptr);
	// Stays allocated on purpose. Its slab is never returned, which is why tests that compare
	// frame counts take their own starting value.
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
	std::string log = host_log_take();
	EXPECT_NE(log.find("Objects remaining on kmem_cache_close()"), std::string::npos) << log;
	EXPECT_NE(log.find("<3>SLUB leaky: kmem_cache_destroy called for cache that still has objects."),
		  std::string::npos);
	// The slab keeps naming the cache, which stays valid.
	EXPECT_EQ(virt_to_page(a)->slab, s);
}

TEST_F(Slub, RcuCacheFreesSlabsThroughCallback)
{
	unsigned long before = frames_after_settle();
	kmem_cache *s = kmem_cache_create("rcu", 64, 0, SLAB_DESTROY_BY_RCU, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_NE(s, &kmalloc_caches[6]);
	std::vector<void *> objs;
	for (int i = 0; i < 200; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	// The stride is 72, but only 64 bytes are usable: the free pointer lies behind the object, and
	// writing over it would break the free list.
	EXPECT_EQ(ksize(objs[0]), 64u);
	for (void *o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
	EXPECT_EQ(frames_after_settle(), before);
}

TEST_F(Slub, StormAcrossCachesAndProcessors)
{
	unsigned long before = frames_after_settle();
	kmem_cache *own[] = {
		kmem_cache_create("storm-a", 40, 0, SLAB_HWCACHE_ALIGN, nullptr),
		kmem_cache_create("storm-b", 700, 0, 0, ctor_nop),
		kmem_cache_create("storm-c", 24, 0, SLAB_DESTROY_BY_RCU, nullptr),
	};
	for (auto *s : own)
		ASSERT_NE(s, nullptr);

	struct live {
		size_t len;
		kmem_cache *cache;	// null for kmalloc
		unsigned char tag;
	};
	std::map<char *, live> objs;
	// The fixed seed makes each run take the same steps, so a failure can be repeated.
	std::mt19937 rng(12345);
	static const size_t sizes[] = {1, 8, 17, 64, 90, 120, 150, 200, 500, 1024, 2000, 4000, 8192, 9000};

	// Checks that every byte still holds the object's tag before freeing it, so a write through
	// another object or by the allocator itself is noticed.
	auto check_and_free = [&](std::map<char *, live>::iterator it) {
		for (size_t i = 0; i < it->second.len; i++)
			ASSERT_EQ((unsigned char)it->first[i], it->second.tag) << "object corrupted";
		if (it->second.cache)
			kmem_cache_free(it->second.cache, it->first);
		else
			kfree(it->first);
		objs.erase(it);
	};

	for (int step = 0; step < 40000; step++) {
		// Chosen anew at each step, so many objects are freed on another processor than the one
		// that allocated them.
		fake::cpu = (int)(rng() % 2);
		// With 55 allocations to 45 frees the live set grows towards its cap of 1500, where only
		// frees remain possible.
		if (objs.size() < 1500 && (objs.empty() || rng() % 100 < 55)) {
			live l{};
			char *p;
			unsigned pick = rng() % 20;
			if (pick < 3) {
				l.cache = own[pick];
				l.len = kmem_cache_size(l.cache);
				p = (char *)kmem_cache_alloc(l.cache, GFP_KERNEL);
			} else {
				l.len = sizes[rng() % std::size(sizes)];
				p = (char *)kmalloc(l.len, GFP_KERNEL);
				if (p) {
					ASSERT_GE(ksize(p), l.len);
				}
			}
			ASSERT_NE(p, nullptr);
			// No live object may overlap the new one.
			auto next = objs.lower_bound(p);
			// The map is sorted by address and its objects do not overlap, so the two neighbours
			// are enough. An address handed out twice is found as next, and p + l.len is then
			// greater than next->first.
			if (next != objs.end()) {
				ASSERT_LE(p + l.len, next->first) << "handed out twice";
			}
			if (next != objs.begin()) {
				auto prev = std::prev(next);
				ASSERT_LE(prev->first + prev->second.len, p) << "handed out twice";
			}
			l.tag = (unsigned char)rng();
			vx_memset(p, l.tag, l.len);
			objs[p] = l;
		} else {
			auto it = objs.begin();
			std::advance(it, rng() % objs.size());
			check_and_free(it);
		}
		if (step % 5000 == 0) {
			// Slab counts agree with the objects each cache holds.
			for (int i = 1; i <= KMALLOC_MAX_CLASS; i++) {
				kmem_cache *s = &kmalloc_caches[i];
				// Holds because no page request is made to fail here: a slab of the fallback order
				// would have fewer objects than oo_objects(s->oo).
				EXPECT_EQ(atomic64_read(&s->node.total_objects),
					  atomic64_read(&s->node.nr_slabs) * oo_objects(s->oo));
			}
		}
	}
	while (!objs.empty())
		check_and_free(objs.begin());
	fake::cpu = 0;
	for (auto *s : own)
		kmem_cache_destroy(s);
	EXPECT_EQ(frames_after_settle(), before);
	EXPECT_EQ(host_log_take().find("still has objects"), std::string::npos);
}

TEST_F(Slub, DuplicationHelpers)
{
	char *s = kstrndup("abcdef", 3, GFP_KERNEL);
	EXPECT_STREQ(s, "abc");
	kfree(s);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(kstrndup(nullptr, 3, GFP_KERNEL), nullptr);
	s = kstrdup("hello", GFP_KERNEL);
	EXPECT_STREQ(s, "hello");
	kfree(s);
	int src[3] = {1, 2, 3};
	int *m = (int *)kmemdup(src, sizeof(src), GFP_KERNEL);
	EXPECT_EQ(m[2], 3);
	kfree(m);

	char *b = (char *)kmalloc(100, GFP_KERNEL);
	// The 100 bytes asked for come as a 128-byte object, and all of it is filled. Growing to 120
	// stays in place; growing to 200 moves to a 256-byte object and must carry over all 128 bytes,
	// not just the 100.
	vx_memset(b, 'x', 128);
	EXPECT_EQ(krealloc(b, 120, GFP_KERNEL), b);
	char *n = (char *)krealloc(b, 200, GFP_KERNEL);
	ASSERT_NE(n, b);
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(n[i], 'x');
	EXPECT_EQ(ksize(n), 256u);
	char *r = (char *)__krealloc(n, 300, GFP_KERNEL);
	ASSERT_NE(r, n);	// the old buffer stays
	EXPECT_EQ(n[0], 'x');
	kfree(r);
	// Size 0 frees the buffer, so n, which __krealloc left alone, is released here.
	EXPECT_EQ(krealloc(n, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	void *k = krealloc(nullptr, 10, GFP_KERNEL);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(ksize(k), 16u);
	kzfree(k);
	kzfree(nullptr);
	kzfree(ZERO_SIZE_PTR);
}

TEST_F(Slub, PointerValidation)
{
	kmem_cache *s = &kmalloc_caches[7];
	char *p = (char *)kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(kmem_ptr_validate(s, p), 1);
	// Inside the slab, but not at the start of a 128-byte object.
	EXPECT_EQ(kmem_ptr_validate(s, p + 8), 0);
	EXPECT_EQ(kmem_ptr_validate(&kmalloc_caches[8], p), 0);
	EXPECT_EQ(kmem_ptr_validate(s, nullptr), 0);
	kmem_cache_free(s, p);
}

TEST_F(Slub, ProcessorHotplug)
{
	ASSERT_NE(fake::cpu_notifier, nullptr);
	// Plays the hotplug framework: calls the notifier registered at boot for processor 2, whose
	// number travels as a pointer.
	auto event = [](unsigned long action) {
		return fake::cpu_notifier->notifier_call(fake::cpu_notifier, action, (void *)2L);
	};
	kmem_cache *s = &kmalloc_caches[9];
	EXPECT_EQ(s->cpu_slab[2], nullptr);
	EXPECT_EQ(event(CPU_UP_PREPARE), NOTIFY_OK);
	// Raised only after the prepare event, as a processor may not run before its records exist.
	fake::nr_cpus = 3;
	ASSERT_NE(s->cpu_slab[2], nullptr);
	EXPECT_EQ(kmalloc_caches[3].cpu_slab[2]->objsize, 8u);
	fake::cpu = 2;
	void *p = kmalloc(512, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	page *pg = s->cpu_slab[2]->page;
	EXPECT_TRUE(PageActive(pg));
	fake::cpu = 0;
	fake::nr_cpus = 2;
	EXPECT_EQ(event(CPU_DEAD), NOTIFY_OK);
	EXPECT_EQ(s->cpu_slab[2], nullptr);
	EXPECT_FALSE(PageActive(pg));	// its current slab went back to the lists
	// The object outlives the processor that allocated it; the free finds its slab through the
	// page and needs no record of processor 2.
	kfree(p);
	EXPECT_EQ(event(CPU_UP_PREPARE_FROZEN), NOTIFY_OK);
	// A cancelled bring-up must take back the records that the prepare event made, just as a death
	// does.
	EXPECT_EQ(event(CPU_UP_CANCELED_FROZEN), NOTIFY_OK);
	EXPECT_EQ(s->cpu_slab[2], nullptr);
}

TEST_F(Slub, ShrinkOrdersPartialListFullestFirst)
{
	kmem_cache *s = kmem_cache_create("shrink", 1024, 0, 0, ctor_nop);
	ASSERT_NE(s, nullptr);
	int per = oo_objects(s->oo);
	std::vector<std::vector<void *>> slabs(4);
	for (auto &v : slabs)
		for (int i = 0; i < per; i++)
			v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	// Leaves no slab current, so the frees below act on the slabs themselves and the partly used
	// ones end up on the partial list.
	flush_all(s);
	// Leave 1, 3 and 2 objects in the first three slabs; empty the fourth.
	static const int keep[] = {1, 3, 2, 0};
	// Slab k keeps its first keep[k] objects, so the slabs join the list with 1, 3 and 2 in use,
	// an order that shrinking has to change.
	for (int k = 0; k < 4; k++)
		for (int i = keep[k]; i < per; i++)
			kmem_cache_free(s, slabs[k][i]);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 3);	// the empty one went at once
	ASSERT_EQ(kmem_cache_shrink(s), 0);
	std::vector<int> inuse;
	page *pg;
	list_for_each_entry(pg, &s->node.partial, lru)
		inuse.push_back(pg->inuse);
	EXPECT_EQ(inuse, (std::vector<int>{3, 2, 1}));
	EXPECT_EQ(s->node.nr_partial, 3u);
	for (int k = 0; k < 3; k++)
		for (int i = 0; i < keep[k]; i++)
			kmem_cache_free(s, slabs[k][i]);
	EXPECT_EQ(atomic64_read(&s->node.nr_slabs), 0);
	kmem_cache_destroy(s);
}
