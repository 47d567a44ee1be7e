// The normal image has no in-kernel tests; the test image's runner
// (tests/kernel/ktest_runner.cc) replaces this.
#include "vorix/ktest.h"

extern "C" __attribute__((weak)) void run_kernel_tests(void) {}

// Deliberate faults of the test image that need the final kernel
// protections (tests/kernel/pageattr_faults.cc).
extern "C" __attribute__((weak)) void run_late_fault_tests(void) {}
