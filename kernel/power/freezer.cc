// The task freezer: a task asked to freeze parks itself in the
// refrigerator at its next safe point until it is thawed.
#include "vorix/freezer.h"
#include "vorix/atomic.h"
#include "vorix/export.h"
#include "vorix/signal.h"

// Freezing is a handshake between the freezer and the task. The freezer sets THR_FREEZE and wakes
// the task, which enters refrigerator itself, swaps that request for PF_FROZEN and sleeps until
// thaw_process clears the mark. The swap is done under task_lock, which thaw_process also takes,
// so a thaw meets either the request or the mark.
static inline void set_freeze_flag(task_struct *p) { set_tsk_thread_flag(p, THR_FREEZE); }
static inline void clear_freeze_flag(task_struct *p) { clear_tsk_thread_flag(p, THR_FREEZE); }
static inline bool should_send_signal(task_struct *p) { return !(p->flags & PF_FREEZER_NOSIG); }

static void fake_signal_wake_up(task_struct *p)
{
	unsigned long flags;
	if (lock_task_sighand(p, &flags)) {
		signal_wake_up(p, 0);
		unlock_task_sighand(p, &flags);
	}
}

extern "C" {

bool freezing(task_struct *p) { return test_tsk_thread_flag(p, THR_FREEZE); }

void set_freezable(void) { current->flags &= ~PF_NOFREEZE; }

void refrigerator(void)
{
	task_struct *tsk = current;
	task_lock(tsk);
	if (!freezing(tsk)) {
		task_unlock(tsk);
		return;
	}
	// A PF_NOFREEZE task only drops the request: without PF_FROZEN the loop below ends at its
	// first test.
	if (!(tsk->flags & PF_NOFREEZE)) {
		WRITE_ONCE(tsk->freezer_flags, tsk->freezer_flags | PF_FROZEN);
		smp_wmb();
	}
	clear_freeze_flag(tsk);
	task_unlock(tsk);

	long save = tsk->state;
	spin_lock_irq(&current->sighand->siglock);
	recalc_sigpending();	/* the fake signal goes */
	spin_unlock_irq(&current->sighand->siglock);

	tsk->flags |= PF_FREEZING;
	for (;;) {
		// The state is set before the test, so a thaw arriving between the test and schedule makes
		// the task runnable again and is not lost.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!frozen(tsk))
			break;
		schedule();
	}
	tsk->flags &= ~PF_FREEZING;
	__set_current_state(save);
}
EXPORT_SYMBOL(refrigerator);

bool try_to_freeze(void)
{
	if (freezing(current)) {
		refrigerator();
		return true;
	}
	return false;
}

bool freeze_task(task_struct *p, bool sig_only)
{
	if (!freezing(p)) {
		// Pairs with smp_wmb in refrigerator: whoever sees the request gone also sees PF_FROZEN.
		smp_rmb();
		if (frozen(p))
			return false;
		if (!sig_only || should_send_signal(p))
			set_freeze_flag(p);
		else
			return false;
	}
	if (should_send_signal(p)) {
		if (!signal_pending(p))
			fake_signal_wake_up(p);
	} else if (sig_only) {
		return false;
	} else {
		wake_up_state(p, TASK_INTERRUPTIBLE);
	}
	return true;
}

void cancel_freezing(task_struct *p)
{
	if (freezing(p)) {
		clear_freeze_flag(p);
		unsigned long flags;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		recalc_sigpending_and_wake(p);
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
}

int thaw_process(task_struct *p)
{
	task_lock(p);
	if (frozen(p)) {
		WRITE_ONCE(p->freezer_flags, p->freezer_flags & ~PF_FROZEN);
		task_unlock(p);
		wake_up_process(p);
		return 1;
	}
	// Not parked yet, so withdrawing the request is enough.
	clear_freeze_flag(p);
	task_unlock(p);
	return 0;
}
EXPORT_SYMBOL(thaw_process);
}
