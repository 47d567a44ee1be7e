// The loopback interface a VRF namespace gets: "lo" plus the VRF id, then a
// shared running suffix while that name is taken, and no interface when the
// suffixed name no longer fits a device name's eight bytes; what it sends
// coming back, its drops, and its statistics on a refused registration.
#include "net/net_namespace.h"
#include "vorix/bottom_half.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ktest.h"
#include "vorix/etherdevice.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/timer.h"

KTEST_THREADED(loopback_names_in_vrf_namespaces)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	net_device *own = ns->loopback_dev;
	KEXPECT(own && !strcmp(own->name, "lo"));
	const int vrfid = ns->vrfid;

	static const struct {
		int vrf, err;
		const char *name;
	} steps[] = {
		{3, 0, "lo3"}, {3, 0, "lo3_21"}, {3, 0, "lo3_22"}, {100, 0, "lo100"}, {100, -EEXIST, nullptr},
	};
	net_device *made[sizeof(steps) / sizeof(steps[0])] = {};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		ns->vrfid = steps[i].vrf;
		ns->loopback_dev = nullptr;
		const int err = loopback_net_ops.init(ns);
		made[i] = err ? nullptr : ns->loopback_dev;
		const char *got = made[i] ? made[i]->name : "(none)";
		if (err != steps[i].err || (steps[i].name && (!made[i] || strcmp(got, steps[i].name))))
			printk(KERN_ERR "ktest: vrf %d step %zu: %d \"%s\", want %d \"%s\"\n", steps[i].vrf, i, err, got,
			       steps[i].err, steps[i].name ? steps[i].name : "(none)");
		KEXPECT(err == steps[i].err);
		if (steps[i].name)
			KEXPECT(made[i] && !strcmp(made[i]->name, steps[i].name));
		else
			KEXPECT(!ns->loopback_dev);
	}
	ns->vrfid = vrfid;
	ns->loopback_dev = own;
	for (net_device *dev : made)
		if (dev)
			unregister_netdev(dev);
	put_net(ns);
}

namespace {

// Refuses the registration of a device named "lo7" once it is set up.
int lo_refuse_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	if (event == NETDEV_POST_INIT && !strcmp(dev->name, "lo7"))
		return notifier_from_errno(-EBUSY);
	return NOTIFY_DONE;
}

notifier_block lo_refuse = {.notifier_call = lo_refuse_event, .next = nullptr, .priority = 0};

} // namespace

// A registration refused after the device's statistics were allocated
// must give them back: the destructor runs only for devices that were
// registered.
KTEST_THREADED(loopback_refused_registration_frees_its_statistics)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	net_device *own = ns->loopback_dev;
	const int vrfid = ns->vrfid;
	KEXPECT(register_netdevice_notifier(&lo_refuse) == 0);
	// The record loopback_dev_init takes comes from where this probe was;
	// once freed again, the next one of its size is there too.
	void *probe = __alloc_percpu(3 * sizeof(u64), __alignof__(u64));
	KEXPECT(probe != nullptr);
	free_percpu(probe);
	ns->vrfid = 7;
	ns->loopback_dev = nullptr;
	KEXPECT(loopback_net_ops.init(ns) == -EBUSY);
	KEXPECT(!ns->loopback_dev);
	void *again = __alloc_percpu(3 * sizeof(u64), __alignof__(u64));
	if (again != probe)
		printk(KERN_ERR "ktest: per-CPU record at %p after the refusal, %p before\n", again, probe);
	KEXPECT(again == probe);
	free_percpu(again);
	(void)unregister_netdevice_notifier(&lo_refuse);
	ns->vrfid = vrfid;
	ns->loopback_dev = own;
	put_net(ns);
}

namespace {

constexpr u16 LO_KTEST_TYPE = 0x88b5; // local experimental Ethertype

struct lo_seen {
	int frames;
	unsigned len;
	u16 protocol;
	bool on_lo, header_gone;
};
lo_seen lo_got;
net_device *lo_watched;

int lo_ktest_rcv(sk_buff *skb, net_device *dev, packet_type *, net_device *)
{
	if (dev == lo_watched) {
		lo_got.frames++;
		lo_got.len = skb->len;
		lo_got.protocol = skb->protocol;
		lo_got.on_lo = skb->dev == dev;
		lo_got.header_gone = skb->data == skb->head + skb->mac_header + ETH_HLEN && skb->data[0] == 0x5a;
	}
	kfree_skb(skb);
	return 0;
}

sk_buff *lo_frame(net_device *lo)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	auto *eth = (ethhdr *)skb_put(skb, ETH_HLEN);
	memset(eth->h_dest, 0, ETH_ALEN);
	memset(eth->h_source, 0, ETH_ALEN);
	eth->h_proto = htons(LO_KTEST_TYPE);
	memset(skb_put(skb, 20), 0x5a, 20);
	skb->dev = lo;
	skb->protocol = htons(LO_KTEST_TYPE);
	return skb;
}

} // namespace

// What loopback sends it receives, on itself and without the Ethernet
// header; a frame its receive queue refuses is a drop, shown as a receive
// error and a receive drop, and neither a received nor a sent packet.
KTEST_THREADED(loopback_frames_come_back_and_drops_count)
{
	struct net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	net_device *lo = ns->loopback_dev;
	rtnl_lock();
	KEXPECT(dev_open(lo) == 0);
	rtnl_unlock();
	lo_watched = lo;
	lo_got = {};
	packet_type pt = {};
	pt.type = htons(LO_KTEST_TYPE);
	pt.dev = lo;
	pt.func = lo_ktest_rcv;
	dev_add_pack(&pt);

	sk_buff *skb = lo_frame(lo);
	KEXPECT(skb && dev_queue_xmit(skb) == 0);
	for (int i = 0; i < 100 && !lo_got.frames; i++)
		msleep(10);
	KEXPECT(lo_got.frames == 1 && lo_got.on_lo && lo_got.header_gone);
	KEXPECT(lo_got.len == 20 && lo_got.protocol == htons(LO_KTEST_TYPE));
	const net_device_stats *s = dev_get_stats(lo);
	KEXPECT(s->rx_packets == 1 && s->tx_packets == 1 && s->rx_bytes == 20 && s->tx_bytes == 20);
	KEXPECT(s->rx_errors == 0 && s->rx_dropped == 0);

	// With bottom halves off the queue is not emptied: with room for one
	// frame, the second is refused.
	sk_buff *a = lo_frame(lo), *b = lo_frame(lo);
	KEXPECT(a && b);
	if (a && b) {
		local_bh_disable();
		const int backlog = netdev_max_backlog;
		netdev_max_backlog = 0;
		KEXPECT(dev_queue_xmit(a) == 0);
		KEXPECT(dev_queue_xmit(b) == 0);
		netdev_max_backlog = backlog;
		local_bh_enable();
	} else {
		kfree_skb(a);
		kfree_skb(b);
	}
	for (int i = 0; i < 100 && lo_got.frames + (int)dev_get_stats(lo)->rx_dropped < 3; i++)
		msleep(10);
	s = dev_get_stats(lo);
	if (s->rx_dropped < 1 || s->rx_errors != s->rx_dropped || s->rx_packets + s->rx_dropped != 3)
		printk(KERN_ERR "ktest: lo rx %lu tx %lu errors %lu dropped %lu\n", (unsigned long)s->rx_packets,
		       (unsigned long)s->tx_packets, (unsigned long)s->rx_errors, (unsigned long)s->rx_dropped);
	KEXPECT(s->rx_dropped >= 1 && s->rx_errors == s->rx_dropped);
	KEXPECT(s->rx_packets + s->rx_dropped == 3 && s->tx_packets == s->rx_packets);
	KEXPECT(lo_got.frames == (int)s->rx_packets);

	dev_remove_pack(&pt);
	lo_watched = nullptr;
	rtnl_lock();
	(void)dev_close(lo);
	rtnl_unlock();
	put_net(ns);
}
