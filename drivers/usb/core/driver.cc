// USB drivers on the bus: matching interfaces by id table, binding and
// unbinding; devices themselves bind to the generic driver.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"

static bool is_usb_device(const device *dev) { return dev->type == &usb_device_type; }
static bool is_usb_interface(const device *dev) { return dev->type == &usb_if_device_type; }
static bool is_device_driver(const device_driver *drv) { return drv == &usb_generic_driver.driver; }

static int usb_match_device(const usb_device *dev, const usb_device_id *id)
{
	const usb_device_descriptor *d = &dev->descriptor;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != d->idVendor)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != d->idProduct)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_LO) && id->bcdDevice_lo > d->bcdDevice)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_HI) && id->bcdDevice_hi < d->bcdDevice)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_CLASS) && id->bDeviceClass != d->bDeviceClass)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_SUBCLASS) && id->bDeviceSubClass != d->bDeviceSubClass)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_DEV_PROTOCOL) && id->bDeviceProtocol != d->bDeviceProtocol)
		return 0;
	return 1;
}

extern "C" int usb_match_one_id(usb_interface *interface, const usb_device_id *id)
{
	if (!id)
		return 0;
	usb_host_interface *intf = interface->cur_altsetting;
	usb_device *dev = interface_to_usbdev(interface);
	if (!usb_match_device(dev, id))
		return 0;
	// A vendor-specific device's class says nothing of its interfaces.
	if (dev->descriptor.bDeviceClass == USB_CLASS_VENDOR_SPEC &&
	    !(id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) &&
	    (id->match_flags & (USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS |
				USB_DEVICE_ID_MATCH_INT_PROTOCOL)))
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_CLASS) && id->bInterfaceClass != intf->desc.bInterfaceClass)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_SUBCLASS) &&
	    id->bInterfaceSubClass != intf->desc.bInterfaceSubClass)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_INT_PROTOCOL) &&
	    id->bInterfaceProtocol != intf->desc.bInterfaceProtocol)
		return 0;
	return 1;
}

extern "C" const usb_device_id *usb_match_id(usb_interface *interface, const usb_device_id *id)
{
	if (!id)
		return nullptr;
	for (; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass || id->driver_info; id++)
		if (usb_match_one_id(interface, id))
			return id;
	return nullptr;
}

static int usb_device_match(device *dev, device_driver *drv)
{
	if (is_usb_device(dev))
		return is_device_driver(drv);
	if (is_usb_interface(dev)) {
		if (is_device_driver(drv))
			return 0;
		return usb_match_id(to_usb_interface(dev), to_usb_driver(drv)->id_table) != nullptr;
	}
	return 0;
}

static int usb_bus_probe(device *dev)
{
	if (is_usb_device(dev))
		return usb_generic_driver.probe(to_usb_device(dev));
	usb_interface *intf = to_usb_interface(dev);
	usb_driver *driver = to_usb_driver(dev->driver);
	usb_device *udev = interface_to_usbdev(intf);
	if (udev->state == USB_STATE_NOTATTACHED || intf->unregistering)
		return -ENODEV;
	const usb_device_id *id = usb_match_id(intf, driver->id_table);
	if (!id)
		return -ENODEV;
	intf->condition = USB_INTERFACE_BINDING;
	int error = driver->probe(intf, id);
	if (error) {
		usb_set_intfdata(intf, nullptr);
		intf->condition = USB_INTERFACE_UNBOUND;
		return error;
	}
	intf->condition = USB_INTERFACE_BOUND;
	return 0;
}

static int usb_bus_remove(device *dev)
{
	if (is_usb_device(dev)) {
		usb_generic_driver.disconnect(to_usb_device(dev));
		return 0;
	}
	usb_interface *intf = to_usb_interface(dev);
	usb_driver *driver = to_usb_driver(dev->driver);
	intf->condition = USB_INTERFACE_UNBINDING;
	driver->disconnect(intf);
	// Whatever the driver left queued on its endpoints goes now.
	usb_device *udev = interface_to_usbdev(intf);
	usb_host_interface *alt = intf->cur_altsetting;
	for (int i = 0; i < alt->desc.bNumEndpoints; i++) {
		usb_host_endpoint *ep = &alt->endpoint[i];
		if (ep->enabled)
			usb_hcd_flush_endpoint(udev, ep);
	}
	usb_set_intfdata(intf, nullptr);
	intf->condition = USB_INTERFACE_UNBOUND;
	return 0;
}

static int usb_uevent(device *dev, kobj_uevent_env *env)
{
	// The device types add their own variables.
	(void)dev;
	(void)env;
	return 0;
}

bus_type usb_bus_type = {
	.name = "usb",
	.bus_attrs = nullptr,
	.dev_attrs = nullptr,
	.drv_attrs = nullptr,
	.match = usb_device_match,
	.uevent = usb_uevent,
	.probe = usb_bus_probe,
	.remove = usb_bus_remove,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

extern "C" int usb_register_driver(usb_driver *new_driver)
{
	if (usb_disabled())
		return -ENODEV;
	new_driver->driver.name = new_driver->name;
	new_driver->driver.bus = &usb_bus_type;
	int retval = driver_register(&new_driver->driver);
	if (!retval)
		printk(KERN_INFO "%s: registered new interface driver %s\n", usbcore_name, new_driver->name);
	else
		printk(KERN_ERR "%s: error %d registering interface driver %s\n", usbcore_name, retval,
		       new_driver->name);
	return retval;
}

extern "C" void usb_deregister(usb_driver *driver)
{
	printk(KERN_INFO "%s: deregistering interface driver %s\n", usbcore_name, driver->name);
	driver_unregister(&driver->driver);
}

// Binds an interface to a driver without a probe; the caller holds the
// device lock. -EBUSY when any driver has it.
extern "C" int usb_driver_claim_interface(usb_driver *driver, usb_interface *iface, void *priv)
{
	device *dev = &iface->dev;
	if (dev->driver)
		return -EBUSY;
	dev->driver = &driver->driver;
	usb_set_intfdata(iface, priv);
	iface->needs_binding = 0;
	iface->is_active = 1;
	iface->condition = USB_INTERFACE_BOUND;
	atomic_set(&iface->pm_usage_cnt, 0);
	// An interface not yet registered is bound when it is added.
	if (device_is_registered(dev))
		return device_bind_driver(dev);
	return 0;
}

extern "C" void usb_driver_release_interface(usb_driver *driver, usb_interface *iface)
{
	device *dev = &iface->dev;
	if (!dev->driver || dev->driver != &driver->driver)
		return;
	if (iface->condition != USB_INTERFACE_BOUND)
		return;
	iface->condition = USB_INTERFACE_UNBINDING;
	if (device_is_registered(dev)) {
		device_release_driver(dev);
	} else {
		mutex_lock(&dev->mutex);
		(void)usb_bus_remove(dev);
		dev->driver = nullptr;
		mutex_unlock(&dev->mutex);
	}
}
