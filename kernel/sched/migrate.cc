// Migration threads: every processor runs "migration/N" at the top
// real-time priority, which moves tasks its requester cannot move itself
// (a running task whose allowed set no longer holds its processor, the
// running task of a busy processor during active balancing), and answers
// the per-processor step of the expedited scheduler grace period.
#include "asm/irqflags.h"
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// States of a grace-period request (a request without a task).
#define RCU_MIGRATION_IDLE 0
#define RCU_MIGRATION_NEED_QS 1
#define RCU_MIGRATION_GOT_QS 2
#define RCU_MIGRATION_MUST_SYNC 3

extern "C" int migrate_task(task_struct *p, int dest_cpu, migration_req *req)
{
	struct rq *rq = task_rq(p);

	if (!p->se.on_rq && !task_running(rq, p))
		return 0;
	init_completion(&req->done);
	req->task = p;
	req->dest_cpu = dest_cpu;
	list_add(&req->list, &rq->migration_queue);
	return 1;
}

// The reference is taken under the lock hot-plug clears the thread under
// before dropping its own.
extern "C" task_struct *migration_thread_get(struct rq *rq)
{
	task_struct *mt = rq->migration_thread;
	// Only a processor that is not up yet, or is gone, lacks one, and
	// nothing is queued there.
	BUG_ON(!mt);
	get_task_struct(mt);
	return mt;
}

extern "C" void wake_migration_thread_put(task_struct *mt)
{
	wake_up_process(mt);
	put_task_struct(mt);
}

extern "C" void wake_migration_thread(struct rq *rq)
{
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	task_struct *mt = migration_thread_get(rq);
	spin_unlock_irqrestore(&rq->lock, flags);
	wake_migration_thread_put(mt);
}

extern "C" int __migrate_task(task_struct *p, int src_cpu, int dest_cpu)
{
	int ret = 0;

	if (unlikely(!cpu_active((unsigned)dest_cpu)))
		return ret;
	struct rq *rq_src = cpu_rq(src_cpu), *rq_dest = cpu_rq(dest_cpu);
	double_rq_lock(rq_src, rq_dest);
	// Moved meanwhile, or being placed by a wake-up right now (which
	// chooses an online, allowed processor itself): nothing to do here.
	if (task_cpu(p) != src_cpu || (READ_ONCE(p->state) & TASK_WAKING))
		goto done;
	if (!cpumask_test_cpu((unsigned)dest_cpu, &p->cpus_allowed))
		goto fail;
	if (p->se.on_rq) {
		deactivate_task(rq_src, p, 0);
		set_task_cpu(p, (unsigned)dest_cpu);
		activate_task(rq_dest, p, 0);
		check_preempt_curr(rq_dest, p, 0);
	} else {
		set_task_cpu(p, (unsigned)dest_cpu);
	}
done:
	ret = 1;
fail:
	double_rq_unlock(rq_src, rq_dest);
	return ret;
}

static int migration_thread(void *data)
{
	int cpu = (int)(long)data;
	struct rq *rq = cpu_rq(cpu);

	BUG_ON(rq_migration_thread_unshared(rq) != current);
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		spin_lock_irq(&rq->lock);
		if (!cpu_online((unsigned)cpu)) {
			spin_unlock_irq(&rq->lock);
			break;
		}
		if (rq->active_balance) {
			active_load_balance(rq, cpu);
			rq->active_balance = 0;
		}
		if (list_empty(&rq->migration_queue)) {
			spin_unlock_irq(&rq->lock);
			schedule();
			set_current_state(TASK_INTERRUPTIBLE);
			continue;
		}
		migration_req *req = list_first_entry(&rq->migration_queue, migration_req, list);
		list_del_init(&req->list);
		if (req->task) {
			spin_unlock(&rq->lock);
			(void)__migrate_task(req->task, cpu, req->dest_cpu);
		} else if (likely(cpu == smp_processor_id())) {
			req->dest_cpu = RCU_MIGRATION_GOT_QS;
			spin_unlock(&rq->lock);
		} else {
			req->dest_cpu = RCU_MIGRATION_MUST_SYNC;
			spin_unlock(&rq->lock);
			static bool warned;
			if (!warned) {
				warned = true;
				WARN_AT(true, "kernel/sched", 7923, "migration_thread() on CPU %d, expected %d\n",
					smp_processor_id(), cpu);
			}
		}
		local_irq_enable();
		complete(&req->done);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

extern "C" task_struct *create_migration_thread(int cpu)
{
	return kthread_create(migration_thread, (void *)(long)cpu, "migration/%d", cpu);
}

extern "C" int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask)
{
	migration_req req;
	cpumask_t dest;
	unsigned long flags;
	int ret = 0;

	// task_rq_lock waits out a wake-up in progress.
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	if (!cpumask_and(&dest, cpu_active_mask, new_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if (unlikely((p->flags & PF_THREAD_BOUND) && p != current && !cpumask_equal(new_mask, &p->cpus_allowed))) {
		ret = -EINVAL;
		goto out;
	}
	if (p->sched_class->set_cpus_allowed) {
		p->sched_class->set_cpus_allowed(p, new_mask);
	} else {
		cpumask_copy(&p->cpus_allowed, new_mask);
		p->rt.nr_cpus_allowed = (int)cpumask_weight(new_mask);
	}
	if (cpumask_test_cpu((unsigned)task_cpu(p), new_mask))
		goto out;

	if (migrate_task(p, (int)cpumask_first(&dest), &req)) {
		task_rq_unlock(rq, &flags);
		wake_migration_thread(rq);
		wait_for_completion(&req.done);
		return 0;
	}
out:
	task_rq_unlock(rq, &flags);
	return ret;
}

// ---- The expedited scheduler grace period ----

static migration_req rcu_migration_req[NR_CPUS];
static DEFINE_MUTEX(rcu_sched_expedited_mutex);
static long synchronize_sched_expedited_count;
static int rcu_expedited_state = -1;

extern "C" int rcu_expedited_torture_stats(char *page)
{
	int cnt = sprintf(page, "state: %d /", rcu_expedited_state);
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			cnt += sprintf(&page[cnt], " %d:%d", cpu, rcu_migration_req[cpu].dest_cpu);
	cnt += sprintf(&page[cnt], "\n");
	return cnt;
}

// Every online processor's migration thread runs once: each has passed
// through the scheduler since the call began.
extern "C" void synchronize_sched_expedited(void)
{
	bool need_full_sync = false;
	int trycount = 0;

	smp_mb();
	long snap = READ_ONCE(synchronize_sched_expedited_count) + 1;
	get_online_cpus();
	while (!mutex_trylock(&rcu_sched_expedited_mutex)) {
		put_online_cpus();
		if (trycount++ < 10) {
			udelay((unsigned long)trycount * num_online_cpus());
		} else {
			synchronize_sched();
			return;
		}
		if (READ_ONCE(synchronize_sched_expedited_count) - snap > 0) {
			smp_mb();
			return;
		}
		get_online_cpus();
	}

	rcu_expedited_state = -2;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		struct rq *rq = cpu_rq((int)cpu);
		migration_req *req = &rcu_migration_req[cpu];
		unsigned long flags;
		init_completion(&req->done);
		req->task = nullptr;
		req->dest_cpu = RCU_MIGRATION_NEED_QS;
		spin_lock_irqsave(&rq->lock, flags);
		list_add(&req->list, &rq->migration_queue);
		spin_unlock_irqrestore(&rq->lock, flags);
		wake_migration_thread(rq);
	}
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		rcu_expedited_state = (int)cpu;
		migration_req *req = &rcu_migration_req[cpu];
		struct rq *rq = cpu_rq((int)cpu);
		unsigned long flags;
		wait_for_completion(&req->done);
		spin_lock_irqsave(&rq->lock, flags);
		if (unlikely(req->dest_cpu == RCU_MIGRATION_MUST_SYNC))
			need_full_sync = true;
		req->dest_cpu = RCU_MIGRATION_IDLE;
		spin_unlock_irqrestore(&rq->lock, flags);
	}
	rcu_expedited_state = -1;
	WRITE_ONCE(synchronize_sched_expedited_count, synchronize_sched_expedited_count + 1);
	mutex_unlock(&rcu_sched_expedited_mutex);
	put_online_cpus();
	if (need_full_sync)
		synchronize_sched();
}

// Readers are non-preemptible here: the scheduler's grace period covers them.
extern "C" void synchronize_rcu_expedited(void) { synchronize_sched_expedited(); }
