// Workqueues with their worker threads as fake tasks on one simulated
// processor: queueing rules, flushing and cancelling against queued and
// running items, delayed items over scripted timers, thread names.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_kthread.h"
#include "fake_sched.h"
#include "host_support.h"
#include "vorix/completion.h"
#include "vorix/kallsyms.h"
#include "vorix/sched.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

using fake::events;
using fake::note;

extern "C" workqueue *keventd_wq;

// Timers: armed ones are kept here and fired by the test.
static std::set<timer_list *> armed;

extern "C" {
wait_queue_head_t *bit_waitqueue(void *, int) { return nullptr; }
volatile unsigned long jiffies = 1000;
int timer_stats_active;
unsigned int nr_cpu_ids = NR_CPUS;
bool cpu_possible(unsigned cpu) { return cpu == 0; }
bool cpu_online(unsigned cpu) { return cpu == 0; }
void cpu_maps_update_begin(void) {}
void cpu_maps_update_done(void) {}
void set_freezable(void) {}
bool freezing(task_struct *) { return false; }
bool try_to_freeze(void) { return false; }
void set_user_nice(task_struct *, long) {}
int sched_setscheduler(task_struct *, int, const sched_param *) { return 0; }
int sched_setscheduler_nocheck(task_struct *, int, const sched_param *) { return 0; }

void init_timer_key(timer_list *t, const char *, void *)
{
	t->entry.next = nullptr;
	t->start_site = nullptr;
}
void add_timer(timer_list *t)
{
	t->entry.next = &t->entry;
	armed.insert(t);
}
void add_timer_on(timer_list *t, int) { add_timer(t); }
int del_timer(timer_list *t)
{
	if (!armed.erase(t))
		return 0;
	t->entry.next = nullptr;
	return 1;
}
int del_timer_sync(timer_list *t) { return del_timer(t); }
}

static void leaks_atomic(work_item *);

// The symbol of the leaking function is as long as the table allows: the
// report must hold all of it.
static std::string long_symbol()
{
	return std::string(KSYM_NAME_LEN - 1, 's') + "+0x0/0x40 [" + std::string(KSYM_SYMBOL_LEN - KSYM_NAME_LEN - 12, 'm') + "]";
}

extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	std::string s = address == (unsigned long)leaks_atomic ? long_symbol() : "other";
	memcpy(buffer, s.c_str(), s.size() + 1);
	return (int)s.size();
}

static void fire(timer_list *t)
{
	ASSERT_TRUE(armed.count(t));
	del_timer(t);
	t->function(t->data);
}

static void note_a(work_item *) { note("a"); }
static void note_b(work_item *) { note("b"); }

// Gives the processor away in the middle, so that others act while it runs.
static void slow_item(work_item *)
{
	note("slow start");
	fake::yield();
	fake::yield();
	note("slow end");
}

class Workqueue : public ::testing::Test {
protected:
	workqueue *wq = nullptr;
	// The "events" queue and the processor maps exist before any other
	// queue, as at boot.
	void SetUp() override
	{
		init_workqueues();
		ASSERT_TRUE(keventd_up());
		EXPECT_EQ(fake::kthread_names.back(), "events/0");
		fake::kthread_names.clear();
		wq = create_workqueue("tq");
		ASSERT_NE(wq, nullptr);
	}
	void TearDown() override
	{
		destroy_workqueue(wq);
		destroy_workqueue(keventd_wq);
		keventd_wq = nullptr;
		fake::run_others();
		fake::reset();
		armed.clear();
	}
};

TEST_F(Workqueue, ThreadNames)
{
	EXPECT_EQ(fake::kthread_names, std::vector<std::string>({"tq/0"}));
	workqueue *single = create_singlethread_workqueue("single");
	ASSERT_NE(single, nullptr);
	EXPECT_EQ(fake::kthread_names.back(), "single");
	destroy_workqueue(single);
}

TEST_F(Workqueue, PendingItemIsNotQueuedTwiceAndFlushWaits)
{
	DECLARE_WORK(a, note_a);
	DECLARE_WORK(b, note_b);
	EXPECT_EQ(queue_work(wq, &a), 1);
	EXPECT_EQ(queue_work(wq, &a), 0);
	EXPECT_EQ(queue_work(wq, &b), 1);
	EXPECT_TRUE(work_pending(&a));
	flush_workqueue(wq);
	EXPECT_EQ(events, std::vector<std::string>({"a", "b"}));
	EXPECT_FALSE(work_pending(&a));
	EXPECT_TRUE(list_empty(&a.link));
}

TEST_F(Workqueue, FlushWork)
{
	DECLARE_WORK(never, note_a);
	EXPECT_EQ(flush_work(&never), 0);	/* never queued: at once */

	DECLARE_WORK(a, note_a);
	(void)queue_work(wq, &a);
	EXPECT_EQ(flush_work(&a), 1);
	EXPECT_EQ(events, std::vector<std::string>({"a"}));
	EXPECT_EQ(flush_work(&a), 0);	/* idle now */

	// Running: waits for its end.
	DECLARE_WORK(s, slow_item);
	(void)queue_work(wq, &s);
	while (events.size() < 2)
		fake::yield();
	EXPECT_EQ(flush_work(&s), 1);
	note("flushed");
	EXPECT_EQ(events, std::vector<std::string>({"a", "slow start", "slow end", "flushed"}));
}

TEST_F(Workqueue, CancelQueuedIdleAndRunning)
{
	DECLARE_WORK(a, note_a);
	EXPECT_EQ(cancel_work_sync(&a), 0);
	(void)queue_work(wq, &a);
	EXPECT_EQ(cancel_work_sync(&a), 1);
	flush_workqueue(wq);
	EXPECT_TRUE(events.empty());
	EXPECT_FALSE(work_pending(&a));

	DECLARE_WORK(s, slow_item);
	(void)queue_work(wq, &s);
	while (events.empty())
		fake::yield();
	EXPECT_EQ(cancel_work_sync(&s), 0);
	note("cancelled");
	EXPECT_EQ(events, std::vector<std::string>({"slow start", "slow end", "cancelled"}));
}

// Queued again while it runs: runs once more afterwards.
static int requeues;
static workqueue *requeue_wq;
static void requeue_item(work_item *w)
{
	note("run");
	if (requeues-- > 0) {
		EXPECT_EQ(queue_work(requeue_wq, w), 1);
	}
}

TEST_F(Workqueue, RequeuedWhileRunningRunsAgain)
{
	DECLARE_WORK(w, requeue_item);
	requeues = 1;
	requeue_wq = wq;
	(void)queue_work(wq, &w);
	flush_workqueue(wq);
	EXPECT_EQ(events.size(), 2u);
}

TEST_F(Workqueue, DelayedItems)
{
	delayed_work d;
	INIT_DELAYED_WORK(&d, note_a);
	EXPECT_EQ(queue_delayed_work(wq, &d, 0), 1);	/* no delay: queued at once */
	EXPECT_TRUE(armed.empty());
	flush_workqueue(wq);
	EXPECT_EQ(events.size(), 1u);

	EXPECT_EQ(queue_delayed_work(wq, &d, 50), 1);
	EXPECT_EQ(queue_delayed_work(wq, &d, 50), 0);
	ASSERT_TRUE(armed.count(&d.timer));
	EXPECT_EQ(d.timer.expires, jiffies + 50);
	flush_workqueue(wq);
	EXPECT_EQ(events.size(), 1u);	/* the timer has not fired */
	fire(&d.timer);
	flush_workqueue(wq);
	EXPECT_EQ(events.size(), 2u);

	// Armed and cancelled: the timer goes, nothing runs, 1.
	EXPECT_EQ(queue_delayed_work(wq, &d, 50), 1);
	EXPECT_EQ(cancel_delayed_work_sync(&d), 1);
	EXPECT_TRUE(armed.empty());
	EXPECT_FALSE(delayed_work_pending(&d));
	EXPECT_EQ(cancel_delayed_work_sync(&d), 0);

	// Flushing an armed item runs it now.
	EXPECT_EQ(queue_delayed_work(wq, &d, 50), 1);
	flush_delayed_work(&d);
	EXPECT_TRUE(armed.empty());
	EXPECT_EQ(events.size(), 3u);
}

// From an "events" worker, the caller's own processor is served directly;
// queued behind itself it would wait forever.
static void on_each(work_item *) { note("each"); }
static void calls_on_each_cpu(work_item *)
{
	EXPECT_TRUE(current_is_keventd());
	EXPECT_EQ(schedule_on_each_cpu(on_each), 0);
	note("done");
}

TEST_F(Workqueue, EventsQueueAndScheduleOnEachCpu)
{
	EXPECT_FALSE(current_is_keventd());

	DECLARE_WORK(w, calls_on_each_cpu);
	EXPECT_EQ(schedule_work(&w), 1);
	flush_scheduled_work();
	EXPECT_EQ(events, std::vector<std::string>({"each", "done"}));

	events.clear();
	EXPECT_EQ(schedule_on_each_cpu(on_each), 0);
	EXPECT_EQ(events, std::vector<std::string>({"each"}));
}

static int work_for_cpu_fn_calls;
static long double_it(void *arg)
{
	work_for_cpu_fn_calls++;
	return 2 * (long)arg;
}

TEST_F(Workqueue, WorkOnCpuReturnsTheResult)
{
	EXPECT_EQ(work_on_cpu(0, double_it, (void *)21), 42);
	EXPECT_EQ(fake::kthread_names.back(), "work_for_cpu");
	// Let the finished helper thread end before the check of all tasks.
	fake::run_others();
}

// An item that returns with the preemption count raised is reported with
// the worker's name, the count, its pid and the function's full symbol.
static std::string leaker_comm;
static int leaker_pid;
static void leaks_atomic(work_item *)
{
	leaker_comm = current->comm;
	leaker_pid = current->pid;
	add_preempt_count(1);
}

static void reset_preempt_count(work_item *) { preempt_count_set(0); }

TEST_F(Workqueue, LeakedAtomicIsReported)
{
	ASSERT_EQ(long_symbol().size(), KSYM_SYMBOL_LEN - 1);
	DECLARE_WORK(w, leaks_atomic);
	// The host's count is one for all tasks: the next item puts it back
	// before the flush's barrier runs.
	DECLARE_WORK(reset, reset_preempt_count);
	(void)host_log_take();
	(void)queue_work(wq, &w);
	(void)queue_work(wq, &reset);
	flush_workqueue(wq);
	EXPECT_EQ(leaker_comm, "tq/0");
	char head[128];
	snprintf(head, sizeof(head), "<3>BUG: workqueue leaked lock or atomic: tq/0/0x00000001/%d\n", leaker_pid);
	EXPECT_EQ(host_log_take(),
		  std::string(head) + "<3>    last function: " + long_symbol() + "\n<dump_stack>\n");

	// An item that leaves the count as it found it says nothing.
	DECLARE_WORK(a, note_a);
	(void)queue_work(wq, &a);
	flush_workqueue(wq);
	EXPECT_EQ(host_log_take(), "");
}
