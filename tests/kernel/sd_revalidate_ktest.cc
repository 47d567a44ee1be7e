// What revalidation makes of a disk's answers, over a host driver the test
// plays with one unit per target: a medium formatted with a protection
// type the driver cannot do stays at size 0 through every revalidation;
// READ CAPACITY(16) refused as unknown falls back to READ CAPACITY(10) at
// once, and 4096-byte blocks are counted in 512-byte sectors; a block size
// of 2^31 bytes leaves the disk at size 0; a caching page answered as the
// bare RBC page, with no mode header, is read from its own first byte; a last block
// of 0xffffffff with no READ CAPACITY(16) gives 2^32 blocks; the mode
// header's write protection keeps writers out until a revalidation can no
// longer read it; a write-back cache with DPO/FUA orders writes by
// pre-flush and FUA, and shutdown flushes it, stopping a managed disk only
// when the machine is not restarting; a caching page cut off at the end of
// the answer is malformed, not read from beyond it.
// A read that ends with sense data: a medium error hands up the blocks
// before the bad one, so of two reads merged into one command the one
// before it succeeds; NO SENSE is no error, so the read goes again; a
// recovered error is good data as far as the host moved it. With the queue's logging on, the
// probe, open and release say so.
#include "vorix/async.h"
#include "vorix/bio.h"
#include "vorix/blkdev.h"
#include "vorix/completion.h"
#include "vorix/delay.h"
#include "vorix/device.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/genhd.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "drivers/scsi/scsi_priv.h"
#include "drivers/scsi/sd.h"
#include "ktest_scsi.h"

namespace {
struct unit {
	u8 version;		/* INQUIRY byte 2 */
	u8 protect;		/* INQUIRY byte 5 */
	u8 rc16[32];		/* READ CAPACITY(16) answer, or refused when rc16_asc */
	u8 rc16_asc;		/* ILLEGAL REQUEST with this code, qualifier 0 */
	u8 rc10[8];
	u8 device_specific;	/* mode header: WP 0x80, DPOFUA 0x10 */
	u8 caching;		/* byte 2 of the caching page */
	bool long_descriptors;	/* the caching page past what MODE SENSE(6) carries */
	bool mode_refused;	/* every MODE SENSE ends with ILLEGAL REQUEST */
	bool bare_page;		/* the caching pages come as the bare RBC page 6 */
	int rc10_asked, rc16_asked;
};

unit units[] = {
	// Protection enabled, P_TYPE 4: type 5. Last block 999 of 512 bytes.
	{5, 1, {0, 0, 0, 0, 0, 0, 0x03, 0xe7, 0, 0, 0x02, 0, 0x09}, 0, {}, 0, 0},
	// READ CAPACITY(16) unknown; last block 999 of 4096 bytes.
	{5, 0, {}, 0x20, {0, 0, 0x03, 0xe7, 0, 0, 0x10, 0}, 0, 0},
	// Last block 0xffffffff; READ CAPACITY(16) refused for its field.
	{2, 0, {}, 0x24, {0xff, 0xff, 0xff, 0xff, 0, 0, 0x02, 0}, 0, 0},
	// 2048 blocks, write-protected, write-back cache with DPO/FUA.
	{2, 0, {}, 0x20, {0, 0, 0x07, 0xff, 0, 0, 0x02, 0}, 0x90, 0x04},
	// 2048 blocks; 250 bytes of block descriptors push the caching page
	// to byte 254 of a 255-byte answer.
	{2, 0, {}, 0x20, {0, 0, 0x07, 0xff, 0, 0, 0x02, 0}, 0, 0, true},
	// 2048 blocks whose reads end as read_fault says.
	{2, 0, {}, 0x20, {0, 0, 0x07, 0xff, 0, 0, 0x02, 0}, 0, 0},
	// 2048 blocks of 2^31 bytes: a size past an int is no failure to read
	// it but a size the driver cannot use.
	{2, 0, {}, 0x20, {0, 0, 0x07, 0xff, 0x80, 0, 0, 0}, 0, 0},
	// 2048 blocks; asked for the caching page, the unit answers with the
	// bare RBC page, write cache enabled.
	{2, 0, {}, 0x20, {0, 0, 0x07, 0xff, 0, 0, 0x02, 0}, 0, 0, false, false, true},
};
const unsigned int long_unit = 4, faulty_unit = 5, huge_block_unit = 6, bare_page_unit = 7;
const u8 bare_rbc_page[13] = {0x86, 0x0b, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
u8 long_mode[256] = {255, 0, 0, 250};

// How reads of the faulty unit end: a medium error at bad_lba, or the
// next read with this sense key and all or none of its data.
enum { READ_CLEAN, READ_MEDIUM_ERROR, READ_NO_SENSE, READ_RECOVERED, READ_RECOVERED_SHORT } read_fault;
u64 bad_lba;
unsigned int reads, read_lbas[8], read_counts[8];
// While hold is set, the next read of the faulty unit waits in held.
bool hold;
scsi_cmnd *held;
void (*held_done)(scsi_cmnd *);

u8 pattern(unsigned int lba, unsigned int j) { return (u8)(lba * 13 + j * 7 + 1); }

u8 zeros[128 * 512];
u8 sectors[PAGE_SIZE];

void check_condition(scsi_cmnd *cmd, u8 key, u8 asc)
{
	cmd->result = SAM_STAT_CHECK_CONDITION;
	scsi_build_sense_buffer(0, cmd->sense_buffer, key, asc, 0);
}

int syncs, stops;	/* SYNCHRONIZE CACHE and START STOP UNIT (stop) seen */

int reval_queuecommand(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	cmd->result = 0;
	unsigned int len = scsi_bufflen(cmd);
	unit &u = units[cmd->device->id];
	if (cmd->cmnd[0] == SYNCHRONIZE_CACHE)
		syncs++;
	if (cmd->cmnd[0] == START_STOP && !(cmd->cmnd[4] & 1))
		stops++;
	u8 inq[36] = {0, 0, u.version, 2, 31, u.protect, 0, 0, 'V', 'O', 'R', 'I', 'X', ' ', ' ', ' ',
		      'K', 'T', 'E', 'S', 'T', ' ', 'R', 'E', 'V', 'A', 'L', ' ', ' ', ' ', ' ', ' ',
		      '0', '0', '0', '1'};
	u8 mode[24] = {23, 0, u.device_specific, 0, 0x08, 0x12, u.caching};
	const u8 *data = nullptr;
	size_t size = 0;
	switch (cmd->cmnd[0]) {
	case INQUIRY:
		if (cmd->cmnd[1] & 1) {
			check_condition(cmd, ILLEGAL_REQUEST, 0x24);
		} else {
			data = inq;
			size = sizeof(inq);
		}
		break;
	case READ_CAPACITY:
		u.rc10_asked++;
		data = u.rc10;
		size = sizeof(u.rc10);
		break;
	case SERVICE_ACTION_IN:
		u.rc16_asked++;
		if (u.rc16_asc) {
			check_condition(cmd, ILLEGAL_REQUEST, u.rc16_asc);
		} else {
			data = u.rc16;
			size = sizeof(u.rc16);
		}
		break;
	case MODE_SENSE:
		if (u.mode_refused) {
			check_condition(cmd, ILLEGAL_REQUEST, 0x24);
		} else if (u.bare_page && ((cmd->cmnd[2] & 0x3f) == 8 || (cmd->cmnd[2] & 0x3f) == 6)) {
			data = bare_rbc_page;
			size = sizeof(bare_rbc_page);
		} else if ((cmd->cmnd[2] & 0x3f) == 0x3f || (cmd->cmnd[2] & 0x3f) == 8) {
			mode[0] = (cmd->cmnd[2] & 0x3f) == 8 ? 23 : 3;
			data = mode;
			size = mode[0] + 1;
			if (u.long_descriptors) {
				long_mode[254] = 0x08;
				long_mode[255] = 0x12;
				data = long_mode;
				size = sizeof(long_mode);
			}
		} else {
			check_condition(cmd, ILLEGAL_REQUEST, 0x24);
		}
		break;
	case READ_10: {
		data = zeros;
		size = len < sizeof(zeros) ? len : sizeof(zeros);
		if (cmd->device->id != faulty_unit)
			break;
		unsigned int lba = scsi_get_be32(cmd->cmnd + 2), count = cmd->cmnd[7] << 8 | cmd->cmnd[8];
		if (hold) {
			hold = false;
			held = cmd;
			held_done = done;
			return 0;
		}
		if (reads < ARRAY_SIZE(read_lbas)) {
			read_lbas[reads] = lba;
			read_counts[reads] = count;
		}
		reads++;
		for (unsigned int k = 0; k < sizeof(sectors); k++)
			sectors[k] = pattern(lba + k / 512, k % 512);
		data = sectors;
		size = len < sizeof(sectors) ? len : sizeof(sectors);
		if (read_fault == READ_MEDIUM_ERROR && bad_lba >= lba && bad_lba < lba + count) {
			check_condition(cmd, MEDIUM_ERROR, 0x11);
			cmd->sense_buffer[0] |= 0x80;	/* the information field names the block */
			scsi_put_be32(cmd->sense_buffer + 3, (u32)bad_lba);
			size = (bad_lba - lba) * 512;
		} else if (read_fault == READ_NO_SENSE) {
			check_condition(cmd, NO_SENSE, 0);
			size = 0;
			read_fault = READ_CLEAN;
		} else if (read_fault == READ_RECOVERED) {
			check_condition(cmd, RECOVERED_ERROR, 0x17);
			read_fault = READ_CLEAN;
		} else if (read_fault == READ_RECOVERED_SHORT) {
			check_condition(cmd, RECOVERED_ERROR, 0x17);
			size = size / 2 + 100;	/* four blocks and part of the fifth */
			read_fault = READ_CLEAN;
		}
		if (!size)
			data = nullptr;
		break;
	}
	}
	size_t n = data ? scsi_sg_copy_from_buffer(cmd, data, size) : 0;
	scsi_set_resid(cmd, (int)(len - n));
	done(cmd);
	return 0;
}

const scsi_host_template reval_template = {
	.name = "ktest-reval",
	.proc_name = "ktest_reval",
	.queuecommand = reval_queuecommand,
	.can_queue = 4,
	.this_id = -1,
	.sg_tablesize = 32,
	.max_sectors = 128,
	.cmd_per_lun = 1,
};
} // namespace

KTEST_CASE_(sd_revalidate_reads_what_the_disk_says, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	Scsi_Host *shost = ktest_scsi_add_host(&reval_template, ARRAY_SIZE(units), 1);
	KEXPECT(shost);
	if (!shost)
		return;
	shost->max_cmd_len = 16;
	scsi_device *sdevs[ARRAY_SIZE(units)];
	scsi_disk *sdkps[ARRAY_SIZE(units)] = {};
	for (unsigned int id = 0; id < ARRAY_SIZE(units); id++) {
		sdevs[id] = __scsi_add_device(shost, 0, id, 0);
		KEXPECT(!IS_ERR(sdevs[id]));
	}
	async_synchronize_full();	/* the disk driver's probes */
	bool all = true;
	for (unsigned int id = 0; id < ARRAY_SIZE(units); id++) {
		if (!IS_ERR(sdevs[id]))
			sdkps[id] = (scsi_disk *)dev_get_drvdata(&sdevs[id]->sdev_gendev);
		all = all && sdkps[id] && sdkps[id]->disk;
	}
	KEXPECT(all);
	if (all) {
		// The unsupported type disables the disk for good, not only for
		// the first of the probe's revalidations.
		scsi_disk *dif = sdkps[0];
		KEXPECT(dif->protection_type == 5);
		KEXPECT(dif->capacity == 0 && get_capacity(dif->disk) == 0);
		(void)revalidate_disk(dif->disk);
		KEXPECT(dif->capacity == 0 && get_capacity(dif->disk) == 0);

		scsi_disk *rc10 = sdkps[1];
		// Asked once per revalidation, not tried again.
		KEXPECT(units[1].rc16_asked > 0 && units[1].rc16_asked == units[1].rc10_asked);
		KEXPECT(rc10->capacity == 8000 && get_capacity(rc10->disk) == 8000);
		KEXPECT(rc10->device->logical_block_size == 4096);

		scsi_disk *big = sdkps[2];
		KEXPECT(units[2].rc16_asked > 0 && units[2].rc16_asked == units[2].rc10_asked);
		KEXPECT(big->capacity == 0x100000000ULL && get_capacity(big->disk) == 0x100000000ULL);

		scsi_disk *wp = sdkps[3];
		KEXPECT(wp->write_protected && get_disk_ro(wp->disk));
		KEXPECT(wp->WCE && !wp->RCD && wp->DPOFUA);
		blkdev_queue *q = wp->device->request_queue;
		spin_lock_irq(q->queue_lock);
		unsigned int ordered = q->ordered;
		spin_unlock_irq(q->queue_lock);
		KEXPECT(ordered == QUEUE_ORDERED_DRAIN_FUA);
		// Only what the unit sent is read: a page cut off is no page.
		KEXPECT(!sdkps[long_unit]->WCE && !sdkps[long_unit]->RCD);
		scsi_disk *huge = sdkps[huge_block_unit];
		KEXPECT(huge->capacity == 0 && get_capacity(huge->disk) == 0);
		KEXPECT(huge->device->logical_block_size == 512);
		// The bare page is read where it is: a write-back cache, flushed
		// around ordered writes.
		scsi_disk *bare = sdkps[bare_page_unit];
		KEXPECT(bare->WCE && !bare->RCD && !bare->DPOFUA);
		q = bare->device->request_queue;
		spin_lock_irq(q->queue_lock);
		ordered = q->ordered;
		spin_unlock_irq(q->queue_lock);
		KEXPECT(ordered == QUEUE_ORDERED_DRAIN_FLUSH);
		scsi_logging_level = 4 << SCSI_LOG_HLQUEUE;	/* the open and release say so */
		bdev *bd = bdget_disk(wp->disk, 0);
		KEXPECT(bd && blkdev_get(bd, FMODE_READ | FMODE_WRITE) == -EROFS);
		bd = bdget_disk(wp->disk, 0);
		KEXPECT(bd && !blkdev_get(bd, FMODE_READ));
		if (bd)
			(void)blkdev_put(bd, FMODE_READ);
		scsi_logging_level = 0;
		// A unit that no longer answers the question is taken as write
		// enabled, as the driver says, and writers may open it.
		units[3].mode_refused = true;
		(void)revalidate_disk(wp->disk);
		KEXPECT(!wp->write_protected && !get_disk_ro(wp->disk));
		bd = bdget_disk(wp->disk, 0);
		int err = bd ? blkdev_get(bd, FMODE_READ | FMODE_WRITE) : -ENODEV;
		KEXPECT(!err);
		if (!err)
			(void)blkdev_put(bd, FMODE_READ | FMODE_WRITE);
		units[3].mode_refused = false;

		// Shutdown writes a write-back cache out; it stops a disk it
		// manages only when the machine is not restarting.
		(void)revalidate_disk(wp->disk);
		KEXPECT(wp->WCE);
		device *gendev = &wp->device->sdev_gendev;
		wp->device->manage_start_stop = true;
		int state = system_state;
		system_state = SYSTEM_RESTART;
		syncs = stops = 0;
		gendev->driver->shutdown(gendev);
		KEXPECT(syncs == 1 && stops == 0);
		system_state = SYSTEM_POWER_OFF;
		syncs = stops = 0;
		gendev->driver->shutdown(gendev);
		KEXPECT(syncs == 1 && stops == 1);
		system_state = state;
		wp->device->manage_start_stop = false;
	}
	for (unsigned int id = 0; id < ARRAY_SIZE(units); id++) {
		if (IS_ERR(sdevs[id]))
			continue;
		scsi_remove_device(sdevs[id]);
		scsi_device_put(sdevs[id]);
	}
	scsi_remove_host(shost);
	scsi_host_put(shost);
}

namespace {
// One page at sector, waited for: 0 or the error.
int read_page(bdev *bd, page *pg, sector_t sector)
{
	ktest_read_wait w;
	ktest_submit_read(&w, bd, pg, sector);
	return ktest_wait_read(&w);
}

bool holds_pattern(page *pg, unsigned int lba)
{
	auto *p = (const u8 *)page_address(pg);
	for (unsigned int k = 0; k < PAGE_SIZE; k++)
		if (p[k] != pattern(lba + k / 512, k % 512))
			return false;
	return true;
}
} // namespace

KTEST_CASE_(sd_done_counts_good_bytes_after_sense, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	Scsi_Host *shost = ktest_scsi_add_host(&reval_template, faulty_unit + 1, 1);
	KEXPECT(shost);
	if (!shost)
		return;
	scsi_logging_level = 4 << SCSI_LOG_HLQUEUE;	/* the probe says so */
	scsi_device *sdev = __scsi_add_device(shost, 0, faulty_unit, 0);
	KEXPECT(!IS_ERR(sdev));
	scsi_logging_level = 0;
	if (!IS_ERR(sdev)) {
		async_synchronize_full();	/* the disk driver's probe */
		auto *sdkp = (scsi_disk *)dev_get_drvdata(&sdev->sdev_gendev);
		KEXPECT(sdkp && sdkp->disk);
		bdev *bd = sdkp && sdkp->disk ? bdget_disk(sdkp->disk, 0) : nullptr;
		KEXPECT(bd && !blkdev_get(bd, FMODE_READ));
		page *pg = alloc_page(GFP_KERNEL);
		KEXPECT(pg);
		if (bd && pg) {
			// Two pages queued behind a held read go as one command; the
			// bad block in the second leaves the first good.
			page *pg2 = alloc_page(GFP_KERNEL);
			KEXPECT(pg2);
			if (pg2) {
				ktest_read_wait w0, w1, w2;
				hold = true;
				ktest_submit_read(&w0, bd, pg, 0x80);
				for (int i = 0; i < 1000 && !held; i++)
					msleep(1);
				KEXPECT(held);
				read_fault = READ_MEDIUM_ERROR;
				bad_lba = 0x10a;
				reads = 0;
				ktest_submit_read(&w1, bd, pg, 0x100);
				ktest_submit_read(&w2, bd, pg2, 0x108);
				if (held) {
					scsi_cmnd *cmd = held;
					held = nullptr;
					scsi_set_resid(cmd, 0);
					held_done(cmd);
				}
				KEXPECT(ktest_wait_read(&w0) == 0);
				int e1 = ktest_wait_read(&w1), e2 = ktest_wait_read(&w2);
				KEXPECT(reads >= 1 && read_lbas[0] == 0x100 && read_counts[0] == 16);
				KEXPECT(e1 == 0 && e2 != 0);
				__free_page(pg2);
			}
			hold = false;

			read_fault = READ_NO_SENSE;
			reads = 0;
			KEXPECT(read_page(bd, pg, 0x200) == 0);
			KEXPECT(reads == 2 && read_lbas[0] == 0x200 && read_lbas[1] == 0x200);
			KEXPECT(holds_pattern(pg, 0x200));

			read_fault = READ_RECOVERED;
			reads = 0;
			KEXPECT(read_page(bd, pg, 0x300) == 0);
			KEXPECT(reads == 1);
			KEXPECT(holds_pattern(pg, 0x300));

			// A recovered error that moved only part of the data: the
			// whole blocks it moved are good, the rest is read again.
			memset(page_address(pg), 0, PAGE_SIZE);
			read_fault = READ_RECOVERED_SHORT;
			reads = 0;
			KEXPECT(read_page(bd, pg, 0x400) == 0);
			KEXPECT(reads == 2 && read_lbas[1] == 0x404 && read_counts[1] == 4);
			KEXPECT(holds_pattern(pg, 0x400));
			read_fault = READ_CLEAN;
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
