// AMD counters for the profiler: four counters, each overflowing after
// its count and raising an NMI.
#include "arch/x86/oprofile/op_x86_model.h"
#include "asm/msr.h"
#include "asm/nmi.h"
#include "vorix/oprofile.h"

// Programs, starts, checks and releases four AMD performance counters through the function table
// op_amd_spec. Registers are reserved first; setup then loads each wanted counter with its negated
// count, start sets the enable bits, and a check records a sample for each counter that has
// wrapped and reloads it. The shared reset_value array ties these steps together: setup fills it,
// and check, start and stop skip a counter whose entry is 0, so setup has to run before them.
#define NUM_COUNTERS 4
#define NUM_CONTROLS 4
#define MSR_K7_EVNTSEL0 0xc0010000u
#define MSR_K7_PERFCTR0 0xc0010004u
#define OP_CTR_OVERFLOW (1ULL << 31)
#define ARCH_PERFMON_EVENTSEL0_ENABLE (1ULL << 22)
// Control bits that setup carries over from the register. Bits 32 to 35 are left out because
// op_x86_get_ctrl ORs event bits 8 to 11 in there, and a stale bit would select another event.
#define MSR_AMD_EVENTSEL_RESERVED ((0xFFFFFCF0ULL << 32) | (1ULL << 21))

namespace {

unsigned long reset_value[NUM_COUNTERS];

// An address of 0 records a failed reservation; setup skips such a register and shutdown does not
// release it.
void op_amd_fill_in_addresses(op_msrs *msrs)
{
	for (unsigned i = 0; i < NUM_COUNTERS; i++)
		msrs->counters[i].addr = reserve_perfctr_nmi(MSR_K7_PERFCTR0 + i) ? MSR_K7_PERFCTR0 + i : 0;
	for (unsigned i = 0; i < NUM_CONTROLS; i++)
		msrs->controls[i].addr = reserve_evntsel_nmi(MSR_K7_EVNTSEL0 + i) ? MSR_K7_EVNTSEL0 + i : 0;
}

void op_amd_setup_ctrs(const op_x86_model_spec *model, const op_msrs *msrs)
{
	for (unsigned i = 0; i < NUM_COUNTERS; ++i)
		// A counter whose control someone else holds cannot be programmed.
		reset_value[i] = (counter_config[i].enabled && msrs->counters[i].addr && msrs->controls[i].addr)
					 ? counter_config[i].count
					 : 0;
	// Clear what is ours of each control and start from a full counter
	// so that nothing overflows early.
	for (unsigned i = 0; i < NUM_CONTROLS; ++i) {
		if (!msrs->controls[i].addr)
			continue;
		u64 val;
		rdmsrl(msrs->controls[i].addr, val);
		val &= model->reserved;
		wrmsrl(msrs->controls[i].addr, val);
	}
	for (unsigned i = 0; i < NUM_COUNTERS; ++i)
		if (msrs->counters[i].addr)
			wrmsrl(msrs->counters[i].addr, ~0ULL);
	for (unsigned i = 0; i < NUM_COUNTERS; ++i) {
		if (!reset_value[i])
			continue;
		// Minus the count makes the counter wrap after count events: 100000 goes in as
		// 0xfffffffffffe7960, and bit 31 stays set until the value passes zero.
		wrmsrl(msrs->counters[i].addr, -(u64)reset_value[i]);
		u64 val;
		rdmsrl(msrs->controls[i].addr, val);
		// The mask also drops enable bit 22, so the counter stays stopped until op_amd_start.
		val &= model->reserved;
		val |= op_x86_get_ctrl(model, &counter_config[i]);
		wrmsrl(msrs->controls[i].addr, val);
	}
}

// Returns 1 whether or not a counter had wrapped.
int op_amd_check_ctrs(regs_frame *regs, const op_msrs *msrs)
{
	for (unsigned i = 0; i < NUM_COUNTERS; ++i) {
		if (!reset_value[i])
			continue;
		u64 val;
		rdmsrl(msrs->counters[i].addr, val);
		// Still counting up towards the overflow.
		if (val & OP_CTR_OVERFLOW)
			continue;
		oprofile_add_sample(regs, i);
		wrmsrl(msrs->counters[i].addr, -(u64)reset_value[i]);
	}
	return 1;
}

void op_amd_set_enable(const op_msrs *msrs, bool on)
{
	for (unsigned i = 0; i < NUM_COUNTERS; ++i) {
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

void op_amd_start(const op_msrs *msrs) { op_amd_set_enable(msrs, true); }
void op_amd_stop(const op_msrs *msrs) { op_amd_set_enable(msrs, false); }

void op_amd_shutdown(const op_msrs *msrs)
{
	for (unsigned i = 0; i < NUM_COUNTERS; ++i)
		if (msrs->counters[i].addr)
			release_perfctr_nmi(MSR_K7_PERFCTR0 + i);
	for (unsigned i = 0; i < NUM_CONTROLS; ++i)
		if (msrs->controls[i].addr)
			release_evntsel_nmi(MSR_K7_EVNTSEL0 + i);
}

int op_amd_init(void) { return 0; }
void op_amd_exit(void) {}

}  // namespace

// The 12-bit event_mask admits extended events: 0x1c0 becomes 0xc0 in the low byte plus bit 32.
op_x86_model_spec op_amd_spec = {
	.num_counters = NUM_COUNTERS,
	.num_controls = NUM_CONTROLS,
	.num_virt_counters = NUM_COUNTERS,
	.reserved = MSR_AMD_EVENTSEL_RESERVED,
	.event_mask = 0xfff,
	.init = op_amd_init,
	.exit = op_amd_exit,
	.fill_in_addresses = op_amd_fill_in_addresses,
	.setup_ctrs = op_amd_setup_ctrs,
	.check_ctrs = op_amd_check_ctrs,
	.start = op_amd_start,
	.stop = op_amd_stop,
	.shutdown = op_amd_shutdown,
};
