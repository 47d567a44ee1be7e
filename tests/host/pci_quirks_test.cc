// Chip quirks through the fix-up phases over fixture functions: flags set
// once whatever the number of matching chips, configuration registers
// corrected, classes and identities repaired, and the VIA V-Link line fix
// that only touches the devices its south bridge names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "vorix/pci.h"

namespace {
struct fn {
	u8 cfg[256];
};
fn fns[2][256];
std::vector<pci_dev *> all;

int fx_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	u32 v = 0;
	std::memcpy(&v, &fns[bus->number][devfn].cfg[where], (size_t)size);
	*val = v;
	return 0;
}
int fx_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	std::memcpy(&fns[bus->number][devfn].cfg[where], &val, (size_t)size);
	return 0;
}
const pci_ops fx_ops = {.read = fx_read, .write = fx_write};
}  // namespace

extern const pci_fixup pcibios_fixups_early[] = {{0, 0, nullptr}};
extern const pci_fixup pcibios_fixups_header[] = {{0, 0, nullptr}};
extern const pci_fixup pcibios_fixups_final[] = {{0, 0, nullptr}};

extern "C" {
int noirqdebug, no_irq_affinity;
unsigned int pci_pm_d3_delay = 10;
int pci_claim_resource(pci_dev *, int) { return 0; }
const char *dev_driver_string(const device *) { return "pci"; }
void __udelay(unsigned long) {}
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
}

namespace {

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
			bus[b].number = (unsigned char)b;
			bus[b].ops = &fx_ops;
			bus[b].sysdata = &sysdata;
		}
		pci_pci_problems = 0;
		isa_dma_bridge_buggy = 0;
		host_log_take();
	}
	pci_dev *add(u16 vendor, u16 device, unsigned int class_, int b = 0, unsigned int devfn = 0)
	{
		pci_dev *d = &devs[n++];
		d->bus = &bus[b];
		d->devfn = devfn ? devfn : (unsigned)(8 * n);
		d->vendor = vendor;
		d->device = device;
		d->class_ = class_;
		d->dev.kobj.name = "0000:00:01.0";
		std::memcpy(&fns[b][d->devfn].cfg[0], &vendor, 2);
		std::memcpy(&fns[b][d->devfn].cfg[2], &device, 2);
		fns[b][d->devfn].cfg[PCI_CLASS_PROG] = (u8)class_;
		fns[b][d->devfn].cfg[PCI_CLASS_DEVICE] = (u8)(class_ >> 8);
		fns[b][d->devfn].cfg[PCI_CLASS_DEVICE + 1] = (u8)(class_ >> 16);
		all.push_back(d);
		return d;
	}
	u8 &cfg(pci_dev *d, int reg) { return fns[d->bus->number][d->devfn].cfg[reg]; }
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
		if (r.vendor == 0x1002 && r.class_ == 0x010185) {
			EXPECT_EQ(cfg(d, PCI_CLASS_PROG), 0x01);
			EXPECT_EQ(cfg(d, PCI_CLASS_DEVICE), 0x06);
		}
	}
	SetUp();
	pci_dev *ide = add(0x1106, 0x0571, 0x01018a), *nic = add(0x1106, 0x3065, 0x020000);
	pci_fixup_device(pci_fixup_early, ide);
	pci_fixup_device(pci_fixup_early, nic);
	EXPECT_EQ(ide->dev_flags, (unsigned)PCI_DEV_FLAGS_NO_D3);
	EXPECT_EQ(nic->dev_flags, 0u);
	// Any vendor's CardBus bridge in legacy mode gets its base cleared.
	pci_dev *cb = add(0x1217, 0x7134, 0x060700), *other = add(0x1217, 0x7135, 0x060701);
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
	pci_fixup_device(pci_fixup_final, unrelated);
	EXPECT_EQ(pci_pm_d3_delay, 10u);
	pci_fixup_device(pci_fixup_final, port);
	EXPECT_EQ(pci_pm_d3_delay, 120u);
	EXPECT_EQ(port->no_d1d2, 1u);
	pci_pm_d3_delay = 10;
	pci_bus sub{};
	pci_dev *amd = add(0x1022, 0x7450, 0x060400);
	amd->subordinate = &sub;
	pci_fixup_device(pci_fixup_final, amd);
	EXPECT_EQ(sub.bus_flags, (unsigned)PCI_BUS_FLAGS_NO_MSI);
}

TEST_F(Quirks, ViaVlinkRewritesOnlyTheNamedDevices)
{
	pci_dev *south = add(0x1106, 0x3227, 0x060100);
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

}  // namespace
