// Keys typed on QEMU's PS/2 keyboard (the harness sends them through the
// monitor once the program says "vt: type now") reach the foreground
// console's tty through the i8042, the AT keyboard driver, the input core
// and the console keymaps: letters, Shift, Ctrl, Enter, a cursor key, a
// dead key installed with KDSKBENT, and Alt-F2 switching to tty2.
#include "vt.h"
#include "vorix/termios.h"
#include "vorix/vt.h"

#define O_RDWR 2
#define O_NOCTTY 0400

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_ioctl(long fd, unsigned long cmd, long arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }

static int eq(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

static long read_n(long fd, char *buf, long want)
{
	long n = 0, r;
	while (n < want && (r = sys_read(fd, buf + n, want - n)) > 0)
		n += r;
	return n;
}

int main(void)
{
	char buf[64];
	long t1 = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!vt_result("open tty1", t1 >= 0, "%ld", t1))
		vt_end();
	struct termios t;
	sys_ioctl(t1, TCGETS, (long)&t);
	t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_iflag &= ~ICRNL;
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	vt_expect_ret("raw tty1", sys_ioctl(t1, TCSETS, (long)&t), 0);
	// Apostrophe becomes a dead acute accent.
	struct kbentry dead = {0, 40, 0x0401};
	vt_expect_ret("KDSKBENT dead acute", sys_ioctl(t1, KDSKBENT, (long)&dead), 0);

	vt_printf("vt: type now\n");
	// h i A ^A Enter Up, then the dead acute on e (UTF-8), then 7.
	static const char want[] = "hiA\001\r\033[A\303\2517";
	long n = read_n(t1, buf, sizeof(want) - 1);
	int ok = n == (long)sizeof(want) - 1 && eq(buf, want, n);
	if (!ok)
		for (long i = 0; i < n; i++)
			vt_printf("vt: byte %ld = %x\n", i, (unsigned char)buf[i]);
	vt_result("typed keys", ok, "%ld bytes", n);

	long t2 = sys_open("/dev/tty2", O_RDWR | O_NOCTTY);
	vt_result("open tty2", t2 >= 0, "%ld", t2);
	vt_printf("vt: press alt-f2\n");
	vt_expect_ret("Alt-F2 makes tty2 active", sys_ioctl(t1, VT_WAITACTIVE, 2), 0);
	vt_expect_ret("foreground is console index 1", sys_ioctl(t1, TIOCVORIX, (long)"\014"), 1);
	sys_ioctl(t2, TCSETS, (long)&t);
	vt_printf("vt: type on tty2\n");
	n = read_n(t2, buf, 2);
	vt_result("keys reach tty2", n == 2 && eq(buf, "ok", 2), "%ld bytes", n);
	vt_end();
}
