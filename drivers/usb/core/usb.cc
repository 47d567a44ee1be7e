// USB devices and interfaces on the device model, their state machine and
// the core's start-up.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/delay.h"
#include "vorix/kobject.h"
#include "vorix/moduleparam.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

// Creates USB devices, puts them and their interfaces on the device model and tracks their state
// until they are gone. A device from usb_alloc_dev holds a reference on its controller, which
// usb_release_dev gives back once the last usb_put_dev has run. State changes go through
// usb_set_device_state under device_state_lock, and NOTATTACHED is final. The lookups walk the
// active configuration, the bus or the hub tree. usb_init registers the bus and the core's own
// drivers at boot.
const char usbcore_name[] = "usbcore";

static bool nousb;
core_param(nousb, nousb, bool, 0444);

// Guards the state field across the tree, so a hub and its children turn NOTATTACHED in one step.
DEFINE_SPINLOCK(device_state_lock);

// Root-hub wake-ups are carried out here.
workqueue *ksuspend_usb_wq;

// Host controller drivers ask this before registering, as ehci_hcd_init does: with nousb set,
// usb_init never registers the bus.
extern "C" int usb_disabled(void) { return nousb; }

static int usb_dev_uevent(device *dev, kobj_uevent_env *env)
{
	usb_device *udev = to_usb_device(dev);
	// Padding matches the name from usb_devnode: bus 1, device 4 gives BUSNUM=001, DEVNUM=004 and
	// bus/usb/001/004.
	if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->busnum))
		return -ENOMEM;
	if (add_uevent_var(env, "DEVNUM=%03d", udev->devnum))
		return -ENOMEM;
	return 0;
}

static char *usb_devnode(device *dev, umode_t *)
{
	usb_device *udev = to_usb_device(dev);
	return kasprintf(GFP_KERNEL, "bus/usb/%03d/%03d", udev->bus->busnum, udev->devnum);
}

// The controller reference from usb_alloc_dev is dropped only after the configuration is
// destroyed. udev goes last, because the strings are reached through it.
static void usb_release_dev(device *dev)
{
	usb_device *udev = to_usb_device(dev);
	usb_hcd *hcd = bus_to_hcd(udev->bus);
	usb_destroy_configuration(udev);
	usb_put_hcd(hcd);
	kfree(udev->product);
	kfree(udev->manufacturer);
	kfree(udev->serial);
	kfree(udev);
}

static int usb_dev_prepare(device *) { return 0; }
static void usb_dev_complete(device *dev) { (void)usb_resume(dev, {PM_EVENT_RESUME}); }
// The sleep callbacks differ only in the PM event they pass on; that event alone separates a
// freeze from a plain suspend.
static int usb_dev_suspend(device *dev) { return usb_suspend(dev, {PM_EVENT_SUSPEND}); }
static int usb_dev_resume(device *dev) { return usb_resume(dev, {PM_EVENT_RESUME}); }
static int usb_dev_freeze(device *dev) { return usb_suspend(dev, {PM_EVENT_FREEZE}); }
static int usb_dev_thaw(device *dev) { return usb_resume(dev, {PM_EVENT_THAW}); }
static int usb_dev_poweroff(device *dev) { return usb_suspend(dev, {PM_EVENT_HIBERNATE}); }
static int usb_dev_restore(device *dev) { return usb_resume(dev, {PM_EVENT_RESTORE}); }

static const dev_pm_ops usb_device_pm_ops = {
	.prepare = usb_dev_prepare,
	.complete = usb_dev_complete,
	.suspend = usb_dev_suspend,
	.resume = usb_dev_resume,
	.freeze = usb_dev_freeze,
	.thaw = usb_dev_thaw,
	.poweroff = usb_dev_poweroff,
	.restore = usb_dev_restore,
};

const device_type usb_device_type = {
	.name = "usb_device",
	.groups = usb_device_groups,
	.uevent = usb_dev_uevent,
	.devnode = usb_devnode,
	.release = usb_release_dev,
	.pm = &usb_device_pm_ops,
};

static int usb_if_uevent(device *dev, kobj_uevent_env *env)
{
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = interface_to_usbdev(intf);
	const usb_interface_descriptor *id = &intf->cur_altsetting->desc;
	if (add_uevent_var(env, "INTERFACE=%d/%d/%d", id->bInterfaceClass, id->bInterfaceSubClass,
			   id->bInterfaceProtocol))
		return -ENOMEM;
	if (add_uevent_var(env, "MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02X",
			   udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
			   udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass,
			   udev->descriptor.bDeviceProtocol, id->bInterfaceClass, id->bInterfaceSubClass,
			   id->bInterfaceProtocol))
		return -ENOMEM;
	return 0;
}

// The cache is counted separately and may outlive the interface, so only this interface's hold is
// dropped.
static void usb_release_interface(device *dev)
{
	usb_interface *intf = to_usb_interface(dev);
	if (intf->cache)
		kref_put(&intf->cache->ref, usb_release_interface_cache);
	kfree(intf);
}

// This object's address tells interfaces from whole devices on the shared bus; __find_interface
// compares against it.
const device_type usb_if_device_type = {
	.name = "usb_interface",
	.groups = usb_interface_groups,
	.uevent = usb_if_uevent,
	.devnode = nullptr,
	.release = usb_release_interface,
	.pm = nullptr,
};

// The route string and topology path of a device below parent on port1.
static void usb_make_path(const usb_device *parent, unsigned int port1, char *devpath, size_t len, u32 *route)
{
	if (!parent) {
		snprintf(devpath, len, "0");
		*route = 0;
		return;
	}
	if (parent->devpath[0] == '0' && parent->devpath[1] == 0) {
		snprintf(devpath, len, "%d", port1);
		*route = 0;
	} else {
		// Each tier below the root hub's ports takes four bits of the route. Under a level 1
		// parent with path 2 and route 0, port 3 gives 2.3 and 0x3; port 5 under that device, at
		// level 2, gives 2.3.5 and 0x53. Ports above 15 are clamped so they cannot spill into the
		// next tier.
		snprintf(devpath, len, "%s.%d", parent->devpath, port1);
		*route = parent->route + ((port1 > 15 ? 15u : port1) << ((parent->level - 1) * 4));
	}
}

extern "C" usb_device *usb_alloc_dev(usb_device *parent, usb_bus *bus, unsigned int port1)
{
	auto *dev = (usb_device *)kzalloc(sizeof(usb_device), GFP_KERNEL);
	if (!dev)
		return nullptr;
	// Keeps the controller alive as long as the device; usb_release_dev drops it.
	usb_hcd *hcd = usb_get_hcd(bus_to_hcd(bus));
	if (!hcd) {
		kfree(dev);
		return nullptr;
	}
	// From here the object is reference-counted: it must be given up with usb_put_dev, no longer
	// with a bare kfree.
	device_initialize(&dev->dev);
	dev->dev.bus = &usb_bus_type;
	dev->dev.type = &usb_device_type;
	dev->dev.dma_mask = bus->controller->dma_mask;
	usb_state_init_unshared(dev, USB_STATE_ATTACHED);
	atomic_set(&dev->urbnum, 0);
	INIT_LIST_HEAD(&dev->ep0.urb_list);
	INIT_LIST_HEAD(&dev->filelist);
	dev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
	dev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
	usb_enable_endpoint(dev, &dev->ep0, false);
	dev->can_submit = 1;
	dev->string_langid = 0;
	mutex_init(&dev->pm_mutex);
	// Must come before the naming below, which uses the path: on bus 1, path 2.3 becomes 1-2.3.
	usb_make_path(parent, port1, dev->devpath, sizeof(dev->devpath), &dev->route);
	if (!parent) {
		dev->dev.parent = bus->controller;
		(void)dev_set_name(&dev->dev, "usb%d", bus->busnum);
		dev->authorized = 1;
	} else {
		dev->dev.parent = &parent->dev;
		(void)dev_set_name(&dev->dev, "%d-%s", bus->busnum, dev->devpath);
		dev->authorized = hcd->authorized_default;
	}
	dev->portnum = (u8)port1;
	dev->bus = bus;
	dev->parent = parent;
	dev->connect_time = jiffies;
	return dev;
}

extern "C" usb_device *usb_get_dev(usb_device *udev)
{
	if (udev)
		get_device(&udev->dev);
	return udev;
}

extern "C" void usb_put_dev(usb_device *udev)
{
	if (udev)
		put_device(&udev->dev);
}

extern "C" usb_interface *usb_get_intf(usb_interface *intf)
{
	if (intf)
		get_device(&intf->dev);
	return intf;
}

extern "C" void usb_put_intf(usb_interface *intf)
{
	if (intf)
		put_device(&intf->dev);
}

static void recursively_mark_notattached(usb_device *udev) __requires(device_state_lock)
{
	for (int i = 0; i < udev->maxchild; ++i)
		if (udev->children[i])
			recursively_mark_notattached(udev->children[i]);
	WRITE_ONCE(udev->state, USB_STATE_NOTATTACHED);
}

extern "C" void usb_set_device_state(usb_device *udev, usb_device_state new_state)
{
	unsigned long flags;
	spin_lock_irqsave(&device_state_lock, flags);
	if (udev->state == USB_STATE_NOTATTACHED)
		;	/* a gone device stays gone */
	else if (new_state == USB_STATE_NOTATTACHED)
		recursively_mark_notattached(udev);
	else {
		// A device may wake the system only while its configuration says
		// it can; suspend and resume leave that alone.
		if (udev->parent && udev->state != USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED) {
			// Entering CONFIGURED with the wakeup attribute turns the flags on, and leaving it for
			// an unconfigured state turns them off. actconfig must be set before the move to
			// CONFIGURED, or the device counts as unable to wake.
			bool wakeup = new_state == USB_STATE_CONFIGURED && udev->actconfig &&
				      (udev->actconfig->desc.bmAttributes & USB_CONFIG_ATT_WAKEUP);
			udev->dev.power.can_wakeup = wakeup;
			udev->dev.power.should_wakeup = wakeup;
		}
		WRITE_ONCE(udev->state, new_state);
	}
	spin_unlock_irqrestore(&device_state_lock, flags);
}

// Interface numbers need not match array positions, so they are compared, not used as an index.
// The result carries no new reference.
extern "C" usb_interface *usb_ifnum_to_if(const usb_device *dev, unsigned int ifnum)
{
	const usb_host_config *config = dev->actconfig;
	if (!config)
		return nullptr;
	for (int i = 0; i < config->desc.bNumInterfaces; i++)
		if (config->interface[i] && config->interface[i]->altsetting[0].desc.bInterfaceNumber == ifnum)
			return config->interface[i];
	return nullptr;
}

extern "C" usb_host_interface *usb_altnum_to_altsetting(const usb_interface *intf, unsigned int altnum)
{
	for (unsigned int i = 0; i < intf->num_altsetting; i++)
		if (intf->altsetting[i].desc.bAlternateSetting == altnum)
			return &intf->altsetting[i];
	return nullptr;
}

// Steps through descriptors by their length bytes and stores the address of the first one of the
// wanted type, which points into buffer. With 12 bytes left, an unwanted 9-byte descriptor leaves
// 3 and the walk goes on; fewer than 2 end it with -1.
extern "C" int __usb_get_extra_descriptor(char *buffer, unsigned int size, unsigned char type, void **ptr)
{
	while (size >= sizeof(usb_descriptor_header)) {
		auto *header = (usb_descriptor_header *)buffer;
		// A length of 0 would keep the walk on the same spot forever.
		if (header->bLength < 2) {
			printk(KERN_ERR "%s: bogus descriptor, type %d length %d\n", usbcore_name,
			       header->bDescriptorType, header->bLength);
			return -1;
		}
		if (header->bDescriptorType == type) {
			*ptr = header;
			return 0;
		}
		// Tested before the subtraction, since size is unsigned and would wrap.
		if (header->bLength > size)
			return -1;
		buffer += header->bLength;
		size -= header->bLength;
	}
	return -1;
}

struct find_interface_arg {
	int minor;
	device_driver *drv;
	usb_interface *found;
};

static int __find_interface(device *dev, void *data)
{
	auto *arg = (find_interface_arg *)data;
	// The bus carries whole devices too, so the type is tested before to_usb_interface is applied.
	if (dev->type != &usb_if_device_type || dev->driver != arg->drv)
		return 0;
	if (to_usb_interface(dev)->minor != arg->minor)
		return 0;
	arg->found = to_usb_interface(dev);
	return 1;
}

// The interface bound to drv that holds the minor, or null; the walk's
// reference on it is gone by the time it is returned.
extern "C" usb_interface *usb_find_interface(usb_driver *drv, int minor)
{
	find_interface_arg argb = {minor, &drv->driver, nullptr};
	(void)bus_for_each_dev(&usb_bus_type, nullptr, &argb, __find_interface);
	return argb.found;
}

// Depth-first search below dev, whose lock the caller holds. A child is locked while its parent
// still is, so locks are taken from the top down. The match has an extra reference, which the
// final caller must drop with usb_put_dev.
static usb_device *match_device(usb_device *dev, u16 vendor_id, u16 product_id)
{
	udev_dbg(&dev->dev, "check for vendor %04x, product %04x ...\n", dev->descriptor.idVendor,
		 dev->descriptor.idProduct);
	if (dev->descriptor.idVendor == vendor_id && dev->descriptor.idProduct == product_id) {
		udev_dbg(&dev->dev, "matched this device!\n");
		return usb_get_dev(dev);
	}
	for (int child = 0; child < dev->maxchild; ++child) {
		usb_device *c = dev->children[child];
		if (!c)
			continue;
		usb_lock_device(c);
		usb_device *ret = match_device(c, vendor_id, product_id);
		usb_unlock_device(c);
		if (ret)
			return ret;
	}
	return nullptr;
}

// A referenced device with these ids, searched bus by bus, or null.
extern "C" usb_device *usb_find_device(u16 vendor_id, u16 product_id)
{
	usb_device *dev = nullptr;
	// Held over the whole search to keep the list stable; the order is this mutex first, then
	// device locks.
	mutex_lock(&usb_bus_list_lock);
	usb_bus *bus;
	list_for_each_entry(bus, &usb_bus_list, bus_list) {
		if (!bus->root_hub)
			continue;
		usb_lock_device(bus->root_hub);
		dev = match_device(bus->root_hub, vendor_id, product_id);
		usb_unlock_device(bus->root_hub);
		if (dev)
			break;
	}
	mutex_unlock(&usb_bus_list_lock);
	return dev;
}

// Why a reset no longer waits for the device lock, or 0.
static int usb_reset_lock_refused(const usb_device *udev, const usb_interface *iface)
{
	usb_device_state state = usb_state_hint(udev);
	if (state == USB_STATE_NOTATTACHED)
		return -ENODEV;
	if (state == USB_STATE_SUSPENDED)
		return -EHOSTUNREACH;
	if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
		return -EINTR;
	return 0;
}

// The device lock for a reset, tried for about a second: 0 with the lock
// held, or why not.
extern "C" int usb_lock_device_for_reset(usb_device *udev, const usb_interface *iface)
{
	unsigned long jiffies_expire = jiffies + 1000;
	for (;;) {
		// Asked again before every try, so an unplug, suspend or unbind during the wait ends it
		// with its own error, not the timeout.
		if (int err = usb_reset_lock_refused(udev, iface))
			return err;
		if (usb_trylock_device(udev))
			return 0;
		if (time_after(jiffies, jiffies_expire))
			return -EBUSY;
		msleep(15);
	}
}

extern "C" int usb_get_current_frame_number(usb_device *dev) { return usb_hcd_get_frame_number(dev); }

// The labels at the end undo completed steps in reverse, so a new step needs its cleanup at the
// matching place there.
static int __init usb_init(void)
{
	if (nousb) {
		printk(KERN_INFO "%s: USB support disabled\n", usbcore_name);
		return 0;
	}
	ksuspend_usb_wq = create_freezeable_workqueue("ksuspend_usbd");
	if (!ksuspend_usb_wq)
		return -ENOMEM;
	int retval = bus_register(&usb_bus_type);
	if (retval)
		goto bus_register_failed;
	// Reports no error and so has no label; major_init_failed undoes it together with the bus.
	usb_debugfs_init();
	retval = usb_major_init();
	if (retval)
		goto major_init_failed;
	retval = usb_devio_init();
	if (retval)
		goto devio_init_failed;
	retval = usbfs_init();
	if (retval)
		goto fs_init_failed;
	retval = usb_register(&usbfs_driver);
	if (retval)
		goto driver_register_failed;
	retval = usb_hub_init();
	if (retval)
		goto hub_init_failed;
	retval = usb_register_device_driver(&usb_generic_driver);
	if (retval)
		goto generic_register_failed;
	return 0;
generic_register_failed:
	usb_hub_cleanup();
hub_init_failed:
	usb_deregister(&usbfs_driver);
driver_register_failed:
	usbfs_cleanup();
fs_init_failed:
	usb_devio_cleanup();
devio_init_failed:
	usb_major_cleanup();
major_init_failed:
	usb_debugfs_cleanup();
	bus_unregister(&usb_bus_type);
bus_register_failed:
	destroy_workqueue(ksuspend_usb_wq);
	ksuspend_usb_wq = nullptr;
	return retval;
}
// The subsys level runs before device_initcall, so the bus exists by the time ehci_hcd_init
// registers its PCI driver.
subsys_initcall(usb_init);
