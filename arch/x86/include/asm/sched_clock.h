#pragma once
// The raw nanosecond counter under the scheduler clock, read in line so
// that the switch path's clock reads make no call.
#include "asm/tsc.h"

static __always_inline u64 raw_sched_clock(int cpu) { return __native_sched_clock(cpu); }
