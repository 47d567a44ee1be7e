// Scheduler and sleeping locks: a round trip between two kernel threads
// through completions (two wake-ups and two switches), a bare blocking
// switch between two threads, and uncontended mutex and reader/writer
// semaphore lock+unlock pairs.
#include "tests/kernel/ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"

static struct {
	completion turn[2], done;
	unsigned long rounds;
} pp;

static void ping_pong(void *arg)
{
	int me = (int)(long)arg;

	for (unsigned long i = 0; i < pp.rounds; i++) {
		wait_for_completion(&pp.turn[me]);
		complete(&pp.turn[!me]);
	}
	complete(&pp.done);
}

// The caller sleeps until both are done, so that only they switch.
static void run_pair(void (*fn)(void *), completion *done)
{
	ktest_thread *a = ktest_thread_start(fn, (void *)0L);
	ktest_thread *b = ktest_thread_start(fn, (void *)1L);
	wait_for_completion(done);
	wait_for_completion(done);
	(void)ktest_thread_join(a);
	(void)ktest_thread_join(b);
}

KBENCH_THREADED(completion_ping_pong, 20000)
{
	init_completion(&pp.turn[0]);
	init_completion(&pp.turn[1]);
	init_completion(&pp.done);
	pp.rounds = __iterations;
	complete(&pp.turn[0]);
	run_pair(ping_pong, &pp.done);
}

// The least a blocking switch costs: each thread marks itself asleep,
// wakes the other and calls schedule(); only the other can run then.
static struct {
	task_struct *task[2];
	unsigned long calls;
	completion done;
} sw;

static void switch_loop(void *arg)
{
	int me = (int)(long)arg;

	for (unsigned long i = 0; i < sw.calls; i++) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		(void)wake_up_process(sw.task[!me]);
		schedule();
	}
	// The other's last sleep waits for this.
	(void)wake_up_process(sw.task[!me]);
	complete(&sw.done);
}

KBENCH_THREADED(kthread_switch, 20000)
{
	sw.calls = __iterations / 2;
	init_completion(&sw.done);
	ktest_thread *a = ktest_thread_start(switch_loop, (void *)0L);
	ktest_thread *b = ktest_thread_start(switch_loop, (void *)1L);
	if (!a || !b)
		return;
	sw.task[0] = ktest_thread_task(a);
	sw.task[1] = ktest_thread_task(b);
	wait_for_completion(&sw.done);
	wait_for_completion(&sw.done);
	(void)ktest_thread_join(a);
	(void)ktest_thread_join(b);
}

static DEFINE_MUTEX(bench_mutex);
static DECLARE_RWSEM(bench_rwsem);

KBENCH(mutex_lock_unlock, 200000)
{
	for (unsigned long i = 0; i < __iterations; i++) {
		mutex_lock(&bench_mutex);
		mutex_unlock(&bench_mutex);
	}
}

KBENCH(rwsem_read_lock_unlock, 200000)
{
	for (unsigned long i = 0; i < __iterations; i++) {
		down_read(&bench_rwsem);
		up_read(&bench_rwsem);
	}
}

KBENCH(rwsem_write_lock_unlock, 200000)
{
	for (unsigned long i = 0; i < __iterations; i++) {
		down_write(&bench_rwsem);
		up_write(&bench_rwsem);
	}
}
