// The VGA arbiter's text protocol on /dev/vga_arbiter over QEMU's two VGA
// devices: the status line of the default device, locks and unlocks with
// their counts, a conflicting trylock on the other card, targets that do
// not parse, do not exist or are no VGA device, decodes changes, and a
// user without the administrator capability refused.
#include "vorix/fcntl.h"
#include "vt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static long sys_open(const char *p, int flags) { return vt_syscall3(__NR_open, p, flags, 0); }
static long sys_close(long fd) { return vt_syscall1(__NR_close, fd); }
static long sys_read(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long cmd(long fd, const char *text) { return vt_syscall3(__NR_write, fd, text, strlen(text)); }

static const char *status(long fd)
{
	static char line[256];
	long n = sys_read(fd, line, sizeof(line) - 1);
	line[n > 0 ? n : 0] = '\0';
	return line;
}

static void expect_status(const char *name, long fd, const char *want)
{
	const char *got = status(fd);
	vt_result(name, !strcmp(got, want), "status \"%s\"", got);
}

// Each refused command: what write answers.
struct bad {
	const char *name, *text;
	long err;
};

int main(void)
{
	vt_expect_ret("mount sysfs", vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0);
	char text[64];
	unsigned major = 0, minor = 0;
	if (vt_read_file("/sys/class/misc/vga_arbiter/dev", text, sizeof(text)) <= 0 ||
	    sscanf(text, "%u:%u", &major, &minor) != 2) {
		vt_result("misc-node", 0, "no vga_arbiter in /sys/class/misc");
		vt_end();
	}
	vt_expect_ret("mknod", vt_syscall3(__NR_mknod, "/dev/vga_arbiter", 020666, (major << 8) | minor), 0);
	vt_expect_ret("chmod", vt_syscall2(__NR_chmod, "/dev/vga_arbiter", 0666), 0);
	long a = sys_open("/dev/vga_arbiter", O_RDWR);
	long b = sys_open("/dev/vga_arbiter", O_RDWR);
	vt_result("open", a >= 0 && b >= 0, "open: %ld %ld", a, b);

	expect_status("default-status", a, "count:2,PCI:0000:00:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n");
	expect_status("status-repeats", a, "count:2,PCI:0000:00:03.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n");
	char five[8] = {0};
	vt_expect_ret("short-read", sys_read(a, five, 5), 5);
	vt_result("short-read-text", !memcmp(five, "count", 5), "got \"%s\"", five);

	struct bad bads[] = {
		{"lock-none", "lock none", -71},
		{"lock-garbage", "lock mystery", -71},
		{"no-command", "frobnicate", -71},
		{"no-space", "lockio", -71},
		{"unlock-not-held", "unlock io", -22},
		{"target-two-numbers", "target PCI:0:1", -71},
		{"target-no-device", "target PCI:0000:00:1e.0", -19},
		{"target-no-bus", "target PCI:0000:09:00.0", -19},
		{"target-not-vga", "target PCI:0000:00:1f.0", -19},
		{"decodes-garbage", "decodes all", -71},
	};
	for (unsigned i = 0; i < sizeof(bads) / sizeof(bads[0]); i++)
		vt_expect_ret(bads[i].name, cmd(a, bads[i].text), bads[i].err);

	vt_expect_ret("lock-mem", cmd(a, "lock mem"), 8);
	expect_status("locked-both", a, "count:2,PCI:0000:00:03.0,decodes=io+mem,owns=io+mem,locks=io+mem(1:1)\n");
	vt_expect_ret("trylock-iox", cmd(a, "trylock iox"), 11);
	expect_status("locked-twice", a, "count:2,PCI:0000:00:03.0,decodes=io+mem,owns=io+mem,locks=io+mem(2:2)\n");
	vt_expect_ret("unlock-all", cmd(a, "unlock all"), 10);
	expect_status("locked-once", a, "count:2,PCI:0000:00:03.0,decodes=io+mem,owns=io+mem,locks=io+mem(1:1)\n");

	// Firmware left both cards decoding; taking the decodes away from
	// the second moves its ownership to the first, and giving them back
	// leaves it owning nothing, so its lock must take the ranges over.
	vt_expect_ret("target-other", cmd(b, "target PCI:0000:00:04.0"), 23);
	expect_status("other-status", b, "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n");
	// Still decoding both ranges, only the normal decodes gone: no new
	// decoding device to count.
	vt_expect_ret("decodes-legacy-only", cmd(b, "decodes io+mem"), 14);
	expect_status("decodes-count-kept", b, "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=none,locks=none(0:0)\n");
	vt_expect_ret("decodes-none", cmd(b, "decodes none"), 12);
	expect_status("decodes-changed", b, "count:1,PCI:0000:00:04.0,decodes=none,owns=none,locks=none(0:0)\n");
	vt_expect_ret("decodes-back", cmd(b, "decodes io+mem"), 14);
	expect_status("decodes-restored", b, "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=none,locks=none(0:0)\n");
	// Card A holds its lock: the ranges cannot move.
	vt_expect_ret("trylock-conflict", cmd(b, "trylock io+mem"), -16);
	expect_status("conflict-recorded-nothing", b,
		      "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=none,locks=none(0:0)\n");
	vt_expect_ret("unlock-after-failed-trylock", cmd(b, "unlock io"), -22);
	// A blocking lock on B from another file waits for A's lock.
	pid_t locker = fork();
	if (locker == 0) {
		sys_close(a);
		sys_close(b);
		long c = sys_open("/dev/vga_arbiter", O_RDWR);
		if (cmd(c, "target PCI:0000:00:04.0") != 23)
			_exit(2);
		if (cmd(c, "lock io+mem") != 11)
			_exit(3);
		if (strcmp(status(c), "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=io+mem,locks=io+mem(1:1)\n"))
			_exit(4);
		_exit(cmd(c, "unlock all") == 10 ? 0 : 5);
	}
	usleep(300000);
	int lst = -1;
	vt_result("lock-waits", waitpid(locker, &lst, WNOHANG) == 0, "locker finished with %d", lst);
	// Closing A releases its lock; B takes the ranges over.
	vt_expect_ret("close-releases", sys_close(a), 0);
	vt_result("lock-granted-after-release", waitpid(locker, &lst, 0) == locker && WIFEXITED(lst) && !WEXITSTATUS(lst),
		  "locker status %d", lst);
	vt_expect_ret("trylock-after-close", cmd(b, "trylock io+mem"), 14);
	expect_status("other-owns", b, "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=io+mem,locks=io+mem(1:1)\n");
	vt_expect_ret("target-default", cmd(b, "target default"), 14);
	expect_status("default-lost", b, "count:2,PCI:0000:00:03.0,decodes=io+mem,owns=none,locks=none(0:0)\n");
	vt_expect_ret("back-to-other", cmd(b, "target PCI:0000:00:04.0"), 23);
	vt_expect_ret("unlock-other-all", cmd(b, "unlock all"), 10);
	expect_status("other-unlocked", b, "count:2,PCI:0000:00:04.0,decodes=io+mem,owns=io+mem,locks=none(0:0)\n");
	sys_close(b);

	// A user without CAP_SYS_ADMIN may read the status but not command.
	pid_t pid = fork();
	if (pid == 0) {
		if (vt_syscall1(__NR_setuid, 65534) != 0)
			_exit(2);
		long fd = sys_open("/dev/vga_arbiter", O_RDWR);
		if (fd < 0)
			_exit(3);
		if (cmd(fd, "lock io+mem") != -1)
			_exit(4);
		if (cmd(fd, "target default") != -1)
			_exit(5);
		if (strncmp(status(fd), "count:2,PCI:0000:00:03.0,", 25))
			_exit(6);
		_exit(0);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	vt_printf("unprivileged child status %d\n", st);
	vt_result("unprivileged-refused", WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status");
	vt_end();
}
