// Finding the VLAN device of a real device and an identifier, and the
// receive of frames whose tag the hardware removed: the stored tag picks
// the VLAN device and the frame is received again on it.
#include "vorix/if_vlan.h"
#include "vorix/export.h"
#include "vorix/sched.h"

hlist_head vlan_group_hash[VLAN_GRP_HASH_SIZE];

extern "C" {

unsigned int vlan_grp_hashfn(unsigned int idx) { return ((idx >> VLAN_GRP_HASH_SHIFT) ^ idx) & VLAN_GRP_HASH_MASK; }

// Under RTNL or RCU.
vlan_dev_group *__vlan_find_group(net_device *real_dev)
{
	for (hlist_node *n = rcu_dereference(vlan_group_hash[vlan_grp_hashfn((unsigned)real_dev->ifindex)].first); n;
	     n = rcu_dereference(n->next)) {
		vlan_dev_group *grp = hlist_entry(n, vlan_dev_group, hlist);
		if (grp->real_dev == real_dev)
			return grp;
	}
	return nullptr;
}

net_device *__find_vlan_dev(net_device *real_dev, u16 vlan_id)
{
	vlan_dev_group *grp = __vlan_find_group(real_dev);
	return grp ? vlan_group_get_device(grp, vlan_id & VLAN_VID_MASK) : nullptr;
}

net_device *vlan_dev_real_dev(const net_device *dev) { return vlan_dev_info(dev)->real_dev; }

u16 vlan_dev_vlan_id(const net_device *dev) { return vlan_dev_info(dev)->vlan_id; }

// Called by netif_receive_skb under RCU for a buffer with a stored tag.
bool vlan_hwaccel_do_receive(sk_buff **skbp)
{
	sk_buff *skb = *skbp;
	u16 vlan_id = skb->vlan_tci & VLAN_VID_MASK;
	net_device *vlan_dev = __find_vlan_dev(skb->dev, vlan_id);
	if (!vlan_dev) {
		if (vlan_id)
			skb->pkt_type = PACKET_OTHERHOST;
		return false;
	}
	if (skb_shared(skb)) {
		sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		*skbp = skb = nskb;
		if (!skb)
			return false;
	}
	skb->dev = vlan_dev;
	skb->priority = vlan_get_ingress_priority(vlan_dev, skb->vlan_tci);
	skb->vlan_tci = 0;

	vlan_rx_stats *rx = per_cpu_ptr(vlan_dev_info(vlan_dev)->rx_stats, smp_processor_id());
	rx->rx_packets++;
	rx->rx_bytes += skb->len;
	switch (skb->pkt_type) {
	case PACKET_BROADCAST:
		break;
	case PACKET_MULTICAST:
		rx->multicast++;
		break;
	case PACKET_OTHERHOST:
		// Our own address on the VLAN device may differ from the real one.
		if (!memcmp(skb_mac_header(skb), netdev_dev_addr_hint(vlan_dev), ETH_ALEN))
			skb->pkt_type = PACKET_HOST;
		break;
	}
	return true;
}

// The group is not used: the stored tag finds the device on receive.
int __vlan_hwaccel_rx(sk_buff *skb, vlan_dev_group *, u16 vlan_tci, int polling)
{
	skb->vlan_tci = (u16)(vlan_tci | VLAN_TAG_PRESENT);
	return polling ? netif_receive_skb(skb) : netif_rx(skb);
}

int vlan_gro_receive(napi_struct *napi, vlan_dev_group *, unsigned int vlan_tci, sk_buff *skb)
{
	skb->vlan_tci = (u16)(vlan_tci | VLAN_TAG_PRESENT);
	return napi_gro_receive(napi, skb);
}

int vlan_gro_frags(napi_struct *napi, vlan_dev_group *, unsigned int vlan_tci)
{
	napi->skb->vlan_tci = (u16)(vlan_tci | VLAN_TAG_PRESENT);
	return napi_gro_frags(napi);
}

} // extern "C"

EXPORT_SYMBOL(vlan_dev_real_dev);
EXPORT_SYMBOL(vlan_dev_vlan_id);
EXPORT_SYMBOL(vlan_grp_hashfn);
EXPORT_SYMBOL(__vlan_find_group);
EXPORT_SYMBOL(__find_vlan_dev);
EXPORT_SYMBOL(__vlan_hwaccel_rx);
EXPORT_SYMBOL(vlan_gro_receive);
EXPORT_SYMBOL(vlan_gro_frags);
