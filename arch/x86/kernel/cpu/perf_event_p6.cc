// P6 counters: only the first event select's enable bit works, and it
// switches both counters.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/msr.h"

// Counts nothing of interest: a counter that must stop while the other runs.
#define P6_NOP_EVENT 0x2eULL

void p6_pmu_disable_all(void)
{
	u64 val;
	if (rdmsrl_safe(x86_pmu.eventsel, &val))
		return;
	(void)wrmsrl_safe(x86_pmu.eventsel, val & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

void p6_pmu_enable_all(int)
{
	u64 val;
	if (rdmsrl_safe(x86_pmu.eventsel, &val))
		return;
	(void)wrmsrl_safe(x86_pmu.eventsel, val | ARCH_PERFMON_EVENTSEL_ENABLE);
}

void p6_pmu_disable_event(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	hw_perf_event *hwc = &event->hw;
	u64 val = P6_NOP_EVENT;
	if (cpuc->enabled)
		val |= ARCH_PERFMON_EVENTSEL_ENABLE;
	(void)wrmsrl_safe((u32)(hwc->config_base + (unsigned long)hwc->idx), val);
}

void p6_pmu_enable_event(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	hw_perf_event *hwc = &event->hw;
	u64 val = hwc->config;
	if (cpuc->enabled)
		val |= ARCH_PERFMON_EVENTSEL_ENABLE;
	(void)wrmsrl_safe((u32)(hwc->config_base + (unsigned long)hwc->idx), val);
}
