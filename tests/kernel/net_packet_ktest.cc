// Packet sockets from inside. A bind to a device whose unregistration was
// announced between the bind's device lookup and the bind itself: no
// later event would undo the binding, so the bind must leave the socket as
// one whose device went away. The addresses a reader gets: a hardware
// address longer than the record's 8 bytes whole, in the socket's name and
// in the sender's, and a whole-frame socket's device name padded with
// zeros whatever the frame's control area held before.
#include "net/sock.h"
#include "vorix/delay.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/if_packet_abi.h"
#include "vorix/interrupt.h"
#include "vorix/ktest.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/string.h"
#include "ktest_threads.h"

namespace {

int pb_xmit(sk_buff *skb, net_device *)
{
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const net_device_ops pb_ops = {.ndo_start_xmit = pb_xmit};

void pb_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &pb_ops;
}

// A link layer whose parse reports a 16-byte sender address.
constexpr int pr_halen = 16;
int pr_parse(const sk_buff *, unsigned char *haddr)
{
	for (int i = 0; i < pr_halen; i++)
		haddr[i] = (unsigned char)(0x40 + i);
	return pr_halen;
}
const header_ops pr_header_ops = {.parse = pr_parse};

void pr_setup(net_device *dev)
{
	pb_setup(dev);
	dev->header_ops = &pr_header_ops;
	dev->addr_len = pr_halen;
}

struct pb_bind {
	socket *sock;
	int ifindex;
	int result;
};

void pb_bind_thread(void *arg)
{
	auto *b = (pb_bind *)arg;
	sockaddr_ll sll = {};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(0x88b5);
	sll.sll_ifindex = b->ifindex;
	b->result = kernel_bind(b->sock, (sockaddr *)&sll, sizeof(sll));
}

int pb_unregistered;

void pb_unregister_thread(void *arg)
{
	unregister_netdev((net_device *)arg);
	WRITE_ONCE(pb_unregistered, 1);
}

} // namespace

KTEST_THREADED(packet_bind_races_device_unregistration)
{
	net_device *dev = alloc_netdev_mq(0, "kpb0", pb_setup, 1);
	KEXPECT(dev && register_netdev(dev) == 0);
	if (!dev)
		return;
	rtnl_lock();
	KEXPECT(dev_open(dev) == 0);
	rtnl_unlock();
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_PACKET, SOCK_RAW, 0, &s) == 0);
	if (!s)
		return;

	// The bind finds the device, then waits for the socket we own.
	lock_sock(s->sk);
	static pb_bind b;
	b = {s, dev->ifindex, 1};
	ktest_thread *binder = ktest_thread_start(pb_bind_thread, &b);
	KEXPECT(binder && ktest_wait_asleep(binder));
	// The device is announced gone while the bind still holds it.
	pb_unregistered = 0;
	ktest_thread *remover = ktest_thread_start(pb_unregister_thread, dev);
	KEXPECT(remover);
	for (int i = 0; i < 500 && netdev_reg_state_hint(dev) != NETREG_UNREGISTERED; i++)
		msleep(10);
	KEXPECT(netdev_reg_state_hint(dev) == NETREG_UNREGISTERED);
	release_sock(s->sk);
	KEXPECT(binder && ktest_thread_join(binder));
	// The unregistration sleeps until the bind has let the device go.
	for (int i = 0; i < 500 && !READ_ONCE(pb_unregistered); i++)
		msleep(10);
	KEXPECT(READ_ONCE(pb_unregistered) && remover && ktest_thread_join(remover));
	KEXPECT(b.result == 0);

	sockaddr_ll name = {};
	int len = sizeof(name);
	KEXPECT(kernel_getsockname(s, (sockaddr *)&name, &len) == 0);
	KEXPECT(name.sll_ifindex == -1);
	KEXPECT(name.sll_protocol == htons(0x88b5));
	KEXPECT(sock_error(s->sk) == -ENETDOWN);
	sock_release(s);
	free_netdev(dev);
}

KTEST_THREADED(packet_receive_gives_the_whole_sender_address)
{
	net_device *dev = alloc_netdev_mq(0, "kpr0", pr_setup, 1);
	KEXPECT(dev && register_netdev(dev) == 0);
	if (!dev)
		return;
	rtnl_lock();
	KEXPECT(dev_open(dev) == 0);
	rtnl_unlock();
	socket *dg = nullptr, *whole = nullptr;
	KEXPECT(sock_create_kern(AF_PACKET, SOCK_DGRAM, htons(0x88b5), &dg) == 0);
	KEXPECT(sock_create_kern(AF_PACKET, SOCK_PACKET, htons(0x88b5), &whole) == 0);
	if (!dg || !whole)
		return;
	sockaddr_ll at = {};
	at.sll_family = AF_PACKET;
	at.sll_ifindex = dev->ifindex;
	KEXPECT(kernel_bind(dg, (sockaddr *)&at, sizeof(at)) == 0);
	rtnl_lock();
	for (int i = 0; i < pr_halen; i++)
		dev->dev_addr[i] = (unsigned char)(0x60 + i);
	rtnl_unlock();

	// The socket's own name carries the device's whole address too.
	unsigned char own[128];
	memset(own, 0x5a, sizeof(own));
	int ownlen = 0;
	KEXPECT(kernel_getsockname(dg, (sockaddr *)own, &ownlen) == 0);
	KEXPECT(ownlen == 12 + pr_halen && ((sockaddr_ll *)own)->sll_halen == pr_halen);
	bool own_address = true;
	for (int i = 0; i < pr_halen; i++)
		own_address &= own[12 + i] == 0x60 + i;
	KEXPECT(own_address);

	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	KEXPECT(skb);
	if (!skb)
		return;
	skb_reserve(skb, 32);
	auto *eth = (ethhdr *)skb_put(skb, 60);
	memset(skb->data, 0, 60);
	memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
	memset(eth->h_source, 0x22, ETH_ALEN);
	eth->h_proto = htons(0x88b5);
	// What earlier layers leave in the control area.
	memset(skb->cb, 0xaa, sizeof(skb->cb));
	skb->dev = dev;
	skb->protocol = eth_type_trans(skb, dev);
	local_bh_disable();
	(void)netif_receive_skb(skb);
	local_bh_enable();

	char data[64];
	kvec v = {data, sizeof(data)};
	unsigned char from[128];
	memset(from, 0x5a, sizeof(from));
	msghdr m = {};
	m.msg_name = from;
	m.msg_namelen = sizeof(from);
	KEXPECT(kernel_recvmsg(dg, &m, &v, 1, sizeof(data), MSG_DONTWAIT) == 46);
	KEXPECT(m.msg_namelen == 12 + pr_halen);
	auto *sll = (sockaddr_ll *)from;
	KEXPECT(sll->sll_family == AF_PACKET && sll->sll_ifindex == dev->ifindex && sll->sll_halen == pr_halen);
	bool whole_address = true;
	for (int i = 0; i < pr_halen; i++)
		whole_address &= from[12 + i] == 0x40 + i;
	KEXPECT(whole_address);

	memset(from, 0x5a, sizeof(from));
	m = {};
	m.msg_name = from;
	m.msg_namelen = sizeof(from);
	v = {data, sizeof(data)};
	KEXPECT(kernel_recvmsg(whole, &m, &v, 1, sizeof(data), MSG_DONTWAIT) == 60);
	KEXPECT(m.msg_namelen == (int)sizeof(sockaddr_pkt));
	auto *spkt = (sockaddr_pkt *)from;
	KEXPECT(!strcmp((const char *)spkt->spkt_device, "kpr0"));
	bool padded = true;
	for (unsigned i = sizeof("kpr0"); i < sizeof(spkt->spkt_device); i++)
		padded &= spkt->spkt_device[i] == 0;
	KEXPECT(padded);
	KEXPECT(spkt->spkt_protocol == htons(0x88b5));

	sock_release(dg);
	sock_release(whole);
	unregister_netdev(dev);
	free_netdev(dev);
}
