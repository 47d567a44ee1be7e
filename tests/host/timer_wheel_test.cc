// The timer wheel over a host-driven jiffies counter: placement in the
// five levels, cascading and expiry order, the wrap of the counter, the
// rounding rules, deletion while running, processor death, and the timed
// sleeps over a scripted schedule().
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host_support.h"
#include "kernel/time/timer_internal.h"
#include "vorix/interrupt.h"
#include "vorix/ktime.h"
#include "vorix/time.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/timer.h"

static void (*timer_action)(softirq_action *);
static int this_cpu;
static unsigned long online_mask = 1;
static int timer_raises;
static std::vector<task_struct *> woken;
// What the scripted schedule() does: nothing, or let time pass.
static long sleep_for;
// The clock, and ticks it is ahead of jiffies by: the next schedule()
// catches them up at once, as a late tick does.
static ktime_t clock_now;
static unsigned long ticks_behind;

extern "C" {
int softirq_preemption = 1;
int timer_stats_active;
int raw_smp_processor_id(void) { return this_cpu; }
bool cpu_online(unsigned cpu) { return (online_mask >> cpu) & 1; }
void open_softirq(int nr, void (*action)(softirq_action *))
{
	if (nr == TIMER_SOFTIRQ)
		timer_action = action;
}
void raise_softirq(unsigned int nr)
{
	if (nr == TIMER_SOFTIRQ)
		timer_raises++;
}
int cond_resched_softirq_context(void) { return 0; }
void hrtimer_run_pending(void) {}
void hrtimer_run_queues(void) {}
void perf_event_do_pending_softirq(void) {}
void perf_event_do_pending(void) {}
void softlockup_tick(void) {}
void run_posix_cpu_timers(task_struct *) {}
// What the statistics were told at each expiry.
struct stats_call {
	void *timer, *startf, *timerf;
	pid_t pid;
	unsigned int flag;
};
static std::vector<stats_call> stats_calls;
void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *, unsigned int flag)
{
	stats_calls.push_back({timer, startf, timerf, pid, flag});
}
void init_timer_stats(void) {}
void printk_tick(void) {}
void update_wall_time(void) {}
void calc_global_load(void) {}
void syspage_update_ticks(u64) {}
void syspage_update_task_times(task_struct *, unsigned long, unsigned long) {}
void account_process_tick(task_struct *, int) {}
void scheduler_tick(void) {}
void rcu_check_callbacks(int, int) {}
void __wake_up(wait_queue_head_t *, unsigned int, int, void *) {}
int wake_up_process(task_struct *p)
{
	woken.push_back(p);
	return 1;
}
unsigned long __get_free_pages(unsigned, unsigned order)
{
	return (unsigned long)std::calloc(1, 4096UL << order);
}
ktime_t ktime_get(void) { return clock_now; }
void schedule(void)
{
	if (sleep_for > 0) {
		jiffies = jiffies + (unsigned long)sleep_for + ticks_behind;
		clock_now += (ktime_t)sleep_for * NSEC_PER_MSEC;
		ticks_behind = 0;
		timer_action(nullptr);
	}
	current->state = TASK_RUNNING;
}
}

// The wheel advanced as the TIMER softirq would after each tick, or after
// a run of chunk ticks at once (it still processes every jiffy).
static void tick_to(unsigned long target, unsigned long chunk = 1)
{
	while (jiffies != target) {
		unsigned long step = target - jiffies < chunk ? target - jiffies : chunk;
		jiffies = jiffies + step;
		timer_action(nullptr);
	}
}

struct fired {
	int id;
	unsigned long at;
};
static std::vector<fired> fired_log;
static timer_list timers[16];

static void record(unsigned long data) { fired_log.push_back({(int)data, jiffies}); }

class TimerWheel : public ::testing::Test {
protected:
	void start_at(unsigned long j)
	{
		jiffies = j;
		this_cpu = 0;
		online_mask = 1;
		fired_log.clear();
		woken.clear();
		sleep_for = 0;
		static bool once;
		if (!once) {
			init_timers();
			once = true;
		}
		ASSERT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)0L), NOTIFY_OK);
		ASSERT_EQ(boot_tvec_bases.clock, j);
	}
	void arm(int id, unsigned long expires)
	{
		setup_timer(&timers[id], record, (unsigned long)id);
		EXPECT_EQ(mod_timer(&timers[id], expires), 0);
	}
};

static bool on_list(const list_head *head, const timer_list *t)
{
	for (const list_head *p = head->next; p != head; p = p->next)
		if (p == &t->entry)
			return true;
	return false;
}

TEST_F(TimerWheel, PlacementPicksTheLevelByDistance)
{
	const unsigned long base = 1000000;
	start_at(base);
	tvec_base *b = &boot_tvec_bases;
	struct {
		unsigned long delta;
		list_head *slot;
	} cases[] = {
		{0, b->level1 + (base & 255)},
		{255, b->level1 + ((base + 255) & 255)},
		{256, b->level2 + (((base + 256) >> 8) & 63)},
		{(1UL << 14) - 1, b->level2 + (((base + (1UL << 14) - 1) >> 8) & 63)},
		{1UL << 14, b->level3 + (((base + (1UL << 14)) >> 14) & 63)},
		{1UL << 20, b->level4 + (((base + (1UL << 20)) >> 20) & 63)},
		{1UL << 26, b->level5 + (((base + (1UL << 26)) >> 26) & 63)},
		// Beyond reach: parked as if 0xffffffff ahead.
		{1UL << 33, b->level5 + (((base + 0xffffffffUL) >> 26) & 63)},
		// Already due: the slot processed next.
		{(unsigned long)-5, b->level1 + (base & 255)},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		arm((int)i, base + cases[i].delta);
		EXPECT_TRUE(on_list(cases[i].slot, &timers[i])) << "case " << i;
		EXPECT_EQ(timers[i].expires, base + cases[i].delta) << "expiry kept, case " << i;
	}
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		EXPECT_EQ(del_timer(&timers[i]), 1);

	// On a 2^26 boundary the parked slot differs from the true one.
	const unsigned long edge = 3UL << 26;
	start_at(edge);
	arm(0, edge + (1UL << 33));
	EXPECT_TRUE(on_list(b->level5 + (((edge + 0xffffffffUL) >> 26) & 63), &timers[0]));
	EXPECT_EQ(del_timer(&timers[0]), 1);
}

// Every timer fires exactly at its jiffy, after cascading down from
// whatever level it started on, in expiry order; a timer armed for a
// jiffy already past runs at the next step.
TEST_F(TimerWheel, CascadingKeepsExpiryOrderOverAllLevels)
{
	const unsigned long base = 0x12345678UL;
	start_at(base);
	const unsigned long deltas[] = {1, 7, 255, 256, 300, 16383, 16384, 70000, (1UL << 20) + 3,
					(1UL << 20) - 1, (1UL << 26) + 9};
	const int n = sizeof(deltas) / sizeof(deltas[0]);
	for (int i = 0; i < n; i++)
		arm(i, base + deltas[i]);
	arm(n, base - 3);

	tick_to(base + 1);
	ASSERT_EQ(fired_log.size(), 2u);
	EXPECT_EQ(fired_log[0].id, n);	/* the late one, in the slot processed first */
	EXPECT_EQ(fired_log[1].id, 0);
	EXPECT_EQ(fired_log[1].at, base + 1);

	// Sorted expiries: run up to just before each and then onto it.
	std::vector<int> order = {1, 2, 3, 4, 5, 6, 7, 9, 8, 10};
	for (int id : order) {
		unsigned long e = base + deltas[id];
		size_t before = fired_log.size();
		tick_to(e - 1, 4096);
		EXPECT_EQ(fired_log.size(), before) << "timer " << id << " ran early";
		tick_to(e);
		ASSERT_EQ(fired_log.size(), before + 1) << "timer " << id;
		EXPECT_EQ(fired_log.back().id, id);
		EXPECT_EQ(fired_log.back().at, e);
		EXPECT_FALSE(timer_pending(&timers[id]));
		EXPECT_EQ(timers[id].entry.prev, LIST_POISON2);
	}
}

// The counter wraps; the wheel's slots and comparisons must not care.
TEST_F(TimerWheel, ExpiriesAcrossTheCounterWrap)
{
	for (unsigned long start : {~0UL - 40, 0xffffffffUL - 40, INITIAL_JIFFIES + 299960}) {
		start_at(start);
		const unsigned long deltas[] = {10, 40, 41, 42, 300, 5000};
		for (int i = 0; i < 6; i++)
			arm(i, start + deltas[i]);
		tick_to(start + 6000);
		ASSERT_EQ(fired_log.size(), 6u) << std::hex << start;
		for (int i = 0; i < 6; i++) {
			EXPECT_EQ(fired_log[i].id, i);
			EXPECT_EQ(fired_log[i].at, start + deltas[i]);
		}
	}
}

TEST_F(TimerWheel, ReArmingPendingAndDeleting)
{
	start_at(5000);
	arm(0, 5100);
	EXPECT_EQ(mod_timer(&timers[0], 5100), 1);	/* same expiry: nothing moves */
	EXPECT_EQ(mod_timer(&timers[0], 5050), 1);
	EXPECT_EQ(mod_timer_pending(&timers[0], 5060), 1);

	setup_timer(&timers[1], record, 1);
	EXPECT_EQ(mod_timer_pending(&timers[1], 5010), 0);	/* idle stays idle */
	EXPECT_FALSE(timer_pending(&timers[1]));
	EXPECT_EQ(timer_pending_sync(&timers[1]), 0);
	EXPECT_EQ(timer_pending_sync(&timers[0]), 1);

	EXPECT_EQ(del_timer(&timers[1]), 0);
	timers[0].start_site = (void *)1;
	EXPECT_EQ(del_timer(&timers[0]), 1);
	EXPECT_EQ(timers[0].start_site, nullptr);
	EXPECT_EQ(timers[0].entry.next, nullptr);
	EXPECT_EQ(timers[0].entry.prev, LIST_POISON2);
	EXPECT_EQ(del_timer_sync(&timers[0]), 0);
	tick_to(5200);
	EXPECT_TRUE(fired_log.empty());

	timers[2].expires = 5210;
	timers[2].function = record;
	timers[2].data = 2;
	init_timer(&timers[2]);
	EXPECT_EQ(timers[2].start_pid, -1);
	add_timer(&timers[2]);
	tick_to(5210);
	ASSERT_EQ(fired_log.size(), 1u);
}

// A same-expiry re-arm on another processor's wheel does not move it; a
// different expiry moves it to the arming processor.
TEST_F(TimerWheel, ArmingMovesTheTimerToThisProcessor)
{
	start_at(100);
	online_mask = 3;
	ASSERT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)1L), NOTIFY_OK);
	tvec_base *b1 = tvec_bases[1];
	ASSERT_NE(b1, &boot_tvec_bases);

	this_cpu = 1;
	init_timer_deferrable(&timers[0]);
	timers[0].function = record;
	timers[0].data = 0;
	EXPECT_EQ(mod_timer(&timers[0], 150), 0);
	EXPECT_EQ((unsigned long)timers[0].base, (unsigned long)b1 | TBASE_DEFERRABLE_FLAG);

	this_cpu = 0;
	EXPECT_EQ(mod_timer(&timers[0], 150), 1);
	EXPECT_EQ((unsigned long)timers[0].base, (unsigned long)b1 | TBASE_DEFERRABLE_FLAG);
	EXPECT_EQ(mod_timer(&timers[0], 160), 1);
	EXPECT_EQ((unsigned long)timers[0].base, (unsigned long)&boot_tvec_bases | TBASE_DEFERRABLE_FLAG);
	EXPECT_EQ(del_timer(&timers[0]), 1);
}

// A dead processor's timers join this one's wheel in their slots and
// keep their deferrable flag.
TEST_F(TimerWheel, DeadProcessorsTimersMove)
{
	start_at(1000);
	online_mask = 3;
	ASSERT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)1L), NOTIFY_OK);
	this_cpu = 1;
	arm(0, 1010);
	arm(1, 1000 + 70000);
	init_timer_deferrable(&timers[2]);
	timers[2].function = record;
	timers[2].data = 2;
	(void)mod_timer(&timers[2], 1500);

	this_cpu = 0;
	online_mask = 1;
	EXPECT_EQ(timer_cpu_notify(nullptr, CPU_DEAD, (void *)1L), NOTIFY_OK);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ((unsigned long)timers[i].base & ~TBASE_DEFERRABLE_FLAG, (unsigned long)&boot_tvec_bases);
	EXPECT_TRUE((unsigned long)timers[2].base & TBASE_DEFERRABLE_FLAG);
	tick_to(1000 + 70000);
	ASSERT_EQ(fired_log.size(), 3u);
	EXPECT_EQ(fired_log[0].id, 0);
	EXPECT_EQ(fired_log[1].id, 2);
	EXPECT_EQ(fired_log[2].id, 1);
	EXPECT_EQ(fired_log[2].at, 1000 + 70000UL);
}

// From inside its callback the timer is running: a synchronous delete
// reports that, and re-arming from the callback works.
static int self_checks;
static void self_rearm(unsigned long data)
{
	timer_list *t = (timer_list *)data;
	EXPECT_EQ(try_to_del_timer_sync(t), -1);
	EXPECT_EQ(timer_pending_sync(t), -1);
	if (++self_checks < 3)
		(void)mod_timer(t, jiffies + 2);
}

TEST_F(TimerWheel, CallbackSeesItselfRunningAndReArms)
{
	start_at(300);
	self_checks = 0;
	setup_timer(&timers[0], self_rearm, (unsigned long)&timers[0]);
	(void)mod_timer(&timers[0], 301);
	tick_to(320);
	EXPECT_EQ(self_checks, 3);
	EXPECT_EQ(try_to_del_timer_sync(&timers[0]), 0);
}

static void unbalanced(unsigned long) { add_preempt_count(1); }

TEST_F(TimerWheel, UnbalancedCallbackIsReportedAndRepaired)
{
	start_at(50);
	host_log_take();
	setup_timer(&timers[0], unbalanced, 0);
	(void)mod_timer(&timers[0], 51);
	int before = preempt_count();
	tick_to(51);
	EXPECT_EQ(preempt_count(), before);
	std::string log = host_log_take();
	EXPECT_NE(log.find("BUG: unbalanced timer-handler preempt count in "), std::string::npos) << log;
	EXPECT_NE(log.find("entered with 00000000, exited with 00000001.\n"), std::string::npos) << log;
}

TEST_F(TimerWheel, RoundingToWholeSeconds)
{
	struct {
		unsigned long now, j;
		int cpu;
		bool up;
		unsigned long want;
	} cases[] = {
		{500, 1249, 0, false, 1000},
		{500, 1250, 0, false, 2000},
		{500, 1249, 0, true, 2000},
		{500, 1000, 0, false, 1000},
		{500, 1000, 0, true, 2000},
		// CPU 2 rounds j + 6 and takes the 6 off again.
		{500, 1243, 2, false, 994},
		{500, 1244, 2, false, 1994},
		// Rounded into the past (or onto now): the value as given.
		{1000, 1100, 0, false, 1100},
		{994, 1010, 2, false, 1010},
	};
	for (auto &c : cases) {
		jiffies = c.now;
		unsigned long got = c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu);
		EXPECT_EQ(got, c.want) << c.j << " cpu " << c.cpu << (c.up ? " up" : "");
		unsigned long rel = c.up ? __round_jiffies_up_relative(c.j - c.now, c.cpu)
					 : __round_jiffies_relative(c.j - c.now, c.cpu);
		EXPECT_EQ(rel, c.want - c.now) << "relative " << c.j;
	}
	this_cpu = 0;
	jiffies = 500;
	EXPECT_EQ(round_jiffies(1249), 1000UL);
	EXPECT_EQ(round_jiffies_up_relative(1), 500UL);
}

TEST_F(TimerWheel, TimedSleeps)
{
	start_at(7000);
	// Without a limit: no timer, the value back.
	sleep_for = 0;
	EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
	EXPECT_TRUE(woken.empty());

	host_log_take();
	current->state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(schedule_timeout(-1), 0);
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_NE(host_log_take().find("<3>schedule_timeout: wrong timeout value ffffffffffffffff\n"),
		  std::string::npos);

	// Time runs out: the timer wakes the sleeper and 0 is left.
	sleep_for = 10;
	EXPECT_EQ(schedule_timeout_uninterruptible(10), 0);
	ASSERT_EQ(woken.size(), 1u);
	EXPECT_EQ(woken[0], current);
	EXPECT_EQ(jiffies, 7010UL);

	// Woken early: the jiffies left; the timer is gone.
	sleep_for = 3;
	EXPECT_EQ(schedule_timeout_interruptible(10), 7);
	tick_to(7030);
	EXPECT_EQ(woken.size(), 1u);

	// msleep(0) still sleeps one jiffy.
	sleep_for = 1;
	unsigned long before = jiffies;
	msleep(0);
	EXPECT_EQ(jiffies, before + 1);
	sleep_for = 1;
	before = jiffies;
	msleep(5);
	EXPECT_EQ(jiffies, before + 6);
	EXPECT_EQ(msleep_interruptible(3), 0UL);
}

// While the statistics collect, every armed timer is counted at its
// expiry under the site that armed it, the timers of timed sleeps too.
TEST_F(TimerWheel, ArmedTimersAndSleepsAreCountedInTheStatistics)
{
	start_at(12000);
	stats_calls.clear();
	current->pid = 41;
	setup_timer(&timers[0], record, 0);
	(void)mod_timer(&timers[0], 12001);
	sleep_for = 5;
	EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
	EXPECT_TRUE(stats_calls.empty()) << "counted while the statistics are off";

	timer_stats_active = 1;
	init_timer_deferrable(&timers[1]);
	timers[1].function = record;
	(void)mod_timer(&timers[1], 12006);
	sleep_for = 5;
	EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
	timer_stats_active = 0;

	ASSERT_EQ(stats_calls.size(), 2u);
	EXPECT_EQ(stats_calls[0].timer, (void *)&timers[1]);
	EXPECT_EQ(stats_calls[0].timerf, (void *)record);
	EXPECT_EQ(stats_calls[0].flag, 1u);
	EXPECT_NE(stats_calls[0].startf, nullptr);
	// The sleep's own on-stack timer, with the sleeper's pid.
	EXPECT_NE(stats_calls[1].timer, (void *)&timers[1]);
	EXPECT_NE(stats_calls[1].startf, nullptr);
	EXPECT_NE(stats_calls[1].timerf, nullptr);
	EXPECT_EQ(stats_calls[1].pid, 41);
	EXPECT_EQ(stats_calls[1].flag, 0u);
}

// A sleep begun while the tick was late lasts its whole time by the clock,
// not the count's, which catches up the missed ticks at once.
TEST_F(TimerWheel, MillisecondSleepsBegunOnALateTickLastTheirTime)
{
	for (bool interruptible : {false, true}) {
		start_at(9000);
		sleep_for = 1;
		ticks_behind = 3;
		ktime_t t0 = clock_now;
		if (interruptible)
			EXPECT_EQ(msleep_interruptible(20), 0UL);
		else
			msleep(20);
		ktime_t slept = clock_now - t0;
		EXPECT_GE(slept, 20 * NSEC_PER_MSEC) << interruptible;
		EXPECT_LE(slept, 22 * NSEC_PER_MSEC) << interruptible;
	}
}

TEST_F(TimerWheel, TickRaisesTheTimerSoftirq)
{
	start_at(10);
	int before = timer_raises;
	update_process_times(0);
	EXPECT_EQ(timer_raises, before + 1);
	unsigned long j = jiffies;
	do_timer(3);
	EXPECT_EQ(jiffies, j + 3);
	EXPECT_EQ(jiffies_64, (u64)(j + 3));
}

TEST(TimerWheelDeath, MisuseIsFatal)
{
	timer_list t;
	setup_timer(&t, nullptr, 0);
	EXPECT_DEATH((void)mod_timer(&t, 5), "");
}
