#pragma once
// Kernel time values: signed 64-bit nanoseconds.
#include "vorix/compiler.h"
#include "vorix/types.h"

typedef s64 ktime_t;
#define KTIME_MAX ((ktime_t)S64_MAX)

__BEGIN_C
// Monotonic time; any context.
ktime_t ktime_get(void);
// Wall-clock time.
ktime_t ktime_get_real(void);
// Monotonic time in nanoseconds (the same as ktime_get).
s64 ktime_get_ns(void);
__END_C
