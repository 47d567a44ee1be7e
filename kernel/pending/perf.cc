// Stand-in until performance counters are built: none are set up.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" void init_hw_perf_events(void) {}
