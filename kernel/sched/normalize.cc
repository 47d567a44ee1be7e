// The system-request key's "nice all real-time tasks": every user task back
// to the normal policy, and no negative nice.
#include "kernel/sched/internal.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/sysrq.h"

// p and its queue are locked and its clock refreshed by the caller.
static void normalize_task(rq *rq, task_struct *p) __requires(p->pi_lock, rq->lock)
{
	int on_rq = p->se.on_rq;
	if (on_rq)
		deactivate_task(rq, p, 0);
	__setscheduler(rq, p, SCHED_NORMAL, 0);
	if (on_rq) {
		activate_task(rq, p, 0);
		resched_task(rq_curr(rq));
	}
}

extern "C" void normalize_rt_tasks(void)
{
	task_struct *g, *p;
	unsigned long flags;
	read_lock_irqsave(&tasklist_lock, flags);
	do_each_thread(g, p) {
		// Kernel threads keep the policies their owners gave them.
		if (!task_mm_hint(p))
			continue;
		p->se.exec_start = 0;
		p->se.wait_start = 0;
		p->se.sleep_start = 0;
		p->se.block_start = 0;
		if (!rt_task(p)) {
			if (TASK_NICE(p) < 0)
				set_user_nice(p, 0);
			continue;
		}
		spin_lock(&p->pi_lock);
		unsigned long rqflags;
		rq *rq;
		task_rq_lock(p, &rq, &rqflags);
		update_rq_clock(rq);
		normalize_task(rq, p);
		task_rq_unlock(rq, &rqflags);
		spin_unlock(&p->pi_lock);
	} while_each_thread(g, p);
	read_unlock_irqrestore(&tasklist_lock, flags);
}
