// Ordered writes. No queue declares an ordered mode yet, so a barrier bio
// is refused with -EOPNOTSUPP at submission and no ordered sequence ever
// starts: requests pass through unchanged.
#include "vorix/blkdev.h"
#include "block/blk.h"

unsigned int blk_ordered_cur_seq(blkdev_queue *q)
{
	if (!q->ordseq)
		return 0;
	return 1U << __builtin_ctz(~q->ordseq);
}

unsigned int blk_ordered_req_seq(request *) { return QUEUE_ORDSEQ_DONE; }

bool blk_ordered_complete_seq(blkdev_queue *q, unsigned int seq, int error)
{
	if (error && !q->orderr)
		q->orderr = error;
	q->ordseq |= seq;
	if (blk_ordered_cur_seq(q) != QUEUE_ORDSEQ_DONE)
		return false;
	q->ordseq = 0;
	return true;
}

bool blk_do_ordered(blkdev_queue *, request **) { return true; }
