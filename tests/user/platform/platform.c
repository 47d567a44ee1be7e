// The platform's files and devices from user space: /proc/cpuinfo against
// the CPUID device, the MSR device's rules, port access by ioperm and
// iopl for root and refused for others, and the firmware strings QEMU
// was given. Numbers and layouts come from the kernel's headers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vt.h"

// Asks the kernel for the same fact in two ways, or tries an operation and its forbidden twin, and
// compares the answers. main mounts /proc and /sys and makes the device nodes before the tests
// run, and test_cpuinfo_and_cpuid must come before test_cacheinfo because it fills the cpuinfo
// text that both search. Steps that end in a fault or give up root run in a child through
// in_child, and the numbered exit codes tell which step went wrong. The MTRR and sysctl tests
// change machine-wide state, so they undo their changes as they go and check the result by reading
// it back.
static long sys_ioperm(unsigned long from, unsigned long num, int on) { return vt_syscall3(__NR_ioperm, from, num, on); }
// Like sys_ioperm, this gives the kernel's result directly, so callers compare with -EPERM or
// -EINVAL and leave errno alone.
static long sys_iopl(int level) { return vt_syscall1(__NR_iopl, level); }

// The volatile asm keeps the port read even where the caller throws the value away, which the
// permission tests rely on: the access itself is what may fault.
static inline uint8_t inb(uint16_t port)
{
	uint8_t v;
	__asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline void outb(uint8_t v, uint16_t port) { __asm__ volatile("outb %0, %1" ::"a"(v), "Nd"(port)); }

// Filled once by test_cpuinfo_and_cpuid; until then it is an empty string and cpuinfo_field finds
// nothing.
static char cpuinfo[65536];

// The value of "label\t...: " in the first processor's block.
static const char *cpuinfo_field(const char *label, char *out, size_t size)
{
	const char *p = cpuinfo;
	size_t l = strlen(label);
	while (p && *p) {
		// The character after the label must be a tab or a colon, so a label that is only the
		// beginning of a longer one does not match.
		if (!strncmp(p, label, l) && (p[l] == '\t' || p[l] == ':')) {
			const char *v = strstr(p, ": ");
			const char *e = strchr(p, '\n');
			if (!v || !e)
				return NULL;
			v += 2;
			// A value too long for out is cut to size - 1 bytes, which leaves room for the final
			// zero.
			size_t n = (size_t)(e - v) < size - 1 ? (size_t)(e - v) : size - 1;
			memcpy(out, v, n);
			out[n] = 0;
			return out;
		}
		p = strchr(p, '\n');
		if (p)
			p++;
	}
	// When the label is not found, out is left as it was.
	return NULL;
}

// Pads both the list and the name with blanks so that whole words are matched, also at the two
// ends: "tsc" is not found inside "rdtscp".
static int has_flag(const char *flags, const char *name)
{
	char pat[64];
	snprintf(pat, sizeof pat, " %s ", name);
	// Room for the caller's 4096-byte flags buffer and the two added blanks.
	char padded[4200];
	snprintf(padded, sizeof padded, " %s ", flags);
	return strstr(padded, pat) != NULL;
}

static void test_cpuinfo_and_cpuid(void)
{
	vt_result("cpuinfo read", vt_read_file("/proc/cpuinfo", cpuinfo, sizeof cpuinfo) > 0, "%s", strerror(errno));
	char flags[4096], vendor[64], level[16], pm[256];
	int ok = cpuinfo_field("flags", flags, sizeof flags) != NULL;
	vt_result("cpuinfo flags line", ok, "no flags line");
	vt_result("cpuinfo power line", cpuinfo_field("power management", pm, sizeof pm) != NULL ||
		  strstr(cpuinfo, "power management:\n") != NULL, "no power management line");
	vt_result("cpuinfo blank line", strstr(cpuinfo, "\n\n") != NULL, "blocks not separated");

	int fd = open("/dev/cpu/0/cpuid", O_RDONLY);
	if (!vt_result("cpuid open", fd >= 0, "%s", strerror(errno)))
		return;
	uint32_t r[8];
	// The file offset is the leaf number, and one record is 16 bytes: EAX, EBX, ECX and EDX in
	// r[0] to r[3].
	vt_result("cpuid leaf 0", pread(fd, r, 16, 0) == 16, "%s", strerror(errno));
	char v[13];
	// Leaf 0 spells the vendor in the order EBX, EDX, ECX, hence r[1], r[3], r[2]. That makes 12
	// letters, and v has one more byte for the zero.
	memcpy(v, &r[1], 4);
	memcpy(v + 4, &r[3], 4);
	memcpy(v + 8, &r[2], 4);
	v[12] = 0;
	cpuinfo_field("vendor_id", vendor, sizeof vendor);
	vt_result("cpuid vendor matches cpuinfo", !strcmp(v, vendor), "cpuid %s, cpuinfo %s", v, vendor);
	cpuinfo_field("cpuid level", level, sizeof level);
	// EAX of leaf 0 is the highest basic leaf, the number that /proc/cpuinfo prints as the level.
	vt_result("cpuid level matches cpuinfo", (uint32_t)atoi(level) == r[0], "cpuid %u, cpuinfo %s", r[0], level);

	// Leaf 1: the feature words /proc/cpuinfo names.
	vt_result("cpuid leaf 1", pread(fd, r, 16, 1) == 16, "%s", strerror(errno));
	// reg indexes the record just read, 2 for ECX and 3 for EDX. For example sse2 is bit 26 of
	// r[3].
	static const struct { const char *name; int reg, bit; } bits[] = {
		{"fpu", 3, 0}, {"tsc", 3, 4}, {"msr", 3, 5}, {"apic", 3, 9}, {"cmov", 3, 15},
		{"sse2", 3, 26}, {"pni", 2, 0}, {"cx16", 2, 13}, {"popcnt", 2, 23}, {"hypervisor", 2, 31},
	};
	for (unsigned i = 0; i < sizeof bits / sizeof bits[0]; i++) {
		int want = (r[bits[i].reg] >> bits[i].bit) & 1;
		char name[64];
		snprintf(name, sizeof name, "cpuinfo flag %s", bits[i].name);
		// Checked both ways: a flag listed while its bit is clear fails just like one that is
		// missing while the bit is set.
		vt_result(name, has_flag(flags, bits[i].name) == want, "cpuid says %d", want);
	}
	vt_result("cpuinfo unnamed bit hidden", !has_flag(flags, "(null)"), "null name printed");

	// Two records advance the leaf and keep the sub-leaf.
	off_t pos = ((off_t)1 << 32) | 4;
	// The low 32 bits of the position are the leaf, 4, and the high 32 bits the sub-leaf, 1.
	vt_result("cpuid seek", lseek(fd, pos, SEEK_SET) == pos, "%s", strerror(errno));
	vt_result("cpuid read two", read(fd, r, 32) == 32, "%s", strerror(errno));
	// 32 bytes are two records, so the leaf goes from 4 to 6 while the 1 in the high half stays.
	vt_result("cpuid position advanced", lseek(fd, 0, SEEK_CUR) == (((off_t)1 << 32) | 6), "at %lx",
		  (unsigned long)lseek(fd, 0, SEEK_CUR));
	// Counts must be whole 16-byte records.
	vt_result("cpuid odd count", read(fd, r, 15) == -1 && errno == EINVAL, "%s", strerror(errno));
	vt_result("cpuid bad whence", lseek(fd, 0, SEEK_END) == -1 && errno == EINVAL, "%s", strerror(errno));
	close(fd);
	// main made this node with minor 5, so the open reaches the driver, which has no such
	// processor to offer.
	vt_result("cpuid offline cpu", open("/dev/cpu/5/cpuid", O_RDONLY) == -1 && errno == ENXIO, "%s",
		  strerror(errno));
}

static void test_msr(void)
{
	int fd = open("/dev/cpu/0/msr", O_RDWR);
	if (!vt_result("msr open", fd >= 0, "%s", strerror(errno)))
		return;
	uint64_t v[2] = {0, 0};
	long n;
	// The APIC base register, twice: records of one register, at the
	// address the processor's local APIC is known to have.
	n = pread(fd, v, 16, 0x1b);
	// A record is 8 bytes and the offset is the register number. The second record must repeat
	// register 0x1b, not move on to 0x1c. The mask drops the low 12 bits, which hold flags and not
	// address.
	vt_result("msr apic base twice", n == 16 && v[0] == v[1] && (v[0] & 0xfffff000) == 0xfee00000,
		  "%ld: %lx %lx", n, (unsigned long)v[0], (unsigned long)v[1]);
	vt_result("msr odd count", pread(fd, v, 7, 0x1b) == -1 && errno == EINVAL, "%s", strerror(errno));
	// The emulator answers every register number, so a faulting one cannot
	// be shown here.
	uint32_t regs[8] = {0};
	// The array stands for the CPU registers in order, so regs[1] is ECX, the register number, and
	// the low half of the value comes back in regs[0].
	regs[1] = 0x1b;
	int r = ioctl(fd, 0xc02063a0, regs);
	vt_result("msr regs ioctl", r == 0 && (regs[0] & 0xfffff000) == 0xfee00000 && regs[1] == 0x1b, "%d %x",
		  r, regs[0]);
	vt_result("msr bad ioctl", ioctl(fd, 0x1234, regs) == -1 && errno == ENOTTY, "%s", strerror(errno));
	close(fd);
	fd = open("/dev/cpu/0/msr", O_RDONLY);
	regs[1] = 0x1b;
	// The descriptor is read-only, so the call must be turned down before the register is written.
	vt_result("msr write ioctl needs write", ioctl(fd, 0xc02063a1, regs) == -1 && errno == EBADF, "%s",
		  strerror(errno));
	close(fd);
}

// Runs fn in a child and returns its wait status.
static int in_child(int (*fn)(void))
{
	// Dropped ids, opened ports and fatal signals stay with the child, and the tests that follow
	// still run as root.
	pid_t pid = fork();
	if (pid == 0)
		_exit(fn());
	int st = 0;
	waitpid(pid, &st, 0);
	return st;
}

static int touch_port(void)
{
	(void)inb(0x71);
	return 0;
}

static int unprivileged_ports(void)
{
	// The group goes first: once the user id is no longer root, setgid would be refused.
	if (setgid(1000) || setuid(1000))
		return 10;
	if (sys_ioperm(0x70, 2, 1) != -EPERM)
		return 11;
	if (sys_iopl(3) != -EPERM)
		return 12;
	// Asking for level 0 raises nothing, so it is allowed without privilege.
	if (sys_iopl(0) != 0)
		return 13;
	// Closing ports needs no privilege.
	if (sys_ioperm(0x70, 2, 0) != 0)
		return 14;
	return 0;
}

// Success is death by SIGSEGV at the last read. An exit code means that a call failed, or, for 22,
// that the closed port could still be read.
static int opened_ports(void)
{
	if (sys_ioperm(0x70, 2, 1))
		return 20;
	// Just the index port is written; it selects the register that the next read of 0x71 returns.
	outb(0x0a, 0x70);
	(void)inb(0x71);
	// Closing them again takes the right away.
	if (sys_ioperm(0x70, 2, 0))
		return 21;
	(void)inb(0x71);
	return 22;
}

static int child_iopl(void)
{
	// Levels run from 0 to 3, so 4 is a bad argument even for root.
	if (sys_iopl(4) != -EINVAL)
		return 30;
	if (sys_iopl(3))
		return 31;
	outb(0x0a, 0x70);
	(void)inb(0x71);
	(void)inb(0x61);
	return 0;
}

static void test_ports(void)
{
	int st = in_child(touch_port);
	vt_result("port without permission faults", WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV, "status %x", st);
	st = in_child(opened_ports);
	vt_result("ioperm opens and closes", WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV, "status %x", st);
	st = in_child(unprivileged_ports);
	vt_result("unprivileged refused", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
	st = in_child(child_iopl);
	vt_result("iopl 3 opens every port", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);

	// There are 0x10000 ports. 0xfff8 + 8 ends exactly at the limit and is allowed, one more is
	// not, and an empty range is refused. ~0UL + 2 wraps round to 1, so a test of the end alone
	// would let it through.
	static const struct { unsigned long from, num; long want; } ranges[] = {
		{0x3f8, 8, 0}, {0xfff8, 9, -EINVAL}, {0x80, 0, -EINVAL}, {0xfff8, 8, 0}, {~0UL, 2, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof ranges / sizeof ranges[0]; i++) {
		char name[64];
		snprintf(name, sizeof name, "ioperm %lx+%lu", ranges[i].from, ranges[i].num);
		vt_expect_ret(name, sys_ioperm(ranges[i].from, ranges[i].num, 1), ranges[i].want);
	}
}

static void test_dmi(void)
{
	static const struct { const char *file, *want; } ids[] = {
		{"sys_vendor", "VorixLabs"}, {"product_name", "TestMachine7"}, {"product_version", "2.5"},
		{"bios_vendor", "VorixFirmware"}, {"bios_date", "03/15/2008"},
	};
	for (unsigned i = 0; i < sizeof ids / sizeof ids[0]; i++) {
		char path[128], buf[128], name[64];
		snprintf(path, sizeof path, "/sys/class/dmi/id/%s", ids[i].file);
		snprintf(name, sizeof name, "dmi %s", ids[i].file);
		long n = vt_read_file(path, buf, sizeof buf);
		// The wanted strings have no line feed, so the one that sysfs adds is removed before
		// comparing.
		if (n > 0 && buf[n - 1] == '\n')
			buf[n - 1] = 0;
		vt_result(name, n > 0 && !strcmp(buf, ids[i].want), "read %ld '%s'", n, n > 0 ? buf : "");
	}
	struct stat st;
	vt_result("dmi serial root only", stat("/sys/class/dmi/id/product_serial", &st) == 0 &&
		  (st.st_mode & 0777) == 0400, "mode %x", st.st_mode);
}

// Counts occurrences, not lines; the two agree for "reg" because a line of /proc/mtrr has it once,
// at its start.
static int count_lines(const char *text, const char *needle)
{
	int n = 0;
	for (const char *p = text; (p = strstr(p, needle)); p++)
		n++;
	return n;
}

// Returns the byte count or a negative errno, so one number serves both for vt_expect_ret. The
// final zero of cmd is not sent.
static long mtrr_write(int fd, const char *cmd)
{
	long n = write(fd, cmd, strlen(cmd));
	return n < 0 ? -errno : n;
}

// Must match the kernel's layout byte for byte, since the ioctl number carries the size: 8 + 4 + 4
// is 16, the 0x10 in 0x40104d00.
struct mtrr_sentry {
	uint64_t base;
	uint32_t size, type;
};

// The caller sets regnum and the kernel fills in the rest. The pad word brings it to 24 bytes, the
// 0x18 in 0xc0184d03.
struct mtrr_gentry {
	uint64_t base;
	uint32_t size, regnum, type, pad;
};

// Returns 0 when reading was allowed and changing was refused; any other value names the step that
// went differently.
static int unprivileged_mtrr(void)
{
	if (setgid(1000) || setuid(1000))
		return 10;
	int fd = open("/proc/mtrr", O_RDONLY);
	if (fd < 0)
		return 11;
	// Reading a register back needs no privilege; changing one does.
	struct mtrr_gentry ge = {.regnum = 0};
	if (ioctl(fd, 0xc0184d03, &ge))
		return 13;
	struct mtrr_sentry se = {0xd0000000, 0x400000, 1};
	if (ioctl(fd, 0x40104d00, &se) != -1 || errno != EPERM)
		return 14;
	// The 32-bit layout is three plain words, 12 bytes, and needs the same privilege.
	if (ioctl(fd, 0x400c4d04, (uint32_t[3]){0xd0000000, 0x400000, 1}) != -1 || errno != EPERM)
		return 15;
	close(fd);
	fd = open("/proc/mtrr", O_WRONLY);
	// The file is root's to write.
	return fd < 0 && errno == EACCES ? 0 : 12;
}

static void test_mtrr(void)
{
	static char text[4096];
	long n = vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr read", n > 0 && !strncmp(text, "reg00: base=0x", 14), "%ld '%s'", n, n > 0 ? text : "");
	vt_printf("%s", text);
	// The register count before any change; later checks compare with it to show that the table is
	// back as it was.
	int before = count_lines(text, "reg");

	int fd = open("/proc/mtrr", O_WRONLY);
	if (!vt_result("mtrr open for writing", fd >= 0, "%s", strerror(errno)))
		return;
	// 0xd0000000 is 3328 MB and 0x800000 is 8 MB, which is how the listing shows them below.
	const char *add = "base=0xd0000000 size=0x800000 type=write-combining\n";
	vt_expect_ret("mtrr add write-combining", mtrr_write(fd, add), (long)strlen(add));
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr range listed", strstr(text, "base=0x0d0000000 ( 3328MB), size=    8MB, count=1: write-combining") != NULL,
		  "%s", text);
	// The same range with the same type takes no new register but raises the count of the first
	// one to 2.
	vt_expect_ret("mtrr same range again", mtrr_write(fd, add), (long)strlen(add));
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr same range counted", strstr(text, "size=    8MB, count=2: write-combining") != NULL, "%s", text);

	// A want of 0 marks the one command that is accepted, and its return is compared with its
	// length. It lies inside the 8 MB range, so it raises that register's count to 3. Among the
	// others, 0x801 is no multiple of a page, 0x300000 is no power of two, and two overlap the
	// range with another type.
	static const struct { const char *cmd; long want; } bad[] = {
		{"base=0xd0000000 size=0x801 type=write-combining\n", -EINVAL},
		{"base=0xd0000000 size=0x300000 type=write-combining\n", -EINVAL},
		{"base=0xd0100000 size=0x100000 type=write-combining\n", 0},
		{"base=0xd0000000 size=0x800000 type=write-back\n", -EINVAL},
		{"base=0xd0000000 size=0x1000000 type=write-through\n", -EINVAL},
		{"base=0xd0000000 size=0x800000 type=bogus\n", -EINVAL},
		{"base=0xd0000000 type=write-combining\n", -EINVAL},
		{"base=0xe0000000 size=0 type=write-combining\n", -EINVAL},
		{"disable=200\n", -EINVAL},
		{"", -EINVAL},
	};
	for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
		char name[96];
		// The precision stops the test name before the line feed.
		snprintf(name, sizeof name, "mtrr refuses %.*s", (int)strcspn(bad[i].cmd, "\n"), bad[i].cmd);
		long got = mtrr_write(fd, bad[i].cmd);
		if (bad[i].want == 0) {
			// A range inside one of the same type is that register again.
			vt_result(name, got == (long)strlen(bad[i].cmd), "got %ld", got);
			continue;
		}
		vt_expect_ret(name, got, bad[i].want);
	}
	// Three adds of the same register: three deletes clear it.
	char dis[32];
	int reg = 0;
	// Finds our register by its type, then walks back to the start of that line, where "regNN"
	// gives the number.
	const char *p = strstr(text, "write-combining");
	while (p > text && p[-1] != '\n')
		p--;
	sscanf(p, "reg%d", &reg);
	// A register number past 32 bits names no register, not its low half.
	snprintf(dis, sizeof dis, "disable=0x%llx\n", (1ULL << 32) + (unsigned)reg);
	// For register 2 this is 0x100000002. Cut to 32 bits it would be 2 and would take one count
	// away, which the next check would see.
	vt_expect_ret("mtrr disable wide number", mtrr_write(fd, dis), -EINVAL);
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr wide disable keeps the range", strstr(text, "count=3: write-combining") != NULL, "%s", text);
	snprintf(dis, sizeof dis, "disable=%d\n", reg);
	for (int i = 0; i < 3; i++)
		vt_expect_ret("mtrr disable", mtrr_write(fd, dis), (long)strlen(dis));
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr range removed", !strstr(text, "write-combining") && count_lines(text, "reg") == before, "%s",
		  text);
	// The count has reached zero, so a fourth delete has nothing to release.
	vt_expect_ret("mtrr disable unused", mtrr_write(fd, dis), -EINVAL);
	// Without the line feed the command is the same, to its last byte.
	const char *bare = "base=0xd0000000 size=0x800000 type=write-combining";
	vt_expect_ret("mtrr add without line feed", mtrr_write(fd, bare), (long)strlen(bare));
	snprintf(dis, sizeof dis, "disable=%d", reg);
	vt_expect_ret("mtrr disable without line feed", mtrr_write(fd, dis), (long)strlen(dis));
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr bare commands leave the table as it was",
		  !strstr(text, "write-combining") && count_lines(text, "reg") == before, "%s", text);
	// A long line is cut to its first 79 bytes and counted whole.
	char longcmd[201];
	// The command is copied without its final zero, so blanks follow it up to byte 200. It fits
	// well within the part that is kept, and the return must still be 200.
	memset(longcmd, ' ', 200);
	longcmd[200] = 0;
	memcpy(longcmd, dis, strlen(dis));
	// Puts the range back once so that the long line has something to delete.
	vt_expect_ret("mtrr long line", mtrr_write(fd, bare), (long)strlen(bare));
	vt_expect_ret("mtrr long line disables", mtrr_write(fd, longcmd), 200);
	close(fd);

	// A range added through an open file goes when that file closes.
	fd = open("/proc/mtrr", O_RDWR);
	struct mtrr_sentry se = {0xd0000000, 0x400000, 1};
	vt_result("mtrr ioctl add", ioctl(fd, 0x40104d00, &se) >= 0, "%s", strerror(errno));
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr ioctl range listed", strstr(text, "size=    4MB, count=1: write-combining") != NULL, "%s", text);
	close(fd);
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr close removes", !strstr(text, "write-combining"), "%s", text);

	// Reading a register back in each layout; the byte forms in bytes, the
	// page forms in pages.
	fd = open("/proc/mtrr", O_RDWR);
	reg = ioctl(fd, 0x40104d00, &se);
	vt_result("mtrr ioctl add again", reg >= 0, "%s", strerror(errno));
	struct mtrr_gentry ge = {.regnum = (uint32_t)reg};
	int r = ioctl(fd, 0xc0184d03, &ge);
	vt_result("mtrr get entry", r == 0 && ge.base == 0xd0000000 && ge.size == 0x400000 &&
		  ge.type == 1 && ge.regnum == (uint32_t)reg, "%s %llx %x %u", strerror(errno),
		  (unsigned long long)ge.base, ge.size, ge.type);
	// Cleared first, so that the values checked next can come only from this call.
	ge = (struct mtrr_gentry){.regnum = (uint32_t)reg};
	r = ioctl(fd, 0xc0184d08, &ge);
	// Pages are 4 KiB: 0xd0000000 becomes 0xd0000 and 0x400000 becomes 0x400.
	vt_result("mtrr get page entry", r == 0 && ge.base == 0xd0000 && ge.size == 0x400 &&
		  ge.type == 1, "%s %llx %x", strerror(errno), (unsigned long long)ge.base, ge.size);
	// Here the register number comes first, then base, size and type, unlike the wider layout,
	// which starts with the base.
	uint32_t g32[4] = {(uint32_t)reg, 0, 0, 0};
	r = ioctl(fd, 0xc0104d03, g32);
	vt_result("mtrr get entry 32-bit", r == 0 && g32[0] == (uint32_t)reg &&
		  g32[1] == 0xd0000000 && g32[2] == 0x400000 && g32[3] == 1, "%s %x %x %x", strerror(errno), g32[1],
		  g32[2], g32[3]);
	ge = (struct mtrr_gentry){.regnum = 200};
	vt_result("mtrr get entry past the registers", ioctl(fd, 0xc0184d03, &ge) == -1 && errno == EINVAL, "%s",
		  strerror(errno));
	uint32_t s32[3] = {0xd0000000, 0x400000, 1};
	// The return is the register number. The same range brings the same register, now with two
	// adds through this file.
	vt_result("mtrr add entry 32-bit counts the same register", ioctl(fd, 0x400c4d00, s32) == reg, "%s",
		  strerror(errno));
	vt_result("mtrr delete entry", ioctl(fd, 0x40104d02, &se) == reg, "%s", strerror(errno));
	// Names the range in pages and with type 0, and must still find the register. This takes back
	// the second add.
	vt_result("mtrr delete page entry", ioctl(fd, 0x40104d07, &(struct mtrr_sentry){0xd0000, 0x400, 0}) == reg,
		  "%s", strerror(errno));
	// Both of this file's counts are spent: a third delete is refused.
	int other = open("/proc/mtrr", O_RDWR);
	se.base = 0xd0000000;
	// Keeps the register in use with a count of 1, so the refusal that follows comes from what fd
	// itself added and not from an unused register.
	vt_result("mtrr ioctl add on another file", ioctl(other, 0x40104d00, &se) == reg, "%s", strerror(errno));
	vt_result("mtrr delete more than added", ioctl(fd, 0x40104d02, &se) == -1 && errno == EINVAL, "%s",
		  strerror(errno));
	vt_result("mtrr unknown command", ioctl(fd, 0x40104d0a, &se) == -1 && errno == ENOTTY, "%s", strerror(errno));
	// A range at 4 GiB has no byte form in 32 bits: it reads as zeros
	// there and in full in pages.
	struct mtrr_sentry high = {0x100000, 0x1000, 1};
	int hreg = ioctl(fd, 0x40104d05, &high);
	vt_result("mtrr add page entry above 4 GiB", hreg >= 0, "%s", strerror(errno));
	// Filled with ones, so that the zeros checked below must have been written by the call.
	ge = (struct mtrr_gentry){.base = 1, .size = 1, .regnum = (uint32_t)hreg, .type = 1};
	r = ioctl(fd, 0xc0184d03, &ge);
	vt_result("mtrr get entry hides a range above 4 GiB", r == 0 && !ge.base && !ge.size && !ge.type,
		  "%d %llx %x %u", r, (unsigned long long)ge.base, ge.size, ge.type);
	uint32_t h32[4] = {(uint32_t)hreg, 1, 1, 1};
	r = ioctl(fd, 0xc0104d03, h32);
	vt_result("mtrr get entry 32-bit hides it", r == 0 && !h32[1] && !h32[2] && !h32[3], "%d %x %x %x", r, h32[1],
		  h32[2], h32[3]);
	ge = (struct mtrr_gentry){.regnum = (uint32_t)hreg};
	r = ioctl(fd, 0xc0184d08, &ge);
	vt_result("mtrr get page entry shows it", r == 0 && ge.base == 0x100000 && ge.size == 0x1000 && ge.type == 1,
		  "%d %llx %x %u", r, (unsigned long long)ge.base, ge.size, ge.type);
	close(fd);
	// Each file drops the adds still held through it, the high range with fd and the 4 MB range
	// with other.
	close(other);
	vt_read_file("/proc/mtrr", text, sizeof text);
	vt_result("mtrr closes leave nothing", !strstr(text, "write-combining"), "%s", text);

	int st = in_child(unprivileged_mtrr);
	vt_result("mtrr unprivileged", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
}

static long sysctl_write(const char *name, const char *val)
{
	char path[128];
	snprintf(path, sizeof path, "/proc/sys/kernel/%s", name);
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, val, strlen(val));
	// errno is taken before close, which could change it.
	n = n < 0 ? -errno : n;
	close(fd);
	return n;
}

static long sysctl_read(const char *name)
{
	char path[128], buf[64];
	snprintf(path, sizeof path, "/proc/sys/kernel/%s", name);
	long n = vt_read_file(path, buf, sizeof buf);
	// -1 is a valid setting for softlockup_thresh, so a failed read is moved far away from real
	// values: -2 becomes -1000002 and an empty file gives -1000000.
	return n > 0 ? atol(buf) : -1000000 + n;
}

static void test_watchdog_sysctls(void)
{
	static const struct { const char *name; long dflt; } dflts[] = {
		{"softlockup_thresh", 60}, {"softlockup_panic", 0}, {"hung_task_panic", 0},
		{"hung_task_check_count", 4194304}, {"hung_task_timeout_secs", 120}, {"hung_task_warnings", 10},
	};
	for (unsigned i = 0; i < sizeof dflts / sizeof dflts[0]; i++) {
		char name[64];
		snprintf(name, sizeof name, "sysctl %s default", dflts[i].name);
		vt_expect_ret(name, sysctl_read(dflts[i].name), dflts[i].dflt);
	}
	// want is the value read back after the write, not the result of the write. 61 and -2 are
	// refused and leave 60, -1 is taken, and the next entry puts 60 back for whatever runs after.
	static const struct { const char *name, *val; long want; } writes[] = {
		{"softlockup_thresh", "61\n", 60}, {"softlockup_thresh", "-2\n", 60}, {"softlockup_thresh", "-1\n", -1},
		{"softlockup_thresh", "60\n", 60}, {"softlockup_panic", "2\n", 0}, {"hung_task_panic", "5\n", 0},
	};
	for (unsigned i = 0; i < sizeof writes / sizeof writes[0]; i++) {
		char name[64];
		snprintf(name, sizeof name, "sysctl %s=%.*s", writes[i].name, (int)strcspn(writes[i].val, "\n"),
			 writes[i].val);
		sysctl_write(writes[i].name, writes[i].val);
		vt_expect_ret(name, sysctl_read(writes[i].name), writes[i].want);
	}
}

// Returns the length without the line feed; zero and negative results pass through unchanged.
static long read_trim(const char *path, char *buf, long size)
{
	long n = vt_read_file(path, buf, size);
	if (n > 0 && buf[n - 1] == '\n')
		buf[--n] = 0;
	return n;
}

// The cache directories agree with themselves and with /proc/cpuinfo: the
// first two leaves are the L1 data and instruction caches, the size is
// sets x line x partitions x ways, and /proc/cpuinfo shows the size of
// the level its vendor's report takes.
static void test_cacheinfo(void)
{
	char path[160], buf[64], csize[32];
	int top_level = 0;
	long top_kb = 0, l2_kb = 0;
	int leaves = 0;
	// Leaves are numbered without gaps, so the first missing type file ends the walk, after eight
	// at the latest.
	for (int i = 0; i < 8; i++) {
		snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/type", i);
		if (read_trim(path, buf, sizeof buf) <= 0)
			break;
		leaves++;
		static const char *const want_type[] = {"Data", "Instruction"};
		if (i < 2) {
			char name[48];
			snprintf(name, sizeof name, "cache index%d type", i);
			vt_result(name, !strcmp(buf, want_type[i]), "%s", buf);
		}
		long v[5];
		// The order fixes v: the level in v[0] and the four factors of the size in v[1] to v[4].
		static const char *const f[] = {"level", "coherency_line_size", "physical_line_partition",
						"ways_of_associativity", "number_of_sets"};
		for (int j = 0; j < 5; j++) {
			snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/%s", i, f[j]);
			read_trim(path, buf, sizeof buf);
			v[j] = atol(buf);
		}
		snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", i);
		read_trim(path, buf, sizeof buf);
		long kb = atol(buf);
		char name[48];
		snprintf(name, sizeof name, "cache index%d size", i);
		// For example 64-byte lines, 1 partition, 8 ways and 64 sets give 32768 bytes, which must
		// read "32K"; atol stops at the K.
		vt_result(name, kb * 1024 == v[1] * v[2] * v[3] * v[4] && buf[strlen(buf) - 1] == 'K',
			  "%s vs %ld*%ld*%ld*%ld", buf, v[1], v[2], v[3], v[4]);
		if (v[0] == 2)
			l2_kb = kb;
		// With >= a later leaf of the same level replaces the earlier one, so top_kb ends as the
		// last leaf of the highest level.
		if (v[0] >= top_level) {
			top_level = (int)v[0];
			top_kb = kb;
		}
		snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/shared_cpu_list", i);
		read_trim(path, buf, sizeof buf);
		snprintf(name, sizeof name, "cache index%d shared", i);
		// Processor 0 must be the only one listed as sharing the cache.
		vt_result(name, !strcmp(buf, "0"), "%s", buf);
	}
	vt_result("cache leaves", leaves >= 3, "%d", leaves);
	// The boot report of AMD processors gives the L2 size, leaf 4 the last level.
	char vendor[32];
	cpuinfo_field("cache size", csize, sizeof csize);
	cpuinfo_field("vendor_id", vendor, sizeof vendor);
	// strcmp is nonzero for the other vendors, which therefore take the last level.
	long want = strcmp(vendor, "AuthenticAMD") ? top_kb : l2_kb;
	vt_result("cache size matches cpuinfo", atol(csize) == want, "cpuinfo %s, sysfs %ld", csize, want);
}

// The class devices take a 4-byte value and nothing else.
static void test_pm_qos(void)
{
	char buf[32];
	// The dev file holds "major:minor". The node is made from these numbers, so none has to be
	// fixed in the test.
	if (!vt_result("pm_qos device listed", read_trim("/sys/class/misc/cpu_dma_latency/dev", buf, sizeof buf) > 0,
		       "no misc device"))
		return;
	unsigned maj = 0, min = 0;
	sscanf(buf, "%u:%u", &maj, &min);
	mknod("/dev/cpu_dma_latency", S_IFCHR | 0600, makedev(maj, min));
	int fd = open("/dev/cpu_dma_latency", O_RDWR);
	if (!vt_result("pm_qos open", fd >= 0, "%s", strerror(errno)))
		return;
	int32_t v = 20;
	vt_expect_ret("pm_qos write value", write(fd, &v, 4), 4);
	// One byte less than the value, and below a buffer of twice its size, must both be refused
	// rather than cut or padded.
	vt_result("pm_qos short write", write(fd, &v, 3) == -1 && errno == EINVAL, "%s", strerror(errno));
	char big[8] = {0};
	vt_result("pm_qos long write", write(fd, big, 8) == -1 && errno == EINVAL, "%s", strerror(errno));
	vt_result("pm_qos no read", read(fd, buf, 4) == -1, "read succeeded");
	close(fd);
}

int main(void)
{
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	// The directories must exist before the nodes can be made in them.
	mkdir("/dev/cpu", 0755);
	mkdir("/dev/cpu/0", 0755);
	mkdir("/dev/cpu/5", 0755);
	// Major 202 is the MSR driver and 203 the CPUID driver; the minor is the processor number.
	mknod("/dev/cpu/0/msr", S_IFCHR | 0600, makedev(202, 0));
	mknod("/dev/cpu/0/cpuid", S_IFCHR | 0600, makedev(203, 0));
	mknod("/dev/cpu/5/cpuid", S_IFCHR | 0600, makedev(203, 5));
	test_cpuinfo_and_cpuid();
	test_cacheinfo();
	test_msr();
	test_ports();
	test_dmi();
	test_mtrr();
	test_watchdog_sysctls();
	test_pm_qos();
	vt_end();
}
