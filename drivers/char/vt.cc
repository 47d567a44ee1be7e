// Virtual consoles: the console table, allocation, drawing the foreground
// console through its driver, switching, blanking, the kernel-message
// console and the console tty driver (/dev/tty0, /dev/tty1..63).
#define MODULE_PARAM_PREFIX "vt."
#include "vorix/vt_kern.h"
#include "vorix/consolemap.h"
#include "vorix/export.h"
#include "vorix/selection.h"
#include "vorix/sched.h"
#include "vorix/wait.h"
#include "vorix/timer.h"
#include "vorix/jiffies.h"
#include "vorix/moduleparam.h"
#include "vorix/console.h"
#include "vorix/module.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "asm/irqflags.h"
#include "vorix/init.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/tty.h"
#include "vorix/tty_major.h"
#include "vorix/fs.h"
#include "vorix/panic.h"
#include "vorix/pid.h"
#include "vorix/signal.h"
#include "vorix/workqueue.h"
#include "drivers/char/tty_internal.h"

extern "C" {

// Keeps the table of virtual consoles and decides which one is shown, when it is blanked and how
// output reaches it. Tty writes run through do_con_write into the emulator under the console
// mutex, or wait in a per-console queue if interrupts are off and the mutex is busy. Switch
// requests, scrolling and blank timeouts leave their wish in a variable and schedule
// console_callback, which carries it out under that mutex. Kernel messages take their own path
// with their own lock. con_init brings up the first console from static memory, and vty_init later
// registers the tty driver.
vc_data *vc_cons_data[MAX_NR_CONSOLES];
// A want_console of -1 means that no switch is pending.
int fg_console, last_console, want_console = -1;
vc_data *master_display_fg;
const con_driver_ops *conswitchp;
tty_driver *console_driver;
int vt_dont_switch;
int kmsg_redirect;
static int printable;
static DEFINE_SPINLOCK(printing_lock);
static ATOMIC_NOTIFIER_HEAD(vt_notifier_list);
const con_driver_ops *con_driver_map[MAX_NR_CONSOLES];
static vc_data boot_vc;

// The defaults every new console starts from, settable at boot.
module_param(default_utf8, int, 0644);
module_param_array(default_red, byte, nullptr, 0644);
module_param_array(default_grn, byte, nullptr, 0644);
module_param_array(default_blu, byte, nullptr, 0644);
module_param_named(underline, default_underline_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
// Room for 132 by 60 cells, or 15840 bytes; con_init falls back to 80 by 25 when the driver
// reports more.
static u16 boot_vc_cells[132 * 60];

void vt_event_post(unsigned event, unsigned old, unsigned new_console);
int vt_waitactive(int n);
void do_blank_screen(int entering_gfx);
void do_unblank_screen(int leaving_gfx);
void kbd_switch_console(int console);
void vcs_make_sysfs(int index);
void vcs_remove_sysfs(int index);
static void con_queue_drop(unsigned currcons);

struct vt_notifier_param {
	vc_data *vc;
	unsigned c;
};

int register_vt_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

int unregister_vt_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

void vc_notify(vc_data *vc, unsigned long code, unsigned c)
{
	// The parameter lives on this stack, so a listener must not keep its address.
	vt_notifier_param param = {vc, c};
	atomic_notifier_call_chain(&vt_notifier_list, code, &param);
}

bool vc_notify_prewrite(vc_data *vc, unsigned c)
{
	vt_notifier_param param = {vc, c};
	// True when a listener ended the chain with NOTIFY_STOP, which tells the caller it has dealt
	// with the character.
	return atomic_notifier_call_chain(&vt_notifier_list, VT_PREWRITE, &param) == NOTIFY_STOP;
}

int vc_cons_allocated(unsigned i)
{
	// A negative number cast to unsigned is huge and fails the bound, so callers may pass one
	// straight from a signed index.
	return i < MAX_NR_CONSOLES && vc_cons_data[i];
}

static void warn_console_unlocked(void)
{
	if (!is_console_locked() && !oops_in_progress)
		printk(KERN_WARNING "WARNING: at drivers/char/vt.c: console mutex not held\n");
}

int vc_allocate(unsigned currcons)
{
	warn_console_unlocked();
	if (currcons >= MAX_NR_CONSOLES)
		return -ENXIO;
	// An existing console is success, which lets callers ask without looking first.
	if (vc_cons_data[currcons])
		return 0;
	vc_data *vc = (vc_data *)kzalloc(sizeof(vc_data), GFP_KERNEL);
	if (!vc)
		return -ENOMEM;
	vc->driver = con_driver_map[currcons] ? con_driver_map[currcons] : conswitchp;
	// Each console pins the module of the driver that draws it.
	(void)try_module_get(vc->driver->owner);
	// The slot is filled before the buffer exists, so the failure path below has to empty it
	// again, besides giving back the module reference.
	vc_cons_data[currcons] = vc;
	visual_init(vc, (int)currcons, 1);
	vc->screen_buffer = (u16 *)kmalloc(vc->screen_buffer_size, GFP_KERNEL);
	if (!vc->screen_buffer) {
		module_put(vc->driver->owner);
		kfree(vc);
		vc_cons_data[currcons] = nullptr;
		return -ENOMEM;
	}
	// No map yet means glyphs fall back to the byte values; the emulator copes.
	(void)con_set_default_unimap(vc);
	vc_init(vc, vc->rows, vc->cols, 1);
	vcs_make_sysfs((int)currcons);
	vc_notify(vc, VT_ALLOCATE, 0);
	return 0;
}

void vc_deallocate(unsigned currcons)
{
	warn_console_unlocked();
	if (!vc_cons_allocated(currcons))
		return;
	vc_data *vc = vc_cons_data[currcons];
	// Listeners are told first, while the console is still whole.
	vc_notify(vc, VT_DEALLOCATE, 0);
	vcs_remove_sysfs((int)currcons);
	if (vc->driver->deinit)
		vc->driver->deinit(vc);
	module_put(vc->driver->owner);
	put_pid(vc->switch_owner);
	vc->switch_owner = nullptr;
	// The selection would otherwise keep pointing at freed memory.
	if (vc == sel_cons) {
		clear_selection();
		sel_cons = nullptr;
	}
	con_free_unimap(vc);
	con_queue_drop(currcons);
	// The boot console itself is static and is not freed; its buffer is, once it is no longer the
	// static one.
	if (vc != &boot_vc) {
		kfree(vc->screen_buffer);
		kfree(vc);
	} else if (!vc->screen_buffer_static) {
		kfree(vc->screen_buffer);
	}
	vc_cons_data[currcons] = nullptr;
}

int vc_resize(vc_data *vc, unsigned cols, unsigned rows)
{
	warn_console_unlocked();
	return vc_do_resize(vc ? vc->tty : nullptr, vc, cols, rows);
}

static int vt_resize(tty_struct *tty, winsize *ws)
{
	// Takes the mutex itself, unlike vc_resize, whose callers must already hold it.
	acquire_console_mutex();
	int ret = vc_do_resize(tty, (vc_data *)tty->driver_data, ws->ws_col, ws->ws_row);
	release_console_mutex();
	return ret;
}

// Draws vc on its display; with is_switch vc becomes the foreground console.
void redraw_screen(vc_data *vc, int is_switch)
{
	warn_console_unlocked();
	if (!vc)
		return;
	int redraw = 0;
	if (is_switch) {
		vc_data *old = vc_cons_data[fg_console];
		if (old == vc)
			return;
		// A console already showing on its own display needs no redraw, just the change of
		// foreground.
		if (!con_is_visible(vc))
			redraw = 1;
		*vc->display_fg = vc;
		fg_console = vc->num;
		if (old) {
			hide_cursor(old);
			// With several displays the old console may stay visible on another one; it is saved
			// and moved off the hardware only if it lost its place.
			if (!con_is_visible(old)) {
				if (old->driver->save_screen)
					old->driver->save_screen(old);
				set_origin(old);
			}
		}
	} else {
		hide_cursor(vc);
		redraw = 1;
	}
	if (redraw) {
		int update;
		// Remembered because the driver calls below may change can_do_color.
		unsigned old_color = vc->can_do_color;
		set_origin(vc);
		update = vc->driver->switch_to ? vc->driver->switch_to(vc) : 1;
		set_palette(vc);
		// Attributes of one kind mean nothing to the other.
		if (old_color != vc->can_do_color) {
			update_attr(vc);
			vc_reset_attributes(vc, (u16 *)vc->origin);
		}
		// The region is counted in cells: a buffer of 4000 bytes is 2000 cells.
		if (update && vc->mode == 0)
			do_update_region(vc, vc->origin, (int)(vc->screen_buffer_size / 2));
	}
	set_cursor(vc);
	if (is_switch) {
		kbd_switch_console(vc->num);
		vc_notify(vc, VT_UPDATE, 0);
	}
}

// Back to automatic switching and text mode, as after the death of the
// process that controlled the console.
void reset_vc(vc_data *vc)
{
	vc->mode = KD_TEXT;
	vt_kbd_reset_mode(vc);
	vc->switch_mode = vt_mode{};
	put_pid(vc->switch_owner);
	vc->switch_owner = nullptr;
	vc->switch_target = -1;
	// The palette is left alone in interrupt context.
	if (!in_interrupt())
		reset_palette(vc);
}

// A switch between text and graphics consoles blanks or unblanks.
static void follow_mode(vc_data *vc, unsigned char old_mode)
{
	if (old_mode == vc->mode)
		return;
	if (vc->mode == KD_TEXT)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
}

static void complete_change_console(vc_data *vc)
{
	last_console = fg_console;
	int old = fg_console;
	// Read now, because redraw_screen changes fg_console and the comparison needs the mode of the
	// console being left.
	unsigned char old_mode = vc_cons_data[old] ? vc_cons_data[old]->mode : KD_TEXT;
	redraw_screen(vc, 1);
	follow_mode(vc, old_mode);
	if (vc->switch_mode.mode == VT_PROCESS && vc->switch_owner) {
		// A failed signal means the controlling process is gone. Between two graphics consoles the
		// first follow_mode did nothing; after reset_vc this one is in text mode, so the second
		// call asks for an unblank.
		if (kill_pid(vc->switch_owner, vc->switch_mode.acqsig, 1) != 0) {
			reset_vc(vc);
			follow_mode(vc, old_mode);
		}
	}
	vt_event_post(VT_EVENT_SWITCH, (unsigned)old, vc->num);
}

void change_console(vc_data *new_vc)
{
	if (!new_vc || new_vc->num == fg_console || vt_dont_switch)
		return;
	vc_data *vc = vc_cons_data[fg_console];
	if (vc && vc->switch_mode.mode == VT_PROCESS && vc->switch_owner) {
		// The controlling process is asked to let go of the screen first. The target is noted and
		// the switch stays pending until it answers.
		vc->switch_target = new_vc->num;
		if (kill_pid(vc->switch_owner, vc->switch_mode.relsig, 1) == 0)
			return;
		// The owner could not be signalled, so the console returns to text mode and passes the
		// graphics test below.
		reset_vc(vc);
	}
	// A graphics console without a controlling process is not left, as nobody would restore its
	// picture.
	if (vc && vc->mode == KD_GRAPHICS)
		return;
	complete_change_console(new_vc);
}

// Console switches asked for by the power-management code.
static int disable_vt_switch;

// Returns the console that was in front before, so the caller can go back to it, 0 if such
// switches are disabled, or a negative error.
int vt_move_to_console(unsigned int vt, int alloc)
{
	acquire_console_mutex();
	if (disable_vt_switch) {
		release_console_mutex();
		return 0;
	}
	int prev = fg_console;
	if (alloc && vc_allocate(vt)) {
		release_console_mutex();
		return -ENOSPC;
	}
	if (set_console((int)vt)) {
		release_console_mutex();
		return -EIO;
	}
	// Released before waiting: the switch is done by console_callback, which needs this mutex.
	release_console_mutex();
	// vt_waitactive counts consoles from 1, so slot 62 is waited for as 63.
	if (vt_waitactive((int)vt + 1))
		return -EINTR;
	return prev;
}

void pm_set_vt_switch(int do_switch)
{
	acquire_console_mutex();
	disable_vt_switch = !do_switch;
	release_console_mutex();
}

void vt_complete_change(vc_data *vc)
{
	complete_change_console(vc);
}

// Blanking: the blank timer blanks the screen after blankinterval seconds
// without input; with a powerdown interval a second stage follows.
static int blankinterval = 10 * 60;
core_param(consoleblank, blankinterval, int, 0444);
// In jiffies, whereas blankinterval is in seconds.
static unsigned long vesa_off_interval;
static int vesa_blank_mode;
static int blank_state;
static int blank_timer_expired;
// Set by vt_blank_now_ignoring_pokes so that input does not wake the screen; do_unblank_screen
// clears it.
static int ignore_poke;
int do_poke_blanked_console;
// A module's hook; nonzero from a blank means it took over the blank.
int (*console_blank_hook)(int);
EXPORT_SYMBOL(console_blank_hook);
// Lines still to scroll, negative towards older output. Requests add up until console_callback
// hands the sum to the driver.
static int scrollback_delta;
void poke_blanked_console(void);
void do_blank_screen(int entering_gfx);

static void console_callback(work_item *)
{
	acquire_console_mutex();
	if (want_console >= 0) {
		if (want_console != fg_console && vc_cons_allocated((unsigned)want_console)) {
			hide_cursor(vc_cons_data[fg_console]);
			change_console(vc_cons_data[want_console]);
		}
		// Cleared whether or not the switch took place, so a refused request is not tried again by
		// later callbacks.
		want_console = -1;
	}
	if (do_poke_blanked_console) {
		do_poke_blanked_console = 0;
		poke_blanked_console();
	}
	// Fetched after the switch, which may have changed the foreground console.
	vc_data *fg = vc_cons_data[fg_console];
	if (scrollback_delta) {
		clear_selection();
		if (fg && fg->mode == KD_TEXT && fg->driver->scrolldelta)
			fg->driver->scrolldelta(fg, scrollback_delta);
		scrollback_delta = 0;
	}
	if (blank_timer_expired) {
		do_blank_screen(0);
		blank_timer_expired = 0;
	}
	if (fg)
		vc_notify(fg, VT_UPDATE, 0);
	release_console_mutex();
}
static DECLARE_WORK(console_work, console_callback);

void schedule_console_callback(void) { schedule_work(&console_work); }

int set_console(int nr)
{
	vc_data *vc = vc_cons_data[fg_console];
	// Refuses a graphics console under automatic switching at once, since change_console would not
	// leave it either.
	if (nr < 0 || !vc_cons_allocated((unsigned)nr) || vt_dont_switch ||
	    (vc && vc->switch_mode.mode == VT_AUTO && vc->mode == KD_GRAPHICS))
		return -EINVAL;
	// Just a note for the work item; a second request before it runs replaces the first.
	want_console = nr;
	schedule_work(&console_work);
	return 0;
}

static void blank_screen_t(unsigned long);
// The driver's blank operation; a driver without one never asks for a redraw.
static int driver_blank(vc_data *vc, int level, int mode_switch)
{
	return vc->driver->blank ? vc->driver->blank(vc, level, mode_switch) : 0;
}
static DEFINE_TIMER(console_timer, blank_screen_t, 0, 0);

// What the console timer is armed for: nothing, the first blank, or the later power-down stage.
enum { blank_off = 0, blank_normal_wait = 1, blank_vesa_wait = 2 };

void vt_set_blank_interval(unsigned minutes)
{
	// Ten minutes become 600 seconds. Zero turns blanking off, as the poke then deletes the timer
	// without arming it again.
	blankinterval = (int)minutes * 60;
	poke_blanked_console();
}
void vt_set_vesa_off_interval(unsigned minutes)
{
	vesa_off_interval = (unsigned long)minutes * 60 * HZ;
}
void vt_set_vesa_blank_mode(int mode) { vesa_blank_mode = mode; }

void do_blank_screen(int entering_gfx)
{
	vc_data *vc = vc_cons_data[fg_console];
	if (!vc)
		return;
	if (console_blanked) {
		// Already blank: the one thing left to do is the power-down stage, and only if it was
		// armed.
		if (blank_state == blank_vesa_wait) {
			blank_state = blank_off;
			driver_blank(vc, vesa_blank_mode + 1, 0);
		}
		return;
	}
	if (entering_gfx) {
		hide_cursor(vc);
		if (vc->driver->save_screen)
			vc->driver->save_screen(vc);
		driver_blank(vc, -1, 1);
		// Stored plus one, so that console 0 also counts as blanked.
		console_blanked = fg_console + 1;
		blank_state = blank_off;
		set_origin(vc);
		return;
	}
	// A blank that was not armed is ignored.
	if (blank_state != blank_normal_wait)
		return;
	blank_state = blank_off;
	// A graphics console is marked as blanked, but its picture is not touched.
	if (vc->mode != KD_TEXT) {
		console_blanked = fg_console + 1;
		return;
	}
	hide_cursor(vc);
	// Waits for a running handler, whose flag is then cleared. This cannot deadlock on the console
	// mutex, because blank_screen_t does not take it.
	del_timer_sync(&console_timer);
	blank_timer_expired = 0;
	if (vc->driver->save_screen)
		vc->driver->save_screen(vc);
	// With an off interval the first stage uses level 1 and the second the configured one. For
	// vesa_blank_mode 2 that is 1, then 3; without the interval it is 3 at once.
	int i = driver_blank(vc, vesa_off_interval ? 1 : vesa_blank_mode + 1, 0);
	console_blanked = fg_console + 1;
	if (i)
		set_origin(vc);
	// When the hook takes over, neither the second stage nor the blank event follows.
	if (console_blank_hook && console_blank_hook(1))
		return;
	if (vesa_off_interval && vesa_blank_mode) {
		blank_state = blank_vesa_wait;
		mod_timer(&console_timer, jiffies + vesa_off_interval);
	}
	vt_event_post(VT_EVENT_BLANK, vc->num, vc->num);
}

void do_unblank_screen(int leaving_gfx)
{
	ignore_poke = 0;
	if (!console_blanked)
		return;
	vc_data *vc = vc_cons_data[fg_console];
	if (!vc) {
		printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	// A graphics console stays marked as blanked until it returns to text mode.
	if (vc->mode != KD_TEXT)
		return;
	if (blankinterval) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		blank_state = blank_normal_wait;
	}
	console_blanked = 0;
	// Nonzero from the driver means the picture was lost and must be drawn again from the buffer.
	if (driver_blank(vc, 0, leaving_gfx))
		redraw_screen(vc, 0);
	if (console_blank_hook)
		(void)console_blank_hook(0);
	set_palette(vc);
	set_cursor(vc);
	vt_event_post(VT_EVENT_UNBLANK, vc->num, vc->num);
}

void unblank_screen(void) { do_unblank_screen(0); }

// Any input or output: the screen comes back and the timer restarts.
void poke_blanked_console(void)
{
	// The timer is stopped before the tests, so a graphics foreground console is left with no
	// timer running.
	del_timer(&console_timer);
	blank_timer_expired = 0;
	vc_data *vc = vc_cons_data[fg_console];
	if (ignore_poke || !vc || vc->mode == KD_GRAPHICS)
		return;
	if (console_blanked)
		unblank_screen();
	else if (blankinterval) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		blank_state = blank_normal_wait;
	}
}

static void blank_screen_t(unsigned long)
{
	// Without the work queue threads the callback could not run, so the timer tries again one
	// interval later.
	if (!keventd_up()) {
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
		return;
	}
	blank_timer_expired = 1;
	schedule_console_callback();
}

// Blanks at once and stays blanked until an explicit unblank.
void vt_blank_now_ignoring_pokes(void)
{
	acquire_console_mutex();
	ignore_poke = 1;
	// do_blank_screen ignores a blank that is not armed, so this pretends that the timer was.
	if (!console_blanked)
		blank_state = blank_normal_wait;
	do_blank_screen(0);
	release_console_mutex();
}

void scrollback(vc_data *, int lines)
{
	// Zero lines means half a screen: 12 for 25 rows.
	if (!lines)
		lines = (int)vc_cons_data[fg_console]->rows / 2;
	scrollback_delta -= lines;
	schedule_console_callback();
}

void scrollfront(vc_data *, int lines)
{
	if (!lines)
		lines = (int)vc_cons_data[fg_console]->rows / 2;
	scrollback_delta += lines;
	schedule_console_callback();
}

void vt_poke_unblank(void)
{
	poke_blanked_console();
}

// Pasted text waits here while the tty is throttled.
static DECLARE_WAIT_QUEUE_HEAD(paste_wait);

int vt_paste_to_tty(tty_struct *tty, const char *text, int len)
{
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	int pasted = 0;
	while (pasted < len) {
		if (signal_pending(current))
			break;
		// con_unthrottle wakes this wait once the reader has caught up.
		if (test_bit(TTY_THROTTLED, &tty->flags)) {
			if (wait_event_interruptible(paste_wait, !test_bit(TTY_THROTTLED, &tty->flags)))
				break;
			continue;
		}
		int count = len - pasted;
		unsigned int room = tty_receive_room_hint(tty);
		if ((unsigned)count > room)
			count = (int)room;
		if (count <= 0) {
			// A full discipline sends no wakeup to this loop, so it looks again after one jiffy.
			schedule_timeout_interruptible(1);
			continue;
		}
		if (ld->ops->receive_buf)
			ld->ops->receive_buf(tty, (const unsigned char *)text + pasted, nullptr, count);
		pasted += count;
	}
	tty_ldisc_deref(ld);
	return 0;
}

void respond_string(const char *p, tty_struct *tty)
{
	if (!tty)
		return;
	// The text enters as input, as though typed, so the program on the tty reads it as the
	// terminal's answer.
	while (*p)
		tty_insert_flip_char(tty, (unsigned char)*p++, 0);
	tty_schedule_flip(tty);
}

// Kernel messages on the foreground (or redirected) console, stored raw.
static void vt_console_print(console *, const char *b, unsigned count)
{
	// A message that arrives while another is being printed is skipped on this console; waiting
	// could deadlock if it came from the printing itself.
	if (!printable || !spin_trylock(&printing_lock))
		return;
	vc_data *vc = vc_cons_data[fg_console];
	// kmsg_redirect counts from 1, and 0 leaves messages on the foreground console.
	if (kmsg_redirect > 0 && vc_cons_allocated((unsigned)kmsg_redirect - 1))
		vc = vc_cons_data[kmsg_redirect - 1];
	if (!vc_cons_allocated((unsigned)fg_console) || !vc || vc->mode != KD_TEXT) {
		spin_unlock(&printing_lock);
		return;
	}
	if (vc->num == fg_console)
		hide_cursor(vc);
	unsigned long start = vc->pos;
	unsigned cnt = 0, startx = vc->x;
	// Draws the run of cells stored since the last flush with one driver call. A run stays within
	// one row, because line changes flush first.
	auto flush = [&]() {
		if (cnt && con_is_visible(vc) && vc->driver->putcs)
			vc->driver->putcs(vc, (u16 *)start, (int)cnt, (int)vc->y, (int)startx);
		cnt = 0;
	};
	while (count--) {
		unsigned char c = (unsigned char)*b++;
		if (c == 10 || c == 13 || c == 8 || vc->wrap_pending) {
			flush();
			if (c == 8) {
				vc_bs(vc);
			} else {
				// Line feed also returns to column 0, carriage return does only that, and a
				// pending wrap does both before its character is stored.
				if (c != 13)
					vc_lf(vc);
				vc_cr(vc);
			}
			start = vc->pos;
			startx = vc->x;
			if (c == 10 || c == 13 || c == 8)
				continue;
		}
		*(u16 *)vc->pos = (u16)((vc->attr << 8) | c);
		vc_notify(vc, VT_WRITE, c);
		cnt++;
		// The last column does not wrap yet. On 80 columns the 80th character stays there and sets
		// wrap_pending; the 81st moves to the next line first, so a full line followed by a line
		// feed leaves no blank row.
		if (vc->x == vc->cols - 1)
			vc->wrap_pending = 1;
		else {
			vc->pos += 2;
			vc->x++;
		}
	}
	flush();
	set_cursor(vc);
	vc_notify(vc, VT_UPDATE, 0);
	spin_unlock(&printing_lock);
}

// Index 0 stands for whichever console is in front; a higher one names slot index - 1.
static tty_driver *vt_console_device(console *c, int *index)
{
	*index = c->index ? c->index - 1 : fg_console;
	return console_driver;
}

static console vt_console_driver = {
	.name = "tty",
	.write = vt_console_print,
	.device = vt_console_device,
	.unblank = unblank_screen,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

// The screen console takes kernel messages only when the command line asks
// for it ("console=tty" or "console=ttyN"): every other set-up keeps the
// serial console exactly as it is.
static bool cmdline_names_vt_console(void)
{
	const char *s = boot_command_line;
	while ((s = strstr(s, "console=tty")) != nullptr) {
		// The match must begin a word, so "netconsole=tty" does not count.
		if (s != boot_command_line && s[-1] != ' ') {
			s++;
			continue;
		}
		// The character after the eleven of "console=tty": '1' or the end of the line names a
		// screen console, while the 'S' of "console=ttyS0" does not.
		char c = s[11];
		if (c == '\0' || c == ' ' || c == ',' || (c >= '0' && c <= '9'))
			return true;
		s++;
	}
	return false;
}

static int __init con_init(void)
{
	acquire_console_mutex();
	// Without a default driver chosen by the set-up there is no console.
	const char *display_desc = conswitchp ? conswitchp->startup() : nullptr;
	if (!display_desc) {
		fg_console = 0;
		release_console_mutex();
		return 0;
	}
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		con_driver_map[i] = conswitchp;
	vt_register_boot_driver(conswitchp, display_desc);
	vc_data *vc = &boot_vc;
	vc->driver = conswitchp;
	(void)try_module_get(vc->driver->owner);
	vc_cons_data[0] = vc;
	visual_init(vc, 0, 1);
	if (vc->screen_buffer_size > sizeof(boot_vc_cells)) {
		vc->cols = 80;
		vc->rows = 25;
		vc->row_bytes = 160;
		vc->screen_buffer_size = 80 * 25 * 2;
	}
	vc->screen_buffer = boot_vc_cells;
	vc->screen_buffer_static = true;
	vc_init(vc, vc->rows, vc->cols, !vc->driver->save_screen);
	fg_console = 0;
	master_display_fg = vc;
	set_origin(vc);
	if (vc->driver->save_screen)
		vc->driver->save_screen(vc);
	gotoxy(vc, (int)vc->x, (int)vc->y);
	csi_J(vc, 0);
	redraw_screen(vc, 0);
	printk("Console: %s %s %dx%d", vc->can_do_color ? "colour" : "mono", display_desc, vc->cols, vc->rows);
	// Until now vt_console_print discarded its input, as there was no finished console to draw on.
	printable = 1;
	printk("\n");
	if (blankinterval) {
		blank_state = blank_normal_wait;
		mod_timer(&console_timer, jiffies + (unsigned long)blankinterval * HZ);
	}
	release_console_mutex();
	if (cmdline_names_vt_console())
		register_console(&vt_console_driver);
	return 0;
}
console_initcall(con_init);

// The console tty.
#define CON_QUEUE_SIZE 4096
// A ring: head is the oldest byte and (head + len) % CON_QUEUE_SIZE the next free place. With head
// 4090 and len 10 that is 4.
struct con_queue {
	unsigned head, len;
	unsigned char buf[CON_QUEUE_SIZE];
};
static con_queue *con_queues[MAX_NR_CONSOLES];
static DEFINE_SPINLOCK(con_queue_lock);

// Bytes still queued for a console that goes were written to it, not to
// the fresh console a later open of its tty allocates.
static void con_queue_drop(unsigned currcons)
{
	con_queue *q = con_queues[currcons];
	if (!q)
		return;
	unsigned long flags;
	spin_lock_irqsave(&con_queue_lock, flags);
	q->head = 0;
	q->len = 0;
	spin_unlock_irqrestore(&con_queue_lock, flags);
}
static int con_open(tty_struct *tty, file *)
{
	unsigned currcons = (unsigned)tty->index;
	int ret = 0;
	acquire_console_mutex();
	// On a tty that is already attached a further open has nothing to set up.
	if (!tty->driver_data) {
		ret = vc_allocate(currcons);
		if (!ret) {
			vc_data *vc = vc_cons_data[currcons];
			// Allocated on the first open and then kept; a console that goes merely empties it.
			if (!con_queues[currcons])
				con_queues[currcons] = (con_queue *)kzalloc(sizeof(con_queue), GFP_KERNEL);
			// Another tty still holds the console and has not been through con_shutdown, so the
			// open is to be restarted.
			if (vc->tty) {
				ret = -ERESTARTSYS;
			} else if (!con_queues[currcons]) {
				ret = -ENOMEM;
			} else {
				tty->driver_data = vc;
				vc->tty = tty;
				mutex_lock(&tty->termios_mutex);
				// A window size that is already set is kept.
				if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
					tty->winsize.ws_row = (unsigned short)vc->rows;
					tty->winsize.ws_col = (unsigned short)vc->cols;
				}
				mutex_unlock(&tty->termios_mutex);
				if (vc->utf8_mode)
					tty->termios->c_iflag |= IUTF8;
				else
					tty->termios->c_iflag &= ~IUTF8;
			}
		}
	}
	release_console_mutex();
	return ret;
}

static void con_close(tty_struct *, file *) {}

static void con_shutdown(tty_struct *tty)
{
	vc_data *vc = (vc_data *)tty->driver_data;
	acquire_console_mutex();
	// Cleared under the mutex, so that con_queue_work_fn cannot pick up a tty that is going away.
	if (vc)
		vc->tty = nullptr;
	release_console_mutex();
	tty_shutdown(tty);
}

// The line discipline may call the write operation with interrupts
// disabled, where the console mutex cannot be waited for. Such a write
// takes the mutex only when it is free; otherwise its bytes wait in the
// console's queue, drained in order before the next write and by a work
// item, so nothing is lost or reordered.

static void con_drain_queue(vc_data *vc, tty_struct *tty)
{
	// Call with the console mutex held. It makes this the sole consumer, so bytes copied out stay
	// at the head of the ring until they are removed below, even if con_enqueue appends meanwhile.
	con_queue *q = con_queues[vc->num];
	unsigned char chunk[256];
	bool drained = false;
	while (q) {
		unsigned long flags;
		spin_lock_irqsave(&con_queue_lock, flags);
		unsigned n = q->len < sizeof(chunk) ? q->len : (unsigned)sizeof(chunk);
		for (unsigned i = 0; i < n; i++)
			chunk[i] = q->buf[(q->head + i) % CON_QUEUE_SIZE];
		spin_unlock_irqrestore(&con_queue_lock, flags);
		if (!n)
			break;
		// A stopped tty takes fewer: the rest stays queued for later.
		unsigned used = (unsigned)vc_emulate(vc, tty, chunk, (int)n);
		spin_lock_irqsave(&con_queue_lock, flags);
		// Only what the emulator took is removed. If it takes 100 of 256, the other 156 stay at
		// the head and the loop ends.
		q->head = (q->head + used) % CON_QUEUE_SIZE;
		q->len -= used;
		spin_unlock_irqrestore(&con_queue_lock, flags);
		drained |= used != 0;
		if (used < n)
			break;
	}
	// Room has appeared, so a writer that was turned away may try again.
	if (drained && tty)
		tty_wakeup(tty);
}

static void con_queue_work_fn(work_item *)
{
	acquire_console_mutex();
	for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_data *vc = vc_cons_data[i];
		// The length is read without the spinlock, which is harmless: con_enqueue schedules this
		// work again after adding bytes.
		if (vc && con_queues[i] && con_queues[i]->len) {
			con_drain_queue(vc, vc->tty);
			set_cursor(vc);
		}
	}
	release_console_mutex();
}
static DECLARE_WORK(con_queue_work, con_queue_work_fn);

// Returns how many bytes fitted: with 4090 queued, a write of 10 is accepted for 6. Without a
// queue it returns 0.
static int con_enqueue(vc_data *vc, const unsigned char *buf, int count)
{
	con_queue *q = con_queues[vc->num];
	if (!q)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&con_queue_lock, flags);
	int n = 0;
	while (n < count && q->len < CON_QUEUE_SIZE) {
		q->buf[(q->head + q->len) % CON_QUEUE_SIZE] = buf[n++];
		q->len++;
	}
	spin_unlock_irqrestore(&con_queue_lock, flags);
	schedule_work(&con_queue_work);
	return n;
}

int do_con_write(tty_struct *tty, const unsigned char *buf, int count)
{
	// In interrupt context the bytes are dropped but reported as written, so the caller does not
	// retry.
	if (in_interrupt())
		return count;
	bool atomic = irqs_disabled();
	vc_data *vc = (vc_data *)tty->driver_data;
	if (atomic) {
		// A nonzero result means the mutex is taken by someone else.
		if (try_acquire_console_mutex() != 0)
			return vc ? con_enqueue(vc, buf, count) : 0;
	} else
		acquire_console_mutex();
	if (!vc) {
		printk(KERN_ERR "vt: argh, driver_data is NULL !\n");
		release_console_mutex();
		return 0;
	}
	if (!vc_cons_allocated(vc->num)) {
		static int error = 0;
		if (!error) {
			error = 1;
			printk("con_write: tty %d not allocated\n", vc->num + 1);
		}
		release_console_mutex();
		return 0;
	}
	if (vc->num == fg_console)
		hide_cursor(vc);
	// Older queued bytes go first, or this write would overtake them.
	con_drain_queue(vc, tty);
	int n = vc_emulate(vc, tty, buf, count);
	// Giving up the processor is not allowed with interrupts disabled.
	if (!atomic)
		console_conditional_schedule();
	release_console_mutex();
	vc_notify(vc, VT_UPDATE, 0);
	return n;
}

static void con_flush_chars(tty_struct *tty)
{
	if (in_interrupt())
		return;
	if (irqs_disabled()) {
		if (try_acquire_console_mutex() != 0)
			return;
	} else
		acquire_console_mutex();
	vc_data *vc = (vc_data *)tty->driver_data;
	if (vc)
		set_cursor(vc);
	release_console_mutex();
}

static int con_write(tty_struct *tty, const unsigned char *buf, int count)
{
	int ret = do_con_write(tty, buf, count);
	// do_con_write hides the cursor on the foreground console; this puts it back.
	con_flush_chars(tty);
	return ret;
}

static int con_put_char(tty_struct *tty, unsigned char ch)
{
	// Reports the character as not taken, whereas do_con_write would claim to have written it.
	if (in_interrupt())
		return 0;
	return do_con_write(tty, &ch, 1);
}

static int con_write_room(tty_struct *tty)
{
	// Output goes straight to the emulator, so the room is a fixed figure, and zero while the tty
	// is stopped.
	return tty_stopped_hint(tty) ? 0 : 32768;
}

static int con_chars_in_buffer(tty_struct *)
{
	return 0;
}

void kbd_set_scroll_lock(int console, int on);
static void con_stop(tty_struct *tty)
{
	if (vc_cons_allocated((unsigned)tty->index))
		kbd_set_scroll_lock(tty->index, 1);
}

static void con_start(tty_struct *tty)
{
	if (vc_cons_allocated((unsigned)tty->index))
		kbd_set_scroll_lock(tty->index, 0);
	// What a stopped tty left queued is shown now, not at the next write.
	schedule_work(&con_queue_work);
}

static void con_unthrottle(tty_struct *) { wake_up_interruptible(&paste_wait); }

int vt_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);
long vt_compat_ioctl(tty_struct *tty, file *file, unsigned int cmd, unsigned long arg);

static const tty_operations con_ops = {
	.open = con_open,
	.close = con_close,
	.shutdown = con_shutdown,
	.write = con_write,
	.put_char = con_put_char,
	.flush_chars = con_flush_chars,
	.write_room = con_write_room,
	.chars_in_buffer = con_chars_in_buffer,
	.ioctl = vt_ioctl,
	.compat_ioctl = vt_compat_ioctl,
	.unthrottle = con_unthrottle,
	.stop = con_stop,
	.start = con_start,
	.resize = vt_resize,
};

extern const file_operations tty_fops;
static cdev vc0_cdev;
void vcs_init(void);
void kbd_init(void);

// Called from the tty layer's start-up.
void vty_init(const file_operations *console_fops)
{
	// Minor 0 has a character device of its own, because the driver registered below starts at
	// minor 1.
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(TTY_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTY_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	(void)tty_device_create(MKDEV(TTY_MAJOR, 0), "tty0", nullptr);
	vcs_init();
	console_driver = alloc_tty_driver(MAX_NR_CONSOLES);
	if (!console_driver)
		panic("Couldn't allocate console driver\n");
	console_driver->owner = nullptr;
	console_driver->driver_name = "vt";
	console_driver->name = "tty";
	// With name_base and minor_start at 1, table slot 0 appears as tty1 with minor 1.
	console_driver->name_base = 1;
	console_driver->major = TTY_MAJOR;
	console_driver->minor_start = 1;
	console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
	console_driver->init_termios = tty_std_termios;
	// New ttys then start with the UTF-8 input flag; con_open later sets it to match the console's
	// own mode.
	if (default_utf8)
		console_driver->init_termios.c_iflag |= IUTF8;
	console_driver->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(console_driver, &con_ops);
	if (tty_register_driver(console_driver))
		panic("Couldn't register console driver\n");
	kbd_init();
	vtconsole_class_init();
	acquire_console_mutex();
	console_map_init();
	release_console_mutex();
}

} // extern "C"
