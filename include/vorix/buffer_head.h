#pragma once
// Buffer heads: one block of a page-cache page mapped to one block of a
// device (fs/blockio/buffer.cc), and the block-by-block page I/O built on them
// (fs/blockio/buffer_page.cc).
#include "vorix/atomic.h"
#include "vorix/bitops.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/mm.h"
#include "vorix/page-flags.h"
#include "vorix/bio.h"
#include "vorix/types.h"
#include "asm/percpu.h"

struct bdev;
struct page;
struct inode;
struct address_space;
struct writeback_control;
struct file;

enum bh_state_bits {
	BH_Uptodate = 0,
	BH_Dirty = 1,
	BH_Lock = 2,
	BH_Req = 3,
	BH_Uptodate_Lock = 4,
	BH_Mapped = 5,
	BH_New = 6,
	BH_Async_Read = 7,
	BH_Async_Write = 8,
	BH_Delay = 9,
	BH_Boundary = 10,
	BH_Write_EIO = 11,
	BH_Ordered = 12,
	BH_Eopnotsupp = 13,
	BH_Unwritten = 14,
	BH_Quiet = 15,
	BH_PrivateStart = 16,
};

struct buffer_head;
typedef void(bh_end_io_t)(buffer_head *bh, int uptodate);

// Buffer heads allocated minus freed on one processor; a processor that
// goes offline hands its count to the one that saw it go.
struct bh_accounting {
	int nr;
	int ratelimit;
};
DECLARE_PER_CPU(bh_accounting, bh_accounting);

struct buffer_head {
	unsigned long b_state;
	buffer_head *b_next_in_page;
	page *b_page;
	sector_t b_blocknr;
	size_t b_size;
	char *b_data;
	bdev *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	// On the private list of b_assoc_mapping, under the private_lock of the
	// mapping of b_page (reached through the page: not named to the analysis).
	list_head b_assoc_list;
	address_space *b_assoc_mapping;
	atomic_t b_count;
};

#define BUFFER_FNS(bit, name)                                                                      \
	static inline void set_buffer_##name(buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); }     \
	static inline void clear_buffer_##name(buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); } \
	static inline int buffer_##name(const buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); }
#define TAS_BUFFER_FNS(bit, name)                                                \
	static inline int test_set_buffer_##name(buffer_head *bh)                \
	{                                                                        \
		return test_and_set_bit(BH_##bit, &bh->b_state);                 \
	}                                                                        \
	static inline int test_clear_buffer_##name(buffer_head *bh)              \
	{                                                                        \
		return test_and_clear_bit(BH_##bit, &bh->b_state);               \
	}

BUFFER_FNS(Uptodate, uptodate)
BUFFER_FNS(Dirty, dirty)
TAS_BUFFER_FNS(Dirty, dirty)
BUFFER_FNS(Lock, locked)
BUFFER_FNS(Req, req)
TAS_BUFFER_FNS(Req, req)
BUFFER_FNS(Mapped, mapped)
BUFFER_FNS(New, new)
BUFFER_FNS(Async_Read, async_read)
BUFFER_FNS(Async_Write, async_write)
BUFFER_FNS(Delay, delay)
BUFFER_FNS(Boundary, boundary)
BUFFER_FNS(Write_EIO, write_io_error)
BUFFER_FNS(Ordered, ordered)
BUFFER_FNS(Eopnotsupp, eopnotsupp)
BUFFER_FNS(Unwritten, unwritten)
BUFFER_FNS(Quiet, quiet)

#define bh_offset(bh) ((unsigned long)(bh)->b_data & (PAGE_SIZE - 1))
#define page_has_buffers(page) PagePrivate(page)
#define page_buffers(page) ((buffer_head *)page_private(page))
// The ring starting at head becomes the page's buffers (a page reference
// goes with them).
static inline void attach_page_buffers(page *pg, buffer_head *head)
{
	get_page(pg);
	SetPagePrivate(pg);
	set_page_private(pg, (unsigned long)head);
}

// Write words that wait for the buffer lock.
#define SWRITE 17
#define SWRITE_SYNC 1233
#define SWRITE_SYNC_PLUG 1105

typedef int(get_block_t)(inode *inode, sector_t iblock, buffer_head *bh_result, int create);

static inline void get_bh(buffer_head *bh) { atomic_inc(&bh->b_count); }
static inline void put_bh(buffer_head *bh)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	atomic_dec(&bh->b_count);
}


__BEGIN_C
extern int buffer_heads_over_limit;
// The buffer-head cache and its limit, made once at start-up.
void buffer_init(void);

buffer_head *alloc_buffer_head(gfp_t gfp_flags);
void free_buffer_head(buffer_head *bh);
void init_buffer(buffer_head *bh, bh_end_io_t *handler, void *priv);
void set_bh_page(buffer_head *bh, page *page, unsigned long offset);
buffer_head *alloc_page_buffers(page *page, unsigned long size, int retry);
void create_empty_buffers(page *page, unsigned long blocksize, unsigned long b_state);
int try_to_free_buffers(page *page);
int inode_has_buffers(inode *inode);

buffer_head *__find_get_block(bdev *bd, sector_t block, unsigned size);
buffer_head *__getblk(bdev *bd, sector_t block, unsigned size);
buffer_head *__bread(bdev *bd, sector_t block, unsigned size);
void __breadahead(bdev *bd, sector_t block, unsigned size);
void __brelse(buffer_head *bh);
void __bforget(buffer_head *bh);
void invalidate_bh_lrus(void);
void unmap_underlying_metadata(bdev *bd, sector_t block);
void write_boundary_block(bdev *bd, sector_t bblock, unsigned blocksize);

void __lock_buffer(buffer_head *bh);
void unlock_buffer(buffer_head *bh);
void __wait_on_buffer(buffer_head *bh);
int bh_uptodate_or_lock(buffer_head *bh);
[[nodiscard]] int bh_submit_read(buffer_head *bh);

[[nodiscard]] int submit_bh(int rw, buffer_head *bh);
void ll_rw_block(int rw, int nr, buffer_head *bhs[]);
[[nodiscard]] int sync_dirty_buffer(buffer_head *bh);
void end_buffer_read_sync(buffer_head *bh, int uptodate);
void end_buffer_write_sync(buffer_head *bh, int uptodate);

void mark_buffer_dirty(buffer_head *bh);
int __set_page_dirty_buffers(page *page);
void mark_buffer_dirty_inode(buffer_head *bh, inode *inode);
void invalidate_inode_buffers(inode *inode);
int remove_inode_buffers(inode *inode);
[[nodiscard]] int sync_mapping_buffers(address_space *mapping);
void block_sync_page(page *page);

// Page I/O over buffers.
int block_read_full_page(page *page, get_block_t *get_block);
int block_write_full_page(page *page, get_block_t *get_block, writeback_control *wbc);
int block_write_full_page_endio(page *page, get_block_t *get_block, writeback_control *wbc, bh_end_io_t *handler);
// As block_write_full_page; inside a walk that gathers buffers (the walk's
// batch_buffers), the page's buffers join its bio.
int block_write_full_page_batched(page *page, get_block_t *get_block, writeback_control *wbc);
void mark_buffer_async_write(buffer_head *bh);
void end_buffer_async_write(buffer_head *bh, int uptodate);
// Serialises the completions of one page's buffers (BH_Uptodate_Lock on
// its first buffer, interrupts off); returns the flags to give back.
unsigned long page_completion_lock(buffer_head *first);
void page_completion_unlock(buffer_head *first, unsigned long flags);
[[nodiscard]] int block_prepare_write(page *page, unsigned from, unsigned to, get_block_t *get_block);
[[nodiscard]] int block_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
		      void **fsdata, get_block_t *get_block);
int block_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *page,
		    void *fsdata);
int generic_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *page,
		      void *fsdata);
int block_commit_write(page *page, unsigned from, unsigned to);
// For file systems without holes: zero-fills from *bytes (the size up to
// which the file is zeroed, advanced by get_block) to the write first.
[[nodiscard]] int cont_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
		     void **fsdata, get_block_t *get_block, loff_t *bytes);
struct vm_area_struct;
struct vm_fault;
// A write fault on a shared mapping: blocks are allocated for the page.
[[nodiscard]] int generic_cont_expand_simple(inode *inode, loff_t size);
int block_page_mkwrite(vm_area_struct *vma, vm_fault *vmf, get_block_t get_block);
void page_zero_new_buffers(page *page, unsigned from, unsigned to);
[[nodiscard]] int block_truncate_page(address_space *mapping, loff_t from, get_block_t *get_block);
int block_is_partially_uptodate(page *page, void *desc, unsigned long from);
void block_invalidatepage(page *page, unsigned long offset);
sector_t generic_block_bmap(address_space *mapping, sector_t block, get_block_t *get_block);

// Direct I/O (fs/blockio/direct-io.cc): locking modes and the engine.
#define DIO_LOCKING 1
#define DIO_NO_LOCKING 2
#define DIO_OWN_LOCKING 3
struct kiocb;
struct iovec;
typedef void(dio_iodone_t)(kiocb *iocb, loff_t offset, ssize_t bytes, void *priv);
[[nodiscard]] ssize_t __blockdev_direct_IO(int rw, kiocb *iocb, inode *inode, bdev *bd, const iovec *iov, loff_t offset,
			     unsigned long nr_segs, get_block_t *get_block, dio_iodone_t *end_io, int lock_type);
__END_C

static inline void brelse(buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
static inline void bforget(buffer_head *bh)
{
	if (bh)
		__bforget(bh);
}
static inline void wait_on_buffer(buffer_head *bh)
{
	if (buffer_locked(bh) || atomic_read(&bh->b_count) == 0)
		__wait_on_buffer(bh);
}
static inline int trylock_buffer(buffer_head *bh) { return !test_and_set_bit(BH_Lock, &bh->b_state); }
static inline void lock_buffer(buffer_head *bh)
{
	if (!trylock_buffer(bh))
		__lock_buffer(bh);
}
static inline void map_bh(buffer_head *bh, bdev *bd, sector_t block)
{
	set_buffer_mapped(bh);
	bh->b_bdev = bd;
	bh->b_blocknr = block;
}

#ifdef __cplusplus
#include "vorix/ref_owner.h"
using bh_ref = ref_owner<buffer_head, brelse>;
#endif
