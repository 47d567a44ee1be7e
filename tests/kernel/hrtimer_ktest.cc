// High-resolution timers on the running kernel: "highres=off" and the
// resolution reported; absolute real-time timers follow a set of the wall
// clock while relative and monotonic ones do not; a timer whose callback
// runs on another processor stays on that processor when it is started
// again, and a cancel returns only once the callback (softirq thread or
// hard interrupt) has finished; timers of a processor taken offline run on
// the one that takes them over; the sleep helpers' edge cases.
#include "asm/processor.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/hrtimer.h"
#include "vorix/init.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/timer.h"

struct flag_timer {
	hrtimer t;
	int fired;
};

static hrtimer_restart set_flag(hrtimer *timer)
{
	WRITE_ONCE(container_of(timer, flag_timer, t)->fired, 1);
	return HRTIMER_NORESTART;
}

static void start_flag(flag_timer *f, int clock, hrtimer_mode mode, ktime_t when, int irqsafe)
{
	hrtimer_init(&f->t, clock, mode);
	f->t.function = set_flag;
	f->t.irqsafe = irqsafe;
	f->fired = 0;
	(void)hrtimer_start(&f->t, when, mode);
}

// Sleeps in 1 ms steps until *v reaches want, at most ms steps.
static bool wait_for(const int *v, int want, int ms)
{
	for (int i = 0; i < ms && READ_ONCE(*v) < want; i++)
		msleep(1);
	return READ_ONCE(*v) >= want;
}

// The same, spinning on the clock: while the other processor runs an
// interrupt callback jiffies may stand still, when it is the one keeping
// them.
static bool spin_for(const int *v, int want, int ms)
{
	ktime_t end = ktime_get() + (ktime_t)ms * NSEC_PER_MSEC;
	while (READ_ONCE(*v) < want && ktime_get() < end)
		cpu_relax();
	return READ_ONCE(*v) >= want;
}

// A processor switches to high resolution soon after start-up, once the
// clock source is trusted for it: the cases below mean that mode.
static void wait_for_high_resolution(int cpu)
{
	for (int i = 0; i < 500 && hrtimer_hres_enabled && !READ_ONCE(hrtimer_bases[cpu].hres_active); i++)
		msleep(10);
}

// "highres=off" keeps the processor at tick resolution, and clock_getres
// says so; otherwise it switches and reports 1 ns.
KTEST_THREADED(hrtimer_resolution_follows_the_highres_option)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no tick");
	int cpu = raw_smp_processor_id();
	bool off = strstr(saved_command_line, "highres=off") != nullptr;
	KEXPECT(hrtimer_hres_enabled == !off);
	if (off)
		msleep(500);
	else
		wait_for_high_resolution(cpu);
	KEXPECT(hrtimer_bases[cpu].hres_active == !off);
	long want = off ? HRTIMER_LOW_RES_NSEC : 1;
	for (int clock = CLOCK_REALTIME; clock <= CLOCK_MONOTONIC; clock++) {
		timespec res = {-1, -1};
		KEXPECT(hrtimer_get_res(clock, &res) == 0);
		KEXPECT(res.tv_sec == 0 && res.tv_nsec == want);
	}
}

KTEST_THREADED(hrtimer_realtime_timers_follow_a_clock_set)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no tick");
	const ktime_t sec = NSEC_PER_SEC;
	wait_for_high_resolution(raw_smp_processor_id());
	ktime_t real0 = ktime_get_real(), mono0 = ktime_get();
	flag_timer abs_hard, abs_soft, rel_rt, abs_mono;
	start_flag(&abs_hard, CLOCK_REALTIME, HRTIMER_MODE_ABS, real0 + 30 * sec, 1);
	start_flag(&abs_soft, CLOCK_REALTIME, HRTIMER_MODE_ABS, real0 + 30 * sec, 0);
	start_flag(&rel_rt, CLOCK_REALTIME, HRTIMER_MODE_REL, 20 * sec, 1);
	start_flag(&abs_mono, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, mono0 + 20 * sec, 1);

	// A minute ahead: both absolute real-time timers are due at once,
	// whether they run in the interrupt or in the softirq thread. (Whole
	// seconds, as a settimeofday would, so that the boot time is exactly
	// what it was once the minute is taken back.)
	timekeeping_warp_clock(60);
	clock_was_set();
	(void)wait_for(&abs_soft.fired, 1, 2000);
	(void)wait_for(&abs_hard.fired, 1, 100);
	KEXPECT(abs_hard.fired && abs_soft.fired);
	KEXPECT(!rel_rt.fired && !abs_mono.fired);
	KEXPECT(hrtimer_cancel(&rel_rt.t) == 1);
	KEXPECT(hrtimer_cancel(&abs_mono.t) == 1);
	KEXPECT(hrtimer_cancel(&abs_hard.t) == 0);
	KEXPECT(hrtimer_cancel(&abs_soft.t) == 0);

	timekeeping_warp_clock(-60);
	clock_was_set();
}

KTEST_THREADED(hrtimer_sleep_helpers_edge_cases)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no tick");
	// An expiry of 0 returns at once, without sleeping.
	ktime_t zero = 0;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT(schedule_hrtimeout(&zero, HRTIMER_MODE_REL) == 0);
	KEXPECT(current->state == TASK_RUNNING);

	// A relative time-out sleeps at least that long and reports it.
	ktime_t t0 = ktime_get(), two_ms = 2000000;
	set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT(schedule_hrtimeout(&two_ms, HRTIMER_MODE_REL) == 0);
	KEXPECT(ktime_get() - t0 >= two_ms);

	// No expiry: until something else wakes the task, then -EINTR.
	hrtimer_sleeper waker;
	hrtimer_init(&waker.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_init_sleeper(&waker, current);
	set_current_state(TASK_UNINTERRUPTIBLE);
	(void)hrtimer_start(&waker.timer, 1000000, HRTIMER_MODE_REL);
	KEXPECT(schedule_hrtimeout(nullptr, HRTIMER_MODE_REL) == -EINTR);
	(void)hrtimer_cancel(&waker.timer);
	KEXPECT(waker.task == nullptr);
}

// A callback that busies its processor for spin_ms, noting each run.
struct busy_timer {
	hrtimer t;
	int entered, left;
	int spin_ms;
	ktime_t delay;	/* from the start; 1 ms when 0 */
	int cpu[8];
	int hardirq[8];
};

static hrtimer_restart busy_fn(hrtimer *timer)
{
	busy_timer *b = container_of(timer, busy_timer, t);
	int n = b->entered + 1;
	if (n < 8) {
		b->cpu[n] = raw_smp_processor_id();
		b->hardirq[n] = in_irq() != 0;
	}
	WRITE_ONCE(b->entered, n);
	mdelay((unsigned long)b->spin_ms);
	WRITE_ONCE(b->left, n);
	return HRTIMER_NORESTART;
}

static void start_busy_here(void *arg)
{
	busy_timer *b = (busy_timer *)arg;
	(void)hrtimer_start(&b->t, b->delay ? b->delay : 1000000, HRTIMER_MODE_REL);
}

KTEST_THREADED(hrtimer_callback_on_another_processor)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	// Stay on the boot processor; the timers run on another, which can
	// also be taken offline.
	cpumask_t saved = current->cpus_allowed, here;
	unsigned h = 0, other = 0;
	cpumask_clear(&here);
	cpumask_set_cpu(h, &here);
	KEXPECT(set_cpus_allowed_ptr(current, &here) == 0);
	KEXPECT(raw_smp_processor_id() == (int)h);
	for (unsigned c = 1; c < NR_CPUS && !other; c++)
		if (cpu_online(c))
			other = c;

	wait_for_high_resolution((int)h);
	wait_for_high_resolution((int)other);

	busy_timer b = {};
	hrtimer_init(&b.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	b.t.function = busy_fn;
	b.spin_ms = 300;
	hrtimer_clock_base *there = &hrtimer_bases[other].clock_base[CLOCK_MONOTONIC];

	// Started again while its callback runs there: it stays on that
	// processor's base (where a cancel must find it) and runs there again.
	KEXPECT(smp_call_function_single((int)other, start_busy_here, &b, 1) == 0);
	KEXPECT(wait_for(&b.entered, 1, 2000));
	KEXPECT(READ_ONCE(b.left) == 0);
	KEXPECT(hrtimer_try_to_cancel(&b.t) == -1);
	KEXPECT(hrtimer_start(&b.t, 1000000, HRTIMER_MODE_REL) == 0);
	KEXPECT(READ_ONCE(b.t.base) == there);
	KEXPECT(hrtimer_is_queued(&b.t) && hrtimer_callback_running(&b.t));
	KEXPECT(READ_ONCE(b.left) == 0);
	KEXPECT(wait_for(&b.left, 2, 3000));
	KEXPECT(b.cpu[1] == (int)other && b.cpu[2] == (int)other);
	KEXPECT(!b.hardirq[1] && !b.hardirq[2]);

	// A cancel while the softirq thread runs the callback returns once it
	// has finished; so does one while an irqsafe callback runs in the
	// other processor's interrupt.
	for (int irqsafe = 0; irqsafe <= 1; irqsafe++) {
		int n = b.entered + 1;
		b.t.irqsafe = irqsafe;
		b.spin_ms = irqsafe ? 100 : 300;
		KEXPECT(smp_call_function_single((int)other, start_busy_here, &b, 1) == 0);
		KEXPECT(irqsafe ? spin_for(&b.entered, n, 2000) : wait_for(&b.entered, n, 2000));
		KEXPECT(READ_ONCE(b.left) < n);
		KEXPECT(hrtimer_cancel(&b.t) == 0);
		KEXPECT(READ_ONCE(b.left) == n);
		KEXPECT(b.cpu[n] == (int)other && b.hardirq[n] == irqsafe);
		KEXPECT(!hrtimer_active(&b.t));
	}

	// Queued on a processor that goes offline, they move to this one and
	// run here.
	busy_timer m[2] = {};
	for (int irqsafe = 0; irqsafe <= 1; irqsafe++) {
		hrtimer_init(&m[irqsafe].t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		m[irqsafe].t.function = busy_fn;
		m[irqsafe].t.irqsafe = irqsafe;
		m[irqsafe].delay = 200 * NSEC_PER_MSEC;
		KEXPECT(smp_call_function_single((int)other, start_busy_here, &m[irqsafe], 1) == 0);
		KEXPECT(READ_ONCE(m[irqsafe].t.base) == there);
	}
	KEXPECT(cpu_down(other) == 0);
	for (int irqsafe = 0; irqsafe <= 1; irqsafe++) {
		KEXPECT(READ_ONCE(m[irqsafe].t.base) == &hrtimer_bases[h].clock_base[CLOCK_MONOTONIC]);
		KEXPECT(wait_for(&m[irqsafe].left, 1, 3000));
		KEXPECT(m[irqsafe].cpu[1] == (int)h && m[irqsafe].hardirq[1] == irqsafe);
		(void)hrtimer_cancel(&m[irqsafe].t);
	}
	KEXPECT(cpu_up(other) == 0);
	KEXPECT(set_cpus_allowed_ptr(current, &saved) == 0);
}
