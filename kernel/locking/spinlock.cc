// Spinlock and reader/writer lock entry points: each disables what its
// form names, then runs the checked lock operation; unlocking reverses
// the order. All of them live in one section, so that in_lock_functions
// can tell a lock routine's address from its caller's.
#include "vorix/bottom_half.h"
#include "vorix/spinlock.h"
#include "vorix/spinlock_debug.h"

#if defined(__clang__)
// The primitives themselves: they take and drop what their callers'
// contracts name, which the analysis cannot follow inside them.
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

#define __lockfunc __section("spinlock_text") noinline

extern "C" {
extern char __start_spinlock_text[], __stop_spinlock_text[];

// The checked paths, for a lock that fails a check or is busy: they
// report and wait as the checks ask. The entry points reach them by a tail
// jump, so that their own fast paths need no frame.
static __lockfunc __cold void spin_lock_checked(raw_spinlock_t *lock) { __do_raw_spin_lock(lock); }

static __lockfunc __cold unsigned long spin_lock_irqsave_checked(raw_spinlock_t *lock, unsigned long flags)
{
	__do_raw_spin_lock(lock);
	return flags;
}

static __lockfunc __cold void spin_unlock_checked(raw_spinlock_t *lock) { __do_raw_spin_unlock(lock); }

static __lockfunc __cold void spin_unlock_irq_checked(raw_spinlock_t *lock)
{
	__do_raw_spin_unlock(lock);
	local_irq_enable();
}

static __lockfunc __cold void spin_unlock_irqrestore_checked(raw_spinlock_t *lock, unsigned long flags)
{
	__do_raw_spin_unlock(lock);
	local_irq_restore(flags);
}

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock)
{
	if (unlikely(!spin_lock_fast(lock)))
		spin_lock_checked(lock);
}

void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	if (unlikely(!spin_lock_fast(lock)))
		spin_lock_checked(lock);
}

unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	if (likely(spin_lock_fast(lock)))
		return flags;
	return spin_lock_irqsave_checked(lock, flags);
}

void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	if (unlikely(!spin_lock_fast(lock)))
		spin_lock_checked(lock);
}

int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock) { return __do_raw_spin_trylock(lock) ? 1 : 0; }

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	if (__do_raw_spin_trylock(lock))
		return 1;
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
	return 0;
}

void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock)
{
	if (unlikely(!spin_unlock_fast(lock)))
		spin_unlock_checked(lock);
}

void __lockfunc _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	if (likely(spin_unlock_fast(lock))) {
		local_irq_enable();
		return;
	}
	spin_unlock_irq_checked(lock);
}

void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	if (likely(spin_unlock_fast(lock))) {
		local_irq_restore(flags);
		return;
	}
	spin_unlock_irqrestore_checked(lock, flags);
}

void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	if (unlikely(!spin_unlock_fast(lock)))
		spin_unlock_checked(lock);
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
}

void __lockfunc _raw_read_lock(raw_rwlock_t *lock) { do_raw_read_lock(lock); }

void __lockfunc _raw_read_lock_irq(raw_rwlock_t *lock)
{
	local_irq_disable();
	do_raw_read_lock(lock);
}

unsigned long __lockfunc _raw_read_lock_irqsave(raw_rwlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	do_raw_read_lock(lock);
	return flags;
}

void __lockfunc _raw_read_lock_bh(raw_rwlock_t *lock)
{
	local_bh_disable();
	do_raw_read_lock(lock);
}

int __lockfunc _raw_read_trylock(raw_rwlock_t *lock) { return do_raw_read_trylock(lock) ? 1 : 0; }

void __lockfunc _raw_read_unlock(raw_rwlock_t *lock) { do_raw_read_unlock(lock); }

void __lockfunc _raw_read_unlock_irq(raw_rwlock_t *lock)
{
	do_raw_read_unlock(lock);
	local_irq_enable();
}

void __lockfunc _raw_read_unlock_irqrestore(raw_rwlock_t *lock, unsigned long flags)
{
	do_raw_read_unlock(lock);
	local_irq_restore(flags);
}

void __lockfunc _raw_read_unlock_bh(raw_rwlock_t *lock)
{
	do_raw_read_unlock(lock);
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
}

void __lockfunc _raw_write_lock(raw_rwlock_t *lock) { do_raw_write_lock(lock); }

void __lockfunc _raw_write_lock_irq(raw_rwlock_t *lock)
{
	local_irq_disable();
	do_raw_write_lock(lock);
}

unsigned long __lockfunc _raw_write_lock_irqsave(raw_rwlock_t *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	do_raw_write_lock(lock);
	return flags;
}

void __lockfunc _raw_write_lock_bh(raw_rwlock_t *lock)
{
	local_bh_disable();
	do_raw_write_lock(lock);
}

int __lockfunc _raw_write_trylock(raw_rwlock_t *lock) { return do_raw_write_trylock(lock) ? 1 : 0; }

void __lockfunc _raw_write_unlock(raw_rwlock_t *lock) { do_raw_write_unlock(lock); }

void __lockfunc _raw_write_unlock_irq(raw_rwlock_t *lock)
{
	do_raw_write_unlock(lock);
	local_irq_enable();
}

void __lockfunc _raw_write_unlock_irqrestore(raw_rwlock_t *lock, unsigned long flags)
{
	do_raw_write_unlock(lock);
	local_irq_restore(flags);
}

void __lockfunc _raw_write_unlock_bh(raw_rwlock_t *lock)
{
	do_raw_write_unlock(lock);
	local_bh_enable_ip((unsigned long)__builtin_return_address(0));
}

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__start_spinlock_text &&
	       addr < (unsigned long)__stop_spinlock_text;
}
}
