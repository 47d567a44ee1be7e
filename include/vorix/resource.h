#pragma once
// Resource limits and usage records as user space sees them.
#include "vorix/compiler.h"
#include "vorix/time.h"
#include "vorix/resource_abi.h"
#include "vorix/types.h"

#define _STK_LIM (8 * 1024 * 1024)
#define MLOCK_LIMIT (8 * 4096)
#define INR_OPEN 1024
#define MQ_BYTES_MAX 819200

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
