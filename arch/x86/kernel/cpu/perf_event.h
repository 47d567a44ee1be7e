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

// The debug-store area in the processor's layout (loaded into MSR 600).
struct debug_store {
	u64 bts_buffer_base;
	u64 bts_index;
	u64 bts_absolute_maximum;
	u64 bts_interrupt_threshold;
	u64 pebs_buffer_base;
	u64 pebs_index;
	u64 pebs_absolute_maximum;
	u64 pebs_interrupt_threshold;
	u64 pebs_event_reset[4];
};
static_assert(sizeof(debug_store) == 96);

struct bts_record {
	u64 from, to, flags;
};
static_assert(sizeof(bts_record) == 24);

struct pebs_record_core {
	u64 flags, ip;
	u64 ax, bx, cx, dx;
	u64 si, di, bp, sp;
	u64 r8, r9, r10, r11;
	u64 r12, r13, r14, r15;
};
static_assert(sizeof(pebs_record_core) == 144);

struct pebs_record_nhm {
	pebs_record_core core;
	u64 status, dla, dse, lat;
};
static_assert(sizeof(pebs_record_nhm) == 176);

#define BTS_BUFFER_SIZE 65536
#define BTS_RECORD_SIZE 24
#define BTS_OVFL_TH (BTS_RECORD_SIZE * 170)
#define PEBS_BUFFER_SIZE 4096
#define MAX_LBR_ENTRIES 16

struct perf_branch_entry {
	u64 from, to, flags;
};

struct perf_branch_stack {
	u64 nr;
	perf_branch_entry entries[MAX_LBR_ENTRIES];
};

// A NetBurst event's fixed choices: its ESCR and counter per thread.
struct p4_event_template {
	u32 event;
	u32 escr_select;
	u32 key;
	u32 pebs_enable;
	u32 pebs_matrix;
	u32 emask;
	unsigned int escr_msr[2];
	int cntr[2];
};
#define P4_TEMPLATES 7
#define P4_ESCRS 46
#define P4_ESCR_EVENT_SHIFT 25
#define P4_ESCR_EMASK_SHIFT 9
#define P4_ESCR_T0_OS (1u << 3)
#define P4_ESCR_T0_USR (1u << 2)
#define P4_ESCR_T1_OS (1u << 1)
#define P4_ESCR_T1_USR (1u << 0)
#define P4_CCCR_KEY_MASK 0xfffULL
#define P4_CCCR_ENABLE (1ULL << 12)
#define P4_CCCR_ESCR_SELECT_SHIFT 13
#define P4_CCCR_ACTIVE_THREAD_ANY (3ULL << 16)
#define P4_CCCR_OVF_PMI_T0 (1ULL << 26)
#define P4_CCCR_OVF_PMI_T1 (1ULL << 27)
#define P4_CCCR_CASCADE (1ULL << 30)
#define P4_CCCR_OVF (1ULL << 31)
#define P4_CONFIG_HT (1ULL << 63)
#define MSR_P4_PEBS_MATRIX_VERT 0x3f2

struct cpu_hw_events {
	perf_event *events[X86_PMC_IDX_MAX];
	u64 active_mask;
	int enabled;
	int n_events;
	int n_added;
	int assign[X86_PMC_IDX_MAX];
	u64 tags[X86_PMC_IDX_MAX];
	perf_event *event_list[X86_PMC_IDX_MAX];
	debug_store *ds;
	u64 pebs_enabled;
	int lbr_users;
	void *lbr_context;
	perf_branch_stack lbr_stack;
	struct amd_nb *amd_nb;
	const p4_event_template *p4_config[X86_PMC_IDX_MAX];
	int p4_thread;		/* NetBurst: the second thread of its core */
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
	int pebs_record_size;
	void (*drain_pebs)(regs_frame *regs);
	const event_constraint *pebs_constraints;
	unsigned int lbr_tos, lbr_from, lbr_to;
	int lbr_nr;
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
	int siblings;		/* logical processors per package */
	int sibling_index;	/* this CPU's position among them */
};

extern struct x86_pmu x86_pmu;
extern hw_cache_table hw_cache_event_ids;
extern event_constraint unconstrained;
extern const event_constraint emptyconstraint;

// perf_event_models.cc: fills x86_pmu and the cache table for the probed
// processor; 0, or -ENODEV with the boot line's reason printed.
[[nodiscard]] int x86_pmu_select(const x86_pmu_probe *probe);
// The base configuration bits and the event code for an attribute.
[[nodiscard]] int x86_event_config(const perf_event_attr *attr, u64 *config);
// After the configuration: -EOPNOTSUPP for branch tracing the processor
// lacks or that would trace kernel mode, else 0.
[[nodiscard]] int x86_branch_trace_check(const perf_event_attr *attr, const hw_perf_event *hwc);
[[nodiscard]] int x86_schedule_events(cpu_hw_events *cpuc, int n, int *assign);
const event_constraint *x86_get_event_constraints(cpu_hw_events *cpuc, perf_event *event);

// The CPU whose counters the caller programs (the owning CPU, or the NMI's).
cpu_hw_events *x86_this_cpu_hw_events(void);
// The per-CPU performance-interrupt count and debug-dump record.
void x86_count_pmi(void);
// One sample per branch record, from..to as ip and address, in one
// reservation of the event's ring buffer: all of them or, without room,
// none (counted lost). Outside the overflow accounting.
void x86_output_branches(perf_event *event, perf_sample_data *data, const bts_record *at, const bts_record *top);
void x86_pmc_prev_left(int idx, u64 left);
void x86_unmask_pmi(void);
void x86_pmu_disable_event(perf_event *event);
u64 x86_perf_event_update(perf_event *event);
[[nodiscard]] int x86_perf_event_set_period(perf_event *event);
void x86_pmu_enable_event(perf_event *event);
void x86_pmu_disable_all(void);
void x86_pmu_enable_all(int added);
int x86_pmu_handle_irq(regs_frame *regs);
void x86_pmu_stop(perf_event *event);
void perf_event_print_debug(void);
// Appends the leader (and with dogrp its counting siblings) to the CPU's
// collected events; the new count, or -ENOSPC past the counters.
[[nodiscard]] int x86_collect_events(cpu_hw_events *cpuc, perf_event *leader, bool dogrp);
// Puts a whole group on the CPU's counters: 1 when all of it went on,
// else a negative errno with every member as it was.
[[nodiscard]] int x86_group_sched_in(cpu_hw_events *cpuc, perf_event *leader, perf_cpu_context *cpuctx,
				     perf_event_context *ctx, int cpu) __requires(ctx->lock);

// perf_event_intel.cc
#define MSR_CORE_PERF_FIXED_CTR0 0x309
#define MSR_CORE_PERF_FIXED_CTR_CTRL 0x38d
#define MSR_CORE_PERF_GLOBAL_STATUS 0x38e
#define MSR_CORE_PERF_GLOBAL_CTRL 0x38f
#define MSR_CORE_PERF_GLOBAL_OVF_CTRL 0x390
#define MSR_IA32_PERF_CAPABILITIES 0x345
#define MSR_IA32_PEBS_ENABLE 0x3f1
#define MSR_IA32_DS_AREA 0x600
#define MSR_LBR_TOS 0x1c9
#define DEBUGCTLMSR_LBR (1ULL << 0)
#define DEBUGCTLMSR_TR (1ULL << 6)
#define DEBUGCTLMSR_BTS (1ULL << 7)
#define DEBUGCTLMSR_BTINT (1ULL << 8)
#define DEBUGCTLMSR_BTS_OFF_OS (1ULL << 9)
#define DEBUGCTLMSR_BTS_OFF_USR (1ULL << 10)
#define DEBUGCTLMSR_FREEZE_LBRS_ON_PMI (1ULL << 11)
#define PERF_SAMPLE_EXACT_IP 0x8	/* pseudo register flag bit set on an exact ip */

void intel_pmu_disable_all(void);
void intel_pmu_enable_all(int added);
void intel_pmu_nhm_enable_all(int added);
void intel_pmu_enable_event(perf_event *event);
void intel_pmu_disable_event(perf_event *event);
int intel_pmu_handle_irq(regs_frame *regs);
void intel_pmu_drain_bts_buffer(void);
void intel_pmu_drain_pebs_core(regs_frame *iregs);
void intel_pmu_drain_pebs_nhm(regs_frame *iregs);
// 1 when the sample's ip could be made exact (ip rewritten), else 0.
int intel_pmu_pebs_fixup_ip(regs_frame *regs);
void intel_clovertown_quirks(void);
void intel_pmu_lbr_read(cpu_hw_events *cpuc);
// The limits of a debug-store area over its buffers (either may be null).
void intel_ds_init_area(debug_store *ds, void *bts, void *pebs, int pebs_record_size);
// Which counter each format-1 record goes to (-1: skipped); a counter
// takes at most one record per drain. Returns the number assigned.
int intel_pebs_nhm_assign(const pebs_record_nhm *recs, int n, u64 precise_active, int *counter);
// Instruction length decoder used by the ip fix-up; 0 when undecodable.
extern int (*intel_insn_length)(const u8 *code, unsigned long addr);
extern int (*intel_copy_user_code)(u8 *dst, unsigned long addr, int len);

// AMD, P6 and NetBurst (perf_event_amd.cc, perf_event_p6.cc, perf_event_p4.cc)
void amd_pmu_cpu_online(int cpu);
void amd_pmu_cpu_offline(int cpu);
// Per-CPU state the north-bridge code attaches to; the driver sets it.
extern cpu_hw_events *(*amd_cpu_hw_events)(int cpu);
extern amd_nb *(*amd_alloc_nb)(int nb_id);
extern void (*amd_free_nb)(amd_nb *nb);
void p6_pmu_enable_all(int added);
void p6_pmu_disable_all(void);
void p6_pmu_enable_event(perf_event *event);
void p6_pmu_disable_event(perf_event *event);
[[nodiscard]] int p4_pmu_select(const x86_pmu_probe *p);
int p4_pmu_schedule_events(cpu_hw_events *cpuc, int n, int *assign);
int p4_hw_config(perf_event_attr *attr, hw_perf_event *hwc);
u64 p4_pmu_event_map(int id);
u64 p4_pmu_raw_event(u64 config);
void p4_pmu_enable_event(perf_event *event);
void p4_pmu_disable_event(perf_event *event);
void p4_pmu_enable_all(int added);
void p4_pmu_disable_all(void);
int p4_pmu_handle_irq(regs_frame *regs);
extern int p4_ht_active;
const p4_event_template *p4_template(int key);
int p4_escr_index(unsigned int msr);
extern int (*amd_cpu_nb_id)(int cpu);
extern bool (*amd_cpu_is_online)(int cpu);
extern int amd_nr_cpus;
extern int amd_cores_per_package;
