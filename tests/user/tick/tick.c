// The tick on every processor, as /proc/timer_list shows it, and sleeps
// and timers running on each processor in turn. Two set-ups:
// - the default: every processor switches to high resolution (resolution
//   1 ns, its APIC timer in one-shot mode run by hrtimer_interrupt), the
//   broadcast device stands by in one-shot mode;
// - "nolapic_timer" on the command line: the APIC timers are placeholders,
//   so every processor stays periodic and is served by the broadcast
//   device, which must tick for all of them.
// Sleeps are checked from below only (never early) and timers for order:
// the emulator's interrupts come late under load.
#include "vorix/signal_abi.h"
#include "vorix/time_abi.h"
#include "vt.h"

#define NSEC 1000000000L
#define MSEC 1000000L
#define MAXCPU 8

static char buf[65536];

static long read_file(const char *path) { return vt_read_file(path, buf, sizeof(buf)); }

static int starts(const char *s, const char *p)
{
	while (*p)
		if (*s++ != *p++)
			return 0;
	return 1;
}

static int contains(const char *s, const char *p)
{
	for (; *s; s++)
		if (starts(s, p))
			return 1;
	return 0;
}

static long num(const char *s, int base)
{
	long v = 0;
	for (;; s++) {
		int d = *s >= '0' && *s <= '9' ? *s - '0' : base == 16 && *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
		if (d < 0)
			return v;
		v = v * base + d;
	}
}

static void copy_word(char *dst, const char *src, int n)
{
	int i = 0;
	while (i < n - 1 && src[i] && src[i] != '\n' && src[i] != ' ')
		dst[i] = src[i], i++;
	dst[i] = 0;
}

static int same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

struct tickdev {
	int seen, mode;
	char dev[32], handler[48];
};

static struct {
	int cpus, res1[MAXCPU], hres[MAXCPU];
	struct tickdev td[MAXCPU], bc;
	long bmask, omask;
} tl;

static int parse_timer_list(void)
{
	for (unsigned i = 0; i < sizeof(tl); i++)
		((char *)&tl)[i] = 0;
	if (read_file("/proc/timer_list") <= 0)
		return 0;
	int cpu = -1, mode = 0;
	struct tickdev *td = 0;
	for (char *l = buf; *l;) {
		if (starts(l, "cpu: ")) {
			cpu = (int)num(l + 5, 10);
			if (cpu >= MAXCPU)
				cpu = -1;
			else
				tl.cpus++;
		} else if (cpu >= 0 && starts(l, "  .resolution: 1 nsecs")) {
			tl.res1[cpu]++;
		} else if (cpu >= 0 && starts(l, "  .hres_active    : ")) {
			tl.hres[cpu] = (int)num(l + 20, 10);
		} else if (starts(l, "Tick Device: mode:     ")) {
			mode = (int)num(l + 23, 10);
			cpu = -1;
		} else if (starts(l, "Broadcast device")) {
			td = &tl.bc;
			td->seen = 1, td->mode = mode;
		} else if (starts(l, "Per CPU device: ")) {
			int c = (int)num(l + 16, 10);
			td = c < MAXCPU ? &tl.td[c] : 0;
			if (td)
				td->seen = 1, td->mode = mode;
		} else if (td && starts(l, "Clock Event Device: ")) {
			copy_word(td->dev, l + 20, sizeof(td->dev));
		} else if (td && starts(l, " event_handler:  ")) {
			copy_word(td->handler, l + 17, sizeof(td->handler));
		} else if (starts(l, "tick_broadcast_mask: ")) {
			tl.bmask = num(l + 21, 16);
		} else if (starts(l, "tick_broadcast_oneshot_mask: ")) {
			tl.omask = num(l + 29, 16);
		}
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return 1;
}

static long now_ns(void)
{
	struct timespec t;
	vt_syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, &t);
	return t.tv_sec * NSEC + t.tv_nsec;
}

static void sleep_ns(long ns)
{
	struct timespec t = {ns / NSEC, ns % NSEC};
	vt_syscall2(__NR_nanosleep, &t, 0);
}

static int run_on(int cpu)
{
	unsigned long m = 1UL << cpu;
	return vt_syscall3(__NR_sched_setaffinity, 0, sizeof(m), &m) == 0;
}

// Sum of a processor's accounted time in /proc/stat, in clock ticks.
static long cpu_time(int cpu)
{
	if (read_file("/proc/stat") <= 0)
		return -1;
	char want[8] = {'c', 'p', 'u', (char)('0' + cpu), ' ', 0};
	for (char *l = buf; *l;) {
		if (starts(l, want)) {
			long sum = 0;
			char *p = l + 5;
			while (*p && *p != '\n') {
				while (*p == ' ')
					p++;
				sum += num(p, 10);
				while (*p && *p != ' ' && *p != '\n')
					p++;
			}
			return sum;
		}
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return -1;
}

// Sleeps on one processor: relative ones of 1 ms, and an absolute one.
static void sleeps_on(int cpu)
{
	char name[64];
	long shortest = 1L << 60, early = 0;
	for (int i = 0; i < 20; i++) {
		long t0 = now_ns();
		sleep_ns(MSEC);
		long d = now_ns() - t0;
		if (d < MSEC)
			early++;
		if (d < shortest)
			shortest = d;
	}
	long target = now_ns() + 3 * MSEC / 2;
	struct timespec abs = {target / NSEC, target % NSEC};
	long r = vt_syscall4(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, &abs, 0);
	long woke = now_ns();
	vt_printf("vt: cpu %d: shortest 1 ms sleep %ld ns, absolute sleep woke %ld ns late\n", cpu, shortest,
		  woke - target);
	for (int i = 0; i < 64; i++)
		name[i] = 0;
	char *p = name;
	for (const char *s = "sleeps_never_early_on_cpu"; *s;)
		*p++ = *s++;
	*p = (char)('0' + cpu);
	vt_result(name, early == 0 && r == 0 && woke >= target, "%ld early, absolute ret %ld at %ld", early, r,
		  woke - target);
}

// Three POSIX timers armed out of order run in expiry order, none early.
// They share one real-time signal, whose queue keeps the order in which
// they fired; the value tells which one it was. Arming is slow under the
// emulator, so the first expiry is far enough ahead to be armed in time
// (and the round is repeated with more room if it was not).
static void timers_in_order_on(int cpu)
{
	static const long at_ms[3] = {30, 10, 20};
	int ids[3];
	unsigned long set = 1UL << (SIGRTMIN - 1);
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, &set, 0, 8);
	for (int i = 0; i < 3; i++) {
		struct sigevent ev;
		for (unsigned b = 0; b < sizeof(ev); b++)
			((char *)&ev)[b] = 0;
		ev.sigev_notify = SIGEV_SIGNAL;
		ev.sigev_signo = SIGRTMIN;
		ev.sigev_value.sival_int = i;
		ids[i] = -1;
		vt_syscall3(__NR_timer_create, CLOCK_MONOTONIC, &ev, &ids[i]);
	}
	int order[3] = {-1, -1, -1}, ok = 0, armed_in_time = 0;
	for (long room = 100 * MSEC; room <= 1600 * MSEC && !armed_in_time; room *= 2) {
		long base = now_ns() + room;
		for (int i = 0; i < 3; i++) {
			long at = base + at_ms[i] * MSEC;
			struct itimerspec its = {{0, 0}, {at / NSEC, at % NSEC}};
			vt_syscall4(__NR_timer_settime, ids[i], TIMER_ABSTIME, &its, 0);
		}
		armed_in_time = now_ns() < base + at_ms[1] * MSEC;
		ok = 1;
		for (int k = 0; k < 3; k++) {
			siginfo_t info;
			struct timespec limit = {10, 0};
			long sig = vt_syscall4(__NR_rt_sigtimedwait, &set, &info, &limit, 8);
			long t = now_ns();
			order[k] = sig == SIGRTMIN ? info.si_value.sival_int : -1;
			if (order[k] < 0 || order[k] > 2 || t < base + at_ms[order[k]] * MSEC)
				ok = 0;
		}
	}
	for (int i = 0; i < 3; i++)
		vt_syscall1(__NR_timer_delete, ids[i]);
	vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, &set, 0, 8);
	char name[] = "timers_in_expiry_order_on_cpuN";
	name[sizeof(name) - 2] = (char)('0' + cpu);
	vt_result(name, armed_in_time && ok && order[0] == 1 && order[1] == 2 && order[2] == 0,
		  "armed in time %d, order %d %d %d", armed_in_time, order[0], order[1], order[2]);
}

int main(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	unsigned long online = 0;
	vt_syscall3(__NR_sched_getaffinity, 0, sizeof(online), &online);
	int n = __builtin_popcountl(online);
	read_file("/proc/cmdline");
	int dummy = contains(buf, "nolapic_timer");
	vt_printf("vt: %d processors, %s\n", n, dummy ? "APIC timers off" : "APIC timers on");

	if (!dummy) {
		// The switch happens in each processor's timer softirq soon after
		// start-up; give it time on a loaded host.
		int all = 0;
		for (int i = 0; i < 200 && !all; i++) {
			parse_timer_list();
			all = 1;
			for (int c = 0; c < MAXCPU; c++)
				if ((online >> c & 1) && tl.hres[c] != 1)
					all = 0;
			if (!all)
				sleep_ns(50 * MSEC);
		}
		int ok = tl.cpus == n;
		for (int c = 0; c < MAXCPU; c++) {
			if (!(online >> c & 1))
				continue;
			struct tickdev *td = &tl.td[c];
			int good = tl.hres[c] == 1 && tl.res1[c] == 2 && td->seen && td->mode == 1 &&
				   same(td->dev, "lapic") && same(td->handler, "hrtimer_interrupt");
			if (!good)
				vt_printf("vt: cpu %d: hres %d res1 %d tick mode %d dev %s handler %s\n", c, tl.hres[c],
					  tl.res1[c], td->mode, td->dev, td->handler);
			ok &= good;
		}
		vt_result("every_processor_in_high_resolution", ok, "%d of %d processors listed", tl.cpus, n);
		vt_result("broadcast_device_stands_by_one_shot",
			  tl.bc.seen && tl.bc.mode == 1 && same(tl.bc.handler, "tick_handle_oneshot_broadcast") &&
				  tl.bmask == 0,
			  "device %s mode %d handler %s mask %lx", tl.bc.dev, tl.bc.mode, tl.bc.handler, tl.bmask);
		struct timespec res = {0, 0};
		vt_syscall2(__NR_clock_getres, CLOCK_MONOTONIC, &res);
		vt_result("monotonic_resolution_is_1ns", res.tv_sec == 0 && res.tv_nsec == 1, "%ld ns", res.tv_nsec);
	} else {
		parse_timer_list();
		int ok = tl.cpus == n;
		for (int c = 0; c < MAXCPU; c++) {
			if (!(online >> c & 1))
				continue;
			struct tickdev *td = &tl.td[c];
			int good = tl.hres[c] == 0 && td->mode == 0 && same(td->dev, "lapic") &&
				   same(td->handler, "tick_handle_periodic");
			if (!good)
				vt_printf("vt: cpu %d: hres %d tick mode %d dev %s handler %s\n", c, tl.hres[c], td->mode,
					  td->dev, td->handler);
			ok &= good;
		}
		vt_result("placeholder_devices_stay_periodic", ok, "%d of %d processors listed", tl.cpus, n);
		vt_result("broadcast_device_serves_every_processor",
			  tl.bc.seen && tl.bc.mode == 0 && same(tl.bc.handler, "tick_handle_periodic_broadcast") &&
				  tl.bmask == (long)online,
			  "device %s mode %d handler %s mask %lx", tl.bc.dev, tl.bc.mode, tl.bc.handler, tl.bmask);
		// Every processor's time is still accounted tick by tick.
		long before[MAXCPU], after[MAXCPU];
		for (int c = 0; c < n && c < MAXCPU; c++)
			before[c] = cpu_time(c);
		sleep_ns(500 * MSEC);
		int ticking = 1;
		for (int c = 0; c < n && c < MAXCPU; c++) {
			after[c] = cpu_time(c);
			if (before[c] < 0 || after[c] <= before[c])
				ticking = 0;
			vt_printf("vt: cpu %d: %ld -> %ld clock ticks\n", c, before[c], after[c]);
		}
		vt_result("every_processor_still_ticks", ticking, "see above");
	}

	for (int c = 0; c < MAXCPU; c++) {
		if (!(online >> c & 1))
			continue;
		if (!vt_result("runs_on_each_processor", run_on(c), "cpu %d", c))
			continue;
		sleeps_on(c);
		timers_in_order_on(c);
	}
	vt_end();
}
