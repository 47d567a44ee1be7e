// The scheduler's part of processor hot-plug: a processor gets its
// migration thread before it starts and its run queue joins the root
// domain when it is online; when it goes down its idle task runs next,
// and once it is dead every task still numbered there moves to a
// processor that remains.
#include "asm/irqflags.h"
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpuset.h"
#include "vorix/err.h"
#include "vorix/init.h"
#include "vorix/kthread.h"
#include "vorix/mm.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/sched.h"

extern "C" {
// Power-saving placement settings the domain code reads (off by default).
int sched_mc_power_savings;
int sched_smt_power_savings;
task_struct *create_migration_thread(int cpu);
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
	spin_lock(&p->pi_lock);
	spin_lock(&rq->lock);
	__setscheduler(rq, p, SCHED_FIFO, MAX_RT_PRIO - 1);
	// Nothing has read this clock since the machine stopped.
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	spin_unlock(&rq->lock);
	spin_unlock(&p->pi_lock);
}

// Moves a task of a dead processor to one it may use; the fallback may
// widen its allowed set. Retries while the chosen processor refuses.
static void move_task_off_dead_cpu(int dead_cpu, task_struct *p)
{
	for (;;) {
		int dest = select_fallback_rq(dead_cpu, p);
		unsigned long flags;
		local_irq_save(flags);
		int done = __migrate_task(p, dead_cpu, dest);
		local_irq_restore(flags);
		if (done)
			return;
	}
}

// Every task still numbered on the dead processor, queued or asleep.
static void migrate_live_tasks(int dead_cpu)
{
	task_struct *g, *p;
	read_lock(&tasklist_lock);
	do_each_thread(g, p)
	{
		if (p == current || p == cpu_rq(dead_cpu)->idle || task_cpu(p) != dead_cpu)
			continue;
		move_task_off_dead_cpu(dead_cpu, p);
	}
	while_each_thread(g, p);
	read_unlock(&tasklist_lock);
}

// With the dead queue locked: what is still queued has left the task list,
// so it is exiting.
static void migrate_dead_tasks(int dead_cpu)
{
	struct rq *rq = cpu_rq(dead_cpu);
	rq_lock_held(rq);

	while (rq->nr_running) {
		task_struct *next = nullptr;
		for (const sched_class *c = sched_class_highest; c && !next; c = c->next)
			if (c != &idle_sched_class)
				next = c->pick_next_task(rq);
		if (!next)
			break;
		next->sched_class->put_prev_task(rq, next);
		BUG_ON(!task_exit_state_hint(next));
		BUG_ON(next->state == TASK_DEAD);
		get_task_struct(next);
		spin_unlock_irq(&rq->lock);
		move_task_off_dead_cpu(dead_cpu, next);
		spin_lock_irq(&rq->lock);
		put_task_struct(next);
	}
}

// The dead processor's count of sleepers that hold the load up moves to
// a live one: only the sum counts.
static void migrate_nr_uninterruptible(struct rq *rq_src)
{
	struct rq *rq_dest = cpu_rq((int)cpumask_first(cpu_active_mask));
	unsigned long flags;

	local_irq_save(flags);
	double_rq_lock(rq_src, rq_dest);
	rq_dest->nr_uninterruptible += rq_src->nr_uninterruptible;
	rq_src->nr_uninterruptible = 0;
	double_rq_unlock(rq_src, rq_dest);
	local_irq_restore(flags);
}

static void check_root_span(struct rq *rq, int cpu) __requires(rq->lock)
{
	if (rq->rd)
		BUG_ON(!cpumask_test_cpu((unsigned)cpu, &((root_domain *)rq->rd)->span));
}

// Cleared before the reference goes: a waker that still found the thread
// holds a reference of its own.
static void forget_migration_thread(struct rq *rq)
{
	spin_lock_irq(&rq->lock);
	task_struct *mt = rq->migration_thread;
	rq->migration_thread = nullptr;
	spin_unlock_irq(&rq->lock);
	if (!mt)
		return;
	(void)kthread_stop(mt);
	put_task_struct(mt);
}

static int migration_call(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE: {
		task_struct *p = create_migration_thread(cpu);
		if (IS_ERR(p))
			return NOTIFY_BAD;
		kthread_bind(p, (unsigned)cpu);
		// The top priority: stop-machine and requesters yield to it.
		struct rq *prq;
		unsigned long rqflags;
		spin_lock_irqsave(&p->pi_lock, flags);
		task_rq_lock(p, &prq, &rqflags);
		__setscheduler(prq, p, SCHED_FIFO, MAX_RT_PRIO - 1);
		task_rq_unlock(prq, &rqflags);
		spin_unlock_irqrestore(&p->pi_lock, flags);
		get_task_struct(p);
		spin_lock_irq(&rq->lock);
		rq->migration_thread = p;
		rq->calc_load_update = calc_load_update;
		spin_unlock_irq(&rq->lock);
		break;
	}
	case CPU_ONLINE:
		wake_up_process(rq_migration_thread_unshared(rq));
		spin_lock_irqsave(&rq->lock, flags);
		check_root_span(rq, cpu);
		set_rq_online(rq);
		spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_UP_CANCELED:
		if (!rq_migration_thread_unshared(rq))
			break;
		// It must run somewhere to see that it is stopped.
		kthread_bind(rq_migration_thread_unshared(rq), cpumask_first(cpu_online_mask));
		forget_migration_thread(rq);
		break;
	case CPU_DYING:
		spin_lock_irqsave(&rq->lock, flags);
		check_root_span(rq, cpu);
		set_rq_offline(rq);
		spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DEAD:
		// The fallback choice reads the tasks' cpusets.
		cpuset_lock();
		migrate_live_tasks(cpu);
		spin_lock_irq(&rq->idle->pi_lock);
		spin_lock(&rq->lock);
		update_rq_clock(rq);
		// The idle task goes back to what it was before it ran last
		// (its nice level is left: the weight table ends at nice 19).
		deactivate_task(rq, rq->idle, 0);
		__setscheduler(rq, rq->idle, SCHED_NORMAL, 0);
		rq->idle->sched_class = &idle_sched_class;
		spin_unlock(&rq->idle->pi_lock);
		migrate_dead_tasks(cpu);
		spin_unlock_irq(&rq->lock);
		cpuset_unlock();
		migrate_nr_uninterruptible(rq);
		BUG_ON(rq_nr_running_snapshot(rq) != 0);
		spin_lock_irq(&rq->lock);
		calc_load_migrate(rq);
		// Requests that came in too late are answered: the task is
		// elsewhere now.
		while (!list_empty(&rq->migration_queue)) {
			migration_req *req = list_first_entry(&rq->migration_queue, migration_req, list);
			list_del_init(&req->list);
			spin_unlock_irq(&rq->lock);
			complete(&req->done);
			spin_lock_irq(&rq->lock);
		}
		spin_unlock_irq(&rq->lock);
		break;
	case CPU_POST_DEAD:
		forget_migration_thread(rq);
		break;
	}
	return NOTIFY_OK;
}

static notifier_block migration_notifier = {
	.notifier_call = migration_call,
	.next = nullptr,
	.priority = 10,
};

// Before the other processors start: the boot processor's migration
// thread, then the notifier for the rest.
extern "C" int __init migration_init(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	int err = migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	(void)migration_call(&migration_notifier, CPU_ONLINE, cpu);
	(void)register_cpu_notifier(&migration_notifier);
	return 0;
}
early_initcall(migration_init);
