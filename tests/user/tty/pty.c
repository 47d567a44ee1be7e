// A pseudo-terminal pair from user space: /dev/ptmx and its locked slave,
// the slave as controlling terminal (/dev/tty), canonical input with echo
// and erase, output processing, raw mode with VMIN/VTIME, and the hangup
// of the slave when the master closes.
#include "vt.h"
#include "vorix/fcntl.h"
#include "vorix/poll_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/mman.h"
#include "vorix/stat.h"
#include "vorix/termios.h"

#define EIO 5
#define ENXIO 6
#define EAGAIN 11
#define EINVAL 22
#define ESRCH 3
#define EPERM 1
#define EBUSY 16
#define ENOTTY 25
#define ENOENT 2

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


static long open_pair(char *path, long *slave)
{
	long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY);
	unsigned n = 0;
	int unlock = 0;
	if (m < 0 || sys_ioctl(m, TIOCGPTN, &n) || sys_ioctl(m, TIOCSPTLCK, &unlock))
		return m < 0 ? m : -1;
	const char *pre = "/dev/pts/";
	int p = 0, k = 0;
	char digits[12];
	while (pre[p]) {
		path[p] = pre[p];
		p++;
	}
	do
		digits[k++] = (char)('0' + n % 10);
	while ((n /= 10) != 0);
	while (k)
		path[p++] = digits[--k];
	path[p] = 0;
	*slave = sys_open(path, O_RDWR | O_NOCTTY);
	return m;
}

// Fields 7 and 8 of /proc/self/stat: the controlling terminal's number
// and its foreground group; 0 when the file does not read.
static int stat_tty(long *tty_nr, long *tpgid)
{
	char b[512];
	long fd = sys_open("/proc/self/stat", O_RDONLY), n = fd < 0 ? -1 : sys_read(fd, b, sizeof(b) - 1);
	if (fd >= 0)
		sys_close(fd);
	if (n <= 0)
		return 0;
	b[n] = 0;
	char *p = b + n;
	while (p > b && *p != ')')
		p--;
	long f[6];
	for (int i = 0; i < 6; i++) {
		while (*p && *p != ' ')
			p++;
		while (*p == ' ')
			p++;
		int neg = *p == '-';
		p += neg;
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		f[i] = neg ? -v : v;
	}
	// f[0] is the state letter's field: fields 4 to 8 follow it.
	*tty_nr = f[4];
	*tpgid = f[5];
	return 1;
}

// A second pair without a controlling terminal: the mode rules of the pty
// driver, the end-of-file key, the input counts and packet mode.
static void second_pair(void)
{
	char path[32], buf[64];
	long s = -1;
	long m = open_pair(path, &s);
	if (!vt_result("second pair", m >= 0 && s >= 0, "%ld %ld", m, s))
		return;

	struct termios t;
	sys_ioctl(s, TCGETS, &t);
	t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
	sys_ioctl(s, TCSETS, &t);
	sys_ioctl(s, TCGETS, &t);
	vt_result("pty keeps 8 bits without parity", (t.c_cflag & (CSIZE | PARENB | CREAD)) == (CS8 | CREAD),
		  "c_cflag %x", t.c_cflag);

	// Requests that need the terminal to be the caller's, or a privilege.
	{
		int g = -1;
		vt_expect_ret("TIOCCONS on a master", sys_ioctl(m, TIOCCONS, 0), -EINVAL);
		vt_expect_ret("TIOCNOTTY on another terminal", sys_ioctl(s, TIOCNOTTY, 0), -ENOTTY);
		vt_expect_ret("TIOCGPGRP on another terminal", sys_ioctl(s, TIOCGPGRP, &g), -ENOTTY);
		vt_expect_ret("TIOCGPGRP through the master", sys_ioctl(m, TIOCGPGRP, &g), 0);
		vt_result("no foreground group", g == 0, "%d", g);
		struct winsize ws = {.ws_row = 33, .ws_col = 101}, back = {0};
		sys_ioctl(m, TIOCSWINSZ, &ws);
		sys_ioctl(s, TIOCGWINSZ, &back);
		vt_result("window size set on the master", back.ws_row == 33 && back.ws_col == 101, "%ux%u",
			  back.ws_row, back.ws_col);
		vt_syscall2(__NR_chmod, (long)path, 0666);
		vt_expect_ret("TIOCEXCL", sys_ioctl(s, TIOCEXCL, 0), 0);
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			char c = 'j';
			int bad = 0;
			if (vt_syscall1(__NR_setuid, 1000))
				bad |= 1;
			if (sys_ioctl(s, TIOCSTI, &c) != -EPERM)
				bad |= 2;
			if (sys_open(path, O_RDWR | O_NOCTTY) != -EBUSY)
				bad |= 4;
			vt_syscall1(__NR_exit, bad);
		}
		int status = -1;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		vt_result("a user: TIOCSTI and an exclusive line refused", status == 0, "status %x", status);
		long again = sys_open(path, O_RDWR | O_NOCTTY);
		vt_result("root opens an exclusive line", again >= 0, "%ld", again);
		sys_close(again);
		sys_ioctl(s, TIOCNXCL, 0);
		char c = 'j';
		vt_expect_ret("TIOCSTI as root", sys_ioctl(s, TIOCSTI, &c), 0);
		sys_write(m, "\n", 1);
		expect_read("the faked byte is input", s, "j\n", 2);
		read_all(m, buf, sizeof(buf));
	}

	// Requests a pty has no driver for, the soft carrier, the short and
	// the long settings records.
	{
		int icount[20], lines = 0, soft = 1, on = -1;
		vt_expect_ret("TIOCGICOUNT on a pty", sys_ioctl(s, TIOCGICOUNT, icount), -EINVAL);
		vt_expect_ret("TIOCMGET on a pty", sys_ioctl(s, TIOCMGET, &lines), -EINVAL);
		vt_expect_ret("TIOCSSOFTCAR", sys_ioctl(s, TIOCSSOFTCAR, &soft), 0);
		sys_ioctl(s, TIOCGSOFTCAR, &on);
		vt_result("TIOCGSOFTCAR", on == 1, "%d", on);
		struct termio tio;
		struct termios full;
		sys_ioctl(s, TCGETA, &tio);
		sys_ioctl(s, TCGETS, &full);
		vt_result("TCGETA is the low half", tio.c_lflag == (full.c_lflag & 0xffff) &&
							  tio.c_cflag == (full.c_cflag & 0xffff) && tio.c_cc[VEOF] == full.c_cc[VEOF],
			  "lflag %x/%x", tio.c_lflag, full.c_lflag);
		// The 17 bytes of a termio record end a page, the next one unmapped.
		{
			char *pg = (char *)vt_syscall6(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE,
						       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			vt_syscall2(__NR_munmap, (long)(pg + 4096), 4096);
			char *at = pg + 4096 - 17;
			vt_expect_ret("TCGETA into a record ending a page", sys_ioctl(s, TCGETA, at), 0);
			vt_expect_ret("TCSETA from a record ending a page", sys_ioctl(s, TCSETA, at), 0);
			vt_syscall2(__NR_munmap, (long)pg, 4096);
		}
		struct ktermios t2;
		sys_ioctl(s, TCGETS2, &t2);
		t2.c_cflag = (t2.c_cflag & ~CBAUD) | BOTHER;
		t2.c_ospeed = 12345;
		vt_expect_ret("TCSETS2 with an exact speed", sys_ioctl(s, TCSETS2, &t2), 0);
		struct ktermios b2 = {0};
		sys_ioctl(s, TCGETS2, &b2);
		vt_result("the exact speed reads back", (b2.c_cflag & CBAUD) == BOTHER && b2.c_ospeed == 12345 &&
								 b2.c_ispeed == 12345,
			  "cflag %x ospeed %u ispeed %u", b2.c_cflag, b2.c_ospeed, b2.c_ispeed);
	}

	// TIOCSCTTY: a session leader takes a terminal that has no session; a
	// terminal of another session only by stealing it (arg 1, root), which
	// leaves its old session without it.
	{
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			int bad = 0;
			vt_syscall0(__NR_setsid);
			long tty_nr = 1, tpgid = 1;
			if (!stat_tty(&tty_nr, &tpgid) || tty_nr != 0 || tpgid != -1)
				bad |= 8;
			if (sys_ioctl(s, TIOCSCTTY, 0) != 0)
				bad |= 1;
			// "stat" names the terminal (pts is major 136) and its foreground group.
			unsigned idx = 0;
			for (const char *q = path + 9; *q; q++)
				idx = idx * 10 + (unsigned)(*q - '0');
			long want = (long)((idx & 0xff) | (136u << 8) | ((idx & ~0xffu) << 12));
			if (!stat_tty(&tty_nr, &tpgid) || tty_nr != want || tpgid != vt_syscall0(__NR_getpid))
				bad |= 0x40;
			long thief = vt_syscall0(__NR_fork);
			if (thief == 0) {
				vt_syscall0(__NR_setsid);
				int tb = sys_ioctl(s, TIOCSCTTY, 0) == -EPERM ? 0 : 1;
				tb |= sys_ioctl(s, TIOCSCTTY, (void *)1) == 0 ? 0 : 2;
				vt_syscall1(__NR_exit, tb);
			}
			int st = -1;
			vt_syscall4(__NR_wait4, thief, &st, 0, 0);
			if (st != 0)
				bad |= 2 | st << 4;
			if (sys_open("/dev/tty", O_RDWR) != -ENXIO)
				bad |= 4;
			vt_syscall1(__NR_exit, bad);
		}
		int status = -1;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		vt_result("TIOCSCTTY takes, refuses and steals; stat names the terminal", status == 0, "status %x", status);
	}

	// Disciplines: the current number is a no-op, unknown ones are refused.
	{
		static const struct {
			int num;
			long want;
		} rows[] = {{0, 0}, {20, -EINVAL}, {-1, -EINVAL}, {5, -EINVAL}};
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			int num = rows[i].num;
			long r = sys_ioctl(s, TIOCSETD, &num);
			vt_result("TIOCSETD", r == rows[i].want, "number %d: %ld", rows[i].num, r);
		}
		int d = -1;
		sys_ioctl(s, TIOCGETD, &d);
		vt_result("TIOCGETD keeps N_TTY", d == 0, "%d", d);
	}

	// ^D after text ends the read without a newline; on an empty line it
	// is end of file, and it is not counted as input.
	sys_write(m, "ab\x04", 3);
	{
		struct pollfd pp = {.fd = (int)s, .events = POLLIN};
		sys_poll(&pp, 1, 1000);
		vt_expect_ret("VEOF after text", sys_read(s, buf, sizeof(buf)), 2);
	}
	sys_write(m, "cd\n\x04" "ef", 6);
	int inq = -1;
	sys_poll(0, 0, 300);
	vt_expect_ret("TIOCINQ counts complete lines", sys_ioctl(s, TIOCINQ, &inq), 0);
	vt_result("TIOCINQ value", inq == 3, "%d", inq);
	expect_read("line before VEOF", s, "cd\n", 3);
	vt_expect_ret("VEOF on an empty line", sys_read(s, buf, sizeof(buf)), 0);
	sys_write(m, "\n", 1);
	expect_read("the line after it", s, "ef\n", 3);
	read_all(m, buf, sizeof(buf));

	// An O_ASYNC owner hears of input, not of new settings.
	{
		unsigned long io = 1ul << (SIGIO - 1), pend = 0;
		long info[16], ts[2] = {0, 0};
		vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&io, 0, 8);
		vt_syscall3(__NR_fcntl, s, F_SETOWN, vt_syscall0(__NR_getpid));
		vt_syscall3(__NR_fcntl, s, F_SETFL, vt_syscall3(__NR_fcntl, s, F_GETFL, 0) | FASYNC);
		vt_syscall4(__NR_rt_sigtimedwait, (long)&io, (long)info, (long)ts, 8);
		sys_ioctl(s, TCGETS, &t);
		sys_ioctl(s, TCSETS, &t);
		vt_syscall2(__NR_rt_sigpending, (long)&pend, 8);
		vt_result("TCSETS sends no SIGIO", !(pend & io), "pending %lx", pend);
		sys_write(m, "i\n", 2);
		expect_read("input under O_ASYNC", s, "i\n", 2);
		vt_syscall2(__NR_rt_sigpending, (long)&pend, 8);
		vt_result("input sends SIGIO", (pend & io) != 0, "pending %lx", pend);
		// Raw with VMIN 5: a poll sets the threshold; SIGIO comes with the fifth byte.
		vt_syscall4(__NR_rt_sigtimedwait, (long)&io, (long)info, (long)ts, 8);
		set_mode(s, 0, 5, 0);
		struct pollfd p = {.fd = (int)s, .events = POLLIN};
		sys_poll(&p, 1, 0);
		sys_write(m, "12", 2);
		sys_poll(0, 0, 300);
		pend = 0;
		vt_syscall2(__NR_rt_sigpending, (long)&pend, 8);
		vt_result("VMIN 5: no SIGIO for two bytes", !(pend & io), "pending %lx", pend);
		sys_write(m, "345", 3);
		vt_result("VMIN 5: SIGIO with the fifth", sys_poll(&p, 1, 1000) == 1 &&
			  !vt_syscall2(__NR_rt_sigpending, (long)&pend, 8) && (pend & io), "pending %lx", pend);
		expect_read("VMIN 5 read", s, "12345", 5);
		set_mode(s, 1, 1, 0);
		vt_syscall3(__NR_fcntl, s, F_SETFL, vt_syscall3(__NR_fcntl, s, F_GETFL, 0) & ~FASYNC);
		vt_syscall4(__NR_rt_sigtimedwait, (long)&io, (long)info, (long)ts, 8);
		vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, (long)&io, 0, 8);
		read_all(m, buf, sizeof(buf));
	}

	// Packet mode on the master: data after a 0 byte, status bytes alone.
	int on = 1;
	vt_expect_ret("TIOCPKT", sys_ioctl(m, TIOCPKT, &on), 0);
	sys_write(s, "z", 1);
	expect_read("packet data", m, "\0z", 2);
	vt_expect_ret("TCFLSH output", sys_ioctl(s, TCFLSH, (void *)TCOFLUSH), 0);
	{
		struct pollfd p = {.fd = (int)m, .events = POLLPRI};
		long r = sys_poll(&p, 1, 1000);
		vt_result("packet status polls as POLLPRI", r == 1 && (p.revents & POLLPRI), "%ld %x", r, p.revents);
	}
	{
		unsigned char c = 0;
		long r = sys_read(m, &c, sizeof(buf));
		vt_result("flush status", r == 1 && (c & TIOCPKT_FLUSHWRITE), "%ld byte %x", r, c);
	}
	// ^C discards the slave's input and output: both flushes are told,
	// apart from the echo's data packet.
	sys_write(m, "\x03", 1);
	{
		unsigned char c[8];
		unsigned status = 0;
		for (int i = 0; i < 4 && status != (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE); i++) {
			struct pollfd p = {.fd = (int)m, .events = POLLIN};
			if (sys_poll(&p, 1, 500) != 1)
				break;
			long r = sys_read(m, c, sizeof(c));
			if (r == 1 && c[0])
				status |= c[0];
		}
		vt_result("^C tells both flushes", status == (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE), "status %x",
			  status);
		read_all(m, buf, sizeof(buf));
	}
	sys_write(m, "\x13", 1);
	{
		unsigned char c[4] = {0};
		long r = read_all(m, (char *)c, 1);
		vt_result("stop status", r == 1 && (c[0] & TIOCPKT_STOP), "%ld byte %x", r, c[0]);
		sys_write(m, "\x11", 1);
		r = read_all(m, (char *)c, 1);
		vt_result("start status", r == 1 && (c[0] & TIOCPKT_START), "%ld byte %x", r, c[0]);
	}
	vt_expect_ret("TIOCPKT on a slave", sys_ioctl(s, TIOCPKT, &on), -ENOTTY);
	sys_ioctl(s, TCGETS, &t);
	t.c_iflag &= ~IXON;
	sys_ioctl(s, TCSETS, &t);
	{
		unsigned char c[4] = {0};
		long r = read_all(m, (char *)c, 1);
		vt_result("flow control off status", r == 1 && (c[0] & TIOCPKT_NOSTOP), "%ld byte %x", r, c[0]);
	}
	on = 0;
	sys_ioctl(m, TIOCPKT, &on);

	// Output stopped by TCXONC stays stopped over a typed ^Q.
	t.c_iflag |= IXON;
	sys_ioctl(s, TCSETS, &t);
	vt_expect_ret("TCOOFF", sys_ioctl(s, TCXONC, (void *)TCOOFF), 0);
	long sn = sys_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
	vt_expect_ret("stopped output", sys_write(sn, "w", 1), -EAGAIN);
	sys_write(m, "\x11", 1);
	{
		struct pollfd p = {.fd = (int)m, .events = POLLIN};
		vt_expect_ret("^Q does not undo TCOOFF", sys_poll(&p, 1, 300), 0);
		vt_expect_ret("still stopped", sys_write(sn, "w", 1), -EAGAIN);
	}
	vt_expect_ret("TCOON", sys_ioctl(s, TCXONC, (void *)TCOON), 0);
	vt_expect_ret("output after TCOON", sys_write(sn, "w", 1), 1);
	expect_read("the byte", m, "w", 1);
	sys_close(sn);

	// A slave writer stops when the master's side holds 8192 unread bytes
	// (plus what its discipline took); reading the master lets it go on.
	{
		static char big[20000];
		long sn2 = sys_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
		long w = 0, r;
		for (int i = 0; i < 20; i++) {
			r = sys_write(sn2, big, sizeof(big));
			if (r > 0)
				w += r;
			sys_poll(0, 0, 50);
		}
		vt_result("slave writes stop at the master's room", w >= 8192 && w <= 8192 + 4096, "%ld", w);
		long got = 0;
		while ((r = read_all(m, big, sizeof(big))) > 0)
			got += r;
		vt_result("the master reads it all", got == w, "%ld of %ld", got, w);
		vt_expect_ret("and the slave writes again", sys_write(sn2, big, 100), 100);
		read_all(m, big, sizeof(big));
		sys_close(sn2);
	}

	// A master writer (no output processing) is held by the slave's 64 KiB
	// of flip buffers and its read buffer; an input flush empties both.
	{
		static char big[100000];
		for (unsigned i = 0; i < sizeof(big); i++)
			big[i] = 'a' + i % 26;
		// A canonical slave would take (and drop) bytes past a full line.
		set_mode(s, 0, 1, 0);
		int nb = 1;
		sys_ioctl(m, FIONBIO, &nb);
		long w = 0, r;
		for (int i = 0; i < 10; i++) {
			r = sys_write(m, big, sizeof(big));
			if (r > 0)
				w += r;
			sys_poll(0, 0, 50);
		}
		vt_result("master writes stop at the slave's ceiling", w >= 65536 - 4096 && w <= 65536 + 4096, "%ld", w);
		vt_expect_ret("TCFLSH input", sys_ioctl(s, TCFLSH, (void *)TCIFLUSH), 0);
		int q = -1;
		sys_ioctl(s, TIOCINQ, &q);
		vt_result("nothing left after the flush", q == 0, "%d", q);
		nb = 0;
		sys_ioctl(m, FIONBIO, &nb);
		sys_write(m, "ok\n", 3);
		expect_read("input flows again", s, "ok\n", 3);

		// A master writer asleep on the full slave: an input flush frees
		// the room and must wake it, as a read would.
		nb = 1;
		sys_ioctl(m, FIONBIO, &nb);
		for (int i = 0; i < 10; i++) {
			sys_write(m, big, sizeof(big));
			sys_poll(0, 0, 50);
		}
		nb = 0;
		sys_ioctl(m, FIONBIO, &nb);
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0)
			vt_syscall1(__NR_exit, sys_write(m, big, 1000) == 1000 ? 0 : 1);
		int st = -1;
		sys_poll(0, 0, 300);
		vt_result("a blocking master writer sleeps on the full slave",
			  vt_syscall4(__NR_wait4, pid, &st, 1 /* WNOHANG */, 0) == 0, "status %x", st);
		sys_ioctl(s, TCFLSH, (void *)TCIFLUSH);
		long done = 0;
		for (int i = 0; i < 30 && !done; i++) {
			sys_poll(0, 0, 100);
			done = vt_syscall4(__NR_wait4, pid, &st, 1, 0);
		}
		if (!done) {
			vt_syscall2(__NR_kill, pid, SIGKILL);
			vt_syscall4(__NR_wait4, pid, &st, 0, 0);
		}
		vt_result("an input flush wakes the writer", done == pid && st == 0, "%ld status %x", done, st);
		sys_ioctl(s, TCFLSH, (void *)TCIFLUSH);
		set_mode(s, 1, 1, 0);
	}

	// Locked bits keep their value over TCSETS.
	{
		struct termios lk = {0};
		lk.c_lflag = ICANON;
		vt_expect_ret("TIOCSLCKTRMIOS", sys_ioctl(s, TIOCSLCKTRMIOS, &lk), 0);
		sys_ioctl(s, TCGETS, &t);
		t.c_lflag &= ~(ICANON | ECHO);
		sys_ioctl(s, TCSETS, &t);
		sys_ioctl(s, TCGETS, &t);
		vt_result("locked ICANON stays, ECHO changes", (t.c_lflag & (ICANON | ECHO)) == ICANON, "c_lflag %x",
			  t.c_lflag);
	}
	sys_close(s);
	sys_close(m);

	// The pair counter only grows; a limit of 0 refuses every new pair.
	long nr = -1;
	if (vt_read_file("/proc/sys/kernel/pty/nr", buf, sizeof(buf)) > 0) {
		nr = 0;
		for (char *c = buf; *c >= '0' && *c <= '9'; c++)
			nr = nr * 10 + (*c - '0');
	}
	vt_result("kernel.pty.nr counts every pair", nr == 3, "%ld", nr);
	long ln = vt_read_file("/proc/tty/ldiscs", buf, sizeof(buf));
	vt_result("/proc/tty/ldiscs", ln == 14 && eq(buf, "n_tty       0\n", 14), "%ld bytes", ln);
	vt_expect_ret("kernel.pty.max refuses out of range", vt_write_file("/proc/sys/kernel/pty/max", "1048577\n"),
		      -EINVAL);
	vt_expect_ret("kernel.pty.max 0", vt_write_file("/proc/sys/kernel/pty/max", "0\n"), 2);
	vt_expect_ret("no pair over the limit", sys_open("/dev/ptmx", O_RDWR | O_NOCTTY), -EIO);
	vt_write_file("/proc/sys/kernel/pty/max", "4096\n");

	// The fixed pairs: one master open at a time, a slave only with its
	// master open.
	vt_expect_ret("BSD slave without its master", sys_open("/dev/ttyp1", O_RDWR | O_NOCTTY), -EIO);
	long bm = sys_open("/dev/ptyp0", O_RDWR | O_NOCTTY);
	vt_result("BSD master", bm >= 0, "%ld", bm);
	vt_expect_ret("BSD master open twice", sys_open("/dev/ptyp0", O_RDWR | O_NOCTTY), -EIO);
	long bs = sys_open("/dev/ttyp0", O_RDWR | O_NOCTTY);
	vt_result("BSD slave", bs >= 0, "%ld", bs);
	// Data through a node stamps it: written is its change time, read its
	// access time (what tells a terminal's idle time).
	long epoch[2] = {1, 1};
	vt_syscall2(__NR_utime, (long)"/dev/ttyp0", (long)epoch);
	vt_syscall2(__NR_utime, (long)"/dev/ptyp0", (long)epoch);
	sys_write(bs, "b\n", 2);
	expect_read("BSD pair carries data", bm, "b\r\n", 3);
	{
		struct stat ss, ms;
		vt_syscall2(__NR_newstat, (long)"/dev/ttyp0", (long)&ss);
		vt_syscall2(__NR_newstat, (long)"/dev/ptyp0", (long)&ms);
		vt_result("a write stamps the node's modification time", ss.st_mtime > 1 && ss.st_atime == 1,
			  "mtime %lu atime %lu", ss.st_mtime, ss.st_atime);
		vt_result("a read stamps the node's access time", ms.st_atime > 1 && ms.st_mtime == 1,
			  "mtime %lu atime %lu", ms.st_mtime, ms.st_atime);
	}
	struct termios bt;
	sys_ioctl(bs, TCGETS, &bt);
	bt.c_lflag &= ~ECHO;
	sys_ioctl(bs, TCSETS, &bt);
	sys_close(bs);
	sys_close(bm);
	// A pty pair starts from its driver's settings at every first open.
	bm = sys_open("/dev/ptyp0", O_RDWR | O_NOCTTY);
	bs = sys_open("/dev/ttyp0", O_RDWR | O_NOCTTY);
	bt.c_lflag = 0;
	sys_ioctl(bs, TCGETS, &bt);
	vt_result("BSD pair reopened with fresh settings", bm >= 0 && bs >= 0 && (bt.c_lflag & ECHO), "%ld %ld lflag %x", bm,
		  bs, bt.c_lflag);
	sys_close(bs);
	sys_close(bm);
}

// The slave's last close ends the master's packet mode: what a slave
// opened again writes comes without a status byte.
static void packet_ends_with_slave(void)
{
	char path[32], buf[4] = {0};
	long s = -1;
	long m = open_pair(path, &s);
	if (!vt_result("third pair", m >= 0 && s >= 0, "%ld %ld", m, s))
		return;
	int on = 1;
	vt_expect_ret("TIOCPKT", sys_ioctl(m, TIOCPKT, &on), 0);
	sys_close(s);
	s = sys_open(path, O_RDWR | O_NOCTTY);
	sys_write(s, "y", 1);
	long r = read_all(m, buf, 2);
	vt_result("packet mode ends with the slave's last close", r == 1 && buf[0] == 'y', "%ld bytes, first %x", r,
		  (unsigned char)buf[0]);
	sys_close(s);
	sys_close(m);
}

// A reader asleep in the slave's read when the master closes: the hangup
// replaces the slave's discipline under it, and the read ends with EIO.
static void reader_at_hangup(void)
{
	char path[32];
	long s = -1;
	long m = open_pair(path, &s);
	if (!vt_result("a pair for the reader", m >= 0 && s >= 0, "%ld %ld", m, s))
		return;
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		char b[16];
		sys_close(m);
		long r = sys_read(s, b, sizeof(b));
		vt_syscall1(__NR_exit, r == -EIO ? 0 : 1);
	}
	long ts[2] = {0, 300000000};
	vt_syscall2(__NR_nanosleep, (long)ts, 0);
	sys_close(m);
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("a reader asleep at the hangup gets EIO", status == 0, "status %x", status);
	sys_close(s);
}

// TIOCCONS: console writes go to the terminal that asked, a second
// terminal is refused while one has them, a console file's TIOCCONS takes
// them back, and the hangup of the terminal that has them gives them back.
// This program's own output is a console file too: while the writes are
// redirected the results wait, and what it printed meanwhile is drained.
static void console_redirect(void)
{
	char path[32], buf[64] = {0};
	long s = -1;
	long m = open_pair(path, &s);
	long con = sys_open("/dev/console", O_RDWR | O_NOCTTY);
	if (!vt_result("fourth pair and the console", m >= 0 && s >= 0 && con >= 0, "%ld %ld %ld", m, s, con))
		return;
	set_mode(s, 0, 1, 0);
	long s2 = sys_open(path, O_RDWR | O_NOCTTY);
	long took = sys_ioctl(s, TIOCCONS, 0);
	sys_write(con, "r", 1);
	long r = read_all(m, buf, 1);
	char got = buf[0];
	long busy = sys_ioctl(s2, TIOCCONS, 0);
	long back = sys_ioctl(con, TIOCCONS, 0);
	vt_expect_ret("TIOCCONS", took, 0);
	vt_result("a console write reaches the terminal", r == 1 && got == 'r', "%ld %x", r, (unsigned char)got);
	vt_expect_ret("TIOCCONS while another file has it", busy, -EBUSY);
	vt_expect_ret("TIOCCONS on the console takes it back", back, 0);
	sys_write(con, "c", 1);
	struct pollfd p = {.fd = (int)m, .events = POLLIN};
	vt_expect_ret("console writes go to the console again", sys_poll(&p, 1, 200), 0);
	long again = sys_ioctl(s2, TIOCCONS, 0);
	sys_close(s2);
	sys_close(s);
	// The master's close hangs the slave up: the console is itself again.
	sys_close(m);
	vt_expect_ret("TIOCCONS again", again, 0);
	vt_expect_ret("a hangup ends the redirect", sys_write(con, "h", 1), 1);
	sys_close(con);
}

int main(void)
{
	char path[32], buf[64];
	vt_syscall6(__NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0, 0);
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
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

	{
		int bad = -1, none = 99999;
		vt_expect_ret("TIOCSPGRP negative", sys_ioctl(s, TIOCSPGRP, &bad), -EINVAL);
		vt_expect_ret("TIOCSPGRP no such group", sys_ioctl(s, TIOCSPGRP, &none), -ESRCH);
	}

	// A background group: a write with TOSTOP stops it with SIGTTOU, a read
	// with SIGTTIN; with SIGTTOU blocked the write goes through; a group
	// whose only outside parent is init is orphaned and gets EIO. The
	// groups are made by a go-between so that they are not orphaned.
	{
		static const struct {
			const char *name;
			int read, block, orphan, sig;
			long want;
		} rows[] = {
			{"background write stops with SIGTTOU", 0, 0, 0, SIGTTOU, 0},
			{"background read stops with SIGTTIN", 1, 0, 0, SIGTTIN, 0},
			{"background write with SIGTTOU blocked", 0, 1, 0, 0, 1},
			{"orphaned background write", 0, 0, 1, 0, -EIO},
			{"orphaned background read", 1, 0, 1, 0, -EIO},
		};
		struct termios tt;
		sys_ioctl(s, TCGETS, &tt);
		tt.c_lflag |= TOSTOP;
		sys_ioctl(s, TCSETS, &tt);
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			long pid = vt_syscall0(__NR_fork);
			if (pid == 0) {
				long job = rows[i].orphan ? 0 : vt_syscall0(__NR_fork);
				if (job == 0) {
					vt_syscall2(__NR_setpgid, 0, 0);
					if (rows[i].block) {
						unsigned long ttou = 1ul << (SIGTTOU - 1);
						vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&ttou, 0, 8);
					}
					char c;
					long r = rows[i].read ? sys_read(s, &c, 1) : sys_write(s, "x", 1);
					vt_syscall1(__NR_exit, r == rows[i].want ? 0 : 1);
				}
				int st = -1;
				vt_syscall4(__NR_wait4, job, &st, 2 /* WUNTRACED */, 0);
				int stopped = (st & 0xff) == 0x7f ? (st >> 8) & 0xff : 0;
				if (stopped) {
					vt_syscall2(__NR_kill, job, SIGKILL);
					vt_syscall4(__NR_wait4, job, 0, 0, 0);
				}
				vt_syscall1(__NR_exit, rows[i].sig ? (stopped == rows[i].sig ? 0 : 1) : (st == 0 ? 0 : 2));
			}
			int status = -1;
			vt_syscall4(__NR_wait4, pid, &status, 0, 0);
			vt_result(rows[i].name, status == 0, "status %x", status);
		}
		tt.c_lflag &= ~TOSTOP;
		sys_ioctl(s, TCSETS, &tt);
		read_all(m, buf, sizeof(buf));
	}

	// Canonical input with echo; the slave's output becomes "\r\n".
	sys_write(m, "hi\n", 3);
	expect_read("canonical line", s, "hi\n", 3);
	expect_read("echo through ONLCR", m, "hi\r\n", 4);
	sys_write(m, "ab\x7f" "c\n", 5);
	expect_read("erase", s, "ac\n", 3);
	expect_read("erase echo", m, "ab\b \bc\r\n", 8);
	sys_write(s, "x\n", 2);
	expect_read("output processing", m, "x\r\n", 3);
	// A long line comes whole in one read.
	{
		static char line[301], got[1000], echo[400];
		for (unsigned i = 0; i < 300; i++)
			line[i] = (char)('a' + i % 26);
		line[300] = '\n';
		sys_write(m, line, sizeof(line));
		long r = sys_read(s, got, sizeof(got));
		vt_result("canonical: a 301-byte line in one read", r == 301 && eq(got, line, 301), "%ld", r);
		long e = read_all(m, echo, 302);
		vt_result("canonical: its echo", e == 302 && eq(echo, line, 300), "%ld", e);
	}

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
	// One read takes all that is buffered, however much that is.
	{
		static char burst[1000];
		for (unsigned i = 0; i < sizeof(burst); i++)
			burst[i] = (char)('a' + i % 26);
		set_mode(s, 0, 1, 0);
		sys_write(m, burst, 600);
		static char got[1000];
		long r = sys_read(s, got, sizeof(got));
		vt_result("raw: one read takes the whole burst", r == 600 && eq(got, burst, 600), "%ld", r);
	}

	// The master's close hangs the slave up and removes its node.
	// The session leader is told with SIGHUP and SIGCONT (held blocked
	// here: they would end the test).
	set_mode(s, 1, 1, 0);
	unsigned long hup = 1ul << (SIGHUP - 1) | 1ul << (SIGCONT - 1), pend = 0;
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, (long)&hup, 0, 8);
	sys_close(m);
	vt_syscall2(__NR_rt_sigpending, (long)&pend, 8);
	vt_result("hung up: the leader got SIGHUP and SIGCONT", (pend & hup) == hup, "pending %lx", pend);
	{
		long info[16], ts[2] = {0, 0};
		vt_syscall4(__NR_rt_sigtimedwait, (long)&hup, (long)info, (long)ts, 8);
		vt_syscall4(__NR_rt_sigtimedwait, (long)&hup, (long)info, (long)ts, 8);
	}
	vt_expect_ret("hung up: read", sys_read(s, buf, sizeof(buf)), 0);
	vt_expect_ret("hung up: write", sys_write(s, "x", 1), -EIO);
	{
		struct pollfd p = {.fd = (int)s, .events = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM};
		long r = sys_poll(&p, 1, 0);
		vt_result("hung up: poll", r == 1 && p.revents == 0x15d, "%ld revents %x", r, p.revents);
	}
	{
		struct termios ht;
		vt_expect_ret("hung up: TCGETS", sys_ioctl(s, TCGETS, &ht), -EIO);
		vt_expect_ret("hung up: TIOCSPGRP", sys_ioctl(s, TIOCSPGRP, &pg), -ENOTTY);
	}
	vt_expect_ret("slave node gone", sys_open(path, O_RDWR), -ENOENT);
	sys_close(s);
	second_pair();
	packet_ends_with_slave();
	reader_at_hangup();
	console_redirect();
	vt_end();
}
