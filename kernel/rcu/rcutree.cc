// Tree RCU with two flavours side by side: the scheduler flavour, whose
// quiescent states are context switches, user mode and idle, and the
// bottom-half flavour, which also counts leaving softirq processing. A
// grace period ends when every taking-part processor has cleared its bit
// in the root node; each processor's callbacks move one segment at every
// grace-period end it notices, and run in the RCU softirq when done.
#include "asm/irqflags.h"
#include "kernel/rcu/rcutree_internal.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/mutex.h"
#include "vorix/nmi.h"
#include "vorix/notifier.h"
#include "vorix/preempt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcutree."

extern "C" {
rcu_state rcu_sched_state;
rcu_state rcu_bh_state;
rcu_data rcu_sched_data[NR_CPUS];
rcu_data rcu_bh_data[NR_CPUS];

// Callbacks per softirq run, and the queue lengths that lift and restore
// that limit.
int blimit = 10;
int qhimark = 10000;
int qlowmark = 100;
}
module_param(blimit, int, 0);
module_param(qhimark, int, 0);
module_param(qlowmark, int, 0);

static inline void note_qs(rcu_data *rdp)
{
	rdp->qs_completed = rdp->completed;
	barrier();
	rdp->qs_passed = 1;
}

extern "C" void rcu_sched_qs(int cpu) { note_qs(&rcu_sched_data[cpu]); }
extern "C" void rcu_bh_qs(int cpu) { note_qs(&rcu_bh_data[cpu]); }

static inline bool cpu_has_callbacks_ready_to_invoke(const rcu_data *rdp)
{
	return rdp->cb_tail[RCU_DONE_TAIL] != &rdp->cb_list;
}

// Callbacks beyond the done segment and nothing in progress to end them.
static inline bool cpu_needs_another_gp(rcu_state *rsp, const rcu_data *rdp)
{
	return *rdp->cb_tail[RCU_DONE_TAIL] && !rcu_gp_in_progress(rsp);
}

// A processor only compares it with the count it last saw: a stale one
// delays its next forcing request by one callback.
static inline unsigned long force_count_snapshot(const rcu_state *rsp) __no_lock_analysis
{
	return READ_ONCE(rsp->force_count);
}

static inline bool force_time_passed(const rcu_state *rsp)
{
	return time_after(jiffies, (unsigned long)READ_ONCE(rsp->force_at));
}

// A grace period this processor has not noticed ended.
static void __rcu_process_gp_end(rcu_node *rnp, rcu_data *rdp) __requires(rnp->lock)
{
	if (rdp->completed != rnp->gp_completed) {
		rdp->cb_tail[RCU_DONE_TAIL] = rdp->cb_tail[RCU_WAIT_TAIL];
		rdp->cb_tail[RCU_WAIT_TAIL] = rdp->cb_tail[RCU_NEXT_READY_TAIL];
		rdp->cb_tail[RCU_NEXT_READY_TAIL] = rdp->cb_tail[RCU_NEXT_TAIL];
		rdp->completed = rnp->gp_completed;
	}
}

// A busy node never delays the fast paths: they only try its lock.
static void rcu_process_gp_end(rcu_data *rdp)
{
	unsigned long flags;
	rcu_node *rnp = rdp->node;

	local_irq_save(flags);
	if (rdp->completed == READ_ONCE(rnp->gp_completed) || !spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	__rcu_process_gp_end(rnp, rdp);
	spin_unlock_irqrestore(&rnp->lock, flags);
}

static void __note_new_gpnum(rcu_node *rnp, rcu_data *rdp) __requires(rnp->lock)
{
	if (rdp->gp_number != rnp->gp_started) {
		rdp->qs_pending = 1;
		rdp->qs_passed = 0;
		rdp->gp_number = rnp->gp_started;
	}
}

// True when a grace period started that this processor has not noted.
static bool check_for_new_grace_period(rcu_state *rsp, rcu_data *rdp)
{
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	if (rdp->gp_number != READ_ONCE(rsp->gp_started)) {
		rcu_node *rnp = rdp->node;
		if (rdp->gp_number != READ_ONCE(rnp->gp_started) && spin_trylock(&rnp->lock)) {
			__note_new_gpnum(rnp, rdp);
			spin_unlock(&rnp->lock);
		}
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

// rnp is the root, locked with flags saved; releases it.
static void rcu_start_gp(rcu_state *rsp, rcu_node *rnp, unsigned long flags) __releases(rnp->lock)
{
	rcu_data *rdp = rsp->rda[smp_processor_id()];

	if (!cpu_needs_another_gp(rsp, rdp)) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}

	rsp->gp_started++;
	WARN_ON_ONCE_AT(rsp->force_state == RCU_GP_INIT, "kernel/rcutree", __LINE__);
	rsp->force_state = RCU_GP_INIT;
	rsp->force_at = (long)(jiffies + RCU_JIFFIES_TILL_FORCE_QS);

	WARN_ON_ONCE_AT(rnp->qs_mask, "kernel/rcutree", __LINE__);
	rnp->qs_mask = rnp->qs_mask_init;
	rnp->gp_started = rsp->gp_started;
	rnp->gp_completed = rsp->gp_completed;
	rsp->force_state = RCU_SAVE_COMPLETED;

	// This processor knows exactly when the grace period began: all it
	// has queued can wait for this one.
	__rcu_process_gp_end(rnp, rdp);
	rdp->cb_tail[RCU_NEXT_READY_TAIL] = rdp->cb_tail[RCU_NEXT_TAIL];
	rdp->cb_tail[RCU_WAIT_TAIL] = rdp->cb_tail[RCU_NEXT_TAIL];
	__note_new_gpnum(rnp, rdp);

	spin_unlock_irqrestore(&rnp->lock, flags);
}

// Root lock held, every processor reported: the grace period is over.
static void rcu_report_qs_rsp(rcu_state *rsp, rcu_node *rnp, unsigned long flags) __releases(rnp->lock)
{
	WARN_ON_ONCE_AT(!rcu_gp_in_progress(rsp), "kernel/rcutree", __LINE__);
	rsp->force_state = RCU_GP_IDLE;
	__atomic_store_n(&rsp->gp_completed, rsp->gp_started, __ATOMIC_RELEASE);
	rcu_start_gp(rsp, rnp, flags);
}

// Releases the node's lock. The tree has one node, so rnp is the root the
// grace period ends on.
static void cpu_quiet_msk(unsigned long mask, rcu_state *rsp, rcu_node *rnp, unsigned long flags)
	__releases(rnp->lock)
{
	if (!(rnp->qs_mask & mask)) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rnp->qs_mask &= ~mask;
	if (rnp->qs_mask) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rcu_report_qs_rsp(rsp, rnp, flags);
}

static void rcu_report_qs(rcu_state *rsp, rcu_data *rdp, long lastcomp)
{
	unsigned long flags;
	rcu_node *rnp = rdp->node;

	spin_lock_irqsave(&rnp->lock, flags);
	// Noted for an older grace period, or before this processor saw the
	// current one start (a grace period can start between the caller's
	// new-grace-period check and this lock, and the tag alone would pass
	// a quiescent state older than it): a new one is needed.
	if (lastcomp != rsp->gp_completed || rdp->gp_number != rnp->gp_started) {
		rdp->qs_passed = 0;
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grp_bit;
	if (!(rnp->qs_mask & mask)) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rdp->qs_pending = 0;
	// This grace period cannot end before this report: what is queued
	// now can wait for the next one.
	rdp->cb_tail[RCU_NEXT_READY_TAIL] = rdp->cb_tail[RCU_NEXT_TAIL];
	cpu_quiet_msk(mask, rsp, rnp, flags);
}

static void rcu_check_quiescent_state(rcu_state *rsp, rcu_data *rdp)
{
	if (check_for_new_grace_period(rsp, rdp))
		return;
	if (!rdp->qs_pending || !rdp->qs_passed)
		return;
	rcu_report_qs(rsp, rdp, rdp->qs_completed);
}

// Asks the processors that still owe a quiescent state to reschedule;
// offline ones are in one already and are reported here.
static void rcu_force_pass(rcu_state *rsp, long force_gp)
{
	unsigned long flags, mask = 0;
	rcu_node *rnp = rcu_get_root(rsp);

	spin_lock_irqsave(&rnp->lock, flags);
	if (rsp->gp_completed != force_gp) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	for (int cpu = rnp->grp_lo; cpu <= rnp->grp_hi; cpu++) {
		unsigned long bit = 1UL << (cpu - rnp->grp_lo);
		if (!(rnp->qs_mask & bit))
			continue;
		rcu_data *rdp = rsp->rda[cpu];
		if (!cpu_online((unsigned)cpu)) {
			rdp->offline_reports++;
			mask |= bit;
		} else if (!rdp->preemptible) {
			if (cpu != smp_processor_id())
				smp_send_reschedule(cpu);
			else
				set_tsk_need_resched(current);
			rdp->resched_ipis++;
		}
	}
	if (mask && rsp->gp_completed == force_gp)
		cpu_quiet_msk(mask, rsp, rnp, flags);
	else
		spin_unlock_irqrestore(&rnp->lock, flags);
}

static void force_quiescent_state(rcu_state *rsp, int relaxed)
{
	unsigned long flags;
	rcu_node *rnp = rcu_get_root(rsp);

	if (!rcu_gp_in_progress(rsp))
		return;
	local_irq_save(flags);
	if (!spin_trylock(&rsp->force_lock)) {
		local_irq_restore(flags);
		__atomic_fetch_add(&rsp->force_lost, 1UL, __ATOMIC_RELAXED);
		return;
	}
	if (relaxed && !force_time_passed(rsp))
		goto unlock_ret;

	rsp->force_count++;
	{
		spin_lock(&rnp->lock);
		long lastcomp = rsp->gp_completed;
		u8 signaled = rsp->force_state;
		rsp->force_at = (long)(jiffies + RCU_JIFFIES_BETWEEN_FORCE_QS);
		if (lastcomp == rsp->gp_started) {
			rsp->force_idle++;
			spin_unlock(&rnp->lock);
			goto unlock_ret;
		}
		spin_unlock(&rnp->lock);

		switch (signaled) {
		case RCU_GP_IDLE:
		case RCU_GP_INIT:
			break;
		case RCU_SAVE_COMPLETED: {
			bool forcenow = false;
			spin_lock(&rnp->lock);
			if (lastcomp == rsp->gp_completed && signaled == rsp->force_state) {
				rsp->force_state = RCU_FORCE_QS;
				rsp->force_gp = lastcomp;
				forcenow = true;
			}
			spin_unlock(&rnp->lock);
			if (forcenow)
				rcu_force_pass(rsp, rsp->force_gp);
			break;
		}
		case RCU_FORCE_QS:
			rcu_force_pass(rsp, rsp->force_gp);
			break;
		}
	}
unlock_ret:
	spin_unlock_irqrestore(&rsp->force_lock, flags);
}

static void __call_rcu(rcu_head *head, void (*func)(rcu_head *rcu), rcu_state *rsp)
{
	unsigned long flags;

	head->func = func;
	head->next = nullptr;
	smp_mb();

	local_irq_save(flags);
	rcu_data *rdp = rsp->rda[smp_processor_id()];
	rcu_process_gp_end(rdp);
	(void)check_for_new_grace_period(rsp, rdp);

	*rdp->cb_tail[RCU_NEXT_TAIL] = head;
	rdp->cb_tail[RCU_NEXT_TAIL] = &head->next;

	if (!rcu_gp_in_progress(rsp)) {
		unsigned long nestflag;
		rcu_node *rnp_root = rcu_get_root(rsp);
		spin_lock_irqsave(&rnp_root->lock, nestflag);
		rcu_start_gp(rsp, rnp_root, nestflag);
	}

	// A long queue lifts the batch limit and forces quiescent states.
	if (unlikely(++rdp->cb_count > rdp->cb_count_at_force + qhimark)) {
		rdp->batch_limit = LONG_MAX;
		if (force_count_snapshot(rsp) == rdp->force_count_seen && *rdp->cb_tail[RCU_DONE_TAIL] != head)
			force_quiescent_state(rsp, 0);
		rdp->force_count_seen = force_count_snapshot(rsp);
		rdp->cb_count_at_force = rdp->cb_count;
	} else if (force_time_passed(rsp)) {
		force_quiescent_state(rsp, 1);
	}
	local_irq_restore(flags);
}

extern "C" void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *rcu))
{
	__call_rcu(head, func, &rcu_sched_state);
}

extern "C" void call_rcu(rcu_head *head, void (*func)(rcu_head *rcu)) { call_rcu_sched(head, func); }

extern "C" void call_rcu_bh(rcu_head *head, void (*func)(rcu_head *rcu))
{
	__call_rcu(head, func, &rcu_bh_state);
}

static bool __rcu_pending(rcu_state *rsp, rcu_data *rdp)
{
	if (rdp->qs_pending)
		return true;
	if (cpu_has_callbacks_ready_to_invoke(rdp))
		return true;
	if (cpu_needs_another_gp(rsp, rdp))
		return true;
	if (READ_ONCE(rsp->gp_completed) != rdp->completed)
		return true;
	if (READ_ONCE(rsp->gp_started) != rdp->gp_number)
		return true;
	if (rcu_gp_in_progress(rsp) && force_time_passed(rsp))
		return true;
	return false;
}

static int rcu_pending(int cpu)
{
	return __rcu_pending(&rcu_sched_state, &rcu_sched_data[cpu]) ||
	       __rcu_pending(&rcu_bh_state, &rcu_bh_data[cpu]);
}

extern "C" int rcu_needs_cpu(int cpu) { return rcu_sched_data[cpu].cb_list || rcu_bh_data[cpu].cb_list; }

// From every tick, with interrupts disabled.
extern "C" void rcu_check_callbacks(int cpu, int user)
{
	if (!rcu_pending(cpu))
		return;
	int pc = preempt_count();
	bool in_softirq = pc & SOFTIRQ_MASK;

	if (user || (idle_cpu(cpu) && rcu_scheduler_active && !in_softirq &&
		     (pc & HARDIRQ_MASK) <= HARDIRQ_OFFSET)) {
		// User mode and idle are quiescent for both flavours.
		rcu_sched_qs(cpu);
		rcu_bh_qs(cpu);
	} else if (!in_softirq) {
		rcu_bh_qs(cpu);
	}
	raise_softirq(RCU_SOFTIRQ);
}

static void rcu_do_batch(rcu_state *rsp, rcu_data *rdp)
{
	unsigned long flags;

	if (!cpu_has_callbacks_ready_to_invoke(rdp))
		return;

	// Detach the done segment.
	local_irq_save(flags);
	rcu_head *list = rdp->cb_list;
	rdp->cb_list = *rdp->cb_tail[RCU_DONE_TAIL];
	*rdp->cb_tail[RCU_DONE_TAIL] = nullptr;
	rcu_head **tail = rdp->cb_tail[RCU_DONE_TAIL];
	for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
		if (rdp->cb_tail[i] == tail)
			rdp->cb_tail[i] = &rdp->cb_list;
	local_irq_restore(flags);

	long count = 0;
	while (list) {
		rcu_head *next = list->next;
		list->func(list);
		list = next;
		if (++count >= rdp->batch_limit)
			break;
	}

	local_irq_save(flags);
	rdp->cb_count -= count;
	if (list) {
		// Not invoked this time: back at the front.
		*tail = rdp->cb_list;
		rdp->cb_list = list;
		for (int i = 0; i < RCU_NEXT_SIZE; i++) {
			if (rdp->cb_tail[i] != &rdp->cb_list)
				break;
			rdp->cb_tail[i] = tail;
		}
	}
	if (rdp->batch_limit == LONG_MAX && rdp->cb_count <= qlowmark)
		rdp->batch_limit = blimit;
	if (rdp->cb_count == 0 && rdp->cb_count_at_force != 0) {
		rdp->cb_count_at_force = 0;
		rdp->force_count_seen = force_count_snapshot(rsp);
	} else if (rdp->cb_count < rdp->cb_count_at_force - qhimark) {
		rdp->cb_count_at_force = rdp->cb_count;
	}
	local_irq_restore(flags);

	if (cpu_has_callbacks_ready_to_invoke(rdp))
		raise_softirq(RCU_SOFTIRQ);
}

static void __rcu_process_callbacks(rcu_state *rsp, rcu_data *rdp)
{
	WARN_ON_ONCE_AT(rdp->been_online == 0, "kernel/rcutree", __LINE__);

	if (force_time_passed(rsp))
		force_quiescent_state(rsp, 1);
	rcu_process_gp_end(rdp);
	rcu_check_quiescent_state(rsp, rdp);
	if (cpu_needs_another_gp(rsp, rdp)) {
		unsigned long flags;
		rcu_node *root = rcu_get_root(rsp);
		spin_lock_irqsave(&root->lock, flags);
		rcu_start_gp(rsp, root, flags);
	}
	rcu_do_batch(rsp, rdp);
}

// The RCU softirq: the scheduler flavour first.
static void rcu_process_callbacks(softirq_action *unused)
{
	int cpu = smp_processor_id();

	smp_mb();
	__rcu_process_callbacks(&rcu_sched_state, &rcu_sched_data[cpu]);
	__rcu_process_callbacks(&rcu_bh_state, &rcu_bh_data[cpu]);
	smp_mb();
}

extern "C" long rcu_batches_completed_sched(void) { return READ_ONCE(rcu_sched_state.gp_completed); }
extern "C" long rcu_batches_completed(void) { return rcu_batches_completed_sched(); }
extern "C" long rcu_batches_completed_bh(void) { return READ_ONCE(rcu_bh_state.gp_completed); }

// Waiting for every callback queued before the call.
static DEFINE_MUTEX(rcu_barrier_mutex);
static DECLARE_COMPLETION(rcu_barrier_completion);
static atomic_t rcu_barrier_cpu_count;
static rcu_head rcu_barrier_head[NR_CPUS];

static void rcu_barrier_callback(rcu_head *notused)
{
	if (atomic_dec_and_test(&rcu_barrier_cpu_count))
		complete(&rcu_barrier_completion);
}

typedef void (*call_rcu_fn)(rcu_head *head, void (*func)(rcu_head *head));

static void rcu_barrier_func(void *type)
{
	atomic_inc(&rcu_barrier_cpu_count);
	((call_rcu_fn)type)(&rcu_barrier_head[smp_processor_id()], rcu_barrier_callback);
}

static void rcu_adopt_orphan_cbs(rcu_state *rsp)
{
	unsigned long flags;

	spin_lock_irqsave(&rsp->hotplug_lock, flags);
	if (rsp->orphan_list) {
		rcu_data *rdp = rsp->rda[smp_processor_id()];
		*rdp->cb_tail[RCU_NEXT_TAIL] = rsp->orphan_list;
		rdp->cb_tail[RCU_NEXT_TAIL] = rsp->orphan_tail;
		rdp->cb_count += rsp->orphan_count;
		rsp->orphan_list = nullptr;
		rsp->orphan_tail = &rsp->orphan_list;
		rsp->orphan_count = 0;
	}
	spin_unlock_irqrestore(&rsp->hotplug_lock, flags);
}

static void _rcu_barrier(rcu_state *rsp, call_rcu_fn call_rcu_func)
{
	BUG_ON(irq_count_bits());
	mutex_lock(&rcu_barrier_mutex);
	init_completion(&rcu_barrier_completion);
	// Held at 1 until every processor has queued its record.
	atomic_set(&rcu_barrier_cpu_count, 1);
	rcu_adopt_orphan_cbs(rsp);
	(void)on_each_cpu(rcu_barrier_func, (void *)call_rcu_func, 1);
	if (atomic_dec_and_test(&rcu_barrier_cpu_count))
		complete(&rcu_barrier_completion);
	wait_for_completion(&rcu_barrier_completion);
	mutex_unlock(&rcu_barrier_mutex);
}

extern "C" void rcu_barrier_bh(void) { _rcu_barrier(&rcu_bh_state, call_rcu_bh); }
extern "C" void rcu_barrier_sched(void) { _rcu_barrier(&rcu_sched_state, call_rcu_sched); }
extern "C" void rcu_barrier(void) { rcu_barrier_sched(); }

static void rcu_init_percpu_data(int cpu, rcu_state *rsp)
{
	unsigned long flags;
	rcu_data *rdp = rsp->rda[cpu];
	rcu_node *rnp = rcu_get_root(rsp);

	spin_lock_irqsave(&rnp->lock, flags);
	rdp->qs_passed = 0;
	rdp->qs_pending = 1;
	rdp->been_online = 1;
	rdp->preemptible = 0;
	rdp->cb_count_at_force = 0;
	rdp->force_count_seen = force_count_snapshot(rsp);
	rdp->batch_limit = blimit;
	spin_unlock(&rnp->lock);

	spin_lock(&rsp->hotplug_lock);
	spin_lock(&rnp->lock);
	rnp->qs_mask_init |= rdp->grp_bit;
	long lastcomp = rnp->gp_completed;
	rdp->completed = lastcomp;
	rdp->gp_number = lastcomp;
	rdp->qs_completed = lastcomp - 1;
	spin_unlock(&rnp->lock);
	spin_unlock_irqrestore(&rsp->hotplug_lock, flags);
}

// On the departing processor with interrupts disabled.
static void rcu_send_cbs_to_orphanage(rcu_state *rsp)
{
	rcu_data *rdp = rsp->rda[smp_processor_id()];

	if (!rdp->cb_list)
		return;
	spin_lock(&rsp->hotplug_lock);
	*rsp->orphan_tail = rdp->cb_list;
	rsp->orphan_tail = rdp->cb_tail[RCU_NEXT_TAIL];
	rsp->orphan_count += rdp->cb_count;
	rdp->cb_count = 0;
	spin_unlock(&rsp->hotplug_lock);
	rdp->cb_list = nullptr;
	for (int i = 0; i < RCU_NEXT_SIZE; i++)
		rdp->cb_tail[i] = &rdp->cb_list;
}

static void __rcu_offline_cpu(int cpu, rcu_state *rsp)
{
	unsigned long flags;
	rcu_data *rdp = rsp->rda[cpu];
	rcu_node *rnp = rdp->node;

	spin_lock_irqsave(&rsp->hotplug_lock, flags);
	spin_lock(&rnp->lock);
	rnp->qs_mask_init &= ~rdp->grp_bit;
	spin_unlock(&rsp->hotplug_lock);
	// A dead processor reads nothing: the grace period in progress need
	// not wait for it to be forced.
	cpu_quiet_msk(rdp->grp_bit, rsp, rnp, flags);
	rcu_adopt_orphan_cbs(rsp);
}

extern "C" int rcu_cpu_notify(notifier_block *self, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		rcu_init_percpu_data(cpu, &rcu_sched_state);
		rcu_init_percpu_data(cpu, &rcu_bh_state);
		break;
	case CPU_DYING:
	case CPU_DYING_FROZEN:
		rcu_send_cbs_to_orphanage(&rcu_bh_state);
		rcu_send_cbs_to_orphanage(&rcu_sched_state);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
		__rcu_offline_cpu(cpu, &rcu_sched_state);
		__rcu_offline_cpu(cpu, &rcu_bh_state);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

static int rcu_barrier_cpu_hotplug(notifier_block *self, unsigned long action, void *hcpu)
{
	return rcu_cpu_notify(self, action, hcpu);
}

static notifier_block rcu_nb = {
	.notifier_call = rcu_barrier_cpu_hotplug,
	.next = nullptr,
	.priority = 0,
};

// Before the flavour is in use: nothing is shared yet.
static void rcu_init_one(rcu_state *rsp, rcu_data *data) __no_lock_analysis
{
	rcu_node *rnp = rcu_get_root(rsp);

	rsp->levelcnt[0] = NUM_RCU_NODES;
	rsp->levelspread[0] = (RCU_FANOUT + NUM_RCU_NODES - 1) / NUM_RCU_NODES;
	rsp->level[0] = rnp;

	__raw_spin_lock_init(&rnp->lock, "&rcu_get_root(rsp)->lock", nullptr);
	rnp->gp_started = rsp->gp_started;
	rnp->gp_completed = rsp->gp_completed;
	rnp->qs_mask = 0;
	rnp->qs_mask_init = 0;
	rnp->grp_lo = 0;
	rnp->grp_hi = min(NR_CPUS - 1, rnp->grp_lo + RCU_FANOUT - 1);
	rnp->grp_mask = 0;
	rnp->grp_num = 0;
	rnp->level = 0;
	rnp->parent = nullptr;

	rsp->force_state = RCU_GP_IDLE;
	spin_lock_init(&rsp->hotplug_lock);
	spin_lock_init(&rsp->force_lock);
	rsp->orphan_list = nullptr;
	rsp->orphan_tail = &rsp->orphan_list;
	rsp->orphan_count = 0;

	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible((unsigned)cpu))
			continue;
		unsigned long flags;
		rcu_data *rdp = &data[cpu];
		rsp->rda[cpu] = rdp;
		spin_lock_irqsave(&rnp->lock, flags);
		rdp->node = rnp;
		rdp->cb_list = nullptr;
		for (int i = 0; i < RCU_NEXT_SIZE; i++)
			rdp->cb_tail[i] = &rdp->cb_list;
		rdp->cb_count = 0;
		rdp->cpu = cpu;
		rdp->grp_bit = 1UL << (cpu - rnp->grp_lo);
		spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

extern "C" void rcu_init(void)
{
	printk(KERN_INFO "Hierarchical RCU implementation.\n");
	rcu_init_one(&rcu_sched_state, rcu_sched_data);
	rcu_init_one(&rcu_bh_state, rcu_bh_data);
	open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
	register_cpu_notifier(&rcu_nb);
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online((unsigned)cpu))
			(void)rcu_cpu_notify(&rcu_nb, CPU_UP_PREPARE, (void *)(long)cpu);
}

// Lock-free, for the unknown-NMI report: the root's mask names the
// processors a stalled grace period still waits for.
static void rcu_flavour_show(const char *name, const rcu_state *rsp, const rcu_data *rdp)
{
	const rcu_node *root = rsp->level[0];
	printk(KERN_EMERG "rcu cpu %d: %s gp %ld/%ld waiting %lx, own gp %ld completed %ld qs %d/%d cbs %ld\n",
	       rdp->cpu, name, READ_ONCE(rsp->gp_started), READ_ONCE(rsp->gp_completed),
	       root ? READ_ONCE(root->qs_mask) : 0UL, READ_ONCE(rdp->gp_number), READ_ONCE(rdp->completed),
	       READ_ONCE(rdp->qs_passed), READ_ONCE(rdp->qs_pending), READ_ONCE(rdp->cb_count));
}

extern "C" void rcu_state_show_this_cpu(void)
{
	int cpu = smp_processor_id();
	rcu_flavour_show("sched", &rcu_sched_state, &rcu_sched_data[cpu]);
	rcu_flavour_show("bh", &rcu_bh_state, &rcu_bh_data[cpu]);
}
