// The USB notifier chain: usbfs and the monitor hear of devices and buses
// coming and going.
#include "drivers/usb/core/usb.h"
#include "vorix/notifier.h"

static BLOCKING_NOTIFIER_HEAD(usb_notifier_list);

extern "C" void usb_register_notify(notifier_block *nb)
{
	(void)blocking_notifier_chain_register(&usb_notifier_list, nb);
}

extern "C" void usb_unregister_notify(notifier_block *nb)
{
	(void)blocking_notifier_chain_unregister(&usb_notifier_list, nb);
}

extern "C" void usb_notify_add_device(usb_device *udev)
{
	blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev);
}

// Under usbfs_mutex, so that no usbfs open finds the device while its
// subscribers tear down what they hold of it.
extern "C" void usb_notify_remove_device(usb_device *udev)
{
	mutex_lock(&usbfs_mutex);
	blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
	mutex_unlock(&usbfs_mutex);
}

extern "C" void usb_notify_add_bus(usb_bus *ubus)
{
	blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus);
}

extern "C" void usb_notify_remove_bus(usb_bus *ubus)
{
	blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus);
}
