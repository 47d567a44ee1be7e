// Software performance events seen from a program: counts that match what
// it did (page faults on fresh pages, switches in a ping-pong, task time),
// the read formats, the enable/disable/reset/period ioctls, inheritance
// across fork, samples in the mapped ring buffer, and the refusals of bad
// records, bad groups and unprivileged system-wide events.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vorix/errno.h"
#include "vorix/fcntl.h"
#include "vorix/futex_abi.h"
#include "vorix/mman.h"
#include "vorix/perf_event_abi.h"
#include "vorix/poll_abi.h"
#include "vorix/prctl.h"
#include "vorix/time_abi.h"
#include "vt.h"
#include "vt_sys.h"

#define PAGE 4096UL

static long perf_open(struct perf_event_attr *attr, long pid, long cpu, long group, unsigned long flags)
{
	return vt_syscall6(__NR_perf_event_open, (long)attr, pid, cpu, group, (long)flags, 0);
}

static void sw_attr(struct perf_event_attr *a, unsigned long long config)
{
	memset(a, 0, sizeof(*a));
	a->type = PERF_TYPE_SOFTWARE;
	a->size = sizeof(*a);
	a->config = config;
}

static long rd(long fd, void *buf, unsigned long n) { return vt_syscall3(__NR_read, fd, buf, n); }
static long ioc(long fd, unsigned long cmd, unsigned long arg) { return vt_syscall3(__NR_ioctl, fd, cmd, arg); }
static void closefd(long fd) { vt_syscall1(__NR_close, fd); }

static char *map_anon(unsigned long pages)
{
	long p = vt_syscall6(__NR_mmap, 0, (long)(pages * PAGE), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			     -1, 0);
	return p < 0 && p > -4096 ? 0 : (char *)p;
}

static void touch(char *p, unsigned long pages)
{
	for (unsigned long i = 0; i < pages; i++)
		((volatile char *)p)[i * PAGE] = 1;
}

static volatile unsigned long spin_sink;
static void spin_past_a_tick(void);

static void spin(unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		spin_sink += i;
}

static void test_page_faults(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	long fd = perf_open(&a, 0, -1, -1, 0);
	if (!vt_result("faults-open", fd >= 0, "open: %ld", fd))
		return;
	char *p = map_anon(40);
	unsigned long long v = 99;
	rd(fd, &v, 8);
	vt_result("faults-disabled-zero", v == 0, "count %llu while created disabled", v);

	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	touch(p, 16);
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
	long n = rd(fd, &v, 8);
	vt_result("faults-count", n == 8 && v >= 16 && v <= 20, "read %ld, %llu faults for 16 pages", n, v);

	unsigned long long before = v;
	touch(p + 16 * PAGE, 8);
	rd(fd, &v, 8);
	vt_result("faults-disable-stops", v == before, "%llu then %llu while disabled", before, v);

	ioc(fd, PERF_EVENT_IOC_RESET, 0);
	rd(fd, &v, 8);
	vt_result("faults-reset", v == 0, "%llu after reset", v);

	// The process-control switches reach every event the caller owns.
	long on = vt_syscall1(__NR_prctl, PR_TASK_PERF_EVENTS_ENABLE);
	touch(p + 32 * PAGE, 4);
	long off = vt_syscall1(__NR_prctl, PR_TASK_PERF_EVENTS_DISABLE);
	rd(fd, &v, 8);
	before = v;
	touch(p + 36 * PAGE, 4);
	rd(fd, &v, 8);
	vt_result("faults-prctl-switches", on == 0 && off == 0 && before >= 4 && before <= 6 && v == before,
		  "prctl %ld/%ld, %llu faults for 4 pages, %llu after 4 more while off", on, off, before, v);

	unsigned long long fmt[4];
	closefd(fd);
	a.flags = PERF_ATTR_EXCLUDE_KERNEL;
	a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID;
	fd = perf_open(&a, 0, -1, -1, 0);
	touch(p + 24 * PAGE, 4);
	spin_past_a_tick();
	n = rd(fd, fmt, sizeof(fmt));
	vt_result("faults-read-format", n == 32 && fmt[0] >= 4 && fmt[1] > 0 && fmt[2] > 0 && fmt[2] <= fmt[1] &&
						 fmt[3] != 0,
		  "read %ld: value %llu enabled %llu running %llu id %llu", n, fmt[0], fmt[1], fmt[2], fmt[3]);
	n = rd(fd, fmt, 16);
	vt_expect_ret("read-short-buffer", n, -ENOSPC);
	closefd(fd);
	vt_syscall2(__NR_munmap, p, 40 * PAGE);
}

// Faults the kernel takes on the program's behalf (copying into fresh
// pages) are kernel-mode faults: an event excluding the kernel skips them.
static void test_exclude_kernel(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_EXCLUDE_KERNEL;
	long user_only = perf_open(&a, 0, -1, -1, 0);
	a.flags = PERF_ATTR_EXCLUDE_USER;
	long kernel_only = perf_open(&a, 0, -1, -1, 0);
	int fds[2];
	vt_syscall1(__NR_pipe, fds);
	static char src[8 * PAGE];
	memset(src, 1, sizeof(src));
	char *dst = map_anon(8);
	unsigned long long u0 = 0, k0 = 0, u1 = 0, k1 = 0;
	rd(user_only, &u0, 8);
	rd(kernel_only, &k0, 8);
	vt_syscall3(__NR_write, fds[1], src, sizeof(src));
	vt_syscall3(__NR_read, fds[0], dst, sizeof(src));
	rd(user_only, &u1, 8);
	rd(kernel_only, &k1, 8);
	vt_result("exclude-kernel", user_only >= 0 && kernel_only >= 0 && k1 - k0 >= 8 && u1 - u0 < 2,
		  "kernel-mode faults %llu, user-mode %llu while the kernel filled 8 pages", k1 - k0, u1 - u0);

	// A fault the kernel takes with page faults disabled counts as well:
	// the wake-op's store to an untouched page faults once under the
	// futex locks, then the kernel faults the page in without the handler.
	static unsigned futex_word;
	volatile unsigned *target = (volatile unsigned *)map_anon(1);
	rd(kernel_only, &k0, 8);
	long r = vt_syscall6(__NR_futex, (long)&futex_word, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, 1, (long)target,
			     FUTEX_OP(FUTEX_OP_SET, 7, FUTEX_OP_CMP_EQ, 0));
	rd(kernel_only, &k1, 8);
	vt_result("kernel-fault-with-faults-disabled", r == 0 && *target == 7 && k1 - k0 == 1,
		  "wake-op %ld, word %u, %llu kernel-mode faults", r, *target, k1 - k0);
	vt_syscall2(__NR_munmap, (long)target, PAGE);
	closefd(fds[0]);
	closefd(fds[1]);
	closefd(user_only);
	closefd(kernel_only);
	vt_syscall2(__NR_munmap, dst, 8 * PAGE);
}

static void test_task_clock(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_TASK_CLOCK);
	long fd = perf_open(&a, 0, -1, -1, 0);
	if (!vt_result("task-clock-open", fd >= 0, "open: %ld", fd))
		return;
	unsigned long long v1 = 0, v2 = 0;
	rd(fd, &v1, 8);
	spin_past_a_tick();
	rd(fd, &v2, 8);
	vt_result("task-clock-grows", v2 > v1 && v2 - v1 > 100000, "%llu then %llu ns", v1, v2);

	// Sleeping is not running: the clock barely moves.
	struct {
		long s, ns;
	} ts = {0, 200000000};
	rd(fd, &v1, 8);
	vt_syscall2(__NR_nanosleep, &ts, 0);
	rd(fd, &v2, 8);
	vt_result("task-clock-not-asleep", v2 - v1 < 100000000ULL, "%llu ns over a 200 ms sleep", v2 - v1);
	closefd(fd);

	sw_attr(&a, PERF_COUNT_SW_CPU_CLOCK);
	fd = perf_open(&a, 0, -1, -1, 0);
	rd(fd, &v1, 8);
	spin_past_a_tick();
	rd(fd, &v2, 8);
	vt_result("cpu-clock-grows", fd >= 0 && v2 > v1, "fd %ld, %llu then %llu", fd, v1, v2);
	closefd(fd);
}

static void test_context_switches(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_CONTEXT_SWITCHES);
	long fd = perf_open(&a, 0, -1, -1, 0);
	int to_child[2], to_parent[2];
	vt_syscall1(__NR_pipe, to_child);
	vt_syscall1(__NR_pipe, to_parent);
	long pid = vt_syscall0(__NR_fork);
	char c = 'x';
	if (pid == 0) {
		for (int i = 0; i < 10; i++) {
			vt_syscall3(__NR_read, to_child[0], &c, 1);
			vt_syscall3(__NR_write, to_parent[1], &c, 1);
		}
		vt_syscall1(__NR_exit, 0);
	}
	for (int i = 0; i < 10; i++) {
		vt_syscall3(__NR_write, to_child[1], &c, 1);
		vt_syscall3(__NR_read, to_parent[0], &c, 1);
	}
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	unsigned long long v = 0;
	rd(fd, &v, 8);
	vt_result("context-switches", fd >= 0 && v >= 10, "fd %ld, %llu switches in 10 round trips", fd, v);
	closefd(fd);
	closefd(to_child[0]);
	closefd(to_child[1]);
	closefd(to_parent[0]);
	closefd(to_parent[1]);
}

static void test_group(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.read_format = PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_TOTAL_TIME_ENABLED;
	long leader = perf_open(&a, 0, -1, -1, 0);
	sw_attr(&a, PERF_COUNT_SW_TASK_CLOCK);
	a.read_format = PERF_FORMAT_ID;
	long member = perf_open(&a, 0, -1, leader, 0);
	if (!vt_result("group-open", leader >= 0 && member >= 0, "leader %ld member %ld", leader, member))
		return;
	char *p = map_anon(4);
	touch(p, 4);
	spin_past_a_tick();
	unsigned long long g[6] = {0}, mid[2] = {0};
	long n = rd(leader, g, sizeof(g));
	rd(member, mid, sizeof(mid));
	vt_result("group-read", n == 48 && g[0] == 2 && g[1] > 0 && g[2] >= 4 && g[4] > 0 && g[5] == mid[1],
		  "read %ld: nr %llu enabled %llu faults %llu clock %llu ids %llu/%llu/%llu", n, g[0], g[1], g[2],
		  g[4], g[3], g[5], mid[1]);
	n = rd(leader, g, 40);
	vt_expect_ret("group-read-one-short", n, -ENOSPC);

	// A member is no leader; a plain file is no event.
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	vt_expect_ret("group-fd-not-leader", perf_open(&a, 0, -1, member, 0), -EINVAL);
	long nullfd = vt_syscall3(__NR_open, "/dev/null", 0, 0);
	vt_expect_ret("group-fd-not-event", perf_open(&a, 0, -1, nullfd, 0), -EINVAL);
	a.flags = PERF_ATTR_PINNED;
	vt_expect_ret("group-pinned-member", perf_open(&a, 0, -1, leader, 0), -EINVAL);

	// A member counts only while its leader is on: under a disabled
	// leader it waits, and faults of its running task go uncounted.
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_DISABLED;
	long off = perf_open(&a, 0, -1, -1, 0);
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	long waiting = perf_open(&a, 0, -1, off, 0);
	char *q = map_anon(4);
	touch(q, 4);
	unsigned long long w = 99;
	rd(waiting, &w, 8);
	vt_result("group-member-waits", off >= 0 && waiting >= 0 && w == 0, "open %ld/%ld, member count %llu", off,
		  waiting, w);
	closefd(waiting);
	closefd(off);
	vt_syscall2(__NR_munmap, q, 4 * PAGE);
	closefd(nullfd);
	closefd(member);
	closefd(leader);
	vt_syscall2(__NR_munmap, p, 4 * PAGE);
}

// Counter groups go on the counters whole or not at all. A group with
// more members than the counters is refused at open; two groups that do
// not fit together take turns, each member of a group counting exactly
// when its leader does; a pinned group that cannot go on reads as ended
// and its members never count.
#define MAX_HW 40
static long hw_open(long group, unsigned long flags)
{
	struct perf_event_attr a;
	memset(&a, 0, sizeof(a));
	a.type = PERF_TYPE_HARDWARE;
	a.size = sizeof(a);
	a.config = PERF_COUNT_HW_INSTRUCTIONS;
	a.flags = flags;
	a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
	return perf_open(&a, 0, -1, group, 0);
}

// Opens a group of n counter events, its leader disabled; 0 or the errno.
static long hw_group(long *fds, int n, unsigned long leader_flags)
{
	fds[0] = hw_open(-1, PERF_ATTR_DISABLED | leader_flags);
	if (fds[0] < 0)
		return fds[0];
	for (int i = 1; i < n; i++) {
		fds[i] = hw_open(fds[0], 0);
		if (fds[i] < 0)
			return fds[i];
	}
	return 0;
}

static void close_all(long *fds, int n)
{
	for (int i = 0; i < n; i++)
		if (fds[i] >= 0)
			closefd(fds[i]);
}

// Every member's running time equals its leader's; 1 when so.
static int runs_with_leader(long *fds, int n, unsigned long long *enabled, unsigned long long *running)
{
	unsigned long long v[3], lead[3] = {0};
	int same = 1;
	for (int i = 0; i < n; i++) {
		if (rd(fds[i], v, sizeof(v)) != sizeof(v))
			return 0;
		if (i == 0)
			memcpy(lead, v, sizeof(v));
		else if (v[2] != lead[2])
			same = 0;
	}
	*enabled = lead[1];
	*running = lead[2];
	return same;
}

static void test_hw_groups(void)
{
	long fds[MAX_HW];
	long probe = hw_open(-1, 0);
	if (probe == -ENODEV) {
		vt_result("hw-groups", 1, "no counters");
		return;
	}
	closefd(probe);

	// The counters' number is where a growing group is refused.
	int n = 0;
	long err = 0;
	fds[0] = hw_open(-1, PERF_ATTR_DISABLED);
	if (fds[0] >= 0)
		for (n = 1; n < MAX_HW; n++) {
			fds[n] = hw_open(fds[0], 0);
			if (fds[n] < 0) {
				err = fds[n];
				break;
			}
		}
	if (!vt_result("hw-group-too-big", fds[0] >= 0 && err == -ENOSPC && n >= 2 && n < MAX_HW,
		       "leader %ld, refused after %d members with %ld", fds[0], n, err))
		return;
	close_all(fds, n);

	// All the counters in one group, two in another: they take turns.
	long a[MAX_HW], b[2];
	err = hw_group(a, n, 0);
	long errb = hw_group(b, 2, 0);
	if (!vt_result("hw-groups-open", !err && !errb, "%d-member group %ld, 2-member group %ld", n, err, errb))
		return;
	ioc(a[0], PERF_EVENT_IOC_ENABLE, 0);
	ioc(b[0], PERF_EVENT_IOC_ENABLE, 0);
	for (int i = 0; i < 8; i++)
		spin_past_a_tick();
	ioc(a[0], PERF_EVENT_IOC_DISABLE, 0);
	ioc(b[0], PERF_EVENT_IOC_DISABLE, 0);
	unsigned long long ae, ar, be, br;
	int a_whole = runs_with_leader(a, n, &ae, &ar);
	int b_whole = runs_with_leader(b, 2, &be, &br);
	vt_result("hw-groups-take-turns",
		  a_whole && b_whole && ar > 0 && br > 0 && ar < ae && br < be && ar + br <= ae + be,
		  "whole %d/%d: big group ran %llu of %llu ns, small one %llu of %llu", a_whole, b_whole, ar, ae, br,
		  be);
	close_all(a, n);
	close_all(b, 2);

	// Pinned: the second group cannot go on while the first holds every counter.
	err = hw_group(a, n, PERF_ATTR_PINNED);
	errb = hw_group(b, 2, PERF_ATTR_PINNED);
	if (!vt_result("hw-pinned-open", !err && !errb, "%ld %ld", err, errb))
		return;
	ioc(a[0], PERF_EVENT_IOC_ENABLE, 0);
	ioc(b[0], PERF_EVENT_IOC_ENABLE, 0);
	spin_past_a_tick();
	spin_past_a_tick();
	unsigned long long v[3] = {0}, w[3] = {1, 1, 1};
	long nlead = rd(b[0], v, sizeof(v));
	long nsib = rd(b[1], w, sizeof(w));
	ioc(a[0], PERF_EVENT_IOC_DISABLE, 0);
	int a_whole_p = runs_with_leader(a, n, &ae, &ar);
	vt_result("hw-pinned-refused-whole", nlead == 0 && nsib == sizeof(w) && w[2] == 0 && a_whole_p && ar > 0,
		  "refused leader read %ld, its member read %ld running %llu; first group whole %d running %llu", nlead,
		  nsib, w[2], a_whole_p, ar);
	close_all(a, n);
	close_all(b, 2);
}

static void test_inherit(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_INHERIT | PERF_ATTR_EXCLUDE_KERNEL;
	long fd = perf_open(&a, 0, -1, -1, 0);
	char *p = map_anon(64);
	unsigned long long before = 0, after = 0;
	rd(fd, &before, 8);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		touch(p, 48);
		vt_syscall1(__NR_exit, 0);
	}
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	rd(fd, &after, 8);
	vt_result("inherit-child-faults", fd >= 0 && after - before >= 48 && after - before < 80,
		  "fd %ld, %llu then %llu with a child touching 48 pages", fd, before, after);
	vt_expect_ret("refresh-inherited", ioc(fd, PERF_EVENT_IOC_REFRESH, 1), -EINVAL);
	closefd(fd);
	vt_syscall2(__NR_munmap, p, 64 * PAGE);
}

// Two inherited children taking turns on one processor through pipes.
// Their contexts are clones of the parent's at one generation, so a switch
// from one to the other hands the contexts over instead of the events; the
// parent's totals after they exit are still the sum of what each did, with
// per-task counts (which the hand-over exchanges) as without. A child that
// opens an event of its own leaves the clone, so the turns no longer hand
// its context to the other child and that event counts its faults alone;
// so do children forked either side of the parent's opening an event,
// whose contexts are clones at two generations: that event counts only
// the second child's faults.
enum { PP_ROUNDS = 32, PP_A_PAGES = 1, PP_B_PAGES = 2 };

static void pingpong_child(int in, int out, char *p, unsigned long per_round, int first, int own)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_EXCLUDE_KERNEL;
	long fd = own ? perf_open(&a, 0, -1, -1, 0) : -1;
	char c = 'x';
	for (int i = 0; i < PP_ROUNDS; i++) {
		if (!first || i)
			vt_syscall3(__NR_read, in, &c, 1);
		touch(p + i * per_round * PAGE, per_round);
		vt_syscall3(__NR_write, out, &c, 1);
	}
	if (!first)
		vt_syscall1(__NR_exit, 0);
	vt_syscall3(__NR_read, in, &c, 1);
	unsigned long long v = 0;
	if (own && rd(fd, &v, 8) != 8)
		v = 255;
	vt_syscall1(__NR_exit, own ? (long)(v > 255 ? 255 : v) : 0);
}

static void test_inherit_pingpong(void)
{
	unsigned long mask = 0, one;
	long n = vt_syscall3(__NR_sched_getaffinity, 0, sizeof(mask), (long)&mask);
	int here = -1;
	for (int c = 0; n > 0 && c < 64 && here < 0; c++)
		if (mask & (1UL << c))
			here = c;
	one = 1UL << here;
	long pinned = vt_syscall3(__NR_sched_setaffinity, 0, sizeof(one), (long)&one);

	static const struct {
		const char *row;
		int own, late;
	} cases[] = {
		{"inherit-pingpong", 0, 0},
		{"inherit-pingpong-own-event", 1, 0},
		{"inherit-pingpong-generations", 0, 1},
	};
	for (unsigned k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
		struct perf_event_attr a;
		sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
		a.flags = PERF_ATTR_INHERIT | PERF_ATTR_EXCLUDE_KERNEL;
		long plain = perf_open(&a, 0, -1, -1, 0);
		a.flags |= PERF_ATTR_INHERIT_STAT;
		long stat = perf_open(&a, 0, -1, -1, 0);
		sw_attr(&a, PERF_COUNT_SW_CONTEXT_SWITCHES);
		a.flags = PERF_ATTR_INHERIT;
		long sw = perf_open(&a, 0, -1, -1, 0);
		char *pa = map_anon(PP_ROUNDS * PP_A_PAGES), *pb = map_anon(PP_ROUNDS * PP_B_PAGES);
		int ab[2], ba[2];
		vt_syscall1(__NR_pipe, ab);
		vt_syscall1(__NR_pipe, ba);
		unsigned long long f0[2] = {0, 0}, f1[2] = {0, 0}, s1 = 0;
		rd(plain, &f0[0], 8);
		rd(stat, &f0[1], 8);

		long pid_a = vt_syscall0(__NR_fork);
		if (pid_a == 0)
			pingpong_child(ba[0], ab[1], pa, PP_A_PAGES, 1, cases[k].own);
		long late = -1;
		unsigned long long l1 = 0;
		if (cases[k].late) {
			sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
			a.flags = PERF_ATTR_INHERIT | PERF_ATTR_EXCLUDE_KERNEL;
			late = perf_open(&a, 0, -1, -1, 0);
		}
		long pid_b = vt_syscall0(__NR_fork);
		if (pid_b == 0)
			pingpong_child(ab[0], ba[1], pb, PP_B_PAGES, 0, 0);
		int st_a = -1, st_b = -1;
		vt_syscall4(__NR_wait4, pid_a, (long)&st_a, 0, 0);
		vt_syscall4(__NR_wait4, pid_b, (long)&st_b, 0, 0);
		rd(plain, &f1[0], 8);
		rd(stat, &f1[1], 8);
		rd(sw, &s1, 8);
		if (late >= 0)
			rd(late, &l1, 8);

		enum { WANT = PP_ROUNDS * (PP_A_PAGES + PP_B_PAGES), OWN = PP_ROUNDS * PP_A_PAGES,
		       LATE = PP_ROUNDS * PP_B_PAGES };
		unsigned long long d = f1[0] - f0[0], ds = f1[1] - f0[1];
		int own_faults = (st_a >> 8) & 0xff;
		int own_ok = !cases[k].own || (own_faults >= OWN && own_faults < OWN + 16);
		int late_ok = !cases[k].late || (late >= 0 && l1 >= LATE && l1 < LATE + 16);
		vt_result(cases[k].row,
			  pinned == 0 && plain >= 0 && stat >= 0 && sw >= 0 && d >= WANT && d < WANT + 64 && ds == d &&
				  s1 >= 2 * PP_ROUNDS && own_ok && late_ok && (st_b & 0xffff) == 0,
			  "pin %ld; faults %llu, with per-task counts %llu (want %d+); %llu switches; child's own "
			  "event %d (want %d+); late event %llu (want %d+); status %#x/%#x",
			  pinned, d, ds, WANT, s1, cases[k].own ? own_faults : -1, OWN, l1, LATE, st_a, st_b);
		closefd(plain);
		closefd(stat);
		closefd(sw);
		if (late >= 0)
			closefd(late);
		for (int i = 0; i < 2; i++) {
			closefd(ab[i]);
			closefd(ba[i]);
		}
		vt_syscall2(__NR_munmap, pa, PP_ROUNDS * PP_A_PAGES * PAGE);
		vt_syscall2(__NR_munmap, pb, PP_ROUNDS * PP_B_PAGES * PAGE);
	}
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

// A fork storm while the tick rotates the parent's groups under each
// fork's copying of them: every child copies each inherited group once, so
// groups all counting the same faults stay equal (a group a child skipped
// or copied twice comes out below or above the rest).
static void test_inherit_rotating_groups(void)
{
	enum { GROUPS = 12, EVENTS = 2 * GROUPS, FORKS = 120, PAGES = 4 };
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_INHERIT | PERF_ATTR_EXCLUDE_KERNEL;
	long fds[EVENTS];
	int opened = 1;
	for (int i = 0; i < GROUPS; i++) {
		fds[2 * i] = perf_open(&a, 0, -1, -1, 0);
		fds[2 * i + 1] = perf_open(&a, 0, -1, fds[2 * i], 0);
		opened = opened && fds[2 * i] >= 0 && fds[2 * i + 1] >= 0;
	}
	char *p = map_anon(PAGES);
	unsigned long long before[EVENTS], after[EVENTS];
	// Twice: the first round takes the copy-on-write faults of the stack.
	for (int round = 0; round < 2; round++)
		for (int i = 0; i < EVENTS; i++)
			rd(fds[i], &before[i], 8);
	int forked = 0;
	for (; forked < FORKS; forked++) {
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			touch(p, PAGES);
			vt_syscall1(__NR_exit, 0);
		}
		if (pid < 0)
			break;
	}
	for (int i = 0; i < forked; i++)
		vt_syscall4(__NR_wait4, -1, 0, 0, 0);
	for (int round = 0; round < 2; round++)
		for (int i = 0; i < EVENTS; i++)
			rd(fds[i], &after[i], 8);
	int odd = -1;
	for (int i = 1; i < EVENTS && odd < 0; i++)
		if (after[i] - before[i] != after[0] - before[0])
			odd = i;
	unsigned long long d0 = after[0] - before[0];
	vt_result("inherit-rotating-groups", opened && forked == FORKS && odd < 0 && d0 >= FORKS * PAGES,
		  "opened %d, %d forks: event 0 counted %llu, event %d %llu", opened, forked, d0, odd,
		  odd < 0 ? d0 : after[odd] - before[odd]);
	for (int i = 0; i < EVENTS; i++)
		closefd(fds[i]);
	vt_syscall2(__NR_munmap, p, PAGES * PAGE);
}

// Events made disabled with enable-on-exec: the exec enables each group of
// the context (the tick may rotate them during that walk), so in the new
// image all count its faults alike. The new image is this program again,
// which checks that and answers by its exit status.
enum { ON_EXEC_GROUPS = 4, ON_EXEC_RUNS = 200, ON_EXEC_PAGES = 8 };

static int on_exec_check(long first)
{
	char *p = map_anon(ON_EXEC_PAGES);
	if (!p)
		return 4;
	touch(p, ON_EXEC_PAGES);
	unsigned long long v[ON_EXEC_GROUPS];
	// Twice: the first round takes the faults of the stack it runs on.
	for (int round = 0; round < 2; round++)
		for (int i = 0; i < ON_EXEC_GROUPS; i++)
			if (rd(first + i, &v[i], 8) != 8)
				return 5;
	for (int i = 0; i < ON_EXEC_GROUPS; i++)
		if (v[i] < ON_EXEC_PAGES || v[i] != v[0])
			return 6;
	return 0;
}

static void test_enable_on_exec(void)
{
	int status = 0, run = 0;
	for (; run < ON_EXEC_RUNS && status == 0; run++) {
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			struct perf_event_attr a;
			sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
			a.flags = PERF_ATTR_DISABLED | PERF_ATTR_ENABLE_ON_EXEC | PERF_ATTR_EXCLUDE_KERNEL;
			long first = perf_open(&a, 0, -1, -1, 0);
			for (int i = 1; i < ON_EXEC_GROUPS; i++)
				if (perf_open(&a, 0, -1, -1, 0) != first + i)
					vt_syscall1(__NR_exit, 2);
			char arg[24];
			snprintf(arg, sizeof(arg), "%ld", first);
			char *argv[] = {"/init", "on-exec", arg, 0};
			vt_syscall3(__NR_execve, argv[0], argv, 0);
			vt_syscall1(__NR_exit, 3);
		}
		status = -1;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	}
	vt_result("enable-on-exec", status == 0, "run %d: child status %#x", run, status);
}

struct sample {
	struct perf_event_header h;
	unsigned long long ip;
	unsigned int pid, tid;
	unsigned long long addr;
	unsigned long long period;
};

// Between ticks the scheduler clock may stand still at its bound (a late
// tick under a loaded host), so a short enable could read as no time at all.
// Spins by system call: the vDSO's first touch would fault and sample.
// 30 ms of the monotonic clock, and two ticks really taken: on a loaded
// host the emulator can deliver no tick for longer than that, and the
// scheduler clock the event times come from moves on only with ticks.
// The task's run time from its schedstat file: the scheduler clock of the
// processor it runs on, which advances at that processor's own ticks.
static unsigned long long own_run_time(void)
{
	char buf[96];
	long n = vt_read_file("/proc/self/schedstat", buf, sizeof(buf) - 1);
	if (n <= 0)
		return 0;
	buf[n] = 0;
	unsigned long long v = 0;
	for (const char *c = buf; *c >= '0' && *c <= '9'; c++)
		v = v * 10 + (unsigned long long)(*c - '0');
	return v;
}

// Until this processor's scheduler clock, which times the events, has
// moved 30 ms: the monotonic clock and the tick count move on while a
// loaded host delays this processor's own timer, and its scheduler clock
// waits for that timer.
static void spin_past_own_time(void)
{
	unsigned long long start = own_run_time();
	if (!start) {
		vt_syscall2(__NR_mkdir, (long)"/proc", 0555);
		vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
		start = own_run_time();
	}
	spin_past_a_tick();
	if (!start)
		return;
	while (own_run_time() - start < 30000000ULL)
		spin(100000);
}

static void spin_past_a_tick(void)
{
	long ts[2], tms[4];
	(void)vt_syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, ts);
	long long start = ts[0] * 1000000000LL + ts[1];
	long ticks = vt_syscall1(__NR_times, tms);
	do
		(void)vt_syscall2(__NR_clock_gettime, CLOCK_MONOTONIC, ts);
	while (ts[0] * 1000000000LL + ts[1] - start < 30000000LL || vt_syscall1(__NR_times, tms) - ticks < 2);
}

static void test_ring_buffer(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_ADDR | PERF_SAMPLE_PERIOD;
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	long fd = perf_open(&a, 0, -1, -1, 0);
	if (!vt_result("ring-open", fd >= 0, "open: %ld", fd))
		return;

	long bad = vt_syscall6(__NR_mmap, 0, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_expect_ret("mmap-3-data-pages", bad, -EINVAL);
	bad = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	vt_expect_ret("mmap-private", bad, -EINVAL);

	long m = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!vt_result("mmap-ring", m > 0 || m < -4096, "mmap: %ld", m))
		return;
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;

	char *p = map_anon(8);
	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	touch(p, 8);
	// The enabled time the control page shows is this processor's
	// scheduler clock, which stands still while its timer is held back.
	spin_past_own_time();
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);

	unsigned long long head = pg->data_head;
	__sync_synchronize();
	int samples = 0, found = 0, bad_rec = 0;
	long mypid = vt_syscall0(__NR_getpid);
	for (unsigned long long off = 0; off < head;) {
		struct sample *s = (struct sample *)(data + (off & (2 * PAGE - 1)));
		if (s->h.size == 0 || s->h.size % 8) {
			bad_rec++;
			break;
		}
		if (s->h.type == PERF_RECORD_SAMPLE) {
			samples++;
			if (s->h.size != sizeof(struct sample) || s->pid != (unsigned)mypid || s->tid != (unsigned)mypid ||
			    s->period != 1 || s->h.misc != PERF_RECORD_MISC_USER)
				bad_rec++;
			for (int i = 0; i < 8; i++)
				if (s->addr == (unsigned long long)(p + i * PAGE))
					found |= 1 << i;
		}
		off += s->h.size;
	}
	vt_result("ring-samples", samples >= 8 && samples <= 12 && found == 0xff && !bad_rec,
		  "head %llu, %d samples, pages found %#x, %d bad records", head, samples, found, bad_rec);
	unsigned long long v = 0;
	rd(fd, &v, 8);
	vt_result("ring-count-matches", v == (unsigned long long)samples, "count %llu, samples %d", v, samples);
	vt_result("ring-userpage", pg->lock % 2 == 0 && pg->index == 0 && pg->offset == (long long)v &&
					   pg->time_enabled > 0,
		  "lock %u index %u offset %lld enabled %llu", pg->lock, pg->index, (long long)pg->offset,
		  (unsigned long long)pg->time_enabled);

	// A reader that never advances data_tail: records stop when full, then
	// a LOST record tells how many went.
	pg->data_tail = head;
	vt_printf("filling the ring\n");
	char *q = map_anon(800);
	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	touch(q, 800);
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
	unsigned long long full = pg->data_head;
	vt_result("ring-stops-when-full", full - head <= 2 * PAGE && full - head > 2 * PAGE - 64,
		  "head %llu -> %llu", head, full);
	pg->data_tail = full;
	vt_printf("reader caught up\n");
	vt_syscall2(__NR_munmap, q, 800 * PAGE);
	q = map_anon(1);
	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	touch(q, 1);
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
	struct {
		struct perf_event_header h;
		unsigned long long id, lost;
	} *lost = (void *)(data + (full & (2 * PAGE - 1)));
	vt_result("ring-lost-record", pg->data_head > full && lost->h.type == PERF_RECORD_LOST && lost->h.size == 24 &&
					      lost->lost > 500,
		  "type %u size %u lost %llu", lost->h.type, lost->h.size, lost->lost);

	vt_syscall2(__NR_munmap, m, 3 * PAGE);
	vt_syscall2(__NR_munmap, p, 8 * PAGE);
	vt_syscall2(__NR_munmap, q, PAGE);
	closefd(fd);
}

// Redirected output: an event opened with PERF_FLAG_FD_OUTPUT writes its
// samples into the target's ring and has none of its own; a redirect goes
// only to an event that is not itself redirected, only from an event with
// no ring mapped, and only to an event file. Descriptor 0 undoes it.
static void test_set_output(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_ADDR | PERF_SAMPLE_PERIOD;
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	long target = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, target, 0);
	long fd = perf_open(&a, 0, -1, target, PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT);
	if (!vt_result("output-open", target >= 0 && fd >= 0 && (m > 0 || m < -4096), "open %ld/%ld mmap %ld", target,
		       fd, m))
		return;
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;
	char *p = map_anon(4);
	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	touch(p, 4);
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
	unsigned long long head = pg->data_head;
	__sync_synchronize();
	int found = 0;
	for (unsigned long long off = 0; off < head;) {
		struct sample *s = (struct sample *)(data + (off & (2 * PAGE - 1)));
		if (!s->h.size)
			break;
		if (s->h.type == PERF_RECORD_SAMPLE)
			for (int i = 0; i < 4; i++)
				if (s->addr == (unsigned long long)(p + i * PAGE))
					found |= 1 << i;
		off += s->h.size;
	}
	vt_result("output-in-target-ring", found == 0xf, "head %llu, pages found %#x", head, found);
	long own = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_expect_ret("output-redirected-no-mmap", own, -EINVAL);

	long other = perf_open(&a, 0, -1, -1, 0);
	long nullfd = vt_syscall3(__NR_open, "/dev/null", 0, 0);
	vt_expect_ret("output-to-redirected", ioc(other, PERF_EVENT_IOC_SET_OUTPUT, fd), -EINVAL);
	vt_expect_ret("output-from-mapped", ioc(target, PERF_EVENT_IOC_SET_OUTPUT, other), -EINVAL);
	vt_expect_ret("output-to-non-event", ioc(other, PERF_EVENT_IOC_SET_OUTPUT, nullfd), -EINVAL);
	vt_expect_ret("output-to-bad-fd", ioc(other, PERF_EVENT_IOC_SET_OUTPUT, 999), -EBADF);
	vt_expect_ret("output-undone", ioc(fd, PERF_EVENT_IOC_SET_OUTPUT, 0), 0);
	own = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	vt_result("output-undone-mmap", own > 0 || own < -4096, "mmap %ld", own);
	if (own > 0 || own < -4096)
		vt_syscall2(__NR_munmap, own, 3 * PAGE);

	// Without a ring the descriptor answers the fixed no-buffer code.
	struct pollfd pfd = {(int)other, POLLIN | POLLPRI | POLLOUT, 0};
	long r = vt_syscall3(__NR_poll, &pfd, 1, 0);
	vt_result("poll-no-ring", r == 1 && pfd.revents == (POLLPRI | POLLOUT), "poll %ld revents %#x", r, pfd.revents);

	// A frequency above the sample-rate limit is refused at open.
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_FREQ;
	a.sample_period = 100001;
	vt_expect_ret("freq-above-max", perf_open(&a, 0, -1, -1, 0), -EINVAL);
	a.sample_period = 100000;
	long f = perf_open(&a, 0, -1, -1, 0);
	vt_result("freq-at-max", f >= 0, "open %ld", f);
	closefd(f);

	closefd(nullfd);
	closefd(other);
	closefd(fd);
	vt_syscall2(__NR_munmap, m, 3 * PAGE);
	vt_syscall2(__NR_munmap, p, 4 * PAGE);
	closefd(target);
}

// With wakeup_events N the descriptor polls readable once the N-th sample
// since the last wakeup is in the ring, and not before. Each fresh page
// touched is one sample; the count read after it says how many there are
// (a stray fault adds one), so a poll is readable exactly when the count
// has crossed a multiple of N since the poll before.
static void test_wakeup_events(void)
{
	static const unsigned every[] = {1, 3};
	for (unsigned i = 0; i < sizeof(every) / sizeof(every[0]); i++) {
		unsigned n = every[i];
		struct perf_event_attr a;
		sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
		a.sample_period = 1;
		a.sample_type = PERF_SAMPLE_IP;
		a.wakeup_events = n;
		a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
		long fd = perf_open(&a, 0, -1, -1, 0);
		long m = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		char *p = map_anon(4 * n + 1);
		if (!vt_result("wakeup-open", fd >= 0 && (m > 0 || m < -4096) && p, "fd %ld mmap %ld", fd, m))
			return;
		struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
		struct pollfd pfd = {(int)fd, POLLIN, 0};
		unsigned long long count = 0;
		// Touched once before: the user page, the poll and the read fault
		// nothing once enabled. Nothing is ready yet.
		unsigned long long head0 = pg->data_head;
		long poll0 = vt_syscall3(__NR_poll, &pfd, 1, 0), read0 = rd(fd, &count, 8);
		ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
		int bad = 0, wakeups = 0;
		char why[160] = "";
		unsigned long long before = 0;
		for (unsigned k = 0; k < 2 * n; k++) {
			touch(p + k * PAGE, 1);
			rd(fd, &count, 8);
			pfd.revents = 0;
			long r = vt_syscall3(__NR_poll, &pfd, 1, 0);
			int readable = r == 1 && (pfd.revents & POLLIN);
			int due = count / n > before / n;
			wakeups += readable;
			if (readable != due && !bad++)
				snprintf(why, sizeof(why), "after %llu samples poll %ld revents %#x", count, r,
					    pfd.revents);
			before = count;
		}
		ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
		vt_result(n == 1 ? "wakeup-every-sample" : "wakeup-every-third-sample",
			  !head0 && !poll0 && read0 == 8 && !bad && wakeups >= 2,
			  "%s; %d wakeups; before enabling head %llu poll %ld read %ld", why, wakeups, head0, poll0, read0);
		vt_syscall2(__NR_munmap, m, 3 * PAGE);
		vt_syscall2(__NR_munmap, p, (4 * n + 1) * PAGE);
		closefd(fd);
	}
}

// Fork, name and exit records of an inherited event, in the parent's
// buffer, naming the child.
static void test_task_records(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_CONTEXT_SWITCHES);
	a.flags = PERF_ATTR_INHERIT | PERF_ATTR_TASK | PERF_ATTR_COMM;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!vt_result("task-records-open", fd >= 0 && (m > 0 || m < -4096), "fd %ld mmap %ld", fd, m))
		return;
	long me = vt_syscall0(__NR_getpid);
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		vt_syscall2(__NR_prctl, 15, (long)"perfchild");
		vt_syscall2(__NR_prctl, 15, (long)"pc");
		vt_syscall1(__NR_exit, 0);
	}
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;
	unsigned long long head = pg->data_head;
	int fork_ok = 0, comm_ok = 0, short_ok = 0, exit_ok = 0, order = 0;
	for (unsigned long long off = 0; off < head && off < PAGE;) {
		struct perf_event_header *h = (struct perf_event_header *)(data + off);
		unsigned int *u = (unsigned int *)(h + 1);
		if (!h->size)
			break;
		if (h->type == PERF_RECORD_FORK && h->size == 32 && u[0] == (unsigned)pid && u[1] == (unsigned)me &&
		    u[2] == (unsigned)pid)
			fork_ok = ++order;
		if (h->type == PERF_RECORD_COMM && h->size == 32 && u[0] == (unsigned)pid &&
		    !strcmp((char *)(u + 2), "perfchild"))
			comm_ok = ++order;
		// A short name takes one word, NUL included.
		if (h->type == PERF_RECORD_COMM && h->size == 24 && u[0] == (unsigned)pid &&
		    !strcmp((char *)(u + 2), "pc"))
			short_ok = ++order;
		if (h->type == PERF_RECORD_EXIT && h->size == 32 && u[0] == (unsigned)pid && u[2] == (unsigned)pid)
			exit_ok = ++order;
		off += h->size;
	}
	vt_result("task-records", fork_ok == 1 && comm_ok == 2 && short_ok == 3 && exit_ok == 4,
		  "head %llu: fork %d, comm %d, short comm %d, exit %d (order of appearance)", head, fork_ok, comm_ok,
		  short_ok, exit_ok);
	vt_syscall2(__NR_munmap, m, 2 * PAGE);
	closefd(fd);
}

// Executable mappings, and regions made executable, give an mmap record
// named by the file's path or "//anon"; other mappings give none.
static void test_mmap_records(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_CONTEXT_SWITCHES);
	a.flags = PERF_ATTR_MMAP;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	long file = vt_syscall3(__NR_open, "/perf-mmap", O_RDWR | O_CREAT | O_TRUNC, 0700);
	static char pagebuf[2 * PAGE];
	long wr = vt_syscall3(__NR_write, file, pagebuf, sizeof(pagebuf));
	if (!vt_result("mmap-records-open", fd >= 0 && (m > 0 || m < -4096) && file >= 0 && wr == 2 * PAGE,
		       "fd %ld mmap %ld file %ld write %ld", fd, m, file, wr))
		return;
	long rwx = vt_syscall6(__NR_mmap, 0, 3 * PAGE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
			       -1, 0);
	long fx = vt_syscall6(__NR_mmap, 0, PAGE, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, PAGE);
	long ro = vt_syscall6(__NR_mmap, 0, 2 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	long fro = vt_syscall6(__NR_mmap, 0, PAGE, PROT_READ, MAP_SHARED, file, 0);
	long mp = vt_syscall3(__NR_mprotect, ro, 2 * PAGE, PROT_READ | PROT_EXEC);
	struct {
		const char *row;
		long start;
		unsigned long len, pgoff;
		const char *name;
	} want[] = {
		// An anonymous region's offset is its address at creation.
		{"anon-exec", rwx, 3 * PAGE, (unsigned long)rwx, "//anon"},
		{"file-exec", fx, PAGE, PAGE, "/perf-mmap"},
		{"mprotect-exec", ro, 2 * PAGE, (unsigned long)ro, "//anon"},
	};
	unsigned n = sizeof(want) / sizeof(want[0]);
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;
	unsigned long long head = pg->data_head;
	unsigned seen = 0;
	long me = vt_syscall0(__NR_getpid);
	for (unsigned long long off = 0; off < head && off < PAGE;) {
		struct perf_event_header *h = (struct perf_event_header *)(data + off);
		if (!h->size)
			break;
		off += h->size;
		if (h->type != PERF_RECORD_MMAP)
			continue;
		unsigned int *u = (unsigned int *)(h + 1);
		unsigned long long *q = (unsigned long long *)(u + 2);
		char *name = (char *)(q + 3);
		if (seen >= n) {
			vt_result("mmap-record-extra", 0, "record at %llx len %llu \"%s\"", q[0], q[1], name);
			seen++;
			continue;
		}
		unsigned long nlen = strlen(want[seen].name);
		unsigned long size = 40 + ((nlen + 8) & ~7UL);
		int zero_pad = 1;
		for (unsigned long i = nlen; i < size - 40; i++)
			zero_pad &= name[i] == 0;
		vt_result(want[seen].row,
			  u[0] == (unsigned)me && u[1] == (unsigned)me && q[0] == (unsigned long long)want[seen].start &&
				  q[1] == want[seen].len && q[2] == want[seen].pgoff && !strcmp(name, want[seen].name) &&
				  h->size == size && zero_pad,
			  "pid %u tid %u start %llx len %llu pgoff %llu \"%s\" size %u", u[0], u[1], q[0], q[1], q[2], name,
			  h->size);
		seen++;
	}
	vt_result("mmap-records", seen == n && mp == 0 && fro > 0, "%u records of %u (mprotect %ld, shared %ld)", seen, n,
		  mp, fro);
	vt_syscall2(__NR_munmap, rwx, 3 * PAGE);
	vt_syscall2(__NR_munmap, fx, PAGE);
	vt_syscall2(__NR_munmap, ro, 2 * PAGE);
	vt_syscall2(__NR_munmap, fro, PAGE);
	vt_syscall2(__NR_munmap, m, 2 * PAGE);
	closefd(file);
	closefd(fd);
}

static void test_clock_samples(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_TASK_CLOCK);
	a.sample_period = 1000000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID;
	a.flags = PERF_ATTR_EXCLUDE_KERNEL;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!vt_result("clock-sample-open", fd >= 0 && (m > 0 || m < -4096), "fd %ld mmap %ld", fd, m))
		return;
	spin(20000000);
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;
	unsigned long long head = pg->data_head;
	int samples = 0, user = 0;
	for (unsigned long long off = 0; off < head && off < PAGE;) {
		struct perf_event_header *h = (struct perf_event_header *)(data + off);
		if (!h->size)
			break;
		if (h->type == PERF_RECORD_SAMPLE) {
			samples++;
			if (h->misc == PERF_RECORD_MISC_USER)
				user++;
		}
		off += h->size;
	}
	vt_result("clock-samples", samples >= 3 && user == samples, "%d samples, %d in user mode", samples, user);
	vt_syscall2(__NR_munmap, m, 2 * PAGE);
	closefd(fd);
}

// A task clock's sample holds its count as read in the timer, between the
// context's updates, which come at ticks and switches: from one sample to
// the next it grows with the sample's own time stamp. Five samples a tick,
// so most pairs have no tick between them; pairs the scheduler clock did
// not move across (a late tick holds it at its bound) say nothing.
static void test_clock_sample_reads(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_TASK_CLOCK);
	a.sample_period = 200000;
	a.sample_type = PERF_SAMPLE_TIME | PERF_SAMPLE_READ;
	a.flags = PERF_ATTR_DISABLED;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!vt_result("clock-read-open", fd >= 0 && (m > 0 || m < -4096), "fd %ld mmap %ld", fd, m))
		return;
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	struct clock_sample {
		struct perf_event_header h;
		unsigned long long time, value;
	};
	// No system calls while it runs: the ring's head says when there are enough.
	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	volatile struct perf_event_mmap_page *live = pg;
	for (unsigned long i = 0; i < 4000000000UL && live->data_head < 60 * sizeof(struct clock_sample); i++)
		spin_sink += i;
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
	char *data = (char *)m + PAGE;
	unsigned long long head = pg->data_head;
	int samples = 0, moved = 0, grew = 0, bad = 0;
	unsigned long long t0 = 0, v0 = 0;
	for (unsigned long long off = 0; off < head && off + sizeof(struct clock_sample) <= 4 * PAGE;) {
		struct clock_sample *s = (struct clock_sample *)(data + off);
		if (!s->h.size || s->h.type != PERF_RECORD_SAMPLE || s->h.size != sizeof(*s)) {
			bad++;
			break;
		}
		if (samples++ && s->time > t0) {
			moved++;
			grew += s->value > v0 && s->value - v0 <= s->time - t0 + 100000;
		}
		t0 = s->time;
		v0 = s->value;
		off += s->h.size;
	}
	vt_result("clock-sample-reads-grow", !bad && moved >= 20 && grew * 4 >= moved * 3,
		  "%d samples, the count grew with the time in %d of %d pairs (last %llu at %llu), %d bad", samples,
		  grew, moved, v0, t0, bad);
	vt_syscall2(__NR_munmap, m, 5 * PAGE);
	closefd(fd);
}

// A sample's call chain starts with its context marker and the sampled
// address: user samples with the user marker, kernel ones with the kernel's.
static void test_callchain_samples(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_TASK_CLOCK);
	a.sample_period = 1000000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (!vt_result("callchain-open", fd >= 0 && (m > 0 || m < -4096), "fd %ld mmap %ld", fd, m))
		return;
	spin(20000000);
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;
	unsigned long long head = pg->data_head;
	int samples = 0, good = 0;
	unsigned long long bad_marker = 0, bad_nr = 0;
	for (unsigned long long off = 0; off < head && off + sizeof(struct perf_event_header) <= PAGE;) {
		struct perf_event_header *h = (struct perf_event_header *)(data + off);
		if (!h->size || off + h->size > PAGE)
			break;
		if (h->type == PERF_RECORD_SAMPLE) {
			unsigned long long *u = (unsigned long long *)(h + 1);
			unsigned long long ip = u[0], nr = u[1];
			unsigned long long want = h->misc == PERF_RECORD_MISC_USER ? PERF_CONTEXT_USER : PERF_CONTEXT_KERNEL;
			samples++;
			if (nr >= 2 && nr <= PERF_MAX_STACK_DEPTH && h->size == sizeof(*h) + 8 * (2 + nr) &&
			    u[2] == want && u[3] == ip)
				good++;
			else
				bad_marker = u[2], bad_nr = nr;
		}
		off += h->size;
	}
	vt_result("callchain-samples", samples >= 3 && good == samples,
		  "%d samples, %d with their marker and address (last bad: nr %llu marker %llx)", samples, good, bad_nr,
		  bad_marker);
	vt_syscall2(__NR_munmap, m, 2 * PAGE);
	closefd(fd);
}

// User call chains follow the frame pointer through readable frames and
// end, without a fault, at the first frame that cannot be read: a chain of
// two made-up frames whose last link is null, a frame pointer into
// unmapped memory, and one into the kernel (whose memory is never read).
// Only samples taken inside the loop carry the made-up frames: a tick may
// also land on the way into or out of it, under the real frame pointer.
extern const char spin_fp_loop[], spin_fp_end[];
static __attribute__((noinline)) void spin_with_frame_pointer(unsigned long fp, unsigned long n)
{
	__asm__ volatile("push %%rbp\n\tmov %%rdx, %%rbp\n"
			 ".globl spin_fp_loop\nspin_fp_loop:\tdec %%rcx\n\tjnz spin_fp_loop\n"
			 ".globl spin_fp_end\nspin_fp_end:\tpop %%rbp"
			 : "+c"(n)
			 : "d"(fp)
			 : "memory", "cc");
}

static int user_chains(unsigned long fp, const unsigned long long *want, int nwant, int *samples)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_TASK_CLOCK);
	a.sample_period = 1000000;
	a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = vt_syscall6(__NR_mmap, 0, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (fd < 0 || (m < 0 && m > -4096))
		return -1;
	spin_with_frame_pointer(fp, 60000000);
	struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	char *data = (char *)m + PAGE;
	unsigned long long head = pg->data_head;
	int user = 0, good = 0;
	for (unsigned long long off = 0; off < head && off + sizeof(struct perf_event_header) <= 4 * PAGE;) {
		struct perf_event_header *h = (struct perf_event_header *)(data + off);
		if (!h->size || off + h->size > 4 * PAGE)
			break;
		unsigned long long *u = (unsigned long long *)(h + 1);
		if (h->type == PERF_RECORD_SAMPLE && h->misc == PERF_RECORD_MISC_USER &&
		    u[0] >= (unsigned long long)spin_fp_loop && u[0] <= (unsigned long long)spin_fp_end) {
			int ok = u[1] == (unsigned long long)(2 + nwant) && u[2] == PERF_CONTEXT_USER && u[3] == u[0];
			for (int i = 0; ok && i < nwant; i++)
				ok = u[4 + i] == want[i];
			user++;
			good += ok;
		}
		off += h->size;
	}
	vt_syscall2(__NR_munmap, m, 5 * PAGE);
	closefd(fd);
	*samples = user;
	return good;
}

static void test_user_callchains(void)
{
	// Frames as the processor leaves them: next frame pointer, return address.
	volatile unsigned long frames[4];
	frames[0] = (unsigned long)&frames[2];
	frames[1] = 0x1111;
	frames[2] = 0;
	frames[3] = 0x2222;
	static const unsigned long long two[2] = {0x1111, 0x2222};
	int n = 0;
	int good = user_chains((unsigned long)&frames[0], two, 2, &n);
	vt_result("callchain-user-frames", n >= 3 && good == n, "%d of %d user samples with both frames", good, n);
	good = user_chains(0x10, 0, 0, &n);
	vt_result("callchain-user-unmapped-frame", n >= 3 && good == n, "%d of %d user samples end at the address",
		  good, n);
	// A frame pointer into the kernel reads nothing of it.
	good = user_chains(0xffffffff81000000UL, 0, 0, &n);
	vt_result("callchain-user-kernel-frame", n >= 3 && good == n, "%d of %d user samples end at the address",
		  good, n);
	frames[0] = 0xffffffff81000000UL;
	good = user_chains((unsigned long)&frames[0], two, 1, &n);
	vt_result("callchain-user-frame-into-kernel", n >= 3 && good == n, "%d of %d user samples end after one frame",
		  good, n);
}

// System-wide events count every task on their CPU, and stop on disable.
// One counter on each processor the task may run on, so the faults are
// counted wherever it is placed.
static void test_cpu_wide(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	unsigned long mask = 0;
	long n = vt_syscall3(__NR_sched_getaffinity, 0, sizeof(mask), (long)&mask);
	long fd[64];
	int cpus = 0, opened = 0;
	for (int c = 0; n > 0 && c < 64; c++) {
		if (!(mask & (1UL << c)))
			continue;
		fd[cpus] = perf_open(&a, -1, c, -1, 0);
		opened += fd[cpus] >= 0;
		cpus++;
	}
	if (!vt_result("cpu-wide-open", cpus > 0 && opened == cpus, "%d of %d processors (mask %#lx)", opened, cpus,
		       mask))
		return;
	char *p = map_anon(40);
	touch(p, 16);
	unsigned long long v[64] = {0}, w[64] = {0}, sum = 0;
	for (int c = 0; c < cpus; c++)
		ioc(fd[c], PERF_EVENT_IOC_DISABLE, 0);
	for (int c = 0; c < cpus; c++) {
		rd(fd[c], &v[c], 8);
		sum += v[c];
	}
	vt_result("cpu-wide-counts", sum >= 16, "%llu faults for 16 pages on %d processors", sum, cpus);
	// Past a few ticks, so that a rescheduling would have put them back.
	struct {
		long s, ns;
	} ts = {0, 30000000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
	touch(p + 16 * PAGE, 16);
	int same = 0;
	for (int c = 0; c < cpus; c++) {
		rd(fd[c], &w[c], 8);
		same += w[c] == v[c];
	}
	vt_result("cpu-wide-disable", same == cpus, "%d of %d counters unchanged while disabled", same, cpus);
	for (int c = 0; c < cpus; c++)
		closefd(fd[c]);
	vt_syscall2(__NR_munmap, p, 40 * PAGE);
}

// A processor taken offline takes its events off for good: back online,
// an event opened for it neither counts nor gains enabled time.
static void test_cpu_offline(void)
{
	unsigned long mask = 0;
	long n = vt_syscall3(__NR_sched_getaffinity, 0, sizeof(mask), (long)&mask);
	int cpu = -1;
	for (int c = 1; n > 0 && c < 64; c++)
		if (mask & (1UL << c))
			cpu = c;
	if (cpu < 0 || !(mask & 1)) {
		vt_result("cpu-offline", 1, "no processor beside the first (mask %#lx)", mask);
		return;
	}
	// Off the processor that goes down, so that nothing here moves.
	unsigned long first = 1;
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(first), (long)&first);
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_CONTEXT_SWITCHES);
	a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED;
	long fd = perf_open(&a, -1, cpu, -1, 0);
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%d/online", cpu);
	long down = fd >= 0 ? vt_write_file(path, "0") : -1;
	if (!vt_result("cpu-offline-setup", fd >= 0 && down == 1, "open %ld on cpu %d, offline %ld", fd, cpu, down)) {
		if (fd >= 0)
			closefd(fd);
		vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
		return;
	}
	unsigned long long r1[2] = {9, 9}, r2[2] = {9, 9};
	long n1 = rd(fd, r1, sizeof(r1));
	long up = vt_write_file(path, "1");
	struct {
		long s, ns;
	} ts = {0, 30000000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
	long n2 = rd(fd, r2, sizeof(r2));
	vt_result("cpu-offline-removes-events", up == 1 && n1 == 16 && n2 == 16 && r2[0] == r1[0] && r2[1] == r1[1],
		  "online %ld; count %llu then %llu, enabled %llu then %llu ns", up, r1[0], r2[0], r1[1], r2[1]);
	closefd(fd);
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

// The first two processors this task may run on; 0 when it has one.
static int two_cpus(unsigned long *mask, int *here, int *there)
{
	long n = vt_syscall3(__NR_sched_getaffinity, 0, sizeof(*mask), (long)mask);
	*here = *there = -1;
	for (int c = 0; n > 0 && c < 64; c++)
		if (*mask & (1UL << c)) {
			if (*here < 0)
				*here = c;
			else if (*there < 0)
				*there = c;
		}
	return *there >= 0;
}

// A task's event for another processor waits while the task runs here
// (install puts it on, the first switch takes it off for good): it counts
// nothing and its running time stands still, yet its enabled time keeps
// growing, and only a read brings that time up to date.
static void test_other_cpu_waits(void)
{
	unsigned long mask = 0, one;
	int here, there;
	if (!two_cpus(&mask, &here, &there)) {
		vt_result("other-cpu-waits", 1, "one processor (mask %#lx)", mask);
		return;
	}
	one = 1UL << here;
	long pinned = vt_syscall3(__NR_sched_setaffinity, 0, sizeof(one), (long)&one);
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING;
	long fd = perf_open(&a, 0, there, -1, 0);
	if (!vt_result("other-cpu-open", pinned == 0 && fd >= 0, "pin %ld, open %ld (cpu %d, running on %d)", pinned,
		       fd, there, here)) {
		vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
		return;
	}
	char *p = map_anon(8);
	touch(p, 8);
	spin_past_own_time();
	unsigned long long r1[3] = {9, 9, 9}, r2[3] = {9, 9, 9};
	long n1 = rd(fd, r1, sizeof(r1));
	spin_past_own_time();
	long n2 = rd(fd, r2, sizeof(r2));
	vt_result("other-cpu-waits", n1 == 24 && n2 == 24 && r2[0] == 0 && r2[2] == r1[2] && r1[1] > 10000000ULL &&
					     r2[1] - r1[1] > 10000000ULL,
		  "count %llu, enabled %llu then %llu ns, running %llu then %llu", r2[0], r1[1], r2[1], r1[2],
		  r2[2]);
	closefd(fd);
	vt_syscall2(__NR_munmap, p, 8 * PAGE);
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

// A disable settles the enabled time of an event that waits off the
// counters (one for another processor), and the control page shows it
// without a read: no sched-out refreshed it since the first switch.
static void test_userpage_after_disable(void)
{
	unsigned long mask = 0, one;
	int here, there;
	if (!two_cpus(&mask, &here, &there)) {
		vt_result("userpage-after-disable", 1, "one processor (mask %#lx)", mask);
		return;
	}
	one = 1UL << here;
	long pinned = vt_syscall3(__NR_sched_setaffinity, 0, sizeof(one), (long)&one);
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_DISABLED;
	a.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED;
	long fd = perf_open(&a, 0, there, -1, 0);
	long m = fd >= 0 ? vt_syscall6(__NR_mmap, 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : -1;
	if (!vt_result("userpage-after-disable-open", pinned == 0 && fd >= 0 && (m > 0 || m < -4096),
		       "pin %ld, open %ld, mmap %ld", pinned, fd, m)) {
		if (fd >= 0)
			closefd(fd);
		vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
		return;
	}
	volatile struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	ioc(fd, PERF_EVENT_IOC_ENABLE, 0);
	spin_past_own_time();
	ioc(fd, PERF_EVENT_IOC_DISABLE, 0);
	unsigned long long shown = pg->time_enabled;
	unsigned lock = pg->lock;
	unsigned long long r[2] = {9, 9};
	long got = rd(fd, r, sizeof(r));
	vt_result("userpage-after-disable", got == 16 && lock % 2 == 0 && shown > 10000000ULL && shown == r[1],
		  "read %ld, page enabled %llu ns (lock %u), read enabled %llu ns", got, shown, lock, r[1]);
	vt_syscall2(__NR_munmap, m, PAGE);
	closefd(fd);
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

// Each read refreshes the control page, unlocked: two processes reading one
// event on two processors at once take turns there, and every refresh
// moves the sequence count by exactly two.
static void test_userpage_concurrent_reads(void)
{
	unsigned long mask = 0;
	int cpus[2];
	if (!two_cpus(&mask, &cpus[0], &cpus[1])) {
		vt_result("userpage-concurrent-reads", 1, "one processor (mask %#lx)", mask);
		return;
	}
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_DISABLED;
	long fd = perf_open(&a, 0, -1, -1, 0);
	long m = fd >= 0 ? vt_syscall6(__NR_mmap, 0, PAGE, PROT_READ, MAP_SHARED, fd, 0) : -1;
	if (!vt_result("userpage-concurrent-open", fd >= 0 && (m > 0 || m < -4096), "open %ld, mmap %ld", fd, m)) {
		if (fd >= 0)
			closefd(fd);
		return;
	}
	volatile struct perf_event_mmap_page *pg = (struct perf_event_mmap_page *)m;
	unsigned start = pg->lock;
	enum { READS = 150000 };
	long pid = vt_syscall0(__NR_fork);
	unsigned long one = 1UL << cpus[pid == 0];
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(one), (long)&one);
	unsigned long long v;
	for (int i = 0; i < READS; i++)
		(void)rd(fd, &v, sizeof(v));
	if (pid == 0)
		vt_syscall1(__NR_exit, 0);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	unsigned end = pg->lock;
	vt_result("userpage-concurrent-reads", pid > 0 && start % 2 == 0 && end - start == 4 * READS,
		  "fork %ld, lock %u -> %u, %u refreshes for %d reads", pid, start, end, (end - start) / 2, 2 * READS);
	vt_syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
	vt_syscall2(__NR_munmap, m, PAGE);
	closefd(fd);
}

// An event limited by refresh turns itself off after that many overflows.
static void test_refresh_limit(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.sample_period = 1;
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	long fd = perf_open(&a, 0, -1, -1, 0);
	char *p = map_anon(32);
	long r = ioc(fd, PERF_EVENT_IOC_REFRESH, 2);
	touch(p, 8);
	struct {
		long s, ns;
	} ts = {0, 30000000};
	vt_syscall2(__NR_nanosleep, &ts, 0);
	unsigned long long c1 = 0, c2 = 0;
	rd(fd, &c1, 8);
	touch(p + 8 * PAGE, 16);
	rd(fd, &c2, 8);
	vt_result("refresh-limit", fd >= 0 && r == 0 && c1 >= 2 && c1 <= 8 && c2 == c1,
		  "refresh %ld, %llu faults counted, %llu after 16 more", r, c1, c2);
	closefd(fd);
	vt_syscall2(__NR_munmap, p, 32 * PAGE);
}

// With PERF_IOC_FLAG_GROUP an ioctl on any member acts on the whole group;
// without it only on the event named.
static void test_group_ioctls(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	long leader = perf_open(&a, 0, -1, -1, 0);
	a.flags = PERF_ATTR_DISABLED | PERF_ATTR_EXCLUDE_KERNEL;
	long member = perf_open(&a, 0, -1, leader, 0);
	if (!vt_result("group-ioctl-open", leader >= 0 && member >= 0, "open %ld/%ld", leader, member))
		return;
	char *p = map_anon(12);
	long on = ioc(member, PERF_EVENT_IOC_ENABLE, PERF_IOC_FLAG_GROUP);
	touch(p, 4);
	long off = ioc(member, PERF_EVENT_IOC_DISABLE, PERF_IOC_FLAG_GROUP);
	unsigned long long l1 = 0, m1 = 0;
	rd(leader, &l1, 8);
	rd(member, &m1, 8);
	touch(p + 4 * PAGE, 2);
	unsigned long long l2 = 0, m2 = 0;
	rd(leader, &l2, 8);
	rd(member, &m2, 8);
	vt_result("group-ioctl-enable-disable", on == 0 && off == 0 && l1 >= 4 && m1 >= 4 && l2 == l1 && m2 == m1,
		  "enable %ld disable %ld: leader %llu/%llu member %llu/%llu", on, off, l1, l2, m1, m2);

	// The member alone: the leader stays off.
	ioc(leader, PERF_EVENT_IOC_ENABLE, 0);
	ioc(member, PERF_EVENT_IOC_ENABLE, 0);
	ioc(member, PERF_EVENT_IOC_DISABLE, 0);
	touch(p + 6 * PAGE, 2);
	unsigned long long l3 = 0, m3 = 0;
	rd(leader, &l3, 8);
	rd(member, &m3, 8);
	vt_result("group-ioctl-one-member", l3 >= l2 + 2 && m3 == m2, "leader %llu -> %llu, member %llu -> %llu", l2,
		  l3, m2, m3);

	long reset = ioc(leader, PERF_EVENT_IOC_RESET, PERF_IOC_FLAG_GROUP);
	ioc(leader, PERF_EVENT_IOC_DISABLE, 0);
	unsigned long long l4 = 99, m4 = 99;
	rd(leader, &l4, 8);
	rd(member, &m4, 8);
	vt_result("group-ioctl-reset", reset == 0 && l4 <= 1 && m4 == 0, "reset %ld: leader %llu member %llu", reset,
		  l4, m4);
	closefd(member);
	closefd(leader);
	vt_syscall2(__NR_munmap, p, 12 * PAGE);
}

static void test_ioctls(void)
{
	struct perf_event_attr a;
	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	long fd = perf_open(&a, 0, -1, -1, 0);
	unsigned long long period = 0;
	vt_expect_ret("period-non-sampling", ioc(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&period), -EINVAL);
	closefd(fd);
	a.sample_period = 10;
	fd = perf_open(&a, 0, -1, -1, 0);
	vt_expect_ret("period-zero", ioc(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&period), -EINVAL);
	period = 5;
	vt_expect_ret("period-ok", ioc(fd, PERF_EVENT_IOC_PERIOD, (unsigned long)&period), 0);
	vt_expect_ret("ioctl-unknown", ioc(fd, 0x2499, 0), -ENOTTY);
	closefd(fd);
}

static void test_bad_records(void)
{
	struct {
		struct perf_event_attr a;
		unsigned long long extra;
	} big;
	struct perf_event_attr a;

	sw_attr(&big.a, PERF_COUNT_SW_PAGE_FAULTS);
	big.a.size = 80;
	big.extra = 1;
	vt_expect_ret("size-80-nonzero-tail", perf_open(&big.a, 0, -1, -1, 0), -E2BIG);
	vt_result("size-80-told-72", big.a.size == 72, "size field %u", big.a.size);
	big.a.size = 80;
	big.extra = 0;
	long fd = perf_open(&big.a, 0, -1, -1, 0);
	vt_result("size-80-zero-tail", fd >= 0, "open: %ld", fd);
	closefd(fd);

	static const struct {
		const char *name;
		unsigned int type, size;
		unsigned long long config, flags, sample_type, read_format;
		unsigned int reserved;
		long want;
	} cases[] = {
		{"size-0-is-64", PERF_TYPE_SOFTWARE, 0, 2, 0, 0, 0, 0, 0},
		{"size-65", PERF_TYPE_SOFTWARE, 65, 2, 0, 0, 0, 0, 0},
		{"size-32", PERF_TYPE_SOFTWARE, 32, 2, 0, 0, 0, 0, -E2BIG},
		{"size-8192", PERF_TYPE_SOFTWARE, 8192, 2, 0, 0, 0, 0, -E2BIG},
		{"type-tracepoint", PERF_TYPE_TRACEPOINT, 72, 0, 0, 0, 0, 0, -EINVAL},
		{"type-5", 5, 72, 0, 0, 0, 0, 0, -EINVAL},
		{"sw-id-9", PERF_TYPE_SOFTWARE, 72, 9, 0, 0, 0, 0, -EINVAL},
		{"reserved-flag", PERF_TYPE_SOFTWARE, 72, 2, 1ULL << 16, 0, 0, 0, -EINVAL},
		{"reserved-word", PERF_TYPE_SOFTWARE, 72, 2, 0, 0, 0, 1, -EINVAL},
		{"sample-type-bit-11", PERF_TYPE_SOFTWARE, 72, 2, 0, 1ULL << 11, 0, 0, -EINVAL},
		{"read-format-bit-4", PERF_TYPE_SOFTWARE, 72, 2, 0, 0, 1ULL << 4, 0, -EINVAL},
		{"inherit-group-read", PERF_TYPE_SOFTWARE, 72, 2, PERF_ATTR_INHERIT, 0, PERF_FORMAT_GROUP, 0, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(&a, 0, sizeof(a));
		a.type = cases[i].type;
		a.size = cases[i].size;
		a.config = cases[i].config;
		a.flags = cases[i].flags;
		a.sample_type = cases[i].sample_type;
		a.read_format = cases[i].read_format;
		a.__reserved_2 = cases[i].reserved;
		long r = perf_open(&a, 0, -1, -1, 0);
		if (cases[i].want == 0) {
			vt_result(cases[i].name, r >= 0, "open: %ld", r);
			if (r >= 0)
				closefd(r);
		} else {
			vt_expect_ret(cases[i].name, r, cases[i].want);
		}
	}
	// Hardware counters are whatever the machine offers: none (-ENODEV),
	// or counters whose overflow arrives as an NMI through the local APIC.
	memset(&a, 0, sizeof(a));
	a.type = PERF_TYPE_HARDWARE;
	a.config = PERF_COUNT_HW_INSTRUCTIONS;
	long hw = perf_open(&a, 0, -1, -1, 0);
	if (hw == -ENODEV) {
		vt_result("hw-events", 1, "no counters");
	} else {
		unsigned long long v;
		long n = rd(hw, &v, 8);
		a.sample_period = 1000;
		long sampling = perf_open(&a, 0, -1, -1, 0);
		a.sample_period = 0;
		a.config = 99;
		long unknown = perf_open(&a, 0, -1, -1, 0);
		vt_result("hw-events", hw >= 0 && n == 8 && sampling >= 0 && unknown == -EINVAL,
			  "open %ld read %ld sampling %ld unknown id %ld", hw, n, sampling, unknown);
		if (sampling >= 0)
			closefd(sampling);
		closefd(hw);

		// What the AMD model (the one this case boots) maps and refuses.
		static const struct {
			const char *name;
			unsigned int type;
			unsigned long long config, period;
			long want;
		} hw_cases[] = {
			{"hw-bus-cycles-unmapped", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BUS_CYCLES, 0, -EINVAL},
			{"hw-cache-l1i-write-invalid", PERF_TYPE_HW_CACHE, PERF_COUNT_HW_CACHE_L1I | 1 << 8, 0, -EINVAL},
			{"hw-cache-l1i-prefetch-miss-unsupported", PERF_TYPE_HW_CACHE,
			 PERF_COUNT_HW_CACHE_L1I | 2 << 8 | 1 << 16, 0, -ENOENT},
			{"hw-cache-type-6", PERF_TYPE_HW_CACHE, 6, 0, -EINVAL},
			{"hw-cache-l1d-read-miss", PERF_TYPE_HW_CACHE, PERF_COUNT_HW_CACHE_L1D | 1 << 16, 0, 0},
			{"hw-branch-trace-unavailable", PERF_TYPE_HARDWARE, PERF_COUNT_HW_BRANCH_INSTRUCTIONS, 1,
			 -EOPNOTSUPP},
			{"hw-raw", PERF_TYPE_RAW, 0xc0, 0, 0},
		};
		for (unsigned i = 0; i < sizeof(hw_cases) / sizeof(hw_cases[0]); i++) {
			memset(&a, 0, sizeof(a));
			a.type = hw_cases[i].type;
			a.config = hw_cases[i].config;
			a.sample_period = hw_cases[i].period;
			a.flags = PERF_ATTR_EXCLUDE_KERNEL;
			long r = perf_open(&a, 0, -1, -1, 0);
			if (hw_cases[i].want == 0) {
				vt_result(hw_cases[i].name, r >= 0, "open: %ld", r);
				if (r >= 0)
					closefd(r);
			} else {
				vt_expect_ret(hw_cases[i].name, r, hw_cases[i].want);
			}
		}
	}

	sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
	vt_expect_ret("flags-bit-2", perf_open(&a, 0, -1, -1, 4), -EINVAL);
	vt_expect_ret("bad-pointer", perf_open((struct perf_event_attr *)8, 0, -1, -1, 0), -EFAULT);
	vt_expect_ret("no-such-pid", perf_open(&a, 99999, -1, -1, 0), -ESRCH);
	vt_expect_ret("pid-cpu-both-any", perf_open(&a, -1, -1, -1, 0), -EINVAL);
	vt_expect_ret("cpu-9", perf_open(&a, -1, 9, -1, 0), -EINVAL);

	fd = perf_open(&a, -1, 0, -1, 0);
	vt_result("cpu-wide-root", fd >= 0, "open: %ld", fd);
	closefd(fd);

	// Unprivileged: no system-wide events, no events on others' tasks.
	long pid = vt_syscall0(__NR_fork);
	if (pid == 0) {
		int bad = 0;
		vt_syscall1(__NR_setgid, 1000);
		vt_syscall1(__NR_setuid, 1000);
		if (perf_open(&a, -1, 0, -1, 0) != -EACCES)
			bad |= 1;
		if (perf_open(&a, 1, -1, -1, 0) != -EACCES)
			bad |= 2;
		long own = perf_open(&a, 0, -1, -1, 0);
		if (own < 0)
			bad |= 4;
		vt_syscall1(__NR_exit, bad);
	}
	int status = -1;
	vt_syscall4(__NR_wait4, pid, &status, 0, 0);
	vt_result("unprivileged", status == 0, "child status %#x (1 cpu-wide, 2 other task, 4 own task)", status);
}

// The paranoia level decides who may count the kernel and who may watch a
// whole processor: above 1 a task event that counts kernel mode needs the
// capability, at 0 and below a system-wide event does not.
static void test_paranoia(void)
{
	vt_syscall6(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	const char *knob = "/proc/sys/kernel/perf_event_paranoid";
	char buf[16] = {0};
	long r = vt_read_file(knob, buf, sizeof(buf));
	vt_result("paranoid-default", r > 0 && buf[0] == '1', "read %ld: %s", r, buf);
	static const struct {
		const char *level;
		int want; /* bits: 1 kernel-counting task event refused, 2 cpu-wide refused */
	} cases[] = {{"2", 3}, {"1", 2}, {"0", 0}, {"-1", 0}};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		vt_write_file(knob, cases[i].level);
		long pid = vt_syscall0(__NR_fork);
		if (pid == 0) {
			struct perf_event_attr a;
			int got = 0;
			vt_syscall1(__NR_setgid, 1000);
			vt_syscall1(__NR_setuid, 1000);
			sw_attr(&a, PERF_COUNT_SW_PAGE_FAULTS);
			long fd = perf_open(&a, 0, -1, -1, 0);
			if (fd == -EACCES)
				got |= 1;
			else if (fd < 0)
				got |= 4;
			a.flags = PERF_ATTR_EXCLUDE_KERNEL;
			long user = perf_open(&a, 0, -1, -1, 0);
			if (user < 0)
				got |= 8;
			long cpu = perf_open(&a, -1, 0, -1, 0);
			if (cpu == -EACCES)
				got |= 2;
			else if (cpu < 0)
				got |= 4;
			vt_syscall1(__NR_exit, got);
		}
		int status = -1;
		vt_syscall4(__NR_wait4, pid, &status, 0, 0);
		char name[32];
		snprintf(name, sizeof(name), "paranoid-%s", cases[i].level);
		vt_result(name, status == cases[i].want << 8,
			  "child status %#x, want %#x (1 kernel refused, 2 cpu-wide refused, 4 other error, 8 user-only "
			  "refused)",
			  status, cases[i].want << 8);
	}
	vt_write_file(knob, "1");
}

// The per-CPU reserve and the overcommit switch take only sound values.
static void test_sysfs_knobs(void)
{
	vt_syscall6(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	const char *dir = "/sys/devices/system/cpu/perf_events/";
	char path[96], buf[32];
	strcpy(path, dir);
	strcat(path, "overcommit");
	long r = vt_read_file(path, buf, sizeof(buf));
	vt_result("overcommit-default", r > 0 && buf[0] == '1', "read %ld", r);
	vt_expect_ret("overcommit-2", vt_write_file(path, "2"), -EINVAL);
	vt_result("overcommit-0", vt_write_file(path, "0") > 0, "write 0");
	vt_write_file(path, "1");
	strcpy(path, dir);
	strcat(path, "reserve_percpu");
	r = vt_read_file(path, buf, sizeof(buf));
	vt_result("reserve-default", r > 0 && buf[0] == '0', "read %ld", r);
	vt_expect_ret("reserve-too-many", vt_write_file(path, "99"), -EINVAL);
	vt_result("reserve-0", vt_write_file(path, "0") > 0, "write 0");
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "on-exec"))
		return on_exec_check(strtol(argv[2], 0, 10));
	test_sysfs_knobs();
	test_paranoia();
	test_bad_records();
	test_page_faults();
	test_exclude_kernel();
	test_task_clock();
	test_context_switches();
	test_group();
	test_hw_groups();
	test_inherit();
	test_inherit_rotating_groups();
	test_inherit_pingpong();
	test_enable_on_exec();
	test_ioctls();
	test_group_ioctls();
	test_cpu_wide();
	test_other_cpu_waits();
	test_userpage_after_disable();
	test_userpage_concurrent_reads();
	test_refresh_limit();
	test_ring_buffer();
	test_set_output();
	test_wakeup_events();
	test_clock_samples();
	test_clock_sample_reads();
	test_callchain_samples();
	test_user_callchains();
	test_task_records();
	test_mmap_records();
	test_cpu_offline();
	vt_end();
}
