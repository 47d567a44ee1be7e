#pragma once
// The raw counter under the scheduler clock: the test's own sched_clock.
#include "vorix/types.h"

extern "C" unsigned long long sched_clock(void);
static inline u64 raw_sched_clock(int) { return sched_clock(); }
