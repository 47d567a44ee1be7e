// The platform operation tables with this system's defaults.
#include "asm/e820.h"
#include "asm/setup.h"
#include "asm/x86_init.h"

// Fills three global tables of function pointers with the default handlers. A hook that needs no
// work by default points to an empty function of the matching signature, so it can be called
// without a null test. The int variant returns 0 without having set anything up.
static void x86_init_noop(void) {}
static void x86_init_uint_noop(unsigned int) {}
static void x86_init_pgd_noop(void *) {}
static int iommu_init_noop(void) { return 0; }
static void iommu_shutdown_noop(void) {}

extern "C" {
// mpc_oem_pci_bus is set to null rather than to an empty function, so it has to be tested before
// it is called.
x86_init_ops x86_init = {
	.resources = {
		.probe_roms = x86_init_noop,
		.reserve_resources = reserve_standard_io_resources,
		.memory_setup = default_machine_specific_memory_setup,
	},
	.mpparse = {
		.mpc_record = x86_init_uint_noop,
		.setup_ioapic_ids = x86_init_noop,
		.mpc_apic_id = default_mpc_apic_id,
		.smp_read_mpc_oem = default_smp_read_mpc_oem,
		.mpc_oem_pci_bus = nullptr,
		.mpc_oem_bus_info = default_mpc_oem_bus_info,
		.find_smp_config = default_find_smp_config,
		.get_smp_config = default_get_smp_config,
	},
	.irqs = {
		.pre_vector_init = init_ISA_irqs,
		.intr_init = native_init_IRQ,
		.trap_init = x86_init_noop,
	},
	.oem = {
		.arch_setup = x86_init_noop,
		.banner = x86_init_noop,
	},
	.paging = {
		.pagetable_setup_start = x86_init_pgd_noop,
		.pagetable_setup_done = x86_init_pgd_noop,
	},
	.timers = {
		.setup_percpu_clockev = setup_boot_APIC_clock,
		.tsc_pre_init = x86_init_noop,
		.timer_init = hpet_time_init,
	},
	.iommu = {
		.iommu_init = iommu_init_noop,
	},
};

// The same hook in x86_init.timers holds the boot processor's variant, setup_boot_APIC_clock.
x86_cpuinit_ops x86_cpuinit = {
	.setup_percpu_clockev = setup_secondary_APIC_clock,
};

x86_platform_ops x86_platform = {
	.calibrate_tsc = native_calibrate_tsc,
	.get_wallclock = mach_get_cmos_time,
	.set_wallclock = mach_set_rtc_mmss,
	.iommu_shutdown = iommu_shutdown_noop,
};
}
