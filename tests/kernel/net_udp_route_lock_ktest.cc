// A send on a connected datagram socket reads its cached route under
// sk_dst_lock: it does not own the sock, and a connect, a disconnect or
// another send replaces the route beside it. Held on one processor, the
// lock keeps a send from another one waiting.
#include "ktest_net.h"
#include "net/sock.h"
#include "vorix/completion.h"
#include "vorix/cpumask.h"
#include "vorix/delay.h"
#include "vorix/kthread.h"
#include "vorix/net.h"
#include "vorix/sched.h"
#include "vorix/socket.h"
#include "vorix/timer.h"

namespace {

struct udp_route_send_run {
	socket *s;
	int sent;
	completion go;
	completion done;
};

int udp_route_send_thread(void *data)
{
	auto *r = (udp_route_send_run *)data;
	wait_for_completion(&r->go);
	char payload[8] = "route";
	kvec v = {payload, sizeof(payload)};
	msghdr msg = {};
	r->sent = kernel_sendmsg(r->s, &msg, &v, 1, sizeof(payload));
	complete(&r->done);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(net_udp_send_reads_the_route_under_its_lock)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP("needs two processors");
	if (!ktest_loopback_up(__t))
		return;
	socket *s = nullptr, *peer = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &peer) == 0);
	if (!s || !peer)
		return;
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_port = htons(9141);
	at.sin_addr.s_addr = htonl(0x7f000001);
	KEXPECT(kernel_bind(peer, (sockaddr *)&at, sizeof(at)) == 0);
	KEXPECT(kernel_connect(s, (sockaddr *)&at, sizeof(at), 0) == 0);

	udp_route_send_run r = {.s = s, .sent = 0, .go = {}, .done = {}};
	init_completion(&r.go);
	init_completion(&r.done);
	task_struct *t = kthread_create(udp_route_send_thread, &r, "kt-udp-route");
	KEXPECT(!IS_ERR(t));
	if (IS_ERR(t)) {
		sock_release(s);
		sock_release(peer);
		return;
	}
	// Each on its own processor, so the held lock is all that keeps the
	// send back.
	cpumask_t cpu0{}, cpu1{}, all{};
	cpu0.bits[0] = 1UL;
	cpu1.bits[0] = 2UL;
	all.bits[0] = (1UL << num_online_cpus()) - 1;
	(void)set_cpus_allowed_ptr(current, &cpu0);
	(void)set_cpus_allowed_ptr(t, &cpu1);
	wake_up_process(t);

	write_lock_bh(&s->sk->sk_dst_lock);
	complete(&r.go);
	mdelay(200);
	const bool sent_while_held = completion_done(&r.done);
	write_unlock_bh(&s->sk->sk_dst_lock);
	KEXPECT(!sent_while_held);
	wait_for_completion(&r.done);
	KEXPECT(r.sent == 8);
	(void)kthread_stop(t);
	(void)set_cpus_allowed_ptr(current, &all);
	sock_release(s);
	sock_release(peer);
}
