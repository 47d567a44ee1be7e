// Traffic control over routing netlink: the registry of discipline kinds,
// the root discipline of a device created, replaced, deleted and listed,
// and the statistics those listings carry.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/pkt_sched.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

namespace {

DEFINE_RWLOCK(qdisc_mod_lock);
Qdisc_ops *qdisc_base;

const Qdisc_ops *qdisc_lookup_ops(const nla_header *kind)
{
	const Qdisc_ops *q = nullptr;
	if (!kind)
		return nullptr;
	read_lock(&qdisc_mod_lock);
	for (q = qdisc_base; q; q = q->next)
		if (nla_strcmp(kind, q->id) == 0)
			break;
	read_unlock(&qdisc_mod_lock);
	return q;
}

const nla_rule rtm_tca_policy[TCA_MAX + 1] = {
	[TCA_UNSPEC] = {},
	[TCA_KIND] = {PT_STRING, 15},
	[TCA_OPTIONS] = {PT_NESTED, 0},
	[TCA_STATS] = {},
	[TCA_XSTATS] = {},
	[TCA_RATE] = {},
	[TCA_FCNT] = {},
	[TCA_STATS2] = {},
	[TCA_STAB] = {PT_NESTED, 0},
};

int tc_fill_qdisc(sk_buff *skb, Qdisc *q, u32 clid, u32 pid, u32 seq, u16 flags, int event)
{
	unsigned char *b = skb_tail_pointer(skb);
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(tcmsg), flags);
	if (!nlh)
		return -1;
	auto *tcm = (tcmsg *)nlmsg_data(nlh);
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
	tcm->tcm_parent = clid;
	tcm->tcm_handle = q->handle;
	tcm->tcm_info = (u32)atomic_read(&q->refcnt);
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto nla_put_failure;
	if (q->ops->dump && q->ops->dump(q, skb) < 0)
		goto nla_put_failure;
	{
		q->qstats.qlen = q->q.qlen;
		nla_header *st = nla_nest_start(skb, TCA_STATS2);
		if (!st || nla_put(skb, TCA_STATS_BASIC, sizeof(q->bstats), &q->bstats) ||
		    nla_put(skb, TCA_STATS_RATE_EST, sizeof(q->rate_est), &q->rate_est) ||
		    nla_put(skb, TCA_STATS_QUEUE, sizeof(q->qstats), &q->qstats))
			goto nla_put_failure;
		nla_nest_end(skb, st);
		tc_stats old = {q->bstats.bytes, q->bstats.packets, q->qstats.drops, q->qstats.overlimits,
				q->rate_est.bps, q->rate_est.pps, q->qstats.qlen, q->qstats.backlog};
		if (nla_put(skb, TCA_STATS, sizeof(old), &old))
			goto nla_put_failure;
	}
	nlh->nlmsg_len = (unsigned)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int qdisc_notify(struct net *net, sk_buff *oskb, nlmsghdr *n, u32 clid, Qdisc *old, Qdisc *nw)
{
	u32 pid = oskb ? NETLINK_CB(oskb).pid : 0;
	sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (old && !(old->flags & TCQ_F_BUILTIN) &&
	    tc_fill_qdisc(skb, old, clid, pid, n->nlmsg_seq, 0, RTM_DELQDISC) < 0)
		goto err_out;
	if (nw && !(nw->flags & TCQ_F_BUILTIN) &&
	    tc_fill_qdisc(skb, nw, clid, pid, n->nlmsg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
		goto err_out;
	if (skb->len) {
		rtnl_notify(skb, net, pid, RTNLGRP_TC, n, GFP_KERNEL);
		return 0;
	}
err_out:
	kfree_skb(skb);
	return -EINVAL;
}

// Makes q the device's root (nullptr: back to the default) and gives
// back the previous one.
Qdisc *qdisc_graft_root(net_device *dev, Qdisc *q)
{
	if (dev->flags & IFF_UP)
		dev_deactivate(dev);
	netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	Qdisc *old = dev_graft_qdisc(txq, q);
	if (q)
		atomic_inc(&q->refcnt);
	Qdisc *oldroot = dev->qdisc;
	dev->qdisc = q ? q : &noop_qdisc;
	if (dev->flags & IFF_UP)
		dev_activate(dev);
	qdisc_destroy(oldroot);
	return old;
}

u32 qdisc_alloc_handle(net_device *dev)
{
	static u32 autohandle = TC_H_MAKE(0x80000000U, 0);
	autohandle += TC_H_MAKE(0x10000U, 0);
	if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
		autohandle = TC_H_MAKE(0x80000000U, 0);
	(void)dev;
	return autohandle;
}

int tc_get_qdisc(sk_buff *skb, nlmsghdr *n, void *)
{
	struct net *net = sock_net(skb->sk);
	nla_header *tca[TCA_MAX + 1];
	int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, rtm_tca_policy);
	if (err < 0)
		return err;
	auto *tcm = (tcmsg *)nlmsg_data(n);
	net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	if (tcm->tcm_parent != TC_H_ROOT)
		return -ENOENT;
	Qdisc *q = dev->qdisc;
	if (!q || (q->flags & TCQ_F_BUILTIN))
		return -ENOENT;
	if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
		return -EINVAL;
	if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
		return -EINVAL;
	if (n->nlmsg_type == RTM_DELQDISC) {
		atomic_inc(&q->refcnt);
		Qdisc *old = qdisc_graft_root(dev, nullptr);
		(void)qdisc_notify(net, skb, n, TC_H_ROOT, q, nullptr);
		qdisc_destroy(old);
		qdisc_destroy(q);
		return 0;
	}
	return qdisc_notify(net, skb, n, TC_H_ROOT, nullptr, q);
}

int tc_modify_qdisc(sk_buff *skb, nlmsghdr *n, void *)
{
	struct net *net = sock_net(skb->sk);
	nla_header *tca[TCA_MAX + 1];
	int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, rtm_tca_policy);
	if (err < 0)
		return err;
	auto *tcm = (tcmsg *)nlmsg_data(n);
	net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	// Only root disciplines: no classful kind exists to hang others on.
	if (tcm->tcm_parent != TC_H_ROOT)
		return -ENOENT;
	Qdisc *q = dev->qdisc;
	bool have = q && !(q->flags & TCQ_F_BUILTIN);
	if (have && (!tca[TCA_KIND] || nla_strcmp(tca[TCA_KIND], q->ops->id) == 0) &&
	    !(n->nlmsg_flags & NLM_F_REPLACE) && !(n->nlmsg_flags & NLM_F_CREATE && n->nlmsg_flags & NLM_F_EXCL)) {
		if (tcm->tcm_handle && tcm->tcm_handle != q->handle)
			return -EINVAL;
		if (!tca[TCA_OPTIONS])
			return 0;
		if (!q->ops->change)
			return -EINVAL;
		err = q->ops->change(q, tca[TCA_OPTIONS]);
		if (!err)
			(void)qdisc_notify(net, skb, n, TC_H_ROOT, nullptr, q);
		return err;
	}
	if (have && (n->nlmsg_flags & NLM_F_EXCL))
		return -EEXIST;
	if (!(n->nlmsg_flags & NLM_F_CREATE))
		return -ENOENT;
	const Qdisc_ops *ops = qdisc_lookup_ops(tca[TCA_KIND]);
	if (!ops)
		return -ENOENT;
	netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	Qdisc *sch = qdisc_alloc(txq, ops);
	if (IS_ERR(sch))
		return (int)PTR_ERR(sch);
	sch->parent = TC_H_ROOT;
	sch->handle = tcm->tcm_handle ? TC_H_MAKE(tcm->tcm_handle, 0) : qdisc_alloc_handle(dev);
	if (ops->init) {
		err = ops->init(sch, tca[TCA_OPTIONS]);
		if (err) {
			dev_put(dev);
			kfree((char *)sch - sch->padded);
			return err;
		}
	}
	Qdisc *oldroot = have ? q : nullptr;
	if (oldroot)
		atomic_inc(&oldroot->refcnt);
	Qdisc *old = qdisc_graft_root(dev, sch);
	(void)qdisc_notify(net, skb, n, TC_H_ROOT, oldroot, sch);
	qdisc_destroy(old);
	if (oldroot)
		qdisc_destroy(oldroot);
	return 0;
}

int tc_dump_qdisc(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int idx = 0, s_idx = (int)cb->args[0];
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(net, dev) {
		Qdisc *q = dev->qdisc;
		if (!q || (q->flags & TCQ_F_BUILTIN))
			continue;
		if (idx++ < s_idx)
			continue;
		if (tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWQDISC) <= 0) {
			idx--;
			break;
		}
	}
	read_unlock(&dev_base_lock);
	cb->args[0] = idx;
	return (int)skb->len;
}

int __init pktsched_init()
{
	(void)register_qdisc(&pfifo_fast_ops);
	(void)register_qdisc(&pfifo_qdisc_ops);
	(void)register_qdisc(&bfifo_qdisc_ops);
	(void)register_qdisc(&pfifo_head_drop_qdisc_ops);
	(void)register_qdisc(&blackhole_qdisc_ops);
	rtnl_register(AF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc);
	return 0;
}

} // namespace

extern "C" {

int register_qdisc(Qdisc_ops *qops)
{
	write_lock(&qdisc_mod_lock);
	Qdisc_ops **qp;
	for (qp = &qdisc_base; *qp; qp = &(*qp)->next) {
		if (!strcmp(qops->id, (*qp)->id)) {
			write_unlock(&qdisc_mod_lock);
			return -EEXIST;
		}
	}
	qops->next = nullptr;
	*qp = qops;
	write_unlock(&qdisc_mod_lock);
	return 0;
}

int unregister_qdisc(Qdisc_ops *qops)
{
	write_lock(&qdisc_mod_lock);
	for (Qdisc_ops **qp = &qdisc_base; *qp; qp = &(*qp)->next) {
		if (*qp == qops) {
			*qp = qops->next;
			qops->next = nullptr;
			write_unlock(&qdisc_mod_lock);
			return 0;
		}
	}
	write_unlock(&qdisc_mod_lock);
	return -ENOENT;
}

} // extern "C"

subsys_initcall(pktsched_init);
