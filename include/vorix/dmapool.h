#pragma once
// DMA pools: small fixed-size blocks carved from pages of coherent DMA
// memory, optionally never crossing a power-of-two boundary.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"
#include "vorix/wait.h"

struct device;

struct dma_pool {
	list_head page_list __guarded_by(lock);
	spinlock_t lock;	/* taken with interrupts disabled */
	size_t size;		/* of a block */
	device *dev;
	size_t allocation;	/* bytes per pool page */
	size_t boundary;
	char name[32];
	wait_queue_head_t waitq;	/* callers waiting for memory */
	list_head pools;	/* in the device's dma_pools */
};

// One page of a pool. Every free block starts with the offset of the next
// free one.
struct dma_page {
	list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;	/* blocks handed out */
	unsigned int offset;	/* first free block; >= allocation when full */
};

__BEGIN_C
// Null on a bad size, alignment or boundary, or without memory. May sleep.
dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align,
			  size_t boundary);
void dma_pool_destroy(dma_pool *pool);
// A block's kernel address with its bus address in *handle, or null.
// Sleeps only when mem_flags allows.
void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);
// Pools destroyed automatically when the device's driver detaches.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align,
			   size_t allocation);
void dmam_pool_destroy(dma_pool *pool);
__END_C
