// Diagnosis of a device whose interrupt never arrives: a driver asks which
// routing is the likely culprit and the log says so.
#include "vorix/acpi.h"
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/export.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

static void pci_note_irq_problem(pci_dev *pdev, const char *reason)
{
	// A device on a root bus has no bridge record above it; its parent is
	// the host bridge's device.
	pci_dev *bridge = pdev->bus ? pdev->bus->self : nullptr;
	const char *bridge_name = bridge ? dev_name(&bridge->dev) : pdev->dev.parent ? dev_name(pdev->dev.parent) : "?";
	pci_printk(KERN_ERR, pdev, "Potentially misrouted IRQ (Bridge %s %04x:%04x)\n", bridge_name,
		   bridge ? bridge->vendor : 0, bridge ? bridge->device : 0);
	pci_printk(KERN_ERR, pdev, "%s\n", reason);
	pci_printk(KERN_ERR, pdev, "Please report to the Vorix kernel developers' mailing list\n");
	WARN_ON_AT(1, "drivers/pci/irq", 21);
}

// 0: no clue; 1: switch MSI off; 2: switch MSI-X off; 3: ACPI routing.
extern "C" int pci_lost_interrupt(pci_dev *pdev)
{
	if (pdev->msix_enabled) {
		pci_note_irq_problem(pdev, "MSIX routing failure");
		return PCI_LOST_IRQ_DISABLE_MSIX;
	}
	if (pdev->msi_enabled) {
		pci_note_irq_problem(pdev, "MSI routing failure");
		return PCI_LOST_IRQ_DISABLE_MSI;
	}
	if (!acpi_disabled && !acpi_noirq) {
		pci_note_irq_problem(pdev, "Potential ACPI misrouting please reboot with acpi=noirq");
		return PCI_LOST_IRQ_DISABLE_ACPI;
	}
	pci_note_irq_problem(pdev, "unknown cause (not MSI or ACPI)");
	return PCI_LOST_IRQ_NO_INFORMATION;
}
EXPORT_SYMBOL(pci_lost_interrupt);
