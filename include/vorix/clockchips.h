#pragma once
// Notifications to the clock-event layer about a CPU's timer.
#include "vorix/compiler.h"

#define CLOCK_EVT_NOTIFY_BROADCAST_FORCE 3
#define CLOCK_EVT_NOTIFY_BROADCAST_ENTER 4
#define CLOCK_EVT_NOTIFY_BROADCAST_EXIT 5

__BEGIN_C
void clockevents_notify(unsigned long reason, void *arg);
__END_C
