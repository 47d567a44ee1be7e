#pragma once
// Per-CPU counters (lib/percpu_counter.cc): a 64-bit total plus per-CPU
// deltas folded in once they pass a batch, so updates stay CPU-local and
// an approximate read is one load.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct percpu_counter {
	spinlock_t lock;
	s64 count __guarded_by(lock);
	list_head list;		/* all counters, for processor hot-plug */
	s32 *counters;		/* per-CPU deltas */
};

__BEGIN_C
extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init(percpu_counter *fbc, s64 amount, void *key);
void percpu_counter_destroy(percpu_counter *fbc);
void percpu_counter_set(percpu_counter *fbc, s64 amount);
void __percpu_counter_add(percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(percpu_counter *fbc);
// Adds the CPU's delta to the total (the processor is gone).
__END_C

#define percpu_counter_init(fbc, value) __percpu_counter_init((fbc), (value), nullptr)

static inline void percpu_counter_add(percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, percpu_counter_batch);
}
// The folded total without the lock: the approximate value, which the
// unfolded per-CPU deltas make stale anyway.
static inline s64 percpu_counter_read(percpu_counter *fbc) __no_lock_analysis { return READ_ONCE(fbc->count); }
// The approximate value, never below 1: a share that went negative
// through unfolded deltas still counts as a little.
static inline s64 percpu_counter_read_positive(percpu_counter *fbc)
{
	s64 ret = percpu_counter_read(fbc);
	return ret >= 0 ? ret : 1;
}
static inline s64 percpu_counter_sum(percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline void percpu_counter_inc(percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
