// The trackers used where no family or protocol has its own: one
// connection per address pair and protocol, kept while packets flow.
#include "net/netfilter/nf_conntrack.h"
#include "vorix/jiffies.h"
#include "vorix/string.h"
#include "vorix/sysctl.h"

extern "C" {

// Supplies the fallback trackers that the protocol registry hands out for empty slots. The layer-3
// one blanks both addresses and declines to name a protocol, while the layer-4 one blanks the
// ports, accepts each packet and restarts the timeout.
static bool generic_l3_pkt_to_tuple(const sk_buff *, unsigned int, nf_ct_tuple *tuple)
{
	memset(&tuple->src.u3, 0, sizeof(tuple->src.u3));
	memset(&tuple->dst.u3, 0, sizeof(tuple->dst.u3));
	return true;
}

// Addresses are blank in both directions, so the original has nothing to offer and is ignored.
static bool generic_l3_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *)
{
	memset(&inverse->src.u3, 0, sizeof(inverse->src.u3));
	memset(&inverse->dst.u3, 0, sizeof(inverse->dst.u3));
	return true;
}

static int generic_l3_print_tuple(seq_file *, const nf_ct_tuple *) { return 0; }

// Unknown families are never tracked: the packet passes untouched.
static int generic_get_l4proto(const sk_buff *, unsigned int, unsigned int *, u8 *) { return -NF_ACCEPT; }

nf_ct_l3proto_ops nf_conntrack_l3proto_generic = {
	.l3proto = 0,
	.name = "unknown",
	.pkt_to_tuple = generic_l3_pkt_to_tuple,
	.invert_tuple = generic_l3_invert_tuple,
	.print_tuple = generic_l3_print_tuple,
	.get_l4proto = generic_get_l4proto,
};

// Held in jiffies, 600 seconds by default. It is read anew for each packet, so a change reaches a
// live connection with its next one.
static unsigned int nf_ct_generic_timeout = 600 * HZ;

// With both ports zero, packets that differ only in layer-4 content share one tuple.
bool generic_pkt_to_tuple(const sk_buff *, unsigned int, nf_ct_tuple *tuple)
{
	tuple->src.u.all = 0;
	tuple->dst.u.all = 0;
	return true;
}

static bool generic_invert_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *)
{
	tuple->src.u.all = 0;
	tuple->dst.u.all = 0;
	return true;
}

static int generic_print_tuple(seq_file *, const nf_ct_tuple *) { return 0; }

// Restarts the full timeout on each packet, so an entry ends only after that long a silence.
static int generic_packet(nf_conn *ct, const sk_buff *skb, unsigned int, unsigned int ctinfo, u8, unsigned int)
{
	nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_generic_timeout);
	return NF_ACCEPT;
}

// There is no handshake to check, so any packet may open a connection.
static bool generic_new(nf_conn *, const sk_buff *, unsigned int) { return true; }

static sysctl_table_header *generic_sysctl_header;
// The handler converts between the seconds seen by the user and the jiffies stored.
static sysctl_table generic_sysctl_table[] = {
	{.name = "nf_conntrack_generic_timeout", .data = &nf_ct_generic_timeout, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .handler = proc_dointvec_jiffies},
	{},
};

// Has no user counter, so its sysctl table goes on the first unregister call, made by
// nf_conntrack_proto_fini().
nf_ct_l4proto_ops nf_conntrack_l4proto_generic = {
	.l3proto = 0,
	.l4proto = 255,
	.pkt_to_tuple = generic_pkt_to_tuple,
	.invert_tuple = generic_invert_tuple,
	.packet = generic_packet,
	.new_conn = generic_new,
	.print_tuple = generic_print_tuple,
	.ctl_table_header = &generic_sysctl_header,
	.ctl_table = generic_sysctl_table,
	.name = "unknown",
};

} // extern "C"
