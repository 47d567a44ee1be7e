// The PCI Express port driver's choice of interrupts over a fixture root
// port: MSI-X entries shared by the services that name the same message,
// a message number outside the table falling back to MSI, and a port
// without any interrupt keeping only its virtual-channel service.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <vector>
#include "fake_sysfs.h"
#include "host_support.h"
#include "pci_flat_config.h"
#include "drivers/base/base.h"
#include "vorix/aer.h"
#include "vorix/module.h"
#include "vorix/pcieport_if.h"
#include "vorix/slab.h"

namespace {

using pci_flat::cfg;
int msix_table;		// entries in the port's MSI-X table; 0: none
bool msi_works;
// A port that ends up with MSI-X leaves two lists here: the first enable takes the whole table,
// the second only the entries the services use.
std::vector<std::vector<u16>> msix_enables;	// the entries of each enable
int msix_disables;


void set16(int reg, u16 v) { std::memcpy(&cfg[reg], &v, 2); }
void set32(int reg, u32 v) { std::memcpy(&cfg[reg], &v, 4); }

} // namespace

extern "C" {
void async_synchronize_full(void) {}
void *dma_alloc_coherent(device *, size_t, dma_addr_t *, gfp_t) { return nullptr; }
void dma_free_coherent(device *, size_t, void *, dma_addr_t) {}
int param_set_int(const char *, param_entry *) { return 0; }
int param_get_int(char *, param_entry *) { return 0; }
int pci_msix_table_size(pci_dev *) { return msix_table; }
// Vector 100 + the table entry.
int pci_enable_msix(pci_dev *, msix_entry *entries, int nvec)
{
	std::vector<u16> e;
	for (int i = 0; i < nvec; i++) {
		// Records what was asked for, then writes the vector back into the caller's array. Vectors
		// from 100 up, 50 for MSI and 11 for the pin never overlap, so a service's interrupt
		// number also shows which kind it got.
		e.push_back(entries[i].entry);
		entries[i].vector = 100u + entries[i].entry;
	}
	msix_enables.push_back(e);
	return 0;
}
void pci_disable_msix(pci_dev *) { msix_disables++; }
int pci_enable_msi_block(pci_dev *dev, unsigned int)
{
	if (!msi_works)
		return -EINVAL;
	dev->irq = 50;
	return 0;
}
void pci_disable_msi(pci_dev *) {}
int pci_enable_device(pci_dev *) { return 0; }
void pci_disable_device(pci_dev *) {}
void pci_set_master(pci_dev *) {}
int devices_init(void);
int buses_init(void);
}

namespace {

// Callback for device_for_each_child: files each service's interrupt under its service number.
// Returning 0 keeps the walk going to the next child.
int collect(device *dev, void *data)
{
	auto *irqs = (std::map<u32, int> *)data;
	(*irqs)[to_pcie_device(dev)->service] = to_pcie_device(dev)->irq;
	return 0;
}

TEST(PciePortDriver, InterruptsOfTheServices)
{
	fake_sysfs_reset();
	// The device and bus core must be up before the port bus can be registered, and that bus
	// before any port is.
	ASSERT_EQ(devices_init(), 0);
	ASSERT_EQ(buses_init(), 0);
	ASSERT_EQ(pcie_port_bus_register(), 0);
	const int AER = PCIE_PORT_SERVICE_AER, PME = PCIE_PORT_SERVICE_PME, HP = PCIE_PORT_SERVICE_HP,
		  VC = PCIE_PORT_SERVICE_VC;
	struct {
		const char *what;
		bool hotplug, vc;
		// table is the MSI-X table size, flags_msg the message number in the capability flags,
		// used by power management and hotplug, and aer_msg the one in the root error status.
		// Valid numbers run from 0 to table - 1, so with four entries both 4 and 5 force the
		// fallback to MSI.
		int table, flags_msg, aer_msg;
		bool msi;
		u8 pin;
		int result, mode;
		std::vector<std::vector<u16>> enables;	// MSI-X enables, in order
		std::map<u32, int> irqs;	// service -> interrupt
	} rows[] = {
		{"two messages in a table of four", false, false, 4, 0, 1, true, 1, 0, PCIE_PORT_MSIX_MODE,
		 {{0, 1, 2, 3}, {0, 1}}, {{PME, 100}, {AER, 101}}},
		{"one message shared by three services", true, false, 4, 2, 2, true, 1, 0, PCIE_PORT_MSIX_MODE,
		 {{0, 1, 2, 3}, {2}}, {{PME, 102}, {AER, 102}, {HP, 102}}},
		{"a message outside the table", false, false, 4, 0, 5, true, 1, 0, PCIE_PORT_MSI_MODE,
		 {{0, 1, 2, 3}}, {{PME, 50}, {AER, 50}}},
		{"a message just past the table", false, false, 4, 0, 4, true, 1, 0, PCIE_PORT_MSI_MODE,
		 {{0, 1, 2, 3}}, {{PME, 50}, {AER, 50}}},
		{"the pin when nothing else works", false, true, 0, 0, 0, false, 1, 0, PCIE_PORT_INTx_MODE, {},
		 {{PME, 11}, {AER, 11}, {VC, -1}}},
		{"no interrupt: the virtual channels only", false, true, 0, 0, 0, false, 0, 0, PCIE_PORT_NO_IRQ, {},
		 {{VC, -1}}},
		{"no interrupt and no virtual channels", false, false, 0, 0, 0, false, 0, -ENODEV, 0, {}, {}},
	};
	for (auto &r : rows) {
		std::memset(cfg, 0, sizeof(cfg));
		set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
		cfg[PCI_CAPABILITY_LIST] = 0x40;
		cfg[0x40] = PCI_CAP_ID_EXP;
		// The message number occupies bits 9 to 13, so message 2 adds 0x400. The slot bit has to
		// accompany the hot-plug bit set in the slot capabilities next.
		set16(0x40 + PCI_EXP_FLAGS,
		      (u16)((PCIE_RC_PORT << 4) | (r.flags_msg << 9) | (r.hotplug ? PCI_EXP_FLAGS_SLOT : 0)));
		set32(0x40 + PCI_EXP_SLTCAP, r.hotplug ? PCI_EXP_SLTCAP_HPC : 0);
		// Bits 20 to 31 hold the offset of the next extended capability: 0x140 when the port has
		// virtual channels, 0 to end the list.
		set32(0x100, PCI_EXT_CAP_ID_ERR | (1u << 16) | (r.vc ? 0x140u << 20 : 0));
		// The error message number sits in the top five bits, so message 2 is stored as
		// 0x10000000.
		set32(0x100 + PCI_ERR_ROOT_STATUS, (u32)r.aer_msg << 27);
		if (r.vc)
			set32(0x140, PCI_EXT_CAP_ID_VC | (1u << 16));
		msix_table = r.table;
		msi_works = r.msi;
		msix_enables.clear();
		msix_disables = 0;

		pci_bus bus{};
		bus.ops = &pci_flat::ops;
		// Allocated on the heap because the release function frees it with kfree when the last
		// reference goes.
		auto *pdev = (pci_dev *)kzalloc(sizeof(pci_dev), GFP_KERNEL);
		pdev->bus = &bus;
		pdev->cfg_size = 4096;
		// Pin 0 means the function has no interrupt pin, so the irq of 11 set below must not be
		// used then.
		pdev->pin = r.pin;
		pdev->irq = 11;
		device_initialize(&pdev->dev);
		ASSERT_EQ(dev_set_name(&pdev->dev, "0000:00:1c.0"), 0);
		pdev->dev.release = [](device *d) { kfree(to_pci_dev(d)); };
		ASSERT_EQ(device_add(&pdev->dev), 0);

		EXPECT_EQ(pcie_port_device_register(pdev), r.result) << r.what;
		EXPECT_EQ(msix_enables, r.enables) << r.what;
		// Comparing whole maps also catches a service that was registered but not expected. It
		// must be filled before the removal below takes the children away.
		std::map<u32, int> irqs;
		(void)device_for_each_child(&pdev->dev, &irqs, collect);
		EXPECT_EQ(irqs, r.irqs) << r.what;
		if (r.result == 0) {
			// The port data is read only after a successful registration; the row expecting
			// -ENODEV has no mode to compare.
			auto *data = (pcie_port_data *)pci_get_drvdata(pdev);
			EXPECT_EQ(data->port_irq_mode, r.mode) << r.what;
			EXPECT_TRUE(fake_sysfs_exists("devices/0000:00:1c.0/0000:00:1c.0:pcie02") == !!r.irqs.count(AER))
				<< r.what;
			pcie_port_device_remove(pdev);
		}
		// Drops the reference held since device_initialize, after which the release function may
		// free pdev, so it must not be used past this point.
		device_unregister(&pdev->dev);
	}
}

} // namespace
