// PnP drivers and the bus operations: matching by identifier table,
// attaching, activating (or disabling) a device around its probe, and
// power transitions through the driver and the protocol.
#include "drivers/pnp/base.h"
#include "vorix/errno.h"
#include "vorix/export.h"

// Pairs drivers with devices and carries a device through probe, removal, shutdown and power
// changes. A table entry that fits any of the device's identifiers makes the match; probe then
// claims the device through its status, settles its resources and calls the driver with that
// entry. Removal undoes this in reverse. The device's driver pointer is set after a successful
// probe, and the removal and power paths use it to tell whether there is a driver to call.
static const pnp_device_id *match_device(pnp_driver *drv, pnp_dev *dev)
{
	const pnp_device_id *drv_id = drv->id_table;
	if (!drv_id)
		return nullptr;
	for (; drv_id->id[0]; drv_id++)
		if (compare_pnp_id(dev->id, drv_id->id))
			return drv_id;
	return nullptr;
}

extern "C" {

// Test and change happen under one hold of pnp_lock, so of two callers racing for a ready device
// one gets -EBUSY.
int pnp_device_attach(pnp_dev *pnp_dev)
{
	spin_lock(&pnp_lock);
	if (pnp_dev->status != PNP_READY) {
		spin_unlock(&pnp_lock);
		return -EBUSY;
	}
	pnp_dev->status = PNP_ATTACHED;
	spin_unlock(&pnp_lock);
	return 0;
}

// Disabling comes after the unlock because pnp_disable_dev takes a mutex, which may sleep and so
// cannot be taken under a spinlock.
void pnp_device_detach(pnp_dev *pnp_dev)
{
	spin_lock(&pnp_lock);
	if (pnp_dev->status == PNP_ATTACHED)
		pnp_dev->status = PNP_READY;
	spin_unlock(&pnp_lock);
	(void)pnp_disable_dev(pnp_dev);
}

int pnp_device_probe(device *dev)
{
	pnp_dev *pdev = to_pnp_dev(dev);
	pnp_driver *pnp_drv = to_pnp_driver(dev->driver);
	int error = pnp_device_attach(pdev);
	if (error < 0)
		return error;

	if (!pdev->active) {
		if (!(pnp_drv->flags & PNP_DRIVER_RES_DO_NOT_CHANGE))
			error = pnp_activate_dev(pdev);
	} else if ((pnp_drv->flags & PNP_DRIVER_RES_DISABLE) == PNP_DRIVER_RES_DISABLE) {
		error = pnp_disable_dev(pdev);
	}
	if (error < 0) {
		spin_lock(&pnp_lock);
		pdev->status = PNP_READY;
		spin_unlock(&pnp_lock);
		return error;
	}

	if (pnp_drv->probe) {
		const pnp_device_id *dev_id = match_device(pnp_drv, pdev);
		if (dev_id) {
			error = pnp_drv->probe(pdev, dev_id);
			if (error < 0) {
				pnp_device_detach(pdev);
				return error;
			}
		}
	}
	pdev->driver = pnp_drv;
	return 0;
}
}

static int pnp_device_remove(device *dev)
{
	pnp_dev *pdev = to_pnp_dev(dev);
	pnp_driver *drv = pdev->driver;
	if (drv) {
		// The driver's remove runs while the device is still active and holds its resources; the
		// detach below takes both away.
		if (drv->remove)
			drv->remove(pdev);
		pdev->driver = nullptr;
	}
	pnp_device_detach(pdev);
	return 0;
}

static void pnp_device_shutdown(device *dev)
{
	pnp_dev *pdev = to_pnp_dev(dev);
	pnp_driver *drv = pdev->driver;
	if (drv && drv->shutdown)
		drv->shutdown(pdev);
}

static int pnp_bus_match(device *dev, device_driver *drv)
{
	return match_device(to_pnp_driver(drv), to_pnp_dev(dev)) ? 1 : 0;
}

static int pnp_bus_suspend(device *dev, int state)
{
	pnp_dev *pdev = to_pnp_dev(dev);
	pnp_driver *drv = pdev->driver;
	if (!drv)
		return 0;
	if (drv->suspend) {
		int error = drv->suspend(pdev, state);
		if (error)
			return error;
	}
	// pnp_stop_dev leaves the active flag and the resource table alone, so pnp_bus_resume can
	// program the same settings again.
	if (pnp_can_disable(pdev)) {
		int error = pnp_stop_dev(pdev);
		if (error)
			return error;
	}
	if (pdev->protocol->suspend)
		pdev->protocol->suspend(pdev, state);
	return 0;
}

static int pnp_bus_resume(device *dev)
{
	pnp_dev *pdev = to_pnp_dev(dev);
	pnp_driver *drv = pdev->driver;
	if (!drv)
		return 0;
	// Mirrors suspend: the protocol wakes first, then the resources are written back, and the
	// driver runs last, when its device answers again.
	if (pdev->protocol->resume)
		pdev->protocol->resume(pdev);
	if (pnp_can_write(pdev)) {
		int error = pnp_start_dev(pdev);
		if (error)
			return error;
	}
	if (drv->resume)
		return drv->resume(pdev);
	return 0;
}

extern "C" {
bus_type pnp_bus_type = {
	.name = "pnp",
	.dev_attrs = pnp_interface_attrs,
	.match = pnp_bus_match,
	.probe = pnp_device_probe,
	.remove = pnp_device_remove,
	.shutdown = pnp_device_shutdown,
	.suspend = pnp_bus_suspend,
	.resume = pnp_bus_resume,
};

int pnp_register_driver(pnp_driver *drv)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pnp_bus_type;
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(pnp_register_driver);

void pnp_unregister_driver(pnp_driver *drv)
{
	driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(pnp_unregister_driver);
}
