// The VLAN device: its operations (most hand the work to the real
// device), its priority maps and flags, statistics and ethtool answers.
#include "vorix/if_vlan.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/percpu.h"
#include "vorix/cpumask.h"
#include "vorix/slab.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"

extern const net_device_ops vlan_netdev_ops, vlan_netdev_accel_ops;

namespace {

constexpr int SIOCGMIIPHY = 0x8947;
constexpr int SIOCGMIIREG = 0x8948;
constexpr int SIOCSMIIREG = 0x8949;

// The shape of the interface request the device ioctls receive.
struct vlan_ifreq {
	char ifr_name[IFNAMSIZ];
	unsigned char ifr_ifru[24];
};
static_assert(sizeof(vlan_ifreq) == 40);

inline bool is_zero_ether_addr(const unsigned char *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
inline bool is_valid_ether_addr(const unsigned char *a) { return !(a[0] & 1) && !is_zero_ether_addr(a); }
inline bool differ(const unsigned char *a, const unsigned char *b) { return memcmp(a, b, ETH_ALEN) != 0; }

int vlan_dev_init(net_device *dev)
{
	// Reached through ndo_init from register_netdevice, under RTNL.
	ASSERT_RTNL();
	vlan_device_state *vlan = vlan_dev_info(dev);
	net_device *real_dev = vlan->real_dev;
	netif_carrier_off(dev);
	dev->flags = real_dev->flags & ~(unsigned)(IFF_UP | IFF_PROMISC | IFF_ALLMULTI);
	dev->iflink = real_dev->ifindex;
	dev->state = (real_dev->state & ((1UL << __LINK_STATE_NOCARRIER) | (1UL << __LINK_STATE_DORMANT))) |
		     (1UL << __LINK_STATE_PRESENT);
	dev->features |= real_dev->features & real_dev->vlan_features;
	dev->gso_max_size = real_dev->gso_max_size;
	dev->dev_id = real_dev->dev_id;
	if (is_zero_ether_addr(dev->dev_addr))
		memcpy(dev->dev_addr, real_dev->dev_addr, dev->addr_len);
	if (is_zero_ether_addr(dev->broadcast))
		memcpy(dev->broadcast, real_dev->broadcast, dev->addr_len);
	if (real_dev->features & NETIF_F_HW_VLAN_TX) {
		dev->header_ops = real_dev->header_ops;
		dev->hard_header_len = real_dev->hard_header_len;
		dev->netdev_ops = &vlan_netdev_accel_ops;
	} else {
		dev->header_ops = &vlan_header_ops;
		dev->hard_header_len = (unsigned short)(real_dev->hard_header_len + VLAN_HLEN);
		dev->netdev_ops = &vlan_netdev_ops;
	}
	vlan->rx_stats = alloc_percpu(vlan_rx_stats);
	return vlan->rx_stats ? 0 : -ENOMEM;
}

void vlan_dev_uninit(net_device *dev)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	free_percpu(vlan->rx_stats);
	vlan->rx_stats = nullptr;
	vlan_dev_free_egress_map(dev);
}

// The core calls the opening, closing, address and receive-flag operations
// holding RTNL (dev_open, dev_close, dev_set_mac_address, the promiscuity
// and all-multicast changes), through the operations table.
int vlan_dev_open(net_device *dev) __requires(rtnl_mutex)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	net_device *real_dev = vlan->real_dev;
	if (!(real_dev->flags & IFF_UP) && !(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
		return -ENETDOWN;
	int err = 0;
	bool own_addr = differ(dev->dev_addr, real_dev->dev_addr);
	if (own_addr) {
		err = dev_unicast_add(real_dev, dev->dev_addr);
		if (err < 0)
			goto out;
	}
	if (dev->flags & IFF_ALLMULTI) {
		err = dev_set_allmulti(real_dev, 1);
		if (err < 0)
			goto del_unicast;
	}
	if (dev->flags & IFF_PROMISC) {
		err = dev_set_promiscuity(real_dev, 1);
		if (err < 0)
			goto clear_allmulti;
	}
	memcpy(vlan->real_dev_addr, real_dev->dev_addr, ETH_ALEN);
	netif_carrier_on(dev);
	return 0;

clear_allmulti:
	if (dev->flags & IFF_ALLMULTI)
		(void)dev_set_allmulti(real_dev, -1);
del_unicast:
	if (own_addr)
		(void)dev_unicast_delete(real_dev, dev->dev_addr);
out:
	netif_carrier_off(dev);
	return err;
}

int vlan_dev_stop(net_device *dev) __requires(rtnl_mutex)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	dev_mc_unsync(real_dev, dev);
	dev_unicast_unsync(real_dev, dev);
	if (dev->flags & IFF_ALLMULTI)
		(void)dev_set_allmulti(real_dev, -1);
	if (dev->flags & IFF_PROMISC)
		(void)dev_set_promiscuity(real_dev, -1);
	if (differ(dev->dev_addr, real_dev->dev_addr))
		(void)dev_unicast_delete(real_dev, dev->dev_addr);
	netif_carrier_off(dev);
	return 0;
}

int vlan_dev_set_mac_address(net_device *dev, void *p) __requires(rtnl_mutex)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	auto *addr = (const sockaddr *)p;
	auto *new_addr = (const unsigned char *)addr->sa_data;
	if (!is_valid_ether_addr(new_addr))
		return -EADDRNOTAVAIL;
	if (dev->flags & IFF_UP) {
		if (differ(new_addr, real_dev->dev_addr)) {
			int err = dev_unicast_add(real_dev, const_cast<unsigned char *>(new_addr));
			if (err < 0)
				return err;
		}
		if (differ(dev->dev_addr, real_dev->dev_addr))
			(void)dev_unicast_delete(real_dev, dev->dev_addr);
	}
	memcpy(dev->dev_addr, new_addr, ETH_ALEN);
	return 0;
}

void vlan_dev_change_rx_flags(net_device *dev, int change) __requires(rtnl_mutex)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	if (change & IFF_ALLMULTI)
		(void)dev_set_allmulti(real_dev, dev->flags & IFF_ALLMULTI ? 1 : -1);
	if (change & IFF_PROMISC)
		(void)dev_set_promiscuity(real_dev, dev->flags & IFF_PROMISC ? 1 : -1);
}

void vlan_dev_set_rx_mode(net_device *vlan_dev) __requires(vlan_dev->addr_list_lock)
{
	net_device *real_dev = vlan_dev_info(vlan_dev)->real_dev;
	(void)dev_mc_sync(real_dev, vlan_dev);
	(void)dev_unicast_sync(real_dev, vlan_dev);
}

int vlan_dev_change_mtu(net_device *dev, int new_mtu)
{
	// Reached through ndo_change_mtu from dev_set_mtu, which holds RTNL.
	ASSERT_RTNL();
	if ((int)vlan_dev_info(dev)->real_dev->mtu < new_mtu)
		return -ERANGE;
	dev->mtu = (unsigned)new_mtu;
	return 0;
}

int vlan_dev_neigh_setup(net_device *dev, void *pa)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	const net_device_ops *ops = real_dev->netdev_ops;
	if (netif_device_present(real_dev) && ops->ndo_neigh_setup)
		return ops->ndo_neigh_setup(real_dev, pa);
	return 0;
}

// Only the MII requests reach the real device, under its own name.
int vlan_dev_ioctl(net_device *dev, void *ifr_, int cmd)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	const net_device_ops *ops = real_dev->netdev_ops;
	auto *ifr = (vlan_ifreq *)ifr_;
	vlan_ifreq ifrr;
	strlcpy(ifrr.ifr_name, real_dev->name, IFNAMSIZ);
	memcpy(ifrr.ifr_ifru, ifr->ifr_ifru, sizeof(ifrr.ifr_ifru));
	int err = -EOPNOTSUPP;
	switch (cmd) {
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		if (netif_device_present(real_dev) && ops->ndo_do_ioctl)
			err = ops->ndo_do_ioctl(real_dev, &ifrr, cmd);
		break;
	}
	if (!err)
		memcpy(ifr->ifr_ifru, ifrr.ifr_ifru, sizeof(ifr->ifr_ifru));
	return err;
}

net_device_stats *vlan_dev_get_stats(net_device *dev)
{
	net_device_stats *stats = &dev->stats;
	unsigned long tx_packets = 0, tx_bytes = 0, tx_dropped = 0;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		const netdev_queue *txq = netdev_get_tx_queue(dev, i);
		tx_packets += txq->tx_packets;
		tx_bytes += txq->tx_bytes;
		tx_dropped += txq->tx_dropped;
	}
	if (tx_packets || tx_bytes || tx_dropped) {
		stats->tx_packets = tx_packets;
		stats->tx_bytes = tx_bytes;
		stats->tx_dropped = tx_dropped;
	}
	vlan_rx_stats *percpu = vlan_dev_info(dev)->rx_stats;
	if (percpu) {
		vlan_rx_stats sum = {};
		int cpu;
		for_each_cpu(cpu, cpu_possible_mask) {
			const vlan_rx_stats *p = per_cpu_ptr(percpu, cpu);
			sum.rx_packets += p->rx_packets;
			sum.rx_bytes += p->rx_bytes;
			sum.rx_errors += p->rx_errors;
			sum.multicast += p->multicast;
		}
		stats->rx_packets = sum.rx_packets;
		stats->rx_bytes = sum.rx_bytes;
		stats->rx_errors = sum.rx_errors;
		stats->multicast = sum.multicast;
	}
	return stats;
}

int vlan_ethtool_get_settings(net_device *dev, ethtool_cmd *cmd)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	if (!real_dev->ethtool_ops || !real_dev->ethtool_ops->get_settings)
		return -EOPNOTSUPP;
	return real_dev->ethtool_ops->get_settings(real_dev, cmd);
}

void vlan_ethtool_get_drvinfo(net_device *, ethtool_drvinfo *info)
{
	strlcpy(info->driver, vlan_fullname, sizeof(info->driver));
	strlcpy(info->version, vlan_version, sizeof(info->version));
	strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
}

u32 vlan_ethtool_get_rx_csum(net_device *dev)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	if (!real_dev->ethtool_ops || !real_dev->ethtool_ops->get_rx_csum)
		return 0;
	return real_dev->ethtool_ops->get_rx_csum(real_dev);
}

u32 vlan_ethtool_get_flags(net_device *dev)
{
	net_device *real_dev = vlan_dev_info(dev)->real_dev;
	if (!real_dev->ethtool_ops || !real_dev->ethtool_ops->get_flags)
		return 0;
	return real_dev->ethtool_ops->get_flags(real_dev);
}

constexpr ethtool_ops vlan_ethtool_ops = {
	.get_settings = vlan_ethtool_get_settings,
	.get_drvinfo = vlan_ethtool_get_drvinfo,
	.get_link = ethtool_op_get_link,
	.get_rx_csum = vlan_ethtool_get_rx_csum,
	.get_flags = vlan_ethtool_get_flags,
};

} // namespace

extern const net_device_ops vlan_netdev_ops = {
	.ndo_init = vlan_dev_init,
	.ndo_uninit = vlan_dev_uninit,
	.ndo_open = vlan_dev_open,
	.ndo_stop = vlan_dev_stop,
	.ndo_start_xmit = vlan_dev_hard_start_xmit,
	.ndo_change_rx_flags = vlan_dev_change_rx_flags,
	.ndo_set_rx_mode = vlan_dev_set_rx_mode,
	.ndo_set_multicast_list = vlan_dev_set_rx_mode,
	.ndo_set_mac_address = vlan_dev_set_mac_address,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_do_ioctl = vlan_dev_ioctl,
	.ndo_change_mtu = vlan_dev_change_mtu,
	.ndo_neigh_setup = vlan_dev_neigh_setup,
	.ndo_get_stats = vlan_dev_get_stats,
};

extern const net_device_ops vlan_netdev_accel_ops = {
	.ndo_init = vlan_dev_init,
	.ndo_uninit = vlan_dev_uninit,
	.ndo_open = vlan_dev_open,
	.ndo_stop = vlan_dev_stop,
	.ndo_start_xmit = vlan_dev_hwaccel_hard_start_xmit,
	.ndo_change_rx_flags = vlan_dev_change_rx_flags,
	.ndo_set_rx_mode = vlan_dev_set_rx_mode,
	.ndo_set_multicast_list = vlan_dev_set_rx_mode,
	.ndo_set_mac_address = vlan_dev_set_mac_address,
	.ndo_validate_addr = eth_validate_addr,
	.ndo_do_ioctl = vlan_dev_ioctl,
	.ndo_change_mtu = vlan_dev_change_mtu,
	.ndo_neigh_setup = vlan_dev_neigh_setup,
	.ndo_get_stats = vlan_dev_get_stats,
};

extern "C" {

void vlan_dev_free_egress_map(const net_device *dev)
{
	for (auto &head : vlan_dev_info(dev)->egress_priority_map) {
		while (vlan_priority_mapping *pm = head) {
			head = pm->next;
			kfree(pm);
		}
	}
	vlan_dev_info(dev)->nr_egress_mappings = 0;
}

void vlan_dev_set_ingress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	u32 &entry = vlan->ingress_priority_map[vlan_prio & 7];
	if (entry && !skb_prio)
		vlan->nr_ingress_mappings--;
	else if (!entry && skb_prio)
		vlan->nr_ingress_mappings++;
	entry = skb_prio;
}

int vlan_dev_set_egress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	u32 vlan_qos = ((u32)vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK;
	for (vlan_priority_mapping *mp = vlan->egress_priority_map[skb_prio & 15]; mp; mp = mp->next) {
		if (mp->priority == skb_prio) {
			if (mp->vlan_qos && !vlan_qos)
				vlan->nr_egress_mappings--;
			else if (!mp->vlan_qos && vlan_qos)
				vlan->nr_egress_mappings++;
			mp->vlan_qos = vlan_qos;
			return 0;
		}
	}
	auto *np = (vlan_priority_mapping *)kmalloc(sizeof(vlan_priority_mapping), GFP_KERNEL);
	if (!np)
		return -ENOBUFS;
	np->priority = skb_prio;
	np->vlan_qos = vlan_qos;
	np->next = vlan->egress_priority_map[skb_prio & 15];
	// Readers on the transmit path walk the list without a lock.
	__atomic_store_n(&vlan->egress_priority_map[skb_prio & 15], np, __ATOMIC_RELEASE);
	if (vlan_qos)
		vlan->nr_egress_mappings++;
	return 0;
}

int vlan_dev_change_flags(const net_device *dev, u32 flags, u32 mask)
{
	vlan_device_state *vlan = vlan_dev_info(dev);
	if (mask & ~(u32)(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING))
		return -EINVAL;
	vlan->flags = (u16)((vlan->flags & ~mask) | (flags & mask));
	return 0;
}

void vlan_dev_get_realdev_name(const net_device *dev, char *result)
{
	strncpy(result, vlan_dev_info(dev)->real_dev->name, 23);
}

void vlan_setup(net_device *dev)
{
	ether_setup(dev);
	dev->priv_flags |= IFF_802_1Q_VLAN;
	dev->priv_flags &= (unsigned short)~IFF_XMIT_DST_RELEASE;
	netdev_tx_queue_len_unpublished(dev) = 0;
	dev->netdev_ops = &vlan_netdev_ops;
	dev->destructor = free_netdev;
	dev->ethtool_ops = &vlan_ethtool_ops;
	memset(netdev_broadcast_unpublished(dev), 0, ETH_ALEN);
}

} // extern "C"
