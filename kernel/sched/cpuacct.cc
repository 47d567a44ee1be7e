// The "cpuacct" controller: run time charged by the scheduler to the
// task's group and every ancestor, per processor, and user and system time.
#include "kernel/sched/internal.h"
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/time.h"

// Charges run time and tick time to a task's group and all of its ancestors, so a group's figures
// include its descendants. The scheduler enters through cpuacct_charge and cpuacct_update_stats,
// which walk the parent links under RCU; the cgroup files read the sums back. Run time has one
// slot per processor guarded by that processor's run-queue lock, while user and system time share
// one atomic counter each across processors. The enum values index both the counters and
// cpuacct_stat_desc, so their orders must agree.
enum { CPUACCT_STAT_USER, CPUACCT_STAT_SYSTEM, CPUACCT_STAT_NSTATS };

struct cpuacct {
	cgroup_subsys_state css;
	u64 cpuusage[NR_CPUS];	/* nanoseconds, under each processor's run-queue lock */
	u64 stat[CPUACCT_STAT_NSTATS];	/* cputime, updated atomically */
	// Null at the root, which ends the upward walks.
	cpuacct *parent;
};

static inline cpuacct *cgroup_ca(cgroup *cgrp)
{
	return container_of(cgroup_css(cgrp, cpuacct_subsys_id), cpuacct, css);
}

static inline cpuacct *task_ca(task_struct *tsk)
{
	return container_of(task_subsys_state(tsk, cpuacct_subsys_id), cpuacct, css);
}

static cgroup_subsys_state *cpuacct_create(cgroup_subsys *, cgroup *cgrp)
{
	// Zeroed memory gives counters that start at 0 and a null parent for the root group.
	auto *ca = (cpuacct *)kzalloc(sizeof(cpuacct), GFP_KERNEL);
	if (!ca)
		return ERR_PTR(-ENOMEM);
	if (cgrp->parent)
		ca->parent = cgroup_ca(cgrp->parent);
	return &ca->css;
}

static void cpuacct_destroy(cgroup_subsys *, cgroup *cgrp) { kfree(cgroup_ca(cgrp)); }

static u64 cpuacct_cpuusage_read(cpuacct *ca, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	u64 data = ca->cpuusage[cpu];
	spin_unlock_irqrestore(&rq->lock, flags);
	return data;
}

static void cpuacct_cpuusage_write(cpuacct *ca, int cpu, u64 val)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	// Without the lock, a concurrent charge could add to the old value and store it back over val.
	spin_lock_irqsave(&rq->lock, flags);
	ca->cpuusage[cpu] = val;
	spin_unlock_irqrestore(&rq->lock, flags);
}

static u64 cpuusage_read(cgroup *cgrp, cftype *)
{
	cpuacct *ca = cgroup_ca(cgrp);
	u64 total = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_present(cpu))
			total += cpuacct_cpuusage_read(ca, (int)cpu);
	return total;
}

static int cpuusage_write(cgroup *cgrp, cftype *, u64 reset)
{
	// Only 0 is accepted, as a reset. It clears this group's run time alone: ancestors,
	// descendants and the stat counters keep theirs.
	if (reset)
		return -EINVAL;
	cpuacct *ca = cgroup_ca(cgrp);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_present(cpu))
			cpuacct_cpuusage_write(ca, (int)cpu, 0);
	return 0;
}

static int cpuacct_percpu_seq_read(cgroup *cgrp, cftype *, seq_file *m)
{
	cpuacct *ca = cgroup_ca(cgrp);
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_present(cpu))
			seq_printf(m, "%llu ", (unsigned long long)cpuacct_cpuusage_read(ca, (int)cpu));
	seq_putc(m, '\n');
	return 0;
}

static const char *const cpuacct_stat_desc[] = {"user", "system"};

static int cpuacct_stats_show(cgroup *cgrp, cftype *, cgroup_map_cb *cb)
{
	cpuacct *ca = cgroup_ca(cgrp);
	for (int i = 0; i < CPUACCT_STAT_NSTATS; i++) {
		u64 val = __atomic_load_n(&ca->stat[i], __ATOMIC_RELAXED);
		cb->fill(cb, cpuacct_stat_desc[i], (u64)jiffies_to_clock_t((unsigned long)val));
	}
	return 0;
}

static constinit cftype files[] = {
	{.name = "usage", .read_u64 = cpuusage_read, .write_u64 = cpuusage_write},
	{.name = "usage_percpu", .read_seq_string = cpuacct_percpu_seq_read},
	{.name = "stat", .read_map = cpuacct_stats_show},
};

static int cpuacct_populate(cgroup_subsys *ss, cgroup *cgrp)
{
	return cgroup_add_files(cgrp, ss, files, (int)ARRAY_SIZE(files));
}

extern "C" {
// Called with the task's run-queue lock held.
void cpuacct_charge(task_struct *tsk, u64 cputime)
{
	if (unlikely(!cpuacct_subsys.active))
		return;
	int cpu = task_cpu(tsk);
	rcu_read_lock();
	// A charge of 5 ms to a group two levels below the root adds 5 ms to three counters.
	for (cpuacct *ca = task_ca(tsk); ca; ca = ca->parent)
		ca->cpuusage[cpu] += cputime;
	rcu_read_unlock();
}

void cpuacct_update_stats(task_struct *tsk, int idx, cputime_t val)
{
	if (unlikely(!cpuacct_subsys.active))
		return;
	rcu_read_lock();
	// Ticks on several processors can hit the same counter, so the add is atomic; relaxed order is
	// enough because no other data depends on it.
	for (cpuacct *ca = task_ca(tsk); ca; ca = ca->parent)
		__atomic_fetch_add(&ca->stat[idx], (u64)val, __ATOMIC_RELAXED);
	rcu_read_unlock();
}

cgroup_subsys cpuacct_subsys = {
	.create = cpuacct_create,
	.destroy = cpuacct_destroy,
	.populate = cpuacct_populate,
	.subsys_id = cpuacct_subsys_id,
	.name = "cpuacct",
};
}
