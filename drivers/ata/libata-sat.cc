// SCSI commands for ATA disks: which become ATA commands, which are
// answered here, and the sense that an ATA failure turns into.
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/libata.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_eh.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

namespace {
// Turns SCSI commands into ATA taskfiles, answers others from memory and builds sense data from
// ATA registers. ata_get_xlat_func picks a translator, which fills qc->tf and returns 0, or
// returns 1 once the command's result is already set. ata_scsi_simulate runs its actors through
// ata_scsi_rbuf_fill, which lends them one shared buffer under a lock. The sense builders read
// qc->result_tf, where command holds the status register and feature the error register. For a
// failed packet command, atapi_request_sense uses the same slot again to ask the device.
struct err_row {
	// The two tables read bits differently: a sense_table row needs all its bits set in the error
	// register, a stat_table row needs one in the status.
	u8 bits, sk, asc, ascq;
};
// The first match wins, so combinations stand before their single bits. Error 0x84 must meet the
// 0x84 row, which gives code 0x47; the 0x04 row further down would give 0x00.
constexpr err_row sense_table[] = {
	{0xd1, ABORTED_COMMAND, 0x00, 0x00}, {0xd0, ABORTED_COMMAND, 0x00, 0x00},
	{0x61, HARDWARE_ERROR, 0x00, 0x00},  {0x84, ABORTED_COMMAND, 0x47, 0x00},
	{0x37, NOT_READY, 0x04, 0x00},	     {0x09, NOT_READY, 0x04, 0x00},
	{0x01, MEDIUM_ERROR, 0x13, 0x00},    {0x02, HARDWARE_ERROR, 0x00, 0x00},
	{0x04, ABORTED_COMMAND, 0x00, 0x00}, {0x08, NOT_READY, 0x04, 0x00},
	{0x10, ABORTED_COMMAND, 0x14, 0x00}, {0x40, MEDIUM_ERROR, 0x11, 0x04},
	{0x80, MEDIUM_ERROR, 0x11, 0x04},
};
constexpr err_row stat_table[] = {
	{0x80, ABORTED_COMMAND, 0x47, 0x00},
	{0x20, HARDWARE_ERROR, 0x00, 0x00},
	{0x08, ABORTED_COMMAND, 0x47, 0x00},
	{0x04, RECOVERED_ERROR, 0x11, 0x00},
};

// The driver byte sits in the top eight bits of the result and the SCSI status in the lowest.
constexpr int RESULT_SENSE = DRIVER_SENSE << 24 | SAM_STAT_CHECK_CONDITION;

// Writes fixed-format sense over a cleared buffer and hands back the matching result; storing that
// in the command is left to the caller.
int sense_fill(u8 *sense, u8 key, u8 asc, u8 ascq)
{
	memset(sense, 0, SCSI_SENSE_BUFFERSIZE);
	scsi_build_sense_buffer(0, sense, key, asc, ascq);
	return RESULT_SENSE;
}
int invalid_field(u8 *sense) { return sense_fill(sense, ILLEGAL_REQUEST, 0x24, 0); }

// Fixed-width SCSI text: filled up with spaces, cut at len and without a terminator. "ATA" in 8
// bytes becomes three letters and five spaces.
void padded(u8 *dst, const char *s, unsigned int len)
{
	memset(dst, ' ', len);
	unsigned int n = strnlen(s, len);
	memcpy(dst, s, n);
}
}

extern "C" void ata_to_sense_error(unsigned int id, u8 drv_stat, u8 drv_err, u8 *sk, u8 *asc, u8 *ascq,
				   int verbose)
{
	// Kept for the log line at the end, because drv_err may be cleared just below.
	u8 stat = drv_stat, err = drv_err;
	if (drv_stat & ATA_BUSY)
		drv_err = 0;	/* the error register means nothing while busy */
	// Example: error 0x40 passes the 0x61 row, which also needs 0x21, and stops at the 0x40 row:
	// MEDIUM_ERROR, 0x11/0x04.
	if (drv_err) {
		for (const err_row &r : sense_table)
			if ((drv_err & r.bits) == r.bits) {
				*sk = r.sk, *asc = r.asc, *ascq = r.ascq;
				goto translated;
			}
		if (verbose)
			printk(KERN_WARNING "ata%u: no sense translation for error 0x%02x\n", id, drv_err);
	}
	// Reached when the error register is zero or no row fits it. The status then decides, and if
	// that has no row either, the answer is a plain ABORTED_COMMAND.
	for (const err_row &r : stat_table)
		if (r.bits & drv_stat) {
			*sk = r.sk, *asc = r.asc, *ascq = r.ascq;
			goto translated;
		}
	if (verbose)
		printk(KERN_WARNING "ata%u: no sense translation for status: 0x%02x\n", id, drv_stat);
	*sk = ABORTED_COMMAND, *asc = 0x00, *ascq = 0x00;
translated:
	if (verbose)
		printk(KERN_ERR "ata%u: translated ATA stat/err 0x%02x/%02x to SCSI SK/ASC/ASCQ 0x%x/%02x/%02x\n", id, stat,
		       err, *sk, *asc, *ascq);
}

// Writes the 20-byte caching page, 2 bytes of header and 0x12 = 18 that follow, and returns its
// size so that mode_sense can move its pointer on.
extern "C" unsigned int ata_msense_caching(const u16 *id, u8 *buf)
{
	static constexpr u8 def[20] = {0x08, 0x12};
	memcpy(buf, def, sizeof(def));
	if (ata_id_wcache_enabled(id))
		buf[2] |= 1 << 2;
	// The sense is turned round here: this bit disables read-ahead, so it is set when the drive
	// has it off, while the write cache bit above means on.
	if (!ata_id_rahead_enabled(id))
		buf[12] |= 1 << 5;
	return sizeof(def);
}

static unsigned int inq_std(const ata_device *dev, u8 *rbuf)
{
	static constexpr u8 tail[] = {0x60, 0x03, 0x20, 0x02, 0x60};
	rbuf[0] = TYPE_DISK;
	rbuf[1] = (dev->id[0] & 0x80) ? 0x80 : 0;
	rbuf[2] = 0x05;
	rbuf[3] = 0x02;
	// The additional length counts from byte 5: 0x5b = 91, and 5 + 91 = 96, the size returned.
	rbuf[4] = 0x5b;
	padded(rbuf + 8, "ATA", 8);
	ata_id_string(dev->id, rbuf + 16, 27, 16);
	ata_id_string(dev->id, rbuf + 32, 23, 4);
	// The revision is the first four characters of the firmware string; an empty one is replaced
	// by readable text.
	if (rbuf[32] == 0 || rbuf[32] == ' ')
		memcpy(rbuf + 32, "n/a ", 4);
	memcpy(rbuf + 59, tail, sizeof(tail));
	return 96;
}

// Fills one vital product data page and returns its full length, or 0 for a page it does not know.
// It counts on a zeroed buffer: bytes left at zero, such as the page code of page 0x00, are not
// written.
static unsigned int inq_vpd(const ata_device *dev, u8 page, u8 *rbuf)
{
	switch (page) {
	case 0x00: {
		static constexpr u8 pages[] = {0x00, 0x80, 0x83, 0x89, 0xb1};
		rbuf[3] = sizeof(pages);
		memcpy(rbuf + 4, pages, sizeof(pages));
		return 4 + sizeof(pages);
	}
	case 0x80:
		rbuf[1] = 0x80;
		rbuf[3] = 20;
		ata_id_string(dev->id, rbuf + 4, 10, 20);
		return 24;
	case 0x83:
		rbuf[1] = 0x83;
		// 0x60 = 96 bytes follow the 4-byte header. The first descriptor takes 4 + 20, the second
		// 4 + 68, where 68 is 8 for the vendor, 40 for the model and 20 for the serial number.
		rbuf[3] = 0x60;
		rbuf[4] = 2;
		rbuf[7] = 20;
		ata_id_string(dev->id, rbuf + 8, 10, 20);
		rbuf[28] = 2;
		rbuf[29] = 1;
		rbuf[31] = 68;
		padded(rbuf + 32, "ATA", 8);
		ata_id_string(dev->id, rbuf + 40, 27, 40);
		ata_id_string(dev->id, rbuf + 80, 10, 20);
		return 100;
	case 0x89: {
		rbuf[1] = 0x89;
		// Length 0x0238 = 568, plus the 4-byte header gives 572: the identify data starts at byte
		// 60 and is 512 bytes long.
		rbuf[2] = 0x02;
		rbuf[3] = 0x38;
		padded(rbuf + 8, "vorix", 8);
		padded(rbuf + 16, "libata", 16);
		ata_id_string(dev->id, rbuf + 32, 23, 4);
		ata_taskfile tf = {};
		tf.command = ATA_DRDY;
		tf.lba_low = 1;
		tf.count = 1;
		ata_tf_to_fis(&tf, 0, 1, rbuf + 36);
		// Must follow ata_tf_to_fis, which writes the FIS from its first byte on. The type becomes
		// that of a device-to-host register FIS, in keeping with the status value placed in
		// tf.command.
		rbuf[36] = 0x34;
		rbuf[56] = ATA_CMD_ID_ATA;
		memcpy(rbuf + 60, dev->id, 512);
		return 572;
	}
	case 0xb1: {
		rbuf[1] = 0xb1;
		rbuf[3] = 0x3c;
		const u16 *id = dev->id;
		int major = 0;
		// Word 80 has a bit for each ATA version supported, and the highest one counts: 0x01f0 has
		// bits 4 to 8, so major is 8. A word of 0xffff means not reported and leaves major 0.
		if (id[80] != 0xffff)
			for (int b = 14; b >= 7; b--)
				if (id[80] & (1 << b)) {
					major = b;
					break;
				}
		if (major >= 7) {
			// 1 stands for a disk that does not rotate; from 0x401 up the word is the speed in
			// rpm. 7200 is 0x1c20 and goes out as 0x1c, 0x20.
			if (id[217] == 1 || (id[217] >= 0x401 && id[217] != 0xffff)) {
				rbuf[4] = (u8)(id[217] >> 8);
				rbuf[5] = (u8)id[217];
			}
			if (id[168] && id[168] != 0xffff && (id[168] & 0xf) <= 5)
				rbuf[7] = id[168] & 0xf;
		}
		return 64;
	}
	}
	return 0;
}

// Builds header, optional block descriptor and pages in rbuf. Returns 0 with the size in *len, or
// a ready result after filling sense; *len is then left unset.
static int mode_sense(const ata_device *dev, const u8 *cdb, u8 *rbuf, unsigned int *len, u8 *sense)
{
	static constexpr u8 rw_recovery[12] = {0x01, 0x0a, 0x80};
	static constexpr u8 control[12] = {0x0a, 0x0a, 0x02, 0, 0, 0, 0, 0, 0xff, 0xff, 0x00, 0x1e};
	static constexpr u8 blk_desc[8] = {0, 0, 0, 0, 0, 0, 0x02, 0x00};
	bool six = cdb[0] == MODE_SENSE;
	bool dbd = cdb[1] & 0x08;
	// The top two bits choose the kind of values: 0 is current, 3 is saved, which has a sense code
	// of its own. Changeable and default values are refused as an invalid field.
	switch (cdb[2] >> 6) {
	case 0:
		break;
	case 3:
		return sense_fill(sense, ILLEGAL_REQUEST, 0x39, 0);
	default:
		return invalid_field(sense);
	}
	if (cdb[3] != 0 && cdb[3] != 0xff)
		return invalid_field(sense);
	// The header is 4 bytes in the six-byte command and 8 in the ten-byte one. It is filled in
	// last, when the total is known.
	u8 *p = rbuf + (six ? 4 : 8);
	if (!dbd) {
		memcpy(p, blk_desc, 8);
		p += 8;
	}
	u8 page = cdb[2] & 0x3f;
	switch (page) {
	case 0x01:
		memcpy(p, rw_recovery, 12), p += 12;
		break;
	case 0x08:
		p += ata_msense_caching(dev->id, p);
		break;
	case 0x0a:
		memcpy(p, control, 12), p += 12;
		break;
	case 0x3f:
		memcpy(p, rw_recovery, 12), p += 12;
		p += ata_msense_caching(dev->id, p);
		memcpy(p, control, 12), p += 12;
		break;
	default:
		return invalid_field(sense);
	}
	const u16 *id = dev->id;
	// FUA is advertised only when word 84 is valid and has the bit, the disk uses LBA48 and
	// libata_fua is on. A disk in PIO mode also needs a multi_count, since the PIO form of a FUA
	// write is a write-multiple command.
	u8 dpofua = 0;
	if ((id[84] & 0xc000) == 0x4000 && (id[84] & 0x40) && (dev->flags & ATA_DFLAG_LBA48) && libata_fua &&
	    !(strcmp(dev->model, "Maxtor") == 0 && strcmp(dev->fw, "BANC1G10") == 0) &&
	    (!(dev->flags & ATA_DFLAG_PIO) || dev->multi_count))
		dpofua = 0x10;
	unsigned int total = (unsigned int)(p - rbuf);
	// The length field does not count itself. All pages with a block descriptor take 4 + 8 + 12 +
	// 20 + 12 = 56 bytes here, so byte 0 is 55; the ten-byte form has 60 and stores 58.
	if (six) {
		rbuf[0] = (u8)(total - 1);
		rbuf[2] = dpofua;
		rbuf[3] = dbd ? 0 : 8;
	} else {
		rbuf[0] = (u8)((total - 2) >> 8);
		rbuf[1] = (u8)(total - 2);
		rbuf[3] = dpofua;
		rbuf[7] = dbd ? 0 : 8;
	}
	*len = total;
	return 0;
}

static unsigned int read_cap(const ata_device *dev, bool sixteen, u8 *rbuf)
{
	const u16 *id = dev->id;
	// READ CAPACITY wants the address of the last block, not the number of blocks: 1000 sectors
	// give 999.
	u64 last_lba = dev->n_sectors - 1;
	u8 log2_per_phys = 0;
	u16 lowest_aligned = 0;
	// Bits 15 and 14 must read 01 for the word to be valid; word 209 gets the same test below.
	if ((id[106] & 0xc000) == 0x4000) {
		if (id[106] & (1 << 13))
			log2_per_phys = id[106] & 0xf;
		// Word 209 gives the offset of sector 0 within its physical block. With 8 logical sectors
		// per physical one and an offset of 1, the first aligned block is 8 - 1 = 7.
		if ((id[209] & 0xc000) == 0x4000 && (id[209] & 0x3fff))
			lowest_aligned = (u16)((1u << log2_per_phys) - (id[209] & 0x3fff));
	}
	if (!sixteen) {
		// An address too big for 32 bits is given as 0xffffffff, which tells the caller to use the
		// 16-byte command.
		scsi_put_be32(rbuf, last_lba > 0xffffffffULL ? 0xffffffffu : (u32)last_lba);
		scsi_put_be32(rbuf + 4, ATA_SECT_SIZE);
		return 8;
	}
	scsi_put_be64(rbuf, last_lba);
	scsi_put_be32(rbuf + 8, ATA_SECT_SIZE);
	rbuf[13] = log2_per_phys;
	rbuf[14] = (lowest_aligned >> 8) & 0x3f;
	rbuf[15] = (u8)lowest_aligned;
	return 32;
}

// ---- Simulated commands: answered from one shared response buffer ----

static DEFINE_SPINLOCK(ata_scsi_rbuf_lock);
// One buffer serves all ports, so ata_scsi_rbuf_lock must be held from clearing it until the
// answer has been copied out.
static u8 ata_scsi_rbuf[ATA_SCSI_RBUF_SIZE];

// Sets sense and result but does not finish the command; ata_scsi_invalid_field below does both.
extern "C" void ata_scsi_sense_fill(scsi_cmnd *cmd, u8 sk, u8 asc, u8 ascq)
{
	cmd->result = sense_fill(cmd->sense_buffer, sk, asc, ascq);
}

extern "C" void ata_scsi_invalid_field(scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	ata_scsi_sense_fill(cmd, ILLEGAL_REQUEST, 0x24, 0);
	done(cmd);
}

// Takes the buffer's lock; the buffer comes back zeroed, or holding the
// command's data when copy_in.
extern "C" u8 *ata_scsi_rbuf_get(scsi_cmnd *cmd, bool copy_in, unsigned long *flags)
	__acquires(ata_scsi_rbuf_lock)
{
	// The lock stays held on return with interrupts off, and the saved state goes back through
	// flags: a matching ata_scsi_rbuf_put is needed, and nothing may sleep in between.
	spin_lock_irqsave(&ata_scsi_rbuf_lock, *flags);
	memset(ata_scsi_rbuf, 0, ATA_SCSI_RBUF_SIZE);
	if (copy_in)
		(void)scsi_sg_copy_to_buffer(cmd, ata_scsi_rbuf, ATA_SCSI_RBUF_SIZE);
	return ata_scsi_rbuf;
}

extern "C" void ata_scsi_rbuf_put(scsi_cmnd *cmd, bool copy_out, unsigned long *flags)
	__releases(ata_scsi_rbuf_lock)
{
	// The copy has to come before the unlock, or another command could clear the buffer under it.
	if (copy_out)
		(void)scsi_sg_copy_from_buffer(cmd, ata_scsi_rbuf, ATA_SCSI_RBUF_SIZE);
	spin_unlock_irqrestore(&ata_scsi_rbuf_lock, *flags);
}

// An actor returns 0 to have its answer copied out with good status. Any other value means it has
// set cmd->result and sense itself, and the buffer is dropped.
extern "C" void ata_scsi_rbuf_fill(ata_scsi_args *args, unsigned int (*actor)(ata_scsi_args *args, u8 *rbuf))
{
	scsi_cmnd *cmd = args->cmd;
	unsigned long flags;
	u8 *rbuf = ata_scsi_rbuf_get(cmd, false, &flags);
	unsigned int rc = actor(args, rbuf);
	ata_scsi_rbuf_put(cmd, rc == 0, &flags);
	if (rc == 0) {
		cmd->result = SAM_STAT_GOOD;
		scsi_set_resid(cmd, 0);
	}
	// Called after the lock is released, so a completion that leads to another simulated command
	// does not wait for a lock its own CPU holds.
	args->done(cmd);
}

// The length from inq_std is not needed: the copy out is made from the whole zeroed buffer. The
// page actors below drop theirs for the same reason.
extern "C" unsigned int ata_scsiop_inq_std(ata_scsi_args *args, u8 *rbuf)
{
	inq_std(args->dev, rbuf);
	return 0;
}

extern "C" unsigned int ata_scsiop_inq_00(ata_scsi_args *args, u8 *rbuf)
{
	inq_vpd(args->dev, 0x00, rbuf);
	return 0;
}

extern "C" unsigned int ata_scsiop_inq_80(ata_scsi_args *args, u8 *rbuf)
{
	inq_vpd(args->dev, 0x80, rbuf);
	return 0;
}

extern "C" unsigned int ata_scsiop_inq_83(ata_scsi_args *args, u8 *rbuf)
{
	inq_vpd(args->dev, 0x83, rbuf);
	return 0;
}

extern "C" unsigned int ata_scsiop_inq_89(ata_scsi_args *args, u8 *rbuf)
{
	inq_vpd(args->dev, 0x89, rbuf);
	return 0;
}

extern "C" unsigned int ata_scsiop_inq_b1(ata_scsi_args *args, u8 *rbuf)
{
	inq_vpd(args->dev, 0xb1, rbuf);
	return 0;
}

// For commands that succeed without doing anything: the 0 makes ata_scsi_rbuf_fill report good
// status.
extern "C" unsigned int ata_scsiop_noop(ata_scsi_args *, u8 *) { return 0; }

extern "C" unsigned int ata_scsiop_mode_sense(ata_scsi_args *args, u8 *rbuf)
{
	unsigned int len;
	int result = mode_sense(args->dev, args->cmd->cmnd, rbuf, &len, args->cmd->sense_buffer);
	// mode_sense has filled the sense buffer by now; the 1 keeps a half-built page from being
	// copied out.
	if (result) {
		args->cmd->result = result;
		return 1;
	}
	return 0;
}

// Serves both READ CAPACITY forms. The opcode tells them apart, the service action having been
// checked by ata_scsi_simulate.
extern "C" unsigned int ata_scsiop_read_cap(ata_scsi_args *args, u8 *rbuf)
{
	read_cap(args->dev, args->cmd->cmnd[0] == SERVICE_ACTION_IN, rbuf);
	return 0;
}

extern "C" unsigned int ata_scsiop_report_luns(ata_scsi_args *, u8 *rbuf)
{
	rbuf[3] = 8;	/* one LUN: LUN 0 */
	return 0;
}

// Commands an ATA disk has no command for are answered here. Port lock held.
extern "C" void ata_scsi_simulate(ata_device *dev, scsi_cmnd *cmd, void (*done)(scsi_cmnd *))
{
	// This can live on the stack because the actors run, and done is called, before
	// ata_scsi_rbuf_fill returns.
	ata_scsi_args args = {dev, dev->id, cmd, done};
	const u8 *scsicmd = cmd->cmnd;
	switch (scsicmd[0]) {
	case INQUIRY:
		// Bit 1, the old command-support query, is refused. Bit 0 asks for a vital product data
		// page, named by byte 2; without it the standard data is given.
		if (scsicmd[1] & 2)
			ata_scsi_invalid_field(cmd, done);
		else if (!(scsicmd[1] & 1))
			ata_scsi_rbuf_fill(&args, ata_scsiop_inq_std);
		else if (scsicmd[2] == 0x00)
			ata_scsi_rbuf_fill(&args, ata_scsiop_inq_00);
		else if (scsicmd[2] == 0x80)
			ata_scsi_rbuf_fill(&args, ata_scsiop_inq_80);
		else if (scsicmd[2] == 0x83)
			ata_scsi_rbuf_fill(&args, ata_scsiop_inq_83);
		else if (scsicmd[2] == 0x89)
			ata_scsi_rbuf_fill(&args, ata_scsiop_inq_89);
		else if (scsicmd[2] == 0xb1)
			ata_scsi_rbuf_fill(&args, ata_scsiop_inq_b1);
		else
			ata_scsi_invalid_field(cmd, done);
		break;
	case MODE_SENSE:
	case MODE_SENSE_10:
		ata_scsi_rbuf_fill(&args, ata_scsiop_mode_sense);
		break;
	case MODE_SELECT:
	case MODE_SELECT_10:
	case FORMAT_UNIT:
		ata_scsi_invalid_field(cmd, done);
		break;
	case READ_CAPACITY:
		ata_scsi_rbuf_fill(&args, ata_scsiop_read_cap);
		break;
	case SERVICE_ACTION_IN:
		if ((scsicmd[1] & 0x1f) == SAI_READ_CAPACITY_16)
			ata_scsi_rbuf_fill(&args, ata_scsiop_read_cap);
		else
			ata_scsi_invalid_field(cmd, done);
		break;
	case REPORT_LUNS:
		ata_scsi_rbuf_fill(&args, ata_scsiop_report_luns);
		break;
	case REQUEST_SENSE: {
		// This fills the sense buffer, but it also sets a check condition, which the result below
		// replaces: asking for sense is itself a success.
		ata_scsi_sense_fill(cmd, NO_SENSE, 0, 0);
		// The caller asked for the sense as data: give it the fixed form as well.
		if (scsi_sg_count(cmd)) {
			// 18 bytes is the length of fixed-format sense. A 252-byte request gets 18 and a
			// residual of 234; a shorter one gets what fits.
			unsigned int n = (unsigned int)scsi_sg_copy_from_buffer(cmd, cmd->sense_buffer, 18);
			scsi_set_resid(cmd, (int)(scsi_bufflen(cmd) - n));
		}
		cmd->result = DRIVER_SENSE << 24;
		done(cmd);
		break;
	}
	case SEND_DIAGNOSTIC:
		// Accepts just the default self-test without parameters. The mask 0xf7 ignores bit 3, so
		// 0x04 and 0x0c both pass.
		if ((scsicmd[1] & 0xf7) == 0x04 && !scsicmd[3] && !scsicmd[4])
			ata_scsi_rbuf_fill(&args, ata_scsiop_noop);
		else
			ata_scsi_invalid_field(cmd, done);
		break;
	case TEST_UNIT_READY:
	case REZERO_UNIT:
	case SEEK_6:
	case SEEK_10:
	// ata_get_xlat_func gives no translator for this one when the disk has no flush command; there
	// is then nothing to send, and success is reported.
	case SYNCHRONIZE_CACHE:
		ata_scsi_rbuf_fill(&args, ata_scsiop_noop);
		break;
	default:
		ata_scsi_sense_fill(cmd, ILLEGAL_REQUEST, 0x20, 0);
		done(cmd);
		break;
	}
}

// ---- Translated commands: the taskfile of the command slot ----

extern "C" void scsi_16_lba_len(const u8 *cdb, u64 *plba, u32 *plen)
{
	*plba = scsi_get_be64(cdb + 2);
	*plen = scsi_get_be32(cdb + 10);
}

// The three helpers here set the command's result and return 1, so a translator can end with
// "return xlat_...(qc)" and nothing is sent to the disk.
static unsigned int xlat_invalid(ata_queued_cmd *qc)
{
	ata_scsi_sense_fill(qc->scsicmd, ILLEGAL_REQUEST, 0x24, 0);
	return 1;
}

static unsigned int xlat_range(ata_queued_cmd *qc)
{
	ata_scsi_sense_fill(qc->scsicmd, ILLEGAL_REQUEST, 0x21, 0);
	return 1;
}

// For a transfer of zero blocks, which SCSI counts as a success.
static unsigned int xlat_nothing(ata_queued_cmd *qc)
{
	qc->scsicmd->result = SAM_STAT_GOOD;
	return 1;
}

// Takes block and count from the 6, 10 or 16-byte form, checks them against the disk and leaves
// the choice of ATA command to ata_build_rw_tf.
extern "C" unsigned int ata_scsi_rw_xlat(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	const u8 *cdb = cmd->cmnd;
	const ata_device *dev = qc->dev;
	unsigned int tf_flags = 0;
	u64 block;
	u32 n_block;
	if (cdb[0] == WRITE_6 || cdb[0] == WRITE_10 || cdb[0] == WRITE_16)
		tf_flags |= ATA_TFLAG_WRITE;
	switch (cdb[0]) {
	case READ_6:
	case WRITE_6:
		if (cmd->cmd_len < 6)
			return xlat_invalid(qc);
		block = (u64)(cdb[1] & 0x1f) << 16 | cdb[2] << 8 | cdb[3];
		// In the six-byte form a count of 0 means 256 blocks. In the longer forms 0 means none,
		// which the test after the switch handles.
		n_block = cdb[4] ? cdb[4] : 256;
		break;
	case READ_10:
	case WRITE_10:
		if (cmd->cmd_len < 10)
			return xlat_invalid(qc);
		block = scsi_get_be32(cdb + 2);
		n_block = (u32)cdb[7] << 8 | cdb[8];
		// Bit 3 asks for the data to reach the medium before the command completes; the six-byte
		// form has no such bit.
		if (cdb[1] & 0x08)
			tf_flags |= ATA_TFLAG_FUA;
		break;
	case READ_16:
	case WRITE_16:
		if (cmd->cmd_len < 16)
			return xlat_invalid(qc);
		scsi_16_lba_len(cdb, &block, &n_block);
		if (cdb[1] & 0x08)
			tf_flags |= ATA_TFLAG_FUA;
		break;
	default:
		return xlat_invalid(qc);
	}
	if (!n_block)
		return xlat_nothing(qc);
	// A range past the end of the disk never reaches it.
	if (block >= dev->n_sectors || block + n_block > dev->n_sectors)
		return xlat_range(qc);
	qc->flags |= ATA_QCFLAG_IO;
	qc->nbytes = n_block * ATA_SECT_SIZE;
	// -ERANGE becomes the out-of-range sense, any other error an invalid field.
	if (int err = ata_build_rw_tf(&qc->tf, dev, block, n_block, tf_flags, qc->tag))
		return err == -ERANGE ? xlat_range(qc) : xlat_invalid(qc);
	return 0;
}

extern "C" unsigned int ata_scsi_flush_xlat(ata_queued_cmd *qc)
{
	ata_taskfile *tf = &qc->tf;
	tf->flags |= ATA_TFLAG_DEVICE;
	tf->protocol = ATA_PROT_NODATA;
	// FLUSH_EXT is the form for disks flagged for it. There is no address to set, so
	// ATA_TFLAG_ISADDR stays out of the flags.
	tf->command = (qc->dev->flags & ATA_DFLAG_FLUSH_EXT) ? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH;
	qc->flags |= ATA_QCFLAG_IO;
	return 0;
}

// Builds the verify taskfile itself, in the smallest addressing that fits: 28-bit, then 48-bit, or
// CHS for a disk without LBA. No data is moved.
extern "C" unsigned int ata_scsi_verify_xlat(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	const u8 *cdb = cmd->cmnd;
	const ata_device *dev = qc->dev;
	ata_taskfile *tf = &qc->tf;
	u64 block;
	u32 n_block;
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf->protocol = ATA_PROT_NODATA;
	if (cdb[0] == VERIFY) {
		if (cmd->cmd_len < 10)
			return xlat_invalid(qc);
		block = scsi_get_be32(cdb + 2);
		n_block = (u32)cdb[7] << 8 | cdb[8];
	} else {
		if (cmd->cmd_len < 16)
			return xlat_invalid(qc);
		scsi_16_lba_len(cdb, &block, &n_block);
	}
	if (!n_block)
		return xlat_nothing(qc);
	// The first test also protects the sum: a block near the top of 64 bits could wrap when
	// n_block is added and look small.
	if (block >= dev->n_sectors || block + n_block > dev->n_sectors)
		return xlat_range(qc);
	// The count register has 8 bits and 0 stands for 256, so 256 blocks still fit in the short
	// form.
	bool fits_28 = n_block <= 256 && block + n_block < 0x0fffffff;
	if (dev->flags & ATA_DFLAG_LBA) {
		tf->flags |= ATA_TFLAG_LBA;
		if (fits_28) {
			tf->command = ATA_CMD_VERIFY;
			// Address bits 24 to 27 travel in the low half of the device register.
			tf->device |= (u8)((block >> 24) & 0xf);
		} else {
			// With 16 bits of count 0 stands for 65536, and the last block must fit in 48 bits.
			if (n_block > 65536 || block + n_block - 1 > 0xffffffffffffULL || !(dev->flags & ATA_DFLAG_LBA48))
				return xlat_range(qc);
			tf->flags |= ATA_TFLAG_LBA48;
			tf->command = ATA_CMD_VERIFY_EXT;
			// The prev_ fields carry the high-order bytes. Block 0x12345678 puts 0x12 in
			// prev_lba_low and 0x34, 0x56, 0x78 in lba_high, lba_mid and lba_low.
			tf->prev_count = (u8)(n_block >> 8);
			tf->prev_lba_high = (u8)(block >> 40);
			tf->prev_lba_mid = (u8)(block >> 32);
			tf->prev_lba_low = (u8)(block >> 24);
		}
		tf->device |= ATA_LBA;
		tf->count = (u8)n_block;
		tf->lba_high = (u8)(block >> 16);
		tf->lba_mid = (u8)(block >> 8);
		tf->lba_low = (u8)block;
		return 0;
	}
	if (!fits_28)
		return xlat_range(qc);
	tf->command = ATA_CMD_VERIFY;
	tf->count = (u8)n_block;
	// Nonzero means the block cannot be expressed in the disk's geometry.
	if (ata_tf_set_chs(tf, dev, block))
		return xlat_range(qc);
	return 0;
}

// Start becomes a verify of one sector, which makes the disk spin up to read it; stop becomes an
// immediate standby.
extern "C" unsigned int ata_scsi_start_stop_xlat(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	const u8 *cdb = cmd->cmnd;
	ata_taskfile *tf = &qc->tf;
	if (cmd->cmd_len < 5)
		return xlat_invalid(qc);
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	tf->protocol = ATA_PROT_NODATA;
	// Bit 1 asks for load or eject and the upper four bits for a power condition; neither is
	// translated.
	if (cdb[4] & 0x02 || cdb[4] >= 0x10)
		return xlat_invalid(qc);
	if (cdb[4] & 0x1) {
		tf->count = 1;
		if (qc->dev->flags & ATA_DFLAG_LBA) {
			tf->flags |= ATA_TFLAG_LBA;
			tf->lba_high = tf->lba_mid = tf->lba_low = 0;
			tf->device |= ATA_LBA;
		} else {
			// Without LBA the sector number starts at 1, so this is cylinder 0, head 0, sector 1.
			tf->lba_low = 1;
			tf->lba_mid = tf->lba_high = 0;
		}
		tf->command = ATA_CMD_VERIFY;
	} else {
		// While the system powers off, a port with this flag skips the spin-down and the command
		// still succeeds.
		if (qc->ap->flags & ATA_FLAG_NO_POWEROFF_SPINDOWN && system_state == SYSTEM_POWER_OFF)
			return xlat_nothing(qc);
		tf->command = ATA_CMD_STANDBYNOW1;
	}
	return 0;
}

// Lets commands 0x5c to 0x5f through ata_scsi_pass_thru; they are refused while it is 0.
int libata_allow_tpm;	/* "libata.allow_tpm" */
int libata_fua;	/* "libata.fua": FUA is off unless asked for */
#undef MODULE_PARAM_PREFIX
// Fixes the prefix, so that both parameters are named "libata." whatever file they are defined in.
// Mode 0444 makes them readable but not writable at run time.
#define MODULE_PARAM_PREFIX "libata."
module_param_named(allow_tpm, libata_allow_tpm, int, 0444);
module_param_named(fua, libata_fua, int, 0444);

// The commands for which the multiple count of a pass-through request means something.
static bool multi_cmd(u8 command)
{
	return command == ATA_CMD_READ_MULTI || command == ATA_CMD_WRITE_MULTI || command == ATA_CMD_READ_MULTI_EXT ||
	       command == ATA_CMD_WRITE_MULTI_EXT || command == ATA_CMD_WRITE_MULTI_FUA_EXT;
}

// Copies the registers of an ATA_12 or ATA_16 command into the taskfile, then refuses what the
// driver cannot carry out. The direction is taken from the SCSI command, not from the protocol
// field.
extern "C" unsigned int ata_scsi_pass_thru(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	const u8 *cdb = cmd->cmnd;
	ata_device *dev = qc->dev;
	ata_taskfile *tf = &qc->tf;
	// Bits 1 to 4 hold the protocol: 4 and 5 are PIO in and out, 6 is DMA, 10 and 11 are UltraDMA
	// in and out. Other values are refused.
	switch ((cdb[1] >> 1) & 0xf) {
	case 3:
		tf->protocol = ATA_PROT_NODATA;
		break;
	case 4:
	case 5:
		tf->protocol = ATA_PROT_PIO;
		break;
	case 6:
	case 10:
	case 11:
		tf->protocol = ATA_PROT_DMA;
		break;
	default:
		return xlat_invalid(qc);
	}
	if (cdb[0] == ATA_16) {
		if (cmd->cmd_len < 16)
			return xlat_invalid(qc);
		// The extend bit: the odd bytes are the high-order halves of the registers and are taken
		// only when it is set.
		if (cdb[1] & 0x01) {
			tf->prev_feature = cdb[3];
			tf->prev_count = cdb[5];
			tf->prev_lba_low = cdb[7];
			tf->prev_lba_mid = cdb[9];
			tf->prev_lba_high = cdb[11];
			tf->flags |= ATA_TFLAG_LBA48;
		} else {
			tf->flags &= ~ATA_TFLAG_LBA48;
		}
		tf->feature = cdb[4];
		tf->count = cdb[6];
		tf->lba_low = cdb[8];
		tf->lba_mid = cdb[10];
		tf->lba_high = cdb[12];
		tf->device = cdb[13];
		tf->command = cdb[14];
	} else {
		if (cmd->cmd_len < 12)
			return xlat_invalid(qc);
		tf->flags &= ~ATA_TFLAG_LBA48;
		tf->feature = cdb[3];
		tf->count = cdb[4];
		tf->lba_low = cdb[5];
		tf->lba_mid = cdb[6];
		tf->lba_high = cdb[7];
		tf->device = cdb[8];
		tf->command = cdb[9];
	}
	// The device bit is the slot's, whatever the caller put there.
	tf->device = dev->devno ? tf->device | ATA_DEV1 : tf->device & ~ATA_DEV1;
	unsigned int sector_size = ATA_SECT_SIZE;
	switch (tf->command) {
	case ATA_CMD_READ_LONG:
	case ATA_CMD_READ_LONG_ONCE:
	case ATA_CMD_WRITE_LONG:
	case ATA_CMD_WRITE_LONG_ONCE:
		// A long transfer carries more than the plain sector data, so it must be PIO and a single
		// sector.
		if (tf->protocol != ATA_PROT_PIO || tf->count != 1)
			return xlat_invalid(qc);
		sector_size = scsi_bufflen(cmd);
		break;
	}
	(void)sector_size;	/* the transfer is moved whole; no per-sector PIO here */
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	if (cmd->sc_data_direction == DMA_TO_DEVICE)
		tf->flags |= ATA_TFLAG_WRITE;
	// The result registers are asked for because ata_gen_passthru_sense returns them to the
	// issuer.
	qc->flags |= ATA_QCFLAG_RESULT_TF | ATA_QCFLAG_QUIET;
	qc->pad_bytes = scsi_extra_len(cmd);
	qc->nbytes = scsi_bufflen(cmd) + qc->pad_bytes;
	// A DMA command needs a DMA mode to be set; both 0 and 0xff mean there is none.
	if (tf->protocol == ATA_PROT_DMA && (!dev->dma_mode || dev->dma_mode == 0xff))
		return xlat_invalid(qc);
	// The top three bits are a power of two: 3 means 8 sectors per block. A value that differs
	// from the device's own is logged and otherwise ignored.
	unsigned int multi = cdb[1] >> 5;
	if (multi) {
		if (!multi_cmd(tf->command))
			return xlat_invalid(qc);
		if (1u << multi != dev->multi_count)
			printk(KERN_WARNING "ata%u.%02u: invalid multi_count %u ignored\n", dev->ap->log_id, dev->devno,
			       1u << multi);
	}
	// Changing the transfer mode this way would leave the device and the host's own settings at
	// odds.
	if (tf->command == ATA_CMD_SET_FEATURES && tf->feature == SETFEATURES_XFER)
		return xlat_invalid(qc);
	if (tf->command >= 0x5c && tf->command <= 0x5f && !libata_allow_tpm)
		return xlat_invalid(qc);
	return 0;
}

// DMA for a packet command unless its length or the port forbids it.
static int atapi_check_dma(ata_queued_cmd *qc)
{
	// Nonzero means use PIO. A length that is not a multiple of 16 is refused DMA unless the
	// device is flagged: 36 & 15 is 4, so PIO; 2048 & 15 is 0, so the port decides.
	if (!(qc->dev->horkage & ATA_HORKAGE_ATAPI_MOD16_DMA) && qc->nbytes & 15)
		return 1;
	if (qc->ap->ops && qc->ap->ops->check_atapi_dma)
		return qc->ap->ops->check_atapi_dma(qc);
	return 0;
}

// Wraps the SCSI command in an ATA PACKET command. It refuses nothing, so it returns 0 in each
// case and judging the command is left to the device.
extern "C" unsigned int atapi_xlat(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	ata_device *dev = qc->dev;
	ata_taskfile *tf = &qc->tf;
	int nodata = cmd->sc_data_direction == DMA_NONE || !scsi_bufflen(cmd);
	qc->pad_bytes = nodata ? 0 : scsi_extra_len(cmd);
	qc->nbytes = nodata ? 0 : scsi_bufflen(cmd) + qc->pad_bytes;
	int using_pio = !nodata && (dev->flags & ATA_DFLAG_PIO || atapi_check_dma(qc));
	// The device takes cdb_len bytes however short the command is. For a 6-byte command and a
	// 12-byte packet, bytes 6 to 11 must be zero and not left from the slot's last use.
	memset(qc->cdb, 0, dev->cdb_len < sizeof(qc->cdb) ? dev->cdb_len : sizeof(qc->cdb));
	memcpy(qc->cdb, cmd->cmnd, cmd->cmd_len < sizeof(qc->cdb) ? cmd->cmd_len : sizeof(qc->cdb));
	qc->complete_fn = atapi_qc_complete;
	tf->flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	if (cmd->sc_data_direction == DMA_TO_DEVICE)
		tf->flags |= ATA_TFLAG_WRITE;
	tf->command = ATA_CMD_PACKET;
	// The device is told of the transfer alone: the pad and the drain only
	// catch what it sends beyond.
	unsigned int limit = qc->nbytes - (qc->nbytes < qc->pad_bytes ? qc->nbytes : qc->pad_bytes);
	// The byte count registers hold 16 bits. Capping comes before rounding up to an even number,
	// so the sum cannot overflow: 35 becomes 36, and 0xfc00 is even already.
	if (limit > 0xfc00)
		limit = 0xfc00;
	limit = (limit + 1) & ~1u;
	tf->lba_mid = (u8)limit;
	tf->lba_high = (u8)(limit >> 8);
	if (nodata) {
		tf->protocol = ATAPI_PROT_NODATA;
	} else if (using_pio) {
		tf->protocol = ATAPI_PROT_PIO;
	} else {
		tf->protocol = ATAPI_PROT_DMA;
		tf->feature |= ATAPI_PKT_DMA;
		// Some devices need to be told the direction of a DMA transfer; the bit marks data coming
		// from the device.
		if (dev->flags & ATA_DFLAG_DMADIR && cmd->sc_data_direction != DMA_TO_DEVICE)
			tf->feature |= ATAPI_DMADIR;
	}
	return 0;
}

// Port lock held. The device's own sense, asked for after the failed
// packet; the SCSI command finishes when it comes.
extern "C" void atapi_sense_complete(ata_queued_cmd *qc)
{
	// The REQUEST SENSE itself failed: the registers are all there is.
	if (qc->err_mask && !(qc->err_mask & AC_ERR_DEV))
		ata_gen_passthru_sense(qc);
	// Both are read before ata_qc_free, because the slot may be taken again once it is free.
	scsi_cmnd *cmd = qc->scsicmd;
	void (*done)(scsi_cmnd *) = qc->scsidone;
	ata_qc_free(qc);
	done(cmd);
}

// Port lock held. Without EH nobody fetches the sense of a packet command
// the device failed: the same slot asks the device for it, into the
// command's sense buffer. Until then the buffer holds the sense key the
// error register gives.
extern "C" void atapi_request_sense(ata_queued_cmd *qc)
{
	ata_port *ap = qc->ap;
	ata_device *dev = qc->dev;
	scsi_cmnd *cmd = qc->scsicmd;
	u8 *sb = cmd->sense_buffer;
	memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
	sb[0] = 0x70;
	// The upper half of a packet device's error register is the sense key: 0x60 gives key 6. This
	// has to happen before result_tf is cleared below.
	sb[2] = qc->result_tf.feature >> 4;
	// The slot as allocation leaves it, for the same device and command;
	// the list, its length and direction are set below.
	qc->flags = 0;
	qc->err_mask = 0;
	qc->pad_bytes = 0;
	qc->orig_n_elem = 0;
	ata_tf_reset(dev, &qc->tf);
	memset(&qc->result_tf, 0, sizeof(qc->result_tf));
	qc->result_tf.command = ATA_DRDY;
	// The device writes straight into the command's sense buffer, replacing the provisional key.
	sg_init_one(&qc->sgent, sb, SCSI_SENSE_BUFFERSIZE);
	ata_sg_init(qc, &qc->sgent, 1);
	qc->dma_dir = DMA_FROM_DEVICE;
	memset(qc->cdb, 0, dev->cdb_len < sizeof(qc->cdb) ? dev->cdb_len : sizeof(qc->cdb));
	qc->cdb[0] = REQUEST_SENSE;
	// Byte 4 is the allocation length, the most the device may return.
	qc->cdb[4] = SCSI_SENSE_BUFFERSIZE;
	qc->tf.flags |= ATA_TFLAG_ISADDR | ATA_TFLAG_DEVICE;
	qc->tf.command = ATA_CMD_PACKET;
	if (ap->flags & ATA_FLAG_PIO_DMA) {
		qc->tf.protocol = ATAPI_PROT_DMA;
		qc->tf.feature |= ATAPI_PKT_DMA;
	} else {
		qc->tf.protocol = ATAPI_PROT_PIO;
		// The byte count limit for PIO; with the high byte at 0, the buffer size must stay below
		// 256.
		qc->tf.lba_mid = SCSI_SENSE_BUFFERSIZE;
		qc->tf.lba_high = 0;
	}
	qc->nbytes = SCSI_SENSE_BUFFERSIZE;
	// From here the slot ends in atapi_sense_complete, which frees it and finishes the SCSI
	// command.
	qc->complete_fn = atapi_sense_complete;
	ata_qc_issue(qc);
}

extern "C" ata_xlat_func_t ata_get_xlat_func(ata_device *dev, u8 cmd)
{
	switch (cmd) {
	case READ_6:
	case READ_10:
	case READ_16:
	case WRITE_6:
	case WRITE_10:
	case WRITE_16:
		return ata_scsi_rw_xlat;
	case SYNCHRONIZE_CACHE:
		// Whether the disk can flush is read from its identify data; nullptr means that there is
		// nothing to translate to.
		return ata_id_has_flush(dev->id) ? ata_scsi_flush_xlat : nullptr;
	case VERIFY:
	case VERIFY_16:
		return ata_scsi_verify_xlat;
	case ATA_12:
	case ATA_16:
		return ata_scsi_pass_thru;
	case START_STOP:
		return ata_scsi_start_stop_xlat;
	}
	// No translator, as for INQUIRY or READ_CAPACITY, which ata_scsi_simulate answers.
	return nullptr;
}

// Port lock held. A descriptor-format sense buffer, with the key, code and
// qualifier the registers give when the command failed or the device
// reports trouble; the caller adds its descriptor.
static u8 *desc_sense_begin(ata_queued_cmd *qc)
{
	scsi_cmnd *cmd = qc->scsicmd;
	const ata_taskfile *tf = &qc->result_tf;
	u8 *sb = cmd->sense_buffer;
	memset(sb, 0, SCSI_SENSE_BUFFERSIZE);
	cmd->result = RESULT_SENSE;
	sb[0] = 0x72;
	// After a clean completion this is skipped, and key, code and qualifier stay 0. The
	// translation is logged only for a port without an error handler.
	if (qc->err_mask || tf->command & (ATA_BUSY | ATA_DF | ATA_DRQ | ATA_ERR)) {
		ata_to_sense_error(qc->ap->log_id, tf->command, tf->feature, &sb[1], &sb[2], &sb[3],
				   !qc->ap->ops->error_handler);
		sb[1] &= 0x0f;
	}
	return sb;
}

// Port lock held. Descriptor sense: the key from the registers the device
// left, and an information descriptor with the block the result taskfile
// names in the addressing the command used, all 48 bits of it.
extern "C" void ata_gen_ata_sense(ata_queued_cmd *qc)
{
	const ata_taskfile *tf = &qc->result_tf;
	u8 *sb = desc_sense_begin(qc);
	// The additional length covers one descriptor: 2 bytes of header and the 10 that desc[1]
	// announces.
	sb[7] = 12;
	u8 *desc = sb + 8;
	desc[0] = 0x00;
	desc[1] = 10;
	desc[2] = 0x80;
	u64 block = ata_tf_read_block(tf, qc->dev);
	// Big-endian into the low six bytes of the eight-byte field. Block 0x123456 ends up as 0x12,
	// 0x34, 0x56 in desc[9] to desc[11].
	for (int i = 0; i < 6; i++)
		desc[6 + i] = (u8)(block >> (8 * (5 - i)));
}

// Logs the status register by bit names, and the error register on a second line when it is not
// zero.
extern "C" void ata_dump_status(unsigned int id, const ata_taskfile *tf)
{
	static constexpr struct {
		u8 bit;
		const char *name;
	} stat_names[] = {{ATA_DRDY, "DriveReady "},	  {ATA_DF, "DeviceFault "},	{0x10, "SeekComplete "},
			  {ATA_DRQ, "DataRequest "},	  {0x04, "CorrectedError "}, {0x02, "Index "},
			  {ATA_ERR, "Error "}},
	  err_names[] = {{ATA_UNC, "UncorrectableError "}, {ATA_IDNF, "SectorIdNotFound "},
			 {0x02, "TrackZeroNotFound "}, {0x01, "AddrMarkNotFound "}};
	// snprintf returns the length it wanted to write and n grows by that unchecked, so the buffer
	// must hold the longest line. With all names set that is under 130 characters; new names must
	// still fit.
	char buf[160];
	size_t n;
	u8 stat = tf->command, err = tf->feature;
	n = (size_t)snprintf(buf, sizeof(buf), "ata%u: status=0x%02x { ", id, stat);
	// While the device is busy the other status bits mean nothing, so they are not named.
	if (stat & ATA_BUSY)
		n += (size_t)snprintf(buf + n, sizeof(buf) - n, "Busy ");
	else
		for (const auto &s : stat_names)
			if (stat & s.bit)
				n += (size_t)snprintf(buf + n, sizeof(buf) - n, "%s", s.name);
	printk(KERN_WARNING "%s}\n", buf);
	if (!err)
		return;
	n = (size_t)snprintf(buf, sizeof(buf), "ata%u: error=0x%02x { ", id, err);
	if (err & ATA_ABORTED)
		n += (size_t)snprintf(buf + n, sizeof(buf) - n, "DriveStatusError ");
	// The same bit has two meanings: with the abort bit it is a CRC error on the cable, alone it
	// marks a bad sector.
	if (err & ATA_ICRC)
		n += (size_t)snprintf(buf + n, sizeof(buf) - n, err & ATA_ABORTED ? "BadCRC " : "Sector ");
	for (const auto &e : err_names)
		if (err & e.bit)
			n += (size_t)snprintf(buf + n, sizeof(buf) - n, "%s", e.name);
	printk(KERN_WARNING "%s}\n", buf);
}

// Descriptor sense carrying the registers the device returned (ATA Status
// Return), so the issuer sees them whatever the outcome. Port lock held.
extern "C" void ata_gen_passthru_sense(ata_queued_cmd *qc)
{
	const ata_taskfile *tf = &qc->result_tf;
	u8 *sb = desc_sense_begin(qc);
	// One descriptor again: 2 bytes of header and 12 of registers.
	sb[7] = 14;
	u8 *desc = sb + 8;
	desc[0] = 0x09;
	desc[1] = 12;
	desc[2] = 0;
	desc[3] = tf->feature;
	desc[5] = tf->count;
	desc[7] = tf->lba_low;
	desc[9] = tf->lba_mid;
	desc[11] = tf->lba_high;
	desc[12] = tf->device;
	desc[13] = tf->command;
	// Odd bytes above hold the current registers, the even ones here the high-order halves. Bit 0
	// of desc[2] tells the issuer that these are valid; otherwise they stay 0.
	if (tf->flags & ATA_TFLAG_LBA48) {
		desc[2] |= 1;
		desc[4] = tf->prev_count;
		desc[6] = tf->prev_lba_low;
		desc[8] = tf->prev_lba_mid;
		desc[10] = tf->prev_lba_high;
	}
}
