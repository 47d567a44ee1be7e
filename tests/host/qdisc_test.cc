// Queueing disciplines: pfifo_fast's bands by priority, the fifo kinds'
// limits in packets and bytes with their drop rules as a table, blackhole,
// and the options a dump reports.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "vorix/err.h"
#include "vorix/mm.h"
#include "vorix/module.h"
#include "vorix/netlink.h"
#include "vorix/pkt_sched.h"
#include "vorix/timer.h"

extern "C" {
void *page_address(const page *) { return nullptr; }
void put_page(page *) {}
void init_timer_key(timer_list *, const char *, void *) {}
int mod_timer(timer_list *, unsigned long) { return 0; }
int del_timer(timer_list *) { return 0; }
unsigned long round_jiffies(unsigned long j) { return j; }
void __netif_schedule(Qdisc *) {}
char *netdev_drivername(const net_device *, char *buffer, int) { return buffer; }
int rtnl_is_locked(void) { return 1; }
void __rtnl_assert(const char *, int) {}
// Module references by module, as a kind's discipline holds them.
int module_refs;
void __module_get(module *m) { module_refs += m != nullptr; }
void module_put(module *m) { module_refs -= m != nullptr; }
// Another processor lets go of a discipline after a few of our sleeps.
Qdisc *busy_qdisc;
unsigned long busy_bit;
int sleeps, sleeps_until_idle;
void msleep(unsigned int)
{
	if (++sleeps == sleeps_until_idle && busy_qdisc)
		clear_bit(busy_bit, &busy_qdisc->state);
}
}

namespace {

struct fake_dev {
	net_device dev{};
	netdev_queue txq{};
	fake_dev(unsigned long qlen, unsigned mtu = 1500)
	{
		dev.tx_queue_len = qlen;
		dev.mtu = mtu;
		dev.hard_header_len = 14;
		txq.dev = &dev;
	}
};

sk_buff *packet(unsigned len, u32 priority = 0)
{
	sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	skb_put(skb, len);
	qdisc_skb_cb_of(skb)->pkt_len = len; // as the root's entry sets it
	skb->priority = priority;
	return skb;
}

std::vector<unsigned> drain(Qdisc *q)
{
	std::vector<unsigned> lens;
	while (sk_buff *skb = q->dequeue(q)) {
		lens.push_back(skb->len);
		kfree_skb(skb);
	}
	return lens;
}

// A TCA_OPTIONS attribute holding len bytes of a fifo limit.
struct fifo_opt {
	nla_header h;
	u32 limit;
};

TEST(Qdisc, PfifoFastServesBandsByPriority)
{
	fake_dev d(100);
	Qdisc *q = qdisc_create_dflt(&d.dev, &d.txq, &pfifo_fast_ops, TC_H_ROOT);
	ASSERT_NE(q, nullptr);
	unsigned total = 0;
	for (u32 prio = 0; prio < 16; prio++) {
		EXPECT_EQ(q->enqueue(packet(100 + prio, prio + 16), q), NET_XMIT_SUCCESS) << prio;
		total += 100 + prio;
	}
	EXPECT_EQ(q->q.qlen, 16u);
	EXPECT_EQ(q->qstats.backlog, total);
	EXPECT_EQ(q->bstats.packets, 16u);
	EXPECT_EQ(q->ops->peek(q)->len, 106u);
	// Band 0 (priorities 6, 7), then band 1, then band 2, each in order;
	// only the low four bits of the priority count.
	std::vector<unsigned> want = {106, 107, 100, 104, 108, 109, 110, 111, 112, 113, 114, 115, 101, 102, 103, 105};
	EXPECT_EQ(drain(q), want);
	EXPECT_EQ(q->q.qlen, 0u);
	EXPECT_EQ(q->qstats.backlog, 0u);
	EXPECT_EQ(q->ops->peek(q), nullptr);
	qdisc_destroy(q);
}

TEST(Qdisc, PfifoFastDropsAtTheDeviceQueueLength)
{
	fake_dev d(2);
	Qdisc *q = qdisc_create_dflt(&d.dev, &d.txq, &pfifo_fast_ops, TC_H_ROOT);
	EXPECT_EQ(q->enqueue(packet(10, 6), q), NET_XMIT_SUCCESS);
	EXPECT_EQ(q->enqueue(packet(20, 2), q), NET_XMIT_SUCCESS);
	EXPECT_EQ(q->enqueue(packet(30, 0), q), NET_XMIT_DROP);
	EXPECT_EQ(q->qstats.drops, 1u);
	EXPECT_EQ(q->bstats.packets, 2u);
	qdisc_reset(q);
	EXPECT_EQ(q->q.qlen, 0u);
	EXPECT_EQ(q->dequeue(q), nullptr);
	qdisc_destroy(q);
}

TEST(Qdisc, FifoLimitsAndDropRules)
{
	struct Case {
		const char *name;
		Qdisc_ops *ops;
		int opt_limit; // -1: no options
		std::vector<unsigned> lens;
		std::vector<int> results;
		std::vector<unsigned> left;
		unsigned drops, packets;
		unsigned long qlen = 3; // the device's transmit queue length
	};
	const std::vector<Case> cases = {
		{"pfifo", &pfifo_qdisc_ops, 2, {10, 20, 30}, {0, 0, NET_XMIT_DROP}, {10, 20}, 1, 2},
		{"bfifo", &bfifo_qdisc_ops, 250, {100, 100, 100, 50}, {0, 0, NET_XMIT_DROP, 0}, {100, 100, 50}, 1, 3},
		{"bfifo-exact", &bfifo_qdisc_ops, 200, {100, 100}, {0, 0}, {100, 100}, 0, 2},
		{"head-drop", &pfifo_head_drop_qdisc_ops, 2, {10, 20, 30}, {0, 0, NET_XMIT_CN}, {20, 30}, 1, 2},
		// Without options: the device's queue length, in bytes for bfifo.
		{"pfifo-default", &pfifo_qdisc_ops, -1, {1, 2, 3, 4}, {0, 0, 0, NET_XMIT_DROP}, {1, 2, 3}, 1, 3},
		{"bfifo-default", &bfifo_qdisc_ops, -1, {1000, 1000, 1000, 1000}, {0, 0, 0, NET_XMIT_DROP},
		 {1000, 1000, 1000}, 1, 3},
		// A device without a queue length still holds one packet.
		{"pfifo-no-queue-length", &pfifo_qdisc_ops, -1, {1, 2}, {0, NET_XMIT_DROP}, {1}, 1, 1, 0},
	};
	for (const Case &c : cases) {
		fake_dev d(c.qlen, 986);
		Qdisc *q = qdisc_alloc(&d.txq, c.ops);
		ASSERT_FALSE(IS_ERR(q));
		fifo_opt opt = {{8, TCA_OPTIONS}, (u32)c.opt_limit};
		ASSERT_EQ(c.ops->init(q, c.opt_limit < 0 ? nullptr : &opt.h), 0) << c.name;
		for (size_t i = 0; i < c.lens.size(); i++)
			EXPECT_EQ(q->enqueue(packet(c.lens[i]), q), c.results[i]) << c.name << " packet " << i;
		EXPECT_EQ(q->qstats.drops, c.drops) << c.name;
		EXPECT_EQ(q->bstats.packets, c.packets) << c.name;
		unsigned backlog = 0;
		for (unsigned l : c.left)
			backlog += l;
		EXPECT_EQ(q->qstats.backlog, backlog) << c.name;
		// Sent bytes count only what stayed: a head drop takes its
		// packet's bytes back.
		EXPECT_EQ(q->bstats.bytes, backlog) << c.name;
		EXPECT_EQ(drain(q), c.left) << c.name;
		EXPECT_EQ(q->qstats.backlog, 0u) << c.name;
		qdisc_destroy(q);
	}
}

TEST(Qdisc, FifoRefusesShortOptionsAndDropsFromEitherEnd)
{
	fake_dev d(10);
	Qdisc *q = qdisc_alloc(&d.txq, &pfifo_qdisc_ops);
	nla_header shortopt = {6, TCA_OPTIONS};
	EXPECT_EQ(q->ops->init(q, &shortopt), -EINVAL);
	ASSERT_EQ(q->ops->init(q, nullptr), 0);
	for (unsigned len : {10u, 20u, 30u})
		(void)q->enqueue(packet(len), q);
	EXPECT_EQ(pfifo_qdisc_ops.drop(q), 30u);
	EXPECT_EQ(pfifo_head_drop_qdisc_ops.drop(q), 10u);
	EXPECT_EQ(q->qstats.backlog, 20u);
	EXPECT_EQ(drain(q), std::vector<unsigned>{20});
	EXPECT_EQ(pfifo_qdisc_ops.drop(q), 0u);
	qdisc_destroy(q);
}

TEST(Qdisc, FifoChildOfAClassfulParentTakesItsLimit)
{
	fake_dev d(100);
	Qdisc *parent = qdisc_create_dflt(&d.dev, &d.txq, &pfifo_fast_ops, TC_H_ROOT);
	parent->handle = 0x00050000;
	struct {
		Qdisc_ops *ops;
		unsigned limit, len;
		unsigned long kept; // of five packets
	} cases[] = {
		{&pfifo_qdisc_ops, 2, 10, 2},
		{&bfifo_qdisc_ops, 25, 10, 2},
		{&pfifo_head_drop_qdisc_ops, 3, 10, 3},
		{&blackhole_qdisc_ops, 2, 10, 0}, // no limit: left as it is
	};
	for (auto &c : cases) {
		Qdisc *q = fifo_create_dflt(parent, c.ops, c.limit);
		ASSERT_FALSE(IS_ERR_OR_NULL(q)) << c.ops->id;
		EXPECT_EQ(q->parent, 0x00050001u) << c.ops->id;
		for (int i = 0; i < 5; i++)
			(void)q->enqueue(packet(c.len), q);
		EXPECT_EQ(q->q.qlen, c.kept) << c.ops->id;
		qdisc_destroy(q);
	}
	EXPECT_EQ(fifo_set_limit(parent, 3), -EOPNOTSUPP);
	qdisc_destroy(parent);
}

TEST(Qdisc, BlackholeAndNoopDiscardEverything)
{
	fake_dev d(10);
	Qdisc *q = qdisc_alloc(&d.txq, &blackhole_qdisc_ops);
	EXPECT_EQ(q->enqueue(packet(10), q), NET_XMIT_SUCCESS);
	EXPECT_EQ(q->qstats.drops, 1u);
	EXPECT_EQ(q->dequeue(q), nullptr);
	qdisc_destroy(q);
	EXPECT_EQ(noop_qdisc.enqueue(packet(10), &noop_qdisc), NET_XMIT_CN);
	EXPECT_EQ(noop_qdisc.dequeue(&noop_qdisc), nullptr);
	EXPECT_EQ(noqueue_qdisc.enqueue, nullptr);
	// Built-in disciplines are never freed.
	qdisc_destroy(&noop_qdisc);
	EXPECT_STREQ(noop_qdisc.ops->id, "noop");
}

TEST(Qdisc, DumpsReportTheirOptions)
{
	fake_dev d(7);
	struct {
		Qdisc_ops *ops;
		std::vector<unsigned char> payload;
	} cases[] = {
		{&pfifo_fast_ops, {3, 0, 0, 0, 1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
		{&pfifo_qdisc_ops, {7, 0, 0, 0}},
	};
	for (auto &c : cases) {
		Qdisc *q = qdisc_create_dflt(&d.dev, &d.txq, c.ops, TC_H_ROOT);
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		ASSERT_GT(c.ops->dump(q, skb), 0);
		auto *nla = (nla_header *)skb->data;
		EXPECT_EQ(nla->type, TCA_OPTIONS);
		ASSERT_EQ(nla_len(nla), (int)c.payload.size()) << c.ops->id;
		EXPECT_EQ(0, memcmp(nla_data(nla), c.payload.data(), c.payload.size())) << c.ops->id;
		kfree_skb(skb);
		qdisc_destroy(q);
	}
}

// A device with several transmit queues, up with its carrier.
struct mq_dev {
	net_device dev{};
	netdev_queue txq[4]{};
	mq_dev(unsigned nq, unsigned long qlen)
	{
		dev.tx_queue_len = qlen;
		dev.num_tx_queues = dev.real_num_tx_queues = nq;
		dev._tx = txq;
		dev.rx_queue.dev = &dev;
		for (auto &q : txq)
			q.dev = &dev;
		dev_init_scheduler(&dev);
	}
};

int count_class(Qdisc *, unsigned long cl, qdisc_walker *w)
{
	w->count += 0;
	return cl == 3 ? -1 : 0;
}

TEST(Qdisc, MultiqueueDevicesGetAnMqRootOverAQueueEach)
{
	mq_dev d(4, 1000);
	for (auto &q : d.txq)
		q.trans_start = 77;
	dev_activate(&d.dev);
	Qdisc *root = d.dev.qdisc;
	ASSERT_STREQ(root->ops->id, "mq");
	// Activated queues start unstamped: the watchdog times them from the
	// device's activation, not from a frame before it.
	for (auto &q : d.txq)
		EXPECT_EQ(q.trans_start, 0u);
	EXPECT_TRUE(root->flags & TCQ_F_MQROOT);
	for (unsigned i = 0; i < 4; i++) {
		Qdisc *child = d.txq[i].qdisc;
		EXPECT_STREQ(child->ops->id, "pfifo_fast") << i;
		EXPECT_EQ(child->parent, TC_H_MAKE(0, i + 1));
		EXPECT_TRUE(child->flags & TCQ_F_CAN_BYPASS);
		EXPECT_EQ(child->enqueue(packet(100 * (i + 1)), child), NET_XMIT_SUCCESS);
	}
	d.txq[2].qdisc->qstats.drops = 5;
	// The root's counters are the sums over its queues.
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	EXPECT_EQ(root->ops->dump(root, skb), 0);
	EXPECT_EQ(root->q.qlen, 4u);
	EXPECT_EQ(root->bstats.bytes, 1000u);
	EXPECT_EQ(root->bstats.packets, 4u);
	EXPECT_EQ(root->qstats.backlog, 1000u);
	EXPECT_EQ(root->qstats.drops, 5u);
	kfree_skb(skb);

	// Classes 1..4 are the queues; others do not exist.
	const Qdisc_class_ops *cops = root->ops->cl_ops;
	struct {
		u32 classid;
		unsigned long want;
	} cases[] = {{1, 1}, {4, 4}, {0, 0}, {5, 0}};
	for (auto &c : cases)
		EXPECT_EQ(cops->get(root, c.classid), c.want) << c.classid;
	EXPECT_EQ(cops->leaf(root, 2), d.txq[1].qdisc_sleeping);
	tcmsg tcm{};
	tcm.tcm_parent = TC_H_MAKE(0, 9);
	EXPECT_EQ(cops->select_queue(root, &tcm), &d.txq[0]);
	tcm.tcm_parent = TC_H_MAKE(0, 3);
	EXPECT_EQ(cops->select_queue(root, &tcm), &d.txq[2]);
	qdisc_walker w{};
	w.fn = count_class;
	cops->walk(root, &w);
	EXPECT_EQ(w.count, 2);
	EXPECT_EQ(w.stop, 1);

	dev_deactivate(&d.dev);
	dev_shutdown(&d.dev);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
}

// Taking a device down waits until no processor runs its disciplines or
// has one waiting for NET_TX, whichever queue it belongs to.
TEST(Qdisc, DeactivationWaitsForBusyDisciplines)
{
	struct {
		unsigned queue;
		unsigned long bit;
	} cases[] = {{0, __QDISC_STATE_RUNNING}, {2, __QDISC_STATE_SCHED}, {3, -1ul}};
	for (auto &c : cases) {
		mq_dev d(4, 1000);
		dev_activate(&d.dev);
		busy_qdisc = nullptr;
		sleeps = 0;
		sleeps_until_idle = 3;
		if (c.bit != -1ul) {
			busy_qdisc = d.txq[c.queue].qdisc_sleeping;
			busy_bit = c.bit;
			set_bit(c.bit, &busy_qdisc->state);
		}
		dev_deactivate(&d.dev);
		EXPECT_EQ(sleeps, c.bit == -1ul ? 0 : 3) << c.queue;
		for (auto &q : d.txq)
			EXPECT_EQ(q.qdisc, &noop_qdisc);
		busy_qdisc = nullptr;
		dev_shutdown(&d.dev);
		EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
	}
}

// Unregistration takes every discipline off the device, the ingress one
// included, so that none keeps it referenced.
TEST(Qdisc, ShutdownDestroysTheIngressDiscipline)
{
	mq_dev d(1, 1000);
	dev_activate(&d.dev);
	Qdisc *ingress = qdisc_create_dflt(&d.dev, &d.dev.rx_queue, &pfifo_qdisc_ops, TC_H_INGRESS);
	ASSERT_NE(ingress, nullptr);
	ingress->flags |= TCQ_F_INGRESS;
	d.dev.rx_queue.qdisc_sleeping = ingress;
	dev_activate(&d.dev);
	EXPECT_EQ(d.dev.rx_queue.qdisc, ingress);
	dev_deactivate(&d.dev);
	dev_shutdown(&d.dev);
	EXPECT_EQ(d.dev.rx_queue.qdisc_sleeping, &noop_qdisc);
	EXPECT_EQ(d.dev.rx_queue.qdisc, &noop_qdisc);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
}

// A discipline holds its kind's module from creation to destruction, one
// whose set-up fails included.
TEST(Qdisc, DisciplinesHoldTheirKindsModule)
{
	static module owner_mod;
	Qdisc_ops fifo = pfifo_qdisc_ops, mq = mq_qdisc_ops;
	fifo.owner = mq.owner = &owner_mod;
	mq_dev d(1, 1000);
	Qdisc *q = qdisc_create_dflt(&d.dev, &d.txq[0], &fifo, TC_H_ROOT);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(module_refs, 1);
	qdisc_destroy(q);
	EXPECT_EQ(module_refs, 0);
	EXPECT_EQ(qdisc_create_dflt(&d.dev, &d.txq[0], &mq, TC_H_ROOT), nullptr);
	EXPECT_EQ(module_refs, 0);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
}

TEST(Qdisc, MqOnlyAsTheRootOfAMultiqueueDevice)
{
	struct {
		unsigned nq;
		u32 parent;
	} cases[] = {{1, TC_H_ROOT}, {4, TC_H_MAKE(0x10000U, 1)}};
	for (auto &c : cases) {
		mq_dev d(c.nq, 1000);
		Qdisc *q = qdisc_alloc(&d.txq[0], &mq_qdisc_ops);
		q->parent = c.parent;
		EXPECT_EQ(mq_qdisc_ops.init(q, nullptr), -EOPNOTSUPP) << c.nq;
		qdisc_destroy(q);
		EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
	}
	// No transmit queue length: the single-queue default is "noqueue".
	mq_dev d(4, 0);
	dev_activate(&d.dev);
	EXPECT_EQ(d.dev.qdisc, &noqueue_qdisc);
}

// Without carrier the configured discipline waits behind "noop"; taking
// the device down empties it and marks it so that a sender still holding
// it drops, and bringing it up again clears the mark.
TEST(Qdisc, ActivationFollowsCarrierAndDeactivationEmpties)
{
	mq_dev d(1, 1000);
	set_bit(__LINK_STATE_NOCARRIER, &d.dev.state);
	dev_activate(&d.dev);
	Qdisc *q = d.txq[0].qdisc_sleeping;
	ASSERT_STREQ(q->ops->id, "pfifo_fast");
	EXPECT_EQ(d.dev.qdisc, q);
	EXPECT_EQ(d.txq[0].qdisc, &noop_qdisc);
	clear_bit(__LINK_STATE_NOCARRIER, &d.dev.state);
	dev_activate(&d.dev);
	EXPECT_EQ(d.txq[0].qdisc, q);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(q->enqueue(packet(100, (u32)i), q), NET_XMIT_SUCCESS);
	dev_deactivate(&d.dev);
	EXPECT_EQ(d.txq[0].qdisc, &noop_qdisc);
	EXPECT_TRUE(test_bit(__QDISC_STATE_DEACTIVATED, &q->state));
	EXPECT_EQ(q->q.qlen, 0u);
	EXPECT_EQ(q->qstats.backlog, 0u);
	EXPECT_EQ(q->dequeue(q), nullptr);
	dev_activate(&d.dev);
	EXPECT_EQ(d.txq[0].qdisc, q);
	EXPECT_FALSE(test_bit(__QDISC_STATE_DEACTIVATED, &q->state));
	// The built-in ones are shared and never marked.
	EXPECT_FALSE(test_bit(__QDISC_STATE_DEACTIVATED, &noop_qdisc.state));
	dev_deactivate(&d.dev);
	dev_shutdown(&d.dev);
	EXPECT_EQ(atomic_read(&d.dev.refcnt), 0);
}

} // namespace
