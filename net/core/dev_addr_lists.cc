// A device's hardware address lists: its own addresses, secondary unicast
// addresses and multicast addresses with reference counts, mirrored from
// upper into lower devices, the receive-mode update they cause, and the
// promiscuity and all-multicast counts.
#include "vorix/netdevice.h"
#include "vorix/errno.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

void ha_rcu_free(rcu_head *head) { kfree(container_of(head, netdev_hw_addr, rcu)); }

int __hw_addr_add(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type)
{
	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (!memcmp(ha->addr, addr, (size_t)addr_len) && ha->type == addr_type) {
			ha->refcount++;
			return 0;
		}
	}
	ha = (netdev_hw_addr *)kmalloc(sizeof(*ha), GFP_ATOMIC);
	if (!ha)
		return -ENOMEM;
	memset(ha->addr, 0, sizeof(ha->addr));
	memcpy(ha->addr, addr, (size_t)addr_len);
	ha->type = addr_type;
	ha->refcount = 1;
	ha->synced = false;
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

int __hw_addr_del(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char addr_type)
{
	netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (!memcmp(ha->addr, addr, (size_t)addr_len) && (ha->type == addr_type || !addr_type)) {
			if (--ha->refcount)
				return 0;
			list_del_rcu(&ha->list);
			call_rcu(&ha->rcu, ha_rcu_free);
			list->count--;
			return 0;
		}
	}
	return -ENOENT;
}

int __hw_addr_add_multiple(netdev_hw_addr_list *to, const netdev_hw_addr_list *from, int addr_len, unsigned char addr_type)
{
	netdev_hw_addr *ha, *ha2;
	list_for_each_entry(ha, &from->list, list) {
		int err = __hw_addr_add(to, ha->addr, addr_len, addr_type ? addr_type : ha->type);
		if (err) {
			list_for_each_entry(ha2, &from->list, list) {
				if (ha2 == ha)
					break;
				(void)__hw_addr_del(to, ha2->addr, addr_len, addr_type ? addr_type : ha2->type);
			}
			return err;
		}
	}
	return 0;
}

void __hw_addr_del_multiple(netdev_hw_addr_list *to, const netdev_hw_addr_list *from, int addr_len, unsigned char addr_type)
{
	netdev_hw_addr *ha;
	list_for_each_entry(ha, &from->list, list)
		(void)__hw_addr_del(to, ha->addr, addr_len, addr_type ? addr_type : ha->type);
}

int __hw_addr_sync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len)
{
	netdev_hw_addr *ha, *tmp;
	int err = 0;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (!ha->synced) {
			err = __hw_addr_add(to, ha->addr, addr_len, ha->type);
			if (err)
				break;
			ha->synced = true;
			ha->refcount++;
		} else if (ha->refcount == 1) {
			// Its owner removed it: only the mirror's reference is left.
			(void)__hw_addr_del(to, ha->addr, addr_len, ha->type);
			(void)__hw_addr_del(from, ha->addr, addr_len, ha->type);
		}
	}
	return err;
}

void __hw_addr_unsync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len)
{
	netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (ha->synced) {
			(void)__hw_addr_del(to, ha->addr, addr_len, ha->type);
			ha->synced = false;
			(void)__hw_addr_del(from, ha->addr, addr_len, ha->type);
		}
	}
}

void __hw_addr_flush(netdev_hw_addr_list *list)
{
	netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		call_rcu(&ha->rcu, ha_rcu_free);
	}
	list->count = 0;
}

void __hw_addr_init(netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}

int __dev_addr_add(dev_addr_list **list, int *count, const void *addr, int alen, int glbl)
{
	if (alen > MAX_ADDR_LEN)
		return -EINVAL;
	for (dev_addr_list *da = *list; da; da = da->next) {
		if (!memcmp(da->da_addr, addr, (size_t)alen) && da->da_addrlen == alen) {
			if (glbl) {
				int old = da->da_gusers;
				da->da_gusers = 1;
				if (old)
					return 0;
			}
			da->da_users++;
			return 0;
		}
	}
	auto *da = (dev_addr_list *)kzalloc(sizeof(dev_addr_list), GFP_ATOMIC);
	if (!da)
		return -ENOMEM;
	memcpy(da->da_addr, addr, (size_t)alen);
	da->da_addrlen = (u8)alen;
	da->da_users = 1;
	da->da_gusers = glbl ? 1 : 0;
	da->next = *list;
	*list = da;
	(*count)++;
	return 0;
}

int __dev_addr_delete(dev_addr_list **list, int *count, const void *addr, int alen, int glbl)
{
	for (dev_addr_list **pp = list, *da; (da = *pp); pp = &da->next) {
		if (!memcmp(da->da_addr, addr, (size_t)da->da_addrlen) && alen == da->da_addrlen) {
			if (glbl) {
				int old = da->da_gusers;
				da->da_gusers = 0;
				if (!old)
					return -ENOENT;
			}
			if (--da->da_users)
				return 0;
			*pp = da->next;
			kfree(da);
			(*count)--;
			return 0;
		}
	}
	return -ENOENT;
}

int __dev_set_promiscuity(net_device *dev, int inc)
{
	ASSERT_RTNL();
	unsigned int old_flags = dev->flags;
	dev->flags |= IFF_PROMISC;
	dev->promiscuity += (unsigned)inc;
	if (dev->promiscuity == 0) {
		// A count that wrapped to zero on an increase is refused.
		if (inc < 0) {
			dev->flags &= ~IFF_PROMISC;
		} else {
			dev->promiscuity -= (unsigned)inc;
			printk(KERN_WARNING "%s: promiscuity touches roof, set promiscuity failed, promiscuity "
					    "feature of device might be broken.\n",
			       dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
		       (dev->flags & IFF_PROMISC) ? "entered" : "left");
		dev_change_rx_flags(dev, IFF_PROMISC);
	}
	return 0;
}

} // namespace

extern "C" {

// The lists of a device being allocated: nothing else reaches it yet.
static void dev_addr_lists_init_unseen(net_device *dev) __no_lock_analysis
{
	spin_lock_init(&dev->addr_list_lock);
	__hw_addr_init(&dev->uc);
	dev->mc_list = nullptr;
	dev->mc_count = 0;
}

// The own addresses of a device being allocated or freed, which only its
// caller reaches.
static netdev_hw_addr_list &dev_addrs_unlisted(net_device *dev) __no_lock_analysis { return dev->dev_addrs; }

int dev_addr_init(net_device *dev)
{
	netdev_hw_addr_list &own = dev_addrs_unlisted(dev);
	__hw_addr_init(&own);
	dev_addr_lists_init_unseen(dev);
	// The first own address is the one dev_addr shows: a device without
	// it could not take or drop addresses of its own.
	unsigned char addr[MAX_ADDR_LEN] = {};
	if (int err = __hw_addr_add(&own, addr, MAX_ADDR_LEN, NETDEV_HW_ADDR_T_LAN))
		return err;
	netdev_hw_addr *ha = list_first_entry(&own.list, netdev_hw_addr, list);
	dev->dev_addr = ha->addr;
	return 0;
}

// The device is gone: nobody reads its lists any more.
void dev_addr_flush(net_device *dev)
{
	netdev_hw_addr_list &own = dev_addrs_unlisted(dev);
	netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &own.list, list) {
		list_del(&ha->list);
		kfree(ha);
	}
	own.count = 0;
	dev->dev_addr = dev->perm_addr;
}

int dev_addr_add(net_device *dev, unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	int err = __hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

int dev_addr_del(net_device *dev, unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	// The current address stays while it has only its own reference; an
	// entry of another type with the same bytes may still go.
	netdev_hw_addr *ha = list_first_entry(&dev->dev_addrs.list, netdev_hw_addr, list);
	if (ha->addr == dev->dev_addr && ha->refcount == 1 && !memcmp(ha->addr, addr, dev->addr_len) &&
	    (ha->type == addr_type || !addr_type))
		return -ENOENT;
	int err = __hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

int dev_addr_add_multiple(net_device *to_dev, net_device *from_dev, unsigned char addr_type)
{
	ASSERT_RTNL();
	if (from_dev->addr_len != to_dev->addr_len)
		return -EINVAL;
	int err = __hw_addr_add_multiple(&to_dev->dev_addrs, &from_dev->dev_addrs, to_dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, to_dev);
	return err;
}

int dev_addr_del_multiple(net_device *to_dev, net_device *from_dev, unsigned char addr_type)
{
	ASSERT_RTNL();
	if (from_dev->addr_len != to_dev->addr_len)
		return -EINVAL;
	__hw_addr_del_multiple(&to_dev->dev_addrs, &from_dev->dev_addrs, to_dev->addr_len, addr_type);
	call_netdevice_notifiers(NETDEV_CHANGEADDR, to_dev);
	return 0;
}

int dev_unicast_add(net_device *dev, void *addr)
{
	ASSERT_RTNL();
	spin_lock_bh(&dev->addr_list_lock);
	int err = __hw_addr_add(&dev->uc, (unsigned char *)addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

int dev_unicast_delete(net_device *dev, void *addr)
{
	ASSERT_RTNL();
	spin_lock_bh(&dev->addr_list_lock);
	int err = __hw_addr_del(&dev->uc, (unsigned char *)addr, dev->addr_len, NETDEV_HW_ADDR_T_UNICAST);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

int dev_unicast_sync(net_device *to, net_device *from) __requires(from->addr_list_lock)
{
	if (to->addr_len != from->addr_len)
		return -EINVAL;
	spin_lock_bh(&to->addr_list_lock);
	int err = __hw_addr_sync(&to->uc, &from->uc, to->addr_len);
	// Also after a failure: the entries mirrored before it are on the
	// list and need the filter (or promiscuity) to receive.
	__dev_set_rx_mode(to);
	spin_unlock_bh(&to->addr_list_lock);
	return err;
}

void dev_unicast_unsync(net_device *to, net_device *from)
{
	if (to->addr_len != from->addr_len)
		return;
	spin_lock_bh(&from->addr_list_lock);
	spin_lock(&to->addr_list_lock);
	__hw_addr_unsync(&to->uc, &from->uc, to->addr_len);
	__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	spin_unlock_bh(&from->addr_list_lock);
}

void dev_unicast_flush(net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__hw_addr_flush(&dev->uc);
	spin_unlock_bh(&dev->addr_list_lock);
}

int dev_mc_add(net_device *dev, void *addr, int alen, int glbl)
{
	spin_lock_bh(&dev->addr_list_lock);
	int err = __dev_addr_add(&dev->mc_list, &dev->mc_count, addr, alen, glbl);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

int dev_mc_delete(net_device *dev, void *addr, int alen, int glbl)
{
	spin_lock_bh(&dev->addr_list_lock);
	int err = __dev_addr_delete(&dev->mc_list, &dev->mc_count, addr, alen, glbl);
	if (!err)
		__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

int dev_mc_sync(net_device *to, net_device *from) __requires(from->addr_list_lock)
{
	int err = 0;
	spin_lock_bh(&to->addr_list_lock);
	for (dev_addr_list *da = from->mc_list, *next; da; da = next) {
		next = da->next;
		if (!da->da_synced) {
			err = __dev_addr_add(&to->mc_list, &to->mc_count, da->da_addr, da->da_addrlen, 0);
			if (err < 0)
				break;
			da->da_synced = 1;
			da->da_users++;
		} else if (da->da_users == 1) {
			(void)__dev_addr_delete(&to->mc_list, &to->mc_count, da->da_addr, da->da_addrlen, 0);
			(void)__dev_addr_delete(&from->mc_list, &from->mc_count, da->da_addr, da->da_addrlen, 0);
		}
	}
	__dev_set_rx_mode(to);
	spin_unlock_bh(&to->addr_list_lock);
	return err;
}

void dev_mc_unsync(net_device *to, net_device *from)
{
	spin_lock_bh(&from->addr_list_lock);
	spin_lock(&to->addr_list_lock);
	for (dev_addr_list *da = from->mc_list, *next; da; da = next) {
		next = da->next;
		if (!da->da_synced)
			continue;
		(void)__dev_addr_delete(&to->mc_list, &to->mc_count, da->da_addr, da->da_addrlen, 0);
		da->da_synced = 0;
		(void)__dev_addr_delete(&from->mc_list, &from->mc_count, da->da_addr, da->da_addrlen, 0);
	}
	__dev_set_rx_mode(to);
	spin_unlock(&to->addr_list_lock);
	spin_unlock_bh(&from->addr_list_lock);
}

void dev_addr_discard(net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	while (dev_addr_list *da = dev->mc_list) {
		dev->mc_list = da->next;
		if (da->da_users > da->da_gusers)
			printk("__dev_addr_discard: address leakage! da_users=%d\n", da->da_users);
		kfree(da);
	}
	dev->mc_count = 0;
	spin_unlock_bh(&dev->addr_list_lock);
}

void dev_change_rx_flags(net_device *dev, int flags)
{
	if ((dev->flags & IFF_UP) && dev->netdev_ops->ndo_change_rx_flags)
		dev->netdev_ops->ndo_change_rx_flags(dev, flags);
}

int dev_set_promiscuity(net_device *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = __dev_set_promiscuity(dev, inc);
	if (err < 0)
		return err;
	if (dev->flags != old_flags)
		dev_set_rx_mode(dev);
	return err;
}

int dev_set_allmulti(net_device *dev, int inc)
{
	ASSERT_RTNL();
	unsigned int old_flags = dev->flags;
	dev->flags |= IFF_ALLMULTI;
	dev->allmulti += (unsigned)inc;
	if (dev->allmulti == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_ALLMULTI;
		} else {
			dev->allmulti -= (unsigned)inc;
			printk(KERN_WARNING "%s: allmulti touches roof, set allmulti failed, allmulti feature of device "
					    "might be broken.\n",
			       dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags ^ old_flags) {
		dev_change_rx_flags(dev, IFF_ALLMULTI);
		dev_set_rx_mode(dev);
	}
	return 0;
}

void __dev_set_rx_mode(net_device *dev) __requires(dev->addr_list_lock)
{
	const net_device_ops *ops = dev->netdev_ops;
	if (!(netdev_flags_hint(dev) & IFF_UP) || !netif_device_present(dev))
		return;
	if (ops->ndo_set_rx_mode) {
		ops->ndo_set_rx_mode(dev);
		return;
	}
	// No unicast filter: secondary addresses need promiscuous mode.
	if (dev->uc.count > 0 && !dev->uc_promisc) {
		(void)__dev_set_promiscuity(dev, 1);
		dev->uc_promisc = 1;
	} else if (dev->uc.count == 0 && dev->uc_promisc) {
		(void)__dev_set_promiscuity(dev, -1);
		dev->uc_promisc = 0;
	}
	if (ops->ndo_set_multicast_list)
		ops->ndo_set_multicast_list(dev);
}

void dev_set_rx_mode(net_device *dev)
{
	spin_lock_bh(&dev->addr_list_lock);
	__dev_set_rx_mode(dev);
	spin_unlock_bh(&dev->addr_list_lock);
}

} // extern "C"
