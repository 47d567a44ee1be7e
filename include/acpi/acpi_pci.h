#pragma once
// PCI host bridges and the PCI functions below them, as namespace objects.
#include "acpi/acpixf.h"

__BEGIN_C
bool acpi_is_root_bridge(acpi_handle handle);
acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus);
struct pci_root_record;
pci_root_record *acpi_pci_find_root(acpi_handle handle);
[[nodiscard]] acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 flags);
__END_C
