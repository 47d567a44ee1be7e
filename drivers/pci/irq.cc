// Diagnosis for a driver whose device's interrupts stopped arriving: the
// likeliest cause by how the interrupt is delivered, noted in the log
// with the bridge above the device.
#include "vorix/acpi.h"
#include "vorix/bug.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

static void pci_note_irq_problem(pci_dev *pdev, const char *reason)
{
	const char *drv = dev_driver_string(&pdev->dev);
	// On a root bus the parent is the host bridge, which is no PCI
	// function: its name alone is shown.
	pci_dev *bridge = pdev->bus ? pdev->bus->self : nullptr;
	const char *parent = bridge ? pci_name(bridge) : pdev->dev.parent ? dev_name(pdev->dev.parent) : "none";
	printk(KERN_ERR "%s %s: Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", drv, pci_name(pdev), parent,
	       bridge ? bridge->vendor : 0, bridge ? bridge->device : 0);
	printk(KERN_ERR "%s %s: %s\n", drv, pci_name(pdev), reason);
	printk(KERN_ERR "%s %s: Please report to the kernel's maintainers\n", drv, pci_name(pdev));
	WARN_ON_AT(1, "drivers/pci/irq", 21);
}

extern "C" enum pci_lost_interrupt_reason pci_lost_interrupt(pci_dev *pdev)
{
	if (pdev->msix_enabled) {
		pci_note_irq_problem(pdev, "MSIX routing failure");
		return PCI_LOST_IRQ_DISABLE_MSIX;
	}
	if (pdev->msi_enabled) {
		pci_note_irq_problem(pdev, "MSI routing failure");
		return PCI_LOST_IRQ_DISABLE_MSI;
	}
	if (!(acpi_disabled || acpi_noirq)) {
		pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
		return PCI_LOST_IRQ_DISABLE_ACPI;
	}
	pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
	return PCI_LOST_IRQ_NO_INFORMATION;
}
EXPORT_SYMBOL(pci_lost_interrupt);
