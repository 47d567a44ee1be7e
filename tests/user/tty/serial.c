// The second 16550 from user space: line settings through termios (the
// speed the driver programmed comes back), modem lines through the UART's
// loopback (RTS returns as CTS, DTR as DSR, OUT2 as carrier), and bytes
// sent and received under interrupts in loopback, more than a FIFO's
// worth, at two speeds and word formats, counted by the driver.
#include "vt.h"
#include "vorix/errno.h"
#include "vorix/poll_abi.h"
#include "vorix/termios.h"

#define O_RDWR 2
#define O_NOCTTY 0400
#define O_RDONLY 0
#define O_DIRECTORY 0200000
#define SIGHUP_NR 1

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_ioctl(long fd, unsigned long cmd, void *arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }
static long sys_poll(struct pollfd *p, long n, long ms) { return vt_syscall3(__NR_poll, p, n, ms); }

// The UART's own registers, through /dev/port.
static long port_fd = -1;
static int reg_in(unsigned reg)
{
	unsigned char c = 0;
	return vt_syscall4(__NR_pread64, port_fd, &c, 1, 0x2f8 + reg) == 1 ? c : -1;
}
static void reg_out(unsigned reg, unsigned char v) { vt_syscall4(__NR_pwrite64, port_fd, &v, 1, 0x2f8 + reg); }
static int divisor(void)
{
	int lcr = reg_in(3);
	reg_out(3, (unsigned char)(lcr | 0x80));
	int d = reg_in(0) | reg_in(1) << 8;
	reg_out(3, (unsigned char)lcr);
	return d;
}

static long read_all(long fd, char *buf, long want)
{
	long got = 0;
	while (got < want) {
		struct pollfd p = {.fd = (int)fd, .events = POLLIN};
		if (sys_poll(&p, 1, 3000) <= 0)
			break;
		long r = sys_read(fd, buf + got, want - got);
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

static int set_line(long fd, unsigned cflag)
{
	struct termios t;
	sys_ioctl(fd, TCGETS, &t);
	t.c_iflag = 0;
	t.c_oflag = 0;
	t.c_lflag = 0;
	t.c_cflag = cflag | CREAD | CLOCAL;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 0;
	if (sys_ioctl(fd, TCSETSW, &t) != 0)
		return 0;
	struct termios back;
	sys_ioctl(fd, TCGETS, &back);
	return back.c_cflag == t.c_cflag;
}

static void echo_through(const char *name, long fd, int n)
{
	char out[200], in[200];
	for (int i = 0; i < n; i++)
		out[i] = (char)('!' + i % 90);
	long w = sys_write(fd, out, n);
	long r = read_all(fd, in, n);
	int same = r == n;
	for (int i = 0; same && i < n; i++)
		same = in[i] == out[i];
	vt_result(name, w == n && same, "wrote %ld read %ld", w, r);
}

static unsigned mlines(long fd)
{
	unsigned m = 0;
	sys_ioctl(fd, TIOCMGET, &m);
	return m & (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG);
}

// The outputs as TIOCMGET reports them beside the inputs.
static unsigned moutputs(long fd)
{
	unsigned m = 0;
	sys_ioctl(fd, TIOCMGET, &m);
	return m & (TIOCM_RTS | TIOCM_DTR);
}

static struct serial_struct get_info(long fd)
{
	struct serial_struct ss = {0};
	sys_ioctl(fd, TIOCGSERIAL, &ss);
	return ss;
}

// An administrator moves the line to another interrupt and address and
// back; the line comes up again each time and works where it started.
static void port_settings(long fd)
{
	struct serial_struct ss = get_info(fd);
	vt_result("TIOCGSERIAL", ss.port == 0x2f8 && ss.irq == 3 && ss.type == 4 && ss.baud_base == 115200,
		  "port %x irq %d type %d base %d", ss.port, ss.irq, ss.type, ss.baud_base);
	struct serial_struct moved = ss;
	moved.irq = 5;
	long other = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	vt_expect_ret("a line open twice keeps its interrupt", sys_ioctl(fd, TIOCSSERIAL, &moved), -EBUSY);
	vt_syscall1(__NR_close, other);
	vt_expect_ret("a new interrupt line", sys_ioctl(fd, TIOCSSERIAL, &moved), 0);
	vt_result("and it reads back", get_info(fd).irq == 5, "irq %d", get_info(fd).irq);
	moved.irq = 3;
	moved.port = 0x2e8;
	// An administrator is told nothing, so that the port can be mended;
	// with no UART there the line stays down.
	vt_expect_ret("a new address with no UART", sys_ioctl(fd, TIOCSSERIAL, &moved), 0);
	vt_result("the address is kept", get_info(fd).port == 0x2e8, "port %x", get_info(fd).port);
	vt_expect_ret("and the line is down", sys_write(fd, "x", 1), -EIO);
	vt_expect_ret("back where it was", sys_ioctl(fd, TIOCSSERIAL, &ss), 0);
	ss = get_info(fd);
	vt_result("as it was", ss.port == 0x2f8 && ss.irq == 3 && ss.type == 4, "port %x irq %d type %d", ss.port,
		  ss.irq, ss.type);
	vt_expect_ret("probed again", sys_ioctl(fd, TIOCSERCONFIG, 0), 0);
	vt_result("still a 16550A", get_info(fd).type == 4, "type %d", get_info(fd).type);
	// A line that forgot its interrupt finds it again when asked to probe it.
	struct serial_struct lost = ss;
	lost.irq = 0;
	lost.flags |= SERIAL_FLAG_AUTO_IRQ;
	vt_expect_ret("no interrupt line, probe asked for", sys_ioctl(fd, TIOCSSERIAL, &lost), 0);
	vt_expect_ret("probed with its interrupt", sys_ioctl(fd, TIOCSERCONFIG, 0), 0);
	vt_result("the interrupt line found", get_info(fd).irq == 3, "irq %d", get_info(fd).irq);
	vt_expect_ret("the probe flag dropped", sys_ioctl(fd, TIOCSSERIAL, &ss), 0);
	unsigned loop = TIOCM_LOOP;
	set_line(fd, B115200 | CS8);
	sys_ioctl(fd, TIOCMBIS, &loop);
	echo_through("the line works after the moves", fd, 40);
}

static int starts_with(const char *s, const char *head)
{
	for (; *head; s++, head++)
		if (*s != *head)
			return 0;
	return 1;
}

static int contains(const char *s, const char *part)
{
	for (; *s; s++)
		if (starts_with(s, part))
			return 1;
	return 0;
}

// Which opens by a session leader without a terminal give it one: a serial
// line or /dev/console opened without O_NOCTTY do; the line with O_NOCTTY,
// and /dev/tty0 even without it, do not. Each case runs in a new session;
// one that got the console gives it up before exiting, so that its exit
// does not hang up the console under the other programs.
static void controlling_terminal_cases(void)
{
	static const struct {
		const char *name, *path;
		int flags, gets_it;
	} rows[] = {
		{"ttyS1 with O_NOCTTY is not taken", "/dev/ttyS1", O_RDWR | O_NOCTTY, 0},
		{"ttyS1 without O_NOCTTY is taken", "/dev/ttyS1", O_RDWR, 1},
		{"/dev/tty0 is not taken", "/dev/tty0", O_RDWR, 0},
		{"/dev/console without O_NOCTTY is taken", "/dev/console", O_RDWR, 1},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			unsigned long hup = 1ul << (SIGHUP_NR - 1);
			vt_syscall4(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&hup, 0, 8);
			long sid = vt_syscall0(__NR_setsid);
			long fd = sys_open(rows[i].path, rows[i].flags);
			if (fd < 0)
				vt_syscall1(__NR_exit, 10);
			long t = sys_open("/dev/tty", O_RDWR | O_NOCTTY);
			int got = 0, bad = 0;
			if (t >= 0) {
				int s = -1;
				got = 1;
				if (sys_ioctl(fd, TIOCGSID, &s) != 0 || s != sid)
					bad = 2;
				vt_syscall1(__NR_close, t);
				sys_ioctl(fd, TIOCNOTTY, 0);
			} else if (t != -ENXIO) {
				bad = 4;
			}
			vt_syscall1(__NR_exit, bad | (got != rows[i].gets_it));
		}
		int status = -1;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		vt_result(rows[i].name, status == 0, "status %x", status);
	}
}

int main(void)
{
	long fd = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	if (!vt_result("open ttyS1", fd >= 0, "%ld", fd))
		vt_end();
	struct serial_icounter_struct before, after;
	sys_ioctl(fd, TIOCGICOUNT, &before);

	port_fd = sys_open("/dev/port", O_RDWR);
	vt_result("open /dev/port", port_fd >= 0, "%ld", port_fd);
	vt_result("1200 7E1 kept", set_line(fd, B1200 | CS7 | PARENB), "settings changed");
	int lcr = reg_in(3), d = divisor(), iir = reg_in(2);
	vt_result("1200 7E1 programmed", lcr == 0x1a && d == 96 && (iir & 0xc0) == 0xc0, "lcr %x divisor %d iir %x",
		  lcr, d, iir);
	unsigned loop = TIOCM_LOOP;
	vt_expect_ret("loopback on", sys_ioctl(fd, TIOCMBIS, &loop), 0);
	echo_through("loopback at 1200 7E1", fd, 20);

	vt_result("115200 8N1 kept", set_line(fd, B115200 | CS8), "settings changed");
	lcr = reg_in(3);
	d = divisor();
	vt_result("115200 8N1 programmed", lcr == 0x03 && d == 1, "lcr %x divisor %d", lcr, d);
	// Echo alone never reaches the UART: a second stop bit set behind the
	// driver's back stays through the change.
	{
		struct termios t;
		reg_out(3, 0x07);
		sys_ioctl(fd, TCGETS, &t);
		t.c_lflag ^= ECHO;
		long e = sys_ioctl(fd, TCSETS, &t);
		lcr = reg_in(3);
		t.c_lflag ^= ECHO;
		sys_ioctl(fd, TCSETS, &t);
		reg_out(3, 0x03);
		vt_result("an echo change leaves the UART alone", e == 0 && lcr == 0x07, "ioctl %ld lcr %x", e, lcr);
	}
	vt_result("115200 O2 kept", set_line(fd, B115200 | CS8 | PARENB | PARODD | CSTOPB), "settings changed");
	lcr = reg_in(3);
	vt_result("odd parity, two stop bits programmed", lcr == 0x0f, "lcr %x", lcr);
	// A divisor above one byte (384) at 300 baud.
	set_line(fd, B300 | CS8);
	d = divisor();
	vt_result("300 baud divisor", d == 384, "divisor %d", d);
	set_line(fd, B115200 | CS8);
	echo_through("loopback at 115200 past the FIFO", fd, 150);

	// TCIOFF and TCION send the stop and start characters ahead of any
	// output; in loopback each comes back as input.
	{
		static const struct {
			const char *name;
			long action;
			char want;
		} rows[] = {{"TCIOFF sends the stop character", TCIOFF, 0x13}, {"TCION sends the start character", TCION, 0x11}};
		for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
			char c = 0;
			long e = sys_ioctl(fd, TCXONC, (void *)rows[i].action), r = read_all(fd, &c, 1);
			vt_result(rows[i].name, e == 0 && r == 1 && c == rows[i].want, "ioctl %ld, %ld bytes %x", e, r,
				  (unsigned char)c);
		}
	}

	// Stopped output: the transmit ring takes 4095 bytes and no more, and
	// a flush of the output empties it.
	{
		static char big[5000];
		int nb = 1, q = -1;
		// Input waiting (looped back) for the flush below.
		sys_write(fd, "qq", 2);
		long nap[2] = {0, 100000000};
		vt_syscall2(__NR_nanosleep, nap, 0);
		sys_ioctl(fd, TCXONC, (void *)TCOOFF);
		sys_ioctl(fd, FIONBIO, &nb);
		vt_expect_ret("a stopped line takes 4095 bytes", sys_write(fd, big, sizeof(big)), 4095);
		vt_expect_ret("and then none", sys_write(fd, big, 1), -EAGAIN);
		sys_ioctl(fd, TIOCOUTQ, &q);
		vt_result("TIOCOUTQ of the full ring", q == 4095, "%d", q);
		// Non-blocking, TCSETSF does not wait for the stopped output but
		// still discards the input.
		struct termios t;
		sys_ioctl(fd, TCGETS, &t);
		vt_expect_ret("non-blocking TCSETSF does not wait", sys_ioctl(fd, TCSETSF, &t), 0);
		q = -1;
		sys_ioctl(fd, TIOCINQ, &q);
		vt_result("and it discards the input", q == 0, "%d", q);
		sys_ioctl(fd, TCFLSH, (void *)TCOFLUSH);
		sys_ioctl(fd, TIOCOUTQ, &q);
		vt_result("TIOCOUTQ after the flush", q == 0, "%d", q);
		nb = 0;
		sys_ioctl(fd, FIONBIO, &nb);
		sys_ioctl(fd, TCXONC, (void *)TCOON);
		echo_through("the line works after the flush", fd, 20);
	}

	// In loopback the outputs come back as the inputs; OUT2, which start-up
	// raised to gate the interrupt, reads as carrier.
	unsigned both = TIOCM_RTS | TIOCM_DTR, rts = TIOCM_RTS, dtr = TIOCM_DTR;
	sys_ioctl(fd, TIOCMBIC, &both);
	sys_ioctl(fd, TIOCMBIS, &rts);
	unsigned m = mlines(fd);
	vt_result("RTS reads as CTS", m == (TIOCM_CTS | TIOCM_CAR), "lines %x", m);
	m = moutputs(fd);
	vt_result("RTS reported raised", m == TIOCM_RTS, "outputs %x", m);
	sys_ioctl(fd, TIOCMBIC, &rts);
	sys_ioctl(fd, TIOCMBIS, &dtr);
	m = mlines(fd);
	vt_result("DTR reads as DSR", m == (TIOCM_DSR | TIOCM_CAR), "lines %x", m);
	m = moutputs(fd);
	vt_result("DTR reported raised", m == TIOCM_DTR, "outputs %x", m);
	// A break of 300 ms (TCSBRKP 3) holds the line's break bit meanwhile;
	// TCSBRK with a non-zero argument only drains.
	{
		long t0[2], t1[2];
		vt_syscall2(__NR_clock_gettime, 1, t0);
		long nap[2] = {0, 100000000};
		int status = -1;
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0)
			vt_syscall1(__NR_exit, sys_ioctl(fd, TCSBRK, (void *)1) == 0 ? 0 : 1);
		vt_syscall2(__NR_nanosleep, nap, 0);
		int during = reg_in(3);
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		vt_result("TCSBRK 1 sends no break", !(during & 0x40) && status == 0, "lcr %x status %x", during, status);
		vt_syscall2(__NR_clock_gettime, 1, t0);
		pid = vt_syscall0(__NR_fork);
		if (pid == 0)
			vt_syscall1(__NR_exit, sys_ioctl(fd, TCSBRKP, (void *)3) == 0 ? 0 : 1);
		vt_syscall2(__NR_nanosleep, nap, 0);
		during = reg_in(3);
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		vt_syscall2(__NR_clock_gettime, 1, t1);
		long ms = (t1[0] - t0[0]) * 1000 + (t1[1] - t0[1]) / 1000000;
		vt_result("break held, then let go", (during & 0x40) && !(reg_in(3) & 0x40) && status == 0 && ms >= 300,
			  "lcr during %x after %x status %x %ld ms", during, reg_in(3), status, ms);
	}
	// With the transmitter drained the line status says so.
	{
		unsigned lsr = 0;
		vt_expect_ret("TIOCSERGETLSR", sys_ioctl(fd, TIOCSERGETLSR, &lsr), 0);
		vt_result("transmitter empty", lsr == TIOCSER_TEMT, "%x", lsr);
	}
	// Setting the lines outright drops OUT2 with the rest.
	unsigned set = TIOCM_LOOP | TIOCM_DTR;
	sys_ioctl(fd, TIOCMSET, &set);
	m = mlines(fd);
	vt_result("TIOCMSET drops OUT2", m == TIOCM_DSR, "lines %x", m);

	sys_ioctl(fd, TIOCGICOUNT, &after);
	vt_result("bytes counted", after.tx - before.tx >= 170 && after.rx - before.rx >= 170, "tx %d rx %d",
		  after.tx - before.tx, after.rx - before.rx);
	port_settings(fd);

	// The line's settings outlive its last close. With the closing wait
	// "none" (0xffff) that close does not wait for output a stopped line
	// holds back.
	set_line(fd, B2400 | CS7 | PARENB);
	{
		struct serial_struct ss = get_info(fd);
		ss.closing_wait = 0xffff;
		long e = sys_ioctl(fd, TIOCSSERIAL, &ss);
		int nb = 1;
		sys_ioctl(fd, TCXONC, (void *)TCOOFF);
		sys_ioctl(fd, FIONBIO, &nb);
		long w = sys_write(fd, "held back", 9);
		long t0[2], t1[2];
		vt_syscall2(__NR_clock_gettime, 1, t0);
		vt_syscall1(__NR_close, fd);
		vt_syscall2(__NR_clock_gettime, 1, t1);
		long ms = (t1[0] - t0[0]) * 1000 + (t1[1] - t0[1]) / 1000000;
		vt_result("closing wait none: the last close does not wait", e == 0 && w == 9 && ms < 5000,
			  "ioctl %ld wrote %ld, %ld ms", e, w, ms);
	}
	fd = sys_open("/dev/ttyS1", O_RDWR | O_NOCTTY);
	struct termios again;
	sys_ioctl(fd, TCGETS, &again);
	vt_result("settings kept over a reopen", again.c_cflag == (B2400 | CS7 | PARENB | CREAD | CLOCAL),
		  "c_cflag %x", again.c_cflag);
	vt_syscall1(__NR_close, fd);
	controlling_terminal_cases();

	// The legacy lines start under the driver's own platform device; the
	// firmware's PnP device for the port then takes the line over.
	vt_syscall2(__NR_mkdir, "/sys", 0555);
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	char link[128] = {0};
	long n = vt_syscall3(__NR_readlink, "/sys/class/tty/ttyS1/device", link, sizeof(link) - 1);
	vt_result("ttyS1's device is a PnP device", n > 11 && contains(link, "/pnp0/00:"), "%ld %s", n, link);
	char id[64] = {0};
	vt_read_file("/sys/class/tty/ttyS1/device/id", id, sizeof(id));
	vt_result("the PnP device is a serial port", starts_with(id, "PNP0501\n"), "%s", id);
	long dir = sys_open("/sys/bus/platform/drivers/serial8250/serial8250", O_RDONLY | O_DIRECTORY);
	vt_result("the platform driver serial8250 bound to it", dir >= 0, "%ld", dir);
	vt_end();
}
