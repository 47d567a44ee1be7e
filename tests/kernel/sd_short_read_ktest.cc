// A disk whose host driver moves less than a read asked for, with good
// status and the rest counted as residue: the bytes it never sent are not
// handed up as data, nor the part of a block they end in; the rest of the
// request goes again from a block's start, so the reader gets every sector
// as the unit holds it. A read that keeps moving nothing at all fails
// after a few tries instead of going round for ever. A unit that is
// becoming ready gets the read again after its back-off.
#include "vorix/async.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/string.h"
#include "drivers/scsi/sd.h"
#include "ktest_scsi.h"

namespace {
const u8 disk_inquiry[36] = {0x00, 0x00, 5, 2, 31, 0, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
			     'K', 'T', 'E', 'S', 'T', ' ', 'S', 'H', 'O', 'R', 'T', ' ', ' ', ' ', ' ', ' ',
			     '0', '0', '0', '1'};
// 2048 blocks of 512 bytes.
const u8 short_capacity10[8] = {0, 0, 0x07, 0xff, 0, 0, 0x02, 0};

u8 pattern(unsigned int lba, unsigned int j) { return (u8)(lba * 13 + j * 7 + 1); }

int short_reads;	/* reads answered with less than asked */
unsigned int read_moves = 512;	/* bytes a read moves at most */
int not_ready_ascq = -1;	/* reads are answered NOT READY, ASC 0x04 and this, */
int not_ready_left;		/* that many times */
unsigned long not_ready_at, read_at;

// Reads move the first read_moves bytes at most; the rest is residue.
int short_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	const u8 *data = nullptr;
	size_t size = 0;
	static u8 sectors[PAGE_SIZE];
	if ((cmd->cmnd[0] == READ_6 || cmd->cmnd[0] == READ_10) && not_ready_ascq >= 0) {
		const u8 sense[18] = {0x70, 0, NOT_READY, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x04, (u8)not_ready_ascq};
		if (--not_ready_left <= 0)
			not_ready_ascq = -1;
		not_ready_at = jiffies;
		memcpy(cmd->sense_buffer, sense, sizeof(sense));
		cmd->result = SAM_STAT_CHECK_CONDITION;
		done(cmd);
		return 0;
	}
	if (cmd->cmnd[0] == READ_6 || cmd->cmnd[0] == READ_10) {
		read_at = jiffies;
		unsigned int lba = cmd->cmnd[0] == READ_6
					   ? ((cmd->cmnd[1] & 0x1fu) << 16 | cmd->cmnd[2] << 8 | cmd->cmnd[3])
					   : scsi_get_be32(cmd->cmnd + 2);
		for (unsigned int k = 0; k < sizeof(sectors); k++)
			sectors[k] = pattern(lba + k / 512, k % 512);
		size = len < read_moves ? len : read_moves;
		data = size ? sectors : nullptr;
		if (len > size)
			short_reads++;
	} else if (cmd->cmnd[0] == INQUIRY && !(cmd->cmnd[1] & 1)) {
		data = disk_inquiry;
		size = sizeof(disk_inquiry);
	} else if (cmd->cmnd[0] == READ_CAPACITY) {
		data = short_capacity10;
		size = sizeof(short_capacity10);
	}
	size_t n = data ? scsi_sg_copy_from_buffer(cmd, data, size) : 0;
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

const scsi_host_template short_template = {
	.name = "ktest-short",
	.proc_name = "ktest_short",
	.queuecommand = short_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 32,
	.max_sectors = 128,
	.cmd_per_lun = 1,
};
} // namespace

KTEST_CASE_(sd_short_read_resends_the_rest, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	Scsi_Host *shost = ktest_scsi_add_host(&short_template, 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(!IS_ERR(sdev));
	if (!IS_ERR(sdev)) {
		async_synchronize_full();	/* the disk driver's probe */
		auto *sdkp = (scsi_disk *)dev_get_drvdata(&sdev->sdev_gendev);
		KEXPECT(sdkp && sdkp->disk);
		bdev *bd = sdkp && sdkp->disk ? bdget_disk(sdkp->disk, 0) : nullptr;
		KEXPECT(bd && !blkdev_get(bd, FMODE_READ));
		page *pg = alloc_page(GFP_KERNEL);
		KEXPECT(pg);
		if (bd && pg) {
			// Eight sectors in one bio, read a sector or a sector and a
			// part at a time.
			ktest_read_wait w;
			static const unsigned int moves_per_read[] = {512, 700};
			for (unsigned int moves : moves_per_read) {
				memset(page_address(pg), 0xee, PAGE_SIZE);
				read_moves = moves;
				short_reads = 0;
				ktest_submit_read(&w, bd, pg, 40);
				KEXPECT(ktest_wait_read(&w) == 0);
				KEXPECT(short_reads > 0);
				auto *p = (const u8 *)page_address(pg);
				unsigned int wrong = 0;
				for (unsigned int s = 0; s < PAGE_SIZE / 512; s++)
					for (unsigned int j = 0; j < 512; j++)
						wrong += p[s * 512 + j] != pattern(40 + s, j);
				KEXPECT(wrong == 0);
			}

			read_moves = 0;
			ktest_submit_read(&w, bd, pg, 80);
			int err = ktest_wait_read(&w);
			KEXPECT(err != 0 && err != -ETIMEDOUT);
			read_moves = 512;
			(void)blkdev_put(bd, FMODE_READ);
		}
		if (pg)
			__free_page(pg);
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

// A disk that is becoming ready gets the read again once its back-off is
// over; one that needs a start command fails the read at once.
KTEST_CASE_(sd_not_ready_waits_or_fails, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	Scsi_Host *shost = ktest_scsi_add_host(&short_template, 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_device *sdev = __scsi_add_device(shost, 0, 0, 0);
	KEXPECT(!IS_ERR(sdev));
	if (!IS_ERR(sdev)) {
		async_synchronize_full();	/* the disk driver's probe */
		auto *sdkp = (scsi_disk *)dev_get_drvdata(&sdev->sdev_gendev);
		KEXPECT(sdkp && sdkp->disk);
		bdev *bd = sdkp && sdkp->disk ? bdget_disk(sdkp->disk, 0) : nullptr;
		KEXPECT(bd && !blkdev_get(bd, FMODE_READ));
		page *pg = alloc_page(GFP_KERNEL);
		KEXPECT(pg);
		if (bd && pg) {
			ktest_read_wait w;
			read_moves = PAGE_SIZE;
			long delay = (long)sdev->request_queue->unplug_delay;
			// Becoming ready past the command's own tries: the same read
			// goes again after the unit's back-off.
			not_ready_ascq = 0x01;
			not_ready_left = SD_MAX_RETRIES + 1;
			read_at = 0;
			ktest_submit_read(&w, bd, pg, 8);
			KEXPECT(ktest_wait_read(&w) == 0);
			KEXPECT(read_at != 0 && (long)(read_at - not_ready_at) >= 2 * delay);
			// A start is needed: the read fails.
			not_ready_ascq = 0x02;
			not_ready_left = 1;
			ktest_submit_read(&w, bd, pg, 16);
			int err = ktest_wait_read(&w);
			KEXPECT(err != 0 && err != -ETIMEDOUT);
			not_ready_ascq = -1;
			read_moves = 512;
			(void)blkdev_put(bd, FMODE_READ);
		}
		if (pg)
			__free_page(pg);
		scsi_remove_device(sdev);
		scsi_device_put(sdev);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}
