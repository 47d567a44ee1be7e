#pragma once
// The checked spinlock operations, inline so that each lock entry point
// (kernel/locking/spinlock.cc) carries its fast path without a second call. The
// reports and the lock-up loop stay out of line and cold: the fast path
// then needs no registers saved for them.
#include "asm/current.h"
#include "vorix/compiler.h"
#include "vorix/spinlock_types.h"

__BEGIN_C
noinline __cold void spin_bug(raw_spinlock_t *lock, const char *msg);
noinline __cold void __spin_lock_debug(raw_spinlock_t *lock);
__END_C

#define SPIN_BUG_ON(cond, lock, msg)         \
	do {                                 \
		if (unlikely(cond))          \
			spin_bug(lock, msg); \
	} while (0)

// The benchmarks' build without checks (bench/README.md) leaves the
// magic and owner alone; only the tickets remain.
#ifdef VORIX_BENCH_NO_CHECKS
#define LOCK_CHECKS 0
#else
#define LOCK_CHECKS 1
#endif

static __always_inline void debug_spin_lock_before(raw_spinlock_t *lock)
{
	if (!LOCK_CHECKS)
		return;
	SPIN_BUG_ON(lock->magic != SPINLOCK_MAGIC, lock, "bad magic");
	SPIN_BUG_ON(lock->owner == (void *)get_current(), lock, "recursion");
	SPIN_BUG_ON(lock->owner_cpu == raw_smp_processor_id(), lock, "cpu recursion");
}

static __always_inline void debug_spin_lock_after(raw_spinlock_t *lock)
{
	if (!LOCK_CHECKS)
		return;
	lock->owner_cpu = raw_smp_processor_id();
	lock->owner = get_current();
}

static __always_inline void debug_spin_unlock(raw_spinlock_t *lock)
{
	u32 t = READ_ONCE(lock->slock);
	if (!LOCK_CHECKS)
		return;
	SPIN_BUG_ON(lock->magic != SPINLOCK_MAGIC, lock, "bad magic");
	SPIN_BUG_ON((t & 0xff) == ((t >> 8) & 0xff), lock, "already unlocked");
	SPIN_BUG_ON(lock->owner != (void *)get_current(), lock, "wrong owner");
	SPIN_BUG_ON(lock->owner_cpu != raw_smp_processor_id(), lock, "wrong CPU");
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
}

// Take a ticket only when the lock is free: the served and next bytes are
// equal, and the next byte advances. Only a holder advances the served
// byte, so a next byte still unchanged means served is unchanged too.
static __always_inline bool ticket_trylock(raw_spinlock_t *lock)
{
	u8 *bytes = (u8 *)&lock->slock;
	u8 next = __atomic_load_n(&bytes[1], __ATOMIC_RELAXED);
	if (__atomic_load_n(&bytes[0], __ATOMIC_RELAXED) != next)
		return false;
	return __atomic_compare_exchange_n(&bytes[1], &next, (u8)(next + 1), false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

static __always_inline void __do_raw_spin_lock(raw_spinlock_t *lock)
{
	debug_spin_lock_before(lock);
	if (unlikely(!ticket_trylock(lock)))
		__spin_lock_debug(lock);
	debug_spin_lock_after(lock);
}

static __always_inline int __do_raw_spin_trylock(raw_spinlock_t *lock)
{
	if (!ticket_trylock(lock))
		return 0;
	debug_spin_lock_after(lock);
	return 1;
}

// The lock taken with every check passed; false leaves the lock untouched
// for the full checked path, which reports and waits. Nothing here calls,
// so the entry points' fast paths keep no frame.
static __always_inline bool spin_lock_fast(raw_spinlock_t *lock)
{
	if (!LOCK_CHECKS)
		return ticket_trylock(lock);
	void *me = (void *)get_current();
	int cpu = raw_smp_processor_id();
	if (unlikely(lock->magic != SPINLOCK_MAGIC || lock->owner == me || lock->owner_cpu == cpu))
		return false;
	if (unlikely(!ticket_trylock(lock)))
		return false;
	lock->owner_cpu = cpu;
	lock->owner = me;
	return true;
}

// The unlock with every check passed; false leaves it to the checked path.
static __always_inline bool spin_unlock_fast(raw_spinlock_t *lock)
{
	u8 *served = (u8 *)&lock->slock;
	u32 t = READ_ONCE(lock->slock);
	if (!LOCK_CHECKS) {
		__atomic_store_n(served, (u8)(t + 1), __ATOMIC_RELEASE);
		return true;
	}
	if (unlikely(lock->magic != SPINLOCK_MAGIC || (t & 0xff) == ((t >> 8) & 0xff) ||
		     lock->owner != (void *)get_current() || lock->owner_cpu != raw_smp_processor_id()))
		return false;
	lock->owner = SPINLOCK_OWNER_INIT;
	lock->owner_cpu = -1;
	__atomic_store_n(served, (u8)(t + 1), __ATOMIC_RELEASE);
	return true;
}

static __always_inline void __do_raw_spin_unlock(raw_spinlock_t *lock)
{
	debug_spin_unlock(lock);
	// Advance the served ticket (the low byte) alone.
	u8 *served = (u8 *)&lock->slock;
	__atomic_store_n(served, (u8)(*served + 1), __ATOMIC_RELEASE);
}
