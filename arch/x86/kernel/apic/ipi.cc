// Inter-processor interrupts: the raw send sequences of the APIC drivers,
// the four kinds of IPI the SMP layer uses (reschedule, call-function,
// single call-function, stop) and their handlers.
#include "asm/apic.h"
#include "asm/hw_irq.h"
#include "asm/irqflags.h"
#include "asm/processor.h"
#include "asm/smp.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/interrupt.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"

extern "C" {
extern int reboot_force;
void stop_this_cpu(void *dummy);
}

// The senders write the APIC window directly: they run with interrupts
// off, between the two register writes nothing else may send.
static inline void xapic_wait_icr_idle(void)
{
	while (native_apic_mem_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

static inline u32 prepare_icr(unsigned int shortcut, int vector, unsigned int dest)
{
	u32 icr = shortcut | dest;
	if (vector == NMI_VECTOR)
		icr |= APIC_DM_NMI;
	else
		icr |= APIC_DM_FIXED | (u32)vector;
	return icr;
}

extern "C" void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest)
{
	xapic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR, prepare_icr(shortcut, vector, dest));
}

extern "C" void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest)
{
	if (vector != NMI_VECTOR) {
		xapic_wait_icr_idle();
		native_apic_mem_write(APIC_ICR2, SET_APIC_DEST_FIELD(mask));
		native_apic_mem_write(APIC_ICR, prepare_icr(0, vector, dest));
		return;
	}
	// An NMI may be sent while the ICR is stuck (a crashing processor),
	// so its waits are bounded. It may also land between the two writes of
	// a send it interrupted: the destination that send wrote is put back,
	// or its message would go to this one's targets.
	(void)safe_apic_wait_icr_idle();
	u32 icr2 = native_apic_mem_read(APIC_ICR2);
	native_apic_mem_write(APIC_ICR2, SET_APIC_DEST_FIELD(mask));
	native_apic_mem_write(APIC_ICR, prepare_icr(0, vector, dest));
	(void)safe_apic_wait_icr_idle();
	native_apic_mem_write(APIC_ICR2, icr2);
}

extern "C" void apic_send_IPI_self(int vector) { __default_send_IPI_shortcut(APIC_DEST_SELF, vector, 0); }

extern "C" void apic_send_IPI_mask(const cpumask *mask, int vector) { apic->send_IPI_mask(mask, vector); }

static cpumask mask_of(int cpu)
{
	cpumask m;
	cpumask_clear(&m);
	cpumask_set_cpu((unsigned)cpu, &m);
	return m;
}

// ---- The SMP layer's sends ----

extern "C" void native_smp_send_reschedule(int cpu)
{
	if (WARN_ON_AT(cpu < 0 || !cpu_online((unsigned)cpu), "arch/x86/kernel/apic/ipi.cc", __LINE__))
		return;
	cpumask m = mask_of(cpu);
	apic->send_IPI_mask(&m, RESCHEDULE_VECTOR);
}

extern "C" void smp_send_reschedule_allbutself(void) { apic->send_IPI_allbutself(RESCHEDULE_VECTOR); }

extern "C" void native_send_call_func_ipi(const cpumask *mask)
{
	cpumask allbutself;
	cpumask_copy(&allbutself, cpu_online_mask);
	cpumask_clear_cpu((unsigned)smp_processor_id(), &allbutself);

	// The shorthand is safe only while every online processor has been
	// released at start-up.
	if (cpumask_equal(mask, &allbutself) && cpumask_equal(cpu_online_mask, cpu_callout_mask))
		apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	else
		apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

extern "C" void native_send_call_func_single_ipi(int cpu)
{
	cpumask m = mask_of(cpu);
	apic->send_IPI_mask(&m, CALL_FUNCTION_SINGLE_VECTOR);
}

extern "C" void native_stop_other_cpus(int wait)
{
	if (reboot_force)
		return;

	if (num_online_cpus() > 1) {
		apic->send_IPI_allbutself(REBOOT_VECTOR);
		// Without wait, a processor that ignores the stop gets a second.
		unsigned long timeout = 1000000;
		while (num_online_cpus() > 1 && (wait || timeout--))
			udelay(1);
	}

	unsigned long flags;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

// The generic layer's entry points, through the platform's table.
extern "C" void smp_send_reschedule(int cpu) { smp_ops.smp_send_reschedule(cpu); }
extern "C" void arch_send_call_function_single_ipi(int cpu) { smp_ops.send_call_func_single_ipi(cpu); }
extern "C" void arch_send_call_function_ipi_mask(const cpumask *mask) { smp_ops.send_call_func_ipi(mask); }
extern "C" void smp_send_stop(void) { smp_ops.stop_other_cpus(0); }

// ---- Handlers ----

extern "C" void smp_reschedule_interrupt(regs_frame *regs)
{
	ack_APIC_irq();
	inc_irq_stat(irq_resched_count);
}

extern "C" void smp_call_function_interrupt(regs_frame *regs)
{
	ack_APIC_irq();
	irq_enter();
	generic_smp_call_function_interrupt();
	inc_irq_stat(irq_call_count);
	irq_exit();
}

extern "C" void smp_call_function_single_interrupt(regs_frame *regs)
{
	ack_APIC_irq();
	irq_enter();
	generic_smp_call_function_single_interrupt();
	inc_irq_stat(irq_call_count);
	irq_exit();
}

extern "C" void smp_reboot_interrupt(regs_frame *regs)
{
	ack_APIC_irq();
	irq_enter();
	stop_this_cpu(nullptr);
	irq_exit();
}

// ---- Reading another processor's APIC (debugging of start-up) ----

static void inquire_remote_apic(int apicid)
{
	static const unsigned regs[] = {APIC_ID >> 4, APIC_LVR >> 4, APIC_SPIV >> 4};
	static const char *const names[] = {"ID", "VERSION", "SPIV"};

	printk(KERN_INFO "Inquiring remote APIC 0x%x...\n", apicid);
	for (unsigned i = 0; i < ARRAY_SIZE(regs); i++) {
		printk(KERN_INFO "... APIC 0x%x %s: ", apicid, names[i]);
		if (safe_apic_wait_icr_idle())
			printk(KERN_CONT "a previous APIC delivery may have failed\n");

		apic_icr_write(APIC_DM_REMRD | regs[i], (u32)apicid);

		u32 status;
		int timeout = 0;
		do {
			udelay(100);
			status = apic_read(APIC_ICR) & APIC_ICR_RR_MASK;
		} while (status == APIC_ICR_RR_INPROG && timeout++ < 1000);

		if (status == APIC_ICR_RR_VALID)
			printk(KERN_CONT "%08x\n", apic_read(APIC_RRR));
		else
			printk(KERN_CONT "failed\n");
	}
}

extern "C" void default_inquire_remote_apic(int apicid)
{
	if (apic_verbosity >= APIC_DEBUG)
		inquire_remote_apic(apicid);
}
