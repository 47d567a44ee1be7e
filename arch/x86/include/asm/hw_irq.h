/*
 * Ties each interrupt vector's entry symbol to the C handler that works on the saved frame, and
 * declares the per-CPU state they share. Entry routines take no arguments, because the processor
 * reaches them through a gate; their smp_ counterparts receive the regs_frame. While an interrupt
 * is handled, irq_regs points to its frame, so code deeper down can find it through get_irq_regs
 * without having it passed along.
 */
#pragma once
// The architecture's side of interrupt delivery: per-CPU vector-to-line
// tables, interrupt statistics, and the entry routines of the vectors.
#include "asm/irq_vectors.h"
#include "asm/percpu.h"
#include "vorix/compiler.h"
#include "vorix/types.h"

struct regs_frame;

// Per-CPU interrupt statistics, in the order /proc/interrupts reads them.
struct irq_cpustat_t {
	unsigned int __softirq_pending;
	unsigned int __nmi_count;
	unsigned int irq0_irqs;
	unsigned int apic_timer_irqs;
	unsigned int irq_spurious_count;
	unsigned int generic_irqs;
	unsigned int apic_perf_irqs;
	unsigned int apic_pending_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
};

// Naming the array type lets DECLARE_PER_CPU take it as a plain type argument. The index is the
// vector itself, 0 to 255, with no offset for the exception vectors.
typedef int vector_irq_t[256];

__BEGIN_C
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
DECLARE_PER_CPU(vector_irq_t, vector_irq);
DECLARE_PER_CPU(int, irq_count);
DECLARE_PER_CPU(regs_frame *, irq_regs);
DECLARE_PER_CPU(unsigned int, mce_exception_count);
DECLARE_PER_CPU(unsigned int, mce_poll_count);

// A plain int shared by all processors, so updates need atomic operations; an ordinary increment
// on two CPUs at once could lose a count.
extern int irq_err_count;	/* atomic */
extern int irq_mis_count;	/* atomic */
extern int first_system_vector;
extern void (*generic_interrupt_extension)(void);

// The 224 external-vector stubs, for vectors 0x20..0xff.
extern const char irq_entries_start[];
extern void *const interrupt[NR_EXTERNAL_VECTORS];

// System-vector entries (arch/x86/kernel/irq_entry_64.S).
void irq_move_cleanup_interrupt(void);
void mce_self_interrupt(void);
void perf_pending_interrupt(void);
void generic_interrupt(void);
void apic_timer_interrupt(void);
// Eight entry symbols, but a single handler is declared for them, smp_invalidate_interrupt.
void invalidate_interrupt0(void);
void invalidate_interrupt1(void);
void invalidate_interrupt2(void);
void invalidate_interrupt3(void);
void invalidate_interrupt4(void);
void invalidate_interrupt5(void);
void invalidate_interrupt6(void);
void invalidate_interrupt7(void);
void reboot_interrupt(void);
void threshold_interrupt(void);
void thermal_interrupt(void);
void call_function_single_interrupt(void);
void call_function_interrupt(void);
void reschedule_interrupt(void);
void error_interrupt(void);
void spurious_interrupt(void);

// Their handlers, each in its own subsystem.
void smp_irq_move_cleanup_interrupt(regs_frame *regs);
void smp_mce_self_interrupt(regs_frame *regs);
void smp_perf_pending_interrupt(regs_frame *regs);
void smp_generic_interrupt(regs_frame *regs);
void smp_apic_timer_interrupt(regs_frame *regs);
void smp_invalidate_interrupt(regs_frame *regs);
void smp_reboot_interrupt(regs_frame *regs);
void smp_threshold_interrupt(regs_frame *regs);
void smp_thermal_interrupt(regs_frame *regs);
void smp_call_function_single_interrupt(regs_frame *regs);
void smp_call_function_interrupt(regs_frame *regs);
void smp_reschedule_interrupt(regs_frame *regs);
void smp_error_interrupt(regs_frame *regs);
void smp_spurious_interrupt(regs_frame *regs);

void smp_intr_init(void);
void apic_intr_init(void);
int vector_used_by_percpu_irq(unsigned int vector);
__END_C

#define inc_irq_stat(member) (per_cpu(irq_stat, raw_smp_processor_id()).member++)

// The frame of the interrupt being handled on this CPU.
static inline regs_frame *get_irq_regs(void) { return percpu_read(irq_regs); }
// Returns the previous frame so that interrupts can nest: the caller keeps it and passes it back
// on the way out. If B interrupts A, B's call returns A's frame, and a second call with that value
// restores it.
static inline regs_frame *set_irq_regs(regs_frame *new_regs)
{
	// This read and the write below are separate per-CPU accesses, so the caller must not migrate
	// to another processor between them.
	regs_frame *old = percpu_read(irq_regs);
	percpu_write(irq_regs, new_regs);
	return old;
}
