#pragma once
// Scheduling policies and the parameter record of the scheduler calls.
// Self-contained: guest test programs include it as well as the kernel.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_RESET_ON_FORK 0x40000000

// The clone and unshare flag that asks for a network namespace of its own.
#define CLONE_NEWNET 0x40000000

#ifdef VORIX_HOST_TEST
// Host test programs also see the C library's own record.
#define sched_param vx_sched_param
#endif
struct sched_param {
	int sched_priority;
};
static_assert(sizeof(struct sched_param) == 4, "sched_param is one int");
