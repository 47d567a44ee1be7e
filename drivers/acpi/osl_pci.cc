// Completing the PCI id of a configuration-space region: the device and
// function come from the _ADR of the device the region belongs to, the
// bus from the bridges met on the way down from the root bridge.
#include "acpi/acpi_utils.h"
#include "acpi/acpixf.h"
#include "drivers/acpi/aml/aml.h"

namespace {
struct derive_state {
	acpi_pci_id *id;
	bool walking_bridge;
	u32 bridge_bus;
};
}

static void derive_step(acpi_handle root, acpi_handle chandle, derive_state *s)
{
	acpi_handle parent;
	if (ACPI_FAILURE(acpi_get_parent(chandle, &parent)) || parent == root)
		return;
	derive_step(root, parent, s);
	u32 type;
	if (ACPI_FAILURE(acpi_get_type(parent, &type)) || type != ACPI_TYPE_DEVICE)
		return;
	unsigned long long adr;
	if (ACPI_FAILURE(acpi_evaluate_integer(parent, "_ADR", nullptr, &adr)))
		return;
	acpi_pci_id *id = s->id;
	id->device = (u16)((adr >> 16) & 0xFFFF);
	id->function = (u16)(adr & 0xFFFF);
	if (s->walking_bridge)
		id->bus = (u16)s->bridge_bus;
	u32 header = 0;
	if (ACPI_FAILURE(acpi_os_read_pci_configuration(id, 0x0E, &header, 8)) ||
	    ((header & 0x7F) != 1 && (header & 0x7F) != 2)) {
		s->walking_bridge = false;
		return;
	}
	// A PCI-to-PCI or CardBus bridge: what lies below it is on its
	// secondary bus.
	u32 bus = 0;
	if (ACPI_FAILURE(acpi_os_read_pci_configuration(id, 0x18, &bus, 8)))
		return;
	id->bus = (u16)bus;
	s->walking_bridge = true;
	u32 secondary = 0;
	(void)acpi_os_read_pci_configuration(id, 0x19, &secondary, 8);
	s->bridge_bus = secondary;
}

extern "C" void acpi_os_derive_pci_id(acpi_handle root, acpi_handle current, acpi_pci_id **id)
{
	if (!id || !*id)
		return;
	derive_state s = {*id, true, (*id)->bus};
	derive_step(root, current, &s);
}
