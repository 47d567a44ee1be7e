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

// The probe's parse and start with the messages every HID device driver
// logs with (driver, device) on failure.
static inline int hid_ff_parse_and_start(hid_device *hdev, unsigned mask)
{
	int ret = hid_parse_once(hdev);
	if (ret) {
		printk(KERN_ERR "%s %s: parse failed\n", dev_driver_string(&hdev->dev), dev_name(&hdev->dev));
		return ret;
	}
	ret = hid_start_with_mask(hdev, mask);
	if (ret)
		printk(KERN_ERR "%s %s: hw start failed\n", dev_driver_string(&hdev->dev), dev_name(&hdev->dev));
	return ret;
}
