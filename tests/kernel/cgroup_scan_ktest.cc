// The scan of a group's tasks on the running machine: every task is handed
// out once, and one that joins the group while the scan is under way is
// handed out too, by a later batch.
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"

namespace {
constexpr int MAX_SEEN = 512;

struct scan_record {
	task_struct *seen[MAX_SEEN];
	int n;
	bool duplicate, overflow;
	task_struct *joined;	/* created from inside the first call */
};

scan_record rec;

int idle_until_stopped(void *)
{
	ktest_sleep_until_stopped();
	return 0;
}

void note_task(task_struct *p, cgroup_scanner *)
{
	for (int i = 0; i < rec.n; i++)
		if (rec.seen[i] == p)
			rec.duplicate = true;
	if (rec.n < MAX_SEEN)
		rec.seen[rec.n++] = p;
	else
		rec.overflow = true;
	if (!rec.joined) {
		task_struct *t = kthread_run(idle_until_stopped, nullptr, "kt-scan-join");
		rec.joined = IS_ERR(t) ? nullptr : t;
	}
}
}  // namespace

KTEST_THREADED(cgroup_scan_reaches_tasks_that_join_during_it)
{
	rec = {};
	// No hierarchy is mounted: the dummy top holds every task.
	cgroup *top = init_css_set.subsys[freezer_subsys_id]->cgroup;
	cgroup_scanner scan = {.cg = top, .process_task = note_task};
	KEXPECT(cgroup_scan_tasks(&scan) == 0);
	KEXPECT(rec.joined);
	if (!rec.joined)
		return;
	bool joined_seen = false, self_seen = false;
	for (int i = 0; i < rec.n; i++) {
		joined_seen |= rec.seen[i] == rec.joined;
		self_seen |= rec.seen[i] == current;
	}
	KEXPECT(self_seen);
	KEXPECT(joined_seen);
	KEXPECT(!rec.duplicate);
	KEXPECT(!rec.overflow);
	(void)kthread_stop(rec.joined);
}
