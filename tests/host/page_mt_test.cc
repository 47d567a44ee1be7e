// The page allocator with real threads as processors: pages allocated on
// one processor go back through another's per-processor lists, drains
// reach busy processors between their operations, and afterwards every
// page is accounted for, no page was handed out twice, and the buddy
// lists and per-processor sets are consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "host_mt.h"
#include "mm_sim.h"
#include "vorix/gfp.h"

namespace {
constexpr unsigned kCpus = 4;

unsigned long free_pages_now()
{
	unsigned long n = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		n += sim::free_block_pages(sim::zone_of(z)) + sim::pcp_pages(sim::zone_of(z));
	return n;
}

class PageMt : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		hostmt::boot(kCpus);
		sim::layout l = sim::default_layout();
		l.cpus = kCpus;
		sim::boot(l);
		owner.reset(new std::atomic<unsigned char>[sim::max_pfns]());
	}
	void SetUp() override
	{
		sim::drain_all();
		free_at_start = free_pages_now();
		double_allocs = 0;
	}
	void TearDown() override
	{
		sim::drain_all();
		EXPECT_EQ(free_pages_now(), free_at_start);
		for (int z = 0; z < MAX_NR_ZONES; z++)
			EXPECT_EQ(sim::pcp_pages(sim::zone_of(z)), 0UL);
		EXPECT_TRUE(sim::check_all());
		EXPECT_EQ(double_allocs.load(), 0);
	}

	struct block {
		page *p;
		unsigned order;
		unsigned tag;
	};
	// Takes a block for the caller: every frame of it must be free.
	static bool get(unsigned order, unsigned tag, block *b)
	{
		page *p = alloc_pages(GFP_KERNEL, order);
		if (!p)
			return false;
		unsigned long pfn = page_to_pfn(p);
		for (unsigned long i = 0; i < (1UL << order); i++) {
			unsigned char was = 0;
			if (!owner[pfn + i].compare_exchange_strong(was, 1))
				double_allocs++;
		}
		*(unsigned *)page_address(p) = tag;
		*b = {p, order, tag};
		return true;
	}
	static bool put(const block &b)
	{
		bool intact = *(unsigned *)page_address(b.p) == b.tag;
		unsigned long pfn = page_to_pfn(b.p);
		for (unsigned long i = 0; i < (1UL << b.order); i++)
			owner[pfn + i] = 0;
		__free_pages(b.p, b.order);
		return intact;
	}

	static std::unique_ptr<std::atomic<unsigned char>[]> owner;
	static std::atomic<long> double_allocs;
	unsigned long free_at_start = 0;
};
std::unique_ptr<std::atomic<unsigned char>[]> PageMt::owner;
std::atomic<long> PageMt::double_allocs;

// Each processor allocates a batch, passes it to the next processor and
// frees the batch its predecessor passed to it.
TEST_F(PageMt, AllocatedOnOneProcessorFreedOnAnother)
{
	constexpr int kRounds = 150, kBatch = 48;
	hostmt::mailbox<block> boxes[kCpus];
	std::atomic<long> failed{0}, damaged{0}, moved{0};
	hostmt::run(kCpus, [&](unsigned i) {
		auto &out = boxes[(i + 1) % kCpus], &in = boxes[i];
		for (int r = 0; r < kRounds; r++) {
			std::vector<block> batch;
			for (int k = 0; k < kBatch; k++) {
				block b;
				unsigned order = (k % 8 == 0) ? 2 : (k % 5 == 0) ? 1 : 0;
				if (get(order, (i << 24) | (r << 8) | k, &b))
					batch.push_back(b);
				else
					failed++;
			}
			out.put(std::move(batch));
			std::vector<block> mine;
			ASSERT_TRUE(in.take(&mine));
			for (const block &b : mine) {
				damaged += !put(b);
				moved++;
			}
		}
	});
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(damaged.load(), 0);
	EXPECT_EQ(moved.load(), (long)kCpus * kRounds * kBatch);
}

// One processor drains every processor's lists while the others keep
// allocating and freeing; the drain reaches them at their ticks.
TEST_F(PageMt, DrainsRaceBusyProcessors)
{
	std::atomic<bool> stop{false};
	std::atomic<long> failed{0}, damaged{0}, ops{0};
	hostmt::run(kCpus, [&](unsigned i) {
		if (i == 0) {
			for (int d = 0; d < 30; d++) {
				drain_all_pages();
				// Lets the others work on their lists before the next.
				// The others run until told to stop, so this wait ends
				// however the host schedules the threads.
				long until = ops + 300;
				while (ops < until)
					std::this_thread::yield();
			}
			stop = true;
			return;
		}
		std::vector<block> held;
		for (long n = 0; !stop; n++) {
			block b;
			if (held.size() < 200 && n % 3 != 2) {
				if (get(n % 7 == 0 ? 1 : 0, (i << 24) | (unsigned)(n & 0xffffff), &b))
					held.push_back(b);
				else
					failed++;
			} else if (!held.empty()) {
				damaged += !put(held.back());
				held.pop_back();
			}
			ops++;
			if (n % 4 == 0)
				hostmt::tick();
		}
		for (const block &b : held)
			damaged += !put(b);
	});
	EXPECT_EQ(failed.load(), 0);
	EXPECT_EQ(damaged.load(), 0);
}
}  // namespace
