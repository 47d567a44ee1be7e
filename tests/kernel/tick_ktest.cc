// The one-shot broadcast on the real machine: each processor whose APIC
// timer stops in deep idle plays that idle state (its device shut down
// through the broadcast-enter notification, then a halt) and must still
// get its events, from the broadcast device, and leave with its own device
// running again.
#include "asm/hw_irq.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "kernel/time/tick-internal.h"
#include "vorix/clockchips.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/hrtimer.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/printk.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {
struct idle_slot {
	int needed, rounds, watched, shut, woken, restored;
	int ipi_woken;	/* by the local timer vector while the device was shut down */
	unsigned long jiffies_before, jiffies_after;
	volatile int done;	/* the counts above are complete */
};
idle_slot idle_slots[NR_CPUS];

constexpr int ROUNDS = 40;

int deep_idle_fn(void *data)
{
	auto *s = (idle_slot *)data;
	int cpu = raw_smp_processor_id();
	clockevent *dev = tick_get_device(cpu)->evtdev;
	clockevent *bc = tick_get_broadcast_device()->evtdev;

	s->needed = dev && (dev->features & feat_c3stop) && bc && tick_broadcast_oneshot_active() &&
		    hrtimer_bases[cpu].hres_active;
	s->jiffies_before = jiffies;
	for (int i = 0; s->needed && i < ROUNDS; i++) {
		local_irq_disable();
		unsigned long events = READ_ONCE(hrtimer_bases[cpu].nr_events);
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
		s->watched += cpumask_test_cpu((unsigned)cpu, tick_get_broadcast_oneshot_mask());
		s->shut += dev->mode == mode_shutdown;
		// Only the broadcast device can run this processor's events now.
		unsigned ticks = READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs);
		__asm__ __volatile__("sti; hlt; cli" ::: "memory");
		s->woken += READ_ONCE(hrtimer_bases[cpu].nr_events) != events;
		// The own device is off: only the broadcast IPI comes on its vector.
		s->ipi_woken += READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs) != ticks;
		clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
		s->restored += dev->mode == mode_oneshot && !cpumask_test_cpu((unsigned)cpu, tick_get_broadcast_oneshot_mask());
		local_irq_enable();
		s->rounds++;
	}
	s->jiffies_after = jiffies;
	__atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
	ktest_sleep_until_stopped();
	return 0;
}
}  // namespace

KTEST_THREADED(tick_broadcast_wakes_deep_idle)
{
	// The processors switch to high resolution from their timer softirq
	// soon after start-up.
	for (int i = 0; i < 1000; i++) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (cpu_online(c) && !READ_ONCE(hrtimer_bases[c].hres_active))
				all = false;
		if (all)
			break;
		msleep(2);
	}
	task_struct *threads[NR_CPUS] = {};
	memset(idle_slots, 0, sizeof(idle_slots));
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!cpu_online(c))
			continue;
		threads[c] = kthread_create(deep_idle_fn, &idle_slots[c], "ktest-idle/%u", c);
		KEXPECT(!IS_ERR(threads[c]));
		if (IS_ERR(threads[c])) {
			threads[c] = nullptr;
			continue;
		}
		kthread_bind(threads[c], c);
		wake_up_process(threads[c]);
	}
	for (int i = 0; i < 3000; i++) {
		bool all = true;
		for (unsigned c = 0; c < NR_CPUS; c++)
			if (threads[c] && !__atomic_load_n(&idle_slots[c].done, __ATOMIC_ACQUIRE))
				all = false;
		if (all)
			break;
		msleep(2);
	}
	int served = 0, ipi_woken = 0;
	for (unsigned c = 0; c < NR_CPUS; c++) {
		if (!threads[c])
			continue;
		idle_slot *s = &idle_slots[c];
		KEXPECT(s->done);
		if (s->needed) {
			served++;
			ipi_woken += s->ipi_woken;
			printk(KERN_INFO "tick: cpu %u: %d deep-idle rounds: %d watched, %d shut down, %d woken with "
			       "their events run, %d by the broadcast IPI, %d restored\n", c, s->rounds, s->watched,
			       s->shut, s->woken, s->ipi_woken, s->restored);
			KEXPECT(s->rounds == ROUNDS);
			KEXPECT(s->watched == ROUNDS && s->shut == ROUNDS);
			KEXPECT(s->restored == ROUNDS);
			// Halts end on other interrupts too (the broadcast device's
			// own, for another processor's event), but not only on them.
			KEXPECT(s->woken > 0);
			KEXPECT(s->jiffies_after > s->jiffies_before);
		}
		KEXPECT(kthread_stop(threads[c]) == 0);
	}
	// One processor takes the broadcast device's interrupt and runs its
	// own events there; every other one needs the IPI.
	if (served > 1)
		KEXPECT(ipi_woken > 0);
	if (!served)
		KTEST_SKIP("no processor needs the broadcast device in deep idle");
}
