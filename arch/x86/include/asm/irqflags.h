/*
 * Reads and switches the running processor's interrupt flag; a save and its restore bracket a
 * section through the caller's own variable.
 */
#pragma once
// Local interrupt flag control.

#define X86_EFLAGS_IF 0x200UL

static inline unsigned long native_save_fl(void)
{
	unsigned long f;
	__asm__ __volatile__("pushfq; popq %0" : "=rm"(f) : : "memory");
	return f;
}
// The memory clobber keeps the compiler from moving memory accesses across the switch.
static inline void native_irq_disable(void) { __asm__ __volatile__("cli" ::: "memory"); }
static inline void native_irq_enable(void) { __asm__ __volatile__("sti" ::: "memory"); }

#define local_irq_disable() native_irq_disable()
#define local_irq_enable() native_irq_enable()
#define local_save_flags(f) ((f) = native_save_fl())
#define local_irq_save(f)                  \
	do {                               \
		(f) = native_save_fl();    \
		native_irq_disable();      \
	} while (0)
// Acts only if bit 0x200 was set at the save, so an inner pair nested in an outer one leaves
// interrupts off.
#define local_irq_restore(f)                           \
	do {                                           \
		if ((f) & X86_EFLAGS_IF)               \
			native_irq_enable();           \
	} while (0)
#define irqs_disabled_flags(f) (!((f) & X86_EFLAGS_IF))
#define irqs_disabled() irqs_disabled_flags(native_save_fl())
