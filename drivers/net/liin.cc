// "liin": the internal Ethernet device between the IPv4 stack and the
// dual-stack diverter. What the stack sends on it is offered to the
// diverter chain; components outside inject packets through its receive
// operation.
#include "net/dualstack.h"
#include "net/net_namespace.h"
#include "vorix/bottom_half.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

constexpr int LIIN_VRFID = 8;
// The private flag this platform gives its internal device.
constexpr unsigned short LIIN_PRIV_FLAG = 0x8;
constexpr int DS_DV_PROTO_UDP = 17;

int liin_xmit(sk_buff *skb, net_device *dev)
{
	skb_orphan(skb);
	skb->protocol = eth_type_trans(skb, dev);
	dev->last_rx = jiffies;
	if (inet_dualstack_handler(DS_DV_PROTO_UDP, skb) == 0) {
		dev->stats.tx_packets++;
		dev->stats.tx_bytes += skb->len;
	} else {
		dev->stats.tx_errors++;
	}
	// Diverters copy what they keep: the frame ends here either way.
	consume_skb(skb);
	return NETDEV_TX_OK;
}

int liin_rcv(sk_buff *skb, net_device *dev)
{
	auto *eth = (ethhdr *)(skb->head + skb->mac_header);
	memset(eth, 0, ETH_HLEN);
	eth->h_proto = htons(ETH_P_IP);
	skb->protocol = htons(ETH_P_IP);
	skb->pkt_type = PACKET_HOST;
	dev->last_rx = jiffies;
	dev->stats.rx_packets++;
	dev->stats.rx_bytes += skb->len;
	local_bh_disable();
	(void)netif_rx(skb);
	local_bh_enable();
	return 0;
}

constexpr header_ops liin_header_ops = {
	.create = eth_header,
	.parse = eth_header_parse,
	.rebuild = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
};

const net_device_ops liin_net_device_ops = {
	.ndo_start_xmit = liin_xmit,
	.ndo_rcv = liin_rcv,
};

u8 liin_broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

void liin_setup(net_device *dev)
{
	netdev_mtu_unpublished(dev) = ETH_DATA_LEN;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	netdev_tx_queue_len_unpublished(dev) = 0;
	netdev_type_unpublished(dev) = ARPHRD_ETHER;
	netdev_flags_unpublished(dev) = IFF_BROADCAST | IFF_DEBUG | IFF_NOARP | IFF_MULTICAST;
	dev->priv_flags |= LIIN_PRIV_FLAG;
	netdev_features_unpublished(dev) = 0;
	dev->header_ops = &liin_header_ops;
	dev->netdev_ops = &liin_net_device_ops;
	memcpy(netdev_broadcast_unpublished(dev), liin_broadcast, ETH_ALEN);
}

} // namespace

extern "C" {

net_device *liin_dev;

int __init liin_init(void)
{
	net_device *dev = alloc_netdev(0, "liin", liin_setup);
	if (!dev)
		return -ENOMEM;
	struct net *vrf = get_net_ns_by_vrfid(LIIN_VRFID);
	if (vrf) {
		dev_net_unpublished(dev) = vrf;
		put_net(vrf);
	}
	int err = register_netdev(dev);
	if (err) {
		free_netdev(dev);
		liin_dev = nullptr;
		return err;
	}
	liin_dev = dev;
	return 0;
}

void liin_net_exit(void)
{
	if (liin_dev) {
		unregister_netdev(liin_dev);
		liin_dev = nullptr;
	}
}

} // extern "C"

device_initcall(liin_init);
