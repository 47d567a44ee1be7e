#pragma once
// The time-stamp counter: frequency, the nanosecond scale of the scheduler
// clock, and its demotion when it proves unusable.
#include "asm/processor.h"
#include "vorix/compiler.h"
#include "vorix/jiffies.h"
#include "vorix/config.h"
#include "vorix/types.h"

// The scheduler clock's scale: nanoseconds per cycle times 2^10.
#define CYC2NS_SCALE_FACTOR 10

__BEGIN_C
extern unsigned int tsc_khz;
extern unsigned int cpu_khz;
extern int tsc_disabled;
extern int tsc_clocksource_reliable;
extern unsigned long cyc2ns[NR_CPUS];
extern u64 cyc2ns_offset[NR_CPUS];

u64 native_read_tsc(void);
unsigned long long native_sched_clock(void);
void set_cyc2ns_scale(unsigned long cpu_khz, int cpu);
void tsc_init(void);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
[[nodiscard]] int recalibrate_cpu_khz(void);
void save_sched_clock_state(void);
void restore_sched_clock_state(void);
unsigned long native_calibrate_tsc(void);
__END_C

// ns = offset + (cyc >> 10) * scale + ((cyc & 1023) * scale) >> 10: split so
// that the product does not overflow for any 64-bit cycle count.
static inline u64 __cycles_2_ns(u64 cyc, unsigned long scale, u64 offset)
{
	return offset + (cyc >> CYC2NS_SCALE_FACTOR) * scale +
	       (((cyc & ((1u << CYC2NS_SCALE_FACTOR) - 1)) * scale) >> CYC2NS_SCALE_FACTOR);
}

// The scheduler clock's body, for the scheduler's own clock read to take
// without the call. Until the counter is in use the clock counts ticks.
static __always_inline u64 __native_sched_clock(int cpu)
{
	if (unlikely(tsc_disabled))
		return (u64)(jiffies - INITIAL_JIFFIES) * (1000000000 / HZ);
	return __cycles_2_ns(rdtsc(), cyc2ns[cpu], cyc2ns_offset[cpu]);
}
