// Stand-in completions until the scheduler is built. There is one
// processor and no other task, so only an interrupt handler can complete
// what is waited for: the wait spins with interrupts as the caller has
// them, and a wait that nothing can ever end (interrupts off) stops the
// system with a message instead of hanging silently.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/printk.h"

#define COMPLETE_ALL (~0U / 2)

extern "C" {
void complete(completion *x)
{
	unsigned long flags;

	local_irq_save(flags);
	if (x->done != ~0U)
		x->done++;
	local_irq_restore(flags);
}

void complete_all(completion *x)
{
	unsigned long flags;

	local_irq_save(flags);
	x->done += COMPLETE_ALL;
	local_irq_restore(flags);
}

bool try_wait_for_completion(completion *x)
{
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	if (x->done) {
		x->done--;
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

void wait_for_completion(completion *x)
{
	while (!try_wait_for_completion(x)) {
		if (irqs_disabled()) {
			printk(KERN_EMERG "wait_for_completion: nothing can complete with interrupts off\n");
			BUG();
		}
		cpu_relax();
	}
}

bool completion_done(completion *x) { return READ_ONCE(x->done) != 0; }
}
