// Thermal throttling: the processor's thermal interrupt reports entering
// and leaving the throttled state; the events are counted per processor,
// shown in sysfs, reported at most once per five minutes and logged as
// machine-check records.
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpuinfo.h"
#include "asm/cpufeature.h"
#include "asm/hw_irq.h"
#include "asm/irq_vectors.h"
#include "asm/msr.h"
#include "vorix/atomic.h"
#include "vorix/bug.h"
#include "vorix/sched.h"
#include "vorix/cpu.h"
#include "vorix/init.h"
#include "vorix/interrupt.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/sysdev.h"
#include "vorix/sysfs.h"

// Turns on the processor's thermal interrupt and keeps count of the throttling events it delivers.
// intel_init_thermal prepares the local APIC entry and the thermal MSRs of the processor it runs
// on and points smp_thermal_vector at intel_thermal_interrupt. From then on smp_thermal_interrupt
// calls through that pointer, the handler reads the status MSR, and therm_throt_process updates
// the per-processor state and decides whether a record is logged. mcheck_intel_therm_init has to
// read the firmware's APIC value before that setup overwrites it. The sysfs part does nothing
// unless some processor has set therm_throt_en.
#define MSR_IA32_THERM_CONTROL 0x0000019a
#define MSR_IA32_THERM_INTERRUPT 0x0000019b
#define MSR_IA32_THERM_STATUS 0x0000019c
#define MSR_THERM2_CTL 0x0000019d
#define MSR_THERM2_CTL_TM_SELECT (1ULL << 16)
#define MSR_IA32_MISC_ENABLE_TM1 (1ULL << 3)
#define MSR_IA32_MISC_ENABLE_TM2 (1ULL << 13)
#define THERM_INT_LOW_ENABLE (1ULL << 1)
#define THERM_INT_HIGH_ENABLE (1ULL << 0)
#define THERM_STATUS_PROCHOT (1ULL << 0)
// Feature numbers are word * 32 + bit, so TM is bit 29 of word 0 and TM2, 4 * 32 + 8 = 136, is bit
// 8 of word 4.
#define X86_FEATURE_TM (0 * 32 + 29)
#define X86_FEATURE_TM2 (4 * 32 + 8)
#define CHECK_INTERVAL (300 * HZ)

// One instance per processor, updated from that processor's thermal interrupt. The sysfs read of
// the count may run on another processor and takes no lock.
struct thermal_state {
	bool is_throttled;
	u64 next_check;
	unsigned long throttle_count;
	unsigned long last_throttle_count;
};

extern "C" {
void ack_APIC_irq(void);
void exit_idle(void);
u32 lvtthmr_init;
}
static DEFINE_PER_CPU(thermal_state, thermal_state);
static atomic_t therm_throt_en;
static DEFINE_MUTEX(therm_cpu_lock);

static void unexpected_thermal_interrupt(void)
{
	printk(KERN_ERR "CPU%d: Unexpected LVT TMR interrupt!\n", smp_processor_id());
	add_taint(TAINT_MACHINE_CHECK);
}

extern "C" {
// A single pointer for all processors. It starts at a handler that only complains and taints the
// kernel, so an interrupt that arrives before setup has somewhere to go.
void (*smp_thermal_vector)(void) = unexpected_thermal_interrupt;

void smp_thermal_interrupt(regs_frame *)
{
	exit_idle();
	irq_enter();
	inc_irq_stat(irq_thermal_count);
	smp_thermal_vector();
	irq_exit();
	// Acknowledged after the handler has run, so the APIC does not deliver this vector again while
	// the event is still being processed.
	ack_APIC_irq();
}
}

// Returns whether the transition was reported (and logged).
static int therm_throt_process(bool is_throttled)
{
	unsigned cpu = smp_processor_id();
	thermal_state &s = per_cpu(thermal_state, cpu);
	u64 now = jiffies;
	bool was_throttled = s.is_throttled;

	s.is_throttled = is_throttled;
	if (is_throttled)
		s.throttle_count++;
	// Silent only while the interval runs and there are throttle events not yet reported. Say
	// event 1 is reported at second 0: the return to normal at second 1 finds both counts at 1 and
	// is reported too, which restarts the interval. Event 2 at second 2 makes the counts 2 and 1,
	// so it and its return to normal are counted but not printed.
	if (time_before((unsigned long)now, (unsigned long)s.next_check) && s.throttle_count != s.last_throttle_count)
		return 0;
	s.next_check = now + CHECK_INTERVAL;
	s.last_throttle_count = s.throttle_count;
	if (is_throttled) {
		printk(KERN_CRIT "CPU%d: Temperature above threshold, cpu clock throttled (total events = %lu)\n", cpu,
		       s.throttle_count);
		add_taint(TAINT_MACHINE_CHECK);
		return 1;
	}
	if (was_throttled) {
		printk(KERN_INFO "CPU%d: Temperature/speed normal\n", cpu);
		return 1;
	}
	return 0;
}

extern "C" void intel_thermal_interrupt(void)
{
	u64 msr_val;

	if (rdmsrl_safe(MSR_IA32_THERM_STATUS, &msr_val))
		return;
	// Bit 0 of the status, converted to bool, is the new state; the whole register value goes into
	// the record.
	if (therm_throt_process(msr_val & THERM_STATUS_PROCHOT))
		mce_log_therm_throt_event(msr_val);
}

extern "C" void __init mcheck_intel_therm_init(void)
{
	// The firmware's value on the boot processor, for the others.
	if (boot_cpu_has(X86_FEATURE_ACPI) && boot_cpu_has(X86_FEATURE_TM))
		lvtthmr_init = apic_read(APIC_LVTTHMR);
}

extern "C" void intel_init_thermal(x86_cpuinfo *c)
{
	unsigned cpu = smp_processor_id();
	u64 misc, v;
	u32 h;
	int tm2 = 0;

	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	if (!cpu_has(c, X86_FEATURE_ACPI) || !cpu_has(c, X86_FEATURE_TM))
		return;
	if (rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc))
		return;
	// Stays zero if the boot processor lacks either feature. A nonzero delivery mode in bits 8 to
	// 10 is firmware setup, and is copied to this processor before the checks below can return.
	h = lvtthmr_init;
	if (h & (7u << 8))
		apic_write(APIC_LVTTHMR, h);
	if ((misc & MSR_IA32_MISC_ENABLE_TM1) && (h & APIC_DM_SMI)) {
		printk(KERN_DEBUG "CPU%d: Thermal monitoring handled by SMI\n", cpu);
		return;
	}
	// The low byte is the vector; a nonzero one means the entry is already in use and is left
	// alone.
	if (h & 0xff) {
		printk(KERN_DEBUG "CPU%d: Thermal LVT vector (%#x) already installed\n", cpu, h & 0xff);
		return;
	}
	// tm2 only selects the word in the final message. Family 6 models 9 and 13 show the choice in
	// MSR_THERM2_CTL, the others in MSR_IA32_MISC_ENABLE.
	if (cpu_has(c, X86_FEATURE_TM2)) {
		if (c->family == 6 && (c->model == 9 || c->model == 13)) {
			if (!rdmsrl_safe(MSR_THERM2_CTL, &v) && (v & MSR_THERM2_CTL_TM_SELECT))
				tm2 = 1;
		} else if (misc & MSR_IA32_MISC_ENABLE_TM2) {
			tm2 = 1;
		}
	}
	// The entry stays masked until the interrupt enables, the handler pointer and TM1 are in
	// place. Unmasking earlier could send an event to unexpected_thermal_interrupt.
	apic_write(APIC_LVTTHMR, THERMAL_APIC_VECTOR | APIC_DM_FIXED | APIC_LVT_MASKED);
	if (!rdmsrl_safe(MSR_IA32_THERM_INTERRUPT, &v))
		(void)native_write_msr_safe(MSR_IA32_THERM_INTERRUPT, v | THERM_INT_LOW_ENABLE | THERM_INT_HIGH_ENABLE);
	smp_thermal_vector = intel_thermal_interrupt;
	(void)native_write_msr_safe(MSR_IA32_MISC_ENABLE, misc | MSR_IA32_MISC_ENABLE_TM1);
	apic_write(APIC_LVTTHMR, apic_read(APIC_LVTTHMR) & ~APIC_LVT_MASKED);
	printk(KERN_INFO "CPU%d: Thermal monitoring enabled (%s)\n", cpu, tm2 ? "TM2" : "TM1");
	atomic_set(&therm_throt_en, 1);
}

static ssize_t therm_throt_sysdev_show_throttle_count(sys_device *dev, sysdev_attribute *, char *buf)
{
	unsigned cpu = dev->id;
	// An offline processor reads as an empty file, not as an error.
	if (!cpu_online(cpu))
		return 0;
	return sprintf(buf, "%lu\n", per_cpu(thermal_state, cpu).throttle_count);
}

static SYSDEV_ATTR(throttle_count, 0444, therm_throt_sysdev_show_throttle_count, nullptr);
static attribute *thermal_throttle_attrs[] = {&attr_throttle_count.attr, nullptr};
static const attribute_group thermal_throttle_attr_group = {
	.name = "thermal_throttle",
	.attrs = thermal_throttle_attrs,
};

static int thermal_throttle_add_dev(sys_device *dev)
{
	return sysfs_create_group(&dev->kobj, &thermal_throttle_attr_group);
}

static void thermal_throttle_remove_dev(sys_device *dev)
{
	sysfs_remove_group(&dev->kobj, &thermal_throttle_attr_group);
}

static int thermal_throttle_cpu_callback(notifier_block *, unsigned long action, void *hcpu)
{
	unsigned cpu = (unsigned)(unsigned long)hcpu;
	sys_device *dev = get_cpu_sysdev(cpu);
	int err = 0;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		mutex_lock(&therm_cpu_lock);
		err = thermal_throttle_add_dev(dev);
		mutex_unlock(&therm_cpu_lock);
		WARN_ON_AT(err, "arch/x86/kernel/cpu/mcheck/therm_throt", 0);
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		mutex_lock(&therm_cpu_lock);
		thermal_throttle_remove_dev(dev);
		mutex_unlock(&therm_cpu_lock);
		break;
	}
	// Failing to create the group returns NOTIFY_BAD, which vetoes bringing the processor up; the
	// removal cases leave err at 0.
	return err ? NOTIFY_BAD : NOTIFY_OK;
}

static notifier_block thermal_throttle_cpu_notifier = {
	.notifier_call = thermal_throttle_cpu_callback,
};

extern "C" int __init thermal_throttle_init_device(void)
{
	if (!atomic_read(&therm_throt_en))
		return 0;
	register_cpu_notifier(&thermal_throttle_cpu_notifier);
	mutex_lock(&therm_cpu_lock);
	// Processors already online had their prepare step before the notifier was registered, so
	// their groups are added here. A failure only warns, and the remaining processors are still
	// handled.
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_online(cpu))
			continue;
		int err = thermal_throttle_add_dev(get_cpu_sysdev(cpu));
		WARN_ON_AT(err, "arch/x86/kernel/cpu/mcheck/therm_throt", 0);
	}
	mutex_unlock(&therm_cpu_lock);
	return 0;
}
device_initcall(thermal_throttle_init_device);
