// The copy engine and dm-io over two RAM disks: copies cut into pieces and
// put back together at every destination, a failed piece ending the copy
// (or not, when errors are ignored), copies waiting for the client's pages,
// and dm-io's per-region rules, barriers included.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/dm-io.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/sched.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

namespace {
constexpr unsigned RAM_MAJOR = 1;
constexpr sector_t AREA = 4096;	/* sectors: a source area, then a destination area */

bdev *ram[2];
sector_t ram_end[2];
dm_io_client *io_client;
unsigned char *buf;		/* AREA sectors */

bool open_rams()
{
	if (ram[0] && ram[1])
		return buf && !IS_ERR(io_client);
	for (int i = 0; i < 2; i++) {
		bdev *bd = bdget(MKDEV(RAM_MAJOR, i));
		if (!bd || blkdev_get(bd, FMODE_READ | FMODE_WRITE))
			return false;
		ram[i] = bd;
		ram_end[i] = get_capacity(bd->bd_disk);
	}
	io_client = dm_io_client_create(16);
	buf = (unsigned char *)vmalloc(AREA << 9);
	return buf && !IS_ERR(io_client) && ram_end[0] >= 2 * AREA && ram_end[1] >= 2 * AREA;
}

int sync_rw(int rw, dm_io_region *where, unsigned n, unsigned long *bits)
{
	dm_io_request req = {.bi_rw = rw,
			     .mem = {.type = DM_IO_VMA, .offset = 0, .ptr = {.vma = buf}},
			     .notify = {nullptr, nullptr},
			     .client = io_client};
	return dm_io(&req, n, where, bits);
}

int rw_area(int rw, int disk, sector_t sector, sector_t count)
{
	dm_io_region where = {ram[disk], sector, count};
	return sync_rw(rw, &where, 1, nullptr);
}

unsigned char pattern(sector_t s, unsigned off) { return (unsigned char)(s * 13 + off * 7 + 1); }

void fill_pattern(sector_t first, sector_t count)
{
	for (sector_t s = 0; s < count; s++)
		for (unsigned j = 0; j < 512; j++)
			buf[s * 512 + j] = pattern(first + s, j);
}

bool holds_pattern(sector_t first, sector_t count)
{
	for (sector_t s = 0; s < count; s++)
		for (unsigned j = 0; j < 512; j++)
			if (buf[s * 512 + j] != pattern(first + s, j))
				return false;
	return true;
}

bool all_bytes(sector_t count, unsigned char c)
{
	for (sector_t i = 0; i < count * 512; i++)
		if (buf[i] != c)
			return false;
	return true;
}

// Writes `c` over an area, or checks that it still holds it.
bool set_area(int disk, sector_t sector, sector_t count, unsigned char c)
{
	memset(buf, c, count << 9);
	return !rw_area(WRITE, disk, sector, count);
}

bool area_is(int disk, sector_t sector, sector_t count, unsigned char c)
{
	return !rw_area(READ, disk, sector, count) && all_bytes(count, c);
}

bool area_has_pattern(int disk, sector_t sector, sector_t count, sector_t first)
{
	return !rw_area(READ, disk, sector, count) && holds_pattern(first, count);
}

struct copy_wait {
	completion done;
	int read_err;
	unsigned long write_err;
	task_struct *caller, *callback_task;
	int calls;
};

void copy_done(int read_err, unsigned long write_err, void *context)
{
	auto *w = (copy_wait *)context;
	w->read_err = read_err;
	w->write_err = write_err;
	w->callback_task = current;
	w->calls++;
	complete(&w->done);
}

void start_copy(dm_kcopyd_client *kc, copy_wait *w, dm_io_region from, dm_io_region *to, unsigned n,
		unsigned flags)
{
	init_completion(&w->done);
	w->read_err = -1;
	w->write_err = ~0UL;
	w->caller = current;
	w->callback_task = nullptr;
	w->calls = 0;
	(void)dm_kcopyd_copy(kc, &from, n, to, flags, copy_done, w);
}

constexpr unsigned both_modes[] = {0, DM_KCOPYD_IGNORE_ERROR};

bool finished(copy_wait *w) { return wait_for_completion_timeout(&w->done, 10 * HZ) != 0; }

// The source area of RAM disk 0 holds the pattern; a client of `pages`.
dm_kcopyd_client *source_and_client(ktest_state *__t, unsigned pages)
{
	dm_kcopyd_client *kc = nullptr;
	KEXPECT(open_rams());
	if (!buf)
		return nullptr;
	fill_pattern(0, AREA);
	KEXPECT(!rw_area(WRITE, 0, 0, AREA));
	KEXPECT(!dm_kcopyd_client_create(pages, &kc));
	return kc;
}

// Whole and split copies reach both destinations exactly, nothing past them,
// and the callback runs once, on the client's thread.
KTEST_THREADED(kcopyd_copies_every_piece)
{
	dm_kcopyd_client *kc = source_and_client(__t, 64);
	if (!kc)
		return;
	static const struct {
		sector_t first, count;
	} rows[] = {{0, 1}, {5, 127}, {0, 128}, {3, 129}, {0, 300}, {7, 1100}, {0, AREA - 16}};
	for (const auto &row : rows) {
		sector_t len = row.count + 8;
		KEXPECT(set_area(0, AREA + row.first, len, 0xee));
		KEXPECT(set_area(1, AREA + 1, len, 0xee));
		dm_io_region to[2] = {{ram[0], AREA + row.first, row.count}, {ram[1], AREA + 1, row.count}};
		copy_wait w;
		start_copy(kc, &w, {ram[0], row.first, row.count}, to, 2, 0);
		KEXPECT(finished(&w));
		KEXPECT(w.calls == 1 && w.read_err == 0 && w.write_err == 0);
		KEXPECT(w.callback_task && w.callback_task != w.caller);
		KEXPECT(area_has_pattern(0, AREA + row.first, row.count, row.first));
		KEXPECT(area_has_pattern(1, AREA + 1, row.count, row.first));
		KEXPECT(area_is(0, AREA + row.first + row.count, 8, 0xee));
		KEXPECT(area_is(1, AREA + 1 + row.count, 8, 0xee));
	}
	dm_kcopyd_client_destroy(kc);
}

// A failing piece stops further pieces unless errors are ignored; the
// callback names the failed destination or the read, once, at the end.
KTEST_THREADED(kcopyd_errors_stop_the_copy)
{
	dm_kcopyd_client *kc = source_and_client(__t, 64);
	if (!kc)
		return;
	// Destination 1 runs off its disk after 1,024 sectors: pieces from the
	// ninth on fail there, and at most eight are out when the first does.
	for (unsigned flags : both_modes) {
		KEXPECT(set_area(0, AREA, AREA, 0xee));
		dm_io_region to[2] = {{ram[0], AREA, AREA}, {ram[1], ram_end[1] - 1024, AREA}};
		copy_wait w;
		start_copy(kc, &w, {ram[0], 0, AREA}, to, 2, flags);
		KEXPECT(finished(&w));
		KEXPECT(w.calls == 1 && w.read_err == 0 && w.write_err == 2);
		KEXPECT(area_has_pattern(0, AREA, 1024, 0));
		if (flags)
			KEXPECT(area_has_pattern(0, AREA, AREA, 0));
		else
			KEXPECT(area_is(0, AREA + 2048, AREA - 2048, 0xee));
	}
	// A source running off its disk: nothing is written, or (ignoring
	// errors) what was read, zeroes in place of what failed.
	for (unsigned flags : both_modes) {
		KEXPECT(set_area(0, AREA, 300, 0xee));
		dm_io_region to[1] = {{ram[0], AREA, 300}};
		copy_wait w;
		start_copy(kc, &w, {ram[1], ram_end[1] - 64, 300}, to, 1, flags);
		KEXPECT(finished(&w));
		KEXPECT(w.calls == 1 && w.read_err == 1 && w.write_err == 0);
		KEXPECT(area_is(0, AREA, 300, flags ? 0 : 0xee));
	}
	dm_kcopyd_client_destroy(kc);
}

// More copies than the client's pages hold at once wait for pages coming
// back and all complete; the client ends with every page returned.
KTEST_THREADED(kcopyd_waits_for_pages)
{
	dm_kcopyd_client *kc = source_and_client(__t, 1);
	if (!kc)
		return;
	KEXPECT(set_area(1, AREA, AREA, 0xee));
	constexpr int N = 12;
	static copy_wait w[N + 1];
	for (int i = 0; i < N; i++) {
		dm_io_region to = {ram[1], AREA + (sector_t)i * 100, 100};
		start_copy(kc, &w[i], {ram[0], (sector_t)i * 100, 100}, &to, 1, 0);
	}
	dm_io_region to = {ram[1], AREA + 1200, 1100};
	start_copy(kc, &w[N], {ram[0], 1200, 1100}, &to, 1, 0);
	for (int i = 0; i <= N; i++) {
		KEXPECT(finished(&w[i]));
		KEXPECT(w[i].calls == 1 && w[i].read_err == 0 && w[i].write_err == 0);
	}
	KEXPECT(area_has_pattern(1, AREA, 2300, 0));
	dm_kcopyd_client_destroy(kc);
}

// Several regions are for writes only; an empty region gets no bio; a
// failed region is named by its bit.
KTEST_THREADED(dm_io_region_rules)
{
	KEXPECT(open_rams());
	if (!buf)
		return;
	KEXPECT(set_area(0, AREA, 16, 0xee));
	KEXPECT(set_area(1, AREA, 16, 0xee));
	dm_io_region two[2] = {{ram[0], AREA, 8}, {ram[1], AREA, 8}};
	unsigned long bits = 0;
	memset(buf, 0x11, 8 << 9);
	KEXPECT(sync_rw(READ, two, 2, &bits) == -EIO);
	KEXPECT(buf[0] == 0x11 && buf[(8 << 9) - 1] == 0x11);
	two[0].count = 0;
	KEXPECT(sync_rw(WRITE, two, 2, &bits) == 0 && bits == 0);
	KEXPECT(area_is(0, AREA, 8, 0xee));
	KEXPECT(area_is(1, AREA, 8, 0x11));
	memset(buf, 0x22, 8 << 9);
	dm_io_region off_end[2] = {{ram[0], AREA, 8}, {ram[1], ram_end[1], 8}};
	KEXPECT(sync_rw(WRITE, off_end, 2, &bits) == -EIO && bits == 2);
	KEXPECT(area_is(0, AREA, 8, 0x22));
}

// A disk whose queue cannot order writes: the block layer refuses its
// barriers with -EOPNOTSUPP before they become requests.
struct unordered_disk {
	spinlock_t lock;
	blkdev_queue *q;
	gendisk disk;
	bdev whole;
	atomic_t writes;
};
unordered_disk ud;

void ud_softirq_done(request *rq) { blk_end_request_all(rq, 0); }

void ud_request_fn(blkdev_queue *q)
{
	request *rq;
	while ((rq = blk_fetch_request(q))) {
		if (rq_data_dir(rq) == WRITE)
			atomic_inc(&ud.writes);
		blk_complete_request(rq);
	}
}

bool ud_init()
{
	if (ud.q)
		return true;
	spin_lock_init(&ud.lock);
	ud.q = blk_init_queue(ud_request_fn, &ud.lock);
	if (!ud.q)
		return false;
	blk_queue_softirq_done(ud.q, ud_softirq_done);
	strcpy(ud.disk.disk_name, "unord0");
	ud.disk.queue = ud.q;
	ud.disk.part0.disk = &ud.disk;
	set_capacity(&ud.disk, 1 << 16);
	ud.whole.bd_whole = &ud.whole;
	ud.whole.bd_disk = &ud.disk;
	ud.whole.bd_part = &ud.disk.part0;
	return true;
}

// A synchronous barrier write that the disk refuses as not supported is
// written again without the barrier, and that write's answer counts.
KTEST_THREADED(dm_io_barrier_refused_then_plain)
{
	KEXPECT(open_rams());
	KEXPECT(ud_init());
	if (!buf || !ud.q)
		return;
	memset(buf, 0x5a, 8 << 9);
	dm_io_region where = {&ud.whole, 64, 8};
	atomic_set(&ud.writes, 0);
	unsigned long bits = ~0UL;
	KEXPECT(sync_rw(WRITE | (1 << BIO_RW_BARRIER), &where, 1, &bits) == 0);
	KEXPECT(bits == 0);
	KEXPECT(atomic_read(&ud.writes) == 1);
}

} // namespace
