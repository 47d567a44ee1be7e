// Conversions between the kernel's time units and the calendar. One jiffy
// is 999,848 ns (the PIT's divisor of 1,193 at 1,193,182 Hz), not 1 ms; a
// user clock tick is 10 ms. Every conversion saturates instead of failing.
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/jiffies.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"

#define JIFFY_NSEC 999848ULL
#define USER_TICK_NSEC 10000000ULL
// Seconds above this do not fit the fixed-point jiffy conversion.
#define MAX_SEC_IN_JIFFIES 2198689003UL
// 2^22 * 10^9 / 999,848: jiffies per second in 22-bit fixed point.
#define SEC_CONVERSION 4194941632ULL
// 2^51 / 999,848: jiffies per nanosecond, scaled by 2^(22 + 29).
#define NSEC_CONVERSION 2252142140ULL
// 2^41 * 10^3 / 999,848, and 2^41 - 1 for the rounding up.
#define USEC_CONVERSION 2199357558ULL
#define USEC_ROUND 2199023255551ULL

extern "C" {
// Written by do_sys_settimeofday and copied out by sys_gettimeofday; no conversion here applies
// it.
timezone sys_tz;

unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * 1000); }

// Rounds up at 1,000 us per jiffy, so a non-zero delay never becomes 0: 1 and 1,000 give 1, while
// 1,001 gives 2.
unsigned long usecs_to_jiffies(unsigned int u)
{
	if (u > 4294965296U)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)u + 999) / 1000;
}

unsigned long timespec_to_jiffies(const timespec *value)
{
	u64 sec = (u64)value->tv_sec;
	u64 nsec = (u64)value->tv_nsec;

	// The unsigned cast turns negative seconds into huge ones, so they saturate here too. At the
	// limit the product with SEC_CONVERSION is about 2^63 and still fits 64 bits.
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	} else {
		// Rounds up to whole jiffies: 1 ns becomes 999,848, which scales to just over 2^22 and
		// gives 1, while 0 ns stays just below and gives 0.
		nsec += JIFFY_NSEC - 1;
	}
	return (unsigned long)((sec * SEC_CONVERSION + ((nsec * NSEC_CONVERSION) >> 29)) >> 22);
}

unsigned long timeval_to_jiffies(const timeval *value)
{
	u64 sec = (u64)value->tv_sec;
	u64 usec = (u64)value->tv_usec;

	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		usec = 0;
	}
	// USEC_ROUND does the rounding up after scaling: 0 us leaves 2^41 - 1, which the two shifts
	// (41 bits together) turn into 0, and 1 us crosses 2^41 and gives 1.
	return (unsigned long)((sec * SEC_CONVERSION + ((usec * USEC_CONVERSION + USEC_ROUND) >> 19)) >> 22);
}

void jiffies_to_timespec(unsigned long jiffies, timespec *value)
{
	u64 nsec = (u64)jiffies * JIFFY_NSEC;
	value->tv_sec = (long)(nsec / NSEC_PER_SEC);
	value->tv_nsec = (long)(nsec % NSEC_PER_SEC);
}

void jiffies_to_timeval(unsigned long jiffies, timeval *value)
{
	u64 nsec = (u64)jiffies * JIFFY_NSEC;
	value->tv_sec = (long)(nsec / NSEC_PER_SEC);
	value->tv_usec = (long)(nsec % NSEC_PER_SEC / NSEC_PER_USEC);
}

// Rounds down: 10 jiffies are 9,998,480 ns and give 0 ticks, 11 give 1.
long jiffies_to_clock_t(unsigned long x) { return (long)(((u64)x * JIFFY_NSEC) / USER_TICK_NSEC); }

u64 jiffies_64_to_clock_t(u64 x) { return (x * JIFFY_NSEC) / USER_TICK_NSEC; }

unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x >= ~0UL / 10)
		return ~0UL;
	return x * 10;
}

u64 nsec_to_clock_t(u64 x) { return x / USER_TICK_NSEC; }

timespec ns_to_timespec(s64 nsec)
{
	timespec ts = {0, 0};
	if (!nsec)
		return ts;
	ts.tv_sec = (long)(nsec / NSEC_PER_SEC);
	long rem = (long)(nsec % NSEC_PER_SEC);
	// Division truncates toward zero, so a negative remainder borrows a second to keep tv_nsec in
	// 0..999,999,999: -1 ns becomes {-1, 999999999}.
	if (rem < 0) {
		ts.tv_sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_nsec = rem;
	return ts;
}

timeval ns_to_timeval(s64 nsec)
{
	timespec ts = ns_to_timespec(nsec);
	timeval tv = {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
	return tv;
}

// The coarse clock is never finer than a jiffy, so fine granularities
// leave the time as it is.
timespec timespec_trunc(timespec t, unsigned int gran)
{
	// A granularity of 0 also ends here, so the modulo below never divides by zero.
	if (gran <= 1000000U) {
		// unchanged
	} else if (gran == NSEC_PER_SEC) {
		t.tv_nsec = 0;
	} else {
		// With 10,000,000 a value of 123,456,789 becomes 120,000,000. Above one second the
		// remainder is tv_nsec itself, so it becomes 0 and the seconds stay.
		t.tv_nsec -= t.tv_nsec % gran;
	}
	return t;
}

timespec current_fs_time(super_block *sb) { return timespec_trunc(current_kernel_time(), sb->s_time_gran); }

// Gauss's algorithm: counting years from March puts the leap day last.
unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
		     unsigned int sec)
{
	// January and February become months 11 and 12 of the previous year; the cast makes the
	// wrapped unsigned value compare as negative.
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	// 719499 makes 1970-01-01 day 0: year 1969 and month 11 give 492 - 19 + 4 + 336 + 1 = 814,
	// plus 718,685.
	unsigned long days = (unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
			     (unsigned long)(year * 365) - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

EXPORT_SYMBOL(jiffies_to_msecs);
EXPORT_SYMBOL(msecs_to_jiffies);
EXPORT_SYMBOL(jiffies_to_usecs);
EXPORT_SYMBOL(usecs_to_jiffies);
EXPORT_SYMBOL(timespec_to_jiffies);
EXPORT_SYMBOL(timeval_to_jiffies);
EXPORT_SYMBOL(jiffies_to_timespec);
EXPORT_SYMBOL(jiffies_to_timeval);
EXPORT_SYMBOL(jiffies_to_clock_t);
EXPORT_SYMBOL(jiffies_64_to_clock_t);
EXPORT_SYMBOL(clock_t_to_jiffies);
EXPORT_SYMBOL(nsec_to_clock_t);
EXPORT_SYMBOL(ns_to_timespec);
EXPORT_SYMBOL(ns_to_timeval);
EXPORT_SYMBOL(timespec_trunc);
EXPORT_SYMBOL(set_normalized_timespec);
EXPORT_SYMBOL(timespec_add_safe);
EXPORT_SYMBOL(current_fs_time);
EXPORT_SYMBOL(mktime);
}

// Row 1 is for leap years. Index 0 is January, and the last entry is the length of the year.
static const unsigned short days_before_month[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static inline bool is_leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Rounds toward minus infinity for a positive b, which dates before 1970 need: -1 / 365 gives -1,
// not 0.
static inline long div_floor(long a, long b) { return a / b - (a % b < 0); }

static inline long leaps_thru_end_of(long y) { return div_floor(y, 4) - div_floor(y, 100) + div_floor(y, 400); }

extern "C" void time_to_tm(long totalsecs, int offset, tm *result)
{
	const long secs_per_day = 86400;
	long days = totalsecs / secs_per_day;
	long rem = totalsecs % secs_per_day + offset;

	// The offset can push the time into a neighbouring day, and a negative totalsecs leaves a
	// negative remainder: -1 becomes 23:59:59 of day -1.
	while (rem < 0) {
		rem += secs_per_day;
		--days;
	}
	while (rem >= secs_per_day) {
		rem -= secs_per_day;
		++days;
	}
	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	// 1970-01-01 was a Thursday.
	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	// Guesses the year at 365 days each, then takes off the real length of the years skipped,
	// until days falls inside year y. Day 10,957 guesses 2000 and subtracts 30 * 365 + 7 leap
	// days, leaving 0: January 1.
	while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
		long yg = y + div_floor(days, 365);
		days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
		y = yg;
	}
	result->tm_year = y - 1900;
	result->tm_yday = (int)days;

	const unsigned short *ip = days_before_month[is_leap(y)];
	int m = 11;
	// Stops at January at the latest, because days is not negative here and entry 0 is 0.
	while (days < ip[m])
		m--;
	result->tm_mon = m;
	result->tm_mday = (int)(days - ip[m] + 1);
}
EXPORT_SYMBOL(time_to_tm);
