// Taking functions and buses away again: unregister, unlink, release the
// resources, drop the last reference.
#include "vorix/pci.h"
#include "drivers/pci/pci.h"

// Teardown runs in two passes: the devices below a bridge are stopped depth first, losing their
// proc and sysfs entries and their driver-model registration, and are then unlinked and released.
// pci_bus_sem is held for writing around the list removals but not across the recursion. The final
// reference drop comes last, because the steps before it still use the device.
static void pci_stop_bus_device(pci_dev *dev)
{
	if (dev->subordinate) {
		pci_dev *child, *tmp;
		list_for_each_entry_safe(child, tmp, &dev->subordinate->devices, bus_list)
			pci_stop_bus_device(child);
	}
	if (dev->is_added) {
		(void)pci_proc_detach_device(dev);
		pci_remove_sysfs_dev_files(dev);
		device_unregister(&dev->dev);
		dev->is_added = 0;
	}
}

static void pci_remove_bus(pci_bus *bus)
{
	pci_proc_detach_bus(bus);
	down_write(&pci_bus_sem);
	list_del(&bus->node);
	up_write(&pci_bus_sem);
	if (bus->is_added) {
		pci_remove_bus_affinity_files(bus);
		device_unregister(&bus->dev);
	}
	else
		put_device(&bus->dev);
}

// Removes every device on the bus behind a bridge; the bus itself stays.
extern "C" void pci_remove_behind_bridge(pci_dev *dev)
{
	if (!dev->subordinate)
		return;
	pci_dev *child, *tmp;
	list_for_each_entry_safe(child, tmp, &dev->subordinate->devices, bus_list)
		pci_remove_bus_device(child);
}

extern "C" void pci_remove_bus_device(pci_dev *dev)
{
	pci_stop_bus_device(dev);
	if (dev->subordinate) {
		// The child bus has to be empty before it is removed. Its devices were stopped above, so
		// their second stop finds is_added clear and unregisters nothing.
		pci_remove_behind_bridge(dev);
		pci_remove_bus(dev->subordinate);
		dev->subordinate = nullptr;
	}
	down_write(&pci_bus_sem);
	list_del(&dev->bus_list);
	list_del(&dev->global_list);
	up_write(&pci_bus_sem);
	msi_remove_pci_irq_vectors(dev);
	pci_cleanup_rom(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].parent)
			(void)release_resource(&dev->resource[i]);
	pci_dev_put(dev);
}

