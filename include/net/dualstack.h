#pragma once
// The dual-stack diverter: packets the kernel's own stack does not want
// are offered to handlers a platform module registers.
#include "vorix/compiler.h"

struct sk_buff;

struct ds_dv_hndler {
	// 0 claims the packet (the caller keeps it); anything else declines.
	int (*handler)(int protocol, sk_buff *skb);
	ds_dv_hndler *next;
};

#define DS_DV_PROTO_OTHER 255

__BEGIN_C
int register_dualstack_diverter(ds_dv_hndler *h);
[[nodiscard]] int deregister_dualstack_diverter(ds_dv_hndler *h);
int inet_dualstack_handler(int protocol, sk_buff *skb);
__END_C
