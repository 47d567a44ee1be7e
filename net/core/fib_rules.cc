// Policy routing rules, independent of the address family: the families'
// operation records per namespace, the ordered rule lists with goto
// resolution, lookups, the rule messages and interface binding by name.
#include "net/fib_rules.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/netdevice.h"
#include "vorix/netlink.h"
#include "vorix/notifier.h"
#include "vorix/printk.h"
#include "vorix/rculist.h"
#include "vorix/rtnetlink.h"
#include "vorix/slab.h"
#include "vorix/string.h"

namespace {

// Every family's record of every namespace; each names its namespace.
LIST_HEAD(rules_ops);
// Serialises registration and removal of the family records. The duplicate check and the insertion
// into rules_ops share one hold, so two callers cannot both add the same family for one namespace.
DEFINE_SPINLOCK(rules_mod_lock);

// The key is namespace and family together, as one family may be registered once per namespace.
// Null becomes -EAFNOSUPPORT in the message handlers.
fib_rules_ops *lookup_rules_ops(struct net *net, int family)
{
	fib_rules_ops *ops;
	rcu_read_lock();
	list_for_each_entry(ops, &rules_ops, list) {
		if (ops->fro_net == net && ops->family == family) {
			rcu_read_unlock();
			return ops;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

// The generic tests run first and the family's match only when both pass. Inversion applies to the
// combined result, so an inverted rule bound to one interface matches flows from others without
// asking ops->match.
int fib_rule_match(fib_rule *rule, fib_rules_ops *ops, fib_flow *fl, int flags)
{
	int ret = 0;
	// Index 0 means the rule names no interface. A detached rule holds -1, which is still compared
	// and equals no real device index.
	if (rule->ifindex && rule->ifindex != fl->iif)
		goto out;
	// The XOR leaves the differing bits and the mask keeps those that count. With mark 0x10 and
	// mask 0xF0, flow mark 0x15 gives 0x05 & 0xF0 = 0 and passes, while 0x25 gives 0x30 and fails.
	// A zero mask accepts every mark.
	if ((rule->mark ^ fl->mark) & rule->mark_mask)
		goto out;
	ret = ops->match(rule, fl, flags);
out:
	return (rule->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Runs after a grace period, so a lookup standing on the rule can still follow its links. The
// generic part sits at the start of the family's larger allocation, so this frees the whole of it.
void fib_rule_put_rcu(rcu_head *head) { kfree(container_of(head, fib_rule, rcu)); }

// The generic 32-bit attributes, read whatever the family's own policy
// says: a shorter one would be read past its end.
constexpr nla_rule fra_generic_policy[FRA_MAX + 1] = {
	{}, {}, {}, {}, {PT_U32, 0} /* FRA_GOTO */, {}, {PT_U32, 0} /* FRA_PRIORITY */, {}, {}, {},
	{PT_U32, 0} /* FRA_FWMARK */, {}, {}, {}, {}, {PT_U32, 0} /* FRA_TABLE */, {PT_U32, 0} /* FRA_FWMASK */,
};
// The table above is positional. Renumbering an attribute must stop the build, or its length would
// go unchecked.
static_assert(FRA_GOTO == 4 && FRA_PRIORITY == 6 && FRA_FWMARK == 10 && FRA_TABLE == 15 && FRA_FWMASK == 16);

// Fills tb, which needs FRA_MAX + 1 entries, under the family's policy, then walks the same
// attributes again under the generic one. Both must pass before a caller reads tb with
// nla_get_u32.
int parse_rulemsg(nlmsghdr *nlh, nla_header **tb, fib_rules_ops *ops)
{
	int err = nlmsg_parse(nlh, sizeof(fib_rule_hdr), tb, FRA_MAX, ops->policy);
	if (err < 0)
		return err;
	return nla_validate(nlmsg_attrdata(nlh, sizeof(fib_rule_hdr)), nlmsg_attrlen(nlh, sizeof(fib_rule_hdr)), FRA_MAX,
			    fra_generic_policy);
}

// A nonzero prefix length needs its address attribute, of exactly the family's address size. With
// addr_size 4, lengths up to 32 pass and 33 gives -EINVAL. Length 0 skips the check for that side.
int validate_rulemsg(fib_rule_hdr *frh, nla_header **tb, fib_rules_ops *ops)
{
	if (frh->src_len && (!tb[FRA_SRC] || frh->src_len > (ops->addr_size * 8) || nla_len(tb[FRA_SRC]) != ops->addr_size))
		return -EINVAL;
	if (frh->dst_len && (!tb[FRA_DST] || frh->dst_len > (ops->addr_size * 8) || nla_len(tb[FRA_DST]) != ops->addr_size))
		return -EINVAL;
	return 0;
}

// The header holds the table in a single byte, so a larger number fits only in the attribute,
// which therefore wins.
u32 frh_get_table(const fib_rule_hdr *frh, nla_header **nla)
{
	if (nla[FRA_TABLE])
		return nla_get_u32(nla[FRA_TABLE]);
	return frh->table;
}

// Counts the header, a 16-byte interface name and five u32 attributes: table, priority, mark, mask
// and goto. An attribute added to fib_nl_fill_rule must be added here too, or notifications can
// run out of room.
size_t fib_rule_nlmsg_size(fib_rules_ops *ops, fib_rule *rule)
{
	size_t payload = NLMSG_ALIGN(sizeof(fib_rule_hdr)) + (size_t)nla_total_size(16) + (size_t)nla_total_size(4) * 5;
	if (ops->nlmsg_payload)
		payload += ops->nlmsg_payload(rule);
	return payload;
}

// Shared by dumps and notifications. On failure the partial message is cancelled, so the skb keeps
// only the complete messages before it.
int fib_nl_fill_rule(sk_buff *skb, fib_rule *rule, u32 pid, u32 seq, int type, int flags, fib_rules_ops *ops)
{
	nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
	frh->family = (u8)ops->family;
	// Only the low byte fits: table 300 appears here as 44, and FRA_TABLE carries the full value.
	frh->table = (u8)rule->table;
	frh->res1 = 0;
	frh->res2 = 0;
	frh->action = rule->action;
	frh->flags = rule->flags;
	frh->dst_len = frh->src_len = frh->tos = 0;
	// Derived from ctarget at the time of writing and set on the message's copy of the flags;
	// rule->flags stays untouched.
	if (rule->action == FR_ACT_GOTO && !rule->ctarget)
		frh->flags |= FIB_RULE_UNRESOLVED;
	if (nla_put_u32(skb, FRA_TABLE, rule->table))
		goto nla_put_failure;
	if (rule->ifname[0]) {
		if (nla_put_string(skb, FRA_IFNAME, rule->ifname))
			goto nla_put_failure;
		if (rule->ifindex == -1)
			frh->flags |= FIB_RULE_DEV_DETACHED;
	}
	// Zero values are left out. The mask is the exception: it is sent as 0 beside a nonzero mark,
	// because fib_nl_newrule reads a mark without a mask as a mask of all ones.
	if ((rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
	    (rule->mark && nla_put_u32(skb, FRA_FWMARK, rule->mark)) ||
	    ((rule->mark_mask || rule->mark) && nla_put_u32(skb, FRA_FWMASK, rule->mark_mask)) ||
	    (rule->target && nla_put_u32(skb, FRA_GOTO, rule->target)))
		goto nla_put_failure;
	if (ops->fill(rule, skb, frh) < 0)
		goto nla_put_failure;
	return nlmsg_end(skb, nlh);
nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The rule must still be alive here, so fib_nl_delrule calls this before dropping its reference. A
// failure is reported to the group's listeners through rtnl_set_sk_err, not to the caller.
void notify_rule_change(int event, fib_rule *rule, fib_rules_ops *ops, nlmsghdr *nlh, u32 pid)
{
	struct net *net = ops->fro_net;
	int err = -ENOBUFS;
	sk_buff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = fib_nl_fill_rule(skb, rule, pid, nlh->nlmsg_seq, event, 0, ops);
	if (err < 0) {
		if (err == -EMSGSIZE)
			printk(KERN_WARNING "fib_rules: message size too small\n");
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, pid, (u32)ops->nlgroup, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(net, (u32)ops->nlgroup, err);
}

void flush_route_cache(fib_rules_ops *ops)
{
	if (ops->flush_cache)
		ops->flush_cache(ops);
}

// args[1] is the index of the first rule not yet sent. If the skb fills at rule 6, args[1] becomes
// 6 and the next call skips rules 0 to 5. After a full pass it equals the rule count, so a further
// call adds nothing.
int dump_rules(sk_buff *skb, netlink_callback *cb, fib_rules_ops *ops)
{
	int idx = 0, err = 0;
	fib_rule *rule;
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (idx < cb->args[1])
			goto skip;
		if (fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWRULE,
				     NLM_F_MULTI, ops) < 0) {
			err = -1;
			break;
		}
	skip:
		idx++;
	}
	cb->args[1] = idx;
	return err;
}

// For AF_UNSPEC the dump spans the namespace's families: args[0] counts the finished ones and
// args[1] is the position inside the current one. An skb left empty tells netlink that the dump is
// over.
int fib_nl_dumprule(sk_buff *skb, netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	int family = ((rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
	if (family != AF_UNSPEC) {
		fib_rules_ops *ops = lookup_rules_ops(net, family);
		if (!ops)
			return -EAFNOSUPPORT;
		(void)dump_rules(skb, cb, ops);
		return (int)skb->len;
	}
	int idx = 0;
	fib_rules_ops *ops;
	rcu_read_lock();
	list_for_each_entry(ops, &rules_ops, list) {
		// Skipped without counting, so args[0] numbers this namespace's records only.
		if (ops->fro_net != net)
			continue;
		if (idx < cb->args[0])
			goto skip;
		// Leaves idx on the unfinished family, and args[1] on its next rule, for the following
		// call.
		if (dump_rules(skb, cb, ops) < 0)
			break;
		// The next family starts at its first rule; a leftover position would skip some of its
		// rules.
		cb->args[1] = 0;
	skip:
		idx++;
	}
	rcu_read_unlock();
	cb->args[0] = idx;
	return (int)skb->len;
}

void attach_rules(list_head *rules, net_device *dev)
{
	fib_rule *rule;
	list_for_each_entry(rule, rules, list)
		if (rule->ifindex == -1 && strcmp(dev->name, rule->ifname) == 0)
			rule->ifindex = dev->ifindex;
}

// The name stays in the rule, so attach_rules can bind it again when a device of that name
// registers, even under another index.
void detach_rules(list_head *rules, net_device *dev)
{
	fib_rule *rule;
	list_for_each_entry(rule, rules, list)
		if (rule->ifindex == dev->ifindex)
			rule->ifindex = -1;
}

int fib_rules_event(notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (net_device *)ptr;
	struct net *net = dev_net(dev);
	fib_rules_ops *ops;
	ASSERT_RTNL();
	switch (event) {
	case NETDEV_REGISTER:
		list_for_each_entry(ops, &rules_ops, list)
			if (ops->fro_net == net)
				attach_rules(&ops->rules_list, dev);
		break;
	case NETDEV_UNREGISTER:
		list_for_each_entry(ops, &rules_ops, list)
			if (ops->fro_net == net)
				detach_rules(&ops->rules_list, dev);
		break;
	}
	return NOTIFY_DONE;
}

notifier_block fib_rules_notifier = {
	.notifier_call = fib_rules_event,
	.next = nullptr,
	.priority = 0,
};

void fib_rules_ops_free(rcu_head *head) { kfree(container_of(head, fib_rules_ops, rcu)); }

} // namespace

extern "C" {

// The list owns one reference, and a lookup that reports a rule takes another. A deleted rule
// therefore lives until its last holder puts it.
void fib_rule_put(fib_rule *rule)
{
	if (atomic_dec_and_test(&rule->refcnt))
		call_rcu(&rule->rcu, fib_rule_put_rcu);
}

// The record returned is a copy of the template, and fib_rules_unregister needs that copy.
// rule_size must cover fib_rule because rules are allocated with that size and used through the
// generic part. Failure is an ERR_PTR, never null.
fib_rules_ops *fib_rules_register(const fib_rules_ops *tmpl, struct net *net)
{
	if (tmpl->rule_size < (int)sizeof(fib_rule) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
	    !tmpl->fill || !tmpl->action)
		return ERR_PTR(-EINVAL);
	auto *ops = (fib_rules_ops *)kmalloc(sizeof(fib_rules_ops), GFP_KERNEL);
	if (!ops)
		return ERR_PTR(-ENOMEM);
	*ops = *tmpl;
	// The struct copy brought over the template's list pointers, which do not refer to this copy's
	// own head.
	INIT_LIST_HEAD(&ops->rules_list);
	ops->fro_net = net;
	spin_lock(&rules_mod_lock);
	fib_rules_ops *o;
	list_for_each_entry(o, &rules_ops, list) {
		if (o->family == ops->family && o->fro_net == net) {
			spin_unlock(&rules_mod_lock);
			kfree(ops);
			return ERR_PTR(-EEXIST);
		}
	}
	// Readers can find the record from here on, so its fields are set before this.
	list_add_tail_rcu(&ops->list, &rules_ops);
	spin_unlock(&rules_mod_lock);
	return ops;
}

void fib_rules_cleanup_ops(fib_rules_ops *ops)
{
	fib_rule *rule, *tmp;
	list_for_each_entry_safe(rule, tmp, &ops->rules_list, list) {
		list_del_rcu(&rule->list);
		fib_rule_put(rule);
	}
}

// The record leaves rules_ops first, so new searches miss it. Its memory waits for a grace period
// because readers may still be standing on it.
void fib_rules_unregister(fib_rules_ops *ops)
{
	spin_lock(&rules_mod_lock);
	list_del_rcu(&ops->list);
	fib_rules_cleanup_ops(ops);
	spin_unlock(&rules_mod_lock);
	call_rcu(&ops->rcu, fib_rules_ops_free);
}

// The zeroed interface and mark fields make the generic tests pass for every flow. The rule goes
// to the tail, so callers must add defaults in ascending pref order, which the position search in
// fib_nl_newrule relies on.
int fib_default_rule_add(fib_rules_ops *ops, u32 pref, u32 table, u32 flags)
{
	auto *r = (fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	atomic_set(&r->refcnt, 1);
	r->action = FR_ACT_TO_TBL;
	r->pref = pref;
	r->table = table;
	r->flags = flags;
	r->fr_net = ops->fro_net;
	// Set-up time: nobody sees the list yet.
	list_add_tail(&r->list, &ops->rules_list);
	return 0;
}

// The first matching rule whose action returns anything but -EAGAIN decides, errors included. It
// is handed over in arg->rule with a reference that the caller must put. -ESRCH means no rule
// decided.
int fib_rules_lookup(fib_rules_ops *ops, fib_flow *fl, int flags, fib_lookup_arg *arg)
{
	fib_rule *rule;
	int err;
	rcu_read_lock();
	list_for_each_entry(rule, &ops->rules_list, list) {
	jumped:
		if (!fib_rule_match(rule, ops, fl, flags))
			continue;
		if (rule->action == FR_ACT_GOTO) {
			fib_rule *target = rule->ctarget;
			if (!target)
				continue;
			// Moving the loop's cursor makes the walk go on from the target. The label lies past
			// the loop's step, so the target itself is tested too.
			rule = target;
			goto jumped;
		} else if (rule->action == FR_ACT_NOP) {
			continue;
		} else {
			err = ops->action(rule, fl, flags, arg);
		}
		if (err != -EAGAIN) {
			// Taken before the RCU section ends, since afterwards a deletion could free the rule.
			fib_rule_get(rule);
			arg->rule = rule;
			goto out;
		}
	}
	err = -ESRCH;
out:
	rcu_read_unlock();
	return err;
}

// The rule is built privately, and every step that can fail comes before the counters and the list
// change. An error therefore needs only a kfree.
int fib_nl_newrule(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
	fib_rules_ops *ops;
	fib_rule *rule, *r, *last = nullptr;
	nla_header *tb[FRA_MAX + 1];
	int err = -EINVAL, unresolved = 0;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh)))
		goto errout;
	ops = lookup_rules_ops(net, frh->family);
	if (!ops) {
		err = -EAFNOSUPPORT;
		goto errout;
	}
	err = parse_rulemsg(nlh, tb, ops);
	if (err < 0)
		goto errout;
	err = validate_rulemsg(frh, tb, ops);
	if (err < 0)
		goto errout;
	rule = (fib_rule *)kzalloc((size_t)ops->rule_size, GFP_KERNEL);
	if (!rule) {
		err = -ENOMEM;
		goto errout;
	}
	rule->fr_net = net;
	if (tb[FRA_PRIORITY])
		rule->pref = nla_get_u32(tb[FRA_PRIORITY]);
	if (tb[FRA_IFNAME]) {
		// Set before the device search, so a rule whose device does not exist yet stays marked as
		// waiting for it.
		rule->ifindex = -1;
		nla_strlcpy(rule->ifname, tb[FRA_IFNAME], IFNAMSIZ);
		net_device *dev = __dev_get_by_name(net, rule->ifname);
		if (dev)
			rule->ifindex = dev->ifindex;
	}
	// A mark alone compares all 32 bits; an explicit FRA_FWMASK below overrides that.
	if (tb[FRA_FWMARK]) {
		rule->mark = nla_get_u32(tb[FRA_FWMARK]);
		if (rule->mark)
			rule->mark_mask = 0xFFFFFFFF;
	}
	if (tb[FRA_FWMASK])
		rule->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
	rule->action = frh->action;
	rule->flags = frh->flags;
	rule->table = frh_get_table(frh, tb);
	// Must precede the goto check, which compares the target with the final pref.
	if (!tb[FRA_PRIORITY] && ops->default_pref)
		rule->pref = ops->default_pref(ops);
	err = -EINVAL;
	if (tb[FRA_GOTO]) {
		if (rule->action != FR_ACT_GOTO)
			goto errout_free;
		rule->target = nla_get_u32(tb[FRA_GOTO]);
		// Only forward jumps: a loop cannot be built.
		if (rule->target <= rule->pref)
			goto errout_free;
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->pref == rule->target) {
				rule->ctarget = r;
				break;
			}
		}
		if (!rule->ctarget)
			unresolved = 1;
	} else if (rule->action == FR_ACT_GOTO) {
		goto errout_free;
	}
	err = ops->configure(rule, skb, frh, tb);
	if (err < 0)
		goto errout_free;
	// last ends on the final rule whose pref is not above the new one, so equals keep their order
	// of arrival. With 10, 20, 20, 30, a new 20 goes behind the second 20.
	list_for_each_entry(r, &ops->rules_list, list) {
		if (r->pref > rule->pref)
			break;
		last = r;
	}
	// kzalloc left the count at 0; this makes it 1, the list's own reference.
	fib_rule_get(rule);
	if (ops->unresolved_rules) {
		// Goto rules waiting for this priority are resolved to it.
		list_for_each_entry(r, &ops->rules_list, list) {
			if (r->action == FR_ACT_GOTO && !r->ctarget && r->target == rule->pref) {
				r->ctarget = rule;
				if (--ops->unresolved_rules == 0)
					break;
			}
		}
	}
	if (rule->action == FR_ACT_GOTO)
		ops->nr_goto_rules++;
	if (unresolved)
		ops->unresolved_rules++;
	// Links the rule only once it is complete, as lookups may reach it at once.
	if (last)
		list_add_rcu(&rule->list, &last->list);
	else
		list_add_rcu(&rule->list, &ops->rules_list);
	notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).pid);
	flush_route_cache(ops);
	return 0;
errout_free:
	kfree(rule);
errout:
	return err;
}

// Removes the first rule that fits all given criteria; an attribute left out matches any value.
int fib_nl_delrule(sk_buff *skb, nlmsghdr *nlh, void *)
{
	struct net *net = sock_net(skb->sk);
	auto *frh = (fib_rule_hdr *)nlmsg_data(nlh);
	fib_rules_ops *ops;
	fib_rule *rule, *tmp;
	nla_header *tb[FRA_MAX + 1];
	int err = -EINVAL;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(*frh)))
		return -EINVAL;
	ops = lookup_rules_ops(net, frh->family);
	if (!ops)
		return -EAFNOSUPPORT;
	err = parse_rulemsg(nlh, tb, ops);
	if (err < 0)
		return err;
	err = validate_rulemsg(frh, tb, ops);
	if (err < 0)
		return err;
	list_for_each_entry(rule, &ops->rules_list, list) {
		if (frh->action && frh->action != rule->action)
			continue;
		if (frh->table && frh_get_table(frh, tb) != rule->table)
			continue;
		if (tb[FRA_PRIORITY] && rule->pref != nla_get_u32(tb[FRA_PRIORITY]))
			continue;
		if (tb[FRA_IFNAME] && nla_strcmp(tb[FRA_IFNAME], rule->ifname))
			continue;
		if (tb[FRA_FWMARK] && rule->mark != nla_get_u32(tb[FRA_FWMARK]))
			continue;
		if (tb[FRA_FWMASK] && rule->mark_mask != nla_get_u32(tb[FRA_FWMASK]))
			continue;
		if (!ops->compare(rule, frh, tb))
			continue;
		// A permanent rule that fits ends the request, even if a later rule would fit as well.
		if (rule->flags & FIB_RULE_PERMANENT)
			return -EPERM;
		list_del_rcu(&rule->list);
		if (rule->action == FR_ACT_GOTO)
			ops->nr_goto_rules--;
		if (rule->action == FR_ACT_GOTO && !rule->ctarget)
			ops->unresolved_rules--;
		// Goto rules that jumped here wait again for a rule of this priority.
		if (ops->nr_goto_rules > 0) {
			// These pointers must be cleared before the rule is freed, or a lookup would jump into
			// released memory.
			list_for_each_entry(tmp, &ops->rules_list, list) {
				if (tmp->ctarget == rule) {
					tmp->ctarget = nullptr;
					ops->unresolved_rules++;
				}
			}
		}
		// Waits out lookups that reached the rule through the list or a goto before its reference
		// is dropped.
		synchronize_rcu();
		notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).pid);
		fib_rule_put(rule);
		flush_route_cache(ops);
		return 0;
	}
	return -ENOENT;
}

// Registers under AF_UNSPEC, as the handlers find the family from the message itself. If the
// notifier fails, the three handlers are withdrawn again.
int __init fib_rules_init(void)
{
	rtnl_register(AF_UNSPEC, RTM_NEWRULE, fib_nl_newrule, nullptr);
	rtnl_register(AF_UNSPEC, RTM_DELRULE, fib_nl_delrule, nullptr);
	rtnl_register(AF_UNSPEC, RTM_GETRULE, nullptr, fib_nl_dumprule);
	int err = register_netdevice_notifier(&fib_rules_notifier);
	if (err < 0) {
		(void)rtnl_unregister(AF_UNSPEC, RTM_NEWRULE);
		(void)rtnl_unregister(AF_UNSPEC, RTM_DELRULE);
		(void)rtnl_unregister(AF_UNSPEC, RTM_GETRULE);
	}
	return err;
}

} // extern "C"

subsys_initcall(fib_rules_init);
