#pragma once
// Busy-wait delays on the calibrated delay loop.
#include "vorix/compiler.h"

__BEGIN_C
extern unsigned long loops_per_jiffy;
void __delay(unsigned long loops);
void __udelay(unsigned long usecs);
__END_C

static inline void udelay(unsigned long usecs) { __udelay(usecs); }
static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
