// Stand-ins for scheduler entry points whose Parts are not built yet.
#include "asm/irqflags.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"

extern "C" {

// For softirq threads: yield between pieces of work without running the
// pending softirqs inline.
int cond_resched_softirq_context(void)
{
	WARN_ON_ONCE_AT(!softirq_count() && !(current->extra_flags & PFE_SOFTIRQ), "kernel/sched", 7370);
	if (softirq_preemption && (current->extra_flags & PFE_SOFTIRQ) && need_resched() &&
	    system_state == SYSTEM_RUNNING) {
		local_irq_disable();
		_local_bh_enable();
		local_irq_enable();
		_cond_resched();
		local_bh_disable();
		return 1;
	}
	return 0;
}
}
