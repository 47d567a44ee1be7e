// UDP tracking: a flow by its ports, kept longer once both sides spoke.
#include "net/netfilter/nf_conntrack.h"
#include "vorix/byteorder.h"
#include "vorix/jiffies.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/sysctl.h"
#include "vorix/udp_abi.h"

extern "C" {

// Tracks UDP flows, which have no handshake, by port pair and by whether a reply was seen.
// udp_error screens the datagram's length and checksum, udp_new lets any datagram start a flow,
// and udp_packet extends the flow's life with one of the two timeouts here. Both are kept in
// jiffies and can be changed through the sysctl table, and nf_conntrack_l4proto_udp4 ties the
// functions together for the core.
static unsigned int nf_ct_udp_timeout = 30 * HZ;
static unsigned int nf_ct_udp_timeout_stream = 180 * HZ;

static bool udp_pkt_to_tuple(const sk_buff *skb, unsigned int dataoff, nf_ct_tuple *tuple)
{
	__be16 ports[2];
	const __be16 *p = (const __be16 *)skb_header_pointer(skb, (int)dataoff, 8, ports);
	if (!p)
		return false;
	tuple->src.u.udp.port = p[0];
	tuple->dst.u.udp.port = p[1];
	return true;
}

static bool udp_invert_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *orig)
{
	tuple->src.u.udp.port = orig->dst.u.udp.port;
	tuple->dst.u.udp.port = orig->src.u.udp.port;
	return true;
}

static int udp_print_tuple(seq_file *s, const nf_ct_tuple *tuple)
{
	return seq_printf(s, "sport=%hu dport=%hu ", ntohs(tuple->src.u.udp.port), ntohs(tuple->dst.u.udp.port));
}

static int udp_packet(nf_conn *ct, const sk_buff *skb, unsigned int, unsigned int ctinfo, u8, unsigned int)
{
	// One-way traffic keeps a flow for 30 seconds by default. Once a reply was seen, datagrams
	// from either side renew it for 180 seconds and mark it assured.
	if (ct->status & CTS_SEEN_REPLY) {
		nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_udp_timeout_stream);
		nf_ct_set_bit(ct, CTS_ASSURED_BIT);
	} else {
		nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_udp_timeout);
	}
	return NF_ACCEPT;
}

static bool udp_new(nf_conn *, const sk_buff *, unsigned int) { return true; }

static void udp_log(net *net, const sk_buff *skb, u8 pf, const char *msg)
{
	if (nf_ct_log_invalid(net, 17))
		nf_log_packet(pf, 0, skb, nullptr, nullptr, nullptr, "%s", msg);
}

static int udp_error(net *net, sk_buff *skb, unsigned int dataoff, unsigned int *, u8 pf, unsigned int hooknum)
{
	// May wrap when dataoff lies past the end; the short-packet test below returns before it
	// matters.
	unsigned int udplen = skb->len - dataoff;
	udphdr _hdr;
	const udphdr *hdr = (const udphdr *)skb_header_pointer(skb, (int)dataoff, sizeof(_hdr), &_hdr);
	if (!hdr || skb->len < dataoff + sizeof(udphdr)) {
		udp_log(net, skb, pf, "nf_ct_udp: short packet ");
		return -NF_ACCEPT;
	}
	// The stated length includes the 8-byte header and may be smaller than what arrived, but not
	// larger: with 100 bytes present, 90 passes while 101 and 7 are refused.
	if (ntohs(hdr->len) > udplen || ntohs(hdr->len) < sizeof(*hdr)) {
		udp_log(net, skb, pf, "nf_ct_udp: truncated/malformed packet ");
		return -NF_ACCEPT;
	}
	// In UDP over IPv4 a zero checksum means the sender computed none, so there is nothing to
	// verify.
	if (!hdr->check)
		return NF_ACCEPT;
	if (nf_ct_pernet(net)->sysctl_checksum && hooknum == NF_INET_PRE_ROUTING) {
		const struct nf_afinfo *af = __atomic_load_n(&nf_afinfo[pf], __ATOMIC_ACQUIRE);
		if (af && af->checksum(skb, hooknum, dataoff, 17)) {
			udp_log(net, skb, pf, "nf_ct_udp: bad UDP checksum ");
			return -NF_ACCEPT;
		}
	}
	return NF_ACCEPT;
}

static sysctl_table_header *udp_sysctl_header;
static unsigned int udp_sysctl_users;
static sysctl_table udp_sysctl_table[] = {
	{.name = "nf_conntrack_udp_timeout", .data = &nf_ct_udp_timeout, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .handler = proc_dointvec_jiffies},
	{.name = "nf_conntrack_udp_timeout_stream", .data = &nf_ct_udp_timeout_stream,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .handler = proc_dointvec_jiffies},
	{},
};

// print_conntrack is left unset, as a UDP flow has no state to show; ct_show_one tests for that.
nf_ct_l4proto_ops nf_conntrack_l4proto_udp4 = {
	.l3proto = NFPROTO_IPV4,
	.l4proto = 17,
	.pkt_to_tuple = udp_pkt_to_tuple,
	.invert_tuple = udp_invert_tuple,
	.packet = udp_packet,
	.new_conn = udp_new,
	.error = udp_error,
	.print_tuple = udp_print_tuple,
	.ctl_table_header = &udp_sysctl_header,
	.ctl_table = udp_sysctl_table,
	.ctl_table_users = &udp_sysctl_users,
	.name = "udp",
};

} // extern "C"
