// Logitech keyboards, mice, remotes and wheels: a keyboard descriptor
// with a short consumer range, vendor and consumer keys of their own,
// button quirks, and the force-feedback set-up of the wheels and pads.
#include "drivers/hid/hid-map.h"
#include "vorix/init.h"
#include "vorix/printk.h"

// Corrects, maps and filters what these devices report, steered by one quirk word per product.
// lg_probe stores the word from the matched id row as driver data before parsing, and the other
// hooks read it back through lg_quirks. lg_report_fixup patches the raw descriptor first; then
// each usage goes through lg_input_mapping, which may choose its code, and lg_input_mapped, which
// may adjust the outcome. Products flagged LG_FF end their probe in lgff_init, which needs the
// input device that the start has created.
#define LG_RDESC 0x001
#define LG_BAD_RELATIVE_KEYS 0x002
#define LG_DUPLICATE_USAGES 0x004
#define LG_EXPANDED_KEYMAP 0x010
#define LG_IGNORE_DOUBLED_WHEEL 0x020
#define LG_WIRELESS 0x040
#define LG_INVERT_HWHEEL 0x080
#define LG_NOGET 0x100
#define LG_FF 0x200
#define LG_FF2 0x400

// Keys of the buttons outside mouse applications, by button number.
namespace {
// Indexed by button number; a zero entry means that the button has no key here and stays with the
// core.
struct lg_keymap {
	unsigned char key[80];
};
// Built at compile time. A key code must fit an unsigned char, so codes above 255 cannot go in
// this table.
constexpr lg_keymap make_e_keymap()
{
	lg_keymap m{};
	m.key[1] = 216;
	m.key[3] = 213;
	m.key[4] = 175;
	m.key[5] = 156;
	m.key[10] = 144;
	m.key[19] = 212;
	m.key[20] = 174;
	m.key[21] = 167;
	m.key[22] = 152;
	m.key[23] = 161;
	m.key[24] = 112;
	m.key[28] = 154;
	// Twelve consecutive buttons take twelve consecutive codes: button 65 gives 183 and button 76
	// gives 194.
	for (unsigned i = 0; i < 12; i++)
		m.key[65 + i] = (unsigned char)(183 + i);
	return m;
}
}  // namespace
static constexpr lg_keymap e_keymap = make_e_keymap();

// The driver data holds the quirk bits themselves cast to a pointer, so it must never be
// dereferenced or freed.
static unsigned long lg_quirks(hid_device *hdev) { return (unsigned long)hid_get_drvdata(hdev); }

extern "C" {

static void lg_report_fixup(hid_device *hdev, u8 *rdesc, unsigned size)
{
	// Byte 83 is the two-byte logical maximum item and 84-85 its little-endian value, 0x028c
	// (652). Byte 90 is the last one written, hence the size of 91.
	if ((lg_quirks(hdev) & LG_RDESC) && size >= 91 && rdesc[83] == 0x26 && rdesc[84] == 0x8c &&
	    rdesc[85] == 0x02) {
		printk(KERN_INFO "%s %s: fixing up Logitech keyboard report descriptor\n", HID_DRV_DEV(hdev));
		// The pair 0x4d, 0x10 reads as 0x104d (4173). That takes in the consumer usages up to
		// 0x104c which lg_wireless_mapping looks up; with the old limit of 652 they would lie
		// outside the range.
		rdesc[84] = rdesc[89] = 0x4d;
		rdesc[85] = rdesc[90] = 0x10;
	}
}

static int lg_ultrax_remote_mapping(hid_input *hi, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {
		{0x004, 129}, {0x00d, 102}, {0x024, 410}, {0x025, 377}, {0x026, 139}, {0x031, 392},
		{0x032, 388}, {0x033, 405}, {0x047, 391}, {0x048, 389}, {0x049, 226}, {0x04a, 393},
		{0x04b, 371}, {0x04c, 368}, {0x04d, 370}, {0x051, 398}, {0x052, 206},
	};
	// Key repeat is turned on before the lookup, so it is set even when the table does not have
	// the usage.
	input_set_bit(EV_REP, hi->input->ev_bits);
	return hid_map_key_table(hi, usage, bit, max, keys);
}

// Some keys appear twice, such as 430 for usages 0x1001 and 0x1014. The table helper clears the
// code's bit each time, so the second usage keeps the same code instead of moving to a free one.
static int lg_wireless_mapping(hid_input *hi, hid_usage *usage, u64 **bit, int *max)
{
	static constexpr hid_key_map keys[] = {
		{0x1001, 430}, {0x1003, 213}, {0x1004, 393}, {0x1005, 392}, {0x100a, 235}, {0x1011, 165},
		{0x1012, 163}, {0x1013, 212}, {0x1014, 430}, {0x1015, 167}, {0x1016, 387}, {0x1017, 161},
		{0x1018, 226}, {0x1019, 148}, {0x101a, 149}, {0x101b, 202}, {0x101f, 418}, {0x1020, 419},
		{0x1021, 420}, {0x1023, 206}, {0x1027, 139}, {0x1028, 371}, {0x1029, 410}, {0x102a, 158},
		{0x102b, 154}, {0x1041, 236}, {0x1042, 421}, {0x1043, 423}, {0x1044, 425}, {0x1045, 131},
		{0x1046, 182}, {0x1047, 210}, {0x1048, 234}, {0x1049, 148}, {0x104a, 149}, {0x104b, 202},
		{0x104c, 203},
	};
	return hid_map_key_table(hi, usage, bit, max, keys);
}

// Returns 1 when a code was chosen here, -1 to drop the usage and 0 to leave it to the core. The
// vendor and consumer tables are tried first, and only button usages go past the page check.
static int lg_input_mapping(hid_device *hdev, hid_input *hi, hid_field *field, hid_usage *usage, u64 **bit, int *max)
{
	unsigned long quirks = lg_quirks(hdev);
	u32 page = usage->hid_code & HID_USAGE_PAGE, n = usage->hid_code & HID_USAGE;
	// The page is tested as well as the product because the table compares only the low usage
	// number, which may recur on other pages.
	if (hdev->product == 0xc101 && page == 0xffbc0000 && lg_ultrax_remote_mapping(hi, usage, bit, max))
		return 1;
	if ((quirks & LG_WIRELESS) && page == HID_UP_CONSUMER && n >= 0x1001 && n <= 0x104c &&
	    lg_wireless_mapping(hi, usage, bit, max))
		return 1;
	if (page != HID_UP_BUTTON)
		return 0;
	if (field->application == HID_GD_MOUSE) {
		// Buttons 7 and 8 of a mouse application repeat the wheel on these products, so they get
		// no input code.
		if ((quirks & LG_IGNORE_DOUBLED_WHEEL) && (n == 7 || n == 8))
			return -1;
		return 0;
	}
	// The bound comes before the array access, since n is taken from the descriptor. Button 1
	// gives key 216, while button 2 has a zero entry and falls through to the core.
	if ((quirks & LG_EXPANDED_KEYMAP) && n < ARRAY_SIZE(e_keymap.key) && e_keymap.key[n]) {
		hid_map_usage(hi, usage, bit, max, EV_KEY, e_keymap.key[n]);
		return 1;
	}
	return 0;
}

// Runs once a usage has its type and code. The flag cleared below belongs to the field, so the
// change reaches all usages that share it.
static int lg_input_mapped(hid_device *hdev, hid_input *, hid_field *field, hid_usage *usage, u64 **bit, int *)
{
	unsigned long quirks = lg_quirks(hdev);
	if ((quirks & LG_BAD_RELATIVE_KEYS) && usage->type == EV_KEY && (field->flags & HID_MAIN_ITEM_RELATIVE))
		field->flags &= ~HID_MAIN_ITEM_RELATIVE;
	// With the code's bit cleared, the core finds the code free. Two usages with the same code
	// then both keep it, where the second would otherwise be moved to the next free code.
	if ((quirks & LG_DUPLICATE_USAGES) && *bit &&
	    (usage->type == EV_KEY || usage->type == EV_REL || usage->type == EV_ABS))
		input_clear_bit(usage->code, *bit);
	return 0;
}

// Interrupt context.
static int lg_event(hid_device *hdev, hid_field *field, hid_usage *usage, s32 value)
{
	input_dev *input = hid_event_input(hdev, field);
	if (!input || !(lg_quirks(hdev) & LG_INVERT_HWHEEL))
		return 0;
	if (usage->type == EV_REL && usage->code == REL_HWHEEL) {
		input_event(input, usage->type, REL_HWHEEL, -value);
		return 1;
	}
	return 0;
}

static int lg_probe(hid_device *hdev, const hid_device_id *id)
{
	unsigned long quirks = id->driver_data;
	// Must come before hid_parse_and_start, because the descriptor fixup and the mapping hooks
	// read the quirks during that call.
	hid_set_drvdata(hdev, (void *)quirks);
	if (quirks & LG_NOGET)
		hdev->quirks |= HID_QUIRK_NO_GET_REPORT;
	unsigned mask = HID_CONNECT_DEFAULT;
	// The core's own force-feedback set-up is left out for these products; for LG_FF, lgff_init
	// does the work after the start.
	if (quirks & (LG_FF | LG_FF2))
		mask &= ~HID_CONNECT_FF;
	int ret = hid_parse_and_start(hdev, mask);
	if (ret)
		return ret;
	// Without force feedback the device still works as a plain one.
	if (quirks & LG_FF)
		(void)lgff_init(hdev);
	return 0;
}

} // extern "C"

// The driver_data of a row becomes the quirk word of the device, and flags may be combined.
// Products with LG_FF may also have a row in the device table of lgff_init, which picks their
// effects.
static const hid_device_id lg_devices[] = {
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc513, .driver_data = LG_RDESC | LG_WIRELESS},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc50c, .driver_data = LG_RDESC | LG_WIRELESS},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc517, .driver_data = LG_RDESC | LG_WIRELESS},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc101, .driver_data = LG_BAD_RELATIVE_KEYS},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc704, .driver_data = LG_DUPLICATE_USAGES},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc714, .driver_data = LG_DUPLICATE_USAGES},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc71f, .driver_data = LG_DUPLICATE_USAGES},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc30a, .driver_data = LG_EXPANDED_KEYMAP | LG_IGNORE_DOUBLED_WHEEL},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc512, .driver_data = LG_EXPANDED_KEYMAP | LG_IGNORE_DOUBLED_WHEEL},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc215, .driver_data = LG_NOGET},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc294, .driver_data = LG_NOGET | LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc211, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc219, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc283, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc286, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc295, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xca03, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc299, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc293, .driver_data = LG_FF},
	{.bus = BUS_USB, .vendor = 0x046d, .product = 0xc218, .driver_data = LG_FF2},
	{},
};

static hid_driver lg_driver = {
	.name = "logitech",
	.id_table = lg_devices,
	.probe = lg_probe,
	.event = lg_event,
	.report_fixup = lg_report_fixup,
	.input_mapping = lg_input_mapping,
	.input_mapped = lg_input_mapped,
};

extern "C" int __init lg_init(void)
{
	return __hid_register_driver(&lg_driver, nullptr, "hid_logitech");
}
module_init(lg_init);
