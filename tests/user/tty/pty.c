// A pseudo-terminal pair from user space: /dev/ptmx and its locked slave,
// the slave as controlling terminal (/dev/tty), canonical input with echo
// and erase, output processing, raw mode with VMIN/VTIME, and the hangup
// of the slave when the master closes.
#include "vt.h"
#include "vorix/poll_abi.h"
#include "vorix/termios.h"

#define EIO 5
#define ENXIO 6
#define EAGAIN 11
#define ENOENT 2
#define O_RDONLY 0
#define O_RDWR 2
#define O_NOCTTY 0400
#define O_NONBLOCK 04000

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_ioctl(long fd, unsigned long cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }
static long sys_poll(struct pollfd *p, long n, long ms) { return vt_syscall3(__NR_poll, p, n, ms); }

static int eq(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return 0;
	return 1;
}

// Reads until want bytes came or nothing more arrives within a second.
static long read_all(long fd, char *buf, long want)
{
	long got = 0;
	while (got < want) {
		struct pollfd p = {.fd = (int)fd, .events = POLLIN};
		if (sys_poll(&p, 1, 1000) <= 0)
			break;
		long r = sys_read(fd, buf + got, want - got);
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

static void expect_read(const char *name, long fd, const char *want, long n)
{
	char buf[64];
	long r = read_all(fd, buf, n);
	vt_result(name, r == n && eq(buf, want, n), "read %ld bytes", r);
}

static void set_mode(long fd, int canonical, int vmin, int vtime)
{
	struct termios t;
	sys_ioctl(fd, TCGETS, &t);
	if (canonical)
		t.c_lflag |= ICANON | ECHO | ISIG;
	else
		t.c_lflag &= ~(ICANON | ECHO | ISIG);
	t.c_cc[VMIN] = (unsigned char)vmin;
	t.c_cc[VTIME] = (unsigned char)vtime;
	vt_expect_ret("TCSETS", sys_ioctl(fd, TCSETS, &t), 0);
}

int main(void)
{
	char path[32], buf[64];
	vt_syscall6(__NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0);
	vt_expect_ret("no controlling terminal yet", sys_open("/dev/tty", O_RDWR), -ENXIO);

	long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (!vt_result("open ptmx", m >= 0, "%ld", m))
		vt_end();
	unsigned n = ~0u;
	vt_expect_ret("TIOCGPTN", sys_ioctl(m, TIOCGPTN, &n), 0);
	long m2 = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	unsigned n2 = n;
	sys_ioctl(m2, TIOCGPTN, &n2);
	vt_result("each ptmx open is a new pair", m2 >= 0 && n2 != n, "%u and %u", n, n2);
	sys_close(m2);

	vt_printf("pty: index %u\n", n);
	path[0] = 0;
	{
		char digits[12];
		int k = 0;
		unsigned v = n;
		do
			digits[k++] = (char)('0' + v % 10);
		while ((v /= 10) != 0);
		const char *pre = "/dev/pts/";
		int p = 0;
		while (pre[p]) {
			path[p] = pre[p];
			p++;
		}
		while (k)
			path[p++] = digits[--k];
		path[p] = 0;
	}
	vt_expect_ret("slave locked", sys_open(path, O_RDWR), -EIO);
	int unlock = 0;
	vt_expect_ret("TIOCSPTLCK 0", sys_ioctl(m, TIOCSPTLCK, &unlock), 0);

	// A session leader opening a terminal without O_NOCTTY acquires it.
	long sid = vt_syscall0(__NR_setsid);
	long s = sys_open(path, O_RDWR);
	if (!vt_result("open slave", s >= 0, "%ld (setsid %ld)", s, sid))
		vt_end();
	long t = sys_open("/dev/tty", O_RDWR);
	vt_result("/dev/tty is the slave now", t >= 0, "%ld", t);
	sys_close(t);
	int pg = -1, sess = -1;
	sys_ioctl(s, TIOCGPGRP, &pg);
	sys_ioctl(s, TIOCGSID, &sess);
	vt_result("foreground group and session", pg == vt_syscall0(__NR_getpgrp) && sess == sid, "pgrp %d sid %d",
		  pg, sess);

	// Canonical input with echo; the slave's output becomes "\r\n".
	sys_write(m, "hi\n", 3);
	expect_read("canonical line", s, "hi\n", 3);
	expect_read("echo through ONLCR", m, "hi\r\n", 4);
	sys_write(m, "ab\x7f" "c\n", 5);
	expect_read("erase", s, "ac\n", 3);
	expect_read("erase echo", m, "ab\b \bc\r\n", 8);
	sys_write(s, "x\n", 2);
	expect_read("output processing", m, "x\r\n", 3);

	// Raw: bytes as they come, no echo, no signal characters.
	set_mode(s, 0, 1, 0);
	sys_write(m, "q\x03z", 3);
	expect_read("raw bytes", s, "q\x03z", 3);
	long fl = sys_open(path, O_RDWR | O_NONBLOCK);
	vt_expect_ret("raw: nothing buffered", sys_read(fl, buf, sizeof(buf)), -EAGAIN);
	sys_close(fl);
	{
		struct pollfd p = {.fd = (int)m, .events = POLLIN};
		vt_expect_ret("raw: no echo", sys_poll(&p, 1, 200), 0);
	}
	set_mode(s, 0, 0, 0);
	vt_expect_ret("VMIN 0 VTIME 0 returns at once", sys_read(s, buf, sizeof(buf)), 0);
	set_mode(s, 0, 0, 1);
	vt_expect_ret("VTIME 1 times out", sys_read(s, buf, sizeof(buf)), 0);
	sys_write(m, "k", 1);
	expect_read("VTIME 1 with data", s, "k", 1);
	set_mode(s, 0, 3, 0);
	sys_write(m, "12", 2);
	{
		struct pollfd p = {.fd = (int)s, .events = POLLIN};
		vt_expect_ret("VMIN 3: two bytes do not make it readable", sys_poll(&p, 1, 200), 0);
		sys_write(m, "3", 1);
		vt_expect_ret("VMIN 3: three do", sys_poll(&p, 1, 1000), 1);
	}
	expect_read("VMIN 3 read", s, "123", 3);

	// The master's close hangs the slave up and removes its node.
	set_mode(s, 1, 1, 0);
	sys_close(m);
	vt_expect_ret("hung up: read", sys_read(s, buf, sizeof(buf)), 0);
	vt_expect_ret("hung up: write", sys_write(s, "x", 1), -EIO);
	{
		struct pollfd p = {.fd = (int)s, .events = POLLIN | POLLOUT};
		long r = sys_poll(&p, 1, 0);
		vt_result("hung up: poll", r == 1 && (p.revents & POLLHUP), "%ld revents %x", r, p.revents);
	}
	vt_expect_ret("slave node gone", sys_open(path, O_RDWR), -ENOENT);
	sys_close(s);
	vt_end();
}
