// Corrected machine-check interrupts: each bank that can raise one is
// owned by exactly one of the processors sharing it, and that bank is no
// longer polled. Also the threshold vector's entry.
#include "arch/x86/kernel/cpu/mcheck/mce_internal.h"
#include "asm/apic.h"
#include "asm/apicdef.h"
#include "asm/cpuinfo.h"
#include "asm/cpufeature.h"
#include "asm/hw_irq.h"
#include "asm/irq_vectors.h"
#include "asm/irqflags.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/interrupt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/spinlock.h"

extern "C" {
void ack_APIC_irq(void);
void exit_idle(void);
DEFINE_PER_CPU(mce_banks_t, mce_banks_owned);
}

static DEFINE_SPINLOCK(cmci_discover_lock);

static void default_threshold_interrupt(void)
{
	printk(KERN_ERR "Unexpected threshold interrupt at vector %x\n", THRESHOLD_APIC_VECTOR);
}

extern "C" {
void (*mce_threshold_vector)(void) = default_threshold_interrupt;

void smp_threshold_interrupt(regs_frame *)
{
	exit_idle();
	irq_enter();
	inc_irq_stat(irq_threshold_count);
	mce_threshold_vector();
	irq_exit();
	// Acknowledged only now, so that a new event re-raises the vector.
	ack_APIC_irq();
}

int cmci_supported(int *nbanks)
{
	u64 cap;

	if (mce_cmci_disabled || mce_ignore_ce)
		return 0;
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL)
		return 0;
	if (!boot_cpu_has(X86_FEATURE_APIC) || lapic_get_maxlvt() < 6)
		return 0;
	cap = mce_read_cap();
	*nbanks = (int)(cap & MCG_BANKCNT_MASK) < MAX_NR_BANKS ? (int)(cap & MCG_BANKCNT_MASK) : MAX_NR_BANKS;
	return !!(cap & MCG_CMCI_P);
}

void intel_threshold_interrupt(void)
{
	machine_check_poll(MCP_TIMESTAMP, &per_cpu(mce_banks_owned, smp_processor_id()));
	mce_notify_irq();
}
}

static void print_update(const char *type, int *hdr, int num)
{
	if (*hdr == 0)
		printk(KERN_INFO "CPU %d MCA banks", smp_processor_id());
	*hdr = 1;
	printk(KERN_CONT " %s:%d", type, num);
}

// Claims the banks no other processor owns yet.
static void cmci_discover(int nbanks, int boot)
{
	unsigned cpu = smp_processor_id();
	unsigned long *owned = per_cpu(mce_banks_owned, cpu);
	unsigned long *poll = per_cpu(mce_poll_banks, cpu);
	unsigned long flags;
	int hdr = 0;

	spin_lock_irqsave(&cmci_discover_lock, flags);
	for (int i = 0; i < nbanks; i++) {
		if (test_bit(i, owned))
			continue;
		u64 val = mce_rdmsrl(MSR_IA32_MCx_CTL2(i));
		if (val & MCI_CTL2_CMCI_EN) {
			if (boot)
				print_update("SHD", &hdr, i);
			__clear_bit(i, poll);
			continue;
		}
		val |= MCI_CTL2_CMCI_EN | 1;
		mce_wrmsrl(MSR_IA32_MCx_CTL2(i), val);
		val = mce_rdmsrl(MSR_IA32_MCx_CTL2(i));
		if (val & MCI_CTL2_CMCI_EN) {
			if (!test_and_set_bit(i, owned) || boot)
				print_update("CMCI", &hdr, i);
			__clear_bit(i, poll);
		} else {
			WARN_ON_AT(!test_bit(i, poll), "arch/x86/kernel/cpu/mcheck/mce_intel", 0);
		}
	}
	spin_unlock_irqrestore(&cmci_discover_lock, flags);
	if (hdr)
		printk(KERN_CONT "\n");
}

extern "C" {
void cmci_recheck(void)
{
	int nbanks;
	unsigned long flags;

	if (!mce_available(&per_cpu(cpu_info, smp_processor_id())) || !cmci_supported(&nbanks))
		return;
	local_irq_save(flags);
	machine_check_poll(MCP_TIMESTAMP, &per_cpu(mce_banks_owned, smp_processor_id()));
	local_irq_restore(flags);
}

void cmci_clear(void)
{
	int nbanks;
	unsigned long flags;

	if (!cmci_supported(&nbanks))
		return;
	spin_lock_irqsave(&cmci_discover_lock, flags);
	unsigned long *owned = per_cpu(mce_banks_owned, smp_processor_id());
	for (int i = 0; i < nbanks; i++) {
		if (!test_bit(i, owned))
			continue;
		u64 val = mce_rdmsrl(MSR_IA32_MCx_CTL2(i));
		val &= ~(MCI_CTL2_CMCI_EN | MCI_CTL2_CMCI_THRESHOLD_MASK);
		mce_wrmsrl(MSR_IA32_MCx_CTL2(i), val);
		__clear_bit(i, owned);
	}
	spin_unlock_irqrestore(&cmci_discover_lock, flags);
}

void cmci_reenable(void)
{
	int nbanks;
	if (cmci_supported(&nbanks))
		cmci_discover(nbanks, 0);
}

void cmci_rediscover(int dying)
{
	int nbanks;

	if (!cmci_supported(&nbanks))
		return;
	cpumask_t old = current->cpus_allowed;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (cpu == (unsigned)dying || !cpu_online(cpu))
			continue;
		cpumask_t one;
		cpumask_clear(&one);
		cpumask_set_cpu(cpu, &one);
		if (set_cpus_allowed_ptr(current, &one))
			continue;
		if (cmci_supported(&nbanks))
			cmci_discover(nbanks, 0);
	}
	(void)set_cpus_allowed_ptr(current, &old);
}

void mce_intel_feature_init(x86_cpuinfo *c)
{
	int nbanks;

	intel_init_thermal(c);
	if (!cmci_supported(&nbanks))
		return;
	mce_threshold_vector = intel_threshold_interrupt;
	cmci_discover(nbanks, 1);
	apic_write(APIC_LVTCMCI, THRESHOLD_APIC_VECTOR | APIC_DM_FIXED);
	cmci_recheck();
}
}
