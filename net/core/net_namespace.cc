// Network namespaces. The initial namespace carries VRF 0.
#include "net/net_namespace.h"
#include "vorix/bug.h"

extern "C" {
net init_net = {
	.count = ATOMIC_INIT(1),
	.list = LIST_HEAD_INIT(init_net.list),
	.vrfid = 0,
	.proc_net = nullptr,
	.sysctl_somaxconn = 128,
	.unx = {.sysctl_max_dgram_qlen = 10, .ctl = nullptr},
};

// The initial namespace is never released.
void __put_net(struct net *) {}
}
