// Bio submission: the checks against the device, partition remapping,
// iterative submission through stacked devices, and __make_request, which
// merges a bio into a queued request or builds a new one.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/cpumask.h"
#include "vorix/ctype.h"
#include "vorix/string.h"
#include "vorix/elevator.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/mm.h"
#include "vorix/vmstat.h"
#include "vorix/writeback.h"
#include "vorix/ioprio.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "asm/topology.h"
#include "block/blk.h"

// The device's name as bdevname gives it, without needing the disk table.
static const char *bdevname_of(bdev *bd, char *buf)
{
	if (!bd || !bd->bd_disk)
		return "?";
	const char *name = bd->bd_disk->disk_name;
	int partno = bd->bd_part ? bd->bd_part->partno : 0;
	size_t n = strlen(name);
	if (!partno)
		snprintf(buf, DISK_NAME_LEN, "%s", name);
	else if (n && isdigit(name[n - 1]))
		snprintf(buf, DISK_NAME_LEN, "%sp%d", name, partno);
	else
		snprintf(buf, DISK_NAME_LEN, "%s%d", name, partno);
	return buf;
}

int blk_cpu_to_group(int cpu) { return cpumask_first(cpu_coregroup_mask(cpu)); }

static void handle_bad_sector(bio *b, sector_t maxsector)
{
	char name[DISK_NAME_LEN];
	printk(KERN_INFO "attempt to access beyond end of device\n");
	printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", bdevname_of(b->bdev, name), (long)b->rw,
	       (unsigned long long)(b->sector + bio_sectors(b)), (unsigned long long)maxsector);
	__atomic_fetch_or(&b->flags, 1UL << BIO_EOF, __ATOMIC_SEQ_CST);
}

// True when the bio runs past the end of its device (whose size is known).
static bool bio_check_eod(bio *b, unsigned int nr_sectors)
{
	if (!nr_sectors || !b->bdev || !b->bdev->bd_inode)
		return false;
	sector_t maxsector = i_size_read(b->bdev->bd_inode) >> 9;
	if (maxsector) {
		sector_t sector = b->sector;
		if (maxsector < nr_sectors || maxsector - nr_sectors < sector) {
			handle_bad_sector(b, maxsector);
			return true;
		}
	}
	return false;
}

static void blk_partition_remap(bio *b)
{
	bdev *bd = b->bdev;
	if (bio_sectors(b) && bd->bd_whole && bd != bd->bd_whole) {
		b->sector += bd->bd_part->start_sect;
		b->bdev = bd->bd_whole;
	}
}

static void __generic_make_request(bio *b)
{
	blkdev_queue *q;
	int ret, nr_sectors = bio_sectors(b);
	int err = -EIO;
	char name[DISK_NAME_LEN];
	bdev *checked_bdev;
	sector_t checked_sector;

	might_sleep();
	// A data bio must cover whole logical blocks at a block boundary.
	q = bdev_get_queue(b->bdev);
	if (q && bio_has_data(b)) {
		unsigned int lbs = queue_logical_block_size(q);
		if (!b->size || (b->size & (lbs - 1)) || ((b->sector << 9) & (lbs - 1))) {
			err = -EINVAL;
			goto end_io;
		}
	}
	if (bio_check_eod(b, nr_sectors))
		goto end_io;
	// Checked against this device and sector already: only a remap
	// (partition or stacked driver) needs the check again.
	checked_bdev = b->bdev;
	checked_sector = b->sector;
	do {
		q = bdev_get_queue(b->bdev);
		if (unlikely(!q)) {
			printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
			       bdevname_of(b->bdev, name), (unsigned long long)b->sector);
			goto end_io;
		}
		if (unlikely(!bio_discard(b) && nr_sectors > (int)q->limits.max_hw_sectors)) {
			printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname_of(b->bdev, name),
			       bio_sectors(b), q->limits.max_hw_sectors);
			goto end_io;
		}
		if (unlikely(blk_queue_dead(q)))
			goto end_io;
		blk_partition_remap(b);
		if ((b->bdev != checked_bdev || b->sector != checked_sector) && bio_check_eod(b, nr_sectors))
			goto end_io;
		if (bio_discard(b) && !blk_queue_discard(q)) {
			err = -EOPNOTSUPP;
			goto end_io;
		}
		ret = q->make_request_fn(q, b);
	} while (ret);
	return;
end_io:
	bio_endio(b, err);
}

void generic_make_request(bio *b)
{
	BUG_ON(b->next);
	// A make-request hook of this task is running: queue the bio, the
	// outermost call submits it after the hook returns.
	if (current->bio_tail) {
		*(current->bio_tail) = b;
		current->bio_tail = &b->next;
		return;
	}
	do {
		current->bio_list = b->next;
		if (b->next == nullptr)
			current->bio_tail = &current->bio_list;
		else
			b->next = nullptr;
		__generic_make_request(b);
		b = current->bio_list;
	} while (b);
	current->bio_tail = nullptr;
}

void submit_bio(int rw, bio *b)
{
	b->rw |= rw;
	if (bio_has_data(b)) {
		if (rw & WRITE)
			count_vm_events(PGPGOUT, bio_sectors(b));
		else
			count_vm_events(PGPGIN, bio_sectors(b));
		if (unlikely(block_dump)) {
			char name[DISK_NAME_LEN];
			printk(KERN_DEBUG "%s(%d): %s block %Lu on %s\n", current->comm, current->pid,
			       (rw & WRITE) ? "WRITE" : "READ", (unsigned long long)b->sector, bdevname_of(b->bdev, name));
		}
	}
	generic_make_request(b);
}

void blk_rq_bio_prep(blkdev_queue *q, request *rq, bio *b)
{
	rq->cmd_flags |= b->rw & REQ_WRITE;
	if (bio_has_data(b)) {
		rq->nr_phys_segments = bio_phys_segments(q, b);
		rq->buffer = (char *)page_address(bio_page(b)) + bio_offset(b);
	}
	rq->data_len = b->size;
	rq->bio = rq->bio_tail = b;
	if (b->bdev)
		rq->rq_disk = b->bdev->bd_disk;
}

void init_request_from_bio(request *req, bio *b)
{
	req->completion_cpu = b->completion_cpu;
	req->cmd_type = REQ_TYPE_FS;
	// Read-ahead gives up at the first error of any kind.
	if (bio_rw_flagged(b, BIO_RW_AHEAD))
		req->cmd_flags |= REQ_FAILFAST_MASK;
	else
		req->cmd_flags |= b->rw & REQ_FAILFAST_MASK;
	if (unlikely(bio_discard(b))) {
		req->cmd_flags |= REQ_DISCARD;
		if (bio_rw_flagged(b, BIO_RW_BARRIER))
			req->cmd_flags |= REQ_SOFTBARRIER;
	} else if (unlikely(bio_rw_flagged(b, BIO_RW_BARRIER))) {
		req->cmd_flags |= REQ_HARDBARRIER;
	}
	if (bio_rw_flagged(b, BIO_RW_SYNCIO))
		req->cmd_flags |= REQ_RW_SYNC;
	if (bio_rw_flagged(b, BIO_RW_META))
		req->cmd_flags |= REQ_RW_META;
	if (bio_rw_flagged(b, BIO_RW_NOIDLE))
		req->cmd_flags |= REQ_NOIDLE;
	req->errors = 0;
	req->sector = b->sector;
	req->ioprio = bio_prio(b);
	blk_rq_bio_prep(req->q, req, b);
}

int __make_request(blkdev_queue *q, bio *b)
{
	request *req;
	int el_ret;
	unsigned int bytes = b->size;
	const unsigned short prio = bio_prio(b);
	const bool sync = bio_rw_flagged(b, BIO_RW_SYNCIO);
	const bool unplug = bio_rw_flagged(b, BIO_RW_UNPLUG);
	const unsigned int ff = b->rw & REQ_FAILFAST_MASK;
	int rw_flags;
	bool plug;

	blk_queue_bounce(q, &b);
	bytes = b->size;

	if (bio_rw_flagged(b, BIO_RW_BARRIER) && blk_queue_next_ordered_hint(q) == QUEUE_ORDERED_NONE) {
		bio_endio(b, -EOPNOTSUPP);
		return 0;
	}

	spin_lock_irq(q->queue_lock);
	if (unlikely(bio_rw_flagged(b, BIO_RW_BARRIER)) || elv_queue_empty(q))
		goto get_rq;

	el_ret = elv_merge(q, &req, b);
	switch (el_ret) {
	case ELEVATOR_BACK_MERGE:
		BUG_ON(!rq_mergeable(req));
		if (!ll_back_merge_fn(q, req, b))
			break;
		if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff)
			blk_rq_set_mixed_merge(req);
		req->bio_tail->next = b;
		req->bio_tail = b;
		req->data_len += bytes;
		req->ioprio = ioprio_best(req->ioprio, prio);
		if (!blk_rq_cpu_valid(req))
			req->completion_cpu = b->completion_cpu;
		drive_stat_acct(req, 0);
		if (!attempt_back_merge(q, req))
			elv_merged_request(q, req, el_ret);
		goto out;

	case ELEVATOR_FRONT_MERGE:
		BUG_ON(!rq_mergeable(req));
		if (!ll_front_merge_fn(q, req, b))
			break;
		if ((req->cmd_flags & REQ_FAILFAST_MASK) != ff) {
			blk_rq_set_mixed_merge(req);
			req->cmd_flags &= ~REQ_FAILFAST_MASK;
			req->cmd_flags |= ff;
		}
		b->next = req->bio;
		req->bio = b;
		req->buffer = bio_has_data(b) ? (char *)page_address(bio_page(b)) + bio_offset(b) : nullptr;
		req->sector = b->sector;
		req->data_len += bytes;
		req->ioprio = ioprio_best(req->ioprio, prio);
		if (!blk_rq_cpu_valid(req))
			req->completion_cpu = b->completion_cpu;
		drive_stat_acct(req, 0);
		if (!attempt_front_merge(q, req))
			elv_merged_request(q, req, el_ret);
		goto out;

	default:
		break;
	}

get_rq:
	rw_flags = bio_data_dir(b);
	if (sync)
		rw_flags |= REQ_RW_SYNC;
	// May sleep; returns with the queue lock released.
	req = get_request_wait(q, rw_flags, b);
	init_request_from_bio(req, b);

	spin_lock_irq(q->queue_lock);
	if (blk_queue_flag(q, QUEUE_FLAG_SAME_COMP) || bio_flagged(b, BIO_CPU_AFFINE))
		req->completion_cpu = blk_cpu_to_group(smp_processor_id());
	plug = blk_queue_should_plug(q) && elv_queue_empty(q);
	// A bio that unplugs runs the queue below: plugging first would only
	// arm the unplug timer to delete it again.
	if (plug && !unplug)
		blk_plug_device(q);
	drive_stat_acct(req, 1);
	__elv_add_request(q, req, ELEVATOR_INSERT_SORT, 0);
	if (unplug) {
		if (likely(!blk_queue_stopped(q)) && (blk_remove_plug(q) || plug || blk_queue_nonrot(q)))
			q->request_fn(q);
		spin_unlock_irq(q->queue_lock);
		return 0;
	}
out:
	if (unplug || !blk_queue_should_plug(q))
		__generic_unplug_device(q);
	spin_unlock_irq(q->queue_lock);
	return 0;
}

void blk_insert_request(blkdev_queue *q, request *rq, int at_head, void *data)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	unsigned long flags;

	rq->cmd_type = REQ_TYPE_SPECIAL;
	rq->special = data;
	spin_lock_irqsave(q->queue_lock, flags);
	if (rq->cmd_flags & REQ_QUEUED)
		blk_queue_end_tag(q, rq);
	drive_stat_acct(rq, 1);
	__elv_add_request(q, rq, where, 0);
	__blk_run_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

int blk_rq_check_limits(blkdev_queue *q, request *rq)
{
	// The byte limit in 64 bits: max_hw_sectors of 2^23 or more would
	// wrap to a limit below every request.
	if (blk_rq_sectors(rq) > q->limits.max_sectors || blk_rq_bytes(rq) > (u64)q->limits.max_hw_sectors << 9) {
		printk(KERN_ERR "%s: over max size limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	blk_recalc_rq_segments(rq);
	if (rq->nr_phys_segments > q->limits.max_phys_segments ||
	    rq->nr_phys_segments > q->limits.max_hw_segments) {
		printk(KERN_ERR "%s: over max segments limit.\n", "blk_rq_check_limits");
		return -EIO;
	}
	return 0;
}

int blk_insert_cloned_request(blkdev_queue *q, request *rq)
{
	unsigned long flags;
	if (blk_rq_check_limits(q, rq))
		return -EIO;
	spin_lock_irqsave(q->queue_lock, flags);
	BUG_ON(!list_empty(&rq->queue_link));
	drive_stat_acct(rq, 1);
	elv_insert(q, rq, ELEVATOR_INSERT_BACK);
	spin_unlock_irqrestore(q->queue_lock, flags);
	return 0;
}

// A request for a driver that builds its own commands from a chain of
// bios (the chain is linked through next). Not queued; the caller
// executes it. Error pointer: -ENOMEM, or the append's -EINVAL; on an
// error the chain is the caller's again, linked as it came.
request *blk_make_request(blkdev_queue *q, bio *b, gfp_t gfp_mask)
{
	request *rq = blk_get_request(q, bio_data_dir(b), gfp_mask);
	if (unlikely(!rq))
		return (request *)ERR_PTR(-ENOMEM);
	bio *prev = nullptr;
	while (b) {
		bio *next = b->next;
		b->next = nullptr;
		bio *bounced = b;
		blk_queue_bounce(q, &bounced);
		int ret = blk_rq_append_bio(q, rq, bounced);
		if (unlikely(ret)) {
			b->next = next;
			if (prev)
				prev->next = b;
			rq->bio = rq->bio_tail = nullptr;
			blk_put_request(rq);
			return (request *)ERR_PTR(ret);
		}
		prev = b;
		b = next;
	}
	return rq;
}

void blk_rq_unprep_clone(request *rq)
{
	bio *b;
	while ((b = rq->bio)) {
		rq->bio = b->next;
		bio_put(b);
	}
	rq->bio_tail = nullptr;
}

// A stacking driver's copy of a request for a lower queue: the clones
// share the source's pages. The constructor may set up completion of each
// clone (and must give it a destructor when bs is the driver's own set).
int blk_rq_prep_clone(request *rq, request *rq_src, bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(bio *, bio *, void *), void *data)
{
	if (!bs)
		bs = fs_bio_set;
	blk_rq_init(nullptr, rq);
	for (bio *src = rq_src->bio; src; src = src->next) {
		bio *clone = bs == fs_bio_set ? bio_alloc(gfp_mask, (int)src->max_vecs)
					      : bio_alloc_bioset(gfp_mask, (int)src->max_vecs, bs);
		if (!clone)
			goto free_and_out;
		__bio_clone(clone, src);
		if (bio_ctr && bio_ctr(clone, src, data)) {
			bio_free(clone, bs);
			goto free_and_out;
		}
		if (rq->bio) {
			rq->bio_tail->next = clone;
			rq->bio_tail = clone;
		} else {
			rq->bio = rq->bio_tail = clone;
		}
	}
	rq->completion_cpu = rq_src->completion_cpu;
	rq->cmd_flags = (rq_src->cmd_flags & REQ_WRITE) | REQ_NOMERGE;
	rq->cmd_type = rq_src->cmd_type;
	rq->sector = rq_src->sector;
	rq->data_len = rq_src->data_len;
	rq->nr_phys_segments = rq_src->nr_phys_segments;
	rq->ioprio = rq_src->ioprio;
	rq->extra_len = rq_src->extra_len;
	return 0;

free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}
