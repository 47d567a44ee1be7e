// The "nat" table with its SNAT and DNAT targets, and the hooks that
// decide each new connection's bindings and rewrite every packet.
#include "net/netfilter/ip_tables.h"
#include "net/netfilter/nf_nat.h"
#include "net/net_namespace.h"
#include "net/dst.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"

extern "C" {

// Sets up IPv4 address translation in each namespace and applies it to packets at four netfilter
// hooks. A packet enters through a wrapper or directly through nf_nat_fn, which makes sure its
// connection has a binding for the hook's side, source or destination, and then has nf_nat_packet
// rewrite it. Bindings come from the "nat" table through nf_nat_rule_find, or from
// alloc_null_binding where no rule applied. The per-namespace table pointer lives in the slot
// declared here, filled at namespace init and cleared at exit. At boot the table and targets are
// registered before the hooks that depend on them.
xt_table **nf_nat_table_slot(const net *net);

// NF_INET_LOCAL_IN is absent although a hook is registered there, so nf_nat_fn must not walk the
// table at that hook.
#define NAT_VALID_HOOKS ((1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_POST_ROUTING) | (1u << NF_INET_LOCAL_OUT))

static const xt_table nat_table = {
	.valid_hooks = NAT_VALID_HOOKS,
	.af = NFPROTO_IPV4,
	.name = "nat",
};

static const net *hook_net(const net_device *in, const net_device *out)
{
	// The input device wins when both are present, and a packet with neither is looked up in the
	// initial namespace.
	const net_device *d = in ? in : out;
	return d ? dev_net(d) : &init_net;
}

static unsigned int ipt_snat_target(sk_buff *skb, const xt_target_param *par)
{
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	// nf_nat_fn turns away packets without a connection before the table is walked, so a null here
	// means a broken caller.
	BUG_ON(ct == nullptr);
	const auto *mr = (const nf_nat_range_set *)par->targinfo;
	// Reading only range[0] relies on ipt_snat_checkentry having refused rules with any other
	// number of ranges.
	return nf_nat_setup_info(ct, &mr->range[0], IP_NAT_MANIP_SRC);
}

static unsigned int ipt_dnat_target(sk_buff *skb, const xt_target_param *par)
{
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	BUG_ON(ct == nullptr);
	const auto *mr = (const nf_nat_range_set *)par->targinfo;
	return nf_nat_setup_info(ct, &mr->range[0], IP_NAT_MANIP_DST);
}

static bool ipt_snat_checkentry(const xt_tgchk_param *par)
{
	const auto *mr = (const nf_nat_range_set *)par->targinfo;
	// The registered targetsize covers one nf_nat_range_set, and the target looks at the first
	// range alone, so a count of 0 or 2 is refused when the rule is loaded.
	if (mr->rangesize != 1) {
		printk("SNAT: multiple ranges no longer supported\n");
		return false;
	}
	return true;
}

static bool ipt_dnat_checkentry(const xt_tgchk_param *par)
{
	const auto *mr = (const nf_nat_range_set *)par->targinfo;
	if (mr->rangesize != 1) {
		printk("DNAT: multiple ranges no longer supported\n");
		return false;
	}
	return true;
}

static xt_target ipt_snat_reg = {
	.name = "SNAT",
	.target = ipt_snat_target,
	.checkentry = ipt_snat_checkentry,
	.table = "nat",
	.targetsize = sizeof(nf_nat_range_set),
	.hooks = 1u << NF_INET_POST_ROUTING,
	.family = NFPROTO_IPV4,
};

// A destination can be changed only while the route can still follow it: before routing, or on
// local output, where nf_nat_local_fn routes again.
static xt_target ipt_dnat_reg = {
	.name = "DNAT",
	.target = ipt_dnat_target,
	.checkentry = ipt_dnat_checkentry,
	.table = "nat",
	.targetsize = sizeof(nf_nat_range_set),
	.hooks = (1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_OUT),
	.family = NFPROTO_IPV4,
};

// No rule chose a translation: map to the address the connection already
// has, so its tuples stay reserved and it is never looked at again.
unsigned int alloc_null_binding(nf_conn *ct, unsigned int hooknum)
{
	// The reply tuple shows the connection as the peer answers it. For A talking to B it reads B
	// to A, so a source hook picks its destination, A, and a destination hook picks its source, B.
	__be32 ip = HOOK2MANIP(hooknum) == IP_NAT_MANIP_SRC ? ct->tuplehash[IP_CT_DIR_REPLY].tuple.dst.u3.ip
							   : ct->tuplehash[IP_CT_DIR_REPLY].tuple.src.u3.ip;
	// The same address serves as both ends of the range, which leaves nf_nat_setup_info no other
	// address to choose.
	nf_nat_addr_range range = {IP_NAT_RANGE_MAP_IPS, ip, ip, 0, 0};
	return nf_nat_setup_info(ct, &range, HOOK2MANIP(hooknum));
}

unsigned int nf_nat_rule_find(sk_buff *skb, unsigned int hooknum, const net_device *in, const net_device *out,
			      nf_conn *ct)
{
	// An empty slot counts as a table that accepts everything, so the connection still gets its
	// null binding below.
	xt_table *t = *nf_nat_table_slot(hook_net(in, out));
	unsigned int ret = t ? ipt_do_table(skb, hooknum, in, out, t) : NF_ACCEPT;
	// The walk can accept without any SNAT or DNAT target having run. The manip is therefore
	// tested again afterwards, and a binding made by a rule is kept.
	if (ret == NF_ACCEPT && !nf_nat_initialized(ct, HOOK2MANIP(hooknum)))
		ret = alloc_null_binding(ct, hooknum);
	return ret;
}

static unsigned int nf_nat_fn(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out,
			      nf_okfn_t)
{
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	if (!ct || ct == &nf_conntrack_untracked)
		return NF_ACCEPT;
	nf_nat_manip_type maniptype = HOOK2MANIP(hooknum);
	// If the translation area cannot be added, the packet passes untranslated instead of being
	// dropped.
	if (!nfct_nat(ct)) {
		// Entries older than the translation itself are left alone.
		if (nf_ct_is_confirmed(ct) || !nf_ct_nat_ext_add(ct))
			return NF_ACCEPT;
	}
	// Only packets that may still need a binding, or ICMP ones related to a connection, get
	// special handling. Those of established connections go straight to nf_nat_packet with the
	// bindings decided earlier.
	switch (ctinfo) {
	case CT_RELATED:
	case CT_RELATED + CT_IS_REPLY:
		// Protocol 1 is ICMP. A related ICMP message quotes a packet of the connection, so it is
		// translated by its own routine and creates no binding. Other related packets open a
		// connection of their own and are treated as new.
		if (ip_hdr(skb)->protocol == 1) {
			if (!nf_nat_icmp_reply_translation(ct, ctinfo, hooknum, skb))
				return NF_DROP;
			return NF_ACCEPT;
		}
		[[fallthrough]];
	case CT_NEW:
		// The two manips are decided separately: a forwarded connection gets its destination at
		// PRE_ROUTING and its source at POST_ROUTING. Later packets that still count as new skip
		// this step.
		if (!nf_nat_initialized(ct, maniptype)) {
			unsigned int ret = hooknum == NF_INET_LOCAL_IN ? alloc_null_binding(ct, hooknum)
								       : nf_nat_rule_find(skb, hooknum, in, out, ct);
			if (ret != NF_ACCEPT)
				return ret;
		}
		break;
	default:
		break;
	}
	return nf_nat_packet(ct, ctinfo, hooknum, skb);
}

static unsigned int nf_nat_in(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out,
			      nf_okfn_t okfn)
{
	// Saved before the call because nf_nat_fn may rewrite the header. After NF_DROP or NF_STOLEN
	// the packet is no longer ours to read, hence the verdict tests come first below.
	__be32 daddr = ip_hdr(skb)->daddr;
	unsigned int ret = nf_nat_fn(hooknum, skb, in, out, okfn);
	// A new destination needs its own input route.
	if (ret != NF_DROP && ret != NF_STOLEN && daddr != ip_hdr(skb)->daddr)
		skb_dst_drop(skb);
	return ret;
}

// Raw sockets that supply their own header can send less than a full one. Besides a short buffer
// this catches a small header length: an ihl of 4 claims 16 bytes, under the 20 of iphdr.
static bool short_packet(const sk_buff *skb) { return skb->len < sizeof(iphdr) || ip_hdrlen(skb) < sizeof(iphdr); }

static unsigned int nf_nat_out(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out,
			       nf_okfn_t okfn)
{
	if (short_packet(skb))
		return NF_ACCEPT;
	return nf_nat_fn(hooknum, skb, in, out, okfn);
}

static unsigned int nf_nat_local_fn(unsigned int hooknum, sk_buff *skb, const net_device *in,
				    const net_device *out, nf_okfn_t okfn)
{
	if (short_packet(skb))
		return NF_ACCEPT;
	unsigned int ret = nf_nat_fn(hooknum, skb, in, out, okfn);
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	if (ret != NF_DROP && ret != NF_STOLEN && ct) {
		unsigned int dir = CTINFO2DIR(ctinfo);
		// The destination this direction was sent to is compared with the source the other
		// direction answers from. If A sends to B and a rule maps B to C, these are B and C, so
		// the route chosen for B is replaced; failure to find one drops the packet.
		if (ct->tuplehash[dir].tuple.dst.u3.ip != ct->tuplehash[!dir].tuple.src.u3.ip &&
		    ip_route_me_harder(skb, 0))
			ret = NF_DROP;
	}
	return ret;
}

static nf_hook_ops nf_nat_ops[] = {
	{.hook = nf_nat_in, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = NF_IP_PRI_NAT_DST},
	{.hook = nf_nat_out, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = NF_IP_PRI_NAT_SRC},
	{.hook = nf_nat_local_fn, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = NF_IP_PRI_NAT_DST},
	{.hook = nf_nat_fn, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = NF_IP_PRI_NAT_SRC},
};

static int nf_nat_rule_net_init(net *net)
{
	ipt_replace *repl = ipt_alloc_initial_table(&nat_table);
	if (!repl)
		return -ENOMEM;
	xt_table *t = ipt_register_table(net, &nat_table, repl);
	// The initial ruleset is freed before the result is tested, so success and failure both
	// release it exactly once.
	kfree(repl);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	*nf_nat_table_slot(net) = t;
	return 0;
}

static void nf_nat_rule_net_exit(net *net)
{
	// The slot is emptied before the table goes, so a later lookup finds null and not a stale
	// pointer. It may already be null if init failed.
	xt_table *t = *nf_nat_table_slot(net);
	*nf_nat_table_slot(net) = nullptr;
	if (t)
		ipt_unregister_table(t);
}

static pernet_operations nf_nat_rule_net_ops = {
	.init = nf_nat_rule_net_init,
	.exit = nf_nat_rule_net_exit,
};

int nf_nat_rule_init(void)
{
	// Each failure label undoes the steps that had succeeded, in reverse order.
	int ret = register_pernet_subsys(&nf_nat_rule_net_ops);
	if (ret != 0)
		return ret;
	ret = xt_register_target(&ipt_snat_reg);
	if (ret != 0)
		goto unregister_table;
	ret = xt_register_target(&ipt_dnat_reg);
	if (ret != 0)
		goto unregister_snat;
	return 0;
unregister_snat:
	xt_unregister_target(&ipt_snat_reg);
unregister_table:
	unregister_pernet_subsys(&nf_nat_rule_net_ops);
	return ret;
}

void nf_nat_rule_cleanup(void)
{
	xt_unregister_target(&ipt_dnat_reg);
	xt_unregister_target(&ipt_snat_reg);
	unregister_pernet_subsys(&nf_nat_rule_net_ops);
}

static int __init nf_nat_standalone_init(void)
{
	int ret = nf_nat_init();
	if (ret < 0)
		return ret;
	ret = nf_nat_rule_init();
	if (ret < 0) {
		printk("nf_nat_init: can't setup rules.\n");
		return ret;
	}
	// Hooks come last because packets may arrive as soon as they are registered, and
	// nf_nat_rule_find then needs the table and targets.
	ret = nf_register_hooks(nf_nat_ops, sizeof(nf_nat_ops) / sizeof(nf_nat_ops[0]));
	if (ret < 0) {
		printk("nf_nat_init: can't register hooks.\n");
		nf_nat_rule_cleanup();
		return ret;
	}
	return 0;
}
device_initcall(nf_nat_standalone_init);

} // extern "C"
