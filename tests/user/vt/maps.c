// The console's tables from a user program: key map entries and maps made
// and removed, function strings (in place and in a grown buffer), the
// accent table, the unicode map (loaded on one console only, read back,
// restored), the screen map, selecting text and pasting it back as input,
// and blanking on request (and, booted with consoleblank=1, by the timer).
#include "vt.h"
#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/signal_abi.h"
#include "vorix/termios.h"
#include "vorix/vt.h"

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_ioctl(long fd, unsigned long cmd, long arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }
static long sys_lseek(long fd, long off, int whence) { return vt_syscall3(__NR_lseek, fd, off, whence); }

static long slen(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static void put(long fd, const char *s) { sys_write(fd, s, slen(s)); }

static int eq(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static void nap_ms(long ms)
{
	struct {
		long s, ns;
	} ts = {ms / 1000, (ms % 1000) * 1000000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
}

// The cell (glyph, attribute) at row r, column c of console 1.
static int vcsa_cell(int r, int c, unsigned char *cell)
{
	long fd = sys_open("/dev/vcsa1", O_RDONLY);
	if (fd < 0)
		return (int)fd;
	long off = 4 + 2 * (r * 80 + c);
	long got = sys_lseek(fd, off, 0) == off ? sys_read(fd, cell, 2) : -1;
	sys_close(fd);
	return (int)got;
}

// Whatever arrives on the tty within a short while (non-canonical, no echo).
static long drain(long fd, char *buf, long size)
{
	long n = 0, r;
	while (n < size && (r = sys_read(fd, buf + n, size - n)) > 0)
		n += r;
	return n;
}

static long select_text(long fd, int xs, int ys, int xe, int ye, int mode)
{
	struct {
		char pad;
		char sub;
		struct tiocl_selection sel;
	} __attribute__((packed)) req = {0, TIOCL_SETSEL, {(unsigned short)xs, (unsigned short)ys, (unsigned short)xe,
							   (unsigned short)ye, (unsigned short)mode}};
	return sys_ioctl(fd, TIOCVORIX, (long)&req.sub);
}

struct paste_case {
	const char *name;
	int xs, ys, xe, ye, mode;
	const char *want;
};

static void keymaps(long t1)
{
	struct kbentry e = {0, 30, 0};
	vt_expect_ret("KDGKBENT plain a", sys_ioctl(t1, KDGKBENT, (long)&e), 0);
	vt_result("plain a is a letter", e.kb_value == 0x0b61, "%x", e.kb_value);
	struct kbentry z = {0, 30, 0x007a};
	vt_expect_ret("KDSKBENT a as z", sys_ioctl(t1, KDSKBENT, (long)&z), 0);
	e.kb_value = 0;
	sys_ioctl(t1, KDGKBENT, (long)&e);
	vt_result("a reads back as z", e.kb_value == 0x007a, "%x", e.kb_value);
	struct kbentry back = {0, 30, 0x0b61};
	vt_expect_ret("KDSKBENT a back", sys_ioctl(t1, KDSKBENT, (long)&back), 0);

	// A map made by the request, then removed.
	struct kbentry n = {3, 5, 0x0041};
	vt_expect_ret("KDSKBENT makes map 3", sys_ioctl(t1, KDSKBENT, (long)&n), 0);
	struct kbentry m0 = {3, 0, 0};
	sys_ioctl(t1, KDGKBENT, (long)&m0);
	vt_result("map 3 slot 0 holds the allocated marker", m0.kb_value == K_ALLOCATED, "%x", m0.kb_value);
	struct kbentry m5 = {3, 5, 0};
	sys_ioctl(t1, KDGKBENT, (long)&m5);
	vt_result("map 3 key 5", m5.kb_value == 0x0041, "%x", m5.kb_value);
	struct kbentry rm = {3, 0, (unsigned short)K_NOSUCHMAP};
	vt_expect_ret("KDSKBENT removes map 3", sys_ioctl(t1, KDSKBENT, (long)&rm), 0);
	m5.kb_value = 0;
	sys_ioctl(t1, KDGKBENT, (long)&m5);
	vt_result("map 3 gone", m5.kb_value == K_HOLE, "%x", m5.kb_value);
	struct kbentry plain_rm = {0, 0, (unsigned short)K_NOSUCHMAP};
	vt_expect_ret("the plain map is never removed", sys_ioctl(t1, KDSKBENT, (long)&plain_rm), 0);
	e.kb_value = 0;
	sys_ioctl(t1, KDGKBENT, (long)&e);
	vt_result("plain map still there", e.kb_value == 0x0b61, "%x", e.kb_value);

	// A value beyond its type's range is refused; a type past the known
	// ones is a character, taken only in Unicode mode.
	static const struct {
		const char *name;
		unsigned short v;
	} bad[] = {{"KDSKBENT dead key 6", 0x0406},
		   {"KDSKBENT special 20", 0x0214},
		   {"KDSKBENT shift 9", 0x0709},
		   {"KDSKBENT typed digit 26", 0x091a},
		   {"KDSKBENT braille 11", 0x0e0b}};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		struct kbentry b = {0, 120, bad[i].v};
		vt_expect_ret(bad[i].name, sys_ioctl(t1, KDSKBENT, (long)&b), -EINVAL);
	}
	int kbmode = K_UNICODE;
	sys_ioctl(t1, KDGKBMODE, (long)&kbmode);
	struct kbentry uc = {0, 120, 0x2fac};
	vt_expect_ret("KDSKBMODE translated", sys_ioctl(t1, KDSKBMODE, K_XLATE), 0);
	vt_expect_ret("KDSKBENT character outside Unicode mode", sys_ioctl(t1, KDSKBENT, (long)&uc), -EINVAL);
	vt_expect_ret("KDSKBMODE Unicode", sys_ioctl(t1, KDSKBMODE, K_UNICODE), 0);
	vt_expect_ret("KDSKBENT character in Unicode mode", sys_ioctl(t1, KDSKBENT, (long)&uc), 0);
	struct kbentry hole = {0, 120, K_HOLE};
	vt_expect_ret("KDSKBENT key 120 back", sys_ioctl(t1, KDSKBENT, (long)&hole), 0);
	sys_ioctl(t1, KDSKBMODE, kbmode);

	// Function strings: in place, then one long enough to grow the buffer.
	static struct kbsentry s;
	s.kb_func = 5;
	for (int i = 0; i < 6; i++)
		s.kb_string[i] = (unsigned char)"hello"[i];
	vt_expect_ret("KDSKBSENT F6 in place", sys_ioctl(t1, KDSKBSENT, (long)&s), 0);
	static struct kbsentry g;
	g.kb_func = 5;
	sys_ioctl(t1, KDGKBSENT, (long)&g);
	vt_result("F6 string", eq((char *)g.kb_string, "hello", 6), "%s", (char *)g.kb_string);
	g.kb_func = 6;
	sys_ioctl(t1, KDGKBSENT, (long)&g);
	vt_result("F7 string kept", eq((char *)g.kb_string, "\033[18~", 6), "%s", (char *)g.kb_string + 1);
	s.kb_func = 2;
	for (int i = 0; i < 400; i++)
		s.kb_string[i] = (unsigned char)('a' + i % 26);
	s.kb_string[400] = 0;
	vt_expect_ret("KDSKBSENT long string", sys_ioctl(t1, KDSKBSENT, (long)&s), 0);
	g.kb_func = 2;
	sys_ioctl(t1, KDGKBSENT, (long)&g);
	vt_result("long string reads back", eq((char *)g.kb_string, (char *)s.kb_string, 401), "%c", g.kb_string[0]);
	g.kb_func = 6;
	sys_ioctl(t1, KDGKBSENT, (long)&g);
	vt_result("F7 kept after growing", eq((char *)g.kb_string, "\033[18~", 6), "%s", (char *)g.kb_string + 1);
	g.kb_func = 5;
	sys_ioctl(t1, KDGKBSENT, (long)&g);
	vt_result("F6 kept after growing", eq((char *)g.kb_string, "hello", 6), "%s", (char *)g.kb_string);

	// Accent table.
	static struct kbdiacrs d;
	vt_expect_ret("KDGKBDIACR", sys_ioctl(t1, KDGKBDIACR, (long)&d), 0);
	vt_result("68 accents, grave A first", d.kb_cnt == 68 && d.kbdiacr[0].diacr == '`' && d.kbdiacr[0].base == 'A' &&
						     d.kbdiacr[0].result == 0xc0,
		  "%u %c %c %x", d.kb_cnt, d.kbdiacr[0].diacr, d.kbdiacr[0].base, d.kbdiacr[0].result);
	static struct kbdiacrsuc du;
	vt_expect_ret("KDGKBDIACRUC", sys_ioctl(t1, KDGKBDIACRUC, (long)&du), 0);
	vt_result("Unicode accents", du.kb_cnt == 68 && du.kbdiacruc[5].result == 0xe2, "%u %x", du.kb_cnt,
		  du.kbdiacruc[5].result);
	d.kb_cnt = 256;
	vt_expect_ret("KDSKBDIACR 256 entries", sys_ioctl(t1, KDSKBDIACR, (long)&d), -EINVAL);
	d.kb_cnt = 68;
	vt_expect_ret("KDSKBDIACR back", sys_ioctl(t1, KDSKBDIACR, (long)&d), 0);
	// Key codes and repeat come from the PS/2 keyboard.
	struct kbkeycode kc = {0x10, 0};
	vt_expect_ret("KDGETKEYCODE", sys_ioctl(t1, KDGETKEYCODE, (long)&kc), 0);
	vt_result("scan code 0x10 is key 16", kc.keycode == 16, "%u", kc.keycode);
	struct kbkeycode set = {0x10, 17};
	vt_expect_ret("KDSETKEYCODE", sys_ioctl(t1, KDSETKEYCODE, (long)&set), 0);
	kc.keycode = 0;
	sys_ioctl(t1, KDGETKEYCODE, (long)&kc);
	vt_result("scan code 0x10 now key 17", kc.keycode == 17, "%u", kc.keycode);
	set.keycode = 16;
	sys_ioctl(t1, KDSETKEYCODE, (long)&set);
	struct kbd_repeat rep = {-1, -1};
	vt_expect_ret("KDKBDREP reads", sys_ioctl(t1, KDKBDREP, (long)&rep), 0);
	vt_result("repeat in effect", rep.delay > 0 && rep.period > 0, "%d %d", rep.delay, rep.period);
	vt_expect_ret("KDSIGACCEPT SIGKILL", sys_ioctl(t1, KDSIGACCEPT, 9), -EINVAL);
	vt_expect_ret("KDSIGACCEPT 65", sys_ioctl(t1, KDSIGACCEPT, 65), -EINVAL);
}

static struct unipair saved[1024];

static void unimaps(long t1, long t2)
{
	struct unimapdesc ud = {0, saved};
	vt_expect_ret("GIO_UNIMAP without room", sys_ioctl(t1, GIO_UNIMAP, (long)&ud), -ENOMEM);
	unsigned total = ud.entry_ct;
	vt_result("default map has 303 pairs", total == 303, "%u", total);
	ud.entry_ct = 1024;
	vt_expect_ret("GIO_UNIMAP", sys_ioctl(t1, GIO_UNIMAP, (long)&ud), 0);
	int found = 0;
	for (unsigned i = 0; i < ud.entry_ct; i++)
		if (saved[i].unicode == 0xe9 && saved[i].fontpos == 0x82)
			found = 1;
	vt_result("e acute is glyph 0x82", found, "%u pairs", ud.entry_ct);
	struct unimapdesc bad = {4, (struct unipair *)0xffff800000000000ul};
	vt_expect_ret("GIO_UNIMAP to a bad address", sys_ioctl(t1, GIO_UNIMAP, (long)&bad), -EFAULT);

	// The smiley: glyph 1 by default; glyph 2 once tty1's map says so.
	put(t1, "\033[H\033[2J\342\230\272");
	unsigned char cell[2] = {0};
	vcsa_cell(0, 0, cell);
	vt_result("smiley drawn with glyph 1", cell[0] == 1, "%x", cell[0]);
	struct unipair p = {0x263a, 2};
	struct unimapdesc one = {1, &p};
	vt_expect_ret("PIO_UNIMAP", sys_ioctl(t1, PIO_UNIMAP, (long)&one), 0);
	put(t1, "\r\342\230\272");
	vcsa_cell(0, 0, cell);
	vt_result("smiley now glyph 2", cell[0] == 2, "%x", cell[0]);
	static struct unipair other[1024];
	struct unimapdesc od = {1024, other};
	sys_ioctl(t2, GIO_UNIMAP, (long)&od);
	int changed = 0;
	for (unsigned i = 0; i < od.entry_ct; i++)
		if (other[i].unicode == 0x263a && other[i].fontpos != 1)
			changed = 1;
	vt_result("tty2's shared map unchanged", od.entry_ct == total && !changed, "%u", od.entry_ct);

	// Cleared, a code point outside ASCII has no glyph: shown as an inverted '?'.
	struct unimapinit ui = {0, 0, 0};
	vt_expect_ret("PIO_UNIMAPCLR", sys_ioctl(t1, PIO_UNIMAPCLR, (long)&ui), 0);
	ud.entry_ct = 0;
	vt_expect_ret("cleared map is empty", sys_ioctl(t1, GIO_UNIMAP, (long)&ud), 0);
	vt_result("no pairs", ud.entry_ct == 0, "%u", ud.entry_ct);
	put(t1, "\r\303\251");
	vcsa_cell(0, 0, cell);
	vt_result("e acute without a map", cell[0] == '?' && cell[1] == 0x70, "%x %x", cell[0], cell[1]);
	ud.entry_ct = (unsigned short)total;
	vt_expect_ret("PIO_UNIMAP restores", sys_ioctl(t1, PIO_UNIMAP, (long)&ud), 0);
	put(t1, "\r\303\251");
	vcsa_cell(0, 0, cell);
	vt_result("e acute again", cell[0] == 0x82, "%x", cell[0]);

	// The user table: a byte that names a font position directly.
	unsigned char scrn[256];
	for (int i = 0; i < 256; i++)
		scrn[i] = (unsigned char)i;
	scrn['x'] = 3;
	vt_expect_ret("PIO_SCRNMAP", sys_ioctl(t1, PIO_SCRNMAP, (long)scrn), 0);
	unsigned short uni[256];
	vt_expect_ret("GIO_UNISCRNMAP", sys_ioctl(t1, GIO_UNISCRNMAP, (long)uni), 0);
	vt_result("user table holds direct-to-font codes", uni['x'] == 0xf003 && uni['A'] == 0xf041, "%x %x", uni['x'],
		  uni['A']);
	put(t1, "\r\033%@\033(Kx\033(B\033%G");
	vcsa_cell(0, 0, cell);
	vt_result("x through the user table is glyph 3", cell[0] == 3, "%x", cell[0]);
	unsigned char back[256];
	vt_expect_ret("GIO_SCRNMAP", sys_ioctl(t1, GIO_SCRNMAP, (long)back), 0);
	vt_result("screen map reads back", back['x'] == 3 && back['A'] == 'A', "%x %x", back['x'], back['A']);
	vt_expect_ret("PIO_SCRNMAP from a bad address", sys_ioctl(t1, PIO_SCRNMAP, 8), -EFAULT);
}

// The default colour map: the boot palette, a new one read back, a set from
// a bad address refused, and the boot palette restored.
static void colour_map(long t1, long t2)
{
	unsigned char boot[48], mine[48], back[48];
	vt_expect_ret("GIO_CMAP", sys_ioctl(t1, GIO_CMAP, (long)boot), 0);
	vt_result("boot palette", boot[3] == 0xaa && boot[4] == 0 && boot[45] == 0xff && boot[20] == 0xaa,
		  "%x %x %x %x", boot[3], boot[4], boot[45], boot[20]);
	for (int i = 0; i < 48; i++)
		mine[i] = (unsigned char)(i * 5 + 1);
	vt_expect_ret("PIO_CMAP", sys_ioctl(t1, PIO_CMAP, (long)mine), 0);
	// The map is shared by all consoles.
	vt_expect_ret("GIO_CMAP on tty2", sys_ioctl(t2, GIO_CMAP, (long)back), 0);
	vt_result("colour map reads back", eq((const char *)back, (const char *)mine, 48), "%x %x", back[0], back[47]);
	vt_expect_ret("PIO_CMAP from a bad address", sys_ioctl(t1, PIO_CMAP, 8), -EFAULT);
	vt_expect_ret("GIO_CMAP to a bad address", sys_ioctl(t1, GIO_CMAP, 8), -EFAULT);
	vt_expect_ret("PIO_CMAP of the boot palette", sys_ioctl(t1, PIO_CMAP, (long)boot), 0);
	sys_ioctl(t1, GIO_CMAP, (long)back);
	vt_result("boot palette restored", eq((const char *)back, (const char *)boot, 48), "%x", back[3]);
}

static void selections(long t1)
{
	struct termios t;
	sys_ioctl(t1, TCGETS, (long)&t);
	t.c_lflag &= ~(ICANON | ECHO);
	t.c_iflag &= ~ICRNL;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 2;
	sys_ioctl(t1, TCSETS, (long)&t);
	put(t1, "\033[H\033[2Jalpha beta   gamma\r\nsecond line   \r\n");
	static const struct paste_case cases[] = {
		{"characters", 1, 1, 5, 1, TIOCL_SELCHAR, "alpha"},
		{"characters backwards", 5, 1, 1, 1, TIOCL_SELCHAR, "alpha"},
		{"word", 8, 1, 8, 1, TIOCL_SELWORD, "beta"},
		{"word on spaces", 12, 1, 12, 1, TIOCL_SELWORD, "   "},
		{"line ending in spaces", 3, 2, 3, 2, TIOCL_SELLINE, "second line\r"},
		{"to the end of the row", 14, 1, 30, 1, TIOCL_SELCHAR, "gamma\r"},
		{"past the screen", 1, 2, 999, 2, TIOCL_SELCHAR, "second line\r"},
	};
	char buf[64];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct paste_case *c = &cases[i];
		long r = select_text(t1, c->xs, c->ys, c->xe, c->ye, c->mode);
		char sub = TIOCL_PASTESEL;
		long pr = sys_ioctl(t1, TIOCVORIX, (long)&sub);
		long n = drain(t1, buf, sizeof(buf));
		long want = slen(c->want);
		vt_result(c->name, r == 0 && pr == 0 && n == want && eq(buf, c->want, want), "set %ld paste %ld got %ld bytes",
			  r, pr, n);
	}
	vt_expect_ret("selection mode 9", select_text(t1, 1, 1, 2, 1, 9), -EINVAL);
	// With mouse reporting on, a report request answers as typed input.
	put(t1, "\033[?1000h");
	char msub = TIOCL_GETMOUSEREPORTING;
	vt_expect_ret("mouse reporting mode", (sys_ioctl(t1, TIOCVORIX, (long)&msub), msub), 2);
	vt_expect_ret("mouse report", select_text(t1, 5, 3, 5, 3, TIOCL_SELMOUSEREPORT | 1), 0);
	long mn = drain(t1, buf, sizeof(buf));
	vt_result("report bytes", mn == 6 && eq(buf, "\033[M!%#", 6), "%ld", mn);
	put(t1, "\033[?1000l");
	vt_expect_ret("selection cleared", select_text(t1, 1, 1, 1, 1, TIOCL_SELCLEAR), 0);
	vt_expect_ret("pointer only", select_text(t1, 3, 3, 3, 3, TIOCL_SELPOINTER), 0);
	unsigned char cell[2];
	vcsa_cell(0, 0, cell);
	// Highlighting swaps the colours of the selected cells.
	select_text(t1, 1, 1, 5, 1, TIOCL_SELCHAR);
	vcsa_cell(0, 0, cell);
	vt_result("selected cell inverted", cell[0] == 'a' && cell[1] == 0x70, "%c %x", cell[0], cell[1]);
	select_text(t1, 1, 1, 1, 1, TIOCL_SELCLEAR);
	vcsa_cell(0, 0, cell);
	vt_result("cleared cell back", cell[1] == 0x07, "%x", cell[1]);
	// A word-character table with only 'a': "alpha" is no longer one word.
	struct {
		char sub;
		char pad[3];
		unsigned lut[8];
	} lut = {TIOCL_SELLOADLUT, {0}, {0, 0, 0, 1u << ('a' - 96)}};
	vt_expect_ret("TIOCL_SELLOADLUT", sys_ioctl(t1, TIOCVORIX, (long)&lut.sub), 0);
	select_text(t1, 1, 1, 1, 1, TIOCL_SELWORD);
	char sub = TIOCL_PASTESEL;
	sys_ioctl(t1, TIOCVORIX, (long)&sub);
	long n = drain(t1, buf, sizeof(buf));
	vt_result("word of a's only", n == 1 && buf[0] == 'a', "%ld", n);
	// A switch takes the selection away with the old console's cursor; the
	// console can then go, and selecting goes on on the new one.
	vt_expect_ret("VT_ACTIVATE 3", sys_ioctl(t1, VT_ACTIVATE, 3), 0);
	vt_expect_ret("VT_WAITACTIVE 3", sys_ioctl(t1, VT_WAITACTIVE, 3), 0);
	vt_expect_ret("select on tty3", select_text(t1, 1, 1, 3, 1, TIOCL_SELCHAR), 0);
	vt_expect_ret("VT_ACTIVATE 1", sys_ioctl(t1, VT_ACTIVATE, 1), 0);
	vt_expect_ret("VT_WAITACTIVE 1", sys_ioctl(t1, VT_WAITACTIVE, 1), 0);
	vt_expect_ret("VT_DISALLOCATE tty3", sys_ioctl(t1, VT_DISALLOCATE, 3), 0);
	vt_expect_ret("select on tty1 after tty3 went", select_text(t1, 1, 1, 3, 1, TIOCL_SELCHAR), 0);
	vt_expect_ret("clear on tty1", select_text(t1, 1, 1, 1, 1, TIOCL_SELCLEAR), 0);
	unsigned defaults[8] = {0, 0x03ff0000, 0x87fffffe, 0x07fffffe, 0, 0, 0xff7fffff, 0xff7fffff};
	for (int i = 0; i < 8; i++)
		lut.lut[i] = defaults[i];
	sys_ioctl(t1, TIOCVORIX, (long)&lut.sub);
}

// The boot driver in class vtconsole: built in, bound, not unbindable.
// The glyphs in the adapter's font memory: read, one changed and read
// back, a lower glyph height giving more rows, and the boot font again.
static void fonts(long t1)
{
	static unsigned char boot[32 * 512], mine[32 * 512], back[32 * 512];
	struct console_font_op op = {KD_FONT_OP_GET, 0, 8, 32, 512, boot};
	vt_expect_ret("KDFONTOP get the glyphs", sys_ioctl(t1, KDFONTOP, (long)&op), 0);
	int blank = 1;
	for (int i = 0; i < 16; i++)
		blank &= boot[32 * 'A' + i] == 0;
	vt_result("the boot font draws A", !blank, "%d", blank);
	for (int i = 0; i < 32 * 256; i++)
		mine[i] = boot[i];
	for (int i = 0; i < 16; i++)
		mine[32 * 'A' + i] = (unsigned char)(0x81 + i);
	struct console_font_op set = {KD_FONT_OP_SET, 0, 8, 16, 256, mine};
	vt_expect_ret("KDFONTOP set a changed A", sys_ioctl(t1, KDFONTOP, (long)&set), 0);
	op.data = back;
	vt_expect_ret("KDFONTOP get again", sys_ioctl(t1, KDFONTOP, (long)&op), 0);
	vt_result("the changed A reads back", eq((const char *)back + 32 * 'A', (const char *)mine + 32 * 'A', 16), "%x",
		  back[32 * 'A']);
	set.charcount = 300;
	vt_expect_ret("KDFONTOP set 300 glyphs", sys_ioctl(t1, KDFONTOP, (long)&set), -EINVAL);
	set.charcount = 256;
	set.height = 8;
	vt_expect_ret("KDFONTOP set 8 lines high", sys_ioctl(t1, KDFONTOP, (long)&set), 0);
	struct winsize ws;
	sys_ioctl(t1, TIOCGWINSZ, (long)&ws);
	vt_result("8-line glyphs give 50 rows", ws.ws_col == 80 && ws.ws_row == 50, "%ux%u", ws.ws_col, ws.ws_row);
	set.height = 16;
	set.data = boot;
	vt_expect_ret("KDFONTOP set the boot font", sys_ioctl(t1, KDFONTOP, (long)&set), 0);
	sys_ioctl(t1, TIOCGWINSZ, (long)&ws);
	vt_result("25 rows again", ws.ws_col == 80 && ws.ws_row == 25, "%ux%u", ws.ws_col, ws.ws_row);
	set.height = 0;
	vt_expect_ret("KDFONTOP set with no height", sys_ioctl(t1, KDFONTOP, (long)&set), -EINVAL);

	// The old requests: a height of 0 asks for any on a get and is found
	// from the glyphs' lowest drawn row on a set.
	struct consolefontdesc d = {256, 0, (char *)back};
	vt_expect_ret("GIO_FONTX with no height", sys_ioctl(t1, GIO_FONTX, (long)&d), 0);
	vt_result("GIO_FONTX gives 16 lines", d.charheight == 16 && d.charcount == 256, "%u %u", d.charheight,
		  d.charcount);
	for (int i = 0; i < 32 * 256; i++)
		mine[i] = i % 32 < 8 ? boot[i] : 0;
	mine[32 * 'A' + 7] = 0xff;
	d = (struct consolefontdesc){256, 0, (char *)mine};
	vt_expect_ret("PIO_FONTX with no height", sys_ioctl(t1, PIO_FONTX, (long)&d), 0);
	sys_ioctl(t1, TIOCGWINSZ, (long)&ws);
	vt_result("glyphs drawn in 8 rows give 50 rows", ws.ws_col == 80 && ws.ws_row == 50, "%ux%u", ws.ws_col,
		  ws.ws_row);
	d = (struct consolefontdesc){256, 16, (char *)boot};
	vt_expect_ret("PIO_FONTX the boot font", sys_ioctl(t1, PIO_FONTX, (long)&d), 0);
	sys_ioctl(t1, TIOCGWINSZ, (long)&ws);
	vt_result("25 rows after PIO_FONTX", ws.ws_col == 80 && ws.ws_row == 25, "%ux%u", ws.ws_col, ws.ws_row);
}

static void drivers(long t1)
{
	vt_syscall2(__NR_mkdir, "/sys", 0555);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	char buf[128];
	long n = vt_read_file("/sys/class/vtconsole/vtcon0/name", buf, sizeof(buf));
	vt_result("vtcon0 is the built-in VGA driver", n > 4 && eq(buf, "(S) VGA", 7) && buf[n - 1] == '\n', "%s", buf);
	n = vt_read_file("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf));
	vt_result("vtcon0 bound", n == 2 && eq(buf, "1\n", 2), "%ld", n);
	vt_expect_ret("unbinding a built-in driver is ignored", vt_write_file("/sys/class/vtconsole/vtcon0/bind", "0"), 1);
	n = vt_read_file("/sys/class/vtconsole/vtcon0/bind", buf, sizeof(buf));
	vt_result("vtcon0 still bound", n == 2 && eq(buf, "1\n", 2), "%ld", n);
	vt_expect_ret("no second driver", sys_open("/sys/class/vtconsole/vtcon1/name", O_RDONLY), -ENOENT);
	struct console_font_op op = {KD_FONT_OP_GET, 0, 32, 32, 512, 0};
	vt_expect_ret("KDFONTOP get the size", sys_ioctl(t1, KDFONTOP, (long)&op), 0);
	vt_result("the boot font is 8x16, 256 glyphs", op.width == 8 && op.height == 16 && op.charcount == 256,
		  "%ux%u %u", op.width, op.height, op.charcount);
	fonts(t1);
	op.op = 9;
	vt_expect_ret("KDFONTOP unknown op", sys_ioctl(t1, KDFONTOP, (long)&op), -ENOSYS);
	op.op = KD_FONT_OP_SET;
	op.width = 40;
	op.data = (unsigned char *)buf;
	vt_expect_ret("KDFONTOP set too wide", sys_ioctl(t1, KDFONTOP, (long)&op), -EINVAL);
}

// Switching to a console in graphics mode blanks the text screen; back in
// text mode it comes back.
static void graphics_switch(long t1, long t2)
{
	char sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("KDSETMODE graphics on tty2 in the background", sys_ioctl(t2, KDSETMODE, KD_GRAPHICS), 0);
	vt_expect_ret("not blanked yet", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	vt_expect_ret("VT_ACTIVATE 2", sys_ioctl(t1, VT_ACTIVATE, 2), 0);
	vt_expect_ret("VT_WAITACTIVE 2", sys_ioctl(t1, VT_WAITACTIVE, 2), 0);
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("blanked for graphics", sys_ioctl(t1, TIOCVORIX, (long)&sub), 2);
	vt_expect_ret("VT_ACTIVATE away from graphics is refused quietly", sys_ioctl(t1, VT_ACTIVATE, 1), 0);
	sub = TIOCL_GETFGCONSOLE;
	vt_expect_ret("still on tty2", sys_ioctl(t1, TIOCVORIX, (long)&sub), 1);
	vt_expect_ret("KDSETMODE text on tty2", sys_ioctl(t2, KDSETMODE, KD_TEXT), 0);
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("text again", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	vt_expect_ret("VT_ACTIVATE 1", sys_ioctl(t1, VT_ACTIVATE, 1), 0);
	vt_expect_ret("VT_WAITACTIVE 1", sys_ioctl(t1, VT_WAITACTIVE, 1), 0);
}

static void sizes_and_ports(long t1)
{
	struct {
		const char *name;
		struct vt_consize sz;
		long want;
	} cases[] = {
		{"VT_RESIZEX consistent", {25, 80, 400, 16, 0, 0}, 0},
		{"VT_RESIZEX rows computed", {0, 80, 400, 16, 720, 9}, 0},
		{"VT_RESIZEX rows disagree", {30, 80, 400, 16, 0, 0}, -EINVAL},
		{"VT_RESIZEX columns disagree", {25, 81, 400, 16, 720, 9}, -EINVAL},
		{"VT_RESIZEX character lines above 32", {0, 0, 400, 40, 0, 0}, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name, sys_ioctl(t1, VT_RESIZEX, (long)&cases[i].sz), cases[i].want);
	struct winsize ws;
	sys_ioctl(t1, TIOCGWINSZ, (long)&ws);
	vt_result("still 80x25", ws.ws_col == 80 && ws.ws_row == 25, "%ux%u", ws.ws_col, ws.ws_row);
	vt_expect_ret("KDADDIO outside the video ports", sys_ioctl(t1, KDADDIO, 0x80), -EINVAL);
	vt_expect_ret("KDADDIO a video port", sys_ioctl(t1, KDADDIO, 0x3d4), 0);
	vt_expect_ret("KDDELIO", sys_ioctl(t1, KDDELIO, 0x3d4), 0);
	vt_expect_ret("KDENABIO", sys_ioctl(t1, KDENABIO, 0), 0);
	vt_expect_ret("KDDISABIO", sys_ioctl(t1, KDDISABIO, 0), 0);
	static unsigned char font[256 * 32];
	vt_expect_ret("GIO_FONT", sys_ioctl(t1, GIO_FONT, (long)font), 0);
	int blank = 1;
	for (int i = 0; i < 16; i++)
		blank &= font[32 * 'A' + i] == 0;
	vt_result("GIO_FONT draws A", !blank, "%d", blank);
}

static int timer_run(void)
{
	char cmdline[512];
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long n = vt_read_file("/proc/cmdline", cmdline, sizeof(cmdline));
	for (long i = 0; i + 14 <= n; i++)
		if (eq(cmdline + i, "consoleblank=1", 14))
			return 1;
	return 0;
}

static void blanking(long t1)
{
	char sub = TIOCL_BLANKSCREEN;
	vt_expect_ret("blank now", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("blanked", sys_ioctl(t1, TIOCVORIX, (long)&sub), 1);
	put(t1, "output does not unblank");
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("still blanked", sys_ioctl(t1, TIOCVORIX, (long)&sub), 1);
	// A selection pokes the screen like a key press; this blank ignores pokes.
	select_text(t1, 1, 1, 1, 1, TIOCL_SELCLEAR);
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("a poke does not unblank", sys_ioctl(t1, TIOCVORIX, (long)&sub), 1);
	put(t1, "\033[13]");
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("CSI 13 ] unblanks", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	sub = TIOCL_BLANKSCREEN;
	vt_expect_ret("blank again", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	sub = TIOCL_UNBLANKSCREEN;
	vt_expect_ret("unblank", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("unblanked", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);

	if (!timer_run())
		return;
	// Unblanking restarted the one-second timer.
	for (int i = 0; i < 40; i++) {
		sub = TIOCL_BLANKEDSCREEN;
		if (sys_ioctl(t1, TIOCVORIX, (long)&sub))
			break;
		nap_ms(100);
	}
	sub = TIOCL_BLANKEDSCREEN;
	vt_expect_ret("blanked by the timer", sys_ioctl(t1, TIOCVORIX, (long)&sub), 1);
	struct vt_event ev = {.event = VT_EVENT_UNBLANK};
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		nap_ms(1000);
		char s = TIOCL_UNBLANKSCREEN;
		sys_ioctl(t1, TIOCVORIX, (long)&s);
		vt_syscall1(__NR_exit, 0);
	}
	vt_expect_ret("VT_WAITEVENT unblank", sys_ioctl(t1, VT_WAITEVENT, (long)&ev), 0);
	vt_result("unblank event of console 1", ev.event == VT_EVENT_UNBLANK && ev.newev == 1, "%u %u", ev.event, ev.newev);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
}

// A console under a controlling process: a switch away waits for its
// release (refused, then granted), a switch back is acknowledged, and
// locked switching goes nowhere.
static unsigned long pending_signals(void)
{
	unsigned long set = 0;
	vt_syscall2(__NR_rt_sigpending, (long)&set, 8);
	return set;
}
static void nap(long ns)
{
	long ts[2] = {0, ns};
	vt_syscall2(__NR_nanosleep, (long)ts, 0);
}
static int wait_signal(int sig)
{
	for (int i = 0; i < 100; i++) {
		if (pending_signals() & (1ul << (sig - 1)))
			return 1;
		nap(10000000);
	}
	return 0;
}
static void take_signal(int sig)
{
	unsigned long set = 1ul << (sig - 1);
	long info[16];
	long ts[2] = {0, 0};
	vt_syscall4(__NR_rt_sigtimedwait, (long)&set, (long)info, (long)ts, 8);
}

static void process_switching(long t1, long t2)
{
	unsigned long usr = 1ul << (SIGUSR1 - 1) | 1ul << (SIGUSR2 - 1);
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&usr, 0, 8);
	struct vt_mode mode = {.mode = 2};
	vt_expect_ret("VT_SETMODE 2", sys_ioctl(t1, VT_SETMODE, (long)&mode), -EINVAL);
	mode = (struct vt_mode){.mode = VT_PROCESS, .relsig = SIGUSR1, .acqsig = SIGUSR2, .frsig = 9};
	vt_expect_ret("VT_SETMODE process", sys_ioctl(t1, VT_SETMODE, (long)&mode), 0);
	struct vt_mode back = {0};
	sys_ioctl(t1, VT_GETMODE, (long)&back);
	vt_result("VT_GETMODE", back.mode == VT_PROCESS && back.relsig == SIGUSR1 && back.acqsig == SIGUSR2 && !back.frsig,
		  "mode %d rel %d acq %d fr %d", back.mode, back.relsig, back.acqsig, back.frsig);
	vt_expect_ret("VT_RELDISP with no switch asked", sys_ioctl(t1, VT_RELDISP, 1), -EINVAL);
	vt_expect_ret("VT_RELDISP acknowledging", sys_ioctl(t1, VT_RELDISP, VT_ACKACQ), 0);

	char sub = TIOCL_GETFGCONSOLE;
	sys_ioctl(t1, VT_ACTIVATE, 2);
	vt_result("release asked", wait_signal(SIGUSR1), "no SIGUSR1");
	take_signal(SIGUSR1);
	vt_expect_ret("VT_RELDISP 0 refuses", sys_ioctl(t1, VT_RELDISP, 0), 0);
	vt_expect_ret("still on tty1", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	sys_ioctl(t1, VT_ACTIVATE, 2);
	vt_result("release asked again", wait_signal(SIGUSR1), "no SIGUSR1");
	take_signal(SIGUSR1);
	vt_expect_ret("VT_RELDISP 1 releases", sys_ioctl(t1, VT_RELDISP, 1), 0);
	vt_expect_ret("on tty2", sys_ioctl(t1, TIOCVORIX, (long)&sub), 1);
	sys_ioctl(t2, VT_ACTIVATE, 1);
	sys_ioctl(t2, VT_WAITACTIVE, 1);
	vt_result("acquisition signalled", wait_signal(SIGUSR2), "no SIGUSR2");
	take_signal(SIGUSR2);
	vt_expect_ret("acquisition acknowledged", sys_ioctl(t1, VT_RELDISP, VT_ACKACQ), 0);
	mode = (struct vt_mode){.mode = VT_AUTO};
	sys_ioctl(t1, VT_SETMODE, (long)&mode);

	vt_expect_ret("VT_LOCKSWITCH", sys_ioctl(t1, VT_LOCKSWITCH, 0), 0);
	sys_ioctl(t1, VT_ACTIVATE, 2);
	nap(200000000);
	vt_expect_ret("locked: still on tty1", sys_ioctl(t1, TIOCVORIX, (long)&sub), 0);
	vt_expect_ret("VT_UNLOCKSWITCH", sys_ioctl(t1, VT_UNLOCKSWITCH, 0), 0);
	vt_expect_ret("VT_ACTIVATE 2 unlocked", sys_ioctl(t1, VT_ACTIVATE, 2), 0);
	vt_expect_ret("VT_WAITACTIVE 2 unlocked", sys_ioctl(t1, VT_WAITACTIVE, 2), 0);
	sys_ioctl(t1, VT_ACTIVATE, 1);
	sys_ioctl(t1, VT_WAITACTIVE, 1);

	// A child takes tty2 over and switches to it, then is gone: the switch
	// away finds no one to ask, and tty2 is back in automatic mode.
	struct {
		unsigned console;
		struct vt_mode mode;
	} vsa = {0, {.mode = VT_PROCESS, .relsig = SIGUSR1, .acqsig = SIGUSR2}};
	vt_expect_ret("VT_SETACTIVATE 0", sys_ioctl(t1, VT_SETACTIVATE, (long)&vsa), -ENXIO);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vsa.console = 2;
		vt_syscall1(__NR_exit, sys_ioctl(t1, VT_SETACTIVATE, (long)&vsa) == 0 ? 0 : 1);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("VT_SETACTIVATE from a child", status == 0, "status %x", status);
	vt_expect_ret("on tty2 after VT_SETACTIVATE", sys_ioctl(t1, VT_WAITACTIVE, 2), 0);
	vt_expect_ret("VT_ACTIVATE 1 from tty2 with its owner gone", sys_ioctl(t1, VT_ACTIVATE, 1), 0);
	vt_expect_ret("back on tty1", sys_ioctl(t1, VT_WAITACTIVE, 1), 0);
	back = (struct vt_mode){.mode = 9};
	sys_ioctl(t2, VT_GETMODE, (long)&back);
	vt_result("tty2 back in automatic mode", back.mode == VT_AUTO && !back.relsig, "mode %d rel %d", back.mode,
		  back.relsig);
}

int main(void)
{
	long t1 = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
	long t2 = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
	if (!vt_result("open tty1 and tty2", t1 >= 0 && t2 >= 0, "%ld %ld", t1, t2))
		vt_end();
	// The one-second blank timer would blank the screen under the other checks.
	if (!timer_run()) {
		keymaps(t1);
		unimaps(t1, t2);
		colour_map(t1, t2);
		selections(t1);
		drivers(t1);
		graphics_switch(t1, t2);
		process_switching(t1, t2);
		sizes_and_ports(t1);
	}
	blanking(t1);
	vt_end();
}
