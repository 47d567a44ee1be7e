// IPv4 connection tracking: the layer-3 tracker, the hooks that look
// every packet up and confirm new connections, the original-destination
// socket option, and reassembly ahead of tracking.
#define MODULE_PARAM_PREFIX "nf_conntrack_ipv4."
#include "net/netfilter/nf_conntrack.h"
#include "net/netfilter/nf_conntrack_extend.h"
#include "net/netfilter/nf_conntrack_helper.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/bottom_half.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/moduleparam.h"
#include "vorix/netdevice.h"
#include "vorix/netfilter_ipv4_abi.h"
#include "vorix/printk.h"
#include "vorix/seq_file.h"
#include "vorix/uaccess.h"

extern "C" {

// Feeds IPv4 packets to connection tracking and exposes its results. Fragments are gathered first,
// at the defrag priority. The lookup hooks at PRE_ROUTING and LOCAL_OUT then attach a connection
// to the packet, and ipv4_confirm at LOCAL_IN and POST_ROUTING runs the helper and enters a still
// unconfirmed connection. The l3proto callbacks supply the address half of each tuple and find the
// transport header. The init routine registers all of this in dependency order behind a flag, and
// the fini routine takes the tracking part down in reverse.
static bool ipv4_pkt_to_tuple(const sk_buff *skb, unsigned int nhoff, nf_ct_tuple *tuple)
{
	u32 addrs[2];
	// The source address sits at byte 12 of an IPv4 header with the destination right behind it,
	// so one 8-byte read gets both. The result may point into the packet or at addrs; a packet too
	// short gives null.
	const u32 *ap = (const u32 *)skb_header_pointer(skb, (int)(nhoff + 12), sizeof(addrs), addrs);
	if (!ap)
		return false;
	tuple->src.u3.ip = ap[0];
	tuple->dst.u3.ip = ap[1];
	return true;
}

static bool ipv4_invert_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *orig)
{
	tuple->src.u3.ip = orig->dst.u3.ip;
	tuple->dst.u3.ip = orig->src.u3.ip;
	return true;
}

static int ipv4_print_tuple(seq_file *s, const nf_ct_tuple *tuple)
{
	return seq_printf(s, "src=%pI4 dst=%pI4 ", &tuple->src.u3.ip, &tuple->dst.u3.ip);
}

// Non-first fragments only appear quoted inside ICMP errors (whole
// datagrams are reassembled earlier): they cannot be tracked.
static int ipv4_get_l4proto(const sk_buff *skb, unsigned int nhoff, unsigned int *dataoff, u8 *protonum)
{
	iphdr _iph;
	const iphdr *iph = (const iphdr *)skb_header_pointer(skb, (int)nhoff, sizeof(_iph), &_iph);
	if (!iph)
		return -NF_DROP;
	// The mask covers the offset bits only, so a first fragment, with offset 0 and more fragments
	// to come, still passes.
	if (iph->frag_off & htons(IP_OFFSET))
		return -NF_DROP;
	*dataoff = nhoff + iph->ihl * 4u;
	*protonum = iph->protocol;
	// The header length counts 4-byte words: with nhoff 0 and ihl 5 the transport header starts at
	// byte 20, and options push it further.
	return NF_ACCEPT;
}

nf_ct_l3proto_ops nf_conntrack_l3proto_ipv4 = {
	.l3proto = NFPROTO_IPV4,
	.name = "ipv4",
	.pkt_to_tuple = ipv4_pkt_to_tuple,
	.invert_tuple = ipv4_invert_tuple,
	.print_tuple = ipv4_print_tuple,
	.get_l4proto = ipv4_get_l4proto,
};

// Set by NAT for entries whose payload it rewrites.
int (*nf_nat_seq_adjust_hook)(sk_buff *skb, nf_conn *ct, unsigned int ctinfo);
EXPORT_SYMBOL(nf_nat_seq_adjust_hook);

// Takes the namespace from the first device given, then the second, then falls back to init_net.
// Callers choose the preference by argument order.
static const net *hook_net(const net_device *in, const net_device *out)
{
	const net_device *d = in ? in : out;
	return d ? dev_net(d) : &init_net;
}

// A helper sees the packet last, after NAT has rewritten it; then the
// sequence shifts its payload rewriting made are applied.
static unsigned int ipv4_helper(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out,
				nf_conn *ct, unsigned int ctinfo)
{
	nf_ct_help_ext *help = nfct_help(ct);
	if (!help)
		return NF_ACCEPT;
	// The extension can exist without a helper, so both pointers need their own test.
	nf_ct_helper_def *helper = rcu_dereference(help->helper);
	if (!helper)
		return NF_ACCEPT;
	unsigned int ret = (unsigned int)helper->help(skb, skb_network_offset(skb) + ip_hdrlen(skb), ct, ctinfo);
	if (ret != NF_ACCEPT) {
		nf_log_packet(NFPROTO_IPV4, hooknum, skb, in, out, nullptr, "nf_ct_%s: dropping packet", helper->name);
		return ret;
	}
	// Once NAT has changed the payload length, sequence numbers must be shifted to match. If the
	// hook is unset or fails, the packet is dropped, since passing it on would show the peer
	// inconsistent numbers.
	if (ct->status & CTS_SEQ_ADJUST) {
		auto *adjust = __atomic_load_n(&nf_nat_seq_adjust_hook, __ATOMIC_ACQUIRE);
		if (!adjust || !adjust(skb, ct, ctinfo)) {
			netns_ct *ns = nf_ct_pernet(nf_ct_net(ct));
			// The counter update runs with bottom halves off so that a softirq on this CPU can't
			// interrupt it.
			local_bh_disable();
			NF_CT_STAT_INC(ns, drop);
			local_bh_enable();
			return NF_DROP;
		}
	}
	return NF_ACCEPT;
}

// The helper runs before confirmation, so a new connection whose packet it refuses is not
// confirmed here. Related packets in the reply direction skip the helper but still reach the
// confirm test.
static unsigned int ipv4_confirm(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out,
				 nf_okfn_t)
{
	unsigned int ctinfo;
	nf_conn *ct = nf_ct_get(skb, &ctinfo);
	if (ct && ctinfo != CT_RELATED + CT_IS_REPLY) {
		unsigned int ret = ipv4_helper(hooknum, skb, in, out, ct, ctinfo);
		if (ret != NF_ACCEPT)
			return ret;
	}
	// Nothing is left to enter for a packet without a connection, for the shared untracked entry,
	// or for one already confirmed or dying.
	if (!ct || ct == &nf_conntrack_untracked || nf_ct_is_confirmed(ct) || nf_ct_is_dying(ct))
		return NF_ACCEPT;
	return (unsigned int)__nf_conntrack_confirm(skb);
}

static unsigned int ipv4_conntrack_in(unsigned int hooknum, sk_buff *skb, const net_device *in,
				      const net_device *out, nf_okfn_t)
{
	return nf_conntrack_in((net *)hook_net(in, out), NFPROTO_IPV4, hooknum, skb);
}

static unsigned int ipv4_conntrack_local(unsigned int hooknum, sk_buff *skb, const net_device *in,
					 const net_device *out, nf_okfn_t)
{
	// A raw socket may send less than a header.
	if (skb->len < sizeof(iphdr) || ip_hdrlen(skb) < sizeof(iphdr))
		return NF_ACCEPT;
	// The device arguments are swapped compared with ipv4_conntrack_in, so the outgoing device
	// decides the namespace.
	return nf_conntrack_in((net *)hook_net(out, in), NFPROTO_IPV4, hooknum, skb);
}

static nf_hook_ops ipv4_conntrack_ops[] = {
	{.hook = ipv4_conntrack_in, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING,
	 .priority = NF_IP_PRI_CONNTRACK},
	{.hook = ipv4_conntrack_local, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT,
	 .priority = NF_IP_PRI_CONNTRACK},
	{.hook = ipv4_confirm, .pf = NFPROTO_IPV4, .hooknum = NF_INET_POST_ROUTING,
	 .priority = NF_IP_PRI_CONNTRACK_CONFIRM},
	{.hook = ipv4_confirm, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_IN,
	 .priority = NF_IP_PRI_CONNTRACK_CONFIRM},
};

// The destination a connected TCP socket's peer originally aimed at.
static int getorigdst(sock *sk, int, void *user, int *len)
{
	const inet_sock *inet = inet_sk(sk);
	nf_ct_tuple tuple;
	// Clears the fields and padding not set below, so that stray stack bytes can't spoil the
	// lookup.
	memset(&tuple, 0, sizeof(tuple));
	// The tuple is built from this socket's side, local address as source and peer as destination.
	// That is the direction of the replies, and the lookup finds the connection from it.
	tuple.src.u3.ip = inet->rcv_saddr;
	tuple.src.u.tcp.port = inet->sport;
	tuple.dst.u3.ip = inet->daddr;
	tuple.dst.u.tcp.port = inet->dport;
	tuple.src.l3num = NFPROTO_IPV4;
	tuple.dst.protonum = sk->sk_protocol;
	if (sk->sk_protocol != 6 && sk->sk_protocol != 132)
		return -ENOPROTOOPT;
	// The caller's buffer must hold the full 16 bytes written below; there is no shortened answer.
	if (*len < 16)
		return -EINVAL;
	nf_ct_tuple_hash *h = nf_conntrack_find_get(sock_net(sk), &tuple);
	if (!h)
		return -ENOENT;
	nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
	// Laid out as a sockaddr_in: family at byte 0, port at 2, address at 4. The last 8 bytes stay
	// zero, so no stack contents reach user space. Port and address are copied as the tuple holds
	// them, with no byte swap.
	unsigned char sin[16] = {};
	u16 family = 2;
	memcpy(sin, &family, 2);
	memcpy(sin + 2, &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.u.tcp.port, 2);
	memcpy(sin + 4, &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.u3.ip, 4);
	// Drops the reference taken by the lookup. The answer is already in sin, so the connection
	// isn't needed for the copy, and both outcomes of the copy leave nothing held.
	nf_ct_put(ct);
	if (copy_to_user(user, sin, sizeof(sin)))
		return -EFAULT;
	return 0;
}

// The upper bound is exclusive, so the range covers just SO_ORIGINAL_DST.
static nf_sockopt_ops so_getorigdst = {
	.pf = NFPROTO_IPV4,
	.get_optmin = SO_ORIGINAL_DST,
	.get_optmax = SO_ORIGINAL_DST + 1,
	.get = getorigdst,
};

// Distinct defrag users keep fragments arriving at PRE_ROUTING from being joined with those sent
// locally.
#define IP_DEFRAG_CONNTRACK_IN 2
#define IP_DEFRAG_CONNTRACK_OUT 3

static unsigned int ipv4_conntrack_defrag(unsigned int hooknum, sk_buff *skb, const net_device *,
					  const net_device *, nf_okfn_t)
{
	if (!ip_is_fragment(ip_hdr(skb)))
		return NF_ACCEPT;
	// A fragment may wait in the reassembly queue, so it is first detached from its sending
	// socket.
	skb_orphan(skb);
	local_bh_disable();
	int err = ip_defrag(skb, hooknum == NF_INET_PRE_ROUTING ? IP_DEFRAG_CONNTRACK_IN : IP_DEFRAG_CONNTRACK_OUT);
	local_bh_enable();
	// On a nonzero result the fragment is queued or already freed and no longer belongs to the
	// hook's caller; NF_STOLEN says so.
	if (err)
		return NF_STOLEN;
	// Reassembly changes the total length and fragment fields, so the header checksum has to be
	// computed again.
	ip_send_check(ip_hdr(skb));
	return NF_ACCEPT;
}

static nf_hook_ops ipv4_defrag_ops[] = {
	{.hook = ipv4_conntrack_defrag, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING,
	 .priority = NF_IP_PRI_CONNTRACK_DEFRAG},
	{.hook = ipv4_conntrack_defrag, .pf = NFPROTO_IPV4, .hooknum = NF_INET_LOCAL_OUT,
	 .priority = NF_IP_PRI_CONNTRACK_DEFRAG},
};

static bool nf_defrag_on;

// Safe to call repeatedly: the flag is set only when registration succeeds, so a failed attempt
// can be retried.
int nf_defrag_init(void)
{
	if (nf_defrag_on)
		return 0;
	int ret = nf_register_hooks(ipv4_defrag_ops, sizeof(ipv4_defrag_ops) / sizeof(ipv4_defrag_ops[0]));
	nf_defrag_on = ret == 0;
	return ret;
}

void nf_defrag_fini(void)
{
	if (nf_defrag_on)
		nf_unregister_hooks(ipv4_defrag_ops, sizeof(ipv4_defrag_ops) / sizeof(ipv4_defrag_ops[0]));
	nf_defrag_on = false;
}

// Does nothing itself; the defrag hooks are registered by nf_defrag_init.
void nf_defrag_ipv4_enable(void) {}
EXPORT_SYMBOL(nf_defrag_ipv4_enable);

// Writes go through nf_conntrack_set_hashsize, while reads print nf_conntrack_htable_size
// directly.
static int param_set_hashsize(const char *val, param_entry *kp) { return nf_conntrack_set_hashsize(val, kp); }
module_param_call(hashsize, param_set_hashsize, param_get_uint, &nf_conntrack_htable_size, 0600);

static bool nf_conntrack_ipv4_on;

// Each step relies on the ones before it, and the packet hooks come last because packets may
// arrive as soon as they are registered. A second call after success returns 0 at once.
int nf_conntrack_l3proto_ipv4_init(void)
{
	if (nf_conntrack_ipv4_on)
		return 0;
	int ret = nf_conntrack_standalone_init();
	if (ret < 0)
		return ret;
	ret = nf_defrag_init();
	if (ret < 0)
		return ret;
	ret = nf_register_sockopt(&so_getorigdst);
	if (ret < 0) {
		printk("<3>Unable to register netfilter socket option\n");
		return ret;
	}
	ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_tcp4);
	if (ret < 0) {
		printk("nf_conntrack_ipv4: can't register tcp.\n");
		goto cleanup_sockopt;
	}
	ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_udp4);
	if (ret < 0) {
		printk("nf_conntrack_ipv4: can't register udp.\n");
		goto cleanup_tcp;
	}
	ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_icmp);
	if (ret < 0) {
		printk("nf_conntrack_ipv4: can't register icmp.\n");
		goto cleanup_udp;
	}
	ret = nf_conntrack_l3proto_register(&nf_conntrack_l3proto_ipv4);
	if (ret < 0) {
		printk("nf_conntrack_ipv4: can't register ipv4\n");
		goto cleanup_icmp;
	}
	ret = nf_register_hooks(ipv4_conntrack_ops, sizeof(ipv4_conntrack_ops) / sizeof(ipv4_conntrack_ops[0]));
	if (ret < 0) {
		printk("nf_conntrack_ipv4: can't register hooks.\n");
		goto cleanup_ipv4;
	}
	nf_conntrack_ipv4_on = true;
	return 0;
// The labels fall through, undoing steps in reverse. If icmp fails to register, the jump to
// cleanup_udp removes udp, then tcp, then the socket option. Defragmentation has its own flag and
// is not undone here.
cleanup_ipv4:
	nf_conntrack_l3proto_unregister(&nf_conntrack_l3proto_ipv4);
cleanup_icmp:
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_icmp);
cleanup_udp:
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
cleanup_tcp:
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_tcp4);
cleanup_sockopt:
	nf_unregister_sockopt(&so_getorigdst);
	return ret;
}
EXPORT_SYMBOL(nf_conntrack_l3proto_ipv4_init);

void nf_conntrack_l3proto_ipv4_fini(void)
{
	if (!nf_conntrack_ipv4_on)
		return;
	// The hooks go first, so that new packets stop entering the trackers before those are
	// unregistered.
	nf_unregister_hooks(ipv4_conntrack_ops, sizeof(ipv4_conntrack_ops) / sizeof(ipv4_conntrack_ops[0]));
	nf_conntrack_l3proto_unregister(&nf_conntrack_l3proto_ipv4);
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_icmp);
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_tcp4);
	nf_unregister_sockopt(&so_getorigdst);
	nf_conntrack_ipv4_on = false;
}

static int __init nf_conntrack_l3proto_ipv4_initcall(void) { return nf_conntrack_l3proto_ipv4_init(); }
device_initcall(nf_conntrack_l3proto_ipv4_initcall);

} // extern "C"
