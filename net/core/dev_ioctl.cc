// The device half of the socket ioctls: the classic interface requests
// on an ifreq record and the interface list.
#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/ethtool.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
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
		struct {
			unsigned long mem_start;
			unsigned long mem_end;
			unsigned short base_addr;
			unsigned char irq;
			unsigned char dma;
			unsigned char port;
		} ifr_map;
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
	SIOCADDMULTI = 0x8931,
	SIOCDELMULTI = 0x8932,
	SIOCGIFINDEX = 0x8933,
	SIOCGIFTXQLEN = 0x8942,
	SIOCETHTOOL = 0x8946,
	SIOCSIFTXQLEN = 0x8943,
	SIOCGIFMAP = 0x8970,
};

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
		ifr->ifr_mtu = (int)dev->mtu;
		return 0;
	case SIOCGIFHWADDR:
		memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
		if (dev->addr_len)
			memcpy(ifr->ifr_hwaddr.sa_data, dev->dev_addr, dev->addr_len < 14 ? dev->addr_len : 14);
		ifr->ifr_hwaddr.sa_family = dev->type;
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = (int)dev->tx_queue_len;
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
int dev_ifsioc(struct net *net, ifreq_abi *ifr, unsigned int cmd)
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
		if (!dev->netdev_ops->ndo_set_mac_address)
			return -EOPNOTSUPP;
		if (ifr->ifr_hwaddr.sa_family != dev->type)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		{
			int err = dev->netdev_ops->ndo_set_mac_address(dev, &ifr->ifr_hwaddr);
			if (!err)
				call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
			return err;
		}
	}
	return -EINVAL;
}

} // namespace

extern "C" int dev_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	ifreq_abi ifr;
	if (cmd == SIOCGIFCONF) {
		ifconf_abi ifc;
		if (copy_from_user(&ifc, arg, sizeof(ifc)))
			return -EFAULT;
		// No family lists addresses yet: the list is empty.
		ifc.ifc_len = 0;
		return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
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

	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;

	int ret;
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
		read_lock(&dev_base_lock);
		ret = dev_ifsioc_locked(net, &ifr, cmd);
		read_unlock(&dev_base_lock);
		break;
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFNAME:
	case SIOCSIFTXQLEN:
	case SIOCSIFHWADDR:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		rtnl_lock();
		ret = dev_ifsioc(net, &ifr, cmd);
		rtnl_unlock();
		break;
	case SIOCETHTOOL:
		rtnl_lock();
		ret = dev_ethtool(net, &ifr);
		rtnl_unlock();
		break;
	case SIOCSIFLINK:
	case SIOCGIFMEM:
	case SIOCSIFMEM:
		return -EINVAL;
	default:
		return -ENOTTY;
	}
	if (ret)
		return ret;
	if (colon)
		*colon = ':';
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}
