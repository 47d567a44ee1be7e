// Filters over routing netlink: instances added to, removed from and
// listed on the chain of a discipline or class.
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/kmod.h"
#include "vorix/module.h"
#include "vorix/pkt_cls.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Serves requests that create, change, delete, fetch or list filter instances. tc_ctl_tfilter
// resolves the device, the discipline and an optional class, finds the instance by priority in a
// chain kept in ascending order, then leaves the element work to the kind's own operations.
// Replies, broadcasts and listings all build their messages through tcf_fill_node. tc_dump_tfilter
// resumes from positions kept in the callback's args. A class reference taken while resolving the
// parent is dropped on each way out, and a successful module load makes the request start over.
const nla_rule tfilter_policy[TCA_MAX + 1] = {
	[TCA_UNSPEC] = {},
	[TCA_KIND] = {PT_STRING, 15},
	[TCA_OPTIONS] = {PT_NESTED, 0},
	[TCA_STATS] = {},
	[TCA_XSTATS] = {},
	[TCA_RATE] = {},
	[TCA_FCNT] = {},
	[TCA_STATS2] = {},
	[TCA_STAB] = {},
};

int tcf_fill_node(sk_buff *skb, tcf_proto *tp, unsigned long fh, u32 pid, u32 seq, u16 flags, int event)
{
	// The tail is remembered so that a failure cuts off just the half-built message; in a dump the
	// buffer may already hold finished ones.
	unsigned char *b = skb_tail_pointer(skb);
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(tcmsg), flags);
	if (!nlh)
		return -1;
	auto *tcm = (tcmsg *)nlmsg_data(nlh);
	tcm->tcm_family = AF_UNSPEC;
	tcm->tcm__pad1 = 0;
	tcm->tcm__pad2 = 0;
	tcm->tcm_ifindex = qdisc_dev(tp->q)->ifindex;
	tcm->tcm_parent = tp->classid;
	// Priority fills the upper 16 bits and protocol the lower: priority 0x00010000 with protocol
	// 0x0008 gives 0x00010008.
	tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
	tcm->tcm_handle = (u32)fh;
	if (nla_put_string(skb, TCA_KIND, tp->ops->kind))
		goto nla_put_failure;
	// For a deletion, fh is written out as a plain number and the kind's dump is not called, so
	// the element behind it may already be gone. Otherwise the handle starts at zero and dump may
	// fill it in.
	if (event != RTM_DELTFILTER) {
		tcm->tcm_handle = 0;
		if (tp->ops->dump && tp->ops->dump(tp, fh, skb, tcm) < 0)
			goto nla_put_failure;
	}
	nlh->nlmsg_len = (unsigned)(skb_tail_pointer(skb) - b);
	return (int)skb->len;
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

int tfilter_notify(struct net *net, sk_buff *oskb, nlmsghdr *n, tcf_proto *tp, unsigned long fh, int event)
{
	u32 pid = oskb ? NETLINK_CB(oskb).pid : 0;
	sk_buff *skb = nlmsg_new(NLMSG_GOODSIZE - NLMSG_HDRLEN, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tcf_fill_node(skb, tp, fh, pid, n->nlmsg_seq, 0, event) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	rtnl_notify(skb, net, pid, RTNLGRP_TC, n, GFP_KERNEL);
	return 0;
}

// Drops RTNL while it loads a classifier's module: held again on return.
int tc_ctl_tfilter(sk_buff *skb, nlmsghdr *n, void *) __requires(rtnl_mutex)
{
	ASSERT_RTNL();
	struct net *net = sock_net(skb->sk);
	nla_header *tca[TCA_MAX + 1];
	tcmsg *t;
	u32 protocol, prio, nprio, parent;
	net_device *dev;
	Qdisc *q;
	tcf_proto **back, **chain;
	tcf_proto *tp;
	const tcf_proto_ops *tp_ops;
	const Qdisc_class_ops *cops;
	unsigned long cl, fh;
	int err;

replay:
	t = (tcmsg *)nlmsg_data(n);
	protocol = TC_H_MIN(t->tcm_info);
	prio = TC_H_MAJ(t->tcm_info);
	nprio = prio;
	parent = t->tcm_parent;
	cl = 0;
	if (prio == 0) {
		// Only a create may leave the priority to the kernel.
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		prio = TC_H_MAKE(0x80000000U, 0U);
	}
	err = nlmsg_parse(n, sizeof(*t), tca, TCA_MAX, tfilter_policy);
	if (err < 0)
		return err;
	dev = __dev_get_by_index(net, t->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	err = tc_resolve_parent(dev, parent, true, &q, &cl);
	if (err)
		return err;
	cops = q->ops->cl_ops;
	// Without a parent the request means the root discipline. Its handle becomes the instance's
	// classid, so messages about the instance name a real parent.
	if (!parent)
		parent = q->handle;
	chain = cops->tcf_chain(q, cl);
	err = -EINVAL;
	if (!chain)
		goto errout;

	// back ends on the link where the match sits or where a new instance belongs, and tp is null
	// when the priority is free. One priority holds one instance: a different protocol at the same
	// priority gives -EINVAL, while a protocol of zero accepts whatever is there.
	for (back = chain; (tp = *back) != nullptr; back = &tp->next) {
		if (tp->prio >= prio) {
			if (tp->prio == prio) {
				if (!nprio || (tp->protocol != protocol && protocol))
					goto errout;
			} else {
				tp = nullptr;
			}
			break;
		}
	}

	if (!tp) {
		if (!tca[TCA_KIND] || !protocol)
			goto errout;
		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			goto errout;
		err = -ENOBUFS;
		tp = (tcf_proto *)kzalloc(sizeof(*tp), GFP_KERNEL);
		if (!tp)
			goto errout;
		err = -ENOENT;
		tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
		if (!tp_ops) {
			char name[IFNAMSIZ];
			if (nla_strlcpy(name, tca[TCA_KIND], IFNAMSIZ) < IFNAMSIZ) {
				// While RTNL is released, the device, the discipline and the chain may all change.
				// Even with the kind now present, nothing found so far can be relied on, so the
				// request is replayed from the start.
				rtnl_unlock();
				(void)request_module("cls_%s", name);
				rtnl_lock();
				if ((tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]))) {
					// The replay looks it up again.
					module_put(tp_ops->owner);
					// The replay sets cl to zero and allocates again, so this pass must first give
					// back what it holds.
					kfree(tp);
					if (cl)
						cops->put(q, cl);
					goto replay;
				}
			}
			kfree(tp);
			goto errout;
		}
		tp->ops = tp_ops;
		tp->protocol = (u16)protocol;
		tp->prio = nprio ? nprio : tcf_auto_prio(*back);
		tp->q = q;
		tp->classify = tp_ops->classify;
		tp->classid = parent;
		err = tp_ops->init(tp);
		if (err) {
			// init failed, so tcf_destroy, which would run the kind's destroy hook, is not used;
			// the module reference and the memory are returned by hand.
			module_put(tp_ops->owner);
			kfree(tp);
			goto errout;
		}
		// Linked into the chain only once change succeeds.
		fh = 0;
		goto change;
	} else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
		goto errout;
	}

	fh = tp->ops->get(tp, t->tcm_handle);
	if (fh == 0) {
		// No element matched. A deletion with handle zero means the whole instance, while one with
		// an unknown nonzero handle ends in -ENOENT below.
		if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
			spin_lock_bh(qdisc_lock(q));
			*back = tp->next;
			spin_unlock_bh(qdisc_lock(q));
			(void)tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
			// Comes after the notification, which still reads the kind, priority and parent from
			// tp.
			tcf_destroy(tp);
			err = 0;
			goto errout;
		}
		err = -ENOENT;
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			goto errout;
	} else {
		switch (n->nlmsg_type) {
		case RTM_NEWTFILTER:
			err = -EEXIST;
			if (n->nlmsg_flags & NLM_F_EXCL)
				goto errout;
			break;
		case RTM_DELTFILTER:
			err = tp->ops->delete_(tp, fh);
			if (err == 0)
				(void)tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
			goto errout;
		case RTM_GETTFILTER:
			err = tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
			goto errout;
		default:
			err = -EINVAL;
			goto errout;
		}
	}
	// This instance is already linked, so a failed change leaves it in the chain; a new one,
	// handled at the change label, is destroyed instead.
	err = tp->ops->change(tp, cl, t->tcm_handle, tca, &fh);
	if (err == 0)
		(void)tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
	goto errout;

change:
	err = tp->ops->change(tp, cl, t->tcm_handle, tca, &fh);
	if (err == 0) {
		spin_lock_bh(qdisc_lock(q));
		tp->next = *back;
		*back = tp;
		spin_unlock_bh(qdisc_lock(q));
		(void)tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
	} else {
		tcf_destroy(tp);
	}

errout:
	if (cl)
		cops->put(q, cl);
	return err;
}

// w must stay the first member: walk hands tcf_node_dump a pointer to w, which is cast back to the
// whole struct.
struct tcf_dump_args {
	tcf_walker w;
	sk_buff *skb;
	netlink_callback *cb;
};

int tcf_node_dump(tcf_proto *tp, unsigned long n, tcf_walker *arg)
{
	auto *a = (tcf_dump_args *)arg;
	return tcf_fill_node(a->skb, tp, n, NETLINK_CB(a->cb->skb).pid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			     RTM_NEWTFILTER);
}

int tc_dump_tfilter(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	auto *tcm = (tcmsg *)nlmsg_data(cb->nlh);
	if (cb->nlh->nlmsg_len < NLMSG_LENGTH(sizeof(*tcm)))
		return (int)skb->len;
	net_device *dev = dev_get_by_index(net, tcm->tcm_ifindex);
	if (!dev)
		return (int)skb->len;
	Qdisc *q;
	unsigned long cl;
	tcf_proto **chain = nullptr;
	const Qdisc_class_ops *cops = nullptr;
	int err = tc_resolve_parent(dev, tcm->tcm_parent, true, &q, &cl);
	if (err == -ENOENT)
		goto errout;
	if (err)
		goto out;
	cops = q->ops->cl_ops;
	chain = cops->tcf_chain(q, cl);
	if (!chain)
		goto errout;
	{
		int s_t = (int)cb->args[0], t = 0;
		for (tcf_proto *tp = *chain; tp; tp = tp->next, t++) {
			if (t < s_t)
				continue;
			if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
				continue;
			if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
				continue;
			if (t > s_t)
				memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
			// args[1] is 0 while nothing of this instance has been sent, 1 once its own entry is
			// out, and 1 plus the element count after a walk. If the walk stops at count 3,
			// args[1] becomes 4 and the next call skips 3 elements.
			if (cb->args[1] == 0) {
				if (tcf_fill_node(skb, tp, 0, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
						  RTM_NEWTFILTER) <= 0)
					break;
				cb->args[1] = 1;
			}
			if (!tp->ops->walk)
				continue;
			tcf_dump_args arg = {};
			arg.w.fn = tcf_node_dump;
			arg.skb = skb;
			arg.cb = cb;
			arg.w.skip = (int)cb->args[1] - 1;
			tp->ops->walk(tp, &arg.w);
			cb->args[1] = arg.w.count + 1;
			if (arg.w.stop)
				break;
		}
		// After a full pass t equals the chain's length, so the next call skips every instance and
		// adds nothing, which ends the dump.
		cb->args[0] = t;
	}
errout:
	if (cl)
		cops->put(q, cl);
out:
	dev_put(dev);
	return (int)skb->len;
}

int __init tc_filter_init()
{
	rtnl_register(AF_UNSPEC, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELTFILTER, tc_ctl_tfilter, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter);
	return 0;
}

} // namespace

subsys_initcall(tc_filter_init);
