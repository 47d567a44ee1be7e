#pragma once
// IPv6 addresses and extension headers, for the few exported helpers
// that modules use; the system carries no IPv6 stack of its own.
#include "vorix/in.h"
#include "vorix/skbuff.h"
#include "vorix/types.h"

struct in6_addr {
	union {
		u8 s6_addr[16];
		__be16 s6_addr16[8];
		__be32 s6_addr32[4];
	};
};
static_assert(sizeof(in6_addr) == 16, "in6_addr");

static inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b)
{
	return ((a->s6_addr32[0] ^ b->s6_addr32[0]) | (a->s6_addr32[1] ^ b->s6_addr32[1]) |
		(a->s6_addr32[2] ^ b->s6_addr32[2]) | (a->s6_addr32[3] ^ b->s6_addr32[3])) == 0;
}
static inline bool ipv6_addr_any(const in6_addr *a)
{
	return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}

// The IPv6 addresses of an inet socket that a protocol module gives one
// (inet_sock.pinet6; none for IPv4 sockets).
struct ipv6_pinfo {
	in6_addr saddr;		/* source of what is sent */
	in6_addr rcv_saddr;	/* bound local address, any when unbound */
	in6_addr daddr;		/* the peer's */
	u8 ipv6only : 1;	/* no IPv4-mapped traffic */
};

#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_MAPPED 0x1000U
#define IPV6_ADDR_RESERVED 0x2000U

#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e
#define IPV6_ADDR_SCOPE_TYPE(scope) ((scope) << 16)

#define NEXTHDR_HOP 0
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_AUTH 51
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60

__BEGIN_C
int __ipv6_addr_type(const struct in6_addr *addr);
int ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const sk_buff *skb, int start, u8 *nexthdrp);
__END_C
