// The "filter" table: rules at INPUT, FORWARD and OUTPUT that decide
// whether a packet goes on.
#include "net/netfilter/ip_tables.h"
#include "net/net_namespace.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/slab.h"
#include "vorix/netdevice.h"
#include "vorix/mutex.h"

extern "C" {

#define FILTER_VALID_HOOKS ((1u << NF_INET_LOCAL_IN) | (1u << NF_INET_FORWARD) | (1u << NF_INET_LOCAL_OUT))

static int filter_activate(xt_table *table);

static const xt_table packet_filter = {
	.valid_hooks = FILTER_VALID_HOOKS,
	.af = NFPROTO_IPV4,
	.name = "filter",
	.activate = filter_activate,
};

// One table per namespace, found by the namespace's generic slot.
static int filter_net_id;
struct filter_net {
	xt_table *table;
};

static xt_table *filter_table(const net *net)
{
	return ((filter_net *)net_generic_ptr(net, filter_net_id))->table;
}

static const net *hook_net(const net_device *in, const net_device *out)
{
	const net_device *d = in ? in : out;
	return d ? dev_net(d) : &init_net;
}

static unsigned int ipt_filter_hook(unsigned int hook, sk_buff *skb, const net_device *in,
				    const net_device *out, nf_okfn_t)
{
	// A raw socket may send less than a header.
	if (hook == NF_INET_LOCAL_OUT && (skb->len < sizeof(iphdr) || ip_hdrlen(skb) < sizeof(iphdr)))
		return NF_ACCEPT;
	xt_table *t = filter_table(hook_net(in, out));
	return t ? ipt_do_table(skb, hook, in, out, t) : NF_ACCEPT;
}

static nf_hook_ops ipt_ops[] = {
	{.hook = ipt_filter_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = NF_IP_PRI_FILTER},
	{.hook = ipt_filter_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = NF_IP_PRI_FILTER},
	{.hook = ipt_filter_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = NF_IP_PRI_FILTER},
};

static DEFINE_MUTEX(filter_hooks_mutex);
static bool filter_hooks_on;

// The initial rules accept everything, so the hooks wait for the first
// rule set a user installs, in any namespace; they stay on after that.
static int filter_activate(xt_table *)
{
	int ret = 0;
	mutex_lock(&filter_hooks_mutex);
	if (!filter_hooks_on) {
		ret = nf_register_hooks(ipt_ops, sizeof(ipt_ops) / sizeof(ipt_ops[0]));
		filter_hooks_on = ret == 0;
	}
	mutex_unlock(&filter_hooks_mutex);
	return ret;
}

static int iptable_filter_net_init(net *net)
{
	ipt_replace *repl = ipt_alloc_initial_table(&packet_filter);
	if (!repl)
		return -ENOMEM;
	xt_table *t = ipt_register_table(net, &packet_filter, repl);
	kfree(repl);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	((filter_net *)net_generic_ptr(net, filter_net_id))->table = t;
	return 0;
}

static void iptable_filter_net_exit(net *net)
{
	filter_net *fn = (filter_net *)net_generic_ptr(net, filter_net_id);
	xt_table *t = fn->table;
	fn->table = nullptr;
	if (t)
		ipt_unregister_table(t);
}

static pernet_operations iptable_filter_net_ops = {
	.init = iptable_filter_net_init,
	.exit = iptable_filter_net_exit,
	.id = &filter_net_id,
	.size = sizeof(filter_net),
};

static int __init iptable_filter_init(void)
{
	return register_pernet_subsys(&iptable_filter_net_ops);
}
device_initcall(iptable_filter_init);

} // extern "C"
