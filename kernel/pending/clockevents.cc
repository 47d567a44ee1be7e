// Stand-in for the tick's profiling hook until profiling is built.
#include "kernel/time/tick-internal.h"

extern "C" {
// Profiling is off.
void profile_tick(int) {}
}
