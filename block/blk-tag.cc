// Tagged queueing: a map of small numbers that identify the requests a
// device holds at once, shareable between the queues of one host.
#include "vorix/bitops.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "block/blk.h"

// Hands out numbers to requests and finds a request again by its number. A bit in tag_map marks a
// number as taken and the same slot of tag_index points to its request; blk_queue_start_tag fills
// both and blk_queue_end_tag clears the slot before the bit. Queues may share one map, so bits are
// claimed atomically and refcnt counts the holders, with the arrays freed by the last. A resize
// replaces the arrays only while there is a single holder.
struct blk_queue_tag {
	request **tag_index;
	unsigned long *tag_map;
	// New tags are taken below max_depth; real_max_depth is the size of the arrays and stays
	// larger after a shrink, so lookups check against that one.
	int max_depth;
	int real_max_depth;
	atomic_t refcnt;
};

#define BITS_TO_LONGS_TAG(n) (((n) + 63) / 64)

request *blk_queue_find_tag(blkdev_queue *q, int tag)
{
	blk_queue_tag *bqt = q->queue_tags;
	// The number comes from the device's answer: one out of range names no request.
	if (unlikely(!bqt || tag < 0 || tag >= bqt->real_max_depth))
		return nullptr;
	return bqt->tag_index[tag];
}

static bool __blk_free_tags(blk_queue_tag *bqt)
{
	if (!atomic_dec_and_test(&bqt->refcnt))
		return false;
	// The last holder must leave no tag taken, since the arrays that lead to the requests go next.
	BUG_ON(find_first_bit(bqt->tag_map, bqt->max_depth) < (unsigned long)bqt->max_depth);
	kfree(bqt->tag_index);
	kfree(bqt->tag_map);
	kfree(bqt);
	return true;
}

void __blk_queue_free_tags(blkdev_queue *q)
{
	blk_queue_tag *bqt = q->queue_tags;
	if (!bqt)
		return;
	__blk_free_tags(bqt);
	q->queue_tags = nullptr;
	queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q);
}

void blk_free_tags(blk_queue_tag *bqt)
{
	if (unlikely(!__blk_free_tags(bqt)))
		BUG();
}

void blk_queue_free_tags(blkdev_queue *q) { queue_flag_clear_unlocked(QUEUE_FLAG_QUEUED, q); }

static int init_tag_map(blkdev_queue *q, blk_queue_tag *tags, int depth)
{
	unsigned long nr = q ? blk_nr_requests_hint(q) : 0;
	// A queue caps the depth at twice its request count: 128 requests and a wanted 512 give 256.
	// The INT_MAX / 2 test keeps the product within an int.
	if (q && nr <= INT_MAX / 2 && depth > (int)nr * 2) {
		depth = (int)nr * 2;
		printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	auto **tag_index = (request **)kzalloc(depth * sizeof(request *), GFP_ATOMIC);
	if (!tag_index)
		return -ENOMEM;
	auto *tag_map = (unsigned long *)kzalloc(BITS_TO_LONGS_TAG(depth) * sizeof(unsigned long), GFP_ATOMIC);
	if (!tag_map) {
		kfree(tag_index);
		return -ENOMEM;
	}
	// Written only once both arrays exist, so a failure leaves tags untouched;
	// blk_queue_resize_tags relies on that.
	tags->real_max_depth = depth;
	tags->max_depth = depth;
	tags->tag_index = tag_index;
	tags->tag_map = tag_map;
	return 0;
}

static blk_queue_tag *__blk_queue_init_tags(blkdev_queue *q, int depth)
{
	auto *tags = (blk_queue_tag *)kmalloc(sizeof(blk_queue_tag), GFP_ATOMIC);
	if (!tags)
		return nullptr;
	if (init_tag_map(q, tags, depth)) {
		kfree(tags);
		return nullptr;
	}
	atomic_set(&tags->refcnt, 1);
	return tags;
}

blk_queue_tag *blk_init_tags(int depth) { return __blk_queue_init_tags(nullptr, depth); }

int blk_queue_resize_tags(blkdev_queue *q, int new_depth)
{
	blk_queue_tag *bqt = q->queue_tags;
	if (!bqt)
		return -ENXIO;
	// The arrays never shrink: tags above the new depth may be in flight.
	if (new_depth <= bqt->real_max_depth) {
		bqt->max_depth = new_depth;
		return 0;
	}
	// Other holders could be using the arrays that are about to be replaced and freed.
	if (atomic_read(&bqt->refcnt) != 1)
		return -EBUSY;
	request **tag_index = bqt->tag_index;
	unsigned long *tag_map = bqt->tag_map;
	int max_depth = bqt->real_max_depth, old_depth = bqt->max_depth;
	if (init_tag_map(q, bqt, new_depth))
		return -ENOMEM;
	// For example, 16 requests cap a wanted 128 at 32, too small for the contents of a map of 64.
	if (bqt->real_max_depth < max_depth) {
		// The queue's cap made the new arrays smaller: refused, the map
		// stays as it was, depth included.
		kfree(bqt->tag_index);
		kfree(bqt->tag_map);
		bqt->tag_index = tag_index;
		bqt->tag_map = tag_map;
		bqt->real_max_depth = max_depth;
		bqt->max_depth = old_depth;
		return -EINVAL;
	}
	// Copies the whole old arrays, not just up to the old max_depth, so tags above a lowered limit
	// survive. Until this is done the new map looks empty, so no tag may be started or ended
	// meanwhile.
	memcpy(bqt->tag_index, tag_index, max_depth * sizeof(request *));
	memcpy(bqt->tag_map, tag_map, BITS_TO_LONGS_TAG(max_depth) * sizeof(unsigned long));
	kfree(tag_index);
	kfree(tag_map);
	return 0;
}

int blk_queue_init_tags(blkdev_queue *q, int depth, blk_queue_tag *tags)
{
	BUG_ON(tags && q->queue_tags && tags != q->queue_tags);
	if (!tags && !q->queue_tags) {
		tags = __blk_queue_init_tags(q, depth);
		if (!tags)
			return -ENOMEM;
	} else if (q->queue_tags) {
		// A queue that already has a map only changes its depth; tag_busy_list is not initialised
		// again, as it may hold started requests.
		int rc = blk_queue_resize_tags(q, depth);
		if (rc)
			return rc;
		queue_flag_set(QUEUE_FLAG_QUEUED, q);
		return 0;
	} else {
		atomic_inc(&tags->refcnt);
	}
	q->queue_tags = tags;
	queue_flag_set_unlocked(QUEUE_FLAG_QUEUED, q);
	INIT_LIST_HEAD(&q->tag_busy_list);
	return 0;
}

void blk_queue_end_tag(blkdev_queue *q, request *rq)
{
	blk_queue_tag *bqt = q->queue_tags;
	int tag = rq->tag;
	BUG_ON(tag == -1);
	if (unlikely(tag >= bqt->real_max_depth))
		return;
	list_del_init(&rq->queue_link);
	rq->cmd_flags &= ~REQ_QUEUED;
	rq->tag = -1;
	if (unlikely(bqt->tag_index[tag] == nullptr))
		printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
	bqt->tag_index[tag] = nullptr;
	if (unlikely(!test_bit(tag, bqt->tag_map))) {
		printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
		return;
	}
	// Orders the slot store before the next owner's use.
	__atomic_fetch_and(&bqt->tag_map[tag / 64], ~(1UL << (tag % 64)), __ATOMIC_RELEASE);
}

int blk_queue_start_tag(blkdev_queue *q, request *rq)
{
	blk_queue_tag *bqt = q->queue_tags;
	unsigned int max_depth;
	int tag;

	if (unlikely(rq->cmd_flags & REQ_QUEUED)) {
		printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag",
		       (void *)rq, rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->tag);
		BUG();
	}
	// Asynchronous requests leave the last two tags to synchronous ones.
	max_depth = bqt->max_depth;
	if (!rq_is_sync(rq) && max_depth > 1) {
		// A depth of 32 leaves asynchronous requests the tags 0 to 29. A depth of 2 would leave
		// none, so they keep one.
		max_depth -= 2;
		if (!max_depth)
			max_depth = 1;
		if (q->in_flight[BLK_RW_ASYNC] > max_depth)
			return 1;
	}
	// Finding a free bit does not claim it. If the old word already had the bit set, another queue
	// sharing the map was faster and the search starts again.
	do {
		tag = find_first_zero_bit(bqt->tag_map, max_depth);
		if (tag >= (int)max_depth)
			return 1;
	} while (__atomic_fetch_or(&bqt->tag_map[tag / 64], 1UL << (tag % 64), __ATOMIC_ACQUIRE) &
		 (1UL << (tag % 64)));

	rq->cmd_flags |= REQ_QUEUED;
	rq->tag = tag;
	bqt->tag_index[tag] = rq;
	blk_start_request(rq);
	list_add(&rq->queue_link, &q->tag_busy_list);
	return 0;
}

void blk_queue_invalidate_tags(blkdev_queue *q)
{
	list_head *tmp, *n;
	// The next link is read before the call, so the requeue may take the current request off the
	// list.
	list_for_each_safe(tmp, n, &q->tag_busy_list) blk_requeue_request(q, list_entry(tmp, request, queue_link));
}
