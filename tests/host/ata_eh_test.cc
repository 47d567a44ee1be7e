// Error handling's decision tables: categories over the error ring, the
// speed-down verdict over a scripted history, taskfile and SError analysis,
// the NCQ error log and the report's texts.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/libata.h"

namespace {

// Checks the decision functions of ATA error handling with plain inputs and no hardware.
// Table-driven tests loop over their cases, usually under SCOPED_TRACE so that a failure names its
// row, and compare returned values and output parameters with the row. The speed-down cases first
// replay a history into an error ring and then ask for a verdict. The reset ladder runs against a
// scripted link whose callbacks share one object holding the clock, the answers and a record of
// the calls. The tests share no mutable state, so their order does not matter.
struct CatCase {
	unsigned int eflags, err_mask;
	int xfer_ok_before;
	int cat;
	int xfer_ok_after;
};

TEST(AtaEh, Categories)
{
	const unsigned int IO = ATA_EFLAG_IS_IO, DUB = ATA_EFLAG_DUBIOUS_XFER;
	// An entry without the dubious flag turns xfer_ok to 1, and a dubious one leaves it as it was.
	// The dubious categories therefore appear only while xfer_ok is still 0: the same dubious
	// time-out gives ATA_ECAT_DUBIOUS_TOUT_HSM with 0 before and ATA_ECAT_TOUT_HSM with 1 before.
	// When bus error and time-out are both set, the bus error decides.
	const CatCase cases[] = {
		{0, AC_ERR_ATA_BUS | AC_ERR_TIMEOUT, 0, ATA_ECAT_ATA_BUS, 1},
		{0, AC_ERR_TIMEOUT, 0, ATA_ECAT_TOUT_HSM, 1},
		{0, AC_ERR_HSM, 0, ATA_ECAT_NONE, 1},	/* HSM counts only on I/O */
		{IO, AC_ERR_HSM, 0, ATA_ECAT_TOUT_HSM, 1},
		{IO, AC_ERR_DEV, 0, ATA_ECAT_UNK_DEV, 1},
		{IO, AC_ERR_DEV | AC_ERR_MEDIA, 0, ATA_ECAT_NONE, 1},
		{IO, AC_ERR_DEV | AC_ERR_INVALID, 0, ATA_ECAT_NONE, 1},
		{0, AC_ERR_DEV, 0, ATA_ECAT_NONE, 1},
		{IO | DUB, AC_ERR_DEV, 0, ATA_ECAT_DUBIOUS_UNK_DEV, 0},
		{DUB, AC_ERR_ATA_BUS, 0, ATA_ECAT_DUBIOUS_ATA_BUS, 0},
		{DUB, AC_ERR_TIMEOUT, 0, ATA_ECAT_DUBIOUS_TOUT_HSM, 0},
		{DUB, AC_ERR_TIMEOUT, 1, ATA_ECAT_TOUT_HSM, 1},	/* a newer verified transfer */
		{DUB, AC_ERR_MEDIA, 0, ATA_ECAT_NONE, 0},	/* never category 4 alone */
	};
	for (const CatCase &c : cases) {
		SCOPED_TRACE(testing::Message() << c.eflags << "/" << c.err_mask << "/" << c.xfer_ok_before);
		// The flag is both input and output, so the call works on a copy and the row keeps its
		// starting value for the trace.
		int xfer_ok = c.xfer_ok_before;
		EXPECT_EQ(ata_eh_categorize_error(c.eflags, c.err_mask, &xfer_ok), c.cat);
		EXPECT_EQ(xfer_ok, c.xfer_ok_after);
	}
}

// One scripted error. An err_mask of 0 marks an unused slot, because the replay loop skips such
// entries.
struct Ev {
	unsigned int eflags, err_mask;
	u64 at;	/* ms */
};
struct VerdictCase {
	const char *name;
	// Room for ten errors, listed oldest first since they are recorded in this order; slots left
	// out of an initializer are zero and so count as unused.
	Ev history[10];
	u64 now;
	unsigned int verdict;
};

TEST(AtaEh, SpeedDownVerdictOverHistory)
{
	const unsigned int IO = ATA_EFLAG_IS_IO, DUB = ATA_EFLAG_DUBIOUS_XFER;
	// One minute in milliseconds, so 10 * m is ten minutes on the scripted clock.
	const u64 m = 60000;
	// Ages are measured back from now, and the rows are placed to separate the five-minute rules
	// from the ten-minute ones. The four time-outs at 10 to 13 minutes are 9 to 6 minutes old at
	// 19, so only the longer window sees them. The unknown device errors at 3 and 4 minutes are 9
	// and 8 minutes old at 12: six turn queuing off, the seventh adds the speed-down, and the PIO
	// fallback of the five-minute row stays out.
	const VerdictCase cases[] = {
		{"one time-out", {{IO, AC_ERR_TIMEOUT, 10 * m}}, 10 * m, 0},
		{"two dubious time-outs in 5 min",
		 {{IO | DUB, AC_ERR_TIMEOUT, 10 * m}, {IO | DUB, AC_ERR_TIMEOUT, 12 * m}},
		 13 * m,
		 ATA_EH_SPDN_SPEED_DOWN | ATA_EH_SPDN_FALLBACK_TO_PIO | ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_KEEP_ERRORS},
		{"two dubious time-outs, first older than 5 min",
		 {{IO | DUB, AC_ERR_TIMEOUT, 5 * m}, {IO | DUB, AC_ERR_TIMEOUT, 12 * m}}, 13 * m, 0},
		{"newest entry verified: older dubious ones count as verified",
		 {{IO | DUB, AC_ERR_TIMEOUT, 10 * m}, {IO | DUB, AC_ERR_TIMEOUT, 11 * m}, {IO, AC_ERR_TIMEOUT, 12 * m}},
		 13 * m, 0},
		{"two dubious unknown device errors",
		 {{IO | DUB, AC_ERR_DEV, 10 * m}, {IO | DUB, AC_ERR_DEV, 11 * m}}, 12 * m,
		 ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_KEEP_ERRORS},
		{"four verified ATA bus errors in 10 min",
		 {{0, AC_ERR_ATA_BUS, 10 * m}, {0, AC_ERR_ATA_BUS, 12 * m}, {0, AC_ERR_ATA_BUS, 14 * m},
		  {0, AC_ERR_ATA_BUS, 16 * m}},
		 17 * m, ATA_EH_SPDN_SPEED_DOWN},
		{"three ATA bus errors: not yet",
		 {{0, AC_ERR_ATA_BUS, 10 * m}, {0, AC_ERR_ATA_BUS, 12 * m}, {0, AC_ERR_ATA_BUS, 14 * m}}, 17 * m, 0},
		{"four time-outs in 10 min",
		 {{IO, AC_ERR_TIMEOUT, 10 * m}, {IO, AC_ERR_TIMEOUT, 11 * m}, {IO, AC_ERR_TIMEOUT, 12 * m},
		  {IO, AC_ERR_TIMEOUT, 13 * m}},
		 19 * m, ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_SPEED_DOWN},
		{"seven errors in 5 min fall back to PIO",
		 {{IO, AC_ERR_DEV, 10 * m}, {IO, AC_ERR_DEV, 10 * m}, {IO, AC_ERR_DEV, 10 * m}, {IO, AC_ERR_DEV, 10 * m},
		  {IO, AC_ERR_DEV, 11 * m}, {IO, AC_ERR_DEV, 11 * m}, {IO, AC_ERR_DEV, 11 * m}},
		 12 * m, ATA_EH_SPDN_FALLBACK_TO_PIO | ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_SPEED_DOWN},
		{"six unknown device errors in 10 min: queuing off only",
		 {{IO, AC_ERR_DEV, 3 * m}, {IO, AC_ERR_DEV, 3 * m}, {IO, AC_ERR_DEV, 3 * m}, {IO, AC_ERR_DEV, 4 * m},
		  {IO, AC_ERR_DEV, 4 * m}, {IO, AC_ERR_DEV, 4 * m}},
		 12 * m, ATA_EH_SPDN_NCQ_OFF},
		{"seven unknown device errors in 10 min slow the link",
		 {{IO, AC_ERR_DEV, 3 * m}, {IO, AC_ERR_DEV, 3 * m}, {IO, AC_ERR_DEV, 3 * m}, {IO, AC_ERR_DEV, 4 * m},
		  {IO, AC_ERR_DEV, 4 * m}, {IO, AC_ERR_DEV, 4 * m}, {IO, AC_ERR_DEV, 4 * m}},
		 12 * m, ATA_EH_SPDN_NCQ_OFF | ATA_EH_SPDN_SPEED_DOWN},
		{"media errors never count",
		 {{IO, AC_ERR_DEV | AC_ERR_MEDIA, 10 * m}, {IO, AC_ERR_DEV | AC_ERR_MEDIA, 10 * m},
		  {IO, AC_ERR_DEV | AC_ERR_MEDIA, 10 * m}, {IO, AC_ERR_DEV | AC_ERR_MEDIA, 10 * m},
		  {IO, AC_ERR_DEV | AC_ERR_MEDIA, 10 * m}},
		 11 * m, 0},
	};
	for (const VerdictCase &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh ring for each case, or errors of earlier rows would count towards this verdict.
		ata_ering ering = {};
		for (const Ev &e : c.history)
			if (e.err_mask)
				ata_ering_record(&ering, e.eflags, e.err_mask, e.at);
		EXPECT_EQ(ata_eh_speed_down_verdict(&ering, c.now), c.verdict);
	}
}

TEST(AtaEh, RingWrapsAndWalksNewestFirst)
{
	ata_ering ering = {};
	// The err_mask doubles as a serial number here. Three records more than the ring holds push
	// out 1, 2 and 3, so 4 is the oldest left and ATA_ERING_SIZE + 3 the newest.
	for (unsigned int i = 1; i <= ATA_ERING_SIZE + 3; i++)
		ata_ering_record(&ering, 0, i, i);
	std::vector<unsigned int> seen;
	// The lambda captures nothing so that it can convert to a plain function pointer; the vector
	// travels through arg instead. Returning 0 lets the walk go on to the next entry.
	ata_ering_map(
		&ering,
		[](ata_ering_entry *e, void *arg) {
			static_cast<std::vector<unsigned int> *>(arg)->push_back(e->err_mask);
			return 0;
		},
		&seen);
	// This has to be an ASSERT: front() and back() below are undefined on an empty vector.
	ASSERT_EQ(seen.size(), (size_t)ATA_ERING_SIZE);
	EXPECT_EQ(seen.front(), ATA_ERING_SIZE + 3u);
	EXPECT_EQ(seen.back(), 4u);
	EXPECT_EQ(ata_ering_top(&ering)->err_mask, ATA_ERING_SIZE + 3u);
	ata_ering_clear(&ering);
	EXPECT_EQ(ata_ering_top(&ering), nullptr);
}

// The status and error register bytes as the device left them, the device class, and the error
// classes and recovery action they must lead to.
struct TfCase {
	u8 status, error;
	unsigned int dev_class;
	unsigned int err_mask, action;
};

TEST(AtaEh, ResultTaskfileAnalysis)
{
	// Status is judged before the error register: busy, DRQ left set or a missing ready bit gives
	// an HSM violation alone, as 0x01 shows, where the error bit is set too but AC_ERR_DEV is not
	// reported. With 0x51 the error bits refine AC_ERR_DEV: 0x84 holds ICRC (0x80) and ABRT
	// (0x04), and the ICRC bit adds AC_ERR_ATA_BUS and asks for a reset.
	const TfCase cases[] = {
		{0x50, 0x00, ATA_DEV_ATA, 0, 0},
		{0xd0, 0x00, ATA_DEV_ATA, AC_ERR_HSM, ATA_EH_RESET},	/* busy */
		{0x58, 0x00, ATA_DEV_ATA, AC_ERR_HSM, ATA_EH_RESET},	/* DRQ left set */
		{0x01, 0x00, ATA_DEV_ATA, AC_ERR_HSM, ATA_EH_RESET},	/* not ready */
		{0x51, 0x40, ATA_DEV_ATA, AC_ERR_DEV | AC_ERR_MEDIA, 0},
		{0x51, 0x10, ATA_DEV_ATA, AC_ERR_DEV | AC_ERR_INVALID, 0},
		{0x51, 0x84, ATA_DEV_ATA, AC_ERR_DEV | AC_ERR_ATA_BUS, ATA_EH_RESET},
		{0x71, 0x04, ATA_DEV_ATA, AC_ERR_DEV, 0},
		{0x51, 0x40, ATA_DEV_ATAPI, AC_ERR_DEV, 0},	/* packet devices explain through sense */
	};
	for (const TfCase &c : cases) {
		// The casts make the stream print numbers; a u8 would come out as a character.
		SCOPED_TRACE(testing::Message() << std::hex << (int)c.status << "/" << (int)c.error);
		unsigned int err_mask = 0;
		EXPECT_EQ(ata_eh_analyze_tf_regs(c.status, c.error, c.dev_class, &err_mask), c.action);
		EXPECT_EQ(err_mask, c.err_mask);
	}
}

TEST(AtaEh, SErrorAnalysis)
{
	// Classes add up when several bits are set, as the last row shows with its bus error and HSM
	// violation. The two low bits are the recovered errors, which lead to neither an error class
	// nor an action.
	const struct {
		u32 serror;
		unsigned int err_mask, action, hotplugged;
	} cases[] = {
		{0x1 | 0x2, 0, 0, 0},
		{SERR_DATA, AC_ERR_ATA_BUS, ATA_EH_RESET, 0},
		{SERR_PERSISTENT, AC_ERR_ATA_BUS, ATA_EH_RESET, 0},
		{SERR_PROTOCOL, AC_ERR_HSM, ATA_EH_RESET, 0},
		{SERR_INTERNAL, AC_ERR_SYSTEM, ATA_EH_RESET, 0},
		{SERR_PHYRDY_CHG, AC_ERR_ATA_BUS, 0xe, 1},
		{SERR_DEV_XCHG | SERR_PROTOCOL, AC_ERR_ATA_BUS | AC_ERR_HSM, 0xe, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.serror);
		// hp starts at a value no row expects, so the rows wanting 0 also prove that the function
		// writes the flag when there was no hotplug.
		unsigned int err_mask = 0, hp = 7;
		EXPECT_EQ(ata_eh_analyze_serror_bits(c.serror, &err_mask, &hp), c.action);
		EXPECT_EQ(err_mask, c.err_mask);
		EXPECT_EQ(hp, c.hotplugged);
	}
}

TEST(AtaEh, NcqErrorLog)
{
	u8 log[512] = {};
	// Byte 0 carries the tag, bytes 2 and 3 status and error, 4 to 7 the LBA and device, 8 to 10
	// the previous LBA bytes, 12 and 13 the two count bytes. Nearly all values differ, so a
	// mixed-up offset shows.
	log[0] = 5;
	log[2] = 0x41;
	log[3] = 0x40;
	log[4] = 0x11, log[5] = 0x22, log[6] = 0x33, log[7] = 0x40;
	log[8] = 0x44, log[9] = 0x55, log[10] = 0x66, log[12] = 8, log[13] = 1;
	// The last byte makes all 512 bytes add up to 0 modulo 256. Here the first 511 sum to 564,
	// which is 0x34 in a u8, so byte 511 becomes 0xcc.
	u8 sum = 0;
	for (int i = 0; i < 511; i++)
		sum += log[i];
	log[511] = (u8)-sum;
	// 99 is neither the expected tag nor a good checksum result, so an output left unwritten fails
	// the checks.
	unsigned int tag = 99, csum = 99;
	ata_taskfile tf;
	ASSERT_EQ(ata_ncq_log_decode(log, &tag, &tf, &csum), 0);
	EXPECT_EQ(csum, 0u);
	EXPECT_EQ(tag, 5u);
	EXPECT_EQ(tf.command, 0x41);
	EXPECT_EQ(tf.feature, 0x40);
	EXPECT_EQ(tf.lba_low, 0x11);
	EXPECT_EQ(tf.lba_high, 0x33);
	EXPECT_EQ(tf.device, 0x40);
	EXPECT_EQ(tf.prev_lba_low, 0x44);
	EXPECT_EQ(tf.prev_lba_high, 0x66);
	EXPECT_EQ(tf.count, 8);
	EXPECT_EQ(tf.prev_count, 1);
	EXPECT_EQ(tf.flags, 0x13ul);

	// Byte 100 was 0, so the flip raises the total from 0 to 1 modulo 256.
	log[100] ^= 1;	/* a bad checksum is reported but the log is still used */
	ASSERT_EQ(ata_ncq_log_decode(log, &tag, &tf, &csum), 0);
	EXPECT_NE(csum, 0u);
	// The tag bits still say 5, so the refusal comes from the top bit; the checksum, already
	// wrong, did not stop the previous call.
	log[0] = 0x80 | 5;	/* not a queued command */
	EXPECT_EQ(ata_ncq_log_decode(log, &tag, &tf, &csum), -ENOENT);
}

TEST(AtaEh, ReportTexts)
{
	// The paired masks pin the order of precedence: each row but the last two sets a second class
	// that must lose, for instance a time-out beside an ATA bus error.
	const struct {
		unsigned int err_mask;
		const char *name;
	} names[] = {
		{AC_ERR_HOST_BUS | AC_ERR_DEV, "host bus error"}, {AC_ERR_ATA_BUS | AC_ERR_TIMEOUT, "ATA bus error"},
		{AC_ERR_TIMEOUT | AC_ERR_HSM, "timeout"},	 {AC_ERR_HSM | AC_ERR_SYSTEM, "HSM violation"},
		{AC_ERR_SYSTEM | AC_ERR_MEDIA, "internal error"}, {AC_ERR_MEDIA | AC_ERR_DEV, "media error"},
		{AC_ERR_INVALID | AC_ERR_DEV, "invalid argument"}, {AC_ERR_DEV, "device error"},
		{AC_ERR_OTHER, "unknown error"},
	};
	for (const auto &n : names)
		EXPECT_STREQ(ata_err_string(n.err_mask), n.name);

	EXPECT_STREQ(ata_get_cmd_descript(0x60), "READ FPDMA QUEUED");
	EXPECT_STREQ(ata_get_cmd_descript(0x00), "NOP");
	EXPECT_STREQ(ata_get_cmd_descript(0x10), "RECALIBRATE");
	// An opcode without a name gives a null pointer, not a placeholder text, so a caller must test
	// before printing.
	EXPECT_EQ(ata_get_cmd_descript(0x01), nullptr);

	char buf[256];
	// Names follow ascending bit order. This value has bits 8, 21 and 26 set; the next one sets
	// bits 0, 1, 8 to 11 and 16 to 26, which makes the 17 names expected.
	ata_eh_serror_desc(buf, sizeof(buf), 0x00200100 | (1u << 26));
	EXPECT_STREQ(buf, "SError: { UnrecovData BadCRC DevExch }\n");
	ata_eh_serror_desc(buf, sizeof(buf), 0x07ff0f03);
	EXPECT_STREQ(buf, "SError: { RecovData RecovComm UnrecovData Persist Proto HostInt PHYRdyChg PHYInt "
			  "CommWake 10B8B Dispar BadCRC Handshk LinkSeq TrStaTrns UnrecFIS DevExch }\n");

	// Busy hides the other bits: 0xd9 also has DRDY, DRQ and ERR set, yet only Busy is printed. A
	// status with no named bit, such as 0x10, gives no line at all.
	const struct {
		u8 status;
		const char *text;
	} st[] = {{0x51, "status: { DRDY ERR }\n"}, {0xd9, "status: { Busy }\n"}, {0x28, "status: { DF DRQ }\n"},
		  {0x10, ""}};
	for (const auto &s : st) {
		// Clears the text of the previous row, which could otherwise remain when nothing is to be
		// printed.
		buf[0] = 0;
		ata_eh_status_desc(buf, sizeof(buf), s.status);
		EXPECT_STREQ(buf, s.text);
	}
	buf[0] = 0;
	// For a packet command the error register is not spelled out, though 0x44 would name bits for
	// other commands; 0xd4 below splits into 0x80, 0x40, 0x10 and 0x04.
	EXPECT_EQ(ata_eh_error_desc(buf, sizeof(buf), ATA_CMD_PACKET, 0x44), 0);
	EXPECT_STREQ(buf, "");
	ata_eh_error_desc(buf, sizeof(buf), 0x60, 0xd4);
	EXPECT_STREQ(buf, "error: { ICRC UNC IDNF ABRT }\n");
}

TEST(AtaEh, ResetLadder)
{
	// One time limit per try, closed by an all-ones end marker that the loop checks too, hence the
	// <=. Raising ATA_EH_RESET_TRIES needs more entries here, or the loop reads past the array.
	const unsigned long want[] = {10000, 10000, 35000, 5000, ~0UL};
	for (int i = 0; i <= ATA_EH_RESET_TRIES; i++)
		EXPECT_EQ(ata_eh_reset_timeouts[i], want[i]);
}

} // namespace

namespace {

TEST(AtaEh, FailedCommandLine)
{
	ata_queued_cmd qc = {};
	qc.tag = 5;
	// Printed as command/feature:count:LBA low:mid:high, then the previous values in the same
	// order, then the device. So feature 8 appears as the 08 after 60/, and prev_count 0x28 as the
	// second byte of the next group. Designated initializers must keep the order of the fields.
	qc.tf = {.flags = 0, .protocol = ATA_PROT_NCQ, .ctl = 0, .prev_feature = 0, .prev_count = 0x28,
		 .prev_lba_low = 0, .prev_lba_mid = 0, .prev_lba_high = 0, .feature = 8, .count = 0,
		 .lba_low = 0x34, .lba_mid = 0x08, .lba_high = 0, .device = 0x40, .command = 0x60};
	qc.result_tf.command = 0x41;
	qc.result_tf.feature = 0x40;
	qc.result_tf.device = 0x40;
	qc.dma_dir = DMA_FROM_DEVICE;
	qc.nbytes = 4096;
	// The three bits together print as Emask 0x409, while the text in brackets names only the
	// media error, which outranks the plain device error.
	qc.err_mask = AC_ERR_DEV | AC_ERR_MEDIA | AC_ERR_NCQ;
	char buf[512];
	ata_eh_qc_desc(buf, sizeof(buf), &qc);
	EXPECT_STREQ(buf, "cmd 60/08:00:34:08:00/00:28:00:00:00/40 tag 5 ncq 4096 in\n"
			  "         res 41/40:00:00:00:00/00:00:00:00:00/40 Emask 0x409 (media error) <F>\n");

	// Starting again from zero drops the tag, size and result of the first command. With no data
	// to move, the line ends after the tag.
	qc = {};
	qc.tf.protocol = ATAPI_PROT_NODATA;
	qc.tf.command = ATA_CMD_PACKET;
	qc.cdb[0] = 0x00;
	// Byte 8 opens the second half of the 16 CDB bytes, so the value shows where the wider gap
	// falls.
	qc.cdb[8] = 0xab;
	qc.dma_dir = DMA_NONE;
	qc.err_mask = AC_ERR_DEV;
	qc.result_tf.command = 0x51;
	qc.result_tf.feature = 0x60;
	ata_eh_qc_desc(buf, sizeof(buf), &qc);
	EXPECT_STREQ(buf, "cmd a0/00:00:00:00:00/00:00:00:00:00/00 tag 0\n"
			  "         cdb 00 00 00 00 00 00 00 00  ab 00 00 00 00 00 00 00\n"
			  "         res 51/60:00:00:00:00/00:00:00:00:00/00 Emask 0x1 (device error)\n");

	// SCSI's command printer names a SCSI command's CDB; the line leaves it out.
	alignas(8) unsigned char scmd_store[64];
	// Only a non-null pointer is needed. The storage is never filled in, so the report has nothing
	// valid to read through it.
	qc.scsicmd = reinterpret_cast<scsi_cmnd *>(scmd_store);
	ata_eh_qc_desc(buf, sizeof(buf), &qc);
	EXPECT_STREQ(buf, "cmd a0/00:00:00:00:00/00:00:00:00:00/00 tag 0\n"
			  "         res 51/60:00:00:00:00/00:00:00:00:00/00 Emask 0x1 (device error)\n");
}

} // namespace

namespace {

// A scripted link: the answers of successive resets, a clock that moves
// only when reset or sleep say so.
struct ScriptedLink {
	// One return code per reset, used in turn. There must be at least as many as the ladder makes
	// tries, since sl_reset indexes without a check.
	std::vector<int> answers;
	unsigned int reset_ms;	/* what one reset takes */
	// Advances by one per millisecond. Starting above 0 tells an absolute deadline from a
	// duration: 11000 at clock 1000 is a budget of 10000.
	unsigned long clock = 1000;
	std::vector<unsigned long> budgets;	/* deadline - start of each try */
	std::vector<unsigned int> sleeps;
	int freezes = 0;
	// Number of resets already made when the speed was lowered, or -1 if it never was.
	int lowered_before_try = -1;
	size_t tries = 0;
};

int sl_reset(void *arg, unsigned long deadline)
{
	auto *l = static_cast<ScriptedLink *>(arg);
	// The budget must be taken before the clock moves on, or it would come out short by reset_ms.
	l->budgets.push_back(deadline - l->clock);
	l->clock += l->reset_ms;
	return l->answers[l->tries++];
}
unsigned long sl_now(void *arg) { return static_cast<ScriptedLink *>(arg)->clock; }
void sl_sleep(void *arg, unsigned int ms)
{
	auto *l = static_cast<ScriptedLink *>(arg);
	l->sleeps.push_back(ms);
	l->clock += ms;
}
void sl_freeze(void *arg) { static_cast<ScriptedLink *>(arg)->freezes++; }
void sl_lower(void *arg)
{
	auto *l = static_cast<ScriptedLink *>(arg);
	l->lowered_before_try = (int)l->tries;
}
constexpr ata_reset_ladder_ops sl_ops = {
	.reset = sl_reset, .now = sl_now, .sleep = sl_sleep, .freeze = sl_freeze, .lower_speed = sl_lower};

TEST(AtaEh, ResetLadderSteps)
{
	// After a failed try the ladder sleeps out the rest of its budget: a 300 ms reset out of 10000
	// leaves 9700. A reset of 12000 ms has overrun it, so there is no sleep. When all four tries
	// fail, the last answer is returned, nothing follows the last try, and the speed is lowered
	// after three resets, just before the fourth.
	const struct {
		const char *name;
		std::vector<int> answers;
		unsigned int reset_ms;
		int rc;
		std::vector<unsigned long> budgets;
		std::vector<unsigned int> sleeps;
		int lowered_before_try;
	} cases[] = {
		{"first try works", {0}, 300, 0, {10000}, {}, -1},
		{"second try works", {-EIO, 0}, 300, 0, {10000, 10000}, {9700}, -1},
		{"every try fails", {-EIO, -EIO, -ENODEV, -EBUSY}, 1000, -EBUSY, {10000, 10000, 35000, 5000},
		 {9000, 9000, 34000}, 3},
		{"a try that used up its time does not sleep", {-EIO, 0}, 12000, 0, {10000, 10000}, {}, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ScriptedLink l;
		l.answers = c.answers;
		l.reset_ms = c.reset_ms;
		EXPECT_EQ(ata_eh_reset_ladder(1, &sl_ops, &l), c.rc);
		EXPECT_EQ(l.tries, c.answers.size());
		EXPECT_EQ(l.budgets, c.budgets);
		EXPECT_EQ(l.sleeps, c.sleeps);
		// The port is frozen once between two tries, so four tries give three freezes and a
		// first-time success none.
		EXPECT_EQ(l.freezes, (int)c.answers.size() - 1);
		EXPECT_EQ(l.lowered_before_try, c.lowered_before_try);
	}
}

} // namespace

namespace {

TEST(AtaEh, FailedCommandAutopsy)
{
	const unsigned long IO = ATA_QCFLAG_IO, SENSE = ATA_QCFLAG_SENSE_VALID;
	// The link's error classes are merged into the command's before the final choice. In the CRC
	// row, error 0xc0 has both ICRC and UNC set, but the bus error leaves no device or media class
	// behind. Valid sense empties the mask although status 0x51 reports an error. Retry is refused
	// only in the two rows where a non-I/O command failed with nothing but device or
	// invalid-argument classes.
	const struct {
		const char *name;
		unsigned int link_err;
		unsigned int dev_class;
		unsigned long flags;
		unsigned int err_mask;
		u8 status, error;
		unsigned int want_err, action;
		bool retry;
	} cases[] = {
		{"media error on a read", 0, ATA_DEV_ATA, IO, 0, 0x51, 0x40, AC_ERR_DEV | AC_ERR_MEDIA, 0, true},
		{"SET FEATURES rejected", 0, ATA_DEV_ATA, 0, 0, 0x51, 0x04, AC_ERR_DEV, 0, false},
		{"IDNF on a non-I/O command", 0, ATA_DEV_ATA, 0, 0, 0x51, 0x10, AC_ERR_DEV | AC_ERR_INVALID, 0, false},
		/* the reset for a time-out is the link's default action, not the command's */
		{"time-out on a non-I/O command", AC_ERR_TIMEOUT, ATA_DEV_ATA, 0, 0, 0x50, 0, AC_ERR_TIMEOUT, 0, true},
		{"CRC error drops the device's classes", 0, ATA_DEV_ATA, IO, 0, 0x51, 0xc0, AC_ERR_ATA_BUS, ATA_EH_RESET,
		 true},
		{"other goes when a real class is known", AC_ERR_OTHER, ATA_DEV_ATA, IO, 0, 0xd0, 0, AC_ERR_HSM,
		 ATA_EH_RESET, true},
		{"other alone stays", AC_ERR_OTHER, ATA_DEV_ATA, 0, 0, 0x50, 0, AC_ERR_OTHER, 0, true},
		{"packet command with its sense", 0, ATA_DEV_ATAPI, SENSE, 0, 0x51, 0x50, 0, 0, true},
		{"NCQ log already named the command", 0, ATA_DEV_ATA, IO, AC_ERR_DEV | AC_ERR_NCQ, 0x41, 0x40,
		 AC_ERR_DEV | AC_ERR_NCQ | AC_ERR_MEDIA, 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Both values are updated in place by the call, so each row is copied first; the flags
		// come back with the retry decision added.
		unsigned long flags = c.flags;
		unsigned int err_mask = c.err_mask;
		EXPECT_EQ(ata_eh_classify_failed_qc(c.link_err, c.dev_class, &flags, &err_mask, c.status, c.error),
			  c.action);
		EXPECT_EQ(err_mask, c.want_err);
		EXPECT_EQ(!!(flags & ATA_QCFLAG_RETRY), c.retry);
	}
}

} // namespace
