// Group fair shares: a task group's weight is split among its entities on
// the processors of a domain in proportion to the load queued in the
// group on each; load balancing sees each queue's load in top-level terms
// (its hierarchical load), and wake-up placement estimates how moving a
// task changes a processor's top-level load.
#include "kernel/sched/internal.h"
#include "asm/irqflags.h"
#include "vorix/rcupdate.h"

extern "C" {
task_group init_task_group;
list_head task_groups = LIST_HEAD_INIT(task_groups);
}

// The root group's per-processor arrays: its queues are the run queues'
// own, and it has no entities.
static sched_entity *init_sched_entity_p[NR_CPUS];
static cfs_rq *init_cfs_rq_p[NR_CPUS];
static sched_rt_entity *init_sched_rt_entity_p[NR_CPUS];
static rt_rq *init_rt_rq_p[NR_CPUS];

// Per processor: the queue weights of the domain being updated, one per
// processor, read with interrupts off.
static unsigned long update_shares_data[NR_CPUS][NR_CPUS];

extern "C" void init_sched_groups(void)
{
	task_group *tg = &init_task_group;

	tg->se = init_sched_entity_p;
	tg->cfs_rq = init_cfs_rq_p;
	tg->rt_se = init_sched_rt_entity_p;
	tg->rt_rq = init_rt_rq_p;
	tg->shares = NICE_0_LOAD;
	tg->parent = nullptr;
	INIT_LIST_HEAD(&tg->children);
	INIT_LIST_HEAD(&tg->siblings);
	INIT_LIST_HEAD(&task_groups);
	list_add(&tg->list, &task_groups);
	for (int i = 0; i < NR_CPUS; i++) {
		struct rq *rq = cpu_rq(i);
		init_sched_entity_p[i] = nullptr;
		init_sched_rt_entity_p[i] = nullptr;
		init_cfs_rq_p[i] = &rq->cfs;
		init_rt_rq_p[i] = &rq->rt;
		rq->cfs.tg = tg;
	}
}

static inline task_group *first_child(task_group *tg)
{
	list_head *n = READ_ONCE(tg->children.next);
	return n == &tg->children ? nullptr : list_entry(n, task_group, siblings);
}

static inline task_group *next_sibling(task_group *tg)
{
	list_head *n = READ_ONCE(tg->siblings.next);
	return n == &tg->parent->children ? nullptr : list_entry(n, task_group, siblings);
}

// Depth first from the root: down on entering a group, up once its
// children are done. The first non-zero visitor result ends the walk.
extern "C" int walk_tg_tree(tg_visitor down, tg_visitor up, void *data)
{
	task_group *tg = &init_task_group;
	int ret;

	rcu_read_lock();
	ret = down(tg, data);
	while (!ret) {
		task_group *child = first_child(tg);
		if (child) {
			tg = child;
			ret = down(tg, data);
			continue;
		}
		// No children left here: go up until a group has a next sibling.
		for (;;) {
			ret = up(tg, data);
			if (ret || !tg->parent)
				goto out;
			task_group *next = next_sibling(tg);
			if (next) {
				tg = next;
				ret = down(tg, data);
				break;
			}
			tg = tg->parent;
		}
	}
out:
	rcu_read_unlock();
	return ret;
}

extern "C" int tg_nop(task_group *, void *) { return 0; }

// Changes a group entity's weight; a queued entity is requeued with it.
extern "C" void __set_se_shares(sched_entity *se, unsigned long shares) __requires(cfs_rq_lock(se->cfs_rq))
{
	unsigned int on_rq = se->on_rq;

	if (on_rq)
		dequeue_entity_fair(se->cfs_rq, se, 0);
	se->load.weight = shares;
	se->load.inv_weight = 0;
	if (on_rq)
		enqueue_entity_fair(se->cfs_rq, se, 0);
}

static void update_group_shares_cpu(task_group *tg, int cpu, unsigned long sd_shares, unsigned long sd_rq_weight,
				    const unsigned long *usd_rq_weight)
{
	unsigned long rq_weight = usd_rq_weight[cpu];
	bool boost = false;

	// An empty processor counts as one nice-0 task, so that a task waking
	// there is not starved.
	if (!rq_weight) {
		boost = true;
		rq_weight = NICE_0_LOAD;
	}
	unsigned long shares = sd_shares * rq_weight / sd_rq_weight;
	shares = min(max(shares, (unsigned long)MIN_SHARES), MAX_SHARES);

	long diff = (long)shares - (long)tg->se[cpu]->load.weight;
	if (diff < 0)
		diff = -diff;
	if (diff > (long)sysctl_sched_shares_thresh) {
		struct rq *rq = cpu_rq(cpu);
		unsigned long flags;

		spin_lock_irqsave(&rq->lock, flags);
		cfs_rq_on(rq, tg->cfs_rq[cpu]);
		tg->cfs_rq[cpu]->rq_weight = boost ? 0 : rq_weight;
		tg->cfs_rq[cpu]->shares = boost ? 0 : shares;
		cfs_rq_on(rq, tg->se[cpu]->cfs_rq);
		__set_se_shares(tg->se[cpu], shares);
		spin_unlock_irqrestore(&rq->lock, flags);
	}
}

// Up visitor of update_shares: spreads the group's shares over the
// domain's processors by the weight queued in the group on each.
extern "C" int tg_shares_up(task_group *tg, void *data)
{
	sched_domain *sd = (sched_domain *)data;
	unsigned long rq_weight = 0, sum_weight = 0, shares = 0, flags;
	int i;

	if (!tg->parent)
		return 0;
	local_irq_save(flags);
	unsigned long *usd_rq_weight = update_shares_data[smp_processor_id()];
	for_each_cpu(i, sched_domain_span(sd)) {
		unsigned long weight = cfs_rq_load_hint(tg->cfs_rq[i]);
		usd_rq_weight[i] = weight;
		rq_weight += weight;
		sum_weight += weight ? weight : NICE_0_LOAD;
		shares += cfs_rq_shares_hint(tg->cfs_rq[i]);
	}
	if (!rq_weight)
		rq_weight = sum_weight;
	if ((!shares && rq_weight) || shares > tg->shares)
		shares = tg->shares;
	// At the top of the hierarchy the group has all of its shares here.
	if (!sd->parent || !(sd->parent->flags & SD_LOAD_BALANCE))
		shares = tg->shares;
	for_each_cpu(i, sched_domain_span(sd))
		update_group_shares_cpu(tg, i, shares, rq_weight, usd_rq_weight);
	local_irq_restore(flags);
	return 0;
}

// Down visitor: the group queue's load in top-level terms on one
// processor (data is the processor number), whose run queue the caller of
// update_h_load holds.
extern "C" int tg_load_down(task_group *tg, void *data)
{
	long cpu = (long)data;
	struct rq *rq = cpu_rq((int)cpu);
	unsigned long load;

	rq_lock_held(rq);
	cfs_rq_on(rq, tg->cfs_rq[cpu]);
	if (!tg->parent) {
		load = rq->load.weight;
	} else {
		cfs_rq *parent = tg->parent->cfs_rq[cpu];
		cfs_rq_on(rq, parent);
		load = parent->h_load * tg->cfs_rq[cpu]->shares / (parent->load.weight + 1);
	}
	tg->cfs_rq[cpu]->h_load = load;
	return 0;
}

extern "C" void update_h_load(long cpu) { (void)walk_tg_tree(tg_load_down, tg_nop, (void *)cpu); }

// At most once per rate limit per domain; nothing while the root group
// has no children.
extern "C" void update_shares(sched_domain *sd)
{
	if (list_empty(&init_task_group.children))
		return;
	u64 now = cpu_clock(raw_smp_processor_id());
	s64 elapsed = (s64)(now - sd->last_update);
	if (elapsed >= (s64)sysctl_sched_shares_ratelimit) {
		sd->last_update = now;
		(void)walk_tg_tree(tg_nop, tg_shares_up, sd);
	}
}

// The walk takes other run-queue locks: the caller's is dropped meanwhile.
extern "C" void update_shares_locked(struct rq *rq, sched_domain *sd)
{
	if (list_empty(&init_task_group.children))
		return;
	spin_unlock(&rq->lock);
	update_shares(sd);
	spin_lock(&rq->lock);
}

// How the top-level load of cpu changes when the weight of tg's queue
// there changes by wl and the group's weight by wg.
extern "C" long effective_load(task_group *tg, int cpu, long wl, long wg)
{
	sched_entity *se = tg->se[cpu];

	if (!tg->parent)
		return wl;
	// A change of the group's weight alone is taken as none.
	if (!wl && sched_feat(ASYM_EFF_LOAD))
		return wl;
	for_each_sched_entity(se) {
		cfs_rq *q = se->my_q;
		long rw = (long)cfs_rq_rq_weight_hint(q);
		long more = (long)cfs_rq_load_hint(q) - rw;
		wl += more;
		wg += more;
		long S = (long)q->tg->shares, s = (long)cfs_rq_shares_hint(q);
		long a = S * (rw + wl);
		long b = S * rw + s * wg;
		wl = s * (a - b);
		if (likely(b))
			wl /= b;
		// Moving shares between processors leaves the group's total.
		wg = 0;
	}
	return wl;
}

extern "C" void init_tg_cfs_entry(task_group *tg, cfs_rq *q, sched_entity *se, int cpu, int add,
				  sched_entity *parent)
{
	struct rq *rq = cpu_rq(cpu);

	tg->cfs_rq[cpu] = q;
	init_cfs_rq(q, rq);
	q->tg = tg;
	if (add)
		list_add(&q->leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
	tg->se[cpu] = se;
	if (!se)
		return;
	se->cfs_rq = parent ? parent->my_q : &rq->cfs;
	se->my_q = q;
	se->load.weight = tg->shares;
	se->load.inv_weight = 0;
	se->parent = parent;
}
