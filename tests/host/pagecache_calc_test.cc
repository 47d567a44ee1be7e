// The page cache's pure arithmetic: dirty limits and throttling shares,
// readahead windows, reclaim scan fractions, OOM badness and ranking.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <set>
#include "vorix/backing-dev.h"
#include "vorix/oom.h"
#include "vorix/readahead_calc.h"
#include "vorix/swap.h"
#include "vorix/writeback.h"

namespace {

TEST(DirtyLimits, GlobalLimitsTable)
{
	struct {
		dirty_calc::tunables t;
		unsigned long m;
		bool boosted;
		unsigned long bg, dirty;
	} cases[] = {
		{{10, 0, 20, 0}, 100000, false, 10000, 20000},
		// Ratios below 5 act as 5.
		{{1, 0, 3, 0}, 100000, false, 1000, 5000},
		// Byte limits round up to whole pages and win over ratios.
		{{10, 0, 0, 8192}, 100000, false, 1, 2},
		{{0, 4097, 20, 0}, 100000, false, 2, 20000},
		// A background limit at or above the hard one becomes half of it.
		{{50, 0, 20, 0}, 100000, false, 10000, 20000},
		{{20, 0, 20, 0}, 100000, false, 10000, 20000},
		// Real-time or less-throttled writers get a quarter more.
		{{10, 0, 20, 0}, 100000, true, 12500, 25000},
		// The largest byte limits ("no limit") stay the largest page
		// counts, not a limit of nothing.
		{{10, 0, 0, ~0UL}, 100000, false, 10000, ~0UL / 4096 + 1},
		{{0, ~0UL, 0, ~0UL}, 100000, false, (~0UL / 4096 + 1) / 2, ~0UL / 4096 + 1},
		{{0, ~0UL - 4094, 20, 0}, 100000, false, 10000, 20000},
	};
	for (auto &c : cases) {
		unsigned long bg, d;
		dirty_calc::global_limits(c.t, c.m, c.boosted, &bg, &d);
		EXPECT_EQ(bg, c.bg) << c.t.background_ratio << "/" << c.t.dirty_ratio;
		EXPECT_EQ(d, c.dirty) << c.t.background_ratio << "/" << c.t.dirty_ratio;
	}
}

TEST(DirtyLimits, DeviceShareTable)
{
	struct {
		unsigned long dirty;
		unsigned sum_min, min, max;
		unsigned long num, den, want;
	} cases[] = {
		{1000, 0, 0, 100, 1, 2, 500},		// half the completions
		{1000, 0, 0, 100, 0, 1, 0},		// no completions yet
		{1000, 10, 10, 100, 1, 1, 1000},	// 90% * 1 + 10%
		{1000, 10, 10, 100, 0, 1, 100},		// only the min part
		{1000, 0, 0, 30, 1, 1, 300},		// capped by max_ratio
		{1000, 20, 5, 100, 1, 4, 250},		// 800 / 4 + 50
		// A byte limit of many pages times a fraction near 2^32.
		{1UL << 52, 0, 0, 100, 1UL << 31, 1UL << 32, 1UL << 51},
		{(1UL << 40) + 3, 0, 0, 100, (1UL << 32) - 1, 1UL << 32, (1UL << 40) - 254},
	};
	for (auto &c : cases)
		EXPECT_EQ(dirty_calc::bdi_share(c.dirty, c.sum_min, c.min, c.max, c.num, c.den), c.want)
			<< c.num << "/" << c.den;
}

TEST(DirtyLimits, TaskShareHoldsTheHeaviestDirtierAtSevenEighths)
{
	EXPECT_EQ(dirty_calc::task_share(800, 0, 1), 800u);	// dirtied nothing lately
	EXPECT_EQ(dirty_calc::task_share(800, 1, 1), 700u);	// all the dirtying
	EXPECT_EQ(dirty_calc::task_share(800, 1, 2), 750u);
	EXPECT_EQ(dirty_calc::task_share(7, 1, 1), 7u);		// s/8 rounds to 0
	// Large shares keep the exact fraction.
	EXPECT_EQ(dirty_calc::task_share(8UL << 48, 1UL << 31, 1UL << 32), 15UL << 47);
}

TEST(DirtyLimits, RatelimitAndChunk)
{
	struct {
		unsigned long pages;
		unsigned cpus;
		unsigned long want;
	} cases[] = {{1000, 1, 31}, {100, 4, 16}, {65536, 2, 1024}, {1UL << 30, 8, 1024}, {262144, 8, 1024}, {32768, 8, 128}};
	for (auto &c : cases)
		EXPECT_EQ(dirty_calc::ratelimit(c.pages, c.cpus), c.want) << c.pages << " " << c.cpus;
	EXPECT_EQ(dirty_calc::write_chunk(10, 32), 48u);
	EXPECT_EQ(dirty_calc::write_chunk(100, 32), 150u);
}

TEST(DirtyLimits, PeriodShift)
{
	struct {
		unsigned long t;
		int shift;
	} cases[] = {{1, 1}, {2, 2}, {3, 3}, {5, 4}, {1024, 11}, {1025, 12}, {0, 65}};
	for (auto &c : cases)
		EXPECT_EQ(dirty_calc::period_shift(c.t), c.shift) << c.t;
}

TEST(DirtyLimits, CounterBatch)
{
	EXPECT_EQ(bdi_stat_batch_for(1), 8);
	EXPECT_EQ(bdi_stat_batch_for(2), 16);
	EXPECT_EQ(bdi_stat_batch_for(8), 32);
	EXPECT_EQ(bdi_stat_batch_for(7), 24);
}

TEST(BackingDev, AttributeNumbers)
{
	struct {
		const char *text;
		int err;
		unsigned long long v;
	} cases[] = {{"64\n", 0, 64}, {"64", 0, 64}, {"0\n", 0, 0}, {"64x", -22, 0}, {"", -22, 0},
		     {"\n", -22, 0}, {"6 4", -22, 0}, {"-1", -22, 0}, {"64\n\n", -22, 0},
		     // Past 64 bits a wrapped number would pass for a small one.
		     {"18446744073709551615\n", 0, 18446744073709551615ULL}, {"18446744073709551616", -22, 0},
		     {"18446744073709551626", -22, 0}, {"100000000000000000064\n", -22, 0}};
	for (auto &c : cases) {
		unsigned long long v = 0;
		EXPECT_EQ(bdi_parse_attr_number(c.text, strlen(c.text), &v), c.err) << c.text;
		if (!c.err) {
			EXPECT_EQ(v, c.v) << c.text;
		}
	}
}

// A cache model for the readahead decisions: a set of cached indexes.
struct cache_model {
	std::set<unsigned long> pages;
	unsigned long next_hole(unsigned long from, unsigned long scan) const
	{
		unsigned long i = from;
		for (unsigned long n = 0; n < scan && pages.count(i); n++)
			i++;
		return i;
	}
	unsigned long history(unsigned long idx, unsigned long scan) const
	{
		unsigned long n = 0;
		while (n < scan && idx >= n + 1 && pages.count(idx - 1 - n))
			n++;
		return n;
	}
};

ra_calc::decision run(ra_calc::window &w, const cache_model &c, unsigned long max, bool marker,
		      unsigned long off, unsigned long req, long long prev)
{
	return ra_calc::ondemand(
		w, max, marker, off, req, prev, [&](unsigned long f, unsigned long s) { return c.next_hole(f, s); },
		[&](unsigned long i, unsigned long s) { return c.history(i, s); });
}

TEST(Readahead, SizesTable)
{
	// (request, max) -> initial size
	std::map<std::pair<unsigned long, unsigned long>, unsigned long> init = {
		{{1, 32}, 4}, {{2, 32}, 4}, {{3, 32}, 8}, {{8, 32}, 16}, {{9, 32}, 32}, {{64, 32}, 32}, {{1, 128}, 4}, {{4, 128}, 16}};
	for (auto &[k, v] : init)
		EXPECT_EQ(ra_calc::init_size(k.first, k.second), v) << k.first << "," << k.second;
	EXPECT_EQ(ra_calc::next_size(1, 32), 4u);
	EXPECT_EQ(ra_calc::next_size(4, 32), 8u);
	EXPECT_EQ(ra_calc::next_size(16, 32), 32u);
	EXPECT_EQ(ra_calc::next_size(32, 32), 32u);
}

TEST(Readahead, SequentialWindowsGrowAndStay)
{
	cache_model c;
	ra_calc::window w{};
	ASSERT_EQ(run(w, c, 32, false, 0, 1, -1), ra_calc::decision::submit);
	EXPECT_EQ(w.start, 0u);
	EXPECT_EQ(w.size, 4u);
	EXPECT_EQ(w.async_size, 3u);	// the mark on page 1
	std::vector<unsigned long> sizes;
	for (int i = 0; i < 5; i++) {
		unsigned long mark = w.start + w.size - w.async_size;
		ASSERT_EQ(run(w, c, 32, true, mark, 1, (long long)(mark - 1) << 12), ra_calc::decision::submit);
		sizes.push_back(w.size);
	}
	EXPECT_EQ(sizes, (std::vector<unsigned long>{8, 16, 32, 32, 32}));
}

TEST(Readahead, LargeFirstReadRampsAtOnce)
{
	cache_model c;
	ra_calc::window w{};
	ASSERT_EQ(run(w, c, 32, false, 0, 64, -1), ra_calc::decision::submit);
	EXPECT_EQ(w.start, 0u);
	EXPECT_EQ(w.size, 64u);
	EXPECT_EQ(w.start + w.size - w.async_size, 32u);
}

TEST(Readahead, RandomReadInTheMiddleReadsOnePage)
{
	cache_model c;
	ra_calc::window w{7, 9, 3};
	EXPECT_EQ(run(w, c, 32, false, 500, 1, 100 << 12), ra_calc::decision::random);
	EXPECT_EQ(w.start, 7u);	// untouched
	EXPECT_EQ(w.size, 9u);
}

TEST(Readahead, ContextAndInterleavedReaders)
{
	cache_model c;
	for (unsigned long i = 90; i < 100; i++)
		c.pages.insert(i);
	ra_calc::window w{};
	// Ten cached pages before the read: context readahead of 10 + 1.
	ASSERT_EQ(run(w, c, 32, false, 100, 1, 5 << 12), ra_calc::decision::submit);
	EXPECT_EQ(w.start, 100u);
	EXPECT_EQ(w.size, 64u);	// 32, ramped at once: the read sits on its own mark
	// A mark without matching state: the next window starts at the hole.
	cache_model c2;
	for (unsigned long i = 200; i < 210; i++)
		c2.pages.insert(i);
	ra_calc::window w2{0, 4, 3};
	ASSERT_EQ(run(w2, c2, 32, true, 200, 1, -1), ra_calc::decision::submit);
	EXPECT_EQ(w2.start, 210u);
	EXPECT_EQ(w2.size, 22u);	// next size after a window of 10 + 1
	// A hole farther than max: nothing.
	cache_model c3;
	for (unsigned long i = 300; i < 400; i++)
		c3.pages.insert(i);
	ra_calc::window w3{0, 4, 3};
	EXPECT_EQ(run(w3, c3, 32, true, 300, 1, -1), ra_calc::decision::none);
}

// Reads that are not the window's continuation start an initial window
// when they are too big for context readahead or follow the previous read;
// history reaching the start of the file counts twice.
TEST(Readahead, InitialWindowBranches)
{
	struct {
		const char *what;
		unsigned long max, off, req, cached_to;
		long long prev;
		unsigned long start, size, async;
	} cases[] = {
		{"next page after the last read", 32, 50, 1, 0, 49LL << 12, 50, 4, 3},
		{"same page as the last read", 32, 50, 1, 0, 50LL << 12, 50, 4, 3},
		{"request above the maximum", 32, 500, 64, 0, 5LL << 12, 500, 64, 32},
		{"history from the start of the file", 128, 10, 1, 10, 100LL << 12, 10, 192, 128},
	};
	for (auto &k : cases) {
		cache_model c;
		for (unsigned long i = 0; i < k.cached_to; i++)
			c.pages.insert(i);
		ra_calc::window w{0, 4, 3};
		EXPECT_EQ(run(w, c, k.max, false, k.off, k.req, k.prev), ra_calc::decision::submit) << k.what;
		EXPECT_EQ(w.start, k.start) << k.what;
		EXPECT_EQ(w.size, k.size) << k.what;
		EXPECT_EQ(w.async_size, k.async) << k.what;
	}
}

TEST(Reclaim, ScanFractionsTable)
{
	struct {
		int swappiness;
		unsigned long rs_a, rr_a, rs_f, rr_f;
		unsigned long anon, file;
	} cases[] = {
		{60, 0, 0, 0, 0, 30, 70},	// ap 61, fp 141
		{0, 0, 0, 0, 0, 0, 100},	// ap 1, fp 201
		{100, 0, 0, 0, 0, 49, 51},
		// Rotated anonymous pages push scanning to the file lists.
		{60, 100, 99, 100, 0, 0, 100},
		{60, 100, 0, 100, 99, 97, 3},
	};
	for (auto &c : cases) {
		unsigned long pct[2];
		reclaim_calc::scan_fractions(c.swappiness, c.rs_a, c.rr_a, c.rs_f, c.rr_f, pct);
		EXPECT_EQ(pct[0], c.anon) << c.swappiness << " " << c.rr_a << " " << c.rr_f;
		EXPECT_EQ(pct[1], c.file) << c.swappiness;
	}
}

TEST(Reclaim, ScanCountAndSavedQuota)
{
	EXPECT_EQ(reclaim_calc::scan_count(4096 * 3, 12, 100, false), 3u);
	EXPECT_EQ(reclaim_calc::scan_count(10000, 0, 30, false), 10000u);	// priority 0: whole list
	EXPECT_EQ(reclaim_calc::scan_count(10000, 0, 0, true), 0u);		// no-swap shares still apply
	EXPECT_EQ(reclaim_calc::scan_count(8192, 1, 70, false), 2867u);
	unsigned long saved = 0;
	EXPECT_EQ(reclaim_calc::take_quota(&saved, 10), 0u);
	EXPECT_EQ(reclaim_calc::take_quota(&saved, 21), 0u);
	EXPECT_EQ(reclaim_calc::take_quota(&saved, 1), 32u);	// small scans accumulate
	EXPECT_EQ(saved, 0u);
	EXPECT_EQ(reclaim_calc::take_quota(&saved, 100), 100u);
}

oom_calc::task_view task(unsigned long vm)
{
	oom_calc::task_view v = {};
	v.has_mm = true;
	v.total_vm = vm;
	v.mems_intersect = true;
	return v;
}

TEST(Oom, BadnessTable)
{
	struct {
		const char *what;
		oom_calc::task_view v;
		unsigned long uptime;
		unsigned long want;
	} cases[] = {
		{"plain", task(1000), 0, 1000},
		{"no mm", [] { auto v = task(1000); v.has_mm = false; return v; }(), 0, 0},
		{"never kill", [] { auto v = task(1000); v.oom_adj = OOM_DISABLE; return v; }(), 0, 0},
		{"swapoff origin", [] { auto v = task(1); v.oom_origin = true; return v; }(), 0, ~0UL},
		{"children", [] { auto v = task(1000); v.children_vm_sum = 501; return v; }(), 0, 1501},
		// cpu = 4 << 13 jiffies -> /2; run 16 << 10 s -> /sqrt(sqrt(16)) = /2
		{"cpu and run time", [] { auto v = task(1000); v.cpu_jiffies = 4 << 13; return v; }(), 16 << 10, 250},
		{"niced", [] { auto v = task(1000); v.nice = 5; return v; }(), 0, 2000},
		{"admin", [] { auto v = task(1000); v.cap_admin_or_resource = true; return v; }(), 0, 250},
		{"admin and raw I/O", [] { auto v = task(1000); v.cap_admin_or_resource = v.cap_rawio = true; return v; }(), 0, 62},
		{"other nodes", [] { auto v = task(1000); v.mems_intersect = false; return v; }(), 0, 125},
		{"adj 15 at 0 points", [] { auto v = task(0); v.oom_adj = 15; return v; }(), 0, 1UL << 15},
		{"adj -3", [] { auto v = task(1000); v.oom_adj = -3; return v; }(), 0, 125},
		{"start after uptime", [] { auto v = task(1000); v.start_sec = 100; return v; }(), 50, 1000},
	};
	for (auto &c : cases)
		EXPECT_EQ(oom_calc::badness(c.v, c.uptime), c.want) << c.what;
}

TEST(Oom, RankingPicksLargestFirstAndSkipsEmpty)
{
	oom_rss_entry t[5] = {};
	unsigned long rss[5] = {10, 30, 0, 30, 20};
	for (int i = 0; i < 5; i++) {
		t[i].rss = rss[i];
		t[i].rank = -1;
	}
	int idx[OOM_TABLE_SIZE];
	for (int &i : idx)
		i = OOM_RSS_TABLE_SIZE;
	oom_calc::rank(t, 5, idx);
	// Ties keep table order; a zero-size entry is never ranked.
	EXPECT_EQ(std::vector<int>(idx, idx + 5), (std::vector<int>{1, 3, 4, 0, OOM_RSS_TABLE_SIZE}));
	EXPECT_EQ(t[2].rank, -1);
	EXPECT_EQ(t[1].rank, 1);
	EXPECT_EQ(t[0].rank, 4);
}

}  // namespace
