// Stand-ins for the start-up steps of subsystems that are not built yet.
// Each later subsystem deletes its entries here when it provides the real
// step. Steps that can be passed over this early do nothing; the first
// one that cannot ends start-up with one clear line.
#include "asm/processor.h"
#include "init/start_steps.h"
#include "vorix/console.h"
#include "vorix/init.h"
#include "vorix/kallsyms.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"

[[noreturn]] static void start_up_halts(const char *step)
{
	// This is the end of start-up for now, where in-kernel tests run.
	run_kernel_tests();
	printk(KERN_EMERG "Vorix: start-up halted before %s (not built yet)\n", step);
	halt_forever();
}

#define PASSED_OVER(name) \
	extern "C" void name(void) {}
#define HALTS_HERE(name) \
	extern "C" void name(void) { start_up_halts(#name); }

// Nothing to do this early on one processor with no other subsystem up.
PASSED_OVER(smp_setup_processor_id)
PASSED_OVER(cgroup_init_early)
PASSED_OVER(core_imv_update)
PASSED_OVER(early_init_irq_lock_class)
PASSED_OVER(tick_init)
PASSED_OVER(mm_init_owner)
PASSED_OVER(smp_prepare_boot_cpu)
PASSED_OVER(vfs_caches_init_early)

// Not reached yet: each halts if it ever is.
HALTS_HERE(vmalloc_init)
HALTS_HERE(early_irq_init)
HALTS_HERE(init_IRQ)
HALTS_HERE(init_timers)
HALTS_HERE(hrtimers_init)
HALTS_HERE(softirq_init)
HALTS_HERE(timekeeping_init)
HALTS_HERE(time_init)
HALTS_HERE(profile_init)
HALTS_HERE(page_cgroup_init)
HALTS_HERE(anon_vma_init)
HALTS_HERE(cred_init)
HALTS_HERE(proc_caches_init)
HALTS_HERE(buffer_init)
HALTS_HERE(key_init)
HALTS_HERE(security_init)
HALTS_HERE(signals_init)
HALTS_HERE(page_writeback_init)
HALTS_HERE(proc_root_init)
HALTS_HERE(cgroup_init)
HALTS_HERE(cpuset_init)
HALTS_HERE(imv_init_complete)
HALTS_HERE(acpi_early_init)
HALTS_HERE(syspage_init)
HALTS_HERE(kesta_region_init)
HALTS_HERE(flush_scheduled_work)
HALTS_HERE(init_workqueues)
HALTS_HERE(cpuset_init_smp)
HALTS_HERE(usermodehelper_init)
HALTS_HERE(init_tmpfs)
HALTS_HERE(driver_init)
HALTS_HERE(init_irq_proc)
HALTS_HERE(spawn_desched_task)
HALTS_HERE(sched_init_smp)
HALTS_HERE(cad_pid_set_current)
HALTS_HERE(prepare_namespace)
HALTS_HERE(async_synchronize_full)
HALTS_HERE(imv_unref_core_init)
HALTS_HERE(current_make_unkillable)

extern "C" {
void (*late_time_init)(void);
task_struct *kthreadd_task;

void vfs_caches_init(unsigned long) { start_up_halts("vfs_caches_init"); }
int kthreadd(void *) { start_up_halts("kthreadd"); }
s64 ktime_get_ns(void) { return 0; }
void smp_prepare_cpus(unsigned) { start_up_halts("smp_prepare_cpus"); }
void smp_cpus_done(unsigned) { start_up_halts("smp_cpus_done"); }
int cpu_up(unsigned) { start_up_halts("cpu_up"); }
void set_cpus_allowed_all(task_struct *) { start_up_halts("set_cpus_allowed_all"); }
long sys_access(const char *, int) { start_up_halts("sys_access"); }
int kernel_execve(const char *, const char *const[], const char *const[]) { start_up_halts("kernel_execve"); }
long sys_open(const char *, int, int) { start_up_halts("sys_open"); }
long sys_dup(unsigned) { start_up_halts("sys_dup"); }

// The console layer walks the console initcalls; the drivers come with the
// tty subsystem.
void console_init(void)
{
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}
}

// Architecture set-up steps of later subsystems.
#include "arch/x86/kernel/setup_percpu.h"
#include "arch/x86/kernel/setup_steps.h"
#include "asm/e820.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "asm/percpu.h"
#include "asm/x86_init.h"
#include "vorix/errno.h"

PASSED_OVER(clear_boot_cpu_apic)
PASSED_OVER(early_dump_pci_devices)
PASSED_OVER(early_gart_iommu_check)
PASSED_OVER(early_reserve_e820_mpc_new)
PASSED_OVER(mtrr_bp_init)
PASSED_OVER(vsmp_init)
PASSED_OVER(io_delay_init)
PASSED_OVER(acpi_boot_table_init)
PASSED_OVER(early_acpi_boot_init)
PASSED_OVER(init_smp_flush)
PASSED_OVER(dma32_reserve_bootmem)
PASSED_OVER(setup_trampoline_page_table)
PASSED_OVER(map_vsyscall)
PASSED_OVER(early_quirks)
PASSED_OVER(acpi_boot_init)
PASSED_OVER(prefill_possible_map)
PASSED_OVER(init_apic_mappings)
PASSED_OVER(ioapic_init_mappings)
PASSED_OVER(select_vga_console)
PASSED_OVER(mcheck_intel_therm_init)
PASSED_OVER(dmi_scan_machine)
PASSED_OVER(setup_cpu_local_masks)
PASSED_OVER(arch_disable_smp_support)
PASSED_OVER(init_ISA_irqs)
PASSED_OVER(native_init_IRQ)
PASSED_OVER(setup_boot_APIC_clock)
PASSED_OVER(setup_secondary_APIC_clock)
PASSED_OVER(hpet_time_init)
PASSED_OVER(trigger_all_cpu_backtrace)

extern "C" {
int disable_apic;
int smp_found_config;

void init_mm_set_layout(unsigned long, unsigned long, unsigned long, unsigned long) {}
int acpi_mps_check(void) { return 0; }
int mtrr_trim_uncached_memory(unsigned long) { return 0; }

int parse_crashkernel(char *, unsigned long long, unsigned long long *, unsigned long long *)
{
	return -EINVAL;
}
void e820_mark_nosave_regions(unsigned long) {}
int dmi_check_system(const dmi_system_id *) { return 0; }
void reserve_trampoline_memory(void) { reserve_early(0x6000, 0x8000, "TRAMPOLINE"); }

int default_mpc_apic_id(mpc_cpu *) { return 0; }
void default_smp_read_mpc_oem(mpc_table *) {}
void default_mpc_oem_bus_info(mpc_bus *, char *) {}
void default_find_smp_config(unsigned int) {}
void default_get_smp_config(unsigned int) {}
unsigned long native_calibrate_tsc(void) { return 0; }
unsigned long mach_get_cmos_time(void) { return 0; }
int mach_set_rtc_mmss(unsigned long) { return -1; }

// Stack dumps and symbol names need the oops code and the symbol table.
const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *namebuf)
{
	namebuf[0] = 0;
	return nullptr;
}
int sprint_symbol(char *buffer, unsigned long address)
{
	return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}
}

// Device-memory mappings come with the kernel page-table code; the delay
// loop with calibration.
#include "vorix/delay.h"
#include "vorix/io.h"
extern "C" {
void *ioremap_nocache(phys_addr_t, unsigned long) { return nullptr; }
void *ioremap_cache(phys_addr_t, unsigned long) { return nullptr; }
void iounmap(void *) {}
}
