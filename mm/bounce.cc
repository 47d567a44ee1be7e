// Bounce buffers: a device that reaches only low memory gets a copy of a
// request whose unreachable pages are replaced by pages from a pool it
// can reach; data is copied in for writes and out for reads.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/gfp.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/vmstat.h"

#define ISA_POOL_SIZE 16

static mempool_t *isa_page_pool;
// The general pool: there is no high memory, so no queue ever needs it.
static mempool_t *page_pool;

static void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
	return mempool_alloc_pages(gfp_mask | GFP_DMA, data);
}

extern "C" int init_emergency_isa_pool(void)
{
	if (isa_page_pool)
		return 0;
	isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, (void *)0);
	BUG_ON(!isa_page_pool);
	printk("isa bounce pool size: %d pages\n", ISA_POOL_SIZE);
	return 0;
}

// A read completed: the data goes back into the caller's pages. Every
// segment: a completion in parts has moved the copy's index past the
// earlier ones, and its offsets and lengths; the caller's are whole.
static void copy_to_high_bio_irq(bio *to, bio *from)
{
	for (unsigned i = 0; i < to->vec_count; i++) {
		bvec *tovec = to->vecs + i, *fromvec = from->vecs + i;
		if (tovec->bv_page == fromvec->bv_page)
			continue;
		memcpy((char *)page_address(tovec->bv_page) + tovec->bv_offset,
		       (char *)page_address(fromvec->bv_page) + tovec->bv_offset, tovec->bv_len);
	}
}

static void bounce_end_io(bio *b, mempool_t *pool, int err)
{
	bio *bio_orig = (bio *)b->private_data;
	if (test_bit(BIO_EOPNOTSUPP, &b->flags))
		set_bit(BIO_EOPNOTSUPP, &bio_orig->flags);
	for (unsigned i = 0; i < b->vec_count; i++) {
		bvec *bv = b->vecs + i, *org_vec = bio_orig->vecs + i;
		if (bv->bv_page == org_vec->bv_page)
			continue;
		dec_zone_page_state(bv->bv_page, NR_BOUNCE);
		mempool_free(bv->bv_page, pool);
	}
	bio_endio(bio_orig, err);
	bio_put(b);
}

static void __bounce_end_io_read(bio *b, mempool_t *pool, int err)
{
	bio *bio_orig = (bio *)b->private_data;
	if (test_bit(BIO_UPTODATE, &b->flags))
		copy_to_high_bio_irq(bio_orig, b);
	bounce_end_io(b, pool, err);
}

extern "C" {
void bounce_end_io_write(bio *b, int err) { bounce_end_io(b, page_pool, err); }
void bounce_end_io_write_isa(bio *b, int err) { bounce_end_io(b, isa_page_pool, err); }
void bounce_end_io_read(bio *b, int err) { __bounce_end_io_read(b, page_pool, err); }
void bounce_end_io_read_isa(bio *b, int err) { __bounce_end_io_read(b, isa_page_pool, err); }
}

static void __blk_queue_bounce(blkdev_queue *q, bio **bio_orig, mempool_t *pool)
{
	bio *orig = *bio_orig, *b = nullptr;
	int rw = (int)bio_data_dir(orig);

	for (unsigned i = orig->vec_index; i < orig->vec_count; i++) {
		bvec *from = orig->vecs + i;
		if (page_to_pfn(from->bv_page) <= q->limits.bounce_pfn)
			continue;
		if (!b) {
			b = bio_alloc(GFP_NOIO, orig->vec_count);
			memset(b->vecs, 0, sizeof(bvec) * orig->vec_count);
		}
		bvec *to = b->vecs + i;
		to->bv_page = (page *)mempool_alloc(pool, q->bounce_gfp);
		to->bv_len = from->bv_len;
		to->bv_offset = from->bv_offset;
		inc_zone_page_state(to->bv_page, NR_BOUNCE);
		if (rw == WRITE)
			memcpy((char *)page_address(to->bv_page) + to->bv_offset,
			       (char *)page_address(from->bv_page) + from->bv_offset, to->bv_len);
	}
	if (!b)
		return;

	// The reachable segments are shared with the caller's request.
	for (unsigned i = 0; i < orig->vec_count; i++) {
		bvec *to = b->vecs + i;
		if (!to->bv_page) {
			to->bv_page = orig->vecs[i].bv_page;
			to->bv_len = orig->vecs[i].bv_len;
			to->bv_offset = orig->vecs[i].bv_offset;
		}
	}
	b->bdev = orig->bdev;
	b->flags |= 1UL << BIO_BOUNCED;
	b->sector = orig->sector;
	b->rw = orig->rw;
	b->vec_count = orig->vec_count;
	b->vec_index = orig->vec_index;
	b->size = orig->size;
	if (pool == page_pool)
		b->end_io = rw == WRITE ? bounce_end_io_write : bounce_end_io_read;
	else
		b->end_io = rw == WRITE ? bounce_end_io_write_isa : bounce_end_io_read_isa;
	b->private_data = orig;
	*bio_orig = b;
}

extern "C" void blk_queue_bounce(blkdev_queue *q, bio **bio_orig)
{
	if (!bio_has_data(*bio_orig))
		return;
	mempool_t *pool;
	if (!(q->bounce_gfp & GFP_DMA)) {
		if (q->limits.bounce_pfn >= blk_max_pfn)
			return;
		pool = page_pool;
		if (!pool)
			return;
	} else {
		BUG_ON(!isa_page_pool);
		pool = isa_page_pool;
	}
	__blk_queue_bounce(q, bio_orig, pool);
}
