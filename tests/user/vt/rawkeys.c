// Raw mode on QEMU's PS/2 keyboard when the AT keyboard driver reports the
// bytes it receives (booted with atkbd.softraw=0): the console passes
// those bytes on instead of making them up from key codes, so Pause
// arrives as the keyboard's whole six-byte sequence.
#include "vt.h"
#include "vorix/termios.h"
#include "vorix/vt.h"

#define O_RDWR 2
#define O_NOCTTY 0400

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_ioctl(long fd, unsigned long cmd, long arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }

static long read_n(long fd, unsigned char *buf, long want)
{
	long n = 0, r;
	while (n < want && (r = sys_read(fd, buf + n, want - n)) > 0)
		n += r;
	return n;
}

static int check(const char *what, const unsigned char *want, long len, long fd)
{
	unsigned char buf[16];
	long n = read_n(fd, buf, len);
	int ok = n == len;
	for (long i = 0; i < n; i++) {
		if (buf[i] != want[i])
			ok = 0;
		if (!ok)
			vt_printf("vt: byte %ld = %x\n", i, buf[i]);
	}
	return vt_result(what, ok, "%ld bytes", n);
}

int main(void)
{
	long t1 = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
	if (!vt_result("open tty1", t1 >= 0, "%ld", t1))
		vt_end();
	struct termios t;
	sys_ioctl(t1, TCGETS, (long)&t);
	t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_iflag &= ~(ICRNL | ISTRIP | IXON);
	t.c_cc[VMIN] = 1;
	t.c_cc[VTIME] = 0;
	vt_expect_ret("raw tty1", sys_ioctl(t1, TCSETS, (long)&t), 0);
	vt_expect_ret("KDSKBMODE raw", sys_ioctl(t1, KDSKBMODE, K_RAW), 0);

	vt_printf("vt: press a\n");
	static const unsigned char a[] = {0x1e, 0x9e};
	check("a pressed and released", a, sizeof(a), t1);
	vt_printf("vt: press pause\n");
	static const unsigned char pause[] = {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5};
	check("Pause as the keyboard sent it", pause, sizeof(pause), t1);
	vt_expect_ret("KDSKBMODE back", sys_ioctl(t1, KDSKBMODE, K_UNICODE), 0);
	vt_end();
}
