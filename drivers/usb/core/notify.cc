// The USB notifier chain: usbfs and the monitor learn of devices and buses
// coming and going.
#include "drivers/usb/core/usb.h"
#include "vorix/export.h"
#include "vorix/mutex.h"
#include "vorix/notifier.h"

static BLOCKING_NOTIFIER_HEAD(usb_notifier_list);

// usbfs owns this lock; a removal holds it so that no usbfs open finds the
// device while the subscribers tear their state down. Weak, so that usbfs's
// own definition wins where it is linked in.
__attribute__((weak)) DEFINE_MUTEX(usbfs_mutex);

// Process context. Subscribers may sleep.
extern "C" void usb_register_notify(notifier_block *nb)
{
	(void)blocking_notifier_chain_register(&usb_notifier_list, nb);
}
EXPORT_SYMBOL(usb_register_notify);

extern "C" void usb_unregister_notify(notifier_block *nb)
{
	(void)blocking_notifier_chain_unregister(&usb_notifier_list, nb);
}
EXPORT_SYMBOL(usb_unregister_notify);

extern "C" void usb_notify_add_device(usb_device *udev)
{
	(void)blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_ADD, udev);
}

extern "C" void usb_notify_remove_device(usb_device *udev)
{
	mutex_lock(&usbfs_mutex);
	(void)blocking_notifier_call_chain(&usb_notifier_list, USB_DEVICE_REMOVE, udev);
	mutex_unlock(&usbfs_mutex);
}

extern "C" void usb_notify_add_bus(usb_bus *ubus)
{
	(void)blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_ADD, ubus);
}

extern "C" void usb_notify_remove_bus(usb_bus *ubus)
{
	(void)blocking_notifier_call_chain(&usb_notifier_list, USB_BUS_REMOVE, ubus);
}

// usbfs refreshes its special files when drivers come and go; without it
// linked in there is nothing to refresh.
extern "C" __attribute__((weak)) void usbfs_update_special(void) {}
