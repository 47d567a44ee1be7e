// The system calls that read or set the wall time and the time zone.
#include "asm/irqflags.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/hrtimer.h"
#include "vorix/security.h"
#include "vorix/time.h"
#include "vorix/time_calls.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"

// Cleared by the first settimeofday that sets a time zone.
static int firsttime = 1;

// A CMOS clock kept in local time made the wall clock local: move it to
// UTC once, without moving monotonic time. The shift is the 32-bit
// product, computed unsigned: any minutes-west the caller gave is valid.
static void warp_clock(void)
{
	timekeeping_warp_clock((long)(int)((unsigned int)sys_tz.tz_minuteswest * 60U));
	clock_was_set();
}

extern "C" {
int do_sys_settimeofday(const timespec *tv, const timezone *tz)
{
	static_assert(sizeof(timezone) == 8);
	timespec ts;
	timezone tzv;

	if (tv && (tv->tv_sec < 0 || (unsigned long)tv->tv_nsec >= NSEC_PER_SEC))
		return -EINVAL;
	if (tv)
		ts = *tv;
	if (tz)
		tzv = *tz;
	int error = security_settime(tv ? &ts : nullptr, tz ? &tzv : nullptr);
	if (error)
		return error;

	if (tz) {
		sys_tz = *tz;
		update_vsyscall_tz();
		if (firsttime) {
			firsttime = 0;
			if (!tv) {
				warp_clock();
				return 0;
			}
		}
	}
	if (tv)
		return do_settimeofday(tv);
	return 0;
}

long sys_gettimeofday(timeval *tv, timezone *tz)
{
	if (tv) {
		timeval ktv;
		do_gettimeofday(&ktv);
		if (copy_to_user(tv, &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (tz) {
		if (copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
			return -EFAULT;
	}
	return 0;
}

long sys_settimeofday(timeval *tv, timezone *tz)
{
	timeval user_tv;
	timespec new_ts;
	timezone new_tz;

	if (tv) {
		if (copy_from_user(&user_tv, tv, sizeof(*tv)))
			return -EFAULT;
	}
	if (tz) {
		if (copy_from_user(&new_tz, tz, sizeof(*tz)))
			return -EFAULT;
	}
	if (tv) {
		// Microseconds whose product would wrap must not pass as a valid
		// time.
		if ((unsigned long)user_tv.tv_usec >= USEC_PER_SEC)
			return -EINVAL;
		new_ts.tv_sec = user_tv.tv_sec;
		new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
	}
	return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_time(long *tloc)
{
	long i = (long)get_seconds();

	if (tloc && copy_to_user(tloc, &i, sizeof(i)))
		return -EFAULT;
	return i;
}

long sys_stime(long *tptr)
{
	timespec tv;
	long secs;

	if (copy_from_user(&secs, tptr, sizeof(secs)))
		return -EFAULT;
	tv.tv_sec = secs;
	tv.tv_nsec = 0;
	int err = security_settime(&tv, nullptr);
	if (err)
		return err;
	(void)do_settimeofday(&tv);
	return 0;
}
}
