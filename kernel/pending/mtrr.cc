// Stand-in until MTRR management is built: secondaries keep the firmware's
// memory types.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" void mtrr_ap_init(void) {}
