// Scheduling of the clock-source watchdog: the check runs from a wheel
// timer that moves from processor to processor, the demotion in a kernel
// thread of its own started from a work item.
#include "kernel/time/tick-internal.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/sched.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

static timer_list watchdog_timer;

static void clocksource_watchdog_work(work_item *)
{
	// A failed creation leaves the demotion to the next unstable report.
	task_struct *t = kthread_create(clocksource_watchdog_kthread, nullptr, "kwatchdog");
	if (!IS_ERR(t))
		wake_up_process(t);
}

static DECLARE_WORK(watchdog_work, clocksource_watchdog_work);

extern "C" {
void clocksource_watchdog_arm(unsigned long expires, int cpu)
{
	if (!watchdog_timer.function)
		setup_timer(&watchdog_timer, clocksource_watchdog, 0);
	watchdog_timer.expires = expires;
	add_timer_on(&watchdog_timer, cpu);
}

void clocksource_watchdog_disarm(void) { del_timer(&watchdog_timer); }

int clocksource_watchdog_pending(void) { return timer_pending(&watchdog_timer); }

void clocksource_queue_watchdog_work(void) { schedule_work(&watchdog_work); }
}
