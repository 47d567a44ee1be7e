// The "cpu" controller: its directories are task groups, each with a fair
// queue and entity per processor that competes in its parent's queue with
// the group's shares, and a real-time budget checked against its parent's.
#include "kernel/sched/internal.h"
#include "asm/irqflags.h"
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/rculist.h"
#include "vorix/slab.h"

// Implements the cgroup callbacks that create, weigh, budget and free task groups. A new group is
// allocated whole before it is linked under task_group_lock, and a dying one is unlinked first and
// freed after an RCU grace period. Share writes take the group off the lists, reweigh its entities
// processor by processor and link it again. Budget writes walk the group tree with the proposed
// values in place of the stored ones, and store them only if every check passes. Where both locks
// are held, task_group_lock is taken before a run queue's lock.
static DEFINE_SPINLOCK(task_group_lock);
// Held across a whole share change, which drops task_group_lock in the middle; a second writer
// there would unlink the same entries twice.
static DEFINE_MUTEX(shares_mutex);
// Makes checking a budget and storing it one step, so two changes that fit alone cannot together
// exceed the parent.
static DEFINE_MUTEX(rt_constraints_mutex);

// Reverses cpu_cgroup_create, which hands out the address of the css embedded in the group.
static inline task_group *cgroup_tg(cgroup *cgrp)
{
	return container_of(cgroup_css(cgrp, cpu_cgroup_subsys_id), task_group, css);
}

// Also takes a half-built group from sched_create_group: the group and its arrays are zeroed on
// allocation, so whatever was not reached is null.
static void free_sched_group(task_group *tg)
{
	// The function is unset if creation failed before init_rt_bandwidth; otherwise the timer must
	// be stopped before the memory holding it goes.
	if (tg->rt_bandwidth.rt_period_timer.function)
		hrtimer_cancel(&tg->rt_bandwidth.rt_period_timer);
	for (int i = 0; i < NR_CPUS; i++) {
		if (tg->cfs_rq)
			kfree(tg->cfs_rq[i]);
		if (tg->se)
			kfree(tg->se[i]);
		if (tg->rt_rq)
			kfree(tg->rt_rq[i]);
	}
	kfree(tg->cfs_rq);
	kfree(tg->se);
	kfree(tg->rt_rq);
	kfree(tg->rt_se);
	kfree(tg);
}

static void free_sched_group_rcu(rcu_head *rhp) { free_sched_group(container_of(rhp, task_group, rcu)); }

// Returns the linked group or an ERR_PTR, never null. All allocation comes before the spinlocks,
// since GFP_KERNEL may sleep.
static task_group *sched_create_group(task_group *parent)
{
	auto *tg = (task_group *)kzalloc(sizeof(task_group), GFP_KERNEL);
	if (!tg)
		return ERR_PTR(-ENOMEM);
	tg->cfs_rq = (cfs_rq **)kzalloc(sizeof(cfs_rq *) * NR_CPUS, GFP_KERNEL);
	tg->se = (sched_entity **)kzalloc(sizeof(sched_entity *) * NR_CPUS, GFP_KERNEL);
	// Real-time tasks of every group queue on the processors' own queues;
	// the group's queues hold its budget on each processor.
	tg->rt_rq = (rt_rq **)kzalloc(sizeof(rt_rq *) * NR_CPUS, GFP_KERNEL);
	tg->rt_se = (sched_rt_entity **)kzalloc(sizeof(sched_rt_entity *) * NR_CPUS, GFP_KERNEL);
	if (!tg->cfs_rq || !tg->se || !tg->rt_rq || !tg->rt_se)
		goto err;
	tg->shares = NICE_0_LOAD;
	for (int i = 0; i < NR_CPUS; i++) {
		auto *q = (cfs_rq *)kzalloc(sizeof(cfs_rq), GFP_KERNEL);
		auto *se = (sched_entity *)kzalloc(sizeof(sched_entity), GFP_KERNEL);
		auto *rq = (rt_rq *)kzalloc(sizeof(rt_rq), GFP_KERNEL);
		// These three are not in the arrays yet, so free_sched_group would miss them; it frees
		// those of the earlier processors.
		if (!q || !se || !rq) {
			kfree(q);
			kfree(se);
			kfree(rq);
			goto err;
		}
		tg->cfs_rq[i] = q;
		tg->se[i] = se;
		init_rt_rq(rq, cpu_rq(i));
		tg->rt_rq[i] = rq;
	}
	// A runtime of 0 adds nothing to the parent's sum in tg_schedulable, so a new group cannot
	// break a budget already accepted.
	init_rt_bandwidth(&tg->rt_bandwidth, (u64)rt_b_period(&def_rt_bandwidth), 0);
	{
		unsigned long flags;
		spin_lock_irqsave(&task_group_lock, flags);
		for (int i = 0; i < NR_CPUS; i++) {
			// Queue set-up and the leaf-list link under the run-queue
			// lock: the balancer walks the lists.
			struct rq *rq = cpu_rq(i);
			spin_lock(&rq->lock);
			init_tg_cfs_entry(tg, tg->cfs_rq[i], tg->se[i], i, 1, parent->se[i]);
			tg->rt_rq[i]->tg = tg;
			list_add_rcu(&tg->rt_rq[i]->leaf_rt_rq_list, &rq->leaf_rt_rq_list);
			spin_unlock(&rq->lock);
		}
		list_add_rcu(&tg->list, &task_groups);
		tg->parent = parent;
		INIT_LIST_HEAD(&tg->children);
		list_add_rcu(&tg->siblings, &parent->children);
		spin_unlock_irqrestore(&task_group_lock, flags);
	}
	return tg;
err:
	free_sched_group(tg);
	return ERR_PTR(-ENOMEM);
}

// Only unlinks; lockless walkers may still stand on the group, so the memory waits for the grace
// period.
static void sched_destroy_group(task_group *tg)
{
	unsigned long flags;
	spin_lock_irqsave(&task_group_lock, flags);
	for (int i = 0; i < NR_CPUS; i++) {
		struct rq *rq = cpu_rq(i);
		spin_lock(&rq->lock);
		list_del_rcu(&tg->cfs_rq[i]->leaf_cfs_rq_list);
		list_del_rcu(&tg->rt_rq[i]->leaf_rt_rq_list);
		spin_unlock(&rq->lock);
	}
	list_del_rcu(&tg->list);
	list_del_rcu(&tg->siblings);
	spin_unlock_irqrestore(&task_group_lock, flags);
	call_rcu(&tg->rcu, free_sched_group_rcu);
}

// Takes the task fully out of its old queue, switches its group pointers and puts it back, all
// under one hold of the run-queue lock. A task that is neither queued nor running only gets the
// new pointers, the adjusted runtime and the class hook.
extern "C" void sched_move_task(task_struct *tsk)
{
	unsigned long flags;
	struct rq *rq;
	task_rq_lock(tsk, &rq, &flags);
	update_rq_clock(rq);
	int running = task_current(rq, tsk);
	// Saved now because dequeue_task clears on_rq, and the enqueue below depends on the old value.
	unsigned int on_rq = tsk->se.on_rq;
	bool fair = tsk->sched_class == &fair_sched_class;
	// Not deactivate_task: the task stays runnable on this processor, so nr_running must not
	// change.
	if (on_rq)
		dequeue_task(rq, tsk, 0);
	if (running)
		tsk->sched_class->put_prev_task(rq, tsk);
	// Virtual runtime is relative to the floor of the queue it is in.
	if (fair) {
		cfs_rq_on(rq, tsk->se.cfs_rq);
		tsk->se.vruntime -= tsk->se.cfs_rq->min_vruntime;
	}
	// Changes se.cfs_rq, so the old floor is subtracted before it and the new one added after.
	// With a runtime of 1050, an old floor of 1000 and a new one of 400, the task arrives at 450.
	set_task_rq(tsk, (unsigned)task_cpu(tsk));
	if (fair) {
		cfs_rq_on(rq, tsk->se.cfs_rq);
		tsk->se.vruntime += tsk->se.cfs_rq->min_vruntime;
	}
	// The class places it in its new queue (the fair class as a new task).
	if (tsk->sched_class->moved_group)
		tsk->sched_class->moved_group(tsk);
	if (running)
		tsk->sched_class->set_curr_task(rq);
	if (on_rq)
		enqueue_task(rq, tsk, 0, false);
	task_rq_unlock(rq, &flags);
}

// Out-of-range shares are clamped, not refused, so a later read may differ from what was written.
// A group without entities has nothing to weigh and gets -EINVAL.
static int sched_group_set_shares(task_group *tg, unsigned long shares)
{
	if (!tg->se[0])
		return -EINVAL;
	if (shares < MIN_SHARES)
		shares = MIN_SHARES;
	else if (shares > MAX_SHARES)
		shares = MAX_SHARES;
	mutex_lock(&shares_mutex);
	if (tg->shares == shares)
		goto done;
	unsigned long flags;
	spin_lock_irqsave(&task_group_lock, flags);
	for (int i = 0; i < NR_CPUS; i++) {
		struct rq *rq = cpu_rq(i);
		spin_lock(&rq->lock);
		list_del_rcu(&tg->cfs_rq[i]->leaf_cfs_rq_list);
		spin_unlock(&rq->lock);
	}
	list_del_rcu(&tg->siblings);
	spin_unlock_irqrestore(&task_group_lock, flags);
	// list_del_rcu leaves the entry's forward pointer for readers still on it, and adding it again
	// overwrites that pointer, so they must finish first. This sleeps, hence no spinlock is held.
	synchronize_sched();

	tg->shares = shares;
	for (int i = 0; i < NR_CPUS; i++) {
		struct rq *rq = cpu_rq(i);
		sched_entity *se = tg->se[i];
		spin_lock_irqsave(&rq->lock, flags);
		cfs_rq_on(rq, tg->cfs_rq[i]);
		tg->cfs_rq[i]->shares = 0;
		// A queued entity carries its weight in its queue's load.
		cfs_rq *q = se->cfs_rq;
		cfs_rq_on(rq, q);
		// With a queue load of 3072 that includes this entity's 1024, new shares of 2048 give
		// 4096. An entity that is not queued is not in the sum.
		if (se->on_rq) {
			q->load.weight -= se->load.weight;
			q->load.weight += shares;
			q->load.inv_weight = 0;
		}
		se->load.weight = shares;
		// The inverse belonged to the old weight; zero discards it.
		se->load.inv_weight = 0;
		spin_unlock_irqrestore(&rq->lock, flags);
	}

	spin_lock_irqsave(&task_group_lock, flags);
	for (int i = 0; i < NR_CPUS; i++) {
		struct rq *rq = cpu_rq(i);
		spin_lock(&rq->lock);
		list_add_rcu(&tg->cfs_rq[i]->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
		spin_unlock(&rq->lock);
	}
	list_add_rcu(&tg->siblings, &tg->parent->children);
	spin_unlock_irqrestore(&task_group_lock, flags);
done:
	mutex_unlock(&shares_mutex);
	return 0;
}

// ---- real-time budgets ----

static u64 to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1ULL << 20;
	return (runtime << 20) / period;
}

// The proposed setting for one group, which tg_schedulable uses instead of the stored one.
struct rt_schedulable_data {
	task_group *tg;
	u64 rt_period;
	u64 rt_runtime;
};

// The caller holds tasklist_lock, which keeps the thread list stable.
static bool tg_has_rt_tasks(task_group *tg)
{
	task_struct *g, *p;
	bool found = false;
	do_each_thread(g, p) {
		if (rt_task(p) && task_group_of_task(p) == tg) {
			found = true;
			// A break would leave only the inner of the two nested thread loops.
			goto out;
		}
	} while_each_thread(g, p);
out:
	return found;
}

// Run for each group of the walk. The changed group is met both as itself and as a child of its
// parent, so the proposed values are substituted in both places.
static int tg_schedulable(task_group *tg, void *data)
{
	auto *d = (rt_schedulable_data *)data;
	u64 period = (u64)rt_b_period(&tg->rt_bandwidth), runtime = rt_b_runtime(&tg->rt_bandwidth);
	if (tg == d->tg) {
		period = d->rt_period;
		runtime = d->rt_runtime;
	}
	if (runtime > period && runtime != RUNTIME_INF)
		return -EINVAL;
	// Real-time tasks in a group with no runtime could never run, so the budget cannot be taken
	// away under them unless throttling is off globally.
	if (sysctl_sched_rt_runtime >= 0 && !runtime && tg_has_rt_tasks(tg))
		return -EBUSY;
	u64 total = to_ratio(period, runtime);
	u64 gperiod = (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
	u64 gruntime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
	// An unlimited group counts as 1 << 20, so under a global limit of 950 ms in 1 s it is
	// refused.
	if (total > to_ratio(gperiod, gruntime))
		return -EINVAL;
	u64 sum = 0;
	task_group *child;
	list_for_each_entry(child, &tg->children, siblings) {
		u64 cperiod = (u64)rt_b_period(&child->rt_bandwidth), cruntime = rt_b_runtime(&child->rt_bandwidth);
		if (child == d->tg) {
			cperiod = d->rt_period;
			cruntime = d->rt_runtime;
		}
		sum += to_ratio(cperiod, cruntime);
	}
	// Children may use up the parent's ratio exactly, but not exceed it.
	return sum > total ? -EINVAL : 0;
}

static int tg_set_bandwidth(task_group *tg, u64 rt_period, u64 rt_runtime)
{
	rt_schedulable_data data = {.tg = tg, .rt_period = rt_period, .rt_runtime = rt_runtime};
	mutex_lock(&rt_constraints_mutex);
	read_lock(&tasklist_lock);
	int err = walk_tg_tree(tg_schedulable, tg_nop, &data);
	if (!err) {
		spin_lock_irq(&tg->rt_bandwidth.rt_runtime_lock);
		tg->rt_bandwidth.rt_period = (ktime_t)rt_period;
		tg->rt_bandwidth.rt_runtime = rt_runtime;
		if (tg != &init_task_group) {
			for (int i = 0; i < NR_CPUS; i++) {
				struct rt_rq *q = tg->rt_rq[i];
				spin_lock(&q->rt_runtime_lock);
				q->rt_runtime = rt_runtime;
				spin_unlock(&q->rt_runtime_lock);
			}
		}
		spin_unlock_irq(&tg->rt_bandwidth.rt_runtime_lock);
	}
	read_unlock(&tasklist_lock);
	mutex_unlock(&rt_constraints_mutex);
	return err;
}

// The global settings were just written: the root group takes them, so it
// is checked with them, and every group below must still fit. Applied
// under the same mutex, so no group change slips in between.
extern "C" int sched_rt_global_change(void)
{
	u64 period = (u64)sysctl_sched_rt_period * NSEC_PER_USEC;
	u64 runtime = sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
	// The root's proposed ratio equals the global limit, so it passes that comparison; what can
	// fail is its children's sum or a group deeper down.
	rt_schedulable_data data = {.tg = &init_task_group, .rt_period = period, .rt_runtime = runtime};
	mutex_lock(&rt_constraints_mutex);
	read_lock(&tasklist_lock);
	int err = walk_tg_tree(tg_schedulable, tg_nop, &data);
	read_unlock(&tasklist_lock);
	if (!err)
		sched_rt_global_update();
	mutex_unlock(&rt_constraints_mutex);
	return err;
}

// ---- the controller ----

static cgroup_subsys_state *cpu_cgroup_create(cgroup_subsys *, cgroup *cgrp)
{
	// The root directory maps to the static group, so this path allocates nothing.
	if (!cgrp->parent)
		return &init_task_group.css;
	task_group *tg = sched_create_group(cgroup_tg(cgrp->parent));
	if (IS_ERR(tg))
		return ERR_PTR(-ENOMEM);
	return &tg->css;
}

static void cpu_cgroup_destroy(cgroup_subsys *, cgroup *cgrp) { sched_destroy_group(cgroup_tg(cgrp)); }

static int cpu_cgroup_can_attach(cgroup_subsys *, cgroup *cgrp, task_struct *tsk, bool)
{
	if (!sched_rt_can_attach(cgroup_tg(cgrp), tsk))
		return -EINVAL;
	return 0;
}

static void cpu_cgroup_attach(cgroup_subsys *, cgroup *, cgroup *, task_struct *tsk, bool)
{
	sched_move_task(tsk);
}

static int cpu_shares_write_u64(cgroup *cgrp, cftype *, u64 shareval)
{
	// Clamped while still 64 bits wide: where unsigned long has 32, the cast would turn 2^32 + 5
	// into 5.
	if (shareval > MAX_SHARES)
		shareval = MAX_SHARES;
	return sched_group_set_shares(cgroup_tg(cgrp), (unsigned long)shareval);
}

static u64 cpu_shares_read_u64(cgroup *cgrp, cftype *) { return cgroup_tg(cgrp)->shares; }

static int cpu_rt_runtime_write(cgroup *cgrp, cftype *, s64 val)
{
	task_group *tg = cgroup_tg(cgrp);
	u64 rt_runtime = val < 0 ? RUNTIME_INF : (u64)val * NSEC_PER_USEC;
	// Refuses values whose product with NSEC_PER_USEC would exceed RUNTIME_INF; a wrapped product
	// is discarded here.
	if (val >= 0 && (u64)val > RUNTIME_INF / NSEC_PER_USEC)
		return -EINVAL;
	return tg_set_bandwidth(tg, (u64)rt_b_period(&tg->rt_bandwidth), rt_runtime);
}

static s64 cpu_rt_runtime_read(cgroup *cgrp, cftype *)
{
	u64 rt_runtime = rt_b_runtime(&cgroup_tg(cgrp)->rt_bandwidth);
	// Unlimited reads back as -1, which the write handler accepts as unlimited again.
	if (rt_runtime == RUNTIME_INF)
		return -1;
	return (s64)(rt_runtime / NSEC_PER_USEC);
}

static int cpu_rt_period_write_uint(cgroup *cgrp, cftype *, u64 rt_period_us)
{
	task_group *tg = cgroup_tg(cgrp);
	if (rt_period_us > RUNTIME_INF / NSEC_PER_USEC)
		return -EINVAL;
	u64 rt_period = rt_period_us * NSEC_PER_USEC;
	// to_ratio divides by the period.
	if (!rt_period)
		return -EINVAL;
	return tg_set_bandwidth(tg, rt_period, rt_b_runtime(&tg->rt_bandwidth));
}

static u64 cpu_rt_period_read_uint(cgroup *cgrp, cftype *)
{
	return (u64)rt_b_period(&cgroup_tg(cgrp)->rt_bandwidth) / NSEC_PER_USEC;
}

static constinit cftype cpu_files[] = {
	{.name = "shares", .read_u64 = cpu_shares_read_u64, .write_u64 = cpu_shares_write_u64},
	{.name = "rt_runtime_us", .read_s64 = cpu_rt_runtime_read, .write_s64 = cpu_rt_runtime_write},
	{.name = "rt_period_us", .read_u64 = cpu_rt_period_read_uint, .write_u64 = cpu_rt_period_write_uint},
};

static int cpu_cgroup_populate(cgroup_subsys *ss, cgroup *cont)
{
	return cgroup_add_files(cont, ss, cpu_files, (int)ARRAY_SIZE(cpu_files));
}

extern "C" {
cgroup_subsys cpu_cgroup_subsys = {
	.create = cpu_cgroup_create,
	.destroy = cpu_cgroup_destroy,
	.can_attach = cpu_cgroup_can_attach,
	.attach = cpu_cgroup_attach,
	.populate = cpu_cgroup_populate,
	.subsys_id = cpu_cgroup_subsys_id,
	.early_init = 1,
	.name = "cpu",
};
}
