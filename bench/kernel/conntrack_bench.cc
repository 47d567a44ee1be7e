// Connection tracking per packet: a UDP datagram of a flow that is
// already established (replied), looked up at PREROUTING and its timeout
// refreshed; and the same with the flow's destination translated, so that
// every packet is also rewritten. Each flow is made once per run in the
// initial namespace and killed at the end; the measured packet's header
// is put back after a rewrite.
#include "net/net_namespace.h"
#include "net/netfilter/nf_conntrack.h"
#include "net/netfilter/nf_nat.h"
#include "vorix/ip.h"
#include "vorix/ktest.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "net/ip.h"
#include "vorix/udp_abi.h"

static sk_buff *ct_bench_skb(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *ih = (iphdr *)skb_put(skb, sizeof(iphdr) + sizeof(udphdr) + 4);
	memset(ih, 0, sizeof(iphdr) + sizeof(udphdr) + 4);
	ih->version = 4;
	ih->ihl = 5;
	ih->ttl = 64;
	ih->protocol = 17;
	ih->tot_len = __builtin_bswap16(sizeof(iphdr) + sizeof(udphdr) + 4);
	ih->saddr = __builtin_bswap32(saddr);
	ih->daddr = __builtin_bswap32(daddr);
	ip_send_check(ih);
	auto *uh = (udphdr *)(ih + 1);
	uh->source = __builtin_bswap16(sport);
	uh->dest = __builtin_bswap16(dport);
	uh->len = __builtin_bswap16(sizeof(udphdr) + 4);
	// No checksum: the tracker's error check has nothing to verify.
	return skb;
}

static void ct_bench_drop_ref(sk_buff *skb)
{
	nf_conntrack_put(skb->nfct);
	skb->nfct = nullptr;
}

// One packet each way, confirmed: the flow is established. With `nat`
// its destination is moved to 10.98.0.2 port 7000.
static nf_conn *ct_bench_flow(u16 sport, bool nat)
{
	sk_buff *out = ct_bench_skb(0x0a620001u, 0x0a620009u, sport, 5000);
	if (!out)
		return nullptr;
	nf_conn *ct = nullptr;
	if (nf_conntrack_in(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING, out) == NF_ACCEPT && out->nfct) {
		ct = (nf_conn *)out->nfct;
		if (nat) {
			nf_nat_addr_range r = {};
			r.flags = IP_NAT_RANGE_MAP_IPS | IP_NAT_RANGE_PROTO_SPECIFIED;
			r.min_ip = r.max_ip = __builtin_bswap32(0x0a620002u);
			r.min = r.max = __builtin_bswap16(7000);
			nf_nat_setup_info(ct, &r, IP_NAT_MANIP_DST);
		}
		if (__nf_conntrack_confirm(out) != NF_ACCEPT)
			ct = nullptr;
	}
	if (ct)
		nf_conntrack_get(ct);
	kfree_skb(out);
	if (!ct)
		return nullptr;
	sk_buff *back = ct_bench_skb(nat ? 0x0a620002u : 0x0a620009u, 0x0a620001u, nat ? 7000 : 5000, sport);
	if (back) {
		(void)nf_conntrack_in(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING, back);
		kfree_skb(back);
	}
	return ct;
}

static void ct_bench_run(u16 sport, bool nat, unsigned long iterations)
{
	nf_conn *ct = ct_bench_flow(sport, nat);
	sk_buff *skb = ct_bench_skb(0x0a620001u, 0x0a620009u, sport, 5000);
	if (!ct || !skb || !(ct->status & CTS_SEEN_REPLY)) {
		kbench_fail("the flow was not established");
		if (ct) {
			nf_ct_kill(ct);
			nf_ct_put(ct);
		}
		kfree_skb(skb);
		return;
	}
	unsigned char saved[sizeof(iphdr) + sizeof(udphdr)];
	memcpy(saved, skb->data, sizeof(saved));
	for (unsigned long i = 0; i < iterations; i++) {
		unsigned int ctinfo;
		(void)nf_conntrack_in(&init_net, NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb);
		if (nat) {
			nf_conn *c = nf_ct_get(skb, &ctinfo);
			(void)nf_nat_packet(c, ctinfo, NF_INET_PRE_ROUTING, skb);
			memcpy(skb->data, saved, sizeof(saved));
		}
		ct_bench_drop_ref(skb);
	}
	kfree_skb(skb);
	nf_ct_kill(ct);
	nf_ct_put(ct);
}

KBENCH(nf_conntrack_established_packet, 20000) { ct_bench_run(41000, false, __iterations); }
KBENCH(nf_nat_translated_packet, 20000) { ct_bench_run(42000, true, __iterations); }
