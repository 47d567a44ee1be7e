// Wake-ups, task placement and new tasks: choosing the processor a task
// runs on, moving its scheduling state there, queueing it and asking
// whether the running task must yield. A wake-up never holds two run-queue
// locks: the waking bit keeps everybody else away while it moves.
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/cpuset.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/perf_event.h"

static inline void __set_task_cpu(task_struct *p, unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);

	set_task_rq(p, cpu);
	p->rt.rt_rq = &rq->rt;
	p->rt.parent = nullptr;
	task_thread_info(p)->cpu = cpu;
}

// Recently run fair tasks are cache-hot and better left where they are.
extern "C" int task_hot(task_struct *p, u64 now)
{
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (sched_feat(CACHE_HOT_BUDDY) && rq_nr_running_snapshot(this_rq()) &&
	    (&p->se == cfs_rq_next_hint(p->se.cfs_rq) || &p->se == cfs_rq_last_hint(p->se.cfs_rq)))
		return 1;
	if (sysctl_sched_migration_cost == (unsigned)-1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	s64 delta = (s64)(now - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

extern "C" void set_task_cpu(task_struct *p, unsigned int new_cpu)
{
	int old_cpu = task_cpu(p);
	struct rq *old_rq = cpu_rq(old_cpu), *new_rq = cpu_rq((int)new_cpu);

	// The stamps are measured by the new processor's clock from now on.
	// Fork sets a new task's processor with neither queue locked: the
	// clocks it reads then may be a moment old.
	u64 clock_offset = rq_clock_snapshot(old_rq) - rq_clock_snapshot(new_rq);
	if (p->se.wait_start)
		p->se.wait_start -= clock_offset;
	if (p->se.sleep_start)
		p->se.sleep_start -= clock_offset;
	if (p->se.block_start)
		p->se.block_start -= clock_offset;

	if (old_cpu != (int)new_cpu) {
		perf_sw_event(PERF_COUNT_SW_CPU_MIGRATIONS, 1, 1, nullptr, 0);
		p->se.nr_migrations++;
		atomic64_inc(&new_rq->nr_migrations_in);
		if (task_hot(p, rq_clock_snapshot(old_rq)))
			p->se.nr_forced2_migrations++;
	}
	// Virtual runtime is relative to each queue's floor. The fork stays on
	// its queue, unlocked: reading that floor twice could see a tick move
	// it in between.
	cfs_rq *old_cfsrq = p->se.cfs_rq ? p->se.cfs_rq : &old_rq->cfs;
	cfs_rq *new_cfsrq = old_cfsrq->tg ? old_cfsrq->tg->cfs_rq[new_cpu] : &new_rq->cfs;
	if (old_cfsrq != new_cfsrq)
		p->se.vruntime -= cfs_rq_min_vruntime_snapshot(old_cfsrq) - cfs_rq_min_vruntime_snapshot(new_cfsrq);
	__set_task_cpu(p, new_cpu);
}

extern "C" int select_fallback_rq(int cpu, task_struct *p)
{
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if (cpumask_test_cpu(c, &p->cpus_allowed) && cpu_online(c))
			return (int)c;

	// Nothing the task allows is up: it may run anywhere its cpuset
	// allows, which has a processor online.
	cpuset_cpus_allowed_locked(p, &p->cpus_allowed);
	int dest = 0;
	for (unsigned c = 0; c < nr_cpu_ids; c++) {
		if (cpumask_test_cpu(c, &p->cpus_allowed) && cpu_online(c)) {
			dest = (int)c;
			break;
		}
	}
	if (task_mm_hint(p) && printk_ratelimit())
		printk(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", task_pid_nr(p), p->comm, cpu);
	return dest;
}

static int select_task_rq(task_struct *p, int sd_flags, int wake_flags)
{
	int cpu = p->sched_class->select_task_rq(p, sd_flags, wake_flags);

	if (unlikely(!cpumask_test_cpu((unsigned)cpu, &p->cpus_allowed) || !cpu_online((unsigned)cpu)))
		cpu = select_fallback_rq(task_cpu(p), p);
	return cpu;
}

// A task that can only run where it is, on a processor that is online,
// needs no choice (and no unlocked window to make it in): its class's
// choice could only give the same processor.
static inline bool wake_has_choice(task_struct *p)
{
	unsigned cpu = (unsigned)task_cpu(p);
	return (p->rt.nr_cpus_allowed > 1 && num_online_cpus() > 1) || !cpu_online(cpu) ||
	       !cpumask_test_cpu(cpu, &p->cpus_allowed);
}

// The waking task's processor is chosen with no run-queue lock held; the
// queue it ends on comes back locked, its clock read (a lock the caller
// cannot name before the call). Out of line, so that a wake-up without a
// choice saves no registers for it.
static noinline struct rq *ttwu_choose_rq(struct rq *rq, task_struct *p, int wake_flags)
	__no_lock_analysis
{
	int orig_cpu = task_cpu(p);

	spin_unlock(&rq->lock);
	int cpu = select_task_rq(p, SD_BALANCE_WAKE, wake_flags);
	rq = cpu_rq(cpu);
	if (cpu != orig_cpu) {
		// The move reads both queues' clocks and floors.
		struct rq *old_rq = cpu_rq(orig_cpu);
		double_rq_lock(old_rq, rq);
		set_task_cpu(p, (unsigned)cpu);
		spin_unlock(&old_rq->lock);
	} else {
		spin_lock(&rq->lock);
		__update_rq_clock(rq);
	}
	return rq;
}

// A wake-up sent elsewhere counts in the smallest of this processor's
// domains that reaches the chosen one.
static noinline void ttwu_count_remote(int this_cpu, int cpu)
{
	sched_domain *sd;

	for_each_domain(this_cpu, sd) {
		if (cpumask_test_cpu((unsigned)cpu, sched_domain_span(sd))) {
			sd->ttwu_wake_remote++;
			break;
		}
	}
}

// The processor was idle: how long it stayed so feeds its idle average.
static noinline void ttwu_idle_stamp(struct rq *rq) __requires(rq->lock)
{
	u64 delta = rq->clock - rq->idle_stamp;
	u64 max = 2 * (u64)sysctl_sched_migration_cost;

	if (delta > max)
		rq->avg_idle = max;
	else
		update_avg(&rq->avg_idle, delta);
	rq->idle_stamp = 0;
}

extern "C" int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags, int mutex)
{
	int success = 0;
	unsigned long flags;

	if (!sched_feat(SYNC_WAKEUPS))
		wake_flags &= ~WF_SYNC;

	int this_cpu = smp_processor_id();
	smp_wmb();
	struct rq *rq;
	task_rq_lock(p, &rq, &flags);
	if (!(p->state & (long)state))
		goto out;
	if (p->se.on_rq) {
		__update_rq_clock(rq);
		goto out_running;
	}

	{
		int cpu = task_cpu(p);
		int orig_cpu = cpu;

		if (!task_running(rq, p)) {
			// Claim the task, then choose its processor without any
			// run-queue lock; interrupts stay off throughout.
			p->state = p->state | TASK_WAKING;
			if (wake_has_choice(p)) {
				rq = ttwu_choose_rq(rq, p, wake_flags);
				cpu = task_cpu(p);
			} else {
				__update_rq_clock(rq);
			}
			WARN_ON_AT(task_cpu(p) != cpu, "kernel/sched", 2588);
			WARN_ON_AT(!(p->state & TASK_WAKING), "kernel/sched", 2589);

			schedstat(rq->ttwu_count++; if (cpu == this_cpu) rq->ttwu_local++;
				  else ttwu_count_remote(this_cpu, cpu));
		} else {
			__update_rq_clock(rq);
		}

		schedstat(p->se.nr_wakeups++; if (wake_flags & WF_SYNC) p->se.nr_wakeups_sync++;
			  if (orig_cpu != cpu) p->se.nr_wakeups_migrate++;
			  if (cpu == this_cpu) p->se.nr_wakeups_local++; else p->se.nr_wakeups_remote++);
		activate_task(rq, p, 1);
		success = 1;

		// How long the waker runs between its wake-ups of others.
		if (!irq_count_bits()) {
			sched_entity *se = &current->se;
			u64 sample = se->sum_exec_runtime;

			if (se->last_wakeup)
				sample -= se->last_wakeup;
			else
				sample -= se->start_runtime;
			update_avg(&se->avg_wakeup, sample);
			se->last_wakeup = se->sum_exec_runtime;
		}
	}

out_running:
	check_preempt_curr(rq, p, wake_flags);
	// A hand-off keeps the sleep bits, so that a real wake-up still
	// finds the task.
	if (mutex)
		p->state = (p->state & ~TASK_WAKING) | TASK_RUNNING_MUTEX;
	else
		p->state = TASK_RUNNING;
	if (p->sched_class->task_wake_up)
		p->sched_class->task_wake_up(rq, p);

	if (unlikely(rq->idle_stamp))
		ttwu_idle_stamp(rq);
out:
	task_rq_unlock(rq, &flags);
	return success;
}

extern "C" int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 0); }
extern "C" int wake_up_process_sync(task_struct *p) { return try_to_wake_up(p, TASK_ALL, WF_SYNC, 0); }
extern "C" int wake_up_process_mutex(task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0, 1); }
extern "C" int wake_up_process_mutex_sync(task_struct *p)
{
	return try_to_wake_up(p, TASK_ALL, WF_SYNC, 1);
}
extern "C" int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0, 0); }

extern "C" void __sched_fork(task_struct *p)
{
	sched_entity *se = &p->se;
	sched_entity kept = *se;

	// Everything starts afresh but the weight, the virtual runtime (the
	// class places the task) and the queue links.
	*se = sched_entity{};
	se->load = kept.load;
	se->vruntime = kept.vruntime;
	se->parent = kept.parent;
	se->cfs_rq = kept.cfs_rq;
	se->my_q = kept.my_q;
	se->avg_wakeup = sysctl_sched_wakeup_granularity;
	INIT_LIST_HEAD(&se->group_node);
	RB_CLEAR_NODE(&se->run_node);

	INIT_LIST_HEAD(&p->rt.run_list);
	p->preempt_notifiers.first = nullptr;
}

extern "C" void sched_fork(task_struct *p, int clone_flags)
{
	int cpu = smp_processor_id();

	__sched_fork(p);
	// Nothing can wake or run the child before wake_up_new_task.
	p->state = TASK_WAKING;

	bool reset = false;
	if (unlikely(p->sched_reset_on_fork)) {
		if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
			p->policy = SCHED_NORMAL;
			p->normal_prio = p->static_prio;
			reset = true;
		}
		if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
			p->normal_prio = p->static_prio;
			reset = true;
		}
		// A policy that changed needs its weight too, not only a nice
		// level that changed.
		if (reset)
			set_load_weight(p);
		p->sched_reset_on_fork = 0;
	}

	// Inheritance boosts of the parent are not copied.
	p->prio = reset ? p->normal_prio : current->normal_prio;
	if (!rt_prio(p->prio))
		p->sched_class = &fair_sched_class;

	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	set_task_cpu(p, (unsigned)cpu);

	p->sched_info = {};
	p->oncpu = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
}

extern "C" void wake_up_new_task(task_struct *p, unsigned long clone_flags)
{
	unsigned long flags;

	int cpu = select_task_rq(p, SD_BALANCE_FORK, 0);

	// Not through task_rq_lock: the child is still marked waking. A move
	// reads both queues, so both are locked for it.
	struct rq *rq = cpu_rq(cpu);
	local_irq_save(flags);
	if (cpu != task_cpu(p)) {
		struct rq *old_rq = task_rq(p);
		double_rq_lock(old_rq, rq);
		set_task_cpu(p, (unsigned)cpu);
		spin_unlock(&old_rq->lock);
	} else {
		spin_lock(&rq->lock);
	}
	BUG_ON(p->state != TASK_WAKING);
	p->state = TASK_RUNNING;
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	check_preempt_curr(rq, p, WF_FORK);
	if (p->sched_class->task_wake_up)
		p->sched_class->task_wake_up(rq, p);
	spin_unlock_irqrestore(&rq->lock, flags);
}

extern "C" unsigned long wait_task_inactive(task_struct *p, long match_state)
{
	unsigned long flags, ncsw;

	for (;;) {
		while (task_running(task_rq(p), p)) {
			if (match_state && unlikely(READ_ONCE(p->state) != match_state))
				return 0;
			cpu_relax();
		}

		struct rq *rq;

		task_rq_lock(p, &rq, &flags);
		int running = task_running(rq, p);
		int on_rq = (int)p->se.on_rq;
		ncsw = 0;
		if (!match_state || p->state == match_state)
			ncsw = p->nvcsw | LONG_MIN;
		task_rq_unlock(rq, &flags);

		if (unlikely(!ncsw))
			return 0;
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		// Preempted but queued: it will be off soon; look again in 1 ms.
		if (unlikely(on_rq)) {
			ktime_t to = (ktime_t)NSEC_PER_MSEC;
			set_current_state(TASK_UNINTERRUPTIBLE);
			(void)schedule_hrtimeout(&to, HRTIMER_MODE_REL);
			continue;
		}
		return ncsw;
	}
}

extern "C" void wait_task_context_switch(task_struct *p)
{
	unsigned long nvcsw = p->nvcsw, nivcsw = p->nivcsw, flags;

	for (;;) {
		struct rq *rq;
		task_rq_lock(p, &rq, &flags);
		int running = task_running(rq, p);
		task_rq_unlock(rq, &flags);

		// A switch is counted before it happens: two prove one done.
		if (likely(!running) || p->nvcsw - nvcsw > 1 || p->nivcsw - nivcsw > 1)
			break;
		cpu_relax();
	}
}

extern "C" void kick_process(task_struct *p)
{
	int cpu = task_cpu(p);

	if (cpu != smp_processor_id() && task_curr(p))
		smp_send_reschedule(cpu);
}

extern "C" void task_oncpu_function_call(task_struct *p, void (*func)(void *info), void *info)
{
	int cpu = task_cpu(p);

	if (task_curr(p))
		(void)smp_call_function_single(cpu, func, info, 1);
}
