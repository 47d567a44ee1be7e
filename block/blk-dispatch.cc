// What a driver's request function calls: peeking at, starting and
// requeueing requests, completing them piecewise (which completes the bios
// they carry), finishing them, and the disk statistics these steps keep.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/writeback.h"
#include "block/blk.h"

// Set when a request was finished, so that a second completion by a
// confused driver is refused instead of freeing it twice.
#define REQ_ATOM_FINISHED 1

static disk_part *rq_part(request *rq)
{
	return disk_map_sector_rcu(rq->rq_disk, blk_rq_pos(rq));
}

// The partition that counted the request in flight; its sector may have
// left it since (a merge across a partition boundary, a partial
// completion). A partition deleted meanwhile is compared, never touched:
// the whole disk alone still counts the request. RCU read lock held.
disk_part *blk_rq_stat_part(request *rq)
{
	disk_part *part = rq->stat_part;
	gendisk *disk = rq->rq_disk;
	if (!part)
		return rq_part(rq);
	if (part == &disk->part0)
		return part;
	disk_part_table *ptbl = __atomic_load_n(&disk->part_tbl, __ATOMIC_CONSUME);
	if (ptbl) {
		for (int i = 1; i < ptbl->len; i++)
			if (__atomic_load_n(&ptbl->part[i], __ATOMIC_CONSUME) == part)
				return part;
	}
	return &disk->part0;
}

static bool blk_do_io_stat(request *rq)
{
	return rq->rq_disk && (rq->cmd_flags & REQ_IO_STAT) && (blk_fs_request(rq) || blk_discard_rq(rq));
}

static void part_inc_in_flight(disk_part *part, int rw)
{
	part->in_flight[rw]++;
	if (part->partno && part->disk)
		part->disk->part0.in_flight[rw]++;
}

static void part_dec_in_flight(disk_part *part, int rw)
{
	part->in_flight[rw]--;
	if (part->partno && part->disk)
		part->disk->part0.in_flight[rw]--;
}

// Completions add sectors outside the queue lock, from any processor, and
// bio-based drivers account without it: the adds are atomic.
#define part_stat_add(part, field, v)                                                           \
	do {                                                                                    \
		__atomic_fetch_add(&(part)->dkstats.field, (v), __ATOMIC_RELAXED);              \
		if ((part)->partno && (part)->disk)                                             \
			__atomic_fetch_add(&(part)->disk->part0.dkstats.field, (v), __ATOMIC_RELAXED); \
	} while (0)

void drive_stat_acct(request *rq, int new_io)
{
	int rw = rq_data_dir(rq);
	if (!blk_do_io_stat(rq))
		return;
	rcu_read_lock();
	disk_part *part = rq_part(rq);
	if (!new_io) {
		part_stat_add(part, merges[rw], 1);
	} else {
		part_round_stats(0, part);
		part_inc_in_flight(part, rw);
		rq->stat_part = part;
	}
	rcu_read_unlock();
}

void blk_account_bio(gendisk *disk, bio *b, unsigned long start)
{
	if (!disk || !disk->queue || !blk_queue_io_stat(disk->queue) || !b->size)
		return;
	int rw = bio_data_dir(b);
	rcu_read_lock();
	disk_part *part = disk_map_sector_rcu(disk, b->sector);
	part_round_stats(0, part);
	part_stat_add(part, ios[rw], 1);
	part_stat_add(part, sectors[rw], b->size >> 9);
	part_stat_add(part, ticks[rw], jiffies - start);
	rcu_read_unlock();
}

static void blk_account_io_completion(request *rq, unsigned int bytes)
{
	if (blk_do_io_stat(rq)) {
		rcu_read_lock();
		disk_part *part = rq_part(rq);
		part_stat_add(part, sectors[rq_data_dir(rq)], bytes >> 9);
		rcu_read_unlock();
	}
}

static void blk_account_io_done(request *rq)
{
	// The barrier proxy is not an I/O of its own.
	if (blk_do_io_stat(rq) && rq != &rq->q->bar_rq) {
		unsigned long duration = jiffies - rq->start_time;
		int rw = rq_data_dir(rq);
		rcu_read_lock();
		disk_part *part = blk_rq_stat_part(rq);
		part_stat_add(part, ios[rw], 1);
		part_stat_add(part, ticks[rw], duration);
		part_round_stats(0, part);
		part_dec_in_flight(part, rw);
		rcu_read_unlock();
	}
}

unsigned int blk_rq_cur_bytes(const request *rq)
{
	if (!rq->bio)
		return 0;
	return bio_cur_bytes(rq->bio);
}

void blk_dump_rq_flags(request *rq, const char *msg)
{
	printk(KERN_INFO "%s: dev %s: type=%x, flags=%x\n", msg, rq->rq_disk ? rq->rq_disk->disk_name : "?",
	       rq->cmd_type, rq->cmd_flags);
	printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq), blk_rq_sectors(rq),
	       blk_rq_cur_sectors(rq));
	printk(KERN_INFO "  bio %p, biotail %p, buffer %p, len %u\n", (void *)rq->bio, (void *)rq->bio_tail,
	       (void *)rq->buffer, blk_rq_bytes(rq));
	if (blk_pc_request(rq)) {
		printk(KERN_INFO "  cdb: ");
		for (int bit = 0; bit < 16; bit++)
			printk("%02x ", rq->cmd[bit]);
		printk("\n");
	}
}

// Dispatch.
void blk_dequeue_request(request *rq)
{
	blkdev_queue *q = rq->q;
	blk_queue_lock_held(q);
	BUG_ON(list_empty(&rq->queue_link));
	BUG_ON(!hlist_unhashed(&rq->hash_link));
	list_del_init(&rq->queue_link);
	// Counted in flight once the driver has seen it.
	if (blk_account_rq(rq)) {
		q->in_flight[rq_is_sync(rq)]++;
		if (!blk_queue_flag(q, QUEUE_FLAG_CQ) && q->in_flight[0] + q->in_flight[1] > 4)
			__atomic_fetch_or(&q->queue_flags, 1UL << QUEUE_FLAG_CQ, __ATOMIC_SEQ_CST);
	}
}

request *blk_peek_request(blkdev_queue *q)
{
	request *rq;
	int ret;

	for (;;) {
		rq = nullptr;
		while (!rq) {
			if (!list_empty(&q->queue_head)) {
				rq = list_entry(q->queue_head.next, request, queue_link);
				// False: the head was dealt with, look again; none:
				// the ordered sequence holds the queue back.
				if (!blk_do_ordered(q, &rq)) {
					rq = nullptr;
					continue;
				}
				if (!rq)
					return nullptr;
				break;
			}
			const elevator_ops *ops = blk_queue_dead(q) || !q->elevator ? nullptr : elv_ops(q->elevator);
			if (!ops || !ops->dispatch(q, 0))
				return nullptr;
		}

		if (!(rq->cmd_flags & REQ_STARTED)) {
			if (blk_sorted_rq(rq))
				elv_activate_rq(q, rq);
			// A request seen once is never passed by new ones.
			rq->cmd_flags |= REQ_STARTED;
		}
		if (!q->boundary_rq || q->boundary_rq == rq) {
			q->end_sector = rq_end_sector(rq);
			q->boundary_rq = nullptr;
		}
		if (rq->cmd_flags & REQ_DONTPREP)
			return rq;
		if (q->dma_drain_size && blk_rq_bytes(rq))
			rq->nr_phys_segments++;
		if (!q->prep_rq_fn)
			return rq;

		ret = q->prep_rq_fn(q, rq);
		if (ret == BLKPREP_OK)
			return rq;
		if (ret == BLKPREP_DEFER) {
			if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & REQ_DONTPREP))
				--rq->nr_phys_segments;
			return nullptr;
		}
		if (ret == BLKPREP_KILL) {
			rq->cmd_flags |= REQ_QUIET;
			blk_start_request(rq);
			__blk_end_request_all(rq, -EIO);
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
		return rq;
	}
}

void blk_start_request(request *req)
{
	blk_dequeue_request(req);
	req->resid_len = blk_rq_bytes(req);
	if (unlikely(blk_bidi_rq(req)))
		req->next_rq->resid_len = blk_rq_bytes(req->next_rq);
	blk_add_timer(req);
}

request *blk_fetch_request(blkdev_queue *q)
{
	request *rq = blk_peek_request(q);
	if (rq)
		blk_start_request(rq);
	return rq;
}

void blk_requeue_request(blkdev_queue *q, request *rq)
{
	blk_delete_timer(rq);
	blk_clear_rq_complete(rq);
	if (rq->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(q, rq);
	BUG_ON(!list_empty(&rq->queue_link));
	elv_requeue_request(q, rq);
}

// Completion.
static void req_bio_endio(request *rq, bio *b, unsigned int nbytes, int error)
{
	blkdev_queue *q = rq->q;
	if (&q->bar_rq != rq) {
		if (error)
			b->flags &= ~(1UL << BIO_UPTODATE);
		else if (!bio_flagged(b, BIO_UPTODATE))
			error = -EIO;
		if (unlikely(nbytes > b->size)) {
			printk(KERN_ERR "%s: want %u bytes done, %u left\n", "req_bio_endio", nbytes, b->size);
			nbytes = b->size;
		}
		if (unlikely(rq->cmd_flags & REQ_QUIET))
			b->flags |= 1UL << BIO_QUIET;
		b->size -= nbytes;
		b->sector += nbytes >> 9;
		if (b->size == 0)
			bio_endio(b, error);
	} else {
		// The barrier proxy only records the sequence's first error.
		blk_ordered_note_error(q, error);
	}
}

bool blk_update_request(request *req, int error, unsigned int nr_bytes)
{
	int total_bytes, bio_nbytes, next_idx = 0;
	bio *b;

	if (!req->bio)
		return false;
	if (blk_fs_request(req))
		req->errors = 0;
	blk_account_io_completion(req, nr_bytes);

	total_bytes = bio_nbytes = 0;
	while ((b = req->bio) != nullptr) {
		int nbytes;
		if (nr_bytes >= b->size) {
			req->bio = b->next;
			nbytes = b->size;
			// A pass-through request's bios stay chained: the caller
			// unmaps its user buffer through them after completion.
			if (!blk_pc_request(req))
				b->next = nullptr;
			req_bio_endio(req, b, nbytes, error);
			next_idx = 0;
			bio_nbytes = 0;
		} else {
			int idx = b->vec_index + next_idx;
			if (unlikely(idx >= b->vec_count)) {
				blk_dump_rq_flags(req, "__end_that");
				printk(KERN_ERR "%s: bio idx %d >= vcnt %d\n", "blk_update_request", idx, b->vec_count);
				break;
			}
			nbytes = bio_iovec_idx(b, idx)->bv_len;
			if (unlikely(nbytes > (int)nr_bytes)) {
				bio_nbytes += nr_bytes;
				total_bytes += nr_bytes;
				break;
			}
			next_idx++;
			bio_nbytes += nbytes;
		}
		total_bytes += nbytes;
		nr_bytes -= nbytes;
		if (!req->bio || !nr_bytes)
			break;
	}

	if (!req->bio) {
		// Nothing remains; a stacking driver may look at data_len.
		req->data_len = 0;
		return false;
	}
	if (bio_nbytes) {
		req_bio_endio(req, b, bio_nbytes, error);
		b->vec_index += next_idx;
		bio_iovec(b)->bv_offset += nr_bytes;
		bio_iovec(b)->bv_len -= nr_bytes;
	}
	req->data_len -= total_bytes;
	req->buffer = bio_has_data(req->bio) ? (char *)page_address(bio_page(req->bio)) + bio_offset(req->bio)
					     : nullptr;
	if (blk_fs_request(req) || blk_discard_rq(req))
		req->sector += total_bytes >> 9;
	if (req->cmd_flags & REQ_MIXED_MERGE) {
		req->cmd_flags &= ~REQ_FAILFAST_MASK;
		req->cmd_flags |= req->bio->rw & REQ_FAILFAST_MASK;
	}
	if (blk_rq_bytes(req) < blk_rq_cur_bytes(req)) {
		printk(KERN_ERR "blk: request botched\n");
		req->data_len = blk_rq_cur_bytes(req);
	}
	blk_recalc_rq_segments(req);
	return true;
}

void blk_finish_request(request *req, int error)
{
	if (req->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(req->q, req);
	BUG_ON(!list_empty(&req->queue_link));
	// The disk is spinning now: laptop mode writes back behind it.
	if (laptop_mode && blk_fs_request(req))
		laptop_io_completion(&req->q->backing_dev_info);
	blk_delete_timer(req);
	blk_account_io_done(req);
	__atomic_fetch_or(&req->atomic_flags, 1UL << REQ_ATOM_FINISHED, __ATOMIC_SEQ_CST);
	if (req->end_io) {
		req->end_io(req, error);
	} else {
		if (blk_bidi_rq(req)) {
			blk_queue_lock_held(req->next_rq->q);	/* a pair is on one queue */
			__blk_put_request(req->next_rq->q, req->next_rq);
		}
		__blk_put_request(req->q, req);
	}
}

static bool blk_already_finished(request *rq)
{
	return WARN_AT(rq->atomic_flags & (1UL << REQ_ATOM_FINISHED), "block/blk-dispatch", __LINE__,
		       "block: request %p completed twice\n", (void *)rq);
}

static bool blk_update_bidi_request(request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	if (blk_update_request(rq, error, nr_bytes))
		return true;
	if (unlikely(blk_bidi_rq(rq)) && blk_update_request(rq->next_rq, error, bidi_bytes))
		return true;
	add_disk_randomness(rq->rq_disk);
	return false;
}

static bool blk_end_bidi_request(request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	blkdev_queue *q = rq->q;
	unsigned long flags;
	if (blk_already_finished(rq))
		return false;
	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	// Unlocked through q: finishing may free rq.
	spin_lock_irqsave(q->queue_lock, flags);
	blk_queue_lock_held(rq->q);
	blk_finish_request(rq, error);
	spin_unlock_irqrestore(q->queue_lock, flags);
	return false;
}

static bool __blk_end_bidi_request(request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	// Its callers hold the lock through a queue pointer of their own.
	blk_queue_lock_held(rq->q);
	if (blk_already_finished(rq))
		return false;
	if (blk_update_bidi_request(rq, error, nr_bytes, bidi_bytes))
		return true;
	blk_finish_request(rq, error);
	return false;
}

bool blk_end_request(request *rq, int error, unsigned int nr_bytes)
{
	return blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void blk_end_request_all(request *rq, int error)
{
	unsigned int bidi_bytes = 0;
	if (unlikely(blk_bidi_rq(rq)))
		bidi_bytes = blk_rq_bytes(rq->next_rq);
	bool pending = blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);
	BUG_ON(pending);
}

bool blk_end_request_cur(request *rq, int error) { return blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool blk_end_request_err(request *rq, int error)
{
	WARN_ON_AT(error >= 0, "block/blk-dispatch", __LINE__);
	return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

bool __blk_end_request(request *rq, int error, unsigned int nr_bytes)
{
	return __blk_end_bidi_request(rq, error, nr_bytes, 0);
}

void __blk_end_request_all(request *rq, int error)
{
	unsigned int bidi_bytes = 0;
	if (unlikely(blk_bidi_rq(rq)))
		bidi_bytes = blk_rq_bytes(rq->next_rq);
	bool pending = __blk_end_bidi_request(rq, error, blk_rq_bytes(rq), bidi_bytes);
	BUG_ON(pending);
}

bool __blk_end_request_cur(request *rq, int error) { return __blk_end_request(rq, error, blk_rq_cur_bytes(rq)); }

bool __blk_end_request_err(request *rq, int error)
{
	WARN_ON_AT(error >= 0, "block/blk-dispatch", __LINE__);
	return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}

unsigned int blk_rq_err_bytes(const request *rq)
{
	unsigned int ff = rq->cmd_flags & REQ_FAILFAST_MASK;
	unsigned int bytes = 0;
	bio *b;

	if (!(rq->cmd_flags & REQ_MIXED_MERGE))
		return blk_rq_bytes(rq);
	// The leading bios that share every fail-fast bit of the request
	// fail together; the rest are retried.
	for (b = rq->bio; b; b = b->next) {
		if ((b->rw & ff) != ff)
			break;
		bytes += b->size;
	}
	BUG_ON(blk_rq_bytes(rq) && !bytes);
	return bytes;
}
