// Stand-ins for scheduler entry points whose Parts are not built yet.
// There is no real-time class, so policy and priority changes are checked
// and accepted but leave the task in the fair class; with one processor a
// new affinity needs no migration.
#include "asm/irqflags.h"
#include "vorix/bottom_half.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/preempt.h"
#include "vorix/sched.h"

static int check_policy(int policy, const sched_param *param)
{
	policy &= ~SCHED_RESET_ON_FORK;
	if (policy != SCHED_FIFO && policy != SCHED_RR && policy != SCHED_NORMAL && policy != SCHED_BATCH &&
	    policy != SCHED_IDLE)
		return -EINVAL;
	if (param->sched_priority < 0 || param->sched_priority > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	if ((policy == SCHED_FIFO || policy == SCHED_RR) != (param->sched_priority != 0))
		return -EINVAL;
	return 0;
}

extern "C" {
int sched_setscheduler(task_struct *p, int policy, const sched_param *param) { return check_policy(policy, param); }
int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
	return check_policy(policy, param);
}
void set_user_nice(task_struct *p, long nice) {}

int set_cpus_allowed_ptr(task_struct *p, const cpumask *new_mask)
{
	bool any_online = false;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, new_mask) && cpu_online(cpu))
			any_online = true;
	if (!any_online)
		return -EINVAL;
	cpumask_copy(&p->cpus_allowed, new_mask);
	p->rt.nr_cpus_allowed = cpumask_weight(new_mask);
	return 0;
}

// For softirq threads: yield between pieces of work without running the
// pending softirqs inline.
int cond_resched_softirq_context(void)
{
	WARN_ON_ONCE_AT(!softirq_count() && !(current->extra_flags & PFE_SOFTIRQ), "kernel/sched", 7370);
	if (softirq_preemption && (current->extra_flags & PFE_SOFTIRQ) && need_resched() &&
	    system_state == SYSTEM_RUNNING) {
		local_irq_disable();
		_local_bh_enable();
		local_irq_enable();
		_cond_resched();
		local_bh_disable();
		return 1;
	}
	return 0;
}
}
