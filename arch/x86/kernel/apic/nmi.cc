// The NMI lock-up watchdog: a periodic NMI, from the timer routed to LINT0
// through the 8259A (mode 1) or from a performance counter (mode 2),
// checks that each processor's timer interrupts still advance. The same
// NMI path prints the all-processor backtrace.
#include "arch/x86/kernel/apic/nmi_rules.h"
#include "asm/nmi.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/io.h"
#include "asm/io_apic.h"
#include "asm/irqflags.h"
#include "asm/kdebug.h"
#include "asm/processor.h"
#include "asm/stacktrace.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/nmi.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/sysdev.h"

#define NMI_REASON_PORT 0x61
#define SIGINT 2

extern "C" {
extern unsigned int irq0_irqs[NR_CPUS];
extern atomic_t mce_entry;
DECLARE_PER_CPU(unsigned int, nmi_count);

int nmi_watchdog;
EXPORT_SYMBOL(nmi_watchdog);
atomic_t nmi_active;
EXPORT_SYMBOL(nmi_active);
unsigned int nmi_hz = 1000;
int panic_on_timeout;
int unknown_nmi_panic;
int nmi_watchdog_enabled;
}

static int nmi_pm_active;
static cpumask backtrace_mask;
static int endflag __initdata;

struct nmi_wd_state {
	u16 wd_enabled;
	u32 last_irq_sum;
	u64 alert_counter;
	int nmi_touch;
};
static DEFINE_PER_CPU(nmi_wd_state, nmi_wd);

#define wd_of(cpu) per_cpu(nmi_wd, cpu)
#define this_wd() wd_of(smp_processor_id())

// Timer ticks seen by a processor: the global tick's line and its own
// APIC timer, whichever drives it.
static u32 timer_irq_sum(int cpu) { return irq0_irqs[cpu] + per_cpu(irq_stat, cpu).apic_timer_irqs; }

static unsigned int nmi_count_of(int cpu) { return READ_ONCE(per_cpu(nmi_count, cpu)); }

// ---- Boot options ----

static int __init setup_nmi_watchdog(char *str)
{
	int mode = -1;
	int panic_flag = 0;
	int rc = nmi_watchdog_option(str, &mode, &panic_flag);
	// The prefix holds even when the mode after it is not understood.
	if (panic_flag)
		panic_on_timeout = 1;
	if (rc < 0)
		return 0;
	if (mode >= 0)
		nmi_watchdog = mode;
	return 1;
}
__setup("nmi_watchdog=", setup_nmi_watchdog);

boot_flag("unknown_nmi_panic", unknown_nmi_panic, 1);

// ---- LINT0 as the NMI source (mode 1) ----

extern "C" void __acpi_nmi_enable(void *unused) { apic_write(APIC_LVT0, APIC_DM_NMI); }
extern "C" void __acpi_nmi_disable(void *unused) { apic_write(APIC_LVT0, APIC_DM_NMI | APIC_LVT_MASKED); }

// Firmware sleep code runs with the timer's NMI held off.
extern "C" void acpi_nmi_enable(void)
{
	if (atomic_read(&nmi_active) > 0 && nmi_watchdog == NMI_IO_APIC)
		on_each_cpu(__acpi_nmi_enable, nullptr, 1);
}

extern "C" void acpi_nmi_disable(void)
{
	if (atomic_read(&nmi_active) > 0 && nmi_watchdog == NMI_IO_APIC)
		on_each_cpu(__acpi_nmi_disable, nullptr, 1);
}

extern "C" void cpu_nmi_set_wd_enabled(void) { this_wd().wd_enabled = 1; }

extern "C" void enable_ioapic_nmi_watchdog_single(void *unused)
{
	this_wd().wd_enabled = 1;
	atomic_inc(&nmi_active);
	__acpi_nmi_enable(nullptr);
}

// ---- Starting and stopping on one processor ----

extern "C" void setup_apic_nmi_watchdog(void *unused)
{
	nmi_wd_state &wd = this_wd();
	if (wd.wd_enabled)
		return;
	// The boot processor's failure, or a suspend, keeps the others off.
	if (smp_processor_id() != 0 && atomic_read(&nmi_active) <= 0)
		return;
	switch (nmi_watchdog) {
	case NMI_LOCAL_APIC:
		if (lapic_watchdog_init(nmi_hz) < 0) {
			wd.wd_enabled = 0;
			return;
		}
		[[fallthrough]];
	case NMI_IO_APIC:
		wd.wd_enabled = 1;
		atomic_inc(&nmi_active);
		break;
	default:
		break;
	}
}

extern "C" void stop_apic_nmi_watchdog(void *unused)
{
	nmi_wd_state &wd = this_wd();
	if ((nmi_watchdog != NMI_LOCAL_APIC && nmi_watchdog != NMI_IO_APIC) || !wd.wd_enabled)
		return;
	if (nmi_watchdog == NMI_LOCAL_APIC)
		lapic_watchdog_stop();
	else
		__acpi_nmi_disable(nullptr);
	wd.wd_enabled = 0;
	atomic_dec(&nmi_active);
}

// ---- Progress ----

extern "C" void touch_nmi_watchdog(void)
{
	if (nmi_watchdog == NMI_LOCAL_APIC || nmi_watchdog == NMI_IO_APIC) {
		unsigned cpu;
		// Written without a lock: a lost touch only delays a report.
		for_each_cpu(cpu, cpu_present_mask)
			if (READ_ONCE(wd_of(cpu).nmi_touch) != 1)
				WRITE_ONCE(wd_of(cpu).nmi_touch, 1);
	}
	touch_softlockup_watchdog();
}
EXPORT_SYMBOL(touch_nmi_watchdog);

// ---- The NMI ----

static raw_spinlock_t backtrace_lock = __RAW_SPIN_LOCK_UNLOCKED;

// In IO-APIC mode the watchdog's NMIs come from the 8259's timer line
// through LINT0, and that line stays raised. The emulator's local APIC then
// prefers the 8259 whenever it delivers an interrupt, whatever mode LINT0
// is in: it raises an NMI, hands over the 8259's vector in place of the
// pending one and forgets that one is pending, so an idle processor sleeps
// on with a cross-call waiting. Rewriting the task priority makes it look
// at its pending interrupts again; on real hardware the write changes
// nothing.
static void nmi_recheck_pending_irqs(void)
{
	apic_write(APIC_TASKPRI, apic_read(APIC_TASKPRI));
}

extern "C" int nmi_watchdog_tick(regs_frame *regs, unsigned reason)
{
	int cpu = smp_processor_id();
	nmi_wd_state &wd = wd_of(cpu);
	int rc = 0, touched = 0;
	bool counted = false;

	if (wd.wd_enabled && nmi_watchdog == NMI_LOCAL_APIC) {
		if (lapic_wd_event(nmi_hz)) {
			rc = 1;
			counted = true;
		}
	}
	if (!counted && notify_die(DIE_NMI, "nmi", regs, reason, 2, SIGINT) == NOTIFY_STOP)
		rc = touched = 1;

	u32 sum = timer_irq_sum(cpu);
	if (READ_ONCE(wd.nmi_touch)) {
		WRITE_ONCE(wd.nmi_touch, 0);
		touched = 1;
	}

	if (cpumask_test_cpu((unsigned)cpu, &backtrace_mask)) {
		// Interrupted inside printk, the report would wait on this very
		// processor's hold of the log lock and be lost; the watchdog's
		// next NMI prints it.
		if (!(wd.wd_enabled && printk_busy_here())) {
			do_raw_spin_lock(&backtrace_lock);
			printk(KERN_WARNING "NMI backtrace for cpu %d\n", cpu);
			show_regs(regs);
			dump_stack();
			do_raw_spin_unlock(&backtrace_lock);
			cpumask_clear_cpu((unsigned)cpu, &backtrace_mask);
		}
		rc = 1;
	}

	// A machine check's rendezvous holds processors without ticks.
	if (atomic_read(&mce_entry) > 0)
		touched = 1;
	if (nmi_lockup_step(&wd.last_irq_sum, &wd.alert_counter, sum, touched, nmi_hz))
		die_nmi("BUG: NMI Watchdog detected LOCKUP", regs, panic_on_timeout);

	// In IO-APIC mode every NMI is the timer's.
	if (nmi_watchdog == NMI_IO_APIC) {
		nmi_recheck_pending_irqs();
		if (wd.wd_enabled)
			rc = 1;
	}
	return rc;
}

extern "C" int do_nmi_callback(regs_frame *regs, int cpu)
{
	if (unknown_nmi_panic) {
		char buf[64];
		snprintf(buf, sizeof(buf), "NMI received for unknown reason %02x\n", inb(NMI_REASON_PORT));
		die_nmi(buf, regs, 1);
	}
	return 0;
}

// ---- The boot test ----

// How long past its window the test waits for a processor not yet run.
#define NMI_BOOT_WAIT_MS 10000

static void __init nmi_cpu_busy(void *unused)
{
	// Busy with interrupts on, so that the counter of this processor runs.
	local_irq_enable();
	while (!READ_ONCE(endflag))
		cpu_relax();
}

static void __init report_broken_nmi(int cpu, unsigned int *prev)
{
	printk(KERN_CONT "\n");
	printk(KERN_WARNING "WARNING: CPU#%d: NMI appears to be stuck (%d->%d)!\n", cpu, prev[cpu],
	       nmi_count_of(cpu));
	printk(KERN_WARNING "Please report this to the Vorix bug tracker,\n");
	printk(KERN_WARNING "and attach the output of the 'dmesg' command.\n");
	wd_of(cpu).wd_enabled = 0;
	atomic_dec(&nmi_active);
}

extern "C" int __init check_nmi_watchdog(void)
{
	if (!nmi_watchdog || !atomic_read(&nmi_active))
		return 0;

	unsigned int *prev = (unsigned int *)kcalloc(2 * NR_CPUS, sizeof(unsigned int), GFP_KERNEL);
	unsigned int *prev_ticks = prev ? prev + NR_CPUS : nullptr;
	if (!prev)
		goto error;

	printk(KERN_INFO "Testing NMI watchdog ... ");
	if (nmi_watchdog == NMI_LOCAL_APIC)
		(void)smp_call_function(nmi_cpu_busy, nullptr, 0);

	unsigned cpu;
	for_each_cpu(cpu, cpu_possible_mask) {
		prev[cpu] = nmi_count_of((int)cpu);
		prev_ticks[cpu] = timer_irq_sum((int)cpu);
	}
	local_irq_enable();
	{
		const unsigned int window_ms = 20000 / nmi_hz;	/* 20 ticks' worth of NMIs */
		const unsigned int window_ticks = window_ms * HZ / 1000 ? window_ms * HZ / 1000 : 1;
		mdelay(window_ms);
		// A processor the host has not run yet is waited for, as long as
		// its own timer says it has not lived through the window.
		for (unsigned int waited = 0;; waited++) {
			bool undecided = false;
			for_each_cpu(cpu, cpu_online_mask)
				if (wd_of(cpu).wd_enabled &&
				    !nmi_boot_verdict(nmi_count_of((int)cpu) - prev[cpu],
						      timer_irq_sum((int)cpu) - prev_ticks[cpu], window_ticks))
					undecided = true;
			if (!undecided || waited >= NMI_BOOT_WAIT_MS)
				break;
			mdelay(1);
		}
	}

	for_each_cpu(cpu, cpu_online_mask) {
		if (!wd_of(cpu).wd_enabled)
			continue;
		if (nmi_count_of((int)cpu) - prev[cpu] <= 5)
			report_broken_nmi((int)cpu, prev);
	}
	WRITE_ONCE(endflag, 1);
	if (!atomic_read(&nmi_active)) {
		kfree(prev);
		atomic_set(&nmi_active, -1);
		goto error;
	}
	printk(KERN_CONT "OK.\n");
	// Once it is known to work, one NMI a second is enough.
	if (nmi_watchdog == NMI_LOCAL_APIC)
		nmi_hz = lapic_adjust_nmi_hz(1);
	kfree(prev);
	return 0;

error:
	if (nmi_watchdog == NMI_IO_APIC) {
		if (!timer_through_8259)
			disable_8259A_irq(0);
		on_each_cpu(__acpi_nmi_disable, nullptr, 1);
	}
	return -1;
}

// ---- All-processor backtrace ----

extern "C" void arch_trigger_all_cpu_backtrace(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	cpumask_copy(&backtrace_mask, cpu_online_mask);
	printk(KERN_INFO "sending NMI to all CPUs:\n");
	apic->send_IPI_all(NMI_VECTOR);

	// Up to ten seconds for every processor to answer.
	for (int i = 0; i < 10 * 1000; i++) {
		if (cpumask_empty(&backtrace_mask))
			break;
		mdelay(1);
	}
}

extern "C" void trigger_all_cpu_backtrace(void) { arch_trigger_all_cpu_backtrace(); }

// ---- The sysctl ----

extern "C" int proc_nmi_enabled(sysctl_table *table, int write, void *buffer, size_t *length,
				loff_t *ppos)
{
	nmi_watchdog_enabled = atomic_read(&nmi_active) > 0 ? 1 : 0;
	int old_state = nmi_watchdog_enabled;
	int err = proc_dointvec(table, write, buffer, length, ppos);
	if (err)
		return err;
	if (!!old_state == !!nmi_watchdog_enabled)
		return 0;

	if (atomic_read(&nmi_active) < 0 || !nmi_watchdog) {
		printk(KERN_WARNING "NMI watchdog is permanently disabled\n");
		return -EIO;
	}
	if (nmi_watchdog == NMI_LOCAL_APIC) {
		if (nmi_watchdog_enabled)
			enable_lapic_nmi_watchdog();
		else
			disable_lapic_nmi_watchdog();
	} else if (nmi_watchdog == NMI_IO_APIC) {
		if (nmi_watchdog_enabled) {
			on_each_cpu(enable_ioapic_nmi_watchdog_single, nullptr, 1);
			touch_nmi_watchdog();
		} else {
			on_each_cpu(stop_apic_nmi_watchdog, nullptr, 1);
		}
	} else {
		printk(KERN_WARNING "NMI watchdog doesn't know what hardware to touch\n");
		return -EIO;
	}
	return 0;
}

// ---- Suspend and resume of the counter watchdog ----

static int lapic_nmi_suspend(sys_device *dev, int state)
{
	nmi_pm_active = atomic_read(&nmi_active);
	stop_apic_nmi_watchdog(nullptr);
	// The other processors are offline by now.
	BUG_ON(atomic_read(&nmi_active) != 0);
	return 0;
}

static int lapic_nmi_resume(sys_device *dev)
{
	if (nmi_pm_active > 0) {
		setup_apic_nmi_watchdog(nullptr);
		touch_nmi_watchdog();
	}
	return 0;
}

static sysdev_class nmi_sysclass = {
	.name = "lapic_nmi",
	.drivers = LIST_HEAD_INIT(nmi_sysclass.drivers),
	.shutdown = nullptr,
	.suspend = lapic_nmi_suspend,
	.resume = lapic_nmi_resume,
	.kset = {},
};

static sys_device device_lapic_nmi = {
	.id = 0,
	.cls = &nmi_sysclass,
	.kobj = {},
};

static int __init init_lapic_nmi_sysfs(void)
{
	// Only the counter watchdog has state to keep across a suspend.
	if (nmi_watchdog != NMI_LOCAL_APIC || atomic_read(&nmi_active) < 0)
		return 0;
	int error = sysdev_class_register(&nmi_sysclass);
	if (!error)
		error = sysdev_register(&device_lapic_nmi);
	return error;
}
late_initcall(init_lapic_nmi_sysfs);
