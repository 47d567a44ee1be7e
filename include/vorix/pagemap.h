/*
 * Binds each cached page to the address_space that owns it, and gives the inline fast paths used
 * around that tie. One flags word in the address_space carries both the allocation mask and the
 * AS_ state bits, so its writers here use atomic updates. New cache pages draw their mask from
 * that word. The lock and wait helpers near the end test the page's bit first and call the
 * out-of-line sleeping functions only when it is taken. The declarations between them are grouped
 * by the source file that implements them.
 */
#pragma once
// The page cache: pages of a file's address_space by page index, looked
// up without locks, and the page lock (mm/filemap.cc).
#include "vorix/backing-dev.h"
#include "vorix/cpuset.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/page-flags.h"
#include "vorix/pagevec.h"
#include "vorix/rmap.h"
#include "vorix/sched.h"

struct kiocb;
struct iovec;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;

// A cache page is exactly one base page, and __page_cache_alloc relies on this by asking for order
// 0. A larger cache page would need that order changed as well.
#define PAGE_CACHE_SHIFT PAGE_SHIFT
#define PAGE_CACHE_SIZE PAGE_SIZE
#define PAGE_CACHE_MASK PAGE_MASK

// Page-tree tags.
#define PAGECACHE_TAG_DIRTY 0
// Tags are small indexes, not masks: the dirty tag is 0, so a tag can be neither ORed with another
// nor tested for truth.
#define PAGECACHE_TAG_WRITEBACK 1

// address_space flags above the allocation mask.
#define AS_EIO (__GFP_BITS_SHIFT + 0)		/* a write-back failed with -EIO */
// These are bit numbers for set_bit and test_bit, not masks. Counting from __GFP_BITS_SHIFT moves
// them up by themselves when the allocation mask grows, so the two halves of the word do not
// overlap.
#define AS_ENOSPC (__GFP_BITS_SHIFT + 1)	/* a write-back failed with -ENOSPC */
#define AS_MM_ALL_LOCKS (__GFP_BITS_SHIFT + 2)
#define AS_UNEVICTABLE (__GFP_BITS_SHIFT + 3)	/* pages never leave memory */

// write_begin flags.
#define AOP_FLAG_UNINTERRUPTIBLE 0x0001
// Separate bits, unlike the AS_ numbers above, so they combine by OR: 0x0001 with 0x0004 gives
// 0x0005.
#define AOP_FLAG_CONT_EXPAND 0x0002
#define AOP_FLAG_NOFS 0x0004

// Reclaim-relevant allocation bits passed down from a caller's mask.
#define GFP_RECLAIM_MASK                                                                   \
	(__GFP_WAIT | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_REPEAT |    \
	 __GFP_NOFAIL | __GFP_NORETRY | __GFP_NOMEMALLOC)
// Pins the combined value: renumbering one of these allocation bits, or changing the list, stops
// the build until the number here is reconsidered.
static_assert(GFP_RECLAIM_MASK == 0x11ef0);

static inline gfp_t mapping_gfp_mask(const address_space *mapping)
{
	// Without the masking, a recorded write-back error or the unevictable bit would reach the page
	// allocator as an allocation flag.
	return (gfp_t)(mapping->flags & __GFP_BITS_MASK);
}
// A loop device changes the mask of a file in use, whose writeback sets
// the error bits meanwhile: a plain store of the word would lose them.
static inline void mapping_set_gfp_mask(address_space *m, gfp_t mask)
{
	unsigned long old = __atomic_load_n(&m->flags, __ATOMIC_RELAXED);
	// A failed exchange reloads old with the current word. If AS_EIO is set after the first load,
	// the exchange fails, the retry sees the bit, and the new mask is stored with it intact.
	// Relaxed order is enough because only this one word has to stay consistent.
	while (!__atomic_compare_exchange_n(&m->flags, &old, (old & ~(unsigned long)__GFP_BITS_MASK) | mask, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}
// Zero is ignored, so a caller can pass a result on without testing it. Just two classes survive:
// -28 sets AS_ENOSPC, and every other value, -5 and -12 alike, becomes AS_EIO. The bits
// accumulate, so a later success does not erase an earlier failure.
static inline void mapping_set_error(address_space *mapping, int error)
{
	if (error) {
		if (error == -28 /* ENOSPC */)
			set_bit(AS_ENOSPC, &mapping->flags);
		else
			set_bit(AS_EIO, &mapping->flags);
	}
}
static inline void mapping_set_unevictable(address_space *m) { set_bit(AS_UNEVICTABLE, &m->flags); }
static inline void mapping_clear_unevictable(address_space *m) { clear_bit(AS_UNEVICTABLE, &m->flags); }
// Accepts a null mapping and answers false, which suits the result of page_mapping for an
// anonymous page. The set and clear helpers above need a real mapping.
static inline bool mapping_unevictable(address_space *m) { return m && test_bit(AS_UNEVICTABLE, &m->flags); }
static inline bool mapping_cap_writeback_dirty(address_space *m)
{
	// The three capability tests describe the backing device, not the file, and follow
	// backing_dev_info unchecked, so it must be set before they are used.
	return bdi_cap_writeback_dirty(m->backing_dev_info);
}
static inline bool mapping_cap_account_dirty(address_space *m)
{
	return bdi_cap_account_dirty(m->backing_dev_info);
}
static inline bool mapping_cap_swap_backed(address_space *m)
{
	return bdi_cap_swap_backed(m->backing_dev_info);
}
// Whether a shared writable mapping exists, without i_mmap_lock: a check
// at the time of a call, which a mapping made just after may outdate.
static inline bool mapping_writably_mapped(address_space *m) __no_lock_analysis
{
	return READ_ONCE(m->i_mmap_writable) != 0;
}
// A snapshot without i_mmap_lock, as a hint: the unmapping it leads to takes the lock.
static inline bool mapping_mapped(address_space *m) __no_lock_analysis
{
	// Both places must be looked at: a file mapped only through nonlinear areas has an empty tree
	// and would otherwise pass for unmapped.
	return m->i_mmap.prio_tree_node || !list_empty(&m->i_mmap_nonlinear);
}

// The page's owner, unless it is anonymous.
static inline address_space *page_mapping_raw(page *page)
{
	address_space *m = page->mapping;
	// Anonymous pages keep a tagged pointer to another kind of object in the same field, so it
	// must not be returned as an address_space. Unlike page_mapping, this makes no substitution
	// for the swap cache: an anonymous page there gives null.
	if ((unsigned long)m & PAGE_MAPPING_ANON)
		return nullptr;
	return m;
}
// The count starts at -1 for an unmapped page, so 0 already means one mapping.
static inline bool page_mapped(page *page) { return atomic_read(&page->_mapcount) >= 0; }
// The cast comes before the shift so the arithmetic is done in the width of a file offset. With 4
// KiB pages, index 3 gives byte 12288.
static inline loff_t page_offset(page *page) { return (loff_t)page->index << PAGE_CACHE_SHIFT; }

// A task whose cpuset spreads its page cache takes each page from the
// next of its nodes in turn.
static inline page *__page_cache_alloc(gfp_t gfp)
{
	if (unlikely(READ_ONCE(current->spread_flags) & PF_SPREAD_PAGE))
		return alloc_pages_node(cpuset_mem_spread_node(), gfp, 0);
	return alloc_pages(gfp, 0);
}
static inline page *page_cache_alloc(address_space *x) { return __page_cache_alloc(mapping_gfp_mask(x)); }
static inline page *page_cache_alloc_cold(address_space *x)
{
	// Asks for a page unlikely to be in the processor's cache, which fits pages a device will
	// fill.
	return __page_cache_alloc(mapping_gfp_mask(x) | __GFP_COLD);
}
#define page_cache_get(page) get_page(page)
#define page_cache_release(page) put_page(page)

__BEGIN_C
extern address_space swapper_space;
// The page's address space: the swap cache's for swap-cache pages, none
// for anonymous ones.
address_space *page_mapping(page *page);

// Lookups.
page *find_get_page(address_space *mapping, unsigned long offset);
page *find_lock_page(address_space *mapping, unsigned long offset);
page *find_or_create_page(address_space *mapping, unsigned long index, gfp_t gfp_mask);
unsigned find_get_pages(address_space *mapping, unsigned long start, unsigned nr_pages, page **pages);
unsigned find_get_pages_contig(address_space *mapping, unsigned long start, unsigned nr_pages,
			       page **pages);
// The index goes by pointer here, unlike the untagged lookups, so the call can move the caller's
// position for the next batch.
unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag, unsigned nr_pages,
			    page **pages);
page *grab_cache_page_write_begin(address_space *mapping, unsigned long index, unsigned flags);
page *grab_cache_page_nowait(address_space *mapping, unsigned long index);
page *read_cache_page_async(address_space *mapping, unsigned long index,
			    int (*filler)(void *, page *), void *data);
page *read_cache_page(address_space *mapping, unsigned long index, int (*filler)(void *, page *),
		      void *data);
page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp_mask);

// Insertion and removal.
[[nodiscard]] int add_to_page_cache_locked(page *page, address_space *mapping, unsigned long index,
					   gfp_t gfp_mask);
[[nodiscard]] int add_to_page_cache_lru(page *page, address_space *mapping, unsigned long index,
					gfp_t gfp_mask);
// The caller already holds tree_lock for this one; remove_from_page_cache below states no such
// requirement.
void __remove_from_page_cache(address_space *mapping, page *page) __requires(mapping->tree_lock);
void remove_from_page_cache(page *page);

// The page lock and page bits.
void unlock_page(page *page);
void __lock_page(page *page);
[[nodiscard]] int __lock_page_killable(page *page);
void __lock_page_nosync(page *page);
void wait_on_page_bit(page *page, int bit_nr);
void add_page_wait_queue(page *page, wait_queue_t *waiter);
void end_page_writeback(page *page);
int try_to_release_page(page *page, gfp_t gfp_mask);
wait_queue_head_t *page_waitqueue(page *page);
int sync_page(void *word);
[[nodiscard]] int sync_page_killable(void *word);

// Buffered I/O (mm/filemap.cc, mm/filemap_rw.cc).
[[nodiscard]] int generic_segment_checks(const iovec *iov, unsigned long *nr_segs, size_t *count,
					 int access_flags);
[[nodiscard]] ssize_t generic_file_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
[[nodiscard]] ssize_t generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos);
// Takes the position by pointer, so it can advance the caller's copy, where generic_file_aio_write
// gets only a value.
[[nodiscard]] ssize_t __generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t *ppos);
[[nodiscard]] int generic_write_checks(file *file, loff_t *pos, size_t *count, int isblk);
[[nodiscard]] ssize_t generic_file_direct_write(kiocb *iocb, const iovec *iov, unsigned long *nr_segs, loff_t pos,
				  loff_t *ppos, size_t count, size_t ocount);
[[nodiscard]] ssize_t generic_file_buffered_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs, loff_t pos,
				    loff_t *ppos, size_t count, ssize_t written);
int filemap_fault(vm_area_struct *vma, vm_fault *vmf);
[[nodiscard]] int generic_file_mmap(file *file, vm_area_struct *vma);
[[nodiscard]] int generic_file_readonly_mmap(file *file, vm_area_struct *vma);
// Begin and end form a pair: the page and fsdata handed back here go to the matching
// pagecache_write_end. There, copied is separate from len so that a short copy can be reported.
[[nodiscard]] int pagecache_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
			  page **pagep, void **fsdata);
int pagecache_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
			page *page, void *fsdata);
int should_remove_suid(dentry *dentry);
[[nodiscard]] int file_remove_suid(file *file);
extern const struct vm_operations_struct generic_file_vm_ops;

// Readahead (mm/readahead.cc).
void file_ra_state_init(file_ra_state *ra, address_space *mapping);
void page_cache_sync_readahead(address_space *mapping, file_ra_state *ra, file *filp,
			       unsigned long offset, unsigned long req_size);
void page_cache_async_readahead(address_space *mapping, file_ra_state *ra, file *filp, page *pg,
				unsigned long offset, unsigned long req_size);
[[nodiscard]] int force_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset,
			       unsigned long nr_to_read);
int __do_page_cache_readahead(address_space *mapping, file *filp, unsigned long offset,
			      unsigned long nr_to_read, unsigned long lookahead_size);
unsigned long ra_submit(file_ra_state *ra, address_space *mapping, file *filp);
unsigned long max_sane_readahead(unsigned long nr);
int read_cache_pages(address_space *mapping, list_head *pages, int (*filler)(void *, page *), void *data);

// Truncation (mm/truncate.cc).
void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(address_space *mapping, loff_t lstart);
void truncate_pagecache(inode *inode, loff_t old, loff_t new_size);
[[nodiscard]] int vmtruncate(inode *inode, loff_t offset);
[[nodiscard]] int truncate_inode_page(address_space *mapping, page *page);
[[nodiscard]] int generic_error_remove_page(address_space *mapping, page *page);
void cancel_dirty_page(page *page, unsigned int account_size);
void do_invalidatepage(page *page, unsigned long offset);
// The range is in page indexes, whereas truncate_inode_pages_range takes byte offsets. With 4 KiB
// pages, byte 8192 is index 2.
unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_page(page *page);
int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(address_space *mapping);

// Dirtying and writing back (mm/page-writeback.cc, mm/filemap.cc).
int set_page_dirty(page *page);
int set_page_dirty_lock(page *page);
int __set_page_dirty_nobuffers(page *page);
int __set_page_dirty_no_writeback(page *page);
void account_page_dirtied(page *page, address_space *mapping);
int redirty_page_for_writepage(writeback_control *wbc, page *page);
int clear_page_dirty_for_io(page *page);
int test_set_page_writeback(page *page);
int test_clear_page_writeback(page *page);
int mapping_tagged(address_space *mapping, int tag);
[[nodiscard]] int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode);
[[nodiscard]] int filemap_fdatawrite(address_space *mapping);
[[nodiscard]] int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_flush(address_space *mapping);
// Counts in page indexes, while filemap_fdatawait_range takes bytes; mixing them up compiles
// without an error.
[[nodiscard]] int wait_on_page_writeback_range(address_space *mapping, unsigned long start, unsigned long end);
[[nodiscard]] int filemap_fdatawait(address_space *mapping);
[[nodiscard]] int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end);
[[nodiscard]] int filemap_write_and_wait(address_space *mapping);
[[nodiscard]] int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend);

// Buffer heads (the block layer's; weak stand-ins until it lands).
int try_to_free_buffers(page *page);
void block_invalidatepage(page *page, unsigned long offset);
int __set_page_dirty_buffers(page *page);
__END_C


__BEGIN_C
// 1 when the lock was free and is now the caller's.
int trylock_page(page *page);
void lock_page(page *page);
__END_C
[[nodiscard]] static inline int lock_page_killable(page *page)
{
	// Checked before the attempt, so a caller that must not sleep is caught even when the lock
	// happens to be free.
	might_sleep();
	// Zero means the page is now locked. A non-zero result comes only from the slow path, when a
	// fatal signal ended the wait; the lock is then not held and must not be released.
	if (!trylock_page(page))
		return __lock_page_killable(page);
	return 0;
}
static inline void lock_page_nosync(page *page)
{
	might_sleep();
	if (!trylock_page(page))
		__lock_page_nosync(page);
}
static inline void wait_on_page_locked(page *page)
{
	// Waits without taking the lock, so another task may lock the page again at once. It takes no
	// reference either: the caller must keep the page from being freed.
	if (PageLocked(page))
		wait_on_page_bit(page, PG_locked);
}
static inline void wait_on_page_writeback(page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}
static inline page *grab_cache_page(address_space *mapping, unsigned long index)
{
	return find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
}
static inline page *read_mapping_page(address_space *mapping, unsigned long index, void *data)
{
	// The cast lets readpage serve as the filler, so data arrives as its first argument, the file.
	// A mapping whose a_ops lacks readpage would pass on a null filler.
	return read_cache_page(mapping, index, (int (*)(void *, page *))mapping->a_ops->readpage, data);
}

// Gang lookups into a vector (mm/swap.cc).
__BEGIN_C
unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_pages);
// A pagevec has eight slots, so nr_pages should not exceed PAGEVEC_SIZE.
unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
			    unsigned nr_pages);
__END_C
#include "vorix/swap.h"
