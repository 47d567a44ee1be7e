// Stand-in until the vsyscall page is built: the getcpu method chosen at
// identification is kept here.
#include "arch/x86/kernel/cpu/cpu.h"

extern "C" int vgetcpu_mode;
int vgetcpu_mode;

// No user-space time page yet.
struct timespec;
struct clocksource;
extern "C" void update_vsyscall(timespec *, clocksource *, unsigned int) {}
