// Monterey keyboards: the multimedia keys are declared on the button page.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"

extern "C" {

// Moves the multimedia keys to the consumer page in the raw descriptor, after which
// mr_input_mapping can give four of them their key codes.
static void mr_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	// 0x05, 0x09 is the usage page item for buttons; changing its data byte to 0x0c selects the
	// consumer page. Byte 30 is the last one touched, hence the size of 31.
	if (size >= 31 && rdesc[29] == 0x05 && rdesc[30] == 0x09) {
		printk(KERN_INFO "%s %s: fixing up button/consumer in HID report descriptor\n", HID_DRV_DEV(hdev));
		rdesc[30] = 0x0c;
	}
}

static int mr_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {{0x156, 421}, {0x157, 423}, {0x158, 425}, {0x15c, 128}};
	// The table holds only the low usage number, so other pages must be turned away first.
	if ((usage->hid_code & HID_USAGE_PAGE) != HID_UP_CONSUMER)
		return 0;
	return hid_map_key_table(hi, usage, bit, max, keys);
}

} // extern "C"

static const hid_device_id mr_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0566, .product = 0x3004},
	{},
};

static hid_driver mr_driver = {
	.name = "monterey",
	.id_table = mr_devices,
	.report_fixup = mr_report_fixup,
	.input_mapping = mr_input_mapping,
};

extern "C" int __init mr_init(void)
{
	return __hid_register_driver(&mr_driver, nullptr, "hid_monterey");
}
module_init(mr_init);
