// The fair class's part of load balancing: which queued tasks may leave
// the busiest processor, and pulling them in list order until the load
// asked for has moved. Both run queues are locked throughout.
#include "kernel/sched/internal.h"
#include "vorix/list.h"

// Whether p may move from rq to this_cpu now; clears *all_pinned when p
// is at least allowed there.
extern "C" int can_migrate_task(task_struct *p, struct rq *rq, int this_cpu, sched_domain *sd,
				enum cpu_idle_type idle, int *all_pinned) __requires(rq->lock)
{
	if (!cpumask_test_cpu((unsigned)this_cpu, &p->cpus_allowed)) {
		p->se.nr_failed_migrations_affine++;
		return 0;
	}
	*all_pinned = 0;

	if (task_running(rq, p)) {
		p->se.nr_failed_migrations_running++;
		return 0;
	}

	// Hot tasks move only once balancing failed often enough here.
	int hot = task_hot(p, rq->clock);
	if (!hot)
		return 1;
	if (sd->nr_balance_failed > sd->cache_nice_tries) {
		sd->lb_hot_gained[idle]++;
		p->se.nr_forced_migrations++;
		return 1;
	}
	p->se.nr_failed_migrations_hot++;
	return 0;
}

extern "C" void pull_task(struct rq *src_rq, task_struct *p, struct rq *this_rq, int this_cpu)
	__requires(src_rq->lock, this_rq->lock)
{
	deactivate_task(src_rq, p, 0);
	set_task_cpu(p, (unsigned)this_cpu);
	activate_task(this_rq, p, 0);
	check_preempt_curr(this_rq, p, 0);
}

// The queue's task list, walked from a saved position so that pulling
// the current task does not lose the place.
extern "C" task_struct *__load_balance_iterator(cfs_rq *cfs_rq, list_head *next) __requires(cfs_rq_lock(cfs_rq))
{
	if (next == &cfs_rq->tasks)
		return nullptr;
	sched_entity *se = list_entry(next, sched_entity, group_node);
	cfs_rq->balance_iterator = next->next;
	return task_of(se);
}

extern "C" task_struct *load_balance_start_fair(cfs_rq *q) __requires(cfs_rq_lock(q))
{
	return __load_balance_iterator(q, q->tasks.next);
}

extern "C" task_struct *load_balance_next_fair(cfs_rq *q) __requires(cfs_rq_lock(q))
{
	return __load_balance_iterator(q, q->balance_iterator);
}

// Pulls tasks of one queue whose weight fits what is left to move, at
// most sysctl_sched_nr_migrate + 1 candidates; returns the load moved.
static unsigned long balance_tasks(struct rq *this_rq, int this_cpu, struct rq *busiest,
				   unsigned long max_load_move, sched_domain *sd, enum cpu_idle_type idle,
				   int *all_pinned, int *this_best_prio, cfs_rq *q) __requires(this_rq->lock, busiest->lock)
	__requires(cfs_rq_lock(q))
{
	int loops = 0, pulled = 0, pinned = 0;
	long rem_load_move = (long)max_load_move;

	if (max_load_move == 0)
		goto out;
	pinned = 1;

	for (task_struct *p = load_balance_start_fair(q); p; p = load_balance_next_fair(q)) {
		if (loops++ > (int)sysctl_sched_nr_migrate)
			break;
		if ((long)(p->se.load.weight >> 1) > rem_load_move ||
		    !can_migrate_task(p, busiest, this_cpu, sd, idle, &pinned))
			continue;
		pull_task(busiest, p, this_rq, this_cpu);
		pulled++;
		rem_load_move -= (long)p->se.load.weight;
		if (rem_load_move <= 0)
			break;
		if (p->prio < *this_best_prio)
			*this_best_prio = p->prio;
	}
out:
	sd->lb_gained[idle] += (unsigned)pulled;
	if (all_pinned)
		*all_pinned = pinned;
	return max_load_move - (unsigned long)rem_load_move;
}

// Each queue's share of the load to move follows its part of the
// processor's hierarchical load.
extern "C" unsigned long load_balance_fair(struct rq *this_rq, int this_cpu, struct rq *busiest,
				       unsigned long max_load_move, sched_domain *sd, enum cpu_idle_type idle,
				       int *all_pinned, int *this_best_prio) __requires(this_rq->lock, busiest->lock)
{
	long rem_load_move = (long)max_load_move;
	cfs_rq *q, *n;

	update_h_load(busiest->cpu);
	list_for_each_entry_safe(q, n, &busiest->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		cfs_rq_on(busiest, q);
		unsigned long busiest_h_load = q->h_load;
		unsigned long busiest_weight = q->load.weight;

		if (!q->task_weight)
			continue;
		u64 rem_load = (u64)rem_load_move * busiest_weight / (busiest_h_load + 1);
		u64 moved_load = balance_tasks(this_rq, this_cpu, busiest, (unsigned long)rem_load, sd, idle,
					       all_pinned, this_best_prio, q);
		if (!moved_load)
			continue;
		moved_load = moved_load * busiest_h_load / (busiest_weight + 1);
		rem_load_move -= (long)moved_load;
		if (rem_load_move < 0)
			break;
	}
	return max_load_move - (unsigned long)rem_load_move;
}

extern "C" int move_one_task_fair(struct rq *this_rq, int this_cpu, struct rq *busiest, sched_domain *sd,
			      enum cpu_idle_type idle) __requires(this_rq->lock, busiest->lock)
{
	cfs_rq *q;
	int pinned;

	list_for_each_entry(q, &busiest->leaf_cfs_rq_list, leaf_cfs_rq_list) {
		cfs_rq_on(busiest, q);
		for (task_struct *p = load_balance_start_fair(q); p; p = load_balance_next_fair(q)) {
			if (!can_migrate_task(p, busiest, this_cpu, sd, idle, &pinned))
				continue;
			pull_task(busiest, p, this_rq, this_cpu);
			sd->lb_gained[idle]++;
			return 1;
		}
	}
	return 0;
}
