// One-shot tick devices: programming an event with the forcing rule, and
// the switch of a processor's tick device from periodic to one-shot mode.
#include "asm/irqflags.h"
#include "kernel/time/tick-internal.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/smp.h"

extern "C" {
// Forcing never gives up: an expiry that already passed is replaced by one
// min_delta_ns from now, and a device that refuses three times in a row
// has its minimum raised by half (a minimum of 0 starts at 5 us).
int tick_dev_program_event(clockevent *dev, ktime_t expires, int force)
{
	ktime_t now = ktime_get();
	int i = 0;

	for (;;) {
		int ret = clockevents_program_event(dev, expires, now);
		if (!ret || !force)
			return ret;
		if (++i > 2) {
			if (!dev->min_delta_ns)
				dev->min_delta_ns = 5000;
			else
				dev->min_delta_ns += dev->min_delta_ns >> 1;
			printk(KERN_WARNING "CE: %s increasing min_delta_ns to %lu nsec\n", dev->name ? dev->name : "?",
			       (unsigned long)dev->min_delta_ns);
			i = 0;
		}
		now = ktime_get();
		expires = now + (ktime_t)dev->min_delta_ns;
	}
}

int tick_program_event(ktime_t expires, int force)
{
	clockevent *dev = tick_get_device(smp_processor_id())->evtdev;
	return tick_dev_program_event(dev, expires, force);
}

// On resume the next expiry is recomputed from an event "now".
void tick_resume_oneshot(void)
{
	clockevent *dev = tick_get_device(smp_processor_id())->evtdev;
	clockevents_set_mode(dev, mode_oneshot);
	(void)tick_dev_program_event(dev, ktime_get(), 1);
}

void tick_setup_oneshot(clockevent *newdev, void (*handler)(clockevent *), ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_set_mode(newdev, mode_oneshot);
	(void)tick_dev_program_event(newdev, next_event, 1);
}

int tick_switch_to_oneshot(void (*handler)(clockevent *))
{
	tick_device *td = tick_get_device(smp_processor_id());
	clockevent *dev = td->evtdev;

	if (!dev || !(dev->features & feat_oneshot) || (dev->features & feat_dummy)) {
		if (!dev)
			printk(KERN_INFO "Clockevents: could not switch to one-shot mode: no tick device\n");
		else if (dev->features & feat_dummy)
			printk(KERN_INFO "Clockevents: could not switch to one-shot mode: %s is not functional.\n",
			       dev->name);
		else
			printk(KERN_INFO "Clockevents: could not switch to one-shot mode: %s does not support one-shot mode.\n",
			       dev->name);
		return -EINVAL;
	}
	td->mode = tickdev_oneshot;
	dev->event_handler = handler;
	clockevents_set_mode(dev, mode_oneshot);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

// Read with interrupts off: the mode changes only on this processor.
int tick_oneshot_mode_active(void)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = tick_get_device(smp_processor_id())->mode == tickdev_oneshot;
	local_irq_restore(flags);
	return ret;
}

int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }
}
