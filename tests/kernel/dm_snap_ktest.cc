// Snapshot tables over RAM disks: the devices a table's limits come from,
// the merges refused at load, an origin write copied to every snapshot
// before it lands, and what a persistent store's header decides.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/device-mapper.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "drivers/md/dm.h"
#include "ktest_dm.h"

namespace {
constexpr unsigned RAM_MAJOR = 1;
constexpr unsigned COW_MINOR = 10;

// Over 1:9 (512-byte blocks) and 1:10 (made 4096-byte), each row one
// table of a single target: whether it loads, and the logical block size
// the mapped device then gets (the larger of its devices', so that no bio
// reaches the COW device in smaller pieces). A merge over a store that
// keeps nothing to merge back is refused at load, not left to its first
// merge step.
KTEST(dm_snapshot_tables_over_both_devices)
{
	static const struct {
		const char *type;
		const char *params;
		int want;
		unsigned lbs;
	} rows[] = {
		{"snapshot", "1:9 1:10 N 8", 0, 4096},
		{"snapshot", "1:9 1:10 P 8", 0, 4096},
		{"snapshot-merge", "1:9 1:10 P 8", 0, 4096},
		{"snapshot-merge", "1:9 1:10 N 8", -EINVAL, 0},
		{"snapshot-merge", "1:9 1:10 n 8", -EINVAL, 0},
	};
	bdev *cow = bdget(MKDEV(RAM_MAJOR, COW_MINOR));
	KEXPECT(cow && !blkdev_get(cow, FMODE_READ));
	if (!cow)
		return;
	blk_queue_logical_block_size(bdev_get_queue(cow), 4096);
	mapped_device *tmd = nullptr;
	KEXPECT(!dm_create(-1, &tmd));
	for (unsigned i = 0; tmd && i < sizeof(rows) / sizeof(rows[0]); i++) {
		dm_table *t;
		KEXPECT(!dm_table_create(&t, FMODE_READ | FMODE_WRITE, 1, tmd));
		char params[32];
		strlcpy(params, rows[i].params, sizeof(params));
		int r = dm_table_add_target(t, rows[i].type, 0, 64, params);
		queue_limits limits = {};
		if (!r)
			r = dm_table_set_type(t);
		if (!r)
			r = dm_table_complete(t);
		if (!r)
			r = dm_calculate_queue_limits(t, &limits);
		if (r != rows[i].want || (!r && limits.logical_block_size != rows[i].lbs))
			printk(KERN_ERR "row %u: %d, block size %u\n", i, r, limits.logical_block_size);
		KEXPECT(r == rows[i].want);
		KEXPECT(r || limits.logical_block_size == rows[i].lbs);
		dm_table_destroy(t);
	}
	blk_queue_logical_block_size(bdev_get_queue(cow), 512);
	blkdev_put(cow, FMODE_READ);
	if (tmd) {
		dm_put(tmd);
		dm_destroy(tmd);
	}
}

struct page_io {
	completion done;
	int error;
};

void page_io_end(bio *b, int error)
{
	auto *w = (page_io *)b->private_data;
	w->error = error ? error : bio_flagged(b, BIO_UPTODATE) ? 0 : -EIO;
	bio_put(b);
	complete(&w->done);
}

// One page at `sector` of bd: written full of `c` (its start replaced by
// head), or read and checked to be. 0 when done (and matching).
int page_rw(bdev *bd, int rw, sector_t sector, unsigned char c, const void *head = nullptr, size_t head_len = 0)
{
	page *pg = alloc_page(GFP_KERNEL);
	if (!pg)
		return -ENOMEM;
	memset(page_address(pg), rw == WRITE ? c : ~c, PAGE_SIZE);
	if (head)
		memcpy(page_address(pg), head, head_len);
	page_io w;
	init_completion(&w.done);
	bio *b = bio_alloc(GFP_KERNEL, 1);
	b->bdev = bd;
	b->sector = sector;
	b->end_io = page_io_end;
	b->private_data = &w;
	(void)bio_add_page(b, pg, PAGE_SIZE, 0);
	submit_bio(rw, b);
	int r = wait_for_completion_timeout(&w.done, msecs_to_jiffies(5000)) ? w.error : -ETIMEDOUT;
	auto *p = (const unsigned char *)page_address(pg);
	for (unsigned i = 0; !r && rw == READ && i < PAGE_SIZE; i++)
		if (p[i] != c)
			r = 1;
	if (r != -ETIMEDOUT)
		__free_page(pg);
	return r;
}

bdev *open_md(mapped_device *md)
{
	bdev *bd = bdget_disk(md->disk, 0);
	if (bd && blkdev_get(bd, FMODE_READ | FMODE_WRITE))
		bd = nullptr;
	return bd;
}

// An origin (1:11) with two transient snapshots of different chunk sizes
// on 1:12 and 1:13: a write through the origin device completes only once
// both snapshots hold the old contents, each on its own COW device.
KTEST_THREADED(dm_origin_write_copies_to_every_snapshot)
{
	bdev *origin = bdget(MKDEV(RAM_MAJOR, 11));
	KEXPECT(origin && !blkdev_get(origin, FMODE_READ | FMODE_WRITE));
	if (!origin)
		return;
	KEXPECT(!page_rw(origin, WRITE, 8, 0xa5));
	static const char *const snap_params[] = {"1:11 1:12 N 8", "1:11 1:13 N 16"};
	mapped_device *snap[2] = {}, *org = nullptr;
	bdev *snap_bd[2] = {}, *org_bd = nullptr;
	for (unsigned i = 0; i < 2; i++) {
		KEXPECT(!dm_create(-1, &snap[i]));
		KEXPECT(snap[i] && !ktest_dm_bind(snap[i], "snapshot", 64, DM_TYPE_BIO_BASED, snap_params[i]));
		snap_bd[i] = snap[i] ? open_md(snap[i]) : nullptr;
		KEXPECT(snap_bd[i]);
	}
	KEXPECT(!dm_create(-1, &org));
	KEXPECT(org && !ktest_dm_bind(org, "snapshot-origin", 64, DM_TYPE_BIO_BASED, "1:11"));
	org_bd = org ? open_md(org) : nullptr;
	KEXPECT(org_bd);
	if (snap_bd[0] && snap_bd[1] && org_bd) {
		KEXPECT(!page_rw(org_bd, WRITE, 8, 0x3c));
		KEXPECT(!page_rw(origin, READ, 8, 0x3c));
		// Chunk 1 of the first snapshot and chunk 0 of the second went to
		// the start of their COW devices.
		bdev *cow0 = bdget(MKDEV(RAM_MAJOR, 12)), *cow1 = bdget(MKDEV(RAM_MAJOR, 13));
		KEXPECT(cow0 && !blkdev_get(cow0, FMODE_READ));
		KEXPECT(cow1 && !blkdev_get(cow1, FMODE_READ));
		KEXPECT(cow0 && !page_rw(cow0, READ, 0, 0xa5));
		KEXPECT(cow1 && !page_rw(cow1, READ, 8, 0xa5));
		for (unsigned i = 0; i < 2; i++)
			KEXPECT(!page_rw(snap_bd[i], READ, 8, 0xa5));
		if (cow0)
			blkdev_put(cow0, FMODE_READ);
		if (cow1)
			blkdev_put(cow1, FMODE_READ);
	}
	if (org_bd)
		blkdev_put(org_bd, FMODE_READ | FMODE_WRITE);
	if (org) {
		dm_put(org);
		dm_destroy(org);
	}
	for (unsigned i = 0; i < 2; i++) {
		if (snap_bd[i])
			blkdev_put(snap_bd[i], FMODE_READ | FMODE_WRITE);
		if (snap[i]) {
			dm_put(snap[i]);
			dm_destroy(snap[i]);
		}
	}
	blkdev_put(origin, FMODE_READ | FMODE_WRITE);
}

// A persistent store written with 8-sector chunks, loaded by a table
// asking for 16 (1:14 the COW device): the header decides the chunk size,
// whether the snapshot is still valid, and refuses a version it cannot
// read or a chunk size that is no power of two.
KTEST(dm_persistent_header_decides)
{
	static const struct {
		u32 valid, version, chunk_size;
		int want;
		const char *info;
	} rows[] = {
		{1, 1, 8, 0, "16/32768 16"},
		{0, 1, 8, 0, "Invalid"},
		{1, 2, 8, -EINVAL, nullptr},
		{1, 1, 12, -EINVAL, nullptr},
	};
	bdev *cow = bdget(MKDEV(RAM_MAJOR, 14));
	KEXPECT(cow && !blkdev_get(cow, FMODE_READ | FMODE_WRITE));
	if (!cow)
		return;
	mapped_device *tmd = nullptr;
	KEXPECT(!dm_create(-1, &tmd));
	for (unsigned i = 0; tmd && i < sizeof(rows) / sizeof(rows[0]); i++) {
		const u32 header[4] = {0x70416e53, rows[i].valid, rows[i].version, rows[i].chunk_size};
		KEXPECT(!page_rw(cow, WRITE, 0, 0, header, sizeof(header)));
		dm_table *t;
		KEXPECT(!dm_table_create(&t, FMODE_READ | FMODE_WRITE, 1, tmd));
		char params[32] = "1:9 1:14 P 16";
		int r = dm_table_add_target(t, "snapshot", 0, 64, params);
		char table[64] = "", info[64] = "";
		if (!r) {
			dm_target *ti = dm_table_get_target(t, 0);
			(void)ti->type->status(ti, STATUSTYPE_TABLE, table, sizeof(table));
			(void)ti->type->status(ti, STATUSTYPE_INFO, info, sizeof(info));
		}
		if (r != rows[i].want || (!r && strcmp(info, rows[i].info)))
			printk(KERN_ERR "row %u: %d, table \"%s\", info \"%s\"\n", i, r, table, info);
		KEXPECT(r == rows[i].want);
		KEXPECT(r || !strcmp(table, "1:9 1:14 P 8"));
		KEXPECT(r || !strcmp(info, rows[i].info));
		dm_table_destroy(t);
	}
	blkdev_put(cow, FMODE_READ | FMODE_WRITE);
	if (tmd) {
		dm_put(tmd);
		dm_destroy(tmd);
	}
}

} // namespace
