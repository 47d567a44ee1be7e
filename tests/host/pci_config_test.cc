// The PCI core's readings of configuration space, over fixture functions
// whose registers behave like hardware: BAR sizing (32/64-bit, I/O,
// prefetchable, absent and nonsense BARs), bridge windows with nothing
// behind them, capability walks that loop or point nowhere, and the MSI
// mask arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"
#include "vorix/msi.h"
#include "vorix/pci.h"

namespace {

// One function's configuration space; BAR registers keep only the bits
// their size lets them hold, the way a device decodes the all-ones write.
struct fixture_fn {
	u8 cfg[4096];
	u32 bar_mask[7];	/* writable bits of BARs 0-5 and the ROM (0: fixed) */
	bool bar_hi[6];		/* the register is the upper half of a 64-bit BAR */
};

fixture_fn fn;
pci_sysdata sysdata;

int bar_index(int where)
{
	if (where >= PCI_BASE_ADDRESS_0 && where <= PCI_BASE_ADDRESS_5)
		return (where - PCI_BASE_ADDRESS_0) / 4;
	if (where == PCI_ROM_ADDRESS)
		return 6;
	return -1;
}

int fx_read(pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
	if (devfn != 0) {
		*val = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
		return 0;
	}
	u32 v = 0;
	std::memcpy(&v, &fn.cfg[where], (size_t)size);
	*val = v;
	return 0;
}

int fx_write(pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
	if (devfn != 0)
		return 0;
	int b = bar_index(where);
	if (b >= 0 && size == 4) {
		u32 old;
		std::memcpy(&old, &fn.cfg[where], 4);
		u32 mask = fn.bar_mask[b];
		u32 v = (old & ~mask) | (val & mask);
		std::memcpy(&fn.cfg[where], &v, 4);
		return 0;
	}
	std::memcpy(&fn.cfg[where], &val, (size_t)size);
	return 0;
}

const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

struct PciConfig : ::testing::Test {
	pci_bus bus{};
	pci_dev dev{};
	void SetUp() override
	{
		std::memset(&fn, 0, sizeof(fn));
		bus.ops = &fx_ops;
		bus.sysdata = &sysdata;
		dev.bus = &bus;
		dev.devfn = 0;
		dev.cfg_size = 256;
		dev.dev.kobj.name = "0000:00:00.0";
		set16(PCI_VENDOR_ID, 0x1234);
		host_log_take();
	}
	void set8(int reg, u8 v) { fn.cfg[reg] = v; }
	void set16(int reg, u16 v) { std::memcpy(&fn.cfg[reg], &v, 2); }
	void set32(int reg, u32 v) { std::memcpy(&fn.cfg[reg], &v, 4); }
	// A BAR of `size` bytes (a power of two) with its type bits at `low`.
	void bar(int i, u32 addr, u32 size, u32 low)
	{
		u32 type_bits = (low & 1) ? 0x3 : 0xf;
		fn.bar_mask[i] = ~(size - 1) & ~type_bits;
		set32(PCI_BASE_ADDRESS_0 + 4 * i, (addr & ~(size - 1)) | low);
	}
};

TEST_F(PciConfig, BarSizingTable)
{
	struct row {
		u32 low, addr, size;
		unsigned long type;
		bool pref;
	} rows[] = {
		{0x0, 0xfea00000, 0x100000, IORESOURCE_MEM, false},
		{0x8, 0xfd000000, 0x1000000, IORESOURCE_MEM, true},
		{0x1, 0xc040, 0x20, IORESOURCE_IO, false},
		{0x0, 0xfeb94000, 0x1000, IORESOURCE_MEM, false},
	};
	for (const row &r : rows) {
		SetUp();
		bar(0, r.addr, r.size, r.low);
		resource res{};
		EXPECT_EQ(__pci_read_base(&dev, 0, &res, PCI_BASE_ADDRESS_0), 0);
		EXPECT_EQ(res.flags & (IORESOURCE_IO | IORESOURCE_MEM), r.type) << std::hex << r.addr;
		EXPECT_EQ(!!(res.flags & IORESOURCE_PREFETCH), r.pref);
		EXPECT_EQ(res.start, r.addr);
		EXPECT_EQ(res.end, r.addr + r.size - 1);
		// Sizing leaves the register as it found it.
		u32 now;
		std::memcpy(&now, &fn.cfg[PCI_BASE_ADDRESS_0], 4);
		EXPECT_EQ(now, (r.addr & ~(r.size - 1)) | r.low);
	}
}

TEST_F(PciConfig, IoBarCountsOnlyPortBits)
{
	// Reads back 0xffffffe1: the upper half does not decode, size 0x20.
	fn.bar_mask[0] = 0xffffffe0;
	set32(PCI_BASE_ADDRESS_0, 0x0000c041);
	resource res{};
	__pci_read_base(&dev, 0, &res, PCI_BASE_ADDRESS_0);
	EXPECT_EQ(res.end - res.start + 1, 0x20u);
}

TEST_F(PciConfig, AbsentAndNonsenseBarsAreLeftWithoutFlags)
{
	// Reads 0 after the all-ones write: nothing there.
	fn.bar_mask[0] = 0;
	set32(PCI_BASE_ADDRESS_0, 0);
	// Reads all ones whatever is written: broken.
	fn.bar_mask[1] = 0;
	set32(PCI_BASE_ADDRESS_1, 0xffffffff);
	resource r0{}, r1{};
	__pci_read_base(&dev, 0, &r0, PCI_BASE_ADDRESS_0);
	__pci_read_base(&dev, 0, &r1, PCI_BASE_ADDRESS_1);
	EXPECT_EQ(r0.flags, 0u);
	EXPECT_EQ(r1.flags, 0u);
}

TEST_F(PciConfig, SixtyFourBitBarFillsItsSlotAndConsumesTheNext)
{
	bar(4, 0x00000000, 0x4000, 0x4);	/* 64-bit, low half */
	fn.bar_mask[5] = 0xffffffff;
	set32(PCI_BASE_ADDRESS_5, 0x00000008);	/* placed at 8 GiB */
	dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	resource res{};
	EXPECT_EQ(__pci_read_base(&dev, 0, &res, PCI_BASE_ADDRESS_4), 1);
	EXPECT_TRUE(res.flags & IORESOURCE_MEM_64);
	EXPECT_EQ(res.start, 0x800000000ULL);
	EXPECT_EQ(res.end, 0x800003fffULL);
	EXPECT_NE(host_log_take().find("64bit mmio"), std::string::npos);
}

// Sized over both halves: an 8 GiB BAR has no writable bit in its low
// half at all.
TEST_F(PciConfig, SixtyFourBitBarLargerThanFourGiB)
{
	fn.bar_mask[0] = 0;
	set32(PCI_BASE_ADDRESS_0, 0x0000000c);	/* 64-bit prefetchable */
	fn.bar_mask[1] = 0xfffffffe;
	set32(PCI_BASE_ADDRESS_1, 0x00000004);	/* at 16 GiB */
	dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	resource res{};
	EXPECT_EQ(__pci_read_base(&dev, 0, &res, PCI_BASE_ADDRESS_0), 1);
	EXPECT_EQ(res.start, 0x400000000ULL);
	EXPECT_EQ(res.end, 0x5ffffffffULL);
	EXPECT_EQ(res.flags, IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 | IORESOURCE_SIZEALIGN | 0xc);
	EXPECT_NE(host_log_take().find("reg 10 64bit mmio pref: "), std::string::npos);
}

TEST_F(PciConfig, SixtyFourBitBarInTheLastSlotIsRefusedWithAWarning)
{
	bar(5, 0xfe000000, 0x1000, 0x4);
	dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	resource res{};
	EXPECT_EQ(__pci_read_base(&dev, 0, &res, PCI_BASE_ADDRESS_5), 0);
	EXPECT_EQ(res.flags, 0u);
	EXPECT_NE(host_log_take().find("without an upper half"), std::string::npos);
}

TEST_F(PciConfig, HeaderDecodeOfAnIdeControllerInLegacyMode)
{
	set8(PCI_CLASS_PROG, 0x8a);	/* primary and secondary legacy */
	dev.class_ = 0x01018a;
	dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	bar(4, 0xc040, 0x10, 0x1);
	EXPECT_EQ(pci_decode_header(&dev), 0);
	EXPECT_EQ(dev.resource[0].start, 0x1f0u);
	EXPECT_EQ(dev.resource[1].start, 0x3f6u);
	EXPECT_EQ(dev.resource[2].start, 0x170u);
	EXPECT_EQ(dev.resource[3].end, 0x376u);
	EXPECT_EQ(dev.resource[4].start, 0xc040u);
}

// Primary channel legacy, secondary native: only the primary gets the
// fixed ports, the secondary keeps its BARs.
TEST_F(PciConfig, HeaderDecodeOfAnIdeControllerWithOneLegacyChannel)
{
	set8(PCI_CLASS_PROG, 0x8e);
	dev.class_ = 0x01018e;
	dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	bar(2, 0xc080, 0x8, 0x1);
	bar(3, 0xc088, 0x4, 0x1);
	EXPECT_EQ(pci_decode_header(&dev), 0);
	EXPECT_EQ(dev.resource[0].start, 0x1f0u);
	EXPECT_EQ(dev.resource[0].end, 0x1f7u);
	EXPECT_EQ(dev.resource[0].flags, IORESOURCE_IO | IORESOURCE_FIXED);
	EXPECT_EQ(dev.resource[1].start, 0x3f6u);
	EXPECT_EQ(dev.resource[2].start, 0xc080u);
	EXPECT_EQ(dev.resource[2].end, 0xc087u);
	EXPECT_EQ(dev.resource[3].start, 0xc088u);
	EXPECT_FALSE(dev.resource[2].flags & IORESOURCE_FIXED);
}

// The expansion ROM: only address bits 31..11 count, the enable bit is
// kept through sizing and shows in the flags.
TEST_F(PciConfig, ExpansionRomSizesWithItsEnableBit)
{
	struct row {
		u32 reg;
		unsigned long enabled;
	} rows[] = {{0xfeb80001, IORESOURCE_ROM_ENABLE}, {0xfeb80000, 0}};
	for (const row &r : rows) {
		SetUp();
		dev.class_ = 0x020000;
		dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
		fn.bar_mask[6] = 0xffff0001;	/* 64 KiB, enable bit writable */
		set32(PCI_ROM_ADDRESS, r.reg);
		EXPECT_EQ(pci_decode_header(&dev), 0);
		const resource &rom = dev.resource[PCI_ROM_RESOURCE];
		EXPECT_EQ(dev.rom_base_reg, PCI_ROM_ADDRESS);
		EXPECT_EQ(rom.flags, 0x27200ul | r.enabled) << std::hex << r.reg;
		EXPECT_EQ(rom.start, 0xfeb80000u);
		EXPECT_EQ(rom.end, 0xfeb8ffffu);
		u32 now;
		std::memcpy(&now, &fn.cfg[PCI_ROM_ADDRESS], 4);
		EXPECT_EQ(now, r.reg);
	}
	// A ROM register that holds nothing leaves no resource.
	SetUp();
	dev.hdr_type = PCI_HEADER_TYPE_NORMAL;
	EXPECT_EQ(pci_decode_header(&dev), 0);
	EXPECT_EQ(dev.resource[PCI_ROM_RESOURCE].flags, 0u);
}

TEST_F(PciConfig, HeaderTypeAndClassThatDisagreeKeepTheDeviceWithClassZero)
{
	dev.class_ = 0x060000;	/* host bridge class, bridge header */
	dev.hdr_type = PCI_HEADER_TYPE_BRIDGE;
	EXPECT_EQ(pci_decode_header(&dev), 0);
	EXPECT_EQ(dev.class_, 0u);
	dev.hdr_type = 5;
	EXPECT_EQ(pci_decode_header(&dev), -EIO);
	EXPECT_NE(host_log_take().find("unknown header type 05"), std::string::npos);
}

TEST_F(PciConfig, BridgeWithNothingBehindItOpensNoWindow)
{
	pci_bus parent{};
	parent.sysdata = &sysdata;
	pci_bus child{};
	child.parent = &parent;
	child.sysdata = &sysdata;
	pci_dev bridge = dev;
	bridge.hdr_type = PCI_HEADER_TYPE_BRIDGE;
	child.self = &bridge;
	for (int i = 0; i < 4; i++)
		child.resource[i] = &bridge.resource[PCI_BRIDGE_RESOURCES + i];
	// Firmware closes unused windows with base above limit.
	set8(PCI_IO_BASE, 0xf0);
	set8(PCI_IO_LIMIT, 0x00);
	set16(PCI_MEMORY_BASE, 0xfff0);
	set16(PCI_MEMORY_LIMIT, 0x0000);
	set16(PCI_PREF_MEMORY_BASE, 0xfff1);
	set16(PCI_PREF_MEMORY_LIMIT, 0x0001);
	pci_read_bridge_bases(&child);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(child.resource[i]->flags, 0u) << i;

	// An open 64-bit prefetchable window whose upper base exceeds its
	// upper limit uses the low 32 bits only.
	set16(PCI_PREF_MEMORY_BASE, 0xe001);
	set16(PCI_PREF_MEMORY_LIMIT, 0xe0f1);
	set32(PCI_PREF_BASE_UPPER32, 2);
	set32(PCI_PREF_LIMIT_UPPER32, 1);
	set16(PCI_MEMORY_BASE, 0xfe00);
	set16(PCI_MEMORY_LIMIT, 0xfe10);
	pci_read_bridge_bases(&child);
	EXPECT_EQ(child.resource[2]->start, 0xe0000000u);
	EXPECT_EQ(child.resource[2]->end, 0xe0ffffffu);
	EXPECT_TRUE(child.resource[2]->flags & IORESOURCE_MEM_64);
	EXPECT_EQ(child.resource[1]->start, 0xfe000000u);
	EXPECT_EQ(child.resource[1]->end, 0xfe1fffffu);
}

// A 32-bit I/O window takes its upper halves from 0x30/0x32; a
// subtractive-decode bridge's bus can also use all its parent can.
TEST_F(PciConfig, BridgeIoWindowAndTransparentDecode)
{
	resource parent_res[13]{};
	pci_bus parent{};
	parent.sysdata = &sysdata;
	for (int i = 0; i < 13; i++)
		parent.resource[i] = &parent_res[i];
	pci_bus child{};
	child.parent = &parent;
	child.sysdata = &sysdata;
	pci_dev bridge = dev;
	bridge.hdr_type = PCI_HEADER_TYPE_BRIDGE;
	bridge.transparent = 1;
	child.self = &bridge;
	for (int i = 0; i < 4; i++)
		child.resource[i] = &bridge.resource[PCI_BRIDGE_RESOURCES + i];
	set8(PCI_IO_BASE, 0x21);
	set8(PCI_IO_LIMIT, 0x31);
	set16(PCI_IO_BASE_UPPER16, 0x0001);
	set16(PCI_IO_LIMIT_UPPER16, 0x0001);
	set16(PCI_MEMORY_BASE, 0xfff0);
	set16(PCI_PREF_MEMORY_BASE, 0xfff0);
	pci_read_bridge_bases(&child);
	const resource *io = child.resource[0];
	EXPECT_EQ(io->start, 0x12000u);
	EXPECT_EQ(io->end, 0x13fffu);
	EXPECT_EQ(io->flags, IORESOURCE_IO | 1);
	for (int i = 3; i < PCI_BUS_NUM_RESOURCES; i++)
		EXPECT_EQ(child.resource[i], parent.resource[i - 3]) << i;
	EXPECT_NE(host_log_take().find("transparent bridge"), std::string::npos);
}

// ---- Capabilities ----

TEST_F(PciConfig, CapabilityWalkFindsEachEntry)
{
	set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
	set8(PCI_CAPABILITY_LIST, 0x40);
	set8(0x40, PCI_CAP_ID_PM);
	set8(0x41, 0x50);
	set8(0x50, PCI_CAP_ID_MSI);
	set8(0x51, 0x60);
	set8(0x60, PCI_CAP_ID_EXP);
	set8(0x61, 0x00);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_PM), 0x40);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), 0x50);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_EXP), 0x60);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSIX), 0);
	EXPECT_EQ(pci_find_next_capability(&dev, 0x40, PCI_CAP_ID_EXP), 0x60);
	EXPECT_EQ(host_log_take().find("does not end"), std::string::npos);
}

TEST_F(PciConfig, MalformedCapabilityListsEndWithAWarningNotAHang)
{
	struct {
		u8 first, next_of_first;
		const char *what;
		bool warns;
	} cases[] = {
		{0x40, 0x40, "points at itself", true},
		{0x40, 0x44, "two entries in a ring", true},
		{0x3c, 0x00, "points into the header", false},
		{0x00, 0x00, "empty", false},
	};
	for (const auto &c : cases) {
		SetUp();
		set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
		set8(PCI_CAPABILITY_LIST, c.first);
		set8(0x40, PCI_CAP_ID_VNDR);
		set8(0x41, c.next_of_first);
		set8(0x44, PCI_CAP_ID_VNDR);
		set8(0x45, 0x40);
		EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), 0) << c.what;
		EXPECT_EQ(host_log_take().find("capability list does not end") != std::string::npos, c.warns) << c.what;
	}
}

TEST_F(PciConfig, AllOnesCapabilityIdEndsTheWalk)
{
	set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
	set8(PCI_CAPABILITY_LIST, 0x40);
	set8(0x40, 0xff);
	set8(0x41, 0x50);
	set8(0x50, PCI_CAP_ID_MSI);
	EXPECT_EQ(pci_find_capability(&dev, PCI_CAP_ID_MSI), 0);
}

TEST_F(PciConfig, ExtendedCapabilityLoopEnds)
{
	dev.cfg_size = 4096;
	u32 hdr = 0x0001 | (0x100u << 20);	/* id 1, next points at itself */
	set32(0x100, hdr);
	EXPECT_EQ(pci_find_ext_capability(&dev, 1), 0x100);
	EXPECT_EQ(pci_find_ext_capability(&dev, 2), 0);
	EXPECT_NE(host_log_take().find("does not end"), std::string::npos);
	dev.cfg_size = 256;
	EXPECT_EQ(pci_find_ext_capability(&dev, 1), 0);
}

TEST_F(PciConfig, MisalignedAccessIsRefusedUntouched)
{
	u16 w = 0x5555;
	u32 d = 0x5555;
	EXPECT_EQ(pci_read_config_word(&dev, 1, &w), PCIBIOS_BAD_REGISTER_NUMBER);
	EXPECT_EQ(pci_read_config_dword(&dev, 2, &d), PCIBIOS_BAD_REGISTER_NUMBER);
	EXPECT_EQ(w, 0x5555);
	EXPECT_EQ(d, 0x5555u);
	EXPECT_EQ(pci_write_config_word(&dev, 3, 1), PCIBIOS_BAD_REGISTER_NUMBER);
}

// A bus made without architecture data is in domain 0 rather than a fault.
TEST(PciBus, DomainComesFromTheArchitectureData)
{
	pci_bus bus{};
	EXPECT_EQ(pci_domain_nr(&bus), 0);
	pci_sysdata sd{};
	sd.domain = 3;
	bus.sysdata = &sd;
	EXPECT_EQ(pci_domain_nr(&bus), 3);
}

TEST(PciMsi, MaskAndEntryArithmetic)
{
	EXPECT_EQ(msi_capable_mask(0), 0x1u);
	EXPECT_EQ(msi_capable_mask(1), 0x3u);
	EXPECT_EQ(msi_capable_mask(3), 0xffu);
	EXPECT_EQ(msi_capable_mask(4), 0xffffu);
	EXPECT_EQ(msi_capable_mask(5), 0xffffffffu);
	EXPECT_EQ(msi_capable_mask(7), 0xffffffffu);	/* reserved encodings: everything */
	EXPECT_EQ(msi_log2_roundup(1), 0u);
	EXPECT_EQ(msi_log2_roundup(3), 2u);
	EXPECT_EQ(msi_log2_roundup(32), 5u);
	EXPECT_EQ(msix_entry_offset(0, 12), 12u);
	EXPECT_EQ(msix_entry_offset(2047, 8), 2047u * 16 + 8);
}

} // namespace
