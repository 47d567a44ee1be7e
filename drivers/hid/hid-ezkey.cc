// EZKey keyboards: a pointing stick with its own button and wheels on
// the consumer page, the horizontal one turned the wrong way round.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

extern "C" {

static int ez_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	if ((usage->hid_code & HID_USAGE_PAGE) != HID_UP_CONSUMER)
		return 0;
	switch (usage->hid_code & HID_USAGE) {
	case 0x230:
		hid_map_usage(hi, usage, bit, max, EV_KEY, 272);
		return 1;
	case 0x231:
		hid_map_usage(hi, usage, bit, max, EV_REL, REL_WHEEL);
		return 1;
	case 0x232:
		hid_map_usage(hi, usage, bit, max, EV_REL, REL_HWHEEL);
		return 1;
	}
	return 0;
}

// Interrupt context.
static int ez_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	input_dev *input = hid_event_input(hdev, field);
	if (!input || !usage->type)
		return 0;
	if (usage->type == EV_REL && usage->code == REL_HWHEEL) {
		input_event(input, usage->type, REL_WHEEL, -value);
		return 1;
	}
	return 0;
}

} // extern "C"

static const hid_device_id ez_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0518, .product = 0x0002},
	{},
};

static hid_driver ez_driver = {
	.name = "ezkey",
	.id_table = ez_devices,
	.event = ez_event,
	.input_mapping = ez_input_mapping,
};

extern "C" int __init ez_init(void)
{
	return __hid_register_driver(&ez_driver, nullptr, "hid_ezkey");
}
module_init(ez_init);
