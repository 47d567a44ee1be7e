// The console keyboard as an input handler: key events from every keyboard
// reach the foreground console's tty through the key maps; LED state goes
// back to the devices; the keyboard requests of the console tty.
#include "vorix/kbd_kern.h"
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

extern "C" {

extern input_handler kbd_handler;
extern int do_poke_blanked_console;
void schedule_console_callback(void);
static unsigned char ledstate = 0xff;
static unsigned char ledioctl;
static bool kbd_registered;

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
	tty_insert_flip_char(vc->tty, 0, TTY_BREAK);
	tty_schedule_flip(vc->tty);
}

void kbd_hold(vc_data *vc)
{
	tty_struct *tty = vc->tty;
	if (!tty)
		return;
	if (tty->stopped)
		start_tty(tty);
	else
		stop_tty(tty);
}

void kbd_boot(void)
{
	ctrl_alt_del();
}

static void vc_sak_work(work_item *)
{
	acquire_console_mutex();
	vc_data *vc = vc_cons_data[fg_console];
	if (vc && vc->tty)
		__do_SAK(vc->tty);
	release_console_mutex();
}
static DECLARE_WORK(sak_work, vc_sak_work);

void kbd_sak(vc_data *)
{
	schedule_work(&sak_work);
}

// The spawn-console key has no registered process in this system.
void kbd_spawn_con(void) {}

void kbd_show(int what)
{
	if (what == 1)
		printk(KERN_INFO "Show memory: not available from the keyboard\n");
}

// No scrollback is kept: scrolling keys do nothing.
void kbd_scroll(int) {}

void kbd_sysrq(int key, vc_data *vc)
{
	static const char xlate[] = "\000\0331234567890-=\177\t"	/* 0x00 - 0x0f */
				    "qwertyuiop[]\r\000as"		/* 0x10 - 0x1f */
				    "dfghjkl;'`\000\\zxcv"		/* 0x20 - 0x2f */
				    "bnm,./\000*\000 \000\201\202\203\204\205" /* 0x30 - 0x3f */
				    "\206\207\210\211\212\000\000789-456+1" /* 0x40 - 0x4f */
				    "230";
	int c = key < (int)sizeof(xlate) - 1 ? (unsigned char)xlate[key] : 0;
	handle_sysrq(c, vc->tty);
}

bool kbd_repeat_blocked(vc_data *vc)
{
	tty_struct *tty = vc->tty;
	return tty && !(tty->termios->c_lflag & ECHO) && tty_chars_in_buffer(tty);
}

static unsigned char getleds(void)
{
	kbd_struct *k = &kbd_table[fg_console];
	if (k->ledmode == LED_SHOW_IOCTL)
		return ledioctl;
	return k->ledflagstate;
}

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

void vt_kbd_set_led_state(vc_data *vc, int leds)
{
	kbd_struct *k = &kbd_table[vc->num];
	if (leds <= 7) {
		ledioctl = (unsigned char)leds;
		k->ledmode = LED_SHOW_IOCTL;
	} else
		k->ledmode = LED_SHOW_FLAGS;
	tasklet_schedule(&keyboard_tasklet);
}

int kbd_shift_state(void)
{
	return shift_state;
}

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

void kd_mksound(unsigned hz, unsigned ticks)
{
	del_timer(&kd_mksound_timer);
	if (!kbd_registered)
		return;
	if (!hz) {
		kd_nosound(0);
		return;
	}
	list_head *pos;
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

static void kbd_event(input_handle *handle, unsigned type, unsigned code, int value)
{
	if (type == EV_KEY)
		kbd_keycode(code, value, 0);
	(void)handle;
	tasklet_schedule(&keyboard_tasklet);
	// Any input unblanks the screen.
	do_poke_blanked_console = 1;
	schedule_console_callback();
}

static int kbd_connect(input_handler *handler, input_dev *dev, const input_device_id *)
{
	bool keys = false;
	for (unsigned i = KEY_RESERVED; i < BTN_MOUSE; i++)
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

static void kbd_disconnect(input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
	kfree(handle);
}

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

void kbd_init(void)
{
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
		kd_mksound(arg ? (unsigned)(1193182 / arg) : 0, 0);
		return 0;
	case KDMKTONE: {
		if (!perm)
			return -EPERM;
		unsigned ticks = (unsigned)((arg >> 16) & 0xffff);
		unsigned count = ticks ? (unsigned)(arg & 0xffff) : 0;
		if (count)
			count = 1193182 / count;
		kd_mksound(count, ticks);
		return 0;
	}
	case KDGKBMODE: {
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
			compute_shiftstate();
			break;
		case K_UNICODE:
			k->kbdmode = VC_UNICODE;
			compute_shiftstate();
			break;
		default:
			return -EINVAL;
		}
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
			val = (u16)(map[e.kb_index] ^ 0xf000);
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
			if (KVAL(v) > max_vals[KTYP(v)])
				return -EINVAL;
		} else if (k->kbdmode != VC_UNICODE)
			return -EINVAL;
		if (!i)
			return 0;
		u16 *map = key_maps[s];
		if (!map) {
			if (keymap_count >= MAX_NR_KEYMAPS && !capable(CAP_SYS_RESOURCE))
				return -EPERM;
			map = (u16 *)kmalloc(sizeof(u16) * NR_KEYS, GFP_KERNEL);
			if (!map)
				return -ENOMEM;
			key_maps[s] = map;
			map[0] = (u16)(K_ALLOCATED ^ 0xf000);
			for (unsigned j = 1; j < NR_KEYS; j++)
				map[j] = (u16)(K_HOLE ^ 0xf000);
			keymap_count++;
		}
		unsigned ov = map[i] ^ 0xf000;
		if (ov == v)
			return 0;
		if ((ov == K_SAK || v == K_SAK) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		map[i] = (u16)(v ^ 0xf000);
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
		unsigned char v = (unsigned char)(k->ledflagstate | (k->default_ledflagstate << 4));
		return put_user(v, (unsigned char *)up) ? -EFAULT : 0;
	}
	case KDSKBLED:
		if (!perm)
			return -EPERM;
		if (arg & ~0x77ul)
			return -EINVAL;
		k->ledflagstate = arg & 7;
		k->default_ledflagstate = (arg >> 4) & 7;
		tasklet_schedule(&keyboard_tasklet);
		return 0;
	case KDGKBSENT: {
		kbsentry *a = (kbsentry *)up;
		unsigned char f;
		if (get_user(f, &a->kb_func))
			return -EFAULT;
		const char *p = func_table[f] ? func_table[f] : "";
		unsigned len = (unsigned)strlen(p);
		unsigned n = len < 511 ? len : 511;
		if (copy_to_user(a->kb_string, p, n) || put_user((unsigned char)0, a->kb_string + n))
			return -EFAULT;
		return len > 511 ? -EOVERFLOW : 0;
	}
	}
	return -ENOIOCTLCMD;
}

} // extern "C"
