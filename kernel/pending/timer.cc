// Stand-in timed sleeps until the timer wheel exists. Nothing can end a
// sleep at a given time yet, so a finite timeout runs out at once (the
// task stays runnable and 0 is returned); only an unlimited sleep sleeps,
// until it is woken.
#include "vorix/sched.h"

extern "C" {
long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}
}
