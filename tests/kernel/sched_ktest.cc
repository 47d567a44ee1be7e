// The scheduler with real threads: what rest_init leaves behind, kernel
// threads, sleeping and waking through wait queues, the big kernel lock
// across a sleep, and the tick taking turns between busy threads.
#include "init/start_steps.h"
#include "tests/kernel/ktest_threads.h"
#include "asm/page.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/kallsyms.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/pid.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/semaphore.h"
#include "vorix/smp_lock.h"
#include "vorix/wait.h"
#include "vorix/completion.h"

KTEST_THREADED(first_threads_after_rest_init)
{
	task_struct *init = find_task_by_pid(1);
	KEXPECT(system_state == SYSTEM_SCHEDULING);
	// The boot task only idles now.
	KEXPECT(idle_task(0) == &init_task);
	KEXPECT(init_task.sched_class == &idle_sched_class);
	KEXPECT(current != &init_task);
	// kernel_init is pid 1 and may run anywhere, kthreadd is pid 2.
	KEXPECT(init != nullptr);
	if (init) {
		KEXPECT(init->real_parent == &init_task);
		unsigned possible = 0;
		for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
			possible += cpu_possible(cpu);
		KEXPECT((unsigned)cpumask_weight(&init->cpus_allowed) == possible);
	}
	KEXPECT(kthreadd_task != nullptr && kthreadd_task->pid == 2);
	KEXPECT(nr_context_switches() > 0);
}

// What a new kernel thread saw of itself; it then sleeps for good, as
// threads cannot exit yet.
static struct {
	task_struct *self;
	void *arg;
	unsigned long stack_word;
	int runs;
} seen[2];

static int record_and_park(void *arg)
{
	int i = (int)(long)arg;
	unsigned long local = 0;

	seen[i].self = current;
	seen[i].arg = arg;
	seen[i].stack_word = (unsigned long)&local;
	seen[i].runs++;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

KTEST_THREADED(kernel_thread_runs_its_function)
{
	long pid0 = kernel_thread(record_and_park, (void *)0L, CLONE_FS | CLONE_FILES);
	long pid1 = kernel_thread(record_and_park, (void *)1L, CLONE_FS | CLONE_FILES);
	KEXPECT(pid0 > 2 && pid1 > pid0);
	task_struct *t0 = find_task_by_pid(pid0), *t1 = find_task_by_pid(pid1);
	KEXPECT(t0 && t1);
	if (!t0 || !t1)
		return;
	// On one processor neither has run yet: a new thread waits for its
	// creator to give way.
	if (num_online_cpus() == 1)
		KEXPECT(seen[0].runs == 0 && seen[1].runs == 0);
	KEXPECT(t0->mm == nullptr && t0->real_parent == current);
	ktest_yield();
	for (int i = 0; i < 2; i++) {
		task_struct *t = i ? t1 : t0;
		KEXPECT(seen[i].runs == 1);
		KEXPECT(seen[i].self == t);
		KEXPECT(seen[i].arg == (void *)(long)i);
		// On its own stack, not its creator's.
		unsigned long base = (unsigned long)t->stack;
		KEXPECT(seen[i].stack_word > base && seen[i].stack_word < base + THREAD_SIZE);
		KEXPECT(t->stack != current->stack);
		KEXPECT(t->state == TASK_INTERRUPTIBLE && !t->se.on_rq);
		KEXPECT(t->nvcsw >= 1);
	}
}

// A wake-up that comes between queueing and sleeping (from an interrupt
// or another processor) leaves the task runnable: schedule() then does
// not put it to sleep.
KTEST_THREADED(wakeup_before_schedule_is_not_lost)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	DEFINE_WAIT(w);
	unsigned long voluntary = current->nvcsw;

	prepare_to_wait(&wq, &w, TASK_UNINTERRUPTIBLE);
	KEXPECT(current->state == TASK_UNINTERRUPTIBLE && waitqueue_active(&wq));
	wake_up(&wq);
	KEXPECT(current->state == TASK_RUNNING);
	// Still queued, it was not woken: the entry stays for finish_wait.
	KEXPECT(waitqueue_active(&wq));
	schedule();
	finish_wait(&wq, &w);
	KEXPECT(!waitqueue_active(&wq));
	KEXPECT(current->nvcsw == voluntary);
}

static DECLARE_WAIT_QUEUE_HEAD(mixed_wq);
static int woken[5];

static void wait_once(void *arg)
{
	long i = (long)arg;
	DEFINE_WAIT(w);

	// 0-2 wait shared, 3-4 exclusive.
	if (i < 3)
		prepare_to_wait(&mixed_wq, &w, TASK_UNINTERRUPTIBLE);
	else
		prepare_to_wait_exclusive(&mixed_wq, &w, TASK_UNINTERRUPTIBLE);
	schedule();
	finish_wait(&mixed_wq, &w);
	woken[i]++;
}

// One wake-up on a queue of sleeping threads wakes every shared waiter
// and the first exclusive one; the next wakes the other exclusive one.
KTEST_THREADED(wake_up_wakes_shared_waiters_and_one_exclusive)
{
	ktest_thread *t[5];

	for (long i = 0; i < 5; i++) {
		woken[i] = 0;
		t[i] = ktest_thread_start(wait_once, (void *)i);
		KEXPECT(ktest_wait_asleep(t[i]));
	}
	wake_up(&mixed_wq);
	for (int i = 0; i < 4; i++)
		KEXPECT(ktest_thread_join(t[i]));
	KEXPECT(ktest_wait_asleep(t[4]));
	KEXPECT(woken[0] == 1 && woken[1] == 1 && woken[2] == 1 && woken[3] == 1);
	KEXPECT(woken[4] == 0);
	wake_up(&mixed_wq);
	KEXPECT(ktest_thread_join(t[4]));
	KEXPECT(woken[4] == 1);
	KEXPECT(!waitqueue_active(&mixed_wq));
}

static bool bkl_taken;

static void take_big_kernel_lock(void *)
{
	lock_kernel();
	bkl_taken = true;
	unlock_kernel();
}

// A holder of the big kernel lock lets it go while it sleeps and has it
// again when it runs.
KTEST_THREADED(big_kernel_lock_released_while_holder_sleeps)
{
	bool held = current->lock_depth >= 0;
	if (!held)
		lock_kernel();
	int depth = current->lock_depth;
	bkl_taken = false;
	ktest_thread *t = ktest_thread_start(take_big_kernel_lock, nullptr);
	KEXPECT(ktest_thread_join(t));
	KEXPECT(bkl_taken);
	KEXPECT(current->lock_depth == depth);
	KEXPECT(mutex_is_locked(&kernel_sem));
	if (!held)
		unlock_kernel();
}

static DECLARE_COMPLETION(wchan_done);
static DEFINE_MUTEX(wchan_mutex);
static DEFINE_SEMAPHORE(wchan_sem);
static int wchan_woken;

// Each sleeps in a scheduler or sleeping-lock path; the count after the
// call keeps the compiler from turning it into a tail jump.
static noinline void sleep_on_completion(void *)
{
	wait_for_completion(&wchan_done);
	wchan_woken++;
}

static noinline void sleep_on_mutex(void *)
{
	mutex_lock(&wchan_mutex);
	mutex_unlock(&wchan_mutex);
	wchan_woken++;
}

static noinline void sleep_on_semaphore(void *)
{
	down(&wchan_sem);
	up(&wchan_sem);
	wchan_woken++;
}

static noinline void sleep_on_timeout(void *)
{
	(void)schedule_timeout_uninterruptible(100 * HZ);
	wchan_woken++;
}

// The wait channel of a sleeping thread is its own code, past every
// scheduler and lock frame.
KTEST_THREADED(wait_channel_is_the_sleeper_not_the_scheduler)
{
	const struct {
		void (*fn)(void *);
		int kind;
	} rows[] = {{sleep_on_completion, 0}, {sleep_on_mutex, 1}, {sleep_on_semaphore, 2}, {sleep_on_timeout, 3}};

	for (const auto &r : rows) {
		if (r.kind == 1)
			mutex_lock(&wchan_mutex);
		if (r.kind == 2)
			down(&wchan_sem);
		wchan_woken = 0;
		ktest_thread *t = ktest_thread_start(r.fn, nullptr);
		KEXPECT(t);
		if (!t)
			continue;
		KEXPECT(ktest_wait_asleep(t));
		unsigned long size = 0, off = 0;
		unsigned long wchan = get_wchan(ktest_thread_task(t));
		KEXPECT(wchan && kallsyms_lookup_size_offset(wchan, &size, &off));
		KEXPECT(wchan - off == (unsigned long)r.fn);
		if (r.kind == 0)
			complete(&wchan_done);
		else if (r.kind == 1)
			mutex_unlock(&wchan_mutex);
		else if (r.kind == 2)
			up(&wchan_sem);
		else
			(void)wake_up_process(ktest_thread_task(t));
		KEXPECT(ktest_thread_join(t));
		KEXPECT(wchan_woken == 1);
	}
}

// Two threads that never sleep take turns only when the tick ends a
// turn: a wake-up can hand over once, after that only the tick can.
static struct {
	int last, turns;
	unsigned long start, deadline;
	completion done;
} spin;

static void spin_taking_turns(void *arg)
{
	int me = (int)(long)arg;

	for (;;) {
		if (spin.last != me) {
			spin.last = me;
			spin.turns++;
		}
		if (spin.turns >= 6 || time_after(jiffies, spin.deadline))
			break;
		cond_resched();
	}
	complete(&spin.done);
}

KTEST_THREADED(tick_makes_busy_threads_take_turns)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no timer tick yet");
	spin.last = -1;
	spin.turns = 0;
	spin.start = jiffies;
	spin.deadline = spin.start + 3 * HZ;
	init_completion(&spin.done);
	ktest_thread *a = ktest_thread_start(spin_taking_turns, (void *)0L);
	ktest_thread *b = ktest_thread_start(spin_taking_turns, (void *)1L);
	// Sleep, so that only the two spinners can run.
	wait_for_completion(&spin.done);
	wait_for_completion(&spin.done);
	KEXPECT(spin.turns >= 6);
	if (spin.turns < 6)
		printk(KERN_ERR "ktest: %d turns in %lu jiffies\n", spin.turns, jiffies - spin.start);
	KEXPECT(ktest_thread_join(a) && ktest_thread_join(b));
}
