// Host stand-in for object caches: each object is its own host allocation
// (weak: a test may supply its own, or refuse allocations through
// host_slab_refuse).
#include <cstdlib>
#include <cstring>
#include "vorix/slab.h"
#include "host_support.h"

struct kmem_cache {
	size_t size;
	void (*ctor)(void *);
	const char *name;
};

__attribute__((weak)) bool host_slab_refuse(const char *, gfp_t) { return false; }

extern "C" {
__attribute__((weak)) kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
						    unsigned long flags, void (*ctor)(void *))
{
	return new kmem_cache{size ? size : 1, ctor, name};
}
__attribute__((weak)) void kmem_cache_destroy(kmem_cache *s) { delete s; }
__attribute__((weak)) void *kmem_cache_alloc(kmem_cache *s, gfp_t flags)
{
	if (host_slab_refuse(s->name, flags))
		return nullptr;
	void *p = std::malloc(s->size);
	if (p && s->ctor)
		s->ctor(p);
	if (p && (flags & __GFP_ZERO))
		std::memset(p, 0, s->size);
	return p;
}
__attribute__((weak)) void kmem_cache_free(kmem_cache *s, void *p) { std::free(p); }
__attribute__((weak)) const char *kmem_cache_name(kmem_cache *s) { return s->name; }
}
