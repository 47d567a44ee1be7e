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
PASSED_OVER(lock_kernel)
PASSED_OVER(unlock_kernel)
PASSED_OVER(tick_init)
PASSED_OVER(mm_init_owner)
PASSED_OVER(smp_prepare_boot_cpu)
PASSED_OVER(build_all_zonelists)
PASSED_OVER(page_alloc_init)
PASSED_OVER(pidhash_init)
PASSED_OVER(vfs_caches_init_early)
PASSED_OVER(sort_main_extable)

// The exception tables, and everything after them, need the entry code.
HALTS_HERE(trap_init)

// Not reached yet: each halts if it ever is.
HALTS_HERE(mem_init)
HALTS_HERE(kmem_cache_init)
HALTS_HERE(vmalloc_init)
HALTS_HERE(sched_init)
HALTS_HERE(rcu_init)
HALTS_HERE(early_irq_init)
HALTS_HERE(init_IRQ)
HALTS_HERE(init_timers)
HALTS_HERE(hrtimers_init)
HALTS_HERE(softirq_init)
HALTS_HERE(timekeeping_init)
HALTS_HERE(time_init)
HALTS_HERE(profile_init)
HALTS_HERE(kmem_cache_init_late)
HALTS_HERE(page_cgroup_init)
HALTS_HERE(sched_clock_init)
HALTS_HERE(pidmap_init)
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
HALTS_HERE(check_bugs)
HALTS_HERE(acpi_early_init)
HALTS_HERE(syspage_init)
HALTS_HERE(kesta_region_init)
HALTS_HERE(rcu_scheduler_starting)
HALTS_HERE(schedule)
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
HALTS_HERE(free_initmem)
HALTS_HERE(mark_rodata_ro)
HALTS_HERE(current_make_unkillable)

extern "C" {
gfp_t gfp_allowed_mask;
unsigned long min_low_pfn;
void (*late_time_init)(void);
task_struct *kthreadd_task;

void fork_init(unsigned long) { start_up_halts("fork_init"); }
void vfs_caches_init(unsigned long) { start_up_halts("vfs_caches_init"); }
long kernel_thread(thread_fn, void *, unsigned long) { start_up_halts("kernel_thread"); }
int kthreadd(void *) { start_up_halts("kthreadd"); }
task_struct *find_task_by_pid(long) { start_up_halts("find_task_by_pid"); }
void init_idle_bootup_task(task_struct *) { start_up_halts("init_idle_bootup_task"); }
[[noreturn]] void cpu_idle(void) { start_up_halts("cpu_idle"); }
int task_pid_nr(task_struct *) { return 0; }
s64 ktime_get_ns(void) { return 0; }
void smp_prepare_cpus(unsigned) { start_up_halts("smp_prepare_cpus"); }
void smp_cpus_done(unsigned) { start_up_halts("smp_cpus_done"); }
int cpu_up(unsigned) { start_up_halts("cpu_up"); }
void set_cpus_allowed_all(task_struct *) { start_up_halts("set_cpus_allowed_all"); }
long sys_access(const char *, int) { start_up_halts("sys_access"); }
int kernel_execve(const char *, const char *const[], const char *const[]) { start_up_halts("kernel_execve"); }
long sys_open(const char *, int, int) { start_up_halts("sys_open"); }
long sys_dup(unsigned) { start_up_halts("sys_dup"); }

// No preemption before the scheduler exists.
static int preempt_count_value;
int preempt_count(void) { return preempt_count_value; }
void preempt_count_set(int count) { preempt_count_value = count; }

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

PASSED_OVER(early_trap_init)
PASSED_OVER(early_cpu_init)
PASSED_OVER(early_ioremap_init)
PASSED_OVER(check_efer)
PASSED_OVER(clear_boot_cpu_apic)
PASSED_OVER(early_dump_pci_devices)
PASSED_OVER(init_hypervisor_platform)
PASSED_OVER(early_gart_iommu_check)
PASSED_OVER(early_reserve_e820_mpc_new)
PASSED_OVER(mtrr_bp_init)
PASSED_OVER(vsmp_init)
PASSED_OVER(io_delay_init)
PASSED_OVER(acpi_boot_table_init)
PASSED_OVER(early_acpi_boot_init)
PASSED_OVER(init_smp_flush)
PASSED_OVER(dma32_reserve_bootmem)
PASSED_OVER(paging_init)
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
PASSED_OVER(cleanup_highmap)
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
int direct_gbpages = 1;
int smp_found_config;

// Below 1 GB the boot page tables' direct mapping already covers memory.
void *early_memremap(unsigned long phys, unsigned long size)
{
	return phys + size <= (1UL << 30) ? __va(phys) : nullptr;
}
void early_iounmap(void *, unsigned long) {}
void init_mm_set_layout(unsigned long, unsigned long, unsigned long, unsigned long) {}
int acpi_mps_check(void) { return 0; }
int mtrr_trim_uncached_memory(unsigned long) { return 0; }

// The boot page tables map the first gigabyte; that is all there is
// until the direct mapping is built.
unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	unsigned long mapped = min(end, 1UL << 30);
	return (mapped > start ? mapped : start) >> PAGE_SHIFT;
}
void initmem_init(unsigned long, unsigned long) {}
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

// Only the GS base moves for now; the per-CPU descriptor tables come with
// the processor set-up.
void switch_to_new_gdt(int cpu) { wrmsrl(MSR_GS_BASE, __per_cpu_offset[cpu]); }

// Stack dumps and symbol names need the oops code and the symbol table.
void dump_stack(void) {}
const char *kallsyms_lookup(unsigned long, unsigned long *, unsigned long *, char **, char *namebuf)
{
	namebuf[0] = 0;
	return nullptr;
}
int sprint_symbol(char *buffer, unsigned long address)
{
	return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

// No timer-based delay loop yet.
void __delay(unsigned long loops)
{
	while (loops--)
		cpu_relax();
}
int read_current_timer(unsigned long *) { return -1; }
}

// Device-memory mappings come with the kernel page-table code; the delay
// loop with calibration.
#include "vorix/delay.h"
#include "vorix/io.h"
extern "C" {
void *ioremap_nocache(phys_addr_t, unsigned long) { return nullptr; }
void *ioremap_cache(phys_addr_t, unsigned long) { return nullptr; }
void iounmap(void *) {}
void __udelay(unsigned long usecs)
{
	// loops_per_jiffy covers one 1 ms tick.
	__delay(usecs * loops_per_jiffy / 1000 + 1);
}
}
