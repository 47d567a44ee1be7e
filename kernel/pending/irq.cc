// Stand-ins (weak) for what the interrupt layer and its x86 entry need of
// subsystems that are not built yet: the vectors' handlers of later
// subsystems and the entropy pool's interrupt timing. The
// real definitions replace them as they land.
#include "asm/hw_irq.h"
#include "vorix/irqdesc.h"

extern "C" {
// The vectors of subsystems not built yet; if one arrives, it is
// acknowledged so that lower vectors are not blocked.
void ack_APIC_irq(void);
__weak void smp_mce_self_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_perf_pending_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_threshold_interrupt(regs_frame *) { ack_APIC_irq(); }
__weak void smp_thermal_interrupt(regs_frame *) { ack_APIC_irq(); }

// The entropy pool does not sample interrupt timing yet.
__weak void rand_initialize_irq(int) {}
__weak void add_interrupt_randomness(int) {}
}
