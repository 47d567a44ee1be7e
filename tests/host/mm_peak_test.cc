// The rss peak of an address space while several threads drop its pages
// at once: munmap, madvise and reclaim raise it without a common lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vorix/mm.h"

// Each thread maps one more page and then raises the peak, as a dropper
// would before unmapping: the peak it leaves must cover the rss it saw,
// and the last raise must leave the final rss. A lower rss stored over a
// higher peak (two droppers racing) shows as a peak that went down.
TEST(MmPeak, ConcurrentRaisesNeverLowerThePeak)
{
	static mm_struct mm;
	constexpr int threads = 4, rounds = 1000000;
	std::atomic<long> lowered{0};
	std::atomic<bool> go{false};
	std::vector<std::thread> pool;
	for (int t = 0; t < threads; t++)
		pool.emplace_back([&] {
			while (!go.load())
				;
			for (int i = 0; i < rounds; i++) {
				unsigned long seen = (unsigned long)atomic64_add_return(1, &mm.anon_rss);
				update_hiwater_rss(&mm);
				if (mm_hiwater_rss_snapshot(&mm) < seen)
					lowered++;
			}
		});
	go = true;
	for (auto &th : pool)
		th.join();
	EXPECT_EQ(lowered.load(), 0);
	EXPECT_EQ(mm_hiwater_rss_snapshot(&mm), (unsigned long)threads * rounds);
}

// Pages dropped after the peak was taken leave it where it was; the
// reported peak never reads below the present rss.
TEST(MmPeak, PeakOutlivesDroppedPages)
{
	static mm_struct mm;
	atomic64_add(40, &mm.file_rss);
	atomic64_add(60, &mm.anon_rss);
	update_hiwater_rss(&mm);
	atomic64_add(-70, &mm.anon_rss);
	update_hiwater_rss(&mm);
	EXPECT_EQ(mm_hiwater_rss_snapshot(&mm), 100UL);
	EXPECT_EQ(get_mm_hiwater_rss(&mm), 100UL);
	atomic64_add(90, &mm.file_rss);
	EXPECT_EQ(get_mm_hiwater_rss(&mm), 120UL);
}
