/*
 * Ties address translation to connection tracking. HOOK2MANIP turns a netfilter hook into the side
 * to rewrite, source or destination, and that choice is passed as maniptype to the binding and
 * protocol functions. The bindings already made are marked in the connection's status, one bit per
 * side, which nf_nat_initialized reads. Other state, such as the sequence shifts of both
 * directions, is kept in an nf_conn_nat record.
 */
#pragma once
// Address translation of tracked connections: a binding decided on a
// connection's first packet, then every packet rewritten to match it.
#include "net/netfilter/nf_conntrack.h"
#include "vorix/netfilter_ipv4_abi.h"

enum nf_nat_manip_type { IP_NAT_MANIP_SRC = 0, IP_NAT_MANIP_DST = 1 };

static inline nf_nat_manip_type HOOK2MANIP(unsigned int hooknum)
{
	// Post-routing and local-in come after the routing decision, so the source is rewritten there.
	// Every other number gives the destination, forward included, so the result has meaning only
	// for hooks that translate.
	return hooknum != NF_INET_POST_ROUTING && hooknum != NF_INET_LOCAL_IN ? IP_NAT_MANIP_DST : IP_NAT_MANIP_SRC;
}

// One direction's TCP sequence shift from payload rewriting.
struct nf_nat_seq_record {
	u32 correction_pos;
	// Signed 16-bit shifts: the total must stay within -32768 to 32767 bytes.
	s16 offset_before;
	s16 offset_after;
};

struct nf_conn_nat {
	// The pprev link holds the address of the pointer that leads here, so unlinking needs no walk.
	// Neighbours point into this record too, so a record that moves must have their links set
	// again.
	nf_conn_nat *bysource_next;
	nf_conn_nat **bysource_pprev;
	nf_nat_seq_record seq[IP_CT_DIR_MAX];
	// Leads from a record found on the source chain to its connection; the record lies in the
	// separately allocated extension area, so no fixed offset from it reaches the entry.
	nf_conn *ct;
	void *help;
};
// Holds for 8-byte pointers: 16 bytes of links, two 8-byte sequence records and two more pointers
// make 48.
static_assert(sizeof(nf_conn_nat) == 48);
using nf_ct_nat_ext = nf_conn_nat;

struct nf_nat_proto_ops {
	unsigned int protonum;
	module *me;
	bool (*manip_pkt)(sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *tuple, nf_nat_manip_type maniptype);
	bool (*in_range)(const nf_ct_tuple *tuple, nf_nat_manip_type maniptype, const nf_conntrack_man_proto *min,
			 const nf_conntrack_man_proto *max);
	// tuple is not const: the choice is written into the caller's copy.
	bool (*unique_tuple)(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type maniptype,
			     const nf_conn *ct);
};
using nf_nat_protocol = nf_nat_proto_ops;

struct xt_table;

__BEGIN_C
extern spinlock_t nf_nat_lock;
extern const nf_nat_proto_ops nf_nat_unknown_protocol;
extern const nf_nat_proto_ops nf_nat_protocol_tcp;
extern const nf_nat_proto_ops nf_nat_protocol_udp;
extern const nf_nat_proto_ops nf_nat_protocol_icmp;

nf_conn_nat *nfct_nat(const nf_conn *ct);
nf_conn_nat *nf_ct_nat_ext_add(nf_conn *ct);
unsigned int nf_nat_setup_info(nf_conn *ct, const nf_nat_addr_range *range, nf_nat_manip_type maniptype);
unsigned int nf_nat_packet(nf_conn *ct, unsigned int ctinfo, unsigned int hooknum, sk_buff *skb);
int nf_nat_icmp_reply_translation(nf_conn *ct, unsigned int ctinfo, unsigned int hooknum, sk_buff *skb);
// ignored_conntrack is left out of the check, so a connection's own tuple does not count as a
// clash.
int nf_nat_used_tuple(const nf_ct_tuple *tuple, const nf_conn *ignored_conntrack);
[[nodiscard]] int nf_nat_protocol_register(const nf_nat_proto_ops *proto);
void nf_nat_protocol_unregister(const nf_nat_proto_ops *proto);
const nf_nat_proto_ops *nf_nat_proto_find_get(u8 protocol);
void nf_nat_proto_put(const nf_nat_proto_ops *p);
bool nf_nat_proto_in_range(const nf_ct_tuple *tuple, nf_nat_manip_type maniptype, const nf_conntrack_man_proto *min,
			   const nf_conntrack_man_proto *max);
bool nf_nat_proto_unique_tuple(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type maniptype,
			       const nf_conn *ct, u16 *rover);
bool manip_pkt(u16 proto, sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *target,
	       nf_nat_manip_type maniptype);
int enlarge_skb(sk_buff *skb, unsigned int extra);
int nfnetlink_parse_nat_setup(nf_conn *ct, nf_nat_manip_type manip, const void *attr);
void nf_nat_follow_master(nf_conn *ct, struct nf_conntrack_expect *exp);
s16 nf_nat_get_offset(const nf_conn *ct, unsigned int dir, u32 seq);
int nf_nat_seq_adjust(sk_buff *skb, nf_conn *ct, unsigned int ctinfo);
int nf_nat_mangle_tcp_packet(sk_buff *skb, nf_conn *ct, unsigned int ctinfo, unsigned int match_offset,
			     unsigned int match_len, const char *rep_buffer, unsigned int rep_len);
int nf_nat_mangle_udp_packet(sk_buff *skb, nf_conn *ct, unsigned int ctinfo, unsigned int match_offset,
			     unsigned int match_len, const char *rep_buffer, unsigned int rep_len);
extern int (*nf_nat_seq_adjust_hook)(sk_buff *skb, nf_conn *ct, unsigned int ctinfo);
extern int (*nfnetlink_parse_nat_setup_hook)(nf_conn *ct, nf_nat_manip_type manip, const void *attr);

// The nat table of a namespace, and the rule part that fills it.
unsigned int nf_nat_rule_find(sk_buff *skb, unsigned int hooknum, const net_device *in, const net_device *out,
			      nf_conn *ct);
unsigned int alloc_null_binding(nf_conn *ct, unsigned int hooknum);
int nf_nat_rule_init(void);
void nf_nat_rule_cleanup(void);
int nf_nat_init(void);
__END_C

static inline bool nf_nat_initialized(const nf_conn *ct, nf_nat_manip_type manip)
{
	// Each side has its own bit, so the destination can be settled while the source is still open.
	// Any manip other than IP_NAT_MANIP_SRC asks about the destination.
	return manip == IP_NAT_MANIP_SRC ? (ct->status & CTS_SRC_NAT_DONE) != 0 : (ct->status & CTS_DST_NAT_DONE) != 0;
}
