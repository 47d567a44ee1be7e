// The CMOS clock device: one opener at a time, no reads, dates checked
// before they reach the clock (leap days, the century window, fields out
// of range), a date set and read back, the alarm with its "any" value,
// the epoch, /proc/driver/rtc and the sysctl; an unprivileged caller may
// not set the time. Numbers and layouts come from the kernel's header.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include "vorix/rtc_abi.h"
#include "vt.h"

static long rtc_call(int fd, unsigned long req, void *arg)
{
	return ioctl(fd, req, arg) < 0 ? -errno : 0;
}

static struct rtc_time date(int year, int mon, int mday, int hour, int min, int sec)
{
	struct rtc_time t = {.tm_sec = sec, .tm_min = min, .tm_hour = hour, .tm_mday = mday,
			     .tm_mon = mon - 1, .tm_year = year - 1900};
	return t;
}

static const struct {
	const char *name;
	int year, mon, mday, hour, min, sec;
	long want;
} set_cases[] = {
	{"rtc leap 2000", 2000, 2, 29, 12, 0, 0, 0},
	{"rtc leap 2004", 2004, 2, 29, 12, 0, 0, 0},
	{"rtc no leap 2001", 2001, 2, 29, 12, 0, 0, -EINVAL},
	{"rtc 1969", 1969, 6, 1, 0, 0, 0, -EINVAL},
	{"rtc 2070 out of window", 2070, 1, 1, 0, 0, 0, -EINVAL},
	{"rtc month 13", 2010, 13, 1, 0, 0, 0, -EINVAL},
	{"rtc day 0", 2010, 1, 0, 0, 0, 0, -EINVAL},
	{"rtc day 31 of april", 2010, 4, 31, 0, 0, 0, -EINVAL},
	{"rtc day 257", 2010, 1, 257, 0, 0, 0, -EINVAL},
	{"rtc hour 24", 2010, 1, 1, 24, 0, 0, -EINVAL},
	{"rtc minute 60", 2010, 1, 1, 0, 60, 0, -EINVAL},
	{"rtc second 60", 2010, 1, 1, 0, 0, 60, -EINVAL},
	{"rtc 2069", 2069, 12, 31, 23, 59, 30, 0},
};

static void test_set_time(int fd)
{
	for (unsigned i = 0; i < sizeof set_cases / sizeof set_cases[0]; i++) {
		struct rtc_time t = date(set_cases[i].year, set_cases[i].mon, set_cases[i].mday, set_cases[i].hour,
					 set_cases[i].min, set_cases[i].sec);
		vt_expect_ret(set_cases[i].name, rtc_call(fd, RTC_WRITE_TIME, &t), set_cases[i].want);
	}
	struct rtc_time t;
	memset(&t, 0xff, sizeof t);
	vt_expect_ret("rtc read time", rtc_call(fd, RTC_READ_TIME, &t), 0);
	// The clock runs on: only the date and the minute are fixed.
	vt_result("rtc read back 2069", t.tm_year == 169 && t.tm_mon == 11 && t.tm_mday == 31 && t.tm_hour == 23 &&
						t.tm_min == 59 && t.tm_sec >= 30 && t.tm_yday == 0 && t.tm_isdst == 0,
		  "%d-%d-%d %d:%d:%d", t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
	struct rtc_time now = date(2010, 5, 17, 8, 30, 0);
	vt_expect_ret("rtc set 2010", rtc_call(fd, RTC_WRITE_TIME, &now), 0);
}

static void test_alarm_and_epoch(int fd)
{
	struct rtc_time a = {.tm_hour = 24, .tm_min = 15, .tm_sec = 7};
	vt_expect_ret("rtc write alarm", rtc_call(fd, RTC_WRITE_ALARM, &a), 0);
	struct rtc_time r;
	memset(&r, 0x55, sizeof r);
	vt_expect_ret("rtc read alarm", rtc_call(fd, RTC_READ_ALARM, &r), 0);
	vt_result("rtc alarm any hour", r.tm_hour == 165 && r.tm_min == 15 && r.tm_sec == 7 && r.tm_mday == 0 &&
						r.tm_year == 0,
		  "%d:%d:%d", r.tm_hour, r.tm_min, r.tm_sec);

	unsigned long ep = 0;
	vt_expect_ret("rtc read epoch", rtc_call(fd, RTC_READ_EPOCH, &ep), 0);
	vt_result("rtc epoch 1900", ep == 1900, "epoch %lu", ep);
	vt_expect_ret("rtc epoch 1899", ioctl(fd, RTC_WRITE_EPOCH, 1899UL) < 0 ? -errno : 0, -EINVAL);
	vt_expect_ret("rtc periodic rate", ioctl(fd, 0x4004700cU, 64) < 0 ? -errno : 0, -ENOTTY);
	static const unsigned long copying[] = {RTC_READ_TIME, RTC_READ_ALARM, RTC_WRITE_ALARM, RTC_READ_EPOCH,
						 RTC_WRITE_TIME};
	int faults = 0;
	for (unsigned i = 0; i < sizeof copying / sizeof copying[0]; i++)
		faults += rtc_call(fd, copying[i], (void *)8) == -EFAULT;
	vt_result("rtc bad pointer", faults == 5, "%d of 5 refused", faults);
}

// The year register counts from the epoch: a date set under one epoch
// reads differently under another, and a year before the epoch is refused.
static void test_epoch_offset(int fd)
{
	vt_expect_ret("rtc epoch 1980", ioctl(fd, RTC_WRITE_EPOCH, 1980UL) < 0 ? -errno : 0, 0);
	unsigned long ep = 0;
	vt_result("rtc epoch reads 1980", rtc_call(fd, RTC_READ_EPOCH, &ep) == 0 && ep == 1980, "epoch %lu", ep);
	struct rtc_time t = date(1979, 12, 31, 0, 0, 0);
	vt_expect_ret("rtc year before epoch", rtc_call(fd, RTC_WRITE_TIME, &t), -EINVAL);
	t = date(2010, 5, 17, 8, 30, 0);
	vt_expect_ret("rtc set under 1980", rtc_call(fd, RTC_WRITE_TIME, &t), 0);
	memset(&t, 0, sizeof t);
	vt_expect_ret("rtc read under 1980", rtc_call(fd, RTC_READ_TIME, &t), 0);
	vt_result("rtc year under 1980", t.tm_year == 110 && t.tm_mon == 4 && t.tm_mday == 17, "%d-%d-%d", t.tm_year,
		  t.tm_mon, t.tm_mday);
	// The register now holds 30, which the 1900 epoch reads as 2030.
	vt_expect_ret("rtc epoch back", ioctl(fd, RTC_WRITE_EPOCH, 1900UL) < 0 ? -errno : 0, 0);
	memset(&t, 0, sizeof t);
	vt_expect_ret("rtc read under 1900", rtc_call(fd, RTC_READ_TIME, &t), 0);
	vt_result("rtc register counts from the epoch", t.tm_year == 130, "tm_year %d", t.tm_year);
	t = date(2010, 5, 17, 8, 30, 0);
	vt_expect_ret("rtc set 2010 again", rtc_call(fd, RTC_WRITE_TIME, &t), 0);
}

static void test_proc(void)
{
	char buf[1024];
	int n = vt_read_file("/proc/driver/rtc", buf, sizeof buf);
	vt_result("rtc proc date", n > 0 && strstr(buf, "rtc_date\t: 2010-05-17\n") != NULL, "%s", buf);
	vt_result("rtc proc epoch", strstr(buf, "rtc_epoch\t: 1900\n") != NULL, "%s", buf);
	vt_result("rtc proc alarm", strstr(buf, "alarm\t\t: **:15:07\n") != NULL, "%s", buf);
	vt_result("rtc proc flags", strstr(buf, "BCD\t\t: yes\n24hr\t\t: yes\n") != NULL &&
					  strstr(buf, "periodic_freq\t: 0\nbatt_status\t: okay\n") != NULL,
		  "%s", buf);
	n = vt_read_file("/proc/sys/dev/rtc/max-user-freq", buf, sizeof buf);
	vt_result("rtc max-user-freq", n > 0 && !strcmp(buf, "64\n"), "%s", buf);
}

int main(void)
{
	mount("proc", "/proc", "proc", 0, NULL);
	int fd = open("/dev/rtc", O_RDONLY);
	if (!vt_result("rtc open", fd >= 0, "errno %d", errno))
		vt_end();
	errno = 0;
	int second = open("/dev/rtc", O_RDONLY);
	vt_result("rtc second open busy", second < 0 && errno == EBUSY, "fd %d errno %d", second, errno);
	char c;
	errno = 0;
	vt_result("rtc read fails", read(fd, &c, 1) < 0 && errno == EIO, "errno %d", errno);
	test_set_time(fd);
	test_alarm_and_epoch(fd);
	test_epoch_offset(fd);

	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		// The capability is asked before the record is read; an epoch
		// below 1900 is refused as invalid before the capability is
		// asked; the alarm needs none.
		struct rtc_time t = date(2011, 1, 1, 0, 0, 0);
		struct rtc_time a = {.tm_hour = 24, .tm_min = 15, .tm_sec = 7};
		int bad = 0;
		if (rtc_call(fd, RTC_WRITE_TIME, &t) != -EACCES)
			bad |= 1;
		if (rtc_call(fd, RTC_WRITE_TIME, (void *)8) != -EACCES)
			bad |= 2;
		if ((ioctl(fd, RTC_WRITE_EPOCH, 1899UL) < 0 ? -errno : 0) != -EINVAL)
			bad |= 4;
		if ((ioctl(fd, RTC_WRITE_EPOCH, 2000UL) < 0 ? -errno : 0) != -EACCES)
			bad |= 8;
		if (rtc_call(fd, RTC_WRITE_ALARM, &a) != 0)
			bad |= 16;
		_exit(bad);
	}
	int st = -1;
	waitpid(pid, &st, 0);
	vt_result("rtc set time unprivileged", WIFEXITED(st) && WEXITSTATUS(st) == 0, "status %x", st);

	close(fd);
	fd = open("/dev/rtc", O_RDONLY);
	vt_result("rtc open after close", fd >= 0, "errno %d", errno);
	close(fd);
	test_proc();
	vt_end();
}
