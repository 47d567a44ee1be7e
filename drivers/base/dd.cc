// Binding devices and drivers: the probe sequence, its undoing on
// failure, unbinding, and the count of probes in flight that start-up
// waits on.
#include "drivers/base/base.h"
#include "vorix/async.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/wait.h"

// Ties devices to drivers and takes the tie apart again. device_attach offers one device to the
// drivers of its bus, driver_attach offers one driver to the devices, and both paths meet in
// really_probe, which sets dev->driver, makes the sysfs links, runs the probe callback and puts
// the device on the driver's klist. __device_release_driver undoes this, and driver_detach repeats
// it until the klist is empty. These paths hold dev->mutex while dev->driver changes, and a
// non-null dev->driver marks the device as taken.
static atomic_t probe_count = {0};
static DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

// Makes both links or neither: if the second fails, the first is taken back, so a caller that sees
// an error has nothing to remove. dev->driver must be set before the call.
static int driver_sysfs_add(device *dev)
{
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret == 0) {
		ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
		if (ret)
			sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	}
	return ret;
}

static void driver_sysfs_remove(device *dev)
{
	device_driver *drv = dev->driver;
	if (drv) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

static void driver_bound(device *dev)
{
	// Adding an attached node again would corrupt the klist, so a second binding only warns.
	if (klist_node_attached(&dev->p->knode_driver)) {
		printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	klist_add_tail(&dev->p->knode_driver, &dev->driver->p->klist_devices);
}

// Returns 1 when the device was bound and 0 when it was not, whatever the probe's error.
static int really_probe(device *dev, device_driver *drv)
{
	int ret = 0;
	bool linked = false;
	atomic_inc(&probe_count);
	WARN_ON_AT(!list_empty(&dev->devres_list), "drivers/base/dd", 111);

	dev->driver = drv;
	if (driver_sysfs_add(dev)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
		goto probe_failed;
	}
	linked = true;
	if (dev->bus->probe) {
		// A probe on the bus takes the place of the driver's own, which is then left for the bus
		// to call. With neither, the device is bound unprobed.
		ret = dev->bus->probe(dev);
		if (ret)
			goto probe_failed;
	} else if (drv->probe) {
		ret = drv->probe(dev);
		if (ret)
			goto probe_failed;
	}
	driver_bound(dev);
	ret = 1;
	goto done;

probe_failed:
	(void)devres_release_all(dev);
	// A link step that failed took back its own links: whatever stood in
	// their way is not ours to remove.
	if (linked)
		driver_sysfs_remove(dev);
	dev->driver = nullptr;
	// -ENODEV and -ENXIO mean that the driver does not handle this device, which is no cause for a
	// warning.
	if (ret != -ENODEV && ret != -ENXIO)
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	// A failed probe is not the caller's error: the next driver is tried.
	ret = 0;
done:
	// The count drops before the wake-up, since a woken waiter tests it again and would otherwise
	// go back to sleep.
	atomic_dec(&probe_count);
	wake_up(&probe_waitqueue);
	return ret;
}

static inline int driver_match_device(device_driver *drv, device *dev)
{
	// A bus without a match callback lets any of its drivers try any of its devices.
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

extern "C" {

int driver_probe_done(void) { return atomic_read(&probe_count) ? -EBUSY : 0; }

void wait_for_device_probe(void)
{
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

int driver_probe_device(device_driver *drv, device *dev)
{
	if (!device_is_registered(dev))
		return -ENODEV;
	return really_probe(dev, drv);
}

// Completes a binding without probing, for a device whose dev->driver the caller has already
// chosen.
int device_bind_driver(device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	return ret;
}

} // extern "C"

static int __device_attach(device_driver *drv, void *data)
{
	device *dev = (device *)data;
	if (!driver_match_device(drv, dev))
		return 0;
	return driver_probe_device(drv, dev);
}

extern "C" int device_attach(device *dev)
{
	int ret;
	mutex_lock(&dev->mutex);
	// A driver chosen beforehand is bound without a probe; if its links fail, the choice is
	// dropped and 0 tells the caller that the device has no driver.
	if (dev->driver) {
		ret = device_bind_driver(dev);
		if (ret == 0)
			ret = 1;
		else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		ret = bus_for_each_drv(dev->bus, nullptr, dev, __device_attach);
	}
	mutex_unlock(&dev->mutex);
	return ret;
}

static int __driver_attach(device *dev, void *data)
{
	device_driver *drv = (device_driver *)data;
	if (!driver_match_device(drv, dev))
		return 0;
	// The parent's guard comes before the device's mutex, as in driver_detach; the two places must
	// keep the same order. Whether the device is free is tested only under the mutex, as another
	// thread may have bound it meanwhile.
	device_parent_guard g(dev);
	mutex_guard m(&dev->mutex);
	// One device refusing the driver does not stop the others.
	if (!dev->driver)
		(void)driver_probe_device(drv, dev);
	return 0;
}

extern "C" int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, __driver_attach); }

static void __device_release_driver(device *dev) __requires(dev->mutex)
{
	device_driver *drv = dev->driver;
	if (!drv)
		return;
	// The callbacks run while dev->driver is still set, and managed resources go after them
	// because a remove callback may still use them. The second notice follows once the device is
	// off the klist.
	driver_sysfs_remove(dev);
	bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	(void)devres_release_all(dev);
	dev->driver = nullptr;
	klist_remove(&dev->p->knode_driver);
	bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
}

extern "C" void device_release_driver(device *dev)
{
	mutex_lock(&dev->mutex);
	__device_release_driver(dev);
	mutex_unlock(&dev->mutex);
}

extern "C" void driver_detach(device_driver *drv)
{
	// Most recently bound first.
	for (;;) {
		spin_lock(&drv->p->klist_devices.k_lock);
		if (list_empty(&drv->p->klist_devices.k_list)) {
			spin_unlock(&drv->p->klist_devices.k_lock);
			break;
		}
		device_private *dev_prv =
			to_device_private_driver(list_entry(drv->p->klist_devices.k_list.prev, klist_node, n_node));
		device *dev = dev_prv->device_;
		// The reference keeps the device alive once the spinlock is dropped, which must happen
		// before the mutex, a sleeping lock, is taken.
		get_device(dev);
		spin_unlock(&drv->p->klist_devices.k_lock);

		{
			device_parent_guard g(dev);
			mutex_guard m(&dev->mutex);
			// In the unlocked gap another thread may have unbound the device or given it another
			// driver.
			if (dev->driver == drv)
				__device_release_driver(dev);
		}
		put_device(dev);
	}
}

extern "C" {

int driver_for_each_device(device_driver *drv, device *start, void *data, int (*fn)(device *, void *))
{
	if (!drv)
		return -EINVAL;
	klist_iter i;
	int error = 0;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	klist_node *n;
	// A nonzero result from fn ends the walk and is returned.
	while ((n = klist_next(&i)) && !error)
		error = fn(to_device_private_driver(n)->device_, data);
	klist_iter_exit(&i);
	return error;
}

device *driver_find_device(device_driver *drv, device *start, void *data, int (*match)(device *dev, void *data))
{
	if (!drv)
		return nullptr;
	klist_iter i;
	device *dev = nullptr;
	klist_iter_init_node(&drv->p->klist_devices, &i, start ? &start->p->knode_driver : nullptr);
	klist_node *n;
	while ((n = klist_next(&i))) {
		device *d = to_device_private_driver(n)->device_;
		// The match is returned with a reference that the caller must drop with put_device.
		if (match(d, data) && get_device(d)) {
			dev = d;
			break;
		}
	}
	klist_iter_exit(&i);
	return dev;
}

} // extern "C"
