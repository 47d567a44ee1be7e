// Deferred work on the running kernel: kernel threads made by kthreadd and
// stopped, tasklets run by their softirq thread, workqueue items, flushes
// and cancels, and timers firing in expiry order. The timer cases need the
// tick and are skipped without it.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/hrtimer.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/stop_machine.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

// Lets other threads run until cond holds or many turns have passed.
#define YIELD_UNTIL(cond)                                       \
	do {                                                    \
		for (int __i = 0; __i < 10000 && !(cond); __i++) \
			yield();                                \
	} while (0)

static int thread_runs;
static completion thread_done;

static int returns_42(void *)
{
	thread_runs++;
	complete(&thread_done);
	return 42;
}

static int runs_until_stopped(void *)
{
	thread_runs++;
	ktest_sleep_until_stopped();
	return 7;
}

KTEST_THREADED(kthread_create_name_stop_and_exit_code)
{
	thread_runs = 0;

	// Stopped before it was ever woken: the function never runs.
	task_struct *t = kthread_create(returns_42, nullptr, "kt-%s-%d", "abcdefghijklmnop", 12345);
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	KEXPECT(strcmp(t->comm, "kt-abcdefghijkl") == 0);	/* cut to 15 */
	KEXPECT(t->real_parent == kthreadd_task);
	KEXPECT(t->state == TASK_UNINTERRUPTIBLE);
	KEXPECT(kthread_stop(t) == -EINTR);
	KEXPECT(thread_runs == 0);

	// Runs once woken, until asked to stop.
	t = kthread_create(runs_until_stopped, nullptr, "kt-loop");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	wake_up_process(t);
	YIELD_UNTIL(READ_ONCE(thread_runs) == 1);
	KEXPECT(thread_runs == 1);
	KEXPECT(kthread_stop(t) == 7);

	// Returns on its own: the code is still there for a later stop.
	init_completion(&thread_done);
	t = kthread_create(returns_42, nullptr, "kt-ret");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	get_task_struct(t);
	wake_up_process(t);
	wait_for_completion(&thread_done);
	YIELD_UNTIL(READ_ONCE(t->exit_state) != 0);
	KEXPECT(kthread_stop(t) == 42);
	put_task_struct(t);
}

// Stopped while it exits on its own, on another processor: the stop either
// finds the thread still there and waits, or finds it gone and reads the
// code; either way the answer is the function's result.
static int exit_soon_spins;
static int exits_soon(void *)
{
	WRITE_ONCE(thread_runs, 1);
	for (int i = READ_ONCE(exit_soon_spins); i > 0; i--)
		cpu_relax();
	return 5;
}

KTEST_THREADED(kthread_stop_races_the_thread_exiting_on_its_own)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("one processor");
	cpumask_t saved = current->cpus_allowed, here;
	unsigned other = 0;
	cpumask_clear(&here);
	cpumask_set_cpu(0, &here);
	KEXPECT(set_cpus_allowed_ptr(current, &here) == 0);
	for (unsigned c = 1; c < NR_CPUS && !other; c++)
		if (cpu_online(c))
			other = c;

	int wrong = 0;
	for (int i = 0; i < 400; i++) {
		WRITE_ONCE(thread_runs, 0);
		WRITE_ONCE(exit_soon_spins, (i * 37) % 400);
		task_struct *t = kthread_create(exits_soon, nullptr, "kt-race");
		KEXPECT(!IS_ERR(t));
		if (IS_ERR(t))
			break;
		kthread_bind(t, other);
		get_task_struct(t);
		wake_up_process(t);
		while (!READ_ONCE(thread_runs))
			cpu_relax();
		// Lands anywhere from before the return to after the exit.
		for (int j = (i * 53) % 800; j > 0; j--)
			cpu_relax();
		if (kthread_stop(t) != 5)
			wrong++;
		put_task_struct(t);
	}
	KEXPECT(wrong == 0);
	KEXPECT(set_cpus_allowed_ptr(current, &saved) == 0);
}

static int tasklet_ran;
static void count_tasklet(unsigned long data) { WRITE_ONCE(tasklet_ran, tasklet_ran + (int)data); }

KTEST_THREADED(tasklets_run_in_their_softirq_thread)
{
	DECLARE_TASKLET(t, count_tasklet, 1);
	DECLARE_TASKLET(hi, count_tasklet, 10);

	tasklet_ran = 0;
	tasklet_schedule(&t);
	tasklet_hi_schedule(&hi);
	YIELD_UNTIL(READ_ONCE(tasklet_ran) == 11);
	KEXPECT(tasklet_ran == 11);

	// Disabled: parked until enabled.
	tasklet_disable(&t);
	tasklet_schedule(&t);
	YIELD_UNTIL(READ_ONCE(t.state) == TASKLET_STATEF_PENDING);
	KEXPECT(tasklet_ran == 11);
	KEXPECT(t.state == TASKLET_STATEF_PENDING);
	tasklet_enable(&t);
	YIELD_UNTIL(READ_ONCE(tasklet_ran) == 12);
	KEXPECT(tasklet_ran == 12);
	tasklet_kill(&t);
	tasklet_kill(&hi);
	KEXPECT(t.state == 0 && hi.state == 0);
}

static int work_runs;
static void count_work(work_item *) { work_runs++; }
static completion slow_started, slow_release;
static void slow_work(work_item *)
{
	complete(&slow_started);
	wait_for_completion(&slow_release);
	work_runs += 100;
}

KTEST_THREADED(workqueue_items_flush_and_cancel)
{
	workqueue *wq = create_workqueue("ktestwq");
	KEXPECT(wq != nullptr);
	if (!wq)
		return;
	work_runs = 0;

	DECLARE_WORK(a, count_work);
	KEXPECT(queue_work(wq, &a) == 1);
	KEXPECT(queue_work(wq, &a) == 0);
	flush_workqueue(wq);
	KEXPECT(work_runs == 1);

	KEXPECT(schedule_work(&a) == 1);
	flush_scheduled_work();
	KEXPECT(work_runs == 2);

	// A running item: cancelling waits for it to end.
	DECLARE_WORK(s, slow_work);
	init_completion(&slow_started);
	init_completion(&slow_release);
	KEXPECT(queue_work(wq, &s) == 1);
	wait_for_completion(&slow_started);
	KEXPECT(queue_work(wq, &a) == 1);
	KEXPECT(cancel_work_sync(&a) == 1);	/* queued behind it: taken off */
	complete(&slow_release);
	KEXPECT(cancel_work_sync(&s) == 0);
	KEXPECT(work_runs == 102);

	// Delayed work needs the tick for its timer.
	delayed_work d;
	INIT_DELAYED_WORK(&d, count_work);
	KEXPECT(queue_delayed_work(wq, &d, 1000) == 1);
	KEXPECT(cancel_delayed_work_sync(&d) == 1);
	if (ktest_tick_runs()) {
		KEXPECT(queue_delayed_work(wq, &d, 5) == 1);
		msleep(20);
		flush_workqueue(wq);
		KEXPECT(work_runs == 103);
	}
	destroy_workqueue(wq);
}

static int fire_order[8];
static int fired;
static void record_fire(unsigned long id) { fire_order[fired++] = (int)id; }

KTEST_THREADED(timers_fire_in_expiry_order)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no tick");
	timer_list timers[6];
	// Armed out of order; two share a jiffy and keep arming order.
	static const unsigned long delta[6] = {5, 2, 4, 2, 3, 1};
	static const int want[6] = {5, 1, 3, 4, 2, 0};

	fired = 0;
	unsigned long now = jiffies;
	for (int i = 0; i < 6; i++) {
		setup_timer(&timers[i], record_fire, (unsigned long)i);
		KEXPECT(mod_timer(&timers[i], now + delta[i]) == 0);
	}
	msleep(20);
	KEXPECT(fired == 6);
	for (int i = 0; i < 6 && i < fired; i++)
		KEXPECT(fire_order[i] == want[i]);
	for (int i = 0; i < 6; i++)
		KEXPECT(!timer_pending(&timers[i]));

	// A sleep lasts at least as long as asked.
	unsigned long before = jiffies;
	msleep(10);
	KEXPECT(time_after_eq(jiffies, before + 10));
	set_current_state(TASK_INTERRUPTIBLE);
	KEXPECT(schedule_timeout(3) == 0);
}

// A tasklet hrtimer's function never runs in hard-interrupt context while
// high resolution is on, and its restart answer re-arms the timer.
static int ttimer_runs;
static int ttimer_hardirq_runs;
static hrtimer_restart count_ttimer(hrtimer *timer)
{
	if (in_irq() && hrtimer_is_hres_active(timer))
		ttimer_hardirq_runs++;
	if (++ttimer_runs == 1) {
		(void)hrtimer_forward_now(timer, 1000000);
		return HRTIMER_RESTART;
	}
	return HRTIMER_NORESTART;
}

KTEST_THREADED(tasklet_hrtimer_fires_and_restarts)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no tick");
	tasklet_hrtimer tt;

	ttimer_runs = 0;
	ttimer_hardirq_runs = 0;
	tasklet_hrtimer_init(&tt, count_ttimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	(void)hrtimer_start(&tt.timer, 1000000, HRTIMER_MODE_REL);
	for (int i = 0; i < 100 && READ_ONCE(ttimer_runs) < 2; i++)
		msleep(2);
	KEXPECT(ttimer_runs == 2);
	KEXPECT(ttimer_hardirq_runs == 0);
	(void)hrtimer_cancel(&tt.timer);
	tasklet_kill(&tt.tasklet);
	KEXPECT(!hrtimer_active(&tt.timer) && tt.tasklet.state == 0);
}

static int stop_fn_calls;
static bool stop_fn_irqs_off;
static int stopped_fn(void *data)
{
	stop_fn_calls++;
	stop_fn_irqs_off = irqs_disabled();
	return (int)(long)data;
}

static void note_call(void *arg) { *(int *)arg = irqs_disabled() ? 1 : -1; }

// One processor until the others are brought up: the calls still go
// through the same paths.
KTEST_THREADED(cross_processor_calls_and_stop_machine)
{
	int seen = 0;
	KEXPECT(smp_call_function_single(smp_processor_id(), note_call, &seen, 1) == 0);
	KEXPECT(seen == 1);	/* run here, interrupts off */
	KEXPECT(smp_call_function_single(NR_CPUS, note_call, &seen, 1) == -ENXIO);
	seen = 0;
	KEXPECT(on_each_cpu(note_call, &seen, 1) == 0);
	KEXPECT(seen == 1);

	stop_fn_calls = 0;
	KEXPECT(stop_machine(stopped_fn, (void *)-5L, nullptr) == -5);
	KEXPECT(stop_fn_calls == 1);
	KEXPECT(stop_fn_irqs_off);
	KEXPECT(stop_machine(stopped_fn, nullptr, nullptr) == 0);
	KEXPECT(!irqs_disabled());
}
