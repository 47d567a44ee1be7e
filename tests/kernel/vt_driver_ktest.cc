// Console drivers bound to a range of consoles and back: a second driver
// takes an allocated background console (with its own size), is refused
// unregistration while it serves one, and unbinding returns the consoles
// to the driver that started the console.
#include "vorix/console.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/percpu.h"
#include "vorix/init.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/vt_kern.h"
#include "vorix/tty.h"
#include "vorix/kbd_kern.h"
#include "vorix/input.h"
#include "vorix/workqueue.h"
#include "ktest_log.h"
#include "ktest_vt.h"

extern "C" int vc_allocate(unsigned currcons);
extern "C" void vc_deallocate(unsigned currcons);
extern "C" int vc_cons_allocated(unsigned i);

static const char *kt_con_startup(void) { return "kt display"; }
static void kt_con_init(vc_data *vc, int)
{
	vc->cols = 40;
	vc->rows = 20;
	vc->can_do_color = 1;
}
// A display whose glyphs are 9 pixels wide.
static int kt_con_font_get(vc_data *, console_font *font)
{
	font->width = 9;
	font->height = 16;
	font->charcount = 256;
	return 0;
}
// What the font slots were last asked, and how often the copy ran.
static unsigned kt_default_width, kt_default_height;
static int kt_copies;
static int kt_con_font_default(vc_data *, console_font *font, char *)
{
	kt_default_width = font->width;
	kt_default_height = font->height;
	font->width = 8;
	font->height = 14;
	return 0;
}
static int kt_con_font_copy(vc_data *, int)
{
	kt_copies++;
	return 0;
}
// A display that turns mono (or back) when asked to show a console.
static bool kt_flip_color;
static int kt_con_switch_to(vc_data *vc)
{
	if (kt_flip_color)
		vc->can_do_color = !vc->can_do_color;
	return 0;
}
static module kt_con_module;
static const con_driver_ops kt_con = {.owner = &kt_con_module,
				      .startup = kt_con_startup,
				      .init = kt_con_init,
				      .switch_to = kt_con_switch_to,
				      .font_get = kt_con_font_get,
				      .font_default = kt_con_font_default,
				      .font_copy = kt_con_font_copy};

KTEST_THREADED(vt_driver_bind_and_unbind)
{
	acquire_console_mutex();
	bool have_vga = vc_cons_data[0] != nullptr && fg_console != 5;
	int alloc = have_vga ? vc_allocate(5) : -ENODEV;
	const con_driver_ops *boot = have_vga ? vc_cons_data[0]->driver : nullptr;
	release_console_mutex();
	if (alloc)
		KTEST_SKIP("no screen console to rebind");
	kt_con_module.refptr = alloc_percpu(unsigned long);
	kt_con_module.state = MODULE_STATE_LIVE;
	if (!kt_con_module.refptr)
		KTEST_SKIP("no memory for the module's counts");

	KEXPECT(register_con_driver(&kt_con, 5, 6) == 0);
	KEXPECT(register_con_driver(&kt_con, 5, 6) == -EINVAL);
	KEXPECT(!con_is_bound(&kt_con));
	KEXPECT(bind_con_driver(&kt_con, 0, 62, 0) == 0);
	KEXPECT(con_is_bound(&kt_con));
	vc_data *vc = vc_cons_data[5];
	KEXPECT(vc->driver == &kt_con);
	KEXPECT(vc->cols == 40 && vc->rows == 20);
	KEXPECT(vc->screen_buffer_size == 40 * 20 * 2);
	// Each row's cells carry a letter of their own, to follow them back.
	acquire_console_mutex();
	for (unsigned y = 0; y < vc->rows; y++)
		for (unsigned x = 0; x < vc->cols; x++)
			vc->screen_buffer[y * vc->cols + x] = (u16)(0x1e00 | ('A' + y));
	// A redraw that finds the display turned mono leaves each glyph with
	// the erase character's attribute.
	kt_flip_color = true;
	redraw_screen(vc, 0);
	kt_flip_color = false;
	KEXPECT(!vc->can_do_color);
	bool mono_cells = true;
	for (unsigned y = 0; y < vc->rows; y++)
		for (unsigned x = 0; x < vc->cols; x++)
			if (vc->screen_buffer[y * vc->cols + x] != ((vc->erase_char & 0xff00) | ('A' + y)))
				mono_cells = false;
	KEXPECT(mono_cells);
	kt_flip_color = true;
	redraw_screen(vc, 0);
	kt_flip_color = false;
	KEXPECT(vc->can_do_color);
	release_console_mutex();
	// Pinned by the two slots of its range and by the one console it draws.
	KEXPECT(module_refcount(&kt_con_module) == 3);
	// A console opened in its range pins it too, until it is freed.
	acquire_console_mutex();
	bool six = !vc_cons_allocated(6) && vc_allocate(6) == 0;
	KEXPECT(!six || module_refcount(&kt_con_module) == 4);
	if (six)
		vc_deallocate(6);
	release_console_mutex();
	KEXPECT(module_refcount(&kt_con_module) == 3);
	// The old font requests know only 8-pixel glyphs.
	console_font_op op = {KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, nullptr};
	KEXPECT(con_font_op(vc, &op) == -EIO);
	op = {KD_FONT_OP_GET, 0, 9, 16, 256, nullptr};
	KEXPECT(con_font_op(vc, &op) == 0);
	KEXPECT(op.width == 9 && op.height == 16);
	// A copy names its source console in the height: one that is not
	// there never reaches the driver.
	int absent = -1;
	for (int i = MAX_NR_CONSOLES - 1; i > 6 && absent < 0; i--)
		if (!vc_cons_allocated((unsigned)i))
			absent = i;
	static const struct {
		int source, ret, copies;
	} copies[] = {{-1, -ENOTTY, 0}, {5, 0, 0}, {0, 0, 1}, {99, -ENOTTY, 0}};
	for (const auto &c : copies) {
		kt_copies = 0;
		op = {KD_FONT_OP_COPY, 0, 0, (unsigned)c.source, 0, nullptr};
		int ret = con_font_op(vc, &op);
		if (ret != c.ret || kt_copies != c.copies)
			printk(KERN_INFO "vt: copy from %d: %d, %d copies\n", c.source, ret, kt_copies);
		KEXPECT(ret == c.ret && kt_copies == c.copies);
	}
	if (absent >= 0) {
		kt_copies = 0;
		op = {KD_FONT_OP_COPY, 0, 0, (unsigned)absent, 0, nullptr};
		KEXPECT(con_font_op(vc, &op) == -ENOTTY && kt_copies == 0);
	}
	// The built-in font is chosen with the caller's size in hand.
	op = {KD_FONT_OP_SET_DEFAULT, 0, 8, 16, 0, nullptr};
	KEXPECT(con_font_op(vc, &op) == 0);
	KEXPECT(kt_default_width == 8 && kt_default_height == 16);
	KEXPECT(op.width == 8 && op.height == 14);
	// In graphics mode the font is not the console's to touch, whatever
	// the driver can do.
	vc->mode = KD_GRAPHICS;
	op = {KD_FONT_OP_SET_DEFAULT, 0, 8, 16, 0, nullptr};
	KEXPECT(con_font_op(vc, &op) == -EINVAL);
	op = {KD_FONT_OP_COPY, 0, 0, 99, 0, nullptr};
	KEXPECT(con_font_op(vc, &op) == -EINVAL);
	vc->mode = KD_TEXT;
	// A driver without the operation says so before the source is looked at.
	if (!boot->font_copy) {
		op = {KD_FONT_OP_COPY, 0, 0, 99, 0, nullptr};
		KEXPECT(con_font_op(vc_cons_data[0], &op) == -ENOSYS);
	}
	// Outside the driver's range nothing changed.
	KEXPECT(vc_cons_data[0]->driver == boot);
	KEXPECT(unregister_con_driver(&kt_con) == -ENODEV);
	KEXPECT(unbind_con_driver(&kt_con, 0, 62, 0) == 0);
	KEXPECT(!con_is_bound(&kt_con));
	KEXPECT(vc->driver == boot);
	KEXPECT(module_refcount(&kt_con_module) == 0);
	KEXPECT(vc->cols == vc_cons_data[0]->cols && vc->rows == vc_cons_data[0]->rows);
	// The boot driver's own resize kept each row where it was.
	bool rows_kept = vc->cols >= 40 && vc->rows >= 20;
	for (unsigned y = 0; rows_kept && y < 20; y++)
		if ((vc->screen_buffer[y * vc->cols] & 0xff) != 'A' + y ||
		    (vc->screen_buffer[y * vc->cols + 39] & 0xff) != 'A' + y)
			rows_kept = false;
	KEXPECT(rows_kept);
	KEXPECT(unregister_con_driver(&kt_con) == 0);
	KEXPECT(unbind_con_driver(&kt_con, 0, 62, 0) == -ENODEV);
	// The boot driver is not a module driver: it cannot be unbound.
	KEXPECT(unbind_con_driver(boot, 0, 62, 0) == -ENODEV);

	acquire_console_mutex();
	vc_deallocate(5);
	release_console_mutex();
}

// A resize without the console mutex still happens, but says so; named
// only, since the warning it leaves would fail a whole run.
KTEST(vt_resize_warns_without_console_mutex)
{
	if (!strstr(saved_command_line, "ktest=vt_resize_warns_without_console_mutex"))
		KTEST_SKIP("leaves a warning: runs only when named");
	vc_data *vc = vc_cons_data[fg_console];
	if (!vc)
		KTEST_SKIP("no console");
	printk(KERN_INFO "vt: resize without the console mutex\n");
	KEXPECT(vc_resize(vc, 0, 0) == 0);
}

// The console defaults from the command line reach a new console: its
// colours, palette and keyboard mode. Named only: the booted defaults
// differ from the usual ones.
KTEST(vt_boot_parameters)
{
	if (!strstr(saved_command_line, "vt.underline=5"))
		KTEST_SKIP("needs its command line: runs only when named");
	KEXPECT(default_utf8 == 0);
	KEXPECT(default_underline_color == 5);
	KEXPECT(default_italic_color == 6);
	KEXPECT(default_red[0] == 1 && default_red[1] == 2 && default_red[2] == 3 && default_red[3] == 0xaa);
	acquire_console_mutex();
	if (vc_cons_allocated(9) || vc_allocate(9)) {
		release_console_mutex();
		KTEST_SKIP("console 10 in use or no memory");
	}
	vc_data *vc = vc_cons_data[9];
	KEXPECT(vc->underline_color == 5);
	KEXPECT(vc->italic_color == 6);
	KEXPECT(vc->palette[0] == 1 && vc->palette[3] == 2 && vc->palette[6] == 3);
	KEXPECT(!vc->utf8_mode);
	KEXPECT(kbd_table[9].kbdmode == VC_XLATE);
	vc_deallocate(9);
	release_console_mutex();
}

// The secure attention key resets the console it was pressed on, not
// whichever console is in front when the work runs.
KTEST_THREADED(vt_sak_resets_its_own_console)
{
	acquire_console_mutex();
	if (fg_console == 9 || vc_cons_allocated(9) || vc_allocate(9)) {
		release_console_mutex();
		KTEST_SKIP("console 10 in use or no memory");
	}
	vc_data *vc = vc_cons_data[9], *fg = vc_cons_data[fg_console];
	vc->mode = KD_GRAPHICS;
	vc->switch_mode.mode = VT_PROCESS;
	unsigned char fg_mode = fg ? fg->mode : 0;
	release_console_mutex();
	kbd_sak(vc);
	flush_scheduled_work();
	acquire_console_mutex();
	KEXPECT(vc->mode == KD_TEXT);
	KEXPECT(vc->switch_mode.mode == VT_AUTO);
	KEXPECT(!fg || fg->mode == fg_mode);
	vc_deallocate(9);
	release_console_mutex();
}

// The scroll keys reach the foreground console's driver through the
// console work: half a screen back, then forward.
static int kt_scroll_lines[2], kt_scroll_calls;
static int kt_scrolldelta(vc_data *, int lines)
{
	if (kt_scroll_calls < 2)
		kt_scroll_lines[kt_scroll_calls] = lines;
	kt_scroll_calls++;
	return 1;
}

KTEST_THREADED(vt_scroll_keys_reach_the_driver)
{
	static con_driver_ops spy;
	acquire_console_mutex();
	vc_data *vc = vc_cons_data[fg_console];
	if (!vc || vc->mode != KD_TEXT) {
		release_console_mutex();
		KTEST_SKIP("no text console in front");
	}
	const con_driver_ops *saved = vc->driver;
	spy = *saved;
	spy.scrolldelta = kt_scrolldelta;
	vc->driver = &spy;
	kt_scroll_calls = 0;
	int half = (int)vc->rows / 2;
	release_console_mutex();
	kbd_scroll(-1);
	flush_scheduled_work();
	kbd_scroll(1);
	flush_scheduled_work();
	acquire_console_mutex();
	vc->driver = saved;
	release_console_mutex();
	KEXPECT(kt_scroll_calls == 2);
	KEXPECT(kt_scroll_lines[0] == -half && kt_scroll_lines[1] == half);
}

// The console keyboard takes devices with keys below the button range, or
// sound; a device with only numbered buttons is left to other handlers.
static bool kt_kbd_attached(input_dev *dev)
{
	bool found = false;
	mutex_lock(&dev->mutex);
	list_head *pos;
	list_for_each(pos, &dev->h_list) {
		input_handle *h = list_entry(pos, input_handle, d_node);
		if (!strcmp(h->handler->name, "kbd"))
			found = true;
	}
	mutex_unlock(&dev->mutex);
	return found;
}

KTEST_THREADED(vt_keyboard_attaches_to_keys_only)
{
	static const struct {
		unsigned type, code;
		bool attached;
	} cases[] = {{EV_KEY, KEY_ESC, true}, {EV_KEY, BTN_0, false}, {EV_SND, SND_BELL, true}};
	for (const auto &c : cases) {
		input_dev *dev = input_allocate_device();
		KEXPECT(dev != nullptr);
		if (!dev)
			return;
		dev->name = "kt keys";
		dev->id.bustype = 0x7779;
		input_set_capability(dev, c.type, c.code);
		KEXPECT(input_register_device(dev) == 0);
		bool attached = kt_kbd_attached(dev);
		if (attached != c.attached)
			printk(KERN_INFO "vt: device with event %u code %#x: keyboard attached %d\n", c.type, c.code,
			       attached);
		KEXPECT(attached == c.attached);
		input_unregister_device(dev);
	}
}

// A write that finds the console busy with interrupts off queues its
// bytes; a drain into a stopped tty takes none of them, and they are
// shown once the tty starts again.
KTEST_THREADED(vt_queued_bytes_wait_for_a_stopped_tty)
{
	tty_struct *tty = ktest_open_console10(__t);
	if (!tty)
		return;
	vc_data *vc = vc_cons_data[9];
	acquire_console_mutex();
	int queued = ktest_write_queued_xy(tty);
	stop_tty(tty);
	release_console_mutex();
	flush_scheduled_work();
	acquire_console_mutex();
	u16 before = *(u16 *)vc->origin;
	release_console_mutex();
	start_tty(tty);
	flush_scheduled_work();
	acquire_console_mutex();
	KEXPECT(queued == 2);
	KEXPECT((before & 0xff) == ' ');
	KEXPECT((((u16 *)vc->origin)[0] & 0xff) == 'x');
	KEXPECT((((u16 *)vc->origin)[1] & 0xff) == 'y');
	vc->tty = nullptr;
	vc_deallocate(9);
	release_console_mutex();
	free_tty_struct(tty);
}

// Whether the log written since from holds text within its first n bytes:
// a report runs longer than the window the shared helper looks at.
static bool kt_log_opens_with(unsigned from, const char *text, unsigned n)
{
	static char seen[512];
	if (n > log_end - from)
		n = log_end - from;
	if (n >= sizeof(seen))
		n = sizeof(seen) - 1;
	for (unsigned i = 0; i < n; i++)
		seen[i] = log_buf[(from + i) & ((unsigned)log_buf_len - 1)];
	seen[n] = 0;
	return strstr(seen, text) != nullptr;
}

// Shift and Control with the hold key print the memory report and the
// task list.
KTEST_THREADED(vt_show_keys_print_their_reports)
{
	const unsigned kt_hold_key = 70;
	int mode = kbd_table[fg_console].kbdmode;
	if (!vc_cons_data[fg_console] || mode == VC_RAW || mode == VC_MEDIUMRAW)
		KTEST_SKIP("no translating console in front");
	static const struct {
		unsigned modifier;
		const char *text;
	} keys[] = {{KEY_LEFTSHIFT, "Mem-Info:"}, {KEY_LEFTCTRL, "PC stack"}};
	for (const auto &k : keys) {
		unsigned from = log_end;
		kbd_keycode(k.modifier, 1, 0);
		kbd_keycode(kt_hold_key, 1, 0);
		kbd_keycode(kt_hold_key, 0, 0);
		kbd_keycode(k.modifier, 0, 0);
		KEXPECT(kt_log_opens_with(from, k.text, 400));
	}
	KEXPECT(shift_state == 0);
}
