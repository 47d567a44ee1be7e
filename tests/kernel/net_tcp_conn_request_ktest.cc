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
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
	rtnl_unlock();
	KEXPECT(err == 0);
	socket *l = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &l) == 0);
	if (err || !l)
		return;
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_port = htons(40412);
	at.sin_addr.s_addr = htonl(0x7f000001);
	KEXPECT(kernel_bind(l, (sockaddr *)&at, sizeof(at)) == 0);
	KEXPECT(kernel_listen(l, 4) == 0);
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
