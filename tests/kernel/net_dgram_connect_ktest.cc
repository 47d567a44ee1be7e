// A datagram socket's connect and disconnect wait for the sock's owner:
// the peer, bound device and cached route they set are what a corked send
// or setsockopt changes under the owner lock.
#include "ktest_net.h"
#include "net/sock.h"
#include "vorix/completion.h"
#include "vorix/kthread.h"
#include "vorix/net.h"
#include "vorix/sched.h"
#include "vorix/socket.h"
#include "vorix/timer.h"

namespace {

struct dgram_connect_run {
	socket *s;
	sockaddr_in to;
	int err;
	completion done;
};

int dgram_connect_thread(void *data)
{
	auto *r = (dgram_connect_run *)data;
	r->err = kernel_connect(r->s, (sockaddr *)&r->to, sizeof(r->to), 0);
	complete(&r->done);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(net_dgram_connect_waits_for_the_owner)
{
	if (!ktest_loopback_up(__t))
		return;
	const struct {
		sa_family_t family;  // AF_UNSPEC disconnects
		int state;	     // the sock's state once it ran
	} cases[] = {
		{AF_INET, TCP_ESTABLISHED},
		{AF_UNSPEC, TCP_CLOSE},
	};
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
	if (!s)
		return;
	// Bound first, so the connect takes no port (under the owner lock) itself.
	sockaddr_in here = {};
	here.sin_family = AF_INET;
	here.sin_addr.s_addr = htonl(0x7f000001);
	KEXPECT(kernel_bind(s, (sockaddr *)&here, sizeof(here)) == 0);
	for (auto &c : cases) {
		dgram_connect_run r = {.s = s, .to = {}, .err = 1, .done = {}};
		init_completion(&r.done);
		r.to.sin_family = c.family;
		r.to.sin_port = htons(9);
		r.to.sin_addr.s_addr = htonl(0x7f000001);
		lock_sock(s->sk);
		task_struct *t = kthread_run(dgram_connect_thread, &r, "kt-dgram-conn");
		KEXPECT(!IS_ERR(t));
		if (IS_ERR(t)) {
			release_sock(s->sk);
			break;
		}
		msleep(50);
		KEXPECT(!completion_done(&r.done));
		release_sock(s->sk);
		wait_for_completion(&r.done);
		KEXPECT(r.err == 0);
		KEXPECT(s->sk->sk_state == c.state);
		(void)kthread_stop(t);
	}
	sock_release(s);
}
