#pragma once
// Resource limits and usage records as user space sees them.
#include "vorix/compiler.h"
#include "vorix/time.h"
#include "vorix/types.h"

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0UL)
#define _STK_LIM (8 * 1024 * 1024)
#define MLOCK_LIMIT (8 * 4096)
#define INR_OPEN 1024
#define MQ_BYTES_MAX 819200

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};
static_assert(sizeof(rlimit) == 16);

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

struct rusage {
	struct timeval ru_utime;
	struct timeval ru_stime;
	long ru_maxrss;
	long ru_ixrss;
	long ru_idrss;
	long ru_isrss;
	long ru_minflt;
	long ru_majflt;
	long ru_nswap;
	long ru_inblock;
	long ru_oublock;
	long ru_msgsnd;
	long ru_msgrcv;
	long ru_nsignals;
	long ru_nvcsw;
	long ru_nivcsw;
};
static_assert(sizeof(rusage) == 144);

#define PRIO_MIN (-20)
#define PRIO_MAX 20
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

// The limits a new system starts with (the initial task's, copied by fork).
#define INIT_RLIMITS                                                   \
	{                                                              \
		{RLIM_INFINITY, RLIM_INFINITY},	/* CPU */              \
		{RLIM_INFINITY, RLIM_INFINITY},	/* FSIZE */            \
		{RLIM_INFINITY, RLIM_INFINITY},	/* DATA */             \
		{_STK_LIM, RLIM_INFINITY},	/* STACK */            \
		{0, RLIM_INFINITY},		/* CORE */             \
		{RLIM_INFINITY, RLIM_INFINITY},	/* RSS */              \
		{0, 0},				/* NPROC: set by fork_init */ \
		{INR_OPEN, INR_OPEN},		/* NOFILE */           \
		{MLOCK_LIMIT, MLOCK_LIMIT},	/* MEMLOCK */          \
		{RLIM_INFINITY, RLIM_INFINITY},	/* AS */               \
		{RLIM_INFINITY, RLIM_INFINITY},	/* LOCKS */            \
		{0, 0},				/* SIGPENDING: fork_init */ \
		{MQ_BYTES_MAX, MQ_BYTES_MAX},	/* MSGQUEUE */         \
		{0, 0},				/* NICE */             \
		{0, 0},				/* RTPRIO */           \
		{RLIM_INFINITY, RLIM_INFINITY},	/* RTTIME */           \
	}

__BEGIN_C
// 0, or -EINVAL (resource, soft above hard) or -EPERM (hard raised without
// can_raise, open files above nr_open).
[[nodiscard]] int rlimit_check(unsigned int resource, const struct rlimit *old, const struct rlimit *n,
			       bool can_raise, unsigned long nr_open);
__END_C
