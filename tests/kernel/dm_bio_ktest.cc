// A bio-based mapped device over a RAM disk, with a target registered here
// that can hold a clone and ask for its requeue: bios arriving while the
// device is suspended, and requeued bios with and without a noflush suspend,
// and how far a growing bio may merge.
// A striped device whose second stripe fails every write.
#include "vorix/bio.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/device-mapper.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/signal.h"
#include "vorix/string.h"
#include "drivers/md/dm.h"
#include "ktest_dm.h"
#include "ktest_threads.h"

namespace {
constexpr unsigned RAM_MAJOR = 1;
constexpr sector_t LEN = 64;

struct {
	bdev *ram;
	bool hold;		/* map keeps the clone instead of remapping it */
	bio *held;
	int maps;
} bt;

int bt_ctr(dm_target *ti, unsigned, char **)
{
	ti->num_flush_requests = 1;
	return 0;
}

void bt_dtr(dm_target *) {}

int bt_map(dm_target *, bio *b, map_info *)
{
	bt.maps++;
	if (bt.hold) {
		bt.held = b;
		return DM_MAPIO_SUBMITTED;
	}
	b->bdev = bt.ram;
	return DM_MAPIO_REMAPPED;
}

// A failed clone is handed back for another try, as a path-switching target does.
int bt_end_io(dm_target *, bio *, int error, map_info *) { return error ? DM_ENDIO_REQUEUE : 0; }

constinit target_type bio_test_target = {
	.name = "bio-test",
	.version = {1, 0, 0},
	.ctr = bt_ctr,
	.dtr = bt_dtr,
	.map = bt_map,
	.end_io = bt_end_io,
};

mapped_device *md;
bdev *md_bd;

bool setup(ktest_state *__t)
{
	if (!md) {
		bdev *ram = bdget(MKDEV(RAM_MAJOR, 4));
		KEXPECT(ram && !blkdev_get(ram, FMODE_READ | FMODE_WRITE));
		bt.ram = ram;
		KEXPECT(!dm_register_target(&bio_test_target));
		KEXPECT(!dm_create(-1, &md));
		if (!md)
			return false;
		KEXPECT(!ktest_dm_bind(md, "bio-test", LEN, DM_TYPE_BIO_BASED));
		bdev *bd = bdget_disk(md->disk, 0);
		KEXPECT(bd && !blkdev_get(bd, FMODE_READ | FMODE_WRITE));
		md_bd = bd;
	}
	bt.hold = false;
	bt.held = nullptr;
	bt.maps = 0;
	return md && md_bd && bt.ram && !dm_suspended_md(md);
}

struct io_wait {
	completion done;
	int error;
	page *pg;
};

void io_end(bio *b, int error)
{
	auto *w = (io_wait *)b->private_data;
	w->error = error;
	if (!error && !bio_flagged(b, BIO_UPTODATE))
		w->error = -EIO;
	bio_put(b);
	complete(&w->done);
}

// One page at `sector` of `to`, filled with `fill` for a write.
void submit(io_wait *w, int rw, sector_t sector, unsigned char fill, bdev *to = nullptr)
{
	init_completion(&w->done);
	w->error = 1;
	if (!w->pg)
		w->pg = alloc_page(GFP_KERNEL);
	memset(page_address(w->pg), fill, PAGE_SIZE);
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = to ? to : md_bd;
	b->sector = sector;
	b->end_io = io_end;
	b->private_data = w;
	(void)bio_add_page(b, w->pg, PAGE_SIZE, 0);
	submit_bio(rw, b);
}

bool done_within(io_wait *w, int ms) { return wait_for_completion_timeout(&w->done, msecs_to_jiffies(ms)) != 0; }

// A write the target keeps; false (and a failure) when it never arrives.
// Later bios are mapped again.
bool hold_one(ktest_state *__t, io_wait *w, sector_t sector, unsigned char fill)
{
	bt.hold = true;
	bt.held = nullptr;
	submit(w, WRITE, sector, fill);
	for (int i = 0; i < 1000 && !bt.held; i++)
		msleep(1);
	bt.hold = false;
	KEXPECT(bt.held);
	return bt.held;
}

bool ram_holds(sector_t sector, unsigned char c)
{
	io_wait w{};
	init_completion(&w.done);
	w.pg = alloc_page(GFP_KERNEL);
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = bt.ram;
	b->sector = sector;
	b->end_io = io_end;
	b->private_data = &w;
	(void)bio_add_page(b, w.pg, PAGE_SIZE, 0);
	submit_bio(READ, b);
	bool ok = done_within(&w, 5000) && !w.error;
	auto *p = (unsigned char *)page_address(w.pg);
	for (unsigned i = 0; ok && i < PAGE_SIZE; i++)
		ok = p[i] == c;
	__free_page(w.pg);
	return ok;
}

// Read-ahead gives up at once on a suspended device; other bios wait and
// reach the target in their order once it resumes.
KTEST_THREADED(dm_bio_suspended_device_defers)
{
	if (!setup(__t))
		return;
	static io_wait ahead, first, second;
	KEXPECT(!dm_suspend(md, 0));
	submit(&ahead, READA, 0, 0);
	KEXPECT(done_within(&ahead, 1000) && ahead.error == -EIO);
	submit(&first, WRITE, 8, 0xa1);
	submit(&second, WRITE, 8, 0xb2);
	KEXPECT(!done_within(&first, 50) && !done_within(&second, 1));
	KEXPECT(bt.maps == 0);
	KEXPECT(!dm_resume(md));
	KEXPECT(done_within(&first, 5000) && first.error == 0);
	KEXPECT(done_within(&second, 5000) && second.error == 0);
	KEXPECT(bt.maps == 2);
	KEXPECT(ram_holds(8, 0xb2));
}

struct suspender {
	completion done;
	int r;
};

void suspend_noflush(void *data)
{
	auto *s = (suspender *)data;
	s->r = dm_suspend(md, DM_SUSPEND_NOFLUSH_FLAG);
	complete(&s->done);
}

// A requeue while a noflush suspend drains keeps the bio for after the
// resume; the same answer with no such suspend fails it.
KTEST_THREADED(dm_bio_requeue_needs_noflush)
{
	if (!setup(__t))
		return;
	static io_wait w;
	if (!hold_one(__t, &w, 16, 0xc3))
		return;
	static suspender s;
	init_completion(&s.done);
	s.r = 1;
	ktest_thread *t = ktest_thread_start(suspend_noflush, &s);
	KEXPECT(t);
	if (!t)
		return;
	for (int i = 0; i < 1000 && !test_bit(DMF_NOFLUSH_SUSPENDING, &md->flags); i++)
		msleep(1);
	KEXPECT(test_bit(DMF_NOFLUSH_SUSPENDING, &md->flags));
	bio_endio(bt.held, -EIO);
	KEXPECT(wait_for_completion_timeout(&s.done, 5 * HZ) && s.r == 0);
	KEXPECT(ktest_thread_join(t));
	KEXPECT(!done_within(&w, 50));
	KEXPECT(!dm_resume(md));
	KEXPECT(done_within(&w, 5000) && w.error == 0);
	KEXPECT(ram_holds(16, 0xc3));

	if (!hold_one(__t, &w, 24, 0xd4))
		return;
	bio_endio(bt.held, -EIO);
	KEXPECT(done_within(&w, 5000) && w.error == -EIO);
}

// The pool thread is left without the signal for its next job.
void suspend_signalled(void *data)
{
	auto *s = (suspender *)data;
	allow_signal(SIGUSR1);
	s->r = dm_suspend(md, 0);
	flush_signals(current);
	disallow_signal(SIGUSR1);
	complete(&s->done);
}

// A signal ends a suspend that waits for I/O: the device stays running and
// what arrived meanwhile goes on to the target.
KTEST_THREADED(dm_bio_interrupted_suspend_resumes_io)
{
	if (!setup(__t))
		return;
	static io_wait held, later;
	if (!hold_one(__t, &held, 32, 0xe5))
		return;
	static suspender s;
	init_completion(&s.done);
	s.r = 1;
	ktest_thread *t = ktest_thread_start(suspend_signalled, &s);
	KEXPECT(t);
	if (!t)
		return;
	for (int i = 0; i < 1000 && !test_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags); i++)
		msleep(1);
	msleep(20);
	send_sig(SIGUSR1, ktest_thread_task(t), 1);
	KEXPECT(wait_for_completion_timeout(&s.done, 5 * HZ) && s.r == -EINTR);
	KEXPECT(ktest_thread_join(t));
	KEXPECT(!dm_suspended_md(md) && !test_bit(DMF_BLOCK_IO_FOR_SUSPEND, &md->flags));
	submit(&later, WRITE, 40, 0xf6);
	KEXPECT(done_within(&later, 5000) && later.error == 0);
	KEXPECT(ram_holds(40, 0xf6));
	bio_endio(bt.held, 0);
	KEXPECT(done_within(&held, 5000) && held.error == 0);
}

// Errors from one stripe's device raise a table event each until that
// device has failed 15 times; the status marks it "D".
KTEST_THREADED(dm_stripe_errors_raise_events)
{
	// Stripe 1 is a mapped device of the error target.
	mapped_device *emd = nullptr, *smd = nullptr;
	KEXPECT(!dm_create(-1, &emd) && !dm_create(-1, &smd));
	if (!emd || !smd)
		return;
	KEXPECT(!ktest_dm_bind(emd, "error", 16, DM_TYPE_BIO_BASED));
	char params[64], failing[16];
	snprintf(failing, sizeof(failing), "%d:%d", emd->disk->major, emd->disk->first_minor);
	snprintf(params, sizeof(params), "2 8 1:5 0 %s 0", failing);
	KEXPECT(!ktest_dm_bind(smd, "striped", 32, DM_TYPE_BIO_BASED, params));
	bdev *sbd = bdget_disk(smd->disk, 0);
	KEXPECT(sbd && !blkdev_get(sbd, FMODE_READ | FMODE_WRITE));
	if (!sbd)
		return;
	static io_wait w;
	submit(&w, WRITE, 0, 0x17, sbd);
	KEXPECT(done_within(&w, 5000) && w.error == 0);
	u32 events = dm_get_event_nr(smd);
	for (int i = 1; i <= 16; i++) {
		submit(&w, WRITE, 8, 0x18, sbd);
		KEXPECT(done_within(&w, 5000) && w.error == -EIO);
		u32 want = events + (u32)(i < 15 ? i : 14);
		for (int j = 0; j < 200 && dm_get_event_nr(smd) != want; j++)
			msleep(1);
		if (i >= 15)
			msleep(20);
		KEXPECT(dm_get_event_nr(smd) == want);
	}
	dm_table *t = dm_get_live_table(smd);
	char status[64] = "", expect[64];
	if (t) {
		dm_target *ti = dm_table_get_target(t, 0);
		(void)ti->type->status(ti, STATUSTYPE_INFO, status, sizeof(status));
		dm_table_put(t);
	}
	snprintf(expect, sizeof(expect), "2 1:5 %s 1 AD", failing);
	KEXPECT(!strcmp(status, expect));
}

} // namespace

namespace {

// A table over a device of 4096-byte blocks: a block may be made up of
// several targets, but no block may be left part-covered, and the part of
// a block that falls in a target must suit that target's own device.
// A growing bio may take what the target at its sector takes from there,
// less what it holds already; its first vector is always taken whole.
KTEST_THREADED(dm_bio_merge_stops_at_the_target_end)
{
	if (!setup(__t))
		return;
	blkdev_queue *q = md->queue;
	KEXPECT(q->merge_bvec_fn);
	if (!q->merge_bvec_fn)
		return;
	static const struct {
		sector_t sector;
		unsigned size, len;
		int want;
	} rows[] = {
		{0, 0, 4096, LEN << 9},
		{0, 4096, 4096, (LEN << 9) - 4096},
		{LEN - 4, 0, 4096, 4096},		/* 2048 bytes left, but the first vector */
		{LEN - 8, 4096, 4096, 0},		/* nothing left after what it holds */
		{LEN - 12, 1024, 4096, (12 << 9) - 1024},
		{LEN, 0, 4096, 4096},			/* past the table: only a first vector */
		{LEN, 512, 4096, 0},
	};
	for (const auto &r : rows) {
		bvec_merge_data bvm = {md_bd, r.sector, r.size, WRITE};
		bvec bv = {nullptr, r.len, 0};
		int got = q->merge_bvec_fn(q, &bvm, &bv);
		KEXPECT(got == r.want);
		if (got != r.want)
			printk(KERN_INFO "dm merge: sector %llu size %u: %d, want %d\n", (unsigned long long)r.sector,
			       r.size, got, r.want);
	}
}

KTEST(dm_table_blocks_may_span_targets)
{
	static const struct {
		const char *types[3];
		sector_t lens[3];
		int want;
	} rows[] = {
		{{"error", "error", "linear"}, {4, 4, 8}, 0},
		{{"linear", "error", "error"}, {8, 2, 6}, 0},
		{{"error", "linear", "error"}, {4, 8, 4}, -EINVAL},
		{{"linear", "error", nullptr}, {8, 3, 0}, -EINVAL},
	};
	bdev *ram = bdget(MKDEV(RAM_MAJOR, 6));
	KEXPECT(ram && !blkdev_get(ram, FMODE_READ));
	if (!ram)
		return;
	blkdev_queue *q = bdev_get_queue(ram);
	blk_queue_logical_block_size(q, 4096);
	mapped_device *tmd = nullptr;
	KEXPECT(!dm_create(-1, &tmd));
	for (unsigned i = 0; tmd && i < sizeof(rows) / sizeof(rows[0]); i++) {
		dm_table *t;
		KEXPECT(!dm_table_create(&t, FMODE_READ, 3, tmd));
		sector_t start = 0;
		for (unsigned j = 0; j < 3 && rows[i].types[j]; j++) {
			char params[16];
			strlcpy(params, strcmp(rows[i].types[j], "linear") ? "" : "1:6 0", sizeof(params));
			KEXPECT(!dm_table_add_target(t, rows[i].types[j], start, rows[i].lens[j], params));
			start += rows[i].lens[j];
		}
		KEXPECT(!dm_table_set_type(t) && !dm_table_complete(t));
		queue_limits limits;
		int r = dm_calculate_queue_limits(t, &limits);
		if (r != rows[i].want)
			printk(KERN_ERR "row %u: limits %d, want %d\n", i, r, rows[i].want);
		KEXPECT(r == rows[i].want);
		dm_table_destroy(t);
	}
	blk_queue_logical_block_size(q, 512);
	blkdev_put(ram, FMODE_READ);
	if (tmd) {
		dm_put(tmd);
		dm_destroy(tmd);
	}
}

} // namespace

namespace {

// Booted with dm_mod.major=240: mapped devices take that block major, and
// a device number with it finds them.
KTEST_CASE_(dm_major_follows_parameter, KTEST_NEEDS_NAMED)
{
	mapped_device *tmd = nullptr;
	KEXPECT(!dm_create(-1, &tmd));
	if (!tmd)
		return;
	KEXPECT(tmd->disk->major == 240);
	mapped_device *found = dm_get_md(MKDEV(240, (unsigned)tmd->disk->first_minor));
	KEXPECT(found == tmd);
	if (found)
		dm_put(found);
	dm_put(tmd);
	dm_destroy(tmd);
}

} // namespace
