// Scheduler start-up on the boot processor and the idle tasks: each
// processor has exactly one, which runs when nothing else is runnable and
// is never queued in any class.
#include "kernel/sched/internal.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/interrupt.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/spinlock.h"


// A run queue not attached to a domain's root (at start-up) is in the default root.
static root_domain *root_of(struct rq *rq) __requires(rq->lock) { return rq->rd ? (root_domain *)rq->rd : &def_root_domain; }

extern "C" void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu((unsigned)rq->cpu, &root_of(rq)->online);
	rq->online = 1;
	for (const sched_class *c = sched_class_highest; c; c = c->next)
		if (c->rq_online)
			c->rq_online(rq);
}

extern "C" void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	for (const sched_class *c = sched_class_highest; c; c = c->next)
		if (c->rq_offline)
			c->rq_offline(rq);
	cpumask_clear_cpu((unsigned)rq->cpu, &root_of(rq)->online);
	rq->online = 0;
}

// Makes the task the processor's idle task: current there, on no queue.
extern "C" void init_idle(task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	spin_lock_irqsave(&rq->lock, flags);
	__sched_fork(idle);
	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock();

	cpumask_clear(&idle->cpus_allowed);
	cpumask_set_cpu((unsigned)cpu, &idle->cpus_allowed);
	idle->se.cfs_rq = &rq->cfs;
	idle->se.parent = nullptr;
	idle->rt.rt_rq = &rq->rt;
	task_thread_info(idle)->cpu = (u32)cpu;

	rq->curr = rq->idle = idle;
	idle->oncpu = 1;
	spin_unlock_irqrestore(&rq->lock, flags);

	task_thread_info(idle)->preempt_count = 0;
	idle->sched_class = &idle_sched_class;
}

// The boot task has started the first threads: from now on it only idles.
extern "C" void init_idle_bootup_task(task_struct *idle) { idle->sched_class = &idle_sched_class; }

// The boot root domain: processors outside any partition belong to it.
static void init_defrootdomain(void)
{
	init_rootdomain(&def_root_domain);
	atomic_set(&def_root_domain.refcount, 1);
}

// No processor runs the queue yet: its fields need no lock.
static void __init init_rq(struct rq *rq, int i) __no_lock_analysis
{
	__raw_spin_lock_init(&rq->lock, "&rq->lock", nullptr);
	rq->nr_running = 0;
	rq->calc_load_active = 0;
	rq->calc_load_update = jiffies + LOAD_FREQ;
	init_cfs_rq(&rq->cfs, rq);
	rq->cfs.shares = NICE_0_LOAD;
	INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
	list_add(&rq->cfs.leaf_cfs_rq_list, &rq->leaf_cfs_rq_list);
	INIT_LIST_HEAD(&rq->leaf_rt_rq_list);
	init_rt_rq(&rq->rt, rq);
	rq->rt.tg = &init_task_group;
	list_add(&rq->rt.leaf_rt_rq_list, &rq->leaf_rt_rq_list);
	for (int j = 0; j < CPU_LOAD_IDX_MAX; j++)
		rq->cpu_load[j] = 0;
	rq->sd = nullptr;
	rq->rd = nullptr;
	rq->post_schedule = 0;
	rq->active_balance = 0;
	rq->next_balance = jiffies;
	rq->push_cpu = 0;
	rq->cpu = i;
	rq->online = 0;
	rq->migration_thread = nullptr;
	rq->idle_stamp = 0;
	rq->avg_idle = 2 * (u64)sysctl_sched_migration_cost;
	INIT_LIST_HEAD(&rq->migration_queue);
	init_rq_hrtick(rq);
	atomic_set(&rq->nr_iowait, 0);
}

extern "C" void __init sched_init(void)
{
	for (int i = 0; i < NR_CPUS; i++)
		init_rq(cpu_rq(i), i);

	init_defrootdomain();
	init_sched_groups();
	init_sched_rt_bandwidth();
	// Every run queue starts in the default root; building the domains
	// attaches them to their own.
	for (int i = 0; i < NR_CPUS; i++)
		rq_attach_root(cpu_rq(i), &def_root_domain);
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	set_load_weight(&init_task);
	init_task.preempt_notifiers.first = nullptr;
	task_thread_info(&init_task)->task = &init_task;

	// The boot task becomes this processor's idle task, but runs as an
	// ordinary fair task until it has started the first threads.
	init_idle(current, smp_processor_id());
	calc_load_update = jiffies + LOAD_FREQ;
	current->sched_class = &fair_sched_class;

	scheduler_running = 1;
}

// After the other processors are up: the domains of every active
// processor that is not isolated, the hot-plug hooks, and the
// granularities scaled to the processors online.
extern "C" void __init sched_init_smp(void)
{
	static notifier_block update_runtime_nb = {
		.notifier_call = update_runtime,
		.next = nullptr,
		.priority = 0,
	};
	static notifier_block hotplug_hrtick_nb = {
		.notifier_call = hotplug_hrtick,
		.next = nullptr,
		.priority = 0,
	};
	cpumask_t non_isolated_cpus;

	get_online_cpus();
	mutex_lock(&sched_domains_mutex);
	(void)arch_init_sched_domains(cpu_active_mask);
	cpumask_andnot(&non_isolated_cpus, cpu_possible_mask, &cpu_isolated_map);
	if (cpumask_empty(&non_isolated_cpus))
		cpumask_set_cpu((unsigned)smp_processor_id(), &non_isolated_cpus);
	mutex_unlock(&sched_domains_mutex);
	put_online_cpus();

	(void)register_cpu_notifier(&update_runtime_nb);
	(void)register_cpu_notifier(&hotplug_hrtick_nb);
	register_sched_domains_hotplug();

	// The first thread leaves the isolated processors alone.
	if (set_cpus_allowed_ptr(current, &non_isolated_cpus) < 0)
		BUG();
	update_sysctl();
}
