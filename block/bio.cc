// Bios and bio sets: the vector pools, sets that share caches of equal
// object size, page adding under a queue's limits, cloning, splitting,
// kernel-buffer mapping and completion.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/mutex.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "asm/page.h"
#include "asm/stacktrace.h"

#define BIO_BUG_ON(cond) BUG_ON(cond)

constinit biovec_slab bvec_slabs[BIOVEC_NR_POOLS] = {
	{1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},	   {16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr},  {128, "biovec-128", nullptr}, {256, "biovec-256", nullptr},
};
#define BIOVEC_MAX_IDX (BIOVEC_NR_POOLS - 1)

// Backs bio_alloc and bio_clone, whose bios return to it through bio_fs_destructor. Null until
// init_bio has run.
bio_set *fs_bio_set;
static mempool_t *bio_split_pool;

// One cache in the table, shared by the bio sets whose object size is equal; slab_ref counts those
// sets. A null slab marks an entry free for reuse. The table and its counters are used under
// bio_slab_lock.
struct bio_slab {
	kmem_cache *slab;
	unsigned int slab_ref;
	unsigned int slab_size;
	// Apart from the table, which moves when it grows: a cache keeps the
	// name it was made with. An entry keeps its name when it is reused.
	char *name;
};
#define BIO_SLAB_NAME_LEN 8
static DEFINE_MUTEX(bio_slab_lock);
static bio_slab *bio_slabs;
static unsigned int bio_slab_nr, bio_slab_max;

// Returns a cache for objects of sizeof(bio) + extra_size, taking a reference on a live cache of
// that size or making a new one in a free or appended entry. Null on failure. Each successful call
// is paired with one bio_put_slab.
static kmem_cache *bio_find_or_create_slab(unsigned int extra_size)
{
	unsigned int sz = sizeof(bio) + extra_size;
	kmem_cache *slab = nullptr;
	bio_slab *bslab = nullptr;
	unsigned int i, entry = ~0U;

	mutex_lock(&bio_slab_lock);
	for (i = 0; i < bio_slab_nr; i++) {
		bslab = &bio_slabs[i];
		if (!bslab->slab && entry == ~0U)
			entry = i;
		else if (bslab->slab_size == sz) {
			slab = bslab->slab;
			bslab->slab_ref++;
			break;
		}
	}
	if (slab)
		goto out;
	// The table doubles only when it is full and the scan found no free entry. If krealloc fails,
	// the old table is still valid and bio_slabs still points to it.
	if (bio_slab_nr == bio_slab_max && entry == ~0U) {
		unsigned int new_max = bio_slab_max << 1;
		auto *grown = (bio_slab *)krealloc(bio_slabs, new_max * sizeof(bio_slab), GFP_KERNEL);
		if (!grown)
			goto out;
		bio_slab_max = new_max;
		bio_slabs = grown;
	}
	if (entry == ~0U) {
		entry = bio_slab_nr++;
		// krealloc does not clear the added space. The nulls also leave the entry reusable if
		// making the name or the cache fails below.
		bio_slabs[entry].slab = nullptr;
		bio_slabs[entry].name = nullptr;
	}
	bslab = &bio_slabs[entry];
	if (!bslab->name) {
		bslab->name = (char *)kmalloc(BIO_SLAB_NAME_LEN, GFP_KERNEL);
		if (!bslab->name)
			goto out;
		snprintf(bslab->name, BIO_SLAB_NAME_LEN, "bio-%d", entry);
	}
	slab = kmem_cache_create(bslab->name, sz, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!slab)
		goto out;
	printk("bio: create slab <%s> at %d\n", bslab->name, entry);
	bslab->slab = slab;
	bslab->slab_ref = 1;
	bslab->slab_size = sz;
out:
	mutex_unlock(&bio_slab_lock);
	return slab;
}

// Finds the entry by cache pointer and destroys the cache when its last set lets go. The entry
// stays in the table with a null slab, so the indexes and names of the others do not shift.
static void bio_put_slab(bio_set *bs)
{
	bio_slab *bslab = nullptr;
	unsigned int i;

	mutex_lock(&bio_slab_lock);
	for (i = 0; i < bio_slab_nr; i++) {
		if (bs->bio_slab == bio_slabs[i].slab) {
			bslab = &bio_slabs[i];
			break;
		}
	}
	if (!bslab) {
		printk(KERN_ERR "bio: unable to find slab!\n");
		dump_stack();
		goto out;
	}
	if (WARN_ON_AT(!bslab->slab_ref, "block/bio", __LINE__))
		goto out;
	if (--bslab->slab_ref)
		goto out;
	kmem_cache_destroy(bslab->slab);
	bslab->slab = nullptr;
out:
	mutex_unlock(&bio_slab_lock);
}

unsigned int bvec_nr_vecs(unsigned short idx) { return bvec_slabs[idx].nr_vecs; }

// idx must be the index bvec_alloc_bs reported, not one worked out from the vector count: a small
// request may have been served from the set's pool.
void bvec_free_bs(bio_set *bs, bvec *bv, unsigned int idx)
{
	BIO_BUG_ON(idx >= BIOVEC_NR_POOLS);
	if (idx == BIOVEC_MAX_IDX)
		mempool_free(bv, bs->bvec_pool);
	else
		kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// Rounds nr up to a pool size and stores the pool's index in *idx: 20 vectors give index 3, an
// array of 64. Zero, or more than BIO_MAX_PAGES, returns null and leaves *idx alone. The largest
// size comes from the set's mempool, the others straight from their slab.
bvec *bvec_alloc_bs(gfp_t gfp_mask, int nr, unsigned long *idx, bio_set *bs)
{
	bvec *bvl;

	switch (nr) {
	case 1: *idx = 0; break;
	case 2 ... 4: *idx = 1; break;
	case 5 ... 16: *idx = 2; break;
	case 17 ... 64: *idx = 3; break;
	case 65 ... 128: *idx = 4; break;
	case 129 ... BIO_MAX_PAGES: *idx = 5; break;
	default: return nullptr;
	}
	if (*idx == BIOVEC_MAX_IDX) {
fallback:
		bvl = (bvec *)mempool_alloc(bs->bvec_pool, gfp_mask);
	} else {
		// The first try may neither sleep nor dip into emergency reserves, and fails quietly,
		// because a caller that can wait has the mempool to fall back on.
		gfp_t restricted = gfp_mask & ~(__GFP_WAIT | __GFP_IO);
		restricted |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
		bvl = (bvec *)kmem_cache_alloc(bvec_slabs[*idx].slab, restricted);
		if (unlikely(!bvl) && (gfp_mask & __GFP_WAIT)) {
			*idx = BIOVEC_MAX_IDX;
			// The array is now of the largest size, so the index had to change with it; otherwise
			// bvec_free_bs would hand a mempool element to the wrong slab. A caller that cannot
			// wait gets null instead.
			goto fallback;
		}
	}
	return bvl;
}

// Inline vectors are part of the bio's own object and go with it. The allocation began front_pad
// bytes before the bio, so that address, not b, returns to the pool.
void bio_free(bio *b, bio_set *bs)
{
	if (b->vecs && b->vecs != bio_inline_vecs(b))
		bvec_free_bs(bs, b->vecs, BIO_POOL_IDX(b));
	mempool_free((char *)b - bs->front_pad, bs->bio_pool);
}

static void bio_fs_destructor(bio *b) { bio_free(b, fs_bio_set); }

// Wipes the whole bio, including any destructor, end_io and pool index, so those must be set
// afterwards. The bio starts with one reference and counts as successful until an error clears
// BIO_UPTODATE.
void bio_init(bio *b)
{
	memset(b, 0, sizeof(*b));
	b->flags = 1UL << BIO_UPTODATE;
	b->completion_cpu = -1;
	atomic_set(&b->refcount, 1);
}

// Takes one object from the set's pool, laid out as front_pad bytes, the bio, then its inline
// vectors. With nr_iovecs of 0 the bio has no vector array at all. The destructor is left null,
// and the caller must set it before the last bio_put, which calls it unconditionally.
bio *bio_alloc_bioset(gfp_t gfp_mask, int nr_iovecs, bio_set *bs)
{
	unsigned long idx = BIO_POOL_NONE;
	bvec *bvl = nullptr;
	void *p = mempool_alloc(bs->bio_pool, gfp_mask);
	if (unlikely(!p))
		return nullptr;
	bio *b = (bio *)((char *)p + bs->front_pad);
	bio_init(b);
	if (unlikely(!nr_iovecs))
		goto out_set;
	if (nr_iovecs <= BIO_INLINE_VECS) {
		bvl = bio_inline_vecs(b);
		nr_iovecs = BIO_INLINE_VECS;
	} else {
		bvl = bvec_alloc_bs(gfp_mask, nr_iovecs, &idx, bs);
		if (unlikely(!bvl)) {
			mempool_free(p, bs->bio_pool);
			return nullptr;
		}
		// The bio may use the full array it was given, so max_vecs can exceed the number asked
		// for.
		nr_iovecs = bvec_nr_vecs(idx);
	}
out_set:
	// The pool index travels in the high bits of flags, where bio_free reads it back.
	// BIO_POOL_NONE stands for inline vectors or none.
	b->flags |= idx << BIO_POOL_OFFSET;
	b->max_vecs = nr_iovecs;
	b->vecs = bvl;
	return b;
}

bio *bio_alloc(gfp_t gfp_mask, int nr_iovecs)
{
	bio *b = bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set);
	if (b)
		b->destructor = bio_fs_destructor;
	return b;
}

static void bio_kmalloc_destructor(bio *b) { kfree(b); }

// Puts the bio and its vectors in one plain allocation outside any bio set, so a single kfree
// releases both. A count that is negative or above BIO_KMALLOC_MAX_VECS gives null; zero is
// allowed.
bio *bio_kmalloc(gfp_t gfp_mask, int nr_iovecs)
{
	if (nr_iovecs < 0 || nr_iovecs > BIO_KMALLOC_MAX_VECS)
		return nullptr;
	bio *b = (bio *)__kmalloc(sizeof(bio) + nr_iovecs * sizeof(bvec), gfp_mask);
	if (unlikely(!b))
		return nullptr;
	bio_init(b);
	b->flags |= BIO_POOL_NONE << BIO_POOL_OFFSET;
	b->max_vecs = nr_iovecs;
	b->vecs = bio_inline_vecs(b);
	b->destructor = bio_kmalloc_destructor;
	return b;
}

// The last reference runs the destructor, after which b must not be touched. Pages in the vectors
// are not released here; whoever added them does that.
void bio_put(bio *b)
{
	BIO_BUG_ON(!atomic_read(&b->refcount));
	if (atomic_dec_and_test(&b->refcount)) {
		b->next = nullptr;
		b->destructor(b);
	}
}

// Also cleans up a half-built set, hence the null checks. The pools go first because they hold
// objects from the cache that bio_put_slab may destroy.
void bioset_free(bio_set *bs)
{
	if (bs->bio_pool)
		mempool_destroy(bs->bio_pool);
	if (bs->bvec_pool)
		mempool_destroy(bs->bvec_pool);
	bio_put_slab(bs);
	kfree(bs);
}

bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad)
{
	unsigned int back_pad = BIO_INLINE_VECS * sizeof(bvec);
	bio_set *bs = (bio_set *)kzalloc(sizeof(*bs), GFP_KERNEL);
	if (!bs)
		return nullptr;
	bs->front_pad = front_pad;
	bs->bio_slab = bio_find_or_create_slab(front_pad + back_pad);
	// bioset_free cannot be used yet: bio_put_slab looks the cache up by pointer, and a null one
	// would match a free table entry.
	if (!bs->bio_slab) {
		kfree(bs);
		return nullptr;
	}
	bs->bio_pool = mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab, bs->bio_slab);
	if (!bs->bio_pool)
		goto bad;
	bs->bvec_pool = mempool_create(pool_size, mempool_alloc_slab, mempool_free_slab,
				       bvec_slabs[BIOVEC_MAX_IDX].slab);
	if (!bs->bvec_pool)
		goto bad;
	return bs;
bad:
	bioset_free(bs);
	return nullptr;
}

// Reports completion to end_io and drops no reference itself. An earlier failure sticks: with
// BIO_UPTODATE already clear, an error of 0 is passed on as -EIO.
void bio_endio(bio *b, int error)
{
	if (error)
		b->flags &= ~(1UL << BIO_UPTODATE);
	else if (!bio_flagged(b, BIO_UPTODATE))
		error = -EIO;
	if (b->end_io)
		b->end_io(b, error);
}

int bio_phys_segments(blkdev_queue *q, bio *b)
{
	if (unlikely(!bio_flagged(b, BIO_SEG_VALID)))
		blk_recount_segments(q, b);
	return b->phys_segments;
}

// Estimates how many pages a bio for this device can take: the sector limit in pages, cut to the
// smaller segment limit. With 4 KiB pages, 1024 sectors are 512 KiB, so 128 pages before the cut.
int bio_get_nr_vecs(bdev *bd)
{
	blkdev_queue *q = bdev_get_queue(bd);
	// In bytes a limit of 2 GiB or more does not fit an int.
	unsigned long nr_pages = (((unsigned long)q->limits.max_sectors << 9) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (nr_pages > q->limits.max_phys_segments)
		nr_pages = q->limits.max_phys_segments;
	if (nr_pages > q->limits.max_hw_segments)
		nr_pages = q->limits.max_hw_segments;
	return (int)nr_pages;
}

static unsigned long bvec_phys(const bvec *bv) { return (page_to_pfn(bv->bv_page) << PAGE_SHIFT) + bv->bv_offset; }

// Adds all of the piece or nothing: returns len, or 0 with the bio's size and vectors as they
// were. Callers compare the result with len to detect a refusal. No page reference is taken.
static int __bio_add_page(blkdev_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset,
			  unsigned int max_sectors)
{
	int retried_segments = 0;
	bvec *bv;

	if (unlikely(bio_flagged(b, BIO_CLONED)))
		return 0;
	if (((b->size + len) >> 9) > max_sectors)
		return 0;
	// A piece that continues the last vector's page extends that vector.
	if (b->vec_count > 0) {
		bvec *prev = &b->vecs[b->vec_count - 1];
		if (pg == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
			unsigned int prev_len = prev->bv_len;
			prev->bv_len += len;
			if (q->merge_bvec_fn) {
				// The driver is asked about the grown vector as if it were being added anew, so
				// its old bytes come off the size. With 4608 bytes in the bio, 512 of them in this
				// vector, adding 512 passes a size of 4096 and needs an answer of at least 1024.
				bvec_merge_data bvm = {
					.bi_bdev = b->bdev,
					.bi_sector = b->sector,
					.bi_size = b->size - prev_len,
					.bi_rw = b->rw,
				};
				if (q->merge_bvec_fn(q, &bvm, prev) < (int)prev->bv_len) {
					prev->bv_len -= len;
					return 0;
				}
			}
			goto done;
		}
	}
	// Checked only after the merge attempt, since a full bio can still extend its last vector.
	if (b->vec_count >= b->max_vecs)
		return 0;
	// phys_segments grows by one per vector and may overstate the truth where vectors are
	// physically adjacent. One recount can bring it below the limits; if it does not, the page is
	// refused.
	while (b->phys_segments >= q->limits.max_phys_segments ||
	       b->phys_segments >= q->limits.max_hw_segments) {
		if (retried_segments)
			return 0;
		retried_segments = 1;
		blk_recount_segments(q, b);
	}
	bv = &b->vecs[b->vec_count];
	bv->bv_page = pg;
	bv->bv_len = len;
	bv->bv_offset = offset;
	if (q->merge_bvec_fn) {
		bvec_merge_data bvm = {
			.bi_bdev = b->bdev,
			.bi_sector = b->sector,
			.bi_size = b->size,
			.bi_rw = b->rw,
		};
		if (q->merge_bvec_fn(q, &bvm, bv) < (int)len) {
			bv->bv_page = nullptr;
			bv->bv_len = 0;
			bv->bv_offset = 0;
			return 0;
		}
	}
	// The new vector starts where the last one ends in physical memory, so the two may form one
	// segment. Clearing the flag makes bio_phys_segments recount instead of trusting the simple
	// increment.
	if (b->vec_count && bvec_phys(bv - 1) + (bv - 1)->bv_len == bvec_phys(bv))
		b->flags &= ~(1UL << BIO_SEG_VALID);
	b->vec_count++;
	b->phys_segments++;
done:
	b->size += len;
	return len;
}

// For pass-through requests: bound by the hardware's sector limit, and the queue is passed in, so
// b->bdev may be null.
int bio_add_pc_page(blkdev_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset)
{
	return __bio_add_page(q, b, pg, len, offset, q->limits.max_hw_sectors);
}

// b->bdev must be set beforehand, as the queue and its limits come from it.
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset)
{
	blkdev_queue *q = bdev_get_queue(b->bdev);
	return __bio_add_page(q, b, pg, len, offset, queue_max_sectors(q));
}

void zero_fill_bio(bio *b)
{
	bvec *bv;
	int i;
	bio_for_each_segment(bv, b, i)
		memset((char *)page_address(bv->bv_page) + bv->bv_offset, 0, bv->bv_len);
}

// Distance from the first vector to a position, in the queue's logical blocks, or 512-byte units
// without a queue. The offset is within the page, so bv_offset is subtracted. With 512-byte
// blocks, a first vector of 4096 bytes and a second at offset 512, index 1 and offset 1536 give 8
// + 2 = 10. An index past the end means the last vector; an empty bio gives 0.
sector_t bio_sector_offset(bio *b, unsigned short index, unsigned int offset)
{
	unsigned int sector_sz = 512;
	if (b->bdev && bdev_get_queue(b->bdev))
		sector_sz = queue_logical_block_size(bdev_get_queue(b->bdev));
	sector_t sectors = 0;
	if (index >= b->vec_count)
		index = b->vec_count - 1;
	for (int i = 0; i < b->vec_count; i++) {
		bvec *bv = &b->vecs[i];
		if (i == index) {
			if (offset > bv->bv_offset)
				sectors += (offset - bv->bv_offset) / sector_sz;
			break;
		}
		sectors += bv->bv_len / sector_sz;
	}
	return sectors;
}

// Copies max_vecs entries, not vec_count, so dst needs room for all of src's array. The pages are
// shared without new references. end_io and private_data are not copied, and BIO_CLONED stops
// __bio_add_page from growing the copy.
void __bio_clone(bio *dst, bio *src)
{
	memcpy(dst->vecs, src->vecs, src->max_vecs * sizeof(bvec));
	dst->sector = src->sector;
	dst->bdev = src->bdev;
	dst->flags |= 1UL << BIO_CLONED;
	dst->rw = src->rw;
	dst->vec_count = src->vec_count;
	dst->size = src->size;
	dst->vec_index = src->vec_index;
}

bio *bio_clone(bio *src, gfp_t gfp_mask)
{
	bio *b = bio_alloc_bioset(gfp_mask, src->max_vecs, fs_bio_set);
	if (!b)
		return nullptr;
	b->destructor = bio_fs_destructor;
	__bio_clone(b, src);
	return b;
}

// Drops one of the pair's three references. The last one completes the original bio with the
// recorded error, then frees the pair to the pool kept in bio2.private_data. If both halves fail,
// the later error recorded is the one reported.
void bio_pair_release(bio_pair *bp)
{
	if (atomic_dec_and_test(&bp->cnt)) {
		bio *master = (bio *)bp->bio1.private_data;
		bio_endio(master, bp->error);
		mempool_free(bp, (mempool_t *)bp->bio2.private_data);
	}
}

static void bio_pair_end_1(bio *bi, int err)
{
	bio_pair *bp = container_of(bi, bio_pair, bio1);
	if (err)
		bp->error = err;
	bio_pair_release(bp);
}

static void bio_pair_end_2(bio *bi, int err)
{
	bio_pair *bp = container_of(bi, bio_pair, bio2);
	if (err)
		bp->error = err;
	bio_pair_release(bp);
}

// Splits a bio of exactly one vector, with first_sectors inside its length. Both halves point into
// the same page through their own vectors. For 16 sectors split at 6, bio1 covers 3072 bytes,
// while bio2 starts 6 sectors later with 5120 bytes and its vector offset moved on by 3072.
bio_pair *bio_split(bio *bi, int first_sectors)
{
	BUG_ON(bi->vec_count != 1 || bi->vec_index != 0);
	bio_pair *bp = (bio_pair *)mempool_alloc(bio_split_pool, GFP_NOIO);
	if (!bp)
		return nullptr;
	// One reference per half and one for the caller, who must call bio_pair_release after
	// submitting both. Without the third, the pair could be freed while the caller still uses it.
	atomic_set(&bp->cnt, 3);
	bp->error = 0;
	bp->bio1 = *bi;
	bp->bio2 = *bi;
	bp->bio2.sector += first_sectors;
	bp->bio2.size -= first_sectors << 9;
	bp->bio1.size = first_sectors << 9;
	bp->bv1 = bi->vecs[0];
	bp->bv2 = bi->vecs[0];
	bp->bv2.bv_offset += first_sectors << 9;
	bp->bv2.bv_len -= first_sectors << 9;
	bp->bv1.bv_len = first_sectors << 9;
	bp->bio1.vecs = &bp->bv1;
	bp->bio2.vecs = &bp->bv2;
	bp->bio1.max_vecs = 1;
	bp->bio2.max_vecs = 1;
	bp->bio1.end_io = bio_pair_end_1;
	bp->bio2.end_io = bio_pair_end_2;
	bp->bio1.private_data = bi;
	bp->bio2.private_data = bio_split_pool;
	return bp;
}

static void bio_map_kern_endio(bio *b, int) { bio_put(b); }

// Maps a kernel buffer in place, so it must be memory virt_to_page can translate and must outlive
// the I/O. With 4 KiB pages, 0x300 bytes starting at page offset 0xF00 take two vectors, of 0x100
// and 0x200 bytes. Returns an ERR_PTR on failure, never null.
bio *bio_map_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp_mask)
{
	unsigned long kaddr = (unsigned long)data;
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	const int nr_pages = end - start;
	int offset = (int)(kaddr & ~PAGE_MASK);

	bio *b = bio_kmalloc(gfp_mask, nr_pages);
	if (!b)
		return ERR_PTR(-ENOMEM);
	for (int i = 0; i < nr_pages; i++) {
		unsigned int bytes = PAGE_SIZE - offset;
		if (len <= 0)
			break;
		if (bytes > len)
			bytes = len;
		if (bio_add_pc_page(q, b, virt_to_page(data), bytes, offset) < (int)bytes)
			break;
		data = (char *)data + bytes;
		len -= bytes;
		offset = 0;
	}
	if (len) {
		// Partial kernel mappings are not supported.
		bio_put(b);
		return ERR_PTR(-EINVAL);
	}
	b->end_io = bio_map_kern_endio;
	return b;
}

// The saved vectors of a copied mapping, for the copy back.
struct bio_map_data {
	bvec *iovecs;
	int nr_vecs;
	void *kbuf;
};

// Works from the saved vectors, not b->vecs. A read is copied back whatever err says. Each page's
// data starts at offset 0, because bio_copy_kern added it there.
static void bio_copy_kern_endio(bio *b, int err)
{
	auto *bmd = (bio_map_data *)b->private_data;
	char *p = (char *)bmd->kbuf;
	for (int i = 0; i < bmd->nr_vecs; i++) {
		bvec *bv = &bmd->iovecs[i];
		char *addr = (char *)page_address(bv->bv_page);
		if (!bio_data_dir(b))
			memcpy(p, addr, bv->bv_len);
		__free_page(bv->bv_page);
		p += bv->bv_len;
	}
	kfree(bmd->iovecs);
	kfree(bmd);
	bio_put(b);
}

// Goes through freshly allocated pages, so the alignment of data does not matter: with 4 KiB
// pages, 5000 bytes become vectors of 4096 and 904. The buffer must stay valid until completion.
// The write bit in b->rw is not set here, yet the completion takes its direction from it, not from
// reading.
bio *bio_copy_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading)
{
	int nr_pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	auto *bmd = (bio_map_data *)kzalloc(sizeof(bio_map_data), gfp_mask);
	if (!bmd)
		return ERR_PTR(-ENOMEM);
	bmd->iovecs = (bvec *)kzalloc(sizeof(bvec) * (nr_pages ? nr_pages : 1), gfp_mask);
	bio *b = bmd->iovecs ? bio_kmalloc(gfp_mask, nr_pages) : nullptr;
	if (!b) {
		kfree(bmd->iovecs);
		kfree(bmd);
		return ERR_PTR(-ENOMEM);
	}
	unsigned int left = len;
	// The result when the queue's limits refuse a page; a failed page allocation replaces it with
	// -ENOMEM.
	int err = -EINVAL;
	while (left) {
		unsigned int bytes = left < PAGE_SIZE ? left : PAGE_SIZE;
		// A read the device leaves short copies whole pages back into the
		// buffer: zeroes, never what the page held before.
		page *pg = alloc_page(q->bounce_gfp | gfp_mask | (reading ? __GFP_ZERO : 0));
		if (!pg) {
			err = -ENOMEM;
			goto cleanup;
		}
		if (bio_add_pc_page(q, b, pg, bytes, 0) < (int)bytes) {
			__free_page(pg);
			break;
		}
		left -= bytes;
	}
	if (left)
		goto cleanup;
	memcpy(bmd->iovecs, b->vecs, sizeof(bvec) * b->vec_count);
	bmd->nr_vecs = b->vec_count;
	bmd->kbuf = data;
	if (!reading) {
		char *p = (char *)data;
		for (int i = 0; i < b->vec_count; i++) {
			memcpy(page_address(b->vecs[i].bv_page), p, b->vecs[i].bv_len);
			p += b->vecs[i].bv_len;
		}
	}
	b->private_data = bmd;
	b->end_io = bio_copy_kern_endio;
	return b;
cleanup:
	// The pages must go before bio_put, which frees the vectors that name them.
	for (int i = 0; i < b->vec_count; i++)
		__free_page(b->vecs[i].bv_page);
	bio_put(b);
	kfree(bmd->iovecs);
	kfree(bmd);
	return ERR_PTR(err);
}

// The order matters: bioset_create needs both the cache table and the largest vector slab, so
// these are set up first. Any failure here panics.
int init_bio(void)
{
	// Must not be zero, since the table grows by doubling.
	bio_slab_max = 2;
	bio_slab_nr = 0;
	bio_slabs = (bio_slab *)kzalloc(bio_slab_max * sizeof(bio_slab), GFP_KERNEL);
	if (!bio_slabs)
		panic("bio: can't allocate bios\n");
	for (int i = 0; i < BIOVEC_NR_POOLS; i++) {
		biovec_slab *bvs = &bvec_slabs[i];
		// bio_alloc_bioset serves requests this small from the inline vectors, so it never reaches
		// these slabs.
		if (bvs->nr_vecs <= BIO_INLINE_VECS) {
			bvs->slab = nullptr;
			continue;
		}
		bvs->slab = kmem_cache_create(bvs->name, bvs->nr_vecs * sizeof(bvec), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	}
	fs_bio_set = bioset_create(2, 0);
	if (!fs_bio_set)
		panic("bio: can't allocate bios\n");
	// mempool_kmalloc takes the element size through the pool's data pointer, hence the cast.
	bio_split_pool = mempool_create(2, mempool_kmalloc, mempool_kfree, (void *)sizeof(bio_pair));
	if (!bio_split_pool)
		panic("bio: can't create split pool\n");
	return 0;
}
subsys_initcall(init_bio);
