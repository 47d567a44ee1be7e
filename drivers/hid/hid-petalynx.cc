// Petalynx remotes: two ranges end one key short, the colour keys are on
// a vendor page, and the device answers no report requests.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" {

// Widens two ranges in the raw descriptor before parsing, then maps vendor and consumer usages to
// keys. The probe only marks the device as answering no report requests and starts it.
static void petalynx_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	// All six bytes must match. 0x2a is a two-byte usage maximum of 0x00f5 and 0x26 a two-byte
	// logical maximum of 0x00f9.
	if (size >= 62 && rdesc[39] == 0x2a && rdesc[40] == 0xf5 && rdesc[41] == 0x00 && rdesc[59] == 0x26 &&
	    rdesc[60] == 0xf9 && rdesc[61] == 0x00) {
		printk(KERN_INFO "%s %s: fixing up Petalynx Maxter Remote report descriptor\n", HID_DRV_DEV(hdev));
		// Both limits become 0x00fa (250), the highest usage in consumer_keys, which the old
		// limits left out. The high bytes are already zero.
		rdesc[40] = 0xfa;
		rdesc[60] = 0xfa;
	}
}

static int petalynx_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map vendor_keys[] = {{0x05a, 388}, {0x05b, 398}, {0x05c, 399}, {0x05d, 400}, {0x05e, 401}};
	static constexpr hid_key_map consumer_keys[] = {{0x0f6, 407}, {0x0fa, 158}};
	// The page picks the table, since the rows hold only the low usage number.
	switch (usage->hid_code & HID_USAGE_PAGE) {
	case 0xffbc0000:
		return hid_map_key_table(hi, usage, bit, max, vendor_keys);
	case HID_UP_CONSUMER:
		return hid_map_key_table(hi, usage, bit, max, consumer_keys);
	}
	return 0;
}

static int petalynx_probe(hid_device *hdev, const hid_device_id *)
{
	// Set before the start, so that no report is requested while the device is being brought up.
	hdev->quirks |= HID_QUIRK_NO_GET_REPORT;
	return hid_parse_and_start(hdev, HID_CONNECT_DEFAULT);
}

} // extern "C"

static const hid_device_id petalynx_devices[] = {
	{.bus = BUS_USB, .vendor = 0x18b1, .product = 0x0037},
	{},
};

static hid_driver petalynx_driver = {
	.name = "petalynx",
	.id_table = petalynx_devices,
	.probe = petalynx_probe,
	.report_fixup = petalynx_report_fixup,
	.input_mapping = petalynx_input_mapping,
};

extern "C" int __init petalynx_init(void)
{
	return __hid_register_driver(&petalynx_driver, nullptr, "hid_petalynx");
}
module_init(petalynx_init);
