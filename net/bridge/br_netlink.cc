// Routing-netlink link messages of the bridge family: port state reports,
// the dump of every port and the state change a user-space spanning-tree
// program asks for.
#include "net/bridge/br_private.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/netlink.h"
#include "vorix/rtnetlink.h"

#ifndef EPFNOSUPPORT
// Builds and reads the bridge family's link messages. One fill routine serves both the dump, which
// walks the namespace's devices, and the single notifications sent to the link group, so both
// share one layout. In the other direction a set request passes a chain of checks and then writes
// the port's state under the bridge lock. The dump and set handlers expect the RTNL to be held and
// take effect once registered for the family.
#define EPFNOSUPPORT 96
#endif

namespace {

size_t br_nlmsg_size()
{
	// An upper bound for what br_fill_ifinfo writes: the three u32 values are master, MTU and
	// link, the two single bytes the operational and port states. An attribute added there needs
	// its room added here, or notifications start failing with -EMSGSIZE.
	return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(4) * 3 + nla_total_size(1) * 2;
}

int br_fill_ifinfo(sk_buff *skb, const bridge_port *port, u32 pid, u32 seq, int event, unsigned int flags)
{
	const bridge *br = port->br;
	const net_device *dev = port->dev;
	u8 operstate = netif_running(dev) ? netdev_operstate(dev) : (u8)IF_OPER_DOWN;
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *hdr = (ifinfomsg *)nlmsg_data(nlh);
	hdr->ifi_family = AF_BRIDGE;
	hdr->__ifi_pad = 0;
	hdr->ifi_type = netdev_type_hint(dev);
	hdr->ifi_index = dev->ifindex;
	hdr->ifi_flags = dev_get_flags(dev);
	hdr->ifi_change = 0;
	if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MASTER, (u32)br->dev->ifindex) ||
	    nla_put_u32(skb, IFLA_MTU, netdev_mtu_hint(dev)) || nla_put_u8(skb, IFLA_OPERSTATE, operstate))
		goto fail;
	if (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, netdev_dev_addr_hint(dev)))
		goto fail;
	if (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink))
		goto fail;
	// Messages for other events, such as a removal, leave the port state out.
	if (event == RTM_NEWLINK && nla_put_u8(skb, IFLA_BR_PORT_STATE, br_port_state_hint(port)))
		goto fail;
	return nlmsg_end(skb, nlh);
fail:
	// Cancelling trims only the half-written message, so the complete ones a dump has already put
	// in this buffer survive.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int br_dump_ifinfo(sk_buff *skb, netlink_callback *cb)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	int idx = 0;
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(net, dev) {
		// idx counts every device, port or not, so it is a position in the walk. If the device at
		// index 3 does not fit, the break leaves idx at 3, and the next call skips 0 to 2 and
		// tries it again.
		if (dev->br_port && idx >= cb->args[0] &&
		    br_fill_ifinfo(skb, dev->br_port, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWLINK,
				   NLM_F_MULTI) < 0)
			break;
		++idx;
	}
	read_unlock(&dev_base_lock);
	cb->args[0] = idx;
	return (int)skb->len;
}

int br_rtm_setlink(sk_buff *skb, nlmsghdr *nlh, void *)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	if (nlmsg_len(nlh) < (int)sizeof(ifinfomsg))
		return -EINVAL;
	auto *ifm = (ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_family != AF_BRIDGE)
		return -EPFNOSUPPORT;
	nla_header *protinfo = nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)),
					IFLA_BR_PORT_STATE);
	if (!protinfo || nla_len(protinfo) < 1)
		return -EINVAL;
	u8 new_state = nla_get_u8(protinfo);
	if (new_state > BR_STATE_BLOCKING)
		return -EINVAL;
	net_device *dev = __dev_get_by_index(net, ifm->ifi_index);
	if (!dev)
		return -ENODEV;
	bridge_port *p = dev->br_port;
	if (!p)
		return -EINVAL;
	// The kernel's own spanning tree owns the states in this mode, and a write from outside would
	// contradict its decisions.
	if (p->br->stp_mode == BR_KERNEL_STP)
		return -EBUSY;
	// Without a carrier only the disabled state is accepted, and a stopped device refuses even
	// that.
	if (!netif_running(dev) || (!netif_carrier_ok(dev) && new_state != BR_STATE_DISABLED))
		return -ENETDOWN;
	spin_lock_bh(&p->br->lock);
	p->state = new_state;
	br_log_state(p);
	spin_unlock_bh(&p->br->lock);
	return 0;
}

} // namespace

extern "C" {

void br_ifinfo_notify(int event, bridge_port *port)
{
	struct net *net = dev_net(port->dev);
	// Stands if the allocation fails, so that the listeners' sockets get an error for the report
	// they missed.
	int err = -ENOBUFS;
	sk_buff *skb = nlmsg_new(br_nlmsg_size(), GFP_ATOMIC);
	if (skb) {
		err = br_fill_ifinfo(skb, port, 0, 0, event, 0);
		if (err < 0) {
			(void)WARN_ON_AT(err == -EMSGSIZE, "net/bridge/br_netlink.cc", __LINE__);
			kfree_skb(skb);
		} else {
			rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
			return;
		}
	}
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

int br_netlink_init(void)
{
	if (__rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, br_dump_ifinfo))
		return -ENOBUFS;
	// Only the first registration allocates the family's table.
	(void)__rtnl_register(AF_BRIDGE, RTM_SETLINK, br_rtm_setlink, nullptr);
	return 0;
}

void br_netlink_fini(void) { rtnl_unregister_all(AF_BRIDGE); }

} // extern "C"
