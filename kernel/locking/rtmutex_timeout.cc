// Deadlines of rt-mutex and futex sleeps: an absolute hrtimer sleeper on
// the monotonic or realtime clock, with the task's timer slack.
#include "vorix/hrtimer.h"
#include "vorix/rtmutex.h"
#include "vorix/sched.h"

extern "C" {

void rt_timeout_init(rt_timeout *to, ktime_t expires, bool realtime)
{
	hrtimer_init(&to->sleeper.timer, realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires_range_ns(&to->sleeper.timer, expires, current->timer_slack_ns);
	hrtimer_init_sleeper(&to->sleeper, current);
}

void rt_timeout_start(rt_timeout *to)
{
	(void)hrtimer_start_expires(&to->sleeper.timer, HRTIMER_MODE_ABS);
	// Already past: the timer did not stay queued.
	if (!hrtimer_active(&to->sleeper.timer))
		to->sleeper.task = nullptr;
}

bool rt_timeout_expired(rt_timeout *to) { return !__atomic_load_n(&to->sleeper.task, __ATOMIC_ACQUIRE); }

// The timer wakes the task; so does whatever else it waits for.
void rt_timeout_sleep(rt_timeout *to)
{
	if (!rt_timeout_expired(to))
		schedule();
}

void rt_timeout_cancel(rt_timeout *to) { (void)hrtimer_cancel(&to->sleeper.timer); }

}  // extern "C"
