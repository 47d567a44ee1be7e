#pragma once
// Wall-clock, monotonic and raw time, kept by the per-tick accumulation of
// the current clock source.
#include "vorix/compiler.h"
#include "vorix/ktime.h"
#include "vorix/seqlock.h"
#include "vorix/time.h"

struct clocksource;

__BEGIN_C
// Protects every timekeeping variable; the tick owner holds it for writing
// around do_timer.
extern seqlock_t xtime_lock;
extern timespec xtime;
extern timespec wall_to_monotonic;
extern int timekeeping_suspended;

void getnstimeofday(timespec *ts);
void do_gettimeofday(timeval *tv);
void ktime_get_ts(timespec *ts);
void getrawmonotonic(timespec *ts);
timespec current_kernel_time(void);
timespec __current_kernel_time(void);
timespec get_monotonic_coarse(void);
unsigned long get_seconds(void);
void monotonic_to_bootbased(timespec *ts);
void getboottime(timespec *ts);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

// Called by do_timer with xtime_lock held for writing.
void update_wall_time(void);
// The coarse clock = xtime + nsec; xtime_lock held for writing.
void update_xtime_cache(u64 nsec);
// The user-mode copy of the time zone (the vsyscall data).
void update_vsyscall_tz(void);
[[nodiscard]] int do_settimeofday(const timespec *tv);
void timekeeping_notify(clocksource *clock);
void timekeeping_leap_insert(int leapsecond);
// Moves the wall clock by secs without moving monotonic time.
void timekeeping_warp_clock(long secs);
void timekeeping_init(void);
int timekeeping_suspend(void);
int timekeeping_resume(void);

// Platform hooks: the battery-backed clock and the boot time.
void read_persistent_clock(timespec *ts);
void read_boot_clock(timespec *ts);
[[nodiscard]] int update_persistent_clock(timespec now);

// The NTP discipline's side of the accumulation.
extern u64 tick_length;
void ntp_init(void);
void ntp_clear(void);
void second_overflow(unsigned long secs);
void notify_cmos_timer(void);
extern int vqx_full_rtc_update;

// Neighbours told about time changes.
void clock_was_set(void);
void tick_clock_notify(void);
void update_vsyscall(timespec *wall_time, clocksource *clock, u32 mult);
__END_C
