// Real-time bandwidth: real-time tasks may use a budget of run time in
// every period on each processor (by default 950 ms of each second), so
// that the fair class keeps the rest. A queue past its budget is
// throttled until the period timer refills it; the processors of one
// root domain lend each other what they leave unused.
//
// Lock order: run-queue lock, the bandwidth record's rt_runtime_lock, a
// queue's rt_runtime_lock.
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/notifier.h"

extern "C" {
rt_bandwidth def_rt_bandwidth;
}

static inline u64 global_rt_period(void) { return (u64)sysctl_sched_rt_period * NSEC_PER_USEC; }
static inline u64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return RUNTIME_INF;
	return (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

// The processors' own queues live under the default record; a group's
// budget queues under the group's record. Only the processors' queues
// lend each other budget.
static inline rt_bandwidth *sched_rt_bandwidth(rt_rq *) { return &def_rt_bandwidth; }
static inline bool rt_b_is_group(rt_bandwidth *rt_b) { return rt_b != &def_rt_bandwidth; }
static inline rt_rq *sched_rt_period_rt_rq(rt_bandwidth *rt_b, int cpu)
{
	if (rt_b_is_group(rt_b))
		return container_of(rt_b, task_group, rt_bandwidth)->rt_rq[cpu];
	return &cpu_rq(cpu)->rt;
}
static inline u64 sched_rt_period(rt_rq *) { return (u64)rt_b_period(&def_rt_bandwidth); }

// Under the queue's lock, which do_balance_runtime holds through rt_rq->rq:
// an alias the analysis cannot follow.
static inline root_domain *rq_root(struct rq *rq) __no_lock_analysis { return rq->rd ? (root_domain *)rq->rd : &def_root_domain; }

// The processors that share budget with rq: the online ones of its root
// domain (an offline processor has no time to lend), or all online ones
// while no domain has been built.
static void rt_span(struct rq *rq, cpumask_t *span)
{
	root_domain *rd = rq_root(rq);
	bool any = !cpumask_empty(&rd->span);

	cpumask_clear(span);
	for (unsigned c = 0; c < nr_cpu_ids; c++)
		if (cpu_online(c) && (!any || cpumask_test_cpu(c, &rd->span)))
			cpumask_set_cpu(c, span);
	cpumask_set_cpu((unsigned)rq->cpu, span);
}

// A refilled queue may run again: its strongest task preempts a weaker
// current task. (A group queue would rejoin its parent here.) rt_rq
// serves rq.
static void sched_rt_rq_enqueue(struct rq *rq, rt_rq *rt_rq) __requires(rq->lock)
{
	task_struct *curr = rq->curr;

	rt_rq_on(rq, rt_rq);
	if (rt_rq->rt_nr_running && rt_rq->highest_prio_curr < curr->prio)
		resched_task(curr);
}

// Takes spare budget from the other processors of the root domain, an
// equal share of each one's spare, until this queue has a whole period.
static int do_balance_runtime(rt_rq *rt_rq)
{
	rt_bandwidth *rt_b = sched_rt_bandwidth(rt_rq);
	cpumask_t span;
	int more = 0, i;

	rt_span(rt_rq->rq, &span);
	int weight = cpumask_weight(&span);
	spin_lock(&rt_b->rt_runtime_lock);
	u64 rt_period = (u64)rt_b->rt_period;
	for_each_cpu(i, &span) {
		struct rt_rq *iter = sched_rt_period_rt_rq(rt_b, i);
		if (iter == rt_rq)
			continue;
		spin_lock(&iter->rt_runtime_lock);
		// A departed processor's budget is not to be lent.
		if (iter->rt_runtime == RUNTIME_INF) {
			spin_unlock(&iter->rt_runtime_lock);
			continue;
		}
		s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
		if (diff > 0) {
			diff /= weight;
			u64 &have = rt_runtime_borrowing(rt_rq);
			if (have + (u64)diff > rt_period)
				diff = (s64)(rt_period - have);
			iter->rt_runtime -= (u64)diff;
			have += (u64)diff;
			more = 1;
			if (have == rt_period) {
				spin_unlock(&iter->rt_runtime_lock);
				break;
			}
		}
		spin_unlock(&iter->rt_runtime_lock);
	}
	spin_unlock(&rt_b->rt_runtime_lock);
	return more;
}

// Called with the queue's rt_runtime_lock held; drops it while borrowing.
extern "C" int balance_runtime(rt_rq *rt_rq)
{
	int more = 0;

	if (rt_rq->rt_time > rt_rq->rt_runtime) {
		spin_unlock(&rt_rq->rt_runtime_lock);
		more = do_balance_runtime(rt_rq);
		spin_lock(&rt_rq->rt_runtime_lock);
	}
	return more;
}

// 1 when the queue has used its budget and must stop; throttles it then.
// The queue's rt_runtime_lock is held.
static int sched_rt_runtime_exceeded(rt_rq *rt_rq) __requires(rt_rq_lock(rt_rq), rt_rq->rt_runtime_lock)
{
	u64 runtime = rt_rq->rt_runtime;

	if (rt_rq->rt_throttled)
		return rt_rq_throttled(rt_rq);
	if (runtime >= sched_rt_period(rt_rq))
		return 0;
	balance_runtime(rt_rq);
	runtime = rt_rq->rt_runtime;
	if (runtime == RUNTIME_INF)
		return 0;
	if (rt_rq->rt_time > runtime) {
		rt_rq->rt_throttled = 1;
		if (rt_rq_throttled(rt_rq))
			return 1;
	}
	return 0;
}

// Charges the current real-time task's run time to its queue (run-queue
// lock held).
static void sched_rt_group_charge(struct rq *rq, rt_rq *gq, u64 delta) __requires(rq->lock)
{
	task_group *tg = task_group_of_task(rq->curr);
	int exceeded = 0;

	spin_lock(&gq->rt_runtime_lock);
	if (gq->rt_runtime != RUNTIME_INF) {
		gq->rt_time += delta;
		if (gq->rt_time > gq->rt_runtime) {
			gq->rt_throttled = 1;
			exceeded = 1;
		}
	}
	spin_unlock(&gq->rt_runtime_lock);
	if (exceeded && !rt_se_boosted_task(rq->curr)) {
		resched_task(rq->curr);
		start_rt_bandwidth(&tg->rt_bandwidth);
	}
}

extern "C" void sched_rt_charge(struct rq *rq, u64 delta) __requires(rq->lock)
{
	if (!rt_bandwidth_enabled())
		return;
	if (rt_rq *gq = rq->curr->rt.budget_q)
		sched_rt_group_charge(rq, gq, delta);
	rt_rq *rt_rq = &rq->rt;
	rt_rq_on(rq, rt_rq);
	if (rt_runtime_snapshot(rt_rq) == RUNTIME_INF)
		return;
	spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_time += delta;
	int exceeded = sched_rt_runtime_exceeded(rt_rq);
	spin_unlock(&rt_rq->rt_runtime_lock);
	if (exceeded) {
		resched_task(rq->curr);
		// A throttled queue always has a refill coming, even when no
		// real-time task has been queued since enforcement came on.
		start_rt_bandwidth(sched_rt_bandwidth(rt_rq));
	}
}

// One refill of every online processor's queue, for overrun periods; 1
// when none has used time or has tasks, so that the timer may stop. The
// one timer serves every root domain: walking only the domain of the
// processor it fires on would leave the queues of another (an isolated
// processor, an exclusive cpuset) throttled for good.
static int do_sched_rt_period_timer(rt_bandwidth *rt_b, int overrun)
{
	int idle = 1, i;

	if (!rt_bandwidth_enabled() || rt_b_runtime(rt_b) == RUNTIME_INF)
		return 1;
	for_each_cpu(i, cpu_online_mask) {
		rt_rq *rt_rq = sched_rt_period_rt_rq(rt_b, i);
		struct rq *rq = rt_rq->rq;
		int enqueue = 0;

		spin_lock(&rq->lock);
		rt_rq_on(rq, rt_rq);
		if (rt_time_snapshot(rt_rq)) {
			spin_lock(&rt_rq->rt_runtime_lock);
			if (rt_rq->rt_throttled && !rt_b_is_group(rt_b))
				balance_runtime(rt_rq);
			u64 runtime = rt_rq->rt_runtime;
			rt_rq->rt_time -= min(rt_rq->rt_time, (u64)overrun * runtime);
			if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
		}
		if (enqueue) {
			// A group's refilled tasks compete again from the
			// processor's queue.
			if (rt_b_is_group(rt_b))
				resched_task(rq->curr);
			else
				sched_rt_rq_enqueue(rq, rt_rq);
		}
		spin_unlock(&rq->lock);
	}
	return idle;
}

// Runs in hard-interrupt context (irqsafe).
extern "C" hrtimer_restart sched_rt_period_timer(hrtimer *timer)
{
	rt_bandwidth *rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
	int idle = 0;

	for (;;) {
		ktime_t now = hrtimer_cb_get_time(timer);
		u64 overrun = hrtimer_forward(timer, now, rt_b_period(rt_b));
		if (!overrun)
			break;
		idle = do_sched_rt_period_timer(rt_b, (int)overrun);
	}
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Before the record is shared.
extern "C" void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime) __no_lock_analysis
{
	rt_b->rt_period = (ktime_t)period;
	rt_b->rt_runtime = runtime;
	spin_lock_init(&rt_b->rt_runtime_lock);
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
	rt_b->rt_period_timer.irqsafe = 1;
}

// Arms the period timer, once, when a queue under rt_b gets a task
// (run-queue lock held, so the timer is started without a wake-up).
extern "C" void start_rt_bandwidth(rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b_runtime(rt_b) == RUNTIME_INF)
		return;
	if (hrtimer_active(&rt_b->rt_period_timer))
		return;
	spin_lock(&rt_b->rt_runtime_lock);
	while (!hrtimer_active(&rt_b->rt_period_timer)) {
		ktime_t now = hrtimer_cb_get_time(&rt_b->rt_period_timer);
		hrtimer_forward(&rt_b->rt_period_timer, now, rt_b->rt_period);
		ktime_t soft = hrtimer_get_softexpires(&rt_b->rt_period_timer);
		ktime_t hard = hrtimer_get_expires(&rt_b->rt_period_timer);
		(void)__hrtimer_start_range_ns(&rt_b->rt_period_timer, soft, (unsigned long)(hard - soft),
					       HRTIMER_MODE_ABS_PINNED, 0);
	}
	spin_unlock(&rt_b->rt_runtime_lock);
}

// A processor leaving (run-queue lock held): what it borrowed goes back
// to the others, what it lent is taken back from them, and its own budget
// becomes unlimited so that nobody borrows from it.
extern "C" void __disable_runtime(struct rq *rq) __requires(rq->lock)
{
	if (!scheduler_running)
		return;
	rt_rq *rt_rq = &rq->rt;
	rt_bandwidth *rt_b = sched_rt_bandwidth(rt_rq);
	cpumask_t span;
	int i;

	rt_span(rq, &span);
	spin_lock(&rt_b->rt_runtime_lock);
	spin_lock(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != rt_b->rt_runtime) {
		s64 want = (s64)(rt_b->rt_runtime - rt_rq->rt_runtime);
		spin_unlock(&rt_rq->rt_runtime_lock);
		for_each_cpu(i, &span) {
			struct rt_rq *iter = sched_rt_period_rt_rq(rt_b, i);
			if (iter == rt_rq)
				continue;
			spin_lock(&iter->rt_runtime_lock);
			// Another departed processor's budget has nothing to give back.
			if (iter->rt_runtime == RUNTIME_INF) {
				spin_unlock(&iter->rt_runtime_lock);
				continue;
			}
			if (want > 0) {
				s64 diff = min((s64)iter->rt_runtime, want);
				iter->rt_runtime -= (u64)diff;
				want -= diff;
			} else {
				iter->rt_runtime -= (u64)want;
				want = 0;
			}
			spin_unlock(&iter->rt_runtime_lock);
			if (!want)
				break;
		}
		spin_lock(&rt_rq->rt_runtime_lock);
		BUG_ON(want);
	}
	rt_rq->rt_runtime = RUNTIME_INF;
	spin_unlock(&rt_rq->rt_runtime_lock);
	spin_unlock(&rt_b->rt_runtime_lock);
}

// A processor (re)joining: its queue starts afresh with the group budget.
extern "C" void __enable_runtime(struct rq *rq) __requires(rq->lock)
{
	if (!scheduler_running)
		return;
	rt_rq *rt_rq = &rq->rt;
	rt_bandwidth *rt_b = sched_rt_bandwidth(rt_rq);

	spin_lock(&rt_b->rt_runtime_lock);
	spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = rt_b->rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	spin_unlock(&rt_rq->rt_runtime_lock);
	spin_unlock(&rt_b->rt_runtime_lock);
}

static void disable_runtime(struct rq *rq)
{
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	__disable_runtime(rq);
	spin_unlock_irqrestore(&rq->lock, flags);
}

static void enable_runtime(struct rq *rq)
{
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	__enable_runtime(rq);
	spin_unlock_irqrestore(&rq->lock, flags);
}

// Processor hot-plug notifier (priority 0).
extern "C" int update_runtime(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		disable_runtime(cpu_rq(cpu));
		return NOTIFY_OK;
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED | CPU_TASKS_FROZEN:
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		enable_runtime(cpu_rq(cpu));
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

// A real-time task may join a group only when the group has some budget.
extern "C" int sched_rt_can_attach(task_group *tg, task_struct *tsk)
{
	if (rt_task(tsk) && rt_b_runtime(&tg->rt_bandwidth) == 0)
		return 0;
	return 1;
}

// Halves the real-time average every half period of the averaging time.
extern "C" void sched_avg_update(struct rq *rq) __requires(rq->lock)
{
	s64 period = (s64)sysctl_sched_time_avg * (NSEC_PER_MSEC / 2);

	while ((s64)(rq->clock - rq->age_stamp) > period) {
		rq->age_stamp += (u64)period;
		rq->rt_avg /= 2;
	}
}

extern "C" void sched_rt_avg_update(struct rq *rq, u64 rt_delta) __requires(rq->lock)
{
	rq->rt_avg += rt_delta;
	sched_avg_update(rq);
}

// Start-up: the default and the root group's records from the settings;
// every top-level queue starts with the whole budget.
// Before the scheduler runs: no queue is shared yet.
extern "C" void init_sched_rt_bandwidth(void) __no_lock_analysis
{
	init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
	init_rt_bandwidth(&init_task_group.rt_bandwidth, global_rt_period(), global_rt_runtime());
	for (int i = 0; i < NR_CPUS; i++)
		cpu_rq(i)->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
}

// The settings changed (sysctl): every record and queue takes the new
// budget. A queue that the new budget no longer throttles runs again at
// once: with enforcement off the period timer no longer refills it.
extern "C" void sched_rt_global_update(void)
{
	u64 period = global_rt_period(), runtime = global_rt_runtime();
	unsigned long flags;

	rt_bandwidth *rt_b = &def_rt_bandwidth;
	spin_lock_irqsave(&rt_b->rt_runtime_lock, flags);
	rt_b->rt_period = (ktime_t)period;
	rt_b->rt_runtime = runtime;
	for (unsigned i = 0; i < nr_cpu_ids; i++) {
		rt_rq *rt_rq = sched_rt_period_rt_rq(rt_b, (int)i);
		spin_lock(&rt_rq->rt_runtime_lock);
		// Departed processors keep an unlimited budget nobody borrows.
		if (cpu_online(i))
			rt_rq->rt_runtime = runtime;
		spin_unlock(&rt_rq->rt_runtime_lock);
	}
	spin_unlock_irqrestore(&rt_b->rt_runtime_lock, flags);
	// The root group's record under its own lock, which its cgroup files
	// take to change it.
	rt_bandwidth *root_b = &init_task_group.rt_bandwidth;
	spin_lock_irqsave(&root_b->rt_runtime_lock, flags);
	root_b->rt_period = (ktime_t)period;
	root_b->rt_runtime = runtime;
	spin_unlock_irqrestore(&root_b->rt_runtime_lock, flags);

	for (unsigned i = 0; i < nr_cpu_ids; i++) {
		struct rq *rq = cpu_rq((int)i);
		spin_lock_irqsave(&rq->lock, flags);
		rt_rq_on(rq, &rq->rt);
		spin_lock(&rq->rt.rt_runtime_lock);
		bool release = rq->rt.rt_throttled && (!rt_bandwidth_enabled() || rq->rt.rt_runtime == RUNTIME_INF ||
							rq->rt.rt_time < rq->rt.rt_runtime);
		if (release)
			rq->rt.rt_throttled = 0;
		spin_unlock(&rq->rt.rt_runtime_lock);
		if (release)
			sched_rt_rq_enqueue(rq, &rq->rt);
		else if (rt_rq_throttled_flag(&rq->rt))
			start_rt_bandwidth(rt_b);
		spin_unlock_irqrestore(&rq->lock, flags);
	}
}
