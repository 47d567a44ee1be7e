// The IPv4 policy rules: source, destination and TOS selectors on top of
// the shared rule engine, and the default rules of every namespace.
#include "net/fib_rules.h"
#include "net/ip_fib.h"
#include "net/ipv4/fib_lookup.h"
#include "net/net_namespace.h"
#include "net/netlink.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/inetdevice.h"
#include "vorix/netlink.h"

// Answers which route an IPv4 flow takes by walking policy rules in priority order and asking the
// chosen table. fib_lookup hands the flow to the shared rule engine, which calls back through the
// operations template: fib4_rule_match tests the selectors and fib4_rule_action turns a matching
// rule into a table lookup or an error. The other callbacks serve netlink requests and cache
// flushing. The callbacks cast the engine's fib_rule to the IPv4 rule, so common must stay the
// first member. fib4_rules_init has to run for a namespace before lookups there, because it stores
// the ops pointer they use.
struct fib4_rule {
	fib_rule common;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u32 src;
	u32 srcmask;
	u32 dst;
	u32 dstmask;
};

int fib_lookup(struct net *net, const flowi *flp, fib_result *res)
{
	fib_flow fl = {.iif = flp->iif, .mark = flp->mark, .family_data = (void *)flp};
	fib_lookup_arg arg = {.lookup_ptr = (void *)flp, .result = res, .rule = nullptr};
	// Cleared first so that a failed lookup leaves no stale record for fib_res_put to drop.
	res->fi = nullptr;
	res->r = nullptr;
	int err = fib_rules_lookup(net->ipv4.rules_ops, &fl, 0, &arg);
	res->r = arg.rule;
	return err;
}

static int fib4_rule_action(fib_rule *rule, fib_flow *ffl, int, fib_lookup_arg *arg)
{
	const flowi *flp = (const flowi *)ffl->family_data;
	switch (rule->action) {
	case FR_ACT_TO_TBL:
		break;
	case FR_ACT_UNREACHABLE:
		return -ENETUNREACH;
	case FR_ACT_PROHIBIT:
		return -EACCES;
	case FR_ACT_BLACKHOLE:
	default:
		return -EINVAL;
	}
	fib_table *tbl = fib_get_table(rule->fr_net, rule->table);
	if (!tbl)
		return -EAGAIN;
	int err = tbl->tb_lookup(tbl, flp, (fib_result *)arg->result);
	// A positive result means no route was found. It becomes -EAGAIN, the same answer as for a
	// missing table, so that the engine goes on to the next rule.
	if (err > 0)
		err = -EAGAIN;
	return err;
}

static int fib4_rule_match(fib_rule *rule, fib_flow *ffl, int)
{
	auto *r = (fib4_rule *)rule;
	const flowi *fl = (const flowi *)ffl->family_data;
	u32 daddr = fl->fl4_dst;
	u32 saddr = fl->fl4_src;
	// XOR leaves the differing bits and the mask keeps those inside the prefix. A /16 selector
	// thus ignores the last two octets, and a zero-length one accepts every address.
	if (((saddr ^ r->src) & r->srcmask) || ((daddr ^ r->dst) & r->dstmask))
		return 0;
	if (r->tos && r->tos != fl->fl4_tos)
		return 0;
	return 1;
}

static fib_table *fib_empty_table(struct net *net)
{
	// The loop ends when the 32-bit id wraps to 0, so null means that every id is taken or that
	// fib_new_table failed.
	for (u32 id = 1; id != 0; id++)
		if (!fib_get_table(net, id))
			return fib_new_table(net, id);
	return nullptr;
}

// FRA_DST, FRA_SRC and FRA_FLOW are 32-bit.
static const nla_rule fib4_rule_policy[FRA_MAX + 1] = {
	{}, {PT_U32, 0}, {PT_U32, 0}, {}, {}, {}, {}, {}, {}, {}, {}, {PT_U32, 0},
};

static int fib4_rule_configure(fib_rule *rule, sk_buff *skb, fib_rule_hdr *frh, nla_header **tb)
{
	struct net *net = sock_net(skb->sk);
	auto *r = (fib4_rule *)rule;
	if (frh->tos & ~0x1e)
		return -EINVAL;
	if (rule->table == RT_TABLE_UNSPEC) {
		if (rule->action == FR_ACT_TO_TBL) {
			fib_table *table = fib_empty_table(net);
			if (!table)
				return -ENOBUFS;
			rule->table = table->tb_id;
		}
	}
	if (frh->src_len)
		r->src = nla_get_u32(tb[FRA_SRC]);
	if (frh->dst_len)
		r->dst = nla_get_u32(tb[FRA_DST]);
	r->src_len = frh->src_len;
	r->srcmask = inet_make_mask(r->src_len);
	r->dst_len = frh->dst_len;
	r->dstmask = inet_make_mask(r->dst_len);
	r->tos = frh->tos;
	return 0;
}

// Returns 1 when the rule fits the request. Zero lengths and a zero TOS in the request act as
// wildcards.
static int fib4_rule_compare(fib_rule *rule, fib_rule_hdr *frh, nla_header **tb)
{
	auto *r = (fib4_rule *)rule;
	if (frh->src_len && r->src_len != frh->src_len)
		return 0;
	if (frh->dst_len && r->dst_len != frh->dst_len)
		return 0;
	if (frh->tos && r->tos != frh->tos)
		return 0;
	if (frh->src_len && r->src != nla_get_u32(tb[FRA_SRC]))
		return 0;
	if (frh->dst_len && r->dst != nla_get_u32(tb[FRA_DST]))
		return 0;
	return 1;
}

static int fib4_rule_fill(fib_rule *rule, sk_buff *skb, fib_rule_hdr *frh)
{
	auto *r = (fib4_rule *)rule;
	frh->dst_len = r->dst_len;
	frh->src_len = r->src_len;
	frh->tos = r->tos;
	if (r->dst_len && nla_put_u32(skb, FRA_DST, r->dst))
		return -ENOBUFS;
	if (r->src_len && nla_put_u32(skb, FRA_SRC, r->src))
		return -ENOBUFS;
	return 0;
}

// A rule added without a priority goes just before the second rule.
static u32 fib4_rule_default_pref(fib_rules_ops *ops)
{
	// If the second rule has pref 0x7FFE, the new one gets 0x7FFD. With fewer than two rules, or a
	// second pref of 0, the result is 0, so the subtraction cannot wrap.
	list_head *pos = ops->rules_list.next;
	if (pos != &ops->rules_list && pos->next != &ops->rules_list) {
		fib_rule *rule = list_entry(pos->next, fib_rule, list);
		if (rule->pref)
			return rule->pref - 1;
	}
	return 0;
}

static size_t fib4_rule_nlmsg_payload(fib_rule *) { return (size_t)nla_total_size(4) * 3; }

static void fib4_rule_flush_cache(fib_rules_ops *ops) { rt_cache_flush(ops->fro_net, -1); }

static const fib_rules_ops fib4_rules_ops_template = {
	.family = 2,
	.rule_size = sizeof(fib4_rule),
	.addr_size = sizeof(u32),
	.action = fib4_rule_action,
	.match = fib4_rule_match,
	.configure = fib4_rule_configure,
	.compare = fib4_rule_compare,
	.fill = fib4_rule_fill,
	.default_pref = fib4_rule_default_pref,
	.nlmsg_payload = fib4_rule_nlmsg_payload,
	.flush_cache = fib4_rule_flush_cache,
	.nlgroup = RTNLGRP_IPV4_RULE,
	.policy = fib4_rule_policy,
};

static int fib_default_rules_init(fib_rules_ops *ops)
{
	int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, FIB_RULE_PERMANENT);
	if (err < 0)
		return err;
	err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
	if (err < 0)
		return err;
	err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
	if (err < 0)
		return err;
	return 0;
}

int fib4_rules_init(struct net *net)
{
	fib_rules_ops *ops = fib_rules_register(&fib4_rules_ops_template, net);
	if (IS_ERR(ops))
		return (int)PTR_ERR(ops);
	if (!ops)
		return -ENOMEM;
	int err = fib_default_rules_init(ops);
	if (err < 0) {
		fib_rules_unregister(ops);
		return err;
	}
	// Stored only once all three default rules exist; a failed set-up leaves the field untouched.
	net->ipv4.rules_ops = ops;
	return 0;
}

void fib4_rules_exit(struct net *net)
{
	if (net->ipv4.rules_ops)
		fib_rules_unregister(net->ipv4.rules_ops);
	net->ipv4.rules_ops = nullptr;
}
