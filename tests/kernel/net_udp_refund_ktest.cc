// A UDP read does not wait for the sock's owner: the receive path charges
// a datagram to the sock under slock whether or not a task owns it, so
// the read's refund of that charge takes slock too. A refund under the
// owner lock alone would race the receive path's charges, and would wait
// for an owner the receive path never waits for.
#include "ktest_net.h"
#include "net/sock.h"
#include "vorix/completion.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/net.h"
#include "vorix/sched.h"
#include "vorix/socket.h"
#include "vorix/timer.h"

namespace {

struct refund_run {
	socket *s;
	int got;
	completion done;
};

int refund_reader(void *data)
{
	auto *r = (refund_run *)data;
	u8 in[4];
	msghdr msg = {};
	kvec v = {in, sizeof(in)};
	r->got = kernel_recvmsg(r->s, &msg, &v, 1, sizeof(in), MSG_DONTWAIT);
	complete(&r->done);
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(net_udp_read_refunds_without_the_owner)
{
	if (!ktest_loopback_up(__t))
		return;
	socket *rs = nullptr, *ss = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &rs) == 0);
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &ss) == 0);
	if (rs && ss) {
		sockaddr_in at = {};
		at.sin_family = AF_INET;
		at.sin_port = htons(40431);
		at.sin_addr.s_addr = htonl(0x7f000001);
		KEXPECT(kernel_bind(rs, (sockaddr *)&at, sizeof(at)) == 0);
		KEXPECT(kernel_connect(ss, (sockaddr *)&at, sizeof(at), 0) == 0);
		struct sock *sk = rs->sk;
		lock_sock(sk);
		// Queued and charged while this task owns the sock.
		u8 byte = 0x5a;
		msghdr msg = {};
		kvec v = {&byte, 1};
		KEXPECT(kernel_sendmsg(ss, &msg, &v, 1, 1) == 1);
		for (int i = 0; i < 100 && skb_queue_empty(&sk->sk_receive_queue); i++)
			msleep(5);
		KEXPECT(sk_rmem_alloc_get(sk) > 0);
		refund_run r = {.s = rs, .got = 0, .done = {}};
		init_completion(&r.done);
		task_struct *t = kthread_run(refund_reader, &r, "kt-udp-refund");
		KEXPECT(!IS_ERR(t));
		if (!IS_ERR(t)) {
			for (int i = 0; i < 100 && !completion_done(&r.done); i++)
				msleep(5);
			KEXPECT(completion_done(&r.done));
			KEXPECT(r.got == 1);
			KEXPECT(sk_rmem_alloc_get(sk) == 0);
		}
		release_sock(sk);
		if (!IS_ERR(t)) {
			wait_for_completion(&r.done);
			(void)kthread_stop(t);
		}
		spin_lock_bh(&sk->sk_lock.slock);
		KEXPECT(sk->sk_forward_alloc == 0);
		spin_unlock_bh(&sk->sk_lock.slock);
	}
	if (ss)
		sock_release(ss);
	if (rs)
		sock_release(rs);
}
