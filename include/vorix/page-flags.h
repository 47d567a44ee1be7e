#pragma once
// Page-state bits of a page descriptor's flags word (bits 0 to 22); the
// zone index sits in the top two bits (62 and 63). Bits not named here
// belong to the page cache and reclaim.
#include "vorix/bitops.h"
#include "vorix/mm_types.h"

enum pageflags {
	PG_locked = 0,		/* for a slab page: the slab's bit spin lock */
	PG_error = 1,		/* for a slab page: debug checks on */
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_active = 6,		/* for a slab page: frozen (a processor's current slab) */
	PG_slab = 7,
	PG_owner_priv_1 = 8,	/* the owner's; the swap cache's "checked" */
	PG_arch_1 = 9,
	PG_reserved = 10,	/* never freed to the allocator at run time */
	PG_private = 11,
	PG_private_2 = 12,
	PG_writeback = 13,
	PG_head = 14,
	PG_tail = 15,
	PG_swapcache = 16,
	PG_mappedtodisk = 17,
	PG_reclaim = 18,	/* written for reclaim; also the readahead mark */
	PG_buddy = 19,		/* heads a free block; its order is in private */
	PG_swapbacked = 20,	/* anonymous or shared memory: backed by swap, not a file */
	PG_unevictable = 21,
	PG_mlocked = 22,
	__NR_PAGEFLAGS = 23,
};

#define PG_readahead PG_reclaim
#define PG_checked PG_owner_priv_1
#define PG_slab_lock PG_locked
#define PG_slub_debug PG_error
#define PG_slub_frozen PG_active

// Bits that must be clear on a page being freed.
#define PAGE_FLAGS_CHECK_AT_FREE                                                        \
	(1UL << PG_locked | 1UL << PG_lru | 1UL << PG_active | 1UL << PG_slab |          \
	 1UL << PG_reserved | 1UL << PG_private | 1UL << PG_private_2 |                  \
	 1UL << PG_writeback | 1UL << PG_swapcache | 1UL << PG_buddy |                   \
	 1UL << PG_unevictable | 1UL << PG_mlocked)
// Every page-state bit: all must be clear on a page being handed out.
#define PAGE_FLAGS_CHECK_AT_PREP ((1UL << __NR_PAGEFLAGS) - 1)
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x693ce1);
static_assert(PAGE_FLAGS_CHECK_AT_PREP == 0x7fffff);

// PageX, SetPageX, ClearPageX (atomic) and __SetPageX, __ClearPageX
// (for a page nobody else can see), TestClearPageX.
#define PAGEFLAG_OPS(uname, bit)                                                             \
	static inline bool Page##uname(const struct page *p) { return test_bit(bit, &p->flags); } \
	static inline void SetPage##uname(struct page *p) { set_bit(bit, &p->flags); }        \
	static inline void ClearPage##uname(struct page *p) { clear_bit(bit, &p->flags); }    \
	static inline void __SetPage##uname(struct page *p) { __set_bit(bit, &p->flags); }    \
	static inline void __ClearPage##uname(struct page *p) { __clear_bit(bit, &p->flags); } \
	static inline bool TestClearPage##uname(struct page *p) { return test_and_clear_bit(bit, &p->flags); }

PAGEFLAG_OPS(Locked, PG_locked)
PAGEFLAG_OPS(Error, PG_error)
PAGEFLAG_OPS(LRU, PG_lru)
PAGEFLAG_OPS(Active, PG_active)
PAGEFLAG_OPS(Slab, PG_slab)
PAGEFLAG_OPS(Reserved, PG_reserved)
PAGEFLAG_OPS(Private, PG_private)
PAGEFLAG_OPS(Private2, PG_private_2)
PAGEFLAG_OPS(Writeback, PG_writeback)
PAGEFLAG_OPS(Head, PG_head)
PAGEFLAG_OPS(Tail, PG_tail)
PAGEFLAG_OPS(SwapCache, PG_swapcache)
PAGEFLAG_OPS(Buddy, PG_buddy)
PAGEFLAG_OPS(Unevictable, PG_unevictable)
PAGEFLAG_OPS(Mlocked, PG_mlocked)
PAGEFLAG_OPS(Referenced, PG_referenced)
PAGEFLAG_OPS(Dirty, PG_dirty)
PAGEFLAG_OPS(MappedToDisk, PG_mappedtodisk)
PAGEFLAG_OPS(Reclaim, PG_reclaim)
PAGEFLAG_OPS(SwapBacked, PG_swapbacked)
PAGEFLAG_OPS(Checked, PG_checked)

static inline bool TestSetPageDirty(struct page *p) { return test_and_set_bit(PG_dirty, &p->flags); }
static inline bool TestSetPageWriteback(struct page *p) { return test_and_set_bit(PG_writeback, &p->flags); }
static inline bool TestSetPageLocked(struct page *p) { return test_and_set_bit(PG_locked, &p->flags); }

// The readahead mark shares its bit with the reclaim flag; a page under
// writeback carries the bit as the reclaim flag.
static inline bool PageReadahead(const struct page *p)
{
	return test_bit(PG_readahead, &p->flags) && !test_bit(PG_writeback, &p->flags);
}
static inline void SetPageReadahead(struct page *p) { set_bit(PG_readahead, &p->flags); }
static inline void ClearPageReadahead(struct page *p) { clear_bit(PG_readahead, &p->flags); }

// Up-to-date: the barriers order the page's contents against the flag.
static inline bool PageUptodate(const struct page *p)
{
	bool ret = test_bit(PG_uptodate, &p->flags);
	if (ret)
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return ret;
}
static inline void SetPageUptodate(struct page *p)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	set_bit(PG_uptodate, &p->flags);
}
static inline void __SetPageUptodate(struct page *p)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__set_bit(PG_uptodate, &p->flags);
}
static inline void ClearPageUptodate(struct page *p) { clear_bit(PG_uptodate, &p->flags); }
// Either private-data bit: the file system holds data on the page.
static inline bool page_has_private(const struct page *p)
{
	return (p->flags & (1UL << PG_private | 1UL << PG_private_2)) != 0;
}

// Head or tail of a compound block.
static inline bool PageCompound(const struct page *p)
{
	return (p->flags & (1UL << PG_head | 1UL << PG_tail)) != 0;
}
