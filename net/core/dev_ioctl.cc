// The device half of the socket ioctls: the classic interface requests
// on an ifreq record, the interface list and the platform's per-device
// values and statistics.
#include "net/iw_handler.h"
#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/if_platform_abi.h"
#include "vorix/mii.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

namespace {

struct ifreq_abi {
	char ifr_name[IFNAMSIZ];
	union {
		struct {
			unsigned short sa_family;
			unsigned char sa_data[14];
		} ifr_hwaddr;
		short ifr_flags;
		int ifr_ifindex;
		int ifr_metric;
		int ifr_mtu;
		int ifr_qlen;
		char ifr_newname[IFNAMSIZ];
		void *ifr_data;
		ifmap ifr_map;
	};
};
static_assert(sizeof(ifreq_abi) == 40);

struct ifconf_abi {
	int ifc_len;
	char *ifc_buf;
};
static_assert(sizeof(ifconf_abi) == 16);

enum : unsigned {
	SIOCGIFNAME = 0x8910,
	SIOCSIFLINK = 0x8911,
	SIOCGIFCONF = 0x8912,
	SIOCGIFFLAGS = 0x8913,
	SIOCSIFFLAGS = 0x8914,
	SIOCGIFMETRIC = 0x891d,
	SIOCSIFMETRIC = 0x891e,
	SIOCGIFMEM = 0x891f,
	SIOCSIFMEM = 0x8920,
	SIOCGIFMTU = 0x8921,
	SIOCSIFMTU = 0x8922,
	SIOCSIFNAME = 0x8923,
	SIOCSIFHWADDR = 0x8924,
	SIOCGIFHWADDR = 0x8927,
	SIOCGIFSLAVE = 0x8929,
	SIOCSIFSLAVE = 0x8930,
	SIOCSIFHWBROADCAST = 0x8937,
	SIOCWANDEV = 0x894a,
	SIOCSIFMAP = 0x8971,
	SIOCBONDENSLAVE = 0x8990,
	SIOCBONDRELEASE = 0x8991,
	SIOCBONDSETHWADDR = 0x8992,
	SIOCBONDSLAVEINFOQUERY = 0x8993,
	SIOCBONDINFOQUERY = 0x8994,
	SIOCBONDCHANGEACTIVE = 0x8995,
	SIOCSHWTSTAMP = 0x89b0,
	SIOCADDMULTI = 0x8931,
	SIOCDELMULTI = 0x8932,
	SIOCGIFINDEX = 0x8933,
	SIOCGIFTXQLEN = 0x8942,
	SIOCETHTOOL = 0x8946,
	SIOCSIFTXQLEN = 0x8943,
	SIOCGIFMAP = 0x8970,
};

// The discovery protocol's group address, joined on devices of VRF 2.
const unsigned char zqd_multi_mac[6] = {0x03, 0x7A, 0x4E, 0xD5, 0xD5, 0xD5};
constexpr int ZQD_VRFID = 2;

gifconf_func_t *gifconf_list[NPROTO];

// Get requests under the device-list lock.
int dev_ifsioc_locked(struct net *net, ifreq_abi *ifr, unsigned int cmd)
{
	net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = (short)dev_get_flags(dev);
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_metric = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_mtu = (int)netdev_mtu_hint(dev);
		return 0;
	case SIOCGIFHWADDR:
		memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
		if (dev->addr_len)
			memcpy(ifr->ifr_hwaddr.sa_data, netdev_dev_addr_hint(dev), dev->addr_len < 14 ? dev->addr_len : 14);
		ifr->ifr_hwaddr.sa_family = netdev_type_hint(dev);
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = (int)netdev_tx_queue_len_hint(dev);
		return 0;
	case SIOCGIFMAP:
		ifr->ifr_map.mem_start = dev->mem_start;
		ifr->ifr_map.mem_end = dev->mem_end;
		ifr->ifr_map.base_addr = (unsigned short)dev->base_addr;
		ifr->ifr_map.irq = (unsigned char)dev->irq;
		ifr->ifr_map.dma = dev->dma;
		ifr->ifr_map.port = dev->if_port;
		return 0;
	}
	return -EINVAL;
}

// Set requests under RTNL.
int dev_ifsioc(struct net *net, ifreq_abi *ifr, unsigned int cmd) __requires(rtnl_mutex)
{
	net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_flags);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_mtu);
	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
		return dev_change_name(dev, ifr->ifr_newname);
	case SIOCSIFTXQLEN:
		if (ifr->ifr_qlen < 0)
			return -EINVAL;
		dev->tx_queue_len = (unsigned long)ifr->ifr_qlen;
		return 0;
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if ((!dev->netdev_ops->ndo_set_multicast_list && !dev->netdev_ops->ndo_set_rx_mode) ||
		    ifr->ifr_hwaddr.sa_family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		if (cmd == SIOCADDMULTI)
			return dev_mc_add(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
		return dev_mc_delete(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
	case SIOCSIFHWADDR:
		return dev_set_mac_address(dev, (sockaddr *)&ifr->ifr_hwaddr);
	case SIOCSIFHWBROADCAST:
		if (ifr->ifr_hwaddr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data, dev->addr_len < 14 ? dev->addr_len : 14);
		(void)call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCSIFMAP:
		if (!dev->netdev_ops->ndo_set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->netdev_ops->ndo_set_config(dev, &ifr->ifr_map);
	case SIOC_PLAT_OPQINDEX:
		dev->opqindex = ifr->ifr_ifindex;
		if (dev_net(dev)->vrfid != ZQD_VRFID)
			return 0;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev_mc_add(dev, (void *)zqd_multi_mac, dev->addr_len, 1);
	case SIOC_PLAT_ATTR1:
		dev->platform_attr1 = (u32)ifr->ifr_ifindex;
		return 0;
	case SIOC_PLAT_ATTR2:
		dev->platform_attr2 = (u32)ifr->ifr_ifindex;
		return 0;
	case SIOC_PLAT_GVRFID:
		ifr->ifr_ifindex = dev_net(dev)->vrfid;
		return 0;
	case SIOC_PLAT_GOPQINDEX:
		ifr->ifr_ifindex = dev->opqindex;
		return 0;
	case SIOC_PLAT_STATS:
		return tamek_dev_get_stats(dev, ifr->ifr_data);
	case SIOC_PLAT_PUNT:
		dev->punt_to_diverter = ifr->ifr_ifindex;
		return 0;
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
		if (!dev->netdev_ops || !dev->netdev_ops->ndo_do_ioctl)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->netdev_ops->ndo_do_ioctl(dev, ifr, (int)cmd);
	}
	return -EINVAL;
}

// The driver's own request handler.
int dev_driver_ioctl(struct net *net, ifreq_abi *ifr, unsigned int cmd)
{
	net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	if (!dev->netdev_ops || !dev->netdev_ops->ndo_do_ioctl)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return dev->netdev_ops->ndo_do_ioctl(dev, ifr, (int)cmd);
}

int dev_ifconf(struct net *net, void *arg)
{
	ifconf_abi ifc;
	if (copy_from_user(&ifc, arg, sizeof(ifc)))
		return -EFAULT;
	int total = 0;
	net_device *dev;
	for_each_netdev(net, dev) {
		for (gifconf_func_t *f : gifconf_list) {
			if (!f)
				continue;
			int done = ifc.ifc_buf ? f(dev, ifc.ifc_buf + total, ifc.ifc_len - total) : f(dev, nullptr, 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	ifc.ifc_len = total;
	return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
	if (family >= NPROTO)
		return -EINVAL;
	gifconf_list[family] = gifconf;
	return 0;
}

int tamek_dev_get_stats(net_device *dev, void *ubuf)
{
	const net_device_stats *st = dev_get_stats(dev);
	if (!st)
		return -EINVAL;
	tamek_dev_stats rec;
	memset(&rec, 0, sizeof(rec));
	rec.rx_packets = st->rx_packets;
	rec.tx_packets = st->tx_packets;
	rec.rx_bytes = st->rx_bytes;
	rec.tx_bytes = st->tx_bytes;
	// rx_errors onwards, up to but without the compressed counters.
	const unsigned long *from = &st->rx_errors;
	for (int i = 0; i < 17; i++)
		rec.counters[i] = (u32)from[i];
	if (dev->ethtool_ops && dev->ethtool_ops->get_ext_stats && netif_device_present(dev))
		(void)dev->ethtool_ops->get_ext_stats(dev, rec.ext);
	rec.flags = dev_get_flags(dev);
	return copy_to_user(ubuf, &rec, sizeof(rec)) ? -EFAULT : 0;
}

int dev_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	ifreq_abi ifr;
	if (cmd == SIOCGIFCONF) {
		rtnl_lock();
		int ret = dev_ifconf(net, arg);
		rtnl_unlock();
		return ret;
	}
	if (cmd == SIOCGIFNAME) {
		if (copy_from_user(&ifr, arg, sizeof(ifr)))
			return -EFAULT;
		read_lock(&dev_base_lock);
		net_device *dev = dev_get_by_index_rcu(net, ifr.ifr_ifindex);
		if (dev)
			strcpy(ifr.ifr_name, dev->name);
		read_unlock(&dev_base_lock);
		if (!dev)
			return -ENODEV;
		return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
	}

	if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST) {
		iwreq iwr;
		if (copy_from_user(&iwr, arg, sizeof(iwr)))
			return -EFAULT;
		iwr.ifr_name[IFNAMSIZ - 1] = 0;
		if (char *c = strchr(iwr.ifr_name, ':'))
			*c = 0;
		return wext_handle_ioctl(net, &iwr, cmd, arg);
	}

	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;

	int ret;
	bool copy_back = true;
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
	case SIOCGIFSLAVE:
		dev_load(net, ifr.ifr_name);
		read_lock(&dev_base_lock);
		ret = dev_ifsioc_locked(net, &ifr, cmd);
		read_unlock(&dev_base_lock);
		break;
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFTXQLEN:
	case SIOCSIFHWADDR:
	case SIOCSIFHWBROADCAST:
	case SIOCSIFSLAVE:
	case SIOCSIFMAP:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSMIIREG:
		// A set request leaves the caller's record alone: one held
		// read-only must not turn a change already made into -EFAULT.
		copy_back = false;
		[[fallthrough]];
	case SIOCSIFNAME:
	case SIOC_PLAT_OPQINDEX:
	case SIOC_PLAT_ATTR1:
	case SIOC_PLAT_ATTR2:
	case SIOC_PLAT_GVRFID:
	case SIOC_PLAT_GOPQINDEX:
	case SIOC_PLAT_STATS:
	case SIOC_PLAT_PUNT:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		dev_load(net, ifr.ifr_name);
		rtnl_lock();
		ret = dev_ifsioc(net, &ifr, cmd);
		rtnl_unlock();
		if (!copy_back)
			return ret;
		break;
	case SIOCETHTOOL:
		dev_load(net, ifr.ifr_name);
		rtnl_lock();
		ret = dev_ethtool(net, &ifr);
		rtnl_unlock();
		break;
	case 0x89a2: // bridge add and delete interface
	case 0x89a3:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCSHWTSTAMP:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		dev_load(net, ifr.ifr_name);
		rtnl_lock();
		ret = dev_driver_ioctl(net, &ifr, cmd);
		rtnl_unlock();
		return ret;
	case SIOCSIFLINK:
	case SIOCGIFMEM:
	case SIOCSIFMEM:
		return -EINVAL;
	default:
		// Device-private requests and the WAN one answer in the record
		// as the driver left it.
		if ((cmd >= 0x89f0 && cmd <= 0x89ff) || cmd == SIOCWANDEV) {
			dev_load(net, ifr.ifr_name);
			rtnl_lock();
			ret = dev_driver_ioctl(net, &ifr, cmd);
			rtnl_unlock();
			if (ret)
				return ret;
			return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
		}
		return -EINVAL;
	}
	if (ret)
		return ret;
	if (colon)
		*colon = ':';
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

} // extern "C"
