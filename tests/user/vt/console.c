// The virtual consoles from a user program: text, colours and cursor
// motion written to /dev/tty1 (the harness reads the VGA screen between
// stages: the program prints "vt: screen-N ready" and waits for a line on
// the serial console), switching to tty2 and back, a console written to
// while in the background, the screen-memory devices, the console
// requests and their refusals, and escape sequences with absurd numbers.
#include "vt.h"
#include "vorix/termios.h"
#include "vorix/vt.h"

#define EPERM 1
#define ENXIO 6
#define EBUSY 16
#define EINVAL 22
#define O_RDONLY 0
#define O_RDWR 2
#define O_NOCTTY 0400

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

// The result of the write is dropped; what arrived is judged later from the screen contents.
static void put(long fd, const char *s) { sys_write(fd, s, slen(s)); }

// Compares exactly n bytes and does not stop at a zero, so both sides must hold at least n. That
// suits screen rows, which are padded cells and not strings.
static int eq(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

// Tells the harness to look at the screen, then waits for its go-ahead.
static void screen_stage(int n)
{
	// Reading byte by byte stops right after the newline, so input meant for the next stage is not
	// swallowed. End of input or an error also ends the wait.
	char c;
	vt_printf("vt: screen-%d ready\n", n);
	while (sys_read(0, &c, 1) == 1 && c != '\n')
		;
}

// Row r of console n's text through /dev/vcsN.
static int vcs_row(int n, int r, char *out)
{
	// The console number replaces the one character at index 8, so n must be a single digit.
	char path[16] = "/dev/vcs1";
	path[8] = (char)('0' + n);
	long fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return (int)fd;
	long got = -1;
	// The device holds one byte per cell and no header, so with 80 columns row 6 starts at offset
	// 480.
	if (sys_lseek(fd, r * 80, 0) == r * 80)
		got = sys_read(fd, out, 80);
	sys_close(fd);
	// The caller's buffer needs 81 bytes for a full row and this zero. A failed seek or read
	// leaves an empty string, but a failed open returns earlier and leaves the buffer untouched.
	out[got > 0 ? got : 0] = 0;
	return (int)got;
}

// One long session on tty1: the text, attributes and cursor left by one step are what later steps
// and the harness check, so moving or adding output here shifts later expectations.
int main(void)
{
	char buf[256];
	// O_NOCTTY keeps the console from becoming this process's controlling terminal.
	long t1 = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!vt_result("open tty1", t1 >= 0, "%ld", t1))
		vt_end();
	put(t1, "\033[2J\033[H" "hello vga\r\n" "\033[31;44mred on blue\033[0m\r\n" "\033[5;10H\033[1;32mX\033[0m");
	screen_stage(1);

	long t2 = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
	vt_result("open tty2", t2 >= 0, "%ld", t2);
	put(t2, "second console");
	struct vt_stat st = {0};
	vt_expect_ret("VT_GETSTATE", sys_ioctl(t1, VT_GETSTATE, (long)&st), 0);
	// Bit n of the state stands for console n, so the mask 7 covers bit 0 for tty0 along with tty1
	// and tty2.
	vt_result("state: tty1 active, tty1 and tty2 open", st.v_active == 1 && (st.v_state & 7) == 7,
		  "active %u state %x", st.v_active, st.v_state);
	int q = 0;
	vt_expect_ret("VT_OPENQRY", sys_ioctl(t1, VT_OPENQRY, (long)&q), 0);
	// Consoles 1 and 2 are held open by t1 and t2, which makes 3 the lowest free one.
	vt_result("first free console is 3", q == 3, "%d", q);
	// The console to show is named by the argument, not by the descriptor. Activating only asks
	// for the switch; the wait that follows makes sure it has finished before the foreground is
	// checked.
	vt_expect_ret("VT_ACTIVATE 2", sys_ioctl(t1, VT_ACTIVATE, 2), 0);
	vt_expect_ret("VT_WAITACTIVE 2", sys_ioctl(t1, VT_WAITACTIVE, 2), 0);
	// The argument points to a subcode byte, and the answer counts consoles from 0, so tty2 is 1.
	vt_expect_ret("foreground is console index 1", sys_ioctl(t1, TIOCVORIX, (long)"\014"), 1);
	// Escape sequences count rows from 1, so this lands in row 6 of the vcs devices. It leaves the
	// cursor at column 10 of that row, which the vcsa1 header check expects.
	put(t1, "\033[7;1Hwhile away");
	screen_stage(2);

	vt_expect_ret("VT_ACTIVATE 1", sys_ioctl(t2, VT_ACTIVATE, 1), 0);
	vt_expect_ret("VT_WAITACTIVE 1", sys_ioctl(t2, VT_WAITACTIVE, 1), 0);
	screen_stage(3);

	// Refusals.
	vt_expect_ret("VT_ACTIVATE 0", sys_ioctl(t1, VT_ACTIVATE, 0), -ENXIO);
	vt_expect_ret("VT_ACTIVATE 64", sys_ioctl(t1, VT_ACTIVATE, 64), -ENXIO);
	vt_expect_ret("VT_WAITACTIVE 99", sys_ioctl(t1, VT_WAITACTIVE, 99), -ENXIO);
	vt_expect_ret("VT_DISALLOCATE busy", sys_ioctl(t1, VT_DISALLOCATE, 1), -EBUSY);
	vt_expect_ret("VT_DISALLOCATE 64", sys_ioctl(t1, VT_DISALLOCATE, 64), -ENXIO);
	vt_expect_ret("KDSETMODE 7", sys_ioctl(t1, KDSETMODE, 7), -EINVAL);
	// A switch mode set comes back as given, less the forced-release signal.
	struct vt_mode vm = {.mode = VT_AUTO, .waitv = 1, .relsig = 10, .acqsig = 12, .frsig = 9}, vm_got = {0};
	vt_expect_ret("VT_SETMODE", sys_ioctl(t1, VT_SETMODE, (long)&vm), 0);
	vt_expect_ret("VT_GETMODE", sys_ioctl(t1, VT_GETMODE, (long)&vm_got), 0);
	vt_result("switch mode kept",
		  vm_got.mode == VT_AUTO && vm_got.waitv == 1 && vm_got.relsig == 10 && vm_got.acqsig == 12 && !vm_got.frsig,
		  "mode %d waitv %d relsig %d acqsig %d frsig %d", vm_got.mode, vm_got.waitv, vm_got.relsig, vm_got.acqsig,
		  vm_got.frsig);
	// Only the mode differs from the request accepted above, so the refusal can only be due to the
	// 5.
	vm.mode = 5;
	vt_expect_ret("VT_SETMODE 5", sys_ioctl(t1, VT_SETMODE, (long)&vm), -EINVAL);
	// Starting from -1 means a request that stores nothing cannot be taken for KD_TEXT. The check
	// also shows that the refused KDSETMODE 7 changed nothing.
	int mode = -1;
	vt_expect_ret("KDGETMODE", sys_ioctl(t1, KDGETMODE, (long)&mode), 0);
	vt_result("text mode", mode == KD_TEXT, "%d", mode);
	unsigned char kb = 0;
	vt_expect_ret("KDGKBTYPE", sys_ioctl(t1, KDGKBTYPE, (long)&kb), 0);
	vt_result("101-key keyboard", kb == KB_101, "%u", kb);
	// Zero rows and columns mean no change; the later offsets all count on 80 by 25.
	struct vt_sizes sz = {0, 0, 0};
	vt_expect_ret("VT_RESIZE 0x0 keeps the size", sys_ioctl(t1, VT_RESIZE, (long)&sz), 0);
	vt_expect_ret("TIOCVORIX bad subcode", sys_ioctl(t1, TIOCVORIX, (long)"\001"), -EINVAL);
	struct vt_event ev = {.event = 0x100};
	vt_expect_ret("VT_WAITEVENT bad mask", sys_ioctl(t1, VT_WAITEVENT, (long)&ev), -EINVAL);

	// Keyboard tables.
	int kbmode = -1;
	vt_expect_ret("KDGKBMODE", sys_ioctl(t1, KDGKBMODE, (long)&kbmode), 0);
	vt_result("keyboard in Unicode mode", kbmode == K_UNICODE, "%d", kbmode);
	// Table 0, key 16. In the value 0x0b71 the low byte 0x71 is the character q and the high byte
	// 0x0b is the letter type.
	struct kbentry e = {0, 16, 0};
	vt_expect_ret("KDGKBENT q", sys_ioctl(t1, KDGKBENT, (long)&e), 0);
	vt_result("plain q is a letter", e.kb_value == 0x0b71, "%x", e.kb_value);
	// A table that is not allocated is no error: the request succeeds and reports the hole value.
	struct kbentry missing = {3, 5, 0};
	vt_expect_ret("KDGKBENT missing map", sys_ioctl(t1, KDGKBENT, (long)&missing), 0);
	vt_result("hole in a missing map", missing.kb_value == 0x0200, "%x", missing.kb_value);
	struct kbentry bad = {0, 16, 0x0200 | 200};
	vt_expect_ret("KDSKBENT special beyond range", sys_ioctl(t1, KDSKBENT, (long)&bad), -EINVAL);
	struct kbentry badtype = {0, 16, 0x2001};
	// The comma expression first leaves Unicode mode and then tries the binding; only the second
	// result is checked. The line after it restores Unicode mode.
	vt_expect_ret("KDSKBENT unknown type outside Unicode mode",
		      (sys_ioctl(t1, KDSKBMODE, K_XLATE), sys_ioctl(t1, KDSKBENT, (long)&badtype)), -EINVAL);
	vt_expect_ret("KDSKBMODE back", sys_ioctl(t1, KDSKBMODE, K_UNICODE), 0);
	vt_expect_ret("KDSKBMODE 9", sys_ioctl(t1, KDSKBMODE, 9), -EINVAL);
	vt_expect_ret("KDSKBLED bad bits", sys_ioctl(t1, KDSKBLED, 0x88), -EINVAL);

	// A user who does not own the console.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		// All three user ids change, so the child keeps no way back to root. It opens tty1 afresh,
		// and a failed open also counts as a failure.
		vt_syscall3(__NR_setresuid, 1000, 1000, 1000);
		long fd = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
		int ok = fd >= 0 && sys_ioctl(fd, VT_ACTIVATE, 2) == -EPERM && sys_ioctl(fd, KDSETMODE, 1) == -EPERM &&
			 sys_ioctl(fd, KDSKBMODE, K_RAW) == -EPERM && sys_ioctl(fd, VT_RESIZE, (long)&sz) == -EPERM;
		vt_syscall1(__NR_exit, ok ? 0 : 1);
	}
	// Stays nonzero if the wait fails. A status of 0 means the child exited normally with code 0.
	int status = -1;
	vt_syscall4(__NR_wait4, pid, (long)&status, 0, 0);
	vt_result("requests refused to a non-owner", status == 0, "status %x", status);

	// The screen through /dev/vcs1 and /dev/vcsa1.
	vt_result("vcs1 row 0", vcs_row(1, 0, buf) == 80 && eq(buf, "hello vga ", 10), "%s", buf);
	vt_result("vcs1 row 6 written in the background", vcs_row(1, 6, buf) == 80 && eq(buf, "while away", 10), "%s", buf);
	long a = sys_open("/dev/vcsa1", O_RDONLY);
	unsigned char hdr[6] = {0};
	vt_expect_ret("vcsa1 header and first cell", sys_read(a, hdr, 6), 6);
	// The header is rows, columns, cursor column and cursor row, followed by pairs of character
	// and attribute. The first cell is the h of "hello vga" in attribute 7, light grey on black.
	vt_result("vcsa1 header", hdr[0] == 25 && hdr[1] == 80 && hdr[2] == 10 && hdr[3] == 6 && hdr[4] == 'h' && hdr[5] == 7,
		  "%u %u %u %u %u %x", hdr[0], hdr[1], hdr[2], hdr[3], hdr[4], hdr[5]);
	// The size is 4 header bytes plus two per cell, 4004 in all. Position 4004 is allowed, 4005 is
	// not.
	vt_expect_ret("vcsa1 seek to the end", sys_lseek(a, 4 + 2 * 80 * 25, 0), 4 + 2 * 80 * 25);
	vt_expect_ret("vcsa1 seek past the end", sys_lseek(a, 4 + 2 * 80 * 25 + 1, 0), -EINVAL);
	sys_lseek(a, 4 + 2 * 80, 0);
	unsigned char cell[2] = {0};
	sys_read(a, cell, 2);
	// In a VGA attribute the background is the high half and the foreground the low half, with
	// blue as 1 and red as 4, hence 0x14 at the start of row 1.
	vt_result("red on blue in vcsa1", cell[0] == 'r' && cell[1] == 0x14, "%c %x", cell[0], cell[1]);
	sys_close(a);

	// Writes: header bytes 2 and 3 place the cursor, an odd position starts
	// with an attribute byte, a text write keeps the attributes.
	a = sys_open("/dev/vcsa1", O_RDWR);
	// The two 99s fall on the size bytes and must have no effect, and the cursor row in byte 3 is
	// not written. Position 5 is the attribute of cell 0; position 6 begins cell 1.
	static const struct {
		const char *name;
		long pos;
		unsigned char bytes[3];
		long len;
	} writes[] = {
		{"vcsa1 write three header bytes", 0, {99, 99, 3}, 3},
		{"vcsa1 write an attribute byte", 5, {0x1e}, 1},
		{"vcsa1 write a glyph and its attribute", 6, {'E', 0x1e}, 2},
	};
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		sys_lseek(a, writes[i].pos, 0);
		vt_expect_ret(writes[i].name, sys_write(a, writes[i].bytes, writes[i].len), writes[i].len);
	}
	long v = sys_open("/dev/vcs1", O_RDWR);
	// Replaces the glyph of cell 0 after its attribute was set to 0x1e, so the read back can show
	// that the attribute survived.
	vt_expect_ret("vcs1 write a glyph", sys_write(v, "J", 1), 1);
	sys_lseek(a, 0, 0);
	unsigned char got[8] = {0};
	vt_expect_ret("vcsa1 read back", sys_read(a, got, 8), 8);
	vt_result("only the cursor column moved", got[0] == 25 && got[1] == 80 && got[2] == 3 && got[3] == 6, "%u %u %u %u",
		  got[0], got[1], got[2], got[3]);
	vt_result("cells written through vcsa1 and vcs1",
		  got[4] == 'J' && got[5] == 0x1e && got[6] == 'E' && got[7] == 0x1e, "%c %x %c %x", got[4], got[5], got[6],
		  got[7]);
	sys_lseek(a, 0, 0);
	// Puts back the cursor at column 10 (octal 12), row 6, and the first two cells "he" in
	// attribute 7. The /dev/vcsa check below expects this state.
	sys_write(a, "\0\0\12\6h\7e\7", 8);
	sys_close(v);
	sys_close(a);
	vt_expect_ret("vcs5 of a console that does not exist", sys_open("/dev/vcs5", O_RDONLY), -ENXIO);

	// /dev/vcsa shows the console in front (tty1) but its header does not
	// move the cursor; positions are kept within [0, size].
	a = sys_open("/dev/vcsa", O_RDWR);
	sys_lseek(a, 2, 0);
	vt_expect_ret("vcsa write of the cursor bytes", sys_write(a, "\1\1", 2), 2);
	sys_lseek(a, 0, 0);
	unsigned char fg[6] = {0};
	vt_expect_ret("vcsa header and first cell", sys_read(a, fg, 6), 6);
	vt_result("vcsa shows tty1 with its cursor kept", fg[0] == 25 && fg[2] == 10 && fg[3] == 6 && fg[4] == 'h',
		  "%u %u %u %c", fg[0], fg[2], fg[3], fg[4]);
	// Whence 2 counts from the end: 4004 - 2 = 4002. Going back 4000 from there gives 2, and 3
	// more would be -1, which is refused.
	vt_expect_ret("vcsa seek from the end", sys_lseek(a, -2, 2), 2 + 2 * 80 * 25);
	vt_expect_ret("vcsa seek back from the position", sys_lseek(a, -2 * 80 * 25, 1), 2);
	vt_expect_ret("vcsa seek before the start", sys_lseek(a, -3, 1), -EINVAL);
	vt_expect_ret("vcsa write at the end", vt_syscall4(__NR_pwrite64, a, (long)"x", 1, 4 + 2 * 80 * 25), 0);
	vt_expect_ret("vcsa write past the end", vt_syscall4(__NR_pwrite64, a, (long)"x", 1, 4 + 2 * 80 * 25 + 1),
		      -EINVAL);
	sys_close(a);

	// Absurd numbers: clamped to the screen, and the cursor report says where.
	struct termios t;
	sys_ioctl(t1, TCGETS, (long)&t);
	// The cursor report carries no newline, so line mode would hold it back, and echo would print
	// it on the screen under test.
	t.c_lflag &= ~(ICANON | ECHO);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	sys_ioctl(t1, TCSETS, (long)&t);
	put(t1, "\033[99999999999;4294967295H\033[6n");
	long n = 0, r;
	// The report is 8 bytes long and may come in pieces, so reads are added up until it is
	// complete.
	while (n < 8 && (r = sys_read(t1, buf + n, 8 - n)) > 0)
		n += r;
	vt_result("cursor clamped to 25;80", n == 8 && eq(buf, "\033[25;80R", 8), "%ld bytes", n);
	// Nothing checks these sequences one by one; the scrolling checks below show that the console
	// still works and scrolls over its full height.
	put(t1, "\033[4294967295L\033[4294967295P\033[4294967295@\033[4294967295X\033[1;99999r\033[?99999h\033[99999m");
	put(t1, "\033[H\033[2J");
	// Scrolling: thirty lines, the last ones stay on the screen.
	for (int i = 0; i < 30; i++) {
		char line[16] = "line 00\r\n";
		line[5] = (char)('0' + i / 10);
		line[6] = (char)('0' + i % 10);
		put(t1, line);
	}
	// The cursor reaches the bottom row, 24, after 24 newlines, and the other 6 scroll the screen.
	// Line i therefore ends in row i - 6, and the bottom row is blank.
	vt_result("after scrolling row 23 is line 29", vcs_row(1, 23, buf) == 80 && eq(buf, "line 29 ", 8), "%s", buf);
	vt_result("after scrolling row 0 is line 06", vcs_row(1, 0, buf) == 80 && eq(buf, "line 06 ", 8), "%s", buf);
	put(t1, "\033[H\033[2Jafter scroll");
	// A switch away and back puts the screen at the start of video memory again.
	sys_ioctl(t1, VT_ACTIVATE, 2);
	sys_ioctl(t1, VT_WAITACTIVE, 2);
	sys_ioctl(t1, VT_ACTIVATE, 1);
	sys_ioctl(t1, VT_WAITACTIVE, 1);
	screen_stage(4);

	// A secure-attention key gives the foreground console back in text
	// mode, even when what set graphics mode has let go of it.
	sys_close(t2);
	t2 = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
	vt_expect_ret("KDSETMODE graphics on tty2", sys_ioctl(t2, KDSETMODE, KD_GRAPHICS), 0);
	sys_ioctl(t2, VT_ACTIVATE, 2);
	sys_ioctl(t2, VT_WAITACTIVE, 2);
	sys_close(t2);
	// The directory may exist already, so neither this nor the mount is checked; if /proc is not
	// usable, the write to the trigger file fails.
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	// The key acts on the foreground console, which is why tty2 was brought to the front before
	// its descriptor was closed.
	vt_expect_ret("SAK through the trigger file", vt_write_file("/proc/sysrq-trigger", "k"), 1);
	struct {
		long s, ns;
	} pause = {0, 300000000};
	// Waits 0.3 seconds, since the write may return before the console has been reset.
	vt_syscall2(__NR_nanosleep, (long)&pause, 0);
	t2 = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
	// Cleared again because the earlier KDGETMODE left KD_TEXT here, which would hide a failed
	// request.
	mode = -1;
	sys_ioctl(t2, KDGETMODE, (long)&mode);
	vt_result("after SAK tty2 is in text mode", mode == KD_TEXT, "%d", mode);
	sys_ioctl(t2, VT_ACTIVATE, 1);
	sys_close(t2);
	vt_end();
}
