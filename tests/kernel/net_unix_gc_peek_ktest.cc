// What the collector serialises with. A peek of a message that carries
// files takes new references to files that stay in flight: it must pass
// through the collector's lock before it ends, or a collection that chose
// its candidates before the peek could go on to free the queue of a socket
// the peeker now reaches. A connect by name reaches a listener that only
// messages hold and queues an embryo on it: the collection passes through
// that listener's state lock, under which connect does so, before its
// scans. Each lock, held on one processor, holds back the other side on
// another.
#include "net/af_unix.h"
#include "net/scm.h"
#include "net/sock.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/err.h"
#include "vorix/file.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/sched.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/un.h"

namespace {

struct unix_gc_run {
	completion go;
	completion done;
};

int unix_gc_thread(void *data)
{
	auto *r = (unix_gc_run *)data;
	wait_for_completion(&r->go);
	unix_gc();
	complete(&r->done);
	ktest_sleep_until_stopped();
	return 0;
}

// Runs fn on processor 1, the caller on processor 0.
task_struct *unix_gc_ktest_pair(int (*fn)(void *), void *data, const char *name)
{
	task_struct *t = kthread_create(fn, data, "%s", name);
	if (IS_ERR(t))
		return t;
	cpumask_t cpu0{}, cpu1{};
	cpu0.bits[0] = 1UL;
	cpu1.bits[0] = 2UL;
	(void)set_cpus_allowed_ptr(current, &cpu0);
	(void)set_cpus_allowed_ptr(t, &cpu1);
	wake_up_process(t);
	return t;
}

void unix_gc_ktest_unpin(void)
{
	cpumask_t all{};
	all.bits[0] = (1UL << num_online_cpus()) - 1;
	(void)set_cpus_allowed_ptr(current, &all);
}

int send_fd(socket *s, int fd)
{
	union {
		cmsghdr h;
		char buf[CMSG_SPACE(sizeof(int))];
	} ctl = {};
	ctl.h.cmsg_len = CMSG_LEN(sizeof(int));
	ctl.h.cmsg_level = SOL_SOCKET;
	ctl.h.cmsg_type = SCM_RIGHTS;
	*(int *)CMSG_DATA(&ctl.h) = fd;
	char c = 'p';
	kvec v = {&c, 1};
	msghdr m = {};
	m.msg_control = &ctl;
	m.msg_controllen = sizeof(ctl);
	return kernel_sendmsg(s, &m, &v, 1, 1);
}

struct unix_peek_run {
	socket *s;
	int got;
	completion go;
	completion done;
};

int unix_peek_thread(void *data)
{
	auto *r = (unix_peek_run *)data;
	wait_for_completion(&r->go);
	char c;
	kvec v = {&c, 1};
	msghdr m = {};
	r->got = kernel_recvmsg(r->s, &m, &v, 1, 1, MSG_PEEK | MSG_DONTWAIT);
	complete(&r->done);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(net_unix_peek_of_passed_files_waits_for_the_collector)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	socket *a = nullptr, *b = nullptr, *passed = nullptr;
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &a) == 0);
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &b) == 0);
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &passed) == 0);
	if (!a || !b || !passed)
		return;
	KEXPECT(a->ops->socketpair(a, b) == 0);
	const int fd = sock_map_fd(passed, 0);
	KEXPECT(fd >= 0);
	if (fd < 0)
		return;

	KEXPECT(send_fd(a, fd) == 1);

	unix_peek_run r = {.s = b, .got = 0, .go = {}, .done = {}};
	init_completion(&r.go);
	init_completion(&r.done);
	task_struct *t = unix_gc_ktest_pair(unix_peek_thread, &r, "kt-unix-peek");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;

	spin_lock(&unix_gc_lock);
	complete(&r.go);
	mdelay(200);
	const bool peeked_while_held = completion_done(&r.done);
	spin_unlock(&unix_gc_lock);
	KEXPECT(!peeked_while_held);
	wait_for_completion(&r.done);
	KEXPECT(r.got == 1);
	(void)kthread_stop(t);
	unix_gc_ktest_unpin();

	// The peek left the file in flight; a plain receive takes it out.
	KEXPECT(unix_tot_inflight_hint() >= 1);
	msghdr plain = {};
	char c;
	kvec pv = {&c, 1};
	KEXPECT(kernel_recvmsg(b, &plain, &pv, 1, 1, MSG_DONTWAIT) == 1);
	KEXPECT(plain.msg_flags & MSG_CTRUNC);
	sock_release(a);
	sock_release(b);
	KEXPECT(sys_close((unsigned)fd) == 0);
}

KTEST_THREADED(net_unix_collection_waits_for_a_connect_to_a_listener_in_flight)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	socket *a = nullptr, *b = nullptr, *l = nullptr;
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &a) == 0);
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &b) == 0);
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &l) == 0);
	if (!a || !b || !l)
		return;
	KEXPECT(a->ops->socketpair(a, b) == 0);
	sockaddr_un at = {};
	at.sun_family = AF_UNIX;
	memcpy(at.sun_path, "\0kt-gc-listener", 16);
	KEXPECT(kernel_bind(l, (sockaddr *)&at, (int)sizeof(short) + 16) == 0);
	KEXPECT(kernel_listen(l, 4) == 0);
	const int fd = sock_map_fd(l, 0);
	KEXPECT(fd >= 0);
	if (fd < 0)
		return;
	// Only the message holds the listener now: a candidate, still
	// reachable by its name.
	KEXPECT(send_fd(a, fd) == 1);
	KEXPECT(sys_close((unsigned)fd) == 0);
	struct sock *lsk = l->sk;

	unix_gc_run r = {.go = {}, .done = {}};
	init_completion(&r.go);
	init_completion(&r.done);
	task_struct *t = unix_gc_ktest_pair(unix_gc_thread, &r, "kt-unix-gc");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t))
		return;
	unix_state_lock(lsk);
	complete(&r.go);
	mdelay(200);
	const bool collected_while_held = completion_done(&r.done);
	unix_state_unlock(lsk);
	KEXPECT(!collected_while_held);
	wait_for_completion(&r.done);
	(void)kthread_stop(t);
	unix_gc_ktest_unpin();

	// The listener is reachable from b's queue: still there, and released
	// with the message.
	KEXPECT(unix_tot_inflight_hint() >= 1);
	msghdr plain = {};
	char c;
	kvec pv = {&c, 1};
	KEXPECT(kernel_recvmsg(b, &plain, &pv, 1, 1, MSG_DONTWAIT) == 1);
	KEXPECT(plain.msg_flags & MSG_CTRUNC);
	sock_release(a);
	sock_release(b);
}
