// Stand-in mutex until the scheduler exists: a flag. Before the scheduler
// only one processor runs, so a holder can only be the caller itself or
// code it interrupted; waiting by trying is what a real mutex would do
// there too, minus the sleep.
#include "asm/processor.h"
#include "vorix/mutex.h"

extern "C" {
void mutex_init(mutex *lock) { __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE); }

void mutex_lock(mutex *lock)
{
	while (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
		cpu_relax();
}

int mutex_trylock(mutex *lock) { return !__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE); }

void mutex_unlock(mutex *lock) { __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE); }

int mutex_is_locked(mutex *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED); }
}
