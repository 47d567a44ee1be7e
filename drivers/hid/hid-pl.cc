// PantherLord and GreenAsia pads: two motors in one output report per
// input device, driven through the memoryless layer.
#include "drivers/hid/hid-ff-start.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

namespace {
struct plff_state {
	hid_report *report;
	s32 *strong;
	s32 *weak;
};

#define PL_NAME(h) dev_driver_string(&(h)->dev), dev_name(&(h)->dev)
} // namespace

extern "C" {

int hid_plff_play(input_dev *dev, void *data, ff_effect *effect)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	plff_state *plff = (plff_state *)data;
	if (effect->type != FF_RUMBLE)
		return 0;
	*plff->strong = (s32)((unsigned)effect->u.rumble.strong_magnitude * 0x7f / 0xffff);
	*plff->weak = (s32)((unsigned)effect->u.rumble.weak_magnitude * 0x7f / 0xffff);
	usbhid_submit_report(hid, plff->report, USB_DIR_OUT);
	return 0;
}

// Pairs the k-th input device with the k-th output report; a failure is
// logged and leaves the pad without force feedback, never unbound.
static void plff_init(hid_device *hid)
{
	list_head *report_list = &hid->report_sets[HID_OUTPUT_REPORT].report_list;
	if (list_empty(report_list)) {
		printk(KERN_ERR "%s %s: no output reports found\n", PL_NAME(hid));
		return;
	}
	list_head *report_ptr = report_list;
	hid_input *hidinput;
	list_for_each_entry(hidinput, &hid->input_list, list) {
		input_dev *dev = hidinput->input;
		report_ptr = report_ptr->next;
		if (report_ptr == report_list) {
			printk(KERN_ERR "%s %s: required output report is missing\n", PL_NAME(hid));
			return;
		}
		hid_report *report = list_entry(report_ptr, hid_report, list);
		if (report->field_count < 1) {
			printk(KERN_ERR "%s %s: no fields in the report\n", PL_NAME(hid));
			return;
		}
		s32 *strong, *weak;
		if (report->fields[0]->report_count >= 4) {
			report->fields[0]->values[0] = 0x00;
			report->fields[0]->values[1] = 0x00;
			strong = &report->fields[0]->values[2];
			weak = &report->fields[0]->values[3];
		} else if (report->field_count >= 4 && report->fields[0]->usage_count == 1 &&
			   report->fields[0]->usages[0].hid_code == (HID_UP_LED | 0x43) &&
			   report->fields[1]->report_count && report->fields[2]->report_count &&
			   report->fields[3]->report_count) {
			report->fields[0]->values[0] = 0x00;
			report->fields[1]->values[0] = 0x00;
			strong = &report->fields[2]->values[0];
			weak = &report->fields[3]->values[0];
		} else {
			printk(KERN_ERR "%s %s: not enough fields or values\n", PL_NAME(hid));
			return;
		}
		plff_state *plff = (plff_state *)kzalloc(sizeof(*plff), GFP_KERNEL);
		if (!plff)
			return;
		input_set_bit(FF_RUMBLE, dev->ff_bits);
		if (input_ff_create_memless(dev, plff, hid_plff_play)) {
			kfree(plff);
			return;
		}
		plff->report = report;
		plff->strong = strong;
		plff->weak = weak;
		*strong = 0x00;
		*weak = 0x00;
		usbhid_submit_report(hid, report, USB_DIR_OUT);
	}
	printk(KERN_INFO "%s %s: Force feedback for PantherLord/GreenAsia devices is active\n", PL_NAME(hid));
}

int pl_probe(hid_device *hdev, const hid_device_id *id)
{
	if (id->driver_data)
		hdev->quirks |= HID_QUIRK_INPUT_PER_REPORT;
	int ret = hid_ff_parse_and_start(hdev, HID_CONNECT_DEFAULT & ~HID_CONNECT_FF);
	if (ret)
		return ret;
	plff_init(hdev);
	return 0;
}

} // extern "C"

static const hid_device_id pl_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0810, .product = 0x0001, .driver_data = 1},
	{.bus = BUS_USB, .vendor = 0x0810, .product = 0x0002, .driver_data = 1},
	{.bus = BUS_USB, .vendor = 0x0e8f, .product = 0x0003, .driver_data = 0},
	{},
};

static hid_driver pl_driver = {
	.name = "pantherlord",
	.id_table = pl_devices,
	.probe = pl_probe,
};

static int __init pl_init(void)
{
	return __hid_register_driver(&pl_driver, nullptr, "hid_pl");
}
module_init(pl_init);
