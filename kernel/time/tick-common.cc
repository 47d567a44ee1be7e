// The tick device of each processor and the periodic tick: one processor
// advances jiffies and wall time, every processor accounts its own time.
#include "asm/irqflags.h"
#include "asm/ptrace.h"
#include "kernel/time/tick-internal.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/irq.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/timekeeping.h"

// Chooses a tick device for each processor from the clock event devices that get registered, and
// runs the periodic tick on it. Events arrive through tick_notify: an added device is either
// installed in the current processor's slot or offered to the broadcast layer. Once installed, the
// device's event_handler drives the tick without passing through the notifier. Changes to the
// slots happen under tick_device_lock, which is the outer lock wherever the broadcast lock is also
// held.
static tick_device tick_cpu_device[NR_CPUS];
static DEFINE_SPINLOCK(tick_device_lock);

extern "C" {
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_period;
ktime_t tick_next_period;

// The registers the running interrupt saved.
regs_frame *get_irq_regs(void);
// Routing of a device's interrupt, for devices that may serve several CPUs.
int irq_can_set_affinity(unsigned int irq);
int irq_set_affinity(unsigned int irq, const cpumask *mask);

tick_device *tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }

int tick_is_oneshot_available(void)
{
	clockevent *dev = tick_cpu_device[smp_processor_id()].evtdev;
	if (!dev || !(dev->features & feat_oneshot))
		return 0;
	// A device that stops in deep idle counts as one-shot capable only if the broadcast device can
	// deliver one-shot events in its place.
	if (!(dev->features & feat_c3stop))
		return 1;
	return tick_broadcast_oneshot_available();
}
}

static void tick_periodic(int cpu)
{
	// A single processor advances the clock; if others did too, jiffies would gain several ticks
	// per period.
	if (tick_do_timer_cpu == cpu) {
		write_seqlock(&xtime_lock);
		tick_next_period += tick_period;
		do_timer(1);
		write_sequnlock(&xtime_lock);
	}
	regs_frame *regs = get_irq_regs();
	update_process_times(regs && user_mode(regs));
	profile_tick(1);
}

extern "C" void tick_handle_periodic(clockevent *dev)
{
	int cpu = smp_processor_id();
	tick_periodic(cpu);

	// In periodic mode the hardware reloads itself. Otherwise, with a 1 ms period, an event due at
	// 10 ms and handled at 12.5 ms fails to program 11 and 12, runs a tick for each, and succeeds
	// with 13.
	if (dev->mode != mode_oneshot)
		return;
	// An emulated period: program the next one, catching up lost ticks
	// where the clock source moves by itself (with jiffies each catch-up
	// would move the clock and the loop would never end).
	ktime_t next = dev->next_event + tick_period;
	for (;;) {
		if (!clockevents_program_event(dev, next, ktime_get()))
			return;
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
		next += tick_period;
	}
}

extern "C" void tick_setup_periodic(clockevent *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;

	// The handler is set even for a placeholder, because the broadcast code calls it on the
	// device's behalf; there is no hardware to program.
	if (dev->features & feat_dummy)
		return;
	if ((dev->features & feat_periodic) && !tick_broadcast_oneshot_active()) {
		clockevents_set_mode(dev, mode_periodic);
		return;
	}

	ktime_t next;
	unsigned seq;
	// tick_next_period is advanced under xtime_lock by another processor, so the read repeats
	// until no writer interfered.
	do {
		seq = read_seqbegin(&xtime_lock);
		next = tick_next_period;
	} while (read_seqretry(&xtime_lock, seq));

	clockevents_set_mode(dev, mode_oneshot);
	for (;;) {
		// Periods already past are skipped here, not delivered: this only finds the first expiry
		// still ahead.
		if (!clockevents_program_event(dev, next, ktime_get()))
			return;
		next += tick_period;
	}
}

static void tick_setup_device(tick_device *td, clockevent *newdev, int cpu, const cpumask *cpumask)
{
	void (*handler)(clockevent *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		// The first device on this CPU; the first CPU runs do_timer.
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			tick_do_timer_cpu = cpu;
			tick_next_period = ktime_get();
			tick_period = NSEC_PER_MSEC;
		}
		td->mode = tickdev_periodic;
	} else {
		// A replacement in one-shot mode takes over the old handler and pending expiry, so no
		// armed event is lost. The old device gets the no-op handler in case it still fires.
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}

	td->evtdev = newdev;
	if (!cpumask_equal(newdev->cpumask, cpumask))
		irq_set_affinity((unsigned)newdev->irq, cpumask);

	if (tick_device_uses_broadcast(newdev, cpu))
		return;
	if (td->mode == tickdev_periodic)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

static int tick_check_new_device(clockevent *newdev)
{
	int cpu = smp_processor_id();
	int ret = NOTIFY_OK;
	unsigned long flags;
	cpumask_t this_cpu = CPU_MASK_NONE;
	cpumask_set_cpu((unsigned)cpu, &this_cpu);

	spin_lock_irqsave(&tick_device_lock, flags);

	if (!cpumask_test_cpu((unsigned)cpu, newdev->cpumask))
		goto out_bc;

	{
		tick_device *td = &tick_cpu_device[cpu];
		clockevent *curdev = td->evtdev;

		if (!cpumask_equal(newdev->cpumask, &this_cpu)) {
			// A device for several CPUs needs its interrupt routed here.
			if (!irq_can_set_affinity((unsigned)newdev->irq))
				goto out_bc;
			// A device bound to this processor alone is never displaced by a shared one, whatever
			// the ratings.
			if (curdev && cpumask_equal(curdev->cpumask, &this_cpu))
				goto out_bc;
		}

		if (curdev) {
			// One-shot capability is never given up, even for a higher rating. Past that check a
			// newcomer must be rated strictly higher, so a tie keeps the current device.
			if ((curdev->features & feat_oneshot) && !(newdev->features & feat_oneshot))
				goto out_bc;
			if (curdev->rating >= newdev->rating)
				goto out_bc;
		}

		if (tick_is_broadcast_device(curdev)) {
			clockevents_shutdown(curdev);
			// The broadcast layer still owns this device, so the exchange must not receive it as
			// the outgoing one.
			curdev = nullptr;
		}
		clockevents_exchange_device(curdev, newdev);
		tick_setup_device(td, newdev, cpu, &this_cpu);
		if (newdev->features & feat_oneshot)
			tick_oneshot_notify();

		spin_unlock_irqrestore(&tick_device_lock, flags);
		return NOTIFY_STOP;
	}

out_bc:
	// Not taken as this CPU's tick device: perhaps as the broadcast one.
	if (tick_check_broadcast_device(newdev))
		ret = NOTIFY_STOP;
	spin_unlock_irqrestore(&tick_device_lock, flags);
	return ret;
}

static void tick_handover_do_timer(int *cpup)
{
	if (*cpup == tick_do_timer_cpu) {
		int cpu = -1;
		// The lowest-numbered online processor other than the dying one takes over: if 0 goes and
		// 1 to 3 remain, 1 gets the duty. With none left the value is -1.
		for (int c = 0; c < NR_CPUS; c++) {
			if (cpu_online(c) && c != *cpup) {
				cpu = c;
				break;
			}
		}
		tick_do_timer_cpu = cpu;
	}
}

static void tick_shutdown(unsigned int *cpup)
{
	tick_device *td = &tick_cpu_device[*cpup];
	clockevent *dev = td->evtdev;
	unsigned long flags;

	spin_lock_irqsave(&tick_device_lock, flags);
	td->mode = tickdev_periodic;
	if (dev) {
		// The field is written directly, without asking the device of a dead processor to change
		// mode.
		dev->mode = mode_unused;
		clockevents_exchange_device(dev, nullptr);
		td->evtdev = nullptr;
	}
	spin_unlock_irqrestore(&tick_device_lock, flags);
}

static void tick_suspend(void)
{
	tick_device *td = &tick_cpu_device[smp_processor_id()];
	unsigned long flags;
	spin_lock_irqsave(&tick_device_lock, flags);
	clockevents_shutdown(td->evtdev);
	spin_unlock_irqrestore(&tick_device_lock, flags);
}

static void tick_resume(void)
{
	tick_device *td = &tick_cpu_device[smp_processor_id()];
	unsigned long flags;
	int broadcast = tick_resume_broadcast();

	spin_lock_irqsave(&tick_device_lock, flags);
	clockevents_set_mode(td->evtdev, mode_resume);
	// When the broadcast device serves this processor's tick, its own device is not restarted.
	if (!broadcast) {
		if (td->mode == tickdev_periodic)
			tick_setup_periodic(td->evtdev, 0);
		else
			tick_resume_oneshot();
	}
	spin_unlock_irqrestore(&tick_device_lock, flags);
}

// The meaning of dev depends on the reason: the new clockevent for an add, a pointer to a
// processor number for broadcast on, off and force and for dying and dead.
static int tick_notify(notifier_block *, unsigned long reason, void *dev)
{
	switch (reason) {
	case CLOCK_EVT_NOTIFY_ADD:
		return tick_check_new_device((clockevent *)dev);
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		tick_broadcast_on_off(reason, (int *)dev);
		break;
	case CLOCK_EVT_NOTIFY_BROADCAST_ENTER:
	case CLOCK_EVT_NOTIFY_BROADCAST_EXIT:
		tick_broadcast_oneshot_control(reason);
		break;
	case CLOCK_EVT_NOTIFY_CPU_DYING:
		tick_handover_do_timer((int *)dev);
		break;
	case CLOCK_EVT_NOTIFY_CPU_DEAD:
		// The processor leaves both broadcast masks before its slot is emptied, since the
		// broadcast handlers dereference the evtdev of processors in those masks.
		tick_shutdown_broadcast_oneshot((unsigned int *)dev);
		tick_shutdown_broadcast((unsigned int *)dev);
		tick_shutdown((unsigned int *)dev);
		break;
	case CLOCK_EVT_NOTIFY_SUSPEND:
		tick_suspend();
		tick_suspend_broadcast();
		break;
	case CLOCK_EVT_NOTIFY_RESUME:
		tick_resume();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static notifier_block tick_notifier = {
	.notifier_call = tick_notify,
	.next = nullptr,
	.priority = 0,
};

extern "C" void tick_init(void) { clockevents_register_notifier(&tick_notifier); }
