// The ioctls of disk and partition nodes: sizes, the read-only flag,
// read-ahead, block sizes, re-reading and editing partitions, discard and
// topology; the rest goes to the disk's driver.
#include "vorix/backing-dev.h"
#include "vorix/blkdev.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/blk_abi.h"
#include "vorix/smp_lock.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

// Answers ioctls on a block device node, either from the disk's own data or by handing them to its
// driver. blkdev_ioctl is the entry: its switch fetches arguments from user space, checks rights
// where a command needs them and calls the helpers, while commands it does not know go to
// __blkdev_driver_ioctl. Partition edits and re-reads end in add_partition, delete_partition and
// rescan_partitions, which are called with the whole disk's bd_mutex held. Simple queries return
// one value through put_val.
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};
// Three ints take 12 bytes, 4 bytes of padding align the pointer and it adds 8, which makes 24.
// User space passes this layout, so it must not change.
static_assert(sizeof(blkpg_ioctl_arg) == 24);

struct blkpg_partition {
	long long start;
	long long length;
	int pno;
	char devname[64];
	char volname[64];
};
// 8 + 8 + 4 + 64 + 64 is 148, padded to 152 for the alignment of long long.
static_assert(sizeof(blkpg_partition) == 152);

constexpr int BLKPG_ADD_PARTITION = 1;
constexpr int BLKPG_DEL_PARTITION = 2;

int blkpg_ioctl(bdev *bd, blkpg_ioctl_arg *arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	blkpg_ioctl_arg a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	blkpg_partition p;
	if (copy_from_user(&p, a.data, sizeof(p)))
		return -EFAULT;
	gendisk *disk = bd->bd_disk;
	if (bd != bd->bd_whole)
		return -EINVAL;
	int partno = p.pno;
	// Numbers start at 1. delete_partition tests only the upper bound, so a negative number would
	// index before its table.
	if (partno <= 0)
		return -EINVAL;
	switch (a.op) {
	case BLKPG_ADD_PARTITION: {
		// A negative start or length wraps the range around sector 0,
		// past the overlap test below, onto the partitions and the table.
		if (p.start < 0 || p.length < 0)
			return -EINVAL;
		// Bytes become 512-byte sectors, rounded down: a start of 1048576 is sector 2048.
		sector_t start = (sector_t)(p.start >> 9);
		sector_t length = (sector_t)(p.length >> 9);
		mutex_lock(&bd->bd_mutex);
		disk_part_iter piter;
		disk_part_iter_init(&piter, disk, DISK_ITER_INCL_EMPTY);
		while (disk_part *part = disk_part_iter_next(&piter)) {
			// Ranges are half-open, so touching is no overlap. Against a partition at 100 with 50
			// sectors, 150 + 10 passes, while 140 + 20 gives -EBUSY.
			if (!(start + length <= part->start_sect || start >= part->start_sect + part->nr_sects)) {
				disk_part_iter_exit(&piter);
				mutex_unlock(&bd->bd_mutex);
				return -EBUSY;
			}
		}
		disk_part_iter_exit(&piter);
		// The mutex is still held from the overlap test, so another add through here cannot take
		// the range in between.
		disk_part *part = add_partition(disk, partno, start, length, 0);
		mutex_unlock(&bd->bd_mutex);
		return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
	}
	case BLKPG_DEL_PARTITION: {
		disk_part *part = disk_get_part(disk, partno);
		if (!part)
			return -ENXIO;
		// The block device is found by number, so the partition's reference can be dropped before
		// the null test, once for both outcomes.
		bdev *bdevp = bdget(part_devt(part));
		disk_put_part(part);
		if (!bdevp)
			return -ENOMEM;
		// Lock order is the partition's mutex first, then the whole disk's. This one stays held
		// until after the deletion, so the open count tested next still holds then.
		mutex_lock(&bdevp->bd_mutex);
		if (bdevp->bd_open_count) {
			mutex_unlock(&bdevp->bd_mutex);
			bdput(bdevp);
			return -EBUSY;
		}
		(void)fsync_bdev(bdevp);
		invalidate_bdev(bdevp);
		mutex_lock(&bd->bd_mutex);
		// A re-read may have replaced the partition meanwhile: one with
		// another device number is not under bdevp's mutex, nor was its
		// open count looked at, and it may be mounted.
		int ret = 0;
		disk_part *now = disk_get_part(disk, partno);
		if (!now)
			ret = -ENXIO;
		else if (part_devt(now) != bdevp->bd_dev)
			ret = -EBUSY;
		else
			delete_partition(disk, partno);
		disk_put_part(now);
		mutex_unlock(&bd->bd_mutex);
		mutex_unlock(&bdevp->bd_mutex);
		bdput(bdevp);
		return ret;
	}
	default:
		return -EINVAL;
	}
}

int blkdev_reread_part(bdev *bd)
{
	gendisk *disk = bd->bd_disk;
	if (!disk_partitionable(disk) || bd != bd->bd_whole)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// Does not wait: a mutex held elsewhere, for instance by an add in blkpg_ioctl, gives -EBUSY
	// at once.
	if (!mutex_trylock(&bd->bd_mutex))
		return -EBUSY;
	int res = rescan_partitions(disk, bd);
	mutex_unlock(&bd->bd_mutex);
	return res;
}

int blk_ioctl_discard(bdev *bd, u64 start, u64 len)
{
	if (start & 511)
		return -EINVAL;
	if (len & 511)
		return -EINVAL;
	start >>= 9;
	len >>= 9;
	// The end may equal the device size but not pass it. On a device of 2048 sectors, start 2040
	// with length 8 is accepted, and length 16 ends at 2056 and is refused.
	if (start + len > (u64)(i_size_read(bd->bd_inode) >> 9) || start + len < start)
		return -EINVAL;
	return blkdev_issue_discard(bd, start, len, GFP_KERNEL, DISCARD_FL_WAIT);
}

// T sets how many bytes are written at arg, so callers name it explicitly to match what user space
// expects for the command, not the type of the kernel's field.
template <typename T> int put_val(unsigned long arg, T val)
{
	return put_user(val, (T *)arg) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int __blkdev_driver_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	gendisk *disk = bd->bd_disk;
	// A driver with both hooks gets only the plain one; locked_ioctl runs under the big kernel
	// lock.
	if (disk->fops->ioctl)
		return disk->fops->ioctl(bd, mode, cmd, arg);
	if (disk->fops->locked_ioctl) {
		lock_kernel();
		int ret = disk->fops->locked_ioctl(bd, mode, cmd, arg);
		unlock_kernel();
		return ret;
	}
	return -ENOTTY;
}

int blkdev_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	gendisk *disk = bd->bd_disk;
	backing_dev_info *bdi;
	int ret, n;

	switch (cmd) {
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		ret = __blkdev_driver_ioctl(bd, mode, cmd, arg);
		// -EINVAL and -ENOTTY count as "not handled by the driver" and lead to the generic flush.
		// Every other result, 0 included, is final.
		if (ret != -EINVAL && ret != -ENOTTY)
			return ret;
		lock_kernel();
		(void)fsync_bdev(bd);
		invalidate_bdev(bd);
		unlock_kernel();
		return 0;
	case BLKROSET:
		ret = __blkdev_driver_ioctl(bd, mode, cmd, arg);
		if (ret != -EINVAL && ret != -ENOTTY)
			return ret;
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (get_user(n, (int *)arg))
			return -EFAULT;
		lock_kernel();
		set_device_ro(bd, n);
		unlock_kernel();
		return 0;
	case BLKDISCARD: {
		if (!(mode & FMODE_WRITE))
			return -EBADF;
		u64 range[2];
		if (copy_from_user(range, (void *)arg, sizeof(range)))
			return -EFAULT;
		return blk_ioctl_discard(bd, range[0], range[1]);
	}
	case HDIO_GETGEO: {
		hd_geometry geo;
		if (!arg)
			return -EINVAL;
		if (!disk->fops->getgeo)
			return -ENOTTY;
		// Zeroed before the driver fills it, so that fields it leaves alone do not carry stack
		// contents to user space.
		memset(&geo, 0, sizeof(geo));
		geo.start = bd->bd_part->start_sect;
		ret = disk->fops->getgeo(bd, &geo);
		if (ret)
			return ret;
		if (copy_to_user((void *)arg, &geo, sizeof(geo)))
			return -EFAULT;
		return 0;
	}
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		bdi = blk_get_backing_dev_info(bd);
		if (!bdi)
			return -ENOTTY;
		// Read-ahead is kept in pages but reported in 512-byte sectors: 32 pages of 4096 bytes
		// give 256.
		return put_val<long>(arg, (long)(bdi->ra_pages * PAGE_SIZE) / 512);
	case BLKROGET:
		return put_val<int>(arg, bdev_read_only(bd) != 0);
	case BLKBSZGET:
		return put_val<int>(arg, (int)bd->bd_block_size);
	case BLKSSZGET:
		return put_val<int>(arg, (int)bdev_logical_block_size(bd));
	case BLKPBSZGET:
		return put_val<unsigned>(arg, disk->queue->limits.physical_block_size);
	case BLKIOMIN:
		return put_val<unsigned>(arg, disk->queue->limits.io_min);
	case BLKIOOPT:
		return put_val<unsigned>(arg, disk->queue->limits.io_opt);
	case BLKALIGNOFF: {
		int off;
		// -1 reports a misaligned queue. Otherwise a partition answers with the offset
		// add_partition worked out for its start, and the whole disk with the queue's own.
		if (disk->queue->limits.misaligned)
			off = -1;
		else if (bd != bd->bd_whole)
			off = (int)bd->bd_part->alignment_offset;
		else
			off = (int)disk->queue->limits.alignment_offset;
		return put_val<int>(arg, off);
	}
	case BLKSECTGET:
		return put_val<unsigned short>(arg, (unsigned short)disk->queue->limits.max_sectors);
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		bdi = blk_get_backing_dev_info(bd);
		if (!bdi)
			return -ENOTTY;
		// Sectors back to whole pages, rounded down: with 4096-byte pages 256 gives 32, 255 gives
		// 31, and anything below 8 gives 0.
		bdi->ra_pages = (arg * 512) / PAGE_SIZE;
		return 0;
	case BLKBSZSET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		if (get_user(n, (int *)arg))
			return -EFAULT;
		// A caller that did not open the node exclusively claims it just for this change. The
		// address of the local bd serves as the holder, and the claim is released whether or not
		// set_blocksize succeeds.
		if (!(mode & FMODE_EXCL) && bd_claim(bd, &bd) < 0)
			return -EBUSY;
		ret = set_blocksize(bd, n);
		if (!(mode & FMODE_EXCL))
			bd_release(bd);
		return ret;
	case BLKPG:
		lock_kernel();
		ret = blkpg_ioctl(bd, (blkpg_ioctl_arg *)arg);
		unlock_kernel();
		return ret;
	case BLKRRPART:
		lock_kernel();
		ret = blkdev_reread_part(bd);
		unlock_kernel();
		return ret;
	case BLKGETSIZE: {
		u64 size = (u64)i_size_read(bd->bd_inode);
		// The count is in 512-byte sectors whatever the logical block size. One too large for an
		// unsigned long is refused rather than cut short; BLKGETSIZE64 reports bytes.
		if ((size >> 9) > ~0UL)
			return -EFBIG;
		return put_val<unsigned long>(arg, (unsigned long)(size >> 9));
	}
	case BLKGETSIZE64:
		return put_val<u64>(arg, (u64)i_size_read(bd->bd_inode));
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACESETUP:
	case BLKTRACETEARDOWN:
		lock_kernel();
		unlock_kernel();
		return -ENOTTY;
	default:
		return __blkdev_driver_ioctl(bd, mode, cmd, arg);
	}
}

} // extern "C"
