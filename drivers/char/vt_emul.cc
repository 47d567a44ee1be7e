// The console terminal emulator: UTF-8 decoding, glyph output with the
// current attributes, control characters, and the escape and control
// sequences. Parameters are clamped where they address the screen, so
// that no sequence can reach outside the cell buffer.
#include "vorix/vt_kern.h"
#include "vorix/consolemap.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/tty.h"

extern "C" {

// Turns the bytes written to a console into cells of its screen buffer and changes of its state.
// vc_emulate takes each byte through UTF-8 decoding or the translation table, then either stores a
// glyph or hands the raw byte to do_con_trol. That parser keeps its place in vc->state and
// vc->params, so a sequence may be split over several calls. Stored cells gather in a pending_run,
// which must be flushed before the cursor jumps or the buffer shifts.
static const u32 CTRL_ACTION = 0x0d00ff81;
// In both masks bit n stands for control code n. Codes in CTRL_ALWAYS act even while
// display_controls is set; those in CTRL_ACTION act in plain 8-bit mode, where the rest show as
// glyphs. Bit 9 is in CTRL_ACTION alone, so a tab moves the cursor normally but prints its glyph
// while controls are displayed.
static const u32 CTRL_ALWAYS = 0x0800f501;
// Entry k is the largest value for k continuation bytes, so a decoded value must lie above entry k
// - 1 and not above entry k. C0 80 gives 0 with k = 1, which is not above 0x7f, and becomes
// U+FFFD.
static const int utf8_length_changes[] = {0x0000007f, 0x000007ff, 0x0000ffff, 0x001fffff, 0x03ffffff, 0x7fffffff};

struct interval {
	u32 first, last;
};
// Must stay sorted and disjoint: is_double_width bisects it and takes its quick bounds from the
// first and last entries.
static const interval double_width[] = {
	{0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0x303E}, {0x3040, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
	{0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

static bool is_double_width(u32 ucs)
{
	int min = 0, max = (int)ARRAY_SIZE(double_width) - 1;
	if (ucs < double_width[0].first || ucs > double_width[max].last)
		return false;
	// For 0x2000 mid goes 5, 2, 0, 1; then max drops to 0, below min, and the gap between two
	// ranges answers false.
	while (max >= min) {
		int mid = (min + max) / 2;
		if (ucs > double_width[mid].last)
			min = mid + 1;
		else if (ucs < double_width[mid].first)
			max = mid - 1;
		else
			return true;
	}
	return false;
}

void mouse_report(tty_struct *tty, int butt, int mrx, int mry)
{
	// Coordinates count from 0 and start at '!', so column 4 goes out as '%'. The closing 0 ends
	// the string.
	char buf[8] = {'\033', '[', 'M', (char)(' ' + butt), (char)('!' + mrx), (char)('!' + mry), 0};
	respond_string(buf, tty);
}

int mouse_reporting(void)
{
	vc_data *vc = vc_cons_data[fg_console];
	return vc ? vc->mouse_report_mode : 0;
}

void restore_cur(vc_data *vc)
{
	gotoxy(vc, (int)vc->saved_x, (int)vc->saved_y);
	vc->intensity = vc->s_intensity;
	vc->italic = vc->s_italic;
	vc->underline = vc->s_underline;
	vc->blink = vc->s_blink;
	vc->reverse = vc->s_reverse;
	vc->charset = vc->saved_charset;
	vc->color = vc->saved_color;
	vc->g0_charset = vc->saved_g0;
	vc->g1_charset = vc->saved_g1;
	// The live table follows from charset and both G sets, so it is looked up again only once all
	// three are restored.
	vc->translate = set_translate(vc->charset ? vc->g1_charset : vc->g0_charset, vc);
	update_attr(vc);
	// A wrap still pending from before would push the next glyph to a new row instead of the
	// restored cell.
	vc->wrap_pending = 0;
}

static void default_attr(vc_data *vc)
{
	// Sets the fields only; the callers run update_attr afterwards to bring vc->attr in line.
	// Intensity 1 is normal, between 0 (half) and 2 (bold).
	vc->intensity = 1;
	vc->italic = 0;
	vc->underline = 0;
	vc->reverse = 0;
	vc->blink = 0;
	vc->color = vc->default_color;
}

void reset_terminal(vc_data *vc, int do_clear)
{
	vc->top = 0;
	// bottom is one past the last row of the scroll region, so this covers the whole screen.
	vc->bottom = vc->rows;
	vc->state = ES_NORMAL;
	vc->question_mark = 0;
	vc->g0_charset = LAT1_MAP;
	vc->g1_charset = GRAF_MAP;
	vc->charset = 0;
	vc->translate = set_translate(LAT1_MAP, vc);
	vc->wrap_pending = 0;
	vc->mouse_report_mode = 0;
	vc->utf8_mode = default_utf8 ? 1 : 0;
	vc->utf8_remaining = 0;
	vc->display_controls = 0;
	vc->force_high_bit = 0;
	vc->reverse_screen = 0;
	vc->origin_mode = 0;
	vc->insert_mode = 0;
	vc->autowrap = 1;
	vc->cursor_visible = 1;
	vt_kbd_reset(vc);
	vc->cursor_type = 2;
	vc->pointer_xor_mask = vc->default_pointer_xor_mask;
	default_attr(vc);
	update_attr(vc);
	// Every eighth column but the first.
	vc->tab_stops[0] = 0x01010100;
	for (int i = 1; i < 8; i++)
		vc->tab_stops[i] = 0x01010101;
	vc->bell_hz = 750;
	vc->bell_ticks = 125;
	gotoxy(vc, 0, 0);
	// Saved after everything above is reset, so a restore with no save of its own returns to the
	// home position with default attributes and character sets.
	save_cur(vc);
	if (do_clear)
		csi_J(vc, 2);
}

static void csi_m(vc_data *vc)
{
	// param_count is the index of the last parameter, hence <=. A bare ESC [ m leaves params[0] at
	// 0 and resets the attributes.
	for (unsigned i = 0; i <= vc->param_count; i++) {
		unsigned p = vc->params[i];
		switch (p) {
		case 0:
			default_attr(vc);
			break;
		case 1:
			vc->intensity = 2;
			break;
		case 2:
			vc->intensity = 0;
			break;
		// Below 20 a code turns its attribute on; 20 above it, off.
		case 3:
		case 23:
			vc->italic = p < 20;
			break;
		case 4:
		case 24:
			vc->underline = p < 20;
			break;
		case 5:
		case 25:
			vc->blink = p < 20;
			break;
		case 7:
		case 27:
			vc->reverse = p < 20;
			break;
		case 10: // the current G set, controls act
		case 11: // the PC set, controls show as glyphs
		case 12: // the same, with the high bit forced
			// Code 10 returns to the set last chosen by shift in or shift out; 11 and 12 bypass
			// that choice without changing charset.
			vc->translate = set_translate(p == 10 ? (vc->charset ? vc->g1_charset : vc->g0_charset) : IBMPC_MAP, vc);
			vc->display_controls = p != 10;
			vc->force_high_bit = p == 12;
			break;
		case 21:
		case 22:
			vc->intensity = 1;
			break;
		case 38: // default foreground, with or without the underline
		case 39:
			vc->underline = p == 38;
			// The low four bits are the foreground, the high four the background. With color 0x42
			// and default_color 0x07 this gives 0x47.
			vc->color = (u8)((vc->default_color & 0x0f) | (vc->color & 0xf0));
			break;
		case 49:
			vc->color = (u8)((vc->default_color & 0xf0) | (vc->color & 0x0f));
			break;
		default:
			if (p >= 30 && p <= 37)
				vc->color = (u8)(color_table[p - 30] | (vc->color & 0xf0));
			else if (p >= 40 && p <= 47)
				vc->color = (u8)((color_table[p - 40] << 4) | (vc->color & 0x0f));
			break;
		}
	}
	update_attr(vc);
}

static void set_mode(vc_data *vc, int on)
{
	// The private modes (after '?') are told apart from the others by a high bit.
	constexpr unsigned DEC = 1u << 31;
	for (unsigned i = 0; i <= vc->param_count; i++) {
		// A parameter never exceeds 1000000009, which is below bit 31, so no typed number can pass
		// for a private mode.
		switch (vc->params[i] | (vc->question_mark ? DEC : 0)) {
		case DEC | 1:
			vt_kbd_mode_flag(vc, VT_KBD_CKMODE, on);
			break;
		case DEC | 3:
			vc->wide_mode = on;
			break;
		case DEC | 5:
			// A repeated request must not invert the cells a second time, so only a real change
			// gets through.
			if (vc->reverse_screen != (unsigned)on) {
				vc->reverse_screen = on;
				invert_screen(vc, 0, (int)vc->screen_buffer_size, 0);
				update_attr(vc);
			}
			break;
		case DEC | 6:
			vc->origin_mode = on;
			gotoxay(vc, 0, 0);
			break;
		case DEC | 7:
			vc->autowrap = on;
			break;
		case DEC | 8:
			vt_kbd_mode_flag(vc, VT_KBD_REPEAT, on);
			break;
		case DEC | 9:
			// Modes 9 and 1000 share this field: switching either one off stops reporting,
			// whichever was on.
			vc->mouse_report_mode = on ? 1 : 0;
			break;
		case DEC | 25:
			vc->cursor_visible = on;
			break;
		case DEC | 1000:
			vc->mouse_report_mode = on ? 2 : 0;
			break;
		case 3:
			vc->display_controls = on;
			break;
		case 4:
			vc->insert_mode = on;
			break;
		case 20:
			vt_kbd_mode_flag(vc, VT_KBD_LNM, on);
			break;
		}
	}
}

static void setterm_command(vc_data *vc)
{
	unsigned p1 = vc->params[1];
	switch (vc->params[0]) {
	case 1:
		if (vc->can_do_color && p1 < 16) {
			vc->underline_color = color_table[p1];
			if (vc->underline)
				update_attr(vc);
		}
		break;
	case 2:
		if (vc->can_do_color && p1 < 16) {
			vc->half_color = color_table[p1];
			if (vc->intensity == 0)
				update_attr(vc);
		}
		break;
	case 8:
		vc->default_color = vc->attr;
		// With this mask the attribute is held one bit higher, leaving bit 8 of the cell to the
		// glyph. The default colour is kept unshifted: 0x0e becomes 0x07.
		if (vc->glyph_bit8_mask == 0x100)
			vc->default_color >>= 1;
		default_attr(vc);
		update_attr(vc);
		break;
	case 9:
		vt_set_blank_interval(p1 < 60 ? p1 : 60);
		vt_poke_unblank();
		break;
	case 10:
		vc->bell_hz = vc->param_count >= 1 ? p1 : 750;
		break;
	case 11:
		// A length of 2000 or more becomes 0, which silences the bell, as control 7 tests
		// bell_ticks.
		if (vc->param_count >= 1)
			vc->bell_ticks = p1 < 2000 ? p1 : 0;
		else
			vc->bell_ticks = 125;
		break;
	case 12:
		// Consoles count from 1 here, and a number with no allocated console is ignored.
		if (p1 >= 1 && p1 <= MAX_NR_CONSOLES && vc_cons_data[p1 - 1])
			(void)set_console((int)p1 - 1);
		break;
	case 13:
		unblank_screen();
		break;
	case 14:
		vt_set_vesa_off_interval(p1 < 60 ? p1 : 60);
		break;
	case 15:
		(void)set_console(last_console);
		break;
	}
}

// After an ESC, the bytes that only open a longer sequence.
static constexpr struct {
	char c;
	unsigned char next;
} esc_opens[] = {
	{'[', ES_SQUARE}, {']', ES_NONSTD}, {'%', ES_PERCENT}, {'(', ES_SETG0}, {')', ES_SETG1}, {'#', ES_HASH},
};

// Relative cursor moves: a step per unit of the count (at least 1), and
// whether the move also returns to the first column.
static constexpr struct {
	char c;
	signed char dx, dy;
	bool to_col0;
} cursor_moves[] = {
	{'A', 0, -1, false}, {'B', 0, 1, false}, {'e', 0, 1, false}, {'C', 1, 0, false},
	{'a', 1, 0, false},  {'D', -1, 0, false}, {'E', 0, 1, true},  {'F', 0, -1, true},
};

// Edits by a count of lines or of cells, at most a screen's worth.
static constexpr struct {
	char c;
	void (*edit)(vc_data *, unsigned);
	bool lines;
} counted_edits[] = {
	{'L', insert_line, true}, {'M', delete_line, true}, {'P', delete_char, false},
	{'X', csi_X, false},      {'@', insert_char, false},
};

static void clear_params(vc_data *vc)
{
	// All slots are zeroed because a parameter left out must read as 0, which the final bytes
	// treat as their default.
	for (unsigned i = 0; i < NPAR; i++)
		vc->params[i] = 0;
	vc->param_count = 0;
}

// Each control either acts on the screen or moves the parser.
static void do_con_trol(tty_struct *tty, vc_data *vc, int c)
{
	// This switch runs before vc->state is looked at, so a line feed in the middle of ESC [ 5 A
	// moves the cursor and the sequence then carries on.
	switch (c) {
	case 0:
		return;
	case 7:
		if (vc->bell_ticks)
			vt_bell(vc->bell_hz, vc->bell_ticks);
		return;
	case 8:
		vc_bs(vc);
		return;
	case 9:
		vc_tab(vc);
		return;
	case 10:
	case 11:
	case 12:
		vc_lf(vc);
		if (!vt_kbd_newline_mode(vc))
			return;
		[[fallthrough]];
	case 13:
		vc_cr(vc);
		return;
	case 14: // shift out to G1, whose controls show as glyphs
	case 15: // shift in to G0
		vc->charset = c == 14;
		vc->translate = set_translate(c == 14 ? vc->g1_charset : vc->g0_charset, vc);
		vc->display_controls = c == 14;
		return;
	case 127:
		return;
	case 24:
	case 26:
	case 27:
	case 128 + 27:
		// CAN and SUB cancel a sequence; ESC and CSI begin one.
		vc->state = c == 27 ? ES_ESC : c == 128 + 27 ? ES_SQUARE : ES_NORMAL;
		return;
	}
	switch (vc->state) {
	case ES_ESC:
		// Set first, so that any byte ends the sequence, known or not, unless esc_opens or a new
		// state says otherwise.
		vc->state = ES_NORMAL;
		for (const auto &o : esc_opens)
			if (o.c == c) {
				vc->state = o.next;
				return;
			}
		switch (c) {
		case 'E':
			vc_cr(vc);
			vc_lf(vc);
			return;
		case 'M':
			vc_ri(vc);
			return;
		case 'D':
			vc_lf(vc);
			return;
		case 'H':
			// One bit per column: column 40 is word 1, bit 8. The & 7 keeps the index inside the
			// eight words.
			vc->tab_stops[(vc->x >> 5) & 7] |= (1u << (vc->x & 31));
			return;
		case 'Z':
			respond_string("\033[?6c", tty);
			return;
		case '7':
			save_cur(vc);
			return;
		case '8':
			restore_cur(vc);
			return;
		case 'c':
			reset_terminal(vc, 1);
			return;
		case '>':
			vt_kbd_mode_flag(vc, VT_KBD_APPKEY, 0);
			return;
		case '=':
			vt_kbd_mode_flag(vc, VT_KBD_APPKEY, 1);
			return;
		}
		return;
	case ES_NONSTD:
		vc->state = ES_NORMAL;
		if (c == 'P') {
			clear_params(vc);
			vc->state = ES_PALETTE;
		} else if (c == 'R')
			reset_palette(vc);
		return;
	case ES_PALETTE:
		if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
			// The mask folds letters to upper case: 'f' is 0x66, becomes 0x46, and gives 15.
			vc->params[vc->param_count++] = (unsigned)(c > '9' ? (c & 0xDF) - 'A' + 10 : c - '0');
			if (vc->param_count == 7) {
				// The first digit is the colour, then come two for each component: 1FF8000 writes
				// 255, 128 and 0 to palette[3] to palette[5]. A single hex digit keeps the index
				// at 47 or below.
				unsigned i = vc->params[0] * 3;
				vc->palette[i++] = (u8)(16 * vc->params[1] + vc->params[2]);
				vc->palette[i++] = (u8)(16 * vc->params[3] + vc->params[4]);
				vc->palette[i] = (u8)(16 * vc->params[5] + vc->params[6]);
				set_palette(vc);
				vc->state = ES_NORMAL;
			}
		} else
			vc->state = ES_NORMAL;
		return;
	case ES_SQUARE:
		clear_params(vc);
		vc->state = ES_GETPARS;
		// After ESC [ [ the next byte is swallowed in ES_FUNCKEY without effect.
		if (c == '[') {
			vc->state = ES_FUNCKEY;
			return;
		}
		// Assigned for each sequence, so an earlier '?' does not carry over. Any other byte is
		// already a parameter or the final byte, and falls through.
		vc->question_mark = (c == '?');
		if (vc->question_mark)
			return;
		[[fallthrough]];
	case ES_GETPARS:
		// The bound keeps param_count a valid index into params.
		if (c == ';' && vc->param_count < NPAR - 1) {
			vc->param_count++;
			return;
		} else if (c >= '0' && c <= '9') {
			// Saturate rather than wrap: a huge count must stay huge.
			unsigned &p = vc->params[vc->param_count];
			p = p > 100000000u ? p : p * 10 + (unsigned)(c - '0');
			return;
		}
		vc->state = ES_GOTPARS;
		[[fallthrough]];
	case ES_GOTPARS:
		vc->state = ES_NORMAL;
		break;
	case ES_FUNCKEY:
		vc->state = ES_NORMAL;
		return;
	case ES_HASH:
		vc->state = ES_NORMAL;
		if (c == '8') {
			// The clear fills with erase_char, so the letter is lent to it under the same
			// attribute byte and the blank put back afterwards.
			vc->erase_char = (u16)((vc->erase_char & 0xff00) | 'E');
			csi_J(vc, 2);
			vc->erase_char = (u16)((vc->erase_char & 0xff00) | ' ');
			// The buffer size is in bytes, two to a cell.
			do_update_region(vc, vc->origin, (int)(vc->screen_buffer_size / 2));
		}
		return;
	case ES_SETG0:
	case ES_SETG1: {
		unsigned char &g = vc->state == ES_SETG0 ? vc->g0_charset : vc->g1_charset;
		if (c == '0')
			g = GRAF_MAP;
		else if (c == 'B')
			g = LAT1_MAP;
		else if (c == 'U')
			g = IBMPC_MAP;
		else if (c == 'K')
			g = USER_MAP;
		// The live table changes only if the set just redefined is the one in use. The test still
		// reads vc->state, which is therefore reset after it.
		if (vc->charset == (vc->state == ES_SETG1 ? 1u : 0u))
			vc->translate = set_translate(g, vc);
		vc->state = ES_NORMAL;
		return;
	}
	case ES_PERCENT:
		vc->state = ES_NORMAL;
		if (c == '@')
			vc->utf8_mode = 0;
		else if (c == 'G' || c == '8')
			vc->utf8_mode = 1;
		return;
	default:
		vc->state = ES_NORMAL;
		return;
	}

	// A complete control sequence: dispatch its final byte.
	unsigned *par = vc->params;
	if (c == 'h' || c == 'l') {
		set_mode(vc, c == 'h'); // either kind of mode, private or not
		return;
	}
	if (vc->question_mark) {
		switch (c) {
		case 'c':
			vc->cursor_type = par[0] ? (par[0] | (par[1] << 8) | (par[2] << 16)) : 2;
			return;
		case 'm':
			vt_clear_selection();
			vc->pointer_xor_mask = par[0] ? (u16)((par[0] << 8) | par[1]) : vc->default_pointer_xor_mask;
			return;
		}
		return;
	}
	// Screen addresses are clamped by gotoxy; keep the arithmetic in range.
	auto n1 = [&](unsigned v) -> int { return v ? (int)(v > 32767 ? 32767 : v) : 1; };
	auto pos0 = [&](unsigned v) -> int { return v ? (int)(v > 32767 ? 32767 : v) - 1 : 0; };
	for (const auto &m : cursor_moves)
		if (m.c == c) {
			int n = n1(par[0]);
			gotoxy(vc, m.to_col0 ? 0 : (int)vc->x + m.dx * n, (int)vc->y + m.dy * n);
			return;
		}
	for (const auto &e : counted_edits)
		if (e.c == c) {
			unsigned most = e.lines ? vc->rows : vc->cols;
			e.edit(vc, par[0] > most ? most : par[0]);
			return;
		}
	switch (c) {
	case 'G':
	case '`':
		gotoxy(vc, pos0(par[0]), (int)vc->y);
		return;
	case 'd':
		gotoxay(vc, (int)vc->x, pos0(par[0]));
		return;
	case 'H':
	case 'f':
		gotoxay(vc, pos0(par[1]), pos0(par[0]));
		return;
	case 'J':
		csi_J(vc, par[0]);
		return;
	case 'K':
		csi_K(vc, par[0]);
		return;
	case 'c':
		if (!par[0])
			respond_string("\033[?6c", tty);
		return;
	case 'g':
		if (!par[0])
			vc->tab_stops[(vc->x >> 5) & 7] &= ~(1u << (vc->x & 31));
		else if (par[0] == 3)
			for (int i = 0; i < 8; i++)
				vc->tab_stops[i] = 0;
		return;
	case 'm':
		csi_m(vc);
		return;
	case 'q':
		if (par[0] < 4)
			vt_kbd_set_led_state(vc, par[0] < 3 ? (int)par[0] : 4);
		return;
	case 'r': {
		unsigned t = par[0] ? par[0] : 1;
		unsigned b = par[1] ? par[1] : vc->rows;
		// Margins arrive counted from 1 and inclusive: 5;20 stores top 4 and bottom 20, that is
		// rows 4 to 19. A region of fewer than two rows, or one reaching past the screen, is
		// ignored.
		if (t < b && b <= vc->rows) {
			vc->top = t - 1;
			vc->bottom = b;
			gotoxay(vc, 0, 0);
		}
		return;
	}
	case 's':
		save_cur(vc);
		return;
	case 'u':
		restore_cur(vc);
		return;
	case ']':
		setterm_command(vc);
		return;
	case 'n':
		if (par[0] == 5)
			respond_string("\033[0n", tty);
		else if (par[0] == 6) {
			char buf[40];
			snprintf(buf, sizeof(buf), "\033[%u;%uR", vc->y + (vc->origin_mode ? vc->top + 1 : 1), vc->x + 1);
			respond_string(buf, tty);
		}
		return;
	}
}

// A lead byte's count of bytes to follow (0 where it leads none), and the
// value bits it carries.
static unsigned char utf8_lead(int c, int *code)
{
	// A lead byte has one more leading 1 bit than bytes to follow, then a 0. E2 matches at more =
	// 2: the mask is F0, E2 & F0 is E0, and the value bits are 2. FE and FF match nothing.
	for (unsigned char more = 1; more <= 5; more++) {
		int mask = (0xff << (6 - more)) & 0xff;
		if ((c & mask) == ((mask << 1) & 0xff)) {
			*code = c & ~mask;
			return more;
		}
	}
	return 0;
}

// Cells stored since the last flush, drawn by the driver in one call.
struct pending_run {
	unsigned long start;
	unsigned x, y;
	int count;
};

static void flush_run(vc_data *vc, pending_run &r)
{
	// The cells are in the screen buffer already, so a hidden or blanked console only skips the
	// drawing; the run is closed either way.
	if (r.count && con_is_visible(vc) && !console_blanked && vc->driver->putcs)
		vc->driver->putcs(vc, (u16 *)r.start, r.count, (int)r.y, (int)r.x);
	r.count = 0;
}

static void store_cell(vc_data *vc, pending_run &r, u16 cell)
{
	// A run is one unbroken stretch of a row, placed by its first cell, since the cursor has moved
	// on by the time it is drawn.
	if (!r.count) {
		r.start = vc->pos;
		r.x = vc->x;
		r.y = vc->y;
	}
	*(u16 *)vc->pos = cell;
	// Without autowrap the last column is rewritten in place: the run
	// ends at the cell just stored, never past the row.
	r.count = (int)((vc->pos - r.start) >> 1) + 1;
	// At the right edge the cursor stays and the wrap is only noted, so filling the last column
	// does not scroll before another glyph comes.
	if (vc->x == vc->cols - 1)
		vc->wrap_pending = vc->autowrap;
	else {
		vc->x++;
		vc->pos += 2;
	}
}

int vc_emulate(vc_data *vc, tty_struct *tty, const unsigned char *buf, int count)
{
	int n = 0;
	u16 himask = vc->glyph_bit8_mask;
	// With a mask for bit 8 the font has 512 glyphs, so glyph numbers need nine bits.
	u16 charmask = himask ? 0x1ff : 0xff;
	pending_run run{};
	int held = -1;
	if (!vc->translate)
		vc->translate = set_translate(LAT1_MAP, vc);

	// A byte that cut a UTF-8 sequence short was consumed: it is
	// processed even when the tty stops in between.
	while (held >= 0 || tty == nullptr || !tty_stopped_hint(tty)) {
		int orig, c, tc;
		if (held >= 0) {
			orig = held;
			held = -1;
		} else {
			if (n >= count)
				break;
			orig = buf[n++];
		}
		c = orig;
		bool inverse = false;
		if (vc->state != ES_NORMAL) {
			tc = c;
		} else if (vc->utf8_mode && !vc->display_controls) {
			if ((c & 0xc0) == 0x80) {
				if (vc->utf8_remaining) {
					// E2 82 AC builds up as 0x02, 0x82, 0x20AC.
					vc->utf8_code = (vc->utf8_code << 6) | (c & 0x3f);
					// Between sequences this field counts continuation bytes; the parser clears it
					// before gathering parameters.
					vc->param_count++;
					if (--vc->utf8_remaining)
						continue;
					c = vc->utf8_code;
					unsigned k = vc->param_count;
					if (k > 5 || c <= utf8_length_changes[k - 1] || c > utf8_length_changes[k])
						c = 0xfffd;
				} else
					c = 0xfffd;
			} else if (vc->utf8_remaining) {
				// The cut-short sequence prints its replacement, then
				// this byte is processed afresh.
				vc->utf8_remaining = 0;
				held = orig;
				c = 0xfffd;
			} else if (c > 0x7f) {
				vc->param_count = 0;
				vc->utf8_remaining = utf8_lead(c, &vc->utf8_code);
				if (vc->utf8_remaining)
					continue;
				c = 0xfffd;
			}
			if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
				c = 0xfffd;
			tc = c;
		} else {
			tc = vc->translate[vc->force_high_bit ? (c | 0x80) : c];
		}

		// c is the received value, tc the character code. A listener
		// may swallow any of them, controls and sequence bytes too.
		if (vc_notify_prewrite(vc, (unsigned)tc))
			continue;
		unsigned bit = (c >= 0 && c < 32) ? (1u << c) : 0;
		// A glyph needs a nonzero code, no sequence under way, and a value that does not act as a
		// control in the present mode. Undecorated UTF-8 mode prints nothing below 32.
		bool ok = tc &&
			  (c >= 32 || (vc->display_controls && !(CTRL_ALWAYS & bit)) ||
			   (!vc->display_controls && !vc->utf8_mode && !(CTRL_ACTION & bit))) &&
			  (c != 127 || vc->display_controls) && c != 128 + 27 && vc->state == ES_NORMAL;

		if (ok) {
			bool decoding = vc->utf8_mode && !vc->display_controls;
			int width = (decoding && is_double_width((u32)c)) ? 2 : 1;
			int g = conv_uni_to_pc(vc, tc);
			// These two results draw nothing; other negative ones go on to the replacement below.
			if (g == -1 || g == -2)
				continue;
			// Too large or negative: the code itself serves if it is a glyph number, then U+FFFD,
			// and at last an inverted question mark.
			if (g & ~charmask) {
				if ((!decoding || c < 128) && !(c & ~charmask))
					g = c;
				else {
					g = conv_uni_to_pc(vc, 0xfffd);
					if (g < 0) {
						inverse = true;
						g = conv_uni_to_pc(vc, '?');
						if (g < 0)
							g = '?';
					}
				}
			}
			u8 a = vc->attr;
			if (inverse) {
				// Foreground and background swap their three colour bits while the other two bits
				// stay: 0x17 becomes 0x71, or 0x2e becomes 0xe2 in the shifted layout.
				if (!vc->can_do_color)
					a ^= 0x08;
				else if (himask == 0x100)
					a = (u8)((a & 0x11) | ((a & 0xe0) >> 4) | ((a & 0x0e) << 4));
				else
					a = (u8)((a & 0x88) | ((a & 0x70) >> 4) | ((a & 0x07) << 4));
				flush_run(vc, run);
			}
			// A wide character takes a second, blank cell, so that the text after it keeps its
			// columns.
			for (int w = 0; w < width; w++) {
				// Wrapping moves the cursor and inserting shifts the row, so the cells gathered so
				// far are drawn first.
				if (vc->wrap_pending || vc->insert_mode)
					flush_run(vc, run);
				if (vc->wrap_pending) {
					vc_cr(vc);
					vc_lf(vc);
				}
				if (vc->insert_mode)
					insert_char(vc, 1);
				int glyph = g;
				if (w) {
					glyph = conv_uni_to_pc(vc, ' ');
					if (glyph < 0)
						glyph = ' ';
				}
				// With mask 0x800 and attribute 0x0f, glyph 0x41 is stored as 0x0741 and glyph
				// 0x141 as 0x0f41.
				u16 cell = himask ? (u16)(((((u16)a) << 8) & ~himask) + ((glyph & 0x100) ? himask : 0) +
							  (glyph & 0xff))
						  : (u16)((((u16)a) << 8) + (glyph & 0xff));
				store_cell(vc, run, cell);
			}
			vc_notify(vc, VT_WRITE, (unsigned)c);
			if (inverse)
				flush_run(vc, run);
			continue;
		}
		flush_run(vc, run);
		// The parser gets the byte as received, not the decoded value: C2 9B decodes to 0x9B, and
		// its last byte then opens a control sequence.
		do_con_trol(tty, vc, orig);
	}
	flush_run(vc, run);
	// Less than count if the tty was stopped. Decoder and parser state stay in vc, so the next
	// call can resume in mid-character.
	return n;
}

} // extern "C"
