// The device-mapper core: mapped devices, binding a table, suspend and
// resume, events, and the bio-based I/O path (split at target boundaries,
// clones handed to each target's map).
#define MODULE_PARAM_PREFIX "dm_mod."
#include "drivers/md/dm.h"
#include "vorix/export.h"
#include "vorix/bio.h"
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/completion.h"
#include "vorix/dm-io.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/moduleparam.h"
#include "vorix/pagemap.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/uaccess.h"

// Turns a bio sent to a bio-based mapped device into clones, cut where targets meet, and ends the
// original once its last clone has finished. A bio goes straight down or onto a deferred list that
// a single worker drains in order; barriers go through the worker, which drains and flushes around
// them. Suspend and resume steer this path with flag bits, and a table can be swapped in only
// while the device is suspended. In-flight counts for the two directions tell waiters when the
// device is idle. One spinlock ties together minor numbers, opening and deletion.
#define DM_CPFX "device-mapper: core: "
#define DM_MAX_MINOR (1 << 20)
// Placeholder kept in the minor map while a number is reserved but its device isn't ready yet or
// is being torn down. It is non-null, so idr_find reports the number as taken, and code must
// compare against it before following the pointer.
#define MINOR_ALLOCED ((mapped_device *)-1)

namespace {

// One per bio in progress. io_count is the number of pieces still out plus one hold for the
// submitter, and the bio is finished when it reaches zero. error holds a negative errno or the
// positive DM_ENDIO_REQUEUE.
struct dm_io {
	mapped_device *md;
	int error __guarded_by(endio_lock);
	atomic_t io_count;
	bio *b;
	unsigned long start_time;
	spinlock_t endio_lock;
};

// The error of an io before its first piece is sent or after its last one
// ended: no piece can set it then.
static int &io_error_unshared(dm_io *io) __no_lock_analysis { return io->error; }

// One per clone, reached through the clone's private_data. info is zeroed on allocation, then
// passed to the target's map and again to its end_io, so a target can carry state between the two.
struct dm_target_io {
	dm_io *io;
	dm_target *ti;
	map_info info;
};

constinit unsigned int major = 0;
constinit unsigned int _major = 0;
// Guards the minor map, and also makes the checks of the FREEING and DELETING bits atomic with
// changes to the open and holder counts in dm_blk_open, dm_get_md and dm_lock_for_deletion.
constinit DEFINE_SPINLOCK(_minor_lock);
constinit DEFINE_IDR(_minor_idr);
constinit kmem_cache *_io_cache = nullptr;
constinit kmem_cache *_tio_cache = nullptr;
constinit kmem_cache *_rq_tio_cache = nullptr;
constinit kmem_cache *_rq_bio_info_cache = nullptr;

// Clones carry their bio set in the front pad so the destructor finds it.
#define DM_BS_PAD sizeof(bio_set *)

void dm_bio_destructor(bio *b)
{
	// The pointer was stored by clone_bio or __issue_flushes right after allocation. A bio that
	// didn't come from a set created with this pad must not get this destructor.
	bio_set *bs = *(bio_set **)((char *)b - DM_BS_PAD);
	bio_free(b, bs);
}

void free_minor(int minor)
{
	spin_lock(&_minor_lock);
	idr_remove(&_minor_idr, minor);
	spin_unlock(&_minor_lock);
}

[[nodiscard]] int specific_minor(int minor)
{
	if (minor >= DM_MAX_MINOR)
		return -EINVAL;
	// Memory for the map is set aside before the spinlock is taken, because a GFP_KERNEL
	// allocation may sleep.
	if (!idr_pre_get(&_minor_idr, GFP_KERNEL))
		return -ENOMEM;
	spin_lock(&_minor_lock);
	int r, m;
	if (idr_find(&_minor_idr, minor)) {
		r = -EBUSY;
		goto out;
	}
	r = idr_get_new_above(&_minor_idr, MINOR_ALLOCED, minor, &m);
	if (r)
		goto out;
	// The map hands out the lowest free number at or above the one asked for. If 5 was wanted and
	// 6 came back, 6 is released again and the caller gets -EBUSY.
	if (m != minor) {
		idr_remove(&_minor_idr, m);
		r = -EBUSY;
	}
out:
	spin_unlock(&_minor_lock);
	return r;
}

[[nodiscard]] int next_free_minor(int *minor)
{
	if (!idr_pre_get(&_minor_idr, GFP_KERNEL))
		return -ENOMEM;
	spin_lock(&_minor_lock);
	int m;
	int r = idr_get_new(&_minor_idr, MINOR_ALLOCED, &m);
	// Valid minors run from 0 to 1048575. A result of 1048576 or more means the range is full, so
	// the number is given back.
	if (!r && m >= DM_MAX_MINOR) {
		idr_remove(&_minor_idr, m);
		r = -ENOSPC;
	}
	spin_unlock(&_minor_lock);
	if (!r)
		*minor = m;
	return r;
}

void stop_queue(blkdev_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	blk_stop_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void start_queue(blkdev_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	if (blk_queue_stopped(q))
		blk_start_queue(q);
	spin_unlock_irqrestore(q->queue_lock, flags);
}

void unlock_fs(mapped_device *md) __requires(md->suspend_lock)
{
	// The bit is set only after freeze_bdev succeeded, so a device that was never frozen, or was
	// suspended without freezing, isn't thawed here.
	if (!test_bit(DMF_FROZEN, &md->flags))
		return;
	(void)thaw_bdev(md->bdev, md->frozen_sb);
	md->frozen_sb = nullptr;
	clear_bit(DMF_FROZEN, &md->flags);
}

// I/O accounting.
void start_io_acct(dm_io *io)
{
	mapped_device *md = io->md;
	int rw = (int)bio_data_dir(io->b);
	io->start_time = jiffies;
	md->disk->part0.in_flight[rw] = (unsigned)atomic_inc_return(&md->pending[rw]);
}

void end_io_acct(dm_io *io)
{
	mapped_device *md = io->md;
	int rw = (int)bio_data_dir(io->b);
	md->disk->part0.dkstats.ticks[rw] += jiffies - io->start_time;
	int pending = atomic_dec_return(&md->pending[rw]);
	md->disk->part0.in_flight[rw] = (unsigned)pending;
	// Waiters need both directions idle, so the last write to finish doesn't wake them while reads
	// are still pending, and the other way round.
	if (!pending && !atomic_read(&md->pending[rw ^ 1]))
		wake_up(&md->wait);
}

void queue_io(mapped_device *md, bio *b)
{
	down_write(&md->io_lock);
	unsigned long flags;
	spin_lock_irqsave(&md->deferred_lock, flags);
	b->next = nullptr;
	if (md->deferred_tail)
		md->deferred_tail->next = b;
	else
		md->deferred_head = b;
	md->deferred_tail = b;
	spin_unlock_irqrestore(&md->deferred_lock, flags);
	// Work is queued only when the bit goes from clear to set. While it is set, either the worker
	// is already due or running, or a suspend is holding the list back and dm_queue_flush will
	// queue the work later.
	if (!test_and_set_bit(DMF_QUEUE_IO_TO_THREAD, &md->flags))
		queue_work(md->wq, &md->work);
	up_write(&md->io_lock);
}

void push_deferred_head(mapped_device *md, bio *b) __requires(md->deferred_lock)
{
	// Goes to the front, so a bio that has to be retried runs before those that arrived after it.
	// An empty list needs the tail set too, or the next queue_io would overwrite the head.
	b->next = md->deferred_head;
	md->deferred_head = b;
	if (!md->deferred_tail)
		md->deferred_tail = b;
}

bio *pop_deferred(mapped_device *md)
{
	unsigned long flags;
	spin_lock_irqsave(&md->deferred_lock, flags);
	bio *b = md->deferred_head;
	if (b) {
		md->deferred_head = b->next;
		if (!md->deferred_head)
			md->deferred_tail = nullptr;
		b->next = nullptr;
	}
	spin_unlock_irqrestore(&md->deferred_lock, flags);
	return b;
}

void dec_pending(dm_io *io, int error)
{
	mapped_device *md = io->md;
	unsigned long flags;
	if (error) {
		spin_lock_irqsave(&io->endio_lock, flags);
		// During a noflush suspend a recorded requeue wins over later errors. If one piece asks
		// for a requeue and another fails with -EIO, the whole bio is retried, whichever of them
		// finishes first.
		if (!(io->error > 0 && test_bit(DMF_NOFLUSH_SUSPENDING, &md->flags)))
			io->error = error;
		spin_unlock_irqrestore(&io->endio_lock, flags);
	}
	if (!atomic_dec_and_test(&io->io_count))
		return;
	bio *b = io->b;
	int io_error = io_error_unshared(io);
	// A requeue is honoured only while a noflush suspend is under way; at other times it becomes
	// -EIO. The bio goes back on the list before end_io_acct, so a suspend waiting for the device
	// to go idle can't get ahead of it. Barriers are left out here because process_barrier puts
	// them back itself.
	if (io_error == DM_ENDIO_REQUEUE) {
		spin_lock_irqsave(&md->deferred_lock, flags);
		if (test_bit(DMF_NOFLUSH_SUSPENDING, &md->flags)) {
			if (!bio_rw_flagged(b, BIO_RW_BARRIER))
				push_deferred_head(md, b);
		} else {
			io_error = -EIO;
		}
		spin_unlock_irqrestore(&md->deferred_lock, flags);
	}
	if (bio_rw_flagged(b, BIO_RW_BARRIER)) {
		spin_lock_irqsave(&md->barrier_error_lock, flags);
		// The first error of the barrier sequence is kept, and -EOPNOTSUPP is dropped, so a target
		// that can't flush doesn't fail the barrier. The bio isn't ended here: process_barrier
		// does that after its last flush, and the flush bio inside the mapped device has no
		// submitter to tell.
		if (!md->barrier_error && io_error != -EOPNOTSUPP)
			md->barrier_error = io_error;
		spin_unlock_irqrestore(&md->barrier_error_lock, flags);
		end_io_acct(io);
		mempool_free(io, md->io_pool);
		return;
	}
	end_io_acct(io);
	mempool_free(io, md->io_pool);
	if (io_error != DM_ENDIO_REQUEUE)
		bio_endio(b, io_error);
}

void clone_endio(bio *clone, int error)
{
	// A completion that lost its records has nobody to finish it for.
	auto *tio = clone ? (dm_target_io *)clone->private_data : nullptr;
	if (WARN_ON_ONCE_AT(!tio || !tio->io || !tio->io->md || !tio->ti || !tio->ti->type, "drivers/md/dm",
			    __LINE__))
		return;
	dm_io *io = tio->io;
	mapped_device *md = io->md;
	dm_endio_fn endio = tio->ti->type->end_io;
	// A clone that isn't marked up to date has failed, even if it was completed with error zero.
	if (!bio_flagged(clone, BIO_UPTODATE) && !error)
		error = -EIO;
	if (endio) {
		// A negative result or a requeue replaces the error, while zero leaves the incoming one as
		// it was, so a target can't clear a failure by returning zero. With DM_ENDIO_INCOMPLETE
		// the target keeps the clone, and its records and its share of io_count must stay alive.
		int r = endio(tio->ti, clone, error, &tio->info);
		if (r < 0 || r == DM_ENDIO_REQUEUE)
			error = r;
		else if (r == DM_ENDIO_INCOMPLETE)
			return;
		else if (r) {
			printk(KERN_WARNING DM_CPFX "unimplemented target endio return value: %d\n", r);
			BUG();
		}
	}
	clone->private_data = nullptr;
	mempool_free(tio, md->tio_pool);
	bio_put(clone);
	dec_pending(io, error);
}

void __map_bio(dm_target *ti, bio *clone, dm_target_io *tio)
{
	clone->end_io = clone_endio;
	clone->private_data = tio;
	// Counted before map is called, because the target may submit the clone itself and it may
	// complete before map returns. For the same reason neither clone nor tio may be touched after
	// DM_MAPIO_SUBMITTED.
	atomic_inc(&tio->io->io_count);
	int r = ti->type->map(ti, clone, &tio->info);
	if (r == DM_MAPIO_SUBMITTED)
		return;
	if (r == DM_MAPIO_REMAPPED) {
		generic_make_request(clone);
		return;
	}
	// The target didn't take the clone, so clone_endio won't run for it. The clone and its record
	// are released here, and io and md are read out first because tio is freed before dec_pending
	// needs them.
	if (r < 0 || r == DM_MAPIO_REQUEUE) {
		mapped_device *md = tio->io->md;
		dm_io *io = tio->io;
		clone->private_data = nullptr;
		bio_put(clone);
		mempool_free(tio, md->tio_pool);
		dec_pending(io, r);
		return;
	}
	printk(KERN_WARNING DM_CPFX "unimplemented target map return value: %d\n", r);
	BUG();
}

dm_target_io *alloc_tio(dm_io *io, dm_target *ti)
{
	auto *tio = (dm_target_io *)mempool_alloc(io->md->tio_pool, GFP_NOIO);
	tio->io = io;
	tio->ti = ti;
	memset(&tio->info, 0, sizeof(tio->info));
	return tio;
}

// A clone of len sectors of the parent starting byte_off bytes into its
// remaining data; the vector pieces are copied, the pages shared.
bio *clone_bio(mapped_device *md, bio *parent, sector_t sector, unsigned byte_off, unsigned len_bytes)
{
	unsigned nvec = 0, skip = byte_off, want = len_bytes;
	// The first pass counts the vectors the range touches, so that the clone is allocated with
	// exactly that many. With two vectors of 4096 bytes, byte_off 6144 and len_bytes 2048, the
	// first is passed over, leaving skip at 2048, and the second covers the rest, so nvec is 1.
	for (unsigned i = parent->vec_index; i < parent->vec_count && want; i++) {
		unsigned l = parent->vecs[i].bv_len;
		if (skip >= l) {
			skip -= l;
			continue;
		}
		unsigned take = l - skip < want ? l - skip : want;
		want -= take;
		skip = 0;
		nvec++;
	}
	bio *c = bio_alloc_bioset(GFP_NOIO, (int)nvec, md->bs);
	*(bio_set **)((char *)c - DM_BS_PAD) = md->bs;
	c->destructor = dm_bio_destructor;
	c->bdev = parent->bdev;
	// Data clones go down without the barrier flag; process_barrier provides the ordering by
	// draining and flushing before and after them.
	c->rw = parent->rw & ~(1UL << BIO_RW_BARRIER);
	c->sector = sector;
	skip = byte_off;
	want = len_bytes;
	unsigned n = 0;
	for (unsigned i = parent->vec_index; i < parent->vec_count && want; i++) {
		bvec v = parent->vecs[i];
		if (skip >= v.bv_len) {
			skip -= v.bv_len;
			continue;
		}
		// v is a copy, so the parent's vectors stay unchanged. In the example above the copied
		// vector starts 2048 bytes further into its page and is 2048 bytes long.
		v.bv_offset += skip;
		v.bv_len -= skip;
		skip = 0;
		if (v.bv_len > want)
			v.bv_len = want;
		want -= v.bv_len;
		c->vecs[n++] = v;
	}
	c->vec_count = (unsigned short)n;
	c->vec_index = 0;
	c->size = len_bytes;
	// The flag marks a clone whose vectors differ from the parent's in number, start or total
	// size. One that covers all the remaining data doesn't get it.
	if (n != (unsigned)(parent->vec_count - parent->vec_index) || byte_off || len_bytes != parent->size)
		c->flags |= 1UL << BIO_CLONED;
	return c;
}

sector_t max_io_len(sector_t sector, dm_target *ti)
{
	// The sector must lie inside the target, or the subtraction wraps.
	sector_t offset = sector - ti->begin;
	sector_t len = ti->len - offset;
	if (ti->split_io) {
		// Cuts at the next multiple of split_io, counted from the start of the target; the mask
		// works only if split_io is a power of two. With begin 1000, split_io 128 and sector 1100,
		// offset is 100, the sum 228 rounds down to 128, and 28 sectors are left before the
		// boundary.
		sector_t boundary = ((offset + ti->split_io) & ~(ti->split_io - 1)) - offset;
		if (len > boundary)
			len = boundary;
	}
	return len;
}

void __issue_flushes(mapped_device *md, dm_table *map, dm_io *io, bio *parent)
{
	for (unsigned i = 0; i < dm_table_get_num_targets(map); i++) {
		dm_target *ti = dm_table_get_target(map, i);
		for (unsigned f = 0; f < ti->num_flush_requests; f++) {
			dm_target_io *tio = alloc_tio(io, ti);
			// A target can ask for several flushes, and this index tells its map which one it is
			// being given.
			tio->info.flush_request = f;
			bio *c = bio_alloc_bioset(GFP_NOIO, 0, md->bs);
			*(bio_set **)((char *)c - DM_BS_PAD) = md->bs;
			c->destructor = dm_bio_destructor;
			c->bdev = parent->bdev;
			// Unlike a data clone, a flush keeps the parent's barrier flag and has no vectors.
			c->rw = parent->rw;
			c->sector = parent->sector;
			__map_bio(ti, c, tio);
		}
	}
}

void __split_and_process_bio(mapped_device *md, bio *b)
{
	dm_table *map = dm_get_live_table(md);
	if (!map) {
		// A barrier with no table is only marked as failed. Ending it here would end it twice,
		// since process_barrier ends it when the sequence is over.
		if (bio_rw_flagged(b, BIO_RW_BARRIER)) {
			if (!dm_barrier_error_unshared(md))
				dm_barrier_error_unshared(md) = -EIO;
			return;
		}
		bio_endio(b, -EIO);
		return;
	}
	auto *io = (dm_io *)mempool_alloc(md->io_pool, GFP_NOIO);
	io->md = md;
	io_error_unshared(io) = 0;
	// The starting count of one is the submitter's hold. Without it, a first clone that completes
	// at once would finish the bio while later pieces are still being cut.
	atomic_set(&io->io_count, 1);
	io->b = b;
	spin_lock_init(&io->endio_lock);
	start_io_acct(io);
	int error = 0;
	if (bio_empty_barrier(b)) {
		__issue_flushes(md, map, io, b);
	} else {
		sector_t sector = b->sector;
		sector_t remaining = bio_sectors(b);
		unsigned done = 0;
		// A bio of 8 sectors at sector 96, over targets covering 0-99 and 100-199, gives a clone
		// of 4 sectors for the first target. done then becomes 2048, the byte offset at which the
		// second clone starts, at sector 100.
		while (remaining) {
			dm_target *ti = dm_table_find_target(map, sector);
			// A target entry without a table means that no target covers this sector. Clones
			// already sent still run to completion, and the bio then ends with -EIO.
			if (!ti->table) {
				error = -EIO;
				break;
			}
			sector_t len = max_io_len(sector, ti);
			if (len > remaining)
				len = remaining;
			bio *c = clone_bio(md, b, sector, done, (unsigned)(len << 9));
			__map_bio(ti, c, alloc_tio(io, ti));
			sector += len;
			remaining -= len;
			done += (unsigned)(len << 9);
		}
	}
	// Drops the submitter's hold, which may end the bio right here, so b must not be used
	// afterwards.
	dec_pending(io, error);
	dm_table_put(map);
}

int dm_wait_for_completion(mapped_device *md, int interruptible)
{
	// Requests held back by plugged queues below would keep the pending counts from falling, so
	// the queues are unplugged first. The table reference is dropped before sleeping.
	dm_table *map = dm_get_live_table(md);
	if (map) {
		dm_table_unplug_all(map);
		dm_table_put(map);
	}
	auto idle = [md] { return !atomic_read(&md->pending[0]) && !atomic_read(&md->pending[1]); };
	if (interruptible)
		return wait_event_interruptible(md->wait, idle()) ? -EINTR : 0;
	wait_event(md->wait, idle());
	return 0;
}

void dm_flush(mapped_device *md)
{
	(void)dm_wait_for_completion(md, 0);
	// The flush bio is part of the mapped device and is reused, so the earlier wait must finish
	// before it is set up again. That works because barriers run only on the single-threaded
	// worker, one at a time.
	bio_init(&md->barrier_bio);
	md->barrier_bio.bdev = md->bdev;
	md->barrier_bio.rw = WRITE_BARRIER;
	__split_and_process_bio(md, &md->barrier_bio);
	(void)dm_wait_for_completion(md, 0);
}

void process_barrier(mapped_device *md, bio *b)
{
	// Nothing is pending for the barrier yet, so the error can be reset without its lock. The
	// flush before the data makes earlier writes durable, the one after it the barrier's own data.
	// An empty barrier needs just the first.
	dm_barrier_error_unshared(md) = 0;
	dm_flush(md);
	if (!bio_empty_barrier(b)) {
		__split_and_process_bio(md, b);
		dm_flush(md);
	}
	// Read after the last drain, when no completion can change it any more. A requeued barrier
	// returns to the front of the list, to be run again after resume.
	if (dm_barrier_error_unshared(md) == DM_ENDIO_REQUEUE) {
		unsigned long flags;
		spin_lock_irqsave(&md->deferred_lock, flags);
		push_deferred_head(md, b);
		spin_unlock_irqrestore(&md->deferred_lock, flags);
	} else {
		bio_endio(b, dm_barrier_error_unshared(md));
	}
}

void dm_wq_work(work_item *work)
{
	mapped_device *md = container_of(work, mapped_device, work);
	down_write(&md->io_lock);
	// The bit is tested again before each bio, so a suspend stops the drain between two bios and
	// the rest stay on the list.
	while (!test_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags)) {
		bio *b = pop_deferred(md);
		if (!b) {
			// Finding the list empty and clearing the bit happen under one write hold of io_lock,
			// which queue_io also takes. Otherwise a bio added between the two steps would stay on
			// the list with no work queued for it.
			clear_bit(DMF_QUEUE_IO_TO_THREAD, &md->flags);
			break;
		}
		// The lock is dropped while a bio is handled, so that dm_request can go on taking it. The
		// bit stays set meanwhile, so new bios line up behind the deferred ones.
		up_write(&md->io_lock);
		if (dm_request_based(md))
			generic_make_request(b);
		else if (bio_rw_flagged(b, BIO_RW_BARRIER))
			process_barrier(md, b);
		else
			__split_and_process_bio(md, b);
		down_write(&md->io_lock);
	}
	up_write(&md->io_lock);
}

void dm_queue_flush(mapped_device *md)
{
	clear_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags);
	// The worker has to see the block bit cleared, or it would leave its loop at once.
	// DMF_QUEUE_IO_TO_THREAD stays set until the worker has emptied the list, which keeps the bios
	// in order.
	smp_mb();
	queue_work(md->wq, &md->work);
}

int dm_request(blkdev_queue *q, bio *b)
{
	auto *md = (mapped_device *)q->queuedata;
	// Request-based: the device's own elevator merges the bio.
	if (dm_request_based(md))
		return md->saved_make_request_fn(q, b);
	down_read(&md->io_lock);
	int rw = (int)bio_data_dir(b);
	md->disk->part0.dkstats.ios[rw]++;
	md->disk->part0.dkstats.sectors[rw] += bio_sectors(b);
	// The read lock is held across the whole submission. A suspend that takes io_lock for writing
	// therefore waits for bios already on this path, and later ones see the bit set.
	if (!test_bit(DMF_QUEUE_IO_TO_THREAD, &md->flags) && !bio_rw_flagged(b, BIO_RW_BARRIER)) {
		__split_and_process_bio(md, b);
		up_read(&md->io_lock);
		return 0;
	}
	// Must be released first, since queue_io takes the same lock for writing and would deadlock.
	up_read(&md->io_lock);
	// Read-ahead is optional, so during a suspend it is failed at once instead of waiting for a
	// resume.
	if (test_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags) && bio_rw_flagged(b, BIO_RW_AHEAD) && rw == READ) {
		bio_endio(b, -EIO);
		return 0;
	}
	queue_io(md, b);
	return 0;
}

void dm_unplug_all(blkdev_queue *q)
{
	auto *md = (mapped_device *)q->queuedata;
	dm_table *map = dm_get_live_table(md);
	if (map) {
		if (dm_request_based(md))
			generic_unplug_device(q);
		dm_table_unplug_all(map);
		dm_table_put(map);
	}
}

int dm_any_congested(void *congested_data, int bdi_bits)
{
	auto *md = (mapped_device *)congested_data;
	// A device that is suspended or has no table reports all the requested bits as congested,
	// which holds writeback off.
	int r = bdi_bits;
	if (test_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags))
		return r;
	dm_table *map = dm_get_live_table(md);
	if (!map)
		return r;
	if (dm_request_based(md))
		r = (int)(md->queue->backing_dev_info.state & (unsigned long)bdi_bits);
	else
		r = dm_table_any_congested(map, bdi_bits);
	dm_table_put(map);
	return r;
}

int dm_merge_bvec(blkdev_queue *q, bvec_merge_data *bvm, bvec *bv)
{
	auto *md = (mapped_device *)q->queuedata;
	dm_table *map = dm_get_live_table(md);
	int max_size = 0;
	if (!map)
		goto out;
	{
		dm_target *ti = dm_table_find_target(map, bvm->bi_sector);
		if (!ti->table)
			goto out_table;
		sector_t max_sectors = max_io_len(bvm->bi_sector, ti);
		// The cap of 2048 sectors is 1048576 bytes, which keeps the byte count well inside an int.
		if (max_sectors > 2048)
			max_sectors = 2048;
		// What is left is the room up to the boundary minus what the bio already holds. With 28
		// sectors to go, that is 14336 bytes, and a bio of 12288 bytes can take 2048 more.
		long long m = (long long)(max_sectors << 9) - bvm->bi_size;
		max_size = m < 0 ? 0 : (int)m;
		if (max_size && ti->type->merge)
			max_size = ti->type->merge(ti, bvm, bv, max_size);
		else if (q->limits.max_hw_sectors <= 8)
			max_size = 0;
	}
out_table:
	dm_table_put(map);
out:
	// An empty bio must accept its first vector whatever the limits say, or it could never be
	// built. If that vector crosses a boundary, __split_and_process_bio cuts it later.
	if (max_size <= (int)bv->bv_len && !bvm->bi_size)
		max_size = (int)bv->bv_len;
	return max_size;
}

void event_callback(void *context)
{
	auto *md = (mapped_device *)context;
	unsigned long flags;
	spin_lock_irqsave(&md->uevent_lock, flags);
	INIT_LIST_HEAD(&md->uevent_list);
	spin_unlock_irqrestore(&md->uevent_lock, flags);
	// The count goes up before the wake-up, so that a sleeper in dm_wait_event finds its condition
	// true when it checks again.
	atomic_inc(&md->event_nr);
	wake_up(&md->eventq);
}

int dm_blk_open(bdev *bd, unsigned mode)
{
	spin_lock(&_minor_lock);
	auto *md = (mapped_device *)bd->bd_disk->private_data;
	// private_data is null once free_dev has let go of the disk. Check and count share one lock
	// hold with the deletion paths, so a device can't be opened after its deletion was granted.
	if (!md || test_bit(DMF_FREEING, &md->flags) || test_bit(DMF_DELETING, &md->flags)) {
		spin_unlock(&_minor_lock);
		return -ENXIO;
	}
	dm_get(md);
	atomic_inc(&md->open_count);
	spin_unlock(&_minor_lock);
	return 0;
}

int dm_blk_close(gendisk *disk, unsigned mode)
{
	auto *md = (mapped_device *)disk->private_data;
	atomic_dec(&md->open_count);
	dm_put(md);
	return 0;
}

int dm_blk_getgeo(bdev *bd, hd_geometry *geo)
{
	return dm_get_geometry((mapped_device *)bd->bd_disk->private_data, geo);
}

struct zeroout_wait {
	completion done;
	int error;
};

static void zeroout_end_io(bio *b, int err)
{
	auto *w = (zeroout_wait *)b->private_data;
	if (err || !bio_flagged(b, BIO_UPTODATE))
		w->error = err ? err : -EIO;
	// Comes last, because the waiter may return from wait_for_completion at once and its stack
	// frame holds w.
	complete(&w->done);
}

// Zeroes a byte range of the mapped device through its own I/O path: the
// range is the device's, so it is never handed to a target's device, where
// it would name other sectors.
static int dm_blk_zeroout(bdev *bd, unsigned mode, unsigned long arg)
{
	if (!(mode & FMODE_WRITE))
		return -EBADF;
	u64 range[2];
	if (copy_from_user(range, (void *)arg, sizeof(range)))
		return -EFAULT;
	u64 start = range[0], len = range[1];
	u64 size = (u64)i_size_read(bd->bd_inode);
	// Or-ing the two values tests both for whole 512-byte sectors in one step.
	if ((start | len) & 511)
		return -EINVAL;
	// Comparing with size - start avoids the sum, which could wrap: start 512 with len 2^64 - 512
	// would add up to 0 and pass a check on the end.
	if (start >= size || len > size - start)
		return -EINVAL;
	// The cached pages the range touches go to the disk first and are
	// dropped after, so the cache agrees with the zeroes and keeps the
	// bytes around them (a range need not cover whole pages).
	address_space *mapping = bd->bd_inode->i_mapping;
	const loff_t first = (loff_t)start, last = (loff_t)(start + len - 1);
	int r = filemap_write_and_wait_range(mapping, first, last);
	if (r)
		return r;
	page *pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!pg)
		return -ENOMEM;
	while (len && !r) {
		// One zeroed page serves all the writes, which run one after another. With 4096-byte
		// pages, a range of 10240 bytes takes writes of 4096, 4096 and 2048.
		unsigned n = len < PAGE_SIZE ? (unsigned)len : (unsigned)PAGE_SIZE;
		bio *b = bio_alloc(GFP_KERNEL, 1);
		if (!b) {
			r = -ENOMEM;
			break;
		}
		b->bdev = bd;
		b->sector = start >> 9;
		if (bio_add_page(b, pg, n, 0) < (int)n) {
			bio_put(b);
			r = -EIO;
			break;
		}
		zeroout_wait w{};
		init_completion(&w.done);
		b->private_data = &w;
		b->end_io = zeroout_end_io;
		submit_bio(WRITE, b);
		wait_for_completion(&w.done);
		bio_put(b);
		r = w.error;
		start += n;
		len -= n;
		// Checked only while there is work left, so a signal that arrives during the last write
		// doesn't turn a finished range into an error.
		if (fatal_signal_pending(current) && len)
			r = -EINTR;
	}
	__free_page(pg);
	(void)invalidate_inode_pages2_range(mapping, (unsigned long)(first >> PAGE_CACHE_SHIFT),
					    (unsigned long)(last >> PAGE_CACHE_SHIFT));
	return r;
}

int dm_blk_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	auto *md = (mapped_device *)bd->bd_disk->private_data;
	if (cmd == BLKZEROOUT)
		return dm_blk_zeroout(bd, mode, arg);
	dm_table *map = dm_get_live_table(md);
	int r = -ENOTTY;
	// A command is passed on only if a single target makes up the whole table, as otherwise it
	// would be unclear which one should answer. Other tables give -ENOTTY.
	if (!map || !dm_table_get_size(map) || dm_table_get_num_targets(map) != 1)
		goto out;
	if (dm_suspended_md(md)) {
		r = -EAGAIN;
		goto out;
	}
	{
		dm_target *tgt = dm_table_get_target(map, 0);
		if (tgt->type->ioctl)
			r = tgt->type->ioctl(tgt, cmd, arg);
	}
out:
	dm_table_put(map);
	return r;
}

constinit const bdev_operations dm_blk_dops = {
	.open = dm_blk_open,
	.release = dm_blk_close,
	.ioctl = dm_blk_ioctl,
	.getgeo = dm_blk_getgeo,
};

void free_dev(mapped_device *md)
{
	int minor = md->disk->first_minor;
	mutex_lock(&md->suspend_lock);
	unlock_fs(md);
	mutex_unlock(&md->suspend_lock);
	bdput(md->bdev);
	// The worker allocates from the pools below, so it has to be gone before they are. The pools
	// are null if no table was ever bound.
	destroy_workqueue(md->wq);
	if (md->tio_pool)
		mempool_destroy(md->tio_pool);
	if (md->io_pool)
		mempool_destroy(md->io_pool);
	if (md->bs)
		bioset_free(md->bs);
	del_gendisk(md->disk);
	free_minor(minor);
	spin_lock(&_minor_lock);
	md->disk->private_data = nullptr;
	spin_unlock(&_minor_lock);
	put_disk(md->disk);
	blk_cleanup_queue(md->queue);
	kfree(md);
}

void __dm_destroy(mapped_device *md, bool wait)
{
	spin_lock(&_minor_lock);
	dm_table *map = dm_get_live_table(md);
	// From here on lookups by number find the placeholder and opens see the FREEING bit, so no new
	// user arrives while the existing holders drain away.
	idr_replace(&_minor_idr, MINOR_ALLOCED, md->disk->first_minor);
	set_bit(DMF_FREEING, &md->flags);
	spin_unlock(&_minor_lock);
	// A suspended device has already had both hooks run by dm_suspend, and they aren't run twice.
	if (!dm_suspended_md(md)) {
		dm_table_presuspend_targets(map);
		dm_table_postsuspend_targets(map);
	}
	if (wait)
		while (atomic_read(&md->holders))
			msleep(1);
	dm_sysfs_exit(md);
	dm_table_put(map);
	unsigned long flags;
	write_lock_irqsave(&md->map_lock, flags);
	dm_table *t = md->map;
	md->map = nullptr;
	write_unlock_irqrestore(&md->map_lock, flags);
	if (t) {
		// The callback's context is md, which free_dev is about to free, so it is unhooked first.
		dm_table_event_callback(t, nullptr, nullptr);
		dm_table_destroy(t);
	}
	free_dev(md);
}

dm_md_mempools *alloc_pools(kmem_cache *io, kmem_cache *tio, unsigned pool_size, unsigned bs_size)
{
	auto *p = (dm_md_mempools *)kzalloc(sizeof(dm_md_mempools), GFP_KERNEL);
	if (!p)
		return nullptr;
	p->io_pool = mempool_create((int)pool_size, mempool_alloc_slab, mempool_free_slab, io);
	p->tio_pool = mempool_create((int)pool_size, mempool_alloc_slab, mempool_free_slab, tio);
	p->bs = bioset_create(bs_size, DM_BS_PAD);
	// Any mix of the three may have failed. dm_free_md_mempools skips null members, so it can
	// clean up a partly filled set.
	if (!p->io_pool || !p->tio_pool || !p->bs) {
		dm_free_md_mempools(p);
		return nullptr;
	}
	return p;
}

void destroy_caches(void)
{
	// Clearing each pointer lets this run after a partial local_init as well as at exit.
	kmem_cache **caches[] = {&_rq_bio_info_cache, &_rq_tio_cache, &_tio_cache, &_io_cache};
	for (kmem_cache **c : caches) {
		if (*c)
			kmem_cache_destroy(*c);
		*c = nullptr;
	}
}

int local_init(void)
{
	_io_cache = kmem_cache_create("dm_io", sizeof(dm_io), 0, 0, nullptr);
	_tio_cache = kmem_cache_create("dm_target_io", sizeof(dm_target_io), 0, 0, nullptr);
	_rq_tio_cache = kmem_cache_create("dm_rq_target_io", sizeof(dm_rq_target_io), 0, 0, nullptr);
	_rq_bio_info_cache = kmem_cache_create("dm_rq_clone_bio_info", sizeof(dm_rq_clone_bio_info), 0, 0, nullptr);
	if (!_io_cache || !_tio_cache || !_rq_tio_cache || !_rq_bio_info_cache) {
		destroy_caches();
		return -ENOMEM;
	}
	int r = register_blkdev(major, "device-mapper");
	if (r < 0) {
		destroy_caches();
		return r;
	}
	// With major 0, register_blkdev picks a free number and returns it, say 253. With a fixed
	// major such as 240 it returns 0 on success, so the parameter itself is used.
	_major = major ? major : (unsigned)r;
	return 0;
}

void local_exit(void)
{
	destroy_caches();
	unregister_blkdev(_major, "device-mapper");
	_major = 0;
	printk(KERN_INFO DM_CPFX "cleaned up\n");
}

} // namespace

module_param(major, uint, 0);

extern "C" {

void dm_free_md_mempools(dm_md_mempools *pools)
{
	if (!pools)
		return;
	if (pools->io_pool)
		mempool_destroy(pools->io_pool);
	if (pools->tio_pool)
		mempool_destroy(pools->tio_pool);
	if (pools->bs)
		bioset_free(pools->bs);
	kfree(pools);
}

dm_md_mempools *dm_alloc_md_mempools(unsigned type)
{
	if (type == DM_TYPE_BIO_BASED)
		return alloc_pools(_io_cache, _tio_cache, 256, 16);
	// For request-based devices io_pool holds per-bio clone records and not dm_io, so the pools of
	// one type don't fit the other.
	return alloc_pools(_rq_bio_info_cache, _rq_tio_cache, 256, 256);
}

int dm_create(int minor, mapped_device **result)
{
	auto *md = (mapped_device *)kzalloc(sizeof(mapped_device), GFP_KERNEL);
	if (!md) {
		printk(KERN_WARNING DM_CPFX "unable to allocate device, out of memory.\n");
		return -ENXIO;
	}
	// A negative minor asks for the next free one, which is written back into the local variable
	// for use below. Either way the number is only reserved at this point.
	int r = minor < 0 ? next_free_minor(&minor) : specific_minor(minor);
	if (r < 0)
		goto bad_minor;
	init_rwsem(&md->io_lock);
	mutex_init(&md->suspend_lock);
	mutex_init(&md->type_lock);
	spin_lock_init(&md->deferred_lock);
	spin_lock_init(&md->barrier_error_lock);
	spin_lock_init(&md->geometry_lock);
	rwlock_init(&md->map_lock);
	// This first reference belongs to the creator. __dm_destroy with wait set polls until the
	// count is zero, so it has to be dropped with dm_put before that can finish.
	atomic_set(&md->holders, 1);
	atomic_set(&md->open_count, 0);
	atomic_set(&md->event_nr, 0);
	atomic_set(&md->uevent_seq, 0);
	INIT_LIST_HEAD(&md->uevent_list);
	spin_lock_init(&md->uevent_lock);
	// Every device gets a request function: a request-based table may be
	// bound later.
	md->queue = blk_init_queue(dm_request_fn, nullptr);
	if (!md->queue)
		goto bad_queue;
	queue_flag_clear_unlocked(QUEUE_FLAG_STACKABLE, md->queue);
	// Saved before blk_queue_make_request replaces it, because request-based devices still pass
	// their bios to the queue's default function.
	md->saved_make_request_fn = md->queue->make_request_fn;
	md->queue->queuedata = md;
	md->queue->backing_dev_info.congested_fn = dm_any_congested;
	md->queue->backing_dev_info.congested_data = md;
	blk_queue_make_request(md->queue, dm_request);
	blk_queue_bounce_limit(md->queue, BLK_BOUNCE_ANY);
	md->queue->unplug_fn = dm_unplug_all;
	blk_queue_merge_bvec(md->queue, dm_merge_bvec);
	blk_queue_softirq_done(md->queue, dm_softirq_done);
	blk_queue_prep_rq(md->queue, dm_prep_fn);
	blk_queue_lld_busy(md->queue, dm_lld_busy);
	if (blk_queue_ordered(md->queue, QUEUE_ORDERED_DRAIN_FLUSH, dm_rq_prepare_flush))
		goto bad_disk;
	md->disk = alloc_disk(1);
	if (!md->disk)
		goto bad_disk;
	atomic_set(&md->pending[0], 0);
	atomic_set(&md->pending[1], 0);
	init_waitqueue_head(&md->wait);
	INIT_WORK(&md->work, dm_wq_work);
	INIT_WORK(&md->barrier_work, dm_rq_barrier_work);
	init_waitqueue_head(&md->eventq);
	md->disk->major = (int)_major;
	md->disk->first_minor = minor;
	md->disk->fops = &dm_blk_dops;
	md->disk->queue = md->queue;
	md->disk->private_data = md;
	snprintf(md->disk->disk_name, sizeof(md->disk->disk_name), "dm-%d", minor);
	add_disk(md->disk);
	snprintf(md->name, sizeof(md->name), "%u:%u", _major, (unsigned)minor);
	md->wq = create_singlethread_workqueue("kdmflush");
	if (!md->wq)
		goto bad_thread;
	md->bdev = bdget_disk(md->disk, 0);
	if (!md->bdev)
		goto bad_bdev;
	spin_lock(&_minor_lock);
	{
		// Publishes the device: until now dm_get_md found only the placeholder and returned null.
		// Anything else in the slot would mean that the reservation was lost.
		void *old = idr_replace(&_minor_idr, md, minor);
		BUG_ON(old != MINOR_ALLOCED);
	}
	spin_unlock(&_minor_lock);
	if (dm_sysfs_init(md)) {
		spin_lock(&_minor_lock);
		idr_replace(&_minor_idr, MINOR_ALLOCED, minor);
		spin_unlock(&_minor_lock);
		kobject_put(&md->kobj);
		bdput(md->bdev);
		goto bad_bdev;
	}
	*result = md;
	return 0;
// The labels undo the steps in reverse, and a failure jumps to the label for the last step that
// succeeded. Callers get -ENXIO whatever the cause.
bad_bdev:
	destroy_workqueue(md->wq);
bad_thread:
	del_gendisk(md->disk);
	put_disk(md->disk);
bad_disk:
	blk_cleanup_queue(md->queue);
bad_queue:
	free_minor(minor);
bad_minor:
	kfree(md);
	return -ENXIO;
}

void dm_get(mapped_device *md) { atomic_inc(&md->holders); }

// Only lowers the count and frees nothing; __dm_destroy does the freeing.
void dm_put(mapped_device *md) { atomic_dec(&md->holders); }

mapped_device *dm_get_md(dev_t dev)
{
	unsigned minor = MINOR(dev);
	if (MAJOR(dev) != _major || minor >= DM_MAX_MINOR)
		return nullptr;
	spin_lock(&_minor_lock);
	auto *md = (mapped_device *)idr_find(&_minor_idr, (int)minor);
	// The placeholder test comes first, as it isn't a real pointer and the tests after it read
	// through md.
	if (md && (md == MINOR_ALLOCED || md->disk->first_minor != (int)minor ||
		   test_bit(DMF_FREEING, &md->flags) || test_bit(DMF_DELETING, &md->flags)))
		md = nullptr;
	if (md)
		dm_get(md);
	spin_unlock(&_minor_lock);
	return md;
}

void dm_destroy(mapped_device *md) { __dm_destroy(md, true); }
void dm_destroy_nowait(mapped_device *md) { __dm_destroy(md, false); }

int dm_lock_for_deletion(mapped_device *md)
{
	int r = 0;
	spin_lock(&_minor_lock);
	// Runs under the lock dm_blk_open takes. Either the open is counted first and this returns
	// -EBUSY, or the bit is set first and the open fails.
	if (atomic_read(&md->open_count))
		r = -EBUSY;
	else
		set_bit(DMF_DELETING, &md->flags);
	spin_unlock(&_minor_lock);
	return r;
}

int dm_open_count(mapped_device *md) { return atomic_read(&md->open_count); }
int dm_deleting_md(mapped_device *md) { return test_bit(DMF_DELETING, &md->flags); }

dm_table *dm_get_live_table(mapped_device *md)
{
	unsigned long flags;
	read_lock_irqsave(&md->map_lock, flags);
	dm_table *t = md->map;
	// The reference is taken inside map_lock, so a swap can't replace and destroy the table
	// between reading the pointer and counting it. Callers release it with dm_table_put.
	if (t)
		dm_table_get(t);
	read_unlock_irqrestore(&md->map_lock, flags);
	return t;
}

// Returns the replaced table, null if there was none, or an ERR_PTR on failure. An active device
// is refused with -EINVAL, because I/O in flight may still use the old table.
dm_table *dm_swap_table(mapped_device *md, dm_table *table)
{
	mutex_lock(&md->suspend_lock);
	dm_table *old = (dm_table *)ERR_PTR(-EINVAL);
	queue_limits limits;
	if (!dm_suspended_md(md))
		goto out;
	{
		int r = dm_calculate_queue_limits(table, &limits);
		if (r) {
			old = (dm_table *)ERR_PTR(r);
			goto out;
		}
	}
	{
		sector_t size = dm_table_get_size(table);
		// A geometry set for the old size no longer fits, so it is zeroed when the size changes.
		if (size != get_capacity(md->disk)) {
			spin_guard g(&md->geometry_lock);
			md->geometry = {};
		}
		set_capacity(md->disk, size);
		bd_set_size(md->bdev, (loff_t)size << 9);
		dm_table_event_callback(table, event_callback, md);
		// dm_suspend stops the queue only for a device that is already request-based. One that was
		// bio-based until now gets here with it running, and it must hold its requests until
		// dm_resume starts it.
		if (dm_table_request_based(table) && !blk_queue_stopped(md->queue))
			stop_queue(md->queue);
		dm_md_mempools *p = dm_table_get_md_mempools(table);
		// The first table's pools move to the device and stay for its lifetime. The table's
		// pointers are cleared so that the free below doesn't destroy them; the pools of later
		// tables are simply freed. The device has either all three or none.
		if (!md->io_pool || !md->tio_pool || !md->bs) {
			BUG_ON(!p || md->io_pool || md->tio_pool || md->bs);
			md->io_pool = p->io_pool;
			p->io_pool = nullptr;
			md->tio_pool = p->tio_pool;
			p->tio_pool = nullptr;
			md->bs = p->bs;
			p->bs = nullptr;
		}
		dm_table_free_md_mempools(table);
		dm_table_set_queue_type(table, md->queue);
		unsigned long flags;
		write_lock_irqsave(&md->map_lock, flags);
		old = md->map;
		md->map = table;
		dm_table_set_restrictions(md->queue, &limits);
		write_unlock_irqrestore(&md->map_lock, flags);
	}
out:
	mutex_unlock(&md->suspend_lock);
	return old;
}

unsigned dm_set_md_type(mapped_device *md, dm_table *t)
{
	md->type = dm_table_request_based(t) ? DM_TYPE_REQUEST_BASED : DM_TYPE_BIO_BASED;
	return md->type;
}

unsigned dm_get_md_type(mapped_device *md) { return md->type; }
// Held across the control interface's check-load-set of the type.
void dm_lock_md_type(mapped_device *md) { mutex_lock(&md->type_lock); }
void dm_unlock_md_type(mapped_device *md) { mutex_unlock(&md->type_lock); }

int dm_suspended_md(mapped_device *md) { return test_bit(DMF_SUSPENDED, &md->flags); }

int dm_suspend(mapped_device *md, unsigned suspend_flags)
{
	bool do_lockfs = suspend_flags & DM_SUSPEND_LOCKFS_FLAG;
	bool noflush = suspend_flags & DM_SUSPEND_NOFLUSH_FLAG;
	int r = 0;
	mutex_lock(&md->suspend_lock);
	if (dm_suspended_md(md)) {
		r = -EINVAL;
		goto out_unlock;
	}
	{
		dm_table *map = dm_get_live_table(md);
		// Set before the presuspend hooks, so that targets can already ask dm_noflush_suspending
		// in them.
		if (noflush)
			set_bit(DMF_NOFLUSH_SUSPENDING, &md->flags);
		dm_table_presuspend_targets(map);
		// Freezing comes while I/O still flows, because the filesystem has to write out its dirty
		// data. A noflush suspend skips it, since those writes might never finish.
		if (!noflush && do_lockfs) {
			if (md->frozen_sb)
				printk(KERN_WARNING DM_CPFX "frozen super block already set\n");
			super_block *sb = freeze_bdev(md->bdev);
			if (IS_ERR(sb)) {
				r = (int)PTR_ERR(sb);
				dm_table_put(map);
				goto out_unlock;
			}
			md->frozen_sb = sb;
			set_bit(DMF_FROZEN, &md->flags);
		}
		// Getting the write lock waits for submitters inside dm_request. After it, new bios are
		// deferred and the worker stops, so what is in flight can only shrink.
		down_write(&md->io_lock);
		set_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags);
		set_bit(DMF_QUEUE_IO_TO_THREAD, &md->flags);
		up_write(&md->io_lock);
		if (dm_request_based(md))
			stop_queue(md->queue);
		// Waits for a worker run that passed the block test before the bit was set, as it may
		// still be sending a bio.
		flush_workqueue(md->wq);
		r = dm_wait_for_completion(md, 1);
		down_write(&md->io_lock);
		if (noflush)
			clear_bit(DMF_NOFLUSH_SUSPENDING, &md->flags);
		up_write(&md->io_lock);
		// A signal broke off the wait. The deferred bios are let go, the queue restarted and the
		// filesystem thawed, so the device runs on as if not suspended.
		if (r < 0) {
			dm_queue_flush(md);
			if (dm_request_based(md))
				start_queue(md->queue);
			unlock_fs(md);
		} else {
			set_bit(DMF_SUSPENDED, &md->flags);
			dm_table_postsuspend_targets(map);
		}
		dm_table_put(map);
	}
out_unlock:
	mutex_unlock(&md->suspend_lock);
	return r;
}

int dm_resume(mapped_device *md)
{
	int r = -EINVAL;
	mutex_lock(&md->suspend_lock);
	dm_table *map = nullptr;
	if (!dm_suspended_md(md))
		goto out;
	map = dm_get_live_table(md);
	if (!map || !dm_table_get_size(map))
		goto out;
	// The targets are made ready before any bio is released to them. If one fails, the device
	// stays suspended and the deferred bios stay on the list.
	r = dm_table_resume_targets(map);
	if (r)
		goto out;
	dm_queue_flush(md);
	if (dm_request_based(md))
		start_queue(md->queue);
	// The thaw follows the restart, because a filesystem may write as soon as it is thawed.
	unlock_fs(md);
	clear_bit(DMF_SUSPENDED, &md->flags);
	dm_table_unplug_all(map);
	r = 0;
out:
	dm_table_put(map);
	mutex_unlock(&md->suspend_lock);
	return r;
}

int dm_suspended(dm_target *ti) { return dm_suspended_md(dm_table_get_md(ti->table)); }
int dm_noflush_suspending(dm_target *ti)
{
	// Lets a target decide whether to ask for a requeue, which dec_pending turns into -EIO unless
	// this bit is set.
	return test_bit(DMF_NOFLUSH_SUSPENDING, &dm_table_get_md(ti->table)->flags);
}

u32 dm_get_event_nr(mapped_device *md) { return (u32)atomic_read(&md->event_nr); }

int dm_wait_event(mapped_device *md, int event_nr)
{
	// Returns at once if the count has already moved past the caller's event_nr, so an event
	// between reading the number and waiting isn't missed.
	return wait_event_interruptible(md->eventq, event_nr != atomic_read(&md->event_nr)) ? -ERESTARTSYS : 0;
}

int dm_kobject_uevent(mapped_device *md, int action, unsigned cookie)
{
	kobject *kobj = &disk_to_dev(md->disk)->kobj;
	// Zero means that there is no cookie. A cookie of 1234 adds DM_COOKIE=1234 to the event's
	// environment; ten digits still fit in the buffer.
	if (!cookie)
		return kobject_uevent(kobj, (kobject_action)action);
	char udev_cookie[32];
	snprintf(udev_cookie, sizeof(udev_cookie), "%s=%u", "DM_COOKIE", cookie);
	char *envp[] = {udev_cookie, nullptr};
	return kobject_uevent_env(kobj, (kobject_action)action, envp);
}

const char *dm_device_name(mapped_device *md) { return md->name; }
kobject *dm_kobject(mapped_device *md) { return &md->kobj; }

mapped_device *dm_get_from_kobject(kobject *kobj)
{
	mapped_device *md = container_of(kobj, mapped_device, kobj);
	if (test_bit(DMF_FREEING, &md->flags) || test_bit(DMF_DELETING, &md->flags))
		return nullptr;
	// The caller gets a reference and must drop it with dm_put.
	dm_get(md);
	return md;
}
gendisk *dm_disk(mapped_device *md) { return md->disk; }
void *dm_get_mdptr(mapped_device *md) { return md->interface_ptr; }
void dm_set_mdptr(mapped_device *md, void *ptr) { md->interface_ptr = ptr; }

int dm_get_geometry(mapped_device *md, hd_geometry *geo)
{
	spin_guard g(&md->geometry_lock);
	*geo = md->geometry;
	return 0;
}

int dm_set_geometry(mapped_device *md, hd_geometry *geo)
{
	// With 1024 cylinders, 255 heads and 63 sectors the limit is 16450560, and a start equal to it
	// is still accepted.
	sector_t sz = (sector_t)geo->cylinders * geo->heads * geo->sectors;
	if (geo->start > sz) {
		printk(KERN_WARNING DM_CPFX "Start sector is beyond the geometry limits.\n");
		return -EINVAL;
	}
	spin_guard g(&md->geometry_lock);
	md->geometry = *geo;
	return 0;
}

map_info *dm_get_mapinfo(bio *b)
{
	// Valid only for a clone whose private_data still points at its dm_target_io. clone_endio
	// clears that pointer, and a finished clone then gives null.
	if (b && b->private_data)
		return &((dm_target_io *)b->private_data)->info;
	return nullptr;
}

} // extern "C"

static int __init dm_init(void)
{
	// The caches, the major number and the target registry have to exist before the target types
	// register. A failure unwinds the finished steps in reverse order.
	int r = local_init();
	if (r)
		return r;
	r = dm_target_init();
	if (r)
		goto bad_target;
	r = dm_linear_init();
	if (r)
		goto bad_linear;
	r = dm_stripe_init();
	if (r)
		goto bad_stripe;
	r = dm_io_init();
	if (r)
		goto bad_io;
	r = dm_kcopyd_init();
	if (r)
		goto bad_kcopyd;
	r = dm_interface_init();
	if (r)
		goto bad_interface;
	// The snapshot targets are their own module: a failure there leaves
	// the rest of the device mapper working.
	if (dm_snapshot_init())
		printk(KERN_ERR DM_CPFX "snapshot targets unavailable\n");
	return 0;
bad_interface:
	dm_kcopyd_exit();
bad_kcopyd:
	dm_io_exit();
bad_io:
	dm_stripe_exit();
bad_stripe:
	dm_linear_exit();
bad_linear:
	dm_target_exit();
bad_target:
	local_exit();
	return r;
}
device_initcall(dm_init);

// The module build's exit; never called while built in.
[[maybe_unused]] static void __exit dm_exit(void)
{
	// Undoes dm_init from the last step to the first. The minor map is emptied before it is
	// destroyed, and the caches and the major number go last.
	dm_snapshot_exit();
	dm_interface_exit();
	dm_kcopyd_exit();
	dm_io_exit();
	dm_stripe_exit();
	dm_linear_exit();
	dm_target_exit();
	idr_remove_all(&_minor_idr);
	idr_destroy(&_minor_idr);
	local_exit();
}
module_exit(dm_exit);

// What targets, logs and stores built as modules call.
EXPORT_SYMBOL_GPL(dm_device_name);
EXPORT_SYMBOL_GPL(dm_get_mapinfo);
EXPORT_SYMBOL_GPL(dm_noflush_suspending);
EXPORT_SYMBOL_GPL(dm_suspended);
