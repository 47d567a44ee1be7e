// The "raw" table: rules at PREROUTING and OUTPUT, before anything else
// looks at a packet.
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

#define RAW_VALID_HOOKS ((1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_OUT))

static int raw_activate(xt_table *table);

static const xt_table packet_raw = {
	.valid_hooks = RAW_VALID_HOOKS,
	.af = NFPROTO_IPV4,
	.name = "raw",
	.activate = raw_activate,
};

// One table per namespace, found by the namespace's generic slot.
static int raw_net_id;
struct raw_net {
	xt_table *table;
};

static xt_table *raw_table(const net *net)
{
	return ((raw_net *)net_generic_ptr(net, raw_net_id))->table;
}

static const net *hook_net(const net_device *in, const net_device *out)
{
	const net_device *d = in ? in : out;
	return d ? dev_net(d) : &init_net;
}

static unsigned int ipt_raw_hook(unsigned int hook, sk_buff *skb, const net_device *in,
				    const net_device *out, nf_okfn_t)
{
	// A raw socket may send less than a header.
	if (hook == NF_INET_LOCAL_OUT && (skb->len < sizeof(iphdr) || ip_hdrlen(skb) < sizeof(iphdr)))
		return NF_ACCEPT;
	xt_table *t = raw_table(hook_net(in, out));
	return t ? ipt_do_table(skb, hook, in, out, t) : NF_ACCEPT;
}

static nf_hook_ops ipt_ops[] = {
	{.hook = ipt_raw_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = NF_IP_PRI_RAW},
	{.hook = ipt_raw_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = NF_IP_PRI_RAW},
};

static DEFINE_MUTEX(raw_hooks_mutex);
static bool raw_hooks_on;

// The initial rules accept everything, so the hooks wait for the first
// rule set a user installs, in any namespace; they stay on after that.
static int raw_activate(xt_table *)
{
	int ret = 0;
	mutex_lock(&raw_hooks_mutex);
	if (!raw_hooks_on) {
		ret = nf_register_hooks(ipt_ops, sizeof(ipt_ops) / sizeof(ipt_ops[0]));
		raw_hooks_on = ret == 0;
	}
	mutex_unlock(&raw_hooks_mutex);
	return ret;
}

static int iptable_raw_net_init(net *net)
{
	ipt_replace *repl = ipt_alloc_initial_table(&packet_raw);
	if (!repl)
		return -ENOMEM;
	xt_table *t = ipt_register_table(net, &packet_raw, repl);
	kfree(repl);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	((raw_net *)net_generic_ptr(net, raw_net_id))->table = t;
	return 0;
}

static void iptable_raw_net_exit(net *net)
{
	raw_net *fn = (raw_net *)net_generic_ptr(net, raw_net_id);
	xt_table *t = fn->table;
	fn->table = nullptr;
	if (t)
		ipt_unregister_table(t);
}

static pernet_operations iptable_raw_net_ops = {
	.init = iptable_raw_net_init,
	.exit = iptable_raw_net_exit,
	.id = &raw_net_id,
	.size = sizeof(raw_net),
};

static int __init iptable_raw_init(void)
{
	return register_pernet_subsys(&iptable_raw_net_ops);
}
device_initcall(iptable_raw_init);

} // extern "C"
