// N-Trig pen and multi-touch digitizers: the digitizer usages become
// multi-touch axes, and the values of one contact are gathered from
// several usage events and sent as a whole at the contact's end.
#include "drivers/hid/hid-map.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Collects the values of one contact from separate usage events and sends them together. The
// mapping hooks announce both plain and multi-touch axes, and the usage table routes every usage
// to ntrig_event. That function stores coordinates, size and contact number in the ntrig_state of
// the device, and sends them when the closing vendor usage arrives. Reports without a contact
// number are sent as single-touch or pen events instead. The state is allocated before the device
// starts and freed after it stops.
#define ABS_MT_TOUCH_MAJOR 0x30
#define ABS_MT_TOUCH_MINOR 0x31
#define ABS_MT_ORIENTATION 0x34
#define ABS_MT_POSITION_X 0x35
#define ABS_MT_POSITION_Y 0x36
#define BTN_TOOL_PEN 0x140
#define BTN_TOOL_RUBBER 0x141
#define BTN_TOOL_DOUBLETAP 0x14d

namespace {
// One per device, kept as driver data and zeroed at allocation. Values stay from one event to the
// next, so a field holds the last one reported.
struct ntrig_state {
	s32 x, y, id, w, h;
	bool reading_a_point;
	bool found_contact_id;
	bool pen_active;
	bool finger_active;
	bool inverted;
};
}  // namespace

// Every usage of the device goes through the event filter.
static const hid_usage_id ntrig_grabbed_usages[] = {
	{HID_ANY_ID, HID_ANY_ID, HID_ANY_ID},
	{HID_TERMINATOR, HID_TERMINATOR, HID_TERMINATOR},
};

// Announces an absolute axis in addition to the one the usage is mapped to, with no fuzz or flat
// zone.
static void ntrig_set_axis(input_dev *input, unsigned code, int min, int max)
{
	input_set_bit(EV_ABS, input->ev_bits);
	input_set_bit(code, input->abs_bits);
	input_abs_setup_unshared(input, code, min, max, 0, 0);
}

extern "C" {

static int ntrig_input_mapping(hid_device *, hid_input *hi, hid_field *field, hid_usage *usage, u64 **bit, int *max)
{
	input_dev *input = hi->input;
	switch (usage->hid_code & HID_USAGE_PAGE) {
	case HID_UP_GENDESK:
		switch (usage->hid_code) {
		case HID_UP_GENDESK | 0x30:
			hid_map_usage(hi, usage, bit, max, EV_ABS, ABS_MT_POSITION_X);
			// X feeds two axes: the multi-touch position through the mapping and plain axis 0
			// through this call, for readers that know only a single pointer. Y does the same with
			// axis 1.
			ntrig_set_axis(input, 0, field->logical_minimum, field->logical_maximum);
			return 1;
		case HID_UP_GENDESK | 0x31:
			hid_map_usage(hi, usage, bit, max, EV_ABS, ABS_MT_POSITION_Y);
			ntrig_set_axis(input, 1, field->logical_minimum, field->logical_maximum);
			return 1;
		}
		return 0;
	case HID_UP_DIGITIZER:
		switch (usage->hid_code & HID_USAGE) {
		case 0x47:
			hid_map_usage_clear(hi, usage, bit, max, EV_KEY, BTN_TOOL_DOUBLETAP);
			return 1;
		case 0x48:
			hid_map_usage(hi, usage, bit, max, EV_ABS, ABS_MT_TOUCH_MAJOR);
			return 1;
		case 0x49:
			hid_map_usage(hi, usage, bit, max, EV_ABS, ABS_MT_TOUCH_MINOR);
			// No usage reports the orientation; ntrig_event derives it as 0 or 1 from width and
			// height.
			ntrig_set_axis(input, ABS_MT_ORIENTATION, 0, 1);
			return 1;
		}
		// These usages get no input code, but still reach ntrig_event, which takes the contact
		// number from 0x51. The vendor page below is dropped in the same way, and its usage
		// 0xff000002 ends a contact.
		if ((usage->hid_code & HID_USAGE) >= 0x51 && (usage->hid_code & HID_USAGE) <= 0x55)
			return -1;
		return 0;
	case 0xff000000:
		return -1;
	}
	return 0;
}

static int ntrig_input_mapped(hid_device *, hid_input *, hid_field *, hid_usage *usage, u64 **bit, int *)
{
	// Frees the code again so that the usages of several contacts can share it instead of being
	// moved to the next free code.
	if (*bit && (usage->type == EV_KEY || usage->type == EV_REL || usage->type == EV_ABS))
		input_clear_bit(usage->code, *bit);
	return 0;
}

// Interrupt context.
static int ntrig_event(hid_device *hid, hid_field *field, hid_usage *usage, s32 value)
{
	ntrig_state *nd = (ntrig_state *)hid_get_drvdata(hid);
	if (!field->input_owner)
		return 0;
	input_dev *input = field->input_owner->input;
	if (hid_claimed_report(hid) & HID_CLAIMED_INPUT) {
		switch (usage->hid_code) {
		case HID_UP_DIGITIZER | 0x32:
			// The low two bits of the application tell the tools apart: a pen, 0x0d0002, leaves 2,
			// and a touch screen, 0x0d0004, leaves 0.
			if (field->application & 0x3)
				nd->pen_active = value != 0;
			else
				nd->finger_active = value != 0;
			return 0;
		case HID_UP_DIGITIZER | 0x3c:
			nd->inverted = value != 0;
			return 0;
		case HID_UP_GENDESK | 0x30:
			nd->x = value;
			// X opens a point; without it the closing usage sends nothing.
			nd->reading_a_point = true;
			break;
		case HID_UP_GENDESK | 0x31:
			nd->y = value;
			break;
		case HID_UP_DIGITIZER | 0x51:
			nd->id = value;
			nd->found_contact_id = true;
			break;
		case HID_UP_DIGITIZER | 0x48:
			nd->w = value;
			break;
		case HID_UP_DIGITIZER | 0x49:
			nd->h = value;
			// No contact number since the last completed contact means single-touch data, which is
			// sent at once because no closing usage is awaited.
			if (!nd->found_contact_id) {
				if (nd->pen_active && nd->finger_active) {
					input_event(input, EV_KEY, BTN_TOOL_DOUBLETAP, 0);
					input_event(input, EV_KEY, BTN_TOOL_DOUBLETAP, 1);
				}
				input_event(input, EV_ABS, 0, nd->x);
				input_event(input, EV_ABS, 1, nd->y);
			}
			break;
		case HID_UP_DIGITIZER | 0x30:
			if (!nd->found_contact_id) {
				if (nd->pen_active && nd->finger_active) {
					unsigned tool = nd->inverted ? BTN_TOOL_RUBBER : BTN_TOOL_PEN;
					// The release before the press makes the input core pass on a new press even
					// if the tool was already down.
					input_event(input, EV_KEY, tool, 0);
					input_event(input, EV_KEY, tool, 1);
				}
				input_event(input, EV_ABS, 0, nd->x);
				input_event(input, EV_ABS, 1, nd->y);
				input_event(input, EV_ABS, ABS_PRESSURE, value);
			}
			break;
		case 0xff000002:
			if (value != 1 || !nd->reading_a_point)
				break;
			// Contact 0 also drives the plain axes, so single-pointer readers follow one finger.
			if (nd->id == 0) {
				input_event(input, EV_ABS, 0, nd->x);
				input_event(input, EV_ABS, 1, nd->y);
			}
			input_event(input, EV_ABS, ABS_MT_POSITION_X, nd->x);
			input_event(input, EV_ABS, ABS_MT_POSITION_Y, nd->y);
			// The larger side is sent as major. Width 30 and height 10 give orientation 1, major
			// 30, minor 10; swapped, they give orientation 0 and the same two lengths. Equal sides
			// count as 0.
			if (nd->w > nd->h) {
				input_event(input, EV_ABS, ABS_MT_ORIENTATION, 1);
				input_event(input, EV_ABS, ABS_MT_TOUCH_MAJOR, nd->w);
				input_event(input, EV_ABS, ABS_MT_TOUCH_MINOR, nd->h);
			} else {
				input_event(input, EV_ABS, ABS_MT_ORIENTATION, 0);
				input_event(input, EV_ABS, ABS_MT_TOUCH_MAJOR, nd->h);
				input_event(input, EV_ABS, ABS_MT_TOUCH_MINOR, nd->w);
			}
			// Closes this contact in the multi-touch stream, so it must follow all its axes. Both
			// flags are then cleared for the next contact.
			input_event(input, EV_SYN, SYN_MT_REPORT, 0);
			nd->reading_a_point = false;
			nd->found_contact_id = false;
			break;
		default:
			return 0;
		}
	}
	// Taken from the input path: hiddev still sees the usage.
	if ((hid_claimed_report(hid) & HID_CLAIMED_HIDDEV) && hid->hiddev_hid_event)
		hid->hiddev_hid_event(hid, field, usage, value);
	return 1;
}

static int ntrig_probe(hid_device *hdev, const hid_device_id *)
{
	ntrig_state *nd = (ntrig_state *)kzalloc(sizeof(*nd), GFP_KERNEL);
	if (!nd) {
		printk(KERN_ERR "%s %s: cannot allocate N-Trig data\n", HID_DRV_DEV(hdev));
		return -ENOMEM;
	}
	// Must be in place before the start, as ntrig_event uses the state without testing it for
	// null.
	hid_set_drvdata(hdev, nd);
	int ret = hid_parse_once(hdev);
	if (!ret)
		ret = hid_start_with_mask(hdev, HID_CONNECT_DEFAULT);
	if (ret) {
		hid_set_drvdata(hdev, nullptr);
		kfree(nd);
	}
	return ret;
}

static void ntrig_remove(hid_device *hdev)
{
	// Input is disconnected and the transport stopped before the state is freed; in the other
	// order an event could still use the freed memory.
	hid_disconnect(hdev);
	hdev->transport->stop(hdev);
	kfree(hid_get_drvdata(hdev));
	hid_set_drvdata(hdev, nullptr);
}

} // extern "C"

static const hid_device_id ntrig_devices[] = {
	{.bus = BUS_USB, .vendor = 0x1b96, .product = 0x0001, .driver_data = 1},
	{},
};

static hid_driver ntrig_driver = {
	.name = "ntrig",
	.id_table = ntrig_devices,
	.probe = ntrig_probe,
	.remove = ntrig_remove,
	.usage_table = ntrig_grabbed_usages,
	.event = ntrig_event,
	.input_mapping = ntrig_input_mapping,
	.input_mapped = ntrig_input_mapped,
};

extern "C" int __init ntrig_init(void)
{
	return __hid_register_driver(&ntrig_driver, nullptr, "hid_ntrig");
}
module_init(ntrig_init);
