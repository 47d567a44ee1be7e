// Twinhan remotes: every button sends a keyboard usage that means
// something else; usages without a button are dropped.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

static int twinhan_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {
		{0x04, 388}, {0x06, 408}, {0x08, 365}, {0x0c, 168}, {0x0e, 362}, {0x0f, 395}, {0x10, 113},
		{0x11, 159}, {0x13, 210}, {0x17, 119}, {0x19, 364}, {0x1d, 375}, {0x1e, 513}, {0x1f, 514},
		{0x20, 515}, {0x21, 516}, {0x22, 517}, {0x23, 518}, {0x24, 519}, {0x25, 520}, {0x26, 521},
		{0x27, 512}, {0x28, 207}, {0x29, 223}, {0x2b, 15},  {0x3f, 356}, {0x4a, 167}, {0x4b, 402},
		{0x4d, 128}, {0x4e, 403}, {0x51, 114}, {0x52, 115},
	};
	if ((usage->hid_code & HID_USAGE_PAGE) != HID_UP_KEYBOARD)
		return 0;
	return hid_map_key_table(hi, usage, bit, max, keys) ? 1 : -1;
}

} // extern "C"

static const hid_device_id twinhan_devices[] = {
	{.bus = BUS_USB, .vendor = 0x6253, .product = 0x0100},
	{},
};

static hid_driver twinhan_driver = {
	.name = "twinhan",
	.id_table = twinhan_devices,
	.input_mapping = twinhan_input_mapping,
};

extern "C" int __init twinhan_init(void)
{
	return __hid_register_driver(&twinhan_driver, nullptr, "hid_twinhan");
}
module_init(twinhan_init);
