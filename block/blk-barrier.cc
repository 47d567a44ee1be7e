// Ordered writes: a barrier request is carried out as a sequence of proxy
// requests embedded in the queue (pre-flush, the barrier write, post-flush)
// after the queue has drained or under ordered tags, as the device's
// ordered mode says; and the synchronous flush and discard calls.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "block/blk.h"

int blk_queue_ordered(blkdev_queue *q, unsigned int ordered, prepare_flush_fn_t *prepare_flush_fn)
{
	if (!prepare_flush_fn && (ordered & (QUEUE_ORDERED_DO_PREFLUSH | QUEUE_ORDERED_DO_POSTFLUSH))) {
		printk(KERN_ERR "%s: prepare_flush_fn required\n", "blk_queue_ordered");
		return -EINVAL;
	}
	if (ordered != QUEUE_ORDERED_NONE && ordered != QUEUE_ORDERED_DRAIN &&
	    ordered != QUEUE_ORDERED_DRAIN_FLUSH && ordered != QUEUE_ORDERED_DRAIN_FUA &&
	    ordered != QUEUE_ORDERED_TAG && ordered != QUEUE_ORDERED_TAG_FLUSH && ordered != QUEUE_ORDERED_TAG_FUA) {
		printk(KERN_ERR "blk_queue_ordered: bad value %d\n", ordered);
		return -EINVAL;
	}
	// A driver may change the mode while barriers are queued (a disk's cache
	// mode read again); a sequence under way keeps the mode it started with
	// and the next one takes the new mode up.
	spin_lock_irq(q->queue_lock);
	if (!q->ordseq)
		q->ordered = ordered;
	q->next_ordered = ordered;
	q->prepare_flush_fn = prepare_flush_fn;
	spin_unlock_irq(q->queue_lock);
	return 0;
}

unsigned int blk_ordered_cur_seq(blkdev_queue *q)
{
	if (!q->ordseq)
		return 0;
	return 1U << __builtin_ctz(~q->ordseq);
}

unsigned int blk_ordered_req_seq(request *rq)
{
	blkdev_queue *q = rq->q;
	blk_queue_lock_held(q);
	BUG_ON(q->ordseq == 0);
	if (rq == &q->pre_flush_rq)
		return QUEUE_ORDSEQ_PREFLUSH;
	if (rq == &q->bar_rq)
		return QUEUE_ORDSEQ_BAR;
	if (rq == &q->post_flush_rq)
		return QUEUE_ORDSEQ_POSTFLUSH;
	// Others than file-system requests are never held back.
	if (!blk_fs_request(rq))
		return QUEUE_ORDSEQ_DRAIN;
	// Requests of the barrier's colour were queued before it.
	if ((rq->cmd_flags & REQ_ORDERED_COLOR) == (q->orig_bar_rq->cmd_flags & REQ_ORDERED_COLOR))
		return QUEUE_ORDSEQ_DRAIN;
	return QUEUE_ORDSEQ_DONE;
}

bool blk_ordered_complete_seq(blkdev_queue *q, unsigned int seq, int error)
{
	if (error && !q->ordered_error)
		q->ordered_error = error;
	BUG_ON(q->ordseq & seq);
	q->ordseq |= seq;
	if (blk_ordered_cur_seq(q) != QUEUE_ORDSEQ_DONE)
		return false;
	// The sequence is done: the barrier completes with its first error.
	q->ordseq = 0;
	request *rq = q->orig_bar_rq;
	__blk_end_request_all(rq, q->ordered_error);
	return true;
}

static void pre_flush_end_io(request *rq, int error) __requires(rq->q->queue_lock)
{
	elv_completed_request(rq->q, rq);
	blk_ordered_complete_seq(rq->q, QUEUE_ORDSEQ_PREFLUSH, error);
}

static void bar_end_io(request *rq, int error) __requires(rq->q->queue_lock)
{
	elv_completed_request(rq->q, rq);
	blk_ordered_complete_seq(rq->q, QUEUE_ORDSEQ_BAR, error);
}

static void post_flush_end_io(request *rq, int error) __requires(rq->q->queue_lock)
{
	elv_completed_request(rq->q, rq);
	blk_ordered_complete_seq(rq->q, QUEUE_ORDSEQ_POSTFLUSH, error);
}

static void queue_flush(blkdev_queue *q, unsigned int which) __requires(q->queue_lock)
{
	request *rq;
	rq_end_io_fn_t *end_io;
	if (which == QUEUE_ORDERED_DO_PREFLUSH) {
		rq = &q->pre_flush_rq;
		end_io = pre_flush_end_io;
	} else {
		rq = &q->post_flush_rq;
		end_io = post_flush_end_io;
	}
	blk_rq_init(q, rq);
	rq->cmd_flags = REQ_HARDBARRIER;
	rq->rq_disk = q->bar_rq.rq_disk;
	rq->end_io = end_io;
	q->prepare_flush_fn(q, rq);
	elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
}

static bool start_ordered(blkdev_queue *q, request **rqp) __requires(q->queue_lock)
{
	request *rq = *rqp;
	unsigned int skip = 0;

	q->ordered_error = 0;
	q->ordered = q->next_ordered;
	q->ordseq |= QUEUE_ORDSEQ_STARTED;

	// An empty barrier has no write to carry a tag: it drains instead.
	if (!blk_rq_sectors(rq)) {
		q->ordered &= ~(QUEUE_ORDERED_DO_BAR | QUEUE_ORDERED_DO_POSTFLUSH);
		if ((q->ordered & QUEUE_ORDERED_BY_TAG) && !(q->ordered & QUEUE_ORDERED_DO_PREFLUSH)) {
			q->ordered &= ~QUEUE_ORDERED_BY_TAG;
			q->ordered |= QUEUE_ORDERED_BY_DRAIN;
		}
	}

	// The barrier is counted in flight from here on.
	blk_dequeue_request(rq);
	q->orig_bar_rq = rq;
	rq = nullptr;

	// Proxies go to the head of the dispatch list in reverse order.
	if (q->ordered & QUEUE_ORDERED_DO_POSTFLUSH) {
		q->bar_rq.rq_disk = q->orig_bar_rq->rq_disk;
		queue_flush(q, QUEUE_ORDERED_DO_POSTFLUSH);
		rq = &q->post_flush_rq;
	} else {
		skip |= QUEUE_ORDSEQ_POSTFLUSH;
	}
	if (q->ordered & QUEUE_ORDERED_DO_BAR) {
		rq = &q->bar_rq;
		blk_rq_init(q, rq);
		if (bio_data_dir(q->orig_bar_rq->bio) == WRITE)
			rq->cmd_flags |= REQ_WRITE;
		if (q->ordered & QUEUE_ORDERED_DO_FUA)
			rq->cmd_flags |= REQ_FUA;
		init_request_from_bio(rq, q->orig_bar_rq->bio);
		rq->end_io = bar_end_io;
		elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
	} else {
		skip |= QUEUE_ORDSEQ_BAR;
	}
	if (q->ordered & QUEUE_ORDERED_DO_PREFLUSH) {
		q->bar_rq.rq_disk = q->orig_bar_rq->rq_disk;
		queue_flush(q, QUEUE_ORDERED_DO_PREFLUSH);
		rq = &q->pre_flush_rq;
	} else {
		skip |= QUEUE_ORDSEQ_PREFLUSH;
	}
	if ((q->ordered & QUEUE_ORDERED_BY_DRAIN) && (q->in_flight[0] + q->in_flight[1]))
		rq = nullptr;
	else
		skip |= QUEUE_ORDSEQ_DRAIN;
	*rqp = rq;
	// Nothing left to do finishes the sequence at once.
	return !blk_ordered_complete_seq(q, skip, 0);
}

bool blk_do_ordered(blkdev_queue *q, request **rqp)
{
	request *rq = *rqp;
	const bool is_barrier = blk_fs_request(rq) && blk_barrier_rq(rq);

	if (!q->ordseq) {
		if (!is_barrier)
			return true;
		if (q->next_ordered != QUEUE_ORDERED_NONE)
			return start_ordered(q, rqp);
		// The device cannot order writes.
		blk_dequeue_request(rq);
		__blk_end_request_all(rq, -EOPNOTSUPP);
		*rqp = nullptr;
		return false;
	}
	if (!blk_fs_request(rq) && rq != &q->pre_flush_rq && rq != &q->post_flush_rq)
		return true;
	if (q->ordered & QUEUE_ORDERED_BY_TAG) {
		// Ordered tags: only a later barrier waits.
		if (is_barrier && rq != &q->bar_rq)
			*rqp = nullptr;
	} else {
		unsigned int cur = blk_ordered_cur_seq(q), seq = blk_ordered_req_seq(rq);
		WARN_ON_AT(seq < cur, "block/blk-barrier", __LINE__);
		if (seq > cur)
			*rqp = nullptr;
	}
	return true;
}

static void bio_end_empty_barrier(bio *b, int err)
{
	if (err) {
		if (err == -EOPNOTSUPP)
			b->flags |= 1UL << BIO_EOPNOTSUPP;
		b->flags &= ~(1UL << BIO_UPTODATE);
	}
	if (b->private_data)
		complete((completion *)b->private_data);
}

int blkdev_issue_flush(bdev *bd, sector_t *error_sector)
{
	completion wait;
	if (!bd->bd_disk)
		return -ENXIO;
	blkdev_queue *q = bdev_get_queue(bd);
	if (!q)
		return -ENXIO;
	bio *b = bio_alloc(GFP_KERNEL, 0);
	init_completion(&wait);
	b->end_io = bio_end_empty_barrier;
	b->private_data = &wait;
	b->bdev = bd;
	submit_bio(WRITE_BARRIER, b);
	wait_for_completion(&wait);
	if (error_sector)
		*error_sector = b->sector;
	int ret = 0;
	if (bio_flagged(b, BIO_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	else if (!bio_flagged(b, BIO_UPTODATE))
		ret = -EIO;
	bio_put(b);
	return ret;
}

static void blkdev_discard_end_io(bio *b, int err)
{
	if (err) {
		if (err == -EOPNOTSUPP)
			b->flags |= 1UL << BIO_EOPNOTSUPP;
		b->flags &= ~(1UL << BIO_UPTODATE);
	}
	if (b->private_data)
		complete((completion *)b->private_data);
	__free_page(b->vecs[0].bv_page);
	bio_put(b);
}

int blkdev_issue_discard(bdev *bd, sector_t sector, sector_t nr_sects, gfp_t gfp_mask, int flags)
{
	completion wait;
	blkdev_queue *q = bdev_get_queue(bd);
	int type = (flags & DISCARD_FL_BARRIER) ? (WRITE | (1 << BIO_RW_DISCARD) | (1 << BIO_RW_BARRIER))
						 : (WRITE | (1 << BIO_RW_DISCARD));
	unsigned int max_discard_sectors;
	int ret = 0;

	if (!q)
		return -ENXIO;
	if (!blk_queue_discard(q))
		return -EOPNOTSUPP;
	// The largest chunk whose byte size fits 32 bits.
	max_discard_sectors = q->limits.max_discard_sectors < 0x7fffffU ? q->limits.max_discard_sectors : 0x7fffffU;
	while (nr_sects && !ret) {
		bio *b = bio_alloc(gfp_mask, 1);
		if (!b)
			return -ENOMEM;
		b->end_io = blkdev_discard_end_io;
		b->bdev = bd;
		b->sector = sector;
		if (flags & DISCARD_FL_WAIT) {
			init_completion(&wait);
			b->private_data = &wait;
		}
		page *pg = alloc_page(gfp_mask | __GFP_ZERO);
		if (!pg) {
			bio_put(b);
			return -ENOMEM;
		}
		if (bio_add_pc_page(q, b, pg, queue_logical_block_size(q), 0) < queue_logical_block_size(q)) {
			__free_page(pg);
			bio_put(b);
			return -ENOMEM;
		}
		// A discard covers more than the payload it carries.
		sector_t chunk = nr_sects < max_discard_sectors ? nr_sects : max_discard_sectors;
		b->size = chunk << 9;
		nr_sects -= chunk;
		sector += chunk;
		bio_get(b);
		submit_bio(type, b);
		if (flags & DISCARD_FL_WAIT)
			wait_for_completion(&wait);
		if (bio_flagged(b, BIO_EOPNOTSUPP))
			ret = -EOPNOTSUPP;
		else if (!bio_flagged(b, BIO_UPTODATE))
			ret = -EIO;
		bio_put(b);
	}
	return ret;
}
