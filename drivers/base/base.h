#pragma once
// Device-model internals shared by the files of drivers/base.
#include "asm/page.h"
#include "vorix/bug.h"
#include "vorix/device.h"
#include "vorix/klist.h"
#include "vorix/notifier.h"

struct bus_private {
	kset subsys;
	kset *drivers_kset;
	kset *devices_kset;
	klist klist_devices;
	klist klist_drivers;
	blocking_notifier_head bus_notifier;
	unsigned int drivers_autoprobe : 1;
	bus_type *bus;
};

struct driver_private {
	kobject kobj;
	klist klist_devices;
	klist_node knode_bus;
	kobject *module_kobj;
	device_driver *driver;
};

struct device_private {
	klist klist_children;
	klist_node knode_parent;
	klist_node knode_driver;
	klist_node knode_bus;
	void *driver_data;
	device *device_;
};

// The ksets and class_ are set by class registration; the klist has its
// own lock.
struct class_private {
	kset class_subsys;
	klist class_devices;
	list_head class_interfaces __guarded_by(class_mutex);
	kset class_dirs;
	struct mutex class_mutex;
	struct class_ *class_;
};

static inline driver_private *to_driver(kobject *obj) { return container_of(obj, driver_private, kobj); }
static inline device_private *to_device_private_parent(klist_node *n)
{
	return container_of(n, device_private, knode_parent);
}
static inline device_private *to_device_private_driver(klist_node *n)
{
	return container_of(n, device_private, knode_driver);
}
static inline device_private *to_device_private_bus(klist_node *n)
{
	return container_of(n, device_private, knode_bus);
}

__BEGIN_C
extern kset *bus_kset;
extern kset *class_kset;
extern kset *system_kset;
// The block layer's class and partition type, when it is linked in.
extern class_ block_class __weak;
extern const device_type part_type __weak;

[[nodiscard]] int devices_init(void);
[[nodiscard]] int buses_init(void);
[[nodiscard]] int classes_init(void);
[[nodiscard]] int firmware_init(void);
[[nodiscard]] int platform_bus_init(void);
[[nodiscard]] int system_bus_init(void);
void cpu_dev_init(void);

[[nodiscard]] int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
[[nodiscard]] int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
void driver_detach(device_driver *drv);
[[nodiscard]] int driver_probe_device(device_driver *drv, device *dev);
[[nodiscard]] int dpm_sysfs_add(device *dev);
void dpm_sysfs_remove(device *dev);
void module_add_driver(module *mod, device_driver *drv);
void module_remove_driver(device_driver *drv);
[[nodiscard]] int devres_release_all(device *dev);
__END_C

// Bus notifier chain call.
static inline void bus_notify(device *dev, unsigned long event)
{
	if (dev->bus && dev->bus->p)
		blocking_notifier_call_chain(&dev->bus->p->bus_notifier, event, dev);
}
