#pragma once
// Statistics of disciplines and classes as netlink attributes (the nested
// form and the flat one old readers want), and the rate estimators that
// smooth their counters into bytes and packets per second.
#include "vorix/compiler.h"
#include "vorix/pkt_sched_abi.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/types.h"

struct nla_header;

struct gnet_dump {
	spinlock_t *lock;
	sk_buff *skb;
	nla_header *tail;
	int compat_tc_stats;
	int compat_xstats;
	void *xstats;
	int xstats_len;
	struct tc_stats tc_stats;
};

// One estimator's smoothed state; the update is kept apart so the
// arithmetic can be checked on its own.
struct gen_estimator_avg {
	u64 last_bytes;
	u64 avbps;
	u32 last_packets;
	u32 avpps;
};

// One period of interval class idx (period 2^(idx-2) s): new totals in,
// the rate record refreshed.
static inline void gen_estimator_update(gen_estimator_avg *e, int ewma_log, int idx, u64 nbytes, u32 npackets,
					gnet_stats_rate_est *rate_est)
{
	u64 brate = (nbytes - e->last_bytes) << (7 - idx);
	e->last_bytes = nbytes;
	e->avbps += (brate >> ewma_log) - (e->avbps >> ewma_log);
	rate_est->bps = (u32)((e->avbps + 0xF) >> 5);

	u32 rate = (npackets - e->last_packets) << (12 - idx);
	e->last_packets = npackets;
	e->avpps += (rate >> ewma_log) - (e->avpps >> ewma_log);
	rate_est->pps = (e->avpps + 0x1FF) >> 10;
}

__BEGIN_C
int gnet_stats_start_copy_compat(sk_buff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
				 gnet_dump *d);
int gnet_stats_start_copy(sk_buff *skb, int type, spinlock_t *lock, gnet_dump *d);
int gnet_stats_copy_basic(gnet_dump *d, const gnet_stats_basic *b);
int gnet_stats_copy_rate_est(gnet_dump *d, const gnet_stats_rate_est *r);
int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *q);
int gnet_stats_copy_app(gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(gnet_dump *d);

[[nodiscard]] int gen_new_estimator(gnet_stats_basic *bstats, gnet_stats_rate_est *rate_est, spinlock_t *stats_lock,
				    const nla_header *opt);
void gen_kill_estimator(gnet_stats_basic *bstats, gnet_stats_rate_est *rate_est);
[[nodiscard]] int gen_replace_estimator(gnet_stats_basic *bstats, gnet_stats_rate_est *rate_est,
					spinlock_t *stats_lock, const nla_header *opt);
bool gen_estimator_active(const gnet_stats_basic *bstats, const gnet_stats_rate_est *rate_est);
__END_C
