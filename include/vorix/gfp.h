#pragma once
// Allocation request flags (gfp masks) and the page allocation API
// (mm/page_alloc.cc, mm/page_free.cc).
#include "vorix/types.h"
#include "vorix/compiler.h"

// Zone modifiers.
#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u	/* only meaningful with __GFP_MOVABLE */
#define __GFP_DMA32 0x04u
#define __GFP_MOVABLE 0x08u	/* also a mobility: the page can be moved */
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
// Action modifiers.
#define __GFP_WAIT 0x10u	/* may sleep */
#define __GFP_HIGH 0x20u	/* may use part of the reserve */
#define __GFP_IO 0x40u		/* may start I/O */
#define __GFP_FS 0x80u		/* may call into file systems */
#define __GFP_COLD 0x100u	/* a cache-cold page is wanted */
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u	/* retry costly orders a while */
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_COMP 0x4000u	/* make a compound block */
#define __GFP_ZERO 0x8000u
#define __GFP_NOMEMALLOC 0x10000u	/* never use the emergency reserve */
#define __GFP_HARDWALL 0x20000u	/* the cpuset's memory nodes strictly */
#define __GFP_THISNODE 0x40000u
#define __GFP_RECLAIMABLE 0x80000u	/* mobility: the page is reclaimable */
#define __GFP_BITS_SHIFT 22
#define __GFP_BITS_MASK ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)

#define GFP_NOWAIT 0u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_IOFS (__GFP_IO | __GFP_FS)
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
static_assert(GFP_KERNEL == 0xd0 && GFP_NOFS == 0x50 && GFP_USER == 0x200d0);

struct page;
struct zonelist;
struct nodemask;

__BEGIN_C
// Every request is masked with this: until start-up enables interrupts
// it strips __GFP_WAIT, __GFP_IO and __GFP_FS, so early requests never
// sleep or start I/O.
extern gfp_t gfp_allowed_mask;

// The first page of 2^order contiguous pages with reference count 1, or
// null. Any context; only __GFP_WAIT requests sleep.
page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, zonelist *zonelist,
			     nodemask *nodemask);
zonelist *node_zonelist(int nid, gfp_t flags);
// The direct-mapped address of the pages, or 0.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
// Exactly size bytes rounded up to pages; the rest of the block is freed.
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);

void __free_pages(page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_hot_page(page *page);
void free_hot_cold_page(page *page, int cold);
__END_C

static inline page *__alloc_pages(gfp_t gfp_mask, unsigned int order, zonelist *zonelist)
{
	return __alloc_pages_nodemask(gfp_mask, order, zonelist, nullptr);
}
static inline page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return __alloc_pages(gfp_mask, order, node_zonelist(nid, gfp_mask));
}
static inline page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages_node(0, gfp_mask, order);
}
#define alloc_page(gfp_mask) alloc_pages(gfp_mask, 0)
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
