// Intel architectural counters: the global enable, fixed counters, the
// overflow handler with its status register, and the last-branch stack.
#include "arch/x86/kernel/cpu/perf_event.h"
#include "asm/msr.h"
#include "asm/ptrace.h"
#include "vorix/bug.h"
#include "vorix/spinlock.h"
#include "vorix/printk.h"
#include "vorix/smp.h"

// Drives the counters of one CPU through model-specific registers, with per-CPU state in
// cpu_hw_events. The per-event enable and disable routines record which counters need precise or
// branch-record support, and the global enable and disable routines turn those records into
// register writes. The interrupt handler stops the counters, drains the trace buffer, then loops
// over the status register until it reads zero. Branch records are read before precise records are
// drained, because the instruction-pointer fixup relies on them.
#define INTEL_FILE "arch/x86/kernel/cpu/perf_event_intel.cc"

static bool intel_pebs_trap(void) { return (x86_pmu.intel_cap & (1 << 6)) != 0; }
static int intel_lbr_format(void) { return (int)(x86_pmu.intel_cap & 0x3f); }

// --- last-branch records ---------------------------------------------------

static void intel_pmu_lbr_reset(void)
{
	for (int i = 0; i < x86_pmu.lbr_nr; i++) {
		// Format 0 keeps both addresses in one register, so there is no second bank to clear.
		if (intel_lbr_format() == 0) {
			wrmsrl(x86_pmu.lbr_from + (unsigned)i, 0);
		} else {
			wrmsrl(x86_pmu.lbr_from + (unsigned)i, 0);
			wrmsrl(x86_pmu.lbr_to + (unsigned)i, 0);
		}
	}
}

static void intel_pmu_lbr_enable(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	if (!x86_pmu.lbr_nr)
		return;
	// Another task's branches must not show up in this one's samples.
	if (event->ctx && event->ctx->task && event->ctx != cpuc->lbr_context) {
		intel_pmu_lbr_reset();
		cpuc->lbr_context = event->ctx;
	}
	// Only the count changes here; intel_pmu_enable_all sets the hardware bits when it finds a
	// nonzero count.
	cpuc->lbr_users++;
}

static void intel_pmu_lbr_disable(perf_event *)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	if (!x86_pmu.lbr_nr)
		return;
	cpuc->lbr_users--;
	if (WARN_ON_ONCE_AT(cpuc->lbr_users < 0, INTEL_FILE, __LINE__))
		cpuc->lbr_users = 0;
	// With the PMU off the register is left alone: intel_pmu_enable_all will not set the bits once
	// the count is zero.
	if (cpuc->enabled && !cpuc->lbr_users) {
		u64 ctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
		wrmsrl(MSR_IA32_DEBUGCTLMSR, ctl & ~(DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI));
	}
}

void intel_pmu_lbr_read(cpu_hw_events *cpuc)
{
	int nr = x86_pmu.lbr_nr;
	// The entries array holds MAX_LBR_ENTRIES, so a larger stack is refused rather than truncated.
	if (nr <= 0 || nr > MAX_LBR_ENTRIES)
		return;
	u64 tos;
	rdmsrl(x86_pmu.lbr_tos, tos);
	int fmt = intel_lbr_format();
	for (int i = 0; i < nr; i++) {
		// Walks back from the newest record and wraps with a mask, so nr must be a power of two.
		// With nr 4 and tos 1 the registers read are 1, 0, 3, 2, which puts the newest branch in
		// entries[0], where the precise fixup looks.
		unsigned idx = (unsigned)((tos - (u64)i) & (u64)(nr - 1));
		perf_branch_entry *e = &cpuc->lbr_stack.entries[i];
		u64 from, to = 0;
		rdmsrl(x86_pmu.lbr_from + idx, from);
		e->flags = 0;
		if (fmt == 0) {
			// One register per entry: source low, target high.
			e->from = (u64)(u32)from;
			e->to = from >> 32;
			continue;
		}
		rdmsrl(x86_pmu.lbr_to + idx, to);
		if (fmt == 3) {
			// Bit 63 carries a flag in this format. Shifting it out and back arithmetically copies
			// bit 62 into its place, making the address canonical again.
			e->flags = from >> 63;
			from = (u64)((s64)(from << 1) >> 1);
		}
		e->from = from;
		e->to = to;
	}
	cpuc->lbr_stack.nr = (u64)nr;
}

// --- global enable ---------------------------------------------------------

static void intel_pmu_enable_bts(u64 config)
{
	u64 ctl;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
	ctl |= DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT;
	// The trace hardware follows both privilege levels unless told otherwise, so a level missing
	// from the event's config has to be switched off explicitly.
	if (!(config & ARCH_PERFMON_EVENTSEL_OS))
		ctl |= DEBUGCTLMSR_BTS_OFF_OS;
	if (!(config & ARCH_PERFMON_EVENTSEL_USR))
		ctl |= DEBUGCTLMSR_BTS_OFF_USR;
	wrmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
}

static void intel_pmu_disable_bts(void)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	if (!cpuc->ds)
		return;
	u64 ctl;
	rdmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
	ctl &= ~(DEBUGCTLMSR_TR | DEBUGCTLMSR_BTS | DEBUGCTLMSR_BTINT | DEBUGCTLMSR_BTS_OFF_OS |
		 DEBUGCTLMSR_BTS_OFF_USR);
	wrmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
}

void intel_pmu_disable_all(void)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	// Stopping the counters comes first. The masks in cpuc stay as they are, so
	// intel_pmu_enable_all can rebuild the same state from them.
	wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0);
	if (cpuc->active_mask & (1ULL << X86_PMC_IDX_FIXED_BTS))
		intel_pmu_disable_bts();
	if (cpuc->pebs_enabled)
		wrmsrl(MSR_IA32_PEBS_ENABLE, 0);
	if (cpuc->lbr_users) {
		u64 ctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
		wrmsrl(MSR_IA32_DEBUGCTLMSR, ctl & ~(DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI));
	}
}

void intel_pmu_enable_all(int)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	// Precise sampling and branch recording are armed before the global control write, so counters
	// do not start running without them.
	if (cpuc->pebs_enabled)
		wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
	if (cpuc->lbr_users) {
		u64 ctl;
		rdmsrl(MSR_IA32_DEBUGCTLMSR, ctl);
		wrmsrl(MSR_IA32_DEBUGCTLMSR, ctl | DEBUGCTLMSR_LBR | DEBUGCTLMSR_FREEZE_LBRS_ON_PMI);
	}
	wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, x86_pmu.intel_ctrl);
	// Branch tracing has no bit in the global control register and is started separately through
	// the debug control register.
	if (cpuc->active_mask & (1ULL << X86_PMC_IDX_FIXED_BTS)) {
		perf_event *event = cpuc->events[X86_PMC_IDX_FIXED_BTS];
		if (WARN_ON_ONCE_AT(!event, INTEL_FILE, __LINE__))
			return;
		intel_pmu_enable_bts(event->hw.config);
	}
}

// A counter that was just given to an event on this model first needs
// three dummy events run through it, or its first overflow may be lost.
void intel_pmu_nhm_enable_all(int added)
{
	if (added) {
		cpu_hw_events *cpuc = x86_this_cpu_hw_events();
		wrmsrl(x86_pmu.eventsel + 0, 0x4300d2);
		wrmsrl(x86_pmu.eventsel + 1, 0x4300b1);
		wrmsrl(x86_pmu.eventsel + 2, 0x4300b5);
		// The dummy events run only between these two writes; global control is zero again before
		// the real selects go back.
		wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0x3);
		wrmsrl(MSR_CORE_PERF_GLOBAL_CTRL, 0x0);
		for (int i = 0; i < 3; i++) {
			perf_event *event = cpuc->events[i];
			if (!event)
				continue;
			wrmsrl(x86_pmu.eventsel + (unsigned)i, event->hw.config | ARCH_PERFMON_EVENTSEL_ENABLE);
		}
	}
	intel_pmu_enable_all(added);
}

// --- one event -------------------------------------------------------------

void intel_pmu_enable_event(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	hw_perf_event *hwc = &event->hw;
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS) {
		// While the PMU is off nothing is started here; intel_pmu_enable_all later finds the event
		// through active_mask.
		if (!cpuc->enabled)
			return;
		intel_pmu_enable_bts(hwc->config);
		return;
	}
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		x86_pmu_enable_event(event);
		return;
	}
	if (perf_attr_flag(&event->attr, PERF_ATTR_PRECISE)) {
		// Precise samples arrive through the debug store, not the interrupt.
		hwc->config &= ~ARCH_PERFMON_EVENTSEL_INT;
		// This only updates the software mask. The register is written by intel_pmu_enable_all,
		// which is why the PMU is expected to be off here.
		cpuc->pebs_enabled |= 1ULL << hwc->idx;
		WARN_ON_ONCE_AT(cpuc->enabled, INTEL_FILE, __LINE__);
		// Trap-like records point past the causing instruction, and correcting them needs the last
		// branch.
		if (intel_pebs_trap())
			intel_pmu_lbr_enable(event);
	}
	wrmsrl((u32)(hwc->config_base + (unsigned long)hwc->idx), hwc->config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

void intel_pmu_disable_event(perf_event *event)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	hw_perf_event *hwc = &event->hw;
	if (hwc->idx == X86_PMC_IDX_FIXED_BTS) {
		intel_pmu_disable_bts();
		// Draining after tracing stops delivers the final records while the event still sits in
		// its slot.
		intel_pmu_drain_bts_buffer();
		return;
	}
	if (hwc->idx >= X86_PMC_IDX_FIXED) {
		x86_pmu_disable_event(event);
		return;
	}
	wrmsrl((u32)(hwc->config_base + (unsigned long)hwc->idx), hwc->config);
	if (perf_attr_flag(&event->attr, PERF_ATTR_PRECISE)) {
		cpuc->pebs_enabled &= ~(1ULL << hwc->idx);
		if (cpuc->enabled)
			wrmsrl(MSR_IA32_PEBS_ENABLE, cpuc->pebs_enabled);
		// Gives back the interrupt bit that enabling took away, so the config is unchanged if the
		// event is later scheduled again.
		hwc->config |= ARCH_PERFMON_EVENTSEL_INT;
		if (intel_pebs_trap())
			intel_pmu_lbr_disable(event);
	}
}

// --- overflow ---------------------------------------------------------------

static void intel_pmu_reset(void)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	unsigned long flags;
	if (!x86_pmu.num_events)
		return;
	// Interrupts stay off so the whole sequence runs on one CPU without a handler seeing
	// half-cleared registers.
	local_irq_save(flags);
	printk(KERN_INFO "clearing PMU state on CPU#%d\n", smp_processor_id());
	for (int i = 0; i < x86_pmu.num_events; i++) {
		(void)wrmsrl_safe(x86_pmu.eventsel + (unsigned)i, 0ULL);
		(void)wrmsrl_safe(x86_pmu.perfctr + (unsigned)i, 0ULL);
	}
	for (int i = 0; i < x86_pmu.num_events_fixed; i++)
		(void)wrmsrl_safe(MSR_CORE_PERF_FIXED_CTR0 + (unsigned)i, 0ULL);
	// Rewinding the index discards branch records that have not been drained.
	if (cpuc->ds)
		cpuc->ds->bts_index = cpuc->ds->bts_buffer_base;
	local_irq_restore(flags);
}

int intel_pmu_handle_irq(regs_frame *regs)
{
	cpu_hw_events *cpuc = x86_this_cpu_hw_events();
	perf_disable();
	// Runs before the status check, so trace records are delivered even when no counter
	// overflowed.
	intel_pmu_drain_bts_buffer();
	u64 status;
	rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS, status);
	if (!status) {
		perf_enable();
		intel_pmu_enable_all(0);
		return 0;
	}
	int loops = 0;
	do {
		// Bounds the loop: on pass 101 the state is printed and the counters are wiped, instead of
		// spinning forever in the interrupt.
		if (++loops > 100) {
			static bool warned;
			if (!warned) {
				warned = true;
				warn_slowpath_fmt(INTEL_FILE, __LINE__, "perfevents: irq loop stuck!\n");
			}
			perf_event_print_debug();
			intel_pmu_reset();
			break;
		}
		x86_count_pmi();
		// Keeps the status as read, because bit 62 is removed from the working copy below but must
		// still be acknowledged.
		u64 ack = status;
		// Must precede drain_pebs, whose fixup takes its branch from this snapshot.
		if (cpuc->lbr_users)
			intel_pmu_lbr_read(cpuc);
		if (status & (1ULL << 62)) {
			status &= ~(1ULL << 62);
			if (x86_pmu.drain_pebs)
				x86_pmu.drain_pebs(regs);
		}
		for (int bit = 0; bit < 64; bit++) {
			// A bit with no active event is skipped here yet still acknowledged through ack, so it
			// cannot keep the loop alive.
			if (!(status & (1ULL << bit)) || !(cpuc->active_mask & (1ULL << bit)))
				continue;
			perf_event *event = cpuc->events[bit];
			(void)x86_perf_event_update(event);
			// Zero means no sample is due for this overflow, only a rearmed counter.
			if (!x86_perf_event_set_period(event))
				continue;
			perf_sample_data data = {};
			data.period = event->hw.last_period;
			if (perf_event_overflow(event, 1, &data, regs))
				x86_pmu_stop(event);
		}
		wrmsrl(MSR_CORE_PERF_GLOBAL_OVF_CTRL, ack);
		// Reading again after the acknowledge picks up counters that overflowed while the others
		// were being handled.
		rdmsrl(MSR_CORE_PERF_GLOBAL_STATUS, status);
	} while (status);
	perf_enable();
	intel_pmu_enable_all(0);
	return 1;
}

void intel_clovertown_quirks(void)
{
	printk(KERN_WARNING "PEBS disabled due to CPU errata.\n");
	// Runs after the model tables are chosen, so it overrides them. With pebs zero,
	// intel_get_event_constraints gives precise events the empty constraint and they fail to
	// schedule.
	x86_pmu.pebs = 0;
	x86_pmu.pebs_constraints = nullptr;
}
