// The internal device: its settings, frames sent on it offered to the
// diverter chain and counted by the answer, and frames injected through
// its receive operation handed to the IPv4 stack as IPv4.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "net/dualstack.h"
#include "net/llc.h"
#include "net/net_namespace.h"
#include "vorix/etherdevice.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink_abi.h"

namespace {
sk_buff *rx_got;
u16 rx_proto;
}

extern "C" {
// The MTU setters assert RTNL, which these cases stand in for.
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
struct net init_net;
extern net_device *liin_dev;
int liin_init(void);
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
void synchronize_net(void) {}
struct net *get_net_ns_by_vrfid(int) { return nullptr; }
void __put_net(struct net *) {}
net_device *alloc_netdev_mq(int, const char *name, void (*setup)(net_device *), unsigned int)
{
	auto *dev = (net_device *)calloc(1, sizeof(net_device));
	strcpy(dev->name, name);
	dev->nd_net = &init_net;
	static u8 zero_addr[6];
	dev->dev_addr = zero_addr;
	setup(dev);
	return dev;
}
int register_netdev(net_device *) { return 0; }
void unregister_netdev(net_device *) {}
void free_netdev(net_device *dev) { free(dev); }
int netif_rx(sk_buff *skb)
{
	rx_got = skb;
	rx_proto = skb->protocol;
	return 0;
}
datalink_proto *register_snap_client(const unsigned char *, llc_rcv_func)
{
	return nullptr;
}
void unregister_snap_client(datalink_proto *) {}
}

namespace {

int answer;
bool claimed_as_sent; // the frame as the diverter saw it: from liin, IPv4, no socket
int claim(int proto, sk_buff *skb)
{
	EXPECT_EQ(proto, 17);
	claimed_as_sent = skb->dev == liin_dev && skb->protocol == htons(ETH_P_IP) && !skb->sk && !skb->destructor;
	return answer;
}

int destructor_runs;
void count_destructor(sk_buff *) { destructor_runs++; }

sk_buff *eth_frame(u16 type)
{
	sk_buff *skb = alloc_skb(128, GFP_ATOMIC);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN + 20);
	memset(eth->h_dest, 0xff, 6);
	memset(eth->h_source, 0x11, 6);
	eth->h_proto = htons(type);
	skb->mac_header = 0;
	return skb;
}

TEST(Liin, SettingsAndTheDiverterDecidingWhatWasSent)
{
	ASSERT_EQ(liin_init(), 0);
	net_device *dev = liin_dev;
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->name, "liin");
	EXPECT_EQ(dev->mtu, 1500u);
	EXPECT_EQ(dev->type, ARPHRD_ETHER);
	EXPECT_EQ(dev->flags, 0x1086u);
	EXPECT_EQ(dev->tx_queue_len, 0u);
	EXPECT_EQ(dev->broadcast[0], 0xff);

	ds_dv_hndler h{claim, nullptr};
	ASSERT_EQ(register_dualstack_diverter(&h), 0);
	struct {
		int answer;
		unsigned long tx_packets, tx_errors;
	} cases[] = {{1, 0, 1}, {0, 1, 1}};
	for (auto &c : cases) {
		answer = c.answer;
		sk_buff *skb = eth_frame(ETH_P_IP);
		skb->dev = dev;
		skb->destructor = count_destructor;
		destructor_runs = 0;
		claimed_as_sent = false;
		// A reference of this test's own, to see that the device let go
		// of the frame whatever the answer.
		skb_get(skb);
		EXPECT_EQ(dev->netdev_ops->ndo_start_xmit(skb, dev), NETDEV_TX_OK);
		EXPECT_TRUE(claimed_as_sent);
		EXPECT_EQ(destructor_runs, 1);
		EXPECT_EQ(atomic_read(&skb->users), 1);
		kfree_skb(skb);
		EXPECT_EQ(dev->stats.tx_packets, c.tx_packets);
		EXPECT_EQ(dev->stats.tx_errors, c.tx_errors);
	}
	EXPECT_EQ(dev->stats.tx_bytes, 20u);
	EXPECT_EQ(deregister_dualstack_diverter(&h), 0);

	// Whatever the link header said, the stack gets IPv4.
	sk_buff *in = eth_frame(0x86dd);
	__skb_pull(in, ETH_HLEN);
	EXPECT_EQ(dev->netdev_ops->ndo_rcv(in, dev), 0);
	ASSERT_EQ(rx_got, in);
	EXPECT_EQ(rx_proto, htons(ETH_P_IP));
	auto *eth = (ethhdr *)(in->head + in->mac_header);
	EXPECT_EQ(eth->h_proto, htons(ETH_P_IP));
	EXPECT_EQ(eth->h_source[0], 0);
	EXPECT_EQ(in->pkt_type, PACKET_HOST);
	EXPECT_EQ(dev->stats.rx_packets, 1u);
	EXPECT_EQ(dev->stats.rx_bytes, 20u);
	kfree_skb(in);
}

} // namespace
