// Stand-ins until the idle routines are built: the default idle routine
// stays, and no processor needs the C1E workaround.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" {
void select_idle_routine(const x86_cpuinfo *c) {}
void init_c1e_mask(void) {}
}
