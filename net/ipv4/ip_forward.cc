// Forwarding: the checks and header changes of a packet passing through,
// then the FORWARD hook and the route's output.
#include "net/icmp.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/netdevice.h"

const unsigned char ip_tos2prio[16] = {0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

int ip_forward_finish(sk_buff *skb)
{
	IP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_OUTFORWDATAGRAMS);
	if (IPCB(skb)->opt.optlen)
		ip_forward_options(skb);
	return dst_output(skb);
}

int ip_forward(sk_buff *skb)
{
	ip_options *opt = &IPCB(skb)->opt;

	if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		goto drop;
	}
	if (opt->router_alert && ip_call_ra_chain(skb))
		return 0;
	if (skb->pkt_type != PACKET_HOST)
		goto drop;
	// A sum of the received bytes would not survive the TTL change; a
	// transport checksum still to be filled in travels on with the packet.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;

	{
		iphdr *iph = ip_hdr(skb);
		if (iph->ttl <= 1) {
			IP_INC_STATS_BH(dev_net(skb->dev), IPSTATS_MIB_INHDRERRORS);
			icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
			goto drop;
		}

		rtable *rt = skb_rtable(skb);
		if (opt->is_strictroute && rt->rt_dst != rt->rt_gateway) {
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
			goto drop;
		}

		if (skb->len > dst_mtu(&rt->dst) && !skb_is_gso(skb) && (iph->frag_off & htons(IP_DF)) &&
		    !skb->local_df) {
			IP_INC_STATS(dev_net(rt->dst.dev), IPSTATS_MIB_FRAGFAILS);
			icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(dst_mtu(&rt->dst)));
			goto drop;
		}

		net_device *odev = rt->dst.dev;
		int hroom = (int)((odev->hard_header_len + odev->needed_headroom) & ~15u) + 16;
		hroom = (hroom + 31) & ~31;
		if (skb_cloned(skb) || skb_headroom(skb) < hroom) {
			int delta = hroom - skb_headroom(skb);
			if (delta < 0)
				delta = 0;
			if (pskb_expand_head(skb, (delta + 31) & ~31, 0, GFP_ATOMIC))
				goto drop;
		}
		iph = ip_hdr(skb);
		ip_decrease_ttl(iph);

		if ((rt->rt_flags & RTCF_DOREDIRECT) && !opt->srr)
			ip_rt_send_redirect(skb);

		skb->priority = ip_tos2prio[(iph->tos & IPTOS_TOS_MASK) >> 1];
		return nf_hook_ipv4(NF_INET_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_finish);
	}
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}
EXPORT_SYMBOL(ip_forward);
