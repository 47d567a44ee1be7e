// A4Tech two-wheel mice: the second wheel arrives either as button 7
// held during wheel motion or as a vendor usage after the wheel value.
#include "drivers/hid/hid-map.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Turns second-wheel motion into REL_HWHEEL events. a4_probe copies a device's quirk bits from the
// id table into its state, the mapping hook announces the extra axis, and a4_event then redirects
// wheel values by the state of button 7 or by the usage that follows them.
#define A4_2WHEEL_MOUSE_HACK_7 0x01
#define A4_2WHEEL_MOUSE_HACK_B8 0x02

namespace {
struct a4tech_state {
	unsigned long quirks;
	// Non-zero while button 7 is down; wheel values arriving meanwhile go out as REL_HWHEEL.
	s32 hwheel_active;
	s32 held_wheel;
};
}  // namespace

extern "C" {

static int a4_input_mapped(hid_device *hdev, hid_input *, hid_field *, hid_usage *usage, u64 **bit, int *)
{
	a4tech_state *a4 = (a4tech_state *)hid_get_drvdata(hdev);
	// a4_event sends REL_HWHEEL on its own account, so the axis is announced wherever REL_WHEEL
	// is.
	if (usage->type == EV_REL && usage->code == REL_WHEEL && *bit)
		input_set_bit(REL_HWHEEL, *bit);
	if ((a4->quirks & A4_2WHEEL_MOUSE_HACK_7) && usage->hid_code == 0x00090007)
		return -1;
	return 0;
}

// Interrupt context.
static int a4_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	a4tech_state *a4 = (a4tech_state *)hid_get_drvdata(hdev);
	input_dev *input = hid_event_input(hdev, field);
	if (!input || !usage->type)
		return 0;
	if (a4->quirks & A4_2WHEEL_MOUSE_HACK_B8) {
		if (usage->type == EV_REL && usage->code == REL_WHEEL) {
			// The direction is unknown until usage 0x000100b8 follows, so the value waits: -1
			// here, then 0x000100b8 with 1, goes out as REL_HWHEEL -1; with 0 it goes out as
			// REL_WHEEL -1.
			a4->held_wheel = value;
			return 1;
		}
		if (usage->hid_code == 0x000100b8) {
			input_event(input, EV_REL, value ? REL_HWHEEL : REL_WHEEL, a4->held_wheel);
			return 1;
		}
	}
	if ((a4->quirks & A4_2WHEEL_MOUSE_HACK_7) && usage->hid_code == 0x00090007) {
		a4->hwheel_active = value != 0;
		return 1;
	}
	if (usage->code == REL_WHEEL && a4->hwheel_active) {
		input_event(input, usage->type, REL_HWHEEL, value);
		return 1;
	}
	return 0;
}

static int a4_probe(hid_device *hdev, const hid_device_id *id)
{
	a4tech_state *a4 = (a4tech_state *)kzalloc(sizeof(*a4), GFP_KERNEL);
	if (!a4) {
		printk(KERN_ERR "%s %s: can't alloc device descriptor\n", HID_DRV_DEV(hdev));
		return -ENOMEM;
	}
	a4->quirks = id->driver_data;
	// Set before the device starts, because a4_event and a4_input_mapped use the state with no
	// null check.
	hid_set_drvdata(hdev, a4);
	int ret = hid_parse_and_start(hdev, HID_CONNECT_DEFAULT);
	if (ret) {
		hid_set_drvdata(hdev, nullptr);
		kfree(a4);
	}
	return ret;
}

static void a4_remove(hid_device *hdev)
{
	hid_disconnect(hdev);
	hdev->transport->stop(hdev);
	// Freed after reports are cut off and the transport is stopped, since a4_event reads the
	// state.
	kfree(hid_get_drvdata(hdev));
	hid_set_drvdata(hdev, nullptr);
}

} // extern "C"

// Both ids are also on hid_blacklist in hid-bus.cc, which keeps the generic driver from taking
// them.
static const hid_device_id a4_devices[] = {
	{.bus = BUS_USB, .vendor = 0x09da, .product = 0x0006, .driver_data = A4_2WHEEL_MOUSE_HACK_7},
	{.bus = BUS_USB, .vendor = 0x09da, .product = 0x000a, .driver_data = A4_2WHEEL_MOUSE_HACK_B8},
	{},
};

static hid_driver a4_driver = {
	.name = "a4tech",
	.id_table = a4_devices,
	.probe = a4_probe,
	.remove = a4_remove,
	.event = a4_event,
	.input_mapped = a4_input_mapped,
};

extern "C" int __init a4_init(void)
{
	return __hid_register_driver(&a4_driver, nullptr, "hid_a4tech");
}
module_init(a4_init);
