// The x86 platform's fix-up rows over fixture functions: the FPGA's
// prefetchable window programmed into the bridge above it, the VIA memory
// write queue, the boot video device, and the link-control writes behind
// the MCH root ports that can never turn ASPM on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/dmi.h"
#include "vorix/pci.h"

namespace {
// Backing store for both routes into configuration space: fx_read and fx_write behind a bus's ops,
// and raw_pci_read and raw_pci_write below. Tests also poke it directly, so a value set here is
// what a hook reads, and a hook's write shows up here. Nothing checks the indexes, so bus numbers
// must be 0 or 1 and an access must end within 256 bytes.
u8 space[2][256][256];	/* bus, devfn, register */
struct raw_write {
	unsigned int bus, devfn;
	int reg;
	u32 val;
};
// Filled by raw_pci_write and not by fx_write, so an entry here shows that a write took the raw
// route instead of the bus's fixture ops.
std::vector<raw_write> raw_writes;
struct placed {
	resource_size_t start, end;
};
// Indexed by BAR number; an end of 0 stands for an absent BAR. SetUp does not clear it, so a test
// that uses it must.
placed bars[6];	/* what reading the FPGA's BARs finds */

int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	// Starts at zero so that a one- or two-byte read leaves the upper bytes clear.
	u32 v = 0;
	std::memcpy(&v, &space[bus->number][devfn][where], (size_t)size);
	*val = v;
	return 0;
}
int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	std::memcpy(&space[bus->number][devfn][where], &val, (size_t)size);
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};
}  // namespace

extern "C" {
int forbid_dac;
unsigned int pcibios_max_latency = 255;
int pcibios_last_bus = 0xff;
const pci_ops pci_root_ops = fx_ops;
void hpet_force_quirks(pci_dev *) {}
std::vector<std::string> pm_checks;	/* which PM-timer list saw which device */
void acpi_pm_check_blacklist(pci_dev *dev) { pm_checks.push_back("black " + std::to_string(dev->device)); }
void acpi_pm_check_graylist(pci_dev *dev) { pm_checks.push_back("gray " + std::to_string(dev->device)); }
int __pci_read_base(pci_dev *, int, resource *res, unsigned int pos)
{
	// Turns the register offset into a BAR number: 0x18 gives (0x18 - 0x10) / 4 = 2.
	const placed &p = bars[(pos - PCI_BASE_ADDRESS_0) / 4];
	res->start = p.start;
	res->end = p.end;
	// The prefetchable flag is left out even for a present BAR.
	res->flags = p.end ? IORESOURCE_MEM : 0;
	return 0;
}
pci_bus *pcibios_scan_root(int) { return nullptr; }
pci_bus *pci_scan_bus_with_sysdata(int) { return nullptr; }
int dmi_listed;	/* which machine the firmware says this is, by list */
// Walks the list to its null ident and looks for a vendor word in each one: dmi_listed 0 matches
// nothing, 1 looks for "Toshiba", any other value for "MSI". Entry callbacks are not called.
int dmi_check_system(const dmi_system_id *list)
{
	for (; list->ident; list++)
		if (dmi_listed && std::strstr(list->ident, dmi_listed == 1 ? "Toshiba" : "MSI"))
			return 1;
	return 0;
}
extern u8 (*host_inb)(u16 port);
extern void (*host_outb)(u8 v, u16 port);
const char *dev_driver_string(const device *) { return "pci"; }
int raw_pci_read(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, &space[bus][devfn][reg], (size_t)len);
	*val = v;
	return 0;
}
int raw_pci_write(unsigned int, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	raw_writes.push_back({bus, devfn, reg, val});
	std::memcpy(&space[bus][devfn][reg], &val, (size_t)len);
	return 0;
}
extern const pci_fixup pcibios_fixups_early[], pcibios_fixups_header[], pcibios_fixups_final[],
	pcibios_fixups_enable[];
void pcie_rootport_aspm_quirk(pci_dev *pdev);
void via_no_dac(pci_dev *dev);
}

namespace {

// Two buses and four device slots, rebuilt by each SetUp. Both buses start without self or parent,
// so each counts as a root bus until a test links bus 1 below a bridge. The globals bars,
// pm_checks and forbid_dac are not reset here; tests that use them do it themselves.
struct X86Fixups : ::testing::Test {
	pci_sysdata sysdata{};
	pci_bus bus[2]{};
	pci_dev devs[4]{};
	void SetUp() override
	{
		std::memset(space, 0, sizeof(space));
		raw_writes.clear();
		dmi_listed = 0;
		for (int b = 0; b < 2; b++) {
			bus[b] = pci_bus{};
			bus[b].number = (unsigned char)b;
			bus[b].ops = &fx_ops;
			bus[b].sysdata = &sysdata;
			// A zeroed list head holds null pointers, and list_add_tail in fn() would follow them.
			INIT_LIST_HEAD(&bus[b].devices);
		}
		for (auto &d : devs)
			d = pci_dev{};
		// Drops messages logged earlier, so a search of the log sees only what came after this
		// point.
		host_log_take();
	}
	// Puts device slot i on bus b and writes its IDs into configuration space as well, so that the
	// struct and the registers agree. Use a slot once per SetUp: adding a node that is still
	// linked would corrupt the bus's list.
	pci_dev *fn(int i, int b, unsigned int devfn, u16 vendor, u16 device)
	{
		pci_dev *d = &devs[i];
		d->bus = &bus[b];
		d->devfn = devfn;
		d->vendor = vendor;
		d->device = device;
		d->dev.kobj.name = "0000:01:00.0";
		std::memcpy(&space[b][devfn][0], &vendor, 2);
		std::memcpy(&space[b][devfn][2], &device, 2);
		list_add_tail(&d->bus_list, &bus[b].devices);
		return d;
	}
	u32 reg(pci_dev *d, int r, int size)
	{
		u32 v = 0;
		std::memcpy(&v, &space[d->bus->number][d->devfn][r], (size_t)size);
		return v;
	}
	// Calls the hook of every row that matches, in table order, with 0xffff as the wildcard for
	// vendor or device. A null hook ends the table.
	static void run(const pci_fixup *f, pci_dev *d)
	{
		for (; f->hook; f++)
			if ((f->vendor == d->vendor || f->vendor == 0xffff) && (f->device == d->device || f->device == 0xffff))
				f->hook(d);
	}
};

TEST_F(X86Fixups, FpgaWindowSpansBothPrefetchableRegions)
{
	// The expected registers hold address bits 31..20 in their upper twelve bits and 1, the 64-bit
	// type, in the low nibble: a start of 0x80000000 gives 0x8001, and an end of 0x9fffffff gives
	// 0x9ff1. The window runs from the lower start to the higher end, whichever region comes
	// first.
	struct {
		resource_size_t velk_start, velk_end, cpp_start, cpp_end;
		u32 base, limit;
	} cases[] = {
		{0x80000000, 0x80ffffff, 0x90000000, 0x9fffffff, 0x8001, 0x9ff1},
		{0x80000000, 0x80ffffff, 0x70000000, 0x70ffffff, 0x7001, 0x80f1},	/* base from 4, limit from 2 */
	};
	for (auto &c : cases) {
		SetUp();
		pci_dev *bridge = fn(0, 0, PCI_DEVFN(1, 0), 0x8086, 0x244e);
		pci_dev *fpga = fn(1, 1, 0, ZEMLA_PCIE_VENDOR_ID, ZEMLA_PCIE_DEVICE_ID);
		// Places the bridge above the FPGA's bus; the root-bus part below leaves self null.
		bus[1].self = bridge;
		std::memset(bars, 0, sizeof(bars));
		bars[2] = {c.velk_start, c.velk_end};
		bars[4] = {c.cpp_start, c.cpp_end};
		run(pcibios_fixups_early, fpga);
		EXPECT_EQ(reg(bridge, PCI_PREF_MEMORY_BASE, 2), c.base);
		EXPECT_EQ(reg(bridge, PCI_PREF_MEMORY_LIMIT, 2), c.limit);
		EXPECT_EQ(reg(bridge, PCI_PREF_BASE_UPPER32, 4), 0u);
		EXPECT_EQ(reg(bridge, PCI_PREF_LIMIT_UPPER32, 4), 0u);
		std::string log = host_log_take();
		EXPECT_NE(log.find("pci_fixup_early_zemla_fpga_"), std::string::npos) << log;
		EXPECT_NE(log.find("velk_mem: start=0000000080000000 len=1000000 end=0000000080ffffff"), std::string::npos)
			<< log;
	}
	// On a root bus: the three region lines and no register written.
	SetUp();
	// SetUp keeps the last case's regions, so without this the lines would not report zero starts
	// and lengths.
	std::memset(bars, 0, sizeof(bars));
	pci_dev *fpga = fn(1, 1, 0, ZEMLA_PCIE_VENDOR_ID, ZEMLA_PCIE_DEVICE_ID);
	run(pcibios_fixups_early, fpga);
	std::string log = host_log_take();
	EXPECT_EQ(log.find("wrote"), std::string::npos);
	EXPECT_NE(log.find("zemla_local: start=0000000000000000 len=0 end="), std::string::npos) << log;
	EXPECT_NE(log.find("zemla_cpp_mem: start="), std::string::npos);
	run(pcibios_fixups_header, fpga);
	// The device's flags start at zero, so the bit must come from the header-phase rows.
	for (int nr : {1, 2, 4})
		EXPECT_TRUE(fpga->resource[nr].flags & IORESOURCE_PREFETCH) << nr;
	EXPECT_FALSE(fpga->resource[3].flags & IORESOURCE_PREFETCH);
}

TEST_F(X86Fixups, ViaWriteQueueIsTurnedOff)
{
	// A mask of 0x1f turns 0xe5 into 0x05, while 0x1f has nothing to clear and so logs nothing.
	// For 0x0305, revision 0x81 keeps bit 5 and revision 0x80 loses it.
	struct {
		u16 device;
		u8 rev;
		int where;
		u8 before, after;
		bool message;
	} cases[] = {
		{0x3099, 0, 0x95, 0xe5, 0x05, true},
		{0x3112, 0, 0x55, 0x1f, 0x1f, false},
		{0x0305, 0x81, 0x55, 0x3f, 0x3f, false},	/* wider mask on these revisions */
		{0x0305, 0x80, 0x55, 0x3f, 0x1f, true},
	};
	for (auto &c : cases) {
		SetUp();
		pci_dev *nb = fn(0, 0, 0, 0x1106, c.device);
		nb->revision = c.rev;
		// Nonzero, so that clearing the timer is visible; only 0x3099 is expected to do it.
		space[0][0][PCI_LATENCY_TIMER] = 0x20;
		space[0][0][c.where] = c.before;
		run(pcibios_fixups_header, nb);
		EXPECT_EQ(space[0][0][c.where], c.after) << std::hex << c.device;
		EXPECT_EQ(host_log_take().find("Disabling VIA memory write queue") != std::string::npos, c.message);
		EXPECT_EQ(space[0][0][PCI_LATENCY_TIMER], c.device == 0x3099 ? 0 : 0x20);
	}
}

TEST_F(X86Fixups, LinkControlBehindMchRootPortsKeepsAspmOff)
{
	pci_dev *port = fn(0, 0, PCI_DEVFN(3, 0), 0x8086, 0x3596);
	pci_dev *nic = fn(1, 1, PCI_DEVFN(0, 1), 0x8086, 0x10d3);
	port->subordinate = &bus[1];
	bus[1].self = port;
	bus[1].parent = &bus[0];
	space[1][nic->devfn][PCI_STATUS] = PCI_STATUS_CAP_LIST;
	space[1][nic->devfn][PCI_CAPABILITY_LIST] = 0x60;
	space[1][nic->devfn][0x60] = PCI_CAP_ID_EXP;
	run(pcibios_fixups_final, port);
	// Fatal, because with the fixture ops still in place the writes below would never reach
	// raw_writes.
	ASSERT_NE(bus[1].ops, &fx_ops);
	// Bits 0 and 1 of link control enable ASPM, so 0x0043 must arrive as 0x0040 with bit 6 intact.
	EXPECT_EQ(pci_bus_write_config_word(&bus[1], nic->devfn, 0x60 + PCI_EXP_LNKCTL, 0x0043), 0);
	EXPECT_EQ(pci_bus_write_config_word(&bus[1], nic->devfn, 0x60 + PCI_EXP_DEVCTL, 0x0003), 0);
	ASSERT_EQ(raw_writes.size(), 2u);
	EXPECT_EQ(raw_writes[0].val, 0x0040u);
	EXPECT_EQ(raw_writes[1].val, 0x0003u);	/* other registers pass unchanged */
	// A port with nothing behind it hands its bus the parent's accessors.
	list_del(&nic->bus_list);
	INIT_LIST_HEAD(&bus[1].devices);
	pcie_rootport_aspm_quirk(port);
	EXPECT_EQ(bus[1].ops, &fx_ops);
}

TEST_F(X86Fixups, BootVideoDeviceOnlyWhereVgaIsForwarded)
{
	for (bool forwarded : {false, true}) {
		SetUp();
		pci_dev *bridge = fn(0, 0, PCI_DEVFN(1, 0), 0x8086, 0x244e);
		bridge->hdr_type = PCI_HEADER_TYPE_BRIDGE;
		pci_dev *vga = fn(1, 1, 0, 0x1234, 0x1111);
		vga->class_ = 0x030000;
		bus[1].self = bridge;
		bus[1].parent = &bus[0];
		space[0][bridge->devfn][PCI_BRIDGE_CONTROL] = forwarded ? PCI_BRIDGE_CTL_VGA : 0;
		// Memory decoding is on in both passes, which leaves the bridge's VGA bit as the only
		// difference.
		space[1][0][PCI_COMMAND] = PCI_COMMAND_MEMORY;
		run(pcibios_fixups_final, vga);
		EXPECT_EQ((vga->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW) != 0, forwarded);
		EXPECT_EQ(host_log_take().find("Boot video device") != std::string::npos, forwarded);
	}
}

// The laptop's FireWire controller forgets its setup across the firmware's
// power-up: kept at the header phase, written back at enable; elsewhere
// neither half does anything.
TEST_F(X86Fixups, ToshibaFirewireSetupKeptAcrossEnable)
{
	for (int listed : {0, 1}) {
		SetUp();
		dmi_listed = listed;
		pci_dev *fw = fn(0, 0, PCI_DEVFN(5, 0), 0x104c, 0x8032);
		fw->current_state = PCI_D0;
		space[0][fw->devfn][PCI_CACHE_LINE_SIZE] = 0x08;
		run(pcibios_fixups_header, fw);
		EXPECT_EQ(fw->current_state, listed ? PCI_D3cold : PCI_D0);
		space[0][fw->devfn][PCI_CACHE_LINE_SIZE] = 0;	/* lost at power-up */
		// Set after the simulated loss; the interrupt number is expected from this register, and
		// the BARs from the resource starts below.
		space[0][fw->devfn][PCI_INTERRUPT_LINE] = 11;
		fw->resource[0].start = 0xfebff000;
		fw->resource[1].start = 0xfebf8000;
		run(pcibios_fixups_enable, fw);
		EXPECT_EQ(reg(fw, PCI_CACHE_LINE_SIZE, 1), listed ? 0x08u : 0u);
		EXPECT_EQ(fw->irq, listed ? 11u : 0u);
		EXPECT_EQ(reg(fw, PCI_BASE_ADDRESS_0, 4), listed ? 0xfebff000u : 0u);
		EXPECT_EQ(reg(fw, PCI_BASE_ADDRESS_1, 4), listed ? 0xfebf8000u : 0u);
	}
}

TEST_F(X86Fixups, OnboardSoundAndHpetBarAndNforce)
{
	dmi_listed = 2;
	pci_dev *south = fn(0, 0, PCI_DEVFN(17, 0), 0x1106, 0x3227);
	space[0][south->devfn][0x50] = 0x41;
	run(pcibios_fixups_header, south);
	EXPECT_EQ(space[0][south->devfn][0x50], 0x01);
	EXPECT_NE(host_log_take().find("Detected MSI K8T Neo2-FIR; enabled onboard soundcard"), std::string::npos);

	// Static because lambdas without captures, as plain function pointers require, can still reach
	// them. Together they model an index/data pair: port 0xcd6 selects a byte and 0xcd7 reads or
	// writes it.
	static u8 pm_index, pm[256];
	pm[0x55] = 0x01;
	host_outb = [](u8 v, u16 port) {
		if (port == 0xcd6)
			pm_index = v;
		else if (port == 0xcd7)
			pm[pm_index] = v;
	};
	host_inb = [](u16 port) -> u8 { return port == 0xcd7 ? pm[pm_index] : 0xff; };
	// The order matters: 0x2f must leave 0x01 alone before 0x2e sets bit 7 and makes it 0x81,
	// since the byte is not reset between passes. The low revision bit also picks separate device
	// slots and functions.
	for (u8 rev : {0x2f, 0x2e}) {
		pci_dev *sb = fn(rev & 1 ? 1 : 3, 0, PCI_DEVFN(20, rev & 1), 0x1002, 0x4385);
		space[0][sb->devfn][PCI_REVISION_ID] = rev;
		run(pcibios_fixups_early, sb);
		EXPECT_EQ(pm[0x55], rev == 0x2f ? 0x01 : 0x81) << std::hex << (int)rev;
	}
	// These pointers are global and would otherwise still lead to this test's lambdas in later
	// tests.
	host_outb = nullptr;
	host_inb = nullptr;

	// The PM-timer chipsets, early, before the clock source registers.
	pm_checks.clear();
	const u16 pm_chips[][2] = {{0x8086, 0x7113}, {0x8086, 0x24c0}, {0x1166, 0x0009}, {0x8086, 0x2918}};
	for (const auto &c : pm_chips) {
		// Built without fn(), so no bus list is left pointing at a local that is about to go away.
		pci_dev chip{};
		chip.bus = &bus[0];
		chip.vendor = c[0];
		chip.device = c[1];
		run(pcibios_fixups_early, &chip);
	}
	// Device IDs in decimal: 0x7113 is 28947 and 0x24c0 is 9408. The fourth chip, 0x2918, must
	// reach neither list.
	EXPECT_EQ(pm_checks, (std::vector<std::string>{"black 28947", "gray 9408", "gray 9"}));

	pci_dev *nf = fn(2, 0, 0, 0x10de, 0x01e0);
	u32 v = 0x12345678;
	std::memcpy(&space[0][0][0x6c], &v, 4);
	run(pcibios_fixups_header, nf);
	// Only bits 23..16 change, from 0x34 to 0x01.
	EXPECT_EQ(reg(nf, 0x6c, 4), 0x12015678u);
	EXPECT_NE(host_log_take().find("nForce2 C1 Halt Disconnect fixup"), std::string::npos);
}

}  // namespace

// A VIA PCI-to-PCI bridge forbids DMA masks above 32 bits, unless
// "iommu=usedac" (-1) or an earlier decision stands; other VIA functions
// change nothing.
TEST_F(X86Fixups, ViaBridgeForbidsDualAddressCycles)
{
	struct {
		u16 vendor;
		unsigned int class_;
		int before, after;
	} cases[] = {
		{0x1106, 0x060400, 0, 1},
		{0x1106, 0x060400, -1, -1},
		{0x1106, 0x060400, 1, 1},
		{0x1106, 0x060000, 0, 0},	/* a host bridge */
		{0x8086, 0x060400, 0, 0},	/* another vendor's bridge */
	};
	for (auto &c : cases) {
		SetUp();
		pci_dev *d = fn(0, 0, PCI_DEVFN(2, 0), c.vendor, 0x8598);
		d->class_ = c.class_;
		forbid_dac = c.before;
		run(pcibios_fixups_final, d);
		EXPECT_EQ(forbid_dac, c.after) << std::hex << c.vendor << " " << c.class_ << " " << c.before;
		bool said = host_log_take().find("disabling DAC on VIA PCI bridge") != std::string::npos;
		// The message belongs to the change from 0 to 1; a value that already stood is kept
		// silently.
		EXPECT_EQ(said, c.before == 0 && c.after == 1);
	}
	// SetUp does not restore this global, so the last case's value would carry over.
	forbid_dac = 0;
}
