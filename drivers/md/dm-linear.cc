// The "linear" target: one contiguous range of one underlying device.
#include "drivers/md/dm.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/printk.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/slab.h"

namespace {

// Shifts each sector by a fixed amount: its distance from the start of the target is added to a
// start sector on the device. The constructor parses the two table arguments into a linear_c and
// hangs it on the target. The other callbacks fetch it from there and, until the destructor frees
// it, leave it unchanged, so they take no lock.
struct linear_c {
	dm_dev *dev;
	sector_t start;
};

int linear_ctr(dm_target *ti, unsigned int argc, char **argv)
{
	if (argc != 2) {
		ti->error = "Invalid argument count";
		return -EINVAL;
	}
	auto *lc = (linear_c *)kmalloc(sizeof(linear_c), GFP_KERNEL);
	if (!lc) {
		ti->error = "dm-linear: Cannot allocate linear context";
		return -ENOMEM;
	}
	unsigned long long tmp;
	char dummy;
	// The %c catches trailing text: "128" converts one item and passes, "128k" converts two and is
	// refused.
	if (sscanf(argv[1], "%llu%c", &tmp, &dummy) != 1) {
		ti->error = "dm-linear: Invalid device sector";
		goto bad;
	}
	lc->start = tmp;
	if (dm_get_device(ti, argv[0], dm_table_get_mode(ti->table), &lc->dev)) {
		ti->error = "dm-linear: Device lookup failed";
		goto bad;
	}
	ti->num_flush_requests = 1;
	ti->private_data = lc;
	return 0;
bad:
	kfree(lc);
	return -EINVAL;
}

void linear_dtr(dm_target *ti)
{
	auto *lc = (linear_c *)ti->private_data;
	dm_put_device(ti, lc->dev);
	kfree(lc);
}

int linear_map(dm_target *ti, bio *b, map_info *)
{
	auto *lc = (linear_c *)ti->private_data;
	b->bdev = lc->dev->bdev;
	// A bio without data keeps its sector. Otherwise, with begin 1000 and start 5000, sector 1010
	// becomes 5010.
	if (bio_sectors(b))
		b->sector = lc->start + (b->sector - ti->begin);
	return DM_MAPIO_REMAPPED;
}

int linear_status(dm_target *ti, status_type_t type, char *result, unsigned int maxlen)
{
	auto *lc = (linear_c *)ti->private_data;
	unsigned sz = 0;
	if (type == STATUSTYPE_INFO)
		result[0] = 0;
	else
		DMEMIT("%s %llu", lc->dev->name, (unsigned long long)lc->start);
	return 0;
}

int linear_ioctl(dm_target *ti, unsigned int cmd, unsigned long arg)
{
	auto *lc = (linear_c *)ti->private_data;
	dm_dev *dev = lc->dev;
	int r = 0;
	// A target that spans the whole device skips this check. i_size is in bytes, so the shift by 9
	// gives 512-byte sectors.
	if (lc->start || ti->len != (sector_t)(dev->bdev->bd_inode->i_size >> 9))
		r = scsi_verify_blk_ioctl(nullptr, cmd);
	if (r)
		return r;
	return __blkdev_driver_ioctl(dev->bdev, dev->mode, cmd, arg);
}

int linear_merge(dm_target *ti, bvec_merge_data *bvm, bvec *bv, int max_size)
{
	auto *lc = (linear_c *)ti->private_data;
	blkdev_queue *q = bdev_get_queue(lc->dev->bdev);
	// With no merge function below, the caller's limit stands; otherwise the smaller of the two
	// limits is returned.
	if (!q || !q->merge_bvec_fn)
		return max_size;
	bvm->bi_bdev = lc->dev->bdev;
	bvm->bi_sector = lc->start + (bvm->bi_sector - ti->begin);
	int m = q->merge_bvec_fn(q, bvm, bv);
	return m < max_size ? m : max_size;
}

int linear_iterate_devices(dm_target *ti, iterate_devices_callout_fn fn, void *data)
{
	auto *lc = (linear_c *)ti->private_data;
	return fn(ti, lc->dev, lc->start, ti->len, data);
}

constinit target_type linear_target = {
	.name = "linear",
	.version = {1, 1, 0},
	.ctr = linear_ctr,
	.dtr = linear_dtr,
	.map = linear_map,
	.status = linear_status,
	.ioctl = linear_ioctl,
	.merge = linear_merge,
	.iterate_devices = linear_iterate_devices,
};

} // namespace

extern "C" {

int dm_linear_init(void)
{
	int r = dm_register_target(&linear_target);
	if (r < 0)
		printk(KERN_ERR "device-mapper: linear: register failed %d\n", r);
	return r;
}

void dm_linear_exit(void) { dm_unregister_target(&linear_target); }

} // extern "C"
