// The AT and PS/2 keyboard: identified and configured with PS/2 commands,
// its scan codes turned into key events through a 512-entry table. Behind
// a translating i8042 the bytes arrive in the first set and are mapped
// back to the second before the table is consulted.
#define MODULE_PARAM_PREFIX "atkbd."
#include "drivers/input/keyboard/atkbd.h"
#include "vorix/input.h"
#include "vorix/bitmap.h"
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/libps2.h"
#include "vorix/moduleparam.h"
#include "vorix/printk.h"
#include "vorix/serio.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"
#include "vorix/workqueue.h"

// Each command packs three things: the low byte is what goes to the keyboard, bits 12 to 15 count
// the parameter bytes sent after it, and bits 8 to 11 count the reply bytes read back into the
// same buffer. So 0x11f0 sends f0 with one parameter and reads one byte, and 0x02f2 sends f2 alone
// and reads two. A caller's buffer must hold the larger of the two counts.
#define ATKBD_CMD_SETLEDS 0x10ed
#define ATKBD_CMD_EX_SETLEDS 0x20eb
#define ATKBD_CMD_SETREP 0x10f3
#define ATKBD_CMD_SSCANSET 0x10f0
#define ATKBD_CMD_GSCANSET 0x11f0
#define ATKBD_CMD_EX_ENABLE 0x10ea
#define ATKBD_CMD_OK_GETID 0x02e8
#define ATKBD_CMD_GETID 0x02f2
#define ATKBD_CMD_ENABLE 0x00f4
#define ATKBD_CMD_RESET_BAT 0x02ff
#define ATKBD_CMD_SETALL_MB 0x00fa

// Bytes from the keyboard that are not plain key codes. On a translated port several of these
// values are also the release codes of ordinary keys, which atkbd_need_xlate sorts out before the
// interrupt compares against them.
#define ATKBD_RET_BAT 0xaa
#define ATKBD_RET_EMUL0 0xe0
#define ATKBD_RET_EMUL1 0xe1
#define ATKBD_RET_RELEASE 0xf0
#define ATKBD_RET_ACK 0xfa
#define ATKBD_RET_NAK 0xfe
#define ATKBD_RET_ERR 0xff
#define ATKBD_RET_HANJA 0xf1
#define ATKBD_RET_HANGEUL 0xf2

// Values from ATKBD_SPECIAL up are instructions to the interrupt, not keys: 255 drops the code
// silently and 248 to 254 drive the wheel and its button. They must stay out of the device's key
// bits, which atkbd_set_device_attrs ensures by comparing with ATKBD_SPECIAL.
#define ATKBD_KEY_UNKNOWN 0
#define ATKBD_KEY_NULL 255
#define ATKBD_SCR_1 254
#define ATKBD_SCR_2 253
#define ATKBD_SCR_4 252
#define ATKBD_SCR_8 251
#define ATKBD_SCR_CLICK 250
#define ATKBD_SCR_LEFT 249
#define ATKBD_SCR_RIGHT 248
#define ATKBD_SPECIAL 248

// The table index has nine bits: a 7-bit code, one bit for the e0 prefix and one for the byte's
// top bit. atkbd_compat_scancode cannot build an index above 0x1ff, so lookups need no range
// check.
#define ATKBD_KEYMAP_SIZE 512
#define ATKBD_LED_EVENT_BIT 0
#define ATKBD_REP_EVENT_BIT 1
#define ATKBD_XL_SIZE 6

#define KEY_HANGEUL 122
#define KEY_HANJA 123
#define BTN_MIDDLE 0x112
#define REL_HWHEEL 0x06
#define MSC_RAW 0x03
#define LED_COMPOSE 0x03
#define LED_SUSPEND 0x06
#define LED_SLEEP 0x05
#define LED_MUTE 0x07
#define LED_MISC 0x08

extern "C" {

// These parameters are starting values, read when a keyboard is connected; afterwards each
// keyboard has its own copy, changed through sysfs. The set is a request: atkbd_select_set may
// settle on 2 even when 3 is asked for.
static int atkbd_set = 2;
module_param_named(set, atkbd_set, int, 0);
static bool atkbd_reset;
module_param_named(reset, atkbd_reset, bool, 0);
// With softrepeat on, the keyboard's own repeats are not reported as such and rate changes are not
// sent to it. It also forces softraw on.
static bool atkbd_softrepeat;
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
// With softraw on, the device does not advertise MSC_RAW.
static bool atkbd_softraw = true;
module_param_named(softraw, atkbd_softraw, bool, 0);
static bool atkbd_scroll;
module_param_named(scroll, atkbd_scroll, bool, 0);
static bool atkbd_extra;
module_param_named(extra, atkbd_extra, bool, 0);

// Rows of 16 entries, each led by the index of its first entry.
static const unsigned short atkbd_set2_rows[][17] = {
	{0x000, 0, 67, 65, 63, 61, 59, 60, 88, 0, 68, 66, 64, 62, 15, 41, 117},
	{0x010, 0, 56, 42, 93, 29, 16, 2, 0, 0, 0, 44, 31, 30, 17, 3, 0},
	{0x020, 0, 46, 45, 32, 18, 5, 4, 95, 0, 57, 47, 33, 20, 19, 6, 183},
	{0x030, 0, 49, 48, 35, 34, 21, 7, 184, 0, 0, 50, 36, 22, 8, 9, 185},
	{0x040, 0, 51, 37, 23, 24, 11, 10, 0, 0, 52, 53, 38, 39, 25, 12, 0},
	{0x050, 0, 89, 40, 0, 26, 13, 0, 0, 58, 54, 28, 27, 0, 43, 0, 85},
	{0x060, 0, 86, 91, 90, 92, 0, 14, 94, 0, 79, 124, 75, 71, 121, 0, 0},
	{0x070, 82, 83, 80, 76, 77, 72, 1, 69, 87, 78, 81, 74, 55, 73, 70, 99},
	{0x090, 217, 100, 255, 0, 97, 165, 0, 0, 156, 0, 0, 0, 0, 0, 0, 125},
	{0x0a0, 173, 114, 0, 113, 0, 0, 0, 126, 128, 0, 0, 140, 0, 0, 0, 127},
	{0x0b0, 159, 0, 115, 0, 164, 0, 0, 116, 158, 0, 172, 166, 0, 0, 0, 142},
	{0x0c0, 157, 0, 0, 0, 0, 0, 0, 0, 155, 0, 98, 0, 0, 163, 0, 0},
	{0x0d0, 226, 0, 0, 0, 0, 0, 0, 0, 0, 255, 96, 0, 0, 0, 143, 0},
	{0x0e0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 107, 0, 105, 102, 0, 0, 112},
	{0x0f0, 110, 111, 108, 112, 106, 103, 0, 119, 0, 118, 109, 0, 99, 104, 119, 0},
	{0x100, 0, 0, 0, 65, 99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Set 3 is indexed by the code itself, plus 0x100 after an e0 prefix. Rows that are not listed
// stay 0, which the interrupt logs as an unknown key.
static const unsigned short atkbd_set3_rows[][17] = {
	{0x000, 0, 0, 0, 0, 0, 0, 0, 59, 1, 138, 128, 129, 130, 15, 41, 60},
	{0x010, 131, 29, 42, 86, 58, 16, 2, 61, 133, 56, 44, 31, 30, 17, 3, 62},
	{0x020, 134, 46, 45, 32, 18, 5, 4, 63, 135, 57, 47, 33, 20, 19, 6, 64},
	{0x030, 136, 49, 48, 35, 34, 21, 7, 65, 137, 100, 50, 36, 22, 8, 9, 66},
	{0x040, 125, 51, 37, 23, 24, 11, 10, 67, 126, 52, 53, 38, 39, 25, 12, 68},
	{0x050, 113, 114, 40, 43, 26, 13, 87, 99, 97, 54, 28, 27, 43, 43, 88, 70},
	{0x060, 108, 105, 119, 103, 111, 107, 14, 110, 0, 79, 106, 75, 71, 109, 102, 104},
	{0x070, 82, 83, 80, 76, 77, 72, 69, 98, 0, 96, 81, 0, 78, 73, 55, 183},
	{0x080, 184, 185, 186, 187, 74, 94, 92, 93, 0, 0, 0, 125, 126, 127, 112, 0},
	{0x090, 0, 139, 172, 163, 165, 115, 152, 172, 166, 140, 160, 154, 113, 114, 167, 168},
	{0x0a0, 148, 149, 147, 140, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// For each first-set code, the second-set code it was translated from.
static const unsigned short atkbd_unxlate_table[128] = {
	0, 118, 22, 30, 38, 37, 46, 54, 61, 62, 70, 69, 78, 85, 102, 13,
	21, 29, 36, 45, 44, 53, 60, 67, 68, 77, 84, 91, 90, 20, 28, 27,
	35, 43, 52, 51, 59, 66, 75, 76, 82, 14, 18, 93, 26, 34, 33, 42,
	50, 49, 58, 65, 73, 74, 89, 124, 17, 41, 88, 5, 6, 4, 12, 3,
	11, 2, 10, 1, 9, 119, 126, 108, 117, 125, 123, 107, 115, 116, 121, 105,
	114, 122, 112, 113, 127, 96, 97, 120, 7, 15, 23, 31, 39, 47, 55, 63,
	71, 79, 86, 94, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 87, 111,
	19, 25, 57, 81, 83, 92, 95, 98, 99, 100, 101, 103, 104, 106, 109, 110,
};

// Codes that stand for wheel movement when the scroll setting is on. The set2 values are table
// indexes with the e0 bit already in them: 0xc5 is e0 followed by 0x45.
static const struct {
	unsigned char keycode;
	unsigned short set2;
} atkbd_scroll_keys[] = {
	{ATKBD_SCR_1, 0xc5}, {ATKBD_SCR_2, 0x9d}, {ATKBD_SCR_4, 0xa4}, {ATKBD_SCR_8, 0x9b},
	{ATKBD_SCR_CLICK, 0xe0}, {ATKBD_SCR_LEFT, 0xcb}, {ATKBD_SCR_RIGHT, 0xd2},
};

// The six codes whose translated form is ambiguous.
static const unsigned char xl_table[ATKBD_XL_SIZE] = {
	ATKBD_RET_BAT, ATKBD_RET_ERR, ATKBD_RET_ACK, ATKBD_RET_NAK, ATKBD_RET_HANJA, ATKBD_RET_HANGEUL,
};

// Repeat periods in milliseconds, in rising order; the index of an entry is what the keyboard is
// sent, in the low five bits of the rate byte. The order matters to the search in
// atkbd_set_repeat_rate.
static const unsigned short atkbd_period[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
						92,  100, 109, 116, 125, 133, 149, 167, 182, 200, 217,
						232, 250, 270, 303, 333, 370, 400, 435, 470, 500};
// Delays before the first repeat, in milliseconds; the index goes in bits 5 and 6 of the same
// byte.
static const unsigned short atkbd_delay[4] = {250, 500, 750, 1000};

// Default tables shared by the keyboards, filled once by atkbd_init. Each keyboard works on its
// own copy, so remapping one leaves the others alone.
static unsigned short atkbd_set2_keycode[ATKBD_KEYMAP_SIZE];
static unsigned short atkbd_set3_keycode[ATKBD_KEYMAP_SIZE];

// One per port, allocated by connect and freed by disconnect. The interrupt, the delayed work and
// the sysfs stores all use it, and the fields are grouped by the lock or rule that protects them.
struct atkbd {
	ps2dev ps2dev;	/* first: the command channel */
	// The setup, from dev to scroll: set by connect, then changed only
	// by the sysfs stores, under the port's drv_mutex with the keyboard
	// disabled; the interrupt reads them only while it is enabled, under
	// the port's lock that enabling takes.
	input_dev *dev;
	// The input device points at name and phys instead of holding copies, so this structure has to
	// outlive the device.
	char name[64];
	char phys[32];
	// The identifier's first reply byte is the high half, so replies ab 83 give 0xab83. It is
	// reported as the input device's version.
	unsigned short id;
	// Indexed by the result of atkbd_compat_scancode, not by the byte on the wire. The input
	// device uses this array as its key map.
	unsigned short keycode[ATKBD_KEYMAP_SIZE];
	// Same index as keycode. A marked code is released right after it is pressed, for keys that
	// send no release of their own.
	DECLARE_BITMAP(force_release_mask, ATKBD_KEYMAP_SIZE);
	// The set the codes are decoded as, 2 or 3. It stays 2 on a translated port, although the
	// bytes there arrive in the first set.
	unsigned char set;
	bool translated;
	bool extra;
	// Set when the port can send to the keyboard. Without it there is no probing, no LEDs and no
	// rate setting: the driver just listens.
	bool write;
	bool softrepeat;
	bool softraw;
	bool scroll;
	// While false, the interrupt still passes replies to a running command but drops everything
	// else. This is what lets the setup be changed without a key being decoded halfway through.
	bool enabled __guarded_by(ps2dev.serio->lock);
	// The interrupt's decoding state.
	unsigned char prefix_count __guarded_by(ps2dev.serio->lock);
	// Set by a release marker or a translated release code and cleared once a whole code has been
	// handled, so it survives the bytes in between.
	bool release __guarded_by(ps2dev.serio->lock);
	// One bit for each entry of xl_table: set after that key's make code, cleared after its
	// release code.
	unsigned long xl_seen __guarded_by(ps2dev.serio->lock);
	// The last pressed code, 0 after a release. Together with repeat_window_end it tells a doubled
	// press from a repeat.
	unsigned int last_code __guarded_by(ps2dev.serio->lock);
	unsigned long repeat_window_end __guarded_by(ps2dev.serio->lock);
	unsigned long err_count __guarded_by(ps2dev.serio->lock);
	delayed_work event_work;
	// atkbd_event's, under the input device's event_lock; while a sysfs
	// store swaps devices both may call it, which only moves a send's delay.
	unsigned long event_time;
	struct mutex event_mutex;	/* the LED and rate work against a reconnect */
	// Which of the LED and rate changes are still to be sent. Only the kind is kept: the work
	// reads the current values from the input device, so several changes collapse into one
	// command.
	unsigned long event_pending;	/* atomic bit operations */
};

// For the event work: a stale look either tries again later or sends the
// LEDs between the commands of a reconfiguration, each a whole conversation.
static bool atkbd_enabled_hint(const atkbd *atkbd) __no_lock_analysis { return READ_ONCE(atkbd->enabled); }
// For the sysfs report: the interrupt's count as it stood a moment ago.
static unsigned long atkbd_err_count_snapshot(const atkbd *atkbd) __no_lock_analysis
{
	return READ_ONCE(atkbd->err_count);
}

// Machine fix-ups, set by the machine table before the driver registers.
static void (*atkbd_platform_fixup)(atkbd *, const void *data);
// Handed to atkbd_platform_fixup unchanged; for the forced-release list it must point at unsigned
// ints that end with -1U.
static const void *atkbd_platform_fixup_data;
// Runs on each byte before translation and may change both the code and the prefix count.
static unsigned (*atkbd_platform_scancode_fixup)(atkbd *, unsigned);

// The forced-release fix-up marks its list only for set 2, whose internal
// codes the lists are written in.
static void atkbd_apply_forced_release_keylist(atkbd *atkbd, const void *data)
{
	if (atkbd->set != 2)
		return;
	// The list ends at -1U; entries past the table are skipped so that they cannot write outside
	// the mask.
	for (const unsigned int *keys = (const unsigned int *)data; *keys != -1U; keys++)
		if (*keys < ATKBD_KEYMAP_SIZE)
			__set_bit(*keys, atkbd->force_release_mask);
}

int atkbd_setup_forced_release(const dmi_system_id *id)
{
	// Only remembered here. It is applied each time a keyboard's key table is built, because
	// building the table clears the mask.
	atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
	atkbd_platform_fixup_data = id->driver_data;
	return 0;
}

// This machine sends some plain keys' releases as extended codes.
unsigned atkbd_oqo_01plus_scancode_fixup(atkbd *atkbd, unsigned code)
{
	ps2_port_locked(&atkbd->ps2dev); // called from the interrupt
	// The sequence e0 64 becomes e4: the prefix is forgotten and the top bit set, so the
	// translation that follows reads it as the release of 0x64.
	if (atkbd->translated && atkbd->prefix_count == 1 && (code == 0x64 || code == 0x65 || code == 0x66)) {
		atkbd->prefix_count = 0;
		code |= 0x80;
	}
	return code;
}

int atkbd_setup_scancode_fixup(const dmi_system_id *id)
{
	// Here driver_data holds the function itself, not a pointer to data.
	atkbd_platform_scancode_fixup = (unsigned (*)(atkbd *, unsigned))id->driver_data;
	return 0;
}

// Spreads the rows over a flat table. The second row of set 2 starts at 0x010, so its entry 12
// lands at 0x1c, key 30. Indexes no row covers are left as they were, which is 0 for the static
// tables.
static void atkbd_fill_table(unsigned short *table, const unsigned short (*rows)[17], size_t nrows)
{
	for (size_t r = 0; r < nrows; r++)
		for (int i = 0; i < 16; i++)
			table[rows[r][0] + i] = rows[r][1 + i];
}

// A translated keyboard's ambiguous code is a release exactly when its make
// code came after the code's own last arrival.
static bool atkbd_need_xlate(unsigned long xl_seen, unsigned char code)
{
	// The prefix bytes have to reach the interrupt whole; with the top bit stripped they would
	// look like releases of 0x60 and 0x61.
	if (code == ATKBD_RET_EMUL0 || code == ATKBD_RET_EMUL1)
		return false;
	// Example: aa is both the self-test result and the release of 0x2a. After a 2a has been seen
	// its bit is set, so aa is a release; a second aa with no 2a in between finds the bit clear
	// and counts as the self-test result.
	for (int i = 0; i < ATKBD_XL_SIZE; i++)
		if (code == xl_table[i])
			return test_bit(i, &xl_seen);
	return true;
}

static void atkbd_calculate_xl_bit(atkbd *atkbd, unsigned char code) __requires(atkbd->ps2dev.serio->lock)
{
	for (int i = 0; i < ATKBD_XL_SIZE; i++) {
		// Compares the low seven bits alone, so both 2a and aa match the entry aa, and the top bit
		// then says whether it was a make or a release.
		if (!((code ^ xl_table[i]) & 0x7f)) {
			if (code & 0x80)
				__clear_bit(i, &atkbd->xl_seen);
			else
				__set_bit(i, &atkbd->xl_seen);
			break;
		}
	}
}

// Turns a byte and its prefix into a table index. In set 2 the top bit moves to bit 8 to make room
// for the e0 bit at 0x80: 83 gives 0x103, and e0 75 gives 0xf5. It reads prefix_count, so it must
// run before the interrupt counts the prefix down.
static unsigned atkbd_compat_scancode(atkbd *atkbd, unsigned code) __requires(atkbd->ps2dev.serio->lock)
{
	if (atkbd->set == 3) {
		if (atkbd->prefix_count == 1)
			code |= 0x100;
	} else {
		code = (code & 0x7f) | ((code & 0x80) << 1);
		if (atkbd->prefix_count == 1)
			code |= 0x80;
	}
	return code;
}

// Takes one byte at a time: command replies first, then translation, then prefixes and special
// bytes, and at last the table lookup. State between the bytes of one key lives in prefix_count
// and release. For e0 f0 75 in set 2, the first two bytes only set that state and the third
// reports a release of index 0xf5.
static int atkbd_interrupt(serio *serio, unsigned char data, unsigned)
{
	atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	unsigned code = data;
	int scroll = 0, hscroll = 0, click = -1;
	int value;
	unsigned short keycode;

	ps2_port_locked(&atkbd->ps2dev);
	// Replies come before the enabled test because probing and reconfiguration send their commands
	// while the keyboard is disabled; dropping the replies would make those commands fail.
	if ((atkbd->ps2dev.flags & PS2_FLAG_ACK) && ps2_handle_ack(&atkbd->ps2dev, data))
		return 1;
	if ((atkbd->ps2dev.flags & PS2_FLAG_CMD) && ps2_handle_response(&atkbd->ps2dev, data))
		return 1;
	if (!atkbd->enabled)
		return 1;
	// Read once enabled: a sysfs store replaces it with the keyboard disabled.
	input_dev *dev = atkbd->dev;

	input_event(dev, EV_MSC, MSC_RAW, (int)code);

	// Must come before translation, since it may turn a byte into a release code that the next
	// step has to decode.
	if (atkbd_platform_scancode_fixup)
		code = atkbd_platform_scancode_fixup(atkbd, code);

	if (atkbd->translated) {
		// After a prefix the byte can only be part of a key, so it is split without asking about
		// ambiguity. Otherwise 9e becomes 1e with release set, and a special byte passes through
		// with its top bit kept for the switch below.
		if (atkbd->prefix_count || atkbd_need_xlate(atkbd->xl_seen, (unsigned char)code)) {
			atkbd->release = code >> 7;
			code &= 0x7f;
		}
		// Uses data because code may have lost its top bit by now. Prefixed bytes are left out: e0
		// 2a is not the key whose release is a plain aa.
		if (!atkbd->prefix_count)
			atkbd_calculate_xl_bit(atkbd, data);
	}

	switch (code) {
	case ATKBD_RET_BAT:
		// The keyboard was reset behind our back: set it up again.
		atkbd->enabled = false;
		serio_reconnect(atkbd->ps2dev.serio);
		return 1;
	case ATKBD_RET_EMUL0:
		atkbd->prefix_count = 1;
		return 1;
	case ATKBD_RET_EMUL1:
		// An e1 sequence carries two code bytes. For e1 14 77 in set 2 the first code byte brings
		// the count to 1 and is swallowed; the second is then looked up as if after e0, at 0xf7,
		// key 119.
		atkbd->prefix_count = 2;
		return 1;
	// Reached on raw ports only: a translated f0 has already been split into 0x70 with release
	// set.
	case ATKBD_RET_RELEASE:
		atkbd->release = true;
		return 1;
	case ATKBD_RET_ACK:
	case ATKBD_RET_NAK:
		// Rate-limited, as a stream of stray replies could otherwise flood the log.
		if (printk_ratelimit())
			printk(KERN_WARNING "atkbd: Spurious %s on %s. Some program might be trying access hardware "
					    "directly.\n",
			       data == ATKBD_RET_ACK ? "ACK" : "NAK", serio->phys);
		return 1;
	case ATKBD_RET_ERR:
		atkbd->err_count++;
		return 1;
	}

	code = atkbd_compat_scancode(atkbd, code);
	// Returns with release still set, so a release marker ahead of the first code byte of an e1
	// sequence is not lost.
	if (atkbd->prefix_count && --atkbd->prefix_count)
		return 1;

	keycode = atkbd->keycode[code];
	// Dropped codes report nothing at all, not even their scan code. In set 2 these are e0 12 and
	// e0 59.
	if (keycode != ATKBD_KEY_NULL)
		input_event(dev, EV_MSC, MSC_SCAN, (int)code);

	switch (keycode) {
	case ATKBD_KEY_NULL:
		break;
	case ATKBD_KEY_UNKNOWN:
		printk(KERN_WARNING "atkbd: Unknown key %s (%s set %d, code %#x on %s).\n",
		       atkbd->release ? "released" : "pressed", atkbd->translated ? "translated" : "raw", atkbd->set,
		       code, serio->phys);
		printk(KERN_WARNING "atkbd: Use 'setkeycodes %s%02x <keycode>' to make it known.\n",
		       code & 0x80 ? "e0" : "", code & 0x7f);
		// The scan code was already reported, so this closes the packet even though no key event
		// follows it.
		input_sync(dev);
		break;
	case ATKBD_SCR_1:
		scroll = 1;
		break;
	case ATKBD_SCR_2:
		scroll = 2;
		break;
	case ATKBD_SCR_4:
		scroll = 4;
		break;
	case ATKBD_SCR_8:
		scroll = 8;
		break;
	case ATKBD_SCR_CLICK:
		// Stays -1 when the code is not the wheel button, so press, release and no change can be
		// told apart below.
		click = !atkbd->release;
		break;
	case ATKBD_SCR_LEFT:
		hscroll = -1;
		break;
	case ATKBD_SCR_RIGHT:
		hscroll = 1;
		break;
	default:
		if (atkbd->release) {
			value = 0;
			atkbd->last_code = 0;
		} else if (!atkbd->softrepeat && input_test_bit(keycode, dev->key_state)) {
			// The keyboard repeats on its own: the first make code again
			// within half the delay is still the press.
			value = time_before(jiffies, atkbd->repeat_window_end) && atkbd->last_code == code ? 1 : 2;
		} else {
			value = 1;
			atkbd->last_code = code;
			atkbd->repeat_window_end = jiffies + msecs_to_jiffies((unsigned)input_rep_snapshot(dev, REP_DELAY)) / 2;
		}
		input_event(dev, EV_KEY, keycode, value);
		input_sync(dev);
		// The release goes out in a packet of its own, so that the press and the release are seen
		// as two changes. A real release has value 0 and skips this.
		if (value && test_bit(code, atkbd->force_release_mask)) {
			input_report_key(dev, keycode, 0);
			input_sync(dev);
		}
	}

	// Runs for every code that gets this far, with zero movement for ordinary keys. For the four
	// vertical codes the release form means the opposite direction: releasing ATKBD_SCR_4 moves
	// the wheel by -4.
	if (atkbd->scroll) {
		if (click != -1)
			input_report_key(dev, BTN_MIDDLE, click);
		input_report_rel(dev, REL_WHEEL, atkbd->release ? -scroll : scroll);
		input_report_rel(dev, REL_HWHEEL, hscroll);
		input_sync(dev);
	}

	atkbd->release = false;
	return 1;
}

// Sends the device's repeat settings to the keyboard, rounding them up to a step the keyboard
// knows. A period of 40 and a delay of 400 become 42 and 500, indexes 2 and 1, so the byte is
// 0x22.
static int atkbd_set_repeat_rate(atkbd *atkbd)
{
	input_dev *dev = atkbd->dev;
	int i = 0, j = 0;
	// Rounded to the keyboard's steps in place: an EVIOCSREP between the
	// read and the store would otherwise be lost.
	unsigned long flags;
	spin_lock_irqsave(&dev->event_lock, flags);
	// The bound of 31 keeps the search inside the table: a period above 500 ends at the last entry
	// and becomes 500.
	while (i < 31 && atkbd_period[i] < dev->rep[REP_PERIOD])
		i++;
	WRITE_ONCE(dev->rep[REP_PERIOD], atkbd_period[i]);
	while (j < 3 && atkbd_delay[j] < dev->rep[REP_DELAY])
		j++;
	WRITE_ONCE(dev->rep[REP_DELAY], atkbd_delay[j]);
	spin_unlock_irqrestore(&dev->event_lock, flags);
	// Built from the local indexes, so the spinlock is already released when the command, which
	// waits for the keyboard, is sent.
	unsigned char param = (unsigned char)(i | (j << 5));
	return ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP);
}

// Sends the LED state as the input device holds it now. Num lock and caps lock on give 2 | 4 = 6.
// The extra LEDs need a second command of their own, and a failure of the first one skips it.
static int atkbd_set_leds(atkbd *atkbd)
{
	input_dev *dev = atkbd->dev;
	unsigned char param[2];
	param[0] = (unsigned char)((input_test_bit(LED_SCROLLL, dev->led_state) ? 1 : 0) |
				   (input_test_bit(LED_NUML, dev->led_state) ? 2 : 0) |
				   (input_test_bit(LED_CAPSL, dev->led_state) ? 4 : 0));
	if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_SETLEDS))
		return -1;
	if (atkbd->extra) {
		param[0] = 0;
		param[1] = (unsigned char)((input_test_bit(LED_COMPOSE, dev->led_state) ? 0x01 : 0) |
					   (input_test_bit(LED_SLEEP, dev->led_state) ? 0x02 : 0) |
					   (input_test_bit(LED_SUSPEND, dev->led_state) ? 0x04 : 0) |
					   (input_test_bit(LED_MISC, dev->led_state) ? 0x10 : 0) |
					   (input_test_bit(LED_MUTE, dev->led_state) ? 0x20 : 0));
		if (ps2_command(&atkbd->ps2dev, param, ATKBD_CMD_EX_SETLEDS))
			return -1;
	}
	return 0;
}

// Sends what atkbd_event could only note, since commands wait for replies and the event is
// delivered under a spinlock.
static void atkbd_event_work(work_struct *work)
{
	atkbd *atkbd = container_of(work, struct atkbd, event_work.work);
	mutex_lock(&atkbd->event_mutex);
	if (!atkbd_enabled_hint(atkbd)) {
		// Being reconfigured: try again once that is over.
		(void)schedule_delayed_work(&atkbd->event_work, msecs_to_jiffies(100));
	} else {
		// The bit is cleared before the state is read and sent. A change during the command sets
		// it again and queues another run; clearing afterwards would lose that change.
		if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_pending))
			(void)atkbd_set_leds(atkbd);
		if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_pending))
			(void)atkbd_set_repeat_rate(atkbd);
	}
	mutex_unlock(&atkbd->event_mutex);
}

// Changes close together are sent together, 50 ms after the first.
static void atkbd_schedule_event_work(atkbd *atkbd, int event_bit)
{
	// A change more than 50 ms after the previous one is sent at once; a closer one waits 50 ms.
	// With changes at 0, 10 and 30 ms, the first goes out right away, the second is queued for 60
	// ms, and the third finds that work pending and shares it.
	unsigned long delay = msecs_to_jiffies(50);
	if (time_after(jiffies, atkbd->event_time + delay))
		delay = 0;
	atkbd->event_time = jiffies;
	set_bit(event_bit, &atkbd->event_pending);
	// Makes the pending bit visible before the work is queued, so a run started by this call
	// cannot miss it.
	__sync_synchronize();
	(void)schedule_delayed_work(&atkbd->event_work, delay);
}

static int atkbd_event(input_dev *dev, unsigned type, unsigned, int)
{
	atkbd *atkbd = (struct atkbd *)dev->driver_data;
	// Without a way to write to the keyboard, LED and rate changes are refused.
	if (!atkbd->write)
		return -1;
	switch (type) {
	case EV_LED:
		atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
		return 0;
	case EV_REP:
		// When the input core does the repeating, the new rate concerns the core alone; it is
		// accepted without a command.
		if (!atkbd->softrepeat)
			atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
		return 0;
	}
	return -1;
}

static inline void atkbd_enable(atkbd *atkbd)
{
	// Pausing reception takes the port's lock, so the flag changes between two bytes and not in
	// the middle of one. It also makes the setup written earlier visible to the next interrupt.
	serio_pause_rx(atkbd->ps2dev.serio);
	atkbd->enabled = true;
	serio_continue_rx(atkbd->ps2dev.serio);
}

static inline void atkbd_disable(atkbd *atkbd)
{
	// Once this returns, no interrupt is still using the old setup and later key bytes are
	// dropped, so the caller may change the device and the tables.
	serio_pause_rx(atkbd->ps2dev.serio);
	atkbd->enabled = false;
	serio_continue_rx(atkbd->ps2dev.serio);
}

// Finds out whether a keyboard is there and stores its identifier. It returns -1 if neither the
// identifier nor the LED command is answered, or if the identifier is not a keyboard's. It may
// leave the LEDs off.
static int atkbd_probe(atkbd *atkbd)
{
	ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];

	// Resetting is optional, and a failure is only logged: the identifier check below decides.
	if (atkbd_reset && ps2_command(ps2dev, nullptr, ATKBD_CMD_RESET_BAT))
		printk(KERN_WARNING "atkbd: keyboard reset failed on %s\n", ps2dev->serio->phys);

	// Some keyboards do not answer get-identifier but take the LED command.
	param[0] = param[1] = 0xa5;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GETID)) {
		param[0] = 0;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SETLEDS))
			return -1;
		// No identifier was read in this case, so a fixed one is stored.
		atkbd->id = 0xabba;
		return 0;
	}
	if (!ps2_is_keyboard_id(param[0]))
		return -1;
	atkbd->id = (unsigned short)((param[0] << 8) | param[1]);
	// This keyboard is put into set 3 by atkbd_select_set, but on a translated port that function
	// returns 2 before it looks at the identifier, so the two cannot be combined.
	if (atkbd->id == 0xaca1 && atkbd->translated) {
		printk(KERN_ERR "atkbd: NCD terminal keyboards are only supported on non-translating\n");
		printk(KERN_ERR "atkbd: controllers. Use i8042.direct=1 to disable translation.\n");
		return -1;
	}
	return 0;
}

// Tries to bring the keyboard to the wanted set and returns the set to decode with, which callers
// must store because it can differ from target_set. It also sets extra afresh and may replace the
// identifier.
static unsigned char atkbd_select_set(atkbd *atkbd, int target_set, bool allow_extra)
{
	ps2dev *ps2dev = &atkbd->ps2dev;
	unsigned char param[2];

	atkbd->extra = false;
	// No command is sent here: behind translation the codes are handled as set 2 whatever was
	// asked for.
	if (atkbd->translated)
		return 2;
	if (atkbd->id == 0xaca1) {
		param[0] = 3;
		(void)ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET);
		return 3;
	}
	// The extra keys belong to set 2, so a keyboard that accepts this command ends up there even
	// if set 3 was wanted.
	if (allow_extra) {
		param[0] = 0x71;
		if (!ps2_command(ps2dev, param, ATKBD_CMD_EX_ENABLE)) {
			atkbd->extra = true;
			return 2;
		}
	}
	if (target_set != 3)
		return 2;
	// A keyboard that answers this second identifier command is kept in set 2 under the new
	// identifier.
	if (!ps2_command(ps2dev, param, ATKBD_CMD_OK_GETID)) {
		atkbd->id = (unsigned short)((param[0] << 8) | param[1]);
		return 2;
	}
	param[0] = 3;
	if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
		return 2;
	// A parameter of 0 asks for the current set instead of choosing one; the answer replaces it in
	// param[0].
	param[0] = 0;
	if (ps2_command(ps2dev, param, ATKBD_CMD_GSCANSET))
		return 2;
	if (param[0] != 3) {
		param[0] = 2;
		if (ps2_command(ps2dev, param, ATKBD_CMD_SSCANSET))
			return 2;
	}
	(void)ps2_command(ps2dev, param, ATKBD_CMD_SETALL_MB);
	return 3;
}

// Turns the LEDs off and sends rate byte 0, the first entry of both tables: 33 ms and 250 ms.
// atkbd_set_device_attrs gives a new device the same two values, so the two sides agree.
static int atkbd_reset_state(atkbd *atkbd)
{
	unsigned char param = 0;
	if (ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETLEDS))
		return -1;
	param = 0;
	if (ps2_command(&atkbd->ps2dev, &param, ATKBD_CMD_SETREP))
		return -1;
	return 0;
}

static int atkbd_activate(atkbd *atkbd)
{
	if (ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_ENABLE)) {
		printk(KERN_ERR "atkbd: Failed to enable keyboard on %s\n", atkbd->ps2dev.serio->phys);
		return -1;
	}
	return 0;
}

// Leaves the keyboard reset instead of in the set chosen here. It is disabled first because the
// self-test byte that a reset produces would otherwise make the interrupt ask for a reconnect.
static void atkbd_cleanup(serio *serio)
{
	atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	atkbd_disable(atkbd);
	(void)ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_BAT);
}

// Builds the key table and the forced-release mask from scratch for the current set, translated
// and scroll values, which must therefore be final. It drops remapped keys, and callers run it
// with the keyboard disabled.
static void atkbd_set_keycode_table(atkbd *atkbd)
{
	memset(atkbd->keycode, 0, sizeof(atkbd->keycode));
	bitmap_zero(atkbd->force_release_mask, ATKBD_KEYMAP_SIZE);

	if (atkbd->translated) {
		// Index i is the first-set code, with 0x80 added for e0. Code 0x1e maps back to 0x1c and
		// so gets key 30. With scroll on, i = 0x0b maps back to 0x45, so index 0x8b takes the
		// wheel action listed for 0xc5.
		for (unsigned i = 0; i < 128; i++) {
			unsigned scancode = atkbd_unxlate_table[i];
			atkbd->keycode[i] = atkbd_set2_keycode[scancode];
			atkbd->keycode[i | 0x80] = atkbd_set2_keycode[scancode | 0x80];
			if (atkbd->scroll)
				for (auto &k : atkbd_scroll_keys)
					if ((scancode | 0x80) == k.set2)
						atkbd->keycode[i | 0x80] = k.keycode;
		}
	} else if (atkbd->set == 3) {
		memcpy(atkbd->keycode, atkbd_set3_keycode, sizeof(atkbd->keycode));
	} else {
		memcpy(atkbd->keycode, atkbd_set2_keycode, sizeof(atkbd->keycode));
		if (atkbd->scroll)
			for (auto &k : atkbd_scroll_keys)
				atkbd->keycode[k.set2] = k.keycode;
	}

	// Hanja and Hangeul send no release.
	serio_pause_rx(atkbd->ps2dev.serio);
	// Asks the interrupt's own function for the indexes, so they match whatever set is in use: f2
	// is 0x172 in set 2 and 0xf2 in set 3. Reception is paused because that function needs the
	// port's lock.
	unsigned hangeul = atkbd_compat_scancode(atkbd, ATKBD_RET_HANGEUL);
	unsigned hanja = atkbd_compat_scancode(atkbd, ATKBD_RET_HANJA);
	serio_continue_rx(atkbd->ps2dev.serio);
	atkbd->keycode[hangeul] = KEY_HANGEUL;
	__set_bit(hangeul, atkbd->force_release_mask);
	atkbd->keycode[hanja] = KEY_HANJA;
	__set_bit(hanja, atkbd->force_release_mask);

	// Last, because the mask was cleared above and a machine's list must be added to the finished
	// one.
	if (atkbd_platform_fixup)
		atkbd_platform_fixup(atkbd, atkbd_platform_fixup_data);
}

// Describes the keyboard to the input core from the current settings. It reads the key table to
// find the keys to advertise, so atkbd_set_keycode_table must have run before.
static void atkbd_set_device_attrs(atkbd *atkbd)
{
	input_dev *dev = atkbd->dev;
	serio *serio = atkbd->ps2dev.serio;

	if (atkbd->extra)
		snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
	else
		snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
			 atkbd->translated ? "Translated" : "Raw", atkbd->set);
	snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", serio->phys);

	dev->name = atkbd->name;
	dev->phys = atkbd->phys;
	dev->id.bustype = BUS_I8042;
	dev->id.vendor = 0x0001;
	// Translated keyboards are reported as product 1, and raw ones under their set number, 2 or 3.
	dev->id.product = atkbd->translated ? 1 : atkbd->set;
	dev->id.version = atkbd->id;
	dev->event = atkbd_event;
	dev->dev.parent = &serio->dev;
	dev->driver_data = atkbd;

	input_set_bit(EV_KEY, dev->ev_bits);
	input_set_bit(EV_MSC, dev->ev_bits);
	input_set_bit(EV_REP, dev->ev_bits);
	if (atkbd->write) {
		input_set_bit(EV_LED, dev->ev_bits);
		input_set_bit(LED_NUML, dev->led_bits);
		input_set_bit(LED_CAPSL, dev->led_bits);
		input_set_bit(LED_SCROLLL, dev->led_bits);
	}
	if (atkbd->extra) {
		input_set_bit(LED_COMPOSE, dev->led_bits);
		input_set_bit(LED_SUSPEND, dev->led_bits);
		input_set_bit(LED_SLEEP, dev->led_bits);
		input_set_bit(LED_MUTE, dev->led_bits);
		input_set_bit(LED_MISC, dev->led_bits);
	}
	// With the keyboard repeating, the input core must not repeat as well.
	// Locked: the failed rebuild sets up the registered old device again.
	if (!atkbd->softrepeat) {
		unsigned long flags;
		spin_lock_irqsave(&dev->event_lock, flags);
		WRITE_ONCE(dev->rep[REP_DELAY], 250);
		WRITE_ONCE(dev->rep[REP_PERIOD], 33);
		spin_unlock_irqrestore(&dev->event_lock, flags);
	}
	input_set_bit(MSC_SCAN, dev->msc_bits);
	if (!atkbd->softraw)
		input_set_bit(MSC_RAW, dev->msc_bits);
	if (atkbd->scroll) {
		input_set_bit(EV_REL, dev->ev_bits);
		input_set_bit(REL_WHEEL, dev->rel_bits);
		input_set_bit(REL_HWHEEL, dev->rel_bits);
		input_set_bit(BTN_MIDDLE, dev->key_bits);
	}

	// The input core is given the live table, so a key remapped through the device changes what
	// the interrupt looks up.
	dev->keycode_table = atkbd->keycode;
	dev->keycode_size = sizeof(unsigned short);
	dev->keycode_count = ATKBD_KEYMAP_SIZE;
	// Codes with no key and the special values are skipped, so a wheel code such as 254 does not
	// show up as a key.
	for (unsigned i = 0; i < ATKBD_KEYMAP_SIZE; i++)
		if (atkbd->keycode[i] && atkbd->keycode[i] < ATKBD_SPECIAL)
			input_set_bit(atkbd->keycode[i], dev->key_bits);
}

namespace {
extern const attribute_group atkbd_attribute_group;
}

// Sets the port up in the order the later steps need: driver data before opening, the scan code
// set before the key table, the table before the device attributes, and the keyboard enabled only
// once all of that is in place. Each failure label undoes the steps that had succeeded by then.
static int atkbd_connect(serio *serio, serio_driver *drv)
{
	atkbd *atkbd = (struct atkbd *)kzalloc(sizeof(struct atkbd), GFP_KERNEL);
	input_dev *dev = input_allocate_device();
	int err = -ENOMEM;
	if (!atkbd || !dev)
		goto fail1;

	atkbd->dev = dev;
	ps2_init(&atkbd->ps2dev, serio);
	INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
	mutex_init(&atkbd->event_mutex);

	// A serial port matches neither case, so it keeps write false and translated false and is
	// treated as a raw, listen-only keyboard.
	switch (serio->id.type) {
	case SERIO_8042_XL:
		atkbd->translated = true;
		[[fallthrough]];
	case SERIO_8042:
		if (serio->write)
			atkbd->write = true;
		break;
	}
	atkbd->softraw = atkbd_softraw;
	atkbd->softrepeat = atkbd_softrepeat;
	atkbd->scroll = atkbd_scroll;
	if (atkbd->softrepeat)
		atkbd->softraw = true;

	// Must precede serio_open, since the interrupt fetches its state from here as soon as bytes
	// can arrive. The zeroed allocation leaves enabled false, so early key bytes are dropped.
	serio_set_drvdata(serio, atkbd);
	err = serio_open(serio, drv);
	if (err)
		goto fail2;

	if (atkbd->write) {
		if (atkbd_probe(atkbd)) {
			err = -ENODEV;
			goto fail3;
		}
		atkbd->set = atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
		(void)atkbd_reset_state(atkbd);
		(void)atkbd_activate(atkbd);
	} else {
		// Nothing can be asked of the keyboard, so set 2 and a fixed identifier are assumed.
		atkbd->set = 2;
		atkbd->id = 0xab00;
	}

	atkbd_set_keycode_table(atkbd);
	atkbd_set_device_attrs(atkbd);

	err = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
	if (err)
		goto fail3;
	atkbd_enable(atkbd);
	err = input_register_device(atkbd->dev);
	if (err)
		goto fail4;
	return 0;

fail4:
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
fail3:
	serio_close(serio);
fail2:
	serio_set_drvdata(serio, nullptr);
fail1:
	input_free_device(dev);
	kfree(atkbd);
	return err;
}

// Input is stopped first, then the delayed work, which would otherwise queue itself again for as
// long as the keyboard is disabled. The structure is freed last because the input device points
// into it for its name and key map.
static void atkbd_disconnect(serio *serio)
{
	atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	atkbd_disable(atkbd);
	(void)cancel_delayed_work_sync(&atkbd->event_work);
	sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
	input_unregister_device(atkbd->dev);
	serio_close(serio);
	serio_set_drvdata(serio, nullptr);
	kfree(atkbd);
}

namespace {
extern serio_driver atkbd_drv;
}

// Brings back a keyboard that was reset or plugged in again, keeping the input device and key
// table. On failure it returns -1 and leaves the keyboard disabled.
static int atkbd_reconnect(serio *serio) __requires(&serio->drv_mutex)
{
	atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	serio_driver *drv = serio_bound_drv(serio);
	int retval = -1;

	if (!atkbd || !drv) {
		printk(KERN_DEBUG "atkbd: reconnect request, but serio is disconnected, ignoring...\n");
		return -1;
	}

	// Keeps the event work from sending its own commands between the ones below, or from sending
	// LEDs to a keyboard that is not set up yet.
	mutex_lock(&atkbd->event_mutex);
	atkbd_disable(atkbd);
	if (atkbd->write) {
		if (atkbd_probe(atkbd))
			goto out;
		// The key table was built for the old set. A keyboard that now comes up in another one
		// would be decoded wrongly, so the reconnect fails.
		if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
			goto out;
		(void)atkbd_activate(atkbd);
		// The keyboard forgot its LEDs and rate: tell it again.
		(void)atkbd_set_leds(atkbd);
		if (!atkbd->softrepeat)
			(void)atkbd_set_repeat_rate(atkbd);
	}
	atkbd_enable(atkbd);
	retval = 0;
out:
	mutex_unlock(&atkbd->event_mutex);
	return retval;
}

// ---- Attributes ----

static ssize_t atkbd_attr_show_helper(device *dev, char *buf, ssize_t (*handler)(atkbd *, char *))
{
	serio *serio = to_serio_port(dev);
	int retval = mutex_lock_interruptible(&serio->drv_mutex);
	if (retval)
		return retval;
	// Looked up only with the mutex held: the port may have lost its driver, or gained a different
	// one, while this waited.
	atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	ssize_t ret = (!atkbd || serio_bound_drv(serio) != &atkbd_drv) ? -ENODEV : handler(atkbd, buf);
	mutex_unlock(&serio->drv_mutex);
	return ret;
}

static ssize_t atkbd_attr_set_helper(device *dev, const char *buf, size_t count,
				     ssize_t (*handler)(atkbd *, const char *, size_t))
{
	serio *serio = to_serio_port(dev);
	int retval = mutex_lock_interruptible(&serio->drv_mutex);
	if (retval)
		return retval;
	atkbd *atkbd = (struct atkbd *)serio_get_drvdata(serio);
	ssize_t ret;
	if (!atkbd || serio_bound_drv(serio) != &atkbd_drv) {
		ret = -ENODEV;
	} else {
		// The handler changes fields that the interrupt reads without further locking, so the
		// keyboard is off for its whole run. It is enabled again whether or not the handler
		// succeeded.
		atkbd_disable(atkbd);
		ret = handler(atkbd, buf, count);
		atkbd_enable(atkbd);
	}
	mutex_unlock(&serio->drv_mutex);
	return ret;
}

static int atkbd_parse_value(const char *buf, unsigned long *value)
{
	return strict_strtoul(buf, 10, value) ? -EINVAL : 0;
}

// Replaces the input device with one described by the new settings; on
// failure the old settings and device stay.
struct atkbd_settings {
	// The values to return to if a rebuild fails. They are saved before a store changes anything,
	// including settings it changes as a side effect.
	unsigned char set;
	bool extra, softraw, softrepeat, scroll;
};

static void atkbd_save(atkbd *atkbd, atkbd_settings *s)
{
	*s = {atkbd->set, atkbd->extra, atkbd->softraw, atkbd->softrepeat, atkbd->scroll};
}

static void atkbd_restore(atkbd *atkbd, const atkbd_settings *s)
{
	atkbd->set = s->set;
	atkbd->extra = s->extra;
	atkbd->softraw = s->softraw;
	atkbd->softrepeat = s->softrepeat;
	atkbd->scroll = s->scroll;
}

// Only a change that alters the codes rebuilds the key table: a rebuild
// drops the keys and forced releases set since connect.
static ssize_t atkbd_rebuild(atkbd *atkbd, const atkbd_settings *old, bool reselect, bool rekey, size_t count)
{
	// The old device stays registered until the new one has been accepted, so a failure can go
	// back to it.
	input_dev *old_dev = atkbd->dev;
	input_dev *new_dev = input_allocate_device();
	if (!new_dev) {
		// Nothing has been sent to the keyboard or written to the tables yet, so putting the
		// settings back is enough.
		atkbd_restore(atkbd, old);
		return -ENOMEM;
	}
	atkbd->dev = new_dev;
	if (reselect) {
		// The keyboard may refuse the request. Asking for set 3 can end with 2 stored here and the
		// write still succeeding; reading the attribute back shows the result.
		atkbd->set = atkbd_select_set(atkbd, atkbd->set, atkbd->extra);
		(void)atkbd_reset_state(atkbd);
		(void)atkbd_activate(atkbd);
	}
	if (rekey)
		atkbd_set_keycode_table(atkbd);
	atkbd_set_device_attrs(atkbd);
	int err = input_register_device(atkbd->dev);
	if (err) {
		input_free_device(new_dev);
		// Goes back in the same order as the way forward: the settings, then the keyboard's set,
		// then the table built from it, then the old device's description.
		atkbd->dev = old_dev;
		atkbd_restore(atkbd, old);
		if (reselect)
			atkbd->set = atkbd_select_set(atkbd, old->set, old->extra);
		if (rekey)
			atkbd_set_keycode_table(atkbd);
		atkbd_set_device_attrs(atkbd);
		return err;
	}
	// Only now that the new device is registered and atkbd->dev points to it may the old one go.
	input_unregister_device(old_dev);
	return (ssize_t)count;
}

// Generates the show and store functions of an on/off setting. The store accepts only 0 and 1, and
// writing the current value returns early without replacing the device. _apply runs after the old
// settings are saved, so what it changes is undone too if the rebuild fails.
#define ATKBD_BOOL_ATTR(_name, _needs_write, _reselect, _rekey, _apply)                               \
	static ssize_t atkbd_show_##_name(atkbd *atkbd, char *buf)                                    \
	{                                                                                             \
		return sprintf(buf, "%d\n", atkbd->_name ? 1 : 0);                                     \
	}                                                                                             \
	static ssize_t atkbd_set_##_name(atkbd *atkbd, const char *buf, size_t count)                 \
	{                                                                                             \
		unsigned long value;                                                                  \
		if (_needs_write && !atkbd->write)                                                    \
			return -EIO;                                                                  \
		if (atkbd_parse_value(buf, &value) || value > 1)                                      \
			return -EINVAL;                                                               \
		if (atkbd->_name == (bool)value)                                                      \
			return (ssize_t)count;                                                        \
		atkbd_settings old;                                                                   \
		atkbd_save(atkbd, &old);                                                              \
		atkbd->_name = value;                                                                 \
		_apply;                                                                               \
		return atkbd_rebuild(atkbd, &old, _reselect, _rekey, count);                          \
	}                                                                                             \
	static ssize_t atkbd_do_show_##_name(device *d, device_attribute *, char *b)                 \
	{                                                                                             \
		return atkbd_attr_show_helper(d, b, atkbd_show_##_name);                              \
	}                                                                                             \
	static ssize_t atkbd_do_set_##_name(device *d, device_attribute *, const char *b, size_t c)  \
	{                                                                                             \
		return atkbd_attr_set_helper(d, b, c, atkbd_set_##_name);                             \
	}                                                                                             \
	static device_attribute atkbd_attr_##_name = __ATTR(_name, 0644, atkbd_do_show_##_name,     \
							    atkbd_do_set_##_name);

// The flags after each name say whether the port must be writable, whether the set is chosen again
// and whether the key table is rebuilt. Scroll rebuilds the table because wheel actions replace
// keys in it; softraw and softrepeat leave the codes alone, so remapped keys survive.
ATKBD_BOOL_ATTR(softraw, false, false, false, (void)0)
ATKBD_BOOL_ATTR(softrepeat, true, false, false, if (atkbd->softrepeat) atkbd->softraw = true)
ATKBD_BOOL_ATTR(scroll, false, false, true, (void)0)
ATKBD_BOOL_ATTR(extra, true, true, true, (void)0)

static ssize_t atkbd_show_set(atkbd *atkbd, char *buf)
{
	return sprintf(buf, "%d\n", atkbd->set);
}

static ssize_t atkbd_set_set(atkbd *atkbd, const char *buf, size_t count)
{
	unsigned long value;
	if (!atkbd->write)
		return -EIO;
	if (atkbd_parse_value(buf, &value) || (value != 2 && value != 3))
		return -EINVAL;
	// Writing the current set does nothing, which keeps remapped keys and avoids replacing the
	// device.
	if (atkbd->set == value)
		return (ssize_t)count;
	atkbd_settings old;
	atkbd_save(atkbd, &old);
	atkbd->set = (unsigned char)value;
	// A new set means new codes, so both the keyboard and the key table are redone, and forced
	// releases set by hand are lost.
	return atkbd_rebuild(atkbd, &old, true, true, count);
}

static ssize_t atkbd_do_show_set(device *d, device_attribute *, char *b)
{
	return atkbd_attr_show_helper(d, b, atkbd_show_set);
}
static ssize_t atkbd_do_set_set(device *d, device_attribute *, const char *b, size_t c)
{
	return atkbd_attr_set_helper(d, b, c, atkbd_set_set);
}
static device_attribute atkbd_attr_set = __ATTR(set, 0644, atkbd_do_show_set, atkbd_do_set_set);

static ssize_t atkbd_show_force_release(atkbd *atkbd, char *buf)
{
	// Two bytes of the page are held back for the newline and the terminator. The list holds table
	// indexes in decimal: a plain set 2 keyboard shows 369-370, the two codes marked by
	// atkbd_set_keycode_table.
	int len = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, atkbd->force_release_mask, ATKBD_KEYMAP_SIZE);
	buf[len++] = '\n';
	buf[len] = '\0';
	return len;
}

static ssize_t atkbd_set_force_release(atkbd *atkbd, const char *buf, size_t count)
{
	DECLARE_BITMAP(new_mask, ATKBD_KEYMAP_SIZE);
	// Parsed into a copy, so a malformed list returns its error and leaves the mask in use as it
	// was.
	int err = bitmap_parselist(buf, new_mask, ATKBD_KEYMAP_SIZE);
	if (err)
		return err;
	memcpy(atkbd->force_release_mask, new_mask, sizeof(new_mask));
	return (ssize_t)count;
}

static ssize_t atkbd_do_show_force_release(device *d, device_attribute *, char *b)
{
	return atkbd_attr_show_helper(d, b, atkbd_show_force_release);
}
static ssize_t atkbd_do_set_force_release(device *d, device_attribute *, const char *b, size_t c)
{
	return atkbd_attr_set_helper(d, b, c, atkbd_set_force_release);
}
static device_attribute atkbd_attr_force_release =
	__ATTR(force_release, 0644, atkbd_do_show_force_release, atkbd_do_set_force_release);

static ssize_t atkbd_show_err_count(atkbd *atkbd, char *buf)
{
	// Read without the port's lock, so the count may already be out of date when it is printed.
	return sprintf(buf, "%lu\n", atkbd_err_count_snapshot(atkbd));
}
static ssize_t atkbd_do_show_err_count(device *d, device_attribute *, char *b)
{
	return atkbd_attr_show_helper(d, b, atkbd_show_err_count);
}
static device_attribute atkbd_attr_err_count = __ATTR(err_count, 0444, atkbd_do_show_err_count, nullptr);

static attribute *atkbd_attributes[] = {
	&atkbd_attr_extra.attr,
	&atkbd_attr_force_release.attr,
	&atkbd_attr_scroll.attr,
	&atkbd_attr_set.attr,
	&atkbd_attr_softrepeat.attr,
	&atkbd_attr_softraw.attr,
	&atkbd_attr_err_count.attr,
	nullptr,
};

namespace {
const attribute_group atkbd_attribute_group = {
	.attrs = atkbd_attributes,
};
}

// Connect treats the three kinds of port differently: only the first two can be written to, and
// only the second is translated.
static const serio_device_id atkbd_serio_ids[] = {
	{SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
	{SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
	{0, 0, 0, 0},
};

namespace {
// Declared ahead of its definition above, because connect's neighbours and the sysfs helpers
// compare a port's driver with this object.
serio_driver atkbd_drv = {
	.description = "AT and PS/2 keyboard driver",
	.id_table = atkbd_serio_ids,
	.interrupt = atkbd_interrupt,
	.connect = atkbd_connect,
	.reconnect = atkbd_reconnect,
	.disconnect = atkbd_disconnect,
	.cleanup = atkbd_cleanup,
	.driver = {.name = "atkbd"},
};
}

// The order matters: registering can connect a keyboard, which copies the default tables and
// applies the machine's adjustments, so both must be ready before that.
static int __init atkbd_init(void)
{
	atkbd_fill_table(atkbd_set2_keycode, atkbd_set2_rows, sizeof(atkbd_set2_rows) / sizeof(atkbd_set2_rows[0]));
	atkbd_fill_table(atkbd_set3_keycode, atkbd_set3_rows, sizeof(atkbd_set3_rows) / sizeof(atkbd_set3_rows[0]));
	dmi_check_system(atkbd_dmi_quirk_table);
	return serio_register_driver(&atkbd_drv);
}
device_initcall(atkbd_init);

} // extern "C"
