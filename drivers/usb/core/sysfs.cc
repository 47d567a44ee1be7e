// sysfs attributes of USB devices and interfaces: the descriptors' fields
// as lsusb and udev read them.
#include "drivers/usb/core/usb.h"
#include "vorix/errno.h"
#include "vorix/mutex.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

// Publishes the state of USB devices, interfaces and endpoints as small sysfs files, most of them
// filled by a show function that prints one value into a page-sized buffer. Macros generate the
// show functions for plain descriptor fields, and null-terminated arrays collect the attributes
// into groups for the device model. Device strings, the active configuration and the raw
// descriptors are read under the device lock, while fixed descriptor fields are read without it.
// Files outside the groups, and the child device made for an endpoint, are added and removed by
// the usb_create_ and usb_remove_ functions. Store functions parse the text first, then act, and
// return the byte count or a negative error.
static const char *speed_text(usb_device_speed s)
{
	switch (s) {
	case USB_SPEED_LOW:
		return "1.5";
	case USB_SPEED_FULL:
	// An unknown speed reads as 12, the same as full speed. The "unknown" text at the end is left
	// for values the switch does not name.
	case USB_SPEED_UNKNOWN:
		return "12";
	case USB_SPEED_HIGH:
		return "480";
	case USB_SPEED_VARIABLE:
		return "480";
	case USB_SPEED_SUPER:
		return "5000";
	}
	return "unknown";
}

// One field name yields both the show function and its dev_attr_ variable, so the sysfs file
// carries the descriptor field's own name. The format is given per field: a bcdDevice of 0x0100
// reads as 0100, while a bMaxPacketSize0 of 64 reads as decimal 64.
#define usb_descriptor_attr(field, fmt)                                                            \
	static ssize_t field##_show(device *dev, device_attribute *, char *buf)                    \
	{                                                                                          \
		return snprintf(buf, PAGE_SIZE, fmt, to_usb_device(dev)->descriptor.field);        \
	}                                                                                          \
	static device_attribute dev_attr_##field = __ATTR_RO(field);

usb_descriptor_attr(idVendor, "%04x\n")
usb_descriptor_attr(idProduct, "%04x\n")
usb_descriptor_attr(bcdDevice, "%04x\n")
usb_descriptor_attr(bDeviceClass, "%02x\n")
usb_descriptor_attr(bDeviceSubClass, "%02x\n")
usb_descriptor_attr(bDeviceProtocol, "%02x\n")
usb_descriptor_attr(bNumConfigurations, "%d\n")
usb_descriptor_attr(bMaxPacketSize0, "%d\n")

// The active configuration's fields read as empty on an unconfigured
// device. Under the device lock: a deauthorization frees the
// configurations (and their strings) under it.
#define usb_actconfig_attr(field, fmt, expr)                                                       \
	static ssize_t field##_show(device *dev, device_attribute *, char *buf)                    \
	{                                                                                          \
		usb_device *udev = to_usb_device(dev);                                             \
		int err = mutex_lock_interruptible(&udev->dev.mutex);                              \
		if (err)                                                                           \
			return err;                                                                \
		usb_host_config *actconfig = udev->actconfig;                                      \
		ssize_t len = actconfig ? snprintf(buf, PAGE_SIZE, fmt, expr) : 0;                 \
		usb_unlock_device(udev);                                                           \
		return len;                                                                        \
	}

usb_actconfig_attr(bNumInterfaces, "%2d\n", actconfig->desc.bNumInterfaces)
static device_attribute dev_attr_bNumInterfaces = __ATTR_RO(bNumInterfaces);
// The third macro argument is expanded inside the generated function, after the null test on its
// local variable actconfig. That is why it can name actconfig and dereference it here, and why the
// local must keep that name.
usb_actconfig_attr(bmAttributes, "%2x\n", actconfig->desc.bmAttributes)
static device_attribute dev_attr_bmAttributes = __ATTR_RO(bmAttributes);
// The stored value counts units of 2 mA, so 50 reads as 100mA and 250 as 500mA. Small values are
// padded to three places: 1 reads as 2mA with two spaces in front.
usb_actconfig_attr(bMaxPower, "%3dmA\n", actconfig->desc.bMaxPower * 2)
static device_attribute dev_attr_bMaxPower = __ATTR_RO(bMaxPower);
// No attribute variable follows directly, as it does for the three fields above: this file is
// writable too, so dev_attr_bConfigurationValue is defined after its store function.
usb_actconfig_attr(bConfigurationValue, "%u\n", actconfig->desc.bConfigurationValue)

static ssize_t configuration_show(device *dev, device_attribute *, char *buf)
{
	usb_device *udev = to_usb_device(dev);
	// An interruptible wait lets a signal release a reader stuck behind a long configuration
	// change. The error is returned before anything is locked, so there is nothing to undo.
	int err = mutex_lock_interruptible(&udev->dev.mutex);
	if (err)
		return err;
	usb_host_config *actconfig = udev->actconfig;
	// Both a device without an active configuration and a configuration without a string give an
	// empty read, not an error. The string is copied out before the unlock because it can be freed
	// together with its configuration.
	ssize_t len = actconfig && actconfig->string ? snprintf(buf, PAGE_SIZE, "%s\n", actconfig->string) : 0;
	usb_unlock_device(udev);
	return len;
}
static device_attribute dev_attr_configuration = __ATTR_RO(configuration);

// -1 unconfigures; the interfaces of the old configuration lose their
// drivers and the new configuration's interfaces meet theirs.
static ssize_t bConfigurationValue_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	usb_device *udev = to_usb_device(dev);
	int config, value;
	// Parsing and range checks come before the lock, so bad input never waits for the device. "1"
	// and "-1" pass, "256" and plain text give -EINVAL, and a trailing newline is ignored.
	if (sscanf(buf, "%d", &config) != 1 || config < -1 || config > 255)
		return -EINVAL;
	usb_lock_device(udev);
	value = usb_set_configuration(udev, config);
	usb_unlock_device(udev);
	// A successful store reports the whole input as consumed; a smaller count would make many
	// writers send the rest again. Any result of zero or more from usb_set_configuration becomes
	// count.
	return value < 0 ? value : (ssize_t)count;
}
static device_attribute dev_attr_bConfigurationValue =
	__ATTR(bConfigurationValue, 0644, bConfigurationValue_show, bConfigurationValue_store);

static ssize_t urbnum_show(device *dev, device_attribute *, char *buf)
{
	// The counter is read atomically but without a lock, so it is a snapshot that may be out of
	// date by the time it is printed.
	return snprintf(buf, PAGE_SIZE, "%d\n", atomic_read(&to_usb_device(dev)->urbnum));
}
static device_attribute dev_attr_urbnum = __ATTR_RO(urbnum);

static ssize_t quirks_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "0x%x\n", to_usb_device(dev)->quirks);
}
static device_attribute dev_attr_quirks = __ATTR_RO(quirks);

static ssize_t authorized_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", to_usb_device(dev)->authorized);
}

static ssize_t authorized_store(device *dev, device_attribute *, const char *buf, size_t size)
{
	usb_device *udev = to_usb_device(dev);
	unsigned int val;
	ssize_t result;
	if (sscanf(buf, "%u", &val) != 1)
		return -EINVAL;
	// Zero deauthorizes and every other number authorizes, so writing 2 acts like writing 1. The
	// device lock is not taken here, unlike in bConfigurationValue_store.
	if (val == 0)
		result = usb_deauthorize_device(udev);
	else
		result = usb_authorize_device(udev);
	return result < 0 ? result : (ssize_t)size;
}
static device_attribute dev_attr_authorized = __ATTR(authorized, 0644, authorized_show, authorized_store);

static ssize_t speed_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", speed_text(to_usb_device(dev)->speed));
}
static device_attribute dev_attr_speed = __ATTR_RO(speed);

static ssize_t busnum_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", to_usb_device(dev)->bus->busnum);
}
static device_attribute dev_attr_busnum = __ATTR_RO(busnum);

static ssize_t devnum_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", to_usb_device(dev)->devnum);
}
static device_attribute dev_attr_devnum = __ATTR_RO(devnum);

static ssize_t devpath_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s\n", to_usb_device(dev)->devpath);
}
static device_attribute dev_attr_devpath = __ATTR_RO(devpath);

static ssize_t version_show(device *dev, device_attribute *, char *buf)
{
	u16 bcd = to_usb_device(dev)->descriptor.bcdUSB;
	// The high byte is the major version and the low byte holds two BCD digits, hence hex formats
	// for both. 0x0210 reads as 2.10 and 0x0200 as 2.00, each with a leading space from the
	// two-place width.
	return snprintf(buf, PAGE_SIZE, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
static device_attribute dev_attr_version = __ATTR_RO(version);

static ssize_t maxchild_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", to_usb_device(dev)->maxchild);
}
static device_attribute dev_attr_maxchild = __ATTR_RO(maxchild);

// Strings are read at enumeration and replaced on (de)authorization,
// both under the device lock.
#define usb_string_attr(name)                                                                      \
	static ssize_t name##_show(device *dev, device_attribute *, char *buf)                     \
	{                                                                                          \
		usb_device *udev = to_usb_device(dev);                                             \
		usb_lock_device(udev);                                                             \
		ssize_t len = udev->name ? snprintf(buf, PAGE_SIZE, "%s\n", udev->name) : 0;       \
		usb_unlock_device(udev);                                                           \
		return len;                                                                        \
	}                                                                                          \
	static device_attribute dev_attr_##name = __ATTR_RO(name);
// The generated function tests the string for null although dev_string_attrs_are_visible hides
// files for missing strings. That choice is made when the files are created, and a string can be
// replaced later, so an absent one reads as empty.
usb_string_attr(product)
usb_string_attr(manufacturer)
usb_string_attr(serial)

static attribute *dev_attrs[] = {
	&dev_attr_configuration.attr,
	&dev_attr_bNumInterfaces.attr,
	&dev_attr_bConfigurationValue.attr,
	&dev_attr_bmAttributes.attr,
	&dev_attr_bMaxPower.attr,
	&dev_attr_urbnum.attr,
	&dev_attr_idVendor.attr,
	&dev_attr_idProduct.attr,
	&dev_attr_bcdDevice.attr,
	&dev_attr_bDeviceClass.attr,
	&dev_attr_bDeviceSubClass.attr,
	&dev_attr_bDeviceProtocol.attr,
	&dev_attr_bNumConfigurations.attr,
	&dev_attr_bMaxPacketSize0.attr,
	&dev_attr_speed.attr,
	&dev_attr_busnum.attr,
	&dev_attr_devnum.attr,
	&dev_attr_devpath.attr,
	&dev_attr_version.attr,
	&dev_attr_maxchild.attr,
	&dev_attr_quirks.attr,
	&dev_attr_authorized.attr,
	nullptr,
};
// Without an is_visible callback no file here is left out for a particular device. Those that need
// an active configuration stay present and read as empty when there is none.
static const attribute_group dev_attr_grp = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = dev_attrs,
};

static attribute *dev_string_attrs[] = {
	&dev_attr_manufacturer.attr,
	&dev_attr_product.attr,
	&dev_attr_serial.attr,
	nullptr,
};

// Strings a device does not have are left out.
static umode_t dev_string_attrs_are_visible(kobject *kobj, attribute *a, int)
{
	usb_device *udev = to_usb_device(kobj_to_dev(kobj));
	// Returning 0 leaves the file out, and a->mode keeps it with its declared permissions.
	// Attributes are told apart by address, so a string attribute added to dev_string_attrs needs
	// its own test here, or it falls through to the last return and is shown even when the string
	// is missing.
	if (a == &dev_attr_manufacturer.attr)
		return udev->manufacturer ? a->mode : 0;
	if (a == &dev_attr_product.attr)
		return udev->product ? a->mode : 0;
	if (a == &dev_attr_serial.attr)
		return udev->serial ? a->mode : 0;
	return a->mode;
}

static const attribute_group dev_string_attr_grp = {
	.name = nullptr,
	.is_visible = dev_string_attrs_are_visible,
	.attrs = dev_string_attrs,
};
// The ending null marks the end of the list. The strings are a group of their own so that the
// visibility callback runs for them alone.
const attribute_group *usb_device_groups[] = {&dev_attr_grp, &dev_string_attr_grp, nullptr};

// "descriptors": the device descriptor, then each configuration's raw
// descriptors as far as they were parsed.
extern "C" ssize_t usb_read_descriptors(const usb_device *udev, char *buf, loff_t off, size_t count)
{
	size_t nleft = count;
	size_t srclen, n;
	if (off < 0)
		return -EINVAL;
	// The file is treated as one long run of pieces: index -1 stands for the device descriptor and
	// 0 upwards for the configurations. The loop also ends once the caller's buffer is full.
	for (int cfgno = -1; cfgno < udev->descriptor.bNumConfigurations && nleft > 0; ++cfgno) {
		const char *src;
		if (cfgno < 0) {
			src = (const char *)&udev->descriptor;
			srclen = sizeof(usb_device_descriptor);
		} else {
			// The first configuration without raw data ends the file. Bytes already copied still
			// count, so the reader gets a short read and not an error.
			if (!udev->rawdescriptors || !udev->rawdescriptors[cfgno])
				break;
			src = udev->rawdescriptors[cfgno];
			srclen = udev->config[cfgno].desc.wTotalLength;
		}
		// Here off is relative to the start of the current piece. With off 20, count 64, an
		// 18-byte device descriptor and one configuration of 32 bytes, the first pass lowers off
		// to 2, the second copies 30 bytes from position 2, and the result is 30. The cast to u64
		// is sound because negative offsets were refused above.
		if ((u64)off < srclen) {
			n = srclen - (size_t)off;
			if (n > nleft)
				n = nleft;
			memcpy(buf, src + off, n);
			nleft -= n;
			buf += n;
			// Only the first piece that is copied can start in its middle; those after it are read
			// from their beginning.
			off = 0;
		} else {
			off -= (loff_t)srclen;
		}
	}
	// An offset at or past the end copies nothing and gives 0, which a reader takes as end of
	// file.
	return (ssize_t)(count - nleft);
}

// Under the device lock: a deauthorization frees the raw descriptors.
static ssize_t read_descriptors(kobject *kobj, bin_attribute *, char *buf, loff_t off, size_t count)
{
	usb_device *udev = to_usb_device(kobj_to_dev(kobj));
	int err = mutex_lock_interruptible(&udev->dev.mutex);
	if (err)
		return err;
	// The copy runs entirely under the lock, since usb_read_descriptors takes none itself and
	// follows pointers that can be freed. Other callers of that function have to keep the raw
	// descriptors alive in the same way.
	ssize_t len = usb_read_descriptors(udev, buf, off, count);
	usb_unlock_device(udev);
	return len;
}

static bin_attribute dev_bin_attr_descriptors = {
	.attr = {.name = "descriptors", .owner = nullptr, .mode = 0444},
	.size = 18 + 65535,
	.private_ = nullptr,
	.read = read_descriptors,
	.write = nullptr,
	.mmap = nullptr,
};

static ssize_t persist_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", usb_persist_hint(to_usb_device(dev)));
}

static ssize_t persist_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	usb_device *udev = to_usb_device(dev);
	int value;
	// Hubs are refused before the input is even parsed. This matches usb_create_sysfs_dev_files,
	// which adds no persist file for a hub.
	if (udev->descriptor.bDeviceClass == USB_CLASS_HUB)
		return -EPERM;
	if (sscanf(buf, "%d", &value) != 1)
		return -EINVAL;
	usb_lock_device(udev);
	// Any nonzero number is stored as 1. WRITE_ONCE makes this a single store for code that looks
	// at the flag without the device lock.
	WRITE_ONCE(udev->persist_enabled, value != 0);
	usb_unlock_device(udev);
	return (ssize_t)count;
}
static device_attribute dev_attr_persist = __ATTR(persist, 0644, persist_show, persist_store);
// Beside the device model's wakeup file, which makes the group.
static const char power_group_name[] = "power";

extern "C" int usb_create_sysfs_dev_files(usb_device *udev)
{
	device *dev = &udev->dev;
	// The binary file goes in first and is taken out again if the persist file cannot be added, so
	// a nonzero return leaves neither behind.
	int retval = device_create_bin_file(dev, &dev_bin_attr_descriptors);
	if (retval)
		return retval;
	if (udev->descriptor.bDeviceClass != USB_CLASS_HUB) {
		// This adds to a group that must already exist under the device, so the device has to be
		// registered with its power directory before this call.
		retval = sysfs_add_file_to_group(&dev->kobj, &dev_attr_persist.attr, power_group_name);
		if (retval) {
			device_remove_bin_file(dev, &dev_bin_attr_descriptors);
			return retval;
		}
	}
	return 0;
}

extern "C" void usb_remove_sysfs_dev_files(usb_device *udev)
{
	device *dev = &udev->dev;
	sysfs_remove_file_from_group(&dev->kobj, &dev_attr_persist.attr, power_group_name);
	device_remove_bin_file(dev, &dev_bin_attr_descriptors);
}

// ---- Interfaces ----

#define usb_intf_attr(field, fmt)                                                                  \
	static ssize_t i_##field##_show(device *dev, device_attribute *, char *buf)                \
	{                                                                                          \
		return snprintf(buf, PAGE_SIZE, fmt, to_usb_interface(dev)->cur_altsetting->desc.field); \
	}                                                                                          \
	static device_attribute dev_attr_i_##field = __ATTR(field, 0444, i_##field##_show, nullptr);

// The i_ prefix appears only in the C names; the file is called by the bare field name. Values
// come from cur_altsetting, so they follow the interface when it switches to another alternate
// setting.
usb_intf_attr(bInterfaceNumber, "%02x\n")
usb_intf_attr(bAlternateSetting, "%2d\n")
usb_intf_attr(bNumEndpoints, "%02x\n")
usb_intf_attr(bInterfaceClass, "%02x\n")
usb_intf_attr(bInterfaceSubClass, "%02x\n")
usb_intf_attr(bInterfaceProtocol, "%02x\n")

static ssize_t modalias_show(device *dev, device_attribute *, char *buf)
{
	usb_interface *intf = to_usb_interface(dev);
	usb_device *udev = interface_to_usbdev(intf);
	const usb_interface_descriptor *id = &intf->cur_altsetting->desc;
	// Module aliases are matched as text, so the field order, the upper-case hex and the fixed
	// widths are all part of the format. The vendor, product and device class parts come from the
	// device, the last three from the current alternate setting. A device 1234:5678 at release
	// 0100 with device class 0 and interface class 3 starts as usb:v1234p5678d0100dc00 and later
	// has ic03.
	return snprintf(buf, PAGE_SIZE, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02X\n",
			udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
			udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol,
			id->bInterfaceClass, id->bInterfaceSubClass, id->bInterfaceProtocol);
}
static device_attribute dev_attr_modalias = __ATTR_RO(modalias);

// Under the interface's own lock, which binding and unbinding hold: the
// device lock is held by whoever removes the interface (a disconnect, a
// configuration change), and that removal waits for this read to finish.
static ssize_t supports_autosuspend_show(device *dev, device_attribute *, char *buf)
{
	int s;
	{
		mutex_guard g(&dev->mutex);
		// The pointer is tested and followed under one hold of the lock, so the driver cannot be
		// unbound between the two steps. An interface with no driver reads as 1, since no driver
		// stands against autosuspend.
		s = !dev->driver || to_usb_driver(dev->driver)->supports_autosuspend;
	}
	return snprintf(buf, PAGE_SIZE, "%u\n", s);
}
static device_attribute dev_attr_supports_autosuspend = __ATTR_RO(supports_autosuspend);

static attribute *intf_attrs[] = {
	&dev_attr_i_bInterfaceNumber.attr, &dev_attr_i_bAlternateSetting.attr, &dev_attr_i_bNumEndpoints.attr,
	&dev_attr_i_bInterfaceClass.attr, &dev_attr_i_bInterfaceSubClass.attr, &dev_attr_i_bInterfaceProtocol.attr,
	&dev_attr_modalias.attr, &dev_attr_supports_autosuspend.attr, nullptr,
};
static const attribute_group intf_attr_grp = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = intf_attrs,
};

// These functions follow intf_assoc without a null test and rely on intf_assoc_attrs_are_visible
// to keep the files away from interfaces that have none. Unlike the i_ names, the iad_ prefix is
// part of the file name.
#define usb_intf_assoc_attr(field, fmt)                                                            \
	static ssize_t iad_##field##_show(device *dev, device_attribute *, char *buf)              \
	{                                                                                          \
		return snprintf(buf, PAGE_SIZE, fmt, to_usb_interface(dev)->intf_assoc->field);    \
	}                                                                                          \
	static device_attribute dev_attr_iad_##field = __ATTR_RO(iad_##field);

usb_intf_assoc_attr(bFirstInterface, "%02x\n")
usb_intf_assoc_attr(bInterfaceCount, "%02d\n")
usb_intf_assoc_attr(bFunctionClass, "%02x\n")
usb_intf_assoc_attr(bFunctionSubClass, "%02x\n")
usb_intf_assoc_attr(bFunctionProtocol, "%02x\n")

static attribute *intf_assoc_attrs[] = {
	&dev_attr_iad_bFirstInterface.attr, &dev_attr_iad_bInterfaceCount.attr, &dev_attr_iad_bFunctionClass.attr,
	&dev_attr_iad_bFunctionSubClass.attr, &dev_attr_iad_bFunctionProtocol.attr, nullptr,
};

static umode_t intf_assoc_attrs_are_visible(kobject *kobj, attribute *a, int)
{
	// One pointer decides for the whole group: an interface outside any association gets none of
	// the iad_ files.
	return to_usb_interface(kobj_to_dev(kobj))->intf_assoc ? a->mode : 0;
}

static const attribute_group intf_assoc_attr_grp = {
	.name = nullptr,
	.is_visible = intf_assoc_attrs_are_visible,
	.attrs = intf_assoc_attrs,
};
const attribute_group *usb_interface_groups[] = {&intf_attr_grp, &intf_assoc_attr_grp, nullptr};

static ssize_t interface_show(device *dev, device_attribute *, char *buf)
{
	const char *string = to_usb_interface(dev)->cur_altsetting->string;
	// The file is made when the setting current at that time has a string, but the interface may
	// since have moved to a setting without one. That case reads as empty.
	if (!string)
		return 0;
	return snprintf(buf, PAGE_SIZE, "%s\n", string);
}
static device_attribute dev_attr_interface = __ATTR_RO(interface);

extern "C" int usb_create_sysfs_intf_files(usb_interface *intf)
{
	usb_device *udev = interface_to_usbdev(intf);
	usb_host_interface *alt = intf->cur_altsetting;
	// A repeated call does nothing while the flag is set, and an interface that is being
	// unregistered gets no new file.
	if (intf->sysfs_files_created || intf->unregistering)
		return 0;
	// The string is looked up once and kept in the alternate setting, so later calls find it
	// there. Devices with the quirk flag are never asked for it here.
	if (!alt->string && !(udev->quirks & USB_QUIRK_CONFIG_INTF_STRINGS))
		alt->string = usb_cache_string(udev, alt->desc.iInterface);
	// The file is a convenience: a failure to create it is dropped on purpose and the function
	// still returns 0.
	if (alt->string)
		(void)device_create_file(&intf->dev, &dev_attr_interface);
	// Set even when no file was made. It records that this step was done, and
	// usb_remove_sysfs_intf_files must clear it before the file can be created again, for instance
	// for another alternate setting.
	intf->sysfs_files_created = 1;
	return 0;
}

extern "C" void usb_remove_sysfs_intf_files(usb_interface *intf)
{
	if (!intf->sysfs_files_created)
		return;
	device_remove_file(&intf->dev, &dev_attr_interface);
	intf->sysfs_files_created = 0;
}

// ---- Endpoints ----

#define to_ep_device(d) container_of(d, ep_device, dev)

// The ep_ prefix keeps the C names apart from the device-level ones, as bmAttributes exists in
// both places, while the file itself has the bare field name.
#define usb_ep_attr(field, fmt)                                                                    \
	static ssize_t ep_##field##_show(device *dev, device_attribute *, char *buf)               \
	{                                                                                          \
		return snprintf(buf, PAGE_SIZE, fmt, to_ep_device(dev)->desc->field);              \
	}                                                                                          \
	static device_attribute dev_attr_ep_##field = __ATTR(field, 0444, ep_##field##_show, nullptr);

usb_ep_attr(bLength, "%02x\n")
usb_ep_attr(bEndpointAddress, "%02x\n")
usb_ep_attr(bmAttributes, "%02x\n")
usb_ep_attr(bInterval, "%02x\n")

static ssize_t ep_wMaxPacketSize_show(device *dev, device_attribute *, char *buf)
{
	// Only the low 11 bits are the packet size; the bits above them count extra transactions per
	// microframe at high speed. 0x1400 therefore reads as 0400, which is 1024 bytes.
	return snprintf(buf, PAGE_SIZE, "%04x\n", to_ep_device(dev)->desc->wMaxPacketSize & 0x07ff);
}
static device_attribute dev_attr_ep_wMaxPacketSize = __ATTR(wMaxPacketSize, 0444, ep_wMaxPacketSize_show, nullptr);

static ssize_t ep_type_show(device *dev, device_attribute *, char *buf)
{
	// The order must match the USB transfer type codes, 0 to 3, because usb_endpoint_type is used
	// directly as the index.
	static const char *const types[] = {"Control", "Isoc", "Bulk", "Interrupt"};
	return snprintf(buf, PAGE_SIZE, "%s\n", types[usb_endpoint_type(to_ep_device(dev)->desc)]);
}
static device_attribute dev_attr_ep_type = __ATTR(type, 0444, ep_type_show, nullptr);

extern "C" int usb_ep_interval_text(const usb_endpoint_descriptor *desc, usb_device_speed speed, char *buf,
				    size_t size)
{
	bool hs = speed == USB_SPEED_HIGH;
	int in = desc->bEndpointAddress & USB_DIR_IN;
	unsigned int interval = 0;
	unsigned int b = desc->bInterval;
	switch (usb_endpoint_type(desc)) {
	// Control and outgoing bulk endpoints have a meaningful bInterval at high speed only.
	// Elsewhere interval stays 0 and the text is 0ms.
	case USB_ENDPOINT_XFER_CONTROL:
		if (hs)
			interval = b;
		break;
	case USB_ENDPOINT_XFER_ISOC:
		// For isochronous endpoints bInterval is an exponent: 1 means every frame or microframe
		// and 4 means every eighth. Zero is handled apart because b - 1 would wrap, and the mask
		// keeps the shift below the width of the type.
		interval = b ? 1u << ((b - 1) & 31) : 0;
		break;
	case USB_ENDPOINT_XFER_BULK:
		if (hs && !in)
			interval = b;
		break;
	case USB_ENDPOINT_XFER_INT:
		// High-speed interrupt endpoints use the same exponent form, while the others give the
		// period directly in frames.
		interval = hs ? (b ? 1u << ((b - 1) & 31) : 0) : b;
		break;
	}
	// This converts to microseconds, with 125 for a high-speed microframe and 1000 for a frame. A
	// high-speed interrupt endpoint with bInterval 3 gives 4 * 125, printed as 500us; with 4 it
	// gives 1000, printed as 1ms.
	interval *= hs ? 125 : 1000;
	char unit = 'u';
	if (interval % 1000 == 0) {
		unit = 'm';
		interval /= 1000;
	}
	return snprintf(buf, size, "%d%cs\n", (int)interval, unit);
}

static ssize_t ep_interval_show(device *dev, device_attribute *, char *buf)
{
	ep_device *ep = to_ep_device(dev);
	return usb_ep_interval_text(ep->desc, ep->udev->speed, buf, PAGE_SIZE);
}
static device_attribute dev_attr_ep_interval = __ATTR(interval, 0444, ep_interval_show, nullptr);

static ssize_t ep_direction_show(device *dev, device_attribute *, char *buf)
{
	const usb_endpoint_descriptor *desc = to_ep_device(dev)->desc;
	const char *direction;
	// Tested before the address bit, since a control endpoint carries data both ways and its
	// direction bit says nothing.
	if (usb_endpoint_type(desc) == USB_ENDPOINT_XFER_CONTROL)
		direction = "both";
	else if (desc->bEndpointAddress & USB_DIR_IN)
		direction = "in";
	else
		direction = "out";
	return snprintf(buf, PAGE_SIZE, "%s\n", direction);
}
static device_attribute dev_attr_ep_direction = __ATTR(direction, 0444, ep_direction_show, nullptr);

static attribute *ep_dev_attrs[] = {
	&dev_attr_ep_bLength.attr, &dev_attr_ep_bEndpointAddress.attr, &dev_attr_ep_bmAttributes.attr,
	&dev_attr_ep_bInterval.attr, &dev_attr_ep_wMaxPacketSize.attr, &dev_attr_ep_interval.attr,
	&dev_attr_ep_type.attr, &dev_attr_ep_direction.attr, nullptr,
};
static const attribute_group ep_dev_attr_grp = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = ep_dev_attrs,
};
static const attribute_group *ep_dev_groups[] = {&ep_dev_attr_grp, nullptr};

static void ep_device_release(device *dev)
{
	kfree(to_ep_device(dev));
}

// The type has no release of its own; usb_create_ep_devs sets ep_device_release on the device
// itself.
const device_type usb_ep_device_type = {
	.name = "usb_endpoint",
	.groups = nullptr,
	.uevent = nullptr,
	.devnode = nullptr,
	.release = nullptr,
	.pm = nullptr,
};

extern "C" int usb_create_ep_devs(device *parent, usb_host_endpoint *endpoint, usb_device *udev)
{
	auto *ep_dev = (ep_device *)kzalloc(sizeof(ep_device), GFP_KERNEL);
	if (!ep_dev)
		return -ENOMEM;
	// Both pointers are borrowed and no reference is taken here, so the endpoint and the device
	// must outlive the ep_device. The files read the descriptor through desc each time.
	ep_dev->desc = &endpoint->desc;
	ep_dev->udev = udev;
	// From here on the structure is reference counted, so failures below must go through
	// put_device and not a plain kfree. The release callback is set before the first step that can
	// fail.
	device_initialize(&ep_dev->dev);
	ep_dev->dev.groups = ep_dev_groups;
	ep_dev->dev.type = &usb_ep_device_type;
	ep_dev->dev.parent = parent;
	ep_dev->dev.release = ep_device_release;
	// The full address goes into the name, direction bit included, so endpoint 1 gives ep_01 for
	// OUT and ep_81 for IN and the two do not clash under one parent.
	int retval = dev_set_name(&ep_dev->dev, "ep_%02x", endpoint->desc.bEndpointAddress);
	if (!retval)
		retval = device_add(&ep_dev->dev);
	if (retval) {
		// The device model's reference is the last one: its release frees.
		put_device(&ep_dev->dev);
		return retval;
	}
	// Stored only after device_add succeeded, so usb_remove_ep_devs finds null and does nothing
	// for an endpoint whose creation failed.
	endpoint->ep_dev = ep_dev;
	return 0;
}

extern "C" void usb_remove_ep_devs(usb_host_endpoint *endpoint)
{
	if (endpoint->ep_dev) {
		device_unregister(&endpoint->ep_dev->dev);
		// Unregistering drops the reference that kept the ep_device, so the pointer is cleared at
		// once; a second call then does nothing.
		endpoint->ep_dev = nullptr;
	}
}
