// The filter table's rule walk per packet: an echo request through INPUT
// past 0, 10 and 100 rules that do not match it, to the accepting policy.
// The table belongs to a namespace of its own that no device uses.
#include "net/net_namespace.h"
#include "net/netfilter/ip_tables.h"
#include "vorix/err.h"
#include "vorix/ip.h"
#include "vorix/ktest.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Builds a filter table with a chosen number of rules, registers it in a private namespace and
// passes one hand-made packet through ipt_do_table on every iteration. The table is a single block
// of entries, so its offsets, hook positions and entry count must agree with one another. Each run
// registers its own table and unregisters it before returning.
static struct net nf_bench_net;

static xt_table *nf_bench_table(unsigned nrules)
{
	static const xt_table def = {
		.valid_hooks = (1u << NF_INET_LOCAL_IN) | (1u << NF_INET_FORWARD) | (1u << NF_INET_LOCAL_OUT),
		.af = NFPROTO_IPV4,
		.name = "filter",
	};
	// INPUT: nrules rules for sources 10.99.n.0/24, then the policy; then
	// the FORWARD and OUTPUT policies and the closing rule.
	unsigned size = (nrules + 3) * (unsigned)sizeof(ipt_standard) + (unsigned)sizeof(ipt_error_rule);
	auto *repl = (ipt_replace *)kzalloc(sizeof(ipt_replace) + size, GFP_KERNEL);
	if (!repl)
		return nullptr;
	char *p = (char *)repl->entries;
	for (unsigned i = 0; i < nrules + 3; i++) {
		auto *s = (ipt_standard *)(p + i * sizeof(ipt_standard));
		s->entry.target_offset = sizeof(ipt_entry);
		s->entry.next_offset = sizeof(ipt_standard);
		s->target.target.u.user.target_size = XT_ALIGN(sizeof(xt_standard_target));
		// A standard verdict is stored as -verdict - 1, since non-negative values are jump
		// offsets: NF_DROP (0) becomes -1 and NF_ACCEPT (1) becomes -2.
		s->target.verdict = i < nrules ? -NF_DROP - 1 : -NF_ACCEPT - 1;
		if (i < nrules) {
			s->entry.ip.src = __builtin_bswap32(0x0a630000u | (i << 8));
			s->entry.ip.smsk = __builtin_bswap32(0xffffff00u);
		}
	}
	auto *er = (ipt_error_rule *)(p + (nrules + 3) * sizeof(ipt_standard));
	er->entry.target_offset = sizeof(ipt_entry);
	er->entry.next_offset = sizeof(ipt_error_rule);
	er->target.target.u.user.target_size = XT_ALIGN(sizeof(xt_error_target));
	strcpy(er->target.target.u.user.name, XT_ERROR_TARGET);
	strcpy(er->target.errorname, "ERROR");
	strcpy(repl->name, "filter");
	repl->valid_hooks = def.valid_hooks;
	repl->num_entries = nrules + 4;
	repl->size = size;
	repl->hook_entry[NF_INET_LOCAL_IN] = 0;
	// Offsets are in bytes from the first entry. With 10 rules, INPUT starts at 0 and its policy
	// is entry 10, FORWARD is entry 11 and OUTPUT entry 12; a chain holding only its policy has
	// the same hook entry and underflow.
	repl->underflow[NF_INET_LOCAL_IN] = nrules * sizeof(ipt_standard);
	repl->hook_entry[NF_INET_FORWARD] = repl->underflow[NF_INET_FORWARD] = (nrules + 1) * sizeof(ipt_standard);
	repl->hook_entry[NF_INET_LOCAL_OUT] = repl->underflow[NF_INET_LOCAL_OUT] = (nrules + 2) * sizeof(ipt_standard);
	xt_table *t = ipt_register_table(&nf_bench_net, &def, repl);
	kfree(repl);
	return IS_ERR(t) ? nullptr : t;
}

static void nf_bench_walk(unsigned nrules, unsigned long iterations)
{
	xt_table *t = nf_bench_table(nrules);
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!t || !skb) {
		if (t)
			ipt_unregister_table(t);
		kfree_skb(skb);
		return;
	}
	skb_reset_network_header(skb);
	auto *ih = (iphdr *)skb_put(skb, sizeof(iphdr) + 8);
	memset(ih, 0, sizeof(iphdr) + 8);
	ih->version = 4;
	ih->ihl = 5;
	ih->ttl = 64;
	ih->protocol = 1;
	ih->tot_len = __builtin_bswap16(28);
	ih->saddr = __builtin_bswap32(0x0a000102u);
	ih->daddr = __builtin_bswap32(0x0a000101u);
	for (unsigned long i = 0; i < iterations; i++)
		(void)ipt_do_table(skb, NF_INET_LOCAL_IN, init_net.loopback_dev, nullptr, t);
	kfree_skb(skb);
	ipt_unregister_table(t);
}

KBENCH(nf_filter_walk_0_rules, 20000) { nf_bench_walk(0, __iterations); }
KBENCH(nf_filter_walk_10_rules, 20000) { nf_bench_walk(10, __iterations); }
KBENCH(nf_filter_walk_100_rules, 5000) { nf_bench_walk(100, __iterations); }
