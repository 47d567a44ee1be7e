#pragma once
// Destination entries: cached routing decisions that packets and sockets
// hold, with their protocol-independent life (allocation against a
// family limit, deferred freeing, the collector, device retargeting).
#include "vorix/atomic.h"
#include "vorix/compiler.h"
#include "vorix/skbuff.h"
#include "vorix/types.h"

struct sk_buff;
struct net_device;
struct neighbour;
struct hh_cache;
struct kmem_cache;
struct dst_ops;

#define DST_NOHASH 0x8

struct dst_entry {
	dst_entry *child;
	net_device *dev;
	short error;
	short obsolete;
	int flags;
	unsigned long expires;
	dst_entry *path;
	struct neighbour *neighbour;
	hh_cache *hh;
	int (*input)(sk_buff *);
	int (*output)(sk_buff *);
	dst_ops *ops;
	atomic_t __refcnt;
	int __use;
	unsigned long lastuse;
	dst_entry *next;
	// Route metrics (RTAX_* - 1) and the ICMP rate state of the entry.
	u32 metrics[13];
	unsigned long rate_last;
	u32 rate_tokens;
};

struct dst_ops {
	unsigned short family;
	u16 protocol;  // network order
	unsigned int gc_thresh;
	int (*gc)(dst_ops *ops);
	dst_entry *(*check)(dst_entry *, u32 cookie);
	void (*destroy)(dst_entry *);
	void (*ifdown)(dst_entry *, net_device *dev, int how);
	dst_entry *(*negative_advice)(dst_entry *);
	void (*link_failure)(sk_buff *);
	void (*update_pmtu)(dst_entry *dst, u32 mtu);
	int (*local_out)(sk_buff *skb);
	atomic_t entries;
	kmem_cache *kmem_cachep;
};

static inline void dst_hold(dst_entry *dst) { atomic_inc(&dst->__refcnt); }
static inline dst_entry *skb_dst(const sk_buff *skb) { return (dst_entry *)skb->dst; }

__BEGIN_C
void *dst_alloc(dst_ops *ops);
void dst_release(dst_entry *dst);
void __dst_free(dst_entry *dst);
dst_entry *dst_destroy(dst_entry *dst);
int dst_discard(sk_buff *skb);
int dst_init(void);
// The collector's current pacing, for tests and diagnostics.
void dst_gc_pacing(unsigned long *inc, unsigned long *expires);
__END_C

// A buffer holds a reference on its route.
static inline void skb_dst_drop(sk_buff *skb)
{
	dst_release(skb_dst(skb));
	skb->dst = nullptr;
}

static inline u32 dst_metric(const dst_entry *dst, int metric) { return dst->metrics[metric - 1]; }
static inline u32 dst_mtu(const dst_entry *dst) { return dst_metric(dst, 2); }
static inline bool dst_metric_locked(const dst_entry *dst, int metric)
{
	return dst_metric(dst, 1) & (1u << metric);
}
static inline void dst_use(dst_entry *dst, unsigned long time)
{
	dst_hold(dst);
	dst->__use++;
	dst->lastuse = time;
}
static inline void skb_dst_set(sk_buff *skb, dst_entry *dst) { skb->dst = dst; }
