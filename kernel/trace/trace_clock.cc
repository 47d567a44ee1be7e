// The local trace clock: the scheduler clock, read where no interrupt can
// move the processor's clock state under it. Cheap and monotonic on one
// processor; the tracing ring buffer's time source.
#include "asm/irqflags.h"
#include "vorix/export.h"
#include "vorix/sched.h"
#include "vorix/types.h"

extern "C" u64 trace_clock_local(void)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 t = sched_clock();
	local_irq_restore(flags);
	return t;
}
EXPORT_SYMBOL(trace_clock_local);
