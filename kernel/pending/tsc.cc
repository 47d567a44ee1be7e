// Stand-ins until the time-stamp-counter clock is built: the counter has
// not been found unstable.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" {
int check_tsc_unstable(void) { return 0; }
}
