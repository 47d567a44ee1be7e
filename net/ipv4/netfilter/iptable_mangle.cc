// The "mangle" table: rules at all five hooks, for targets that change
// a packet's header fields or mark.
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
#include "vorix/ipv4_route_abi.h"

extern "C" {

#define MANGLE_VALID_HOOKS ((1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_IN) | (1u << NF_INET_FORWARD) | (1u << NF_INET_LOCAL_OUT) | (1u << NF_INET_POST_ROUTING))

static int mangle_activate(xt_table *table);

static const xt_table packet_mangle = {
	.valid_hooks = MANGLE_VALID_HOOKS,
	.af = NFPROTO_IPV4,
	.name = "mangle",
	.activate = mangle_activate,
};

// One table per namespace, found by the namespace's generic slot.
static int mangle_net_id;
struct mangle_net {
	xt_table *table;
};

static xt_table *mangle_table(const net *net)
{
	return ((mangle_net *)net_generic_ptr(net, mangle_net_id))->table;
}

static const net *hook_net(const net_device *in, const net_device *out)
{
	const net_device *d = in ? in : out;
	return d ? dev_net(d) : &init_net;
}

static unsigned int ipt_mangle_hook(unsigned int hook, sk_buff *skb, const net_device *in,
				    const net_device *out, nf_okfn_t)
{
	// A raw socket may send less than a header.
	if (hook == NF_INET_LOCAL_OUT && (skb->len < sizeof(iphdr) || ip_hdrlen(skb) < sizeof(iphdr)))
		return NF_ACCEPT;
	xt_table *t = mangle_table(hook_net(in, out));
	if (!t)
		return NF_ACCEPT;
	if (hook != NF_INET_LOCAL_OUT)
		return ipt_do_table(skb, hook, in, out, t);
	// A locally sent packet whose addresses, type of service or mark a
	// rule changed needs the route those now select.
	const iphdr *iph = ip_hdr(skb);
	u32 saddr = iph->saddr, daddr = iph->daddr, mark = skb->mark;
	u8 tos = iph->tos;
	unsigned int ret = ipt_do_table(skb, hook, in, out, t);
	iph = ip_hdr(skb);
	if (ret != NF_DROP && ret != NF_STOLEN &&
	    (iph->saddr != saddr || iph->daddr != daddr || iph->tos != tos || skb->mark != mark) &&
	    ip_route_me_harder(skb, RTN_UNSPEC) != 0)
		ret = NF_DROP;
	return ret;
}

static nf_hook_ops ipt_ops[] = {
	{.hook = ipt_mangle_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING, .priority = NF_IP_PRI_MANGLE},
	{.hook = ipt_mangle_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN, .priority = NF_IP_PRI_MANGLE},
	{.hook = ipt_mangle_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_FORWARD, .priority = NF_IP_PRI_MANGLE},
	{.hook = ipt_mangle_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT, .priority = NF_IP_PRI_MANGLE},
	{.hook = ipt_mangle_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING, .priority = NF_IP_PRI_MANGLE},
};

static DEFINE_MUTEX(mangle_hooks_mutex);
static bool mangle_hooks_on;

// The initial rules accept everything, so the hooks wait for the first
// rule set a user installs, in any namespace; they stay on after that.
static int mangle_activate(xt_table *)
{
	int ret = 0;
	mutex_lock(&mangle_hooks_mutex);
	if (!mangle_hooks_on) {
		ret = nf_register_hooks(ipt_ops, sizeof(ipt_ops) / sizeof(ipt_ops[0]));
		mangle_hooks_on = ret == 0;
	}
	mutex_unlock(&mangle_hooks_mutex);
	return ret;
}

static int iptable_mangle_net_init(net *net)
{
	ipt_replace *repl = ipt_alloc_initial_table(&packet_mangle);
	if (!repl)
		return -ENOMEM;
	xt_table *t = ipt_register_table(net, &packet_mangle, repl);
	kfree(repl);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	((mangle_net *)net_generic_ptr(net, mangle_net_id))->table = t;
	return 0;
}

static void iptable_mangle_net_exit(net *net)
{
	mangle_net *fn = (mangle_net *)net_generic_ptr(net, mangle_net_id);
	xt_table *t = fn->table;
	fn->table = nullptr;
	if (t)
		ipt_unregister_table(t);
}

static pernet_operations iptable_mangle_net_ops = {
	.init = iptable_mangle_net_init,
	.exit = iptable_mangle_net_exit,
	.id = &mangle_net_id,
	.size = sizeof(mangle_net),
};

static int __init iptable_mangle_init(void)
{
	return register_pernet_subsys(&iptable_mangle_net_ops);
}
device_initcall(iptable_mangle_init);

} // extern "C"
