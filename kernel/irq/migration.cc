// Moving a line to other processors. A line whose controller can only be
// reprogrammed safely from its own interrupt keeps the request pending
// until then; lines marked movable in process context move at once.
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/spinlock.h"

extern "C" {
int irq_can_set_affinity(unsigned int irq)
{
	irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->chip || !desc->chip->set_affinity || (irq_desc_status_snapshot(desc) & IRQ_PER_CPU_LINE))
		return 0;
	return 1;
}

int irq_set_affinity(unsigned int irq, const cpumask *mask)
{
	if (!irq_can_set_affinity(irq))
		return -EINVAL;
	irq_desc *desc = irq_to_desc(irq);
	unsigned long flags;
	spin_lock_irqsave(&desc->lock, flags);
	if (desc->status & IRQ_MOVE_IN_PROCESS) {
		if (!desc->chip->set_affinity(irq, mask)) {
			cpumask_copy(&desc->affinity, mask);
			irq_set_thread_affinity(desc);
		}
	} else {
		desc->status |= IRQ_AFFINITY_PENDING;
		cpumask_copy(&desc->pending_affinity, mask);
	}
	// A new handler's default choice leaves this one alone.
	desc->status |= IRQ_AFFINITY_BY_USER;
	spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

// Called with the descriptor lock held and the line masked.
void move_masked_irq(int irq)
{
	irq_desc *desc = irq_to_desc((unsigned)irq);
	irq_desc_locked(desc);
	if (!(desc->status & IRQ_AFFINITY_PENDING))
		return;
	desc->status &= ~IRQ_AFFINITY_PENDING;
	if (desc->status & IRQ_PER_CPU_LINE)
		return;
	cpumask tmp;
	if (cpumask_and(&tmp, &desc->pending_affinity, cpu_online_mask) && desc->chip->set_affinity &&
	    !desc->chip->set_affinity((unsigned)irq, &desc->pending_affinity)) {
		cpumask_copy(&desc->affinity, &desc->pending_affinity);
		irq_set_thread_affinity(desc);
	}
	cpumask_clear(&desc->pending_affinity);
}

// The same from the chip's acknowledgement, also under the lock.
void move_native_irq(int irq)
{
	irq_desc *desc = irq_to_desc((unsigned)irq);
	irq_desc_locked(desc);
	if (!(desc->status & IRQ_AFFINITY_PENDING) || (desc->status & IRQ_DISABLED))
		return;
	// A line the flow handler masked (the chain running elsewhere, a
	// one-shot thread not done) must stay masked: move it as it is.
	if ((desc->status & IRQ_INPROGRESS) || desc->oneshot_mask) {
		move_masked_irq(irq);
		return;
	}
	desc->chip->mask((unsigned)irq);
	move_masked_irq(irq);
	desc->chip->unmask((unsigned)irq);
}
}
