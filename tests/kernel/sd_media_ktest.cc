// A removable disk's media check over a host driver the test plays: a
// change noted for the unit (as a unit attention's completion notes it) is
// reported by the next check, once, and the check after it finds none; a
// new medium's unit attention is a change with the medium present, and a
// missing medium leaves nothing to address, and only a non-delaying open.
// The cache_type file sends the caching page back with the new bits, saved
// when the unit can save it, in the MODE SELECT form the unit is asked with.
// A 32-bit ioctl on the whole disk goes to the host's own 32-bit hook.
#include "vorix/async.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/ktest.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/string.h"
#include "drivers/scsi/sd.h"
#include "ktest_scsi.h"

namespace {
const u8 removable_inquiry[36] = {0x00, 0x80, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
				  'K', 'T', 'E', 'S', 'T', ' ', 'M', 'E', 'D', 'I', 'A', ' ', ' ', ' ', ' ', ' ',
				  '0', '0', '0', '1'};
// 2048 blocks of 512 bytes.
const u8 capacity10[8] = {0, 0, 0x07, 0xff, 0, 0, 0x02, 0};

// MODE SENSE(6) of the caching page: the header, no block descriptor, and
// the page with PS set (the unit can save it), write cache off.
const u8 caching_sense[24] = {23, 0, 0, 0, 0x88, 0x12, 0x00, 0, 0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff};
// The same page behind MODE SENSE(10)'s 8-byte header.
const u8 caching_sense10[28] = {0, 26, 0, 0, 0, 0, 0, 0, 0x88, 0x12, 0x00, 0, 0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff};
u8 selected_cdb[10];
u8 selected[8 + 24];
int selects;
// The next TEST UNIT READY fails with this sense, once.
u8 tur_key, tur_asc;
// While set, the unit has no medium: every TEST UNIT READY says so.
bool no_medium;

int media_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	const u8 *data = nullptr;
	size_t size = 0;
	if (cmd->cmnd[0] == TEST_UNIT_READY && no_medium) {
		cmd->result = SAM_STAT_CHECK_CONDITION;
		scsi_build_sense_buffer(0, cmd->sense_buffer, NOT_READY, 0x3a, 0);
	} else if (cmd->cmnd[0] == TEST_UNIT_READY && tur_key) {
		cmd->result = SAM_STAT_CHECK_CONDITION;
		scsi_build_sense_buffer(0, cmd->sense_buffer, tur_key, tur_asc, 0);
		tur_key = 0;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		data = removable_inquiry;
		size = sizeof(removable_inquiry);
	} else if (cmd->cmnd[0] == READ_CAPACITY) {
		data = capacity10;
		size = sizeof(capacity10);
	} else if (cmd->cmnd[0] == MODE_SENSE && (cmd->cmnd[2] & 0x3f) == 8) {
		data = caching_sense;
		size = sizeof(caching_sense);
	} else if (cmd->cmnd[0] == MODE_SENSE_10 && (cmd->cmnd[2] & 0x3f) == 8) {
		data = caching_sense10;
		size = sizeof(caching_sense10);
	} else if (cmd->cmnd[0] == MODE_SELECT || cmd->cmnd[0] == MODE_SELECT_10) {
		selects++;
		memcpy(selected_cdb, cmd->cmnd, sizeof(selected_cdb));
		memset(selected, 0, sizeof(selected));
		(void)scsi_sg_copy_to_buffer(cmd, selected, sizeof(selected));
		scsi_set_resid(cmd, 0);
		done(cmd);
		return 0;
	}
	size_t n = data ? scsi_sg_copy_from_buffer(cmd, data, size) : 0;
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

int compat_calls, compat_cmd;
void *compat_arg;

int media_compat_ioctl(scsi_device *, int cmd, void *arg)
{
	compat_calls++;
	compat_cmd = cmd;
	compat_arg = arg;
	return 77;
}

const scsi_host_template media_template = {
	.name = "ktest-media",
	.proc_name = "ktest_media",
	.queuecommand = media_queuecommand,
	.compat_ioctl = media_compat_ioctl,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 32,
	.max_sectors = 128,
	.cmd_per_lun = 1,
};
} // namespace

KTEST_CASE_(sd_media_change_reported_once, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	Scsi_Host *shost = ktest_scsi_add_host(&media_template, 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(!IS_ERR(sdev));
	if (!IS_ERR(sdev)) {
		async_synchronize_full();	/* the disk driver's probe */
		auto *sdkp = (scsi_disk *)dev_get_drvdata(&sdev->sdev_gendev);
		KEXPECT(sdev->removable && sdkp && sdkp->disk);
		if (sdkp && sdkp->disk) {
			gendisk *disk = sdkp->disk;
			(void)disk->fops->media_changed(disk);	/* whatever the probe left */
			sdev->changed = true;
			KEXPECT(disk->fops->media_changed(disk) == 1);
			KEXPECT(disk->fops->media_changed(disk) == 0);
			KEXPECT(!sdev->changed);

			// A new medium announces itself with a unit attention: a
			// change, with the medium there; the next check finds none.
			u64 capacity = sdkp->capacity;
			KEXPECT(capacity != 0);
			tur_key = UNIT_ATTENTION;
			tur_asc = 0x28;
			KEXPECT(disk->fops->media_changed(disk) == 1);
			KEXPECT(sdkp->medium_present && sdkp->capacity == capacity && !tur_key);
			KEXPECT(disk->fops->media_changed(disk) == 0);
			// The medium taken out: a change, and nothing to address.
			tur_key = NOT_READY;
			tur_asc = 0x3a;
			KEXPECT(disk->fops->media_changed(disk) == 1);
			KEXPECT(!sdkp->medium_present && sdkp->capacity == 0);
			KEXPECT(disk->fops->media_changed(disk) == 1 && sdkp->medium_present);

			// "write back" goes to the unit as the caching page with WCE
			// set, saved (SP) because the unit said it can save the page.
			device_attribute *cache_type = sdkp->dev.class_->dev_attrs;
			KEXPECT(!strcmp(cache_type->attr.name, "cache_type"));
			KEXPECT(cache_type->store(&sdkp->dev, cache_type, "write back", 10) == -EINVAL && !selects);
			KEXPECT(cache_type->store(&sdkp->dev, cache_type, "write back\n", 11) == 11);
			KEXPECT(selects == 1 && selected_cdb[0] == MODE_SELECT);
			KEXPECT(selected_cdb[1] == 0x11 && selected_cdb[4] == 4 + 20);
			KEXPECT((selected[4] & 0x3f) == 8 && (selected[6] & 0x05) == 0x04);
			// A unit asked with the 10-byte MODE SENSE is told with the
			// 10-byte MODE SELECT.
			sdev->use_ms10 = 1;
			KEXPECT(cache_type->store(&sdkp->dev, cache_type, "write through\n", 14) == 14);
			KEXPECT(selects == 2 && selected_cdb[0] == MODE_SELECT_10 && selected_cdb[1] == 0x11);
			KEXPECT(selected_cdb[7] == 0 && selected_cdb[8] == 8 + 20);
			KEXPECT((selected[8] & 0x3f) == 8 && (selected[10] & 0x05) == 0);
			sdev->use_ms10 = 0;

			// With no medium only a non-delaying open gets the disk.
			no_medium = true;
			bdev *bd = bdget_disk(disk, 0);
			KEXPECT(bd && blkdev_get(bd, FMODE_READ) == -ENOMEDIUM);
			bd = bdget_disk(disk, 0);
			int err = bd ? blkdev_get(bd, FMODE_READ | FMODE_NDELAY) : -ENODEV;
			KEXPECT(!err && !sdkp->medium_present && sdkp->open_count == 1);
			if (!err)
				(void)blkdev_put(bd, FMODE_READ | FMODE_NDELAY);
			KEXPECT(sdkp->open_count == 0);
			no_medium = false;

			bdev whole = {};
			whole.bd_disk = disk;
			whole.bd_whole = &whole;
			KEXPECT(disk->fops->compat_ioctl(&whole, 0, 0x4d01, 0x1234) == 77);
			KEXPECT(compat_calls == 1 && compat_cmd == 0x4d01 && compat_arg == (void *)0x1234);
		}
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}
