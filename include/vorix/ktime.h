#pragma once
// Monotonic time in nanoseconds (timekeeping).
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
s64 ktime_get_ns(void);
__END_C
