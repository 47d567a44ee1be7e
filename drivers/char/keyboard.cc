// The console keyboard as an input handler: key events from every keyboard
// reach the foreground console's tty through the key maps; LED state goes
// back to the devices; the keyboard requests of the console tty.
#define MODULE_PARAM_PREFIX "keyboard."
#include "asm/hw_irq.h"
#include "asm/kdebug.h"
#include "vorix/kbd_kern.h"
#include "vorix/mm.h"
#include "vorix/moduleparam.h"
#include "vorix/consolemap.h"
#include "vorix/vt_kern.h"
#include "vorix/capability.h"
#include "vorix/console.h"
#include "vorix/string.h"
#include "vorix/jiffies.h"
#include "vorix/workqueue.h"
#include "vorix/errno.h"
#include "vorix/input.h"
#include "vorix/interrupt.h"
#include "vorix/printk.h"
#include "vorix/reboot.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/sysrq.h"
#include "vorix/tty.h"
#include "vorix/uaccess.h"
#include "vorix/notifier.h"
#include "vorix/pid.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"

extern "C" {

extern input_handler kbd_handler;
extern int do_poke_blanked_console;
void schedule_console_callback(void);
// LED bits last sent to the devices. 0xff means none sent yet; it differs from every real value of
// 0 to 7, so the first kbd_bh does send.
static unsigned char ledstate = 0xff;
// The value set by KDSETLED. There is one for all consoles, shown while the foreground console is
// in LED_SHOW_IOCTL mode.
static unsigned char ledioctl;
// Set once the input handler is registered. The tasklet and sound functions test it before they
// walk kbd_handler's device list.
static bool kbd_registered;
module_param(brl_timeout, uint, 0644);
module_param(brl_nbchords, uint, 0644);

// Queues the bytes on the console's tty and pushes them to the reader once at the end. Without an
// open tty they are dropped.
void kbd_put_queue(vc_data *vc, const unsigned char *bytes, int n)
{
	tty_struct *tty = vc->tty;
	if (!tty)
		return;
	for (int i = 0; i < n; i++)
		tty_insert_flip_char(tty, bytes[i], 0);
	tty_schedule_flip(tty);
}

void kbd_send_break(vc_data *vc)
{
	if (!vc->tty)
		return;
	// The TTY_BREAK flag, not the zero byte, tells the line discipline that this is a break.
	tty_insert_flip_char(vc->tty, 0, TTY_BREAK);
	tty_schedule_flip(vc->tty);
}

// A toggle: the same key stops output and starts it again.
void kbd_hold(vc_data *vc)
{
	tty_struct *tty = vc->tty;
	if (!tty)
		return;
	if (tty_stopped_hint(tty))
		start_tty(tty);
	else
		stop_tty(tty);
}

void kbd_boot(void)
{
	ctrl_alt_del();
}

// The secure attention work of each console: it acts on the console the
// key was pressed on, even after a switch.
static work_item sak_works[MAX_NR_CONSOLES];

static void vc_SAK(work_item *work)
{
	// The work's position in the array is the console number, so no other data has to be passed.
	unsigned i = (unsigned)(work - sak_works);
	acquire_console_mutex();
	// Looked up under the console mutex, because the console may have gone away since the key was
	// pressed.
	vc_data *vc = vc_cons_data[i];
	if (vc) {
		if (vc->tty)
			__do_SAK(vc->tty);
		// Whatever held the console is gone: back to text mode and
		// automatic switching, so the user gets a usable screen.
		reset_vc(vc);
	}
	release_console_mutex();
}

// Only schedules the work: taking the console mutex can sleep, which a key event handler must not
// do.
void kbd_sak(vc_data *vc)
{
	schedule_work(&sak_works[vc->num]);
}

// The system-request key's secure attention: the foreground console's.
void sysrq_sak_console(void) { schedule_work(&sak_works[fg_console]); }

// The spawn-console key has no registered process in this system.
// The process that asked (KDSIGACCEPT) to be told when the spawn key is hit.
static struct {
	spinlock_t lock;
	pid *pid;
	int sig;
} vt_spawn_con = {.lock = __SPIN_LOCK_UNLOCKED(vt_spawn_con.lock), .pid = nullptr, .sig = 0};

// Sends the registered process its signal. A failing kill_pid means the process can no longer be
// reached, so its reference is dropped and later key presses do nothing until another KDSIGACCEPT.
void kbd_spawn_con(void)
{
	spin_lock(&vt_spawn_con.lock);
	if (vt_spawn_con.pid && kill_pid(vt_spawn_con.pid, vt_spawn_con.sig, 1)) {
		put_pid(vt_spawn_con.pid);
		vt_spawn_con.pid = nullptr;
	}
	spin_unlock(&vt_spawn_con.lock);
}

static ATOMIC_NOTIFIER_HEAD(keyboard_notifier_list);

int register_keyboard_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_register(&keyboard_notifier_list, nb);
}

int unregister_keyboard_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&keyboard_notifier_list, nb);
}

// True when a listener returned NOTIFY_STOP, which tells the caller that the event has been taken.
bool kbd_notify(unsigned long event, keyboard_notifier_param *param)
{
	return atomic_notifier_call_chain(&keyboard_notifier_list, event, param) == NOTIFY_STOP;
}

void kbd_show(int what)
{
	switch (what) {
	case 0: {
		// Only a key taken in an interrupt has a context to show.
		regs_frame *regs = get_irq_regs();
		if (regs)
			show_regs(regs);
		break;
	}
	case 1:
		show_mem();
		break;
	case 2:
		show_state_filter(0);
		break;
	}
}

void scrollback(vc_data *vc, int lines);
void scrollfront(vc_data *vc, int lines);

// Half a screen back (dir < 0) or forward, done by the console work.
void kbd_scroll(int dir)
{
	vc_data *vc = vc_cons_data[fg_console];
	if (!vc)
		return;
	if (dir > 0)
		scrollfront(vc, 0);
	else
		scrollback(vc, 0);
}

// Turns a key code into the character that handle_sysrq expects: code 0x10 gives 'q' and 0x1e
// gives 'a'.
void kbd_sysrq(int key, vc_data *vc)
{
	static const char xlate[] = "\000\0331234567890-=\177\t"	/* 0x00 - 0x0f */
				    "qwertyuiop[]\r\000as"		/* 0x10 - 0x1f */
				    "dfghjkl;'`\000\\zxcv"		/* 0x20 - 0x2f */
				    "bnm,./\000*\000 \000\201\202\203\204\205" /* 0x30 - 0x3f */
				    "\206\207\210\211\212\000\000789-456+1" /* 0x40 - 0x4f */
				    "230";
	// The size less one leaves out the string's terminator, so 0x52 is the last code in the table
	// and higher ones give 0. The cast keeps entries such as \201 positive where char is signed.
	int c = key < (int)sizeof(xlate) - 1 ? (unsigned char)xlate[key] : 0;
	handle_sysrq(c, vc->tty);
}

// With echo off and characters still waiting in the tty, the program is not keeping up, so repeats
// are held back instead of piling up. With echo on, or without a tty, they pass.
bool kbd_repeat_blocked(vc_data *vc)
{
	tty_struct *tty = vc->tty;
	return tty && !(tty->termios->c_lflag & ECHO) && tty_chars_in_buffer(tty);
}

// What the lamps should show for the foreground console: the value from KDSETLED or the console's
// own lock flags.
static unsigned char getleds(void)
{
	kbd_struct *k = &kbd_table[fg_console];
	if (k->ledmode == LED_SHOW_IOCTL)
		return ledioctl;
	return k->ledflagstate;
}

// Brings the lamps of every attached device in line with the foreground console. Callers change
// the state and schedule this tasklet, and several changes before it runs result in one update.
static void kbd_bh(unsigned long)
{
	if (!kbd_registered)
		return;
	unsigned char leds = getleds();
	if (leds == ledstate)
		return;
	list_head *pos;
	list_for_each(pos, &kbd_handler.h_list) {
		input_handle *handle = list_entry(pos, input_handle, h_node);
		// Bit 0 is scroll lock, bit 1 num lock and bit 2 caps lock, so 5 lights scroll and caps.
		// SYN_REPORT ends the group for each device.
		input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x01));
		input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x02));
		input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x04));
		input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
	}
	ledstate = leds;
}
static DECLARE_TASKLET(keyboard_tasklet, kbd_bh, 0);

void kbd_leds_changed(void)
{
	tasklet_schedule(&keyboard_tasklet);
}

// The new foreground console has its own lock flags and LED mode, so the lamps need a fresh look
// as well as the shift state.
void kbd_switch_console(int)
{
	compute_shiftstate();
	tasklet_schedule(&keyboard_tasklet);
}

void kbd_set_scroll_lock(int console, int on)
{
	if (on)
		set_vc_kbd_led(&kbd_table[console], VC_SCROLLOCK);
	else
		clr_vc_kbd_led(&kbd_table[console], VC_SCROLLOCK);
	tasklet_schedule(&keyboard_tasklet);
}

// Values 0 to 7 override the lamps; any larger one, such as 8, hands them back to the console's
// lock flags.
void setledstate(kbd_struct *k, unsigned int led)
{
	if (led <= 7) {
		ledioctl = (unsigned char)led;
		k->ledmode = LED_SHOW_IOCTL;
	} else
		k->ledmode = LED_SHOW_FLAGS;
	tasklet_schedule(&keyboard_tasklet);
}

// Reports what was last sent to the devices, which may lag behind a change until the tasklet has
// run.
int getledstate(void) { return ledstate; }

void vt_kbd_set_led_state(vc_data *vc, int leds) { setledstate(&kbd_table[vc->num], (unsigned)leds); }

int kbd_shift_state(void)
{
	return shift_state;
}

// Silences tone and bell on every sound device, not just on the one kd_mksound chose, since the
// timer does not record which that was.
static void kd_nosound(unsigned long)
{
	if (!kbd_registered)
		return;
	list_head *pos;
	list_for_each(pos, &kbd_handler.h_list) {
		input_handle *handle = list_entry(pos, input_handle, h_node);
		if (input_test_bit(EV_SND, handle->dev->ev_bits)) {
			if (input_test_bit(SND_TONE, handle->dev->snd_bits))
				input_inject_event(handle, EV_SND, SND_TONE, 0);
			if (input_test_bit(SND_BELL, handle->dev->snd_bits))
				input_inject_event(handle, EV_SND, SND_BELL, 0);
		}
	}
}
static DEFINE_TIMER(kd_mksound_timer, kd_nosound, 0, 0);

// Starts a tone of hz, or stops the sound when hz is 0. With ticks of 0 the tone lasts until
// another call.
void kd_mksound(unsigned hz, unsigned ticks)
{
	// Cancels the pending stop of an earlier tone, which would otherwise cut the new one short.
	del_timer(&kd_mksound_timer);
	if (!kbd_registered)
		return;
	if (!hz) {
		kd_nosound(0);
		return;
	}
	list_head *pos;
	// Searches from the tail of the list and uses the first device that can make a sound. A device
	// with SND_TONE gets the pitch; one with just SND_BELL is merely switched on.
	for (pos = kbd_handler.h_list.prev; pos != &kbd_handler.h_list; pos = pos->prev) {
		input_handle *handle = list_entry(pos, input_handle, h_node);
		input_dev *dev = handle->dev;
		if (!input_test_bit(EV_SND, dev->ev_bits))
			continue;
		if (input_test_bit(SND_TONE, dev->snd_bits)) {
			input_inject_event(handle, EV_SND, SND_TONE, (int)hz);
			break;
		}
		if (input_test_bit(SND_BELL, dev->snd_bits)) {
			input_inject_event(handle, EV_SND, SND_BELL, 1);
			break;
		}
	}
	if (ticks)
		mod_timer(&kd_mksound_timer, jiffies + ticks);
}

void vt_bell(unsigned hz, unsigned ticks)
{
	kd_mksound(hz, ticks);
}

// The PC keyboard controller's keyboard, when it reports the bytes it
// received: raw mode passes those on instead of emulating them.
static bool hw_raw(const input_dev *dev)
{
	return input_test_bit(EV_MSC, dev->ev_bits) && input_test_bit(MSC_RAW, dev->msc_bits) &&
	       dev->id.bustype == BUS_I8042 && dev->id.vendor == 1 && dev->id.product == 1;
}

// Passes a byte from the controller straight to the foreground console, provided it is in raw
// mode.
static void kbd_rawcode(unsigned char data)
{
	vc_data *vc = vc_cons_data[fg_console];
	if (vc && kbd_table[vc->num].kbdmode == VC_RAW)
		kbd_put_queue(vc, &data, 1);
}

// Entry point for events from each attached device. The raw flag goes along to kbd_keycode so that
// bytes already delivered through MSC_RAW need not be produced a second time.
static void kbd_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	bool raw = hw_raw(handle->dev);
	if (type == EV_MSC && code == MSC_RAW && raw)
		kbd_rawcode((unsigned char)value);
	if (type == EV_KEY)
		kbd_keycode(code, value, raw);
	tasklet_schedule(&keyboard_tasklet);
	// Any input unblanks the screen.
	do_poke_blanked_console = 1;
	schedule_console_callback();
}

// Accepts a device with at least one key below BTN_MISC, or one that can make sounds. A mouse with
// nothing but buttons fails both tests and gets -ENODEV.
static int kbd_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	bool keys = false;
	for (unsigned i = KEY_RESERVED; i < BTN_MISC; i++)
		if (input_test_bit(i, dev->key_bits)) {
			keys = true;
			break;
		}
	if (!keys && !input_test_bit(EV_SND, dev->ev_bits))
		return -ENODEV;
	input_handle *handle = (input_handle *)kzalloc(sizeof(input_handle), GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	handle->dev = dev;
	handle->handler = handler;
	handle->name = "kbd";
	int error = input_register_handle(handle);
	if (error)
		goto err_free;
	// Events start to flow once the device is open, so the handle is filled in and registered
	// first. Errors undo the steps in reverse.
	error = input_open_device(handle);
	if (error)
		goto err_unregister;
	return 0;
err_unregister:
	input_unregister_handle(handle);
err_free:
	kfree(handle);
	return error;
}

// Closing stops the events before the handle is unlinked and freed; another order would let an
// event use freed memory.
static void kbd_disconnect(input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

// Gives a newly attached keyboard the current lamps. kbd_bh would not do so, because it returns
// early when the wanted state equals ledstate.
static void kbd_start(input_handle *handle)
{
	unsigned char leds = ledstate;
	if (leds == 0xff)
		return;
	input_inject_event(handle, EV_LED, LED_SCROLLL, !!(leds & 0x01));
	input_inject_event(handle, EV_LED, LED_NUML, !!(leds & 0x02));
	input_inject_event(handle, EV_LED, LED_CAPSL, !!(leds & 0x04));
	input_inject_event(handle, EV_SYN, SYN_REPORT, 0);
}

// An entry matches on one event type, so a device with either keys or sound is offered to
// kbd_connect, which makes the finer choice.
static const input_device_id kbd_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .ev_bits = {1ull << EV_KEY}},
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .ev_bits = {1ull << EV_SND}},
	{},
};

input_handler kbd_handler = {
	.event = kbd_event,
	.connect = kbd_connect,
	.disconnect = kbd_disconnect,
	.start = kbd_start,
	.name = "kbd",
	.id_table = kbd_ids,
};

// Asks the devices in turn and returns the first answer. Negative results are errors: -ENODEV
// without a device, otherwise the last device's error.
int getkeycode(unsigned int scancode)
{
	int keycode = -ENODEV, err = -ENODEV;
	list_head *pos;
	list_for_each(pos, &kbd_handler.h_list) {
		input_handle *handle = list_entry(pos, input_handle, h_node);
		err = input_get_keycode(handle->dev, (int)scancode, &keycode);
		if (!err)
			break;
	}
	return err ? err : keycode;
}

// Changes the mapping on the first device that accepts it; the other keyboards keep theirs.
int setkeycode(unsigned int scancode, unsigned int keycode)
{
	int err = -ENODEV;
	list_head *pos;
	list_for_each(pos, &kbd_handler.h_list) {
		input_handle *handle = list_entry(pos, input_handle, h_node);
		err = input_set_keycode(handle->dev, (int)scancode, (int)keycode);
		if (!err)
			break;
	}
	return err;
}

// Sets repeat delay and period on every device that repeats; a value of 0 or less leaves that
// setting alone. rep then returns the values in force on the last such device, or zeros if there
// is none.
int kbd_rate(kbd_repeat *rep)
{
	int d = 0, p = 0;
	list_head *pos;
	list_for_each(pos, &kbd_handler.h_list) {
		input_handle *handle = list_entry(pos, input_handle, h_node);
		input_dev *dev = handle->dev;
		if (!input_test_bit(EV_REP, dev->ev_bits))
			continue;
		if (rep->delay > 0)
			input_inject_event(handle, EV_REP, REP_DELAY, rep->delay);
		if (rep->period > 0)
			input_inject_event(handle, EV_REP, REP_PERIOD, rep->period);
		d = input_rep_snapshot(dev, REP_DELAY);
		p = input_rep_snapshot(dev, REP_PERIOD);
	}
	rep->delay = d;
	rep->period = p;
	return 0;
}

// Replaces function string f; the strings after it move within the buffer,
// or all move to a larger one.
static int kbd_set_string(unsigned f, const char *p)
{
	char *q = func_table[f];
	// Change in bytes used, terminators included: replacing "abc" with "hello" gives 6 - 4 = 2,
	// and a shorter string gives a negative number.
	int delta = (int)strlen(p) + 1;
	char *fstart;
	if (q) {
		fstart = q;
		delta -= (int)strlen(q) + 1;
	} else {
		unsigned j;
		// The strings lie in the buffer in index order without gaps. A new one therefore belongs
		// where the next defined string begins, or at the end of the used part if none follows.
		for (j = f + 1; j < MAX_NR_FUNC && !func_table[j]; j++)
			;
		fstart = j < MAX_NR_FUNC ? func_table[j] : funcbufptr + (funcbufsize - funcbufleft);
	}
	char *fend = funcbufptr + (funcbufsize - funcbufleft);
	if (delta <= funcbufleft) {
		unsigned skip = q ? (unsigned)strlen(q) + 1 : 0;
		// Moves the tail before the new text is written, which could otherwise overwrite the next
		// string. The regions may overlap, hence memmove.
		memmove(fstart + skip + delta, fstart + skip, (size_t)(fend - fstart - skip));
		// Strings with a higher index have moved by delta, so their pointers must follow. Those
		// with a lower index stay where they are.
		for (unsigned j = f + 1; j < MAX_NR_FUNC; j++)
			if (func_table[j])
				func_table[j] += delta;
		if (!q)
			func_table[f] = fstart;
		strcpy(func_table[f], p);
		funcbufleft -= delta;
		return 0;
	}
	int sz = 256;
	// Doubles until everything fits: 500 bytes in use and a delta of 20 give 1024.
	while (sz < funcbufsize - funcbufleft + delta)
		sz <<= 1;
	char *fnw = (char *)kmalloc((size_t)sz, GFP_KERNEL);
	if (!fnw)
		return -ENOMEM;
	char *out = fnw;
	// Packs the strings in index order, with p in place of entry f, which keeps the layout that
	// the in-place case relies on.
	for (unsigned j = 0; j < MAX_NR_FUNC; j++) {
		const char *src = j == f ? p : func_table[j];
		if (!src)
			continue;
		unsigned n = (unsigned)strlen(src) + 1;
		memcpy(out, src, n);
		func_table[j] = out;
		out += n;
	}
	// The initial func_buf was not allocated, so it must not be passed to kfree.
	if (funcbufptr != func_buf)
		kfree(funcbufptr);
	funcbufptr = fnw;
	funcbufleft = sz - (int)(out - fnw);
	funcbufsize = sz;
	return 0;
}

void kbd_init(void)
{
	// The works and console states must be ready before the handler is registered, because key
	// events can arrive from then on.
	for (work_item &w : sak_works)
		INIT_WORK(&w, vc_SAK);
	for (int i = 0; i < MAX_NR_CONSOLES; i++) {
		kbd_table[i].default_ledflagstate = 0;
		kbd_reset_state(i);
	}
	if (input_register_handler(&kbd_handler))
		printk(KERN_ERR "keyboard: cannot register the console keyboard\n");
	else
		kbd_registered = true;
	tasklet_schedule(&keyboard_tasklet);
}

// Keyboard requests of the console tty; perm: the caller owns the tty.
int kbd_ioctl(vc_data *vc, tty_struct *tty, unsigned cmd, unsigned long arg, bool perm)
{
	kbd_struct *k = &kbd_table[vc->num];
	void *up = (void *)arg;
	switch (cmd) {
	case KIOCSOUND:
		if (!perm)
			return -EPERM;
		// The argument divides 1193182 to give the pitch: 1193 yields 1000 Hz. Zero, or a divisor
		// above 1193182, stops the sound.
		kd_mksound(arg ? (unsigned)(1193182 / arg) : 0, 0);
		return 0;
	case KDMKTONE: {
		if (!perm)
			return -EPERM;
		// The upper 16 bits are the duration and the lower 16 the divisor: 0x006404a9 sounds
		// 1193182 / 1193 = 1000 Hz for 100 ticks. No duration means silence, not an endless tone.
		unsigned ticks = (unsigned)((arg >> 16) & 0xffff);
		unsigned count = ticks ? (unsigned)(arg & 0xffff) : 0;
		if (count)
			count = 1193182 / count;
		kd_mksound(count, ticks);
		return 0;
	}
	case KDGKBMODE: {
		// Indexed by kbdmode, so the order of the entries must follow the VC_ values.
		static const int to_user[] = {K_XLATE, K_MEDIUMRAW, K_RAW, K_UNICODE};
		return put_user(to_user[k->kbdmode], (int *)up) ? -EFAULT : 0;
	}
	case KDSKBMODE:
		if (!perm)
			return -EPERM;
		switch (arg) {
		case K_RAW:
			k->kbdmode = VC_RAW;
			break;
		case K_MEDIUMRAW:
			k->kbdmode = VC_MEDIUMRAW;
			break;
		case K_XLATE:
			k->kbdmode = VC_XLATE;
			// The translated modes depend on the shift state, so it is worked out afresh when one
			// of them is entered.
			compute_shiftstate();
			break;
		case K_UNICODE:
			k->kbdmode = VC_UNICODE;
			compute_shiftstate();
			break;
		default:
			return -EINVAL;
		}
		// Drops input not yet read, which was produced under the previous mode.
		tty_ldisc_flush(tty);
		return 0;
	case KDGKBMETA:
		return put_user(vc_kbd_mode(k, VC_META) ? K_ESCPREFIX : K_METABIT, (int *)up) ? -EFAULT : 0;
	case KDSKBMETA:
		switch (arg) {
		case K_METABIT:
			clr_vc_kbd_mode(k, VC_META);
			return 0;
		case K_ESCPREFIX:
			set_vc_kbd_mode(k, VC_META);
			return 0;
		}
		return -EINVAL;
	case KDGKBENT: {
		kbentry e;
		if (copy_from_user(&e, up, sizeof(e)))
			return -EFAULT;
		u16 *map = key_maps[e.kb_table];
		unsigned val;
		if (map) {
			// Map entries are stored XORed with 0xf000, and user space sees the plain value: a
			// stored 0xf061 is reported as 0x0061.
			val = (u16)(map[e.kb_index] ^ 0xf000);
			// Outside Unicode mode, entries that are not one of the known types are characters the
			// caller could not interpret, so they read as holes.
			if (k->kbdmode != VC_UNICODE && KTYP(val) >= NR_TYPES)
				val = K_HOLE;
		} else
			val = e.kb_index ? K_HOLE : K_NOSUCHMAP;
		return put_user((unsigned short)val, &((kbentry *)up)->kb_value) ? -EFAULT : 0;
	}
	case KDSKBENT: {
		if (!perm || !capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbentry e;
		if (copy_from_user(&e, up, sizeof(e)))
			return -EFAULT;
		unsigned i = e.kb_index, s = e.kb_table, v = e.kb_value;
		// Entry 0 with K_NOSUCHMAP removes a whole map. Map 0 always stays. Only maps marked
		// K_ALLOCATED in entry 0 are freed and counted down; a built-in one is just unlinked.
		if (!i && v == K_NOSUCHMAP) {
			u16 *map = key_maps[s];
			if (s && map) {
				key_maps[s] = nullptr;
				if (map[0] == (K_ALLOCATED ^ 0xf000)) {
					kfree(map);
					keymap_count--;
				}
			}
			return 0;
		}
		if (KTYP(v) < NR_TYPES) {
			static const unsigned char max_vals[] = {255, 255, 19, 19, 5, 255, 3, 8, 255, 25, 8, 255, 8, 255, 10};
			// The limit depends on the entry's type, so a value that its type cannot use is
			// refused before it reaches the map.
			if (KVAL(v) > max_vals[KTYP(v)])
				return -EINVAL;
		} else if (k->kbdmode != VC_UNICODE)
			return -EINVAL;
		// Entry 0 holds the allocation mark, so it must not be overwritten.
		if (!i)
			return 0;
		u16 *map = key_maps[s];
		if (!map) {
			// Past the quota, another map needs CAP_SYS_RESOURCE, as each one takes kernel memory.
			if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE))
				return -EPERM;
			map = (u16 *)kmalloc(sizeof(u16) * NR_KEYS, GFP_KERNEL);
			if (!map)
				return -ENOMEM;
			key_maps[s] = map;
			// A new map starts with the allocation mark and holes elsewhere, so keys not yet set
			// do nothing.
			map[0] = (u16)(K_ALLOCATED ^ 0xf000);
			for (unsigned j = 1; j < NR_KEYS; j++)
				map[j] = (u16)(K_HOLE ^ 0xf000);
			keymap_count++;
		}
		unsigned ov = map[i] ^ 0xf000;
		if (ov == v)
			return 0;
		// Both removing and adding the secure attention key need the higher privilege, since users
		// rely on that key.
		if ((ov == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		map[i] = (u16)(v ^ 0xf000);
		// A shift key may have changed its meaning in the plain map, so the state derived from it
		// is computed again.
		if (!s && (KTYP(ov) == KT_SHIFT || KTYP(v) == KT_SHIFT))
			compute_shiftstate();
		return 0;
	}
	case KDGETLED:
		return put_user(getleds(), (unsigned char *)up) ? -EFAULT : 0;
	case KDSETLED:
		if (!perm)
			return -EPERM;
		vt_kbd_set_led_state(vc, (int)arg);
		return 0;
	case KDGKBLED: {
		// The low half holds the current lock flags and the high half the defaults: num lock in
		// both gives 0x22.
		unsigned char v = (unsigned char)(k->ledflagstate | (k->default_ledflagstate << 4));
		return put_user(v, (unsigned char *)up) ? -EFAULT : 0;
	}
	case KDSKBLED:
		if (!perm)
			return -EPERM;
		// Bits 3 and 7 have no meaning here, so a value that sets them, or anything above 0x77, is
		// refused.
		if (arg & ~0x77ul)
			return -EINVAL;
		k->ledflagstate = arg & 7;
		k->default_ledflagstate = (arg >> 4) & 7;
		tasklet_schedule(&keyboard_tasklet);
		return 0;
	case KDSKBSENT: {
		if (!perm || !capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbsentry *a = (kbsentry *)up;
		unsigned char f;
		if (get_user(f, &a->kb_func))
			return -EFAULT;
		char *str = (char *)kmalloc(sizeof(a->kb_string), GFP_KERNEL);
		if (!str)
			return -ENOMEM;
		// One byte less than the buffer leaves room for the terminator written at str[n], even
		// when the user's string fills the field.
		long n = strncpy_from_user(str, (const char *)a->kb_string, sizeof(a->kb_string) - 1);
		if (n < 0) {
			kfree(str);
			return -EFAULT;
		}
		str[n] = 0;
		int ret = kbd_set_string(f, str);
		// kbd_set_string has copied the text into its own buffer, so this copy is freed whether or
		// not it succeeded.
		kfree(str);
		return ret;
	}
	case KDGKBDIACR: {
		kbdiacrs *a = (kbdiacrs *)up;
		unsigned n = accent_table_size;
		if (put_user(n, &a->kb_cnt))
			return -EFAULT;
		for (unsigned i = 0; i < n; i++) {
			kbdiacr d;
			// The table is kept in Unicode; this older request has one byte per character, so each
			// is converted to the 8-bit set.
			d.diacr = (unsigned char)conv_uni_to_8bit(accent_table[i].diacr);
			d.base = (unsigned char)conv_uni_to_8bit(accent_table[i].base);
			d.result = (unsigned char)conv_uni_to_8bit(accent_table[i].result);
			if (copy_to_user(&a->kbdiacr[i], &d, sizeof(d)))
				return -EFAULT;
		}
		return 0;
	}
	case KDGKBDIACRUC: {
		kbdiacrsuc *a = (kbdiacrsuc *)up;
		if (put_user(accent_table_size, &a->kb_cnt) ||
		    copy_to_user(a->kbdiacruc, accent_table, accent_table_size * sizeof(kbdiacruc)))
			return -EFAULT;
		return 0;
	}
	case KDSKBDIACR: {
		if (!perm)
			return -EPERM;
		kbdiacrs *a = (kbdiacrs *)up;
		unsigned ct;
		if (get_user(ct, &a->kb_cnt))
			return -EFAULT;
		if (ct >= MAX_DIACR)
			return -EINVAL;
		accent_table_size = ct;
		for (unsigned i = 0; i < ct; i++) {
			kbdiacr d;
			if (copy_from_user(&d, &a->kbdiacr[i], sizeof(d)))
				return -EFAULT;
			accent_table[i].diacr = conv_8bit_to_uni(d.diacr);
			accent_table[i].base = conv_8bit_to_uni(d.base);
			accent_table[i].result = conv_8bit_to_uni(d.result);
		}
		return 0;
	}
	case KDSKBDIACRUC: {
		if (!perm)
			return -EPERM;
		kbdiacrsuc *a = (kbdiacrsuc *)up;
		unsigned ct;
		if (get_user(ct, &a->kb_cnt))
			return -EFAULT;
		if (ct >= MAX_DIACR)
			return -EINVAL;
		// Copied whole first, so that a fault leaves the table as it was.
		kbdiacruc *tmp = (kbdiacruc *)kmalloc(sizeof(kbdiacruc) * (ct ? ct : 1), GFP_KERNEL);
		if (!tmp)
			return -ENOMEM;
		if (copy_from_user(tmp, a->kbdiacruc, ct * sizeof(kbdiacruc))) {
			kfree(tmp);
			return -EFAULT;
		}
		memcpy(accent_table, tmp, ct * sizeof(kbdiacruc));
		accent_table_size = ct;
		kfree(tmp);
		return 0;
	}
	case KDGETKEYCODE: {
		kbkeycode *a = (kbkeycode *)up;
		unsigned sc;
		if (get_user(sc, &a->scancode))
			return -EFAULT;
		int kc = getkeycode(sc);
		// The key code is written back only after a successful lookup; an error from getkeycode
		// becomes the result.
		if (kc >= 0 && put_user((unsigned)kc, &a->keycode))
			return -EFAULT;
		return kc < 0 ? kc : 0;
	}
	case KDSETKEYCODE: {
		if (!perm || !capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbkeycode tmp;
		if (copy_from_user(&tmp, up, sizeof(tmp)))
			return -EFAULT;
		return setkeycode(tmp.scancode, tmp.keycode);
	}
	case KDKBDREP: {
		if (!capable(CAP_SYS_TTY_CONFIG))
			return -EPERM;
		kbd_repeat r;
		if (copy_from_user(&r, up, sizeof(r)))
			return -EFAULT;
		int ret = kbd_rate(&r);
		if (ret)
			return ret;
		// The same structure returns the values now in force, so a caller can pass zeros just to
		// read them.
		return copy_to_user(up, &r, sizeof(r)) ? -EFAULT : 0;
	}
	case KDSIGACCEPT: {
		if (!perm || !capable(CAP_KILL))
			return -EPERM;
		// Signal numbers run from 1 to 64, and SIGKILL is refused because it would end the process
		// instead of notifying it.
		if (arg < 1 || arg > 64 || arg == SIGKILL)
			return -EINVAL;
		// Interrupts are off because the spawn key may be handled in an interrupt that takes the
		// same lock.
		spin_lock_irq(&vt_spawn_con.lock);
		put_pid(vt_spawn_con.pid);
		// Holding a reference to the pid keeps it from being reused, so the signal cannot reach an
		// unrelated later process.
		vt_spawn_con.pid = get_pid(task_pid(current));
		vt_spawn_con.sig = (int)arg;
		spin_unlock_irq(&vt_spawn_con.lock);
		return 0;
	}
	case KDGKBSENT: {
		kbsentry *a = (kbsentry *)up;
		unsigned char f;
		if (get_user(f, &a->kb_func))
			return -EFAULT;
		const char *p = func_table[f] ? func_table[f] : "";
		unsigned len = (unsigned)strlen(p);
		// At most 511 bytes and a terminator are copied. A string of 600 still delivers its first
		// 511, and -EOVERFLOW tells the caller that it was cut.
		unsigned n = len < 511 ? len : 511;
		if (copy_to_user(a->kb_string, p, n) || put_user((unsigned char)0, a->kb_string + n))
			return -EFAULT;
		return len > 511 ? -EOVERFLOW : 0;
	}
	}
	// Tells the caller that this is not a keyboard request.
	return -ENOIOCTLCMD;
}

} // extern "C"
