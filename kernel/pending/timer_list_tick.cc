// Stand-ins until the one-shot tick and the broadcast device are built:
// no CPU has a tick-timer record and there is no broadcast device, so
// /proc/timer_list shows their absence. Weak: the real ones replace them.
#include "kernel/time/tick-internal.h"

extern "C" {
__attribute__((weak)) tick_sched *tick_get_tick_sched(int) { return nullptr; }
__attribute__((weak)) tick_device *tick_get_broadcast_device(void) { return nullptr; }
__attribute__((weak)) const struct cpumask *tick_get_broadcast_mask(void) { return nullptr; }
__attribute__((weak)) const struct cpumask *tick_get_broadcast_oneshot_mask(void) { return nullptr; }
}
