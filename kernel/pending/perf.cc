// Weak stand-ins for the counter set-up, replaced by the x86 driver and the
// event core when they are linked (host tests link without them).
#include "vorix/perf_event.h"

extern "C" __weak void init_hw_perf_events(void) {}
extern "C" __weak void perf_events_lapic_init(void) {}
extern "C" __weak void perf_event_do_pending(void) {}
extern "C" __weak void perf_event_do_pending_softirq(void) {}
