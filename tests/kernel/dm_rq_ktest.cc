// A request-based mapped device over a test-only memory disk: bios merge
// into the device's own requests, each request is cloned and remapped by a
// request-stackable target registered here, and the parent completes from
// the clone's completion. The target's answers (requeue, kill, errors at
// completion, busy, flush results) steer each case.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/device-mapper.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"
#include "drivers/md/dm.h"
#include "ktest_dm.h"

namespace {
constexpr unsigned MEM_SECTORS = 256;

struct mem_disk {
	spinlock_t lock;
	blkdev_queue *q;
	gendisk disk;
	char *data;
	sector_t bad_sector;		/* requests covering it fail; -1 for none */
	int requests;
	int flushes;			/* empty requests (flush clones) seen */
	bool hold_after_first;
	request *held;
};
mem_disk mem;

// Serves the request's first bio and ends that part of it; false once
// the whole request is done. Called with the disk's lock held.
bool mem_serve_bio(request *rq)
{
	bio *b = rq->bio;
	sector_t s = b->sector;
	unsigned bytes = b->size;
	int err = mem.bad_sector >= s && mem.bad_sector < s + (bytes >> 9) ? -EIO : 0;
	unsigned off = (unsigned)(s << 9);
	for (unsigned i = b->vec_index; i < b->vec_count && !err; i++) {
		bvec *v = &b->vecs[i];
		char *p = (char *)page_address(v->bv_page) + v->bv_offset;
		if (rq_data_dir(rq) == WRITE)
			memcpy(mem.data + off, p, v->bv_len);
		else
			memcpy(p, mem.data + off, v->bv_len);
		off += v->bv_len;
	}
	return __blk_end_request(rq, err, bytes);
}

// Bio by bio, so that a request can fail in part; with hold_after_first a
// request of several bios stops after its first one until the test ends it.
void mem_request_fn(blkdev_queue *q)
{
	request *rq;
	while ((rq = blk_fetch_request(q))) {
		mem.requests++;
		if (!blk_rq_bytes(rq)) {
			mem.flushes++;
			__blk_end_request_all(rq, 0);
			continue;
		}
		if (mem.hold_after_first && rq->bio->next) {
			(void)mem_serve_bio(rq);
			mem.held = rq;
			continue;
		}
		while (mem_serve_bio(rq))
			;
	}
}

// What the target does next; counters of what it saw.
struct rq_target_ctl {
	int map_requeue;		/* answer requeue from map_rq this many times */
	int map_kill;			/* a negative map answer, once */
	int endio_requeue;		/* answer requeue from rq_end_io this many times */
	bool busy;
	int flush_err[2];		/* per flush number: 0 dispatches, else killed with it */
	int maps, endios, endio_last_error, flush_maps;
	bool mapinfo_ok;
};
rq_target_ctl ctl;

int rqt_ctr(dm_target *ti, unsigned, char **)
{
	ti->num_flush_requests = 2;
	return 0;
}

int rqt_map_rq(dm_target *, request *clone, map_info *mi)
{
	if (dm_get_rq_mapinfo(clone) != mi)
		ctl.mapinfo_ok = false;
	if (blk_barrier_rq(clone)) {
		unsigned f = mi->flush_request;
		ctl.flush_maps++;
		if (f < 2 && ctl.flush_err[f]) {
			dm_kill_unmapped_request(clone, ctl.flush_err[f]);
			return DM_MAPIO_SUBMITTED;
		}
	} else {
		ctl.maps++;
		if (ctl.map_requeue) {
			ctl.map_requeue--;
			return DM_MAPIO_REQUEUE;
		}
		if (ctl.map_kill) {
			int r = ctl.map_kill;
			ctl.map_kill = 0;
			return r;
		}
	}
	clone->q = mem.q;
	clone->rq_disk = &mem.disk;
	return DM_MAPIO_REMAPPED;
}

int rqt_rq_end_io(dm_target *, request *clone, int error, map_info *)
{
	if (blk_barrier_rq(clone))
		return error;
	ctl.endios++;
	ctl.endio_last_error = error;
	if (ctl.endio_requeue) {
		// As a multipath target would: retry on a path that works.
		ctl.endio_requeue--;
		mem.bad_sector = (sector_t)-1;
		return DM_ENDIO_REQUEUE;
	}
	return error;
}

int rqt_busy(dm_target *) { return ctl.busy ? 1 : 0; }

target_type rq_test_target = {
	.name = "rq-test",
	.version = {1, 0, 0},
	.ctr = rqt_ctr,
	.map_rq = rqt_map_rq,
	.rq_end_io = rqt_rq_end_io,
	.busy = rqt_busy,
};

mapped_device *md;
bdev *md_bd;		/* the device opened, as a file system would */
page *buf;

bool mem_disk_init()
{
	memset(&mem, 0, sizeof(mem));
	spin_lock_init(&mem.lock);
	mem.bad_sector = (sector_t)-1;
	mem.data = (char *)vmalloc(MEM_SECTORS << 9);
	mem.q = blk_init_queue(mem_request_fn, &mem.lock);
	if (!mem.data || !mem.q)
		return false;
	// Barrier clones are honoured by draining, as a disk without a cache.
	if (blk_queue_ordered(mem.q, QUEUE_ORDERED_DRAIN, nullptr))
		return false;
	strcpy(mem.disk.disk_name, "memrq0");
	mem.disk.queue = mem.q;
	mem.disk.part0.disk = &mem.disk;
	set_capacity(&mem.disk, MEM_SECTORS);
	memset(mem.data, 0, MEM_SECTORS << 9);
	return true;
}

struct waiter {
	completion done;
	int error;
};

void waiter_end_io(bio *b, int error)
{
	auto *w = (waiter *)b->private_data;
	w->error = error;
	if (!error && !bio_flagged(b, BIO_UPTODATE))
		w->error = -EIO;
	bio_put(b);
	complete(&w->done);
}

// Submits one bio of `len` bytes at `sector` and waits; the bio's error,
// or 1 when it never completed.
int do_io(int rw, sector_t sector, unsigned len)
{
	waiter w;
	init_completion(&w.done);
	w.error = 0;
	bio *b = bio_alloc(GFP_KERNEL, len ? 1 : 0);
	b->bdev = md_bd;
	b->sector = sector;
	b->end_io = waiter_end_io;
	b->private_data = &w;
	if (len)
		(void)bio_add_page(b, buf, len, 0);
	submit_bio(rw | (1 << BIO_RW_UNPLUG), b);
	if (!wait_for_completion_timeout(&w.done, 5 * HZ))
		return 1;
	return w.error;
}

bool setup(ktest_state *__t)
{
	if (!md) {
		KEXPECT(mem_disk_init());
		KEXPECT(!dm_register_target(&rq_test_target));
		KEXPECT(!dm_create(-1, &md));
		if (!md || !mem.q)
			return false;
		KEXPECT(!ktest_dm_bind(md, "rq-test", MEM_SECTORS, DM_TYPE_REQUEST_BASED));
		bdev *bd = bdget_disk(md->disk, 0);
		KEXPECT(bd && !blkdev_get(bd, FMODE_READ | FMODE_WRITE));
		md_bd = bd;
		buf = alloc_page(GFP_KERNEL);
	}
	memset(&ctl, 0, sizeof(ctl));
	ctl.mapinfo_ok = true;
	mem.bad_sector = (sector_t)-1;
	mem.requests = mem.flushes = 0;
	return md && md_bd && buf && dm_request_based(md);
}

// The parent's bios end as the clone's bios do, before the target hears
// of the clone's completion: wait for the device to drain.
bool idle()
{
	for (int i = 0; i < 1000; i++) {
		if (!atomic_read(&md->pending[0]) && !atomic_read(&md->pending[1]))
			return true;
		msleep(1);
	}
	return false;
}

// Data written through the clone reaches the disk and reads back; the
// target saw one clone per request with its own map info.
KTEST_THREADED(dm_rq_clone_carries_data_both_ways)
{
	if (!setup(__t))
		return;
	char *p = (char *)page_address(buf);
	for (int i = 0; i < 4096; i++)
		p[i] = (char)(i * 7 + 3);
	KEXPECT(do_io(WRITE, 16, 4096) == 0);
	KEXPECT(idle());
	KEXPECT(ctl.maps == 1 && ctl.endios == 1 && ctl.endio_last_error == 0);
	KEXPECT(!memcmp(mem.data + 16 * 512, p, 4096));
	memset(p, 0, 4096);
	KEXPECT(do_io(READ, 16, 4096) == 0);
	KEXPECT(!memcmp(mem.data + 16 * 512, p, 4096));
	KEXPECT(ctl.mapinfo_ok);
	KEXPECT(idle());
	KEXPECT(!md->queue->rq.allocated[0] && !md->queue->rq.allocated[1]);
}

// The target's answers at map and completion time, as a table.
KTEST_THREADED(dm_rq_target_answers_decide_the_parent)
{
	if (!setup(__t))
		return;
	struct {
		const char *what;
		int map_requeue, map_kill, endio_requeue;
		sector_t bad;
		int want_error, want_maps, want_endios, want_endio_error;
	} cases[] = {
		{"map requeue runs the request again", 2, 0, 0, (sector_t)-1, 0, 3, 1, 0},
		{"negative map answer kills without rq_end_io", 0, -EIO, 0, (sector_t)-1, -EIO, 1, 0, 0},
		{"underlying error reaches rq_end_io and the parent", 0, 0, 0, 33, -EIO, 1, 1, -EIO},
		{"rq_end_io requeue after an error retries the parent", 0, 0, 1, 33, 0, 2, 2, 0},
	};
	for (auto &c : cases) {
		memset(&ctl, 0, sizeof(ctl));
		ctl.mapinfo_ok = true;
		ctl.map_requeue = c.map_requeue;
		ctl.map_kill = c.map_kill;
		ctl.endio_requeue = c.endio_requeue;
		mem.bad_sector = c.bad;
		char *p = (char *)page_address(buf);
		memset(p, c.map_requeue * 16 + c.endio_requeue + 1, 4096);
		memset(mem.data + 32 * 512, 0, 4096);
		int err = do_io(WRITE, 32, 4096);
		KEXPECT(idle());
		// A successful parent's data is on the disk, a failed one's is not.
		KEXPECT(!memcmp(mem.data + 32 * 512, p, 4096) == !err);
		if (err != c.want_error || ctl.maps != c.want_maps || ctl.endios != c.want_endios ||
		    ctl.endio_last_error != c.want_endio_error) {
			printk(KERN_ERR "dm_rq case \"%s\": error %d maps %d endios %d last %d\n", c.what, err,
			       ctl.maps, ctl.endios, ctl.endio_last_error);
			KEXPECT(false);
		}
		KEXPECT(idle());
	}
	mem.bad_sector = (sector_t)-1;
}

// A busy target keeps requests on the device's queue; they go once it
// is no longer busy. A suspended device answers busy to its stackers.
KTEST_THREADED(dm_rq_busy_target_holds_requests)
{
	if (!setup(__t))
		return;
	KEXPECT(!dm_lld_busy(md->queue));
	ctl.busy = true;
	KEXPECT(dm_lld_busy(md->queue));
	KEXPECT(dm_underlying_device_busy(md->queue));
	waiter w;
	init_completion(&w.done);
	w.error = 1;
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = md_bd;
	b->sector = 8;
	b->end_io = waiter_end_io;
	b->private_data = &w;
	(void)bio_add_page(b, buf, 4096, 0);
	submit_bio(WRITE | (1 << BIO_RW_UNPLUG), b);
	msleep(30);
	KEXPECT(ctl.maps == 0 && mem.requests == 0);
	ctl.busy = false;
	KEXPECT(wait_for_completion_timeout(&w.done, 5 * HZ));
	KEXPECT(w.error == 0 && ctl.maps == 1);
	KEXPECT(!dm_suspend(md, 0));
	KEXPECT(dm_lld_busy(md->queue));
	KEXPECT(blk_queue_stopped(md->queue));
	KEXPECT(!dm_resume(md));
	KEXPECT(!blk_queue_stopped(md->queue));
	KEXPECT(!dm_lld_busy(md->queue));
}

// An empty barrier becomes one flush clone per flush number; their errors
// combine by the barrier rule.
KTEST_THREADED(dm_rq_flush_clones_per_flush_number)
{
	if (!setup(__t))
		return;
	struct {
		int e0, e1, want;
	} cases[] = {
		{0, 0, 0},
		{-EIO, 0, -EIO},
		{-EIO, -EOPNOTSUPP, -EOPNOTSUPP},
		{-EOPNOTSUPP, -EIO, -EOPNOTSUPP},
	};
	for (auto &c : cases) {
		memset(&ctl, 0, sizeof(ctl));
		ctl.mapinfo_ok = true;
		ctl.flush_err[0] = c.e0;
		ctl.flush_err[1] = c.e1;
		mem.flushes = 0;
		int err = do_io(WRITE_BARRIER, 0, 0);
		KEXPECT(ctl.flush_maps == 2);
		KEXPECT(md->barrier_error == c.want);
		KEXPECT(c.want ? err != 0 : err == 0);
		KEXPECT(!md->flush_request);
		KEXPECT(idle());
	}
	// A write after the flushes still goes through.
	KEXPECT(do_io(WRITE, 40, 4096) == 0);
}


// Which tables may be request-based: one request-stackable target only,
// never mixed with bio-based ones.
KTEST_THREADED(dm_rq_table_type_rules)
{
	if (!setup(__t))
		return;
	struct {
		const char *first, *second;
		int want;
	} cases[] = {
		{"rq-test", nullptr, 0},
		{"rq-test", "rq-test", -EINVAL},
		{"rq-test", "error", -EINVAL},
		{"error", "rq-test", -EINVAL},
		{"error", nullptr, 0},
	};
	for (auto &c : cases) {
		dm_table *t;
		KEXPECT(!dm_table_create(&t, FMODE_READ | FMODE_WRITE, 2, md));
		char p1[] = "", p2[] = "";
		sector_t half = c.second ? MEM_SECTORS / 2 : MEM_SECTORS;
		KEXPECT(!dm_table_add_target(t, c.first, 0, half, p1));
		if (c.second)
			KEXPECT(!dm_table_add_target(t, c.second, half, MEM_SECTORS - half, p2));
		int r = dm_table_set_type(t);
		KEXPECT(r == c.want);
		if (!r)
			KEXPECT(dm_table_get_type(t) == (strcmp(c.first, "rq-test") ? DM_TYPE_BIO_BASED
										: DM_TYPE_REQUEST_BASED));
		dm_table_destroy(t);
	}
}

// Preparing: a flush passes unprepared, a request that already carries a
// clone is killed, any other gets its clone and the prepared mark.
KTEST_THREADED(dm_rq_prep_clones_once)
{
	if (!setup(__t))
		return;
	request rq;
	blk_rq_init(md->queue, &rq);
	dm_rq_prepare_flush(md->queue, &rq);
	KEXPECT(dm_rq_is_flush_request(&rq));
	KEXPECT(dm_prep_fn(md->queue, &rq) == BLKPREP_OK);
	KEXPECT(!rq.special && !(rq.cmd_flags & REQ_DONTPREP));

	blk_rq_init(md->queue, &rq);
	rq.cmd_type = REQ_TYPE_FS;
	KEXPECT(!dm_rq_is_flush_request(&rq));
	rq.special = &rq;
	KEXPECT(dm_prep_fn(md->queue, &rq) == BLKPREP_KILL);

	blk_rq_init(md->queue, &rq);
	rq.cmd_type = REQ_TYPE_FS;
	rq.sector = 8;
	KEXPECT(dm_prep_fn(md->queue, &rq) == BLKPREP_OK);
	auto *clone = (request *)rq.special;
	KEXPECT(clone && (rq.cmd_flags & REQ_DONTPREP));
	if (clone) {
		auto *tio = (dm_rq_target_io *)clone->end_io_data;
		KEXPECT(tio->orig == &rq && tio->md == md && !tio->ti && !tio->error);
		KEXPECT(clone->sector == 8 && clone->cmd == rq.cmd && dm_get_rq_mapinfo(clone) == &tio->info);
		blk_rq_unprep_clone(clone);
		mempool_free(tio, md->tio_pool);
	}
}

// Starts a bio of 4096 bytes from `pg` without waiting.
void start_io(waiter *w, int rw, sector_t sector, page *pg)
{
	init_completion(&w->done);
	w->error = 1;
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = md_bd;
	b->sector = sector;
	b->end_io = waiter_end_io;
	b->private_data = w;
	(void)bio_add_page(b, pg, 4096, 0);
	submit_bio(rw, b);
}

// Two adjacent bios queued while the device's queue is stopped merge into
// one request, so that one clone carries both.
void start_merged_pair(waiter *a, waiter *b, page *pa, page *pb)
{
	spin_lock_irq(md->queue->queue_lock);
	blk_stop_queue(md->queue);
	spin_unlock_irq(md->queue->queue_lock);
	start_io(a, WRITE, 64, pa);
	start_io(b, WRITE, 72, pb);
	spin_lock_irq(md->queue->queue_lock);
	blk_start_queue(md->queue);
	spin_unlock_irq(md->queue->queue_lock);
}

// The parent request follows its clone bio by bio: a bio the clone has
// finished is finished for the submitter at once, and after a failed bio
// nothing more is reported as done, so the failed data never counts as
// written even when the rest of the clone succeeds.
KTEST_THREADED(dm_rq_parent_follows_clone_bios)
{
	if (!setup(__t))
		return;
	page *second = alloc_page(GFP_KERNEL);
	KEXPECT(second);
	if (!second)
		return;
	waiter a, b;
	mem.hold_after_first = true;
	start_merged_pair(&a, &b, buf, second);
	KEXPECT(wait_for_completion_timeout(&a.done, 2 * HZ));
	KEXPECT(a.error == 0);
	msleep(10);
	KEXPECT(!completion_done(&b.done));
	KEXPECT(mem.requests == 1 && ctl.maps == 1);
	spin_lock_irq(&mem.lock);
	request *rq = mem.held;
	mem.held = nullptr;
	mem.hold_after_first = false;
	if (rq)
		while (mem_serve_bio(rq))
			;
	spin_unlock_irq(&mem.lock);
	KEXPECT(rq);
	KEXPECT(wait_for_completion_timeout(&b.done, 2 * HZ));
	KEXPECT(b.error == 0);
	KEXPECT(idle());

	mem.requests = 0;
	ctl.maps = 0;
	mem.bad_sector = 66;
	start_merged_pair(&a, &b, buf, second);
	KEXPECT(wait_for_completion_timeout(&a.done, 2 * HZ));
	KEXPECT(wait_for_completion_timeout(&b.done, 2 * HZ));
	KEXPECT(mem.requests == 1);
	KEXPECT(a.error == -EIO);
	KEXPECT(b.error == -EIO);
	KEXPECT(ctl.endio_last_error == -EIO);
	KEXPECT(idle());
	mem.bad_sector = (sector_t)-1;
	__free_page(second);
}

} // namespace
