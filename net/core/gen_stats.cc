// The statistics writer: basic, rate and queue counters into the nested
// statistics attribute and, for old readers, the flat legacy record.
#include "net/gen_stats.h"
#include "vorix/netlink.h"
#include "vorix/string.h"

namespace {

// A dump holds d->lock from its start to its finish; any failure drops it.
// These stay outside the analysis: whether the lock is still held follows
// the result, across calls.
int gnet_stats_copy(gnet_dump *d, int type, const void *buf, int size) __no_lock_analysis
{
	if (nla_put(d->skb, type, size, buf)) {
		spin_unlock_bh(d->lock);
		return -1;
	}
	return 0;
}

} // namespace

extern "C" {

// A dump holds d->lock from its start to its finish; any failure drops it.
// Outside the analysis: held on a zero return, not on -1.
int gnet_stats_start_copy_compat(sk_buff *skb, int type, int tc_stats_type, int xstats_type, spinlock_t *lock,
				 gnet_dump *d) __no_lock_analysis
{
	memset(d, 0, sizeof(*d));
	spin_lock_bh(lock);
	d->lock = lock;
	if (type)
		d->tail = (nla_header *)skb_tail_pointer(skb);
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	if (d->tail && !nla_reserve(skb, type, 0)) {
		spin_unlock_bh(lock);
		return -1;
	}
	return 0;
}

int gnet_stats_start_copy(sk_buff *skb, int type, spinlock_t *lock, gnet_dump *d)
{
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

int gnet_stats_copy_basic(gnet_dump *d, const gnet_stats_basic *b)
{
	if (d->compat_tc_stats) {
		d->tc_stats.bytes = b->bytes;
		d->tc_stats.packets = b->packets;
	}
	if (d->tail) {
		gnet_stats_basic_wire w = {b->bytes, b->packets, 0};
		return gnet_stats_copy(d, TCA_STATS_BASIC, &w, sizeof(w));
	}
	return 0;
}

int gnet_stats_copy_rate_est(gnet_dump *d, const gnet_stats_rate_est *r)
{
	if (d->compat_tc_stats) {
		d->tc_stats.bps = r->bps;
		d->tc_stats.pps = r->pps;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_RATE_EST, r, sizeof(*r));
	return 0;
}

int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue *q)
{
	if (d->compat_tc_stats) {
		d->tc_stats.drops = q->drops;
		d->tc_stats.qlen = q->qlen;
		d->tc_stats.backlog = q->backlog;
		d->tc_stats.overlimits = q->overlimits;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q));
	return 0;
}

int gnet_stats_copy_app(gnet_dump *d, void *st, int len)
{
	if (d->compat_xstats) {
		d->xstats = st;
		d->xstats_len = len;
	}
	if (d->tail)
		return gnet_stats_copy(d, TCA_STATS_APP, st, len);
	return 0;
}

// Outside the analysis: drops d->lock on every return, on failure inside
// gnet_stats_copy.
int gnet_stats_finish_copy(gnet_dump *d) __no_lock_analysis
{
	if (d->tail)
		d->tail->len = (u16)(skb_tail_pointer(d->skb) - (unsigned char *)d->tail);
	if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
		return -1;
	if (d->compat_xstats && d->xstats &&
	    gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
		return -1;
	spin_unlock_bh(d->lock);
	return 0;
}

} // extern "C"
