#pragma once
// The tick counter.
#include "vorix/config.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

// The low 32 bits wrap five minutes after boot, so that wrap bugs show.
#define INITIAL_JIFFIES 0xfffb6c20UL

__BEGIN_C
extern volatile unsigned long jiffies;
// The same counter (jiffies is its alias); the tick owner advances it.
extern u64 jiffies_64;
__END_C

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))

// The largest timeout in jiffies; conversions that overflow give it.
#define MAX_JIFFY_OFFSET ((unsigned long)((~0UL >> 2) - 1))

// One jiffy is (nearly) a millisecond; a negative count reads as forever.
// Inline with C linkage: kernel/time/time.cc exports the out-of-line copy.
__BEGIN_C
inline unsigned long msecs_to_jiffies(unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return ((unsigned long)m * HZ + 999) / 1000;
}

inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }
__END_C
