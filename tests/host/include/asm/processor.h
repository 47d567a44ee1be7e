#pragma once
#include "vorix/types.h"
static inline void cpu_relax(void) {}
static inline void native_halt(void) {}
static inline u64 rdtsc(void) { return 0; }
extern "C" [[noreturn]] void halt_forever(void);
