// Host stand-in (weak) for the coarse wall clock, for tests that link the
// time conversions without timekeeping.
#include "vorix/timekeeping.h"

extern "C" __attribute__((weak)) timespec current_kernel_time(void) { return timespec{0, 0}; }
