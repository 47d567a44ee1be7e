#pragma once
// Object caches and kmalloc.
#include "vorix/gfp.h"
#include "vorix/compiler.h"

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL
#define SLAB_PANIC 0x00040000UL
#define SLAB_DESTROY_BY_RCU 0x00080000UL

struct kmem_cache;

__BEGIN_C
void *__kmalloc(size_t size, gfp_t flags);
// As __kmalloc, naming caller as the allocating site for debug tracking.
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void kfree(const void *p);
size_t ksize(const void *p);
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
			      void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *p);
// Gives back the cache's empty slabs and orders its partial list; 0 or -ENOMEM.
[[nodiscard]] int kmem_cache_shrink(kmem_cache *s);
unsigned int kmem_cache_size(kmem_cache *s);
const char *kmem_cache_name(kmem_cache *s);
// 1 when the pointer is an object boundary on one of the cache's slabs.
int kmem_ptr_validate(kmem_cache *s, const void *object);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
// Copies from user memory (GFP_KERNEL): the copy, or an error pointer
// (-ENOMEM, -EFAULT; strndup_user also -EINVAL for a string longer than n).
void *memdup_user(const void *src, size_t len);
char *strndup_user(const char *s, long n);
// Resizing keeps the contents; a new size of 0 gives the zero-size pointer.
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
// Clears the whole usable size before freeing.
void kzfree(const void *p);
// True once kmalloc works (before that, boot memory is the only source).
bool slab_is_available(void);
__END_C

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > (size_t)-1 / size)
		return nullptr;
	return __kmalloc(n * size, flags | __GFP_ZERO);
}
static inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO);
}
