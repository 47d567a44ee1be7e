// The selection: text marked on the foreground console by a mouse
// program (by character, word or line), highlighted, copied out (UTF-8
// when the keyboard is in Unicode mode) and pasted into a tty as typed
// input. Everything but the paste loop runs under the console mutex.
#include "vorix/selection.h"
#include "vorix/consolemap.h"
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/kbd_kern.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

extern "C" {

vc_data *sel_cons;
static int sel_start = -1, sel_end;
static char *sel_buffer;
static int sel_buffer_lth;
static int use_unicode;

// Digits, letters, '_' and the Latin-1 letters.
static u32 inwordLut[8] = {0x00000000, 0x03FF0000, 0x87FFFFFE, 0x07FFFFFE,
			   0x00000000, 0x00000000, 0xFF7FFFFF, 0xFF7FFFFF};

static bool inword(u16 c) { return c > 0xff || ((inwordLut[c >> 5] >> (c & 0x1f)) & 1); }
static bool isspace(u16 c) { return c == ' '; }

// Byte offset a of vc's viewed screen as a character.
static u16 sel_pos(int n)
{
	return inverse_translate(sel_cons, screen_glyph(sel_cons, n), use_unicode);
}

static bool atedge(int p, int size_row) { return !(p % size_row) || !((p + 2) % size_row); }

static void highlight(int s, int e)
{
	invert_screen(sel_cons, s, e - s + 2, 1);
}

static void highlight_pointer(int where) { complement_pos(sel_cons, where); }

void clear_selection(void)
{
	if (!sel_cons)
		return;
	highlight_pointer(-1);
	if (sel_start != -1) {
		highlight(sel_start, sel_end);
		sel_start = -1;
	}
}

int sel_loadlut(const char *p)
{
	u32 tmp[8];
	if (copy_from_user(tmp, p + 4, sizeof(tmp)))
		return -EFAULT;
	memcpy(inwordLut, tmp, sizeof(tmp));
	return 0;
}

static int store_utf8(u16 c, char *p)
{
	if (c < 0x80) {
		p[0] = (char)c;
		return 1;
	}
	if (c < 0x800) {
		p[0] = (char)(0xc0 | (c >> 6));
		p[1] = (char)(0x80 | (c & 0x3f));
		return 2;
	}
	p[0] = (char)(0xe0 | (c >> 12));
	p[1] = (char)(0x80 | ((c >> 6) & 0x3f));
	p[2] = (char)(0x80 | (c & 0x3f));
	return 3;
}

int set_selection(const tiocl_selection *arg, tty_struct *tty)
{
	vc_data *vc = vc_cons_data[fg_console];
	if (!vc)
		return -EINVAL;
	vt_poke_unblank();
	tiocl_selection v;
	if (copy_from_user(&v, arg, sizeof(v)))
		return -EFAULT;
	// 1-based on the way in; a 0 wraps to the last column or row.
	unsigned short xs = (unsigned short)(v.xs - 1), ys = (unsigned short)(v.ys - 1);
	unsigned short xe = (unsigned short)(v.xe - 1), ye = (unsigned short)(v.ye - 1);
	if (xs >= vc->cols)
		xs = (unsigned short)(vc->cols - 1);
	if (ys >= vc->rows)
		ys = (unsigned short)(vc->rows - 1);
	if (xe >= vc->cols)
		xe = (unsigned short)(vc->cols - 1);
	if (ye >= vc->rows)
		ye = (unsigned short)(vc->rows - 1);
	int size_row = (int)vc->row_bytes;
	int ps = ys * size_row + (xs << 1);
	int pe = ye * size_row + (xe << 1);
	int sel_mode = v.sel_mode;

	if (sel_mode == TIOCL_SELCLEAR) {
		clear_selection();
		return 0;
	}
	if (mouse_reporting() && (sel_mode & TIOCL_SELMOUSEREPORT)) {
		mouse_report(tty, sel_mode & TIOCL_SELBUTTONMASK, xs, ys);
		return 0;
	}
	if (ps > pe) {
		int tmp = ps;
		ps = pe;
		pe = tmp;
	}
	if (sel_cons != vc) {
		clear_selection();
		sel_cons = vc;
	}
	use_unicode = kbd_table[fg_console].kbdmode == VC_UNICODE;

	int new_sel_start, new_sel_end;
	switch (sel_mode) {
	case TIOCL_SELCHAR:
		new_sel_start = ps;
		new_sel_end = pe;
		break;
	case TIOCL_SELWORD: {
		bool spc = isspace(sel_pos(ps));
		for (new_sel_start = ps;; ps -= 2) {
			if ((spc && !isspace(sel_pos(ps))) || (!spc && !inword(sel_pos(ps))))
				break;
			new_sel_start = ps;
			if (!(ps % size_row))
				break;
		}
		spc = isspace(sel_pos(pe));
		for (new_sel_end = pe;; pe += 2) {
			if ((spc && !isspace(sel_pos(pe))) || (!spc && !inword(sel_pos(pe))))
				break;
			new_sel_end = pe;
			if (!((pe + 2) % size_row))
				break;
		}
		break;
	}
	case TIOCL_SELLINE:
		new_sel_start = ps - ps % size_row;
		new_sel_end = pe + size_row - pe % size_row - 2;
		break;
	case TIOCL_SELPOINTER:
		highlight_pointer(pe >> 1);
		return 0;
	default:
		return -EINVAL;
	}

	highlight_pointer(-1);

	// A selection ending in blanks up to the row's edge takes the rest of the row.
	if (new_sel_end > new_sel_start && !atedge(new_sel_end, size_row) && isspace(sel_pos(new_sel_end))) {
		for (pe = new_sel_end + 2;; pe += 2)
			if (!isspace(sel_pos(pe)) || atedge(pe, size_row))
				break;
		if (isspace(sel_pos(pe)))
			new_sel_end = pe;
	}
	if (sel_start == -1)
		highlight(new_sel_start, new_sel_end);
	else if (new_sel_start == sel_start) {
		if (new_sel_end == sel_end)
			return 0;
		else if (new_sel_end > sel_end)
			highlight(sel_end + 2, new_sel_end);
		else
			highlight(new_sel_end + 2, sel_end);
	} else if (new_sel_end == sel_end) {
		if (new_sel_start < sel_start)
			highlight(new_sel_start, sel_start - 2);
		else
			highlight(sel_start, new_sel_start - 2);
	} else {
		clear_selection();
		highlight(new_sel_start, new_sel_end);
	}
	sel_start = new_sel_start;
	sel_end = new_sel_end;

	int multiplier = use_unicode ? 3 : 1;
	char *bp = (char *)kmalloc((size_t)((sel_end - sel_start) / 2 + 1) * multiplier, GFP_KERNEL);
	if (!bp) {
		printk(KERN_WARNING "selection: kmalloc() failed\n");
		clear_selection();
		return -ENOMEM;
	}
	kfree(sel_buffer);
	sel_buffer = bp;

	char *obp = bp;
	for (int i = sel_start; i <= sel_end; i += 2) {
		u16 c = sel_pos(i);
		if (use_unicode)
			bp += store_utf8(c, bp);
		else
			*bp++ = (char)c;
		if (!isspace(c))
			obp = bp;
		if (!((i + 2) % size_row)) {
			// Trailing blanks of a row become one carriage return.
			if (obp != bp) {
				bp = obp;
				*bp++ = '\r';
			}
			obp = bp;
		}
	}
	sel_buffer_lth = (int)(bp - sel_buffer);
	return 0;
}

int paste_selection(tty_struct *tty)
{
	acquire_console_mutex();
	vt_poke_unblank();
	// The text is copied so that a new selection may replace the buffer
	// while this paste sleeps.
	int len = sel_buffer_lth;
	char *text = len ? (char *)kmalloc((size_t)len, GFP_KERNEL) : nullptr;
	if (len && !text) {
		release_console_mutex();
		return -ENOMEM;
	}
	if (len)
		memcpy(text, sel_buffer, (size_t)len);
	release_console_mutex();
	int err = vt_paste_to_tty(tty, text, len);
	kfree(text);
	return err;
}

void vt_clear_selection_of(vc_data *vc)
{
	if (vc == sel_cons)
		clear_selection();
}

void vt_clear_selection(void) { clear_selection(); }

bool vt_holds_selection(vc_data *vc) { return vc == sel_cons && sel_start != -1; }

} // extern "C"
