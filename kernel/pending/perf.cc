// Stand-in until performance counters are built: none are set up.
#include "vorix/perf_event.h"

extern "C" void init_hw_perf_events(void) {}
extern "C" void perf_events_lapic_init(void) {}

// No counters, so no deferred counter work either.
extern "C" void perf_event_do_pending(void) {}
extern "C" void perf_event_do_pending_softirq(void) {}
