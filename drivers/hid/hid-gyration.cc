// Gyration remotes: media keys on a vendor page, and a sleep button that
// reports only its press.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

static int gyration_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {
		{0x00d, 102}, {0x024, 389}, {0x025, 366}, {0x046, 226},
		{0x047, 391}, {0x048, 226}, {0x049, 212}, {0x04a, 393},
	};
	if ((usage->hid_code & HID_USAGE_PAGE) != 0xffbc0000)
		return 0;
	input_set_bit(EV_REP, hi->input->ev_bits);
	return hid_map_key_table(hi, usage, bit, max, keys);
}

// Interrupt context.
static int gyration_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32)
{
	input_dev *input = hid_event_input(hdev, field);
	if (!input)
		return 0;
	if ((usage->hid_code & HID_USAGE_PAGE) == HID_UP_GENDESK && (usage->hid_code & 0xff) == 0x82) {
		input_event(input, usage->type, usage->code, 1);
		input_sync(input);
		input_event(input, usage->type, usage->code, 0);
		input_sync(input);
		return 1;
	}
	return 0;
}

} // extern "C"

static const hid_device_id gyration_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0c16, .product = 0x0002},
	{.bus = BUS_USB, .vendor = 0x0c16, .product = 0x0003},
	{.bus = BUS_USB, .vendor = 0x0c16, .product = 0x0008},
	{},
};

static hid_driver gyration_driver = {
	.name = "gyration",
	.id_table = gyration_devices,
	.event = gyration_event,
	.input_mapping = gyration_input_mapping,
};

extern "C" int __init gyration_init(void)
{
	return __hid_register_driver(&gyration_driver, nullptr, "hid_gyration");
}
module_init(gyration_init);
