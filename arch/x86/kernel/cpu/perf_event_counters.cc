// Counting on one counter and the generic overflow handler: folding a
// counter's value into its event, programming the next period, and the
// global enable and disable of models without a global control register.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/msr.h"
#include "asm/ptrace.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"

u64 x86_perf_event_update(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	int shift = 64 - x86_pmu.event_bits;
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS || hwc->idx < 0)
		return 0;
	u64 prev, now;
	for (;;) {
		prev = (u64)atomic64_read(&hwc->prev_count);
		rdmsrl((u32)(hwc->event_base + (unsigned long)hwc->idx), now);
		if ((u64)cmpxchg(&hwc->prev_count.counter, (long)prev, (long)now) == prev)
			break;
	}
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
	if (left < 2)
		left = 2;
	if ((u64)left > x86_pmu.max_period)
		left = (s64)x86_pmu.max_period;
	if (hwc->idx >= 0 && hwc->idx < X86_PMC_IDX_MAX)
		x86_pmc_prev_left(hwc->idx, (u64)left);
	atomic64_set(&hwc->prev_count, -left);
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
		u64 bits = 0x8;
		if (hwc->config & ARCH_PERFMON_EVENTSEL_USR)
			bits |= 0x2;
		if (hwc->config & ARCH_PERFMON_EVENTSEL_OS)
			bits |= 0x1;
		if ((hwc->config & ARCH_PERFMON_EVENTSEL_ANY) && x86_pmu.version > 2)
			bits |= 0x4;
		u64 ctrl;
		rdmsrl(MSR_CORE_PERF_FIXED_CTR_CTRL, ctrl);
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
		data.period = event->hw.last_period;
		if (!x86_perf_event_set_period(event))
			continue;
		if (perf_event_overflow(event, 1, &data, regs))
			x86_pmu_stop(event);
	}
	if (handled)
		x86_count_pmi();
	return handled ? 1 : 0;
}
