// The first-in first-out disciplines: limited in packets ("pfifo"), in
// bytes ("bfifo"), or dropping the oldest when full ("pfifo_head_drop");
// and "blackhole", which discards everything.
#include "vorix/errno.h"
#include "vorix/netlink.h"
#include "vorix/pkt_sched.h"
#include "vorix/err.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/rtnetlink_abi.h"

namespace {

struct fifo_sched_data {
	u32 limit;
};

inline fifo_sched_data *fifo_priv(Qdisc *sch) { return (fifo_sched_data *)qdisc_priv(sch); }

int bfifo_enqueue(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	if (sch->qstats.backlog + qdisc_pkt_len(skb) <= fifo_priv(sch)->limit)
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_drop(skb, sch);
}

int pfifo_enqueue(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	if (skb_queue_len(&sch->q) < fifo_priv(sch)->limit)
		return qdisc_enqueue_tail(skb, sch);
	return qdisc_drop(skb, sch);
}

int pfifo_tail_enqueue(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	if (skb_queue_len(&sch->q) < fifo_priv(sch)->limit)
		return qdisc_enqueue_tail(skb, sch);
	// Full: the oldest goes, and the counters forget it.
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	sk_buff *old = __skb_dequeue(&sch->q);
	if (old) {
		sch->qstats.backlog -= qdisc_pkt_len(old);
		sch->bstats.bytes -= qdisc_pkt_len(old);
		sch->bstats.packets--;
		kfree_skb(old);
	}
	sch->qstats.drops++;
	(void)qdisc_enqueue_tail(skb, sch);
	return NET_XMIT_CN;
}

unsigned int qdisc_queue_drop(Qdisc *sch) __requires(qdisc_lock(sch))
{
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	sk_buff *skb = skb_peek_tail(&sch->q);
	if (!skb)
		return 0;
	__skb_unlink(skb, &sch->q);
	unsigned int len = qdisc_pkt_len(skb);
	sch->qstats.backlog -= len;
	kfree_skb(skb);
	return len;
}

unsigned int qdisc_queue_drop_head(Qdisc *sch) __requires(qdisc_lock(sch))
{
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	sk_buff *skb = __skb_dequeue(&sch->q);
	if (!skb)
		return 0;
	unsigned int len = qdisc_pkt_len(skb);
	sch->qstats.backlog -= len;
	kfree_skb(skb);
	return len;
}

int fifo_init(Qdisc *sch, nla_header *opt)
{
	// Reached through a discipline's init, under RTNL like every change.
	ASSERT_RTNL();
	fifo_sched_data *q = fifo_priv(sch);
	if (!opt) {
		u32 limit = (u32)qdisc_dev(sch)->tx_queue_len;
		if (!limit)
			limit = 1;
		if (sch->ops == &bfifo_qdisc_ops)
			limit *= qdisc_dev(sch)->mtu + qdisc_dev(sch)->hard_header_len;
		q->limit = limit;
		return 0;
	}
	if (nla_len(opt) < (int)sizeof(tc_fifo_qopt))
		return -EINVAL;
	q->limit = ((const tc_fifo_qopt *)nla_data(opt))->limit;
	return 0;
}

int fifo_dump(Qdisc *sch, sk_buff *skb)
{
	tc_fifo_qopt opt = {fifo_priv(sch)->limit};
	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return (int)skb->len;
}

sk_buff *qdisc_dequeue_head_op(Qdisc *sch) __requires(qdisc_lock(sch)) { return qdisc_dequeue_head(sch); }
sk_buff *qdisc_peek_head_op(Qdisc *sch) __requires(qdisc_lock(sch)) { return qdisc_peek_head(sch); }
void qdisc_reset_queue_op(Qdisc *sch) __requires(qdisc_lock(sch)) { qdisc_reset_queue(sch); }

int blackhole_enqueue(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	(void)qdisc_drop(skb, sch);
	return NET_XMIT_SUCCESS;
}

sk_buff *blackhole_dequeue(Qdisc *) { return nullptr; }

} // namespace

extern "C" {

#define FIFO_OPS(name, enq, dropfn)                                                                         \
	{                                                                                                   \
		.next = nullptr, .cl_ops = nullptr, .id = name, .priv_size = sizeof(fifo_sched_data),      \
		.enqueue = enq, .dequeue = qdisc_dequeue_head_op, .peek = qdisc_peek_head_op, .drop = dropfn, \
		.init = fifo_init, .reset = qdisc_reset_queue_op, .destroy = nullptr, .change = fifo_init,  \
		.attach = nullptr, .dump = fifo_dump, .dump_stats = nullptr, .owner = nullptr,              \
	}

Qdisc_ops pfifo_qdisc_ops = FIFO_OPS("pfifo", pfifo_enqueue, qdisc_queue_drop);
Qdisc_ops bfifo_qdisc_ops = FIFO_OPS("bfifo", bfifo_enqueue, qdisc_queue_drop);
Qdisc_ops pfifo_head_drop_qdisc_ops = FIFO_OPS("pfifo_head_drop", pfifo_tail_enqueue, qdisc_queue_drop_head);

Qdisc_ops blackhole_qdisc_ops = {
	.next = nullptr,
	.cl_ops = nullptr,
	.id = "blackhole",
	.priv_size = 0,
	.enqueue = blackhole_enqueue,
	.dequeue = blackhole_dequeue,
	.peek = blackhole_dequeue,
	.owner = nullptr,
};

// A classful parent sizes its fifo child through the kind's own change
// entry, as user space would with an options attribute.
int fifo_set_limit(Qdisc *q, unsigned int limit)
{
	// Only "pfifo", "bfifo" and their like take a limit this way.
	if (strncmp(q->ops->id + 1, "fifo", 4) != 0)
		return 0;
	// pfifo_fast matches the name but has no limit to change.
	if (!q->ops->change)
		return -EOPNOTSUPP;
	auto *nla = (nla_header *)kmalloc(nla_attr_size(sizeof(tc_fifo_qopt)), GFP_KERNEL);
	if (!nla)
		return -ENOMEM;
	// The kinds' change reads only the payload; the type names the
	// request the options would have come with.
	nla->type = RTM_NEWQDISC;
	nla->len = (u16)nla_attr_size(sizeof(tc_fifo_qopt));
	((tc_fifo_qopt *)nla_data(nla))->limit = limit;
	int ret = q->ops->change(q, nla);
	kfree(nla);
	return ret;
}

Qdisc *fifo_create_dflt(Qdisc *sch, Qdisc_ops *ops, unsigned int limit)
{
	Qdisc *q = qdisc_create_dflt(qdisc_dev(sch), sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1));
	if (!q)
		return (Qdisc *)ERR_PTR(-ENOMEM);
	int err = fifo_set_limit(q, limit);
	if (err < 0) {
		qdisc_destroy(q);
		return (Qdisc *)ERR_PTR(err);
	}
	return q;
}

} // extern "C"
