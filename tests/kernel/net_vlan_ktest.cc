// VLAN devices over test real devices: the refusals of the real-device
// check, a driver that tags in hardware (group registration, identifier
// filter, the stored tag on transmit and receive), and the events of a
// real device reaching its VLAN devices, up to its unregistration, and
// the link dump of the "vlan" kind.
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "vorix/err.h"
#include "vorix/sched.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/if_vlan.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/socket_abi.h"
#include "vorix/string.h"

namespace {

struct kv_driver {
	vlan_dev_group *grp;
	int registers, unregisters;
	int added_vid, killed_vid;
	u16 sent_tci;
	u16 sent_type; // at offset 12 of what the driver got
	int sent;
};
kv_driver kv;

int kv_xmit(sk_buff *skb, net_device *)
{
	kv.sent++;
	kv.sent_tci = skb->vlan_tci;
	kv.sent_type = skb->len >= 14 ? (u16)(skb->data[12] << 8 | skb->data[13]) : 0;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
void kv_register(net_device *, vlan_dev_group *grp)
{
	kv.grp = grp;
	if (grp)
		kv.registers++;
	else
		kv.unregisters++;
}
void kv_add_vid(net_device *, unsigned short vid) { kv.added_vid = vid; }
// The MII request as the driver gets it: under its own name, with data
// that goes back to the asker.
char kv_ioctl_name[IFNAMSIZ];
int kv_ioctl(net_device *, void *ifr, int cmd)
{
	memcpy(kv_ioctl_name, ifr, IFNAMSIZ);
	((unsigned char *)ifr)[IFNAMSIZ] = (unsigned char)(cmd & 0xff);
	return 0;
}
void kv_kill_vid(net_device *, unsigned short vid) { kv.killed_vid = vid; }

const net_device_ops kv_plain_ops = {.ndo_start_xmit = kv_xmit, .ndo_set_mac_address = eth_mac_addr};
const net_device_ops kv_hw_ops = {.ndo_start_xmit = kv_xmit,
				  .ndo_do_ioctl = kv_ioctl,
				  .ndo_vlan_rx_register = kv_register,
				  .ndo_vlan_rx_add_vid = kv_add_vid,
				  .ndo_vlan_rx_kill_vid = kv_kill_vid};

void kv_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &kv_plain_ops;
	dev->destructor = free_netdev;
}

net_device *kv_real(const char *name, unsigned long features, const net_device_ops *ops)
{
	net_device *dev = alloc_netdev(0, name, kv_setup);
	if (!dev)
		return nullptr;
	dev->features = features;
	dev->netdev_ops = ops;
	const unsigned char addr[6] = {0x02, 0x44, 0x55, 0x66, 0x77, (unsigned char)features};
	memcpy(dev->dev_addr, addr, 6);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

// What the ioctl's add command builds, under RTNL: 0 or the error.
int kv_add(net_device *real, u16 vid, const char *name, net_device **out)
{
	int err = vlan_check_real_dev(real, vid);
	if (err)
		return err;
	net_device *dev = alloc_netdev(sizeof(vlan_device_state), name, vlan_setup);
	if (!dev)
		return -ENOMEM;
	dev->mtu = real->mtu;
	vlan_device_state *vlan = vlan_dev_info(dev);
	vlan->vlan_id = vid;
	vlan->real_dev = real;
	vlan->flags = VLAN_FLAG_REORDER_HDR;
	dev->rtnl_link_ops = &vlan_link_ops;
	err = register_vlan_dev(dev);
	if (err) {
		free_netdev(dev);
		return err;
	}
	if (out)
		*out = dev;
	return 0;
}

// Frames that reach a test protocol: the device and priority they came with.
net_device *kv_rx_dev;
u32 kv_rx_prio;
int kv_rx_type;
int kv_rx_count;
int kv_rcv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	kv_rx_dev = dev;
	kv_rx_prio = skb->priority;
	kv_rx_type = skb->pkt_type;
	kv_rx_count++;
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}
packet_type kv_pt = {.type = __builtin_bswap16(0x88b7), .dev = nullptr, .func = kv_rcv};

sk_buff *kv_frame(net_device *dev, u16 type)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	auto *eth = (ethhdr *)skb_put(skb, 60);
	memset(skb->data, 0, 60);
	memcpy(eth->h_dest, dev->dev_addr, 6);
	memset(eth->h_source, 0x22, 6);
	eth->h_proto = htons(type);
	skb->dev = dev;
	return skb;
}

net_device *kv_find(const char *name)
{
	rtnl_lock();
	net_device *dev = __dev_get_by_name(&init_net, name);
	rtnl_unlock();
	return dev;
}

} // namespace

KTEST(vlan_real_device_checks_and_hw_tagging)
{
	memset(&kv, 0, sizeof(kv));
	net_device *challenged = kv_real("kvc%d", NETIF_F_VLAN_CHALLENGED, &kv_plain_ops);
	net_device *buggy = kv_real("kvb%d", NETIF_F_HW_VLAN_FILTER, &kv_plain_ops);
	net_device *hw = kv_real("kvh%d", NETIF_F_HW_VLAN_TX | NETIF_F_HW_VLAN_RX | NETIF_F_HW_VLAN_FILTER, &kv_hw_ops);
	KEXPECT(challenged && buggy && hw);
	if (!challenged || !buggy || !hw)
		return;
	rtnl_lock();
	KEXPECT(kv_add(challenged, 5, "kvc.5", nullptr) == -EOPNOTSUPP);
	KEXPECT(kv_add(buggy, 5, "kvb.5", nullptr) == -EOPNOTSUPP);
	KEXPECT(!__vlan_find_group(challenged) && !__vlan_find_group(buggy));

	// The first VLAN registers the group and its identifier with the driver.
	net_device *v5 = nullptr;
	KEXPECT(kv_add(hw, 5, "kvh.5", &v5) == 0);
	KEXPECT(kv_add(hw, 5, "kvh.5b", nullptr) == -EEXIST);
	vlan_dev_group *grp = __vlan_find_group(hw);
	KEXPECT(grp && kv.grp == grp && kv.registers == 1 && kv.added_vid == 5);
	KEXPECT(v5 && v5->netdev_ops->ndo_start_xmit == vlan_dev_hwaccel_hard_start_xmit);
	KEXPECT(v5 && v5->hard_header_len == hw->hard_header_len && v5->header_ops == hw->header_ops);
	KEXPECT(__find_vlan_dev(hw, 5) == v5 && vlan_dev_real_dev(v5) == hw && vlan_dev_vlan_id(v5) == 5);
	if (!v5) {
		rtnl_unlock();
		return;
	}
	KEXPECT(dev_open(hw) == 0);
	KEXPECT(v5->flags & IFF_UP);

	// Only the MII requests reach the driver, under the real device's name.
	unsigned char ifr[40] = {};
	memcpy(ifr, "kvh.5", 6);
	KEXPECT(v5->netdev_ops->ndo_do_ioctl(v5, ifr, 0x8948) == 0);
	KEXPECT(!strcmp(kv_ioctl_name, hw->name) && ifr[IFNAMSIZ] == 0x48 && !strcmp((char *)ifr, "kvh.5"));
	KEXPECT(v5->netdev_ops->ndo_do_ioctl(v5, ifr, 0x89f0) == -EOPNOTSUPP);
	ethtool_drvinfo info = {};
	v5->ethtool_ops->get_drvinfo(v5, &info);
	KEXPECT(!strcmp(info.driver, "802.1Q VLAN Support") && !strcmp(info.version, "1.8") &&
		!strcmp(info.fw_version, "N/A"));
	KEXPECT(v5->ethtool_ops->get_settings(v5, nullptr) == -EOPNOTSUPP && v5->ethtool_ops->get_flags(v5) == 0);
	vlan_dev_set_ingress_priority(v5, 77, 5);
	KEXPECT(vlan_dev_set_egress_priority(v5, 20, 4) == 0);
	rtnl_unlock();

	// Transmit: the tag is stored for the driver, the frame stays untagged.
	sk_buff *skb = kv_frame(v5, 0x88b7);
	skb->priority = 20;
	KEXPECT(dev_queue_xmit(skb) == 0);
	KEXPECT(kv.sent == 1 && kv.sent_tci == (0x1000 | (4 << 13) | 5) && kv.sent_type == 0x88b7);

	// Receive of a stored tag: onto the VLAN device with the ingress map's
	// priority; an unknown identifier stays on the real device, marked
	// for another host unless it is 0 (a priority-only tag).
	dev_add_pack(&kv_pt);
	struct Case {
		u16 tci;
		net_device *dev;
		u32 prio;
		int pkt_type;
	} cases[] = {
		{(5 << 13) | 5, v5, 77, PACKET_HOST},
		{(2 << 13) | 5, v5, 0, PACKET_HOST},
		{(5 << 13) | 9, hw, 0, PACKET_OTHERHOST},
		{(5 << 13) | 0, hw, 0, PACKET_HOST},
	};
	for (const Case &c : cases) {
		kv_rx_dev = nullptr;
		kv_rx_prio = ~0u;
		kv_rx_type = -1;
		sk_buff *in = kv_frame(hw, 0x88b7);
		in->protocol = eth_type_trans(in, hw);
		local_bh_disable();
		(void)__vlan_hwaccel_rx(in, grp, c.tci, 1);
		local_bh_enable();
		KEXPECT(kv_rx_dev == c.dev && kv_rx_prio == c.prio && kv_rx_type == c.pkt_type);
	}
	dev_remove_pack(&kv_pt);

	// The last VLAN takes the group and the driver's registrations with it.
	rtnl_lock();
	unregister_vlan_dev(v5, nullptr);
	KEXPECT(!__vlan_find_group(hw) && kv.killed_vid == 5 && kv.unregisters == 1 && !kv.grp);
	KEXPECT(kv_add(hw, 5, "kvh.5", &v5) == 0 && kv.registers == 2 && __vlan_find_group(hw) != grp);
	rtnl_unlock();
	unregister_netdev(hw);
	KEXPECT(!kv_find("kvh.5"));
	unregister_netdev(challenged);
	unregister_netdev(buggy);
}

KTEST_THREADED(vlan_follows_real_device_events)
{
	memset(&kv, 0, sizeof(kv));
	net_device *real = kv_real("kvr%d", 0, &kv_plain_ops);
	KEXPECT(real != nullptr);
	if (!real)
		return;
	net_device *v5 = nullptr, *v6 = nullptr;
	rtnl_lock();
	KEXPECT(kv_add(real, 5, "kvr.5", &v5) == 0 && kv_add(real, 6, "kvr.6", &v6) == 0);
	if (!v5 || !v6) {
		rtnl_unlock();
		return;
	}
	KEXPECT(v5->netdev_ops->ndo_start_xmit == vlan_dev_hard_start_xmit && v5->header_ops == &vlan_header_ops);
	KEXPECT(v5->hard_header_len == ETH_HLEN + VLAN_HLEN && v5->iflink == real->ifindex);
	KEXPECT(!memcmp(v5->dev_addr, real->dev_addr, 6) && !memcmp(v5->broadcast, real->broadcast, 6));
	KEXPECT(vlan_dev_change_flags(v6, VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING) == 0);
	KEXPECT(vlan_dev_change_flags(v6, 0, 0x8) == -EINVAL);

	// A VLAN device cannot come up before its real device, unless loosely bound.
	KEXPECT(dev_open(v5) == -ENETDOWN);
	KEXPECT(dev_open(real) == 0);
	KEXPECT((v5->flags & IFF_UP) && !(v6->flags & IFF_UP));
	KEXPECT(dev_close(real) == 0);
	KEXPECT(!(v5->flags & IFF_UP));
	KEXPECT(dev_open(v6) == 0);
	KEXPECT(dev_open(real) == 0 && (v5->flags & IFF_UP) && (v6->flags & IFF_UP));
	KEXPECT(dev_close(real) == 0 && !(v5->flags & IFF_UP) && (v6->flags & IFF_UP));
	KEXPECT(dev_open(real) == 0);

	// MTU: lowered with the real device, never raised; never above it.
	KEXPECT(dev_set_mtu(real, 1400) == 0 && v5->mtu == 1400 && v6->mtu == 1400);
	KEXPECT(dev_set_mtu(real, 1500) == 0 && v5->mtu == 1400);
	KEXPECT(dev_set_mtu(v5, 1501) == -ERANGE && dev_set_mtu(v5, 1500) == 0 && v5->mtu == 1500);

	// Features: those of the real device's VLAN set follow it.
	real->vlan_features = NETIF_F_SG | NETIF_F_HW_CSUM;
	real->features |= NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO;
	netdev_features_change(real);
	KEXPECT((v5->features & (NETIF_F_SG | NETIF_F_HW_CSUM)) == (NETIF_F_SG | NETIF_F_HW_CSUM));
	KEXPECT(!(v5->features & NETIF_F_TSO));
	real->features &= ~(unsigned long)NETIF_F_SG;
	netdev_features_change(real);
	KEXPECT(!(v5->features & NETIF_F_SG) && (v5->features & NETIF_F_HW_CSUM));

	// Carrier: copied on a change event.
	netif_carrier_off(real);
	call_netdevice_notifiers(NETDEV_CHANGE, real);
	KEXPECT(!netif_carrier_ok(v5) && !netif_carrier_ok(v6));
	netif_carrier_on(real);
	call_netdevice_notifiers(NETDEV_CHANGE, real);
	KEXPECT(netif_carrier_ok(v5) && netif_carrier_ok(v6));

	// A new real address while the real device is down and the loosely
	// bound v6 is up: v6 keeps the old address, which now needs its own
	// entry in the real device's unicast list; v5, down, is left alone.
	KEXPECT(dev_close(real) == 0 && !(v5->flags & IFF_UP) && (v6->flags & IFF_UP));
	int uc_before = real->uc.count;
	sockaddr sa = {};
	sa.sa_family = ARPHRD_ETHER;
	const unsigned char fresh[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
	memcpy(sa.sa_data, fresh, 6);
	KEXPECT(dev_set_mac_address(real, &sa) == 0);
	KEXPECT(real->uc.count == uc_before + 1);
	KEXPECT(!memcmp(vlan_dev_info(v6)->real_dev_addr, fresh, 6) && memcmp(v6->dev_addr, fresh, 6));
	rtnl_unlock();

	// Moving to another namespace is no end of the real device: its VLAN
	// devices stay.
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (!IS_ERR(ns)) {
		rtnl_lock();
		KEXPECT(dev_change_net_namespace_nosysfs(real, ns) == 0 && dev_net(real) == ns);
		KEXPECT(__find_vlan_dev(real, 5) == v5 && __find_vlan_dev(real, 6) == v6);
		KEXPECT(__dev_get_by_name(&init_net, "kvr.5") == v5);
		KEXPECT(dev_change_net_namespace_nosysfs(real, &init_net) == 0);
		rtnl_unlock();
		put_net(ns);
	}

	// The real device goes: its VLAN devices and group go with it.
	unregister_netdev(real);
	KEXPECT(!kv_find("kvr.5") && !kv_find("kvr.6"));
	rtnl_lock();
	bool any = false;
	for (auto &head : vlan_group_hash)
		any |= !hlist_empty(&head);
	rtnl_unlock();
	KEXPECT(!any);
}

namespace {

// Fills the link kind's attributes into a fresh buffer and indexes them;
// the length filled, or -1 when the fill failed or outgrew its estimate.
int kv_dump(net_device *dev, nla_header *tb[IFLA_VLAN_MAX + 1], sk_buff **out)
{
	sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	if (!skb)
		return -1;
	*out = skb;
	if (vlan_link_ops.fill_info(skb, dev) < 0 || skb->len > vlan_link_ops.get_size(dev))
		return -1;
	if (nla_parse(tb, IFLA_VLAN_MAX, (const nla_header *)skb->data, (int)skb->len, nullptr) < 0)
		return -1;
	return (int)skb->len;
}

// The {from, to} pairs of a mapping nest, in order.
int kv_pairs(const nla_header *nest, ifla_vlan_qos_mapping *pairs, int max)
{
	int n = 0;
	const nla_header *attr;
	int rem;
	nla_for_each_attr(attr, nla_data(nest), nla_len(nest), rem) {
		if (n < max && nla_len(attr) >= (int)sizeof(ifla_vlan_qos_mapping))
			memcpy(&pairs[n], nla_data(attr), sizeof(ifla_vlan_qos_mapping));
		n++;
	}
	return n;
}

} // namespace

// The link dump: identifier, flags with a full mask, mapping nests only
// when there are mappings and each in its own direction, and never more
// than the size the dump was planned with.
KTEST(vlan_link_dump_attributes)
{
	memset(&kv, 0, sizeof(kv));
	net_device *real = kv_real("kvd%d", 0, &kv_plain_ops);
	KEXPECT(real != nullptr);
	if (!real)
		return;
	net_device *v = nullptr;
	rtnl_lock();
	KEXPECT(kv_add(real, 9, "kvd.9", &v) == 0);
	if (v) {
		nla_header *tb[IFLA_VLAN_MAX + 1];
		sk_buff *skb = nullptr;
		KEXPECT(kv_dump(v, tb, &skb) > 0);
		KEXPECT(tb[IFLA_VLAN_ID] && nla_get_u16(tb[IFLA_VLAN_ID]) == 9);
		KEXPECT(tb[IFLA_VLAN_FLAGS] && nla_len(tb[IFLA_VLAN_FLAGS]) == (int)sizeof(ifla_vlan_flags));
		if (tb[IFLA_VLAN_FLAGS]) {
			const auto *f = (const ifla_vlan_flags *)nla_data(tb[IFLA_VLAN_FLAGS]);
			KEXPECT(f->flags == VLAN_FLAG_REORDER_HDR && f->mask == 0xffffffffu);
		}
		KEXPECT(!tb[IFLA_VLAN_INGRESS_QOS] && !tb[IFLA_VLAN_EGRESS_QOS]);
		kfree_skb(skb);

		// Tag 5 -> packet 3 in, packet 20 -> tag 4 and packet 1 -> tag 6 out;
		// packet 2 mapped to tag 0 is no mapping.
		vlan_dev_set_ingress_priority(v, 3, 5);
		KEXPECT(vlan_dev_set_egress_priority(v, 20, 4) == 0 && vlan_dev_set_egress_priority(v, 1, 6) == 0);
		KEXPECT(vlan_dev_set_egress_priority(v, 2, 0) == 0);
		KEXPECT(vlan_dev_change_flags(v, 0, VLAN_FLAG_REORDER_HDR) == 0);
		skb = nullptr;
		KEXPECT(kv_dump(v, tb, &skb) > 0);
		KEXPECT(!tb[IFLA_VLAN_FLAGS]);
		ifla_vlan_qos_mapping p[4] = {};
		KEXPECT(tb[IFLA_VLAN_INGRESS_QOS] && kv_pairs(tb[IFLA_VLAN_INGRESS_QOS], p, 4) == 1 && p[0].from == 5 &&
			p[0].to == 3);
		KEXPECT(tb[IFLA_VLAN_EGRESS_QOS] && kv_pairs(tb[IFLA_VLAN_EGRESS_QOS], p, 4) == 2 && p[0].from == 1 &&
			p[0].to == 6 && p[1].from == 20 && p[1].to == 4);
		kfree_skb(skb);
	}
	rtnl_unlock();
	unregister_netdev(real);
	KEXPECT(!kv_find("kvd.9"));
}
