// The ACPI side of PCI start-up. What the firmware's fixed table says
// about the whole platform is acted on here; the per-function power layer
// needs the ACPI namespace, so it is installed only once a bus type can be
// registered with the interpreter.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_glue.h"
#include "acpi/acpi_pci.h"
#include "vorix/acpi.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/string.h"

// A function is the child of its bridge's object (the host bridge's for a
// root bus) whose _ADR is slot << 16 | function.
static int acpi_pci_find_device(device *dev, acpi_handle *handle)
{
	pci_dev *pdev = to_pci_dev(dev);
	pci_bus *bus = pdev->bus;
	acpi_handle parent = bus->self ? DEVICE_ACPI_HANDLE(&bus->self->dev) : DEVICE_ACPI_HANDLE(bus->bridge);
	if (!parent)
		return -ENODEV;
	*handle = acpi_get_child(parent, (u64)PCI_SLOT(pdev->devfn) << 16 | PCI_FUNC(pdev->devfn));
	return *handle ? 0 : -ENODEV;
}

// A host bridge's device is added before its bus knows it: its name
// ("pci%04x:%02x") carries the segment and the bus number.
static int acpi_pci_find_root_bridge(device *dev, acpi_handle *handle)
{
	const char *name = dev_name(dev);
	if (dev->bus || !name || strncmp(name, "pci", 3) || strlen(name) != 10 || name[7] != ':')
		return -ENODEV;
	unsigned long seg = simple_strtoul(name + 3, nullptr, 16), busnr = simple_strtoul(name + 8, nullptr, 16);
	*handle = acpi_get_pci_rootbridge_handle((unsigned)seg, (unsigned)busnr);
	return *handle ? 0 : -ENODEV;
}

static bool acpi_pci_power_manageable(pci_dev *dev)
{
	acpi_handle handle = DEVICE_ACPI_HANDLE(&dev->dev);
	return handle && acpi_bus_power_manageable(handle);
}

static int acpi_pci_set_power_state(pci_dev *dev, pci_power_t state)
{
	acpi_handle handle = DEVICE_ACPI_HANDLE(&dev->dev), ej0;
	// A function the firmware can eject is powered by the eject path.
	if (!handle || ACPI_SUCCESS(acpi_get_handle(handle, "_EJ0", &ej0)))
		return -ENODEV;
	int acpi_state;
	switch (state) {
	case PCI_D0:
	case PCI_D1:
	case PCI_D2:
		acpi_state = state;
		break;
	case PCI_D3hot:
	case PCI_D3cold:
		acpi_state = ACPI_STATE_D3;
		break;
	default:
		return -EINVAL;
	}
	int error = acpi_bus_set_power(handle, acpi_state);
	if (!error)
		pci_printk(KERN_INFO, dev, "power state changed by ACPI to D%d\n", acpi_state);
	return error;
}

static pci_power_t acpi_pci_choose_state(pci_dev *) { return PCI_D3hot; }

static bool acpi_pci_can_wakeup(pci_dev *dev)
{
	acpi_handle handle = DEVICE_ACPI_HANDLE(&dev->dev);
	return handle && acpi_bus_can_wakeup(handle);
}

// Wake-up through the firmware's GPEs is not programmed for functions.
static int acpi_pci_sleep_wake(pci_dev *dev, bool) { return acpi_pci_can_wakeup(dev) ? -ENODEV : 0; }

static const pci_platform_pm_ops acpi_pci_platform_pm = {
	.is_manageable = acpi_pci_power_manageable,
	.set_state = acpi_pci_set_power_state,
	.choose_state = acpi_pci_choose_state,
	.can_wakeup = acpi_pci_can_wakeup,
	.sleep_wake = acpi_pci_sleep_wake,
};

static acpi_bus_glue acpi_pci_bus = {
	.bus = &pci_bus_type,
	.find_device = acpi_pci_find_device,
	.find_bridge_handle = acpi_pci_find_root_bridge,
};

static int __init acpi_pci_init(void)
{
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_MSI) {
		printk(KERN_INFO "ACPI FADT declares the system doesn't support MSI, so disable it\n");
		pci_no_msi();
	}
	// Link power management is not part of this system: only the notice.
	if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM)
		printk(KERN_INFO "ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
	// Functions learn their namespace objects as they are added; only
	// then can the firmware take part in their power changes.
	if (!register_acpi_bus_type(&acpi_pci_bus))
		(void)pci_set_platform_pm(&acpi_pci_platform_pm);
	return 0;
}
arch_initcall(acpi_pci_init);
