// The log lines for results, status bytes and sense: names from the
// tables, the range texts with their number, and the fall-backs.
#include <gtest/gtest.h>
#include <string>
#include "host_support.h"
#include "vorix/blkdev.h"
#include "vorix/genhd.h"
#include "vorix/scsi.h"
#include "vorix/scsi_cmnd.h"
#include "vorix/scsi_device.h"
#include "vorix/scsi_eh.h"

int scsi_logging_level;
extern "C" {
const char *dev_name(const device *) { return "0:0:0:0"; }
const char *dev_driver_string(const device *) { return "sd"; }
}

namespace {
// The captured log with its level marks but not the continuation marks:
// only the first part of each line carries a level.
std::string log_levels()
{
	std::string s = host_log_take(), out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s.compare(i, 3, "<c>") == 0) {
			i += 2;
			continue;
		}
		out += s[i];
	}
	return out;
}

// The captured log without the level and continuation marks.
std::string log_text()
{
	std::string s = host_log_take(), out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '<' && i + 2 < s.size() && s[i + 2] == '>' && (isdigit(s[i + 1]) || s[i + 1] == 'c')) {
			i += 2;
			continue;
		}
		out += s[i];
	}
	return out;
}

TEST(ScsiPrint, Result)
{
	(void)host_log_take();
	struct Case {
		int result;
		const char *text;
	};
	static const Case cases[] = {
		{0x00080002, "Result: hostbyte=DID_RESET driverbyte=DRIVER_OK\n"},
		{0x28000000, "Result: hostbyte=DID_OK driverbyte=invalid\n"},
		{0x08100000, "Result: hostbyte=invalid driverbyte=DRIVER_SENSE\n"},
		{0x040f0000, "Result: hostbyte=DID_TRANSPORT_FAILFAST driverbyte=DRIVER_ERROR\n"},
	};
	for (const Case &c : cases) {
		scsi_show_result(c.result);
		EXPECT_EQ(log_text(), c.text);
	}
}

TEST(ScsiPrint, ExtdSense)
{
	(void)host_log_take();
	struct Case {
		u8 asc, ascq;
		const char *text;
	};
	static const Case cases[] = {
		{0x40, 0x85, "Add. Sense: Diagnostic failure on component (85)\n"},
		{0x40, 0x12, "Add. Sense: Ram failure (12)\n"},
		{0x3a, 0x00, "Add. Sense: Medium not present\n"},
		{0x81, 0x02, "<<vendor>> ASC=0x81 ASCQ=0x2\n"},
		{0x05, 0x90, "ASC=0x5 <<vendor>> ASCQ=0x90\n"},
		{0x05, 0x07, "ASC=0x5 ASCQ=0x7\n"},
		{0x28, 0x00, "Add. Sense: Not ready to ready change, medium may have changed\n"},
		{0x5d, 0x00, "Add. Sense: Failure prediction threshold exceeded\n"},
		{0x5d, 0x13, "Add. Sense: Hardware impending failure seek error rate too high\n"},
		{0x5d, 0x6c, "Add. Sense: Firmware impending failure drive calibration retry count\n"},
		{0x5d, 0xff, "Add. Sense: Failure prediction threshold exceeded (false)\n"},
		{0x74, 0x79, "Add. Sense: Security conflict in translated device\n"},
		{0x00, 0x00, "Add. Sense: No additional sense information\n"},
		{0x04, 0x02, "Add. Sense: Logical unit not ready, initializing command required\n"},
		{0x3b, 0x10, "ASC=0x3b ASCQ=0x10\n"},
		{0x5d, 0x1d, "ASC=0x5d ASCQ=0x1d\n"},
		{0x74, 0x7a, "ASC=0x74 ASCQ=0x7a\n"},
	};
	for (const Case &c : cases) {
		scsi_show_extd_sense(c.asc, c.ascq);
		EXPECT_EQ(log_text(), c.text);
	}
	// Every assigned code outside the numbered ranges has its own text, and
	// no unassigned one has any.
	int named = 0;
	for (unsigned int asc = 0; asc < 0x80; asc++)
		for (unsigned int ascq = 0; ascq < 0x100; ascq++)
			if (asc != 0x40 && asc != 0x41 && asc != 0x42 && asc != 0x4d && asc != 0x70 &&
			    scsi_extd_sense_format((u8)asc, (u8)ascq))
				named++;
	EXPECT_EQ(named, 620);
}

TEST(ScsiPrint, SenseHeaderAndStatus)
{
	(void)host_log_take();
	scsi_sense_hdr h = {};
	h.response_code = 0x71;
	h.sense_key = 6;
	h.asc = 0x29;
	scsi_print_sense_hdr("sda", &h);
	EXPECT_EQ(log_text(), "sda: Sense Key : Unit Attention [deferred] \n"
			      "sda: Add. Sense: Power on, reset, or bus device reset occurred\n");
	h.response_code = 0x72;
	h.sense_key = 15;
	scsi_show_sense_hdr(&h);
	EXPECT_EQ(log_text(), "Sense Key : 0xf [current] [descriptor]\n");
	scsi_print_status(0x28);
	EXPECT_EQ(log_text(), "Task set Full");
	scsi_print_status(0x06);
	EXPECT_EQ(log_text(), "Unknown status");
}

std::string opcode_name(std::initializer_list<u8> bytes, int cdb_len)
{
	u8 cdb[32] = {};
	std::copy(bytes.begin(), bytes.end(), cdb);
	print_opcode_name(cdb, cdb_len);
	return log_levels();
}

TEST(ScsiPrint, OpcodeNames)
{
	(void)host_log_take();
	struct Case {
		std::initializer_list<u8> cdb;
		int cdb_len;
		const char *text;
	};
	static const Case cases[] = {
		{{0x00}, 6, "Test Unit Ready"},
		{{0x07}, 6, "Reasssign Blocks"},
		{{0x28}, 10, "Read(10)"},
		{{0x5f}, 10, "Persistent reserve out"},
		{{0x85}, 16, "ATA command pass through(16)"},
		{{0xa1}, 12, "ATA command pass through(12)/Blank"},
		{{0xbf}, 12, "Volume set (out), Send DVD structure"},
		{{0x02}, 6, "cdb[0]=0x2 (reserved)"},
		{{0x9d}, 16, "cdb[0]=0x9d (reserved)"},
		{{0xc0}, 6, "cdb[0]=0xc0 (vendor)"},
		{{0xff}, 6, "cdb[0]=0xff (vendor)"},
		// Service actions in the low five bits of byte 1.
		{{0x9e, 0x10}, 16, "Read capacity(16)"},
		{{0x9e, 0xf2}, 16, "Get LBA status"},
		{{0x9e, 0x05}, 16, "cdb[0]=0x9e, sa=0x5"},
		{{0x9f, 0x1f}, 16, "Notify data transfer device(16)"},
		{{0xa3, 0x0a}, 12, "Report target port groups"},
		{{0xa3, 0x06}, 12, "cdb[0]=0xa3, sa=0x6"},
		{{0xa4, 0x06}, 12, "Set identifying information"},
		{{0xab, 0x01}, 12, "Read media serial number"},
		{{0xab, 0x02}, 12, "cdb[0]=0xab, sa=0x2"},
		{{0xa9, 0x03}, 12, "cdb[0]=0xa9, sa=0x3"},
		// Variable length: byte 7 + 8 bytes, the service action in bytes 8-9.
		{{0x7f, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x09}, 0, "cdb[0]=0x7f, sa=0x9"},
		{{0x7f, 0, 0, 0, 0, 0, 0, 0x18, 0x12, 0x34}, 32, "cdb[0]=0x7f, sa=0x1234"},
		{{0x7f, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x09}, 16, "cdb[0]=0x7f, sa=0x9, in_cdb_len=32, ext_len=16"},
		{{0x7f, 0, 0, 0, 0, 0, 0, 0x01}, 0, "short variable length command, len=9 ext_len=0"},
		{{0x7f, 0, 0, 0, 0, 0, 0, 0x00}, 8, "short variable length command, len=8 ext_len=8"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(opcode_name(c.cdb, c.cdb_len), c.text);
}

TEST(ScsiPrint, OpcodeNamesCoverTheTable)
{
	(void)host_log_take();
	int reserved = 0;
	for (int op = 0; op < 0xc0; op++) {
		std::string name = opcode_name({(u8)op}, 0);
		EXPECT_FALSE(name.empty()) << op;
		reserved += name.find("(reserved)") != std::string::npos;
	}
	// 54 opcodes have no name; 0xab among them is named by service action.
	EXPECT_EQ(reserved, 53);
}

TEST(ScsiPrint, RawCommand)
{
	(void)host_log_take();
	struct Case {
		std::initializer_list<u8> cdb;
		const char *text;
	};
	static const Case cases[] = {
		{{0x28, 0, 0, 0, 0x10, 0, 0, 0, 0x08, 0}, "Read(10) 28 00 00 00 10 00 00 00 08 00\n"},
		{{0x12, 0, 0, 0, 0x24, 0}, "Inquiry 12 00 00 00 24 00\n"},
		{{0x88}, "Read(16) 88 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"},
		{{0xa0}, "Report luns a0 00 00 00 00 00 00 00 00 00 00 00\n"},
		{{0xe0}, "cdb[0]=0xe0 (vendor) e0 00 00 00 00 00 00 00 00 00\n"},
		{{0x7f, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x03},
		 "cdb[0]=0x7f, sa=0x3 7f 00 00 00 00 00 00 02 00 03\n"},
	};
	for (const Case &c : cases) {
		u8 cdb[32] = {};
		std::copy(c.cdb.begin(), c.cdb.end(), cdb);
		__scsi_print_command(cdb);
		EXPECT_EQ(log_levels(), c.text);
	}
}

struct Cmd {
	scsi_device sdev = {};
	gendisk disk = {};
	request rq = {};
	scsi_cmnd cmd = {};
	Cmd(bool with_disk)
	{
		strcpy(disk.disk_name, "sda");
		rq.rq_disk = &disk;
		cmd.device = &sdev;
		cmd.sense_buffer = cmd.sense_store;
		cmd.request = with_disk ? &rq : nullptr;
	}
};

TEST(ScsiPrint, Command)
{
	(void)host_log_take();
	Cmd a(false), b(true);
	a.cmd.cmd_len = 6;
	scsi_print_command(&a.cmd);
	EXPECT_EQ(log_levels(), "<6>sd 0:0:0:0: CDB: Test Unit Ready: 00 00 00 00 00 00\n");
	const u8 rc16[16] = {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0};
	memcpy(b.cmd.cmnd, rc16, sizeof(rc16));
	b.cmd.cmd_len = 16;
	scsi_print_command(&b.cmd);
	EXPECT_EQ(log_levels(),
		  "<6>sd 0:0:0:0: [sda] CDB: Read capacity(16): 9e 10 00 00 00 00 00 00 00 00 00 00 00 20 00 00\n");
	b.cmd.result = 0x00080002;
	scsi_print_result(&b.cmd);
	EXPECT_EQ(log_levels(), "<6>sd 0:0:0:0: [sda] Result: hostbyte=DID_RESET driverbyte=DRIVER_OK\n");
	a.cmd.result = 0x28070000;
	scsi_print_result(&a.cmd);
	EXPECT_EQ(log_levels(), "<6>sd 0:0:0:0: Result: hostbyte=DID_ERROR driverbyte=invalid\n");
}

// The midlayer's trace of a command as the logging fields ask: sending at
// queueing level 2, and completion at level 1 only when something went
// wrong, at 2 always, with the sense after a CHECK CONDITION.
TEST(ScsiPrint, CommandTrace)
{
	(void)host_log_take();
	Cmd c(true);
	const u8 rd10[10] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 8, 0};
	memcpy(c.cmd.cmnd, rd10, sizeof(rd10));
	c.cmd.cmd_len = 10;
	const char *cdb = "<6>sd 0:0:0:0: [sda] CDB: Read(10): 28 00 00 00 00 10 00 00 08 00\n";
	struct {
		const char *name;
		int level, result, disposition;
		bool send;
		std::string done;
	} rows[] = {
		{"logging off", 0, 0, SUCCESS, false, ""},
		{"queueing level 1", 1 << 9, 0, SUCCESS, false, ""},
		{"queueing level 2", 2 << 9, 0, SUCCESS, true, ""},
		{"completion level 1, success", 1 << 12, 0, SUCCESS, false, ""},
		{"completion level 1, retry", 1 << 12, 0, NEEDS_RETRY, false,
		 std::string("<6>sd 0:0:0:0: [sda] Done: RETRY\n<6>sd 0:0:0:0: [sda] Result: hostbyte=DID_OK "
			     "driverbyte=DRIVER_OK\n") + cdb},
		{"completion level 2, success", 2 << 12, 0, SUCCESS, false,
		 std::string("<6>sd 0:0:0:0: [sda] Done: SUCCESS\n<6>sd 0:0:0:0: [sda] Result: hostbyte=DID_OK "
			     "driverbyte=DRIVER_OK\n") + cdb},
		{"completion level 2, time-out", 2 << 12, DID_TIME_OUT << 16, TIMEOUT_ERROR, false,
		 std::string("<6>sd 0:0:0:0: [sda] Done: TIMEOUT\n<6>sd 0:0:0:0: [sda] Result: hostbyte=DID_TIME_OUT "
			     "driverbyte=DRIVER_OK\n") + cdb},
		{"completion level 2, unknown", 2 << 12, 0, 0x1234, false,
		 std::string("<6>sd 0:0:0:0: [sda] Done: UNKNOWN\n<6>sd 0:0:0:0: [sda] Result: hostbyte=DID_OK "
			     "driverbyte=DRIVER_OK\n") + cdb},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		scsi_logging_level = r.level;
		c.cmd.result = r.result;
		scsi_log_send(&c.cmd);
		EXPECT_EQ(log_levels(), r.send ? std::string("<6>sd 0:0:0:0: [sda] Send: \n") + cdb : "");
		scsi_log_completion(&c.cmd, r.disposition);
		EXPECT_EQ(log_levels(), r.done);
	}
	// CHECK CONDITION: the sense follows.
	scsi_logging_level = 2 << 12;
	c.cmd.result = (DRIVER_SENSE << 24) | 0x02;
	memset(c.cmd.sense_buffer, 0, SCSI_SENSE_BUFFERSIZE);
	c.cmd.sense_buffer[0] = 0x70;
	c.cmd.sense_buffer[2] = 0x03;
	c.cmd.sense_buffer[7] = 10;
	c.cmd.sense_buffer[12] = 0x11;
	scsi_log_completion(&c.cmd, SUCCESS);
	std::string log = log_text();
	EXPECT_NE(log.find("Done: SUCCESS\n"), std::string::npos) << log;
	EXPECT_NE(log.find("Sense Key : Medium Error [current] \n"), std::string::npos) << log;
	EXPECT_NE(log.find("Add. Sense: Unrecovered read error\n"), std::string::npos) << log;
	scsi_logging_level = 0;
}

TEST(ScsiPrint, Sense)
{
	(void)host_log_take();
	struct Case {
		std::initializer_list<u8> sense;
		const char *text;
	};
	static const Case cases[] = {
		// Fixed format with the information field and the three marks.
		{{0xf0, 0, 0x23, 0x00, 0x01, 0x02, 0x03, 0x0a, 0, 0, 0, 0, 0x11, 0x00},
		 "<6>sdb: Sense Key : Medium Error [current] \n"
		 "Info fld=0x10203, ILI\n"
		 "<6>sdb: Add. Sense: Unrecovered read error\n"},
		{{0x71, 0, 0xc0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x00, 0x00},
		 "<6>sdb: Sense Key : No Sense [deferred] \n"
		 "FMK, EOM\n"
		 "<6>sdb: Add. Sense: No additional sense information\n"},
		{{0x70, 0, 0x06, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0x00},
		 "<6>sdb: Sense Key : Unit Attention [current] \n"
		 "<6>sdb: Add. Sense: Power on, reset, or bus device reset occurred\n"},
		// Descriptor format: the descriptors in hex, 16 bytes to a line.
		{{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0x0c, 0x00, 0x0a, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
		 "<6>sdb: Sense Key : Illegal Request [current] [descriptor]\n"
		 "Descriptor sense data with sense descriptors (in hex):\n"
		 "<6>        72 05 24 00 00 00 00 0c 00 0a 80 00 00 00 00 00 \n"
		 "<6>        00 00 12 34 \n"
		 "<6>sdb: Add. Sense: Invalid field in cdb\n"},
		// An additional length beyond what was delivered: only the delivered bytes.
		{{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0xff, 0x00, 0x0a, 0x80, 0},
		 "<6>sdb: Sense Key : Illegal Request [current] [descriptor]\n"
		 "Descriptor sense data with sense descriptors (in hex):\n"
		 "<6>        72 05 24 00 00 00 00 ff 00 0a 80 00 \n"
		 "<6>sdb: Add. Sense: Invalid field in cdb\n"},
		{{0x73, 0x02, 0x3a, 0x00, 0, 0, 0, 0x00},
		 "<6>sdb: Sense Key : Not Ready [deferred] [descriptor]\n"
		 "<6>sdb: Add. Sense: Medium not present\n"},
		// Neither format: the first bytes in hex, then an empty header.
		{{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11},
		 "<6>sdb: Unrecognized sense data (in hex):\n"
		 "<6>        00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"
		 "<6>        10 11 \n"
		 "Sense Key : No Sense [current] \n"
		 "<6>sdb: Add. Sense: No additional sense information\n"},
	};
	for (const Case &c : cases) {
		u8 buf[SCSI_SENSE_BUFFERSIZE] = {};
		std::copy(c.sense.begin(), c.sense.end(), buf);
		__scsi_print_sense("sdb", buf, (int)c.sense.size());
		EXPECT_EQ(log_levels(), c.text);
	}
	// Fixed sense cut short before the information field: the bytes past
	// the delivered length are never read as one.
	u8 cut[SCSI_SENSE_BUFFERSIZE];
	memset(cut, 0xaa, sizeof(cut));
	cut[0] = 0xf0;
	cut[1] = 0;
	cut[2] = 0x03;
	cut[3] = 0x01;
	__scsi_print_sense("sdb", cut, 5);
	std::string short_log = log_levels();
	EXPECT_NE(short_log.find("Sense Key : Medium Error [current] \n"), std::string::npos) << short_log;
	EXPECT_EQ(short_log.find("Info fld"), std::string::npos) << short_log;
	EXPECT_EQ(short_log.find("aa"), std::string::npos) << short_log;
	// Unrecognised data is shown up to 32 bytes.
	u8 junk[40];
	memset(junk, 0x5a, sizeof(junk));
	__scsi_print_sense("sdb", junk, sizeof(junk));
	std::string text = log_levels();
	std::string row = "<6>        " + std::string(16 * 3, ' ');
	for (int i = 0; i < 16; i++)
		row.replace(11 + 3 * i, 2, "5a");
	EXPECT_EQ(text.substr(0, text.find("Sense Key")),
		  "<6>sdb: Unrecognized sense data (in hex):\n" + row + "\n" + row + "\n");
}

TEST(ScsiPrint, CommandSense)
{
	(void)host_log_take();
	Cmd c(true);
	scsi_build_sense_buffer(0, c.cmd.sense_buffer, 0x03, 0x11, 0x04);
	scsi_print_sense("sd", &c.cmd);
	EXPECT_EQ(log_levels(), "<6>sd 0:0:0:0: [sda] Sense Key : Medium Error [current] \n"
				"<6>sd 0:0:0:0: [sda] Add. Sense: Unrecovered read error - auto reallocate failed\n");
	scsi_sense_hdr h = {};
	h.response_code = 0x70;
	h.sense_key = 5;
	h.asc = 0x20;
	c.cmd.request = nullptr;
	scsi_cmd_print_sense_hdr(&c.cmd, "Read Capacity(16)", &h);
	EXPECT_EQ(log_levels(), "<6>sd 0:0:0:0: Read Capacity(16): Sense Key : Illegal Request [current] \n"
				"<6>sd 0:0:0:0: Read Capacity(16): Add. Sense: Invalid command operation code\n");
}
} // namespace
