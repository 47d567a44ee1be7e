// Sleeping until a nanosecond deadline on an on-stack hrtimer whose
// irqsafe callback wakes the sleeper. An interrupted relative sleep reports
// the time left and restarts towards the same absolute deadline.
#include "asm/thread_info.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/hrtimer.h"
#include "vorix/sched.h"
#include "vorix/time_calls.h"
#include "vorix/uaccess.h"
#include "vorix/sched_text.h"

// Puts the current task to sleep on a timer in its own stack frame, with the sleeper's task
// pointer telling why it woke: the callback clears it before the wakeup, so null means expired and
// non-null means another cause. The sleeping functions arm the timer, call schedule only while the
// pointer is set, and cancel before returning because the frame goes away.
static hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
	hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
	task_struct *task = t->task;

	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

extern "C" {
// Call it after hrtimer_init, which zeroes the whole timer and would wipe function and irqsafe.
void hrtimer_init_sleeper(hrtimer_sleeper *sl, task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->timer.irqsafe = 1;
	sl->task = task;
}
EXPORT_SYMBOL(hrtimer_init_sleeper);

// The caller sets the sleeping state first. A null expires sleeps without a timer and gives
// -EINTR; a zero one returns 0 at once.
int __sched schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, hrtimer_mode mode)
{
	hrtimer_sleeper t;

	if (expires && !*expires) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		__set_current_state(TASK_RUNNING);
		return -EINTR;
	}
	hrtimer_init(&t.timer, CLOCK_MONOTONIC, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_init_sleeper(&t, current);
	(void)hrtimer_start_expires(&t.timer, mode);
	if (!hrtimer_active(&t.timer))
		t.task = nullptr;
	if (likely(t.task))
		schedule();
	(void)hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return !t.task ? 0 : -EINTR;
}
EXPORT_SYMBOL(schedule_hrtimeout_range);

int __sched schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode) { return schedule_hrtimeout_range(expires, 0, mode); }
EXPORT_SYMBOL(schedule_hrtimeout);
}

// 1 if the timer expired, 0 if a signal came first.
static int __sched do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode)
{
	hrtimer_init_sleeper(t, current);
	do {
		// Set before arming: a callback that fires early then makes the task runnable again, and
		// the wakeup is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		(void)hrtimer_start_expires(&t->timer, mode);
		if (!hrtimer_active(&t->timer))
			t->task = nullptr;
		if (likely(t->task))
			schedule();
		(void)hrtimer_cancel(&t->timer);
		// The first start stored an absolute expiry: 5 s asked at 100 s became 105 s. A second
		// relative start at 102 s would give 207 s.
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return t->task == nullptr;
}

// 1 if time is left and was copied out, 0 if none is left, or -EFAULT.
static int update_rmtp(hrtimer *timer, timespec *rmtp)
{
	ktime_t rem = timer->_expires - timer->base->get_time();
	if (rem <= 0)
		return 0;
	timespec rmt = ktime_to_timespec(rem);
	if (copy_to_user(rmtp, &rmt, sizeof(*rmtp)))
		return -EFAULT;
	return 1;
}

extern "C" {
long hrtimer_nanosleep_restart(restart_block *restart)
{
	hrtimer_sleeper t;
	timespec *rmtp;
	int ret = 0;

	hrtimer_init(&t.timer, (int)restart->arg0, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->arg2);
	if (do_nanosleep(&t, HRTIMER_MODE_ABS))
		goto out;
	rmtp = (timespec *)restart->arg1;
	if (rmtp) {
		ret = update_rmtp(&t.timer, rmtp);
		// With no time left the sleep counts as complete and returns 0, despite the signal.
		if (ret <= 0)
			goto out;
	}
	// The record stays valid for the next restart.
	ret = -ERESTART_RESTARTBLOCK;
out:
	return ret;
}

long hrtimer_nanosleep(timespec *rqtp, timespec *rmtp, hrtimer_mode mode, int clockid)
{
	hrtimer_sleeper t;
	unsigned long slack = (unsigned long)current->timer_slack_ns;
	int ret = 0;

	// Real-time tasks sleep exactly.
	if (current->prio < MAX_RT_PRIO)
		slack = 0;
	hrtimer_init(&t.timer, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, timespec_to_ktime(*rqtp), slack);
	if (do_nanosleep(&t, mode))
		goto out;

	// An absolute sleep restarts unchanged when the signal is not handled.
	if (mode == HRTIMER_MODE_ABS) {
		ret = -ERESTARTNOHAND;
		goto out;
	}
	if (rmtp) {
		ret = update_rmtp(&t.timer, rmtp);
		if (ret <= 0)
			goto out;
	}
	{
		restart_block *restart = &current_thread_info()->restart;
		restart->fn = hrtimer_nanosleep_restart;
		// The base's index, not clockid: hrtimer_init moves a relative CLOCK_REALTIME timer to the
		// monotonic base, and the saved expiry is on that clock.
		restart->arg0 = (unsigned long)(t.timer.base->index);
		restart->arg1 = (unsigned long)rmtp;
		restart->arg2 = (unsigned long)t.timer._expires;
	}
	ret = -ERESTART_RESTARTBLOCK;
out:
	return ret;
}

long sys_nanosleep(timespec *rqtp, timespec *rmtp)
{
	timespec tu;

	if (copy_from_user(&tu, rqtp, sizeof(tu)))
		return -EFAULT;
	// The cast turns a negative tv_nsec into a huge value, so one comparison rejects both ends.
	if (tu.tv_sec < 0 || (unsigned long)tu.tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
}
