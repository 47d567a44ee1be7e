// 802.1Q frames: the receive handler for tagged frames of every device,
// the software and hardware-assisted transmit of a VLAN device, and its
// header operations.
#include "vorix/if_vlan.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/string.h"

// ARP resolves IPv4 destinations once it is linked in.
extern "C" int arp_find(unsigned char *haddr, sk_buff *skb) __attribute__((weak));

namespace {

sk_buff *share_check(sk_buff *skb)
{
	if (!skb_shared(skb))
		return skb;
	sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
	kfree_skb(skb);
	return nskb;
}

// Private data with at least headroom (and never less than NET_SKB_PAD)
// bytes before it, grown in NET_SKB_PAD steps.
[[nodiscard]] int cow(sk_buff *skb, unsigned int headroom)
{
	if (headroom < NET_SKB_PAD)
		headroom = NET_SKB_PAD;
	int delta = (int)headroom - skb_headroom(skb);
	if (delta < 0)
		delta = 0;
	if (delta || skb_cloned(skb))
		return pskb_expand_head(skb, (delta + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1), 0, GFP_ATOMIC);
	return 0;
}

inline bool same_ether_addr(const unsigned char *a, const unsigned char *b) { return !memcmp(a, b, ETH_ALEN); }

void set_encap_proto(sk_buff *skb, const vlan_hdr *vhdr)
{
	u16 proto = vhdr->h_vlan_encapsulated_proto;
	if (ntohs(proto) >= 1536) {
		skb->protocol = proto;
		return;
	}
	// Raw 802.3 frames of old IPX stacks start with 0xFFFF; the rest is 802.2.
	if (skb->len >= 2 && skb->data[0] == 0xff && skb->data[1] == 0xff)
		skb->protocol = htons(ETH_P_802_3);
	else
		skb->protocol = htons(ETH_P_802_2);
}

// Makes the tag invisible above: the addresses move up against the
// encapsulated type, which becomes the Ethernet type.
sk_buff *check_reorder_header(sk_buff *skb)
{
	if (cow(skb, (unsigned)skb_headroom(skb)) < 0)
		return nullptr;
	memmove(skb->data - ETH_HLEN, skb->data - VLAN_ETH_HLEN, 2 * ETH_ALEN);
	skb->mac_header += VLAN_HLEN;
	return skb;
}

// Inserts the tag after the addresses; frees the buffer on failure.
sk_buff *put_tag(sk_buff *skb, u16 vlan_tci)
{
	if (cow(skb, VLAN_HLEN) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	auto *veth = (vlan_ethhdr *)skb_push(skb, VLAN_HLEN);
	memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
	if (skb->mac_header != ~0u)
		skb->mac_header -= VLAN_HLEN;
	veth->h_vlan_proto = htons(ETH_P_8021Q);
	veth->h_vlan_TCI = htons(vlan_tci);
	skb->protocol = htons(ETH_P_8021Q);
	return skb;
}

netdev_queue *tx_queue_of(net_device *dev, const sk_buff *skb)
{
	unsigned int q = skb->queue_mapping;
	return netdev_get_tx_queue(dev, q < dev->num_tx_queues ? q : 0);
}

int xmit_on_real_dev(sk_buff *skb, net_device *dev, netdev_queue *txq)
{
	skb_set_dev(skb, vlan_dev_info(dev)->real_dev);
	unsigned int len = skb->len;
	int ret = dev_queue_xmit(skb);
	if (ret == NET_XMIT_SUCCESS) {
		txq->tx_packets++;
		txq->tx_bytes += len;
	} else {
		txq->tx_dropped++;
	}
	return ret;
}

} // namespace

extern "C" {

// The handler of ETH_P_8021Q for all devices, under RCU in softirq
// context. Returns NET_RX_SUCCESS when the frame went on to its VLAN
// device, NET_RX_DROP (frame freed) otherwise.
int vlan_skb_recv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	skb = share_check(skb);
	if (!skb)
		return NET_RX_DROP;
	if (!pskb_may_pull(skb, VLAN_HLEN)) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	const auto *vhdr = (const vlan_hdr *)skb->data;
	u16 vlan_tci = ntohs(vhdr->h_vlan_TCI);
	rcu_read_lock();
	net_device *vlan_dev = __find_vlan_dev(dev, vlan_tci & VLAN_VID_MASK);
	if (!vlan_dev) {
		rcu_read_unlock();
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb->dev = vlan_dev;
	skb->iif = vlan_dev->ifindex;
	vlan_device_state *vlan = vlan_dev_info(vlan_dev);
	vlan_rx_stats *rx = per_cpu_ptr(vlan->rx_stats, smp_processor_id());
	rx->rx_packets++;
	rx->rx_bytes += skb->len;

	skb_pull_rcsum(skb, VLAN_HLEN);
	skb->priority = vlan_get_ingress_priority(vlan_dev, vlan_tci);
	switch (skb->pkt_type) {
	case PACKET_BROADCAST:
		break;
	case PACKET_MULTICAST:
		rx->multicast++;
		break;
	case PACKET_OTHERHOST:
		if (same_ether_addr(skb_mac_header(skb), netdev_dev_addr_hint(vlan_dev)))
			skb->pkt_type = PACKET_HOST;
		break;
	}
	set_encap_proto(skb, vhdr);
	if (vlan->flags & VLAN_FLAG_REORDER_HDR) {
		if (!check_reorder_header(skb)) {
			rx->rx_errors++;
			rcu_read_unlock();
			kfree_skb(skb);
			return NET_RX_DROP;
		}
	}
	(void)netif_rx(skb);
	rcu_read_unlock();
	return NET_RX_SUCCESS;
}

int vlan_dev_hard_start_xmit(sk_buff *skb, net_device *dev)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	netdev_queue *txq = tx_queue_of(dev, skb);
	// Nothing to put a tag after: no addresses.
	if (!pskb_may_pull(skb, ETH_HLEN)) {
		kfree_skb(skb);
		txq->tx_dropped++;
		return NETDEV_TX_OK;
	}
	const auto *veth = (const vlan_ethhdr *)skb->data;
	if (veth->h_vlan_proto != htons(ETH_P_8021Q) || (vlan->flags & VLAN_FLAG_REORDER_HDR)) {
		int orig_headroom = skb_headroom(skb);
		vlan->cnt_encap_on_xmit++;
		u16 vlan_tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb));
		skb = put_tag(skb, vlan_tci);
		if (!skb) {
			txq->tx_dropped++;
			return NETDEV_TX_OK;
		}
		if (orig_headroom < VLAN_HLEN)
			vlan->cnt_inc_headroom_on_tx++;
	}
	return xmit_on_real_dev(skb, dev, txq);
}

int vlan_dev_hwaccel_hard_start_xmit(sk_buff *skb, net_device *dev)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	netdev_queue *txq = tx_queue_of(dev, skb);
	u16 vlan_tci = (u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb));
	skb->vlan_tci = (u16)(vlan_tci | VLAN_TAG_PRESENT);
	return xmit_on_real_dev(skb, dev, txq);
}

int vlan_dev_hard_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr,
			 const void *saddr, unsigned int len)
{
	if (WARN_ON_AT(skb_headroom(skb) < dev->hard_header_len, "net/8021q/vlan_frame.cc", __LINE__))
		return -ENOSPC;
	vlan_device_state *vlan = vlan_dev_info(dev);
	unsigned int vhdrlen = 0;
	if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
		auto *vhdr = (vlan_hdr *)skb_push(skb, VLAN_HLEN);
		vhdr->h_vlan_TCI = htons((u16)(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb)));
		vhdr->h_vlan_encapsulated_proto = htons(type != ETH_P_802_3 ? type : (u16)len);
		skb->protocol = htons(ETH_P_8021Q);
		type = ETH_P_8021Q;
		vhdrlen = VLAN_HLEN;
	}
	if (!saddr)
		saddr = netdev_dev_addr_hint(dev);
	net_device *real_dev = vlan->real_dev;
	if (!real_dev->header_ops || !real_dev->header_ops->create)
		return 0;
	int rc = real_dev->header_ops->create(skb, real_dev, type, daddr, saddr, len + vhdrlen);
	if (rc > 0)
		rc += (int)vhdrlen;
	return rc;
}

int vlan_dev_rebuild_header(sk_buff *skb)
{
	net_device *dev = skb->dev;
	auto *veth = (vlan_ethhdr *)skb->data;
	if (veth->h_vlan_encapsulated_proto == htons(ETH_P_IP) && arp_find)
		return arp_find(veth->h_dest, skb);
	printk(KERN_DEBUG "%s: unable to resolve type %X addresses.\n", dev->name,
	       (unsigned)ntohs(veth->h_vlan_encapsulated_proto));
	memcpy(veth->h_source, netdev_dev_addr_hint(dev), ETH_ALEN);
	return 0;
}

const header_ops vlan_header_ops = {
	.create = vlan_dev_hard_header,
	.parse = eth_header_parse,
	.rebuild = vlan_dev_rebuild_header,
	.cache = nullptr,
	.cache_update = nullptr,
};

} // extern "C"
