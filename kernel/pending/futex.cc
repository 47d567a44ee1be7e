// Stand-in until futexes are built: with no futex wait there can be no
// waiter on a child-tid word, so there is nobody to wake.
#include "vorix/sched.h"

extern "C" void futex_wake_tid(int *uaddr) {}
