#pragma once
// Loopback set-up shared by the network in-kernel tests.
#include "net/net_namespace.h"
#include "vorix/byteorder.h"
#include "vorix/etherdevice.h"
#include "vorix/in_abi.h"
#include "vorix/ip.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/netlink_abi.h"
#include "vorix/rtnetlink.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/tcp_abi.h"

// A device that exists only to be configured: Ethernet framing, and every
// frame it is given dropped.
static inline int ktest_drop_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const net_device_ops ktest_drop_ops = {.ndo_start_xmit = ktest_drop_xmit};
static inline void ktest_ether_drop_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ktest_drop_ops;
}

// Sends a netlink request of len bytes to the kernel on s and returns the
// error of its acknowledgement (1 when the send failed, 2 when no answer
// came, 3 when a few answers held none); a message before the
// acknowledgement is copied to reply when it fits.
static inline int ktest_netlink_request(socket *s, const void *req, unsigned len, char *reply = nullptr,
					int reply_len = 0)
{
	sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
	msghdr msg = {};
	msg.msg_name = &k;
	msg.msg_namelen = sizeof(k);
	kvec v = {const_cast<void *>(req), len};
	if (kernel_sendmsg(s, &msg, &v, 1, len) != (int)len)
		return 1;
	static char rbuf[4096];
	for (int tries = 0; tries < 8; tries++) {
		msghdr rmsg = {};
		kvec rv = {rbuf, sizeof(rbuf)};
		int n = kernel_recvmsg(s, &rmsg, &rv, 1, sizeof(rbuf), MSG_DONTWAIT);
		if (n <= 0)
			return 2;
		for (nlmsghdr *h = (nlmsghdr *)rbuf; NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
			if (h->nlmsg_type == NLMSG_ERROR)
				return ((nlmsgerr *)NLMSG_DATA(h))->error;
			if (reply && (int)h->nlmsg_len <= reply_len)
				memcpy(reply, h, h->nlmsg_len);
		}
	}
	return 3;
}

// Brings the loopback device up; false (the failure recorded) when it
// cannot be.
static inline bool ktest_loopback_up(ktest_state *__t)
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int err = (lo->flags & IFF_UP) ? 0 : dev_open(lo);
	rtnl_unlock();
	KEXPECT(err == 0);
	return err == 0;
}

// A TCP listener on the loopback device at addr:port (host order), with a
// backlog of 4; *at is its address for connects. Null when it cannot be
// made (the failure recorded).
static inline socket *ktest_loopback_listener(ktest_state *__t, u32 addr, u16 port, sockaddr_in *at)
{
	if (!ktest_loopback_up(__t))
		return nullptr;
	socket *l = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &l) == 0);
	if (!l)
		return nullptr;
	*at = {};
	at->sin_family = AF_INET;
	at->sin_port = htons(port);
	at->sin_addr.s_addr = htonl(addr);
	KEXPECT(kernel_bind(l, (sockaddr *)at, sizeof(*at)) == 0);
	KEXPECT(kernel_listen(l, 4) == 0);
	return l;
}

// A received TCP segment without options from saddr:sport to daddr:dport,
// its data at the TCP header (the IP header pulled, as the receive path
// leaves it); the flags, sequence numbers and route are the caller's.
static inline sk_buff *ktest_tcp_segment(__be32 saddr, __be32 daddr, u16 sport, u16 dport)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	skb_reset_network_header(skb);
	iphdr *iph = (iphdr *)skb_put(skb, sizeof(iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = saddr;
	iph->daddr = daddr;
	skb_set_transport_header(skb, sizeof(iphdr));
	tcphdr *th = (tcphdr *)skb_put(skb, sizeof(tcphdr));
	memset(th, 0, sizeof(*th));
	th->source = htons(sport);
	th->dest = htons(dport);
	th->doff = sizeof(tcphdr) / 4;
	__skb_pull(skb, sizeof(iphdr));
	return skb;
}
