// Sony devices: a game pad that sends no reports until it is asked for a
// feature report, and a receiver whose one input item is marked constant.
#include "drivers/hid/hid-map.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/usb.h"

#define VAIO_RDESC_CONSTANT 0x01

namespace {
struct sony_state {
	unsigned long quirks;
};
}  // namespace

extern "C" {

static void sony_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	sony_state *sc = (sony_state *)hid_get_drvdata(hdev);
	if (sc && (sc->quirks & VAIO_RDESC_CONSTANT) && size >= 56 && rdesc[54] == 0x81 && rdesc[55] == 0x07) {
		printk(KERN_INFO "%s %s: Fixing up Sony Vaio VGX report descriptor\n", HID_DRV_DEV(hdev));
		rdesc[55] = 0x06;
	}
}

// The pad starts sending input reports once feature report 0xf2 has
// been read; what it answers does not matter.
static int sony_set_operational(hid_device *hdev)
{
	device *parent = hdev->dev.parent;
	// Only a device on a USB interface can be asked.
	if (!parent || parent->type != &usb_if_device_type) {
		printk(KERN_ERR "%s %s: can't set operational mode\n", HID_DRV_DEV(hdev));
		return -ENODEV;
	}
	usb_interface *intf = to_usb_interface(parent);
	usb_device *udev = interface_to_usbdev(intf);
	u8 *buf = (u8 *)kmalloc(18, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int ret = usb_control_msg(udev, usb_rcvctrlpipe(udev, 0), 0x01, 0xa1, 0x03f2,
				  intf->cur_altsetting->desc.bInterfaceNumber, buf, 17, USB_CTRL_GET_TIMEOUT);
	kfree(buf);
	if (ret < 0) {
		printk(KERN_ERR "%s %s: can't set operational mode\n", HID_DRV_DEV(hdev));
		return ret;
	}
	return 0;
}

static int sony_probe(hid_device *hdev, const hid_device_id *id)
{
	sony_state *sc = (sony_state *)kzalloc(sizeof(*sc), GFP_KERNEL);
	if (!sc)
		return -ENOMEM;
	sc->quirks = id->driver_data;
	hid_set_drvdata(hdev, sc);
	int ret = hid_parse_and_start(hdev, HID_CONNECT_DEFAULT | HID_CONNECT_HIDDEV_FORCE);
	if (!ret) {
		ret = sony_set_operational(hdev);
		if (ret) {
			hid_disconnect(hdev);
			hdev->transport->stop(hdev);
		}
	}
	if (ret) {
		hid_set_drvdata(hdev, nullptr);
		kfree(sc);
	}
	return ret;
}

static void sony_remove(hid_device *hdev)
{
	hid_disconnect(hdev);
	hdev->transport->stop(hdev);
	kfree(hid_get_drvdata(hdev));
	hid_set_drvdata(hdev, nullptr);
}

} // extern "C"

static const hid_device_id sony_devices[] = {
	{.bus = BUS_USB, .vendor = 0x054c, .product = 0x0268},
	{.bus = BUS_USB, .vendor = 0x054c, .product = 0x024b, .driver_data = VAIO_RDESC_CONSTANT},
	{},
};

static hid_driver sony_driver = {
	.name = "sony",
	.id_table = sony_devices,
	.probe = sony_probe,
	.remove = sony_remove,
	.report_fixup = sony_report_fixup,
};

extern "C" int __init sony_init(void)
{
	return __hid_register_driver(&sony_driver, nullptr, "hid_sony");
}
module_init(sony_init);
