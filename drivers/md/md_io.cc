// Member I/O of the md core: synchronous page transfers, superblock writes
// with a barrier and the plain fallback for members that refuse barriers,
// and the failure report a failed write leads to.
#include "asm/stacktrace.h"
#include "vorix/export.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/printk.h"
#include "vorix/raid/md_k.h"
#include "vorix/sched.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

static void bi_complete(bio *b, int)
{
	complete((completion *)b->private_data);
}

// Returns 1 on success and 0 on any failure, an allocation failure included, not an errno. It
// sleeps until the transfer ends; the completion is on this stack, so returning earlier would
// leave bi_complete writing to a dead frame.
extern "C" int sync_page_io(bdev *bd, sector_t sector, int size, page *pg, int rw)
{
	bio *b = bio_alloc(GFP_NOIO, 1);
	if (!b)
		return 0;
	completion event;
	init_completion(&event);
	b->bdev = bd;
	b->sector = sector;
	bio_add_page(b, pg, size, 0);
	b->private_data = &event;
	b->end_io = bi_complete;
	submit_bio(rw | (1 << BIO_RW_SYNCIO) | (1 << BIO_RW_UNPLUG), b);
	wait_for_completion(&event);
	int ok = test_bit(BIO_UPTODATE, &b->flags) ? 1 : 0;
	bio_put(b);
	return ok;
}

static void super_written(bio *b, int error)
{
	rdev *rd = (rdev *)b->private_data;
	mddev *md = rd->md;
	int uptodate = test_bit(BIO_UPTODATE, &b->flags) ? 1 : 0;
	if (error || !uptodate) {
		printk("md: super_written gets error=%d, uptodate=%d\n", error, uptodate);
		// An error on a bio still marked up to date is contradictory, so the stack is dumped to
		// show who reported it.
		if (uptodate)
			dump_stack();
		md_error(md, rd);
	}
	// Comes after md_error, so a waiter that sees the count reach 0 also sees the failure
	// recorded.
	if (atomic_dec_and_test(&md->pending_writes))
		wake_up(&md->sb_wait);
	bio_put(b);
}

static void super_written_barrier(bio *b, int error)
{
	bio *plain = (bio *)b->private_data;
	rdev *rd = (rdev *)plain->private_data;
	mddev *md = rd->md;
	if (error == -EOPNOTSUPP && !test_bit(BIO_UPTODATE, &b->flags)) {
		// Reissued without the barrier by md_super_wait.
		set_bit(BarriersNotsupp, &rd->flags);
		md->barriers_work = 0;
		unsigned long flags;
		spin_lock_irqsave(&md->write_lock, flags);
		// The write is not finished, so pending_writes stays raised; the wakeup makes
		// md_super_wait pick the bio up.
		plain->next = md->biolist;
		md->biolist = plain;
		spin_unlock_irqrestore(&md->write_lock, flags);
		wake_up(&md->sb_wait);
		bio_put(b);
	} else {
		// The fallback is not needed. The clone takes over its private_data and is finished, and
		// released, by super_written.
		bio_put(plain);
		b->private_data = rd;
		super_written(b, error);
	}
}

// Starts the write and returns; the page must stay unchanged until md_super_wait has returned.
extern "C" void md_super_write(mddev *md, rdev *rd, sector_t sector, int size, page *pg)
{
	bio *b = bio_alloc(GFP_NOIO, 1);
	int rw = WRITE | (1 << BIO_RW_SYNCIO) | (1 << BIO_RW_UNPLUG);
	b->bdev = rd->bd;
	b->sector = sector;
	bio_add_page(b, pg, size, 0);
	b->private_data = rd;
	b->end_io = super_written;
	b->rw = rw;
	// Counted before submission, as the completion may run at once and decrement it.
	atomic_inc(&md->pending_writes);
	if (!test_bit(BarriersNotsupp, &rd->flags)) {
		bio *rbio = bio_clone(b, GFP_NOIO);
		rbio->private_data = b;
		rbio->end_io = super_written_barrier;
		submit_bio(rw | (1 << BIO_RW_BARRIER), rbio);
	} else {
		submit_bio(rw, b);
	}
}

extern "C" void md_super_wait(mddev *md)
{
	DEFINE_WAIT(wq);
	for (;;) {
		// Queued before the count is tested, so a wakeup between the test and schedule is not
		// lost.
		prepare_to_wait(&md->sb_wait, &wq, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&md->pending_writes) == 0)
			break;
		for (;;) {
			unsigned long flags;
			spin_lock_irqsave(&md->write_lock, flags);
			bio *b = md->biolist;
			if (b)
				md->biolist = b->next;
			// Released before submit_bio, since a completion may need write_lock.
			spin_unlock_irqrestore(&md->write_lock, flags);
			if (!b)
				break;
			b->next = nullptr;
			submit_bio(b->rw, b);
		}
		schedule();
	}
	finish_wait(&md->sb_wait, &wq);
}

// For personalities built as modules.
EXPORT_SYMBOL_GPL(sync_page_io);
