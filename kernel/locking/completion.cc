// Completions. Waiters queue exclusively at the tail, so each complete()
// wakes exactly one of them in arrival order; complete_all() adds half the
// unsigned range, so that any number of later waiters pass too.
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/sched.h"
#include "vorix/sched_text.h"

extern "C" void complete(completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	x->done++;
	__wake_up_common(&x->wait, TASK_NORMAL, 1, WF_SYNC, nullptr);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

extern "C" void complete_all(completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	x->done += UINT_MAX / 2;
	__wake_up_common(&x->wait, TASK_NORMAL, 0, WF_SYNC, nullptr);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

// With the lock held and interrupts disabled.
static long __sched do_wait_for_common(completion *x, long timeout, int state) __requires(&x->wait.lock)
{
	if (!x->done) {
		DECLARE_WAITQUEUE_EXCLUSIVE(wait, current);

		__add_wait_queue_tail(&x->wait, &wait);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = schedule_timeout(timeout);
			spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	x->done--;
	return timeout ? timeout : 1;
}

static long __sched wait_for_common(completion *x, long timeout, int state)
{
	might_sleep_at("kernel/sched", __LINE__, 0);
	spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, timeout, state);
	spin_unlock_irq(&x->wait.lock);
	return timeout;
}

extern "C" void __sched wait_for_completion(completion *x)
{
	(void)wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

extern "C" unsigned long __sched wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

extern "C" int __sched wait_for_completion_interruptible(completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" long __sched wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

extern "C" int __sched wait_for_completion_killable(completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" bool try_wait_for_completion(completion *x)
{
	bool ret = true;

	spin_lock_irq(&x->wait.lock);
	if (!x->done)
		ret = false;
	else
		x->done--;
	spin_unlock_irq(&x->wait.lock);
	return ret;
}

extern "C" bool completion_done(completion *x)
{
	spin_lock_irq(&x->wait.lock);
	bool ret = x->done != 0;
	spin_unlock_irq(&x->wait.lock);
	return ret;
}
