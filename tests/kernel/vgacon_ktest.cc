// The VGA text console's CRT controller: a resize of the shown console
// reprograms the columns, and sync blanking stops the syncs and puts the
// registers back when unblanked.
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/vt_kern.h"
#include "asm/io.h"

extern "C" unsigned char vga_video_type;
extern "C" void do_blank_screen(int entering_gfx);
extern "C" void do_unblank_screen(int leaving_gfx);
extern "C" int vc_allocate(unsigned currcons);
extern "C" void vc_deallocate(unsigned currcons);
extern "C" int vc_cons_allocated(unsigned i);

static unsigned kt_crtc(u8 reg)
{
	outb(reg, 0x3d4);
	return inb(0x3d5);
}

// The shown console on a colour VGA, with the console mutex held; null
// (and the mutex released) otherwise.
static vc_data *kt_vga_console(void)
{
	acquire_console_mutex();
	vc_data *vc = vc_cons_data[fg_console];
	if (vc && vc->driver == &vga_con && vga_video_type == 0x22 && vc->mode == KD_TEXT && !console_blanked &&
	    vc->cols == 80)
		return vc;
	release_console_mutex();
	return nullptr;
}

KTEST(vgacon_resize_reprograms_the_columns)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	unsigned rows = vc->rows;
	KEXPECT(kt_crtc(0x01) == 79 && kt_crtc(0x13) == 40);
	KEXPECT(vc_resize(vc, 40, rows) == 0);
	unsigned hde = kt_crtc(0x01), offset = kt_crtc(0x13);
	KEXPECT(vc_resize(vc, 80, rows) == 0);
	if (hde != 39 || offset != 20)
		printk(KERN_INFO "vgacon: 40 columns gave display end %u, offset %u\n", hde, offset);
	KEXPECT(hde == 39 && offset == 20);
	KEXPECT(kt_crtc(0x01) == 79 && kt_crtc(0x13) == 40);
	// Wider than the boot mode: refused, and the registers stay.
	KEXPECT(vc_resize(vc, 82, rows) == -EINVAL);
	KEXPECT(vc->cols == 80 && kt_crtc(0x01) == 79);
	release_console_mutex();
}

KTEST(vgacon_sync_blanking_and_back)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	static const u8 regs[] = {0x04, 0x05, 0x07, 0x10, 0x11};
	unsigned before[5];
	for (int i = 0; i < 5; i++)
		before[i] = kt_crtc(regs[i]);
	// Level 3: both syncs off.
	KEXPECT(vga_con.blank(vc, 4, 0) == 0);
	unsigned hs = kt_crtc(0x04), he = kt_crtc(0x05), vs = kt_crtc(0x10), ve = kt_crtc(0x11), ovr = kt_crtc(0x07);
	vga_con.blank(vc, 0, 0);
	KEXPECT(vs == 0xff && (ve & 0x7f) == 0x40 && hs == 0xff && he == 0x00);
	KEXPECT((ovr & 0x84) == 0x84);
	for (int i = 0; i < 5; i++)
		KEXPECT(kt_crtc(regs[i]) == before[i]);
	release_console_mutex();
}

// Blanking for a graphics program after a hardware scroll shows the
// blanked window start, not the old text further on.
KTEST(vgacon_blank_for_graphics_shows_the_window_start)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	scrup(vc, 0, vc->rows, 1);
	unsigned scrolled = kt_crtc(0x0c) << 8 | kt_crtc(0x0d);
	do_blank_screen(1);
	unsigned blanked = kt_crtc(0x0c) << 8 | kt_crtc(0x0d);
	do_unblank_screen(1);
	release_console_mutex();
	if (!scrolled)
		KTEST_SKIP("the scroll was not done by the display start");
	KEXPECT(blanked == 0);
}

// Rows scrolled off the top are shown again by scrolling back, above the
// top of the live screen; back further than the saved rows stops at the
// oldest; the next cursor operation brings the live screen back.
static bool kt_row_is(const u16 *row, u16 cell)
{
	for (int i = 0; i < 80; i++)
		if (row[i] != cell)
			return false;
	return true;
}

KTEST(vgacon_scrollback_shows_the_rows_scrolled_off)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	static u16 live[80];
	const u16 q = 0x1f00 | 'Q', r = 0x2f00 | 'R';
	vga_con.cursor(vc, CM_ERASE);
	// A switch to the console starts an empty scrollback.
	vga_con.save_screen(vc);
	vga_con.switch_to(vc);
	bool hardware = true;
	const u16 marks[] = {q, r};
	for (u16 cell : marks) {
		u16 *row0 = (u16 *)vc->origin;
		for (int i = 0; i < 80; i++)
			row0[i] = cell;
		unsigned long before = vc->origin;
		scrup(vc, 0, vc->rows, 1);
		hardware &= vc->origin != before;
	}
	u16 *row0 = (u16 *)vc->origin;
	memcpy(live, row0, sizeof(live));
	vga_con.scrolldelta(vc, -1);
	bool newest = kt_row_is(row0, r) && !memcmp(row0 + 80, live, sizeof(live));
	vga_con.scrolldelta(vc, -100000);
	bool oldest = kt_row_is(row0, q) && kt_row_is(row0 + 80, r) && !memcmp(row0 + 160, live, sizeof(live));
	vga_con.scrolldelta(vc, -1);
	bool stays = kt_row_is(row0, q);
	vga_con.scrolldelta(vc, 1);
	bool forward = kt_row_is(row0, r);
	vga_con.cursor(vc, CM_ERASE);
	bool restored = !memcmp(row0, live, sizeof(live));
	vga_con.scrolldelta(vc, 0);
	set_cursor(vc);
	release_console_mutex();
	if (!hardware)
		KTEST_SKIP("the scroll was not done by the display start");
	KEXPECT(newest);
	KEXPECT(oldest);
	KEXPECT(stays);
	KEXPECT(forward);
	KEXPECT(restored);
}

// A user's resize outside the boot mode is taken without touching the
// controller; one whose cells would not fit the text memory is refused.
KTEST(vgacon_resize_by_a_user)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	unsigned rows = vc->rows;
	vc->resize_from_user = 1;
	KEXPECT(vc_resize(vc, 81, rows) == 0);
	KEXPECT(vc->cols == 81 && kt_crtc(0x01) == 79);
	KEXPECT(vc_resize(vc, 80, rows) == 0);
	static const struct {
		unsigned cols, rows;
	} too_big[] = {{80, 250}, {200, 100}, {164, 100}};
	for (auto &t : too_big) {
		vc->resize_from_user = 1;
		int ret = vc_resize(vc, t.cols, t.rows);
		if (ret != -EINVAL || vc->cols != 80 || vc->rows != rows)
			printk(KERN_INFO "vgacon: user resize to %ux%u gave %d, now %ux%u\n", t.cols, t.rows, ret,
			       vc->cols, vc->rows);
		KEXPECT(ret == -EINVAL);
		if (vc->cols != 80 || vc->rows != rows)
			KEXPECT(vc_resize(vc, 80, rows) == 0);
	}
	vc->resize_from_user = 0;
	KEXPECT(vc->cols == 80 && kt_crtc(0x01) == 79);
	release_console_mutex();
}

// Each sync blanking level stops its own syncs, even with the controller's
// timing registers write-protected, and unblanking puts every register back.
KTEST(vgacon_sync_blanking_levels)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	static const u8 regs[] = {0x04, 0x05, 0x07, 0x10, 0x11};
	unsigned before[5];
	for (int i = 0; i < 5; i++)
		before[i] = kt_crtc(regs[i]);
	static const struct {
		int level;
		bool vsync_off, hsync_off;
	} levels[] = {{2, true, false}, {3, false, true}, {4, true, true}};
	for (auto &l : levels) {
		KEXPECT(vga_con.blank(vc, l.level, 0) == 0);
		unsigned hs = kt_crtc(0x04), he = kt_crtc(0x05), vs = kt_crtc(0x10), ve = kt_crtc(0x11);
		vga_con.blank(vc, 0, 0);
		bool h = hs == 0xff && he == 0x00, v = vs == 0xff && (ve & 0x7f) == 0x40;
		if (h != l.hsync_off || v != l.vsync_off)
			printk(KERN_INFO "vgacon: sync level %d gave %x %x %x %x\n", l.level, hs, he, vs, ve);
		KEXPECT(h == l.hsync_off && v == l.vsync_off);
		for (int i = 0; i < 5; i++)
			KEXPECT(kt_crtc(regs[i]) == before[i]);
	}
	release_console_mutex();
}

// Placing the cursor of a console in the background neither moves the
// shown cursor nor takes the foreground's way back from its scrollback.
KTEST(vgacon_background_cursor_leaves_the_screen_alone)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	int bg_num = fg_console == 10 ? 11 : 10;
	if (vc_cons_allocated((unsigned)bg_num) || vc_allocate((unsigned)bg_num)) {
		release_console_mutex();
		KTEST_SKIP("console in use or no memory");
	}
	vc_data *bg = vc_cons_data[bg_num];
	static u16 live[80];
	vga_con.cursor(vc, CM_ERASE);
	vga_con.save_screen(vc);
	vga_con.switch_to(vc);
	u16 *row0 = (u16 *)vc->origin;
	for (int i = 0; i < 80; i++)
		row0[i] = 0x1f00 | 'Q';
	unsigned long before = vc->origin;
	scrup(vc, 0, vc->rows, 1);
	bool hardware = vc->origin != before;
	row0 = (u16 *)vc->origin;
	memcpy(live, row0, sizeof(live));
	vga_con.scrolldelta(vc, -1);
	bool back = kt_row_is(row0, 0x1f00 | 'Q');
	unsigned loc = kt_crtc(0x0e) << 8 | kt_crtc(0x0f);
	unsigned char xy[2] = {3, 2};
	putconsxy(bg, xy);
	unsigned moved = kt_crtc(0x0e) << 8 | kt_crtc(0x0f);
	vga_con.cursor(vc, CM_ERASE);
	bool restored = !memcmp(row0, live, sizeof(live));
	vga_con.scrolldelta(vc, 0);
	set_cursor(vc);
	vc_deallocate((unsigned)bg_num);
	release_console_mutex();
	KEXPECT(moved == loc);
	if (!hardware)
		KTEST_SKIP("the scroll was not done by the display start");
	KEXPECT(back);
	KEXPECT(restored);
}

// The attribute controller, by index; the palette address source stays set
// so the display keeps running.
static unsigned kt_att(u8 reg)
{
	(void)inb(0x3da);
	outb((u8)(reg | 0x20), 0x3c0);
	unsigned v = inb(0x3c1);
	(void)inb(0x3da);
	return v;
}

static void kt_att_set(u8 reg, u8 val)
{
	(void)inb(0x3da);
	outb((u8)(reg | 0x20), 0x3c0);
	outb(val, 0x3c0);
	(void)inb(0x3da);
}

// A 512-glyph font gives every console of the driver the glyph bit and
// drops the intensity plane; going back to 256 undoes both. The
// attribute palette is not touched on the way.
KTEST(vgacon_512_glyph_font)
{
	vc_data *vc = kt_vga_console();
	if (!vc)
		KTEST_SKIP("no 80-column VGA text console in front");
	int bg_num = fg_console == 10 ? 11 : 10;
	if (vc_cons_allocated((unsigned)bg_num) || vc_allocate((unsigned)bg_num)) {
		release_console_mutex();
		KTEST_SKIP("console in use or no memory");
	}
	vc_data *bg = vc_cons_data[bg_num];
	static unsigned char glyphs[32 * 512];
	console_font f = {8, vc->font.height, 256, glyphs};
	int got = vga_con.font_get(vc, &f);
	memcpy(glyphs + 32 * 256, glyphs, 32 * 256);
	unsigned pal0 = kt_att(0x00);
	kt_att_set(0x00, 0x01);
	f.charcount = 512;
	int set512 = vga_con.font_set(vc, &f, KD_FONT_FLAG_DONT_RECALC);
	unsigned planes512 = kt_att(0x12), pal_after = kt_att(0x00);
	unsigned masks512 = vc->glyph_bit8_mask | bg->glyph_bit8_mask << 16;
	f.charcount = 256;
	int set256 = vga_con.font_set(vc, &f, KD_FONT_FLAG_DONT_RECALC);
	unsigned planes256 = kt_att(0x12), masks256 = vc->glyph_bit8_mask | bg->glyph_bit8_mask;
	kt_att_set(0x00, (u8)pal0);
	vc_deallocate((unsigned)bg_num);
	release_console_mutex();
	KEXPECT(got == 0 && f.charcount == 256);
	KEXPECT(set512 == 0 && set256 == 0);
	KEXPECT(planes512 == 0x07 && planes256 == 0x0f);
	KEXPECT(masks512 == (0x0800u | 0x0800u << 16) && masks256 == 0);
	if (pal_after != 0x01)
		printk(KERN_INFO "vgacon: palette register 0 became %x\n", pal_after);
	KEXPECT(pal_after == 0x01);
}
