#pragma once
// Virtual Ethernet pairs: the link-specific attribute of the "veth" kind
// (shared with user space) and, for the kernel, the open notifier.
#ifndef __cplusplus
#define static_assert _Static_assert
#endif

// Inside IFLA_INFO_DATA of a new-link request: the peer, a 16-byte link
// header followed by the peer's own link attributes.
enum {
	VETH_INFO_UNSPEC,
	VETH_INFO_PEER,
	__VETH_INFO_MAX
};
#define VETH_INFO_MAX (__VETH_INFO_MAX - 1)

#ifdef __KERNEL__
#include "vorix/compiler.h"
#include "vorix/types.h"

struct notifier_block;

__BEGIN_C
// Called with event 0 and the net_device every time an end is opened,
// in process context under the routing-netlink lock; listeners may
// sleep. Both return the notifier chain's result (unregister: -ENOENT
// for a block not on the chain).
int register_veth_notify(notifier_block *nb);
int unregister_veth_notify(notifier_block *nb);
__END_C
#endif
