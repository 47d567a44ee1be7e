// The "mirror" target: the same range kept on 2 to 9 legs. Writes go to
// every leg; reads to one leg whose region is in sync; out-of-sync
// regions are copied from the default leg to the others. Everything that
// may block runs on the set's own "kmirrord" worker.
#include "drivers/md/dm.h"
#include "vorix/bitops.h"
#include "vorix/blkdev.h"
#include "vorix/bug.h"
#include "vorix/device-mapper.h"
#include "vorix/dm-io.h"
#include "vorix/dm-region-hash.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mempool.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"
#include "vorix/workqueue.h"

// Sends a read of an in-sync region to a leg straight from mirror_map, and queues other reads and
// all writes for one worker, do_mirror. For each write the region hash tells whether it goes to
// every leg, to the default leg or waits for recovery. Errors come back through completion
// callbacks or mirror_end_io, which record them with fail_mirror; the read is then queued again if
// another try makes sense, while a failed write goes to do_failures. The lock covers the four bio
// lists. Suspend raises its flag before it empties the holds list, and resume lowers it before
// recovery restarts.
#define DM_MPFX "device-mapper: raid1: "
#define DM_RAID1_HANDLE_ERRORS 0x01
#define MAX_NR_MIRRORS 9
#define MIN_READ_RECORDS 20
#define DM_IO_PAGES 64
#define DM_KCOPYD_PAGES 64
#define MAX_RECOVERY 1
// A mapped read with more vectors than this gets no record, and so no second try after an error.
#define MAX_SAVED_VECS 256

namespace {

enum dm_raid1_error { DM_RAID1_WRITE_ERROR = 0, DM_RAID1_FLUSH_ERROR, DM_RAID1_SYNC_ERROR, DM_RAID1_READ_ERROR };

struct mirror_set;

struct mirror {
	mirror_set *ms;
	// Raised by each failure and set to 0 only when get_mirror sets up the leg, so a failed leg
	// counts as failed for the life of this table.
	atomic_t error_count;
	// One bit for each dm_raid1_error value, kept for the status letter and to react to each kind
	// of error once.
	unsigned long error_type;
	dm_dev *dev;
	sector_t offset;
};

// The target, its features, region hash, clients, pools, work queue and
// sizes are set by the constructor before the target is live.
struct mirror_set {
	dm_target *ti;
	list_head list;
	u64 features;
	spinlock_t lock;
	bio_list reads __guarded_by(lock);
	bio_list writes __guarded_by(lock);
	bio_list failures __guarded_by(lock);
	// Failed writes kept back under error handling until a suspend ends them.
	bio_list holds __guarded_by(lock);
	dm_region_hash *rh;
	dm_kcopyd_client *kcopyd_client;
	dm_io_client *io_client;
	mempool_t *read_record_pool;
	region_t nr_regions;
	// kmirrord's state (one worker): in_sync and log_failure are its own;
	// leg_failure is also set by the completions that fail a leg, and only
	// rises while the target runs. fail_mirror reads in_sync as a hint
	// for keeping or moving the default leg.
	int in_sync;
	int log_failure;
	int leg_failure;
	// Set for the time of a suspend. hold_bio reads it under the lock, which is what keeps bios
	// from being left in holds.
	atomic_t suspend;
	// An index into mirror, not a pointer.
	atomic_t default_mirror;
	workqueue *kmirrord_wq;
	work_item kmirrord_work;
	timer_list timer;
	unsigned long timer_pending;	// bit 0, by atomic bit steps
	work_item trigger_event;
	unsigned nr_mirrors;
	struct mirror mirror[];
};

// Enough of a bio to send it again after the block layer consumed it.
struct dm_raid1_read_record {
	mirror *m;
	sector_t sector;
	struct bdev *bdev;
	unsigned int size;
	unsigned short vec_index;
	unsigned short vec_count;
	unsigned long flags;
	struct {
		unsigned int len, offset;
	} vecs[MAX_SAVED_VECS];
};

constinit kmem_cache *_dm_raid1_read_record_cache;
constinit DECLARE_WAIT_QUEUE_HEAD(_kmirrord_recovery_stopped);

bool errors_handled(const mirror_set *ms) { return ms->features & DM_RAID1_HANDLE_ERRORS; }

// While a bio is in the set's hands its next link names the leg it went to.
void bio_set_m(bio *b, mirror *m) { b->next = (bio *)m; }
// The same next field links bios in a bio_list, so the leg must be read and the field reset before
// the bio is queued again.
mirror *bio_get_m(bio *b) { return (mirror *)b->next; }

mirror *get_default_mirror(mirror_set *ms) { return &ms->mirror[atomic_read(&ms->default_mirror)]; }

void set_default_mirror(mirror *m)
{
	mirror_set *ms = m->ms;
	atomic_set(&ms->default_mirror, (int)(m - ms->mirror));
}

// Takes the first leg without errors in table order, or null when every leg has failed. It does
// not look at whether the leg is in sync.
mirror *get_valid_mirror(mirror_set *ms)
{
	for (unsigned i = 0; i < ms->nr_mirrors; i++)
		if (!atomic_read(&ms->mirror[i].error_count))
			return &ms->mirror[i];
	return nullptr;
}

void wakeup_mirrord(void *context)
{
	auto *ms = (mirror_set *)context;
	queue_work(ms->kmirrord_wq, &ms->kmirrord_work);
}

void delayed_wake_fn(unsigned long data)
{
	auto *ms = (mirror_set *)data;
	// Cleared before the wake, so that the worker run this starts can arm the timer again.
	clear_bit(0, &ms->timer_pending);
	wakeup_mirrord(ms);
}

// Wakes the worker after a fifth of a second. The bit lets one caller at a time arm the timer,
// because add_timer must not be given a timer that is already pending.
void delayed_wake(mirror_set *ms)
{
	if (test_and_set_bit(0, &ms->timer_pending))
		return;
	ms->timer.expires = jiffies + HZ / 5;
	ms->timer.data = (unsigned long)ms;
	ms->timer.function = delayed_wake_fn;
	add_timer(&ms->timer);
}

void wakeup_all_recovery_waiters(void *) { wake_up_all(&_kmirrord_recovery_stopped); }

void queue_bio(mirror_set *ms, bio *b, int rw)
{
	unsigned long flags;
	bio_list *bl = rw == WRITE ? &ms->writes : &ms->reads;
	spin_lock_irqsave(&ms->lock, flags);
	// The worker takes whole lists, so a list that already has entries has a wake due, and only
	// the first bio needs to ask for one.
	bool should_wake = bio_list_empty(bl);
	bio_list_add(bl, b);
	spin_unlock_irqrestore(&ms->lock, flags);
	if (should_wake)
		wakeup_mirrord(ms);
}

// The region hash hands back writes through this. They join the writes list, and do_writes sorts
// them again by the state their region has by then.
void dispatch_bios(void *context, bio_list *bios)
{
	auto *ms = (mirror_set *)context;
	bio *b;
	while ((b = bio_list_pop(bios)))
		queue_bio(ms, b, WRITE);
}

// Runs as a work item of its own because fail_mirror can be called from an I/O completion.
void trigger_event(work_item *work)
{
	mirror_set *ms = container_of(work, mirror_set, trigger_event);
	dm_table_event(ms->ti->table);
}

// Counts the error, moves the default to a working leg where that is allowed, and schedules a
// table event. The count comes first, so the later search for a valid leg cannot return m itself.
void fail_mirror(mirror *m, dm_raid1_error error_type)
{
	mirror_set *ms = m->ms;
	ms->leg_failure = 1;
	atomic_inc(&m->error_count);
	// Further errors of a kind already seen on this leg are counted but cause no new event.
	if (test_and_set_bit(error_type, &m->error_type))
		return;
	// Without error handling the default leg stays where it is and no event is raised, though
	// choose_mirror still passes over the leg.
	if (!errors_handled(ms))
		return;
	if (m == get_default_mirror(ms)) {
		if (!ms->in_sync) {
			// Only the default leg holds the newest data of the
			// regions not yet copied, so it stays the default.
			printk(KERN_ERR DM_MPFX "Primary mirror (%s) failed while out-of-sync: Reads may fail.\n",
			       m->dev->name);
		} else {
			mirror *n = get_valid_mirror(ms);
			if (n)
				set_default_mirror(n);
			else
				printk(KERN_WARNING DM_MPFX "All sides of mirror have failed.\n");
		}
	}
	schedule_work(&ms->trigger_event);
}

// The log calls this before it stores clean marks. It sends each leg a barrier without data and,
// with no notify function, waits for them all; an error keeps the log from calling regions clean.
int mirror_flush(dm_target *ti)
{
	auto *ms = (mirror_set *)ti->private_data;
	dm_io_region io[MAX_NR_MIRRORS];
	unsigned long error_bits = 0;
	dm_io_request io_req = {.bi_rw = WRITE_BARRIER, .mem = {.type = DM_IO_KMEM, .offset = 0, .ptr = {.addr = nullptr}},
				.notify = {nullptr, nullptr}, .client = ms->io_client};
	for (unsigned i = 0; i < ms->nr_mirrors; i++)
		io[i] = {ms->mirror[i].dev->bdev, 0, 0};
	(void)dm_io(&io_req, ms->nr_mirrors, io, &error_bits);
	if (unlikely(error_bits)) {
		// Bit i stands for leg i, in the order in which io was filled.
		for (unsigned i = 0; i < ms->nr_mirrors; i++)
			if (test_bit(i, &error_bits))
				fail_mirror(ms->mirror + i, DM_RAID1_FLUSH_ERROR);
		return -EIO;
	}
	return 0;
}

// Recovery: copy a region from the default leg to all the others.
void recovery_complete(int read_err, unsigned long write_err, void *context)
{
	auto *reg = (dm_region *)context;
	auto *ms = (mirror_set *)dm_rh_region_context(reg);
	if (read_err) {
		if (printk_ratelimit())
			printk(KERN_ERR DM_MPFX "Unable to read primary mirror during recovery\n");
		fail_mirror(get_default_mirror(ms), DM_RAID1_SYNC_ERROR);
	}
	if (write_err) {
		if (printk_ratelimit())
			printk(KERN_ERR DM_MPFX "Write error during recovery (error = 0x%lx)\n", write_err);
		// The bits count the legs other than the default, in order.
		unsigned bit = 0;
		// With 3 legs and leg 1 as default, bit 0 is leg 0 and bit 1 is leg 2. This must match the
		// order in which recover fills its destinations.
		for (unsigned m = 0; m < ms->nr_mirrors; m++) {
			if (&ms->mirror[m] == get_default_mirror(ms))
				continue;
			if (test_bit(bit, &write_err))
				fail_mirror(ms->mirror + m, DM_RAID1_SYNC_ERROR);
			bit++;
		}
	}
	// The second argument tells success, so an error on any leg ends the recovery as failed.
	dm_rh_recovery_end(reg, !(read_err || write_err));
}

int recover(mirror_set *ms, dm_region *reg)
{
	dm_io_region from, to[DM_KCOPYD_MAX_REGIONS], *dest;
	mirror *m = get_default_mirror(ms);
	sector_t region_size = dm_rh_get_region_size(ms->rh);
	region_t key = dm_rh_get_region_key(reg);

	from.bdev = m->dev->bdev;
	from.sector = m->offset + dm_rh_region_to_sector(ms->rh, key);
	// The last region may be short, and a full-sized copy would run past the target's range. With
	// 10000 sectors in regions of 1024, region 9 has 10000 & 1023 = 784 sectors.
	if (key == ms->nr_regions - 1 && (ms->ti->len & (region_size - 1)))
		from.count = ms->ti->len & (region_size - 1);
	else
		from.count = region_size;

	dest = to;
	for (unsigned i = 0; i < ms->nr_mirrors; i++) {
		if (&ms->mirror[i] == get_default_mirror(ms))
			continue;
		dest->bdev = ms->mirror[i].dev->bdev;
		dest->sector = ms->mirror[i].offset + dm_rh_region_to_sector(ms->rh, key);
		dest->count = from.count;
		dest++;
	}
	// Without error handling, kcopyd is told to carry on past an error.
	unsigned flags = errors_handled(ms) ? 0 : DM_KCOPYD_IGNORE_ERROR;
	return dm_kcopyd_copy(ms->kcopyd_client, &from, ms->nr_mirrors - 1, to, flags, recovery_complete, reg);
}

void do_recovery(mirror_set *ms)
{
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	dm_rh_recovery_prepare(ms->rh);
	dm_region *reg;
	// recover only starts a copy, and recovery_complete ends the region later. A copy that could
	// not be started never reaches that callback, so its region is ended here as failed.
	while ((reg = dm_rh_recovery_start(ms->rh)))
		if (recover(ms, reg))
			dm_rh_recovery_end(reg, 0);
	// Raises one event when the last region comes into sync. do_failures lowers in_sync again,
	// after which a new event can follow.
	if (!ms->in_sync && log->type->get_sync_count(log) == ms->nr_regions) {
		dm_table_event(ms->ti->table);
		ms->in_sync = 1;
	}
}

// Reads.
mirror *choose_mirror(mirror_set *ms)
{
	mirror *start = get_default_mirror(ms), *m = start;
	do {
		if (likely(!atomic_read(&m->error_count)))
			return m;
		// Steps backwards and wraps from leg 0 to the last one: with 3 legs and default 0 the
		// order tried is 0, 2, 1.
		if (m-- == ms->mirror)
			m += ms->nr_mirrors;
	} while (m != start);
	return nullptr;
}

// Tests the set's default leg, not m. A working default can serve a region in any state, so a
// retry is worthwhile without asking the log.
bool default_ok(mirror *m) { return !atomic_read(&get_default_mirror(m->ms)->error_count); }

// Matters when the default leg has errors: another leg can stand in only for a region that is in
// sync.
bool mirror_available(mirror_set *ms, region_t region)
{
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	if (log->type->in_sync(log, region, 0) == 1)
		return choose_mirror(ms) != nullptr;
	return false;
}

// A bio without data has no place on the leg and gets sector 0.
sector_t map_sector(mirror *m, bio *b)
{
	if (unlikely(!b->size))
		return 0;
	return m->offset + (b->sector - m->ms->ti->begin);
}

void map_bio(mirror *m, bio *b)
{
	b->bdev = m->dev->bdev;
	b->sector = map_sector(m, b);
}

void map_region(dm_io_region *io, mirror *m, bio *b)
{
	io->bdev = m->dev->bdev;
	io->sector = map_sector(m, b);
	io->count = bio_sectors(b);
}

// A dirty region counts as in sync, since do_writes sends its writes to every leg.
bool region_in_sync(mirror_set *ms, region_t region, int may_block)
{
	int state = dm_rh_get_state(ms->rh, region, may_block);
	return state == DM_RH_CLEAN || state == DM_RH_DIRTY;
}

void read_callback(unsigned long error, void *context)
{
	auto *b = (bio *)context;
	mirror *m = bio_get_m(b);
	bio_set_m(b, nullptr);
	if (likely(!error)) {
		bio_endio(b, 0);
		return;
	}
	// Comes before the test below because it may move the default to a working leg, which
	// default_ok then sees.
	fail_mirror(m, DM_RAID1_READ_ERROR);
	if (likely(default_ok(m)) || mirror_available(m->ms, dm_rh_bio_to_region(m->ms->rh, b))) {
		if (printk_ratelimit())
			printk(KERN_WARNING DM_MPFX "Read failure on mirror device %s.  Trying alternative device.\n",
			       m->dev->name);
		// The worker looks up the region state and picks a leg again, as either may have changed
		// since the first try.
		queue_bio(m->ms, b, READ);
		return;
	}
	if (printk_ratelimit())
		printk(KERN_ERR DM_MPFX "Read failure on mirror device %s.  Failing I/O.\n", m->dev->name);
	bio_endio(b, -EIO);
}

void read_async_bio(mirror *m, bio *b)
{
	dm_io_region io;
	dm_io_request io_req = {.bi_rw = READ, .mem = {.type = DM_IO_BVEC, .offset = 0, .ptr = {.bvec = b->vecs + b->vec_index}},
				.notify = {read_callback, b}, .client = m->ms->io_client};
	// The leg's address goes into io and the bio keeps its own sector, so read_callback can still
	// find the region and queue the bio unchanged.
	map_region(&io, m, b);
	bio_set_m(b, m);
	(void)dm_io(&io_req, 1, &io, nullptr);
}

void do_reads(mirror_set *ms, bio_list *reads)
{
	bio *b;
	while ((b = bio_list_pop(reads))) {
		region_t region = dm_rh_bio_to_region(ms->rh, b);
		mirror *m = get_default_mirror(ms);
		// An out-of-sync region is read from the default leg alone: the
		// others may not have its data yet.
		if (likely(region_in_sync(ms, region, 1)))
			m = choose_mirror(ms);
		else if (m && atomic_read(&m->error_count))
			m = nullptr;
		if (likely(m))
			read_async_bio(m, b);
		else
			bio_endio(b, -EIO);
	}
}

// Writes.
void write_callback(unsigned long error, void *context)
{
	auto *b = (bio *)context;
	// do_write stored the default leg here merely as a way back to the set; the bits in error tell
	// which legs failed.
	mirror_set *ms = bio_get_m(b)->ms;
	bio_set_m(b, nullptr);
	if (likely(!error)) {
		bio_endio(b, 0);
		return;
	}
	for (unsigned i = 0; i < ms->nr_mirrors; i++)
		if (test_bit(i, &error))
			fail_mirror(ms->mirror + i, DM_RAID1_WRITE_ERROR);
	// The worker decides: the region is out of sync now, and the bio is
	// held or ended depending on the set's error handling.
	unsigned long flags;
	spin_lock_irqsave(&ms->lock, flags);
	bool should_wake = bio_list_empty(&ms->failures);
	bio_list_add(&ms->failures, b);
	spin_unlock_irqrestore(&ms->lock, flags);
	if (should_wake)
		wakeup_mirrord(ms);
}

// One request covers all legs, and its callback gets the failures as a bit mask. A barrier flag on
// the bio is passed on to the legs.
void do_write(mirror_set *ms, bio *b)
{
	dm_io_region io[MAX_NR_MIRRORS];
	int rw = WRITE | (int)(b->rw & (1UL << BIO_RW_BARRIER));
	dm_io_request io_req = {.bi_rw = rw, .mem = {.type = DM_IO_BVEC, .offset = 0, .ptr = {.bvec = b->vecs + b->vec_index}},
				.notify = {write_callback, b}, .client = ms->io_client};
	for (unsigned i = 0; i < ms->nr_mirrors; i++)
		map_region(io + i, ms->mirror + i, b);
	bio_set_m(b, get_default_mirror(ms));
	(void)dm_io(&io_req, ms->nr_mirrors, io, nullptr);
}

void hold_bio(mirror_set *ms, bio *b)
{
	spin_lock_irq(&ms->lock);
	// Read under the lock that mirror_presuspend takes to empty holds. A bio added before that is
	// found there, and a later one sees the flag and is ended at once.
	if (atomic_read(&ms->suspend)) {
		spin_unlock_irq(&ms->lock);
		// A noflush suspend asks for the bio to be requeued, so that it can be sent again later;
		// any other suspend fails it.
		bio_endio(b, dm_noflush_suspending(ms->ti) ? DM_ENDIO_REQUEUE : -EIO);
		return;
	}
	bio_list_add(&ms->holds, b);
	spin_unlock_irq(&ms->lock);
}

// Sorts the writes by region state, gets the dirty marks into the log and only then sends data.
// Bios that cannot go yet are put back, delayed in the region hash or passed to do_failures.
void do_writes(mirror_set *ms, bio_list *writes)
{
	bio_list sync, nosync, recover, requeue, *this_list = nullptr;
	bio_list_init(&sync);
	bio_list_init(&nosync);
	bio_list_init(&recover);
	bio_list_init(&requeue);
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	bio *b;

	while ((b = bio_list_pop(writes))) {
		// An empty barrier belongs to no region and has to reach every leg, so it skips the state
		// lookup.
		if (bio_empty_barrier(b)) {
			bio_list_add(&sync, b);
			continue;
		}
		region_t region = dm_rh_bio_to_region(ms->rh, b);
		if (log->type->is_remote_recovering && log->type->is_remote_recovering(log, region)) {
			bio_list_add(&requeue, b);
			continue;
		}
		switch (dm_rh_get_state(ms->rh, region, 1)) {
		case DM_RH_CLEAN:
		case DM_RH_DIRTY:
			this_list = &sync;
			break;
		case DM_RH_NOSYNC:
			this_list = &nosync;
			break;
		// Writing now could race with the copy of the region, so these are left with the region
		// hash by dm_rh_delay below.
		case DM_RH_RECOVERING:
			this_list = &recover;
			break;
		}
		bio_list_add(this_list, b);
	}

	if (unlikely(!bio_list_empty(&requeue))) {
		spin_lock_irq(&ms->lock);
		bio_list_merge(&ms->writes, &requeue);
		spin_unlock_irq(&ms->lock);
		// The bios are back on the writes list. An immediate wake would make the worker spin while
		// the other side is still recovering.
		delayed_wake(ms);
	}

	// The regions are marked dirty in the log before any leg is written.
	dm_rh_inc_pending(ms->rh, &sync);
	// Writes to regions out of sync are counted too, as mirror_end_io calls dm_rh_dec for each
	// write with data. Those in recover are not counted yet; that happens when they return through
	// dispatch_bios.
	dm_rh_inc_pending(ms->rh, &nosync);
	if (dm_rh_flush(ms->rh))
		ms->log_failure = 1;

	// If the log cannot record the dirty marks, a crash during these writes could leave the legs
	// different with no trace of it. With error handling they are therefore not sent; without it
	// they go ahead.
	if (unlikely(ms->log_failure) && errors_handled(ms)) {
		spin_lock_irq(&ms->lock);
		bio_list_merge(&ms->failures, &sync);
		spin_unlock_irq(&ms->lock);
		wakeup_mirrord(ms);
	} else
		while ((b = bio_list_pop(&sync)))
			do_write(ms, b);

	while ((b = bio_list_pop(&recover)))
		dm_rh_delay(ms->rh, b);

	while ((b = bio_list_pop(&nosync))) {
		// A region out of sync is written on the default leg alone, and recovery copies it later.
		// Once a leg has failed, error handling sends such writes to do_failures instead.
		if (unlikely(ms->leg_failure) && errors_handled(ms)) {
			spin_lock_irq(&ms->lock);
			bio_list_add(&ms->failures, b);
			spin_unlock_irq(&ms->lock);
			wakeup_mirrord(ms);
		} else {
			map_bio(get_default_mirror(ms), b);
			generic_make_request(b);
		}
	}
}

void do_failures(mirror_set *ms, bio_list *failures)
{
	bio *b;
	while ((b = bio_list_pop(failures))) {
		// With a working log the region is marked out of sync, so that
		// recovery copies it again once the leg is back.
		if (!ms->log_failure) {
			ms->in_sync = 0;
			dm_rh_mark_nosync(ms->rh, b);
		}
		// No leg without errors means the write fails. Otherwise error handling keeps the bio
		// until a suspend, and without it the write is reported as done.
		if (!get_valid_mirror(ms))
			bio_endio(b, -EIO);
		else if (errors_handled(ms))
			hold_bio(ms, b);
		else
			bio_endio(b, 0);
	}
}

// One run of the worker. It works on the lists as they were at the start; bios that these steps
// put back on the set's lists wait for a later run.
void do_mirror(work_item *work)
{
	mirror_set *ms = container_of(work, mirror_set, kmirrord_work);
	bio_list reads, writes, failures;
	unsigned long flags;
	spin_lock_irqsave(&ms->lock, flags);
	reads = ms->reads;
	writes = ms->writes;
	failures = ms->failures;
	// The heads must be reset under the same lock, or the next bio added would be linked into the
	// lists just taken.
	bio_list_init(&ms->reads);
	bio_list_init(&ms->writes);
	bio_list_init(&ms->failures);
	spin_unlock_irqrestore(&ms->lock, flags);

	dm_rh_update_states(ms->rh, errors_handled(ms));
	do_recovery(ms);
	do_reads(ms, &reads);
	do_writes(ms, &writes);
	do_failures(ms, &failures);
	dm_table_unplug_all(ms->ti->table);
}

// Construction.
mirror_set *alloc_context(unsigned nr_mirrors, u32 region_size, dm_target *ti, dm_dirty_log *dl)
{
	// The legs sit in the flexible array at the end of the struct, so one allocation holds them
	// all.
	size_t len = sizeof(mirror_set) + nr_mirrors * sizeof(mirror);
	auto *ms = (mirror_set *)kzalloc(len, GFP_KERNEL);
	if (!ms) {
		ti->error = "Cannot allocate mirror context";
		return nullptr;
	}
	spin_lock_init(&ms->lock);
	bio_list_init(&ms->reads);
	bio_list_init(&ms->writes);
	bio_list_init(&ms->failures);
	bio_list_init(&ms->holds);
	ms->ti = ti;
	ms->nr_mirrors = nr_mirrors;
	// The same rounding as in create_log_context. The two must agree, since do_recovery compares
	// the log's sync count with this number.
	ms->nr_regions = (ti->len + region_size - 1) / region_size;
	ms->in_sync = 0;
	ms->log_failure = 0;
	ms->leg_failure = 0;
	atomic_set(&ms->suspend, 0);
	atomic_set(&ms->default_mirror, 0);

	ms->read_record_pool = mempool_create(MIN_READ_RECORDS, mempool_alloc_slab, mempool_free_slab,
					      _dm_raid1_read_record_cache);
	if (!ms->read_record_pool) {
		ti->error = "Error creating mirror read_record_pool";
		kfree(ms);
		return nullptr;
	}
	ms->io_client = dm_io_client_create(DM_IO_PAGES);
	if (IS_ERR(ms->io_client)) {
		ti->error = "Error creating dm_io client";
		mempool_destroy(ms->read_record_pool);
		kfree(ms);
		return nullptr;
	}
	// The set is handed over as context and comes back in the callbacks. Afterwards the code
	// reaches the log through the hash.
	ms->rh = dm_region_hash_create(ms, dispatch_bios, wakeup_mirrord, wakeup_all_recovery_waiters, ti->begin,
				       MAX_RECOVERY, dl, region_size, ms->nr_regions);
	if (IS_ERR(ms->rh)) {
		ti->error = "Error creating dirty region hash";
		dm_io_client_destroy(ms->io_client);
		mempool_destroy(ms->read_record_pool);
		kfree(ms);
		return nullptr;
	}
	return ms;
}

// nr_mirrors is the number of legs whose device was obtained: if leg 2 fails in the constructor,
// legs 1 and 0 are put. The worker must be idle by now, since it uses the hash and the client.
void free_context(mirror_set *ms, dm_target *ti, unsigned nr_mirrors)
{
	while (nr_mirrors--)
		dm_put_device(ti, ms->mirror[nr_mirrors].dev);
	dm_io_client_destroy(ms->io_client);
	dm_region_hash_destroy(ms->rh);
	mempool_destroy(ms->read_record_pool);
	kfree(ms);
}

int get_mirror(mirror_set *ms, dm_target *ti, unsigned mirror, char **argv)
{
	unsigned long long offset;
	char dummy;
	if (sscanf(argv[1], "%llu%c", &offset, &dummy) != 1 || argv[1][0] == '-') {
		ti->error = "Invalid offset";
		return -EINVAL;
	}
	if (dm_get_device(ti, argv[0], dm_table_get_mode(ti->table), &ms->mirror[mirror].dev)) {
		ti->error = "Device lookup failure";
		return -ENXIO;
	}
	ms->mirror[mirror].ms = ms;
	atomic_set(&ms->mirror[mirror].error_count, 0);
	ms->mirror[mirror].error_type = 0;
	ms->mirror[mirror].offset = offset;
	return 0;
}

// Accepts the whole string or nothing: "8" passes, "8x" and "-8" do not. The minus sign needs its
// own test because sscanf takes one even for %u.
bool parse_unsigned(const char *s, unsigned *out)
{
	char dummy;
	return s[0] != '-' && sscanf(s, "%u%c", out, &dummy) == 1;
}

// Reads the type, an argument count and that many arguments. For "core 1 1024" args_used becomes
// 3, which is how far mirror_ctr moves on to find the leg count.
dm_dirty_log *create_dirty_log(dm_target *ti, unsigned argc, char **argv, unsigned *args_used)
{
	unsigned param_count;
	*args_used = 0;
	if (argc < 2) {
		ti->error = "Insufficient mirror log arguments";
		return nullptr;
	}
	if (!parse_unsigned(argv[1], &param_count)) {
		ti->error = "Invalid mirror log argument count";
		return nullptr;
	}
	*args_used = 2 + param_count;
	// argc is at least 2 here, so the unsigned subtraction cannot wrap.
	if (argc - 2 < param_count) {
		ti->error = "Insufficient mirror log arguments";
		return nullptr;
	}
	dm_dirty_log *dl = dm_dirty_log_create(argv[0], ti, mirror_flush, param_count, argv + 2);
	if (!dl) {
		ti->error = "Error creating mirror dirty log";
		return nullptr;
	}
	return dl;
}

// The list may be missing. "1 handle_errors" uses 2 arguments and "0" uses 1; whatever is left
// over makes mirror_ctr refuse the table.
int parse_features(mirror_set *ms, unsigned argc, char **argv, unsigned *args_used)
{
	unsigned num_features;
	dm_target *ti = ms->ti;
	*args_used = 0;
	if (!argc)
		return 0;
	if (!parse_unsigned(argv[0], &num_features)) {
		ti->error = "Invalid number of features";
		return -EINVAL;
	}
	argc--;
	argv++;
	(*args_used)++;
	if (num_features > argc) {
		ti->error = "Not enough arguments to support feature count";
		return -EINVAL;
	}
	if (!num_features)
		return 0;
	if (!strcmp("handle_errors", argv[0]))
		ms->features |= DM_RAID1_HANDLE_ERRORS;
	else {
		ti->error = "Unrecognised feature requested";
		return -EINVAL;
	}
	(*args_used)++;
	return 0;
}

// Table line: log type, log argument count, log arguments, leg count,
// the legs as device and start pairs, and an optional feature list.
int mirror_ctr(dm_target *ti, unsigned int argc, char **argv)
{
	unsigned nr_mirrors, args_used;
	dm_dirty_log *dl = create_dirty_log(ti, argc, argv, &args_used);
	if (!dl)
		return -EINVAL;
	argv += args_used;
	argc -= args_used;

	if (!argc || !parse_unsigned(argv[0], &nr_mirrors) || nr_mirrors < 2 || nr_mirrors > MAX_NR_MIRRORS) {
		ti->error = "Invalid number of mirrors";
		dm_dirty_log_destroy(dl);
		return -EINVAL;
	}
	argv++;
	argc--;
	if (argc < nr_mirrors * 2) {
		ti->error = "Too few mirror arguments";
		dm_dirty_log_destroy(dl);
		return -EINVAL;
	}
	// The log has to exist first, because the region size comes from it.
	mirror_set *ms = alloc_context(nr_mirrors, dl->type->get_region_size(dl), ti, dl);
	if (!ms) {
		dm_dirty_log_destroy(dl);
		return -ENOMEM;
	}

	int r;
	unsigned m;
	for (m = 0; m < nr_mirrors; m++) {
		r = get_mirror(ms, ti, m, argv);
		if (r) {
			// Leg m did not get its device, so only the legs before it are released. The work
			// queue does not exist yet.
			free_context(ms, ti, m);
			return r;
		}
		argv += 2;
		argc -= 2;
	}

	ti->private_data = ms;
	// Bios get split at region borders, so each one lies within a single region. The state lookups
	// and the pending counts per region depend on this.
	ti->split_io = dm_rh_get_region_size(ms->rh);
	ti->num_flush_requests = 1;

	// With a single thread do_mirror never runs beside itself, so the worker's own fields need no
	// lock.
	ms->kmirrord_wq = create_singlethread_workqueue("kmirrord");
	if (!ms->kmirrord_wq) {
		printk(KERN_ERR DM_MPFX "couldn't start kmirrord\n");
		r = -ENOMEM;
		goto err_free_context;
	}
	INIT_WORK(&ms->kmirrord_work, do_mirror);
	setup_timer(&ms->timer, delayed_wake_fn, (unsigned long)ms);
	ms->timer_pending = 0;
	INIT_WORK(&ms->trigger_event, trigger_event);

	r = parse_features(ms, argc, argv, &args_used);
	if (r)
		goto err_destroy_wq;
	argv += args_used;
	argc -= args_used;
	if (argc) {
		ti->error = "Too many mirror arguments";
		r = -EINVAL;
		goto err_destroy_wq;
	}

	r = dm_kcopyd_client_create(DM_KCOPYD_PAGES, &ms->kcopyd_client);
	if (r)
		goto err_destroy_wq;
	wakeup_mirrord(ms);
	return 0;

// The labels undo the steps in reverse: the queue goes before the context that its work items live
// in.
err_destroy_wq:
	destroy_workqueue(ms->kmirrord_wq);
err_free_context:
	free_context(ms, ti, ms->nr_mirrors);
	return r;
}

void mirror_dtr(dm_target *ti)
{
	auto *ms = (mirror_set *)ti->private_data;
	(void)del_timer_sync(&ms->timer);
	flush_workqueue(ms->kmirrord_wq);
	// Waits for trigger_event, which runs on the system's queue and whose work item is part of ms.
	flush_scheduled_work();
	dm_kcopyd_client_destroy(ms->kcopyd_client);
	destroy_workqueue(ms->kmirrord_wq);
	free_context(ms, ti, ms->nr_mirrors);
}

int mirror_map(dm_target *ti, bio *b, map_info *map_context)
{
	auto *ms = (mirror_set *)ti->private_data;
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	int rw = bio_data_dir(b);

	if (rw == WRITE) {
		// Saved for mirror_end_io, because map_bio may have changed the bio's sector by the time
		// it completes.
		map_context->ll = dm_rh_bio_to_region(ms->rh, b);
		queue_bio(ms, b, rw);
		return DM_MAPIO_SUBMITTED;
	}
	// A null record tells mirror_end_io that it cannot retry the bio.
	map_context->ptr = nullptr;
	int r = log->type->in_sync(log, dm_rh_bio_to_region(ms->rh, b), 0);
	if (r < 0 && r != -EWOULDBLOCK)
		return r;
	if (r != 1) {
		// Only the worker may wait for the log's answer.
		if (bio_rw_flagged(b, BIO_RW_AHEAD))
			return -EWOULDBLOCK;
		queue_bio(ms, b, rw);
		return DM_MAPIO_SUBMITTED;
	}
	mirror *m = choose_mirror(ms);
	if (unlikely(!m))
		return -EIO;
	if (b->vec_count <= MAX_SAVED_VECS) {
		// The record only serves a retry, so a read without one still goes out.
		auto *rr = (dm_raid1_read_record *)mempool_alloc(ms->read_record_pool, GFP_NOIO);
		if (likely(rr)) {
			rr->m = m;
			rr->sector = b->sector;
			rr->bdev = b->bdev;
			rr->size = b->size;
			rr->vec_index = b->vec_index;
			rr->vec_count = b->vec_count;
			rr->flags = b->flags;
			for (unsigned i = 0; i < b->vec_count; i++)
				rr->vecs[i] = {b->vecs[i].bv_len, b->vecs[i].bv_offset};
			map_context->ptr = rr;
		}
	}
	// Overwrites device and sector, so the record had to be filled before this.
	map_bio(m, b);
	return DM_MAPIO_REMAPPED;
}

// Puts back what the lower layers may have used up, including each vector's length and offset. The
// uptodate flag is set again because a failed I/O clears it.
void restore_bio(bio *b, const dm_raid1_read_record *rr)
{
	b->sector = rr->sector;
	b->bdev = rr->bdev;
	b->size = rr->size;
	b->vec_index = rr->vec_index;
	b->vec_count = rr->vec_count;
	b->flags = rr->flags | (1UL << BIO_UPTODATE);
	for (unsigned i = 0; i < rr->vec_count; i++) {
		b->vecs[i].bv_len = rr->vecs[i].len;
		b->vecs[i].bv_offset = rr->vecs[i].offset;
	}
}

int mirror_end_io(dm_target *ti, bio *b, int error, map_info *map_context)
{
	auto *ms = (mirror_set *)ti->private_data;
	auto *rr = (dm_raid1_read_record *)map_context->ptr;

	if (bio_data_dir(b) == WRITE) {
		if (!bio_empty_barrier(b))
			dm_rh_dec(ms->rh, map_context->ll);
		return error;
	}
	// An unsupported request or a dropped read-ahead says nothing about the leg's health, so
	// neither is recorded as a failure.
	if (error == -EOPNOTSUPP)
		goto out;
	if (error == -EWOULDBLOCK && bio_rw_flagged(b, BIO_RW_AHEAD))
		goto out;
	if (unlikely(error)) {
		// Without a record neither the leg nor the original bio is known, so no leg can be failed
		// and nothing can be sent again.
		if (!rr) {
			if (printk_ratelimit())
				printk(KERN_ERR DM_MPFX "Mirror read failed.\n");
			return -EIO;
		}
		mirror *m = rr->m;
		printk(KERN_ERR DM_MPFX "Mirror read failed from %s. Trying alternative device.\n", m->dev->name);
		fail_mirror(m, DM_RAID1_READ_ERROR);
		// The bio now addresses the leg: its region comes from the
		// sector it had on the mirror.
		if (default_ok(m) || mirror_available(ms, dm_rh_sector_to_region(ms->rh, rr->sector))) {
			restore_bio(b, rr);
			mempool_free(rr, ms->read_record_pool);
			map_context->ptr = nullptr;
			queue_bio(ms, b, READ);
			// Tells the core that the bio is still in use, since the worker now has it.
			return DM_ENDIO_INCOMPLETE;
		}
		printk(KERN_ERR DM_MPFX "All replicated volumes dead, failing I/O\n");
	}
out:
	// Reached by successful reads as well, so each record goes back to the pool exactly once.
	if (rr) {
		mempool_free(rr, ms->read_record_pool);
		map_context->ptr = nullptr;
	}
	return error;
}

void mirror_presuspend(dm_target *ti)
{
	auto *ms = (mirror_set *)ti->private_data;
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	atomic_set(&ms->suspend, 1);

	// Held writes are ended now: requeued for a noflush suspend, else
	// failed, since no leg can take them.
	spin_lock_irq(&ms->lock);
	// With the flag up, hold_bio ends these bios instead of storing them again. They count as
	// pending in their regions until then, so this comes before the wait for recovery.
	bio_list holds = ms->holds;
	bio_list_init(&ms->holds);
	spin_unlock_irq(&ms->lock);
	bio *b;
	while ((b = bio_list_pop(&holds)))
		hold_bio(ms, b);

	// No new recovery may start before the wait, or the number in flight might not drop to 0. The
	// region hash wakes the waiter through wakeup_all_recovery_waiters.
	dm_rh_stop_recovery(ms->rh);
	wait_event(_kmirrord_recovery_stopped, !dm_rh_recovery_in_flight(ms->rh));
	if (log->type->presuspend && log->type->presuspend(log))
		printk(KERN_WARNING DM_MPFX "log presuspend failed\n");
	flush_workqueue(ms->kmirrord_wq);
}

void mirror_postsuspend(dm_target *ti)
{
	auto *ms = (mirror_set *)ti->private_data;
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	if (log->type->postsuspend && log->type->postsuspend(log))
		printk(KERN_WARNING DM_MPFX "log postsuspend failed\n");
}

void mirror_resume(dm_target *ti)
{
	auto *ms = (mirror_set *)ti->private_data;
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	atomic_set(&ms->suspend, 0);
	// The log resumes before recovery starts, because a disk log loads its stored bits here and
	// recovery takes its work from them.
	if (log->type->resume && log->type->resume(log))
		printk(KERN_WARNING DM_MPFX "log resume failed\n");
	dm_rh_start_recovery(ms->rh);
}

// Gives one letter for the gravest error seen, in the order tested: a leg with both a read and a
// write error shows 'D', not 'R'. 'A' means no errors.
char device_status_char(mirror *m)
{
	if (!atomic_read(&m->error_count))
		return 'A';
	return test_bit(DM_RAID1_FLUSH_ERROR, &m->error_type)	? 'F'
	       : test_bit(DM_RAID1_WRITE_ERROR, &m->error_type) ? 'D'
	       : test_bit(DM_RAID1_SYNC_ERROR, &m->error_type)	? 'S'
	       : test_bit(DM_RAID1_READ_ERROR, &m->error_type)	? 'R'
								: 'U';
}

int mirror_status(dm_target *ti, status_type_t type, char *result, unsigned int maxlen)
{
	auto *ms = (mirror_set *)ti->private_data;
	dm_dirty_log *log = dm_rh_dirty_log(ms->rh);
	char buffer[MAX_NR_MIRRORS + 1];
	unsigned sz = 0;

	if (type == STATUSTYPE_INFO) {
		DMEMIT("%d ", ms->nr_mirrors);
		unsigned m;
		for (m = 0; m < ms->nr_mirrors; m++) {
			DMEMIT("%s ", ms->mirror[m].dev->name);
			buffer[m] = device_status_char(&ms->mirror[m]);
		}
		buffer[m] = 0;
		// With legs a and b, 9 of 10 regions in sync and a write error on b, the line reads "2 a b
		// 9/10 1 AD " and ends with the log's own status.
		DMEMIT("%llu/%llu 1 %s ", (unsigned long long)log->type->get_sync_count(log),
		       (unsigned long long)ms->nr_regions, buffer);
		// If the text so far did not fit, maxlen - sz would wrap to a huge size.
		if (sz < maxlen)
			sz += (unsigned)log->type->status(log, type, result + sz, maxlen - sz);
	} else {
		// The log's part comes first, in the order that mirror_ctr parses. Its return value is the
		// length so far, and DMEMIT goes on from there.
		sz = (unsigned)log->type->status(log, type, result, maxlen);
		DMEMIT("%d", ms->nr_mirrors);
		for (unsigned m = 0; m < ms->nr_mirrors; m++)
			DMEMIT(" %s %llu", ms->mirror[m].dev->name, (unsigned long long)ms->mirror[m].offset);
		if (errors_handled(ms))
			DMEMIT(" 1 handle_errors");
	}
	return 0;
}

int mirror_iterate_devices(dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	auto *ms = (mirror_set *)ti->private_data;
	int ret = 0;
	// Stops at the first leg for which fn returns something other than 0, and passes that value
	// on.
	for (unsigned i = 0; !ret && i < ms->nr_mirrors; i++)
		ret = fn(ti, ms->mirror[i].dev, ms->mirror[i].offset, ti->len, data);
	return ret;
}

constinit target_type mirror_target = {
	.features = 0,
	.name = "mirror",
	.module = THIS_MODULE,
	.version = {1, 12, 0},
	.ctr = mirror_ctr,
	.dtr = mirror_dtr,
	.map = mirror_map,
	.map_rq = nullptr,
	.end_io = mirror_end_io,
	.rq_end_io = nullptr,
	.flush = nullptr,
	.presuspend = mirror_presuspend,
	.postsuspend = mirror_postsuspend,
	.preresume = nullptr,
	.resume = mirror_resume,
	.status = mirror_status,
	.message = nullptr,
	.ioctl = nullptr,
	.merge = nullptr,
	.busy = nullptr,
	.iterate_devices = mirror_iterate_devices,
	.io_hints = nullptr,
	.list = {},
};

} // namespace

extern "C" {

int __init dm_mirror_init(void)
{
	// Created before the target is registered, because a constructor can run from then on and
	// builds its pool from this cache.
	_dm_raid1_read_record_cache =
		kmem_cache_create("dm_raid1_read_record", sizeof(dm_raid1_read_record), 0, 0, nullptr);
	if (!_dm_raid1_read_record_cache) {
		printk(KERN_ERR DM_MPFX "Can't allocate dm_raid1_read_record cache\n");
		return -ENOMEM;
	}
	int r = dm_register_target(&mirror_target);
	if (r < 0) {
		printk(KERN_ERR DM_MPFX "Failed to register mirror target\n");
		kmem_cache_destroy(_dm_raid1_read_record_cache);
	}
	return r;
}

void dm_mirror_exit(void)
{
	dm_unregister_target(&mirror_target);
	// Destroyed last, when no new set can be built on it any more.
	kmem_cache_destroy(_dm_raid1_read_record_cache);
}

} // extern "C"

device_initcall(dm_mirror_init);
