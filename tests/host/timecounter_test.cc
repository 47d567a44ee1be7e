// Cycle counters and clock comparison over fake counters: conversion of
// stamps around the last read and across a wrap, the sample count when
// the sample buffer cannot be allocated, and the skew's minimum spacing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vorix/timecounter.h"

static u64 counter;
static bool fail_alloc;
static int allocs;

extern "C" {
void *__kmalloc(size_t size, unsigned)
{
	allocs++;
	return fail_alloc ? nullptr : std::malloc(size);
}
void kfree(const void *p) { std::free(const_cast<void *>(p)); }
}

static u64 read_counter(const cyclecounter *) { return counter; }
// 16-bit counter, 2 ns per cycle.
static const cyclecounter cc16 = {read_counter, 0xffff, 2, 0};

TEST(Timecounter, StampsAroundTheLastReadAndAcrossAWrap)
{
	timecounter tc;
	counter = 1000;
	timecounter_init(&tc, &cc16, 5000000);
	counter = 1100;
	EXPECT_EQ(timecounter_read(&tc), 5000200u);
	EXPECT_EQ(timecounter_cyc2time(&tc, 1090), 5000180u);	/* just before: in the past */
	EXPECT_EQ(timecounter_cyc2time(&tc, 1110), 5000220u);

	counter = 0xfff0;
	u64 at = timecounter_read(&tc);
	EXPECT_EQ(at, 5000200u + 2 * (0xfff0 - 1100));
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x0010), at + 2 * 0x20);	/* after the wrap */
	counter = 0x0010;
	EXPECT_EQ(timecounter_read(&tc), at + 2 * 0x20);
}

static ktime_t target_now;
static ktime_t fake_target(void)
{
	target_now += 100;
	counter += 10;	/* the source moves on too */
	return target_now;
}

// 1 ns per cycle.
static const cyclecounter cc64 = {read_counter, ~0ULL, 1, 0};

TEST(Timecompare, FailedAllocationFallsBackToTenSamples)
{
	timecounter tc;
	counter = 0;
	timecounter_init(&tc, &cc64, 0);
	timecompare sync = {&tc, fake_target, 20, 0, 0, 0};
	s64 offset = -1;
	u64 src;
	fail_alloc = true;
	allocs = 0;
	EXPECT_EQ(timecompare_offset(&sync, &offset, &src), 7);	/* 10 x 3 / 4 */
	EXPECT_EQ(allocs, 1);
	fail_alloc = false;
	EXPECT_EQ(timecompare_offset(&sync, &offset, &src), 15);
	sync.num_samples = 4;
	EXPECT_EQ(timecompare_offset(&sync, &offset, &src), 3);
}

TEST(Timecompare, SkewNeedsTenMicrosecondsBetweenUpdates)
{
	timecounter tc;
	counter = 0;
	target_now = 1000000;
	timecounter_init(&tc, &cc64, 0);
	timecompare sync = {&tc, fake_target, 4, 0, 0, 0};
	__timecompare_update(&sync, 0);
	u64 first = sync.last_update;
	EXPECT_NE(first, 0u);
	EXPECT_EQ(sync.skew, 0);

	// The offset drifts by 1 ns per 1000 source ns; 5 us later nothing changes.
	s64 off = sync.offset;
	counter += 5000 - 10;
	target_now += 5000 - 100 + 5;
	__timecompare_update(&sync, 0);
	EXPECT_EQ(sync.last_update, first);
	EXPECT_EQ(sync.offset, off);

	counter += 1000000;
	target_now += 1000000 + 1000;
	__timecompare_update(&sync, 0);
	EXPECT_GT(sync.last_update, first);
	EXPECT_GT(sync.skew, 0);
	ktime_t t = timecompare_transform(&sync, sync.last_update);
	EXPECT_EQ(t, (ktime_t)(sync.last_update + (u64)sync.offset));
}
