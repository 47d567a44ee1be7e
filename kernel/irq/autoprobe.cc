// Interrupt autoprobing for drivers that find their line by making the
// device interrupt: every unused line is started, and the ones that fired
// are reported.
#include "vorix/async.h"
#include "vorix/timer.h"
#include "vorix/irq.h"
#include "vorix/irqdesc.h"
#include "vorix/mutex.h"
#include "vorix/spinlock.h"

// Finds a device's line in two calls, with the device made to interrupt in between. probe_irq_on
// takes this mutex, arms the lines that have no handler and returns still holding it; the caller
// then uses either probe_irq_mask or probe_irq_off to collect the result, shut the lines down and
// release it. Without that second call the next probe blocks. A line counts as fired once its flow
// handler has cleared IRQ_WAITING.
static DEFINE_MUTEX(probing_active);

extern "C" {
unsigned long probe_irq_on(void) __acquires(probing_active)
{
	unsigned long mask = 0;
	mutex_lock(&probing_active);
	async_synchronize_full();

	// Lines with a pending interrupt from before are cleared first.
	for (int i = nr_irqs - 1; i >= 0; i--) {
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		if (!desc->action && !(desc->status & IRQ_NOPROBE)) {
			if (desc->handle_irq == handle_bad_irq)
				desc->handle_irq = nullptr;
			if (desc->chip->set_type)
				desc->chip->set_type((unsigned)i, IRQ_TYPE_PROBE);
			desc->chip->startup((unsigned)i);
		}
		spin_unlock_irq(&desc->lock);
	}
	msleep(20);

	// Lines are started a second time because the level, edge and fasteoi handlers leave a line
	// masked when it fires without an action, as it may have done during the sleep.
	for (int i = nr_irqs - 1; i >= 0; i--) {
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		if (!desc->action && !(desc->status & IRQ_NOPROBE)) {
			desc->status |= IRQ_AUTODETECT | IRQ_WAITING;
			if (desc->chip->startup((unsigned)i))
				desc->status |= IRQ_PENDING;
		}
		spin_unlock_irq(&desc->lock);
	}
	msleep(100);

	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		unsigned status = desc->status;
		if (status & IRQ_AUTODETECT) {
			// A line that fired by itself cannot be the device's.
			if (!(status & IRQ_WAITING)) {
				desc->status = status & ~IRQ_AUTODETECT;
				desc->chip->shutdown((unsigned)i);
			} else if (i < 32) {
				mask |= 1UL << i;
			}
		}
		spin_unlock_irq(&desc->lock);
	}
	return mask;
}

unsigned int probe_irq_mask(unsigned long val) __releases(probing_active)
{
	unsigned int mask = 0;
	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		unsigned status = desc->status;
		if (status & IRQ_AUTODETECT) {
			if (i < 16 && !(status & IRQ_WAITING))
				mask |= 1U << i;
			desc->status = status & ~IRQ_AUTODETECT;
			desc->chip->shutdown((unsigned)i);
		}
		spin_unlock_irq(&desc->lock);
	}
	mutex_unlock(&probing_active);
	return mask & (unsigned)val;
}

int probe_irq_off(unsigned long val) __releases(probing_active)
{
	int irq_found = 0, nr_of_irqs = 0;
	for (int i = 0; i < nr_irqs; i++) {
		irq_desc *desc = irq_to_desc((unsigned)i);
		if (!desc)
			continue;
		spin_lock_irq(&desc->lock);
		unsigned status = desc->status;
		if (status & IRQ_AUTODETECT) {
			if (!(status & IRQ_WAITING)) {
				if (!nr_of_irqs)
					irq_found = i;
				nr_of_irqs++;
			}
			desc->status = status & ~IRQ_AUTODETECT;
			desc->chip->shutdown((unsigned)i);
		}
		spin_unlock_irq(&desc->lock);
	}
	mutex_unlock(&probing_active);
	if (nr_of_irqs > 1)
		irq_found = -irq_found;
	return irq_found;
}
}
