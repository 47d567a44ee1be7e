// Microsoft keyboards, receivers and presenters: a receiver descriptor
// with a stray usage range, vendor keys, and one vendor usage whose value
// says which of F14 to F18 is down.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"

// Applies per-product quirks to keyboards, a receiver and presenters. ms_probe stores the quirk
// word from the id row before parsing, and the other hooks read it through ms_quirks.
// ms_report_fixup repairs one descriptor, and ms_input_mapping gives vendor usages their keys. For
// usage 0xff05 it only prepares the capabilities, and ms_event later turns each value into a key
// press or release.
#define MS_HIDINPUT 0x01
#define MS_ERGONOMY 0x02
#define MS_PRESENTER 0x04
#define MS_RDESC 0x08
#define MS_NOGET 0x10

// Shared by every such keyboard: a release names the key last pressed on
// any of them.
static u16 last_key;

static unsigned long ms_quirks(hid_device *hdev) { return (unsigned long)hid_get_drvdata(hdev); }

extern "C" {

static void ms_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	// The exact length and both item bytes must match, as fixed offsets mean something only in
	// this one descriptor.
	if ((ms_quirks(hdev) & MS_RDESC) && size == 571 && rdesc[557] == 0x19 && rdesc[559] == 0x29) {
		printk(KERN_INFO "%s %s: fixing up Microsoft Wireless Receiver Model 1028 report descriptor\n",
		       HID_DRV_DEV(hdev));
		// Usage minimum and maximum (0x19, 0x29) become physical minimum and maximum (0x35, 0x45).
		// Both forms carry one data byte, so the layout stays the same and the stray range no
		// longer declares usages.
		rdesc[557] = 0x35;
		rdesc[559] = 0x45;
	}
}

static int ms_input_mapping(hid_device *hdev, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	unsigned long quirks = ms_quirks(hdev);
	input_dev *input = hi->input;
	if ((usage->hid_code & HID_USAGE_PAGE) != 0xff000000)
		return 0;
	if (quirks & MS_ERGONOMY) {
		switch (usage->hid_code & HID_USAGE) {
		case 0xfd06:
			hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 216);
			return 1;
		case 0xfd07:
			hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 169);
			return 1;
		case 0xff05:
			// The event filter sends F14 to F18 itself; the usage
			// keeps its type and gets no capability.
			input_set_bit(EV_REP, input->ev_bits);
			// Sets the type to EV_KEY, which ms_event needs: it skips usages without a type and
			// sends its keys with this one. Code 183 itself is left cleared in the key bitmap;
			// only 184 to 188 are announced.
			hid_map_usage_clear(hi, usage, bit, max, EV_KEY, 183);
			for (unsigned k = 184; k <= 188; k++)
				input_set_bit(k, input->key_bits);
			return 0;
		}
	}
	if (quirks & MS_PRESENTER) {
		static constexpr hid_key_map keys[] = {
			{0xfd08, 159}, {0xfd09, 158}, {0xfd0b, 164}, {0xfd0e, 206}, {0xfd0f, 207},
		};
		input_set_bit(EV_REP, input->ev_bits);
		return hid_map_key_table(hi, usage, bit, max, keys);
	}
	return 0;
}

// Interrupt context.
static int ms_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	input_dev *input = hid_event_input(hdev, field);
	// The full code is compared here, page 0xff000000 together with usage 0xff05. Everything else
	// goes on to the core.
	if (!input || !usage->type || !(ms_quirks(hdev) & MS_ERGONOMY) || usage->hid_code != 0xff00ff05)
		return 0;
	u16 key = 0;
	// Each key has a bit of its own, and a value that is not exactly one of these counts as a
	// release. For example, 0x04 sends 186 down, and a following 0x00 sends 186 up.
	switch (value) {
	case 0x01: key = 184; break;
	case 0x02: key = 185; break;
	case 0x04: key = 186; break;
	case 0x08: key = 187; break;
	case 0x10: key = 188; break;
	}
	if (key) {
		input_event(input, usage->type, key, 1);
		// Remembered because the release value does not say which key went up.
		WRITE_ONCE(last_key, key);
	} else {
		input_event(input, usage->type, READ_ONCE(last_key), 0);
	}
	return 1;
}

static int ms_probe(hid_device *hdev, const hid_device_id *id)
{
	unsigned long quirks = id->driver_data;
	// Set before the start, since the fixup and mapping hooks need the quirks while it runs.
	hid_set_drvdata(hdev, (void *)quirks);
	if (quirks & MS_NOGET)
		hdev->quirks |= HID_QUIRK_NO_GET_REPORT;
	return hid_parse_and_start(hdev, (quirks & MS_HIDINPUT) ? HID_CONNECT_DEFAULT | HID_CONNECT_HIDINPUT_FORCE
								: HID_CONNECT_DEFAULT);
}

} // extern "C"

static const hid_device_id ms_devices[] = {
	{.bus = BUS_USB, .vendor = 0x045e, .product = 0x003b, .driver_data = MS_HIDINPUT},
	{.bus = BUS_USB, .vendor = 0x045e, .product = 0x00db, .driver_data = MS_ERGONOMY},
	{.bus = BUS_USB, .vendor = 0x045e, .product = 0x00f9, .driver_data = MS_ERGONOMY | MS_RDESC},
	{.bus = BUS_USB, .vendor = 0x045e, .product = 0x0713, .driver_data = MS_PRESENTER},
	{.bus = BUS_USB, .vendor = 0x045e, .product = 0x009d, .driver_data = MS_NOGET},
	{.bus = BUS_BLUETOOTH, .vendor = 0x045e, .product = 0x0701, .driver_data = MS_PRESENTER},
	{},
};

static hid_driver ms_driver = {
	.name = "microsoft",
	.id_table = ms_devices,
	.probe = ms_probe,
	.event = ms_event,
	.report_fixup = ms_report_fixup,
	.input_mapping = ms_input_mapping,
};

extern "C" int __init ms_init(void)
{
	return __hid_register_driver(&ms_driver, nullptr, "hid_microsoft");
}
module_init(ms_init);
