// Exec-time placement: the new program starts on the processor the
// task's class prefers, moved there by this processor's migration thread.
#include "kernel/sched/internal.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/preempt.h"

// At exec the task's memory is smallest, so moving is cheapest.
extern "C" void sched_exec(void)
{
	task_struct *p = current;
	migration_req req;
	unsigned long flags;

	preempt_disable();
	int this_cpu = smp_processor_id();
	int dest_cpu = p->sched_class->select_task_rq(p, SD_BALANCE_EXEC, 0);
	preempt_enable();
	if (dest_cpu == this_cpu)
		return;

	struct rq *rq;

	task_rq_lock(p, &rq, &flags);
	// Until its migration thread runs a processor moves nothing.
	if (!cpumask_test_cpu((unsigned)dest_cpu, &p->cpus_allowed) || unlikely(!cpu_active((unsigned)dest_cpu)) ||
	    !rq->migration_thread) {
		task_rq_unlock(rq, &flags);
		return;
	}
	if (migrate_task(p, dest_cpu, &req)) {
		task_rq_unlock(rq, &flags);
		wake_migration_thread(rq);
		wait_for_completion(&req.done);
		return;
	}
	task_rq_unlock(rq, &flags);
}
