// The driver of every USB device: it chooses and installs a configuration,
// and the interfaces then meet their own drivers.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"

static bool is_rndis(const usb_interface_descriptor *desc)
{
	return desc->bInterfaceClass == USB_CLASS_COMM && desc->bInterfaceSubClass == 2 &&
	       desc->bInterfaceProtocol == 0xff;
}

static bool is_activesync(const usb_interface_descriptor *desc)
{
	return desc->bInterfaceClass == USB_CLASS_MISC && desc->bInterfaceSubClass == 1 &&
	       desc->bInterfaceProtocol == 1;
}

// The first configuration that fits the bus power and is not vendor
// specific; failing that, the first that fits the power.
extern "C" int usb_choose_configuration(usb_device *udev)
{
	int num_configs = udev->descriptor.bNumConfigurations;
	int insufficient_power = 0;
	usb_host_config *best = nullptr;
	usb_host_config *c = udev->config;
	for (int i = 0; c && i < num_configs; (i++, c++)) {
		usb_interface_descriptor *desc = nullptr;
		if (c->desc.bNumInterfaces > 0 && c->intf_cache[0] && c->intf_cache[0]->num_altsetting > 0)
			desc = &c->intf_cache[0]->altsetting->desc;
		if (c->desc.bMaxPower * 2 > udev->bus_mA) {
			insufficient_power++;
			continue;
		}
		// No host driver here speaks these.
		if (i == 0 && desc && (is_rndis(desc) || is_activesync(desc)))
			continue;
		if (udev->descriptor.bDeviceClass != USB_CLASS_VENDOR_SPEC && desc &&
		    desc->bInterfaceClass != USB_CLASS_VENDOR_SPEC) {
			best = c;
			break;
		}
		if (!best)
			best = c;
	}
	if (insufficient_power > 0)
		udev_info(&udev->dev, "rejected %d configuration%s due to insufficient available bus power\n",
			  insufficient_power, plural(insufficient_power));
	if (best) {
		int i = best->desc.bConfigurationValue;
		udev_info(&udev->dev, "configuration #%d chosen from %d choice%s\n", i, num_configs, plural(num_configs));
		return i;
	}
	udev_warn(&udev->dev, "no configuration chosen from %d choice%s\n", num_configs, plural(num_configs));
	return -1;
}

static int generic_probe(usb_device *udev)
{
	if (usb_device_is_owned(udev))
		;	/* a claimed port: its owner configures it */
	else if (udev->authorized == 0)
		udev_err(&udev->dev, "Device is not authorized for usage\n");
	else {
		int c = usb_choose_configuration(udev);
		if (c >= 0) {
			int err = usb_set_configuration(udev, c);
			if (err) {
				udev_err(&udev->dev, "can't set config #%d, error %d\n", c, err);
				// Still bound: user space can choose another configuration.
			}
		}
	}
	usb_notify_add_device(udev);
	return 0;
}

static void generic_disconnect(usb_device *udev)
{
	usb_notify_remove_device(udev);
	// Unbound from a device that is still there.
	if (udev->actconfig)
		(void)usb_set_configuration(udev, -1);
}

static int generic_suspend(usb_device *udev, pm_message_t msg)
{
	if (!udev->parent)
		return hcd_bus_suspend(udev, msg);
	if (msg.event == PM_EVENT_FREEZE || msg.event == PM_EVENT_QUIESCE)
		return 0;
	return usb_port_suspend(udev, msg);
}

static int generic_resume(usb_device *udev, pm_message_t msg)
{
	if (!udev->parent)
		return hcd_bus_resume(udev, msg);
	return usb_port_resume(udev, msg);
}

usb_device_driver usb_generic_driver = {
	.name = "usb",
	.probe = generic_probe,
	.disconnect = generic_disconnect,
	.suspend = generic_suspend,
	.resume = generic_resume,
	.driver = {},
	.supports_autosuspend = 1,
};
