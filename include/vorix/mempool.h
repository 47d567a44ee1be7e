#pragma once
// Memory pools: a reserve of pre-allocated elements that keeps a user
// going while the underlying allocator fails. Sleeping callers never get
// null; they wait for an element to come back.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/spinlock_types.h"
#include "vorix/wait.h"

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
	spinlock_t lock;	/* taken with interrupts disabled */
	int min_nr __guarded_by(lock);		/* reserve size */
	int curr_nr __guarded_by(lock);		/* elements held */
	void **elements __guarded_by(lock) __pt_guarded_by(lock);	/* a stack of min_nr slots */
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;
};
typedef mempool mempool_t;

__BEGIN_C
// Null when the reserve cannot be filled. May sleep.
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			       void *pool_data, int node_id);
// 0 or -ENOMEM; sleeps when gfp allows.
[[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask);
// Every element must be back in the reserve.
void mempool_destroy(mempool_t *pool);
// Null only for callers that may not sleep. Any context per gfp_mask.
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
// Null is ignored. Any context.
void mempool_free(void *element, mempool_t *pool);

// Ready-made element sources: an object cache, kmalloc of a byte size
// and 2^order pages (pool_data holds the cache, size or order).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
__END_C
