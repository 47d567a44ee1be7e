#pragma once
// Queueing disciplines: the discipline object and its operations, the
// built-in ones, and the activation of a device's disciplines.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/list.h"
#include "vorix/netdevice.h"
#include "vorix/pkt_sched_abi.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"

struct module;
struct nla_header;
struct Qdisc_ops;

#define TCQ_F_BUILTIN 0x1
#define TCQ_F_THROTTLED 0x2
#define TCQ_F_INGRESS 0x4
#define TCQ_F_CAN_BYPASS 0x8
#define TCQ_F_MQROOT 0x10
#define TCQ_F_WARN_NONWC 0x10000

#define NET_XMIT_CN 0x02

enum qdisc_state_t {
	__QDISC_STATE_RUNNING,
	__QDISC_STATE_SCHED,
	__QDISC_STATE_DEACTIVATED,
};

struct Qdisc_head {
	sk_buff_head list;
	u32 qlen;
	spinlock_t lock;
};

struct Qdisc {
	int (*enqueue)(sk_buff *skb, Qdisc *dev);
	sk_buff *(*dequeue)(Qdisc *dev);
	unsigned int flags;
	int padded;
	const Qdisc_ops *ops;
	void *stab;
	list_head list;
	u32 handle;
	u32 parent;
	atomic_t refcnt;
	gnet_stats_rate_est rate_est;
	netdev_queue *dev_queue;
	sk_buff *gso_skb;
	unsigned long state;
	sk_buff_head q;
	spinlock_t root_lock;
	gnet_stats_basic bstats;
	gnet_stats_queue qstats;
	// Link in a processor's list of disciplines waiting for NET_TX.
	Qdisc *next_sched;
};

struct Qdisc_ops {
	Qdisc_ops *next;
	const void *cl_ops;
	char id[16];
	int priv_size;
	int (*enqueue)(sk_buff *, Qdisc *);
	sk_buff *(*dequeue)(Qdisc *);
	sk_buff *(*peek)(Qdisc *);
	unsigned int (*drop)(Qdisc *);
	int (*init)(Qdisc *, nla_header *arg);
	void (*reset)(Qdisc *);
	void (*destroy)(Qdisc *);
	int (*change)(Qdisc *, nla_header *arg);
	void (*attach)(Qdisc *);
	int (*dump)(Qdisc *, sk_buff *);
	int (*dump_stats)(Qdisc *, void *);
	module *owner;
};

__BEGIN_C
extern Qdisc noop_qdisc;
extern Qdisc noqueue_qdisc;
extern const Qdisc_ops noop_qdisc_ops;
extern const Qdisc_ops noqueue_qdisc_ops;
extern Qdisc_ops pfifo_fast_ops;
extern Qdisc_ops pfifo_qdisc_ops;
extern Qdisc_ops bfifo_qdisc_ops;
extern Qdisc_ops pfifo_head_drop_qdisc_ops;
extern Qdisc_ops blackhole_qdisc_ops;

Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops);
Qdisc *qdisc_create_dflt(net_device *dev, netdev_queue *dev_queue, const Qdisc_ops *ops, unsigned int parentid);
void qdisc_destroy(Qdisc *qdisc);
void qdisc_reset(Qdisc *qdisc);
void dev_init_scheduler(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_shutdown(net_device *dev);
Qdisc *dev_graft_qdisc(netdev_queue *dev_queue, Qdisc *qdisc);
int register_qdisc(Qdisc_ops *qops);
int unregister_qdisc(Qdisc_ops *qops);
__END_C

static inline void *qdisc_priv(Qdisc *q) { return (char *)q + ((sizeof(Qdisc) + 31) & ~(size_t)31); }
static inline net_device *qdisc_dev(const Qdisc *q) { return q->dev_queue->dev; }
static inline spinlock_t *qdisc_lock(Qdisc *q) { return &q->root_lock; }
static inline unsigned int qdisc_pkt_len(const sk_buff *skb) { return skb->len; }

static inline int qdisc_enqueue_tail(sk_buff *skb, Qdisc *sch)
{
	__skb_queue_tail(&sch->q, skb);
	sch->qstats.backlog += qdisc_pkt_len(skb);
	sch->bstats.bytes += qdisc_pkt_len(skb);
	sch->bstats.packets++;
	return NET_XMIT_SUCCESS;
}

static inline sk_buff *qdisc_dequeue_head(Qdisc *sch)
{
	sk_buff *skb = __skb_dequeue(&sch->q);
	if (skb)
		sch->qstats.backlog -= qdisc_pkt_len(skb);
	return skb;
}

static inline sk_buff *qdisc_peek_head(Qdisc *sch) { return skb_peek(&sch->q); }

static inline int qdisc_drop(sk_buff *skb, Qdisc *sch)
{
	kfree_skb(skb);
	sch->qstats.drops++;
	return NET_XMIT_DROP;
}

static inline void qdisc_reset_queue(Qdisc *sch)
{
	skb_queue_purge(&sch->q);
	sch->qstats.backlog = 0;
}
