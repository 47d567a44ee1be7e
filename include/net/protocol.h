/*
 * Declares two registries: an array of handler records indexed by protocol number, and list-linked
 * entries that pair a socket type and protocol with a proto and its socket_ops.
 */
#pragma once
// The IPv4 transport-protocol table and the AF_INET protocol switch.
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct sk_buff;
struct proto;
struct socket_ops;

// Covers each value of an unsigned char num, 0 to 255, so such an index cannot run past the table.
#define MAX_INET_PROTOS 256

struct net_protocol {
	int (*handler)(sk_buff *skb);
	void (*err_handler)(sk_buff *skb, u32 info);
	int (*gso_send_check)(sk_buff *skb);
	sk_buff *(*gso_segment)(sk_buff *skb, int features);
	sk_buff **(*gro_receive)(sk_buff **head, sk_buff *skb);
	int (*gro_complete)(sk_buff *skb);
	unsigned int no_policy : 1, netns_ok : 1;
};

// Separate bits, so one flags byte can combine them: REUSE with ICSK is 0x01 | 0x04 = 0x05.
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

struct inet_protosw {
	list_head list;
	unsigned short type;
	unsigned short protocol; // 0: wildcard
	proto *prot;
	const socket_ops *ops;
	int capability; // -1: none
	char no_check;
	unsigned char flags;
};

#define SOCK_MAX_INET 11

__BEGIN_C
extern const net_protocol *inet_protos[MAX_INET_PROTOS];
[[nodiscard]] int inet_add_protocol(const net_protocol *prot, unsigned char num);
[[nodiscard]] int inet_del_protocol(const net_protocol *prot, unsigned char num);
void inet_register_protosw(inet_protosw *p);
void inet_unregister_protosw(inet_protosw *p);
__END_C
