// Sense data read in fixed and descriptor format (short and lying
// buffers included), the disposition of finished commands by host byte,
// status and sense, the recovery ladder's rung order over a fake host
// driver, and the command filter.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include "host_support.h"
#include "vorix/blkdev.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"
#include "vorix/scsi_host.h"
#include "drivers/scsi/scsi_priv.h"
#include "drivers/scsi/sg_filter.h"

namespace {

// Each row decodes one raw buffer and compares the response code, key, ASC and ASCQ. In fixed
// format they sit at bytes 0, 2, 12 and 13, in descriptor format at bytes 0 to 3.
TEST(ScsiSense, NormalizeBothFormatsAndBadBuffers)
{
	struct {
		const char *name;
		u8 buf[32];
		// The length handed to the decoder, which may be less than what the buffer holds. In the
		// row cut at 8 bytes, 0x3a does sit at byte 12, but the expected ASC is 0 because byte 12
		// lies past the length.
		int len;
		int valid;
		// The expected response code has bit 7 masked off, so 0xf0 in the buffer is reported as
		// 0x70.
		u8 rc, key, asc, ascq;
	} cases[] = {
		{"fixed", {0x70, 0, 0x03, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x11, 0x04}, 18, 1, 0x70, 3, 0x11, 0x04},
		{"fixed with valid bit", {0xf0, 0, 0x05, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x24, 0}, 18, 1, 0x70, 5, 0x24, 0},
		{"deferred fixed", {0x71, 0, 0x06, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0}, 18, 1, 0x71, 6, 0x29, 0},
		{"descriptor", {0x72, 0x04, 0x44, 0x01, 0, 0, 0, 0}, 8, 1, 0x72, 4, 0x44, 1},
		// The additional length says the ASC is missing: it must not be read.
		{"fixed, length lies short", {0x70, 0, 0x03, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x11, 0x04}, 18, 1, 0x70, 3, 0, 0},
		{"fixed cut at 8 bytes", {0x70, 0, 0x02, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x3a, 0}, 8, 1, 0x70, 2, 0, 0},
		{"not sense", {0x00, 0, 0x05}, 18, 0, 0, 0, 0, 0},
		{"response code 0x60", {0x60, 0, 0x05}, 18, 0, 0, 0, 0, 0},
	};
	for (auto &c : cases) {
		scsi_sense_hdr h;
		// The header starts as garbage so that an expected zero, such as the ASC of a short
		// buffer, must really have been stored by the call.
		memset(&h, 0xaa, sizeof(h));
		EXPECT_EQ(scsi_normalize_sense(c.buf, c.len, &h), c.valid) << c.name;
		if (!c.valid)
			continue;
		EXPECT_EQ(h.response_code, c.rc) << c.name;
		EXPECT_EQ(h.sense_key, c.key) << c.name;
		EXPECT_EQ(h.asc, c.asc) << c.name;
		EXPECT_EQ(h.ascq, c.ascq) << c.name;
	}
	// Both pointers are null while the length still says 18, so the call has to return 0 without
	// following either one.
	EXPECT_EQ(scsi_normalize_sense(nullptr, 18, nullptr), 0);
}

TEST(ScsiSense, InformationFieldAndDescriptors)
{
	// 0xf0 is response code 0x70 with the valid bit set. Bytes 3 to 6 are the information field,
	// big-endian: 00 01 02 03 gives 0x010203.
	u8 fixed[18] = {0xf0, 0, 0x03, 0x00, 0x01, 0x02, 0x03, 0x0a};
	u64 info = 0;
	EXPECT_EQ(scsi_get_sense_info_fld(fixed, 18, &info), 1);
	EXPECT_EQ(info, 0x010203u);
	// The field is unsigned: its top bit does not spread into the upper half.
	fixed[3] = 0x80, fixed[4] = fixed[5] = fixed[6] = 0;
	// Put together in a signed int, 0x80 << 24 would be negative and widen to 0xffffffff80000000
	// in the 64-bit result.
	EXPECT_EQ(scsi_get_sense_info_fld(fixed, 18, &info), 1);
	EXPECT_EQ(info, 0x80000000u);
	fixed[0] = 0x70;	/* no valid bit: no information */
	EXPECT_EQ(scsi_get_sense_info_fld(fixed, 18, &info), 0);

	// Byte 7 gives 20 bytes of descriptors after the 8-byte header. The first has type 2 and
	// length 6, so it fills bytes 8 to 15. The second has type 0 and length 10, fills bytes 16 to
	// 27, and carries its 64-bit information value in its last 8 bytes.
	u8 desc[32] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 20,
		       0x02, 0x06, 0, 0, 0, 0, 0, 0,			/* another descriptor first */
		       0x00, 0x0a, 0x80, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
	// The search steps over the first descriptor by its own length: 8 + 2 + 6 = 16.
	EXPECT_EQ(scsi_sense_desc_find(desc, 32, 0), desc + 16);
	EXPECT_EQ(scsi_sense_desc_find(desc, 32, 5), nullptr);
	EXPECT_EQ(scsi_get_sense_info_fld(desc, 32, &info), 1);
	EXPECT_EQ(info, 0x12345678u);
	// The response code is the whole byte: with bit 7 set it is not descriptor sense.
	for (u8 code : {0xf2, 0xf3}) {
		desc[0] = code;
		EXPECT_EQ(scsi_sense_desc_find(desc, 32, 0), nullptr) << (int)code;
		EXPECT_EQ(scsi_get_sense_info_fld(desc, 32, &info), 0) << (int)code;
	}
	desc[0] = 0x73;
	EXPECT_EQ(scsi_sense_desc_find(desc, 32, 0), desc + 16);
	desc[0] = 0x72;
	// A descriptor claiming to run past the buffer is not returned.
	desc[17] = 0x40;
	// With length 0x40 the descriptor would end at 16 + 2 + 64 = 82, far beyond the 32 bytes
	// given.
	EXPECT_EQ(scsi_sense_desc_find(desc, 32, 0), nullptr);

	u8 built[SCSI_SENSE_BUFFERSIZE] = {};
	// A first argument of 0 asks for fixed format. Byte 7 then holds 10, the count of bytes after
	// the first 8, for 18 in all.
	scsi_build_sense_buffer(0, built, ILLEGAL_REQUEST, 0x24, 0);
	EXPECT_EQ(built[0], 0x70);
	EXPECT_EQ(built[2], ILLEGAL_REQUEST);
	EXPECT_EQ(built[7], 0x0a);
	EXPECT_EQ(built[12], 0x24);
	// The same buffer is reused without clearing, so bytes of the fixed layout may remain further
	// on. The checks below stay within the four bytes of the descriptor header.
	scsi_build_sense_buffer(1, built, MEDIUM_ERROR, 0x11, 0x04);
	EXPECT_EQ(built[0], 0x72);
	EXPECT_EQ(built[1], MEDIUM_ERROR);
	EXPECT_EQ(built[2], 0x11);
	EXPECT_EQ(built[3], 0x04);
	EXPECT_STREQ(scsi_sense_key_string(MEDIUM_ERROR), "Medium Error");
	EXPECT_STREQ(scsi_extd_sense_format(0x11, 0x00), "Unrecovered read error");
}

// A zeroed host, device and command wired to each other. The command points into its own fixture
// and the destructor frees the host, so a fixture must not be copied: the copy would point into
// the old one and free the same host twice.
struct Fixture {
	Scsi_Host &host = *(Scsi_Host *)calloc(1, sizeof(Scsi_Host));
	scsi_device sdev;
	scsi_cmnd cmd;
	~Fixture() { free(&host); }
	Fixture()
	{
		// The clearing has to come before the assignments below, or it would wipe the links they
		// set up.
		memset(&sdev, 0, sizeof(sdev));
		memset(&cmd, 0, sizeof(cmd));
		spin_lock_init(&host.default_lock);
		// The host is zeroed memory, so without this line anything that locks through host_lock
		// would follow a null pointer.
		host.host_lock = &host.default_lock;
		sdev.host = &host;
		sdev.sdev_state = SDEV_RUNNING;
		cmd.device = &sdev;
		cmd.sense_buffer = cmd.sense_store;
		cmd.cmd_len = 10;
		cmd.cmnd[0] = READ_10;
	}
	// Writes current sense in fixed format, response code 0x70, through the command's buffer
	// pointer. A test that wants deferred sense changes byte 0 afterwards.
	void sense(u8 key, u8 asc, u8 ascq = 0) { scsi_build_sense_buffer(0, cmd.sense_buffer, key, asc, ascq); }
};

TEST(ScsiDisposition, ByHostByteStatusAndSense)
{
	enum { NONE = 0 };
	struct {
		const char *name;
		// The status is in the low byte, the message byte in bits 8 to 15 and the host byte from
		// bit 16, hence the shifts in the rows.
		int result;
		u8 key, asc, ascq;	/* sense when key or asc is set */
		// The retry limit; the command's own count starts at 0. Rows that expect a retry or
		// requeue with 0 allowed show outcomes that do not depend on tries being left.
		int allowed;
		u8 opcode;
		// SUCCESS means the command is finished and goes back to its issuer, not that it worked: a
		// missing device and a medium error both end this way.
		int want;
	} cases[] = {
		{"good", 0, 0, 0, 0, 0, READ_10, SUCCESS},
		{"no connect", DID_NO_CONNECT << 16, 0, 0, 0, 5, READ_10, SUCCESS},
		{"bus busy, retries left", DID_BUS_BUSY << 16, 0, 0, 0, 5, READ_10, NEEDS_RETRY},
		{"bus busy, none left", DID_BUS_BUSY << 16, 0, 0, 0, 0, READ_10, SUCCESS},
		{"time out on a read", DID_TIME_OUT << 16, 0, 0, 0, 5, READ_10, FAILED},
		{"time out on inquiry", DID_TIME_OUT << 16, 0, 0, 0, 5, INQUIRY, SUCCESS},
		{"requeue", DID_REQUEUE << 16, 0, 0, 0, 0, READ_10, ADD_TO_MLQUEUE},
		{"immediate retry", DID_IMM_RETRY << 16, 0, 0, 0, 0, READ_10, NEEDS_RETRY},
		{"unknown host byte", 0x20 << 16, 0, 0, 0, 5, READ_10, FAILED},
		{"message byte", 0x01 << 8, 0, 0, 0, 5, READ_10, FAILED},
		{"busy", SAM_STAT_BUSY, 0, 0, 0, 0, READ_10, ADD_TO_MLQUEUE},
		{"task set full", SAM_STAT_TASK_SET_FULL, 0, 0, 0, 0, READ_10, ADD_TO_MLQUEUE},
		{"reservation conflict", SAM_STAT_RESERVATION_CONFLICT, 0, 0, 0, 5, READ_10, SUCCESS},
		{"check without sense", SAM_STAT_CHECK_CONDITION, 0, 0, 0, 5, READ_10, FAILED},
		{"medium error, unrecovered", SAM_STAT_CHECK_CONDITION, MEDIUM_ERROR, 0x11, 0, 5, READ_10, SUCCESS},
		{"medium error, no address mark", SAM_STAT_CHECK_CONDITION, MEDIUM_ERROR, 0x13, 0, 5, READ_10, SUCCESS},
		{"medium error, record not found", SAM_STAT_CHECK_CONDITION, MEDIUM_ERROR, 0x14, 0, 5, READ_10, SUCCESS},
		{"medium error, other", SAM_STAT_CHECK_CONDITION, MEDIUM_ERROR, 0x0c, 0, 5, READ_10, NEEDS_RETRY},
		{"becoming ready", SAM_STAT_CHECK_CONDITION, NOT_READY, 0x04, 0x01, 5, READ_10, NEEDS_RETRY},
		{"becoming ready, no retries", SAM_STAT_CHECK_CONDITION, NOT_READY, 0x04, 0x01, 0, READ_10, SUCCESS},
		{"illegal request", SAM_STAT_CHECK_CONDITION, ILLEGAL_REQUEST, 0x20, 0, 5, READ_10, SUCCESS},
		{"aborted, parity", SAM_STAT_CHECK_CONDITION, ABORTED_COMMAND, 0x47, 0, 5, READ_10, NEEDS_RETRY},
		{"aborted, guard", SAM_STAT_CHECK_CONDITION, ABORTED_COMMAND, 0x10, 0, 5, READ_10, SUCCESS},
		{"hardware error", SAM_STAT_CHECK_CONDITION, HARDWARE_ERROR, 0, 0, 5, READ_10, SUCCESS},
	};
	for (auto &c : cases) {
		Fixture f;
		f.cmd.result = c.result;
		f.cmd.allowed = c.allowed;
		f.cmd.cmnd[0] = c.opcode;
		// When key and ASC are both 0 the sense buffer stays all zero, which is not valid sense.
		// The "check without sense" row relies on this to get FAILED.
		if (c.key || c.asc)
			f.sense(c.key, c.asc, c.ascq);
		(void)host_log_take();
		EXPECT_EQ(scsi_decide_disposition(&f.cmd), c.want) << c.name;
		// Comparing the two truth values checks both directions: the conflict row must log the
		// message and the other rows must not.
		EXPECT_EQ(host_log_take().find("sd 0:0:0:0: reservation conflict\n") != std::string::npos,
			  c.result == SAM_STAT_RESERVATION_CONFLICT)
			<< c.name;
	}
}

// Retries end once the command has outlived all its tries' time-outs.
TEST(ScsiDisposition, FinishedWhenOutOfTime)
{
	// The limit is (allowed + 1) times the time-out of one try. With 2 retries of 30 s that is 90
	// s: an age of exactly 90 s is still in time, one tick more is not.
	const struct {
		const char *name;
		int disposition, allowed;
		unsigned long age;
		int want;
	} cases[] = {
		{"retry in time", NEEDS_RETRY, 2, 3 * 30 * HZ, NEEDS_RETRY},
		{"retry out of time", NEEDS_RETRY, 2, 3 * 30 * HZ + 1, SUCCESS},
		{"recovery out of time", FAILED, 0, 30 * HZ + 1, SUCCESS},
		{"requeue out of time", ADD_TO_MLQUEUE, 5, 6 * 30 * HZ + 5, SUCCESS},
		{"done stays done", SUCCESS, 0, 100 * 30 * HZ, SUCCESS},
	};
	for (const auto &c : cases) {
		Fixture f;
		f.cmd.allowed = c.allowed;
		f.cmd.timeout_per_command = 30 * HZ;
		// A start other than 0 shows that age is counted from allocation. Taking the current time
		// as the age would make the first row 1000 ticks too late.
		f.cmd.jiffies_at_alloc = 1000;
		(void)host_log_take();
		EXPECT_EQ(scsi_disposition_in_time(&f.cmd, c.disposition, 1000 + c.age), c.want) << c.name;
		std::string log = host_log_take();
		// A command that was already finished must not be logged as timed out, however old it is,
		// so the last row expects silence.
		bool timed_out = c.disposition != SUCCESS && c.want == SUCCESS;
		// The seconds logged are the limit, not the real age: the requeue row is 5 ticks over and
		// still prints 180s.
		EXPECT_EQ(log.find("sd 0:0:0:0: timing out command, waited " + std::to_string((c.allowed + 1) * 30) + "s\n") !=
				  std::string::npos,
			  timed_out)
			<< c.name << ": " << log;
	}
}

TEST(ScsiDisposition, DeviceStateAndFlags)
{
	Fixture f;
	// On a running device this result gives FAILED for a read, as the table above shows, so the
	// SUCCESS answers below come from the device state.
	f.cmd.result = DID_TIME_OUT << 16;
	f.sdev.sdev_state = SDEV_OFFLINE;
	(void)host_log_take();
	scsi_logging_level = 6;	/* error recovery above 5 */
	EXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
	// The level is global. It has to be back at 0 before the deleted device is tried, since that
	// part expects an empty log.
	scsi_logging_level = 0;
	EXPECT_NE(host_log_take().find("scsi_decide_disposition: device offline - report as SUCCESS\n"),
		  std::string::npos);
	f.sdev.sdev_state = SDEV_DEL;
	EXPECT_EQ(scsi_decide_disposition(&f.cmd), SUCCESS);
	EXPECT_EQ(host_log_take(), "");	/* quiet at the default level */

	// A unit attention the device was told to expect is retried once.
	Fixture g;
	g.cmd.result = SAM_STAT_CHECK_CONDITION;
	g.cmd.allowed = 3;
	g.sense(UNIT_ATTENTION, 0x29);
	// The first decision uses up this flag. The second sees the same sense with the flag clear and
	// finishes the command, although 3 retries were allowed.
	g.sdev.expect_unit_attention = 1;
	EXPECT_EQ(scsi_decide_disposition(&g.cmd), NEEDS_RETRY);
	EXPECT_FALSE(g.sdev.expect_unit_attention);
	EXPECT_EQ(scsi_decide_disposition(&g.cmd), SUCCESS);

	// A barrier is retried for a unit attention or a not-ready unit that
	// an ordinary request would be failed for.
	for (u8 key : {UNIT_ATTENTION, NOT_READY}) {
		Fixture b;
		request rq = {};
		b.cmd.request = &rq;
		b.cmd.result = SAM_STAT_CHECK_CONDITION;
		b.cmd.allowed = 3;
		b.sense(key, 0x29);
		EXPECT_EQ(scsi_decide_disposition(&b.cmd), SUCCESS) << (int)key;
		// Clears any try counted by the first decision, so the barrier flag is the one difference
		// between the two calls.
		b.cmd.retries = 0;
		rq.cmd_flags = REQ_HARDBARRIER;
		EXPECT_EQ(scsi_decide_disposition(&b.cmd), NEEDS_RETRY) << (int)key;
	}

	// Fail-fast on the device: a check condition is not retried.
	Fixture h;
	h.cmd.result = SAM_STAT_CHECK_CONDITION;
	h.cmd.allowed = 3;
	// The same sense without this flag is the "becoming ready" row of the table, which is retried.
	h.cmd.fail_fast = REQ_FAILFAST_DEV;
	h.sense(NOT_READY, 0x04, 0x01);
	EXPECT_EQ(scsi_decide_disposition(&h.cmd), SUCCESS);

	// Deferred sense is retried whatever it says.
	Fixture d;
	d.cmd.result = SAM_STAT_CHECK_CONDITION;
	d.cmd.allowed = 1;
	d.sense(ILLEGAL_REQUEST, 0x20);
	// Turns current sense (0x70) into deferred sense (0x71). As current sense, this illegal
	// request would finish the command at once.
	d.cmd.sense_buffer[0] = 0x71;
	EXPECT_EQ(scsi_decide_disposition(&d.cmd), NEEDS_RETRY);
}

// What happens to the failed rest of a request, by its sense.
TEST(ScsiIoCompletion, ActionBySense)
{
	// Short names that keep the rows of the table readable.
	enum { FAIL = SCSI_IO_ACTION_FAIL, REPREP = SCSI_IO_ACTION_REPREP, RETRY = SCSI_IO_ACTION_RETRY,
	       DELAYED = SCSI_IO_ACTION_DELAYED_RETRY };
	struct {
		const char *name;
		int host_byte;
		int sense;	/* 0 none, 1 current, 2 deferred */
		u8 key, asc, ascq, opcode;
		bool rw10, removable;
		int want;
		// A null here means the call must store null, not that the text goes unchecked.
		const char *want_desc;
		// The device flags expected after the call. A refused 10-byte read or write clears
		// use_rw10 and asks for the command to be prepared again; once it is clear, the same sense
		// fails the request, so this cannot repeat forever.
		bool rw10_after, changed_after;
	} cases[] = {
		{"reset retries", DID_RESET, 1, MEDIUM_ERROR, 0x11, 0, READ_10, true, false, RETRY, nullptr, true, false},
		{"no sense", DID_OK, 0, 0, 0, 0, READ_10, true, false, FAIL, "Unhandled error code", true, false},
		{"deferred sense", DID_OK, 2, MEDIUM_ERROR, 0x11, 0, READ_10, true, false, FAIL, "Unhandled error code",
		 true, false},
		{"becoming ready", DID_OK, 1, NOT_READY, 0x04, 0x01, READ_10, true, false, DELAYED, nullptr, true, false},
		{"self test", DID_OK, 1, NOT_READY, 0x04, 0x09, READ_10, true, false, DELAYED, nullptr, true, false},
		{"start needed", DID_OK, 1, NOT_READY, 0x04, 0x02, READ_10, true, false, FAIL, "Device not ready", true,
		 false},
		{"no medium", DID_OK, 1, NOT_READY, 0x3a, 0x00, READ_10, true, false, FAIL, "Device not ready", true, false},
		{"read(10) unknown", DID_OK, 1, ILLEGAL_REQUEST, 0x20, 0x00, READ_10, true, false, REPREP, nullptr, false,
		 false},
		{"write(10) unknown", DID_OK, 1, ILLEGAL_REQUEST, 0x20, 0x00, WRITE_10, true, false, REPREP, nullptr, false,
		 false},
		{"6-byte already", DID_OK, 1, ILLEGAL_REQUEST, 0x20, 0x00, READ_10, false, false, FAIL, nullptr, false,
		 false},
		{"other opcode unknown", DID_OK, 1, ILLEGAL_REQUEST, 0x20, 0x00, 0x35, true, false, FAIL, nullptr, true,
		 false},
		{"host integrity", DID_OK, 1, ILLEGAL_REQUEST, 0x10, 0x01, READ_10, true, false, FAIL,
		 "Host Data Integrity Failure", true, false},
		{"bad field", DID_OK, 1, ILLEGAL_REQUEST, 0x24, 0x00, READ_10, true, false, FAIL, nullptr, true, false},
		{"media changed", DID_OK, 1, UNIT_ATTENTION, 0x28, 0x00, READ_10, true, true, FAIL, "Media Changed", true,
		 true},
		{"fixed disk attention", DID_OK, 1, UNIT_ATTENTION, 0x29, 0x00, READ_10, true, false, RETRY, nullptr, true,
		 false},
		{"target integrity", DID_OK, 1, ABORTED_COMMAND, 0x10, 0x03, READ_10, true, false, FAIL,
		 "Target Data Integrity Failure", true, false},
		{"aborted", DID_OK, 1, ABORTED_COMMAND, 0x00, 0x00, READ_10, true, false, FAIL, nullptr, true, false},
		{"volume overflow", DID_OK, 1, VOLUME_OVERFLOW, 0x00, 0x00, READ_10, true, false, FAIL, nullptr, true, false},
		{"medium error", DID_OK, 1, MEDIUM_ERROR, 0x11, 0x00, READ_10, true, false, FAIL, "Unhandled sense code",
		 true, false},
		{"hardware error", DID_OK, 1, HARDWARE_ERROR, 0x44, 0x00, READ_10, true, false, FAIL,
		 "Unhandled sense code", true, false},
	};
	for (auto &c : cases) {
		Fixture f;
		f.sdev.use_rw10 = c.rw10;
		f.sdev.removable = c.removable;
		f.cmd.cmnd[0] = c.opcode;
		// The status is a check condition in each row, even those without sense, so the
		// differences come from the host byte, the sense arguments, the opcode and the device
		// flags.
		f.cmd.result = c.host_byte << 16 | SAM_STAT_CHECK_CONDITION;
		scsi_sense_hdr sshdr = {};
		sshdr.response_code = c.sense == 2 ? 0x71 : 0x70;
		sshdr.sense_key = c.key;
		sshdr.asc = c.asc;
		sshdr.ascq = c.ascq;
		// A marker that must be overwritten: if the call left the description alone when it had
		// none to give, the null check below would fail.
		const char *desc = "untouched";
		// The sense state is passed as two flags, valid and deferred: 0 gives false and false, 1
		// gives true and false, 2 gives true and true.
		EXPECT_EQ(scsi_io_completion_action(&f.cmd, &sshdr, c.sense != 0, c.sense == 2, &desc), c.want) << c.name;
		if (c.want_desc) {
			EXPECT_STREQ(desc, c.want_desc) << c.name;
		} else {
			EXPECT_EQ(desc, nullptr) << c.name;
		}
		EXPECT_EQ(f.sdev.use_rw10 != 0, c.rw10_after) << c.name;
		EXPECT_EQ(f.sdev.changed != 0, c.changed_after) << c.name;
	}
}

// Commands fall into three classes: open to all, needing write access, and refused even with write
// access. Raw I/O permission lets the last class through, as FORMAT_UNIT shows without write
// access.
TEST(SgFilter, ReadsForAllWritesWithWriteAccessEverythingWithRawio)
{
	struct {
		u8 op;
		bool write_perm, rawio;
		int want;
	} cases[] = {
		{READ_10, false, false, 0},	 {INQUIRY, false, false, 0}, {WRITE_10, false, false, -EPERM},
		{WRITE_10, true, false, 0},	 {WRITE_16, true, false, 0}, {0xa1 /* pass-through */, true, false, -EPERM},
		{FORMAT_UNIT, true, false, -EPERM}, {FORMAT_UNIT, false, true, 0},
		{START_STOP, false, false, -EPERM}, {START_STOP, true, false, 0},
		{0x42 /* UNMAP */, false, false, -EPERM}, {0x42, true, false, 0},
	};
	for (auto &c : cases) {
		// Just the opcode is set and the other 15 bytes are zero, so the rows differ by opcode and
		// permissions alone.
		u8 cdb[16] = {c.op};
		// The cast makes a failure print the opcode as a number; a u8 would be streamed as a
		// character.
		EXPECT_EQ(sg_verify_command(cdb, c.write_perm, c.rawio), c.want) << "opcode " << int(c.op);
	}
}

}
