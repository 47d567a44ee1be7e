// The console keyboard's translation: key presses and releases on the
// foreground console, through the built-in key maps, to the bytes its tty
// receives, in each keyboard mode; shifts, locks, dead keys, typed codes,
// console switching keys and the raw encodings.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "vorix/kbd_kern.h"
#include "vorix/consolemap.h"
#include "vorix/vt_kern.h"

namespace {
std::string out;
// -1 means no switch was requested; zero cannot, because console numbers start at 0.
int switched = -1;
int sak_count;
int breaks;
} // namespace

extern "C" {
vc_data *vc_cons_data[MAX_NR_CONSOLES];
int fg_console, last_console = 3, want_console = -1;
int default_utf8 = 1;
volatile unsigned long jiffies;
// Appending with an explicit length keeps zero bytes, which the medium raw encoding sends.
void kbd_put_queue(vc_data *, const unsigned char *b, int n) { out.append((const char *)b, (size_t)n); }
void kbd_send_break(vc_data *) { breaks++; }
void kbd_hold(vc_data *) {}
void kbd_boot(void) {}
void kbd_sak(vc_data *) { sak_count++; }
void kbd_spawn_con(void) {}
void kbd_show(int) {}
void kbd_scroll(int) {}
void kbd_sysrq(int, vc_data *) {}
bool kbd_repeat_blocked(vc_data *) { return false; }
bool kbd_notify(unsigned long, keyboard_notifier_param *) { return false; }
// The result counts the bytes left uncopied, so 0 reports full success.
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}
void kbd_leds_changed(void) {}
int printk_ratelimit(void) { return 1; }
// This only records the request. fg_console stays as it was, so a test that needs another
// foreground console sets it itself.
int set_console(int nr)
{
	switched = nr;
	return 0;
}
}

namespace {
// Key codes.
enum : unsigned {
	ESC = 1, K1 = 2, K5 = 6, K7 = 8, MINUS = 12, BS = 14, TAB = 15, Q = 16, E = 18, ENTER = 28, LCTRL = 29, A = 30,
	APOS = 40, LSHIFT = 42, C = 46, SPACE = 57, CAPS = 58, F1 = 59, F2 = 60, NUMLOCK = 69, KP7 = 71, KP8 = 72,
	KP4 = 75, KP5 = 76, KP6 = 77, KP1 = 79, KP2 = 80, LALT = 56, RALT = 100, UP = 103, LEFT = 105, HOME = 102,
	DEL = 111, SYSRQ = 99,
};

struct Keyboard : ::testing::Test {
	vc_data vc{};
	// The table-driven tests also call this by hand before each row. It leaves the key maps, the
	// Braille settings and jiffies alone, so a test that changes the maps or settings puts them
	// back itself.
	void SetUp() override
	{
		out.clear();
		switched = -1;
		sak_count = breaks = 0;
		vc.num = 0;
		// Consoles 0 and 1 count as allocated and share one vc_data; the null slot 2 marks where
		// console stepping has to wrap.
		vc_cons_data[0] = &vc;
		vc_cons_data[1] = &vc;
		vc_cons_data[2] = nullptr;
		fg_console = 0;
		kbd_reset_state(0);
		compute_shiftstate();
	}
	void press(unsigned k) { kbd_keycode(k, 1, 0); }
	void release(unsigned k) { kbd_keycode(k, 0, 0); }
	void tap(unsigned k)
	{
		press(k);
		release(k);
	}
	// The modifier is held around the whole tap. Calling this between press and release of another
	// modifier gives combinations such as Ctrl+Alt+F1.
	void with(unsigned mod, unsigned k)
	{
		press(mod);
		tap(k);
		release(mod);
	}
};

struct Step {
	char op;	// 'p' press, 'r' release, 't' tap, 'R' repeat
	unsigned key;
};

struct Case {
	const char *name;
	std::vector<Step> steps;
	std::string bytes;
};

// In "alt keypad code" the digits 6 and 5 build decimal 65, and releasing Alt sends it as 'A'. The
// caps lock row gives "A1a" because the lock changes letters but not digits.
const std::vector<Case> cases = {
	{"letter", {{'t', Q}}, "q"},
	{"shift letter", {{'p', LSHIFT}, {'t', A}, {'r', LSHIFT}}, "A"},
	{"shift digit", {{'p', LSHIFT}, {'t', K1}, {'r', LSHIFT}}, "!"},
	{"ctrl letter", {{'p', LCTRL}, {'t', C}, {'r', LCTRL}}, "\003"},
	{"alt letter sends escape prefix", {{'p', LALT}, {'t', A}, {'r', LALT}}, "\033a"},
	{"escape, backspace, tab", {{'t', ESC}, {'t', BS}, {'t', TAB}}, "\033\177\t"},
	{"enter", {{'t', ENTER}}, "\r"},
	{"function key", {{'t', F1}}, "\033[[A"},
	{"shifted function key", {{'p', LSHIFT}, {'t', F1}, {'r', LSHIFT}}, "\033[23~"},
	{"cursor key", {{'t', UP}, {'t', LEFT}}, "\033[A\033[D"},
	{"home and delete", {{'t', HOME}, {'t', DEL}}, "\033[1~\033[3~"},
	{"caps lock", {{'t', CAPS}, {'t', A}, {'t', K1}, {'t', CAPS}, {'t', A}}, "A1a"},
	{"caps lock with shift", {{'t', CAPS}, {'p', LSHIFT}, {'t', A}, {'r', LSHIFT}}, "a"},
	{"keypad without num lock moves", {{'t', KP8}, {'t', KP4}, {'t', KP7}}, "\033[A\033[D\033[1~"},
	{"keypad with num lock", {{'t', NUMLOCK}, {'t', KP8}, {'t', KP4}}, "84"},
	{"alt keypad code", {{'p', LALT}, {'t', KP6}, {'t', KP5}, {'r', LALT}}, "A"},
	{"repeat of a letter", {{'p', Q}, {'R', Q}, {'r', Q}}, "qq"},
	{"release sends nothing", {{'r', Q}}, ""},
	{"unicode letter with altgr map hole", {{'p', RALT}, {'t', K1}, {'r', RALT}}, ""},
};

TEST_F(Keyboard, KeysToBytes)
{
	for (const Case &c : cases) {
		// The framework runs SetUp once per test, not per row; without this call a row would start
		// with the previous row's output and modifiers.
		SetUp();
		for (const Step &s : c.steps) {
			switch (s.op) {
			case 'p':
				press(s.key);
				break;
			case 'r':
				release(s.key);
				break;
			case 't':
				tap(s.key);
				break;
			case 'R':
				kbd_keycode(s.key, 2, 0);
				break;
			}
		}
		EXPECT_EQ(out, c.bytes) << c.name;
		// Every row lets go of its modifiers, so a nonzero mask means that a press and its release
		// were counted differently.
		EXPECT_EQ(shift_state, 0) << c.name;
	}
}

TEST_F(Keyboard, DeadKeys)
{
	u16 saved = plain_map[APOS];
	// Map entries are stored with the 0xf000 bits set over the type and value that K() packs. The
	// built-in apostrophe becomes a dead acute here.
	plain_map[APOS] = 0xf000 | K(KT_DEAD, 1);
	// Acute plus e is U+00E9: two bytes, C3 A9, in Unicode mode and the single byte E9 when
	// translated. An accent that cannot combine is sent before the next key, as in "'q".
	struct {
		const char *name;
		std::vector<unsigned> keys;
		int kbdmode;
		std::string bytes;
	} dcases[] = {
		{"acute e in Unicode mode", {APOS, E}, VC_UNICODE, "\xc3\xa9"},
		{"acute e translated", {APOS, E}, VC_XLATE, "\xe9"},
		{"acute space gives the accent", {APOS, SPACE}, VC_UNICODE, "'"},
		{"acute q has no entry", {APOS, Q}, VC_UNICODE, "'q"},
		{"a second dead key stays pending", {APOS, APOS, E}, VC_UNICODE, "\xc3\xa9"},
		{"enter flushes the accent", {APOS, ENTER}, VC_UNICODE, "'\r"},
	};
	for (auto &c : dcases) {
		SetUp();
		// Written after SetUp, so the row's mode is not lost to kbd_reset_state.
		kbd_table[0].kbdmode = (unsigned char)c.kbdmode;
		for (unsigned k : c.keys)
			tap(k);
		EXPECT_EQ(out, c.bytes) << c.name;
	}
	plain_map[APOS] = saved;
}

TEST_F(Keyboard, ConsoleSwitchKeys)
{
	with(LALT, F2);
	EXPECT_EQ(switched, 1);
	switched = -1;
	press(LCTRL);
	with(LALT, F1);
	release(LCTRL);
	EXPECT_EQ(switched, 0);
	// Alt-Right (increment console) wraps past the last allocated one.
	switched = -1;
	// Console 1 is the last allocated one, so stepping right (key 106) meets the empty slot 2 and
	// wraps to 0.
	fg_console = 1;
	with(LALT, 106);
	EXPECT_EQ(switched, 0);
	EXPECT_EQ(out, "");
}

TEST_F(Keyboard, MediumRawAndRaw)
{
	kbd_table[0].kbdmode = VC_MEDIUMRAW;
	tap(Q);
	kbd_keycode(200, 1, 0);
	kbd_keycode(200, 0, 0);
	// Medium raw sets bit 7 on release: 16 gives 10, then 90. Code 200 does not fit in seven bits,
	// so it takes three bytes: 00 or 80 for the direction, then 200 >> 7 and 200 & 0x7f, each with
	// bit 7 set, giving 81 c8. The length is explicit because the string holds a zero byte.
	EXPECT_EQ(out, std::string("\x10\x90\x00\x81\xc8\x80\x81\xc8", 8));
	out.clear();
	kbd_table[0].kbdmode = VC_RAW;
	tap(Q);
	tap(UP);
	tap(119);
	EXPECT_EQ(out, std::string("\x10\x90\xe0\x48\xe0\xc8\xe1\x1d\x45", 9));
	// Shifts still count in raw mode; letters send no characters.
	press(LSHIFT);
	// shift_state is a mask of 1 << KG_ values, and Shift is bit 0.
	EXPECT_EQ(shift_state, 1);
	release(LSHIFT);
}

TEST_F(Keyboard, KeyCodesOutOfTable)
{
	kbd_keycode(300, 1, 0);
	kbd_keycode(767, 1, 0);
	kbd_keycode(5000, 1, 0);
	kbd_keycode(5000, 0, 0);
	EXPECT_EQ(out, "");
}

TEST_F(Keyboard, ShiftCountsBothShifts)
{
	press(LSHIFT);
	// Key 54 is the right Shift. Releasing the left one lowers the count from 2 to 1, so A is
	// still a capital; only the second release brings back lower case.
	press(54);
	release(LSHIFT);
	tap(A);
	release(54);
	tap(A);
	EXPECT_EQ(out, "Aa");
}

TEST_F(Keyboard, SysrqTakesTheNextKey)
{
	press(LALT);
	press(SYSRQ);
	// With Alt and SysRq held, this Q is taken as a command and sends nothing; the Q after both
	// releases is ordinary again.
	tap(Q);
	release(SYSRQ);
	release(LALT);
	tap(Q);
	EXPECT_EQ(out, "q");
}

// Braille dots 1..8 are key codes 0x1f1..0x1f8; a chord is one pattern
// U+2800 | dots, sent as UTF-8.
TEST_F(Keyboard, BrailleChords)
{
	// Dot n sets bit n-1, so dots 1 and 2 give 0x03, U+2803, or E2 A0 83. In the first row dot 3
	// comes after the first release and is left out. With a 400 ms wait only dot 2 is still held,
	// giving U+2802. With no timeout, dots 2 and 3 form a second character, 0x06, and the last
	// release adds nothing.
	struct {
		const char *name;
		unsigned timeout, nbchords;
		std::vector<Step> steps;	// key is the dot; 'w' waits key ms
		std::string bytes;
	} bcases[] = {
		{"chord held at the first release", 300, 1,
		 {{'p', 1}, {'p', 2}, {'r', 1}, {'p', 3}, {'r', 2}, {'r', 3}}, "\xe2\xa0\x83"},
		{"a release after the timeout starts over", 300, 1,
		 {{'p', 1}, {'p', 2}, {'r', 1}, {'w', 400}, {'r', 2}}, "\xe2\xa0\x82"},
		{"no timeout: each release commits what is held", 0, 1,
		 {{'p', 1}, {'p', 2}, {'r', 1}, {'p', 3}, {'r', 3}, {'r', 2}}, "\xe2\xa0\x83\xe2\xa0\x86"},
		{"two chords make one character", 300, 2, {{'t', 1}, {'t', 2}}, "\xe2\xa0\x83"},
		{"no chord count: patterns are dead keys", 300, 0, {{'t', 1}, {'t', 2}, {'k', Q}}, "\xe2\xa0\x83q"},
	};
	for (auto &c : bcases) {
		SetUp();
		brl_timeout = c.timeout;
		brl_nbchords = c.nbchords;
		for (const Step &s : c.steps) {
			switch (s.op) {
			case 'p':
				press(0x1f0 + s.key);
				break;
			case 'r':
				release(0x1f0 + s.key);
				break;
			case 't':
				tap(0x1f0 + s.key);
				break;
			case 'k':
				// An ordinary key code without the 0x1f0 offset; here it flushes the pending
				// pattern.
				tap(s.key);
				break;
			case 'w':
				// The clock moves only on this step, so in the other rows no timeout can expire.
				jiffies = jiffies + s.key;
				break;
			}
		}
		EXPECT_EQ(out, c.bytes) << c.name;
	}
	brl_timeout = 300;
	brl_nbchords = 1;
	// Outside Unicode mode the dots send nothing.
	SetUp();
	kbd_table[0].kbdmode = VC_XLATE;
	tap(0x1f1);
	EXPECT_EQ(out, "");
}

TEST_F(Keyboard, NewlineModeAndApplicationKeys)
{
	// Enter now sends a line feed after the carriage return, and the application mode set next
	// turns the cursor key's "\033[A" into "\033OA".
	set_vc_kbd_mode(&kbd_table[0], VC_CRLF);
	tap(ENTER);
	set_vc_kbd_mode(&kbd_table[0], VC_CKMODE);
	tap(UP);
	EXPECT_EQ(out, "\r\n\033OA");
}
} // namespace

namespace {
// Letters go through the user table: a byte of the table stands for its
// code point, and translated mode sends the byte that table gives back.
TEST_F(Keyboard, LettersThroughTheUserTable)
{
	u16 saved = plain_map[Q];
	plain_map[Q] = 0xf000 | K(KT_LATIN, 0xa4);
	u16 user[256];
	for (int i = 0; i < 256; i++)
		user[i] = (u16)i;
	// Byte 0xa4 now stands for U+20AC, which is E2 82 AC in UTF-8, while translated mode maps it
	// back to 0xa4.
	user[0xa4] = 0x20ac;
	// Byte 0xe9 was the only one standing for U+00E9, so after this no byte does; the composed
	// letter below depends on that.
	user[0xe9] = 0x00e8;
	ASSERT_EQ(con_set_trans_new(user), 0);
	struct {
		const char *name;
		unsigned key;
		int kbdmode;
		std::string bytes;
	} cases[] = {
		{"table byte in Unicode mode", Q, VC_UNICODE, "\xe2\x82\xac"},
		{"table byte translated", Q, VC_XLATE, "\xa4"},
		{"plain letter translated", E, VC_XLATE, "e"},
	};
	for (auto &c : cases) {
		SetUp();
		kbd_table[0].kbdmode = (unsigned char)c.kbdmode;
		tap(c.key);
		EXPECT_EQ(out, c.bytes) << c.name;
	}
	// A composed character without a byte in the table is dropped in translated mode.
	u16 apos = plain_map[APOS];
	plain_map[APOS] = 0xf000 | K(KT_DEAD, 1);
	SetUp();
	kbd_table[0].kbdmode = VC_XLATE;
	tap(APOS);
	tap(E);
	EXPECT_EQ(out, "");
	plain_map[APOS] = apos;
	// Replaces the altered table with one placing byte i at U+F000 + i, so later tests do not
	// inherit the two changed entries.
	for (int i = 0; i < 256; i++)
		user[i] = (u16)(0xf000 + i);
	ASSERT_EQ(con_set_trans_new(user), 0);
	plain_map[Q] = saved;
}
} // namespace

namespace {
// Two spare keys set in the plain, shift and alt maps for each case:
// locks, sticky and caps shifts, compose, second-form dead keys, meta,
// typed hexadecimal codes and the special functions of the raw modes.
TEST_F(Keyboard, RemappedKeyTypes)
{
	enum : unsigned { X1 = 120, X2 = 121 };	// holes in the built-in maps
	// Typed hexadecimal digits 4 and 1 make 0x41, sent as 'A' when Alt is released. In raw mode
	// SAK still acts, while the remapped enter gives only its scan codes. An x2 of 0 leaves the
	// second key a hole.
	struct {
		const char *name;
		u16 x1, x2;
		int kbdmode;
		std::vector<Step> steps;
		std::string bytes;
		int saks;
	} rcases[] = {
		{"shift lock holds until pressed again", K(KT_LOCK, KG_SHIFT), 0, VC_UNICODE,
		 {{'t', X1}, {'t', Q}, {'t', X1}, {'t', Q}}, "Qq", 0},
		{"sticky shift acts on the next key only", K(KT_SLOCK, KG_SHIFT), 0, VC_UNICODE,
		 {{'t', X1}, {'t', Q}, {'t', Q}}, "Qq", 0},
		{"caps shift clears caps lock", K(KT_SHIFT, KG_CAPSSHIFT), 0, VC_UNICODE,
		 {{'t', CAPS}, {'p', X1}, {'t', Q}, {'r', X1}, {'t', Q}}, "Qq", 0},
		{"compose o a", K(KT_SPEC, 14), 0, VC_UNICODE, {{'t', X1}, {'t', 24}, {'t', A}}, "\xc3\xa5", 0},
		{"second-form dead key", K(KT_DEAD2, '^'), 0, VC_XLATE, {{'t', X1}, {'t', E}}, "\xea", 0},
		{"meta bit", K(KT_META, 'a'), 0, VC_XLATE, {{'t', X1}}, "\033a", 0},
		{"typed hexadecimal code", K(KT_ASCII, 10 + 4), K(KT_ASCII, 10 + 1), VC_UNICODE,
		 {{'p', LALT}, {'t', X1}, {'t', X2}, {'r', LALT}}, "A", 0},
		{"SAK acts in raw mode, enter does not", K_SAK, K(KT_SPEC, 1), VC_RAW, {{'t', X1}, {'t', X2}},
		 "\xe0\x0b\xe0\x8b\x7e\xfe", 1},
		{"keypad enter in medium raw sends only the code", K(KT_PAD, 14), 0, VC_MEDIUMRAW, {{'t', X1}},
		 "\x78\xf8", 0},
	};
	for (auto &c : rcases) {
		SetUp();
		u16 saved[3][2];
		// Maps are indexed by the modifier mask. The same entry goes into all three, so a key is
		// still found while its own lock or Alt is in force, such as the second tap that ends a
		// shift lock.
		const unsigned maps[3] = {0, 1 << KG_SHIFT, 1 << KG_ALT};
		for (int m = 0; m < 3; m++) {
			u16 *map = key_maps[maps[m]];
			saved[m][0] = map[X1];
			saved[m][1] = map[X2];
			map[X1] = (u16)(0xf000 ^ c.x1);
			map[X2] = (u16)(0xf000 ^ (c.x2 ? c.x2 : K_HOLE));
		}
		kbd_table[0].kbdmode = (unsigned char)c.kbdmode;
		for (const Step &s : c.steps) {
			if (s.op == 'p')
				press(s.key);
			else if (s.op == 'r')
				release(s.key);
			else
				tap(s.key);
		}
		EXPECT_EQ(out, c.bytes) << c.name;
		EXPECT_EQ(sak_count, c.saks) << c.name;
		EXPECT_EQ(shift_state, 0) << c.name;
		// The maps are global and SetUp does not restore them, so each row puts them back after
		// its last key.
		for (int m = 0; m < 3; m++) {
			key_maps[maps[m]][X1] = saved[m][0];
			key_maps[maps[m]][X2] = saved[m][1];
		}
	}
}
} // namespace
