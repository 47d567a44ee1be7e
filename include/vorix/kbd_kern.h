#pragma once
// The console keyboard: per-console keyboard state, key maps, function
// strings and the accent table, and the translation of key codes into
// the bytes a console tty receives.
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/vt.h"

struct vc_data;

#define NR_KEYS 256
#define MAX_NR_KEYMAPS 256
#define MAX_NR_FUNC 256
#define MAX_DIACR 256
#define NR_SHIFT 9

#define KG_SHIFT 0
#define KG_CTRL 2
#define KG_ALT 3
#define KG_ALTGR 1
#define KG_SHIFTL 4
#define KG_KANASHIFT 4
#define KG_SHIFTR 5
#define KG_CTRLL 6
#define KG_CTRLR 7
#define KG_CAPSSHIFT 8


// LED flag bits.
#define VC_SCROLLOCK 0
#define VC_NUMLOCK 1
#define VC_CAPSLOCK 2
#define VC_KANALOCK 3

// Keyboard modes and mode flags.
#define VC_XLATE 0
#define VC_MEDIUMRAW 1
#define VC_RAW 2
#define VC_UNICODE 3
#define VC_APPLIC 0
#define VC_CKMODE 1
#define VC_REPEAT 2
#define VC_CRLF 3
#define VC_META 4

#define LED_SHOW_FLAGS 0
#define LED_SHOW_IOCTL 1
#define LED_SHOW_MEM 2

struct kbd_struct {
	unsigned char lockstate;
	unsigned char slockstate;
	unsigned char ledmode : 2;
	unsigned char ledflagstate : 4;
	unsigned char default_ledflagstate : 4;
	unsigned char kbdmode : 2;
	unsigned char modeflags : 5;
};


// Keyboard notifier events and the record they carry.
#define KBD_KEYCODE 0x0001
#define KBD_UNBOUND_KEYCODE 0x0002
#define KBD_UNICODE 0x0003
#define KBD_KEYSYM 0x0004
#define KBD_POST_KEYSYM 0x0005

struct keyboard_notifier_param {
	vc_data *vc;
	int down;
	int shift;
	int ledstate;
	unsigned int value;
};

struct notifier_block;

__BEGIN_C
extern kbd_struct kbd_table[];
extern u16 *key_maps[MAX_NR_KEYMAPS];
extern unsigned int keymap_count;
extern char *func_table[MAX_NR_FUNC];
extern char func_buf[];
extern char *funcbufptr;
extern int funcbufsize, funcbufleft;
extern kbdiacruc accent_table[MAX_DIACR];
extern unsigned int accent_table_size;
extern const u16 x86_keycodes[256];
extern u16 plain_map[NR_KEYS];
extern int shift_state;
// Braille chords: ms a chord may take to release (0: commit at the first
// release) and how many chords make one character (0: each is a dead key).
extern unsigned brl_timeout, brl_nbchords;

static inline int vc_kbd_mode(kbd_struct *kbd, int flag) { return (kbd->modeflags >> flag) & 1; }
static inline int vc_kbd_led(kbd_struct *kbd, int flag) { return (kbd->ledflagstate >> flag) & 1; }
static inline void set_vc_kbd_mode(kbd_struct *kbd, int flag) { kbd->modeflags |= 1 << flag; }
static inline void clr_vc_kbd_mode(kbd_struct *kbd, int flag) { kbd->modeflags &= ~(1 << flag); }
static inline void chg_vc_kbd_led(kbd_struct *kbd, int flag) { kbd->ledflagstate ^= 1 << flag; }
static inline void set_vc_kbd_led(kbd_struct *kbd, int flag) { kbd->ledflagstate |= 1 << flag; }
static inline void clr_vc_kbd_led(kbd_struct *kbd, int flag) { kbd->ledflagstate &= ~(1 << flag); }

// Translation (keyboard_core.cc): a key press (down 1), repeat (2) or
// release (0) of key code keycode on the foreground console. hw_raw says
// the device also delivers the raw bytes itself.
void kbd_keycode(unsigned keycode, int down, int hw_raw);
void compute_shiftstate(void);
void kbd_reset_state(int console);

// Where translated bytes and actions go (keyboard.cc in the kernel).
void kbd_put_queue(vc_data *vc, const unsigned char *bytes, int n);
void kbd_send_break(vc_data *vc);
void kbd_hold(vc_data *vc);
void kbd_boot(void);
void kbd_sak(vc_data *vc);
void kbd_spawn_con(void);
// Prints a report: 0 the interrupted registers, 1 memory, 2 all tasks.
void kbd_show(int what);
void kbd_scroll(int lines);
void kbd_sysrq(int key, vc_data *vc);
bool kbd_repeat_blocked(vc_data *vc);
void kbd_leds_changed(void);
// Runs the keyboard notifier chain; true when a watcher swallowed the key.
bool kbd_notify(unsigned long event, keyboard_notifier_param *param);

int register_keyboard_notifier(notifier_block *nb);
int unregister_keyboard_notifier(notifier_block *nb);
// The first attached device's answer, or -ENODEV when none has one.
int getkeycode(unsigned int scancode);
int setkeycode(unsigned int scancode, unsigned int keycode);
// Sets the repeat of every device that repeats; rep gets what is in effect.
int kbd_rate(kbd_repeat *rep);
int getledstate(void);
void setledstate(kbd_struct *kbd, unsigned int led);
__END_C
