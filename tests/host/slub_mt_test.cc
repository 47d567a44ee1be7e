// The object allocator with real threads as processors, over the locked
// page source of slub_frames.cc: objects allocated on one processor are
// freed on another (into a slab that is some processor's current one, or a
// full or partial one), caches are flushed while other processors work, no object is ever
// handed out twice or changed while its owner holds it, and every page
// comes back once the caches are emptied.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host_mt.h"
#include "host_support.h"
#include "slub_pages.h"
#include "mm/slub_internal.h"

namespace {
constexpr unsigned kCpus = 4;
using fake::arena;
using fake::frames_lock;
using fake::free_frames;
constexpr unsigned long kFrames = fake::nr_frames;

// One byte per 8 of the arena: 1 while an object starting there is out.
std::unique_ptr<std::atomic<unsigned char>[]> owner;

class SlubMt : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		hostmt::boot(kCpus);
		fake::reset_frames();
		owner.reset(new std::atomic<unsigned char>[kFrames * PAGE_SIZE / 8]());
		kmem_cache_init();
	}
	void SetUp() override { double_allocs = 0; }

	struct obj {
		void *p;
		size_t size;
		unsigned tag;
		kmem_cache *cache;	/* or null: from kmalloc */
	};
	static std::atomic<long> double_allocs;

	// Every processor's current slabs given back and empty slabs freed
	// (shrinking allocates: the same sequence leaves the same behind).
	static unsigned long frames_after_settle()
	{
		for (int c = 1; c <= KMALLOC_MAX_CLASS; c++)
			EXPECT_EQ(kmem_cache_shrink(&kmalloc_caches[c]), 0);
		std::lock_guard<std::mutex> g(frames_lock);
		return free_frames;
	}

	// Marks and fills an object the caller now owns.
	static void take(void *p, size_t size, unsigned tag, obj *o)
	{
		unsigned char was = 0;
		if (!owner[((char *)p - arena) / 8].compare_exchange_strong(was, 1))
			double_allocs++;
		for (size_t i = 0; i + sizeof(unsigned) <= size; i += sizeof(unsigned))
			std::memcpy((char *)p + i, &tag, sizeof(tag));
		*o = {p, size, tag, nullptr};
	}
	// Whether the object kept its contents; it is no longer owned.
	static bool give_back(const obj &o)
	{
		bool intact = true;
		for (size_t i = 0; i + sizeof(unsigned) <= o.size; i += sizeof(unsigned))
			intact &= std::memcmp((char *)o.p + i, &o.tag, sizeof(o.tag)) == 0;
		owner[((char *)o.p - arena) / 8] = 0;
		return intact;
	}
};
std::atomic<long> SlubMt::double_allocs;

// Each processor allocates a batch from a cache and from kmalloc, passes
// it on to the next processor and frees the batch its predecessor
// passed on.
TEST_F(SlubMt, FreedOnAnotherProcessorAndEveryPageComesBack)
{
	unsigned long frames_before = frames_after_settle();
	kmem_cache *s = kmem_cache_create("mt-objects", 96, 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(s, nullptr);
	constexpr int kRounds = 200, kBatch = 64;
	static const size_t kmalloc_sizes[] = {8, 40, 192, 700, 2048};
	hostmt::mailbox<obj> boxes[kCpus];
	std::atomic<long> failed{0}, damaged{0}, moved{0};
	hostmt::run(kCpus, [&](unsigned i) {
		auto &out = boxes[(i + 1) % kCpus], &in = boxes[i];
		for (int r = 0; r < kRounds; r++) {
			std::vector<obj> batch;
			for (int k = 0; k < kBatch; k++) {
				unsigned tag = (i << 24) | ((unsigned)r << 8) | (unsigned)k;
				bool from_cache = k % 2 == 0;
				size_t size = from_cache ? 96 : kmalloc_sizes[k % 5];
				void *p = from_cache ? kmem_cache_alloc(s, GFP_KERNEL) : kmalloc(size, GFP_KERNEL);
				if (!p) {
					failed++;
					continue;
				}
				obj o;
				take(p, size, tag, &o);
				o.cache = from_cache ? s : nullptr;
				batch.push_back(o);
			}
			out.put(std::move(batch));
			std::vector<obj> mine;
			ASSERT_TRUE(in.take(&mine));
			for (const obj &o : mine) {
				damaged += !give_back(o);
				if (o.cache)
					kmem_cache_free(o.cache, o.p);
				else
					kfree(o.p);
				moved++;
			}
		}
	});
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(damaged.load(), 0);
	EXPECT_EQ(double_allocs.load(), 0);
	EXPECT_EQ(moved.load(), (long)kCpus * kRounds * kBatch);
	kmem_cache_destroy(s);
	EXPECT_EQ(frames_after_settle(), frames_before);
}

// One processor shrinks the cache (which flushes every processor's
// current slab) while the others allocate and free; the flush reaches
// them between their operations.
TEST_F(SlubMt, ShrinkRacesBusyProcessors)
{
	kmem_cache *s = kmem_cache_create("mt-shrink", 200, 0, 0, nullptr);
	ASSERT_NE(s, nullptr);
	std::atomic<bool> stop{false};
	std::atomic<long> failed{0}, damaged{0}, ops{0};
	hostmt::run(kCpus, [&](unsigned i) {
		if (i == 0) {
			for (int d = 0; d < 30; d++) {
				(void)kmem_cache_shrink(s);
				// The others run until told to stop, so this wait ends
				// however the host schedules the threads.
				long until = ops + 300;
				while (ops < until)
					std::this_thread::yield();
			}
			stop = true;
			return;
		}
		std::vector<obj> held;
		for (long n = 0; !stop; n++) {
			if (held.size() < 300 && n % 3 != 2) {
				void *p = kmem_cache_alloc(s, GFP_KERNEL);
				if (!p) {
					failed++;
					continue;
				}
				obj o;
				take(p, 200, (i << 24) | (unsigned)(n & 0xffffff), &o);
				held.push_back(o);
			} else if (!held.empty()) {
				// Frees from the middle, so slabs go partial, not only empty.
				size_t at = (size_t)n % held.size();
				damaged += !give_back(held[at]);
				kmem_cache_free(s, held[at].p);
				held[at] = held.back();
				held.pop_back();
			}
			ops++;
			if (n % 4 == 0)
				hostmt::tick();
		}
		for (const obj &o : held) {
			damaged += !give_back(o);
			kmem_cache_free(s, o.p);
		}
	});
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(damaged.load(), 0);
	EXPECT_EQ(double_allocs.load(), 0);
	std::string log = host_log_take();
	kmem_cache_destroy(s);
	log += host_log_take();
	EXPECT_EQ(log.find("Objects remaining"), std::string::npos) << log;
}
}  // namespace
