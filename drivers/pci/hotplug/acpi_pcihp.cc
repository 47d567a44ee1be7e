// What the firmware says about hot-plug: who controls the hardware
// (_OSC on the root bridge, else OSHP up the tree), which settings an
// added function should get (_HPX, _HPP), and whether an object is an
// ejectable slot. Without a namespace no object is found, so control is
// not granted and no settings are given.
#include "vorix/acpi.h"
#include "vorix/ata_acpi.h"
#include "vorix/compiler.h"
#include "vorix/pci.h"
#include "vorix/pci_hotplug.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

#define MY_NAME "acpi_pcihp"

#define dbg(fmt, ...)                                                                   \
	do {                                                                            \
		if (pci_hotplug_debug_acpi)                                             \
			printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__); \
	} while (0)

// The interpreter's side of these services. Until the ACPI layer
// provides them there is no object to find and nothing to evaluate.
extern "C" {
__weak void *acpi_get_pci_rootbridge_handle(unsigned int, unsigned int) { return nullptr; }
__weak acpi_status acpi_pci_osc_control_set(void *, u32) { return AE_NOT_FOUND; }
__weak acpi_status acpi_get_parent(void *, void **) { return AE_NOT_FOUND; }
__weak const char *acpi_pcihp_object_path(void *) { return "?"; }
__weak acpi_status acpi_pcihp_run_method(void *, const char *) { return AE_NOT_FOUND; }
// _HPX, then _HPP of one object into the record: 0 when one of them gave
// settings.
__weak int acpi_pcihp_read_settings(void *, hotplug_params *) { return -ENODEV; }
__weak int acpi_pcihp_is_ejectable(void *) { return 0; }
__weak void *acpi_pcihp_next_child_device(void *, void *) { return nullptr; }
}

// The firmware object of a function's position: its bridge's, else the
// root bridge's.
static void *position_handle(pci_bus *pbus, bool *is_root)
{
	for (; pbus; pbus = pbus->parent) {
		void *h;
		if (pbus->self) {
			h = acpi_device_handle(&pbus->self->dev);
			*is_root = false;
		} else {
			h = acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(pbus), pbus->number);
			*is_root = true;
		}
		if (h)
			return h;
	}
	return nullptr;
}

static pci_bus *root_bus(pci_bus *b)
{
	while (b->parent)
		b = b->parent;
	return b;
}

extern "C" int acpi_get_hp_hw_control_from_firmware(pci_dev *pdev, u32 flags)
{
	flags &= (OSC_PCI_EXPRESS_NATIVE_HP_CONTROL | OSC_SHPC_NATIVE_HP_CONTROL |
		  OSC_PCI_EXPRESS_CAP_STRUCTURE_CONTROL);
	if (!flags) {
		printk(KERN_ERR "%s: Invalid flags %u specified!\n", MY_NAME, flags);
		return -EINVAL;
	}
	pci_bus *rb = root_bus(pdev->bus);
	void *root = acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(rb), rb->number);
	void *handle = nullptr;
	if (root) {
		dbg("Trying to get hotplug control for %s\n", acpi_pcihp_object_path(root));
		if (ACPI_SUCCESS(acpi_pci_osc_control_set(root, flags))) {
			handle = root;
			goto got_one;
		}
	}
	handle = acpi_device_handle(&pdev->dev);
	if (!handle) {
		bool is_root = false;
		handle = position_handle(pdev->bus, &is_root);
	}
	while (handle) {
		const char *path = acpi_pcihp_object_path(handle);
		dbg("Trying to get hotplug control for %s \n", path);
		acpi_status status = acpi_pcihp_run_method(handle, "OSHP");
		if (ACPI_SUCCESS(status))
			goto got_one;
		if (status == AE_NOT_FOUND)
			dbg("%s:%s OSHP not found\n", MY_NAME, path);
		else
			printk(KERN_ERR "%s:%s OSHP fails=0x%x\n", "acpi_run_oshp", path, status);
		if (handle == root)
			break;
		void *parent = nullptr;
		if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
			break;
		handle = parent;
	}
	dbg("Cannot get control of hotplug hardware for pci %s\n", pci_name(pdev));
	return -ENODEV;
got_one:
	dbg("Gained control for hotplug HW for pci %s (%s)\n", pci_name(pdev), acpi_pcihp_object_path(handle));
	return 0;
}

extern "C" int pci_get_hp_params(pci_dev *dev, hotplug_params *hpp)
{
	bool is_root = false;
	void *handle = position_handle(dev->bus, &is_root);
	while (handle) {
		if (!acpi_pcihp_read_settings(handle, hpp))
			return 0;
		if (is_root)
			break;
		void *parent = nullptr;
		if (ACPI_FAILURE(acpi_get_parent(handle, &parent)))
			break;
		handle = parent;
		pci_bus *rb = root_bus(dev->bus);
		is_root = handle == acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(rb), rb->number);
	}
	return -ENODEV;
}

extern "C" int acpi_pci_detect_ejectable(void *handle)
{
	if (!handle)
		return 0;
	for (void *child = acpi_pcihp_next_child_device(handle, nullptr); child;
	     child = acpi_pcihp_next_child_device(handle, child))
		if (acpi_pcihp_is_ejectable(child))
			return 1;
	return 0;
}

extern "C" int acpi_pci_check_ejectable(pci_bus *pbus, void *handle)
{
	void *bridge_handle = pbus->self ? acpi_device_handle(&pbus->self->dev)
					 : acpi_get_pci_rootbridge_handle((unsigned int)pci_domain_nr(pbus),
									  pbus->number);
	void *parent_handle = nullptr;
	if (!bridge_handle || ACPI_FAILURE(acpi_get_parent(handle, &parent_handle)))
		return 0;
	if (bridge_handle != parent_handle)
		return 0;
	return acpi_pcihp_is_ejectable(handle);
}
