#pragma once
// What the force-feedback HID drivers share: the device's first input
// device and the parse-and-start step of their probes.
#include "vorix/hid.h"
#include "vorix/input.h"
#include "vorix/printk.h"

// The input device of the first hid_input, or null.
static inline input_dev *hid_ff_first_input(hid_device *hdev)
{
	if (list_empty(&hdev->input_list))
		return nullptr;
	return list_first_entry(&hdev->input_list, hid_input, list)->input;
}

// Parses once and starts with mask; failures logged with (driver, device).
static inline int hid_ff_parse_and_start(hid_device *hdev, unsigned mask)
{
	int ret = 0;
	if (!(hdev->status & HID_STAT_PARSED)) {
		ret = hdev->transport->parse(hdev);
		if (ret) {
			printk(KERN_ERR "%s %s: parse failed\n", dev_driver_string(&hdev->dev), dev_name(&hdev->dev));
			return ret;
		}
		hdev->status |= HID_STAT_PARSED;
	}
	ret = hdev->transport->start(hdev);
	if (!ret) {
		ret = hid_connect(hdev, mask);
		if (ret)
			hdev->transport->stop(hdev);
	}
	if (ret)
		printk(KERN_ERR "%s %s: hw start failed\n", dev_driver_string(&hdev->dev), dev_name(&hdev->dev));
	return ret;
}
