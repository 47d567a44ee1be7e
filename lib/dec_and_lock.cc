// Drops a reference and takes a spinlock only when the count reaches 0.
#include "vorix/atomic.h"
#include "vorix/spinlock.h"

extern "C" int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	// Not the last reference: no lock needed.
	for (int c = atomic_read(atomic); c != 1;) {
		int old = atomic_cmpxchg(atomic, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}
