// KYE mice: the side buttons are declared as eight-bit LED values.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"

extern "C" {

// Patches the raw descriptor in place before it is parsed, so that the core sees one-bit buttons
// where the device declares a single byte of LED values.
static void kye_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	static constexpr u8 page_range[] = {0x05, 0x08, 0x19, 0x08, 0x29, 0x0f};
	static constexpr u8 size_count[] = {0x75, 0x08, 0x95, 0x01};
	// Both byte patterns must match before anything is written. The last byte used is 74, hence a
	// size of at least 75.
	if (size >= 75 && !memcmp(rdesc + 61, page_range, sizeof(page_range)) &&
	    !memcmp(rdesc + 71, size_count, sizeof(size_count))) {
		printk(KERN_INFO "%s %s: fixing up Kye/Genius Ergo Mouse report descriptor\n", HID_DRV_DEV(hdev));
		// The page goes from LED (0x08) to button (0x09) and the usage range from 8-15 to 4-7.
		rdesc[62] = 0x09;
		rdesc[64] = 0x04;
		rdesc[66] = 0x07;
		// One value of eight bits becomes eight values of one bit. The field still fills eight
		// bits, so the fields after it do not move.
		rdesc[72] = 0x01;
		rdesc[74] = 0x08;
	}
}

} // extern "C"

static const hid_device_id kye_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0458, .product = 0x0087},
	{},
};

static hid_driver kye_driver = {
	.name = "kye",
	.id_table = kye_devices,
	.report_fixup = kye_report_fixup,
};

extern "C" int __init kye_init(void)
{
	return __hid_register_driver(&kye_driver, nullptr, "hid_kye");
}
module_init(kye_init);
