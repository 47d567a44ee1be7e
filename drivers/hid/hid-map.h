#pragma once
// What the HID device drivers share: taking a usage for a code of their
// own in input_mapping, the (driver, device) pair their messages start
// with, and the plain probe of the drivers that only pick a mask.
#include "drivers/hid/hid-ff-start.h"
#include "vorix/hid.h"
#include "vorix/input.h"

#define HID_DRV_DEV(h) dev_driver_string(&(h)->dev), dev_name(&(h)->dev)

// Hands out the bitmap and maximum of the type; the core then gives the
// usage its code, or the next free one.
static inline void hid_map_usage(hid_input *hi, hid_usage *usage, u64 **bit, int *max, unsigned type,
				 unsigned code)
{
	input_dev *input = hi->input;
	usage->type = (u8)type;
	usage->code = (u16)code;
	switch (type) {
	case EV_ABS:
		*bit = input->abs_bits;
		*max = ABS_MAX;
		break;
	case EV_REL:
		*bit = input->rel_bits;
		*max = REL_MAX;
		break;
	case EV_KEY:
		*bit = input->key_bits;
		*max = KEY_MAX;
		break;
	case EV_LED:
		*bit = input->led_bits;
		*max = LED_MAX;
		break;
	}
}

// As hid_map_usage, and the code is kept even if another usage took it.
static inline void hid_map_usage_clear(hid_input *hi, hid_usage *usage, u64 **bit, int *max, unsigned type,
				       unsigned code)
{
	hid_map_usage(hi, usage, bit, max, type, code);
	input_clear_bit(code, *bit);
}

// An event the driver may rewrite (the report path): the device's input
// is claimed and the field has an input device.
static inline input_dev *hid_event_input(hid_device *hdev, hid_field *field)
{
	if (!(hid_claimed_report(hdev) & HID_CLAIMED_INPUT) || !field->input_owner)
		return nullptr;
	return field->input_owner->input;
}

// One row of a driver's own key map: a usage identifier within a page.
struct hid_key_map {
	u16 usage;
	u16 key;
};

// Takes the usage for its key, keeping the code; 1 when the table has it.
template <size_t N>
static inline int hid_map_key_table(hid_input *hi, hid_usage *usage, u64 **bit, int *max,
				    const hid_key_map (&map)[N])
{
	for (const hid_key_map &m : map)
		if (m.usage == (usage->hid_code & HID_USAGE)) {
			hid_map_usage_clear(hi, usage, bit, max, EV_KEY, m.key);
			return 1;
		}
	return 0;
}

// Parse once and start with mask, logging the failures as every driver does.
static inline int hid_parse_and_start(hid_device *hdev, unsigned mask) { return hid_ff_parse_and_start(hdev, mask); }
