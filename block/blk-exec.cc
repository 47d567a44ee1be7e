// Attaching kernel buffers to driver-built requests, and executing such
// requests with a completion callback or synchronously.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/elevator.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "asm/irqflags.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "block/blk.h"

int blk_rq_append_bio(blkdev_queue *q, request *rq, bio *b)
{
	if (!rq->bio) {
		blk_rq_bio_prep(q, rq, b);
	} else {
		if (!ll_back_merge_fn(q, rq, b))
			return -EINVAL;
		rq->bio_tail->next = b;
		rq->bio_tail = b;
		rq->data_len += b->size;
	}
	return 0;
}

static bool blk_rq_aligned(blkdev_queue *q, void *addr, unsigned int len)
{
	unsigned long alignment = (q ? q->dma_alignment : 511) | (q ? q->dma_pad_mask : 0);
	return !((unsigned long)addr & alignment) && !(len & alignment);
}

static bool object_is_on_stack(const void *obj)
{
	const char *stack = (const char *)current->stack;
	return (const char *)obj >= stack && (const char *)obj < stack + THREAD_SIZE;
}

int blk_rq_map_kern(blkdev_queue *q, request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
{
	int reading = rq_data_dir(rq) == READ;
	bool do_copy = false;
	bio *b;

	if (len > (u64)q->limits.max_hw_sectors << 9)
		return -EINVAL;
	if (!len || !kbuf)
		return -EINVAL;
	do_copy = !blk_rq_aligned(q, kbuf, len) || object_is_on_stack(kbuf);
	if (do_copy)
		b = bio_copy_kern(q, kbuf, len, gfp_mask, reading);
	else
		b = bio_map_kern(q, kbuf, len, gfp_mask);
	if (IS_ERR(b))
		return PTR_ERR(b);
	if (rq_data_dir(rq) == WRITE)
		b->rw |= 1UL << BIO_RW;
	int ret = blk_rq_append_bio(q, rq, b);
	if (unlikely(ret)) {
		// Ended, not only put, so that a copy's pages go back; as a write,
		// so that nothing is copied over the caller's buffer.
		b->rw |= 1UL << BIO_RW;
		bio_endio(b, ret);
		return ret;
	}
	if (do_copy)
		rq->cmd_flags |= REQ_COPY_USER;
	// A device that cannot reach the buffer's pages gets copies it can.
	if (rq->bio == b) {
		blk_queue_bounce(q, &rq->bio);
		rq->bio_tail = rq->bio;
	}
	rq->buffer = nullptr;
	return 0;
}

void blk_execute_rq_nowait(blkdev_queue *q, gendisk *bd_disk, request *rq, int at_head, rq_end_io_fn_t *done)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	// Read before the request is queued: it may be done and gone at once.
	const bool resume = rq->cmd_type == REQ_TYPE_PM_RESUME;
	WARN_ON_AT(irqs_disabled(), "block/blk-exec", __LINE__);
	rq->rq_disk = bd_disk;
	rq->end_io = done;
	spin_lock_irq(q->queue_lock);
	__elv_add_request(q, rq, where, 1);
	__generic_unplug_device(q);
	// The queue is stopped while the device resumes: only a direct call
	// gets the resume request to the driver.
	if (resume)
		q->request_fn(q);
	spin_unlock_irq(q->queue_lock);
}

static void blk_end_sync_rq(request *rq, int) __requires(rq->q->queue_lock)
{
	auto *waiting = (completion *)rq->end_io_data;
	rq->end_io_data = nullptr;
	__blk_put_request(rq->q, rq);
	// The caller still holds its own reference.
	complete(waiting);
}

int blk_execute_rq(blkdev_queue *q, gendisk *bd_disk, request *rq, int at_head)
{
	completion wait;
	char sense[96];
	int err = 0;

	rq->ref_count++;
	if (!rq->sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_len = 0;
	}
	init_completion(&wait);
	rq->end_io_data = &wait;
	blk_execute_rq_nowait(q, bd_disk, rq, at_head, blk_end_sync_rq);
	wait_for_completion(&wait);
	if (rq->errors)
		err = -EIO;
	if (rq->sense == sense)
		rq->sense = nullptr;
	return err;
}
