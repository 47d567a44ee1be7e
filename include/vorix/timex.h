#pragma once
// The NTP clock discipline's user record (adjtimex) and its state.
#include "vorix/compiler.h"
#include "vorix/time.h"
#include "vorix/types.h"

#include "vorix/time_abi.h"

__BEGIN_C
extern unsigned long tick_usec;
extern unsigned long tick_nsec;
extern int time_state;
extern int time_status;
extern long time_tai;
extern s64 ntp_tick_adj;
extern int no_sync_cmos_clock;
[[nodiscard]] int do_adjtimex(timex *txc);
void ntp_update_frequency(void);
__END_C
