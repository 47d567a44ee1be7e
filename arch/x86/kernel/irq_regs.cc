// The saved registers of the interrupt being handled, out of line for
// portable code (the tick decides user or system time from them).
#include "asm/percpu.h"

struct regs_frame;
DECLARE_PER_CPU(regs_frame *, irq_regs);

extern "C" regs_frame *get_irq_regs(void) { return percpu_read(irq_regs); }
