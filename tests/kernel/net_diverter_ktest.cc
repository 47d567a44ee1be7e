// A segment for which no socket exists is offered to the diverter chain
// before TCP answers it: a handler that takes it stops the reset, one
// that declines lets it go out, and port 179 is never answered nor
// offered. Seen from a connecting socket over the loopback device.
#include "net/dualstack.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/byteorder.h"
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "ktest_net.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/netfilter.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {

int dv_answer, dv_tcp_calls;

int dv_handler(int protocol, sk_buff *)
{
	if (protocol != IPPROTO_TCP)
		return 1;
	dv_tcp_calls++;
	return dv_answer;
}

} // namespace

KTEST_THREADED(net_tcp_no_socket_asks_the_diverters)
{
	if (!ktest_loopback_up(__t))
		return;
	ds_dv_hndler dv = {dv_handler, nullptr};
	KEXPECT(register_dualstack_diverter(&dv) == 0);
	static const struct {
		u16 sport, port;
		int answer; // the handler's
		int calls;
		bool refused; // a reset came back
	} cases[] = {
		{0, 40404, 1, 1, true},
		{0, 40405, 0, 1, false},
		{0, 179, 1, 0, false},
		{0, 179, 0, 0, false},
		{179, 40406, 1, 0, false},
	};
	for (const auto &c : cases) {
		dv_answer = c.answer;
		dv_tcp_calls = 0;
		socket *s = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
		if (!s)
			break;
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = htons(c.port);
		to.sin_addr.s_addr = htonl(0x7f000001);
		if (c.sport) {
			sockaddr_in from = to;
			from.sin_port = htons(c.sport);
			KEXPECT(kernel_bind(s, (sockaddr *)&from, sizeof(from)) == 0);
		}
		KEXPECT(kernel_connect(s, (sockaddr *)&to, sizeof(to), O_NONBLOCK) == -EINPROGRESS);
		// The loopback device delivers from its softirq.
		for (int i = 0; i < 50 && !s->sk->sk_err && !dv_tcp_calls; i++)
			msleep(10);
		msleep(20);
		KEXPECT(dv_tcp_calls == c.calls);
		KEXPECT((s->sk->sk_err == ECONNREFUSED) == c.refused);
		sock_release(s);
	}
	KEXPECT(deregister_dualstack_diverter(&dv) == 0);
}

namespace {

struct sock *chosen; // the socket the hook gives segments for chosen_port
u16 chosen_port;
u8 chosen_proto = IPPROTO_TCP;
int chosen_count;

void chosen_put(sk_buff *skb) { sock_put(skb->sk); }

unsigned int choose_socket(unsigned int, sk_buff *skb, const net_device *, const net_device *, nf_okfn_t)
{
	const iphdr *iph = ip_hdr(skb);
	if (!chosen || skb->sk || iph->protocol != chosen_proto)
		return NF_ACCEPT;
	// The destination port sits at the same offset in TCP and UDP headers.
	const auto *th = (const tcphdr *)((const u8 *)iph + iph->ihl * 4);
	if (th->dest != htons(chosen_port) || iph->daddr != htonl(0x7f000001))
		return NF_ACCEPT;
	sock_hold(chosen);
	skb->sk = chosen;
	skb->destructor = chosen_put;
	chosen_count++;
	return NF_ACCEPT;
}

nf_hook_ops choose_ops = {
	.list = {}, .hook = choose_socket, .owner = nullptr, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = 0};

} // namespace

// A segment that arrives already carrying a socket goes to that socket, not
// to the one the tables would find: a listener on 127.0.0.2 answers a
// connect to 127.0.0.1, where nothing listens on that port.
KTEST_THREADED(net_tcp_segment_keeps_the_socket_a_hook_chose)
{
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000002, 40408, &at);
	if (!l)
		return;
	KEXPECT(nf_register_hook(&choose_ops) == 0);
	for (int round = 0; round < 2; round++) {
		const bool hooked = round == 0;
		chosen = hooked ? l->sk : nullptr;
		chosen_port = 40408;
		chosen_count = 0;
		socket *s = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
		if (!s)
			break;
		sockaddr_in to = at;
		to.sin_addr.s_addr = htonl(0x7f000001);
		KEXPECT(kernel_connect(s, (sockaddr *)&to, sizeof(to), O_NONBLOCK) == -EINPROGRESS);
		for (int i = 0; i < 50 && !s->sk->sk_err && s->sk->sk_state != TCP_ESTABLISHED; i++)
			msleep(10);
		chosen = nullptr;
		KEXPECT((s->sk->sk_state == TCP_ESTABLISHED) == hooked);
		KEXPECT((s->sk->sk_err == ECONNREFUSED) == !hooked);
		KEXPECT((chosen_count >= 2) == hooked); // the SYN and the ACK completing the handshake
		socket *child = nullptr;
		KEXPECT((kernel_accept(l, &child, O_NONBLOCK) == 0) == hooked);
		if (child) {
			KEXPECT(inet_sk(child->sk)->sport == htons(40408));
			sock_release(child);
		}
		sock_release(s);
	}
	nf_unregister_hook(&choose_ops);
	sock_release(l);
}

// The same for a datagram: a socket bound to 127.0.0.2 receives one sent
// to 127.0.0.1, where no socket is bound, when the hook chose it.
KTEST_THREADED(net_udp_datagram_keeps_the_socket_a_hook_chose)
{
	const bool up = ktest_loopback_up(__t);
	socket *r = nullptr, *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &r) == 0);
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
	if (!up || !r || !s) {
		if (r)
			sock_release(r);
		if (s)
			sock_release(s);
		return;
	}
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_port = htons(40409);
	at.sin_addr.s_addr = htonl(0x7f000002);
	KEXPECT(kernel_bind(r, (sockaddr *)&at, sizeof(at)) == 0);
	KEXPECT(nf_register_hook(&choose_ops) == 0);
	chosen_proto = IPPROTO_UDP;
	for (int round = 0; round < 2; round++) {
		const bool hooked = round == 0;
		chosen = hooked ? r->sk : nullptr;
		chosen_port = 40409;
		chosen_count = 0;
		sockaddr_in to = at;
		to.sin_addr.s_addr = htonl(0x7f000001);
		char out[4] = {'u', 'd', 'p', char('0' + round)};
		msghdr msg = {};
		msg.msg_name = &to;
		msg.msg_namelen = sizeof(to);
		kvec v = {out, sizeof(out)};
		KEXPECT(kernel_sendmsg(s, &msg, &v, 1, sizeof(out)) == (int)sizeof(out));
		char in[8] = {};
		int n = -EAGAIN;
		for (int i = 0; i < 50 && n == -EAGAIN; i++) {
			msghdr rmsg = {};
			kvec rv = {in, sizeof(in)};
			n = kernel_recvmsg(r, &rmsg, &rv, 1, sizeof(in), MSG_DONTWAIT);
			if (n == -EAGAIN)
				msleep(hooked ? 10 : 2);
		}
		chosen = nullptr;
		KEXPECT((n == (int)sizeof(out)) == hooked);
		KEXPECT(!hooked || memcmp(in, out, sizeof(out)) == 0);
		KEXPECT(chosen_count == (hooked ? 1 : 0));
	}
	chosen_proto = IPPROTO_TCP;
	nf_unregister_hook(&choose_ops);
	sock_release(s);
	sock_release(r);
}
