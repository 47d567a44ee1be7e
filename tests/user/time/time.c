// Time from user space: sleeps never early against CLOCK_MONOTONIC, a
// sleep interrupted by a signal (handled: the time left; stopped and
// continued: restarted to the same deadline), POSIX timers on every clock
// with SIGEV_SIGNAL and overruns (an ignored signal's too, the cap, a clock
// set back before the delivery), the signals a
// timer may use, timer ids of another process, a thread clock's timer once
// the thread is gone, process clocks with exited threads, CPU-clock timers
// (more due at once than a tick fires) and sleeps (cut short and
// restarted), the
// interval timers and alarm, RLIMIT_CPU's SIGXCPU and SIGKILL,
// RLIMIT_RTTIME's for a real-time task that never sleeps, setting the time
// (privilege, and only CLOCK_REALTIME moves; absolute real-time sleeps
// follow it, relative ones do not), adjtimex, the argument
// checks of the calls, and a clock-source switch through sysfs and back.
// Elapsed times are only checked from below: the emulator's ticks come
// late under load. Every layout and number comes from the kernel's headers.
#include "vorix/resource_abi.h"
#include "vorix/sched_abi.h"
#include "vorix/signal_abi.h"
#include "vorix/time_abi.h"
#include "vt.h"

#define EPERM 1
#define ESRCH 3
#define EINTR 4
#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22
#define EOPNOTSUPP 95
#define NSEC 1000000000L
#define MSEC 1000000L
#define CLONE_VM 0x00000100
#define CLONE_SIGHAND 0x00000800
#define CLONE_THREAD 0x00010000
#define BAD_PTR ((void *)8)

struct vt_rlimit {
	unsigned long cur, max;
};

void vt_restorer(void);
__asm__(".text\n.globl vt_restorer\nvt_restorer:\n\tmov $15, %eax\n\tsyscall\n\thlt\n");

static volatile int hits[65];
static volatile int last_code, last_value, last_overrun, last_tid;

static void on_signal(int sig, siginfo_t *info, void *ctx)
{
	(void)ctx;
	hits[sig]++;
	last_code = info->si_code;
	last_value = info->si_value.sival_int;
	last_overrun = info->si_overrun;
	last_tid = info->si_tid;
}

static long handle(int sig)
{
	struct k_sigaction ka = {(void (*)(int))(void *)on_signal, SA_RESTORER | SA_SIGINFO, vt_restorer, 0};
	return vt_syscall4(__NR_rt_sigaction, sig, &ka, 0, 8);
}

static long mask(int how, int sig)
{
	unsigned long set = 1UL << (sig - 1);
	return vt_syscall4(__NR_rt_sigprocmask, how, &set, 0, 8);
}

static long ns_of(struct timespec t) { return t.tv_sec * NSEC + t.tv_nsec; }
static struct timespec ts_of(long ns)
{
	struct timespec t = {ns / NSEC, ns % NSEC};
	return t;
}

static long now(int clock)
{
	struct timespec t;
	vt_syscall2(__NR_clock_gettime, clock, &t);
	return ns_of(t);
}

static long sleep_ns(long ns)
{
	struct timespec t = ts_of(ns);
	return vt_syscall2(__NR_nanosleep, &t, 0);
}

// Waits (sleeping) until the signal arrived, at most about 5 s.
static int wait_hit(int sig, int count)
{
	for (int i = 0; i < 500 && hits[sig] < count; i++)
		sleep_ns(10 * MSEC);
	return hits[sig] >= count;
}

// Burns user time until the signal arrived, at most about 30 s of wall time.
static int spin_until_hit(int sig, int count)
{
	long end = now(CLOCK_MONOTONIC) + 30 * NSEC;
	volatile unsigned long x = 0;
	while (hits[sig] < count && now(CLOCK_MONOTONIC) < end)
		for (int i = 0; i < 100000; i++)
			x += i;
	return hits[sig] >= count;
}

static long wait_child(long pid, int *status)
{
	return vt_syscall4(__NR_wait4, pid, status, 0, 0);
}

static void sleeps_are_never_early(void)
{
	static const long lengths[] = {1 * MSEC, 2 * MSEC, 5 * MSEC, 10 * MSEC, 50 * MSEC, 100 * MSEC, NSEC};
	int early = 0;
	for (unsigned i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
		long t0 = now(CLOCK_MONOTONIC);
		long r = sleep_ns(lengths[i]);
		long t1 = now(CLOCK_MONOTONIC);
		if (r != 0 || t1 - t0 < lengths[i]) {
			vt_printf("vt: nanosleep %ld ns: ret %ld after %ld ns\n", lengths[i], r, t1 - t0);
			early++;
		}
		// The clock sleeps too, relative and absolute.
		struct timespec req = ts_of(lengths[i]);
		t0 = now(CLOCK_MONOTONIC);
		r = vt_syscall4(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &req, 0);
		t1 = now(CLOCK_MONOTONIC);
		if (r != 0 || t1 - t0 < lengths[i])
			early++;
		long deadline = now(CLOCK_MONOTONIC) + lengths[i];
		struct timespec abs_req = ts_of(deadline);
		r = vt_syscall4(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &abs_req, 0);
		if (r != 0 || now(CLOCK_MONOTONIC) < deadline)
			early++;
		long rt0 = now(CLOCK_REALTIME);
		r = vt_syscall4(__NR_clock_nanosleep, CLOCK_REALTIME, 0, &req, 0);
		if (r != 0 || now(CLOCK_REALTIME) - rt0 < lengths[i])
			early++;
	}
	vt_result("sleeps_1ms_to_1s_never_early", early == 0, "%d early or failed sleeps", early);

	struct timespec zero = {0, 0}, bad_ns = {0, NSEC}, neg = {-1, 0};
	vt_expect_ret("nanosleep_zero_returns_at_once", vt_syscall2(__NR_nanosleep, &zero, 0), 0);
	vt_expect_ret("nanosleep_ns_1e9_is_einval", vt_syscall2(__NR_nanosleep, &bad_ns, 0), -EINVAL);
	vt_expect_ret("nanosleep_negative_is_einval", vt_syscall2(__NR_nanosleep, &neg, 0), -EINVAL);
	vt_expect_ret("nanosleep_bad_request_is_efault", vt_syscall2(__NR_nanosleep, BAD_PTR, 0), -EFAULT);
	vt_expect_ret("clock_nanosleep_raw_clock_unsupported",
		      vt_syscall4(__NR_clock_nanosleep, CLOCK_MONOTONIC_RAW, 0, &zero, 0), -EOPNOTSUPP);
	vt_expect_ret("clock_nanosleep_own_thread_clock_einval",
		      vt_syscall4(__NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, &zero, 0), -EINVAL);
	vt_expect_ret("clock_nanosleep_bad_clock_einval", vt_syscall4(__NR_clock_nanosleep, 7, 0, &zero, 0),
		      -EINVAL);
	// The caller's own thread clock named by id, with pid 0 or its own.
	long own[2] = {MAKE_THREAD_CPUCLOCK(0, 2), MAKE_THREAD_CPUCLOCK(vt_syscall0(__NR_gettid), 2)};
	for (int i = 0; i < 2; i++)
		vt_expect_ret("clock_nanosleep_own_thread_clock_id_einval",
			      vt_syscall4(__NR_clock_nanosleep, own[i], 0, &zero, 0), -EINVAL);
	// In a new pid namespace the id carries the caller's pid there.
	long child = vt_syscall6(__NR_clone, 0x20000000 /* CLONE_NEWPID */ | SIGCHLD, 0, 0, 0, 0, 0);
	if (child == 0) {
		long id = MAKE_THREAD_CPUCLOCK(vt_syscall0(__NR_gettid), 2);
		vt_syscall1(__NR_exit, vt_syscall4(__NR_clock_nanosleep, id, 0, &zero, 0) == -EINVAL ? 0 : 1);
	}
	int status = -1;
	long waited = child > 0 ? wait_child(child, &status) : child;
	vt_result("clock_nanosleep_own_thread_clock_in_pid_namespace_einval", waited == child && status == 0,
		  "clone %ld wait %ld status %#x", child, waited, status);
}

static void interrupted_sleeps(void)
{
	// A handled signal: -EINTR and the time left to the same deadline.
	handle(SIGALRM);
	hits[SIGALRM] = 0;
	struct itimerval it = {{0, 0}, {0, 100000}};
	struct timespec req = {1, 0}, rem = {-1, -1};
	long t0 = now(CLOCK_MONOTONIC);
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &it, 0);
	long r = vt_syscall2(__NR_nanosleep, &req, &rem);
	long t1 = now(CLOCK_MONOTONIC);
	vt_result("handled_signal_interrupts_sleep_with_time_left",
		  r == -EINTR && hits[SIGALRM] == 1 && rem.tv_sec == 0 && rem.tv_nsec > 0 &&
			  (t1 - t0) + ns_of(rem) >= NSEC,
		  "ret %ld hits %d rem %ld.%ld elapsed %ld", r, hits[SIGALRM], rem.tv_sec, rem.tv_nsec, t1 - t0);

	// An absolute sleep writes no time left.
	rem.tv_sec = 77;
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &it, 0);
	struct timespec abs_req = ts_of(now(CLOCK_MONOTONIC) + NSEC);
	r = vt_syscall4(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &abs_req, &rem);
	vt_result("absolute_sleep_interrupted_writes_nothing", r == -EINTR && rem.tv_sec == 77, "ret %ld rem %ld",
		  r, rem.tv_sec);
	// The same on the process's CPU clock, which no sleeping process
	// advances: the alarm repeats, since one that came before the sleep
	// began would leave it asleep for ever.
	struct itimerval every = {{0, 100000}, {0, 100000}}, off = {{0, 0}, {0, 0}};
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &every, 0);
	abs_req = ts_of(now(CLOCK_PROCESS_CPUTIME_ID) + 10 * NSEC);
	r = vt_syscall4(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, &abs_req, &rem);
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &off, 0);
	vt_result("absolute_cpu_clock_sleep_interrupted_writes_nothing", r == -EINTR && rem.tv_sec == 77,
		  "ret %ld rem %ld", r, rem.tv_sec);

	// Stopped and continued (no handler): the call restarts and still
	// sleeps to its first deadline.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct timespec q = {0, 400 * MSEC}, left;
		long s0 = now(CLOCK_MONOTONIC);
		long ret = vt_syscall2(__NR_nanosleep, &q, &left);
		long s1 = now(CLOCK_MONOTONIC);
		vt_syscall1(__NR_exit, (ret == 0 && s1 - s0 >= 400 * MSEC) ? 0 : 1);
	}
	sleep_ns(50 * MSEC);
	vt_syscall2(__NR_kill, pid, SIGSTOP);
	sleep_ns(50 * MSEC);
	vt_syscall2(__NR_kill, pid, SIGCONT);
	int status = -1;
	wait_child(pid, &status);
	vt_result("stopped_sleep_restarts_to_its_deadline", status == 0, "child status %x", status);
}

static void posix_timers(void)
{
	static const int clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID,
				     CLOCK_THREAD_CPUTIME_ID};
	handle(SIGUSR1);
	for (unsigned i = 0; i < 4; i++) {
		int clock = clocks[i], id = -1;
		struct sigevent ev;
		for (unsigned b = 0; b < sizeof(ev); b++)
			((char *)&ev)[b] = 0;
		ev.sigev_notify = SIGEV_SIGNAL;
		ev.sigev_signo = SIGUSR1;
		ev.sigev_value.sival_int = 4242 + (int)i;
		long r = vt_syscall3(__NR_timer_create, clock, &ev, &id);
		hits[SIGUSR1] = 0;
		struct itimerspec its = {{0, 0}, {0, 20 * MSEC}}, cur;
		long s = vt_syscall4(__NR_timer_settime, id, 0, &its, 0);
		long g = vt_syscall2(__NR_timer_gettime, id, &cur);
		int armed = g == 0 && cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 &&
			    cur.it_value.tv_nsec <= 20 * MSEC;
		int got = clock >= CLOCK_PROCESS_CPUTIME_ID ? spin_until_hit(SIGUSR1, 1) : wait_hit(SIGUSR1, 1);
		vt_printf("vt: timer on clock %d: create %ld set %ld armed %d got %d code %d value %d tid %d\n", clock,
			  r, s, armed, got, last_code, last_value, last_tid);
		vt_result(clock == 0   ? "timer_realtime_signals"
			  : clock == 1 ? "timer_monotonic_signals"
			  : clock == 2 ? "timer_process_cpu_signals"
				       : "timer_thread_cpu_signals",
			  r == 0 && s == 0 && armed && got && last_code == -2 && last_value == 4242 + (int)i &&
				  last_tid == id,
			  "clock %d", clock);
		vt_expect_ret("timer_delete", vt_syscall1(__NR_timer_delete, id), 0);
		vt_expect_ret("deleted_timer_is_einval", vt_syscall2(__NR_timer_gettime, id, &cur), -EINVAL);
	}

	// Clocks without timers, unknown clocks, and signals a timer may not use.
	int id;
	vt_expect_ret("timer_on_raw_clock_unsupported", vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC_RAW, 0, &id),
		      -EOPNOTSUPP);
	vt_expect_ret("timer_on_coarse_clock_unsupported",
		      vt_syscall3(__NR_timer_create, CLOCK_REALTIME_COARSE, 0, &id), -EOPNOTSUPP);
	vt_expect_ret("timer_on_clock_7_einval", vt_syscall3(__NR_timer_create, 7, 0, &id), -EINVAL);
	struct sigevent bad = {{0}, SIGKILL, SIGEV_SIGNAL, {{0}}};
	vt_expect_ret("timer_with_sigkill_einval", vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &bad, &id), -EINVAL);
	bad.sigev_signo = SIGALRM;
	vt_expect_ret("timer_with_sigalrm_event_einval", vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &bad, &id),
		      -EINVAL);
	vt_expect_ret("timer_on_coarse_monotonic_unsupported",
		      vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC_COARSE, 0, &id), -EOPNOTSUPP);
	static const struct {
		int signo;
		long ret;
	} signals[] = {{SIGSEGV, -EINVAL}, {SIGSTOP, -EINVAL}, {SIGSYS, -EINVAL}, {0, -EINVAL}, {65, -EINVAL},
		       {SIGCHLD, 0},       {34, 0},           {64, 0}};
	for (unsigned i = 0; i < sizeof(signals) / sizeof(signals[0]); i++) {
		struct sigevent e = {{0}, signals[i].signo, SIGEV_SIGNAL, {{0}}};
		long c = vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &e, &id);
		if (c != signals[i].ret)
			vt_printf("vt: timer with signal %d: %ld\n", signals[i].signo, c);
		vt_result("timer_signal_checked", c == signals[i].ret, "signal %d ret %ld", signals[i].signo, c);
		if (c == 0)
			vt_syscall1(__NR_timer_delete, id);
	}
	struct sigevent none = {{0}, 0, SIGEV_NONE, {{0}}};
	long r = vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &none, &id);
	struct itimerspec its = {{0, 0}, {0, 30 * MSEC}}, cur, old;
	vt_syscall4(__NR_timer_settime, id, 0, &its, 0);
	vt_syscall2(__NR_timer_gettime, id, &cur);
	int counting = cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0;
	sleep_ns(40 * MSEC);
	vt_syscall2(__NR_timer_gettime, id, &cur);
	vt_result("sigev_none_timer_counts_down_to_zero",
		  r == 0 && counting && cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0, "ret %ld value %ld", r,
		  cur.it_value.tv_nsec);
	// Disarmed, it has nothing left, whatever it was set to before.
	struct itimerspec far = {{0, 0}, {10, 0}}, off = {{0, 0}, {0, 0}};
	vt_syscall4(__NR_timer_settime, id, 0, &far, 0);
	vt_syscall4(__NR_timer_settime, id, 0, &off, 0);
	cur.it_value.tv_sec = 77;
	long g = vt_syscall2(__NR_timer_gettime, id, &cur);
	vt_result("disarmed_sigev_none_timer_reads_zero", g == 0 && ns_of(cur.it_value) == 0, "ret %ld value %ld s",
		  g, cur.it_value.tv_sec);
	struct itimerspec bad_its = {{0, 0}, {0, NSEC}};
	vt_expect_ret("timer_settime_bad_value_einval", vt_syscall4(__NR_timer_settime, id, 0, &bad_its, 0), -EINVAL);
	vt_syscall1(__NR_timer_delete, id);

	// The default event: SIGALRM with the timer id as value.
	handle(SIGALRM);
	hits[SIGALRM] = 0;
	r = vt_syscall3(__NR_timer_create, CLOCK_REALTIME, 0, &id);
	struct itimerspec shot = {{0, 0}, {0, 5 * MSEC}};
	vt_syscall4(__NR_timer_settime, id, 0, &shot, 0);
	vt_result("default_event_is_sigalrm_with_id", r == 0 && wait_hit(SIGALRM, 1) && last_value == id, "value %d id %d",
		  last_value, id);
	vt_syscall1(__NR_timer_delete, id);

	// Overruns: a 1 ms periodic timer whose signal stays blocked 50 ms.
	struct sigevent ev = {{0}, SIGUSR1, SIGEV_SIGNAL, {{0}}};
	ev.sigev_value.sival_int = 7;
	vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &ev, &id);
	mask(SIG_BLOCK, SIGUSR1);
	hits[SIGUSR1] = 0;
	struct itimerspec periodic = {{0, MSEC}, {0, MSEC}};
	vt_syscall4(__NR_timer_settime, id, 0, &periodic, 0);
	sleep_ns(50 * MSEC);
	// Taken while still blocked, so the re-armed timer's next signal
	// stays queued and the count is stable.
	unsigned long set = 1UL << (SIGUSR1 - 1);
	siginfo_t si;
	struct timespec no_wait = {0, 0};
	long sig = vt_syscall4(__NR_rt_sigtimedwait, &set, &si, &no_wait, 8);
	long over = vt_syscall1(__NR_timer_getoverrun, id);
	vt_result("periodic_timer_counts_overruns", sig == SIGUSR1 && over >= 40 && si.si_overrun == over,
		  "sig %ld overrun %ld si_overrun %d", sig, over, si.si_overrun);
	mask(SIG_UNBLOCK, SIGUSR1);
	// The old value is the previous setting's interval.
	struct itimerspec stop = {{0, 0}, {0, 0}};
	vt_syscall4(__NR_timer_settime, id, 0, &stop, &old);
	vt_result("settime_reports_old_interval", old.it_interval.tv_sec == 0 && old.it_interval.tv_nsec == MSEC,
		  "old interval %ld", old.it_interval.tv_nsec);
	vt_syscall1(__NR_timer_delete, id);

	// A one-shot that fired is disarmed, even while its signal is pending.
	vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &ev, &id);
	mask(SIG_BLOCK, SIGUSR1);
	struct itimerspec once = {{0, 0}, {0, 5 * MSEC}};
	vt_syscall4(__NR_timer_settime, id, 0, &once, 0);
	sleep_ns(30 * MSEC);
	vt_syscall2(__NR_timer_gettime, id, &cur);
	vt_result("fired_one_shot_reads_disarmed", cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0,
		  "value %ld", cur.it_value.tv_nsec);
	mask(SIG_UNBLOCK, SIGUSR1);
	vt_syscall1(__NR_timer_delete, id);

	// An ignored signal: the timer re-arms itself (no faster than each
	// tick) and still counts every 100 us interval; the first signal
	// taken once it is no longer ignored reports them all.
	struct k_sigaction ign = {SIG_IGN, SA_RESTORER, vt_restorer, 0};
	vt_syscall4(__NR_rt_sigaction, SIGUSR1, &ign, 0, 8);
	vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &ev, &id);
	struct itimerspec fast = {{0, 100000}, {0, 100000}};
	vt_syscall4(__NR_timer_settime, id, 0, &fast, 0);
	sleep_ns(50 * MSEC);
	mask(SIG_BLOCK, SIGUSR1);
	handle(SIGUSR1);
	struct timespec a_second = {1, 0};
	sig = vt_syscall4(__NR_rt_sigtimedwait, &set, &si, &a_second, 8);
	over = vt_syscall1(__NR_timer_getoverrun, id);
	vt_syscall1(__NR_timer_delete, id);
	mask(SIG_UNBLOCK, SIGUSR1);
	vt_result("ignored_signal_timer_counts_every_interval", sig == SIGUSR1 && over >= 400 && si.si_overrun == over,
		  "sig %ld overrun %ld si_overrun %d", sig, over, si.si_overrun);

	// Overruns stop at INT_MAX: a 1 ns periodic timer first due one second
	// after the epoch has missed some 10^18 expiries when its signal is
	// taken, far more than an int counts.
	siginfo_t later;
	vt_syscall3(__NR_timer_create, CLOCK_REALTIME, &ev, &id);
	mask(SIG_BLOCK, SIGUSR1);
	struct itimerspec ancient = {{0, 1}, {1, 0}};
	long set_abs = vt_syscall4(__NR_timer_settime, id, TIMER_ABSTIME, &ancient, 0);
	struct timespec five_seconds = {5, 0};
	sig = vt_syscall4(__NR_rt_sigtimedwait, &set, &si, &five_seconds, 8);
	over = vt_syscall1(__NR_timer_getoverrun, id);
	vt_syscall1(__NR_timer_delete, id);
	vt_syscall4(__NR_rt_sigtimedwait, &set, &later, &no_wait, 8);	/* the re-armed timer's */
	mask(SIG_UNBLOCK, SIGUSR1);
	vt_result("overruns_stop_at_int_max",
		  set_abs == 0 && sig == SIGUSR1 && over == 0x7fffffff && si.si_overrun == 0x7fffffff,
		  "set %ld sig %ld overrun %ld si_overrun %d", set_abs, sig, over, si.si_overrun);

	// The real-time clock set back an hour between the expiry of an
	// absolute timer and the delivery: no later expiry has passed, so
	// nothing overran.
	vt_syscall3(__NR_timer_create, CLOCK_REALTIME, &ev, &id);
	mask(SIG_BLOCK, SIGUSR1);
	struct itimerspec each_second = {{1, 0}, ts_of(now(CLOCK_REALTIME) + 5 * MSEC)};
	vt_syscall4(__NR_timer_settime, id, TIMER_ABSTIME, &each_second, 0);
	// Until it fired: the emulator's timers come late under load.
	unsigned long pending = 0;
	for (int i = 0; i < 500 && !(pending & set); i++) {
		sleep_ns(10 * MSEC);
		vt_syscall2(__NR_rt_sigpending, &pending, 8);
	}
	struct timespec wall;
	vt_syscall2(__NR_clock_gettime, CLOCK_REALTIME, &wall);
	wall.tv_sec -= 3600;
	long back = vt_syscall2(__NR_clock_settime, CLOCK_REALTIME, &wall);
	sig = vt_syscall4(__NR_rt_sigtimedwait, &set, &si, &no_wait, 8);
	over = vt_syscall1(__NR_timer_getoverrun, id);
	vt_syscall2(__NR_clock_gettime, CLOCK_REALTIME, &wall);
	wall.tv_sec += 3600;
	vt_syscall2(__NR_clock_settime, CLOCK_REALTIME, &wall);
	vt_syscall1(__NR_timer_delete, id);
	vt_syscall4(__NR_rt_sigtimedwait, &set, &later, &no_wait, 8);
	mask(SIG_UNBLOCK, SIGUSR1);
	vt_result("clock_set_back_before_delivery_no_overrun",
		  back == 0 && sig == SIGUSR1 && over == 0 && si.si_overrun == 0,
		  "set back %ld sig %ld overrun %ld si_overrun %d", back, sig, over, si.si_overrun);

	// Timer ids are system-wide: another process's id is not ours to use.
	vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &none, &id);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		struct itimerspec c;
		int bad = vt_syscall2(__NR_timer_gettime, id, &c) != -EINVAL ||
			  vt_syscall4(__NR_timer_settime, id, 0, &far, 0) != -EINVAL ||
			  vt_syscall1(__NR_timer_getoverrun, id) != -EINVAL ||
			  vt_syscall1(__NR_timer_delete, id) != -EINVAL;
		vt_syscall1(__NR_exit, bad);
	}
	// A thread-directed signal names a thread of this process, and only
	// with SIGEV_SIGNAL.
	long self = vt_syscall0(__NR_gettid);
	static const struct {
		int notify;
		int pick;	/* 0 this thread, 1 the child, 2 nobody */
		long ret;
	} targets[] = {{SIGEV_SIGNAL | SIGEV_THREAD_ID, 0, 0},
		       {SIGEV_NONE | SIGEV_THREAD_ID, 0, -EINVAL},
		       {SIGEV_SIGNAL | SIGEV_THREAD_ID, 1, -EINVAL},
		       {SIGEV_SIGNAL | SIGEV_THREAD_ID, 2, -EINVAL}};
	for (unsigned i = 0; i < sizeof(targets) / sizeof(targets[0]); i++) {
		struct sigevent e = {{0}, SIGUSR1, targets[i].notify, {{0}}};
		e.sigev_notify_thread_id = targets[i].pick == 0 ? (int)self : targets[i].pick == 1 ? (int)pid : 999999;
		int tid_timer;
		long c = vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &e, &tid_timer);
		vt_result("thread_directed_timer_checked", c == targets[i].ret, "notify %d target %d ret %ld",
			  targets[i].notify, targets[i].pick, c);
		if (c == 0)
			vt_syscall1(__NR_timer_delete, tid_timer);
	}
	int status = -1;
	wait_child(pid, &status);
	vt_result("other_process_timer_id_einval", status == 0 && vt_syscall2(__NR_timer_gettime, id, &cur) == 0,
		  "child status %x", status);
	vt_syscall1(__NR_timer_delete, id);
	vt_expect_ret("timer_delete_unknown_einval", vt_syscall1(__NR_timer_delete, 12345), -EINVAL);

	// Each timer holds a signal entry counted against RLIMIT_SIGPENDING:
	// past it timer_create fails with EAGAIN and leaves nothing behind, and
	// a deleted timer gives its entry back.
	long limited = vt_syscall0(__NR_fork);
	if (limited == 0) {
		struct vt_rlimit lim = {8, 8};
		int ids[16], n = 0, again = -1;
		long c = vt_syscall2(__NR_setrlimit, RLIMIT_SIGPENDING, &lim);
		while (c == 0 && n < 16 && (c = vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &none, &ids[n])) == 0)
			n++;
		if (n > 0 && vt_syscall1(__NR_timer_delete, ids[n - 1]) == 0)
			again = (int)vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &none, &ids[n - 1]);
		vt_syscall1(__NR_exit, c == -EAGAIN && n >= 1 && n <= 8 && again == 0 ? 0 : 1);
	}
	status = -1;
	wait_child(limited, &status);
	vt_result("timers_bounded_by_sigpending_limit", status == 0, "child status %x", status);

	// A negative id is never handed out, whatever its low bits say.
	vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &none, &id);
	int alias = id | (int)0x80000000;
	long ga = vt_syscall2(__NR_timer_gettime, alias, &cur), da = vt_syscall1(__NR_timer_delete, alias);
	long own = vt_syscall1(__NR_timer_delete, id);
	vt_result("negative_timer_id_einval", ga == -EINVAL && da == -EINVAL && own == 0, "gettime %ld delete %ld own %ld",
		  ga, da, own);
}

// Starts a thread of this process on its own stack: it runs fn, which may
// make only raw calls (no C-library state), then exits alone.
static long start_thread(void *stack_top, void (*fn)(void))
{
	long ret;
	register long r10 __asm__("r10") = 0;
	register long r8 __asm__("r8") = 0;
	register void (*r9)(void) __asm__("r9") = fn;
	__asm__ volatile("syscall\n\t"
			 "test %%rax, %%rax\n\t"
			 "jnz 1f\n\t"
			 "xor %%ebp, %%ebp\n\t"
			 "call *%%r9\n\t"
			 "mov %[nr_exit], %%eax\n\t"
			 "xor %%edi, %%edi\n\t"
			 "syscall\n\t"
			 "hlt\n"
			 "1:"
			 : "=a"(ret)
			 : "a"((long)__NR_clone), "D"((long)(CLONE_VM | CLONE_SIGHAND | CLONE_THREAD)),
			   "S"(stack_top), "d"(0L), "r"(r10), "r"(r8), "r"(r9), [nr_exit] "i"(__NR_exit)
			 : "rcx", "r11", "memory");
	return ret;
}

static int gate[2];
static void wait_at_gate(void)
{
	char c;
	vt_syscall3(__NR_read, gate[0], &c, 1);
}

// A timer on a thread's CPU clock outlives the thread: once the thread is
// reaped (the process living on), setting it finds the clock gone, and
// reading or deleting it still works, whichever comes first.
static void thread_clock_timer_outlives_thread(void)
{
	static char stack[16384] __attribute__((aligned(16)));
	vt_syscall1(__NR_pipe, gate);
	long tid = start_thread(stack + sizeof(stack), wait_at_gate);
	int set_first = -1, delete_first = -1;
	struct sigevent ev = {{0}, SIGUSR1, SIGEV_SIGNAL, {{0}}};
	long c1 = vt_syscall3(__NR_timer_create, MAKE_THREAD_CPUCLOCK(tid, 2), &ev, &set_first);
	long c2 = vt_syscall3(__NR_timer_create, MAKE_THREAD_CPUCLOCK(tid, 2), &ev, &delete_first);
	struct itimerspec far = {{0, 0}, {100, 0}}, cur = {{1, 1}, {1, 1}};
	long s1 = vt_syscall4(__NR_timer_settime, set_first, 0, &far, 0);
	long s2 = vt_syscall4(__NR_timer_settime, delete_first, 0, &far, 0);
	vt_syscall3(__NR_write, gate[1], "x", 1);
	long pid = vt_syscall0(__NR_getpid), gone = 0;
	for (int i = 0; i < 5000 && gone != -ESRCH; i++) {
		gone = vt_syscall3(__NR_tgkill, pid, tid, 0);
		if (gone != -ESRCH)
			sleep_ns(MSEC);
	}
	vt_result("thread_clock_timers_armed", tid > 0 && c1 == 0 && c2 == 0 && s1 == 0 && s2 == 0 && gone == -ESRCH,
		  "tid %ld create %ld %ld set %ld %ld reaped %ld", tid, c1, c2, s1, s2, gone);
	vt_expect_ret("reaped_thread_timer_set_esrch", vt_syscall4(__NR_timer_settime, set_first, 0, &far, 0), -ESRCH);
	// What the thread's exit left of it: 100 s less the little CPU time the
	// thread ran after the setting.
	long g = vt_syscall2(__NR_timer_gettime, set_first, &cur), left = ns_of(cur.it_value);
	vt_result("reaped_thread_timer_reads_what_was_left", g == 0 && left > 99 * NSEC && left <= 100 * NSEC,
		  "ret %ld left %ld ns", g, left);
	vt_expect_ret("reaped_thread_timer_delete", vt_syscall1(__NR_timer_delete, delete_first), 0);
	vt_expect_ret("reaped_thread_timer_delete_after_set", vt_syscall1(__NR_timer_delete, set_first), 0);
	vt_syscall1(__NR_close, gate[0]);
	vt_syscall1(__NR_close, gate[1]);
}

static void interval_timers(void)
{
	handle(SIGALRM);
	handle(SIGVTALRM);
	handle(SIGPROF);

	hits[SIGALRM] = 0;
	struct itimerval real = {{0, 20000}, {0, 20000}}, cur;
	long t0 = now(CLOCK_MONOTONIC);
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &real, 0);
	int got = wait_hit(SIGALRM, 3);
	long t1 = now(CLOCK_MONOTONIC);
	vt_syscall3(__NR_getitimer, ITIMER_REAL, &cur, 0);
	vt_result("itimer_real_periodic", got && t1 - t0 >= 60 * MSEC && cur.it_interval.tv_usec == 20000,
		  "hits %d elapsed %ld", hits[SIGALRM], t1 - t0);
	vt_syscall3(__NR_setitimer, ITIMER_REAL, 0, 0);	/* a null value disarms */
	vt_syscall3(__NR_getitimer, ITIMER_REAL, &cur, 0);
	vt_result("null_setitimer_disarms", cur.it_value.tv_sec == 0 && cur.it_value.tv_usec == 0, "%ld",
		  cur.it_value.tv_usec);

	hits[SIGVTALRM] = 0;
	struct itimerval virt = {{0, 0}, {0, 30000}};
	long c0 = now(CLOCK_PROCESS_CPUTIME_ID);
	vt_syscall3(__NR_setitimer, ITIMER_VIRTUAL, &virt, 0);
	vt_syscall3(__NR_getitimer, ITIMER_VIRTUAL, &cur, 0);
	int armed = cur.it_value.tv_usec > 0;
	got = spin_until_hit(SIGVTALRM, 1);
	long c1 = now(CLOCK_PROCESS_CPUTIME_ID);
	vt_result("itimer_virtual_counts_user_time", armed && got && c1 - c0 >= 29 * MSEC, "armed %d got %d cpu %ld",
		  armed, got, c1 - c0);

	hits[SIGPROF] = 0;
	struct itimerval prof = {{0, 10000}, {0, 10000}};
	c0 = now(CLOCK_PROCESS_CPUTIME_ID);
	vt_syscall3(__NR_setitimer, ITIMER_PROF, &prof, 0);
	got = spin_until_hit(SIGPROF, 3);
	c1 = now(CLOCK_PROCESS_CPUTIME_ID);
	struct itimerval off = {{0, 0}, {0, 0}}, old;
	vt_syscall3(__NR_setitimer, ITIMER_PROF, &off, &old);
	// The interval comes back in whole 999,848 ns jiffies: 11 of them.
	vt_result("itimer_prof_periodic", got && c1 - c0 >= 29 * MSEC && old.it_interval.tv_usec == 10998,
		  "got %d cpu %ld old interval %ld", got, c1 - c0, old.it_interval.tv_usec);

	struct itimerval bad = {{0, 0}, {0, 1000000}};
	vt_expect_ret("setitimer_usec_1e6_einval", vt_syscall3(__NR_setitimer, ITIMER_REAL, &bad, 0), -EINVAL);
	vt_expect_ret("getitimer_null_efault", vt_syscall2(__NR_getitimer, ITIMER_REAL, 0), -EFAULT);
	vt_expect_ret("getitimer_kind_3_einval", vt_syscall2(__NR_getitimer, 3, &cur), -EINVAL);

	// alarm: seconds left, and a pending alarm never reads 0.
	vt_expect_ret("alarm_none_pending", vt_syscall1(__NR_alarm, 100), 0);
	sleep_ns(600 * MSEC);
	long left = vt_syscall1(__NR_alarm, 0);
	vt_result("alarm_returns_seconds_left", left > 0 && left <= 99, "left %ld", left);
	hits[SIGALRM] = 0;
	struct itimerval soon = {{0, 0}, {0, 300000}};
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &soon, 0);
	left = vt_syscall1(__NR_alarm, 0);
	vt_result("alarm_with_only_microseconds_left_says_1", left == 1 || hits[SIGALRM] == 1, "left %ld", left);
}

// A child that spins under a limit, reporting each SIGXCPU through a pipe,
// must see one SIGXCPU at the soft limit (which then moves a second up,
// beyond the hard one) and SIGKILL at the hard one. A real-time child has
// no CPU timers and never sleeps; it gives up after WALL seconds.
static void spin_under_limit(const char *name, int resource, struct vt_rlimit lim, int fifo, long wall)
{
	int fds[2];
	vt_syscall1(__NR_pipe, fds);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		handle(SIGXCPU);
		struct sched_param sp = {.sched_priority = 1};
		if (vt_syscall2(__NR_setrlimit, resource, &lim) ||
		    (fifo && vt_syscall3(__NR_sched_setscheduler, 0, SCHED_FIFO, &sp)))
			vt_syscall1(__NR_exit, 2);
		int reported = 0;
		volatile unsigned long x = 0;
		for (long end = now(CLOCK_MONOTONIC) + wall * NSEC; !wall || now(CLOCK_MONOTONIC) < end;) {
			for (int i = 0; i < 100000; i++)
				x += i;
			if (hits[SIGXCPU] > reported) {
				reported = hits[SIGXCPU];
				char c = 'x';
				vt_syscall3(__NR_write, fds[1], &c, 1);
			}
		}
		vt_syscall1(__NR_exit, 3);
	}
	vt_syscall1(__NR_close, fds[1]);
	int status = -1;
	wait_child(pid, &status);
	char buf[16];
	long n = vt_syscall3(__NR_read, fds[0], buf, sizeof(buf));
	vt_syscall1(__NR_close, fds[0]);
	vt_result(name, n == 1 && (status & 0x7f) == SIGKILL, "sigxcpu %ld status %x", n, status);
}

static void cpu_limit(void)
{
	spin_under_limit("rlimit_cpu_sigxcpu_then_sigkill_at_hard_limit", RLIMIT_CPU, (struct vt_rlimit){1, 2}, 0, 0);
}

static void rt_time_limit(void)
{
	spin_under_limit("rlimit_rttime_sigxcpu_then_sigkill_at_hard_limit", RLIMIT_RTTIME,
			 (struct vt_rlimit){50000, 200000}, 1, 3);
}

static void setting_the_time(void)
{
	struct timeval tv;
	struct timezone tz = {-1, -1};
	vt_expect_ret("gettimeofday", vt_syscall2(__NR_gettimeofday, &tv, &tz), 0);
	vt_result("time_zone_starts_zero", tz.tz_minuteswest == 0 && tz.tz_dsttime == 0, "%d", tz.tz_minuteswest);
	long secs = vt_syscall1(__NR_time, 0);
	vt_result("time_matches_gettimeofday", secs >= tv.tv_sec && secs - tv.tv_sec < 100, "%ld %ld", secs, tv.tv_sec);
	vt_expect_ret("time_bad_pointer_efault", vt_syscall1(__NR_time, BAD_PTR), -EFAULT);
	vt_expect_ret("gettimeofday_bad_pointer_efault", vt_syscall2(__NR_gettimeofday, BAD_PTR, 0), -EFAULT);

	// Setting the wall clock moves CLOCK_REALTIME and nothing else.
	long m0 = now(CLOCK_MONOTONIC), r0 = now(CLOCK_REALTIME);
	struct timeval later = {r0 / NSEC + 100000, 0};
	long ret = vt_syscall2(__NR_settimeofday, &later, 0);
	long m1 = now(CLOCK_MONOTONIC), r1 = now(CLOCK_REALTIME);
	vt_result("settimeofday_moves_realtime_only",
		  ret == 0 && r1 - r0 >= 99999 * NSEC && m1 >= m0 && m1 - m0 < 50000 * NSEC, "ret %ld real +%ld mono +%ld",
		  ret, r1 - r0, m1 - m0);
	struct timespec back = ts_of(r0 + (m1 - m0));
	vt_expect_ret("clock_settime_realtime", vt_syscall2(__NR_clock_settime, CLOCK_REALTIME, &back), 0);
	vt_expect_ret("clock_settime_monotonic_einval", vt_syscall2(__NR_clock_settime, CLOCK_MONOTONIC, &back),
		      -EINVAL);
	vt_expect_ret("clock_settime_cpu_clock_eperm",
		      vt_syscall2(__NR_clock_settime, MAKE_PROCESS_CPUCLOCK(0, 2), &back), -EPERM);
	vt_expect_ret("clock_settime_process_clock_einval",
		      vt_syscall2(__NR_clock_settime, CLOCK_PROCESS_CPUTIME_ID, &back), -EINVAL);
	struct timeval bad = {r0 / NSEC, 1000000};
	vt_expect_ret("settimeofday_usec_1e6_einval", vt_syscall2(__NR_settimeofday, &bad, 0), -EINVAL);
	// Microseconds whose nanoseconds wrap to 384 are no valid time either.
	struct timeval wrap = {r0 / NSEC, 18446744073709552L};
	vt_expect_ret("settimeofday_wrapping_usec_einval", vt_syscall2(__NR_settimeofday, &wrap, 0), -EINVAL);
	vt_expect_ret("settimeofday_nothing_given", vt_syscall2(__NR_settimeofday, 0, 0), 0);

	// The first time zone alone turns a local-time clock into UTC once.
	m0 = now(CLOCK_MONOTONIC);
	r0 = now(CLOCK_REALTIME);
	struct timezone west = {60, 0};
	vt_syscall2(__NR_settimeofday, 0, &west);
	m1 = now(CLOCK_MONOTONIC);
	r1 = now(CLOCK_REALTIME);
	long warp = (r1 - r0) - (m1 - m0);
	vt_syscall2(__NR_settimeofday, 0, &west);
	long m2 = now(CLOCK_MONOTONIC), r2 = now(CLOCK_REALTIME);
	long warp2 = (r2 - r1) - (m2 - m1);
	vt_syscall2(__NR_gettimeofday, 0, &tz);
	vt_result("first_time_zone_warps_the_clock_once",
		  warp > 3599 * NSEC && warp < 3601 * NSEC && warp2 < NSEC && warp2 > -NSEC && tz.tz_minuteswest == 60,
		  "warp %ld then %ld", warp, warp2);

	// Resolutions: the raw clock is read as finely as the monotonic one.
	struct timespec res, raw = {-1, -1};
	vt_syscall2(__NR_clock_getres, CLOCK_MONOTONIC, &res);
	vt_syscall2(__NR_clock_getres, CLOCK_MONOTONIC_RAW, &raw);
	long coarse = -1;
	struct timespec cres;
	vt_syscall2(__NR_clock_getres, CLOCK_MONOTONIC_COARSE, &cres);
	coarse = cres.tv_nsec;
	vt_result("clock_resolutions",
		  (res.tv_nsec == 999848 || res.tv_nsec == 1) && coarse == 999848 && raw.tv_sec == 0 &&
			  raw.tv_nsec == res.tv_nsec,
		  "mono %ld raw %ld s %ld ns coarse %ld", res.tv_nsec, raw.tv_sec, raw.tv_nsec, coarse);
	vt_expect_ret("clock_getres_null_result", vt_syscall2(__NR_clock_getres, CLOCK_REALTIME, 0), 0);
	vt_expect_ret("clock_gettime_bad_clock", vt_syscall2(__NR_clock_gettime, 16, &res), -EINVAL);
	vt_expect_ret("clock_gettime_bad_pointer", vt_syscall2(__NR_clock_gettime, CLOCK_REALTIME, BAD_PTR), -EFAULT);
	long raw0 = now(CLOCK_MONOTONIC_RAW), co0 = now(CLOCK_REALTIME_COARSE);
	vt_result("raw_and_coarse_clocks_read", raw0 > 0 && co0 > 0, "%ld %ld", raw0, co0);

	// adjtimex as root.
	struct timex tx;
	for (unsigned b = 0; b < sizeof(tx); b++)
		((char *)&tx)[b] = 0;
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 600L << 16;
	long st = vt_syscall1(__NR_adjtimex, &tx);
	vt_result("adjtimex_frequency_clamped", st >= 0 && tx.freq == 500L << 16, "ret %ld freq %ld", st, tx.freq);
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 0;
	vt_syscall1(__NR_adjtimex, &tx);
	tx.modes = ADJ_ADJTIME;
	vt_expect_ret("adjtimex_old_adjtime_without_offset_einval", vt_syscall1(__NR_adjtimex, &tx), -EINVAL);

	// Without the privilege: reading works, setting does not.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int fails = 0;
		vt_syscall1(__NR_setuid, 1000);
		struct timeval t = {1000, 0};
		if (vt_syscall2(__NR_settimeofday, &t, 0) != -EPERM)
			fails |= 1;
		struct timespec ts = {1000, 0};
		if (vt_syscall2(__NR_clock_settime, CLOCK_REALTIME, &ts) != -EPERM)
			fails |= 2;
		struct timex u;
		for (unsigned b = 0; b < sizeof(u); b++)
			((char *)&u)[b] = 0;
		if (vt_syscall1(__NR_adjtimex, &u) < 0)
			fails |= 4;
		u.modes = ADJ_OFFSET_SINGLESHOT;
		if (vt_syscall1(__NR_adjtimex, &u) != -EPERM)
			fails |= 8;
		u.modes = ADJ_OFFSET_SS_READ;
		if (vt_syscall1(__NR_adjtimex, &u) < 0)
			fails |= 16;
		u.modes = ADJ_FREQUENCY;
		if (vt_syscall1(__NR_adjtimex, &u) != -EPERM)
			fails |= 32;
		struct timezone z = {120, 0};
		if (vt_syscall2(__NR_settimeofday, 0, &z) != -EPERM)
			fails |= 64;
		vt_syscall1(__NR_exit, fails);
	}
	int status = -1;
	wait_child(pid, &status);
	vt_result("unprivileged_cannot_set_the_time", status == 0, "status %x", status);
	vt_syscall2(__NR_gettimeofday, 0, &tz);
	vt_result("refused_time_zone_unchanged", tz.tz_minuteswest == 60, "%d", tz.tz_minuteswest);
}

// Reaps the child within about 5 s, or kills it; its exit status or -1.
static int reap_within_5s(long pid)
{
	int status = -1;
	for (int i = 0; i < 500; i++) {
		if (vt_syscall4(__NR_wait4, pid, &status, 1 /* WNOHANG */, 0) == pid)
			return status;
		sleep_ns(10 * MSEC);
	}
	vt_syscall2(__NR_kill, pid, SIGKILL);
	wait_child(pid, &status);
	return -1;
}

// Setting the clock past an absolute real-time sleep's deadline ends the
// sleep; a relative sleep on that clock still takes its whole time.
static void sleeps_across_a_clock_set(void)
{
	long abs_pid = vt_syscall0(__NR_fork);
	if (abs_pid == 0) {
		struct timespec until = ts_of(now(CLOCK_REALTIME) + 60 * NSEC);
		long m0 = now(CLOCK_MONOTONIC);
		long r = vt_syscall4(__NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, &until, 0);
		vt_syscall1(__NR_exit, r == 0 && now(CLOCK_MONOTONIC) - m0 < 30 * NSEC ? 0 : 1);
	}
	long rel_pid = vt_syscall0(__NR_fork);
	if (rel_pid == 0) {
		struct timespec nap = {1, 0};
		long m0 = now(CLOCK_MONOTONIC);
		long r = vt_syscall4(__NR_clock_nanosleep, CLOCK_REALTIME, 0, &nap, 0);
		vt_syscall1(__NR_exit, r == 0 && now(CLOCK_MONOTONIC) - m0 >= NSEC ? 0 : 1);
	}
	sleep_ns(200 * MSEC);
	struct timespec ahead = ts_of(now(CLOCK_REALTIME) + 120 * NSEC);
	long set = vt_syscall2(__NR_clock_settime, CLOCK_REALTIME, &ahead);
	int abs_status = reap_within_5s(abs_pid), rel_status = reap_within_5s(rel_pid);
	struct timespec back = ts_of(now(CLOCK_REALTIME) - 120 * NSEC);
	long reset = vt_syscall2(__NR_clock_settime, CLOCK_REALTIME, &back);
	vt_result("absolute_realtime_sleep_ends_when_the_clock_passes_it", set == 0 && reset == 0 && abs_status == 0,
		  "set %ld reset %ld status %x", set, reset, abs_status);
	vt_result("relative_realtime_sleep_ignores_a_clock_set", rel_status == 0, "status %x", rel_status);
}

// The spinning thread's own clocks as it last read them, just before it ends.
static volatile long dead_thread_clock[3];

static void spin_30ms_of_thread_time(void)
{
	volatile unsigned long x = 0;
	for (long end = now(CLOCK_THREAD_CPUTIME_ID) + 30 * MSEC; now(CLOCK_THREAD_CPUTIME_ID) < end;)
		x++;
	dead_thread_clock[0] = now(MAKE_THREAD_CPUCLOCK(0, 0));
	dead_thread_clock[2] = now(MAKE_THREAD_CPUCLOCK(0, 2));
}

// The process's clocks keep what its exited threads used: at least what the
// thread's own clocks showed before it ended (its run time with the slice
// it was in when it reaped itself). User + system time counts ticks, which
// a host that holds the guest back can leave few of in 30 ms, so only the
// run time must also show the whole spin.
static void process_clocks_count_exited_threads(void)
{
	static char stack[16384] __attribute__((aligned(16)));
	static const struct {
		int kind;
		long least;
	} kinds[] = {{2, 30 * MSEC}, {0, 0}};	/* run time (ns), user + system (ticks) */
	long tid = start_thread(stack + sizeof(stack), spin_30ms_of_thread_time), pid = vt_syscall0(__NR_getpid);
	long gone = 0;
	for (int i = 0; i < 5000 && gone != -ESRCH; i++) {
		gone = vt_syscall3(__NR_tgkill, pid, tid, 0);
		if (gone != -ESRCH)
			sleep_ns(MSEC);
	}
	for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); i++) {
		// This thread first, so the difference is at most the dead one's.
		long mine = now(MAKE_THREAD_CPUCLOCK(0, kinds[i].kind));
		long all = now(MAKE_PROCESS_CPUCLOCK(0, kinds[i].kind));
		long dead = dead_thread_clock[kinds[i].kind];
		vt_result("process_clock_counts_exited_thread",
			  tid > 0 && gone == -ESRCH && dead >= kinds[i].least && all - mine >= dead,
			  "kind %d: process %ld thread %ld, the dead thread's last %ld", kinds[i].kind, all, mine, dead);
	}
}

static void cpu_clocks(void)
{
	process_clocks_count_exited_threads();
	long p = now(CLOCK_PROCESS_CPUTIME_ID), t = now(CLOCK_THREAD_CPUTIME_ID);
	struct timespec ts;
	long self = MAKE_PROCESS_CPUCLOCK(vt_syscall0(__NR_getpid), 2);
	vt_result("cpu_clocks_read", p > 0 && t > 0 && vt_syscall2(__NR_clock_gettime, self, &ts) == 0, "%ld %ld", p,
		  t);
	// Another process's thread clock is not ours to read.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		sleep_ns(200 * MSEC);
		vt_syscall1(__NR_exit, 0);
	}
	long other_thread = MAKE_THREAD_CPUCLOCK(pid, 2);
	long other_process = MAKE_PROCESS_CPUCLOCK(pid, 2);
	vt_expect_ret("other_process_thread_clock_einval", vt_syscall2(__NR_clock_gettime, other_thread, &ts), -EINVAL);
	vt_expect_ret("other_process_clock_readable", vt_syscall2(__NR_clock_gettime, other_process, &ts), 0);
	int status;
	wait_child(pid, &status);

	// A sleep on another process's CPU clock ends once that process has
	// used the time.
	pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		volatile unsigned long x = 0;
		for (long end = now(CLOCK_MONOTONIC) + 60 * NSEC; now(CLOCK_MONOTONIC) < end;)
			for (int i = 0; i < 100000; i++)
				x += i;
		vt_syscall1(__NR_exit, 0);
	}
	struct timespec nap = {0, 100 * MSEC}, used;
	long slept = vt_syscall4(__NR_clock_nanosleep, MAKE_PROCESS_CPUCLOCK(pid, 2), 0, &nap, 0);
	vt_syscall2(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(pid, 2), &used);
	vt_result("sleep_on_other_process_cpu_clock", slept == 0 && ns_of(used) >= 100 * MSEC, "ret %ld used %ld",
		  slept, ns_of(used));
	vt_syscall2(__NR_kill, pid, SIGKILL);
	wait_child(pid, &status);
	struct timespec res;
	vt_syscall2(__NR_clock_getres, CLOCK_PROCESS_CPUTIME_ID, &res);
	vt_result("sched_cpu_clock_resolution_1ns", res.tv_sec == 0 && res.tv_nsec == 1, "%ld", res.tv_nsec);
	vt_expect_ret("clock_id_kind_3_einval", vt_syscall2(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(0, 3), &ts),
		      -EINVAL);
}

// Timers and sleeps on CPU clocks: a SIGEV_NONE timer is counted down by
// sampling alone, a periodic one reports the interval it had, a relative
// sleep cut short by a handled signal writes what is left, and one stopped
// and continued restarts to the same deadline.
static void cpu_timers_and_sleeps(void)
{
	struct sigevent none = {{0}, 0, SIGEV_NONE, {{0}}};
	int id = -1;
	long r = vt_syscall3(__NR_timer_create, CLOCK_THREAD_CPUTIME_ID, &none, &id);
	struct itimerspec its = {{0, 0}, {0, 30 * MSEC}}, cur, old;
	long left[3];
	vt_syscall4(__NR_timer_settime, id, 0, &its, 0);
	volatile unsigned long x = 0;
	for (int i = 0; i < 3; i++) {
		vt_syscall2(__NR_timer_gettime, id, &cur);
		left[i] = ns_of(cur.it_value);
		for (long end = now(CLOCK_THREAD_CPUTIME_ID) + (i + 1) * 10 * MSEC; now(CLOCK_THREAD_CPUTIME_ID) < end;)
			x++;
	}
	vt_syscall2(__NR_timer_gettime, id, &cur);
	vt_result("sigev_none_cpu_timer_counts_down_to_zero",
		  r == 0 && left[0] > 20 * MSEC && left[1] < left[0] && left[2] < left[1] && ns_of(cur.it_value) == 0,
		  "create %ld left %ld %ld %ld then %ld", r, left[0], left[1], left[2], ns_of(cur.it_value));
	vt_syscall1(__NR_timer_delete, id);

	// 25 timers due at once: a tick fires at most 19 of one list, and
	// the rest must follow on the next.
	enum { MANY = 25, RTSIG = SIGRTMIN + 2 };
	int many[MANY];
	mask(SIG_BLOCK, RTSIG);
	struct sigevent rt = {{0}, RTSIG, SIGEV_SIGNAL, {{0}}};
	struct itimerspec due = {{0, 0}, ts_of(now(CLOCK_THREAD_CPUTIME_ID) + 20 * MSEC)};
	int made = 0;
	for (int i = 0; i < MANY; i++) {
		rt.sigev_value.sival_int = i;
		made += vt_syscall3(__NR_timer_create, CLOCK_THREAD_CPUTIME_ID, &rt, &many[i]) == 0 &&
			vt_syscall4(__NR_timer_settime, many[i], TIMER_ABSTIME, &due, 0) == 0;
	}
	for (long end = ns_of(due.it_value) + 20 * MSEC; now(CLOCK_THREAD_CPUTIME_ID) < end;)
		x++;
	unsigned long rtset = 1UL << (RTSIG - 1);
	siginfo_t si;
	struct timespec no_wait = {0, 0};
	int fired = 0;
	while (vt_syscall4(__NR_rt_sigtimedwait, &rtset, &si, &no_wait, 8) == RTSIG)
		fired++;
	for (int i = 0; i < MANY; i++)
		vt_syscall1(__NR_timer_delete, many[i]);
	mask(SIG_UNBLOCK, RTSIG);
	vt_result("many_due_cpu_timers_all_fire", made == MANY && fired == MANY, "made %d fired %d", made, fired);

	// A 1 ns periodic CPU timer whose signal stays blocked for over INT_MAX
	// ns of run time has missed more expiries than an int counts.
	struct sigevent ev1 = {{0}, SIGUSR1, SIGEV_SIGNAL, {{0}}};
	r = vt_syscall3(__NR_timer_create, CLOCK_THREAD_CPUTIME_ID, &ev1, &id);
	mask(SIG_BLOCK, SIGUSR1);
	struct itimerspec tiny = {{0, 1}, {0, 1}};
	long set_abs = vt_syscall4(__NR_timer_settime, id, TIMER_ABSTIME, &tiny, 0);
	for (long end = now(CLOCK_THREAD_CPUTIME_ID) + 2200 * MSEC; now(CLOCK_THREAD_CPUTIME_ID) < end;)
		x++;
	unsigned long u1set = 1UL << (SIGUSR1 - 1);
	long got = vt_syscall4(__NR_rt_sigtimedwait, &u1set, &si, &no_wait, 8);
	long over = vt_syscall1(__NR_timer_getoverrun, id);
	vt_syscall1(__NR_timer_delete, id);
	while (vt_syscall4(__NR_rt_sigtimedwait, &u1set, &si, &no_wait, 8) == SIGUSR1)
		;
	mask(SIG_UNBLOCK, SIGUSR1);
	vt_result("cpu_timer_overruns_stop_at_int_max",
		  r == 0 && set_abs == 0 && got == SIGUSR1 && over == 0x7fffffff, "create %ld set %ld sig %ld overrun %ld",
		  r, set_abs, got, over);

	handle(SIGUSR2);
	hits[SIGUSR2] = 0;
	struct sigevent ev = {{0}, SIGUSR2, SIGEV_SIGNAL, {{0}}};
	r = vt_syscall3(__NR_timer_create, CLOCK_PROCESS_CPUTIME_ID, &ev, &id);
	struct itimerspec every = {{0, 5 * MSEC}, {0, 5 * MSEC}}, stop = {{0, 0}, {0, 0}};
	vt_syscall4(__NR_timer_settime, id, 0, &every, 0);
	for (long end = now(CLOCK_PROCESS_CPUTIME_ID) + 40 * MSEC; now(CLOCK_PROCESS_CPUTIME_ID) < end;)
		x++;
	vt_syscall4(__NR_timer_settime, id, 0, &stop, &old);
	vt_result("periodic_cpu_timer_reports_old_interval",
		  r == 0 && hits[SIGUSR2] >= 3 && ns_of(old.it_interval) == 5 * MSEC, "signals %d old interval %ld",
		  hits[SIGUSR2], ns_of(old.it_interval));
	vt_syscall1(__NR_timer_delete, id);

	// An idle process's clock does not move: all of the second is left.
	long idle = vt_syscall0(__NR_fork);
	if (idle == 0) {
		sleep_ns(5 * NSEC);
		vt_syscall1(__NR_exit, 0);
	}
	handle(SIGALRM);
	struct itimerval alarm = {{0, 0}, {0, 100000}};
	vt_syscall3(__NR_setitimer, ITIMER_REAL, &alarm, 0);
	struct timespec req = {1, 0}, rem = {-1, -1};
	r = vt_syscall4(__NR_clock_nanosleep, MAKE_PROCESS_CPUCLOCK(idle, 2), 0, &req, &rem);
	vt_result("interrupted_cpu_clock_sleep_writes_time_left",
		  r == -EINTR && ns_of(rem) > 900 * MSEC && ns_of(rem) <= NSEC, "ret %ld rem %ld s %ld ns", r, rem.tv_sec,
		  rem.tv_nsec);
	vt_syscall2(__NR_kill, idle, SIGKILL);
	int status;
	wait_child(idle, &status);

	long spinner = vt_syscall0(__NR_fork);
	if (spinner == 0)
		for (;;)
			x++;
	long sleeper = vt_syscall0(__NR_fork);
	if (sleeper == 0) {
		struct timespec q = {0, 300 * MSEC}, used;
		long ret = vt_syscall4(__NR_clock_nanosleep, MAKE_PROCESS_CPUCLOCK(spinner, 2), 0, &q, 0);
		vt_syscall2(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(spinner, 2), &used);
		vt_syscall1(__NR_exit, ret == 0 && ns_of(used) >= 300 * MSEC ? 0 : 1);
	}
	sleep_ns(50 * MSEC);
	vt_syscall2(__NR_kill, sleeper, SIGSTOP);
	sleep_ns(50 * MSEC);
	vt_syscall2(__NR_kill, sleeper, SIGCONT);
	status = -1;
	wait_child(sleeper, &status);
	vt_result("stopped_cpu_clock_sleep_restarts_to_its_deadline", status == 0, "child status %x", status);
	vt_syscall2(__NR_kill, spinner, SIGKILL);
	wait_child(spinner, &status);
}

static int contains(const char *hay, long n, const char *needle)
{
	for (long i = 0; i < n; i++) {
		long j = 0;
		while (needle[j] && i + j < n && hay[i + j] == needle[j])
			j++;
		if (!needle[j])
			return 1;
	}
	return 0;
}

static char big[65536];

static void timer_files(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	long n = vt_read_file("/proc/timer_list", big, sizeof(big));
	vt_result("timer_list_shows_bases_and_devices",
		  n > 0 && contains(big, n, "Timer List Version: v0.5\n") && contains(big, n, "cpu: 0\n") &&
			  contains(big, n, "  .resolution: 1 nsecs\n") && contains(big, n, "Per CPU device: 0\n"),
		  "read %ld", n);

	vt_expect_ret("timer_stats_one_byte_einval", vt_write_file("/proc/timer_stats", "1"), -EINVAL);
	vt_expect_ret("timer_stats_bad_command_einval", vt_write_file("/proc/timer_stats", "2\n"), -EINVAL);
	vt_expect_ret("timer_stats_start", vt_write_file("/proc/timer_stats", "1\n"), 2);
	for (int i = 0; i < 5; i++)
		sleep_ns(2 * MSEC);
	vt_expect_ret("timer_stats_stop", vt_write_file("/proc/timer_stats", "0\n"), 2);
	vt_expect_ret("timer_stats_stop_again", vt_write_file("/proc/timer_stats", "0\n"), 2);
	n = vt_read_file("/proc/timer_stats", big, sizeof(big));
	vt_result("timer_stats_counts_expiries",
		  n > 0 && contains(big, n, "Timer Stats Version: v0.2\n") && contains(big, n, "Sample period: ") &&
			  contains(big, n, " init ") && contains(big, n, " total events"),
		  "read %ld", n);
}

// A source named in sysfs is the one timekeeping moves to, and the clocks
// run on across the move and back.
static void clock_source_switch(void)
{
	const char *cur = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
	char avail[256], was[64], name[64];
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	long n = vt_read_file("/sys/devices/system/clocksource/clocksource0/available_clocksource", avail,
			      sizeof(avail));
	vt_result("clocksource_hpet_available", n > 0 && contains(avail, n, "hpet "), "%s", avail);
	long w = vt_read_file(cur, was, sizeof(was));

	long m0 = now(CLOCK_MONOTONIC), r0 = now(CLOCK_REALTIME);
	vt_expect_ret("clocksource_override_hpet", vt_write_file(cur, "hpet\n"), 5);
	long m1 = now(CLOCK_MONOTONIC), r1 = now(CLOCK_REALTIME);
	n = vt_read_file(cur, name, sizeof(name));
	vt_result("clocksource_now_hpet", n == 5 && contains(name, n, "hpet\n"), "%s", name);
	sleep_ns(20 * MSEC);
	long m2 = now(CLOCK_MONOTONIC);
	vt_result("clocks_run_on_across_the_switch",
		  m1 >= m0 && m1 - m0 < NSEC && r1 >= r0 && r1 - r0 < NSEC && m2 - m1 >= 20 * MSEC,
		  "mono +%ld real +%ld then +%ld", m1 - m0, r1 - r0, m2 - m1);

	vt_expect_ret("clocksource_override_cleared", vt_write_file(cur, "\n"), 1);
	long m3 = now(CLOCK_MONOTONIC);
	n = vt_read_file(cur, name, sizeof(name));
	vt_result("clocksource_back_to_the_best", w > 0 && n == w && contains(name, n, was), "%s, was %s", name, was);
	vt_result("clocks_run_on_across_the_switch_back", m3 >= m2 && m3 - m2 < NSEC, "mono +%ld", m3 - m2);
}

int main(void)
{
	sleeps_are_never_early();
	interrupted_sleeps();
	posix_timers();
	thread_clock_timer_outlives_thread();
	interval_timers();
	cpu_clocks();
	cpu_timers_and_sleeps();
	setting_the_time();
	sleeps_across_a_clock_set();
	cpu_limit();
	rt_time_limit();
	timer_files();
	clock_source_switch();
	vt_end();
}
