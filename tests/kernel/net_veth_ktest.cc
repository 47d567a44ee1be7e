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
#include "vorix/timer.h"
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

namespace {

constexpr u16 VK_TYPE = 0x88b5; // local experimental Ethertype

struct vk_seen {
	int frames;
	u8 ip_summed;
};
vk_seen vk_got;
net_device *vk_watched;

int vk_rcv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	if (dev == vk_watched) {
		vk_got.frames++;
		vk_got.ip_summed = skb->ip_summed;
	}
	kfree_skb(skb);
	return 0;
}

// A frame of len bytes after its header, from a to b: whether the
// sender reported it transmitted.
bool vk_send(net_device *a, net_device *b, unsigned len)
{
	sk_buff *skb = alloc_skb(len + ETH_HLEN + 16, GFP_KERNEL);
	if (!skb)
		return false;
	skb_reserve(skb, 16);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memcpy(eth->h_dest, b->dev_addr, ETH_ALEN);
	memcpy(eth->h_source, a->dev_addr, ETH_ALEN);
	eth->h_proto = htons(VK_TYPE);
	memset(skb_put(skb, len), 0x5a, len);
	skb->dev = a;
	skb->ip_summed = CHECKSUM_NONE;
	local_bh_disable();
	bool sent = a->netdev_ops->ndo_start_xmit(skb, a) == NETDEV_TX_OK;
	local_bh_enable();
	return sent;
}

void vk_wait(int frames)
{
	for (int i = 0; i < 100 && vk_got.frames < frames; i++)
		msleep(10);
}

} // namespace

// A sender that needs no checksum hands its frames over in the state the
// receiver is set to; a frame too long for the receiver is the receiver's
// drop and not the sender's transmission.
KTEST_THREADED(veth_checksum_state_and_receive_drop)
{
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) == 0);
	if (!s)
		return;
	vk_msg add(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, "kca");
	add.veth(16, "kcb");
	KEXPECT(vk_request(s, add) == 0);
	net_device *a = vk_find("kca"), *b = vk_find("kcb");
	KEXPECT(a && b);
	if (!a || !b) {
		sock_release(s);
		return;
	}
	const ethtool_ops *ops = a->ethtool_ops;
	rtnl_lock();
	KEXPECT(dev_open(a) == 0 && dev_open(b) == 0);
	KEXPECT(ops->get_tx_csum(a) == 0 && ops->get_rx_csum(b) == 0);
	KEXPECT(ops->set_tx_csum(a, 1) == 0 && ops->set_rx_csum(b, 7) == 0);
	KEXPECT(ops->get_tx_csum(a) == 1 && ops->get_rx_csum(b) == 1);
	rtnl_unlock();
	ethtool_cmd cmd = {};
	KEXPECT(ops->get_settings(a, &cmd) == 0);
	KEXPECT(cmd.speed == 10000 && cmd.duplex == DUPLEX_FULL && cmd.autoneg == 0);

	vk_watched = b;
	vk_got = {};
	packet_type pt = {};
	pt.type = htons(VK_TYPE);
	pt.dev = b;
	pt.func = vk_rcv;
	dev_add_pack(&pt);

	KEXPECT(vk_send(a, b, 46));
	vk_wait(1);
	KEXPECT(vk_got.frames == 1 && vk_got.ip_summed == CHECKSUM_UNNECESSARY);
	rtnl_lock();
	KEXPECT(ops->set_rx_csum(b, 0) == 0 && ops->get_rx_csum(b) == 0);
	rtnl_unlock();
	KEXPECT(vk_send(a, b, 46));
	vk_wait(2);
	KEXPECT(vk_got.frames == 2 && vk_got.ip_summed == CHECKSUM_NONE);
	// Without no-checksum-needed the sender's own state travels.
	rtnl_lock();
	KEXPECT(ops->set_rx_csum(b, 1) == 0 && ops->set_tx_csum(a, 0) == 0);
	rtnl_unlock();
	KEXPECT(vk_send(a, b, 46));
	vk_wait(3);
	KEXPECT(vk_got.frames == 3 && vk_got.ip_summed == CHECKSUM_NONE);

	const net_device_stats *sa = dev_get_stats(a);
	KEXPECT(sa->tx_packets == 3 && sa->tx_bytes == 3 * (60 + ETH_HLEN) && sa->tx_dropped == 0);
	const net_device_stats *sb = dev_get_stats(b);
	KEXPECT(sb->rx_packets == 3 && sb->rx_bytes == 3 * (60 + ETH_HLEN) && sb->rx_dropped == 0);

	KEXPECT(vk_send(a, b, b->mtu + 1));
	msleep(50);
	KEXPECT(vk_got.frames == 3);
	sa = dev_get_stats(a);
	KEXPECT(sa->tx_packets == 3 && sa->tx_dropped == 0 && sa->rx_dropped == 0);
	sb = dev_get_stats(b);
	KEXPECT(sb->rx_packets == 3 && sb->rx_dropped == 1 && sb->tx_dropped == 0);

	dev_remove_pack(&pt);
	vk_watched = nullptr;
	vk_msg del(RTM_DELLINK, 0, "kca");
	KEXPECT(vk_request(s, del) == 0);
	KEXPECT(!vk_find("kca") && !vk_find("kcb"));
	sock_release(s);
}
