// Binding PCI functions to drivers by their id tables and by ids added at
// run time through new_id; the uevent variables user space loads drivers by.
#include "vorix/init.h"
#include "vorix/export.h"
#include "vorix/kobject.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "drivers/pci/pci.h"

struct pci_dynid {
	list_head node;
	pci_device_id id;
};

static bool pci_match_one_device(const pci_device_id *id, const pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

extern "C" const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev)
{
	if (!ids)
		return nullptr;
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
		if (pci_match_one_device(ids, dev))
			return ids;
	return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

static const pci_device_id *pci_match_device(pci_driver *drv, pci_dev *dev)
{
	const pci_device_id *found = nullptr;
	spin_lock(&drv->dynids.lock);
	pci_dynid *dynid;
	list_for_each_entry(dynid, &drv->dynids.list, node) {
		if (pci_match_one_device(&dynid->id, dev)) {
			found = &dynid->id;
			break;
		}
	}
	spin_unlock(&drv->dynids.lock);
	return found ? found : pci_match_id(drv->id_table, dev);
}

static int pci_bus_match(device *dev, device_driver *drv)
{
	return pci_match_device(to_pci_driver(drv), to_pci_dev(dev)) ? 1 : 0;
}

static int pci_device_probe(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	pci_driver *drv = to_pci_driver(dev->driver);
	pci_dev_get(pdev);
	if (pdev->driver || !drv->probe)
		return 0;
	const pci_device_id *id = pci_match_device(drv, pdev);
	if (!id) {
		pci_dev_put(pdev);
		return -ENODEV;
	}
	int error = drv->probe(pdev, id);
	if (error < 0) {
		pci_dev_put(pdev);
		return error;
	}
	pdev->driver = drv;
	return 0;
}

static int pci_device_remove(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	pci_driver *drv = pdev->driver;
	if (drv) {
		if (drv->remove)
			drv->remove(pdev);
		pdev->driver = nullptr;
	}
	if (pdev->current_state == PCI_D0)
		pdev->current_state = PCI_UNKNOWN;
	pci_dev_put(pdev);
	return 0;
}

static void pci_device_shutdown(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	if (pdev->driver && pdev->driver->shutdown)
		pdev->driver->shutdown(pdev);
	pci_msi_shutdown(pdev);
	pci_msix_shutdown(pdev);
}

static int pci_uevent(device *dev, kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	pci_dev *pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_) ||
	    add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device) ||
	    add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device) ||
	    add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)) ||
	    add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02x", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
			   (u8)(pdev->class_ >> 8), (u8)pdev->class_))
		return -ENOMEM;
	return 0;
}

bus_type pci_bus_type = {
	.name = "pci",
	.bus_attrs = pci_bus_attrs,
	.dev_attrs = pci_dev_attrs,
	.drv_attrs = nullptr,
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

extern "C" int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
			     unsigned int subdevice, unsigned int class_, unsigned int class_mask,
			     unsigned long driver_data)
{
	auto *dynid = (pci_dynid *)kzalloc(sizeof(pci_dynid), GFP_KERNEL);
	if (!dynid)
		return -ENOMEM;
	dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, driver_data};
	spin_lock(&drv->dynids.lock);
	list_add_tail(&dynid->node, &drv->dynids.list);
	spin_unlock(&drv->dynids.lock);
	get_driver(&drv->driver);
	int retval = driver_attach(&drv->driver);
	put_driver(&drv->driver);
	return retval;
}
EXPORT_SYMBOL(pci_add_dynid);

static void pci_free_dynids(pci_driver *drv)
{
	spin_lock(&drv->dynids.lock);
	pci_dynid *dynid, *n;
	list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
	spin_unlock(&drv->dynids.lock);
}

static ssize_t store_new_id(device_driver *driver, const char *buf, size_t count)
{
	pci_driver *pdrv = to_pci_driver(driver);
	unsigned int vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
	unsigned long driver_data = 0;
	int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_,
			    &class_mask, &driver_data);
	if (fields < 2)
		return -EINVAL;
	if (pdrv->id_table) {
		const pci_device_id *ids = pdrv->id_table;
		for (; ids->vendor || ids->subvendor || ids->class_mask; ids++)
			if (driver_data == ids->driver_data)
				break;
		if (!(ids->vendor || ids->subvendor || ids->class_mask))
			return -EINVAL;
	}
	int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
	return retval ? retval : (ssize_t)count;
}

static ssize_t store_remove_id(device_driver *driver, const char *buf, size_t count)
{
	pci_driver *pdrv = to_pci_driver(driver);
	unsigned int vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
	int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
	if (fields < 2)
		return -EINVAL;
	int retval = -ENODEV;
	spin_lock(&pdrv->dynids.lock);
	pci_dynid *dynid, *n;
	list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
		pci_device_id *id = &dynid->id;
		if (id->vendor == vendor && id->device == device &&
		    (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
		    (subdevice == PCI_ANY_ID || id->subdevice == subdevice) &&
		    !((id->class_ ^ class_) & class_mask)) {
			list_del(&dynid->node);
			kfree(dynid);
			retval = 0;
		}
	}
	spin_unlock(&pdrv->dynids.lock);
	return retval ? retval : (ssize_t)count;
}

static driver_attribute driver_attr_new_id = __ATTR(new_id, 0200, nullptr, store_new_id);
static driver_attribute driver_attr_remove_id = __ATTR(remove_id, 0200, nullptr, store_remove_id);

extern "C" int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	spin_lock_init(&drv->dynids.lock);
	INIT_LIST_HEAD(&drv->dynids.list);
	int error = driver_register(&drv->driver);
	if (error)
		return error;
	if (drv->probe) {
		error = driver_create_file(&drv->driver, &driver_attr_new_id);
		if (!error) {
			error = driver_create_file(&drv->driver, &driver_attr_remove_id);
			if (error)
				driver_remove_file(&drv->driver, &driver_attr_new_id);
		}
		if (error)
			driver_unregister(&drv->driver);
	}
	return error;
}
EXPORT_SYMBOL(__pci_register_driver);

extern "C" void pci_unregister_driver(pci_driver *drv)
{
	if (drv->probe) {
		driver_remove_file(&drv->driver, &driver_attr_remove_id);
		driver_remove_file(&drv->driver, &driver_attr_new_id);
	}
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}
EXPORT_SYMBOL(pci_unregister_driver);

static pci_driver pci_compat_driver = {
	.node = {nullptr, nullptr},
	.name = "compat",
	.id_table = nullptr,
	.probe = nullptr,
	.remove = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.shutdown = nullptr,
	.driver = {},
	.dynids = {},
};

extern "C" pci_driver *pci_dev_driver(const pci_dev *dev)
{
	if (dev->driver)
		return dev->driver;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (dev->resource[i].flags & IORESOURCE_BUSY)
			return &pci_compat_driver;
	return nullptr;
}
EXPORT_SYMBOL(pci_dev_driver);

static int __init pci_driver_init(void) { return bus_register(&pci_bus_type); }
postcore_initcall(pci_driver_init);
