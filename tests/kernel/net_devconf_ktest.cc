// Device configuration changes on test devices: the hardware address and
// its notification, the bonding master and its reference, LRO turned off
// through the driver's flags, the unicast-promiscuity setter, the VRF
// namespace move that keeps name and index, and a dying namespace's exit:
// movable devices go to the initial namespace (renamed when their name is
// taken there), the rest through their kind's delete hook; flag changes
// and namespace moves as the link group and device listeners hear them.
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/net.h"
#include "vorix/netlink_abi.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/sched.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"

namespace {

int kc_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const net_device_ops kc_ops = {.ndo_start_xmit = kc_xmit, .ndo_set_mac_address = eth_mac_addr};
const net_device_ops kc_fixed_ops = {.ndo_start_xmit = kc_xmit};

// A driver with only the old multicast-list hook, and the receive-flag hook.
int kc_mc_lists, kc_rx_flags;
void kc_set_mc_list(net_device *) { kc_mc_lists++; }
void kc_change_rx_flags(net_device *, int flags) { kc_rx_flags |= flags; }
const net_device_ops kc_mc_ops = {
	.ndo_start_xmit = kc_xmit, .ndo_change_rx_flags = kc_change_rx_flags, .ndo_set_multicast_list = kc_set_mc_list};

u32 kc_flags_set;
u32 kc_get_flags(net_device *dev) { return (dev->features & NETIF_F_LRO) ? ETH_FLAG_LRO : 0; }
int kc_set_flags(net_device *dev, u32 flags)
{
	kc_flags_set = flags;
	if (!(flags & ETH_FLAG_LRO))
		dev->features &= ~(unsigned long)NETIF_F_LRO;
	return 0;
}
const ethtool_ops kc_ethtool = {.get_flags = kc_get_flags, .set_flags = kc_set_flags};

void kc_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &kc_ops;
	dev->destructor = free_netdev;
}

net_device *kc_watched;
int kc_changeaddr;
int kc_event(notifier_block *, unsigned long event, void *ptr)
{
	if (ptr == kc_watched && event == NETDEV_CHANGEADDR)
		kc_changeaddr++;
	return NOTIFY_DONE;
}
notifier_block kc_nb = {.notifier_call = kc_event, .next = nullptr, .priority = 0};

net_device *kc_make(struct net *net, const char *name)
{
	net_device *dev = alloc_netdev(0, name, kc_setup);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

net_device *kc_lookup(struct net *net, const char *name)
{
	rtnl_lock();
	net_device *dev = __dev_get_by_name(net, name);
	rtnl_unlock();
	return dev;
}

net_device *kc_lookup_locked(struct net *net, const char *name) { return __dev_get_by_name(net, name); }

int kc_dellinks;
void kc_dellink(net_device *dev, list_head *head)
{
	kc_dellinks++;
	unregister_netdevice_queue(dev, head);
}
rtnl_link_ops kc_kind = {.list = {}, .kind = "ktconf", .priv_size = 0, .setup = kc_setup, .dellink = kc_dellink};

} // namespace

KTEST(netdev_configuration_changes)
{
	net_device *dev = kc_make(&init_net, "ktc%d");
	net_device *m1 = kc_make(&init_net, "ktc%d");
	net_device *m2 = kc_make(&init_net, "ktc%d");
	KEXPECT(dev && m1 && m2);
	if (!dev || !m1 || !m2)
		return;
	KEXPECT(register_netdevice_notifier(&kc_nb) == 0);
	kc_watched = dev;

	// The hardware address: checks in order, the driver's answer, and a
	// notification only for a change made.
	const unsigned char fresh[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
	const unsigned char group[6] = {0x03, 0x11, 0x22, 0x33, 0x44, 0x55};
	struct Case {
		const char *what;
		const net_device_ops *ops;
		unsigned short family;
		const unsigned char *addr;
		bool up;
		int want;
	} cases[] = {
		{"no driver operation", &kc_fixed_ops, ARPHRD_ETHER, fresh, false, -EOPNOTSUPP},
		{"family of another type", &kc_ops, ARPHRD_LOOPBACK, fresh, false, -EINVAL},
		{"driver refuses a group address", &kc_ops, ARPHRD_ETHER, group, false, -EADDRNOTAVAIL},
		{"driver refuses while up", &kc_ops, ARPHRD_ETHER, fresh, true, -EBUSY},
		{"changed", &kc_ops, ARPHRD_ETHER, fresh, false, 0},
	};
	for (const Case &c : cases) {
		rtnl_lock();
		dev->netdev_ops = c.ops;
		if (c.up)
			(void)dev_open(dev);
		sockaddr sa = {};
		sa.sa_family = c.family;
		memcpy(sa.sa_data, c.addr, 6);
		int before = kc_changeaddr;
		int got = dev_set_mac_address(dev, &sa);
		bool changed = !memcmp(dev->dev_addr, c.addr, 6);
		(void)dev_close(dev);
		dev->netdev_ops = &kc_ops;
		rtnl_unlock();
		if (got != c.want || changed != (c.want == 0) || (kc_changeaddr - before) != (c.want == 0 ? 1 : 0))
			ktest_fail(__t, __FILE__, __LINE__, c.what);
	}

	// One master at a time, held while it is one.
	rtnl_lock();
	int ref = atomic_read(&m1->refcnt);
	KEXPECT(netdev_set_master(dev, m1) == 0);
	KEXPECT(dev->master == m1 && (dev->flags & IFF_SLAVE) && atomic_read(&m1->refcnt) == ref + 1);
	KEXPECT(netdev_set_master(dev, m2) == -EBUSY);
	KEXPECT(dev->master == m1 && atomic_read(&m2->refcnt) == ref);
	KEXPECT(netdev_set_master(dev, nullptr) == 0);
	KEXPECT(!dev->master && !(dev->flags & IFF_SLAVE) && atomic_read(&m1->refcnt) == ref);
	rtnl_unlock();

	// LRO goes through the driver's flags; without them nothing happens.
	rtnl_lock();
	dev->ethtool_ops = &kc_ethtool;
	dev->features |= NETIF_F_LRO;
	kc_flags_set = ~0u;
	dev_disable_lro(dev);
	KEXPECT(!(dev->features & NETIF_F_LRO) && kc_flags_set == 0);
	kc_flags_set = ~0u;
	dev_disable_lro(dev);
	KEXPECT(kc_flags_set == ~0u);
	dev->ethtool_ops = nullptr;
	rtnl_unlock();

	// The unicast-promiscuity flag, sign-extended, apart from the count.
	unsigned int promisc = dev->promiscuity;
	dev_promisc_mf(dev, (signed char)-1);
	KEXPECT(dev->uc_promisc == -1 && dev->promiscuity == promisc);
	dev_promisc_mf(dev, 0);
	KEXPECT(dev->uc_promisc == 0);

	// Opening programs the receive filters through whichever hook the
	// driver has; a MULTICAST change on an up device reaches the driver.
	rtnl_lock();
	dev->netdev_ops = &kc_mc_ops;
	kc_mc_lists = kc_rx_flags = 0;
	KEXPECT(dev_open(dev) == 0 && kc_mc_lists > 0);
	kc_mc_lists = 0;
	KEXPECT(dev_change_flags(dev, dev->flags ^ IFF_MULTICAST) == 0);
	KEXPECT((kc_rx_flags & IFF_MULTICAST) && kc_mc_lists > 0);
	(void)dev_change_flags(dev, (dev->flags ^ IFF_MULTICAST) & ~IFF_UP);
	dev->netdev_ops = &kc_ops;
	rtnl_unlock();

	kc_watched = nullptr;
	KEXPECT(unregister_netdevice_notifier(&kc_nb) == 0);
	unregister_netdev(dev);
	unregister_netdev(m1);
	unregister_netdev(m2);
}

KTEST_THREADED(netns_vrf_move_and_exit)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	KEXPECT(rtnl_link_register(&kc_kind) == 0);

	// The VRF move keeps name and index even when both are taken there.
	net_device *here = kc_make(&init_net, "ktv0");
	net_device *there = kc_make(ns, "ktv0");
	KEXPECT(here && there);
	if (!here || !there)
		return;
	rtnl_lock();
	int index = here->ifindex;
	KEXPECT(dev_change_net_namespace_nosysfs(here, &init_net) == 0);
	KEXPECT(dev_change_net_namespace_nosysfs(here, ns) == 0);
	KEXPECT(dev_net(here) == ns && !strcmp(here->name, "ktv0") && here->ifindex == index);
	KEXPECT(__dev_get_by_name(&init_net, "ktv0") == nullptr);
	net_device *lo = ns->loopback_dev;
	KEXPECT(lo && dev_change_net_namespace_nosysfs(lo, &init_net) == -EINVAL && dev_net(lo) == ns);
	// Back where its sysfs entry stayed.
	KEXPECT(dev_change_net_namespace_nosysfs(here, &init_net) == 0 && kc_lookup_locked(&init_net, "ktv0") == here);
	rtnl_unlock();
	char there_renamed[IFNAMSIZ];
	snprintf(there_renamed, sizeof(there_renamed), "dev%d", there->ifindex);

	// A name taken where the device goes is replaced from the pattern, its
	// unit chosen among the names there; a fixed one taken there refuses.
	net_device *taken0 = kc_make(&init_net, "kty0");
	net_device *taken1 = kc_make(&init_net, "kty1");
	net_device *mover = kc_make(ns, "kty0");
	KEXPECT(taken0 && taken1 && mover);
	if (!taken0 || !taken1 || !mover)
		return;
	rtnl_lock();
	KEXPECT(dev_change_net_namespace(mover, &init_net, "kty1") == -EEXIST && dev_net(mover) == ns);
	KEXPECT(dev_change_net_namespace(mover, &init_net, "kty%d") == 0);
	KEXPECT(dev_net(mover) == &init_net && !strcmp(mover->name, "kty2") &&
		kc_lookup_locked(&init_net, "kty2") == mover && kc_lookup_locked(&init_net, "kty1") == taken1);
	rtnl_unlock();
	unregister_netdev(mover);
	unregister_netdev(taken1);
	unregister_netdev(taken0);

	// The namespaces of the VRF space share names and indices: a device
	// arriving there may not take a name another of them holds, and one
	// given a new index there stays its own link.
	struct net *vrf = get_net_ns_by_vrfid(4);
	KEXPECT(vrf != nullptr);
	if (!vrf)
		return;
	net_device *held = kc_make(vrf, "ktw0");
	net_device *named = kc_make(ns, "ktw0");
	net_device *indexed = kc_make(ns, "ktw1");
	KEXPECT(held && named && indexed);
	if (!held || !named || !indexed)
		return;
	rtnl_lock();
	KEXPECT(dev_change_net_namespace(named, &init_net, nullptr) == -EEXIST && dev_net(named) == ns);
	KEXPECT(kc_lookup_locked(&init_net, "ktw0") == held);
	// An index taken in the shared space (forced: indices are handed out
	// once across all namespaces).
	indexed->ifindex = indexed->iflink = held->ifindex;
	KEXPECT(dev_change_net_namespace(indexed, &init_net, nullptr) == 0);
	KEXPECT(dev_net(indexed) == &init_net && indexed->ifindex != held->ifindex &&
		indexed->iflink == indexed->ifindex && __dev_get_by_index(&init_net, indexed->ifindex) == indexed &&
		__dev_get_by_index(&init_net, held->ifindex) == held);
	rtnl_unlock();
	unregister_netdev(indexed);
	unregister_netdev(named);
	unregister_netdev(held);
	put_net(vrf);

	// A device of a kind, and one whose name the initial namespace has.
	net_device *clash = kc_make(&init_net, "ktx0");
	net_device *moving = kc_make(ns, "ktx0");
	net_device *plain = kc_make(ns, "ktm0");
	nla_header *tb[IFLA_MAX + 1] = {};
	char kind_name[IFNAMSIZ] = "ktk%d";
	rtnl_lock();
	net_device *kind = rtnl_create_link(ns, ns, kind_name, &kc_kind, tb);
	KEXPECT(!IS_ERR(kind) && register_netdevice(kind) == 0);
	rtnl_unlock();
	KEXPECT(clash && moving && plain);
	if (!clash || !moving || !plain)
		return;
	char renamed[IFNAMSIZ];
	snprintf(renamed, sizeof(renamed), "dev%d", moving->ifindex);

	default_device_exit(ns);
	KEXPECT(kc_lookup(&init_net, renamed) == moving && dev_net(moving) == &init_net);
	KEXPECT(kc_lookup(&init_net, "ktm0") == plain && kc_lookup(&init_net, "ktx0") == clash);
	KEXPECT(kc_lookup(ns, "ktk0") == kind && kc_lookup(ns, "lo") == lo);

	LIST_HEAD(dying);
	list_add(&ns->exit_list, &dying);
	kc_dellinks = 0;
	default_device_exit_batch(&dying);
	list_del_init(&ns->exit_list);
	KEXPECT(kc_dellinks == 1);
	KEXPECT(list_empty(&ns->dev_base_head));
	KEXPECT(kc_lookup(&init_net, renamed) == moving);

	KEXPECT(kc_lookup(&init_net, "ktv0") == here && kc_lookup(&init_net, there_renamed) == there);
	rtnl_link_unregister(&kc_kind);
	unregister_netdev(here);
	unregister_netdev(there);
	unregister_netdev(moving);
	unregister_netdev(plain);
	unregister_netdev(clash);
	put_net(ns);
}

// Modules set up per-namespace state and find VRF namespaces through
// these, so each must be in the exported table under its own address.
KTEST(netns_exports)
{
	struct {
		const char *name;
		void *addr;
	} syms[] = {
		{"register_pernet_subsys", (void *)&register_pernet_subsys},
		{"unregister_pernet_subsys", (void *)&unregister_pernet_subsys},
		{"register_pernet_device", (void *)&register_pernet_device},
		{"unregister_pernet_device", (void *)&unregister_pernet_device},
		{"net_assign_generic", (void *)&net_assign_generic},
		{"__put_net", (void *)&__put_net},
		{"get_net_ns_by_pid", (void *)&get_net_ns_by_pid},
		{"get_net_ns_by_vrfid", (void *)&get_net_ns_by_vrfid},
	};
	for (auto &s : syms) {
		const kernel_symbol *ks = find_symbol(s.name, nullptr, nullptr);
		KEXPECT(ks && ks->value == (unsigned long)s.addr);
		if (!ks)
			printk(KERN_INFO "ktest: %s not exported\n", s.name);
	}
}

namespace {

int gi_inits, gi_exits, gi_fail_at;
int gi_init(net *)
{
	if (++gi_inits == gi_fail_at)
		return -ENOSPC;
	return 0;
}
void gi_exit(net *) { gi_exits++; }

int count_nets()
{
	int n = 0;
	net *it;
	rtnl_lock();
	list_for_each_entry(it, &net_namespace_list, list)
		n++;
	rtnl_unlock();
	return n;
}

} // namespace

// A record with a generic slot gets private data in every namespace; a
// record that leaves, or whose set-up fails part-way, gives its slot
// identifier back, so the next one takes it and the arrays do not grow.
KTEST(netns_generic_ids)
{
	const int nets = count_nets();
	KEXPECT(nets >= 6);
	static const struct {
		const char *what;
		int fail_at, err, inits, exits;
	} rows[] = {
		{"all-set-up", 0, 0, 0, 0},
		{"third-fails", 3, -ENOSPC, 3, 2},
		{"first-fails", 1, -ENOSPC, 1, 0},
	};
	int first_id = 0;
	for (const auto &r : rows) {
		int id = 0;
		pernet_operations ops = {};
		INIT_LIST_HEAD(&ops.list);
		ops.init = gi_init;
		ops.exit = gi_exit;
		ops.id = &id;
		ops.size = 32;
		gi_inits = gi_exits = 0;
		gi_fail_at = r.fail_at;
		// A namespace an earlier test let go may still be on its way out:
		// the list only shrinks meanwhile, and each one set up is torn
		// down once, by the cleanup or by the unregistration.
		const int before = count_nets();
		const int err = register_pernet_subsys(&ops);
		if (err != r.err || (!first_id ? false : id != first_id))
			printk(KERN_ERR "ktest: %s: error %d id %d (first %d)\n", r.what, err, id, first_id);
		KEXPECT(err == r.err && id >= 1);
		if (!first_id)
			first_id = id;
		KEXPECT(id == first_id);
		if (!err) {
			const int after = count_nets();
			KEXPECT(gi_inits <= before && gi_inits >= after);
			net *it;
			rtnl_lock();
			list_for_each_entry(it, &net_namespace_list, list)
				KEXPECT((unsigned)id <= it->gen->len && net_generic_ptr(it, id) != nullptr);
			rtnl_unlock();
			unregister_pernet_subsys(&ops);
			KEXPECT(gi_exits == gi_inits);
			rtnl_lock();
			list_for_each_entry(it, &net_namespace_list, list)
				KEXPECT(net_generic_ptr(it, id) == nullptr);
			rtnl_unlock();
		} else {
			KEXPECT(gi_inits == r.inits && gi_exits == r.exits);
		}
	}
}

namespace {

// What a link-group listener heard about one device, in order.
struct kc_heard {
	int n;
	struct {
		int type;
		u32 change;
	} msg[16];
};

struct socket *kc_listen(ktest_state *__t, struct net *net)
{
	struct socket *l = nullptr;
	KEXPECT(net_sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &l) == 0);
	if (!l)
		return nullptr;
	sockaddr_nl grp = {AF_NETLINK, 0, 0, 1u << (RTNLGRP_LINK - 1)};
	KEXPECT(kernel_bind(l, (sockaddr *)&grp, sizeof(grp)) == 0);
	return l;
}

kc_heard kc_drain(struct socket *l, int index)
{
	kc_heard h = {};
	static char buf[4096];
	for (int tries = 0; tries < 64; tries++) {
		msghdr rmsg = {};
		kvec rv = {buf, sizeof(buf)};
		int n = kernel_recvmsg(l, &rmsg, &rv, 1, sizeof(buf), MSG_DONTWAIT);
		if (n <= 0)
			break;
		for (nlmsghdr *m = (nlmsghdr *)buf; NLMSG_OK(m, n); m = NLMSG_NEXT(m, n)) {
			auto *ifi = (ifinfomsg *)NLMSG_DATA(m);
			if (ifi->ifi_index != index || h.n >= 16)
				continue;
			h.msg[h.n].type = m->nlmsg_type;
			h.msg[h.n].change = ifi->ifi_change;
			h.n++;
		}
	}
	return h;
}

// A driver whose open may fail, or may mark the device running itself.
int kf_open_result;
bool kf_open_runs;
int kf_open(net_device *dev)
{
	if (!kf_open_result && kf_open_runs)
		dev->flags |= IFF_RUNNING;
	return kf_open_result;
}
int kf_stop(net_device *dev)
{
	dev->flags &= ~IFF_RUNNING;
	return 0;
}
const net_device_ops kf_ops = {.ndo_open = kf_open, .ndo_stop = kf_stop, .ndo_start_xmit = kc_xmit};

net_device *kf_watched;
int kf_changes, kf_change_gflags;
int kf_event(notifier_block *, unsigned long event, void *ptr)
{
	if (ptr == kf_watched && event == NETDEV_CHANGE) {
		kf_changes++;
		kf_change_gflags = kf_watched->gflags;
	}
	return NOTIFY_DONE;
}
notifier_block kf_nb = {.notifier_call = kf_event, .next = nullptr, .priority = 0};

} // namespace

// Flag changes as the link group and the device listeners hear them: the
// open's own news and the bits it changed are not told again, a failed
// open still tells the other bits, and listeners hear of a change before
// the promiscuous request is applied.
KTEST(netdev_flag_changes_tell_listeners)
{
	struct socket *l = kc_listen(__t, &init_net);
	net_device *dev = kc_make(&init_net, "ktf%d");
	KEXPECT(l && dev);
	if (!l || !dev) {
		if (l)
			sock_release(l);
		return;
	}
	KEXPECT(register_netdevice_notifier(&kf_nb) == 0);
	kf_watched = dev;
	static const struct {
		const char *what;
		u32 set, clear;
		int open_result;
		bool open_runs;
		int ret, changes, change_gflags;
		u32 up;
		kc_heard want;
	} rows[] = {
		{"open fails", IFF_UP | IFF_NOARP, 0, -EIO, false, -EIO, 0, -1, 0,
		 {2, {{RTM_NEWLINK, 0}, {RTM_NEWLINK, IFF_NOARP}}}},
		{"open runs", IFF_UP, 0, 0, true, 0, 0, -1, IFF_UP,
		 {2, {{RTM_NEWLINK, 0}, {RTM_NEWLINK, IFF_UP | IFF_RUNNING}}}},
		{"promisc while up", IFF_PROMISC | IFF_DEBUG, IFF_NOARP, 0, false, 0, 1, 0, IFF_UP,
		 {1, {{RTM_NEWLINK, IFF_DEBUG | IFF_NOARP | IFF_PROMISC}}}},
		{"down", 0, IFF_UP | IFF_PROMISC | IFF_DEBUG, 0, false, 0, 0, -1, 0,
		 {2, {{RTM_NEWLINK, IFF_UP | IFF_RUNNING}, {RTM_NEWLINK, IFF_DEBUG | IFF_PROMISC}}}},
	};
	for (const auto &r : rows) {
		rtnl_lock();
		dev->netdev_ops = &kf_ops;
		(void)kc_drain(l, dev->ifindex);
		kf_open_result = r.open_result;
		kf_open_runs = r.open_runs;
		kf_changes = 0;
		kf_change_gflags = -1;
		int ret = dev_change_flags(dev, (dev_get_flags(dev) | r.set) & ~r.clear);
		rtnl_unlock();
		kc_heard h = kc_drain(l, dev->ifindex);
		bool same = h.n == r.want.n;
		for (int i = 0; same && i < h.n; i++)
			same = h.msg[i].type == r.want.msg[i].type && h.msg[i].change == r.want.msg[i].change;
		if (ret != r.ret || (dev->flags & IFF_UP) != r.up || kf_changes != r.changes ||
		    kf_change_gflags != r.change_gflags || !same) {
			printk(KERN_ERR "ktest: %s: ret %d flags %#x changes %d gflags %d heard %d:", r.what, ret,
			       dev->flags, kf_changes, kf_change_gflags, h.n);
			for (int i = 0; i < h.n; i++)
				printk(KERN_CONT " %d/%#x", h.msg[i].type, h.msg[i].change);
			printk(KERN_CONT "\n");
			ktest_fail(__t, __FILE__, __LINE__, r.what);
		}
	}
	kf_watched = nullptr;
	KEXPECT(unregister_netdevice_notifier(&kf_nb) == 0);
	rtnl_lock();
	dev->netdev_ops = &kc_ops;
	rtnl_unlock();
	unregister_netdev(dev);
	sock_release(l);
}

// A namespace move is told once on each side: the namespace left hears
// the device deleted, the one reached hears it new, with every bit.
KTEST_THREADED(netns_move_tells_each_side_once)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	struct socket *from = kc_listen(__t, &init_net), *to = kc_listen(__t, ns);
	net_device *dev = kc_make(&init_net, "ktn%d");
	KEXPECT(from && to && dev);
	if (from && to && dev) {
		(void)kc_drain(from, dev->ifindex);
		rtnl_lock();
		KEXPECT(dev_change_net_namespace(dev, ns, nullptr) == 0);
		rtnl_unlock();
		kc_heard left = kc_drain(from, dev->ifindex), reached = kc_drain(to, dev->ifindex);
		if (left.n != 1 || reached.n != 1)
			printk(KERN_ERR "ktest: move heard %d messages where it left, %d where it went\n", left.n,
			       reached.n);
		KEXPECT(left.n == 1 && left.msg[0].type == RTM_DELLINK && left.msg[0].change == ~0U);
		KEXPECT(reached.n == 1 && reached.msg[0].type == RTM_NEWLINK && reached.msg[0].change == ~0U);
		unregister_netdev(dev);
	}
	if (from)
		sock_release(from);
	if (to)
		sock_release(to);
	put_net(ns);
}
