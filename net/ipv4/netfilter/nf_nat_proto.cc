// Per-protocol address translation: the TCP and UDP ports, the ICMP
// identifier, and nothing for protocols without a handler.
#include "net/netfilter/nf_nat.h"
#include "net/utils.h"
#include "vorix/byteorder.h"
#include "vorix/export.h"
#include "vorix/ip.h"
#include "vorix/skbuff.h"
#include "vorix/tcp_abi.h"
#include "vorix/udp_abi.h"

extern "C" {

u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);

bool nf_nat_proto_in_range(const nf_ct_tuple *tuple, nf_nat_manip_type maniptype, const nf_conntrack_man_proto *min,
			   const nf_conntrack_man_proto *max)
{
	__be16 port = maniptype == IP_NAT_MANIP_SRC ? tuple->src.u.all : tuple->dst.u.all;
	return ntohs(port) >= ntohs(min->all) && ntohs(port) <= ntohs(max->all);
}
EXPORT_SYMBOL(nf_nat_proto_in_range);

bool nf_nat_proto_unique_tuple(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type maniptype,
			       const nf_conn *ct, u16 *rover)
{
	__be16 *portptr = maniptype == IP_NAT_MANIP_SRC ? &tuple->src.u.all : &tuple->dst.u.all;
	unsigned int min, range_size;
	if (!(range->flags & IP_NAT_RANGE_PROTO_SPECIFIED)) {
		// A destination keeps its port unless a range says otherwise.
		if (maniptype == IP_NAT_MANIP_DST)
			return false;
		if (ntohs(*portptr) < 1024) {
			if (ntohs(*portptr) < 512) {
				min = 1;
				range_size = 511;
			} else {
				min = 600;
				range_size = 1023 - min + 1;
			}
		} else {
			min = 1024;
			range_size = 65535 - 1024 + 1;
		}
	} else {
		min = ntohs(range->min);
		range_size = ntohs(range->max) - min + 1;
	}
	u16 off;
	if (range->flags & IP_NAT_RANGE_PROTO_RANDOM)
		off = (u16)secure_ipv4_port_ephemeral(tuple->src.u3.ip, tuple->dst.u3.ip,
						       maniptype == IP_NAT_MANIP_SRC ? tuple->dst.u.all : tuple->src.u.all);
	else
		off = *rover;
	for (unsigned int i = 0; i < range_size; i++, off++) {
		*portptr = htons((u16)(min + off % range_size));
		if (nf_nat_used_tuple(tuple, ct))
			continue;
		if (!(range->flags & IP_NAT_RANGE_PROTO_RANDOM))
			*rover = off;
		return true;
	}
	return false;
}
EXPORT_SYMBOL(nf_nat_proto_unique_tuple);

static bool unknown_manip_pkt(sk_buff *, unsigned int, const nf_ct_tuple *, nf_nat_manip_type) { return true; }
static bool unknown_in_range(const nf_ct_tuple *, nf_nat_manip_type, const nf_conntrack_man_proto *,
			     const nf_conntrack_man_proto *)
{
	return true;
}
static bool unknown_unique_tuple(nf_ct_tuple *, const nf_nat_addr_range *, nf_nat_manip_type, const nf_conn *)
{
	return false;
}

const nf_nat_proto_ops nf_nat_unknown_protocol = {
	.manip_pkt = unknown_manip_pkt,
	.in_range = unknown_in_range,
	.unique_tuple = unknown_unique_tuple,
};

// The old and new address of the kind being changed, for the pseudo-header.
static void addrs_of(const sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *tuple, nf_nat_manip_type mt,
		     __be32 *oldip, __be32 *newip)
{
	const iphdr *iph = (const iphdr *)(skb->data + iphdroff);
	if (mt == IP_NAT_MANIP_SRC) {
		*oldip = iph->saddr;
		*newip = tuple->src.u3.ip;
	} else {
		*oldip = iph->daddr;
		*newip = tuple->dst.u3.ip;
	}
}

static u16 tcp_port_rover;

static bool tcp_unique_tuple(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type mt,
			     const nf_conn *ct)
{
	return nf_nat_proto_unique_tuple(tuple, range, mt, ct, &tcp_port_rover);
}

static bool tcp_manip_pkt(sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *tuple, nf_nat_manip_type mt)
{
	const iphdr *iph = (const iphdr *)(skb->data + iphdroff);
	unsigned int hdroff = iphdroff + iph->ihl * 4u;
	// A header quoted in an ICMP error may have only its first 8 bytes.
	unsigned int hdrsize = skb->len < hdroff + sizeof(tcphdr) ? 8 : sizeof(tcphdr);
	if (!skb_make_writable(skb, hdroff + hdrsize))
		return false;
	__be32 oldip, newip;
	addrs_of(skb, iphdroff, tuple, mt, &oldip, &newip);
	auto *hdr = (tcphdr *)(skb->data + hdroff);
	u16 *portptr = mt == IP_NAT_MANIP_SRC ? &hdr->source : &hdr->dest;
	u16 newport = mt == IP_NAT_MANIP_SRC ? tuple->src.u.tcp.port : tuple->dst.u.tcp.port;
	u16 oldport = *portptr;
	*portptr = newport;
	if (hdrsize < sizeof(tcphdr))
		return true;
	inet_proto_csum_replace4(&hdr->check, skb, oldip, newip, 1);
	inet_proto_csum_replace4(&hdr->check, skb, oldport, newport, 0);
	return true;
}

const nf_nat_proto_ops nf_nat_protocol_tcp = {
	.protonum = 6,
	.manip_pkt = tcp_manip_pkt,
	.in_range = nf_nat_proto_in_range,
	.unique_tuple = tcp_unique_tuple,
};

static u16 udp_port_rover;

static bool udp_unique_tuple(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type mt,
			     const nf_conn *ct)
{
	return nf_nat_proto_unique_tuple(tuple, range, mt, ct, &udp_port_rover);
}

static bool udp_manip_pkt(sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *tuple, nf_nat_manip_type mt)
{
	const iphdr *iph = (const iphdr *)(skb->data + iphdroff);
	unsigned int hdroff = iphdroff + iph->ihl * 4u;
	if (!skb_make_writable(skb, hdroff + sizeof(udphdr)))
		return false;
	__be32 oldip, newip;
	addrs_of(skb, iphdroff, tuple, mt, &oldip, &newip);
	auto *hdr = (udphdr *)(skb->data + hdroff);
	u16 *portptr = mt == IP_NAT_MANIP_SRC ? &hdr->source : &hdr->dest;
	u16 newport = mt == IP_NAT_MANIP_SRC ? tuple->src.u.udp.port : tuple->dst.u.udp.port;
	// No checksum stays no checksum.
	if (hdr->check || skb->ip_summed == CHECKSUM_PARTIAL) {
		inet_proto_csum_replace4(&hdr->check, skb, oldip, newip, 1);
		inet_proto_csum_replace4(&hdr->check, skb, *portptr, newport, 0);
		if (!hdr->check)
			hdr->check = 0xFFFF;
	}
	*portptr = newport;
	return true;
}

const nf_nat_proto_ops nf_nat_protocol_udp = {
	.protonum = 17,
	.manip_pkt = udp_manip_pkt,
	.in_range = nf_nat_proto_in_range,
	.unique_tuple = udp_unique_tuple,
};

static bool icmp_in_range(const nf_ct_tuple *tuple, nf_nat_manip_type, const nf_conntrack_man_proto *min,
			  const nf_conntrack_man_proto *max)
{
	return ntohs(tuple->src.u.icmp.id) >= ntohs(min->icmp.id) && ntohs(tuple->src.u.icmp.id) <= ntohs(max->icmp.id);
}

static bool icmp_unique_tuple(nf_ct_tuple *tuple, const nf_nat_addr_range *range, nf_nat_manip_type,
			      const nf_conn *ct)
{
	static u16 id;
	unsigned int range_size = ntohs(range->max) - ntohs(range->min) + 1;
	if (!(range->flags & IP_NAT_RANGE_PROTO_SPECIFIED))
		range_size = 0xFFFF;
	for (unsigned int i = 0; i < range_size; i++, id++) {
		tuple->src.u.icmp.id = htons((u16)(ntohs(range->min) + (id % range_size)));
		if (!nf_nat_used_tuple(tuple, ct))
			return true;
	}
	return false;
}

static bool icmp_manip_pkt(sk_buff *skb, unsigned int iphdroff, const nf_ct_tuple *tuple, nf_nat_manip_type)
{
	const iphdr *iph = (const iphdr *)(skb->data + iphdroff);
	unsigned int hdroff = iphdroff + iph->ihl * 4u;
	if (!skb_make_writable(skb, hdroff + 8))
		return false;
	u8 *hdr = skb->data + hdroff;
	u16 *check = (u16 *)(hdr + 2);
	u16 *idp = (u16 *)(hdr + 4);
	inet_proto_csum_replace4(check, skb, *idp, tuple->src.u.icmp.id, 0);
	*idp = tuple->src.u.icmp.id;
	return true;
}

const nf_nat_proto_ops nf_nat_protocol_icmp = {
	.protonum = 1,
	.manip_pkt = icmp_manip_pkt,
	.in_range = icmp_in_range,
	.unique_tuple = icmp_unique_tuple,
};

} // extern "C"
