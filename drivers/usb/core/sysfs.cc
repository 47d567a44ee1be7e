// sysfs attributes of USB devices and interfaces: the descriptors' fields
// as lsusb and udev read them.
#include "drivers/usb/core/usb.h"
#include "vorix/sysfs.h"

static const char *speed_text(usb_device_speed s)
{
	switch (s) {
	case USB_SPEED_LOW:
		return "1.5";
	case USB_SPEED_FULL:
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

#define usb_actconfig_attr(field, fmt)                                                             \
	static ssize_t field##_show(device *dev, device_attribute *, char *buf)                    \
	{                                                                                          \
		usb_device *udev = to_usb_device(dev);                                             \
		if (!udev->actconfig)                                                              \
			return 0;                                                                  \
		return snprintf(buf, PAGE_SIZE, fmt, udev->actconfig->desc.field);                 \
	}                                                                                          \
	static device_attribute dev_attr_##field = __ATTR_RO(field);

usb_actconfig_attr(bNumInterfaces, "%2d\n")
usb_actconfig_attr(bmAttributes, "%2x\n")

static ssize_t bConfigurationValue_show(device *dev, device_attribute *, char *buf)
{
	usb_device *udev = to_usb_device(dev);
	return snprintf(buf, PAGE_SIZE, "%u\n", udev->actconfig ? udev->actconfig->desc.bConfigurationValue : 0);
}
static device_attribute dev_attr_bConfigurationValue = __ATTR_RO(bConfigurationValue);

static ssize_t bMaxPower_show(device *dev, device_attribute *, char *buf)
{
	usb_device *udev = to_usb_device(dev);
	if (!udev->actconfig)
		return 0;
	return snprintf(buf, PAGE_SIZE, "%3dmA\n", udev->actconfig->desc.bMaxPower * 2);
}
static device_attribute dev_attr_bMaxPower = __ATTR_RO(bMaxPower);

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
	return snprintf(buf, PAGE_SIZE, "%2x.%02x\n", bcd >> 8, bcd & 0xff);
}
static device_attribute dev_attr_version = __ATTR_RO(version);

static ssize_t maxchild_show(device *dev, device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", to_usb_device(dev)->maxchild);
}
static device_attribute dev_attr_maxchild = __ATTR_RO(maxchild);

#define usb_string_attr(name)                                                                      \
	static ssize_t name##_show(device *dev, device_attribute *, char *buf)                     \
	{                                                                                          \
		usb_device *udev = to_usb_device(dev);                                             \
		return udev->name ? snprintf(buf, PAGE_SIZE, "%s\n", udev->name) : 0;              \
	}                                                                                          \
	static device_attribute dev_attr_##name = __ATTR_RO(name);
usb_string_attr(product)
usb_string_attr(manufacturer)
usb_string_attr(serial)

static attribute *dev_attrs[] = {
	&dev_attr_idVendor.attr, &dev_attr_idProduct.attr, &dev_attr_bcdDevice.attr,
	&dev_attr_bDeviceClass.attr, &dev_attr_bDeviceSubClass.attr, &dev_attr_bDeviceProtocol.attr,
	&dev_attr_bNumConfigurations.attr, &dev_attr_bMaxPacketSize0.attr, &dev_attr_bNumInterfaces.attr,
	&dev_attr_bmAttributes.attr, &dev_attr_bConfigurationValue.attr, &dev_attr_bMaxPower.attr,
	&dev_attr_speed.attr, &dev_attr_busnum.attr, &dev_attr_devnum.attr, &dev_attr_devpath.attr,
	&dev_attr_version.attr, &dev_attr_maxchild.attr, &dev_attr_product.attr, &dev_attr_manufacturer.attr,
	&dev_attr_serial.attr, nullptr,
};

// Strings a device does not have are left out.
static umode_t dev_string_attrs_are_visible(kobject *kobj, attribute *a, int)
{
	usb_device *udev = to_usb_device(kobj_to_dev(kobj));
	if ((a == &dev_attr_product.attr && !udev->product) ||
	    (a == &dev_attr_manufacturer.attr && !udev->manufacturer) ||
	    (a == &dev_attr_serial.attr && !udev->serial))
		return 0;
	return a->mode;
}

static const attribute_group dev_attr_grp = {
	.name = nullptr,
	.is_visible = dev_string_attrs_are_visible,
	.attrs = dev_attrs,
};
const attribute_group *usb_device_groups[] = {&dev_attr_grp, nullptr};

#define usb_intf_attr(field, fmt)                                                                  \
	static ssize_t i_##field##_show(device *dev, device_attribute *, char *buf)                \
	{                                                                                          \
		return snprintf(buf, PAGE_SIZE, fmt, to_usb_interface(dev)->cur_altsetting->desc.field); \
	}                                                                                          \
	static device_attribute dev_attr_i_##field = __ATTR(field, 0444, i_##field##_show, nullptr);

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
	return snprintf(buf, PAGE_SIZE, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02X\n",
			udev->descriptor.idVendor, udev->descriptor.idProduct, udev->descriptor.bcdDevice,
			udev->descriptor.bDeviceClass, udev->descriptor.bDeviceSubClass, udev->descriptor.bDeviceProtocol,
			id->bInterfaceClass, id->bInterfaceSubClass, id->bInterfaceProtocol);
}
static device_attribute dev_attr_modalias = __ATTR_RO(modalias);

static attribute *intf_attrs[] = {
	&dev_attr_i_bInterfaceNumber.attr, &dev_attr_i_bAlternateSetting.attr, &dev_attr_i_bNumEndpoints.attr,
	&dev_attr_i_bInterfaceClass.attr, &dev_attr_i_bInterfaceSubClass.attr, &dev_attr_i_bInterfaceProtocol.attr,
	&dev_attr_modalias.attr, nullptr,
};
static const attribute_group intf_attr_grp = {
	.name = nullptr,
	.is_visible = nullptr,
	.attrs = intf_attrs,
};
const attribute_group *usb_interface_groups[] = {&intf_attr_grp, nullptr};
