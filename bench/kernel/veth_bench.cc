// One frame through a virtual Ethernet pair: allocated, queued on one end
// (queueing discipline, veth transmit, forward to the peer) and taken
// off the receive backlog by the NET_RX softirq thread, with no protocol
// handler to hand it to. The sender yields after each frame, so that the
// thread takes it at once, as it does a frame arriving alone: without
// that the backlog fills in the warm-up and every measured frame is a
// drop. (Batches of frames would leave the figure to the slab's state:
// it moved by 7% between the benchmark alone and in the full run.)
#include "net/net_namespace.h"
#include "net/rtnetlink.h"
#include "vorix/bottom_half.h"
#include "vorix/etherdevice.h"
#include "vorix/ktest.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/netlink_abi.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/rtnetlink_abi.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/veth.h"

namespace {

// Appends one attribute; returns where it starts.
int vb_put(char *buf, unsigned *len, int type, const void *data, int dlen)
{
	int at = (int)NLMSG_ALIGN(*len);
	auto *a = (nla_header *)(buf + at);
	a->type = (u16)type;
	a->len = (u16)(NLA_HDRLEN + dlen);
	if (dlen)
		memcpy(nla_data(a), data, (size_t)dlen);
	*len = (unsigned)at + a->len;
	return at;
}

void vb_close(char *buf, unsigned len, int at) { ((nla_header *)(buf + at))->len = (u16)(len - (unsigned)at); }

// The pair vbench0 (sender) and vbench1, both up; made once.
net_device *vb_pair()
{
	static net_device *sender;
	if (sender)
		return sender;
	struct socket *s = nullptr;
	if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s))
		return nullptr;
	static char buf[256];
	memset(buf, 0, sizeof(buf));
	auto *h = (nlmsghdr *)buf;
	unsigned len = NLMSG_LENGTH(sizeof(ifinfomsg));
	vb_put(buf, &len, IFLA_IFNAME, "vbench0", 8);
	int li = vb_put(buf, &len, IFLA_LINKINFO, nullptr, 0);
	vb_put(buf, &len, IFLA_INFO_KIND, "veth", 5);
	int data = vb_put(buf, &len, IFLA_INFO_DATA, nullptr, 0);
	int peer = vb_put(buf, &len, VETH_INFO_PEER, nullptr, 0);
	len += sizeof(ifinfomsg);
	vb_put(buf, &len, IFLA_IFNAME, "vbench1", 8);
	vb_close(buf, len, peer);
	vb_close(buf, len, data);
	vb_close(buf, len, li);
	h->nlmsg_len = len;
	h->nlmsg_type = RTM_NEWLINK;
	h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
	sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
	msghdr msg = {};
	msg.msg_name = &k;
	msg.msg_namelen = sizeof(k);
	kvec v = {buf, len};
	int sent = kernel_sendmsg(s, &msg, &v, 1, len);
	sock_release(s);
	if (sent != (int)len)
		return nullptr;
	rtnl_lock();
	net_device *a = __dev_get_by_name(&init_net, "vbench0");
	net_device *b = __dev_get_by_name(&init_net, "vbench1");
	if (a && b && dev_open(a) == 0 && dev_open(b) == 0)
		sender = a;
	// The carrier's queueing discipline is attached by the link watch.
	linkwatch_run_queue();
	rtnl_unlock();
	return sender;
}

} // namespace

KBENCH_THREADED(veth_frame, 20000)
{
	net_device *dev = vb_pair();
	if (!dev)
		return;
	unsigned long before = dev_get_stats(dev)->tx_packets;
	for (unsigned long i = 0; i < __iterations; i++) {
		sk_buff *skb = alloc_skb(64 + 16, GFP_KERNEL);
		if (!skb)
			return;
		skb_reserve(skb, 16);
		auto *eh = (ethhdr *)skb_put(skb, 60);
		memset(eh, 0xff, ETH_ALEN);
		memset(eh->h_source, 0x02, ETH_ALEN);
		eh->h_proto = htons(0x88b5);
		skb_reset_mac_header(skb);
		skb->dev = dev;
		skb->protocol = htons(0x88b5);
		local_bh_disable();
		(void)dev_queue_xmit(skb);
		local_bh_enable();
		cond_resched();
	}
	// A frame that never reached the peer would make the figure a
	// drop's, not a delivery's.
	unsigned long sent = dev_get_stats(dev)->tx_packets - before;
	if (sent != __iterations) {
		printk(KERN_ERR "veth_frame: %lu of %lu frames delivered\n", sent, __iterations);
		kbench_fail("frames dropped on the way to the peer");
	}
}
