// The user-facing side of the neighbour cache: neighbour and table
// messages over routing netlink, change notifications and the per-table
// statistics file.
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/netevent.h"
#include "net/sock.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/string.h"

namespace {

// Ages are reported in hundredths of a second.
u32 to_clock_t(unsigned long j) { return (u32)(j / (HZ / 100)); }

// Worst-case room for the message neigh_fill_info builds: the fixed header, both addresses at
// MAX_ADDR_LEN, the cache times and the 4-byte probe count. An attribute added there has to be
// added here too, or __neigh_notify's buffer can be too small and the notice fails with -EMSGSIZE.
size_t neigh_nlmsg_size()
{
	return NLMSG_ALIGN(sizeof(ndmsg)) + (size_t)nla_total_size(MAX_ADDR_LEN) +
	       (size_t)nla_total_size(MAX_ADDR_LEN) + (size_t)nla_total_size(sizeof(nda_cacheinfo)) +
	       (size_t)nla_total_size(4);
}

// Appends one complete neighbour message to skb, or leaves skb as it was and returns -EMSGSIZE.
// Both the notifier and the dump rely on this: a dump buffer that fills up still holds whole
// messages only. Takes neigh->lock itself, so the caller must not hold it.
int neigh_fill_info(sk_buff *skb, neighbour *neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = (ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)neigh->ops->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_type = neigh->type;
	ndm->ndm_ifindex = neigh->dev->ifindex;
	if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
		goto nla_put_failure;
	{
		// State, flags, hardware address and ages are read under one hold of the lock, so that a
		// reported state goes with the address it was valid for.
		read_lock_bh(&neigh->lock);
		ndm->ndm_flags = neigh->flags;
		ndm->ndm_state = neigh->nud_state;
		// The hardware address is sent only in a NUD_VALID state; in other states the attribute is
		// left out, so a reader must cope without it.
		if ((neigh->nud_state & NUD_VALID) && nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, neigh->ha) < 0) {
			// The failure label does not unlock, so this path has to drop the lock before jumping.
			read_unlock_bh(&neigh->lock);
			goto nla_put_failure;
		}
		unsigned long now = jiffies;
		nda_cacheinfo ci;
		// Unsigned subtraction keeps the age right when jiffies has wrapped since the stamp. With
		// HZ at 1000, an entry last used 2500 jiffies ago is reported as 250.
		ci.ndm_used = to_clock_t(now - neigh->used);
		ci.ndm_confirmed = to_clock_t(now - neigh->confirmed);
		ci.ndm_updated = to_clock_t(now - neigh->updated);
		// The number reported is one below the real count: an entry with refcnt 3 shows 2.
		ci.ndm_refcnt = (u32)atomic_read(&neigh->refcnt) - 1;
		read_unlock_bh(&neigh->lock);
		if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&neigh->probes)) ||
		    nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
			goto nla_put_failure;
	}
	return nlmsg_end(skb, nlh);
nla_put_failure:
	// Trims the half-written message, header included, back off the buffer.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// Builds one message and multicasts it to RTNLGRP_NEIGH. There is no return value: a failure is
// reported to the group's listeners as a socket error, which tells them that a change was missed.
void __neigh_notify(neighbour *n, int type, unsigned int flags)
{
	struct net *net = dev_net(n->dev);
	int err = -ENOBUFS;
	// GFP_ATOMIC because a notification may be raised where sleeping is not allowed.
	sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = neigh_fill_info(skb, n, 0, 0, type, flags);
	if (err < 0) {
		// The buffer was sized by neigh_nlmsg_size, so running out of room means that sum no
		// longer covers what neigh_fill_info writes.
		if (err == -EMSGSIZE)
			printk(KERN_WARNING "neighbour: message size too small\n");
		kfree_skb(skb);
		goto errout;
	}
	// rtnl_notify takes over the buffer, so it must not be touched or freed after this call.
	rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Walks the linked list of tables and gives null when no table has the family. The caller holds
// neigh_tbl_lock at least for reading, since the list may change otherwise.
neigh_table *neigh_find_table(int family) __requires_shared(neigh_tbl_lock)
{
	neigh_table *tbl;
	for (tbl = neigh_tables; tbl; tbl = tbl->next)
		if (tbl->family == family)
			break;
	return tbl;
}

// These rules can only bound addresses by MAX_ADDR_LEN. The exact lengths depend on the table's
// key and the device, so neigh_add checks them once it has found both.
const nla_rule nda_policy[NDA_MAX + 1] = {
	[NDA_UNSPEC] = {},
	[NDA_DST] = {PT_BINARY, MAX_ADDR_LEN},
	[NDA_LLADDR] = {PT_BINARY, MAX_ADDR_LEN},
	[NDA_CACHEINFO] = {},
	[NDA_PROBES] = {PT_U32, 0},
};

// Handles RTM_DELNEIGH. A proxy entry is removed through pneigh_delete, while an ordinary entry is
// not unlinked here but forced into NUD_FAILED through neigh_update.
int neigh_delete(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	net_device *dev = nullptr;
	int err = -EINVAL;
	// This must come before the attribute search, which starts just behind the ndmsg and would
	// otherwise work with a negative length.
	if (nlmsg_len(nlh) < (int)sizeof(ndmsg))
		return -EINVAL;
	nla_header *dst_attr = nla_find(nlmsg_attrdata(nlh, sizeof(ndmsg)), nlmsg_attrlen(nlh, sizeof(ndmsg)), NDA_DST);
	if (!dst_attr)
		return -EINVAL;
	auto *ndm = (ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
	}
	read_lock(&neigh_tbl_lock);
	neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	read_unlock(&neigh_tbl_lock);
	if (!tbl)
		return -EAFNOSUPPORT;
	// The lookups read key_len bytes from the attribute, so a shorter one would have them read
	// past its end. A longer one is accepted and its tail ignored.
	if (nla_len(dst_attr) < tbl->key_len)
		return -EINVAL;
	// Proxy requests branch off before the device test because they may name no device; dev is
	// then null.
	if (ndm->ndm_flags & NTF_PROXY)
		return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
	if (!dev)
		return -EINVAL;
	neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
	if (!neigh)
		return -ENOENT;
	// The null address means that no new hardware address is given. The ADMIN flag marks the
	// change as an administrator's, and OVERRIDE lets it replace what is there.
	err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	// Drops the reference taken by neigh_lookup, whatever the update returned.
	neigh_release(neigh);
	return err;
}

// Handles RTM_NEWNEIGH, which both creates and changes entries. The request's NLM_F_CREATE,
// NLM_F_EXCL and NLM_F_REPLACE bits decide what happens when the entry is absent or already there.
int neigh_add(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	nla_header *tb[NDA_MAX + 1];
	net_device *dev = nullptr;
	int err = nlmsg_parse(nlh, sizeof(ndmsg), tb, NDA_MAX, nda_policy);
	if (err < 0)
		return err;
	if (!tb[NDA_DST])
		return -EINVAL;
	auto *ndm = (ndmsg *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
		// neigh_update is handed a bare pointer without a length, so the address must be known
		// here to fill the device's addr_len.
		if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
			return -EINVAL;
	}
	read_lock(&neigh_tbl_lock);
	neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	read_unlock(&neigh_tbl_lock);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(tb[NDA_DST]) < tbl->key_len)
		return -EINVAL;
	void *dst = nla_data(tb[NDA_DST]);
	void *lladdr = tb[NDA_LLADDR] ? nla_data(tb[NDA_LLADDR]) : nullptr;
	if (ndm->ndm_flags & NTF_PROXY) {
		// The last argument asks for the entry to be created if it is absent, so a null result
		// here means that creation failed.
		pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = ndm->ndm_flags;
		return 0;
	}
	if (!dev)
		return -EINVAL;
	u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	neighbour *neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		// Without NLM_F_CREATE a request may only change an existing entry.
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		neigh = neigh_create(tbl, dst, dev);
		// neigh_create reports failure as an error pointer, not as null, so a null test would miss
		// it.
		if (IS_ERR(neigh))
			return (int)PTR_ERR(neigh);
	} else {
		// NLM_F_EXCL asks for a new entry only. The lookup has already taken a reference, which
		// must be returned before leaving.
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(neigh);
			return -EEXIST;
		}
		// Without NLM_F_REPLACE the entry is still updated, but neigh_update is no longer told
		// that it may override the address already held. A newly created entry keeps the flag.
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	}
	err = neigh_update(neigh, (const u8 *)lladdr, (u8)ndm->ndm_state, flags);
	neigh_release(neigh);
	return err;
}

// Dumps one table from the saved place: args[1] is the bucket and args[2] the entry within it. If
// entry 3 of bucket 5 does not fit, 5 and 3 are stored; the next call skips buckets 0 to 4 and
// entries 0 to 2, then resumes with that entry. Returns -1 when the buffer is full.
int neigh_dump_table(neigh_table *tbl, sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int rc, h, s_h = (int)cb->args[1];
	int idx, s_idx = idx = (int)cb->args[2];
	read_lock_bh(&tbl->lock);
	for (h = 0; h <= (int)tbl->hash_mask; h++) {
		if (h < s_h)
			continue;
		// The saved entry index belongs to the saved bucket alone; later buckets start from their
		// first entry.
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (neighbour *n = tbl->hash_buckets[h]; n; n = n->next) {
			// Entries of other namespaces are passed over without being counted, so idx counts
			// only this namespace's entries, both when saving and when resuming.
			if (dev_net(n->dev) != net)
				continue;
			if (idx < s_idx)
				goto next;
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					    NLM_F_MULTI) <= 0) {
				read_unlock_bh(&tbl->lock);
				rc = -1;
				goto out;
			}
		next:
			idx++;
		}
	}
	read_unlock_bh(&tbl->lock);
	rc = (int)skb->len;
out:
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

// Runs once per buffer until it adds nothing, and a length of zero ends the dump. args[0] holds
// the index of the table to resume; the remaining slots belong to neigh_dump_table. Family 0
// selects all tables.
int neigh_dump_info(sk_buff *skb, netlink_callback *cb)
{
	int t, family = ((rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
	int s_t = (int)cb->args[0];
	read_lock(&neigh_tbl_lock);
	neigh_table *tbl;
	for (tbl = neigh_tables, t = 0; tbl; tbl = tbl->next, t++) {
		if (t < s_t || (family && tbl->family != family))
			continue;
		// On moving past the resumed table, its bucket and entry position must be cleared, or the
		// next table would skip its first entries. args[0] is left alone.
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		// Breaking out leaves t at the unfinished table, so the next call comes back to it.
		if (neigh_dump_table(tbl, skb, cb) < 0)
			break;
	}
	read_unlock(&neigh_tbl_lock);
	cb->args[0] = t;
	return (int)skb->len;
}

// Writes one parameter set as a nested attribute. On overflow the whole nest is cancelled, and
// callers test only for a negative result. The interface index is left out for a set without a
// device.
int neightbl_fill_parms(sk_buff *skb, neigh_parms *parms)
{
	nla_header *nest = nla_nest_start(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;
	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
	    nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&parms->refcnt)) ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)parms->queue_len) ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)parms->proxy_qlen) ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, (u32)parms->app_probes) ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)parms->ucast_probes) ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)parms->mcast_probes) ||
	    nla_put_u64(skb, NDTPA_REACHABLE_TIME, (u64)parms->reachable_time) ||
	    nla_put_u64(skb, NDTPA_BASE_REACHABLE_TIME, (u64)parms->base_reachable_time) ||
	    nla_put_u64(skb, NDTPA_GC_STALETIME, (u64)parms->gc_staletime) ||
	    nla_put_u64(skb, NDTPA_DELAY_PROBE_TIME, (u64)parms->delay_probe_time) ||
	    nla_put_u64(skb, NDTPA_RETRANS_TIME, (u64)parms->retrans_time) ||
	    nla_put_u64(skb, NDTPA_ANYCAST_DELAY, (u64)parms->anycast_delay) ||
	    nla_put_u64(skb, NDTPA_PROXY_DELAY, (u64)parms->proxy_delay) ||
	    nla_put_u64(skb, NDTPA_LOCKTIME, (u64)parms->locktime)) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	return nla_nest_end(skb, nest);
}

// Builds a table's own message: configuration, statistics summed over the CPUs, thresholds and its
// default parameters. Device sets are sent separately by neightbl_fill_param_info.
int neightbl_fill_info(sk_buff *skb, neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
	__requires_shared(tbl->lock)
{
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndtmsg_ = (ndtmsg *)nlmsg_data(nlh);
	ndtmsg_->ndtm_family = (u8)tbl->family;
	ndtmsg_->ndtm_pad1 = 0;
	ndtmsg_->ndtm_pad2 = 0;
	unsigned long now = jiffies;
	ndt_config ndc = {
		.ndtc_key_len = (u16)tbl->key_len,
		.ndtc_entry_size = (u16)tbl->entry_size,
		.ndtc_entries = (u32)atomic_read(&tbl->entries),
		.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush),
		.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand),
		.ndtc_hash_rnd = tbl->hash_rnd,
		.ndtc_hash_mask = tbl->hash_mask,
		.ndtc_hash_chain_gc = 0,
		.ndtc_proxy_qlen = skb_queue_len(&tbl->proxy_queue),
	};
	// The sums start from zero, as the loop below only adds to them.
	ndt_stats ndst = {};
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		const neigh_statistics *st = &tbl->stats[cpu];
		ndst.ndts_allocs += st->allocs;
		ndst.ndts_destroys += st->destroys;
		ndst.ndts_hash_grows += st->hash_grows;
		ndst.ndts_res_failed += st->res_failed;
		ndst.ndts_lookups += st->lookups;
		ndst.ndts_hits += st->hits;
		ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
		ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
		ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
		ndst.ndts_forced_gc_runs += st->forced_gc_runs;
	}
	if (nla_put_string(skb, NDTA_NAME, tbl->id) || nla_put_u64(skb, NDTA_GC_INTERVAL, (u64)tbl->gc_interval) ||
	    nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
	    nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3) || nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc) ||
	    nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst) || neightbl_fill_parms(skb, &tbl->parms) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// The message for one device's parameter set. It repeats the family and table name so that a
// reader can tell which table the set belongs to.
int neightbl_fill_param_info(sk_buff *skb, neigh_table *tbl, neigh_parms *parms, u32 pid, u32 seq, int type,
			     unsigned int flags) __requires_shared(tbl->lock)
{
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *m = (ndtmsg *)nlmsg_data(nlh);
	m->ndtm_family = (u8)tbl->family;
	m->ndtm_pad1 = 0;
	m->ndtm_pad2 = 0;
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// The position kept between calls: the table's index, and how far into
// it: 0 before its own message, n when its n-th device set is next. The
// table's lock is held over its whole walk: a set unlinked and released
// meanwhile (its device reference dropped, its device pointer cleared)
// must not be reached through a link read between two messages.
int neightbl_dump_info(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int family = ((rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
	int tidx, pidx = 0, tbl_skip = (int)cb->args[0], pos_skip = (int)cb->args[1];
	read_lock(&neigh_tbl_lock);
	neigh_table *tbl;
	for (tbl = neigh_tables, tidx = 0; tbl; tbl = tbl->next, tidx++) {
		if (tidx < tbl_skip || (family && tbl->family != family))
			continue;
		pidx = 0;
		read_lock_bh(&tbl->lock);
		// A table whose message went out before is not sent again.
		if (pos_skip == 0 &&
		    neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
				       NLM_F_MULTI) <= 0) {
			read_unlock_bh(&tbl->lock);
			goto out;
		}
		// Position 0 stands for the table's own message, so device sets count from 1. If the first
		// set does not fit, 1 is saved, and the next call skips the table message and starts with
		// that set.
		pidx = 1;
		for (neigh_parms *p = tbl->parms.next; p; p = p->next) {
			if (p->net != net)
				continue;
			if (pidx < pos_skip)
				goto next;
			if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq,
						     RTM_NEWNEIGHTBL, NLM_F_MULTI) <= 0) {
				read_unlock_bh(&tbl->lock);
				goto out;
			}
		next:
			pidx++;
		}
		read_unlock_bh(&tbl->lock);
		// The saved position applies only to the table being resumed; those after it start with
		// their own message.
		pos_skip = 0;
	}
out:
	read_unlock(&neigh_tbl_lock);
	cb->args[0] = tidx;
	cb->args[1] = pidx;
	return (int)skb->len;
}

const nla_rule nl_neightbl_policy[NDTA_MAX + 1] = {
	[NDTA_UNSPEC] = {},
	[NDTA_NAME] = {PT_STRING, 0},
	[NDTA_THRESH1] = {PT_U32, 0},
	[NDTA_THRESH2] = {PT_U32, 0},
	[NDTA_THRESH3] = {PT_U32, 0},
	[NDTA_CONFIG] = {},
	[NDTA_PARMS] = {PT_NESTED, 0},
	[NDTA_STATS] = {},
	[NDTA_GC_INTERVAL] = {PT_U64, 0},
};

// The reference count and NDTPA_REACHABLE_TIME have empty rules: they are reported in dumps, but
// neightbl_set ignores them when they are sent in.
const nla_rule nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	[NDTPA_UNSPEC] = {},
	[NDTPA_IFINDEX] = {PT_U32, 0},
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = {PT_U64, 0},
	[NDTPA_RETRANS_TIME] = {PT_U64, 0},
	[NDTPA_GC_STALETIME] = {PT_U64, 0},
	[NDTPA_DELAY_PROBE_TIME] = {PT_U64, 0},
	[NDTPA_QUEUE_LEN] = {PT_U32, 0},
	[NDTPA_APP_PROBES] = {PT_U32, 0},
	[NDTPA_UCAST_PROBES] = {PT_U32, 0},
	[NDTPA_MCAST_PROBES] = {PT_U32, 0},
	[NDTPA_ANYCAST_DELAY] = {PT_U64, 0},
	[NDTPA_PROXY_DELAY] = {PT_U64, 0},
	[NDTPA_PROXY_QLEN] = {PT_U32, 0},
	[NDTPA_LOCKTIME] = {PT_U64, 0},
};

// A request's 64-bit milliseconds as jiffies for an int parameter: a time
// past what the parameter holds is kept at its largest, where cutting it
// to 32 bits first made 2^32 ms (about 50 days) zero and 2^31 ms negative.
int nla_get_msecs_int(const nla_header *nla)
{
	u64 ms = nla_get_u64(nla);
	if (ms > (u64)INT_MAX)
		return INT_MAX;
	unsigned long j = msecs_to_jiffies((unsigned int)ms);
	// The second limit matters where a millisecond is more than one jiffy, since the result can
	// then exceed INT_MAX although ms did not.
	return j > (unsigned long)INT_MAX ? INT_MAX : (int)j;
}

// Index 0 means the table's default set; any other index must match a device set in the caller's
// namespace, or null is returned. The walk follows tbl->parms.next, so the caller holds the
// table's lock.
neigh_parms *lookup_neigh_params(neigh_table *tbl, struct net *net, int ifindex)
{
	if (ifindex == 0)
		return &tbl->parms;
	for (neigh_parms *p = tbl->parms.next; p; p = p->next)
		if (p->net == net && p->dev && p->dev->ifindex == ifindex)
			return p;
	return nullptr;
}

// Handles RTM_SETNEIGHTBL. The table is found by name, optionally narrowed by family, and changed
// under its write lock. The nested parameters come first, so an error in them leaves the
// thresholds and the interval untouched.
int neightbl_set(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	nla_header *tb[NDTA_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
	if (err < 0)
		return err;
	if (!tb[NDTA_NAME])
		return -EINVAL;
	auto *m = (ndtmsg *)nlmsg_data(nlh);
	// Held until the end to keep the table list steady while the table is in use. It is taken
	// before the table's own lock, the same order as in the dumps.
	read_lock(&neigh_tbl_lock);
	neigh_table *tbl;
	for (tbl = neigh_tables; tbl; tbl = tbl->next) {
		if (m->ndtm_family && tbl->family != m->ndtm_family)
			continue;
		if (nla_strcmp(tb[NDTA_NAME], tbl->id) == 0)
			break;
	}
	if (!tbl) {
		read_unlock(&neigh_tbl_lock);
		return -ENOENT;
	}
	write_lock_bh(&tbl->lock);
	err = 0;
	if (tb[NDTA_PARMS]) {
		nla_header *tbp[NDTPA_MAX + 1];
		err = nla_parse(tbp, NDTPA_MAX, (nla_header *)nla_data(tb[NDTA_PARMS]), nla_len(tb[NDTA_PARMS]),
				nl_ntbl_parm_policy);
		if (err < 0)
			goto errout_tbl_lock;
		// No interface index selects the defaults, the same as sending 0.
		int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
		neigh_parms *p = lookup_neigh_params(tbl, net, ifindex);
		if (!p) {
			err = -ENOENT;
			goto errout_tbl_lock;
		}
		for (int i = 1; i <= NDTPA_MAX; i++) {
			if (!tbp[i])
				continue;
			switch (i) {
			case NDTPA_QUEUE_LEN: p->queue_len = (int)nla_get_u32(tbp[i]); break;
			case NDTPA_PROXY_QLEN: p->proxy_qlen = (int)nla_get_u32(tbp[i]); break;
			case NDTPA_APP_PROBES: p->app_probes = (int)nla_get_u32(tbp[i]); break;
			case NDTPA_UCAST_PROBES: p->ucast_probes = (int)nla_get_u32(tbp[i]); break;
			case NDTPA_MCAST_PROBES: p->mcast_probes = (int)nla_get_u32(tbp[i]); break;
			case NDTPA_BASE_REACHABLE_TIME: p->base_reachable_time = nla_get_msecs_int(tbp[i]); break;
			case NDTPA_GC_STALETIME: p->gc_staletime = nla_get_msecs_int(tbp[i]); break;
			case NDTPA_DELAY_PROBE_TIME: p->delay_probe_time = nla_get_msecs_int(tbp[i]); break;
			case NDTPA_RETRANS_TIME: p->retrans_time = nla_get_msecs_int(tbp[i]); break;
			case NDTPA_ANYCAST_DELAY: p->anycast_delay = nla_get_msecs_int(tbp[i]); break;
			case NDTPA_PROXY_DELAY: p->proxy_delay = nla_get_msecs_int(tbp[i]); break;
			case NDTPA_LOCKTIME: p->locktime = nla_get_msecs_int(tbp[i]); break;
			// The interface index, already used to pick the set, and the read-only attributes end
			// up here and change nothing.
			default: break;
			}
		}
	}
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = nla_get_msecs_int(tb[NDTA_GC_INTERVAL]);
// Success falls through to here as well, so both locks are released in one place, in reverse
// order.
errout_tbl_lock:
	write_unlock_bh(&tbl->lock);
	read_unlock(&neigh_tbl_lock);
	return err;
}

// Position 0 is the heading and position n is CPU n-1. CPUs that cannot exist are skipped, and
// *pos moves on to the one found, so that a later read resumes there.
void *neigh_stat_seq_start(seq_file *seq, loff_t *pos)
{
	if (*pos == 0)
		return SEQ_START_TOKEN;
	for (loff_t cpu = *pos - 1; cpu < NR_CPUS; ++cpu) {
		if (!cpu_possible((unsigned)cpu))
			continue;
		*pos = cpu + 1;
		return &((neigh_table *)seq->private_)->stats[cpu];
	}
	return nullptr;
}

// *pos is already the number of the next CPU to try: after the heading it is 0, and after CPU 2 it
// is 3. Storing cpu + 1 matches the numbering that neigh_stat_seq_start uses.
void *neigh_stat_seq_next(seq_file *seq, void *, loff_t *pos)
{
	for (loff_t cpu = *pos; cpu < NR_CPUS; ++cpu) {
		if (!cpu_possible((unsigned)cpu))
			continue;
		*pos = cpu + 1;
		return &((neigh_table *)seq->private_)->stats[cpu];
	}
	*pos = NR_CPUS + 1;
	// The position was set to NR_CPUS + 1 because NR_CPUS itself stands for the last CPU; a
	// restart from there would show that row again.
	return nullptr;
}

void neigh_stat_seq_stop(seq_file *, void *) {}

// Prints the heading or one CPU's row in hexadecimal. The first column is the table's total entry
// count, so it is not a per-CPU figure and repeats in each row.
int neigh_stat_seq_show(seq_file *seq, void *v)
{
	auto *tbl = (neigh_table *)seq->private_;
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
				"rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
		return 0;
	}
	auto *st = (neigh_statistics *)v;
	seq_printf(seq,
		   "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
		   (unsigned)atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups,
		   st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
		   st->forced_gc_runs, st->unres_discards);
	return 0;
}

constexpr seq_operations neigh_stat_seq_ops = {
	.start = neigh_stat_seq_start,
	.stop = neigh_stat_seq_stop,
	.next = neigh_stat_seq_next,
	.show = neigh_stat_seq_show,
};

int neigh_stat_seq_open(inode *inode, file *file)
{
	int ret = seq_open(file, &neigh_stat_seq_ops);
	// seq_open puts its seq_file in file->private_data, so the table can be attached only after it
	// succeeds. The pointer is the one neigh_stat_create stored with the proc entry.
	if (!ret)
		((seq_file *)file->private_data)->private_ = PDE(inode)->data;
	return ret;
}

constexpr file_operations neigh_stat_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = neigh_stat_seq_open,
	.release = seq_release,
};

int __init neigh_init()
{
	// Registered under AF_UNSPEC, so one set of handlers serves the address families, and each
	// handler picks its table from the family in the message.
	rtnl_register(AF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info);
	rtnl_register(AF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info);
	rtnl_register(AF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr);
	return 0;
}

} // namespace

extern "C" {

void neigh_update_notify(neighbour *neigh)
{
	(void)call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
	// Listeners inside the kernel are called first, then the change is announced over netlink.
	__neigh_notify(neigh, RTM_NEWNEIGH, 0);
}

void neigh_delete_notify(neighbour *neigh) { __neigh_notify(neigh, RTM_DELNEIGH, 0); }

// The table itself is stored as the entry's data, so it must stay alive until neigh_stat_remove.
// Failure stops the system, so there is no error for callers to handle.
void neigh_stat_create(neigh_table *tbl)
{
	tbl->pde = proc_create_data(tbl->id, 0, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl);
	if (!tbl->pde)
		panic("cannot create neighbour proc dir entry");
}

void neigh_stat_remove(neigh_table *tbl)
{
	remove_proc_entry(tbl->id, init_net.proc_net_stat);
	tbl->pde = nullptr;
}

} // extern "C"

subsys_initcall(neigh_init);
