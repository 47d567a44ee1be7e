// Stand-in until the object allocator is built: it is never available, so
// early users fall back to boot memory or keep pointers into their input.
#include "vorix/slab.h"

extern "C" {
bool slab_is_available(void) { return false; }
}

// Stand-in kmalloc and object caches until the allocator is built: objects
// come from a static pool in the image and are never given back. Enough
// for the early users that cannot wait for the real allocator.
#include "vorix/panic.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

struct kmem_cache {
	const char *name;
	size_t size;
	size_t align;
	void (*ctor)(void *);
};

static char slab_pool[2 << 20] __aligned(64);
static size_t slab_pool_used;
static DEFINE_SPINLOCK(slab_pool_lock);

static void *slab_pool_take(size_t size, size_t align)
{
	spin_guard_irqsave guard(&slab_pool_lock);
	size_t start = ALIGN(slab_pool_used, align);
	if (start > sizeof(slab_pool) || size > sizeof(slab_pool) - start)
		return nullptr;
	slab_pool_used = start + size;
	return slab_pool + start;
}

extern "C" {
void *__kmalloc(size_t size, gfp_t flags)
{
	void *p = slab_pool_take(size ? size : 1, 16);
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void kfree(const void *p) {}

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *))
{
	kmem_cache *s = (kmem_cache *)slab_pool_take(sizeof(kmem_cache), 8);
	if (!s) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create(): failed to create slab `%s'\n", name);
		return nullptr;
	}
	if (flags & SLAB_HWCACHE_ALIGN)
		align = max_t(size_t, align, 64);
	s->name = name;
	s->size = size ? size : 1;
	s->align = max_t(size_t, align, 8);
	s->ctor = ctor;
	return s;
}

void kmem_cache_destroy(kmem_cache *s) {}

void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	void *p = slab_pool_take(s->size, s->align);
	if (!p)
		return nullptr;
	if (s->ctor)
		s->ctor(p);
	if (flags & __GFP_ZERO)
		memset(p, 0, s->size);
	return p;
}

void kmem_cache_free(kmem_cache *s, void *p) {}
}

// String copies for parameters set once the allocator is up.
extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = (char *)kmalloc(len, gfp);
	if (p)
		memcpy(p, s, len);
	return p;
}
