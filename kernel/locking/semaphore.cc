// Counting semaphores. A releaser that finds waiters hands the semaphore
// to the first one directly, so a newcomer cannot take it in between.
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/semaphore.h"
#include "vorix/sched_text.h"

// Takes and returns counts under sem->lock, which also guards the wait list. With the count at
// zero, a down queues a record from its own stack at the tail and sleeps until up marks it, a
// signal arrives or the timeout runs out. The count rises only when nobody waits; otherwise the
// unit goes straight to the first record.
struct semaphore_waiter {
	list_head list;
	task_struct *task;
	int up;		/* set by the releaser that handed over */
};

// With sem->lock held and interrupts disabled.
static int __sched __down_common(semaphore *sem, long state, long timeout) __requires(&sem->lock)
{
	task_struct *task = current;
	semaphore_waiter waiter;

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = task;
	waiter.up = 0;

	for (;;) {
		// A waiter that gives up unlinks itself, as the record is on its stack and up would
		// otherwise find it later.
		if (signal_pending_state(state, task)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&waiter.list);
			return -ETIME;
		}
		__set_task_state(task, state);
		spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		spin_lock_irq(&sem->lock);
		// Tested before the signal and timeout checks, so a unit handed over is not lost. up has
		// already unlinked the record.
		if (waiter.up)
			return 0;
	}
}

extern "C" void __sched down(semaphore *sem)
{
	unsigned long flags;

	spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		(void)__down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	spin_unlock_irqrestore(&sem->lock, flags);
}

static int __sched down_state(semaphore *sem, long state, long timeout)
{
	unsigned long flags;
	int result = 0;

	spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		result = __down_common(sem, state, timeout);
	spin_unlock_irqrestore(&sem->lock, flags);
	return result;
}

extern "C" int __sched down_interruptible(semaphore *sem)
{
	return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

extern "C" int __sched down_killable(semaphore *sem) { return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

extern "C" int __sched down_timeout(semaphore *sem, long jiffies)
{
	return down_state(sem, TASK_UNINTERRUPTIBLE, jiffies);
}

extern "C" int down_trylock(semaphore *sem)
{
	unsigned long flags;

	spin_lock_irqsave(&sem->lock, flags);
	int count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned)count;
	spin_unlock_irqrestore(&sem->lock, flags);
	// Returns 0 on success and 1 on failure: a count of 0 gives -1 here and is left unchanged.
	return count < 0;
}

extern "C" void up(semaphore *sem)
{
	unsigned long flags;

	spin_lock_irqsave(&sem->lock, flags);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		semaphore_waiter *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->up = 1;
		wake_up_process(waiter->task);
	}
	spin_unlock_irqrestore(&sem->lock, flags);
}
