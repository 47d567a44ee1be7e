// The IPv4 family's operations for the hook core: checksum checks for
// trackers, and rerouting of a packet whose addresses changed after its
// route was chosen.
#include "vorix/netfilter.h"
#include "net/dst.h"
#include "net/flow.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/ipv4_route_abi.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"
#include "asm/checksum.h"

extern "C" {

// Verifies transport checksums for the trackers and gives a packet a new route when its routing
// inputs have changed. For locally sent packets handed to a queue, nf_ip_saveroute stores these
// inputs in the entry and nf_ip_reroute compares them when the packet comes back, calling
// ip_route_me_harder only on a difference. The core reaches the operations through the nf_afinfo
// table registered at boot.
struct ip_rt_key {
	u32 daddr;
	u32 saddr;
	u8 tos;
	u32 mark;
};
// Three padding bytes follow tos, giving 4 + 4 + 1 + 3 + 4.
static_assert(sizeof(ip_rt_key) == 16);

static u32 pseudo_sum(u32 saddr, u32 daddr, u32 len, u8 proto)
{
	// The addresses are already in network order, so length and protocol are converted to match.
	// The first fold can carry again: 0x1ffffffff becomes 0x100000000, and the second fold makes
	// it 1.
	u64 sum = (u64)saddr + daddr + htonl(len) + htonl(proto);
	sum = (sum & 0xffffffff) + (sum >> 32);
	sum = (sum & 0xffffffff) + (sum >> 32);
	return (u32)sum;
}

// Returns 0 for a good checksum or one that needs no check here, nonzero for a bad one.
u16 nf_ip_checksum(sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const iphdr *iph = ip_hdr(skb);
	if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE && hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
		return 0;
	u32 seed = protocol ? pseudo_sum(iph->saddr, iph->daddr, skb->len - dataoff, protocol) : 0;
	// The stored checksum is part of the summed bytes, so intact data folds to 0. Success is
	// recorded in ip_summed, which lets later calls return early.
	u16 r = csum_fold(skb_checksum(skb, (int)dataoff, (int)(skb->len - dataoff), seed));
	if (!r)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	return r;
}

static u16 nf_ip_checksum_partial(sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
				  u8 protocol)
{
	// With the whole payload covered, the full check gives the answer.
	if (skb->ip_summed == CHECKSUM_COMPLETE && len == skb->len - dataoff)
		return nf_ip_checksum(skb, hook, dataoff, protocol);
	if (skb->ip_summed != CHECKSUM_NONE && skb->ip_summed != CHECKSUM_COMPLETE)
		return 0;
	const iphdr *iph = ip_hdr(skb);
	// The pseudo-header carries the full transport length even though only len bytes of it are
	// summed.
	u32 seed = pseudo_sum(iph->saddr, iph->daddr, skb->len - dataoff, protocol);
	skb->ip_summed = CHECKSUM_NONE;
	u16 r = csum_fold(skb_checksum(skb, 0, (int)(dataoff + len), seed));
	if (!r)
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	return r;
}

// Returns 0 with a new route attached, or -1 on failure. The packet must already have a route,
// since the namespace is read from its device.
int ip_route_me_harder(sk_buff *skb, unsigned addr_type)
{
	const iphdr *iph = ip_hdr(skb);
	dst_entry *old = skb_dst(skb);
	struct net *net = dev_net(old->dev);
	unsigned int type = inet_addr_type(net, iph->saddr);
	// A transparent socket sends from foreign addresses as its own.
	const bool transparent = skb->sk && inet_sk(skb->sk)->transparent;
	if (transparent)
		type = RTN_LOCAL;
	if (addr_type == RTN_UNSPEC)
		addr_type = type;
	rtable *rt;
	if (addr_type == RTN_LOCAL) {
		flowi fl = {};
		fl.fl4_dst = iph->daddr;
		// A source address that isn't local is left out of the lookup key.
		if (type == RTN_LOCAL)
			fl.fl4_src = iph->saddr;
		fl.fl4_tos = iph->tos & 0x1e;
		fl.oif = skb->sk ? sk_bound_dev_if_hint(skb->sk) : 0;
		fl.mark = skb->mark;
		fl.flags = transparent ? FLOWI_FLAG_ANYSRC : 0;
		if (ip_route_output_key(net, &rt, &fl) != 0)
			return -1;
		skb_dst_drop(skb);
		skb->dst = &rt->dst;
	} else {
		flowi fl = {};
		fl.fl4_dst = iph->saddr;
		// For a foreign source, a lookup towards that source finds the device it would arrive on;
		// the packet is then routed as if received there.
		if (ip_route_output_key(net, &rt, &fl) != 0)
			return -1;
		// The old route is detached but not released, so a failed input lookup can put it back. It
		// is released only after success.
		skb->dst = nullptr;
		if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos & 0x1e, rt->dst.dev) != 0) {
			skb->dst = old;
			dst_release(&rt->dst);
			return -1;
		}
		dst_release(&rt->dst);
		dst_release(old);
	}
	if (skb_dst(skb)->error)
		return -1;
	unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
	// The new device may need a longer link header: with 10 bytes of headroom and 16 needed, the
	// buffer grows by 6.
	if ((unsigned int)skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, (int)(hh_len - (unsigned int)skb_headroom(skb)), 0, GFP_ATOMIC))
		return -1;
	return 0;
}

static void nf_ip_saveroute(const sk_buff *skb, nf_queue_entry *entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return;
	ip_rt_key *rt_info = (ip_rt_key *)nf_queue_entry_reroute(entry);
	const iphdr *iph = ip_hdr(skb);
	rt_info->tos = iph->tos;
	rt_info->daddr = iph->daddr;
	rt_info->saddr = iph->saddr;
	rt_info->mark = skb->mark;
}

static int nf_ip_reroute(sk_buff *skb, const nf_queue_entry *entry)
{
	if (entry->hook != NF_INET_LOCAL_OUT)
		return 0;
	const ip_rt_key *rt_info = (const ip_rt_key *)nf_queue_entry_reroute((nf_queue_entry *)entry);
	const iphdr *iph = ip_hdr(skb);
	// Compared field by field, because the key's padding is never set.
	if (!(iph->tos == rt_info->tos && skb->mark == rt_info->mark && iph->daddr == rt_info->daddr &&
	      iph->saddr == rt_info->saddr))
		return ip_route_me_harder(skb, RTN_UNSPEC);
	return 0;
}

static int nf_ip_route(dst_entry **dst, flowi *fl)
{
	return ip_route_output_key(&init_net, (rtable **)dst, fl);
}

static const struct nf_afinfo nf_ip_afinfo = {
	.family = NFPROTO_IPV4,
	.checksum = nf_ip_checksum,
	.checksum_partial = nf_ip_checksum_partial,
	.route = nf_ip_route,
	.saveroute = nf_ip_saveroute,
	.reroute = nf_ip_reroute,
	.route_key_size = sizeof(ip_rt_key),
};

static int __init ipv4_netfilter_init(void) { return nf_register_afinfo(&nf_ip_afinfo); }
device_initcall(ipv4_netfilter_init);

} // extern "C"
