// Cherry keyboards: a consumer range declared too short, and the three
// programmable keys.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" {

// Called by hid_parse_report on the device's own copy, before any item is parsed. The patched
// pairs are little-endian: 0x3c 0x02 reads as 0x023c (572) and becomes 0x03ff (1023), which takes
// in usages 0x301 to 0x303 mapped below. The size test keeps byte 17 in bounds.
static void ch_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	if (size >= 18 && rdesc[11] == 0x3c && rdesc[12] == 0x02) {
		printk(KERN_INFO "%s %s: fixing up Cherry Cymotion report descriptor\n", HID_DRV_DEV(hdev));
		rdesc[11] = rdesc[16] = 0xff;
		rdesc[12] = rdesc[17] = 0x03;
	}
}

static int ch_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {{0x301, 148}, {0x302, 149}, {0x303, 202}};
	// The table is consulted for the consumer page alone; other pages return 0 at once.
	if ((usage->hid_code & HID_USAGE_PAGE) != HID_UP_CONSUMER)
		return 0;
	return hid_map_key_table(hi, usage, bit, max, keys);
}

} // extern "C"

static const hid_device_id ch_devices[] = {
	{.bus = BUS_USB, .vendor = 0x046a, .product = 0x0023},
	{},
};

static hid_driver ch_driver = {
	.name = "cherry",
	.id_table = ch_devices,
	.report_fixup = ch_report_fixup,
	.input_mapping = ch_input_mapping,
};

extern "C" int __init ch_init(void)
{
	return __hid_register_driver(&ch_driver, nullptr, "hid_cherry");
}
module_init(ch_init);
