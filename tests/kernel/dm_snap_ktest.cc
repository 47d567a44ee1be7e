// Snapshot tables over RAM disks: the devices a table's limits come from
// and the merges refused at load.
#include "vorix/blkdev.h"
#include "vorix/device-mapper.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "drivers/md/dm.h"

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

} // namespace
