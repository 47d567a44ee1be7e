#pragma once
// Backing-device congestion as memory allocation waits for it.
#include "vorix/compiler.h"

#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1

__BEGIN_C
// Sleeps until a device leaves write congestion or timeout ticks pass.
long congestion_wait(int sync, long timeout);
__END_C
