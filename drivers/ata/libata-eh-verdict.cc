// Error handling's decisions: the error ring, error categories, the
// speed-down verdict, the result-taskfile and SError analysis, the NCQ error
// log, and the names the report prints. No I/O here, so every table is
// checked on the host.
#include "vorix/config.h"
#include "vorix/errno.h"
#include "vorix/libata.h"
#include "vorix/printk.h"

extern "C" {

// Tries of the reset ladder; the sentinel ends the list.
const unsigned long ata_eh_reset_timeouts[ATA_EH_RESET_TRIES + 1] = {10000, 10000, 35000, 5000, ~0UL};

void ata_ering_record(ata_ering *ering, unsigned int eflags, unsigned int err_mask, u64 now)
{
	// A zero mask marks an empty slot for ata_ering_top and ata_ering_map, so callers must pass a
	// nonzero one: a walk stops at such an entry and misses the older ones behind it.
	if (!err_mask)
		printk(KERN_WARNING "ata: empty error recorded in the error ring\n");
	// Advancing before the write keeps the cursor on the newest entry. From ATA_ERING_SIZE - 1 it
	// wraps to 0, so a full ring overwrites its oldest entry.
	ering->cursor = (ering->cursor + 1) % ATA_ERING_SIZE;
	ata_ering_entry *ent = &ering->ring[ering->cursor];
	ent->eflags = eflags;
	ent->err_mask = err_mask;
	ent->timestamp = now;
}

ata_ering_entry *ata_ering_top(ata_ering *ering)
{
	ata_ering_entry *ent = &ering->ring[ering->cursor];
	return ent->err_mask ? ent : nullptr;
}

// Walks from the newest entry back to the oldest and ends at the first empty slot or after one
// full turn. A nonzero result from fn stops the walk and is returned, so callbacks can use it to
// cut the walk short.
int ata_ering_map(ata_ering *ering, int (*fn)(ata_ering_entry *, void *), void *arg)
{
	int idx = ering->cursor;
	do {
		ata_ering_entry *ent = &ering->ring[idx];
		if (!ent->err_mask)
			break;
		int rc = fn(ent, arg);
		if (rc)
			return rc;
		// The size is added first because the remainder of a negative number would be negative:
		// index 0 must step back to ATA_ERING_SIZE - 1.
		idx = (idx - 1 + ATA_ERING_SIZE) % ATA_ERING_SIZE;
	} while (idx != ering->cursor);
	return 0;
}

void ata_ering_clear(ata_ering *ering)
{
	__builtin_memset(ering, 0, sizeof(*ering));
}

// Maps one error to a counter index. xfer_ok carries state between calls: start it at 0 and feed
// entries newest first. The first entry without ATA_EFLAG_DUBIOUS_XFER sets it, and that entry and
// all older ones then count in the plain categories, even if they carry the flag themselves.
int ata_eh_categorize_error(unsigned int eflags, unsigned int err_mask, int *xfer_ok)
{
	int base = 0;
	if (!(eflags & ATA_EFLAG_DUBIOUS_XFER))
		*xfer_ok = 1;
	// The dubious categories are reached by adding this base, so they must keep the same order as
	// the plain ones in the enum.
	if (!*xfer_ok)
		base = ATA_ECAT_DUBIOUS_NONE;
	if (err_mask & AC_ERR_ATA_BUS)
		return base + ATA_ECAT_ATA_BUS;
	if (err_mask & AC_ERR_TIMEOUT)
		return base + ATA_ECAT_TOUT_HSM;
	if (eflags & ATA_EFLAG_IS_IO) {
		if (err_mask & AC_ERR_HSM)
			return base + ATA_ECAT_TOUT_HSM;
		// Counts a device error only when neither a media nor an invalid-request bit explains it
		// further.
		if ((err_mask & (AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID)) == AC_ERR_DEV)
			return base + ATA_ECAT_UNK_DEV;
	}
	return 0;
}

namespace {
struct speed_down_arg {
	u64 since;
	int xfer_ok;
	int nr_errors[ATA_ECAT_NR];
};

static int speed_down_verdict_cb(ata_ering_entry *ent, void *void_arg)
{
	auto *arg = static_cast<speed_down_arg *>(void_arg);
	// Entries come newest first, so the first one older than the window ends the walk. One stamped
	// exactly at since still counts.
	if (ent->timestamp < arg->since)
		return -1;
	int cat = ata_eh_categorize_error(ent->eflags, ent->err_mask, &arg->xfer_ok);
	arg->nr_errors[cat]++;
	return 0;
}
}

// Weighs two windows of the ring, five and ten minutes, and merges the results. Two dubious
// timeouts within five minutes satisfy both of the first two tests, giving speed down, PIO
// fallback, NCQ off and keep errors; the plain sums ignore them. Four plain timeouts within ten
// minutes give NCQ off and speed down, but not PIO, which needs seven within five. The timestamps
// and now must both count in HZ ticks.
unsigned int ata_eh_speed_down_verdict(ata_ering *ering, u64 now)
{
	const u64 j5min = (u64)5 * 60 * HZ, j10min = (u64)10 * 60 * HZ;
	speed_down_arg arg = {};
	unsigned int verdict = 0;

	// Before five minutes have passed on the clock the unsigned subtraction would wrap to a huge
	// value and exclude every entry; 0 admits them all.
	arg.since = now > j5min ? now - j5min : 0;
	ata_ering_map(ering, speed_down_verdict_cb, &arg);
	if (arg.nr_errors[ATA_ECAT_DUBIOUS_ATA_BUS] + arg.nr_errors[ATA_ECAT_DUBIOUS_TOUT_HSM] > 1)
		verdict |= ATA_EH_SPDN_SPEED_DOWN | ATA_EH_SPDN_FALLBACK_TO_PIO | ATA_EH_SPDN_KEEP_ERRORS;
	if (arg.nr_errors[ATA_ECAT_DUBIOUS_TOUT_HSM] + arg.nr_errors[ATA_ECAT_DUBIOUS_UNK_DEV] > 1)
		verdict |= ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_KEEP_ERRORS;
	if (arg.nr_errors[ATA_ECAT_ATA_BUS] + arg.nr_errors[ATA_ECAT_TOUT_HSM] + arg.nr_errors[ATA_ECAT_UNK_DEV] > 6)
		verdict |= ATA_EH_SPDN_FALLBACK_TO_PIO;

	// The second pass needs a full reset: old counts would be added twice, and an xfer_ok left at
	// 1 would turn the newest dubious errors into plain ones.
	arg = {};
	arg.since = now > j10min ? now - j10min : 0;
	ata_ering_map(ering, speed_down_verdict_cb, &arg);
	if (arg.nr_errors[ATA_ECAT_TOUT_HSM] + arg.nr_errors[ATA_ECAT_UNK_DEV] > 3)
		verdict |= ATA_EH_SPDN_NCQ_OFF;
	if (arg.nr_errors[ATA_ECAT_ATA_BUS] + arg.nr_errors[ATA_ECAT_TOUT_HSM] > 3 ||
	    arg.nr_errors[ATA_ECAT_UNK_DEV] > 6)
		verdict |= ATA_EH_SPDN_SPEED_DOWN;
	return verdict;
}

// Bits are added to err_mask, keeping what the caller had there, while hotplugged is overwritten.
// The tests are independent, so one SError value can set several error bits.
unsigned int ata_eh_analyze_serror_bits(u32 serror, unsigned int *err_mask, unsigned int *hotplugged)
{
	unsigned int action = 0;
	*hotplugged = 0;
	if (serror & (SERR_DATA | SERR_PERSISTENT)) {
		*err_mask |= AC_ERR_ATA_BUS;
		action |= ATA_EH_RESET;
	}
	if (serror & SERR_PROTOCOL) {
		*err_mask |= AC_ERR_HSM;
		action |= ATA_EH_RESET;
	}
	if (serror & SERR_INTERNAL) {
		*err_mask |= AC_ERR_SYSTEM;
		action |= ATA_EH_RESET;
	}
	// A changed PHY or exchanged device may mean another device is attached, hence the extra link
	// enable and the hotplug mark.
	if (serror & (SERR_PHYRDY_CHG | SERR_DEV_XCHG)) {
		*err_mask |= AC_ERR_ATA_BUS;
		action |= ATA_EH_RESET | ATA_EH_ENABLE_LINK;
		*hotplugged = 1;
	}
	return action;
}

unsigned int ata_eh_analyze_tf_regs(u8 status, u8 error, unsigned int dev_class, unsigned int *err_mask)
{
	// A finished command leaves DRDY set with BUSY and DRQ clear. With any other combination the
	// error register is not consulted.
	if ((status & (ATA_BUSY | ATA_DRQ | ATA_DRDY)) != ATA_DRDY) {
		*err_mask |= AC_ERR_HSM;
		return ATA_EH_RESET;
	}
	if (!(status & (ATA_ERR | ATA_DF)))
		return 0;
	*err_mask |= AC_ERR_DEV;
	// The error register is read this way for ATA disks only; ATAPI devices report a sense key in
	// its upper bits.
	if (dev_class == ATA_DEV_ATA) {
		if (error & ATA_ICRC)
			*err_mask |= AC_ERR_ATA_BUS;
		if (error & ATA_UNC)
			*err_mask |= AC_ERR_MEDIA;
		if (error & ATA_IDNF)
			*err_mask |= AC_ERR_INVALID;
	}
	// Also looks at bits the caller had already set. Status 0x51 with error 0x40 on an ATA disk
	// adds device and media errors and asks for no reset by itself; error 0x84 adds a bus error
	// and so a reset.
	return (*err_mask & (AC_ERR_HSM | AC_ERR_TIMEOUT | AC_ERR_ATA_BUS)) ? ATA_EH_RESET : 0;
}

int ata_ncq_log_decode(const u8 *log, unsigned int *tag, ata_taskfile *tf, unsigned int *csum)
{
	u8 sum = 0;
	// The log's last byte is chosen so that all bytes sum to 0 modulo 256. The sum is handed back,
	// not judged here, and is set even when -ENOENT follows.
	for (int i = 0; i < ATA_SECT_SIZE; i++)
		sum += log[i];
	*csum = sum;
	// Bit 7 says the failed command was not queued, so the tag field means nothing; tag and tf are
	// left untouched.
	if (log[0] & 0x80)
		return -ENOENT;
	*tag = log[0] & 0x1f;
	*tf = {};
	// As in any result taskfile, command holds the status and feature the error register.
	tf->command = log[2];
	tf->feature = log[3];
	tf->lba_low = log[4];
	tf->lba_mid = log[5];
	tf->lba_high = log[6];
	tf->device = log[7];
	tf->prev_lba_low = log[8];
	tf->prev_lba_mid = log[9];
	tf->prev_lba_high = log[10];
	tf->count = log[12];
	tf->prev_count = log[13];
	tf->flags = ATA_TFLAG_LBA48 | ATA_TFLAG_ISADDR | ATA_TFLAG_LBA;
	return 0;
}

// The first match wins, so order is priority: a mask with both device and media bits reads as
// "media error", the more specific cause.
const char *ata_err_string(unsigned int err_mask)
{
	if (err_mask & AC_ERR_HOST_BUS)
		return "host bus error";
	if (err_mask & AC_ERR_ATA_BUS)
		return "ATA bus error";
	if (err_mask & AC_ERR_TIMEOUT)
		return "timeout";
	if (err_mask & AC_ERR_HSM)
		return "HSM violation";
	if (err_mask & AC_ERR_SYSTEM)
		return "internal error";
	if (err_mask & AC_ERR_MEDIA)
		return "media error";
	if (err_mask & AC_ERR_INVALID)
		return "invalid argument";
	if (err_mask & AC_ERR_DEV)
		return "device error";
	return "unknown error";
}

int ata_eh_serror_desc(char *buf, size_t size, u32 serror)
{
	static const struct {
		u8 bit;
		const char *name;
	} names[] = {
		{0, "RecovData "}, {1, "RecovComm "}, {8, "UnrecovData "}, {9, "Persist "}, {10, "Proto "},
		{11, "HostInt "}, {16, "PHYRdyChg "}, {17, "PHYInt "}, {18, "CommWake "}, {19, "10B8B "},
		{20, "Dispar "}, {21, "BadCRC "}, {22, "Handshk "}, {23, "LinkSeq "}, {24, "TrStaTrns "},
		{25, "UnrecFIS "}, {26, "DevExch "},
	};
	// The 17 here, in the loop and in the count of conversions below must match the rows of names.
	// Each name brings its own trailing space, so bits 16 and 26 print as "SError: { PHYRdyChg
	// DevExch }".
	const char *s[17];
	for (unsigned int i = 0; i < 17; i++)
		s[i] = (serror & (1u << names[i].bit)) ? names[i].name : "";
	return snprintf(buf, size, "SError: { %s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s}\n", s[0], s[1], s[2], s[3], s[4],
			s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16]);
}

int ata_eh_status_desc(char *buf, size_t size, u8 status)
{
	if (!(status & (ATA_BUSY | ATA_DRDY | ATA_DF | ATA_DRQ | ATA_ERR)))
		return 0;
	// While BUSY is set the other status bits are not valid, so they are not printed.
	if (status & ATA_BUSY)
		return snprintf(buf, size, "status: { Busy }\n");
	return snprintf(buf, size, "status: { %s%s%s%s}\n", status & ATA_DRDY ? "DRDY " : "",
			status & ATA_DF ? "DF " : "", status & ATA_DRQ ? "DRQ " : "", status & ATA_ERR ? "ERR " : "");
}

int ata_eh_error_desc(char *buf, size_t size, u8 command, u8 error)
{
	// Returns 0 without touching buf, so the caller must not print it then.
	if (command == ATA_CMD_PACKET || !(error & (ATA_ICRC | ATA_UNC | ATA_IDNF | ATA_ABORTED)))
		return 0;
	return snprintf(buf, size, "error: { %s%s%s%s}\n", error & ATA_ICRC ? "ICRC " : "",
			error & ATA_UNC ? "UNC " : "", error & ATA_IDNF ? "IDNF " : "",
			error & ATA_ABORTED ? "ABRT " : "");
}

namespace {
struct cmd_name {
	u8 command;
	const char *text;
};
constexpr cmd_name cmd_descr[] = {
	{0x08, "DEVICE RESET"}, {0xE5, "CHECK POWER MODE"}, {0xE2, "STANDBY"}, {0xE3, "IDLE"},
	{0x90, "EXECUTE DEVICE DIAGNOSTIC"}, {0x92, "DOWNLOAD MICROCODE"}, {0x00, "NOP"},
	{0xE7, "FLUSH CACHE"}, {0xEA, "FLUSH CACHE EXT"}, {0xEC, "IDENTIFY DEVICE"},
	{0xA1, "IDENTIFY PACKET DEVICE"}, {0xA2, "SERVICE"}, {0xC8, "READ DMA"}, {0x25, "READ DMA EXT"},
	{0x26, "READ DMA QUEUED"}, {0x2B, "READ STREAM EXT"}, {0x2A, "READ STREAM DMA EXT"},
	{0xCA, "WRITE DMA"}, {0x35, "WRITE DMA EXT"}, {0x36, "WRITE DMA QUEUED EXT"},
	{0x3B, "WRITE STREAM EXT"}, {0x3A, "WRITE STREAM DMA EXT"}, {0x3D, "WRITE DMA FUA EXT"},
	{0x3E, "WRITE DMA QUEUED FUA EXT"}, {0x60, "READ FPDMA QUEUED"}, {0x61, "WRITE FPDMA QUEUED"},
	{0x20, "READ SECTOR(S)"}, {0x24, "READ SECTOR(S) EXT"}, {0x30, "WRITE SECTOR(S)"},
	{0x34, "WRITE SECTOR(S) EXT"}, {0xC4, "READ MULTIPLE"}, {0x29, "READ MULTIPLE EXT"},
	{0xC5, "WRITE MULTIPLE"}, {0x39, "WRITE MULTIPLE EXT"}, {0xCE, "WRITE MULTIPLE FUA EXT"},
	{0xEF, "SET FEATURES"}, {0xC6, "SET MULTIPLE MODE"}, {0x40, "READ VERIFY SECTOR(S)"},
	{0x42, "READ VERIFY SECTOR(S) EXT"}, {0x45, "WRITE UNCORRECTABLE EXT"}, {0xE0, "STANDBY IMMEDIATE"},
	{0xE1, "IDLE IMMEDIATE"}, {0xE6, "SLEEP"}, {0x91, "INITIALIZE DEVICE PARAMETERS"},
	{0xF8, "READ NATIVE MAX ADDRESS"}, {0x27, "READ NATIVE MAX ADDRESS EXT"}, {0xF9, "SET MAX ADDRESS"},
	{0x37, "SET MAX ADDRESS EXT"}, {0x2F, "READ LOG EXT"}, {0x3F, "WRITE LOG EXT"},
	{0x47, "READ LOG DMA EXT"}, {0x57, "WRITE LOG DMA EXT"}, {0x5C, "TRUSTED RECEIVE"},
	{0x5D, "TRUSTED RECEIVE DMA"}, {0x5E, "TRUSTED SEND"}, {0x5F, "TRUSTED SEND DMA"},
	{0xE4, "READ BUFFER"}, {0xE8, "WRITE BUFFER"}, {0xB1, "DEVICE CONFIGURATION OVERLAY"},
	{0xF1, "SECURITY SET PASSWORD"}, {0xF2, "SECURITY UNLOCK"}, {0xF3, "SECURITY ERASE PREPARE"},
	{0xF4, "SECURITY ERASE UNIT"}, {0xF5, "SECURITY FREEZE LOCK"}, {0xF6, "SECURITY DISABLE PASSWORD"},
	{0x51, "CONFIGURE STREAM"}, {0xB0, "SMART"}, {0xDE, "DOOR LOCK"}, {0xDF, "DOOR UNLOCK"},
	{0xD1, "CHECK MEDIA CARD TYPE"}, {0x03, "CFA REQUEST EXTENDED ERROR"},
	{0x38, "CFA WRITE SECTORS WITHOUT ERASE"}, {0x87, "CFA TRANSLATE SECTOR"}, {0xC0, "CFA ERASE SECTORS"},
	{0xCD, "CFA WRITE MULTIPLE WITHOUT ERASE"}, {0x22, "READ LONG (with retries)"},
	{0x23, "READ LONG (without retries)"}, {0x32, "WRITE LONG (with retries)"},
	{0x33, "WRITE LONG (without retries)"}, {0x10, "RECALIBRATE"},
};
// Adding or removing a command means changing this count too.
static_assert(sizeof(cmd_descr) / sizeof(cmd_descr[0]) == 80);
}

const char *ata_get_cmd_descript(u8 command)
{
	for (const cmd_name &c : cmd_descr)
		if (c.command == command)
			return c.text;
	// Opcodes outside the table give null, which callers must check before printing.
	return nullptr;
}

int ata_eh_qc_desc(char *buf, size_t size, const ata_queued_cmd *qc)
{
	// Indexed by dma_dir, so the order must follow the DMA direction enum; the bound of 3 below
	// matches its length.
	static const char *const dma_str[] = {"bidi", "out", "in"};
	const ata_taskfile &c = qc->tf, &r = qc->result_tf;
	char data_buf[32] = "", cdb_buf[80] = "";
	if (qc->dma_dir != DMA_NONE && (unsigned int)qc->dma_dir < 3) {
		const char *prot = "";
		switch (c.protocol) {
		case ATA_PROT_PIO:
		case ATAPI_PROT_PIO:
			prot = "pio";
			break;
		case ATA_PROT_DMA:
		case ATAPI_PROT_DMA:
			prot = "dma";
			break;
		case ATA_PROT_NCQ:
			prot = "ncq";
			break;
		}
		// A 4096-byte DMA read gives " dma 4096 in"; without a data direction the string stays
		// empty and the tag ends the line.
		snprintf(data_buf, sizeof(data_buf), " %s %u %s", prot, qc->nbytes, dma_str[qc->dma_dir]);
	}
	// A packet command SCSI sent is printed by SCSI's own command printer.
	if ((c.protocol == ATAPI_PROT_NODATA || c.protocol == ATAPI_PROT_PIO || c.protocol == ATAPI_PROT_DMA) &&
	    !qc->scsicmd) {
		const u8 *cdb = qc->cdb;
		// Prints 16 bytes whatever the command's real length. The trailing newline and indent put
		// "res" on its own line after the cdb.
		snprintf(cdb_buf, sizeof(cdb_buf),
			 "cdb %02x %02x %02x %02x %02x %02x %02x %02x  %02x %02x %02x %02x %02x %02x %02x %02x\n         ",
			 cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9], cdb[10], cdb[11],
			 cdb[12], cdb[13], cdb[14], cdb[15]);
	}
	return snprintf(buf, size,
			"cmd %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x tag %d%s\n         "
			"%sres %02x/%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x/%02x Emask 0x%x (%s)%s\n",
			c.command, c.feature, c.count, c.lba_low, c.lba_mid, c.lba_high, c.prev_feature, c.prev_count,
			c.prev_lba_low, c.prev_lba_mid, c.prev_lba_high, c.device, qc->tag, data_buf, cdb_buf, r.command,
			r.feature, r.count, r.lba_low, r.lba_mid, r.lba_high, r.prev_feature, r.prev_count, r.prev_lba_low,
			r.prev_lba_mid, r.prev_lba_high, r.device, qc->err_mask, ata_err_string(qc->err_mask),
			qc->err_mask & AC_ERR_NCQ ? " <F>" : "");
}

unsigned int ata_eh_classify_failed_qc(unsigned int link_err_mask, unsigned int dev_class, unsigned long *qc_flags,
				       unsigned int *err_mask, u8 status, u8 error)
{
	*err_mask |= link_err_mask;
	// Runs after the link's errors are merged, since they influence the action, and before the
	// masking below, which thus refines only the reported cause and the retry choice.
	unsigned int action = ata_eh_analyze_tf_regs(status, error, dev_class, err_mask);
	// A bus error explains the rest: the device never saw a good command.
	if (*err_mask & AC_ERR_ATA_BUS)
		*err_mask &= ~(AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_INVALID);
	// The catch-all bit stays only when nothing more precise is known.
	if (*err_mask & ~AC_ERR_OTHER)
		*err_mask &= ~AC_ERR_OTHER;
	if (*qc_flags & ATA_QCFLAG_SENSE_VALID)
		*err_mask &= ~(AC_ERR_DEV | AC_ERR_OTHER);
	// Must follow the masking, as it compares the final mask. I/O is always marked for retry;
	// other commands are not if the request was invalid or a bare device error is all that
	// remains.
	if ((*qc_flags & ATA_QCFLAG_IO) || (!(*err_mask & AC_ERR_INVALID) && *err_mask != AC_ERR_DEV))
		*qc_flags |= ATA_QCFLAG_RETRY;
	return action;
}

} // extern "C"
