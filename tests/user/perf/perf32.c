// Freestanding i386 check of perf_event_open through the 32-bit table:
// the same attribute record, a software count read back, the ioctls, and
// a bad record refused.
// Prints "vt: <name> ok|FAILED" lines and "vt: end P passed, F failed".
#include "sys32.h"
#include "vorix/perf_event_abi.h"

#define E2BIG 7
#define EINVAL 22
#define ENOTTY 25

static char pages[16 * 4096] __attribute__((aligned(4096)));

// The scheduler clock the event times come from stands still at its bound
// between late ticks (a loaded host): the enabled window spans 30 ms of
// the monotonic clock and two ticks really taken.
static void spin_past_a_tick(void)
{
	long ts[2], tms[4];
	sys(__NR_clock_gettime, 1 /* monotonic */, ts);
	long long start = ts[0] * 1000000000LL + ts[1];
	long ticks = sys(__NR_times, tms);
	do
		sys(__NR_clock_gettime, 1, ts);
	while (ts[0] * 1000000000LL + ts[1] - start < 30000000LL || sys(__NR_times, tms) - ticks < 2);
}

int main(void)
{
	struct perf_event_attr a;
	fill(&a, 0, sizeof(a));
	a.type = PERF_TYPE_SOFTWARE;
	a.size = sizeof(a);
	a.config = PERF_COUNT_SW_PAGE_FAULTS;
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_ID;
	long fd = sys(__NR_perf_event_open, &a, 0, -1, -1, 0);
	result("perf32_open", fd >= 0, fd);

	sys(__NR_ioctl, fd, PERF_EVENT_IOC_ENABLE, 0);
	for (int i = 0; i < 16; i++)
		((volatile char *)pages)[i * 4096] = 1;
	spin_past_a_tick();
	sys(__NR_ioctl, fd, PERF_EVENT_IOC_DISABLE, 0);
	unsigned long long v[3] = {0, 0, 0};
	long n = sys(__NR_read, fd, v, sizeof(v));
	result("perf32_read_size", n == 24, n);
	result("perf32_faults", v[0] >= 16 && v[0] <= 20, (long)v[0]);
	result("perf32_enabled_time", v[1] > 0, (long)v[1]);
	result("perf32_id", v[2] != 0, (long)v[2]);
	sys(__NR_close, fd);

	long r;
	// The period ioctl reads its u64 through a 32-bit pointer.
	a.sample_period = 10;
	fd = sys(__NR_perf_event_open, &a, 0, -1, -1, 0);
	unsigned long long period = 0;
	r = sys(__NR_ioctl, fd, PERF_EVENT_IOC_PERIOD, &period);
	result("perf32_period_zero", r == -EINVAL, r);
	period = 5;
	r = sys(__NR_ioctl, fd, PERF_EVENT_IOC_PERIOD, &period);
	result("perf32_period", r == 0, r);
	r = sys(__NR_ioctl, fd, 0x2499, 0);
	result("perf32_ioctl_unknown", r == -ENOTTY, r);
	sys(__NR_close, fd);
	a.sample_period = 0;

	a.size = 32;
	r = sys(__NR_perf_event_open, &a, 0, -1, -1, 0);
	result("perf32_size_too_small", r == -E2BIG && a.size == 72, r);
	a.size = 72;
	a.flags = 1ULL << 40;
	r = sys(__NR_perf_event_open, &a, 0, -1, -1, 0);
	result("perf32_reserved_bit", r == -EINVAL, r);
	vt32_finish();
	return 0;
}
