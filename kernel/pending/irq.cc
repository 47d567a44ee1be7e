// Stand-ins (weak) for what the interrupt layer and its x86 entry need of
// subsystems that are not built yet: the vectors' handlers of later
// subsystems. The real definitions replace them as they land.
#include "asm/hw_irq.h"
#include "vorix/irqdesc.h"

extern "C" {
// The vectors of subsystems not built yet; if one arrives, it is
// acknowledged so that lower vectors are not blocked.
void ack_APIC_irq(void);
__weak void smp_perf_pending_interrupt(regs_frame *) { ack_APIC_irq(); }
}
