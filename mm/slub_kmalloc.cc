// kmalloc: the general size-class caches, the large-buffer path, and the
// boot of the object allocator.
#include "mm/slub_internal.h"
#include "vorix/bootmem.h"
#include "vorix/bug.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {
// Rounds a request up to a size class and serves it from that class's cache, or from the page
// allocator above 8192 bytes. The allocation entry points meet in kmalloc_caller, which sends
// zero, large and DMA requests to kmalloc_unusual and the rest straight to slab_alloc. kfree and
// ksize get a bare pointer and work back from its page to the cache or page order. kmem_cache_init
// has to open the classes before they can serve; a DMA cache is made on first use under slub_lock.
kmem_cache kmalloc_caches[KMALLOC_MAX_CLASS + 1];
kmem_cache *kmalloc_caches_dma[KMALLOC_MAX_CLASS + 1];
}

// Indexed by (size - 1) / 8. Classes 1 and 2 are 96 and 192 bytes, the others powers of two: 72
// reads entry 8, class 1, while 97 reads entry 12, class 7 (128 bytes).
static const s8 size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

// Class of a request of 1 to 8192 bytes.
int kmalloc_index(size_t size)
{
	// Size 0 has to be turned away before this call, as size - 1 would wrap and index far outside
	// the table.
	if (size <= 192)
		return size_index[(size - 1) / 8];
	// 193 gives fls(192) = 8, the 256-byte class; 8192 gives fls(8191) = 13, the last one.
	return fls((int)(size - 1));
}

static kmem_cache *dma_kmalloc_cache(int index, gfp_t flags)
{
	kmem_cache *s = READ_ONCE(kmalloc_caches_dma[index]);
	if (s)
		return s;
	// A caller that may not sleep only tries the lock. If it is taken, the slot is read once more
	// and may still be null, which fails the allocation.
	if (flags & __GFP_WAIT)
		down_write(&slub_lock);
	else if (!down_write_trylock(&slub_lock))
		return READ_ONCE(kmalloc_caches_dma[index]);

	// Another caller may have filled the slot while this one waited for the lock.
	s = kmalloc_caches_dma[index];
	if (!s) {
		int realsize = kmalloc_caches[index].objsize;
		char *text = (char *)kmalloc(24, flags & ~__GFP_DMA);
		s = (kmem_cache *)kmalloc(slub_kmem_size(), flags & ~__GFP_DMA);
		unsigned long sflags = SLAB_CACHE_DMA | (slab_state >= 3 ? __SYSFS_ADD_DEFERRED : 0);
		if (text)
			snprintf(text, 24, "kmalloc_dma-%d", realsize);
		// The cache's records are ordinary memory; a DMA request for them
		// could ask for another DMA cache under the lock held here.
		if (!text || !s ||
		    !kmem_cache_open(s, flags & ~__GFP_DMA, text, (size_t)realsize, 8, sflags, nullptr)) {
			kfree(s);
			kfree(text);
			s = nullptr;
		} else {
			list_add(&s->list, &slab_caches);
			WRITE_ONCE(kmalloc_caches_dma[index], s);
		}
	}
	up_write(&slub_lock);
	if (s && (s->flags & __SYSFS_ADD_DEFERRED))
		slab_sysfs_add_deferred();
	return s;
}

static kmem_cache *get_slab(size_t size, gfp_t flags)
{
	int index = kmalloc_index(size);
	if (flags & __GFP_DMA)
		return dma_kmalloc_cache(index, flags);
	return &kmalloc_caches[index];
}

static void *kmalloc_large(size_t size, gfp_t flags)
{
	// __GFP_COMP is what lets kfree and ksize find the head page and the order again.
	page *pg = alloc_pages(flags | __GFP_COMP, get_order(size));
	return pg ? page_address(pg) : nullptr;
}

// Large, empty and DMA requests, out of the common path's way.
static noinline void *kmalloc_unusual(size_t size, gfp_t flags, unsigned long caller)
{
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_large(size, flags);
	if (!size)
		return ZERO_SIZE_PTR;
	kmem_cache *s = get_slab(size, flags);
	if (!s)
		return nullptr;
	return slab_alloc(s, flags, caller);
}

static __always_inline void *kmalloc_caller(size_t size, gfp_t flags, unsigned long caller)
{
	// One unsigned compare catches both ends: 0 wraps to the largest value, 8193 becomes 8192, and
	// 8192 passes as 8191.
	if (unlikely(size - 1 >= KMALLOC_MAX_CACHE_SIZE || (flags & __GFP_DMA)))
		return kmalloc_unusual(size, flags, caller);
	return slab_alloc(&kmalloc_caches[kmalloc_index(size)], flags, caller);
}

extern "C" void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	return kmalloc_caller(size, flags, caller);
}

extern "C" void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return __kmalloc_track_caller(size, flags, caller);
}

extern "C" SLUB_NO_FRAME void *__kmalloc(size_t size, gfp_t flags)
{
	return kmalloc_caller(size, flags, (unsigned long)__builtin_return_address(0));
}

extern "C" SLUB_NO_FRAME void kfree(const void *x)
{
	if (ZERO_OR_NULL_PTR(x))
		return;
	page *pg = compound_head(virt_to_page(x));
	if (!PageSlab(pg)) {
		BUG_ON(!PageCompound(pg));
		// Another holder of a page reference keeps the buffer alive; the last one to drop it frees
		// the pages.
		if (put_page_testzero(pg)) {
			compound_page_dtor *dtor = get_compound_page_dtor(pg);
			if (dtor)
				dtor(pg);
			else
				__free_pages(pg, compound_order(pg));
		}
		return;
	}
	slab_free(pg->slab, pg, (void *)x, (unsigned long)__builtin_return_address(0));
}

extern "C" size_t ksize(const void *object)
{
	if (ZERO_OR_NULL_PTR(object))
		return 0;
	page *pg = compound_head(virt_to_page(object));
	if (!PageSlab(pg)) {
		WARN_ON_AT(!PageCompound(pg), "mm/slub_kmalloc.cc", __LINE__);
		return PAGE_SIZE << compound_order(pg);
	}
	kmem_cache *s = pg->slab;
	// With red zones or poison the bytes past objsize are checked patterns, so the caller may not
	// use the slack.
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return (size_t)s->objsize;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return (size_t)s->inuse;
	return (size_t)s->size;
}

extern "C" bool slab_is_available(void) { return slab_state >= 2; }

static void create_kmalloc_cache(kmem_cache *s, const char *name, int size)
{
	if (!kmem_cache_open(s, GFP_NOWAIT, name, (size_t)size, 8, 0, nullptr))
		panic("Creation of kmalloc slab %s size=%d failed.\n", name, size);
	list_add(&s->list, &slab_caches);
}

// Final names of the power-of-two classes; the caches are opened before
// kmalloc can hold a name.
static char kmalloc_names[KMALLOC_MAX_CLASS + 1][16];

extern "C" void kmem_cache_init(void)
{
	slub_init_cpu_pools();
	slab_state = 1;
	create_kmalloc_cache(&kmalloc_caches[1], "kmalloc-96", 96);
	create_kmalloc_cache(&kmalloc_caches[2], "kmalloc-192", 192);
	for (int i = 3; i <= KMALLOC_MAX_CLASS; i++)
		create_kmalloc_cache(&kmalloc_caches[i], "kmalloc", 1 << i);
	// From here slab_is_available answers true, and the naming loop below can replace the shared
	// placeholder name.
	slab_state = 2;
	for (int i = 3; i <= KMALLOC_MAX_CLASS; i++) {
		snprintf(kmalloc_names[i], sizeof(kmalloc_names[i]), "kmalloc-%d", 1 << i);
		kmalloc_caches[i].name = kmalloc_names[i];
	}
	slub_register_cpu_notifier();
	slub_set_kmem_size();
	printk("<6>SLUB: Genslabs=%d, HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n",
	       KMALLOC_MAX_CLASS, SMP_CACHE_BYTES, slub_min_order, slub_max_order, slub_min_objects,
	       (int)nr_cpu_ids, 1);
}

extern "C" void kmem_cache_init_late(void) {}
