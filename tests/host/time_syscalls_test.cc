// Setting and reading the wall time and the time zone over a recording
// timekeeping layer: the one-time move of a local-time clock to UTC, the
// refusals, and faults on user memory (a null pointer stands for memory
// that cannot be reached).
#include <gtest/gtest.h>

#include <cstring>

#include "vorix/errno.h"
#include "vorix/time.h"
#include "vorix/time_calls.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"

// The kernel's time zone (test code sees a renamed one).
extern "C" timezone host_sys_tz asm("sys_tz");

static int settime_refusal;
static int settimes;
static timespec last_set;
static int warps;
static long last_warp;

static void *bad_user = reinterpret_cast<void *>(0x10);

extern "C" {
timespec current_kernel_time(void) { return timespec{0, 0}; }
int security_settime(timespec *, timezone *) { return settime_refusal; }
int do_settimeofday(const timespec *ts)
{
	settimes++;
	last_set = *ts;
	return 0;
}
void do_gettimeofday(timeval *tv) { *tv = timeval{1234, 567}; }
unsigned long get_seconds(void) { return 1234; }
void timekeeping_warp_clock(long secs)
{
	warps++;
	last_warp = secs;
}
void clock_was_set(void) {}
void update_vsyscall_tz(void) {}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (to == bad_user)
		return n;
	memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (from == bad_user)
		return n;
	memcpy(to, from, n);
	return 0;
}
}

// One process, one boot: the first time zone set decides the warp, so the
// steps run in order.
TEST(TimeCalls, FirstTimeZoneWarpsOnceAndRefusalsChangeNothing)
{
	timezone tz = {60, 0};

	settime_refusal = -EPERM;
	EXPECT_EQ(sys_settimeofday(nullptr, &tz), -EPERM);
	EXPECT_EQ(host_sys_tz.tz_minuteswest, 0);
	EXPECT_EQ(warps, 0);
	settime_refusal = 0;

	timeval bad_usec = {100, 1000000};
	EXPECT_EQ(sys_settimeofday(&bad_usec, &tz), -EINVAL);
	timeval neg_usec = {100, -1};
	EXPECT_EQ(sys_settimeofday(&neg_usec, nullptr), -EINVAL);
	timeval neg_sec = {-1, 0};
	EXPECT_EQ(sys_settimeofday(&neg_sec, nullptr), -EINVAL);
	EXPECT_EQ(sys_settimeofday(static_cast<timeval *>(bad_user), nullptr), -EFAULT);
	EXPECT_EQ(sys_settimeofday(nullptr, static_cast<timezone *>(bad_user)), -EFAULT);
	EXPECT_EQ(sys_settimeofday(nullptr, nullptr), 0);
	EXPECT_EQ(settimes, 0);
	EXPECT_EQ(host_sys_tz.tz_minuteswest, 0);

	// Minutes west far past a day: the shift is the 32-bit product.
	tz = {0x7fffffff, 1};
	EXPECT_EQ(sys_settimeofday(nullptr, &tz), 0);
	EXPECT_EQ(warps, 1);
	EXPECT_EQ(last_warp, -60);
	EXPECT_EQ(host_sys_tz.tz_dsttime, 1);

	tz = {60, 0};
	EXPECT_EQ(sys_settimeofday(nullptr, &tz), 0);
	EXPECT_EQ(warps, 1);
	EXPECT_EQ(host_sys_tz.tz_minuteswest, 60);

	timeval tv = {500, 999999};
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), 0);
	EXPECT_EQ(settimes, 1);
	EXPECT_EQ(last_set.tv_sec, 500);
	EXPECT_EQ(last_set.tv_nsec, 999999000);

	timeval got;
	timezone got_tz;
	EXPECT_EQ(sys_gettimeofday(&got, &got_tz), 0);
	EXPECT_EQ(got.tv_sec, 1234);
	EXPECT_EQ(got.tv_usec, 567);
	EXPECT_EQ(got_tz.tz_minuteswest, 60);
	EXPECT_EQ(sys_gettimeofday(static_cast<timeval *>(bad_user), &got_tz), -EFAULT);
	EXPECT_EQ(sys_gettimeofday(&got, static_cast<timezone *>(bad_user)), -EFAULT);

	long t = 0;
	EXPECT_EQ(sys_time(nullptr), 1234);
	EXPECT_EQ(sys_time(&t), 1234);
	EXPECT_EQ(t, 1234);
	EXPECT_EQ(sys_time(static_cast<long *>(bad_user)), -EFAULT);

	long secs = 77;
	EXPECT_EQ(sys_stime(static_cast<long *>(bad_user)), -EFAULT);
	settime_refusal = -EPERM;
	EXPECT_EQ(sys_stime(&secs), -EPERM);
	EXPECT_EQ(settimes, 1);
	settime_refusal = 0;
	EXPECT_EQ(sys_stime(&secs), 0);
	EXPECT_EQ(settimes, 2);
	EXPECT_EQ(last_set.tv_sec, 77);
	EXPECT_EQ(last_set.tv_nsec, 0);
}
