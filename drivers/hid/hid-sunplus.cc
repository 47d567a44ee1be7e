// Sunplus wireless desktops: a consumer range whose maximum is too low.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" {

static void sp_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	if (size >= 112 && rdesc[104] == 0x26 && rdesc[105] == 0x80 && rdesc[106] == 0x03) {
		printk(KERN_INFO "%s %s: fixing up Sunplus Wireless Desktop report descriptor\n", HID_DRV_DEV(hdev));
		rdesc[105] = rdesc[110] = 0x03;
		rdesc[106] = rdesc[111] = 0x21;
	}
}

static int sp_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {{0x2003, 418}, {0x2103, 419}};
	if ((usage->hid_code & HID_USAGE_PAGE) != HID_UP_CONSUMER)
		return 0;
	return hid_map_key_table(hi, usage, bit, max, keys);
}

} // extern "C"

static const hid_device_id sp_devices[] = {
	{.bus = BUS_USB, .vendor = 0x04fc, .product = 0x05d8},
	{},
};

static hid_driver sp_driver = {
	.name = "sunplus",
	.id_table = sp_devices,
	.report_fixup = sp_report_fixup,
	.input_mapping = sp_input_mapping,
};

extern "C" int __init sp_init(void)
{
	return __hid_register_driver(&sp_driver, nullptr, "hid_sunplus");
}
module_init(sp_init);
