// The DMI scan over a fake BIOS area: the entry point found by its anchor
// and checksum, fields taken from the first structure that has them, the
// shared blank text, string number 0 as the empty text, devices saved
// once and only when enabled, a structure whose strings run off the table
// not decoded, row matching and the firmware's date forms.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/firmware/dmi_date.h"
#include "vorix/dmi.h"

namespace {
unsigned char bios[0x10000];
std::vector<unsigned char> table;
constexpr unsigned long TABLE_PHYS = 0x7000000;
int structures;

void add(std::initializer_list<unsigned char> formatted, std::initializer_list<const char *> strings)
{
	table.insert(table.end(), formatted);
	for (const char *s : strings)
		table.insert(table.end(), s, s + strlen(s) + 1);
	if (strings.size() == 0)
		table.push_back(0);
	table.push_back(0);
	structures++;
}

void build_firmware()
{
	add({0, 9, 0, 0, 1, 2, 0, 0, 3}, {"Firm", "1.0", "03/15/08"});
	add({1, 8, 1, 0, 1, 2, 0, 3}, {"Dell Inc.", "        Blank", "SER123"});
	add({1, 8, 2, 0, 1, 2, 3, 0}, {"Other", "Second", "v9"});
	add({2, 9, 3, 0, 1, 2, 0, 0, 0}, {"Board Co", "B1"});
	add({3, 9, 4, 0, 1, 0x83, 0, 0, 0}, {"Chassis Co"});
	add({10, 10, 5, 0, 0x83, 1, 0x05, 2, 0x83, 1}, {"VGA", "NIC"});
	add({11, 5, 6, 0, 2}, {"oem one", "oem two"});
	// Its strings never end inside the table: not decoded.
	table.insert(table.end(), {2, 9, 7, 0, 1, 0, 0, 0, 0, 'X'});
	structures++;

	unsigned char *ep = bios + 0x100;
	memcpy(ep, "_DMI_", 5);
	ep[6] = (unsigned char)table.size();
	ep[7] = (unsigned char)(table.size() >> 8);
	memcpy(ep + 8, &TABLE_PHYS, 4);
	ep[12] = (unsigned char)structures;
	ep[14] = 0x24;
	unsigned char sum = 0;
	for (int i = 0; i < 15; i++)
		sum = (unsigned char)(sum + ep[i]);
	ep[5] = (unsigned char)(0x100 - sum);
	// A bad checksum earlier in the area is passed over.
	memcpy(bios + 0x10, "_DMI_", 5);
}
}  // namespace

extern "C" void *early_ioremap(unsigned long phys, unsigned long size)
{
	if (phys == 0xF0000)
		return bios;
	return phys == TABLE_PHYS ? table.data() : nullptr;
}
extern "C" void early_iounmap(void *, unsigned long) {}

class DmiScan : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		build_firmware();
		dmi_scan_machine();
	}
};

TEST_F(DmiScan, FieldsComeFromTheFirstStructure)
{
	ASSERT_EQ(dmi_available, 1);
	static const struct {
		int field;
		const char *want;
	} cases[] = {
		{DMI_BIOS_VENDOR, "Firm"},	   {DMI_BIOS_VERSION, "1.0"}, {DMI_BIOS_DATE, "03/15/08"},
		{DMI_SYS_VENDOR, "Dell Inc."},	   {DMI_PRODUCT_NAME, "        "}, {DMI_PRODUCT_SERIAL, "SER123"},
		{DMI_BOARD_VENDOR, "Board Co"},	   {DMI_BOARD_NAME, "B1"}, {DMI_CHASSIS_VENDOR, "Chassis Co"},
		{DMI_CHASSIS_TYPE, "3"},
	};
	for (const auto &c : cases) {
		const char *got = dmi_get_system_info(c.field);
		ASSERT_NE(got, nullptr) << c.field;
		EXPECT_STREQ(got, c.want) << c.field;
	}
	// A zero string number is the empty text: the second type 1's version
	// does not replace it.
	EXPECT_STREQ(dmi_get_system_info(DMI_PRODUCT_VERSION), "");
	EXPECT_STREQ(dmi_get_system_info(DMI_BOARD_SERIAL), "");
	// A structure too short for the UUID leaves it absent.
	EXPECT_EQ(dmi_get_system_info(DMI_PRODUCT_UUID), nullptr);
}

TEST_F(DmiScan, DevicesAreSavedOnceAndOnlyWhenEnabled)
{
	const dmi_device *vga = dmi_find_device(3, "VGA", nullptr);
	ASSERT_NE(vga, nullptr);
	EXPECT_EQ(dmi_find_device(3, "VGA", vga), nullptr);
	EXPECT_EQ(dmi_find_device(5, nullptr, nullptr), nullptr);
	int oem = 0;
	for (const dmi_device *d = nullptr; (d = dmi_find_device(DMI_DEV_TYPE_OEM_STRING, nullptr, d));)
		oem++;
	EXPECT_EQ(oem, 2);
}

TEST_F(DmiScan, RowsMatchBySubstringAndCallbacksStopTheWalk)
{
	static int calls;
	auto cb = [](const dmi_system_id *) -> int { return ++calls; };
	dmi_system_id rows[] = {
		{cb, "dell", {DMI_MATCH(DMI_SYS_VENDOR, "Dell")}, nullptr},
		{cb, "board", {DMI_MATCH(DMI_BOARD_NAME, "B1")}, nullptr},
		{},
	};
	EXPECT_EQ(dmi_check_system(rows), 1);
	EXPECT_EQ(calls, 1);
	dmi_system_id absent[] = {{nullptr, "absent", {DMI_MATCH(DMI_PRODUCT_UUID, "")}, nullptr}, {}};
	EXPECT_EQ(dmi_check_system(absent), 0);
	EXPECT_EQ(dmi_first_match(rows), &rows[0]);
	EXPECT_FALSE(dmi_match(DMI_SYS_VENDOR, "Dell"));
	EXPECT_TRUE(dmi_match(DMI_SYS_VENDOR, "Dell Inc."));
	EXPECT_TRUE(dmi_match(DMI_PRODUCT_UUID, nullptr));
	EXPECT_FALSE(dmi_match(DMI_BOARD_SERIAL, nullptr));
	EXPECT_TRUE(dmi_match(DMI_BOARD_SERIAL, ""));
	EXPECT_EQ(dmi_name_in_vendors("Board"), 1);
	EXPECT_EQ(dmi_name_in_serial("ER1"), 1);
	EXPECT_EQ(dmi_name_in_serial("nope"), 0);
}

TEST(DmiDate, Forms)
{
	static const struct {
		const char *text;
		int y, m, d;
	} cases[] = {
		{"03/15/08", 2008, 3, 15}, {"12/31/1999", 1999, 12, 31}, {"07/2003", 2003, 7, 0},
		{"13/01/99", 1999, 0, 0},  {"96", 0, 0, 0},		 {"01/32/2001", 2001, 1, 0},
		{"/95", 2095, 0, 0},	   {"1/1/123456", 0, 1, 1},
	};
	for (const auto &c : cases) {
		int y = -1, m = -1, d = -1;
		dmi_parse_date(c.text, &y, &m, &d);
		EXPECT_EQ(y, c.y) << c.text;
		EXPECT_EQ(m, c.m) << c.text;
		EXPECT_EQ(d, c.d) << c.text;
	}
}

TEST_F(DmiScan, DateOfAField)
{
	int y, m, d;
	EXPECT_TRUE(dmi_get_date(DMI_BIOS_DATE, &y, &m, &d));
	EXPECT_EQ(y * 10000 + m * 100 + d, 20080315);
	EXPECT_FALSE(dmi_get_date(DMI_PRODUCT_UUID, &y, nullptr, nullptr));
	EXPECT_EQ(y, 0);
}
