// Bare reference counts.
#include "vorix/kref.h"
#include "vorix/bug.h"
#include "vorix/slab.h"

extern "C" {

void kref_init(kref *k)
{
	atomic_set(&k->refcount, 1);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void kref_set(kref *k, int num)
{
	atomic_set(&k->refcount, num);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void kref_get(kref *k)
{
	WARN_ON_AT(!atomic_read(&k->refcount), "lib/kref", 43);
	atomic_inc(&k->refcount);
}

int kref_put(kref *k, void (*release)(kref *k))
{
	// Freeing with plain kfree would bypass the owner's own teardown.
	WARN_ON_AT(release == nullptr, "lib/kref", 61);
	WARN_ON_AT((void *)release == (void *)kfree, "lib/kref", 62);
	if (atomic_dec_and_test(&k->refcount)) {
		release(k);
		return 1;
	}
	return 0;
}

} // extern "C"
