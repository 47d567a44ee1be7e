// Where a fair task runs when it wakes up, is forked or executes a new
// program. A waking task is pulled to the waker's processor when that
// keeps the loads balanced (wake-affine), preferably onto an idle sibling
// sharing the cache; new and exec'ing tasks go to the idlest group of the
// widest domain that balances on fork or exec, then down its levels.
#include "kernel/sched/internal.h"
#include "vorix/cpumask.h"
#include "vorix/preempt.h"

static inline task_group *task_group_of(task_struct *p)
{
	cfs_rq *q = p->se.cfs_rq;
	return q && q->tg ? q->tg : &init_task_group;
}

// The power of a processor's lowest group (one processor's worth when it
// has no domain).
static unsigned long power_of(int cpu)
{
	sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd);
	if (!sd || !sd->groups || !sd->groups->cpu_power)
		return SCHED_LOAD_SCALE;
	return sd->groups->cpu_power;
}

// Pulling p to this processor keeps the two loads balanced, or this
// processor is light enough to take it anyway. Loads are signed: a
// synchronous waker's weight taken off may exceed what the load average
// shows yet.
static int wake_affine(sched_domain *sd, task_struct *p, int sync)
{
	task_struct *curr = current;
	int this_cpu = smp_processor_id(), prev_cpu = task_cpu(p);
	unsigned int idx = sd->wake_idx;
	long load = (long)source_load(prev_cpu, (int)idx);
	long this_load = (long)target_load(this_cpu, (int)idx);

	// A waker that goes on running after the wake-up is not synchronous
	// whatever it says; a pair that both run only briefly is.
	if (sync) {
		if (sched_feat(SYNC_LESS) && (curr->se.avg_overlap > sysctl_sched_migration_cost ||
					      p->se.avg_overlap > sysctl_sched_migration_cost))
			sync = 0;
	} else if (sched_feat(SYNC_MORE) && curr->se.avg_overlap < sysctl_sched_migration_cost &&
		   p->se.avg_overlap < sysctl_sched_migration_cost) {
		sync = 1;
	}

	// A synchronous waker is about to sleep: its weight leaves this load.
	if (sync) {
		task_group *tg = task_group_of(curr);
		long weight = (long)curr->se.load.weight;
		this_load += effective_load(tg, this_cpu, -weight, -weight);
		load += effective_load(tg, prev_cpu, 0, -weight);
	}

	task_group *tg = task_group_of(p);
	long weight = (long)p->se.load.weight;
	long imbalance = 100 + ((long)sd->imbalance_pct - 100) / 2;
	bool balanced = !this_load || 100 * (this_load + effective_load(tg, this_cpu, weight, weight)) <=
					      imbalance * (load + effective_load(tg, prev_cpu, 0, weight));
	if (sync && balanced)
		return 1;

	p->se.nr_wakeups_affine_attempts++;
	long tl_per_task = (long)cpu_avg_load_per_task(this_cpu);
	if (balanced || (this_load <= load && this_load + (long)target_load(prev_cpu, (int)idx) <= tl_per_task)) {
		sd->ttwu_move_affine++;
		p->se.nr_wakeups_affine++;
		return 1;
	}
	return 0;
}

// The least loaded group of sd that p may run in, or none when the group
// of this_cpu is within half the imbalance margin of it.
static sched_group *find_idlest_group(sched_domain *sd, task_struct *p, int this_cpu, int load_idx)
{
	sched_group *idlest = nullptr, *group = sd->groups;
	unsigned long min_load = ULONG_MAX, this_load = 0;
	unsigned long imbalance = 100 + (sd->imbalance_pct - 100) / 2;
	bool have_this = false;

	do {
		cpumask_t allowed;
		if (!cpumask_and(&allowed, sched_group_cpus(group), &p->cpus_allowed))
			continue;
		bool local_group = cpumask_test_cpu((unsigned)this_cpu, sched_group_cpus(group));
		unsigned long avg_load = 0;
		int i;
		for_each_cpu(i, sched_group_cpus(group))
			avg_load += local_group ? source_load(i, load_idx) : target_load(i, load_idx);
		unsigned long power = group->cpu_power ? group->cpu_power : SCHED_LOAD_SCALE;
		avg_load = avg_load * SCHED_LOAD_SCALE / power;
		if (local_group) {
			this_load = avg_load;
			have_this = true;
		} else if (avg_load < min_load) {
			min_load = avg_load;
			idlest = group;
		}
	} while (group = group->next, group != sd->groups);

	if (!idlest || (have_this && 100 * this_load < imbalance * min_load))
		return nullptr;
	return idlest;
}

// The least loaded processor of the group that p allows; this_cpu wins a
// tie.
static int find_idlest_cpu(sched_group *group, task_struct *p, int this_cpu)
{
	unsigned long min_load = ULONG_MAX;
	int idlest = -1, i;

	for_each_cpu(i, sched_group_cpus(group)) {
		if (!cpumask_test_cpu((unsigned)i, &p->cpus_allowed))
			continue;
		unsigned long load = weighted_cpuload(i);
		if (load < min_load || (load == min_load && i == this_cpu)) {
			min_load = load;
			idlest = i;
		}
	}
	return idlest;
}

static int __select_task_rq_fair(task_struct *p, int sd_flag, int wake_flags)
{
	sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;
	int cpu = smp_processor_id(), prev_cpu = task_cpu(p), new_cpu = cpu;
	int want_affine = 0, want_sd = 1, sync = wake_flags & WF_SYNC;

	if (sd_flag & SD_BALANCE_WAKE) {
		if (sched_feat(AFFINE_WAKEUPS) && cpumask_test_cpu((unsigned)cpu, &p->cpus_allowed))
			want_affine = 1;
		new_cpu = prev_cpu;
	}

	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			continue;

		// Room left at this level: look no wider.
		if (tmp->flags & (SD_POWERSAVINGS_BALANCE | SD_PREFER_LOCAL)) {
			unsigned long power = 0, nr_running = 0;
			int i;
			for_each_cpu(i, sched_domain_span(tmp)) {
				power += power_of(i);
				nr_running += cfs_rq_nr_running_hint(&cpu_rq(i)->cfs);
			}
			unsigned long capacity = (power + SCHED_LOAD_SCALE / 2) / SCHED_LOAD_SCALE;
			if (tmp->flags & SD_POWERSAVINGS_BALANCE)
				nr_running /= 2;
			if (nr_running < capacity)
				want_sd = 0;
		}

		if (want_affine && (tmp->flags & SD_WAKE_AFFINE)) {
			int candidate = -1, i;
			if (cpumask_test_cpu((unsigned)prev_cpu, sched_domain_span(tmp)))
				candidate = cpu;
			// An idle sibling sharing the cache is better still.
			if (tmp->flags & SD_PREFER_SIBLING) {
				if (candidate == cpu && !cfs_rq_nr_running_hint(&cpu_rq(prev_cpu)->cfs))
					candidate = prev_cpu;
				if (candidate == -1 || candidate == cpu) {
					for_each_cpu(i, sched_domain_span(tmp)) {
						if (!cpumask_test_cpu((unsigned)i, &p->cpus_allowed))
							continue;
						if (!cfs_rq_nr_running_hint(&cpu_rq(i)->cfs)) {
							candidate = i;
							break;
						}
					}
				}
			}
			if (candidate >= 0) {
				affine_sd = tmp;
				want_affine = 0;
				cpu = candidate;
			}
		}

		if (!want_sd && !want_affine)
			break;
		if (!(tmp->flags & sd_flag))
			continue;
		if (want_sd)
			sd = tmp;
	}

	if (sched_feat(LB_SHARES_UPDATE)) {
		tmp = sd;
		if (affine_sd &&
		    (!tmp || cpumask_weight(sched_domain_span(affine_sd)) > cpumask_weight(sched_domain_span(sd))))
			tmp = affine_sd;
		if (tmp)
			update_shares(tmp);
	}

	if (affine_sd && wake_affine(affine_sd, p, sync))
		return cpu;

	while (sd) {
		int load_idx = (int)sd->forkexec_idx;
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		if (sd_flag & SD_BALANCE_WAKE)
			load_idx = (int)sd->wake_idx;
		sched_group *group = find_idlest_group(sd, p, cpu, load_idx);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_cpu(group, p, cpu);
		if (new_cpu == -1 || new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		// Go on in the new processor's domains below this level.
		cpu = new_cpu;
		int weight = cpumask_weight(sched_domain_span(sd));
		sd = nullptr;
		for_each_domain(cpu, tmp) {
			if (weight <= cpumask_weight(sched_domain_span(tmp)))
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
	return new_cpu;
}

// The fair class's select_task_rq: called without run-queue locks; the
// domain walk needs this processor to stay put.
extern "C" int select_task_rq_fair(task_struct *p, int sd_flag, int wake_flags)
{
	preempt_disable();
	int cpu = __select_task_rq_fair(p, sd_flag, wake_flags);
	preempt_enable_no_resched();
	return cpu;
}
