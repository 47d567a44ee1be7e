// Traffic control over routing netlink: the registry of discipline kinds,
// disciplines created, grafted on devices or classes, changed, deleted
// and listed with their statistics, classes of classful disciplines, and
// /proc/net/psched.
#include "net/gen_stats.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hrtimer.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/pkt_sched.h"
#include "vorix/printk.h"
#include "vorix/proc_fs.h"
#include "vorix/rtnetlink.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"

namespace {

// Handles requests for queueing disciplines and their classes and keeps the list of discipline
// kinds. A modify request finds the named place on a device, then changes the discipline there,
// creates one, or takes another by its handle. qdisc_graft puts the result in place, announces the
// swap and drops what was replaced. Discipline requests run under RTNL, which is let go while a
// module loads, so that path starts again from parsing. Listings resume from counters kept in the
// callback's args.
DEFINE_RWLOCK(qdisc_mod_lock);
Qdisc_ops *qdisc_base;

// The kind named, holding its module; one whose module is on its way out
// is not found.
const Qdisc_ops *qdisc_lookup_ops(const nla_header *kind)
{
	const Qdisc_ops *q = nullptr;
	if (!kind)
		return nullptr;
	read_lock(&qdisc_mod_lock);
	for (q = qdisc_base; q; q = q->next) {
		if (nla_strcmp(kind, q->id) == 0) {
			if (!try_module_get(q->owner))
				q = nullptr;
			break;
		}
	}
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

Qdisc *qdisc_ingress(net_device *dev) { return dev->rx_queue.qdisc_sleeping; }

// The lock that guards a discipline's counters: its own for roots,
// ingress and the children of "mq", else the device root's.
spinlock_t *qdisc_stats_lock(Qdisc *q)
{
	if (q->parent == TC_H_ROOT || (q->flags & TCQ_F_INGRESS) || q->dev_queue->qdisc_sleeping == q)
		return qdisc_lock(q);
	return qdisc_lock(qdisc_dev(q)->qdisc);
}

Qdisc *qdisc_match_from_root(Qdisc *root, u32 handle)
{
	// The root is not an entry of its own list, so it is tested apart. A builtin root is never
	// matched by handle.
	if (!(root->flags & TCQ_F_BUILTIN) && root->handle == handle)
		return root;
	Qdisc *q;
	list_for_each_entry(q, &root->list, list)
		if (q->handle == handle)
			return q;
	return nullptr;
}

int qdisc_dump_stab(sk_buff *skb, qdisc_size_table *stab)
{
	nla_header *nest = nla_nest_start(skb, TCA_STAB);
	if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts)) {
		if (nest)
			nla_nest_cancel(skb, nest);
		return -1;
	}
	nla_nest_end(skb, nest);
	return (int)skb->len;
}

int tc_fill_qdisc(sk_buff *skb, Qdisc *q, u32 clid, u32 pid, u32 seq, u16 flags, int event)
{
	unsigned char *b = skb_tail_pointer(skb);
	gnet_dump d;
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
	// For disciplines this field carries the reference count, not a priority and protocol as it
	// does for filters.
	tcm->tcm_info = (u32)atomic_read(&q->refcnt);
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto nla_put_failure;
	if (q->ops->dump && q->ops->dump(q, skb) < 0)
		goto nla_put_failure;
	qdisc_dump_qlen(q);
	if (qdisc_stab_rtnl(q) && qdisc_dump_stab(skb, qdisc_stab_rtnl(q)) < 0)
		goto nla_put_failure;
	// The counters are copied between this call and the finish call, under the lock that
	// qdisc_stats_lock picks for q.
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_stats_lock(q), &d) < 0)
		goto nla_put_failure;
	if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
		goto nla_put_failure;
	if (gnet_stats_copy_basic(&d, &q->bstats) < 0 || gnet_stats_copy_rate_est(&d, &q->rate_est) < 0 ||
	    gnet_stats_copy_queue(&d, &q->qstats) < 0)
		goto nla_put_failure;
	if (gnet_stats_finish_copy(&d) < 0)
		goto nla_put_failure;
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
	// One buffer can carry two messages: the old discipline as deleted, then the new one marked as
	// a replacement. Builtin ones, and an old one with handle zero, are not announced. If nothing
	// was written, the buffer is freed and -EINVAL returned, which notify_and_destroy ignores.
	if (old && old->handle && !(old->flags & TCQ_F_BUILTIN) &&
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

void notify_and_destroy(struct net *net, sk_buff *skb, nlmsghdr *n, u32 clid, Qdisc *old, Qdisc *nw)
{
	// The message is filled from old, so it has to go out before old is destroyed.
	if (nw || old)
		(void)qdisc_notify(net, skb, n, clid, old, nw);
	if (old)
		qdisc_destroy(old);
}

// Puts nw where old was: on the device (no parent) or in a class of p.
int qdisc_graft(net_device *dev, Qdisc *parent, sk_buff *skb, nlmsghdr *n, u32 classid, Qdisc *nw, Qdisc *old)
	__requires(rtnl_mutex)
{
	struct net *net = dev_net(dev);
	if (!parent) {
		bool ingress = (nw && (nw->flags & TCQ_F_INGRESS)) || (old && (old->flags & TCQ_F_INGRESS));
		unsigned int num_q = ingress ? 1 : dev->num_tx_queues;
		// A running device is stopped before its queues change disciplines and started again at
		// the end.
		if (dev->flags & IFF_UP)
			dev_deactivate(dev);
		// A kind with an attach hook places itself on the transmit queues. The loop below then
		// runs zero times, and the reference the caller brought goes to dev->qdisc.
		if (nw && nw->ops->attach && !ingress) {
			nw->ops->attach(nw);
			num_q = 0;
		}
		for (unsigned int i = 0; i < num_q; i++) {
			netdev_queue *dev_queue = ingress ? &dev->rx_queue : netdev_get_tx_queue(dev, i);
			// Each holder needs its own reference. With 4 transmit queues, the caller's reference
			// serves queue 0, three more are taken here and one further down for dev->qdisc, five
			// in all.
			if (nw && i > 0)
				atomic_inc(&nw->refcnt);
			Qdisc *o = dev_graft_qdisc(dev_queue, nw);
			// A replacing request names no old ingress discipline,
			// yet the queue's goes all the same.
			if (!ingress)
				qdisc_destroy(o);
			else if (!(o->flags & TCQ_F_BUILTIN))
				old = o;
		}
		if (!ingress) {
			// dev->qdisc still names the former root at this point, so it is announced and its
			// reference dropped before the field is overwritten.
			notify_and_destroy(net, skb, n, classid, dev->qdisc, nw);
			if (nw && !nw->ops->attach)
				atomic_inc(&nw->refcnt);
			dev->qdisc = nw ? nw : &noop_qdisc;
		} else {
			notify_and_destroy(net, skb, n, classid, old, nw);
		}
		if (dev->flags & IFF_UP)
			dev_activate(dev);
		return 0;
	}
	const Qdisc_class_ops *cops = parent->ops->cl_ops;
	if (!cops || !cops->graft)
		return -EOPNOTSUPP;
	unsigned long cl = cops->get(parent, classid);
	if (!cl)
		return -ENOENT;
	// The parent's hook hands back the replaced child through old. It is announced and destroyed
	// only on success; on failure nw is still the caller's to release.
	int err = cops->graft(parent, cl, nw, &old);
	cops->put(parent, cl);
	if (err == 0)
		notify_and_destroy(net, skb, n, classid, old, nw);
	return err;
}

u32 qdisc_alloc_handle(net_device *dev)
{
	static u32 autohandle = TC_H_MAKE(0x80000000U, 0);
	// The counter is shared by all devices and goes on from the last handle given out: the first
	// try is 0x80010000. On reaching 0xFFFF0000, the major of root and ingress, it falls back to
	// 0x80000000. After 65536 tries in use it gives up with zero, which is not a valid handle.
	for (int i = 0x10000; i > 0; i--) {
		autohandle += TC_H_MAKE(0x10000U, 0);
		if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
			autohandle = TC_H_MAKE(0x80000000U, 0);
		if (!qdisc_lookup(dev, autohandle))
			return autohandle;
	}
	return 0;
}

void qdisc_free_raw(Qdisc *sch)
{
	// sch lies padded bytes into its allocation, so the block's real start is computed for kfree.
	// The device is read through sch and therefore released first.
	dev_put(qdisc_dev(sch));
	kfree((char *)sch - sch->padded);
}

// Lets go of RTNL while it loads a discipline's module.
Qdisc *qdisc_create(net_device *dev, netdev_queue *dev_queue, Qdisc *p, u32 parent, u32 handle,
		    nla_header **tca, int *errp) __requires(rtnl_mutex)
{
	nla_header *kind = tca[TCA_KIND];
	const Qdisc_ops *ops = qdisc_lookup_ops(kind);
	int err;
	if (!ops && kind && nla_len(kind) < IFNAMSIZ) {
		char name[IFNAMSIZ];
		if (nla_strlcpy(name, kind, IFNAMSIZ) < IFNAMSIZ) {
			// While RTNL is released, the device, p and dev_queue may all go stale. So even with
			// the kind now present, the function returns -EAGAIN, and tc_modify_qdisc looks
			// everything up again.
			rtnl_unlock();
			(void)request_module("sch_%s", name);
			rtnl_lock();
			if ((ops = qdisc_lookup_ops(kind))) {
				// The replay looks it up again.
				module_put(ops->owner);
				*errp = -EAGAIN;
				return nullptr;
			}
		}
	}
	if (!ops) {
		*errp = -ENOENT;
		return nullptr;
	}
	// From here the module reference taken by the lookup belongs to sch; each failure below gives
	// it back.
	Qdisc *sch = qdisc_alloc(dev_queue, ops);
	if (IS_ERR(sch)) {
		module_put(ops->owner);
		*errp = (int)PTR_ERR(sch);
		return nullptr;
	}
	sch->parent = parent;
	// An ingress request passes its parent as the handle, so 0xFFFFFFF1 is stored as 0xFFFF0000. A
	// handle of zero asks for a generated one.
	if (handle == TC_H_INGRESS) {
		sch->flags |= TCQ_F_INGRESS;
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else if (handle == 0) {
		handle = qdisc_alloc_handle(dev);
		if (handle == 0) {
			err = -ENOMEM;
			goto err_out;
		}
	}
	sch->handle = handle;
	// A failed init skips the kind's destroy hook. Failures after a successful init go through
	// err_out_init, which does call it.
	if (ops->init && (err = ops->init(sch, tca[TCA_OPTIONS])) != 0)
		goto err_out;
	if (tca[TCA_STAB]) {
		qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
		if (IS_ERR(stab)) {
			err = (int)PTR_ERR(stab);
			goto err_out_init;
		}
		qdisc_stab_unshared(sch) = stab;
	}
	if (tca[TCA_RATE]) {
		if (sch->flags & TCQ_F_MQROOT) {
			err = -EOPNOTSUPP;
			goto err_out_init;
		}
		// The estimator must use the lock that guards these counters. sch is not on its queue yet,
		// so qdisc_stats_lock could not recognise a child of an mq root; the parent's flag is
		// tested instead.
		spinlock_t *root_lock = (parent == TC_H_ROOT || (sch->flags & TCQ_F_INGRESS) ||
					 (p && (p->flags & TCQ_F_MQROOT)))
						? qdisc_lock(sch)
						: qdisc_lock(dev->qdisc);
		err = gen_new_estimator(&sch->bstats, &sch->rate_est, root_lock, tca[TCA_RATE]);
		if (err)
			goto err_out_init;
	}
	// The root and the ingress discipline are reached through the device itself, so only the
	// others join the root's list, the one qdisc_lookup searches.
	if (parent != TC_H_ROOT && !(sch->flags & TCQ_F_INGRESS) && !(dev->qdisc->flags & TCQ_F_BUILTIN))
		list_add_tail(&sch->list, &dev->qdisc->list);
	return sch;

err_out_init:
	qdisc_put_stab(qdisc_stab_unshared(sch));
	qdisc_stab_unshared(sch) = nullptr;
	if (ops->destroy)
		ops->destroy(sch);
err_out:
	qdisc_free_raw(sch);
	module_put(ops->owner);
	*errp = err;
	return nullptr;
}

int qdisc_change(Qdisc *sch, nla_header **tca)
{
	// The parts are applied one after another and not rolled back: options accepted here stay in
	// force even if a later part fails.
	if (tca[TCA_OPTIONS]) {
		if (!sch->ops->change)
			return -EINVAL;
		int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
		if (err)
			return err;
	}
	if (tca[TCA_STAB]) {
		qdisc_size_table *stab = qdisc_get_stab(tca[TCA_STAB]);
		if (IS_ERR(stab))
			return (int)PTR_ERR(stab);
		qdisc_size_table *old;
		{
			spin_guard_bh g(qdisc_lock(sch));
			old = sch->stab;
			sch->stab = stab;
		}
		qdisc_put_stab(old);
	}
	if (tca[TCA_RATE] && !(sch->flags & TCQ_F_MQROOT))
		return gen_replace_estimator(&sch->bstats, &sch->rate_est, qdisc_stats_lock(sch), tca[TCA_RATE]);
	return 0;
}

// w must stay first, because check_loop_fn casts the walker pointer back to this struct.
struct check_loop_arg {
	qdisc_walker w;
	Qdisc *p;
	int depth;
};

int check_loop_fn(Qdisc *q, unsigned long cl, qdisc_walker *w);

// Finds out whether p lies at or below q, by visiting the leaf of each class of q in turn. The
// result is nonzero if p is found or the nesting is too deep. A discipline without classes has
// nothing below it.
int check_loop(Qdisc *q, Qdisc *p, int depth)
{
	const Qdisc_class_ops *cops = q->ops->cl_ops;
	if (q == p)
		return 1;
	if (!cops)
		return 0;
	check_loop_arg arg = {};
	arg.w.fn = check_loop_fn;
	arg.depth = depth;
	arg.p = p;
	cops->walk(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

int check_loop_fn(Qdisc *q, unsigned long cl, qdisc_walker *w)
{
	auto *arg = (check_loop_arg *)w;
	Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
	if (leaf) {
		// depth starts at 0 and grows by one per level, so leaves up to eight levels down pass and
		// one at the ninth is refused even without a loop. That bounds the recursion.
		if (leaf == arg->p || arg->depth > 7)
			return -ELOOP;
		return check_loop(leaf, arg->p, arg->depth + 1);
	}
	return 0;
}

// The place a request names: the discipline q there (or none) and its parent p.
int tc_find_place(net_device *dev, u32 clid, Qdisc **pp, Qdisc **qp)
{
	*pp = nullptr;
	*qp = nullptr;
	// Root must be tested first: 0xFFFFFFFF has the same major, 0xFFFF0000, as the ingress value
	// 0xFFFFFFF1 and would otherwise be taken for ingress.
	if (clid == TC_H_ROOT) {
		*qp = dev->qdisc;
	} else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_H_INGRESS)) {
		*qp = qdisc_ingress(dev);
	} else {
		Qdisc *p = qdisc_lookup(dev, TC_H_MAJ(clid));
		if (!p)
			return -ENOENT;
		*pp = p;
		*qp = qdisc_leaf(p, clid);
	}
	return 0;
}

int tc_get_qdisc(sk_buff *skb, nlmsghdr *n, void *)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	nla_header *tca[TCA_MAX + 1];
	int err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, rtm_tca_policy);
	if (err < 0)
		return err;
	auto *tcm = (tcmsg *)nlmsg_data(n);
	net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	u32 clid = tcm->tcm_parent;
	Qdisc *p = nullptr, *q = nullptr;
	// With a parent the place decides, and a handle, if given, must agree with what is found
	// there. Without one the handle alone is enough to fetch a discipline, but not to delete it,
	// since a deletion needs to know the place to empty.
	if (clid) {
		err = tc_find_place(dev, clid, &p, &q);
		if (err)
			return err;
		if (!q || (q->flags & TCQ_F_BUILTIN))
			return -ENOENT;
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
			return -EINVAL;
	} else {
		q = qdisc_lookup(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}
	if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
		return -EINVAL;
	if (n->nlmsg_type == RTM_DELQDISC) {
		if (!clid)
			return -EINVAL;
		if (q->handle == 0)
			return -ENOENT;
		// A deletion is a graft of nothing; qdisc_graft sends the notice and drops q.
		return qdisc_graft(dev, p, skb, n, clid, nullptr, q);
	}
	return qdisc_notify(net, skb, n, clid, nullptr, q);
}

int tc_modify_qdisc(sk_buff *skb, nlmsghdr *n, void *)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	nla_header *tca[TCA_MAX + 1];
	tcmsg *tcm;
	net_device *dev;
	u32 clid;
	Qdisc *q, *p;
	int err;
replay:
	err = nlmsg_parse(n, sizeof(tcmsg), tca, TCA_MAX, rtm_tca_policy);
	if (err < 0)
		return err;
	tcm = (tcmsg *)nlmsg_data(n);
	clid = tcm->tcm_parent;
	q = p = nullptr;
	dev = __dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	if (clid) {
		err = tc_find_place(dev, clid, &p, &q);
		if (err)
			return err;
		// A zero handle or the builtin flag marks a default that no request put there, so the
		// place counts as empty.
		if (q && (q->handle == 0 || (q->flags & TCQ_F_BUILTIN)))
			q = nullptr;
		// The test is false when the request names the discipline already in place, which leads
		// straight to a change. Otherwise a handle means another discipline is wanted here, and no
		// handle means whatever occupies the place, or a new one if it is empty.
		if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
			if (tcm->tcm_handle) {
				if (q && !(n->nlmsg_flags & NLM_F_REPLACE))
					return -EEXIST;
				// A discipline's handle has a zero minor: 0x00010000 can be one, while 0x00010001
				// would name a class.
				if (TC_H_MIN(tcm->tcm_handle))
					return -EINVAL;
				Qdisc *other = qdisc_lookup(dev, tcm->tcm_handle);
				if (!other)
					goto create_n_graft;
				if (n->nlmsg_flags & NLM_F_EXCL)
					return -EEXIST;
				if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], other->ops->id))
					return -EINVAL;
				// Putting other under p would close a cycle if p is other itself or sits somewhere
				// below it.
				if (other == p || (p && check_loop(other, p, 0)))
					return -ELOOP;
				// other may stay in use where it already is, so the new place takes its own
				// reference; if the graft fails, the qdisc_destroy at the end gives it back.
				atomic_inc(&other->refcnt);
				q = other;
				goto graft;
			}
			if (!q)
				goto create_n_graft;
			// The place is occupied and no handle was given. Create with replace builds a new
			// discipline when exclusive is set too or the kind differs; with the same kind and no
			// exclusive flag, the present one is changed in place.
			if ((n->nlmsg_flags & NLM_F_CREATE) && (n->nlmsg_flags & NLM_F_REPLACE) &&
			    ((n->nlmsg_flags & NLM_F_EXCL) ||
			     (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))))
				goto create_n_graft;
		}
	} else {
		if (!tcm->tcm_handle)
			return -EINVAL;
		q = qdisc_lookup(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}

	// Change q in place.
	if (n->nlmsg_flags & NLM_F_EXCL)
		return -EEXIST;
	if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))
		return -EINVAL;
	err = qdisc_change(q, tca);
	if (err == 0)
		(void)qdisc_notify(net, skb, n, clid, nullptr, q);
	return err;

create_n_graft:
	if (!(n->nlmsg_flags & NLM_F_CREATE))
		return -ENOENT;
	if (clid == TC_H_INGRESS) {
		q = qdisc_create(dev, &dev->rx_queue, p, tcm->tcm_parent, tcm->tcm_parent, tca, &err);
	} else {
		netdev_queue *dev_queue;
		// A child uses the queue its parent selects for the class, or else the parent's own. A
		// root is created against queue 0, and qdisc_graft or the kind's attach hook covers the
		// rest.
		if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
			dev_queue = p->ops->cl_ops->select_queue(p, tcm);
		else if (p)
			dev_queue = p->dev_queue;
		else
			dev_queue = netdev_get_tx_queue(dev, 0);
		q = qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err);
	}
	if (!q) {
		if (err == -EAGAIN)
			goto replay;
		return err;
	}
graft:
	err = qdisc_graft(dev, p, skb, n, clid, q, nullptr);
	if (err) {
		qdisc_destroy(q);
		return err;
	}
	return 0;
}

// The count goes on from the device's earlier trees: a resumed dump
// skips by the position in all of them.
int tc_dump_qdisc_root(Qdisc *root, sk_buff *skb, netlink_callback *cb, int *q_idx_p, int s_q_idx)
{
	int q_idx = *q_idx_p, ret = 0;
	if (!root)
		return 0;
	Qdisc *q = root;
	// A builtin root takes no position in the count. If a call stops at position 3, positions 0 to
	// 2 were sent; the next call skips those and retries 3, because q_idx moves on only after a
	// message fits.
	if (q_idx < s_q_idx || (q->flags & TCQ_F_BUILTIN)) {
		if (!(q->flags & TCQ_F_BUILTIN))
			q_idx++;
	} else {
		if (tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWQDISC) <= 0)
			goto done;
		q_idx++;
	}
	list_for_each_entry(q, &root->list, list) {
		if (q_idx < s_q_idx) {
			q_idx++;
			continue;
		}
		if (tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
				  RTM_NEWQDISC) <= 0)
			goto done;
		q_idx++;
	}
out:
	*q_idx_p = q_idx;
	return ret;
done:
	ret = -1;
	goto out;
}

int tc_dump_qdisc(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int idx = 0, q_idx = 0;
	int s_idx = (int)cb->args[0], s_q_idx = (int)cb->args[1];
	net_device *dev;
	read_lock(&dev_base_lock);
	for_each_netdev(net, dev) {
		if (idx < s_idx)
			goto cont;
		// The saved inner position belongs to the device where the last call stopped; devices
		// after it start from zero.
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx) < 0)
			goto done;
		if (tc_dump_qdisc_root(qdisc_ingress(dev), skb, cb, &q_idx, s_q_idx) < 0)
			goto done;
	cont:
		idx++;
	}
done:
	read_unlock(&dev_base_lock);
	cb->args[0] = idx;
	cb->args[1] = q_idx;
	return (int)skb->len;
}

int tc_fill_tclass(sk_buff *skb, Qdisc *q, unsigned long cl, u32 pid, u32 seq, u16 flags, int event)
{
	const Qdisc_class_ops *cl_ops = q->ops->cl_ops;
	unsigned char *b = skb_tail_pointer(skb);
	gnet_dump d;
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(tcmsg), flags);
	if (!nlh)
		return -1;
	auto *tcm = (tcmsg *)nlmsg_data(nlh);
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = qdisc_dev(q)->ifindex;
	// Parent and handle both begin as the discipline's own handle. The kind's dump receives tcm
	// and can put the class's values there.
	tcm->tcm_parent = q->handle;
	tcm->tcm_handle = q->handle;
	tcm->tcm_info = 0;
	if (nla_put_string(skb, TCA_KIND, q->ops->id))
		goto nla_put_failure;
	if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
		goto nla_put_failure;
	if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, qdisc_stats_lock(q), &d) < 0)
		goto nla_put_failure;
	if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
		goto nla_put_failure;
	if (gnet_stats_finish_copy(&d) < 0)
		goto nla_put_failure;
	nlh->nlmsg_len = (unsigned)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int tclass_notify(struct net *net, sk_buff *oskb, nlmsghdr *n, Qdisc *q, unsigned long cl, int event)
{
	u32 pid = oskb ? NETLINK_CB(oskb).pid : 0;
	sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_fill_tclass(skb, q, cl, pid, n->nlmsg_seq, 0, event) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	rtnl_notify(skb, net, pid, RTNLGRP_TC, n, GFP_KERNEL);
	return 0;
}

int tc_ctl_tclass(sk_buff *skb, nlmsghdr *n, void *)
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

	// The discipline's major comes from the parent and the handle, which
	// must agree; none at all means the root's.
	u32 pid = tcm->tcm_parent, clid = tcm->tcm_handle;
	// A parent of 0x00010000 with a handle of 0x00000005 gives qid 0x00010000, and the handle is
	// later completed to 0x00010005. Majors 0x00010000 and 0x00020000 together give -EINVAL.
	u32 qid = TC_H_MAJ(clid);
	if (pid != TC_H_ROOT) {
		u32 qid1 = TC_H_MAJ(pid);
		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->qdisc->handle;
		}
		if (pid)
			pid = TC_H_MAKE(qid, pid);
	} else {
		if (qid == 0)
			qid = dev->qdisc->handle;
	}
	Qdisc *q = qdisc_lookup(dev, qid);
	if (!q)
		return -ENOENT;
	const Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	// With no handle, a root parent stands for the discipline's own id. Any other parent leaves
	// clid at zero, so no class is looked up and the request can only be a create.
	if (clid == 0) {
		if (pid == TC_H_ROOT)
			clid = qid;
	} else {
		clid = TC_H_MAKE(qid, clid);
	}

	unsigned long cl = clid ? cops->get(q, clid) : 0;
	unsigned long newcl;
	if (cl == 0) {
		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE))
			goto out;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTCLASS:
			err = -EEXIST;
			if (n->nlmsg_flags & NLM_F_EXCL)
				goto out;
			break;
		case RTM_DELTCLASS:
			err = -EOPNOTSUPP;
			// cl is put only at out, after the notification has read it.
			if (cops->delete_)
				err = cops->delete_(q, cl);
			if (err == 0)
				(void)tclass_notify(net, skb, n, q, cl, RTM_DELTCLASS);
			goto out;
		case RTM_GETTCLASS:
			err = tclass_notify(net, skb, n, q, cl, RTM_NEWTCLASS);
			goto out;
		default:
			err = -EINVAL;
			goto out;
		}
	}
	// change may store a newly made class in newcl. cl keeps what get returned, so a class that
	// get did not hand out is not put at out.
	newcl = cl;
	err = cops->change ? cops->change(q, clid, pid, tca, &newcl) : -EOPNOTSUPP;
	if (err == 0)
		(void)tclass_notify(net, skb, n, q, newcl, RTM_NEWTCLASS);
out:
	if (cl)
		cops->put(q, cl);
	return err;
}

// As with the other walker structs, w comes first so that qdisc_class_dump can cast back to the
// whole.
struct qdisc_dump_args {
	qdisc_walker w;
	sk_buff *skb;
	netlink_callback *cb;
};

int qdisc_class_dump(Qdisc *q, unsigned long cl, qdisc_walker *arg)
{
	auto *a = (qdisc_dump_args *)arg;
	return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).pid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			      RTM_NEWTCLASS);
}

int tc_dump_tclass_qdisc(Qdisc *q, sk_buff *skb, tcmsg *tcm, netlink_callback *cb, int *t_p, int s_t)
{
	// Disciplines passed over still advance the count, which keeps positions the same from one
	// call of the dump to the next. A parent in the request limits the listing to the discipline
	// with that major.
	if ((q->flags & TCQ_F_BUILTIN) || *t_p < s_t || !q->ops->cl_ops ||
	    (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
		(*t_p)++;
		return 0;
	}
	// args[1] is the class position inside the discipline where the last call stopped; it means
	// nothing for later ones and is cleared.
	if (*t_p > s_t)
		memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
	qdisc_dump_args arg = {};
	arg.w.fn = qdisc_class_dump;
	arg.skb = skb;
	arg.cb = cb;
	arg.w.stop = 0;
	arg.w.skip = (int)cb->args[1];
	arg.w.count = 0;
	q->ops->cl_ops->walk(q, &arg.w);
	// If the walk stopped because the buffer was full, t stays on this discipline and count says
	// how many classes to skip next time.
	cb->args[1] = arg.w.count;
	if (arg.w.stop)
		return -1;
	(*t_p)++;
	return 0;
}

int tc_dump_tclass_root(Qdisc *root, sk_buff *skb, tcmsg *tcm, netlink_callback *cb, int *t_p, int s_t)
{
	if (!root)
		return 0;
	if (tc_dump_tclass_qdisc(root, skb, tcm, cb, t_p, s_t) < 0)
		return -1;
	Qdisc *q;
	list_for_each_entry(q, &root->list, list)
		if (tc_dump_tclass_qdisc(q, skb, tcm, cb, t_p, s_t) < 0)
			return -1;
	return 0;
}

int tc_dump_tclass(sk_buff *skb, netlink_callback *cb)
{
	auto *tcm = (tcmsg *)nlmsg_data(cb->nlh);
	struct net *net = sock_net(skb->sk);
	if (cb->nlh->nlmsg_len < NLMSG_LENGTH(sizeof(*tcm)))
		return 0;
	net_device *dev = dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return 0;
	int s_t = (int)cb->args[0], t = 0;
	// The ingress tree is visited only if the root's tree fitted. t runs on across both, so one
	// saved number covers them.
	if (tc_dump_tclass_root(dev->qdisc, skb, tcm, cb, &t, s_t) >= 0)
		(void)tc_dump_tclass_root(qdisc_ingress(dev), skb, tcm, cb, &t, s_t);
	cb->args[0] = t;
	dev_put(dev);
	return (int)skb->len;
}

int psched_show(seq_file *seq, void *)
{
	timespec ts;
	(void)hrtimer_get_res(CLOCK_MONOTONIC, &ts);
	// The last column is how many clock steps fit in a second, in hexadecimal: a resolution of 1
	// ns gives 1000000000, printed as 3b9aca00. A zero resolution prints zero instead of dividing
	// by it.
	u64 res = (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
	return seq_printf(seq, "%08x %08x %08x %08x\n", 1000U, 64U, 1000000U,
			  (unsigned)(res ? 1000000000ULL / res : 0));
}

int psched_open(inode *inode, file *file) { return single_open(file, psched_show, nullptr); }

constexpr file_operations psched_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = psched_open,
	.release = single_release,
};

int psched_net_init(struct net *net) { return proc_net_fops_create(net, "psched", 0, &psched_fops) ? 0 : -ENOMEM; }
void psched_net_exit(struct net *net) { proc_net_remove(net, "psched"); }

pernet_operations psched_net_ops = {
	.list = LIST_HEAD_INIT(psched_net_ops.list),
	.init = psched_net_init,
	.exit = psched_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

int __init pktsched_init()
{
	if (register_pernet_subsys(&psched_net_ops)) {
		printk(KERN_ERR "pktsched_init: cannot initialize per netns operations\n");
		return 0;
	}
	(void)register_qdisc(&pfifo_fast_ops);
	(void)register_qdisc(&pfifo_qdisc_ops);
	(void)register_qdisc(&bfifo_qdisc_ops);
	(void)register_qdisc(&pfifo_head_drop_qdisc_ops);
	(void)register_qdisc(&mq_qdisc_ops);
	(void)register_qdisc(&blackhole_qdisc_ops);
	// The handlers come after the kinds above, so the first request can already find those by
	// name.
	rtnl_register(AF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc);
	rtnl_register(AF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass);
	return 0;
}

} // namespace

extern "C" {

int tc_resolve_parent(net_device *dev, u32 parent, bool need_chain, Qdisc **qp, unsigned long *clp)
{
	// A parent of zero means the device's root. 0x00010002 means discipline 0x00010000 and, having
	// a minor, its class 0x00010002. Both outputs are set before the first failure, so a caller
	// can test the class even on error. A nonzero class comes with a reference the caller has to
	// put.
	Qdisc *q = parent ? qdisc_lookup(dev, TC_H_MAJ(parent)) : dev->qdisc;
	*qp = q;
	*clp = 0;
	if (!q || !q->ops->cl_ops)
		return -EINVAL;
	const Qdisc_class_ops *cops = q->ops->cl_ops;
	if (need_chain && !cops->tcf_chain)
		return -EOPNOTSUPP;
	if (TC_H_MIN(parent)) {
		*clp = cops->get(q, parent);
		if (*clp == 0)
			return -ENOENT;
	}
	return 0;
}

Qdisc *qdisc_lookup(net_device *dev, u32 handle)
{
	// The ingress discipline is not on the root's list, so it gets a search of its own.
	Qdisc *q = qdisc_match_from_root(dev->qdisc, handle);
	if (q)
		return q;
	return qdisc_match_from_root(qdisc_ingress(dev), handle);
}

Qdisc *qdisc_leaf(Qdisc *p, u32 classid)
{
	const Qdisc_class_ops *cops = p->ops->cl_ops;
	if (!cops)
		return nullptr;
	unsigned long cl = cops->get(p, classid);
	if (!cl)
		return nullptr;
	// The class reference ends here and none is taken on the leaf, so the caller depends on its
	// own locking to keep the leaf.
	Qdisc *leaf = cops->leaf(p, cl);
	cops->put(p, cl);
	return leaf;
}

// Outside the analysis: the caller holds the tree's root lock, which
// covers each parent the walk finds by handle.
void qdisc_tree_decrease_qlen(Qdisc *sch, unsigned int n) __no_lock_analysis
{
	// Each ancestor's queue length includes the packets below it, so n packets gone from sch are
	// subtracted all the way up. The count of sch itself is left to the caller.
	if (n == 0)
		return;
	u32 parentid;
	while ((parentid = sch->parent)) {
		// This also ends the walk at the top of an ordinary tree, because a root parent of
		// 0xFFFFFFFF has the same major as ingress.
		if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS))
			return;
		sch = qdisc_lookup(qdisc_dev(sch), TC_H_MAJ(parentid));
		if (!sch) {
			if (parentid != TC_H_ROOT)
				printk(KERN_WARNING "qdisc_tree_decrease_qlen: parent %x not found\n", parentid);
			return;
		}
		const Qdisc_class_ops *cops = sch->ops->cl_ops;
		// The class hook runs before the parent's own count is lowered.
		if (cops && cops->qlen_notify) {
			unsigned long cl = cops->get(sch, parentid);
			cops->qlen_notify(sch, cl);
			cops->put(sch, cl);
		}
		sch->q.qlen -= n;
	}
}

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
	// Missing hooks are borrowed from the noop discipline so that callers need not test for null.
	// A dequeue without a peek is refused: a borrowed peek would report an empty queue while
	// dequeue still delivered packets.
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (!qops->peek) {
		if (qops->dequeue) {
			write_unlock(&qdisc_mod_lock);
			return -EINVAL;
		}
		qops->peek = noop_qdisc_ops.peek;
	}
	if (!qops->dequeue)
		qops->dequeue = noop_qdisc_ops.dequeue;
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
