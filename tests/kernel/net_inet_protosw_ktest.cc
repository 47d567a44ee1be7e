// The inet protocol switch: where a new entry goes among the permanent
// ones, and the entries it refuses to add or take away.
#include "net/inet_sock.h"
#include "net/protocol.h"
#include "net/sock.h"
#include "net/udp.h"
#include "vorix/in_abi.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/printk.h"
#include "vorix/socket.h"

namespace {
// Told apart from UDP's entry by its table alone.
socket_ops other_ops;

// The operations a new datagram socket of that protocol gets, or null.
const socket_ops *created_ops(int protocol)
{
	struct socket *sock = nullptr;
	if (sock_create_kern(AF_INET, SOCK_DGRAM, protocol, &sock))
		return nullptr;
	const socket_ops *ops = sock->ops;
	sock_release(sock);
	return ops;
}
} // namespace

// A new entry goes after the permanent ones, so a socket that names no
// protocol still gets UDP; one that names the new protocol gets the entry.
// An entry over a permanent protocol, of a type past the last, or the
// removal of a permanent one is refused, each with its message.
KTEST_THREADED(net_inet_protosw_keeps_permanent_entries_first)
{
	other_ops = inet_dgram_ops;
	static inet_protosw extra = {{}, SOCK_DGRAM, 99, &udp_prot, &other_ops, -1, 0, 0};
	static inet_protosw over_udp = {{}, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &other_ops, -1, 0, 0};
	static inet_protosw past_last = {{}, SOCK_MAX_INET, 99, &udp_prot, &other_ops, -1, 0, 0};
	static inet_protosw permanent_udp = {{}, SOCK_DGRAM, IPPROTO_UDP, &udp_prot, &inet_dgram_ops, -1, 0,
					     INET_PROTOSW_PERMANENT};

	inet_register_protosw(&extra);
	KEXPECT(created_ops(0) == &inet_dgram_ops);
	KEXPECT(created_ops(99) == &other_ops);
	inet_register_protosw(&over_udp);
	KEXPECT(created_ops(IPPROTO_UDP) == &inet_dgram_ops);
	inet_register_protosw(&past_last);
	inet_unregister_protosw(&permanent_udp);
	KEXPECT(created_ops(IPPROTO_UDP) == &inet_dgram_ops);
	inet_unregister_protosw(&extra);
	KEXPECT(created_ops(0) == &inet_dgram_ops);
}
