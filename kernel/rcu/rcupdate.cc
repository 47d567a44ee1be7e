// The blocking waits on tree RCU, and the switch-on at start-up. Readers
// do nothing: the kernel is not preemptible, so code that does not sleep
// cannot be in a quiescent state.
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"

extern "C" {
int rcu_scheduler_active;

void __rcu_read_lock(void) { barrier(); }
void __rcu_read_unlock(void) { barrier(); }
}

struct rcu_synchronize {
	rcu_head head;
	struct completion completion;
};

extern "C" void wakeme_after_rcu(rcu_head *head)
{
	rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
	complete(&rcu->completion);
}

// A single processor passes a quiescent state by the mere call.
static void wait_rcu_gp(void (*crf)(rcu_head *, void (*)(rcu_head *)))
{
	rcu_synchronize rcu;

	if (num_online_cpus() == 1)
		return;
	init_completion(&rcu.completion);
	crf(&rcu.head, wakeme_after_rcu);
	wait_for_completion(&rcu.completion);
}

extern "C" void synchronize_sched(void) { wait_rcu_gp(call_rcu_sched); }
extern "C" void synchronize_rcu(void) { synchronize_sched(); }
extern "C" void synchronize_rcu_bh(void) { wait_rcu_gp(call_rcu_bh); }
// synchronize_rcu_expedited is the scheduler's expedited grace period
// (kernel/sched/migrate.cc).

extern "C" void rcu_scheduler_starting(void)
{
	WARN_ON_AT(num_online_cpus() != 1, "kernel/rcupdate", __LINE__);
	WARN_ON_AT(nr_context_switches() > 0, "kernel/rcupdate", __LINE__);
	rcu_scheduler_active = 1;
}
