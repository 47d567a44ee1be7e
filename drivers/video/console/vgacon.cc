// The VGA text console: the foreground console's cells live in the
// adapter's text memory, so drawing is done by the stores themselves; the
// driver moves the display start for scrolling, shapes and places the
// cursor, loads the palette and blanks.
#include "vorix/vt_kern.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ioport.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vt.h"
#include "asm/bootparam.h"
#include "asm/io.h"
#include "asm/page.h"

extern "C" {

// The order of the values carries meaning: tests with >= VIDEO_TYPE_VGAC decide whether CRT
// controller registers are read back, and tests with < VIDEO_TYPE_EGAM refuse font operations. A
// new type has to be numbered by what its adapter can do.
#define VIDEO_TYPE_MDA 0x10
#define VIDEO_TYPE_CGA 0x11
#define VIDEO_TYPE_EGAM 0x20
#define VIDEO_TYPE_EGAC 0x21
#define VIDEO_TYPE_VGAC 0x22
#define VIDEO_TYPE_VLFB 0x23

// Guards the index/data port pairs. An access first selects a register and then touches the data
// port, so another user between the two steps would redirect it.
static DEFINE_SPINLOCK(vga_lock);
unsigned char vga_video_type;
// Startup first stores the bus address here and then turns it into a kernel virtual one, the form
// c->origin and c->pos are compared with. vga_vram_end is exclusive.
static unsigned long vga_vram_base, vga_vram_end;
static unsigned vga_vram_size;
static u16 vga_video_port_reg, vga_video_port_val;
static int vga_can_do_color;
static unsigned vga_video_num_columns, vga_video_num_lines;
static unsigned vga_video_font_height, vga_default_font_height;
// Stays 0 on MDA and CGA. On the later adapters it is font height times text lines, for example 16
// * 25 = 400.
static unsigned vga_scan_lines;
// The pixel size found at boot or last programmed into the CRT controller. vgacon_switch compares
// it with the incoming console to decide whether the registers need changing.
static unsigned vgacon_xres, vgacon_yres;
static int vga_hardscroll_enabled, vga_hardscroll_user_enable = 1;
// Set by a blank that announces a mode switch and cleared by the unblank. While it is set, saving,
// restoring, switching and hardware scrolling leave the text memory alone.
static int vga_is_gfx;
static int vga_palette_blanked;
static unsigned long vga_rolled_over;
static int cursor_size_lastfrom, cursor_size_lastto;
static bool vga_init_done;
static bool vgacon_text_mode_force;
static int vga_512_chars;
static int vga_font_is_default = 1;

static int __init no_scroll(char *)
{
	// Both are cleared because startup copies vga_hardscroll_user_enable into
	// vga_hardscroll_enabled: the option holds whether it is parsed before or after that copy.
	vga_hardscroll_user_enable = vga_hardscroll_enabled = 0;
	return 1;
}
__setup("no-scroll", no_scroll);

static int __init text_mode(char *)
{
	vgacon_text_mode_force = true;
	return 1;
}
__setup("nomodeset", text_mode);

bool vgacon_text_force(void)
{
	return vgacon_text_mode_force;
}

// One CRT controller register, vga_lock held.
static unsigned crtc_read(u8 reg)
{
	outb(reg, vga_video_port_reg);
	return inb(vga_video_port_val);
}

static void crtc_write(u8 reg, unsigned val)
{
	// The data port takes just the low eight bits, so callers can pass a wider value, such as a
	// scan line count whose upper bits go to another register.
	outb(reg, vga_video_port_reg);
	outb((u8)val, vga_video_port_val);
}

static inline void write_vga(unsigned char reg, unsigned val)
{
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	// Two neighbouring registers hold the value, high byte first: write_vga(14, 0x07D0) puts 0x07
	// in register 14 and 0xD0 in register 15.
	crtc_write(reg, val >> 8);
	crtc_write((u8)(reg + 1), val);
	spin_unlock_irqrestore(&vga_lock, flags);
}

static void vga_set_mem_top(vc_data *vc)
{
	// The controller counts character cells of two bytes, so the byte offset is halved: a screen
	// that starts 160 bytes into the window gives 80.
	write_vga(12, (unsigned)((vc->visible_origin - vga_vram_base) / 2));
}

// Rows scrolled off the top of the foreground console, oldest first from
// the tail backwards, shown again by the scroll keys. While they are shown
// the live cells wait in the console's buffer; any cursor or scroll
// operation puts them back first.
#define SCROLLBACK_BYTES 65536
// Null until startup allocates it, and still null if that allocation fails. The size then stays 0
// and vgacon_scrollback_update records nothing.
static char *vgacon_scrollback;
// The size and the tail are in bytes, the other three count rows. A cur equal to cnt stands for
// the live screen; smaller values lie further back.
static int vgacon_scrollback_size, vgacon_scrollback_rows, vgacon_scrollback_tail, vgacon_scrollback_cnt,
	vgacon_scrollback_cur;
// save is 1 once the live cells have been copied to the screen buffer. restore is 0 while old rows
// may overlay them and 1 when there is nothing to put back.
static int vgacon_scrollback_save, vgacon_scrollback_restore = 1;

static void vgacon_scrollback_init(int pitch)
{
	// A pitch of 160 gives 65536 / 160 = 409 rows, a size of 65440 bytes and a limit of 408
	// remembered rows. Making the size a multiple of the pitch keeps a row from straddling the
	// end. The pitch must not be 0.
	int rows = SCROLLBACK_BYTES / pitch;
	if (!vgacon_scrollback)
		return;
	vgacon_scrollback_cnt = vgacon_scrollback_tail = vgacon_scrollback_cur = 0;
	vgacon_scrollback_rows = rows - 1;
	vgacon_scrollback_size = rows * pitch;
}

static void vgacon_scrollback_update(vc_data *c, unsigned t, unsigned count)
{
	if (!vgacon_scrollback_size || c->num != fg_console)
		return;
	// The rows are read straight from the text memory, so this has to run before the scroll moves
	// or overwrites them.
	const char *p = (const char *)(c->origin + t * c->row_bytes);
	while (count--) {
		memcpy(vgacon_scrollback + vgacon_scrollback_tail, p, c->row_bytes);
		p += c->row_bytes;
		vgacon_scrollback_tail += (int)c->row_bytes;
		// The tail advances by whole rows, so with a pitch of 160 it lands exactly on 65440 and
		// starts again at 0, where the oldest rows are overwritten.
		if (vgacon_scrollback_tail >= vgacon_scrollback_size)
			vgacon_scrollback_tail = 0;
		if (++vgacon_scrollback_cnt > vgacon_scrollback_rows)
			vgacon_scrollback_cnt = vgacon_scrollback_rows;
		vgacon_scrollback_cur = vgacon_scrollback_cnt;
	}
}

static void vgacon_restore_screen(vc_data *c)
{
	vgacon_scrollback_save = 0;
	// Copies the live cells back only if vgacon_scrolldelta has put old rows over them. The length
	// is capped because a screen buffer may be larger than the text memory.
	if (!vga_is_gfx && !vgacon_scrollback_restore) {
		unsigned n = c->screen_buffer_size < vga_vram_size ? c->screen_buffer_size : vga_vram_size;
		memcpy((void *)c->origin, c->screen_buffer, n);
		vgacon_scrollback_restore = 1;
		vgacon_scrollback_cur = vgacon_scrollback_cnt;
	}
}

// Picks the adapter from the boot data, probes its memory and returns a description. If either
// step fails, conswitchp is pointed at dummy_con and the result of that driver's startup is
// returned instead.
static const char *vgacon_startup(void)
{
	const screen_info &si = boot_params.screen_info;
	const char *display_desc = nullptr;
	if (si.orig_video_isVGA == VIDEO_TYPE_VLFB || (!si.orig_video_mode && !si.orig_video_lines && !si.orig_video_cols) ||
	    si.orig_video_mode == 0x0D || si.orig_video_mode == 0x0E || si.orig_video_mode == 0x10 ||
	    si.orig_video_mode == 0x12 || si.orig_video_mode == 0x6A) {
	no_vga:
		conswitchp = &dummy_con;
		return dummy_con.startup();
	}
	vga_video_num_lines = si.orig_video_lines;
	vga_video_num_columns = si.orig_video_cols;
	// Mode 7 is the monochrome text mode, with its own memory window and CRT controller ports.
	// vga_can_do_color stays 0 here, which later changes how attributes are built and inverted.
	if (si.orig_video_mode == 7) {
		vga_vram_base = 0xb0000;
		vga_video_port_reg = 0x3b4;
		vga_video_port_val = 0x3b5;
		// A low byte of 0x10 selects the plain adapter, with 0x2000 bytes of text memory and a
		// fixed font height. Other values select the EGA family, whose font height comes from the
		// boot data further down.
		if ((si.orig_video_ega_bx & 0xff) != 0x10) {
			vga_video_type = VIDEO_TYPE_EGAM;
			vga_vram_size = 0x8000;
			display_desc = "EGA+";
			request_region(0x3b0, 0x10, "ega");
		} else {
			vga_video_type = VIDEO_TYPE_MDA;
			vga_vram_size = 0x2000;
			display_desc = "*MDA";
			request_region(0x3b0, 0x0c, "mda");
			request_region(0x3bf, 0x01, "mda");
			vga_video_font_height = 14;
		}
	} else {
		vga_can_do_color = 1;
		vga_vram_base = 0xb8000;
		vga_video_port_reg = 0x3d4;
		vga_video_port_val = 0x3d5;
		if ((si.orig_video_ega_bx & 0xff) != 0x10) {
			vga_vram_size = 0x8000;
			if (!si.orig_video_isVGA) {
				vga_video_type = VIDEO_TYPE_EGAC;
				display_desc = "EGA";
				request_region(0x3c0, 0x20, "ega");
			} else {
				vga_video_type = VIDEO_TYPE_VGAC;
				display_desc = "VGA+";
				request_region(0x3c0, 0x20, "vga+");
				// Palette registers to the identity, then the DAC.
				for (int i = 0; i < 16; i++) {
					// This read makes the attribute controller take the next write to 0x3c0 as an
					// index. The two writes that follow are therefore index i and its value i.
					inb(0x3da);
					outb((u8)i, 0x3c0);
					outb((u8)i, 0x3c0);
				}
				// After the last index and value pair the controller expects an index again. This
				// one has the palette address source bit set, which turns the display back on
				// after the palette writes.
				outb(0x20, 0x3c0);
				for (int i = 0; i < 16; i++) {
					outb(color_table[i], 0x3c8);
					outb(default_red[i], 0x3c9);
					outb(default_grn[i], 0x3c9);
					outb(default_blu[i], 0x3c9);
				}
			}
		} else {
			vga_video_type = VIDEO_TYPE_CGA;
			vga_vram_size = 0x2000;
			display_desc = "*CGA";
			request_region(0x3d4, 0x02, "cga");
			vga_video_font_height = 8;
		}
	}
	// From here on the base is a virtual address. It has to be converted before vga_vram_end is
	// derived from it and before the probe dereferences it.
	vga_vram_base = (unsigned long)__va(vga_vram_base);
	vga_vram_end = vga_vram_base + vga_vram_size;

	// The text memory must answer like memory, or there is no adapter.
	volatile u16 *p = (volatile u16 *)vga_vram_base;
	// Two opposite patterns are tried in two neighbouring cells, so a bus that returns a fixed or
	// stale value fails one of them. The saved cells go back on failure and success alike, which
	// keeps the boot text.
	u16 saved1 = p[0], saved2 = p[1];
	p[0] = 0xAA55;
	p[1] = 0x55AA;
	if (p[0] != 0xAA55 || p[1] != 0x55AA) {
		p[0] = saved1;
		p[1] = saved2;
		goto no_vga;
	}
	p[0] = 0x55AA;
	p[1] = 0xAA55;
	if (p[0] != 0x55AA || p[1] != 0xAA55) {
		p[0] = saved1;
		p[1] = saved2;
		goto no_vga;
	}
	p[0] = saved1;
	p[1] = saved2;

	// MDA and CGA skip this, so they keep hardware scrolling off and a scan line count of 0.
	if (vga_video_type == VIDEO_TYPE_EGAC || vga_video_type == VIDEO_TYPE_VGAC ||
	    vga_video_type == VIDEO_TYPE_EGAM) {
		vga_hardscroll_enabled = vga_hardscroll_user_enable;
		vga_default_font_height = si.orig_video_points;
		vga_video_font_height = si.orig_video_points;
		vga_scan_lines = vga_video_font_height * vga_video_num_lines;
	}
	vgacon_xres = si.orig_video_cols * 8;
	vgacon_yres = vga_scan_lines;
	// GFP_NOWAIT keeps the allocation from sleeping. The column check keeps the pitch, two bytes
	// per cell, from being 0 when vgacon_scrollback_init divides by it; 80 columns give 160.
	if (!vgacon_scrollback && vga_video_num_columns) {
		vgacon_scrollback = (char *)kzalloc(SCROLLBACK_BYTES, GFP_NOWAIT);
		vgacon_scrollback_init((int)vga_video_num_columns * 2);
	}
	return display_desc;
}

static void vgacon_init(vc_data *c, int init)
{
	c->can_do_color = vga_can_do_color;
	// With init set the size is simply stored; otherwise the console goes through vc_resize to
	// reach the adapter's present size.
	if (init) {
		c->cols = vga_video_num_columns;
		c->rows = vga_video_num_lines;
	} else
		(void)vc_resize(c, vga_video_num_columns, vga_video_num_lines);
	c->scan_lines = vga_scan_lines;
	c->font.height = vga_video_font_height;
	c->pointer_xor_mask = 0x7700;
	// 0x0800 is bit 3 of the attribute byte, seen in the 16-bit cell. With 512 glyphs it carries
	// the ninth bit of the glyph number instead of intensity.
	c->glyph_bit8_mask = vga_512_chars ? 0x0800 : 0;
}

static void vgacon_deinit(vc_data *c)
{
	// The display start is shared by the consoles, so a console that is not visible must not move
	// it.
	if (con_is_visible(c)) {
		c->visible_origin = vga_vram_base;
		vga_set_mem_top(c);
	}
}

static u8 vgacon_build_attr(vc_data *c, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
	u8 attr = color;
	// On colour adapters italic, underline and half intensity replace the foreground nibble before
	// the later steps, in that order of precedence, so reverse then swaps the replaced colour too.
	if (vga_can_do_color) {
		if (italic)
			attr = (u8)((attr & 0xF0) | c->italic_color);
		else if (underline)
			attr = (u8)((attr & 0xf0) | c->underline_color);
		else if (intensity == 0)
			attr = (u8)((attr & 0xf0) | c->half_color);
	}
	// Swaps the two three-bit colours and leaves bits 3 and 7 in place: 0x07 becomes 0x70, and
	// intensity 2 then makes it 0x78.
	if (reverse)
		attr = (u8)((attr & 0x88) | ((attr >> 4) & 0x07) | ((attr << 4) & 0x70));
	if (blink)
		attr ^= 0x80;
	if (intensity == 2)
		attr ^= 0x08;
	// The monochrome codes go in last so that reverse and intensity cannot alter them. For example
	// 0x07 with intensity 2 and underline becomes 0x0F and then 0x09.
	if (!vga_can_do_color) {
		if (italic)
			attr = (u8)((attr & 0xF8) | 0x02);
		else if (underline)
			attr = (u8)((attr & 0xf8) | 0x01);
		else if (intensity == 0)
			attr = (u8)((attr & 0xf0) | 0x08);
	}
	return attr;
}

static void vgacon_invert_region(vc_data *, u16 *p, int count)
{
	int col = vga_can_do_color;
	while (count--) {
		u16 a = *p;
		// The colour case swaps foreground and background and keeps the character, blink and
		// intensity bits: 0x1741 becomes 0x7141. In the monochrome case a foreground of 1 means
		// underline, so just the background is flipped: 0x0141 becomes 0x7141, and a second call
		// gives 0x0141 again.
		if (col)
			a = (u16)(((a) & 0x88ff) | (((a) & 0x7000) >> 4) | (((a) & 0x0700) << 4));
		else
			a ^= ((a & 0x0700) == 0x0100) ? 0x7000 : 0x7700;
		*p++ = a;
	}
}

static void vgacon_set_cursor_size(int from, int to)
{
	// The last shape is cached to spare the port accesses. Code that needs the registers written
	// again must reset the cache first, as vgacon_adjust_height does.
	if (from == cursor_size_lastfrom && to == cursor_size_lastto)
		return;
	cursor_size_lastfrom = from;
	cursor_size_lastto = to;
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	u8 curs = 0, cure = 0;
	// The upper bits of both registers are kept where they can be read back. On the older types
	// curs and cure stay 0, and the registers get the bare line numbers.
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		curs = (u8)crtc_read(0x0a);
		cure = (u8)crtc_read(0x0b);
	}
	curs = (u8)((curs & 0xc0) | from);
	cure = (u8)((cure & 0xe0) | to);
	crtc_write(0x0a, curs);
	crtc_write(0x0b, cure);
	spin_unlock_irqrestore(&vga_lock, flags);
}

// Whether the console's cells are the ones in the text memory: a console
// in the background draws into its own buffer, and neither its cursor nor
// the foreground's saved screen is its business.
static bool vgacon_in_window(const vc_data *c)
{
	return c->origin >= vga_vram_base && c->origin < vga_vram_end;
}

static void vgacon_cursor(vc_data *c, int mode)
{
	if (c->mode != KD_TEXT || !vgacon_in_window(c))
		return;
	// Old rows may be covering the live cells; they have to go before the cursor is placed among
	// them.
	vgacon_restore_screen(c);
	unsigned h = c->font.height ? c->font.height : 16;
	// The last scan line of the partial shapes: 14 for a height of 16, 7 for a height of 8.
	unsigned e = h - (h < 10 ? 1 : 2);
	switch (mode) {
	case CM_ERASE:
		// The position counts cells from the start of the text memory, not from c->origin, because
		// the controller compares it with absolute cell addresses.
		write_vga(14, (unsigned)((c->pos - vga_vram_base) / 2));
		if (vga_video_type >= VIDEO_TYPE_VGAC)
			vgacon_set_cursor_size(31, 30);
		else
			vgacon_set_cursor_size(31, 31);
		break;
	case CM_MOVE:
	case CM_DRAW:
		write_vga(14, (unsigned)((c->pos - vga_vram_base) / 2));
		switch (c->cursor_type & 0x0f) {
		case 1:
			if (vga_video_type >= VIDEO_TYPE_VGAC)
				vgacon_set_cursor_size(31, 30);
			else
				vgacon_set_cursor_size(31, 31);
			break;
		case 2:
			vgacon_set_cursor_size((int)(h - (h < 10 ? 2 : 3)), (int)e);
			break;
		case 3:
			vgacon_set_cursor_size((int)(2 * h / 3), (int)e);
			break;
		case 4:
			vgacon_set_cursor_size((int)(h / 2), (int)e);
			break;
		case 5:
			vgacon_set_cursor_size((int)(h / 3), (int)e);
			break;
		default:
			vgacon_set_cursor_size(1, (int)h);
			break;
		}
		break;
	}
}

static int vgacon_scroll(vc_data *c, int t, int b, int dir, int lines)
{
	// Moving the display start moves the whole screen, so a partial region is refused, as is half
	// a screen or more: with 25 rows at most 11 lines pass. Returning 0 tells the caller that
	// nothing was scrolled.
	if (t || (unsigned)b != c->rows || vga_is_gfx || c->mode != KD_TEXT)
		return 0;
	if (!vga_hardscroll_enabled || (unsigned)lines >= c->rows / 2)
		return 0;
	vgacon_restore_screen(c);
	unsigned long oldo = c->origin;
	unsigned delta = (unsigned)lines * c->row_bytes;
	if (dir == SM_UP) {
		vgacon_scrollback_update(c, (unsigned)t, (unsigned)lines);
		// The screen slides down the window until it would reach the end; then the remaining rows
		// are copied to the start. With 32768 bytes, a 4000-byte screen and 160-byte rows, 179
		// single-line scrolls move just the origin and the next one copies.
		if (c->screen_end + delta >= vga_vram_end) {
			memmove((void *)vga_vram_base, (void *)(oldo + delta), c->screen_buffer_size - delta);
			c->origin = vga_vram_base;
			vga_rolled_over = oldo - vga_vram_base;
		} else
			c->origin += delta;
		u16 *p = (u16 *)(c->origin + c->screen_buffer_size - delta);
		for (unsigned i = 0; i < delta / 2; i++)
			p[i] = c->erase_char;
	} else {
		// The mirror case: with no room above, the rows move to the end of the window, delta bytes
		// below the new origin, which leaves the top rows free to be cleared.
		if (oldo - delta < vga_vram_base) {
			memmove((void *)(vga_vram_end - c->screen_buffer_size + delta), (void *)oldo,
				c->screen_buffer_size - delta);
			c->origin = vga_vram_end - c->screen_buffer_size;
			vga_rolled_over = 0;
		} else
			c->origin -= delta;
		c->screen_end = c->origin + c->screen_buffer_size;
		u16 *p = (u16 *)c->origin;
		for (unsigned i = 0; i < delta / 2; i++)
			p[i] = c->erase_char;
	}
	c->screen_end = c->origin + c->screen_buffer_size;
	c->visible_origin = c->origin;
	vga_set_mem_top(c);
	// Keeps the cursor at the same row and column of the screen by carrying over its offset from
	// the old origin.
	c->pos = (c->pos - oldo) + c->origin;
	return 1;
}

// The CRT controller's idea of the text area: columns shown and per row
// in memory, and on VGA the scan lines shown.
static void vgacon_doresize(vc_data *c, unsigned width, unsigned height)
{
	unsigned font = c->font.height ? c->font.height : 16;
	unsigned scanlines = height * font;
	unsigned ovr = 0, vsync_end = 0;
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	vgacon_xres = width * 8;
	vgacon_yres = height * font;
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		if (crtc_read(0x09) & 0x80) // each scan line shown twice
			scanlines <<= 1;
		if (crtc_read(0x17) & 0x04) // the line counter counts every other line
			scanlines >>= 1;
		scanlines -= 1;
		// Bits 8 and 9 of the last scan line live in bits 1 and 6 of register 0x07, and 0xbd
		// clears those two. For 400 lines the value is 399, or 0x18F: 0x8F goes to register 0x12
		// and bit 1 is set here.
		ovr = (crtc_read(0x07) & 0xbd) | ((scanlines & 0x100) >> 7) | ((scanlines & 0x200) >> 3);
		// Registers 0-7 are write-protected while bit 7 of 0x11 is set.
		vsync_end = crtc_read(0x11);
		crtc_write(0x11, vsync_end & ~0x80u);
	}
	crtc_write(0x01, width - 1);
	crtc_write(0x13, width / 2);
	if (vga_video_type >= VIDEO_TYPE_VGAC) {
		crtc_write(0x12, scanlines & 0xff);
		crtc_write(0x07, ovr);
		// Written last, so that a protection bit found set returns only after register 0x07 has
		// taken its new value.
		crtc_write(0x11, vsync_end);
	}
	spin_unlock_irqrestore(&vga_lock, flags);
}

static int vgacon_switch(vc_data *c)
{
	const screen_info &si = boot_params.screen_info;
	unsigned font = c->font.height ? c->font.height : 16;
	vga_video_num_columns = c->cols;
	vga_video_num_lines = c->rows;
	if (!vga_is_gfx) {
		unsigned n = c->screen_buffer_size < vga_vram_size ? c->screen_buffer_size : vga_vram_size;
		// A console in the background draws into its own buffer; this copy brings those cells onto
		// the screen.
		memcpy((void *)c->visible_origin, c->screen_buffer, n);
		// Reprogram only when the size differs and fits the scan lines of the boot mode. The width
		// must be even because register 0x13 holds half of it.
		if ((vgacon_xres != c->cols * 8 || vgacon_yres != c->rows * font) && !(c->cols % 2) &&
		    c->cols <= si.orig_video_cols && c->rows <= (si.orig_video_lines * vga_default_font_height) / font)
			vgacon_doresize(c, c->cols, c->rows);
	}
	// The ring holds rows of the previous foreground console, perhaps of another width, so the
	// history is dropped and the ring laid out for the new pitch.
	vgacon_scrollback_init((int)c->row_bytes);
	return 0;
}

static void vga_set_palette(vc_data *vc, const unsigned char *table)
{
	// The mask register lets all eight index bits through to the DAC. Its entries have six bits
	// per colour, hence the shift: 255 becomes 63.
	outb(0xff, 0x3c6);
	for (int i = 0, j = 0; i < 16; i++) {
		outb(table[i], 0x3c8);
		outb((u8)(vc->palette[j++] >> 2), 0x3c9);
		outb((u8)(vc->palette[j++] >> 2), 0x3c9);
		outb((u8)(vc->palette[j++] >> 2), 0x3c9);
	}
}

static int vgacon_set_palette(vc_data *vc, const unsigned char *table)
{
	// Loading colours while the palette is blanked would light the screen again. vgacon_blank
	// loads them itself through vga_set_palette on unblanking.
	if (vga_video_type != VIDEO_TYPE_VGAC || vga_palette_blanked || !con_is_visible(vc))
		return -EINVAL;
	vga_set_palette(vc, table);
	return 0;
}

// What sync blanking changed, as it was: the two index registers, the
// misc output, CRTC 0, 1, 4, 5, 7, 0x10, 0x11, 0x17 and the clocking mode.
static struct {
	u8 seq_index, crtc_index, misc;
	u8 crtc[8];
	u8 clocking;
} vga_state;
// vga_vesa_blank uses fixed positions in this table: entry 4 is register 0x07 and entry 6 is 0x11.
// Reordering it means changing those uses too.
static const u8 vga_state_crtc[8] = {0x00, 0x01, 0x04, 0x05, 0x07, 0x10, 0x11, 0x17};
static int vga_vesa_blanked;

#define VGA_MISC_R 0x3cc
#define VGA_MISC_W 0x3c2

// Level 1 stops the vertical sync, 2 the horizontal one, 3 both.
static void vga_vesa_blank(int level)
{
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	// The registers are saved only on the way from unblanked to blanked. Going from one level to
	// another must not record blanked values as the ones to restore.
	if (!vga_vesa_blanked) {
		vga_state.seq_index = inb(0x3c4);
		// The CRT controller index is saved before crtc_read changes it, and both index registers
		// are put back at the end for whoever had selected a register.
		vga_state.crtc_index = inb(vga_video_port_reg);
		vga_state.misc = inb(VGA_MISC_R);
		for (int i = 0; i < 8; i++)
			vga_state.crtc[i] = (u8)crtc_read(vga_state_crtc[i]);
		outb(0x01, 0x3c4);
		vga_state.clocking = inb(0x3c5);
	}
	// The display itself stays enabled: only the syncs stop.
	outb(0x01, 0x3c4);
	outb(vga_state.clocking | 0x20, 0x3c5);
	if (vga_state.misc & 0x80)
		outb(vga_state.misc & 0xef, VGA_MISC_W);
	if (level & 1) {
		// Puts the vertical sync start at its maximum: 0xff supplies the low eight bits, and 0x84
		// in register 0x07 the two upper ones. The 0x40 written to 0x11 has bit 7 clear, so the
		// write to 0x07 takes effect.
		crtc_write(0x10, 0xff);
		crtc_write(0x11, 0x40);
		crtc_write(0x07, vga_state.crtc[4] | 0x84);
	}
	if (level & 2) {
		// Registers 0-7 ignore writes while bit 7 of 0x11 is set; the
		// unblank writes them back before 0x11.
		if (!(level & 1))
			crtc_write(0x11, vga_state.crtc[6] & 0x7f);
		crtc_write(0x04, 0xff);
		crtc_write(0x05, 0x00);
	}
	outb(vga_state.seq_index, 0x3c4);
	outb(vga_state.crtc_index, vga_video_port_reg);
	vga_vesa_blanked = level;
	spin_unlock_irqrestore(&vga_lock, flags);
}

static void vga_vesa_unblank(void)
{
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	outb(vga_state.misc, VGA_MISC_W);
	for (int i = 0; i < 8; i++)
		crtc_write(vga_state_crtc[i], vga_state.crtc[i]);
	outb(0x01, 0x3c4);
	outb(vga_state.clocking, 0x3c5);
	outb(vga_state.seq_index, 0x3c4);
	outb(vga_state.crtc_index, vga_video_port_reg);
	vga_vesa_blanked = 0;
	spin_unlock_irqrestore(&vga_lock, flags);
}

static int vgacon_blank(vc_data *c, int blank, int mode_switch)
{
	switch (blank) {
	case 0:
		// Restoring without a previous sync blank would load registers from a vga_state that was
		// not filled.
		if (vga_vesa_blanked)
			vga_vesa_unblank();
		if (vga_palette_blanked) {
			// Palette blanking left the cells untouched, so loading the colours brings the picture
			// back, and 0 is returned. Without it the return is 1 and the adapter counts as being
			// in text mode again.
			vga_set_palette(c, color_table);
			vga_palette_blanked = 0;
			return 0;
		}
		vga_is_gfx = 0;
		return 1;
	case 1:
	case -1:
		// Blanks by making the 16 colours black; the text memory keeps its contents. A mode switch
		// needs the cells cleared and takes the path below.
		if (!mode_switch && vga_video_type == VIDEO_TYPE_VGAC) {
			outb(0xff, 0x3c6);
			for (int i = 0; i < 16; i++) {
				outb((u8)i, 0x3c8);
				outb(0, 0x3c9);
				outb(0, 0x3c9);
				outb(0, 0x3c9);
			}
			vga_palette_blanked = 1;
			return 0;
		}
		// The blank cells must be what is shown: the display starts at
		// the window start again.
		if (!vga_is_gfx) {
			c->origin = c->visible_origin = vga_vram_base;
			vga_set_mem_top(c);
			vga_rolled_over = 0;
		}
		c->screen_end = c->origin + c->screen_buffer_size;
		// 0x0020 is a space with attribute 0, black on black.
		for (unsigned i = 0; i < c->screen_buffer_size / 2; i++)
			((u16 *)vga_vram_base)[i] = 0x0020;
		// Set last, because the reset of the display start above is skipped once this flag is on.
		if (mode_switch)
			vga_is_gfx = 1;
		return 1;
	default:
		// Blank values 2, 3 and 4 become sync levels 1, 2 and 3.
		if (vga_video_type == VIDEO_TYPE_VGAC && blank <= 4)
			vga_vesa_blank(blank - 1);
		return 0;
	}
}

static int vgacon_resize(vc_data *c, unsigned width, unsigned height, unsigned user)
{
	const screen_info &si = boot_params.screen_info;
	unsigned font = c->font.height ? c->font.height : 16;
	// Cells beyond the text memory would be stored past it: no request
	// can have that.
	if (2ul * width * height > vga_vram_size)
		return -EINVAL;
	// The boot mode's scan lines set the height limit: 25 lines of 16 give 400, so an 8-line font
	// allows 50 rows. A user request outside these limits returns 0 without touching the
	// registers; others get -EINVAL.
	if (width % 2 || width > si.orig_video_cols ||
	    height > (si.orig_video_lines * vga_default_font_height) / font)
		return user ? 0 : -EINVAL;
	// A console that is not visible gets its registers programmed later, when vgacon_switch finds
	// the size different.
	if (con_is_visible(c) && !vga_is_gfx)
		vgacon_doresize(c, width, height);
	return 0;
}

static int vgacon_set_origin(vc_data *c)
{
	// With the palette blanked the cells can be drawn unseen, so the text memory may be used.
	// Under other kinds of blanking the origin is left alone and 0 is returned.
	if (vga_is_gfx || (console_blanked && !vga_palette_blanked))
		return 0;
	c->origin = c->visible_origin = vga_vram_base;
	vga_set_mem_top(c);
	vga_rolled_over = 0;
	return 1;
}

static void vgacon_save_screen(vc_data *c)
{
	// The first save takes over the cursor position found at boot, so output continues there; a
	// coordinate outside the console becomes 0.
	if (!vga_init_done) {
		c->x = boot_params.screen_info.orig_x;
		c->y = boot_params.screen_info.orig_y;
		if (c->x >= c->cols)
			c->x = 0;
		if (c->y >= c->rows)
			c->y = 0;
		vga_init_done = true;
	}
	if (!vga_is_gfx) {
		unsigned n = c->screen_buffer_size < vga_vram_size ? c->screen_buffer_size : vga_vram_size;
		memcpy(c->screen_buffer, (void *)c->origin, n);
	}
}

static int vgacon_scrolldelta(vc_data *c, int lines)
{
	if (!lines) {
		c->visible_origin = c->origin;
		vga_set_mem_top(c);
		return 1;
	}
	if (!vgacon_scrollback)
		return 1;
	if (!vgacon_scrollback_save) {
		// The cursor call must come before the save and the flag: it runs vgacon_restore_screen,
		// which clears vgacon_scrollback_save.
		vgacon_cursor(c, CM_ERASE);
		vgacon_save_screen(c);
		vgacon_scrollback_save = 1;
	}
	vgacon_scrollback_restore = 0;
	int cnt = vgacon_scrollback_cnt;
	// With 100 saved rows and the live screen showing, lines = -10 gives start 90 and end 100: ten
	// saved rows appear above 15 live ones on a 25-row screen. Both ends are clamped to 0 and cnt,
	// so going too far stops at the oldest row.
	int start = vgacon_scrollback_cur + lines;
	int end = start + (lines < 0 ? -lines : lines);
	start = start < 0 ? 0 : start > cnt ? cnt : start;
	end = end < 0 ? 0 : end > cnt ? cnt : end;
	vgacon_scrollback_cur = start;
	int row = (int)c->row_bytes;
	// The offset of row start, counted back from the tail; a negative result lies in the part
	// before the wrap, so the ring size is added.
	int soff = vgacon_scrollback_tail - (cnt - end) * row - (end - start) * row;
	if (soff < 0)
		soff += vgacon_scrollback_size;
	int n = cnt - start;
	if (n > (int)c->rows)
		n = (int)c->rows;
	// Back at the live screen: the cursor call copies the saved cells back and shows the cursor
	// again.
	if (!n) {
		vgacon_cursor(c, CM_MOVE);
		return 1;
	}
	// The saved rows from the ring (wrapping at its end), then the top of
	// the live screen below them.
	char *d = (char *)c->origin;
	int bytes = n * row;
	// With a size of 65440, an offset of 65280 and three rows of 160 bytes, 160 bytes come from
	// the end of the ring and 320 from its start.
	int first = bytes < vgacon_scrollback_size - soff ? bytes : vgacon_scrollback_size - soff;
	memcpy(d, vgacon_scrollback + soff, (size_t)first);
	d += first;
	if (bytes > first) {
		memcpy(d, vgacon_scrollback, (size_t)(bytes - first));
		d += bytes - first;
	}
	if ((int)c->rows > n)
		memcpy(d, c->screen_buffer, (size_t)(((int)c->rows - n) * row));
	return 1;
}

// The adapter's register files, by their published port numbers.
#define VGA_SEQ_I 0x3c4
#define VGA_SEQ_D 0x3c5
#define VGA_GFX_I 0x3ce
#define VGA_GFX_D 0x3cf
#define VGA_ATT_W 0x3c0
#define VGA_FONT_BYTES 8192 /* 256 glyphs of 32 bytes */

static inline void vga_seq(u8 reg, u8 val)
{
	outb(reg, VGA_SEQ_I);
	outb(val, VGA_SEQ_D);
}

static inline void vga_gfx(u8 reg, u8 val)
{
	outb(reg, VGA_GFX_I);
	outb(val, VGA_GFX_D);
}

// Reading the input status register sets the attribute controller's
// flip-flop to its index.
static inline void vga_att(u8 reg, u8 val)
{
	(void)inb((u16)(vga_video_port_reg + 6));
	// The first write is now the index and the second its value. Adding 6 to the CRT controller
	// port gives 0x3da on colour adapters and 0x3ba on monochrome ones.
	outb(reg, VGA_ATT_W);
	outb(val, VGA_ATT_W);
}

// Glyphs live in plane 2, reachable at 0xA0000 only while the sequencer
// and graphics controller map that plane alone, linearly.
static int vgacon_do_font_op(unsigned char *data, bool set, bool ch512)
{
	if (!data)
		return -EINVAL;
	vga_font_is_default = 0;
	auto *charmap = (volatile unsigned char *)__va(0xa0000UL);
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	// The lock is held throughout because the text window is not mapped normally until the second
	// register sequence. The sequencer is held in reset while its memory registers change.
	vga_seq(0x00, 0x01);
	vga_seq(0x02, 0x04);
	vga_seq(0x04, 0x07);
	vga_seq(0x00, 0x03);
	vga_gfx(0x04, 0x02);
	vga_gfx(0x05, 0x00);
	vga_gfx(0x06, 0x00);
	for (unsigned half = 0; half < (ch512 ? 2u : 1u); half++) {
		// In the adapter the second 256 glyphs start 0x4000 bytes after the first, while in data
		// they follow directly, so data needs 8192 or 16384 bytes.
		volatile unsigned char *plane = charmap + half * 0x4000;
		unsigned char *glyphs = data + half * VGA_FONT_BYTES;
		for (unsigned i = 0; i < VGA_FONT_BYTES; i++) {
			if (set)
				plane[i] = glyphs[i];
			else
				glyphs[i] = plane[i];
		}
	}
	// Returns to text layout, with characters and attributes in planes 0 and 1. The last graphics
	// register picks the window: 0x0a maps 0xb0000, 0x0e maps 0xb8000.
	vga_seq(0x00, 0x01);
	vga_seq(0x02, 0x03);
	vga_seq(0x04, 0x03);
	if (set)
		vga_seq(0x03, ch512 ? 0x04 : 0x00);
	vga_seq(0x00, 0x03);
	vga_gfx(0x04, 0x00);
	vga_gfx(0x05, 0x10);
	vga_gfx(0x06, vga_video_type == VIDEO_TYPE_EGAM ? 0x0a : 0x0e);
	bool changed = set && vga_512_chars != (int)ch512;
	if (changed) {
		vga_512_chars = ch512;
		// With 512 glyphs the intensity bit selects the glyph half.
		vga_att(0x12, ch512 ? 0x07 : 0x0f);
		// Only the index with the palette address source set: a data
		// byte after it would land in palette register 0.
		(void)inb((u16)(vga_video_port_reg + 6));
		outb(0x20, VGA_ATT_W);
	}
	spin_unlock_irqrestore(&vga_lock, flags);
	if (changed)
		for (int i = 0; i < MAX_NR_CONSOLES; i++)
			if (vc_data *c = vc_cons_data[i]; c && c->driver == &vga_con)
				c->glyph_bit8_mask = ch512 ? 0x0800 : 0;
	return 0;
}

// A new glyph height changes the rows the scan lines hold.
static int vgacon_adjust_height(vc_data *vc, unsigned fontheight)
{
	// A glyph slot holds 32 lines, and the height less one has to fit the five low bits of
	// register 0x09.
	if (!fontheight || fontheight > 32)
		return -EINVAL;
	if (fontheight == vc->font.height)
		return 0;
	// 400 scan lines and a 14-line font give 28 rows, so the last line shown is 391 (0x187): 0x87
	// goes to register 0x12 and bit 8 to register 0x07.
	unsigned rows = vc->scan_lines / fontheight;
	unsigned maxscan = rows * fontheight - 1;
	unsigned long flags;
	spin_lock_irqsave(&vga_lock, flags);
	u8 ovr = (u8)crtc_read(0x07);
	u8 fsr = (u8)crtc_read(0x09);
	ovr = (u8)((ovr & 0xbd) | ((maxscan & 0x100) >> 7) | ((maxscan & 0x200) >> 3));
	fsr = (u8)((fsr & 0xe0) | (fontheight - 1));
	crtc_write(0x07, ovr);
	crtc_write(0x09, fsr);
	crtc_write(0x12, maxscan);
	spin_unlock_irqrestore(&vga_lock, flags);
	vga_video_font_height = fontheight;
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_data *c = vc_cons_data[i];
		if (!c || c->driver != &vga_con)
			continue;
		// Must precede the cursor call, which takes its shape from this height.
		c->font.height = fontheight;
		if (con_is_visible(c)) {
			// Forget the cached shape so the new height reaches the registers.
			cursor_size_lastfrom = cursor_size_lastto = 0;
			vgacon_cursor(c, CM_DRAW);
		}
		(void)vc_resize(c, 0, rows);
	}
	return 0;
}

static int vgacon_font_set(vc_data *c, console_font *font, unsigned flags)
{
	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	// The glyph loader copies one byte per glyph line in blocks of 256 glyphs, so other widths or
	// counts have no layout here.
	if (font->width != 8 || (font->charcount != 256 && font->charcount != 512))
		return -EINVAL;
	int rc = vgacon_do_font_op(font->data, true, font->charcount == 512);
	if (!rc && !(flags & KD_FONT_FLAG_DONT_RECALC))
		rc = vgacon_adjust_height(c, font->height);
	return rc;
}

static int vgacon_font_get(vc_data *c, console_font *font)
{
	if (vga_video_type < VIDEO_TYPE_EGAM)
		return -EINVAL;
	font->width = 8;
	font->height = c->font.height;
	font->charcount = vga_512_chars ? 512 : 256;
	// Without a buffer the caller learns just the size and count, from which it can allocate 32
	// bytes per glyph.
	if (!font->data)
		return 0;
	return vgacon_do_font_op(font->data, false, vga_512_chars);
}

// The address of this table also identifies the driver: the font functions compare c->driver with
// it to find the consoles whose mask or height they must update.
const con_driver_ops vga_con = {
	.owner = nullptr,
	.startup = vgacon_startup,
	.init = vgacon_init,
	.deinit = vgacon_deinit,
	.clear = nullptr,
	.putc = nullptr,
	.putcs = nullptr,
	.cursor = vgacon_cursor,
	.scroll = vgacon_scroll,
	.bmove = nullptr,
	.switch_to = vgacon_switch,
	.blank = vgacon_blank,
	.font_set = vgacon_font_set,
	.font_get = vgacon_font_get,
	.font_default = nullptr,
	.font_copy = nullptr,
	.resize = vgacon_resize,
	.set_palette = vgacon_set_palette,
	.scrolldelta = vgacon_scrolldelta,
	.set_origin = vgacon_set_origin,
	.save_screen = vgacon_save_screen,
	.build_attr = vgacon_build_attr,
	.invert_region = vgacon_invert_region,
	.screen_pos = nullptr,
	.getxy = nullptr,
};

// A console driver for machines without a text display.
static const char *dummycon_startup(void)
{
	return "dummy device";
}

static void dummycon_init(vc_data *vc, int init)
{
	vc->can_do_color = 1;
	if (init) {
		vc->cols = 80;
		vc->rows = 25;
	} else
		(void)vc_resize(vc, 80, 25);
}

// Members not named here are null, so callers must test an operation before using it.
// vgacon_startup installs this driver when it finds no usable adapter.
const con_driver_ops dummy_con = {
	.owner = nullptr,
	.startup = dummycon_startup,
	.init = dummycon_init,
};

} // extern "C"
