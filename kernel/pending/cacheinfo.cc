// Stand-in until cache enumeration is built: no cache is reported.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" unsigned int init_intel_cacheinfo(x86_cpuinfo *c) { return 0; }
