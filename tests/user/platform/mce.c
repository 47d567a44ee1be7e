// Machine checks from user space: the event device's rules (whole-log
// reads only, exclusive opens, the ioctls and their privilege), the
// controls in sysfs, then a corrected error that QEMU's monitor puts in
// bank 1 found by the poller and read back, another one that waits while
// corrected errors are ignored, and at the end an uncorrected one that
// must stop the machine. The record layout and the ioctl numbers come
// from the kernel's header.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include "asm/mce_abi.h"
#include "vt.h"

// Drives one event device and its sysfs controls in a fixed order that later steps lean on. The
// control checks leave the poll interval at one second, the device checks then need a log with no
// records in it, and after that two corrected events are awaited. The printed "mce: inject" lines
// tell whoever runs the machine when to raise an event, and the program then sits in poll until
// the record arrives. The tests that read records share log_buf, so a record must be checked
// before the next read.
#define SYSDIR "/sys/devices/system/machinecheck/machinecheck0/"

// One record more than the full log, so a read of sizeof log_buf passes the whole-log minimum and
// the buffer itself never cuts the result.
static struct mce_record log_buf[MCE_LOG_LEN + 1];

// Compares the whole text, so want must carry the trailing line feed. A negative n means the read
// failed, and buf is then neither compared nor printed.
static void check_text(const char *name, const char *path, const char *want)
{
	char buf[256];
	int n = vt_read_file(path, buf, sizeof buf);
	vt_result(name, n >= 0 && !strcmp(buf, want), "read %d '%s', want '%s'", n, n >= 0 ? buf : "", want);
}

static void test_controls(void)
{
	check_text("mce bank1 all enabled", SYSDIR "bank1", "ffffffffffffffff\n");
	check_text("mce tolerant default", SYSDIR "tolerant", "1\n");
	check_text("mce check_interval default", SYSDIR "check_interval", "300\n");
	vt_expect_ret("mce bank not a number", vt_write_file(SYSDIR "bank3", "zz"), -EINVAL);
	vt_expect_ret("mce bank3 off", vt_write_file(SYSDIR "bank3", "0"), 1);
	check_text("mce bank3 reads off", SYSDIR "bank3", "0\n");
	// The count covers the text as written: "0x" and sixteen digits make 18.
	vt_expect_ret("mce bank3 on", vt_write_file(SYSDIR "bank3", "0xffffffffffffffff"), 18);
	// All 14 bytes are reported as taken (9, the line feed, 4), although the next check finds just
	// the first line stored.
	vt_expect_ret("mce trigger set", vt_write_file(SYSDIR "trigger", "/bin/none\nrest"), 14);
	check_text("mce trigger first line", SYSDIR "trigger", "/bin/none\n");
	vt_expect_ret("mce trigger clear", vt_write_file(SYSDIR "trigger", "\n"), 1);
	vt_expect_ret("mce ignore_ce not a number", vt_write_file(SYSDIR "ignore_ce", "x"), -EINVAL);
	// No time runs backwards: a negative interval or wait is refused and
	// the old one stays.
	char monarch[32];
	// The default is not fixed here, so the text read now is what the refused write is compared
	// with later.
	long mn = vt_read_file(SYSDIR "monarch_timeout", monarch, sizeof monarch);
	vt_result("mce monarch_timeout read", mn > 0, "read %ld", mn);
	vt_expect_ret("mce check_interval negative", vt_write_file(SYSDIR "check_interval", "-1"), -EINVAL);
	check_text("mce check_interval kept", SYSDIR "check_interval", "300\n");
	vt_expect_ret("mce monarch_timeout negative", vt_write_file(SYSDIR "monarch_timeout", "-5"), -EINVAL);
	if (mn > 0)
		check_text("mce monarch_timeout kept", SYSDIR "monarch_timeout", monarch);
	// Poll every second so that the injected event is found soon.
	vt_expect_ret("mce check_interval 1", vt_write_file(SYSDIR "check_interval", "1"), 1);
}

static void test_device_rules(int fd)
{
	int v = -1;
	vt_expect_ret("mce record len", ioctl(fd, MCE_GET_RECORD_LEN, &v), 0);
	vt_result("mce record len value", v == (int)sizeof(struct mce_record), "got %d", v);
	vt_expect_ret("mce log len", ioctl(fd, MCE_GET_LOG_LEN, &v), 0);
	vt_result("mce log len value", v == MCE_LOG_LEN, "got %d", v);
	// The log length is still in v from the call before; -1 makes sure that a zero was really
	// stored by this ioctl.
	v = -1;
	vt_expect_ret("mce flags", ioctl(fd, MCE_GETCLEAR_FLAGS, &v), 0);
	vt_result("mce flags clear", v == 0, "got %d", v);
	errno = 0;
	vt_result("mce unknown ioctl", ioctl(fd, 0x80044d09, &v) < 0 && errno == ENOTTY, "errno %d", errno);

	errno = 0;
	// One byte short of a full log is enough to be refused, even with nothing logged.
	long n = read(fd, log_buf, MCE_LOG_LEN * sizeof(struct mce_record) - 1);
	vt_result("mce short read", n < 0 && errno == EINVAL, "read %ld errno %d", n, errno);
	n = read(fd, log_buf, sizeof log_buf);
	vt_result("mce empty log", n == 0, "read %ld", n);
	struct pollfd p = {.fd = fd, .events = POLLIN};
	vt_result("mce empty not readable", poll(&p, 1, 0) == 0, "revents %x", p.revents);

	errno = 0;
	// The caller's fd is still open, and that alone must make the exclusive open fail.
	int ex = open("/dev/mcelog", O_RDONLY | O_EXCL);
	vt_result("mce exclusive while open", ex < 0 && errno == EBUSY, "fd %d errno %d", ex, errno);

	// The child inherits a descriptor that root opened, so the refusal has to come from the
	// privilege of the calling process at the time of the ioctl.
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		int x = -1;
		_exit(ioctl(fd, MCE_GET_LOG_LEN, &x) < 0 && errno == EPERM ? 0 : 1);
	}
	// If no child was waited for, st stays -1, which WIFEXITED does not take for a normal exit,
	// and the check fails.
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("mce ioctl unprivileged", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);
}

// The caller must have closed its own descriptor first, or the exclusive open would be refused.
static void test_exclusive(void)
{
	int ex = open("/dev/mcelog", O_RDONLY | O_EXCL);
	vt_result("mce exclusive open", ex >= 0, "errno %d", errno);
	errno = 0;
	int other = open("/dev/mcelog", O_RDONLY);
	vt_result("mce open after exclusive", other < 0 && errno == EBUSY, "fd %d errno %d", other, errno);
	close(ex);
	other = open("/dev/mcelog", O_RDONLY);
	vt_result("mce open after release", other >= 0, "errno %d", errno);
	close(other);
}

static void test_corrected(int fd)
{
	vt_printf("mce: inject corrected\n");
	struct pollfd p = {.fd = fd, .events = POLLIN};
	// No timeout: the wait lasts until the event has been injected and the poller has logged it.
	int r = poll(&p, 1, -1);
	vt_result("mce readable after event", r == 1 && (p.revents & POLLIN), "poll %d revents %x", r, p.revents);
	long n = read(fd, log_buf, sizeof log_buf);
	vt_result("mce one record", n == (long)sizeof(struct mce_record), "read %ld", n);
	// Without a full record the fields below would be judged on old buffer contents.
	if (n < (long)sizeof(struct mce_record))
		return;
	struct mce_record *m = &log_buf[0];
	vt_result("mce record bank", m->bank == 1, "bank %u", m->bank);
	vt_result("mce record status", m->status == 0x9000000000000001ULL, "status %lx", (unsigned long)m->status);
	vt_result("mce record finished", m->finished == 1, "finished %u", m->finished);
	vt_result("mce record cpu", m->cpu == 0 && m->ext_cpu == 0, "cpu %u", m->ext_cpu);
	vt_result("mce record banks in cap", (m->mcg_cap & 0xff) == 10, "mcg_cap %lx", (unsigned long)m->mcg_cap);
	vt_result("mce record time stamp", m->tsc != 0 && m->time != 0, "tsc %lx time %lu", (unsigned long)m->tsc, (unsigned long)m->time);
	vt_result("mce record no address", m->addr == 0 && m->misc == 0, "addr %lx", (unsigned long)m->addr);
	n = read(fd, log_buf, sizeof log_buf);
	vt_result("mce emptied by read", n == 0, "read %ld", n);
}

// Ignored corrected errors are not polled for; switched back on, the
// poller finds what came meanwhile.
static void test_ignored(int fd)
{
	vt_expect_ret("mce ignore_ce on", vt_write_file(SYSDIR "ignore_ce", "1"), 1);
	check_text("mce ignore_ce reads on", SYSDIR "ignore_ce", "1\n");
	vt_printf("mce: inject corrected while ignored\n");
	struct pollfd p = {.fd = fd, .events = POLLIN};
	// Three seconds span about three poll rounds at the one-second interval set in test_controls,
	// so silence here means that the event was held back.
	int r = poll(&p, 1, 3000);
	vt_result("mce not polled while ignored", r == 0, "poll %d revents %x", r, p.revents);
	vt_expect_ret("mce ignore_ce off", vt_write_file(SYSDIR "ignore_ce", "0"), 1);
	// The event injected during the wait is still pending, so no second injection is asked for.
	r = poll(&p, 1, -1);
	vt_result("mce polled again", r == 1 && (p.revents & POLLIN), "poll %d revents %x", r, p.revents);
	long n = read(fd, log_buf, sizeof log_buf);
	vt_result("mce record after ignoring", n == (long)sizeof(struct mce_record) && log_buf[0].bank == 1,
		  "read %ld bank %u", n, log_buf[0].bank);
}

int main(void)
{
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	test_controls();
	int fd = open("/dev/mcelog", O_RDONLY);
	if (!vt_result("mce open", fd >= 0, "errno %d", errno))
		vt_end();
	test_device_rules(fd);
	close(fd);
	test_exclusive();
	fd = open("/dev/mcelog", O_RDONLY);
	test_corrected(fd);
	test_ignored(fd);
	// The end line first: what follows stops the machine.
	vt_printf("vt: end %d passed, %d failed\n", vt_passed, vt_failed);
	vt_printf("mce: inject uncorrected\n");
	// A handled signal makes pause return, so the loop keeps the process from leaving main.
	for (;;)
		pause();
}
