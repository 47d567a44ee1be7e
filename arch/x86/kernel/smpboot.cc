// Bringing up the other processors: the boot processor's preparation, the
// trampoline copy, the INIT/STARTUP wake-up, the call-in/call-out
// handshake, each processor's own start-up up to its idle loop, the
// sibling and core maps, and taking a processor offline again.
#include "asm/alternative.h"
#include "arch/x86/kernel/setup_percpu.h"
#include "asm/acpi.h"
#include "asm/apic.h"
#include "asm/cpuinfo.h"
#include "asm/desc.h"
#include "asm/e820.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/irq_cfg.h"
#include "asm/irqflags.h"
#include "asm/mc146818rtc.h"
#include "asm/page.h"
#include "asm/processor.h"
#include "asm/smp.h"
#include "asm/thread_info.h"
#include "asm/tlbflush.h"
#include "asm/x86_init.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/cpu.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/nmi.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/workqueue.h"

extern "C" {
extern const char trampoline_data[], trampoline_end[];
// The waking processor fills stack_start, initial_code, initial_gs and early_gdt_descr in
// do_boot_cpu for the processor about to start. There is one copy of each, so two processors
// cannot be started at the same time: the second set of values would replace the first before it
// was used.
extern unsigned long stack_start;
extern unsigned long initial_code;
extern unsigned long initial_gs;
extern desc_ptr early_gdt_descr;
extern cpumask_t cpu_initialized_mask;
extern int timer_through_8259;
extern unsigned long loops_per_jiffy;
void cpu_init(void);
void calibrate_delay(void);
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
void fixup_irqs(void);
void c1e_remove_cpu(int cpu);
void mtrr_ap_init(void);
void mtrr_save_state(void);
void mtrr_aps_init(void);
void set_mtrr_aps_delayed_init(void);
void idle_task_exit(void);
void stop_apic_nmi_watchdog(void *unused);
void arch_disable_smp_support(void);
int check_nmi_watchdog(void);
[[noreturn]] void cpu_idle(void);
[[noreturn]] void start_secondary(void *unused);
DECLARE_PER_CPU(u16, cpu_llc_id);
DECLARE_PER_CPU(unsigned long, kernel_stack);

// The two halves of the handshake. do_boot_cpu sets the callout bit once the wake-up was sent
// without error, and smp_callin waits for it; smp_callin sets the callin bit when the new
// processor has finished its early set-up, and do_boot_cpu waits for that. Both are cleared again
// on the way offline.
static cpumask callout_bits, callin_bits;
cpumask *cpu_callout_mask = &callout_bits;
cpumask *cpu_callin_mask = &callin_bits;
cpumask_t cpu_sibling_setup_mask;

// Start-up arbiter as well as status. native_cpu_up stores 3 (up-prepare); then the new processor
// swaps 3 for 2 (online) or the waiting one swaps 3 for 7 (dead). The swap is atomic, so one side
// wins and the other sees that it lost. Going offline stores 7 again, which native_cpu_die polls
// for.
DEFINE_PER_CPU(int, cpu_state);
DEFINE_PER_CPU(task_struct *, idle_thread_array);
DEFINE_PER_CPU(cpumask_t, cpu_sibling_map);
DEFINE_PER_CPU(cpumask_t, cpu_core_map);

unsigned long trampoline_base = PAGE_OFFSET + 0x6000;
// Cleared before the wake-up and set after INIT is de-asserted. A new processor may wait on it
// through the APIC driver's wait_for_init_deassert hook before it touches its local APIC.
int init_deasserted;
}

#define TRAMPOLINE_PHYS 0x6000
#define TRAMPOLINE_MARKER 0xa5a5a5a5u
#define CPU_DEAD_STATE 7
#define CPU_ONLINE_STATE 2
#define CPU_UP_PREPARE_STATE 3

static DEFINE_MUTEX(x86_cpu_hotplug_driver_mutex);
extern "C" void cpu_hotplug_driver_lock(void) __acquires(x86_cpu_hotplug_driver_mutex) { mutex_lock(&x86_cpu_hotplug_driver_mutex); }
extern "C" void cpu_hotplug_driver_unlock(void) __releases(x86_cpu_hotplug_driver_mutex) { mutex_unlock(&x86_cpu_hotplug_driver_mutex); }
// Processors are not probed or released through sysfs.
extern "C" long arch_cpu_probe(const char *, unsigned long) { return -1; }
extern "C" long arch_cpu_release(const char *, unsigned long) { return -1; }

// ---- The trampoline ----

extern "C" void reserve_trampoline_memory(void) { reserve_early(0x6000, 0x8000, "TRAMPOLINE"); }

// The trampoline runs on the kernel's own boot tables: nothing to build.
extern "C" void setup_trampoline_page_table(void) {}

// The processor masks of the start-up code are static bitmaps of NR_CPUS
// bits: nothing to allocate.
extern "C" void setup_cpu_local_masks(void) {}

// Copied afresh for each start, since do_boot_cpu zeroes the first eight bytes of the page after
// an attempt. The result is the physical address, which the STARTUP message and the warm reset
// vector need; the copy itself goes through the kernel mapping in trampoline_base.
extern "C" unsigned long setup_trampoline(void)
{
	memcpy((void *)trampoline_base, trampoline_data, (size_t)(trampoline_end - trampoline_data));
	return TRAMPOLINE_PHYS;
}

// ---- Sibling and core maps ----

static void link_cpus(cpumask_t &(*map)(unsigned), unsigned a, unsigned b)
{
	// Sets both directions, so the maps stay symmetric; with a equal to b it sets the processor's
	// own bit. The map is passed as a function returning a reference, which lets one helper serve
	// the sibling, core and cache maps.
	cpumask_set_cpu(a, &map(b));
	cpumask_set_cpu(b, &map(a));
}
static cpumask_t &sibling_of(unsigned c) { return per_cpu(cpu_sibling_map, c); }
static cpumask_t &core_of(unsigned c) { return per_cpu(cpu_core_map, c); }
static cpumask_t &llc_of(unsigned c) { return per_cpu(cpu_info, c).llc_shared_map; }

extern "C" void set_cpu_sibling_map(int cpu_)
{
	// Runs on the processor being added, after its cpu_info is filled in. The first loop must
	// finish before the second, because the second uses the weight of the complete sibling map to
	// tell a new core from another thread of a known one.
	unsigned cpu = (unsigned)cpu_;
	x86_cpuinfo *c = &per_cpu(cpu_info, cpu);
	unsigned i;

	cpumask_set_cpu(cpu, &cpu_sibling_setup_mask);
	if (smp_num_siblings > 1) {
		for_each_cpu(i, &cpu_sibling_setup_mask) {
			x86_cpuinfo *o = &per_cpu(cpu_info, i);
			if (c->phys_proc_id == o->phys_proc_id && c->cpu_core_id == o->cpu_core_id) {
				link_cpus(sibling_of, cpu, i);
				link_cpus(core_of, cpu, i);
				link_cpus(llc_of, cpu, i);
			}
		}
	} else {
		cpumask_set_cpu(cpu, &sibling_of(cpu));
	}
	cpumask_set_cpu(cpu, &llc_of(cpu));

	// With single-core packages the threads of the core are the whole package, so the sibling map
	// serves as the core map and the second loop is not needed.
	if (per_cpu(cpu_info, smp_processor_id()).max_cores <= 1) {
		cpumask_copy(&core_of(cpu), &sibling_of(cpu));
		c->booted_cores = 1;
		return;
	}
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		x86_cpuinfo *o = &per_cpu(cpu_info, i);
		// An id of 0xffff counts as unknown: two processors that both hold it are not taken to
		// share a cache.
		if (per_cpu(cpu_llc_id, cpu) != 0xffff && per_cpu(cpu_llc_id, cpu) == per_cpu(cpu_llc_id, i))
			link_cpus(llc_of, cpu, i);
		if (c->phys_proc_id == o->phys_proc_id) {
			link_cpus(core_of, cpu, i);
			// Example with two single-thread cores in one package, counts starting at 0: processor
			// 0 meets itself and gets 1. Processor 1 then meets 0, which raises both (1 and 2),
			// and meets itself, which makes its own 2. Both end at 2. Testing for the first
			// sibling of i counts a core once, however many threads it has.
			if (cpumask_weight(&sibling_of(cpu)) == 1) {
				// A new core of this package.
				if (cpumask_first(&sibling_of(i)) == i)
					c->booted_cores++;
				if (i != cpu)
					o->booted_cores++;
			} else if (i != cpu && !c->booted_cores) {
				// A further thread of a known core adds no core; it takes over the count the
				// others already hold.
				c->booted_cores = o->booted_cores;
			}
		}
	}
}

extern "C" int sched_mc_power_savings, sched_smt_power_savings;

extern "C" const cpumask *cpu_coregroup_mask(int cpu)
{
	// Power saving packs tasks by package unless the processor has nodes
	// of its own.
	if ((sched_mc_power_savings || sched_smt_power_savings) &&
	    !cpu_has(&per_cpu(cpu_info, cpu), 3 * 32 + 27))
		return &per_cpu(cpu_core_map, cpu);
	return &per_cpu(cpu_info, cpu).llc_shared_map;
}

static void remove_siblinginfo(unsigned cpu)
{
	x86_cpuinfo *c = &per_cpu(cpu_info, cpu);
	// The counts must be corrected while the sibling map is still intact: a weight of 1 means the
	// last running thread of its core is leaving, so the others lose a core. With a sibling still
	// up the counts stay. The processor's own maps are emptied only after the loops that walk
	// them.
	unsigned s;
	for_each_cpu(s, &core_of(cpu)) {
		cpumask_clear_cpu(cpu, &core_of(s));
		if (cpumask_weight(&sibling_of(cpu)) == 1)
			per_cpu(cpu_info, s).booted_cores--;
	}
	for_each_cpu(s, &sibling_of(cpu))
		cpumask_clear_cpu(cpu, &sibling_of(s));
	cpumask_clear(&sibling_of(cpu));
	cpumask_clear(&core_of(cpu));
	c->phys_proc_id = 0;
	c->cpu_core_id = 0;
	cpumask_clear_cpu(cpu, &cpu_sibling_setup_mask);
}

// ---- The boot processor ----

extern "C" void smp_store_cpu_info(int id)
{
	x86_cpuinfo *c = &per_cpu(cpu_info, id);
	*c = boot_cpu_data;
	// The structure copy has just overwritten the index with the boot processor's, so it is set
	// after the copy. Other processors then replace the copied identity with their own; processor
	// 0 keeps the boot data as it is.
	c->cpu_index = (u16)id;
	if (id != 0)
		identify_secondary_cpu(c);
}

extern "C" void native_smp_prepare_boot_cpu(void)
{
	int me = smp_processor_id();
	switch_to_new_gdt(me);
	// Nobody calls out the boot processor, so it marks itself; its callin bit follows in
	// native_smp_prepare_cpus.
	cpumask_set_cpu((unsigned)me, cpu_callout_mask);
	per_cpu(cpu_state, me) = CPU_ONLINE_STATE;
}

static void __init disable_smp(void)
{
	// Shrinks the present and possible sets to processor 0, so later loops over possible
	// processors visit nothing else. The physical map gets the boot APIC id when a configuration
	// was found and the id is not negative, and id 0 otherwise.
	cpumask_t one = CPU_MASK_NONE;
	cpumask_set_cpu(0, &one);
	init_cpu_present(&one);
	init_cpu_possible(&one);
	io_apic_irqs = 0;
	physid_set_mask_of_physid(smp_found_config && boot_cpu_physical_apicid >= 0 ? boot_cpu_physical_apicid : 0,
				  &phys_cpu_present_map);
	cpumask_set_cpu(0, &per_cpu(cpu_sibling_map, 0));
	cpumask_set_cpu(0, &per_cpu(cpu_core_map, 0));
}

// 0: go on with several processors; -1: one processor.
static int __init smp_sanity_check(unsigned max_cpus)
{
	unsigned id = read_apic_id_reg();
	// A boot processor missing from the firmware's table is added rather than refused: it is
	// plainly running.
	if (!physid_isset((int)id, &phys_cpu_present_map)) {
		printk(KERN_WARNING "weird, boot CPU (#%d) not listed by the BIOS.\n", id);
		physid_set((int)id, &phys_cpu_present_map);
	}
	if (!smp_found_config && !acpi_lapic) {
		printk(KERN_NOTICE "SMP motherboard not detected.\n");
		disable_smp();
		if (APIC_init_uniprocessor())
			printk(KERN_NOTICE "Local APIC not detected. Using dummy APIC emulation.\n");
		return -1;
	}
	if (!apic->check_phys_apicid_present(boot_cpu_physical_apicid)) {
		printk(KERN_NOTICE "weird, boot CPU (#%d) not listed by the BIOS.\n", boot_cpu_physical_apicid);
		physid_set((int)id, &phys_cpu_present_map);
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		if (!disable_apic) {
			printk(KERN_ERR "BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
			printk(KERN_ERR "... forcing use of dummy APIC emulation.(tell your hw vendor)\n");
		}
		nr_ioapics = 0;
		arch_disable_smp_support();
		return -1;
	}
	(void)verify_local_APIC();
	if (!max_cpus) {
		printk(KERN_INFO "SMP mode deactivated.\n");
		nr_ioapics = 0;
		// Watchdog mode 1 is driven by the timer interrupt through LVT0 (see start_secondary).
		// With the I/O APICs given up here, it changes to mode 2.
		if (nmi_watchdog == 1)
			nmi_watchdog = 2;
		connect_bsp_APIC();
		setup_local_APIC();
		end_local_APIC_setup();
		return -1;
	}
	return 0;
}

extern "C" void native_smp_prepare_cpus(unsigned max_cpus)
{
	unsigned cpu;
	// nr_cpu_ids is one past the last valid number, so it marks a record whose processor has not
	// started. smp_store_cpu_info later puts the real index there.
	for_each_cpu(cpu, cpu_possible_mask)
		per_cpu(cpu_info, cpu).cpu_index = (u16)nr_cpu_ids;
	per_cpu(cpu_info, 0) = boot_cpu_data;
	cpumask_clear(cpu_callin_mask);
	cpumask_set_cpu(0, cpu_callin_mask);
	__sync_synchronize();
	smp_store_cpu_info(0);
	current_thread_info()->cpu = 0;
	// The maps have to be empty before set_cpu_sibling_map(0) makes the first entries, as that
	// function only adds bits.
	for_each_cpu(cpu, cpu_possible_mask) {
		cpumask_clear(&per_cpu(cpu_sibling_map, cpu));
		cpumask_clear(&per_cpu(cpu_core_map, cpu));
		cpumask_clear(&per_cpu(cpu_info, cpu).llc_shared_map);
	}
	set_cpu_sibling_map(0);

	enable_IR_x2apic();
	default_setup_apic_routing();

	if (smp_sanity_check(max_cpus) < 0) {
		printk(KERN_INFO "SMP disabled\n");
		disable_smp();
		return;
	}

	// From here the boot id is used to address and exclude the boot processor; native_cpu_up
	// refuses to start that id. A mismatch with the hardware would break this, hence the panic.
	if ((int)read_apic_id_reg() != boot_cpu_physical_apicid)
		panic("Boot APIC ID in local APIC unexpected (%d vs %d)", read_apic_id_reg(),
		      boot_cpu_physical_apicid);

	connect_bsp_APIC();
	setup_local_APIC();
	if (!skip_ioapic_setup && nr_ioapics)
		enable_IO_APIC();
	end_local_APIC_setup();
	if (apic->setup_portio_remap)
		apic->setup_portio_remap();
	if (!skip_ioapic_setup && nr_ioapics) {
		setup_IO_APIC();
	} else {
		nr_ioapics = 0;
		if (nmi_watchdog == 1)
			nmi_watchdog = 2;
	}
	printk(KERN_INFO "CPU%d: ", 0);
	print_cpu_info(&per_cpu(cpu_info, 0));
	x86_init.timers.setup_percpu_clockev();
	// The APs' MTRRs are set together once all are up (native_smp_cpus_done).
	set_mtrr_aps_delayed_init();
}

// ---- The other processors' own start-up ----

static void smp_callin(void)
{
	int cpu = smp_processor_id();
	if (apic->wait_for_init_deassert)
		apic->wait_for_init_deassert(&init_deasserted);
	unsigned phys_id = read_apic_id_reg();
	// The bit is cleared when a processor goes offline, so finding it set means that this number
	// is already in use by a running processor.
	if (cpumask_test_cpu((unsigned)cpu, cpu_callin_mask))
		panic("%s: phys CPU#%d, CPU#%d already present??\n", "smp_callin", phys_id, cpu);

	// The callout comes after the wake-up sequence has returned, so the new processor can get here
	// first. It waits up to two seconds.
	unsigned long timeout = jiffies + 2 * HZ;
	while (time_before(jiffies, timeout)) {
		if (cpumask_test_cpu((unsigned)cpu, cpu_callout_mask))
			break;
		cpu_relax();
	}
	if (!cpumask_test_cpu((unsigned)cpu, cpu_callout_mask))
		panic("%s: CPU%d started up but did not get a callout!\n", "smp_callin", cpu);

	if (apic->smp_callin_clear_local_apic)
		apic->smp_callin_clear_local_apic();
	setup_local_APIC();
	end_local_APIC_setup();
	notify_cpu_starting((unsigned)cpu);

	// Interrupts are open just for the delay calibration. The processor is not online yet, and
	// they stay closed from here until start_secondary has set up its vectors.
	local_irq_enable();
	calibrate_delay();
	local_irq_disable();
	smp_store_cpu_info(cpu);
	// Too late: the boot processor gave up waiting and undid this
	// processor's set-up (its per-processor threads and caches are gone),
	// so it must not run. Whoever leaves up-prepare first decides.
	if (__sync_val_compare_and_swap(&per_cpu(cpu_state, cpu), CPU_UP_PREPARE_STATE, CPU_ONLINE_STATE) !=
	    CPU_UP_PREPARE_STATE) {
		clear_local_APIC();
		for (;;)
			native_halt();
	}
	// Set last, after the swap was won: do_boot_cpu reads this processor's cpu_info as soon as it
	// sees the bit. A processor that lost the swap never gets here.
	cpumask_set_cpu((unsigned)cpu, cpu_callin_mask);
}

extern "C" [[noreturn]] void start_secondary(void *)
{
	cpu_init();
	smp_callin();
	// The boot processor is in its half of the check by now.
	check_tsc_sync_target();

	// IRQ 0 is masked at the 8259A while LVT0 is switched over to NMI delivery, and opened again
	// afterwards.
	if (nmi_watchdog == 1) {
		disable_8259A_irq(0);
		enable_NMI_through_LVT0();
		enable_8259A_irq(0);
	}
	// The topology maps are filled in before the processor goes online, and the write barrier
	// keeps that order for others, so whoever sees it online also finds its sibling and core maps.
	set_cpu_sibling_map(smp_processor_id());
	smp_wmb();

	// A concurrent cross-processor call or vector assignment sees this
	// processor either fully in or not at all.
	ipi_call_lock();
	// The vector table is filled and the online bit set under one hold of the vector lock. Without
	// it, a vector assigned in between could miss this processor. cpu_disable_common takes the
	// same lock to go the other way.
	lock_vector_lock();
	__setup_vector_irq(smp_processor_id());
	// This ends the wait loop in native_cpu_up.
	set_cpu_online((unsigned)smp_processor_id(), true);
	unlock_vector_lock();
	ipi_call_unlock();
	per_cpu(cpu_state, smp_processor_id()) = CPU_ONLINE_STATE;

	local_irq_enable();
	x86_cpuinit.setup_percpu_clockev();
	smp_wmb();
	cpu_idle();
}

// ---- Waking one processor ----

static int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
	unsigned maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);

	// INIT is asserted, held for 10 ms and then de-asserted, which leaves the target waiting for a
	// STARTUP message.
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, (u32)phys_apicid);
	unsigned send_status = safe_apic_wait_icr_idle();
	mdelay(10);
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, (u32)phys_apicid);
	send_status = safe_apic_wait_icr_idle();
	// The barrier puts the de-assert sequence before the flag for a processor that is waiting on
	// init_deasserted.
	__sync_synchronize();
	init_deasserted = 1;

	unsigned accept_status = 0;
	// Up to two STARTUP messages; the second is skipped if the first reports an error. The message
	// carries the page number of the entry point: 0x6000 >> 12 is 6, so the code has to lie on a 4
	// KB boundary below 1 MB.
	for (int j = 1; j <= 2; j++) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		(void)apic_read(APIC_ESR);
		apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), (u32)phys_apicid);
		udelay(300);
		send_status = safe_apic_wait_icr_idle();
		udelay(200);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		// The mask drops bit 4 of the error status: 0x10 alone gives 0 and counts as accepted,
		// while 0x14 gives 0x04 and fails.
		accept_status = apic_read(APIC_ESR) & 0xef;
		if (send_status || accept_status)
			break;
	}
	if (send_status)
		printk(KERN_ERR "APIC never delivered???\n");
	if (accept_status)
		printk(KERN_ERR "APIC delivery error (%lx).\n", (unsigned long)accept_status);
	return (int)(send_status | accept_status);
}

// Lives on the stack of do_boot_cpu, which must not return before do_fork_idle has signalled done.
// The result is stored before the completion, so the waiter can read it at once.
struct create_idle {
	work_item work;
	completion done;
	int cpu;
	task_struct *idle;
};

static void do_fork_idle(work_item *work)
{
	create_idle *c = container_of(work, create_idle, work);
	c->idle = fork_idle(c->cpu);
	complete(&c->done);
}

static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	// The start address goes into the warm reset vector as a real-mode segment and offset: 0x6000
	// gives segment 0x600 and offset 0, and 0x600 * 16 + 0 is 0x6000 again. rtc_lock guards the
	// CMOS access, which takes an index and a data step.
	CMOS_WRITE(0xa, 0xf);
	spin_unlock_irqrestore(&rtc_lock, flags);
	__flush_tlb();
	*(volatile u16 *)__va(apic->trampoline_phys_high) = (u16)(start_eip >> 4);
	*(volatile u16 *)__va(apic->trampoline_phys_low) = (u16)(start_eip & 0xf);
}

static void smpboot_restore_warm_reset_vector(void)
{
	__flush_tlb();
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	CMOS_WRITE(0, 0xf);
	spin_unlock_irqrestore(&rtc_lock, flags);
	*(volatile u32 *)__va(apic->trampoline_phys_low) = 0;
}

// Returns 0 when the processor called in, a negative error when its idle task could not be made,
// and a positive value when the wake-up failed or timed out. native_cpu_up turns all failures into
// -EIO.
static int do_boot_cpu(int apicid, int cpu)
{
	create_idle c_idle = {};
	c_idle.cpu = cpu;
	init_completion(&c_idle.done);
	INIT_WORK(&c_idle.work, do_fork_idle);

	task_struct *idle = per_cpu(idle_thread_array, cpu);
	if (idle) {
		// Back from offline: its stack and records are reused.
		idle->thread.switch_sp = (unsigned long)idle->stack + THREAD_SIZE - sizeof(regs_frame);
		init_idle(idle, cpu);
	} else {
		// The fork is normally left to a worker. Before the workqueue exists, or when this already
		// is the worker, it is done directly: a worker that waited for its own queue would wait
		// for ever.
		if (!keventd_up() || current_is_keventd()) {
			do_fork_idle(&c_idle.work);
		} else {
			(void)schedule_work(&c_idle.work);
			wait_for_completion(&c_idle.done);
		}
		if (IS_ERR(c_idle.idle)) {
			printk("failed fork for CPU %d\n", cpu);
			return (int)PTR_ERR(c_idle.idle);
		}
		idle = c_idle.idle;
		// Kept across offline, so that the next start of this processor takes the reuse path above
		// and does not fork again.
		per_cpu(idle_thread_array, cpu) = idle;
	}

	// Its own current task and kernel stack, not the boot processor's.
	per_cpu(current_task, cpu) = idle;
	clear_tsk_thread_flag(idle, THR_FORK);
	initial_gs = __per_cpu_offset[cpu];
	per_cpu(kernel_stack, cpu) = (unsigned long)idle->stack + THREAD_SIZE - KERNEL_STACK_OFFSET;
	early_gdt_descr.address = (unsigned long)&per_cpu(gdt_page, cpu);
	initial_code = (unsigned long)start_secondary;
	// The entry leaves one word on it: start_secondary then begins with
	// the stack alignment of a called function (16 bytes less 8).
	stack_start = idle->thread.switch_sp & ~15UL;

	unsigned long start_ip = setup_trampoline();
	printk(KERN_INFO "Booting processor %d APIC 0x%x ip 0x%lx\n", cpu, apicid, start_ip);

	// Must be cleared before the INIT goes out; otherwise a 1 left by an earlier start would let
	// the new processor through too soon.
	init_deasserted = 0;
	smpboot_setup_warm_reset_vector(start_ip);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);

	int boot_error = apic->wakeup_secondary_cpu ? apic->wakeup_secondary_cpu(apicid, start_ip)
						    : wakeup_secondary_cpu_via_init(apicid, start_ip);
	if (!boot_error) {
		cpumask_set_cpu((unsigned)cpu, cpu_callout_mask);
		// 50000 rounds of 100 microseconds make about five seconds, longer than the two seconds
		// smp_callin waits for its callout.
		for (int timeout = 0; timeout < 50000; timeout++) {
			if (cpumask_test_cpu((unsigned)cpu, cpu_callin_mask))
				break;
			udelay(100);
		}
		// Giving up races with a late call-in; one that claimed its
		// start-up first sets its bit at once.
		if (!cpumask_test_cpu((unsigned)cpu, cpu_callin_mask) &&
		    __sync_val_compare_and_swap(&per_cpu(cpu_state, cpu), CPU_UP_PREPARE_STATE, CPU_DEAD_STATE) !=
			    CPU_UP_PREPARE_STATE)
			while (!cpumask_test_cpu((unsigned)cpu, cpu_callin_mask))
				cpu_relax();
		// The answer is final here. Either the bit is set, or the state was swapped to dead and a
		// late processor will lose its own swap in smp_callin and halt.
		if (cpumask_test_cpu((unsigned)cpu, cpu_callin_mask)) {
			printk(KERN_INFO "CPU%d: ", cpu);
			print_cpu_info(&per_cpu(cpu_info, cpu));
		} else {
			boot_error = 1;
			// The first word of the trampoline page tells the two failures apart. It is zeroed
			// after each attempt and rewritten by the next copy, so a marker from an earlier
			// attempt cannot mislead.
			if (*(volatile u32 *)trampoline_base == TRAMPOLINE_MARKER)
				printk(KERN_ERR "Stuck ??\n");
			else
				printk(KERN_ERR "Not responding.\n");
			if (apic->inquire_remote_apic)
				apic->inquire_remote_apic(apicid);
		}
	}
	// Takes the processor out of the present set and drops its APIC id, so a failed one is not
	// left looking startable.
	if (boot_error) {
		cpumask_clear_cpu((unsigned)cpu, cpu_callout_mask);
		cpumask_clear_cpu((unsigned)cpu, &cpu_initialized_mask);
		set_cpu_present((unsigned)cpu, false);
		per_cpu(x86_cpu_to_apicid, cpu) = BAD_APICID;
	}
	*(volatile u64 *)trampoline_base = 0;
	smpboot_restore_warm_reset_vector();
	return boot_error;
}

extern "C" int native_cpu_up(unsigned int cpu)
{
	WARN_ON_AT(irqs_disabled(), "arch/x86/kernel/smpboot.cc", __LINE__);
	int apicid = apic->cpu_present_to_apicid((int)cpu);
	if (apicid == BAD_APICID || apicid == boot_cpu_physical_apicid ||
	    !physid_isset(apicid, &phys_cpu_present_map)) {
		printk(KERN_ERR "%s: bad cpu %d\n", "native_cpu_up", cpu);
		return -EINVAL;
	}
	// A processor that went offline had this bit cleared by remove_cpu_from_maps and may start
	// again; one that is still running is refused.
	if (cpumask_test_cpu(cpu, cpu_callin_mask))
		return -ENOSYS;

	// The firmware may have changed the boot processor's fixed ranges since
	// boot; the new processor copies what they are now.
	mtrr_save_state();
	// The LOCK prefixes come back before a second processor runs.
	alternatives_smp_switch(1);
	// Must be stored before the wake-up, since both sides swap against this value. If the dead
	// state of an earlier offline were still there, the new processor would lose its swap and
	// halt.
	per_cpu(cpu_state, cpu) = CPU_UP_PREPARE_STATE;
	if (do_boot_cpu(apicid, (int)cpu))
		return -EIO;

	unsigned long flags;
	local_irq_save(flags);
	// The counterpart of check_tsc_sync_target in start_secondary; both processors have to be in
	// the check together. Interrupts are off so that a handler does not disturb the comparison.
	check_tsc_sync_source((int)cpu);
	local_irq_restore(flags);

	// Calling in is not yet being online: the new processor still has its maps and vectors to set
	// up. Success is returned only once it is in the online set, and the watchdog is touched
	// because this wait has no limit.
	while (!cpu_online(cpu)) {
		cpu_relax();
		touch_nmi_watchdog();
	}
	return 0;
}

extern "C" void native_smp_cpus_done(unsigned)
{
	unsigned long bogosum = 0;
	unsigned cpu;
	for_each_cpu(cpu, cpu_possible_mask)
		if (cpumask_test_cpu(cpu, cpu_callout_mask))
			bogosum += per_cpu(cpu_info, cpu).loops_per_jiffy;
	// One BogoMIPS is 500000 loops a second. With HZ at 1000 and a sum of 2666700, 2666700 / 500
	// gives 5333 and 2666700 / 5 % 100 gives 40, printed as 5333.40.
	printk(KERN_INFO "Total of %d processors activated (%lu.%02lu BogoMIPS).\n", num_online_cpus(),
	       bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	setup_ioapic_dest();
	check_nmi_watchdog();
	mtrr_aps_init();
}

// ---- Offline ----

static void remove_cpu_from_maps(unsigned cpu)
{
	set_cpu_online(cpu, false);
	// With both handshake bits gone, the next start has to go through callout and call-in again.
	cpumask_clear_cpu(cpu, cpu_callout_mask);
	cpumask_clear_cpu(cpu, cpu_callin_mask);
	cpumask_clear_cpu(cpu, &cpu_initialized_mask);
}

extern "C" void cpu_disable_common(void)
{
	unsigned cpu = (unsigned)smp_processor_id();
	// Timer interrupts already queued here run before it goes.
	local_irq_enable();
	mdelay(1);
	local_irq_disable();
	remove_siblinginfo(cpu);
	// The online bit is cleared under the vector lock, so a vector assignment sees the processor
	// either in or out. fixup_irqs follows, when the online set no longer holds this processor.
	lock_vector_lock();
	remove_cpu_from_maps(cpu);
	unlock_vector_lock();
	fixup_irqs();
}

extern "C" int native_cpu_disable(void)
{
	// Processor 0 cannot be taken offline; the check comes before anything is changed.
	if (smp_processor_id() == 0)
		return -EBUSY;
	if (nmi_watchdog == 2)
		stop_apic_nmi_watchdog(nullptr);
	clear_local_APIC();
	cpu_disable_common();
	return 0;
}

extern "C" void native_cpu_die(unsigned int cpu)
{
	// Runs on a surviving processor and may sleep. Ten polls 100 ms apart give the dying one about
	// a second to store its dead state; after that the failure is only logged.
	for (int i = 0; i < 10; i++) {
		if (READ_ONCE(per_cpu(cpu_state, cpu)) == CPU_DEAD_STATE) {
			printk(KERN_INFO "CPU %d is now offline\n", cpu);
			// With one processor left the LOCK prefixes are not needed; native_cpu_up brings them
			// back before it starts another.
			if (num_online_cpus() == 1)
				alternatives_smp_switch(0);
			return;
		}
		msleep(100);
	}
	printk(KERN_ERR "CPU %u didn't die...\n", cpu);
}

extern "C" void play_dead_common(void)
{
	int cpu = smp_processor_id();
	idle_task_exit();
	// Back to the kernel's map: nothing borrowed is left for a flush to find.
	cpu_tlbstate[cpu].state = 0;
	cpu_tlbstate[cpu].active_mm = &init_mm;
	c1e_remove_cpu(cpu);
	// The barrier makes the clean-up above visible before the dead state, on which native_cpu_die
	// acts.
	__sync_synchronize();
	WRITE_ONCE(per_cpu(cpu_state, cpu), CPU_DEAD_STATE);
	local_irq_disable();
}

extern "C" [[noreturn]] void native_play_dead(void)
{
	play_dead_common();
	__sync_synchronize();
	// Modified cache lines are written back before the processor stops for good.
	if (boot_cpu_has(X86_FEATURE_CLFLSH))
		native_wbinvd();
	// A halted processor can still be woken, by an NMI for instance, so the halt is repeated.
	for (;;)
		native_halt();
}

// After resume the APs come back one by one; their MTRRs are set together
// at the end, as at boot.
extern "C" void arch_enable_nonboot_cpus_begin(void) { set_mtrr_aps_delayed_init(); }
extern "C" void arch_enable_nonboot_cpus_end(void) { mtrr_aps_init(); }

// The entry points below call through this table, so replacing a member changes the behaviour for
// the generic layer without touching its callers.
struct smp_ops smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cpu_up = native_cpu_up,
	.cpu_disable = native_cpu_disable,
	.cpu_die = native_cpu_die,
	.play_dead = native_play_dead,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

// The generic layer's entry points.
extern "C" void smp_prepare_boot_cpu(void) { smp_ops.smp_prepare_boot_cpu(); }
extern "C" void smp_prepare_cpus(unsigned max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }
extern "C" void smp_cpus_done(unsigned max_cpus) { smp_ops.smp_cpus_done(max_cpus); }
extern "C" int __cpu_up(unsigned int cpu) { return smp_ops.cpu_up(cpu); }
extern "C" int __cpu_disable(void) { return smp_ops.cpu_disable(); }
extern "C" void __cpu_die(unsigned int cpu) { smp_ops.cpu_die(cpu); }
extern "C" [[noreturn]] void play_dead(void)
{
	smp_ops.play_dead();
	// The member's type does not say that it never returns; this tells the compiler so. An
	// implementation of play_dead must therefore not return.
	__builtin_unreachable();
}

// A processor told to stop (panic, reboot) leaves the online set and halts.
extern "C" [[noreturn]] void stop_this_cpu(void *)
{
	// Interrupts go off first, so that no handler runs here once the processor has left the online
	// set. Its maps and handshake bits are left alone, unlike in cpu_disable_common: there is no
	// way back from here.
	local_irq_disable();
	set_cpu_online((unsigned)smp_processor_id(), false);
	disable_local_APIC();
	for (;;)
		native_halt();
}
