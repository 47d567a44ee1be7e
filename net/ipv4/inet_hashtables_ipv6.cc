// IPv6 address classes and extension-header walking, exported for modules
// beside the inet tables; nothing in the system itself speaks IPv6.
#include "net/ipv6.h"
#include "vorix/byteorder.h"
#include "vorix/export.h"

static int mcast_scope_type(u8 scope)
{
	int type = IPV6_ADDR_MULTICAST;
	if (scope == IPV6_ADDR_SCOPE_NODELOCAL)
		type |= IPV6_ADDR_LOOPBACK;
	else if (scope == IPV6_ADDR_SCOPE_LINKLOCAL)
		type |= IPV6_ADDR_LINKLOCAL;
	else if (scope == IPV6_ADDR_SCOPE_SITELOCAL)
		type |= IPV6_ADDR_SITELOCAL;
	return type | IPV6_ADDR_SCOPE_TYPE(scope);
}

int __ipv6_addr_type(const struct in6_addr *addr)
{
	const u32 st = ntohl(addr->s6_addr32[0]);
	// 001 to 110 in the first three bits: global unicast.
	if ((st & 0xE0000000) != 0 && (st & 0xE0000000) != 0xE0000000)
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
	if ((st & 0xFF000000) == 0xFF000000)
		return mcast_scope_type(addr->s6_addr[1] & 0x0F);
	if ((st & 0xFFC00000) == 0xFE800000)
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
	if ((st & 0xFFC00000) == 0xFEC00000)
		return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_SITELOCAL);
	if ((st & 0xFE000000) == 0xFC000000)
		return IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
	if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
		if (addr->s6_addr32[2] == 0) {
			if (addr->s6_addr32[3] == 0)
				return IPV6_ADDR_ANY;
			if (addr->s6_addr32[3] == htonl(1))
				return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_LINKLOCAL);
			return IPV6_ADDR_COMPATv4 | IPV6_ADDR_UNICAST | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
		}
		if (addr->s6_addr32[2] == htonl(0x0000FFFF))
			return IPV6_ADDR_MAPPED | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
	}
	return IPV6_ADDR_RESERVED | IPV6_ADDR_SCOPE_TYPE(IPV6_ADDR_SCOPE_GLOBAL);
}
EXPORT_SYMBOL(__ipv6_addr_type);

int ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}
EXPORT_SYMBOL(ipv6_ext_hdr);

// The offset of the first header after the extension headers from start,
// or -1 when there is none (no next header) or the chain runs past the
// packet. A fragment other than the first stops the walk at its header.
int ipv6_skip_exthdr(const sk_buff *skb, int start, u8 *nexthdrp)
{
	u8 nexthdr = *nexthdrp;
	while (ipv6_ext_hdr(nexthdr)) {
		if (nexthdr == NEXTHDR_NONE)
			return -1;
		u8 buf[2];
		const u8 *hp = (const u8 *)skb_header_pointer(skb, start, sizeof(buf), buf);
		if (!hp)
			return -1;
		int len;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 off_buf;
			const __be16 *fp = (const __be16 *)skb_header_pointer(skb, start + 2, sizeof(off_buf), &off_buf);
			if (!fp)
				return -1;
			if (ntohs(*fp) & ~0x7)
				break;
			len = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			len = (hp[1] + 2) << 2;
		} else {
			len = (hp[1] + 1) << 3;
		}
		nexthdr = hp[0];
		start += len;
	}
	*nexthdrp = nexthdr;
	return start;
}
EXPORT_SYMBOL(ipv6_skip_exthdr);
