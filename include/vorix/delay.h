#pragma once
// Busy-wait delays on the calibrated delay loop.
#include "vorix/compiler.h"

__BEGIN_C
extern unsigned long loops_per_jiffy;
// A value given at boot ("lpj=") or by the platform, taken instead of
// calibrating when set; the finer timer-based measure when one was made.
extern unsigned long preset_lpj;
extern unsigned long lpj_fine;
void __delay(unsigned long loops);
void __udelay(unsigned long usecs);
// Scaled time (2^32 per second), nanoseconds; the counter-based wait; the
// counter value (0) when that wait is in use, else -1.
void __const_udelay(unsigned long xloops);
void __ndelay(unsigned long nsecs);
void use_tsc_delay(void);
int read_current_timer(unsigned long *timer_val);
__END_C
static inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

static inline void udelay(unsigned long usecs) { __udelay(usecs); }
static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}
