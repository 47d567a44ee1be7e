// Counting on one counter and the generic overflow handler: folding a
// counter's value into its event, programming the next period, and the
// global enable and disable of models without a global control register,
// and a whole group's placement on a CPU's counters.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/msr.h"
#include "asm/ptrace.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/list.h"

// Generic counters count upward from the negated period, so a wrap past zero marks an overflow.
// Set-period programs that start value, update folds what was counted since into the event's total
// and remaining period, and the interrupt handler runs both before it reports a sample. Group
// scheduling only reserves counters and marks events active, leaving the assignment in the CPU's
// state for later programming. The active mask and the events array tie these paths together.
u64 x86_perf_event_update(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	int shift = 64 - x86_pmu.event_bits;
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS || hwc->idx < 0)
		return 0;
	u64 prev, now;
	for (;;) {
		// A change to prev_count between the read and the exchange forces a retry, so no stretch
		// of counts is added twice.
		prev = (u64)atomic64_read(&hwc->prev_count);
		rdmsrl((u32)(hwc->event_base + (unsigned long)hwc->idx), now);
		if ((u64)cmpxchg(&hwc->prev_count.counter, (long)prev, (long)now) == prev)
			break;
	}
	// Shifting both values to the top discards bits the counter lacks, and the signed shift back
	// restores the scale. With 48 bits, prev = -100 and a raw reading of 5 give 105, even across
	// the wrap.
	s64 delta = (s64)(now << shift) - (s64)(prev << shift);
	delta >>= shift;
	atomic64_add(delta, &event->count);
	atomic64_sub(delta, &hwc->period_left);
	return now;
}

int x86_perf_event_set_period(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	s64 left = atomic64_read(&hwc->period_left);
	s64 period = (s64)hwc->sample_period;
	int ret = 0;
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS)
		return 0;
	// More than a whole period behind, the backlog is dropped and a fresh period starts. A smaller
	// overshoot is carried over: with period 1000, left = -30 becomes 970.
	if (left <= -period) {
		left = period;
		atomic64_set(&hwc->period_left, left);
		hwc->last_period = (u64)period;
		ret = 1;
	} else if (left <= 0) {
		left += period;
		atomic64_set(&hwc->period_left, left);
		hwc->last_period = (u64)period;
		ret = 1;
	}
	// These limits change only what the counter is given. period_left keeps the full remainder, so
	// a period above max_period is counted in several laps.
	if (left < 2)
		left = 2;
	if ((u64)left > x86_pmu.max_period)
		left = (s64)x86_pmu.max_period;
	if (hwc->idx >= 0 && hwc->idx < X86_PMC_IDX_MAX)
		x86_pmc_prev_left(hwc->idx, (u64)left);
	atomic64_set(&hwc->prev_count, -left);
	// The mask trims the negative start to the counter's width while prev_count keeps its
	// sign-extended form. The top bit stays set until the wrap, which the interrupt handler relies
	// on.
	wrmsrl((u32)(hwc->event_base + (unsigned long)hwc->idx), (u64)(-left) & x86_pmu.event_mask);
	perf_event_update_userpage(event);
	return ret;
}

void x86_pmu_enable_event(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		// Fixed counters: four bits each in the fixed control register.
		int n = hwc->idx - X86_PMC_IDX_FIXED;
		// Bit 3 requests an interrupt on overflow, and the low bits choose the privilege levels.
		u64 bits = 0x8;
		if (hwc->config & ARCH_PERFMON_EVENTSEL_USR)
			bits |= 0x2;
		if (hwc->config & ARCH_PERFMON_EVENTSEL_OS)
			bits |= 0x1;
		if ((hwc->config & ARCH_PERFMON_EVENTSEL_ANY) && x86_pmu.version > 2)
			bits |= 0x4;
		u64 ctrl;
		rdmsrl(MSR_CORE_PERF_FIXED_CTR_CTRL, ctrl);
		// Only this counter's four bits are replaced. For counter 1 counting user and kernel, bits
		// is 0xb and lands as 0xb0.
		ctrl = (ctrl & ~(0xfULL << (n * 4))) | (bits << (n * 4));
		wrmsrl(MSR_CORE_PERF_FIXED_CTR_CTRL, ctrl);
		return;
	}
	wrmsrl((u32)(hwc->config_base + (unsigned long)hwc->idx), hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

void x86_pmu_disable_event(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		int n = hwc->idx - X86_PMC_IDX_FIXED;
		u64 ctrl;
		rdmsrl(MSR_CORE_PERF_FIXED_CTR_CTRL, ctrl);
		wrmsrl(MSR_CORE_PERF_FIXED_CTR_CTRL, ctrl & ~(0xfULL << (n * 4)));
		return;
	}
	wrmsrl((u32)(hwc->config_base + (unsigned long)hwc->idx), hwc->config);
}

// active_mask stays untouched, so x86_pmu_enable_all can restart exactly the same counters.
void x86_pmu_disable_all(void)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	for (int i = 0; i < x86_pmu.num_events; i++)
		if (cpuc->active_mask & (1ULL << i))
			wrmsrl(x86_pmu.eventsel + (unsigned)i, cpuc->events[i]->hw.config);
}

void x86_pmu_enable_all(int)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	for (int i = 0; i < x86_pmu.num_events; i++)
		if (cpuc->active_mask & (1ULL << i))
			wrmsrl(x86_pmu.eventsel + (unsigned)i,
			       cpuc->events[i]->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

void x86_pmu_stop(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	int idx = event->hw.idx;
	if (idx < 0 || !(cpuc->active_mask & (1ULL << idx)))
		return;
	// Clearing the bit first makes a repeated stop return early. The final update comes after the
	// disable, to collect the last counts.
	cpuc->active_mask &= ~(1ULL << idx);
	x86_pmu.disable(event);
	(void)x86_perf_event_update(event);
	cpuc->events[idx] = nullptr;
}

int x86_pmu_handle_irq(regs_frame *regs)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	int handled = 0;
	for (int idx = 0; idx < x86_pmu.num_events; idx++) {
		if (!(cpuc->active_mask & (1ULL << idx)))
			continue;
		perf_event *event = cpuc->events[idx];
		u64 val = x86_perf_event_update(event);
		// Still negative: this counter has not wrapped.
		if (val & (1ULL << (x86_pmu.event_bits - 1)))
			continue;
		handled++;
		perf_sample_data data = {};
		// Read before x86_perf_event_set_period, which may overwrite last_period.
		data.period = event->hw.last_period;
		// Zero means the period is not used up yet: the counter is rearmed, but no sample is due.
		if (!x86_perf_event_set_period(event))
			continue;
		if (perf_event_overflow(event, 1, &data, regs))
			x86_pmu_stop(event);
	}
	if (handled)
		x86_count_pmi();
	return handled ? 1 : 0;
}

// n_events is left alone, so entries appended before a failure lie beyond the valid count until
// the caller commits the new one.
int x86_collect_events(cpu_hw_events *cpuc, perf_event *leader, bool dogrp)
{
	int max = x86_pmu.num_events + x86_pmu.num_events_fixed, n = cpuc->n_events;
	if (!is_software_event(leader)) {
		if (n >= max)
			return -ENOSPC;
		cpuc->event_list[n++] = leader;
	}
	if (!dogrp)
		return n;
	perf_event *sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		if (is_software_event(sub) || perf_event_state_hint(sub) <= PERF_EVENT_STATE_OFF)
			continue;
		if (n >= max)
			return -ENOSPC;
		cpuc->event_list[n++] = sub;
	}
	return n;
}

// Counter events are only marked here: hw_perf_enable programs them.
static int x86_event_sched_in(perf_event *event, perf_cpu_context *cpuctx, perf_event_context *ctx, int cpu)
	__requires(ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	event->state = PERF_EVENT_STATE_ACTIVE;
	event->oncpu = cpu;
	// Moves the start forward by the time spent stopped: 100 becomes 150 for an event stopped at
	// 150 when the context time is 200.
	event->tstamp_running += ctx->time - event->tstamp_stopped;
	int ret = is_software_event(event) ? event->pmu->enable(event) : 0;
	if (ret) {
		event->state = PERF_EVENT_STATE_INACTIVE;
		event->oncpu = -1;
		event->tstamp_running -= ctx->time - event->tstamp_stopped;
		return ret;
	}
	if (!is_software_event(event))
		cpuctx->active_oncpu++;
	if (perf_attr_flag(&event->attr, PERF_ATTR_EXCLUSIVE))
		cpuctx->exclusive = 1;
	return 0;
}

static void x86_event_sched_out(perf_event *event, perf_cpu_context *cpuctx, perf_event_context *ctx)
	__requires(ctx->lock)
{
	perf_event_ctx_held(event, ctx);
	event->state = PERF_EVENT_STATE_INACTIVE;
	event->oncpu = -1;
	if (is_software_event(event))
		event->pmu->disable(event);
	// Takes back exactly what x86_event_sched_in added, which holds only while ctx->time and
	// tstamp_stopped are unchanged since then.
	event->tstamp_running -= ctx->time - event->tstamp_stopped;
	if (!is_software_event(event))
		cpuctx->active_oncpu--;
	if (perf_attr_flag(&event->attr, PERF_ATTR_EXCLUSIVE) || !cpuctx->active_oncpu)
		cpuctx->exclusive = 0;
}

int x86_group_sched_in(cpu_hw_events *cpuc, perf_event *leader, perf_cpu_context *cpuctx, perf_event_context *ctx,
		       int cpu)
{
	int n0 = cpuc->n_events;
	int n = x86_collect_events(cpuc, leader, true);
	if (n < 0)
		return n;
	int assign[X86_PMC_IDX_MAX];
	// The result goes to a local array, so a failure here or in the marking below leaves the CPU's
	// current assignment intact.
	int ret = x86_schedule_events(cpuc, n, assign);
	if (ret)
		return ret;

	ret = x86_event_sched_in(leader, cpuctx, ctx, cpu);
	if (ret)
		return ret;
	int marked = 1;
	perf_event *sub, *failed;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		perf_event_ctx_held(sub, ctx);
		if (sub->state <= PERF_EVENT_STATE_OFF)
			continue;
		ret = x86_event_sched_in(sub, cpuctx, ctx, cpu);
		if (ret)
			goto undo;
		marked++;
	}

	// Entries from earlier groups are rewritten too, as the assignment covers the whole list.
	for (int i = 0; i < n; i++)
		cpuc->assign[i] = assign[i];
	cpuc->n_events = n;
	// Software events are marked but take no counter. Two hardware events and one software event
	// add 2 here and 3 to nr_active.
	cpuc->n_added += n - n0;
	ctx->nr_active += marked;
	return 1;

undo:
	// The failing sibling has already reverted itself and later ones were never marked, so the
	// walk stops there and the leader goes last.
	failed = sub;
	list_for_each_entry(sub, &leader->sibling_list, group_entry) {
		if (sub == failed)
			break;
		perf_event_ctx_held(sub, ctx);
		if (sub->state == PERF_EVENT_STATE_ACTIVE)
			x86_event_sched_out(sub, cpuctx, ctx);
	}
	x86_event_sched_out(leader, cpuctx, ctx);
	return ret;
}
