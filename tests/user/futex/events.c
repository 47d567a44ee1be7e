// epoll over pipes, eventfds and sockets in level and edge modes, one-shot,
// nesting and keyed wake-ups; eventfd counters, semaphore reads and
// readiness; signalfd records and blocking reads; timerfd counts, settings
// and errors; poll past its stack chunk and select's time left. Numbers and
// layouts come from the kernel's headers.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vorix/eventpoll_abi.h"
#include "vorix/mman.h"
#include "vorix/poll_abi.h"
#include "vorix/signalfd_abi.h"
#include "vorix/socket_abi.h"
#include "vt.h"

#define EFD_SEMAPHORE 1
#define EFD_NONBLOCK 04000

static long ep_create(int flags) { return vt_syscall1(__NR_epoll_create1, flags); }
static long ep_ctl(long ep, int op, long fd, unsigned events, unsigned long long data)
{
	struct epoll_event ev = {events, data};
	return vt_syscall4(__NR_epoll_ctl, ep, op, fd, &ev);
}
static long ep_wait(long ep, struct epoll_event *ev, int max, int timeout)
{
	return vt_syscall4(__NR_epoll_wait, ep, ev, max, timeout);
}
static long efd_create(unsigned count, int flags) { return vt_syscall2(__NR_eventfd2, count, flags); }
static long rd(long fd, void *b, long n) { return vt_syscall3(__NR_read, fd, b, n); }
static long wr(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long cl(long fd) { return vt_syscall1(__NR_close, fd); }

static void test_epoll_pipe_modes(void)
{
	struct {
		const char *name;
		unsigned flags;
		int want[3];	/* reports of wait 1, wait 2, wait 3 after a new write */
	} cases[] = {
		{"epoll-pipe-level", 0, {1, 1, 1}},
		{"epoll-pipe-edge", EPOLLET, {1, 0, 1}},
		{"epoll-pipe-oneshot", EPOLLONESHOT, {1, 0, 0}},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int p[2];
		vt_syscall2(__NR_pipe2, p, 0);
		long ep = ep_create(0);
		long r = ep_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN | cases[i].flags, 77);
		wr(p[1], "x", 1);
		struct epoll_event ev[4];
		long n1 = ep_wait(ep, ev, 4, 0);
		int data_ok = n1 == 1 && ev[0].data == 77 && ev[0].events == EPOLLIN;
		long n2 = ep_wait(ep, ev, 4, 0);
		wr(p[1], "y", 1);
		long n3 = ep_wait(ep, ev, 4, 0);
		vt_result(cases[i].name,
			  r == 0 && data_ok && n1 == cases[i].want[0] && n2 == cases[i].want[1] && n3 == cases[i].want[2],
			  "ctl %ld waits %ld %ld %ld", r, n1, n2, n3);
		cl(ep);
		cl(p[0]);
		cl(p[1]);
	}
}

static void test_epoll_eventfd_and_errors(void)
{
	long ep = ep_create(EPOLL_CLOEXEC);
	long efd = efd_create(0, EFD_NONBLOCK);
	struct epoll_event ev[4];
	vt_expect_ret("epoll-add", ep_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN | EPOLLET, 5), 0);
	vt_expect_ret("epoll-add-twice", ep_ctl(ep, EPOLL_CTL_ADD, efd, EPOLLIN, 5), -EEXIST);
	vt_expect_ret("epoll-add-self", ep_ctl(ep, EPOLL_CTL_ADD, ep, EPOLLIN, 0), -EINVAL);
	vt_expect_ret("epoll-mod-missing", ep_ctl(ep, EPOLL_CTL_MOD, 0, EPOLLIN, 0), -ENOENT);
	vt_expect_ret("epoll-bad-fd", ep_ctl(ep, EPOLL_CTL_ADD, 99, EPOLLIN, 0), -EBADF);
	vt_expect_ret("epoll-not-epoll", ep_ctl(efd, EPOLL_CTL_ADD, ep, EPOLLIN, 0), -EINVAL);
	vt_expect_ret("epoll-wait-maxevents-0", ep_wait(ep, ev, 0, 0), -EINVAL);
	vt_expect_ret("epoll-create-bad-flags", ep_create(1), -EINVAL);
	vt_expect_ret("epoll-create-size-0", vt_syscall1(__NR_epoll_create, 0), -EINVAL);
	vt_expect_ret("epoll-eventfd-idle", ep_wait(ep, ev, 4, 0), 0);
	unsigned long long one = 1;
	wr(efd, &one, 8);
	long n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll-eventfd-edge", n == 1 && ev[0].data == 5 && ep_wait(ep, ev, 4, 0) == 0, "n %ld", n);
	// A wait that times out waits about its time.
	long t = ep_wait(ep, ev, 4, 20);
	vt_expect_ret("epoll-wait-timeout", t, 0);

	// Nesting: the inner instance is readable through the outer one; a
	// loop back is refused.
	long inner = ep_create(0);
	vt_expect_ret("epoll-nest", ep_ctl(ep, EPOLL_CTL_ADD, inner, EPOLLIN, 9), 0);
	vt_expect_ret("epoll-loop", ep_ctl(inner, EPOLL_CTL_ADD, ep, EPOLLIN, 0), -ELOOP);
	long efd2 = efd_create(1, 0);
	ep_ctl(inner, EPOLL_CTL_ADD, efd2, EPOLLIN, 0);
	n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll-nested-ready", n == 1 && ev[0].data == 9, "n %ld data %llu", n, ev[0].data);

	// Closing the last descriptor of a registered file removes its item;
	// a duplicate keeps it.
	long dup = vt_syscall1(__NR_dup, efd2);
	cl(efd2);
	n = ep_wait(inner, ev, 4, 0);
	cl(dup);
	long n_after = ep_wait(inner, ev, 4, 0);
	vt_result("epoll-close-removes", n == 1 && n_after == 0, "with dup %ld after %ld", n, n_after);
	cl(inner);
	cl(efd);
	cl(ep);
}

// A wake-up that names only events outside an item's mask leaves the item
// alone: an edge-triggered reader whose input is still unread is not told
// again when its socket gets room to send.
static void test_epoll_wake_key(void)
{
	int sv[2];
	vt_expect_ret("epoll-key-pair", vt_syscall4(__NR_socketpair, AF_UNIX, SOCK_STREAM, 0, sv), 0);
	long ep = ep_create(0);
	struct epoll_event ev[4];
	ep_ctl(ep, EPOLL_CTL_ADD, sv[0], EPOLLIN | EPOLLET, 4);
	wr(sv[1], "x", 1);
	long n = ep_wait(ep, ev, 4, 0);
	long again = ep_wait(ep, ev, 4, 0);
	// sv[0]'s own message, once read, gives it room: a POLLOUT wake-up.
	char c;
	wr(sv[0], "y", 1);
	long got = rd(sv[1], &c, 1);
	long after = ep_wait(ep, ev, 4, 0);
	vt_result("epoll-wake-key", n == 1 && again == 0 && got == 1 && after == 0, "n %ld again %ld read %ld after %ld",
		  n, again, got, after);
	cl(ep);
	cl(sv[0]);
	cl(sv[1]);
}

// A hang-up is reported whatever mask was asked for, after ADD and after
// MOD alike.
static void test_epoll_hangup(void)
{
	for (int mod = 0; mod < 2; mod++) {
		int p[2];
		vt_syscall2(__NR_pipe2, p, 0);
		long ep = ep_create(0);
		ep_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 1);
		if (mod)
			ep_ctl(ep, EPOLL_CTL_MOD, p[0], EPOLLIN, 2);
		cl(p[1]);
		struct epoll_event ev[2];
		long n = ep_wait(ep, ev, 2, 0);
		vt_result(mod ? "epoll-hangup-after-mod" : "epoll-hangup-after-add", n == 1 && (ev[0].events & EPOLLHUP),
			  "n %ld events %x", n, n == 1 ? ev[0].events : 0);
		cl(ep);
		cl(p[0]);
	}
}

// An item that was ready but is not any more when the wait looks at it
// does not end the wait: it goes on until the next event.
static void test_epoll_stale_ready(void)
{
	int p[2];
	vt_syscall2(__NR_pipe2, p, 0);
	long ep = ep_create(0);
	wr(p[1], "x", 1);
	ep_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 6);
	char c;
	rd(p[0], &c, 1);
	pid_t pid = fork();
	if (pid == 0) {
		struct timespec d = {0, 50 * 1000 * 1000};
		nanosleep(&d, 0);
		wr(p[1], "y", 1);
		_exit(0);
	}
	struct epoll_event ev[2];
	long n = ep_wait(ep, ev, 2, -1);
	vt_result("epoll-wait-past-a-stale-item", n == 1 && ev[0].data == 6, "n %ld", n);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	cl(ep);
	cl(p[0]);
	cl(p[1]);
}

// A task asleep on an instance that watches another instance is woken
// when the inner one gets an event.
static void test_epoll_nested_wake(void)
{
	int p[2];
	vt_syscall2(__NR_pipe2, p, 0);
	long outer = ep_create(0), inner = ep_create(0);
	ep_ctl(inner, EPOLL_CTL_ADD, p[0], EPOLLIN, 1);
	ep_ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN, 2);
	pid_t pid = fork();
	if (pid == 0) {
		struct timespec d = {0, 50 * 1000 * 1000};
		nanosleep(&d, 0);
		wr(p[1], "x", 1);
		_exit(0);
	}
	struct epoll_event ev[2];
	long n = ep_wait(outer, ev, 2, 5000);
	vt_result("epoll-nested-wakes-the-outer-waiter", n == 1 && ev[0].data == 2, "n %ld", n);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	cl(outer);
	cl(inner);
	cl(p[0]);
	cl(p[1]);
}

static void on_alarm(int sig) { (void)sig; }

static void test_eventfd(void)
{
	long efd = efd_create(0, EFD_NONBLOCK);
	unsigned long long v = 0;
	vt_expect_ret("eventfd-empty-read", rd(efd, &v, 8), -EAGAIN);
	vt_expect_ret("eventfd-short-read", rd(efd, &v, 4), -EINVAL);
	v = 3;
	wr(efd, &v, 8);
	v = 0;
	long r = rd(efd, &v, 8);
	vt_result("eventfd-read-all", r == 8 && v == 3, "ret %ld value %llu", r, v);
	v = 0xffffffffffffffffULL;
	vt_expect_ret("eventfd-write-max", wr(efd, &v, 8), -EINVAL);
	v = 0xfffffffffffffffeULL;
	vt_expect_ret("eventfd-write-to-limit", wr(efd, &v, 8), 8);
	v = 1;
	vt_expect_ret("eventfd-write-over-limit", wr(efd, &v, 8), -EAGAIN);
	cl(efd);

	// Readiness at both ends: empty is writable only; one below the limit
	// is readable but no longer writable.
	efd = efd_create(0, EFD_NONBLOCK);
	struct pollfd pf = {(int)efd, POLLIN | POLLOUT, 0};
	long n0 = vt_syscall3(__NR_poll, &pf, 1, 0);
	short at0 = pf.revents;
	v = 0xfffffffffffffffeULL;
	wr(efd, &v, 8);
	pf.revents = 0;
	long n1 = vt_syscall3(__NR_poll, &pf, 1, 0);
	vt_result("eventfd-poll-ends", n0 == 1 && at0 == POLLOUT && n1 == 1 && pf.revents == POLLIN,
		  "empty %lx near limit %lx", (long)at0, (long)pf.revents);
	cl(efd);

	efd = efd_create(3, EFD_SEMAPHORE | EFD_NONBLOCK);
	int ones = 0;
	for (int i = 0; i < 3; i++)
		ones += rd(efd, &v, 8) == 8 && v == 1;
	vt_result("eventfd-semaphore", ones == 3 && rd(efd, &v, 8) == -EAGAIN, "ones %d", ones);
	cl(efd);
	vt_expect_ret("eventfd-bad-flags", efd_create(0, 8), -EINVAL);

	// A blocked reader is woken by a write from another process.
	efd = efd_create(0, 0);
	pid_t pid = fork();
	if (pid == 0) {
		struct timespec d = {0, 20 * 1000000};
		nanosleep(&d, 0);
		unsigned long long w = 42;
		wr(efd, &w, 8);
		_exit(0);
	}
	v = 0;
	r = rd(efd, &v, 8);
	vt_syscall4(__NR_wait4, pid, 0, 0, 0);
	vt_result("eventfd-blocking-read", r == 8 && v == 42, "ret %ld value %llu", r, v);
	cl(efd);

	// A blocked read, of an empty eventfd and of an unarmed timerfd, ends
	// with EINTR when a signal whose handler does not restart arrives. The
	// alarm repeats: on a slow host the first can come before the read
	// blocks, and its handler runs with nothing to interrupt.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, 0);
	long fds[2] = {efd_create(0, 0), vt_syscall2(__NR_timerfd_create, 1 /* monotonic */, 0)};
	for (int i = 0; i < 2; i++) {
		ualarm(20000, 20000);
		r = rd(fds[i], &v, 8);
		ualarm(0, 0);
		vt_result(i ? "timerfd-blocked-read-signal" : "eventfd-blocked-read-signal", r == -EINTR, "ret %ld", r);
		cl(fds[i]);
	}
	signal(SIGALRM, SIG_DFL);
}

static void test_signalfd(void)
{
	unsigned long mask = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1)) | (1UL << (SIGKILL - 1));
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, &mask, 0, 8);
	long sfd = vt_syscall4(__NR_signalfd4, -1, &mask, 8, SFD_NONBLOCK);
	vt_expect_ret("signalfd-bad-size", vt_syscall4(__NR_signalfd4, -1, &mask, 4, 0), -EINVAL);
	vt_expect_ret("signalfd-bad-flags", vt_syscall4(__NR_signalfd4, -1, &mask, 8, 1), -EINVAL);
	struct signalfd_siginfo si[4];
	vt_expect_ret("signalfd-none-pending", rd(sfd, si, sizeof(si)), -EAGAIN);
	vt_expect_ret("signalfd-small-buffer", rd(sfd, si, 100), -EINVAL);
	long pid = vt_syscall0(__NR_getpid);
	vt_syscall2(__NR_kill, pid, SIGUSR1);
	vt_syscall2(__NR_kill, pid, SIGUSR2);
	memset(si, 0xff, sizeof(si));
	long r = rd(sfd, si, sizeof(si));
	vt_result("signalfd-two-records", r == 256 && si[0].ssi_signo == SIGUSR1 && si[1].ssi_signo == SIGUSR2 &&
						 si[0].ssi_pid == (unsigned)pid && si[0].ssi_code == 0 &&
						 si[0].__pad[0] == 0,
		  "ret %ld signos %u %u pid %u", r, si[0].ssi_signo, si[1].ssi_signo, si[0].ssi_pid);
	// The descriptor is pollable through epoll.
	long ep = ep_create(0);
	ep_ctl(ep, EPOLL_CTL_ADD, sfd, EPOLLIN, 1);
	struct epoll_event ev[2];
	long idle = ep_wait(ep, ev, 2, 0);
	vt_syscall2(__NR_kill, pid, SIGUSR1);
	long ready = ep_wait(ep, ev, 2, 0);
	rd(sfd, si, sizeof(si));
	vt_result("signalfd-epoll", idle == 0 && ready == 1, "idle %ld ready %ld", idle, ready);
	// Re-setting the mask through the descriptor.
	unsigned long only2 = 1UL << (SIGUSR2 - 1);
	vt_expect_ret("signalfd-update", vt_syscall4(__NR_signalfd4, sfd, &only2, 8, 0), sfd);
	vt_syscall2(__NR_kill, pid, SIGUSR1);
	vt_expect_ret("signalfd-masked-out", rd(sfd, si, sizeof(si)), -EAGAIN);
	cl(ep);
	cl(sfd);
	// Drop the pending SIGUSR1 with the default action ignored.
	signal(SIGUSR1, SIG_IGN);
	vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, &mask, 0, 8);
}

static volatile int alarm_runs;
static void count_alarm(int sig) { alarm_runs += sig == SIGALRM; }

#define VT_CLD_EXITED 1	/* the child class's "exited" code as user space sees it */

// Blocking signalfd reads: only the first record waits, a signal from
// another process wakes the reader, and a child's exit fills the child
// class of the record.
static void test_signalfd_waits(void)
{
	unsigned long mask = (1UL << (SIGUSR1 - 1)) | (1UL << (SIGUSR2 - 1));
	unsigned long chld = 1UL << (SIGCHLD - 1);
	unsigned long all = mask | chld;
	vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, &all, 0, 8);
	long sfd = vt_syscall4(__NR_signalfd4, -1, &mask, 8, 0);
	long pid = vt_syscall0(__NR_getpid);
	struct signalfd_siginfo si[4];

	// Two pending, room for four: the read returns both without waiting
	// for more (the alarm only ends a read that waits).
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = count_alarm;
	sigaction(SIGALRM, &sa, 0);
	alarm_runs = 0;
	vt_syscall2(__NR_kill, pid, SIGUSR1);
	vt_syscall2(__NR_kill, pid, SIGUSR2);
	alarm(2);
	long r = rd(sfd, si, sizeof(si));
	alarm(0);
	vt_result("signalfd-later-records-do-not-wait", r == 256 && alarm_runs == 0, "ret %ld alarms %d", r, alarm_runs);
	signal(SIGALRM, SIG_DFL);

	// A reader waiting on an empty queue is woken by a child's signal;
	// the child's exit then reads as a child-class record.
	pid_t child = fork();
	if (child == 0) {
		struct timespec d = {0, 20 * 1000000};
		nanosleep(&d, 0);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getppid), SIGUSR2);
		_exit(7);
	}
	memset(si, 0xff, sizeof(si));
	r = rd(sfd, si, sizeof(si));
	vt_result("signalfd-blocking-read", r == 128 && si[0].ssi_signo == SIGUSR2 && si[0].ssi_pid == (unsigned)child,
		  "ret %ld signo %u pid %u", r, si[0].ssi_signo, si[0].ssi_pid);
	long cfd = vt_syscall4(__NR_signalfd4, -1, &chld, 8, 0);
	memset(si, 0xff, sizeof(si));
	r = rd(cfd, si, sizeof(si[0]));
	vt_syscall4(__NR_wait4, child, 0, 0, 0);
	vt_result("signalfd-child-record",
		  r == 128 && si[0].ssi_signo == SIGCHLD && si[0].ssi_code == VT_CLD_EXITED &&
			  si[0].ssi_pid == (unsigned)child && si[0].ssi_status == 7 && si[0].ssi_fd == 0 &&
			  si[0].ssi_addr == 0,
		  "ret %ld signo %u code %d pid %u status %d", r, si[0].ssi_signo, si[0].ssi_code, si[0].ssi_pid,
		  si[0].ssi_status);
	cl(cfd);
	cl(sfd);
	vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, &all, 0, 8);
}

static volatile int usr1_runs;
static void on_usr1(int sig) { usr1_runs += sig == SIGUSR1; }

// ppoll, pselect6 and epoll_pwait run under the mask they are given: a
// pending signal it lets in ends the wait with EINTR, its handler runs,
// and the caller's own mask is back afterwards.
static void test_masked_waits(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_RESTART;
	sigaction(SIGUSR1, &sa, 0);
	unsigned long usr1 = 1UL << (SIGUSR1 - 1), none = 0;
	int p[2];
	pipe(p);
	long ep = ep_create(0);
	ep_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 0);
	static const char *const names[] = {"ppoll-mask", "pselect6-mask", "epoll_pwait-mask"};
	for (int i = 0; i < 3; i++) {
		vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, &usr1, 0, 8);
		vt_syscall2(__NR_kill, vt_syscall0(__NR_getpid), SIGUSR1);
		usr1_runs = 0;
		struct pollfd pf = {p[0], POLLIN, 0};
		unsigned long rset = 1UL << p[0];
		long sig[2] = {(long)&none, 8};
		struct epoll_event ev;
		long r = i == 0	  ? vt_syscall6(__NR_ppoll, (long)&pf, 1, 0, (long)&none, 8, 0)
			 : i == 1 ? vt_syscall6(__NR_pselect6, p[0] + 1, (long)&rset, 0, 0, 0, (long)sig)
				  : vt_syscall6(__NR_epoll_pwait, ep, (long)&ev, 1, -1, (long)&none, 8);
		unsigned long after = 0;
		vt_syscall4(__NR_rt_sigprocmask, SIG_BLOCK, 0, &after, 8);
		vt_result(names[i], r == -EINTR && usr1_runs == 1 && (after & usr1), "ret %ld handler runs %d mask %lx", r,
			  usr1_runs, after);
		vt_syscall4(__NR_rt_sigprocmask, SIG_UNBLOCK, &usr1, 0, 8);
	}
	long sig16[2] = {(long)&none, 16};
	vt_expect_ret("pselect6-mask-size-16", vt_syscall6(__NR_pselect6, 0, 0, 0, 0, 0, (long)sig16), -EINVAL);
	vt_expect_ret("epoll_pwait-mask-size-16", vt_syscall6(__NR_epoll_pwait, ep, 0, 1, 0, (long)&none, 16), -EINVAL);
	signal(SIGUSR1, SIG_DFL);
	cl(ep);
	cl(p[0]);
	cl(p[1]);
}

struct its {
	struct timespec interval, value;
};

static long ms_since(const struct timespec *a)
{
	struct timespec b;
	clock_gettime(CLOCK_MONOTONIC, &b);
	return (b.tv_sec - a->tv_sec) * 1000 + (b.tv_nsec - a->tv_nsec) / 1000000;
}

static void test_timerfd(void)
{
	vt_expect_ret("timerfd-bad-clock", vt_syscall2(__NR_timerfd_create, 2, 0), -EINVAL);
	long tfd = vt_syscall2(__NR_timerfd_create, CLOCK_MONOTONIC, EFD_NONBLOCK);
	unsigned long long ticks = 0;
	vt_expect_ret("timerfd-unarmed-read", rd(tfd, &ticks, 8), -EAGAIN);
	struct its bad = {{0, 0}, {0, 1000000000}};
	vt_expect_ret("timerfd-bad-value", vt_syscall4(__NR_timerfd_settime, tfd, 0, &bad, 0), -EINVAL);

	// 10 ms period: the count read matches the time gone by.
	struct its p = {{0, 10000000}, {0, 10000000}};
	struct timespec t0;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	vt_syscall4(__NR_timerfd_settime, tfd, 0, &p, 0);
	struct timespec d = {0, 35000000};
	nanosleep(&d, 0);
	long r = rd(tfd, &ticks, 8);
	long ms = ms_since(&t0);
	vt_result("timerfd-periodic-count", r == 8 && (long)ticks >= 3 && (long)ticks <= ms / 10 + 1,
		  "ret %ld ticks %llu after %ld ms", r, ticks, ms);
	// Through epoll, and blocking.
	long ep = ep_create(0);
	ep_ctl(ep, EPOLL_CTL_ADD, tfd, EPOLLIN, 3);
	struct epoll_event ev[2];
	long n = ep_wait(ep, ev, 2, 1000);
	vt_result("timerfd-epoll", n == 1 && ev[0].data == 3, "n %ld", n);
	cl(ep);

	struct its cur;
	vt_syscall2(__NR_timerfd_gettime, tfd, &cur);
	vt_result("timerfd-gettime", cur.interval.tv_nsec == 10000000 && cur.value.tv_sec == 0 &&
					     cur.value.tv_nsec <= 10000000,
		  "interval %ld value %ld", cur.interval.tv_nsec, cur.value.tv_nsec);
	// A zero value disarms and reports the old setting.
	struct its zero = {{0, 0}, {0, 0}}, old;
	vt_expect_ret("timerfd-disarm", vt_syscall4(__NR_timerfd_settime, tfd, 0, &zero, &old), 0);
	vt_result("timerfd-old-setting", old.interval.tv_nsec == 10000000, "old interval %ld", old.interval.tv_nsec);
	rd(tfd, &ticks, 8);
	nanosleep(&d, 0);
	vt_expect_ret("timerfd-disarmed", rd(tfd, &ticks, 8), -EAGAIN);

	// Disarming reports the time that was left; afterwards nothing is.
	struct its ten = {{0, 0}, {10, 0}};
	vt_syscall4(__NR_timerfd_settime, tfd, 0, &ten, 0);
	memset(&old, 0xff, sizeof(old));
	vt_syscall4(__NR_timerfd_settime, tfd, 0, &zero, &old);
	memset(&cur, 0xff, sizeof(cur));
	vt_syscall2(__NR_timerfd_gettime, tfd, &cur);
	vt_result("timerfd-disarm-remaining",
		  old.value.tv_sec >= 5 && old.value.tv_sec <= 9 && old.interval.tv_sec == 0 &&
			  old.interval.tv_nsec == 0 && cur.value.tv_sec == 0 && cur.value.tv_nsec == 0,
		  "old %ld s %ld ns now %ld s %ld ns", old.value.tv_sec, old.value.tv_nsec, cur.value.tv_sec,
		  cur.value.tv_nsec);
	// An absolute time past what 64-bit nanoseconds hold saturates
	// instead of wrapping into the past.
	struct its far = {{0, 0}, {9223372037L, 0}};
	vt_syscall4(__NR_timerfd_settime, tfd, 1, &far, 0);
	vt_syscall2(__NR_timerfd_gettime, tfd, &cur);
	vt_result("timerfd-far-value", cur.value.tv_sec > 9000000000L && rd(tfd, &ticks, 8) == -EAGAIN,
		  "remaining %ld s", cur.value.tv_sec);

	// Wrong flags, descriptors that are not timers, missing descriptors.
	long efd = efd_create(0, 0);
	static const struct {
		const char *name;
		int settime, flags;
		long fd, want;
	} bad_calls[] = {
		{"timerfd-settime-bad-flags", 1, 2, 0, -EINVAL},
		{"timerfd-settime-not-timer", 1, 0, 1, -EINVAL},
		{"timerfd-settime-no-fd", 1, 0, 2, -EBADF},
		{"timerfd-gettime-not-timer", 0, 0, 1, -EINVAL},
		{"timerfd-gettime-no-fd", 0, 0, 2, -EBADF},
	};
	for (unsigned i = 0; i < sizeof(bad_calls) / sizeof(bad_calls[0]); i++) {
		long fd = bad_calls[i].fd == 0 ? tfd : bad_calls[i].fd == 1 ? efd : 999;
		long got = bad_calls[i].settime
				   ? vt_syscall4(__NR_timerfd_settime, fd, bad_calls[i].flags, &zero, 0)
				   : vt_syscall2(__NR_timerfd_gettime, fd, &cur);
		vt_expect_ret(bad_calls[i].name, got, bad_calls[i].want);
	}
	cl(efd);
	cl(tfd);

	// One-shot, absolute, blocking read.
	tfd = vt_syscall2(__NR_timerfd_create, CLOCK_MONOTONIC, 0);
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	now.tv_nsec += 20000000;
	if (now.tv_nsec >= 1000000000) {
		now.tv_sec++;
		now.tv_nsec -= 1000000000;
	}
	struct its abs = {{0, 0}, now};
	vt_syscall4(__NR_timerfd_settime, tfd, 1, &abs, 0);
	r = rd(tfd, &ticks, 8);
	vt_result("timerfd-absolute-blocking", r == 8 && ticks == 1, "ret %ld ticks %llu", r, ticks);
	cl(tfd);
}

// Records that land on an unmapped page: none delivered is -EFAULT, some
// delivered is their count, and a record that faulted stays ready.
static void test_epoll_fault(void)
{
	const long pg = 4096;
	long a = vt_syscall6(__NR_mmap, 0, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (a < 0 || vt_syscall2(__NR_munmap, a + pg, pg) != 0) {
		vt_result("epoll-fault-setup", 0, "mmap %ld", a);
		return;
	}
	long ep = ep_create(0);
	long e1 = efd_create(1, 0), e2 = efd_create(1, 0);
	vt_expect_ret("epoll-fault-add", ep_ctl(ep, EPOLL_CTL_ADD, e1, EPOLLIN, 1) | ep_ctl(ep, EPOLL_CTL_ADD, e2, EPOLLIN, 2), 0);

	struct {
		const char *name;
		long events;	/* the array's address */
		long want;
	} cases[] = {
		{"epoll-fault-none-delivered", a + pg, -EFAULT},
		{"epoll-fault-first-delivered", a + pg - (long)sizeof(struct epoll_event), 1},
		{"epoll-fault-data-word", a + pg - 4, -EFAULT},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long n = ep_wait(ep, (struct epoll_event *)cases[i].events, 2, 0);
		struct epoll_event ev[4];
		long again = ep_wait(ep, ev, 4, 0);
		vt_result(cases[i].name, n == cases[i].want && again == 2, "got %ld then %ld", n, again);
	}
	struct epoll_event *last = (struct epoll_event *)(a + pg - (long)sizeof(struct epoll_event));
	vt_result("epoll-fault-record", ep_wait(ep, last, 1, 0) == 1 && (last->data == 1 || last->data == 2) &&
		  last->events == EPOLLIN, "data %llu events %u", last->data, last->events);
	cl(e1);
	cl(e2);
	cl(ep);
	(void)vt_syscall2(__NR_munmap, a, pg);
}

// poll: skipped and closed entries; an array past the stack chunk and
// past the inline wait entries, woken through its last entry. select
// writes back the time left.
static void test_poll_select(void)
{
	int p[2];
	pipe(p);
	struct pollfd few[3] = {{-1, POLLIN, 7}, {900, POLLIN, 7}, {p[0], POLLIN, 7}};
	long n = vt_syscall3(__NR_poll, few, 3, 0);
	vt_result("poll-skipped-and-closed", n == 1 && few[0].revents == 0 && few[1].revents == POLLNVAL &&
						     few[2].revents == 0,
		  "n %ld revents %x %x %x", n, few[0].revents, few[1].revents, few[2].revents);

	enum { NPIPES = 40 };
	int pp[NPIPES][2];
	struct pollfd many[NPIPES];
	for (int i = 0; i < NPIPES; i++) {
		pipe(pp[i]);
		many[i] = (struct pollfd){pp[i][0], POLLIN, 0};
	}
	pid_t child = fork();
	if (child == 0) {
		struct timespec d = {0, 20 * 1000000};
		nanosleep(&d, 0);
		wr(pp[NPIPES - 1][1], "x", 1);
		_exit(0);
	}
	n = vt_syscall3(__NR_poll, many, NPIPES, 5000);
	vt_syscall4(__NR_wait4, child, 0, 0, 0);
	int others = 0;
	for (int i = 0; i < NPIPES - 1; i++)
		others += many[i].revents != 0;
	vt_result("poll-many-woken-by-last", n == 1 && many[NPIPES - 1].revents == POLLIN && others == 0,
		  "n %ld last %x others %d", n, many[NPIPES - 1].revents, others);

	child = fork();
	if (child == 0) {
		struct timespec d = {0, 20 * 1000000};
		nanosleep(&d, 0);
		wr(p[1], "x", 1);
		_exit(0);
	}
	unsigned long rset = 1UL << p[0];
	struct {
		long tv_sec, tv_usec;	/* select's time-out record */
	} tv = {5, 0};
	n = vt_syscall6(__NR_select, p[0] + 1, (long)&rset, 0, 0, (long)&tv, 0);
	vt_syscall4(__NR_wait4, child, 0, 0, 0);
	vt_result("select-time-left", n == 1 && rset == 1UL << p[0] && tv.tv_sec >= 2 && tv.tv_sec < 5,
		  "n %ld left %ld s %ld us", n, (long)tv.tv_sec, (long)tv.tv_usec);
	for (int i = 0; i < NPIPES; i++) {
		cl(pp[i][0]);
		cl(pp[i][1]);
	}
	cl(p[0]);
	cl(p[1]);
}

int main(void)
{
	test_epoll_pipe_modes();
	test_epoll_eventfd_and_errors();
	test_epoll_fault();
	test_epoll_wake_key();
	test_epoll_hangup();
	test_epoll_stale_ready();
	test_epoll_nested_wake();
	test_eventfd();
	test_signalfd();
	test_signalfd_waits();
	test_timerfd();
	test_masked_waits();
	test_poll_select();
	vt_end();
}
