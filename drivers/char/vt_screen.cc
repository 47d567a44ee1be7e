// Screen primitives of a virtual console: cursor motion, scrolling,
// erasing, inserting and deleting, attributes, region redraw and
// inversion. The cells live in vc->origin..screen_end, which is the
// driver's video memory for the shown console and the console's own
// buffer otherwise; the driver is told about changes only while shown.
#include "vorix/vt_kern.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/tty.h"

extern "C" {

// Keeps a grid of 16-bit cells, character in the low byte and attribute in the high byte, in step
// with the display driver. The cursor is held twice, as x and y and as the cell address pos, so
// motion must change both. Erasing and shifting edit the cells and report the change through
// optional driver hooks, while scrolling first offers the driver the whole job. Redraws read the
// cells back, so the cells must be changed before do_update_region runs. A software cursor and the
// pointer mark are written into the cells themselves, with the hidden values kept in file statics.
int console_blanked;
int default_utf8 = 1;
const unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
unsigned char default_red[16] = {0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa, 0x00, 0xaa,
				 0x55, 0xff, 0x55, 0xff, 0x55, 0xff, 0x55, 0xff};
unsigned char default_grn[16] = {0x00, 0x00, 0xaa, 0x55, 0x00, 0x00, 0xaa, 0xaa,
				 0x55, 0x55, 0xff, 0xff, 0x55, 0x55, 0xff, 0xff};
unsigned char default_blu[16] = {0x00, 0x00, 0x00, 0x00, 0xaa, 0xaa, 0xaa, 0xaa,
				 0x55, 0x55, 0x55, 0x55, 0xff, 0xff, 0xff, 0xff};
int default_underline_color = 3;
int default_italic_color = 2;
// The cell value under the software cursor, or -1 while none is drawn. It is an int so that -1
// cannot equal a real cell, and one variable serves all consoles.
static int softcursor_original = -1;

// Sums on the address count bytes, but sums on the returned pointer count cells of two bytes.
static inline u16 *cellp(unsigned long a) { return (u16 *)a; }

static void fill_cells(unsigned long at, u16 c, unsigned count)
{
	u16 *p = cellp(at);
	for (unsigned i = 0; i < count; i++)
		p[i] = c;
}

// The count of an edit at the cursor: 0 means 1, and no more than fit.
static unsigned count_of(unsigned n, unsigned room)
{
	if (!n)
		n = 1;
	return n > room ? room : n;
}

// Driver output needs all three conditions; the cells are still edited when they fail.
static bool drawable(vc_data *vc)
{
	return con_is_visible(vc) && !console_blanked && vc->mode == 0;
}

void gotoxy(vc_data *vc, int new_x, int new_y)
{
	int min_y, max_y;
	// The negative case is tested first because the next test casts to unsigned, where -1 would
	// pass for a huge column.
	if (new_x < 0)
		vc->x = 0;
	else if ((unsigned)new_x >= vc->cols)
		vc->x = vc->cols - 1;
	else
		vc->x = (unsigned)new_x;
	// In origin mode the cursor is held inside the margins. The bottom margin is exclusive: with
	// top 5 and bottom 20, row 2 becomes 5 and row 30 becomes 19.
	if (vc->origin_mode) {
		min_y = (int)vc->top;
		max_y = (int)vc->bottom;
	} else {
		min_y = 0;
		max_y = (int)vc->rows;
	}
	if (new_y < min_y)
		vc->y = (unsigned)min_y;
	else if (new_y >= max_y)
		vc->y = (unsigned)(max_y - 1);
	else
		vc->y = (unsigned)new_y;
	vc->pos = vc->origin + vc->y * vc->row_bytes + (vc->x << 1);
	vc->wrap_pending = 0;
}

void gotoxay(vc_data *vc, int new_x, int new_y)
{
	// In origin mode rows count from the top margin, so with top 5 row 0 is screen row 5; gotoxy
	// then clamps the sum.
	gotoxy(vc, new_x, vc->origin_mode ? (int)vc->top + new_y : new_y);
}

static u8 build_attr(vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
	if (vc->driver && vc->driver->build_attr)
		return vc->driver->build_attr(vc, color, intensity, blink, underline, reverse, italic);
	if (!vc->can_do_color)
		return (u8)(intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0));
	// Italic wins over underline, and underline over half intensity, since each replaces the same
	// low four bits and only one can show.
	u8 a = color;
	if (italic)
		a = (u8)((a & 0xF0) | vc->italic_color);
	else if (underline)
		a = (u8)((a & 0xF0) | vc->underline_color);
	else if (intensity == 0)
		a = (u8)((a & 0xF0) | vc->half_color);
	// Swaps the three-bit foreground and background and leaves bits 3 and 7 in place, so 0x07
	// becomes 0x70. Intensity 2 is applied afterwards and so brightens the new foreground, giving
	// 0x78.
	if (reverse)
		a = (u8)((a & 0x88) | ((a & 0x07) << 4) | ((a & 0x70) >> 4));
	if (blink)
		a ^= 0x80;
	if (intensity == 2)
		a ^= 0x08;
	// With this mask bit 8 of a cell belongs to the glyph number, so the attribute moves up one
	// bit to leave it free: 0x07 becomes 0x0e. The top bit is lost.
	if (vc->glyph_bit8_mask == 0x100)
		a = (u8)(a << 1);
	return a;
}

void update_attr(vc_data *vc)
{
	// The XOR makes reversed text on a reversed screen come out in normal colours.
	vc->attr = build_attr(vc, vc->color, (u8)vc->intensity, (u8)vc->blink, (u8)vc->underline,
			      (u8)(vc->reverse ^ vc->reverse_screen), (u8)vc->italic);
	// Erased cells take the current colours but no underline, italic or character reverse. With
	// colour 0x17, no blink, no reversed screen and no driver build_attr or glyph mask, this is
	// 0x1720.
	vc->erase_char = (u16)((build_attr(vc, vc->color, 1, (u8)vc->blink, 0, (u8)vc->reverse_screen, 0) << 8) | ' ');
}

void set_origin(vc_data *vc)
{
	// A nonzero result from the driver means the origin it chose stands; otherwise the console's
	// own buffer is used.
	if (!con_is_visible(vc) || !vc->driver || !vc->driver->set_origin || !vc->driver->set_origin(vc))
		vc->origin = (unsigned long)vc->screen_buffer;
	vc->visible_origin = vc->origin;
	vc->screen_end = vc->origin + vc->screen_buffer_size;
	// The origin may have moved, so the address is rebuilt from x and y, which do not depend on
	// it. This needs row_bytes to be current.
	vc->pos = vc->origin + vc->row_bytes * vc->y + 2 * vc->x;
}

// Rows t..b-1 move nr rows up (SM_UP) or down; the rows uncovered are
// erased. A shown console's driver may scroll its memory itself.
static void scroll_rows(vc_data *vc, unsigned t, unsigned b, unsigned nr, int dir)
{
	// At least one row of the region stays: rows 5 to 9 with nr 9 scroll by 4. If t is not below b
	// the subtraction wraps, but the next test returns before nr is used.
	if (t + nr >= b)
		nr = b - t - 1;
	if (b > vc->rows || t >= b || nr < 1)
		return;
	// A nonzero result ends the work here, so a driver that returns it must have moved and erased
	// the cells itself.
	if (con_is_visible(vc) && vc->driver->scroll && vc->driver->scroll(vc, (int)t, (int)b, dir, (int)nr))
		return;
	unsigned long top = vc->origin + vc->row_bytes * t;
	unsigned long moved = (b - t - nr) * vc->row_bytes;
	// Counted in cells, while top and moved are in bytes. For 80 columns, rows 0 to 24 and nr 1,
	// moved is 3840 bytes and step is 80 cells.
	unsigned step = vc->cols * nr;
	if (dir == SM_UP) {
		// Source and destination overlap whenever more rows stay than are scrolled, hence memmove.
		memmove(cellp(top), cellp(vc->origin + vc->row_bytes * (t + nr)), moved);
		fill_cells(top + moved, vc->erase_char, step);
	} else {
		memmove(cellp(top) + step, cellp(top), moved);
		fill_cells(top, vc->erase_char, step);
	}
}

void scrup(vc_data *vc, unsigned t, unsigned b, unsigned nr) { scroll_rows(vc, t, b, nr, SM_UP); }
void scrdown(vc_data *vc, unsigned t, unsigned b, unsigned nr) { scroll_rows(vc, t, b, nr, SM_DOWN); }

void vc_lf(vc_data *vc)
{
	// On the last row of the scroll region the text moves and the cursor stays. Below the region
	// the cursor still steps down, but stops at the last screen row without scrolling.
	if (vc->y + 1 == vc->bottom)
		scrup(vc, vc->top, vc->bottom, 1);
	else if (vc->y < vc->rows - 1) {
		vc->y++;
		vc->pos += vc->row_bytes;
	}
	vc->wrap_pending = 0;
	vc_notify(vc, VT_WRITE, '\n');
}

void vc_ri(vc_data *vc)
{
	// The mirror of vc_lf: only the top margin row scrolls, and above it the cursor climbs as far
	// as row 0.
	if (vc->y == vc->top)
		scrdown(vc, vc->top, vc->bottom, 1);
	else if (vc->y > 0) {
		vc->y--;
		vc->pos -= vc->row_bytes;
	}
	vc->wrap_pending = 0;
}

void vc_cr(vc_data *vc)
{
	// Uses the old column, so it must come before x is cleared.
	vc->pos -= vc->x << 1;
	vc->x = 0;
	vc->wrap_pending = 0;
	vc_notify(vc, VT_WRITE, '\r');
}

void vc_bs(vc_data *vc)
{
	// At column 0 nothing happens: no notification is sent and a pending wrap stays pending.
	if (vc->x) {
		vc->pos -= 2;
		vc->x--;
		vc->wrap_pending = 0;
		vc_notify(vc, VT_WRITE, '\b');
	}
}

void vc_tab(vc_data *vc)
{
	// Takes pos back to the row start; the new column is added after the search.
	vc->pos -= vc->x << 1;
	// Moves at least one column if it can, so a cursor already on a stop goes to the next one.
	// With no stop left it ends in the last column.
	while (vc->x < vc->cols - 1) {
		vc->x++;
		// Wider consoles repeat the stops of the first 256 columns.
		if (vc->tab_stops[(vc->x >> 5) & 7] & (1u << (vc->x & 31)))
			break;
	}
	vc->pos += vc->x << 1;
	vc->wrap_pending = 0;
	vc_notify(vc, VT_WRITE, '\t');
}

static void driver_clear(vc_data *vc, unsigned row, unsigned col, unsigned h, unsigned w)
{
	// Empty rectangles are dropped here so that callers need not check, as when csi_J erases
	// downwards from the last row.
	if (drawable(vc) && vc->driver->clear && h && w)
		vc->driver->clear(vc, (int)row, (int)col, (int)h, (int)w);
}

void csi_J(vc_data *vc, unsigned mode)
{
	unsigned long start;
	unsigned count;
	switch (mode) {
	case 0:
		// The cells form one run, while the driver gets the same area as two rectangles. On 80 by
		// 25 with the cursor at column 10, row 2, the run is 2000 - 170 = 1830 cells, and the
		// rectangles are 70 and 22 * 80 = 1760.
		count = (unsigned)((vc->screen_end - vc->pos) >> 1);
		start = vc->pos;
		driver_clear(vc, vc->y, vc->x, 1, vc->cols - vc->x);
		driver_clear(vc, vc->y + 1, 0, vc->rows - vc->y - 1, vc->cols);
		break;
	case 1:
		// The cell under the cursor is included, hence the 1 added here and to the width of the
		// second rectangle.
		count = (unsigned)(((vc->pos - vc->origin) >> 1) + 1);
		start = vc->origin;
		driver_clear(vc, 0, 0, vc->y, vc->cols);
		driver_clear(vc, vc->y, 0, 1, vc->x + 1);
		break;
	case 2:
		count = vc->cols * vc->rows;
		start = vc->origin;
		driver_clear(vc, 0, 0, vc->rows, vc->cols);
		break;
	default:
		// An unknown mode changes nothing, not even a pending wrap.
		return;
	}
	fill_cells(start, vc->erase_char, count);
	// A driver without a clear hook has been told nothing so far, so the area is redrawn from the
	// cells just filled.
	if (drawable(vc) && !vc->driver->clear)
		do_update_region(vc, start, (int)count);
	vc->wrap_pending = 0;
}

void csi_K(vc_data *vc, unsigned mode)
{
	unsigned long start;
	unsigned count;
	switch (mode) {
	case 0:
		count = vc->cols - vc->x;
		start = vc->pos;
		driver_clear(vc, vc->y, vc->x, 1, count);
		break;
	case 1:
		// Stepping back x cells from pos gives the start of the row.
		start = vc->pos - (vc->x << 1);
		count = vc->x + 1;
		driver_clear(vc, vc->y, 0, 1, count);
		break;
	case 2:
		start = vc->pos - (vc->x << 1);
		count = vc->cols;
		driver_clear(vc, vc->y, 0, 1, count);
		break;
	default:
		return;
	}
	fill_cells(start, vc->erase_char, count);
	vc->wrap_pending = 0;
}

void csi_X(vc_data *vc, unsigned n)
{
	// Limited to the rest of the row, so the erase cannot run on into the next one; the cells
	// after it do not move.
	n = count_of(n, vc->cols - vc->x);
	fill_cells(vc->pos, vc->erase_char, n);
	driver_clear(vc, vc->y, vc->x, 1, n);
	vc->wrap_pending = 0;
}

// The rest of the cursor's row moves right by n (insert) or left (delete);
// the cells uncovered are erased.
static void shift_row(vc_data *vc, unsigned n, bool insert)
{
	unsigned x = vc->x;
	n = count_of(n, vc->cols - x);
	// With 80 columns, x 10 and n 5, rest is 65. An insert moves columns 10 to 74 to 15 and erases
	// from 10; a delete moves 15 to 79 to 10 and erases from 75.
	unsigned rest = vc->cols - x - n;
	// The columns the rest moves from and to, and the first one erased.
	unsigned from = insert ? x : x + n, to = insert ? x + n : x, erased = insert ? x : vc->cols - n;
	u16 *row = cellp(vc->pos) - x;
	memmove(row + to, row + from, rest * 2);
	for (unsigned i = 0; i < n; i++)
		row[erased + i] = vc->erase_char;
	vc->wrap_pending = 0;
	if (drawable(vc)) {
		// When n reaches the end of the row nothing is left to move, and only the erased cells are
		// sent.
		if (vc->driver->bmove && rest)
			vc->driver->bmove(vc, (int)vc->y, (int)from, (int)vc->y, (int)to, 1, (int)rest);
		if (vc->driver->putc)
			for (unsigned i = 0; i < n; i++)
				vc->driver->putc(vc, vc->erase_char, (int)vc->y, (int)(erased + i));
	}
}

void insert_char(vc_data *vc, unsigned n) { shift_row(vc, n, true); }
void delete_char(vc_data *vc, unsigned n) { shift_row(vc, n, false); }

void insert_line(vc_data *vc, unsigned n)
{
	// Scrolls only from the cursor row to the bottom margin; with the cursor below that margin
	// scroll_rows returns without a change.
	scrdown(vc, vc->y, vc->bottom, count_of(n, vc->rows - vc->y));
	vc->wrap_pending = 0;
}

void delete_line(vc_data *vc, unsigned n)
{
	scrup(vc, vc->y, vc->bottom, count_of(n, vc->rows - vc->y));
	vc->wrap_pending = 0;
}

void save_cur(vc_data *vc)
{
	// The position is saved in screen coordinates, not relative to the margins.
	vc->saved_x = vc->x;
	vc->saved_y = vc->y;
	vc->s_intensity = vc->intensity;
	vc->s_italic = vc->italic;
	vc->s_underline = vc->underline;
	vc->s_blink = vc->blink;
	vc->s_reverse = vc->reverse;
	vc->saved_charset = vc->charset;
	vc->saved_color = vc->color;
	vc->saved_g0 = vc->g0_charset;
	vc->saved_g1 = vc->g1_charset;
}

void do_update_region(vc_data *vc, unsigned long start, int count)
{
	if (!vc->driver->putcs || count <= 0)
		return;
	unsigned x, y;
	// A driver that lays its rows out itself maps the start to a place
	// and hands out the address of each next row.
	unsigned long next_row = 0;
	if (vc->driver->getxy) {
		int nx = 0, ny = 0;
		next_row = vc->driver->getxy(vc, start, &nx, &ny);
		x = (unsigned)nx;
		y = (unsigned)ny;
	} else {
		unsigned off = (unsigned)((start - vc->origin) >> 1);
		x = off % vc->cols;
		y = off / vc->cols;
	}
	u16 *p = cellp(start);
	// The row test stops a count that runs past the last row.
	while (count > 0 && y < vc->rows) {
		u16 *run = p;
		unsigned startx = x;
		u16 attrib = *p & 0xff00;
		while (x < vc->cols && count) {
			// putcs receives cells of one attribute only, so a change of the high byte sends the
			// run so far and starts another. Three cells of 0x07 followed by two of 0x70 make two
			// calls.
			if (attrib != (*p & 0xff00)) {
				if (p > run)
					vc->driver->putcs(vc, run, (int)(p - run), (int)y, (int)startx);
				startx = x;
				run = p;
				attrib = *p & 0xff00;
			}
			p++;
			x++;
			count--;
		}
		// Sends the run still open at the end of the row or of the count, since a run cannot span
		// rows.
		if (p > run)
			vc->driver->putcs(vc, run, (int)(p - run), (int)y, (int)startx);
		x = 0;
		y++;
		// Without getxy the rows lie one after another and p already points at the next one.
		if (vc->driver->getxy && count > 0) {
			p = cellp(next_row);
			next_row = vc->driver->getxy(vc, next_row, nullptr, nullptr);
		}
	}
}

void update_region(vc_data *vc, unsigned long start, int count)
{
	if (drawable(vc)) {
		// The cursor comes off first so that a software cursor's altered cell is not drawn as
		// text, and goes back on after the redraw.
		hide_cursor(vc);
		do_update_region(vc, start, count);
		set_cursor(vc);
	}
}

u16 *screen_pos(vc_data *vc, int w_offset, int viewed)
{
	// The offset counts cells. Without viewed it starts at the live origin, otherwise at what the
	// display currently shows.
	if (!viewed)
		return cellp(vc->origin) + w_offset;
	if (vc->driver->screen_pos)
		return vc->driver->screen_pos(vc, w_offset);
	return cellp(vc->visible_origin) + w_offset;
}

u16 screen_glyph(vc_data *vc, int offset)
{
	// The offset comes in bytes and is halved into cells. Cell 0x0f41 gives glyph 0x141 with mask
	// 0x100, and 0x41 with mask 0.
	u16 w = *screen_pos(vc, offset >> 1, 1);
	u16 c = w & 0xff;
	if (w & vc->glyph_bit8_mask)
		c |= 0x100;
	return c;
}

void invert_screen(vc_data *vc, int offset, int count, int viewed)
{
	// Both offset and count are in bytes.
	count /= 2;
	u16 *p = screen_pos(vc, offset / 2, viewed);
	if (vc->driver->invert_region)
		vc->driver->invert_region(vc, p, count);
	else {
		// Swaps foreground and background in place, and a second call over the same cells undoes
		// it. 0x0741 becomes 0x7041; with glyph mask 0x100 the fields sit one bit higher, so
		// 0x0e41 becomes 0xe041 and bit 8 is untouched.
		u16 *q = p;
		for (int cnt = count; cnt-- > 0; q++) {
			u16 a = *q;
			if (!vc->can_do_color)
				a ^= 0x0800;
			else if (vc->glyph_bit8_mask == 0x100)
				a = (u16)((a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4));
			else
				a = (u16)((a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4));
			*q = a;
		}
	}
	if (drawable(vc))
		do_update_region(vc, (unsigned long)p, count);
}

// The pointer mark of the selection: one cell shown with the pointer
// mask XORed in, restored before another is marked.
static int complement_old_offset = -1;
// The cell as it was and as marked. Keeping both lets complement_pos see whether something else
// has been written there since, and then leave the new text alone.
static u16 complement_old_cell, complement_old_shown;

void complement_pos(vc_data *vc, int offset)
{
	int max = (int)(vc->rows * vc->cols);
	// The old offset may lie past the end if the screen is now smaller.
	if (complement_old_offset != -1 && complement_old_offset < max) {
		u16 *p = screen_pos(vc, complement_old_offset, 1);
		if (*p == complement_old_shown)
			*p = complement_old_cell;
		// A cell written over since it was marked is shown as it now is.
		if (drawable(vc) && vc->driver->putc)
			vc->driver->putc(vc, *p, complement_old_offset / (int)vc->cols,
					 complement_old_offset % (int)vc->cols);
	}
	// An offset of -1, or one outside the screen, only removes the old mark.
	complement_old_offset = offset;
	if (offset != -1 && offset >= 0 && offset < max) {
		u16 *p = screen_pos(vc, offset, 1);
		complement_old_cell = *p;
		complement_old_shown = (u16)(*p ^ vc->pointer_xor_mask);
		*p = complement_old_shown;
		if (drawable(vc) && vc->driver->putc)
			vc->driver->putc(vc, complement_old_shown, offset / (int)vc->cols, offset % (int)vc->cols);
	} else
		complement_old_offset = -1;
}

static void add_softcursor(vc_data *vc)
{
	u16 *p = cellp(vc->pos);
	int i = *p;
	int type = (int)vc->cursor_type;
	// Does nothing if a software cursor is already drawn; otherwise the altered cell would be
	// saved as the original.
	if (!(type & 0x10) || softcursor_original != -1)
		return;
	softcursor_original = i;
	// Bits 16 to 23 of the type are ORed into the attribute, then bits 8 to 15 are XORed into it.
	i |= ((type >> 8) & 0xff00);
	i ^= ((type)&0xff00);
	// If the background came out unchanged it is flipped, and if the foreground then equals it
	// that is flipped too. Type 0x70 turns 0x0741 into 0x7741 and then 0x7041.
	if ((type & 0x20) && ((softcursor_original & 0x7000) == (i & 0x7000)))
		i ^= 0x7000;
	if ((type & 0x40) && ((i & 0x700) == ((i & 0x7000) >> 4)))
		i ^= 0x0700;
	*p = (u16)i;
	if (con_is_visible(vc) && vc->driver->putc)
		vc->driver->putc(vc, i, (int)vc->y, (int)vc->x);
}

void hide_cursor(vc_data *vc)
{
	vt_clear_selection_of(vc);
	if (vc->driver->cursor)
		vc->driver->cursor(vc, CM_ERASE);
	// The original goes back at pos, so this must run while pos still names the cell the cursor
	// was drawn on.
	if (softcursor_original != -1) {
		*cellp(vc->pos) = (u16)softcursor_original;
		if (con_is_visible(vc) && vc->driver->putc)
			vc->driver->putc(vc, softcursor_original, (int)vc->y, (int)vc->x);
		softcursor_original = -1;
	}
}

void set_cursor(vc_data *vc)
{
	if (!con_is_visible(vc) || vc->num != fg_console || console_blanked || vc->mode != 0)
		return;
	if (vc->cursor_visible) {
		vt_clear_selection_of(vc);
		add_softcursor(vc);
		// A low nibble of 1 holds back only the driver's cursor; the software cursor has been
		// added already.
		if ((vc->cursor_type & 0x0f) != 1 && vc->driver->cursor)
			vc->driver->cursor(vc, CM_DRAW);
	} else
		hide_cursor(vc);
}

u16 vcs_scr_readw(vc_data *vc, const u16 *org)
{
	// Readers get the text under the software cursor, not the altered cell.
	if ((unsigned long)org == vc->pos && softcursor_original != -1)
		return (u16)softcursor_original;
	return *org;
}

void vcs_scr_writew(vc_data *vc, u16 val, u16 *org)
{
	*org = val;
	if ((unsigned long)org == vc->pos) {
		// The old original is forgotten first. Otherwise add_softcursor would return early, and
		// hide_cursor would later put the old character back over val.
		softcursor_original = -1;
		add_softcursor(vc);
	}
}

void getconsxy(vc_data *vc, unsigned char *p)
{
	p[0] = (unsigned char)vc->x;
	p[1] = (unsigned char)vc->y;
}

void putconsxy(vc_data *vc, unsigned char *p)
{
	// Must come before the move, because hide_cursor restores the cell at the current pos.
	hide_cursor(vc);
	gotoxy(vc, p[0], p[1]);
	set_cursor(vc);
}

void set_palette(vc_data *vc)
{
	if (vc->mode == 0 && vc->driver->set_palette)
		vc->driver->set_palette(vc, color_table);
}

static void load_default_palette(vc_data *vc)
{
	// Stored as red, green, blue triples, so colour j starts at palette[3 * j].
	for (int j = 0, k = 0; j < 16; j++) {
		vc->palette[k++] = default_red[j];
		vc->palette[k++] = default_grn[j];
		vc->palette[k++] = default_blu[j];
	}
}

void reset_palette(vc_data *vc)
{
	load_default_palette(vc);
	set_palette(vc);
}

void visual_init(vc_data *vc, int num, int init)
{
	if (!vc->driver)
		vc->driver = conswitchp;
	vc->num = (unsigned short)num;
	vc->display_fg = &master_display_fg;
	// A rebind keeps the console's character map.
	if (init) {
		vc->unimap_slot = &vc->unimap;
		vc->unimap = nullptr;
	}
	// Cleared before the driver's init so that what it leaves at zero can be told from what it
	// sets.
	vc->glyph_bit8_mask = 0;
	vc->pointer_xor_mask = 0;
	vc->can_do_color = 0;
	vc->driver->init(vc, init);
	// If the driver chose no mask, both colours are flipped on a colour console, or bit 11 alone
	// on a monochrome one, as invert_screen does.
	if (!vc->pointer_xor_mask)
		vc->pointer_xor_mask = vc->can_do_color ? 0x7700 : 0x0800;
	vc->default_pointer_xor_mask = vc->pointer_xor_mask;
	// Computed after init, which is handed vc and may change its size.
	vc->row_bytes = vc->cols << 1;
	vc->screen_buffer_size = vc->rows * vc->row_bytes;
}

void vc_init(vc_data *vc, unsigned rows, unsigned cols, int do_clear)
{
	vc->cols = cols;
	vc->rows = rows;
	vc->row_bytes = cols << 1;
	vc->screen_buffer_size = vc->rows * vc->row_bytes;
	// Needs the sizes set above, since screen_end is worked out from them.
	set_origin(vc);
	vc->pos = vc->origin;
	vc->mode = 0;
	vc->switch_mode = vt_mode{};
	vc->switch_target = -1;
	vt_kbd_reset_mode(vc);
	load_default_palette(vc);
	vc->default_color = 0x07;
	vc->underline_color = (u8)default_underline_color;
	vc->italic_color = (u8)default_italic_color;
	vc->half_color = 0x08;
	reset_terminal(vc, do_clear);
}

int vc_do_resize(tty_struct *tty, vc_data *vc, unsigned new_cols, unsigned new_rows)
{
	if (!vc)
		return -ENXIO;
	// Read and cleared before any check, so the mark covers this one request even if it fails.
	unsigned user = vc->resize_from_user;
	vc->resize_from_user = 0;
	if (new_cols > VC_MAXCOL || new_rows > VC_MAXROW)
		return -EINVAL;
	if (!new_cols)
		new_cols = vc->cols;
	if (!new_rows)
		new_rows = vc->rows;
	if (new_cols == vc->cols && new_rows == vc->rows)
		return 0;
	unsigned new_row_size = new_cols << 1;
	unsigned new_screen_size = new_row_size * new_rows;
	// Any size up to 32767 square may be asked for; one too big for the
	// allocator is refused as out of memory, not warned about.
	u16 *newscreen = (u16 *)kmalloc(new_screen_size, GFP_USER | __GFP_NOWARN);
	// Allocating before the driver is asked means that running out of memory leaves both the
	// driver and the console at the old size.
	if (!newscreen)
		return -ENOMEM;
	if (vc->mode == 0 && vc->driver->resize) {
		int err = vc->driver->resize(vc, new_cols, new_rows, user);
		if (err) {
			kfree(newscreen);
			return err;
		}
	}
	// A selection's inverted cells and a software cursor are marks at
	// offsets of the old layout: taken off before the cells are copied,
	// they are neither carried into the new screen nor undone later at
	// offsets that now name other cells or lie past the new buffer.
	if (con_is_visible(vc))
		hide_cursor(vc);
	else
		vt_clear_selection_of(vc);
	unsigned old_rows = vc->rows, old_row_size = vc->row_bytes;
	unsigned first_copied_row, copied_rows;
	// Chooses the rows to keep when the cursor lies beyond the new height. Going from 50 rows to
	// 25 with y at 40 keeps the last 25, rows 25 to 49. Going from 100 to 25 with y at 50 starts
	// at 50 - 12 = 38.
	if (vc->y > new_rows) {
		if (old_rows - vc->y < new_rows)
			first_copied_row = old_rows - new_rows;
		else
			first_copied_row = vc->y - new_rows / 2;
		copied_rows = new_rows;
	} else {
		first_copied_row = 0;
		copied_rows = old_rows < new_rows ? old_rows : new_rows;
	}
	// Brings erase_char up to date before it pads the new cells.
	update_attr(vc);
	// In bytes, the shorter of the two rows: wider old rows are cut, narrower ones are padded with
	// erased cells.
	unsigned keep = old_row_size < new_row_size ? old_row_size : new_row_size;
	unsigned long old_origin = vc->origin + first_copied_row * old_row_size;
	u16 *dst = newscreen;
	for (unsigned r = 0; r < copied_rows; r++) {
		memcpy(dst, cellp(old_origin), keep);
		for (unsigned i = keep / 2; i < new_cols; i++)
			dst[i] = vc->erase_char;
		old_origin += old_row_size;
		dst += new_cols;
	}
	for (unsigned i = copied_rows * new_cols; i < new_rows * new_cols; i++)
		newscreen[i] = vc->erase_char;
	// A static buffer did not come from the allocator and must not be freed. The new one did, so
	// the flag is cleared for the next resize.
	if (!vc->screen_buffer_static)
		kfree(vc->screen_buffer);
	vc->screen_buffer_static = false;
	vc->screen_buffer = newscreen;
	vc->rows = new_rows;
	vc->cols = new_cols;
	vc->row_bytes = new_row_size;
	vc->screen_buffer_size = new_screen_size;
	set_origin(vc);
	// Margins are reset before gotoxy, which clamps to them in origin mode and brings the cursor
	// inside the new size.
	vc->top = 0;
	vc->bottom = vc->rows;
	gotoxy(vc, (int)vc->x, (int)vc->y);
	// Replaces a saved position that could lie outside the new screen.
	save_cur(vc);
	if (tty) {
		winsize ws{};
		ws.ws_row = (unsigned short)vc->rows;
		ws.ws_col = (unsigned short)vc->cols;
		ws.ws_ypixel = (unsigned short)vc->scan_lines;
		(void)tty_do_resize(tty, &ws);
	}
	if (con_is_visible(vc))
		redraw_screen(vc, 0);
	vt_event_post(VT_EVENT_RESIZE, vc->num, vc->num);
	return 0;
}

} // extern "C"
