// /dev/mtdN: an MTD device as a character device (major 90, minor 2N;
// the odd minor 2N+1 is the same device read-only). Reads and writes go
// straight to the device's operations at the file position; the requests
// describe the device, erase blocks and ask for or mark bad blocks.
#include "vorix/cdev.h"
#include "vorix/completion.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/init.h"
#include "vorix/mtd.h"
#include "vorix/mtd_abi.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/uaccess.h"

// Gives user space file access to MTD devices through mtd_fops. Opening turns the minor into a
// table index and takes a counted reference, which private_data carries to the later calls until
// mtd_close syncs the device and puts it. Reads and writes are copied through a kernel buffer, at
// most MTD_CHUNK bytes per device call. The ioctls copy their arguments in and check offsets and
// ranges against the device size before calling its operations. An MTD notifier registers the
// major.
#define MTD_CHUNK 4096

static int mtd_open(inode *inode, file *file)
{
	int minor = (int)iminor(inode);
	// Minors 6 and 7 both give device 3; the low bit, set in 7, refuses write access before any
	// reference is taken.
	int devnum = minor >> 1;
	if ((file_mode_hint(file) & FMODE_WRITE) && (minor & 1))
		return -EACCES;
	mtd_device *mtd = get_mtd_device(nullptr, devnum);
	if (IS_ERR(mtd))
		return (int)PTR_ERR(mtd);
	// From here on a refusal must put the reference back itself, as release is not called for an
	// open that failed.
	if (mtd->type == MTD_ABSENT) {
		put_mtd_device(mtd);
		return -ENODEV;
	}
	if ((file_mode_hint(file) & FMODE_WRITE) && !(mtd->flags & MTD_WRITEABLE)) {
		put_mtd_device(mtd);
		return -EACCES;
	}
	file->private_data = mtd;
	return 0;
}

static int mtd_close(inode *, file *file)
{
	mtd_device *mtd = (mtd_device *)file->private_data;
	if (mtd->sync)
		mtd->sync(mtd);
	put_mtd_device(mtd);
	return 0;
}

static loff_t mtd_lseek(file *file, loff_t offset, int orig)
{
	mtd_device *mtd = (mtd_device *)file->private_data;
	switch (orig) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		offset += file->f_pos;
		break;
	case SEEK_END:
		offset += (loff_t)mtd->size;
		break;
	default:
		return -EINVAL;
	}
	// A position equal to the size is allowed: a read there returns 0 and a write -ENOSPC.
	if (offset < 0 || (u64)offset > mtd->size)
		return -EINVAL;
	return file->f_pos = offset;
}

static ssize_t mtd_read(file *file, char *buf, size_t count, loff_t *ppos)
{
	mtd_device *mtd = (mtd_device *)file->private_data;
	if (*ppos < 0)
		return -EINVAL;
	if ((u64)*ppos >= mtd->size)
		return 0;
	// With a size of 0x10000 and a position of 0xf000, a request for 0x3000 bytes is cut to
	// 0x1000. The subtraction cannot go below zero after the test above.
	if (count > mtd->size - *ppos)
		count = mtd->size - *ppos;
	if (!mtd->read)
		return -EINVAL;
	u8 *kbuf = (u8 *)kmalloc(MTD_CHUNK, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	ssize_t total = 0;
	while (count) {
		size_t len = count < MTD_CHUNK ? count : MTD_CHUNK, retlen = 0;
		int ret = mtd->read(mtd, *ppos, len, &retlen, kbuf);
		// Corrected bit flips still give good data.
		if (ret && ret != -EUCLEAN) {
			kfree(kbuf);
			// Bytes already delivered win over the error. The position has moved past exactly
			// those bytes, so the next read starts at the failing chunk and can report it.
			return total ? total : ret;
		}
		if (copy_to_user(buf, kbuf, retlen)) {
			kfree(kbuf);
			return -EFAULT;
		}
		*ppos += retlen;
		total += retlen;
		buf += retlen;
		count -= retlen;
		// A short chunk ends the call with what there is; going on could loop forever on a device
		// that returns 0 bytes without an error.
		if (retlen < len)
			break;
	}
	kfree(kbuf);
	return total;
}

static ssize_t mtd_write(file *file, const char *buf, size_t count, loff_t *ppos)
{
	mtd_device *mtd = (mtd_device *)file->private_data;
	if (*ppos < 0)
		return -EINVAL;
	if ((u64)*ppos >= mtd->size)
		return -ENOSPC;
	if (count > mtd->size - *ppos)
		count = mtd->size - *ppos;
	if (!count)
		return 0;
	if (!mtd->write)
		return -EROFS;
	u8 *kbuf = (u8 *)kmalloc(MTD_CHUNK, GFP_KERNEL);
	if (!kbuf)
		return -ENOMEM;
	ssize_t total = 0;
	while (count) {
		size_t len = count < MTD_CHUNK ? count : MTD_CHUNK, retlen = 0;
		// The device's write is given a kernel buffer, so each chunk is copied in before the call.
		if (copy_from_user(kbuf, buf, len)) {
			kfree(kbuf);
			return -EFAULT;
		}
		int ret = mtd->write(mtd, *ppos, len, &retlen, kbuf);
		if (ret) {
			kfree(kbuf);
			// As in mtd_read, the chunks completed earlier are reported first and the error is
			// left to the next call.
			return total ? total : ret;
		}
		*ppos += retlen;
		total += retlen;
		buf += retlen;
		count -= retlen;
		if (retlen < len)
			break;
	}
	kfree(kbuf);
	return total;
}

static void mtd_erase_done(erase_info *instr) { complete((completion *)instr->priv); }

// Waits for the driver's callback, which may come from its own context.
static int mtd_erase_range(mtd_device *mtd, u64 start, u64 len)
{
	if (!mtd->erase)
		return -EOPNOTSUPP;
	// Comparing len with the room after start avoids a sum that could wrap for 64-bit values from
	// the user. An empty range is refused too.
	if (start >= mtd->size || len > mtd->size - start || !len)
		return -EINVAL;
	erase_info *instr = (erase_info *)kzalloc(sizeof(*instr), GFP_KERNEL);
	if (!instr)
		return -ENOMEM;
	completion done;
	init_completion(&done);
	instr->mtd = mtd;
	instr->addr = start;
	instr->len = len;
	instr->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
	instr->callback = mtd_erase_done;
	instr->priv = (unsigned long)&done;
	int ret = mtd->erase(mtd, instr);
	if (!ret) {
		// The callback uses both instr and done, so the wait has to come before the kfree and the
		// return. A refused erase is not waited for, since no callback is expected from it.
		wait_for_completion(&done);
		if (instr->state != MTD_ERASE_DONE)
			ret = -EIO;
	}
	kfree(instr);
	return ret;
}

// Here arg is the address of a 64-bit offset in user space, not the offset itself. On success *ofs
// lies inside the device.
static int mtd_block_offset(mtd_device *mtd, unsigned long arg, loff_t *ofs)
{
	if (copy_from_user(ofs, (const void *)arg, sizeof(*ofs)))
		return -EFAULT;
	if (*ofs < 0 || (u64)*ofs >= mtd->size)
		return -EINVAL;
	return 0;
}

static long mtd_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
	mtd_device *mtd = (mtd_device *)file->private_data;
	void *argp = (void *)arg;
	// Erasing, locking and marking blocks need a file open for writing. Since mtd_open refuses
	// that mode on odd minors, the read-only node cannot reach them.
	bool writer = file_mode_hint(file) & FMODE_WRITE;
	switch (cmd) {
	case MEMGETINFO: {
		mtd_info_user info = {};
		info.type = mtd->type;
		info.flags = mtd->flags;
		info.size = (u32)mtd->size;
		info.erasesize = mtd->erasesize;
		info.writesize = mtd->writesize;
		info.oobsize = mtd->oobsize;
		return copy_to_user(argp, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case MEMGETREGIONCOUNT:
		return copy_to_user(argp, &mtd->numeraseregions, sizeof(int)) ? -EFAULT : 0;
	case MEMGETREGIONINFO: {
		region_info_user ur;
		if (copy_from_user(&ur, argp, sizeof(ur)))
			return -EFAULT;
		// With no erase regions the count is 0 and every index is refused, so eraseregions is not
		// touched.
		if (ur.regionindex >= (u32)mtd->numeraseregions)
			return -EINVAL;
		const erase_region &r = mtd->eraseregions[ur.regionindex];
		ur.offset = (u32)r.offset;
		ur.erasesize = r.erasesize;
		ur.numblocks = r.numblocks;
		return copy_to_user(argp, &ur, sizeof(ur)) ? -EFAULT : 0;
	}
	case MEMERASE:
	case MEMERASE64: {
		if (!writer)
			return -EPERM;
		u64 start, len;
		// The two requests differ in the structure they read; both end up as 64-bit values on one
		// path.
		if (cmd == MEMERASE) {
			erase_info_user e;
			if (copy_from_user(&e, argp, sizeof(e)))
				return -EFAULT;
			start = e.start;
			len = e.length;
		} else {
			erase_info_user64 e;
			if (copy_from_user(&e, argp, sizeof(e)))
				return -EFAULT;
			start = e.start;
			len = e.length;
		}
		return mtd_erase_range(mtd, start, len);
	}
	case MEMLOCK:
	case MEMUNLOCK: {
		if (!writer)
			return -EPERM;
		erase_info_user e;
		if (copy_from_user(&e, argp, sizeof(e)))
			return -EFAULT;
		int (*op)(mtd_device *, loff_t, u64) = cmd == MEMLOCK ? mtd->lock : mtd->unlock;
		if (!op)
			return -EOPNOTSUPP;
		// Widened before adding: 0xfffff000 plus 0x2000 gives 0x100001000, where a 32-bit sum
		// would wrap to 0x1000 and pass.
		if ((u64)e.start + e.length > mtd->size)
			return -EINVAL;
		return op(mtd, e.start, e.length);
	}
	case MEMGETBADBLOCK: {
		loff_t ofs;
		int ret = mtd_block_offset(mtd, arg, &ofs);
		if (ret)
			return ret;
		// A device without this operation reports each block as good, while marking a block below
		// fails with -EOPNOTSUPP.
		return mtd->block_isbad ? mtd->block_isbad(mtd, ofs) : 0;
	}
	case MEMSETBADBLOCK: {
		if (!writer)
			return -EPERM;
		loff_t ofs;
		int ret = mtd_block_offset(mtd, arg, &ofs);
		if (ret)
			return ret;
		return mtd->block_markbad ? mtd->block_markbad(mtd, ofs) : -EOPNOTSUPP;
	}
	}
	return -ENOTTY;
}

static constinit const file_operations mtd_fops = {
	.llseek = mtd_lseek,
	.read = mtd_read,
	.write = mtd_write,
	.unlocked_ioctl = mtd_ioctl,
	.open = mtd_open,
	.release = mtd_close,
};

// The major is taken when the first device appears, so that it never
// stands in the device list without a class device for its nodes.
static bool mtdchar_registered;	/* mtd_table_mutex */

static void mtdchar_notify_add(mtd_device *)
{
	if (mtdchar_registered)
		return;
	// Two minors for each possible device. On failure the flag stays false, so the next device
	// added tries again.
	int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 2 * MAX_MTD_DEVICES, "mtd", &mtd_fops);
	if (ret < 0)
		printk(KERN_NOTICE "Can't allocate major number %d for Memory Technology Devices.\n", MTD_CHAR_MAJOR);
	else
		mtdchar_registered = true;
}

// There is nothing to undo for a single device, as the major stays registered for all of them.
static void mtdchar_notify_remove(mtd_device *) {}

static mtd_user mtdchar_notifier = {
	.add = mtdchar_notify_add,
	.remove = mtdchar_notify_remove,
};

extern "C" int init_mtdchar(void)
{
	register_mtd_user(&mtdchar_notifier);
	return 0;
}
module_init(init_mtdchar);
