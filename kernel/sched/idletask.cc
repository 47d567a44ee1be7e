// The idle class: it holds only the processor's idle task, which runs
// when nothing else is runnable, and is never used to queue anything.
#include "asm/stacktrace.h"
#include "kernel/sched/internal.h"
#include "vorix/printk.h"
#include "vorix/spinlock.h"

// Supplies the scheduling hooks for a processor's idle task, which is reached through rq->idle and
// not through a queue. The pick hands that task back, any task that preempts it marks it for
// rescheduling with no priority comparison, and the balancing hooks report nothing moved.
static void check_preempt_curr_idle(struct rq *rq, task_struct *p, int flags)
{
	resched_task(rq->idle);
}

static task_struct *pick_next_task_idle(struct rq *rq) __requires(rq->lock)
{
	rq->sched_goidle++;
	// The processor is going idle: its tasks no longer count as active.
	calc_load_account_idle(rq);
	// No emptiness test here, so migrate_dead_tasks skips this class; otherwise its search would
	// return the idle task instead of ending.
	return rq->idle;
}

// The idle task never sleeps: dequeuing it is a programming error.
static void dequeue_task_idle(struct rq *rq, task_struct *p, int sleep) __requires(rq->lock)
{
	// Printing happens with the lock dropped and interrupts on; it is retaken because the caller
	// expects to hold it, but the queue may have changed meanwhile.
	spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, task_struct *prev) {}
static void task_tick_idle(struct rq *rq, task_struct *curr, int queued) {}
static void set_curr_task_idle(struct rq *rq) {}

static int select_task_rq_idle(task_struct *p, int sd_flag, int flags) { return task_cpu(p); }

static unsigned long load_balance_idle(struct rq *this_rq, int this_cpu, struct rq *busiest,
				       unsigned long max_load_move, sched_domain *sd,
				       enum cpu_idle_type idle, int *all_pinned, int *this_best_prio)
{
	// The all_pinned and this_best_prio outputs stay untouched.
	return 0;
}

static int move_one_task_idle(struct rq *this_rq, int this_cpu, struct rq *busiest, sched_domain *sd,
			      enum cpu_idle_type idle)
{
	return 0;
}

static void switched_to_idle(struct rq *rq, task_struct *p, int running) __requires(rq->lock)
{
	if (running)
		resched_task(rq->curr);
	else
		check_preempt_curr(rq, p, 0);
}

static void prio_changed_idle(struct rq *rq, task_struct *p, int oldprio, int running) __requires(rq->lock)
{
	if (running) {
		// A larger number is a weaker priority: going from 100 to 120 reschedules, 120 to 100 does
		// not.
		if (p->prio > oldprio)
			resched_task(rq->curr);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static unsigned int get_rr_interval_idle(task_struct *task) { return 0; }

// With enqueue_task null, sched_idle_next must switch the idle task to SCHED_FIFO before
// activating it; CPU_DEAD restores this class only after deactivating it.
extern "C" const sched_class idle_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.load_balance = load_balance_idle,
	.move_one_task = move_one_task_idle,
	.pre_schedule = nullptr,
	.post_schedule = nullptr,
	.task_wake_up = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = get_rr_interval_idle,
	.moved_group = nullptr,
};
