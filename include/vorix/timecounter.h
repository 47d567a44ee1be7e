#pragma once
// Cycle counters of a driver's own device turned into nanoseconds
// (timecounter), and device time stamps mapped onto system time by
// sampling both clocks (timecompare). The callers serialise access.
#include "vorix/compiler.h"
#include "vorix/ktime.h"
#include "vorix/types.h"

struct cyclecounter {
	u64 (*read)(const cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
};

struct timecompare {
	timecounter *source;
	ktime_t (*target)(void);
	int num_samples;
	s64 offset;	/* target - source, ns */
	s64 skew;	/* drift of the offset per source ns, << 30 */
	u64 last_update;	/* source time of the last offset */
};

static inline u64 cyclecounter_cyc2ns(const cyclecounter *cc, u64 cycles) { return (cycles * cc->mult) >> cc->shift; }

__BEGIN_C
void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(timecounter *tc);
u64 timecounter_cyc2time(timecounter *tc, u64 cycle_tstamp);
ktime_t timecompare_transform(timecompare *sync, u64 source_tstamp);
int timecompare_offset(timecompare *sync, s64 *offset, u64 *source_tstamp);
void __timecompare_update(timecompare *sync, u64 source_tstamp);
__END_C
