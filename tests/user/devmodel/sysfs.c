// Sysfs from user space: the shape of /sys for the machine QEMU gives,
// every readable file read once (all of them, nothing oopses), the
// attribute buffer rules (one snapshot per read from 0, one store per
// write, poll), writes of bad values to writable files (refused, nothing
// changed), and a uevent seen by the helper program. Numbers and layouts
// come from the kernel's headers.
#include "vorix/dirent_abi.h"
#include "vorix/fcntl.h"
#include "vorix/poll_abi.h"
#include "vorix/stat.h"
#include "vt.h"

// The calls below hand back the kernel's raw result, so a refusal is checked as one of these
// numbers negated, as in -EINVAL.
#define ENOENT 2
#define EIO 5
#define ENXIO 6
#define EACCES 13
#define EBUSY 16
#define ENODEV 19
#define EINVAL 22
#define ENOSYS 38
#define EOPNOTSUPP 95

#define DT_DIR 4
#define DT_REG 8
#define DT_LNK 10

// The mode is fixed at 0, which is enough as long as no caller passes O_CREAT; helper_main creates
// a file and so makes the call itself.
static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long sys_write(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long sys_pwrite(long fd, const void *b, long n, long pos) { return vt_syscall4(__NR_pwrite64, fd, b, n, pos); }
static long sys_lseek(long fd, long off, int whence) { return vt_syscall3(__NR_lseek, fd, off, whence); }
static long sys_stat(const char *p, struct stat *s) { return vt_syscall2(__NR_newstat, p, s); }
static long sys_lstat(const char *p, struct stat *s) { return vt_syscall2(__NR_newlstat, p, s); }

static long slen(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}
// Walks both strings while they agree. The last comparison is true only when both stand at their
// terminator, so "ab" and "abc" differ.
static int seq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}
// An empty p is a prefix of everything, which callers of contains have to keep in mind.
static int starts(const char *s, const char *p)
{
	while (*p && *s == *p)
		s++, p++;
	return !*p;
}
// Tries p at each position of s. An empty s holds nothing, not even an empty p.
static int contains(const char *s, const char *p)
{
	for (; *s; s++)
		if (starts(s, p))
			return 1;
	return 0;
}
// Joins a and b with one slash between them. dst must have room for both texts, the slash and the
// terminator; nothing here measures it.
static void cat(char *dst, const char *a, const char *b)
{
	long i = 0;
	for (; *a; a++)
		dst[i++] = *a;
	dst[i++] = '/';
	for (; *b; b++)
		dst[i++] = *b;
	dst[i] = 0;
}

// Uses lstat, so a link counts as present even if its target is missing; walk is what tests
// targets.
static int exists(const char *path)
{
	struct stat st;
	return sys_lstat(path, &st) == 0;
}

// ---- Every file of the tree ----

static int files_read, dirs_seen, links_seen, bad;
// One page shared by all levels of walk. Only the length or error of each read matters there, so
// the next file may overwrite it.
static char page[8192];

// Lists dir and goes down into its subdirectories. Only failures print a result of their own; they
// also raise bad, which main checks once together with the totals. depth must stay within 0 to 7,
// the slots of bufs.
static void walk(const char *dir, int depth)
{
	long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		vt_result("walk open", 0, "%s: %ld", dir, fd);
		bad++;
		return;
	}
	dirs_seen++;
	// Each level needs its own buffer: the caller is still stepping through its entries while the
	// call below it fills another. Static storage also keeps 4096 bytes per level off the stack.
	static char bufs[8][4096];
	char *buf = bufs[depth];
	long n;
	while ((n = vt_syscall3(__NR_getdents64, fd, buf, 4096)) > 0) {
		for (long off = 0; off < n;) {
			struct user_dirent64 *d = (struct user_dirent64 *)(buf + off);
			// Records vary in length, so the kernel's d_reclen gives the next one. Stepping on
			// before the tests lets every continue below move to the next entry instead of
			// repeating this one.
			off += d->d_reclen;
			// Following these two would walk the same directories again, down to the depth limit.
			if (seq(d->d_name, ".") || seq(d->d_name, ".."))
				continue;
			char path[512];
			cat(path, dir, d->d_name);
			struct stat st;
			// lstat reports a link as a link. With stat, links to directories would be entered,
			// and the walk could go round in circles and count files twice.
			if (sys_lstat(path, &st)) {
				vt_result("walk lstat", 0, "%s", path);
				bad++;
				continue;
			}
			if (S_ISLNK(st.st_mode)) {
				// Every link resolves, and relatively.
				char target[512];
				// readlink adds no terminator, but only the first byte of target is looked at, and
				// only once l is known to be positive. The stat that follows goes through the link
				// and so fails if it dangles.
				long l = vt_syscall3(__NR_readlink, path, target, sizeof(target) - 1);
				struct stat ts;
				if (l <= 0 || target[0] == '/' || sys_stat(path, &ts)) {
					vt_result("link resolves", 0, "%s (%ld)", path, l);
					bad++;
				}
				links_seen++;
			} else if (S_ISDIR(st.st_mode)) {
				// Depth 7 uses the last slot of bufs, so a directory found there is not entered.
				if (depth < 7)
					walk(path, depth + 1);
			} else if (st.st_mode & 0444) {
				// Reached only for files with some read bit set; write-only ones are passed over,
				// since opening them for reading is refused (see bad_writes).
				long r = vt_read_file(path, page, sizeof(page));
				// Some files have nothing to say on this machine; a PCI
				// expansion ROM reads only after "1" was written to it.
				int rom = seq(d->d_name, "rom") && r == -EINVAL;
				// A network device that is down has no carrier or
				// dormancy to report, and lo no link speed or duplex.
				int link = r == -EINVAL && (seq(d->d_name, "carrier") || seq(d->d_name, "dormant") ||
							    seq(d->d_name, "speed") || seq(d->d_name, "duplex"));
				// An AHCI controller without enclosure management has no
				// LED message or activity policy to show.
				int em = r == -EINVAL && (seq(d->d_name, "em_message") || seq(d->d_name, "sw_activity"));
				// A disk that cannot unload its heads says so.
				int unload = r == -EOPNOTSUPP && seq(d->d_name, "unload_heads");
				// The four plain error numbers are accepted from any file, while EINVAL and
				// EOPNOTSUPP pass only for the names picked out above. The same error from another
				// file counts as bad.
				if (r < 0 && r != -EIO && r != -ENODEV && r != -ENOSYS && r != -ENXIO && !rom && !link && !em &&
				    !unload) {
					vt_result("read file", 0, "%s: %ld", path, r);
					bad++;
				}
				// Counts attempts, so a file that gave an accepted error is included.
				files_read++;
			}
		}
	}
	sys_close(fd);
}

// ---- Checks ----

static void shape(void)
{
	static const char *const must[] = {
		"/sys/devices", "/sys/devices/platform", "/sys/devices/system/cpu/cpu0", "/sys/devices/system/cpu/online",
		"/sys/devices/system/cpu/possible", "/sys/devices/system/cpu/present", "/sys/devices/system/cpu/kernel_max",
		"/sys/devices/system/cpu/offline", "/sys/devices/system/cpu/cpu0/topology/core_id",
		"/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "/sys/devices/system/cpu/cpu0/crash_notes",
		"/sys/devices/system/clocksource/clocksource0/current_clocksource",
		"/sys/devices/system/clocksource/clocksource0/available_clocksource",
		"/sys/devices/system/i8259/i82590", "/sys/devices/system/lapic/lapic0",
		"/sys/devices/system/timekeeping/timekeeping0", "/sys/bus/platform/devices/i8042",
		"/sys/bus/platform/devices", "/sys/bus/platform/drivers", "/sys/bus/platform/drivers_probe",
		"/sys/bus/platform/drivers_autoprobe", "/sys/bus/platform/uevent", "/sys/class", "/sys/dev/char",
		"/sys/dev/block", "/sys/kernel/uevent_seqnum", "/sys/kernel/uevent_helper", "/sys/kernel/kexec_loaded",
		"/sys/kernel/vmcoreinfo", "/sys/power/state", "/sys/firmware/memmap/0/start",
		"/sys/firmware/memmap/0/end", "/sys/firmware/memmap/0/type", "/sys/fs", "/sys/class/firmware/timeout",
	};
	for (unsigned i = 0; i < sizeof(must) / sizeof(must[0]); i++)
		vt_result("exists", exists(must[i]), "%s", must[i]);
	// The boot processor cannot be taken down.
	vt_result("cpu0 has no online file", !exists("/sys/devices/system/cpu/cpu0/online"), "present");

	char b[256];
	// The file is a list such as "0" or "0-3"; processor 0 has to come first in either form.
	vt_result("cpu online", vt_read_file("/sys/devices/system/cpu/online", b, sizeof(b)) > 0 && starts(b, "0"), "%s", b);
	// The highest processor id, not a count: 7 means the 8 ids 0 to 7, the same 8 that
	// offline_beyond_ids builds on.
	vt_result("kernel_max", vt_read_file("/sys/devices/system/cpu/kernel_max", b, sizeof(b)) > 0 && seq(b, "7\n"), "%s",
		  b);
	char cur[64];
	vt_read_file("/sys/devices/system/clocksource/clocksource0/current_clocksource", cur, sizeof(cur));
	vt_read_file("/sys/devices/system/clocksource/clocksource0/available_clocksource", b, sizeof(b));
	// The value ends in a newline, which would keep the name from matching in the middle of the
	// list.
	cur[slen(cur) - 1] = 0;
	// cur[0] is tested because contains finds an empty name in any list that is not empty.
	vt_result("current clocksource is available", cur[0] && contains(b, cur), "'%s' in '%s'", cur, b);
	vt_result("memmap type", vt_read_file("/sys/firmware/memmap/0/type", b, sizeof(b)) > 0 && seq(b, "System RAM\n"),
		  "%s", b);
	vt_result("memmap start", vt_read_file("/sys/firmware/memmap/0/start", b, sizeof(b)) > 0 && starts(b, "0x"), "%s", b);
	vt_result("uevent helper default", vt_read_file("/sys/kernel/uevent_helper", b, sizeof(b)) > 0 &&
						    seq(b, "/sbin/hotplug\n"), "%s", b);
	vt_expect_ret("power state reads empty", vt_read_file("/sys/power/state", b, sizeof(b)), 0);
	// The image's build identifier: one note, "GNU", type 3, 20 bytes.
	long nfd = sys_open("/sys/kernel/notes", O_RDONLY);
	unsigned int note[16] = {0};
	long nn = nfd >= 0 ? sys_read(nfd, note, sizeof(note)) : nfd;
	// Three words of header (name length 4, content length 20, type 3) take 12 bytes, "GNU" with
	// its terminator 4 and the identifier 20, which makes 36. The 64-byte buffer would let a
	// longer file show up as a larger count.
	vt_result("kernel notes", nn == 36 && note[0] == 4 && note[1] == 20 && note[2] == 3 && seq((char *)&note[3], "GNU"),
		  "%ld bytes: %x %x %x", nn, note[0], note[1], note[2]);
	if (nfd >= 0) {
		// The first read left the position at the end, so this one must return 0 and not the note
		// again.
		vt_expect_ret("kernel notes past the end", sys_read(nfd, note, sizeof(note)), 0);
		sys_close(nfd);
	}
	// Serial ports show once the terminal layer registers them.
	if (exists("/sys/class/tty"))
		vt_result("serial port ttyS0", exists("/sys/class/tty/ttyS0"), "no ttyS0");
}

// possible_cpus=N beyond the 8 processor ids: "offline" names the ids
// past the build's last one after the possible processors not online.
static void offline_beyond_ids(void)
{
	// The result is not checked: if /proc is not there, the command line cannot be read and the
	// check is skipped.
	char cmd[512], b[256], want[16];
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	if (vt_read_file("/proc/cmdline", cmd, sizeof(cmd)) <= 0)
		return;
	const char *p = cmd;
	while (*p && !starts(p, "possible_cpus="))
		p++;
	if (!*p)
		return;
	int n = 0;
	// 14 is the length of "possible_cpus=".
	for (p += 14; *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (*p - '0');
	if (n <= 8)
		return;
	// Builds the expected tail: N=9 gives "8", N=10 gives "8-9" and N=12 gives "8-11", each with a
	// newline. The last id is written with at most two digits, which covers N up to 100.
	char *w = want;
	*w++ = '8';
	if (n > 9) {
		*w++ = '-';
		if (n - 1 >= 10)
			*w++ = (char)('0' + (n - 1) / 10);
		*w++ = (char)('0' + (n - 1) % 10);
	}
	*w++ = '\n';
	*w = 0;
	long len = vt_read_file("/sys/devices/system/cpu/offline", b, sizeof(b));
	long wl = slen(want);
	// Only the tail is compared, since possible but offline processors may come first. In
	// "4-7,8-11" the text wanted starts after the comma; in "4-8" the final 8 follows a dash, so
	// it is not taken for an entry of its own.
	int ok = len >= wl && seq(b + len - wl, want) && (len == wl || b[len - wl - 1] == ',');
	vt_result("offline past the ids", ok, "'%s' wants '%s'", b, want);
}

// Most checks here expect an error, and where a value could have changed it is read before and
// after. buffer_rules relies on the helper path still being the default afterwards.
static void bad_writes(void)
{
	char before[300], after[300];
	vt_expect_ret("power disk", vt_write_file("/sys/power/state", "disk\n"), -ENOSYS);
	vt_expect_ret("power mem", vt_write_file("/sys/power/state", "mem"), -EINVAL);

	// 299 letters; the last byte stays 0 from static storage and ends the string.
	static char big[300];
	for (int i = 0; i < 299; i++)
		big[i] = 'a';
	vt_read_file("/sys/kernel/uevent_helper", before, sizeof(before));
	vt_expect_ret("helper too long", vt_write_file("/sys/kernel/uevent_helper", big), -ENOENT);
	vt_read_file("/sys/kernel/uevent_helper", after, sizeof(after));
	vt_result("helper unchanged", seq(before, after), "%s", after);

	const char *cs = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
	vt_read_file(cs, before, sizeof(before));
	vt_expect_ret("clocksource name too long", vt_write_file(cs, "0123456789012345678901234567890123456789"), -EINVAL);
	vt_read_file(cs, after, sizeof(after));
	vt_result("clocksource unchanged", seq(before, after), "%s", after);

	vt_expect_ret("drivers_probe unknown", vt_write_file("/sys/bus/platform/drivers_probe", "no-such-device\n"), -ENODEV);
	// Both refusals come from open itself, before any read or write.
	vt_expect_ret("read-only file", sys_open("/sys/kernel/uevent_seqnum", O_WRONLY), -EACCES);
	vt_expect_ret("write-only file", sys_open("/sys/bus/platform/uevent", O_RDONLY), -EACCES);
	// Unlike the writes above, this one is accepted in full, 2 bytes, and the value then reads
	// back as 0.
	vt_expect_ret("class timeout bad", vt_write_file("/sys/class/firmware/timeout", "-5"), 2);
	vt_result("negative timeout is none", vt_read_file("/sys/class/firmware/timeout", after, sizeof(after)) > 0 &&
						       seq(after, "0\n"), "%s", after);
	(void)vt_write_file("/sys/class/firmware/timeout", "60");

	// A root bus shows its processors as a mask only.
	vt_result("root bus cpuaffinity", vt_read_file("/sys/class/pci_bus/0000:00/cpuaffinity", after, sizeof(after)) > 0 &&
						  seq(after, "ff\n"), "%s", after);
	vt_result("root bus no cpulistaffinity", !exists("/sys/class/pci_bus/0000:00/cpulistaffinity"), "present");
}

// The object caches: merged ones under a generated name with a link per
// cache name; tuning files clamp or refuse.
static void slab_files(void)
{
	char b[128];
	long l = vt_syscall3(__NR_readlink, "/sys/kernel/slab/kmalloc-64", b, sizeof(b) - 1);
	// Terminates b on failure too, since it is printed either way.
	b[l > 0 ? l : 0] = 0;
	vt_result("kmalloc-64 is an alias", l > 0 && seq(b, ":t-0000064"), "%ld %s", l, b);
	const char *mp = "/sys/kernel/slab/kmalloc-64/min_partial";
	char before[32];
	vt_read_file(mp, before, sizeof(before));
	// An out-of-range number still counts as a full write; only the stored value is moved, 0 up to
	// 5 and 100 down to 10.
	vt_expect_ret("min_partial 0", vt_write_file(mp, "0"), 1);
	vt_result("min_partial clamps up", vt_read_file(mp, b, sizeof(b)) > 0 && seq(b, "5\n"), "%s", b);
	vt_expect_ret("min_partial 100", vt_write_file(mp, "100"), 3);
	vt_result("min_partial clamps down", vt_read_file(mp, b, sizeof(b)) > 0 && seq(b, "10\n"), "%s", b);
	// 7 lies between the limits, so a parser that stopped at the x would store it and the next
	// read would show 7 instead of 10.
	vt_expect_ret("min_partial not a number", vt_write_file(mp, "7x"), -EINVAL);
	vt_result("min_partial kept", vt_read_file(mp, b, sizeof(b)) > 0 && seq(b, "10\n"), "%s", b);
	before[slen(before) - 1] = 0;
	(void)vt_write_file(mp, before);
	const char *op = "/sys/kernel/slab/kmalloc-64/order";
	vt_read_file(op, before, sizeof(before));
	vt_expect_ret("order 99", vt_write_file(op, "99"), -EINVAL);
	vt_expect_ret("order not a number", vt_write_file(op, "x"), -EINVAL);
	vt_result("order unchanged", vt_read_file(op, b, sizeof(b)) > 0 && seq(b, before), "%s", b);
	vt_expect_ret("red_zone with objects", vt_write_file("/sys/kernel/slab/kmalloc-64/red_zone", "1"), -EBUSY);
	vt_expect_ret("shrink bad", vt_write_file("/sys/kernel/slab/kmalloc-64/shrink", "0"), -EINVAL);
	vt_expect_ret("validate bad", vt_write_file("/sys/kernel/slab/kmalloc-64/validate", "0"), -EINVAL);
	vt_result("objects counted", vt_read_file("/sys/kernel/slab/kmalloc-64/total_objects", b, sizeof(b)) > 0 && b[0] != '0',
		  "%s", b);
}

static void buffer_rules(void)
{
	// Reading in pieces gives one snapshot; lseek to 0 refills.
	long fd = sys_open("/sys/kernel/uevent_helper", O_RDWR);
	char one[64], whole[64];
	long n = 0, r;
	// The 14 bytes come as four reads of 3, one of 2 and then 0 at the end.
	while ((r = sys_read(fd, one + n, 3)) > 0)
		n += r;
	one[n] = 0;
	vt_result("read in pieces", seq(one, "/sbin/hotplug\n"), "%s", one);
	// pwrite's offset is not looked at: the store sees the text at the
	// start of the page; a zero-length write calls nothing.
	vt_expect_ret("pwrite at 100", sys_pwrite(fd, "/bin/x\n", 7, 100), 7);
	vt_expect_ret("empty write", sys_write(fd, "", 0), 0);
	// The reads in pieces left the position at the end and pwrite does not move it, so without
	// this seek the next read would return nothing.
	sys_lseek(fd, 0, 0);
	n = sys_read(fd, whole, sizeof(whole) - 1);
	whole[n > 0 ? n : 0] = 0;
	vt_result("refill at 0", seq(whole, "/bin/x\n"), "%s", whole);
	vt_expect_ret("restore helper", sys_pwrite(fd, "/sbin/hotplug", 13, 0), 13);
	sys_close(fd);

	// A fresh open polls as changed until its first read.
	fd = sys_open("/sys/devices/system/cpu/online", O_RDONLY);
	struct pollfd p = {.fd = (int)fd, .events = POLLPRI | POLLERR};
	// With a timeout of 0 poll only reports the present state: 1 is the number of ready
	// descriptors.
	vt_expect_ret("poll before read", vt_syscall3(__NR_poll, &p, 1, 0), 1);
	vt_result("poll revents", (p.revents & (POLLPRI | POLLERR)) == (POLLPRI | POLLERR), "%x", p.revents);
	sys_read(fd, one, sizeof(one));
	p.revents = 0;
	vt_expect_ret("poll after read", vt_syscall3(__NR_poll, &p, 1, 0), 0);
	sys_close(fd);
}

// Stops at the first character that is not a digit, normally the newline. A file that cannot be
// read gives 0.
static unsigned long read_ulong(const char *path)
{
	char b[64];
	unsigned long v = 0;
	if (vt_read_file(path, b, sizeof(b)) > 0)
		for (char *c = b; *c >= '0' && *c <= '9'; c++)
			v = v * 10 + (unsigned long)(*c - '0');
	return v;
}

// Makes this same program the helper: the kernel starts self for the event, main sees a process id
// other than 1 and goes to helper_main, and the log written there is checked here.
static void uevent_helper_runs(const char *self)
{
	unsigned long before = read_ulong("/sys/kernel/uevent_seqnum");
	vt_expect_ret("set helper", vt_write_file("/sys/kernel/uevent_helper", self), slen(self));
	vt_expect_ret("bus change event", vt_write_file("/sys/bus/platform/uevent", "change\n"), 7);
	(void)vt_write_file("/sys/kernel/uevent_helper", "");
	unsigned long after = read_ulong("/sys/kernel/uevent_seqnum");
	// Exactly one step is expected, so an event from anywhere else between the two reads would
	// fail this.
	vt_result("seqnum advanced", after == before + 1, "%lu -> %lu", before, after);
	// The helper writes what it saw; wait for it a little.
	static char log[4096];
	long n = -1;
	// Waits at most 50 times 0.1 s, about 5 s. The log appears by rename, so the first read that
	// returns anything finds it complete.
	for (int i = 0; i < 50 && n <= 0; i++) {
		n = vt_read_file("/tmp/uevent.log", log, sizeof(log));
		struct {
			long s, ns;
		} ts = {0, 100000000};
		if (n <= 0)
			vt_syscall2(__NR_nanosleep, &ts, 0);
	}
	vt_result("helper ran", n > 0, "%ld", n);
	// The newline in each pattern pins the end of the value, so "SUBSYSTEM=bus" followed by more
	// letters would not match.
	vt_result("helper argv", contains(log, "argv1=bus\n"), "%s", log);
	vt_result("helper action", contains(log, "ACTION=change\n"), "%s", log);
	vt_result("helper devpath", contains(log, "DEVPATH=/bus/platform\n"), "%s", log);
	vt_result("helper subsystem", contains(log, "SUBSYSTEM=bus\n"), "%s", log);
	vt_result("helper home", contains(log, "HOME=/\n"), "%s", log);
}

// Started as the uevent helper: record the arguments and environment.
static int helper_main(int argc, char **argv, char **envp)
{
	// Written under another name first, so that the waiting process cannot read half a log.
	long fd = vt_syscall3(__NR_open, "/tmp/uevent.log.new", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (argc > 1) {
		sys_write(fd, "argv1=", 6);
		sys_write(fd, argv[1], slen(argv[1]));
		sys_write(fd, "\n", 1);
	}
	for (char **e = envp; *e; e++) {
		sys_write(fd, *e, slen(*e));
		sys_write(fd, "\n", 1);
	}
	sys_close(fd);
	vt_syscall2(__NR_rename, "/tmp/uevent.log.new", "/tmp/uevent.log");
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	// The test itself runs as process 1; any other id means the kernel started this program as the
	// helper.
	if (vt_syscall0(__NR_getpid) != 1)
		return helper_main(argc, argv, envp);
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	shape();
	offline_beyond_ids();
	walk("/sys", 0);
	// The minimum counts catch a walk that ended early without meeting an error.
	vt_result("walked the tree", bad == 0 && files_read > 50 && dirs_seen > 20, "%d files, %d dirs, %d links, %d bad",
		  files_read, dirs_seen, links_seen, bad);
	bad_writes();
	slab_files();
	buffer_rules();
	// Comes last because it replaces the helper path and does not put the default back, which
	// shape and buffer_rules both expect to find.
	uevent_helper_runs(argv[0]);
	vt_end();
}
