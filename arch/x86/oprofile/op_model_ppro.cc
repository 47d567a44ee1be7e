// P6-family and architectural-perfmon counters for the profiler.
#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "vorix/oprofile.h"

// Runs the P6-family counters and the architectural ones with a single set of functions behind two
// model tables. The P6 table keeps the defaults of two counters and a 32-bit width, while the
// architectural table's init replaces both from CPUID values saved by op_x86_choose. After that
// the order is reserve, setup, start, with checks sampling and reloading wrapped counters. The
// file-wide ppro_counters, counter_width and reset_value carry the state between steps, and a zero
// reset_value marks a counter that is not in use.
#define MSR_P6_EVNTSEL0 0x186u
#define MSR_P6_PERFCTR0 0xc1u
#define ARCH_PERFMON_EVENTSEL0_ENABLE (1ULL << 22)
#define MSR_PPRO_EVENTSEL_RESERVED ((0xFFFFFFFFULL << 32) | (1ULL << 21))

namespace {

unsigned long reset_value[OP_MAX_COUNTER];
// Selects the bit that tells a wrapped counter from one still counting, so it must be settled
// before the first check.
int counter_width = 32;

void ppro_fill_in_addresses(op_msrs *msrs);
void ppro_setup_ctrs(const op_x86_model_spec *model, const op_msrs *msrs);
int ppro_check_ctrs(regs_frame *regs, const op_msrs *msrs);
void ppro_start(const op_msrs *msrs);
void ppro_stop(const op_msrs *msrs);
void ppro_shutdown(const op_msrs *msrs);

// Loop bound of all the functions here, kept equal to op_arch_perfmon_spec.num_counters once init
// has run.
unsigned int ppro_counters = 2;
unsigned int num_counters(void) { return ppro_counters; }

}  // namespace

// P6/architectural: counter width and count from CPUID leaf 0xA.
static void ppro_set_arch_perfmon(int family, int model, u32 eax)
{
	// An eax of 0x07300403 gives version 3, 4 counters and a width of 48.
	unsigned version = eax & 0xff;
	unsigned counters = (eax >> 8) & 0xff;
	unsigned width = (eax >> 16) & 0xff;
	// Core 2 firmware that reports version 0 has the usual two
	// 40-bit counters of version 2.
	if (family == 6 && model == 15 && version == 0) {
		version = 2;
		counters = 2;
		width = 40;
	}
	// reset_value and counter_config have OP_MAX_COUNTER entries, so a larger count would run past
	// both.
	if (counters > OP_MAX_COUNTER)
		counters = OP_MAX_COUNTER;
	op_arch_perfmon_spec.num_counters = counters;
	op_arch_perfmon_spec.num_controls = counters;
	op_arch_perfmon_spec.num_virt_counters = counters;
	ppro_counters = counters;
	// Looks at the version byte in eax, not the replaced local, so Core 2 reporting version 0 gets
	// 32 and is tested at bit 31.
	counter_width = (family == 6 && model == 15 && (eax & 0xff) == 0) ? 32 : (int)width;
	// A floor of 32 also keeps the shift in ppro_check_ctrs valid when CPUID reports a width of 0.
	if (counter_width < 32)
		counter_width = 32;
}

namespace {

// Needs the op_probe values, so op_x86_choose must have run first.
int arch_perfmon_init(void)
{
	ppro_set_arch_perfmon(op_probe_family, op_probe_model, op_probe_cpuid_a_eax);
	return 0;
}

void ppro_fill_in_addresses(op_msrs *msrs)
{
	for (unsigned i = 0; i < num_counters(); i++)
		msrs->counters[i].addr = reserve_perfctr_nmi(MSR_P6_PERFCTR0 + i) ? MSR_P6_PERFCTR0 + i : 0;
	for (unsigned i = 0; i < num_counters(); i++)
		msrs->controls[i].addr = reserve_evntsel_nmi(MSR_P6_EVNTSEL0 + i) ? MSR_P6_EVNTSEL0 + i : 0;
}

// Stops every reserved control before loading counters: the reserved mask lacks enable bit 22,
// which ppro_start sets later.
void ppro_setup_ctrs(const op_x86_model_spec *model, const op_msrs *msrs)
{
	unsigned n = num_counters();
	for (unsigned i = 0; i < n; ++i) {
		if (!msrs->controls[i].addr)
			continue;
		u64 val;
		rdmsrl(msrs->controls[i].addr, val);
		val &= model->reserved;
		wrmsrl(msrs->controls[i].addr, val);
	}
	for (unsigned i = 0; i < n; ++i)
		if (msrs->counters[i].addr)
			wrmsrl(msrs->counters[i].addr, ~0ULL);
	for (unsigned i = 0; i < n; ++i) {
		// A counter whose control someone else holds cannot be programmed.
		if (counter_config[i].enabled && msrs->counters[i].addr && msrs->controls[i].addr) {
			reset_value[i] = counter_config[i].count;
			wrmsrl(msrs->counters[i].addr, -(u64)reset_value[i]);
			u64 val;
			rdmsrl(msrs->controls[i].addr, val);
			val &= model->reserved;
			val |= op_x86_get_ctrl(model, &counter_config[i]);
			wrmsrl(msrs->controls[i].addr, val);
		} else {
			reset_value[i] = 0;
		}
	}
}

int ppro_check_ctrs(regs_frame *regs, const op_msrs *msrs)
{
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (!reset_value[i])
			continue;
		u64 val;
		rdmsrl(msrs->counters[i].addr, val);
		// With width 48 this is bit 47: set after loading minus the count, clear once the counter
		// has passed zero.
		if (val & (1ULL << (counter_width - 1)))
			continue;
		oprofile_add_sample(regs, i);
		wrmsrl(msrs->counters[i].addr, -(u64)reset_value[i]);
	}
	// Comes after the reloads, and runs even when nothing had wrapped, since a masked entry would
	// deliver no further counter interrupts.
	op_x86_unmask_lvtpc();
	return 1;
}

void ppro_set_enable(const op_msrs *msrs, bool on)
{
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (!reset_value[i])
			continue;
		u64 val;
		rdmsrl(msrs->controls[i].addr, val);
		if (on)
			val |= ARCH_PERFMON_EVENTSEL0_ENABLE;
		else
			val &= ~ARCH_PERFMON_EVENTSEL0_ENABLE;
		wrmsrl(msrs->controls[i].addr, val);
	}
}

void ppro_start(const op_msrs *msrs) { ppro_set_enable(msrs, true); }
void ppro_stop(const op_msrs *msrs) { ppro_set_enable(msrs, false); }

void ppro_shutdown(const op_msrs *msrs)
{
	for (unsigned i = 0; i < num_counters(); ++i) {
		if (msrs->counters[i].addr)
			release_perfctr_nmi(MSR_P6_PERFCTR0 + i);
		if (msrs->controls[i].addr)
			release_evntsel_nmi(MSR_P6_EVNTSEL0 + i);
		// Makes later checks and enables skip the counter, whose address may no longer be held.
		reset_value[i] = 0;
	}
}

}  // namespace

op_x86_model_spec op_ppro_spec = {
	.num_counters = 2,
	.num_controls = 2,
	.num_virt_counters = 0,
	.reserved = MSR_PPRO_EVENTSEL_RESERVED,
	.event_mask = 0xff,
	.init = nullptr,
	.exit = nullptr,
	.fill_in_addresses = ppro_fill_in_addresses,
	.setup_ctrs = ppro_setup_ctrs,
	.check_ctrs = ppro_check_ctrs,
	.start = ppro_start,
	.stop = ppro_stop,
	.shutdown = ppro_shutdown,
};

// The counts are 0 until arch_perfmon_init fills them in, so init must come before anything sized
// from this table.
op_x86_model_spec op_arch_perfmon_spec = {
	.num_counters = 0,
	.num_controls = 0,
	.num_virt_counters = 0,
	.reserved = MSR_PPRO_EVENTSEL_RESERVED,
	.event_mask = 0xff,
	.init = arch_perfmon_init,
	.exit = nullptr,
	.fill_in_addresses = ppro_fill_in_addresses,
	.setup_ctrs = ppro_setup_ctrs,
	.check_ctrs = ppro_check_ctrs,
	.start = ppro_start,
	.stop = ppro_stop,
	.shutdown = ppro_shutdown,
};
