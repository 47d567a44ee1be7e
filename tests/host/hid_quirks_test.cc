// The USB HID quirk table: static rows (the last matching one wins), the
// vendor range that skips report reads, and dynamic entries from the
// "quirks" parameter, which replace static rows and each other.
#include <gtest/gtest.h>
#define __KERNEL__ 1
#include "host_support.h"
#include "vorix/hid.h"
#include "drivers/hid/usbhid/usbhid.h"

extern "C" int hid_debug;
int hid_debug;

namespace {

TEST(hid_quirks, static_rows_and_the_vendor_range)
{
	const struct {
		u16 vendor, product;
		u32 quirks;
	} table[] = {
		{0x06d6, 0x0025, HID_QUIRK_BAD_PAD_RANGE},
		{0x078b, 0x0020, HID_QUIRK_BAD_PAD_RANGE | HID_QUIRK_INPUT_PER_REPORT},
		{0x0810, 0x0001, HID_QUIRK_INPUT_PER_REPORT | HID_QUIRK_NO_OUTPUT_MAPPING},
		{0x0925, 0x8866, HID_QUIRK_NO_GET_REPORT | HID_QUIRK_INPUT_PER_REPORT | HID_QUIRK_NO_OUTPUT_MAPPING},
		{0x15a4, 0x9016, HID_QUIRK_FIX_FULLSPEED_INTERVAL},
		{0x1c4f, 0x0002, HID_QUIRK_SKIP_REPORT_INIT},
		{0x0404, 0x0300, HID_QUIRK_SKIP_REPORT_INIT},
		{0x0404, 0x0350, HID_QUIRK_SKIP_REPORT_INIT},
		{0x0404, 0x03ff, HID_QUIRK_SKIP_REPORT_INIT},
		{0x0404, 0x0400, 0},
		{0x0627, 0x0001, 0},
	};
	for (const auto &t : table)
		EXPECT_EQ(usbhid_lookup_quirk(t.vendor, t.product), t.quirks) << std::hex << t.vendor << ":" << t.product;
}

TEST(hid_quirks, parameter_strings_add_and_replace_entries)
{
	char good[] = "0x046d:0xc077:0x8";
	char bare[] = "046d:c078:8";
	char over[] = "0x06d6:0x0025:0x40";
	char again[] = "0x046d:0xc077:0x20";
	char zero[] = "0x0000:0x1234:0x8";
	char *params[] = {good, bare, over, zero};
	(void)host_log_take();
	EXPECT_EQ(usbhid_quirks_init(params, 4), 0);
	std::string log = host_log_take();
	EXPECT_NE(log.find("Could not parse HID quirk module param 046d:c078:8"), std::string::npos);
	EXPECT_NE(log.find("Could not parse HID quirk module param 0x0000:0x1234:0x8"), std::string::npos);
	EXPECT_EQ(usbhid_lookup_quirk(0x046d, 0xc077), HID_QUIRK_NO_GET_REPORT);
	EXPECT_EQ(usbhid_lookup_quirk(0x046d, 0xc078), 0u);
	// A dynamic entry takes precedence over the static row.
	EXPECT_EQ(usbhid_lookup_quirk(0x06d6, 0x0025), HID_QUIRK_INPUT_PER_REPORT);
	char *more[] = {again};
	EXPECT_EQ(usbhid_quirks_init(more, 1), 0);
	EXPECT_EQ(usbhid_lookup_quirk(0x046d, 0xc077), HID_QUIRK_BAD_PAD_RANGE);
	usbhid_quirks_exit();
	EXPECT_EQ(usbhid_lookup_quirk(0x046d, 0xc077), 0u);
	EXPECT_EQ(usbhid_lookup_quirk(0x06d6, 0x0025), HID_QUIRK_BAD_PAD_RANGE);
}

// A full-speed bInterval in frames on a high-speed bus: eight microframes
// per frame, rounded down to a power of two, as its 1-based exponent.
TEST(hid_quirks, fullspeed_interval_becomes_a_microframe_exponent)
{
	const struct {
		int binterval, exponent;
	} table[] = {{1, 4}, {2, 5}, {8, 7}, {10, 7}, {16, 8}, {255, 11}};
	for (const auto &t : table)
		EXPECT_EQ(usbhid_fix_fullspeed_interval(t.binterval), t.exponent) << t.binterval;
}

}  // namespace
