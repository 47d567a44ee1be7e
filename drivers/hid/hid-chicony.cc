// Chicony keyboards: the vendor page carries eleven extra buttons.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

static int chicony_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {
		{0xff01, 257}, {0xff02, 258}, {0xff03, 259}, {0xff04, 260}, {0xff05, 261}, {0xff06, 262},
		{0xff07, 263}, {0xff08, 264}, {0xff09, 265}, {0xff0a, 304}, {0xff0b, 305},
	};
	// The page is the upper half of the usage code, so 0xff00ff01 passes this test and 0xff01 is
	// the part listed in the table.
	if ((usage->hid_code & HID_USAGE_PAGE) != 0xff000000)
		return 0;
	// Comes after the page test, so a device without vendor-page usages does not get key repeat
	// from here; one vendor-page usage is enough, listed or not.
	input_set_bit(EV_REP, hi->input->ev_bits);
	return hid_map_key_table(hi, usage, bit, max, keys);
}

} // extern "C"

static const hid_device_id chicony_devices[] = {
	{.bus = BUS_USB, .vendor = 0x04f2, .product = 0x0418},
	{},
};

static hid_driver chicony_driver = {
	.name = "chicony",
	.id_table = chicony_devices,
	.input_mapping = chicony_input_mapping,
};

extern "C" int __init chicony_init(void)
{
	return __hid_register_driver(&chicony_driver, nullptr, "hid_chicony");
}
module_init(chicony_init);
