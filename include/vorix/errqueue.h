#pragma once
// Extended errors queued on a socket's error queue: the record a program
// reads in the IP_RECVERR control message, and the kernel's copy of it in
// the control area of the queued buffer.
#include "vorix/types.h"

#include "vorix/errqueue_abi.h"

#ifdef __KERNEL__
struct sock_exterr_skb {
	sock_extended_err ee;
	u16 addr_offset;	/* the offending address, from the network header */
	u16 port;		/* network order */
};
static_assert(sizeof(sock_exterr_skb) <= 48, "must fit a buffer's control area");
#define SKB_EXT_ERR(skb) ((sock_exterr_skb *)((skb)->cb))
#endif
