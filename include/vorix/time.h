#pragma once
// Seconds-and-nanoseconds time values and their small helpers.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000LL

// timespec, timeval, timezone and the other user records.
#include "vorix/time_abi.h"

#ifdef VORIX_HOST_TEST
#define tm vx_tm
#define sys_tz vx_sys_tz
#define mktime vx_mktime
#endif

// Largest seconds value whose nanoseconds still fit a signed 64-bit count.
#define KTIME_SEC_MAX 9223372036L

// Inline with C linkage, as is timespec_add_safe: kernel/time/time.cc
// exports the out-of-line copies.
__BEGIN_C
inline void set_normalized_timespec(timespec *ts, long sec, long nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}
__END_C

static inline timespec timespec_sub(timespec a, timespec b)
{
	timespec r;
	set_normalized_timespec(&r, a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec);
	return r;
}

static inline timespec timespec_add(timespec a, timespec b)
{
	timespec r;
	set_normalized_timespec(&r, a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec);
	return r;
}

static inline s64 timespec_to_ns(const timespec *ts) { return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }

// Adds ns to a timespec whose nanoseconds are already normalised.
static inline void timespec_add_ns(timespec *a, u64 ns)
{
	ns += (u64)a->tv_nsec;
	a->tv_sec += (long)(ns / NSEC_PER_SEC);
	a->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

// The addition saturates at the largest representable time.
// The seconds add with wrapping (no overflow fault): a wrapped sum shows as
// one below an operand.
__BEGIN_C
inline timespec timespec_add_safe(timespec lhs, timespec rhs)
{
	unsigned long sec = (unsigned long)lhs.tv_sec + (unsigned long)rhs.tv_sec;
	long nsec = lhs.tv_nsec + rhs.tv_nsec;
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	timespec res = {(long)sec, nsec};
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
		res.tv_sec = (long)(~0UL >> 1);
	return res;
}
__END_C

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	long tm_year;	/* years since 1900 */
	int tm_wday;
	int tm_yday;
};

struct super_block;

__BEGIN_C
// Conversions between the kernel's time units (kernel/time/time.cc); a jiffy is
// 999,848 ns, a user clock tick 10 ms. They saturate instead of failing.
// msecs_to_jiffies and jiffies_to_msecs are in vorix/jiffies.h.
extern timezone sys_tz;
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned long timespec_to_jiffies(const timespec *value);
unsigned long timeval_to_jiffies(const timeval *value);
void jiffies_to_timespec(unsigned long jiffies, timespec *value);
void jiffies_to_timeval(unsigned long jiffies, timeval *value);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 nsec_to_clock_t(u64 x);
timespec ns_to_timespec(s64 nsec);
timeval ns_to_timeval(s64 nsec);
timespec timespec_trunc(timespec t, unsigned int gran);
timespec current_fs_time(struct super_block *sb);
unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		     unsigned int min, unsigned int sec);
void time_to_tm(long totalsecs, int offset, struct tm *result);
[[nodiscard]] int do_sys_settimeofday(const timespec *tv, const struct timezone *tz);
__END_C
