// Zeroplus pads: two motors in fields 2 and 3 of the first output report,
// driven through the memoryless layer.
#include "drivers/hid/hid-ff-start.h"
#include "drivers/hid/usbhid/usbhid.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

namespace {
struct zpff_state {
	hid_report *report;
};

#define ZP_NAME(h) dev_driver_string(&(h)->dev), dev_name(&(h)->dev)
} // namespace

extern "C" {

int zpff_play(input_dev *dev, void *data, ff_effect *effect)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	zpff_state *zpff = (zpff_state *)data;
	if (hid_debug)
		printk(KERN_DEBUG "%s: called with 0x%04x 0x%04x\n", "drivers/hid/hid-zpff",
		       effect->u.rumble.strong_magnitude, effect->u.rumble.weak_magnitude);
	s32 left = (s32)((unsigned)effect->u.rumble.strong_magnitude * 0x7f / 0xffff);
	s32 right = (s32)((unsigned)effect->u.rumble.weak_magnitude * 0x7f / 0xffff);
	zpff->report->fields[2]->values[0] = left;
	zpff->report->fields[3]->values[0] = right;
	if (hid_debug)
		printk(KERN_DEBUG "%s: running with 0x%02x 0x%02x\n", "drivers/hid/hid-zpff", left, right);
	usbhid_submit_report(hid, zpff->report, USB_DIR_OUT);
	return 0;
}

static void zpff_init(hid_device *hid)
{
	list_head *report_list = &hid->report_sets[HID_OUTPUT_REPORT].report_list;
	if (list_empty(report_list)) {
		printk(KERN_ERR "%s %s: no output report found\n", ZP_NAME(hid));
		return;
	}
	hid_report *report = list_first_entry(report_list, hid_report, list);
	if (report->field_count < 4) {
		printk(KERN_ERR "%s %s: not enough fields in report\n", ZP_NAME(hid));
		return;
	}
	for (unsigned i = 0; i < 4; i++)
		if (!report->fields[i]->report_count) {
			printk(KERN_ERR "%s %s: not enough fields in report\n", ZP_NAME(hid));
			return;
		}
	input_dev *dev = hid_ff_first_input(hid);
	if (!dev)
		return;
	zpff_state *zpff = (zpff_state *)kzalloc(sizeof(*zpff), GFP_KERNEL);
	if (!zpff)
		return;
	input_set_bit(FF_RUMBLE, dev->ff_bits);
	if (input_ff_create_memless(dev, zpff, zpff_play)) {
		kfree(zpff);
		return;
	}
	zpff->report = report;
	report->fields[0]->values[0] = 0x00;
	report->fields[1]->values[0] = 0x02;
	report->fields[2]->values[0] = 0x00;
	report->fields[3]->values[0] = 0x00;
	usbhid_submit_report(hid, report, USB_DIR_OUT);
	printk(KERN_INFO "%s %s: force feedback for Zeroplus based devices is active\n", ZP_NAME(hid));
}

int zp_probe(hid_device *hdev, const hid_device_id *)
{
	int ret = hid_ff_parse_and_start(hdev, HID_CONNECT_DEFAULT & ~HID_CONNECT_FF);
	if (ret)
		return ret;
	zpff_init(hdev);
	return 0;
}

} // extern "C"

static const hid_device_id zp_devices[] = {
	{.bus = BUS_USB, .vendor = 0x0c12, .product = 0x0005, .driver_data = 0},
	{.bus = BUS_USB, .vendor = 0x0c12, .product = 0x0030, .driver_data = 0},
	{},
};

static hid_driver zp_driver = {
	.name = "zeroplus",
	.id_table = zp_devices,
	.probe = zp_probe,
};

static int __init zp_init(void)
{
	return __hid_register_driver(&zp_driver, nullptr, "hid_zpff");
}
module_init(zp_init);
