#pragma once
// Address text conversion and checksum adjustment shared by the network core.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct sk_buff;

__BEGIN_C
// Lenient: no validation; missing fields are 0. Network byte order.
u32 in_aton(const char *str);
// Strict; 1 on success (dst written), 0 on failure. srclen -1: up to the
// terminator; delim -1: stop at any character no address holds.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
void inet_proto_csum_replace4(u16 *sum, sk_buff *skb, u32 from, u32 to, int pseudohdr);
__END_C
