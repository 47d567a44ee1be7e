// Virtual Ethernet pairs: two Ethernet devices back to back, made and
// removed together through the "veth" link kind; what one end sends the
// other receives. Every open is announced on an exported chain.
#include "vorix/veth.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "vorix/cpumask.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/string.h"

namespace {

// Both veth_change_mtu and veth_validate check against these bounds, ends included.
constexpr int MIN_MTU = 68;
constexpr int MAX_MTU = 65535;
constexpr u8 PORT_TP = 0x00;
constexpr u8 XCVR_INTERNAL = 0x00;
constexpr u8 AUTONEG_DISABLE = 0x00;
constexpr u16 SPEED_10000 = 10000;

// Written only by the current CPU's transmit path, so no lock.
struct veth_net_stats {
	u64 rx_packets;
	u64 tx_packets;
	u64 rx_bytes;
	u64 tx_bytes;
	u64 tx_dropped;
	u64 rx_dropped;
};
static_assert(sizeof(veth_net_stats) == 6 * sizeof(u64));

struct veth_end {
	net_device *peer; // under RTNL; null until the pair is tied
	veth_net_stats *stats;
	// Checksum state given to packets arriving at this end; veth_xmit on the peer reads it.
	unsigned ip_summed;
};

BLOCKING_NOTIFIER_HEAD(veth_notifier_list);

veth_end *veth_priv(const net_device *dev) { return (veth_end *)netdev_priv(dev); }

// The lowest bit of the first octet marks a group address, so 01:00:5e:00:00:01 fails and
// 02:00:00:00:00:01 passes.
bool is_valid_unicast(const u8 *a)
{
	bool zero = !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
	return !(a[0] & 1) && !zero;
}

// A first octet of 0x35 becomes 0x34, then 0x36. The second bit also rules out the all-zero
// address, so the result passes is_valid_unicast.
void random_ether_addr(u8 *addr)
{
	get_random_bytes(addr, ETH_ALEN);
	addr[0] &= 0xfe; // unicast
	addr[0] |= 0x02; // locally administered
}

int veth_get_settings(net_device *, ethtool_cmd *cmd)
{
	cmd->supported = 0;
	cmd->advertising = 0;
	cmd->speed = SPEED_10000;
	cmd->duplex = DUPLEX_FULL;
	cmd->port = PORT_TP;
	cmd->phy_address = 0;
	cmd->transceiver = XCVR_INTERNAL;
	cmd->autoneg = AUTONEG_DISABLE;
	cmd->maxtxpkt = 0;
	cmd->maxrxpkt = 0;
	return 0;
}

void veth_get_drvinfo(net_device *, ethtool_drvinfo *info)
{
	strlcpy(info->driver, "veth", sizeof(info->driver));
	strlcpy(info->version, "1.0", sizeof(info->version));
	strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
}

// The one ethtool statistic. The name here, the count from veth_get_sset_count and the values from
// veth_get_ethtool_stats must agree in number and order, so a new statistic means changing all
// three.
constexpr char peer_ifindex_string[ETH_GSTRING_LEN] = "peer_ifindex";

void veth_get_strings(net_device *, u32 stringset, u8 *buf)
{
	if (stringset == ETH_SS_STATS)
		memcpy(buf, peer_ifindex_string, sizeof(peer_ifindex_string));
}

int veth_get_sset_count(net_device *, int sset)
{
	return sset == ETH_SS_STATS ? 1 : -EOPNOTSUPP;
}

void veth_get_ethtool_stats(net_device *dev, ethtool_stats *, u64 *data)
{
	net_device *peer = veth_priv(dev)->peer;
	data[0] = peer ? (u64)peer->ifindex : 0;
}

u32 veth_get_rx_csum(net_device *dev) { return veth_priv(dev)->ip_summed == CHECKSUM_UNNECESSARY; }

int veth_set_rx_csum(net_device *dev, u32 data)
{
	veth_priv(dev)->ip_summed = data ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE;
	return 0;
}

// The ethtool operations run from dev_ethtool, under RTNL.
u32 veth_get_tx_csum(net_device *dev)
{
	ASSERT_RTNL();
	return (dev->features & NETIF_F_NO_CSUM) != 0;
}

// While this bit is set, veth_xmit overwrites a packet's checksum state with the peer's receive
// setting; while it is clear, the packet keeps its own.
int veth_set_tx_csum(net_device *dev, u32 data)
{
	ASSERT_RTNL();
	if (data)
		dev->features |= NETIF_F_NO_CSUM;
	else
		dev->features &= ~(unsigned long)NETIF_F_NO_CSUM;
	return 0;
}

const ethtool_ops veth_ethtool_ops = {
	.get_settings = veth_get_settings,
	.get_drvinfo = veth_get_drvinfo,
	.get_link = ethtool_op_get_link,
	.get_rx_csum = veth_get_rx_csum,
	.set_rx_csum = veth_set_rx_csum,
	.get_tx_csum = veth_get_tx_csum,
	.set_tx_csum = veth_set_tx_csum,
	.get_sg = ethtool_op_get_sg,
	.set_sg = ethtool_op_set_sg,
	.get_strings = veth_get_strings,
	.get_ethtool_stats = veth_get_ethtool_stats,
	.get_sset_count = veth_get_sset_count,
};

// Hands the packet straight to the peer's receive side. Every path uses up the skb and so returns
// NETDEV_TX_OK; a busy result would make the stack send a packet it no longer owns.
int veth_xmit(sk_buff *skb, net_device *dev)
{
	veth_end *priv = veth_priv(dev);
	net_device *rcv = priv->peer;
	veth_net_stats *stats = per_cpu_ptr(priv->stats, smp_processor_id());
	if (!rcv || !(netdev_flags_hint(rcv) & IFF_UP)) {
		kfree_skb(skb);
		stats->tx_dropped++;
		return NETDEV_TX_OK;
	}
	veth_end *rcv_priv = veth_priv(rcv);
	// The sending CPU also writes the receiver's counters, in its own per-CPU slot, which is why
	// rx counts need no lock either.
	veth_net_stats *rcv_stats = per_cpu_ptr(rcv_priv->stats, smp_processor_id());
	if (netdev_features_hint(dev) & NETIF_F_NO_CSUM)
		skb->ip_summed = (u8)rcv_priv->ip_summed;
	// Read before forwarding, since the skb then belongs to the receiving stack and may already be
	// freed.
	u64 length = skb->len + ETH_HLEN;
	// A refused packet has been freed by dev_forward_skb. It counts as the receiver's rx_dropped
	// and leaves the sender's counters untouched.
	if (dev_forward_skb(rcv, skb) != NET_RX_SUCCESS) {
		rcv_stats->rx_dropped++;
		return NETDEV_TX_OK;
	}
	stats->tx_packets++;
	stats->tx_bytes += length;
	rcv_stats->rx_packets++;
	rcv_stats->rx_bytes += length;
	return NETDEV_TX_OK;
}

net_device_stats *veth_get_stats(net_device *dev)
{
	veth_end *priv = veth_priv(dev);
	veth_net_stats sum = {};
	// Goes over possible CPUs, not just online ones, so that counts made on a CPU since taken
	// offline stay in the totals. The sums are assigned to dev->stats, not added, so repeated
	// calls do not count twice.
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		const veth_net_stats *s = per_cpu_ptr(priv->stats, cpu);
		sum.rx_packets += s->rx_packets;
		sum.tx_packets += s->tx_packets;
		sum.rx_bytes += s->rx_bytes;
		sum.tx_bytes += s->tx_bytes;
		sum.tx_dropped += s->tx_dropped;
		sum.rx_dropped += s->rx_dropped;
	}
	net_device_stats *st = &dev->stats;
	st->rx_packets = sum.rx_packets;
	st->tx_packets = sum.tx_packets;
	st->rx_bytes = sum.rx_bytes;
	st->tx_bytes = sum.tx_bytes;
	st->tx_dropped = sum.tx_dropped;
	st->rx_dropped = sum.rx_dropped;
	return st;
}

// Carrier comes on when the second end opens: opening A while B is down leaves both off, and
// opening B then finds A up and turns both on. Listeners are told of either open, and their
// results are ignored.
int veth_open(net_device *dev)
{
	net_device *peer = veth_priv(dev)->peer;
	if (!peer)
		return -ENOTCONN;
	// Reached through ndo_open from dev_open, under RTNL.
	ASSERT_RTNL();
	if (peer->flags & IFF_UP) {
		netif_carrier_on(dev);
		netif_carrier_on(peer);
	}
	(void)blocking_notifier_call_chain(&veth_notifier_list, 0, dev);
	return 0;
}

// Closing one end takes the carrier from both, as neither can pass traffic alone.
int veth_close(net_device *dev)
{
	netif_carrier_off(dev);
	if (net_device *peer = veth_priv(dev)->peer)
		netif_carrier_off(peer);
	return 0;
}

int veth_change_mtu(net_device *dev, int new_mtu)
{
	// Reached through ndo_change_mtu from dev_set_mtu, which holds RTNL.
	ASSERT_RTNL();
	if (new_mtu < MIN_MTU || new_mtu > MAX_MTU)
		return -EINVAL;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

// Runs from register_netdevice, so the counters exist before the device can transmit.
int veth_dev_init(net_device *dev)
{
	veth_end *priv = veth_priv(dev);
	priv->stats = alloc_percpu(veth_net_stats);
	return priv->stats ? 0 : -ENOMEM;
}

// A device whose registration failed is freed by free_netdev, not its
// destructor: give back what init took.
void veth_free_stats(net_device *dev)
{
	veth_end *priv = veth_priv(dev);
	if (priv->stats)
		free_percpu(priv->stats);
	// Cleared so that a second call finds nothing to free.
	priv->stats = nullptr;
}

// The counters go first: the pointer to them lives in the private area that free_netdev releases.
void veth_dev_free(net_device *dev)
{
	veth_free_stats(dev);
	free_netdev(dev);
}

const net_device_ops veth_netdev_ops = {
	.ndo_init = veth_dev_init,
	.ndo_open = veth_open,
	.ndo_stop = veth_close,
	.ndo_start_xmit = veth_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_change_mtu = veth_change_mtu,
	.ndo_get_stats = veth_get_stats,
};

void veth_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &veth_netdev_ops;
	dev->ethtool_ops = &veth_ethtool_ops;
	// The stack then takes no queue lock around veth_xmit, which works because its counters are
	// per CPU.
	netdev_features_unpublished(dev) |= NETIF_F_LLTX;
	dev->destructor = veth_dev_free;
}

// Absent attributes pass. The length is checked before the address is read, so a short attribute
// is not overrun. veth_newlink calls this again for the peer's attributes.
int veth_validate(nla_header *tb[], nla_header *[])
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
			return -EINVAL;
		if (!is_valid_unicast((const u8 *)nla_data(tb[IFLA_ADDRESS])))
			return -EADDRNOTAVAIL;
	}
	if (tb[IFLA_MTU]) {
		u32 mtu = nla_get_u32(tb[IFLA_MTU]);
		if (mtu < (u32)MIN_MTU || mtu > (u32)MAX_MTU)
			return -EINVAL;
	}
	return 0;
}

extern rtnl_link_ops veth_link_ops;

// The peer attribute carries a link header before the peer's attributes.
constexpr int PEER_HEADER_LEN = 16;
static_assert(sizeof(ifinfomsg) == PEER_HEADER_LEN);

// Registers the peer first, then dev, and ties the two last. On failure the peer is undone here,
// while dev itself is left to the caller, which made it.
int veth_newlink(struct net *src_net, net_device *dev, nla_header *tb[], nla_header *data[])
{
	ASSERT_RTNL();
	nla_header *peer_tb[IFLA_MAX + 1];
	// Without a peer attribute the peer is built from the device's own attributes.
	nla_header **tbp = tb;
	if (data && data[VETH_INFO_PEER]) {
		const nla_header *nla = data[VETH_INFO_PEER];
		// A 24-byte attribute leaves 8 bytes to parse. One of 16 bytes or fewer leaves none, and
		// the parser gets an empty range instead of a negative length.
		int len = nla_len(nla) - PEER_HEADER_LEN;
		const auto *head = (const nla_header *)((const char *)nla_data(nla) + PEER_HEADER_LEN);
		int err = nla_parse(peer_tb, IFLA_MAX, len > 0 ? head : nullptr, len > 0 ? len : 0, ifla_policy);
		if (err < 0)
			return err;
		err = veth_validate(peer_tb, nullptr);
		if (err < 0)
			return err;
		tbp = peer_tb;
	}

	char ifname[IFNAMSIZ];
	if (tbp[IFLA_IFNAME])
		nla_strlcpy(ifname, tbp[IFLA_IFNAME], IFNAMSIZ);
	else
		snprintf(ifname, IFNAMSIZ, "veth%%d");

	// The peer may live in another namespace. The reference taken here is held until the peer is
	// registered or could not be created.
	struct net *net = rtnl_link_get_net(src_net, tbp);
	if (IS_ERR(net))
		return (int)PTR_ERR(net);
	net_device *peer = rtnl_create_link(src_net, net, ifname, &veth_link_ops, tbp);
	if (IS_ERR(peer)) {
		put_net(net);
		return (int)PTR_ERR(peer);
	}
	if (!tbp[IFLA_ADDRESS])
		random_ether_addr(peer->dev_addr);
	int err = register_netdevice(peer);
	put_net(net);
	if (err < 0) {
		veth_free_stats(peer);
		free_netdev(peer);
		return err;
	}
	netif_carrier_off(peer);

	if (!tb[IFLA_ADDRESS])
		random_ether_addr(dev->dev_addr);
	if (tb[IFLA_IFNAME])
		nla_strlcpy(dev->name, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		snprintf(dev->name, IFNAMSIZ, "veth%%d");
	// A name with a percent sign is a template such as veth%d, to be replaced by a free name.
	// dev_alloc_name returns the unit number on success, so only negative values are errors.
	if (strchr(dev->name, '%')) {
		err = dev_alloc_name(dev, dev->name);
		if (err < 0)
			goto err_unregister_peer;
	}
	err = register_netdevice(dev);
	if (err < 0) {
		veth_free_stats(dev);
		goto err_unregister_peer;
	}
	netif_carrier_off(dev);

	// Tied only once both are registered. Until then veth_open returns -ENOTCONN and veth_xmit
	// drops.
	veth_priv(dev)->peer = peer;
	veth_priv(peer)->peer = dev;
	return 0;

err_unregister_peer:
	// The peer is already registered, so it must be unregistered rather than freed directly; its
	// destructor, veth_dev_free, then releases the counters and the device.
	unregister_netdevice_queue(peer, nullptr);
	return err;
}

// Deleting either end removes both. Putting them on the caller's list lets them be torn down in
// one batch.
void veth_dellink(net_device *dev, list_head *head)
{
	ASSERT_RTNL();
	net_device *peer = veth_priv(dev)->peer;
	unregister_netdevice_queue(dev, head);
	if (peer)
		unregister_netdevice_queue(peer, head);
}

const nla_rule veth_policy[VETH_INFO_MAX + 1] = {
	[VETH_INFO_UNSPEC] = {},
	[VETH_INFO_PEER] = {},
};

rtnl_link_ops veth_link_ops = {
	.list = {},
	.kind = "veth",
	.priv_size = sizeof(veth_end),
	.setup = veth_setup,
	.maxtype = VETH_INFO_MAX,
	.policy = veth_policy,
	.validate = veth_validate,
	.newlink = veth_newlink,
	.changelink = nullptr,
	.dellink = veth_dellink,
	.get_size = nullptr,
	.fill_info = nullptr,
	.get_xstats_size = nullptr,
	.fill_xstats = nullptr,
	.get_tx_queues = nullptr,
};

} // namespace

extern "C" {

// Callbacks get the opened net_device as data. They may sleep, but they run under RTNL and must
// not take it again.
int register_veth_notify(notifier_block *nb) { return blocking_notifier_chain_register(&veth_notifier_list, nb); }

int unregister_veth_notify(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&veth_notifier_list, nb);
}

int __init veth_init(void) { return rtnl_link_register(&veth_link_ops); }

void veth_exit(void) { rtnl_link_unregister(&veth_link_ops); }

} // extern "C"

EXPORT_SYMBOL(register_veth_notify);
EXPORT_SYMBOL(unregister_veth_notify);
device_initcall(veth_init);
