// Wait queues, bit waits, completions, mutexes, semaphores, reader/writer
// semaphores, the big kernel lock and atomic dec-and-lock, with tasks run
// one at a time by the fake scheduler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_sched.h"
#include "host_support.h"
#include "vorix/completion.h"
#include "vorix/console.h"
#include "vorix/mutex.h"
#include "vorix/rwsem.h"
#include "vorix/semaphore.h"
#include "vorix/smp_lock.h"
#include "vorix/wait.h"

namespace {
// Every bit shares one bucket, so that the wake function's filter shows.
wait_queue_head_t one_bucket;
}  // namespace

extern "C" wait_queue_head_t *bit_waitqueue(void *, int) { return &one_bucket; }

namespace {

using fake::events;
using fake::note;

class Sync : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		init_waitqueue_head(&one_bucket);
		debug_locks = 1;
		oops_in_progress = 0;
		host_log_take();
	}
	void TearDown() override
	{
		fake::run_others();
		fake::reset();
	}
};

// Wake functions that record their calls; ret is what each returns.
struct probe {
	wait_queue_t wait;
	std::string name;
	int ret = 1;
	int wake_flags = -1;
};
std::vector<std::string> woken;

int probe_wake(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
	probe *p = container_of(wait, probe, wait);
	woken.push_back(p->name);
	p->wake_flags = flags;
	return p->ret;
}

TEST_F(Sync, ExclusiveWakeUpOrder)
{
	wait_queue_head_t q;
	init_waitqueue_head(&q);
	probe p[5];
	const char *names[] = {"n1", "n2", "n3", "x1", "x2"};
	for (int i = 0; i < 5; i++) {
		init_waitqueue_func_entry(&p[i].wait, probe_wake);
		p[i].name = names[i];
	}
	for (int i = 0; i < 3; i++)
		add_wait_queue(&q, &p[i].wait);
	add_wait_queue_exclusive(&q, &p[3].wait);
	add_wait_queue_exclusive(&q, &p[4].wait);

	woken.clear();
	__wake_up(&q, TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(woken, (std::vector<std::string>{"n3", "n2", "n1", "x1"}));
	EXPECT_EQ(p[3].wake_flags, 1);

	woken.clear();
	__wake_up(&q, TASK_NORMAL, 0, nullptr);
	EXPECT_EQ(woken.size(), 5U);

	// An exclusive waiter that was already running does not count.
	woken.clear();
	p[3].ret = 0;
	__wake_up(&q, TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(woken, (std::vector<std::string>{"n3", "n2", "n1", "x1", "x2"}));

	// The locked and sync forms: their wake flags, and a null queue.
	spin_lock_irq(&q.lock);
	__wake_up_locked(&q, TASK_NORMAL);
	spin_unlock_irq(&q.lock);
	EXPECT_EQ(p[4].wake_flags, 0);
	__wake_up_sync_key(&q, TASK_NORMAL, 0, nullptr);
	EXPECT_EQ(p[4].wake_flags, 0);
	__wake_up_sync_key(&q, TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(p[4].wake_flags, 1);
	__wake_up_sync_key(nullptr, TASK_NORMAL, 1, nullptr);
}

TEST_F(Sync, PrepareAndFinishWait)
{
	wait_queue_head_t q;
	init_waitqueue_head(&q);
	bool cond = false;
	task_struct *t = fake::spawn("waiter", [&] {
		DEFINE_WAIT(w);
		while (true) {
			prepare_to_wait(&q, &w, TASK_UNINTERRUPTIBLE);
			if (cond)
				break;
			schedule();
		}
		finish_wait(&q, &w);
		note("woke");
	});
	fake::run_others();
	EXPECT_TRUE(fake::blocked(t));
	EXPECT_TRUE(waitqueue_active(&q));
	cond = true;
	wake_up(&q);
	EXPECT_FALSE(waitqueue_active(&q));	/* the wake-up dequeued it */
	fake::run_others();
	EXPECT_TRUE(fake::finished(t));
	EXPECT_EQ(events, (std::vector<std::string>{"woke"}));
}

unsigned long word;
int bit_actions;
int sleep_action(void *)
{
	bit_actions++;
	schedule();
	return 0;
}
int failing_action(void *)
{
	schedule();
	return -EINTR;
}

TEST_F(Sync, BitWaitFiltersWordAndBit)
{
	word = 0x3;	/* bits 0 and 1 set */
	task_struct *t = fake::spawn("bit0", [] {
		note(out_of_line_wait_on_bit(&word, 0, sleep_action, TASK_UNINTERRUPTIBLE) ? "err" : "bit0");
	});
	fake::run_others();
	ASSERT_TRUE(fake::blocked(t));

	// Another bit of the same word, and the bit still set: no wake-up.
	word &= ~0x2UL;
	wake_up_bit(&word, 1);
	EXPECT_TRUE(fake::blocked(t));
	wake_up_bit(&word, 0);
	EXPECT_TRUE(fake::blocked(t));
	word = 0;
	wake_up_bit(&word, 0);
	fake::run_others();
	EXPECT_TRUE(fake::finished(t));
	EXPECT_EQ(events, (std::vector<std::string>{"bit0"}));
}

TEST_F(Sync, BitLockAbortPassesWakeUpOn)
{
	word = 1;
	fake::spawn("t1", [] {
		int r = out_of_line_wait_on_bit_lock(&word, 0, failing_action, TASK_UNINTERRUPTIBLE);
		note("t1 " + std::to_string(r));
	});
	fake::spawn("t2", [] {
		int r = out_of_line_wait_on_bit_lock(&word, 0, sleep_action, TASK_UNINTERRUPTIBLE);
		note("t2 " + std::to_string(r) + " owns " + std::to_string(word & 1));
	});
	fake::run_others();
	clear_bit(0, &word);
	wake_up_bit(&word, 0);	/* wakes t1 only; t1 gives up and hands on */
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"t1 -4", "t2 0 owns 1"}));
}

TEST_F(Sync, Completions)
{
	completion x;
	init_completion(&x);
	complete(&x);
	wait_for_completion(&x);	/* at once */
	EXPECT_FALSE(completion_done(&x));
	EXPECT_FALSE(try_wait_for_completion(&x));

	// Timeout 0 on a done completion: 1, not 0.
	complete(&x);
	EXPECT_EQ(wait_for_completion_timeout(&x, 0), 1UL);

	// Waiters are woken one per complete(), in arrival order.
	for (const char *n : {"w1", "w2", "w3"})
		fake::spawn(n, [&x, n] {
			wait_for_completion(&x);
			note(n);
		});
	fake::run_others();
	complete(&x);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"w1"}));
	complete(&x);
	complete(&x);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"w1", "w2", "w3"}));

	// complete_all lets any number of later waiters through.
	complete_all(&x);
	for (int i = 0; i < 5; i++)
		wait_for_completion(&x);
	EXPECT_TRUE(completion_done(&x));
}

TEST_F(Sync, CompletionTimeoutsAndSignals)
{
	completion x;
	init_completion(&x);
	fake::now = 100;
	EXPECT_EQ(wait_for_completion_timeout(&x, 10), 0UL);
	EXPECT_EQ(fake::now, 110UL);

	// Completed before the time runs out: the jiffies left.
	fake::spawn("completer", [&x] { complete(&x); });
	EXPECT_EQ(wait_for_completion_timeout(&x, 10), 10UL);

	// A signal ends an interruptible wait and leaves done alone.
	set_tsk_thread_flag(current, THR_SIGPENDING);
	EXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
	EXPECT_EQ(wait_for_completion_interruptible_timeout(&x, 5), -ERESTARTSYS);
	EXPECT_FALSE(completion_done(&x));

	// A killable wait ignores it; only SIGKILL ends it.
	task_struct *k = fake::spawn("killable", [&x] { note(std::to_string(wait_for_completion_killable(&x))); });
	set_tsk_thread_flag(k, THR_SIGPENDING);
	fake::run_others();
	EXPECT_TRUE(fake::blocked(k));
	sigaddset(&k->pending.signal, SIGKILL);
	wake_up_process(k);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"-512"}));
	clear_tsk_thread_flag(current, THR_SIGPENDING);

	fake::spawn("normal", [&x] { note(std::to_string(wait_for_completion_killable(&x))); });
	fake::run_others();
	complete(&x);
	fake::run_others();
	EXPECT_EQ(events.back(), "0");
}

TEST_F(Sync, MutexGrantOrder)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	EXPECT_EQ(atomic_read(&m.count), 0);
	for (const char *n : {"m1", "m2"})
		fake::spawn(n, [&m, n] {
			mutex_lock(&m);
			note(std::string(n) + " count " + std::to_string(atomic_read(&m.count)));
			fake::yield();
			mutex_unlock(&m);
		});
	fake::run_others();
	EXPECT_EQ(atomic_read(&m.count), -1);
	EXPECT_EQ(mutex_trylock(&m), 0);
	EXPECT_EQ(atomic_read(&m.count), -1);

	mutex_unlock(&m);
	fake::run_others();
	// m1 took it with m2 still waiting, then m2 with nobody left.
	EXPECT_EQ(events, (std::vector<std::string>{"m1 count -1", "m2 count 0"}));
	fake::run_others();
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_TRUE(list_empty(&m.wait_list));
	EXPECT_EQ(host_log_take().find("<warning>"), std::string::npos);
}

TEST_F(Sync, MutexNoHandOver)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	task_struct *w = fake::spawn("waiter", [&m] {
		mutex_lock(&m);
		note("waiter has it");
		mutex_unlock(&m);
	});
	fake::run_others();
	mutex_unlock(&m);	/* wakes the waiter ... */
	EXPECT_EQ(mutex_trylock(&m), 1);	/* ... but a newcomer is first */
	fake::run_others();
	EXPECT_TRUE(fake::blocked(w));
	EXPECT_TRUE(events.empty());
	mutex_unlock(&m);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"waiter has it"}));
}

TEST_F(Sync, MutexInterruptedLeavesNoWaiter)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	task_struct *t = fake::spawn("sig", [&m] { note(std::to_string(mutex_lock_interruptible(&m))); });
	fake::run_others();
	ASSERT_TRUE(fake::blocked(t));
	set_tsk_thread_flag(t, THR_SIGPENDING);
	wake_up_process(t);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"-4"}));
	EXPECT_TRUE(list_empty(&m.wait_list));

	// A killable lock sleeps on through an ordinary signal; SIGKILL ends it.
	events.clear();
	task_struct *k = fake::spawn("kill", [&m] { note(std::to_string(mutex_lock_killable(&m))); });
	fake::run_others();
	set_tsk_thread_flag(k, THR_SIGPENDING);
	wake_up_process(k);
	fake::run_others();
	EXPECT_TRUE(fake::blocked(k));
	EXPECT_TRUE(events.empty());
	sigaddset(&k->pending.signal, SIGKILL);
	wake_up_process(k);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"-4"}));
	EXPECT_TRUE(list_empty(&m.wait_list));
	mutex_unlock(&m);
	EXPECT_EQ(atomic_read(&m.count), 1);
}

TEST_F(Sync, MutexMisuseWarnsOnce)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	mutex_destroy(&m);
	EXPECT_NE(host_log_take().find("<warning>"), std::string::npos);
	debug_locks = 1;
	oops_in_progress = 0;

	DEFINE_MUTEX(n);
	fake::spawn("owner", [&n] { mutex_lock(&n); });
	fake::run_others();
	mutex_unlock(&n);	/* not ours: warns, releases anyway */
	mutex_unlock(&n);
	EXPECT_EQ(atomic_read(&n.count), 1);
	std::string log = host_log_take();
	EXPECT_EQ(log.find("<warning>"), log.rfind("<warning>"));
	EXPECT_NE(log.find("<warning>"), std::string::npos);
}

TEST_F(Sync, AtomicDecAndLock)
{
	DEFINE_MUTEX(m);
	atomic_t cnt = ATOMIC_INIT(3);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 0);
	EXPECT_EQ(atomic_read(&cnt), 2);
	EXPECT_FALSE(mutex_is_locked(&m));
	atomic_set(&cnt, 1);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&cnt, &m), 1);
	EXPECT_EQ(atomic_read(&cnt), 0);
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);

	spinlock_t l;
	spin_lock_init(&l);
	atomic_set(&cnt, 2);
	EXPECT_EQ(atomic_dec_and_lock(&cnt, &l), 0);
	EXPECT_FALSE(spin_is_locked(&l));
	EXPECT_EQ(atomic_dec_and_lock(&cnt, &l), 1);
	EXPECT_TRUE(spin_is_locked(&l));
	EXPECT_EQ(atomic_read(&cnt), 0);
	spin_unlock(&l);
}

TEST_F(Sync, BigKernelLockNests)
{
	EXPECT_EQ(current->lock_depth, -1);
	lock_kernel();
	lock_kernel();
	EXPECT_EQ(current->lock_depth, 1);
	unlock_kernel();
	EXPECT_EQ(current->lock_depth, 0);
	EXPECT_TRUE(mutex_is_locked(&kernel_sem));
	unlock_kernel();
	EXPECT_EQ(current->lock_depth, -1);
	EXPECT_FALSE(mutex_is_locked(&kernel_sem));

	// Another task waits for it.
	lock_kernel();
	fake::spawn("other", [] {
		lock_kernel();
		note("other has it at depth " + std::to_string(current->lock_depth));
		unlock_kernel();
	});
	fake::run_others();
	EXPECT_TRUE(events.empty());
	unlock_kernel();
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"other has it at depth 0"}));
}

// A holder that sleeps gives the mutex up and keeps its depth; running
// again it takes the mutex back at the same depth.
TEST_F(Sync, BigKernelLockAcrossASleep)
{
	lock_kernel();
	lock_kernel();
	__release_kernel_lock();
	EXPECT_FALSE(mutex_is_locked(&kernel_sem));
	EXPECT_EQ(current->lock_depth, 1);
	fake::spawn("other", [] {
		lock_kernel();
		note("other has it at depth " + std::to_string(current->lock_depth));
		unlock_kernel();
	});
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"other has it at depth 0"}));
	EXPECT_EQ(__reacquire_kernel_lock(), 0);
	EXPECT_TRUE(mutex_is_locked(&kernel_sem));
	EXPECT_EQ(current->lock_depth, 1);
	unlock_kernel();
	unlock_kernel();
	EXPECT_FALSE(mutex_is_locked(&kernel_sem));
}

TEST_F(Sync, Semaphores)
{
	semaphore s;
	sema_init(&s, 0);
	EXPECT_EQ(down_trylock(&s), 1);
	EXPECT_EQ(s.count, 0U);
	EXPECT_EQ(down_timeout(&s, 0), -ETIME);
	fake::now = 0;
	EXPECT_EQ(down_timeout(&s, 5), -ETIME);
	EXPECT_EQ(fake::now, 5UL);

	// up() hands over to the waiters in order; count stays 0.
	for (const char *n : {"d1", "d2"})
		fake::spawn(n, [&s, n] { note(std::string(n) + " " + std::to_string(down_interruptible(&s))); });
	fake::run_others();
	up(&s);
	EXPECT_EQ(s.count, 0U);
	(void)down_trylock(&s);	/* no newcomer takes a handed-over semaphore */
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"d1 0"}));
	up(&s);
	up(&s);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"d1 0", "d2 0"}));
	EXPECT_EQ(s.count, 1U);
	EXPECT_EQ(down_trylock(&s), 0);
}

TEST_F(Sync, RwsemReadersBehindWriterGoTogether)
{
	DECLARE_RWSEM(sem);
	down_write(&sem);
	EXPECT_EQ(sem.count, RWSEM_ACTIVE_WRITE_BIAS);
	for (const char *n : {"r1", "r2", "r3"})
		fake::spawn(n, [&sem, n] {
			down_read(&sem);
			note(n);
			fake::yield();
			up_read(&sem);
		});
	fake::spawn("w", [&sem] {
		down_write(&sem);
		note("w");
		up_write(&sem);
	});
	fake::run_others();
	EXPECT_EQ(anon_down_read_trylock(&sem), 0);
	EXPECT_EQ(anon_down_write_trylock(&sem), 0);

	up_write(&sem);
	// All three readers at once; the writer behind them waits.
	EXPECT_EQ(sem.count & RWSEM_ACTIVE_MASK, 3);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2", "r3", "w"}));
	fake::run_others();
	EXPECT_EQ(sem.count, 0);
}

TEST_F(Sync, RwsemQueueOrderAndDowngrade)
{
	DECLARE_RWSEM(sem);
	down_write(&sem);
	fake::spawn("r1", [&sem] {
		down_read(&sem);
		note("r1");
		up_read(&sem);
	});
	fake::spawn("w", [&sem] {
		down_write(&sem);
		note("w");
		fake::yield();
		up_write(&sem);
	});
	fake::spawn("r2", [&sem] {
		down_read(&sem);
		note("r2");
		up_read(&sem);
	});
	fake::run_others();
	// A writer second in line stops the grant after the first reader.
	up_write(&sem);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"r1", "w", "r2"}));

	// Downgrading grants the readers at the front, not a writer.
	events.clear();
	down_write(&sem);
	fake::spawn("r3", [&sem] {
		down_read(&sem);
		note("r3");
		up_read(&sem);
	});
	fake::run_others();
	downgrade_write(&sem);
	EXPECT_EQ(sem.count & RWSEM_ACTIVE_MASK, 2);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"r3"}));
	up_read(&sem);
	EXPECT_EQ(sem.count, 0);

	down_write(&sem);
	fake::spawn("w2", [&sem] {
		down_write(&sem);
		note("w2");
		up_write(&sem);
	});
	fake::run_others();
	downgrade_write(&sem);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"r3"}));
	up_read(&sem);
	fake::run_others();
	EXPECT_EQ(events, (std::vector<std::string>{"r3", "w2"}));
	EXPECT_EQ(sem.count, 0);
	EXPECT_EQ(anon_down_write_trylock(&sem), 1);
	up_write(&sem);
	EXPECT_EQ(anon_down_read_trylock(&sem), 1);
	EXPECT_EQ(anon_down_write_trylock(&sem), 0);
	up_read(&sem);
}

}  // namespace
