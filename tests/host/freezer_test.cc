// The system-wide freeze pass over a host task list: a task that never
// reaches its freezing point makes the pass fail at its deadline, and the
// deadline holds by the clock when the tick count runs ahead of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"
#include "vorix/cgroup.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/jiffies.h"
#include "vorix/ktime.h"
#include "vorix/oom.h"
#include "vorix/sched.h"
#include "vorix/time.h"
#include "vorix/timekeeping.h"

static task_struct stubborn;
static int freeze_requests, cancels;
// What one yield lets pass: whole ticks of the clock, and ticks a late tick
// adds to the count at once on the first yield.
static ktime_t clock_now;
static unsigned long yield_ticks = 1, late_ticks;

extern "C" {
rwlock_t tasklist_lock = __RAW_RW_LOCK_UNLOCKED;
int oom_killer_disabled;
bool freezing(task_struct *p) { return p == &stubborn && freeze_requests > cancels; }
bool freeze_task(task_struct *p, bool)
{
	if (p == &stubborn)
		freeze_requests++;
	return true;
}
void cancel_freezing(task_struct *p)
{
	if (p == &stubborn)
		cancels++;
}
int thaw_process(task_struct *) { return 0; }
bool cgroup_freezing_or_frozen(task_struct *) { return false; }
void show_state_filter(unsigned long) {}
void task_lock(task_struct *) {}
void task_unlock(task_struct *) {}
void yield(void)
{
	jiffies = jiffies + yield_ticks + late_ticks;
	late_ticks = 0;
	clock_now += (ktime_t)yield_ticks * (NSEC_PER_SEC / HZ);
}
ktime_t ktime_get(void) { return clock_now; }
void do_gettimeofday(timeval *tv)
{
	tv->tv_sec = clock_now / NSEC_PER_SEC;
	tv->tv_usec = (clock_now % NSEC_PER_SEC) / 1000;
}
}

class Freezer : public ::testing::Test {
protected:
	void SetUp() override
	{
		INIT_LIST_HEAD(&init_task.tasks);
		INIT_LIST_HEAD(&init_task.thread_group);
		stubborn = {};
		std::strcpy(stubborn.comm, "stubborn");
		stubborn.state = TASK_UNINTERRUPTIBLE;
		INIT_LIST_HEAD(&stubborn.thread_group);
		list_add_tail(&stubborn.tasks, &init_task.tasks);
		freeze_requests = cancels = 0;
		clock_now = 5 * NSEC_PER_SEC;
		host_log_take();
	}
};

// One refusing task: the pass gives up at 20 seconds, counts and names it,
// and withdraws its request. The table's second row begins with the count
// 150 ticks behind the clock, which the first yield catches up.
TEST_F(Freezer, RefusingTaskFailsThePassAtTwentySecondsByTheClock)
{
	for (unsigned long late : {0UL, 150UL}) {
		SetUp();
		late_ticks = late;
		EXPECT_EQ(freeze_processes(), -EBUSY) << late;
		std::string log = host_log_take();
		EXPECT_NE(log.find("Freezing of tasks failed after 20.00 seconds (1 tasks refusing to freeze):\n"),
			  std::string::npos) << late << log;
		EXPECT_NE(log.find(" stubborn\n"), std::string::npos) << late;
		EXPECT_EQ(cancels, 1) << late;
	}
}
