// Calls of 32-bit programs whose records hold 32-bit longs and times:
// each converts to the native record in kernel memory, calls the native
// implementation on it with the address limit lifted, and converts back.
#include "vorix/compat.h"
#include "vorix/cpumask.h"
#include "asm/ptrace.h"
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/jiffies.h"
#include "vorix/posix-timers.h"
#include "vorix/kexec_abi.h"
#include "vorix/kexec_image.h"
#include "vorix/resource.h"
#include "vorix/resource_abi.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/string.h"
#include "vorix/sysinfo.h"
#include "vorix/syscalls.h"
#include "vorix/time_abi.h"
#include "vorix/time_calls.h"
#include "vorix/timekeeping.h"
#include "vorix/timex.h"
#include "vorix/uaccess.h"

// Small get and put helpers move time, timer and usage records between user space and native
// locals, and the system calls below them share these. The usual path is to check and copy in,
// lift the address limit in a narrow scope around the native call, and copy out once that scope
// has ended, so that the caller's own pointers still face the normal range check. Interrupted
// sleeps also leave state in the thread's restart block, which a restart function here picks up
// later. Timer creation differs: it stages a native record on the user stack and leaves the limit
// alone.
extern "C" void *compat_alloc_user_space(long len)
{
	// A negative length becomes a huge unsigned value, so this one test rejects it together with
	// oversized requests before the subtraction below.
	if ((unsigned long)len > 0x7fffffffUL)
		return nullptr;
	// The user stack pointer the entry saved in the frame at the top of
	// the kernel stack.
	regs_frame *regs = (regs_frame *)((unsigned long)current->stack + THREAD_SIZE) - 1;
	// With sp at 0xffffd000 and len 64 the space starts at 0xffffcfc0. Nothing reserves it: a
	// second call in the same system call returns overlapping memory, so a caller needing two
	// records must ask for both at once.
	void *p = (void *)(regs->sp - (unsigned long)len);
	// This checks the range only. The pages may still be unmapped, so the caller has to test its
	// copy into the area as well.
	if (!access_ok(VERIFY_WRITE, p, (unsigned long)len))
		return nullptr;
	return p;
}

// The copy lands in a local first, so *ts is untouched when -EFAULT is returned. Values are
// widened with their sign and not range-checked; a bad tv_nsec is left for the native call to
// judge.
int get_compat_timespec(timespec *ts, const compat_timespec *cts)
{
	compat_timespec c;
	if (copy_from_user(&c, cts, sizeof(c)))
		return -EFAULT;
	ts->tv_sec = c.tv_sec;
	ts->tv_nsec = c.tv_nsec;
	return 0;
}
int put_compat_timespec(const timespec *ts, compat_timespec *cts)
{
	// Seconds are cut to 32 bits, so 2147483648 comes out as -2147483648.
	compat_timespec c = {(compat_time_t)ts->tv_sec, (s32)ts->tv_nsec};
	return copy_to_user(cts, &c, sizeof(c)) ? -EFAULT : 0;
}
int get_compat_timeval(timeval *tv, const compat_timeval *ctv)
{
	compat_timeval c;
	if (copy_from_user(&c, ctv, sizeof(c)))
		return -EFAULT;
	tv->tv_sec = c.tv_sec;
	tv->tv_usec = c.tv_usec;
	return 0;
}
int put_compat_timeval(const timeval *tv, compat_timeval *ctv)
{
	compat_timeval c = {(compat_time_t)tv->tv_sec, (s32)tv->tv_usec};
	return copy_to_user(ctv, &c, sizeof(c)) ? -EFAULT : 0;
}

int get_compat_itimerspec(itimerspec *its, const compat_itimerspec *u)
{
	compat_itimerspec c;
	if (copy_from_user(&c, u, sizeof(c)))
		return -EFAULT;
	its->it_interval = {c.it_interval.tv_sec, c.it_interval.tv_nsec};
	its->it_value = {c.it_value.tv_sec, c.it_value.tv_nsec};
	return 0;
}
int put_compat_itimerspec(const itimerspec *its, compat_itimerspec *u)
{
	compat_itimerspec c = {{(compat_time_t)its->it_interval.tv_sec, (s32)its->it_interval.tv_nsec},
			       {(compat_time_t)its->it_value.tv_sec, (s32)its->it_value.tv_nsec}};
	return copy_to_user(u, &c, sizeof(c)) ? -EFAULT : 0;
}
static int get_compat_itimerval(itimerval *itv, const compat_itimerval *u)
{
	compat_itimerval c;
	if (copy_from_user(&c, u, sizeof(c)))
		return -EFAULT;
	itv->it_interval = {c.it_interval.tv_sec, c.it_interval.tv_usec};
	itv->it_value = {c.it_value.tv_sec, c.it_value.tv_usec};
	return 0;
}
static int put_compat_itimerval(const itimerval *itv, compat_itimerval *u)
{
	compat_itimerval c = {{(compat_time_t)itv->it_interval.tv_sec, (s32)itv->it_interval.tv_usec},
			      {(compat_time_t)itv->it_value.tv_sec, (s32)itv->it_value.tv_usec}};
	return copy_to_user(u, &c, sizeof(c)) ? -EFAULT : 0;
}

namespace {
int put_compat_rusage(const rusage *r, compat_rusage *cr)
{
	compat_rusage c;
	c.ru_utime = {(compat_time_t)r->ru_utime.tv_sec, (s32)r->ru_utime.tv_usec};
	c.ru_stime = {(compat_time_t)r->ru_stime.tv_sec, (s32)r->ru_stime.tv_usec};
	// The loop treats the fourteen longs from ru_maxrss on as one array. They must stay adjacent
	// and in the order of ru_other, since a field inserted among them would shift the later
	// values.
	const long *other = &r->ru_maxrss;
	for (int i = 0; i < 14; i++)
		c.ru_other[i] = (s32)other[i];
	return copy_to_user(cr, &c, sizeof(c)) ? -EFAULT : 0;
}

// A limit beyond 32 bits, unlimited among them, reads as the 32-bit
// unlimited value.
u32 rlim_to_compat(unsigned long v) { return v > 0xffffffffUL ? 0xffffffffU : (u32)v; }
// The value means unlimited in both directions: rlim_to_compat produces it and
// compat_sys_setrlimit recognises it. A native limit of exactly 4294967295 cannot be told apart
// from it.
constexpr u32 COMPAT_RLIM_INFINITY = 0xffffffffU;
} // namespace

extern "C" {
long sys_old_getrlimit(unsigned int resource, rlimit *rlim);

// The seconds of gettimeofday's clock, which the wall time of the last
// tick can still be a second behind.
long compat_sys_time(compat_time_t *tloc)
{
	timeval tv;
	do_gettimeofday(&tv);
	compat_time_t t = (compat_time_t)tv.tv_sec;
	// The time is returned whether or not it is stored; a null tloc only skips the store.
	if (tloc && put_user(t, tloc))
		return -EFAULT;
	return t;
}

long compat_sys_gettimeofday(compat_timeval *tv, struct timezone *tz)
{
	timeval k;
	struct timezone ktz;
	long ret;
	{
		// The native call needs the limit lifted because &k and &ktz are kernel addresses. The
		// inner block restores it before the caller's tv and tz are written.
		kernel_uaccess_scope lifted;
		// Null is passed on as null, so the native call produces just the parts that were asked
		// for.
		ret = sys_gettimeofday(tv ? &k : nullptr, tz ? &ktz : nullptr);
	}
	if (ret)
		return ret;
	if (tv && put_compat_timeval(&k, tv))
		return -EFAULT;
	// struct timezone is two ints in both layouts and needs no conversion.
	if (tz && copy_to_user(tz, &ktz, sizeof(ktz)))
		return -EFAULT;
	return 0;
}

long compat_sys_settimeofday(compat_timeval *tv, struct timezone *tz)
{
	timeval k;
	struct timezone ktz;
	if (tv && get_compat_timeval(&k, tv))
		return -EFAULT;
	if (tz && copy_from_user(&ktz, tz, sizeof(ktz)))
		return -EFAULT;
	// No inner block is needed here: both user copies are done, and the limit is restored when the
	// scope object goes away at return.
	kernel_uaccess_scope lifted;
	return sys_settimeofday(tv ? &k : nullptr, tz ? &ktz : nullptr);
}

long compat_sys_stime(compat_time_t *tptr)
{
	compat_time_t secs32;
	if (get_user(secs32, tptr))
		return -EFAULT;
	// The native call reads a full long, so the value is widened into one; handing tptr on would
	// make it read four bytes past the caller's 32-bit time.
	long secs = secs32;
	kernel_uaccess_scope lifted;
	return sys_stime(&secs);
}

// The clock-adjustment record: every long is 32 bits; 128 bytes.
struct compat_timex {
	u32 modes;
	s32 offset, freq, maxerror, esterror;
	s32 status;
	s32 constant, precision, tolerance;
	compat_timeval time;
	s32 tick, ppsfreq, jitter;
	s32 shift;
	s32 stabil, jitcnt, calcnt, errcnt, stbcnt;
	s32 tai;
	s32 reserved[11];
};
// Twenty words precede tai, which puts it at 80; its 4 bytes and the 44 reserved ones make 128.
// Checking both numbers catches a reordering around tai as well as a change of size.
static_assert(sizeof(compat_timex) == 128 && __builtin_offsetof(compat_timex, tai) == 80);

long compat_sys_adjtimex(compat_timex *utp)
{
	compat_timex c;
	// tai is the one named field not taken from the caller, so it starts at zero.
	timex t = {};
	if (!access_ok(VERIFY_READ, utp, sizeof(c)) || copy_from_user(&c, utp, sizeof(c)))
		return -EFAULT;
	t.modes = c.modes;
	t.offset = c.offset;
	t.freq = c.freq;
	t.maxerror = c.maxerror;
	t.esterror = c.esterror;
	t.status = c.status;
	t.constant = c.constant;
	t.precision = c.precision;
	t.tolerance = c.tolerance;
	t.time.tv_sec = c.time.tv_sec;
	t.time.tv_usec = c.time.tv_usec;
	t.tick = c.tick;
	t.ppsfreq = c.ppsfreq;
	t.jitter = c.jitter;
	t.shift = c.shift;
	t.stabil = c.stabil;
	t.jitcnt = c.jitcnt;
	t.calcnt = c.calcnt;
	t.errcnt = c.errcnt;
	t.stbcnt = c.stbcnt;
	// do_adjtimex takes a kernel record directly, so the limit stays as it is. The result is not
	// tested before the copy back: the fields are written even when ret is an error, and a fault
	// in that copy replaces ret.
	int ret = do_adjtimex(&t);
	c.modes = t.modes;
	c.offset = (s32)t.offset;
	c.freq = (s32)t.freq;
	c.maxerror = (s32)t.maxerror;
	c.esterror = (s32)t.esterror;
	c.status = t.status;
	c.constant = (s32)t.constant;
	c.precision = (s32)t.precision;
	c.tolerance = (s32)t.tolerance;
	c.time.tv_sec = (s32)t.time.tv_sec;
	c.time.tv_usec = (s32)t.time.tv_usec;
	c.tick = (s32)t.tick;
	c.ppsfreq = (s32)t.ppsfreq;
	c.jitter = (s32)t.jitter;
	c.shift = t.shift;
	c.stabil = (s32)t.stabil;
	c.jitcnt = (s32)t.jitcnt;
	c.calcnt = (s32)t.calcnt;
	c.errcnt = (s32)t.errcnt;
	c.stbcnt = (s32)t.stbcnt;
	c.tai = t.tai;
	// The reserved words are the caller's: only the fields go back.
	if (!access_ok(VERIFY_WRITE, utp, sizeof(c)) || copy_to_user(utp, &c, __builtin_offsetof(compat_timex, reserved)))
		return -EFAULT;
	return ret;
}

long compat_sys_times(compat_tms *tbuf)
{
	// Laid out as struct tms, four native clock_t values in a row, which are converted in that
	// order.
	long k[4];
	// With a null tbuf the process times are not gathered at all and only the tick count is
	// returned.
	if (tbuf) {
		{
			kernel_uaccess_scope lifted;
			(void)sys_times((struct tms *)k);
		}
		compat_tms c = {clock_t_to_compat_clock_t(k[0]), clock_t_to_compat_clock_t(k[1]),
				clock_t_to_compat_clock_t(k[2]), clock_t_to_compat_clock_t(k[3])};
		if (copy_to_user(tbuf, &c, sizeof(c)))
			return -EFAULT;
	}
	// The tick count in the same hundredths as the four values above, not
	// the native clock_t, whose tick is not exactly a millisecond.
	return (compat_clock_t)(jiffies_64 * 100 / 1000);
}

// Between calls the restart record holds the caller's 32-bit remainder
// pointer where the native one goes; each restart points the native side
// at a kernel temporary (rm) for the time it runs, then puts the caller's
// back.
static long run_native_restart(restart_block *restart, long (*native)(restart_block *), timespec *rm)
{
	compat_timespec *rmtp = (compat_timespec *)restart->arg1;
	// rm is a local of the calling restart function, so its address is good for this one call
	// only. Null stays null, so that no remainder is asked for.
	restart->arg1 = rmtp ? (unsigned long)rm : 0;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = native(restart);
	}
	// Put back whatever the result, because a further interruption leads to another restart that
	// reads the 32-bit pointer from here. Leaving &rm would hand that restart the address of a
	// dead stack frame.
	restart->arg1 = (unsigned long)rmtp;
	return ret;
}

static long compat_nanosleep_restart(restart_block *restart)
{
	compat_timespec *rmtp = (compat_timespec *)restart->arg1;
	timespec rm;
	long ret = run_native_restart(restart, hrtimer_nanosleep_restart, &rm);
	// Only an interrupted round has a remainder. On any other result rm may never have been
	// written, so it is not copied out.
	if (ret == -ERESTART_RESTARTBLOCK && rmtp && put_compat_timespec(&rm, rmtp))
		return -EFAULT;
	return ret;
}

long compat_sys_nanosleep(compat_timespec *rqtp, compat_timespec *rmtp)
{
	timespec rq, rm;
	if (get_compat_timespec(&rq, rqtp))
		return -EFAULT;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_nanosleep(&rq, rmtp ? &rm : nullptr);
	}
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	restart_block *restart = &current_thread_info()->restart;
	// The native call has just armed the block with its own restart function and with &rm. Both
	// are replaced, or the restart would skip the 32-bit conversion and write into a frame that is
	// gone. The remaining arguments stay as the native side set them.
	restart->fn = compat_nanosleep_restart;
	restart->arg1 = (unsigned long)rmtp;
	if (rmtp && put_compat_timespec(&rm, rmtp))
		return -EFAULT;
	return ret;
}

long compat_sys_clock_gettime(int which, compat_timespec *tp)
{
	timespec k;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_clock_gettime(which, &k);
	}
	// k is copied out only on success, since a failed call may leave it unset.
	if (!ret && put_compat_timespec(&k, tp))
		return -EFAULT;
	return ret;
}

long compat_sys_clock_getres(int which, compat_timespec *tp)
{
	timespec k;
	long ret;
	{
		kernel_uaccess_scope lifted;
		// A null tp is accepted, unlike in compat_sys_clock_gettime: the native call still judges
		// the clock, and nothing is stored.
		ret = sys_clock_getres(which, tp ? &k : nullptr);
	}
	if (!ret && tp && put_compat_timespec(&k, tp))
		return -EFAULT;
	return ret;
}

long compat_sys_clock_settime(int which, compat_timespec *tp)
{
	timespec k;
	if (get_compat_timespec(&k, tp))
		return -EFAULT;
	kernel_uaccess_scope lifted;
	return sys_clock_settime(which, &k);
}

// The clock's own restart may change the record's function: it is
// re-armed after every interrupted round.
static long compat_clock_nanosleep_done(long ret, compat_timespec *rmtp, const timespec *rm);

static long compat_clock_nanosleep_restart(restart_block *restart)
{
	compat_timespec *rmtp = (compat_timespec *)restart->arg1;
	timespec rm;
	long ret = run_native_restart(restart, clock_nanosleep_restart, &rm);
	return compat_clock_nanosleep_done(ret, rmtp, &rm);
}

// Shared tail of the first call and of every restart. Results other than -ERESTART_RESTARTBLOCK
// pass straight through, and *rm is read only for that one, as it may be unset otherwise.
static long compat_clock_nanosleep_done(long ret, compat_timespec *rmtp, const timespec *rm)
{
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	if (rmtp && put_compat_timespec(rm, rmtp))
		return -EFAULT;
	restart_block *restart = &current_thread_info()->restart;
	restart->fn = compat_clock_nanosleep_restart;
	// After a restart run_native_restart has already put this pointer back; after the first call
	// the field still holds the address of that call's rm, so the store is needed there.
	restart->arg1 = (unsigned long)rmtp;
	return ret;
}

long compat_sys_clock_nanosleep(int which, int flags, compat_timespec *rqtp, compat_timespec *rmtp)
{
	timespec rq, rm;
	// The clock is checked before the request is read, as natively.
	if (posix_clock_id_invalid(which))
		return -EINVAL;
	if (get_compat_timespec(&rq, rqtp))
		return -EFAULT;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_clock_nanosleep(which, flags, &rq, rmtp ? &rm : nullptr);
	}
	return compat_clock_nanosleep_done(ret, rmtp, &rm);
}

long compat_sys_getitimer(int which, compat_itimerval *it)
{
	itimerval k;
	// A null record fails before the kind is looked at, as natively.
	if (!it)
		return -EFAULT;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_getitimer(which, &k);
	}
	if (ret)
		return ret;
	return put_compat_itimerval(&k, it);
}

long compat_sys_setitimer(int which, compat_itimerval *in, compat_itimerval *out)
{
	itimerval k, o;
	if (in) {
		if (get_compat_itimerval(&k, in))
			return -EFAULT;
	} else {
		// A null new setting becomes an all-zero one, which disarms the timer, so the native call
		// is given a valid record either way.
		memset(&k, 0, sizeof(k));
	}
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_setitimer(which, &k, out ? &o : nullptr);
	}
	if (ret || !out)
		return ret;
	// The timer has already been changed at this point, so -EFAULT from this copy does not mean
	// that the call had no effect.
	return put_compat_itimerval(&o, out);
}

long compat_sys_getrlimit(unsigned int resource, compat_rlimit *rlim)
{
	rlimit k;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_getrlimit(resource, &k);
	}
	if (ret)
		return ret;
	// An 8 GiB limit, 0x200000000, comes out as 0xffffffff, while 1 GiB, 0x40000000, passes
	// unchanged.
	compat_rlimit c = {rlim_to_compat(k.rlim_cur), rlim_to_compat(k.rlim_max)};
	return copy_to_user(rlim, &c, sizeof(c)) ? -EFAULT : 0;
}

// The old call caps every value at 0x7fffffff, unlimited included.
long compat_sys_old_getrlimit(unsigned int resource, compat_rlimit *rlim)
{
	rlimit k;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_old_getrlimit(resource, &k);
	}
	if (ret)
		return ret;
	// The plain casts lose nothing because the native old call has already capped both values, so
	// rlim_to_compat is not needed.
	compat_rlimit c = {(u32)k.rlim_cur, (u32)k.rlim_max};
	return copy_to_user(rlim, &c, sizeof(c)) ? -EFAULT : 0;
}

long compat_sys_setrlimit(unsigned int resource, compat_rlimit *rlim)
{
	// Tested before the record is read, so a bad resource gives -EINVAL even when the pointer is
	// bad too.
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	compat_rlimit c;
	if (copy_from_user(&c, rlim, sizeof(c)))
		return -EFAULT;
	// Values other than the unlimited marker are zero-extended: 0x80000000 stays 2147483648 and
	// does not turn negative.
	rlimit k = {c.rlim_cur == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : c.rlim_cur,
		    c.rlim_max == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : c.rlim_max};
	kernel_uaccess_scope lifted;
	return sys_setrlimit(resource, &k);
}

long compat_sys_getrusage(int who, compat_rusage *ru)
{
	rusage k;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_getrusage(who, &k);
	}
	if (ret)
		return ret;
	return put_compat_rusage(&k, ru);
}

long compat_sys_wait4(int pid, int *status, int options, compat_rusage *ru)
{
	// Without a usage record there is nothing to convert, as the status is an int in both layouts.
	// The caller's pointers go straight to the native call with the limit in place.
	if (!ru)
		return sys_wait4(pid, status, options, nullptr);
	rusage k;
	int st;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_wait4(pid, status ? &st : nullptr, options, &k);
	}
	// Zero and errors bring no child to report, so st and k may be unset then. For a positive pid
	// the child may already have been reaped, and -EFAULT here does not make it available to a
	// second wait.
	if (ret > 0) {
		if (put_compat_rusage(&k, ru))
			return -EFAULT;
		if (status && put_user(st, status))
			return -EFAULT;
	}
	return ret;
}

// The old signal calls carry the low 32 signals in one 32-bit word.
long compat_sys_sigprocmask(int how, u32 *set, u32 *oset)
{
	unsigned long s = 0, o = 0;
	if (set) {
		u32 v;
		if (get_user(v, set))
			return -EFAULT;
		// Zero extension leaves signals 33 to 64 clear: 0x80000000 is signal 32 alone, not a run
		// of high bits.
		s = v;
	}
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_sigprocmask(how, set ? &s : nullptr, oset ? &o : nullptr);
	}
	if (ret)
		return ret;
	if (oset && put_user((u32)o, oset))
		return -EFAULT;
	return 0;
}

long compat_sys_sigpending(u32 *set)
{
	unsigned long s;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_sigpending(&s);
	}
	// The cast drops pending signals above 32; signal 33, bit 32 of the native word, is not
	// reported.
	if (!ret && put_user((u32)s, set))
		return -EFAULT;
	return ret;
}
}

namespace {
struct compat_sysinfo {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	u16 procs, pad;
	u32 totalhigh, freehigh, mem_unit;
	char _f[8];
};
// The named fields fill 56 bytes and the tail 8. The offset of the tail is also the length copied
// out, so a new field must go before it.
static_assert(sizeof(compat_sysinfo) == 64);
} // namespace

extern "C" {
int copy_siginfo_to_user32(void *to, const siginfo *from);

long compat_sys_sysinfo(compat_sysinfo *info)
{
	struct sysinfo s;
	{
		kernel_uaccess_scope lifted;
		(void)sys_sysinfo(&s);
	}
	// Memory sizes that do not fit 32 bits are given in units of at
	// least a page.
	unsigned int shift = 0;
	// Either total needing more than 32 bits switches scaling on for all the sizes. With a unit of
	// 1 and 8 GiB of memory the loop doubles twelve times to 4096: totalram goes from 0x200000000
	// to 0x200000 and mem_unit becomes 4096, which leaves their product the same.
	if ((s.totalram | s.totalswap) >> 32) {
		unsigned long unit = s.mem_unit ? s.mem_unit : 1;
		while (unit < 4096) {
			unit <<= 1;
			shift++;
		}
	}
	compat_sysinfo c;
	// pad lies inside the range copied out and is never assigned, so clearing the record keeps
	// stack bytes from reaching the caller.
	memset(&c, 0, sizeof(c));
	c.uptime = (s32)s.uptime;
	for (int i = 0; i < 3; i++)
		c.loads[i] = (u32)s.loads[i];
	c.totalram = (u32)(s.totalram >> shift);
	c.freeram = (u32)(s.freeram >> shift);
	c.sharedram = (u32)(s.sharedram >> shift);
	c.bufferram = (u32)(s.bufferram >> shift);
	c.totalswap = (u32)(s.totalswap >> shift);
	c.freeswap = (u32)(s.freeswap >> shift);
	c.procs = s.procs;
	c.totalhigh = (u32)(s.totalhigh >> shift);
	c.freehigh = (u32)(s.freehigh >> shift);
	c.mem_unit = s.mem_unit << shift;
	// The reserved tail is the caller's: only the fields go back.
	return copy_to_user(info, &c, __builtin_offsetof(compat_sysinfo, _f)) ? -EFAULT : 0;
}

long compat_sys_waitid(int which, int pid, void *uinfo, int options, compat_rusage *uru)
{
	siginfo info;
	rusage ru;
	memset(&info, 0, sizeof(info));
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_waitid(which, pid, uinfo ? &info : nullptr, options, uru ? &ru : nullptr);
	}
	// Nothing reaped: the caller's record and usage stay as they were.
	if (ret < 0 || !info.si_signo)
		return ret;
	if (uru && put_compat_rusage(&ru, uru))
		return -EFAULT;
	// The native call stores the bare code; the class tells the 32-bit
	// copy to carry the status and the times.
	info.si_code |= __SI_CHLD;
	if (uinfo && copy_siginfo_to_user32(uinfo, &info))
		return -EFAULT;
	return ret;
}

long compat_sys_rt_sigtimedwait(const compat_sigset_t *uthese, void *uinfo, const compat_timespec *uts, u32 sigsetsize)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	compat_sigset_t cs;
	if (copy_from_user(&cs, uthese, sizeof(cs)))
		return -EFAULT;
	sigset_t these;
	sigset_from_compat(&these, &cs);
	timespec ts;
	if (uts && get_compat_timespec(&ts, uts))
		return -EFAULT;
	siginfo info;
	long ret;
	{
		kernel_uaccess_scope lifted;
		// The native set size is passed, not the caller's sigsetsize, because the native call
		// checks against its own type.
		ret = sys_rt_sigtimedwait(&these, uinfo ? &info : nullptr, uts ? &ts : nullptr, sizeof(sigset_t));
	}
	// A positive result is the number of the signal taken, and only then is there a record to
	// convert. The signal is already off the queue if this copy faults.
	if (ret > 0 && uinfo && copy_siginfo_to_user32(uinfo, &info))
		return -EFAULT;
	return ret;
}

// CPU masks as 32-bit words; the native mask is one 64-bit word.
long compat_sys_sched_setaffinity(int pid, unsigned int len, compat_ulong_t *mask)
{
	unsigned long bits = 0;
	// len is in bytes: 4 gives 32 bits, and 8 or more gives 64, so anything past one native word
	// is not read. A short mask leaves the higher processors clear.
	unsigned long nbits = len < sizeof(bits) ? (unsigned long)len * 8 : sizeof(bits) * 8;
	if (compat_get_bitmap(&bits, mask, nbits))
		return -EFAULT;
	cpumask_t new_mask;
	cpumask_clear(&new_mask);
	// Bits at or above NR_CPUS are dropped without an error.
	for (unsigned c = 0; c < NR_CPUS; c++)
		if (bits & (1UL << c))
			cpumask_set_cpu(c, &new_mask);
	return sched_setaffinity(pid, &new_mask);
}

long compat_sys_sched_getaffinity(int pid, unsigned int len, compat_ulong_t *mask)
{
	// The buffer must have a bit for every id below nr_cpu_ids and be whole 32-bit words. With
	// nr_cpu_ids at 40, 4 bytes are too few, 6 are not whole words, and 8 pass.
	if (len * 8 < nr_cpu_ids || (len & (sizeof(compat_ulong_t) - 1)))
		return -EINVAL;
	cpumask_t cpus;
	long ret = sched_getaffinity(pid, &cpus);
	if (ret < 0)
		return ret;
	unsigned long bits = cpumask_bits(&cpus)[0];
	// At most one native word is stored, so the result is 4 or 8 bytes. The rest of a longer
	// buffer is left untouched, and the caller must go by the returned count.
	unsigned int n = len < sizeof(bits) ? len : (unsigned int)sizeof(bits);
	if (compat_put_bitmap(mask, &bits, n * 8))
		return -EFAULT;
	return n;
}

// The 16-byte 32-bit segment, widened; the buffers stay 32-bit user
// addresses, which the native loader may read with the limit lifted.
long compat_sys_kexec_load(u32 entry, u32 nr_segments, const u32 *usegs, u32 flags)
{
	// nr_segments sizes the copy into a fixed array on the stack, so it has to be bounded first.
	// Flags that name no architecture are refused.
	if (!(flags & KEXEC_ARCH_MASK) || nr_segments > KEXEC_SEGMENT_MAX)
		return -EINVAL;
	u32 c[KEXEC_SEGMENT_MAX][4];
	if (copy_from_user(c, usegs, nr_segments * sizeof(c[0])))
		return -EFAULT;
	kexec_segment k[KEXEC_SEGMENT_MAX];
	for (u32 i = 0; i < nr_segments; i++)
		k[i] = {compat_ptr(c[i][0]), c[i][1], c[i][2], c[i][3]};
	kernel_uaccess_scope lifted;
	return sys_kexec_load(entry, nr_segments, k, flags);
}
}


extern "C" {
int copy_siginfo_from_user32(siginfo *to, const void *from);

long compat_sys_timer_create(int which, const void *uev, int *created)
{
	// The native record is staged below the caller's stack, so the
	// native call reads it as an ordinary user pointer.
	sigevent *staged = nullptr;
	if (uev) {
		sigevent ev;
		staged = (sigevent *)compat_alloc_user_space(sizeof(ev));
		// The order of the tests matters: the space is checked before use, and ev is converted
		// before it is copied. get_compat_sigevent clears the whole record first, so the full-size
		// copy to user memory carries no stale stack bytes.
		if (!staged || get_compat_sigevent(&ev, uev) || copy_to_user(staged, &ev, sizeof(ev)))
			return -EFAULT;
	}
	return sys_timer_create(which, staged, created);
}

long compat_sys_timer_settime(int id, int flags, const compat_itimerspec *unew, compat_itimerspec *uold)
{
	itimerspec n, o;
	// A null new setting is -EINVAL and an unreadable one -EFAULT, so this test has to precede the
	// copy.
	if (!unew)
		return -EINVAL;
	if (get_compat_itimerspec(&n, unew))
		return -EFAULT;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_timer_settime(id, flags, &n, uold ? &o : nullptr);
	}
	// By now the new setting is in force; a fault here loses only the old one.
	if (!ret && uold && put_compat_itimerspec(&o, uold))
		return -EFAULT;
	return ret;
}

long compat_sys_timer_gettime(int id, compat_itimerspec *ucur)
{
	itimerspec o;
	long ret;
	{
		kernel_uaccess_scope lifted;
		ret = sys_timer_gettime(id, &o);
	}
	if (ret)
		return ret;
	return put_compat_itimerspec(&o, ucur);
}

long compat_sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, const void *uinfo)
{
	siginfo info;
	if (copy_siginfo_from_user32(&info, uinfo))
		return -EFAULT;
	// The user record has been read in full, so the limit can stay lifted until return.
	kernel_uaccess_scope lifted;
	return sys_rt_tgsigqueueinfo(tgid, pid, sig, &info);
}
}
