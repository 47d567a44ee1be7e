// Stand-in cross-processor calls until the other processors are brought
// up: only the boot processor runs, so a call to it runs here, a call to
// any other fails, and there is nobody to stop.
#include "asm/irqflags.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

extern "C" {
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	if (cpu != smp_processor_id())
		return -ENXIO;
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

void smp_call_function_many(const struct cpumask *mask, void (*func)(void *info), void *info, bool wait) {}
void smp_send_stop(void) {}
}

// Only the boot processor is online: "every online processor" is this one.
extern "C" int on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	unsigned long flags;
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

// No other processor is up to receive a reschedule interrupt.
#include "vorix/panic.h"
extern "C" void smp_send_reschedule(int cpu)
{
	panic("reschedule interrupt for CPU %d before the other processors are up", cpu);
}
