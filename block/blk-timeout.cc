// Request timeouts: a deadline per started request of a queue with a
// timeout hook; the complete bit decides between the hook and a late
// completion.
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/elevator.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/timer.h"
#include "block/blk.h"

void blk_delete_timer(request *req) { list_del_init(&req->timeout_link); }

static void blk_rq_timed_out(request *req)
{
	blkdev_queue *q = req->q;
	enum blk_eh_timer_return ret = q->rq_timed_out_fn(req);
	switch (ret) {
	case BLK_EH_HANDLED:
		__blk_complete_request(req);
		break;
	case BLK_EH_RESET_TIMER:
		blk_clear_rq_complete(req);
		blk_add_timer(req);
		break;
	case BLK_EH_NOT_HANDLED:
		// The driver's error handling owns the request now.
		break;
	default:
		printk(KERN_ERR "block: bad eh return: %d\n", (int)ret);
		break;
	}
}

void blk_rq_timed_out_timer(unsigned long data)
{
	blkdev_queue *q = (blkdev_queue *)data;
	unsigned long flags, next = 0;
	request *rq, *tmp;
	bool next_set = false;

	spin_lock_irqsave(q->queue_lock, flags);
	list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_link) {
		if (time_after_eq(jiffies, rq->deadline)) {
			list_del_init(&rq->timeout_link);
			// A completion that set the bit first has won.
			if (blk_mark_rq_complete(rq))
				continue;
			blk_rq_timed_out(rq);
		} else if (!next_set || time_after(next, rq->deadline)) {
			next = rq->deadline;
			next_set = true;
		}
	}
	if (next_set)
		mod_timer(&q->timeout_timer, round_jiffies_up(next));
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void blk_abort_request(request *req)
{
	if (blk_mark_rq_complete(req))
		return;
	blk_delete_timer(req);
	blk_rq_timed_out(req);
}

void blk_add_timer(request *req)
{
	blkdev_queue *q = req->q;
	if (!q->rq_timed_out_fn)
		return;
	BUG_ON(!list_empty(&req->timeout_link));
	BUG_ON(req->atomic_flags & (1UL << REQ_ATOM_COMPLETE));
	if (!req->timeout)
		req->timeout = blk_rq_timeout_hint(q);
	req->deadline = jiffies + req->timeout;
	list_add_tail(&req->timeout_link, &q->timeout_list);
	// Whole seconds, so that many requests share one timer run.
	unsigned long expiry = round_jiffies_up(req->deadline);
	if (!timer_pending(&q->timeout_timer) || time_before(expiry, q->timeout_timer.expires))
		mod_timer(&q->timeout_timer, expiry);
}

void blk_abort_queue(blkdev_queue *q)
{
	unsigned long flags;
	request *rq, *tmp;
	list_head list;

	if (!q->request_fn)
		return;
	spin_lock_irqsave(q->queue_lock, flags);
	elv_abort_queue(q);
	INIT_LIST_HEAD(&list);
	list_splice_init(&q->timeout_list, &list);
	list_for_each_entry_safe(rq, tmp, &list, timeout_link) blk_abort_request(rq);
	list_splice_init(&list, &q->timeout_list);
	spin_unlock_irqrestore(q->queue_lock, flags);
}
