// A connection socket routed again, or given a new source address, takes
// the capabilities of its route's device, and loses them all when no
// route is found. A datagram connect routes with the source it will use.
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "net/net_namespace.h"

KTEST(inet_rebuilt_route_sets_the_device_caps)
{
	socket *sock = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) == 0);
	if (!sock)
		return;
	struct sock *sk = sock->sk;
	inet_sock *inet = inet_sk(sk);
	inet->daddr = __builtin_bswap32(0x7f000001);
	inet->dport = __builtin_bswap16(9);

	// Bound to a device that does not exist: no route.
	sk->sk_bound_dev_if = 0x7fff;
	sk->sk_route_caps = NETIF_F_SG;
	KEXPECT(inet_sk_rebuild_header(sk) < 0);
	KEXPECT(sk->sk_route_caps == 0);
	KEXPECT(!__sk_dst_get(sk));

	// Over loopback: the caps are the device's.
	net_device *lo = init_net.loopback_dev;
	bool was_up = lo->flags & IFF_UP;
	rtnl_lock();
	if (!was_up)
		KEXPECT(dev_open(lo) == 0);
	rtnl_unlock();
	sk->sk_bound_dev_if = 0;
	int rc = inet_sk_rebuild_header(sk);
	KEXPECT(rc == 0);
	dst_entry *dst = __sk_dst_get(sk);
	KEXPECT(dst);
	if (!rc && dst)
		KEXPECT((sk->sk_route_caps & (int)dst->dev->features) == (int)dst->dev->features);
	KEXPECT(dst && (dst->dev->features & NETIF_F_SG) && (sk->sk_route_caps & NETIF_F_SG));

	// A fresh source address brings the route's caps as well.
	// (The same source as the route's: the socket is not hashed again.)
	inet->saddr = inet->rcv_saddr = __builtin_bswap32(0x7f000001);
	sk->sk_route_caps = 0;
	KEXPECT(inet_sk_reselect_saddr(sk) == 0);
	dst = __sk_dst_get(sk);
	KEXPECT(dst && (sk->sk_route_caps & NETIF_F_SG));
	sock_release(sock);

	// A datagram connect without a source routes again with the one the
	// first lookup chose, so source rules apply to the cached route.
	socket *u = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &u) == 0);
	if (u) {
		sockaddr_in to = {};
		to.sin_family = AF_INET;
		to.sin_port = __builtin_bswap16(9);
		to.sin_addr.s_addr = __builtin_bswap32(0x7f000001);
		KEXPECT(kernel_connect(u, (sockaddr *)&to, sizeof(to), 0) == 0);
		auto *crt = (rtable *)__sk_dst_get(u->sk);
		KEXPECT(crt && crt->fl.fl4_src == __builtin_bswap32(0x7f000001));
		KEXPECT(inet_sk(u->sk)->saddr == __builtin_bswap32(0x7f000001));
		sock_release(u);
	}
	rtnl_lock();
	if (!was_up)
		(void)dev_close(lo);
	rtnl_unlock();
}
