// Sending a frame out of one port or flooding it to all of them.
#include "net/bridge/br_private.h"
#include "vorix/etherdevice.h"
#include "vorix/netfilter.h"
#include "vorix/skbuff.h"

namespace {

constexpr u16 ETH_P_8021Q_BE = 0x0081; // 0x8100 in network order

// A frame does not go back out of the port it came in on, unless that port is in hairpin mode. A
// frame the bridge sends itself carries the bridge as its device and so matches no port.
bool should_deliver(const bridge_port *p, const sk_buff *skb)
{
	return ((br_port_hairpin(p) || skb->dev != p->dev) && br_port_state_hint(p) == BR_STATE_FORWARDING);
}

// A tagged frame shorter than its tag counts as empty, not as one of
// four thousand million bytes.
unsigned packet_length(const sk_buff *skb)
{
	// A tagged frame of 1504 bytes counts as 1500 and passes a port with an MTU of 1500.
	unsigned tag = skb->protocol == ETH_P_8021Q_BE ? 4 : 0;
	return skb->len > tag ? skb->len - tag : 0;
}

void __br_deliver(const bridge_port *to, sk_buff *skb)
{
	skb->dev = to->dev;
	(void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, skb, nullptr, skb->dev, br_forward_finish);
}

void __br_forward(const bridge_port *to, sk_buff *skb)
{
	// A size without a type marks a frame merged by LRO, which cannot be split again for sending.
	// br_add_if turns LRO off on its ports to prevent these.
	if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		kfree_skb(skb);
		return;
	}
	net_device *indev = skb->dev;
	skb->dev = to->dev;
	// The sum was computed by the receiving hardware and has no meaning for sending.
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	(void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_FORWARD, skb, indev, skb->dev, br_forward_finish);
}

// Sends one port behind the walk, so that the last port gets the original: three eligible ports
// need two clones. The frame is consumed in every case. If a clone fails, the ports not yet served
// get nothing.
void br_flood(bridge *br, sk_buff *skb, void (*action)(const bridge_port *, sk_buff *))
{
	const bridge_port *prev = nullptr;
	const bridge_port *p;
	list_for_each_entry(p, &br->ports, list) {
		if (!should_deliver(p, skb))
			continue;
		if (prev) {
			sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
			if (!skb2) {
				br->dev->stats.tx_dropped++;
				kfree_skb(skb);
				return;
			}
			action(prev, skb2);
		}
		prev = p;
	}
	if (prev) {
		action(prev, skb);
		return;
	}
	kfree_skb(skb);
}

} // namespace

extern "C" {

int br_dev_queue_push_xmit(sk_buff *skb)
{
	// A GSO frame may be longer than the MTU, as it is cut into segments later.
	if (packet_length(skb) > netdev_mtu_hint(skb->dev) && !skb_is_gso(skb)) {
		kfree_skb(skb);
		return 0;
	}
	// Puts back the Ethernet header, which was pulled before the frame entered the bridge.
	skb_push(skb, ETH_HLEN);
	(void)dev_queue_xmit(skb);
	return 0;
}

// Second stage for both forwarded and locally sent frames: the first hook ends here, and the
// post-routing hook ends in br_dev_queue_push_xmit.
int br_forward_finish(sk_buff *skb)
{
	return NF_HOOK(NFPROTO_BRIDGE, NF_BR_POST_ROUTING, skb, nullptr, skb->dev, br_dev_queue_push_xmit);
}

void br_deliver(const bridge_port *to, sk_buff *skb)
{
	if (should_deliver(to, skb)) {
		__br_deliver(to, skb);
		return;
	}
	kfree_skb(skb);
}

void br_forward(const bridge_port *to, sk_buff *skb)
{
	if (should_deliver(to, skb)) {
		__br_forward(to, skb);
		return;
	}
	kfree_skb(skb);
}

void br_flood_deliver(bridge *br, sk_buff *skb) { br_flood(br, skb, __br_deliver); }
void br_flood_forward(bridge *br, sk_buff *skb) { br_flood(br, skb, __br_forward); }

} // extern "C"
