// The legacy ioctls: the socket-level bridge requests and the bridge
// interface's own requests with their command words.
#include "net/bridge/br_private.h"
#include "asm/page.h"
#include "net/net_namespace.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/time.h"
#include "vorix/uaccess.h"

namespace {

// The part of the interface request a bridge reads: the name, then the
// interface index or the data pointer.
struct br_ifreq {
	char name[IFNAMSIZ];
	union {
		int ifindex;
		void *data;
	};
};

inline u32 to_ticks(unsigned long j) { return (u32)br_jiffies_to_ticks(j); }

// Caller holds RTNL for the walk. Writes at most num indices and returns how many it wrote.
int get_bridge_ifindices(struct net *net, int *indices, int num)
{
	int i = 0;
	net_device *dev;
	for_each_netdev(net, dev) {
		if (i >= num)
			break;
		if (dev->priv_flags & IFF_EBRIDGE)
			indices[i++] = dev->ifindex;
	}
	return i;
}

// The port number is the position in the array. With ports 1 and 3, slots 0 and 2 keep the zero
// the caller put there; ports numbered num or above are left out.
void get_port_ifindices(bridge *br, int *ifindices, int num)
{
	bridge_port *p;
	list_for_each_entry(p, &br->ports, list)
		if (p->port_no < num)
			ifindices[p->port_no] = p->dev->ifindex;
}

int get_fdb_entries(bridge *br, void *userbuf, unsigned long maxnum, unsigned long offset)
{
	// One call returns at most a page of records. A reader with a larger table calls again with a
	// higher offset.
	if (maxnum > PAGE_SIZE / sizeof(__fdb_entry))
		maxnum = PAGE_SIZE / sizeof(__fdb_entry);
	void *buf = kcalloc(maxnum, sizeof(__fdb_entry), GFP_USER);
	if (!buf)
		return -ENOMEM;
	// The records go through a kernel buffer because br_fdb_fillbuf runs in an RCU read section,
	// where copy_to_user might sleep.
	int num = br_fdb_fillbuf(br, buf, maxnum, offset);
	if (num > 0 && copy_to_user(userbuf, buf, (unsigned long)num * sizeof(__fdb_entry)))
		num = -EFAULT;
	kfree(buf);
	return num;
}

// Caller holds RTNL, which br_add_if and br_del_if assert. The index is looked up in the bridge's
// own namespace.
int add_del_if(bridge *br, int ifindex, bool isadd)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	net_device *dev = dev_get_by_index(dev_net(br->dev), ifindex);
	if (!dev)
		return -EINVAL;
	int ret = isadd ? br_add_if(br, dev) : br_del_if(br, dev);
	// Drops the reference of the lookup; a port that was added holds one of its own.
	dev_put(dev);
	return ret;
}

// The request points to four words: the command, then up to three arguments whose meaning depends
// on it.
int old_dev_ioctl(net_device *dev, br_ifreq *rq)
{
	bridge *br = br_of(dev);
	unsigned long args[4];
	if (copy_from_user(args, rq->data, sizeof(args)))
		return -EFAULT;
	switch (args[0]) {
	case BRCTL_ADD_IF:
	case BRCTL_DEL_IF:
		return add_del_if(br, (int)args[1], args[0] == BRCTL_ADD_IF);
	case BRCTL_GET_BRIDGE_INFO: {
		__bridge_info b;
		// Clears the padding too, as the whole structure is copied to user space.
		memset(&b, 0, sizeof(b));
		// The lock makes the values belong to one moment. The copy to user space may sleep and so
		// waits until it is released.
		spin_lock_bh(&br->lock);
		memcpy(&b.designated_root, &br->designated_root, 8);
		memcpy(&b.bridge_id, &br->bridge_id, 8);
		b.root_path_cost = br->root_path_cost;
		b.max_age = to_ticks(br->max_age);
		b.hello_time = to_ticks(br->hello_time);
		b.forward_delay = to_ticks(br->forward_delay);
		b.bridge_max_age = to_ticks(br->cfg_max_age);
		b.bridge_hello_time = to_ticks(br->cfg_hello_time);
		b.bridge_forward_delay = to_ticks(br->cfg_forward_delay);
		b.topology_change = br->topology_change;
		b.topology_change_detected = br->topology_change_detected;
		b.root_port = (u8)br->root_port;
		b.stp_enabled = br->stp_mode != BR_NO_STP;
		b.ageing_time = to_ticks(br->ageing_time);
		b.hello_timer_value = (u32)br_timer_value(&br->hello_timer);
		b.tcn_timer_value = (u32)br_timer_value(&br->tcn_timer);
		b.topology_change_timer_value = (u32)br_timer_value(&br->topology_change_timer);
		b.gc_timer_value = (u32)br_timer_value(&br->gc_timer);
		spin_unlock_bh(&br->lock);
		return copy_to_user((void *)args[1], &b, sizeof(b)) ? -EFAULT : 0;
	}
	case BRCTL_GET_PORT_LIST: {
		long num = (long)args[2];
		if (num < 0)
			return -EINVAL;
		// Zero asks for the default of 256 slots.
		if (num == 0)
			num = 256;
		if (num > BR_MAX_PORTS)
			num = BR_MAX_PORTS;
		int *indices = (int *)kcalloc((size_t)num, sizeof(int), GFP_KERNEL);
		if (!indices)
			return -ENOMEM;
		get_port_ifindices(br, indices, (int)num);
		// The result is the number of slots copied, not the number of ports.
		int ret = (int)num;
		if (copy_to_user((void *)args[1], indices, (unsigned long)num * sizeof(int)))
			ret = -EFAULT;
		kfree(indices);
		return ret;
	}
	case BRCTL_SET_BRIDGE_FORWARD_DELAY:
	case BRCTL_SET_BRIDGE_HELLO_TIME:
	case BRCTL_SET_BRIDGE_MAX_AGE: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		unsigned long t = br_ticks_to_jiffies(args[1]);
		// A hello time below one second is refused; the other two values are not checked here.
		if (args[0] == BRCTL_SET_BRIDGE_HELLO_TIME && t < HZ)
			return -EINVAL;
		spin_lock_bh(&br->lock);
		// When another bridge is the root, its values are in force and only the cfg_ value
		// changes. Setting a forward delay of 20 s then leaves forward_delay as it was.
		bool root = br_is_root_bridge(br);
		if (args[0] == BRCTL_SET_BRIDGE_FORWARD_DELAY) {
			br->cfg_forward_delay = t;
			if (root)
				br->forward_delay = t;
		} else if (args[0] == BRCTL_SET_BRIDGE_HELLO_TIME) {
			br->cfg_hello_time = t;
			if (root)
				br->hello_time = t;
		} else {
			br->cfg_max_age = t;
			if (root)
				br->max_age = t;
		}
		spin_unlock_bh(&br->lock);
		return 0;
	}
	case BRCTL_SET_AGEING_TIME:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		spin_lock_bh(&br->lock);
		br->ageing_time = br_ticks_to_jiffies(args[1]);
		spin_unlock_bh(&br->lock);
		return 0;
	case BRCTL_GET_PORT_INFO: {
		__port_info p;
		memset(&p, 0, sizeof(p));
		spin_lock_bh(&br->lock);
		// The range is tested on the full word before the cast, which would turn 65537 into port
		// 1. The lock keeps the port in the list while it is read.
		bridge_port *pt = args[1] < BR_MAX_PORTS ? br_get_port(br, (u16)args[1]) : nullptr;
		if (!pt) {
			spin_unlock_bh(&br->lock);
			return -EINVAL;
		}
		br_port_lock_held(br, pt);
		memcpy(&p.designated_root, &pt->designated_root, 8);
		memcpy(&p.designated_bridge, &pt->designated_bridge, 8);
		p.port_id = pt->port_id;
		p.designated_port = pt->designated_port;
		p.path_cost = pt->path_cost;
		p.designated_cost = pt->designated_cost;
		p.state = pt->state;
		p.top_change_ack = pt->change_ack;
		p.config_pending = pt->config_pending;
		p.message_age_timer_value = (u32)br_timer_value(&pt->message_age_timer);
		p.forward_delay_timer_value = (u32)br_timer_value(&pt->forward_delay_timer);
		p.hold_timer_value = (u32)br_timer_value(&pt->hold_timer);
		spin_unlock_bh(&br->lock);
		return copy_to_user((void *)args[2], &p, sizeof(p)) ? -EFAULT : 0;
	}
	case BRCTL_SET_BRIDGE_STP_STATE:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		br_stp_set_enabled(br, args[1]);
		return 0;
	case BRCTL_SET_BRIDGE_PRIORITY:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		spin_lock_bh(&br->lock);
		br_stp_set_bridge_priority(br, (u16)args[1]);
		spin_unlock_bh(&br->lock);
		return 0;
	case BRCTL_SET_PORT_PRIORITY: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		// The priority shares 16 bits with the port number, so it has 16 - BR_PORT_BITS of them.
		// The test comes before the cast to eight bits, which could make a large value look valid.
		if (args[2] >= (1 << (16 - BR_PORT_BITS)))
			return -ERANGE;
		int ret = 0;
		spin_lock_bh(&br->lock);
		bridge_port *p = args[1] < BR_MAX_PORTS ? br_get_port(br, (u16)args[1]) : nullptr;
		if (!p)
			ret = -EINVAL;
		else {
			br_port_lock_held(br, p);
			br_stp_set_port_priority(p, (u8)args[2]);
		}
		spin_unlock_bh(&br->lock);
		return ret;
	}
	case BRCTL_SET_PATH_COST: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		int ret = 0;
		// Held from the lookup to the change, since del_nbp needs the same lock to unlink the
		// port.
		spin_lock_bh(&br->lock);
		bridge_port *p = args[1] < BR_MAX_PORTS ? br_get_port(br, (u16)args[1]) : nullptr;
		if (!p)
			ret = -EINVAL;
		else {
			br_port_lock_held(br, p);
			br_stp_set_path_cost(p, (u32)args[2]);
		}
		spin_unlock_bh(&br->lock);
		return ret;
	}
	case BRCTL_GET_FDB_ENTRIES:
		return get_fdb_entries(br, (void *)args[1], args[2], args[3]);
	}
	return -EOPNOTSUPP;
}

// Requests that name no bridge device: three words, the command first. The version is handed back
// as the return value itself.
int old_deviceless(struct net *net, void *uarg)
{
	unsigned long args[3];
	if (copy_from_user(args, uarg, sizeof(args)))
		return -EFAULT;
	switch (args[0]) {
	case BRCTL_GET_VERSION:
		return BRCTL_VERSION;
	case BRCTL_GET_BRIDGES: {
		// Bounds the allocation that follows, as the count comes straight from the caller.
		if (args[2] >= 2048)
			return -ENOMEM;
		// A count of zero still gets one slot, so that a null result can only mean a failed
		// allocation.
		int *indices = (int *)kcalloc(args[2] ? args[2] : 1, sizeof(int), GFP_KERNEL);
		if (!indices)
			return -ENOMEM;
		rtnl_lock();
		int ret = get_bridge_ifindices(net, indices, (int)args[2]);
		// Released before the copy, so a page fault in user memory does not hold up other network
		// configuration.
		rtnl_unlock();
		if (copy_to_user((void *)args[1], indices, (unsigned long)ret * sizeof(int)))
			ret = -EFAULT;
		kfree(indices);
		return ret;
	}
	case BRCTL_ADD_BRIDGE:
	case BRCTL_DEL_BRIDGE: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		char buf[IFNAMSIZ];
		if (copy_from_user(buf, (void *)args[1], IFNAMSIZ))
			return -EFAULT;
		// The name may arrive without an end, so the last byte is forced to zero; 15 characters
		// are left for the name.
		buf[IFNAMSIZ - 1] = 0;
		return args[0] == BRCTL_ADD_BRIDGE ? br_add_bridge(net, buf) : br_del_bridge(net, buf);
	}
	}
	return -EOPNOTSUPP;
}

} // namespace

extern "C" {

// SIOCDEVPRIVATE reads the union as a pointer to the argument words, the two newer requests read
// it as an interface index.
int br_dev_ioctl(net_device *dev, void *ifr, int cmd)
{
	auto *rq = (br_ifreq *)ifr;
	switch (cmd) {
	case SIOCDEVPRIVATE:
		return old_dev_ioctl(dev, rq);
	case SIOCBRADDIF:
	case SIOCBRDELIF:
		return add_del_if(br_of(dev), rq->ifindex, cmd == SIOCBRADDIF);
	}
	return -EOPNOTSUPP;
}

// Runs without RTNL, which br_add_bridge and br_del_bridge take themselves.
int br_ioctl_deviceless_stub(struct net *net, unsigned int cmd, void *uarg)
{
	switch (cmd) {
	case SIOCGIFBR:
	// Both old requests share one path: the first argument word, not cmd, selects the operation.
	case SIOCSIFBR:
		return old_deviceless(net, uarg);
	case SIOCBRADDBR:
	case SIOCBRDELBR: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		char buf[IFNAMSIZ];
		// Here uarg points at the name itself, not at argument words.
		if (copy_from_user(buf, uarg, IFNAMSIZ))
			return -EFAULT;
		buf[IFNAMSIZ - 1] = 0;
		return cmd == SIOCBRADDBR ? br_add_bridge(net, buf) : br_del_bridge(net, buf);
	}
	}
	return -EOPNOTSUPP;
}

} // extern "C"
