// Virtual Ethernet pairs from inside: the open notifier (every open, with
// or without carrier), a frame sent while the peer is down counted as the
// sender's drop, a peer attribute too short for its header giving the
// peer the defaults, the ethtool statistic naming the peer, and the
// notifier chains' removal results (veth and tun); a bridge port on a
// veth whose peer is down taking a state from user space's spanning tree.
#include "ktest_net.h"
#include "net/bridge/br_private.h"
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/bottom_half.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/ethtool.h"
#include "vorix/if_tun.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/netlink_abi.h"
#include "vorix/notifier.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/veth.h"

namespace {

struct vk_msg {
	union {
		char buf[512];
		nlmsghdr h;
	};
	int nest[4];
	int depth = 0;

	vk_msg(int type, int flags, const char *name)
	{
		memset(buf, 0, sizeof(buf));
		h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
		h.nlmsg_type = (unsigned short)type;
		h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | NLM_F_ACK | flags);
		h.nlmsg_seq = 1;
		if (name)
			put(IFLA_IFNAME, name, (int)strlen(name) + 1);
	}
	void put(int type, const void *data, int len)
	{
		auto *a = (nla_header *)(buf + NLMSG_ALIGN(h.nlmsg_len));
		a->type = (u16)type;
		a->len = (u16)(NLA_HDRLEN + len);
		if (len)
			memcpy(nla_data(a), data, (size_t)len);
		h.nlmsg_len = NLMSG_ALIGN(h.nlmsg_len) + a->len;
	}
	void open(int type)
	{
		nest[depth++] = (int)NLMSG_ALIGN(h.nlmsg_len);
		put(type, nullptr, 0);
	}
	void close()
	{
		auto *a = (nla_header *)(buf + nest[--depth]);
		a->len = (u16)(h.nlmsg_len - (unsigned)nest[depth]);
	}
	// A veth request whose peer attribute carries len bytes of header
	// (16 for a whole one) and then, when peer is given, its name.
	void veth(int header_len, const char *peer)
	{
		open(IFLA_LINKINFO);
		put(IFLA_INFO_KIND, "veth", 5);
		open(IFLA_INFO_DATA);
		open(VETH_INFO_PEER);
		char zero[16] = {};
		auto *a = (nla_header *)(buf + nest[depth - 1]);
		memcpy(nla_data(a), zero, (size_t)header_len);
		h.nlmsg_len += (unsigned)header_len;
		if (peer)
			put(IFLA_IFNAME, peer, (int)strlen(peer) + 1);
		close();
		close();
		close();
	}
};

int vk_request(struct socket *s, vk_msg &m) { return ktest_netlink_request(s, m.buf, m.h.nlmsg_len); }

net_device *vk_find(const char *name)
{
	rtnl_lock();
	net_device *dev = __dev_get_by_name(&init_net, name);
	rtnl_unlock();
	return dev;
}

int vk_events;
unsigned long vk_last_value;
net_device *vk_last_dev;

int vk_notified(notifier_block *, unsigned long value, void *data)
{
	vk_events++;
	vk_last_value = value;
	vk_last_dev = (net_device *)data;
	return NOTIFY_DONE;
}

notifier_block vk_nb = {vk_notified, nullptr, 0};
notifier_block vk_tun_nb = {vk_notified, nullptr, 0};

} // namespace

KTEST(veth_notifier_and_drops)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	KEXPECT(register_veth_notify(&vk_nb) == 0);

	vk_msg add(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, "kva");
	add.veth(16, "kvb");
	KEXPECT(vk_request(s, add) == 0);
	net_device *a = vk_find("kva"), *b = vk_find("kvb");
	KEXPECT(a && b);
	if (!a || !b) {
		sock_release(s);
		return;
	}
	KEXPECT(!netif_carrier_ok(a) && !netif_carrier_ok(b));

	// Opened while the peer is down: no carrier, still announced.
	vk_events = 0;
	rtnl_lock();
	KEXPECT(dev_open(a) == 0);
	rtnl_unlock();
	KEXPECT(vk_events == 1 && vk_last_value == 0 && vk_last_dev == a);
	KEXPECT(!netif_carrier_ok(a) && !netif_carrier_ok(b));

	// The peer is down: the frame is the sender's drop.
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (skb) {
		memset(skb_put(skb, 60), 0xff, 60);
		local_bh_disable();
		KEXPECT(a->netdev_ops->ndo_start_xmit(skb, a) == NETDEV_TX_OK);
		local_bh_enable();
		const net_device_stats *st = dev_get_stats(a);
		KEXPECT(st->tx_dropped == 1 && st->tx_packets == 0);
	}

	rtnl_lock();
	KEXPECT(dev_open(b) == 0);
	rtnl_unlock();
	KEXPECT(vk_events == 2 && vk_last_dev == b);
	KEXPECT(netif_carrier_ok(a) && netif_carrier_ok(b));

	// The statistic names the peer; other string sets are refused.
	KEXPECT(a->ethtool_ops->get_sset_count(a, ETH_SS_STATS) == 1);
	KEXPECT(a->ethtool_ops->get_sset_count(a, ETH_SS_TEST) == -EOPNOTSUPP);
	u64 peer_index = 0;
	a->ethtool_ops->get_ethtool_stats(a, nullptr, &peer_index);
	KEXPECT(peer_index == (u64)b->ifindex);
	ethtool_drvinfo info = {};
	a->ethtool_ops->get_drvinfo(a, &info);
	KEXPECT(!strcmp(info.driver, "veth") && !strcmp(info.version, "1.0"));

	vk_msg del(RTM_DELLINK, 0, "kvb");
	KEXPECT(vk_request(s, del) == 0);
	KEXPECT(!vk_find("kva") && !vk_find("kvb"));

	// A peer attribute shorter than its header: the peer takes defaults.
	KEXPECT(!vk_find("veth0"));
	vk_msg shortpeer(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, "kvc");
	shortpeer.veth(8, nullptr);
	KEXPECT(vk_request(s, shortpeer) == 0);
	KEXPECT(vk_find("kvc") && vk_find("veth0"));
	vk_msg del2(RTM_DELLINK, 0, "kvc");
	KEXPECT(vk_request(s, del2) == 0);
	KEXPECT(!vk_find("kvc") && !vk_find("veth0"));

	KEXPECT(unregister_veth_notify(&vk_nb) == 0);
	KEXPECT(unregister_veth_notify(&vk_nb) == -ENOENT);
	KEXPECT(register_tun_notify(&vk_tun_nb) == 0);
	KEXPECT(unregister_tun_notify(&vk_tun_nb) == 0);
	KEXPECT(unregister_tun_notify(&vk_tun_nb) == -ENOENT);
	sock_release(s);
}

// A user-space spanning tree sets port states through family-7 set-link
// requests; a port without carrier may only be disabled.
KTEST(veth_bridge_port_state_needs_carrier)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	vk_msg add(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, "kbp");
	add.veth(16, "kbq");
	KEXPECT(vk_request(s, add) == 0);
	KEXPECT(br_add_bridge(&init_net, "kbr0") == 0);
	net_device *a = vk_find("kbp"), *b = vk_find("kbq"), *brdev = vk_find("kbr0");
	KEXPECT(a && b && brdev);
	if (!a || !b || !brdev) {
		sock_release(s);
		return;
	}
	rtnl_lock();
	KEXPECT(br_add_if(br_of(brdev), a) == 0);
	KEXPECT(dev_open(a) == 0);
	rtnl_unlock();
	bridge_port *p = a->br_port;
	KEXPECT(p && !netif_carrier_ok(a));
	if (!p) {
		sock_release(s);
		return;
	}
	auto setlink = [&](u8 state) {
		vk_msg m(RTM_SETLINK, 0, nullptr);
		auto *ifi = (ifinfomsg *)NLMSG_DATA(&m.h);
		ifi->ifi_family = AF_BRIDGE;
		ifi->ifi_index = a->ifindex;
		m.put(IFLA_BR_PORT_STATE, &state, 1);
		return vk_request(s, m);
	};
	KEXPECT(setlink(BR_STATE_FORWARDING) == -ENETDOWN);
	KEXPECT(p->state == BR_STATE_DISABLED);
	KEXPECT(setlink(BR_STATE_DISABLED) == 0);
	rtnl_lock();
	KEXPECT(dev_open(b) == 0);
	rtnl_unlock();
	KEXPECT(netif_carrier_ok(a));
	KEXPECT(setlink(BR_STATE_FORWARDING) == 0);
	KEXPECT(p->state == BR_STATE_FORWARDING);

	rtnl_lock();
	KEXPECT(br_del_if(br_of(brdev), a) == 0);
	rtnl_unlock();
	KEXPECT(br_del_bridge(&init_net, "kbr0") == 0);
	vk_msg del(RTM_DELLINK, 0, "kbp");
	KEXPECT(vk_request(s, del) == 0);
	KEXPECT(!vk_find("kbp") && !vk_find("kbq") && !vk_find("kbr0"));
	sock_release(s);
}
