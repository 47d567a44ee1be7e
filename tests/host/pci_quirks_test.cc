// Chip quirks through the fix-up phases over fixture functions: flags set
// once whatever the number of matching chips, configuration registers
// corrected, classes and identities repaired, and the VIA V-Link line fix
// that only touches the devices its south bridge names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/pci.h"
#include "drivers/pci/pci.h"

namespace {
struct fn {
	u8 cfg[4096];
};
// Indexed by bus number and then devfn, so a bus numbered above 1 would run past the array. The
// configuration bytes live here rather than in pci_dev, which means a copied pci_dev still reads
// and writes the same registers.
fn fns[2][256];
// Holds the devices in the order add() made them. The lookup stubs below search this list, so a
// quirk that looks for a companion chip finds it only if the test added it first.
std::vector<pci_dev *> all;

int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	// Starting from zero makes one- and two-byte reads come back zero-extended.
	u32 v = 0;
	std::memcpy(&v, &fns[bus->number][devfn].cfg[where], (size_t)size);
	*val = v;
	return 0;
}
// Stores the bytes exactly as given: no read-only bits and no write-one-to-clear behaviour. A
// check therefore sees the raw value the quirk wrote.
int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	std::memcpy(&fns[bus->number][devfn].cfg[where], &val, (size_t)size);
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};
}  // namespace

// The architecture's fix-up tables are supplied with nothing but their end marker, so the results
// come from the generic quirks. The extern is needed because a const object at namespace scope
// otherwise has internal linkage in C++ and the linker would not find it.
extern const pci_fixup pcibios_fixups_early[] = {{0, 0, nullptr}};
extern const pci_fixup pcibios_fixups_header[] = {{0, 0, nullptr}};
extern const pci_fixup pcibios_fixups_final[] = {{0, 0, nullptr}};
extern const pci_fixup pcibios_fixups_enable[] = {{0, 0, nullptr}};

extern "C" {
int noirqdebug, no_irq_affinity;
void quirk_usb_early_handoff(pci_dev *) {}	/* USB's own rows, tested with the USB drivers */
unsigned int pci_pm_d3_delay = 10;
int pci_claim_resource(pci_dev *, int) { return 0; }
const char *dev_driver_string(const device *) { return "pci"; }
void __udelay(unsigned long) {}
// A null from starts at the head of the list; otherwise the search resumes just after from, which
// lets a caller step through several matches. A from that is not in the list yields nullptr,
// because past is never set.
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	bool past = from == nullptr;
	for (pci_dev *d : all) {
		if (!past) {
			past = d == from;
			continue;
		}
		if ((vendor == PCI_ANY_ID || d->vendor == vendor) && (device == PCI_ANY_ID || d->device == device))
			return d;
	}
	return nullptr;
}
void pci_dev_put(pci_dev *) {}
int get_option(char **, int *) { return 0; }
bus_type pci_bus_type;
int bus_create_file(bus_type *, bus_attribute *) { return 0; }
// Matches on the bus pointer, while pci_get_bus_and_slot below matches on the bus number. No
// reference is taken by either, which fits the empty pci_dev_put.
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn)
{
	for (pci_dev *d : all)
		if (d->bus == bus && d->devfn == devfn)
			return d;
	return nullptr;
}
pci_dev *pci_get_bus_and_slot(unsigned int bus, unsigned int devfn)
{
	for (pci_dev *d : all)
		if (d->bus->number == bus && d->devfn == devfn)
			return d;
	return nullptr;
}
int host_msi_enable = 1;
// Message signalling is switched off for the whole system by this flag, so SetUp has to turn it on
// again or one quirk would change the outcome of later tests.
void pci_no_msi(void) { host_msi_enable = 0; }
int pci_msi_enabled(void) { return host_msi_enable; }
int noioapicquirk, noioapicreroute, nr_ioapics = 1, sis_apic_bug;
// Port space: reads come from host_ports, writes are logged in order.
u16 host_ports[0x10000];
std::vector<std::pair<unsigned, unsigned>> host_port_writes;
// The added 0x10000 keeps the cookie for port 0 from being a null pointer. The accessors subtract
// it again to get the port number.
void *ioport_map(unsigned long port, unsigned int) { return (void *)(port + 0x10000); }
void ioport_unmap(void *) {}
unsigned int ioread16(void *a) { return host_ports[(unsigned long)a - 0x10000]; }
// Writes go to the log and leave host_ports alone, so a later read still returns what the test
// preset. Byte and word writes share the log, which does not record their width.
void iowrite16(u16 v, void *a) { host_port_writes.push_back({(unsigned)((unsigned long)a - 0x10000), v}); }
void iowrite8(u8 v, void *a) { host_port_writes.push_back({(unsigned)((unsigned long)a - 0x10000), v}); }
const char *host_board_name;
const char *dmi_get_system_info(int) { return host_board_name; }
// One device-memory window stands for whatever a quirk maps.
u8 host_mmio[0x4000];
unsigned long host_mmio_phys;
// Remembers the address of the latest mapping for the checks, where 0 means that nothing was
// mapped. Address 0 itself fails, so a row that expects a mapping has to give its resource or base
// register a nonzero address.
void *ioremap_nocache(unsigned long phys, unsigned long)
{
	host_mmio_phys = phys;
	return phys ? host_mmio : nullptr;
}
extern int asus_hides_smbus;
extern int system_state;
}

namespace {

// Table tests call SetUp again for each row, so it must bring back the whole starting state,
// globals included, and not rely on gtest building a new object. One round can add at most eight
// devices, the size of devs.
struct Quirks : ::testing::Test {
	pci_sysdata sysdata{};
	pci_bus bus[2]{};
	pci_dev devs[8]{};
	int n = 0;
	void SetUp() override
	{
		std::memset(fns, 0, sizeof(fns));
		all.clear();
		for (auto &d : devs)
			d = pci_dev{};
		n = 0;
		for (int b = 0; b < 2; b++) {
			bus[b] = pci_bus{};
			bus[b].number = (unsigned char)b;
			bus[b].ops = &fx_ops;
			bus[b].sysdata = &sysdata;
		}
		// These globals outlast a device, and quirks that report once look at them. Left set, they
		// would silence the log line a later test waits for.
		pci_pci_problems = 0;
		isa_dma_bridge_buggy = 0;
		host_msi_enable = 1;
		noioapicquirk = noioapicreroute = 0;
		sis_apic_bug = 0;
		asus_hides_smbus = 0;
		host_board_name = nullptr;
		// Some quirks are meant for start-up alone. Their rows switch this to SYSTEM_RUNNING in
		// setup, so the booting state has to be restored each time.
		system_state = SYSTEM_BOOTING;
		host_mmio_phys = 0;
		std::memset(host_ports, 0, sizeof(host_ports));
		std::memset(host_mmio, 0, sizeof(host_mmio));
		host_port_writes.clear();
		// Must follow the loop that overwrites the buses, since that leaves the list heads zeroed.
		// behind() appends to such a list and needs it to point at itself first.
		for (auto &b : bus)
			INIT_LIST_HEAD(&b.devices);
		host_log_take();
	}
	pci_dev *add(u16 vendor, u16 device, unsigned int class_, int b = 0, unsigned int devfn = 0)
	{
		pci_dev *d = &devs[n++];
		d->bus = &bus[b];
		// n has already been raised, so the first device defaults to devfn 8, which is 00:01.0,
		// and the second to 16, 00:02.0. A devfn argument of 0 means "choose one"; a caller that
		// wants 00:00.0 has to set the field afterwards.
		d->devfn = devfn ? devfn : (unsigned)(8 * n);
		d->vendor = vendor;
		d->device = device;
		d->class_ = class_;
		d->dev.kobj.name = "0000:00:01.0";
		std::memcpy(&fns[b][d->devfn].cfg[0], &vendor, 2);
		std::memcpy(&fns[b][d->devfn].cfg[2], &device, 2);
		// The class is kept both in the structure and in the registers, because quirks may use
		// either. For 0x010185 the interface byte is 0x85, the subclass 0x01 and the base class
		// 0x01.
		fns[b][d->devfn].cfg[PCI_CLASS_PROG] = (u8)class_;
		fns[b][d->devfn].cfg[PCI_CLASS_DEVICE] = (u8)(class_ >> 8);
		fns[b][d->devfn].cfg[PCI_CLASS_DEVICE + 1] = (u8)(class_ >> 16);
		all.push_back(d);
		return d;
	}
	u8 &cfg(pci_dev *d, int reg) { return fns[d->bus->number][d->devfn].cfg[reg]; }
	u8 *cfg_begin(pci_dev *d) { return fns[d->bus->number][d->devfn].cfg; }
	// Copies the low bytes of v first and touches size bytes, so a two-byte put leaves the
	// neighbouring register alone.
	void put(pci_dev *d, int reg, u32 v, int size = 4) { std::memcpy(&cfg(d, reg), &v, (size_t)size); }
	u32 get(pci_dev *d, int reg, int size = 4)
	{
		u32 v = 0;
		std::memcpy(&v, &cfg(d, reg), (size_t)size);
		return v;
	}
	// A function 0 at the given device number, optionally with a
	// HyperTransport capability of the given type (flags byte at +2).
	pci_dev *ht(u16 vendor, u16 device, unsigned int slot, int captype, u8 flags)
	{
		pci_dev *d = add(vendor, device, 0x060000, 0, PCI_DEVFN(slot, 0));
		// add() takes devfn 0 as a request for its default, so slot 0 has to be set here. The
		// capability bytes below are addressed through devfn and must come after this line.
		d->devfn = PCI_DEVFN(slot, 0);
		// A negative type leaves the function with no capability list, which the tests use for a
		// host bridge that is not a slave.
		if (captype >= 0) {
			cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
			cfg(d, PCI_CAPABILITY_LIST) = 0x50;
			cfg(d, 0x50) = PCI_CAP_ID_HT;
			cfg(d, 0x52) = flags;
			cfg(d, 0x53) = (u8)captype;
		}
		return d;
	}
	// d (function 0 of its slot) as an HT slave (command byte +3 given,
	// end of chain set in the link control at eoc) with a disabled MSI
	// mapping; a slave host bridge at 00:00.0 and a mapping leaf after d.
	void chain_end_with_leaf(pci_dev *d, u8 cmd_hi, int eoc)
	{
		ht(0x1022, 0x1100, 0, 0x00, 0);
		// The leaf sits one slot above d, and its mapping capability has flags 0, so it is present
		// but disabled.
		ht(0x10de, 0x0369, PCI_SLOT(d->devfn) + 1, 0xa8, 0);
		cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		cfg(d, 0x50) = PCI_CAP_ID_HT;
		// Chains a second capability at 0x60 behind the slave one at 0x50. That second one is d's
		// own mapping; its flags byte at 0x62 stays 0, and the rows read it to see whether the
		// quirk enabled it.
		cfg(d, 0x51) = 0x60;
		cfg(d, 0x53) = cmd_hi;
		cfg(d, eoc) = 1 << 6;
		cfg(d, 0x60) = PCI_CAP_ID_HT;
		cfg(d, 0x63) = 0xa8;
	}
	// A bridge with one function behind it on bus 1.
	pci_dev *behind(pci_dev *bridge, u16 vendor, u16 device)
	{
		// Both the subordinate pointer and the bus's device list are filled in, since a quirk may
		// reach the child through either. There is one secondary bus, so two bridges given
		// children would share it.
		bridge->subordinate = &bus[1];
		pci_dev *c = add(vendor, device, 0x020000, 1);
		list_add_tail(&c->bus_list, &bus[1].devices);
		return c;
	}
	static size_t count(const std::string &s, const char *what)
	{
		size_t c = 0;
		for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
			c++;
		return c;
	}
};

TEST_F(Quirks, TransferFlagsAreSetAndReportedOnce)
{
	// Two of these chips raise the Triton flag and one the ALi flag, so three matches must give
	// two log lines. The remaining two are ISA bridges that share a single workaround flag and a
	// single line.
	pci_dev *a = add(0x8086, 0x7030, 0x060000), *b = add(0x8086, 0x7100, 0x060000);
	pci_dev *c = add(0x10b9, 0x1647, 0x060000), *d = add(0x1106, 0x0586, 0x060100);
	pci_dev *e = add(0x8086, 0x7000, 0x060100);
	for (pci_dev *x : {a, b, c, d, e})
		pci_fixup_device(pci_fixup_final, x);
	std::string log = host_log_take();
	EXPECT_EQ(pci_pci_problems, PCIPCI_TRITON | PCIPCI_ALIMAGIK);
	EXPECT_EQ(count(log, "Limiting direct PCI/PCI transfers"), 2u);	/* Triton once, ALi once */
	EXPECT_EQ(isa_dma_bridge_buggy, 1);
	EXPECT_EQ(count(log, "Activating ISA DMA hang workarounds"), 1u);
}

TEST_F(Quirks, PassiveReleaseIsEnabledOnce)
{
	pci_dev *host = add(0x8086, 0x1237, 0x060000);
	pci_dev *piix3 = add(0x8086, 0x7000, 0x060100);
	// Bit 1 is the one to be set: 0x01 becomes 0x03, with bit 0 preserved. The second pass over
	// the host bridge finds it set already and must not report again.
	cfg(piix3, 0x82) = 0x01;
	pci_fixup_device(pci_fixup_final, host);
	EXPECT_EQ(cfg(piix3, 0x82), 0x03);
	pci_fixup_device(pci_fixup_final, host);
	std::string log = host_log_take();
	EXPECT_EQ(count(log, "PIIX3: Enabling Passive Release"), 1u);
	EXPECT_EQ(pci_pci_problems, PCIPCI_NATOMA);
}

TEST_F(Quirks, ClassesIdentitiesAndRegistersAreRepaired)
{
	struct {
		u16 vendor, device;
		unsigned int class_;
		pci_fixup_pass pass;
		unsigned int want_class;
	} rows[] = {
		{0x1000, 0x0001, 0x000000, pci_fixup_header, 0x010000},	/* NCR 53c810 rev 1 */
		{0x104c, 0xb800, 0x000000, pci_fixup_early, 0x040000},
		{0x8086, 0x0482, 0x000000, pci_fixup_header, 0x060200},	/* EISA bridge */
		{0x1002, 0x4390, 0x010185, pci_fixup_header, 0x010601},	/* SATA in IDE mode */
		{0x1002, 0x4390, 0x010601, pci_fixup_header, 0x010601},
		{0x1166, 0x0212, 0x010185, pci_fixup_early, 0x010180},	/* native bits cleared */
	};
	for (auto &r : rows) {
		SetUp();
		pci_dev *d = add(r.vendor, r.device, r.class_);
		pci_fixup_device(r.pass, d);
		EXPECT_EQ(d->class_, r.want_class) << std::hex << r.vendor << ":" << r.device;
		// Changing class_ alone is not enough for this chip: the registers have to show the new
		// class as well, interface 0x01 and subclass 0x06. The row that starts at 0x010601 covers
		// a controller with nothing to change.
		if (r.vendor == 0x1002 && r.class_ == 0x010185) {
			EXPECT_EQ(cfg(d, PCI_CLASS_PROG), 0x01);
			EXPECT_EQ(cfg(d, PCI_CLASS_DEVICE), 0x06);
		}
	}
	SetUp();
	// Same vendor, different class: the IDE function gets the flag and the network one must not.
	pci_dev *ide = add(0x1106, 0x0571, 0x01018a), *nic = add(0x1106, 0x3065, 0x020000);
	pci_fixup_device(pci_fixup_early, ide);
	pci_fixup_device(pci_fixup_early, nic);
	EXPECT_EQ(ide->dev_flags, (unsigned)PCI_DEV_FLAGS_NO_D3);
	EXPECT_EQ(nic->dev_flags, 0u);
	// Any vendor's CardBus bridge in legacy mode gets its base cleared.
	pci_dev *cb = add(0x1217, 0x7134, 0x060700), *other = add(0x1217, 0x7135, 0x060701);
	// The fill pattern makes a cleared register distinguishable from one left alone. The two
	// bridges differ in the interface byte, 0x00 against 0x01, and the second must keep its value.
	std::memset(&cfg(cb, 0x44), 0xaa, 4);
	std::memset(&cfg(other, 0x44), 0xaa, 4);
	pci_fixup_device(pci_fixup_final, cb);
	pci_fixup_device(pci_fixup_final, other);
	EXPECT_EQ(cfg(cb, 0x44), 0);
	EXPECT_EQ(cfg(other, 0x44), 0xaa);
}

TEST_F(Quirks, MsiAndPowerLimits)
{
	pci_dev *mch = add(0x8086, 0x3590, 0x060000);
	cfg(mch, PCI_STATUS) = PCI_STATUS_CAP_LIST;
	cfg(mch, PCI_CAPABILITY_LIST) = 0x50;
	cfg(mch, 0x50) = PCI_CAP_ID_MSI;
	cfg(mch, 0x52) = PCI_MSI_FLAGS_ENABLE;
	pci_fixup_device(pci_fixup_final, mch);
	EXPECT_EQ(mch->no_msi, 1u);
	EXPECT_EQ(cfg(mch, 0x52) & PCI_MSI_FLAGS_ENABLE, 0);
	pci_dev *port = add(0x8086, 0x25e5, 0x060400);
	pci_dev *unrelated = add(0x8086, 0x25e8, 0x060400);
	// The unrelated port goes first because the delay is a global. Once the matching port has
	// raised it to 120, a wrong change by the other could no longer be seen.
	pci_fixup_device(pci_fixup_final, unrelated);
	EXPECT_EQ(pci_pm_d3_delay, 10u);
	pci_fixup_device(pci_fixup_final, port);
	EXPECT_EQ(pci_pm_d3_delay, 120u);
	EXPECT_EQ(port->no_d1d2, 1u);
	// SetUp does not reset the delay, so the test puts it back itself.
	pci_pm_d3_delay = 10;
	pci_bus sub{};
	pci_dev *amd = add(0x1022, 0x7450, 0x060400);
	// With revision 0x13 just the MSI flag is expected on the secondary bus. The table row further
	// down uses 0x12 and expects the read-size flag too.
	amd->revision = 0x13;	/* past the read-size erratum */
	amd->subordinate = &sub;
	pci_fixup_device(pci_fixup_final, amd);
	EXPECT_EQ(sub.bus_flags, (unsigned)PCI_BUS_FLAGS_NO_MSI);
}

TEST_F(Quirks, ViaVlinkRewritesOnlyTheNamedDevices)
{
	pci_dev *south = add(0x1106, 0x3227, 0x060100);
	// The south bridge's header pass has to run before the enable passes, because it determines
	// which devices the line fix applies to.
	pci_fixup_device(pci_fixup_header, south);
	pci_dev *audio = add(0x1106, 0x3059, 0x040100, 0, PCI_DEVFN(0x11, 5));
	audio->irq = 10;
	cfg(audio, PCI_INTERRUPT_LINE) = 11;
	pci_dev *far = add(0x1106, 0x3059, 0x040100, 1, PCI_DEVFN(0x11, 5));
	far->irq = 10;
	cfg(far, PCI_INTERRUPT_LINE) = 11;
	pci_dev *low = add(0x1106, 0x3038, 0x0c0300, 0, PCI_DEVFN(0x0e, 0));
	low->irq = 10;
	cfg(low, PCI_INTERRUPT_LINE) = 11;
	for (pci_dev *x : {audio, far, low})
		pci_fixup_device(pci_fixup_enable, x);
	EXPECT_EQ(cfg(audio, PCI_INTERRUPT_LINE), 10);
	EXPECT_EQ(cfg(far, PCI_INTERRUPT_LINE), 11);
	EXPECT_EQ(cfg(low, PCI_INTERRUPT_LINE), 11);
	EXPECT_NE(host_log_take().find("VIA VLink IRQ fixup, from 11 to 10"), std::string::npos);
}


// Functions named in the alignment list give up their memory BARs, sized
// up to the alignment, for assignment to place again; a host bridge is
// only warned about, and a list that cannot be read matches nothing.
TEST_F(Quirks, ForcedAlignmentReleasesMemoryBars)
{
	// The list mixes both separators, entries with and without a domain, and one without an order.
	// It is global and SetUp leaves it alone, so the test finishes by setting a zero-length one.
	const char list[] = "12@0000:00:01.0;00:02.0,16@00:03.0";
	ASSERT_EQ(pci_set_resource_alignment_param(list, sizeof(list) - 1), (ssize_t)(sizeof(list) - 1));
	// The slots come from the order of the add() calls, so reordering these four lines would
	// attach the list entries to the wrong devices.
	pci_dev *nic = add(0x8086, 0x100e, 0x020000);	/* 00:01.0 */
	pci_dev *vga = add(0x1234, 0x1111, 0x030000);	/* 00:02.0 */
	pci_dev *host = add(0x8086, 0x29c0, 0x060000);	/* 00:03.0 */
	pci_dev *other = add(0x8086, 0x2918, 0x060100);	/* 00:04.0, not named */
	nic->resource[0] = resource{.start = 0xfeb40000, .end = 0xfeb400ff, .flags = IORESOURCE_MEM};
	nic->resource[1] = resource{.start = 0xc000, .end = 0xc03f, .flags = IORESOURCE_IO};
	nic->resource[2] = resource{.start = 0xfeb80000, .end = 0xfebbffff, .flags = IORESOURCE_MEM};
	vga->resource[0] = resource{.start = 0xfd000000, .end = 0xfd0007ff, .flags = IORESOURCE_MEM};
	host->resource[0] = resource{.start = 0xfe000000, .end = 0xfe0000ff, .flags = IORESOURCE_MEM};
	other->resource[0] = host->resource[0];
	for (pci_dev *d : {nic, vga, host, other})
		put(d, PCI_COMMAND, PCI_COMMAND_MEMORY | PCI_COMMAND_IO, 2);
	for (pci_dev *d : {nic, vga, host, other})
		pci_fixup_device(pci_fixup_header, d);
	// A released BAR is recorded as starting at 0 with its end at size - 1. That keeps the size
	// for the later assignment while dropping the address.
	EXPECT_EQ(nic->resource[0].start, 0u);
	EXPECT_EQ(nic->resource[0].end, 0xfffu);	/* 256 bytes raised to 4 KiB */
	EXPECT_EQ(nic->resource[1].start, 0xc000u);	/* I/O stays */
	// 0xfebbffff - 0xfeb80000 = 0x3ffff, or 256 KiB, already above the 4 KiB of order 12, so the
	// size is kept. The address is released all the same.
	EXPECT_EQ(nic->resource[2].end, 0x3ffffu);	/* already larger: size kept */
	EXPECT_EQ(get(nic, PCI_COMMAND, 2), (u32)PCI_COMMAND_IO);
	EXPECT_EQ(vga->resource[0].end, 0xfffu);	/* no order: a page */
	EXPECT_EQ(host->resource[0].start, 0xfe000000u);
	EXPECT_EQ(get(host, PCI_COMMAND, 2), (u32)(PCI_COMMAND_MEMORY | PCI_COMMAND_IO));
	EXPECT_EQ(other->resource[0].start, 0xfe000000u);
	std::string log = host_log_take();
	EXPECT_NE(log.find("Rounding up size of resource #0 to 0x1000."), std::string::npos) << log;
	EXPECT_NE(log.find("Can't reassign resources to host bridge."), std::string::npos);
	// Two, for the network and display functions; the host bridge and the device not named in the
	// list keep their windows and their memory decoding.
	EXPECT_EQ(count(log, "Disabling memory decoding and releasing memory resources."), 2u);

	char shown[64] = {};
	EXPECT_EQ(pci_get_resource_alignment_param(shown, sizeof(shown)), (ssize_t)(sizeof(list) - 1));
	EXPECT_STREQ(shown, list);
	// The order parses but the address does not. The message quotes the text from the point of
	// failure, and the device that was aligned before now gets 0.
	const char bad[] = "12@zz";
	(void)pci_set_resource_alignment_param(bad, sizeof(bad) - 1);
	EXPECT_EQ(pci_specified_resource_alignment(nic), 0u);
	EXPECT_NE(host_log_take().find("PCI: Can't parse resource_alignment parameter: zz"), std::string::npos);
	(void)pci_set_resource_alignment_param("", 0);
}

// Forced alignment comes after the chip corrections of the header phase:
// the S3 fix that resets a 64 MiB window does not undo the rounding.
TEST_F(Quirks, ForcedAlignmentAfterHeaderQuirks)
{
	// Order 27 is 128 MiB, twice the 64 MiB window given below, so the end must become 0x7ffffff.
	// A reset to 64 MiB running after the rounding would leave a smaller end.
	const char list[] = "27@0000:00:01.0";
	ASSERT_EQ(pci_set_resource_alignment_param(list, sizeof(list) - 1), (ssize_t)(sizeof(list) - 1));
	pci_dev *s3 = add(0x5333, 0x8880, 0x030000);
	s3->resource[0] = resource{.start = 0xe0000000, .end = 0xe3ffffff, .flags = IORESOURCE_MEM};
	pci_fixup_device(pci_fixup_header, s3);
	EXPECT_EQ(s3->resource[0].start, 0u);
	EXPECT_EQ(s3->resource[0].end, 0x7ffffffu);
	(void)pci_set_resource_alignment_param("", 0);
}

// One row per chip: a fake function with the vendor, device and class the
// row names, set up as the chip would come up; the phase the quirk belongs
// to corrects it, and the other phases leave its configuration alone.
struct Row {
	const char *what;
	u16 vendor, device;
	unsigned int class_;
	pci_fixup_pass pass;
	// Runs after add() and before any phase, with the fixture passed in so that it can add
	// companion chips. It may also change devfn or globals.
	std::function<void(Quirks &, pci_dev *)> setup;
	std::function<void(Quirks &, pci_dev *)> check;
	// With nullptr the requirement is stricter than "not this line": the log of the row's own
	// phase must not mention the device name at all.
	const char *log;	/* a line the quirk prints, or nullptr for none */
	// Rows that leave it out get false from aggregate initialisation. Setting it drops just the
	// comparison of configuration bytes; port writes and the log line are still checked in the
	// other phases.
	bool other_phase_rows;	/* the same chip has rows in other phases too */
};

using Q = Quirks;
const pci_fixup_pass E = pci_fixup_early, H = pci_fixup_header, F = pci_fixup_final;
const auto none = [](Q &, pci_dev *) {};

// Base registers in these rows carry bit 0 set, and the expected address is without it: 0x4001
// gives a region at 0x4000. Claimed regions are looked for in resource[7] and up, where an
// unclaimed one still has flags 0.
const Row rows[] = {
	{"tigerpoint bus-master status", 0x8086, 0x27bc, 0x060100, H,
	 [](Q &q, pci_dev *d) { q.put(d, 0x40, 0x0481); host_ports[0x480] = 0x10; },
	 [](Q &, pci_dev *) {
		 // The port is 0x480, the register value 0x0481 without its low bits. The status bit is
		 // cleared by writing it as 1, so the logged value is the 0x10 that was read and not 0.
		 ASSERT_EQ(host_port_writes.size(), 1u);
		 EXPECT_EQ(host_port_writes[0], std::make_pair(0x480u, 0x10u));
	 },
	 "[Firmware Bug]: TigerPoint LPC.BM_STS cleared"},
	{"tigerpoint already clear", 0x8086, 0x27bc, 0x060100, H, [](Q &q, pci_dev *d) { q.put(d, 0x40, 0x0481); },
	 [](Q &, pci_dev *) { EXPECT_TRUE(host_port_writes.empty()); }, nullptr},
	{"via latency next to an early 686", 0x1106, 0x0305, 0x060000, F,
	 [](Q &q, pci_dev *d) {
		 // The companion south bridge decides the outcome: revision 0x41 turns 0x20 into 0x10, bit
		 // 5 off and bit 4 on, while 0x43 in the next row leaves the register unchanged.
		 q.add(0x1106, 0x0686, 0x060100)->revision = 0x41;
		 q.cfg(d, 0x76) = 0x20;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x76), 0x10); }, "Applying VIA southbridge workaround"},
	{"via latency next to a later 686", 0x1106, 0x0305, 0x060000, F,
	 [](Q &q, pci_dev *d) {
		 q.add(0x1106, 0x0686, 0x060100)->revision = 0x43;
		 q.cfg(d, 0x76) = 0x20;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x76), 0x20); }, nullptr},
	{"ali7101 regions", 0x10b9, 0x7101, 0x068000, H,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0xe0, 0x4001, 2);
		 q.put(d, 0xe2, 0x5001, 2);
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].start, 0x4000u);
		 EXPECT_EQ(d->resource[7].end, 0x403fu);
		 EXPECT_EQ(d->resource[7].flags, IORESOURCE_IO);
		 EXPECT_EQ(d->resource[8].start, 0x5000u);
		 EXPECT_EQ(d->resource[8].end, 0x501fu);
	 },
	 "quirk: region 4000-403f claimed by ali7101 ACPI"},
	// The device resources are only reported: the decode size is the
	// largest power of two up to 16 (memory: 8 MiB) that the mask covers.
	{"piix4 ACPI region and an I/O device resource", 0x8086, 0x7113, 0x068000, H,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0x40, 0xe001);
		 // Both enable bits are set and the mask is 3, which covers four ports. The base 0x0402 is
		 // rounded down to that size, giving 0400-0403.
		 q.put(d, 0x60, (3u << 21) | (3u << 16) | 0x0402);
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].start, 0xe000u);
		 EXPECT_EQ(d->resource[7].end, 0xe03fu);
		 EXPECT_EQ(d->resource[8].flags, 0u);
	 },
	 "PIIX4 devres B PIO at 0400-0403"},
	{"piix4 full 16-port device resource", 0x8086, 0x7113, 0x068000, H,
	 [](Q &q, pci_dev *d) { q.put(d, 0x64, (3u << 21) | (0xfu << 16) | 0x0c0a); }, none,
	 "PIIX4 devres C PIO at 0c00-0c0f"},
	{"piix4 memory device resource", 0x8086, 0x719b, 0x068000, H,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0x5c, 1u << 29);
		 // The mask 0x3f counts in 64 KiB units, so the window is 0x40 * 64 KiB = 4 MiB, from
		 // fec00000 to feffffff.
		 q.put(d, 0x6c, 0xfec00000u | (1u << 7) | 0x3f);
	 },
	 none, "PIIX4 devres F MMIO at fec00000-feffffff"},
	{"ich6 dynamic generic decode", 0x8086, 0x2640, 0x060100, H, [](Q &q, pci_dev *d) { q.put(d, 0x88, 0x0a15); },
	 none, "LPC Generic IO decode 2 PIO at 0a10-0a1f"},
	{"ich7 generic decode with its mask", 0x8086, 0x27b8, 0x060100, H,
	 [](Q &q, pci_dev *d) { q.put(d, 0x8c, 0x00fc0a01); }, none,
	 "ICH7 LPC Generic IO decode 3 PIO at 0a00 (mask 00ff)"},
	{"ich4 ACPI enabled, GPIO not", 0x8086, 0x24c0, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 // This byte enables the ACPI region alone. The GPIO base at 0x58 is filled in as well, so
		 // an empty resource[8] shows that the enable is honoured and not just a nonzero base.
		 q.cfg(d, 0x44) = 0x10;
		 q.put(d, 0x40, 0x1001);
		 q.put(d, 0x58, 0x2001);
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].start, 0x1000u);
		 EXPECT_EQ(d->resource[7].end, 0x107fu);
		 EXPECT_EQ(d->resource[8].flags, 0u);
	 },
	 "claimed by ICH4 ACPI/GPIO/TCO"},
	{"ich4 ACPI below 0x1000 ignored", 0x8086, 0x2410, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 // The region is enabled here, so the low base 0x0800 is what must keep it from being
		 // claimed.
		 q.cfg(d, 0x44) = 0x10;
		 q.put(d, 0x40, 0x0801);
	 },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->resource[7].flags, 0u); }, nullptr},
	{"vt82c586 ACPI by revision", 0x1106, 0x3040, 0x068000, H,
	 [](Q &q, pci_dev *d) {
		 // The ACPI region depends on the revision. The vt82c686 row below leaves it at 0 and
		 // expects resource[7] to stay empty while its other two regions are claimed.
		 d->revision = 0x10;
		 q.put(d, 0x48, 0x5001);
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].start, 0x5000u);
		 EXPECT_EQ(d->resource[7].end, 0x50ffu);
	 },
	 "claimed by vt82c586 ACPI"},
	{"vt82c686 monitor and SMBus", 0x1106, 0x3057, 0x068000, H,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0x70, 0x6001, 2);
		 q.put(d, 0x90, 0x7001);
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].flags, 0u);	/* revision without ACPI */
		 EXPECT_EQ(d->resource[8].start, 0x6000u);
		 EXPECT_EQ(d->resource[8].end, 0x607fu);
		 EXPECT_EQ(d->resource[9].start, 0x7000u);
		 EXPECT_EQ(d->resource[9].end, 0x700fu);
	 },
	 "claimed by vt82c686 SMB"},
	{"vt8235 PM and SMBus", 0x1106, 0x3177, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0x88, 0x8001, 2);
		 q.put(d, 0xd0, 0x9001, 2);
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].end, 0x807fu);
		 EXPECT_EQ(d->resource[8].end, 0x900fu);
	 },
	 "claimed by vt8235 SMB"},
	{"xio2000a clears fast back-to-back below", 0x104c, 0x8231, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 pci_dev *c = q.behind(d, 0x8086, 0x100e);
		 // The expected change is in the child behind the bridge: 0x0207 loses bit 9, the fast
		 // back-to-back enable, and keeps its three low bits.
		 q.put(c, PCI_COMMAND, 0x0207, 2);
	 },
	 [](Q &q, pci_dev *d) {
		 pci_dev *c = list_first_entry(&d->subordinate->devices, pci_dev, bus_list);
		 EXPECT_EQ(q.get(c, PCI_COMMAND, 2), 0x0007u);
	 },
	 "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled"},
	{"via external APIC routing", 0x1106, 0x0686, 0x060100, F, none,
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x58), 0x1f); }, "Enabling VIA external APIC routing"},
	{"vt8237 APIC de-assert bypass", 0x1106, 0x3227, 0x060100, F, none,
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x5b), 0x08); }, "Bypassing VIA 8237 APIC De-Assert Message"},
	{"amd i/o apic erratum", 0x1022, 0x7410, 0x080010, F, [](Q &, pci_dev *d) { d->revision = 2; }, none,
	 "I/O APIC: AMD Erratum #22 may be present"},
	{"amd 8131: read size, MSI and boot interrupts", 0x1022, 0x7450, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 d->revision = 0x12;
		 q.behind(d, 0x8086, 0x100e);
		 q.put(d, 0x40, 0x3);
	 },
	 [](Q &q, pci_dev *d) {
		 // Both bus flags must survive together, so each quirk has to add its flag to what is
		 // there. Bit 0 of the register at 0x40 goes off, 0x3 to 0x2, with bit 1 kept.
		 EXPECT_EQ(d->subordinate->bus_flags, PCI_BUS_FLAGS_NO_MMRBC | PCI_BUS_FLAGS_NO_MSI);
		 EXPECT_EQ(q.get(d, 0x40), 0x2u);
	 },
	 "disabled boot interrupts on device [1022:7450]"},
	{"amd 8131 rev 0x13 keeps its boot interrupts", 0x1022, 0x7450, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 d->revision = 0x13;
		 q.put(d, 0x40, 0x3);
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, 0x40), 0x3u); }, nullptr},
	{"jmicron 2363 function 0 unified", 0x197b, 0x2363, 0x000000, E,
	 [](Q &q, pci_dev *d) {
		 // Starting from all ones shows exactly which bits end up cleared. Header type and class
		 // are preset to what the chip presents afterwards, because the quirk reads them back:
		 // 0x80 sets multifunction, and 0x01018502 without its revision byte gives class 0x010185.
		 q.put(d, 0x40, 0xffffffff);
		 q.put(d, 0x80, 0xffffffff);
		 q.cfg(d, PCI_HEADER_TYPE) = 0x80;
		 q.put(d, PCI_CLASS_REVISION, 0x01018502);
	 },
	 [](Q &q, pci_dev *d) {
		 EXPECT_EQ(q.get(d, 0x40), 0xfff2adffu);
		 EXPECT_EQ(q.get(d, 0x80), 0xfeffffffu);
		 EXPECT_EQ(d->multifunction, 1u);
		 EXPECT_EQ(d->class_, 0x010185u);
	 },
	 nullptr},
	{"jmicron 2363 function 1 untouched", 0x197b, 0x2363, 0x000000, E,
	 [](Q &q, pci_dev *d) {
		 // Has to precede the put, since the fixture addresses configuration bytes through devfn.
		 d->devfn |= 1;
		 q.put(d, 0x40, 0xffffffff);
	 },
	 [](Q &q, pci_dev *d) {
		 EXPECT_EQ(q.get(d, 0x40), 0xffffffffu);
		 EXPECT_EQ(d->class_, 0u);
	 },
	 nullptr},
	{"intel reroute to boot interrupt", 0x8086, 0x0370, 0x060400, F, none,
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->irq_reroute_variant, (unsigned)INTEL_IRQ_REROUTE_VARIANT); },
	 "rerouting interrupts for [8086:0370]"},
	{"intel reroute off with noioapicreroute", 0x8086, 0x0370, 0x060400, F,
	 [](Q &, pci_dev *) { noioapicreroute = 1; }, [](Q &, pci_dev *d) { EXPECT_EQ(d->irq_reroute_variant, 0u); },
	 nullptr},
	{"intel boot interrupt disabled", 0x8086, 0x25ac, 0x080020, F, none,
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, 0x40, 2), 0x4000u); },
	 "disabled boot interrupts on device [8086:25ac]"},
	{"noioapicquirk leaves the hardware alone", 0x8086, 0x25ac, 0x080020, F,
	 [](Q &, pci_dev *) { noioapicquirk = 1; }, [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, 0x40, 2), 0u); },
	 nullptr},
	{"noioapicquirk: no port touched either", 0x1166, 0x0205, 0x060000, F,
	 [](Q &, pci_dev *) { noioapicquirk = 1; }, [](Q &, pci_dev *) { EXPECT_TRUE(host_port_writes.empty()); },
	 nullptr},
	{"broadcom boot interrupts through the index port", 0x1166, 0x0205, 0x060000, F,
	 [](Q &q, pci_dev *d) { q.put(d, 0x64, 0x100); },
	 [](Q &q, pci_dev *d) {
		 // 64 writes are 32 pairs of index and data, for indexes 0x10 to 0x2f. Entry 62 is the
		 // index of the last pair: 0x10 + 31 = 0x2f.
		 ASSERT_EQ(host_port_writes.size(), 64u);
		 EXPECT_EQ(host_port_writes[0], std::make_pair(0xc00u, 0x10u));
		 EXPECT_EQ(host_port_writes[1], std::make_pair(0xc01u, 0u));
		 EXPECT_EQ(host_port_writes[62], std::make_pair(0xc00u, 0x2fu));
		 EXPECT_EQ(q.get(d, 0x64), 0x100u);	/* the window closed again */
	 },
	 "disabled boot interrupts on device [1166:0205]"},
	{"amd 8111 boot interrupts", 0x1022, 0x746b, 0x068000, F, [](Q &q, pci_dev *d) { q.put(d, 0x56, 0x1234, 2); },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, 0x56, 2), 0u); }, "disabled boot interrupts on device [1022:746b]"},
	{"amd 8111 already off", 0x1022, 0x746b, 0x068000, F, none, none,
	 "boot interrupts on device [1022:746b] already disabled"},
	{"netmos with a parallel port", 0x9710, 0x9835, 0x070002, H,
	 [](Q &, pci_dev *d) {
		 d->subsystem_vendor = 0x1000;
		 // The two low digits give the port counts, 1 parallel and 2 serial as the log line says.
		 // Having a parallel port is what moves the class from 0x0700 to 0x0780.
		 d->subsystem_device = 0x0012;
	 },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->class_, 0x078002u); },
	 "Netmos 9835 (1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)"},
	{"netmos on the excluded board", 0x9710, 0x9835, 0x070002, H,
	 [](Q &, pci_dev *d) {
		 d->subsystem_vendor = 0x1014;
		 d->subsystem_device = 0x0299;
	 },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->class_, 0x070002u); }, nullptr},
	{"e100 interrupt left on", 0x8086, 0x1229, 0x020000, F,
	 [](Q &q, pci_dev *d) {
		 q.put(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
		 // A nonzero address is required, or the mapping stub would fail. The window starts
		 // zeroed, which the quirk takes as interrupts left on, and it must store 1 at offset 3.
		 d->resource[0].start = 0xfebf0000;
	 },
	 [](Q &, pci_dev *) {
		 EXPECT_EQ(host_mmio_phys, 0xfebf0000u);
		 EXPECT_EQ(host_mmio[3], 1);
	 },
	 "Firmware left e100 interrupts enabled; disabling"},
	{"e100 without memory decoding", 0x8086, 0x1229, 0x020000, F,
	 [](Q &, pci_dev *d) { d->resource[0].start = 0xfebf0000; }, [](Q &, pci_dev *) { EXPECT_EQ(host_mmio_phys, 0u); },
	 nullptr},
	{"e100 id range end", 0x8086, 0x106b, 0x020000, F,
	 [](Q &q, pci_dev *d) {
		 // 0x106b must still match and 0x106c in the next row must not. Both are otherwise set up
		 // alike, so the device number alone makes the difference.
		 q.put(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
		 d->resource[0].start = 0xfebf0000;
	 },
	 [](Q &, pci_dev *) { EXPECT_EQ(host_mmio[3], 1); }, "Firmware left e100 interrupts enabled"},
	{"not an e100", 0x8086, 0x106c, 0x020000, F,
	 [](Q &q, pci_dev *d) {
		 q.put(d, PCI_COMMAND, PCI_COMMAND_MEMORY, 2);
		 d->resource[0].start = 0xfebf0000;
	 },
	 [](Q &, pci_dev *) { EXPECT_EQ(host_mmio_phys, 0u); }, nullptr},
	{"aspm L0s", 0x8086, 0x10a7, 0x020000, F, none, none, "Disabling L0s"},
	{"cx700 parking and caching", 0x1106, 0x324e, 0x060000, E,
	 [](Q &q, pci_dev *d) {
		 // Bit 6 is to be cleared with bit 0 kept, 0x41 to 0x01. The nonzero 0x72 is the sign of
		 // caching being on; turning it off also writes 0x75 and 0x77.
		 q.cfg(d, 0x76) = 0x41;
		 q.cfg(d, 0x72) = 5;
		 q.cfg(d, 0x77) = 9;
	 },
	 [](Q &q, pci_dev *d) {
		 EXPECT_EQ(q.cfg(d, 0x76), 0x01);
		 EXPECT_EQ(q.cfg(d, 0x72), 0);
		 EXPECT_EQ(q.cfg(d, 0x75), 1);
		 EXPECT_EQ(q.cfg(d, 0x77), 0);
	 },
	 "Disabling VIA CX700 PCI caching"},
	{"ati intx bug with an early SB600", 0x1002, 0x4392, 0x010601, F,
	 [](Q &q, pci_dev *) { q.add(0x1002, 0x4385, 0x0c0500)->revision = 0x3a; },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->dev_flags, (unsigned)PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG); }, nullptr},
	{"ati intx fine with a later SB600", 0x1002, 0x4392, 0x010601, F,
	 [](Q &q, pci_dev *) { q.add(0x1002, 0x4385, 0x0c0500)->revision = 0x3b; },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->dev_flags, 0u); }, nullptr},
	{"start-up only: a bridge added later keeps its class", 0x8086, 0x0482, 0x000000, H,
	 [](Q &, pci_dev *) { system_state = SYSTEM_RUNNING; }, [](Q &, pci_dev *d) { EXPECT_EQ(d->class_, 0u); },
	 nullptr},
	{"start-up only: MSI stays on for a bridge added later", 0x1106, 0x0351, 0x060000, F,
	 [](Q &, pci_dev *) { system_state = SYSTEM_RUNNING; }, [](Q &, pci_dev *) { EXPECT_EQ(host_msi_enable, 1); },
	 nullptr},
	{"MSI off everywhere", 0x1106, 0x0351, 0x060000, F, none,
	 [](Q &, pci_dev *) { EXPECT_EQ(host_msi_enable, 0); }, "MSI quirk detected; MSI disabled"},
	{"ht bridge without an enabled mapping", 0x1166, 0x0132, 0x060400, F,
	 [](Q &q, pci_dev *d) { q.behind(d, 0x8086, 0x100e); },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->subordinate->bus_flags, PCI_BUS_FLAGS_NO_MSI); },
	 "MSI quirk detected; subordinate MSI disabled"},
	{"ck804 AER capability linked", 0x10de, 0x005d, 0x060400, F, none,
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0xf41), 0x20); }, "Linking AER extended capability"},
	{"ht mapping enabled at the header", 0x1166, 0x0036, 0x060400, H,
	 [](Q &q, pci_dev *d) {
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x01); }, "Enabling HT MSI Mapping"},
	{"nvidia leaf: host bridge without slave turns an enabled mapping off", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 // Slot 0 is occupied by a host bridge without any HyperTransport capability. The mapping
		 // starts enabled so that the change from 0x01 to 0x00 can be seen.
		 q.ht(0x10de, 0x0369, 0, -1, 0);
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x52) = 0x01;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x00); }, "Disabling HT MSI Mapping"},
	{"ali all: host bridge with slave enables a disabled mapping", 0x10b9, 0x5249, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 q.ht(0x1022, 0x1100, 0, 0x00, 0);
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x01); }, "Enabling HT MSI Mapping"},
	{"nvidia leaf below a slave host bridge gets its mapping", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 q.ht(0x1022, 0x1100, 0, 0x00, 0);
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x01); }, "Enabling HT MSI Mapping"},
	{"nvidia leaf whose slave already maps", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 // The host bridge already maps messages, so the leaf's own mapping has to stay off. The
		 // setup differs from the previous row in the second capability at 0x60.
		 pci_dev *h = q.ht(0x1022, 0x1100, 0, 0x00, 0);
		 q.cfg(h, 0x51) = 0x60;	/* then a mapping, enabled */
		 q.cfg(h, 0x60) = PCI_CAP_ID_HT;
		 q.cfg(h, 0x62) = 0x01;
		 q.cfg(h, 0x63) = 0xa8;
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x00); }, "Found enabled HT MSI Mapping"},
	// A function that is itself the slave ending its chain, with a mapping
	// leaf in a later slot, is left to that leaf. The end-of-chain bit is on
	// the link away from the host: link 0 (+4) when the master-host bit
	// (command bit 10) names link 1, else link 1 (+8).
	{"nvidia slave at the end of its chain, master host on link 1", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) { q.chain_end_with_leaf(d, 0x04, 0x54); },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x62), 0x00); }, nullptr},
	{"nvidia slave at the end of its chain, master host on link 0", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) { q.chain_end_with_leaf(d, 0x00, 0x58); },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x62), 0x00); }, nullptr},
	{"nvidia slave whose far link goes on", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) { q.chain_end_with_leaf(d, 0x04, 0x58); },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x62), 0x01); }, "Enabling HT MSI Mapping"},
	{"nvidia leaf without a host bridge", 0x10de, 0x0369, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 // Nothing is put in slot 0, so the search for a host bridge fails. The quirk then reports
		 // that and leaves the enabled mapping as it was.
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x52) = 0x01;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x01); }, "nv_msi_ht_cap_quirk didn't locate host bridge"},
	{"mapping left alone with MSI off", 0x10b9, 0x5249, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 // Otherwise the same setup as the earlier row for this chip, which ends with the mapping
		 // enabled. With messages off globally it must stay at 0x00.
		 host_msi_enable = 0;
		 q.ht(0x1022, 0x1100, 0, 0x00, 0);
		 q.cfg(d, PCI_STATUS) = PCI_STATUS_CAP_LIST;
		 q.cfg(d, PCI_CAPABILITY_LIST) = 0x50;
		 q.cfg(d, 0x50) = PCI_CAP_ID_HT;
		 q.cfg(d, 0x53) = 0xa8;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x52), 0x00); }, nullptr},
	{"mcp55 nic on the board that loses its MSI", 0x10de, 0x0373, 0x068000, E,
	 [](Q &, pci_dev *) { host_board_name = "P5N32-E SLI"; }, [](Q &, pci_dev *d) { EXPECT_EQ(d->no_msi, 1u); },
	 "Disabling msi for MCP55 NIC on P5N32-SLI"},
	{"mcp55 nic elsewhere", 0x10de, 0x0373, 0x068000, E, [](Q &, pci_dev *) { host_board_name = "A8N-SLI"; },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->no_msi, 0u); }, nullptr},
	{"sis host bridge at 00.0", 0x1039, 0x0651, 0x060000, F, [](Q &, pci_dev *d) { d->devfn = 0; },
	 [](Q &, pci_dev *) { EXPECT_EQ(sis_apic_bug, 1); }, nullptr},
	{"sis function elsewhere", 0x1039, 0x0008, 0x060100, F, none, [](Q &, pci_dev *) { EXPECT_EQ(sis_apic_bug, 0); },
	 nullptr},
	{"p64h2 1 KiB I/O window read", 0x8086, 0x1460, 0x060400, H,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0x40, 0x200, 2);
		 // With 1 KiB granularity the upper six bits of each byte count: 0x11 gives a start of
		 // 0x1000, and 0x21 gives 0x2000 plus 0x3ff, so the window ends at 0x23ff.
		 q.cfg(d, PCI_IO_BASE) = 0x11;
		 q.cfg(d, PCI_IO_LIMIT) = 0x21;
	 },
	 [](Q &, pci_dev *d) {
		 EXPECT_EQ(d->resource[7].start, 0x1000u);
		 EXPECT_EQ(d->resource[7].end, 0x23ffu);
	 },
	 "Enable I/O Space to 1KB granularity"},
	{"p64h2 1 KiB I/O window written back", 0x8086, 0x1460, 0x060400, F,
	 [](Q &q, pci_dev *d) {
		 q.put(d, 0x40, 0x200, 2);
		 // The reverse direction: 0x1400 becomes the base byte 0x14 and 0x27ff the limit byte
		 // 0x24. Read together as one word they are 0x2414.
		 d->resource[7].start = 0x1400;
		 d->resource[7].end = 0x27ff;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, PCI_IO_BASE, 2), 0x2414u); },
	 "Fixing P64H2 IOBL_ADR from 0x0 to 0x2414 for 1KB granularity"},
	{"alder i/o apic window", 0x8086, 0x0008, 0xff0000, H,
	 [](Q &, pci_dev *d) {
		 d->resource[0] = resource{.start = 0xfec08000, .end = 0xfec08fff, .name = "alder", .flags = IORESOURCE_MEM};
		 d->resource[1].start = 0x1000;
		 d->resource[1].flags = IORESOURCE_IO;
	 },
	 [](Q &, pci_dev *d) {
		 // Inserting the window links it into the global resource tree. The check takes it out
		 // again at the end, because the tree would otherwise keep pointing into a device that
		 // SetUp wipes for the next row.
		 EXPECT_EQ(d->resource[0].parent, &iomem_resource);
		 EXPECT_EQ(d->resource[1].flags, 0u);
		 EXPECT_EQ(d->resource[1].start, 0u);
		 (void)release_resource(&d->resource[0]);
	 },
	 nullptr},
	{"alder of another class", 0x8086, 0x0008, 0x060000, H, [](Q &, pci_dev *d) { d->resource[1].start = 0x1000; },
	 [](Q &, pci_dev *d) { EXPECT_EQ(d->resource[1].start, 0x1000u); }, nullptr},
	{"sis 503 that is a 96x", 0x1039, 0x0008, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 // The register holds a different ID from the one in the pci_dev. The quirk has to notice
		 // this and update d->device; in the next row both agree, and 0x40 must end up as 0.
		 q.put(d, PCI_DEVICE_ID, 0x0963, 2);
		 q.cfg(d, 0x77) = 0x10;
	 },
	 [](Q &q, pci_dev *d) {
		 EXPECT_EQ(d->device, 0x0963);
		 EXPECT_EQ(q.cfg(d, 0x40), 0x40);
		 EXPECT_EQ(q.cfg(d, 0x77), 0);
	 },
	 "Enabling SiS 96x SMBus"},
	{"sis 503 that stays one", 0x1039, 0x0008, 0x060100, H, none,
	 [](Q &q, pci_dev *d) {
		 EXPECT_EQ(d->device, 0x0008);
		 EXPECT_EQ(q.cfg(d, 0x40), 0);
	 },
	 nullptr},
	{"ac97 revealed on the listed boards", 0x1106, 0x3227, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 d->subsystem_vendor = 0x1043;
		 // The two top bits hide the devices and are cleared, 0xc1 to 0x01. The following row
		 // keeps the same value with no subsystem vendor set.
		 q.cfg(d, 0x50) = 0xc1;
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x50), 0x01); }, "Enabled onboard AC97/MC97 devices", true},
	{"ac97 of other boards", 0x1106, 0x3227, 0x060100, H, [](Q &q, pci_dev *d) { q.cfg(d, 0x50) = 0xc1; },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.cfg(d, 0x50), 0xc1); }, nullptr, true},
	{"hidden i801 SMBus revealed after the host bridge", 0x8086, 0x24c0, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 pci_dev *host = q.add(0x8086, 0x2570, 0x060000);
		 host->subsystem_vendor = 0x1043;
		 host->subsystem_device = 0x80f2;
		 // The board is recognised by its host bridge, so that must pass the header phase before
		 // the south bridge does. Bit 3 is then cleared, 0x0108 to 0x0100.
		 pci_fixup_device(pci_fixup_header, host);
		 q.put(d, 0xf2, 0x0108, 2);
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, 0xf2, 2), 0x0100u); }, "Enabled i801 SMBus device"},
	{"i801 SMBus on an unlisted board", 0x8086, 0x24c0, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 pci_dev *host = q.add(0x8086, 0x2570, 0x060000);
		 host->subsystem_vendor = 0x1043;
		 host->subsystem_device = 0x80f3;
		 pci_fixup_device(pci_fixup_header, host);
		 q.put(d, 0xf2, 0x0108, 2);
	 },
	 [](Q &q, pci_dev *d) { EXPECT_EQ(q.get(d, 0xf2, 2), 0x0108u); }, nullptr},
	{"ich6 SMBus revealed through the register block", 0x8086, 0x2641, 0x060100, H,
	 [](Q &q, pci_dev *d) {
		 // Set directly in place of a recognised host bridge. The base 0xfed1c001 is mapped
		 // without its low bit, and in the register at 0x3418 bit 3 goes off: 0xff to 0xf7.
		 asus_hides_smbus = 1;
		 q.put(d, 0xf0, 0xfed1c001);
		 u32 v = 0xff;
		 std::memcpy(&host_mmio[0x3418], &v, 4);
	 },
	 [](Q &, pci_dev *) {
		 EXPECT_EQ(host_mmio_phys, 0xfed1c000u);
		 EXPECT_EQ(host_mmio[0x3418], 0xf7);
	 },
	 "Enabled ICH6/i801 SMBus device"},
};

TEST_F(Quirks, TableOfChips)
{
	const pci_fixup_pass passes[] = {pci_fixup_early, pci_fixup_header, pci_fixup_final};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.what);
		SetUp();
		pci_dev *d = add(r.vendor, r.device, r.class_);
		r.setup(*this, d);
		// Drops what the setup logged, since some setups run a fix-up on a companion chip
		// themselves.
		host_log_take();
		// The other phases leave the function's configuration as it was.
		std::vector<u8> before(cfg_begin(d), cfg_begin(d) + 4096);
		for (pci_fixup_pass p : passes) {
			if (p == r.pass)
				continue;
			// The copy catches changes to the structure's own fields, so the other phases cannot
			// prepare or spoil the row's own phase. Register writes still land in d's
			// configuration space, which is what the comparison below relies on.
			pci_dev copy = *d;
			pci_fixup_device(p, &copy);
		}
		if (!r.other_phase_rows) {
			EXPECT_TRUE(std::equal(before.begin(), before.end(), cfg_begin(d)));
		}
		EXPECT_TRUE(host_port_writes.empty());
		std::string other = host_log_take();
		if (r.log) {
			// The line must come from the row's phase and from no other. Taking the log above also
			// empties it, so the search after the real pass sees just that pass.
			EXPECT_EQ(other.find(r.log), std::string::npos) << other;
		}
		pci_fixup_device(r.pass, d);
		std::string log = host_log_take();
		if (r.log) {
			EXPECT_NE(log.find(r.log), std::string::npos) << log;
		} else {
			EXPECT_EQ(log.find(pci_name(d)), std::string::npos) << log;
		}
		r.check(*this, d);
	}
}

}  // namespace
