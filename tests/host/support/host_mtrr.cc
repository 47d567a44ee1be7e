// Host stand-in for MTRR management: a processor starting has nothing to
// copy. Weak, so a test that links the real code gets it.
extern "C" __attribute__((weak)) void mtrr_ap_init(void) {}
