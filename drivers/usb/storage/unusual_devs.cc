// The devices the storage driver binds to: the id table the USB core
// matches, the parallel unusual entries probe stage one reads, and the
// devices left to the card-reader sub-drivers.
#include "drivers/usb/storage/usb.h"
#include "vorix/errno.h"
#include "vorix/export.h"

// Bits above the quirk flags mark a row as the driver's own.
#define US_ROW_MARK (1UL << 24)

// Only the match fields and flags go into this expansion; vendor, product, sc, pr and init are
// dropped here and picked up by the second definition further down. US_ROW_MARK is bit 24, which
// get_device_info masks off with 0xffffff.
#define UNUSUAL_DEV(vid, pid, lo, hi, vendor, product, sc, pr, init, flags)                               \
	{.match_flags = USB_DEVICE_ID_MATCH_DEVICE | USB_DEVICE_ID_MATCH_DEV_LO | USB_DEVICE_ID_MATCH_DEV_HI, \
	 .idVendor = vid, .idProduct = pid, .bcdDevice_lo = lo, .bcdDevice_hi = hi,                          \
	 .driver_info = (flags) | US_ROW_MARK},
#define USUAL_CLASS(sc, pr)                                                                                \
	{.match_flags = USB_DEVICE_ID_MATCH_INT_CLASS | USB_DEVICE_ID_MATCH_INT_SUBCLASS |                   \
			USB_DEVICE_ID_MATCH_INT_PROTOCOL,                                                    \
	 .bInterfaceClass = USB_CLASS_MASS_STORAGE, .bInterfaceSubClass = sc, .bInterfaceProtocol = pr,      \
	 .driver_info = US_ROW_MARK},
// USUAL_CLASS is looked up where this macro is used, not where it is defined, so it survives the
// redefinition below and yields six rows of either table.
#define USUAL_CLASSES(pr) USUAL_CLASS(1, pr) USUAL_CLASS(2, pr) USUAL_CLASS(3, pr) USUAL_CLASS(4, pr) \
	USUAL_CLASS(5, pr) USUAL_CLASS(6, pr)

const usb_device_id usb_storage_usb_ids[] = {
#include "drivers/usb/storage/unusual_devs.inc"
	USUAL_CLASSES(USB_PR_CB)
	USUAL_CLASSES(USB_PR_CBI)
	USUAL_CLASSES(USB_PR_BULK)
	{},
};
EXPORT_SYMBOL(usb_storage_usb_ids);
#undef UNUSUAL_DEV
#undef USUAL_CLASS

#define UNUSUAL_DEV(vid, pid, lo, hi, vendor, product, sc, pr, init, flags) \
	{.vendorName = vendor, .productName = product, .useProtocol = sc, .useTransport = pr, .initFunction = init},
#define USUAL_CLASS(sc, pr) \
	{.vendorName = nullptr, .productName = nullptr, .useProtocol = sc, .useTransport = pr, .initFunction = nullptr},

// Row n here must describe row n of usb_storage_usb_ids, because storage_probe turns the matched
// id's index into an index into this list. Add or reorder rows through the shared include or in
// both arrays alike.
const us_unusual_dev us_unusual_dev_list[] = {
#include "drivers/usb/storage/unusual_devs.inc"
	USUAL_CLASSES(USB_PR_CB)
	USUAL_CLASSES(USB_PR_CBI)
	USUAL_CLASSES(USB_PR_BULK)
	{},
};
EXPORT_SYMBOL(us_unusual_dev_list);

// The class rows give 3 * 6 = 18 and the terminator 1, leaving 269 from the include. Adding a
// device row means raising both counts; equal counts do not prove equal order.
static_assert(sizeof(usb_storage_usb_ids) / sizeof(usb_storage_usb_ids[0]) == 288);
static_assert(sizeof(us_unusual_dev_list) / sizeof(us_unusual_dev_list[0]) == 288);

struct ignore_entry {
	u16 vid, pid, bcdmin, bcdmax;
};
#define IGNORE_DEV(v, p, lo, hi) {v, p, lo, hi},
static const ignore_entry ignore_ids[] = {
#include "drivers/usb/storage/ignore_ids.inc"
	{0, 0, 0, 0},
};

extern "C" int usb_usual_ignore_device(usb_interface *intf)
{
	usb_device *udev = interface_to_usbdev(intf);
	u16 vid = udev->descriptor.idVendor, pid = udev->descriptor.idProduct, bcd = udev->descriptor.bcdDevice;
	// A zero vid ends the walk, so no real row may use it. Both revision bounds are inclusive: a
	// row for 0x0100 to 0x0200 catches 0x0200 but not 0x0201.
	for (const ignore_entry *p = ignore_ids; p->vid; ++p)
		if (p->vid == vid && p->pid == pid && p->bcdmin <= bcd && bcd <= p->bcdmax)
			return -ENXIO;
	return 0;
}
EXPORT_SYMBOL(usb_usual_ignore_device);
