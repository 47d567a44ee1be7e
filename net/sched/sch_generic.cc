// The queueing-discipline objects: the built-in "noop", "noqueue" and
// "pfifo_fast", allocation and destruction, and the activation of a
// device's disciplines when it goes up and down.
#include "vorix/pkt_sched.h"
#include "net/gen_stats.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/module.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {

// Supplies the fallback disciplines and moves a device's queues between them and the configured
// ones. A transmit queue keeps two pointers: qdisc_sleeping is the configured discipline and qdisc
// the one in use, while dev->qdisc is the device's root. dev_init_scheduler points them all at
// noop, dev_activate builds defaults if needed and copies qdisc_sleeping into qdisc,
// dev_deactivate puts noop back and waits for users to finish, and dev_shutdown drops the
// references. Disciplines are reference counted from qdisc_alloc to qdisc_destroy, except the
// static built-in ones.
int noop_enqueue(sk_buff *skb, Qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_CN;
}

sk_buff *noop_dequeue(Qdisc *) { return nullptr; }

// The bands by priority, and the first non-empty band by bitmap.
constexpr u8 prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
// Indexed by the three-bit mask of non-empty bands; the lowest set bit wins, as band 0 goes first.
// Mask 6 (bands 1 and 2) gives 1, and mask 0 gives -1 for nothing queued. Another band would need
// a table of 16 entries.
constexpr int bitmap2band[] = {-1, 0, 1, 0, 2, 0, 1, 0};
constexpr int PFIFO_FAST_BANDS = 3;

// Bit n of bitmap is set exactly while q[n] holds packets; dequeue and peek trust it without
// looking at the lists.
struct pfifo_fast_priv {
	u32 bitmap;
	sk_buff_head q[PFIFO_FAST_BANDS];
};

inline pfifo_fast_priv *pfifo_priv(Qdisc *q) { return (pfifo_fast_priv *)qdisc_priv(q); }

// The limit covers the three bands together, so a full low-urgency band can cause an urgent packet
// to be dropped.
int pfifo_fast_enqueue(sk_buff *skb, Qdisc *qdisc) __requires(qdisc_lock(qdisc))
{
	skb_queue_covered(&qdisc->q, qdisc_lock(qdisc));
	if (skb_queue_len(&qdisc->q) < netdev_tx_queue_len_hint(qdisc_dev(qdisc))) {
		// The mask keeps the index inside the table: priority 22 becomes 6, which maps to band 0.
		int band = prio2band[skb->priority & TC_PRIO_MAX];
		pfifo_fast_priv *priv = pfifo_priv(qdisc);
		priv->bitmap |= 1u << band;
		skb_queue_covered(&priv->q[band], qdisc_lock(qdisc));
		// The packet goes on a band's list, not on qdisc->q, so the total that the limit is tested
		// against must be counted by hand.
		qdisc->q.qlen++;
		__skb_queue_tail(&priv->q[band], skb);
		qdisc->qstats.backlog += qdisc_pkt_len(skb);
		qdisc->bstats.bytes += qdisc_pkt_len(skb);
		qdisc->bstats.packets++;
		return NET_XMIT_SUCCESS;
	}
	return qdisc_drop(skb, qdisc);
}

// Strict priority: band 2 is served only while bands 0 and 1 are empty.
sk_buff *pfifo_fast_dequeue(Qdisc *qdisc) __requires(qdisc_lock(qdisc))
{
	pfifo_fast_priv *priv = pfifo_priv(qdisc);
	int band = bitmap2band[priv->bitmap];
	if (band < 0)
		return nullptr;
	sk_buff_head *list = &priv->q[band];
	skb_queue_covered(list, qdisc_lock(qdisc));
	skb_queue_covered(&qdisc->q, qdisc_lock(qdisc));
	// No null test is needed, because a set bit guarantees a packet in that band.
	sk_buff *skb = __skb_dequeue(list);
	qdisc->qstats.backlog -= qdisc_pkt_len(skb);
	qdisc->q.qlen--;
	// The bit must go with the last packet, or the next dequeue would pick an empty band. With
	// mask 5, emptying band 0 leaves 4, and band 2 is served next.
	if (skb_queue_empty(list))
		priv->bitmap &= ~(1u << band);
	return skb;
}

sk_buff *pfifo_fast_peek(Qdisc *qdisc) __requires(qdisc_lock(qdisc))
{
	pfifo_fast_priv *priv = pfifo_priv(qdisc);
	int band = bitmap2band[priv->bitmap];
	if (band < 0)
		return nullptr;
	skb_queue_covered(&priv->q[band], qdisc_lock(qdisc));
	return skb_peek(&priv->q[band]);
}

// Purging the band lists does not touch the totals kept in qdisc, so these and the bitmap are
// cleared separately.
void pfifo_fast_reset(Qdisc *qdisc) __requires(qdisc_lock(qdisc))
{
	skb_queue_covered(&qdisc->q, qdisc_lock(qdisc));
	pfifo_fast_priv *priv = pfifo_priv(qdisc);
	for (auto &band : priv->q)
		skb_queue_purge(&band);
	priv->bitmap = 0;
	qdisc->qstats.backlog = 0;
	qdisc->q.qlen = 0;
}

int pfifo_fast_dump(Qdisc *, sk_buff *skb)
{
	tc_prio_qopt opt = {.bands = PFIFO_FAST_BANDS, .priomap = {}};
	memcpy(opt.priomap, prio2band, TC_PRIO_MAX + 1);
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return (int)skb->len;
}

// Ignores any options. The bitmap needs no setting, since qdisc_alloc hands out zeroed memory, but
// the list heads do.
int pfifo_fast_init(Qdisc *qdisc, nla_header *)
{
	pfifo_fast_priv *priv = pfifo_priv(qdisc);
	for (auto &band : priv->q)
		skb_queue_head_init(&band);
	return 0;
}

netdev_queue noop_netdev_queue = {
	.dev = nullptr,
	.qdisc = &noop_qdisc,
	.state = 0,
	.qdisc_sleeping = &noop_qdisc,
	._xmit_lock = __SPIN_LOCK_UNLOCKED(noop_netdev_queue._xmit_lock),
	.xmit_lock_owner = -1,
	.trans_start = 0,
	.tx_bytes = 0,
	.tx_packets = 0,
	.tx_dropped = 0,
};

// A zero tx_queue_len selects noqueue. If creation fails, qdisc_sleeping keeps its earlier value,
// which is noop on a fresh device.
void attach_one_default_qdisc(net_device *dev, netdev_queue *dev_queue) __requires(rtnl_mutex)
{
	Qdisc *qdisc = &noqueue_qdisc;
	if (dev->tx_queue_len) {
		qdisc = qdisc_create_dflt(dev, dev_queue, &pfifo_fast_ops, TC_H_ROOT);
		if (!qdisc) {
			printk(KERN_INFO "%s: activation failed\n", dev->name);
			return;
		}
		qdisc->flags |= TCQ_F_CAN_BYPASS;
	}
	dev_queue->qdisc_sleeping = qdisc;
}

// A multiqueue device gets one "mq" root over a default discipline per queue.
bool attach_default_mq(net_device *dev) __requires(rtnl_mutex)
{
	// Returning false here or below makes dev_activate fall back to one default per queue.
	if (dev->num_tx_queues <= 1 || !dev->tx_queue_len)
		return false;
	Qdisc *qdisc = qdisc_create_dflt(dev, &dev->_tx[0], &mq_qdisc_ops, TC_H_ROOT);
	if (!qdisc)
		return false;
	qdisc->ops->attach(qdisc);
	// The reference from creation passes to dev->qdisc, so no extra one is taken, unlike in the
	// fallback path of dev_activate.
	dev->qdisc = qdisc;
	return true;
}

// Whether some processor still runs one of the device's disciplines or
// has it waiting for NET_TX: either may still reach the driver, and
// destroying the discipline would leave it on that processor's list.
bool some_qdisc_is_busy(net_device *dev)
{
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		// Looks at qdisc_sleeping because dev_deactivate has already replaced qdisc with noop.
		Qdisc *q = dev->_tx[i].qdisc_sleeping;
		spin_lock_bh(qdisc_lock(q));
		bool busy = test_bit(__QDISC_STATE_RUNNING, &q->state) || test_bit(__QDISC_STATE_SCHED, &q->state);
		spin_unlock_bh(qdisc_lock(q));
		if (busy)
			return true;
	}
	return false;
}

} // namespace

extern "C" {

const Qdisc_ops noop_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "noop",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.owner = nullptr,
};

// Static and shared by all devices; TCQ_F_BUILTIN makes qdisc_destroy return before it touches the
// count or frees anything.
Qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noop_qdisc_ops,
	.list = LIST_HEAD_INIT(noop_qdisc.list),
	.dev_queue = &noop_netdev_queue,
	.q = {nullptr, nullptr, 0, __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock)},
	.root_lock = __SPIN_LOCK_UNLOCKED(noop_qdisc.root_lock),
};

const Qdisc_ops noqueue_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "noqueue",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.peek = noop_dequeue,
	.owner = nullptr,
};

// Its enqueue is null although its ops name noop_enqueue; that sets it apart from noop, which
// discards what it is given.
Qdisc noqueue_qdisc = {
	.enqueue = nullptr,
	.dequeue = noop_dequeue,
	.flags = TCQ_F_BUILTIN,
	.ops = &noqueue_qdisc_ops,
	.list = LIST_HEAD_INIT(noqueue_qdisc.list),
	.dev_queue = &noop_netdev_queue,
	.q = {nullptr, nullptr, 0, __SPIN_LOCK_UNLOCKED(noqueue_qdisc.q.lock)},
	.root_lock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.root_lock),
};

// The null change entry is what makes fifo_set_limit refuse this kind with -EOPNOTSUPP.
Qdisc_ops pfifo_fast_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "pfifo_fast",
	.priv_size = sizeof(pfifo_fast_priv),
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.peek = pfifo_fast_peek,
	.drop = nullptr,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
	.destroy = nullptr,
	.change = nullptr,
	.attach = nullptr,
	.dump = pfifo_fast_dump,
	.dump_stats = nullptr,
	.owner = nullptr,
};

// The requeued packet of a discipline whose last reference is going:
// nothing else reaches it.
static sk_buff *qdisc_gso_skb_unseen(Qdisc *qdisc) __no_lock_analysis { return qdisc->gso_skb; }

// Returns an error pointer on failure, never null; on success the caller owns one reference and
// the device is held.
Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops)
{
	size_t size = ((sizeof(Qdisc) + 31) & ~(size_t)31) + (size_t)ops->priv_size + 31;
	void *p = kzalloc(size, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOBUFS);
	// Rounds up to a 32-byte boundary, for which 31 spare bytes were allocated. If p ends in 0x08,
	// sch ends in 0x20 and padded is 24, which qdisc_destroy subtracts to find the address to
	// free.
	auto *sch = (Qdisc *)(((unsigned long)p + 31) & ~31UL);
	sch->padded = (int)((char *)sch - (char *)p);
	INIT_LIST_HEAD(&sch->list);
	skb_queue_head_init(&sch->q);
	spin_lock_init(&sch->root_lock);
	sch->ops = ops;
	sch->enqueue = ops->enqueue;
	sch->dequeue = ops->dequeue;
	sch->dev_queue = dev_queue;
	dev_hold(qdisc_dev(sch));
	atomic_set(&sch->refcnt, 1);
	return sch;
}

// Turns every failure into null, so callers test for null and not for an error pointer.
Qdisc *qdisc_create_dflt(net_device *, netdev_queue *dev_queue, const Qdisc_ops *ops, unsigned int parentid)
{
	Qdisc *sch = qdisc_alloc(dev_queue, ops);
	if (IS_ERR(sch))
		return nullptr;
	// The caller holds the kind already; the discipline keeps it too.
	__module_get(ops->owner);
	sch->parent = parentid;
	if (!ops->init || ops->init(sch, nullptr) == 0)
		return sch;
	// Also gives back the module and device references. It runs the kind's reset and destroy, so
	// both must cope with an init that failed partway.
	qdisc_destroy(sch);
	return nullptr;
}

// Empties the discipline but keeps it usable.
void qdisc_reset(Qdisc *qdisc) __requires(qdisc_lock(qdisc))
{
	if (qdisc->ops->reset)
		qdisc->ops->reset(qdisc);
	if (qdisc->gso_skb) {
		skb_queue_covered(&qdisc->q, qdisc_lock(qdisc));
		kfree_skb(qdisc->gso_skb);
		qdisc->gso_skb = nullptr;
		// The held-back packet is outside the kind's own lists, so the length is zeroed again
		// after it is freed.
		qdisc->q.qlen = 0;
	}
}

// Drops one reference and tears down on the last. The kind's callbacks run before module_put
// because their code may live in that module, and the memory is freed last because the steps
// before still read it.
void qdisc_destroy(Qdisc *qdisc)
{
	if (qdisc->flags & TCQ_F_BUILTIN || !atomic_dec_and_test(&qdisc->refcnt))
		return;
	list_del(&qdisc->list);
	qdisc_put_stab(qdisc_stab_unshared(qdisc));
	gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
	if (qdisc->ops->reset)
		qdisc->ops->reset(qdisc);
	if (qdisc->ops->destroy)
		qdisc->ops->destroy(qdisc);
	module_put(qdisc->ops->owner);
	dev_put(qdisc_dev(qdisc));
	kfree_skb(qdisc_gso_skb_unseen(qdisc));
	kfree((char *)qdisc - qdisc->padded);
}

void dev_init_scheduler(net_device *dev)
{
	dev->qdisc = &noop_qdisc;
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		dev->_tx[i].qdisc = &noop_qdisc;
		dev->_tx[i].qdisc_sleeping = &noop_qdisc;
	}
	dev->rx_queue.qdisc = &noop_qdisc;
	dev->rx_queue.qdisc_sleeping = &noop_qdisc;
	setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

void dev_activate(net_device *dev)
{
	// Opening the device, the link watch and a graft call it holding RTNL.
	ASSERT_RTNL();
	// Defaults are built only while the root is noop, so a configured discipline survives the
	// device going down and up.
	if (dev->qdisc == &noop_qdisc && !attach_default_mq(dev)) {
		for (unsigned i = 0; i < dev->num_tx_queues; i++)
			attach_one_default_qdisc(dev, &dev->_tx[i]);
		dev->qdisc = dev->_tx[0].qdisc_sleeping;
		// The first queue's discipline also serves as root, so it needs two references:
		// dev_shutdown destroys it once through the queue and once through dev->qdisc.
		atomic_inc(&dev->qdisc->refcnt);
	}
	// Without carrier the queues stay on noop; a later call with the link up goes on from here.
	if (!netif_carrier_ok(dev))
		return;
	bool need_watchdog = false;
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		netdev_queue *txq = &dev->_tx[i];
		Qdisc *q = txq->qdisc_sleeping;
		// Built-in disciplines are shared between devices, so one device must not change their
		// state bits.
		if (!(q->flags & TCQ_F_BUILTIN))
			clear_bit(__QDISC_STATE_DEACTIVATED, &q->state);
		txq->qdisc = q;
		// A device whose queues are all noqueue gets no watchdog.
		if (q != &noqueue_qdisc) {
			txq_trans_stamp(txq, 0);
			need_watchdog = true;
		}
	}
	dev->rx_queue.qdisc = dev->rx_queue.qdisc_sleeping;
	if (need_watchdog) {
		dev->trans_start = jiffies;
		__netdev_watchdog_up(dev);
	}
}

// Can sleep, so it needs process context. New packets are turned away first, then queued ones are
// freed, and only then does it wait for processors still at work.
void dev_deactivate(net_device *dev)
{
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		netdev_queue *txq = &dev->_tx[i];
		Qdisc *q = txq->qdisc_sleeping;
		// The flag, the switch to noop and the reset happen under one hold of the lock, so no
		// other holder sees them half done.
		spin_lock_bh(qdisc_lock(q));
		if (!(q->flags & TCQ_F_BUILTIN))
			set_bit(__QDISC_STATE_DEACTIVATED, &q->state);
		txq->qdisc = &noop_qdisc;
		qdisc_reset(q);
		spin_unlock_bh(qdisc_lock(q));
	}
	dev->rx_queue.qdisc = &noop_qdisc;
	dev_watchdog_down(dev);
	// Senders that found no discipline call the driver directly.
	synchronize_sched();
	// The grace period does not cover a discipline still scheduled for NET_TX, so its state bits
	// are polled until clear.
	while (some_qdisc_is_busy(dev))
		msleep(1);
}

// Does not wait for running disciplines, so dev_deactivate must have come first. Each pointer is
// set to noop before its discipline is destroyed, so none is left pointing at freed memory.
void dev_shutdown(net_device *dev)
{
	for (unsigned i = 0; i < dev->num_tx_queues; i++) {
		netdev_queue *txq = &dev->_tx[i];
		Qdisc *q = txq->qdisc_sleeping;
		txq->qdisc = txq->qdisc_sleeping = &noop_qdisc;
		qdisc_destroy(q);
	}
	// An ingress discipline holds the device too.
	Qdisc *ingress = dev->rx_queue.qdisc_sleeping;
	dev->rx_queue.qdisc = dev->rx_queue.qdisc_sleeping = &noop_qdisc;
	qdisc_destroy(ingress);
	Qdisc *root = dev->qdisc;
	dev->qdisc = &noop_qdisc;
	qdisc_destroy(root);
	WARN_ON_AT(timer_pending(&dev->watchdog_timer), "net/sched/sch_generic", __LINE__);
}

// Hands the old discipline back without dropping its reference; the caller must dispose of it. A
// null qdisc installs noop.
Qdisc *dev_graft_qdisc(netdev_queue *dev_queue, Qdisc *qdisc)
{
	Qdisc *oqdisc = dev_queue->qdisc_sleeping;
	spin_lock_bh(qdisc_lock(oqdisc));
	// With other references left, the old discipline is still in use elsewhere and keeps its
	// packets.
	if (oqdisc && atomic_read(&oqdisc->refcnt) <= 1)
		qdisc_reset(oqdisc);
	if (!qdisc)
		qdisc = &noop_qdisc;
	dev_queue->qdisc_sleeping = qdisc;
	// The new discipline is only recorded as sleeping; traffic meets noop until dev_activate puts
	// it in use.
	dev_queue->qdisc = &noop_qdisc;
	spin_unlock_bh(qdisc_lock(oqdisc));
	return oqdisc;
}

} // extern "C"
