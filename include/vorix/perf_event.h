#pragma once
// Performance counters as the rest of the system starts and drives them:
// set-up at boot and on each processor's local APIC, and the counter work
// deferred out of the counter interrupt.
#include "vorix/compiler.h"

__BEGIN_C
void init_hw_perf_events(void);
void perf_events_lapic_init(void);
void perf_event_do_pending(void);
void perf_event_do_pending_softirq(void);
__END_C
