// ICMP tracking: queries and their answers make connections; errors are
// attached, as related, to the connection of the packet they quote.
#include "net/netfilter/nf_conntrack.h"
#include "vorix/byteorder.h"
#include "vorix/ip.h"
#include "vorix/jiffies.h"
#include "vorix/seq_file.h"
#include "vorix/skbuff.h"
#include "vorix/sysctl.h"

extern "C" {

// Teaches connection tracking about ICMP. Each packet first passes icmp_error, which filters
// malformed messages and sends error types to icmp_error_message, where the quoted packet leads to
// an existing connection. Other messages go on to ordinary tracking, which keys them by id, type
// and code, pairs a query with its answer through icmp_inverse_type, and lets icmp_new decide
// whether one may open a connection.
u16 nf_ip_checksum(sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);

static unsigned int nf_ct_icmp_timeout = 30 * HZ;

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
// The highest accepted type, not a count: 18 itself is valid.
#define NR_ICMP_TYPES 18

struct icmp_head {
	u8 type;
	u8 code;
	__be16 checksum;
	__be16 id;
	__be16 sequence;
};

// ICMP has no ports, so the id takes the place of the source port, and type and code that of the
// destination port.
static bool icmp_pkt_to_tuple(const sk_buff *skb, unsigned int dataoff, nf_ct_tuple *tuple)
{
	icmp_head _hdr;
	const icmp_head *h = (const icmp_head *)skb_header_pointer(skb, (int)dataoff, sizeof(_hdr), &_hdr);
	if (!h)
		return false;
	tuple->dst.u.icmp.type = h->type;
	tuple->src.u.icmp.id = h->id;
	tuple->dst.u.icmp.code = h->code;
	return true;
}

// The answer to a query type and the query of an answer; -1 where a type
// has no partner.
static int icmp_inverse_type(u8 type)
{
	switch (type) {
	case ICMP_ECHO: return ICMP_ECHOREPLY;
	case ICMP_ECHOREPLY: return ICMP_ECHO;
	case ICMP_TIMESTAMP: return ICMP_TIMESTAMPREPLY;
	case ICMP_TIMESTAMPREPLY: return ICMP_TIMESTAMP;
	case ICMP_INFO_REQUEST: return ICMP_INFO_REPLY;
	case ICMP_INFO_REPLY: return ICMP_INFO_REQUEST;
	case ICMP_ADDRESS: return ICMP_ADDRESSREPLY;
	case ICMP_ADDRESSREPLY: return ICMP_ADDRESS;
	default: return -1;
	}
}

// The id stays in the source part because an answer carries the query's id. An echo request of
// type 8 with id 7 inverts to type 0 with id 7, which is the tuple its reply yields. Types without
// a partner can't be inverted.
static bool icmp_invert_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *orig)
{
	int inv = icmp_inverse_type(orig->dst.u.icmp.type);
	if (inv < 0)
		return false;
	tuple->src.u.icmp.id = orig->src.u.icmp.id;
	tuple->dst.u.icmp.type = (u8)inv;
	tuple->dst.u.icmp.code = orig->dst.u.icmp.code;
	return true;
}

static int icmp_print_tuple(seq_file *s, const nf_ct_tuple *tuple)
{
	return seq_printf(s, "type=%u code=%u id=%u ", tuple->dst.u.icmp.type, tuple->dst.u.icmp.code,
			  ntohs(tuple->src.u.icmp.id));
}

static int icmp_packet(nf_conn *ct, const sk_buff *skb, unsigned int, unsigned int ctinfo, u8, unsigned int)
{
	nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_icmp_timeout);
	return NF_ACCEPT;
}

// Only a query opens a connection.
bool icmp_new(nf_conn *ct, const sk_buff *, unsigned int)
{
	// Index 0 is the original direction. A stray echo reply can be inverted, so it has to be
	// refused here.
	u8 type = ct->tuplehash[0].tuple.dst.u.icmp.type;
	return type == ICMP_ECHO || type == ICMP_TIMESTAMP || type == ICMP_INFO_REQUEST || type == ICMP_ADDRESS;
}

static void icmp_log(net *net, const sk_buff *skb, const char *msg)
{
	if (nf_ct_log_invalid(net, 1))
		nf_log_packet(NFPROTO_IPV4, 0, skb, nullptr, nullptr, nullptr, "%s", msg);
}

// An error quoting a tracked packet: attach that connection, as related.
static int icmp_error_message(net *net, sk_buff *skb, unsigned int *ctinfo, unsigned int dataoff)
{
	nf_ct_tuple origtuple, innertuple;
	// The quoted packet follows the 8-byte ICMP header.
	if (!nf_ct_get_tuplepr(skb, dataoff + 8, NFPROTO_IPV4, &origtuple))
		return -NF_ACCEPT;
	const nf_ct_l4proto_ops *innerproto = __nf_ct_l4proto_find(NFPROTO_IPV4, origtuple.dst.protonum);
	// The lookup uses the quoted packet's tuple reversed, which is the direction the error itself
	// travels.
	if (!nf_ct_invert_tuple(&innertuple, &origtuple, &nf_conntrack_l3proto_ipv4, innerproto))
		return -NF_ACCEPT;
	*ctinfo = CT_RELATED;
	nf_ct_tuple_hash *h = nf_conntrack_find_get(net, &innertuple);
	if (!h)
		return -NF_ACCEPT;
	// If the quoted packet went A to B in the original direction, the reversed tuple B to A
	// matches the reply entry, so the error counts as a reply.
	if (h->tuple.dst.dir == IP_CT_DIR_REPLY)
		*ctinfo += CT_IS_REPLY;
	// The reference taken by the lookup passes to the packet, so it isn't released here.
	skb->nfct = nf_ct_tuplehash_to_ctrack(h);
	skb->nfctinfo = *ctinfo & 7;
	return -NF_ACCEPT;
}

static int icmp_error(net *net, sk_buff *skb, unsigned int dataoff, unsigned int *ctinfo, u8, unsigned int hooknum)
{
	icmp_head _ih;
	const icmp_head *icmph = (const icmp_head *)skb_header_pointer(skb, (int)dataoff, sizeof(_ih), &_ih);
	if (!icmph) {
		icmp_log(net, skb, "nf_ct_icmp: short packet ");
		return -NF_ACCEPT;
	}
	// Checked only on arrival, and only if the sysctl is on. Protocol 0 makes nf_ip_checksum leave
	// out the pseudo-header, which ICMP over IPv4 doesn't use.
	if (nf_ct_pernet(net)->sysctl_checksum && hooknum == NF_INET_PRE_ROUTING &&
	    nf_ip_checksum(skb, hooknum, dataoff, 0)) {
		icmp_log(net, skb, "nf_ct_icmp: bad HW ICMP checksum ");
		return -NF_ACCEPT;
	}
	if (icmph->type > NR_ICMP_TYPES) {
		icmp_log(net, skb, "nf_ct_icmp: invalid ICMP type ");
		return -NF_ACCEPT;
	}
	// Only these five types quote another packet. The rest return plain NF_ACCEPT to be tracked
	// normally, whereas the negated form marks a packet that must not start a connection of its
	// own.
	if (icmph->type != ICMP_DEST_UNREACH && icmph->type != ICMP_SOURCE_QUENCH && icmph->type != ICMP_TIME_EXCEEDED &&
	    icmph->type != ICMP_PARAMETERPROB && icmph->type != ICMP_REDIRECT)
		return NF_ACCEPT;
	return icmp_error_message(net, skb, ctinfo, dataoff);
}

static sysctl_table_header *icmp_sysctl_header;
// The handler converts between seconds in user space and the jiffies stored in the variable. The
// empty entry ends the table.
static sysctl_table icmp_sysctl_table[] = {
	{.name = "nf_conntrack_icmp_timeout", .data = &nf_ct_icmp_timeout, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .handler = proc_dointvec_jiffies},
	{},
};

nf_ct_l4proto_ops nf_conntrack_l4proto_icmp = {
	.l3proto = NFPROTO_IPV4,
	.l4proto = 1,
	.pkt_to_tuple = icmp_pkt_to_tuple,
	.invert_tuple = icmp_invert_tuple,
	.packet = icmp_packet,
	.new_conn = icmp_new,
	.error = icmp_error,
	.print_tuple = icmp_print_tuple,
	.ctl_table_header = &icmp_sysctl_header,
	.ctl_table = icmp_sysctl_table,
	.name = "icmp",
};

} // extern "C"
