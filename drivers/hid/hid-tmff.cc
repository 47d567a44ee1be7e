// ThrustMaster wheels and pads: one output field carries the force (two
// values), filled from the memoryless layer's combined effect.
#include "drivers/hid/hid-ff-start.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

#define THRUSTMASTER_USAGE_FF (HID_UP_GENDESK | 0xbb)

namespace {
struct tmff_state {
	hid_report *report;
	hid_field *ff_field;
};

constexpr short ff_rumble[] = {FF_RUMBLE, -1};
constexpr short ff_joystick[] = {FF_CONSTANT, -1};

#define TM_NAME(h) dev_driver_string(&(h)->dev), dev_name(&(h)->dev)

int tmff_scale_u16(unsigned in, int minimum, int maximum)
{
	int ret = (int)(in * (unsigned)(maximum - minimum) / 0xffff) + minimum;
	return ret < minimum ? minimum : ret > maximum ? maximum : ret;
}

int tmff_scale_s8(int in, int minimum, int maximum)
{
	int ret = ((in + 0x80) * (maximum - minimum)) / 0xff + minimum;
	return ret < minimum ? minimum : ret > maximum ? maximum : ret;
}
} // namespace

extern "C" {

int tmff_play(input_dev *dev, void *data, ff_effect *effect)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	tmff_state *tmff = (tmff_state *)data;
	hid_field *ff_field = tmff->ff_field;
	int min = ff_field->logical_minimum, max = ff_field->logical_maximum;
	switch (effect->type) {
	case FF_CONSTANT:
		ff_field->values[0] = tmff_scale_s8(effect->u.ramp.start_level, min, max);
		ff_field->values[1] = tmff_scale_s8(effect->u.ramp.end_level, min, max);
		if (hid_debug)
			printk(KERN_DEBUG "%s: (x, y)=(%04x, %04x)\n", "drivers/hid/hid-tmff", ff_field->values[0],
			       ff_field->values[1]);
		usbhid_submit_report(hid, tmff->report, USB_DIR_OUT);
		break;
	case FF_RUMBLE:
		ff_field->values[0] = tmff_scale_u16(effect->u.rumble.weak_magnitude, min, max);
		ff_field->values[1] = tmff_scale_u16(effect->u.rumble.strong_magnitude, min, max);
		if (hid_debug)
			printk(KERN_DEBUG "%s: (left,right)=(%08x, %08x)\n", "drivers/hid/hid-tmff", ff_field->values[0],
			       ff_field->values[1]);
		usbhid_submit_report(hid, tmff->report, USB_DIR_OUT);
		break;
	}
	return 0;
}

static void tmff_init(hid_device *hid, const short *ff_bits)
{
	input_dev *input_dev = hid_ff_first_input(hid);
	if (!input_dev)
		return;
	tmff_state *tmff = (tmff_state *)kzalloc(sizeof(*tmff), GFP_KERNEL);
	if (!tmff)
		return;
	hid_report *report;
	list_for_each_entry(report, &hid->report_sets[HID_OUTPUT_REPORT].report_list, list) {
		for (unsigned i = 0; i < report->field_count; i++) {
			hid_field *field = report->fields[i];
			if (field->usage_count < 1)
				continue;
			if (field->usages[0].hid_code != THRUSTMASTER_USAGE_FF) {
				printk(KERN_WARNING "%s %s: ignoring unknown output usage %08x\n", TM_NAME(hid),
				       field->usages[0].hid_code);
				continue;
			}
			if (field->report_count < 2) {
				printk(KERN_WARNING "%s %s: ignoring FF field with report_count < 2\n", TM_NAME(hid));
				continue;
			}
			if (field->logical_maximum == field->logical_minimum) {
				printk(KERN_WARNING "%s %s: ignoring FF field with logical_maximum == logical_minimum\n",
				       TM_NAME(hid));
				continue;
			}
			if (tmff->report && tmff->report != report) {
				printk(KERN_WARNING "%s %s: ignoring FF field in other report\n", TM_NAME(hid));
				continue;
			}
			if (tmff->ff_field && tmff->ff_field != field) {
				printk(KERN_WARNING "%s %s: ignoring duplicate FF field\n", TM_NAME(hid));
				continue;
			}
			tmff->report = report;
			tmff->ff_field = field;
			for (int j = 0; ff_bits[j] >= 0; j++)
				input_set_bit((unsigned)ff_bits[j], input_dev->ff_bits);
		}
	}
	if (!tmff->report) {
		printk(KERN_ERR "%s %s: can't find FF field in output reports\n", TM_NAME(hid));
		kfree(tmff);
		return;
	}
	if (input_ff_create_memless(input_dev, tmff, tmff_play)) {
		kfree(tmff);
		return;
	}
	printk(KERN_INFO "%s %s: force feedback for ThrustMaster devices is active\n", TM_NAME(hid));
}

int tm_probe(hid_device *hdev, const hid_device_id *id)
{
	int ret = hid_ff_parse_and_start(hdev, HID_CONNECT_DEFAULT & ~HID_CONNECT_FF);
	if (ret)
		return ret;
	tmff_init(hdev, (const short *)id->driver_data);
	return 0;
}

} // extern "C"

static const hid_device_id tm_devices[] = {
	{.bus = BUS_USB, .vendor = 0x044f, .product = 0xb300, .driver_data = (unsigned long)ff_rumble},
	{.bus = BUS_USB, .vendor = 0x044f, .product = 0xb304, .driver_data = (unsigned long)ff_rumble},
	{.bus = BUS_USB, .vendor = 0x044f, .product = 0xb323, .driver_data = (unsigned long)ff_rumble},
	{.bus = BUS_USB, .vendor = 0x044f, .product = 0xb324, .driver_data = (unsigned long)ff_rumble},
	{.bus = BUS_USB, .vendor = 0x044f, .product = 0xb651, .driver_data = (unsigned long)ff_rumble},
	{.bus = BUS_USB, .vendor = 0x044f, .product = 0xb654, .driver_data = (unsigned long)ff_joystick},
	{},
};

static hid_driver tm_driver = {
	.name = "thrustmaster",
	.id_table = tm_devices,
	.probe = tm_probe,
};

static int __init tm_init(void)
{
	return __hid_register_driver(&tm_driver, nullptr, "hid_tmff");
}
module_init(tm_init);
