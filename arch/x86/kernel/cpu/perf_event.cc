// The x86 side of performance events: the model chosen at boot, the
// reservation of the counters against the NMI watchdog, turning an event
// into a counter configuration, and putting a CPU's events on counters.
#include "arch/x86/kernel/apic/nmi_rules.h"
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpufeature.h"
#include "asm/cpuid.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "asm/percpu.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/smp.h"

static DEFINE_PER_CPU(cpu_hw_events, cpu_hw_events);
static atomic_t active_events;
static DEFINE_MUTEX(pmc_reserve_mutex);

static bool x86_pmu_initialized(void) { return x86_pmu.name != nullptr && x86_pmu.num_events > 0; }

// --- reservation -----------------------------------------------------------

static bool reserve_pmc_hardware(void)
{
	int i;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		disable_lapic_nmi_watchdog();
	for (i = 0; i < x86_pmu.num_events; i++)
		if (!reserve_perfctr_nmi(x86_pmu.perfctr + (unsigned)i))
			goto perfctr_fail;
	for (i = 0; i < x86_pmu.num_events; i++)
		if (!reserve_evntsel_nmi(x86_pmu.eventsel + (unsigned)i))
			goto eventsel_fail;
	return true;
eventsel_fail:
	while (--i >= 0)
		release_evntsel_nmi(x86_pmu.eventsel + (unsigned)i);
	i = x86_pmu.num_events;
perfctr_fail:
	while (--i >= 0)
		release_perfctr_nmi(x86_pmu.perfctr + (unsigned)i);
	if (nmi_watchdog == NMI_LOCAL_APIC)
		enable_lapic_nmi_watchdog();
	return false;
}

static void release_pmc_hardware(void)
{
	for (int i = 0; i < x86_pmu.num_events; i++) {
		release_perfctr_nmi(x86_pmu.perfctr + (unsigned)i);
		release_evntsel_nmi(x86_pmu.eventsel + (unsigned)i);
	}
	if (nmi_watchdog == NMI_LOCAL_APIC)
		enable_lapic_nmi_watchdog();
}

static void hw_perf_event_destroy(perf_event *)
{
	if (atomic_dec_and_test(&active_events)) {
		mutex_lock(&pmc_reserve_mutex);
		release_pmc_hardware();
		mutex_unlock(&pmc_reserve_mutex);
	}
}

// --- counting ----------------------------------------------------------------

static u64 x86_perf_event_update(perf_event *event)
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

static int x86_perf_event_set_period(perf_event *event)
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
	atomic64_set(&hwc->prev_count, -left);
	wrmsrl((u32)(hwc->event_base + (unsigned long)hwc->idx), (u64)(-left) & x86_pmu.event_mask);
	perf_event_update_userpage(event);
	return ret;
}

static void x86_pmu_enable_event(perf_event *event)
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
		rdmsrl(0x38d, ctrl);
		ctrl = (ctrl & ~(0xfULL << (n * 4))) | (bits << (n * 4));
		wrmsrl(0x38d, ctrl);
		return;
	}
	wrmsrl((u32)(hwc->config_base + (unsigned long)hwc->idx), hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

static void x86_pmu_disable_event(perf_event *event)
{
	hw_perf_event *hwc = &event->hw;
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		int n = hwc->idx - X86_PMC_IDX_FIXED;
		u64 ctrl;
		rdmsrl(0x38d, ctrl);
		wrmsrl(0x38d, ctrl & ~(0xfULL << (n * 4)));
		return;
	}
	wrmsrl((u32)(hwc->config_base + (unsigned long)hwc->idx), hwc->config);
}

static void x86_assign_hw_event(perf_event *event, cpu_hw_events *cpuc, int i)
{
	hw_perf_event *hwc = &event->hw;
	hwc->idx = cpuc->assign[i];
	hwc->last_cpu = smp_processor_id();
	hwc->last_tag = ++cpuc->tags[i];
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		hwc->config_base = 0x38d;
		hwc->event_base = 0x309 - X86_PMC_IDX_FIXED;
	} else {
		hwc->config_base = x86_pmu.eventsel;
		hwc->event_base = x86_pmu.perfctr;
	}
}

static int x86_pmu_start(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	int idx = event->hw.idx;
	if (idx == -1)
		return -EAGAIN;
	(void)x86_perf_event_set_period(event);
	cpuc->events[idx] = event;
	cpuc->active_mask |= 1ULL << idx;
	x86_pmu_enable_event(event);
	perf_event_update_userpage(event);
	return 0;
}

static void x86_pmu_stop(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	int idx = event->hw.idx;
	if (idx < 0 || !(cpuc->active_mask & (1ULL << idx)))
		return;
	cpuc->active_mask &= ~(1ULL << idx);
	x86_pmu_disable_event(event);
	(void)x86_perf_event_update(event);
	cpuc->events[idx] = nullptr;
}

static int collect_events(cpu_hw_events *cpuc, perf_event *leader, bool dogrp)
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
		if (is_software_event(sub) || sub->state <= PERF_EVENT_STATE_OFF)
			continue;
		if (n >= max)
			return -ENOSPC;
		cpuc->event_list[n++] = sub;
	}
	return n;
}

// Nothing touches the counters until hw_perf_enable.
static int x86_pmu_enable(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	int n0 = cpuc->n_events;
	int n = collect_events(cpuc, event, false);
	if (n < 0)
		return n;
	int assign[X86_PMC_IDX_MAX];
	int ret = x86_schedule_events(cpuc, n, assign);
	if (ret)
		return ret;
	for (int i = 0; i < n; i++)
		cpuc->assign[i] = assign[i];
	cpuc->n_events = n;
	cpuc->n_added += n - n0;
	return 0;
}

static void x86_pmu_disable(perf_event *event)
{
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	x86_pmu_stop(event);
	for (int i = 0; i < cpuc->n_events; i++) {
		if (cpuc->event_list[i] != event)
			continue;
		if (x86_pmu.put_event_constraints)
			x86_pmu.put_event_constraints(cpuc, event);
		for (int j = i; j < cpuc->n_events - 1; j++) {
			cpuc->event_list[j] = cpuc->event_list[j + 1];
			cpuc->assign[j] = cpuc->assign[j + 1];
		}
		--cpuc->n_events;
		break;
	}
	event->hw.idx = -1;
	perf_event_update_userpage(event);
}

static void x86_pmu_read(perf_event *event) { (void)x86_perf_event_update(event); }

static void x86_pmu_unthrottle(perf_event *event)
{
	if (x86_pmu_start(event))
		WARN_ON_ONCE_AT(1, "arch/x86/kernel/cpu/perf_event", __LINE__);
}

static const pmu x86_pmu_ops = {
	.enable = x86_pmu_enable,
	.disable = x86_pmu_disable,
	.start = x86_pmu_start,
	.stop = x86_pmu_stop,
	.read = x86_pmu_read,
	.unthrottle = x86_pmu_unthrottle,
};

extern "C" void hw_perf_disable(void)
{
	if (!x86_pmu_initialized())
		return;
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	if (!cpuc->enabled)
		return;
	cpuc->n_added = 0;
	cpuc->enabled = 0;
	barrier();
	for (int i = 0; i < x86_pmu.num_events; i++)
		if (cpuc->active_mask & (1ULL << i))
			wrmsrl(x86_pmu.eventsel + (unsigned)i, cpuc->events[i]->hw.config);
}

extern "C" void hw_perf_enable(void)
{
	if (!x86_pmu_initialized())
		return;
	cpu_hw_events *cpuc = &per_cpu(cpu_hw_events, smp_processor_id());
	if (cpuc->enabled)
		return;
	int cpu = smp_processor_id();
	if (cpuc->n_added) {
		// Events whose counter changed leave the old one first.
		for (int i = 0; i < cpuc->n_events; i++) {
			perf_event *event = cpuc->event_list[i];
			hw_perf_event *hwc = &event->hw;
			if (hwc->idx == -1 || (hwc->idx == cpuc->assign[i] && hwc->last_cpu == cpu &&
					       hwc->last_tag == cpuc->tags[i]))
				continue;
			x86_pmu_stop(event);
			hwc->idx = -1;
		}
		for (int i = 0; i < cpuc->n_events; i++) {
			perf_event *event = cpuc->event_list[i];
			if (event->hw.idx == -1) {
				x86_assign_hw_event(event, cpuc, i);
				(void)x86_pmu_start(event);
			}
		}
		cpuc->n_added = 0;
	}
	cpuc->enabled = 1;
	barrier();
	for (int i = 0; i < x86_pmu.num_events; i++)
		if (cpuc->active_mask & (1ULL << i))
			x86_pmu_enable_event(cpuc->events[i]);
	if (x86_pmu.version >= 2)
		wrmsrl(0x38f, x86_pmu.intel_ctrl);
}

// --- creating a hardware event ---------------------------------------------

static int validate_event(perf_event *event)
{
	static cpu_hw_events fake;
	__builtin_memset(&fake, 0, sizeof(fake));
	const event_constraint *c = x86_get_event_constraints(&fake, event);
	int ret = (!c || !c->weight) ? -ENOSPC : 0;
	if (x86_pmu.put_event_constraints)
		x86_pmu.put_event_constraints(&fake, event);
	return ret;
}

static int validate_group(perf_event *event)
{
	static cpu_hw_events fake;
	__builtin_memset(&fake, 0, sizeof(fake));
	int n = collect_events(&fake, event->group_leader, true);
	if (n < 0)
		return -ENOSPC;
	fake.n_events = n;
	n = collect_events(&fake, event, false);
	if (n < 0)
		return -ENOSPC;
	return x86_schedule_events(&fake, n, nullptr) ? -ENOSPC : 0;
}

static int __hw_perf_event_init(perf_event *event)
{
	perf_event_attr *attr = &event->attr;
	hw_perf_event *hwc = &event->hw;
	if (!x86_pmu_initialized())
		return -ENODEV;

	if (!atomic_inc_not_zero(&active_events)) {
		int err = 0;
		mutex_lock(&pmc_reserve_mutex);
		if (atomic_read(&active_events) == 0 && !reserve_pmc_hardware())
			err = -EBUSY;
		if (!err)
			atomic_inc(&active_events);
		mutex_unlock(&pmc_reserve_mutex);
		if (err)
			return err;
	}
	event->destroy = hw_perf_event_destroy;

	hwc->idx = -1;
	hwc->last_cpu = -1;
	hwc->last_tag = ~0ULL;
	hwc->config = ARCH_PERFMON_EVENTSEL_INT;
	if (!perf_attr_flag(attr, PERF_ATTR_EXCLUDE_USER))
		hwc->config |= ARCH_PERFMON_EVENTSEL_USR;
	if (!perf_attr_flag(attr, PERF_ATTR_EXCLUDE_KERNEL))
		hwc->config |= ARCH_PERFMON_EVENTSEL_OS;

	if (!hwc->sample_period) {
		hwc->sample_period = x86_pmu.max_period;
		hwc->last_period = hwc->sample_period;
		atomic64_set(&hwc->period_left, (long)hwc->sample_period);
	} else if (!x86_pmu.apic) {
		return -EOPNOTSUPP;
	}

	int err = x86_event_config(attr, &hwc->config);
	if (err)
		return err;
	if (attr->type == PERF_TYPE_RAW && (hwc->config & ARCH_PERFMON_EVENTSEL_ANY) &&
	    sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (attr->type == PERF_TYPE_HARDWARE && attr->config == PERF_COUNT_HW_BRANCH_INSTRUCTIONS &&
	    hwc->sample_period == 1 && (!x86_pmu.bts || !perf_attr_flag(attr, PERF_ATTR_EXCLUDE_KERNEL)))
		return -EOPNOTSUPP;

	return event->group_leader != event ? validate_group(event) : validate_event(event);
}

extern "C" const pmu *hw_perf_event_init(perf_event *event)
{
	int err = __hw_perf_event_init(event);
	if (err) {
		if (event->destroy)
			event->destroy(event);
		event->destroy = nullptr;
		return (const pmu *)ERR_PTR(err);
	}
	return &x86_pmu_ops;
}

// --- boot ------------------------------------------------------------------

extern "C" void init_hw_perf_events(void)
{
	printk(KERN_INFO "Performance Events: ");
	x86_pmu_probe p = {};
	p.vendor = boot_cpu_data.vendor;
	p.family = boot_cpu_data.family;
	p.model = boot_cpu_data.model;
	p.stepping = boot_cpu_data.stepping;
	p.arch_perfmon = boot_cpu_has(X86_FEATURE_ARCH_PERFMON);
	p.apic = boot_cpu_has(X86_FEATURE_APIC);
	p.bts = boot_cpu_has(X86_FEATURE_BTS);
	p.pebs = boot_cpu_has(X86_FEATURE_PEBS);
	if (p.arch_perfmon && boot_cpu_data.cpuid_level >= 0xa) {
		u32 ecx;
		cpuid(0xa, &p.cpuid_a_eax, &p.cpuid_a_ebx, &ecx, &p.cpuid_a_edx);
	}
	if (x86_pmu_select(&p)) {
		x86_pmu = (struct x86_pmu){};
		printk(KERN_CONT "no PMU driver, software events only.\n");
		return;
	}
	// An emulator may name a model whose counters it does not carry.
	u64 probe;
	if (rdmsrl_safe(x86_pmu.perfctr, &probe) || rdmsrl_safe(x86_pmu.eventsel, &probe)) {
		x86_pmu = (struct x86_pmu){};
		printk(KERN_CONT "no PMU driver, software events only.\n");
		return;
	}
	// The counter overflow interrupt is not wired up: counting only.
	x86_pmu.apic = 0;
	printk(KERN_INFO "no hardware sampling interrupt available.\n");
	printk(KERN_INFO "%s PMU driver.\n", x86_pmu.name);
	perf_max_events = x86_pmu.num_events;
	printk(KERN_INFO "... version:                %d\n", x86_pmu.version);
	printk(KERN_INFO "... bit width:              %d\n", x86_pmu.event_bits);
	printk(KERN_INFO "... generic registers:      %d\n", x86_pmu.num_events);
	printk(KERN_INFO "... value mask:             %016llx\n", (unsigned long long)x86_pmu.event_mask);
	printk(KERN_INFO "... max period:             %016llx\n", (unsigned long long)x86_pmu.max_period);
	printk(KERN_INFO "... fixed-purpose events:   %d\n", x86_pmu.num_events_fixed);
	printk(KERN_INFO "... event mask:             %016llx\n", (unsigned long long)x86_pmu.intel_ctrl);
}

extern "C" void perf_events_lapic_init(void) {}
