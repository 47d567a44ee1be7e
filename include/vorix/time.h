#pragma once
// Seconds-and-nanoseconds time values and their small helpers.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000LL

#ifdef VORIX_HOST_TEST
// Test programs also see the C library's records of the same names.
#define timespec vx_timespec
#define timeval vx_timeval
#endif

struct timespec {
	long tv_sec;
	long tv_nsec;
};
struct timeval {
	long tv_sec;
	long tv_usec;
};
static_assert(sizeof(timespec) == 16 && sizeof(timeval) == 16);

// Largest seconds value whose nanoseconds still fit a signed 64-bit count.
#define KTIME_SEC_MAX 9223372036L

static inline void set_normalized_timespec(timespec *ts, long sec, long nsec)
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
static inline timespec timespec_add_safe(timespec lhs, timespec rhs)
{
	timespec res;
	set_normalized_timespec(&res, lhs.tv_sec + rhs.tv_sec, lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
		res.tv_sec = (long)(~0UL >> 1);
	return res;
}
