// The tests' pool of kernel threads. The pool threads' own hand-over goes
// through completions, the primitive most tests build on anyway.
#include "tests/kernel/ktest_threads.h"
#include "init/start_steps.h"
#include "kernel/sched/internal.h"
#include "vorix/completion.h"
#include "vorix/jiffies.h"
#include "vorix/pid.h"
#include "vorix/sched.h"
#include "vorix/signal.h"

struct ktest_thread {
	task_struct *task;
	void (*fn)(void *);
	void *arg;
	completion go, done;
	bool busy;
};

static ktest_thread pool[24];
static unsigned pool_size;

static int pool_thread(void *data)
{
	ktest_thread *t = (ktest_thread *)data;

	// Idle pool threads never reach a freezing point; a job that wants
	// to be frozen says so itself.
	current->flags |= PF_NOFREEZE;
	for (;;) {
		wait_for_completion(&t->go);
		t->fn(t->arg);
		complete(&t->done);
	}
}

// The running task may narrow its allowed set to its own processor or
// widen it without being moved.
static void set_own_cpus_allowed(const cpumask *mask)
{
	unsigned long flags;
	struct rq *rq;
	task_rq_lock(current, &rq, &flags);
	cpumask_copy(&current->cpus_allowed, mask);
	current->rt.nr_cpus_allowed = cpumask_weight(mask);
	task_rq_unlock(rq, &flags);
}

ktest_thread *ktest_thread_start(void (*fn)(void *), void *arg)
{
	ktest_thread *t = nullptr;

	for (unsigned i = 0; i < pool_size && !t; i++)
		if (!pool[i].busy)
			t = &pool[i];
	if (!t) {
		if (pool_size == ARRAY_SIZE(pool))
			return nullptr;
		t = &pool[pool_size];
		init_completion(&t->go);
		init_completion(&t->done);
		// Pool threads stay on the tests' processor (they take the
		// creator's allowed set), so that the order in which they run
		// is that of one run queue.
		cpumask here = CPU_MASK_NONE, saved = current->cpus_allowed;
		cpumask_set_cpu((unsigned)smp_processor_id(), &here);
		set_own_cpus_allowed(&here);
		long pid = kernel_thread(pool_thread, t, CLONE_FS | CLONE_FILES);
		set_own_cpus_allowed(&saved);
		if (pid < 0)
			return nullptr;
		t->task = find_task_by_pid(pid);
		pool_size++;
	}
	t->fn = fn;
	t->arg = arg;
	t->busy = true;
	complete(&t->go);
	return t;
}

task_struct *ktest_thread_task(const ktest_thread *t) { return t->task; }

// Nothing but the caller is runnable, on any processor.
static bool alone(void)
{
	unsigned long running = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		running += READ_ONCE(cpu_rq(cpu)->nr_running);
	return running <= 1;
}

bool ktest_thread_join(ktest_thread *t)
{
	if (!t)
		return false;
	while (!try_wait_for_completion(&t->done)) {
		if (alone()) {
			// It may have finished and gone back to sleep since the
			// look above: a second look tells that from one stuck.
			if (!try_wait_for_completion(&t->done))
				return false;
			break;
		}
		schedule();
	}
	t->busy = false;
	return true;
}

static bool asleep(const task_struct *p)
{
	return READ_ONCE(p->state) != TASK_RUNNING && !READ_ONCE(p->se.on_rq) && !READ_ONCE(p->oncpu);
}

bool ktest_wait_asleep(const ktest_thread *t)
{
	if (!t)
		return false;
	// A count of schedule() calls is no bound here: a runnable thread
	// whose virtual runtime is ahead of the caller's (say after a long
	// console write) is not picked until the caller has run that much
	// longer, however often it calls in.
	unsigned long end = jiffies + 10 * HZ;
	while (!asleep(t->task)) {
		if (alone() || time_after(jiffies, end))
			break;
		schedule();
	}
	return asleep(t->task);
}

void ktest_yield(void)
{
	for (int i = 0; i < 10000 && !alone(); i++)
		schedule();
}

void ktest_set_pending_kill(bool on)
{
	spin_lock_irq(&current->sighand->siglock);
	if (on) {
		sigaddset(&current->pending.signal, SIGKILL);
		set_tsk_thread_flag(current, THR_SIGPENDING);
	} else {
		sigdelset(&current->pending.signal, SIGKILL);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}
