// Stand-in bottom-half control until the softirq layer is built: nothing
// can be pending yet, so enabling only drops the count.
#include "vorix/bottom_half.h"
#include "vorix/preempt.h"

extern "C" {
void local_bh_disable(void)
{
	add_preempt_count(SOFTIRQ_DISABLE_OFFSET);
	barrier();
}
void local_bh_enable_ip(unsigned long ip)
{
	barrier();
	sub_preempt_count(SOFTIRQ_DISABLE_OFFSET);
}
void local_bh_enable(void) { local_bh_enable_ip((unsigned long)__builtin_return_address(0)); }
}

// Softirq vectors are registered and marked pending; nothing runs them
// until the softirq threads exist.
#include "asm/irqflags.h"
#include "vorix/interrupt.h"

static softirq_action softirq_vec[NR_SOFTIRQS];
static unsigned long softirq_pending_mask;

extern "C" {
void open_softirq(int nr, void (*action)(softirq_action *)) { softirq_vec[nr].action = action; }
void raise_softirq_irqoff(unsigned int nr) { softirq_pending_mask |= 1UL << nr; }
void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}
}
