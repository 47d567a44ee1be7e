// The high-resolution preemption tick: a timer per run queue that ends the
// current fair task's slice when it is due, not at the next periodic tick.
// Used only while the HRTICK feature is on.
#include "kernel/sched/internal.h"
#include "vorix/bug.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/hrtimer.h"
#include "vorix/notifier.h"
#include "vorix/smp.h"

extern "C" {

int hrtick_enabled(struct rq *rq)
{
	if (!sched_feat(HRTICK))
		return 0;
	if (!cpumask_test_cpu((unsigned)rq->cpu, cpu_active_mask))
		return 0;
	return hrtimer_is_hres_active(&rq->hrtick_timer);
}

void hrtick_clear(struct rq *rq)
{
	if (hrtimer_active(&rq->hrtick_timer))
		(void)hrtimer_cancel(&rq->hrtick_timer);
}

// The run queue's lock is held: the timer may not wake the softirq.
static void hrtick_restart(hrtimer *timer)
{
	(void)__hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer), 0, HRTIMER_MODE_ABS, 0);
}

static hrtimer_restart hrtick(hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);

	WARN_ON_ONCE_AT(rq->cpu != smp_processor_id(), "kernel/sched", 1145);
	spin_lock(&rq->lock);
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	spin_unlock(&rq->lock);
	return HRTIMER_NORESTART;
}

static void __hrtick_start(void *arg)
{
	struct rq *rq = (struct rq *)arg;

	spin_lock(&rq->lock);
	hrtick_restart(&rq->hrtick_timer);
	rq->hrtick_csd_pending = 0;
	spin_unlock(&rq->lock);
}

void hrtick_start(struct rq *rq, u64 delay) __requires(rq->lock)
{
	hrtimer *timer = &rq->hrtick_timer;

	hrtimer_set_expires(timer, hrtimer_cb_get_time(timer) + (ktime_t)delay);
	if (rq == this_rq()) {
		hrtick_restart(timer);
	} else if (!rq->hrtick_csd_pending) {
		__smp_call_function_single(rq->cpu, &rq->hrtick_csd, 0);
		rq->hrtick_csd_pending = 1;
	}
}

int hotplug_hrtick(notifier_block *, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;

	switch (action) {
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		hrtick_clear(cpu_rq(cpu));
		return NOTIFY_OK;
	}
	return NOTIFY_DONE;
}

// Before the run queue is in use: no other processor can reach it yet,
// which the analysis cannot know, so its fields are written unlocked.
void init_rq_hrtick(struct rq *rq) __no_lock_analysis
{
	rq->hrtick_csd_pending = 0;
	rq->hrtick_csd.flags = 0;
	rq->hrtick_csd.func = __hrtick_start;
	rq->hrtick_csd.info = rq;
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rq->hrtick_timer.function = hrtick;
	rq->hrtick_timer.irqsafe = 1;
}
}
