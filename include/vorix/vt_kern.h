#pragma once
// Virtual consoles: the screen record of each console, the console driver
// operation table, and the screen primitives the terminal emulator, the
// console tty and the screen-memory devices are built on.
#include "vorix/types.h"
#include "vorix/compiler.h"
#include "vorix/vt.h"

struct tty_struct;
struct tty_driver;
struct vc_data;
struct pid;

#define MAX_NR_CONSOLES 63
#define VC_MAXCOL 32767
#define VC_MAXROW 32767
#define NPAR 16

// Parser states.
enum : unsigned {
	ES_NORMAL = 0,
	ES_ESC = 1,
	ES_SQUARE = 2,
	ES_GETPARS = 3,
	ES_GOTPARS = 4,
	ES_FUNCKEY = 5,
	ES_HASH = 6,
	ES_SETG0 = 7,
	ES_SETG1 = 8,
	ES_PERCENT = 9,
	ES_NONSTD = 11,
	ES_PALETTE = 12,
};

// Driver cursor operations and scroll directions.
#define CM_DRAW 1
#define CM_ERASE 2
#define CM_MOVE 3
#define SM_UP 1
#define SM_DOWN 2

// Character sets.
#define LAT1_MAP 0
#define GRAF_MAP 1
#define IBMPC_MAP 2
#define USER_MAP 3

// Notifier events.
#define VT_ALLOCATE 0x0001
#define VT_DEALLOCATE 0x0002
#define VT_WRITE 0x0003
#define VT_UPDATE 0x0004
#define VT_PREWRITE 0x0005
#define VT_NOTIFY_STOP 0x8001

struct console_font {
	unsigned width, height, charcount;
	unsigned char *data;
};

struct con_driver_ops {
	struct module *owner;
	const char *(*startup)(void);
	void (*init)(vc_data *, int);
	void (*deinit)(vc_data *);
	void (*clear)(vc_data *, int, int, int, int);
	void (*putc)(vc_data *, int, int, int);
	void (*putcs)(vc_data *, const u16 *, int, int, int);
	void (*cursor)(vc_data *, int);
	int (*scroll)(vc_data *, int, int, int, int);
	void (*bmove)(vc_data *, int, int, int, int, int, int);
	int (*switch_to)(vc_data *);
	int (*blank)(vc_data *, int, int);
	int (*font_set)(vc_data *, console_font *, unsigned);
	int (*font_get)(vc_data *, console_font *);
	int (*font_default)(vc_data *, console_font *, char *);
	int (*font_copy)(vc_data *, int);
	int (*resize)(vc_data *, unsigned, unsigned, unsigned);
	int (*set_palette)(vc_data *, const unsigned char *);
	int (*scrolldelta)(vc_data *, int);
	int (*set_origin)(vc_data *);
	void (*save_screen)(vc_data *);
	u8 (*build_attr)(vc_data *, u8, u8, u8, u8, u8, u8);
	void (*invert_region)(vc_data *, u16 *, int);
	u16 *(*screen_pos)(vc_data *, int);
	unsigned long (*getxy)(vc_data *, unsigned long, int *, int *);
};


struct vc_data {
	unsigned short num;
	unsigned cols, rows;
	unsigned row_bytes;
	unsigned scan_lines;
	unsigned long origin;
	unsigned long screen_end;
	unsigned long visible_origin;
	unsigned top, bottom;
	const con_driver_ops *driver;
	unsigned short *screen_buffer;
	bool screen_buffer_static;	/* the boot console's cells: never freed */
	unsigned screen_buffer_size;
	unsigned char mode;
	unsigned char attr;
	unsigned char default_color;
	unsigned char color;
	unsigned char saved_color;
	unsigned char underline_color;
	unsigned char italic_color;
	unsigned char half_color;
	unsigned cursor_type;
	unsigned short pointer_xor_mask;
	unsigned short default_pointer_xor_mask;
	unsigned x, y;
	unsigned saved_x, saved_y;
	unsigned long pos;
	unsigned short glyph_bit8_mask;
	console_font font;
	unsigned short erase_char;
	unsigned state;
	unsigned param_count;
	unsigned params[NPAR];
	tty_struct *tty;
	vt_mode switch_mode;
	pid *switch_owner;
	int switch_target;
	// First group.
	unsigned charset : 1, saved_charset : 1, display_controls : 1, force_high_bit : 1, reverse_screen : 1,
		origin_mode : 1, autowrap : 1, cursor_visible : 1;
	// Second group.
	unsigned insert_mode : 1, wide_mode : 1, intensity : 2, italic : 1, underline : 1, blink : 1, reverse : 1;
	// Third group.
	unsigned s_intensity : 2, s_italic : 1, s_underline : 1, s_blink : 1, s_reverse : 1, question_mark : 1,
		wrap_pending : 1;
	// Fourth group.
	unsigned can_do_color : 1, mouse_report_mode : 2, utf8_mode : 1;
	unsigned char utf8_remaining;
	int utf8_code;
	u32 tab_stops[8];
	unsigned char palette[48];
	const unsigned short *translate;
	unsigned char g0_charset, g1_charset, saved_g0, saved_g1;
	unsigned resize_from_user;
	unsigned bell_hz;
	unsigned bell_ticks;
	vc_data **display_fg;
	void *unimap;
	void **unimap_slot;
};

__BEGIN_C
extern vc_data *vc_cons_data[MAX_NR_CONSOLES];
extern int fg_console, last_console, want_console;
extern vc_data *master_display_fg;
extern int console_blanked;
extern const con_driver_ops *conswitchp;
// The VGA text console and the console that draws nothing.
extern const con_driver_ops vga_con, dummy_con;
extern const unsigned char color_table[16];
extern unsigned char default_red[16], default_grn[16], default_blu[16];
extern int default_utf8;
// Foreground colours of underlined and italic text on new consoles.
extern int default_underline_color, default_italic_color;
extern tty_driver *console_driver;
struct file_operations;
void vty_init(const file_operations *console_fops);

static inline bool con_is_visible(const vc_data *vc)
{
	return *vc->display_fg == vc;
}

// Screen primitives (vt_screen.cc); all run under the console mutex.
void gotoxy(vc_data *vc, int x, int y);
void gotoxay(vc_data *vc, int x, int y);
void update_attr(vc_data *vc);
void set_origin(vc_data *vc);
void scrup(vc_data *vc, unsigned top, unsigned bottom, unsigned nr);
void scrdown(vc_data *vc, unsigned top, unsigned bottom, unsigned nr);
void vc_lf(vc_data *vc);
void vc_ri(vc_data *vc);
void vc_cr(vc_data *vc);
void vc_bs(vc_data *vc);
void vc_tab(vc_data *vc);
void csi_J(vc_data *vc, unsigned mode);
void csi_K(vc_data *vc, unsigned mode);
void csi_X(vc_data *vc, unsigned n);
void insert_char(vc_data *vc, unsigned n);
void delete_char(vc_data *vc, unsigned n);
void insert_line(vc_data *vc, unsigned n);
void delete_line(vc_data *vc, unsigned n);
void save_cur(vc_data *vc);
void restore_cur(vc_data *vc);
void do_update_region(vc_data *vc, unsigned long start, int count);
void update_region(vc_data *vc, unsigned long start, int count);
void invert_screen(vc_data *vc, int offset, int count, int viewed);
void set_cursor(vc_data *vc);
void hide_cursor(vc_data *vc);
void reset_palette(vc_data *vc);
void set_palette(vc_data *vc);
[[nodiscard]] int con_set_cmap(const unsigned char *arg);
[[nodiscard]] int con_get_cmap(unsigned char *arg);
void vc_init(vc_data *vc, unsigned rows, unsigned cols, int do_clear);
void visual_init(vc_data *vc, int num, int init);
[[nodiscard]] int vc_resize(vc_data *vc, unsigned cols, unsigned rows);
[[nodiscard]] int vc_do_resize(tty_struct *tty, vc_data *vc, unsigned cols, unsigned rows);
u16 screen_glyph(vc_data *vc, int offset);
u16 *screen_pos(vc_data *vc, int w_offset, int viewed);
u16 vcs_scr_readw(vc_data *vc, const u16 *org);
void vcs_scr_writew(vc_data *vc, u16 val, u16 *org);
void getconsxy(vc_data *vc, unsigned char *p);
void putconsxy(vc_data *vc, unsigned char *p);
void vc_notify(vc_data *vc, unsigned long code, unsigned c);
// True when a notifier asked to drop the character.
bool vc_notify_prewrite(vc_data *vc, unsigned c);

// The terminal emulator (vt_emul.cc).
void reset_terminal(vc_data *vc, int do_clear);
// Feeds count bytes to vc's emulator, the console mutex held; the bytes
// consumed.
int vc_emulate(vc_data *vc, tty_struct *tty, const unsigned char *buf, int count);
int do_con_write(tty_struct *tty, const unsigned char *buf, int count);
// Answers "ESC [ M" with the button and the 0-based cell as typed input.
void mouse_report(tty_struct *tty, int butt, int mrx, int mry);
int mouse_reporting(void);
// Marks (or unmarks) the pointer cell at cell offset; -1 removes the mark.
void complement_pos(vc_data *vc, int offset);

// What the screen layer asks of the rest of the console system: the
// keyboard, the switching and blanking code and the tty layer. The console
// system (vt.cc, keyboard.cc) provides them; host tests provide their own.
void respond_string(const char *p, tty_struct *tty);
void vt_kbd_mode_flag(vc_data *vc, int flag, int on);
int vt_kbd_newline_mode(vc_data *vc);
void vt_kbd_reset(vc_data *vc);
void vt_kbd_reset_mode(vc_data *vc);
void vt_kbd_set_led_state(vc_data *vc, int leds);
void vt_bell(unsigned hz, unsigned ticks);
void vt_clear_selection_of(vc_data *vc);
void vt_clear_selection(void);
void vt_set_blank_interval(unsigned minutes);
void vt_set_vesa_off_interval(unsigned minutes);
void vt_poke_unblank(void);
// Unblanks even after a blank that ignores pokes.
void unblank_screen(void);
void redraw_screen(vc_data *vc, int is_switch);
// Text mode, automatic switching, the default palette.
void reset_vc(vc_data *vc);
// Wakes the waiters on any of the events (VT_EVENT_*); consoles are 0-based.
void vt_event_post(unsigned event, unsigned old, unsigned new_console);
[[nodiscard]] int set_console(int nr);

// The console driver registry (vt_driver.cc); each takes the console mutex.
[[nodiscard]] int register_con_driver(const con_driver_ops *csw, int first, int last);
[[nodiscard]] int unregister_con_driver(const con_driver_ops *csw);
[[nodiscard]] int take_over_console(const con_driver_ops *csw, int first, int last, int deflt);
void give_up_console(const con_driver_ops *csw);
[[nodiscard]] int bind_con_driver(const con_driver_ops *csw, int first, int last, int deflt);
[[nodiscard]] int unbind_con_driver(const con_driver_ops *csw, int first, int last, int deflt);
bool con_is_bound(const con_driver_ops *csw);
void vt_register_boot_driver(const con_driver_ops *csw, const char *desc);
// Every one of the screen's cells from p keeps its glyph and takes the
// erase character's colours: what is left after a change between colour
// and mono.
void vc_reset_attributes(vc_data *vc, u16 *p);
void vtconsole_class_init(void);
// 0 or -errno; op's sizes are updated for a get.
[[nodiscard]] int con_font_op(vc_data *vc, console_font_op *op);
struct notifier_block;
int fb_register_client(notifier_block *nb);
int fb_unregister_client(notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);

// Keyboard mode flags the emulator sets.
#define VT_KBD_CKMODE 1
#define VT_KBD_APPKEY 2
#define VT_KBD_REPEAT 3
#define VT_KBD_LNM 4
__END_C
