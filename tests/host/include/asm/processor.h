#pragma once
#include "vorix/types.h"
static inline void cpu_relax(void) {}
static inline void native_halt(void) {}
// The time-stamp counter is a variable a test may move.
extern "C" u64 host_tsc;
static inline u64 rdtsc(void) { return host_tsc; }
extern "C" [[noreturn]] void halt_forever(void);
