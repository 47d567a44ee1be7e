#pragma once
// Free-running counters that timekeeping reads between ticks, and their
// registry.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

typedef u64 cycle_t;

struct clocksource {
	const char *name;
	list_head list;
	int rating;
	cycle_t (*read)(clocksource *cs);
	int (*enable)(clocksource *cs);
	void (*disable)(clocksource *cs);
	cycle_t mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	unsigned long flags;
	cycle_t (*vread)(void);
	void (*resume)(clocksource *cs);
	// Written on every tick; kept off the line of the read-mostly fields.
	alignas(64) cycle_t cycle_last;
	list_head wd_list;
	cycle_t cs_last;
	cycle_t wd_last;
};

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_MUST_VERIFY 0x02
#define CLOCK_SOURCE_WATCHDOG 0x10
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_UNSTABLE 0x40

#define CLOCKSOURCE_MASK(bits) ((cycle_t)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

// Nanoseconds for a cycle count at the given scale.
static inline s64 clocksource_cyc2ns(cycle_t cycles, u32 mult, u32 shift)
{
	return (s64)((cycles * mult) >> shift);
}

// The multiplier for a counter of hz, rounded: ((10^9 << shift) + hz/2) / hz.
static inline u32 clocksource_hz2mult(u32 hz, u32 shift_constant)
{
	u64 tmp = (u64)1000000000 << shift_constant;
	tmp += hz / 2;
	return (u32)(tmp / hz);
}
// The same for a rate in kHz.
static inline u32 clocksource_khz2mult(u32 khz, u32 shift_constant)
{
	u64 tmp = (u64)1000000 << shift_constant;
	tmp += khz / 2;
	return (u32)(tmp / khz);
}

__BEGIN_C
// Registration never fails; the registry may switch timekeeping to it.
// Process context.
int clocksource_register(clocksource *cs);
void clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
// Demotes a counter its driver found faulty; any context.
void clocksource_mark_unstable(clocksource *cs);
void clocksource_resume(void);
void clocksource_touch_watchdog(void);
clocksource *clocksource_default_clock(void);

extern clocksource clocksource_jiffies;
__END_C
