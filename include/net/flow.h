#pragma once
// The route lookup key.
#include "vorix/types.h"

#define FLOWI_FLAG_ANYSRC 0x01

struct flowi {
	int oif; // output interface index, 0 = any
	int iif; // input interface index, 0 for locally generated traffic
	u32 mark;
	u32 fl4_dst; // network order
	u32 fl4_src;
	u8 fl4_tos;
	u8 fl4_scope;
	u8 proto;
	u8 flags;
	union {
		struct {
			u16 sport;
			u16 dport;
		} ports;
		struct {
			u8 type;
			u8 code;
		} icmpt;
	} uli_u;
	u32 secid; // the security module's label of the flow
};
#define fl_ip_sport uli_u.ports.sport
#define fl_ip_dport uli_u.ports.dport
#define fl_icmp_type uli_u.icmpt.type
#define fl_icmp_code uli_u.icmpt.code

// The same key under the name the route-cache side uses.
typedef struct flowi flow_key;
