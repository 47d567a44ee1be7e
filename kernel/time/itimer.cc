// The classic interval timers: ITIMER_REAL on an hrtimer of the process
// (re-armed when its SIGALRM is dequeued), ITIMER_VIRTUAL and ITIMER_PROF
// checked at each tick by the CPU-time timer code; alarm() in seconds.
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/jiffies.h"
#include "vorix/posix-timers.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/spinlock.h"
#include "vorix/time_calls.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Reads and sets the three interval timers of the calling process. The real timer lives in the
// shared signal_struct as an hrtimer plus an interval, the two CPU timers as a cpu_itimer with an
// absolute expiry in ticks of process CPU time; siglock guards them all. The sys_ entry points
// move data between user memory and stack buffers, while do_getitimer and do_setitimer work on
// kernel copies. An alarm is a real timer set without an interval.
#define JIFFY_NSEC 999848ULL

// A queued timer about to fire reports 1 us, never 0.
static timeval itimer_get_remtime(hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);

	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		// Whatever remaining time was read is discarded, so an idle timer gives 0, which means
		// disarmed.
		rem = 0;
	}
	return ktime_to_timeval(rem);
}

static void get_cpu_itimer(task_struct *tsk, unsigned int clock_id, itimerval *value)
{
	cpu_itimer *it = &tsk->signal->it[clock_id];

	spin_lock_irq(&tsk->sighand->siglock);
	unsigned long cval = it->expires;
	unsigned long cinterval = it->incr;
	if (cval) {
		task_cputime cputime;
		thread_group_cputimer(tsk, &cputime);
		unsigned long t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
		// The expiry is absolute and the caller wants what is left: 500 against 480 used ticks
		// gives 20, and 500 against 500 gives 1, because 0 would read as disarmed.
		cval = cval <= t ? 1 : cval - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	jiffies_to_timeval(cval, &value->it_value);
	jiffies_to_timeval(cinterval, &value->it_interval);
}

// The cast turns negative microseconds into huge numbers, so one comparison rejects both ends of
// the range.
static inline bool timeval_valid(const timeval *tv) { return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < USEC_PER_SEC; }

// What rounding a time up to whole jiffies added, in ns.
static u32 rounding_error(unsigned long jiffies, const timeval *tv)
{
	// If 10 ms became 11 jiffies, this is 11 * 999,848 - 10,000,000 = 998,328 ns, which
	// check_cpu_itimer later pays back.
	s64 ns = (s64)((u64)jiffies * JIFFY_NSEC) - ((s64)tv->tv_sec * NSEC_PER_SEC + tv->tv_usec * NSEC_PER_USEC);
	return ns > 0 ? (u32)ns : 0;
}

static void set_cpu_itimer(task_struct *tsk, unsigned int clock_id, itimerval *value, itimerval *ovalue)
{
	cpu_itimer *it = &tsk->signal->it[clock_id];
	unsigned long nval = timeval_to_jiffies(&value->it_value);
	unsigned long ninterval = timeval_to_jiffies(&value->it_interval);
	u32 error = rounding_error(nval, &value->it_value);
	u32 incr_error = rounding_error(ninterval, &value->it_interval);

	spin_lock_irq(&tsk->sighand->siglock);
	unsigned long cval = it->expires;
	unsigned long cinterval = it->incr;
	if (cval || nval) {
		// The current tick is partly used already.
		if (nval)
			nval += 1;
		// nval goes in relative and comes back as an absolute expiry; cval goes in absolute and
		// comes back as the ticks left. Storing it->expires has to wait for this call.
		set_process_cpu_timer(tsk, clock_id, &nval, &cval);
	}
	it->expires = nval;
	it->incr = ninterval;
	it->error = error;
	it->incr_error = incr_error;
	spin_unlock_irq(&tsk->sighand->siglock);

	if (ovalue) {
		jiffies_to_timeval(cval, &ovalue->it_value);
		jiffies_to_timeval(cinterval, &ovalue->it_interval);
	}
}

extern "C" {
int do_getitimer(int which, itimerval *value)
{
	task_struct *tsk = current;

	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	case ITIMER_VIRTUAL:
		get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
		return 0;
	case ITIMER_PROF:
		get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
		return 0;
	default:
		return -EINVAL;
	}
}

long sys_getitimer(int which, itimerval *value)
{
	itimerval get_buffer;

	if (!value)
		return -EFAULT;
	int error = do_getitimer(which, &get_buffer);
	// The buffer is copied out only after success; for an unknown timer it was never filled in.
	if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

// Runs in the HRTIMER softirq thread; delivery re-arms a periodic timer.
hrtimer_restart it_real_fn(hrtimer *timer)
{
	signal_struct *sig = container_of(timer, signal_struct, real_timer);

	(void)kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
	return HRTIMER_NORESTART;
}

int do_setitimer(int which, itimerval *value, itimerval *ovalue)
{
	task_struct *tsk = current;

	if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
		return -EINVAL;

	switch (which) {
	case ITIMER_REAL:
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			hrtimer *timer = &tsk->signal->real_timer;
			// Read before the cancel, which would make the timer inactive and the old value 0.
			// Each pass of the loop reads it again.
			if (ovalue) {
				ovalue->it_value = itimer_get_remtime(timer);
				ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
			}
			if (hrtimer_try_to_cancel(timer) < 0) {
				// Its callback runs: wait for it without the lock.
				spin_unlock_irq(&tsk->sighand->siglock);
				hrtimer_wait_for_timer(timer);
				// With the lock dropped another thread may have set the timer, so everything
				// starts over.
				continue;
			}
			ktime_t expires = timeval_to_ktime(value->it_value);
			if (expires != 0) {
				tsk->signal->it_real_incr = timeval_to_ktime(value->it_interval);
				(void)hrtimer_start(timer, expires, HRTIMER_MODE_REL);
			} else {
				// A zero value disarms, and the interval is dropped even if the caller gave one.
				tsk->signal->it_real_incr = 0;
			}
			spin_unlock_irq(&tsk->sighand->siglock);
			return 0;
		}
	case ITIMER_VIRTUAL:
		set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
		return 0;
	case ITIMER_PROF:
		set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
		return 0;
	default:
		return -EINVAL;
	}
}

long sys_setitimer(int which, itimerval *value, itimerval *ovalue)
{
	itimerval set_buffer, get_buffer;

	if (value) {
		if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
			return -EFAULT;
	} else {
		// A null value acts as an all-zero setting: it disarms the timer and can still report the
		// old one.
		memset(&set_buffer, 0, sizeof(set_buffer));
	}
	int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

// The seconds left on the previous alarm: a pending one never reads 0.
unsigned int alarm_setitimer(unsigned int seconds)
{
	itimerval it_new, it_old;

	it_new.it_value.tv_sec = seconds;
	it_new.it_value.tv_usec = 0;
	it_new.it_interval.tv_sec = it_new.it_interval.tv_usec = 0;
	(void)do_setitimer(ITIMER_REAL, &it_new, &it_old);

	// Rounds to the nearest second but lifts a lone fraction to 1: 0.3 s gives 1, 2.4 s gives 2,
	// 2.5 s gives 3.
	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	return (unsigned int)it_old.it_value.tv_sec;
}

long sys_alarm(unsigned int seconds) { return alarm_setitimer(seconds); }
}
