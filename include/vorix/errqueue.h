#pragma once
// Extended errors queued on a socket's error queue: the record a program
// reads in the IP_RECVERR control message, and the kernel's copy of it in
// the control area of the queued buffer.
#include "vorix/types.h"

struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};
static_assert(sizeof(sock_extended_err) == 16);

#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3
#define SO_EE_ORIGIN_TIMESTAMPING 4

#ifdef __KERNEL__
struct sock_exterr_skb {
	sock_extended_err ee;
	u16 addr_offset;	/* the offending address, from the network header */
	u16 port;		/* network order */
};
static_assert(sizeof(sock_exterr_skb) <= 48, "must fit a buffer's control area");
#define SKB_EXT_ERR(skb) ((sock_exterr_skb *)((skb)->cb))
#endif
