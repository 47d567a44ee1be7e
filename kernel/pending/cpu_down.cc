// Stand-in until taking a processor down is built: the processor's
// "online" file refuses 0 with this error.
#include "vorix/cpu.h"
#include "vorix/errno.h"

extern "C" int cpu_down(unsigned int) { return -ENOSYS; }
