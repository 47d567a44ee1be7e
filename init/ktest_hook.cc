// The normal image has no in-kernel tests; the test image's runner
// (tests/kernel/ktest_runner.cc) replaces this.
#include "vorix/ktest.h"

extern "C" __attribute__((weak)) void run_kernel_tests(void) {}
