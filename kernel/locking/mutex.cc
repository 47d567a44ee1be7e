// Mutexes with their debugging checks always on: no lock-free fast path
// and no spinning on the owner. Every operation takes the wait lock's raw
// ticket with interrupts disabled and runs its own checks; the first
// misuse found turns lock debugging off, so only it is reported.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "vorix/bug.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sched_text.h"

#if defined(__clang__)
// The primitives themselves: they take and drop what their callers'
// contracts name, which the analysis cannot follow inside them.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

static bool debug_locks_warn(bool cond, int line)
{
	if (likely(!cond) || oops_in_progress)
		return false;
	if (debug_locks_off() && !debug_locks_silent)
		warn_slowpath_null("kernel/mutex", line);
	return true;
}
#define DEBUG_LOCKS_WARN_ON(c) debug_locks_warn(!!(c), __LINE__)

// The wait lock's ticket, taken without the spinlock checks.
static void wait_lock_take(mutex *lock, unsigned long *flags)
{
	local_irq_save(*flags);
	for (;;) {
		u32 old = READ_ONCE(lock->wait_lock.slock);
		if ((old & 0xff) == ((old >> 8) & 0xff)) {
			u32 n = (old & ~0xff00u) | ((old + 0x100) & 0xff00u);
			if (__atomic_compare_exchange_n(&lock->wait_lock.slock, &old, n, false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				break;
		}
		cpu_relax();
	}
	DEBUG_LOCKS_WARN_ON(lock->magic != lock);
}

static void wait_lock_release(mutex *lock, unsigned long flags)
{
	u8 *served = (u8 *)&lock->wait_lock.slock;
	__atomic_store_n(served, (u8)(*served + 1), __ATOMIC_RELEASE);
	local_irq_restore(flags);
}

extern "C" void __mutex_init(mutex *lock, const char *name, void *key)
{
	atomic_set(&lock->count, 1);
	__raw_spin_lock_init(&lock->wait_lock, "&(&lock->wait_lock)->rlock", nullptr);
	INIT_LIST_HEAD(&lock->wait_list);
	lock->owner = nullptr;
	lock->magic = lock;
}

static void mutex_remove_waiter(mutex *lock, mutex_waiter *waiter, task_struct *task)
{
	DEBUG_LOCKS_WARN_ON(list_empty(&waiter->list));
	DEBUG_LOCKS_WARN_ON(waiter->task != task);
	DEBUG_LOCKS_WARN_ON(task->blocked_on != waiter);
	task->blocked_on = nullptr;
	list_del_init(&waiter->list);
	waiter->task = nullptr;
}

static void mutex_free_waiter(mutex_waiter *waiter)
{
	DEBUG_LOCKS_WARN_ON(!list_empty(&waiter->list));
	memset(waiter, 0x22, sizeof(*waiter));
}

// The benchmarks' build without checks (bench/README.md): a free mutex is
// taken and an unwaited one released by one atomic step, the wait lock
// only when somebody waits.
#ifdef VORIX_BENCH_NO_CHECKS
static inline bool mutex_fast_lock(mutex *lock)
{
	if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		return false;
	lock->owner = task_thread_info(current);
	return true;
}

static inline bool mutex_fast_unlock(mutex *lock)
{
	auto *owner = lock->owner;
	lock->owner = nullptr;
	if (atomic_cmpxchg(&lock->count, 0, 1) == 0)
		return true;
	lock->owner = owner;
	return false;
}
#else
static inline bool mutex_fast_lock(mutex *) { return false; }
static inline bool mutex_fast_unlock(mutex *) { return false; }
#endif

static int __sched __mutex_lock_common(mutex *lock, long state)
{
	task_struct *task = current;
	mutex_waiter waiter;
	unsigned long flags;

	DEBUG_LOCKS_WARN_ON(irq_count_bits());
	wait_lock_take(lock, &flags);

	// Free with nobody queued: the waiter would be queued and taken off
	// again inside this one hold of the wait lock, where nobody can see
	// it, so the mutex is taken without one.
	if (atomic_read(&lock->count) == 1 && list_empty(&lock->wait_list)) {
		atomic_set(&lock->count, 0);
		lock->owner = task_thread_info(task);
		wait_lock_release(lock, flags);
		return 0;
	}

	memset(&waiter, 0x11, sizeof(waiter));
	waiter.magic = &waiter;
	INIT_LIST_HEAD(&waiter.list);
	DEBUG_LOCKS_WARN_ON(!spin_is_locked(&lock->wait_lock));
	task->blocked_on = &waiter;
	list_add_tail(&waiter.list, &lock->wait_list);
	waiter.task = task;

	if (atomic_xchg(&lock->count, -1) != 1) {
		for (;;) {
			// -1 keeps the releaser aware that somebody may wait.
			if (atomic_xchg(&lock->count, -1) == 1)
				break;
			if (unlikely(signal_pending_state(state, task))) {
				mutex_remove_waiter(lock, &waiter, task);
				wait_lock_release(lock, flags);
				mutex_free_waiter(&waiter);
				return -EINTR;
			}
			__set_task_state(task, state);
			wait_lock_release(lock, flags);
			local_irq_disable();
			__schedule();
			local_irq_enable();
			wait_lock_take(lock, &flags);
		}
	}

	// A waiter that was not dequeued (a reschedule that keeps the task
	// runnable) may take the mutex without a wake-up: its sleep state
	// must not outlive the wait.
	__set_task_state(task, TASK_RUNNING);
	mutex_remove_waiter(lock, &waiter, task);
	lock->owner = task_thread_info(task);
	if (list_empty(&lock->wait_list))
		atomic_set(&lock->count, 0);
	wait_lock_release(lock, flags);
	mutex_free_waiter(&waiter);
	return 0;
}

extern "C" void __sched mutex_lock(mutex *lock)
{
	might_sleep_at("kernel/mutex", __LINE__, 0);
	if (mutex_fast_lock(lock))
		return;
	(void)__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

extern "C" int __sched mutex_lock_interruptible(mutex *lock)
{
	might_sleep_at("kernel/mutex", __LINE__, 0);
	if (mutex_fast_lock(lock))
		return 0;
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

extern "C" int __sched mutex_lock_killable(mutex *lock)
{
	might_sleep_at("kernel/mutex", __LINE__, 0);
	if (mutex_fast_lock(lock))
		return 0;
	return __mutex_lock_common(lock, TASK_KILLABLE);
}

extern "C" int mutex_trylock(mutex *lock)
{
	unsigned long flags;

	wait_lock_take(lock, &flags);
	int prev = atomic_xchg(&lock->count, -1);
	if (likely(prev == 1))
		lock->owner = task_thread_info(current);
	// Without waiters a held mutex shows 0.
	if (likely(list_empty(&lock->wait_list)))
		atomic_set(&lock->count, 0);
	wait_lock_release(lock, flags);
	return prev == 1;
}

// Wakes the first waiter, which stays queued until it has the mutex.
extern "C" void mutex_unlock(mutex *lock)
{
	unsigned long flags;

	if (mutex_fast_unlock(lock))
		return;

	wait_lock_take(lock, &flags);
	if (debug_locks) {
		DEBUG_LOCKS_WARN_ON(lock->magic != lock);
		DEBUG_LOCKS_WARN_ON(lock->owner != task_thread_info(current));
		DEBUG_LOCKS_WARN_ON(!lock->wait_list.prev && !lock->wait_list.next);
	}
	lock->owner = nullptr;
	atomic_set(&lock->count, 1);

	if (!list_empty(&lock->wait_list)) {
		mutex_waiter *waiter = list_first_entry(&lock->wait_list, mutex_waiter, list);
		DEBUG_LOCKS_WARN_ON(!spin_is_locked(&lock->wait_lock));
		DEBUG_LOCKS_WARN_ON(waiter->magic != waiter);
		DEBUG_LOCKS_WARN_ON(list_empty(&waiter->list));
		wake_up_process(waiter->task);
	}
	wait_lock_release(lock, flags);
}

// As mutex_unlock, but the first waiter is left asleep: for a releaser
// that may hold a run-queue lock, which the wake-up would take again.
// True when somebody waits; the caller then has mutex_wake_waiter run
// later, from a context that may wake tasks.
extern "C" bool mutex_unlock_nowake(mutex *lock)
{
	unsigned long flags;

	wait_lock_take(lock, &flags);
	if (debug_locks)
		DEBUG_LOCKS_WARN_ON(lock->owner != task_thread_info(current));
	lock->owner = nullptr;
	atomic_set(&lock->count, 1);
	bool waiters = !list_empty(&lock->wait_list);
	wait_lock_release(lock, flags);
	return waiters;
}

// Wakes the first waiter of a free mutex; a held one wakes it on release.
extern "C" void mutex_wake_waiter(mutex *lock)
{
	unsigned long flags;

	wait_lock_take(lock, &flags);
	if (atomic_read(&lock->count) == 1 && !list_empty(&lock->wait_list))
		wake_up_process(list_first_entry(&lock->wait_list, mutex_waiter, list)->task);
	wait_lock_release(lock, flags);
}

extern "C" void mutex_destroy(mutex *lock)
{
	DEBUG_LOCKS_WARN_ON(mutex_is_locked(lock));
	lock->magic = nullptr;
}

extern "C" int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
	// Not the last reference: drop it without the mutex.
	for (int c = atomic_read(cnt); c != 1;) {
		int old = atomic_cmpxchg(cnt, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}
