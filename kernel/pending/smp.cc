// Stand-ins until the other processors are brought up: the boot processor
// is the only one released at start-up, and a processor told to stop just
// leaves the online set and halts.
#include "asm/apic.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/cpumask.h"
#include "vorix/sched.h"

static cpumask callout_bits = {{1UL}};

extern "C" {
cpumask *cpu_callout_mask = &callout_bits;

[[noreturn]] void stop_this_cpu(void *)
{
	local_irq_disable();
	set_cpu_online((unsigned)smp_processor_id(), false);
	disable_local_APIC();
	for (;;)
		native_halt();
}
}
