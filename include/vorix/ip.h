/*
 * Views a buffer's network or transport header position as an IPv4 header.
 */
#pragma once
// The IPv4 header of a buffer.
#include "vorix/in.h"
#include "vorix/ip_abi.h"
#include "vorix/skbuff.h"

static inline iphdr *ip_hdr(const sk_buff *skb) { return (iphdr *)skb_network_header(skb); }
static inline iphdr *ipip_hdr(const sk_buff *skb) { return (iphdr *)skb_transport_header(skb); }
// ihl counts four-byte words: 5 gives 20 bytes, 15 gives 60.
static inline unsigned int ip_hdrlen(const sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }
