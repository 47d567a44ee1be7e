#pragma once
// The blocking wait of the event files' reads and writes, shared by
// eventfd and timerfd: their state is guarded by their wait queue's lock.
#include "vorix/compiler.h"
#include "vorix/fcntl.h"
#include "vorix/file.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

// Waits, queued on wqh with its lock held (interrupts off), until ready()
// holds; 0, -EAGAIN for a non-blocking file that is not ready, or
// -ERESTARTSYS on a signal. The lock is held again on return.
template <typename Ready>
ssize_t wait_ready_locked(wait_queue_head_t *wqh, file *f, Ready ready) __requires(wqh->lock)
{
	if (ready())
		return 0;
	if (file_flags_hint(f) & O_NONBLOCK)
		return -EAGAIN;
	DECLARE_WAITQUEUE(wait, current);
	__add_wait_queue(wqh, &wait);
	ssize_t res = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&wqh->lock);
		schedule();
		spin_lock_irq(&wqh->lock);
	}
	__remove_wait_queue(wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}
