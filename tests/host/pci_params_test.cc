// A function's bus parameters over fixture configuration space whose
// registers keep only their writable bits: the cache-line size behind
// memory-write-and-invalidate, the PCI Express read-request field, the
// PCI-X byte count against its maximum and the bus that forbids raising
// it, ARI forwarding on the bridge above function 0, pin swizzling up to
// the root bus, and VGA routing through every bridge.
#include <gtest/gtest.h>

#include <cstring>

#include "host_support.h"
#include "vorix/pci.h"

namespace {

struct fn {
	u8 cfg[4096];
	u8 ro[4096];	/* bits the function ignores on a write */
	int writes;
};
fn fns[3][256];

int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, &fns[bus->number][devfn].cfg[where], (size_t)size);
	*val = v;
	return 0;
}
int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	fn &f = fns[bus->number][devfn];
	for (int i = 0; i < size; i++) {
		u8 b = (u8)(val >> (8 * i));
		f.cfg[where + i] = (u8)((f.cfg[where + i] & f.ro[where + i]) | (b & ~f.ro[where + i]));
	}
	f.writes++;
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

}  // namespace

extern "C" {
u8 pci_cache_line_size;
const char *dev_driver_string(const device *) { return "pci"; }
int host_warnings;
void warn_slowpath_null(const char *, int) { host_warnings++; }
}

namespace {

void put16(u8 *c, int at, u16 v) { std::memcpy(c + at, &v, 2); }
void put32(u8 *c, int at, u32 v) { std::memcpy(c + at, &v, 4); }
u16 get16(const u8 *c, int at)
{
	u16 v;
	std::memcpy(&v, c + at, 2);
	return v;
}

struct Params : ::testing::Test {
	pci_sysdata sysdata{};
	pci_bus bus[3]{};
	pci_dev dev[4]{};	/* 0: root-bus bridge 00:1c.0; 1: bridge 01:02.0; 2: 02:03.0; 3: 00:05.0 */
	void SetUp() override
	{
		std::memset(fns, 0, sizeof(fns));
		host_warnings = 0;
		pci_cache_line_size = 16;
		for (int b = 0; b < 3; b++) {
			bus[b] = pci_bus{};
			bus[b].number = (unsigned char)b;
			bus[b].ops = &fx_ops;
			bus[b].sysdata = &sysdata;
		}
		bus[1].parent = &bus[0];
		bus[2].parent = &bus[1];
		const struct {
			int b;
			unsigned devfn;
		} at[4] = {{0, PCI_DEVFN(0x1c, 0)}, {1, PCI_DEVFN(2, 0)}, {2, PCI_DEVFN(3, 0)}, {0, PCI_DEVFN(5, 0)}};
		for (int i = 0; i < 4; i++) {
			dev[i] = pci_dev{};
			dev[i].bus = &bus[at[i].b];
			dev[i].devfn = at[i].devfn;
			dev[i].cfg_size = 4096;
		}
		bus[1].self = &dev[0];
		bus[2].self = &dev[1];
	}
	fn &f(int i) { return fns[dev[i].bus->number][dev[i].devfn]; }
	// A capability list of one entry at 0x40.
	void cap(int i, u8 id)
	{
		f(i).cfg[PCI_STATUS] = PCI_STATUS_CAP_LIST;
		f(i).cfg[PCI_CAPABILITY_LIST] = 0x40;
		f(i).cfg[0x40] = id;
		f(i).cfg[0x41] = 0;
	}
};

TEST_F(Params, MwiSetsCacheLineThenInvalidate)
{
	const struct {
		const char *name;
		u8 line, ro, sys;
		int rc;
		u8 line_after;
		bool mwi;
	} cases[] = {
		{"kept: equal", 16, 0, 16, 0, 16, true},
		{"kept: a multiple", 32, 0, 16, 0, 32, true},
		{"rewritten: smaller", 8, 0, 16, 0, 16, true},
		{"rewritten: not a multiple", 24, 0, 16, 0, 16, true},
		{"refused: register hardwired", 0, 0xff, 16, -EINVAL, 0, false},
		{"refused: no processor line", 16, 0, 0, -EINVAL, 16, false},
	};
	for (const auto &c : cases) {
		SetUp();
		pci_cache_line_size = c.sys;
		f(3).cfg[PCI_CACHE_LINE_SIZE] = c.line;
		f(3).ro[PCI_CACHE_LINE_SIZE] = c.ro;
		EXPECT_EQ(pci_set_mwi(&dev[3]), c.rc) << c.name;
		EXPECT_EQ(f(3).cfg[PCI_CACHE_LINE_SIZE], c.line_after) << c.name;
		EXPECT_EQ(!!(get16(f(3).cfg, PCI_COMMAND) & PCI_COMMAND_INVALIDATE), c.mwi) << c.name;
	}
	SetUp();
	f(3).cfg[PCI_CACHE_LINE_SIZE] = 16;
	EXPECT_EQ(pci_try_set_mwi(&dev[3]), 0);
	int w = f(3).writes;
	EXPECT_EQ(pci_set_mwi(&dev[3]), 0);
	EXPECT_EQ(f(3).writes, w) << "the bit already set is not written again";
	pci_clear_mwi(&dev[3]);
	EXPECT_FALSE(get16(f(3).cfg, PCI_COMMAND) & PCI_COMMAND_INVALIDATE);
	w = f(3).writes;
	pci_clear_mwi(&dev[3]);
	EXPECT_EQ(f(3).writes, w);
}

TEST_F(Params, ReadRequestEncoding)
{
	cap(3, PCI_CAP_ID_EXP);
	const int devctl = 0x40 + PCI_EXP_DEVCTL;
	put16(f(3).cfg, devctl, 0x2810);	/* 512 bytes, other bits set */
	EXPECT_EQ(pcie_get_readrq(&dev[3]), 512);
	const struct {
		int bytes, rc;
		u16 field;
	} cases[] = {
		{128, 0, 0}, {256, 0, 1}, {4096, 0, 5}, {96, -EINVAL, 5}, {8192, -EINVAL, 5}, {384, -EINVAL, 5},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(pcie_set_readrq(&dev[3], c.bytes), c.rc) << c.bytes;
		u16 v = get16(f(3).cfg, devctl);
		EXPECT_EQ((v >> 12) & 7, c.field) << c.bytes;
		EXPECT_EQ(v & 0x8fff, 0x0810) << "other bits kept at " << c.bytes;
	}
	EXPECT_EQ(pcie_get_readrq(&dev[3]), 4096);
	int w = f(3).writes;
	EXPECT_EQ(pcie_set_readrq(&dev[3], 4096), 0);
	EXPECT_EQ(f(3).writes, w) << "an unchanged field is not written";
	EXPECT_EQ(pcie_get_readrq(&dev[2]), -EINVAL) << "no PCI Express capability";
	EXPECT_EQ(pcie_set_readrq(&dev[2], 256), -EINVAL);
}

TEST_F(Params, PcixByteCount)
{
	cap(3, PCI_CAP_ID_PCIX);
	put32(f(3).cfg, 0x40 + PCI_X_STATUS, 2u << 21);	/* maximum 2048 */
	put16(f(3).cfg, 0x40 + PCI_X_CMD, 1u << 2);	/* 1024 now */
	EXPECT_EQ(pcix_get_max_mmrbc(&dev[3]), 2048);
	EXPECT_EQ(pcix_get_mmrbc(&dev[3]), 1024);
	const struct {
		int bytes, rc, after;
		unsigned short bus_flags;
	} cases[] = {
		{4096, -E2BIG, 1024, 0},
		{256, -EINVAL, 1024, 0},
		{768, -EINVAL, 1024, 0},
		{2048, -EIO, 1024, PCI_BUS_FLAGS_NO_MMRBC},
		{512, 0, 512, PCI_BUS_FLAGS_NO_MMRBC},	/* lowering is allowed */
		{2048, 0, 2048, 0},
		{2048, 0, 2048, PCI_BUS_FLAGS_NO_MMRBC},	/* unchanged */
	};
	for (const auto &c : cases) {
		bus[0].bus_flags = c.bus_flags;
		EXPECT_EQ(pcix_set_mmrbc(&dev[3], c.bytes), c.rc) << c.bytes;
		EXPECT_EQ(pcix_get_mmrbc(&dev[3]), c.after) << c.bytes;
	}
	EXPECT_EQ(pcix_get_mmrbc(&dev[2]), -EINVAL);
	EXPECT_EQ(pcix_get_max_mmrbc(&dev[2]), -EINVAL);
	EXPECT_EQ(pcix_set_mmrbc(&dev[2], 512), -EINVAL);
}

TEST_F(Params, AriForwardingOnTheBridgeAboveFunctionZero)
{
	// dev[1] is a PCI Express bridge; dev[2] a PCI Express function 0
	// below it with the ARI extended capability at 0x100.
	const struct {
		const char *name;
		u16 bridge_vers;
		u32 bridge_devcap2;
		bool child_ari;
		unsigned devfn;
		bool enabled;
	} cases[] = {
		{"enabled", 2, PCI_EXP_DEVCAP2_ARI, true, PCI_DEVFN(0, 0), true},
		{"bridge capability version 1", 1, PCI_EXP_DEVCAP2_ARI, true, PCI_DEVFN(0, 0), false},
		{"bridge without ARI forwarding", 2, 0, true, PCI_DEVFN(0, 0), false},
		{"function without ARI", 2, PCI_EXP_DEVCAP2_ARI, false, PCI_DEVFN(0, 0), false},
		{"not function 0", 2, PCI_EXP_DEVCAP2_ARI, true, PCI_DEVFN(0, 1), false},
	};
	for (const auto &c : cases) {
		SetUp();
		dev[2].devfn = c.devfn;
		cap(1, PCI_CAP_ID_EXP);
		dev[1].is_pcie = 1;
		put16(f(1).cfg, 0x40 + PCI_EXP_FLAGS, (u16)(0x40 | c.bridge_vers));
		put32(f(1).cfg, 0x40 + PCI_EXP_DEVCAP2, c.bridge_devcap2);
		dev[2].is_pcie = 1;
		if (c.child_ari)
			put32(f(2).cfg, 0x100, PCI_EXT_CAP_ID_ARI | (1u << 16));
		pci_enable_ari(&dev[2]);
		EXPECT_EQ(!!dev[1].ari_enabled, c.enabled) << c.name;
		EXPECT_EQ(!!(get16(f(1).cfg, 0x40 + PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI), c.enabled) << c.name;
	}
}

TEST_F(Params, PinsSwizzleUpToTheRootBus)
{
	// 02:03.0 behind 01:02.0 behind 00:1c.0: INTA becomes INTD on bus 1
	// (slot 3), then INTB on bus 0 (slot 2); the root-bus device is 1c.
	const struct {
		u8 pin;
		int want;
	} cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 1}};
	for (const auto &c : cases) {
		dev[2].pin = c.pin;
		pci_dev *bridge = nullptr;
		EXPECT_EQ(pci_get_interrupt_pin(&dev[2], &bridge), c.want) << (int)c.pin;
		EXPECT_EQ(bridge, &dev[0]);
		u8 pin = c.pin;
		EXPECT_EQ(pci_common_swizzle(&dev[2], &pin), 0x1c);
		EXPECT_EQ(pin, c.want);
	}
	dev[2].pin = 0;
	pci_dev *bridge = nullptr;
	EXPECT_EQ(pci_get_interrupt_pin(&dev[2], &bridge), -1);
	EXPECT_EQ(bridge, nullptr);
	// On the root bus the pin and slot are the device's own.
	dev[3].pin = 2;
	EXPECT_EQ(pci_get_interrupt_pin(&dev[3], &bridge), 2);
	EXPECT_EQ(bridge, &dev[3]);
	// Below a bridge that forwards ARI the function counts as slot 0.
	dev[1].ari_enabled = 1;
	dev[2].pin = 1;
	EXPECT_EQ(pci_get_interrupt_pin(&dev[2], &bridge), 3);
}

TEST_F(Params, VgaRoutingThroughEveryBridge)
{
	put16(f(2).cfg, PCI_COMMAND, PCI_COMMAND_MASTER);
	EXPECT_EQ(pci_set_vga_state(&dev[2], true, PCI_COMMAND_IO | PCI_COMMAND_MEMORY, true), 0);
	EXPECT_EQ(get16(f(2).cfg, PCI_COMMAND), PCI_COMMAND_MASTER | PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
	EXPECT_TRUE(get16(f(1).cfg, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA);
	EXPECT_TRUE(get16(f(0).cfg, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA);
	EXPECT_EQ(host_warnings, 0);
	EXPECT_EQ(pci_set_vga_state(&dev[2], false, PCI_COMMAND_MEMORY, false), 0);
	EXPECT_EQ(get16(f(2).cfg, PCI_COMMAND), PCI_COMMAND_MASTER | PCI_COMMAND_IO);
	EXPECT_TRUE(get16(f(1).cfg, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA) << "bridges left as they were";
	EXPECT_EQ(pci_set_vga_state(&dev[2], false, PCI_COMMAND_IO, true), 0);
	EXPECT_FALSE(get16(f(1).cfg, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA);
	EXPECT_FALSE(get16(f(0).cfg, PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA);
	// Bits other than the decode ones are a caller error: warned about.
	(void)pci_set_vga_state(&dev[2], true, PCI_COMMAND_MASTER, false);
	EXPECT_EQ(host_warnings, 1);
	// An architecture procedure that refuses stops the change.
	pci_register_set_vga_state([](pci_dev *, bool, unsigned int, bool) { return -EBUSY; });
	EXPECT_EQ(pci_set_vga_state(&dev[2], true, PCI_COMMAND_MEMORY, true), -EBUSY);
	EXPECT_FALSE(get16(f(2).cfg, PCI_COMMAND) & PCI_COMMAND_MEMORY);
	pci_register_set_vga_state(nullptr);
}

}  // namespace
