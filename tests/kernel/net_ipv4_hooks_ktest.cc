// IPv4's ways into netfilter outside the IP hooks: ARP frames pass the ARP
// family's IN and OUT hooks (a drop there stops them), and an ICMP error
// being built carries the connection of the datagram it quotes, while a
// reply that is no error does not; boot-time configuration leaves frames it
// shares with the IP layer as they were; a packet netfilter routed again
// does not pass POSTROUTING a second time, and a fragment holds its own
// references to its datagram's connection, and its transport checksum
// settled; pieces split at eights and keep only the copied options; a
// namespace going away takes
// the connections on its dying list with it.
#include "ktest_net.h"
#include "net/arp.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/ipconfig.h"
#include "net/route.h"
#include "net/net_namespace.h"
#include "net/netfilter/nf_conntrack.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/etherdevice.h"
#include "vorix/icmp.h"
#include "vorix/ktest.h"
#include "vorix/mutex.h"
#include "vorix/netdevice.h"
#include "vorix/netfilter.h"
#include "vorix/rtnetlink.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/timer.h"

namespace {

struct hk_state {
	int seen[2];	  // hook calls, by ARP hook number
	unsigned verdict; // what the hooks answer
	int sent;	  // frames the driver got
	u16 last_op;	  // ARP operation of the last frame a hook saw
};
hk_state hk;
net_device *hk_dev;

unsigned int hk_hook(unsigned int hooknum, sk_buff *skb, const net_device *in, const net_device *out, nf_okfn_t)
{
	// Frames of other devices go on untouched.
	if ((hooknum == NF_ARP_IN ? in : out) != hk_dev)
		return NF_ACCEPT;
	if (hooknum < 2)
		hk.seen[hooknum]++;
	const u8 *arp = skb_network_header(skb);
	hk.last_op = (u16)(arp[6] << 8 | arp[7]);
	return hk.verdict;
}

nf_hook_ops hk_ops[2] = {
	{.list = {}, .hook = hk_hook, .owner = nullptr, .pf = NFPROTO_ARP, .hooknum = NF_ARP_IN, .priority = 0},
	{.list = {}, .hook = hk_hook, .owner = nullptr, .pf = NFPROTO_ARP, .hooknum = NF_ARP_OUT, .priority = 0},
};

int hk_xmit(sk_buff *skb, net_device *)
{
	hk.sent++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

const net_device_ops hk_netdev_ops = {.ndo_start_xmit = hk_xmit};

void hk_setup(net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &hk_netdev_ops;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 0;
}

net_device *hk_device(void)
{
	net_device *dev = alloc_netdev(0, "karp%d", hk_setup);
	if (!dev)
		return nullptr;
	const unsigned char addr[6] = {0x02, 0, 0, 0, 0x4a, 0x01};
	memcpy(dev->dev_addr, addr, 6);
	if (register_netdev(dev)) {
		free_netdev(dev);
		return nullptr;
	}
	rtnl_lock();
	int err = dev_open(dev);
	rtnl_unlock();
	if (err) {
		unregister_netdev(dev);
		return nullptr;
	}
	return dev;
}

// A request from another host for 10.9.0.1, as the driver hands it up.
sk_buff *hk_request(net_device *dev)
{
	sk_buff *skb = alloc_skb(64 + ETH_HLEN + 28, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, ETH_HLEN + 28);
	const u8 frame[ETH_HLEN + 28] = {
		0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x4a, 0x02, 0x08, 0x06, // Ethernet
		0, 1, 0x08, 0, 6, 4, 0, 1,						 // Ethernet/IPv4 request
		0x02, 0, 0, 0, 0x4a, 0x02, 10, 9, 0, 2,				 // sender
		0, 0, 0, 0, 0, 0, 10, 9, 0, 1,						 // target
	};
	memcpy(p, frame, sizeof(frame));
	skb->dev = dev;
	skb->protocol = eth_type_trans(skb, dev);
	skb_reset_network_header(skb);
	return skb;
}

struct hk_attach_seen {
	sk_buff *nskb, *skb;
	int calls;
} hk_att;

void hk_attach(sk_buff *nskb, sk_buff *skb)
{
	hk_att.nskb = nskb;
	hk_att.skb = skb;
	hk_att.calls++;
}

} // namespace

KTEST(ipv4_arp_frames_pass_the_arp_hooks)
{
	memset(&hk, 0, sizeof(hk));
	net_device *dev = hk_device();
	KEXPECT(dev);
	if (!dev)
		return;
	hk_dev = dev;
	KEXPECT(nf_register_hooks(hk_ops, 2) == 0);
	const struct {
		unsigned verdict;
		int sent;
	} rows[] = {{NF_ACCEPT, 1}, {NF_DROP, 0}};
	for (const auto &r : rows) {
		hk.seen[NF_ARP_IN] = hk.seen[NF_ARP_OUT] = hk.sent = 0;
		hk.verdict = r.verdict;
		arp_send(ARPOP_REQUEST, ETH_P_ARP, htonl(0x0a090002), dev, htonl(0x0a090001), nullptr, dev->dev_addr,
			 nullptr);
		KEXPECT(hk.seen[NF_ARP_OUT] == 1);
		KEXPECT(hk.last_op == ARPOP_REQUEST);
		KEXPECT(hk.sent == r.sent);
		sk_buff *skb = hk_request(dev);
		KEXPECT(skb);
		if (skb)
			(void)arp_rcv(skb, dev, nullptr, dev);
		KEXPECT(hk.seen[NF_ARP_IN] == 1);
		KEXPECT(hk.last_op == ARPOP_REQUEST);
	}
	// A frame whose hardware length is not the device's never reaches them.
	hk.seen[NF_ARP_IN] = 0;
	hk.verdict = NF_ACCEPT;
	sk_buff *bad = hk_request(dev);
	if (bad) {
		bad->data[4] = 8;
		(void)arp_rcv(bad, dev, nullptr, dev);
	}
	KEXPECT(hk.seen[NF_ARP_IN] == 0);
	nf_unregister_hooks(hk_ops, 2);
	unregister_netdev(dev);
}

KTEST(ipv4_icmp_errors_carry_the_quoted_connection)
{
	nf_conntrack fake_ct;
	atomic_set(&fake_ct.use, 1);
	u8 quoted[28] = {0x45};
	sk_buff *in = alloc_skb(64, GFP_KERNEL);
	sk_buff *out = alloc_skb(64, GFP_KERNEL);
	KEXPECT(in && out);
	if (!in || !out) {
		kfree_skb(in);
		kfree_skb(out);
		return;
	}
	memcpy(skb_put(in, sizeof(quoted)), quoted, sizeof(quoted));
	in->nfct = &fake_ct;
	void (*saved)(sk_buff *, sk_buff *) = __atomic_exchange_n(&ip_ct_attach, &hk_attach, __ATOMIC_ACQ_REL);
	const struct {
		u8 type;
		int calls;
	} rows[] = {
		{ICMP_DEST_UNREACH, 1}, {ICMP_TIME_EXCEEDED, 1}, {ICMP_PARAMETERPROB, 1},
		{ICMP_ECHOREPLY, 0},	{ICMP_TIMESTAMPREPLY, 0},
	};
	for (const auto &r : rows) {
		memset(&hk_att, 0, sizeof(hk_att));
		icmp_bxm param;
		memset(&param, 0, sizeof(param));
		param.skb = in;
		param.data.icmph.type = r.type;
		u8 to[28];
		out->csum = 0;
		KEXPECT(icmp_glue_bits(&param, (char *)to, 0, (int)sizeof(to), 0, out) == 0);
		KEXPECT(hk_att.calls == r.calls);
		if (r.calls)
			KEXPECT(hk_att.nskb == out && hk_att.skb == in);
		KEXPECT(!memcmp(to, quoted, sizeof(quoted)));
	}
	__atomic_store_n(&ip_ct_attach, saved, __ATOMIC_RELEASE);
	in->nfct = nullptr;
	kfree_skb(in);
	kfree_skb(out);
}

// Boot-time configuration shares its frames with the IP layer: a paged
// frame still held by another reader comes out untouched.
// Unreachable for a type of service is as passing as plain unreachable: a
// socket learns of it only with IP_RECVERR, a connect keeps trying.
KTEST(ipv4_unreachable_codes_convert_as_sockets_expect)
{
	constexpr int EHOSTDOWN = 112, ENONET = 64;
	static const struct {
		int err;
		bool hard;
	} want[16] = {{ENETUNREACH, false}, {EHOSTUNREACH, false}, {ENOPROTOOPT, true},	 {ECONNREFUSED, true},
		      {EMSGSIZE, false},    {EOPNOTSUPP, false},   {ENETUNREACH, true},	 {EHOSTDOWN, true},
		      {ENONET, true},	    {ENETUNREACH, true},   {EHOSTUNREACH, true}, {ENETUNREACH, false},
		      {EHOSTUNREACH, false}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true}, {EHOSTUNREACH, true}};
	for (int code = 0; code < 16; code++)
		KEXPECT(icmp_err_convert[code].errno_ == want[code].err && icmp_err_convert[code].fatal == want[code].hard);
}

KTEST(ipv4_autoconfig_leaves_a_shared_frame_alone)
{
	net_device *lo = init_net.loopback_dev;
	const struct {
		int (*recv)(sk_buff *, net_device *, packet_type *, net_device *);
		const char *name;
	} rows[] = {{ic_bootp_recv, "bootp"}, {ic_rarp_recv, "rarp"}};
	for (const auto &r : rows) {
		sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		page *pg = __netdev_alloc_page(lo, GFP_KERNEL);
		KEXPECT(skb && pg);
		if (!skb || !pg) {
			kfree_skb(skb);
			if (pg)
				__free_pages(pg, 0);
			continue;
		}
		memset(skb_put(skb, 28), 0, 28);
		skb_add_rx_frag(skb, 0, pg, 0, 300);
		skb->dev = lo;
		skb->pkt_type = PACKET_HOST;
		skb_get(skb); // the other reader
		(void)r.recv(skb, lo, nullptr, lo);
		KEXPECT(atomic_read(&skb->users) == 1);
		KEXPECT(skb_is_nonlinear(skb) && skb->len == 328 && skb_headlen(skb) == 28);
		kfree_skb(skb);
	}
}

namespace {

constexpr u32 rr_mark = 0x52525252;
int rr_seen;

unsigned int rr_hook(unsigned int, sk_buff *skb, const net_device *, const net_device *, nf_okfn_t)
{
	if (skb->mark != rr_mark)
		return NF_ACCEPT;
	rr_seen++;
	return NF_DROP;
}

nf_hook_ops rr_ops = {.list = {}, .hook = rr_hook, .owner = nullptr, .pf = NFPROTO_IPV4,
		      .hooknum = NF_INET_POST_ROUTING, .priority = 0};

// A header-only datagram of an unused protocol from and to 127.0.0.1,
// carrying the route the caller looked up.
sk_buff *rr_packet(rtable *rt, u8 flags)
{
	sk_buff *skb = alloc_skb(128 + 28, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 128);
	skb_put(skb, 28);
	skb_reset_network_header(skb);
	memset(skb->data, 0, 28);
	iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(28);
	iph->ttl = 64;
	iph->protocol = 253;
	iph->saddr = iph->daddr = htonl(0x7f000001);
	ip_send_check(iph);
	dst_hold(&rt->dst);
	skb_dst_set(skb, &rt->dst);
	skb->mark = rr_mark;
	memset(IPCB(skb), 0, sizeof(inet_skb_parm));
	IPCB(skb)->flags = flags;
	return skb;
}

} // namespace

// A packet that netfilter routed again has passed POSTROUTING already:
// both output functions skip the hook for it, and run it for any other.
KTEST(ipv4_rerouted_packets_skip_postrouting)
{
	if (!ktest_loopback_up(__t))
		return;
	flowi fl{};
	fl.fl4_dst = htonl(0x7f000001);
	rtable *rt = nullptr;
	KEXPECT(ip_route_output_key(&init_net, &rt, &fl) == 0);
	if (!rt)
		return;
	KEXPECT(nf_register_hook(&rr_ops) == 0);
	int (*const outputs[])(sk_buff *) = {ip_output, ip_mc_output};
	const struct {
		u8 flags;
		int seen;
	} rows[] = {{0, 1}, {IPSKB_REROUTED, 0}};
	for (auto out : outputs) {
		for (const auto &r : rows) {
			rr_seen = 0;
			sk_buff *skb = rr_packet(rt, r.flags);
			KEXPECT(skb);
			if (!skb)
				continue;
			(void)out(skb);
			KEXPECT(rr_seen == r.seen);
		}
	}
	nf_unregister_hook(&rr_ops);
	ip_rt_put(rt);
}

// A fragment copies its datagram's connection references: it takes a
// reference of its own to each and gives up the ones it held before.
KTEST(ipv4_fragment_metadata_holds_its_own_connection_references)
{
	nf_conntrack ct_old, ct_new;
	atomic_set(&ct_old.use, 2);
	atomic_set(&ct_new.use, 2);
	sk_buff *from = alloc_skb(64, GFP_KERNEL);
	sk_buff *to = alloc_skb(64, GFP_KERNEL);
	sk_buff *reasm = alloc_skb(64, GFP_KERNEL);
	sk_buff *old_reasm = alloc_skb(64, GFP_KERNEL);
	KEXPECT(from && to && reasm && old_reasm);
	if (!from || !to || !reasm || !old_reasm) {
		sk_buff *all[] = {from, to, reasm, old_reasm};
		for (sk_buff *s : all)
			kfree_skb(s);
		return;
	}
	from->nfct = &ct_new;
	from->nfct_reasm = reasm;
	to->nfct = &ct_old;
	to->nfct_reasm = skb_get(old_reasm);
	ip_copy_metadata(to, from);
	KEXPECT(to->nfct == &ct_new && to->nfct_reasm == reasm);
	KEXPECT(atomic_read(&ct_new.use) == 3);
	KEXPECT(atomic_read(&ct_old.use) == 1);
	KEXPECT(atomic_read(&reasm->users) == 2);
	KEXPECT(atomic_read(&old_reasm->users) == 1);
	// Leave the counts as a correct copy would have made them, so that the
	// frees below stay sound whatever the copy did.
	int extra_reasm = 2 - atomic_read(&reasm->users);
	for (; extra_reasm > 0; extra_reasm--)
		skb_get(reasm);
	if (atomic_read(&old_reasm->users) == 2)
		kfree_skb(old_reasm);
	from->nfct = to->nfct = nullptr;
	kfree_skb(to);
	kfree_skb(from);
	kfree_skb(old_reasm);
}

namespace {
int fc_pieces;
u16 fc_first_check;
int fc_collect(sk_buff *skb)
{
	if (fc_pieces++ == 0)
		memcpy(&fc_first_check, skb_transport_header(skb) + 6, 2);
	kfree_skb(skb);
	return 0;
}
} // namespace

// A datagram whose transport checksum was left for the device to fill in
// is cut into copies no device fills in: the sum must be settled first.
KTEST(ipv4_fragments_carry_a_settled_transport_checksum)
{
	if (!ktest_loopback_up(__t))
		return;
	flowi fl{};
	fl.fl4_dst = htonl(0x7f000001);
	rtable *rt = nullptr;
	KEXPECT(ip_route_output_key(&init_net, &rt, &fl) == 0);
	if (!rt)
		return;
	const unsigned data = dst_mtu(&rt->dst) + 1000;
	sk_buff *skb = alloc_skb(128 + 28 + data, GFP_KERNEL);
	KEXPECT(skb);
	if (skb) {
		skb_reserve(skb, 128);
		skb_put(skb, 28 + data);
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, 20);
		u8 *p = skb->data;
		for (unsigned i = 0; i < 28 + data; i++)
			p[i] = (u8)(i * 7 + 3);
		iphdr *iph = ip_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = 0;
		iph->tot_len = htons((u16)(28 + data));
		iph->frag_off = 0;
		iph->ttl = 64;
		iph->protocol = IPPROTO_UDP;
		iph->saddr = iph->daddr = htonl(0x7f000001);
		ip_send_check(iph);
		KEXPECT(skb_partial_csum_set(skb, 20, 6));
		dst_hold(&rt->dst);
		skb_dst_set(skb, &rt->dst);
		memset(IPCB(skb), 0, sizeof(inet_skb_parm));
		sk_buff *ref = skb_copy(skb, GFP_KERNEL);
		KEXPECT(ref);
		if (ref) {
			KEXPECT(skb_checksum_help(ref) == 0);
			u16 want;
			memcpy(&want, skb_transport_header(ref) + 6, 2);
			fc_pieces = 0;
			KEXPECT(ip_fragment(skb, fc_collect) == 0);
			KEXPECT(fc_pieces == 2);
			KEXPECT(fc_first_check == want);
			kfree_skb(ref);
		} else {
			kfree_skb(skb);
		}
	}
	ip_rt_put(rt);
}

namespace {
struct fl_piece {
	u16 frag_off, tot_len;
	u8 opts[8];
	u8 first_data;
};
fl_piece fl_pieces[8];
int fl_count;
int fl_collect(sk_buff *skb)
{
	if (fl_count < 8) {
		fl_piece &p = fl_pieces[fl_count];
		const iphdr *iph = ip_hdr(skb);
		p.frag_off = ntohs(iph->frag_off);
		p.tot_len = ntohs(iph->tot_len);
		memcpy(p.opts, (const u8 *)iph + 20, 8);
		p.first_data = *((const u8 *)iph + 28);
	}
	fl_count++;
	kfree_skb(skb);
	return 0;
}
} // namespace

// Copied pieces: 8-byte aligned lengths, offsets counted on from the
// datagram's own, more-fragments on all but the last unless the datagram
// was itself not the last, and options without the copied bit only in the
// first piece.
KTEST(ipv4_fragments_split_at_eights_and_keep_only_copied_options)
{
	if (!ktest_loopback_up(__t))
		return;
	flowi fl{};
	fl.fl4_dst = htonl(0x7f000001);
	rtable *rt = nullptr;
	KEXPECT(ip_route_output_key(&init_net, &rt, &fl) == 0);
	if (!rt)
		return;
	const unsigned hlen = 28;
	const unsigned per = (dst_mtu(&rt->dst) - hlen) & ~7u;
	const unsigned data = 2 * per + 100;
	const u8 opts[8] = {0x94, 4, 0, 0, 0x44, 4, 5, 0}; // router alert (copied), timestamp (not)
	const struct {
		u16 base; // in eights
		bool more;
	} cases[] = {{0, false}, {125, true}};
	for (const auto &c : cases) {
		sk_buff *skb = alloc_skb(128 + hlen + data, GFP_KERNEL);
		KEXPECT(skb);
		if (!skb)
			break;
		skb_reserve(skb, 128);
		skb_put(skb, hlen + data);
		skb_reset_network_header(skb);
		u8 *p = skb->data;
		for (unsigned i = hlen; i < hlen + data; i++)
			p[i] = (u8)((i - hlen) / 8);
		iphdr *iph = ip_hdr(skb);
		memset(iph, 0, 20);
		memcpy(p + 20, opts, 8);
		iph->version = 4;
		iph->ihl = 7;
		iph->tot_len = htons((u16)(hlen + data));
		iph->frag_off = htons((u16)(c.base | (c.more ? IP_MF : 0)));
		iph->ttl = 64;
		iph->protocol = 253;
		iph->saddr = iph->daddr = htonl(0x7f000001);
		ip_send_check(iph);
		dst_hold(&rt->dst);
		skb_dst_set(skb, &rt->dst);
		memset(IPCB(skb), 0, sizeof(inet_skb_parm));
		IPCB(skb)->opt.optlen = 8;
		fl_count = 0;
		KEXPECT(ip_fragment(skb, fl_collect) == 0);
		KEXPECT(fl_count == 3);
		for (int k = 0; k < 3 && k < fl_count; k++) {
			const fl_piece &f = fl_pieces[k];
			const unsigned len = k < 2 ? per : 100;
			KEXPECT(f.tot_len == hlen + len);
			KEXPECT((f.frag_off & IP_OFFSET) == c.base + k * per / 8);
			KEXPECT(!!(f.frag_off & IP_MF) == (k < 2 || c.more));
			KEXPECT(f.first_data == (u8)(k * per / 8));
			KEXPECT(memcmp(f.opts, opts, 4) == 0);
			// A later fragment of a datagram carries no uncopied option to
			// begin with; only the datagram's start is cleaned.
			const u8 noops[4] = {1, 1, 1, 1};
			if (c.base == 0)
				KEXPECT(memcmp(f.opts + 4, k == 0 ? opts + 4 : noops, 4) == 0);
		}
	}
	ip_rt_put(rt);
}

// The copy a multicast route loops back holds the one route reference
// its clone took: once the hooks have dropped both copies, the route's
// count is where it was.
KTEST(ipv4_multicast_loop_copy_holds_one_route_reference)
{
	if (!ktest_loopback_up(__t))
		return;
	flowi fl{};
	fl.oif = init_net.loopback_dev->ifindex;
	fl.fl4_dst = htonl(0xe0000001);
	rtable *rt = nullptr;
	KEXPECT(ip_route_output_key(&init_net, &rt, &fl) == 0);
	if (!rt)
		return;
	KEXPECT(rt->rt_flags & RTCF_MULTICAST);
	KEXPECT(nf_register_hook(&rr_ops) == 0);
	int before = atomic_read(&rt->dst.__refcnt);
	rr_seen = 0;
	sk_buff *skb = rr_packet(rt, 0);
	KEXPECT(skb);
	if (skb) {
		ip_hdr(skb)->daddr = fl.fl4_dst;
		ip_send_check(ip_hdr(skb));
		(void)ip_mc_output(skb);
	}
	KEXPECT(rr_seen == 2);
	KEXPECT(atomic_read(&rt->dst.__refcnt) == before);
	nf_unregister_hook(&rr_ops);
	ip_rt_put(rt);
}

extern "C" mutex net_mutex;

// An entry a module parked on the dying list of a namespace is released
// when the namespace goes, long before its retry timer would have fired.
KTEST_THREADED(conntrack_namespace_exit_releases_the_dying_list)
{
	net *ns = copy_net_ns(CLONE_NEWNET, &init_net);
	KEXPECT(!IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	nf_ct_tuple orig{}, repl{};
	orig.src.l3num = repl.src.l3num = NFPROTO_IPV4;
	orig.dst.protonum = repl.dst.protonum = 17;
	orig.src.u3.ip = repl.dst.u3.ip = htonl(0x0a000001);
	orig.dst.u3.ip = repl.src.u3.ip = htonl(0x0a000002);
	orig.src.u.all = repl.dst.u.all = htons(4000);
	orig.dst.u.all = repl.src.u.all = htons(53);
	repl.dst.dir = IP_CT_DIR_REPLY;
	nf_conn *ct = nf_conntrack_alloc(ns, &orig, &repl, GFP_KERNEL);
	KEXPECT(!IS_ERR(ct));
	if (IS_ERR(ct)) {
		put_net(ns);
		return;
	}
	KEXPECT(atomic_read(&nf_ct_pernet(ns)->count) == 1);
	// The dying list now holds the entry's only reference.
	nf_ct_insert_dying_list(ct);
	put_net(ns);
	// The exit holds net_mutex from before the namespace leaves the list
	// until every exit has run, the table's emptying included.
	for (bool listed = true; listed;) {
		listed = false;
		rtnl_lock();
		for (list_head *i = net_namespace_list.next; i != &net_namespace_list; i = i->next)
			listed |= i == &ns->list;
		rtnl_unlock();
		if (listed)
			msleep(1);
	}
	mutex_lock(&net_mutex);
	mutex_unlock(&net_mutex);
}
