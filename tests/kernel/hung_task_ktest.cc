// The hung-task detector on the running machine: a thread asleep
// uninterruptibly through whole periods is reported once per check until
// the warning budget runs out.
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

extern "C" unsigned long sysctl_hung_task_timeout_secs, sysctl_hung_task_warnings;
extern "C" char *saved_command_line;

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

	// With no budget left, nothing more is said.
	unsigned long left = sysctl_hung_task_warnings = 0;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_timeout(3 * HZ);
	KEXPECT(sysctl_hung_task_warnings == left);

	sysctl_hung_task_timeout_secs = saved_timeout;
	sysctl_hung_task_warnings = 10;
	wake_up_process(khungtaskd);
}
