#pragma once
// Bios: one contiguous range of 512-byte sectors on one device, carried by
// a vector of page pieces, from whoever issues I/O to the device's queue.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/types.h"

typedef u64 sector_t;

struct page;
struct bio;
struct bdev;
struct blkdev_queue;
struct mempool;
struct kmem_cache;

struct bvec {
	page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

typedef void(bio_end_io_t)(bio *, int);
typedef void(bio_destructor_t)(bio *);

struct bio {
	sector_t sector;
	bio *next;
	struct bdev *bdev;
	unsigned long flags;	/* status bits; 60-63 the vector pool */
	unsigned long rw;	/* request bits; 48-63 the priority */
	unsigned short vec_count;
	unsigned short vec_index;
	unsigned int phys_segments;
	unsigned int size;	/* bytes still to transfer */
	unsigned int seg_front_size;
	unsigned int seg_back_size;
	unsigned int max_vecs;
	int completion_cpu;
	atomic_t refcount;
	bvec *vecs;
	bio_end_io_t *end_io;
	void *private_data;
	bio_destructor_t *destructor;
};

// Status bits of bio::flags.
enum {
	BIO_UPTODATE = 0,
	BIO_EOF = 2,
	BIO_SEG_VALID = 3,
	BIO_CLONED = 4,
	BIO_BOUNCED = 5,
	BIO_USER_MAPPED = 6,
	BIO_EOPNOTSUPP = 7,
	BIO_CPU_AFFINE = 8,
	BIO_NULL_MAPPED = 9,
	BIO_QUIET = 11,
};
#define bio_flagged(bio, flag) (((bio)->flags & (1UL << (flag))) != 0)
#define BIO_POOL_BITS 4
#define BIO_POOL_NONE ((1UL << BIO_POOL_BITS) - 1)
#define BIO_POOL_OFFSET (64 - BIO_POOL_BITS)
#define BIO_POOL_MASK (1UL << BIO_POOL_OFFSET)
#define BIO_POOL_IDX(bio) ((bio)->flags >> BIO_POOL_OFFSET)

// Request bits of bio::rw (the low four match the request flags).
enum {
	BIO_RW = 0,
	BIO_RW_FAILFAST_DEV = 1,
	BIO_RW_FAILFAST_TRANSPORT = 2,
	BIO_RW_FAILFAST_DRIVER = 3,
	BIO_RW_AHEAD = 4,
	BIO_RW_BARRIER = 5,
	BIO_RW_SYNCIO = 6,
	BIO_RW_UNPLUG = 7,
	BIO_RW_META = 8,
	BIO_RW_DISCARD = 9,
	BIO_RW_NOIDLE = 10,
};
#define BIO_RW_FAILFAST_MASK 0xeUL
#define bio_rw_flagged(bio, flag) (((bio)->rw & (1UL << (flag))) != 0)
#define bio_failfast_bits(bio) ((bio)->rw & BIO_RW_FAILFAST_MASK)

#define READ 0
#define WRITE 1
#define READA 16
#define WRITE_SYNC 1217
#define WRITE_SYNC_PLUG 1089
#define WRITE_ODIRECT_PLUG 193
#define WRITE_BARRIER 33

#define BIO_PRIO_SHIFT 48
#define bio_prio(bio) ((unsigned short)((bio)->rw >> BIO_PRIO_SHIFT))
#define bio_prio_valid(bio) ioprio_valid(bio_prio(bio))
static inline void bio_set_prio(bio *b, unsigned short prio)
{
	b->rw = (b->rw & ((1UL << BIO_PRIO_SHIFT) - 1)) | ((unsigned long)prio << BIO_PRIO_SHIFT);
}

#define bio_data_dir(bio) ((bio)->rw & 1)
#define bio_sectors(bio) ((bio)->size >> 9)
#define bio_empty_barrier(bio) (bio_rw_flagged(bio, BIO_RW_BARRIER) && !bio_has_data(bio) && \
				 !bio_rw_flagged(bio, BIO_RW_DISCARD))
#define bio_iovec_idx(bio, idx) (&((bio)->vecs[(idx)]))
#define bio_iovec(bio) bio_iovec_idx((bio), (bio)->vec_index)
#define bio_page(bio) bio_iovec((bio))->bv_page
#define bio_offset(bio) bio_iovec((bio))->bv_offset
#define bio_cur_bytes(bio) ((bio)->vec_count ? bio_iovec(bio)->bv_len : (bio)->size)
#define bio_for_each_segment(bvl, bio, i) \
	for (i = (bio)->vec_index, bvl = bio_iovec_idx((bio), (i)); i < (bio)->vec_count; bvl++, i++)

static inline bool bio_has_data(const bio *b) { return b && b->vecs != nullptr; }
static inline bool bio_discard(const bio *b) { return bio_rw_flagged(b, BIO_RW_DISCARD); }
static inline sector_t bio_end_sector(const bio *b) { return b->sector + bio_sectors(b); }

// A bio split in two halves that completes its parent once both and the
// splitter have released it.
// The vectors that live right behind a bio from a set or bio_kmalloc.
static inline bvec *bio_inline_vecs(bio *b) { return (bvec *)(b + 1); }

struct bio_pair {
	bio bio1, bio2;
	bvec bv1, bv2;
	atomic_t cnt;
	int error;
};

struct bio_set {
	kmem_cache *bio_slab;
	unsigned int front_pad;
	mempool *bio_pool;
	mempool *bvec_pool;
};

struct biovec_slab {
	int nr_vecs;
	const char *name;
	kmem_cache *slab;
};

#define BIOVEC_NR_POOLS 6
#define BIO_MAX_PAGES 256
#define BIO_INLINE_VECS 4
#define BIO_KMALLOC_MAX_VECS 1024

// A caller's I/O vector for the mapping helpers; the same 16 bytes as the
// SCSI generic interface's, which leaves its own out where both are seen.
#ifndef VORIX_SG_IOVEC_DEFINED
#define VORIX_SG_IOVEC_DEFINED
struct sg_iovec {
	void *iov_base;
	u64 iov_len;
};
#endif

__BEGIN_C
extern bio_set *fs_bio_set;
extern biovec_slab bvec_slabs[BIOVEC_NR_POOLS];

// Null when the set (or, without sleeping, a vector array) runs dry.
bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, bio_set *bs);
bvec *bvec_alloc_bs(gfp_t gfp_mask, int nr, unsigned long *idx, bio_set *bs);
void bvec_free_bs(bio_set *bs, bvec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);
void bio_free(bio *b, bio_set *bs);
bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs);
bio *bio_kmalloc(gfp_t gfp_mask, int nr_iovecs);
void bio_init(bio *b);
static inline void bio_get(bio *b) { atomic_inc(&b->refcount); }
void bio_put(bio *b);
// Before a read into user pages is submitted (process context).
void bio_set_pages_dirty(bio *b);
// At its completion (any context): releases the pages and puts the bio,
// the pages not yet dirty by a work item.
void bio_check_pages_dirty(bio *b);
bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
void bioset_free(bio_set *bs);
// Any context; the callback owns what comes next.
void bio_endio(bio *b, int error);
int bio_get_nr_vecs(bdev *bd);
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_add_pc_page(blkdev_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_phys_segments(blkdev_queue *q, bio *b);
void zero_fill_bio(bio *b);
sector_t bio_sector_offset(bio *b, unsigned short index, unsigned int offset);
void __bio_clone(bio *dst, bio *src);
bio *bio_clone(bio *src, gfp_t gfp_mask);
bio_pair *bio_split(bio *bi, int first_sectors);
void bio_pair_release(bio_pair *bp);
// Error pointers: -EINVAL, -ENOMEM.
bio *bio_map_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
bio *bio_copy_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
// Pass-through mapping of user buffers; error pointers: -EINVAL,
// -ENOMEM, -EFAULT. The mapped bio holds an extra reference until it is
// unmapped.
bio *bio_map_user_iov(blkdev_queue *q, bdev *bd, sg_iovec *iov, int iov_count, int write_to_vm, gfp_t gfp_mask);
bio *bio_map_user(blkdev_queue *q, bdev *bd, unsigned long uaddr, unsigned int len, int write_to_vm, gfp_t gfp_mask);
void bio_unmap_user(bio *b);
// A caller's reserved pages for copied pass-through data (the generic SCSI
// device's reserve buffer): pages of 2^page_order pages each, used from
// offset on; null_mapped means the data is never copied back to the user;
// from_user fills the pages from the user's buffer also for a read (the
// device gets the caller's data and returns its own in the same buffer).
struct rq_map_data {
	struct page **pages;
	int page_order;
	int nr_entries;
	unsigned long offset;
	int null_mapped;
	int from_user;
};
bio *bio_copy_user_iov(blkdev_queue *q, rq_map_data *map_data, sg_iovec *iov, int iov_count, int write_to_vm,
		       gfp_t gfp_mask);
bio *bio_copy_user(blkdev_queue *q, rq_map_data *map_data, unsigned long uaddr, unsigned int len, int write_to_vm,
		   gfp_t gfp_mask);
// 0 or -EFAULT.
[[nodiscard]] int bio_uncopy_user(bio *b);
int init_bio(void);
__END_C
