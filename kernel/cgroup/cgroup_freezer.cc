// The "freezer" controller: freezes and thaws every task of a group
// through its "state" file.
#include "vorix/bug.h"
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/freezer.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Keeps one THAWED, FREEZING or FROZEN state per group and turns text written to the group's file
// into freeze or thaw requests for its tasks. A write takes cgroup_mutex, then the freezer's lock,
// brings the state up to date and walks the tasks if the goal differs from it. Freezing finishes
// later, as tasks stop on their own, so the step from FREEZING to FROZEN is made when the state is
// next read or written. The attach and fork hooks keep running tasks from slipping into a group
// that counts as frozen.
enum freezer_state { CGROUP_THAWED = 0, CGROUP_FREEZING, CGROUP_FROZEN };

// Indexed by freezer_state, so the order must match the enum. freezer_write compares its input
// with these same strings.
static const char *const freezer_state_strs[] = {"THAWED", "FREEZING", "FROZEN"};

// The css is embedded, and container_of turns the pointer the cgroup core holds back into the
// freezer.
struct freezer {
	cgroup_subsys_state css;
	spinlock_t lock;
	freezer_state state __guarded_by(lock);	/* written with cgroup_mutex held too */
};

// Writers hold cgroup_mutex as well as the lock, so a reader holding either
// sees a settled state; the freezer's own checks take a stale one as the
// answer of a moment earlier.
static inline freezer_state freezer_state_snapshot(const freezer *f) __no_lock_analysis
{
	return READ_ONCE(f->state);
}

static inline freezer *cgroup_freezer(cgroup *cgrp)
{
	return container_of(cgroup_css(cgrp, freezer_subsys_id), freezer, css);
}

static inline freezer *task_freezer(task_struct *task)
{
	return container_of(task_subsys_state(task, freezer_subsys_id), freezer, css);
}

static inline bool task_is_stopped_or_traced(task_struct *t) { return t->state & (__TASK_STOPPED | __TASK_TRACED); }

static bool is_task_frozen_enough(task_struct *task)
{
	// A stopped or traced task runs no code and may not enter the freezer by itself, so a pending
	// freeze request is enough for it to count.
	return frozen(task) || (task_is_stopped_or_traced(task) && freezing(task));
}

extern "C" bool cgroup_freezing_or_frozen(task_struct *task)
{
	// The task lock is held across the lookup of the task's freezer and the read of its state.
	task_lock(task);
	freezer_state state = freezer_state_snapshot(task_freezer(task));
	task_unlock(task);
	return state == CGROUP_FREEZING || state == CGROUP_FROZEN;
}

static cgroup_subsys_state *freezer_create(cgroup_subsys *, cgroup *)
{
	auto *f = (freezer *)kzalloc(sizeof(freezer), GFP_KERNEL);
	if (!f)
		return ERR_PTR(-ENOMEM);
	spin_lock_init(&f->lock);	/* kzalloc left it CGROUP_THAWED */
	return &f->css;
}

static void freezer_destroy(cgroup_subsys *, cgroup *cgrp) { kfree(cgroup_freezer(cgrp)); }

static int freezer_can_attach(cgroup_subsys *, cgroup *new_cgroup, task_struct *task, bool threadgroup)
{
	// A frozen task must stay where it is: in another group it would remain frozen under a state
	// that does not say so.
	if (is_task_frozen_enough(task))
		return -EBUSY;
	// A FREEZING target is accepted here; a FROZEN one is not, since a running newcomer would
	// break the rule that all its tasks are frozen.
	if (freezer_state_snapshot(cgroup_freezer(new_cgroup)) == CGROUP_FROZEN)
		return -EBUSY;
	if (!threadgroup)
		return 0;
	return cgroup_check_other_threads(task, [](task_struct *t) { return is_task_frozen_enough(t) ? -EBUSY : 0; });
}

static void freezer_fork(cgroup_subsys *, task_struct *task)
{
	rcu_read_lock();
	freezer *f = task_freezer(task);
	rcu_read_unlock();
	// The top group is never frozen.
	if (!f->css.cgroup->parent)
		return;
	unsigned long flags;
	spin_lock_irqsave(&f->lock, flags);
	// In a FROZEN group no task runs, so none can be forking.
	BUG_ON(f->state == CGROUP_FROZEN);
	// The child may have missed the walk in try_to_freeze_cgroup, so it gets its own request under
	// the same lock.
	if (f->state == CGROUP_FREEZING)
		freeze_task(task, true);
	spin_unlock_irqrestore(&f->lock, flags);
}

// Only FREEZING moves here, to FROZEN once
// every task is frozen: a group with no task frozen yet is still freezing
// (its tasks have not reached the freezer), not thawed, and calling it
// thawed would end the freeze for good.
static void update_freezer_state(cgroup *cgrp, freezer *f) __requires(f->lock)
{
	if (f->state != CGROUP_FREEZING)
		return;
	unsigned int nfrozen = 0, ntotal = 0;
	cgroup_iter it;
	task_struct *task;
	cgroup_iter_start(cgrp, &it);
	while ((task = cgroup_iter_next(cgrp, &it))) {
		ntotal++;
		if (is_task_frozen_enough(task))
			nfrozen++;
	}
	cgroup_iter_end(cgrp, &it);
	// With 3 tasks of which 2 are frozen the state stays FREEZING; at 3 of 3 it becomes FROZEN. An
	// empty group compares 0 with 0 and becomes FROZEN at once.
	if (nfrozen == ntotal)
		f->state = CGROUP_FROZEN;
}

static int freezer_read(cgroup *cgrp, cftype *, seq_file *m)
{
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	freezer *f = cgroup_freezer(cgrp);
	spin_lock_irq(&f->lock);
	// Reading also advances the state, so polling the file is enough to see a freeze complete.
	update_freezer_state(cgrp, f);
	freezer_state state = f->state;
	spin_unlock_irq(&f->lock);
	cgroup_unlock();
	seq_puts(m, freezer_state_strs[state]);
	seq_putc(m, '\n');
	return 0;
}

static int try_to_freeze_cgroup(cgroup *cgrp, freezer *f) __requires(f->lock)
{
	unsigned int num_cant_freeze_now = 0;
	// Set before the walk and kept even when the result is -EBUSY, so a later read can still find
	// the group fully frozen.
	f->state = CGROUP_FREEZING;
	cgroup_iter it;
	task_struct *task;
	cgroup_iter_start(cgrp, &it);
	while ((task = cgroup_iter_next(cgrp, &it))) {
		if (!freeze_task(task, true))
			continue;
		if (is_task_frozen_enough(task))
			continue;
		// Counts a task that is neither frozen nor marked as freezing after the request, unless
		// PF_FREEZER_SKIP excuses it. One such task makes the whole call return -EBUSY, but the
		// walk still reaches the rest.
		if (!freezing(task) && !(task->flags & PF_FREEZER_SKIP))
			num_cant_freeze_now++;
	}
	cgroup_iter_end(cgrp, &it);
	return num_cant_freeze_now ? -EBUSY : 0;
}

static void unfreeze_cgroup(cgroup *cgrp, freezer *f) __requires(f->lock)
{
	cgroup_iter it;
	task_struct *task;
	cgroup_iter_start(cgrp, &it);
	while ((task = cgroup_iter_next(cgrp, &it)))
		thaw_process(task);
	cgroup_iter_end(cgrp, &it);
	f->state = CGROUP_THAWED;
}

static int freezer_change_state(cgroup *cgrp, freezer_state goal_state)
{
	freezer *f = cgroup_freezer(cgrp);
	int retval = 0;
	spin_lock_irq(&f->lock);
	// Done before the comparison: if all tasks have frozen meanwhile, writing FROZEN again is a
	// no-op. If some have not, the goal still differs from FREEZING and the requests are sent
	// again.
	update_freezer_state(cgrp, f);
	if (goal_state != f->state) {
		if (goal_state == CGROUP_THAWED)
			unfreeze_cgroup(cgrp, f);
		else
			retval = try_to_freeze_cgroup(cgrp, f);
	}
	spin_unlock_irq(&f->lock);
	return retval;
}

static int freezer_write(cgroup *cgrp, cftype *, const char *buffer)
{
	freezer_state goal_state;
	// The match is exact, and "FREEZING" is refused with -EINVAL because it is a stage on the way
	// and not a goal.
	if (!strcmp(buffer, freezer_state_strs[CGROUP_THAWED]))
		goal_state = CGROUP_THAWED;
	else if (!strcmp(buffer, freezer_state_strs[CGROUP_FROZEN]))
		goal_state = CGROUP_FROZEN;
	else
		return -EINVAL;
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	int retval = freezer_change_state(cgrp, goal_state);
	cgroup_unlock();
	return retval;
}

static constinit cftype freezer_files[] = {
	{.name = "state", .mode = 0644, .read_seq_string = freezer_read, .write_string = freezer_write},
};

static int freezer_populate(cgroup_subsys *ss, cgroup *cgrp)
{
	// The top group gets no state file, which is what keeps it from being frozen.
	if (!cgrp->parent)
		return 0;
	return cgroup_add_files(cgrp, ss, freezer_files, (int)ARRAY_SIZE(freezer_files));
}

extern "C" {
cgroup_subsys freezer_subsys = {
	.create = freezer_create,
	.destroy = freezer_destroy,
	.can_attach = freezer_can_attach,
	.fork = freezer_fork,
	.populate = freezer_populate,
	.subsys_id = freezer_subsys_id,
	.name = "freezer",
};
}
