#pragma once
// Queueing disciplines: the discipline object and its operations, the
// built-in ones, and the activation of a device's disciplines.
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/hrtimer.h"
#include "vorix/list.h"
#include "vorix/netdevice.h"
#include "vorix/pkt_sched_abi.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"

struct module;
struct nla_header;
struct Qdisc_ops;
struct Qdisc;
struct tcf_proto;
struct tcmsg;

// A size table: how the disciplines count a packet's length.
struct qdisc_size_table {
	list_head list;
	tc_sizespec szopts;
	int refcnt;
	u16 data[];
};

// A rate table: transmission time by packet size, shared by equal specs.
struct qdisc_rate_table {
	tc_ratespec rate;
	u32 data[256];
	qdisc_rate_table *next;
	int refcnt;
};

// The class hash of a classful discipline; each class embeds the common part.
struct Qdisc_class_common {
	u32 classid;
	hlist_node hnode;
};

struct Qdisc_class_hash {
	hlist_head *hash;
	unsigned int hashsize;
	unsigned int hashmask;
	unsigned int hashelems;
};

struct qdisc_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(Qdisc *, unsigned long cl, qdisc_walker *);
};

struct Qdisc_class_ops {
	netdev_queue *(*select_queue)(Qdisc *, tcmsg *);
	int (*graft)(Qdisc *, unsigned long cl, Qdisc *, Qdisc **);
	Qdisc *(*leaf)(Qdisc *, unsigned long cl);
	void (*qlen_notify)(Qdisc *, unsigned long);
	unsigned long (*get)(Qdisc *, u32 classid);
	void (*put)(Qdisc *, unsigned long);
	int (*change)(Qdisc *, u32, u32, nla_header **, unsigned long *);
	int (*delete_)(Qdisc *, unsigned long);
	void (*walk)(Qdisc *, qdisc_walker *arg);
	tcf_proto **(*tcf_chain)(Qdisc *, unsigned long);
	unsigned long (*bind_tcf)(Qdisc *, unsigned long, u32 classid);
	void (*unbind_tcf)(Qdisc *, unsigned long);
	int (*dump)(Qdisc *, unsigned long, sk_buff *skb, tcmsg *);
	int (*dump_stats)(Qdisc *, unsigned long, struct gnet_dump *);
};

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

// The lock of a discipline's queue and counters (its own: every child
// here is a root of one transmit queue).
static inline spinlock_t *qdisc_lock(Qdisc *q);

// The operations, handle, parent and queue are set before the discipline
// is attached; list is worked on under RTNL (no contract; see the
// device); state takes atomic bit operations; rate_est is the
// estimator's, under the lock it was given; next_sched is the processor's
// own, with interrupts off.
struct Qdisc {
	int (*enqueue)(sk_buff *skb, Qdisc *dev);
	sk_buff *(*dequeue)(Qdisc *dev);
	unsigned int flags;
	int padded;
	const Qdisc_ops *ops;
	// Replaced under RTNL and the lock: the root's send path reads it.
	qdisc_size_table *stab __guarded_by(qdisc_lock(this));
	list_head list;
	u32 handle;
	u32 parent;
	atomic_t refcnt;
	gnet_stats_rate_est rate_est;
	netdev_queue *dev_queue;
	sk_buff *gso_skb __guarded_by(qdisc_lock(this));
	unsigned long state;
	sk_buff_head q __guarded_by(qdisc_lock(this));
	spinlock_t root_lock;
	gnet_stats_basic bstats __guarded_by(qdisc_lock(this));
	gnet_stats_queue qstats __guarded_by(qdisc_lock(this));
	// Link in a processor's list of disciplines waiting for NET_TX.
	Qdisc *next_sched;
};

struct Qdisc_ops {
	Qdisc_ops *next;
	const Qdisc_class_ops *cl_ops;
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
	int (*dump_stats)(Qdisc *, struct gnet_dump *);
	module *owner;
};

// A discipline that holds packets back until a time (a shaper) sleeps on
// one of these; the timer wakes the root discipline of its queue.
struct qdisc_watchdog {
	hrtimer timer;
	Qdisc *qdisc;
};

// Scheduler time: ticks of 64 ns.
typedef s64 psched_time_t;
#define PSCHED_SHIFT 6
#define PSCHED_TICKS2NS(x) ((s64)(x) << PSCHED_SHIFT)
#define PSCHED_NS2TICKS(x) ((x) >> PSCHED_SHIFT)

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
void qdisc_reset(Qdisc *qdisc) __requires(qdisc_lock(qdisc));
void dev_init_scheduler(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_shutdown(net_device *dev);
Qdisc *dev_graft_qdisc(netdev_queue *dev_queue, Qdisc *qdisc);
[[nodiscard]] int register_qdisc(Qdisc_ops *qops);
[[nodiscard]] int unregister_qdisc(Qdisc_ops *qops);

extern Qdisc_ops mq_qdisc_ops;
Qdisc *qdisc_lookup(net_device *dev, u32 handle);
// What a parent handle names: the discipline of its major (0: the
// device's root) and, when it has a minor, the class within it (held:
// put it when done). -EINVAL: no such discipline or one without classes;
// -EOPNOTSUPP: no filter chains when need_chain; -ENOENT: no such class.
[[nodiscard]] int tc_resolve_parent(net_device *dev, u32 parent, bool need_chain, Qdisc **qp, unsigned long *clp);
Qdisc *qdisc_leaf(Qdisc *p, u32 classid);
void qdisc_tree_decrease_qlen(Qdisc *q, unsigned int n);
qdisc_rate_table *qdisc_get_rtab(const tc_ratespec *r, const nla_header *tab);
void qdisc_put_rtab(qdisc_rate_table *tab);
qdisc_size_table *qdisc_get_stab(const nla_header *opt);
void qdisc_put_stab(qdisc_size_table *tab);
unsigned int qdisc_stab_len(unsigned int len, const qdisc_size_table *stab);
[[nodiscard]] int qdisc_class_hash_init(Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(Qdisc_class_hash *clhash, Qdisc_class_common *cl);
void qdisc_class_hash_remove(Qdisc_class_hash *clhash, Qdisc_class_common *cl);
void qdisc_class_hash_grow(Qdisc *q, Qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(Qdisc_class_hash *clhash);
Qdisc_class_common *qdisc_class_find(const Qdisc_class_hash *hash, u32 id);
void qdisc_warn_nonwc(const char *txt, Qdisc *qdisc);
void qdisc_watchdog_init(qdisc_watchdog *wd, Qdisc *qdisc);
void qdisc_watchdog_schedule(qdisc_watchdog *wd, psched_time_t expires);
void qdisc_watchdog_cancel(qdisc_watchdog *wd);
// A fifo child's limit for classful parents: 0 (nothing done) for kinds
// other than the fifo ones, -ENOMEM, or the kind's change error.
[[nodiscard]] int fifo_set_limit(Qdisc *q, unsigned int limit);
// A default child of kind ops under sch (minor 1 of its handle) holding
// limit; an error pointer on failure.
Qdisc *fifo_create_dflt(Qdisc *sch, Qdisc_ops *ops, unsigned int limit);
__END_C

static inline unsigned int qdisc_class_hash(u32 id, u32 mask)
{
	id ^= id >> 8;
	id ^= id >> 4;
	return id & mask;
}

static inline void *qdisc_priv(Qdisc *q) { return (char *)q + ((sizeof(Qdisc) + 31) & ~(size_t)31); }
static inline net_device *qdisc_dev(const Qdisc *q) { return q->dev_queue->dev; }
static inline spinlock_t *qdisc_lock(Qdisc *q) { return &q->root_lock; }
// The size table for a holder of RTNL, which every writer holds too.
static inline qdisc_size_table *qdisc_stab_rtnl(Qdisc *q) __no_lock_analysis { return q->stab; }
// The size table of a discipline no send path reaches: being built, or
// destroyed after its last reference.
static inline qdisc_size_table *&qdisc_stab_unshared(Qdisc *q) __no_lock_analysis { return q->stab; }
// A dump's copy of the queue length into the queue counters, under RTNL
// without the discipline's lock: the length is a moment's, and only dumps
// write qstats.qlen, each before it copies the counters under the lock.
static inline void qdisc_dump_qlen(Qdisc *q) __no_lock_analysis { q->qstats.qlen = READ_ONCE(q->q.qlen); }
// What a queued packet carries in its control buffer: the length the
// disciplines count, the size table's when the root has one.
struct qdisc_skb_cb {
	unsigned int pkt_len;
};
static_assert(sizeof(qdisc_skb_cb) <= sizeof(((sk_buff *)nullptr)->cb));
static inline qdisc_skb_cb *qdisc_skb_cb_of(const sk_buff *skb) { return (qdisc_skb_cb *)skb->cb; }
static inline unsigned int qdisc_pkt_len(const sk_buff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }
static inline void qdisc_calculate_pkt_len(sk_buff *skb, const qdisc_size_table *stab)
{
	qdisc_skb_cb_of(skb)->pkt_len = qdisc_stab_len(skb->len, stab);
}
// The root discipline's entry: the packet's counted length is set here.
static inline int qdisc_enqueue_root(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	qdisc_skb_cb_of(skb)->pkt_len = skb->len;
	if (sch->stab)
		qdisc_calculate_pkt_len(skb, sch->stab);
	return sch->enqueue(skb, sch) & NET_XMIT_MASK;
}

static inline int qdisc_enqueue_tail(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	__skb_queue_tail(&sch->q, skb);
	sch->qstats.backlog += qdisc_pkt_len(skb);
	sch->bstats.bytes += qdisc_pkt_len(skb);
	sch->bstats.packets++;
	return NET_XMIT_SUCCESS;
}

static inline sk_buff *qdisc_dequeue_head(Qdisc *sch) __requires(qdisc_lock(sch))
{
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	sk_buff *skb = __skb_dequeue(&sch->q);
	if (skb)
		sch->qstats.backlog -= qdisc_pkt_len(skb);
	return skb;
}

static inline sk_buff *qdisc_peek_head(Qdisc *sch) __requires(qdisc_lock(sch))
{
	skb_queue_covered(&sch->q, qdisc_lock(sch));
	return skb_peek(&sch->q);
}

static inline int qdisc_drop(sk_buff *skb, Qdisc *sch) __requires(qdisc_lock(sch))
{
	kfree_skb(skb);
	sch->qstats.drops++;
	return NET_XMIT_DROP;
}

static inline void qdisc_reset_queue(Qdisc *sch) __requires(qdisc_lock(sch))
{
	skb_queue_purge(&sch->q);
	sch->qstats.backlog = 0;
}
