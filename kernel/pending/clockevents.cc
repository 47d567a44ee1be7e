// Stand-in for the tick's profiling hook until profiling is built.
#include "kernel/time/tick-internal.h"

extern "C" {
// Profiling is off.
void profile_tick(int) {}
}

// Weak: the interrupt entry's record of the saved registers replaces it;
// without one every tick counts as kernel time.
struct regs_frame;
extern "C" __attribute__((weak)) regs_frame *get_irq_regs(void) { return nullptr; }
