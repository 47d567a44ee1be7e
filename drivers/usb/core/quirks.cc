// Devices that need special handling, found by vendor and product.
#include "drivers/usb/core/usb.h"

// Looks a device up in a fixed table by vendor and product and stores the matching flags in its
// quirks field. Other code then tests that field: usb_string_sub, for example, skips the 255-byte
// read, and usb_set_interface leaves out its request. The lookup therefore has to run before
// strings are read or a configuration is set.
#define QUIRK(v, p, q) {.match_flags = USB_DEVICE_ID_MATCH_DEVICE, .idVendor = (v), .idProduct = (p), .driver_info = (q)}

// The empty entry at the end stops the search, so new devices go above it. The first match wins
// and flags are not merged across entries, so a device needing two quirks must have them combined
// in one line.
static const usb_device_id usb_quirk_list[] = {
	QUIRK(0x0204, 0x6025, USB_QUIRK_RESET_RESUME),
	QUIRK(0x03f0, 0x0701, USB_QUIRK_STRING_FETCH_255),
	QUIRK(0x041e, 0x3020, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0802, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0804, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0807, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0808, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0809, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x080a, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0819, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x081a, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x081b, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0821, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0824, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0825, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x0990, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x09a4, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0x09a6, USB_QUIRK_RESET_RESUME),
	QUIRK(0x046d, 0xc122, USB_QUIRK_DELAY_INIT),
	QUIRK(0x0471, 0x0155, USB_QUIRK_RESET_RESUME),
	QUIRK(0x04b4, 0x0526, USB_QUIRK_CONFIG_INTF_STRINGS),
	QUIRK(0x04e8, 0x6601, USB_QUIRK_CONFIG_INTF_STRINGS),
	QUIRK(0x0582, 0x0007, USB_QUIRK_RESET_RESUME),
	QUIRK(0x0582, 0x0027, USB_QUIRK_RESET_RESUME),
	QUIRK(0x05ac, 0x021a, USB_QUIRK_RESET_RESUME),
	QUIRK(0x0638, 0x0a13, USB_QUIRK_STRING_FETCH_255),
	QUIRK(0x06a3, 0x0006, USB_QUIRK_CONFIG_INTF_STRINGS),
	QUIRK(0x06f8, 0x0804, USB_QUIRK_RESET_RESUME),
	QUIRK(0x06f8, 0x3005, USB_QUIRK_RESET_RESUME),
	QUIRK(0x08ec, 0x1000, USB_QUIRK_RESET_RESUME),
	QUIRK(0x0926, 0x3333, USB_QUIRK_CONFIG_INTF_STRINGS),
	QUIRK(0x0971, 0x2000, USB_QUIRK_NO_SET_INTF),
	QUIRK(0x0a5c, 0x2021, USB_QUIRK_RESET_RESUME),
	QUIRK(0x10d6, 0x2200, USB_QUIRK_STRING_FETCH_255),
	QUIRK(0x1516, 0x8628, USB_QUIRK_RESET_RESUME),
	QUIRK(0x8086, 0xf1a5, USB_QUIRK_RESET_RESUME),
	{},
};

// Returns a pointer into the static table, or null if no entry matches; nothing has to be freed.
static const usb_device_id *find_quirk(const usb_device *udev)
{
	for (const usb_device_id *id = usb_quirk_list;
	     id->idVendor || id->bDeviceClass || id->bInterfaceClass || id->driver_info; id++)
		if (usb_match_device(udev, id))
			return id;
	return nullptr;
}

// Once the device descriptor is known, before the configurations are read.
extern "C" void usb_detect_quirks(usb_device *udev)
{
	// A match replaces the whole quirks word, while a device not in the table keeps the value it
	// had.
	const usb_device_id *id = find_quirk(udev);
	if (id)
		udev->quirks = (u32)id->driver_info;
	if (udev->quirks)
		udev_dbg(&udev->dev, "USB quirks for this device: %x\n", udev->quirks);
	// Runs for listed and unlisted devices alike, after the quirks have been settled.
	usb_persist_init_unshared(udev);
}
