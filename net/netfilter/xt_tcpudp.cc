// The "tcp", "udp" and "udplite" matches: port ranges, TCP flags and a
// TCP option kind.
#include "net/netfilter/x_tables.h"
#include "vorix/in_abi.h"
#include "vorix/init.h"
#include "vorix/skbuff.h"
#include "vorix/tcp_abi.h"
#include "vorix/udp_abi.h"
#include "vorix/byteorder.h"

extern "C" {

// Both ends of the range count, and the XOR flips the answer for an inverted rule. With min 1024,
// max 2048 and port 2048 the result is true without invert and false with it. A min above max
// holds no port.
static inline bool port_match(u16 min, u16 max, u16 port, bool invert)
{
	return (port >= min && port <= max) ^ invert;
}

// Walks the options after the fixed TCP header in search of one kind. The result already has
// invert applied. optlen must not exceed the 40 bytes of op; tcp_mt keeps to that because the
// four-bit doff gives at most 15 * 4 - 20 = 40.
static bool tcp_find_option(u8 option, const sk_buff *skb, unsigned int protoff, unsigned int optlen, bool invert,
			    bool *hotdrop)
{
	u8 op[40];
	if (!optlen)
		return invert;
	if (skb_copy_bits(skb, (int)(protoff + sizeof(tcphdr)), op, (int)optlen) < 0) {
		*hotdrop = true;
		return false;
	}
	for (unsigned int i = 0; i < optlen;) {
		if (op[i] == option)
			return !invert;
		// Kinds 0 and 1 are single bytes without a length. Others advance by their length byte,
		// and a zero or absent length counts as 1 so the loop still moves on. Bytes 2, 4, 5, 180
		// take the walk from offset 0 to 4.
		if (op[i] < 2)
			i++;
		else
			i += (i + 1 < optlen && op[i + 1]) ? op[i + 1] : 1;
	}
	return invert;
}

static bool tcp_mt(const sk_buff *skb, const xt_match_param *par)
{
	const xt_tcp *tcpinfo = (const xt_tcp *)par->matchinfo;
	if (par->fragoff != 0) {
		// An offset of one would let a fragment rewrite the flags.
		if (par->fragoff == 1)
			*par->hotdrop = true;
		return false;
	}
	tcphdr th;
	if (skb_copy_bits(skb, (int)par->thoff, &th, sizeof(th)) < 0) {
		*par->hotdrop = true;
		return false;
	}
	if (!port_match(tcpinfo->spts[0], tcpinfo->spts[1], ntohs(th.source),
			!!(tcpinfo->invflags & XT_TCP_INV_SRCPT)))
		return false;
	if (!port_match(tcpinfo->dpts[0], tcpinfo->dpts[1], ntohs(th.dest), !!(tcpinfo->invflags & XT_TCP_INV_DSTPT)))
		return false;
	u8 flags = ((const u8 *)&th)[13];
	// The two sides being equal means the rule fails. With mask 0x12 and compare value 0x02, flags
	// 0x02 pass a plain rule and flags 0x12 pass an inverted one.
	if (((flags & tcpinfo->flg_mask) == tcpinfo->flg_cmp) == !!(tcpinfo->invflags & XT_TCP_INV_FLAGS))
		return false;
	if (tcpinfo->option) {
		// A doff below 5 would make the subtraction below wrap round to a huge option length.
		if (th.doff * 4u < sizeof(th)) {
			*par->hotdrop = true;
			return false;
		}
		if (!tcp_find_option(tcpinfo->option, skb, par->thoff, th.doff * 4u - sizeof(th),
				     !!(tcpinfo->invflags & XT_TCP_INV_OPTION), par->hotdrop))
			return false;
	}
	return true;
}

static bool tcp_mt_check(const xt_mtchk_param *par)
{
	const xt_tcp *tcpinfo = (const xt_tcp *)par->matchinfo;
	// A rule with an invert bit outside the known mask is refused at load time, since tcp_mt would
	// ignore that bit.
	return !(tcpinfo->invflags & ~XT_TCP_INV_MASK);
}

static bool udp_mt(const sk_buff *skb, const xt_match_param *par)
{
	const xt_udp *udpinfo = (const xt_udp *)par->matchinfo;
	if (par->fragoff != 0)
		return false;
	udphdr uh;
	if (skb_copy_bits(skb, (int)par->thoff, &uh, sizeof(uh)) < 0) {
		*par->hotdrop = true;
		return false;
	}
	return port_match(udpinfo->spts[0], udpinfo->spts[1], ntohs(uh.source),
			  !!(udpinfo->invflags & XT_UDP_INV_SRCPT)) &&
	       port_match(udpinfo->dpts[0], udpinfo->dpts[1], ntohs(uh.dest), !!(udpinfo->invflags & XT_UDP_INV_DSTPT));
}

static bool udp_mt_check(const xt_mtchk_param *par)
{
	const xt_udp *udpinfo = (const xt_udp *)par->matchinfo;
	return !(udpinfo->invflags & ~XT_UDP_INV_MASK);
}

static xt_match tcpudp_mt_reg[] = {
	{.name = "tcp", .match = tcp_mt, .checkentry = tcp_mt_check, .matchsize = sizeof(xt_tcp), .proto = IPPROTO_TCP, .family = NFPROTO_IPV4},
	{.name = "tcp", .match = tcp_mt, .checkentry = tcp_mt_check, .matchsize = sizeof(xt_tcp), .proto = IPPROTO_TCP, .family = NFPROTO_IPV6},
	{.name = "udp", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(xt_udp), .proto = IPPROTO_UDP, .family = NFPROTO_IPV4},
	{.name = "udp", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(xt_udp), .proto = IPPROTO_UDP, .family = NFPROTO_IPV6},
	{.name = "udplite", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(xt_udp), .proto = 136, .family = NFPROTO_IPV4},
	{.name = "udplite", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(xt_udp), .proto = 136, .family = NFPROTO_IPV6},
};

int __init tcpudp_mt_init(void)
{
	return xt_register_matches(tcpudp_mt_reg, sizeof(tcpudp_mt_reg) / sizeof(tcpudp_mt_reg[0]));
}
device_initcall(tcpudp_mt_init);

} // extern "C"
