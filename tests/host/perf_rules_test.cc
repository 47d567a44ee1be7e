// The event core's arithmetic and record rules, as user programs and the
// overflow paths depend on them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/events/internal.h"
#include "vorix/errno.h"

namespace {

TEST(PerfAttr, SizeRules)
{
	struct Case {
		u32 size;
		long want;
	} cases[] = {{0, 64}, {64, 64}, {65, 65}, {72, 72}, {80, 72}, {4096, 72}, {4097, -E2BIG}, {63, -E2BIG}, {8, -E2BIG}};
	for (auto &c : cases)
		EXPECT_EQ(perf_attr_copy_size(c.size), c.want) << "size " << c.size;
}

TEST(PerfAttr, ReservedAndUnknownRefused)
{
	perf_event_attr base = {};
	base.type = PERF_TYPE_SOFTWARE;
	EXPECT_EQ(perf_attr_check(&base), 0);
	struct Case {
		const char *name;
		void (*set)(perf_event_attr *);
		int want;
	} cases[] = {
		{"type 5", [](perf_event_attr *a) { a->type = 5; }, -EINVAL},
		{"type 4", [](perf_event_attr *a) { a->type = 4; }, 0},
		{"flag 15", [](perf_event_attr *a) { a->flags = 1ULL << 15; }, 0},
		{"flag 16", [](perf_event_attr *a) { a->flags = 1ULL << 16; }, -EINVAL},
		{"flag 63", [](perf_event_attr *a) { a->flags = 1ULL << 63; }, -EINVAL},
		{"word 52", [](perf_event_attr *a) { a->__reserved_2 = 1; }, -EINVAL},
		{"sample bit 10", [](perf_event_attr *a) { a->sample_type = 1ULL << 10; }, 0},
		{"sample bit 11", [](perf_event_attr *a) { a->sample_type = 1ULL << 11; }, -EINVAL},
		{"read bit 3", [](perf_event_attr *a) { a->read_format = 1ULL << 3; }, 0},
		{"read bit 4", [](perf_event_attr *a) { a->read_format = 1ULL << 4; }, -EINVAL},
	};
	for (auto &c : cases) {
		perf_event_attr a = base;
		c.set(&a);
		EXPECT_EQ(perf_attr_check(&a), c.want) << c.name;
	}
}

TEST(PerfPeriod, FrequencyPeriodWithoutOverflow)
{
	// 1000 events in one tick at 1000 samples per second: one sample per tick.
	EXPECT_EQ(perf_calculate_period(1000000, 1000, 1000), 1000u);
	EXPECT_EQ(perf_calculate_period(999848, 4000000, 4000), 1000152u);
	// Counts whose product with 1e9 passes 64 bits still give the period.
	u64 p = perf_calculate_period(1000000000ULL, 1ULL << 40, 1);
	EXPECT_NEAR((double)p, (double)(1ULL << 40), (double)(1ULL << 40) / 1000);
	u64 q = perf_calculate_period(1ULL << 40, 1ULL << 50, 1ULL << 30);
	EXPECT_NEAR((double)q, 1e9 * (double)(1ULL << 50) / ((double)(1ULL << 40) * (double)(1ULL << 30)), 2.0);
}

TEST(PerfPeriod, LowPassFilter)
{
	EXPECT_EQ(perf_filter_period(1000, 1800), 1100u);	// (800 + 7) / 8 = 100
	EXPECT_EQ(perf_filter_period(1000, 1000), 1000u);
	EXPECT_EQ(perf_filter_period(1000, 200), 901u);		// (-800 + 7) / 8 = -99
	EXPECT_EQ(perf_filter_period(1, 0), 1u);		// 0 becomes 1
}

TEST(PerfPeriod, ElapsedPeriods)
{
	struct Case {
		s64 left;
		u64 period;
		u64 want_n;
		s64 want_left;
	} cases[] = {
		{-5, 10, 0, -5}, {0, 10, 1, -10}, {9, 10, 1, -1}, {10, 10, 2, -10}, {25, 10, 3, -5}, {0, 1, 1, -1},
	};
	for (auto &c : cases) {
		s64 left = c.left;
		EXPECT_EQ(perf_periods_elapsed(&left, c.period), c.want_n) << c.left << "/" << c.period;
		EXPECT_EQ(left, c.want_left) << c.left << "/" << c.period;
	}
}

TEST(PerfPeriod, CountedPeriods)
{
	struct Case {
		s64 left;
		u64 nr, period, want_n;
		s64 want_left;
	} cases[] = {
		{-5, 1, 10, 0, -4}, {-1, 1, 1, 1, -1}, {-1, 3, 1, 3, -1}, {-3, 3, 10, 1, -10},
		{-2, 25, 10, 3, -7}, {0, 0, 10, 1, -10}, {-1, 1, 0, 0, 0},
	};
	for (auto &c : cases) {
		s64 left = c.left;
		EXPECT_EQ(perf_periods_counted(&left, c.nr, c.period), c.want_n) << c.left << "+" << c.nr << "/" << c.period;
		EXPECT_EQ(left, c.want_left) << c.left << "+" << c.nr << "/" << c.period;
	}
}

// A software event's counting against a sched-in on another thread, which
// normalises the count with perf_periods_elapsed and drops what it finds:
// every event of a period of 1 must come back as a sample to the counter.
TEST(PerfPeriod, CountedPeriodsAreNeverLeftForAnEnable)
{
	s64 left = -1;
	std::atomic<bool> stop{false}, running{false};
	std::atomic<u64> stolen{0};
	std::thread enabler([&] {
		running = true;
		while (!stop.load(std::memory_order_relaxed))
			stolen += perf_periods_elapsed(&left, 1);
	});
	while (!running)
		std::this_thread::yield();
	const u64 events = 2000000;
	u64 samples = 0;
	for (u64 i = 0; i < events; i++)
		samples += perf_periods_counted(&left, 1, 1);
	stop = true;
	enabler.join();
	EXPECT_EQ(samples, events);
	EXPECT_EQ(stolen.load(), 0u);
}

TEST(PerfRing, WritableBufferStopsAtTheReader)
{
	const u64 size = 8192;
	EXPECT_TRUE(perf_output_fits(true, size, 0, 0, 40));
	EXPECT_FALSE(perf_output_fits(true, size, 0, 8152, 8192));	// would make the ring look empty
	EXPECT_TRUE(perf_output_fits(true, size, 0, 8144, 8184));
	EXPECT_FALSE(perf_output_fits(true, size, 0, 8160, 8200));	// would pass the reader
	EXPECT_TRUE(perf_output_fits(true, size, 8000, 8160, 8200));	// reader moved on
	EXPECT_FALSE(perf_output_fits(true, size, 100, 8200, 8300));
	// A read-only mapping overwrites old data.
	EXPECT_TRUE(perf_output_fits(false, size, 0, 8160, 8200));
	// A record larger than the ring never fits.
	EXPECT_FALSE(perf_output_fits(true, size, 0, 0, 3 * size + 8));
}

TEST(PerfRing, MappingSizesAndWatermark)
{
	EXPECT_FALSE(perf_mmap_size_ok(0));
	EXPECT_TRUE(perf_mmap_size_ok(1));
	EXPECT_TRUE(perf_mmap_size_ok(2));
	EXPECT_TRUE(perf_mmap_size_ok(3));
	EXPECT_FALSE(perf_mmap_size_ok(4));
	EXPECT_TRUE(perf_mmap_size_ok(9));
	EXPECT_FALSE(perf_mmap_size_ok(10));

	perf_event_attr a = {};
	EXPECT_EQ(perf_buffer_watermark(&a, 8192), 4096);
	EXPECT_EQ(perf_buffer_watermark(&a, 4096), 4096);	// at least a page
	EXPECT_EQ(perf_buffer_watermark(&a, 65536), 32768);
	a.flags = PERF_ATTR_WATERMARK;
	a.wakeup_events = 100;
	EXPECT_EQ(perf_buffer_watermark(&a, 65536), 100);
	a.wakeup_events = 1 << 20;
	EXPECT_EQ(perf_buffer_watermark(&a, 65536), 65536);	// bounded by the buffer
}

TEST(PerfRead, ResultSizes)
{
	EXPECT_EQ(perf_read_size(0, 0), 8u);
	EXPECT_EQ(perf_read_size(PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID, 3), 32u);
	EXPECT_EQ(perf_read_size(PERF_FORMAT_GROUP, 1), 24u);
	EXPECT_EQ(perf_read_size(PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_TOTAL_TIME_ENABLED, 1), 48u);
}

} // namespace
