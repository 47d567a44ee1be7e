// The NTP leap second on the real machine: a leap second armed just before
// it is due, when its timer becomes the processor's earliest event.
#include "asm/irqflags.h"
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/smp.h"
#include "vorix/timekeeping.h"
#include "vorix/timer.h"
#include "vorix/timex.h"

static int set_leap_request(int status)
{
	timex t = {};
	t.modes = ADJ_STATUS;
	t.status = status;
	return do_adjtimex(&t);
}

// Starting the leap timer reprograms the tick device when the leap second
// is nearer than the next tick, and that reads the clock. The request is
// made at several distances before midnight, then once 50 ms before it,
// where the insertion is checked; the wall clock is put back afterwards.
KTEST_CASE_(ntp_leap_second_armed_just_before_midnight, KTEST_NEEDS_THREADS | KTEST_NEEDS_NAMED)
{
	// The switch follows the clock source's at a later tick.
	for (int i = 0; i < 300 && !hrtimer_bases[smp_processor_id()].hres_active; i++)
		msleep(10);
	if (!hrtimer_bases[smp_processor_id()].hres_active)
		KTEST_SKIP("not in high-resolution mode");

	timespec wall0, mono0;
	getnstimeofday(&wall0);
	ktime_get_ts(&mono0);
	const long midnight = wall0.tv_sec + 86400 - wall0.tv_sec % 86400;
	int inserted = 0;
	for (int i = 0; i <= 40; i++) {
		const long before_ns = i < 40 ? 30000L + (i % 20) * 50000L : 50000000L;
		timespec t = {midnight - 1, NSEC_PER_SEC - before_ns};
		KEXPECT(do_settimeofday(&t) == 0);
		int state = set_leap_request(STA_PLL | STA_INS);
		KEXPECT(state == TIME_INS || state == TIME_ERROR);
		msleep(60);
		timespec now;
		getnstimeofday(&now);
		int st = time_state;
		// 00:00:00 became 23:59:59 once more, for one second.
		if (st == TIME_OOP)
			KEXPECT(now.tv_sec == midnight - 1);
		if (st == TIME_OOP || st == TIME_WAIT)
			inserted++;
		else if (i == 40)
			KEXPECT(st == TIME_OOP);
		// Switching the PLL off drops the request and its timer.
		KEXPECT(set_leap_request(0) == TIME_OK);
		KEXPECT(time_state == TIME_OK);
	}
	printk(KERN_INFO "ntp: %d leap seconds inserted\n", inserted);

	timespec mono1;
	ktime_get_ts(&mono1);
	timespec back = timespec_add_safe(wall0, timespec_sub(mono1, mono0));
	KEXPECT(do_settimeofday(&back) == 0);
}
