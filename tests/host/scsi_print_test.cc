// The log lines for results, status bytes and sense: names from the
// tables, the range texts with their number, and the fall-backs.
#include <gtest/gtest.h>
#include <string>
#include "host_support.h"
#include "vorix/scsi.h"
#include "vorix/scsi_eh.h"

namespace {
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
	};
	for (const Case &c : cases) {
		scsi_show_extd_sense(c.asc, c.ascq);
		EXPECT_EQ(log_text(), c.text);
	}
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
} // namespace
