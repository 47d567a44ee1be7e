// Softirq rounds and tasklet state bits on one simulated processor: the
// tests play the softirq thread (calling the vector actions) and the
// other processor (scheduling from inside a running tasklet).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "asm/irqflags.h"
#include "asm/thread_info.h"
#include "host_support.h"
#include "kernel/softirq_internal.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/notifier.h"
#include "vorix/hardirq.h"
#include "vorix/hrtimer.h"
#include "vorix/bottom_half.h"
#include "vorix/interrupt.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

static std::vector<std::string> events;
static int msleeps;
static void (*during_msleep)();

// Each host thread of a test plays a processor of its own (0 unless set).
static thread_local int host_cpu;

extern "C" {
int raw_smp_processor_id(void) { return host_cpu; }
bool cpu_possible(unsigned cpu) { return cpu < 2; }
bool cpu_online(unsigned cpu) { return cpu == 0; }
// Thread creation fails at call number kthread_fail_at (-1: never) of a
// test that asks for threads; the others get no thread at all.
static task_struct fake_threads[NR_SOFTIRQS];
static bool kthreads_faked;
static int kthread_fail_at = -1, kthreads_made;
static std::vector<task_struct *> kthreads_stopped;
task_struct *kthread_create(int (*)(void *), void *, const char *, ...)
{
	if (!kthreads_faked)
		return nullptr;
	if (kthreads_made == kthread_fail_at)
		return (task_struct *)ERR_PTR(-ENOMEM);
	return &fake_threads[kthreads_made++];
}
void kthread_bind(task_struct *, unsigned int) {}
int kthread_stop(task_struct *p)
{
	kthreads_stopped.push_back(p);
	return 0;
}
int kthread_should_stop(void) { return 1; }
int sched_setscheduler_nocheck(task_struct *, int, const sched_param *) { return 0; }
int _cond_resched(void) { return 0; }
void rcu_bh_qs(int) {}
int cond_resched_softirq_context(void) { return 0; }
int idle_cpu(int) { return 0; }
void tick_check_idle(int) {}
void __smp_call_function_single(int, call_request *, int) {}
int smp_call_function(void (*)(void *), void *, int) { return 0; }
// The timer side of tasklet hrtimers: what was asked of it.
static int hrtimer_init_clock = -1;
static hrtimer_mode hrtimer_init_mode;
static std::vector<std::string> hrtimer_starts;
void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode)
{
	*timer = hrtimer{};
	hrtimer_init_clock = clock_id;
	hrtimer_init_mode = mode;
}
int hrtimer_start_range_ns(hrtimer *, ktime_t tim, unsigned long delta_ns, hrtimer_mode mode)
{
	hrtimer_starts.push_back("start " + std::to_string(tim) + "+" + std::to_string(delta_ns) +
				 " mode " + std::to_string((int)mode));
	return 0;
}
void msleep(unsigned int)
{
	msleeps++;
	if (during_msleep)
		during_msleep();
}
// As the architecture's: nothing in interrupt context, else the rounds
// with interrupts off.
void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending())
		__do_softirq();
	local_irq_restore(flags);
}
}

static void note_fn(unsigned long data) { events.push_back("run " + std::to_string(data)); }

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool once;
		if (!once) {
			softirq_init();
			once = true;
		}
		events.clear();
		msleeps = 0;
		during_msleep = nullptr;
		softirq_preemption = 1;
		local_irq_enable();
		run_vector(TASKLET_SOFTIRQ);
		run_vector(HI_SOFTIRQ);
		host_log_take();
	}
	// What the vector's thread does once the bit is pending.
	static void run_vector(int nr)
	{
		softirq_vec[nr].action(&softirq_vec[nr]);
	}
};

TEST_F(Softirq, TaskletRunsOnceHoweverOftenScheduled)
{
	DECLARE_TASKLET(t, note_fn, 1);
	tasklet_schedule(&t);
	tasklet_schedule(&t);
	EXPECT_EQ(t.state, TASKLET_STATEF_SCHED);
	EXPECT_TRUE(local_softirq_pending() & (1UL << TASKLET_SOFTIRQ));
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events, std::vector<std::string>({"run 1"}));
	EXPECT_EQ(t.state, 0UL);
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events.size(), 1u);
}

TEST_F(Softirq, HighAndNormalListsAreSeparate)
{
	DECLARE_TASKLET(lo, note_fn, 1);
	DECLARE_TASKLET(hi, note_fn, 2);
	tasklet_schedule(&lo);
	tasklet_hi_schedule(&hi);
	EXPECT_TRUE(local_softirq_pending() & (1UL << HI_SOFTIRQ));
	run_vector(HI_SOFTIRQ);
	EXPECT_EQ(events, std::vector<std::string>({"run 2"}));
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events, std::vector<std::string>({"run 2", "run 1"}));
}

// Scheduled again while running (as another processor would): not queued
// a second time, the runner sees the bit and runs it again.
static tasklet *self;
static int reschedules;
static void resched_fn(unsigned long)
{
	events.push_back("run");
	if (reschedules-- > 0) {
		tasklet_schedule(self);
		EXPECT_TRUE(self->state & TASKLET_STATEF_RUN);
	}
}

TEST_F(Softirq, RescheduledWhileRunningRunsAgainNotTwiceQueued)
{
	DECLARE_TASKLET(t, resched_fn, 0);
	self = &t;
	reschedules = 2;
	tasklet_schedule(&t);
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events.size(), 3u);
	EXPECT_EQ(t.state, 0UL);
	events.clear();
	run_vector(TASKLET_SOFTIRQ);	/* nothing was left on the list */
	EXPECT_TRUE(events.empty());
}

TEST_F(Softirq, DisabledTaskletIsParkedAndEnableRequeuesIt)
{
	DECLARE_TASKLET(t, note_fn, 7);
	tasklet_disable(&t);
	tasklet_schedule(&t);
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_TRUE(events.empty());
	EXPECT_EQ(t.state, TASKLET_STATEF_PENDING);	/* off the list, run bit released */

	tasklet_enable(&t);
	EXPECT_EQ(t.state, TASKLET_STATEF_SCHED);
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events, std::vector<std::string>({"run 7"}));

	// Enabling a tasklet nobody scheduled queues nothing.
	DECLARE_TASKLET_DISABLED(d, note_fn, 8);
	tasklet_enable(&d);
	EXPECT_EQ(d.state, 0UL);
}

// Disabled while running: it goes back to the parked state, not lost.
static void disable_self(unsigned long)
{
	events.push_back("run");
	tasklet_disable_nosync(self);
	tasklet_schedule(self);
}

TEST_F(Softirq, DisabledDuringItsRunIsParked)
{
	DECLARE_TASKLET(t, disable_self, 0);
	self = &t;
	tasklet_schedule(&t);
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events.size(), 1u);
	EXPECT_EQ(t.state, TASKLET_STATEF_PENDING);
	tasklet_enable(&t);
	run_vector(TASKLET_SOFTIRQ);
	EXPECT_EQ(events.size(), 2u);
}

TEST_F(Softirq, KillWaitsUntilNeitherScheduledNorRunning)
{
	DECLARE_TASKLET(t, note_fn, 3);
	tasklet_schedule(&t);
	during_msleep = [] { softirq_vec[TASKLET_SOFTIRQ].action(&softirq_vec[TASKLET_SOFTIRQ]); };
	tasklet_kill(&t);
	EXPECT_GE(msleeps, 1);
	EXPECT_EQ(events, std::vector<std::string>({"run 3"}));
	EXPECT_EQ(t.state, 0UL);

	// From interrupt context it complains and still waits.
	tasklet_schedule(&t);
	add_preempt_count(HARDIRQ_OFFSET);
	tasklet_kill(&t);
	sub_preempt_count(HARDIRQ_OFFSET);
	EXPECT_NE(host_log_take().find("Attempt to kill tasklet from interrupt\n"), std::string::npos);
	EXPECT_EQ(t.state, 0UL);
	EXPECT_EQ(events.size(), 2u);
}

// An enable on another processor that lands between the runner's look at
// the count and its parking of the tasklet finds no pending bit to act
// on: the tasklet must still run once, not stay parked with nothing left
// to requeue it. Each round: processor 1 disables, processor 0 schedules,
// then 0 runs its list while 1 enables; each drains its own list after.
static std::atomic<int> race_runs;
static void race_fn(unsigned long) { race_runs++; }

// Two threads meet here and leave within a cache-line transfer of each
// other, close enough for the race to be swept by a delay.
struct spin_barrier {
	std::atomic<int> arrived{0}, generation{0};
	void wait()
	{
		int gen = generation.load();
		if (arrived.fetch_add(1) == 1) {
			arrived = 0;
			generation++;
			return;
		}
		for (int spins = 0; generation.load() == gen; spins++)
			if (spins > 100000)
				std::this_thread::yield();
			else
				__builtin_ia32_pause();
	}
};

TEST_F(Softirq, EnableRacingTheRunnersParkingLosesNoRun)
{
	DECLARE_TASKLET(t, race_fn, 0);
	const int rounds = 20000;
	race_runs = 0;
	int lost = 0, first_lost = -1;
	spin_barrier sync;

	std::thread enabler([&] {
		host_cpu = 1;
		for (int i = 0; i < rounds; i++) {
			tasklet_disable_nosync(&t);
			sync.wait();		/* disabled */
			sync.wait();		/* scheduled: go */
			// Swept over the runner's path to the count.
			for (int k = 0; k < i % 64; k++)
				__builtin_ia32_pause();
			tasklet_enable(&t);
			sync.wait();		/* raced */
			tasklet_action(nullptr);
			sync.wait();		/* drained */
			sync.wait();		/* checked */
		}
	});
	for (int i = 0; i < rounds; i++) {
		sync.wait();
		tasklet_schedule(&t);
		sync.wait();
		tasklet_action(nullptr);
		sync.wait();
		tasklet_action(nullptr);
		sync.wait();
		if (race_runs != i + 1 || t.state != 0 || atomic_read(&t.count) != 0) {
			if (first_lost < 0)
				first_lost = i;
			lost++;
			// Put it back in step for the next round.
			race_runs = i + 1;
			t.state = 0;
		}
		sync.wait();
	}
	enabler.join();
	EXPECT_EQ(lost, 0) << "first in round " << first_lost;
	EXPECT_EQ(host_log_take().find("hm, tasklet state"), std::string::npos);
}

// The hotplug framework tells a callback that refused a bring-up nothing
// more, so the refusal itself stops the threads made before the failure;
// none is left in the records for a later notification to find.
TEST_F(Softirq, RefusedBringUpLeavesNoThreads)
{
	kthreads_faked = true;
	for (int fail_at : {0, 4, 9, -1}) {
		SCOPED_TRACE(fail_at);
		kthread_fail_at = fail_at;
		kthreads_made = 0;
		kthreads_stopped.clear();
		int r = cpu_callback(nullptr, CPU_UP_PREPARE, (void *)1L);
		if (fail_at >= 0) {
			EXPECT_EQ(r, NOTIFY_BAD);
			EXPECT_NE(host_log_take().find("ksoftirqd " + std::to_string(fail_at) + " for 1 failed\n"),
				  std::string::npos);
			std::vector<task_struct *> made;
			for (int i = 0; i < fail_at; i++)
				made.push_back(&fake_threads[i]);
			std::sort(kthreads_stopped.begin(), kthreads_stopped.end());
			EXPECT_EQ(kthreads_stopped, made);
		} else {
			EXPECT_EQ(r, NOTIFY_OK);
			EXPECT_TRUE(kthreads_stopped.empty());
		}
		// What a death finds to stop: only a brought-up processor's ten.
		kthreads_stopped.clear();
		(void)cpu_callback(nullptr, CPU_DEAD, (void *)1L);
		EXPECT_EQ(kthreads_stopped.size(), fail_at >= 0 ? 0u : (size_t)NR_SOFTIRQS);
	}
	kthreads_faked = false;
	kthread_fail_at = -1;
	// The death handed processor 1's tasklets over here: drain that.
	run_vector(TASKLET_SOFTIRQ);
	run_vector(HI_SOFTIRQ);
}

// Inline rounds: with softirq preemption on nothing runs at interrupt
// exit; off, a vector raised again while it runs is rerun in the same
// call for at most 20 rounds in all, and the rest stays pending.
static int net_rx_runs;
static int net_rx_reraise;
static void net_rx_action(softirq_action *)
{
	net_rx_runs++;
	if (net_rx_reraise-- > 0)
		raise_softirq(NET_RX_SOFTIRQ);
}

TEST_F(Softirq, InlineRoundsOnlyWithPreemptionOffAndBoundedBy20)
{
	open_softirq(NET_RX_SOFTIRQ, net_rx_action);
	net_rx_runs = 0;
	net_rx_reraise = 0;

	add_preempt_count(HARDIRQ_OFFSET);
	raise_softirq(NET_RX_SOFTIRQ);
	irq_exit();
	EXPECT_EQ(net_rx_runs, 0);
	EXPECT_TRUE(local_softirq_pending() & (1UL << NET_RX_SOFTIRQ));

	softirq_preemption = 0;
	net_rx_reraise = 100;
	add_preempt_count(HARDIRQ_OFFSET);
	irq_exit();
	EXPECT_EQ(net_rx_runs, 20);
	EXPECT_TRUE(local_softirq_pending() & (1UL << NET_RX_SOFTIRQ));
	EXPECT_EQ(preempt_count(), 0);

	// A bottom-half section's end runs what became pending inside it.
	net_rx_reraise = 0;
	local_bh_disable();
	EXPECT_EQ(softirq_count(), SOFTIRQ_OFFSET);
	local_bh_enable();
	EXPECT_EQ(net_rx_runs, 21);
	EXPECT_EQ(local_softirq_pending() & (1UL << NET_RX_SOFTIRQ), 0UL);
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_EQ(kstat_softirqs[0][NET_RX_SOFTIRQ], 21u);
}

// A vector whose run is in progress (its thread is in the middle of it)
// stays pending when the inline rounds come by, for that run to pick up;
// the other pending vectors run.
static int block_runs, net_tx_runs;
static unsigned long pending_after_inner;
static void net_tx_action(softirq_action *) { net_tx_runs++; }
static void block_action(softirq_action *)
{
	if (block_runs++ > 0)
		return;
	// An interrupt in the middle of this run raises it again, and another
	// vector; its exit runs the inline rounds.
	raise_softirq(BLOCK_SOFTIRQ);
	raise_softirq(NET_TX_SOFTIRQ);
	local_irq_disable();
	__do_softirq();
	local_irq_enable();
	pending_after_inner = local_softirq_pending();
}

TEST_F(Softirq, VectorRunningElsewhereStaysPending)
{
	open_softirq(BLOCK_SOFTIRQ, block_action);
	open_softirq(NET_TX_SOFTIRQ, net_tx_action);
	block_runs = net_tx_runs = 0;
	pending_after_inner = 0;
	softirq_preemption = 0;

	add_preempt_count(HARDIRQ_OFFSET);
	raise_softirq(BLOCK_SOFTIRQ);
	irq_exit();

	EXPECT_TRUE(pending_after_inner & (1UL << BLOCK_SOFTIRQ));
	EXPECT_FALSE(pending_after_inner & (1UL << NET_TX_SOFTIRQ));
	EXPECT_EQ(net_tx_runs, 1);
	// Not run twice at once, and not lost: the outer round ran it again.
	EXPECT_EQ(block_runs, 2);
	EXPECT_EQ(local_softirq_pending(), 0UL);
	EXPECT_EQ(preempt_count(), 0);
}

TEST_F(Softirq, VectorNamesInOrder)
{
	const char *want[] = {"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL",
			      "TASKLET", "SCHED", "HRTIMER", "RCU"};
	for (int i = 0; i < NR_SOFTIRQS; i++)
		EXPECT_STREQ(softirq_to_name[i], want[i]);
}

// The user's callback runs from the timer itself without high resolution,
// and from a HI tasklet with it; the tasklet restarts the timer at its
// soft expiry, keeping its slack, in absolute mode, when asked to.
static int ttimer_calls;
static hrtimer_restart ttimer_answer;
static hrtimer *ttimer_seen;
static hrtimer_restart ttimer_fn(hrtimer *timer)
{
	ttimer_calls++;
	ttimer_seen = timer;
	return ttimer_answer;
}

TEST_F(Softirq, TaskletHrtimerRunsThroughHiTaskletOnlyInHighResolution)
{
	tasklet_hrtimer tt;
	hrtimer_cpu_base cpu_base{};
	tasklet_hrtimer_init(&tt, ttimer_fn, 1, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_init_clock, 1);
	EXPECT_EQ(hrtimer_init_mode, HRTIMER_MODE_REL);
	ASSERT_NE(tt.timer.function, nullptr);
	tt.timer.base = &cpu_base.clock_base[1];
	cpu_base.clock_base[1].cpu_base = &cpu_base;

	struct {
		int hres;
		hrtimer_restart answer;
	} cases[] = {{0, HRTIMER_NORESTART}, {0, HRTIMER_RESTART}, {1, HRTIMER_NORESTART}, {1, HRTIMER_RESTART}};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "hres " << c.hres << " answer " << c.answer);
		cpu_base.hres_active = c.hres;
		ttimer_calls = 0;
		ttimer_seen = nullptr;
		ttimer_answer = c.answer;
		hrtimer_starts.clear();
		hrtimer_set_expires_range_ns(&tt.timer, 5000, 300);

		hrtimer_restart r = tt.timer.function(&tt.timer);
		if (!c.hres) {
			EXPECT_EQ(ttimer_calls, 1);
			EXPECT_EQ(r, c.answer);
			EXPECT_FALSE(local_softirq_pending() & (1UL << HI_SOFTIRQ));
			EXPECT_TRUE(hrtimer_starts.empty());
			continue;
		}
		EXPECT_EQ(ttimer_calls, 0);
		EXPECT_EQ(r, HRTIMER_NORESTART);
		EXPECT_EQ(tt.tasklet.state, TASKLET_STATEF_SCHED);
		EXPECT_TRUE(local_softirq_pending() & (1UL << HI_SOFTIRQ));
		run_vector(HI_SOFTIRQ);
		EXPECT_EQ(ttimer_calls, 1);
		EXPECT_EQ(ttimer_seen, &tt.timer);
		EXPECT_EQ(tt.tasklet.state, 0UL);
		if (c.answer == HRTIMER_RESTART)
			EXPECT_EQ(hrtimer_starts, std::vector<std::string>({"start 5000+300 mode 0"}));
		else
			EXPECT_TRUE(hrtimer_starts.empty());
	}
}
