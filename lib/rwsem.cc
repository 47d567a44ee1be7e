// Waking reader/writer-semaphore sleepers: a writer at the front of the
// queue is granted alone, otherwise all the readers up to the first
// writer together. A waiter returns as soon as its task pointer is
// cleared, so the waker reads everything it needs before clearing it.
#include "vorix/rwsem.h"
#include "vorix/sched.h"

static inline long rwsem_atomic_update(long delta, rw_semaphore *sem)
{
	return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

extern "C" void __init_anon_rwsem(rw_semaphore *sem, const char *name, void *key)
{
	sem->count = RWSEM_UNLOCKED_VALUE;
	__raw_spin_lock_init(&sem->wait_lock, name, key);
	INIT_LIST_HEAD(&sem->wait_list);
}

static void grant(rwsem_waiter *waiter)
{
	task_struct *tsk = waiter->task;

	smp_mb();
	waiter->task = nullptr;
	wake_up_process(tsk);
	put_task_struct(tsk);
}

// With the wait lock held and waiters queued.
extern "C" rw_semaphore *__rwsem_do_wake(rw_semaphore *sem, int downgrading)
{
	rwsem_waiter *waiter;

	if (!downgrading) {
		// Claim the wake-up; a holder that is still there wakes later.
		for (;;) {
			long oldcount = rwsem_atomic_update(RWSEM_ACTIVE_BIAS, sem) - RWSEM_ACTIVE_BIAS;
			if (!(oldcount & RWSEM_ACTIVE_MASK))
				break;
			if (rwsem_atomic_update(-RWSEM_ACTIVE_BIAS, sem) & RWSEM_ACTIVE_MASK)
				return sem;
		}
		waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
		if (waiter->flags & RWSEM_WAITING_FOR_WRITE) {
			// The claimed 1 is the writer's active count.
			list_del(&waiter->list);
			grant(waiter);
			return sem;
		}
	} else {
		waiter = list_first_entry(&sem->wait_list, rwsem_waiter, list);
		if (waiter->flags & RWSEM_WAITING_FOR_WRITE)
			return sem;
	}

	long woken = 0;
	for (;;) {
		woken++;
		if (waiter->list.next == &sem->wait_list)
			break;
		waiter = list_entry(waiter->list.next, rwsem_waiter, list);
		if (!(waiter->flags & RWSEM_WAITING_FOR_READ))
			break;
	}

	// Each reader becomes active and stops counting as waiting.
	long loop = woken;
	woken *= RWSEM_ACTIVE_BIAS - RWSEM_WAITING_BIAS;
	if (!downgrading)
		woken -= RWSEM_ACTIVE_BIAS;
	rwsem_atomic_update(woken, sem);

	list_head *next = sem->wait_list.next;
	for (; loop > 0; loop--) {
		waiter = list_entry(next, rwsem_waiter, list);
		next = waiter->list.next;
		grant(waiter);
	}
	sem->wait_list.next = next;
	next->prev = &sem->wait_list;
	return sem;
}

extern "C" rw_semaphore *rwsem_wake(rw_semaphore *sem)
{
	unsigned long flags;

	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		sem = __rwsem_do_wake(sem, 0);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}

extern "C" rw_semaphore *rwsem_downgrade_wake(rw_semaphore *sem)
{
	unsigned long flags;

	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		sem = __rwsem_do_wake(sem, 1);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	return sem;
}
