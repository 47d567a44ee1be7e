// Apple keyboards and mouse: the Fn key and what it makes of the function
// and arrow keys, the keypad overlay of older laptop keyboards, the ISO
// keyboards' swapped keys, the JIS keyboards' descriptor, and the mouse's
// axes and buttons.
#include "drivers/hid/hid-map.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

#undef MODULE_PARAM_PREFIX
// Makes the parameter below appear as hid_apple.fnmode.
#define MODULE_PARAM_PREFIX "hid_apple."

#define APPLE_RDESC_JIS 0x001
#define APPLE_HAS_FN 0x004
#define APPLE_HIDDEV 0x008
#define APPLE_ISO_KEYBOARD 0x010
#define APPLE_MIGHTYMOUSE 0x020
#define APPLE_INVERT_HWHEEL 0x040
#define APPLE_IGNORE_HIDINPUT 0x080
#define APPLE_NUMLOCK_EMULATION 0x100

// Marks rows that follow fnmode; rows without it need Fn held.
#define APPLE_FLAG_FKEY 0x01
#define KEY_FN 464

// 0: no translation; 1: special meanings unless Fn is held; 2: F1..F12
// unless Fn is held. Read at every key event.
static unsigned int fnmode = 1;
module_param(fnmode, uint, 0644);

namespace {
// One row of a translation table: key code from goes out as to. A row whose from is 0 ends the
// table, so code 0 itself cannot be translated.
struct apple_key_translation {
	u16 from;
	u16 to;
	u16 flags;
};

struct apple_state {
	unsigned long quirks;
	u32 fn_on;
	// One bit per key code whose press went out translated, so that the release is translated
	// alike even if Fn has changed in between. KEY_MAX + 1 has to be a multiple of 64, or the top
	// codes would have no word.
	u64 pressed_fn[(KEY_MAX + 1) / 64];
	u64 pressed_numlock[(KEY_MAX + 1) / 64];
};
}  // namespace

// Rows with flag 1 depend on fnmode, rows with 0 on Fn alone: with fnmode 1 and Fn up, 59 goes out
// as 224, while 103 stays 103 until Fn makes it 104.
static constexpr apple_key_translation apple_fn_keys[] = {
	{14, 111, 0},  {28, 110, 0},	 {59, 224, 1},	{60, 225, 1},  {61, 120, 1},  {62, 204, 1},  {63, 229, 1},
	{64, 230, 1},  {65, 165, 1},	 {66, 164, 1},	{67, 163, 1},  {68, 113, 1},  {87, 114, 1},  {88, 115, 1},
	{103, 104, 0}, {108, 109, 0}, {105, 102, 0}, {106, 107, 0}, {0, 0, 0},
};

static constexpr apple_key_translation powerbook_fn_keys[] = {
	{14, 111, 0}, {59, 224, 1},	{60, 225, 1},  {61, 113, 1},  {62, 114, 1},  {63, 115, 1},
	{64, 69, 1},  {65, 227, 1},	{66, 228, 1},  {67, 229, 1},  {68, 230, 1},  {103, 104, 0},
	{108, 109, 0}, {105, 102, 0}, {106, 107, 0}, {0, 0, 0},
};

static constexpr apple_key_translation macbookair_fn_keys[] = {
	{14, 111, 0},  {28, 110, 0},	 {59, 224, 1},	{60, 225, 1},  {61, 120, 1},  {62, 204, 1},
	{64, 165, 1},  {65, 164, 1},	 {66, 163, 1},	{67, 113, 1},  {68, 114, 1},  {87, 115, 1},
	{88, 161, 1},  {103, 104, 0}, {108, 109, 0}, {105, 102, 0}, {106, 107, 0}, {0, 0, 0},
};

// Used while the num lock LED is lit. hidinput_apple_event swallows codes missing here, so 96 and
// 14 are listed as themselves to get through.
static constexpr apple_key_translation powerbook_numlock_keys[] = {
	{36, 79, 0}, {37, 80, 0}, {38, 81, 0}, {22, 75, 0}, {23, 76, 0}, {24, 77, 0}, {8, 71, 0},
	{9, 72, 0},  {10, 73, 0}, {50, 82, 0}, {52, 83, 0}, {53, 78, 0}, {39, 74, 0}, {25, 55, 0},
	{12, 117, 0}, {11, 98, 0}, {64, 69, 0}, {96, 96, 0}, {14, 14, 0}, {0, 0, 0},
};

static constexpr apple_key_translation apple_iso_keyboard[] = {
	{41, 86, 0},
	{86, 41, 0},
	{0, 0, 0},
};

// Returns the first row for the code, or null. No length is passed, so the table must have its
// zero row.
static const apple_key_translation *apple_find_translation(const apple_key_translation *table, u16 from)
{
	for (const apple_key_translation *t = table; t->from; t++)
		if (t->from == from)
			return t;
	return nullptr;
}

// Sets or clears the code's bit for a press or a release.
static void apple_track(u64 *pressed, unsigned code, s32 value)
{
	if (value)
		input_set_bit(code, pressed);
	else
		input_clear_bit(code, pressed);
}

// Tries the Fn tables, the keypad overlay and the ISO swap in that order; the first that applies
// ends the search. Returns 1 when the event was sent or swallowed here, 0 when the key is left to
// the caller.
static int hidinput_apple_event(hid_device *hid, input_dev *input, hid_usage *usage, s32 value)
{
	apple_state *asc = (apple_state *)hid_get_drvdata(hid);
	if (usage->code == KEY_FN) {
		// Fn is followed even with fnmode 0, so the state is right if the mode is changed later.
		// Any non-zero value counts as held.
		asc->fn_on = !!value;
		input_event(input, usage->type, usage->code, value);
		return 1;
	}
	// Read once, so that a write to the parameter cannot change the mode halfway through this
	// event.
	unsigned mode = READ_ONCE(fnmode);
	if (mode) {
		const apple_key_translation *table;
		// This range lies inside 0x021d to 0x02ff, so it is tested first. Of the rest, 0x0220 gets
		// apple_fn_keys, while 0x021c and 0x030a get powerbook_fn_keys.
		if (hid->product >= 0x023f && hid->product <= 0x0244)
			table = macbookair_fn_keys;
		else if (hid->product < 0x021d || hid->product > 0x02ff)
			table = powerbook_fn_keys;
		else
			table = apple_fn_keys;
		const apple_key_translation *trans = apple_find_translation(table, usage->code);
		if (trans) {
			bool do_translate;
			// A key pressed as its translation must be released as such. With fnmode 1, 59 goes
			// down as 224; if Fn is pressed next, the release of 59 still sends 224, which would
			// otherwise stay down.
			if (input_test_bit(usage->code, asc->pressed_fn))
				do_translate = true;
			else if (trans->flags & APPLE_FLAG_FKEY)
				do_translate = (mode == 1 && !asc->fn_on) || (mode == 2 && asc->fn_on);
			else
				do_translate = asc->fn_on;
			if (do_translate) {
				apple_track(asc->pressed_fn, usage->code, value);
				input_event(input, usage->type, trans->to, value);
				return 1;
			}
		}
		// The LED decides for new presses; the bit keeps a release on the overlay when num lock
		// went off while the key was down.
		if ((asc->quirks & APPLE_NUMLOCK_EMULATION) &&
		    (input_test_bit(usage->code, asc->pressed_numlock) || input_test_bit(LED_NUML, input->led_state))) {
			trans = apple_find_translation(powerbook_numlock_keys, usage->code);
			if (trans) {
				apple_track(asc->pressed_numlock, usage->code, value);
				input_event(input, usage->type, trans->to, value);
			}
			// Also reached when no row was found: that key yields no event while num lock is on.
			return 1;
		}
	}
	// Stands outside the fnmode test, so the swap works with translation turned off as well.
	if (asc->quirks & APPLE_ISO_KEYBOARD) {
		const apple_key_translation *trans = apple_find_translation(apple_iso_keyboard, usage->code);
		if (trans) {
			input_event(input, usage->type, trans->to, value);
			return 1;
		}
	}
	return 0;
}

// Translated codes may have no usage of their own, so the targets of the tables listed here are
// entered in the key bitmap by hand.
static void apple_setup_input(input_dev *input)
{
	input_set_bit(69, input->key_bits);
	static const apple_key_translation *const tables[] = {apple_fn_keys, powerbook_fn_keys, powerbook_numlock_keys,
								      apple_iso_keyboard};
	for (const apple_key_translation *table : tables)
		for (const apple_key_translation *t = table; t->from; t++)
			input_set_bit(t->to, input->key_bits);
}

extern "C" {

// Interrupt context.
static int apple_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	apple_state *asc = (apple_state *)hid_get_drvdata(hdev);
	input_dev *input = hid_event_input(hdev, field);
	if (!input || !usage->type)
		return 0;
	if ((asc->quirks & APPLE_INVERT_HWHEEL) && usage->code == REL_HWHEEL) {
		input_event(input, usage->type, usage->code, -value);
		return 1;
	}
	if ((asc->quirks & APPLE_HAS_FN) && hidinput_apple_event(hdev, input, usage, value))
		return 1;
	return 0;
}

static void apple_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	apple_state *asc = (apple_state *)hid_get_drvdata(hdev);
	// The size test comes before bytes 53 and 59 are read. Both must hold 0x65, so a descriptor
	// laid out otherwise is left as it is.
	if (asc && (asc->quirks & APPLE_RDESC_JIS) && size >= 60 && rdesc[53] == 0x65 && rdesc[59] == 0x65) {
		printk(KERN_INFO "%s %s: fixing up MacBook JIS keyboard report descriptor\n", HID_DRV_DEV(hdev));
		rdesc[53] = rdesc[59] = 0xe7;
	}
}

static int apple_input_mapping(hid_device *, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	// Maps the Fn key whatever the quirks say. The extra key codes are announced from here, so a
	// device without this usage does not get them.
	if (usage->hid_code != 0x00ff0003)
		return 0;
	input_set_bit(EV_REP, hi->input->ev_bits);
	hid_map_usage_clear(hi, usage, bit, max, EV_KEY, KEY_FN);
	apple_setup_input(hi->input);
	return 1;
}

static int apple_input_mapped(hid_device *hdev, hid_input *hi, hid_field *, hid_usage *usage, u64 **bit, int *max)
{
	apple_state *asc = (apple_state *)hid_get_drvdata(hdev);
	if (!(asc->quirks & APPLE_MIGHTYMOUSE))
		return 0;
	// Works on the type and code already mapped. The else chain matters: separate tests would turn
	// 0x101 into 0x102 and straight back.
	if (usage->hid_code == 0x00010032)
		hid_map_usage(hi, usage, bit, max, EV_REL, REL_HWHEEL);
	else if (usage->type == EV_KEY && usage->code == 0x101)
		hid_map_usage(hi, usage, bit, max, EV_KEY, 0x102);
	else if (usage->type == EV_KEY && usage->code == 0x102)
		hid_map_usage(hi, usage, bit, max, EV_KEY, 0x101);
	return 0;
}

static int apple_probe(hid_device *hdev, const hid_device_id *id)
{
	apple_state *asc = (apple_state *)kzalloc(sizeof(*asc), GFP_KERNEL);
	if (!asc) {
		printk(KERN_ERR "%s %s: can't alloc apple descriptor\n", HID_DRV_DEV(hdev));
		return -ENOMEM;
	}
	asc->quirks = id->driver_data;
	// Stored before parsing and starting, since the fixup, mapping and event hooks look it up.
	hid_set_drvdata(hdev, asc);
	unsigned mask = (asc->quirks & APPLE_HIDDEV) ? HID_CONNECT_DEFAULT | HID_CONNECT_HIDDEV_FORCE : HID_CONNECT_DEFAULT;
	// Without this bit hid_connect skips hidinput_connect, which leaves hiddev and hidraw to claim
	// the device.
	if (asc->quirks & APPLE_IGNORE_HIDINPUT)
		mask &= ~HID_CONNECT_HIDINPUT;
	int ret = hid_parse_and_start(hdev, mask);
	if (ret) {
		hid_set_drvdata(hdev, nullptr);
		kfree(asc);
	}
	return ret;
}

static void apple_remove(hid_device *hdev)
{
	hid_disconnect(hdev);
	hdev->transport->stop(hdev);
	// Freed after hid_disconnect has waited for running reports and the transport has stopped,
	// because apple_event uses it in interrupt context.
	kfree(hid_get_drvdata(hdev));
	hid_set_drvdata(hdev, nullptr);
}

} // extern "C"

#define APPLE_USB(p, q) {.bus = BUS_USB, .vendor = 0x05ac, .product = (p), .driver_data = (q)}
#define APPLE_BT(p, q) {.bus = BUS_BLUETOOTH, .vendor = 0x05ac, .product = (p), .driver_data = (q)}
#define APPLE_FN_NUM (APPLE_NUMLOCK_EMULATION | APPLE_HAS_FN)

// hid_match_id takes the first match and stops at the empty entry's zero bus. A new id also needs
// a row in hid_blacklist, or the generic driver may bind the device instead.
static const hid_device_id apple_devices[] = {
	APPLE_USB(0x8241, APPLE_HIDDEV | APPLE_IGNORE_HIDINPUT),
	APPLE_USB(0x8242, APPLE_HIDDEV | APPLE_IGNORE_HIDINPUT),
	APPLE_USB(0x0304, APPLE_MIGHTYMOUSE | APPLE_INVERT_HWHEEL),
	APPLE_USB(0x020e, APPLE_FN_NUM), APPLE_USB(0x020f, APPLE_FN_NUM), APPLE_USB(0x0214, APPLE_FN_NUM),
	APPLE_USB(0x0215, APPLE_FN_NUM | APPLE_ISO_KEYBOARD), APPLE_USB(0x0216, APPLE_FN_NUM),
	APPLE_USB(0x0217, APPLE_FN_NUM), APPLE_USB(0x0218, APPLE_FN_NUM | APPLE_ISO_KEYBOARD),
	APPLE_USB(0x0219, APPLE_FN_NUM | APPLE_RDESC_JIS), APPLE_USB(0x021a, APPLE_FN_NUM),
	APPLE_USB(0x021b, APPLE_FN_NUM | APPLE_ISO_KEYBOARD), APPLE_USB(0x021c, APPLE_FN_NUM | APPLE_RDESC_JIS),
	APPLE_USB(0x021d, APPLE_HAS_FN), APPLE_USB(0x021e, APPLE_HAS_FN | APPLE_ISO_KEYBOARD),
	APPLE_USB(0x021f, APPLE_HAS_FN), APPLE_USB(0x0220, APPLE_HAS_FN),
	APPLE_USB(0x0221, APPLE_HAS_FN | APPLE_ISO_KEYBOARD), APPLE_USB(0x0222, APPLE_HAS_FN),
	APPLE_USB(0x0223, APPLE_HAS_FN), APPLE_USB(0x0224, APPLE_HAS_FN | APPLE_ISO_KEYBOARD),
	APPLE_USB(0x0225, APPLE_HAS_FN | APPLE_RDESC_JIS), APPLE_USB(0x0229, APPLE_FN_NUM),
	APPLE_USB(0x022a, APPLE_FN_NUM), APPLE_USB(0x022b, APPLE_FN_NUM | APPLE_RDESC_JIS),
	APPLE_BT(0x022c, APPLE_FN_NUM), APPLE_BT(0x022d, APPLE_FN_NUM | APPLE_ISO_KEYBOARD),
	APPLE_BT(0x022e, APPLE_FN_NUM), APPLE_USB(0x0230, APPLE_HAS_FN),
	APPLE_USB(0x0231, APPLE_HAS_FN | APPLE_ISO_KEYBOARD), APPLE_USB(0x0232, APPLE_HAS_FN | APPLE_RDESC_JIS),
	APPLE_USB(0x0236, APPLE_HAS_FN), APPLE_USB(0x0237, APPLE_HAS_FN | APPLE_ISO_KEYBOARD),
	APPLE_USB(0x0238, APPLE_HAS_FN | APPLE_RDESC_JIS), APPLE_BT(0x0239, APPLE_FN_NUM),
	APPLE_BT(0x023a, APPLE_FN_NUM | APPLE_ISO_KEYBOARD), APPLE_BT(0x023b, APPLE_FN_NUM),
	APPLE_USB(0x023f, APPLE_HAS_FN), APPLE_USB(0x0240, APPLE_HAS_FN | APPLE_ISO_KEYBOARD),
	APPLE_USB(0x0241, APPLE_HAS_FN | APPLE_RDESC_JIS), APPLE_USB(0x0242, APPLE_HAS_FN),
	APPLE_USB(0x0243, APPLE_HAS_FN | APPLE_ISO_KEYBOARD), APPLE_USB(0x0244, APPLE_HAS_FN | APPLE_RDESC_JIS),
	APPLE_USB(0x030a, APPLE_FN_NUM), APPLE_USB(0x030b, APPLE_FN_NUM),
	{},
};

static hid_driver apple_driver = {
	.name = "apple",
	.id_table = apple_devices,
	.probe = apple_probe,
	.remove = apple_remove,
	.event = apple_event,
	.report_fixup = apple_report_fixup,
	.input_mapping = apple_input_mapping,
	.input_mapped = apple_input_mapped,
};

extern "C" int __init apple_init(void)
{
	int ret = __hid_register_driver(&apple_driver, nullptr, "hid_apple");
	if (ret)
		printk(KERN_ERR "can't register apple driver\n");
	return ret;
}
module_init(apple_init);
