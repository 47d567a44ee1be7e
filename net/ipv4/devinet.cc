// IPv4 addresses of network devices: the in_device of each device, its
// address list with primaries and secondaries, the address messages and
// ioctls, and the address queries of routing and ARP.
#include "net/arp.h"
#include "net/ip_fib.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/igmp.h"
#include "vorix/gfp.h"
#include "vorix/in.h"
#include "vorix/inetdevice.h"
#include "vorix/kmod.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/rcupdate.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Settings 1..24 in order: accept/secure/send redirects and shared media on,
// and in "default" accept_source_route too.
ipv4_devconf ipv4_devconf_all = {
	.sysctl = nullptr,
	.data = {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
	.state = {},
};

ipv4_devconf ipv4_devconf_dflt = {
	.sysctl = nullptr,
	.data = {0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
	.state = {},
};

// A blocking chain, so callbacks may sleep. inet_notify runs it from the insert and delete paths,
// which both require the RTNL.
static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// IFA_ADDRESS, IFA_LOCAL and IFA_BROADCAST are 32-bit, IFA_LABEL a string.
static const nla_rule ifa_ipv4_policy[IFA_MAX + 1] = {
	{}, {PT_U32, 0}, {PT_U32, 0}, {PT_STRING, IFNAMSIZ - 1}, {PT_U32, 0},
};

static void rtmsg_ifa(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 pid);

int register_inetaddr_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

// The memory is zeroed, so ifa_dev stays null until an owner is set, and inet_rcu_free_ifa relies
// on that. May sleep.
static in_ifaddr *inet_alloc_ifa(void) { return (in_ifaddr *)kzalloc(sizeof(in_ifaddr), GFP_KERNEL); }

// Runs after the grace period, when no reader can still be on this address. The reference on the
// in_device is dropped only here, so readers can follow ifa_dev until then.
static void inet_rcu_free_ifa(rcu_head *head)
{
	in_ifaddr *ifa = container_of(head, in_ifaddr, rcu_head);
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

static void inet_free_ifa(in_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

// Runs when the last reference is gone. Leftover addresses or groups are only reported. The device
// reference from inetdev_init is returned, and the memory is freed only if inetdev_destroy has set
// dead.
void in_dev_finish_destroy(in_device *idev)
{
	net_device *dev = idev->dev;
	if (idev->ifa_list)
		printk("<4>in_dev_finish_destroy: addresses left\n");
	if (in_dev_mc_list_rtnl(idev))
		printk("<4>in_dev_finish_destroy: groups left\n");
	dev_put(dev);
	if (!idev->dead)
		printk("Freeing alive in_device %p\n", idev);
	else
		kfree(idev);
}

static void in_dev_rcu_put(rcu_head *head) { in_dev_put(container_of(head, in_device, rcu_head)); }

int devinet_sysctl_register(in_device *idev);
void devinet_sysctl_unregister(in_device *idev);

// Gives a device its IPv4 state and publishes it in ip_ptr. The caller holds the RTNL. Returns
// null when memory runs out, with nothing left behind.
in_device *inetdev_init(net_device *dev)
{
	ASSERT_RTNL();
	auto *in_dev = (in_device *)kzalloc(sizeof(in_device), GFP_KERNEL);
	if (!in_dev)
		return nullptr;
	memcpy(&in_dev->cnf, dev_net(dev)->ipv4.devconf_dflt, sizeof(in_dev->cnf));
	// The copy brought along the sysctl pointer of the default block, which belongs to that block;
	// this device registers its own below.
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		kfree(in_dev);
		return nullptr;
	}
	// Packets merged by large receive offload must not be forwarded, so it is turned off when
	// forwarding is already on by default.
	if (IPV4_DEVCONF(in_dev->cnf, FORWARDING))
		dev_disable_lro(dev);
	dev_hold(dev);
	atomic_set(&in_dev->refcnt, 1);
	(void)devinet_sysctl_register(in_dev);
	ip_mc_init_dev(in_dev);
	// Published only once the fields are filled in, because RCU readers may follow ip_ptr at once.
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	if (dev->flags & IFF_UP)
		ip_mc_up(in_dev);
	return in_dev;
}

// Takes the IPv4 state off a device; the caller holds the RTNL. Groups and addresses go first,
// while the in_device can still be reached, then ip_ptr, the settings and the ARP entries.
static void inetdev_destroy(in_device *in_dev)
{
	ASSERT_RTNL();
	net_device *dev = in_dev->dev;
	// Without this mark in_dev_finish_destroy would report a live in_device and not free it.
	in_dev->dead = 1;
	ip_mc_destroy_dev(in_dev);
	in_ifaddr *ifa;
	while ((ifa = in_dev->ifa_list) != nullptr) {
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 0, nullptr, 0);
		inet_free_ifa(ifa);
	}
	dev->ip_ptr = nullptr;
	devinet_sysctl_unregister(in_dev);
	neigh_parms_release(&arp_tbl, in_dev->arp_parms);
	arp_ifdown(dev);
	// Drops the reference set by inetdev_init, but only after a grace period, as readers may have
	// fetched ip_ptr just before it was cleared. Addresses still waiting to be freed hold their
	// own references.
	call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

int inet_addr_onlink(in_device *in_dev, u32 a, u32 b)
{
	rcu_read_lock();
	for_primary_ifa(in_dev) {
		if (inet_ifa_match(a, ifa)) {
			if (!b || inet_ifa_match(b, ifa)) {
				rcu_read_unlock();
				return 1;
			}
		}
	}
	endfor_ifa(in_dev);
	rcu_read_unlock();
	return 0;
}

static void inet_notify(unsigned long event, in_ifaddr *ifa)
{
	blocking_notifier_call_chain(&inetaddr_chain, event, ifa);
}

// Unlinks the address at *ifap and announces it; the caller holds the RTNL. When a primary goes,
// its secondaries are deleted too or, with promotion on, the first one takes its place. With
// destroy at 0 the caller keeps the address, to change and insert it again or to free it.
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy, nlmsghdr *nlh, u32 pid)
{
	in_ifaddr *promote = nullptr;
	in_ifaddr *ifa, *ifa1 = *ifap;
	in_ifaddr *last_prim = in_dev->ifa_list;
	in_ifaddr *prev_prom = nullptr;
	int do_promote = IN_DEV_PROMOTE_SECONDARIES(in_dev);

	ASSERT_RTNL();
	// A primary takes its secondaries with it, or hands over to the first.
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		in_ifaddr **ifap1 = &ifa1->ifa_next;
		while ((ifa = *ifap1) != nullptr) {
			// Remembers the last later primary whose scope value is at least that of the removed
			// one. A promoted address goes behind it, so that primaries stay in front of
			// secondaries.
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = ifa;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    !inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			// Without promotion the secondary is unlinked in place. ifap1 stays where it is,
			// because it now points at the next entry.
			if (!do_promote) {
				*ifap1 = ifa->ifa_next;
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, pid);
				inet_notify(NETDEV_ADDR_DOWN, ifa);
				inet_free_ifa(ifa);
			} else {
				promote = ifa;
				break;
			}
		}
	}

	*ifap = ifa1->ifa_next;
	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, pid);
	inet_notify(NETDEV_ADDR_DOWN, ifa1);

	if (promote) {
		// P moves to just after the insertion point, or to the head when
		// that point was the removed address.
		if (prev_prom) {
			prev_prom->ifa_next = promote->ifa_next;
			if (last_prim == ifa1) {
				promote->ifa_next = in_dev->ifa_list;
				rcu_assign_pointer(in_dev->ifa_list, promote);
			} else {
				promote->ifa_next = last_prim->ifa_next;
				rcu_assign_pointer(last_prim->ifa_next, promote);
			}
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, pid);
		inet_notify(NETDEV_ADDR_UP, promote);
		// The secondaries left in the subnet get their routes back, now that the promoted address
		// is its primary.
		for (ifa = promote->ifa_next; ifa; ifa = ifa->ifa_next) {
			if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
				continue;
			fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

// Links an address into its device's list and announces it; the caller holds the RTNL and has set
// ifa_dev. It takes over ifa in each case: on an error, or with a local address of 0, which counts
// as success, ifa is freed.
int __inet_insert_ifa(in_ifaddr *ifa, nlmsghdr *nlh, u32 pid)
{
	in_device *in_dev = ifa->ifa_dev;
	in_ifaddr *ifa1, **ifap, **last_primary;
	ASSERT_RTNL();
	if (ifa->ifa_local == 0) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	last_primary = &in_dev->ifa_list;
	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		// Finds the place for a new primary: behind the last primary whose scope value is not
		// smaller. Host scope therefore comes before link scope, and link before global.
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		// The same subnet is already present. The same local address is a duplicate, a different
		// scope is refused, and anything else makes the new address a secondary.
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		srandom32(ifa->ifa_local);
		ifap = last_primary;
	}
	// ifa must point onward before it is published, or a reader arriving at it would lose the rest
	// of the list.
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, pid);
	inet_notify(NETDEV_ADDR_UP, ifa);
	return 0;
}

static int inet_insert_ifa(in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

// Gives the address an owner and inserts it; ifa is taken over even on failure. Since the device
// is now configured by hand, its settings are all marked as set.
static int inet_set_ifa(net_device *dev, in_ifaddr *ifa)
{
	in_device *in_dev = __in_dev_get_rtnl(dev);
	ASSERT_RTNL();
	if (!in_dev) {
		inet_free_ifa(ifa);
		return -ENOBUFS;
	}
	memset(in_dev->cnf.state, 0xff, sizeof(in_dev->cnf.state));
	// An address being changed by the ioctl already holds its reference to this in_device, so a
	// second one would not be returned.
	if (ifa->ifa_dev != in_dev) {
		in_dev_hold(in_dev);
		ifa->ifa_dev = in_dev;
	}
	if (ipv4_is_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_insert_ifa(ifa);
}

// The caller gets a reference and must release it with in_dev_put. Null means that there is no
// such device or that it has no IPv4 state.
in_device *inetdev_by_index(struct net *net, int ifindex)
{
	in_device *in_dev = nullptr;
	read_lock(&dev_base_lock);
	net_device *dev = __dev_get_by_index(net, ifindex);
	if (dev)
		in_dev = in_dev_get(dev);
	read_unlock(&dev_base_lock);
	return in_dev;
}

// Finds the primary with exactly this mask whose subnet contains prefix. No reference is taken, so
// the result is good only while the caller holds the RTNL.
in_ifaddr *inet_ifa_byprefix(in_device *in_dev, u32 prefix, u32 mask)
{
	ASSERT_RTNL();
	for_primary_ifa(in_dev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	endfor_ifa(in_dev);
	return nullptr;
}

void inet_flush_addr(in_device *in_dev)
{
	if (!in_dev)
		return;
	// Starts from the head again each time, because one deletion can remove or move several
	// entries.
	while (in_dev->ifa_list)
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
}

static int inet_rtm_deladdr(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	nla_header *tb[IFA_MAX + 1];
	ASSERT_RTNL();
	int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return err;
	auto *ifm = (ifaddrmsg *)nlmsg_data(nlh);
	net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
	in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
	if (!in_dev)
		return -ENODEV;
	in_ifaddr *ifa, **ifap;
	for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] &&
		    (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
			continue;
		__inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).pid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

// Turns an address message into a new, not yet linked address that holds a reference on its
// in_device. On failure it returns null and sets *errp; err is therefore loaded before each test
// with the code that test would report.
static in_ifaddr *rtm_to_ifaddr(struct net *net, nlmsghdr *nlh, int *errp)
{
	nla_header *tb[IFA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(ifaddrmsg), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		goto errout;
	{
		auto *ifm = (ifaddrmsg *)nlmsg_data(nlh);
		err = -EINVAL;
		if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
			goto errout;
		net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
		err = -ENODEV;
		if (!dev)
			goto errout;
		in_device *in_dev = __in_dev_get_rtnl(dev);
		err = -ENOBUFS;
		if (!in_dev)
			goto errout;
		in_ifaddr *ifa = inet_alloc_ifa();
		if (!ifa)
			goto errout;
		memset(in_dev->cnf.state, 0xff, sizeof(in_dev->cnf.state));
		in_dev_hold(in_dev);
		// On ordinary links both are the same address. They differ on point-to-point links, where
		// IFA_ADDRESS names the peer.
		if (!tb[IFA_ADDRESS])
			tb[IFA_ADDRESS] = tb[IFA_LOCAL];
		ifa->ifa_prefixlen = ifm->ifa_prefixlen;
		ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
		ifa->ifa_flags = ifm->ifa_flags;
		ifa->ifa_scope = ifm->ifa_scope;
		ifa->ifa_dev = in_dev;
		ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
		ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
		if (tb[IFA_BROADCAST])
			ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
		if (tb[IFA_LABEL])
			nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
		else
			memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		return ifa;
	}
errout:
	*errp = err;
	return nullptr;
}

static int inet_rtm_newaddr(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	ASSERT_RTNL();
	int err = 0;
	in_ifaddr *ifa = rtm_to_ifaddr(net, nlh, &err);
	if (!ifa)
		return err;
	return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).pid);
}

// Writes one address as a netlink message, leaving out attributes whose value is empty. If one
// does not fit, the half-written message is taken back, so skb still ends with a complete one.
static int inet_fill_ifaddr(sk_buff *skb, in_ifaddr *ifa, u32 pid, u32 seq, int event, unsigned int flags)
{
	// 24 bytes are the 16 of the netlink header and the 8 of ifaddrmsg; the attributes check for
	// themselves.
	if (skb_tailroom(skb) < 24)
		return -EMSGSIZE;
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifaddrmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = (ifaddrmsg *)nlmsg_data(nlh);
	ifm->ifa_family = 2;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	// The permanent flag is added only in the message, as these addresses have no lifetime; the
	// stored flags stay unchanged.
	ifm->ifa_flags = (unsigned char)(ifa->ifa_flags | IFA_F_PERMANENT);
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = (unsigned)ifa->ifa_dev->dev->ifindex;
	if (ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address))
		goto fail;
	if (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local))
		goto fail;
	if (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast))
		goto fail;
	if (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label))
		goto fail;
	return nlmsg_end(skb, nlh);
fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Lists addresses over as many calls as needed. args[0] holds the device position and args[1] the
// address position. If the buffer fills at the fourth address of the second device, 1 and 3 are
// saved and the next call starts with that address.
static int inet_dump_ifaddr(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int idx = 0;
	int s_idx = (int)cb->args[0];
	int s_ip_idx = (int)cb->args[1];
	int ip_idx = 0;
	net_device *dev;
	for_each_netdev(net, dev)
	{
		if (idx < s_idx)
			goto cont;
		// The saved address position belongs to the first device of this call; later devices start
		// at their first address.
		if (idx > s_idx)
			s_ip_idx = 0;
		{
			in_device *in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev)
				goto cont;
			in_ifaddr *ifa;
			for (ifa = in_dev->ifa_list, ip_idx = 0; ifa; ifa = ifa->ifa_next, ip_idx++) {
				if (ip_idx < s_ip_idx)
					continue;
				if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWADDR,
						     NLM_F_MULTI) <= 0)
					goto done;
			}
		}
	cont:
		idx++;
	}
done:
	cb->args[0] = idx;
	cb->args[1] = ip_idx;
	return (int)skb->len;
}

// Tells listeners on the IPv4 address group about a change. nlh and pid name the request behind
// it, and nlh is null when the kernel made the change itself. The buffer is sized for the label
// and three addresses, which is what inet_fill_ifaddr can write.
static void rtmsg_ifa(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 pid)
{
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	struct net *net = dev_net(ifa->ifa_dev->dev);
	int err = -ENOBUFS;
	sk_buff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(IFNAMSIZ) + 3 * nla_total_size(4),
				 GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_fill_ifaddr(skb, ifa, pid, seq, event, 0);
	if (err < 0) {
		printk("<4>rtmsg_ifa: message too small\n");
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	// Listeners get the error on their sockets, so they can tell that a change was missed.
	rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
}

u32 inet_select_addr(const net_device *dev, u32 dst, int scope)
{
	u32 addr = 0;
	rcu_read_lock();
	in_device *in_dev = __in_dev_get_rcu(dev);
	if (in_dev) {
		for_primary_ifa(in_dev) {
			// Scope values grow as reach shrinks, so this skips addresses too narrow for the
			// request, such as host scope when link scope is asked for.
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || inet_ifa_match(dst, ifa)) {
				addr = ifa->ifa_local;
				break;
			}
			if (!addr)
				addr = ifa->ifa_local;
		}
		endfor_ifa(in_dev);
	}
	if (addr)
		goto out;
	{
		// Any non-link address of another device of the namespace.
		struct net *net = dev_net(dev);
		net_device *d;
		read_lock(&dev_base_lock);
		for_each_netdev(net, d)
		{
			in_device *idev = __in_dev_get_rcu(d);
			if (!idev)
				continue;
			for_primary_ifa(idev) {
				if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					goto found;
				}
			}
			endfor_ifa(idev);
		}
	found:
		read_unlock(&dev_base_lock);
	}
out:
	rcu_read_unlock();
	return addr;
}

// Looks on one device for an address that equals local, has a fitting scope, and lies on a subnet
// covering both local and dst. A zero local or dst is a wildcard. The address and the subnet may
// come from different entries, so each is remembered until both are there. Returns 0 if one is
// missing.
u32 confirm_addr_indev(in_device *in_dev, u32 dst, u32 local, int scope)
{
	int same = 0;
	u32 addr = 0;
	for_ifa(in_dev) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				// A given local already fixes the address, and without dst there is no subnet to
				// compare with, so the pair is good. Otherwise the remembered address must lie in
				// the subnet that matched dst.
				if (local || !dst)
					break;
				if (inet_ifa_match(addr, ifa))
					break;
				// If it does not, this entry's own address fits the subnet by itself, provided its
				// scope is allowed. If not, the subnet is forgotten and the search goes on.
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				same = 0;
			}
		}
	}
	endfor_ifa(in_dev);
	return same ? addr : 0;
}

// With link scope the address may sit on another device of the namespace, so each one is asked
// until one confirms. Other scopes look at in_dev alone. arp_ignore depends on this split for its
// modes.
u32 inet_confirm_addr(in_device *in_dev, u32 dst, u32 local, int scope)
{
	if (scope != RT_SCOPE_LINK)
		return confirm_addr_indev(in_dev, dst, local, scope);
	u32 addr = 0;
	struct net *net = dev_net(in_dev->dev);
	net_device *dev;
	read_lock(&dev_base_lock);
	rcu_read_lock();
	for_each_netdev(net, dev)
	{
		in_device *idev = __in_dev_get_rcu(dev);
		if (idev) {
			addr = confirm_addr_indev(idev, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	read_unlock(&dev_base_lock);
	return addr;
}

// The class length of an address: 0 for 0.x.x.x, 8, 16 or 24 for classes
// A to C, -1 for classes D and E.
static int inet_abc_len(u32 addr)
{
	u32 haddr = ntohl(addr);
	if (ipv4_is_zeronet(addr))
		return 0;
	if ((haddr & 0x80000000u) == 0)
		return 8;
	if ((haddr & 0xc0000000u) == 0x80000000u)
		return 16;
	if ((haddr & 0xe0000000u) == 0xc0000000u)
		return 24;
	return -1;
}

// The front of the user's interface record. The name takes 16 bytes and the family and port 2
// each, so the address lies at byte 20, where devinet_ioctl reads it from the raw copy.
struct ifreq_in {
	char ifr_name[IFNAMSIZ];
	union {
		struct {
			u16 sin_family;
			u16 sin_port;
			u32 sin_addr;
			u8 pad[8];
		} addr;
		short flags;
	};
};
static_assert(sizeof(ifreq_in) == 32);

// Serves the interface address ioctls. It checks the rights, finds the device and the address
// whose label fits the name, then reads or changes it under the RTNL. A changed address is
// unlinked, edited and inserted again, so that its rank as primary or secondary, the routes and
// the listeners follow.
int devinet_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	// The user record is 40 bytes; only the first 32 carry what is read.
	unsigned char raw[40];
	ifreq_in ifr;
	in_device *in_dev;
	in_ifaddr **ifap = nullptr;
	in_ifaddr *ifa = nullptr;
	net_device *dev;
	int ret = -EFAULT;
	int tryaddrmatch = 0;

	if (copy_from_user(raw, arg, sizeof(raw)))
		goto out;
	memcpy(&ifr, raw, sizeof(ifr));
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	{
		// An alias such as eth0:1 is only an address label. The colon is cut for the device lookup
		// and put back afterwards, because the labels are compared with the full name.
		char *colon = strchr(ifr.ifr_name, ':');
		if (colon)
			*colon = 0;
		// Done before the RTNL is taken, since loading a driver may need that lock itself.
		dev_load(net, ifr.ifr_name);

		switch (cmd) {
		case IFREQ_GET_ADDR:
		case IFREQ_GET_BROADCAST:
		case IFREQ_GET_NETMASK:
		case IFREQ_GET_PEER:
			// A caller that fills in the family also names an address, which helps when several
			// share a label. The field is then cleared for the answer, so the value is read from
			// raw below.
			tryaddrmatch = ifr.addr.sin_family == 2;
			memset(&ifr.addr, 0, sizeof(ifr.addr));
			ifr.addr.sin_family = 2;
			break;
		case IFREQ_SET_FLAGS:
		case IFREQ_FLUSH_ADDRS:
			ret = -EACCES;
			if (!capable(CAP_NET_ADMIN))
				goto out;
			break;
		case IFREQ_SET_ADDR:
		case IFREQ_SET_BROADCAST:
		case IFREQ_SET_PEER:
		case IFREQ_SET_NETMASK:
			ret = -EACCES;
			if (!capable(CAP_NET_ADMIN))
				goto out;
			ret = -EINVAL;
			if (ifr.addr.sin_family != 2)
				goto out;
			break;
		default:
			ret = -EINVAL;
			goto out;
		}

		rtnl_lock();
		ret = -ENODEV;
		dev = __dev_get_by_name(net, ifr.ifr_name);
		if (!dev)
			goto done;
		if (colon)
			*colon = ':';
		u32 given;
		memcpy(&given, raw + 20, 4);
		in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			if (tryaddrmatch) {
				for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
					if (!strcmp(ifr.ifr_name, ifa->ifa_label) && given == ifa->ifa_address)
						break;
			}
			// No address given, or none that fits: the first with this label is used. ifap keeps
			// pointing at the link to it, which __inet_del_ifa needs.
			if (!ifa) {
				for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
					if (!strcmp(ifr.ifr_name, ifa->ifa_label))
						break;
			}
		}
		ret = -EADDRNOTAVAIL;
		// Only two commands can do without an address: setting one creates it, and setting flags
		// may act on the device itself. The cases below can use ifa unchecked because of this
		// test.
		if (!ifa && cmd != IFREQ_SET_ADDR && cmd != IFREQ_SET_FLAGS)
			goto done;

		switch (cmd) {
		case IFREQ_GET_ADDR:
			ifr.addr.sin_addr = ifa->ifa_local;
			goto rarok;
		case IFREQ_GET_BROADCAST:
			ifr.addr.sin_addr = ifa->ifa_broadcast;
			goto rarok;
		case IFREQ_GET_PEER:
			ifr.addr.sin_addr = ifa->ifa_address;
			goto rarok;
		case IFREQ_GET_NETMASK:
			ifr.addr.sin_addr = ifa->ifa_mask;
			goto rarok;
		case IFREQ_SET_FLAGS:
			// An alias has no flags of its own. Clearing IFF_UP on it deletes the address; setting
			// it changes nothing.
			if (colon) {
				ret = -EADDRNOTAVAIL;
				if (!ifa)
					break;
				ret = 0;
				if (!(ifr.flags & IFF_UP))
					__inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
				break;
			}
			ret = dev_change_flags(dev, (unsigned)ifr.flags);
			break;
		case IFREQ_SET_ADDR: {
			ret = -EINVAL;
			int len = inet_abc_len(given);
			if (len < 0)
				break;
			if (!ifa) {
				ret = -ENOBUFS;
				ifa = inet_alloc_ifa();
				if (!ifa)
					break;
				if (colon)
					memcpy(ifa->ifa_label, ifr.ifr_name, IFNAMSIZ);
				else
					memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
			} else {
				ret = 0;
				if (ifa->ifa_local == given)
					break;
				// destroy is 0, so ifa stays ours to fill again. Broadcast and scope came from the
				// old address and must not carry over.
				__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
				ifa->ifa_broadcast = 0;
				ifa->ifa_scope = 0;
			}
			ifa->ifa_address = ifa->ifa_local = given;
			if (!(dev->flags & IFF_POINTOPOINT)) {
				ifa->ifa_prefixlen = (unsigned char)len;
				ifa->ifa_mask = inet_make_mask(len);
				if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
					ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
			} else {
				ifa->ifa_prefixlen = 32;
				ifa->ifa_mask = inet_make_mask(32);
			}
			ret = inet_set_ifa(dev, ifa);
			break;
		}
		case IFREQ_SET_BROADCAST:
			ret = 0;
			if (ifa->ifa_broadcast != given) {
				__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
				ifa->ifa_broadcast = given;
				ret = inet_insert_ifa(ifa);
			}
			break;
		case IFREQ_SET_PEER:
			ret = 0;
			if (ifa->ifa_address == given)
				break;
			ret = -EINVAL;
			if (inet_abc_len(given) < 0)
				break;
			__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
			ifa->ifa_address = given;
			ret = inet_insert_ifa(ifa);
			break;
		case IFREQ_SET_NETMASK:
			ret = -EINVAL;
			if (bad_mask(given, 0))
				break;
			ret = 0;
			if (ifa->ifa_mask != given) {
				u32 old_mask = ifa->ifa_mask;
				__inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
				ifa->ifa_mask = given;
				ifa->ifa_prefixlen = (unsigned char)inet_mask_len(given);
				if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
				    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
					ifa->ifa_broadcast = ifa->ifa_local | ~given;
				ret = inet_insert_ifa(ifa);
			}
			break;
		case IFREQ_FLUSH_ADDRS:
			inet_flush_addr(in_dev);
			ret = 0;
			break;
		}
	done:
		rtnl_unlock();
	}
out:
	return ret;
rarok:
	// The lock is released before the copy, which may fault. Only bytes 16 to 31 of the record
	// were replaced; the rest returns as it came.
	rtnl_unlock();
	memcpy(raw + 16, &ifr.addr, sizeof(ifr.addr));
	ret = copy_to_user(arg, raw, sizeof(raw)) ? -EFAULT : 0;
	return ret;
}

// Writes one 40-byte record per address and returns the bytes used. With a null buf it only counts
// the space needed. A len of 100 takes two records and returns 80. The record is zeroed first so
// that no stack contents reach the user.
static int inet_gifconf(net_device *dev, char *buf, int len)
{
	in_device *in_dev = __in_dev_get_rtnl(dev);
	int done = 0;
	if (!in_dev)
		return 0;
	for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += 40;
			continue;
		}
		if (len < 40)
			break;
		unsigned char rec[40] = {};
		memcpy(rec, ifa->ifa_label, IFNAMSIZ);
		rec[16] = 2;
		memcpy(rec + 20, &ifa->ifa_local, 4);
		if (copy_to_user(buf, rec, sizeof(rec)))
			return -EFAULT;
		buf += 40;
		len -= 40;
		done += 40;
	}
	return done;
}

// Renames the labels after the device was renamed. The first takes the bare name and the others
// keep their suffix: from eth0 to lan0, eth0:1 becomes lan0:1. A second address without a suffix
// becomes lan0:2. Each new label is announced.
static void inetdev_changename(net_device *dev, in_device *in_dev)
{
	int named = 0;
	for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ];
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			goto skip;
		{
			char *dot = strchr(old, ':');
			char suffix[IFNAMSIZ];
			if (!dot) {
				snprintf(suffix, sizeof(suffix), ":%d", named);
				dot = suffix;
			}
			size_t dl = strlen(dot), nl = strlen(ifa->ifa_label);
			// A label holds 15 characters. If name and suffix are too long, the suffix wins and
			// overwrites the end of the name: 14 characters plus ":12" keep the first 12 of the
			// name.
			if (nl + dl > IFNAMSIZ - 1)
				strcpy(ifa->ifa_label + (IFNAMSIZ - 1 - dl), dot);
			else
				strcat(ifa->ifa_label, dot);
		}
	skip:
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

// The smallest MTU with which a device may carry IPv4: 68 passes, 67 does not. inetdev_event
// destroys the in_device below it and creates one when the MTU is raised again.
static inline bool inetdev_valid_mtu(unsigned mtu) { return mtu >= 68; }

// Keeps the IPv4 state in step with the device; it runs under the RTNL. Without an in_device only
// registration and a change to a usable MTU matter, and both create one.
int inetdev_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	in_device *in_dev = __in_dev_get_rtnl(dev);
	ASSERT_RTNL();
	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = inetdev_init(dev);
			// Returned as an errno so that the registration itself fails; a device should not
			// appear without its IPv4 state.
			if (!in_dev)
				return notifier_from_errno(-ENOMEM);
			// Loopback traffic stays inside the host, so IPsec transforms and policy checks are
			// switched off, and the bits mark both as set on this device.
			if (dev->flags & IFF_LOOPBACK) {
				IPV4_DEVCONF(in_dev->cnf, NOXFRM) = 1;
				IPV4_DEVCONF(in_dev->cnf, NOPOLICY) = 1;
				__set_bit(IPV4_DEVCONF_NOXFRM - 1, in_dev->cnf.state);
				__set_bit(IPV4_DEVCONF_NOPOLICY - 1, in_dev->cnf.state);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			if (inetdev_valid_mtu(dev->mtu))
				in_dev = inetdev_init(dev);
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		printk("<7>inetdev_event: bug\n");
		dev->ip_ptr = nullptr;
		break;
	case NETDEV_UP:
		if (!inetdev_valid_mtu(dev->mtu))
			break;
		if (dev->flags & IFF_LOOPBACK) {
			in_ifaddr *ifa = inet_alloc_ifa();
			if (ifa) {
				ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
				ifa->ifa_prefixlen = 24;
				ifa->ifa_mask = inet_make_mask(24);
				in_dev_hold(in_dev);
				ifa->ifa_dev = in_dev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				(void)inet_insert_ifa(ifa);
			}
		}
		ip_mc_up(in_dev);
		[[fallthrough]];
	case NETDEV_CHANGEADDR:
		// Coming up or changing the hardware address announces the address only if arp_notify is
		// on. NETDEV_NOTIFY_PEERS enters below this test and announces regardless.
		if (!IN_DEV_ARP_NOTIFY(in_dev))
			break;
		[[fallthrough]];
	case NETDEV_NOTIFY_PEERS:
		// Asks for our own first address, so that neighbours holding an old hardware address for
		// it update their entry.
		if (in_dev->ifa_list)
			arp_send(1, 0x0806, in_dev->ifa_list->ifa_address, dev, in_dev->ifa_list->ifa_address, nullptr,
				 dev->dev_addr, nullptr);
		break;
	case NETDEV_DOWN:
		ip_mc_down(in_dev);
		break;
	// The link-layer multicast filters are mapped for the old type.
	case NETDEV_BONDING_OLDTYPE:
		ip_mc_unmap(in_dev);
		break;
	case NETDEV_BONDING_NEWTYPE:
		ip_mc_remap(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		if (inetdev_valid_mtu(dev->mtu))
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		// The settings are published under the device's name, so they have to be registered again
		// under the new one.
		devinet_sysctl_unregister(in_dev);
		(void)devinet_sysctl_register(in_dev);
		break;
	}
	return NOTIFY_DONE;
}

static notifier_block ip_netdev_notifier = {.notifier_call = inetdev_event};

int devinet_net_init(struct net *net);
void devinet_net_exit(struct net *net);

static pernet_operations devinet_ops = {
	.init = devinet_net_init,
	.exit = devinet_net_exit,
};

// The namespace hooks come first: adding the notifier replays registration for devices already
// present, and inetdev_init then copies the defaults of their namespace.
void devinet_init(void)
{
	if (register_pernet_subsys(&devinet_ops))
		printk("<3>IPv4: address namespace set-up failed\n");
	(void)register_gifconf(2, inet_gifconf);
	register_netdevice_notifier(&ip_netdev_notifier);
	rtnl_register(2, RTM_NEWADDR, inet_rtm_newaddr, nullptr);
	rtnl_register(2, RTM_DELADDR, inet_rtm_deladdr, nullptr);
	rtnl_register(2, RTM_GETADDR, nullptr, inet_dump_ifaddr);
}
