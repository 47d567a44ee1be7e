#pragma once
// What processor identification needs from the rest of the system: the
// APIC driver, idle selection, machine checks, MTRRs, cache enumeration,
// code patching, the direct mapping, the vsyscall page and performance
// counters.
#include "asm/cacheflush.h"
#include "asm/cpuinfo.h"
#include "vorix/compiler.h"
#include "vorix/perf_event.h"
#include "vorix/types.h"

__BEGIN_C
extern const cpu_dev *this_cpu;
extern const cpu_dev *cpu_devs[X86_VENDOR_NUM];
extern int show_msr;

// The APIC driver's package-id operation: the APIC ID without its low
// index_msb bits.
int apic_phys_pkg_id(int cpuid_apic, int index_msb);
// This processor's APIC ID as its local APIC reports it.
unsigned int read_apic_id(void);

void select_idle_routine(const x86_cpuinfo *c);
void init_c1e_mask(void);
void mcheck_init(x86_cpuinfo *c);
void mtrr_ap_init(void);
unsigned int init_intel_cacheinfo(x86_cpuinfo *c);
void alternative_instructions(void);
extern int vgetcpu_mode;
extern int sched_clock_stable;
int check_tsc_unstable(void);
void mark_tsc_unstable(const char *reason);
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
void check_enable_amd_mmconf_dmi(void);
void fam10h_check_enable_mmcfg(void);
__END_C

#define VGETCPU_RDTSCP 1
#define VGETCPU_LSL 2
