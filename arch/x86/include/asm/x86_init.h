/*
 * Collects the platform-dependent steps of start-up, processor bring-up and run time in tables of
 * function pointers. Code that reaches a step through x86_init, x86_cpuinit or x86_platform runs
 * whatever function the slot then holds, so a replacement must be stored before that step is
 * reached. The function declarations at the end supply default implementations for the slots.
 */
#pragma once
// Platform start-up operations: every platform-specific step has a default
// that a platform variant could replace.
#include "vorix/compiler.h"

struct mpc_cpu;
struct mpc_bus;
struct mpc_table;

struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	const char *(*memory_setup)(void);
};
struct x86_init_mpparse {
	void (*mpc_record)(unsigned int mode);
	void (*setup_ioapic_ids)(void);
	int (*mpc_apic_id)(mpc_cpu *m);
	void (*smp_read_mpc_oem)(mpc_table *mpc);
	void (*mpc_oem_pci_bus)(mpc_bus *m);
	void (*mpc_oem_bus_info)(mpc_bus *m, char *name);
	void (*find_smp_config)(unsigned int reserve);
	void (*get_smp_config)(unsigned int early);
};
struct x86_init_irqs {
	void (*pre_vector_init)(void);
	void (*intr_init)(void);
	void (*trap_init)(void);
};
struct x86_init_oem {
	void (*arch_setup)(void);
	void (*banner)(void);
};
struct x86_init_paging {
	void (*pagetable_setup_start)(void *base);
	void (*pagetable_setup_done)(void *base);
};
struct x86_init_timers {
	void (*setup_percpu_clockev)(void);
	void (*tsc_pre_init)(void);
	void (*timer_init)(void);
};
struct x86_init_iommu {
	int (*iommu_init)(void);
};
struct x86_init_ops {
	x86_init_resources resources;
	x86_init_mpparse mpparse;
	x86_init_irqs irqs;
	x86_init_oem oem;
	x86_init_paging paging;
	x86_init_timers timers;
	x86_init_iommu iommu;
};
// Separate from x86_init_timers, which has a slot of the same name: boot and secondary processors
// can thus set up their clocks differently, as the two APIC clock functions below do.
struct x86_cpuinit_ops {
	void (*setup_percpu_clockev)(void);
};
struct x86_platform_ops {
	unsigned long (*calibrate_tsc)(void);
	unsigned long (*get_wallclock)(void);
	int (*set_wallclock)(unsigned long nowtime);
	void (*iommu_shutdown)(void);
};

__BEGIN_C
extern x86_init_ops x86_init;
extern x86_cpuinit_ops x86_cpuinit;
extern x86_platform_ops x86_platform;
// The CMOS index of the simple boot flag, stored by acpi_parse_sbf in
// arch/x86/kernel/acpi/boot.cc.
extern int sbf_port;

// Defaults of the table, provided by their subsystems.
int default_mpc_apic_id(mpc_cpu *m);
void default_smp_read_mpc_oem(mpc_table *mpc);
void default_mpc_oem_bus_info(mpc_bus *m, char *name);
void default_find_smp_config(unsigned int reserve);
void default_get_smp_config(unsigned int early);
void init_ISA_irqs(void);
void native_init_IRQ(void);
void setup_boot_APIC_clock(void);
void setup_secondary_APIC_clock(void);
void hpet_time_init(void);
unsigned long native_calibrate_tsc(void);
unsigned long mach_get_cmos_time(void);
int mach_set_rtc_mmss(unsigned long nowtime);
__END_C
