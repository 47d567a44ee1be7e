// The Intel integrated-graphics table logic over a simulated bridge and
// register window: the stolen or local memory found from the GMS field
// and the family's table overhead, the entry formats, and inserts and
// removals that must stay off the stolen range and inside the table.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "agp_intel_env.h"
#include "drivers/char/agp/intel-gtt.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/pci.h"

using namespace agp_env;

namespace {
// Counts instead of flushing, so a test can tell whether an insert got as far as writing entries;
// refused inserts must leave the count at 0.
void count_flush(void) { cache_flushes++; }

const agp_mask_entry i810_masks[] = {{0x1, 0}, {0x3, 1}, {0x1, 2}, {0x7, 3}};
// The first row gives the bridge just 64 entries, so entry 63 is the last and three pages are
// enough to probe the end of the table.
const agp_aperture_size sizes[] = {{64, 64, 0, 0}, {256, 65536, 6, 0}};
// Hooks not named here are null, so an insert or remove path that starts to use another one needs
// it added to this table.
const agp_chipset_ops i965_ops = {
	.mask_table = i810_masks,
	.mask_memory = intel_i965_mask_memory,
	.cache_flush = count_flush,
	.type_to_mask_type = intel_i830_type_to_mask_type,
};

class IntelGtt : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset();
		window.assign(512 * 1024, 0);
		intel_private = {};
		// The driver keeps this raw pointer, so window must not be resized after SetUp; registers
		// and table entries share the one buffer.
		intel_private.mmio = window.data();
		bdev = add_device(0x8086, 0, 0, "0000:00:00.0");
		bridge.dev = &bdev->pdev;
		bridge.driver = &i965_ops;
		bridge.current_size = &sizes[0];
		// Address and valid bit together: removal stores this value as it stands, which is why
		// emptied entries are expected to read 0x5001.
		bridge.scratch_page = 0x5000 | 1;
		cache_flushes = 0;
		host_log_take();
	}
	// The table starts at byte 0x10000 of the window with four bytes to an entry, so entry 61 is
	// read at 0x100f4.
	u32 entry(int i) { u32 v; memcpy(&v, window.data() + 0x10000 + 4 * i, 4); return v; }
	std::vector<char> window;
	Device *bdev = nullptr;
	agp_bridge_state bridge = {};
};

struct StolenCase {
	const char *what;
	// gmch goes into configuration word 0x52, while pgetbl is cut to its low byte and stored at
	// 0x2020 of the window.
	u16 device, gmch, pgetbl;
	int aperture_mb;
	u8 rdram;
	// Counted in 4 KiB pages once the overhead is taken off; 0 stands for no memory found.
	int entries;
	const char *log;
};

TEST_F(IntelGtt, StolenMemoryByFamily)
{
	// The overhead is the table plus 4 KiB. On a 945G with a 256 MB aperture the table has 65536
	// entries of 4 bytes, 256 KiB, so 8192 - 260 = 7932 KiB remain, or 1983 pages. The 965G takes
	// its table size from pgetbl and the G33 from gmch: 512 KiB gives 8192 - 516 = 7676 KiB, or
	// 1919 pages. Local memory loses nothing: 32768 / 4 = 8192.
	const StolenCase cases[] = {
		{"945G 8 MB under a 256 MB aperture", 0x2770, 0x30, 0, 256, 0, 1983, "detected 7932K stolen memory"},
		{"G45 32 MB, 4 KiB overhead", 0x2e20, 0x50, 0, 256, 0, 8191, "detected 32764K stolen memory"},
		{"855GM has no 64 MB encoding", 0x3580, 0x70, 0, 64, 0, 0, "no pre-allocated video memory detected"},
		{"830M local memory, not reduced", 0x3575, 0x10, 0, 64, 0x10, 8192, "detected 32768K local memory"},
		{"830M local memory on two devices", 0x3575, 0x10, 0, 64, 0x38, 32768, "detected 131072K local memory"},
		{"845G-class 830M 512 KiB", 0x2560, 0x20, 0, 64, 0, 111, "detected 444K stolen memory"},
		{"965G table of 512 KiB", 0x29a0, 0x30, 0x0, 256, 0, 1919, "detected 7676K stolen memory"},
		{"965GM table of 2 MiB, 352 MB", 0x2a00, 0xd0, 0x8, 256, 0, (352 * 1024 - 2052) / 4, "stolen memory"},
		{"965G table of 256 KiB", 0x29a0, 0x30, 0x2, 256, 0, (8192 - 260) / 4, "detected 7932K stolen memory"},
		{"965G table of 128 KiB", 0x29a0, 0x30, 0x4, 256, 0, (8192 - 132) / 4, "detected 8060K stolen memory"},
		{"965G table of 1 MiB", 0x29a0, 0x30, 0x6, 256, 0, (8192 - 1028) / 4, "detected 7164K stolen memory"},
		{"965G table of 1.5 MiB", 0x29a0, 0x30, 0xa, 256, 0, (8192 - 1540) / 4, "detected 6652K stolen memory"},
		{"965G odd table size read as 512 KiB", 0x29a0, 0x30, 0xe, 256, 0, 1919, "unknown page table size, assuming 512KB"},
		{"G33 table of 1 MiB", 0x29c0, 0x130, 0, 256, 0, 1791, "detected 7164K stolen memory"},
		{"G33 table of 2 MiB", 0x29c0, 0x230, 0, 256, 0, (8192 - 2052) / 4, "detected 6140K stolen memory"},
		{"G33 unknown table size", 0x29c0, 0x330, 0, 256, 0, 1919, "unknown page table size 0x300, assuming 512KB"},
		{"IGD 256 MB", 0xa010, 0x90, 0, 256, 0, 65535, "detected 262140K stolen memory"},
		{"915G has no 128 MB encoding", 0x2580, 0x80, 0, 256, 0, 0, "no pre-allocated video memory detected"},
		{"915GM has no 256 MB encoding", 0x2590, 0x90, 0, 256, 0, 0, "no pre-allocated video memory detected"},
		{"855GM 32 MB", 0x3580, 0x50, 0, 64, 0, (32768 - 68) / 4, "stolen memory"},
		{"945G 64 MB", 0x2770, 0x70, 0, 256, 0, (65536 - 260) / 4, "stolen memory"},
		{"965 only: 96 MB refused on G33", 0x29c0, 0x1a0, 0, 256, 0, 0, "no pre-allocated video memory detected"},
	};
	// Unlike the fixture's short row, these carry full entry counts: 64 MB / 4 KiB = 16384, and
	// 256 MB / 4 KiB = 65536.
	const agp_aperture_size ap64 = {64, 16384, 4, 0}, ap256 = {256, 65536, 6, 0};
	for (const StolenCase &c : cases) {
		SCOPED_TRACE(c.what);
		bdev->pdev.device = c.device;
		set_cfg16(bdev, 0x52, c.gmch);
		window[0x2020] = (char)c.pgetbl;
		window[0x3010] = (char)c.rdram;
		bridge.current_size = c.aperture_mb == 64 ? &ap64 : &ap256;
		// No case expects -1, so an early return that leaves the field unset cannot pass for a
		// result of 0.
		intel_private.gtt_entries = -1;
		intel_i830_init_gtt_entries(&bridge);
		EXPECT_EQ(intel_private.gtt_entries, c.entries);
		EXPECT_NE(host_log_take().find(c.log), std::string::npos);
	}
}

TEST_F(IntelGtt, EntryFormats)
{
	// Address bits 32 to 35 move into entry bits 4 to 7: the leading 3 becomes 0x30, and with the
	// valid bit the low byte is 0x31.
	EXPECT_EQ((u32)intel_i965_mask_memory(&bridge, 0x345678000ULL, 0), 0x45678031u);
	EXPECT_EQ((u32)intel_i965_mask_memory(&bridge, 0x12345000ULL, 3), 0x12345007u);
	EXPECT_EQ(intel_i810_mask_memory(&bridge, 0x12345000ULL, 1), 0x12345003u);
	// Pairs of type and expected mask index. Types up to 0xffff come back unchanged; from 0x10000
	// on they are user types, of which 0x10001 maps to index 3 and the other two to index 0.
	const int types[][2] = {{0, 0}, {2, 2}, {3, 3}, {0xffff, 0xffff}, {0x10000, 0}, {0x10001, 3}, {0x10002, 0}};
	for (const auto &t : types)
		EXPECT_EQ(intel_i830_type_to_mask_type(&bridge, t[0]), t[1]) << t[0];
}

TEST_F(IntelGtt, InsertAndRemoveAroundTheStolenRange)
{
	// Entries 0 to 9 now count as stolen, so 10 is the lowest start an insert may use.
	intel_private.gtt_entries = 10;
	page *pg[3] = {(page *)0x100, (page *)0x200, (page *)0x300};
	page_phys[pg[0]] = 0x1000;
	page_phys[pg[1]] = 0x2000;
	page_phys[pg[2]] = 0x100003000ULL;
	agp_mem_block mem = {};
	mem.bridge = &bridge;
	mem.pages = pg;
	mem.page_count = 3;
	mem.type = 0;

	EXPECT_EQ(intel_i830_insert_entries(&mem, 9, 0), -EINVAL) << "into the stolen range";
	EXPECT_NE(host_log_take().find("trying to insert into local/stolen memory"), std::string::npos);
	// 62 + 3 = 65 is one more than the 64 entries; a start of 61 is the last that fits.
	EXPECT_EQ(intel_i830_insert_entries(&mem, 62, 0), -EINVAL) << "past the table";
	EXPECT_EQ(intel_i830_insert_entries(&mem, 10, 3), -EINVAL) << "not the block's type";
	// Block and call now agree on type 1, so the refusal can come only from the type having no
	// usable format.
	mem.type = 1;
	EXPECT_EQ(intel_i830_insert_entries(&mem, 10, 1), -EINVAL) << "no entry format for it";
	mem.type = 0;
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(entry(i), 0u) << "unchanged after refusals";
	EXPECT_EQ(cache_flushes, 0);

	ASSERT_EQ(intel_i830_insert_entries(&mem, 61, 0), 0) << "the last three entries";
	EXPECT_EQ(entry(61), 0x1001u);
	EXPECT_EQ(entry(62), 0x2001u);
	EXPECT_EQ(entry(63), 0x3011u) << "bit 32 as entry bit 4";
	EXPECT_EQ(cache_flushes, 1);
	// An empty block returns before the range check, so start 0 is accepted although it lies in
	// the stolen range.
	mem.page_count = 0;
	EXPECT_EQ(intel_i830_insert_entries(&mem, 0, 0), 0) << "nothing to do, even at 0";
	mem.page_count = 3;

	EXPECT_EQ(intel_i830_remove_entries(&mem, 9, 0), -EINVAL);
	EXPECT_NE(host_log_take().find("trying to disable local/stolen memory"), std::string::npos);
	ASSERT_EQ(intel_i830_remove_entries(&mem, 61, 0), 0);
	for (int i = 61; i < 64; i++)
		EXPECT_EQ(entry(i), 0x5001u);

	// The later families write the table through its own mapping.
	std::vector<u32> gtt(64, 0);
	// With gtt_map set, the i915 functions write there, and entry 10 of the register window must
	// stay 0.
	intel_private.gtt_map = gtt.data();
	intel_private.gtt_total_entries = 64;
	ASSERT_EQ(intel_i915_insert_entries(&mem, 10, 0), 0);
	EXPECT_EQ(gtt[10], 0x1001u);
	EXPECT_EQ(entry(10), 0u);
	ASSERT_EQ(intel_i915_remove_entries(&mem, 10, 0), 0);
	EXPECT_EQ(gtt[12], 0x5001u);
	// A table smaller than the aperture bounds the inserts.
	intel_private.gtt_total_entries = 32;
	// 30 + 3 = 33 exceeds the 32 entries although the aperture row still allows 64; 29 + 3 = 32
	// just fits.
	EXPECT_EQ(intel_i915_insert_entries(&mem, 30, 0), -EINVAL);
	EXPECT_EQ(gtt[31], 0u);
	EXPECT_EQ(intel_i915_insert_entries(&mem, 29, 0), 0);
	EXPECT_EQ(gtt[31], 0x3011u);
}
struct ChoiceCase {
	const char *what;
	u16 bridge_id;
	std::vector<std::pair<u16, unsigned>> gfx;	// graphics devices present: id and devfn
	intel_agp_table table;
	// Tells the two kinds of INTEL_NONE apart: a listed bridge whose graphics device is absent
	// still yields a row, an unlisted bridge does not.
	bool row;
	int gfx_index;	// which of them is taken, -1: none
};

TEST(IntelChipsets, TheTableAndTheChoice)
{
	EXPECT_EQ(intel_agp_chipset_count, 49u);
	// A bridge is looked up by chip_id, so a repeated id would make one of the two rows
	// unreachable. Graphics ids may repeat.
	for (size_t i = 0; i < intel_agp_chipset_count; i++)
		for (size_t j = i + 1; j < intel_agp_chipset_count; j++)
			EXPECT_NE(intel_agp_chipsets[i].chip_id, intel_agp_chipsets[j].chip_id) << i << " " << j;
	const ChoiceCase cases[] = {
		{"440BX, a bridge only", 0x7190, {}, INTEL_GENERIC, true, -1},
		{"Q35 without its graphics", 0x29b0, {}, INTEL_NONE, true, -1},
		{"Q35 with its graphics", 0x29b0, {{0x29b2, 0x10}}, INTEL_G33, true, 0},
		{"a second function first", 0x29b0, {{0x29b2, 0x11}, {0x29b2, 0x10}}, INTEL_G33, true, 1},
		{"830M without graphics", 0x3575, {}, INTEL_830MP, true, -1},
		{"830M with graphics", 0x3575, {{0x3577, 0x10}}, INTEL_830, true, 0},
		{"855GM with graphics", 0x3580, {{0x3582, 0x10}}, INTEL_830, true, 0},
		{"i815 without graphics", 0x1130, {}, INTEL_815, true, -1},
		{"i815 with graphics", 0x1130, {{0x1132, 0x08}}, INTEL_810, true, 0},
		{"G45", 0x2e20, {{0x2e22, 0x10}}, INTEL_I965, true, 0},
		{"IGDNG/MA shares its graphics id", 0x0062, {{0x0046, 0x10}}, INTEL_I965, true, 0},
		{"945G", 0x2770, {{0x2772, 0x10}}, INTEL_915, true, 0},
		{"another graphics id does not count", 0x2770, {{0x2582, 0x10}}, INTEL_NONE, true, -1},
		{"not an Intel AGP bridge", 0x1237, {}, INTEL_NONE, false, -1},
	};
	for (const ChoiceCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		std::vector<pci_dev *> gfx;
		// Devices are added in list order, so gfx_index picks the same position in gfx. A devfn of
		// 0x10 is slot 2 function 0 and 0x11 is function 1, which must be passed over even when it
		// is found first.
		for (auto &g : c.gfx)
			gfx.push_back(&add_device(0x8086, g.first, g.second, "gfx")->pdev);
		pci_dev bridge = {};
		bridge.vendor = 0x8086;
		bridge.device = c.bridge_id;
		const intel_agp_chipset *row = nullptr;
		pci_dev *found = nullptr;
		EXPECT_EQ(intel_agp_choose(&bridge, &row, &found), c.table);
		EXPECT_EQ(row != nullptr, c.row);
		if (row) {
			EXPECT_EQ(row->chip_id, c.bridge_id);
		}
		EXPECT_EQ(found, c.gfx_index < 0 ? nullptr : gfx[(size_t)c.gfx_index]);
		// The search has to drop the reference on a device it passes over, as with function 1 of
		// the Q35, or the count would end at 2.
		EXPECT_EQ(device_refs, found ? 1 : 0) << "one reference, on the device taken";
	}
	reset();
}
}  // namespace
