#pragma once
// Read-copy update: readers walk shared structures without locks; writers
// publish with release ordering and free what they unlinked only after
// every reader that might still see it has finished.
#include "vorix/compiler.h"

struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};

__BEGIN_C
// Calls func(head) once every reader that started before has finished.
// Any context; never sleeps.
void call_rcu(rcu_head *head, void (*func)(rcu_head *head));
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
__END_C

static inline void rcu_read_lock(void) { __rcu_read_lock(); }
static inline void rcu_read_unlock(void) { __rcu_read_unlock(); }

// A pointer read under rcu_read_lock, ordered before the reads through it.
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
// Publishes v in p after everything written to *v beforehand.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (__typeof__(p))(v), __ATOMIC_RELEASE)
