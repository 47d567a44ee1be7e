#pragma once
// PCI host bridges and the PCI functions below them, as namespace objects.
#include "acpi/acpixf.h"

struct pci_dev;
struct pci_bus;

// A driver told of every PCI root bridge (hot-plug controllers, say).
struct acpi_pci_root_client {
	acpi_pci_root_client *next;
	int (*add)(acpi_handle handle);
	void (*remove)(acpi_handle handle);
};

__BEGIN_C
bool acpi_is_root_bridge(acpi_handle handle);
acpi_handle acpi_get_pci_rootbridge_handle(unsigned int segment, unsigned int bus);
struct pci_root_record;
pci_root_record *acpi_pci_find_root(acpi_handle handle);
[[nodiscard]] acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 flags);
pci_dev *acpi_get_pci_dev(acpi_handle handle);
int acpi_pci_register_driver(acpi_pci_root_client *driver);
void acpi_pci_unregister_driver(acpi_pci_root_client *driver);
// A bridge's _PRT kept for its bus (0 or -ENODEV), and dropped again.
int acpi_pci_irq_add_prt(acpi_handle handle, pci_bus *bus);
void acpi_pci_irq_del_prt(pci_bus *bus);
// Gives back the interrupt acpi_pci_irq_enable routed, on driver removal.
void acpi_pci_irq_disable(pci_dev *dev);
__END_C
