// Creating and deleting bridges, adding and removing their ports, and
// what follows from changes of a port interface.
#include "net/bridge/br_private.h"
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysfs.h"

#ifndef EXFULL
#define EXFULL 54
#endif

namespace {

const device_type br_type = {.name = "bridge"};

// May call into the driver, so callers run it before they take the bridge lock.
u32 port_cost(net_device *dev)
{
	if (dev->ethtool_ops && dev->ethtool_ops->get_settings) {
		ethtool_cmd ecmd = {};
		ecmd.cmd = 0x00000001; // get settings
		if (!dev->ethtool_ops->get_settings(dev, &ecmd)) {
			// Other speeds fall through to the name tests: a 2500 Mbit/s port usually ends up with
			// 100, the same as one of 10 Mbit/s.
			switch (ecmd.speed) {
			case 10:
				return 100;
			case 100:
				return 19;
			case 1000:
				return 4;
			case 10000:
				return 2;
			}
		}
	}
	if (!strncmp(dev->name, "lec", 3))
		return 7;
	if (!strncmp(dev->name, "plip", 4))
		return 2500;
	return 100;
}

// Runs after a grace period, when no receive path or list walk can still hold the port. It drops
// the device reference taken in new_nbp and the port's own kobject reference.
void destroy_nbp_rcu(rcu_head *head)
{
	bridge_port *p = container_of(head, bridge_port, rcu);
	net_device *dev = p->dev;
	p->br = nullptr;
	p->dev = nullptr;
	dev_put(dev);
	kobject_put(&p->kobj);
}

// Takes a port apart in the reverse of its use: first it stops passing frames, then its timers and
// table entries go, then it leaves the list and the device, and the memory follows after a grace
// period. Caller holds RTNL.
void del_nbp(bridge_port *p) __requires(rtnl_mutex)
{
	bridge *br = p->br;
	net_device *dev = p->dev;
	sysfs_remove_link(br->port_kobj, p->sysfs_name);
	(void)dev_set_promiscuity(dev, -1);
	spin_lock_bh(&br->lock);
	br_port_lock_held(br, p);
	br_stp_disable_port(p);
	// The lock is released before the timers are deleted: del_timer_sync waits for a running
	// handler, and one that was itself waiting for this lock would never end.
	spin_unlock_bh(&br->lock);
	// Disabled, the port's timers do not re-arm; none may run once it is freed.
	del_timer_sync(&p->message_age_timer);
	del_timer_sync(&p->forward_delay_timer);
	del_timer_sync(&p->hold_timer);
	// Sent while the port still has its bridge and device, which destroy_nbp_rcu clears.
	br_ifinfo_notify(RTM_DELLINK, p);
	// The port is already disabled, so br_fdb_update cannot learn a new address onto it after this
	// sweep.
	br_fdb_delete_by_port(br, p, 1);
	// The spanning-tree timers walk the list under the bridge lock.
	spin_lock_bh(&br->lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(&br->lock);
	// New frames no longer find the port. Those that found it earlier may use it until the grace
	// period ends.
	rcu_assign_pointer(dev->br_port, nullptr);
	(void)kobject_uevent(&p->kobj, KOBJ_REMOVE);
	kobject_del(&p->kobj);
	call_rcu(&p->rcu, destroy_nbp_rcu);
}

// With a null head the device is unregistered at once; otherwise it is queued on the caller's
// list. The bridge lies in the device's private area and must not be used after that.
void del_br(bridge *br, list_head *head) __requires(rtnl_mutex)
{
	bridge_port *p, *n;
	// The safe form of the walk is needed because del_nbp unlinks the port it is given.
	list_for_each_entry_safe(p, n, &br->ports, list)
		del_nbp(p);
	del_timer_sync(&br->gc_timer);
	br_sysfs_delbr(br->dev);
	unregister_netdevice_queue(br->dev, head);
}

// Returns the lowest free port number. With 1, 2 and 4 in use it returns 3, so the number of a
// removed port is used again.
int find_portno(bridge *br)
{
	unsigned long *inuse = (unsigned long *)kzalloc(BR_MAX_PORTS / 8, GFP_KERNEL);
	if (!inuse)
		return -ENOMEM;
	// Number 0 is never given out: a root_port of 0 stands for no root port.
	set_bit(0, inuse);
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list)
		set_bit(p->port_no, inuse);
	int index = BR_MAX_PORTS;
	for (int i = 0; i < BR_MAX_PORTS; i++) {
		if (!test_bit(i, inuse)) {
			index = i;
			break;
		}
	}
	kfree(inuse);
	return index >= BR_MAX_PORTS ? -EXFULL : index;
}

// Returns an error pointer, not null, on failure. RTNL, held by the caller, keeps the chosen
// number free until br_add_if links the port into the list.
bridge_port *new_nbp(bridge *br, net_device *dev)
{
	int index = find_portno(br);
	if (index < 0)
		return (bridge_port *)ERR_PTR(index);
	auto *p = (bridge_port *)kzalloc(sizeof(bridge_port), GFP_KERNEL);
	if (!p)
		return (bridge_port *)ERR_PTR(-ENOMEM);
	p->br = br;
	// This reference is dropped by destroy_nbp_rcu, or by br_add_if when it fails.
	dev_hold(dev);
	p->dev = dev;
	p->port_no = (u16)index;
	u32 cost = port_cost(dev);
	spin_lock_bh(&br->lock);
	br_port_lock_held(br, p);
	p->path_cost = cost;
	// The middle of the range that BRCTL_SET_PORT_PRIORITY accepts, which leaves room to go lower
	// or higher.
	p->priority = 0x8000 >> BR_PORT_BITS;
	p->flags = 0;
	br_init_port(p);
	// A new port passes no frames until br_stp_enable_port is called for it.
	p->state = BR_STATE_DISABLED;
	spin_unlock_bh(&br->lock);
	br_stp_port_timer_init(p);
	return p;
}

net_device *new_bridge_dev(struct net *net, const char *name)
{
	// The bridge is the private area of its device, so both are allocated and freed together.
	net_device *dev = alloc_netdev(sizeof(bridge), name, br_dev_setup);
	if (!dev)
		return nullptr;
	dev_net_unpublished(dev) = net;
	bridge *br = br_of(dev);
	br->dev = dev;
	spin_lock_init(&br->lock);
	INIT_LIST_HEAD(&br->ports);
	spin_lock_init(&br->hash_lock);
	br->feature_limit = netdev_features_unpublished(dev);
	br->stp_mode = BR_NO_STP;
	spin_lock_bh(&br->lock);
	// The two bytes form the priority 0x8000, or 32768.
	br->bridge_id.prio[0] = 0x80;
	br->bridge_id.prio[1] = 0x00;
	memcpy(br->group_addr, br_group_address, ETH_ALEN);
	// A new bridge takes itself for the root, with no cost and no root port.
	br->designated_root = br->bridge_id;
	br->root_path_cost = 0;
	br->root_port = 0;
	// The cfg_ values are the bridge's own settings; the others are those in force, which follow
	// another bridge while that one is the root.
	br->max_age = br->cfg_max_age = 20 * HZ;
	br->hello_time = br->cfg_hello_time = 2 * HZ;
	br->forward_delay = br->cfg_forward_delay = 15 * HZ;
	br->topology_change = 0;
	br->topology_change_detected = 0;
	br->ageing_time = 300 * HZ;
	spin_unlock_bh(&br->lock);
	br_stp_timer_init(br);
	return dev;
}

// Called for every device. Those that are not bridge ports are left at once.
int br_device_event(notifier_block *, unsigned long event, void *ptr)
{
	ASSERT_RTNL();
	auto *dev = (net_device *)ptr;
	bridge_port *p = dev->br_port;
	if (!p)
		return NOTIFY_DONE;
	bridge *br = p->br;
	switch (event) {
	case NETDEV_CHANGEMTU:
		(void)dev_set_mtu(br->dev, br_min_mtu(br));
		break;
	case NETDEV_CHANGEADDR:
		// The bridge lock is the outer one: br_fdb_changeaddr takes hash_lock inside it.
		spin_lock_bh(&br->lock);
		br_fdb_changeaddr(p, dev->dev_addr);
		br_stp_recalculate_bridge_id(br);
		spin_unlock_bh(&br->lock);
		break;
	case NETDEV_CHANGE:
		br_port_carrier_check(p);
		break;
	case NETDEV_CHANGENAME:
		(void)br_sysfs_renameif(p);
		break;
	case NETDEV_FEAT_CHANGE:
		spin_lock_bh(&br->lock);
		// For a bridge that is down, br_dev_open does this later.
		if (netif_running(br->dev))
			br_features_recompute(br);
		spin_unlock_bh(&br->lock);
		break;
	case NETDEV_DOWN:
		spin_lock_bh(&br->lock);
		br_port_lock_held(br, p);
		if (br->dev->flags & IFF_UP)
			br_stp_disable_port(p);
		spin_unlock_bh(&br->lock);
		break;
	case NETDEV_UP:
		// An interface without carrier stays disabled; br_port_carrier_check enables it when the
		// link comes up.
		if (netif_carrier_ok(dev) && (br->dev->flags & IFF_UP)) {
			spin_lock_bh(&br->lock);
			br_port_lock_held(br, p);
			br_stp_enable_port(p);
			spin_unlock_bh(&br->lock);
		}
		break;
	case NETDEV_UNREGISTER:
		(void)br_del_if(br, dev);
		// Must not fall to the notification below: br_del_if has given up the port, and it has
		// already announced the removal.
		return NOTIFY_DONE;
	}
	if (event == NETDEV_UP || event == NETDEV_DOWN || event == NETDEV_CHANGE || event == NETDEV_CHANGEADDR)
		br_ifinfo_notify(RTM_NEWLINK, p);
	return NOTIFY_DONE;
}

} // namespace

extern "C" {

notifier_block br_device_notifier = {.notifier_call = br_device_event, .next = nullptr, .priority = 0};

int br_min_mtu(const bridge *br)
{
	ASSERT_RTNL();
	if (list_empty(&br->ports))
		return ETH_DATA_LEN;
	// Zero stands for no port seen yet. Ports at 9000, 1500 and 4000 give 1500.
	int mtu = 0;
	const bridge_port *p;
	list_for_each_entry(p, &br->ports, list)
		if (!mtu || (int)p->dev->mtu < mtu)
			mtu = (int)p->dev->mtu;
	return mtu;
}

void br_features_recompute(bridge *br) __requires(rtnl_mutex)
{
	unsigned long features = br->feature_limit;
	if (!list_empty(&br->ports)) {
		// These features are cleared first, so that they come back only through a port that has
		// them.
		features &= ~(unsigned long)NETIF_F_ONE_FOR_ALL;
		bridge_port *p;
		list_for_each_entry(p, &br->ports, list)
			features = netdev_increment_features(features, p->dev->features, br->feature_limit);
		// The fold keeps only what a port offers too; that a bridge stays
		// in its namespace is its own nature, whatever its ports are.
		features |= br->feature_limit & NETIF_F_NETNS_LOCAL;
	}
	// Takes out combinations that cannot work, such as TSO without scatter-gather.
	br->dev->features = netdev_fix_features(features, nullptr);
}

void br_port_carrier_check(bridge_port *p)
{
	net_device *dev = p->dev;
	bridge *br = p->br;
	// The cost is worked out again because a new link may have come up at another speed.
	if (netif_carrier_ok(dev)) {
		u32 cost = port_cost(dev);
		spin_lock_bh(&br->lock);
		br_port_lock_held(br, p);
		p->path_cost = cost;
		spin_unlock_bh(&br->lock);
	}
	if (!netif_running(br->dev))
		return;
	spin_lock_bh(&br->lock);
	br_port_lock_held(br, p);
	// The state is compared as well as the carrier, so a repeated event changes nothing.
	if (netif_carrier_ok(dev)) {
		if (p->state == BR_STATE_DISABLED)
			br_stp_enable_port(p);
	} else if (p->state != BR_STATE_DISABLED) {
		br_stp_disable_port(p);
	}
	spin_unlock_bh(&br->lock);
}

int br_add_bridge(struct net *net, const char *name)
{
	net_device *dev = new_bridge_dev(net, name);
	if (!dev)
		return -ENOMEM;
	rtnl_lock();
	int ret = 0;
	// A name such as br%d is a pattern: the first free number is filled in, giving br0 on a system
	// without one.
	if (strchr(dev->name, '%')) {
		ret = dev_alloc_name(dev, dev->name);
		if (ret < 0) {
			rtnl_unlock();
			free_netdev(dev);
			return ret;
		}
	}
	dev->dev.type = &br_type;
	ret = register_netdevice(dev);
	if (ret) {
		rtnl_unlock();
		free_netdev(dev);
		return ret;
	}
	// The device is registered by now, so a failure here goes through unregistering, and the
	// destructor frees it. A direct free_netdev would free it twice.
	ret = br_sysfs_addbr(dev);
	if (ret)
		unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
	return ret;
}

// RTNL is held from the lookup to the deletion, so the device cannot vanish or be brought up after
// the tests. A running bridge is refused with -EBUSY.
int br_del_bridge(struct net *net, const char *name)
{
	int ret = 0;
	rtnl_lock();
	net_device *dev = __dev_get_by_name(net, name);
	if (!dev)
		ret = -ENXIO;
	else if (!(dev->priv_flags & IFF_EBRIDGE))
		ret = -EPERM;
	else if (dev->flags & IFF_UP)
		ret = -EBUSY;
	else
		del_br(br_of(dev), nullptr);
	rtnl_unlock();
	return ret;
}

int br_add_if(bridge *br, net_device *dev)
{
	ASSERT_RTNL();
	if ((dev->flags & IFF_LOOPBACK) || dev->type != ARPHRD_ETHER || dev->addr_len != ETH_ALEN)
		return -EINVAL;
	// A bridge as a port of a bridge could send frames round in a circle.
	if (dev->netdev_ops && dev->netdev_ops->ndo_start_xmit == br_dev_xmit)
		return -ELOOP;
	if (dev->br_port)
		return -EBUSY;
	bridge_port *p = new_nbp(br, dev);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	// A port must also receive frames addressed to stations behind other ports.
	int err = dev_set_promiscuity(dev, 1);
	if (err) {
		dev_put(dev);
		// The kobject is not initialised yet, so the port is freed directly. From the next step
		// on, kobject_put has to do it.
		kfree(p);
		return err;
	}
	err = kobject_init_and_add(&p->kobj, &brport_ktype, &dev->dev.kobj, "%s", "brport");
	if (err)
		goto err1;
	err = br_fdb_insert(br, p, dev->dev_addr);
	if (err)
		goto err2;
	err = br_sysfs_addif(p);
	if (err)
		goto err2;

	// From here the receive path finds the port, but br_handle_frame drops its frames while the
	// state is disabled.
	rcu_assign_pointer(dev->br_port, p);
	// Merged frames cannot be forwarded; __br_forward would drop them.
	dev_disable_lro(dev);
	spin_lock_bh(&br->lock);
	list_add_tail_rcu(&p->list, &br->ports);
	br_port_lock_held(br, p);
	br_stp_recalculate_bridge_id(br);
	br_features_recompute(br);
	// Interface, carrier and bridge must all be up. If one is missing, a later event or the
	// opening of the bridge enables the port.
	if ((dev->flags & IFF_UP) && netif_carrier_ok(dev) && (br->dev->flags & IFF_UP))
		br_stp_enable_port(p);
	spin_unlock_bh(&br->lock);

	br_ifinfo_notify(RTM_NEWLINK, p);
	(void)dev_set_mtu(br->dev, br_min_mtu(br));
	(void)kobject_uevent(&p->kobj, KOBJ_ADD);
	return 0;
err2:
	br_fdb_delete_by_port(br, p, 1);
err1:
	// The kobject's release frees the port.
	(void)dev_set_promiscuity(dev, -1);
	dev_put(dev);
	kobject_put(&p->kobj);
	return err;
}

int br_del_if(bridge *br, net_device *dev)
{
	ASSERT_RTNL();
	bridge_port *p = dev->br_port;
	if (!p || p->br != br)
		return -EINVAL;
	del_nbp(p);
	// Done after the port has left the list, so that its address and features no longer count.
	spin_lock_bh(&br->lock);
	br_stp_recalculate_bridge_id(br);
	br_features_recompute(br);
	spin_unlock_bh(&br->lock);
	return 0;
}

void br_net_exit(struct net *net)
{
	rtnl_lock();
restart:
	net_device *dev;
	for_each_netdev(net, dev) {
		if (dev->priv_flags & IFF_EBRIDGE) {
			del_br(br_of(dev), nullptr);
			// del_br takes devices off the list being walked, so the walk starts again. Each round
			// removes a bridge, so it ends.
			goto restart;
		}
	}
	rtnl_unlock();
}

} // extern "C"
