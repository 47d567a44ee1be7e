// RAID1: every member holds a full copy. Reads go to one mirror chosen by
// position; writes fan out to all mirrors after their bitmap bits are on
// disk; a resync or recovery window copies from an in-sync mirror to the
// others while a barrier keeps normal I/O out of it.
#include "drivers/md/md_priv.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/errno.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/mempool.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/raid/bitmap.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/wait.h"

namespace {

constexpr int RESYNC_DEPTH = 32;	// resync windows in flight
constexpr int RESYNC_SECTORS = 128;	// 64 KiB per resync window

struct mirror_info {
	rdev *rd;
	sector_t head_position;
};

// r1bio::state bits.
enum { R1BIO_Uptodate, R1BIO_IsSync, R1BIO_Degraded, R1BIO_BehindIO, R1BIO_Barrier, R1BIO_BarrierRetry, R1BIO_Returned };

struct r1bio {
	atomic_t remaining;
	atomic_t behind_remaining;	// write-mostly writes among remaining
	bvec *behind_vecs;	// private copy of the data, for write-behind
	int behind_count;
	sector_t sector;
	int sectors;
	unsigned long state;
	mddev *md;
	bio *master_bio;
	int read_disk;
	list_head retry_list;
	bio *bios[];	// per slot; IO_BLOCKED marks a mirror not to read again
};
#define IO_BLOCKED ((bio *)1)

struct raid1_conf {
	mddev *md;		// set by run, before the array is published
	// Replaced by a reshape behind the barrier; the walks that do not
	// wait at the barrier go through mirror_rcu.
	mirror_info *mirrors;
	int raid_disks;
	// Read balancing's memory of the last read, which concurrent reads
	// update without a lock: a stale one only picks a farther mirror.
	int last_used;
	sector_t next_seq_sect;
	spinlock_t device_lock;
	list_head retry_list __guarded_by(device_lock);
	bio *pending_head __guarded_by(device_lock);
	bio *pending_tail __guarded_by(device_lock);
	spinlock_t resync_lock;
	int nr_pending __guarded_by(resync_lock);
	int nr_waiting __guarded_by(resync_lock);
	int nr_queued __guarded_by(device_lock);	// records waiting for raid1d
	int barrier __guarded_by(resync_lock);
	// The resync thread's (sync_request runs in it): where the resync is,
	// which reads past it take as a hint (next_resync_hint), and its
	// buffers, made at the resync's start and destroyed at its end.
	sector_t next_resync;
	mempool_t *r1buf_pool;
	int r1buf_page_sets;	// 1, or one per slot for a check or repair
	// The next resync copies everything: set when a member is added under
	// reconfig_mutex, before the resync thread that reads and clears it
	// starts.
	int fullsync;
	wait_queue_head_t wait_barrier;
	page *tmppage;		// read repair's piece, raid1d's alone
};

raid1_conf *conf_of(mddev *md) { return (raid1_conf *)md->priv; }
// The configuration for the congestion hook, which writeback calls with
// no hold on the array, under rcu_read_lock: stop clears the hook and the
// configuration and waits a grace period before freeing it. A caller that
// read the hook before that may enter only now, so the hook still being
// this one says the configuration is raid1's, not a later personality's.
int raid1_congested(void *data, int bits);
static raid1_conf *conf_rcu(mddev *md)
{
	if (READ_ONCE(md->queue->backing_dev_info.congested_fn) != raid1_congested)
		return nullptr;
	return (raid1_conf *)rcu_dereference(md->priv);
}

// Records queued for raid1d, for freeze_array's wait, which looks again
// after each wake-up: queueing one wakes wait_barrier.
static int nr_queued_snapshot(const raid1_conf *c) __no_lock_analysis { return READ_ONCE(c->nr_queued); }
// How far the resync got, for a read choosing a mirror: past it only an
// in-sync mirror will do, and a stale position only makes that stricter
// for a little longer.
static sector_t next_resync_hint(const raid1_conf *c) { return READ_ONCE(c->next_resync); }
// Whether normal I/O waits at the barrier, a hint for resync to slow down.
static int nr_waiting_hint(const raid1_conf *c) __no_lock_analysis { return READ_ONCE(c->nr_waiting); }

// The member in slot i for the walks that wait neither at the barrier
// nor for a request (unplug, congestion), under rcu_read_lock; false past
// the end. A reshape sizes its new table for the old count too, publishes
// it before the new count, and frees the old table a grace period on.
static bool mirror_rcu(raid1_conf *c, int i, rdev **rd)
{
	if (i >= __atomic_load_n(&c->raid_disks, __ATOMIC_ACQUIRE))
		return false;
	mirror_info *m = rcu_dereference(c->mirrors);
	*rd = rcu_dereference(m[i].rd);
	return true;
}

/* ---- barrier ---- */

void raise_barrier(raid1_conf *c)
{
	spin_lock_irq(&c->resync_lock);
	while (c->nr_waiting) {
		spin_unlock_irq(&c->resync_lock);
		wait_event(c->wait_barrier, !READ_ONCE(c->nr_waiting));
		spin_lock_irq(&c->resync_lock);
	}
	c->barrier++;
	while (c->nr_pending || c->barrier >= RESYNC_DEPTH) {
		spin_unlock_irq(&c->resync_lock);
		md_wakeup_thread(md_thread_running(c->md));
		wait_event(c->wait_barrier, !READ_ONCE(c->nr_pending) && READ_ONCE(c->barrier) < RESYNC_DEPTH);
		spin_lock_irq(&c->resync_lock);
	}
	spin_unlock_irq(&c->resync_lock);
}

void lower_barrier(raid1_conf *c)
{
	unsigned long flags;
	spin_lock_irqsave(&c->resync_lock, flags);
	c->barrier--;
	spin_unlock_irqrestore(&c->resync_lock, flags);
	wake_up(&c->wait_barrier);
}

void wait_barrier(raid1_conf *c)
{
	spin_lock_irq(&c->resync_lock);
	if (c->barrier) {
		c->nr_waiting++;
		while (c->barrier) {
			spin_unlock_irq(&c->resync_lock);
			wait_event(c->wait_barrier, !READ_ONCE(c->barrier));
			spin_lock_irq(&c->resync_lock);
		}
		c->nr_waiting--;
	}
	c->nr_pending++;
	spin_unlock_irq(&c->resync_lock);
}

void allow_barrier(raid1_conf *c)
{
	unsigned long flags;
	spin_lock_irqsave(&c->resync_lock, flags);
	c->nr_pending--;
	spin_unlock_irqrestore(&c->resync_lock, flags);
	wake_up(&c->wait_barrier);
}

/* ---- records ---- */

r1bio *alloc_r1bio(raid1_conf *c)
{
	return (r1bio *)kzalloc(sizeof(r1bio) + sizeof(bio *) * c->raid_disks, GFP_NOIO);
}

void rdev_dec_pending(rdev *rd, mddev *md)
{
	if (atomic_dec_and_test(&rd->nr_pending) && test_bit(Faulty, &rd->flags)) {
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
		md_wakeup_thread(md_thread_running(md));
	}
}

void raid_end_bio_io(r1bio *r)
{
	raid1_conf *c = conf_of(r->md);
	if (!test_and_set_bit(R1BIO_Returned, &r->state))
		bio_endio(r->master_bio, test_bit(R1BIO_Uptodate, &r->state) ? 0 : -EIO);
	// The slots go before the barrier: past it a reshape may change the
	// slot count this record was sized for.
	for (int i = 0; i < c->raid_disks; i++) {
		if (r->bios[i] && r->bios[i] != IO_BLOCKED)
			bio_put(r->bios[i]);
		r->bios[i] = nullptr;
	}
	allow_barrier(c);
	kfree(r);
}

/* ---- write-behind ---- */

void free_behind_pages(r1bio *r)
{
	for (int i = 0; i < r->behind_count; i++)
		__free_page(r->behind_vecs[i].bv_page);
	kfree(r->behind_vecs);
	r->behind_vecs = nullptr;
	r->behind_count = 0;
}

// Copies the data so that the array bio can complete while write-mostly
// mirrors still write; either every vector gets its page or none does.
bool alloc_behind_pages(r1bio *r, bio *b)
{
	int n = b->vec_count - b->vec_index;
	auto *v = (bvec *)kzalloc(sizeof(bvec) * n, GFP_NOIO);
	if (!v)
		return false;
	for (int i = 0; i < n; i++) {
		const bvec *src = &b->vecs[b->vec_index + i];
		page *pg = alloc_page(GFP_NOIO);
		if (!pg) {
			while (i--)
				__free_page(v[i].bv_page);
			kfree(v);
			return false;
		}
		memcpy((char *)page_address(pg) + src->bv_offset, (char *)page_address(src->bv_page) + src->bv_offset,
		       src->bv_len);
		v[i] = {pg, src->bv_len, src->bv_offset};
	}
	r->behind_vecs = v;
	r->behind_count = n;
	return true;
}

void point_at_behind_pages(r1bio *r, bio *mb)
{
	for (int i = 0; i < r->behind_count; i++)
		mb->vecs[mb->vec_index + i].bv_page = r->behind_vecs[i].bv_page;
}

void reschedule_retry(r1bio *r)
{
	raid1_conf *c = conf_of(r->md);
	unsigned long flags;
	spin_lock_irqsave(&c->device_lock, flags);
	list_add_tail(&r->retry_list, &c->retry_list);
	c->nr_queued++;
	spin_unlock_irqrestore(&c->device_lock, flags);
	wake_up(&c->wait_barrier);
	md_wakeup_thread(md_thread_running(r->md));
}

/* ---- reads ---- */

bool usable(raid1_conf *c, r1bio *r, int disk)
{
	rdev *rd = c->mirrors[disk].rd;
	return rd && test_bit(In_sync, &rd->flags) && r->bios[disk] != IO_BLOCKED;
}

int read_balance(raid1_conf *c, r1bio *r)
{
	sector_t sector = r->sector;
	int sectors = r->sectors;
	rcu_read_lock();
retry:
	int new_disk = c->last_used, disk, wonly = -1;
	if (md_recovery_cp_hint(c->md) < MaxSector && sector + sectors >= next_resync_hint(c)) {
		for (new_disk = 0; new_disk < c->raid_disks; new_disk++) {
			if (!usable(c, r, new_disk))
				continue;
			if (!test_bit(WriteMostly, &c->mirrors[new_disk].rd->flags))
				break;
			wonly = new_disk;
		}
		if (new_disk == c->raid_disks)
			new_disk = wonly;
		goto chosen;
	}
	while (!usable(c, r, new_disk) || test_bit(WriteMostly, &c->mirrors[new_disk].rd->flags)) {
		if (usable(c, r, new_disk))
			wonly = new_disk;
		if (new_disk <= 0)
			new_disk = c->raid_disks;
		new_disk--;
		if (new_disk == c->last_used) {
			new_disk = wonly;
			break;
		}
	}
	if (new_disk < 0)
		goto chosen;
	disk = new_disk;
	if (c->next_seq_sect != sector && c->mirrors[disk].head_position != sector) {
		sector_t head = c->mirrors[new_disk].head_position;
		sector_t best = sector > head ? sector - head : head - sector;
		do {
			if (disk <= 0)
				disk = c->raid_disks;
			disk--;
			if (!usable(c, r, disk) || test_bit(WriteMostly, &c->mirrors[disk].rd->flags))
				continue;
			if (!atomic_read(&c->mirrors[disk].rd->nr_pending)) {
				new_disk = disk;
				break;
			}
			sector_t h = c->mirrors[disk].head_position;
			sector_t dist = sector > h ? sector - h : h - sector;
			if (dist < best) {
				best = dist;
				new_disk = disk;
			}
		} while (disk != c->last_used);
	}
chosen:
	if (new_disk >= 0) {
		rdev *rd = c->mirrors[new_disk].rd;
		if (!rd)
			goto retry;
		atomic_inc(&rd->nr_pending);
		if (!test_bit(In_sync, &rd->flags)) {
			rdev_dec_pending(rd, c->md);
			goto retry;
		}
		c->next_seq_sect = sector + sectors;
		c->last_used = new_disk;
	}
	rcu_read_unlock();
	return new_disk;
}

void raid1_end_read_request(bio *b, int error)
{
	r1bio *r = (r1bio *)b->private_data;
	raid1_conf *c = conf_of(r->md);
	int mirror = r->read_disk;
	bool uptodate = !error && test_bit(BIO_UPTODATE, &b->flags);
	c->mirrors[mirror].head_position = r->sector + r->sectors;
	rdev *rd = c->mirrors[mirror].rd;
	// The member's reference goes while the record still holds the
	// barrier: once the record ends a stop may free the member.
	rdev_dec_pending(rd, r->md);
	if (uptodate) {
		set_bit(R1BIO_Uptodate, &r->state);
	} else {
		// The last copy failing is final: no other mirror could do better.
		unsigned long flags;
		spin_lock_irqsave(&c->device_lock, flags);
		if (r->md->degraded == c->raid_disks ||
		    (r->md->degraded == c->raid_disks - 1 && !test_bit(Faulty, &rd->flags)))
			uptodate = true;
		spin_unlock_irqrestore(&c->device_lock, flags);
	}
	if (uptodate) {
		raid_end_bio_io(r);
	} else {
		char bn[BDEVNAME_SIZE];
		if (printk_ratelimit())
			printk(KERN_ERR "raid1: %s: rescheduling sector %llu\n", bdevname(rd->bd, bn),
			       (unsigned long long)r->sector);
		reschedule_retry(r);
	}
}

void submit_read(raid1_conf *c, r1bio *r, int disk)
{
	rdev *rd = c->mirrors[disk].rd;
	r->read_disk = disk;
	bio *rb = bio_clone(r->master_bio, GFP_NOIO);
	r->bios[disk] = rb;
	rb->sector = r->sector + rd->data_offset;
	rb->bdev = rd->bd;
	rb->end_io = raid1_end_read_request;
	rb->rw = READ | (r->master_bio->rw & (1UL << BIO_RW_SYNCIO));
	rb->private_data = r;
	generic_make_request(rb);
}

/* ---- writes ---- */

void raid1_end_write_request(bio *b, int error)
{
	r1bio *r = (r1bio *)b->private_data;
	raid1_conf *c = conf_of(r->md);
	bool uptodate = !error && test_bit(BIO_UPTODATE, &b->flags);
	int mirror;
	for (mirror = 0; mirror < c->raid_disks; mirror++)
		if (r->bios[mirror] == b)
			break;
	rdev *rd = c->mirrors[mirror].rd;
	if (error == -EOPNOTSUPP && test_bit(R1BIO_Barrier, &r->state)) {
		set_bit(BarriersNotsupp, &rd->flags);
		set_bit(R1BIO_BarrierRetry, &r->state);
		r->md->barriers_work = 0;
	} else {
		r->bios[mirror] = nullptr;
		if (!uptodate) {
			md_error(r->md, rd);
			set_bit(R1BIO_Degraded, &r->state);
		} else {
			set_bit(R1BIO_Uptodate, &r->state);
		}
		c->mirrors[mirror].head_position = r->sector + r->sectors;
		if (test_bit(R1BIO_BehindIO, &r->state)) {
			if (test_bit(WriteMostly, &rd->flags))
				atomic_dec(&r->behind_remaining);
			// Only write-mostly mirrors still write: the data is on
			// the others. A pending barrier retry means it is not.
			if (atomic_read(&r->behind_remaining) >= atomic_read(&r->remaining) - 1 &&
			    test_bit(R1BIO_Uptodate, &r->state) && !test_bit(R1BIO_BarrierRetry, &r->state) &&
			    !test_and_set_bit(R1BIO_Returned, &r->state))
				bio_endio(r->master_bio, 0);
		}
		rdev_dec_pending(rd, r->md);
		bio_put(b);
	}
	if (atomic_dec_and_test(&r->remaining)) {
		if (test_bit(R1BIO_BarrierRetry, &r->state)) {
			reschedule_retry(r);
		} else {
			bool behind = test_bit(R1BIO_BehindIO, &r->state);
			if (behind)
				free_behind_pages(r);
			bitmap_endwrite(r->md->bm, r->sector, r->sectors, !test_bit(R1BIO_Degraded, &r->state), behind);
			md_write_end(r->md);
			raid_end_bio_io(r);
		}
	}
}

// The array queue's lock is device_lock while the array runs (run sets it).
static void array_queue_locked(raid1_conf *c) __requires(c->device_lock) __asserts_held(c->md->queue->queue_lock)
{
	(void)c;
}

int flush_pending_writes(raid1_conf *c)
{
	spin_lock_irq(&c->device_lock);
	bio *b = c->pending_head;
	c->pending_head = c->pending_tail = nullptr;
	array_queue_locked(c);
	blk_remove_plug(c->md->queue);
	spin_unlock_irq(&c->device_lock);
	if (!b)
		return 0;
	// Every bit for these writes reaches the members before any data.
	bitmap_unplug(c->md->bm);
	while (b) {
		bio *next = b->next;
		b->next = nullptr;
		generic_make_request(b);
		b = next;
	}
	return 1;
}

// Unplugs the members with requests of ours.
void unplug_slaves(mddev *md)
{
	raid1_conf *c = conf_of(md);
	if (!c)
		return;
	rcu_read_lock();
	rdev *rd;
	for (int i = 0; i < md_raid_disks_io(md) && mirror_rcu(c, i, &rd); i++) {
		if (rd && !test_bit(Faulty, &rd->flags) && atomic_read(&rd->nr_pending)) {
			atomic_inc(&rd->nr_pending);
			rcu_read_unlock();
			blk_unplug(bdev_get_queue(rd->bd));
			rdev_dec_pending(rd, md);
			rcu_read_lock();
		}
	}
	rcu_read_unlock();
}

// Sends what the members hold, then lets raid1d send what it holds back.
void raid1_unplug(blkdev_queue *q)
{
	mddev *md = (mddev *)q->queuedata;
	if (!conf_of(md))
		return;
	unplug_slaves(md);
	md_wakeup_thread(md_thread_running(md));
}

int raid1_congested(void *data, int bits)
{
	auto *md = (mddev *)data;
	if (mddev_congested(md, bits))
		return 1;
	int ret = 0;
	rcu_read_lock();
	raid1_conf *c = conf_rcu(md);
	if (!c) {
		rcu_read_unlock();
		return 0;
	}
	rdev *rd;
	for (int i = 0; mirror_rcu(c, i, &rd); i++) {
		if (rd && !test_bit(Faulty, &rd->flags)) {
			blkdev_queue *q = bdev_get_queue(rd->bd);
			if (q)
				ret |= bdi_congested(&q->backing_dev_info, bits);
		}
	}
	rcu_read_unlock();
	return ret;
}

int make_request(blkdev_queue *q, bio *b)
{
	mddev *md = (mddev *)q->queuedata;
	raid1_conf *c = conf_of(md);
	bool barrier = bio_rw_flagged(b, BIO_RW_BARRIER);
	if (!md_write_start(md, b))
		return 1; // back to the gate, which holds it while the array stops
	if (barrier && !md->barriers_work) {
		if (bio_data_dir(b) == WRITE)
			md_write_end(md);
		bio_endio(b, -EOPNOTSUPP);
		return 0;
	}
	wait_barrier(c);
	int rw = (int)bio_data_dir(b);
	spin_lock_irq(&c->device_lock);
	md->gd->part0.dkstats.ios[rw]++;
	md->gd->part0.dkstats.sectors[rw] += bio_sectors(b);
	spin_unlock_irq(&c->device_lock);
	r1bio *r = alloc_r1bio(c);
	while (!r) {
		schedule_timeout_uninterruptible(1);
		r = alloc_r1bio(c);
	}
	r->master_bio = b;
	r->sectors = (int)(b->size >> 9);
	r->md = md;
	r->sector = b->sector;

	if (bio_data_dir(b) == READ) {
		int disk = read_balance(c, r);
		if (disk < 0) {
			raid_end_bio_io(r);
			return 0;
		}
		bitmap *bm = md->bm;
		if (bm && test_bit(WriteMostly, &c->mirrors[disk].rd->flags))
			// Behind writes may still be queued on that mirror.
			wait_event(bm->behind_drain_wait, atomic_read(&bm->behind_in_flight) == 0);
		submit_read(c, r, disk);
		return 0;
	}

	int targets;
	// A blocked member's failure is not yet recorded by its metadata
	// manager: no write may go ahead of that, to it or around it.
	for (;;) {
		rdev *blocked = nullptr;
		int i;
		targets = 0;
		rcu_read_lock();
		for (i = 0; i < c->raid_disks; i++) {
			rdev *rd = c->mirrors[i].rd;
			r->bios[i] = nullptr;
			if (rd && test_bit(Blocked, &rd->flags)) {
				atomic_inc(&rd->nr_pending);
				blocked = rd;
				break;
			}
			if (!rd || test_bit(Faulty, &rd->flags))
				continue;
			atomic_inc(&rd->nr_pending);
			if (test_bit(Faulty, &rd->flags)) {
				rdev_dec_pending(rd, md);
				continue;
			}
			r->bios[i] = b; // placeholder until cloned
			targets++;
		}
		rcu_read_unlock();
		if (!blocked)
			break;
		for (int j = 0; j < i; j++)
			if (r->bios[j])
				rdev_dec_pending(c->mirrors[j].rd, md);
		allow_barrier(c);
		md_wait_for_blocked_rdev(blocked, md);
		wait_barrier(c);
	}
	if (targets < c->raid_disks)
		set_bit(R1BIO_Degraded, &r->state);
	bitmap *bm = md->bm;
	if (bm && (unsigned long)atomic_read(&bm->behind_in_flight) < bm->behind_limit &&
	    !waitqueue_active(&bm->behind_drain_wait) && alloc_behind_pages(r, b))
		set_bit(R1BIO_BehindIO, &r->state);
	atomic_set(&r->remaining, 0);
	atomic_set(&r->behind_remaining, 0);
	if (barrier)
		set_bit(R1BIO_Barrier, &r->state);
	bio *head = nullptr, *tail = nullptr;
	for (int i = 0; i < c->raid_disks; i++) {
		if (!r->bios[i])
			continue;
		rdev *rd = c->mirrors[i].rd;
		bio *mb = bio_clone(b, GFP_NOIO);
		r->bios[i] = mb;
		mb->sector = r->sector + rd->data_offset;
		mb->bdev = rd->bd;
		mb->end_io = raid1_end_write_request;
		mb->rw = WRITE | (b->rw & ((1UL << BIO_RW_BARRIER) | (1UL << BIO_RW_SYNCIO)));
		mb->private_data = r;
		if (r->behind_vecs) {
			point_at_behind_pages(r, mb);
			if (test_bit(WriteMostly, &rd->flags))
				atomic_inc(&r->behind_remaining);
		}
		atomic_inc(&r->remaining);
		if (tail)
			tail->next = mb;
		else
			head = mb;
		tail = mb;
	}
	if (!head) {
		// No mirror left: the last one is never failed, so this is a bug.
		printk(KERN_ERR "md: bug in file raid1.c, line %d\n", __LINE__);
		free_behind_pages(r);
		md_write_end(md);
		raid_end_bio_io(r);
		return 0;
	}
	bitmap_startwrite(md->bm, r->sector, r->sectors, test_bit(R1BIO_BehindIO, &r->state));
	spin_lock_irq(&c->device_lock);
	if (c->pending_tail)
		c->pending_tail->next = head;
	else
		c->pending_head = head;
	c->pending_tail = tail;
	// Held until an unplug, so that one bitmap flush covers a batch.
	array_queue_locked(c);
	blk_plug_device(c->md->queue);
	spin_unlock_irq(&c->device_lock);
	wake_up(&c->wait_barrier);
	if (bio_rw_flagged(b, BIO_RW_SYNCIO))
		md_wakeup_thread(md_thread_running(md));
	return 0;
}

/* ---- the service thread ---- */

void retry_barrier(raid1_conf *c, r1bio *r)
{
	clear_bit(R1BIO_BarrierRetry, &r->state);
	clear_bit(R1BIO_Barrier, &r->state);
	for (int i = 0; i < c->raid_disks; i++)
		if (r->bios[i])
			atomic_inc(&r->remaining);
	for (int i = 0; i < c->raid_disks; i++) {
		if (!r->bios[i])
			continue;
		rdev *rd = c->mirrors[i].rd;
		bio_put(r->bios[i]);
		bio *mb = bio_clone(r->master_bio, GFP_NOIO);
		r->bios[i] = mb;
		mb->sector = r->sector + rd->data_offset;
		mb->bdev = rd->bd;
		mb->end_io = raid1_end_write_request;
		mb->rw = WRITE | (r->master_bio->rw & (1UL << BIO_RW_SYNCIO));
		mb->private_data = r;
		if (r->behind_vecs)
			point_at_behind_pages(r, mb);
		generic_make_request(mb);
	}
}

// Read repair holds off all other I/O: waits until the only request in
// flight is the one being retried (records queued for raid1d count too).
// Writes already past the barrier are sent meanwhile, since raid1d, which
// would send them, is the caller.
void freeze_array(raid1_conf *c)
{
	spin_lock_irq(&c->resync_lock);
	c->barrier++;
	c->nr_waiting++;
	while (c->nr_pending != nr_queued_snapshot(c) + 1) {
		spin_unlock_irq(&c->resync_lock);
		flush_pending_writes(c);
		raid1_unplug(c->md->queue);
		wait_event_timeout(c->wait_barrier,
				   READ_ONCE(c->nr_pending) == nr_queued_snapshot(c) + 1 || READ_ONCE(c->pending_head),
				   HZ);
		spin_lock_irq(&c->resync_lock);
	}
	spin_unlock_irq(&c->resync_lock);
}

void unfreeze_array(raid1_conf *c)
{
	spin_lock_irq(&c->resync_lock);
	c->barrier--;
	c->nr_waiting--;
	spin_unlock_irq(&c->resync_lock);
	wake_up(&c->wait_barrier);
}

// Rewrites a range that failed to read on one mirror, a page at a time,
// from the first mirror that can read it, and reads it back.
void fix_read_error(raid1_conf *c, int read_disk, sector_t sect, int sectors)
{
	mddev *md = c->md;
	char b[BDEVNAME_SIZE];
	auto in_sync = [c](int d) {
		rdev *rd = c->mirrors[d].rd;
		return rd && test_bit(In_sync, &rd->flags);
	};
	while (sectors) {
		int s = sectors > (int)(PAGE_SIZE >> 9) ? (int)(PAGE_SIZE >> 9) : sectors;
		int d = read_disk;
		bool success = false;
		do {
			rdev *rd = c->mirrors[d].rd;
			if (in_sync(d) && sync_page_io(rd->bd, sect + rd->data_offset, s << 9, c->tmppage, READ))
				success = true;
			else if (++d == c->raid_disks)
				d = 0;
		} while (!success && d != read_disk);
		if (!success) {
			md_error(md, c->mirrors[read_disk].rd);
			break;
		}
		int start = d;
		while (d != read_disk) {
			d = (d ? d : c->raid_disks) - 1;
			rdev *rd = c->mirrors[d].rd;
			if (in_sync(d) && !sync_page_io(rd->bd, sect + rd->data_offset, s << 9, c->tmppage, WRITE))
				md_error(md, rd);
		}
		d = start;
		while (d != read_disk) {
			d = (d ? d : c->raid_disks) - 1;
			rdev *rd = c->mirrors[d].rd;
			if (!in_sync(d))
				continue;
			if (!sync_page_io(rd->bd, sect + rd->data_offset, s << 9, c->tmppage, READ)) {
				md_error(md, rd);
			} else {
				atomic_add(s, &rd->corrected_errors);
				printk(KERN_INFO "raid1:%s: read error corrected (%d sectors at %llu on %s)\n", mdname(md), s,
				       (unsigned long long)(sect + rd->data_offset), bdevname(rd->bd, b));
			}
		}
		sectors -= s;
		sect += (sector_t)s;
	}
}

void retry_read(raid1_conf *c, r1bio *r)
{
	mddev *md = r->md;
	int failed = r->read_disk;
	rdev *frd = c->mirrors[failed].rd;
	char b[BDEVNAME_SIZE];
	int ro = md_ro_hint(md);
	if (ro) {
		md_error(md, frd);
	} else {
		freeze_array(c);
		fix_read_error(c, failed, r->sector, r->sectors);
		unfreeze_array(c);
	}
	bio_put(r->bios[failed]);
	// A repaired mirror may serve the retry; a read-only array's may not.
	r->bios[failed] = ro ? IO_BLOCKED : nullptr;
	int disk = read_balance(c, r);
	if (disk < 0) {
		printk(KERN_ALERT "raid1: %s: unrecoverable I/O read error for block %llu\n", bdevname(frd->bd, b),
		       (unsigned long long)r->sector);
		raid_end_bio_io(r);
		return;
	}
	if (printk_ratelimit())
		printk(KERN_ERR "raid1: %s: redirecting sector %llu to another mirror\n",
		       bdevname(c->mirrors[disk].rd->bd, b), (unsigned long long)r->sector);
	submit_read(c, r, disk);
}

void sync_request_write(mddev *md, r1bio *r);

void raid1d(mddev *md)
{
	raid1_conf *c = conf_of(md);
	md_check_recovery(md);
	int unplug = 0;
	for (;;) {
		unplug |= flush_pending_writes(c);
		spin_lock_irq(&c->device_lock);
		if (list_empty(&c->retry_list)) {
			spin_unlock_irq(&c->device_lock);
			break;
		}
		r1bio *r = list_entry(c->retry_list.next, r1bio, retry_list);
		list_del(&r->retry_list);
		c->nr_queued--;
		spin_unlock_irq(&c->device_lock);
		if (test_bit(R1BIO_IsSync, &r->state))
			sync_request_write(md, r);
		else if (test_bit(R1BIO_BarrierRetry, &r->state))
			retry_barrier(c, r);
		else
			retry_read(c, r);
		unplug = 1;
		cond_resched();
	}
	// The members' own plugs would hold what was just sent until their
	// timers ran.
	if (unplug)
		unplug_slaves(md);
}

/* ---- resync and recovery ---- */

constexpr int RESYNC_PAGES = 16;

// A resync buffer: the record, its bios (made per window) and the pages
// every bio of the window shares, since all mirrors receive the same data.
page **r1buf_pages(raid1_conf *c, r1bio *r) { return (page **)&r->bios[c->raid_disks]; }

void r1buf_pool_free(void *element, void *data)
{
	auto *c = (raid1_conf *)data;
	auto *r = (r1bio *)element;
	page **pages = r1buf_pages(c, r);
	for (int i = 0; i < RESYNC_PAGES * c->r1buf_page_sets; i++)
		if (pages[i])
			__free_page(pages[i]);
	kfree(r);
}

void *r1buf_pool_alloc(gfp_t gfp, void *data)
{
	auto *c = (raid1_conf *)data;
	int npages = RESYNC_PAGES * c->r1buf_page_sets;
	auto *r = (r1bio *)kzalloc(sizeof(r1bio) + sizeof(bio *) * c->raid_disks + sizeof(page *) * npages, gfp);
	if (!r)
		return nullptr;
	page **pages = r1buf_pages(c, r);
	for (int i = 0; i < npages; i++) {
		pages[i] = alloc_page(gfp);
		if (!pages[i]) {
			r1buf_pool_free(r, c);
			return nullptr;
		}
	}
	return r;
}

// Drops what the window held: its bios, the members' pending references,
// the buffer and the barrier.
void put_buf(r1bio *r)
{
	raid1_conf *c = conf_of(r->md);
	for (int i = 0; i < c->raid_disks; i++) {
		if (!r->bios[i])
			continue;
		bio_put(r->bios[i]);
		r->bios[i] = nullptr;
		if (c->mirrors[i].rd)
			rdev_dec_pending(c->mirrors[i].rd, r->md);
	}
	mempool_free(r, c->r1buf_pool);
	lower_barrier(c);
}

int find_bio_disk(raid1_conf *c, r1bio *r, bio *b)
{
	for (int i = 0; i < c->raid_disks; i++)
		if (r->bios[i] == b)
			return i;
	return -1;
}

void end_sync_read(bio *b, int error)
{
	auto *r = (r1bio *)b->private_data;
	raid1_conf *c = conf_of(r->md);
	int d = find_bio_disk(c, r, b);
	if (d >= 0)
		c->mirrors[d].head_position = r->sector + (sector_t)r->sectors;
	if (!error && bio_flagged(b, BIO_UPTODATE))
		set_bit(R1BIO_Uptodate, &r->state);
	if (atomic_dec_and_test(&r->remaining))
		reschedule_retry(r);
}

void end_sync_write(bio *b, int error)
{
	auto *r = (r1bio *)b->private_data;
	mddev *md = r->md;
	raid1_conf *c = conf_of(md);
	bool uptodate = !error && bio_flagged(b, BIO_UPTODATE);
	int d = find_bio_disk(c, r, b);
	if (!uptodate) {
		// The window's chunks stay needed in the bitmap.
		sector_t s = r->sector, sync_blocks = 0;
		while (s < r->sector + (sector_t)r->sectors) {
			bitmap_end_sync(md->bm, s, &sync_blocks, 1);
			if (!sync_blocks)
				break;
			s += sync_blocks;
		}
		if (d >= 0 && c->mirrors[d].rd)
			md_error(md, c->mirrors[d].rd);
	}
	if (d >= 0)
		c->mirrors[d].head_position = r->sector + (sector_t)r->sectors;
	if (atomic_dec_and_test(&r->remaining)) {
		int sectors = r->sectors;
		// The buffer goes back first: the resync's end destroys the pool.
		put_buf(r);
		md_done_sync(md, sectors, uptodate);
	}
}

// The window's pages as the slot read them; a completed bio's vector is
// the block layer's, so the lengths come from the window itself.
page *window_page(raid1_conf *c, r1bio *r, int slot, int j)
{
	return r1buf_pages(c, r)[(c->r1buf_page_sets > 1 ? slot : 0) * RESYNC_PAGES + j];
}
int window_pages(r1bio *r) { return (int)(((unsigned)r->sectors << 9) + PAGE_SIZE - 1) / (int)PAGE_SIZE; }
unsigned window_len(r1bio *r, int j)
{
	unsigned left = ((unsigned)r->sectors << 9) - (unsigned)j * PAGE_SIZE;
	return left < PAGE_SIZE ? left : PAGE_SIZE;
}

// Drops slot i's bio from the window's writes.
void drop_sync_bio(raid1_conf *c, r1bio *r, int i)
{
	bio_put(r->bios[i]);
	r->bios[i] = nullptr;
	rdev_dec_pending(c->mirrors[i].rd, r->md);
}

// A check or repair read every copy: the first good one is the primary;
// a copy that differs from it, or could not be read, counts the window as
// mismatched and (for a repair) is rewritten from the primary. False when
// no copy could be read (the window is finished then).
bool process_checks(mddev *md, r1bio *r)
{
	raid1_conf *c = conf_of(md);
	int primary = -1;
	for (int i = 0; i < c->raid_disks; i++) {
		bio *b = r->bios[i];
		if (b && b->end_io == end_sync_read && bio_flagged(b, BIO_UPTODATE)) {
			primary = i;
			break;
		}
	}
	if (primary < 0) {
		for (int i = 0; i < c->raid_disks; i++)
			if (r->bios[i] && r->bios[i]->end_io == end_sync_read)
				md_error(md, c->mirrors[i].rd);
		int sectors = r->sectors;
		put_buf(r);
		md_done_sync(md, sectors, 1);
		return false;
	}
	r->read_disk = primary;
	bool check = test_bit(MD_RECOVERY_CHECK, &md->recovery);
	for (int i = 0; i < c->raid_disks; i++) {
		bio *sb = r->bios[i];
		if (i == primary || !sb || sb->end_io != end_sync_read)
			continue;
		bool read_ok = bio_flagged(sb, BIO_UPTODATE);
		bool same = read_ok;
		for (int j = 0; same && j < window_pages(r); j++)
			same = !memcmp(page_address(window_page(c, r, primary, j)), page_address(window_page(c, r, i, j)),
				       window_len(r, j));
		if (!same)
			md->resync_mismatches += (sector_t)r->sectors;
		if (same || (check && read_ok)) {
			drop_sync_bio(c, r, i);
			continue;
		}
		// A fresh write of the primary's data through this slot's pages.
		rdev *rd = c->mirrors[i].rd;
		bio *wb = bio_alloc(GFP_NOIO, RESYNC_PAGES);
		wb->bdev = rd->bd;
		wb->sector = r->sector + rd->data_offset;
		wb->private_data = r;
		wb->rw = WRITE;
		wb->end_io = end_sync_write;
		for (int j = 0; j < window_pages(r); j++) {
			page *pg = window_page(c, r, i, j);
			memcpy(page_address(pg), page_address(window_page(c, r, primary, j)), window_len(r, j));
			(void)bio_add_page(wb, pg, window_len(r, j), 0);
		}
		bio_put(sb);
		r->bios[i] = wb;
	}
	return true;
}

// The source's read failed: page by page, read the piece from the copies
// in turn, write the good piece back over those that failed before it and
// read it back from them. False when no copy has the piece (the window is
// finished then).
bool fix_sync_read_error(mddev *md, r1bio *r)
{
	raid1_conf *c = conf_of(md);
	bio *src = r->bios[r->read_disk];
	sector_t sect = r->sector;
	for (int idx = 0; idx < window_pages(r); idx++) {
		int s = (int)(window_len(r, idx) >> 9);
		page *pg = window_page(c, r, r->read_disk, idx);
		int d = r->read_disk;
		bool success = false;
		do {
			bio *b = r->bios[d];
			if (b && b->end_io == end_sync_read) {
				rdev *rd = c->mirrors[d].rd;
				if (sync_page_io(rd->bd, sect + rd->data_offset, s << 9, pg, READ)) {
					success = true;
					break;
				}
			}
			if (++d == c->raid_disks)
				d = 0;
		} while (d != r->read_disk);
		if (!success) {
			char b[BDEVNAME_SIZE];
			md_error(md, c->mirrors[r->read_disk].rd);
			printk(KERN_ALERT "raid1: %s: unrecoverable I/O read error for block %llu\n",
			       bdevname(src->bdev, b), (unsigned long long)r->sector);
			int sectors = r->sectors;
			put_buf(r);
			md_done_sync(md, sectors, 0);
			return false;
		}
		set_bit(R1BIO_Uptodate, &r->state);
		int start = d;
		for (int pass = 0; pass < 2; pass++) {
			d = start;
			while (d != r->read_disk) {
				if (d == 0)
					d = c->raid_disks;
				d--;
				bio *b = r->bios[d];
				if (!b || b->end_io != end_sync_read)
					continue;
				rdev *rd = c->mirrors[d].rd;
				if (!pass)
					atomic_add(s, &rd->corrected_errors);
				if (!sync_page_io(rd->bd, sect + rd->data_offset, s << 9, pg, pass ? READ : WRITE))
					md_error(md, rd);
			}
		}
		sect += (sector_t)s;
	}
	return true;
}

// raid1d's half of a window: the reads are in, write what needs it.
void sync_request_write(mddev *md, r1bio *r)
{
	raid1_conf *c = conf_of(md);
	if (test_bit(MD_RECOVERY_REQUESTED, &md->recovery) && !process_checks(md, r))
		return;
	if (!test_bit(R1BIO_Uptodate, &r->state) && !fix_sync_read_error(md, r))
		return;
	int src = r->read_disk;
	bool sync = test_bit(MD_RECOVERY_SYNC, &md->recovery);
	atomic_set(&r->remaining, 1);
	for (int i = 0; i < c->raid_disks; i++) {
		bio *wb = r->bios[i];
		if (!wb || i == src)
			continue;
		if (wb->end_io == end_sync_read) {
			if (!sync)
				continue;
			// Unread copy of a resync: written from the source's pages.
			wb->rw = WRITE;
			wb->end_io = end_sync_write;
		}
		atomic_inc(&r->remaining);
		md_sync_acct(c->mirrors[i].rd->bd, (unsigned long)r->sectors);
		generic_make_request(wb);
	}
	if (atomic_dec_and_test(&r->remaining)) {
		int sectors = r->sectors;
		put_buf(r);
		md_done_sync(md, sectors, 1);
	}
}

sector_t sync_request(mddev *md, sector_t sector_nr, int *skipped, int go_faster)
{
	raid1_conf *c = conf_of(md);
	if (!c->r1buf_pool) {
		// A check or repair reads every copy into pages of its own.
		c->r1buf_page_sets = test_bit(MD_RECOVERY_REQUESTED, &md->recovery) ? c->raid_disks : 1;
		c->r1buf_pool = mempool_create(RESYNC_DEPTH, r1buf_pool_alloc, r1buf_pool_free, c);
		if (!c->r1buf_pool)
			return 0;
		WRITE_ONCE(c->next_resync, 0);
	}
	sector_t max_sector = md_dev_sectors_sync(md);
	sector_t sync_blocks;
	if (sector_nr >= max_sector) {
		if (md->curr_resync < max_sector)
			bitmap_end_sync(md->bm, md->curr_resync, &sync_blocks, 1);
		else
			c->fullsync = 0;
		bitmap_close_sync(md->bm);
		wait_barrier(c);
		allow_barrier(c);
		mempool_destroy(c->r1buf_pool);
		c->r1buf_pool = nullptr;
		return 0;
	}
	bool recovery = !test_bit(MD_RECOVERY_SYNC, &md->recovery);
	bool requested = test_bit(MD_RECOVERY_REQUESTED, &md->recovery);
	if (md->bm == nullptr && md_recovery_cp_hint(md) == MaxSector && !requested && !c->fullsync && !recovery) {
		*skipped = 1;
		return max_sector - sector_nr;
	}
	if (!bitmap_start_sync(md->bm, sector_nr, &sync_blocks, 1) && !c->fullsync && !requested) {
		// Nothing written here while the member was away.
		*skipped = 1;
		return sync_blocks;
	}
	if (!go_faster && nr_waiting_hint(c))
		msleep_interruptible(1000);
	bitmap_cond_end_sync(md->bm, sector_nr);
	raise_barrier(c);
	WRITE_ONCE(c->next_resync, sector_nr);

	auto *r = (r1bio *)mempool_alloc(c->r1buf_pool, GFP_NOIO);
	page **pages = r1buf_pages(c, r);
	r->md = md;
	r->sector = sector_nr;
	r->state = 1UL << R1BIO_IsSync;
	r->master_bio = nullptr;
	r->read_disk = -1;
	int still_degraded = 0, wonly = -1, write_targets = 0, read_targets = 0;
	for (int i = 0; i < c->raid_disks; i++) {
		r->bios[i] = nullptr;
		rdev *rd = c->mirrors[i].rd;
		if (!rd || test_bit(Faulty, &rd->flags)) {
			still_degraded = 1;
			continue;
		}
		bio *b = bio_alloc(GFP_NOIO, RESYNC_PAGES);
		b->bdev = rd->bd;
		b->sector = sector_nr + rd->data_offset;
		b->private_data = r;
		if (!test_bit(In_sync, &rd->flags)) {
			b->rw = WRITE;
			b->end_io = end_sync_write;
			write_targets++;
		} else {
			b->rw = READ;
			b->end_io = end_sync_read;
			read_targets++;
			if (test_bit(WriteMostly, &rd->flags)) {
				if (wonly < 0)
					wonly = i;
			} else if (r->read_disk < 0) {
				r->read_disk = i;
			}
		}
		atomic_inc(&rd->nr_pending);
		r->bios[i] = b;
	}
	if (r->read_disk < 0)
		r->read_disk = wonly;
	// A resync writes every in-sync copy but the one it reads; raid1d
	// turns them into writes once the window is read.
	if (!recovery && read_targets > 0)
		write_targets += read_targets - 1;
	if (r->read_disk < 0 || !write_targets) {
		put_buf(r);
		*skipped = 1;
		return max_sector - sector_nr;
	}
	sector_t max = max_sector, limit = md_resync_max_sync(md);
	if (max > limit)
		max = limit;
	int nr_sectors = 0;
	sync_blocks = 0;
	bio *src = r->bios[r->read_disk];
	for (int pi = 0; pi < RESYNC_PAGES; pi++) {
		unsigned len = PAGE_SIZE;
		sector_t at = sector_nr + (sector_t)nr_sectors;
		if (at >= max)
			break;
		if (at + (len >> 9) > max)
			len = (unsigned)(max - at) << 9;
		if (!sync_blocks) {
			if (!bitmap_start_sync(md->bm, at, &sync_blocks, still_degraded) && !c->fullsync && !requested)
				break;
			if (!sync_blocks)
				break;
		}
		if ((len >> 9) > sync_blocks)
			len = (unsigned)sync_blocks << 9;
		int done_to = -1;
		for (int i = 0; i < c->raid_disks; i++) {
			bio *b = r->bios[i];
			if (!b)
				continue;
			page *pg = pages[(c->r1buf_page_sets > 1 ? i : 0) * RESYNC_PAGES + pi];
			if (bio_add_page(b, pg, len, 0) != (int)len) {
				done_to = i;
				break;
			}
		}
		if (done_to >= 0) {
			// Take the page back from the bios that took it.
			for (int i = 0; i < done_to; i++) {
				bio *b = r->bios[i];
				if (!b)
					continue;
				b->vec_count--;
				b->size -= len;
			}
			break;
		}
		nr_sectors += (int)(len >> 9);
		sync_blocks -= len >> 9;
		if (src->vec_count >= RESYNC_PAGES)
			break;
	}
	if (!nr_sectors) {
		put_buf(r);
		*skipped = 1;
		return sync_blocks ? sync_blocks : 8;
	}
	r->sectors = nr_sectors;
	if (requested) {
		atomic_set(&r->remaining, read_targets);
		for (int i = 0; i < c->raid_disks; i++) {
			bio *b = r->bios[i];
			if (b && b->end_io == end_sync_read) {
				md_sync_acct(c->mirrors[i].rd->bd, (unsigned long)nr_sectors);
				generic_make_request(b);
			}
		}
	} else {
		atomic_set(&r->remaining, 1);
		md_sync_acct(c->mirrors[r->read_disk].rd->bd, (unsigned long)nr_sectors);
		generic_make_request(src);
	}
	return (sector_t)nr_sectors;
}

/* ---- members ---- */

void error(mddev *md, rdev *rd)
{
	char b[BDEVNAME_SIZE];
	raid1_conf *c = conf_of(md);
	if (test_bit(In_sync, &rd->flags) && c->raid_disks - md->degraded == 1) {
		// The last copy keeps serving.
		md->recovery_disabled = 1;
		return;
	}
	if (test_and_clear_bit(In_sync, &rd->flags)) {
		unsigned long flags;
		spin_lock_irqsave(&c->device_lock, flags);
		md->degraded++;
		set_bit(Faulty, &rd->flags);
		spin_unlock_irqrestore(&c->device_lock, flags);
		set_bit(MD_RECOVERY_INTR, &md->recovery);
	} else {
		set_bit(Faulty, &rd->flags);
	}
	set_bit(MD_CHANGE_DEVS, &md->flags);
	printk(KERN_ALERT "raid1: Disk failure on %s, disabling device.\nraid1: Operation continuing on %d devices.\n",
	       bdevname(rd->bd, b), c->raid_disks - md->degraded);
}

void status(seq_file *seq, mddev *md)
{
	raid1_conf *c = conf_of(md);
	seq_printf(seq, " [%d/%d] [", c->raid_disks, c->raid_disks - md->degraded);
	rcu_read_lock();
	for (int i = 0; i < c->raid_disks; i++) {
		rdev *rd = c->mirrors[i].rd;
		seq_printf(seq, "%s", rd && test_bit(In_sync, &rd->flags) ? "U" : "_");
	}
	rcu_read_unlock();
	seq_printf(seq, "]");
}

void print_conf(raid1_conf *c)
{
	printk("RAID1 conf printout:\n");
	if (!c) {
		printk("(!conf)\n");
		return;
	}
	printk(" --- wd:%d rd:%d\n", c->raid_disks - c->md->degraded, c->raid_disks);
	rcu_read_lock();
	for (int i = 0; i < c->raid_disks; i++) {
		char b[BDEVNAME_SIZE];
		rdev *rd = c->mirrors[i].rd;
		if (rd)
			printk(" disk %d, wo:%d, o:%d, dev:%s\n", i, !test_bit(In_sync, &rd->flags),
			       !test_bit(Faulty, &rd->flags), bdevname(rd->bd, b));
	}
	rcu_read_unlock();
}

// The array takes the member's limits; a member that merges bios by its
// own rules cannot be asked more than a page at once, which always fits.
void stack_member_limits(mddev *md, rdev *rd)
{
	disk_stack_limits(md->gd, rd->bd, rd->data_offset << 9);
	blkdev_queue *q = bdev_get_queue(rd->bd);
	if (q && q->merge_bvec_fn && queue_max_sectors(md->queue) > (int)(PAGE_SIZE >> 9))
		blk_queue_max_sectors(md->queue, PAGE_SIZE >> 9);
}

int raid1_spare_active(mddev *md) __requires(md->reconfig_mutex)
{
	raid1_conf *c = conf_of(md);
	int count = 0;
	for (int i = 0; i < c->raid_disks; i++) {
		rdev *rd = c->mirrors[i].rd;
		if (rd && !test_bit(Faulty, &rd->flags) && !test_and_set_bit(In_sync, &rd->flags)) {
			unsigned long flags;
			spin_lock_irqsave(&c->device_lock, flags);
			md->degraded--;
			spin_unlock_irqrestore(&c->device_lock, flags);
			count++;
		}
	}
	print_conf(c);
	return count;
}

int raid1_add_disk(mddev *md, rdev *rd) __requires(md->reconfig_mutex)
{
	raid1_conf *c = conf_of(md);
	int first = 0, last = c->raid_disks - 1;
	if (rd->raid_disk >= 0 && rd->raid_disk < c->raid_disks)
		first = last = rd->raid_disk;
	for (int i = first; i <= last; i++) {
		if (c->mirrors[i].rd)
			continue;
		stack_member_limits(md, rd);
		c->mirrors[i].head_position = 0;
		rd->raid_disk = i;
		// A member that comes back to its old slot needs only what the
		// bitmap recorded; any other needs everything.
		if (rd->saved_raid_disk != i)
			c->fullsync = 1;
		smp_wmb();
		c->mirrors[i].rd = rd;
		print_conf(c);
		return 0;
	}
	print_conf(c);
	return -EEXIST;
}

int raid1_remove_disk(mddev *md, int number) __requires(md->reconfig_mutex)
{
	raid1_conf *c = conf_of(md);
	print_conf(c);
	int err = 0;
	rdev *rd = c->mirrors[number].rd;
	if (rd && (test_bit(In_sync, &rd->flags) || atomic_read(&rd->nr_pending))) {
		err = -EBUSY;
	} else if (rd && !test_bit(Faulty, &rd->flags) && !md->recovery_disabled && md->degraded < c->raid_disks) {
		// A working member is kept while it may still be recovered into.
		err = -EBUSY;
	} else if (rd) {
		c->mirrors[number].rd = nullptr;
		synchronize_rcu();
		if (atomic_read(&rd->nr_pending)) {
			c->mirrors[number].rd = rd;
			err = -EBUSY;
		} else {
			(void)md_integrity_register(md);
		}
	}
	// The state after, whatever became of the request.
	print_conf(c);
	return err;
}

sector_t raid1_size(mddev *md, sector_t sectors, int) { return sectors ? sectors : md->dev_sectors; }

void raid1_quiesce(mddev *md, int state)
{
	if (state == 1)
		raise_barrier(conf_of(md));
	else if (state == 0)
		lower_barrier(conf_of(md));
}

// Only the number of slots can change: the members are packed into the
// lowest slots, and added slots start out empty (degraded).
int raid1_reshape(mddev *md) __requires(md->reconfig_mutex)
{
	raid1_conf *c = conf_of(md);
	if (md->chunk_sectors != md->new_chunk_sectors || md->layout != md->new_layout || md->level != md->new_level) {
		md->new_chunk_sectors = md->chunk_sectors;
		md->new_layout = md->layout;
		md->new_level = md->level;
		return -EINVAL;
	}
	int err = md_allow_write(md);
	if (err)
		return err;
	int raid_disks = md->raid_disks + md->delta_disks;
	if (raid_disks < c->raid_disks) {
		int cnt = 0;
		for (int d = 0; d < c->raid_disks; d++)
			if (c->mirrors[d].rd)
				cnt++;
		if (cnt > raid_disks)
			return -EBUSY;
	}
	auto *newmirrors = (mirror_info *)kzalloc(sizeof(mirror_info) * max(raid_disks, c->raid_disks), GFP_KERNEL);
	if (!newmirrors)
		return -ENOMEM;

	raise_barrier(c);
	mirror_info *old = c->mirrors;
	int d2 = 0;
	for (int d = 0; d < c->raid_disks; d++) {
		rdev *rd = old[d].rd;
		if (!rd)
			continue;
		if (rd->raid_disk != d2) {
			md_rdev_unlink(md, rd->raid_disk);
			rd->raid_disk = d2;
			if (md_rdev_link(md, rd))
				printk(KERN_WARNING "md/raid1: cannot register rd%d for %s\n", d2, mdname(md));
		}
		newmirrors[d2] = old[d];
		d2++;
	}
	rcu_assign_pointer(c->mirrors, newmirrors);
	unsigned long flags;
	spin_lock_irqsave(&c->device_lock, flags);
	md->degraded += raid_disks - c->raid_disks;
	spin_unlock_irqrestore(&c->device_lock, flags);
	__atomic_store_n(&c->raid_disks, raid_disks, __ATOMIC_RELEASE);
	md->raid_disks = raid_disks;
	md->delta_disks = 0;
	c->last_used = 0;
	lower_barrier(c);

	set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	md_wakeup_thread(md_thread_running(md));
	synchronize_rcu();
	kfree(old);
	return 0;
}

int raid1_resize(mddev *md, sector_t sectors) __requires(md->reconfig_mutex)
{
	// The array may have been made smaller than its members from user
	// space; it cannot be grown behind that setting's back.
	md_set_array_sectors(md, raid1_size(md, sectors, 0));
	if (md->array_sectors > raid1_size(md, sectors, 0))
		return -EINVAL;
	set_capacity(md->gd, md->array_sectors);
	md_changed_set(md, 1);
	(void)revalidate_disk(md->gd);
	if (sectors > md->dev_sectors && md->recovery_cp == MaxSector) {
		md->recovery_cp = md->dev_sectors;
		set_bit(MD_RECOVERY_NEEDED, &md->recovery);
	}
	md->dev_sectors = sectors;
	md->resync_max_sectors = sectors;
	return 0;
}

void free_conf(raid1_conf *c)
{
	if (!c)
		return;
	if (c->r1buf_pool)
		mempool_destroy(c->r1buf_pool);
	if (c->tmppage)
		__free_page(c->tmppage);
	kfree(c->mirrors);
	kfree(c);
}

int run(mddev *md) __requires(md->reconfig_mutex)
{
	char b[BDEVNAME_SIZE];
	if (md->level != 1) {
		printk("raid1: %s: raid level not set to mirroring (%d)\n", mdname(md), md->level);
		return -EIO;
	}
	if (md->reshape_position != MaxSector) {
		printk("raid1: %s: reshape_position set but not supported\n", mdname(md));
		return -EIO;
	}
	raid1_conf *c = (raid1_conf *)kzalloc(sizeof(*c), GFP_KERNEL);
	if (c)
		c->mirrors = (mirror_info *)kzalloc(sizeof(mirror_info) * md->raid_disks, GFP_KERNEL);
	if (c)
		c->tmppage = alloc_page(GFP_KERNEL);
	if (!c || !c->mirrors || !c->tmppage) {
		printk(KERN_ERR "raid1: couldn't allocate memory for %s\n", mdname(md));
		free_conf(c);
		return -EIO;
	}
	c->md = md;
	c->raid_disks = md->raid_disks;
	spin_lock_init(&c->device_lock);
	spin_lock_init(&c->resync_lock);
	INIT_LIST_HEAD(&c->retry_list);
	init_waitqueue_head(&c->wait_barrier);
	rdev *rd;
	rdev_for_each(rd, md) {
		int disk = rd->raid_disk;
		if (disk < 0 || disk >= md->raid_disks)
			continue;
		c->mirrors[disk].rd = rd;
		c->mirrors[disk].head_position = 0;
		stack_member_limits(md, rd);
	}
	md->degraded = 0;
	c->last_used = -1;
	for (int i = 0; i < c->raid_disks; i++) {
		rdev *m = c->mirrors[i].rd;
		if (!m || !test_bit(In_sync, &m->flags)) {
			md->degraded++;
			if (m)
				c->fullsync = 1;
		} else if (c->last_used < 0) {
			c->last_used = i;
		}
	}
	if (md->degraded == c->raid_disks) {
		printk(KERN_ERR "raid1: no operational mirrors for %s\n", mdname(md));
		free_conf(c);
		return -EIO;
	}
	if (c->raid_disks - md->degraded == 1)
		md->recovery_cp = MaxSector;
	md->priv = c;
	md_thread_set(md, md_register_thread(raid1d, md, nullptr));
	if (!md->thread) {
		printk(KERN_ERR "raid1: couldn't allocate thread for %s\n", mdname(md));
		md->priv = nullptr;
		free_conf(c);
		return -EIO;
	}
	if (md->recovery_cp != MaxSector)
		printk(KERN_NOTICE "raid1: %s is not clean -- starting background reconstruction\n", mdname(md));
	printk(KERN_INFO "raid1: raid set %s active with %d out of %d mirrors\n", mdname(md),
	       md->raid_disks - md->degraded, md->raid_disks);
	(void)b;
	md_set_array_sectors(md, raid1_size(md, 0, 0));
	// Under sysfs_lock: a queue attribute holding the lock it read keeps it.
	mutex_lock(&md->queue->sysfs_lock);
	md->queue->queue_lock = &c->device_lock;
	mutex_unlock(&md->queue->sysfs_lock);
	md->queue->unplug_fn = raid1_unplug;
	md->queue->backing_dev_info.congested_data = md;
	smp_wmb();	/* writeback may call the hook at once, with the data */
	WRITE_ONCE(md->queue->backing_dev_info.congested_fn, raid1_congested);
	(void)md_integrity_register(md);
	return 0;
}

int stop(mddev *md) __requires(md->reconfig_mutex)
{
	raid1_conf *c = conf_of(md);
	bitmap *bm = md->bm;
	if (bm && atomic_read(&bm->behind_in_flight)) {
		printk(KERN_INFO "raid1: behind writes in progress on device %s, waiting to stop.\n", mdname(md));
		wait_event(bm->behind_drain_wait, atomic_read(&bm->behind_in_flight) == 0);
	}
	raise_barrier(c);
	lower_barrier(c);
	md_thread_stop(md);
	WRITE_ONCE(md->queue->unplug_fn, nullptr);
	WRITE_ONCE(md->queue->backing_dev_info.congested_fn, nullptr);
	// An unplug timer or work queued before the hooks went would still
	// run raid1_unplug over the configuration freed below.
	blk_sync_queue(md->queue);
	// The queue outlives the configuration and its lock.
	mutex_lock(&md->queue->sysfs_lock);
	md->queue->queue_lock = &md->queue->__queue_lock;
	mutex_unlock(&md->queue->sysfs_lock);
	WRITE_ONCE(md->priv, nullptr);
	// A congestion query that read the hook before it went may still be
	// walking the mirrors.
	synchronize_rcu();
	free_conf(c);
	return 0;
}

} // namespace

md_personality raid1_personality = {
	.name = "raid1",
	.level = 1,
	.list = {},
	.owner = nullptr,
	.make_request = make_request,
	.run = run,
	.stop = stop,
	.status = status,
	.error_handler = error,
	.hot_add_disk = raid1_add_disk,
	.hot_remove_disk = raid1_remove_disk,
	.spare_active = raid1_spare_active,
	.sync_request = sync_request,
	.resize = raid1_resize,
	.size = raid1_size,
	.check_reshape = raid1_reshape,
	.start_reshape = nullptr,
	.finish_reshape = nullptr,
	.quiesce = raid1_quiesce,
	.takeover = nullptr,
};

static int __init raid_init(void) { return register_md_personality(&raid1_personality); }
device_initcall(raid_init);
