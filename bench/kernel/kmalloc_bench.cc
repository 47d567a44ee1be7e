// Object allocation and freeing on the fast path: the processor's current
// slab serves every request, so no slab lock or list is touched.
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/slab.h"

KBENCH(kmalloc_kfree_64, 1000000)
{
	for (unsigned long i = 0; i < __iterations; i++) {
		void *p = kmalloc(64, GFP_KERNEL);
		kfree(p);
	}
}

KBENCH(kmem_cache_alloc_free, 1000000)
{
	static kmem_cache *cache;
	if (!cache)
		cache = kmem_cache_create("kbench-objects", 200, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!cache)
		return;
	for (unsigned long i = 0; i < __iterations; i++) {
		void *p = kmem_cache_alloc(cache, GFP_KERNEL);
		kmem_cache_free(cache, p);
	}
}
