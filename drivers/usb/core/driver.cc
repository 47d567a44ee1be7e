// USB drivers on the bus: matching interfaces by id table, binding and
// unbinding; devices themselves bind to the generic driver.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"

// Pairs USB devices and interfaces with drivers on one bus and carries them through probe, unbind,
// suspend and resume. The driver core calls usb_device_match, which separates whole-device drivers
// from interface drivers by their probe pointer and tests interfaces against a driver's static
// table, then its run-time ids. Probe and unbind move an interface's condition from BINDING to
// BOUND and from UNBINDING to UNBOUND, and the claim, release and resume code relies on that
// field. Suspend works through the interfaces before the device and resume takes the device first,
// both under pm_mutex. Interfaces whose drivers cannot sleep are unbound before that lock is taken
// and rebound after it is dropped.
static bool is_usb_device(const device *dev) { return dev->type == &usb_device_type; }
static bool is_usb_interface(const device *dev) { return dev->type == &usb_if_device_type; }
// Device drivers wrap their device-model driver with probe usb_probe_device.
static int usb_probe_device(device *dev);
// The probe pointer serves as the type tag, so it has to be set before driver_register. It decides
// whether to_usb_driver or to_usb_device_driver is the right cast for a given device_driver.
static bool is_device_driver(const device_driver *drv) { return drv->probe == usb_probe_device; }

// Each set flag adds one condition and a clear flag ignores its field, so an id with match_flags 0
// fits every device.
extern "C" int usb_match_device(const usb_device *dev, const usb_device_id *id)
{
	const usb_device_descriptor *d = &dev->descriptor;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_VENDOR) && id->idVendor != d->idVendor)
		return 0;
	if ((id->match_flags & USB_DEVICE_ID_MATCH_PRODUCT) && id->idProduct != d->idProduct)
		return 0;
	// The release range includes both ends: with lo 0x0100 and hi 0x0200, bcdDevice 0x0100 and
	// 0x0200 pass, while 0x0201 fails the DEV_HI test below.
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
EXPORT_SYMBOL(usb_match_device);

// Device conditions come first, then those of the interface. The class, subclass and protocol are
// read from the current altsetting, so the answer can change when another setting is selected.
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
EXPORT_SYMBOL(usb_match_one_id);

// Returns the first matching row, so specific rows belong before general ones.
extern "C" const usb_device_id *usb_match_id(usb_interface *interface, const usb_device_id *id)
{
	if (!id)
		return nullptr;
	// The table ends at a row where these five fields are all zero; match_flags is not looked at.
	// A row with nothing but driver_info set therefore keeps the loop going and, having no flags,
	// matches every interface. A row that sets just a subclass or protocol would end the table.
	for (; id->idVendor || id->idProduct || id->bDeviceClass || id->bInterfaceClass || id->driver_info; id++)
		if (usb_match_one_id(interface, id))
			return id;
	return nullptr;
}
EXPORT_SYMBOL(usb_match_id);

// The returned pointer is used after the lock is dropped. Rows are freed in usb_free_dynids alone,
// which usb_deregister calls after driver_unregister, so a probe can go on reading its row.
extern "C" const usb_device_id *usb_match_dynamic_id(usb_interface *intf, usb_driver *drv)
{
	const usb_device_id *found = nullptr;
	spin_lock(&drv->dynids.lock);
	usb_dynid *dynid;
	list_for_each_entry(dynid, &drv->dynids.list, node) {
		if (usb_match_one_id(intf, &dynid->id)) {
			found = &dynid->id;
			break;
		}
	}
	spin_unlock(&drv->dynids.lock);
	return found;
}
EXPORT_SYMBOL(usb_match_dynamic_id);

// "new_id": a vendor and a product number in hexadecimal; the id is kept
// even when the probes it starts fail.
extern "C" ssize_t usb_store_new_id(usb_dynids *dynids, device_driver *driver, const char *buf, size_t count)
{
	unsigned int idVendor = 0, idProduct = 0;
	if (sscanf(buf, "%x %x", &idVendor, &idProduct) < 2)
		return -EINVAL;
	// Allocated before the spinlock is taken, because GFP_KERNEL may sleep.
	auto *dynid = (usb_dynid *)kzalloc(sizeof(usb_dynid), GFP_KERNEL);
	if (!dynid)
		return -ENOMEM;
	INIT_LIST_HEAD(&dynid->node);
	// Numbers wider than 16 bits lose their upper part: an input of 12345 is stored as 0x2345.
	dynid->id.idVendor = (u16)idVendor;
	dynid->id.idProduct = (u16)idProduct;
	dynid->id.match_flags = USB_DEVICE_ID_MATCH_DEVICE;
	spin_lock(&dynids->lock);
	list_add_tail(&dynid->node, &dynids->list);
	// The lock must be dropped before driver_attach, since matching takes it again in
	// usb_match_dynamic_id and would deadlock.
	spin_unlock(&dynids->lock);
	int retval = 0;
	// The reference keeps the driver in place while driver_attach offers it the devices already on
	// the bus.
	if (get_driver(driver)) {
		retval = driver_attach(driver);
		put_driver(driver);
	}
	// A successful write reports the whole buffer as consumed, so the writer does not send the
	// rest again.
	return retval ? retval : (ssize_t)count;
}
EXPORT_SYMBOL(usb_store_new_id);

static ssize_t store_new_id(device_driver *driver, const char *buf, size_t count)
{
	usb_driver *usb_drv = to_usb_driver(driver);
	return usb_store_new_id(&usb_drv->dynids, driver, buf, count);
}
static DRIVER_ATTR(new_id, 0200, nullptr, store_new_id);

// Registration and removal of the new_id file both ask this, so no_dynamic_id and id_table must
// keep their values while the driver is registered.
static bool has_new_id(const usb_driver *drv) { return !drv->no_dynamic_id && drv->id_table; }

// Takes entries off the head until the list is empty. Nothing may still hold a row returned by
// usb_match_dynamic_id when this runs.
static void usb_free_dynids(usb_driver *usb_drv)
{
	spin_lock(&usb_drv->dynids.lock);
	while (!list_empty(&usb_drv->dynids.list)) {
		usb_dynid *dynid = list_first_entry(&usb_drv->dynids.list, usb_dynid, node);
		list_del(&dynid->node);
		kfree(dynid);
	}
	spin_unlock(&usb_drv->dynids.lock);
}

// Returns nonzero for a match. Any device driver fits any whole device, with no id test here; its
// own probe can still refuse. Interfaces go to interface drivers alone.
static int usb_device_match(device *dev, device_driver *drv)
{
	if (is_usb_device(dev))
		return is_device_driver(drv);
	if (is_usb_interface(dev)) {
		// Has to come before to_usb_driver, which would compute a bad pointer from a device
		// driver.
		if (is_device_driver(drv))
			return 0;
		usb_interface *intf = to_usb_interface(dev);
		usb_driver *usb_drv = to_usb_driver(drv);
		if (usb_match_id(intf, usb_drv->id_table))
			return 1;
		return usb_match_dynamic_id(intf, usb_drv) != nullptr;
	}
	return 0;
}

static int usb_probe_device(device *dev)
{
	usb_device_driver *udriver = to_usb_device_driver(dev->driver);
	usb_device *udev = to_usb_device(dev);
	udev_dbg(dev, "%s\n", "usb_probe_device");
	return udriver->probe(udev);
}

static int usb_unbind_device(device *dev)
{
	to_usb_device_driver(dev->driver)->disconnect(to_usb_device(dev));
	return 0;
}

// Shared end of a failed probe and of an unbind. cancel_work_sync waits for a running handler, so
// the reset_running test keeps an unbind made from inside that handler from waiting for itself.
static void mark_unbound(usb_interface *intf)
{
	// Unbound first: a queued reset already waiting for the device lock
	// sees it and gives up at once, instead of holding up the cancel for
	// its whole wait.
	intf->condition = USB_INTERFACE_UNBOUND;
	intf->is_active = 0;
	intf->needs_remote_wakeup = 0;
	// A queued reset of a driver that is gone has no one to tell.
	if (!intf->reset_running && intf->reset_ws.func)
		(void)cancel_work_sync(&intf->reset_ws);
}

// Called by the driver core after a match. The id is looked up again because match reports just
// yes or no, while the driver's probe wants the row itself.
static int usb_probe_interface(device *dev)
{
	usb_driver *driver = to_usb_driver(dev->driver);
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = interface_to_usbdev(intf);
	udev_dbg(dev, "%s\n", "usb_probe_interface");
	// Cleared before any check can fail, so an attempted probe uses up the request to rebind.
	intf->needs_binding = 0;
	if (usb_state_hint(udev) == USB_STATE_NOTATTACHED || intf->unregistering || usb_device_is_owned(udev))
		return -ENODEV;
	if (udev->authorized == 0) {
		udev_err(&intf->dev, "Device is not authorized for usage\n");
		return -ENODEV;
	}
	// Same order as usb_device_match: a static row wins over a run-time id, so the driver gets its
	// own driver_info where both fit.
	const usb_device_id *id = usb_match_id(intf, driver->id_table);
	if (!id)
		id = usb_match_dynamic_id(intf, driver);
	if (!id)
		return -ENODEV;
	udev_dbg(dev, "%s - got id\n", "usb_probe_interface");
	intf->condition = USB_INTERFACE_BINDING;
	intf->is_active = 1;
	// A driver without autosuspend support starts with a count of 1, which stands as a permanent
	// user; one with support starts at 0.
	atomic_set(&intf->pm_usage_cnt, !driver->supports_autosuspend);
	int error = 0;
	// Carries out the switch to setting 0 that an earlier unbind could not make. If it fails, the
	// driver's probe is not called and the flag stays set for the next attempt.
	if (intf->needs_altsetting0) {
		error = usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
		if (error >= 0)
			intf->needs_altsetting0 = 0;
	}
	if (error >= 0)
		error = driver->probe(intf, id);
	if (error) {
		// Drops whatever private data the driver stored before its probe failed, so the next
		// driver does not find it.
		usb_set_intfdata(intf, nullptr);
		mark_unbound(intf);
		return error;
	}
	// Set once probe has succeeded. Until then usb_driver_release_interface ignores this
	// interface.
	intf->condition = USB_INTERFACE_BOUND;
	return 0;
}

// Reached through the driver core or directly from usb_driver_release_interface. Private data is
// cleared after disconnect, which may still need it, and the interface is brought back to setting
// 0 for its next driver.
static int usb_unbind_interface(device *dev)
{
	usb_driver *driver = to_usb_driver(dev->driver);
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = interface_to_usbdev(intf);
	intf->condition = USB_INTERFACE_UNBINDING;
	// Whatever the driver left queued on its endpoints goes now.
	if (!driver->soft_unbind)
		usb_disable_interface(udev, intf, false);
	driver->disconnect(intf);
	// Already in setting 0, the interface just needs its endpoints enabled again.
	if (intf->cur_altsetting->desc.bAlternateSetting == 0) {
		usb_enable_interface(udev, intf, false);
	} else if (usb_state_hint(udev) != USB_STATE_NOTATTACHED && !intf->unregistering) {
		if (usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0) < 0)
			intf->needs_altsetting0 = 1;
	} else {
		// The device is gone or the interface is being removed, so no request is sent and the
		// switch is left to a later probe or resume.
		intf->needs_altsetting0 = 1;
	}
	usb_set_intfdata(intf, nullptr);
	mark_unbound(intf);
	return 0;
}

// Lets a driver take a further interface without its probe being called, so the fields that
// usb_probe_interface would set are filled in here. Returns -EBUSY if a driver already holds the
// interface.
extern "C" int usb_driver_claim_interface(usb_driver *driver, usb_interface *iface, void *priv)
{
	device *dev = &iface->dev;
	if (dev->driver)
		return -EBUSY;
	usb_device *udev = interface_to_usbdev(iface);
	dev->driver = &driver->driver;
	usb_set_intfdata(iface, priv);
	iface->needs_binding = 0;
	// Power management reads these fields under pm_mutex. The caller must not hold it already.
	mutex_lock(&udev->pm_mutex);
	iface->is_active = 1;
	iface->condition = USB_INTERFACE_BOUND;
	atomic_set(&iface->pm_usage_cnt, !driver->supports_autosuspend);
	mutex_unlock(&udev->pm_mutex);
	// Not yet registered: the device model binds it when it is added.
	if (!device_is_registered(dev))
		return 0;
	int retval = device_bind_driver(dev);
	if (retval) {
		// A claim refused leaves the interface free: a driver pointer
		// and private data kept here would outlive the claimer.
		dev->driver = nullptr;
		usb_set_intfdata(iface, nullptr);
		mutex_lock(&udev->pm_mutex);
		iface->is_active = 0;
		iface->needs_remote_wakeup = 0;
		iface->condition = USB_INTERFACE_UNBOUND;
		mutex_unlock(&udev->pm_mutex);
	}
	return retval;
}
EXPORT_SYMBOL(usb_driver_claim_interface);

// Does nothing unless this very driver holds the interface and it is fully bound.
extern "C" void usb_driver_release_interface(usb_driver *driver, usb_interface *iface)
{
	device *dev = &iface->dev;
	if (!dev->driver || dev->driver != &driver->driver)
		return;
	// Stops recursion: when a driver's disconnect releases its other interfaces and theirs
	// releases this one in turn, the condition is already UNBINDING and the call returns.
	if (iface->condition != USB_INTERFACE_BOUND)
		return;
	iface->condition = USB_INTERFACE_UNBINDING;
	if (device_is_registered(dev)) {
		device_release_driver(dev);
	} else {
		// The driver core does not know an unregistered interface, so the unbind is called by hand
		// under the device mutex and the driver pointer is cleared here.
		mutex_lock(&dev->mutex);
		(void)usb_unbind_interface(dev);
		dev->driver = nullptr;
		mutex_unlock(&dev->mutex);
	}
}
EXPORT_SYMBOL(usb_driver_release_interface);

// The interface must have a driver, as its pointer is converted unchecked. needs_binding is set
// last and tells do_unbind_rebind to find a driver again on resume.
extern "C" void usb_forced_unbind_intf(usb_interface *intf)
{
	usb_driver *driver = to_usb_driver(intf->dev.driver);
	udev_dbg(&intf->dev, "forced unbind\n");
	usb_driver_release_interface(driver, intf);
	intf->needs_binding = 1;
}

extern "C" void usb_rebind_intf(usb_interface *intf)
{
	if (intf->dev.driver) {
		udev_dbg(&intf->dev, "forced unbind\n");
		usb_driver_release_interface(to_usb_driver(intf->dev.driver), intf);
	}
	// Cleared before the attach, so an interface that finds no driver is not tried again at every
	// resume.
	intf->needs_binding = 0;
	int rc = device_attach(&intf->dev);
	if (rc < 0)
		udev_warn(&intf->dev, "rebind failed: %d\n", rc);
}
EXPORT_SYMBOL(usb_rebind_intf);

// Unbind (0) the interfaces whose drivers cannot suspend and resume, or
// rebind (1) those that were unbound for it.
extern "C" void do_unbind_rebind(usb_device *udev, int action)
{
	usb_host_config *config = udev->actconfig;
	if (!config)
		return;
	for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
		usb_interface *intf = config->interface[i];
		if (!intf)
			continue;
		if (action == 0) {
			if (intf->dev.driver) {
				usb_driver *drv = to_usb_driver(intf->dev.driver);
				if (!drv->suspend || !drv->resume)
					usb_forced_unbind_intf(intf);
			}
		} else if (intf->needs_binding) {
			usb_rebind_intf(intf);
		}
	}
}

// ---- System sleep ----

static int usb_resume_interface(usb_device *udev, usb_interface *intf, pm_message_t msg, int reset_resume)
{
	int status = 0;
	if (usb_state_hint(udev) == USB_STATE_NOTATTACHED || intf->is_active || intf->condition == USB_INTERFACE_UNBINDING)
		return 0;
	// No driver to call here, but a pending return to setting 0 can now be made.
	if (intf->condition == USB_INTERFACE_UNBOUND) {
		if (intf->needs_altsetting0) {
			(void)usb_set_interface(udev, intf->altsetting[0].desc.bInterfaceNumber, 0);
			intf->needs_altsetting0 = 0;
		}
		return 0;
	}
	if (intf->needs_binding)
		return 0;
	usb_driver *driver = to_usb_driver(intf->dev.driver);
	int (*fn)(usb_interface *) = reset_resume ? driver->reset_resume : driver->resume;
	if (fn) {
		status = fn(intf);
		if (status)
			udev_err(&intf->dev, "%s error %d\n", reset_resume ? "reset_resume" : "resume", status);
	} else {
		// A missing callback is not an error: status stays 0 and the interface is marked for the
		// rebind that follows a successful resume.
		intf->needs_binding = 1;
		udev_warn(&intf->dev, "no %s for driver %s?\n", reset_resume ? "reset_resume" : "resume",
			  driver->name);
	}
	if (status == 0 && intf->condition == USB_INTERFACE_BOUND)
		intf->is_active = 1;
	return status;
}

static int usb_resume_device(usb_device *udev, pm_message_t msg) __requires(udev->pm_mutex)
{
	if (usb_state_hint(udev) == USB_STATE_NOTATTACHED)
		return 0;
	if (!udev->dev.driver)
		return -ENOTCONN;
	// Devices with this quirk take the reset path every time. The flag set here also makes
	// usb_external_resume_device choose reset_resume for the interfaces.
	if (udev->quirks & USB_QUIRK_RESET_RESUME)
		udev->reset_resume = 1;
	int status = to_usb_device_driver(udev->dev.driver)->resume(udev, msg);
	if (status == 0)
		udev->autoresume_disabled = 0;
	return status;
}

// Suspends interfaces in order, then the device. An automatic suspend stops at the first error and
// is rolled back; a system sleep logs interface errors and carries on.
extern "C" int usb_external_suspend_device(usb_device *udev, pm_message_t msg)
{
	int status = 0;
	// Declared outside the loop because the rollback needs to know how far it got.
	int i = 0;
	usb_host_config *config;
	// Done before pm_mutex is taken, since the unbind runs driver code and can sleep on other
	// locks.
	do_unbind_rebind(udev, 0);
	mutex_lock(&udev->pm_mutex);
	udev->auto_pm = 0;
	usb_device_state state = usb_state_hint(udev);
	if (state == USB_STATE_NOTATTACHED || state == USB_STATE_SUSPENDED)
		goto done;
	if (msg.event & PM_EVENT_AUTO)
		udev->do_remote_wakeup = udev->dev.power.should_wakeup;
	config = udev->actconfig;
	if (config) {
		for (; i < config->desc.bNumInterfaces; i++) {
			usb_interface *intf = config->interface[i];
			if (usb_state_hint(udev) == USB_STATE_NOTATTACHED || !intf->is_active ||
			    intf->condition == USB_INTERFACE_UNBOUND)
				continue;
			usb_driver *driver = to_usb_driver(intf->dev.driver);
			if (driver->suspend) {
				status = driver->suspend(intf, msg);
				if (status == 0)
					intf->is_active = 0;
				else if (msg.event & PM_EVENT_AUTO)
					break;
				else
					udev_err(&intf->dev, "%s error %d\n", "suspend", status);
			} else {
				intf->needs_binding = 1;
				udev_warn(&intf->dev, "no %s for driver %s?\n", "suspend", driver->name);
				intf->is_active = 0;
			}
		}
	}
	state = usb_state_hint(udev);
	if (!(status && (msg.event & PM_EVENT_AUTO)) && state != USB_STATE_NOTATTACHED &&
	    state != USB_STATE_SUSPENDED) {
		// A device without a driver is still suspended, through the generic driver and with remote
		// wakeup off.
		usb_device_driver *udriver =
			udev->dev.driver ? to_usb_device_driver(udev->dev.driver) : &usb_generic_driver;
		if (!udev->dev.driver)
			udev->do_remote_wakeup = 0;
		status = udriver->suspend(udev, msg);
	}
	// The exclusive-or swaps the suspend bit for the resume bit and keeps the automatic one.
	if (status && (msg.event & PM_EVENT_AUTO)) {
		// Undo, newest first, what was suspended.
		pm_message_t back = {msg.event ^ (PM_EVENT_SUSPEND | PM_EVENT_RESUME)};
		// If interface 2 of 4 refused, i is 2 and interfaces 1 and 0 are resumed. If the device
		// itself refused, i is 4 and all four are.
		while (--i >= 0)
			(void)usb_resume_interface(udev, config->interface[i], back, 0);
		mutex_unlock(&udev->pm_mutex);
		return status;
	}
	// Reached by an automatic suspend that worked or by any system sleep, whose errors are dropped
	// here so that one device does not stop the whole system from sleeping.
	status = 0;
	// Cleared before the flush, so that no new transfer arrives behind it;
	// usb_external_resume_device sets it again.
	udev->can_submit = 0;
	// Endpoint numbers run from 0 to 15 in each direction.
	for (i = 0; i < 16; ++i) {
		if (udev->ep_out[i])
			usb_hcd_flush_endpoint(udev, udev->ep_out[i]);
		if (udev->ep_in[i])
			usb_hcd_flush_endpoint(udev, udev->ep_in[i]);
	}
done:
	mutex_unlock(&udev->pm_mutex);
	return status;
}
EXPORT_SYMBOL(usb_external_suspend_device);

extern "C" int usb_external_resume_device(usb_device *udev, pm_message_t msg)
{
	int status = 0;
	mutex_lock(&udev->pm_mutex);
	udev->auto_pm = 0;
	if (usb_state_hint(udev) == USB_STATE_NOTATTACHED) {
		status = -ENODEV;
		goto done;
	}
	// Set before the resume callbacks run, since drivers restart their transfers from them.
	udev->can_submit = 1;
	if (usb_state_hint(udev) == USB_STATE_SUSPENDED) {
		if ((msg.event & PM_EVENT_AUTO) && udev->autoresume_disabled) {
			status = -EPERM;
			goto done;
		}
		status = usb_resume_device(udev, msg);
		// Records that a device other than a root hub vanished during its resume.
		if (udev->parent && usb_state_hint(udev) == USB_STATE_NOTATTACHED)
			udev->discon_suspended = 1;
	} else if (udev->reset_resume) {
		status = usb_resume_device(udev, msg);
	}
	if (status == 0 && udev->actconfig) {
		// One interface's failure does not stop the others or change the result. reset_resume is
		// read here and so is cleared afterwards.
		for (int i = 0; i < udev->actconfig->desc.bNumInterfaces; i++)
			(void)usb_resume_interface(udev, udev->actconfig->interface[i], msg, udev->reset_resume);
	}
	if (status == 0)
		udev->reset_resume = 0;
done:
	udev->last_busy = jiffies;
	mutex_unlock(&udev->pm_mutex);
	// Drivers are bound again after the mutex is dropped and only on a device that resumed.
	if (status == 0)
		do_unbind_rebind(udev, 1);
	return status;
}
EXPORT_SYMBOL(usb_external_resume_device);

// System sleep entry. A device already suspended is left asleep, and skip_sys_resume carries that
// decision to usb_resume.
extern "C" int usb_suspend(device *dev, pm_message_t msg)
{
	usb_device *udev = to_usb_device(dev);
	if (usb_state_hint(udev) == USB_STATE_SUSPENDED) {
		// The matching resume leaves it alone, but for a high-speed root hub.
		if (udev->parent || udev->speed != USB_SPEED_HIGH)
			udev->skip_sys_resume = 1;
		return 0;
	}
	udev->skip_sys_resume = 0;
	// Freeze and quiesce are steps of hibernation, not a sleep to be woken from, so remote wakeup
	// stays off.
	if (msg.event == PM_EVENT_FREEZE || msg.event == PM_EVENT_QUIESCE)
		udev->do_remote_wakeup = 0;
	else
		udev->do_remote_wakeup = udev->dev.power.should_wakeup;
	return usb_external_suspend_device(udev, msg);
}
EXPORT_SYMBOL(usb_suspend);

extern "C" int usb_resume(device *dev, pm_message_t msg)
{
	usb_device *udev = to_usb_device(dev);
	if (udev->skip_sys_resume)
		return 0;
	int status = usb_external_resume_device(udev, msg);
	// A device gone while asleep is reported by the disconnect path.
	return status == -ENODEV ? 0 : status;
}
EXPORT_SYMBOL(usb_resume);

// Adds the variables user space uses to find a driver or node. An interface reports the numbers of
// its parent device.
static int usb_uevent(device *dev, kobj_uevent_env *env)
{
	usb_device *usb_dev;
	if (is_usb_device(dev))
		usb_dev = to_usb_device(dev);
	else if (is_usb_interface(dev))
		usb_dev = interface_to_usbdev(to_usb_interface(dev));
	else
		return 0;
	if (usb_dev->devnum < 0) {
		printk(KERN_DEBUG "usb %s: already deleted?\n", dev_name(dev));
		return -ENODEV;
	}
	if (!usb_dev->bus) {
		printk(KERN_DEBUG "usb %s: bus removed?\n", dev_name(dev));
		return -ENODEV;
	}
	// Bus 1, device 5 gives /proc/bus/usb/001/005.
	if (add_uevent_var(env, "DEVICE=/proc/bus/usb/%03d/%03d", usb_dev->bus->busnum, usb_dev->devnum))
		return -ENOMEM;
	// Hexadecimal without padding: vendor 0x1234, product 0x0001 and release 0x0100 give
	// 1234/1/100.
	if (add_uevent_var(env, "PRODUCT=%x/%x/%x", usb_dev->descriptor.idVendor, usb_dev->descriptor.idProduct,
			   usb_dev->descriptor.bcdDevice))
		return -ENOMEM;
	if (add_uevent_var(env, "TYPE=%d/%d/%d", usb_dev->descriptor.bDeviceClass,
			   usb_dev->descriptor.bDeviceSubClass, usb_dev->descriptor.bDeviceProtocol))
		return -ENOMEM;
	return 0;
}

// With probe and remove null here, the driver core calls the pair that the two register functions
// store in each driver.
bus_type usb_bus_type = {
	.name = "usb",
	.bus_attrs = nullptr,
	.dev_attrs = nullptr,
	.drv_attrs = nullptr,
	.match = usb_device_match,
	.uevent = usb_uevent,
	.probe = nullptr,
	.remove = nullptr,
	.shutdown = nullptr,
	.suspend = nullptr,
	.resume = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

extern "C" int usb_register_device_driver(usb_device_driver *new_udriver)
{
	if (usb_disabled())
		return -ENODEV;
	new_udriver->driver.name = new_udriver->name;
	new_udriver->driver.bus = &usb_bus_type;
	// This pointer is what makes is_device_driver true, so it must be in place before
	// driver_register starts matching.
	new_udriver->driver.probe = usb_probe_device;
	new_udriver->driver.remove = usb_unbind_device;
	int retval = driver_register(&new_udriver->driver);
	if (!retval) {
		printk(KERN_INFO "%s: registered new device driver %s\n", usbcore_name, new_udriver->name);
		usbfs_update_special();
	} else {
		printk(KERN_ERR "%s: error %d registering device \tdriver %s\n", usbcore_name, retval,
		       new_udriver->name);
	}
	return retval;
}
EXPORT_SYMBOL(usb_register_device_driver);

extern "C" void usb_deregister_device_driver(usb_device_driver *udriver)
{
	printk(KERN_INFO "%s: deregistering device driver %s\n", usbcore_name, udriver->name);
	driver_unregister(&udriver->driver);
	usbfs_update_special();
}
EXPORT_SYMBOL(usb_deregister_device_driver);

extern "C" int usb_register_driver(usb_driver *new_driver)
{
	if (usb_disabled())
		return -ENODEV;
	new_driver->driver.name = new_driver->name;
	new_driver->driver.bus = &usb_bus_type;
	new_driver->driver.probe = usb_probe_interface;
	new_driver->driver.remove = usb_unbind_interface;
	// The lock and list must be ready before driver_register, which can match present interfaces
	// at once and walk the list.
	spin_lock_init(&new_driver->dynids.lock);
	INIT_LIST_HEAD(&new_driver->dynids.list);
	int retval = driver_register(&new_driver->driver);
	if (retval) {
		printk(KERN_ERR "%s: error %d registering interface \tdriver %s\n", usbcore_name, retval,
		       new_driver->name);
		return retval;
	}
	printk(KERN_INFO "%s: registered new interface driver %s\n", usbcore_name, new_driver->name);
	usbfs_update_special();
	if (has_new_id(new_driver))
		(void)driver_create_file(&new_driver->driver, &driver_attr_new_id);
	return 0;
}
EXPORT_SYMBOL(usb_register_driver);

extern "C" void usb_deregister(usb_driver *driver)
{
	printk(KERN_INFO "%s: deregistering interface driver %s\n", usbcore_name, driver->name);
	// Removed first, so that no later write can add an id to the list about to be freed.
	if (has_new_id(driver))
		driver_remove_file(&driver->driver, &driver_attr_new_id);
	// The ids go once the device model has unbound every interface: a
	// probe still running holds the row it matched.
	driver_unregister(&driver->driver);
	usb_free_dynids(driver);
	usbfs_update_special();
}
EXPORT_SYMBOL(usb_deregister);
