// "mq": the root of a multiqueue device, one child discipline per
// transmit queue, each queue a class of its own.
#include "net/gen_stats.h"
#include "vorix/errno.h"
#include "vorix/netlink.h"
#include "vorix/pkt_sched.h"
#include "vorix/slab.h"

namespace {

// Gives every transmit queue a default discipline of its own, while the root has no enqueue or
// dequeue method. mq_init puts the children in a temporary array; mq_attach grafts them onto the
// queues and frees the array, and from then on they are reached through each queue's
// qdisc_sleeping. A class id is the queue index plus one, so 0 can mean "no class", and the class
// methods that look an id up do it through mq_queue_get.
struct mq_sched {
	Qdisc **qdiscs;
};

inline mq_sched *mq_priv(Qdisc *sch) { return (mq_sched *)qdisc_priv(sch); }

// Destroys the children still held in the array. The array starts zeroed and is filled from index
// 0, so the first null entry ends the live ones: if creation fails for queue 2, entries 0 and 1
// are destroyed. Without an array the call does nothing, so it may follow mq_attach or a failed
// mq_init.
void mq_destroy(Qdisc *sch)
{
	net_device *dev = qdisc_dev(sch);
	mq_sched *priv = mq_priv(sch);
	if (!priv->qdiscs)
		return;
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
		qdisc_destroy(priv->qdiscs[ntx]);
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

int mq_init(Qdisc *sch, nla_header *)
{
	net_device *dev = qdisc_dev(sch);
	mq_sched *priv = mq_priv(sch);
	if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
		return -EOPNOTSUPP;
	priv->qdiscs = (Qdisc **)kcalloc(dev->num_tx_queues, sizeof(Qdisc *), GFP_KERNEL);
	if (!priv->qdiscs)
		return -ENOMEM;
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		netdev_queue *dev_queue = netdev_get_tx_queue(dev, ntx);
		// The child of queue ntx gets minor ntx + 1 under the root's major: with root handle
		// 8001:, queue 0's child has parent id 8001:1.
		Qdisc *qdisc = qdisc_create_dflt(dev, dev_queue, &pfifo_fast_ops,
						 TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(ntx + 1)));
		if (!qdisc) {
			mq_destroy(sch);
			return -ENOMEM;
		}
		qdisc->flags |= TCQ_F_CAN_BYPASS;
		priv->qdiscs[ntx] = qdisc;
	}
	sch->flags |= TCQ_F_MQROOT;
	return 0;
}

// Moves the children from the array to their queues and destroys what each queue held before.
// Ownership goes with the graft, so only the array is freed here, and the null pointer keeps a
// later mq_destroy away from the children.
void mq_attach(Qdisc *sch)
{
	net_device *dev = qdisc_dev(sch);
	mq_sched *priv = mq_priv(sch);
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		Qdisc *old = dev_graft_qdisc(netdev_get_tx_queue(dev, ntx), priv->qdiscs[ntx]);
		if (old)
			qdisc_destroy(old);
	}
	kfree(priv->qdiscs);
	priv->qdiscs = nullptr;
}

// The root's counters are the sums of its children's, each read under
// that child's lock, and stored under the root's own, which the stats
// copy of the dump takes.
int mq_dump(Qdisc *sch, sk_buff *)
{
	net_device *dev = qdisc_dev(sch);
	u32 qlen = 0;
	gnet_stats_basic bstats = {};
	gnet_stats_queue qstats = {};
	for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
		Qdisc *qdisc = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
		spin_lock_bh(qdisc_lock(qdisc));
		qlen += skb_queue_len(&qdisc->q);
		bstats.bytes += qdisc->bstats.bytes;
		bstats.packets += qdisc->bstats.packets;
		qstats.qlen += qdisc->qstats.qlen;
		qstats.backlog += qdisc->qstats.backlog;
		qstats.drops += qdisc->qstats.drops;
		qstats.requeues += qdisc->qstats.requeues;
		qstats.overlimits += qdisc->qstats.overlimits;
		spin_unlock_bh(qdisc_lock(qdisc));
	}
	// The children's locks have all been dropped by now, so this method never holds two of these
	// locks at once.
	spin_guard_bh g(qdisc_lock(sch));
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	sch->q.qlen = qlen;
	sch->bstats = bstats;
	sch->qstats = qstats;
	return 0;
}

// Returns null for an id that names no queue. Id 0 wraps to the largest unsigned long, so the one
// comparison catches both ends: with 4 queues, ids 1 to 4 pass.
netdev_queue *mq_queue_get(Qdisc *sch, unsigned long cl)
{
	net_device *dev = qdisc_dev(sch);
	unsigned long ntx = cl - 1;
	if (ntx >= dev->num_tx_queues)
		return nullptr;
	return netdev_get_tx_queue(dev, (unsigned)ntx);
}

netdev_queue *mq_select_queue(Qdisc *sch, tcmsg *tcm)
{
	netdev_queue *dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
	return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

// The replaced discipline goes back through old and is not destroyed here. An interface that is up
// is deactivated around the swap and activated again afterwards. cl must name an existing queue.
int mq_graft(Qdisc *sch, unsigned long cl, Qdisc *nw, Qdisc **old)
{
	netdev_queue *dev_queue = mq_queue_get(sch, cl);
	net_device *dev = qdisc_dev(sch);
	// Reached through a class graft from qdisc_graft, under RTNL.
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		dev_deactivate(dev);
	*old = dev_graft_qdisc(dev_queue, nw);
	if (dev->flags & IFF_UP)
		dev_activate(dev);
	return 0;
}

Qdisc *mq_leaf(Qdisc *sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

// Takes no reference, which is why mq_put has nothing to drop.
unsigned long mq_get(Qdisc *sch, u32 classid)
{
	unsigned int ntx = TC_H_MIN(classid);
	return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(Qdisc *, unsigned long) {}

int mq_dump_class(Qdisc *sch, unsigned long cl, sk_buff *, tcmsg *tcm)
{
	netdev_queue *dev_queue = mq_queue_get(sch, cl);
	tcm->tcm_parent = TC_H_ROOT;
	tcm->tcm_handle |= TC_H_MIN(cl);
	tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
	return 0;
}

int mq_dump_class_stats(Qdisc *sch, unsigned long cl, gnet_dump *d)
{
	Qdisc *q = mq_queue_get(sch, cl)->qdisc_sleeping;
	qdisc_dump_qlen(q);
	if (gnet_stats_copy_basic(d, &q->bstats) < 0 || gnet_stats_copy_queue(d, &q->qstats) < 0)
		return -1;
	return 0;
}

// Resumes after the first skip classes: with 4 queues and skip 2, fn sees classes 3 and 4 and
// count ends at 4. A negative result from fn stops the walk before that class is counted.
void mq_walk(Qdisc *sch, qdisc_walker *arg)
{
	net_device *dev = qdisc_dev(sch);
	if (arg->stop)
		return;
	arg->count = arg->skip;
	for (unsigned int ntx = (unsigned)arg->skip; ntx < dev->num_tx_queues; ntx++) {
		if (arg->fn(sch, ntx + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

constexpr Qdisc_class_ops mq_class_ops = {
	.select_queue = mq_select_queue,
	.graft = mq_graft,
	.leaf = mq_leaf,
	.qlen_notify = nullptr,
	.get = mq_get,
	.put = mq_put,
	.change = nullptr,
	.delete_ = nullptr,
	.walk = mq_walk,
	.tcf_chain = nullptr,
	.bind_tcf = nullptr,
	.unbind_tcf = nullptr,
	.dump = mq_dump_class,
	.dump_stats = mq_dump_class_stats,
};

} // namespace

extern "C" {

Qdisc_ops mq_qdisc_ops = {
	.next = nullptr,
	.cl_ops = &mq_class_ops,
	.id = "mq",
	.priv_size = sizeof(mq_sched),
	.enqueue = nullptr,
	.dequeue = nullptr,
	.peek = nullptr,
	.drop = nullptr,
	.init = mq_init,
	.reset = nullptr,
	.destroy = mq_destroy,
	.change = nullptr,
	.attach = mq_attach,
	.dump = mq_dump,
	.dump_stats = nullptr,
	.owner = nullptr,
};

} // extern "C"
