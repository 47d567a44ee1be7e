// Key codes to console input: the shift and lock state, the key maps,
// dead keys, function strings, cursor and keypad keys, typed character
// codes and the raw and medium-raw modes. Bytes leave through
// kbd_put_queue; actions that need process context are handed on.
#include "vorix/sysrq.h"
#include "vorix/kbd_kern.h"
#include "vorix/consolemap.h"
#include "vorix/vt_kern.h"
#include "vorix/printk.h"
#include "vorix/jiffies.h"
#include "vorix/string.h"

extern "C" {

kbd_struct kbd_table[MAX_NR_CONSOLES];
int shift_state;
static kbd_struct *kbd = kbd_table;
static int shift_down[NR_SHIFT];
static unsigned long key_down[768 / (8 * sizeof(unsigned long))];
static unsigned diacr;
static bool dead_key_next;
static int npadch = -1;
static bool rep;
static int sysrq_down, sysrq_alt, sysrq_alt_use;
unsigned brl_timeout = 300;
unsigned brl_nbchords = 1;

static const unsigned char max_vals[] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10};
static_assert(sizeof(max_vals) == NR_TYPES);

static bool test_key(unsigned k) { return key_down[k / (8 * sizeof(long))] & (1ul << (k % (8 * sizeof(long)))); }
static void set_key(unsigned k, bool on)
{
	unsigned long bit = 1ul << (k % (8 * sizeof(long)));
	if (on)
		key_down[k / (8 * sizeof(long))] |= bit;
	else
		key_down[k / (8 * sizeof(long))] &= ~bit;
}

static vc_data *fg_vc(void) { return vc_cons_data[fg_console]; }

static void put_queue(vc_data *vc, int ch)
{
	unsigned char c = (unsigned char)ch;
	kbd_put_queue(vc, &c, 1);
}

static void puts_queue(vc_data *vc, const char *s)
{
	kbd_put_queue(vc, (const unsigned char *)s, (int)strlen(s));
}

static void to_utf8(vc_data *vc, unsigned c)
{
	unsigned char b[4];
	int n;
	if (c < 0x80) {
		b[0] = (unsigned char)c;
		n = 1;
	} else if (c < 0x800) {
		b[0] = (unsigned char)(0xc0 | (c >> 6));
		b[1] = (unsigned char)(0x80 | (c & 0x3f));
		n = 2;
	} else if (c < 0x10000) {
		if ((c >= 0xD800 && c < 0xE000) || c == 0xFFFF)
			return;
		b[0] = (unsigned char)(0xe0 | (c >> 12));
		b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
		b[2] = (unsigned char)(0x80 | (c & 0x3f));
		n = 3;
	} else if (c < 0x110000) {
		b[0] = (unsigned char)(0xf0 | (c >> 18));
		b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3f));
		b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3f));
		b[3] = (unsigned char)(0x80 | (c & 0x3f));
		n = 4;
	} else
		return;
	kbd_put_queue(vc, b, n);
}

// An 8-bit character in translated mode: its byte in the user table;
// dropped when it has none.
static void put_8bit(vc_data *vc, unsigned c)
{
	int b = conv_uni_to_8bit(c);
	if (b != -1)
		put_queue(vc, b);
}

static void put_char_mode(vc_data *vc, unsigned c)
{
	if (kbd->kbdmode == VC_UNICODE)
		to_utf8(vc, c);
	else
		put_8bit(vc, c);
}

void compute_shiftstate(void)
{
	shift_state = 0;
	for (int &d : shift_down)
		d = 0;
	for (unsigned k = 0; k < NR_KEYS; k++) {
		if (!test_key(k))
			continue;
		unsigned sym = plain_map[k];
		if (KTYP(sym) != 0xf0 + KT_SHIFT && KTYP(sym) != 0xf0 + KT_SLOCK)
			continue;
		unsigned val = KVAL(sym);
		if (val == KG_CAPSSHIFT)
			val = KG_SHIFT;
		shift_down[val]++;
		shift_state |= 1 << val;
	}
}

static unsigned handle_diacr(vc_data *vc, unsigned ch)
{
	unsigned d = diacr;
	diacr = 0;
	if ((d & ~0xff) == 0x2800) {
		if ((ch & ~0xff) == 0x2800)
			return d | ch;
	} else {
		for (unsigned i = 0; i < accent_table_size && i < MAX_DIACR; i++)
			if (accent_table[i].diacr == d && accent_table[i].base == ch)
				return accent_table[i].result;
	}
	if (ch == ' ' || ch == 0x2800 || ch == d)
		return d;
	put_char_mode(vc, d);
	return ch;
}

static void k_unicode(vc_data *vc, unsigned value, bool up_flag)
{
	if (up_flag)
		return;
	if (diacr)
		value = handle_diacr(vc, value);
	if (dead_key_next) {
		dead_key_next = false;
		diacr = value;
		return;
	}
	put_char_mode(vc, value);
}

static void k_deadunicode(vc_data *vc, unsigned value, bool up_flag)
{
	if (up_flag)
		return;
	diacr = diacr ? handle_diacr(vc, value) : value;
}

static void fn_enter(vc_data *vc)
{
	if (diacr) {
		put_char_mode(vc, diacr);
		diacr = 0;
	}
	put_queue(vc, 13);
	if (vc_kbd_mode(kbd, VC_CRLF))
		put_queue(vc, 10);
}

static void applkey(vc_data *vc, int key, bool mode)
{
	char buf[] = {0x1b, 'O', 0x00, 0x00};
	buf[1] = mode ? 'O' : '[';
	buf[2] = (char)key;
	puts_queue(vc, buf);
}

static void k_fn(vc_data *vc, unsigned value, bool up_flag);
static void k_cur(vc_data *vc, unsigned value, bool up_flag)
{
	static const char cur_chars[] = "BDCA";
	if (up_flag)
		return;
	applkey(vc, cur_chars[value & 3], vc_kbd_mode(kbd, VC_CKMODE));
}

static void fn_bare_num(vc_data *)
{
	if (!rep)
		chg_vc_kbd_led(kbd, VC_NUMLOCK);
}

static void fn_caps_toggle(vc_data *)
{
	if (!rep)
		chg_vc_kbd_led(kbd, VC_CAPSLOCK);
}

static void fn_caps_on(vc_data *)
{
	if (!rep)
		set_vc_kbd_led(kbd, VC_CAPSLOCK);
}

static void console_step(int dir)
{
	int i = want_console >= 0 ? want_console : fg_console;
	for (int n = 0; n < MAX_NR_CONSOLES; n++) {
		i = (i + dir + MAX_NR_CONSOLES) % MAX_NR_CONSOLES;
		if (vc_cons_data[i])
			break;
	}
	(void)set_console(i);
}

static void k_spec(vc_data *vc, unsigned value, bool up_flag)
{
	if (up_flag || value >= 20)
		return;
	if ((kbd->kbdmode == VC_RAW || kbd->kbdmode == VC_MEDIUMRAW) && value != KVAL(K_SAK))
		return;
	switch (value) {
	case 0:
		compute_shiftstate();
		break;
	case 1:
		fn_enter(vc);
		break;
	case 2:
		kbd_show(0);
		break;
	case 3:
		kbd_show(1);
		break;
	case 4:
		kbd_show(2);
		break;
	case 5:
		kbd_send_break(vc);
		break;
	case 6:
		(void)set_console(last_console);
		break;
	case 7:
		fn_caps_toggle(vc);
		break;
	case 8:
		if (vc_kbd_mode(kbd, VC_APPLIC))
			applkey(vc, 'P', true);
		else
			fn_bare_num(vc);
		break;
	case 9:
		if (!rep)
			kbd_hold(vc);
		break;
	case 10:
		kbd_scroll(1);
		break;
	case 11:
		kbd_scroll(-1);
		break;
	case 12:
		kbd_boot();
		break;
	case 13:
		fn_caps_on(vc);
		break;
	case 14:
		dead_key_next = true;
		break;
	case 15:
		kbd_sak(vc);
		break;
	case 16:
		console_step(-1);
		break;
	case 17:
		console_step(1);
		break;
	case 18:
		kbd_spawn_con();
		break;
	case 19:
		fn_bare_num(vc);
		break;
	}
}

static void k_self(vc_data *vc, unsigned value, bool up_flag)
{
	k_unicode(vc, conv_8bit_to_uni((unsigned char)value), up_flag);
}

static void k_fn(vc_data *vc, unsigned value, bool up_flag)
{
	if (up_flag)
		return;
	if (value < MAX_NR_FUNC && func_table[value])
		puts_queue(vc, func_table[value]);
}

static void k_pad(vc_data *vc, unsigned value, bool up_flag)
{
	static const char pad_chars[] = "0123456789+-*/\015,.?()#";
	static const char app_map[] = "pqrstuvwxylSRQMnnmPQS";
	if (up_flag)
		return;
	if (vc_kbd_mode(kbd, VC_APPLIC) && !shift_down[KG_SHIFT]) {
		applkey(vc, app_map[value], true);
		return;
	}
	if (!vc_kbd_led(kbd, VC_NUMLOCK)) {
		switch (value) {
		case 0:
			k_fn(vc, 21, false);
			return;
		case 1:
			k_fn(vc, 23, false);
			return;
		case 2:
			k_cur(vc, 0, false);
			return;
		case 3:
			k_fn(vc, 25, false);
			return;
		case 4:
			k_cur(vc, 1, false);
			return;
		case 5:
			applkey(vc, 'G', vc_kbd_mode(kbd, VC_APPLIC));
			return;
		case 6:
			k_cur(vc, 2, false);
			return;
		case 7:
			k_fn(vc, 20, false);
			return;
		case 8:
			k_cur(vc, 3, false);
			return;
		case 9:
			k_fn(vc, 24, false);
			return;
		case 15:
		case 16:
			k_fn(vc, 22, false);
			return;
		}
	}
	put_queue(vc, pad_chars[value]);
	if (value == 14 && vc_kbd_mode(kbd, VC_CRLF))
		put_queue(vc, 10);
}

static void k_dead(vc_data *vc, unsigned value, bool up_flag)
{
	static const unsigned char ret_diacr[] = {'`', '\'', '^', '~', '"', ','};
	k_deadunicode(vc, ret_diacr[value % 6], up_flag);
}

static void k_shift(vc_data *vc, unsigned value, bool up_flag)
{
	int old_state = shift_state;
	if (rep)
		return;
	if (value == KG_CAPSSHIFT) {
		value = KG_SHIFT;
		if (!up_flag)
			clr_vc_kbd_led(kbd, VC_CAPSLOCK);
	}
	if (up_flag) {
		if (shift_down[value])
			shift_down[value]--;
	} else
		shift_down[value]++;
	if (shift_down[value])
		shift_state |= (1 << value);
	else
		shift_state &= ~(1 << value);
	if (up_flag && shift_state != old_state && npadch != -1) {
		if (kbd->kbdmode == VC_UNICODE)
			to_utf8(vc, (unsigned)npadch);
		else
			put_queue(vc, npadch & 0xff);
		npadch = -1;
	}
}

static void k_meta(vc_data *vc, unsigned value, bool up_flag)
{
	if (up_flag)
		return;
	if (vc_kbd_mode(kbd, VC_META)) {
		put_queue(vc, '\033');
		put_queue(vc, (int)value);
	} else
		put_queue(vc, (int)(value | 0x80));
}

static void k_ascii(vc_data *, unsigned value, bool up_flag)
{
	int base;
	if (up_flag)
		return;
	if (value < 10)
		base = 10;
	else {
		value -= 10;
		base = 16;
	}
	if (npadch == -1)
		npadch = (int)value;
	else
		npadch = npadch * base + (int)value;
}

static void k_lock(vc_data *, unsigned value, bool up_flag)
{
	if (up_flag || rep)
		return;
	kbd->lockstate ^= (unsigned char)(1 << value);
}

static void k_slock(vc_data *vc, unsigned value, bool up_flag)
{
	k_shift(vc, value, up_flag);
	if (up_flag || rep)
		return;
	kbd->slockstate ^= (unsigned char)(1 << value);
	if (!key_maps[kbd->lockstate ^ kbd->slockstate])
		kbd->slockstate = (unsigned char)(1 << value);
}

// A braille chord: with no chord count each pattern is a dead key;
// otherwise brl_nbchords patterns are ORed into one character.
static void k_brlcommit(vc_data *vc, unsigned pattern)
{
	static unsigned chords, committed;
	if (!brl_nbchords) {
		k_deadunicode(vc, 0x2800 | pattern, false);
		return;
	}
	committed |= pattern;
	if (++chords >= brl_nbchords) {
		k_unicode(vc, 0x2800 | committed, false);
		chords = 0;
		committed = 0;
	}
}

static void k_brl(vc_data *vc, unsigned value, bool up_flag)
{
	static unsigned pressed, committing;
	static unsigned long releasestart;
	if (kbd->kbdmode != VC_UNICODE) {
		if (!up_flag)
			printk("keyboard mode must be unicode for braille patterns\n");
		return;
	}
	if (!value) {
		k_unicode(vc, 0x2800, up_flag);
		return;
	}
	if (value > 8)
		return;
	unsigned dot = 1u << (value - 1);
	if (!up_flag) {
		pressed |= dot;
		if (!brl_timeout)
			committing = pressed;
	} else if (brl_timeout) {
		// The chord is what was held at its first release; a release
		// after the timeout starts a new one.
		if (!committing || time_after(jiffies, releasestart + msecs_to_jiffies(brl_timeout))) {
			committing = pressed;
			releasestart = jiffies;
		}
		pressed &= ~dot;
		if (!pressed && committing) {
			k_brlcommit(vc, committing);
			committing = 0;
		}
	} else {
		if (committing) {
			k_brlcommit(vc, committing);
			committing = 0;
		}
		pressed &= ~dot;
	}
}

static void handle_key(unsigned type, vc_data *vc, unsigned value, bool up_flag)
{
	switch (type) {
	case KT_LATIN:
		k_self(vc, value, up_flag);
		break;
	case KT_FN:
		k_fn(vc, value, up_flag);
		break;
	case KT_SPEC:
		k_spec(vc, value, up_flag);
		break;
	case KT_PAD:
		if (value < 21)
			k_pad(vc, value, up_flag);
		break;
	case KT_DEAD:
		k_dead(vc, value, up_flag);
		break;
	case KT_CONS:
		if (!up_flag)
			(void)set_console((int)value);
		break;
	case KT_CUR:
		k_cur(vc, value, up_flag);
		break;
	case KT_SHIFT:
		if (value < NR_SHIFT)
			k_shift(vc, value, up_flag);
		break;
	case KT_META:
		k_meta(vc, value, up_flag);
		break;
	case KT_ASCII:
		k_ascii(vc, value, up_flag);
		break;
	case KT_LOCK:
		if (value < 8)
			k_lock(vc, value, up_flag);
		break;
	case KT_LETTER:
		printk(KERN_ERR "keyboard.c: k_lowercase was called - impossible\n");
		break;
	case KT_SLOCK:
		if (value < 8)
			k_slock(vc, value, up_flag);
		break;
	case KT_DEAD2:
		k_deadunicode(vc, value, up_flag);
		break;
	case KT_BRL:
		k_brl(vc, value, up_flag);
		break;
	default:
		break;
	}
}

static void emulate_raw(vc_data *vc, unsigned keycode, unsigned char up_flag)
{
	if (keycode > 255)
		return;
	switch (keycode) {
	case 119:
		if (!up_flag) {
			put_queue(vc, 0xe1);
			put_queue(vc, 0x1d | up_flag);
			put_queue(vc, 0x45 | up_flag);
		}
		return;
	case 122:
		if (!up_flag)
			put_queue(vc, 0xf2);
		return;
	case 123:
		if (!up_flag)
			put_queue(vc, 0xf1);
		return;
	case 99:
		if (sysrq_alt)
			put_queue(vc, 0x54 | up_flag);
		else {
			put_queue(vc, 0xe0);
			put_queue(vc, 0x2a | up_flag);
			put_queue(vc, 0xe0);
			put_queue(vc, 0x37 | up_flag);
		}
		return;
	}
	u16 code = x86_keycodes[keycode];
	if (!code) {
		if (printk_ratelimit())
			printk(KERN_WARNING "keyboard.c: can't emulate rawmode for keycode %d\n", keycode);
		return;
	}
	if (code & 0x100)
		put_queue(vc, 0xe0);
	put_queue(vc, (code & 0x7f) | up_flag);
}

void kbd_keycode(unsigned keycode, int down, int hw_raw)
{
	vc_data *vc = fg_vc();
	if (!vc)
		return;
	kbd = kbd_table + vc->num;
	if (keycode == 56 || keycode == 100)
		sysrq_alt = down ? (int)keycode : 0;
	rep = (down == 2);
	bool raw_mode = (kbd->kbdmode == VC_RAW);
	if (raw_mode && !hw_raw)
		emulate_raw(vc, keycode, down ? 0 : 0x80);

	if (keycode == 99 && sysrq_down)
		return;
	if (keycode == 99 && down == 1 && sysrq_alt) {
		sysrq_down = 1;
		sysrq_alt_use = sysrq_alt;
		return;
	}
	if (sysrq_down && !down && (int)keycode == sysrq_alt_use)
		sysrq_down = 0;
	if (sysrq_down && down && !rep) {
		kbd_sysrq((int)keycode, vc);
		return;
	}

	if (kbd->kbdmode == VC_MEDIUMRAW) {
		if (keycode < 128)
			put_queue(vc, (int)(keycode | (down ? 0 : 0x80)));
		else {
			put_queue(vc, !down << 7);
			put_queue(vc, (int)((keycode >> 7) | 0x80));
			put_queue(vc, (int)(keycode | 0x80));
		}
		raw_mode = true;
	}
	if (keycode < 768)
		set_key(keycode, down != 0);
	if (rep && (!vc_kbd_mode(kbd, VC_REPEAT) || kbd_repeat_blocked(vc)))
		return;

	int shift_final = (shift_state | kbd->slockstate) ^ kbd->lockstate;
	u16 *key_map = key_maps[shift_final & 0xff];
	keyboard_notifier_param param = {.vc = vc, .down = down, .shift = shift_final, .ledstate = kbd->ledflagstate,
					 .value = keycode};
	if (kbd_notify(KBD_KEYCODE, &param) || !key_map) {
		(void)kbd_notify(KBD_UNBOUND_KEYCODE, &param);
		compute_shiftstate();
		kbd->slockstate = 0;
		return;
	}
	unsigned keysym;
	if (keycode >= NR_KEYS) {
		if (keycode >= 0x1f1 && keycode <= 0x1f8)
			keysym = 0xf000 ^ K(KT_BRL, keycode - 0x1f0);
		else
			return;
	} else
		keysym = key_map[keycode];

	unsigned type = KTYP(keysym);
	if (type < 0xf0) {
		param.value = keysym;
		if (kbd_notify(KBD_UNICODE, &param))
			return;
		if (down && !raw_mode)
			to_utf8(vc, keysym);
		return;
	}
	type -= 0xf0;
	if (type == KT_LETTER) {
		type = KT_LATIN;
		if (vc_kbd_led(kbd, VC_CAPSLOCK)) {
			u16 *m = key_maps[shift_final ^ (1 << KG_SHIFT)];
			if (m)
				keysym = m[keycode];
		}
	}
	param.value = keysym;
	if (kbd_notify(KBD_KEYSYM, &param))
		return;
	if (raw_mode && type != KT_SPEC && type != KT_SHIFT)
		return;
	handle_key(type, vc, keysym & 0xff, !down);
	param.ledstate = kbd->ledflagstate;
	(void)kbd_notify(KBD_POST_KEYSYM, &param);
	kbd_leds_changed();
	if (type != KT_SLOCK)
		kbd->slockstate = 0;
}

void kbd_reset_state(int console)
{
	kbd_struct *k = &kbd_table[console];
	k->lockstate = 0;
	k->slockstate = 0;
	k->ledmode = LED_SHOW_FLAGS;
	k->ledflagstate = k->default_ledflagstate;
	k->modeflags = (1 << VC_REPEAT) | (1 << VC_META);
	k->kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
}

void vt_kbd_reset_mode(vc_data *vc)
{
	kbd_table[vc->num].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE;
}

// The system-request key's unRaw: the foreground console back to the
// system's default mode.
void sysrq_unraw_console(void) { kbd_table[fg_console].kbdmode = default_utf8 ? VC_UNICODE : VC_XLATE; }

// The emulator's view of the keyboard flags.
void vt_kbd_mode_flag(vc_data *vc, int flag, int on)
{
	kbd_struct *k = &kbd_table[vc->num];
	int bit = flag == VT_KBD_CKMODE ? VC_CKMODE : flag == VT_KBD_APPKEY ? VC_APPLIC : flag == VT_KBD_REPEAT ? VC_REPEAT : VC_CRLF;
	if (on)
		set_vc_kbd_mode(k, bit);
	else
		clr_vc_kbd_mode(k, bit);
}

int vt_kbd_newline_mode(vc_data *vc)
{
	return vc_kbd_mode(&kbd_table[vc->num], VC_CRLF);
}

// A terminal reset keeps the keyboard mode: only flags and locks reset.
void vt_kbd_reset(vc_data *vc)
{
	kbd_struct *k = &kbd_table[vc->num];
	k->lockstate = 0;
	k->slockstate = 0;
	k->ledmode = LED_SHOW_FLAGS;
	k->ledflagstate = k->default_ledflagstate;
	k->modeflags = (1 << VC_REPEAT) | (k->modeflags & (1 << VC_META));
	kbd_leds_changed();
}

} // extern "C"
