#pragma once
// The time, clock, timer and sleep system calls (kernel/time/time_syscalls.cc,
// kernel/time/posix-timers.cc, kernel/time/itimer.cc, kernel/time/hrtimer_sleep.cc,
// kernel/time/ntp.cc).
#include "vorix/compiler.h"
#include "vorix/types.h"

struct timespec;
struct timeval;
struct timezone;
struct timex;
struct itimerval;
struct itimerspec;
struct sigevent;

__BEGIN_C
[[nodiscard]] long sys_gettimeofday(timeval *tv, timezone *tz);
[[nodiscard]] long sys_settimeofday(timeval *tv, timezone *tz);
[[nodiscard]] long sys_time(long *tloc);
[[nodiscard]] long sys_stime(long *tptr);
[[nodiscard]] long sys_adjtimex(timex *txc_p);
[[nodiscard]] long sys_nanosleep(timespec *rqtp, timespec *rmtp);
[[nodiscard]] long sys_getitimer(int which, itimerval *value);
[[nodiscard]] long sys_setitimer(int which, itimerval *value, itimerval *ovalue);
long sys_alarm(unsigned int seconds);
[[nodiscard]] long sys_timer_create(int which_clock, sigevent *timer_event_spec, int *created_timer_id);
[[nodiscard]] long sys_timer_settime(int timer_id, int flags, const itimerspec *new_setting, itimerspec *old_setting);
[[nodiscard]] long sys_timer_gettime(int timer_id, itimerspec *setting);
[[nodiscard]] long sys_timer_getoverrun(int timer_id);
[[nodiscard]] long sys_timer_delete(int timer_id);
[[nodiscard]] long sys_clock_settime(int which_clock, const timespec *tp);
[[nodiscard]] long sys_clock_gettime(int which_clock, timespec *tp);
[[nodiscard]] long sys_clock_getres(int which_clock, timespec *tp);
[[nodiscard]] long sys_clock_nanosleep(int which_clock, int flags, const timespec *rqtp, timespec *rmtp);
__END_C
