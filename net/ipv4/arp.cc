// ARP: the IPv4 neighbour table, received requests and replies, the
// frames sent to resolve and announce, and the ARP ioctls and listing.
#include "net/arp.h"
#include "net/dualstack.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/err.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/inetdevice.h"
#include "vorix/jhash.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/netfilter.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

#ifdef EPFNOSUPPORT
#define EPFNOSUPPORT_ EPFNOSUPPORT
#else
// Stands in when the system headers lack EPFNOSUPPORT; arp_ioctl returns it negated for a protocol
// address that is not AF_INET.
#define EPFNOSUPPORT_ 96
#endif

// The key and the interface index are mixed with the table's random value, which goes in as c; the
// mixed c is the hash. Because the index takes part, one address known on two interfaces gives two
// unrelated hashes. pkey must point at four readable bytes.
static u32 arp_hash(const void *pkey, const net_device *dev, u32 hash_rnd)
{
	u32 k[2] = {*(const u32 *)pkey, (u32)dev->ifindex};
	u32 a = k[0] + JHASH_GOLDEN_RATIO, b = k[1] + JHASH_GOLDEN_RATIO, c = hash_rnd;
	__jhash_mix(a, b, c);
	return c;
}

// Finds the entry, or creates one when asked: a referenced entry or none.
static neighbour *__neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev, int creat)
{
	neighbour *n = neigh_lookup(tbl, pkey, dev);
	if (n || !creat)
		return n;
	n = neigh_create(tbl, pkey, dev);
	// neigh_create reports failure as an error pointer. Callers of this helper test for null
	// alone, so the error code is dropped here.
	return IS_ERR(n) ? nullptr : n;
}

// Works like __neigh_lookup with creation on, but hands back the error pointer when creation
// fails, so test the result with IS_ERR and not for null. On success the caller owns a reference:
// arp_req_set releases it, arp_bind_neighbour leaves it with the route.
static neighbour *__neigh_lookup_errno(neigh_table *tbl, const void *pkey, net_device *dev)
{
	neighbour *n = neigh_lookup(tbl, pkey, dev);
	if (n)
		return n;
	return neigh_create(tbl, pkey, dev);
}

// Returns the first device of this hardware type whose address equals ha over the device's own
// addr_len. No reference is taken; arp_req_set can use the pointer because arp_ioctl holds the
// RTNL around it.
static net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const unsigned char *ha)
{
	net_device *dev;
	for_each_netdev(net, dev)
		if (netdev_type_hint(dev) == type && !memcmp(netdev_dev_addr_hint(dev), ha, dev->addr_len))
			return dev;
	return nullptr;
}

static int arp_constructor(neighbour *neigh);
static void parp_redo(sk_buff *skb);
static void arp_solicit(neighbour *neigh, sk_buff *skb);
static void arp_error_report(neighbour *neigh, sk_buff *skb);

static int arp_dev_queue_xmit(sk_buff *skb) { return dev_queue_xmit(skb); }

// For devices that build link headers but have no header cache. Once an entry is valid,
// neigh_connected_output writes the header from the stored address without going through
// resolution again.
static const neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
	.hh_output = arp_dev_queue_xmit,
	.queue_xmit = arp_dev_queue_xmit,
};

// For devices with a header cache. connected_output stays neigh_resolve_output because that path
// also fills the cached header, which later packets send through hh_output.
static const neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
	.hh_output = arp_dev_queue_xmit,
	.queue_xmit = arp_dev_queue_xmit,
};

// For devices without link headers: there is nothing to resolve, so packets go straight to the
// device queue. solicit and error_report may stay null because arp_constructor pairs this table
// with NUD_NOARP, a state that is not probed.
static const neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = arp_dev_queue_xmit,
	.connected_output = arp_dev_queue_xmit,
	.hh_output = arp_dev_queue_xmit,
	.queue_xmit = arp_dev_queue_xmit,
};

neigh_table arp_tbl = {
	.next = nullptr,
	.family = AF_INET,
	.entry_size = sizeof(neighbour) + 4,
	.key_len = 4,
	.hash = arp_hash,
	.constructor = arp_constructor,
	.pconstructor = nullptr,
	.pdestructor = nullptr,
	.proxy_redo = parp_redo,
	.id = "arp_cache",
	.parms =
		{
			.net = nullptr,
			.dev = nullptr,
			.next = nullptr,
			.neigh_setup = nullptr,
			.neigh_cleanup = nullptr,
			.tbl = &arp_tbl,
			.sysctl_table = nullptr,
			.dead = 0,
			.refcnt = {},
			.rcu_head = {},
			.base_reachable_time = 30 * HZ,
			.retrans_time = 1 * HZ,
			.gc_staletime = 60 * HZ,
			.reachable_time = 30 * HZ,
			.delay_probe_time = 5 * HZ,
			.queue_len = 3,
			.ucast_probes = 3,
			.app_probes = 0,
			.mcast_probes = 3,
			.anycast_delay = 1 * HZ,
			.proxy_delay = (8 * HZ) / 10,
			.proxy_qlen = 64,
			.locktime = 1 * HZ,
		},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};
EXPORT_SYMBOL(arp_tbl);

// Derives the link-layer address of a multicast group without sending anything. haddr must have
// room for the device's address, which is 20 bytes on InfiniBand. The return is 0 when haddr was
// filled, else -EINVAL.
int arp_mc_map(__be32 addr, u8 *haddr, net_device *dev, int dir)
{
	u32 a = ntohl(addr);
	switch (netdev_type_hint(dev)) {
	case ARPHRD_ETHER:
	case ARPHRD_FDDI:
	case ARPHRD_IEEE802:
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (u8)((a >> 16) & 0x7F);
		haddr[4] = (u8)(a >> 8);
		haddr[5] = (u8)a;
		return 0;
	case ARPHRD_IEEE802_TR:
		haddr[0] = 0xC0;
		haddr[1] = 0x00;
		haddr[2] = 0x00;
		haddr[3] = 0x04;
		haddr[4] = 0x00;
		haddr[5] = 0x00;
		return 0;
	case ARPHRD_INFINIBAND: {
		const u8 *b = netdev_broadcast_hint(dev);
		haddr[0] = 0x00;
		haddr[1] = haddr[2] = haddr[3] = haddr[4] = 0xFF;
		// This nibble and bytes 8 and 9 are taken from the device's broadcast address, so the
		// result belongs to the same partition and scope as the device.
		haddr[5] = (u8)(0x10 | (b[5] & 0xF));
		haddr[6] = 0x40;
		haddr[7] = 0x1b;
		haddr[8] = b[8];
		haddr[9] = b[9];
		for (int i = 10; i < 16; i++)
			haddr[i] = 0;
		haddr[16] = (u8)((a >> 24) & 0x0F);
		haddr[17] = (u8)(a >> 16);
		haddr[18] = (u8)(a >> 8);
		haddr[19] = (u8)a;
		return 0;
	}
	default:
		// For other hardware types a non-zero dir falls back to broadcast, while zero reports
		// -EINVAL. The callers in arp.cc pass 1 and can therefore ignore the result.
		if (dir) {
			memcpy(haddr, netdev_broadcast_hint(dev), dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

// Sets up a new entry before it is used: address type, parameters, starting state, hardware
// address where it is known without asking, and output functions. A non-zero return makes the
// creation fail, as for a device without an in_device.
static int arp_constructor(neighbour *neigh)
{
	__be32 addr = *(__be32 *)neigh->primary_key;
	net_device *dev = neigh->dev;

	rcu_read_lock();
	in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	neigh->type = (u8)inet_addr_type(dev_net(dev), addr);
	neigh_parms *parms = in_dev->arp_parms;
	// Trades the reference on the parameters the entry came with for one on the device's own set,
	// so per-device settings apply. The RCU read section keeps in_dev in place until the count has
	// been raised.
	if (parms) {
		neigh_parms_put(neigh->parms);
		atomic_inc(&parms->refcnt);
		neigh->parms = parms;
	}
	rcu_read_unlock();

	if (!dev->header_ops) {
		neigh_nud_unseen(neigh) = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh_output_set_unseen(neigh, arp_dev_queue_xmit);
		return 0;
	}
	unsigned int flags = netdev_flags_hint(dev);
	// The order of these tests matters. A multicast destination gets its mapped address even on a
	// NOARP or loopback device, and broadcast is looked at last. An entry that matches none of
	// them keeps its initial state and is resolved by ARP.
	if (neigh->type == RTN_MULTICAST) {
		neigh_nud_unseen(neigh) = NUD_NOARP;
		(void)arp_mc_map(addr, neigh->ha, dev, 1);
	} else if (flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh_nud_unseen(neigh) = NUD_NOARP;
		memcpy(neigh->ha, netdev_dev_addr_hint(dev), dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (flags & IFF_POINTOPOINT)) {
		neigh_nud_unseen(neigh) = NUD_NOARP;
		memcpy(neigh->ha, netdev_broadcast_hint(dev), dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	// NUD_NOARP is part of NUD_VALID, so the entries settled above start on connected_output. The
	// rest start on output, where the first packet sets off resolution.
	neigh_output_set_unseen(neigh, (neigh_nud_unseen(neigh) & NUD_VALID) ? neigh->ops->connected_output
									      : neigh->ops->output);
	return 0;
}

// Called with a packet whose next hop did not answer. The route is told first, while the packet
// still carries it, and then the packet is freed; ownership ends here.
static void arp_error_report(neighbour *neigh, sk_buff *skb)
{
	dst_entry *dst = skb_dst(skb);
	if (dst && dst->ops && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

// Builds a complete ARP frame with its link header. A null src_hw means the device's own address,
// a null dest_hw means broadcast, and a null target_hw leaves that field zero. Returns null when
// memory runs out or the link header cannot be built.
sk_buff *arp_create(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip,
		    const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	// Rounds the link header and spare room up to a multiple of 16, so a 14-byte Ethernet header
	// gets 16 bytes. The body on Ethernet is 8 + (6 + 4) * 2 = 28 bytes.
	int hlen = (int)((dev->hard_header_len + dev->needed_headroom + dev->needed_tailroom) & ~15u) + 16;
	int plen = (int)sizeof(arphdr) + (dev->addr_len + 4) * 2;
	sk_buff *skb = alloc_skb((unsigned)(plen + hlen), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, hlen);
	skb_reset_network_header(skb);
	auto *arp = (arphdr *)skb_put(skb, (unsigned)plen);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = netdev_dev_addr_hint(dev);
	if (!dest_hw)
		dest_hw = netdev_broadcast_hint(dev);

	// The link header goes into the headroom reserved above, in front of the body, so arp still
	// points at the right place afterwards.
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	arp->ar_hrd = htons(netdev_type_hint(dev));
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons((u16)type);

	unsigned char *p = (unsigned char *)(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &dest_ip, 4);
	return skb;
}
EXPORT_SYMBOL(arp_create);

// Passes the frame through the ARP output hooks and on to the device. The frame belongs to them
// whatever the verdict, so callers must not touch it afterwards.
void arp_xmit(sk_buff *skb)
{
	(void)NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, dev_queue_xmit);
}
EXPORT_SYMBOL(arp_xmit);

// Builds and sends in one step. Nothing is reported back: a NOARP device or a failed allocation
// just means that no frame leaves.
void arp_send(int type, int ptype, __be32 dest_ip, net_device *dev, __be32 src_ip, const unsigned char *dest_hw,
	      const unsigned char *src_hw, const unsigned char *target_hw)
{
	if (netdev_flags_hint(dev) & IFF_NOARP)
		return;
	sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (skb)
		arp_xmit(skb);
}
EXPORT_SYMBOL(arp_send);

// Sends one probe for an unresolved or ageing entry. It first picks a source address under the
// arp_announce setting, then decides from the probe count whether to ask by unicast or by
// broadcast. skb is the packet waiting for the answer and may be null.
static void arp_solicit(neighbour *neigh, sk_buff *skb)
{
	__be32 saddr = 0;
	u8 dst_ha[MAX_ADDR_LEN];
	u8 *dst_hw = nullptr;
	net_device *dev = neigh->dev;
	__be32 target = *(__be32 *)neigh->primary_key;
	int probes = atomic_read(&neigh->probes);
	in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return;

	switch (IN_DEV_ARP_ANNOUNCE(in_dev)) {
	default:
	case 0:
		// Mode 0 takes the source of the waiting packet if it is one of our addresses. A forwarded
		// packet carries a foreign source, which must not be announced as ours.
		if (skb && inet_addr_type(dev_net(dev), ip_hdr(skb)->saddr) == RTN_LOCAL)
			saddr = ip_hdr(skb)->saddr;
		break;
	case 1:
		if (!skb)
			break;
		saddr = ip_hdr(skb)->saddr;
		if (inet_addr_type(dev_net(dev), saddr) == RTN_LOCAL) {
			// Mode 1 also wants that source to share a subnet with the target on this device;
			// otherwise saddr goes back to 0 and is chosen below, which is what mode 2 does from
			// the start.
			if (inet_addr_onlink(in_dev, target, saddr))
				break;
		}
		saddr = 0;
		break;
	case 2:
		break;
	}
	in_dev_put(in_dev);
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

	// With the table defaults of 3 unicast and 0 application probes, counts 0 to 2 go negative
	// here and ask the known address directly. Count 3 gives 0 in both tests, leaves dst_hw null
	// and so makes arp_create broadcast.
	if ((probes -= neigh->parms->ucast_probes) < 0) {
		if (!(neigh_nud_hint(neigh) & NUD_VALID))
			printk("<7>trying to ucast probe in NUD_INVALID\n");
		dst_hw = dst_ha;
		// The address is copied under the lock because an update may rewrite it at the same
		// moment, and the frame would carry a mix of both.
		read_lock_bh(&neigh->lock);
		memcpy(dst_ha, neigh->ha, dev->addr_len);
		read_unlock_bh(&neigh->lock);
	} else if ((probes -= neigh->parms->app_probes) < 0) {
		return;
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, netdev_dev_addr_hint(dev), nullptr);
}

// Returns 1 when a request must stay unanswered. Modes 1 and 2 want tip on this very device, and
// mode 2 also wants sip in the same subnet. Mode 3 passes link scope, which leaves out host-scope
// addresses and makes inet_confirm_addr search the whole namespace. Mode 8 answers nothing, and
// the remaining values do not restrict.
int arp_ignore(in_device *in_dev, __be32 sip, __be32 tip)
{
	int scope;
	switch (IN_DEV_ARP_IGNORE(in_dev)) {
	case 0:
		return 0;
	case 1:
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2:
		scope = RT_SCOPE_HOST;
		break;
	case 3:
		sip = 0;
		scope = RT_SCOPE_LINK;
		break;
	case 4:
	case 5:
	case 6:
	case 7:
		return 0;
	case 8:
		return 1;
	default:
		return 0;
	}
	return !inet_confirm_addr(in_dev, sip, tip, scope);
}

// Looks up the route our answer would take, from tip to sip. The result is 1, meaning no reply,
// when there is no such route or it leaves through another device. This keeps two interfaces on
// one segment from both answering.
static int arp_filter(__be32 sip, __be32 tip, net_device *dev)
{
	flowi fl{};
	fl.fl4_dst = sip;
	fl.fl4_src = tip;
	rtable *rt;
	struct net *net = dev_net(dev);
	if (ip_route_output_key(net, &rt, &fl))
		return 1;
	int flag = 0;
	if (rt->dst.dev != dev) {
		NET_INC_STATS_BH(net, NETSTAT_MIB_ARPFILTER);
		flag = 1;
	}
	ip_rt_put(rt);
	return flag;
}

// Decides whether to answer for a host behind another device. Medium id 0 proxies freely and -1
// switches it off. With other ids the two devices must be on different media: in 1 and out 2
// proxies, in 1 and out 1 does not, as the target can hear the request itself. An outgoing device
// without an in_device counts as 0.
static bool arp_fwd_proxy(in_device *in_dev, net_device *dev, rtable *rt)
{
	if (!IN_DEV_PROXY_ARP(in_dev))
		return false;
	int imi = IN_DEV_MEDIUM_ID(in_dev);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
	int omi = out_dev ? IN_DEV_MEDIUM_ID(out_dev) : 0;
	return omi != imi && omi != -1;
}

// Handles one request or reply that arp_rcv has accepted. It answers for local and proxied
// addresses, and otherwise updates the sender's neighbour entry. It consumes skb on each path,
// except that a delayed proxy answer hands it to the proxy queue. The return value is 0.
int arp_process(sk_buff *skb)
{
	net_device *dev = skb->dev;
	in_device *in_dev = in_dev_get(dev);
	struct net *net = dev_net(dev);
	const unsigned char *sha;
	__be32 sip, tip;
	u16 dev_type = netdev_type_hint(dev);
	int addr_type;
	neighbour *n;

	if (!in_dev)
		goto out;

	(void)inet_dualstack_handler(DS_DV_PROTO_OTHER, skb);

	{
		auto *arp = (arphdr *)skb_network_header(skb);
		switch (dev_type) {
		default:
			if (arp->ar_pro != htons(ETH_P_IP) || htons(dev_type) != arp->ar_hrd)
				goto out;
			break;
		// These media may carry either the Ethernet or the IEEE 802 hardware type, so both are
		// accepted on them.
		case ARPHRD_ETHER:
		case ARPHRD_IEEE802_TR:
		case ARPHRD_FDDI:
		case ARPHRD_IEEE802:
			if ((arp->ar_hrd != htons(ARPHRD_ETHER) && arp->ar_hrd != htons(ARPHRD_IEEE802)) ||
			    arp->ar_pro != htons(ETH_P_IP))
				goto out;
			break;
		case ARPHRD_AX25:
			if (arp->ar_pro != htons(0x00CC) || arp->ar_hrd != htons(ARPHRD_AX25))
				goto out;
			break;
		case ARPHRD_NETROM:
			if (arp->ar_pro != htons(0x00CC) || arp->ar_hrd != htons(ARPHRD_NETROM))
				goto out;
			break;
		}
		if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST))
			goto out;

		// The fields have no fixed offsets, since they depend on the length of the hardware
		// address. On Ethernet they lie at 0 (sha), 6 (sip), 10 (target hardware, skipped) and 16
		// (tip). arp_rcv has checked that ar_hln equals addr_len and that these bytes are present.
		unsigned char *arp_ptr = (unsigned char *)(arp + 1);
		sha = arp_ptr;
		arp_ptr += dev->addr_len;
		memcpy(&sip, arp_ptr, 4);
		arp_ptr += 4;
		arp_ptr += dev->addr_len;
		memcpy(&tip, arp_ptr, 4);

		if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
			goto out;
		if (dev_type == ARPHRD_DLCI)
			sha = netdev_broadcast_hint(dev);

		// A sender address of 0 is a probe for duplicates. It is answered if tip is ours, but
		// there is no sender to learn, so the neighbour table is left alone.
		if (sip == 0) {
			if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_type(net, tip) == RTN_LOCAL &&
			    !arp_ignore(in_dev, sip, tip))
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, netdev_dev_addr_hint(dev), sha);
			goto out;
		}

		if (arp->ar_op == htons(ARPOP_REQUEST) && ip_route_input(skb, tip, sip, 0, dev) == 0) {
			rtable *rt = skb_rtable(skb);
			addr_type = rt->rt_type;
			if (addr_type == RTN_LOCAL) {
				// arp_ignore comes first because the filter costs a route lookup and is needed
				// only if the request passed.
				int dont_send = arp_ignore(in_dev, sip, tip);
				if (!dont_send && IN_DEV_ARPFILTER(in_dev))
					dont_send = arp_filter(sip, tip, dev);
				if (!dont_send) {
					// Records the requester before answering, as it is about to send us traffic.
					// Without an entry for it no answer goes out.
					n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
					if (n) {
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, netdev_dev_addr_hint(dev), sha);
						neigh_release(n);
					}
				}
				goto out;
			} else if (IN_DEV_FORWARD(in_dev)) {
				if (addr_type == RTN_UNICAST && rt->dst.dev != dev &&
				    (arp_fwd_proxy(in_dev, dev, rt) || pneigh_lookup(&arp_tbl, net, &tip, dev, 0))) {
					n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
					if (n)
						neigh_release(n);
					// arp_rcv clears the flags, so LOCALLY_ENQUEUED marks a request that has
					// already waited in the proxy queue. It is answered now, as are requests sent
					// to us directly or devices with no delay. Others wait, so that the real owner
					// can answer first.
					if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->pkt_type == PACKET_HOST ||
					    in_dev->arp_parms->proxy_delay == 0) {
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, netdev_dev_addr_hint(dev), sha);
					} else {
						// The queue now holds the packet, so this path drops the in_dev reference
						// itself and returns past the common exit, which would free the packet.
						pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
						in_dev_put(in_dev);
						return 0;
					}
					goto out;
				}
			}
		}

		n = __neigh_lookup(&arp_tbl, &sip, dev, 0);
		if (IPV4_DEVCONF_ALL(net, ARP_ACCEPT)) {
			// Unsolicited replies from unicast senders create entries.
			if (!n && arp->ar_op == htons(ARPOP_REPLY) && inet_addr_type(net, sip) == RTN_UNICAST)
				n = __neigh_lookup(&arp_tbl, &sip, dev, 1);
		}
		if (n) {
			int state = NUD_REACHABLE;
			// An entry changed less than locktime ago keeps its address, so when several hosts
			// answer one request the first answer wins. After that a different address may replace
			// it.
			int override = time_after(jiffies, neigh_updated_hint(n) + (unsigned long)n->parms->locktime);
			// Only a reply sent to us directly proves that the neighbour hears us. Requests and
			// broadcast replies give an address that still has to be confirmed.
			if (arp->ar_op != htons(ARPOP_REPLY) || skb->pkt_type != PACKET_HOST)
				state = NUD_STALE;
			(void)neigh_update(n, sha, (u8)state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
			neigh_release(n);
		}
	}
out:
	if (in_dev)
		in_dev_put(in_dev);
	consume_skb(skb);
	return 0;
}

static void parp_redo(sk_buff *skb) { arp_process(skb); }

// Entry point for ARP frames from the devices. It checks length and header, makes the buffer
// private and passes it through the input hooks to arp_process. It consumes skb in each case.
int arp_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig_dev)
{
	// Asks for both address pairs before the header is read: 8 + 2 * (6 + 4) = 28 bytes on
	// Ethernet. The pull may move the data, so the header pointer is taken only afterwards.
	if (!pskb_may_pull(skb, sizeof(arphdr) + (unsigned)(2 * (dev->addr_len + 4))))
		goto freeskb;
	{
		auto *arp = (arphdr *)skb_network_header(skb);
		if (arp->ar_hln != dev->addr_len || (netdev_flags_hint(dev) & IFF_NOARP) || skb->pkt_type == PACKET_OTHERHOST ||
		    skb->pkt_type == PACKET_LOOPBACK || arp->ar_pln != 4)
			goto freeskb;
	}
	// The control block is written below and the packet may be queued, so a shared buffer must
	// first be replaced by a clone. If cloning fails the frame is just dropped.
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!nskb)
			return 0;
		skb = nskb;
	}
	memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
	return NF_HOOK(NFPROTO_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process);
freeskb:
	kfree_skb(skb);
	return 0;
}

// Fills haddr for the packet's next hop. A return of 0 means the address is there and the caller
// goes on sending; 1 means the packet was taken over or freed and must not be touched again.
int arp_find(unsigned char *haddr, sk_buff *skb)
{
	net_device *dev = skb->dev;
	if (!skb_dst(skb)) {
		printk("<7>arp_find is called with dst==NULL\n");
		kfree_skb(skb);
		return 1;
	}
	__be32 paddr = skb_rtable(skb)->rt_gateway;
	switch (inet_addr_type(dev_net(dev), paddr)) {
	case RTN_LOCAL:
		printk("<7>ARP: arp called for own IP address\n");
		memcpy(haddr, netdev_dev_addr_hint(dev), dev->addr_len);
		return 0;
	case RTN_MULTICAST:
		(void)arp_mc_map(paddr, haddr, dev, 1);
		return 0;
	case RTN_BROADCAST:
		memcpy(haddr, netdev_broadcast_hint(dev), dev->addr_len);
		return 0;
	default:
		break;
	}
	neighbour *n = __neigh_lookup(&arp_tbl, &paddr, dev, 1);
	if (n) {
		n->used = jiffies;
		// If the entry is not yet valid, neigh_event_send starts resolution. A non-zero result
		// means it took the packet to wait for the answer, so only the entry is released here.
		if ((neigh_nud_hint(n) & NUD_VALID) || neigh_event_send(n, skb) == 0) {
			read_lock_bh(&n->lock);
			memcpy(haddr, n->ha, dev->addr_len);
			read_unlock_bh(&n->lock);
			neigh_release(n);
			return 0;
		}
		neigh_release(n);
	} else {
		kfree_skb(skb);
	}
	return 1;
}
EXPORT_SYMBOL(arp_find);

// Gives a route its neighbour entry, whose reference then belongs to the route. A route that
// already has one is left as it is, so repeated calls do no harm.
int arp_bind_neighbour(dst_entry *dst)
{
	net_device *dev = dst->dev;
	if (!dev)
		return -EINVAL;
	if (!dst->neighbour) {
		__be32 nexthop = ((rtable *)dst)->rt_gateway;
		// On these links the next hop does not matter, so the routes over one device share a
		// single entry under key 0.
		if (netdev_flags_hint(dev) & (IFF_LOOPBACK | IFF_POINTOPOINT))
			nexthop = 0;
		neighbour *n = __neigh_lookup_errno(&arp_tbl, &nexthop, dev);
		if (IS_ERR(n))
			return (int)PTR_ERR(n);
		dst->neighbour = n;
	}
	return 0;
}
EXPORT_SYMBOL(arp_bind_neighbour);

// Ioctls.
static int arp_req_set_proxy(struct net *net, net_device *dev, int on)
{
	if (!dev) {
		IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
		return 0;
	}
	in_device *in_dev = __in_dev_get_rtnl(dev);
	if (!in_dev)
		return -ENXIO;
	IN_DEV_CONF_GET(in_dev, PROXY_ARP) = on;
	// Settings are numbered from 1 and the bits from 0. The bit records that this device's value
	// was set explicitly.
	set_bit(IPV4_DEVCONF_PROXY_ARP - 1, in_dev->cnf.state);
	return 0;
}

// The address sits behind the two port bytes of the socket address; memcpy copes with its
// alignment.
static __be32 arpreq_ip(const arpreq_sockaddr *sa)
{
	__be32 ip;
	memcpy(&ip, sa->sa_data + 2, 4);
	return ip;
}

// Adds a table entry or, with ATF_PUBL, a proxy entry. For a published address a full mask means
// one proxied host and a zero mask switches proxy ARP for the device, or for the namespace without
// one. Other masks are refused.
static int arp_req_set(struct net *net, arpreq *r, net_device *dev)
{
	__be32 ip = arpreq_ip(&r->arp_pa);
	if (r->arp_flags & ATF_PUBL) {
		__be32 mask = arpreq_ip(&r->arp_netmask);
		if (mask && mask != htonl(0xFFFFFFFF))
			return -EINVAL;
		if (!dev && (r->arp_flags & ATF_COM)) {
			dev = dev_getbyhwaddr(net, r->arp_ha.sa_family, (const unsigned char *)r->arp_ha.sa_data);
			if (!dev)
				return -ENODEV;
		}
		if (mask) {
			if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
				return -ENOBUFS;
			return 0;
		}
		return arp_req_set_proxy(net, dev, 1);
	}
	// A permanent entry is not probed, so its address has to come from the caller; ATF_COM makes
	// the update below use it.
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	// Without a named device, the on-link route to the address tells which one to use. The pointer
	// outlives the route reference because arp_ioctl holds the RTNL.
	if (!dev) {
		flowi fl{};
		fl.fl4_dst = ip;
		fl.fl4_tos = RTO_ONLINK;
		rtable *rt;
		int err = ip_route_output_key(net, &rt, &fl);
		if (err)
			return err;
		dev = rt->dst.dev;
		ip_rt_put(rt);
		if (!dev)
			return -EINVAL;
	}
	if (r->arp_ha.sa_family != netdev_type_hint(dev))
		return -EINVAL;
	neighbour *neigh = __neigh_lookup_errno(&arp_tbl, &ip, dev);
	if (IS_ERR(neigh))
		return (int)PTR_ERR(neigh);
	unsigned state = NUD_STALE;
	if (r->arp_flags & ATF_PERM)
		state = NUD_PERMANENT;
	int err = neigh_update(neigh, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : nullptr, (u8)state,
			       NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(neigh);
	return err;
}

static unsigned arp_state_to_flags(const neighbour *neigh) __requires_shared(neigh->lock)
{
	// NUD_PERMANENT is also part of NUD_VALID, so it has to be tested first or ATF_PERM would be
	// lost.
	if (neigh->nud_state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (neigh->nud_state & NUD_VALID)
		return ATF_COM;
	return 0;
}

static int arp_req_get(arpreq *r, net_device *dev)
{
	__be32 ip = arpreq_ip(&r->arp_pa);
	neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (!neigh)
		return -ENXIO;
	read_lock_bh(&neigh->lock);
	memcpy(r->arp_ha.sa_data, neigh->ha, dev->addr_len);
	r->arp_flags = (int)arp_state_to_flags(neigh);
	read_unlock_bh(&neigh->lock);
	r->arp_ha.sa_family = netdev_type_hint(dev);
	memcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	neigh_release(neigh);
	return 0;
}

// Undoes arp_req_set with the same reading of the mask. A normal entry is not unlinked but forced
// to NUD_FAILED without an address; a missing or NUD_NOARP entry gives -ENXIO.
static int arp_req_delete(struct net *net, arpreq *r, net_device *dev)
{
	__be32 ip = arpreq_ip(&r->arp_pa);
	if (r->arp_flags & ATF_PUBL) {
		__be32 mask = arpreq_ip(&r->arp_netmask);
		if (mask == htonl(0xFFFFFFFF))
			return pneigh_delete(&arp_tbl, net, &ip, dev);
		if (mask == 0)
			return arp_req_set_proxy(net, dev, 0);
		return -EINVAL;
	}
	if (!dev) {
		flowi fl{};
		fl.fl4_dst = ip;
		fl.fl4_tos = RTO_ONLINK;
		rtable *rt;
		int err = ip_route_output_key(net, &rt, &fl);
		if (err)
			return err;
		dev = rt->dst.dev;
		ip_rt_put(rt);
		if (!dev)
			return -EINVAL;
	}
	int err = -ENXIO;
	neighbour *neigh = neigh_lookup(&arp_tbl, &ip, dev);
	if (neigh) {
		// A fresh entry (state NONE) is marked failed too, not reported missing.
		if (neigh_nud_hint(neigh) != NUD_NOARP)
			err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(neigh);
	}
	return err;
}

// Copies the request in, checks it, finds the device and runs the matching handler under the RTNL.
// Setting and deleting need CAP_NET_ADMIN, reading does not.
int arp_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	arpreq r;
	net_device *dev = nullptr;
	int err;

	switch (cmd) {
	case ARPREQ_DELETE:
	case ARPREQ_SET:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case ARPREQ_GET:
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT_;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	// With no mask given the address stands for a single host, so a published entry becomes one
	// proxy entry and does not switch the whole device.
	if (!(r.arp_flags & ATF_NETMASK)) {
		__be32 all = htonl(0xFFFFFFFF);
		memcpy(r.arp_netmask.sa_data + 2, &all, 4);
	}
	rtnl_lock();
	if (r.arp_dev[0]) {
		r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
		err = -ENODEV;
		dev = __dev_get_by_name(net, r.arp_dev);
		if (!dev)
			goto out;
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		err = -EINVAL;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
			goto out;
	} else if (cmd == ARPREQ_GET) {
		// A read needs a named device, because arp_req_get uses dev without testing it.
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case ARPREQ_DELETE:
		err = arp_req_delete(net, &r, dev);
		break;
	case ARPREQ_SET:
		err = arp_req_set(net, &r, dev);
		break;
	default:
		err = arp_req_get(&r, dev);
		if (!err && copy_to_user(arg, &r, sizeof(r)))
			err = -EFAULT;
		break;
	}
out:
	rtnl_unlock();
	return err;
}

void arp_ifdown(net_device *dev) { (void)neigh_ifdown(&arp_tbl, dev); }

// After the device's own address changes, its neighbour entries are dropped and cached routes
// flushed, since those routes may still point to the old entries.
static int arp_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	if (event == NETDEV_CHANGEADDR) {
		neigh_changeaddr(&arp_tbl, dev);
		rt_cache_flush(dev_net(dev), 0);
	}
	return NOTIFY_DONE;
}

static notifier_block arp_netdev_notifier = {
	.notifier_call = arp_netdev_event,
};

// /proc/net/arp, walked through the neighbour table's listing helpers.
static void arp_format_neigh_entry(seq_file *seq, neighbour *n)
{
	net_device *dev = n->dev;
	// Room for 9 bytes of address: three characters each, plus the terminator. Longer addresses
	// are cut to 9 bytes in the listing.
	char hbuffer[3 * 9 + 1];
	int k = 0;
	int alen = dev->addr_len < 9 ? dev->addr_len : 9;
	read_lock(&n->lock);
	for (int j = 0; j < alen; j++) {
		static const char hex[] = "0123456789abcdef";
		hbuffer[k++] = hex[(n->ha[j] >> 4) & 15];
		hbuffer[k++] = hex[n->ha[j] & 15];
		hbuffer[k++] = ':';
	}
	// Takes off the last colon: 6 bytes write 18 characters and leave 17. With an address length
	// of 0 nothing was written and the string stays empty.
	if (k)
		k--;
	hbuffer[k] = 0;
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->primary_key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, netdev_type_hint(dev), arp_state_to_flags(n), hbuffer,
		   dev->name);
	read_unlock(&n->lock);
}

static void arp_format_pneigh_entry(seq_file *seq, pneigh_entry *n)
{
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, n->dev ? netdev_type_hint(n->dev) : 0, ATF_PUBL | ATF_PERM,
		   "00:00:00:00:00:00", n->dev ? n->dev->name : "*");
}

// v is the start token for the heading; otherwise the walk's flag tells which of two unrelated
// types it points to, so the flag must be tested before the cast.
static int arp_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
		return 0;
	}
	auto *state = (neigh_seq_state *)seq->private_;
	if (state->flags & NEIGH_SEQ_IS_PNEIGH)
		arp_format_pneigh_entry(seq, (pneigh_entry *)v);
	else
		arp_format_neigh_entry(seq, (neighbour *)v);
	return 0;
}

// Returns with the table lock held for reading, and arp_seq_stop gives it back.
// NEIGH_SEQ_SKIP_NOARP hides entries that needed no resolution, such as multicast and broadcast.
static void *arp_seq_start(seq_file *seq, loff_t *pos) __acquires_shared(neigh_seq_table(seq)->lock)
{
	return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

static void arp_seq_stop(seq_file *seq, void *v) __releases_shared(neigh_seq_table(seq)->lock)
{
	neigh_seq_stop(seq, v);
}

static constexpr seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = arp_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

static int arp_seq_open(inode *inode, file *file)
{
	return seq_open_net(inode, file, &arp_seq_ops, sizeof(neigh_seq_state));
}

static constexpr file_operations arp_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = arp_seq_open,
	.release = seq_release_net,
};

static int arp_net_init(struct net *net) { return proc_net_fops_create(net, "arp", 0444, &arp_seq_fops) ? 0 : -ENOMEM; }
static void arp_net_exit(struct net *net) { proc_net_remove(net, "arp"); }

static pernet_operations arp_net_ops = {
	.init = arp_net_init,
	.exit = arp_net_exit,
};

static packet_type arp_packet_type = {
	.type = __builtin_bswap16(ETH_P_ARP),
	.dev = nullptr,
	.func = arp_rcv,
};

// The table must be ready before the packet handler is added, because arp_rcv can run from that
// moment on and uses it.
void arp_init(void)
{
	neigh_table_init(&arp_tbl);
	dev_add_pack(&arp_packet_type);
	(void)register_pernet_subsys(&arp_net_ops);
	(void)neigh_sysctl_register(nullptr, &arp_tbl.parms, 0, 0, "ipv4", nullptr, nullptr);
	register_netdevice_notifier(&arp_netdev_notifier);
}
