// The x86 shape of the interrupt layer at start-up: the ISA lines on the
// 8259A pair, the system vectors' gates, and the common stub for every
// other external vector.
#include "asm/desc.h"
#include "asm/hw_irq.h"
#include "asm/i8259.h"
#include "asm/irq.h"
#include "asm/traps.h"
#include "asm/x86_init.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/irqdesc.h"
#include "vorix/sched.h"

extern "C" {
void init_bsp_APIC(void);
// Set when the ACPI tables describe IO-APICs.
extern int acpi_ioapic;
}

#define U16 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1

extern "C" {
// The ISA lines sit at vectors 0x30..0x3f on every processor at boot.
DEFINE_PER_CPU(vector_irq_t, vector_irq) = {
	U16, U16, U16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
	U16, U16, U16, U16, U16, U16, U16, U16, U16, U16, U16, U16,
};
int first_system_vector = 0xfe;
}
static_assert(IRQ0_VECTOR == 0x30 && sizeof(vector_irq_t) == 256 * sizeof(int));

static int no_action(int, void *) { return IRQ_NONE; }

// The slave's cascade input on the master; without IO-APICs it must stay
// unmasked for lines 8-15 to arrive at all.
static irq_action irq2 = {
	.handler = no_action,
	.name = "cascade",
};

extern "C" {
int vector_used_by_percpu_irq(unsigned int vector)
{
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu) && per_cpu(vector_irq, cpu)[vector] != -1)
			return 1;
	return 0;
}
EXPORT_SYMBOL(vector_used_by_percpu_irq);

static void __init alloc_system_vector(unsigned int vector)
{
	BUG_ON(test_bit(vector, used_vectors));
	set_bit(vector, used_vectors);
	if (first_system_vector > (int)vector)
		first_system_vector = (int)vector;
}

static void __init alloc_intr_gate(unsigned int vector, void (*addr)(void))
{
	alloc_system_vector(vector);
	set_intr_gate((int)vector, (const void *)addr);
}

// Early boot: the legacy lines have no handler and interrupts are off.
void __init init_ISA_irqs(void) __no_lock_analysis
{
	init_bsp_APIC();
	init_8259A(0);
	for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++) {
		irq_desc *desc = irq_to_desc(i);
		desc->status = IRQ_DISABLED;
		desc->action = nullptr;
		desc->depth = 1;
		set_irq_chip_and_handler_name(i, &i8259A_chip, handle_level_irq, "XT");
	}
}

void __init smp_intr_init(void)
{
	alloc_intr_gate(RESCHEDULE_VECTOR, reschedule_interrupt);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 0, invalidate_interrupt0);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 1, invalidate_interrupt1);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 2, invalidate_interrupt2);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 3, invalidate_interrupt3);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 4, invalidate_interrupt4);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 5, invalidate_interrupt5);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 6, invalidate_interrupt6);
	alloc_intr_gate(INVALIDATE_TLB_VECTOR_START + 7, invalidate_interrupt7);
	alloc_intr_gate(CALL_FUNCTION_VECTOR, call_function_interrupt);
	alloc_intr_gate(CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt);
	// A low-priority vector, not a system one: it must not lower
	// first_system_vector.
	set_intr_gate(IRQ_MOVE_CLEANUP_VECTOR, (const void *)irq_move_cleanup_interrupt);
	set_bit(IRQ_MOVE_CLEANUP_VECTOR, used_vectors);
	alloc_intr_gate(REBOOT_VECTOR, reboot_interrupt);
}

void __init apic_intr_init(void)
{
	smp_intr_init();
	alloc_intr_gate(THERMAL_APIC_VECTOR, thermal_interrupt);
	alloc_intr_gate(THRESHOLD_APIC_VECTOR, threshold_interrupt);
	alloc_intr_gate(MCE_SELF_VECTOR, mce_self_interrupt);
	alloc_intr_gate(LOCAL_TIMER_VECTOR, apic_timer_interrupt);
	alloc_intr_gate(GENERIC_INTERRUPT_VECTOR, generic_interrupt);
	alloc_intr_gate(SPURIOUS_APIC_VECTOR, spurious_interrupt);
	alloc_intr_gate(ERROR_APIC_VECTOR, error_interrupt);
	alloc_intr_gate(LOCAL_PENDING_VECTOR, perf_pending_interrupt);
}

void __init native_init_IRQ(void)
{
	x86_init.irqs.pre_vector_init();
	apic_intr_init();
	for (unsigned int i = FIRST_EXTERNAL_VECTOR; i < NR_VECTORS; i++)
		if (!test_bit(i, used_vectors))
			set_intr_gate((int)i, interrupt[i - FIRST_EXTERNAL_VECTOR]);
	if (!acpi_ioapic)
		(void)setup_irq(2, &irq2);
}

void __init init_IRQ(void) { x86_init.irqs.intr_init(); }
}
