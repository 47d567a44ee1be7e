// Host stand-ins for the lock entry points (kernel/locking/spinlock.cc) and the
// bottom-half control, so that every host test can take locks; a test
// that links kernel/locking/spinlock.cc gets the real ones (these are weak).
#include "vorix/bottom_half.h"
#include "vorix/spinlock.h"

// Wraps the do_raw_ lock operations for spin, read and write locks, which all follow one pattern.
// The _irq and _bh variants shut out interrupts or bottom halves first and take the lock second,
// and release in the opposite order, so that a handler cannot interrupt the holder and wait for a
// lock its own processor holds. The bottom-half controls are empty here but weak, so the order
// still matters when a test links real ones.
#define HOST_WEAK __attribute__((weak))

extern "C" {
HOST_WEAK void local_bh_disable(void) {}
HOST_WEAK void local_bh_enable(void) {}
HOST_WEAK void local_bh_enable_ip(unsigned long) {}
HOST_WEAK void _local_bh_enable(void) {}
HOST_WEAK int softirq_preemption;

HOST_WEAK void _raw_spin_lock(raw_spinlock_t *l) { do_raw_spin_lock(l); }
HOST_WEAK void _raw_spin_lock_irq(raw_spinlock_t *l) { local_irq_disable(); do_raw_spin_lock(l); }
// Returns the interrupt state from before the lock; the caller must hand that same value to the
// irqrestore unlock.
HOST_WEAK unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *l)
{
	unsigned long f;
	local_irq_save(f);
	do_raw_spin_lock(l);
	return f;
}
HOST_WEAK void _raw_spin_lock_bh(raw_spinlock_t *l) { local_bh_disable(); do_raw_spin_lock(l); }
HOST_WEAK int _raw_spin_trylock(raw_spinlock_t *l) { return do_raw_spin_trylock(l) ? 1 : 0; }
HOST_WEAK int _raw_spin_trylock_bh(raw_spinlock_t *l)
{
	local_bh_disable();
	if (do_raw_spin_trylock(l))
		return 1;
	// A failed try has to undo the disable above: the caller holds no lock, so no unlock will do
	// it later.
	local_bh_enable_ip(0);
	return 0;
}
HOST_WEAK void _raw_spin_unlock(raw_spinlock_t *l) { do_raw_spin_unlock(l); }
// Turns interrupts on whatever their state was before the lock; a caller that may already have
// them off needs the irqsave pair.
HOST_WEAK void _raw_spin_unlock_irq(raw_spinlock_t *l) { do_raw_spin_unlock(l); local_irq_enable(); }
HOST_WEAK void _raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long f)
{
	do_raw_spin_unlock(l);
	local_irq_restore(f);
}
HOST_WEAK void _raw_spin_unlock_bh(raw_spinlock_t *l) { do_raw_spin_unlock(l); local_bh_enable_ip(0); }

HOST_WEAK void _raw_read_lock(raw_rwlock_t *l) { do_raw_read_lock(l); }
HOST_WEAK void _raw_read_lock_irq(raw_rwlock_t *l) { local_irq_disable(); do_raw_read_lock(l); }
// Several readers may hold the lock at once, so the saved state belongs to each caller and is
// never kept in the lock.
HOST_WEAK unsigned long _raw_read_lock_irqsave(raw_rwlock_t *l)
{
	unsigned long f;
	local_irq_save(f);
	do_raw_read_lock(l);
	return f;
}
HOST_WEAK void _raw_read_lock_bh(raw_rwlock_t *l) { local_bh_disable(); do_raw_read_lock(l); }
HOST_WEAK int _raw_read_trylock(raw_rwlock_t *l) { return do_raw_read_trylock(l) ? 1 : 0; }
HOST_WEAK void _raw_read_unlock(raw_rwlock_t *l) { do_raw_read_unlock(l); }
HOST_WEAK void _raw_read_unlock_irq(raw_rwlock_t *l) { do_raw_read_unlock(l); local_irq_enable(); }
HOST_WEAK void _raw_read_unlock_irqrestore(raw_rwlock_t *l, unsigned long f)
{
	do_raw_read_unlock(l);
	local_irq_restore(f);
}
HOST_WEAK void _raw_read_unlock_bh(raw_rwlock_t *l) { do_raw_read_unlock(l); local_bh_enable_ip(0); }

HOST_WEAK void _raw_write_lock(raw_rwlock_t *l) { do_raw_write_lock(l); }
HOST_WEAK void _raw_write_lock_irq(raw_rwlock_t *l) { local_irq_disable(); do_raw_write_lock(l); }
HOST_WEAK unsigned long _raw_write_lock_irqsave(raw_rwlock_t *l)
{
	unsigned long f;
	local_irq_save(f);
	do_raw_write_lock(l);
	return f;
}
HOST_WEAK void _raw_write_lock_bh(raw_rwlock_t *l) { local_bh_disable(); do_raw_write_lock(l); }
HOST_WEAK int _raw_write_trylock(raw_rwlock_t *l) { return do_raw_write_trylock(l) ? 1 : 0; }
HOST_WEAK void _raw_write_unlock(raw_rwlock_t *l) { do_raw_write_unlock(l); }
HOST_WEAK void _raw_write_unlock_irq(raw_rwlock_t *l) { do_raw_write_unlock(l); local_irq_enable(); }
HOST_WEAK void _raw_write_unlock_irqrestore(raw_rwlock_t *l, unsigned long f)
{
	do_raw_write_unlock(l);
	local_irq_restore(f);
}
HOST_WEAK void _raw_write_unlock_bh(raw_rwlock_t *l) { do_raw_write_unlock(l); local_bh_enable_ip(0); }
// No address counts as lock code, so a caller that skips lock functions skips none.
HOST_WEAK int in_lock_functions(unsigned long) { return 0; }
}
