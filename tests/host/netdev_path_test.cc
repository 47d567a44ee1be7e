// The device receive and transmit paths over a fake device: the backlog's
// limit, the softirq's budget, receive filters, receive-offload holding
// and merging, and the transmit cases of a queue-less device, software
// segmentation and checksumming, and queue selection.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "host_support.h"
// The driver operations are the kernel side of the header.
#define __KERNEL__ 1
#include "vorix/ethtool.h"
#undef __KERNEL__
#include "net/checksum.h"
#include "net/sock.h"
#include "vorix/jhash.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/interrupt.h"
#include "vorix/netdevice.h"
#include "vorix/notifier.h"
#include "vorix/pkt_sched.h"

extern "C" {
list_head ptype_base[16];
list_head ptype_all;
// The VLAN receive statistics are per processor (net/8021q/vlan_core.cc).
unsigned long __per_cpu_offset[NR_CPUS];
int weight_p = 64, netdev_max_backlog = 1000, netdev_budget = 300;
void __netdev_watchdog_up(net_device *) {}
int net_rx_init(void);
page *virt_to_page(const void *) { return nullptr; }
unsigned long raised;
void raise_softirq_irqoff(unsigned int nr) { raised |= 1ul << nr; }
void __raise_softirq_irqoff(unsigned int nr) { raised |= 1ul << nr; }
void raise_softirq(unsigned int nr) { raised |= 1ul << nr; }
void open_softirq(int, void (*)(softirq_action *)) {}
int register_cpu_notifier(notifier_block *) { return 0; }
int net_ratelimit(void) { return 1; }
s64 ktime_get_real(void) { return 1; }
void dump_stack(void) {}
int yields;
int cond_resched_softirq_context(void) { return ++yields, 0; }
unsigned long local_softirq_pending(void) { return 0; }
void do_softirq(void) {}
int test_cpu;
int raw_smp_processor_id(void) { return test_cpu; }
void local_bh_disable(void) {}
void local_bh_enable(void) {}
// A page here is the buffer itself.
void *page_address(const page *pg) { return (void *)pg; }
// Releasing a test page scribbles on its link header, so that a pointer
// kept into a released fragment shows.
unsigned char test_pages[6][128];
void put_page(page *pg)
{
	unsigned char *p = (unsigned char *)pg;
	if (p >= &test_pages[0][0] && p < &test_pages[0][0] + sizeof(test_pages))
		memset(p, 0xaa, ETH_HLEN);
}
int dma_flushes;
void dma_issue_pending_all(void) { dma_flushes++; }
u16 eth_type_trans(sk_buff *skb, net_device *)
{
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	return ((ethhdr *)skb_mac_header(skb))->h_proto;
}
}

namespace {

struct fake_dev {
	net_device dev{};
	netdev_queue txq[4]{};
	Qdisc noq{};
	net_device_ops ops{};
	std::vector<sk_buff *> sent;
	int busy_after = -1; // start_xmit answers BUSY from this call on
	fake_dev(unsigned queues = 1)
	{
		strcpy(dev.name, "fk0");
		dev.ifindex = 7;
		dev.netdev_ops = &ops;
		dev._tx = txq;
		dev.num_tx_queues = dev.real_num_tx_queues = queues;
		dev.flags = IFF_UP;
		dev.gso_max_segs = 65535;
		for (auto &q : txq) {
			q.dev = &dev;
			q.qdisc = &noq;
			q.xmit_lock_owner = -1;
			spin_lock_init(&q._xmit_lock);
		}
		INIT_LIST_HEAD(&dev.napi_list);
	}
	~fake_dev()
	{
		for (sk_buff *s : sent)
			kfree_skb(s);
	}
};
fake_dev *cur;

int fake_xmit(sk_buff *skb, net_device *)
{
	if (cur->busy_after >= 0 && (int)cur->sent.size() >= cur->busy_after)
		return NETDEV_TX_BUSY;
	cur->sent.push_back(skb);
	return NETDEV_TX_OK;
}

std::vector<std::string> got; // "tap" / "proto" per delivery
int tap_rcv(sk_buff *skb, net_device *, packet_type *, net_device *)
{
	got.push_back(skb->pkt_type == PACKET_OUTGOING ? "tap-out" : "tap");
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}
int proto_rcv(sk_buff *skb, net_device *, packet_type *, net_device *)
{
	got.push_back("proto" + std::to_string(NAPI_GRO_CB(skb)->count));
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

sk_buff *make_frame(net_device *dev, unsigned char flow, unsigned payload = 50)
{
	sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	skb_reserve(skb, 32);
	ethhdr *eth = (ethhdr *)skb_put(skb, ETH_HLEN + payload);
	memset(eth, 0, ETH_HLEN + payload);
	eth->h_source[5] = flow;
	eth->h_proto = __builtin_bswap16(0x88b5);
	skb->dev = dev;
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HLEN);
	skb->protocol = eth->h_proto;
	return skb;
}

struct netpath : testing::Test {
	packet_type proto{}, tap{};
	void SetUp() override
	{
		INIT_LIST_HEAD(&ptype_all);
		for (auto &l : ptype_base)
			INIT_LIST_HEAD(&l);
		static bool once = (net_rx_init(), true);
		(void)once;
		got.clear();
		proto.type = __builtin_bswap16(0x88b5);
		proto.func = proto_rcv;
		list_add_tail(&proto.list, &ptype_base[0x88b5 & 15]);
	}
	void add_tap() { tap.type = __builtin_bswap16(ETH_P_ALL), tap.func = tap_rcv, list_add_tail(&tap.list, &ptype_all); }
	sk_buff *frame(net_device *dev, unsigned char flow = 0) { return make_frame(dev, flow); }
};

TEST_F(netpath, BacklogHoldsAThousandAndOneThenDrops)
{
	fake_dev fd;
	netif_rx_stats *st = netdev_rx_stat_of(0);
	u32 dropped = st->dropped, squeeze = st->time_squeeze;
	for (int i = 0; i < 1001; i++)
		ASSERT_EQ(netif_rx(frame(&fd.dev)), NET_RX_SUCCESS);
	EXPECT_TRUE(raised & (1ul << NET_RX_SOFTIRQ));
	EXPECT_EQ(netif_rx(frame(&fd.dev)), NET_RX_DROP);
	EXPECT_EQ(st->dropped, dropped + 1);
	// One softirq run delivers its budget (whole polls of 64) and re-raises;
	// the copies its handlers queued to the DMA engine start all the same.
	raised = 0;
	int flushes = dma_flushes;
	net_rx_action(nullptr);
	EXPECT_EQ(got.size(), 320u);
	EXPECT_EQ(st->time_squeeze, squeeze + 1);
	EXPECT_TRUE(raised & (1ul << NET_RX_SOFTIRQ));
	EXPECT_EQ(dma_flushes, flushes + 1);
	for (int i = 0; i < 3; i++)
		net_rx_action(nullptr);
	EXPECT_EQ(got.size(), 1001u);
	EXPECT_TRUE(list_empty(&softnet_data_of(0)->poll_list));
}

TEST_F(netpath, ReceiveFilterStopsHandlersNotTaps)
{
	fake_dev fd;
	fd.ops.ndo_rx_filter = [](net_device *, sk_buff *) { return 1; };
	add_tap();
	packet_type tap2 = tap;
	list_add_tail(&tap2.list, &ptype_all);
	EXPECT_EQ(netif_receive_skb(frame(&fd.dev)), NET_RX_SUCCESS);
	EXPECT_EQ(got, (std::vector<std::string>{"tap", "tap"}));
	fd.ops.ndo_rx_filter = nullptr;
	got.clear();
	// No handler for the protocol: freed, and the result says so.
	sk_buff *skb = frame(&fd.dev);
	skb->protocol = __builtin_bswap16(0x0800);
	list_del(&tap.list);
	list_del(&tap2.list);
	EXPECT_EQ(netif_receive_skb(skb), NET_RX_DROP);
	EXPECT_TRUE(got.empty());
}

// The bridge's port record is its own: here an int naming the port.
std::vector<std::string> seen; // "handler@device" per delivery
int record_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *)
{
	seen.push_back(std::string(pt->dev ? "bound" : "any") + "@" + dev->name + (skb->pkt_type == PACKET_OTHERHOST ? "/other" : ""));
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

int bridge_calls;
bool bridge_keeps;
sk_buff *bridge_hook(bridge_port *p, sk_buff *skb)
{
	bridge_calls++;
	seen.push_back(p ? "bridge" + std::to_string(*(int *)p) : "bridge-none");
	if (bridge_keeps) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// A bonding slave's frames go to the master unless the slave is inactive
// and its mode has no use for them; then only handlers bound to the slave
// itself see them.
TEST_F(netpath, BondingSlaveFramesByRole)
{
	struct Case {
		const char *name;
		unsigned short slave_flags, master_flags;
		u16 proto;
		unsigned char pkt_type;
		bool to_master;
	};
	const Case cases[] = {
		{"active", 0, 0, 0x88b5, PACKET_HOST, true},
		{"inactive", IFF_SLAVE_INACTIVE, 0, 0x88b5, PACKET_HOST, false},
		{"needarp-arp", IFF_SLAVE_INACTIVE | IFF_SLAVE_NEEDARP, 0, 0x0806, PACKET_HOST, true},
		{"needarp-other", IFF_SLAVE_INACTIVE | IFF_SLAVE_NEEDARP, 0, 0x88b5, PACKET_HOST, false},
		{"alb-unicast", IFF_SLAVE_INACTIVE, IFF_MASTER_ALB, 0x88b5, PACKET_HOST, true},
		{"alb-broadcast", IFF_SLAVE_INACTIVE, IFF_MASTER_ALB, 0x88b5, PACKET_BROADCAST, false},
		{"alb-multicast", IFF_SLAVE_INACTIVE, IFF_MASTER_ALB, 0x88b5, PACKET_MULTICAST, false},
		{"8023ad-lacp", IFF_SLAVE_INACTIVE, IFF_MASTER_8023AD, 0x8809, PACKET_HOST, true},
		{"8023ad-other", IFF_SLAVE_INACTIVE, IFF_MASTER_8023AD, 0x88b5, PACKET_HOST, false},
	};
	for (const Case &c : cases) {
		fake_dev slave, master;
		strcpy(master.dev.name, "bond0");
		slave.dev.master = &master.dev;
		slave.dev.priv_flags = c.slave_flags;
		master.dev.priv_flags = c.master_flags;
		packet_type any{}, bound{};
		any.func = bound.func = record_rcv;
		bound.dev = &slave.dev;
		INIT_LIST_HEAD(&ptype_all);
		list_add_tail(&any.list, &ptype_all);
		list_add_tail(&bound.list, &ptype_all);
		seen.clear();
		sk_buff *skb = frame(&slave.dev);
		skb->protocol = __builtin_bswap16(c.proto);
		skb->pkt_type = c.pkt_type;
		(void)netif_receive_skb(skb);
		std::vector<std::string> want = c.to_master ? std::vector<std::string>{"any@bond0", "bound@bond0"}
							    : std::vector<std::string>{"bound@fk0"};
		if (c.to_master && c.proto == 0x88b5)
			want.push_back("proto0");
		std::vector<std::string> all = seen;
		all.insert(all.end(), got.begin(), got.end());
		got.clear();
		EXPECT_EQ(all, want) << c.name;
		list_del(&any.list);
		list_del(&bound.list);
	}
	// An ARP-monitoring master has its slaves' receive time kept.
	fake_dev slave, master;
	slave.dev.master = &master.dev;
	master.dev.priv_flags = IFF_MASTER_ARPMON;
	jiffies = 4242;
	(void)netif_receive_skb(frame(&slave.dev));
	EXPECT_EQ(slave.dev.last_rx, 4242u);
}

// A tap during which the device leaves its bridge, as br_del_if on
// another CPU would clear the port.
int unport_rcv(sk_buff *skb, net_device *dev, packet_type *pt, net_device *orig)
{
	dev->br_port = nullptr;
	return record_rcv(skb, dev, pt, orig);
}

// A bridge port's frames go to the bridge after the taps, unless looped
// back or marked to bypass it; what the bridge gives back is delivered.
// The port handed to the bridge is the one tested, even when the device
// leaves the bridge while the taps run.
TEST_F(netpath, BridgePortFramesThroughTheHook)
{
	struct Case {
		const char *name;
		bool port, hook, keeps, unport_in_tap;
		unsigned char pkt_type, bypass;
		std::vector<std::string> want;
	};
	const Case cases[] = {
		{"consumed", true, true, true, false, PACKET_HOST, 0, {"any@fk0", "bridge3"}},
		{"given-back", true, true, false, false, PACKET_HOST, 0, {"any@fk0", "bridge3", "proto0"}},
		{"bypass-mark", true, true, true, false, PACKET_HOST, 0xfb, {"any@fk0", "proto0"}},
		{"loopback", true, true, true, false, PACKET_LOOPBACK, 0, {"any@fk0", "proto0"}},
		{"no-port", false, true, true, false, PACKET_HOST, 0, {"any@fk0", "proto0"}},
		{"no-bridge-loaded", true, false, true, false, PACKET_HOST, 0, {"any@fk0", "proto0"}},
		{"port-gone-in-tap", true, true, true, true, PACKET_HOST, 0, {"any@fk0", "bridge3"}},
	};
	for (const Case &c : cases) {
		fake_dev fd;
		int port = 3;
		fd.dev.br_port = c.port ? (bridge_port *)&port : nullptr;
		br_handle_frame_hook = c.hook ? bridge_hook : nullptr;
		bridge_keeps = c.keeps;
		packet_type any{};
		any.func = c.unport_in_tap ? unport_rcv : record_rcv;
		INIT_LIST_HEAD(&ptype_all);
		list_add_tail(&any.list, &ptype_all);
		seen.clear();
		sk_buff *skb = frame(&fd.dev);
		skb->pkt_type = c.pkt_type;
		skb->bypass_mark = c.bypass;
		(void)netif_receive_skb(skb);
		std::vector<std::string> all = seen;
		all.insert(all.end(), got.begin(), got.end());
		got.clear();
		EXPECT_EQ(all, c.want) << c.name;
		list_del(&any.list);
	}
	br_handle_frame_hook = nullptr;
}

// Without VLAN devices a hardware-stripped tag keeps the frame on its
// device; one for a VLAN (not identifier 0) is not for this host.
TEST_F(netpath, StrippedVlanTagWithoutVlanDevices)
{
	const struct {
		u16 tci;
		const char *want;
	} cases[] = {{0x1000 | 5, "any@fk0/other"}, {0x1000 | 0x2000, "any@fk0"}, {5, "any@fk0"}};
	for (auto c : cases) {
		fake_dev fd;
		packet_type any{};
		any.type = __builtin_bswap16(0x88b5);
		any.func = record_rcv;
		list_del(&proto.list);
		list_add_tail(&any.list, &ptype_base[0x88b5 & 15]);
		seen.clear();
		sk_buff *skb = frame(&fd.dev);
		skb->vlan_tci = c.tci;
		EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
		EXPECT_EQ(seen, std::vector<std::string>{c.want}) << c.tci;
		list_del(&any.list);
		list_add_tail(&proto.list, &ptype_base[0x88b5 & 15]);
	}
}

// A flow handler for the offload: packets with equal link headers merge.
sk_buff **flow_gro_receive(sk_buff **head, sk_buff *skb)
{
	NAPI_GRO_CB(skb)->data_offset = 0;
	for (sk_buff **pp = head; *pp; pp = &(*pp)->next) {
		if (NAPI_GRO_CB(*pp)->same_flow) {
			(void)skb_gro_receive(pp, skb);
			break;
		}
	}
	return nullptr;
}
int flow_gro_complete(sk_buff *) { return 0; }

TEST_F(netpath, OffloadHoldsEightFlowsAndMergesEqualOnes)
{
	fake_dev fd;
	fd.dev.features = NETIF_F_GRO;
	proto.gro_receive = flow_gro_receive;
	proto.gro_complete = flow_gro_complete;
	napi_struct napi{};
	netif_napi_add(&fd.dev, &napi, [](napi_struct *, int) { return 0; }, 64);
	for (unsigned char f = 0; f < 8; f++)
		EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, f)), NET_RX_SUCCESS);
	EXPECT_EQ(napi.gro_count, 8u);
	EXPECT_TRUE(got.empty());
	// A ninth flow goes straight up; a packet of a held flow merges.
	EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, 8)), NET_RX_SUCCESS);
	EXPECT_EQ(got, std::vector<std::string>{"proto0"});
	EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, 3)), NET_RX_SUCCESS);
	EXPECT_EQ(napi.gro_count, 8u);
	got.clear();
	napi_gro_flush(&napi);
	EXPECT_EQ(got.size(), 8u);
	EXPECT_EQ(std::count(got.begin(), got.end(), "proto2"), 1);
	EXPECT_EQ(napi.gro_list, nullptr);
	// Without the device feature nothing is held.
	fd.dev.features = 0;
	got.clear();
	EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, 1)), NET_RX_SUCCESS);
	EXPECT_EQ(got.size(), 1u);
	netif_napi_del(&napi);
}

// A packet socket of the flow's type, opened while packets are held,
// stands first among the type's handlers: the offload steps are still
// the protocol's, and the merged packet reaches the protocol whole.
TEST_F(netpath, TapOfTheTypeBeforeTheOffloadHandler)
{
	fake_dev fd;
	fd.dev.features = NETIF_F_GRO;
	proto.gro_receive = flow_gro_receive;
	proto.gro_complete = flow_gro_complete;
	napi_struct napi{};
	netif_napi_add(&fd.dev, &napi, [](napi_struct *, int) { return 0; }, 64);
	EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, 1)), NET_RX_SUCCESS);
	EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, 1)), NET_RX_SUCCESS);
	packet_type sock_hook{};
	sock_hook.type = proto.type;
	sock_hook.func = tap_rcv;
	list_add(&sock_hook.list, &ptype_base[0x88b5 & 15]);
	EXPECT_EQ(napi_gro_receive(&napi, frame(&fd.dev, 1)), NET_RX_SUCCESS);
	EXPECT_EQ(napi.gro_count, 1u);
	EXPECT_TRUE(got.empty());
	host_log_take();
	napi_gro_flush(&napi);
	EXPECT_EQ(got, (std::vector<std::string>{"tap", "proto3"}));
	EXPECT_EQ(host_log_take(), "");
	list_del(&sock_hook.list);
	netif_napi_del(&napi);
}

// Leaves the offset where the caller put it (past the link header).
sk_buff **frag_flow_gro_receive(sk_buff **head, sk_buff *skb)
{
	for (sk_buff **pp = head; *pp; pp = &(*pp)->next) {
		if (NAPI_GRO_CB(*pp)->same_flow) {
			(void)skb_gro_receive(pp, skb);
			break;
		}
	}
	return nullptr;
}

// Frames whose link header is still in the page: the flow is told by
// that header, not by the empty linear part, whether or not the header
// had to be pulled out of a short first fragment.
TEST_F(netpath, PagedFramesOfOneFlowMerge)
{
	fake_dev fd;
	fd.dev.features = NETIF_F_GRO;
	proto.gro_receive = frag_flow_gro_receive;
	proto.gro_complete = flow_gro_complete;
	napi_struct napi{};
	netif_napi_add(&fd.dev, &napi, [](napi_struct *, int) { return 0; }, 64);
	auto paged = [&](unsigned char *pg, unsigned char flow, unsigned first) {
		sk_buff *skb = napi_get_frags(&napi);
		EXPECT_NE(skb, nullptr);
		memset(pg, 0, 128);
		ethhdr *eth = (ethhdr *)pg;
		eth->h_source[5] = flow;
		eth->h_proto = __builtin_bswap16(0x88b5);
		// A first fragment of `first` bytes, the rest in a second one.
		skb_fill_page_desc(skb, 0, (page *)pg, 0, (int)first);
		if (first < 100)
			skb_fill_page_desc(skb, 1, (page *)pg, (int)first, (int)(100 - first));
		skb->len += 100;
		skb->data_len += 100;
		skb->truesize += 100;
		return napi_gro_frags(&napi);
	};
	const unsigned firsts[] = {100, 8};
	for (unsigned first : firsts) {
		got.clear();
		EXPECT_EQ(paged(test_pages[0], 1, first), NET_RX_SUCCESS);
		EXPECT_EQ(paged(test_pages[1], 2, first), NET_RX_SUCCESS);
		EXPECT_EQ(napi.gro_count, 2u) << first;
		EXPECT_EQ(paged(test_pages[2], 1, first), NET_RX_SUCCESS);
		EXPECT_EQ(paged(test_pages[3], 1, first), NET_RX_SUCCESS);
		EXPECT_EQ(napi.gro_count, 2u) << first;
		EXPECT_TRUE(got.empty()) << first;
		napi_gro_flush(&napi);
		std::sort(got.begin(), got.end());
		EXPECT_EQ(got, (std::vector<std::string>{"proto1", "proto3"})) << first;
	}
	netif_napi_del(&napi);
}

TEST_F(netpath, PollAtFullWeightWithDisableSetIsCompleted)
{
	fake_dev fd;
	napi_struct napi{};
	netif_napi_add(&fd.dev, &napi, [](napi_struct *, int budget) { return budget; }, 16);
	clear_bit(NAPI_STATE_SCHED, &napi.state);
	napi_schedule(&napi);
	set_bit(NAPI_STATE_DISABLE, &napi.state);
	net_rx_action(nullptr);
	EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &napi.state));
	EXPECT_TRUE(list_empty(&softnet_data_of(0)->poll_list));
	netif_napi_del(&napi);
}

TEST_F(netpath, QueuelessDeviceCases)
{
	fake_dev fd;
	cur = &fd;
	fd.ops.ndo_start_xmit = fake_xmit;
	add_tap();
	sk_buff *skb = frame(&fd.dev);
	skb_push(skb, ETH_HLEN);
	EXPECT_EQ(dev_queue_xmit(skb), 0);
	EXPECT_EQ(fd.sent.size(), 1u);
	EXPECT_EQ(got, std::vector<std::string>{"tap-out"});
	host_log_take();
	netif_tx_stop_queue(&fd.txq[0]);
	EXPECT_EQ(dev_queue_xmit(frame(&fd.dev)), -ENETDOWN);
	EXPECT_NE(host_log_take().find("Virtual device fk0 asks to queue packet!"), std::string::npos);
	clear_bit(__QUEUE_STATE_XOFF, &fd.txq[0].state);
	// The driver sending on its own queue from its transmit call.
	fd.ops.ndo_start_xmit = [](sk_buff *skb, net_device *dev) {
		static int depth;
		if (depth++ == 0) {
			EXPECT_EQ(dev_queue_xmit(make_frame(dev, 0)), -ENETDOWN);
		}
		depth--;
		cur->sent.push_back(skb);
		return NETDEV_TX_OK;
	};
	EXPECT_EQ(dev_queue_xmit(frame(&fd.dev)), 0);
	EXPECT_NE(host_log_take().find("Dead loop on virtual device fk0, fix it urgently!"), std::string::npos);
	fd.dev.flags = 0;
	EXPECT_EQ(dev_queue_xmit(frame(&fd.dev)), -ENETDOWN);
	EXPECT_EQ(host_log_take(), "");
	list_del(&tap.list);
}

// A queue-less device's transmit lock held by the idle task of another
// processor (pid 0, as is this processor's idle task): the sender waits
// its turn and sends, it is no recursion of its own.
TEST_F(netpath, QueuelessLockHeldByAnotherIdleProcessor)
{
	fake_dev fd;
	cur = &fd;
	fd.ops.ndo_start_xmit = fake_xmit;
	ASSERT_EQ(current->pid, 0);
	host_log_take();
	for (int holder : {0, 2}) {
		test_cpu = 1;
		fd.txq[0].xmit_lock_owner = holder;
		const int rc = dev_queue_xmit(frame(&fd.dev));
		test_cpu = 0;
		EXPECT_EQ(rc, NETDEV_TX_OK) << holder;
		EXPECT_EQ(host_log_take(), "") << holder;
		EXPECT_EQ(fd.txq[0].xmit_lock_owner, -1) << holder;
	}
	EXPECT_EQ(fd.sent.size(), 2u);
}

TEST(netpath_tx, QueueFromTheReceiveQueue)
{
	fake_dev fd(4);
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb->queue_mapping = 6;
	EXPECT_EQ(skb_tx_hash(&fd.dev, skb), 1);
	skb->queue_mapping = 0;
	EXPECT_LT(skb_tx_hash(&fd.dev, skb), 4);
	// The socket's hash chooses the queue; a socket without one falls
	// back to the protocol, as does a packet without a socket.
	skb_tx_hashrnd = 0x1234567;
	skb->protocol = 0x0008;
	auto queue_of = [](u32 h) {
		u32 x = jhash2(&h, 1, skb_tx_hashrnd);
		return (u16)(((u64)x * 4) >> 32);
	};
	const u16 by_proto = skb_tx_hash(&fd.dev, skb);
	EXPECT_EQ(by_proto, queue_of(0x0008));
	struct sock sk{};
	skb->sk = &sk;
	EXPECT_EQ(skb_tx_hash(&fd.dev, skb), by_proto);
	bool seen[4] = {};
	for (u32 h = 1; h <= 64; h++) {
		sk.sk_hash = h * 0x9e3779b1u;
		u16 q = skb_tx_hash(&fd.dev, skb);
		EXPECT_EQ(q, queue_of(sk.sk_hash)) << h;
		seen[q] = true;
	}
	EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
	skb->sk = nullptr;
	kfree_skb(skb);
}

// The watchdog times a queue from its stamp: a frame the driver took
// through a queue the sender holds stamps it, a refused one or one sent
// through a lockless driver's queue does not.
TEST(netpath_tx, TakenFrameStampsAHeldQueue)
{
	fake_dev fd;
	cur = &fd;
	fd.ops.ndo_start_xmit = fake_xmit;
	INIT_LIST_HEAD(&ptype_all);
	struct {
		int owner;
		int busy_after;
		bool stamped;
	} cases[] = {{3, -1, true}, {-1, -1, false}, {3, 0, false}};
	for (auto c : cases) {
		jiffies = 5000;
		fd.txq[0].trans_start = 0;
		fd.txq[0].xmit_lock_owner = c.owner;
		fd.busy_after = c.busy_after;
		sk_buff *skb = alloc_skb(200, GFP_KERNEL);
		memset(skb_put(skb, ETH_HLEN + 50), 0, ETH_HLEN + 50);
		skb_reset_mac_header(skb);
		skb->dev = &fd.dev;
		int rc = dev_hard_start_xmit(skb, &fd.dev, &fd.txq[0]);
		EXPECT_EQ(rc, c.busy_after < 0 ? NETDEV_TX_OK : NETDEV_TX_BUSY) << c.owner;
		EXPECT_EQ(fd.txq[0].trans_start, c.stamped ? 5000u : 0u) << c.owner << " " << c.busy_after;
		if (rc != NETDEV_TX_OK)
			kfree_skb(skb);
	}
	fd.txq[0].xmit_lock_owner = -1;
}

// A packet to segment that is not waiting for a checksum is reported
// with the driver that made it and its socket's route capabilities.
TEST(netpath_tx, SegmentingAnUnsummedPacketNamesTheDriver)
{
	fake_dev fd;
	static const ethtool_ops eops = {.get_drvinfo = [](net_device *, ethtool_drvinfo *info) {
		strcpy(info->driver, "fkdrv");
	}};
	fd.dev.ethtool_ops = &eops;
	fd.dev.features = NETIF_F_SG;
	static sock sk;
	sk.sk_route_caps = 0x1234;
	INIT_LIST_HEAD(&ptype_all);
	for (auto &l : ptype_base)
		INIT_LIST_HEAD(&l);
	sk_buff *skb = alloc_skb(200, GFP_KERNEL);
	memset(skb_put(skb, ETH_HLEN + 50), 0, ETH_HLEN + 50);
	skb->dev = &fd.dev;
	skb->sk = &sk;
	skb->protocol = __builtin_bswap16(0x88b5);
	skb_set_network_header(skb, ETH_HLEN);
	skb_shinfo(skb)->gso_size = 10;
	skb->ip_summed = CHECKSUM_NONE;
	host_log_take();
	sk_buff *segs = skb_gso_segment(skb, NETIF_F_SG);
	EXPECT_EQ(segs, ERR_PTR(-EPROTONOSUPPORT));
	std::string log = host_log_take();
	EXPECT_NE(log.find("<warning>fkdrv: caps=(0x1, 0x1234) len=50 data_len=0 ip_summed=0\n"), std::string::npos) << log;
	EXPECT_EQ(skb->data, skb_mac_header(skb));
	skb->sk = nullptr;
	kfree_skb(skb);
}

// Packets drivers released from interrupt context are freed by the
// softirq, which offers the processor between them.
TEST(netpath_tx, ReleasedPacketsFreedWithAYieldBetween)
{
	softnet_data *sd = softnet_data_of(0);
	for (int i = 0; i < 3; i++) {
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		atomic_set(&skb->users, 0);
		skb->next = sd->completion_queue;
		sd->completion_queue = skb;
	}
	yields = 0;
	host_log_take();
	net_tx_action(nullptr);
	EXPECT_EQ(sd->completion_queue, nullptr);
	EXPECT_EQ(yields, 2);
	EXPECT_EQ(host_log_take(), "");
}

TEST(netpath_tx, SoftwareChecksumWhenTheDeviceCannot)
{
	fake_dev fd;
	cur = &fd;
	fd.ops.ndo_start_xmit = fake_xmit;
	fd.dev.features = NETIF_F_IP_CSUM;
	INIT_LIST_HEAD(&ptype_all);
	// A tagged frame is the device's to sum when the protocol after the
	// tag is, and the device sums on VLANs too.
	struct {
		u16 proto, inner;
		unsigned long vlan_features;
		bool summed;
	} cases[] = {{0x86dd, 0, 0, true},
		     {0x0800, 0, 0, false},
		     {0x8100, 0x0800, NETIF_F_IP_CSUM, false},
		     {0x8100, 0x0800, 0, true},
		     {0x8100, 0x86dd, NETIF_F_IP_CSUM, true}};
	for (auto c : cases) {
		fd.dev.vlan_features = c.vlan_features;
		sk_buff *skb = alloc_skb(200, GFP_KERNEL);
		skb_reserve(skb, 32);
		unsigned char *d = skb_put(skb, 80);
		for (int i = 0; i < 80; i++)
			d[i] = (unsigned char)(i * 5 + 1);
		d[40] = d[41] = 0;
		d[ETH_HLEN + 2] = (unsigned char)(c.inner >> 8);
		d[ETH_HLEN + 3] = (unsigned char)c.inner;
		skb->dev = &fd.dev;
		skb->protocol = __builtin_bswap16(c.proto);
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum_start = (u16)(skb_headroom(skb) + 34);
		skb->csum_offset = 6;
		u16 want = csum_fold(csum_partial(d + 34, 46, 0));
		ASSERT_EQ(dev_queue_xmit(skb), 0);
		sk_buff *out = fd.sent.back();
		u16 stored;
		memcpy(&stored, out->data + 40, 2);
		EXPECT_EQ(out->ip_summed, c.summed ? CHECKSUM_NONE : CHECKSUM_PARTIAL) << c.proto << " " << c.inner;
		EXPECT_EQ(stored, c.summed ? want : 0) << c.proto << " " << c.inner;
	}
}

// A driver that does its own locking is called without the queue's lock;
// any other holds it, named as its owner, through the call.
TEST(netpath_tx, LocklessDriverTakesNoQueueLock)
{
	fake_dev fd;
	cur = &fd;
	INIT_LIST_HEAD(&ptype_all);
	static int owner_seen;
	fd.ops.ndo_start_xmit = [](sk_buff *skb, net_device *) {
		owner_seen = cur->txq[0].xmit_lock_owner;
		cur->sent.push_back(skb);
		return NETDEV_TX_OK;
	};
	for (bool lockless : {false, true}) {
		fd.dev.features = lockless ? NETIF_F_LLTX : 0;
		owner_seen = -2;
		ASSERT_EQ(dev_queue_xmit(make_frame(&fd.dev, 0)), 0);
		if (lockless)
			EXPECT_EQ(owner_seen, -1);
		else
			EXPECT_GE(owner_seen, 0);
		EXPECT_EQ(fd.txq[0].xmit_lock_owner, -1) << lockless;
	}
}

// A GSO packet the device cannot segment: the protocol's segmentation
// runs in the transmit path, and a busy driver keeps the rest.
sk_buff *test_gso_segment(sk_buff *skb, int features)
{
	skb_set_transport_header(skb, 0);
	__skb_pull(skb, 0);
	return skb_segment(skb, features);
}

TEST(netpath_tx, BusyDriverKeepsTheRestOfTheSegments)
{
	fake_dev fd;
	cur = &fd;
	fd.ops.ndo_start_xmit = fake_xmit;
	fd.dev.features = NETIF_F_SG;
	INIT_LIST_HEAD(&ptype_all);
	for (auto &l : ptype_base)
		INIT_LIST_HEAD(&l);
	packet_type gso{};
	gso.type = __builtin_bswap16(0x88b5);
	gso.gso_segment = test_gso_segment;
	list_add(&gso.list, &ptype_base[0x88b5 & 15]);
	sk_buff *skb = alloc_skb(600, GFP_KERNEL);
	skb_reserve(skb, 64);
	memset(skb_put(skb, ETH_HLEN + 400), 0x5a, ETH_HLEN + 400);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, ETH_HLEN);
	skb->dev = &fd.dev;
	skb->protocol = __builtin_bswap16(0x88b5);
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(skb)->gso_size = 100;
	skb_shinfo(skb)->gso_type = 1;
	fd.busy_after = 2;
	EXPECT_EQ(dev_hard_start_xmit(skb, &fd.dev, &fd.txq[0]), NETDEV_TX_BUSY);
	ASSERT_EQ(fd.sent.size(), 2u);
	EXPECT_EQ(fd.sent[0]->len, ETH_HLEN + 100u);
	int left = 0;
	for (sk_buff *s = skb->next; s; s = s->next)
		left++;
	EXPECT_EQ(left, 2);
	fd.busy_after = -1;
	EXPECT_EQ(dev_hard_start_xmit(skb, &fd.dev, &fd.txq[0]), NETDEV_TX_OK);
	EXPECT_EQ(fd.sent.size(), 4u);
	// More segments than the device takes: its GSO features go, and only
	// they.
	fd.dev.features |= 1ul << NETIF_F_GSO_SHIFT;
	const unsigned long kept = fd.dev.features & ~(unsigned long)NETIF_F_GSO_MASK;
	fd.dev.gso_max_segs = 1;
	sk_buff *two = alloc_skb(600, GFP_KERNEL);
	skb_reserve(two, 64);
	memset(skb_put(two, ETH_HLEN + 200), 0x5a, ETH_HLEN + 200);
	skb_reset_mac_header(two);
	skb_set_network_header(two, ETH_HLEN);
	two->dev = &fd.dev;
	two->protocol = gso.type;
	two->ip_summed = CHECKSUM_PARTIAL;
	skb_shinfo(two)->gso_size = 100;
	skb_shinfo(two)->gso_type = 1;
	skb_shinfo(two)->gso_segs = 2;
	EXPECT_EQ(dev_hard_start_xmit(two, &fd.dev, &fd.txq[0]), NETDEV_TX_OK);
	EXPECT_EQ(fd.dev.features, kept);
	EXPECT_EQ(fd.sent.size(), 6u);
}

} // namespace

// A driver that does not take the packet: the discipline keeps it in
// front of its queue, counted, and sends it first once the queue wakes.
// Only a busy driver's refusal goes unlogged; another processor holding
// a lockless driver's lock counts as a collision.
TEST_F(netpath, RefusedPacketWaitsInFrontOfTheDiscipline)
{
	static int answer;
	struct {
		int result;
		const char *log;
		unsigned collisions;
	} cases[] = {{NETDEV_TX_BUSY, "", 0}, {NETDEV_TX_LOCKED, "", 1}, {0x30, "BUG fk0 code 48 qlen 0", 0}};
	for (auto c : cases) {
		fake_dev fd;
		cur = &fd;
		fd.ops.ndo_start_xmit = [](sk_buff *skb, net_device *) {
			if (answer != NETDEV_TX_OK)
				return answer;
			cur->sent.push_back(skb);
			return NETDEV_TX_OK;
		};
		if (c.result == NETDEV_TX_LOCKED)
			fd.dev.features = NETIF_F_LLTX;
		Qdisc q{};
		spin_lock_init(&q.root_lock);
		skb_queue_head_init(&q.q);
		INIT_LIST_HEAD(&q.list);
		q.dev_queue = &fd.txq[0];
		q.enqueue = [](sk_buff *skb, Qdisc *sch) __no_lock_analysis { return qdisc_enqueue_tail(skb, sch); };
		q.dequeue = [](Qdisc *sch) __no_lock_analysis { return qdisc_dequeue_head(sch); };
		fd.txq[0].qdisc = &q;
		const unsigned collisions = netdev_rx_stat_of(0)->cpu_collision;
		host_log_take();
		answer = c.result;
		raised = 0;
		sk_buff *a = frame(&fd.dev), *b = frame(&fd.dev);
		EXPECT_EQ(dev_queue_xmit(a), NET_XMIT_SUCCESS) << c.result;
		EXPECT_EQ(q.gso_skb, a) << c.result;
		EXPECT_EQ(q.q.qlen, 1u) << c.result;
		EXPECT_EQ(q.qstats.requeues, 1u) << c.result;
		EXPECT_TRUE(test_bit(__QDISC_STATE_SCHED, &q.state)) << c.result;
		EXPECT_FALSE(test_bit(__QDISC_STATE_RUNNING, &q.state)) << c.result;
		EXPECT_TRUE(raised & (1ul << NET_TX_SOFTIRQ)) << c.result;
		EXPECT_EQ(netdev_rx_stat_of(0)->cpu_collision - collisions, c.collisions) << c.result;
		std::string log = host_log_take();
		if (*c.log)
			EXPECT_NE(log.find(c.log), std::string::npos) << log;
		else
			EXPECT_EQ(log, "") << c.result;
		// A stopped queue leaves the waiting packet where it is.
		answer = NETDEV_TX_OK;
		netif_tx_stop_queue(&fd.txq[0]);
		EXPECT_EQ(dev_queue_xmit(b), NET_XMIT_SUCCESS);
		EXPECT_TRUE(fd.sent.empty());
		EXPECT_EQ(q.gso_skb, a);
		EXPECT_EQ(q.q.qlen, 2u);
		clear_bit(__QUEUE_STATE_XOFF, &fd.txq[0].state);
		net_tx_action(nullptr);
		EXPECT_EQ(fd.sent, (std::vector<sk_buff *>{a, b})) << c.result;
		EXPECT_EQ(q.gso_skb, nullptr);
		EXPECT_EQ(q.q.qlen, 0u);
		EXPECT_EQ(q.qstats.requeues, 1u);
		EXPECT_EQ(q.state, 0ul);
	}
}
