// Netlink kernel sockets: a kernel socket that cannot be made (its
// namespace already has the protocol's port 0) leaves the namespace's
// reference count and the protocol's in-use figure as they were.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netlink.h"
#include "vorix/netlink_abi.h"
#include "vorix/socket_abi.h"

KTEST(netlink_kernel_create_failure_leaves_counts)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &s) == 0);
	if (!s)
		return;
	proto *prot = s->sk->sk_prot;
	int inuse = sock_prot_inuse_get(&init_net, prot);
	int refs = atomic_read(&init_net.count);
	for (int i = 0; i < 3; i++)
		KEXPECT(netlink_kernel_create(&init_net, NETLINK_GENERIC, 0, nullptr, nullptr, nullptr) == nullptr);
	KEXPECT(sock_prot_inuse_get(&init_net, prot) == inuse);
	KEXPECT(atomic_read(&init_net.count) == refs);
	sock_release(s);
}
