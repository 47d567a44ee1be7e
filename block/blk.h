#pragma once
// What the block layer's files share and drivers do not see.
#include "vorix/backing-dev.h"
#include "vorix/blkdev.h"

#define BLKDEV_MIN_RQ 4

static inline bool rw_is_sync(unsigned int rw_flags)
{
	return !(rw_flags & REQ_WRITE) || (rw_flags & REQ_RW_SYNC);
}

static inline bool blk_queue_full(blkdev_queue *q, int sync)
{
	return blk_queue_flag(q, sync ? QUEUE_FLAG_SYNCFULL : QUEUE_FLAG_ASYNCFULL);
}
static inline void blk_set_queue_full(blkdev_queue *q, int sync)
{
	queue_flag_set(sync ? QUEUE_FLAG_SYNCFULL : QUEUE_FLAG_ASYNCFULL, q);
}
static inline void blk_clear_queue_full(blkdev_queue *q, int sync)
{
	queue_flag_clear(sync ? QUEUE_FLAG_SYNCFULL : QUEUE_FLAG_ASYNCFULL, q);
}
static inline void blk_set_queue_congested(blkdev_queue *q, int sync)
{
	set_bdi_congested(&q->backing_dev_info, sync);
}
static inline void blk_clear_queue_congested(blkdev_queue *q, int sync)
{
	clear_bdi_congested(&q->backing_dev_info, sync);
}

static inline bool blk_mark_rq_complete(request *rq)
{
	return __atomic_fetch_or(&rq->atomic_flags, 1UL << REQ_ATOM_COMPLETE, __ATOMIC_SEQ_CST) &
	       (1UL << REQ_ATOM_COMPLETE);
}
static inline void blk_clear_rq_complete(request *rq)
{
	__atomic_fetch_and(&rq->atomic_flags, ~(1UL << REQ_ATOM_COMPLETE), __ATOMIC_SEQ_CST);
}


// The first processor of the processor's last-level-cache group.
int blk_cpu_to_group(int cpu);

// The partition counting a request in flight (RCU read lock held).
disk_part *blk_rq_stat_part(request *rq);

// Ordered writes: the barrier proxy and the sequence steps.
bool blk_do_ordered(blkdev_queue *q, request **rqp) __requires(q->queue_lock);
bool blk_ordered_complete_seq(blkdev_queue *q, unsigned int seq, int error) __requires(q->queue_lock);
unsigned int blk_ordered_req_seq(request *rq);
unsigned int blk_ordered_cur_seq(blkdev_queue *q) __requires(q->queue_lock);

// With the queue lock held; sleeps, never fails, returns with it released.
request *get_request_wait(blkdev_queue *q, int rw_flags, bio *b) __releases(q->queue_lock);
