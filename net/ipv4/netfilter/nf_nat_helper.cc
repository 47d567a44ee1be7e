// TCP sequence correction for translated connections whose payload a
// helper rewrote with data of another length, and room-making for such
// rewrites.
#include "net/netfilter/nf_nat.h"
#include "net/utils.h"
#include "net/ip.h"
#include "net/route.h"
#include "asm/checksum.h"
#include "vorix/bug.h"
#include "vorix/udp_abi.h"
#include "vorix/byteorder.h"
#include "vorix/export.h"
#include "vorix/ip.h"
#include "vorix/netdevice.h"
#include "vorix/skbuff.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/tcp_abi.h"

extern "C" {

static DEFINE_SPINLOCK(nf_nat_seqofs_lock);

static inline bool seq_after(u32 a, u32 b) { return (s32)(b - a) < 0; }

s16 nf_nat_get_offset(const nf_conn *ct, unsigned int dir, u32 seq)
{
	nf_conn_nat *nat = nfct_nat(ct);
	if (!nat)
		return 0;
	spin_lock_bh(&nf_nat_seqofs_lock);
	const nf_nat_seq_record *this_way = &nat->seq[dir];
	s16 off = seq_after(seq, this_way->correction_pos) ? this_way->offset_after : this_way->offset_before;
	spin_unlock_bh(&nf_nat_seqofs_lock);
	return off;
}
EXPORT_SYMBOL(nf_nat_get_offset);

int enlarge_skb(sk_buff *skb, unsigned int extra)
{
	if (skb->len + extra > 65535)
		return 0;
	unsigned int tailroom = skb->data_len ? 0 : (unsigned int)skb_tailroom(skb);
	if (extra > tailroom && pskb_expand_head(skb, 0, (int)(extra - tailroom), GFP_ATOMIC))
		return 0;
	return 1;
}
EXPORT_SYMBOL(enlarge_skb);

// The transport checksum over the pseudo-header and the data, in software.
static u16 l4_checksum(const iphdr *iph, const void *l4, unsigned int len, u8 proto)
{
	u32 pseudo[3] = {iph->saddr, iph->daddr, htonl((u32)proto << 16 | len)};
	u32 sum = csum_partial(pseudo, sizeof(pseudo), 0);
	return csum_fold(csum_partial(l4, (int)len, sum));
}

// A packet routed out through a device that checksums IPv4 leaves the sum
// over its new payload to that device.
static bool device_checksums(const sk_buff *skb)
{
	const rtable *rt = skb_rtable(skb);
	return rt && !(rt->rt_flags & RTCF_LOCAL) && rt->dst.dev &&
	       (netdev_features_hint(rt->dst.dev) & (NETIF_F_V4_CSUM | NETIF_F_NO_CSUM));
}

// The transport checksum at check_off of the header after the IPv4 one:
// the pseudo-header sum for the device to finish, or the full sum.
static u16 l4_checksum_out(sk_buff *skb, unsigned int check_off, unsigned int len, u8 proto)
{
	const auto *iph = (const iphdr *)skb->data;
	const unsigned int ihl = iph->ihl * 4u;
	if (!device_checksums(skb))
		return l4_checksum(iph, skb->data + ihl, len, proto);
	u32 pseudo[3] = {iph->saddr, iph->daddr, htonl((u32)proto << 16 | len)};
	skb->ip_summed = CHECKSUM_PARTIAL;
	skb->csum_start = (u16)(skb_headroom(skb) + ihl);
	skb->csum_offset = (u16)check_off;
	return (u16)~csum_fold(csum_partial(pseudo, sizeof(pseudo), 0));
}

// Replaces match_len bytes at match_offset after dataoff (from the IPv4
// header) by the replacement; the room was made before.
static void mangle_contents(sk_buff *skb, unsigned int dataoff, unsigned int match_offset, unsigned int match_len,
			    const char *rep_buffer, unsigned int rep_len)
{
	BUG_ON(skb_is_nonlinear(skb));
	unsigned char *data = skb->data + dataoff;
	unsigned int tail = skb->len - dataoff - match_offset - match_len;
	memmove(data + match_offset + rep_len, data + match_offset + match_len, tail);
	memcpy(data + match_offset, rep_buffer, rep_len);
	if (rep_len > match_len)
		skb_put(skb, rep_len - match_len);
	else
		__skb_trim(skb, skb->len + rep_len - match_len);
	auto *iph = (iphdr *)skb->data;
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);
}

static bool make_room(sk_buff *skb, unsigned int match_len, unsigned int rep_len)
{
	if (!skb_make_writable(skb, skb->len))
		return false;
	if (skb_is_nonlinear(skb) && skb_linearize(skb))
		return false;
	if (rep_len > match_len && rep_len - match_len > (unsigned int)skb_tailroom(skb) &&
	    !enlarge_skb(skb, rep_len - match_len))
		return false;
	return true;
}

// Records the shift of this direction's sequence space; a retransmission
// of the changed segment leaves the record alone.
static void adjust_tcp_sequence(u32 seq, int sizediff, nf_conn *ct, unsigned int ctinfo)
{
	nf_conn_nat *nat = nfct_nat(ct);
	if (!nat)
		return;
	nf_nat_seq_record *this_way = &nat->seq[CTINFO2DIR(ctinfo)];
	spin_lock_bh(&nf_nat_seqofs_lock);
	if (this_way->offset_before == this_way->offset_after || seq_after(seq, this_way->correction_pos)) {
		this_way->correction_pos = seq;
		this_way->offset_before = this_way->offset_after;
		this_way->offset_after = (s16)(this_way->offset_after + sizediff);
	}
	spin_unlock_bh(&nf_nat_seqofs_lock);
}

int nf_nat_mangle_tcp_packet(sk_buff *skb, nf_conn *ct, unsigned int ctinfo, unsigned int match_offset,
			     unsigned int match_len, const char *rep_buffer, unsigned int rep_len)
{
	if (!make_room(skb, match_len, rep_len))
		return 0;
	unsigned int ihl = ((const iphdr *)skb->data)->ihl * 4u;
	auto *tcph = (tcphdr *)(skb->data + ihl);
	if (ihl + tcph->doff * 4u + match_offset + match_len > skb->len)
		return 0;
	unsigned int oldlen = skb->len - ihl;
	mangle_contents(skb, ihl + tcph->doff * 4u, match_offset, match_len, rep_buffer, rep_len);
	tcph = (tcphdr *)(skb->data + ihl);
	unsigned int datalen = skb->len - ihl;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		inet_proto_csum_replace4(&tcph->check, skb, htons((u16)oldlen), htons((u16)datalen), 1);
	} else {
		tcph->check = 0;
		tcph->check = l4_checksum_out(skb, __builtin_offsetof(tcphdr, check), datalen, 6);
	}
	if (rep_len != match_len) {
		nf_ct_set_bit(ct, CTS_SEQ_ADJUST_BIT);
		adjust_tcp_sequence(ntohl(tcph->seq), (int)rep_len - (int)match_len, ct, ctinfo);
	}
	return 1;
}
EXPORT_SYMBOL(nf_nat_mangle_tcp_packet);

int nf_nat_mangle_udp_packet(sk_buff *skb, nf_conn *ct, unsigned int ctinfo, unsigned int match_offset,
			     unsigned int match_len, const char *rep_buffer, unsigned int rep_len)
{
	(void)ct;
	(void)ctinfo;
	unsigned int ihl = ((const iphdr *)skb->data)->ihl * 4u;
	// The helper looked at the wrong packet.
	if (skb->len < ihl + sizeof(udphdr) + match_offset + match_len)
		return 0;
	if (!make_room(skb, match_len, rep_len))
		return 0;
	mangle_contents(skb, ihl + sizeof(udphdr), match_offset, match_len, rep_buffer, rep_len);
	auto *udph = (udphdr *)(skb->data + ihl);
	unsigned int datalen = skb->len - ihl;
	udph->len = htons((u16)datalen);
	if (!udph->check && skb->ip_summed != CHECKSUM_PARTIAL)
		return 1;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		inet_proto_csum_replace4(&udph->check, skb, htons((u16)(datalen + match_len - rep_len)),
					 htons((u16)datalen), 1);
	} else {
		udph->check = 0;
		udph->check = l4_checksum_out(skb, __builtin_offsetof(udphdr, check), datalen, 17);
		if (!udph->check && skb->ip_summed != CHECKSUM_PARTIAL)
			udph->check = 0xFFFF;
	}
	return 1;
}
EXPORT_SYMBOL(nf_nat_mangle_udp_packet);

static void adjust_word(u16 *check, sk_buff *skb, u32 *word, u32 newval)
{
	inet_proto_csum_replace4(check, skb, *word, newval, 0);
	*word = newval;
}

// SACK edges are the other direction's numbers.
static bool sack_adjust(sk_buff *skb, tcphdr *tcph, unsigned int optoff, unsigned int optend,
			const nf_nat_seq_record *natseq)
{
	while (optoff < optend) {
		u8 *op = skb->data + optoff;
		if (op[0] == 0)
			return true;
		if (op[0] == 1) {
			optoff++;
			continue;
		}
		if (optoff + 1 == optend || optoff + op[1] > optend || op[1] < 2)
			return false;
		if (op[0] == 5 && op[1] >= 10 && ((op[1] - 2) % 8) == 0) {
			for (unsigned int i = 2; i < op[1]; i += 4) {
				u32 *edge = (u32 *)(op + i);
				u32 v = ntohl(*edge);
				u32 nv = seq_after(v - natseq->offset_before, natseq->correction_pos)
						 ? v - natseq->offset_after
						 : v - natseq->offset_before;
				adjust_word(&tcph->check, skb, edge, htonl(nv));
			}
		}
		optoff += op[1];
	}
	return true;
}

int nf_nat_seq_adjust(sk_buff *skb, nf_conn *ct, unsigned int ctinfo)
{
	unsigned int dir = CTINFO2DIR(ctinfo);
	nf_conn_nat *nat = nfct_nat(ct);
	if (!nat)
		return 1;
	unsigned int hdr = ip_hdrlen(skb);
	if (!skb_make_writable(skb, hdr + sizeof(tcphdr)))
		return 0;
	auto *tcph = (tcphdr *)(skb->data + hdr);
	const nf_nat_seq_record *this_way = &nat->seq[dir];
	const nf_nat_seq_record *other_way = &nat->seq[!dir];
	u32 seq = ntohl(tcph->seq), ack = ntohl(tcph->ack_seq);
	s16 seqoff = seq_after(seq, this_way->correction_pos) ? this_way->offset_after : this_way->offset_before;
	s16 ackoff = seq_after(ack - other_way->offset_before, other_way->correction_pos) ? other_way->offset_after
											   : other_way->offset_before;
	adjust_word(&tcph->check, skb, &tcph->seq, htonl(seq + seqoff));
	adjust_word(&tcph->check, skb, &tcph->ack_seq, htonl(ack - ackoff));
	if (!skb_make_writable(skb, hdr + tcph->doff * 4u))
		return 0;
	tcph = (tcphdr *)(skb->data + hdr);
	return sack_adjust(skb, tcph, hdr + sizeof(tcphdr), hdr + tcph->doff * 4u, other_way) ? 1 : 0;
}
EXPORT_SYMBOL(nf_nat_seq_adjust);

} // extern "C"
