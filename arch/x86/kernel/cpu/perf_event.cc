// The x86 side of performance events: which counters the processor has,
// and the interrupt that runs the event core's deferred work.
#include "asm/apic.h"
#include "asm/hw_irq.h"
#include "vorix/perf_event.h"
#include "vorix/printk.h"

extern "C" void init_hw_perf_events(void)
{
	printk(KERN_INFO "Performance Events: no PMU driver, software events only.\n");
}

extern "C" void perf_events_lapic_init(void) {}
