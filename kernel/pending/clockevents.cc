// Stand-in until the clock-event layer is built: there are no per-CPU
// timer devices yet, so there is nothing to move to broadcast mode.
#include "vorix/clockchips.h"

extern "C" void clockevents_notify(unsigned long reason, void *arg) {}
