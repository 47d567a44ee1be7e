#pragma once
// Steps of the architecture set-up that other parts of the system provide.
#include "vorix/bug.h"
#include "vorix/dmi.h"
#include "vorix/types.h"

__BEGIN_C
void early_trap_init(void);
void early_cpu_init(void);
void early_ioremap_init(void);
void *early_memremap(unsigned long phys, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
void check_efer(void);
int acpi_mps_check(void);
extern int disable_apic;
void clear_boot_cpu_apic(void);
void early_dump_pci_devices(void);
void init_hypervisor_platform(void);
void early_gart_iommu_check(void);
void early_reserve_e820_mpc_new(void);
void mtrr_bp_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
extern int direct_gbpages;
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
void vsmp_init(void);
void io_delay_init(void);
int acpi_boot_table_init(void);
int early_acpi_boot_init(void);
void initmem_init(unsigned long start_pfn, unsigned long end_pfn);
void init_smp_flush(void);
[[nodiscard]] int parse_crashkernel(char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base);
void dma32_reserve_bootmem(void);
void paging_init(void);
void setup_trampoline_page_table(void);
void map_vsyscall(void);
void early_quirks(void);
int acpi_boot_init(void);
extern int smp_found_config;
void prefill_possible_map(void);
void init_apic_mappings(void);
void ioapic_init_mappings(void);
void e820_mark_nosave_regions(unsigned long limit_pfn);
void mcheck_intel_therm_init(void);
__END_C
