// Memory pools. The underlying allocator is always tried first, without
// waiting and without the emergency reserves; the pool's own reserve is
// the fallback, and a sleeping caller that finds it empty waits for
// mempool_free to refill it, retrying the allocator after each wait.
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/wait.h"

// 5 s between retries of a waiting caller.
#define MEMPOOL_WAIT_TIMEOUT (5 * HZ)

// The reserve's fill and size for the fast paths: free rechecks them under
// the lock, and a waiter that saw an empty reserve is woken by the refill.
static int mempool_count_hint(const mempool_t *pool) __no_lock_analysis
{
	return __atomic_load_n(&pool->curr_nr, __ATOMIC_RELAXED);
}
static int mempool_min_hint(const mempool_t *pool) __no_lock_analysis { return READ_ONCE(pool->min_nr); }

static void add_element(mempool_t *pool, void *element) __requires(pool->lock)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool) __requires(pool->lock)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

// The pool is being built or destroyed: no one else reaches it.
static void free_pool(mempool_t *pool) __no_lock_analysis
{
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	kfree(pool);
}

extern "C" {
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			  void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, -1);
}

// One memory node: node_id only names the caller's wish. No one else
// reaches the pool before it returns, so the reserve fills unlocked.
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			       void *pool_data, int node_id) __no_lock_analysis
{
	mempool_t *pool = (mempool_t *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	pool->elements = (void **)kmalloc(min_nr * sizeof(void *), GFP_KERNEL);
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (unlikely(!element)) {
			free_pool(pool);
			return nullptr;
		}
		add_element(pool, element);
	}
	return pool;
}

int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
	unsigned long flags;
	void *element;

	BUG_ON(new_min_nr <= 0);

	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	void **new_elements = (void **)kmalloc(new_min_nr * sizeof(void *), gfp_mask);
	if (!new_elements)
		return -ENOMEM;

	spin_lock_irqsave(&pool->lock, flags);
	if (unlikely(new_min_nr <= pool->min_nr)) {
		// Another resize got there first and did the work.
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		return 0;
	}
	memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(void *));
	void **old_elements = pool->elements;
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(old_elements);
		old_elements = nullptr;
		element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element)
			return 0;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr >= pool->min_nr) {
			// Filled by frees meanwhile.
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
		add_element(pool, element);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	kfree(old_elements);
	return 0;
}

// Its last user is gone.
void mempool_destroy(mempool_t *pool) __no_lock_analysis
{
	BUG_ON(pool->curr_nr != pool->min_nr);
	free_pool(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_WAIT)
		might_sleep();

	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);

	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (likely(element))
			return element;

		{
			spin_guard_irqsave g(&pool->lock);
			if (likely(pool->curr_nr))
				return remove_element(pool);
		}

		if (!(gfp_mask & __GFP_WAIT))
			return nullptr;

		// From now on the allocator may wait and start I/O too.
		gfp_temp = gfp_mask;
		DEFINE_WAIT(wait);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		__sync_synchronize();
		if (!mempool_count_hint(pool))
			io_schedule_timeout(MEMPOOL_WAIT_TIMEOUT);
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	unsigned long flags;

	if (unlikely(!element))
		return;

	__sync_synchronize();
	if (mempool_count_hint(pool) < mempool_min_hint(pool)) {
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((kmem_cache *)pool_data, gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free((kmem_cache *)pool_data, element); }

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return __kmalloc((size_t)pool_data, gfp_mask); }
void mempool_kfree(void *element, void *pool_data) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, (unsigned int)(unsigned long)pool_data);
}
void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages((page *)element, (unsigned int)(unsigned long)pool_data);
}
}
