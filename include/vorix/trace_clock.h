#pragma once
// Trace clocks: nanoseconds from the scheduler clock (local, the ring
// buffer's), and TSC cycles ordered across processors (x86).
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
extern int _trace_clock_is_sync;
extern int _tsc_is_sync;

u64 trace_clock_local(void);

// Holders of the cycle clock; while one exists on unsynchronised TSCs the
// clock runs in its ordered (shared last value) form.
void get_trace_clock(void);
void put_trace_clock(void);
u64 trace_clock_async_tsc_read(void);
// The cycle clock: the local TSC when synchronised, else the ordered read.
u64 trace_clock_read64(void);
void set_trace_clock_is_sync(int state);
// Run-time check of all online processors' TSCs: 1 synchronised, else 0.
int test_tsc_synchronization(void);
__END_C
