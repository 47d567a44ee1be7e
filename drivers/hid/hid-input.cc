// HID usages as input events: the mapping of every usage to an event type
// and code when a device connects, the translation of usage events, the
// end-of-report synchronisation and the scancode-to-keycode table.
#include "vorix/hid.h"
#include "vorix/errno.h"
#include "vorix/input.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

#define dbg_hid(fmt, ...)                                                                   \
	do {                                                                                \
		if (hid_debug)                                                              \
			printk(KERN_DEBUG "%s: " fmt "\n", "drivers/hid/hid-input", ##__VA_ARGS__); \
	} while (0)

const unsigned char hid_keyboard[256] = {
	0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,
	50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,
	4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,
	27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,
	65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,
	105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,
	72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
	191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
	115, 114, 240, 240, 240, 121, 240, 89,  93,  124, 92,  94,  95,  240, 240, 240,
	122, 123, 90,  91,  85,  240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	29,  42,  56,  125, 97,  54,  100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
	150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240,
};

static constexpr struct {
	s8 x, y;
} hid_hat_to_axis[] = {{0, 0}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};

// Consumer-page usages with a key of their own.
static constexpr struct {
	u16 usage, key;
} hid_consumer_keys[] = {
	{0x034, 142}, {0x036, 256}, {0x040, 139}, {0x045, 385}, {0x083, 405}, {0x088, 376}, {0x089, 377},
	{0x08a, 150}, {0x08b, 389}, {0x08c, 169}, {0x08d, 362}, {0x08e, 416}, {0x08f, 417}, {0x090, 396},
	{0x091, 383}, {0x092, 379}, {0x093, 386}, {0x094, 174}, {0x095, 138}, {0x096, 384}, {0x097, 378},
	{0x098, 381}, {0x09a, 366}, {0x09c, 402}, {0x09d, 403}, {0x0a0, 380}, {0x0b0, 207}, {0x0b1, 119},
	{0x0b2, 167}, {0x0b3, 208}, {0x0b4, 168}, {0x0b5, 163}, {0x0b6, 165}, {0x0b7, 166}, {0x0b8, 161},
	{0x0bc, 439}, {0x0cd, 164}, {0x0e2, 113}, {0x0e5, 209}, {0x0e9, 115}, {0x0ea, 114}, {0x182, 156},
	{0x183, 171}, {0x184, 421}, {0x185, 422}, {0x186, 423}, {0x187, 424}, {0x188, 425}, {0x189, 426},
	{0x18a, 155}, {0x18b, 427}, {0x18c, 428}, {0x18d, 429}, {0x18e, 397}, {0x191, 219}, {0x192, 140},
	{0x194, 144}, {0x196, 150}, {0x19c, 433}, {0x19e, 152}, {0x1a6, 138}, {0x1a7, 235}, {0x1ab, 432},
	{0x1b6, 226}, {0x1b7, 213}, {0x1bc, 430}, {0x1bd, 358}, {0x201, 181}, {0x202, 134}, {0x203, 206},
	{0x204, 174}, {0x207, 234}, {0x208, 210}, {0x209, 130}, {0x21a, 131}, {0x21b, 133}, {0x21c, 137},
	{0x21d, 135}, {0x21f, 136}, {0x221, 217}, {0x222, 354}, {0x223, 172}, {0x224, 158}, {0x225, 159},
	{0x226, 128}, {0x227, 173}, {0x22a, 156}, {0x22d, 418}, {0x22e, 419}, {0x22f, 420}, {0x233, 177},
	{0x234, 178}, {0x25f, 223}, {0x279, 182}, {0x289, 232}, {0x28b, 233}, {0x28c, 231},
};

static constexpr struct {
	u16 usage, key;
} hid_vendor_ff7f_keys[] = {
	{0x021, 210}, {0x070, 211}, {0x071, 212}, {0x072, 213}, {0x073, 214}, {0x080, 215},
	{0x081, 216}, {0x082, 217}, {0x083, 218}, {0x084, 219}, {0x085, 220}, {0x086, 221},
};

static constexpr struct {
	u16 usage, led;
} hid_leds[] = {{0x01, 0}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 4}, {0x27, 5},
		{0x4c, 6}, {0x09, 7}, {0x4b, 8}, {0x19, 9}, {0x4d, 10}};

#define ABS_HAT0X 0x10
#define ABS_VOLUME 0x20
#define ABS_MISC 0x28
#define REL_MISC 0x09
#define LED_MISC 0x08
#define KEY_UNKNOWN 240
#define KEY_VOLUMEUP 115
#define KEY_VOLUMEDOWN 114
#define BTN_TOOL_PEN 0x140
#define BTN_TOOL_RUBBER 0x141
#define BTN_TOOL_MOUSE 0x146

static void hid_input_probe_abs(input_dev *input, unsigned code, int min, int max, int fuzz, int flat)
{
	input_abs_setup_unshared(input, code, min, max, fuzz, flat);
}

static bool application_is(u32 app, unsigned *base)
{
	switch (app) {
	case HID_GD_MOUSE:
	case HID_GD_POINTER:
		*base = 0x110;
		return true;
	case HID_GD_JOYSTICK:
		*base = 0x120;
		return true;
	case HID_GD_GAMEPAD:
		*base = 0x130;
		return true;
	}
	return false;
}

namespace {
enum class map_result { take, take_clear, ignore, unknown };
}

// The default mapping of one usage: its type, code and what to do.
static map_result hid_default_mapping(hid_device *dev, input_dev *input, hid_field *field, hid_usage *usage,
				      unsigned *type, unsigned *code)
{
	u32 page = usage->hid_code & HID_USAGE_PAGE, id = usage->hid_code & HID_USAGE;
	bool rel = field->flags & HID_MAIN_ITEM_RELATIVE;
	auto key = [&](unsigned c, map_result r) {
		*type = EV_KEY;
		*code = c;
		return r;
	};
	auto abs = [&](unsigned c, map_result r) {
		*type = EV_ABS;
		*code = c;
		return r;
	};
	if (field->report_type == HID_OUTPUT_REPORT && page != HID_UP_LED)
		return map_result::ignore;
	switch (page >> 16) {
	case 0x00:
		return map_result::ignore;
	case 0x07:
		input_set_bit(EV_REP, input->ev_bits);
		if (id < 256)
			return hid_keyboard[id] ? key(hid_keyboard[id], map_result::take_clear) : map_result::ignore;
		return key(KEY_UNKNOWN, map_result::take);
	case 0x09: {
		unsigned base;
		if (!application_is(field->application, &base) && !application_is(field->physical, &base))
			base = BTN_0;
		return key(((usage->hid_code - 1) & 0xf) + base, map_result::take);
	}
	case 0x02:
		switch (id) {
		case 0xba: return abs(7, map_result::take);
		case 0xbb: return abs(6, map_result::take);
		case 0xc4: return abs(9, map_result::take);
		case 0xc5: return abs(10, map_result::take);
		case 0xc8: return abs(8, map_result::take);
		}
		return map_result::ignore;
	case 0x01:
		if ((id & 0xf0) == 0x80) {
			switch (id & 0xf) {
			case 1: return key(116, map_result::take_clear);
			case 2: return key(142, map_result::take_clear);
			case 3: return key(143, map_result::take_clear);
			}
			return map_result::unknown;
		}
		if ((id & 0xf0) == 0x90) {
			static constexpr s8 dirs[] = {1, 5, 3, 7};
			if (id > 0x93)
				return map_result::unknown;
			usage->hat_direction = dirs[id - 0x90];
			if (field->dpad_code) {
				*type = EV_ABS;
				*code = field->dpad_code;
				usage->type = EV_ABS;
				usage->code = field->dpad_code;
				return map_result::ignore;  // mapped, no capability of its own
			}
			return abs(ABS_HAT0X, map_result::take);
		}
		if (id >= 0x30 && id <= 0x38) {
			*type = rel ? EV_REL : EV_ABS;
			*code = id & 0xf;
			return map_result::take;
		}
		if (id == 0x39) {
			usage->hat_min = (s8)field->logical_minimum;
			usage->hat_max = (s8)field->logical_maximum;
			return abs(ABS_HAT0X, map_result::take);
		}
		if (id == 0x3d)
			return key(315, map_result::take_clear);
		if (id == 0x3e)
			return key(314, map_result::take_clear);
		return map_result::unknown;
	case 0x08:
		for (auto &l : hid_leds)
			if (l.usage == id) {
				*type = EV_LED;
				*code = l.led;
				return map_result::take;
			}
		return map_result::ignore;
	case 0x0d:
		switch (id & 0xff) {
		case 0x30:
			if (!input_test_bit(BTN_TOUCH, input->key_bits)) {
				dev->quirks |= HID_QUIRK_TOUCH_FROM_PRESSURE;
				input_set_bit(EV_KEY, input->ev_bits);
				input_set_bit(BTN_TOUCH, input->key_bits);
			}
			return abs(ABS_PRESSURE, map_result::take_clear);
		case 0x32:
			switch (field->physical & 0xff) {
			case 0x21: return key(BTN_TOOL_MOUSE, map_result::take);
			case 0x22: return key(BTN_TOOL_FINGER, map_result::take);
			}
			return key(BTN_TOOL_PEN, map_result::take);
		case 0x3c:
			return key(BTN_TOOL_RUBBER, map_result::take_clear);
		case 0x33:
		case 0x42:
		case 0x43:
			dev->quirks &= ~HID_QUIRK_TOUCH_FROM_PRESSURE;
			return key(BTN_TOUCH, map_result::take_clear);
		case 0x44:
			return key(BTN_STYLUS, map_result::take_clear);
		}
		return map_result::unknown;
	case 0x0c:
		if (id == 0)
			return map_result::ignore;
		if (id == 0x0e0)
			return abs(ABS_VOLUME, map_result::take_clear);
		if (id == 0x238) {
			*type = EV_REL;
			*code = REL_HWHEEL;
			return map_result::take;
		}
		for (auto &k : hid_consumer_keys)
			if (k.usage == id)
				return key(k.key, map_result::take_clear);
		return map_result::ignore;
	case 0xff7f:
		input_set_bit(EV_REP, input->ev_bits);
		for (auto &k : hid_vendor_ff7f_keys)
			if (k.usage == id)
				return key(k.key, map_result::take_clear);
		return map_result::ignore;
	case 0x00ff:
		input_set_bit(EV_REP, input->ev_bits);
		return map_result::ignore;
	case 0xff00:
	case 0xffbc:
		return map_result::ignore;
	case 0x0f:
		if (id == 0xa4)
			return key(303, map_result::take_clear);
		return map_result::ignore;
	}
	return map_result::unknown;
}

static u64 *type_bits(input_dev *input, unsigned type, int *max)
{
	switch (type) {
	case EV_KEY:
		*max = KEY_MAX;
		return input->key_bits;
	case EV_REL:
		*max = REL_MAX;
		return input->rel_bits;
	case EV_ABS:
		*max = ABS_MAX;
		return input->abs_bits;
	case EV_LED:
		*max = LED_MAX;
		return input->led_bits;
	}
	*max = 0;
	return nullptr;
}

static void hidinput_configure_usage(hid_device *dev, hid_input *hidinput, hid_field *field, hid_usage *usage)
{
	input_dev *input = hidinput->input;
	hid_driver *drv = hid_driver_snapshot(dev);
	u64 *bit = nullptr;
	int max = 0;
	field->input_owner = hidinput;
	if (field->flags & HID_MAIN_ITEM_CONSTANT)
		return;
	if (field->report_type == HID_OUTPUT_REPORT && (usage->hid_code & HID_USAGE_PAGE) != HID_UP_LED)
		return;

	int r = drv && drv->input_mapping ? drv->input_mapping(dev, hidinput, field, usage, &bit, &max) : 0;
	if (r < 0)
		return;
	if (r == 0) {
		unsigned type = 0, code = 0;
		map_result m = hid_default_mapping(dev, input, field, usage, &type, &code);
		if (m == map_result::ignore)
			return;
		if (m == map_result::unknown) {
			if (field->report_size == 1) {
				if (field->report->type == HID_OUTPUT_REPORT) {
					type = EV_LED;
					code = LED_MISC;
				} else {
					type = EV_KEY;
					code = BTN_0;
				}
			} else {
				type = field->flags & HID_MAIN_ITEM_RELATIVE ? EV_REL : EV_ABS;
				code = type == EV_REL ? REL_MISC : ABS_MISC;
			}
			m = map_result::take;
		}
		usage->type = (u8)type;
		usage->code = (u16)code;
		bit = type_bits(input, type, &max);
		if (m == map_result::take_clear)
			input_clear_bit(code, bit);
	}
	if (drv && drv->input_mapped && drv->input_mapped(dev, hidinput, field, usage, &bit, &max) < 0)
		return;
	if (!bit)
		return;
	input_set_bit(usage->type, input->ev_bits);
	while (usage->code <= max && input_test_bit(usage->code, bit)) {
		unsigned c = usage->code + 1;
		while (c <= (unsigned)max && input_test_bit(c, bit))
			c++;
		usage->code = (u16)c;
	}
	if (usage->code > max)
		return;
	input_set_bit(usage->code, bit);

	if (usage->type == EV_ABS) {
		int a = field->logical_minimum, b = field->logical_maximum;
		if ((dev->quirks & HID_QUIRK_BAD_PAD_RANGE) && usage->code < 2) {
			field->logical_minimum = a = 0;
			field->logical_maximum = b = 255;
		}
		if (field->application == HID_GD_GAMEPAD || field->application == HID_GD_JOYSTICK)
			hid_input_probe_abs(input, usage->code, a, b, (b - a) >> 8, (b - a) >> 4);
		else
			hid_input_probe_abs(input, usage->code, a, b, 0, 0);
	}
	if (usage->type == EV_ABS && (usage->hat_min < usage->hat_max || usage->hat_direction)) {
		for (unsigned c = usage->code; c <= (unsigned)usage->code + 1 && c <= ABS_MAX; c++) {
			hid_input_probe_abs(input, c, -1, 1, 0, 0);
			input_set_bit(c, input->abs_bits);
		}
		if (usage->hat_direction && !field->dpad_code)
			field->dpad_code = usage->code;
	}
	if (usage->type == EV_ABS && usage->code == ABS_VOLUME && (field->flags & HID_MAIN_ITEM_RELATIVE)) {
		input_set_bit(KEY_VOLUMEUP, input->key_bits);
		input_set_bit(KEY_VOLUMEDOWN, input->key_bits);
	}
	if (usage->type == EV_KEY) {
		input_set_bit(EV_MSC, input->ev_bits);
		input_set_bit(MSC_SCAN, input->msc_bits);
	}
}

void hidinput_hid_event(hid_device *hid, hid_field *field, hid_usage *usage, s32 value)
{
	if (!field->input_owner || !usage->type)
		return;
	input_dev *input = field->input_owner->input;
	if (usage->hat_min < usage->hat_max || usage->hat_direction) {
		int d = usage->hat_direction;
		if (!d)
			d = (value - usage->hat_min) * 8 / (usage->hat_max - usage->hat_min + 1) + 1;
		if (d < 0 || d > 8)
			d = 0;
		input_event(input, usage->type, usage->code, hid_hat_to_axis[d].x);
		input_event(input, usage->type, usage->code + 1, hid_hat_to_axis[d].y);
		return;
	}
	if (usage->hid_code == (HID_UP_DIGITIZER | 0x3c)) {
		if (value)
			hid->quirks |= HID_QUIRK_TOOL_INVERTED;
		else
			hid->quirks &= ~HID_QUIRK_TOOL_INVERTED;
		return;
	}
	if (usage->hid_code == (HID_UP_DIGITIZER | 0x32)) {
		if (value) {
			input_event(input, usage->type,
				    (hid->quirks & HID_QUIRK_TOOL_INVERTED) ? BTN_TOOL_RUBBER : usage->code, 1);
		} else {
			input_event(input, usage->type, usage->code, 0);
			input_event(input, usage->type, BTN_TOOL_RUBBER, 0);
		}
		return;
	}
	if (usage->hid_code == (HID_UP_DIGITIZER | 0x30) && (hid->quirks & HID_QUIRK_TOUCH_FROM_PRESSURE)) {
		int a = field->logical_minimum, b = field->logical_maximum;
		input_event(input, EV_KEY, BTN_TOUCH, value > a + ((b - a) >> 3));
	}
	if (usage->hid_code == (HID_UP_PID | 0x83)) {
		dbg_hid("Maximum Effects - %d", value);
		return;
	}
	if (usage->hid_code == (HID_UP_PID | 0x7f)) {
		dbg_hid("PID Pool Report");
		return;
	}
	if (usage->type == EV_KEY && !usage->code)
		return;
	if (usage->type == EV_ABS && usage->code == ABS_VOLUME && (field->flags & HID_MAIN_ITEM_RELATIVE)) {
		int count = value < 0 ? -value : value;
		unsigned key = value > 0 ? KEY_VOLUMEUP : KEY_VOLUMEDOWN;
		for (int i = 0; i < count; i++) {
			input_event(input, EV_KEY, key, 1);
			input_sync(input);
			input_event(input, EV_KEY, key, 0);
			input_sync(input);
		}
		return;
	}
	// The whole value, not its truth: a held key moving from 1 to 2 has
	// changed and carries its scancode.
	if (usage->type == EV_KEY && (int)input_test_bit(usage->code, input->key_state) != value)
		input_event(input, EV_MSC, MSC_SCAN, (int)usage->hid_code);
	input_event(input, usage->type, usage->code, value);
	if ((field->flags & HID_MAIN_ITEM_RELATIVE) && usage->type == EV_KEY)
		input_event(input, usage->type, usage->code, 0);
}

void hidinput_report_event(hid_device *hid, hid_report *)
{
	hid_input *hi;
	list_for_each_entry(hi, &hid->input_list, list)
		input_sync(hi->input);
}

int hidinput_find_field(hid_device *hid, unsigned type, unsigned code, hid_field **field)
{
	hid_report *report;
	list_for_each_entry(report, &hid->report_sets[HID_OUTPUT_REPORT].report_list, list) {
		for (unsigned i = 0; i < report->field_count; i++) {
			hid_field *f = report->fields[i];
			for (unsigned j = 0; j < f->usage_count; j++)
				if (f->usages[j].type == type && f->usages[j].code == code) {
					*field = f;
					return (int)j;
				}
		}
	}
	return -1;
}

// The first KEY usage with this scancode (0 matches any), input reports first.
static hid_usage *hidinput_find_key(hid_device *hid, unsigned scancode)
{
	for (unsigned t = HID_INPUT_REPORT; t <= HID_OUTPUT_REPORT; t++) {
		hid_report *report;
		list_for_each_entry(report, &hid->report_sets[t].report_list, list) {
			for (unsigned i = 0; i < report->field_count; i++) {
				hid_field *f = report->fields[i];
				for (unsigned j = 0; j < f->usage_count; j++) {
					hid_usage *u = &f->usages[j];
					if (u->type == EV_KEY && (scancode == 0 || u->hid_code == scancode))
						return u;
				}
			}
		}
	}
	return nullptr;
}

static hid_usage *hidinput_find_key_code(hid_device *hid, unsigned code)
{
	for (unsigned t = HID_INPUT_REPORT; t <= HID_OUTPUT_REPORT; t++) {
		hid_report *report;
		list_for_each_entry(report, &hid->report_sets[t].report_list, list) {
			for (unsigned i = 0; i < report->field_count; i++) {
				hid_field *f = report->fields[i];
				for (unsigned j = 0; j < f->usage_count; j++)
					if (f->usages[j].type == EV_KEY && f->usages[j].code == code)
						return &f->usages[j];
			}
		}
	}
	return nullptr;
}

static int hidinput_getkeycode(input_dev *dev, int scancode, int *keycode)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	hid_usage *u = hidinput_find_key(hid, (unsigned)scancode);
	if (!u)
		return -EINVAL;
	*keycode = u->code;
	return 0;
}

static int hidinput_setkeycode(input_dev *dev, int scancode, int keycode)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	if (keycode < 0 || keycode > KEY_MAX)
		return -EINVAL;
	hid_usage *u = hidinput_find_key(hid, (unsigned)scancode);
	if (!u)
		return -EINVAL;
	unsigned old = u->code;
	u->code = (u16)keycode;
	input_clear_bit(old, dev->key_bits);
	input_set_bit(keycode, dev->key_bits);
	dbg_hid("Assigned keycode %d to HID usage code %x", keycode, scancode);
	if (hidinput_find_key_code(hid, old))
		input_set_bit(old, dev->key_bits);
	return 0;
}

static int hidinput_open(input_dev *dev)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	return hid->transport && hid->transport->open ? hid->transport->open(hid) : 0;
}

static void hidinput_close(input_dev *dev)
{
	hid_device *hid = (hid_device *)dev->driver_data;
	if (hid->transport && hid->transport->close)
		hid->transport->close(hid);
}

static bool has_input_application(hid_device *hid)
{
	for (unsigned i = 0; i < hid->collection_count; i++) {
		hid_collection *c = &hid->collection[i];
		if (c->type != HID_COLLECTION_PHYSICAL && c->type != HID_COLLECTION_APPLICATION)
			continue;
		u32 u = c->usage;
		if ((u >= 0x00010000 && u <= 0x00010008) || u == 0x00010080 || u == 0x000c0001 || u == 0x000d0002)
			return true;
	}
	return false;
}

static void hidinput_unwind(hid_device *hid)
{
	hid_input *hi, *n;
	list_for_each_entry_safe(hi, n, &hid->input_list, list) {
		list_del(&hi->list);
		input_unregister_device(hi->input);
		kfree(hi);
	}
}

static hid_input *hidinput_allocate(hid_device *hid)
{
	hid_input *hi = (hid_input *)kzalloc(sizeof(*hi), GFP_KERNEL);
	input_dev *input = input_allocate_device();
	if (!hi || !input) {
		kfree(hi);
		if (input)
			input_free_device(input);
		printk(KERN_ERR "%s: Out of memory during hid input probe\n", "drivers/hid/hid-input");
		return nullptr;
	}
	input->driver_data = hid;
	input->event = hid->transport ? hid->transport->hidinput_input_event : nullptr;
	input->open = hidinput_open;
	input->close = hidinput_close;
	input->set_keycode = hidinput_setkeycode;
	input->get_keycode = hidinput_getkeycode;
	input->name = hid->name;
	input->phys = hid->phys;
	input->uniq = hid->uniq;
	input->id.bustype = hid->bus;
	input->id.vendor = (u16)hid->vendor;
	input->id.product = (u16)hid->product;
	input->id.version = (u16)hid->version;
	input->dev.parent = hid->dev.parent;
	hi->input = input;
	list_add_tail(&hi->list, &hid->input_list);
	return hi;
}

// Registers hi's input device; on failure unwinds every input device of hid.
static int hidinput_register(hid_device *hid, hid_input *hi)
{
	if (!input_register_device(hi->input))
		return 0;
	list_del(&hi->list);
	input_free_device(hi->input);
	kfree(hi);
	hidinput_unwind(hid);
	return -1;
}

int hidinput_connect(hid_device *hid, unsigned force)
{
	INIT_LIST_HEAD(&hid->input_list);
	if (!force && !has_input_application(hid))
		return -1;
	hid_input *hi = nullptr;
	unsigned max_type = (hid->quirks & HID_QUIRK_NO_OUTPUT_MAPPING) ? HID_INPUT_REPORT : HID_OUTPUT_REPORT;
	for (unsigned t = HID_INPUT_REPORT; t <= max_type; t++) {
		hid_report *report;
		list_for_each_entry(report, &hid->report_sets[t].report_list, list) {
			if (!report->field_count)
				continue;
			if (!hi) {
				hi = hidinput_allocate(hid);
				if (!hi) {
					hidinput_unwind(hid);
					return -1;
				}
			}
			for (unsigned i = 0; i < report->field_count; i++)
				for (unsigned j = 0; j < report->fields[i]->usage_count; j++)
					hidinput_configure_usage(hid, hi, report->fields[i], &report->fields[i]->usages[j]);
			if (hid->quirks & HID_QUIRK_INPUT_PER_REPORT) {
				hi->report = report;
				if (hidinput_register(hid, hi))
					return -1;
				hi = nullptr;
			}
		}
	}
	if (hi && hidinput_register(hid, hi))
		return -1;
	return 0;
}

void hidinput_disconnect(hid_device *hid)
{
	hidinput_unwind(hid);
}

static int keys_pressed(hid_device *hid)
{
	if (!(hid_claimed_report(hid) & HID_CLAIMED_INPUT))
		return 0;
	hid_input *hi;
	list_for_each_entry(hi, &hid->input_list, list)
		for (u64 w : hi->input->key_state)
			if (w)
				return 1;
	return 0;
}

int hid_check_keys_pressed(hid_device *hid)
{
	hid_report_enter(hid);
	int pressed = keys_pressed(hid);
	hid_report_exit(hid);
	return pressed;
}
