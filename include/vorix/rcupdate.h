#pragma once
// Read-copy update: readers walk shared structures without locks or
// writes; updaters publish with release ordering and free what they
// unlinked only after a grace period, a time in which every processor has
// passed a quiescent state (a context switch, user mode or idle). The
// kernel is not preemptible, so a reader is any code that does not sleep.
#include "vorix/bottom_half.h"
#include "vorix/compiler.h"

struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};

__BEGIN_C
// Calls func(head) after a grace period, in the RCU softirq. Any context;
// never sleeps. call_rcu is the scheduler flavour.
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
void call_rcu_sched(rcu_head *head, void (*func)(rcu_head *head));
// The bottom-half flavour: leaving softirq processing is also quiescent.
void call_rcu_bh(rcu_head *head, void (*func)(rcu_head *head));
void __rcu_read_lock(void);
void __rcu_read_unlock(void);

// Sleep until a full grace period has passed; process context.
void synchronize_sched(void);
void synchronize_rcu(void);
void synchronize_rcu_bh(void);
void synchronize_rcu_expedited(void);
// Process context, may sleep; waits for every online processor to pass
// through the scheduler (its migration thread runs).
void synchronize_sched_expedited(void);
int rcu_expedited_torture_stats(char *page);
// Wait until every callback queued before the call has run.
void rcu_barrier(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);

// Quiescent states and the tick's look at this processor.
void rcu_sched_qs(int cpu);
void rcu_bh_qs(int cpu);
void rcu_check_callbacks(int cpu, int user);
int rcu_needs_cpu(int cpu);
long rcu_batches_completed(void);
long rcu_batches_completed_sched(void);
long rcu_batches_completed_bh(void);

void rcu_init(void);
void rcu_scheduler_starting(void);
extern int rcu_scheduler_active;
// The callback of those waits: completes the completion after head.
void wakeme_after_rcu(rcu_head *head);
__END_C

#ifndef VORIX_HOST_TEST
// The kernel is not preemptible: a read side only has to keep the
// compiler from moving its loads out of it, so it costs no call.
static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
#else
// Host tests count open read sides, to hold back callbacks until the last ends.
static inline void rcu_read_lock(void) { __rcu_read_lock(); }
static inline void rcu_read_unlock(void) { __rcu_read_unlock(); }
#endif
// A bottom-half reader keeps softirqs off: the tick counts only time
// outside softirq processing and bh-disabled sections as quiescent.
static inline void rcu_read_lock_bh(void)
{
	local_bh_disable();
	__rcu_read_lock();
}
static inline void rcu_read_unlock_bh(void)
{
	__rcu_read_unlock();
	local_bh_enable();
}
static inline void rcu_read_lock_sched(void) { __rcu_read_lock(); }
static inline void rcu_read_unlock_sched(void) { __rcu_read_unlock(); }

// A pointer read under rcu_read_lock, ordered before the reads through it.
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
// Publishes v in p after everything written to *v beforehand.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (__typeof__(p))(v), __ATOMIC_RELEASE)
