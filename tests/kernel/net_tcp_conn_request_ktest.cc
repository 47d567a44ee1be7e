// A SYN on a listener that the security module refuses gets no SYN-ACK
// and leaves no open request; the same SYN allowed completes.
#include "net/inet_connection_sock.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/byteorder.h"
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "ktest_net.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/timer.h"

namespace {
security_operations refusing_ops;
int refused_requests;
int refuse_conn_request(struct sock *, struct sk_buff *, struct request_sock *)
{
	refused_requests++;
	return -EACCES;
}
} // namespace

KTEST_THREADED(net_tcp_conn_request_security_refusal)
{
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000001, 40412, &at);
	if (!l)
		return;
	static const struct {
		const char *what;
		bool refuse;
	} rows[] = {{"refused", true}, {"allowed", false}};
	for (const auto &r : rows) {
		security_operations *saved = security_ops;
		if (r.refuse) {
			refusing_ops = *saved;
			refusing_ops.inet_conn_request = refuse_conn_request;
			refused_requests = 0;
			security_ops = &refusing_ops;
		}
		socket *c = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &c) == 0);
		if (!c) {
			security_ops = saved;
			break;
		}
		KEXPECT(kernel_connect(c, (sockaddr *)&at, sizeof(at), O_NONBLOCK) == -EINPROGRESS);
		for (int i = 0; i < 30 && c->sk->sk_state != TCP_ESTABLISHED; i++)
			msleep(10);
		const int state = c->sk->sk_state;
		const int queued = inet_csk_reqsk_queue_len(l->sk);
		security_ops = saved;
		if ((state == TCP_ESTABLISHED) == r.refuse)
			printk(KERN_ERR "ktest: %s: state %d, requests %d\n", r.what, state, queued);
		KEXPECT((state == TCP_ESTABLISHED) == !r.refuse);
		if (r.refuse) {
			KEXPECT(refused_requests >= 1);
			KEXPECT(queued == 0);
		}
		sock_release(c);
		socket *child = nullptr;
		if (kernel_accept(l, &child, O_NONBLOCK) == 0)
			sock_release(child);
	}
	sock_release(l);
}
