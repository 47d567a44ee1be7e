// Cypress devices: bar-code readers whose usage minimum and maximum are
// swapped, and a mouse whose button 5 turns the wheel horizontal.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"

#define CP_RDESC_SWAPPED_MIN_MAX 0x01
#define CP_2WHEEL_MOUSE_HACK 0x02
#define CP_2WHEEL_MOUSE_HACK_ON 0x04

extern "C" {

static void cp_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	unsigned long quirks = (unsigned long)hid_get_drvdata(hdev);
	if (!(quirks & CP_RDESC_SWAPPED_MIN_MAX))
		return;
	for (unsigned i = 0; i + 4 < size; i++)
		if (rdesc[i] == 0x29 && rdesc[i + 2] == 0x19) {
			rdesc[i] = 0x19;
			rdesc[i + 2] = 0x29;
			u8 t = rdesc[i + 3];
			rdesc[i + 3] = rdesc[i + 1];
			rdesc[i + 1] = t;
		}
}

static int cp_input_mapped(hid_device *hdev, hid_input *, hid_field *, hid_usage *usage, u64 **bit, int *)
{
	unsigned long quirks = (unsigned long)hid_get_drvdata(hdev);
	if (!(quirks & CP_2WHEEL_MOUSE_HACK))
		return 0;
	if (usage->type == EV_REL && usage->code == REL_WHEEL && *bit)
		input_set_bit(REL_HWHEEL, *bit);
	if (usage->hid_code == 0x00090005)
		return -1;
	return 0;
}

// Interrupt context; the quirk word doubles as the button's state.
static int cp_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	unsigned long quirks = (unsigned long)hid_get_drvdata(hdev);
	input_dev *input = hid_event_input(hdev, field);
	if (!input || !usage->type || !(quirks & CP_2WHEEL_MOUSE_HACK))
		return 0;
	if (usage->hid_code == 0x00090005) {
		if (value)
			quirks |= CP_2WHEEL_MOUSE_HACK_ON;
		else
			quirks &= ~CP_2WHEEL_MOUSE_HACK_ON;
		hid_set_drvdata(hdev, (void *)quirks);
		return 1;
	}
	if (usage->code == REL_WHEEL && (quirks & CP_2WHEEL_MOUSE_HACK_ON)) {
		input_event(input, usage->type, REL_HWHEEL, value);
		return 1;
	}
	return 0;
}

static int cp_probe(hid_device *hdev, const hid_device_id *id)
{
	hid_set_drvdata(hdev, (void *)id->driver_data);
	return hid_parse_and_start(hdev, HID_CONNECT_DEFAULT);
}

} // extern "C"

static const hid_device_id cp_devices[] = {
	{.bus = BUS_USB, .vendor = 0x04b4, .product = 0xde61, .driver_data = CP_RDESC_SWAPPED_MIN_MAX},
	{.bus = BUS_USB, .vendor = 0x04b4, .product = 0xde64, .driver_data = CP_RDESC_SWAPPED_MIN_MAX},
	{.bus = BUS_USB, .vendor = 0x04b4, .product = 0xbca1, .driver_data = CP_RDESC_SWAPPED_MIN_MAX},
	{.bus = BUS_USB, .vendor = 0x04b4, .product = 0x0001, .driver_data = CP_2WHEEL_MOUSE_HACK},
	{},
};

static hid_driver cp_driver = {
	.name = "cypress",
	.id_table = cp_devices,
	.probe = cp_probe,
	.event = cp_event,
	.report_fixup = cp_report_fixup,
	.input_mapped = cp_input_mapped,
};

extern "C" int __init cp_init(void)
{
	return __hid_register_driver(&cp_driver, nullptr, "hid_cypress");
}
module_init(cp_init);
