#pragma once
// PCI host bridges and the PCI functions below them, as namespace objects.
#include "acpi/acpixf.h"

__BEGIN_C
bool acpi_is_root_bridge(acpi_handle handle);
acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus);
__END_C
