// Physical segment counting under a queue's limits, the bio-to-request and
// request-to-request merge decisions, and scatter-gather tables.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/ioprio.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/string.h"
#include "asm/page.h"
#include "block/blk.h"

// Decides whether bios and requests may be joined, and turns a finished request into a
// scatter-gather table. Counting comes first: __blk_recalc_rq_segments walks the vectors and
// leaves the first and last segment sizes in the bios, where the merge tests read them. The ll_
// functions check a queue's size and segment limits and update the request's count, and
// attempt_merge then splices two neighbouring requests under the queue lock. blk_rq_map_sg applies
// the same joining rules when it fills the table.
static unsigned long bv_phys(const bvec *bv) { return (page_to_pfn(bv->bv_page) << PAGE_SHIFT) + bv->bv_offset; }

static bool page_is_high(blkdev_queue *q, const bvec *bv) { return page_to_pfn(bv->bv_page) > q->limits.bounce_pfn; }

// Whether c continues p's memory without crossing a boundary window.
static bool biovec_mergeable(blkdev_queue *q, const bvec *p, const bvec *c)
{
	if (bv_phys(p) + p->bv_len != bv_phys(c))
		return false;
	unsigned long mask = q->limits.seg_boundary_mask;
	// Setting the mask bits gives the last address of a window. With mask 0xffff, p at 0x1f000 and
	// c ending at 0x207ff give 0x1ffff and 0x2ffff, so they stay apart; the -1 lets c end exactly
	// on a window's last byte.
	return (bv_phys(p) | mask) == ((bv_phys(c) + c->bv_len - 1) | mask);
}

// Counts segments over the whole chain from b, joining across bio borders. Three adjoining
// 4096-byte vectors and a distant fourth give 2 segments, with front size 12288 and back size
// 4096, if the limits allow it.
static unsigned int __blk_recalc_rq_segments(blkdev_queue *q, bio *b)
{
	unsigned int seg_size = 0, nr_phys_segs = 0;
	bvec *bv, *bvprv = nullptr;
	bio *fbio = b, *bbio = nullptr;
	bool cluster = q->limits.cluster;
	// highprv starts true so that the first vector opens a segment before bvprv, still null, could
	// be read.
	bool high, highprv = true;
	int i;

	if (!b)
		return 0;
	for (; b; b = b->next) {
		bio_for_each_segment(bv, b, i) {
			// A page above the bounce limit may be replaced later, so
			// it and the vector after it always start new segments.
			high = page_is_high(q, bv);
			if (high || highprv)
				goto new_segment;
			if (cluster) {
				if (seg_size + bv->bv_len > q->limits.max_segment_size)
					goto new_segment;
				if (!biovec_mergeable(q, bvprv, bv))
					goto new_segment;
				seg_size += bv->bv_len;
				bvprv = bv;
				continue;
			}
new_segment:
			// The first segment has just closed, perhaps after spanning several bios; its size is
			// kept in the first bio.
			if (nr_phys_segs == 1 && seg_size > fbio->seg_front_size)
				fbio->seg_front_size = seg_size;
			nr_phys_segs++;
			bvprv = bv;
			seg_size = bv->bv_len;
			highprv = high;
		}
		bbio = b;
	}
	if (nr_phys_segs == 1 && seg_size > fbio->seg_front_size)
		fbio->seg_front_size = seg_size;
	if (bbio && seg_size > bbio->seg_back_size)
		bbio->seg_back_size = seg_size;
	return nr_phys_segs;
}

void blk_recalc_rq_segments(request *rq) { rq->nr_phys_segments = __blk_recalc_rq_segments(rq->q, rq->bio); }

// Unlinks b for the count, so that bios chained behind it don't add to its own number, then
// restores the link.
void blk_recount_segments(blkdev_queue *q, bio *b)
{
	bio *nxt = b->next;
	b->next = nullptr;
	b->phys_segments = __blk_recalc_rq_segments(q, b);
	b->next = nxt;
	b->flags |= 1UL << BIO_SEG_VALID;
}

// Tells whether the last segment of b and the first of nxt would form one. It relies on the sizes
// stored by an earlier count.
static bool blk_phys_contig_segment(blkdev_queue *q, bio *b, bio *nxt)
{
	if (!q->limits.cluster)
		return false;
	if (b->seg_back_size + nxt->seg_front_size > q->limits.max_segment_size)
		return false;
	if (!bio_has_data(b))
		return true;
	bvec *last = &b->vecs[b->vec_count - 1];
	bvec *first = bio_iovec(nxt);
	return biovec_mergeable(q, last, first);
}

// A request that takes no more merges stops being the merge hint. The
// hint changes under the queue lock; a request still being built
// (blk_rq_append_bio, without the lock) is never the hint, so there the
// test only reads it, which the analysis cannot tell apart.
static int refuse_merge(blkdev_queue *q, request *req) __no_lock_analysis
{
	req->cmd_flags |= REQ_NOMERGE;
	if (req == q->last_merge)
		q->last_merge = nullptr;
	return 0;
}

// Adds the bio's segments whole, even if its first one continues the request's last, so the count
// may exceed what blk_rq_map_sg produces. With a limit of 128, a request at 126 takes a bio of 2
// but refuses one of 3.
static int ll_new_hw_segment(blkdev_queue *q, request *req, bio *b)
{
	int nr_phys_segs = bio_phys_segments(q, b);
	if (req->nr_phys_segments + nr_phys_segs > q->limits.max_hw_segments ||
	    req->nr_phys_segments + nr_phys_segs > q->limits.max_phys_segments)
		return refuse_merge(q, req);
	req->nr_phys_segments += nr_phys_segs;
	return 1;
}

static unsigned int merge_limit(blkdev_queue *q, request *req)
{
	return blk_pc_request(req) ? q->limits.max_hw_sectors : q->limits.max_sectors;
}

// Only checks and counts; linking b is left to the caller, as in blk_rq_append_bio.
int ll_back_merge_fn(blkdev_queue *q, request *req, bio *b)
{
	if (blk_rq_sectors(req) + bio_sectors(b) > merge_limit(q, req))
		return refuse_merge(q, req);
	if (!bio_flagged(req->bio_tail, BIO_SEG_VALID))
		blk_recount_segments(q, req->bio_tail);
	if (!bio_flagged(b, BIO_SEG_VALID))
		blk_recount_segments(q, b);
	return ll_new_hw_segment(q, req, b);
}

int ll_front_merge_fn(blkdev_queue *q, request *req, bio *b)
{
	if (blk_rq_sectors(req) + bio_sectors(b) > merge_limit(q, req))
		return refuse_merge(q, req);
	if (!bio_flagged(b, BIO_SEG_VALID))
		blk_recount_segments(q, b);
	if (!bio_flagged(req->bio, BIO_SEG_VALID))
		blk_recount_segments(q, req->bio);
	return ll_new_hw_segment(q, req, b);
}

static int ll_merge_requests_fn(blkdev_queue *q, request *req, request *next)
{
	int total_phys_segments;
	unsigned int seg_size = req->bio_tail->seg_back_size + next->bio->seg_front_size;

	if (blk_rq_sectors(req) + blk_rq_sectors(next) > q->limits.max_sectors)
		return 0;
	total_phys_segments = req->nr_phys_segments + next->nr_phys_segments;
	if (blk_phys_contig_segment(q, req->bio_tail, next->bio)) {
		// If req was a single segment, the joined one is now the front of the whole request;
		// likewise, a single-segment next makes it the back.
		if (req->nr_phys_segments == 1)
			req->bio->seg_front_size = seg_size;
		if (next->nr_phys_segments == 1)
			next->bio_tail->seg_back_size = seg_size;
		total_phys_segments--;
	}
	if (total_phys_segments > q->limits.max_phys_segments || total_phys_segments > q->limits.max_hw_segments)
		return 0;
	req->nr_phys_segments = total_phys_segments;
	return 1;
}

void blk_rq_set_mixed_merge(request *rq)
{
	unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	if (rq->cmd_flags & REQ_MIXED_MERGE)
		return;
	// From now on each bio carries its own fail-fast bits.
	for (bio *b = rq->bio; b; b = b->next) {
		WARN_ON_ONCE_AT((b->rw & REQ_FAILFAST_MASK) && (b->rw & REQ_FAILFAST_MASK) != ff,
				"block/blk-merge", __LINE__);
		b->rw |= ff;
	}
	rq->cmd_flags |= REQ_MIXED_MERGE;
}

// A merged request is put, not finished, so blk_account_io_done won't take it out of flight; this
// does.
static void blk_account_io_merge(request *req)
{
	if (req->rq_disk && (req->cmd_flags & REQ_IO_STAT) && (blk_fs_request(req) || blk_discard_rq(req))) {
		gendisk *disk = req->rq_disk;
		rcu_read_lock();
		disk_part *part = blk_rq_stat_part(req);
		part_round_stats(0, part);
		part->in_flight[rq_data_dir(req)]--;
		if (part->partno)
			disk->part0.in_flight[rq_data_dir(req)]--;
		rcu_read_unlock();
	}
}

static int attempt_merge(blkdev_queue *q, request *req, request *next) __requires(q->queue_lock)
{
	if (!rq_mergeable(req) || !rq_mergeable(next))
		return 0;
	// With req at sector 1000 and 8 sectors long, next must start at 1008.
	if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
		return 0;
	if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || next->special ||
	    req->special)
		return 0;
	// A discard carries no data; joined with a write, the driver would
	// see one of the two commands for both ranges.
	if (blk_discard_rq(req) != blk_discard_rq(next))
		return 0;
	// The last test, because on success it has already changed req's segment count; from here on
	// the merge must go through.
	if (!ll_merge_requests_fn(q, req, next))
		return 0;
	if (((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE) ||
	    (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
		// Done while the chains are still apart, so that each request's bits reach only its own
		// bios.
		blk_rq_set_mixed_merge(req);
		blk_rq_set_mixed_merge(next);
	}
	if (time_after(req->start_time, next->start_time))
		req->start_time = next->start_time;
	req->bio_tail->next = next->bio;
	req->bio_tail = next->bio_tail;
	req->data_len += blk_rq_bytes(next);
	elv_merge_requests(q, req, next);
	blk_account_io_merge(next);
	req->ioprio = ioprio_best(req->ioprio, next->ioprio);
	if (blk_rq_cpu_valid(next))
		req->completion_cpu = next->completion_cpu;
	// next no longer owns its bios.
	next->bio = nullptr;
	__blk_put_request(q, next);
	return 1;
}

int attempt_back_merge(blkdev_queue *q, request *rq)
{
	request *next = elv_latter_request(q, rq);
	return next ? attempt_merge(q, rq, next) : 0;
}

// Here rq is the later of the two, so on success it is the one put, and the caller must not go on
// using it.
int attempt_front_merge(blkdev_queue *q, request *rq)
{
	request *prev = elv_former_request(q, rq);
	return prev ? attempt_merge(q, prev, rq) : 0;
}

// The next entry to fill, through a chain link into the next chunk. A
// table left from a longer mapping must not end early.
static sg_entry *blk_sg_step(sg_entry *sg)
{
	sg->page_and_marks &= ~SG_END_MARK;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

// Returns the number of entries filled. The caller's table must have room for all segments,
// including one for the drain buffer if it is used.
int blk_rq_map_sg(blkdev_queue *q, request *rq, sg_entry *sglist)
{
	bvec *bv, *bvprv = nullptr;
	sg_entry *sg = nullptr;
	int nsegs = 0, i;
	bool cluster = q->limits.cluster;

	for (bio *b = rq->bio; b; b = b->next) {
		bio_for_each_segment(bv, b, i) {
			int nbytes = bv->bv_len;
			if (bvprv && cluster) {
				// sg is set whenever bvprv is, since the first vector takes the else branch and
				// opens an entry.
				if (sg->length + nbytes > q->limits.max_segment_size)
					goto new_segment;
				if (!biovec_mergeable(q, bvprv, bv))
					goto new_segment;
				sg->length += nbytes;
			} else {
new_segment:
				if (!sg) {
					sg = sglist;
				} else {
					sg = blk_sg_step(sg);
				}
				sg_set_page(sg, bv->bv_page, nbytes, bv->bv_offset);
				nsegs++;
			}
			bvprv = bv;
		}
	}
	if (unlikely(rq->cmd_flags & REQ_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
		// Rounds the length up to the pad unit: with mask 3 and 510 bytes, (3 & ~510) + 1 = 2,
		// making 512. An aligned length must skip this, as it would gain a full unit. The padding
		// is kept in extra_len, leaving the request's byte count alone.
		unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
		sg->length += pad_len;
		rq->extra_len += pad_len;
	}
	if (q->dma_drain_size && q->dma_drain_needed(rq)) {
		// Zeroed so that a write sends no leftover bytes from an earlier drain to the device.
		if (rq->cmd_flags & REQ_WRITE)
			memset(q->dma_drain_buffer, 0, q->dma_drain_size);
		sg = blk_sg_step(sg);
		sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
			    (unsigned int)((unsigned long)q->dma_drain_buffer & ~PAGE_MASK));
		nsegs++;
		rq->extra_len += q->dma_drain_size;
	}
	if (sg)
		sg_mark_end(sg);
	return nsegs;
}
