// Software events: counts the kernel raises itself (faults, switches,
// migrations) and the two clocks, which sample from a timer.
#include "asm/hw_irq.h"
#include "kernel/events/events.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/sched.h"
#include "vorix/time_abi.h"

// Supplies the operations behind software perf events, chosen by sw_perf_event_init from the
// event's config. Plain counts share one table whose enable only prepares the sampling period,
// while perf_swevent_enabled tracks how many top-level events want each kind. The two clocks
// instead add elapsed time to the count, using prev_count as the last point accounted for. When
// they sample, an hrtimer drives them, and its unexpired time is kept in hw.remaining from a
// disable to the next enable.
static int perf_swevent_enable(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	if (hwc->sample_period) {
		// Brings period_left below zero before counting starts: 0 with period 100 becomes -100,
		// and a value already negative stays. The number of periods passed is dropped, as no
		// sample is due for them here.
		hwc->last_period = hwc->sample_period;
		(void)perf_periods_elapsed((s64 *)&hwc->period_left.counter, hwc->last_period);
	}
	return 0;
}

static void perf_swevent_nop(perf_event *) {}

static const pmu perf_ops_generic = {
	.enable = perf_swevent_enable,
	.disable = perf_swevent_nop,
	.start = nullptr,
	.stop = nullptr,
	.read = perf_swevent_nop,
	.unthrottle = perf_swevent_nop,
};

// --- the clocks' sampling timer -------------------------------------------

#define MIN_CLOCK_PERIOD 10000LL

static hrtimer_restart perf_swevent_hrtimer(hrtimer *timer)
{
	perf_event *event = container_of(timer, perf_event, hw.timer);
	// Brings the count up to date before the overflow is reported.
	event->pmu->read(event);

	perf_sample_data data = {.addr = 0, .period = event->hw.last_period, .raw = nullptr, .raw_size = 0};
	regs_frame *regs = get_irq_regs();
	bool excl_user = perf_attr_flag(&event->attr, PERF_ATTR_EXCLUDE_USER);
	bool excl_kernel = perf_attr_flag(&event->attr, PERF_ATTR_EXCLUDE_KERNEL);
	// With no interrupted registers, or kernel ones the event excludes, the sample falls back to
	// the task's user registers. An event that excludes user mode gets no such fallback, and with
	// no registers at all it skips the sample.
	if ((!regs || (excl_kernel && !user_mode(regs))) && !excl_user)
		regs = perf_task_user_regs(current);

	hrtimer_restart ret = HRTIMER_RESTART;
	if (regs && !(perf_attr_flag(&event->attr, PERF_ATTR_EXCLUDE_IDLE) && is_idle_task(current)))
		if (perf_event_overflow(event, 0, &data, regs))
			ret = HRTIMER_NORESTART;

	// Read after the overflow call, so a period changed there takes effect at the next expiry.
	// Short periods are raised to the minimum: 1000 ns becomes 10000 ns, which bounds the
	// interrupt rate.
	s64 period = (s64)event->hw.sample_period;
	if (period < MIN_CLOCK_PERIOD)
		period = MIN_CLOCK_PERIOD;
	// A restarted timer needs an expiry in the future, so it is moved on before returning.
	hrtimer_forward_now(timer, period);
	return ret;
}

static void perf_swevent_start_hrtimer(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	hrtimer_init(&hwc->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hwc->timer.function = perf_swevent_hrtimer;
	// The sample is of the interrupted task, so it runs in the interrupt.
	hwc->timer.irqsafe = 1;
	// An event that only counts needs no timer; its time is added on read and disable.
	if (!hwc->sample_period)
		return;
	s64 period;
	// Resumes an interrupted period: with a period of 1000000 ns and 300000 left at the last
	// cancel, the first expiry comes after 300000. A negative rest means the expiry was already
	// due, so the minimum is used. Clearing the field makes the next start use the full period
	// unless another cancel fills it.
	if (hwc->remaining) {
		period = hwc->remaining < 0 ? MIN_CLOCK_PERIOD : hwc->remaining;
		hwc->remaining = 0;
	} else {
		period = (s64)hwc->sample_period;
		if (period < MIN_CLOCK_PERIOD)
			period = MIN_CLOCK_PERIOD;
	}
	// Called with the run queue locked at a switch: no softirq wake-up.
	(void)__hrtimer_start_range_ns(&hwc->timer, period, 0, HRTIMER_MODE_REL, 0);
}

static void perf_swevent_cancel_hrtimer(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	if (!hwc->sample_period)
		return;
	hwc->remaining = hrtimer_get_remaining(&hwc->timer);
	(void)hrtimer_cancel(&hwc->timer);
}

// --- cpu-clock ----------------------------------------------------------

static void cpu_clock_perf_event_update(perf_event *event)
{
	u64 now = cpu_clock(smp_processor_id());
	// The exchange hands each stretch of time to one caller, even when a read and the timer
	// overlap: from 1000, an update at 1600 adds 600 and the next at 1650 adds 50.
	u64 prev = (u64)xchg(&event->hw.prev_count.counter, (long)now);
	atomic64_add((long)(now - prev), &event->count);
}

static int cpu_clock_perf_event_enable(perf_event *event)
{
	// Set before the timer starts, since its callback subtracts this value. Time spent disabled is
	// thereby left out of the count.
	atomic64_set(&event->hw.prev_count, (long)cpu_clock(smp_processor_id()));
	perf_swevent_start_hrtimer(event);
	return 0;
}

static void cpu_clock_perf_event_disable(perf_event *event)
{
	// The timer is cancelled first, then the last stretch is added.
	perf_swevent_cancel_hrtimer(event);
	cpu_clock_perf_event_update(event);
}

static void cpu_clock_perf_event_read(perf_event *event) { cpu_clock_perf_event_update(event); }

static const pmu perf_ops_cpu_clock = {
	.enable = cpu_clock_perf_event_enable,
	.disable = cpu_clock_perf_event_disable,
	.start = nullptr,
	.stop = nullptr,
	.read = cpu_clock_perf_event_read,
	.unthrottle = nullptr,
};

// --- task-clock: the context's own time -----------------------------------

static void task_clock_perf_event_update(perf_event *event, u64 now)
{
	u64 prev = (u64)xchg(&event->hw.prev_count.counter, (long)now);
	atomic64_add((long)(now - prev), &event->count);
}

static int task_clock_perf_event_enable(perf_event *event)
{
	atomic64_set(&event->hw.prev_count, (long)perf_ctx_time_now(event->ctx));
	perf_swevent_start_hrtimer(event);
	return 0;
}

static void task_clock_perf_event_disable(perf_event *event)
{
	perf_swevent_cancel_hrtimer(event);
	task_clock_perf_event_update(event, perf_ctx_time_now(event->ctx));
}

static void task_clock_perf_event_read(perf_event *event)
{
	// Reads come with the context's lock held (the tick) and without it
	// (an IPI's read, a group read from an overflow), so the context's
	// clock is read here, never moved on.
	task_clock_perf_event_update(event, perf_ctx_time_now(event->ctx));
}

static const pmu perf_ops_task_clock = {
	.enable = task_clock_perf_event_enable,
	.disable = task_clock_perf_event_disable,
	.start = nullptr,
	.stop = nullptr,
	.read = task_clock_perf_event_read,
	.unthrottle = nullptr,
};

static void sw_perf_event_destroy(perf_event *event)
{
	u64 id = event->attr.config;
	PERF_WARN_ONCE(event->parent);
	atomic_dec(&perf_swevent_enabled[id]);
}

const pmu *sw_perf_event_init(perf_event *event)
{
	event->hw.idx = -1;
	switch (event->attr.config) {
	case PERF_COUNT_SW_CPU_CLOCK:
		return &perf_ops_cpu_clock;
	case PERF_COUNT_SW_TASK_CLOCK:
		// Without a task the context's time is the CPU's.
		return event->ctx->task ? &perf_ops_task_clock : &perf_ops_cpu_clock;
	case PERF_COUNT_SW_PAGE_FAULTS:
	case PERF_COUNT_SW_PAGE_FAULTS_MIN:
	case PERF_COUNT_SW_PAGE_FAULTS_MAJ:
	case PERF_COUNT_SW_CONTEXT_SWITCHES:
	case PERF_COUNT_SW_CPU_MIGRATIONS:
	case PERF_COUNT_SW_ALIGNMENT_FAULTS:
	case PERF_COUNT_SW_EMULATION_FAULTS:
		// Inherited copies take no count of their own and get no destroy hook, so each increment
		// is matched by one decrement in sw_perf_event_destroy.
		if (!event->parent) {
			atomic_inc(&perf_swevent_enabled[event->attr.config]);
			event->destroy = sw_perf_event_destroy;
		}
		return &perf_ops_generic;
	// The config also indexes perf_swevent_enabled, so values outside the listed cases must stop
	// here.
	default:
		return nullptr;
	}
}
