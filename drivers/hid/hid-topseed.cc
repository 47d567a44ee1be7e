// Topseed remotes: the media-centre keys on a vendor page.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

static int ts_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {
		{0x00d, 102}, {0x024, 139}, {0x025, 377}, {0x031, 392}, {0x032, 388}, {0x033, 363}, {0x047, 399},
		{0x048, 398}, {0x049, 400}, {0x04a, 401}, {0x04b, 371}, {0x04c, 368}, {0x04d, 370},
	};
	if ((usage->hid_code & HID_USAGE_PAGE) != 0xffbc0000)
		return 0;
	return hid_map_key_table(hi, usage, bit, max, keys);
}

} // extern "C"

static const hid_device_id ts_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0766, .product = 0x0204},
	{},
};

static hid_driver ts_driver = {
	.name = "topseed",
	.id_table = ts_devices,
	.input_mapping = ts_input_mapping,
};

extern "C" int __init ts_init(void)
{
	return __hid_register_driver(&ts_driver, nullptr, "hid_topseed");
}
module_init(ts_init);
