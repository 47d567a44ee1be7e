// High-resolution mode over a fake clock and a fake one-shot tick device:
// the switch and what stops it, the per-processor tick timer staggered over
// half a period, jiffies caught up after a late tick, and timers run at
// their own expiry with the device reprogrammed for the earliest one, and
// an interrupt that cannot catch up backing off by the time it took; the
// softirq thread's pass programming the device for timers it re-arms.
// One story: the processors' state carries from one case to the next.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "asm/ptrace.h"
#include "kernel/time/tick-internal.h"
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/interrupt.h"
#include "vorix/notifier.h"
#include "vorix/posix-timers.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/timekeeping.h"

static ktime_t mono_now;
static int cur_cpu;
static int do_timer_ticks, process_ticks[NR_CPUS], softirq_raises;
static ktime_t programmed[NR_CPUS];	// the tick device's next event, per processor
static regs_frame kernel_regs;		// the interrupted context: kernel mode
static const ktime_t MS = 1000000;

extern "C" {
int hrtimer_cpu_notify(notifier_block *, unsigned long action, void *hcpu);
DEFINE_SEQLOCK(xtime_lock);
timespec xtime;
timespec wall_to_monotonic;
signal_struct init_signals;
int timer_stats_active;
int tick_do_timer_cpu;
ktime_t tick_period = 1000000;
ktime_t tick_next_period;
int raw_smp_processor_id(void) { return cur_cpu; }
ktime_t ktime_get(void) { return mono_now; }
ktime_t ktime_get_real(void) { return mono_now; }
timespec __current_kernel_time(void) { return ns_to_timespec(mono_now); }
timespec current_kernel_time(void) { return __current_kernel_time(); }
static void (*hrtimer_softirq)(softirq_action *);
void open_softirq(int nr, void (*action)(softirq_action *))
{
	if (nr == HRTIMER_SOFTIRQ)
		hrtimer_softirq = action;
}
void raise_softirq_irqoff(unsigned int) { softirq_raises++; }
void __raise_softirq_irqoff(unsigned int) { softirq_raises++; }
int register_cpu_notifier(notifier_block *) { return 0; }
void clockevents_notify(unsigned long, void *) {}
int on_each_cpu(void (*func)(void *), void *info, int) { return func(info), 0; }
bool cpu_online(unsigned cpu) { return cpu < 4; }
bool cpu_possible(unsigned cpu) { return cpu < 4; }
tick_device *tick_get_device(int cpu)
{
	static tick_device td[NR_CPUS];
	return &td[cpu];
}
void timer_stats_update_stats(void *, pid_t, void *, void *, char *, unsigned int) {}
void posix_timers_init_group(signal_struct *) {}
void posix_cpu_timers_init(task_struct *) {}
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
int timekeeping_valid_for_hres(void) { return 1; }
static int oneshot_available = 1;
int tick_is_oneshot_available(void) { return oneshot_available; }
void tick_check_oneshot_broadcast(int) {}
void do_timer(unsigned long ticks) { do_timer_ticks += (int)ticks; }
void update_process_times(int) { process_ticks[cur_cpu]++; }
void profile_tick(int) {}
static regs_frame *irq_regs = &kernel_regs;
regs_frame *get_irq_regs(void) { return irq_regs; }
int tick_init_highres(void) { return 0; }
// A one-shot device that takes any future event; forcing moves a past one
// to 1 us from now.
int tick_program_event(ktime_t expires, int force)
{
	if (expires <= mono_now) {
		if (!force)
			return -ETIME;
		expires = mono_now + 1000;
	}
	programmed[cur_cpu] = expires;
	return 0;
}
}

static void switch_cpu(int cpu)
{
	cur_cpu = cpu;
	tick_clock_notify();
	hrtimer_run_pending();
}

static ktime_t tick_expiry(int cpu) { return hrtimer_get_expires(&tick_get_tick_sched(cpu)->sched_timer); }

// The tick device's interrupt on the current processor at `at`.
static void interrupt_at(ktime_t at)
{
	static clockevent dev;
	mono_now = at;
	hrtimer_interrupt(&dev);
}

TEST(HrtimerHres, ProcessorsSwitchOnlyWhenAskedAndAllowed)
{
	hrtimers_init();
	for (int c = 1; c < 4; c++)
		(void)hrtimer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)(long)c);
	mono_now = 4500000;
	tick_next_period = 5 * MS;

	// Nothing asked for a re-check yet.
	cur_cpu = 0;
	hrtimer_run_pending();
	EXPECT_EQ(hrtimer_bases[0].hres_active, 0);

	// "highres=off": the request is consumed and the processor stays.
	hrtimer_hres_enabled = 0;
	switch_cpu(2);
	EXPECT_EQ(hrtimer_bases[2].hres_active, 0);
	hrtimer_hres_enabled = 1;
	hrtimer_run_pending();
	EXPECT_EQ(hrtimer_bases[2].hres_active, 0);

	// Without a one-shot device that works in idle it stays as well.
	oneshot_available = 0;
	switch_cpu(0);
	EXPECT_EQ(hrtimer_bases[0].hres_active, 0);
	oneshot_available = 1;

	switch_cpu(0);
	EXPECT_EQ(hrtimer_bases[0].hres_active, 1);
	timespec res;
	EXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
	EXPECT_EQ(res.tv_sec, 0);
	EXPECT_EQ(res.tv_nsec, 1);
	EXPECT_TRUE(hrtimer_active(&tick_get_tick_sched(0)->sched_timer));
	EXPECT_EQ(tick_expiry(0), 5 * MS);
	EXPECT_EQ(programmed[0], 5 * MS);
}

TEST(HrtimerHres, TickTimersAreStaggeredOverHalfAPeriod)
{
	switch_cpu(3);
	switch_cpu(1);
	// 4 possible processors and a 1 ms period: 125 us apart.
	EXPECT_EQ(tick_expiry(1) - tick_expiry(0), 125000);
	EXPECT_EQ(tick_expiry(3) - tick_expiry(0), 375000);
	EXPECT_EQ(programmed[3], 5 * MS + 375000);
}

TEST(HrtimerHres, ALateTickCatchesUpJiffiesInWholePeriods)
{
	cur_cpu = 0;
	int before = do_timer_ticks, own = process_ticks[0];
	interrupt_at(5 * MS + 3500000);	// 3.5 ms late
	EXPECT_EQ(do_timer_ticks, before + 3);
	EXPECT_EQ(tick_next_period, 9 * MS);
	EXPECT_EQ(process_ticks[0], own + 1);
	EXPECT_EQ(tick_expiry(0), 9 * MS);
	EXPECT_EQ(programmed[0], 9 * MS);

	// On time: one more jiffy. Processors that do not keep time only
	// account their own.
	interrupt_at(9 * MS);
	EXPECT_EQ(do_timer_ticks, before + 4);
	cur_cpu = 3;
	int other = process_ticks[3];
	interrupt_at(9 * MS + 375000);
	EXPECT_EQ(do_timer_ticks, before + 4);
	EXPECT_EQ(process_ticks[3], other + 1);
	EXPECT_EQ(programmed[3], 10 * MS + 375000);
}

static std::vector<ktime_t> ran_at;
static hrtimer_restart note(hrtimer *)
{
	ran_at.push_back(mono_now);
	return HRTIMER_NORESTART;
}

TEST(HrtimerHres, TimersRunAtTheirOwnExpiryNotAtTheTick)
{
	cur_cpu = 0;
	mono_now = 9 * MS + 100000;
	hrtimer a, b;
	hrtimer_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init(&b, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	a.function = b.function = note;
	a.irqsafe = b.irqsafe = 1;
	(void)hrtimer_start(&a, 9 * MS + 400000, HRTIMER_MODE_ABS);
	EXPECT_EQ(programmed[0], 9 * MS + 400000);
	(void)hrtimer_start(&b, 9 * MS + 300000, HRTIMER_MODE_ABS);
	EXPECT_EQ(programmed[0], 9 * MS + 300000);

	// An interrupt a little early runs nothing and re-arms for b.
	interrupt_at(9 * MS + 299999);
	EXPECT_TRUE(ran_at.empty());
	EXPECT_EQ(programmed[0], 9 * MS + 300000);
	interrupt_at(9 * MS + 300000);
	EXPECT_EQ(ran_at, std::vector<ktime_t>{9 * MS + 300000});
	EXPECT_EQ(programmed[0], 9 * MS + 400000);

	// Cancelling the earliest moves the device on to the tick.
	EXPECT_EQ(hrtimer_cancel(&a), 1);
	EXPECT_EQ(programmed[0], 10 * MS);

	// The first timer of the other clock, later than the tick, leaves the
	// device alone; an earlier one takes it, and gives it back when
	// cancelled before it ran.
	hrtimer r;
	hrtimer_init(&r, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	r.function = note;
	r.irqsafe = 1;
	(void)hrtimer_start(&r, 10 * MS + 500000, HRTIMER_MODE_ABS);
	EXPECT_EQ(programmed[0], 10 * MS);
	EXPECT_EQ(hrtimer_cancel(&r), 1);
	(void)hrtimer_start(&r, 9 * MS + 600000, HRTIMER_MODE_ABS);
	EXPECT_EQ(programmed[0], 9 * MS + 600000);
	EXPECT_EQ(hrtimer_cancel(&r), 1);
	EXPECT_EQ(programmed[0], 10 * MS);

	// A timer whose expiry already passed is left to the softirq.
	int raises = softirq_raises;
	(void)hrtimer_start(&a, 9 * MS, HRTIMER_MODE_ABS);
	EXPECT_GT(softirq_raises, raises);
	EXPECT_TRUE(hrtimer_active(&a));
	interrupt_at(10 * MS);
	EXPECT_EQ(ran_at.size(), 2u);
	EXPECT_FALSE(hrtimer_active(&a));
}

TEST(HrtimerHres, AGoneProcessorsTickTimerIsCancelled)
{
	EXPECT_TRUE(hrtimer_active(&tick_get_tick_sched(3)->sched_timer));
	cur_cpu = 0;
	tick_cancel_sched_timer(3);
	EXPECT_FALSE(hrtimer_active(&tick_get_tick_sched(3)->sched_timer));
	EXPECT_EQ(tick_get_tick_sched(3)->nohz_mode, 0);
}

TEST(HrtimerHres, ATickRunOutsideTheTimerInterruptAccountsNoProcessTime)
{
	cur_cpu = 0;
	ASSERT_EQ(tick_expiry(0), 11 * MS);
	int before = do_timer_ticks, own = process_ticks[0];
	irq_regs = nullptr;
	interrupt_at(11 * MS);
	irq_regs = &kernel_regs;
	EXPECT_EQ(do_timer_ticks, before + 1);
	EXPECT_EQ(process_ticks[0], own);
	EXPECT_EQ(tick_expiry(0), 12 * MS);
}

static std::string logged;
extern "C" int vprintk(const char *fmt, va_list ap)
{
	char buf[256];
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	logged += buf;
	return n;
}

// A callback that takes `cost` of time and is due again when it returns.
static ktime_t cost;
static hrtimer_restart slow(hrtimer *t)
{
	mono_now += cost;
	hrtimer_set_expires(t, mono_now - 1);
	return HRTIMER_RESTART;
}

TEST(HrtimerHres, AnInterruptThatCannotCatchUpBacksOffByTheTimeItTook)
{
	cur_cpu = 0;
	hrtimer_cpu_base *cb = &hrtimer_bases[0];
	unsigned long hangs = cb->nr_hangs, retries = cb->nr_retries;
	hrtimer h;
	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	h.function = slow;
	h.irqsafe = 1;

	// Each pass ends behind the clock: after three the interrupt gives up
	// and waits as long as it spent, once reported.
	ktime_t entry = mono_now + 500000;
	cost = 2 * MS;
	(void)hrtimer_start(&h, entry, HRTIMER_MODE_ABS);
	interrupt_at(entry);
	ktime_t took = mono_now - entry;
	EXPECT_EQ(cb->nr_hangs, hangs + 1);
	EXPECT_EQ(cb->nr_retries, retries + 3);
	EXPECT_EQ(cb->hang_detected, 1);
	EXPECT_EQ(cb->max_hang_time, took);
	EXPECT_EQ(programmed[0], mono_now + took);
	EXPECT_NE(logged.find("hrtimer: interrupt took " + std::to_string(took) + " ns\n"), std::string::npos);

	// Meanwhile a timer earlier than anything queued leaves the device
	// alone: it runs at the back-off.
	hrtimer e;
	hrtimer_init(&e, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	e.function = note;
	e.irqsafe = 1;
	ktime_t backoff = programmed[0];
	int raises = softirq_raises;
	(void)hrtimer_start(&e, cb->expires_next - 1000, HRTIMER_MODE_ABS);
	EXPECT_EQ(programmed[0], backoff);
	EXPECT_EQ(softirq_raises, raises);

	// A longer hang waits 100 ms at most, and is not reported again.
	logged.clear();
	cost = 40 * MS;
	interrupt_at(backoff);
	EXPECT_EQ(cb->nr_hangs, hangs + 2);
	EXPECT_GT(cb->max_hang_time, 100 * MS);
	EXPECT_EQ(programmed[0], mono_now + 100 * MS);
	EXPECT_TRUE(logged.empty());

	// Once the queue is caught up the interrupt is an ordinary one again.
	EXPECT_FALSE(hrtimer_active(&e));
	(void)hrtimer_cancel(&h);
	interrupt_at(programmed[0]);
	EXPECT_EQ(cb->hang_detected, 0);
	EXPECT_GT(programmed[0], mono_now);
}

// A timer run by the softirq thread that re-arms itself: by its restart
// answer, by starting itself again from the callback, and for a time that
// already passed.
static int soft_runs;
static hrtimer_restart rearm(hrtimer *t)
{
	switch (++soft_runs) {
	case 1:
		hrtimer_set_expires(t, mono_now + 300000);
		return HRTIMER_RESTART;
	case 2:
		EXPECT_EQ(hrtimer_start(t, mono_now + 200000, HRTIMER_MODE_ABS), 0);
		return HRTIMER_NORESTART;
	case 3:
		hrtimer_set_expires(t, mono_now - 1);
		return HRTIMER_RESTART;
	default:
		return HRTIMER_NORESTART;
	}
}

TEST(HrtimerHres, TheSoftirqReprogramsForTimersItsCallbacksReArm)
{
	cur_cpu = 0;
	interrupt_at(tick_expiry(0));	/* the next tick is 1 ms away */
	ktime_t tick = tick_expiry(0);
	hrtimer s;
	hrtimer_init(&s, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	s.function = rearm;
	(void)hrtimer_start(&s, mono_now + 100000, HRTIMER_MODE_ABS);
	ktime_t due = hrtimer_get_expires(&s);
	EXPECT_EQ(programmed[0], due);

	// The interrupt hands it to the softirq; the device goes on to the tick.
	interrupt_at(due);
	EXPECT_EQ(soft_runs, 0);
	EXPECT_TRUE(hrtimer_is_queued(&s));
	EXPECT_EQ(programmed[0], tick);

	// Restarted by its answer: the device is set for it.
	hrtimer_softirq(nullptr);
	EXPECT_EQ(soft_runs, 1);
	due = hrtimer_get_expires(&s);
	EXPECT_EQ(programmed[0], due);

	// Started again from its callback: the same.
	interrupt_at(due);
	hrtimer_softirq(nullptr);
	EXPECT_EQ(soft_runs, 2);
	due = hrtimer_get_expires(&s);
	EXPECT_EQ(programmed[0], due);
	EXPECT_LT(due, tick);

	// Restarted for a time already passed: it runs again in the same pass.
	interrupt_at(due);
	hrtimer_softirq(nullptr);
	EXPECT_EQ(soft_runs, 4);
	EXPECT_FALSE(hrtimer_active(&s));
}

// The wall clock set back before the uptime makes the real-time base's
// offset negative: the latest real-time expiry stays the latest instead of
// wrapping into the past, which would take it as due at once and make
// every interrupt a hang.
TEST(HrtimerHres, AClockSetBeforeTheUptimeKeepsTheLatestExpiryLatest)
{
	cur_cpu = 0;
	interrupt_at(tick_expiry(0));
	ktime_t tick = tick_expiry(0);
	hrtimer_cpu_base *cb = &hrtimer_bases[0];
	wall_to_monotonic = ns_to_timespec(10 * NSEC_PER_SEC);
	clock_was_set();
	ASSERT_EQ(cb->clock_base[CLOCK_REALTIME].offset, -10 * NSEC_PER_SEC);

	hrtimer r;
	hrtimer_init(&r, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	r.function = note;
	r.irqsafe = 1;
	int raises = softirq_raises;
	unsigned long hangs = cb->nr_hangs;
	(void)hrtimer_start(&r, KTIME_MAX, HRTIMER_MODE_ABS);
	EXPECT_EQ(softirq_raises, raises);
	EXPECT_EQ(programmed[0], tick);
	interrupt_at(tick);
	EXPECT_EQ(cb->nr_hangs, hangs);
	EXPECT_EQ(programmed[0], tick_expiry(0));
	EXPECT_TRUE(hrtimer_active(&r));
	EXPECT_EQ(hrtimer_cancel(&r), 1);
	EXPECT_EQ(cb->expires_next, tick_expiry(0));

	wall_to_monotonic = ns_to_timespec(0);
	clock_was_set();
}
