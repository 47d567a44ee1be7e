// Local ports of connection-oriented inet sockets: which owners of a port
// a new bind conflicts with, and a bind to port 0 over a range where every
// port is shared.
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/tcp.h"
#include "tests/kernel/ktest_net.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/string.h"

namespace {
alignas(64) unsigned char sock_mem[2][sizeof(tcp_sock)];

struct sock *fake_sock(int i, unsigned short family)
{
	memset(sock_mem[i], 0, sizeof(sock_mem[i]));
	struct sock *sk = (struct sock *)sock_mem[i];
	sk->sk_family = family;
	sk->sk_state = TCP_CLOSE;
	INIT_HLIST_NODE(&sk->sk_bind_node);
	return sk;
}
} // namespace

// An IPv6 owner of a port conflicts with an IPv4 wildcard bind only when it
// takes IPv4 traffic too.
KTEST(net_inet_bind_conflict_skips_ipv6_only_owners)
{
	static const bool rows[] = {false, true};
	for (const bool v6only : rows) {
		ipv6_pinfo np = {};
		np.ipv6only = v6only;
		struct sock *owner = fake_sock(0, AF_INET6);
		inet_sk(owner)->pinet6 = &np;
		struct sock *sk = fake_sock(1, AF_INET);
		bound_port tb = {};
		hlist_add_head(&owner->sk_bind_node, &tb.owners);
		const int conflict = inet_csk_bind_conflict(sk, &tb);
		if (conflict != !v6only)
			printk(KERN_ERR "ktest: ipv6only %d: conflict %d\n", v6only, conflict);
		KEXPECT(conflict == !v6only);
	}
}

// Every port of an eight-port range is held by one socket that allows
// reuse, but one of them has since withdrawn that. A bind to port 0 that
// allows reuse may start its search on that port: finding it taken, it
// searches again from elsewhere instead of failing.
KTEST_THREADED(net_inet_bind_any_searches_again_past_a_taken_port)
{
	constexpr int kLow = 40200, kPorts = 8, kTaken = 3, kBinds = 40;
	int low0, high0;
	inet_get_local_port_range(&init_net, &low0, &high0);
	int range[2] = {kLow, kLow + kPorts - 1};
	set_local_port_range(&init_net, range);
	socket *holders[kPorts] = {};
	for (int i = 0; i < kPorts; i++) {
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &holders[i]) == 0);
		if (!holders[i])
			break;
		holders[i]->sk->sk_reuse = 1;
		sockaddr_in at = {};
		at.sin_family = AF_INET;
		at.sin_port = htons((u16)(kLow + i));
		KEXPECT(kernel_bind(holders[i], (sockaddr *)&at, sizeof(at)) == 0);
	}
	if (holders[kTaken])
		holders[kTaken]->sk->sk_reuse = 0;
	int failed = 0, on_taken = 0;
	for (int n = 0; n < kBinds && holders[kPorts - 1]; n++) {
		socket *s = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &s) == 0);
		if (!s)
			break;
		s->sk->sk_reuse = 1;
		sockaddr_in any = {};
		any.sin_family = AF_INET;
		if (kernel_bind(s, (sockaddr *)&any, sizeof(any)) != 0)
			failed++;
		else if (inet_sk(s->sk)->num == kLow + kTaken)
			on_taken++;
		sock_release(s);
	}
	if (failed || on_taken)
		printk(KERN_ERR "ktest: %d of %d binds failed, %d took the withdrawn port\n", failed, kBinds, on_taken);
	KEXPECT(failed == 0 && on_taken == 0);
	for (socket *h : holders)
		if (h)
			sock_release(h);
	range[0] = low0;
	range[1] = high0;
	set_local_port_range(&init_net, range);
}

// A socket that does not allow reuse, joining the owners of a port on
// another local address, ends the port's shared reuse; on a port the
// connect search made it ends the search's use of it too, so that no later
// connect lands on the address and port it may listen on.
KTEST_THREADED(net_inet_bind_ends_the_reuse_of_a_port)
{
	if (!ktest_loopback_up(__t))
		return;
	static const struct {
		const char *what;
		u16 port;
		signed short mode, want;
	} rows[] = {
		{"shared-reuse", 40301, 1, 0},
		{"connect-made", 40302, -1, 0},
	};
	for (const auto &r : rows) {
		socket *a = nullptr, *b = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &a) == 0);
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &b) == 0);
		if (a && b) {
			a->sk->sk_reuse = r.mode > 0;
			sockaddr_in at = {};
			at.sin_family = AF_INET;
			at.sin_port = htons(r.port);
			at.sin_addr.s_addr = htonl(0x7f000001);
			KEXPECT(kernel_bind(a, (sockaddr *)&at, sizeof(at)) == 0);
			bound_port *tb = inet_csk(a->sk)->icsk_bind_hash;
			KEXPECT(tb != nullptr);
			if (tb) {
				tb->fastreuse = r.mode;
				at.sin_addr.s_addr = htonl(0x7f000002);
				KEXPECT(kernel_bind(b, (sockaddr *)&at, sizeof(at)) == 0);
				KEXPECT(inet_csk(b->sk)->icsk_bind_hash == tb);
				if (tb->fastreuse != r.want)
					printk(KERN_ERR "ktest: %s: reuse mode %d\n", r.what, tb->fastreuse);
				KEXPECT(tb->fastreuse == r.want);
			}
		}
		if (b)
			sock_release(b);
		if (a)
			sock_release(a);
	}
}
