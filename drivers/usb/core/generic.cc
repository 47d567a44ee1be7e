// The driver of every USB device: it chooses and installs a configuration,
// and the interfaces then meet their own drivers.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"

// The first configuration whose first interface is not vendor-specific
// wins; failing that, the first one.
static int usb_choose_configuration(usb_device *udev)
{
	int best = -1;
	usb_host_config *c = udev->config;
	for (int i = 0; i < udev->descriptor.bNumConfigurations; (i++, c++)) {
		usb_interface_descriptor *desc = nullptr;
		if (c->desc.bNumInterfaces > 0 && c->intf_cache[0]->num_altsetting > 0)
			desc = &c->intf_cache[0]->altsetting->desc;
		if (!udev->authorized)
			break;
		if (desc && desc->bInterfaceClass == USB_CLASS_VENDOR_SPEC && best >= 0)
			continue;
		if (best < 0 || !(desc && desc->bInterfaceClass == USB_CLASS_VENDOR_SPEC)) {
			best = i;
			if (!(desc && desc->bInterfaceClass == USB_CLASS_VENDOR_SPEC))
				break;
		}
	}
	if (best >= 0) {
		int n = udev->config[best].desc.bConfigurationValue;
		udev_dbg(&udev->dev, "configuration #%d chosen from %d choice%s\n", n, udev->descriptor.bNumConfigurations,
			 plural(udev->descriptor.bNumConfigurations));
		return n;
	}
	return -1;
}

static int generic_probe(usb_device *udev)
{
	if (udev->authorized == 0) {
		udev_err(&udev->dev, "Device is not authorized for usage\n");
		return 0;
	}
	int c = usb_choose_configuration(udev);
	if (c >= 0) {
		int err = usb_set_configuration(udev, c);
		if (err) {
			udev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
			// Still bound: usbfs can choose another configuration.
		}
	}
	usb_notify_add_device(udev);
	return 0;
}

static void generic_disconnect(usb_device *udev)
{
	usb_notify_remove_device(udev);
	if (udev->actconfig)
		(void)usb_set_configuration(udev, -1);
}

usb_device_driver usb_generic_driver = {
	.name = "usb",
	.probe = generic_probe,
	.disconnect = generic_disconnect,
	.driver = {.name = "usb", .bus = &usb_bus_type},
};
