// The tick in high-resolution mode: a per-processor hrtimer, the tick
// timer, fires every period on every processor (there is no tickless
// idle); the timekeeping processor advances jiffies from it. Also the
// readiness check that starts a processor's switch to high resolution.
#include "asm/ptrace.h"
#include "kernel/time/tick-internal.h"
#include "vorix/bitops.h"
#include "vorix/cpumask.h"
#include "vorix/smp.h"
#include "vorix/timekeeping.h"

static tick_sched tick_cpu_sched[NR_CPUS];
// When the tick timer last advanced jiffies; 0 until the first one starts.
static ktime_t last_jiffies_update;

extern "C" {
regs_frame *get_irq_regs(void);

tick_sched *tick_get_tick_sched(int cpu) { return &tick_cpu_sched[cpu]; }

// A one-shot device appeared on this processor.
void tick_oneshot_notify(void) { set_bit(0, &tick_cpu_sched[smp_processor_id()].check_clocks); }

// A clock source became fit for high resolution: every processor looks again.
void tick_clock_notify(void)
{
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			set_bit(0, &tick_cpu_sched[cpu].check_clocks);
}

// 1 when this processor may switch to high resolution now. The request is
// consumed: a refusal waits for the next notification.
int tick_check_oneshot_change(int allow_nohz)
{
	tick_sched *ts = &tick_cpu_sched[smp_processor_id()];

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != 0)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	// There is no tickless mode to switch to instead.
	return allow_nohz ? 0 : 1;
}
}

// Catches up every whole period since the last update, however late.
static void tick_do_update_jiffies64(ktime_t now)
{
	if (now - last_jiffies_update < tick_period)
		return;

	write_seqlock(&xtime_lock);
	ktime_t delta = now - last_jiffies_update;
	if (delta >= tick_period) {
		unsigned long ticks = 0;
		delta -= tick_period;
		last_jiffies_update += tick_period;
		if (delta >= tick_period) {
			ticks = (unsigned long)(delta / tick_period);
			last_jiffies_update += (ktime_t)ticks * tick_period;
		}
		do_timer(ticks + 1);
		tick_next_period = last_jiffies_update + tick_period;
	}
	write_sequnlock(&xtime_lock);
}

static hrtimer_restart tick_sched_timer(hrtimer *timer)
{
	regs_frame *regs = get_irq_regs();
	ktime_t now = ktime_get();

	if (tick_do_timer_cpu == smp_processor_id())
		tick_do_update_jiffies64(now);
	// Process accounting only from the timer interrupt itself.
	if (regs) {
		update_process_times(user_mode(regs));
		profile_tick(1);
	}
	(void)hrtimer_forward(timer, now, tick_period);
	return HRTIMER_RESTART;
}

extern "C" {
void tick_setup_sched_timer(void)
{
	int cpu = smp_processor_id();
	tick_sched *ts = &tick_cpu_sched[cpu];
	ktime_t now = ktime_get();

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ts->sched_timer.irqsafe = 1;
	ts->sched_timer.function = tick_sched_timer;

	write_seqlock(&xtime_lock);
	if (last_jiffies_update == 0)
		last_jiffies_update = tick_next_period;
	ktime_t first = last_jiffies_update;
	write_sequnlock(&xtime_lock);

	// Stagger the processors' ticks over the first half of the period so
	// that they do not all contend for the same locks at once.
	int possible = 0;
	for (unsigned c = 0; c < NR_CPUS; c++)
		possible += cpu_possible(c);
	if (possible < 1)
		possible = 1;
	ktime_t offset = (tick_period >> 1) / possible * cpu;
	hrtimer_set_expires(&ts->sched_timer, first + offset);

	for (;;) {
		(void)hrtimer_forward(&ts->sched_timer, now, tick_period);
		(void)hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
		if (hrtimer_active(&ts->sched_timer))
			break;
		now = ktime_get();
	}
}

void tick_cancel_sched_timer(int cpu)
{
	tick_sched *ts = &tick_cpu_sched[cpu];
	if (ts->sched_timer.base)
		(void)hrtimer_cancel(&ts->sched_timer);
	ts->nohz_mode = 0;
}

// Interrupt entry on an idle processor.
void tick_check_idle(int cpu) { tick_check_oneshot_broadcast(cpu); }
}
