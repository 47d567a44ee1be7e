#pragma once
// The x86 counter driver's model descriptor, counter constraints and
// per-CPU counter state, shared by the driver and its model tables.
#include "vorix/perf_event.h"

#define X86_PMC_MAX_GENERIC 32
#define X86_PMC_MAX_FIXED 3
#define X86_PMC_IDX_FIXED 32
#define X86_PMC_IDX_FIXED_BTS 48
#define X86_PMC_IDX_MAX 64

#define ARCH_PERFMON_EVENTSEL_USR (1ULL << 16)
#define ARCH_PERFMON_EVENTSEL_OS (1ULL << 17)
#define ARCH_PERFMON_EVENTSEL_INT (1ULL << 20)
#define ARCH_PERFMON_EVENTSEL_ANY (1ULL << 21)
#define ARCH_PERFMON_EVENTSEL_ENABLE (1ULL << 22)

#define X86_RAW_EVENT_MASK 0xff84ffffULL
#define AMD64_RAW_EVENT_MASK (0xff84ffffULL | (0xfULL << 32))

struct event_constraint {
	u64 idxmsk;
	u64 code;
	u64 cmask;
	int weight;
};

#define EVENT_CONSTRAINT(c, n, m) {(n), (c), (m), __builtin_popcountll(n)}
#define INTEL_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, 0xffULL)
#define FIXED_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, 1ULL << (X86_PMC_IDX_FIXED + (n)), X86_RAW_EVENT_MASK)
#define PEBS_EVENT_CONSTRAINT(c, n) EVENT_CONSTRAINT(c, n, 0xffffULL)
#define EVENT_CONSTRAINT_END {0, 0, 0, 0}

struct amd_nb {
	int nb_id;
	int refcnt;
	perf_event *owners[X86_PMC_IDX_MAX];
	event_constraint event_constraints[X86_PMC_IDX_MAX];
};

struct cpu_hw_events {
	perf_event *events[X86_PMC_IDX_MAX];
	u64 active_mask;
	int enabled;
	int n_events;
	int n_added;
	int assign[X86_PMC_IDX_MAX];
	u64 tags[X86_PMC_IDX_MAX];
	perf_event *event_list[X86_PMC_IDX_MAX];
	struct amd_nb *amd_nb;
};

struct x86_pmu {
	const char *name;
	int version;
	int (*handle_irq)(regs_frame *regs);
	void (*disable_all)(void);
	void (*enable_all)(int added);
	void (*enable)(perf_event *event);
	void (*disable)(perf_event *event);
	int (*hw_config)(perf_event_attr *attr, hw_perf_event *hwc);
	int (*schedule_events)(cpu_hw_events *cpuc, int n, int *assign);
	unsigned int eventsel;
	unsigned int perfctr;
	u64 (*event_map)(int id);
	u64 (*raw_event)(u64 config);
	int max_events;
	int num_events;
	int num_events_fixed;
	int event_bits;
	u64 event_mask;
	int apic;
	u64 max_period;
	const event_constraint *(*get_event_constraints)(cpu_hw_events *cpuc, perf_event *event);
	void (*put_event_constraints)(cpu_hw_events *cpuc, perf_event *event);
	const event_constraint *event_constraints;
	void (*quirks)(void);
	u64 intel_ctrl;
	u64 intel_cap;
	int bts, pebs;
	const event_constraint *pebs_constraints;
	int lbr_nr;
	unsigned int lbr_from, lbr_to;
};

enum { C_L1D, C_L1I, C_LL, C_DTLB, C_ITLB, C_BPU, C_MAX };
typedef u64 hw_cache_table[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];

// What the boot code learnt of the processor.
struct x86_pmu_probe {
	int vendor;	/* X86_VENDOR_* */
	int family, model, stepping;
	bool arch_perfmon, apic, bts, pebs, ds64;
	u32 cpuid_a_eax, cpuid_a_ebx, cpuid_a_edx;
	u64 perf_capabilities;
	u64 misc_enable;
};

extern struct x86_pmu x86_pmu;
extern hw_cache_table hw_cache_event_ids;
extern event_constraint unconstrained;
extern const event_constraint emptyconstraint;

// perf_event_models.cc: fills x86_pmu and the cache table for the probed
// processor; 0, or -ENODEV with the boot line's reason printed.
[[nodiscard]] int x86_pmu_select(const x86_pmu_probe *probe);
// Builds unconstrained and widens the fixed-counter constraints.
void x86_pmu_finish_constraints(event_constraint *table, int ntable);
// The base configuration bits and the event code for an attribute.
[[nodiscard]] int x86_event_config(const perf_event_attr *attr, u64 *config);
[[nodiscard]] int x86_schedule_events(cpu_hw_events *cpuc, int n, int *assign);
const event_constraint *x86_get_event_constraints(cpu_hw_events *cpuc, perf_event *event);
