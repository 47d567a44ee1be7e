// The broadcast tick device: one global timer that keeps running in deep
// idle (the HPET's legacy channel or the PIT) delivers the periodic tick,
// or the one-shot events, of the processors whose own device stops there
// or is only a placeholder. Remote processors get theirs through the
// `broadcast` operation of their own device (an IPI).
#include "asm/irqflags.h"
#include "kernel/time/tick-internal.h"
#include "vorix/cpumask.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

static tick_device tick_broadcast_device;
static cpumask_t tick_broadcast_mask;
static cpumask_t tick_broadcast_oneshot_mask;
// Scratch, only under tick_broadcast_lock.
static cpumask_t tmpmask;
// Once forced, a processor's "off" no longer takes it out of the mask.
static int tick_broadcast_force;
static DEFINE_SPINLOCK(tick_broadcast_lock);

static inline int tick_device_is_functional(const clockevent *dev) { return !(dev->features & feat_dummy); }

extern "C" {
tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
const struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
const struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

static void tick_broadcast_start_periodic(clockevent *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

// Called from the tick layer's device check, under tick_device_lock.
int tick_check_broadcast_device(clockevent *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&tick_broadcast_lock, flags);
	clockevent *cur = tick_broadcast_device.evtdev;
	// A device that stops in deep idle cannot stand in for those that do.
	if ((cur && cur->rating >= dev->rating) || (dev->features & feat_c3stop)) {
		spin_unlock_irqrestore(&tick_broadcast_lock, flags);
		return 0;
	}
	clockevents_exchange_device(cur, dev);
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return 1;
}

int tick_is_broadcast_device(clockevent *dev) { return dev && tick_broadcast_device.evtdev == dev; }

// A placeholder device is served by the broadcast device for good; a
// working device that keeps running in idle needs no help.
int tick_device_uses_broadcast(clockevent *dev, int cpu)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (!tick_device_is_functional(dev)) {
		dev->event_handler = tick_handle_periodic;
		cpumask_set_cpu((unsigned)cpu, &tick_broadcast_mask);
		tick_broadcast_start_periodic(tick_broadcast_device.evtdev);
		ret = 1;
	} else if (!(dev->features & feat_c3stop)) {
		cpumask_clear_cpu((unsigned)cpu, &tick_broadcast_mask);
		cpumask_clear_cpu((unsigned)cpu, &tick_broadcast_oneshot_mask);
	}
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return ret;
}
}

// The current processor's own device runs its handler here; the others
// get the event by IPI through the first one's broadcast operation.
static void tick_do_broadcast(cpumask *mask)
{
	unsigned cpu = (unsigned)smp_processor_id();

	if (cpumask_test_cpu(cpu, mask)) {
		cpumask_clear_cpu(cpu, mask);
		clockevent *own = tick_get_device((int)cpu)->evtdev;
		own->event_handler(own);
	}
	if (!cpumask_empty(mask)) {
		clockevent *first = tick_get_device((int)cpumask_first(mask))->evtdev;
		first->broadcast(mask);
	}
}

static void tick_do_periodic_broadcast(void)
{
	cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
	tick_do_broadcast(&tmpmask);
}

extern "C" void tick_handle_periodic_broadcast(clockevent *dev)
{
	spin_lock(&tick_broadcast_lock);
	tick_do_periodic_broadcast();
	if (dev->mode == mode_periodic) {
		spin_unlock(&tick_broadcast_lock);
		return;
	}
	// A one-shot device emulating the period: every period that already
	// passed is delivered before the next one is programmed.
	ktime_t next = dev->next_event;
	for (;;) {
		next += tick_period;
		if (!clockevents_program_event(dev, next, ktime_get()))
			break;
		tick_do_periodic_broadcast();
	}
	spin_unlock(&tick_broadcast_lock);
}

static void tick_broadcast_setup_oneshot(clockevent *bc);

static void tick_do_broadcast_on_off(unsigned long reason)
{
	unsigned long flags;

	spin_lock_irqsave(&tick_broadcast_lock, flags);
	unsigned cpu = (unsigned)smp_processor_id();
	clockevent *dev = tick_get_device((int)cpu)->evtdev;
	clockevent *bc = tick_broadcast_device.evtdev;

	// Only a working device that stops in deep idle is concerned. Without a
	// broadcast device nothing could stand in for it: it keeps its tick.
	if (!dev || !(dev->features & feat_c3stop) || !tick_device_is_functional(dev) || !bc)
		goto out;
	{
		int was_stopped = cpumask_empty(&tick_broadcast_mask);
		bool periodic = tick_broadcast_device.mode == tickdev_periodic;

		switch (reason) {
		case CLOCK_EVT_NOTIFY_BROADCAST_ON:
		case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
			if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_mask) && periodic)
				clockevents_shutdown(dev);
			if (reason == CLOCK_EVT_NOTIFY_BROADCAST_FORCE)
				tick_broadcast_force = 1;
			break;
		case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
			if (!tick_broadcast_force && cpumask_test_cpu(cpu, &tick_broadcast_mask)) {
				cpumask_clear_cpu(cpu, &tick_broadcast_mask);
				if (periodic)
					tick_setup_periodic(dev, 0);
			}
			break;
		default:
			break;
		}

		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!was_stopped)
				clockevents_shutdown(bc);
		} else if (was_stopped) {
			if (periodic)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc);
		}
	}
out:
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Reasons 1 (on), 2 (off) and 3 (force), for the processor *oncpu, which is
// the one running (the idle routines ask for themselves).
extern "C" void tick_broadcast_on_off(unsigned long reason, int *oncpu)
{
	if (!cpumask_test_cpu((unsigned)*oncpu, cpu_online_mask)) {
		printk(KERN_ERR "tick-broadcast: ignoring broadcast for offline CPU #%d\n", *oncpu);
		return;
	}
	tick_do_broadcast_on_off(reason);
}

extern "C" {
void tick_shutdown_broadcast(unsigned int *cpup)
{
	unsigned long flags;
	spin_lock_irqsave(&tick_broadcast_lock, flags);
	clockevent *bc = tick_broadcast_device.evtdev;
	cpumask_clear_cpu(*cpup, &tick_broadcast_mask);
	if (tick_broadcast_device.mode == tickdev_periodic && bc && cpumask_empty(&tick_broadcast_mask))
		clockevents_shutdown(bc);
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_suspend_broadcast(void)
{
	unsigned long flags;
	spin_lock_irqsave(&tick_broadcast_lock, flags);
	if (tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Whether the broadcast device serves the current processor's tick.
int tick_resume_broadcast(void)
{
	unsigned long flags;
	int broadcast = 0;

	spin_lock_irqsave(&tick_broadcast_lock, flags);
	clockevent *bc = tick_broadcast_device.evtdev;
	if (bc) {
		clockevents_set_mode(bc, mode_resume);
		if (tick_broadcast_device.mode == tickdev_periodic) {
			if (!cpumask_empty(&tick_broadcast_mask))
				tick_broadcast_start_periodic(bc);
			broadcast = cpumask_test_cpu((unsigned)smp_processor_id(), &tick_broadcast_mask);
		} else {
			clockevents_set_mode(bc, mode_oneshot);
		}
	}
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
	return broadcast;
}
}

// ---- One-shot broadcast ----

static int tick_broadcast_set_event(ktime_t expires, int force)
{
	clockevent *bc = tick_broadcast_device.evtdev;
	// The device was shut down when the last processor left the broadcast
	// and a restart finds it set up already: shut down, it would take the
	// expiry as accepted and never fire, and the idle processor sleep on.
	if (bc->mode != mode_oneshot)
		clockevents_set_mode(bc, mode_oneshot);
	return tick_dev_program_event(bc, expires, force);
}

extern "C" void tick_handle_oneshot_broadcast(clockevent *dev)
{
	spin_lock(&tick_broadcast_lock);
	for (;;) {
		dev->next_event = KTIME_MAX;
		ktime_t next = KTIME_MAX;
		cpumask_clear(&tmpmask);
		ktime_t now = ktime_get();
		int cpu;
		for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
			clockevent *cd = tick_get_device(cpu)->evtdev;
			if (cd->next_event <= now)
				cpumask_set_cpu((unsigned)cpu, &tmpmask);
			else if (cd->next_event < next)
				next = cd->next_event;
		}
		tick_do_broadcast(&tmpmask);
		// Already past when re-arming: scan again, delivering what expired.
		if (next == KTIME_MAX || !tick_broadcast_set_event(next, 0))
			break;
	}
	spin_unlock(&tick_broadcast_lock);
}

// Reasons 4 (the current processor enters deep idle with its device shut
// down) and 5 (it left); only in one-shot broadcast mode.
extern "C" void tick_broadcast_oneshot_control(unsigned long reason)
{
	unsigned long flags;

	if (tick_broadcast_device.mode == tickdev_periodic)
		return;

	spin_lock_irqsave(&tick_broadcast_lock, flags);
	clockevent *bc = tick_broadcast_device.evtdev;
	unsigned cpu = (unsigned)smp_processor_id();
	clockevent *dev = tick_get_device((int)cpu)->evtdev;

	if (!bc || !dev || !(dev->features & feat_c3stop))
		goto out;

	if (reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER) {
		if (!cpumask_test_and_set_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			// next_event stays: the broadcast device watches it.
			clockevents_set_mode(dev, mode_shutdown);
			if (dev->next_event < bc->next_event)
				(void)tick_broadcast_set_event(dev->next_event, 1);
		}
	} else if (reason == CLOCK_EVT_NOTIFY_BROADCAST_EXIT) {
		if (cpumask_test_cpu(cpu, &tick_broadcast_oneshot_mask)) {
			cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
			clockevents_set_mode(dev, mode_oneshot);
			if (dev->next_event != KTIME_MAX)
				(void)tick_program_event(dev->next_event, 1);
		}
	}
out:
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

// Set up once, by the first processor to switch; the later ones only take
// themselves out of the one-shot mask.
static void tick_broadcast_setup_oneshot(clockevent *bc)
{
	unsigned cpu = (unsigned)smp_processor_id();

	if (bc->event_handler == tick_handle_oneshot_broadcast) {
		cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		return;
	}
	bool was_periodic = bc->mode == mode_periodic;
	bc->event_handler = tick_handle_oneshot_broadcast;
	clockevents_set_mode(bc, mode_oneshot);
	tick_do_timer_cpu = (int)cpu;

	// Processors still served periodically get their next tick one-shot.
	cpumask_copy(&tmpmask, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &tmpmask);
	cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);

	if (was_periodic && !cpumask_empty(&tmpmask)) {
		int c;
		for_each_cpu(c, &tmpmask)
			tick_get_device(c)->evtdev->next_event = tick_next_period;
		(void)tick_broadcast_set_event(tick_next_period, 1);
	} else {
		bc->next_event = KTIME_MAX;
	}
}

extern "C" {
void tick_broadcast_switch_to_oneshot(void)
{
	unsigned long flags;
	spin_lock_irqsave(&tick_broadcast_lock, flags);
	tick_broadcast_device.mode = tickdev_oneshot;
	if (tick_broadcast_device.evtdev)
		tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev);
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

void tick_shutdown_broadcast_oneshot(unsigned int *cpup)
{
	unsigned long flags;
	spin_lock_irqsave(&tick_broadcast_lock, flags);
	cpumask_clear_cpu(*cpup, &tick_broadcast_oneshot_mask);
	spin_unlock_irqrestore(&tick_broadcast_lock, flags);
}

int tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == tickdev_oneshot; }

int tick_broadcast_oneshot_available(void)
{
	clockevent *bc = tick_broadcast_device.evtdev;
	return bc && (bc->features & feat_oneshot);
}

// An interrupt woke an idle processor that the broadcast device watches:
// its own device runs again (the exit from idle takes it off the mask).
void tick_check_oneshot_broadcast(int cpu)
{
	if (cpumask_test_cpu((unsigned)cpu, &tick_broadcast_oneshot_mask)) {
		clockevent *dev = tick_get_device(cpu)->evtdev;
		if (dev)
			clockevents_set_mode(dev, mode_oneshot);
	}
}
}
