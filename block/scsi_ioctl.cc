// SCSI pass-through on block devices whose queues carry SCSI commands:
// SG_IO, the older send-command record, the CD-ROM packet and a few
// settings; every command passes the filter (block/cmd_filter.cc).
#include "vorix/blkdev.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/scsi.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

// Turns ioctl calls on a block device into SCSI commands run on its request queue.
// scsi_cmd_blk_ioctl first screens what may be asked of a partition; scsi_cmd_ioctl then holds a
// queue reference and dispatches. Settings are read or written in the queue itself, while commands
// go to a builder that takes a request, fills in the command, waits for it to finish and puts the
// request back. SG_IO and the CD-ROM packet share sg_io; the older record and the tray commands
// have builders of their own.
#define SG_VERSION_BLOCK 30527
#define BLK_SENSE_LEN 96
#define OMAX_SB_LEN 16
#define BLK_MAX_CDB 16
#define SG_IO_MAX_IOVS 1024

// Returns 0 when the ioctl may go on. A whole device, which is its own bd_whole, may use any
// command. Otherwise the listed queries and settings pass and the rest need CAP_SYS_RAWIO, because
// a raw SCSI command addresses the whole disk and is not held to the partition's bounds.
extern "C" int scsi_verify_blk_ioctl(bdev *bd, unsigned int cmd)
{
	if (bd && bd->bd_whole == bd)
		return 0;
	switch (cmd) {
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_PROBE_HOST:
	case SCSI_IOCTL_GET_BUS_NUMBER:
	case SCSI_IOCTL_GET_PCI:
	case SG_SET_TIMEOUT:
	case SG_GET_TIMEOUT:
	case SG_EMULATED_HOST:
	case SG_GET_RESERVED_SIZE:
	case SG_SET_RESERVED_SIZE:
	case SG_GET_VERSION_NUM:
		return 0;
	case CDROM_GET_CAPABILITY:
		return -ENOTTY;
	}
	if (printk_ratelimit())
		printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
	return capable(CAP_SYS_RAWIO) ? 0 : -ENOTTY;
}

static int put_int(void *p, int v) { return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0; }

static int get_int(const void *p, int *v) { return copy_from_user(v, p, sizeof(*v)) ? -EFAULT : 0; }

// Tries the caller's milliseconds, then the queue's sg_timeout, then the default. The floor comes
// last, so it also raises a short value taken from the queue.
static unsigned long sg_timeout_jiffies(blkdev_queue *q, unsigned int ms)
{
	unsigned long t = msecs_to_jiffies(ms);
	if (!t)
		t = q->sg_timeout;
	if (!t)
		t = BLK_DEFAULT_SG_TIMEOUT;
	if (t < BLK_MIN_SG_TIMEOUT)
		t = BLK_MIN_SG_TIMEOUT;
	return t;
}

// Runs one SG_IO header and leaves the results in hdr, a kernel copy that the caller passes on. A
// command the device fails still returns 0 and shows in the status fields; a negative value means
// that it was not run, or that copying the sense data or unmapping failed.
static int sg_io(blkdev_queue *q, gendisk *disk, sg_io_hdr *hdr, unsigned mode)
{
	if (hdr->interface_id != 'S')
		return -EINVAL;
	if (hdr->cmd_len > BLK_MAX_CDB)
		return -EINVAL;
	// The limit counts 512-byte sectors, hence the shift, done in 64 bits so that it cannot
	// overflow. With a limit of 256 sectors, 131072 bytes pass and 131073 give -EIO.
	if (hdr->dxfer_len > (u64)q->limits.max_hw_sectors << 9)
		return -EIO;
	int writing = 0;
	// The direction matters only when there is data; a command without any goes out as READ
	// whatever the field says.
	if (hdr->dxfer_len) {
		switch (hdr->dxfer_direction) {
		case SG_DXFER_TO_DEV:
			writing = 1;
			break;
		case SG_DXFER_TO_FROM_DEV:
		case SG_DXFER_FROM_DEV:
			break;
		default:
			return -EINVAL;
		}
	}
	if (!hdr->cmd_len)
		return -EINVAL;
	request *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->cmd = rq->cmd_inline;
	memset(rq->cmd, 0, sizeof(rq->cmd_inline));
	// Copied before it is judged, so the filter sees the very bytes that are sent, whatever
	// happens to user memory meanwhile.
	if (copy_from_user(rq->cmd, (const void *)(uintptr_t)hdr->cmdp, hdr->cmd_len)) {
		blk_put_request(rq);
		return -EFAULT;
	}
	// A refused command is a permission matter, not a bad address.
	if (blk_verify_command(rq->cmd, (mode & FMODE_WRITE) != 0, capable(CAP_SYS_RAWIO))) {
		blk_put_request(rq);
		return -EPERM;
	}
	rq->cmd_len = hdr->cmd_len;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->timeout = (unsigned int)sg_timeout_jiffies(q, hdr->timeout);
	int ret = 0;
	if (hdr->dxfer_len) {
		unsigned int count = hdr->iovec_count;
		unsigned int len = hdr->dxfer_len;
		if (count) {
			if (count > SG_IO_MAX_IOVS) {
				blk_put_request(rq);
				return -EINVAL;
			}
			auto *iov = (sg_iovec *)kmalloc(count * sizeof(sg_iovec), GFP_KERNEL);
			if (!iov) {
				blk_put_request(rq);
				return -ENOMEM;
			}
			if (copy_from_user(iov, (const void *)(uintptr_t)hdr->dxferp, count * sizeof(sg_iovec))) {
				kfree(iov);
				blk_put_request(rq);
				return -EFAULT;
			}
			u64 sum = 0;
			unsigned int keep = 0;
			// Trims the vector to len; keep counts the entries that begin before it. Three entries
			// of 4096 with len 6000: the first makes sum 4096, the second is cut to 1904 and makes
			// it 6000, the third raises it to 10096. As len < sum, count becomes 2.
			for (unsigned int i = 0; i < count; i++) {
				if (sum + iov[i].iov_len < sum) {
					kfree(iov);
					blk_put_request(rq);
					return -EINVAL;
				}
				if (sum < len) {
					keep = i + 1;
					if (sum + iov[i].iov_len > len)
						iov[i].iov_len = len - sum;
				}
				sum += iov[i].iov_len;
			}
			// A vector shorter than dxfer_len lowers the transfer instead: two entries of 512 with
			// len 4096 map 1024 bytes.
			if (len < sum)
				count = keep;
			else
				len = (unsigned int)sum;
			hdr->iovec_count = (u16)count;
			ret = blk_rq_map_user_iov(q, rq, nullptr, iov, (int)count, len, GFP_KERNEL);
			kfree(iov);
		} else {
			ret = blk_rq_map_user(q, rq, nullptr, (void *)(uintptr_t)hdr->dxferp, len, GFP_KERNEL);
		}
		if (ret) {
			blk_put_request(rq);
			return ret;
		}
	}
	// Completion can advance rq->bio, so the head is kept here for the unmapping.
	bio *b = rq->bio;
	u8 sense[BLK_SENSE_LEN] = {};
	rq->sense = sense;
	rq->sense_len = 0;
	rq->retries = 0;
	unsigned long start = jiffies;
	(void)blk_execute_rq(q, disk, rq, 0);
	hdr->duration = jiffies_to_msecs(jiffies - start);
	// errors packs four bytes, from the lowest: SCSI status, message, host, driver. 0x08000002
	// gives status 0x02, masked_status 0x01 (the status without its lowest bit), host_status 0 and
	// driver_status 0x08, so SG_INFO_CHECK is set.
	hdr->status = (u8)(rq->errors & 0xff);
	hdr->masked_status = (u8)((rq->errors >> 1) & 0x7f);
	hdr->msg_status = (u8)((rq->errors >> 8) & 0xff);
	hdr->host_status = (u16)((rq->errors >> 16) & 0xff);
	hdr->driver_status = (u16)((rq->errors >> 24) & 0xff);
	hdr->info = 0;
	if (hdr->masked_status || hdr->host_status || hdr->driver_status)
		hdr->info |= SG_INFO_CHECK;
	hdr->resid = (int)rq->resid_len;
	hdr->sb_len_wr = 0;
	if (rq->sense_len && hdr->sbp) {
		unsigned int n = hdr->mx_sb_len < rq->sense_len ? hdr->mx_sb_len : rq->sense_len;
		if (copy_to_user((void *)(uintptr_t)hdr->sbp, sense, n))
			ret = -EFAULT;
		else
			hdr->sb_len_wr = (u8)n;
	}
	// The sense buffer is on this stack, so the request must not keep pointing to it.
	rq->sense = nullptr;
	// Unmapping is due even if the sense copy failed; that earlier error then wins over r2.
	int r2 = b ? blk_rq_unmap_user(b) : 0;
	if (!ret)
		ret = r2;
	blk_put_request(rq);
	return ret;
}

// Handles the older record: in_len at offset 0, out_len at 4, the command at 8 and the outgoing
// data right behind it. The answer overwrites the record from offset 8, with data on success and
// up to 16 sense bytes on failure. Returns the SCSI status byte or a negative errno.
static int sg_scsi_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, void *arg)
{
	if (!arg)
		return -EINVAL;
	u8 *sic = (u8 *)arg;
	u32 in_len, out_len;
	u8 opcode;
	if (copy_from_user(&in_len, sic, 4) || copy_from_user(&out_len, sic + 4, 4))
		return -EFAULT;
	if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
		return -EINVAL;
	if (copy_from_user(&opcode, sic + 8, 1))
		return -EFAULT;
	// One buffer serves both directions, so it takes the larger length. It is zeroed because
	// out_len bytes are copied back even if the device returned fewer.
	unsigned int bytes = in_len > out_len ? in_len : out_len;
	u8 *buffer = nullptr;
	if (bytes) {
		buffer = (u8 *)kzalloc(bytes, q->bounce_gfp | GFP_KERNEL);
		if (!buffer)
			return -ENOMEM;
	}
	request *rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
	if (!rq) {
		kfree(buffer);
		return -ENOMEM;
	}
	// The record carries no command length. The opcode gives it, and with it the start of the
	// data: offset 14 for a 6-byte command.
	unsigned int cmdlen = COMMAND_SIZE(opcode);
	rq->cmd = rq->cmd_inline;
	memset(rq->cmd, 0, sizeof(rq->cmd_inline));
	int err = -EFAULT;
	rq->cmd_len = (unsigned short)cmdlen;
	if (copy_from_user(rq->cmd, sic + 8, cmdlen))
		goto out;
	if (in_len && copy_from_user(buffer, sic + 8 + cmdlen, in_len))
		goto out;
	if (blk_verify_command(rq->cmd, (mode & FMODE_WRITE) != 0, capable(CAP_SYS_RAWIO))) {
		err = -EPERM;
		goto out;
	}
	rq->retries = 5;
	switch (opcode) {
	case SEND_DIAGNOSTIC:
	case FORMAT_UNIT:
		rq->timeout = 2 * 60 * 60 * HZ;
		rq->retries = 1;
		break;
	case 0xa5:	/* MOVE MEDIUM */
	case 0xb8:	/* READ ELEMENT STATUS */
		rq->timeout = 5 * 60 * HZ;
		break;
	case 0x37:	/* READ DEFECT DATA */
		rq->timeout = 60 * HZ;
		rq->retries = 1;
		break;
	default:
		rq->timeout = 60 * HZ;
	}
	if (bytes) {
		err = blk_rq_map_kern(q, rq, buffer, bytes, GFP_KERNEL);
		if (err)
			goto out;
	}
	{
		u8 sense[BLK_SENSE_LEN] = {};
		rq->sense = sense;
		rq->sense_len = 0;
		rq->cmd_type = REQ_TYPE_BLOCK_PC;
		(void)blk_execute_rq(q, disk, rq, 0);
		rq->sense = nullptr;
		err = rq->errors & 0xff;
		if (err) {
			if (rq->sense_len) {
				unsigned int n = rq->sense_len < OMAX_SB_LEN ? rq->sense_len : OMAX_SB_LEN;
				if (copy_to_user(sic + 8, sense, n))
					err = -EFAULT;
			}
		} else if (out_len && copy_to_user(sic + 8, buffer, out_len)) {
			err = -EFAULT;
		}
	}
out:
	blk_put_request(rq);
	kfree(buffer);
	return err;
}

// Byte 4 of START STOP UNIT holds the load/eject bit (0x02) and the start bit (0x01), so 0x02
// opens the tray and 0x03 closes it.
static int blk_send_start_stop(blkdev_queue *q, gendisk *disk, u8 data)
{
	request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->cmd = rq->cmd_inline;
	memset(rq->cmd, 0, sizeof(rq->cmd_inline));
	rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
	rq->cmd[0] = START_STOP;
	rq->cmd[4] = data;
	rq->cmd_len = 6;
	int err = blk_execute_rq(q, disk, rq, 0);
	blk_put_request(rq);
	return err;
}

static int cdrom_send_packet(blkdev_queue *q, gendisk *disk, unsigned mode, void *arg)
{
	cdrom_generic_command cgc;
	if (copy_from_user(&cgc, arg, sizeof(cgc)))
		return -EFAULT;
	sg_io_hdr hdr = {};
	hdr.interface_id = 'S';
	hdr.cmd_len = 12;
	hdr.dxfer_len = cgc.buflen;
	// sg_io accepts neither 0 (unknown) nor 3 (none) together with data, so with a nonzero buflen
	// these end in -EINVAL.
	switch (cgc.data_direction) {
	case 0:
		hdr.dxfer_direction = SG_DXFER_UNKNOWN;
		break;
	case 1:
		hdr.dxfer_direction = SG_DXFER_TO_DEV;
		break;
	case 2:
		hdr.dxfer_direction = SG_DXFER_FROM_DEV;
		break;
	case 3:
		hdr.dxfer_direction = SG_DXFER_NONE;
		break;
	default:
		return -EINVAL;
	}
	hdr.dxferp = cgc.buffer;
	hdr.sbp = cgc.sense;
	if (hdr.sbp)
		hdr.mx_sb_len = 64;
	hdr.timeout = jiffies_to_msecs(clock_t_to_jiffies((unsigned long)cgc.timeout));
	// The command bytes are the first field of the record, so the record's address serves as
	// theirs.
	hdr.cmdp = (u64)(uintptr_t)arg;
	int err = sg_io(q, disk, &hdr, mode);
	if (err == -EFAULT)
		return err;
	// sg_io returns 0 for a command that the device failed, so the status is turned into an error
	// here.
	if (hdr.status)
		err = -EIO;
	cgc.stat = err;
	cgc.buflen = (u32)hdr.resid;
	if (copy_to_user(arg, &cgc, sizeof(cgc)))
		err = -EFAULT;
	return err;
}

// Branches set err and break instead of returning, since the queue reference taken here is dropped
// at the end.
extern "C" int scsi_cmd_ioctl(blkdev_queue *q, gendisk *disk, unsigned mode, unsigned int cmd, void *arg)
{
	if (!q || blk_get_queue(q))
		return -ENXIO;
	int err;
	switch (cmd) {
	case SG_GET_VERSION_NUM:
		err = put_int(arg, SG_VERSION_BLOCK);
		break;
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		err = put_int(arg, 0);
		break;
	case SG_SET_TIMEOUT: {
		int v;
		err = get_int(arg, &v);
		if (!err)
			q->sg_timeout = (unsigned int)clock_t_to_jiffies((unsigned long)v);
		break;
	}
	// The timeout is the return value itself; nothing is written through arg.
	case SG_GET_TIMEOUT:
		// The inverse of SG_SET_TIMEOUT's conversion: a value set reads
		// back as it was, which the measured tick length would not give.
		err = (int)(q->sg_timeout / (clock_t_to_jiffies(1) ? clock_t_to_jiffies(1) : 1));
		break;
	case SG_GET_RESERVED_SIZE: {
		// Read once: a size set meanwhile must not be tested and shown apart.
		unsigned long max = (unsigned long)queue_max_sectors(q) << 9, size = READ_ONCE(q->sg_reserved_size);
		err = put_int(arg, (int)(size < max ? size : max));
		break;
	}
	case SG_SET_RESERVED_SIZE: {
		int v;
		err = get_int(arg, &v);
		if (err)
			break;
		if (v < 0) {
			err = -EINVAL;
			break;
		}
		unsigned long max = (unsigned long)queue_max_sectors(q) << 9;
		q->sg_reserved_size = (unsigned int)((unsigned long)v < max ? (unsigned long)v : max);
		break;
	}
	case SG_EMULATED_HOST:
		err = put_int(arg, 1);
		break;
	case SG_IO: {
		sg_io_hdr hdr;
		if (copy_from_user(&hdr, arg, sizeof(hdr))) {
			err = -EFAULT;
			break;
		}
		err = sg_io(q, disk, &hdr, mode);
		// On -EFAULT the user's header stays as it was; after other errors it is still written
		// back.
		if (err == -EFAULT)
			break;
		if (copy_to_user(arg, &hdr, sizeof(hdr)))
			err = -EFAULT;
		break;
	}
	case CDROM_SEND_PACKET:
		err = cdrom_send_packet(q, disk, mode, arg);
		break;
	case SCSI_IOCTL_SEND_COMMAND:
		printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
		       current->comm);
		err = arg ? sg_scsi_ioctl(q, disk, mode, arg) : -EINVAL;
		break;
	case CDROMEJECT:
		err = blk_send_start_stop(q, disk, 0x02);
		break;
	case CDROMCLOSETRAY:
		err = blk_send_start_stop(q, disk, 0x03);
		break;
	default:
		err = -ENOTTY;
	}
	blk_put_queue(q);
	return err;
}

// The command goes to the whole disk's queue even when bd is a partition, so the partition check
// has to come first.
extern "C" int scsi_cmd_blk_ioctl(bdev *bd, unsigned mode, unsigned int cmd, void *arg)
{
	int ret = scsi_verify_blk_ioctl(bd, cmd);
	if (ret < 0)
		return ret;
	return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}
