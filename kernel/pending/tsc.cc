// Stand-ins until the time-stamp-counter clock is built: the counter has
// not been found unstable.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" {
int check_tsc_unstable(void) { return 0; }
}

// Nothing uses the counter as a clock yet, so there is nothing to demote.
extern "C" void mark_tsc_unstable(const char *reason) {}
