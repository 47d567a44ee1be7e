#pragma once
#include "vorix/types.h"
#ifdef VORIX_HOST_MT
// Spinning with interrupts on lets them in (tests/host/host_mt.cc).
extern "C" void host_mt_cpu_relax(void);
static inline void cpu_relax(void) { host_mt_cpu_relax(); }
#else
static inline void cpu_relax(void) {}
#endif
static inline void native_halt(void) {}
// The time-stamp counter is a variable a test may move.
extern "C" u64 host_tsc;
static inline u64 rdtsc(void) { return host_tsc; }
// CR4 is a variable too.
extern "C" unsigned long host_cr4;
static inline unsigned long read_cr4(void) { return host_cr4; }
static inline void write_cr4(unsigned long v) { host_cr4 = v; }
extern "C" [[noreturn]] void halt_forever(void);
