// /dev/mtdblockN: an MTD device as a block device (major 31, minor N).
// Reads go straight to the device; a write reads the erase blocks it
// touches, erases them and writes them back whole, so it suits loading
// images and occasional changes, not a file system's steady traffic.
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/mtd.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

// Serves bios directly: mtdblk_make_request walks the segments, calls the device for each and ends
// the bio itself. Reads go from the device into the bio's pages, while writes pass through cache,
// a buffer for one erase block that cache_mutex gives to one writer at a time. The buffer is
// refilled for every block, so it carries no data from one write to the next. The MTD notifier
// builds and frees one such record per device, and mtdblks finds it again by the device's index.
struct mtdblk_dev {
	mtd_device *mtd;
	gendisk *disk;
	blkdev_queue *queue;
	struct mutex cache_mutex;
	u8 *cache __guarded_by(cache_mutex) __pt_guarded_by(cache_mutex); /* one erase block */
};

// The cache of a device whose queue has been cleaned up: no request is left to use it.
static u8 *cache_of_idle(mtdblk_dev *dev) __no_lock_analysis { return dev->cache; }

static mtdblk_dev *mtdblks[MAX_MTD_DEVICES]; /* mtd_table_mutex */

static void mtdblk_erase_done(erase_info *instr) { complete((completion *)instr->priv); }

// Makes the erase synchronous. Both instr and done live on this stack, so once the device has
// accepted the erase, the function must not return before the callback has run. A nonzero return
// is taken to mean that no callback will come.
static int mtdblk_erase(mtd_device *mtd, u64 ofs)
{
	completion done;
	init_completion(&done);
	erase_info instr = {};
	instr.mtd = mtd;
	instr.addr = ofs;
	instr.len = mtd->erasesize;
	instr.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	instr.callback = mtdblk_erase_done;
	instr.priv = (unsigned long)&done;
	int ret = mtd->erase(mtd, &instr);
	if (ret)
		return ret;
	wait_for_completion(&done);
	return instr.state == MTD_ERASE_DONE ? 0 : -EIO;
}

static int mtdblk_read(mtd_device *mtd, u64 ofs, size_t len, u8 *buf)
{
	size_t retlen = 0;
	int ret = mtd->read(mtd, ofs, len, &retlen, buf);
	// Corrected bit flips still give good data.
	if (ret && ret != -EUCLEAN)
		return ret;
	// A read that reports success but delivers fewer bytes than asked is an error here.
	return retlen == len ? 0 : -EIO;
}

// Each erase block touched is read, changed, erased and written back.
static int mtdblk_write(mtdblk_dev *dev, u64 ofs, size_t len, const u8 *buf)
{
	mtd_device *mtd = dev->mtd;
	if (!(mtd->flags & MTD_WRITEABLE) || !mtd->write || !mtd->erase)
		return -EROFS;
	u32 es = mtd->erasesize;
	mutex_lock(&dev->cache_mutex);
	// Allocated by the first write and kept until the device is removed, so a device that is only
	// read needs no buffer.
	if (!dev->cache)
		dev->cache = (u8 *)vmalloc(es);
	int ret = dev->cache ? 0 : -ENOMEM;
	while (!ret && len) {
		// With erase blocks of 0x10000, writing 0x3000 bytes at 0x1f000 first gives start 0x10000,
		// off 0xf000 and n 0x1000. The next turn gives start 0x20000, off 0 and the remaining
		// 0x2000.
		u64 start = ofs - ofs % es;
		size_t off = (size_t)(ofs - start), n = es - off < len ? es - off : len;
		ret = mtdblk_read(mtd, start, es, dev->cache);
		if (ret)
			break;
		memcpy(dev->cache + off, buf, n);
		// The whole block must be in cache by now: from the erase until the write below has
		// finished, the buffer holds the only copy of the bytes around the change.
		ret = mtdblk_erase(mtd, start);
		if (ret)
			break;
		size_t retlen = 0;
		ret = mtd->write(mtd, start, es, &retlen, dev->cache);
		if (!ret && retlen != es)
			ret = -EIO;
		ofs += n;
		buf += n;
		len -= n;
	}
	mutex_unlock(&dev->cache_mutex);
	return ret;
}

static int mtdblk_make_request(blkdev_queue *, bio *b)
{
	mtdblk_dev *dev = (mtdblk_dev *)b->bdev->bd_disk->private_data;
	u64 ofs = (u64)b->sector << 9;
	int err = 0;
	// The length is compared with the room left after ofs instead of being added to ofs, so the
	// test cannot wrap.
	if (ofs > dev->mtd->size || b->size > dev->mtd->size - ofs) {
		err = -EIO;
	} else {
		// A bio with the read-ahead bit is handled as a read, whatever its write bit says.
		bool write = (b->rw & (1UL << BIO_RW)) && !(b->rw & (1UL << BIO_RW_AHEAD));
		bvec *bv;
		int i;
		bio_for_each_segment(bv, b, i) {
			u8 *mem = (u8 *)page_address(bv->bv_page) + bv->bv_offset;
			err = write ? mtdblk_write(dev, ofs, bv->bv_len, mem) : mtdblk_read(dev->mtd, ofs, bv->bv_len, mem);
			if (err)
				break;
			ofs += bv->bv_len;
		}
	}
	// The bio ends with the first error met; segments before it have already been transferred.
	bio_endio(b, err);
	return 0;
}

// An open device is held, so that it cannot be removed under its users.
static int mtdblk_open(bdev *bd, unsigned mode)
{
	mtdblk_dev *dev = (mtdblk_dev *)bd->bd_disk->private_data;
	mtd_device *mtd = get_mtd_device(dev->mtd, -1);
	if (IS_ERR(mtd))
		return (int)PTR_ERR(mtd);
	if ((mode & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
		put_mtd_device(mtd);
		return -EROFS;
	}
	return 0;
}

static int mtdblk_release(gendisk *disk, unsigned)
{
	mtdblk_dev *dev = (mtdblk_dev *)disk->private_data;
	if (dev->mtd->sync)
		dev->mtd->sync(dev->mtd);
	put_mtd_device(dev->mtd);
	return 0;
}

static constinit const bdev_operations mtdblk_fops = {
	.open = mtdblk_open,
	.release = mtdblk_release,
};

static void mtdblock_notify_add(mtd_device *mtd)
{
	if (mtd->type == MTD_ABSENT || !mtd->read || mtdblks[mtd->index])
		return;
	mtdblk_dev *dev = (mtdblk_dev *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return;
	dev->mtd = mtd;
	mutex_init(&dev->cache_mutex);
	dev->queue = blk_alloc_queue(GFP_KERNEL);
	if (!dev->queue) {
		kfree(dev);
		return;
	}
	blk_queue_make_request(dev->queue, mtdblk_make_request);
	blk_queue_bounce_limit(dev->queue, BLK_BOUNCE_ANY);
	dev->disk = alloc_disk(1);
	if (!dev->disk) {
		blk_cleanup_queue(dev->queue);
		kfree(dev);
		return;
	}
	dev->disk->major = MTD_BLOCK_MAJOR;
	dev->disk->first_minor = mtd->index;
	dev->disk->fops = &mtdblk_fops;
	dev->disk->private_data = dev;
	dev->disk->queue = dev->queue;
	dev->disk->flags |= DISK_SUPPRESS_PARTITION_INFO;
	snprintf(dev->disk->disk_name, sizeof(dev->disk->disk_name), "mtdblock%d", mtd->index);
	set_capacity(dev->disk, (sector_t)(mtd->size >> 9));
	if (!(mtd->flags & MTD_WRITEABLE))
		set_disk_ro(dev->disk, 1);
	mtdblks[mtd->index] = dev;
	// Comes last, because the disk can be opened and used as soon as it is added.
	add_disk(dev->disk);
}

static void mtdblock_notify_remove(mtd_device *mtd)
{
	mtdblk_dev *dev = mtdblks[mtd->index];
	if (!dev || dev->mtd != mtd)
		return;
	mtdblks[mtd->index] = nullptr;
	// The order matters: the disk goes first, then the queue, and the buffer and the record go
	// last, since mtdblk_make_request uses both.
	del_gendisk(dev->disk);
	put_disk(dev->disk);
	blk_cleanup_queue(dev->queue);
	if (u8 *cache = cache_of_idle(dev))
		vfree(cache);
	kfree(dev);
}

static mtd_user mtdblock_notifier = {
	.add = mtdblock_notify_add,
	.remove = mtdblock_notify_remove,
};

extern "C" int init_mtdblock(void)
{
	int ret = register_blkdev(MTD_BLOCK_MAJOR, "mtdblock");
	if (ret) {
		printk(KERN_NOTICE "Can't allocate major number %d for MTD block devices.\n", MTD_BLOCK_MAJOR);
		return ret;
	}
	// Registering calls add at once for devices already in the table, so the major has to be taken
	// before this.
	register_mtd_user(&mtdblock_notifier);
	return 0;
}
module_init(init_mtdblock);
