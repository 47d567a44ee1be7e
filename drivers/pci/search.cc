// Looking functions up by id, class, bus and slot. Each result carries a
// reference that the caller drops, and a search continues after `from`,
// whose reference it drops.
#include "vorix/pci.h"
#include "vorix/export.h"
#include "vorix/bug.h"
#include "vorix/hardirq.h"

extern "C" pci_dev *pci_dev_get(pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
EXPORT_SYMBOL(pci_dev_get);

extern "C" void pci_dev_put(pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

extern "C" pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn)
{
	pci_dev *dev, *found = nullptr;
	WARN_ON_AT(in_interrupt(), "drivers/pci/search", 135);
	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->devfn == devfn) {
			found = pci_dev_get(dev);
			break;
		}
	}
	up_read(&pci_bus_sem);
	return found;
}
EXPORT_SYMBOL(pci_get_slot);

extern "C" pci_dev *pci_get_bus_and_slot(unsigned int bus, unsigned int devfn)
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
		if (pci_domain_nr(dev->bus) == 0 && dev->bus->number == bus && dev->devfn == devfn)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(pci_get_bus_and_slot);

static bool id_matches(const pci_device_id *id, const pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

// The next device of the global list after `from` that matches, in scan order.
static pci_dev *pci_get_dev_by_id(const pci_device_id *id, pci_dev *from)
{
	pci_dev *found = nullptr;
	// The walk may sleep.
	WARN_ON_AT(in_interrupt(), "drivers/pci/search", 212);
	down_read(&pci_bus_sem);
	list_head *n = from ? from->global_list.next : pci_devices.next;
	for (; n != &pci_devices; n = n->next) {
		pci_dev *dev = list_entry(n, pci_dev, global_list);
		if (dev->is_added && id_matches(id, dev)) {
			found = pci_dev_get(dev);
			break;
		}
	}
	up_read(&pci_bus_sem);
	pci_dev_put(from);
	return found;
}

static int any_device(device *, void *) { return 1; }

extern "C" int no_pci_devices(void)
{
	device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, any_device);
	put_device(dev);
	return dev == nullptr;
}
EXPORT_SYMBOL(no_pci_devices);

extern "C" pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
				   unsigned int ss_device, pci_dev *from)
{
	// Callers this early run before any bus was scanned.
	if (!from && no_pci_devices())
		return nullptr;
	pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
	return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_subsys);

extern "C" pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}
EXPORT_SYMBOL(pci_get_device);

// The legacy form: no reference for the caller, who must keep hot-plug
// away while it uses the device.
extern "C" pci_dev *pci_find_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	pci_dev *dev = pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, pci_dev_get(from));
	pci_dev_put(dev);
	return dev;
}
EXPORT_SYMBOL(pci_find_device);

extern "C" pci_dev *pci_get_class(unsigned int class_, pci_dev *from)
{
	pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0};
	return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_class);

extern "C" int pci_dev_present(const pci_device_id *ids)
{
	WARN_ON_AT(in_interrupt(), "drivers/pci/search", 281);
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
		pci_dev *found = pci_get_dev_by_id(ids, nullptr);
		if (found) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pci_dev_present);
