// The time conversions over their limits: the 999,848 ns jiffy in every
// direction, saturation instead of overflow, negative values, and the
// calendar both ways.
#include <gtest/gtest.h>

#include "vorix/jiffies.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"

// Defined here with C linkage and pinned at zero, so no expected value can depend on a running
// clock.
extern "C" timespec current_kernel_time(void) { return timespec{0, 0}; }

// Any remainder adds a jiffy, so a wait built on the result is never too short: 999848 ns is
// exactly one jiffy, and 1 ns more makes two.
TEST(TimeConversions, JiffiesFromTimespecAndTimevalRoundUp)
{
	struct {
		long sec, nsec;
		unsigned long jiffies;
	} ts_cases[] = {
		{0, 0, 0},
		{0, 1, 1},
		{0, 999848, 1},
		{0, 999849, 2},
		{1, 0, 1001},	/* a second is 1000.15 jiffies */
		{-1, 0, 2199023254991UL},	/* negative seconds read as huge: capped */
		{2198689003L, 999999999, 2199023254991UL},
		{2198689002L, 0, 2199023253992UL},
		{0x7fffffffffffffffL, 999999999, 2199023254991UL},
	};
	for (auto &c : ts_cases) {
		timespec ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec_to_jiffies(&ts), c.jiffies) << c.sec << "." << c.nsec;
	}
	// The same rounding in microseconds: 1000 us is 1000000 ns, already past 999848 ns, so it
	// takes two jiffies while 999 us takes one. The cap comes out one higher than the timespec
	// one.
	struct {
		long sec, usec;
		unsigned long jiffies;
	} tv_cases[] = {
		{0, 0, 0},
		{0, 1, 1},
		{0, 1000, 2},
		{0, 999, 1},
		{1, 0, 1001},
		{-5, 10, 2199023254992UL},	/* capped, still rounded up */
		{2198689003L, 999999, 2199023254992UL},	/* capped: the microseconds go */
	};
	for (auto &c : tv_cases) {
		timeval tv = {c.sec, c.usec};
		EXPECT_EQ(timeval_to_jiffies(&tv), c.jiffies) << c.sec << "." << c.usec;
	}
}

TEST(TimeConversions, JiffiesAndMillisecondsMicrosecondsAndClockTicks)
{
	EXPECT_EQ(msecs_to_jiffies(5), 5UL);
	EXPECT_EQ(msecs_to_jiffies(0x7fffffff), 0x7fffffffUL);
	// From the sign bit up, the argument counts as an infinite timeout and gives 2^62 - 2, not
	// 2^31.
	EXPECT_EQ(msecs_to_jiffies(0x80000000u), 4611686018427387902UL);
	EXPECT_EQ(usecs_to_jiffies(0), 0UL);
	EXPECT_EQ(usecs_to_jiffies(1), 1UL);
	EXPECT_EQ(usecs_to_jiffies(1000), 1UL);
	EXPECT_EQ(usecs_to_jiffies(1001), 2UL);
	// The last value converted is 2^32 - 2000, rounded up from 4294965.296; one more microsecond
	// yields the infinite offset.
	EXPECT_EQ(usecs_to_jiffies(4294965296u), 4294966UL);
	EXPECT_EQ(usecs_to_jiffies(4294965297u), MAX_JIFFY_OFFSET);
	EXPECT_EQ(jiffies_to_usecs(7), 7000u);

	EXPECT_EQ(jiffies_to_clock_t(1000), 99);	/* 1000 jiffies are 0.99985 s */
	EXPECT_EQ(jiffies_to_clock_t(1001), 100);
	EXPECT_EQ(jiffies_64_to_clock_t(100000), 9998u);
	// This direction uses the nominal ten jiffies per clock tick, not the 999848 ns length, so it
	// does not exactly invert the conversions above.
	EXPECT_EQ(clock_t_to_jiffies(7), 70UL);
	EXPECT_EQ(clock_t_to_jiffies(1844674407370955160UL), 18446744073709551600UL);
	// Ten times this argument would still fit in 64 bits, but saturation already starts here, at
	// ~0UL / 10.
	EXPECT_EQ(clock_t_to_jiffies(1844674407370955161UL), ~0UL);
	EXPECT_EQ(nsec_to_clock_t(19999999), 1u);

	timespec ts;
	// 1001 * 999848 ns = 1000847848 ns, which splits into 1 s and 847848 ns.
	jiffies_to_timespec(1001, &ts);
	EXPECT_EQ(ts.tv_sec, 1);
	EXPECT_EQ(ts.tv_nsec, 847848);
	timeval tv;
	jiffies_to_timeval(1, &tv);
	EXPECT_EQ(tv.tv_sec, 0);
	EXPECT_EQ(tv.tv_usec, 999);
}

TEST(TimeConversions, NanosecondsToTimespecAndTruncation)
{
	// Negative inputs round the seconds down so that nsec stays within 0 to 999999999: -1000000001
	// ns is -2 s plus 999999999 ns.
	struct {
		long long ns;
		long sec, nsec;
	} cases[] = {
		{0, 0, 0},
		{1, 0, 1},
		{-1, -1, 999999999},
		{-1000000000LL, -1, 0},
		{-1000000001LL, -2, 999999999},
		{1999999999LL, 1, 999999999},
		{0x7fffffffffffffffLL, 9223372036L, 854775807},
	};
	for (auto &c : cases) {
		timespec ts = ns_to_timespec(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
	}
	timeval tv = ns_to_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);

	timespec t = {10, 123456789};
	EXPECT_EQ(timespec_trunc(t, 1).tv_nsec, 123456789);
	EXPECT_EQ(timespec_trunc(t, 1000).tv_nsec, 123456789);	/* finer than a jiffy */
	EXPECT_EQ(timespec_trunc(t, 1000000).tv_nsec, 123456789);
	// 123456789 % 2000000 = 1456789 is dropped, leaving 122000000.
	EXPECT_EQ(timespec_trunc(t, 2000000).tv_nsec, 122000000);
	EXPECT_EQ(timespec_trunc(t, 1000000000).tv_nsec, 0);

	// The nanoseconds carry a second and the sum passes the largest time; the seconds must stick
	// there instead of wrapping negative.
	timespec big = {0x7fffffffffffffffL - 1, 600000000};
	timespec sum = timespec_add_safe(big, timespec{5, 600000000});
	EXPECT_EQ(sum.tv_sec, 0x7fffffffffffffffL);
}

TEST(TimeConversions, CalendarBothWays)
{
	// mktime takes the full year and months from 1, whereas time_to_tm below yields years since
	// 1900 and months from 0.
	EXPECT_EQ(mktime(1970, 1, 1, 0, 0, 0), 0UL);
	EXPECT_EQ(mktime(2000, 3, 1, 0, 0, 0), 951868800UL);
	EXPECT_EQ(mktime(2000, 2, 29, 23, 59, 59), 951868799UL);
	EXPECT_EQ(mktime(2020, 1, 2, 3, 4, 5), 1577934245UL);

	// The offset is in seconds and is added before the split, so -1 at time 0 lands in 1969.
	// Weekdays count from Sunday as 0, and yday from 0: March 1 is 60 in 2000 but 59 in 2100.
	struct {
		long t;
		int offset;
		long year;
		int mon, mday, hour, min, sec, wday, yday;
	} cases[] = {
		{951868800L, 0, 100, 2, 1, 0, 0, 0, 3, 60},
		{0, -1, 69, 11, 31, 23, 59, 59, 3, 364},
		{0, 0, 70, 0, 1, 0, 0, 0, 4, 0},
		{951782400L, 0, 100, 1, 29, 0, 0, 0, 2, 59},	/* leap day */
		{4107542400L, 0, 200, 2, 1, 0, 0, 0, 1, 59},	/* 2100 is no leap year */
		{-2208988800L, 0, 0, 0, 1, 0, 0, 0, 1, 0},	/* 1900-01-01 */
		{1577934245L, 3600, 120, 0, 2, 4, 4, 5, 4, 1},
	};
	for (auto &c : cases) {
		tm r;
		time_to_tm(c.t, c.offset, &r);
		EXPECT_EQ(r.tm_year, c.year) << c.t;
		EXPECT_EQ(r.tm_mon, c.mon) << c.t;
		EXPECT_EQ(r.tm_mday, c.mday) << c.t;
		EXPECT_EQ(r.tm_hour, c.hour) << c.t;
		EXPECT_EQ(r.tm_min, c.min) << c.t;
		EXPECT_EQ(r.tm_sec, c.sec) << c.t;
		EXPECT_EQ(r.tm_wday, c.wday) << c.t;
		EXPECT_EQ(r.tm_yday, c.yday) << c.t;
	}
}
