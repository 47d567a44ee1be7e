// The Intel AGP driver as the PCI core drives it, over a simulated
// chipset: the AGP bridges' sizes, configure, translation-cache flush and
// clean-up registers; the integrated graphics' table set-up from the
// firmware's table and the stolen range, entries and flush pages; the
// i810's own memory types; the probe's refusals and resume.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "agp_intel_env.h"
#include "drivers/char/agp/intel-gtt.h"
#include "host_support.h"
#include "vorix/errno.h"
#include "vorix/pci.h"

using namespace agp_env;

namespace {
bool has(const std::string &log, const std::string &text) { return log.find(text) != std::string::npos; }

// Copies the low bytes into a zeroed value, so registers narrower than 32 bits compare directly
// with plain numbers.
u32 cfg(Device *d, int where, int width)
{
	u32 v = 0;
	memcpy(&v, d->cfg + where, (size_t)width);
	return v;
}

// What was written to one register, in order.
std::vector<u32> writes(Device *d, int where)
{
	// Matches the exact offset of a write. A 16-bit write to 0x50 is not listed under 0x51,
	// although it changes that byte.
	std::vector<u32> v;
	for (const CfgWrite &w : cfg_writes)
		if (w.dev == &d->pdev && w.where == where)
			v.push_back(w.value);
	return v;
}

class IntelAgp : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The simulated chipset and the driver's private record are global, so both are put back
		// to a known state before the driver registers.
		reset();
		intel_private = {};
		ASSERT_EQ(agp_intel_init(), 0);
		ASSERT_NE(registered, nullptr);
	}
	void TearDown() override
	{
		// Removal has to come first, since the counters below are expected to reach zero only
		// after the driver has given back what probe took.
		if (probed)
			remove();
		EXPECT_EQ(live_mappings, 0) << "everything mapped is unmapped";
		EXPECT_EQ(device_refs, 0) << "the graphics device's reference is dropped";
		EXPECT_EQ(inserted_resources, 0);
		// The flush page outlives the bridge, because removal keeps it for the next probe. The
		// fixture frees it, and must do so before clearing the record that holds the pointer.
		if (intel_private.flush_page)
			agp_platform_free_page(intel_private.flush_page);
		intel_private = {};
		agp_intel_cleanup();
		reset();
	}
	// With a capability offset of 0 the device has no AGP capability, which is how the
	// graphics-only chipsets are set up. The class is that of a PCI host bridge.
	Device *bridge_dev(u16 id, int cap = 0xa0)
	{
		Device *d = add_device(0x8086, id, 0, "0000:00:00.0");
		d->agp_cap = cap;
		d->pdev.class_ = 0x060000;
		return d;
	}
	int probe(Device *d)
	{
		br = d;
		int err = registered->probe(&d->pdev, nullptr);
		// Set on success alone, so TearDown does not remove a bridge whose probe was refused.
		probed = err == 0;
		return err;
	}
	void remove()
	{
		registered->remove(&br->pdev);
		probed = false;
	}
	// Allocates a block and binds it in one step. On success the caller owns the block and has to
	// free it; on failure the result is null, nothing stays allocated, and err tells whether
	// allocation or binding failed.
	agp_mem_block *bind(size_t pages, long pg_start, int *err, u32 type = AGP_MEM_NORMAL)
	{
		agp_mem_block *m = agp_allocate_memory(agp_bridge, pages, type);
		if (!m) {
			*err = -ENOMEM;
			return nullptr;
		}
		*err = agp_bind_memory(m, pg_start);
		if (*err) {
			agp_free_memory(m);
			return nullptr;
		}
		return m;
	}
	Device *br = nullptr;
	bool probed = false;
};

/* The AGP bridges. */

enum Tlb { TLB_440, TLB_8XX, TLB_NONE };
// Width is in bytes and is also how the value is read back, so a row can check one byte of a
// register or the whole word.
struct Reg {
	int where, width;
	u32 value;
};
struct FamilyCase {
	const char *what;
	u16 id;
	const char *name;
	u8 apsize;		// the firmware's size value
	int max_order;		// larger tables cannot be had
	int mb;			// the aperture in use
	u8 apsize_now;		// written by configure
	int apsize_width;
	u32 agpctrl;
	u32 attbase;
	std::vector<Reg> configured;
	Tlb tlb;
	std::vector<Reg> cleaned;
};

TEST_F(IntelAgp, BridgeFamiliesConfigureFlushAndRestore)
{
	const u32 T = 0x05000000;	// where the table lands
	// The rows name either byte 0x51 or the word at 0x50 for the same setting. Starting from
	// 0x0411, a word of 0x0611 and a byte of 0x06 at 0x51 both mean that bit 9 was set. The 440BX
	// also clears bit 10.
	const FamilyCase cases[] = {
		{"440BX: 16-bit size, a smaller table than the firmware's aperture", 0x7190, "440BX", 0x00, 5, 128, 0x20,
		 2, 0x2280, T, {{0x50, 2, 0x0211}, {0x92, 1, 7}}, TLB_440, {{0x50, 2, 0x0011}, {0xb4, 2, 0x00}}},
		{"i815: size bit 3 only, table base keeps its top bits", 0x1130, "i815", 0xf0, 3, 32, 0x08, 1, 0,
		 0xe0000000 | T, {{0x51, 1, 0x06}}, TLB_8XX, {{0x50, 2, 0x0411}, {0xb4, 1, 0x00}}},
		{"i820", 0x2500, "i820", 0x30, 10, 64, 0x30, 1, 0, T, {{0x51, 1, 0x06}, {0xc8, 2, 0x1c}}, TLB_NONE,
		 {{0x51, 1, 0x04}, {0xb4, 1, 0x30}}},
		{"830MP: its four sizes", 0x3575, "830M", 0x00, 4, 64, 0x30, 1, 0, T, {{0x50, 2, 0x0611}, {0x92, 2, 0x1c}},
		 TLB_8XX, {{0x50, 2, 0x0411}, {0xb4, 1, 0x00}}},
		{"i840", 0x1a21, "i840", 0x20, 10, 128, 0x20, 1, 0, T, {{0x50, 2, 0x0611}, {0xc8, 2, 0xc000}}, TLB_8XX,
		 {{0x50, 2, 0x0411}, {0xb4, 1, 0x20}}},
		{"845G", 0x1a30, "845G", 0x3f, 10, 4, 0x3f, 1, 0, T, {{0x51, 1, 0x06}, {0xc8, 2, 0x1c}}, TLB_8XX,
		 {{0x50, 2, 0x0411}, {0xb4, 1, 0x3f}}},
		{"i850", 0x2530, "i850", 0x3e, 10, 8, 0x3e, 1, 0, T, {{0x50, 2, 0x0611}, {0xc8, 2, 0x1c}}, TLB_8XX,
		 {{0x50, 2, 0x0411}, {0xb4, 1, 0x3e}}},
		{"i860", 0x2531, "i860", 0x3c, 10, 16, 0x3c, 1, 0, T, {{0x50, 2, 0x0611}, {0xc8, 2, 0xf700}}, TLB_8XX,
		 {{0x50, 2, 0x0411}, {0xb4, 1, 0x3c}}},
		{"E7505", 0x2550, "E7505", 0x38, 10, 32, 0x38, 1, 0, T, {{0x50, 2, 0x0611}, {0xc8, 2, 0}}, TLB_8XX,
		 {{0x50, 2, 0x0411}, {0xb4, 1, 0x38}}},
	};
	for (const FamilyCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		// A cap on the table's order forces a smaller aperture. Order 5 is 32 pages or 128 KiB,
		// which holds 32768 four-byte entries and so covers 128 MB; order 3 covers 32 MB in the
		// same way.
		max_table_order = c.max_order;
		Device *d = bridge_dev(c.id);
		set_cfg32(d, 0x10, 0xe0000008);
		set_cfg8(d, 0xb4, c.apsize);
		set_cfg16(d, 0x50, 0x0411);
		// The old table base has bits set at both ends. The i815 must keep the top ones and drop
		// 0x1000, giving 0xe5000000, while the other families replace the whole value.
		set_cfg32(d, 0xb8, 0xe0001000);
		// A value with many bits set shows that configure really wrote this register, including in
		// the rows that expect 0.
		set_cfg32(d, 0xb0, 0x12345678);
		// The capability is at 0xa0 and its status register 4 bytes further on.
		set_cfg32(d, 0xa4, 0x1f000207);	// AGP status
		ASSERT_EQ(probe(d), 0);
		std::string log = host_log_take();
		EXPECT_TRUE(has(log, std::string("<6>agpgart-intel 0000:00:00.0: Intel ") + c.name + " Chipset\n")) << log;
		EXPECT_TRUE(has(log, "AGP aperture is " + std::to_string(c.mb) + "M @ 0xe0000000\n")) << log;
		EXPECT_EQ(agp_bridge->current_size->size, c.mb);
		EXPECT_EQ(agp_bridge->gart_bus_addr, 0xe0000000u);
		EXPECT_EQ(agp_bridge->mode, 0x1f000207u) << "the bridge's AGP status";
		ASSERT_EQ(writes(d, 0xb4).size(), 1u);
		EXPECT_EQ(writes(d, 0xb4)[0], c.apsize_now);
		for (const CfgWrite &w : cfg_writes)
			if (w.where == 0xb4) {
				// The bytes would look the same for a one-byte and a two-byte write, so the access
				// width is checked separately.
				EXPECT_EQ(w.width, c.apsize_width) << "size register width";
			}
		EXPECT_EQ(cfg(d, 0xb8, 4), c.attbase) << "table base";
		EXPECT_EQ(cfg(d, 0xb0, 4), c.agpctrl);
		for (const Reg &r : c.configured)
			EXPECT_EQ(cfg(d, r.where, r.width), r.value) << "configured register 0x" << std::hex << r.where;

		// Drops the writes made by configure, so that the writes found below belong to the flush
		// caused by the bind.
		cfg_writes.clear();
		if (c.tlb == TLB_8XX)
			set_cfg32(d, 0xb0, 0x85);	// other bits of the control register stay
		int err;
		agp_mem_block *m = bind(2, 3, &err);
		ASSERT_EQ(err, 0);
		EXPECT_EQ(agp_bridge->gatt_table[3], (u32)(agp_platform_page_phys(m->pages[0]) | 0x17));
		EXPECT_EQ(agp_bridge->gatt_table[4], (u32)(agp_platform_page_phys(m->pages[1]) | 0x17));
		std::vector<u32> flush = writes(d, 0xb0);
		// A flush clears bit 7 of the control register and sets it again. The other bits must
		// survive: 0x2280 goes through 0x2200, and 0x85 through 0x05. The i820 row expects no such
		// writes.
		if (c.tlb == TLB_440)
			EXPECT_EQ(flush, (std::vector<u32>{0x2200, 0x2280}));
		else if (c.tlb == TLB_8XX)
			EXPECT_EQ(flush, (std::vector<u32>{0x05, 0x85}));
		else
			EXPECT_TRUE(flush.empty());
		agp_free_memory(m);

		remove();
		// Removal clears the enable bit and writes the firmware's aperture size back, even where
		// configure had chosen a smaller one.
		for (const Reg &r : c.cleaned)
			EXPECT_EQ(cfg(d, r.where, r.width), r.value) << "cleaned register 0x" << std::hex << r.where;
		host_log_take();
	}
}

struct RefusalCase {
	const char *what;
	u16 id;
	int cap;
	// Runs after the common set-up and just before probe, so it can override the values set there.
	// Null means that the common set-up is enough.
	void (*arrange)(Device *);
	int err;
	const char *log;	// what the log must hold, "" for nothing
};

TEST_F(IntelAgp, ProbeRefusals)
{
	const RefusalCase cases[] = {
		{"not an AGP bridge this driver knows", 0x1237, 0xa0, nullptr, -ENODEV,
		 "<4>agpgart-intel 0000:00:00.0: unsupported Intel chipset [8086/1237]\n"},
		{"unknown and no AGP capability: silent", 0x1237, 0, nullptr, -ENODEV, ""},
		{"a graphics-only chipset without its graphics", 0x29c0, 0xa0, nullptr, -ENODEV,
		 "<4>agpgart-intel 0000:00:00.0: can't find bridge device (chip_id: 29c2)\n"},
		{"the same without an AGP capability: silent", 0x29c0, 0, nullptr, -ENODEV, ""},
		{"830MP with a size its table lacks", 0x3575, 0xa0, [](Device *d) { set_cfg8(d, 0xb4, 0x3c); }, -EINVAL,
		 "<3>agpgart-intel 0000:00:00.0: can't determine aperture size\n"},
		{"i815 whose table lies at 512 MiB", 0x1130, 0xa0, [](Device *) { table_phys = 0x20000000; }, -EINVAL,
		 "<0>agpgart-intel 0000:00:00.0: gatt bus addr too high<3>agpgart-intel 0000:00:00.0: error configuring host chipset\n"},
		{"aperture range without an address that cannot be placed", 0x7190, 0xa0,
		 [](Device *d) {
			 // A range that has a size but starts at 0 has no address yet, so probe must ask for
			 // one, and that request is made to fail.
			 d->pdev.resource[0].start = 0;
			 d->pdev.resource[0].end = 0x0fffffff;
			 assign_fails = true;
		 },
		 -ENODEV, "<3>agpgart-intel 0000:00:00.0: can't assign resource 0\n"},
		{"device that cannot be enabled", 0x7190, 0xa0, [](Device *) { enable_fails = true; }, -ENODEV,
		 "<3>agpgart-intel 0000:00:00.0: can't enable PCI device\n"},
		{"G33 whose register window cannot be mapped", 0x29c0, 0,
		 [](Device *) {
			 Device *g = add_device(0x8086, 0x29c2, 0x10, "0000:00:02.0");
			 g->pdev.resource[2] = {.start = 0xd0000000, .end = 0xdfffffff};
			 // The graphics device's register BAR is left at 0 with nothing mapped behind it. The
			 // table alone can be reached, so the failure comes from the register window.
			 set_cfg32(g, 0x1c, 0xfea00000);
			 region(0xfea00000, 1024 * 1024);	// the table, but no window
		 },
		 -ENOMEM, "can't get memory for graphics translation table"},
	};
	for (const RefusalCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		Device *d = bridge_dev(c.id, c.cap);
		set_cfg8(d, 0xb4, 0x30);
		if (c.arrange)
			c.arrange(d);
		EXPECT_EQ(probe(d), c.err);
		std::string log = host_log_take();
		if (*c.log)
			EXPECT_TRUE(has(log, c.log)) << log;
		else
			EXPECT_EQ(log, "");
		// A refusal may come early or after several steps have succeeded. Whichever it was, probe
		// must have undone its work: no record, no driver data, no mapping and no device
		// reference.
		EXPECT_EQ(agp_bridge, nullptr) << "the record is freed";
		EXPECT_EQ(pci_get_drvdata(&d->pdev), nullptr);
		EXPECT_EQ(live_mappings, 0);
		EXPECT_EQ(device_refs, 0);
	}
}

/* Integrated graphics from the i830 on. */

struct GfxCase {
	const char *what;
	u16 bridge, gfx;
	const char *name;
	u16 gmch;
	u32 mmaddr;		// the graphics device's register BAR
	// A table address of 0 means that the table has no range of its own and lies 0x10000 into the
	// register window, as on the 830M.
	u64 window, gtt;	// where the window and the table are
	u32 gtt_bytes;
	u64 aperture_mb;
	// Stolen memory in 4 KiB pages, less what the chipset reserves. For the 945G, 8 MB is 2048
	// pages; the 256 KiB table takes 64 and one more page is reserved, leaving 1983. The G33's 1
	// MiB table takes 256, leaving 1791.
	int entries;		// stolen entries
	u32 aperture;		// bus address of the aperture
	bool dma36;
	// Three ways to flush: a page of main memory, a bus page whose address goes into the 32-bit
	// register 0x60, or one whose address is split over 0x70 and 0x74.
	enum { FLUSH_I830, FLUSH_32, FLUSH_PAIR } flush;
};

const u32 FW_TABLE = 0x1ff00000;
// Differs from the scratch entry, so a test can tell entries the driver kept from those it
// rewrote.
const u32 UNTOUCHED = 0xabcd0001;

// A bridge and its graphics device as the firmware left them: its table
// enabled, every entry in use.
Device *gfx_chipset(const GfxCase &c, Device *b)
{
	Device *g = add_device(0x8086, c.gfx, 0x10, "0000:00:02.0");
	set_cfg16(b, 0x52, c.gmch);
	u8 *win = region(c.window, 512 * 1024);
	// The lowest bit is the enable flag, and the rest is the address of the table the firmware set
	// up.
	u32 fw = FW_TABLE | 1;
	memcpy(win + 0x2020, &fw, 4);
	u8 *gtt = c.gtt ? region(c.gtt, c.gtt_bytes) : win + 0x10000;
	for (u32 i = 0; i < c.gtt_bytes / 4; i++)
		memcpy(gtt + 4 * i, &UNTOUCHED, 4);
	// The BARs are laid out differently. The 830M has its aperture at 0x10 and its registers at
	// 0x14; the others have registers at 0x10, the aperture at 0x18 and the table at 0x1c.
	if (c.flush == GfxCase::FLUSH_I830) {
		set_cfg32(g, 0x10, c.aperture | 8);
		set_cfg32(g, 0x14, c.mmaddr);
	} else {
		set_cfg32(g, 0x10, c.mmaddr);
		set_cfg32(g, 0x18, c.aperture | 8);
		set_cfg32(g, 0x1c, (u32)c.gtt);
		// The resource's end is inclusive, so 256 MB at 0xd0000000 ends at 0xdfffffff.
		g->pdev.resource[2] = {.start = c.aperture, .end = c.aperture + (c.aperture_mb << 20) - 1};
		// Memory is put behind the address that the bus allocator will hand out, so that the flush
		// page can be mapped.
		region(bus_alloc_addr, 4096);
	}
	return g;
}

TEST_F(IntelAgp, GraphicsTableSetUpStolenRangeAndFlush)
{
	const GfxCase cases[] = {
		{"830M: 64 MB aperture, 1 MB stolen less the table", 0x3575, 0x3577, "830M", 0x31, 0xfeb80000,
		 0xfeb80000, 0, 64 * 1024, 64, (1024 - 68) / 4, 0xe0000000, false, GfxCase::FLUSH_I830},
		{"945G: 8 MB under 256 MB", 0x2770, 0x2772, "945G", 0x30, 0xfeb00000, 0xfeb00000, 0xfea00000,
		 256 * 1024, 256, 1983, 0xd0000000, false, GfxCase::FLUSH_32},
		{"G33: 1 MiB table", 0x29c0, 0x29c2, "G33", 0x130, 0xfeb00000, 0xfeb00000, 0xfe900000, 1024 * 1024, 128,
		 1791, 0xd0000000, true, GfxCase::FLUSH_PAIR},
		{"965G: the table after the window", 0x29a0, 0x29a2, "965G", 0x30, 0xfe000004, 0xfe000000, 0xfe080000,
		 512 * 1024, 256, 1919, 0xd0000000, true, GfxCase::FLUSH_PAIR},
		{"IGD: 1 MiB table, only its control page reserved", 0xa010, 0xa011, "IGD", 0x50, 0xfeb00000, 0xfeb00000,
		 0xfe900000, 1024 * 1024, 128, 8191, 0xd0000000, true, GfxCase::FLUSH_PAIR},
		{"IGDNG/M: 2 MiB table after a 2 MiB gap", 0x0044, 0x0046, "IGDNG/M", 0x50, 0xfe000004, 0xfe000000,
		 0xfe200000, 2 * 1024 * 1024, 256, 8191, 0xc0000000, true, GfxCase::FLUSH_PAIR},
		{"G45: 2 MiB table after a 2 MiB gap", 0x2e20, 0x2e22, "G45/G43", 0x50, 0xfe000004, 0xfe000000,
		 0xfe200000, 2 * 1024 * 1024, 512, 8191, 0xc0000000, true, GfxCase::FLUSH_PAIR},
	};
	for (const GfxCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		Device *b = bridge_dev(c.bridge, 0);
		gfx_chipset(c, b);
		ASSERT_EQ(probe(b), 0);
		std::string log = host_log_take();
		EXPECT_TRUE(has(log, std::string("Intel ") + c.name + " Chipset\n")) << log;
		// An entry stands for 4 KiB, so the 830M's 239 entries are reported as 956K.
		EXPECT_TRUE(has(log, "detected " + std::to_string(c.entries * 4) + "K stolen memory\n")) << log;
		char banner[64];
		snprintf(banner, sizeof(banner), "AGP aperture is %dM @ 0x%x\n", (int)c.aperture_mb, c.aperture);
		EXPECT_TRUE(has(log, banner)) << log;
		EXPECT_EQ(intel_private.gtt_entries, c.entries);
		EXPECT_EQ(agp_bridge->gatt_table_real, nullptr) << "no table in main memory";
		EXPECT_EQ(agp_bridge->gatt_bus_addr, FW_TABLE) << "the firmware's table";
		EXPECT_EQ(mmio32(c.window + 0x2020), FW_TABLE | 1) << "enabled";
		EXPECT_EQ(cfg(b, 0x52, 2), (u32)c.gmch | 4) << "graphics memory controller on";
		EXPECT_EQ(dma_mask_set, c.dma36 ? (1ULL << 36) - 1 : 0);

		u64 base = c.gtt ? c.gtt : c.window + 0x10000;
		// Where the table has its own range the check goes to the table's end, not the aperture's:
		// the G33 has 262144 entries, while its 128 MB need 32768. Inside the window, 256 entries
		// per MB give the count.
		u32 total = c.gtt ? c.gtt_bytes / 4 : (u32)(c.aperture_mb << 8);
		u32 scratch = (u32)agp_bridge->scratch_page;
		EXPECT_EQ(scratch & 1, 1u);
		// These two checks pin the boundary from both sides: the last stolen entry has its
		// firmware value and the one after it is scratch.
		EXPECT_EQ(mmio32(base + 4 * (c.entries - 1)), UNTOUCHED) << "the stolen range is kept";
		EXPECT_EQ(mmio32(base + 4 * c.entries), scratch) << "free from the stolen range on";
		EXPECT_EQ(mmio32(base + 4 * (total - 1)), scratch);

		int err;
		// A single page aimed at the last stolen entry is the closest miss. Being off by one in
		// the lower limit would let it through and overwrite memory the graphics device uses.
		EXPECT_EQ(bind(1, c.entries - 1, &err), nullptr);
		EXPECT_EQ(err, -EINVAL) << "a bind into the stolen range";
		EXPECT_EQ(mmio32(base + 4 * (c.entries - 1)), UNTOUCHED);
		EXPECT_TRUE(has(host_log_take(), "trying to insert into local/stolen memory"));
		// With 256 pages to the MB, this index is the first one past the aperture, even where the
		// table itself goes on.
		EXPECT_EQ(bind(1, (long)(c.aperture_mb << 8), &err), nullptr);
		EXPECT_EQ(err, -EINVAL) << "past the aperture";
		agp_mem_block *m = bind(2, c.entries, &err);
		ASSERT_EQ(err, 0);
		EXPECT_EQ(mmio32(base + 4 * c.entries), (u32)agp_platform_page_phys(m->pages[0]) | 1);
		EXPECT_EQ(mmio32(base + 4 * (c.entries + 1)), (u32)agp_platform_page_phys(m->pages[1]) | 1);
		EXPECT_EQ(agp_unbind_memory(m), 0);
		// Unbinding puts the scratch entry back instead of 0, so the table has a valid entry
		// there.
		EXPECT_EQ(mmio32(base + 4 * c.entries), scratch);
		agp_free_memory(m);

		// The chipset's write flush.
		if (c.flush == GfxCase::FLUSH_I830) {
			ASSERT_NE(intel_private.flush_page, nullptr);
			// Filling the page with 0xff makes the zeros written by the flush countable: bytes 0
			// to 1023 change and byte 1024 does not.
			memset(intel_private.flush_map, 0xff, 4096);
			agp_flush_chipset(agp_bridge);
			EXPECT_EQ(((u8 *)intel_private.flush_map)[1023], 0);
			EXPECT_EQ(((u8 *)intel_private.flush_map)[1024], 0xff) << "1 KiB of it";
			EXPECT_EQ(clflushes, 1);
		} else {
			std::vector<u32> lo = writes(b, c.flush == GfxCase::FLUSH_32 ? 0x60 : 0x70);
			ASSERT_EQ(lo.size(), 1u);
			EXPECT_EQ(lo[0], (u32)bus_alloc_addr | 1) << "the page placed and enabled";
			if (c.flush == GfxCase::FLUSH_PAIR) {
				// The allocated page lies below 4 GiB, so its high word is 0, but it still has to
				// be written.
				EXPECT_EQ(writes(b, 0x74), (std::vector<u32>{0}));
				size_t hi = 0, low = 0;
				for (size_t i = 0; i < cfg_writes.size(); i++) {
					if (cfg_writes[i].where == 0x74)
						hi = i;
					if (cfg_writes[i].where == 0x70)
						low = i;
				}
				// The low word carries the enable bit. Writing it last means that the whole
				// address is in place when the page is switched on.
				EXPECT_LT(hi, low) << "high word first";
			}
			EXPECT_EQ(inserted_resources, 1);
			agp_flush_chipset(agp_bridge);
			// The flush itself is a store of 1 to the page.
			EXPECT_EQ(mmio32(bus_alloc_addr), 1u);
		}
		remove();
		EXPECT_EQ(live_mappings, 0);
		EXPECT_EQ(inserted_resources, 0);
		EXPECT_EQ(device_refs, 0);
		host_log_take();
	}
}

struct FlushCase {
	const char *what;
	u16 bridge, gfx;
	// Bit 0 of the low word says that the firmware already placed a page, and the remaining bits
	// are its address. The G33 row combines 0x1 and 0x00002001 to 0x100002000.
	u32 reg_lo, reg_hi;	// the firmware's flush address register(s)
	// The last flag decides whether memory is put behind the page. Without it the mapping fails,
	// and probe must succeed all the same.
	bool insert_fails, alloc_fails, mapped;
	u64 page;		// where the flush page is, 0: none
	// Failing to insert the resource does not stop the page from being used. It is then not owned,
	// and removal must not release it.
	int owned;		// resources held while registered
	const char *log;
};

TEST_F(IntelAgp, FlushPageFromTheFirmwareOrPlaced)
{
	const FlushCase cases[] = {
		{"945G: the firmware's page", 0x2770, 0x2772, 0xfed10001, 0, false, false, true, 0xfed10000, 1, ""},
		{"945G: claimed by another, used anyway", 0x2770, 0x2772, 0xfed10001, 0, true, false, true, 0xfed10000, 0,
		 ""},
		{"945G: nowhere to place one", 0x2770, 0x2772, 0, 0, false, true, false, 0, 0, ""},
		{"G33: above 4 GiB", 0x29c0, 0x29c2, 0x00002001, 0x1, false, false, true, 0x100002000ULL, 1, ""},
		{"G33: page not mappable", 0x29c0, 0x29c2, 0xfed20001, 0, false, false, false, 0xfed20000, 1,
		 "can't ioremap flush page - no chipset flushing"},
	};
	for (const FlushCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		Device *b = bridge_dev(c.bridge, 0);
		Device *g = add_device(0x8086, c.gfx, 0x10, "0000:00:02.0");
		region(0xfeb00000, 512 * 1024);
		region(0xfe900000, 1024 * 1024);
		set_cfg32(g, 0x10, 0xfeb00000);
		set_cfg32(g, 0x1c, 0xfe900000);
		g->pdev.resource[2] = {.start = 0xd0000000, .end = 0xd7ffffff};
		// The G33 uses the register pair and the 945G the single register, so both the set-up and
		// the check below have to choose the matching offset.
		bool pair = c.bridge == 0x29c0;
		set_cfg32(b, pair ? 0x70 : 0x60, c.reg_lo);
		set_cfg32(b, 0x74, c.reg_hi);
		if (c.mapped)
			region(c.page, 4096);
		insert_fails = c.insert_fails;
		bus_alloc_fails = c.alloc_fails;
		ASSERT_EQ(probe(b), 0);
		std::string log = host_log_take();
		if (*c.log) {
			EXPECT_TRUE(has(log, c.log)) << log;
		}
		EXPECT_EQ(intel_private.flush_resource.start, c.page);
		EXPECT_EQ(inserted_resources, c.owned);
		EXPECT_TRUE(writes(b, pair ? 0x70 : 0x60).empty()) << "the register is left as it was";
		EXPECT_EQ(intel_private.flush_map != nullptr, c.mapped);
		// Also called in the rows without a mapping, where it has to return without touching the
		// page.
		agp_flush_chipset(agp_bridge);
		if (c.mapped) {
			EXPECT_EQ(mmio32(c.page), 1u);
		}
		// Resume keeps the page it has.
		EXPECT_EQ(agp_intel_resume(&b->pdev), 0);
		EXPECT_EQ(intel_private.flush_resource.start, c.page);
		remove();
		// The count would go below 0 if removal released a resource that had not been inserted.
		EXPECT_EQ(inserted_resources, 0) << "only what was inserted is released";
	}
}

TEST_F(IntelAgp, I830FlushWithoutCacheLineFlush)
{
	// This bridge is probed as a plain AGP bridge, with no graphics device present, and still gets
	// a flush page.
	Device *b = bridge_dev(0x1a30);
	set_cfg8(b, 0xb4, 0x30);
	ASSERT_EQ(probe(b), 0);
	ASSERT_NE(intel_private.flush_page, nullptr) << "845G: the i830 method";
	page *fp = intel_private.flush_page;
	// Without the cache-line instruction the flush falls back to writing back the whole cache.
	has_clflush = false;
	agp_flush_chipset(agp_bridge);
	EXPECT_EQ(wbinvds, 1);
	EXPECT_EQ(clflushes, 0);
	host_log_take();
	wbinvd_fails = true;
	// A failing write-back is reported in the log, as the flush has no result to return.
	agp_flush_chipset(agp_bridge);
	EXPECT_EQ(host_log_take(), "<3>Timed out waiting for cache flush.\n");
	// Set up once: a second bridge keeps the page.
	remove();
	// The same pointer after a second probe shows that the page was reused and not allocated
	// again, which would leak the first one.
	ASSERT_EQ(probe(b), 0);
	EXPECT_EQ(intel_private.flush_page, fp);
}

/* The i810. */

class I810 : public IntelAgp {
protected:
	void SetUp() override
	{
		// Goes first because it resets the simulated chipset; devices added before it would not
		// survive.
		IntelAgp::SetUp();
		b = bridge_dev(0x7120, 0);
		g = add_device(0x8086, 0x7121, 0x08, "0000:00:01.0");
		set_cfg32(b, 0x70, 0xc0 | 0x10000);	// enabled, 32 MB window
		set_cfg32(g, 0x10, 0xf8000008);
		set_cfg32(g, 0x14, 0xfeb80000);
		win = region(0xfeb80000, 512 * 1024);
	}
	// The i810's table lies 0x10000 into the register window with four bytes to an entry, so entry
	// 100 is at 0x10190 from the window's start.
	u32 entry(int i) { return mmio32(0xfeb80000 + 0x10000 + 4 * (u64)i); }
	Device *b = nullptr, *g = nullptr;
	u8 *win = nullptr;
};

TEST_F(I810, SetUpAndDedicatedMemory)
{
	// Set before probe, which is when the driver detects the memory.
	win[0x3000] = 1;	// 4 MB of dedicated memory
	ASSERT_EQ(probe(b), 0);
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "Intel i810 Chipset\n"));
	EXPECT_TRUE(has(log, "<6>agpgart-intel 0000:00:00.0: detected 4MB dedicated video ram\n")) << log;
	EXPECT_TRUE(has(log, "AGP aperture is 32M @ 0xf8000000\n")) << log;
	EXPECT_EQ(mmio32(0xfeb80000 + 0x2020), (u32)table_phys | 1) << "the generic table, enabled";
	u32 scratch = (u32)agp_bridge->scratch_page;
	// A 32 MB window has 8192 entries of 4 KiB; the first, a middle and the last one are sampled.
	for (int i : {0, 4096, 8191})
		EXPECT_EQ(entry(i), scratch) << i;

	// The 4 MB are 1024 pages, so one page less and one page more are both refused.
	for (size_t n : {1023, 1025})
		EXPECT_EQ(agp_allocate_memory(agp_bridge, n, AGP_MEM_DCACHE), nullptr) << n << ": the whole memory or nothing";
	agp_mem_block *dc = agp_allocate_memory(agp_bridge, 1024, AGP_MEM_DCACHE);
	ASSERT_NE(dc, nullptr);
	// Dedicated memory is not made of system pages, so the block carries no page array and code
	// walking one must not assume it.
	EXPECT_EQ(dc->pages, nullptr);
	// Starting at 7169, the 1024 pages would end one entry past the table's 8192.
	EXPECT_EQ(agp_bind_memory(dc, 8192 - 1023), -EINVAL) << "past the aperture";
	ASSERT_EQ(agp_bind_memory(dc, 100), 0);
	// The address comes from the entry's index, not from a page: entry 100 holds 100 * 4096, or
	// 0x64000. The low bits are 3, where system pages have 1.
	EXPECT_EQ(entry(100), (100u * 4096) | 3);
	EXPECT_EQ(entry(1123), (1123u * 4096) | 3);
	EXPECT_EQ(entry(1124), scratch);
	EXPECT_EQ(agp_unbind_memory(dc), 0);
	EXPECT_EQ(entry(100), scratch);
	agp_free_memory(dc);

	// An entry of the table in use refuses the range.
	agp_bridge->gatt_table[3000] = 0x7000 | 1;
	int err;
	// The copy of the table in main memory decides whether an entry is taken, although the bound
	// entry is then checked in the register window.
	EXPECT_EQ(bind(1, 3000, &err), nullptr);
	EXPECT_EQ(err, -EBUSY);
	agp_bridge->gatt_table[3000] = 0;
	agp_mem_block *m = bind(1, 3000, &err);
	ASSERT_EQ(err, 0);
	EXPECT_EQ(entry(3000), (u32)agp_platform_page_phys(m->pages[0]) | 1);
	EXPECT_EQ(intel_i810_insert_entries(m, 3001, AGP_MEM_PHYSICAL), -EINVAL) << "not the block's type";
	// Block and argument now agree, so this refusal concerns the type itself. The normal type has
	// to be restored before the block is freed.
	m->type = AGP_MEM_CACHED;
	EXPECT_EQ(intel_i810_insert_entries(m, 3001, AGP_MEM_CACHED), -EINVAL) << "the i810 has no cached entries";
	m->type = AGP_MEM_NORMAL;
	EXPECT_EQ(entry(3001), scratch);
	agp_free_memory(m);

	remove();
	EXPECT_EQ(mmio32(0xfeb80000 + 0x2020), 0u) << "table off";
}

TEST_F(I810, PhysicalBlocks)
{
	ASSERT_EQ(probe(b), 0);
	EXPECT_FALSE(has(host_log_take(), "dedicated"));
	EXPECT_EQ(agp_allocate_memory(agp_bridge, 1024, AGP_MEM_DCACHE), nullptr) << "no dedicated memory";
	// With no dedicated memory its size is 0 pages, so a check that merely compared the request
	// with that size would accept this one.
	EXPECT_EQ(agp_allocate_memory(agp_bridge, 0, AGP_MEM_DCACHE), nullptr);
	// Blocks of 1 and 4 pages are the sizes granted below; these three lie around 4.
	const int counts[] = {2, 3, 8};
	for (int n : counts)
		EXPECT_EQ(agp_allocate_memory(agp_bridge, (size_t)n, AGP_MEM_PHYSICAL), nullptr) << n;
	// The count at this point is taken as the base, so the checks do not depend on what probe
	// itself allocated.
	int used = atomic_read(&agp_bridge->current_memory_agp);
	agp_mem_block *one = agp_allocate_memory(agp_bridge, 1, AGP_MEM_PHYSICAL);
	agp_mem_block *four = agp_allocate_memory(agp_bridge, 4, AGP_MEM_PHYSICAL);
	ASSERT_NE(one, nullptr);
	ASSERT_NE(four, nullptr);
	EXPECT_EQ(one->physical, (u32)agp_platform_page_phys(one->pages[0]));
	EXPECT_EQ(four->physical, (u32)agp_platform_page_phys(four->pages[0]));
	// The block reports a single physical address, which is usable for four pages because they
	// follow one another in memory.
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(agp_platform_page_phys(four->pages[i]), agp_platform_page_phys(four->pages[0]) + 4096u * i);
	EXPECT_EQ(four->type, (u32)AGP_MEM_PHYSICAL);
	// The count rises by one for each block, not for each page: two blocks with five pages in all
	// add 2.
	EXPECT_EQ(atomic_read(&agp_bridge->current_memory_agp), used + 2);
	ASSERT_EQ(agp_bind_memory(four, 10), 0);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(entry(10 + i), (u32)agp_platform_page_phys(four->pages[i]) | 1);
	agp_free_memory(four);
	EXPECT_EQ(entry(10), (u32)agp_bridge->scratch_page) << "unbound before freed";
	agp_free_memory(one);
	EXPECT_EQ(atomic_read(&agp_bridge->current_memory_agp), used);
}

TEST_F(I810, DisabledWindow)
{
	// The window setting 0x10000 is still there but the 0xc0 of the fixture is gone, so the i810
	// counts as disabled and offers no aperture.
	set_cfg32(b, 0x70, 0x10000);
	EXPECT_EQ(probe(b), -EINVAL);
	std::string log = host_log_take();
	EXPECT_TRUE(has(log, "<4>agpgart-intel 0000:00:00.0: i810 is disabled\n")) << log;
	EXPECT_TRUE(has(log, "can't determine aperture size")) << log;
}

/* Resume. */

struct ResumeCase {
	const char *what;
	u16 bridge, gfx;
	// Says whether resume programs the table base again. Rewriting the bound entries is expected
	// of the other families too.
	bool reconfigured;
};

TEST_F(IntelAgp, ResumeReconfiguresTheListedFamiliesAndRebinds)
{
	const ResumeCase cases[] = {
		{"440BX", 0x7190, 0, true},	 {"i815", 0x1130, 0, false},   {"i820", 0x2500, 0, false},
		{"830MP", 0x3575, 0, true},	 {"i840", 0x1a21, 0, false},   {"845G", 0x1a30, 0, true},
		{"i850", 0x2530, 0, true},	 {"i860", 0x2531, 0, false},   {"E7505", 0x2550, 0, false},
		{"830M", 0x3575, 0x3577, true},	 {"945G", 0x2770, 0x2772, true}, {"G33", 0x29c0, 0x29c2, false},
		{"965G", 0x29a0, 0x29a2, true},	 {"i810", 0x7120, 0x7121, true},
	};
	for (const ResumeCase &c : cases) {
		SCOPED_TRACE(c.what);
		reset();
		// Rows with graphics get no AGP capability, so bridge 0x3575, which is listed twice, is
		// taken once as an AGP bridge and once through its graphics.
		Device *b = bridge_dev(c.bridge, c.gfx ? 0 : 0xa0);
		set_cfg8(b, 0xb4, 0x30);
		set_cfg32(b, 0x10, 0xe0000008);
		u64 window = 0xfeb00000, gtt = 0;
		if (c.gfx) {
			Device *g = add_device(0x8086, c.gfx, 0x10, "0000:00:02.0");
			u8 *win = region(window, 512 * 1024);
			u32 fw = FW_TABLE | 1;
			memcpy(win + 0x2020, &fw, 4);
			set_cfg32(b, 0x70, 0xc0);
			// The 830M and the i810 have their aperture in this BAR and their registers in the
			// next; the other graphics devices have their registers here.
			set_cfg32(g, 0x10, c.gfx == 0x3577 || c.gfx == 0x7121 ? 0xe0000008 : (u32)window);
			set_cfg32(g, 0x14, (u32)window);
			set_cfg32(g, 0x18, 0xd0000008);
			g->pdev.resource[2] = {.start = 0xd0000000, .end = 0xd7ffffff};
			// The 965G's table has to follow its 512 KiB register window directly, while the
			// others get a range of their own.
			gtt = c.gfx == 0x29a2 ? window + 512 * 1024 : 0xfe900000;
			set_cfg32(g, 0x1c, (u32)gtt);
			region(gtt, 1024 * 1024);
		}
		ASSERT_EQ(probe(b), 0);
		int err;
		agp_mem_block *m = bind(1, 2000, &err);
		ASSERT_EQ(err, 0);
		u32 want = c.gfx ? (u32)agp_platform_page_phys(m->pages[0]) | 1 : (u32)agp_platform_page_phys(m->pages[0]) | 0x17;
		// The entry lives in one of three places: main memory for AGP bridges, the register window
		// for the i810 and the 830M, and a separately mapped table for the rest.
		u32 *e = c.gfx == 0 || c.gfx == 0x7121 || c.gfx == 0x3577
				 ? (c.gfx ? (u32 *)((char *)intel_private.mmio + 0x10000) : agp_bridge->gatt_table)
				 : (u32 *)intel_private.gtt_map;
		ASSERT_EQ(e[2000], want);
		// What a suspend loses.
		e[2000] = 0;
		// Clearing the table base as well as the entry lets the two duties of resume be told
		// apart: a family that is not reconfigured leaves the base at 0 but still rewrites the
		// entry.
		if (c.gfx)
			memset(intel_private.mmio + 0x2020, 0, 4);
		else
			set_cfg32(b, 0xb8, 0);
		// The 845G must also get its aperture base back, so that register is wiped too.
		if (c.bridge == 0x1a30)
			set_cfg32(b, 0x10, 0);
		EXPECT_EQ(agp_intel_resume(&b->pdev), 0);
		EXPECT_EQ(e[2000], want) << "bound blocks rewritten";
		u32 base = c.gfx ? mmio32(window + 0x2020) : cfg(b, 0xb8, 4);
		EXPECT_EQ(base != 0, c.reconfigured);
		if (c.bridge == 0x1a30) {
			EXPECT_EQ(cfg(b, 0x10, 4), 0xe0000008u) << "the saved aperture base";
		}
		// The block is freed while the bridge still exists, because freeing a bound block writes
		// to the bridge's table.
		agp_free_memory(m);
		remove();
		host_log_take();
	}
}

TEST(IntelAgpDriver, Registration)
{
	reset();
	agp_off = true;
	EXPECT_EQ(agp_intel_init(), -EINVAL);
	agp_off = false;
	// Cleared so that a pointer found afterwards proves that this call registered the driver.
	registered = nullptr;
	ASSERT_EQ(agp_intel_init(), 0);
	ASSERT_NE(registered, nullptr);
	EXPECT_STREQ(registered->name, "agpgart-intel");
	EXPECT_STREQ(registered_mod_name, "intel_agp");
	size_t n = 0;
	// A vendor of 0 ends the table, and n counts the entries before it.
	for (const pci_device_id *id = registered->id_table; id->vendor; id++, n++) {
		EXPECT_EQ(id->vendor, 0x8086u);
		EXPECT_EQ(id->class_, 0x060000u);
		// With all mask bits set, the device's class has to match exactly.
		EXPECT_EQ(id->class_mask, ~0u);
		bool row = false;
		for (size_t i = 0; i < intel_agp_chipset_count; i++)
			row |= intel_agp_chipsets[i].chip_id == id->device;
		EXPECT_TRUE(row) << std::hex << id->device;
	}
	// Together with the lookup above, equal counts keep the ID table and the chipset table in step
	// when a row is added to one of them.
	EXPECT_EQ(n, intel_agp_chipset_count);
	agp_intel_cleanup();
	EXPECT_EQ(registered, nullptr);
}
}  // namespace
