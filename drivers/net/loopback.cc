// The loopback device of every namespace: what it transmits it receives.
#include "net/net_namespace.h"
#include "vorix/cpumask.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/netdevice.h"
#include "vorix/panic.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/string.h"

namespace {

// One copy per CPU, so transmitters on different CPUs count without a shared lock;
// loopback_get_stats adds them up.
struct pcpu_lstats {
	u64 frame_count;
	u64 byte_total;
	u64 drop_count;
};

struct loopback_priv {
	pcpu_lstats *lstats;
};

// Shared by all namespaces and raised before use, so the first fallback name ends in 21.
int lo_suffix = 20;

int loopback_xmit(sk_buff *skb, net_device *dev)
{
	auto *priv = (loopback_priv *)netdev_priv(dev);
	// Detaches the packet from its sending socket before it re-enters the stack as a received one.
	skb_orphan(skb);
	skb->protocol = eth_type_trans(skb, dev);
	// Read before netif_rx, which takes over the packet and may free it. eth_type_trans has
	// already pulled the Ethernet header, so the byte count excludes it.
	unsigned len = skb->len;
	pcpu_lstats *lb = per_cpu_ptr(priv->lstats, smp_processor_id());
	if (netif_rx(skb) == NET_RX_SUCCESS) {
		lb->frame_count++;
		lb->byte_total += len;
	} else {
		lb->drop_count++;
	}
	// Also returned for a drop: the packet is gone either way, and asking for a retry would reuse
	// freed memory.
	return NETDEV_TX_OK;
}

net_device_stats *loopback_get_stats(net_device *dev)
{
	auto *priv = (loopback_priv *)netdev_priv(dev);
	u64 packets = 0, bytes = 0, drops = 0;
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		// Possible CPUs, not just online ones, so counts from a CPU since taken offline are kept.
		if (!cpu_possible(cpu))
			continue;
		const pcpu_lstats *lb = per_cpu_ptr(priv->lstats, cpu);
		packets += lb->frame_count;
		bytes += lb->byte_total;
		drops += lb->drop_count;
	}
	net_device_stats *s = &dev->stats;
	// Each delivered frame was both sent and received: 3 on one CPU and 4 on another give 7 in
	// both fields.
	s->rx_packets = s->tx_packets = packets;
	s->rx_bytes = s->tx_bytes = bytes;
	s->rx_errors = s->rx_dropped = drops;
	return s;
}

// Called during register_netdev, so the counters exist before the first transmit.
int loopback_dev_init(net_device *dev)
{
	auto *priv = (loopback_priv *)netdev_priv(dev);
	priv->lstats = alloc_percpu(pcpu_lstats);
	return priv->lstats ? 0 : -ENOMEM;
}

void loopback_dev_free(net_device *dev)
{
	// The counters go first, because their pointer lives in the private area that free_netdev
	// releases.
	auto *priv = (loopback_priv *)netdev_priv(dev);
	free_percpu(priv->lstats);
	free_netdev(dev);
}

const net_device_ops loopback_ops = {
	.ndo_init = loopback_dev_init,
	.ndo_start_xmit = loopback_xmit,
	.ndo_get_stats = loopback_get_stats,
};

u32 always_on(net_device *) { return 1; }

const ethtool_ops loopback_ethtool_ops = {
	.get_link = always_on,
	.get_rx_csum = always_on,
	.get_tx_csum = always_on,
	.get_sg = always_on,
	.set_tso = ethtool_op_set_tso,
};

void loopback_setup(net_device *dev)
{
	netdev_mtu_unpublished(dev) = 16436;
	dev->hard_header_len = ETH_HLEN;
	dev->addr_len = ETH_ALEN;
	netdev_tx_queue_len_unpublished(dev) = 0;
	netdev_type_unpublished(dev) = ARPHRD_LOOPBACK;
	netdev_flags_unpublished(dev) = IFF_LOOPBACK;
	// Keeps the route attached to the packet through transmit, so the receiving side can still use
	// it.
	dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
	// NETIF_F_LLTX lets several CPUs transmit at once without the queue lock, which the per-CPU
	// counters allow for. NETIF_F_NETNS_LOCAL ties the device to its namespace.
	netdev_features_unpublished(dev) = NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO | NETIF_F_NO_CSUM | NETIF_F_HIGHDMA |
			NETIF_F_LLTX | NETIF_F_NETNS_LOCAL;
	dev->header_ops = &eth_header_ops;
	dev->ethtool_ops = &loopback_ethtool_ops;
	dev->netdev_ops = &loopback_ops;
	dev->destructor = loopback_dev_free;
}

int loopback_net_init(struct net *net)
{
	char name[8];
	int err = -ENOMEM;
	if (net->vrfid == 0 || net->vrfid == VRFID_NONE)
		strcpy(name, "lo");
	else
		snprintf(name, sizeof(name), "lo%d", net->vrfid);
	net_device *dev;
	rtnl_lock();
	dev = __dev_get_by_name(net, name);
	// Released before register_netdev, which takes the same lock itself.
	rtnl_unlock();
	if (dev) {
		int n = snprintf(name, sizeof(name), "lo%d_%d", net->vrfid, ++lo_suffix);
		// Eight bytes hold seven characters: lo12_21 fits, while lo123_21 would be cut and is
		// refused.
		if (n >= (int)sizeof(name)) {
			err = -EEXIST;
			goto fail;
		}
	}
	dev = alloc_netdev(sizeof(loopback_priv), name, loopback_setup);
	if (!dev)
		goto fail;
	dev_net_unpublished(dev) = net;
	err = register_netdev(dev);
	if (err) {
		// A registration refused after loopback_dev_init (a name taken,
		// a listener's veto) leaves the statistics to the caller: the
		// destructor only runs for a registered device.
		free_percpu(((loopback_priv *)netdev_priv(dev))->lstats);
		free_netdev(dev);
		goto fail;
	}
	net->loopback_dev = dev;
	return 0;
fail:
	// The initial namespace cannot do without loopback, so failure there halts the system;
	// elsewhere the error goes back to the caller.
	if (net == &init_net)
		panic("loopback: Failed to register netdevice: %d\n", err);
	return err;
}

} // namespace

extern "C" {
pernet_operations loopback_net_ops = {
	.list = {},
	.init = loopback_net_init,
	.exit = nullptr,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};
}
