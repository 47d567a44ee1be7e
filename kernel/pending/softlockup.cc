// Stand-in until the soft lock-up detector is built: nothing watches.
#include "vorix/nmi.h"

extern "C" void touch_softlockup_watchdog(void) {}
extern "C" void touch_all_softlockup_watchdogs(void) {}
extern "C" void softlockup_tick(void) {}
