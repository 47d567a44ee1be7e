// The DMI scan over a table of malformed structures that ends right before
// an unmapped page: structures shorter than the offsets the decoder reads,
// string numbers past the set, a last structure that runs off the end, an
// entry point with an empty table and OEM strings that fill the pool. Any read past the table faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vorix/dmi.h"

namespace {
unsigned char bios[0x10000];
std::vector<unsigned char> table;
unsigned char *mapped;
constexpr unsigned long TABLE_PHYS = 0x7000000;

void add(std::initializer_list<unsigned char> formatted, std::initializer_list<const char *> strings)
{
	table.insert(table.end(), formatted);
	for (const char *s : strings)
		table.insert(table.end(), s, s + strlen(s) + 1);
	if (strings.size() == 0)
		table.push_back(0);
	table.push_back(0);
}

// The table's last byte sits just below a page that is not mapped.
unsigned char *guarded_copy(const std::vector<unsigned char> &t)
{
	long page = sysconf(_SC_PAGESIZE);
	size_t pages = (t.size() + page - 1) / page + 1;
	auto *area = (unsigned char *)mmap(nullptr, pages * page, PROT_READ | PROT_WRITE,
					   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (area == MAP_FAILED)
		return nullptr;
	unsigned char *guard = area + (pages - 1) * page;
	if (mprotect(guard, page, PROT_NONE))
		return nullptr;
	unsigned char *p = guard - t.size();
	if (!t.empty())
		memcpy(p, t.data(), t.size());
	return p;
}

void put_entry(unsigned char *ep, size_t len, int structures)
{
	memcpy(ep, "_DMI_", 5);
	ep[6] = (unsigned char)len;
	ep[7] = (unsigned char)(len >> 8);
	memcpy(ep + 8, &TABLE_PHYS, 4);
	ep[12] = (unsigned char)structures;
	unsigned char sum = 0;
	for (int i = 0; i < 15; i++)
		sum = (unsigned char)(sum + ep[i]);
	ep[5] = (unsigned char)(0x100 - sum);
}

int build_firmware()
{
	// A header only: no string numbers to read.
	add({1, 4, 0, 0}, {"Header Only"});
	// Shorter than the header: its strings start inside it.
	add({2, 2}, {});
	// String numbers past the set are the empty text.
	add({0, 9, 1, 0, 1, 7, 0, 0, 7}, {"Vendor"});
	// On-board devices with an odd formatted length and none at all.
	add({10, 7, 2, 0, 0x83, 1, 0x85}, {"VGA"});
	add({10, 3, 3}, {});
	// OEM strings with no count byte and extended devices with no type byte.
	add({11, 4, 4, 0}, {"oem"});
	add({41, 5, 5, 0, 1}, {"\xc5xt"});
	// The chassis type byte is past the formatted area.
	add({3, 5, 6, 0, 1}, {"Case"});
	// IPMI structure shorter than its header.
	add({38, 3, 7}, {});
	// OEM strings that fill the pool: the second cannot be copied, the
	// short one behind it still can.
	static const std::string fill(33000, 'f'), too_long(32400, 'l');
	add({11, 5, 9, 0, 3}, {fill.c_str(), too_long.c_str(), "ok"});
	// A system structure whose formatted area runs past the table's end.
	table.insert(table.end(), {1, 27, 8, 0, 1, 1, 1, 1});
	int structures = 12;

	mapped = guarded_copy(table);
	// An entry point with an empty table comes first and is passed over.
	put_entry(bios + 0x100, 0, 1);
	put_entry(bios + 0x200, table.size(), structures);
	return structures;
}
}  // namespace

int empty_maps;

extern "C" void *early_ioremap(unsigned long phys, unsigned long size)
{
	// The real service warns about a zero size.
	if (!size) {
		empty_maps++;
		return nullptr;
	}
	if (phys == 0xF0000)
		return bios;
	return phys == TABLE_PHYS ? mapped : nullptr;
}
extern "C" void early_iounmap(void *, unsigned long) {}

class DmiMalformed : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		build_firmware();
		ASSERT_NE(mapped, nullptr);
		dmi_scan_machine();
	}
};

TEST_F(DmiMalformed, ShortStructuresLeaveFieldsAbsent)
{
	ASSERT_EQ(dmi_available, 1);
	EXPECT_EQ(empty_maps, 0);
	for (int f : {DMI_SYS_VENDOR, DMI_PRODUCT_NAME, DMI_PRODUCT_UUID, DMI_BOARD_VENDOR, DMI_CHASSIS_TYPE})
		EXPECT_EQ(dmi_get_system_info(f), nullptr) << f;
	EXPECT_STREQ(dmi_get_system_info(DMI_BIOS_VENDOR), "Vendor");
	EXPECT_STREQ(dmi_get_system_info(DMI_BIOS_VERSION), "");
	EXPECT_STREQ(dmi_get_system_info(DMI_BIOS_DATE), "");
	EXPECT_STREQ(dmi_get_system_info(DMI_CHASSIS_VENDOR), "Case");
}

TEST_F(DmiMalformed, OnlyWholeDeviceEntriesAreSaved)
{
	ASSERT_NE(dmi_find_device(3, "VGA", nullptr), nullptr);
	EXPECT_EQ(dmi_find_device(5, nullptr, nullptr), nullptr);
	EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_OEM_STRING, "oem", nullptr), nullptr);
	EXPECT_EQ(dmi_find_device(DMI_DEV_TYPE_OEM_STRING, "", nullptr), nullptr);
	const dmi_device *ipmi = dmi_find_device(DMI_DEV_TYPE_IPMI, nullptr, nullptr);
	ASSERT_NE(ipmi, nullptr);
	EXPECT_EQ(((const dmi_header *)ipmi->device_data)->type, 38);
	int all = 0;
	for (const dmi_device *d = nullptr; (d = dmi_find_device(DMI_DEV_TYPE_ANY, nullptr, d));)
		all++;
	EXPECT_EQ(all, 4);
}

TEST_F(DmiMalformed, AStringThatCannotBeCopiedIsSkipped)
{
	int oem = 0;
	for (const dmi_device *d = nullptr; (d = dmi_find_device(DMI_DEV_TYPE_OEM_STRING, nullptr, d));) {
		EXPECT_NE(d->name, nullptr);
		oem++;
	}
	EXPECT_EQ(oem, 2);
	EXPECT_NE(dmi_find_device(DMI_DEV_TYPE_OEM_STRING, "ok", nullptr), nullptr);
}

// Every cut of a table: the walk reads nothing past the cut and hands over
// only structures whose strings end before it.
TEST(DmiTable, EveryTruncationStaysInside)
{
	std::vector<unsigned char> t;
	std::vector<size_t> ends;
	auto put = [&](std::initializer_list<unsigned char> b) {
		t.insert(t.end(), b);
		ends.push_back(t.size());
	};
	put({0, 5, 0, 0, 1, 'a', 0, 0});
	put({1, 4, 0, 0, 0, 0});
	put({2, 6, 0, 0, 1, 2, 'x', 0, 'y', 0, 0});
	put({0, 0, 0, 0});
	for (size_t cut = 0; cut <= t.size(); cut++) {
		std::vector<unsigned char> part(t.begin(), t.begin() + cut);
		const unsigned char *p = guarded_copy(part);
		ASSERT_NE(p, nullptr);
		int seen = 0;
		auto count = [](const dmi_header *, void *c) { ++*(int *)c; };
		dmi_table(p, (int)cut, 100, count, &seen);
		int whole = 0;
		for (size_t e : ends)
			whole += e <= cut;
		EXPECT_EQ(seen, whole) << cut;
	}
}
