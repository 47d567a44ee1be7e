// Stand-ins (weak) for what the interrupt layer and its x86 entry need of
// subsystems that are not built yet: the vectors' handlers of later
// subsystems, vector migration, spurious-interrupt
// detection and /proc/irq, and the entropy pool's interrupt timing. The
// real definitions replace them as they land.
#include "asm/hw_irq.h"
#include "vorix/irqdesc.h"

extern "C" {
// Vector migration between processors comes with the IO-APIC.
__weak void irq_force_complete_move(unsigned int) {}
__weak int arch_early_irq_init(void) { return 0; }

// The vectors of subsystems not built yet; if one arrives, it is
// acknowledged so that lower vectors are not blocked.
void ack_APIC_irq(void);
__weak void smp_irq_move_cleanup_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_mce_self_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_perf_pending_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_threshold_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_thermal_interrupt(regs_frame *) { ack_APIC_irq(); }

// Spurious-interrupt detection, affinity choice and /proc/irq.
__weak int noirqdebug;
__weak void note_interrupt(unsigned int, irq_desc *, int) {}
__weak int setup_affinity(unsigned int, irq_desc *) { return 0; }
__weak void register_irq_proc(unsigned int, irq_desc *) {}
__weak void register_handler_proc(unsigned int, irq_action *) {}
__weak void unregister_handler_proc(unsigned int, irq_action *) {}

// The entropy pool does not sample interrupt timing yet.
__weak void rand_initialize_irq(int) {}
__weak void add_interrupt_randomness(int) {}
}
