// The bridge interface itself: its set-up, transmit, open and stop, MTU,
// address and the offload switches it offers through ethtool.
#include "net/bridge/br_private.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/random.h"
#include "vorix/rtnetlink.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"

namespace {

int br_dev_open(net_device *dev)
{
	// Reached through ndo_open from dev_open, under RTNL.
	ASSERT_RTNL();
	bridge *br = br_of(dev);
	// While the bridge is down, br_device_event leaves feature changes of the ports alone, so the
	// set is worked out afresh here before traffic starts.
	br_features_recompute(br);
	clear_bit(__QUEUE_STATE_XOFF, &netdev_get_tx_queue(dev, 0)->state);
	br_stp_enable_bridge(br);
	return 0;
}

int br_dev_stop(net_device *dev)
{
	br_stp_disable_bridge(br_of(dev));
	netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
	return 0;
}

// Nothing has to be programmed: br_handle_frame_finish passes group frames up whatever groups were
// joined.
void br_dev_set_multicast_list(net_device *) {}

int br_change_mtu(net_device *dev, int new_mtu)
{
	// Reached through ndo_change_mtu from dev_set_mtu, which holds RTNL.
	ASSERT_RTNL();
	// The upper limit is the smallest MTU among the ports, or 1500 with no ports. With ports at
	// 1500 and 9000, a request for 1501 is refused.
	if (new_mtu < 68 || new_mtu > br_min_mtu(br_of(dev)))
		return -EINVAL;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

int br_set_mac_address(net_device *dev, void *p)
{
	// Reached through ndo_set_mac_address from dev_set_mac_address, under RTNL.
	ASSERT_RTNL();
	bridge *br = br_of(dev);
	const u8 *addr = (const u8 *)((const sockaddr *)p)->sa_data;
	if (!is_valid_ether(addr))
		return -EINVAL;
	// The address and the bridge id built from it change under one hold of the bridge lock, so
	// spanning-tree code that takes the lock cannot see one without the other.
	spin_lock_bh(&br->lock);
	memcpy(dev->dev_addr, addr, ETH_ALEN);
	br_stp_change_bridge_id(br, addr);
	br->flags |= BR_SET_MAC_ADDR;
	spin_unlock_bh(&br->lock);
	return 0;
}

void br_getinfo(net_device *, ethtool_drvinfo *info)
{
	strcpy(info->driver, "bridge");
	strcpy(info->version, BR_VERSION);
	strcpy(info->fw_version, "N/A");
	strcpy(info->bus_info, "N/A");
}

// The feature setters run from dev_ethtool, under RTNL.
int br_set_feature(net_device *dev, u32 data, unsigned long feature)
{
	ASSERT_RTNL();
	bridge *br = br_of(dev);
	// feature_limit is a ceiling, not the result: br_features_recompute combines it with what the
	// ports offer, so switching a feature on here may still leave the device without it.
	if (data)
		br->feature_limit |= feature;
	else
		br->feature_limit &= ~feature;
	br_features_recompute(br);
	return 0;
}

int br_set_sg(net_device *dev, u32 data) { return br_set_feature(dev, data, NETIF_F_SG); }
int br_set_tso(net_device *dev, u32 data) { return br_set_feature(dev, data, NETIF_F_TSO); }
// Not done through br_set_feature because the two directions differ: switching on sets the single
// NO_CSUM bit, switching off clears the whole checksum group.
int br_set_tx_csum(net_device *dev, u32 data)
{
	ASSERT_RTNL();
	bridge *br = br_of(dev);
	if (data)
		br->feature_limit |= NETIF_F_NO_CSUM;
	else
		br->feature_limit &= ~NETIF_F_ALL_CSUM;
	br_features_recompute(br);
	return 0;
}

const ethtool_ops br_ethtool_ops = {
	.get_drvinfo = br_getinfo,
	.get_link = ethtool_op_get_link,
	.get_tx_csum = ethtool_op_get_tx_csum,
	.set_tx_csum = br_set_tx_csum,
	.get_sg = ethtool_op_get_sg,
	.set_sg = br_set_sg,
	.get_tso = ethtool_op_get_tso,
	.set_tso = br_set_tso,
	.get_ufo = ethtool_op_get_ufo,
	.get_flags = ethtool_op_get_flags,
};

// The transmit entry also serves as a mark: br_add_if compares it with br_dev_xmit to recognise a
// bridge and refuse it as a port.
const net_device_ops br_netdev_ops = {
	.ndo_open = br_dev_open,
	.ndo_stop = br_dev_stop,
	.ndo_start_xmit = br_dev_xmit,
	.ndo_set_multicast_list = br_dev_set_multicast_list,
	.ndo_set_mac_address = br_set_mac_address,
	.ndo_do_ioctl = br_dev_ioctl,
	.ndo_change_mtu = br_change_mtu,
};

} // namespace

extern "C" {

// The frame is consumed on every path, by sending or by freeing, so the result is NETDEV_TX_OK
// even for a dropped frame and the caller must not touch it again.
int br_dev_xmit(sk_buff *skb, net_device *dev)
{
	bridge *br = br_of(dev);
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	skb_reset_mac_header(skb);
	const u8 *dest = skb->data;
	// The pull moves the data pointer but not the bytes, so dest still points at the header. The
	// byte count above was taken before it and includes the header.
	skb_pull(skb, ETH_HLEN);
	// The read section covers the port list, the table entry and the port it names; a port being
	// removed is freed after a grace period. An unknown or expired address yields no entry and is
	// flooded.
	rcu_read_lock();
	if (is_group_ether(dest)) {
		br_flood_deliver(br, skb);
	} else if (fdb_entry *f = __br_fdb_get(br, dest)) {
		br_deliver(READ_ONCE(f->dst), skb);
	} else {
		br_flood_deliver(br, skb);
	}
	rcu_read_unlock();
	return NETDEV_TX_OK;
}

void br_dev_setup(net_device *dev)
{
	ether_setup(dev);
	unsigned char *addr = netdev_dev_addr_unpublished(dev);
	get_random_bytes(addr, ETH_ALEN);
	// A random first byte of 0x05 becomes 0x04 here and 0x06 after the next line.
	addr[0] &= 0xfe; // unicast
	addr[0] |= 0x02; // locally administered
	dev->netdev_ops = &br_netdev_ops;
	// Once registered, the device is freed through this destructor at the end of unregistering, so
	// br_add_bridge calls free_netdev itself only where registration did not happen.
	dev->destructor = free_netdev;
	dev->ethtool_ops = &br_ethtool_ops;
	netdev_tx_queue_len_unpublished(dev) = 0;
	// Deletion, listing and namespace clean-up test this flag before they treat a device as a
	// bridge.
	dev->priv_flags |= IFF_EBRIDGE;
	// new_bridge_dev copies this set into feature_limit, so it is also the most a new bridge can
	// offer until ethtool changes the limit.
	netdev_features_unpublished(dev) = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HIGHDMA | NETIF_F_GSO_MASK | NETIF_F_NO_CSUM |
			NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_GSO;
}

} // extern "C"
