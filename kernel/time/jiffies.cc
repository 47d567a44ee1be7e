// The tick counter as a clock source: always there, the one timekeeping
// starts on, and the last resort.
#include "vorix/clocksource.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"

// One jiffy is 999,847 ns at this scale: 255,960,832 >> 8.
#define NSEC_PER_JIFFY_SHIFTED 255960832u
#define JIFFIES_SHIFT 8

static cycle_t jiffies_read(clocksource *) { return (cycle_t)jiffies; }

extern "C" {
clocksource clocksource_jiffies = {
	.name = "jiffies",
	.rating = 1,
	.read = jiffies_read,
	.mask = 0xffffffff,
	.mult = NSEC_PER_JIFFY_SHIFTED,
	.shift = JIFFIES_SHIFT,
};
}

static int __init init_jiffies_clocksource(void) { return clocksource_register(&clocksource_jiffies); }
core_initcall(init_jiffies_clocksource);
