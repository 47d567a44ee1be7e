// The device mapper's request-based path: bios merge into requests of the
// mapped device's own queue, and each request is cloned and handed to the
// target's map_rq, which points the clone at an underlying queue. Parents
// complete through the BLOCK softirq so that no queue lock is held when
// they end; flushes are cloned once per flush number by the worker.
#include "drivers/md/dm.h"
#include "vorix/export.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// Carries the requests of a mapped device to its targets and back. dm_prep_fn builds a clone into
// rq->special; dm_request_fn then starts the parent, raises md->pending and passes the clone to
// map_request. The dm_rq_target_io behind clone->end_io_data ties clone, parent, target and error
// together on the whole trip. Ordinary clones return through dm_complete_request, dm_softirq_done
// and dm_done, which ends the parent, requeues it or leaves the clone to the target. Flush clones
// leave their result in md->barrier_error instead, and dm_rq_barrier_work settles the flush once
// nothing is pending.
#define DM_CPFX "device-mapper: core: "

namespace {

// The clone is embedded in its dm_rq_target_io, so giving tio back to the pool ends the clone too.
// Whoever needs md or the parent afterwards copies them out of tio first.
void free_rq_clone(request *clone)
{
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	blk_rq_unprep_clone(clone);
	mempool_free(tio, tio->md->tio_pool);
}

// The holder reference is dropped last: the device may go away after it.
void rq_completed(mapped_device *md, int rw, bool run_queue)
{
	atomic_dec(&md->pending[rw]);
	if (!atomic_read(&md->pending[READ]) && !atomic_read(&md->pending[WRITE]))
		wake_up(&md->wait);
	// Flush clones and requeues pass false: the flush worker runs the queue itself when it is
	// done, and a requeued request waits for the next run.
	if (run_queue)
		blk_run_queue(md->queue);
	dm_put(md);
}

// All clones of one flush share this single result, so errors are ranked. With -EIO stored,
// DM_ENDIO_REQUEUE replaces it and a later -EIO is ignored; an -EOPNOTSUPP then replaces the
// requeue and stays.
void store_barrier_error(mapped_device *md, int error)
{
	unsigned long flags;
	spin_lock_irqsave(&md->barrier_error_lock, flags);
	// Not supported outranks everything; a requeue outranks plain errors.
	if (!md->barrier_error || error == -EOPNOTSUPP ||
	    (md->barrier_error != -EOPNOTSUPP && error == DM_ENDIO_REQUEUE))
		md->barrier_error = error;
	spin_unlock_irqrestore(&md->barrier_error_lock, flags);
}

void dm_end_request(request *clone, int error)
{
	int rw = rq_data_dir(clone);
	bool run_queue = true;
	bool is_barrier = blk_barrier_rq(clone);
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	mapped_device *md = tio->md;
	request *rq = tio->orig;
	// A packet command reports its outcome in the request itself, so this is copied before the
	// clone is freed. The sense bytes need no copy, as setup_clone gave the clone the parent's
	// sense buffer.
	if (blk_pc_request(rq) && !is_barrier) {
		rq->errors = clone->errors;
		rq->resid_len = clone->resid_len;
		if (rq->sense)
			rq->sense_len = clone->sense_len;
	}
	free_rq_clone(clone);
	if (unlikely(is_barrier)) {
		if (unlikely(error))
			store_barrier_error(md, error);
		run_queue = false;
	} else {
		blk_end_request_all(rq, error);
	}
	rq_completed(md, rw, run_queue);
}

// Undoes dm_prep_fn. Both resets matter: without REQ_DONTPREP the next peek prepares the request
// again, and a special left set would make dm_prep_fn kill it.
void dm_unprep_request(request *rq)
{
	auto *clone = (request *)rq->special;
	rq->special = nullptr;
	rq->cmd_flags &= ~REQ_DONTPREP;
	free_rq_clone(clone);
}

// A clone that was killed before dispatch comes with mapped false, and its error stands without
// asking the target. Otherwise the target's answer decides: zero or negative ends the parent with
// that value, a positive one is an instruction.
void dm_done(request *clone, int error, bool mapped)
{
	int r = error;
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	dm_request_endio_fn rq_end_io = tio->ti ? tio->ti->type->rq_end_io : nullptr;
	if (mapped && rq_end_io)
		r = rq_end_io(tio->ti, clone, error, &tio->info);
	if (r <= 0) {
		dm_end_request(clone, r);
	} else if (r == DM_ENDIO_INCOMPLETE) {
		return;		/* the target owns the clone now */
	} else if (r == DM_ENDIO_REQUEUE) {
		dm_requeue_unmapped_request(clone);
	} else {
		printk(KERN_WARNING DM_CPFX "unimplemented target endio return value: %d\n", r);
		BUG();
	}
}

void dm_complete_request(request *clone, int error)
{
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	request *rq = tio->orig;
	if (blk_barrier_rq(clone)) {
		// A flush clone has no parent of its own to complete.
		dm_done(clone, error, true);
		return;
	}
	// A bio of the clone that failed keeps its error even when the rest
	// of the clone ends well: its data did not reach the disk.
	if (error || !tio->error)
		tio->error = error;
	// The softirq handler receives just the parent, so the clone travels in completion_data, which
	// must be set before the softirq can run.
	rq->completion_data = clone;
	blk_complete_request(rq);
}

// Called by the underlying queue's completion with its lock held.
void end_clone_request(request *clone, int error) __requires(clone->q->queue_lock)
{
	// Settles the underlying queue's side only. The clone's memory belongs to tio_pool, so it is
	// still usable in the next call.
	__blk_put_request(clone->q, clone);
	dm_complete_request(clone, error);
}

void end_clone_bio(bio *clone, int error)
{
	auto *info = (dm_rq_clone_bio_info *)clone->private_data;
	dm_rq_target_io *tio = info->tio;
	bio *b = info->orig;
	unsigned nr_bytes = b->size;
	// Dropping the clone bio can run dm_rq_bio_destructor, which frees info; its fields are in
	// locals by now.
	bio_put(clone);
	if (tio->error)
		return;
	if (error) {
		// The target decides about the error when the clone completes.
		tio->error = error;
		return;
	}
	// Bytes are credited from the front of the parent, so the finished bio has to be its first
	// one. The update moves the parent forward without ending it; that is left to the clone's
	// completion.
	if (tio->orig->bio != b)
		printk(KERN_ERR DM_CPFX "bio completion is going in the middle of the request\n");
	(void)blk_update_request(tio->orig, 0, nr_bytes);
}

void dm_rq_bio_destructor(bio *b)
{
	auto *info = (dm_rq_clone_bio_info *)b->private_data;
	mapped_device *md = info->tio->md;
	mempool_free(info, md->io_pool);
	bio_free(b, md->bs);
}

int dm_rq_bio_constructor(bio *b, bio *orig, void *data)
{
	auto *tio = (dm_rq_target_io *)data;
	// Preparation runs under the queue lock and cannot sleep. A failure travels back through
	// setup_clone and clone_rq to dm_prep_fn, which defers the request.
	auto *info = (dm_rq_clone_bio_info *)mempool_alloc(tio->md->io_pool, GFP_ATOMIC);
	if (!info)
		return -ENOMEM;
	info->orig = orig;
	info->tio = tio;
	b->end_io = end_clone_bio;
	b->private_data = info;
	b->destructor = dm_rq_bio_destructor;
	return 0;
}

[[nodiscard]] int setup_clone(request *clone, request *rq, dm_rq_target_io *tio)
{
	// A flush carries no data to copy, so its clone is built from scratch as an empty barrier
	// write. REQ_HARDBARRIER is also the mark by which the completion paths recognise flush
	// clones.
	if (dm_rq_is_flush_request(rq)) {
		blk_rq_init(nullptr, clone);
		clone->cmd_type = REQ_TYPE_FS;
		clone->cmd_flags |= REQ_HARDBARRIER | REQ_WRITE;
	} else {
		int r = blk_rq_prep_clone(clone, rq, tio->md->bs, GFP_ATOMIC, dm_rq_bio_constructor, tio);
		if (r)
			return r;
		clone->cmd = rq->cmd;
		clone->cmd_len = rq->cmd_len;
		clone->sense = rq->sense;
		clone->buffer = rq->buffer;
	}
	clone->end_io = end_clone_request;
	clone->end_io_data = tio;
	return 0;
}

request *clone_rq(request *rq, mapped_device *md, gfp_t gfp_mask)
{
	auto *tio = (dm_rq_target_io *)mempool_alloc(md->tio_pool, gfp_mask);
	if (!tio)
		return nullptr;
	// Pool memory is reused, so anything an earlier request left in these fields has to be reset.
	tio->md = md;
	tio->ti = nullptr;
	tio->orig = rq;
	tio->error = 0;
	tio->killed = false;
	memset(&tio->info, 0, sizeof(tio->info));
	if (setup_clone(&tio->clone, rq, tio)) {
		mempool_free(tio, md->tio_pool);
		return nullptr;
	}
	return &tio->clone;
}

// True when the clone was requeued.
bool map_request(dm_target *ti, request *clone, mapped_device *md)
{
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	// Held until the clone completes, so that closing cannot free the
	// device under its completion.
	dm_get(md);
	// Set before map_rq, because a clone that the target submits itself may complete, and dm_done
	// read tio->ti, before map_rq returns. After DM_MAPIO_SUBMITTED the clone may already be freed
	// and is not touched again.
	tio->ti = ti;
	int r = ti->type->map_rq(ti, clone, &tio->info);
	switch (r) {
	case DM_MAPIO_SUBMITTED:
		break;
	case DM_MAPIO_REMAPPED:
		dm_dispatch_request(clone);
		break;
	case DM_MAPIO_REQUEUE:
		dm_requeue_unmapped_request(clone);
		return true;
	default:
		if (r > 0) {
			printk(KERN_WARNING DM_CPFX "unimplemented target map return value: %d\n", r);
			BUG();
		}
		dm_kill_unmapped_request(clone, r);
		break;
	}
	return false;
}

int md_in_flight(mapped_device *md) { return atomic_read(&md->pending[READ]) + atomic_read(&md->pending[WRITE]); }

} // namespace

extern "C" {

bool dm_rq_is_flush_request(const request *rq)
{
	return rq->cmd_type == REQ_TYPE_LINUX_BLOCK && rq->cmd[0] == REQ_LB_OP_FLUSH;
}

void dm_rq_prepare_flush(blkdev_queue *, request *rq)
{
	rq->cmd_type = REQ_TYPE_LINUX_BLOCK;
	rq->cmd[0] = REQ_LB_OP_FLUSH;
}

int dm_prep_fn(blkdev_queue *q, request *rq)
{
	auto *md = (mapped_device *)q->queuedata;
	// A flush gets no clone here; the worker makes as many as the targets ask for.
	if (dm_rq_is_flush_request(rq))
		return BLKPREP_OK;
	if (unlikely(rq->special)) {
		printk(KERN_WARNING DM_CPFX "Already has something in rq->special.\n");
		return BLKPREP_KILL;
	}
	request *clone = clone_rq(rq, md, GFP_ATOMIC);
	if (!clone)
		return BLKPREP_DEFER;
	rq->special = clone;
	rq->cmd_flags |= REQ_DONTPREP;
	return BLKPREP_OK;
}

void dm_softirq_done(request *rq)
{
	auto *clone = (request *)rq->completion_data;
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	dm_done(clone, tio->error, !tio->killed);
}

void dm_dispatch_request(request *clone)
{
	if (blk_queue_io_stat(clone->q))
		clone->cmd_flags |= REQ_IO_STAT;
	clone->start_time = jiffies;
	int r = blk_insert_cloned_request(clone->q, clone);
	// A clone refused at insertion gets no end_io call from the underlying queue, so it is
	// completed by hand with the error.
	if (r)
		dm_complete_request(clone, r);
}

void dm_requeue_unmapped_request(request *clone)
{
	// One flush clone cannot put the shared flush back. It records the wish, and the worker
	// requeues the flush once for all its clones.
	if (blk_barrier_rq(clone)) {
		dm_end_request(clone, DM_ENDIO_REQUEUE);
		return;
	}
	int rw = rq_data_dir(clone);
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	mapped_device *md = tio->md;
	request *rq = tio->orig;
	blkdev_queue *q = rq->q;
	dm_unprep_request(rq);
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	if (elv_queue_empty(q))
		blk_plug_device(q);
	blk_requeue_request(q, rq);
	spin_unlock_irqrestore(q->queue_lock, flags);
	rq_completed(md, rw, false);
}

void dm_kill_unmapped_request(request *clone, int error)
{
	if (blk_barrier_rq(clone)) {
		BUG_ON(error > 0);
		dm_end_request(clone, error);
		return;
	}
	auto *tio = (dm_rq_target_io *)clone->end_io_data;
	tio->killed = true;
	dm_complete_request(clone, error);
}

int dm_underlying_device_busy(blkdev_queue *q) { return blk_lld_busy(q); }

map_info *dm_get_rq_mapinfo(request *rq)
{
	if (rq && rq->end_io_data)
		return &((dm_rq_target_io *)rq->end_io_data)->info;
	return nullptr;
}

int dm_lld_busy(blkdev_queue *q)
{
	auto *md = (mapped_device *)q->queuedata;
	dm_table *map = dm_get_live_table(md);
	int r;
	if (!map || test_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags))
		r = 1;
	else
		r = dm_table_any_busy_target(map);
	if (map)
		dm_table_put(map);
	return r;
}

// Called with the queue lock held; mapping runs with it released.
void dm_request_fn(blkdev_queue *q) __requires(q->queue_lock)
{
	auto *md = (mapped_device *)q->queuedata;
	dm_table *map = dm_get_live_table(md);
	if (!map)
		return;		/* resume with a table runs the queue again */
	while (!blk_queue_plugged(q) && !blk_queue_stopped(q)) {
		request *rq = blk_peek_request(q);
		if (!rq)
			goto plug_and_out;
		if (unlikely(dm_rq_is_flush_request(rq))) {
			// md->flush_request is a single slot, so only one flush may be under way. The queue is
			// left unplugged, since the worker runs it again at the end.
			BUG_ON(md->flush_request);
			md->flush_request = rq;
			blk_start_request(rq);
			queue_work(md->wq, &md->barrier_work);
			goto out;
		}
		dm_target *ti = dm_table_find_target(map, blk_rq_pos(rq));
		if (unlikely(!ti->table)) {
			// Past the table's end: nothing can serve it.
			blk_start_request(rq);
			// The clone was made when the request was peeked, so it is freed here unmapped.
			// Pending was not raised and no device reference taken, so rq_completed has no part in
			// this.
			dm_unprep_request(rq);
			__blk_end_request_all(rq, -EIO);
			continue;
		}
		// Asked before the request is started, so that a busy target leaves it on the queue.
		if (ti->type->busy && ti->type->busy(ti))
			goto plug_and_out;
		blk_start_request(rq);
		auto *clone = (request *)rq->special;
		// Raised before mapping, as the clone may complete and lower the count while map_request
		// still runs. The lock is then dropped because a requeue inside map_request takes it
		// again.
		atomic_inc(&md->pending[rq_data_dir(clone)]);
		spin_unlock(q->queue_lock);
		bool requeued = map_request(ti, clone, md);
		spin_lock(q->queue_lock);
		if (requeued)
			goto plug_and_out;
	}
	goto out;
plug_and_out:
	if (!elv_queue_empty(q))
		blk_plug_device(q);
out:
	dm_table_put(map);
}

void dm_rq_barrier_work(work_item *work)
{
	mapped_device *md = container_of(work, mapped_device, barrier_work);
	blkdev_queue *q = md->queue;
	request *rq = md->flush_request;
	dm_get(md);
	dm_table *map = dm_get_live_table(md);
	dm_barrier_error_unshared(md) = 0;
	if (!map) {
		store_barrier_error(md, -EIO);
	} else {
		for (unsigned i = 0; i < dm_table_get_num_targets(map); i++) {
			dm_target *ti = dm_table_get_target(map, i);
			for (unsigned j = 0; j < ti->num_flush_requests; j++) {
				request *clone = clone_rq(rq, md, GFP_NOIO);
				if (!clone) {
					store_barrier_error(md, -ENOMEM);
					continue;
				}
				auto *tio = (dm_rq_target_io *)clone->end_io_data;
				// Tells the target which of its flushes this is: with num_flush_requests at 2 it
				// gets clones numbered 0 and 1.
				tio->info.flush_request = j;
				atomic_inc(&md->pending[rq_data_dir(clone)]);
				(void)map_request(ti, clone, md);
			}
		}
		dm_table_put(map);
	}
	wait_event(md->wait, !md_in_flight(md));
	// Emptied before the requeue, or the same flush coming round again would hit the BUG_ON in
	// dm_request_fn.
	md->flush_request = nullptr;
	if (dm_barrier_error_unshared(md) == DM_ENDIO_REQUEUE) {
		unsigned long flags;
		spin_lock_irqsave(q->queue_lock, flags);
		blk_requeue_request(q, rq);
		spin_unlock_irqrestore(q->queue_lock, flags);
	} else {
		blk_end_request_all(rq, dm_barrier_error_unshared(md));
	}
	blk_run_queue(q);
	dm_put(md);
}

} // extern "C"

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_dispatch_request);
EXPORT_SYMBOL_GPL(dm_get_rq_mapinfo);
EXPORT_SYMBOL_GPL(dm_kill_unmapped_request);
EXPORT_SYMBOL_GPL(dm_requeue_unmapped_request);
EXPORT_SYMBOL_GPL(dm_underlying_device_busy);
