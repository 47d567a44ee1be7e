// The lost-interrupt diagnosis: which routing a device's state points at,
// the three log lines naming the bridge above it, and the warning.
#include <gtest/gtest.h>

#include <string>

#include "host_support.h"
#include "vorix/acpi.h"
#include "vorix/pci.h"

extern "C" {
int acpi_disabled, acpi_noirq;
const char *dev_driver_string(const device *) { return "fxdrv"; }
const char *dev_name(const device *dev) { return dev->kobj.name ? dev->kobj.name : ""; }
int host_warnings;
// The expected file and line are fixed values, so a change to what the warning passes along has to
// be made here too. The counter proves that the warning was raised at all.
void warn_slowpath_null(const char *file, int line)
{
	EXPECT_STREQ(file, "drivers/pci/irq");
	EXPECT_EQ(line, 21);
	host_warnings++;
}
}

TEST(PciLostInterrupt, ReasonFollowsTheDevicesRouting)
{
	// The rows encode a precedence: MSI-X wins even with MSI also set, then MSI, and ACPI is
	// blamed just when neither is enabled and both acpi_disabled and acpi_noirq are zero.
	const struct {
		bool msix, msi;
		int acpi_off, noirq;
		int reason;
		const char *text;
	} rows[] = {
		{true, true, 0, 0, PCI_LOST_IRQ_DISABLE_MSIX, "MSIX routing failure"},
		{false, true, 0, 0, PCI_LOST_IRQ_DISABLE_MSI, "MSI routing failure"},
		{false, false, 0, 0, PCI_LOST_IRQ_DISABLE_ACPI, "Potential ACPI misrouting please reboot with acpi=noirq"},
		{false, false, 0, 1, PCI_LOST_IRQ_NO_INFORMATION, "unknown cause (not MSI or ACPI)"},
		{false, false, 1, 0, PCI_LOST_IRQ_NO_INFORMATION, "unknown cause (not MSI or ACPI)"},
	};
	for (const auto &r : rows) {
		pci_dev bridge = {}, dev = {};
		pci_bus bus = {};
		bridge.dev.kobj.name = "0000:00:1e.0";
		bridge.vendor = 0x8086;
		bridge.device = 0x244e;
		bus.self = &bridge;
		dev.bus = &bus;
		dev.dev.kobj.name = "0000:05:00.0";
		dev.msix_enabled = r.msix;
		dev.msi_enabled = r.msi;
		acpi_disabled = r.acpi_off;
		acpi_noirq = r.noirq;
		// Counter and log are cleared for each row, since both outlast a call and a leftover line
		// could satisfy the searches below.
		host_warnings = 0;
		(void)host_log_take();
		EXPECT_EQ(pci_lost_interrupt(&dev), r.reason) << r.text;
		std::string log = host_log_take();
		EXPECT_NE(log.find("fxdrv 0000:05:00.0: Potentially misrouted IRQ (Bridge 0000:00:1e.0 8086:244e)\n"),
			  std::string::npos) << log;
		EXPECT_NE(log.find(std::string("fxdrv 0000:05:00.0: ") + r.text + "\n"), std::string::npos) << log;
		EXPECT_NE(log.find("fxdrv 0000:05:00.0: Please report to "), std::string::npos) << log;
		EXPECT_EQ(host_warnings, 1);
	}
}

// A device on a root bus has no bridge record: the report names its parent.
TEST(PciLostInterrupt, RootBusDeviceNamesItsParent)
{
	device host_bridge = {};
	host_bridge.kobj.name = "pci0000:00";
	pci_bus bus = {};
	pci_dev dev = {};
	dev.bus = &bus;
	// bus.self stays null here, so the name has to come from the parent device.
	dev.dev.parent = &host_bridge;
	dev.dev.kobj.name = "0000:00:03.0";
	acpi_disabled = 1;
	(void)host_log_take();
	EXPECT_EQ(pci_lost_interrupt(&dev), PCI_LOST_IRQ_NO_INFORMATION);
	// The parent is a plain device without PCI identity, hence the zero vendor and device numbers
	// in the expected text.
	EXPECT_NE(host_log_take().find("(Bridge pci0000:00 0000:0000)"), std::string::npos);
}
