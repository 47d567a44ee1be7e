// Physical devices found by their own buses tied to the namespace object
// that describes them: each bus registers how to find a device's handle,
// the device model reports every device added and removed, and sysfs
// links the two sides.
#include "acpi/acpi_bus.h"
#include "acpi/acpi_glue.h"
#include "vorix/errno.h"
#include "vorix/list.h"
#include "vorix/printk.h"
#include "vorix/rwsem.h"
#include "vorix/slab.h"
#include "vorix/sysfs.h"

#define PREFIX "ACPI: "

static LIST_HEAD(bus_type_list);
static DECLARE_RWSEM(bus_type_sem);

// A tag only: the data attached under it is the bound physical device.
static void acpi_glue_data_handler(acpi_handle, void *) {}

extern "C" {
int register_acpi_bus_type(acpi_bus_glue *type)
{
	if (acpi_disabled)
		return -ENODEV;
	if (!type || !type->bus || !type->find_device)
		return -ENODEV;
	down_write(&bus_type_sem);
	list_add_tail(&type->list, &bus_type_list);
	up_write(&bus_type_sem);
	printk(KERN_INFO PREFIX "bus type %s registered\n", type->bus->name);
	return 0;
}

int unregister_acpi_bus_type(acpi_bus_glue *type)
{
	if (acpi_disabled)
		return 0;
	if (!type)
		return -ENODEV;
	down_write(&bus_type_sem);
	list_del_init(&type->list);
	up_write(&bus_type_sem);
	printk(KERN_INFO PREFIX "ACPI bus type %s unregistered\n", type->bus->name);
	return 0;
}

acpi_handle acpi_get_child(acpi_handle parent, u64 address)
{
	if (!parent)
		return nullptr;
	acpi_handle found = nullptr, child = nullptr;
	while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_DEVICE, parent, child, &child))) {
		acpi_device_info *info = nullptr;
		if (ACPI_FAILURE(acpi_get_object_info(child, &info)))
			continue;
		if ((info->valid & ACPI_VALID_ADR) && info->address == address)
			found = child;	/* the last one in namespace order wins */
		kfree(info);
	}
	return found;
}

device *acpi_get_physical_device(acpi_handle handle)
{
	void *dev = nullptr;
	if (ACPI_FAILURE(acpi_get_data(handle, acpi_glue_data_handler, &dev)) || !dev)
		return nullptr;
	return get_device((device *)dev);
}

void *acpi_device_handle(device *dev) { return dev ? dev->archdata.acpi_handle : nullptr; }
}

static acpi_bus_glue *find_type(bus_type *bus)
{
	acpi_bus_glue *t, *found = nullptr;
	down_read(&bus_type_sem);
	list_for_each_entry(t, &bus_type_list, list)
		if (t->bus == bus) {
			found = t;
			break;
		}
	up_read(&bus_type_sem);
	return found;
}

static int find_bridge(device *dev, acpi_handle *handle)
{
	acpi_bus_glue *t;
	int r = -ENODEV;
	down_read(&bus_type_sem);
	list_for_each_entry(t, &bus_type_list, list)
		if (t->find_bridge_handle && !t->find_bridge_handle(dev, handle)) {
			r = 0;
			break;
		}
	up_read(&bus_type_sem);
	return r;
}

static int bind_to(device *dev, acpi_handle handle)
{
	if (dev->archdata.acpi_handle) {
		printk(KERN_WARNING "%s %s: Drivers changed 'acpi_handle'\n", dev->driver ? dev->driver->name : "",
		       dev_name(dev));
		return -EINVAL;
	}
	get_device(dev);
	if (ACPI_FAILURE(acpi_attach_data(handle, acpi_glue_data_handler, dev))) {
		put_device(dev);
		return -EINVAL;
	}
	dev->archdata.acpi_handle = handle;
	acpi_device_record *adev = nullptr;
	if (!acpi_bus_get_device(handle, &adev)) {
		(void)sysfs_create_link(&dev->kobj, &adev->dev.kobj, "firmware_node");
		(void)sysfs_create_link(&adev->dev.kobj, &dev->kobj, "physical_node");
		// The firmware says whether the device can wake the machine and
		// whether it is set to.
		if (adev->wakeup.flags.valid) {
			dev->power.can_wakeup = 1;
			dev->power.should_wakeup = adev->wakeup.state_enabled;
		}
	}
	return 0;
}

static int acpi_platform_notify(device *dev)
{
	acpi_handle handle = nullptr;
	int r;
	if (!dev->bus || !dev->parent) {
		r = find_bridge(dev, &handle);
	} else {
		acpi_bus_glue *type = find_type(dev->bus);
		if (!type)
			return -EINVAL;
		r = type->find_device(dev, &handle);
	}
	if (!r && handle)
		(void)bind_to(dev, handle);
	return r;
}

static int acpi_platform_notify_remove(device *dev)
{
	acpi_handle handle = dev->archdata.acpi_handle;
	if (!handle)
		return 0;
	device *bound = acpi_get_physical_device(handle);
	if (bound != dev) {
		printk(KERN_ERR "%s %s: Oops, 'acpi_handle' corrupt\n", dev->driver ? dev->driver->name : "",
		       dev_name(dev));
		if (bound)
			put_device(bound);
		return 0;
	}
	put_device(bound);
	acpi_device_record *adev = nullptr;
	if (!acpi_bus_get_device(handle, &adev)) {
		sysfs_remove_link(&dev->kobj, "firmware_node");
		sysfs_remove_link(&adev->dev.kobj, "physical_node");
	}
	acpi_detach_data(handle, acpi_glue_data_handler);
	dev->archdata.acpi_handle = nullptr;
	put_device(dev);
	return 0;
}

extern "C" int init_acpi_device_notify(void)
{
	if (platform_notify || platform_notify_remove) {
		printk(KERN_ERR PREFIX "Can't use platform_notify\n");
		return 0;
	}
	platform_notify = acpi_platform_notify;
	platform_notify_remove = acpi_platform_notify_remove;
	return 0;
}
