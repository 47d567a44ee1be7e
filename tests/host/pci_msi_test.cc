// MSI over one fixture function behind a bridge: which refusals leave the
// function on INTx, and what enable and shutdown do to the INTx bit and
// the function's interrupt number.
#include <gtest/gtest.h>

#include <cstring>

#include "host_support.h"

#include "vorix/irqdesc.h"
#include "vorix/msi.h"
#include "pci_flat_config.h"
#include "vorix/pci.h"

namespace {

constexpr int MSI_POS = 0x50;
constexpr unsigned INTX_IRQ = 11, MSI_IRQ = 40;

using pci_flat::cfg;
irq_desc descs[64];
int setup_calls;


u16 get16(int at)
{
	u16 v;
	std::memcpy(&v, &cfg[at], 2);
	return v;
}
void put16(int at, u16 v) { std::memcpy(&cfg[at], &v, 2); }

}  // namespace

extern "C" {
irq_desc *irq_to_desc(unsigned int irq) { return &descs[irq]; }
int set_irq_msi(unsigned int irq, msi_desc *entry)
{
	descs[irq].msi = entry;
	return 0;
}
// One vector per request, always the same number.
int arch_setup_msi_irqs(pci_dev *dev, int, int)
{
	setup_calls++;
	msi_desc *entry;
	list_for_each_entry(entry, &dev->msi_list, list) {
		entry->irq = MSI_IRQ;
		(void)set_irq_msi(MSI_IRQ, entry);
	}
	return 0;
}
void arch_teardown_msi_irqs(pci_dev *) {}
void pci_intx(pci_dev *, int enable)
{
	u16 cmd = get16(PCI_COMMAND);
	put16(PCI_COMMAND, enable ? (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE) : (u16)(cmd | PCI_COMMAND_INTX_DISABLE));
}
void *ioremap_nocache(unsigned long, unsigned long) { return nullptr; }
void iounmap(void *) {}
void warn_slowpath_null(const char *, int) {}
// The driver's name once one is bound, else the bus's, as the device core
// answers.
const char *dev_driver_string(const device *d) { return d->driver ? d->driver->name : "pci"; }
}

namespace {

struct PciMsi : ::testing::Test {
	pci_sysdata sysdata{};
	pci_bus root{}, bus{};
	pci_dev dev{};
	void SetUp() override
	{
		std::memset(cfg, 0, sizeof(cfg));
		std::memset(descs, 0, sizeof(descs));
		setup_calls = 0;
		root.ops = bus.ops = &pci_flat::ops;
		root.sysdata = bus.sysdata = &sysdata;
		bus.parent = &root;
		bus.number = 1;
		dev.bus = &bus;
		dev.irq = INTX_IRQ;
		dev.current_state = PCI_D0;
		dev.dev.kobj.name = "0000:01:00.0";
		INIT_LIST_HEAD(&dev.msi_list);
		put16(PCI_STATUS, PCI_STATUS_CAP_LIST);
		cfg[PCI_CAPABILITY_LIST] = MSI_POS;
		cfg[MSI_POS] = PCI_CAP_ID_MSI;
		put16(MSI_POS + PCI_MSI_FLAGS, PCI_MSI_FLAGS_64BIT);
	}
};

// A bus anywhere above that forbids messages refuses before anything is
// set up; without the flag the same function gets its vector.
TEST_F(PciMsi, BusesThatForbidMessagesRefuse)
{
	struct row {
		unsigned root_flags, bus_flags;
		int result;
	} rows[] = {{0, 0, 0}, {0, PCI_BUS_FLAGS_NO_MSI, -EINVAL}, {PCI_BUS_FLAGS_NO_MSI, 0, -EINVAL}};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << "root " << r.root_flags << " bus " << r.bus_flags);
		SetUp();
		root.bus_flags = r.root_flags;
		bus.bus_flags = r.bus_flags;
		EXPECT_EQ(pci_enable_msi_block(&dev, 1), r.result);
		EXPECT_EQ(setup_calls, r.result ? 0 : 1);
		EXPECT_EQ(dev.msi_enabled, r.result ? 0u : 1u);
		EXPECT_EQ(dev.irq, r.result ? INTX_IRQ : MSI_IRQ);
		pci_disable_msi(&dev);
		EXPECT_EQ(dev.irq, INTX_IRQ);
	}
}

// Enable turns INTx off and shutdown back on, except on a function whose
// INTx-disable also stops its messages: there the bit is never touched.
TEST_F(PciMsi, IntxBitAcrossEnableAndDisable)
{
	for (bool quirk : {false, true}) {
		SCOPED_TRACE(testing::Message() << "intx-disable bug " << quirk);
		SetUp();
		dev.dev_flags = quirk ? PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG : 0;
		ASSERT_EQ(pci_enable_msi_block(&dev, 1), 0);
		EXPECT_EQ((get16(PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE) != 0, !quirk);
		EXPECT_TRUE(get16(MSI_POS + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_ENABLE);
		pci_disable_msi(&dev);
		EXPECT_EQ(get16(PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE, 0);
		EXPECT_FALSE(get16(MSI_POS + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_ENABLE);
		if (quirk) {
			// INTx was disabled before: it stays so across the whole round.
			put16(PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
			ASSERT_EQ(pci_enable_msi_block(&dev, 1), 0);
			pci_disable_msi(&dev);
			EXPECT_EQ(get16(PCI_COMMAND), PCI_COMMAND_INTX_DISABLE);
		}
	}
}

// The refusal names the function with the driver that asked, not just the
// bus: a log with several bound functions must say whose request failed.
TEST_F(PciMsi, RefusalNamesTheBoundDriver)
{
	device_driver drv{};
	drv.name = "msidrv";
	for (bool bound : {false, true}) {
		SCOPED_TRACE(testing::Message() << "bound " << bound);
		SetUp();
		dev.dev.driver = bound ? &drv : nullptr;
		dev.msix_enabled = 1;
		host_log_take();
		EXPECT_EQ(pci_enable_msi_block(&dev, 1), -EINVAL);
		EXPECT_EQ(setup_calls, 0);
		std::string want = std::string(bound ? "msidrv" : "pci") + " 0000:01:00.0: can't enable MSI (MSI-X already enabled)";
		EXPECT_NE(host_log_take().find(want), std::string::npos);
	}
	dev.msix_enabled = 0;
	dev.dev.driver = nullptr;
}

}  // namespace
