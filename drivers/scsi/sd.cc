// SCSI disks: every direct-access unit becomes a partitioned block device
// (sda, sdb, ...). The probe names the disk and hands the rest to an
// asynchronous half that reads the size, write protection and cache
// settings and adds the disk; requests become READ/WRITE commands in the
// queue's prepare function.
#include "vorix/async.h"
#include "vorix/blkdev.h"
#include "vorix/capability.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/blk_abi.h"
#include "vorix/idr.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/mutex.h"
#include "vorix/printk.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/scsi_ioctl.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/stdarg.h"
#include "vorix/string.h"
#include "vorix/string_helpers.h"
#include "drivers/scsi/sd.h"
#include "scsi_priv.h"

// Presents direct-access SCSI units as block devices, from attach to release. sd_probe builds the
// scsi_disk record, and sd_probe_async ties it to its gendisk and runs sd_revalidate_disk, which
// stores capacity, write protection and cache settings in it. Opens, the attribute files and
// sd_prep_fn then work from that stored state. A request goes down through sd_prep_fn and comes
// back through sd_done, which reports how many bytes are good. sd_ref_mutex makes lookups and
// sd_remove exclude each other, and the last reference ends in scsi_disk_release.
#define SD_MAJORS 16
#define SD_BUF_SIZE 512
#define SD_RC16_LEN 32

// Held while a disk number is taken from or given back to sd_index_ida. ida_pre_get may sleep, so
// sd_probe calls it before taking this spinlock.
static DEFINE_SPINLOCK(sd_index_lock);
static DEFINE_IDA(sd_index_ida);
// Makes finding a record and taking references on it one step. sd_remove clears the driver data
// under the same mutex, so a lookup gets either a record it can hold or nothing.
static DEFINE_MUTEX(sd_ref_mutex);

// Indexed by RCD + 2 * WCE, both when shown and when stored: WCE 1 with RCD 0 gives entry 2,
// "write back". Changing the order would change what a write to cache_type sets.
static const char *const sd_cache_types[] = {"write through", "none", "write back", "write back, no read (daft)"};

static int sd_probe(device *dev);
static int sd_remove(device *dev);
static void sd_shutdown(device *dev);
static int sd_suspend(device *dev, int state);
static int sd_resume(device *dev);
static void sd_rescan(device *dev);
static int sd_done(scsi_cmnd *cmd);
static void scsi_disk_release(device *dev);

// The driver core calls the gendrv hooks; rescan and done are called by the SCSI midlayer.
static scsi_driver sd_template = {
	.gendrv = {
		.name = "sd",
		.probe = sd_probe,
		.remove = sd_remove,
		.shutdown = sd_shutdown,
		.suspend = sd_suspend,
		.resume = sd_resume,
	},
	.rescan = sd_rescan,
	.done = sd_done,
};

// private_data points at the driver member inside the record, not at its start, so container_of
// steps back to the record. It must not be called once scsi_disk_release has cleared the pointer;
// __scsi_disk_get tests for that first.
static inline scsi_disk *scsi_disk_of(gendisk *disk)
{
	return container_of((scsi_driver **)disk->private_data, scsi_disk, driver);
}
#define to_scsi_disk(d) container_of(d, scsi_disk, dev)

__printf(3, 4) static void sd_printk(const char *level, const scsi_disk *sdkp, const char *fmt, ...)
{
	// Longer text is cut to 159 characters and a terminating zero.
	char text[160];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	const device *gd = &sdkp->device->sdev_gendev;
	// The disk name is added in brackets once the record has its gendisk.
	if (sdkp->disk)
		printk("%s%s %s: [%s] %s", level, dev_driver_string(gd), dev_name(gd), sdkp->disk->disk_name, text);
	else
		printk("%s%s %s: %s", level, dev_driver_string(gd), dev_name(gd), text);
}

// The start of a disk line, for the midlayer's decoders to complete.
static void sd_prefix(const scsi_disk *sdkp) { sd_printk(KERN_INFO, sdkp, "%s", ""); }

static void sd_print_result(const scsi_disk *sdkp, int result)
{
	sd_prefix(sdkp);
	scsi_show_result(result);
}

// Keys and codes without a name, and the numbered ranges, come out as the
// midlayer prints them rather than as empty or unfilled texts.
static void sd_print_sense_hdr(const scsi_disk *sdkp, const scsi_sense_hdr *s)
{
	sd_prefix(sdkp);
	scsi_show_sense_hdr(s);
	sd_prefix(sdkp);
	scsi_show_extd_sense(s->asc, s->ascq);
}

// ---- References ----

static scsi_disk *__scsi_disk_get(gendisk *disk)
{
	// scsi_disk_release clears private_data before it frees the record, so a gendisk that outlives
	// its record is turned away here.
	if (!disk->private_data)
		return nullptr;
	scsi_disk *sdkp = scsi_disk_of(disk);
	// The device reference comes first because it can be refused; at that point nothing has been
	// taken that would need undoing.
	if (scsi_device_get(sdkp->device))
		return nullptr;
	get_device(&sdkp->dev);
	return sdkp;
}

// Returns the record with a reference on it and one on its SCSI device, or null. scsi_disk_put
// drops both.
static scsi_disk *scsi_disk_get(gendisk *disk)
{
	mutex_lock(&sd_ref_mutex);
	scsi_disk *sdkp = __scsi_disk_get(disk);
	mutex_unlock(&sd_ref_mutex);
	return sdkp;
}

// The same lookup, starting from the SCSI device. The driver data is null until sd_probe_async
// sets it and again after sd_remove, so the power, shutdown and rescan hooks take null to mean
// there is no disk to handle.
static scsi_disk *scsi_disk_get_from_dev(device *dev)
{
	mutex_lock(&sd_ref_mutex);
	auto *sdkp = (scsi_disk *)dev_get_drvdata(dev);
	if (sdkp && sdkp->disk)
		sdkp = __scsi_disk_get(sdkp->disk);
	else
		sdkp = nullptr;
	mutex_unlock(&sd_ref_mutex);
	return sdkp;
}

static void scsi_disk_put(scsi_disk *sdkp)
{
	// Read before the put, since put_device may free the record and the device reference still has
	// to be dropped.
	scsi_device *sdev = sdkp->device;
	mutex_lock(&sd_ref_mutex);
	put_device(&sdkp->dev);
	scsi_device_put(sdev);
	mutex_unlock(&sd_ref_mutex);
}

// ---- Commands ----

static int sd_exec(scsi_device *sdev, const u8 *cdb, dma_data_direction dir, void *buf, unsigned int buflen,
		   scsi_sense_hdr *sshdr, int *resid = nullptr)
{
	// Cleared first, so that a command bringing no sense data does not leave the previous
	// command's header to be taken for its own.
	if (sshdr)
		memset(sshdr, 0, sizeof(*sshdr));
	// Callers tell three outcomes apart: 0 is success, a negative value is an error number, and a
	// positive one is a SCSI result whose driver and status bytes can be examined.
	return scsi_execute_req(sdev, cdb, dir, buf, buflen, sshdr, SD_TIMEOUT, SD_MAX_RETRIES, resid);
}

// The protection bit is bit 0 of INQUIRY byte 5, so the answer must hold at least six bytes before
// it can be read.
static bool sd_reports_protection(const scsi_device *sdev)
{
	return sdev->scsi_level >= 4 && sdev->inquiry && sdev->inquiry_len > 5 && (sdev->inquiry[5] & 1);
}

// MODE SENSE, DBD as given, the answer in the 6-byte form's layout. A
// device marked for it is asked with MODE SENSE(10) first; one that refuses
// the opcode is asked with MODE SENSE(6) from then on.
static int sd_mode_sense(scsi_device *sdev, int dbd, int page, u8 *buf, int len, scsi_sense_hdr *sshdr)
{
	// The allocation length of MODE SENSE(6) is a single byte.
	if (len > 255)
		len = 255;
	memset(buf, 0, len);
	scsi_sense_hdr own = {};
	// The refusal test below needs a sense header even when the caller does not want one.
	if (!sshdr)
		sshdr = &own;
	// Runs at most once: the body returns, or breaks out to the 6-byte form after clearing
	// use_ms10.
	while (sdev->use_ms10) {
		// The 10-byte form's header has 8 bytes instead of 4, so four more are requested to leave
		// the same room for the page. A len of 255 asks for 259, which is 0x01 and 0x03 in the two
		// length bytes.
		unsigned int len10 = (unsigned int)len + 4;
		auto *b10 = (u8 *)kzalloc(len10, GFP_KERNEL);
		if (!b10)
			return -ENOMEM;
		u8 cdb10[10] = {MODE_SENSE_10, (u8)(dbd & 0x18), (u8)page, 0, 0, 0, 0, (u8)(len10 >> 8), (u8)len10, 0};
		int resid = 0;
		int result = sd_exec(sdev, cdb10, DMA_FROM_DEVICE, b10, len10, sshdr, &resid);
		// Sense code 0x20/0 says the opcode itself is unknown. Other failures, such as an
		// unsupported page, go back to the caller and leave use_ms10 set.
		if (result > 0 && scsi_sense_valid(sshdr) && sshdr->sense_key == ILLEGAL_REQUEST && sshdr->asc == 0x20 &&
		    sshdr->ascq == 0) {
			kfree(b10);
			sdev->use_ms10 = 0;
			break;
		}
		if (!result) {
			// How much really arrived: 196 bytes asked with a residue of 180 leaves 16. A residue
			// that is not positive, or not smaller than the request, is ignored and the full
			// length is used; the buffer was zeroed when allocated.
			unsigned int got = resid > 0 && (unsigned int)resid < len10 ? len10 - (unsigned int)resid : len10;
			// A bare page has no header to rewrite: it goes up as it came.
			if (scsi_mode_headerless(b10, page))
				memcpy(buf, b10, got < (unsigned int)len ? got : (unsigned int)len);
			else if (sd_ms10_to_ms6(b10, got, buf, (unsigned int)len))
				result = DID_ERROR << 16;
		}
		kfree(b10);
		return result;
	}
	u8 cdb[6] = {MODE_SENSE, (u8)dbd, (u8)page, 0, (u8)len, 0};
	return sd_exec(sdev, cdb, DMA_FROM_DEVICE, buf, len, sshdr);
}

// Runs with the queue lock held and leaves through scsi_prep_return on each path. Packet requests
// already carry their command and are passed on; filesystem requests are checked against the
// disk's state and then turned into a READ or WRITE.
static int sd_prep_fn(blkdev_queue *q, request *rq) __requires(q->queue_lock)
{
	auto *sdev = (scsi_device *)q->queuedata;
	int ret;
	if (!sdev)
		return scsi_prep_return(q, rq, BLKPREP_KILL);
	ret = scsi_prep_state_check(sdev, rq);
	if (ret != BLKPREP_OK)
		return scsi_prep_return(q, rq, ret);
	// Flushes set up by sd_prepare_flush are packet requests too and take this path.
	if (blk_pc_request(rq)) {
		ret = scsi_setup_blk_pc_cmnd(sdev, rq);
		return scsi_prep_return(q, rq, ret);
	}
	if (!blk_fs_request(rq))
		return scsi_prep_return(q, rq, BLKPREP_KILL);
	// Sets up the midlayer's command, which is read from rq->special below, so it has to succeed
	// first.
	ret = scsi_setup_fs_cmnd(sdev, rq);
	if (ret != BLKPREP_OK)
		return scsi_prep_return(q, rq, ret);
	gendisk *disk = rq->rq_disk;
	auto *cmd = (scsi_cmnd *)rq->special;
	if (!disk)
		return scsi_prep_return(q, rq, BLKPREP_KILL);
	scsi_disk *sdkp = scsi_disk_of(disk);
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 1)
		sd_printk(KERN_INFO, sdkp, "sd_init_command: block=%llu, count=%d\n", (unsigned long long)blk_rq_pos(rq),
			  blk_rq_sectors(rq));
	// Position, length and capacity all count 512-byte sectors. With a capacity of 1000, a request
	// for 8 sectors at 992 ends exactly at the limit and passes, while 9 sectors there are
	// refused. A capacity of 0 refuses any request that has sectors.
	if (!scsi_device_online(sdev) || blk_rq_pos(rq) + blk_rq_sectors(rq) > get_capacity(disk)) {
		if (scsi_log_level(SCSI_LOG_HLQUEUE) > 2) {
			sd_printk(KERN_INFO, sdkp, "Finishing %u sectors\n", blk_rq_sectors(rq));
			sd_printk(KERN_INFO, sdkp, "Retry with 0x%p\n", cmd);
		}
		return scsi_prep_return(q, rq, BLKPREP_KILL);
	}
	// Until a media-change check clears the mark, nothing goes to the old medium.
	if (sdev->changed)
		return scsi_prep_return(q, rq, BLKPREP_KILL);
	// Everything the command depends on is gathered here as plain values, so sd_build_rw needs
	// neither the request nor the device. Block position, count and capacity are still in 512-byte
	// sectors, with the unit's own block size passed beside them.
	sd_rw_args a = {
		.block = blk_rq_pos(rq),
		.sectors = blk_rq_sectors(rq),
		.disk_capacity = get_capacity(disk),
		.logical_block_size = sdev->logical_block_size,
		.write = rq_data_dir(rq) == WRITE,
		.fua = blk_fua_rq(rq),
		.write_allowed = sdev->write_allowed != 0,
		.last_sectors_buggy = sdev->last_sectors_buggy != 0,
		.use_rw10 = sdev->use_rw10 != 0,
		.reports_protection = sd_reports_protection(sdev),
		.host_dif = (u8)scsi_host_dif_type(sdev->host, sdkp->protection_type),
		.dix = cmd->prot_sdb && cmd->prot_sdb->table.mapped_count,
	};
	sd_rw_cmd c;
	if (sd_build_rw(&a, &c) != SD_PREP_OK) {
		// A reason is logged only when it begins with a capital letter; otherwise the request is
		// killed without a message.
		if (c.why && c.why[0] >= 'A' && c.why[0] <= 'Z')
			sd_printk(KERN_ERR, sdkp, "%s\n", c.why);
		return scsi_prep_return(q, rq, BLKPREP_KILL);
	}
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 2) {
		sd_printk(KERN_INFO, sdkp, "block=%llu\n", (unsigned long long)a.block);
		sd_printk(KERN_INFO, sdkp, "%s %d/%u 512 byte blocks.\n", a.write ? "writing" : "reading", (int)c.blocks,
			  blk_rq_sectors(rq));
	}
	// The built command lives on this stack frame, so its bytes are copied. The length goes with
	// them because it depends on the form that was built.
	memcpy(cmd->cmnd, c.cdb, c.cdb_len);
	cmd->cmd_len = (unsigned short)c.cdb_len;
	cmd->prot_type = a.host_dif;
	cmd->prot_op = c.prot_op;
	cmd->sdb.length = c.data_len;
	cmd->underflow = c.underflow;
	cmd->allowed = SD_MAX_RETRIES;
	return scsi_prep_return(q, rq, BLKPREP_OK);
}

// Works out how much of a failed transfer came before the bad block, from the block address in the
// sense data. Returns 0, meaning nothing is known to be good, for requests that are not filesystem
// requests and for sense data without an address.
static unsigned int sd_completed_bytes(scsi_cmnd *cmd)
{
	auto *rq = (request *)cmd->end_io_data;
	if (!rq || !blk_fs_request(rq))
		return 0;
	u64 bad = 0;
	if (!scsi_get_sense_info_fld(cmd->sense_buffer, SCSI_SENSE_BUFFERSIZE, &bad))
		return 0;
	return sd_good_bytes_before(bad, blk_rq_pos(rq), scsi_bufflen(cmd), scsi_get_resid(cmd) > 0 ? (unsigned)scsi_get_resid(cmd) : 0,
				    cmd->device->logical_block_size);
}

// Returns the number of good bytes. A zero result starts with the full length and any other with
// 0, which the sense key may then raise.
static int sd_done(scsi_cmnd *cmd)
{
	int result = cmd->result;
	unsigned int good = result ? 0 : scsi_bufflen(cmd);
	scsi_sense_hdr sshdr = {};
	bool sense_valid = false, deferred = false;
	if (result) {
		sense_valid = scsi_command_normalize_sense(cmd, &sshdr);
		// Deferred sense reports on an earlier command, not on this one, so on its own it does not
		// lead into the switch below.
		deferred = sense_valid && scsi_sense_is_deferred(&sshdr);
	}
	if (scsi_log_level(SCSI_LOG_HLCOMPLETE) > 1) {
		scsi_print_result(cmd);
		const request *rq = cmd->request;
		if (sense_valid && rq && rq->rq_disk)
			sd_printk(KERN_INFO, scsi_disk_of(rq->rq_disk), "sd_done: sb[respc,sk,asc,ascq]=%x,%x,%x,%x\n",
				  sshdr.response_code, sshdr.sense_key, sshdr.asc, sshdr.ascq);
	}
	// A successful command also leaves here, with its full length: its driver byte is 0 and no
	// sense was looked up.
	if (!(driver_byte(result) & DRIVER_SENSE) && !(sense_valid && !deferred))
		return (int)good;
	switch (sshdr.sense_key) {
	case NO_SENSE:
		// Nothing went wrong after all: say what the device said, then forget it.
		scsi_print_sense("sd", cmd);
		cmd->result = 0;
		// The message above is made from this buffer, so it has to be printed before the clearing.
		// The good count stays 0 here, although the result now says success.
		memset(cmd->sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
		break;
	case RECOVERED_ERROR: {
		// The data is good, but only as far as the host moved it, in
		// whole blocks: the rest of the request goes again.
		good = scsi_bufflen(cmd);
		int resid = scsi_get_resid(cmd);
		if (resid > 0) {
			// Rounding uses the unit's block size, but at least 512. With 4096-byte blocks, 8192
			// bytes and a residue of 1000, 7192 bytes arrived, and 4096 are counted as good.
			unsigned int block = cmd->device->logical_block_size > 512 ? cmd->device->logical_block_size : 512;
			// Limited to the transfer length, so the unsigned count cannot wrap below zero.
			good -= (unsigned int)resid < good ? (unsigned int)resid : good;
			good -= good % block;
		}
		break;
	}
	case MEDIUM_ERROR:
	case HARDWARE_ERROR:
		// Blocks before the failing one may still be complete, so they are counted rather than the
		// whole request being failed.
		good = sd_completed_bytes(cmd);
		break;
	case ILLEGAL_REQUEST:
	case ABORTED_COMMAND:
		// A protection information check: which block failed it.
		if (sshdr.asc == 0x10) {
			scsi_print_result(cmd);
			scsi_print_sense("sd", cmd);
			good = sd_completed_bytes(cmd);
		}
		break;
	}
	return (int)good;
}

// Fills in the cache flush that the block layer sends to order writes; sd_revalidate_disk
// registers it. Marking it as a packet request makes sd_prep_fn pass the command through
// unchanged.
static void sd_prepare_flush(blkdev_queue *, request *rq)
{
	rq->cmd_type = REQ_TYPE_BLOCK_PC;
	rq->timeout = SD_TIMEOUT;
	rq->retries = SD_MAX_RETRIES;
	rq->cmd = rq->cmd_inline;
	memset(rq->cmd, 0, sizeof(rq->cmd_inline));
	// The other bytes stay zero. A start address of 0 and a block count of 0 make SYNCHRONIZE
	// CACHE(10) cover the whole medium.
	rq->cmd[0] = SYNCHRONIZE_CACHE;
	rq->cmd_len = 10;
}

// ---- Block-device operations ----

static int sd_media_changed(gendisk *disk);

static int sd_open(bdev *bd, unsigned mode)
{
	// On success this reference is kept for as long as the disk is open and sd_release drops it;
	// each failure after this point drops it at the fail label.
	scsi_disk *sdkp = scsi_disk_get(bd->bd_disk);
	if (!sdkp)
		return -ENXIO;
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 3)
		sd_printk(KERN_INFO, sdkp, "sd_open\n");
	scsi_device *sdev = sdkp->device;
	int ret = -ENXIO;
	if (!scsi_block_when_processing_errors(sdev))
		goto fail;
	// Leads to sd_media_changed and, after a change, to sd_revalidate_disk. It has to come before
	// the tests below, which read the medium and write protection state those two refresh.
	if (sdev->removable || sdkp->write_protected)
		check_disk_change(bd);
	ret = -ENOMEDIUM;
	// An open with FMODE_NDELAY succeeds without a medium, so that a program can still reach the
	// drive, for instance to send it ioctls.
	if (sdev->removable && !sdkp->medium_present && !(mode & FMODE_NDELAY))
		goto fail;
	ret = -EROFS;
	if (sdkp->write_protected && (mode & FMODE_WRITE))
		goto fail;
	ret = -ENXIO;
	if (!scsi_device_online(sdev))
		goto fail;
	// The first open locks the medium in the drive. Counting comes after the last check, so a
	// failed open never has to take its count back.
	if (!sdkp->open_count++ && sdev->removable && scsi_block_when_processing_errors(sdev))
		(void)scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
	return 0;
fail:
	scsi_disk_put(sdkp);
	return ret;
}

static int sd_release(gendisk *disk, unsigned)
{
	scsi_disk *sdkp = scsi_disk_of(disk);
	scsi_device *sdev = sdkp->device;
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 3)
		sd_printk(KERN_INFO, sdkp, "sd_release\n");
	// The last close unlocks the medium again, mirroring sd_open.
	if (!--sdkp->open_count && sdev->removable && scsi_block_when_processing_errors(sdev))
		(void)scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
	// Must stay last, because the record may be freed by it.
	scsi_disk_put(sdkp);
	return 0;
}

static int sd_getgeo(bdev *bd, hd_geometry *geo)
{
	scsi_disk *sdkp = scsi_disk_of(bd->bd_disk);
	// The default geometry has 64 heads of 32 sectors, 2048 sectors per cylinder, hence the shift
	// by 11: a disk of 2097152 sectors gets 1024 cylinders. The host's own hook, or else the
	// generic helper, may replace these values.
	int diskinfo[4] = {64, 32, (int)(sdkp->capacity >> 11)};
	if (sdkp->device->host->hostt->bios_param)
		(void)sdkp->device->host->hostt->bios_param(sdkp->device, bd, sdkp->capacity, diskinfo);
	else
		(void)scsicam_bios_param(bd, sdkp->capacity, diskinfo);
	geo->heads = (u8)diskinfo[0];
	geo->sectors = (u8)diskinfo[1];
	geo->cylinders = (u16)diskinfo[2];
	return 0;
}

// Offers the command to several handlers in turn. Each has one error code that means it does not
// know the command; any other answer is final and goes back to the caller.
static int sd_ioctl(bdev *bd, unsigned mode, unsigned cmd, unsigned long arg)
{
	gendisk *disk = bd->bd_disk;
	scsi_device *sdev = scsi_disk_of(disk)->device;
	void *p = (void *)arg;
	if (scsi_log_level(SCSI_LOG_IOCTL) > 1)
		printk(KERN_INFO "sd_ioctl: disk=%s, cmd=0x%x\n", disk->disk_name, cmd);
	int error = scsi_verify_blk_ioctl(bd, cmd);
	if (error < 0)
		return error;
	error = scsi_nonblockable_ioctl(sdev, (int)cmd, p, (mode & FMODE_NDELAY) != 0);
	// Here -ENODEV means the command was not one of those handled without waiting. The wait for
	// error recovery comes first in the condition, so it happens even when the answer is already
	// final.
	if (!scsi_block_when_processing_errors(sdev) || error != -ENODEV)
		return error;
	switch (cmd) {
	case SCSI_IOCTL_GET_IDLUN:
	case SCSI_IOCTL_GET_BUS_NUMBER:
		return scsi_ioctl(sdev, (int)cmd, p);
	default:
		// The block layer's generic SCSI ioctls come next, and -ENOTTY from them passes the
		// command on to the midlayer. The two address queries above skip this step.
		error = scsi_cmd_blk_ioctl(bd, mode, cmd, p);
		if (error != -ENOTTY)
			return error;
	}
	return scsi_ioctl(sdev, (int)cmd, p);
}

static int sd_compat_ioctl(bdev *bd, unsigned, unsigned cmd, unsigned long arg)
{
	scsi_device *sdev = scsi_disk_of(bd->bd_disk)->device;
	// -ENOIOCTLCMD tells the compat layer that nothing was done here.
	if (scsi_verify_blk_ioctl(bd, cmd) < 0)
		return -ENOIOCTLCMD;
	if (!scsi_block_when_processing_errors(sdev))
		return -ENODEV;
	if (sdev->host->hostt->compat_ioctl)
		return sdev->host->hostt->compat_ioctl(sdev, (int)cmd, (void *)arg);
	// A host without 32-bit forms of its own: the generic translation takes over.
	return -ENOIOCTLCMD;
}

// Records the loss of the medium. The changed mark makes sd_prep_fn kill filesystem requests, but
// the gendisk keeps its old size until sd_revalidate_disk copies the new capacity over.
static void sd_mark_no_medium(scsi_disk *sdkp)
{
	sdkp->medium_present = 0;
	sdkp->capacity = 0;
	sdkp->device->changed = 1;
}

// Returns nonzero when the medium may be a different one or is gone. It also refreshes
// medium_present, which sd_open tests straight afterwards.
static int sd_media_changed(gendisk *disk)
{
	scsi_disk *sdkp = scsi_disk_of(disk);
	scsi_device *sdev = sdkp->device;
	int retval;
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 3)
		sd_printk(KERN_INFO, sdkp, "sd_media_changed\n");
	if (!sdev->removable)
		return 0;
	if (!scsi_device_online(sdev)) {
		sd_mark_no_medium(sdkp);
		retval = 1;
	} else {
		scsi_sense_hdr sshdr = {};
		int result = -ENODEV;
		// The unit attention of a new medium is retried and noted as a
		// change, not taken for a missing medium.
		if (scsi_block_when_processing_errors(sdev))
			result = scsi_test_unit_ready(sdev, SD_TIMEOUT, SD_MAX_RETRIES, &sshdr);
		// Any failure of the test counts as a missing medium, and so does sense code 0x3a (medium
		// not present) when the command itself returned 0.
		if (result || (scsi_sense_valid(&sshdr) && sshdr.asc == 0x3a)) {
			sd_mark_no_medium(sdkp);
			retval = 1;
		} else {
			sdkp->medium_present = 1;
			retval = scsi_media_change_take(sdev);
		}
	}
	// User space hears only of a differing answer, not of each poll. sd_probe sets the remembered
	// value to 1, so a first check that returns 0 already sends an event.
	if (retval != (int)sdkp->last_media_changed)
		sdev_evt_send_simple(sdev, SDEV_EVT_MEDIA_CHANGE, GFP_KERNEL);
	sdkp->last_media_changed = retval;
	return retval;
}

static int sd_revalidate_disk(gendisk *disk);

static const bdev_operations sd_fops = {
	.open = sd_open,
	.release = sd_release,
	.locked_ioctl = sd_ioctl,
	.compat_ioctl = sd_compat_ioctl,
	.media_changed = sd_media_changed,
	.revalidate_disk = sd_revalidate_disk,
	.getgeo = sd_getgeo,
};

// ---- Revalidation ----

static void sd_spinup_disk(scsi_disk *sdkp)
{
	// Waits for the unit to become ready, starting its motor if necessary. The inner loop repeats
	// the test up to three times to get past passing errors and unit attentions; the outer one
	// polls about once a second while a start or medium change is in progress.
	scsi_device *sdev = sdkp->device;
	static const u8 tur[6] = {TEST_UNIT_READY};
	unsigned long spintime_expire = 0;
	bool spintime = false;
	int the_result;
	do {
		scsi_sense_hdr sshdr;
		bool sense_valid = false;
		int retries = 0;
		do {
			the_result = sd_exec(sdev, tur, DMA_NONE, nullptr, 0, &sshdr);
			sense_valid = scsi_sense_valid(&sshdr);
			// Without a medium there is nothing to spin up. medium_present is now 0, so
			// sd_revalidate_disk skips its other queries.
			if (sense_valid && sshdr.asc == 0x3a &&
			    (sshdr.sense_key == UNIT_ATTENTION || sshdr.sense_key == NOT_READY)) {
				sd_mark_no_medium(sdkp);
				return;
			}
			retries++;
		} while (retries < 3 && (!sd_status_good(the_result) ||
					 (driver_byte(the_result) & DRIVER_SENSE && sense_valid &&
					  sshdr.sense_key == UNIT_ATTENTION)));
		// No sense to act on: the unit is ready, or the command failed in a way that waiting will
		// not explain. Ready units normally leave the loop here.
		if (the_result < 0 || !(driver_byte(the_result) & DRIVER_SENSE)) {
			if (!spintime && !sd_status_good(the_result)) {
				sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
				sd_print_result(sdkp, the_result);
			}
			break;
		}
		if (sdev->no_auto_start)
			break;
		if (sense_valid && sshdr.sense_key == NOT_READY) {
			// Under sense code 4, 3 means that someone must step in by hand, and 0x0b and 0x0c
			// that the target port is in standby or unavailable. A start command helps in none of
			// these cases.
			if (sshdr.asc == 4 && (sshdr.ascq == 3 || sshdr.ascq == 0x0b || sshdr.ascq == 0x0c))
				break;
			if (!spintime) {
				sd_printk(KERN_NOTICE, sdkp, "Spinning up disk...");
				// Byte 1 holds the immediate bit, so the command returns at once and the loop
				// watches the progress. Byte 4 holds the start bit, with 0x10 added for units that
				// want the active power condition named.
				u8 cdb[6] = {START_STOP, 1, 0, 0, (u8)(sdev->power_condition_start ? 0x11 : 0x01), 0};
				(void)sd_exec(sdev, cdb, DMA_NONE, nullptr, 0, nullptr);
				// The start command is sent once; after that the unit has 100 seconds to become
				// ready.
				spintime_expire = jiffies + 100 * HZ;
				spintime = true;
			}
			msleep(1000);
			printk(".");
		} else if (sense_valid && sshdr.sense_key == UNIT_ATTENTION && sshdr.asc == 0x28) {
			// Sense code 0x28 reports a change from not ready to ready, possibly with a new
			// medium. It gets up to five seconds to clear, and no start command is sent for it.
			if (!spintime) {
				spintime_expire = jiffies + 5 * HZ;
				spintime = true;
			}
			msleep(1000);
		} else {
			if (!spintime) {
				sd_printk(KERN_NOTICE, sdkp, "Unit Not Ready\n");
				if (sense_valid)
					sd_print_sense_hdr(sdkp, &sshdr);
			}
			break;
		}
	} while (spintime && time_before(jiffies, spintime_expire));
	if (spintime)
		printk(sd_status_good(the_result) ? "ready\n" : "not responding...\n");
}

// Common ending for a failed READ CAPACITY: logs the result with any sense data and leaves the
// disk with size 0, so that no request fits on it.
static void read_capacity_error(scsi_disk *sdkp, scsi_device *sdev, scsi_sense_hdr *sshdr, bool sense_valid,
				int result)
{
	sd_print_result(sdkp, result);
	// A negative result is an error number, so its bits must not be read as a driver byte.
	if (result > 0 && (driver_byte(result) & DRIVER_SENSE))
		sd_print_sense_hdr(sdkp, sshdr);
	else
		sd_printk(KERN_NOTICE, sdkp, "Sense not available.\n");
	// A removable unit that is not ready may hold another medium when it returns, so the old one
	// is no longer relied on.
	if (sdev->removable && sense_valid && sshdr->sense_key == NOT_READY)
		sdev->changed = 1;
	sdkp->capacity = 0;
}

static bool sd_no_medium(const scsi_sense_hdr *s)
{
	return scsi_sense_valid(s) && (s->sense_key == UNIT_ATTENTION || s->sense_key == NOT_READY) && s->asc == 0x3a;
}

// The block size in *size and 0, or -ENODEV (no medium) or -EINVAL. The
// size is whatever the unit says, even one past an int: the caller refuses
// sizes it cannot use.
[[nodiscard]] static int read_capacity_10(scsi_disk *sdkp, scsi_device *sdev, u8 *buffer, u32 *size)
{
	static const u8 cdb[10] = {READ_CAPACITY};
	scsi_sense_hdr sshdr = {};
	bool sense_valid = false;
	int result = 0;
	for (int retries = 0; retries < 3; retries++) {
		// Cleared on each try, so that an answer cut short is not completed with bytes from the
		// one before.
		memset(buffer, 0, 8);
		result = sd_exec(sdev, cdb, DMA_FROM_DEVICE, buffer, 8, &sshdr);
		if (sd_no_medium(&sshdr)) {
			sd_mark_no_medium(sdkp);
			return -ENODEV;
		}
		if (!result)
			break;
		sense_valid = scsi_sense_valid(&sshdr);
	}
	if (result) {
		sd_printk(KERN_NOTICE, sdkp, "READ CAPACITY failed\n");
		read_capacity_error(sdkp, sdev, &sshdr, sense_valid, result);
		return -EINVAL;
	}
	u64 last;
	*size = sd_parse_rc10(buffer, &last);
	// The 10-byte answer says nothing about physical blocks, so they are taken to be the same size
	// as the logical ones.
	sdkp->physical_block_size = (u16)*size;
	// The unit reports its last block address, not a count. The largest one, 0xffffffff, becomes
	// 0x100000000, which is how sd_read_capacity notices that the 10-byte form has run out of
	// room.
	sdkp->capacity = last + 1;
	return 0;
}

// The protection type a READ CAPACITY(16) answer reports, taken at the
// initial scan; true when the disk is disabled for a type we cannot do.
// The answer decides, not only the first one: a later revalidation must
// not give such a disk its size back.
static bool sd_read_protection_type(scsi_disk *sdkp, const u8 *buffer)
{
	scsi_device *sdev = sdkp->device;
	// Bit 0 of byte 12 says that protection is enabled; the three bits above it hold the type less
	// one.
	if (!sd_reports_protection(sdev) || !(buffer[12] & 1))
		return false;
	// A byte of 0x05 gives type 3, the highest one handled; 0x07 gives type 4 and disables the
	// disk.
	u8 type = ((buffer[12] >> 1) & 7) + 1;
	bool unsupported = type > 3;
	if (unsupported)
		sdkp->capacity = 0;
	// Type and messages are recorded only during the first scan, but the verdict is returned each
	// time, so read_capacity_16 keeps the size of an unsupported disk at 0.
	if (type == sdkp->protection_type || !sdkp->initial_scan)
		return unsupported;
	sdkp->protection_type = type;
	if (unsupported) {
		sd_printk(KERN_ERR, sdkp, "formatted with unsupported protection type %u. Disabling disk!\n", type);
		return true;
	}
	if (scsi_host_dif_type(sdev->host, type))
		sd_printk(KERN_NOTICE, sdkp, "Enabling DIF Type %u protection\n", type);
	else
		sd_printk(KERN_NOTICE, sdkp, "Disabling DIF Type %u protection\n", type);
	return false;
}

[[nodiscard]] static int read_capacity_16(scsi_disk *sdkp, scsi_device *sdev, u8 *buffer, u32 *size)
{
	u8 cdb[16] = {SERVICE_ACTION_IN, SAI_READ_CAPACITY_16};
	// The allocation length of this command sits in bytes 10 to 13.
	scsi_put_be32(cdb + 10, SD_RC16_LEN);
	scsi_sense_hdr sshdr = {};
	bool sense_valid = false;
	int result = 0;
	for (int retries = 0; retries < 3; retries++) {
		memset(buffer, 0, SD_RC16_LEN);
		result = sd_exec(sdev, cdb, DMA_FROM_DEVICE, buffer, SD_RC16_LEN, &sshdr);
		if (sd_no_medium(&sshdr)) {
			sd_mark_no_medium(sdkp);
			return -ENODEV;
		}
		if (!result)
			break;
		sense_valid = scsi_sense_valid(&sshdr);
		// Not understood: the caller falls back to READ CAPACITY(10).
		if (sense_valid && sshdr.sense_key == ILLEGAL_REQUEST && (sshdr.asc == 0x20 || sshdr.asc == 0x24) &&
		    sshdr.ascq == 0)
			return -EINVAL;
	}
	if (result) {
		sd_printk(KERN_NOTICE, sdkp, "READ CAPACITY(16) failed\n");
		read_capacity_error(sdkp, sdev, &sshdr, sense_valid, result);
		return -EINVAL;
	}
	u64 last;
	unsigned int exp, align;
	*size = sd_parse_rc16(buffer, &last, &exp, &align);
	bool disabled = sd_read_protection_type(sdkp, buffer);
	// The answer gives the physical block as a power of two of logical blocks: 512-byte blocks
	// with an exponent of 3 make 4096.
	sdkp->physical_block_size = (u16)(*size << exp);
	// The lowest aligned block address turned into bytes: 7 with 512-byte blocks gives an offset
	// of 3584.
	unsigned int alignment = align * *size;
	blk_queue_alignment_offset(sdev->request_queue, alignment);
	if (alignment && sdkp->initial_scan)
		sd_printk(KERN_NOTICE, sdkp, "physical block alignment offset: %u\n", alignment);
	if (!disabled)
		sdkp->capacity = last + 1;
	return 0;
}

// Chooses the READ CAPACITY form, corrects known misreports, and stores the size. capacity counts
// the unit's logical blocks while this runs and 512-byte sectors once it returns normally.
static void sd_read_capacity(scsi_disk *sdkp, u8 *buffer)
{
	scsi_device *sdev = sdkp->device;
	u64 old_capacity = sdkp->capacity;
	u32 sector_size = 0;
	int err;
	// Newer units and those with protection are asked with the 16-byte form first, since the
	// 10-byte answer carries no protection type.
	bool rc16_first = sdev->scsi_level > 5 || sd_reports_protection(sdev);
	bool skip_adjust = false;
	if (rc16_first) {
		err = read_capacity_16(sdkp, sdev, buffer, &sector_size);
		// The missing medium is already recorded, so the other form is not tried.
		if (err == -ENODEV)
			return;
		if (err)
			err = read_capacity_10(sdkp, sdev, buffer, &sector_size);
		if (err)
			return;
	} else {
		err = read_capacity_10(sdkp, sdev, buffer, &sector_size);
		if (err)
			return;
		if (sdkp->capacity > 0xffffffffULL) {
			u32 old = sector_size;
			sd_printk(KERN_NOTICE, sdkp, "Very big device. Trying to use READ CAPACITY(16).\n");
			if (read_capacity_16(sdkp, sdev, buffer, &sector_size)) {
				sd_printk(KERN_NOTICE, sdkp, "Using 0xffffffff as device size\n");
				// The size falls back to the most blocks the 10-byte form can express. This is an
				// assumed figure, so the count correction below is skipped for it.
				sdkp->capacity = 0x100000000ULL;
				sector_size = old;
				skip_adjust = true;
			}
		}
	}
	// Some units report the number of blocks where the last address belongs, which makes the sum
	// one too large: 1000 blocks show up as 1001. For units that merely may do this, an odd total
	// is taken as the sign.
	if (!skip_adjust && (sdev->capacity_is_count || (sdev->capacity_may_be_count && (sdkp->capacity & 1)))) {
		sd_printk(KERN_INFO, sdkp, "Adjusting the sector count from its reported value: %llu\n",
			  (unsigned long long)sdkp->capacity);
		--sdkp->capacity;
	}
	// Must come before the rescaling and the bit count below, because __builtin_ctz is undefined
	// for 0.
	if (sector_size == 0) {
		sector_size = 512;
		sd_printk(KERN_NOTICE, sdkp, "Sector size 0 reported, assuming 512.\n");
	}
	u64 sectors;
	if (!sd_rescale_capacity(sdkp->capacity, sector_size, &sectors)) {
		sd_printk(KERN_NOTICE, sdkp, "Unsupported sector size %d.\n", (int)sector_size);
		sdkp->capacity = 0;
		sector_size = 512;
		sectors = 0;
	}
	blk_queue_logical_block_size(sdev->request_queue, (unsigned short)sector_size);
	if (sdkp->initial_scan || sdkp->capacity != old_capacity) {
		char cap_str_2[10], cap_str_10[10];
		// The block size as a shift: 4096 gives 12, so 1000 blocks print as 4096000 bytes in
		// readable units.
		unsigned int shift = (unsigned)__builtin_ctz(sector_size);
		u64 sz = sdkp->capacity << shift;
		(void)string_get_size(sz, STRING_UNITS_2, cap_str_2, sizeof(cap_str_2));
		(void)string_get_size(sz, STRING_UNITS_10, cap_str_10, sizeof(cap_str_10));
		sd_printk(KERN_NOTICE, sdkp, "%llu %d-byte logical blocks: (%s/%s)\n",
			  (unsigned long long)sdkp->capacity, (int)sector_size, cap_str_10, cap_str_2);
		if (sdkp->physical_block_size != sector_size)
			sd_printk(KERN_NOTICE, sdkp, "%u-byte physical blocks\n", sdkp->physical_block_size);
	}
	// From here the size is in 512-byte sectors, as set_capacity and the range check in sd_prep_fn
	// expect. The message above needed the unit's own block count.
	sdkp->capacity = sectors;
	blk_queue_physical_block_size(sdev->request_queue, sdkp->physical_block_size);
	sdev->logical_block_size = (unsigned)sector_size;
}

// Block limits: the transfer granularity and the optimal transfer length.
static void sd_read_block_limits(scsi_disk *sdkp)
{
	scsi_device *sdev = sdkp->device;
	u8 *buffer = scsi_get_vpd_page(sdev, 0xb0);
	if (!buffer)
		return;
	// The page counts in logical blocks and the queue wants bytes, so sd_read_capacity has to run
	// first to set this size. A granularity of 8 blocks of 512 becomes 4096.
	unsigned int sector_sz = sdev->logical_block_size;
	// A page too short for the fields says nothing of them.
	if (((unsigned int)buffer[2] << 8 | buffer[3]) + 4 >= 16) {
		blk_queue_io_min(sdev->request_queue, ((unsigned int)buffer[6] << 8 | buffer[7]) * sector_sz);
		blk_queue_io_opt(sdev->request_queue, scsi_get_be32(buffer + 12) * sector_sz);
	}
	kfree(buffer);
}

// Block device characteristics: a medium that does not rotate.
static void sd_read_block_characteristics(scsi_disk *sdkp)
{
	u8 *buffer = scsi_get_vpd_page(sdkp->device, 0xb1);
	if (!buffer)
		return;
	// Bytes 4 and 5 hold the rotation rate, where 1 stands for a medium that does not rotate. The
	// page must hold six bytes with its 4-byte header for them to count. The flag is set here and
	// not cleared for other rates.
	if (((unsigned int)buffer[2] << 8 | buffer[3]) + 4 >= 6 && ((unsigned int)buffer[4] << 8 | buffer[5]) == 1) {
		// A revalidate's queue is live: the sysfs flag files write the word too.
		blkdev_queue *q = sdkp->device->request_queue;
		spin_lock_irq(q->queue_lock);
		queue_flag_set(QUEUE_FLAG_NONROT, q);
		spin_unlock_irq(q->queue_lock);
	}
	kfree(buffer);
}

static void sd_read_write_protect_flag(scsi_disk *sdkp, u8 *buffer)
{
	scsi_device *sdev = sdkp->device;
	int old_wp = sdkp->write_protected;
	// What cannot be asked is assumed write enabled, for the opens too,
	// not only for the disk's read-only state.
	set_disk_ro(sdkp->disk, 0);
	sdkp->write_protected = 0;
	if (sdev->skip_all_pages) {
		sd_printk(KERN_NOTICE, sdkp, "Assuming Write Enabled\n");
		return;
	}
	int res;
	// Devices marked for it are asked for 192 bytes at once. The others are asked for just the
	// 4-byte header, which holds the bit, then for page 0, and last for the longest answer the
	// 6-byte form allows.
	if (sdev->all_pages_192) {
		res = sd_mode_sense(sdev, 0, 0x3f, buffer, 192, nullptr);
	} else {
		res = sd_mode_sense(sdev, 0, 0x3f, buffer, 4, nullptr);
		if (!sd_status_good(res))
			res = sd_mode_sense(sdev, 0, 0, buffer, 4, nullptr);
		if (!sd_status_good(res))
			res = sd_mode_sense(sdev, 0, 0x3f, buffer, 255, nullptr);
	}
	if (res < 0 || !sd_status_good(res)) {
		sd_printk(KERN_WARNING, sdkp, "Test WP failed, assume Write Enabled\n");
		return;
	}
	// Bit 7 of the device-specific byte is write protection. It is at offset 2 whichever command
	// was sent, because sd_mode_sense returns the 6-byte layout.
	sdkp->write_protected = (buffer[2] & 0x80) != 0;
	set_disk_ro(sdkp->disk, sdkp->write_protected);
	if (sdkp->initial_scan || old_wp != sdkp->write_protected) {
		sd_printk(KERN_DEBUG, sdkp, "Write Protect is %s\n", sdkp->write_protected ? "on" : "off");
		sd_printk(KERN_DEBUG, sdkp, "Mode Sense: %02x %02x %02x %02x\n", buffer[0], buffer[1], buffer[2],
			  buffer[3]);
	}
}

// Asks twice: four bytes first to learn how long the answer is, then as much as the caching page
// needs. If any step fails, the settings fall back to write through.
static void sd_read_cache_type(scsi_disk *sdkp, u8 *buffer)
{
	scsi_device *sdev = sdkp->device;
	bool old_wce = sdkp->WCE, old_rcd = sdkp->RCD, old_dpofua = sdkp->DPOFUA;
	scsi_sense_hdr sshdr = {};
	if (!sdev->skip_cache_page) {
		int modepage = 8, dbd = 0;
		// Reduced block command units, type 0x0e, keep their cache bits in page 6 and are asked to
		// leave out block descriptors.
		if (sdev->type == 0x0e) {
			modepage = 6;
			dbd = 8;
		}
		int res = sd_mode_sense(sdev, dbd, modepage, buffer, 4, &sshdr);
		if (res >= 0 && sd_status_good(res)) {
			// A unit answering with the bare page has it at the start
			// and is asked for the RBC page from here on.
			int hdr_len = 4, len = buffer[0];
			if (scsi_mode_headerless(buffer, modepage)) {
				sd_printk(KERN_ERR, sdkp, "Missing header in MODE_SENSE response\n");
				modepage = 6;
				hdr_len = 0;
				len = 13;
			}
			// Header, block descriptors and at most 20 bytes of page.
			if (len >= 3) {
				// A reported length of 31 is cut to 20; with the 4-byte header and 8 bytes of
				// block descriptors the second request asks for 32.
				if (len > 20)
					len = 20;
				if (hdr_len)
					len += hdr_len + buffer[3];
				// No more than one answer carries: the page must lie in what came.
				if (len > 255)
					len = 255;
				res = sd_mode_sense(sdev, dbd, modepage, buffer, len, &sshdr);
				if (res >= 0 && sd_status_good(res)) {
					bool wce = false, rcd = false, dpofua = false;
					int r = sd_parse_caching(buffer, len, hdr_len, modepage, &wce, &rcd, &dpofua);
					if (r == -1) {
						sd_printk(KERN_ERR, sdkp, "Malformed MODE SENSE response\n");
						goto defaults;
					}
					if (r == -2) {
						sd_printk(KERN_ERR, sdkp, "Got wrong page\n");
						goto defaults;
					}
					sdkp->WCE = wce;
					sdkp->RCD = rcd;
					sdkp->DPOFUA = dpofua;
					// The 6-byte READ and WRITE have no bit for forced unit access, so it cannot
					// be offered on a unit that uses them.
					if (sdkp->DPOFUA && !sdev->use_rw10) {
						sd_printk(KERN_NOTICE, sdkp, "Uses READ/WRITE(6), disabling FUA\n");
						sdkp->DPOFUA = 0;
					}
					if (sdkp->initial_scan || old_wce != sdkp->WCE || old_rcd != sdkp->RCD ||
					    old_dpofua != sdkp->DPOFUA)
						sd_printk(KERN_NOTICE, sdkp, "Write cache: %s, read cache: %s, %s\n",
							  sdkp->WCE ? "enabled" : "disabled",
							  sdkp->RCD ? "disabled" : "enabled",
							  sdkp->DPOFUA ? "supports DPO and FUA"
								       : "doesn't support DPO or FUA");
					return;
				}
			}
		}
		if (scsi_sense_valid(&sshdr) && sshdr.sense_key == ILLEGAL_REQUEST && sshdr.asc == 0x24 &&
		    sshdr.ascq == 0)
			sd_printk(KERN_NOTICE, sdkp, "Cache data unavailable\n");
		else
			sd_printk(KERN_ERR, sdkp, "Asking for cache data failed\n");
	}
// Reached when the page was skipped, refused, too short or malformed. With WCE at 0, shutdown and
// suspend do not flush the cache.
defaults:
	sd_printk(KERN_DEBUG, sdkp, "Assuming drive cache: write through\n");
	sdkp->WCE = 0;
	sdkp->RCD = 0;
	sdkp->DPOFUA = 0;
}

static void sd_read_app_tag_own(scsi_disk *sdkp, u8 *buffer)
{
	scsi_device *sdev = sdkp->device;
	// protection_type comes from sd_read_capacity, so this query has to run after it.
	if (sdev->type != TYPE_DISK || !sdkp->protection_type)
		return;
	scsi_sense_hdr sshdr = {};
	int res = sd_mode_sense(sdev, 0, 0x0a, buffer, 36, &sshdr);
	if (res < 0 || !sd_status_good(res) || buffer[0] < 6) {
		sd_printk(KERN_WARNING, sdkp, "getting Control mode page failed, assume no ATO\n");
		if (scsi_sense_valid(&sshdr))
			sd_print_sense_hdr(sdkp, &sshdr);
		return;
	}
	// The page follows the 4-byte header and any block descriptors: 8 bytes of descriptors put it
	// at 12. Its first six bytes must lie within the 36 that were requested, so 30 is the highest
	// offset accepted.
	int offset = 4 + buffer[3];
	if (offset + 6 > 36 || (buffer[offset] & 0x3f) != 0x0a) {
		sd_printk(KERN_ERR, sdkp, "ATO Got wrong page\n");
		return;
	}
	// Bit 7 of byte 5 of the Control page says that the application tag belongs to the host's
	// side.
	if (buffer[offset + 5] & 0x80)
		sdkp->ATO = 1;
}

// Rereads the unit's properties and passes them to the queue and the gendisk. The order matters:
// spin-up decides whether there is a medium, and the size comes before the queries that use the
// block size or protection type. It returns 0 on each path, leaving the old values if the unit is
// offline or memory is short.
static int sd_revalidate_disk(gendisk *disk)
{
	scsi_disk *sdkp = scsi_disk_of(disk);
	scsi_device *sdev = sdkp->device;
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 3)
		sd_printk(KERN_INFO, sdkp, "sd_revalidate_disk\n");
	if (!scsi_device_online(sdev))
		return 0;
	// One buffer serves the queries in turn; the longest answer requested into it is 255 bytes.
	auto *buffer = (u8 *)kmalloc(SD_BUF_SIZE, GFP_KERNEL);
	if (!buffer) {
		sd_printk(KERN_WARNING, sdkp, "sd_revalidate_disk: Memory allocation failure.\n");
		return 0;
	}
	sd_spinup_disk(sdkp);
	// Spin-up can clear this flag but does not set it. It starts at 1 in sd_probe_async, and
	// sd_media_changed sets it again when a medium is back.
	if (sdkp->medium_present) {
		sd_read_capacity(sdkp, buffer);
		if (sdev->scsi_level > 5) {
			sd_read_block_limits(sdkp);
			sd_read_block_characteristics(sdkp);
		}
		sd_read_write_protect_flag(sdkp, buffer);
		sd_read_cache_type(sdkp, buffer);
		sd_read_app_tag_own(sdkp, buffer);
	}
	// Cleared after the queries, because they print their findings, and accept a protection type,
	// only while it is set.
	sdkp->initial_scan = 0;
	(void)blk_queue_ordered(sdev->request_queue, sd_ordered_mode(sdkp->WCE, sdkp->DPOFUA), sd_prepare_flush);
	set_capacity(disk, sdkp->capacity);
	kfree(buffer);
	return 0;
}

// ---- Attributes of class "scsi_disk" ----

static ssize_t sd_show_cache_type(device *dev, device_attribute *, char *buf)
{
	scsi_disk *sdkp = to_scsi_disk(dev);
	return snprintf(buf, 40, "%s\n", sd_cache_types[sdkp->RCD + 2 * sdkp->WCE]);
}

// Changes the cache bits in the unit itself: reads the caching page, edits it, sends it back with
// MODE SELECT, and revalidates so that the record shows what the unit now reports.
static ssize_t sd_store_cache_type(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_disk *sdkp = to_scsi_disk(dev);
	scsi_device *sdev = sdkp->device;
	if (sdev->type != TYPE_DISK)
		return -EINVAL;
	int ct = -1;
	for (int i = 0; i < (int)ARRAY_SIZE(sd_cache_types); i++) {
		size_t len = strlen(sd_cache_types[i]);
		// The text must match in full and end in a newline. The length test keeps "write back"
		// from matching the longer entry that starts the same way.
		if (count == len + 1 && !strncmp(sd_cache_types[i], buf, len) && buf[len] == '\n') {
			ct = i;
			break;
		}
	}
	if (ct < 0)
		return -EINVAL;
	u8 buffer[64];
	scsi_sense_hdr sshdr;
	int res = sd_mode_sense(sdev, 8, 8, buffer, sizeof(buffer), &sshdr);
	if (res)
		return -EINVAL;
	// The page must lie inside what was read, whatever the lengths claim.
	int hdr = 4 + buffer[3];
	// The length byte does not count itself, hence the added one. A value of 23 without block
	// descriptors leaves a page of 20 bytes after the header.
	int len = buffer[0] + 1 - hdr;
	// The bits to be changed are in the third byte of the page, so at least three bytes must be
	// present.
	if (hdr + 3 > (int)sizeof(buffer) || len < 3)
		return -EINVAL;
	if (hdr + len > (int)sizeof(buffer))
		len = (int)sizeof(buffer) - hdr;
	u8 *page = buffer + hdr;
	// A page the unit can save (PS) is saved: the setting outlives a reset.
	u8 sp = (page[0] & 0x80) ? 1 : 0;
	page[0] &= 0x3f;	/* PS is reserved in MODE SELECT */
	page[2] &= ~0x05;
	// Turns the table index into page bits, WCE in bit 2 and RCD in bit 0: index 2 gives 0x04,
	// index 3 gives 0x05 and index 1 gives 0x01.
	page[2] |= (u8)(((ct & 2) << 1) | (ct & 1));
	// MODE SELECT with PF = 1 and a zeroed header, in the form the unit is
	// asked with.
	const scsi_mode_data zeroed_header = {};
	memset(&sshdr, 0, sizeof(sshdr));
	res = scsi_mode_select(sdev, 1, sp, 8, page, len, SD_TIMEOUT, SD_MAX_RETRIES, &zeroed_header, &sshdr);
	if (res) {
		if (scsi_sense_valid(&sshdr))
			sd_print_sense_hdr(sdkp, &sshdr);
		return -EINVAL;
	}
	(void)revalidate_disk(sdkp->disk);
	return (ssize_t)count;
}

static ssize_t sd_show_fua(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->DPOFUA);
}

static ssize_t sd_show_allow_restart(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 40, "%d\n", to_scsi_disk(dev)->device->allow_restart);
}

static ssize_t sd_store_allow_restart(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_disk(dev)->device;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (sdev->type != TYPE_DISK)
		return -EINVAL;
	// Only the lowest bit of the number counts, so "3" switches it on and "2" off.
	sdev->allow_restart = simple_strtoul(buf, nullptr, 10) & 1;
	return (ssize_t)count;
}

static ssize_t sd_show_manage_start_stop(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->device->manage_start_stop);
}

// The setting decides whether suspend and shutdown stop the motor and whether resume starts it.
static ssize_t sd_store_manage_start_stop(device *dev, device_attribute *, const char *buf, size_t count)
{
	scsi_device *sdev = to_scsi_disk(dev)->device;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	sdev->manage_start_stop = simple_strtoul(buf, nullptr, 10) & 1;
	return (ssize_t)count;
}

static ssize_t sd_show_protection_type(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->protection_type);
}

static ssize_t sd_show_app_tag_own(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, 20, "%u\n", to_scsi_disk(dev)->ATO);
}

static device_attribute sd_disk_attrs[] = {
	__ATTR(cache_type, 0644, sd_show_cache_type, sd_store_cache_type),
	__ATTR(FUA, 0444, sd_show_fua, nullptr),
	__ATTR(allow_restart, 0644, sd_show_allow_restart, sd_store_allow_restart),
	__ATTR(manage_start_stop, 0644, sd_show_manage_start_stop, sd_store_manage_start_stop),
	__ATTR(protection_type, 0444, sd_show_protection_type, nullptr),
	__ATTR(app_tag_own, 0444, sd_show_app_tag_own, nullptr),
	__ATTR_NULL,
};

// device_add creates the attribute files listed here, and the last put_device on a record's
// embedded device calls the release function.
static class_ sd_disk_class = {
	.name = "scsi_disk",
	.dev_attrs = sd_disk_attrs,
	.dev_release = scsi_disk_release,
};

// ---- Probe and removal ----

static void sd_probe_async(void *data, async_cookie_t)
{
	auto *sdkp = (scsi_disk *)data;
	scsi_device *sdev = sdkp->device;
	gendisk *gd = sdkp->disk;
	unsigned int major, minor;
	sd_index_devt((int)sdkp->index, &major, &minor);
	gd->major = (int)major;
	gd->first_minor = (int)minor;
	gd->minors = SD_MINORS;
	gd->fops = &sd_fops;
	// Set before the first revalidation, since scsi_disk_of finds the record through it.
	gd->private_data = &sdkp->driver;
	gd->queue = sdev->request_queue;
	sdev->logical_block_size = 512;
	sdkp->capacity = 0;
	// Assumed until spin-up finds otherwise; with 0 here the first revalidation would skip the
	// size and cache queries.
	sdkp->medium_present = 1;
	sdkp->write_protected = 0;
	sdkp->WCE = 0;
	sdkp->RCD = 0;
	sdkp->ATO = 0;
	sdkp->initial_scan = 1;
	// The size has to be known before add_disk makes the disk visible and its partitions are read.
	sd_revalidate_disk(gd);
	// In place before add_disk as well, because reading the partition table already sends
	// filesystem requests.
	blk_queue_prep_rq(sdev->request_queue, sd_prep_fn);
	gd->driverfs_dev = &sdev->sdev_gendev;
	gd->flags = DISK_EXT_DEVT;
	if (sdev->removable)
		gd->flags |= DISK_REMOVABLE;
	// From here on the suspend, resume, shutdown and rescan hooks can find the disk.
	dev_set_drvdata(&sdev->sdev_gendev, sdkp);
	add_disk(gd);
	sd_revalidate_disk(gd);
	sd_printk(KERN_NOTICE, sdkp, "Attached SCSI %sdisk\n", sdev->removable ? "removable " : "");
	// Drops the reference sd_probe took for this function. The record may be gone afterwards, so
	// nothing may use it below.
	put_device(&sdkp->dev);
}

// Takes disks, optical memory units (type 7) and reduced block command units. The name is fixed
// here, before the slow part is scheduled, so it does not depend on which disk spins up first.
static int sd_probe(device *dev)
{
	scsi_device *sdev = to_scsi_device(dev);
	if (sdev->type != TYPE_DISK && sdev->type != 0x07 && sdev->type != 0x0e)
		return -ENODEV;
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 3)
		printk(KERN_INFO "%s %s: sd_attach\n", dev_driver_string(dev), dev_name(dev));
	if (!sdev->request_queue)
		return -ENODEV;
	auto *sdkp = (scsi_disk *)kzalloc(sizeof(scsi_disk), GFP_KERNEL);
	if (!sdkp)
		return -ENOMEM;
	gendisk *gd = alloc_disk(SD_MINORS);
	if (!gd) {
		kfree(sdkp);
		return -ENOMEM;
	}
	int index = 0, error;
	// The memory set aside by ida_pre_get can be used up by another probe before the lock is
	// taken. -EAGAIN reports that, and the loop sets aside more.
	do {
		if (!ida_pre_get(&sd_index_ida, GFP_KERNEL)) {
			error = -ENOMEM;
			goto out_put;
		}
		spin_lock(&sd_index_lock);
		error = ida_get_new(&sd_index_ida, &index);
		spin_unlock(&sd_index_lock);
	} while (error == -EAGAIN);
	if (error)
		goto out_put;
	// The number has already been allocated, so this exit must give it back.
	if (index >= SD_MAX_DISKS) {
		error = -ENODEV;
		printk(KERN_WARNING "SCSI disk (sd) name space exhausted.\n");
		goto out_free_index;
	}
	error = sd_format_disk_name("sd", index, gd->disk_name, DISK_NAME_LEN);
	if (error)
		goto out_free_index;
	sdkp->device = sdev;
	sdkp->driver = &sd_template;
	sdkp->disk = gd;
	sdkp->index = (u32)index;
	sdkp->last_media_changed = 1;
	// A timeout already set on the queue is kept.
	if (!sdev->request_queue->rq_timeout)
		blk_queue_rq_timeout(sdev->request_queue, sdev->type == 0x07 ? SD_MOD_TIMEOUT : SD_TIMEOUT);
	device_initialize(&sdkp->dev);
	sdkp->dev.parent = &sdev->sdev_gendev;
	sdkp->dev.class_ = &sd_disk_class;
	error = dev_set_name(&sdkp->dev, "%s", dev_name(&sdev->sdev_gendev));
	if (!error)
		error = device_add(&sdkp->dev);
	if (error) {
		// The record is freed here, not by the class release.
		sdkp->dev.class_ = nullptr;
		sdkp->dev.release = [](device *) {};
		put_device(&sdkp->dev);
		goto out_free_index;
	}
	// Keeps the SCSI device for as long as the record exists; scsi_disk_release drops this
	// reference.
	get_device(&sdev->sdev_gendev);
	// Belongs to the asynchronous half, so the record cannot vanish before that has run.
	get_device(&sdkp->dev);
	async_schedule(sd_probe_async, sdkp);
	return 0;

out_free_index:
	spin_lock(&sd_index_lock);
	ida_remove(&sd_index_ida, index);
	spin_unlock(&sd_index_lock);
out_put:
	put_disk(gd);
	kfree(sdkp);
	return error;
}

// Tries up to three times to write the unit's cache to the medium. Whatever the last failure was,
// the caller sees -EIO, while an offline unit gives -ENODEV without a command being sent.
static int sd_sync_cache(scsi_disk *sdkp)
{
	scsi_device *sdev = sdkp->device;
	if (!scsi_device_online(sdev))
		return -ENODEV;
	static const u8 cdb[10] = {SYNCHRONIZE_CACHE};
	scsi_sense_hdr sshdr = {};
	int res = 0;
	for (int retries = 0; retries < 3; retries++) {
		res = sd_exec(sdev, cdb, DMA_NONE, nullptr, 0, &sshdr);
		if (!res)
			return 0;
	}
	sd_print_result(sdkp, res);
	if (res > 0 && (driver_byte(res) & DRIVER_SENSE))
		sd_print_sense_hdr(sdkp, &sshdr);
	return -EIO;
}

static int sd_start_stop_device(scsi_disk *sdkp, int start)
{
	scsi_device *sdev = sdkp->device;
	u8 cdb[6] = {START_STOP, 0, 0, 0, (u8)start, 0};
	// Units that want a power condition get it in the upper half of the byte: starting sends 0x11
	// for active, stopping sends 0x30 for standby.
	if (sdev->power_condition_start)
		cdb[4] |= start ? 0x10 : 0x30;
	if (!scsi_device_online(sdev))
		return -ENODEV;
	scsi_sense_hdr sshdr = {};
	int res = sd_exec(sdev, cdb, DMA_NONE, nullptr, 0, &sshdr);
	if (res) {
		sd_printk(KERN_WARNING, sdkp, "START_STOP FAILED\n");
		sd_print_result(sdkp, res);
		if (res > 0 && (driver_byte(res) & DRIVER_SENSE))
			sd_print_sense_hdr(sdkp, &sshdr);
	}
	return res;
}

// The cache is written out before the motor stops. On a restart the disk is left running.
static void sd_shutdown_disk(scsi_disk *sdkp)
{
	if (sdkp->WCE) {
		sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
		(void)sd_sync_cache(sdkp);
	}
	if (system_state != SYSTEM_RESTART && sdkp->device->manage_start_stop) {
		sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
		(void)sd_start_stop_device(sdkp, 0);
	}
}

static void sd_shutdown(device *dev)
{
	scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	if (!sdkp)
		return;
	sd_shutdown_disk(sdkp);
	scsi_disk_put(sdkp);
}

static int sd_suspend(device *dev, int state)
{
	scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	if (!sdkp)
		return 0;
	int ret = 0;
	if (sdkp->WCE) {
		sd_printk(KERN_NOTICE, sdkp, "Synchronizing SCSI cache\n");
		ret = sd_sync_cache(sdkp);
		// A failed flush ends the suspend with its error and leaves the disk running, since the
		// cache may still hold unwritten data.
		if (ret)
			goto done;
	}
	if ((state == 0x2 || state == 0x4) && sdkp->device->manage_start_stop) {
		sd_printk(KERN_NOTICE, sdkp, "Stopping disk\n");
		ret = sd_start_stop_device(sdkp, 0);
	}
done:
	scsi_disk_put(sdkp);
	return ret;
}

static int sd_resume(device *dev)
{
	scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	if (!sdkp)
		return 0;
	int ret = 0;
	if (sdkp->device->manage_start_stop) {
		sd_printk(KERN_NOTICE, sdkp, "Starting disk\n");
		ret = sd_start_stop_device(sdkp, 1);
	}
	scsi_disk_put(sdkp);
	return ret;
}

static void sd_rescan(device *dev)
{
	scsi_disk *sdkp = scsi_disk_get_from_dev(dev);
	if (!sdkp)
		return;
	(void)revalidate_disk(sdkp->disk);
	scsi_disk_put(sdkp);
}

static int sd_remove(device *dev)
{
	scsi_disk *sdkp = (scsi_disk *)dev_get_drvdata(dev);
	// Waits for sd_probe_async, which sets the driver data and adds the disk. Without the wait, a
	// disk could be added after its removal. The pointer is read again below because it may have
	// been set in the meantime.
	async_synchronize_full();
	sdkp = (scsi_disk *)dev_get_drvdata(dev);
	if (!sdkp)
		return 0;
	scsi_device *sdev = sdkp->device;
	// Hands command preparation back to the midlayer before the disk is taken apart. The flush and
	// stop commands below still go through that function.
	if (sdev->request_queue)
		blk_queue_prep_rq(sdev->request_queue, scsi_prep_fn);
	device_del(&sdkp->dev);
	del_gendisk(sdkp->disk);
	// The unit is being removed, so no new reference is lent on it; the
	// driver's own record (held until below) still writes the cache out.
	sd_shutdown_disk(sdkp);
	// A lookup under the same mutex sees either the record with its reference still held or null.
	// The put drops the reference from device_initialize; a disk that is still open keeps its
	// record until the last sd_release.
	mutex_lock(&sd_ref_mutex);
	dev_set_drvdata(dev, nullptr);
	put_device(&sdkp->dev);
	mutex_unlock(&sd_ref_mutex);
	return 0;
}

// Runs when the last reference to the record is dropped. The disk number goes back here rather
// than in sd_remove, so a disk that is still held keeps its name to itself.
static void scsi_disk_release(device *dev)
{
	scsi_disk *sdkp = to_scsi_disk(dev);
	gendisk *disk = sdkp->disk;
	spin_lock(&sd_index_lock);
	ida_remove(&sd_index_ida, (int)sdkp->index);
	spin_unlock(&sd_index_lock);
	// Tells __scsi_disk_get that the record is gone, in case someone else still holds the gendisk.
	disk->private_data = nullptr;
	put_disk(disk);
	// Needs the device pointer from the record, so it comes before the kfree.
	put_device(&sdkp->device->sdev_gendev);
	kfree(sdkp);
}

static int __init init_sd(void)
{
	int majors = 0;
	if (scsi_log_level(SCSI_LOG_HLQUEUE) > 3)
		printk("init_sd: sd driver entry point\n");
	for (int i = 0; i < SD_MAJORS; i++)
		if (register_blkdev(sd_major(i), "sd") == 0)
			majors++;
	// Some majors may already be taken; the driver carries on with those it got and gives up only
	// when it has none.
	if (!majors)
		return -ENODEV;
	// The class must exist before the driver is registered, since registration can probe units at
	// once and sd_probe adds a device of this class.
	int err = class_register(&sd_disk_class);
	if (err)
		goto err_majors;
	sd_template.gendrv.bus = &scsi_bus_type;
	err = scsi_register_driver(&sd_template.gendrv);
	if (err)
		goto err_class;
	return 0;
err_class:
	class_unregister(&sd_disk_class);
err_majors:
	for (int i = 0; i < SD_MAJORS; i++)
		unregister_blkdev(sd_major(i), "sd");
	return err;
}
// After the midlayer's bus, before the host drivers find their disks.
fs_initcall(init_sd);
