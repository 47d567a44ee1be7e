// The address-translation core: choosing a unique tuple for a new
// binding, rewriting each packet to match its connection's tuples, and
// translating ICMP errors that quote a translated packet.
#include "net/netfilter/nf_nat.h"
#include "net/netfilter/nf_conntrack_expect.h"
#include "net/netfilter/nf_conntrack_extend.h"
#include "net/net_namespace.h"
#include "asm/checksum.h"
#include "vorix/bug.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/jhash.h"
#include "vorix/module.h"
#include "vorix/printk.h"
#include "vorix/rcupdate.h"
#include "vorix/slab.h"
#include "vorix/string.h"
#include "vorix/vmalloc.h"

extern "C" {

DEFINE_SPINLOCK(nf_nat_lock);
EXPORT_SYMBOL(nf_nat_lock);

static const nf_nat_proto_ops *nf_nat_protos[256];

struct nat_net {
	nf_conn_nat **bysource;
	unsigned int htable_size;
	xt_table *nat_table;
};
static int nat_net_id;
static nat_net *nat_pernet(const net *net) { return (nat_net *)net_generic_ptr(net, nat_net_id); }
xt_table **nf_nat_table_slot(const net *net) { return &nat_pernet(net)->nat_table; }

// Incremental checksum update for a changed 32-bit word (RFC 1624).
static void nf_nat_csum_replace4(u16 *sum, u32 from, u32 to)
{
	u32 diff[] = {~from, to};
	*sum = csum_fold(csum_partial(diff, sizeof(diff), ~(u32)*sum));
}

static u32 jhash_3(u32 a, u32 b, u32 c, u32 initval)
{
	a += JHASH_GOLDEN_RATIO;
	b += JHASH_GOLDEN_RATIO;
	c += initval;
	__jhash_mix(a, b, c);
	return c;
}

static const nf_nat_proto_ops *__nf_nat_proto_find(u8 protonum)
{
	const nf_nat_proto_ops *p = __atomic_load_n(&nf_nat_protos[protonum], __ATOMIC_ACQUIRE);
	return p ? p : &nf_nat_unknown_protocol;
}

const nf_nat_proto_ops *nf_nat_proto_find_get(u8 protonum)
{
	rcu_read_lock();
	const nf_nat_proto_ops *p = __nf_nat_proto_find(protonum);
	if (!try_module_get(p->me))
		p = &nf_nat_unknown_protocol;
	rcu_read_unlock();
	return p;
}
EXPORT_SYMBOL(nf_nat_proto_find_get);

void nf_nat_proto_put(const nf_nat_proto_ops *p) { module_put(p->me); }
EXPORT_SYMBOL(nf_nat_proto_put);

int nf_nat_protocol_register(const nf_nat_proto_ops *proto)
{
	int ret = 0;
	spin_lock_bh(&nf_nat_lock);
	if (nf_nat_protos[proto->protonum] != &nf_nat_unknown_protocol)
		ret = -EBUSY;
	else
		__atomic_store_n(&nf_nat_protos[proto->protonum], proto, __ATOMIC_RELEASE);
	spin_unlock_bh(&nf_nat_lock);
	return ret;
}
EXPORT_SYMBOL(nf_nat_protocol_register);

void nf_nat_protocol_unregister(const nf_nat_proto_ops *proto)
{
	spin_lock_bh(&nf_nat_lock);
	__atomic_store_n(&nf_nat_protos[proto->protonum], &nf_nat_unknown_protocol, __ATOMIC_RELEASE);
	spin_unlock_bh(&nf_nat_lock);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_nat_protocol_unregister);

// The by-source bucket: no seed, so one host keeps one mapping.
static unsigned int hash_by_src(const net *net, const nf_ct_tuple *tuple)
{
	u32 h = jhash_3(tuple->src.u3.ip, (u32)tuple->src.u.all, tuple->dst.protonum, 0);
	return (unsigned int)(((u64)h * nat_pernet(net)->htable_size) >> 32);
}

int nf_nat_used_tuple(const nf_ct_tuple *tuple, const nf_conn *ignored_conntrack)
{
	// Another connection whose reply looks like our inverse would clash.
	nf_ct_tuple reply;
	nf_ct_invert_tuplepr(&reply, tuple);
	return nf_conntrack_tuple_taken(&reply, ignored_conntrack);
}
EXPORT_SYMBOL(nf_nat_used_tuple);

static bool in_range(const nf_ct_tuple *tuple, const nf_nat_addr_range *range)
{
	const nf_nat_proto_ops *proto = __nf_nat_proto_find(tuple->dst.protonum);
	if ((range->flags & IP_NAT_RANGE_MAP_IPS) &&
	    (ntohl(tuple->src.u3.ip) < ntohl(range->min_ip) || ntohl(tuple->src.u3.ip) > ntohl(range->max_ip)))
		return false;
	if (!(range->flags & IP_NAT_RANGE_PROTO_SPECIFIED))
		return true;
	nf_conntrack_man_proto min, max;
	min.all = range->min;
	max.all = range->max;
	return proto->in_range(tuple, IP_NAT_MANIP_SRC, &min, &max);
}

static bool same_src(const nf_conn *ct, const nf_ct_tuple *tuple)
{
	const nf_ct_tuple *t = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	return t->dst.protonum == tuple->dst.protonum && t->src.u3.ip == tuple->src.u3.ip &&
	       t->src.u.all == tuple->src.u.all;
}

static bool find_appropriate_src(const net *net, const nf_ct_tuple *tuple, nf_ct_tuple *result,
				 const nf_nat_addr_range *range)
{
	nat_net *nn = nat_pernet(net);
	unsigned int h = hash_by_src(net, tuple);
	// Under the lock: an entry's NAT data is freed with it, not after a
	// grace period.
	spin_lock_bh(&nf_nat_lock);
	for (nf_conn_nat *nat = nn->bysource[h]; nat; nat = nat->bysource_next) {
		const nf_conn *ct = nat->ct;
		if (!ct || !same_src(ct, tuple))
			continue;
		// The same source mapped before: keep its address and value.
		nf_ct_invert_tuplepr(result, &ct->tuplehash[IP_CT_DIR_REPLY].tuple);
		result->dst = tuple->dst;
		if (in_range(result, range)) {
			spin_unlock_bh(&nf_nat_lock);
			return true;
		}
	}
	spin_unlock_bh(&nf_nat_lock);
	return false;
}

// Picks an address of the range by a hash of the client, so one client
// keeps one address.
static void find_best_ips_proto(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type maniptype)
{
	if (!(range->flags & IP_NAT_RANGE_MAP_IPS))
		return;
	__be32 *var_ipp = maniptype == IP_NAT_MANIP_SRC ? &tuple->src.u3.ip : &tuple->dst.u3.ip;
	if (range->min_ip == range->max_ip) {
		*var_ipp = range->min_ip;
		return;
	}
	u32 minip = ntohl(range->min_ip);
	u32 maxip = ntohl(range->max_ip);
	u32 j = jhash_3(tuple->src.u3.ip, range->flags & IP_NAT_RANGE_PERSISTENT ? 0 : tuple->dst.u3.ip, 0, 0);
	*var_ipp = htonl(minip + (u32)(((u64)j * (maxip - minip + 1)) >> 32));
}

static void get_unique_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *orig_tuple, const nf_nat_addr_range *range,
			     nf_conn *ct, nf_nat_manip_type maniptype)
{
	const net *net = nf_ct_net(ct);
	if (maniptype == IP_NAT_MANIP_SRC && !(range->flags & IP_NAT_RANGE_PROTO_RANDOM)) {
		if (find_appropriate_src(net, orig_tuple, tuple, range) && !nf_nat_used_tuple(tuple, ct))
			return;
	}
	*tuple = *orig_tuple;
	find_best_ips_proto(tuple, range, maniptype);
	rcu_read_lock();
	const nf_nat_proto_ops *proto = __nf_nat_proto_find(orig_tuple->dst.protonum);
	if (!(range->flags & IP_NAT_RANGE_PROTO_RANDOM)) {
		nf_conntrack_man_proto min, max;
		min.all = range->min;
		max.all = range->max;
		if ((!(range->flags & IP_NAT_RANGE_PROTO_SPECIFIED) || proto->in_range(tuple, maniptype, &min, &max)) &&
		    !nf_nat_used_tuple(tuple, ct))
			goto out;
	}
	// A handler that finds nothing free leaves a clash for confirmation.
	proto->unique_tuple(tuple, range, maniptype, ct);
out:
	rcu_read_unlock();
}

nf_conn_nat *nfct_nat(const nf_conn *ct) { return (nf_conn_nat *)__nf_ct_ext_find(ct, NF_CT_EXT_NAT); }
EXPORT_SYMBOL(nfct_nat);

nf_conn_nat *nf_ct_nat_ext_add(nf_conn *ct)
{
	nf_conn_nat *nat = nfct_nat(ct);
	if (nat)
		return nat;
	if (nf_ct_is_confirmed(ct))
		return nullptr;
	return (nf_conn_nat *)__nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_ATOMIC);
}

unsigned int nf_nat_setup_info(nf_conn *ct, const nf_nat_addr_range *range, nf_nat_manip_type maniptype)
{
	nf_conn_nat *nat = nf_ct_nat_ext_add(ct);
	if (!nat)
		return NF_ACCEPT;
	BUG_ON(nf_nat_initialized(ct, maniptype));
	bool first = !(ct->status & CTS_NAT_DONE_MASK);
	nf_ct_tuple curr_tuple, new_tuple;
	// What the original direction looks like after earlier manipulations.
	nf_ct_invert_tuplepr(&curr_tuple, &ct->tuplehash[IP_CT_DIR_REPLY].tuple);
	get_unique_tuple(&new_tuple, &curr_tuple, range, ct, maniptype);
	if (!nf_ct_tuple_equal(&new_tuple, &curr_tuple)) {
		nf_ct_tuple reply;
		nf_ct_invert_tuplepr(&reply, &new_tuple);
		nf_conntrack_alter_reply(ct, &reply);
		nf_ct_set_bit(ct, maniptype == IP_NAT_MANIP_SRC ? CTS_SRC_NAT_BIT : CTS_DST_NAT_BIT);
	}
	if (first) {
		nat_net *nn = nat_pernet(nf_ct_net(ct));
		unsigned int h = hash_by_src(nf_ct_net(ct), &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple);
		spin_lock_bh(&nf_nat_lock);
		nat->ct = ct;
		nat->bysource_next = nn->bysource[h];
		nat->bysource_pprev = &nn->bysource[h];
		if (nat->bysource_next)
			nat->bysource_next->bysource_pprev = &nat->bysource_next;
		__atomic_store_n(&nn->bysource[h], nat, __ATOMIC_RELEASE);
		spin_unlock_bh(&nf_nat_lock);
	}
	nf_ct_set_bit(ct, maniptype == IP_NAT_MANIP_SRC ? CTS_SRC_NAT_DONE_BIT : CTS_DST_NAT_DONE_BIT);
	return NF_ACCEPT;
}
EXPORT_SYMBOL(nf_nat_setup_info);

bool manip_pkt(u16 proto, sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *target,
	       nf_nat_manip_type maniptype)
{
	if (!skb_make_writable(skb, iphdroff + sizeof(iphdr)))
		return false;
	const nf_nat_proto_ops *p = __nf_nat_proto_find((u8)proto);
	if (!p->manip_pkt(skb, iphdroff, target, maniptype))
		return false;
	auto *iph = (iphdr *)(skb->data + iphdroff);
	if (maniptype == IP_NAT_MANIP_SRC) {
		nf_nat_csum_replace4(&iph->check, iph->saddr, target->src.u3.ip);
		iph->saddr = target->src.u3.ip;
	} else {
		nf_nat_csum_replace4(&iph->check, iph->daddr, target->dst.u3.ip);
		iph->daddr = target->dst.u3.ip;
	}
	return true;
}
EXPORT_SYMBOL(manip_pkt);

unsigned int nf_nat_packet(nf_conn *ct, unsigned int ctinfo, unsigned int hooknum, sk_buff *skb)
{
	unsigned int dir = CTINFO2DIR(ctinfo);
	nf_nat_manip_type mtype = HOOK2MANIP(hooknum);
	unsigned long statusbit = mtype == IP_NAT_MANIP_SRC ? CTS_SRC_NAT : CTS_DST_NAT;
	// A reply's destination is what the original's source was.
	if (dir == IP_CT_DIR_REPLY)
		statusbit ^= CTS_NAT_MASK;
	if (ct->status & statusbit) {
		nf_ct_tuple target;
		nf_ct_invert_tuplepr(&target, &ct->tuplehash[!dir].tuple);
		if (!manip_pkt(target.dst.protonum, skb, 0, &target, mtype))
			return NF_DROP;
	}
	return NF_ACCEPT;
}
EXPORT_SYMBOL(nf_nat_packet);

u16 nf_ip_checksum(sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);

int nf_nat_icmp_reply_translation(nf_conn *ct, unsigned int ctinfo, unsigned int hooknum, sk_buff *skb)
{
	struct icmp_head {
		u8 type, code;
		u16 checksum;
		u32 rest;
	};
	unsigned int hdrlen = ip_hdrlen(skb);
	if (!skb_make_writable(skb, hdrlen + 8 + sizeof(iphdr)))
		return 0;
	auto *icmph = (icmp_head *)(skb->data + hdrlen);
	if (nf_ip_checksum(skb, hooknum, hdrlen, 0))
		return 0;
	nf_nat_manip_type manip = HOOK2MANIP(hooknum);
	// A redirect about a translated connection would mislead the sender.
	if (icmph->type == 5) {
		if ((ct->status & CTS_NAT_DONE_MASK) != CTS_NAT_DONE_MASK)
			return 0;
		if (ct->status & CTS_NAT_MASK)
			return 0;
	}
	nf_ct_tuple inner;
	unsigned int inner_off = hdrlen + 8;
	const iphdr *qh = (const iphdr *)(skb->data + inner_off);
	const nf_ct_l4proto_ops *l4 = __nf_ct_l4proto_find(NFPROTO_IPV4, qh->protocol);
	if (!nf_ct_get_tuple(skb, inner_off, inner_off + qh->ihl * 4u, NFPROTO_IPV4, qh->protocol, &inner,
			     &nf_conntrack_l3proto_ipv4, l4))
		return 0;
	unsigned int dir = CTINFO2DIR(ctinfo);
	// The quoted packet went the other way: make it look as it was before
	// translation, with the opposite kind (a locally made error may not
	// pass every hook).
	if (!manip_pkt(inner.dst.protonum, skb, inner_off, &ct->tuplehash[!dir].tuple, (nf_nat_manip_type)!manip))
		return 0;
	nf_ct_tuple target;
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		icmph = (icmp_head *)(skb->data + hdrlen);
		icmph->checksum = 0;
		icmph->checksum = csum_fold(csum_partial(icmph, (int)(skb->len - hdrlen), 0));
	}
	nf_ct_invert_tuplepr(&target, &ct->tuplehash[!dir].tuple);
	unsigned long statusbit = manip == IP_NAT_MANIP_SRC ? CTS_SRC_NAT : CTS_DST_NAT;
	if (dir == IP_CT_DIR_REPLY)
		statusbit ^= CTS_NAT_MASK;
	if (ct->status & statusbit) {
		// The outer header's addresses only: the identifier stays.
		target.dst.protonum = 0;
		if (!manip_pkt(0, skb, 0, &target, manip))
			return 0;
	}
	return 1;
}
EXPORT_SYMBOL(nf_nat_icmp_reply_translation);

// The expect function for helpers: the expected connection's source is
// its master's other end, its destination the address and value the
// helper saved.
void nf_nat_follow_master(nf_conn *ct, nf_conntrack_expect *exp)
{
	BUG_ON(ct->status & CTS_NAT_DONE_MASK);
	const nf_ct_tuple *t = &ct->master->tuplehash[!exp->dir].tuple;
	nf_nat_addr_range range = {};
	range.flags = IP_NAT_RANGE_MAP_IPS;
	range.min_ip = range.max_ip = t->dst.u3.ip;
	nf_nat_setup_info(ct, &range, IP_NAT_MANIP_SRC);
	range.flags = IP_NAT_RANGE_MAP_IPS | IP_NAT_RANGE_PROTO_SPECIFIED;
	range.min_ip = range.max_ip = t->src.u3.ip;
	range.min = range.max = exp->saved_proto.all;
	nf_nat_setup_info(ct, &range, IP_NAT_MANIP_DST);
}
EXPORT_SYMBOL(nf_nat_follow_master);

int nfnetlink_parse_nat_setup(nf_conn *, nf_nat_manip_type, const void *) { return -EOPNOTSUPP; }
int (*nfnetlink_parse_nat_setup_hook)(nf_conn *ct, nf_nat_manip_type manip, const void *attr);
EXPORT_SYMBOL(nfnetlink_parse_nat_setup_hook);

static void nf_nat_cleanup_conntrack(nf_conn *ct)
{
	nf_conn_nat *nat = nfct_nat(ct);
	if (!nat || !nat->ct)
		return;
	spin_lock_bh(&nf_nat_lock);
	*nat->bysource_pprev = nat->bysource_next;
	if (nat->bysource_next)
		nat->bysource_next->bysource_pprev = nat->bysource_pprev;
	nat->ct = nullptr;
	spin_unlock_bh(&nf_nat_lock);
}

static void nf_nat_move_storage(void *new_data, void *old_data)
{
	auto *new_nat = (nf_conn_nat *)new_data;
	auto *old_nat = (nf_conn_nat *)old_data;
	nf_conn *ct = old_nat->ct;
	if (!ct || !(ct->status & CTS_NAT_DONE_MASK))
		return;
	spin_lock_bh(&nf_nat_lock);
	*new_nat = *old_nat;
	*new_nat->bysource_pprev = new_nat;
	if (new_nat->bysource_next)
		new_nat->bysource_next->bysource_pprev = &new_nat->bysource_next;
	new_nat->ct = ct;
	spin_unlock_bh(&nf_nat_lock);
}

static nf_ct_ext_type_def nat_extend = {
	.destroy = nf_nat_cleanup_conntrack,
	.move = nf_nat_move_storage,
	.id = NF_CT_EXT_NAT,
	.flags = NF_CT_EXT_F_PREALLOC,
	.len = sizeof(nf_conn_nat),
	.align = __alignof__(nf_conn_nat),
};

static int clean_nat(nf_conn *ct, void *)
{
	nf_conn_nat *nat = nfct_nat(ct);
	if (!nat)
		return 0;
	nf_nat_cleanup_conntrack(ct);
	memset(nat, 0, sizeof(*nat));
	__atomic_fetch_and(&ct->status, ~(CTS_NAT_MASK | CTS_NAT_DONE_MASK | CTS_SEQ_ADJUST), __ATOMIC_SEQ_CST);
	return 0;
}

static int nf_nat_net_init(net *net)
{
	nat_net *nn = nat_pernet(net);
	nn->htable_size = (nf_ct_pernet(net)->htable_size + 511) / 512 * 512;
	nn->bysource = (nf_conn_nat **)vmalloc(nn->htable_size * sizeof(void *));
	if (!nn->bysource)
		return -ENOMEM;
	memset(nn->bysource, 0, nn->htable_size * sizeof(void *));
	return 0;
}

static void nf_nat_net_exit(net *net)
{
	nat_net *nn = nat_pernet(net);
	nf_ct_iterate_cleanup(net, clean_nat, nullptr);
	synchronize_rcu();
	vfree(nn->bysource);
}

static pernet_operations nf_nat_net_ops = {
	.init = nf_nat_net_init,
	.exit = nf_nat_net_exit,
	.id = &nat_net_id,
	.size = sizeof(nat_net),
};

static bool nf_nat_started;

int nf_nat_init(void)
{
	if (nf_nat_started)
		return 0;
	int ret = nf_conntrack_l3proto_ipv4_init();
	if (ret < 0)
		return ret;
	ret = nf_ct_extend_register(&nat_extend);
	if (ret < 0) {
		printk("<3>nf_nat_core: Unable to register extension\n");
		return ret;
	}
	ret = register_pernet_subsys(&nf_nat_net_ops);
	if (ret < 0) {
		nf_ct_extend_unregister(&nat_extend);
		return ret;
	}
	spin_lock_bh(&nf_nat_lock);
	for (int i = 0; i < 256; i++)
		nf_nat_protos[i] = &nf_nat_unknown_protocol;
	nf_nat_protos[6] = &nf_nat_protocol_tcp;
	nf_nat_protos[17] = &nf_nat_protocol_udp;
	nf_nat_protos[1] = &nf_nat_protocol_icmp;
	spin_unlock_bh(&nf_nat_lock);
	nf_ct_set_bit(&nf_conntrack_untracked, CTS_SRC_NAT_DONE_BIT);
	nf_ct_set_bit(&nf_conntrack_untracked, CTS_DST_NAT_DONE_BIT);
	BUG_ON(nf_nat_seq_adjust_hook != nullptr);
	__atomic_store_n(&nf_nat_seq_adjust_hook, &nf_nat_seq_adjust, __ATOMIC_RELEASE);
	BUG_ON(nfnetlink_parse_nat_setup_hook != nullptr);
	__atomic_store_n(&nfnetlink_parse_nat_setup_hook, &nfnetlink_parse_nat_setup, __ATOMIC_RELEASE);
	BUG_ON(nf_ct_nat_offset != nullptr);
	__atomic_store_n(&nf_ct_nat_offset, &nf_nat_get_offset, __ATOMIC_RELEASE);
	nf_nat_started = true;
	return 0;
}
EXPORT_SYMBOL(nf_nat_init);

} // extern "C"
