// The hrtimer queues in tick-driven (low-resolution) mode over a fake
// clock: expiry order with ties in start order, never before the expiry,
// irqsafe callbacks at the tick and the others in the softirq, cancel of a
// deferred timer, restarts, forwarding, and real-time timers across a set
// of the wall clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/interrupt.h"
#include "vorix/notifier.h"
#include "vorix/posix-timers.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/timekeeping.h"
#include "kernel/time/tick-internal.h"

static ktime_t mono_now;	/* the fake monotonic clock */
static ktime_t real_offset;	/* wall clock - monotonic */
static void (*hrtimer_softirq)(softirq_action *);
static int softirq_raises;
static std::vector<std::string> fired;

extern "C" {
DEFINE_SEQLOCK(xtime_lock);
timespec xtime;
timespec wall_to_monotonic;
signal_struct init_signals;
int timer_stats_active;
ktime_t ktime_get(void) { return mono_now; }
ktime_t ktime_get_real(void) { return mono_now + real_offset; }
timespec __current_kernel_time(void) { return ns_to_timespec(mono_now + real_offset); }
timespec current_kernel_time(void) { return __current_kernel_time(); }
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
bool cpu_online(unsigned) { return true; }
tick_device *tick_get_device(int) { static tick_device td; return &td; }
void timer_stats_update_stats(void *, pid_t, void *, void *, char *, unsigned int) {}
void posix_timers_init_group(signal_struct *) {}
void posix_cpu_timers_init(task_struct *) {}
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
// No processor switches to high resolution here.
int tick_check_oneshot_change(int) { return 0; }
int tick_init_highres(void) { return -ENOSYS; }
int tick_program_event(ktime_t, int) { return -ENOSYS; }
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int) {}
}

// The tick: sample the clock bases and run the due timers, then the
// softirq thread's pass.
static void tick(ktime_t to)
{
	mono_now = to;
	wall_to_monotonic = ns_to_timespec(-real_offset);
	hrtimer_run_queues();
	hrtimer_softirq(nullptr);
}

struct named_timer {
	hrtimer t;
	std::string name;
	int restarts;	/* how many more times to re-arm */
	ktime_t period;
};

static hrtimer_restart record(hrtimer *timer)
{
	named_timer *n = container_of(timer, named_timer, t);
	fired.push_back(n->name);
	if (n->restarts > 0) {
		n->restarts--;
		hrtimer_forward(timer, timer->base->get_time(), n->period);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

static void arm(named_timer &n, const char *name, int clock, hrtimer_mode mode, ktime_t when, int irqsafe = 0)
{
	hrtimer_init(&n.t, clock, mode);
	n.t.function = record;
	n.t.irqsafe = irqsafe;
	n.name = name;
	n.restarts = 0;
	(void)hrtimer_start(&n.t, when, mode);
}

class Hrtimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool once;
		if (!once) {
			hrtimers_init();
			once = true;
		}
		mono_now = 1000000000;
		real_offset = 1577934245LL * NSEC_PER_SEC;
		fired.clear();
		softirq_raises = 0;
	}
};

TEST_F(Hrtimer, ExpireInOrderTiesInStartOrderNeverEarly)
{
	named_timer a, b, c, d;
	ktime_t t0 = mono_now;
	arm(a, "a", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, t0 + 3000000);
	arm(b, "b", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, t0 + 1000000);
	arm(c, "c", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 1000000);
	arm(d, "d", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, t0 + 2000000);

	tick(t0 + 1000000);	/* exactly at b's and c's expiry: not yet */
	EXPECT_TRUE(fired.empty());
	tick(t0 + 1000001);
	EXPECT_EQ(fired, (std::vector<std::string>{"b", "c"}));
	EXPECT_TRUE(hrtimer_active(&d.t));
	EXPECT_FALSE(hrtimer_active(&b.t));
	tick(t0 + 5000000);
	EXPECT_EQ(fired, (std::vector<std::string>{"b", "c", "d", "a"}));
	EXPECT_FALSE(hrtimer_active(&a.t));
}

TEST_F(Hrtimer, IrqsafeRunsAtTheTickOthersInTheSoftirq)
{
	named_timer hard, soft;
	arm(hard, "hard", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 10, 1);
	arm(soft, "soft", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 10);
	mono_now += 100;
	hrtimer_run_queues();
	EXPECT_EQ(fired, (std::vector<std::string>{"hard"}));
	EXPECT_EQ(softirq_raises, 1);
	EXPECT_TRUE(hrtimer_active(&soft.t));	/* queued on the expired list */
	hrtimer_softirq(nullptr);
	EXPECT_EQ(fired, (std::vector<std::string>{"hard", "soft"}));
	EXPECT_FALSE(hrtimer_active(&soft.t));
}

TEST_F(Hrtimer, CancelOfADeferredTimerPreventsItsCallback)
{
	named_timer soft, other;
	arm(soft, "soft", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 10);
	arm(other, "other", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 20);
	mono_now += 100;
	hrtimer_run_queues();
	EXPECT_EQ(hrtimer_try_to_cancel(&soft.t), 1);
	EXPECT_EQ(hrtimer_try_to_cancel(&soft.t), 0);
	hrtimer_softirq(nullptr);
	EXPECT_EQ(fired, (std::vector<std::string>{"other"}));
	EXPECT_EQ(hrtimer_cancel(&other.t), 0);
}

TEST_F(Hrtimer, RestartFromTheCallbackAndRestartingAQueuedTimer)
{
	named_timer p;
	arm(p, "p", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 1000000);
	p.restarts = 2;
	p.period = 1000000;
	ktime_t t0 = mono_now;
	tick(t0 + 1500000);
	tick(t0 + 2500000);
	tick(t0 + 3500000);
	tick(t0 + 9500000);
	EXPECT_EQ(fired.size(), 3u);

	// Starting a queued timer moves it: 1 says it was queued.
	named_timer q;
	arm(q, "q", CLOCK_MONOTONIC, HRTIMER_MODE_REL, 1000);
	EXPECT_EQ(hrtimer_start(&q.t, 5000000, HRTIMER_MODE_REL), 1);
	tick(mono_now + 2000);
	EXPECT_EQ(fired.size(), 3u);
	EXPECT_GT(hrtimer_get_remaining(&q.t), 0);
	EXPECT_EQ(hrtimer_cancel(&q.t), 1);
}

TEST_F(Hrtimer, ForwardCountsWholeIntervalsAndRespectsTheResolution)
{
	hrtimer t;
	hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t, 1000);
	EXPECT_EQ(hrtimer_forward(&t, 999, 100), 0u);	/* not yet expired */

	// 10.5 intervals past the expiry: 11, and the expiry is after now.
	const ktime_t iv = 2000000;
	hrtimer_set_expires(&t, 1000);
	EXPECT_EQ(hrtimer_forward(&t, 1000 + 10 * iv + iv / 2, iv), 11u);
	EXPECT_EQ(hrtimer_get_expires(&t), 1000 + 11 * iv);

	// Below the tick resolution the interval is the resolution.
	hrtimer_set_expires(&t, 0);
	EXPECT_EQ(hrtimer_forward(&t, 10, 1), 1u);
	EXPECT_EQ(hrtimer_get_expires(&t), HRTIMER_LOW_RES_NSEC);

	// Saturation instead of wrapping.
	hrtimer_set_expires(&t, KTIME_MAX - 10);
	EXPECT_EQ(hrtimer_forward(&t, KTIME_MAX - 5, KTIME_MAX / 2), 1u);
	EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(KTIME_MAX, 1), KTIME_MAX);
	// A soft expiry at the end of time plus slack stays there.
	hrtimer_set_expires_range_ns(&t, KTIME_MAX - 10, 50000);
	EXPECT_EQ(hrtimer_get_softexpires(&t), KTIME_MAX - 10);
	EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
	hrtimer_set_expires_range_ns(&t, 100, 50);
	EXPECT_EQ(hrtimer_get_expires(&t), 150);
	EXPECT_EQ(ktime_add_safe(5, 6), 11);

	timespec res;
	EXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
	EXPECT_EQ(res.tv_sec, 0);
	EXPECT_EQ(res.tv_nsec, HRTIMER_LOW_RES_NSEC);
}

TEST_F(Hrtimer, RealTimeTimersAcrossASetOfTheWallClock)
{
	named_timer abs_rt, rel_rt;
	ktime_t wall = ktime_get_real();
	arm(abs_rt, "abs", CLOCK_REALTIME, HRTIMER_MODE_ABS, wall + 10 * NSEC_PER_SEC);
	arm(rel_rt, "rel", CLOCK_REALTIME, HRTIMER_MODE_REL, 5 * NSEC_PER_SEC);
	EXPECT_EQ(rel_rt.t.base->index, CLOCK_MONOTONIC);
	EXPECT_EQ(abs_rt.t.base->index, CLOCK_REALTIME);

	// The wall clock jumps 20 s ahead: the absolute timer is due, the
	// relative one still waits for its 5 s of monotonic time.
	real_offset += 20 * NSEC_PER_SEC;
	clock_was_set();
	tick(mono_now + NSEC_PER_MSEC);
	EXPECT_EQ(fired, (std::vector<std::string>{"abs"}));
	tick(mono_now + 5 * NSEC_PER_SEC);
	EXPECT_EQ(fired, (std::vector<std::string>{"abs", "rel"}));
}
