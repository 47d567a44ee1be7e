#pragma once
// The ICMP header of a buffer.
#include "vorix/ip.h"

static inline icmphdr *icmp_hdr(const sk_buff *skb) { return (icmphdr *)skb_transport_header(skb); }
