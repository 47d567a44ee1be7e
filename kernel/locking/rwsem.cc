// Reader/writer semaphores: the one-instruction paths on the count, and
// the sleeping paths that queue a waiter and, when the adjustment shows
// that nobody holds the lock any more, grant it themselves.
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/sched_text.h"

#if defined(__clang__)
// The primitives themselves: they take and drop what their callers'
// contracts name, which the analysis cannot follow inside them.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

static inline long rwsem_atomic_update(long delta, rw_semaphore *sem)
{
	return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

extern "C" void __sched anon_down_read(rw_semaphore *sem)
{
	might_sleep_at("kernel/rwsem", __LINE__, 0);
	if (unlikely(rwsem_atomic_update(RWSEM_ACTIVE_READ_BIAS, sem) < 0))
		rwsem_down_read_failed(sem);
}

extern "C" int anon_down_read_trylock(rw_semaphore *sem)
{
	long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);

	for (;;) {
		if (c + RWSEM_ACTIVE_READ_BIAS <= 0)
			return 0;
		if (__atomic_compare_exchange_n(&sem->count, &c, c + RWSEM_ACTIVE_READ_BIAS, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return 1;
	}
}

extern "C" void __sched anon_down_write(rw_semaphore *sem)
{
	might_sleep_at("kernel/rwsem", __LINE__, 0);
	long old = rwsem_atomic_update(RWSEM_ACTIVE_WRITE_BIAS, sem) - RWSEM_ACTIVE_WRITE_BIAS;
	if (unlikely(old != RWSEM_UNLOCKED_VALUE))
		rwsem_down_write_failed(sem);
}

extern "C" int anon_down_write_trylock(rw_semaphore *sem)
{
	long old = RWSEM_UNLOCKED_VALUE;

	return __atomic_compare_exchange_n(&sem->count, &old, RWSEM_ACTIVE_WRITE_BIAS, false,
					   __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

// The last active holder to leave while others wait wakes them.
extern "C" void anon_up_read(rw_semaphore *sem)
{
	long old = rwsem_atomic_update(-RWSEM_ACTIVE_READ_BIAS, sem) + RWSEM_ACTIVE_READ_BIAS;
	if (unlikely(old - RWSEM_ACTIVE_READ_BIAS < 0) && (old & 0xffff) == 1)
		rwsem_wake(sem);
}

extern "C" void anon_up_write(rw_semaphore *sem)
{
	long old = rwsem_atomic_update(-RWSEM_ACTIVE_WRITE_BIAS, sem) + RWSEM_ACTIVE_WRITE_BIAS;
	if (unlikely(old - RWSEM_ACTIVE_WRITE_BIAS != 0) && (old & 0xffff) == 1)
		rwsem_wake(sem);
}

// The writer becomes a reader; queued readers may join it.
extern "C" void anon_downgrade_write(rw_semaphore *sem)
{
	if (unlikely(rwsem_atomic_update(-RWSEM_WAITING_BIAS, sem) < 0))
		rwsem_downgrade_wake(sem);
}

extern "C" rw_semaphore *__rwsem_do_wake(rw_semaphore *sem, int downgrading);

static rw_semaphore *__sched rwsem_down_failed_common(rw_semaphore *sem, rwsem_waiter *waiter, long adjustment)
{
	task_struct *tsk = current;

	set_task_state(tsk, TASK_UNINTERRUPTIBLE);

	spin_lock_irq(&sem->wait_lock);
	waiter->task = tsk;
	get_task_struct(tsk);
	list_add_tail(&waiter->list, &sem->wait_list);

	// Nobody holds it any more: grant it here.
	long count = rwsem_atomic_update(adjustment, sem);
	if (!(count & RWSEM_ACTIVE_MASK))
		sem = __rwsem_do_wake(sem, 0);
	spin_unlock_irq(&sem->wait_lock);

	// The granter clears task last; the waiter's frame may go after that.
	while (READ_ONCE(waiter->task)) {
		schedule();
		set_task_state(tsk, TASK_UNINTERRUPTIBLE);
	}
	tsk->state = TASK_RUNNING;
	return sem;
}

extern "C" rw_semaphore *__sched rwsem_down_read_failed(rw_semaphore *sem)
{
	rwsem_waiter waiter;

	waiter.flags = RWSEM_WAITING_FOR_READ;
	return rwsem_down_failed_common(sem, &waiter, RWSEM_WAITING_BIAS - RWSEM_ACTIVE_BIAS);
}

extern "C" rw_semaphore *__sched rwsem_down_write_failed(rw_semaphore *sem)
{
	rwsem_waiter waiter;

	waiter.flags = RWSEM_WAITING_FOR_WRITE;
	return rwsem_down_failed_common(sem, &waiter, -RWSEM_ACTIVE_BIAS);
}
