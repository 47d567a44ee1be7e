// The scheduler's part of processor hot-plug: a run queue joins the root
// domain when its processor comes online; when a processor goes down its
// idle task runs next, and every other task there moves to a processor
// that remains.
#include "asm/irqflags.h"
#include "kernel/sched_internal.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

extern "C" {
// Power-saving placement settings the domain code reads (off by default).
int sched_mc_power_savings;
int sched_smt_power_savings;
}

// On a processor going away: its idle task leaves the memory of the task
// it last borrowed.
extern "C" void idle_task_exit(void)
{
	mm_struct *mm = current->active_mm;
	BUG_ON(cpu_online((unsigned)smp_processor_id()));
	if (mm != &init_mm)
		switch_mm(mm, &init_mm, current);
	mmdrop(mm);
}

// With the machine stopped, on the dying processor: the idle task is the
// next to run there, at the top priority, so the processor ends in it.
extern "C" void sched_idle_next(void)
{
	int this_cpu = smp_processor_id();
	struct rq *rq = cpu_rq(this_cpu);
	task_struct *p = rq->idle;
	BUG_ON(cpu_online((unsigned)this_cpu));
	spin_lock(&rq->lock);
	__setscheduler(rq, p, SCHED_FIFO, MAX_RT_PRIO - 1);
	activate_task(rq, p, 0);
	spin_unlock(&rq->lock);
}

// Moves one queued task from a dead processor to an active one it may run
// on, or to any active one (its affinity is broken then).
static void move_task_off_dead_cpu(int dead_cpu, task_struct *p)
{
	struct rq *rq = cpu_rq(dead_cpu);
	int dest = -1;
	for (unsigned c = 0; c < nr_cpu_ids && dest < 0; c++)
		if (cpu_active(c) && cpumask_test_cpu(c, &p->cpus_allowed))
			dest = (int)c;
	if (dest < 0) {
		cpumask_copy(&p->cpus_allowed, cpu_active_mask);
		p->rt.nr_cpus_allowed = cpumask_weight(cpu_active_mask);
		dest = (int)cpumask_first(cpu_active_mask);
		if (p->mm && printk_ratelimit())
			printk(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm,
			       dead_cpu);
	}
	struct rq *drq = cpu_rq(dest);
	double_rq_lock(rq, drq);
	if (task_cpu(p) == dead_cpu && p->se.on_rq) {
		deactivate_task(rq, p, 0);
		set_task_cpu(p, (unsigned)dest);
		activate_task(drq, p, 0);
		check_preempt_curr(drq, p, 0);
	} else if (task_cpu(p) == dead_cpu) {
		set_task_cpu(p, (unsigned)dest);
	}
	double_rq_unlock(rq, drq);
}

// After the processor died: every task still numbered there moves.
static void migrate_live_tasks(int dead_cpu)
{
	task_struct *g, *p;
	read_lock(&tasklist_lock);
	do_each_thread(g, p)
	{
		if (p == cpu_rq(dead_cpu)->idle || task_cpu(p) != dead_cpu)
			continue;
		move_task_off_dead_cpu(dead_cpu, p);
	}
	while_each_thread(g, p);
	read_unlock(&tasklist_lock);
}

static int sched_cpu_notify(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		spin_lock_irqsave(&rq->lock, flags);
		set_rq_online(rq);
		spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DYING:
		spin_lock_irqsave(&rq->lock, flags);
		set_rq_offline(rq);
		spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DEAD:
		migrate_live_tasks(cpu);
		// The idle task goes back to what it was before it ran last.
		spin_lock_irqsave(&rq->lock, flags);
		deactivate_task(rq, rq->idle, 0);
		rq->idle->static_prio = MAX_PRIO;
		__setscheduler(rq, rq->idle, SCHED_NORMAL, 0);
		rq->idle->sched_class = &idle_sched_class;
		calc_load_migrate(rq);
		spin_unlock_irqrestore(&rq->lock, flags);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block sched_cpu_nb = {
	.notifier_call = sched_cpu_notify,
	.next = nullptr,
	.priority = 10,
};

// Before the other processors start; the boot processor's queue is online
// already.
static int __init migration_init(void)
{
	unsigned long flags;
	struct rq *rq = cpu_rq(smp_processor_id());
	spin_lock_irqsave(&rq->lock, flags);
	set_rq_online(rq);
	spin_unlock_irqrestore(&rq->lock, flags);
	(void)register_cpu_notifier(&sched_cpu_nb);
	return 0;
}
early_initcall(migration_init);
