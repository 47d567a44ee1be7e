// The memory devices from user space: null, zero and full as sinks and
// sources, the log writer, the empty minors, and /dev/mem, /dev/port and
// /dev/kmem open to a privileged task only.
#include "vt.h"
#include "vorix/errno.h"
#include "vorix/mman.h"
#include "vorix/poll_abi.h"

#define O_RDONLY 0
#define O_RDWR 2

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_lseek(long fd, long off, int whence) { return vt_syscall3(__NR_lseek, fd, off, whence); }

static unsigned char buf[10000];

static int all_zero(long n)
{
	for (long i = 0; i < n; i++)
		if (buf[i])
			return 0;
	return 1;
}

static void sources_and_sinks(void)
{
	static const struct {
		const char *name, *path;
		long read_want; // bytes a 10000-byte read returns (all zero)
		long write_want;
	} cases[] = {
		{"null", "/dev/null", 0, 7},
		{"zero", "/dev/zero", 10000, 7},
		{"full", "/dev/full", 10000, -ENOSPC},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long fd = sys_open(cases[i].path, O_RDWR);
		if (!vt_result(cases[i].name, fd >= 0, "open %ld", fd))
			continue;
		for (unsigned j = 0; j < sizeof(buf); j++)
			buf[j] = 0xa5;
		long r = sys_read(fd, buf, sizeof(buf));
		vt_result(cases[i].name, r == cases[i].read_want && all_zero(r), "read %ld", r);
		vt_expect_ret(cases[i].name, sys_read(fd, buf, 0), 0);
		vt_expect_ret(cases[i].name, sys_write(fd, "discard", 7), cases[i].write_want);
		vt_expect_ret(cases[i].name, sys_lseek(fd, 1234, 0), 0);
		vt_expect_ret(cases[i].name, sys_read(fd, (void *)8, 16), cases[i].read_want ? -EFAULT : 0);
		sys_close(fd);
	}
	long fd = sys_open("/dev/kmsg", O_RDWR);
	vt_expect_ret("kmsg write", sys_write(fd, "<3>hello\n", 9), 9);
	sys_close(fd);
	vt_expect_ret("minor 6 empty", sys_open("/dev/mem6", O_RDONLY), -ENXIO);
	vt_expect_ret("minor 12 empty", sys_open("/dev/mem12", O_RDONLY), -ENXIO);
}

// /dev/urandom gives every size asked for, never the same bytes twice;
// /dev/random gives at most 512 bytes a call, or EAGAIN when the estimate
// is empty and the read must not block.
static void random_devices(void)
{
	static const long sizes[] = {1, 10, 11, 512, 4096, 10000};
	long fd = sys_open("/dev/urandom", O_RDWR);
	vt_result("urandom open", fd >= 0, "%ld", fd);
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
		vt_expect_ret("urandom read", sys_read(fd, buf, sizes[i]), sizes[i]);
	unsigned char a[16], b[16];
	sys_read(fd, a, 16);
	sys_read(fd, b, 16);
	int same = 1;
	for (int i = 0; i < 16; i++)
		same &= a[i] == b[i];
	vt_result("urandom reads differ", !same, "two reads gave the same 16 bytes");
	vt_expect_ret("urandom write mixes", sys_write(fd, "seed", 4), 4);
	sys_close(fd);
	fd = sys_open("/dev/random", O_RDONLY | 04000);
	long r = sys_read(fd, buf, 1000);
	vt_result("random read", (r > 0 && r <= 512) || r == -11, "%ld", r);
	// A negative size would have the pool read far past the caller's data.
	int add[3] = {8, -1, 0};
	vt_expect_ret("RNDADDENTROPY negative size", vt_syscall3(__NR_ioctl, fd, 0x40085203, add), -EINVAL);
	add[0] = -1;
	add[1] = 4;
	vt_expect_ret("RNDADDENTROPY negative bits", vt_syscall3(__NR_ioctl, fd, 0x40085203, add), -EINVAL);
	int ent = -1;
	vt_result("RNDGETENTCNT", vt_syscall3(__NR_ioctl, fd, 0x80045200, &ent) == 0 && ent >= 0 && ent <= 4096,
		  "%d", ent);
	// Credit is clamped to the pool's size; the two resets empty it.
	static const struct {
		const char *name;
		unsigned long cmd;
	} resets[] = {{"RNDZAPENTCNT", 0x5204}, {"RNDCLEARPOOL", 0x5206}};
	for (unsigned i = 0; i < 2; i++) {
		int credit = 5000;
		vt_syscall3(__NR_ioctl, fd, 0x40045201, &credit);
		vt_syscall3(__NR_ioctl, fd, 0x80045200, &ent);
		vt_result("credit clamped to 4096 bits", ent == 4096, "%d", ent);
		vt_expect_ret(resets[i].name, vt_syscall3(__NR_ioctl, fd, resets[i].cmd, 0), 0);
		vt_syscall3(__NR_ioctl, fd, 0x80045200, &ent);
		vt_result("the pool emptied", ent < 64, "%s: %d", resets[i].name, ent);
	}
	sys_close(fd);
}

static void privileged(void)
{
	long fd = sys_open("/dev/mem", O_RDONLY);
	if (vt_result("mem open", fd >= 0, "open %ld", fd)) {
		vt_expect_ret("mem read", sys_read(fd, buf, 100), 100);
		vt_expect_ret("mem position", sys_lseek(fd, 0, 1), 100);
		vt_expect_ret("mem seek end", sys_lseek(fd, 0, 2), -EINVAL);
		sys_lseek(fd, 1L << 45, 0);
		vt_expect_ret("mem past high memory", sys_read(fd, buf, 16), -EFAULT);
		vt_expect_ret("mem position kept", sys_lseek(fd, 0, 1), 1L << 45);
		// Positions are addresses: negative ones and a sum past the sign
		// bit are positions, not errors.
		vt_expect_ret("mem seek negative", sys_lseek(fd, -(1L << 20), 0), -(1L << 20));
		sys_lseek(fd, 0x7fffffffffffffffL, 0);
		vt_expect_ret("mem seek wraps", sys_lseek(fd, 1, 1), (long)(1UL << 63));
		vt_expect_ret("mem seek back", sys_lseek(fd, -1, 1), 0x7fffffffffffffffL);
		// The BIOS ROM at the top of the hole below 4G is not RAM: with
		// RAM above 4G (so below the end of memory) it reads through a
		// mapping of its own, else it is past the end.
		int big = vt_syscall4(__NR_pread64, fd, buf, 16, 1L << 32) == 16;
		long rom = vt_syscall4(__NR_pread64, fd, buf, 16, 0xfffff000L);
		vt_result("mem reads the ROM below 4G", big ? rom == 16 : rom == -EFAULT, "RAM above 4G %d: %ld", big, rom);
		// Legacy ROM area below 1M, read as before.
		vt_expect_ret("mem reads the legacy ROM", vt_syscall4(__NR_pread64, fd, buf, 4096, 0xf0000L), 4096);
		sys_close(fd);
	}
	fd = sys_open("/dev/kmem", O_RDONLY);
	if (vt_result("kmem open", fd >= 0, "open %ld", fd)) {
		vt_expect_ret("kmem below the kernel", sys_read(fd, buf, 16), -ENXIO);
		sys_close(fd);
	}
	fd = sys_open("/dev/port", O_RDONLY);
	if (vt_result("port open", fd >= 0, "open %ld", fd)) {
		sys_lseek(fd, 65535, 0);
		vt_expect_ret("port last", sys_read(fd, buf, 4), 1);
		vt_expect_ret("port position", sys_lseek(fd, 0, 1), 65536);
		vt_expect_ret("port end", sys_read(fd, buf, 4), 0);
		sys_close(fd);
	}
	// A write whose bytes run into an unmapped page sends what it could
	// fetch and moves the position past it (0x80, the diagnostic port,
	// takes any byte).
	fd = sys_open("/dev/port", O_RDWR);
	char *two = (char *)vt_syscall6(__NR_mmap, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (vt_result("port open for writing", fd >= 0 && (unsigned long)two < -4096UL, "open %ld map %p", fd, two)) {
		vt_syscall2(__NR_munmap, two + 4096, 4096);
		two[4095] = 0;
		sys_lseek(fd, 0x80, 0);
		vt_expect_ret("port write up to a fault", sys_write(fd, two + 4095, 2), 1);
		vt_expect_ret("port position after the fault", sys_lseek(fd, 0, 1), 0x81);
		sys_close(fd);
	}
}

// /dev/random's poll and blocking read against the estimate: readable
// from the read threshold (64 bits) up, writable below the write
// threshold (128); credit is clamped at 0; RNDADDENTROPY credits what it
// mixes; a blocked reader wakes when credit arrives.
static int entropy_now(long fd)
{
	int ent = -1;
	vt_syscall3(__NR_ioctl, fd, 0x80045200, &ent);
	return ent;
}

static int random_credit(long fd, int bits) { return (int)vt_syscall3(__NR_ioctl, fd, 0x40045201, &bits); }

static int random_poll_mask(long fd)
{
	struct {
		int fd;
		short events, revents;
	} p = {(int)fd, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0};
	long r = vt_syscall3(__NR_poll, &p, 1, 0);
	return r < 0 ? (int)r : p.revents;
}

static void random_thresholds(void)
{
	long fd = sys_open("/dev/random", O_RDONLY | 04000);
	vt_expect_ret("zap", vt_syscall3(__NR_ioctl, fd, 0x5204, 0), 0);
	int ent = entropy_now(fd);
	vt_result("empty: writable only", ent < 64 && random_poll_mask(fd) == (POLLOUT | POLLWRNORM), "%d bits, %x", ent,
		  random_poll_mask(fd));
	vt_expect_ret("empty: no data without blocking", sys_read(fd, buf, 16), -EAGAIN);
	random_credit(fd, 96);
	ent = entropy_now(fd);
	vt_result("between the thresholds: both", random_poll_mask(fd) == (POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM),
		  "%d bits, %x", ent, random_poll_mask(fd));
	random_credit(fd, 4096);
	vt_result("full: readable only", random_poll_mask(fd) == (POLLIN | POLLRDNORM), "%d bits, %x", entropy_now(fd),
		  random_poll_mask(fd));
	vt_result("full: a read gets data", sys_read(fd, buf, 16) == 16, "read");
	random_credit(fd, -5000);
	ent = entropy_now(fd);
	vt_result("debit clamped at 0", ent >= 0 && ent < 64, "%d bits", ent);
	struct {
		int bits, size;
		char data[4];
	} add = {40, 4, {1, 2, 3, 4}};
	vt_syscall3(__NR_ioctl, fd, 0x5204, 0);
	int before = entropy_now(fd);
	vt_expect_ret("RNDADDENTROPY", vt_syscall3(__NR_ioctl, fd, 0x40085203, &add), 0);
	ent = entropy_now(fd);
	vt_result("RNDADDENTROPY credits", ent >= before + 40, "%d then %d bits", before, ent);
	vt_syscall3(__NR_ioctl, fd, 0x5204, 0);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		long blocking = sys_open("/dev/random", O_RDONLY);
		vt_syscall1(__NR_exit, sys_read(blocking, buf, 16) == 16 ? 0 : 1);
	}
	struct {
		long s, ns;
	} nap = {0, 200000000};
	vt_syscall2(__NR_nanosleep, &nap, 0);
	int status = -1;
	long early = vt_syscall4(__NR_wait4, pid, &status, 1 /* WNOHANG */, 0);
	random_credit(fd, 4096);
	long done = vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("blocked reader waits, then wakes", early == 0 && done == pid && status == 0, "%ld %ld status %x",
		  early, done, status);
	sys_close(fd);
}

// In a child that gave up root: every raw-memory device refuses to open.
static int has(const char *hay, const char *needle)
{
	for (; *hay; hay++) {
		int i = 0;
		while (needle[i] && hay[i] == needle[i])
			i++;
		if (!needle[i])
			return 1;
	}
	return 0;
}

// The serial driver's file under /proc/tty/driver: the header, and the
// emulator's first UART with its counters and signals for root.
static void serial_proc(void)
{
	vt_syscall2(__NR_mkdir, "/proc", 0555);
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long fd = sys_open("/proc/tty/driver/serial", O_RDONLY);
	if (!vt_result("open /proc/tty/driver/serial", fd >= 0, "%ld", fd))
		return;
	static char text[4096];
	long n = sys_read(fd, text, sizeof(text) - 1);
	sys_close(fd);
	text[n > 0 ? n : 0] = 0;
	vt_result("serinfo header", has(text, "serinfo:1.0 driver revision:\n"), "%s", text);
	vt_result("ttyS0 line", has(text, "\n0: uart:16550A port:000003F8 irq:4 tx:"), "%s", text);
	// The emulator's UART reports its modem inputs as asserted.
	vt_result("ttyS0 signals", has(text, " RTS|CTS|DTR|DSR|CD\n"), "%s", text);
	vt_result("absent line", has(text, "\n1: uart:unknown port:000002F8 irq:3\n"), "%s", text);
}

// The kernel.random files: a fixed boot id, a new version-4 uuid each
// read, the pool size and the wake-up thresholds' ranges.
static int uuid_form(const char *u)
{
	static const char hex[] = "0123456789abcdef";
	for (int i = 0; i < 36; i++) {
		int dash = i == 8 || i == 13 || i == 18 || i == 23;
		int ok = 0;
		for (int k = 0; k < 16; k++)
			ok |= u[i] == hex[k];
		if (dash ? u[i] != '-' : !ok)
			return 0;
	}
	return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b') && u[36] == '\n';
}

static void random_sysctls(void)
{
	char a[64], b[64];
	vt_read_file("/proc/sys/kernel/random/boot_id", a, sizeof(a));
	vt_read_file("/proc/sys/kernel/random/boot_id", b, sizeof(b));
	vt_result("boot_id is fixed", uuid_form(a) && has(a, b) && has(b, a), "%s / %s", a, b);
	vt_read_file("/proc/sys/kernel/random/uuid", a, sizeof(a));
	vt_read_file("/proc/sys/kernel/random/uuid", b, sizeof(b));
	vt_result("uuid is new each read", uuid_form(a) && uuid_form(b) && !has(a, b), "%s / %s", a, b);
	vt_read_file("/proc/sys/kernel/random/poolsize", a, sizeof(a));
	vt_result("poolsize", has(a, "4096\n"), "%s", a);
	static const struct {
		const char *file, *value;
		long want;
	} rows[] = {
		{"/proc/sys/kernel/random/read_wakeup_threshold", "4\n", -EINVAL},
		{"/proc/sys/kernel/random/read_wakeup_threshold", "4097\n", -EINVAL},
		{"/proc/sys/kernel/random/read_wakeup_threshold", "64\n", 3},
		{"/proc/sys/kernel/random/write_wakeup_threshold", "4097\n", -EINVAL},
		{"/proc/sys/kernel/random/write_wakeup_threshold", "128\n", 4},
	};
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		long r = vt_write_file(rows[i].file, rows[i].value);
		vt_result("wake-up threshold", r == rows[i].want, "%s to %s: %ld", rows[i].file, rows[i].value, r);
	}
	// The highest read threshold asks a refill of 512 bytes, more than the
	// blocking pool takes in at once: the pull is cut, the read still served.
	long fd = sys_open("/dev/random", O_RDONLY | 04000);
	vt_syscall3(__NR_ioctl, fd, 0x5204, 0);
	int full = 4096;
	vt_syscall3(__NR_ioctl, fd, 0x40045201, &full);
	vt_expect_ret("read threshold 4096", vt_write_file("/proc/sys/kernel/random/read_wakeup_threshold", "4096\n"), 5);
	vt_expect_ret("highest threshold: a full pool serves a read", sys_read(fd, a, 1), 1);
	vt_expect_ret("read threshold back", vt_write_file("/proc/sys/kernel/random/read_wakeup_threshold", "64\n"), 3);
	sys_close(fd);
}

// The same two files through the binary sysctl call: raw bytes, the boot
// id the text shows, a fresh version-4 uuid each call, cut to the length
// the caller gives.
struct sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	unsigned long *oldlenp;
	void *newval;
	unsigned long newlen;
	unsigned long unused[4];
};

static long binary_uuid(int leaf, unsigned char *out, unsigned long *len)
{
	int name[3] = {1, 40, leaf}; // kernel.random.<leaf>
	struct sysctl_args args = {name, 3, out, len, 0, 0, {0}};
	return vt_syscall1(__NR_sysctl, &args);
}

static void random_binary_sysctls(void)
{
	static const char hex[] = "0123456789abcdef";
	char text[64], raw_text[37];
	unsigned char id[16] = {0}, u1[16] = {0}, u2[16] = {0}, part[16];
	unsigned long len = 16;
	vt_read_file("/proc/sys/kernel/random/boot_id", text, sizeof(text));
	long r = binary_uuid(5, id, &len);
	for (int i = 0, k = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			raw_text[k++] = '-';
		raw_text[k++] = hex[id[i] >> 4];
		raw_text[k++] = hex[id[i] & 15];
		raw_text[k] = 0;
	}
	vt_result("binary boot_id", r == 0 && len == 16 && has(text, raw_text), "%ld len %lu: %s / %s", r, len, raw_text,
		  text);
	unsigned long l1 = 16, l2 = 16;
	long r1 = binary_uuid(6, u1, &l1), r2 = binary_uuid(6, u2, &l2);
	int same = 1;
	for (int i = 0; i < 16; i++)
		same &= u1[i] == u2[i];
	vt_result("binary uuid", r1 == 0 && r2 == 0 && l1 == 16 && l2 == 16 && !same && (u1[6] >> 4) == 4 &&
					 (u1[8] & 0xc0) == 0x80 && (u2[6] >> 4) == 4 && (u2[8] & 0xc0) == 0x80,
		  "%ld %ld len %lu %lu byte6 %x byte8 %x", r1, r2, l1, l2, u1[6], u1[8]);
	for (int i = 0; i < 16; i++)
		part[i] = 0xa5;
	len = 4;
	r = binary_uuid(5, part, &len);
	vt_result("binary boot_id cut short", r == 0 && len == 4 && part[0] == id[0] && part[3] == id[3] &&
						      part[4] == 0xa5 && part[15] == 0xa5,
		  "%ld len %lu", r, len);
	len = 16;
	vt_expect_ret("binary uuid bad buffer", binary_uuid(6, (unsigned char *)8, &len), -EFAULT);
}

// Major 10: a minor nobody registered is refused, and /proc/misc lists
// each registration as a right-aligned minor and its name.
static void misc_devices(void)
{
	vt_expect_ret("misc minor without a driver", sys_open("/dev/misc201", O_RDONLY), -ENODEV);
	static char text[2048];
	long n = vt_read_file("/proc/misc", text, sizeof(text));
	int lines = 0, ok = n > 0;
	for (char *l = text; ok && *l; lines++) {
		ok = l[0] >= ' ' && l[1] >= ' ' && l[2] >= '0' && l[2] <= '9' && l[3] == ' ' && l[4] > ' ';
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	vt_result("/proc/misc", ok && lines > 0 && has(text, "135 rtc\n"), "%s", text);
}

static void unprivileged(void)
{
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int bad = 0;
		// Opened while privileged (the directory is root's), read after.
		long serial = sys_open("/proc/tty/driver/serial", O_RDONLY);
		long rnd = sys_open("/dev/urandom", O_RDONLY);
		if (vt_syscall1(__NR_setuid, 1000) != 0)
			bad++;
		static const char *const raw[] = {"/dev/mem", "/dev/kmem", "/dev/port"};
		for (unsigned i = 0; i < 3; i++)
			bad += !vt_expect_ret(raw[i], sys_open(raw[i], O_RDONLY), -EPERM);
		long fd = sys_open("/dev/zero", O_RDONLY);
		bad += !vt_expect_ret("unprivileged zero", sys_read(fd, buf, 64), 64);
		int credit = 8;
		bad += !vt_expect_ret("RNDADDTOENTCNT for a user", vt_syscall3(__NR_ioctl, rnd, 0x40045201, &credit), -EPERM);
		bad += !vt_expect_ret("RNDZAPENTCNT for a user", vt_syscall3(__NR_ioctl, rnd, 0x5204, 0), -EPERM);
		// The serial file without the counters and signals.
		static char text[4096];
		long n = sys_read(serial, text, sizeof(text) - 1);
		text[n > 0 ? n : 0] = 0;
		bad += !vt_result("serial file for a user", has(text, "\n0: uart:16550A port:000003F8 irq:4\n"), "%s", text);
		vt_syscall1(__NR_exit, bad);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("unprivileged refused", status == 0, "status %x", status);
}

int main(void)
{
	sources_and_sinks();
	random_devices();
	serial_proc();
	random_sysctls();
	random_binary_sysctls();
	random_thresholds();
	misc_devices();
	privileged();
	unprivileged();
	vt_end();
}
