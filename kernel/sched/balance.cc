// Load balancing between processors: each processor compares its load
// with the other groups of each of its domains and pulls fair tasks from
// the busiest processor of the busiest group: periodically from the SCHED
// softirq, when it is about to go idle, and actively, by asking the
// busiest processor's migration thread to push.
#include "asm/irqflags.h"
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/rcupdate.h"
#include "vorix/spinlock.h"

#define MAX_PINNED_INTERVAL 512
#define DIV_ROUND_CLOSEST(x, d) (((x) + ((d) / 2)) / (d))
// Multi-core power savings at this level also balance on wake-up.
#define POWERSAVINGS_BALANCE_WAKEUP 2

extern "C" {
extern int sched_mc_power_savings, sched_smt_power_savings;
}

// Domains that carry SD_SERIALIZE balance one processor at a time.
static DEFINE_SPINLOCK(balancing);
// Per processor: the processors still worth trying in this balance.
static cpumask_t load_balance_tmpmask[NR_CPUS];

extern "C" unsigned long weighted_cpuload(int cpu) { return rq_load_weight_snapshot(cpu_rq(cpu)); }

// A low guess at a migration source's load, a high one at a target's.
extern "C" unsigned long source_load(int cpu, int type)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long total = weighted_cpuload(cpu);

	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	return min(rq_cpu_load_hint(rq, type - 1), total);
}

extern "C" unsigned long target_load(int cpu, int type)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long total = weighted_cpuload(cpu);

	if (type == 0 || !sched_feat(LB_BIAS))
		return total;
	return max(rq_cpu_load_hint(rq, type - 1), total);
}

extern "C" unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long nr_running = READ_ONCE(rq->nr_running);

	rq->avg_load_per_task = nr_running ? rq_load_weight_snapshot(rq) / nr_running : 0;
	return rq->avg_load_per_task;
}

static inline int test_sd_parent(sched_domain *sd, int flag)
{
	return sd->parent && (sd->parent->flags & flag);
}

static inline unsigned int group_first_cpu(sched_group *group) { return cpumask_first(sched_group_cpus(group)); }

// The power of a processor's lowest group (1024 when it has no domain).
static unsigned long power_of(int cpu)
{
	sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd);
	if (!sd || !sd->groups)
		return SCHED_LOAD_SCALE;
	return sd->groups->cpu_power;
}

extern "C" unsigned long default_scale_freq_power(sched_domain *sd, int cpu) { return SCHED_LOAD_SCALE; }

extern "C" unsigned long default_scale_smt_power(sched_domain *sd, int cpu)
{
	unsigned long weight = (unsigned long)cpumask_weight(sched_domain_span(sd));
	return sd->smt_gain / weight;
}

// The platform may know better (frequency feedback, thread gains).
extern "C" __attribute__((weak)) unsigned long arch_scale_freq_power(sched_domain *sd, int cpu)
{
	return default_scale_freq_power(sd, cpu);
}

extern "C" __attribute__((weak)) unsigned long arch_scale_smt_power(sched_domain *sd, int cpu)
{
	return default_scale_smt_power(sd, cpu);
}

// The share of the recent period real-time tasks left to the others.
extern "C" unsigned long scale_rt_power(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	u64 total = (u64)sysctl_sched_time_avg * 1000000ULL / 2 + (rq_clock_snapshot(rq) - rq_age_stamp_snapshot(rq));
	u64 rt_avg = rq_rt_avg_snapshot(rq);
	u64 available = total > rt_avg ? total - rt_avg : 0;

	if (unlikely((s64)total < (s64)SCHED_LOAD_SCALE))
		total = SCHED_LOAD_SCALE;
	total >>= SCHED_LOAD_SHIFT;
	return (unsigned long)(available / total);
}

static void update_cpu_power(sched_domain *sd, int cpu)
{
	unsigned long weight = (unsigned long)cpumask_weight(sched_domain_span(sd));
	unsigned long power = SCHED_LOAD_SCALE;

	power *= sched_feat(ARCH_POWER) ? arch_scale_freq_power(sd, cpu) : default_scale_freq_power(sd, cpu);
	power >>= SCHED_LOAD_SHIFT;

	if ((sd->flags & SD_SHARE_CPUPOWER) && weight > 1) {
		power *= sched_feat(ARCH_POWER) ? arch_scale_smt_power(sd, cpu) : default_scale_smt_power(sd, cpu);
		power >>= SCHED_LOAD_SHIFT;
	}

	power *= scale_rt_power(cpu);
	power >>= SCHED_LOAD_SHIFT;
	if (!power)
		power = 1;
	sd->groups->cpu_power = (unsigned int)power;
}

static void update_group_power(sched_domain *sd, int cpu)
{
	sched_domain *child = sd->child;

	if (!child) {
		update_cpu_power(sd, cpu);
		return;
	}
	unsigned long power = 0;
	sched_group *group = child->groups;
	do {
		power += group->cpu_power;
		group = group->next;
	} while (group != child->groups);
	sd->groups->cpu_power = (unsigned int)power;
}

struct sd_lb_stats {
	sched_group *busiest;
	sched_group *this_group;
	unsigned long total_load;
	unsigned long total_pwr;
	unsigned long avg_load;

	unsigned long this_load;
	unsigned long this_load_per_task;
	unsigned long this_nr_running;

	unsigned long max_load;
	unsigned long busiest_load_per_task;
	unsigned long busiest_nr_running;
	unsigned long busiest_group_capacity;
	int group_imb;

	int power_savings_balance;
	sched_group *group_min;
	sched_group *group_leader;
	unsigned long min_load_per_task;
	unsigned long leader_nr_running;
	unsigned long min_nr_running;
};

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long sum_nr_running;
	unsigned long sum_weighted_load;
	unsigned long group_capacity;
	int group_imb;
};

static inline int get_sd_load_idx(sched_domain *sd, enum cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return (int)sd->busy_idx;
	case CPU_NEWLY_IDLE:
		return (int)sd->newidle_idx;
	default:
		return (int)sd->idle_idx;
	}
}

static void init_sd_power_savings_stats(sched_domain *sd, sd_lb_stats *sds, enum cpu_idle_type idle)
{
	if (idle == CPU_NOT_IDLE || !(sd->flags & SD_POWERSAVINGS_BALANCE)) {
		sds->power_savings_balance = 0;
	} else {
		sds->power_savings_balance = 1;
		sds->min_nr_running = ULONG_MAX;
		sds->leader_nr_running = 0;
	}
}

// Finds the least loaded group worth emptying and the fullest group with
// room to take its tasks.
static void update_sd_power_savings_stats(sched_group *group, sd_lb_stats *sds, int local_group,
					  sg_lb_stats *sgs)
{
	if (!sds->power_savings_balance)
		return;
	if (local_group && (sds->this_nr_running >= sgs->group_capacity || !sds->this_nr_running))
		sds->power_savings_balance = 0;
	if (!sds->power_savings_balance || sgs->sum_nr_running >= sgs->group_capacity || !sgs->sum_nr_running)
		return;

	if (sgs->sum_nr_running < sds->min_nr_running ||
	    (sgs->sum_nr_running == sds->min_nr_running && group_first_cpu(group) > group_first_cpu(sds->group_min))) {
		sds->group_min = group;
		sds->min_nr_running = sgs->sum_nr_running;
		sds->min_load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	}

	if (sgs->sum_nr_running + 1 > sgs->group_capacity)
		return;
	if (sgs->sum_nr_running > sds->leader_nr_running ||
	    (sgs->sum_nr_running == sds->leader_nr_running &&
	     group_first_cpu(group) < group_first_cpu(sds->group_leader))) {
		sds->group_leader = group;
		sds->leader_nr_running = sgs->sum_nr_running;
	}
}

static int check_power_save_busiest_group(sd_lb_stats *sds, int this_cpu, unsigned long *imbalance)
{
	if (!sds->power_savings_balance)
		return 0;
	if (sds->this_group != sds->group_leader || sds->group_leader == sds->group_min)
		return 0;
	*imbalance = sds->min_load_per_task;
	return 1;
}

static void update_sg_lb_stats(sched_domain *sd, sched_group *group, int this_cpu, enum cpu_idle_type idle,
			       int load_idx, int *sd_idle, int local_group, const cpumask *cpus, int *balance,
			       sg_lb_stats *sgs)
{
	unsigned long load, max_cpu_load = 0, min_cpu_load = ~0UL, avg_load_per_task = 0;
	int first_idle_cpu = 0, balance_cpu = -1, i;

	if (local_group) {
		balance_cpu = (int)group_first_cpu(group);
		if (balance_cpu == this_cpu)
			update_group_power(sd, this_cpu);
	}

	for_each_cpu(i, sched_group_cpus(group)) {
		if (!cpumask_test_cpu((unsigned)i, cpus))
			continue;
		struct rq *rq = cpu_rq(i);

		if (*sd_idle && rq_nr_running_snapshot(rq))
			*sd_idle = 0;
		if (local_group) {
			if (idle_cpu(i) && !first_idle_cpu) {
				first_idle_cpu = 1;
				balance_cpu = i;
			}
			load = target_load(i, load_idx);
		} else {
			load = source_load(i, load_idx);
			if (load > max_cpu_load)
				max_cpu_load = load;
			if (min_cpu_load > load)
				min_cpu_load = load;
		}
		sgs->group_load += load;
		sgs->sum_nr_running += rq_nr_running_snapshot(rq);
		sgs->sum_weighted_load += weighted_cpuload(i);
	}

	// Another processor of this group balances it at this level.
	if (idle != CPU_NEWLY_IDLE && local_group && balance_cpu != this_cpu && balance) {
		*balance = 0;
		return;
	}

	sgs->avg_load = sgs->group_load * SCHED_LOAD_SCALE / group->cpu_power;
	if (sgs->sum_nr_running)
		avg_load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	if ((max_cpu_load - min_cpu_load) > 2 * avg_load_per_task)
		sgs->group_imb = 1;
	sgs->group_capacity = DIV_ROUND_CLOSEST(group->cpu_power, SCHED_LOAD_SCALE);
}

static void update_sd_lb_stats(sched_domain *sd, int this_cpu, enum cpu_idle_type idle, int *sd_idle,
			       const cpumask *cpus, int *balance, sd_lb_stats *sds)
{
	sched_domain *child = sd->child;
	sched_group *group = sd->groups;
	int load_idx = get_sd_load_idx(sd, idle);
	int prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);

	init_sd_power_savings_stats(sd, sds, idle);
	do {
		sg_lb_stats sgs = {};
		int local_group = cpumask_test_cpu((unsigned)this_cpu, sched_group_cpus(group));

		update_sg_lb_stats(sd, group, this_cpu, idle, load_idx, sd_idle, local_group, cpus, balance, &sgs);
		if (local_group && balance && !*balance)
			return;

		// A child that prefers siblings wants every excess task moved
		// away: count each group as room for one.
		if (prefer_sibling)
			sgs.group_capacity = min(sgs.group_capacity, 1UL);

		sds->total_load += sgs.group_load;
		sds->total_pwr += group->cpu_power;

		if (local_group) {
			sds->this_load = sgs.avg_load;
			sds->this_group = group;
			sds->this_nr_running = sgs.sum_nr_running;
			sds->this_load_per_task = sgs.sum_weighted_load;
		} else if (sgs.avg_load > sds->max_load &&
			   (sgs.sum_nr_running > sgs.group_capacity || sgs.group_imb)) {
			sds->max_load = sgs.avg_load;
			sds->busiest = group;
			sds->busiest_nr_running = sgs.sum_nr_running;
			sds->busiest_group_capacity = sgs.group_capacity;
			sds->busiest_load_per_task = sgs.sum_weighted_load;
			sds->group_imb = sgs.group_imb;
		}
		update_sd_power_savings_stats(group, sds, local_group, &sgs);
		group = group->next;
	} while (group != sd->groups);
}

// The imbalance is below one task's load: move one when that helps the
// throughput of the two groups.
static void fix_small_imbalance(sd_lb_stats *sds, int this_cpu, unsigned long *imbalance)
{
	unsigned long tmp, pwr_now = 0, pwr_move = 0;
	unsigned int imbn = 2;
	unsigned long busiest_power = sds->busiest->cpu_power, this_power = sds->this_group->cpu_power;

	if (sds->this_nr_running) {
		sds->this_load_per_task /= sds->this_nr_running;
		if (sds->busiest_load_per_task > sds->this_load_per_task)
			imbn = 1;
	} else {
		sds->this_load_per_task = cpu_avg_load_per_task(this_cpu);
	}

	unsigned long scaled_busy_load_per_task = sds->busiest_load_per_task * SCHED_LOAD_SCALE / busiest_power;
	if (sds->max_load - sds->this_load + scaled_busy_load_per_task >= scaled_busy_load_per_task * imbn) {
		*imbalance = sds->busiest_load_per_task;
		return;
	}

	pwr_now += busiest_power * min(sds->busiest_load_per_task, sds->max_load);
	pwr_now += this_power * min(sds->this_load_per_task, sds->this_load);
	pwr_now /= SCHED_LOAD_SCALE;

	tmp = sds->busiest_load_per_task * SCHED_LOAD_SCALE / busiest_power;
	if (sds->max_load > tmp)
		pwr_move += busiest_power * min(sds->busiest_load_per_task, sds->max_load - tmp);

	if (sds->max_load * busiest_power < sds->busiest_load_per_task * SCHED_LOAD_SCALE)
		tmp = sds->max_load * busiest_power / this_power;
	else
		tmp = sds->busiest_load_per_task * SCHED_LOAD_SCALE / this_power;
	pwr_move += this_power * min(sds->this_load_per_task, sds->this_load + tmp);
	pwr_move /= SCHED_LOAD_SCALE;

	if (pwr_move > pwr_now)
		*imbalance = sds->busiest_load_per_task;
}

static void calculate_imbalance(sd_lb_stats *sds, int this_cpu, unsigned long *imbalance)
{
	unsigned long max_pull, load_above_capacity = ~0UL;

	if (sds->max_load < sds->avg_load) {
		*imbalance = 0;
		fix_small_imbalance(sds, this_cpu, imbalance);
		return;
	}
	if (!sds->group_imb) {
		load_above_capacity = sds->busiest_nr_running - sds->busiest_group_capacity;
		load_above_capacity *= SCHED_LOAD_SCALE * SCHED_LOAD_SCALE;
		load_above_capacity /= sds->busiest->cpu_power;
	}
	max_pull = min(sds->max_load - sds->avg_load, load_above_capacity);
	*imbalance = min(max_pull * sds->busiest->cpu_power,
			 (sds->avg_load - sds->this_load) * sds->this_group->cpu_power) /
		     SCHED_LOAD_SCALE;
	if (*imbalance < sds->busiest_load_per_task)
		fix_small_imbalance(sds, this_cpu, imbalance);
}

// The busiest group of the domain and the load to move from it, or none.
// A cleared *balance means another processor of this group balances.
extern "C" sched_group *find_busiest_group(sched_domain *sd, int this_cpu, unsigned long *imbalance,
					   enum cpu_idle_type idle, int *sd_idle, const cpumask *cpus,
					   int *balance)
{
	sd_lb_stats sds = {};

	update_sd_lb_stats(sd, this_cpu, idle, sd_idle, cpus, balance, &sds);
	if (balance && !*balance)
		goto ret;
	if (!sds.busiest || sds.busiest_nr_running == 0)
		goto out_balanced;
	if (sds.this_load >= sds.max_load)
		goto out_balanced;
	sds.avg_load = SCHED_LOAD_SCALE * sds.total_load / sds.total_pwr;
	if (sds.this_load >= sds.avg_load)
		goto out_balanced;
	if (100 * sds.max_load <= sd->imbalance_pct * sds.this_load)
		goto out_balanced;

	sds.busiest_load_per_task /= sds.busiest_nr_running;
	if (sds.group_imb)
		sds.busiest_load_per_task = min(sds.busiest_load_per_task, sds.avg_load);
	calculate_imbalance(&sds, this_cpu, imbalance);
	return sds.busiest;

out_balanced:
	if (check_power_save_busiest_group(&sds, this_cpu, imbalance))
		return sds.group_min;
ret:
	*imbalance = 0;
	return nullptr;
}

// The processor of the group with the most load per power; one running
// a single task heavier than the imbalance is left alone.
extern "C" struct rq *find_busiest_queue(sched_group *group, enum cpu_idle_type idle, unsigned long imbalance,
					 const cpumask *cpus)
{
	struct rq *busiest = nullptr;
	unsigned long max_load = 0;
	int i;

	for_each_cpu(i, sched_group_cpus(group)) {
		if (!cpumask_test_cpu((unsigned)i, cpus))
			continue;
		unsigned long power = power_of(i);
		unsigned long capacity = DIV_ROUND_CLOSEST(power, SCHED_LOAD_SCALE);
		struct rq *rq = cpu_rq(i);
		unsigned long wl = weighted_cpuload(i);

		if (capacity && rq_nr_running_snapshot(rq) == 1 && wl > imbalance)
			continue;
		wl = wl * SCHED_LOAD_SCALE / power;
		if (wl > max_load) {
			max_load = wl;
			busiest = rq;
		}
	}
	return busiest;
}

// Asks each class from the top to move up to max_load_move; 1 when
// anything moved. Both run queues are locked.
static int move_tasks(struct rq *this_rq, int this_cpu, struct rq *busiest, unsigned long max_load_move,
		      sched_domain *sd, enum cpu_idle_type idle, int *all_pinned) __requires(this_rq->lock, busiest->lock)
{
	unsigned long total_load_moved = 0;
	int this_best_prio = this_rq->curr->prio;

	for (const sched_class *c = sched_class_highest; c && max_load_move > total_load_moved; c = c->next)
		if (c->load_balance)
			total_load_moved += c->load_balance(this_rq, this_cpu, busiest,
							    max_load_move - total_load_moved, sd, idle, all_pinned,
							    &this_best_prio);
	return total_load_moved > 0;
}

static int move_one_task(struct rq *this_rq, int this_cpu, struct rq *busiest, sched_domain *sd,
			 enum cpu_idle_type idle)
{
	for (const sched_class *c = sched_class_highest; c; c = c->next)
		if (c->move_one_task && c->move_one_task(this_rq, this_cpu, busiest, sd, idle))
			return 1;
	return 0;
}

// Only when the lock is free: a busy run queue will notice soon anyway.
static void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	local_irq_save(flags);
	if (!spin_trylock(&rq->lock)) {
		local_irq_restore(flags);
		return;
	}
	resched_task(rq->curr);
	spin_unlock_irqrestore(&rq->lock, flags);
}

// Marks busiest for a push of its running task to this processor; the
// caller takes its migration thread in the same section
// (migration_thread_get) and wakes it after dropping every lock. -1 when
// its current task may not run here.
static int request_active_balance(struct rq *busiest, int this_cpu) __requires(busiest->lock)
{
	if (!cpumask_test_cpu((unsigned)this_cpu, &busiest->curr->cpus_allowed))
		return -1;
	if (busiest->active_balance || !busiest->migration_thread)
		return 0;
	busiest->active_balance = 1;
	busiest->push_cpu = this_cpu;
	return 1;
}

static inline bool sibling_idle_result(sched_domain *sd, int sd_idle)
{
	return !sd_idle && (sd->flags & SD_SHARE_CPUPOWER) && !test_sd_parent(sd, SD_POWERSAVINGS_BALANCE);
}

// The periodic balance of one domain: tasks moved (1), -1 to stop idle
// treatment of the higher domains, or 0.
extern "C" int load_balance(int this_cpu, struct rq *this_rq, sched_domain *sd, enum cpu_idle_type idle,
			    int *balance)
{
	int ld_moved, all_pinned = 0, active_balance = 0, sd_idle = 0;
	cpumask *cpus = &load_balance_tmpmask[this_cpu];
	unsigned long imbalance, flags;
	sched_group *group;
	struct rq *busiest;

	cpumask_copy(cpus, cpu_active_mask);
	if (idle != CPU_NOT_IDLE && (sd->flags & SD_SHARE_CPUPOWER) && !test_sd_parent(sd, SD_POWERSAVINGS_BALANCE))
		sd_idle = 1;
	sd->lb_count[idle]++;

redo:
	update_shares(sd);
	group = find_busiest_group(sd, this_cpu, &imbalance, idle, &sd_idle, cpus, balance);
	if (*balance == 0)
		goto out_balanced;
	if (!group) {
		sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = find_busiest_queue(group, idle, imbalance, cpus);
	if (!busiest) {
		sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	BUG_ON(busiest == this_rq);
	sd->lb_imbalance[idle] += (unsigned)imbalance;

	ld_moved = 0;
	if (rq_nr_running_snapshot(busiest) > 1) {
		local_irq_save(flags);
		double_rq_lock(this_rq, busiest);
		ld_moved = move_tasks(this_rq, this_cpu, busiest, imbalance, sd, idle, &all_pinned);
		double_rq_unlock(this_rq, busiest);
		local_irq_restore(flags);

		if (ld_moved && this_cpu != smp_processor_id())
			resched_cpu(this_cpu);
		// Everything there is pinned: try the next busiest processor.
		if (unlikely(all_pinned)) {
			cpumask_clear_cpu((unsigned)busiest->cpu, cpus);
			if (!cpumask_empty(cpus))
				goto redo;
			goto out_balanced;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[idle]++;
		sd->nr_balance_failed++;
		if (unlikely(sd->nr_balance_failed > sd->cache_nice_tries + 2)) {
			spin_lock_irqsave(&busiest->lock, flags);
			int r = request_active_balance(busiest, this_cpu);
			task_struct *mt = r > 0 ? migration_thread_get(busiest) : nullptr;
			spin_unlock_irqrestore(&busiest->lock, flags);
			if (r < 0) {
				all_pinned = 1;
				goto out_one_pinned;
			}
			active_balance = r;
			if (mt)
				wake_migration_thread_put(mt);
			// Do not ask again at once: the push takes a while.
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance))
		sd->balance_interval = (unsigned)sd->min_interval;
	else if (sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;

	if (!ld_moved && sibling_idle_result(sd, sd_idle))
		ld_moved = -1;
	goto out;

out_balanced:
	sd->lb_balanced[idle]++;
	sd->nr_balance_failed = 0;
out_one_pinned:
	if ((all_pinned && sd->balance_interval < MAX_PINNED_INTERVAL) || sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	ld_moved = sibling_idle_result(sd, sd_idle) ? -1 : 0;
out:
	if (ld_moved)
		update_shares(sd);
	return ld_moved;
}

// The balance of one domain by a processor about to go idle, inside
// schedule with this run queue locked (the lock may be dropped on the way).
static int load_balance_newidle(int this_cpu, struct rq *this_rq, sched_domain *sd) __requires(this_rq->lock)
{
	int ld_moved = 0, sd_idle = 0, all_pinned = 0;
	cpumask *cpus = &load_balance_tmpmask[this_cpu];
	unsigned long imbalance;
	sched_group *group;
	struct rq *busiest = nullptr;

	cpumask_copy(cpus, cpu_active_mask);
	if ((sd->flags & SD_SHARE_CPUPOWER) && !test_sd_parent(sd, SD_POWERSAVINGS_BALANCE))
		sd_idle = 1;
	sd->lb_count[CPU_NEWLY_IDLE]++;

redo:
	update_shares_locked(this_rq, sd);
	group = find_busiest_group(sd, this_cpu, &imbalance, CPU_NEWLY_IDLE, &sd_idle, cpus, nullptr);
	if (!group) {
		sd->lb_nobusyg[CPU_NEWLY_IDLE]++;
		goto out_balanced;
	}
	busiest = find_busiest_queue(group, CPU_NEWLY_IDLE, imbalance, cpus);
	if (!busiest) {
		sd->lb_nobusyq[CPU_NEWLY_IDLE]++;
		goto out_balanced;
	}
	BUG_ON(busiest == this_rq);
	sd->lb_imbalance[CPU_NEWLY_IDLE] += (unsigned)imbalance;

	ld_moved = 0;
	if (rq_nr_running_snapshot(busiest) > 1) {
		(void)double_lock_balance(this_rq, busiest);
		update_rq_clock(busiest);
		ld_moved = move_tasks(this_rq, this_cpu, busiest, imbalance, sd, CPU_NEWLY_IDLE, &all_pinned);
		double_unlock_balance(this_rq, busiest);
		if (unlikely(all_pinned)) {
			cpumask_clear_cpu((unsigned)busiest->cpu, cpus);
			if (!cpumask_empty(cpus))
				goto redo;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[CPU_NEWLY_IDLE]++;
		if (sibling_idle_result(sd, sd_idle))
			return -1;
		if (sched_mc_power_savings < POWERSAVINGS_BALANCE_WAKEUP)
			return -1;
		if (sd->nr_balance_failed++ < 2)
			return -1;

		(void)double_lock_balance(this_rq, busiest);
		int r = request_active_balance(busiest, this_cpu);
		task_struct *mt = r > 0 ? migration_thread_get(busiest) : nullptr;
		double_unlock_balance(this_rq, busiest);
		if (r < 0)
			return ld_moved;
		if (mt) {
			spin_unlock(&this_rq->lock);
			wake_migration_thread_put(mt);
			spin_lock(&this_rq->lock);
		}
	} else {
		sd->nr_balance_failed = 0;
	}
	update_shares_locked(this_rq, sd);
	return ld_moved;

out_balanced:
	sd->lb_balanced[CPU_NEWLY_IDLE]++;
	if (sibling_idle_result(sd, sd_idle))
		return -1;
	sd->nr_balance_failed = 0;
	return 0;
}

// This run queue is about to run nothing: try to pull work first.
extern "C" void idle_balance(int this_cpu, struct rq *this_rq)
{
	unsigned long next_balance = jiffies + HZ;
	int pulled_task = 0;
	sched_domain *sd;

	this_rq->idle_stamp = this_rq->clock;
	if (this_rq->avg_idle < sysctl_sched_migration_cost)
		return;

	for_each_domain(this_cpu, sd) {
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (sd->flags & SD_BALANCE_NEWIDLE)
			pulled_task = load_balance_newidle(this_cpu, this_rq, sd);
		unsigned long interval = msecs_to_jiffies(sd->balance_interval);
		if (time_after(next_balance, sd->last_balance + interval))
			next_balance = sd->last_balance + interval;
		if (pulled_task) {
			this_rq->idle_stamp = 0;
			break;
		}
	}
	if (pulled_task || time_after(jiffies, this_rq->next_balance))
		this_rq->next_balance = next_balance;
}

// Run by busiest_rq's migration thread, its lock held and interrupts off:
// the task that was running there (now only queued) can move to the
// processor that asked.
extern "C" void active_load_balance(struct rq *busiest_rq, int busiest_cpu) __requires(busiest_rq->lock)
{
	int target_cpu = busiest_rq->push_cpu;
	sched_domain *sd;

	if (busiest_rq->nr_running <= 1)
		return;
	struct rq *target_rq = cpu_rq(target_cpu);
	BUG_ON(busiest_rq == target_rq);

	(void)double_lock_balance(busiest_rq, target_rq);
	update_rq_clock(busiest_rq);
	update_rq_clock(target_rq);

	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) && cpumask_test_cpu((unsigned)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (likely(sd)) {
		sd->alb_count++;
		if (move_one_task(target_rq, target_cpu, busiest_rq, sd, CPU_IDLE))
			sd->alb_pushed++;
		else
			sd->alb_failed++;
	}
	double_unlock_balance(busiest_rq, target_rq);
}

// One domain's balance once its interval has passed; having balanced,
// this processor is busy for the higher levels.
static void balance_domain_if_due(int cpu, struct rq *rq, sched_domain *sd, unsigned long interval,
				  enum cpu_idle_type *idle, int *balance)
{
	if (time_after_eq(jiffies, sd->last_balance + interval)) {
		if (load_balance(cpu, rq, sd, *idle, balance))
			*idle = CPU_NOT_IDLE;
		sd->last_balance = jiffies;
	}
}

// The periodic balance of every domain of this processor whose interval
// has passed; busy processors balance busy_factor times less often.
// A domain that serialises balances only under balancing, and not at all
// while another processor holds it.
static void rebalance_domains(int cpu, enum cpu_idle_type idle)
{
	int balance = 1;
	struct rq *rq = cpu_rq(cpu);
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;
	sched_domain *sd;

	rcu_read_lock_sched();
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;

		unsigned long interval = sd->balance_interval;
		if (idle != CPU_IDLE)
			interval *= sd->busy_factor;
		interval = msecs_to_jiffies((unsigned)interval);
		if (unlikely(!interval))
			interval = 1;
		if (interval > HZ * NR_CPUS / 10)
			interval = HZ * NR_CPUS / 10;

		if (!(sd->flags & SD_SERIALIZE)) {
			balance_domain_if_due(cpu, rq, sd, interval, &idle, &balance);
		} else if (spin_trylock(&balancing)) {
			balance_domain_if_due(cpu, rq, sd, interval, &idle, &balance);
			spin_unlock(&balancing);
		}
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
		// Another processor of the group balances the higher levels.
		if (!balance)
			break;
	}
	rcu_read_unlock_sched();
	if (likely(update_next_balance))
		rq->next_balance = next_balance;
}

// The SCHED softirq: raised by the tick once next_balance has passed.
extern "C" void run_rebalance_domains(softirq_action *h)
{
	int this_cpu = smp_processor_id();
	struct rq *this_rq = cpu_rq(this_cpu);

	rebalance_domains(this_cpu, this_rq->idle_at_tick ? CPU_IDLE : CPU_NOT_IDLE);
}
