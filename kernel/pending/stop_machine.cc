// Stand-in stop_machine until cross-processor calls are built: only the
// boot processor runs, so stopping the others means disabling interrupts.
#include "asm/irqflags.h"
#include "vorix/stop_machine.h"

extern "C" int stop_machine(int (*fn)(void *data), void *data, const cpumask *)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = fn(data);
	local_irq_restore(flags);
	return ret;
}
