// How long an epoll item lives: it goes with the last close of its file
// (a descriptor closed while a duplicate keeps the file open leaves it),
// with the close of an inner instance, and with DEL; a file that reuses
// the descriptor number can be added afresh. Exclusive wake-ups are asked
// for only where they can mean something: the refused forms must leave no
// item behind (stress-ng's epoll stressor relies on it). Numbers and
// layouts come from the kernel's headers.
#include "vorix/errno.h"
#include "vorix/eventpoll_abi.h"
#include "vt.h"

static long ep_create(void) { return vt_syscall1(__NR_epoll_create1, 0); }
static long ep_ctl(long ep, int op, long fd, unsigned events, unsigned long long data)
{
	struct epoll_event ev = {events, data};
	return vt_syscall4(__NR_epoll_ctl, ep, op, fd, &ev);
}
static long ep_wait(long ep, struct epoll_event *ev, int max, int timeout)
{
	return vt_syscall4(__NR_epoll_wait, ep, ev, max, timeout);
}
static long mk_pipe(int fds[2]) { return vt_syscall1(__NR_pipe, fds); }
static long wr(long fd, const void *b, long n) { return vt_syscall3(__NR_write, fd, b, n); }
static long cl(long fd) { return vt_syscall1(__NR_close, fd); }
static long dup_(long fd) { return vt_syscall1(__NR_dup, fd); }

// Many rounds, so that new files take the memory of freed ones.
static void close_leaves_set(void)
{
	long ep = ep_create();
	int ok = 1, round;
	for (round = 0; round < 300 && ok; round++) {
		int p[2];
		mk_pipe(p);
		ok = ep_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, (unsigned long long)round) == 0;
		if (round & 1)
			wr(p[1], "x", 1);
		cl(p[0]);
		cl(p[1]);
	}
	struct epoll_event ev[4];
	long n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll_close_leaves_set", ok && n == 0, "round %d, %ld events after all closed", round, n);
	cl(ep);
}

static void dup_keeps_item(void)
{
	long ep = ep_create();
	int p[2];
	struct epoll_event ev[4];
	mk_pipe(p);
	ep_ctl(ep, EPOLL_CTL_ADD, p[0], EPOLLIN, 7);
	long d = dup_(p[0]);
	cl(p[0]);
	wr(p[1], "x", 1);
	long n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll_dup_keeps_item", n == 1 && ev[0].data == 7, "%ld events, data %llu", n, n > 0 ? ev[0].data : 0);
	// The closed number names nothing; the duplicate is a separate item.
	vt_expect_ret("epoll_dup_closed_number_gone", ep_ctl(ep, EPOLL_CTL_DEL, p[0], 0, 0), -EBADF);
	vt_expect_ret("epoll_dup_separate_item", ep_ctl(ep, EPOLL_CTL_ADD, d, EPOLLIN, 8), 0);
	n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll_dup_both_report", n == 2, "%ld events", n);
	cl(d);
	n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll_last_close_removes_all", n == 0, "%ld events", n);
	int q[2];
	mk_pipe(q);
	vt_expect_ret("epoll_reused_number_adds", ep_ctl(ep, EPOLL_CTL_ADD, q[0], EPOLLIN, 9), 0);
	cl(q[0]);
	cl(q[1]);
	cl(p[1]);
	cl(ep);
}

// An inner instance, closed or deleted, can be added again; a loop is
// refused every time and leaves the outer set as it was.
static void nested_instances(void)
{
	long outer = ep_create();
	int ok = 1;
	for (int round = 0; round < 20 && ok; round++) {
		long inner = ep_create();
		ok = ep_ctl(outer, EPOLL_CTL_ADD, inner, EPOLLIN | EPOLLET, 1) == 0 &&
		     ep_ctl(inner, EPOLL_CTL_ADD, outer, EPOLLIN | EPOLLET, 2) == -ELOOP;
		if (round & 1)
			ok = ok && ep_ctl(outer, EPOLL_CTL_DEL, inner, 0, 0) == 0;
		cl(inner);
		if (!ok)
			vt_printf("epoll_nested: round %d\n", round);
	}
	vt_result("epoll_inner_closed_or_deleted_readds", ok, "an add or the loop check failed");
	cl(outer);
}

// The refused forms of an exclusive add leave nothing behind: the plain
// add that follows must work.
static void exclusive_forms(void)
{
	long ep = ep_create(), inner = ep_create();
	int p[2];
	mk_pipe(p);
	static const struct {
		const char *name;
		int op;
		int target_inner;
		unsigned events;
		long want;
	} cases[] = {
		{"epoll_exclusive_on_instance", EPOLL_CTL_ADD, 1, EPOLLEXCLUSIVE, -EINVAL},
		{"epoll_exclusive_oneshot", EPOLL_CTL_ADD, 0, EPOLLEXCLUSIVE | EPOLLIN | EPOLLONESHOT, -EINVAL},
		{"epoll_exclusive_pri", EPOLL_CTL_ADD, 0, EPOLLEXCLUSIVE | EPOLLPRI, -EINVAL},
		{"epoll_exclusive_mod_missing", EPOLL_CTL_MOD, 0, EPOLLEXCLUSIVE | EPOLLIN, -EINVAL},
		{"epoll_exclusive_add", EPOLL_CTL_ADD, 0, EPOLLEXCLUSIVE | EPOLLIN | EPOLLET, 0},
		{"epoll_exclusive_mod_item", EPOLL_CTL_MOD, 0, EPOLLIN, -EINVAL},
		{"epoll_exclusive_mod_to_exclusive", EPOLL_CTL_MOD, 0, EPOLLEXCLUSIVE | EPOLLIN, -EINVAL},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		vt_expect_ret(cases[i].name,
			      ep_ctl(ep, cases[i].op, cases[i].target_inner ? inner : p[0], cases[i].events, i), cases[i].want);
	vt_expect_ret("epoll_plain_add_after_refused", ep_ctl(ep, EPOLL_CTL_ADD, inner, EPOLLIN | EPOLLET, 1), 0);
	wr(p[1], "x", 1);
	struct epoll_event ev[4];
	long n = ep_wait(ep, ev, 4, 0);
	vt_result("epoll_exclusive_reports", n == 1 && ev[0].data == 4 && (ev[0].events & EPOLLIN), "%ld events", n);
	cl(p[0]);
	cl(p[1]);
	cl(inner);
	cl(ep);
}

int main(void)
{
	close_leaves_set();
	dup_keeps_item();
	nested_instances();
	exclusive_forms();
	vt_end();
}
