// The "cgroup" classifier: packets a task sends take the class of its
// network-class control group ("net_cls", file "classid").
#include "vorix/cgroup.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/netlink.h"
#include "vorix/pkt_cls.h"
#include "vorix/preempt.h"
#include "vorix/rcupdate.h"
#include "vorix/sched.h"
#include "vorix/slab.h"

namespace {

// Gives packets sent by a task the class id stored in its control group. The control group side
// keeps one number per group, read and written through a file; the classify hook fetches the
// number of the current task and returns it as the result. The classifier side keeps a single head
// per instance on tp->root and has no separate elements. Its get hook reports none, so in
// tc_ctl_tfilter a change has to carry the create flag, and removal takes the whole instance.
struct cgroup_cls_state {
	cgroup_subsys_state css;
	u32 classid;
};

// tp->root stays null from init until a change stores a head there, so classify, dump and destroy
// test for it.
struct cls_cgroup_head {
	u32 handle;
	tcf_exts exts;
};

constexpr tcf_ext_map cgroup_ext_map = {.action = TCA_CGROUP_ACT, .police = TCA_CGROUP_POLICE};

const nla_rule cgroup_policy[TCA_CGROUP_MAX + 1] = {
	[TCA_CGROUP_UNSPEC] = {},
	[TCA_CGROUP_ACT] = {PT_NESTED, 0},
	[TCA_CGROUP_POLICE] = {PT_NESTED, 0},
	[TCA_CGROUP_EMATCHES] = {PT_NESTED, 0},
};

cgroup_cls_state *cgrp_cls_state(cgroup *cgrp)
{
	return container_of(cgroup_css(cgrp, net_cls_subsys_id), cgroup_cls_state, css);
}

cgroup_cls_state *task_cls_state(task_struct *p)
{
	return container_of(task_subsys_state(p, net_cls_subsys_id), cgroup_cls_state, css);
}

cgroup_subsys_state *cgrp_create(cgroup_subsys *, cgroup *cgrp)
{
	auto *cs = (cgroup_cls_state *)kzalloc(sizeof(cgroup_cls_state), GFP_KERNEL);
	if (!cs)
		return ERR_PTR(-ENOMEM);
	// A child copies its parent's number once, at creation; later writes to the parent are not
	// carried down. The top group has no parent and starts at zero, which means no class.
	if (cgrp->parent)
		cs->classid = cgrp_cls_state(cgrp->parent)->classid;
	return &cs->css;
}

void cgrp_destroy(cgroup_subsys *, cgroup *cgrp) { kfree(cgrp_cls_state(cgrp)); }

u64 read_classid(cgroup *cgrp, cftype *) { return cgrp_cls_state(cgrp)->classid; }

int write_classid(cgroup *cgrp, cftype *, u64 value)
{
	// Fails with -ENODEV when the group is already being removed. While the lock is held, the
	// state that is written to cannot go away.
	if (!cgroup_lock_live_group(cgrp))
		return -ENODEV;
	cgrp_cls_state(cgrp)->classid = (u32)value;
	cgroup_unlock();
	return 0;
}

constinit cftype ss_files[] = {
	{.name = "classid", .read_u64 = read_classid, .write_u64 = write_classid},
};

int cgrp_populate(cgroup_subsys *ss, cgroup *cgrp) { return cgroup_add_files(cgrp, ss, ss_files, 1); }

int cls_cgroup_classify(sk_buff *, tcf_proto *tp, tcf_result *res)
{
	auto *head = (cls_cgroup_head *)tp->root;
	// Only packets sent straight from a task: softirq context (forwarding,
	// timers) sees other bottom-half levels and another task's group.
	if (softirq_count() != SOFTIRQ_OFFSET)
		return -1;
	// Only the number is copied out under RCU, so the group's state is not touched after the
	// unlock.
	rcu_read_lock();
	u32 classid = task_cls_state(current)->classid;
	rcu_read_unlock();
	// Zero means the group has no class. The -1 tells tc_classify_compat to try the next instance
	// in the chain.
	if (!classid || !head)
		return -1;
	res->classid = classid;
	res->class_ = 0;
	return 0;
}

unsigned long cls_cgroup_get(tcf_proto *, u32) { return 0; }
void cls_cgroup_put(tcf_proto *, unsigned long) {}
int cls_cgroup_init(tcf_proto *) { return 0; }

int cls_cgroup_change(tcf_proto *tp, unsigned long, u32 handle, nla_header **tca, unsigned long *)
{
	auto *head = (cls_cgroup_head *)tp->root;
	if (!tca[TCA_OPTIONS])
		return -EINVAL;
	// The first change makes the head and needs a nonzero handle. Later ones must repeat that
	// handle: with 1 stored, a request for 2 gets -ENOENT.
	if (!head) {
		if (!handle)
			return -EINVAL;
		head = (cls_cgroup_head *)kzalloc(sizeof(*head), GFP_KERNEL);
		if (!head)
			return -ENOBUFS;
		head->handle = handle;
		spin_lock_bh(qdisc_lock(tp->q));
		tp->root = head;
		spin_unlock_bh(qdisc_lock(tp->q));
	}
	if (handle != head->handle)
		return -ENOENT;
	nla_header *tb[TCA_CGROUP_MAX + 1];
	int err = nla_parse(tb, TCA_CGROUP_MAX, (nla_header *)nla_data(tca[TCA_OPTIONS]), nla_len(tca[TCA_OPTIONS]),
			    cgroup_policy);
	if (err < 0)
		return err;
	tcf_exts e;
	// An action or police attribute is refused here. A head made above stays on tp->root; when the
	// instance itself is new, tc_ctl_tfilter then frees it through the destroy hook.
	err = tcf_exts_validate(tp, tb, tca[TCA_RATE], &e, &cgroup_ext_map);
	if (err < 0)
		return err;
	tcf_exts_change(tp, &head->exts, &e);
	return 0;
}

void cls_cgroup_destroy(tcf_proto *tp)
{
	auto *head = (cls_cgroup_head *)tp->root;
	if (head) {
		tcf_exts_destroy(tp, &head->exts);
		kfree(head);
	}
}

int cls_cgroup_delete(tcf_proto *, unsigned long) { return -EOPNOTSUPP; }

void cls_cgroup_walk(tcf_proto *tp, tcf_walker *arg)
{
	// The instance counts as one element at position 0. A resumed dump with skip 1 passes over it.
	// If fn fails, count is not advanced, so the next call tries the same element again.
	if (arg->count < arg->skip)
		goto skip;
	if (arg->fn(tp, (unsigned long)tp->root, arg) < 0) {
		arg->stop = 1;
		return;
	}
skip:
	arg->count++;
}

int cls_cgroup_dump(tcf_proto *tp, unsigned long, sk_buff *skb, tcmsg *t)
{
	auto *head = (cls_cgroup_head *)tp->root;
	unsigned char *b = skb_tail_pointer(skb);
	// Without a head, a zero handle and an empty options nest are sent, so the instance still
	// shows up in listings.
	t->tcm_handle = head ? head->handle : 0;
	nla_header *nest = nla_nest_start(skb, TCA_OPTIONS);
	if (!nest)
		goto nla_put_failure;
	if (head && tcf_exts_dump(skb, &head->exts, &cgroup_ext_map) < 0)
		goto nla_put_failure;
	nla_nest_end(skb, nest);
	return (int)skb->len;
nla_put_failure:
	nlmsg_trim(skb, b);
	return -1;
}

tcf_proto_ops cls_cgroup_ops = {
	.next = nullptr,
	.kind = "cgroup",
	.classify = cls_cgroup_classify,
	.init = cls_cgroup_init,
	.destroy = cls_cgroup_destroy,
	.get = cls_cgroup_get,
	.put = cls_cgroup_put,
	.change = cls_cgroup_change,
	.delete_ = cls_cgroup_delete,
	.walk = cls_cgroup_walk,
	.dump = cls_cgroup_dump,
	.owner = nullptr,
};

} // namespace

extern "C" {
cgroup_subsys net_cls_subsys = {
	.create = cgrp_create,
	.destroy = cgrp_destroy,
	.populate = cgrp_populate,
	.subsys_id = net_cls_subsys_id,
	.name = "net_cls",
};

int __init init_cgroup_cls(void) { return register_tcf_proto_ops(&cls_cgroup_ops); }
int exit_cgroup_cls(void) { return unregister_tcf_proto_ops(&cls_cgroup_ops); }
}

module_init(init_cgroup_cls);
