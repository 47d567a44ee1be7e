// The IPv4 receive road: header checks, route attachment, options, and
// delivery to raw sockets, the transport handlers or the diverter chain.
#include "net/dualstack.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/inetdevice.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"

// Carries a received IPv4 packet from the device layer up to a transport handler, a raw socket or
// the dual-stack handler. ip_rcv checks the header and passes the packet through the PRE_ROUTING
// hook to ip_rcv_finish, which attaches a route, parses options and calls the route's input
// function. ip_local_deliver reassembles fragments first, then goes through LOCAL_IN to
// ip_local_deliver_finish, which dispatches on the protocol number. ip_call_ra_chain instead
// serves the raw sockets listed here, walking the chain under ip_ra_lock.
ip_ra_chain *ip_ra_chain_head;
DEFINE_RWLOCK(ip_ra_lock);

// The header checks of ip_rcv: 0, or the counter of the failure.
static int ip_rcv_validate(sk_buff *skb)
{
	skb_reset_network_header(skb);
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return IPSTATS_MIB_INHDRERRORS;
	const iphdr *iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		return IPSTATS_MIB_INHDRERRORS;
	if (!pskb_may_pull(skb, iph->ihl * 4u))
		return IPSTATS_MIB_INHDRERRORS;
	// Pulling the options may have moved the header to new memory, so the earlier pointer can be
	// stale.
	iph = ip_hdr(skb);
	// The sum runs over the check field too, so an intact header gives 0.
	if (ip_fast_csum(iph, iph->ihl) != 0)
		return IPSTATS_MIB_INHDRERRORS;
	unsigned int len = ntohs(iph->tot_len);
	// A 40-byte packet padded to 46 passes here and is trimmed to 40 below; a header claiming 60
	// bytes with 46 present counts as truncated.
	if (skb->len < len)
		return IPSTATS_MIB_INTRUNCATEDPKTS;
	if (len < iph->ihl * 4u)
		return IPSTATS_MIB_INHDRERRORS;
	// Padding the medium added goes; a full checksum over it is stale.
	if (len < skb->len && skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	if (pskb_trim(skb, len))
		return IPSTATS_MIB_INDISCARDS;
	return 0;
}

int ip_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;

	{
		struct net *net = dev_net(dev);
		IP_INC_STATS_BH(net, IPSTATS_MIB_INRECEIVES);
		IP_ADD_STATS_BH(net, IPSTATS_MIB_INOCTETS, skb->len);

		// The steps below write to the buffer and its control block, so a shared one is replaced
		// by a private clone. Our reference to the original goes even if cloning fails.
		if (skb_shared(skb)) {
			sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
			kfree_skb(skb);
			if (!nskb) {
				IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
				return NET_RX_DROP;
			}
			skb = nskb;
		}

		int bad = ip_rcv_validate(skb);
		if (bad) {
			IP_INC_STATS_BH(net, bad);
			goto drop;
		}

		// ip_options_compile treats an offset that is already set as a duplicate option, so
		// leftovers from a lower layer would make good packets fail.
		memset(IPCB(skb), 0, sizeof(inet_skb_parm));
		skb_orphan(skb);
		return nf_hook_ipv4(NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
	}
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}
EXPORT_SYMBOL(ip_rcv);

int ip_punt(sk_buff *skb)
{
	if (inet_dualstack_handler(DS_DV_PROTO_OTHER, skb) == 0 && skb->dev)
		IP_INC_STATS_BH(dev_net(skb->dev), IPSTATS_MIB_INDELIVERS);
	kfree_skb(skb);
	return 0;
}

// Makes the header writable with room in front for option rewriting.
static int ip_rcv_writable_header(sk_buff *skb)
{
	if (!skb_cloned(skb) && skb_headroom(skb) >= 32)
		return 0;
	int room = skb_headroom(skb);
	int nhead = room < 32 ? 32 - room : 0;
	// Growth goes in steps of 32: headroom 10 lacks 22 bytes and gets 32. A cloned buffer with
	// enough headroom comes out at 0 and is raised to 32 below.
	nhead = (nhead + 31) & ~31;
	if (!nhead)
		nhead = 32;
	return pskb_expand_head(skb, nhead, 0, GFP_ATOMIC);
}

static int ip_rcv_options(sk_buff *skb)
{
	net_device *dev = skb->dev;
	if (ip_rcv_writable_header(skb)) {
		IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
		return -1;
	}
	// Read only now, because expanding the head may have moved the header.
	const iphdr *iph = ip_hdr(skb);
	ip_options *opt = &IPCB(skb)->opt;
	opt->optlen = (unsigned char)(iph->ihl * 4 - sizeof(iphdr));
	if (ip_options_compile(dev_net(dev), opt, skb)) {
		IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
		return -1;
	}
	if (opt->srr) {
		in_device *in_dev = in_dev_get(dev);
		if (in_dev) {
			if (!IN_DEV_SOURCE_ROUTE(in_dev)) {
				if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
					printk("<6>source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
				in_dev_put(in_dev);
				return -1;
			}
			in_dev_put(in_dev);
		}
		if (ip_options_rcv_srr(skb))
			return -1;
	}
	return 0;
}

int ip_rcv_finish(sk_buff *skb)
{
	net_device *dev = skb->dev;
	const iphdr *iph = ip_hdr(skb);

	if (!skb_dst(skb)) {
		int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, dev);
		if (err) {
			bool punt_err = err == -EHOSTUNREACH || err == -ENETUNREACH;
			if (netdev_punt_to_diverter_hint(dev)) {
				if (punt_err)
					return nf_hook_ipv4(NF_INET_LOCAL_IN, skb, dev, nullptr, ip_punt);
			} else if (err == -EHOSTUNREACH) {
				IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INADDRERRORS);
			} else if (err == -ENETUNREACH) {
				IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INNOROUTES);
			}
			goto drop;
		}
	}

	if (iph->ihl > 5 && ip_rcv_options(skb))
		goto drop;

	{
		// The route is read after the options, as ip_options_rcv_srr may have replaced it with the
		// one to the next source-route hop.
		rtable *rt = skb_rtable(skb);
		struct net *net = dev_net(rt->dst.dev);
		if (rt->rt_type == RTN_MULTICAST) {
			IP_INC_STATS_BH(net, IPSTATS_MIB_INMCASTPKTS);
			IP_ADD_STATS_BH(net, IPSTATS_MIB_INMCASTOCTETS, skb->len);
		} else if (rt->rt_type == RTN_BROADCAST) {
			IP_INC_STATS_BH(net, IPSTATS_MIB_INBCASTPKTS);
			IP_ADD_STATS_BH(net, IPSTATS_MIB_INBCASTOCTETS, skb->len);
		}
	}
	return skb_dst(skb)->input(skb);

drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

int ip_local_deliver_finish(sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	__skb_pull(skb, ip_hdrlen(skb));
	skb_reset_transport_header(skb);

	rcu_read_lock();
	{
		int protocol = ip_hdr(skb)->protocol;
	resubmit:
		int raw = raw_local_deliver(skb, protocol);
		const net_protocol *ipprot = rcu_dereference(inet_protos[protocol & (MAX_INET_PROTOS - 1)]);
		if (ipprot) {
			if (!ipprot->netns_ok && !net_eq(net, &init_net)) {
				if (net_ratelimit())
					printk("%s: proto %d isn't netns-ready\n", "ip_local_deliver_finish", protocol);
				kfree_skb(skb);
				goto out;
			}
			if (!ipprot->no_policy) {
				nf_reset(skb);
			}
			int ret = ipprot->handler(skb);
			// A negative result asks for another round under a different protocol: -17 runs the
			// raw delivery and handler lookup again as protocol 17.
			if (ret < 0) {
				protocol = -ret;
				goto resubmit;
			}
			IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
		} else {
			if (raw) {
				IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
			} else if (inet_dualstack_handler(DS_DV_PROTO_OTHER, skb) == 0) {
				IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
			} else {
				IP_INC_STATS_BH(net, IPSTATS_MIB_INUNKNOWNPROTOS);
				icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
			}
			kfree_skb(skb);
		}
	}
out:
	rcu_read_unlock();
	return 0;
}

int ip_local_deliver(sk_buff *skb)
{
	if (ip_is_fragment(ip_hdr(skb))) {
		// Nonzero means ip_defrag has taken the buffer, so it must not be touched or freed here.
		if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
			return 0;
	}
	return nf_hook_ipv4(NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}
EXPORT_SYMBOL(ip_local_deliver);

// Returns 1 when the packet was consumed and 0 when the caller still owns it. Delivery lags one
// match behind through last: each earlier match gets a clone and the final one the packet itself,
// so three matching sockets cost two clones.
int ip_call_ra_chain(sk_buff *skb)
{
	u8 protocol = ip_hdr(skb)->protocol;
	struct sock *last = nullptr;
	net_device *dev = skb->dev;

	read_lock(&ip_ra_lock);
	for (ip_ra_chain *ra = ip_ra_chain_head; ra; ra = ra->next) {
		struct sock *sk = ra->sk;
		if (sk && inet_sk(sk)->num == protocol &&
		    sk_bound_dev_matches(sk, dev->ifindex) && net_eq(sock_net(sk), dev_net(dev))) {
			if (ip_is_fragment(ip_hdr(skb))) {
				if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN)) {
					read_unlock(&ip_ra_lock);
					return 1;
				}
			}
			if (last) {
				sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
				if (skb2)
					raw_rcv(last, skb2);
			}
			last = sk;
		}
	}
	if (last) {
		raw_rcv(last, skb);
		read_unlock(&ip_ra_lock);
		return 1;
	}
	read_unlock(&ip_ra_lock);
	return 0;
}
