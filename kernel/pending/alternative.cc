// Stand-in until run-time code patching is built: the image carries no
// alternative instructions yet, so there is nothing to patch.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" void alternative_instructions(void) {}
