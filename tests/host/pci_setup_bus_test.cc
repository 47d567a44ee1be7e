// Bridge window sizing and resource assignment over one bridge with
// fixture functions behind it: window sizes and alignments by what lies
// below, the optional windows a bridge implements, hot-plug reserves, and
// the registers a full assignment leaves programmed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"
#include "vorix/pci.h"

extern "C" {
// Floor for memory placement: the assignment tests expect the first window exactly here.
unsigned long pci_mem_start = 0x80000000UL;
// Leaves the proposed start alone, so the addresses expected below follow from size and alignment
// only.
void pcibios_align_resource(void *, resource *, resource_size_t, resource_size_t) {}
int pci_is_enabled(pci_dev *dev) { return dev->enable_cnt > 0; }
int pci_enable_device(pci_dev *dev)
{
	dev->enable_cnt++;
	return 0;
}
void pci_set_master(pci_dev *) {}
LIST_HEAD(pci_root_buses);
// Log lines take their device name from here, so build() and add() must set kobj.name.
const char *dev_name(const device *dev) { return dev->kobj.name; }
int get_option(char **, int *) { return 0; }
}

namespace {

// Configuration space of the functions on buses 0 and 1: bits outside a
// register's writable mask keep their value, as in hardware.
struct cfg_fn {
	u8 cfg[256];
	// A set bit is writable. A register left all zero here reads back zero after a write, which is
	// how a bridge shows that it lacks a window.
	u8 wmask[256];
};
// Indexed by bus number, then devfn; only buses 0 and 1 have storage.
cfg_fn fns[2][256];

int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	// Cleared first because a one- or two-byte read fills only the low bytes of v.
	u32 v = 0;
	std::memcpy(&v, &fns[bus->number][devfn].cfg[where], (size_t)size);
	*val = v;
	return 0;
}

int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	cfg_fn &f = fns[bus->number][devfn];
	for (int i = 0; i < size; i++) {
		u8 b = (u8)(val >> (8 * i));
		// With contents 0x01 and mask 0xf0, writing 0xf0 leaves 0xf1: the read-only type nibble
		// survives.
		f.cfg[where + i] = (u8)((f.cfg[where + i] & ~f.wmask[where + i]) | (b & f.wmask[where + i]));
	}
	return 0;
}

const pci_ops fx_ops = {.read = fx_read, .write = fx_write};

u32 reg32(int bus, unsigned int devfn, int where)
{
	u32 v;
	std::memcpy(&v, &fns[bus][devfn].cfg[where], 4);
	return v;
}

// The defaults describe a bridge with an I/O window and a 32-bit prefetchable window; a test
// overrides only what it is about. The memory window is not optional and has no switch.
struct bridge_kind {
	bool io = true, pref = true, pref64 = false;
	u16 vendor = 0x8086, device = 0x244e;
	bool hotplug = false;
};

struct SetupBus : ::testing::Test {
	pci_sysdata sysdata{};
	resource io_root{0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
	resource mem_root{0, 0xffffffffULL, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
	pci_bus root{}, child{};
	pci_dev bridge{};
	pci_dev devs[4]{};
	int ndevs = 0;

	void SetUp() override { host_log_take(); }

	static void init_bus(pci_bus *b)
	{
		INIT_LIST_HEAD(&b->devices);
		INIT_LIST_HEAD(&b->children);
		INIT_LIST_HEAD(&b->node);
	}

	// Wires root bus, bridge and child bus together and resets the configuration space and lists.
	// It does not clear the bridge's resources or devs, so a caller that builds twice must zero
	// those first.
	void build(bridge_kind k)
	{
		std::memset(fns, 0, sizeof(fns));
		init_bus(&root);
		init_bus(&child);
		root.ops = child.ops = &fx_ops;
		root.sysdata = child.sysdata = &sysdata;
		root.resource[0] = &io_root;
		root.resource[1] = &mem_root;
		child.number = 1;
		child.parent = &root;
		child.self = &bridge;
		list_add_tail(&child.node, &root.children);
		bridge.bus = &root;
		bridge.devfn = 0x08;
		bridge.class_ = 0x060400;
		bridge.vendor = k.vendor;
		bridge.device = k.device;
		bridge.is_hotplug_bridge = k.hotplug;
		bridge.subordinate = &child;
		bridge.dev.kobj.name = "0000:00:01.0";
		// The child bus points at the bridge's own window slots, so what sizing writes through the
		// bus is what win() reads.
		for (int i = 0; i < 4; i++)
			child.resource[i] = &bridge.resource[PCI_BRIDGE_RESOURCES + i];
		list_add_tail(&bridge.bus_list, &root.devices);
		cfg_fn &b = fns[0][0x08];
		// Only the upper nibble of I/O base and limit is writable; the low nibble reads 0, meaning
		// 16-bit I/O addressing.
		if (k.io)
			b.wmask[0x1c] = b.wmask[0x1d] = 0xf0;
		std::memset(&b.wmask[0x20], 0xff, 4);
		if (k.pref) {
			b.wmask[0x24] = b.wmask[0x26] = 0xf0;
			b.wmask[0x25] = b.wmask[0x27] = 0xff;
			// A type nibble of 1 announces 64-bit addressing, and only then are the two upper-half
			// registers at 0x28 and 0x2c writable.
			if (k.pref64) {
				b.cfg[0x24] = b.cfg[0x26] = 0x01;
				std::memset(&b.wmask[0x28], 0xff, 8);
			}
		}
		std::memset(&b.wmask[0x30], 0xff, 4);
		std::memset(&b.wmask[0x3e], 0xff, 2);
	}

	// A new function on the bridge's bus with one BAR of `size` bytes.
	pci_dev *add(resource_size_t size, unsigned long flags)
	{
		// At most four functions per build, the size of devs. The count is raised before devfn is
		// computed, so the first function is device 1.
		pci_dev *d = &devs[ndevs++];
		d->bus = &child;
		d->devfn = (unsigned)(8 * ndevs);
		d->class_ = 0x020000;
		d->dev.kobj.name = "0000:01:00.0";
		list_add_tail(&d->bus_list, &child.devices);
		std::memset(&fns[1][d->devfn].wmask[0x10], 0xff, 24);
		// Starting at 0 with no parent means not yet placed; SIZEALIGN makes the BAR's size its
		// alignment as well.
		d->resource[0] = {0, size - 1, "bar", flags | IORESOURCE_SIZEALIGN, nullptr, nullptr, nullptr};
		return d;
	}
	resource &win(int i) { return bridge.resource[PCI_BRIDGE_RESOURCES + i]; }
};

constexpr unsigned long MEM = IORESOURCE_MEM, PREF = IORESOURCE_MEM | IORESOURCE_PREFETCH,
			  IO = IORESOURCE_IO, M64 = IORESOURCE_MEM_64;
// Masks off the alignment flags, so that checks compare the window type alone.
constexpr unsigned long TYPES = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

TEST_F(SetupBus, WindowSizesFollowWhatLiesBehind)
{
	struct res {
		resource_size_t size;
		unsigned long flags;
	};
	// Before assignment start holds the window's alignment, not an address, and the size is end -
	// start + 1. So 0x100000 to 0x2fffff is 2 MiB aligned to 1 MiB: a 1 MiB and a 4 KiB BAR
	// rounded up to whole megabytes. For ports, 3 * 16 + 0x800 bytes round up to 4 KiB, written as
	// 0x1000 to 0x1fff.
	struct window {
		resource_size_t start, end;	/* end 0: closed */
		unsigned long type;
	};
	struct {
		const char *what;
		bridge_kind kind;
		res r[4];
		window io, mem, pref;
	} cases[] = {
		{"1 MiB and 4 KiB BARs share a 2 MiB window", {}, {{0x100000, MEM}, {0x1000, MEM}},
		 {0, 0, 0}, {0x100000, 0x2fffff, MEM}, {0, 0, 0}},
		{"small ports add up to one 4 KiB window", {}, {{16, IO}, {16, IO}, {16, IO}, {0x800, IO}},
		 {0x1000, 0x1fff, IO}, {0, 0, 0}, {0, 0, 0}},
		{"a 4 GiB BAR is dropped from sizing", {.pref64 = true},
		 {{0x100000000ULL, PREF | M64}, {0x100000, PREF | M64}},
		 {0, 0, 0}, {0, 0, 0}, {0x100000, 0x1fffff, PREF | M64}},
		{"prefetchable BARs use the memory window without a prefetchable one", {.pref = false},
		 {{0x100000, PREF}, {0x100000, MEM}}, {0, 0, 0}, {0x100000, 0x2fffff, MEM}, {0, 0, 0}},
		{"a 64-bit window only for 64-bit BARs", {.pref64 = true}, {{0x200000, PREF | M64}, {0x100000, PREF}},
		 {0, 0, 0}, {0, 0, 0}, {0x100000, 0x3fffff, PREF}},
		{"the DEC bridge never gets a prefetchable window", {.vendor = 0x1011, .device = 0x0001},
		 {{0x100000, PREF}}, {0, 0, 0}, {0x100000, 0x1fffff, MEM}, {0, 0, 0}},
		{"an empty hot-plug bridge gets the reserves", {.hotplug = true}, {},
		 {0x1000, 0x1fff, IO}, {0x100000, 0x2fffff, MEM}, {0x100000, 0x2fffff, PREF}},
		{"without a prefetchable window the memory reserve doubles", {.pref = false, .hotplug = true}, {},
		 {0x1000, 0x1fff, IO}, {0x100000, 0x4fffff, MEM}, {0, 0, 0}},
		{"a bridge with no I/O window sizes none", {.io = false}, {{16, IO}}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
	};
	for (auto &c : cases) {
		// Window flags and sizes from the previous case would otherwise carry over, since build()
		// leaves them alone.
		bridge = {};
		std::memset(devs, 0, sizeof(devs));
		ndevs = 0;
		build(c.kind);
		// Unused entries of r are zero-sized and add no function.
		for (auto &r : c.r)
			if (r.size)
				add(r.size, r.flags);
		pci_bus_size_bridges(&root);
		const window *want[] = {&c.io, &c.mem, &c.pref};
		for (int i = 0; i < 3; i++) {
			resource &w = win(i);
			if (!want[i]->end) {
				EXPECT_EQ(w.flags & TYPES, 0u) << c.what << " window " << i;
				continue;
			}
			EXPECT_EQ(w.start, want[i]->start) << c.what << " window " << i;
			EXPECT_EQ(w.end, want[i]->end) << c.what << " window " << i;
			EXPECT_EQ(w.flags & TYPES, want[i]->type) << c.what << " window " << i;
			// Tells the assignment step to read start as an alignment; without it the value would
			// be taken for an address.
			EXPECT_TRUE(w.flags & IORESOURCE_STARTALIGN) << c.what << " window " << i;
		}
	}
	// The log is not drained inside the loop, so the message from the 4 GiB case is still there.
	EXPECT_NE(host_log_take().find("bad alignment 100000000"), std::string::npos);
}

TEST_F(SetupBus, AssignmentProgramsBarsAndWindows)
{
	build({});
	pci_dev *a = add(0x1000, MEM);
	pci_dev *b = add(0x1000, MEM);
	pci_dev *big = add(0x100000, MEM);
	add(0x100000, PREF);
	// Sizing must come before assignment, which places the windows by the sizes computed here.
	pci_bus_size_bridges(&root);
	pci_bus_assign_resources(&root);
	std::string log = host_log_take();

	// The window from the root's memory, above the lowest PCI address.
	resource &mem = win(1);
	ASSERT_TRUE(mem.parent == &mem_root) << log;
	EXPECT_EQ(mem.start, 0x80000000ULL);
	EXPECT_EQ(mem.end, 0x801fffffULL);
	// The low half is the base, 0x8000, and the high half the limit, 0x8010; each holds address
	// bits 31 to 20 in its upper twelve bits, so 0x801fffff is stored as 0x8010.
	EXPECT_EQ(reg32(0, 0x08, PCI_MEMORY_BASE), 0x80108000u);
	// The largest alignment goes first; equal ones keep their order.
	EXPECT_EQ(big->resource[0].start, 0x80000000ULL);
	EXPECT_EQ(a->resource[0].start, 0x80100000ULL);
	EXPECT_EQ(b->resource[0].start, 0x80101000ULL);
	EXPECT_EQ(reg32(1, a->devfn, PCI_BASE_ADDRESS_0), 0x80100000u);
	EXPECT_EQ(reg32(1, b->devfn, PCI_BASE_ADDRESS_0), 0x80101000u);
	// No ports below: the I/O window is written closed.
	EXPECT_EQ(reg32(0, 0x08, PCI_IO_BASE) & 0xffff, 0x00f0u);
	EXPECT_NE(log.find("pci 0000:00:01.0:   IO window: disabled"), std::string::npos) << log;
	EXPECT_NE(log.find("pci 0000:00:01.0: PCI bridge, secondary bus 0000:01"), std::string::npos) << log;
	resource &pref = win(2);
	ASSERT_TRUE(pref.parent == &mem_root);
	// The expected value is built from the resource itself, so the test does not depend on where
	// the prefetchable window was placed.
	EXPECT_EQ(reg32(0, 0x08, PCI_PREF_MEMORY_BASE),
		  (u32)(((pref.start >> 16) & 0xfff0) | (pref.end & 0xfff00000)));
	EXPECT_NE(log.find("PREFETCH window: 0x"), std::string::npos) << log;
}

TEST_F(SetupBus, AnUnplaceableResourceIsClearedAndReported)
{
	build({});
	mem_root.end = 0x800fffffULL;	/* 1 MiB above the lowest PCI address */
	pci_dev *d = add(0x400000, MEM);
	pci_bus_size_bridges(&root);
	pci_bus_assign_resources(&root);
	std::string log = host_log_take();
	// The 4 MiB window cannot fit in the 1 MiB left, so its flags are cleared, and the BAR behind
	// it then has no window to come from and is cleared as well.
	EXPECT_EQ(win(1).flags, 0u);
	EXPECT_NE(log.find("BAR 8: can't allocate mem resource"), std::string::npos) << log;
	EXPECT_EQ(d->resource[0].flags, 0u);
	EXPECT_NE(log.find("MEM window: disabled"), std::string::npos) << log;
}

TEST_F(SetupBus, DisablingABridgeLeavesBothMemoryWindowsClosed)
{
	build({.pref64 = true});
	add(0x100000, MEM);
	add(0x100000, PREF | M64);
	pci_bus_size_bridges(&root);
	pci_bus_assign_resources(&root);
	// Shows the window was open, so the closed value below is the work of the disable call.
	ASSERT_NE(reg32(0, 0x08, PCI_MEMORY_BASE), 0x0000fff0u);
	pci_disable_bridge_window(&bridge);
	// Base 0xfff0 with limit 0x0000: a base above the limit decodes nothing.
	EXPECT_EQ(reg32(0, 0x08, PCI_MEMORY_BASE), 0x0000fff0u);
	// The type nibble of the prefetchable registers is read-only.
	EXPECT_EQ(reg32(0, 0x08, PCI_PREF_MEMORY_BASE), 0x0001fff1u);
	// The upper halves keep the same order, all ones over zero, so the full 64-bit base is also
	// above its limit.
	EXPECT_EQ(reg32(0, 0x08, PCI_PREF_BASE_UPPER32), 0xffffffffu);
	EXPECT_EQ(reg32(0, 0x08, PCI_PREF_LIMIT_UPPER32), 0u);
}

}  // namespace
