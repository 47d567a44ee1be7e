#pragma once
// Time records and numbers exchanged with user space: the clock, timer,
// sleep and adjtimex calls. Self-contained C and C++: guest test programs
// include it as well as the kernel.
#include "vorix/signal_abi.h"

#ifdef VORIX_HOST_TEST
// Test programs also see the C library's records and numbers.
#include <time.h>
#define timespec vx_timespec
#define timeval vx_timeval
#define timezone vx_timezone
#define itimerspec vx_itimerspec
#define itimerval vx_itimerval
#define sigevent vx_sigevent
#define timex vx_timex
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD
#undef SIGEV_THREAD_ID
#undef sigev_notify_thread_id
#undef ITIMER_REAL
#undef ITIMER_VIRTUAL
#undef ITIMER_PROF
#undef TIMER_ABSTIME
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_PROCESS_CPUTIME_ID
#undef CLOCK_THREAD_CPUTIME_ID
#undef CLOCK_MONOTONIC_RAW
#undef CLOCK_REALTIME_COARSE
#undef CLOCK_MONOTONIC_COARSE
#endif

#ifndef __cplusplus
#ifndef static_assert
#define static_assert _Static_assert
#endif
#endif

struct timespec {
	long tv_sec;
	long tv_nsec;
};
struct timeval {
	long tv_sec;
	long tv_usec;
};
struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};
struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};
static_assert(sizeof(struct timespec) == 16 && sizeof(struct timeval) == 16, "time records");
static_assert(sizeof(struct timezone) == 8, "timezone");
static_assert(sizeof(struct itimerspec) == 32 && sizeof(struct itimerval) == 32, "timer records");

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define TIMER_ABSTIME 1

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[12];
		int _tid;
	} _sigev_un;
};
#define sigev_notify_thread_id _sigev_un._tid
static_assert(sizeof(struct sigevent) == 64, "sigevent");
static_assert(__builtin_offsetof(struct sigevent, sigev_signo) == 8, "sigev_signo");
static_assert(__builtin_offsetof(struct sigevent, sigev_notify) == 12, "sigev_notify");
static_assert(__builtin_offsetof(struct sigevent, _sigev_un) == 16, "sigev thread id");

// CPU-time clock ids: the complement of the pid above three bits, a
// per-thread bit, and the kind (0 prof, 1 virt, 2 sched).
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((int)(~(unsigned)(pid) << 3) | (clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | 4)

// adjtimex.
struct timex {
	unsigned int modes;
	long offset;
	long freq;	/* ppm x 65536 */
	long maxerror;	/* us */
	long esterror;	/* us */
	int status;
	long constant;
	long precision;	/* us */
	long tolerance;
	struct timeval time;
	long tick;	/* us */
	long ppsfreq;
	long jitter;
	int shift;
	long stabil;
	long jitcnt;
	long calcnt;
	long errcnt;
	long stbcnt;
	int tai;
	int reserved[11];
};
static_assert(sizeof(struct timex) == 208, "timex");
static_assert(__builtin_offsetof(struct timex, offset) == 8, "timex offset");
static_assert(__builtin_offsetof(struct timex, status) == 40, "timex status");
static_assert(__builtin_offsetof(struct timex, time) == 72, "timex time");
static_assert(__builtin_offsetof(struct timex, tick) == 88, "timex tick");
static_assert(__builtin_offsetof(struct timex, shift) == 112, "timex shift");
static_assert(__builtin_offsetof(struct timex, tai) == 160, "timex tai");

#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#undef STA_RONLY	/* host tests: the C library spells it as a sum */
#define STA_RONLY 0xff00

#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5
