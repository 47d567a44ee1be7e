// The routing cache seen from user space: route messages for cached
// entries, the route query (RTM_GETROUTE), the "rt_cache" files and the
// route sysctls.
#include "net/ip.h"
#include "net/inetpeer.h"
#include "net/ip_fib.h"
#include "net/ipv4/route_internal.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "vorix/bottom_half.h"
#include "vorix/errno.h"
#include "vorix/fs.h"
#include "vorix/gfp.h"
#include "vorix/in.h"
#include "vorix/inetdevice.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"
#include "vorix/timekeeping.h"
#include "vorix/uaccess.h"

extern const nla_rule *rtm_ipv4_policy_table;

// Takes the route from the dst attached to skb, so callers must attach one before the call.
// Appends one route message to the same skb and returns a positive length, or -EMSGSIZE when it
// runs out of room.
static int rt_fill_info(struct net *, sk_buff *skb, u32 pid, u32 seq, int event, int nowait, unsigned int flags)
{
	rtable *rt = skb_rtable(skb);
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(rtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	(void)nowait;
	auto *r = (rtmsg *)nlmsg_data(nlh);
	r->rtm_family = 2;
	r->rtm_dst_len = 32;
	r->rtm_src_len = 0;
	r->rtm_tos = rt->fl.fl4_tos;
	r->rtm_table = RT_TABLE_MAIN;
	r->rtm_type = (unsigned char)rt->rt_type;
	r->rtm_scope = RT_SCOPE_UNIVERSE;
	r->rtm_protocol = RTPROT_UNSPEC;
	// Keeps the upper 16 bits of the cache flags and marks the route as a cache entry. For
	// example, 0x12340001 contributes 0x12340000 before RTM_F_CLONED is ORed in.
	r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
	if (rt->rt_flags & RTCF_NOTIFY)
		r->rtm_flags |= RTM_F_NOTIFY;
	if (nla_put_u32(skb, RTA_TABLE, RT_TABLE_MAIN))
		goto fail;
	if (nla_put_u32(skb, RTA_DST, rt->rt_dst))
		goto fail;
	// A zero source in the lookup key means the query left it open, so the message then carries no
	// RTA_SRC and a source length of 0.
	if (rt->fl.fl4_src) {
		r->rtm_src_len = 32;
		if (nla_put_u32(skb, RTA_SRC, rt->fl.fl4_src))
			goto fail;
	}
	if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
		goto fail;
	// For an input route the preferred source is the local address to answer with. For an output
	// route it is sent only when the lookup chose a source other than the one in the key.
	if (rt->fl.iif) {
		if (nla_put_u32(skb, RTA_PREFSRC, rt->rt_spec_dst))
			goto fail;
	} else if (rt->rt_src != rt->fl.fl4_src) {
		if (nla_put_u32(skb, RTA_PREFSRC, rt->rt_src))
			goto fail;
	}
	// A gateway equal to the destination means the destination is directly reachable, so the
	// attribute is left out.
	if (rt->rt_dst != rt->rt_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway))
		goto fail;
	if (rtnetlink_put_metrics(skb, rt->dst.metrics) < 0)
		goto fail;
	if (rt->fl.iif && nla_put_u32(skb, RTA_IIF, (u32)rt->fl.iif))
		goto fail;
	{
		// What the destination's peer record knows: the next datagram
		// identification and the last TCP timestamp with its age.
		u32 id = 0, ts = 0, tsage = 0;
		const inet_peer *peer = rt->peer;
		if (peer) {
			id = peer->ip_id_count;
			if (peer->tcp_ts_stamp) {
				ts = peer->tcp_ts;
				// The age is in seconds: a stamp taken at 1000 and read at 1060 gives 60. A zero
				// stamp means no timestamp was recorded, and both values stay 0.
				tsage = (u32)(get_seconds() - peer->tcp_ts_stamp);
			}
		}
		// Zero stands for no expiry. Otherwise this is the remaining time in jiffies, signed so
		// that a past deadline comes out negative: expires 900 at jiffies 1000 gives -100.
		long expires = rt->dst.expires ? (long)(rt->dst.expires - jiffies) : 0;
		if (rtnl_put_cacheinfo(skb, &rt->dst, id, ts, tsage, expires, (u32)rt->dst.error) < 0)
			goto fail;
	}
	return nlmsg_end(skb, nlh);
fail:
	// Trims the skb back to where this message began. Messages added earlier in a dump stay
	// intact, and no half-written one is sent.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Answers one route query by running a real lookup, as input if RTA_IIF is given and as output
// otherwise. The same skb serves as the probe packet for the lookup and as the buffer for the
// reply.
int inet_rtm_getroute(sk_buff *in_skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(in_skb->sk);
	nla_header *tb[RTA_ROUTE_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_ROUTE_MAX, rtm_ipv4_policy_table);
	if (err < 0)
		return err;
	auto *rtm = (rtmsg *)nlmsg_data(nlh);
	sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// A dummy IP header lets the input lookup see a packet.
	skb_reset_mac_header(skb);
	skb_reset_network_header(skb);
	ip_hdr(skb)->protocol = 1;
	// Moves the data start past the dummy header, so the reply is written behind it. With a
	// 20-byte iphdr that is 52 bytes of headroom.
	skb_reserve(skb, 32 + (int)sizeof(iphdr));

	u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
	u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
	int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
	rtable *rt = nullptr;
	if (iif) {
		net_device *dev = __dev_get_by_index(net, iif);
		if (!dev) {
			err = -ENODEV;
			goto errout_free;
		}
		skb->protocol = htons(0x0800);
		skb->dev = dev;
		// The input lookup normally runs in the receive softirq, so bottom halves are turned off
		// here to give it the same conditions.
		local_bh_disable();
		err = ip_route_input(skb, dst, src, rtm->rtm_tos, dev);
		local_bh_enable();
		rt = skb_rtable(skb);
		// A lookup can succeed and still yield an entry that stands for an error, such as an
		// unreachable destination. The stored error is positive, so it is negated for the caller.
		if (err == 0 && rt->dst.error)
			err = -rt->dst.error;
	} else {
		flowi fl = {};
		fl.fl4_dst = dst;
		fl.fl4_src = src;
		fl.fl4_tos = rtm->rtm_tos;
		fl.oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
		err = ip_route_output_key(net, &rt, &fl);
		// Hands the lookup's reference to the skb. From here both branches look alike:
		// rt_fill_info finds the route on the skb, and freeing the skb drops the reference.
		if (err == 0)
			skb_dst_set(skb, &rt->dst);
	}
	if (err)
		goto errout_free;
	// This marks the cache entry itself, which other users may share, so the flag outlives this
	// query.
	if (rtm->rtm_flags & RTM_F_NOTIFY)
		rt->rt_flags |= RTCF_NOTIFY;
	err = rt_fill_info(net, skb, NETLINK_CB(in_skb).pid, nlh->nlmsg_seq, RTM_NEWROUTE, 0, 0);
	if (err <= 0)
		goto errout_free;
	// rtnl_unicast consumes the skb whether or not delivery works, so this path must not reach the
	// kfree_skb below.
	return rtnl_unicast(skb, net, NETLINK_CB(in_skb).pid);
errout_free:
	kfree_skb(skb);
	return err;
}

// Dumps the cache over several calls. args[0] holds the bucket and args[1] the chain position to
// resume at: with 5 and 3, the walk skips the first three entries of bucket 5 and starts at the
// fourth. A finished dump leaves the bucket past the mask, so the next call adds nothing and
// returns 0, which ends the dump.
int ip_rt_dump(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int s_h = (int)cb->args[0];
	if (s_h < 0)
		s_h = 0;
	int s_idx = (int)cb->args[1];
	int h, idx = 0;
	// The saved position applies to the first bucket alone, hence the reset of s_idx on each step.
	for (h = s_h; h <= (int)rt_hash_mask; h++, s_idx = 0) {
		if (!rt_hash_table[h].chain)
			continue;
		rcu_read_lock_bh();
		idx = 0;
		for (rtable *rt = rcu_dereference(rt_hash_table[h].chain); rt; rt = rt_next(rt), idx++) {
			// idx also counts entries that are skipped, so it is a position in the chain and not a
			// count of messages sent. Resuming depends on this.
			if (!net_eq(dev_net(rt->dst.dev), net) || idx < s_idx)
				continue;
			if (rt->rt_genid != atomic_read(&net->ipv4.rt_genid))
				continue;
			// skb_dst_drop below releases a reference, so one is taken first to keep the count
			// balanced.
			dst_hold(&rt->dst);
			skb_dst_set(skb, &rt->dst);
			int r = rt_fill_info(net, skb, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, 1,
					     NLM_F_MULTI);
			skb_dst_drop(skb);
			// The skb is full. idx still points at the entry that did not fit, so the next call
			// retries it.
			if (r <= 0) {
				rcu_read_unlock_bh();
				goto done;
			}
		}
		rcu_read_unlock_bh();
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return (int)skb->len;
}

// /proc/net/rt_cache: the current entries of the reading namespace, read
// bucket by bucket from the highest, so that no read builds the whole
// table at once. Bottom halves stay off while the position is in a chain.
static bool rt_cache_shown(const rt_cache_iter_state *st, const rtable *r)
{
	return net_eq(dev_net(r->dst.dev), st->p.net) && r->rt_genid == st->genid;
}

rtable *rt_cache_get_first(seq_file *seq)
{
	auto *st = (rt_cache_iter_state *)seq->private_;
	for (st->bucket = (int)rt_hash_mask; st->bucket >= 0; --st->bucket) {
		// A cheap look without the lock to pass over empty buckets. The chain is read again under
		// the lock, since it may have changed in between.
		if (!rt_hash_table[st->bucket].chain)
			continue;
		rcu_read_lock_bh();
		for (rtable *r = rcu_dereference(rt_hash_table[st->bucket].chain); r; r = rt_next(r))
			if (rt_cache_shown(st, r))
				return r;
		rcu_read_unlock_bh();
	}
	return nullptr;
}

// Must be called with an entry from rt_cache_get_first or from this function, with the read lock
// still held. The lock is dropped between buckets and is no longer held when null is returned.
rtable *rt_cache_get_next(seq_file *seq, rtable *r)
{
	auto *st = (rt_cache_iter_state *)seq->private_;
	for (;;) {
		r = (rtable *)rcu_dereference(r->dst.next);
		// A loop rather than a test: the next bucket can become empty between the unlocked look
		// and the locked read, and then the search moves on.
		while (!r) {
			rcu_read_unlock_bh();
			do {
				if (--st->bucket < 0)
					return nullptr;
			} while (!rt_hash_table[st->bucket].chain);
			rcu_read_lock_bh();
			r = rcu_dereference(rt_hash_table[st->bucket].chain);
		}
		if (rt_cache_shown(st, r))
			return r;
	}
}

// Walks from the start each time, so the cost grows with pos. Position 3 means the first entry
// plus three steps; null comes back if the listing is shorter.
static rtable *rt_cache_get_idx(seq_file *seq, loff_t pos)
{
	rtable *r = rt_cache_get_first(seq);
	while (r && pos) {
		r = rt_cache_get_next(seq, r);
		--pos;
	}
	return r;
}

static void *rt_cache_seq_start(seq_file *seq, loff_t *pos)
{
	auto *st = (rt_cache_iter_state *)seq->private_;
	// Position 0 is the heading line, so entries are shifted by one: *pos 1 asks for index 0, the
	// first entry.
	if (*pos)
		return rt_cache_get_idx(seq, *pos - 1);
	// The generation is taken once, with the heading, and kept for the later reads. Entries
	// created after a flush in the middle of a listing are therefore left out.
	st->genid = atomic_read(&st->p.net->ipv4.rt_genid);
	return SEQ_START_TOKEN;
}

static void *rt_cache_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	rtable *r = v == SEQ_START_TOKEN ? rt_cache_get_first(seq) : rt_cache_get_next(seq, (rtable *)v);
	++*pos;
	return r;
}

static void rt_cache_seq_stop(seq_file *, void *v)
{
	// Null and the heading token are both returned without the lock held. Unlocking for them would
	// unbalance the read side.
	if (v && v != SEQ_START_TOKEN)
		rcu_read_unlock_bh();
}

// A header cache is up to date once its neighbour is resolved: it then
// sends straight to the device queue, as the neighbour's own queueing does.
static int rt_cache_hh_uptodate(const dst_entry *dst)
{
	const hh_cache *hh = dst->hh;
	return hh && dst->neighbour && hh->hh_output == dst->neighbour->ops->queue_xmit;
}

static int rt_cache_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT\tTOS\tHHRef\tHHUptod\tSpecDst");
		return 0;
	}
	auto *r = (rtable *)v;
	int len;
	// The MTU column is the advertised MSS plus 40 bytes of IP and TCP headers, so 1460 shows as
	// 1500 and an unset 0 stays 0. The smoothed RTT is stored times eight: 800 with a variance of
	// 50 shows as 150. The final %n stores the length written so far for the padding below.
	seq_printf(seq, "%s\t%08lX\t%08lX\t%8X\t%d\t%u\t%d\t%08lX\t%d\t%u\t%u\t%02X\t%d\t%1d\t%08X%n",
		   r->dst.dev ? r->dst.dev->name : "*", (unsigned long)r->rt_dst, (unsigned long)r->rt_gateway,
		   r->rt_flags, atomic_read(&r->dst.__refcnt), r->dst.__use, 0, (unsigned long)r->rt_src,
		   dst_metric(&r->dst, RTAX_ADVMSS) ? (int)dst_metric(&r->dst, RTAX_ADVMSS) + 40 : 0,
		   dst_metric(&r->dst, RTAX_WINDOW),
		   (dst_metric(&r->dst, RTAX_RTT) >> 3) + dst_metric(&r->dst, RTAX_RTTVAR), r->fl.fl4_tos,
		   r->dst.hh ? atomic_read(&r->dst.hh->hh_refcnt) : -1, rt_cache_hh_uptodate(&r->dst),
		   r->rt_spec_dst, &len);
	// Pads the line to 127 characters plus the newline, matching the heading: a length of 100 gets
	// 27 spaces. Readers can then rely on 128-byte records.
	seq_printf(seq, "%*s\n", 127 - len, "");
	return 0;
}

static const seq_operations rt_cache_seq_ops = {
	.start = rt_cache_seq_start,
	.stop = rt_cache_seq_stop,
	.next = rt_cache_seq_next,
	.show = rt_cache_seq_show,
};

static int rt_cache_open(inode *inode, file *file)
{
	// seq_open_net allocates the iterator state and stores the namespace in its leading
	// seq_net_private, which is why that member has to come first.
	return seq_open_net(inode, file, &rt_cache_seq_ops, sizeof(rt_cache_iter_state));
}

static const file_operations rt_cache_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cache_open,
	.release = seq_release_net,
};

static int rt_cpu_show(seq_file *seq, void *)
{
	seq_printf(seq, "entries  in_hit in_slow_tot in_slow_mc in_no_route in_brd in_martian_dst in_martian_src  "
			"out_hit out_slow_tot out_slow_mc  gc_total gc_ignored gc_goal_miss gc_dst_overflow "
			"in_hlist_search out_hlist_search\n");
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		const rt_cache_stat *st = &rt_cache_stats[cpu];
		// The entry count is global to the cache and repeats on every row; the other columns
		// belong to the one CPU.
		seq_printf(seq,
			   "%08x  %08x %08x %08x %08x %08x %08x %08x  %08x %08x %08x %08x %08x %08x %08x %08x %08x \n",
			   atomic_read(&ipv4_dst_ops.entries), st->in_hit, st->in_slow_tot, st->in_slow_mc,
			   st->in_no_route, st->in_brd, st->in_martian_dst, st->in_martian_src, st->out_hit,
			   st->out_slow_tot, st->out_slow_mc, st->gc_total, st->gc_ignored, st->gc_goal_miss,
			   st->gc_dst_overflow, st->in_hlist_search, st->out_hlist_search);
	}
	return 0;
}

static int rt_cpu_open(inode *inode, file *file) { return single_open_net(inode, file, rt_cpu_show); }

static const file_operations rt_cpu_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rt_cpu_open,
	.release = single_release_net,
};

static int ip_rt_do_proc_init(struct net *net)
{
	if (!proc_net_fops_create(net, "rt_cache", 0444, &rt_cache_fops))
		return -ENOMEM;
	if (!proc_create("rt_cache", 0444, net->proc_net_stat, &rt_cpu_fops)) {
		// Undoes the first registration, because the exit hook is not run for a namespace whose
		// init failed.
		proc_net_remove(net, "rt_cache");
		return -ENOMEM;
	}
	return 0;
}

static void ip_rt_do_proc_exit(struct net *net)
{
	remove_proc_entry("rt_cache", net->proc_net_stat);
	proc_net_remove(net, "rt_cache");
}

static pernet_operations ip_rt_proc_ops = {
	.init = ip_rt_do_proc_init,
	.exit = ip_rt_do_proc_exit,
};

int ip_rt_proc_init(void) { return register_pernet_subsys(&ip_rt_proc_ops); }

// Sysctls: the global tunables and the per-namespace "flush".
static int ipv4_sysctl_rtcache_flush(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!write)
		return -EINVAL;
	int flush_delay = 0;
	// Works on a stack copy so that the parsed number lands in a local variable. The registered
	// entry has no data pointer, and concurrent writers do not share a value.
	sysctl_table ctl = *table;
	ctl.data = &flush_delay;
	ctl.maxlen = sizeof(int);
	int ret = proc_dointvec(&ctl, write, buffer, lenp, ppos);
	if (ret == 0)
		rt_cache_flush((struct net *)table->extra1, flush_delay);
	return ret;
}

// The binary sysctl counterpart of the handler above: it takes the delay as a raw int and rejects
// other sizes.
static int ipv4_sysctl_rtcache_flush_strategy(sysctl_table *table, void *, size_t *, void *newval, size_t newlen)
{
	int delay;
	if (newlen != sizeof(int))
		return -EINVAL;
	if (copy_from_user(&delay, newval, newlen))
		return -EFAULT;
	rt_cache_flush((struct net *)table->extra1, delay);
	return 0;
}

static int ipv4_sysctl_rt_secret_interval(sysctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	// Read before the write below replaces it, since rt_secret_reschedule needs the previous
	// interval.
	int old = ip_rt_secret_interval;
	int ret = proc_dointvec_jiffies(table, write, buffer, lenp, ppos);
	if (write && ret == 0)
		rt_secret_reschedule(old);
	return ret;
}

static int ipv4_sysctl_rt_secret_interval_strategy(sysctl_table *table, void *oldval, size_t *oldlenp, void *newval,
						   size_t newlen)
{
	int old = ip_rt_secret_interval;
	int ret = sysctl_jiffies(table, oldval, oldlenp, newval, newlen);
	rt_secret_reschedule(old);
	return ret;
}

// The initialisers are positional and must follow the field order of sysctl_table. RT_INT exposes
// the plain number; RT_JIF shows seconds to the user while the variable holds jiffies.
#define RT_INT(num, name, var) {num, name, &var, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr}
#define RT_JIF(num, name, var) \
	{num, name, &var, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies, nullptr, nullptr}

// gc_min_interval and gc_min_interval_ms are two views of one variable, in seconds and in
// milliseconds. Writing 500 to the second makes the first read 0. The empty entry ends the table.
static sysctl_table ipv4_route_table[] = {
	{4, "gc_thresh", &ipv4_dst_ops.gc_thresh, sizeof(int), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	RT_INT(5, "max_size", ip_rt_max_size),
	RT_JIF(6, "gc_min_interval", ip_rt_gc_min_interval),
	{19, "gc_min_interval_ms", &ip_rt_gc_min_interval, sizeof(int), 0644, nullptr, nullptr,
	 proc_dointvec_ms_jiffies, sysctl_ms_jiffies, nullptr, nullptr},
	RT_JIF(7, "gc_timeout", ip_rt_gc_timeout),
	RT_JIF(8, "gc_interval", ip_rt_gc_interval),
	RT_INT(9, "redirect_load", ip_rt_redirect_load),
	RT_INT(10, "redirect_number", ip_rt_redirect_number),
	RT_INT(11, "redirect_silence", ip_rt_redirect_silence),
	RT_INT(12, "error_cost", ip_rt_error_cost),
	RT_INT(13, "error_burst", ip_rt_error_burst),
	RT_INT(14, "gc_elasticity", ip_rt_gc_elasticity),
	RT_JIF(15, "mtu_expires", ip_rt_mtu_expires),
	RT_INT(16, "min_pmtu", ip_rt_min_pmtu),
	RT_INT(17, "min_adv_mss", ip_rt_min_advmss),
	{18, "secret_interval", &ip_rt_secret_interval, sizeof(int), 0644, nullptr, nullptr,
	 ipv4_sysctl_rt_secret_interval, ipv4_sysctl_rt_secret_interval_strategy, nullptr, nullptr},
	{},
};

// A template: sysctl_route_net_init copies it for each namespace and fills in extra1. The mode is
// write-only, and the handler refuses reads as well.
static const sysctl_table ipv4_route_flush_table[] = {
	{1, "flush", nullptr, sizeof(int), 0200, nullptr, nullptr, ipv4_sysctl_rtcache_flush,
	 ipv4_sysctl_rtcache_flush_strategy, nullptr, nullptr},
	{},
};

static int sysctl_route_net_init(struct net *net)
{
	auto *tbl = (sysctl_table *)kmalloc(sizeof(ipv4_route_flush_table), GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	memcpy(tbl, ipv4_route_flush_table, sizeof(ipv4_route_flush_table));
	// Tells the flush handlers which namespace to flush.
	tbl[0].extra1 = net;
	const sysctl_path path[] = {{"net", 3}, {"ipv4", 5}, {"route", 18}, {}};
	net->ipv4.route_hdr = register_net_sysctl_table(net, path, tbl);
	if (!net->ipv4.route_hdr) {
		kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

static void sysctl_route_net_exit(struct net *net)
{
	// The table pointer has to be fetched before unregistering, which gives up the header. The
	// copy itself is freed last, once nothing can reach it through the sysctl tree.
	sysctl_table *tbl = net->ipv4.route_hdr->registered_table ? net->ipv4.route_hdr->registered_table : nullptr;
	unregister_net_sysctl_table(net->ipv4.route_hdr);
	kfree(tbl);
}

static pernet_operations sysctl_route_ops = {
	.init = sysctl_route_net_init,
	.exit = sysctl_route_net_exit,
};

// Registers the tunables once for the whole system and the flush entry per namespace, under the
// same path. A failure is only logged, and routing carries on without the entries.
void ip_rt_sysctl_init(void)
{
	const sysctl_path route_path[] = {{"net", 3}, {"ipv4", 5}, {"route", 18}, {}};
	if (!register_sysctl_paths(route_path, ipv4_route_table))
		printk("<3>IPv4: route sysctls not registered\n");
	if (register_pernet_subsys(&sysctl_route_ops))
		printk("<3>IPv4: route flush sysctl not registered\n");
}
