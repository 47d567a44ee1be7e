// A SYN on a listener that the security module refuses gets no SYN-ACK
// and leaves no open request; the same SYN allowed completes. An active
// open routes with the socket's keys (SO_DONTROUTE skips gateways) and
// leaves no route after a failure. A cookie's child of a transparent
// listener is routed from the foreign address.
#include "net/inet_connection_sock.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/syncookies.h"
#include "net/tcp.h"
#include "vorix/byteorder.h"
#include "vorix/fcntl.h"
#include "vorix/ip.h"
#include "vorix/in_abi.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/netlink_abi.h"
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
security_operations labelling_ops;
struct sock *labelled_sk;
u16 labelled_sport; // the local port when the flow was last labelled
void label_flow(struct sock *sk, u32 *secid)
{
	labelled_sk = sk;
	labelled_sport = inet_sk(sk)->sport;
	*secid = 0x5a;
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

KTEST_THREADED(net_tcp_connect_routes_with_the_socket_keys)
{
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000001, 40413, &at);
	if (!l)
		return;
	const int lo = init_net.loopback_dev->ifindex;
	static const struct {
		const char *what;
		bool dontroute, bound;
		u16 port; // bound beforehand, with no address
	} rows[] = {{"plain", false, false, 0},
		    {"dontroute", true, false, 0},
		    {"bound to lo", false, true, 0},
		    {"port bound", false, false, 40417}};
	for (const auto &r : rows) {
		socket *c = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &c) == 0);
		if (!c)
			break;
		if (r.dontroute)
			sock_set_flag(c->sk, SOCK_LOCALROUTE);
		if (r.bound)
			c->sk->sk_bound_dev_if = lo;
		if (r.port) {
			sockaddr_in any{};
			any.sin_family = AF_INET;
			any.sin_port = htons(r.port);
			KEXPECT(kernel_bind(c, (sockaddr *)&any, sizeof(any)) == 0);
		}
		security_operations *saved = security_ops;
		labelling_ops = *saved;
		labelling_ops.sk_getsecid = label_flow;
		labelled_sk = nullptr;
		labelled_sport = 0;
		security_ops = &labelling_ops;
		const int err = kernel_connect(c, (sockaddr *)&at, sizeof(at), O_NONBLOCK);
		security_ops = saved;
		KEXPECT(err == -EINPROGRESS);
		KEXPECT(labelled_sk == c->sk);
		// Routed (and labelled) again once the port is chosen.
		KEXPECT(labelled_sport != 0 && labelled_sport == inet_sk(c->sk)->sport);
		const auto *rt = (const rtable *)__sk_dst_get(c->sk);
		KEXPECT(rt != nullptr);
		if (rt) {
			if (!!(rt->fl.fl4_tos & RTO_ONLINK) != r.dontroute || rt->fl.oif != (r.bound ? lo : 0) ||
			    rt->fl.fl4_src != inet_sk(c->sk)->saddr)
				printk(KERN_ERR "ktest: %s: tos %#x oif %d src %#x\n", r.what, rt->fl.fl4_tos, rt->fl.oif,
				       rt->fl.fl4_src);
			// The kept route is the one for the addresses in use (the host
			// route a reply's look-up finds too), not one keyed by no source.
			KEXPECT(rt->fl.fl4_src == inet_sk(c->sk)->saddr);
			KEXPECT(!!(rt->fl.fl4_tos & RTO_ONLINK) == r.dontroute);
			KEXPECT(rt->fl.oif == (r.bound ? lo : 0));
		}
		for (int i = 0; i < 30 && c->sk->sk_state != TCP_ESTABLISHED; i++)
			msleep(10);
		KEXPECT(c->sk->sk_state == TCP_ESTABLISHED);
		sock_release(c);
		socket *child = nullptr;
		if (kernel_accept(l, &child, O_NONBLOCK) == 0)
			sock_release(child);
	}
	sock_release(l);
}

// SO_DONTROUTE keeps a connection to the directly attached: a network
// reached only through a gateway is unreachable with it, and reachable
// without it.
KTEST_THREADED(net_tcp_connect_dontroute_skips_gateways)
{
	const int lo = init_net.loopback_dev->ifindex;
	fib_config cfg{};
	cfg.fc_dst = htonl(0xc0a84d00); // 192.168.77.0/24 via 10.77.0.9
	cfg.fc_dst_len = 24;
	cfg.fc_gw = htonl(0x0a4d0009);
	cfg.fc_oif = lo;
	cfg.fc_flags = RTNH_F_ONLINK;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_protocol = RTPROT_BOOT;
	cfg.fc_table = RT_TABLE_MAIN;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.nl_net = &init_net;
	rtnl_lock();
	fib_table *tb = fib_new_table(&init_net, RT_TABLE_MAIN);
	const int added = tb ? tb->tb_insert(tb, &cfg) : -ENOBUFS;
	rtnl_unlock();
	KEXPECT(added == 0);
	if (added)
		return;
	rt_cache_flush(&init_net, 0);
	static const struct {
		bool dontroute;
		int want;
	} rows[] = {{true, -ENETUNREACH}, {false, -EINPROGRESS}};
	sockaddr_in far{};
	far.sin_family = AF_INET;
	far.sin_port = htons(40416);
	far.sin_addr.s_addr = htonl(0xc0a84d01);
	for (const auto &r : rows) {
		socket *c = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &c) == 0);
		if (!c)
			break;
		if (r.dontroute)
			sock_set_flag(c->sk, SOCK_LOCALROUTE);
		const int err = kernel_connect(c, (sockaddr *)&far, sizeof(far), O_NONBLOCK);
		if (err != r.want)
			printk(KERN_ERR "ktest: dontroute %d: connect %d\n", r.dontroute, err);
		KEXPECT(err == r.want);
		sock_release(c);
	}
	rtnl_lock();
	tb->tb_delete(tb, &cfg);
	rtnl_unlock();
	rt_cache_flush(&init_net, 0);
}

// A connect that fails once the port is being chosen (here the 4-tuple is
// taken) drops the route and offloads the socket still held from before.
KTEST_THREADED(net_tcp_connect_failure_drops_the_route)
{
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000001, 40414, &at);
	if (!l)
		return;
	sockaddr_in me{};
	me.sin_family = AF_INET;
	me.sin_port = htons(40415);
	me.sin_addr.s_addr = htonl(0x7f000001);
	socket *a = nullptr, *b = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &a) == 0);
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &b) == 0);
	if (a && b) {
		a->sk->sk_reuse = 1;
		b->sk->sk_reuse = 1;
		KEXPECT(kernel_bind(a, (sockaddr *)&me, sizeof(me)) == 0);
		KEXPECT(kernel_bind(b, (sockaddr *)&me, sizeof(me)) == 0);
		KEXPECT(kernel_connect(a, (sockaddr *)&at, sizeof(at), O_NONBLOCK) == -EINPROGRESS);
		dst_entry *dst = __sk_dst_get(a->sk);
		KEXPECT(dst != nullptr);
		if (dst) {
			// b holds a route as one left from an earlier attempt would.
			dst_hold(dst);
			sk_setup_caps(b->sk, dst);
		}
		const int err = kernel_connect(b, (sockaddr *)&at, sizeof(at), O_NONBLOCK);
		KEXPECT(err == -EADDRNOTAVAIL);
		KEXPECT(__sk_dst_get(b->sk) == nullptr);
		KEXPECT(b->sk->sk_route_caps == 0);
		KEXPECT(b->sk->sk_state == TCP_CLOSE);
	}
	if (b)
		sock_release(b);
	if (a)
		sock_release(a);
	socket *child = nullptr;
	if (kernel_accept(l, &child, O_NONBLOCK) == 0)
		sock_release(child);
	sock_release(l);
}

// The ACK of a cookie SYN-ACK makes its child at once. A transparent
// listener's child answers from the foreign address the peer called, which
// only a route for any source reaches; a plain listener's gets no route.
KTEST_THREADED(net_tcp_cookie_child_of_a_transparent_listener)
{
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000001, 40418, &at);
	if (!l)
		return;
	net_device *lo = init_net.loopback_dev;
	const __be32 peer = htonl(0x7f000001);
	const int syncookies = sysctl_tcp_syncookies;
	sysctl_tcp_syncookies = 1;
	static const struct {
		bool transparent;
	} rows[] = {{true}, {false}};
	u32 host = 40;
	for (const auto &r : rows) {
		const __be32 foreign = htonl(0xc6336400 + host++); // 198.51.100.x, a fresh route each
		static rtable rt;
		memset(&rt, 0, sizeof(rt));
		rt.dst.dev = lo;
		atomic_set(&rt.dst.__refcnt, 1 << 20); // never freed through the test's buffer
		rt.rt_type = RTN_LOCAL;
		rt.rt_iif = lo->ifindex;
		sk_buff *skb = ktest_tcp_segment(peer, foreign, 7473, 40418);
		KEXPECT(skb != nullptr);
		if (!skb)
			break;
		tcphdr *th = (tcphdr *)skb_transport_header(skb);
		th->ack = 1;
		th->window = htons(8192);
		const u32 isn = 77000;
		th->seq = htonl(isn + 1);
		skb_dst_set(skb, &rt.dst);
		TCP_SKB_CB(skb)->seq = isn + 1;
		TCP_SKB_CB(skb)->end_seq = isn + 1;
		TCP_SKB_CB(skb)->when = 0;

		struct sock *sk = l->sk;
		inet_sk(sk)->transparent = r.transparent;
		local_bh_disable();
		bh_lock_sock(sk);
		tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies; // the SYN table overflowed just now
		const u32 cookie = secure_tcp_syn_cookie(peer, foreign, th->source, th->dest, isn,
							 (u32)(jiffies / (60 * HZ)), 3);
		th->ack_seq = htonl(cookie + 1);
		TCP_SKB_CB(skb)->ack_seq = cookie + 1;
		struct sock *child = cookie_v4_check(sk, skb, nullptr);
		const bool made = child && child != sk;
		// The ACK then completes the child's handshake, as on receipt.
		if (!made || tcp_child_process(sk, child, skb))
			kfree_skb(skb);
		bh_unlock_sock(sk);
		local_bh_enable();
		if (made != r.transparent)
			printk(KERN_ERR "ktest: transparent %d: child %p, listener %p\n", r.transparent, child, sk);
		KEXPECT(made == r.transparent);
		KEXPECT(child != sk); // the cookie itself was good
		socket *c = nullptr;
		if (kernel_accept(l, &c, O_NONBLOCK) == 0) {
			KEXPECT(made);
			KEXPECT(c->sk->sk_state == TCP_ESTABLISHED);
			KEXPECT(inet_sk(c->sk)->saddr == foreign);
			sock_release(c);
		} else {
			KEXPECT(!made);
		}
	}
	sysctl_tcp_syncookies = syncookies;
	inet_sk(l->sk)->transparent = 0;
	sock_release(l);
}
