// Stand-in home of the CMOS lock until the CMOS clock driver is built.
#include "asm/mc146818rtc.h"

extern "C" {
DEFINE_SPINLOCK(rtc_lock);
}
