// The ACPI side of PCI start-up. What the firmware's fixed table says
// about the whole platform is acted on here; the per-function power layer
// needs the ACPI namespace, so it is installed only once a bus type can be
// registered with the interpreter.
#include "vorix/acpi.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"

static int __init acpi_pci_init(void)
{
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_MSI) {
		printk(KERN_INFO "ACPI FADT declares the system doesn't support MSI, so disable it\n");
		pci_no_msi();
	}
	// Link power management is not part of this system: only the notice.
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM)
		printk(KERN_INFO "ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
	// Without an interpreter the "pci" bus type cannot be registered, so
	// no platform power table is installed and native PM alone applies.
	return 0;
}
arch_initcall(acpi_pci_init);
