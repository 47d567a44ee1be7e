// The registry of clock event devices, deadline programming and the
// notifications the tick layer listens to.
#include "asm/irqflags.h"
#include "kernel/time/tick-internal.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/spinlock.h"

// Registered timer devices are kept on one list and those given up on another, and a notifier
// chain offers them to the tick layer. Registration links a device, announces it, then offers the
// released ones again. Listeners can answer by calling clockevents_exchange_device, which swaps
// devices and fills the released list. The programming functions turn an expiry time into device
// ticks and work on a single device without touching the lists.
static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
static RAW_NOTIFIER_HEAD(clockevents_chain);
static DEFINE_SPINLOCK(clockevents_lock);

// A raw chain does no locking of its own, so callers hold clockevents_lock. Listeners therefore
// run with interrupts off and must not sleep or take that lock.
static void clockevents_do_notify(unsigned long reason, void *dev)
{
	raw_notifier_call_chain(&clockevents_chain, reason, dev);
}

// Devices the tick layer gave up are offered again at every registration.
static void clockevents_notify_released(void)
{
	// The head is read afresh each time because a listener may release another device during the
	// call. The device goes back on the main list before it is offered.
	while (!list_empty(&clockevents_released)) {
		clockevent *dev = list_entry(clockevents_released.next, clockevent, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_devices);
		clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
	}
}

extern "C" {
// Computes (latch << shift) / mult, held between 1000 and S64_MAX. With shift 10 and mult 512, a
// latch of 3000 gives 6000 ns, while 100 gives 200 and is raised to 1000.
unsigned long clockevent_delta2ns(unsigned long latch, clockevent *evt)
{
	// A zero mult would divide by zero below.
	if (unlikely(!evt->mult)) {
		evt->mult = 1;
		WARN_ON_AT(1, "kernel/time/clockevents", 42);
	}
	// The shift may make the quotient exceed 64 bits for long latches.
	unsigned __int128 clc = (unsigned __int128)latch << evt->shift;
	clc /= evt->mult;
	if (clc < 1000)
		clc = 1000;
	if (clc > (unsigned long)S64_MAX)
		clc = (unsigned long)S64_MAX;
	return (unsigned long)clc;
}
EXPORT_SYMBOL(clockevent_delta2ns);

void clockevents_set_mode(clockevent *dev, clockevent_mode mode)
{
	if (dev->mode != mode) {
		// The callback runs before the field changes, so it can still see the old mode in
		// dev->mode.
		dev->set_mode(mode, dev);
		dev->mode = mode;
		// A one-shot device must be able to convert times to ticks.
		if (mode == mode_oneshot && unlikely(!dev->mult)) {
			dev->mult = 1;
			WARN_ON_AT(1, "kernel/time/clockevents", 75);
		}
	}
}

void clockevents_shutdown(clockevent *dev)
{
	clockevents_set_mode(dev, mode_shutdown);
	dev->next_event = KTIME_MAX;
}

int clockevents_program_event(clockevent *dev, ktime_t expires, ktime_t now)
{
	if (unlikely(expires < 0)) {
		WARN_ON_ONCE_AT(1, "kernel/time/clockevents", 100);
		return -ETIME;
	}
	s64 delta = expires - now;
	if (delta <= 0)
		return -ETIME;

	// Records the requested time, not the clamped one. A device that is shut down keeps it too,
	// and success is returned without programming the hardware.
	dev->next_event = expires;
	if (dev->mode == mode_shutdown)
		return 0;

	// A delay beyond the device's range is shortened, so the event fires before next_event; one
	// that is too short is lengthened.
	if ((u64)delta > dev->max_delta_ns)
		delta = (s64)dev->max_delta_ns;
	if ((u64)delta < dev->min_delta_ns)
		delta = (s64)dev->min_delta_ns;

	// The inverse of clockevent_delta2ns: with mult 512 and shift 10, 6000 ns becomes 3000 ticks.
	unsigned long clc = (unsigned long)(((u64)delta * dev->mult) >> dev->shift);
	return dev->set_next_event(clc, dev);
}

int clockevents_register_notifier(notifier_block *nb)
{
	unsigned long flags;
	spin_lock_irqsave(&clockevents_lock, flags);
	// A new listener is not told about devices registered earlier.
	int ret = raw_notifier_chain_register(&clockevents_chain, nb);
	spin_unlock_irqrestore(&clockevents_lock, flags);
	return ret;
}

void clockevents_register_device(clockevent *dev)
{
	unsigned long flags;

	BUG_ON(dev->mode != mode_unused);
	BUG_ON(!dev->cpumask);

	spin_lock_irqsave(&clockevents_lock, flags);
	// Link first: a listener may move the device to the released list at once, and that starts
	// with list_del.
	list_add(&dev->list, &clockevent_devices);
	clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
	clockevents_notify_released();
	spin_unlock_irqrestore(&clockevents_lock, flags);
}
EXPORT_SYMBOL(clockevents_register_device);

void clockevents_handle_noop(clockevent *) {}

// Interrupts are disabled by the caller.
void clockevents_exchange_device(clockevent *old, clockevent *n)
{
	// Either argument may be null. clockevents_lock is not taken here, since a call from a
	// listener already runs under it and would deadlock.
	unsigned long flags;
	local_irq_save(flags);
	if (old) {
		// Back to unused, the state that registration and a later takeover both insist on.
		clockevents_set_mode(old, mode_unused);
		list_del(&old->list);
		list_add(&old->list, &clockevents_released);
	}
	if (n) {
		BUG_ON(n->mode != mode_unused);
		clockevents_shutdown(n);
	}
	local_irq_restore(flags);
}

void clockevents_notify(unsigned long reason, void *arg)
{
	unsigned long flags;
	spin_lock_irqsave(&clockevents_lock, flags);
	// Listeners go first, so they can give up a dead processor's devices before the sweep below
	// expects them to be unused.
	clockevents_do_notify(reason, arg);

	if (reason == CLOCK_EVT_NOTIFY_CPU_DEAD) {
		int cpu = *(int *)arg;
		clockevent *dev, *tmp;
		// The released list is rebuilt at the next registration.
		list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
			list_del(&dev->list);
		// Devices that served only the dead processor go away.
		list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
			if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1 &&
			    !tick_is_broadcast_device(dev)) {
				BUG_ON(dev->mode != mode_unused);
				list_del(&dev->list);
			}
		}
	}
	spin_unlock_irqrestore(&clockevents_lock, flags);
}
EXPORT_SYMBOL(clockevents_notify);
}
