#pragma once
// Signal sets and a task's or process's queue of pending signals.
#include "vorix/compiler.h"
#include "vorix/list.h"

#define SIGKILL 9

// Bit n-1 for signal n, signals 1 to 64.
#undef _NSIG	/* host tests: the C library's count differs */
#define _NSIG 64
#ifdef VORIX_HOST_TEST
// Host test programs also see the C library's signal sets.
#define sigset_t vx_sigset_t
#define sigismember vx_sigismember
#define sigaddset vx_sigaddset
#define sigdelset vx_sigdelset
#endif
typedef struct {
	unsigned long sig[1];
} sigset_t;

static inline bool sigismember(const sigset_t *set, int sig) { return (set->sig[0] >> (sig - 1)) & 1; }
static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= 1UL << (sig - 1); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~(1UL << (sig - 1)); }

struct sigpending {
	list_head list;
	sigset_t signal;
};
