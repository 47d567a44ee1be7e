// Sleeping primitives with real threads: completions, mutexes, counting
// and reader/writer semaphores, blocked and woken in each order that
// matters, and RCU callbacks after a grace period.
#include "tests/kernel/ktest_threads.h"
#include "vorix/completion.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/rcupdate.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/semaphore.h"
#include "vorix/smp_lock.h"

// The order in which threads got through; each test resets it.
static struct {
	int who[8];
	int n;
} got;

static void got_through(long who)
{
	if (got.n < (int)ARRAY_SIZE(got.who))
		got.who[got.n] = (int)who;
	got.n++;
}

static bool got_matches(const int *want, int n)
{
	if (got.n != n)
		return false;
	for (int i = 0; i < n; i++)
		if (got.who[i] != want[i])
			return false;
	return true;
}
// Threads woken together may run in any order: compare the first n
// entries as a set.
static bool got_first_are_0_to(int n)
{
	unsigned seen = 0;
	if (got.n < n)
		return false;
	for (int i = 0; i < n; i++)
		seen |= 1u << got.who[i];
	return seen == (1u << n) - 1;
}
#define got_is(...)                                              \
	({                                                       \
		static const int __want[] = {__VA_ARGS__};       \
		got_matches(__want, (int)ARRAY_SIZE(__want));    \
	})

static completion event;

static void wait_event_job(void *arg)
{
	wait_for_completion(&event);
	got_through((long)arg);
}

// Each complete() lets one sleeper through, the longest waiting first.
KTEST_THREADED(completion_wakes_sleepers_one_at_a_time_in_order)
{
	ktest_thread *t[3];

	init_completion(&event);
	got.n = 0;
	for (long i = 0; i < 3; i++) {
		t[i] = ktest_thread_start(wait_event_job, (void *)i);
		KEXPECT(ktest_wait_asleep(t[i]));
	}
	complete(&event);
	KEXPECT(ktest_thread_join(t[0]));
	KEXPECT(ktest_wait_asleep(t[1]) && ktest_wait_asleep(t[2]));
	KEXPECT(got_is(0));
	// One at a time again: two sleepers woken together may run in
	// either order, which says nothing about whom complete() chose.
	complete(&event);
	KEXPECT(ktest_thread_join(t[1]));
	KEXPECT(ktest_wait_asleep(t[2]));
	KEXPECT(got_is(0, 1));
	complete(&event);
	KEXPECT(ktest_thread_join(t[2]));
	KEXPECT(got_is(0, 1, 2));
	KEXPECT(event.done == 0 && !waitqueue_active(&event.wait));
}

// Completions that came first are consumed without sleeping; after
// complete_all() nobody sleeps any more, present or future.
KTEST_THREADED(completion_done_first_and_complete_all)
{
	unsigned long voluntary = current->nvcsw;

	init_completion(&event);
	complete(&event);
	complete(&event);
	wait_for_completion(&event);
	wait_for_completion(&event);
	KEXPECT(current->nvcsw == voluntary);
	KEXPECT(!try_wait_for_completion(&event));

	ktest_thread *t[2];
	got.n = 0;
	for (long i = 0; i < 2; i++) {
		t[i] = ktest_thread_start(wait_event_job, (void *)i);
		KEXPECT(ktest_wait_asleep(t[i]));
	}
	complete_all(&event);
	KEXPECT(ktest_thread_join(t[0]) && ktest_thread_join(t[1]));
	KEXPECT(got.n == 2);
	voluntary = current->nvcsw;
	wait_for_completion(&event);
	KEXPECT(current->nvcsw == voluntary);
	KEXPECT(completion_done(&event));
}

// Two threads hand a turn back and forth: each wakes the other and sleeps.
static struct {
	completion turn[2];
	int rounds;
	int last, out_of_turn;
	unsigned long left;
} ping;

static void ping_pong(void *arg)
{
	int me = (int)(long)arg;

	for (int i = 0; i < ping.rounds; i++) {
		wait_for_completion(&ping.turn[me]);
		if (ping.last == me)
			ping.out_of_turn++;
		ping.last = me;
		complete(&ping.turn[!me]);
	}
}

KTEST_THREADED(completion_ping_pong_alternates)
{
	init_completion(&ping.turn[0]);
	init_completion(&ping.turn[1]);
	ping.rounds = 1000;
	ping.last = 1;
	ping.out_of_turn = 0;
	ktest_thread *a = ktest_thread_start(ping_pong, (void *)0L);
	ktest_thread *b = ktest_thread_start(ping_pong, (void *)1L);
	complete(&ping.turn[0]);
	KEXPECT(ktest_thread_join(a) && ktest_thread_join(b));
	KEXPECT(ping.out_of_turn == 0);
	// b's last hand-back is still there to take.
	KEXPECT(try_wait_for_completion(&ping.turn[0]));
	KEXPECT(!completion_done(&ping.turn[1]));
}

static DEFINE_MUTEX(lock);

static void lock_job(void *arg)
{
	mutex_lock(&lock);
	got_through((long)arg);
	mutex_unlock(&lock);
}

// Sleepers on a mutex get it in the order they came; the count shows
// waiters until the last one has it.
KTEST_THREADED(mutex_sleepers_get_it_in_arrival_order)
{
	ktest_thread *t[3];

	got.n = 0;
	mutex_lock(&lock);
	for (long i = 0; i < 3; i++) {
		t[i] = ktest_thread_start(lock_job, (void *)i);
		KEXPECT(ktest_wait_asleep(t[i]));
	}
	KEXPECT(atomic_read(&lock.count) == -1);
	mutex_unlock(&lock);
	for (auto *x : t)
		KEXPECT(ktest_thread_join(x));
	KEXPECT(got_is(0, 1, 2));
	KEXPECT(atomic_read(&lock.count) == 1 && list_empty(&lock.wait_list));
}

// Unlocking wakes the first sleeper but does not give it the mutex: a
// task that asks first gets it, and the sleeper goes back to sleep.
KTEST_THREADED(mutex_unlock_is_no_hand_over)
{
	got.n = 0;
	mutex_lock(&lock);
	ktest_thread *t = ktest_thread_start(lock_job, (void *)7L);
	KEXPECT(ktest_wait_asleep(t));
	mutex_unlock(&lock);
	KEXPECT(mutex_trylock(&lock) == 1);
	KEXPECT(ktest_wait_asleep(t));
	KEXPECT(got.n == 0 && atomic_read(&lock.count) == -1);
	mutex_unlock(&lock);
	KEXPECT(ktest_thread_join(t));
	KEXPECT(got_is(7));
	KEXPECT(atomic_read(&lock.count) == 1);
}

static void bkl_then_lock_job(void *arg)
{
	lock_kernel();
	mutex_lock(&lock);
	got_through((long)arg);
	mutex_unlock(&lock);
	unlock_kernel();
}

static struct {
	bool slept_on_mutex, slept_on_big_lock, joined;
} retake;

// Runs with the big kernel lock free: the test body may be holding it.
static void big_lock_retake_job(void *)
{
	mutex_lock(&lock);
	ktest_thread *t = ktest_thread_start(bkl_then_lock_job, (void *)5L);
	retake.slept_on_mutex = ktest_wait_asleep(t);
	// Held as a plain mutex, so that sleeping here does not let it go.
	mutex_lock(&kernel_sem);
	mutex_unlock(&lock);
	retake.slept_on_big_lock = ktest_wait_asleep(t);
	mutex_unlock(&kernel_sem);
	retake.joined = ktest_thread_join(t);
}

// A holder of the big kernel lock woken on a mutex sleeps again inside
// the switch, on the big lock itself: that inner wait must leave the
// record of the outer one alone.
KTEST_THREADED(mutex_waiter_survives_big_lock_retake)
{
	if (!debug_locks)
		KTEST_SKIP("lock debugging already off");
	got.n = 0;
	retake = {};
	KEXPECT(ktest_thread_join(ktest_thread_start(big_lock_retake_job, nullptr)));
	KEXPECT(retake.slept_on_mutex && retake.slept_on_big_lock && retake.joined);
	KEXPECT(got_is(5));
	KEXPECT(debug_locks);
}

static semaphore sem;

static void down_job(void *arg)
{
	down(&sem);
	got_through((long)arg);
}

// A semaphore is handed straight to its first sleeper: nobody can take it
// in between, and the count stays 0.
KTEST_THREADED(semaphore_up_hands_over_to_first_sleeper)
{
	ktest_thread *t[2];

	got.n = 0;
	sema_init(&sem, 2);
	KEXPECT(down_trylock(&sem) == 0);
	down(&sem);
	for (long i = 0; i < 2; i++) {
		t[i] = ktest_thread_start(down_job, (void *)i);
		KEXPECT(ktest_wait_asleep(t[i]));
	}
	up(&sem);
	KEXPECT(down_trylock(&sem) == 1);
	KEXPECT(sem.count == 0);
	KEXPECT(ktest_thread_join(t[0]));
	KEXPECT(ktest_wait_asleep(t[1]) && got_is(0));
	up(&sem);
	KEXPECT(ktest_thread_join(t[1]) && got_is(0, 1));
	KEXPECT(sem.count == 0);
	up(&sem);
	up(&sem);
	KEXPECT(sem.count == 2);
}

// Reader/writer semaphores: each job takes the semaphore, says so, holds
// it until released, and says when it let go.
static rw_semaphore rw;
static completion release_holders;
static int readers_in, writers_in, readers_seen_by_writer;

static void reader_job(void *arg)
{
	down_read(&rw);
	readers_in++;
	got_through((long)arg);
	wait_for_completion(&release_holders);
	readers_in--;
	up_read(&rw);
}

static void writer_job(void *arg)
{
	down_write(&rw);
	writers_in++;
	readers_seen_by_writer = readers_in;
	got_through((long)arg);
	wait_for_completion(&release_holders);
	writers_in--;
	up_write(&rw);
}

static void rw_reset(void)
{
	init_rwsem(&rw);
	init_completion(&release_holders);
	readers_in = writers_in = 0;
	readers_seen_by_writer = -1;
	got.n = 0;
}

// Readers queued behind a writer are let in together when it leaves; a
// writer queued behind them waits until the last of them has gone.
KTEST_THREADED(rwsem_readers_behind_writer_go_in_together)
{
	ktest_thread *t[4];

	rw_reset();
	down_write(&rw);
	for (long i = 0; i < 4; i++) {
		t[i] = ktest_thread_start(i < 3 ? reader_job : writer_job, (void *)i);
		KEXPECT(ktest_wait_asleep(t[i]));
	}
	KEXPECT(got.n == 0);
	up_write(&rw);
	for (int i = 0; i < 4; i++)
		KEXPECT(ktest_wait_asleep(t[i]));
	KEXPECT(readers_in == 3 && writers_in == 0);
	KEXPECT(got.n == 3 && got_first_are_0_to(3));
	complete_all(&release_holders);
	for (auto *x : t)
		KEXPECT(ktest_thread_join(x));
	KEXPECT(got.n == 4 && got_first_are_0_to(3) && got.who[3] == 3);
	KEXPECT(readers_seen_by_writer == 0);
	KEXPECT(rw.count == 0 && list_empty(&rw.wait_list));
}

// A reader that comes while a writer waits queues behind the writer, so
// writers are not starved by a stream of readers.
KTEST_THREADED(rwsem_reader_queues_behind_waiting_writer)
{
	rw_reset();
	down_read(&rw);
	ktest_thread *w = ktest_thread_start(writer_job, (void *)1L);
	KEXPECT(ktest_wait_asleep(w));
	KEXPECT(!down_read_trylock(&rw));
	ktest_thread *r = ktest_thread_start(reader_job, (void *)2L);
	KEXPECT(ktest_wait_asleep(r));
	KEXPECT(got.n == 0);
	complete_all(&release_holders);
	up_read(&rw);
	KEXPECT(ktest_thread_join(w) && ktest_thread_join(r));
	KEXPECT(got_is(1, 2) && readers_seen_by_writer == 0);
	KEXPECT(rw.count == 0);
}

// Downgrading lets the readers at the front of the queue in at once, and
// nobody when a writer is first.
KTEST_THREADED(rwsem_downgrade_admits_queued_readers)
{
	rw_reset();
	down_write(&rw);
	ktest_thread *r = ktest_thread_start(reader_job, (void *)1L);
	KEXPECT(ktest_wait_asleep(r));
	downgrade_write(&rw);
	KEXPECT(ktest_wait_asleep(r));
	KEXPECT(readers_in == 1 && got_is(1));
	complete_all(&release_holders);
	KEXPECT(ktest_thread_join(r));
	up_read(&rw);

	rw_reset();
	down_write(&rw);
	ktest_thread *w = ktest_thread_start(writer_job, (void *)2L);
	KEXPECT(ktest_wait_asleep(w));
	r = ktest_thread_start(reader_job, (void *)3L);
	KEXPECT(ktest_wait_asleep(r));
	downgrade_write(&rw);
	KEXPECT(ktest_wait_asleep(w) && ktest_wait_asleep(r));
	KEXPECT(got.n == 0);
	complete_all(&release_holders);
	up_read(&rw);
	KEXPECT(ktest_thread_join(w) && ktest_thread_join(r));
	KEXPECT(got_is(2, 3));
	KEXPECT(rw.count == 0);
}

static struct {
	rcu_head head[3];
	int order[3], n;
} cb;

static void rcu_callback(rcu_head *head)
{
	cb.order[cb.n < 3 ? cb.n : 2] = (int)(head - cb.head);
	cb.n++;
}

// On one processor a grace period has passed by the time the call is
// made, so the wait does not sleep; with more, it ends once every one has
// switched, which is after the callbacks queued before it on this one.
KTEST_THREADED(synchronize_rcu_returns)
{
	bool smp = num_online_cpus() > 1;
	unsigned long switches = current->nvcsw;
	long before = rcu_batches_completed_sched();
	cb.n = 0;
	if (smp)
		call_rcu_sched(&cb.head[0], rcu_callback);
	synchronize_rcu();
	synchronize_sched();
	synchronize_rcu_bh();
	if (smp) {
		KEXPECT(cb.n == 1);
		KEXPECT(rcu_batches_completed_sched() > before);
	} else {
		KEXPECT(current->nvcsw == switches);
	}
}

// Callbacks run after a grace period, in the order they were queued. The
// grace period needs the tick and the RCU softirq.
KTEST_THREADED(call_rcu_runs_callbacks_after_a_grace_period)
{
	if (!ktest_tick_runs())
		KTEST_SKIP("no timer tick yet");
	cb.n = 0;
	long before = rcu_batches_completed();
	for (auto &h : cb.head)
		call_rcu(&h, rcu_callback);
	KEXPECT(cb.n == 0);
	unsigned long deadline = jiffies + 2 * HZ;
	while (READ_ONCE(cb.n) < 3 && time_before(jiffies, deadline))
		schedule();
	KEXPECT(cb.n == 3);
	KEXPECT(cb.order[0] == 0 && cb.order[1] == 1 && cb.order[2] == 2);
	KEXPECT(rcu_batches_completed() > before);
	if (cb.n == 3) {
		// All queued callbacks have run when the barrier returns.
		call_rcu(&cb.head[0], rcu_callback);
		rcu_barrier();
		KEXPECT(cb.n == 4);
	}
}
