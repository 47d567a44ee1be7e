// Host stand-in for the soft lock-up detector: nothing watches. Weak, so
// a test that links the detector gets it.
extern "C" __attribute__((weak)) void touch_softlockup_watchdog(void) {}
extern "C" __attribute__((weak)) void touch_all_softlockup_watchdogs(void) {}
extern "C" __attribute__((weak)) void softlockup_tick(void) {}
