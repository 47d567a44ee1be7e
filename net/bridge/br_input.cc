// Frames arriving on a port: link-local group frames split off, learning,
// local delivery through the bridge interface, forwarding and flooding.
#include "net/bridge/br_private.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/netfilter.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

constexpr u16 ETH_P_PAUSE_BE = 0x0888; // 0x8808 in network order

// The bridge is the one the frame's port was found in: the port may be
// unlinked from its interface meanwhile.
int br_pass_frame_up(bridge *br, sk_buff *skb)
{
	net_device *indev = skb->dev;
	net_device *brdev = br->dev;
	brdev->stats.rx_packets++;
	brdev->stats.rx_bytes += skb->len;
	skb->dev = brdev;
	return NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, skb, indev, nullptr, netif_receive_skb);
}

// Learns from a link-local frame before the protocol handlers see it.
int br_handle_local_finish(sk_buff *skb)
{
	bridge_port *p = netdev_br_port_rcu(skb->dev);
	if (p)
		br_fdb_update(p->br, p, ((const ethhdr *)skb_mac_header(skb))->h_source);
	return 0;
}

bool is_link_local(const u8 *dest)
{
	return dest[0] == 0x01 && dest[1] == 0x80 && dest[2] == 0xc2 && dest[3] == 0 && dest[4] == 0 &&
	       (dest[5] & 0xf0) == 0;
}

} // namespace

extern "C" {

int (*br_should_route_hook)(sk_buff *skb);
EXPORT_SYMBOL(br_should_route_hook);

int br_handle_frame_finish(sk_buff *skb)
{
	const u8 *dest = ((const ethhdr *)skb_mac_header(skb))->h_dest;
	bridge_port *p = netdev_br_port_rcu(skb->dev);
	if (!p || br_port_state_hint(p) == BR_STATE_DISABLED) {
		kfree_skb(skb);
		return 0;
	}
	bridge *br = p->br;
	br_fdb_update(br, p, ((const ethhdr *)skb_mac_header(skb))->h_source);
	if (br_port_state_hint(p) == BR_STATE_LEARNING) {
		kfree_skb(skb);
		return 0;
	}
	sk_buff *skb2 = (netdev_flags_hint(br->dev) & IFF_PROMISC) ? skb : nullptr;
	const fdb_entry *dst = nullptr;
	if (is_group_ether(dest)) {
		br->dev->stats.multicast++;
		skb2 = skb;
	} else if ((dst = __br_fdb_get(br, dest)) && dst->local_entry) {
		skb2 = skb;
		skb = nullptr; // delivered locally only
	}
	if (skb2 == skb && skb)
		skb2 = skb_clone(skb, GFP_ATOMIC);
	if (skb2)
		(void)br_pass_frame_up(br, skb2);
	if (skb) {
		if (dst)
			br_forward(READ_ONCE(dst->dst), skb);
		else
			br_flood_forward(br, skb);
	}
	return 0;
}

sk_buff *br_handle_frame(bridge_port *p, sk_buff *skb)
{
	if (!p)
		return skb;
	const u8 *src = ((const ethhdr *)skb_mac_header(skb))->h_source;
	if (!is_valid_ether(src)) {
		kfree_skb(skb);
		return nullptr;
	}
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!nskb)
			return nullptr;
		skb = nskb;
	}
	const u8 *dest = ((const ethhdr *)skb_mac_header(skb))->h_dest;
	if (is_link_local(dest)) {
		if (skb->protocol == ETH_P_PAUSE_BE) {
			kfree_skb(skb);
			return nullptr;
		}
		if (!(p->br->stp_mode == BR_NO_STP && dest[5] == 0)) {
			// Accepted, the frame goes on to the port's protocol handlers;
			// a hook that dropped, queued or stole it has it.
			if (nf_hook(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, skb, skb->dev, nullptr, br_handle_local_finish) != 1)
				return nullptr;
			(void)br_handle_local_finish(skb);
			return skb;
		}
	}
	switch (br_port_state_hint(p)) {
	case BR_STATE_FORWARDING: {
		int (*rhook)(sk_buff *) = rcu_dereference(br_should_route_hook);
		if (rhook && rhook(skb))
			return skb;
		dest = ((const ethhdr *)skb_mac_header(skb))->h_dest;
	}
		[[fallthrough]];
	case BR_STATE_LEARNING:
		if (!memcmp(netdev_dev_addr_hint(p->br->dev), dest, ETH_ALEN))
			skb->pkt_type = PACKET_HOST;
		(void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, skb, skb->dev, nullptr, br_handle_frame_finish);
		return nullptr;
	default:
		kfree_skb(skb);
		return nullptr;
	}
}

} // extern "C"
