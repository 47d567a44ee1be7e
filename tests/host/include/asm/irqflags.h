#pragma once
// Host stand-in: a plain variable plays the interrupt flag; one per thread
// in test programs whose threads are processors (host_mt.h).
#define X86_EFLAGS_IF 0x200UL
#ifdef VORIX_HOST_MT
#define host_eflags host_mt_eflags
extern thread_local unsigned long host_mt_eflags;
#else
extern "C" unsigned long host_eflags;
#endif
static inline unsigned long native_save_fl(void) { return host_eflags; }
static inline void native_irq_disable(void) { host_eflags &= ~X86_EFLAGS_IF; }
static inline void native_irq_enable(void) { host_eflags |= X86_EFLAGS_IF; }
#define local_irq_disable() native_irq_disable()
#define local_irq_enable() native_irq_enable()
#define local_save_flags(f) ((f) = native_save_fl())
#define local_irq_save(f) do { (f) = native_save_fl(); native_irq_disable(); } while (0)
#define local_irq_restore(f) do { if ((f) & X86_EFLAGS_IF) native_irq_enable(); else native_irq_disable(); } while (0)
#define irqs_disabled_flags(f) (!((f) & X86_EFLAGS_IF))
#define irqs_disabled() irqs_disabled_flags(native_save_fl())
