// The hung-task detector on the running machine: a thread asleep
// uninterruptibly through whole periods is reported once per check until
// the warning budget runs out; a frozen one is not reported.
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" unsigned long sysctl_hung_task_timeout_secs, sysctl_hung_task_warnings, sysctl_hung_task_check_count;
extern "C" char *saved_command_line;
extern "C" bool hung_task_walk_can_continue(task_struct *g, task_struct *t);
extern "C" long hung_task_timeout_jiffies(unsigned long timeout);

namespace {
task_struct *find_thread(const char *name)
{
	task_struct *g, *t, *found = nullptr;
	read_lock(&tasklist_lock);
	do_each_thread(g, t) {
		if (!strcmp(t->comm, name))
			found = t;
	} while_each_thread(g, t);
	read_unlock(&tasklist_lock);
	return found;
}
}  // namespace

KTEST_THREADED(hung_task_reports_sleeper)
{
	// A one-second period would report the other tests' sleepers too.
	if (!strstr(saved_command_line, "ktest=hung_task_reports_sleeper"))
		KTEST_SKIP("shortens the period: runs only when named");
	task_struct *khungtaskd = find_thread("khungtaskd");
	KEXPECT(khungtaskd);
	if (!khungtaskd)
		return;
	unsigned long saved_timeout = sysctl_hung_task_timeout_secs;
	sysctl_hung_task_timeout_secs = 1;
	wake_up_process(khungtaskd);

	// The first check records the switch count, the next one reports.
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_timeout(4 * HZ);
	KEXPECT(sysctl_hung_task_warnings < 10);

	// Nor is a frozen task, parked uninterruptibly for as long as its
	// freeze lasts, nor one that the freezer skips.
	struct skip {
		unsigned int *word;
		unsigned int flag;
	};
	const skip skipped[] = {{&current->freezer_flags, PF_FROZEN}, {&current->flags, PF_FREEZER_SKIP}};
	for (const skip &s : skipped) {
		unsigned long budget = sysctl_hung_task_warnings = 5;
		*s.word |= s.flag;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(3 * HZ);
		*s.word &= ~s.flag;
		KEXPECT(sysctl_hung_task_warnings == budget);
	}
	// A walk allowed one thread stops before the first.
	{
		unsigned long budget = sysctl_hung_task_warnings = 5, saved_count = sysctl_hung_task_check_count;
		sysctl_hung_task_check_count = 1;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_timeout(3 * HZ);
		sysctl_hung_task_check_count = saved_count;
		KEXPECT(sysctl_hung_task_warnings == budget);
	}

	// With no budget left, nothing more is said.
	unsigned long left = sysctl_hung_task_warnings = 0;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_timeout(3 * HZ);
	KEXPECT(sysctl_hung_task_warnings == left);

	sysctl_hung_task_timeout_secs = saved_timeout;
	sysctl_hung_task_warnings = 10;
	wake_up_process(khungtaskd);
}

// A thread already released but not yet switched out for the last time
// still reads as running: the walk must not go on through its stale links.
KTEST(hung_task_walk_stops_at_released_thread)
{
	auto *gone = (task_struct *)kzalloc(sizeof(task_struct), GFP_KERNEL);
	KEXPECT(gone);
	if (!gone)
		return;
	gone->state = TASK_RUNNING;	/* released: no pid, lists unlinked */
	// An old leader whose place an exec by another thread took: still
	// hashed, still running its exit, but off the process list.
	auto *replaced = (task_struct *)kzalloc(sizeof(task_struct), GFP_KERNEL);
	KEXPECT(replaced);
	if (!replaced) {
		kfree(gone);
		return;
	}
	replaced->state = TASK_RUNNING;
	replaced->pids[PIDTYPE_PID].pid = task_pid(current);
	replaced->group_leader = current;
	read_lock(&tasklist_lock);
	bool live = hung_task_walk_can_continue(current, current);
	bool released_t = hung_task_walk_can_continue(current, gone);
	bool released_g = hung_task_walk_can_continue(gone, current);
	bool replaced_g = hung_task_walk_can_continue(replaced, current);
	read_unlock(&tasklist_lock);
	kfree(replaced);
	kfree(gone);
	KEXPECT(live);
	KEXPECT(!released_t);
	KEXPECT(!released_g);
	KEXPECT(!replaced_g);
}

// The period in jiffies: 0 and any period too long to count sleep without
// end, never a wrapped or negative sleep that returns at once.
KTEST(hung_task_period_in_jiffies)
{
	const struct {
		unsigned long secs;
		long jiffies;
	} cases[] = {
		{0, MAX_SCHEDULE_TIMEOUT},
		{1, HZ},
		{120, 120L * HZ},
		{(unsigned long)MAX_SCHEDULE_TIMEOUT / HZ - 1, ((long)MAX_SCHEDULE_TIMEOUT / HZ - 1) * HZ},
		{(unsigned long)MAX_SCHEDULE_TIMEOUT / HZ, MAX_SCHEDULE_TIMEOUT},
		{(unsigned long)MAX_SCHEDULE_TIMEOUT / HZ + 1, MAX_SCHEDULE_TIMEOUT},
		{~0UL / HZ + 1, MAX_SCHEDULE_TIMEOUT},	/* wraps to 384 jiffies */
		{~0UL, MAX_SCHEDULE_TIMEOUT},
	};
	for (const auto &c : cases)
		KEXPECT(hung_task_timeout_jiffies(c.secs) == c.jiffies);
}
