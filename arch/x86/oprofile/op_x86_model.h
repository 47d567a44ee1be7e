#pragma once
// The counter models the profiler's NMI source drives: the registers each
// CPU reserved, the per-counter settings from the file system, and the
// operations every model provides.
#include "vorix/types.h"
#include "vorix/compiler.h"

struct regs_frame;

struct op_saved_msr {
	unsigned int addr;	/* 0: not reserved */
	u64 saved;
};

struct op_msrs {
	op_saved_msr *counters;
	op_saved_msr *controls;
};

// One virtual counter's settings, each a file of its directory.
struct op_counter_config {
	unsigned long count;
	unsigned long enabled;
	unsigned long event;
	unsigned long kernel;
	unsigned long user;
	unsigned long unit_mask;
};

struct op_x86_model_spec {
	unsigned int num_counters;
	unsigned int num_controls;
	unsigned int num_virt_counters;
	u64 reserved;
	u16 event_mask;
	int (*init)(void);
	void (*exit)(void);
	void (*fill_in_addresses)(op_msrs *msrs);
	void (*setup_ctrs)(const op_x86_model_spec *model, const op_msrs *msrs);
	int (*check_ctrs)(regs_frame *regs, const op_msrs *msrs);
	void (*start)(const op_msrs *msrs);
	void (*stop)(const op_msrs *msrs);
	void (*shutdown)(const op_msrs *msrs);
};

#define OP_MAX_COUNTER 32

extern op_counter_config counter_config[OP_MAX_COUNTER];
// The model in use.
extern op_x86_model_spec *op_model;

extern op_x86_model_spec op_amd_spec;
extern op_x86_model_spec op_ppro_spec;
extern op_x86_model_spec op_arch_perfmon_spec;
extern op_x86_model_spec op_p4_spec;
extern op_x86_model_spec op_p4_ht2_spec;

// What the processor is, as the choice of a model needs it.
struct op_cpu_probe {
	int vendor;
	int family, model;
	int siblings;	/* threads per core */
	bool arch_perfmon;
	bool force_arch_perfmon;
	u32 cpuid_a_eax;	/* leaf 0xA */
};

struct op_x86_choice {
	op_x86_model_spec *model;
	const char *cpu_type;
};

__BEGIN_C
// The control value of a counter's settings.
u64 op_x86_get_ctrl(const op_x86_model_spec *model, const op_counter_config *counter_config);
// The model and type string for the processor; false when none fits.
bool op_x86_choose(const op_cpu_probe *p, op_x86_choice *out);
// What op_x86_choose saw, for the model's init.
extern int op_probe_family, op_probe_model;
extern u32 op_probe_cpuid_a_eax;
// Lets the APIC's performance entry deliver again: some models mask it
// at every counter NMI.
void op_x86_unmask_lvtpc(void);
// NetBurst: which hyper-thread of its core this CPU is (0, or 1 for the
// second of two).
int op_p4_get_stagger(void);
__END_C
