// Force feedback for Logitech wheels and pads: the memoryless layer's
// combined effect becomes the values of the first output report.
#include "drivers/hid/hid-ff-start.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/printk.h"

namespace {
// Turns the effects of the memoryless layer into values of the device's first output report and
// submits it. lgff_init checks that report once, announces the effects the product can play and
// registers hid_lgff_play, plus hid_lgff_set_autocenter where the field is large enough. Both
// callbacks find the report again through the input device's driver data and write into the same
// value array, relying on the checks made at set-up.
struct dev_type {
	u16 vendor;
	u16 product;
	const short *ff;
};

// Each effect list ends with -1, which stops the loop in lgff_init.
constexpr short ff_rumble[] = {FF_RUMBLE, -1};
constexpr short ff_joystick[] = {FF_CONSTANT, -1};
constexpr short ff_joystick_ac[] = {FF_CONSTANT, FF_AUTOCENTER, -1};

constexpr dev_type devices[] = {
	{0x046d, 0xc211, ff_rumble},	  {0x046d, 0xc219, ff_rumble},	    {0x046d, 0xc283, ff_joystick},
	{0x046d, 0xc286, ff_joystick_ac}, {0x046d, 0xc293, ff_joystick},    {0x046d, 0xc294, ff_joystick_ac},
	{0x046d, 0xc295, ff_joystick},	  {0x046d, 0xca03, ff_joystick_ac},
};

// Does not test for an empty list. The callbacks may use it because lgff_init registers them only
// after finding an output report.
hid_report *first_output(hid_device *hid)
{
	return list_first_entry(&hid->report_sets[HID_OUTPUT_REPORT].report_list, hid_report, list);
}

// Keeps a value within one byte: -73 becomes 0 and 327 becomes 255.
int clamp_byte(int v) { return v < 0 ? 0 : v > 0xff ? 0xff : v; }
} // namespace

extern "C" {

// Under the input device's event_lock.
int hid_lgff_play(input_dev *dev, void *, ff_effect *effect)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	hid_report *report = first_output(hid);
	s32 *v = report->fields[0]->values;
	switch (effect->type) {
	case FF_CONSTANT: {
		// The memoryless layer hands over the x and y of a combined constant force in the ramp
		// levels. Adding 0x7f moves the signed level to a byte centred on 127: level 0 gives 127,
		// -127 gives 0 and 127 gives 254.
		int x = clamp_byte(effect->u.ramp.start_level + 0x7f);
		int y = clamp_byte(effect->u.ramp.end_level + 0x7f);
		if (hid_debug)
			printk(KERN_DEBUG "%s: (x, y)=(%04x, %04x)\n", "drivers/hid/hid-lgff", x, y);
		v[0] = 0x51;
		v[1] = 0x08;
		v[2] = x;
		v[3] = y;
		usbhid_submit_report(hid, report, USB_DIR_OUT);
		break;
	}
	case FF_RUMBLE: {
		unsigned left = effect->u.rumble.strong_magnitude, right = effect->u.rumble.weak_magnitude;
		v[0] = 0x42;
		v[1] = 0x00;
		// Scales 0-65535 down to 0-255, rounding down: 65535 gives 255, 32768 gives 127 and
		// anything below 257 gives 0. The largest product, 65535 * 255, still fits 32 bits.
		v[2] = (s32)(right * 255 / 65535);
		v[3] = (s32)(left * 255 / 65535);
		if (hid_debug)
			printk(KERN_DEBUG "%s: (left, right)=(%04x, %04x)\n", "drivers/hid/hid-lgff", v[2], v[3]);
		usbhid_submit_report(hid, report, USB_DIR_OUT);
		break;
	}
	}
	return 0;
}

void hid_lgff_set_autocenter(input_dev *dev, u16 magnitude)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	hid_report *report = first_output(hid);
	s32 *v = report->fields[0]->values;
	v[0] = 0xfe;
	v[1] = 0x0d;
	// Keeps the top four bits, so 0xffff gives 15 and anything below 0x1000 gives 0.
	v[2] = v[3] = magnitude >> 12;
	v[4] = 0x80;
	v[5] = 0x00;
	v[6] = 0x00;
	usbhid_submit_report(hid, report, USB_DIR_OUT);
}

// Process context, from the Logitech probe after a successful start.
int lgff_init(hid_device *hid)
{
	list_head *report_list = &hid->report_sets[HID_OUTPUT_REPORT].report_list;
	if (list_empty(report_list)) {
		printk(KERN_ERR "%s: No output report found\n", "drivers/hid/hid-lgff");
		return -1;
	}
	hid_report *report = list_first_entry(report_list, hid_report, list);
	if (!report->field_count || !report->fields[0]) {
		printk(KERN_ERR "%s: NULL field\n", "drivers/hid/hid-lgff");
		return -1;
	}
	// A play writes four values into the first field, autocenter seven:
	// a smaller field gets no force feedback rather than a write past it.
	if (report->fields[0]->report_count < 4) {
		printk(KERN_ERR "%s: NULL field\n", "drivers/hid/hid-lgff");
		return -1;
	}
	// The input device exists only after the device was started with its input side connected, so
	// this cannot run earlier in the probe.
	input_dev *dev = hid_ff_first_input(hid);
	if (!dev)
		return -1;
	// Products without a row in the table, such as 0xc299, are treated as joysticks with constant
	// force only.
	const short *ff = ff_joystick;
	for (const dev_type &d : devices)
		if (dev->id.vendor == d.vendor && dev->id.product == d.product) {
			ff = d.ff;
			break;
		}
	for (int i = 0; ff[i] >= 0; i++)
		input_set_bit((unsigned)ff[i], dev->ff_bits);
	int error = input_ff_create_memless(dev, nullptr, hid_lgff_play);
	if (error)
		return error;
	// dev->ff is touched only after the memoryless layer was created without error. The count is
	// tested again because autocenter writes seven values, while the earlier check guarantees
	// four.
	if (input_test_bit(FF_AUTOCENTER, dev->ff_bits) && report->fields[0]->report_count >= 7)
		dev->ff->set_autocenter = hid_lgff_set_autocenter;
	printk(KERN_INFO "%s: force feedback for Logitech devices is active\n", "drivers/hid/hid-lgff");
	return 0;
}

} // extern "C"
