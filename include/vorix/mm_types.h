#pragma once
// The page descriptor: one per physical frame, all of them forming one
// array indexed by pfn (the memory model, vorix/mm.h), 64 bytes each.
#include "vorix/atomic.h"
#include "vorix/list.h"
#include "vorix/spinlock_types.h"
#include "vorix/types.h"

struct address_space;
struct kmem_cache;

struct page {
	unsigned long flags;	/* page-state bits 0-22, zone index in bits 62-63 */
	atomic_t _count;	/* references; 0 while free */
	union {
		atomic_t _mapcount;	/* user mappings minus one; -1 unmapped */
		struct {		/* a slab page */
			u16 inuse;
			u16 objects;
		};
	};
	union {
		struct {
			// Free in the buddy lists: the block order; on a per-CPU
			// list: the migrate type.
			unsigned long priv;
			// Page-cache or anonymous owner; bit 0 set for anonymous.
			address_space *mapping;
		};
		spinlock_t ptl;		/* a page-table page's lock */
		kmem_cache *slab;	/* a slab page's cache */
		page *first_page;	/* a compound tail page's head */
	};
	union {
		unsigned long index;	/* offset within the mapping */
		void *freelist;		/* a slab page's first free object */
	};
	// Free lists, per-CPU lists, LRU or slab partial lists. In the second
	// page of a compound block: the destructor and the order.
	list_head lru;
};
static_assert(sizeof(page) == 64, "the descriptor array is laid out in 64-byte steps");

// The second page of a compound block keeps the block's destructor and
// order in its lru links.
typedef void compound_page_dtor(page *);
