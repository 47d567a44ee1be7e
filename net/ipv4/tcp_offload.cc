// TCP's share of the offloads over IPv4: the checksum of outgoing
// segments (finished by the device or here), software segmentation of a
// large send buffer into MSS-sized segments, and receive aggregation of a
// flow's consecutive segments into one large buffer.
#include "net/checksum.h"
#include "net/ip.h"
#include "net/tcp.h"
#include "vorix/errno.h"
#include "vorix/err.h"
#include "vorix/export.h"
#include "vorix/ip.h"
#include "vorix/netdevice.h"

namespace {

// The pseudo-header's ones'-complement sum added to sum (not folded).
__wsum tcp_pseudo_nofold(__be32 saddr, __be32 daddr, u32 len, __wsum sum)
{
	u64 s = (u64)sum + saddr + daddr + __builtin_bswap16((u16)len) + __builtin_bswap16((u16)IPPROTO_TCP);
	s = (s & 0xffffffff) + (s >> 32);
	s = (s & 0xffffffff) + (s >> 32);
	return (__wsum)s;
}

// The folded, complemented checksum of a segment whose bytes sum to base.
inline __sum16 tcp_v4_check(u32 len, __be32 saddr, __be32 daddr, __wsum base)
{
	return csum_fold(tcp_pseudo_nofold(saddr, daddr, len, base));
}

inline tcphdr *tcp_hdr_rw(const sk_buff *skb) { return (tcphdr *)skb_transport_header(skb); }

// The header's fourth word (data offset, flags, window) as it lies.
inline u32 &tcp_flag_word(tcphdr *th) { return ((u32 *)th)[3]; }
constexpr u32 flag_bit(u8 f) { return __builtin_bswap32((u32)f << 16); }
constexpr u32 TCP_FLAG_CWR = flag_bit(TCPHDR_CWR), TCP_FLAG_URG = flag_bit(TCPHDR_URG),
	      TCP_FLAG_PSH = flag_bit(TCPHDR_PSH), TCP_FLAG_RST = flag_bit(TCPHDR_RST),
	      TCP_FLAG_SYN = flag_bit(TCPHDR_SYN), TCP_FLAG_FIN = flag_bit(TCPHDR_FIN);

// Segmentation types (gso_type): a device's features carry the ones it
// handles from bit NETIF_F_GSO_SHIFT up. DODGY marks a buffer built from
// an untrusted source, to be checked before the device sees it.
constexpr int SKB_GSO_TCPV4 = 0x1, SKB_GSO_DODGY = 0x4, SKB_GSO_TCP_ECN = 0x8, SKB_GSO_TCPV6 = 0x10;

constexpr unsigned TCP_CHECK_OFFSET = 16;
static_assert(__builtin_offsetof(tcphdr, check) == TCP_CHECK_OFFSET);

// Whether the device segments this type itself.
inline bool tcp_gso_ok(const sk_buff *skb, int features)
{
	unsigned long feature = (unsigned long)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;
	return ((unsigned long)features & feature) == feature &&
	       (!skb_has_frags(skb) || (features & NETIF_F_FRAGLIST));
}

inline void set_partial(sk_buff *skb)
{
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = TCP_CHECK_OFFSET;
	skb->ip_summed = CHECKSUM_PARTIAL;
}

// hlen bytes at the aggregation offset: from the first page fragment when
// the headers are there, else from the linear part, pulled if need be.
void *gro_header(sk_buff *skb, unsigned int hlen)
{
	unsigned int off = skb_gro_offset(skb);
	napi_gro_cb *cb = NAPI_GRO_CB(skb);
	if (cb->frag0 && cb->frag0_len >= off + hlen)
		return (u8 *)cb->frag0 + off;
	cb->frag0 = nullptr;
	cb->frag0_len = 0;
	if (!pskb_may_pull(skb, off + hlen))
		return nullptr;
	return skb->data + off;
}

// The IPv4 header of a buffer being aggregated, wherever its bytes are.
const iphdr *gro_network_header(const sk_buff *skb)
{
	const napi_gro_cb *cb = NAPI_GRO_CB(skb);
	const u8 *base = cb->frag0 ? (const u8 *)cb->frag0 : skb->data;
	return (const iphdr *)(base + (skb_network_header(skb) - skb->data));
}

} // namespace

// Fills the checksum of a segment the transmit path built: the pseudo-
// header's part for the device to finish, or all of it. The send path
// splits and trims buffers without keeping a running sum of their data,
// so the software case sums the data itself rather than trust skb->csum.
// The send_check of ipv4_specific.
extern "C" void tcp_v4_send_check(sock *sk, int len, sk_buff *skb)
{
	const inet_sock *inet = inet_sk(sk);
	tcphdr *th = tcp_hdr_rw(skb);
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		th->check = (u16)~tcp_v4_check((u32)len, inet->saddr, inet->daddr, 0);
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = TCP_CHECK_OFFSET;
	} else {
		th->check = 0;
		th->check = tcp_v4_check((u32)len, inet->saddr, inet->daddr,
					 skb_checksum(skb, skb_transport_offset(skb), len, 0));
	}
}

// Prepares an offloaded buffer's checksum for the device (or for software
// segmentation). 0, or -EINVAL on a header that is not there.
extern "C" int tcp_v4_gso_send_check(sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		return -EINVAL;
	const iphdr *iph = ip_hdr(skb);
	tcphdr *th = tcp_hdr_rw(skb);
	th->check = 0;
	th->check = (u16)~tcp_v4_check(skb->len, iph->saddr, iph->daddr, 0);
	set_partial(skb);
	return 0;
}

// Cuts an offloaded buffer into segments of its gso_size, unless the
// device will (NULL). FIN and PSH stay on the last segment, CWR on the
// first. An error pointer on a malformed header or a failed segmentation.
extern "C" sk_buff *tcp_tso_segment(sk_buff *skb, int features)
{
	sk_buff *segs = (sk_buff *)ERR_PTR(-EINVAL);
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		return segs;
	tcphdr *th = tcp_hdr_rw(skb);
	unsigned int thlen = th->doff * 4u;
	if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen))
		return segs;
	// The length the pseudo-header was summed with, to take out again.
	u32 oldlen = (u16)~skb->len;
	__skb_pull(skb, thlen);
	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss)
		return segs;

	if (tcp_gso_ok(skb, features | (SKB_GSO_DODGY << NETIF_F_GSO_SHIFT))) {
		// The device segments; a buffer from an untrusted source gets its
		// type and count checked first.
		int type = skb_shinfo(skb)->gso_type;
		if ((type & ~(SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6)) ||
		    !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
			return segs;
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
		return nullptr;
	}

	segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		return segs;

	// Each segment's pseudo-header length is thlen + mss instead of the
	// whole: adjust the sum by the difference instead of summing again.
	u32 delta = __builtin_bswap32(oldlen + (thlen + mss));
	skb = segs;
	th = tcp_hdr_rw(skb);
	u32 seq = __builtin_bswap32(th->seq);
	do {
		th->fin = th->psh = 0;
		th->check = (u16)~csum_fold((u32)th->check + delta);
		if (skb->ip_summed != CHECKSUM_PARTIAL)
			th->check = csum_fold(csum_partial(skb_transport_header(skb), (int)thlen, skb->csum));
		seq += mss;
		skb = skb->next;
		th = tcp_hdr_rw(skb);
		th->seq = __builtin_bswap32(seq);
		th->cwr = 0;
	} while (skb->next);

	delta = __builtin_bswap32(oldlen + (skb->tail - skb->transport_header) + skb->data_len);
	th->check = (u16)~csum_fold((u32)th->check + delta);
	if (skb->ip_summed != CHECKSUM_PARTIAL)
		th->check = csum_fold(csum_partial(skb_transport_header(skb), (int)thlen, skb->csum));
	return segs;
}

// Merges skb into a held buffer of its flow when it continues it exactly.
// Returns the position of a held buffer to pass up now, or NULL.
extern "C" sk_buff **tcp_gro_receive(sk_buff **head, sk_buff *skb)
{
	sk_buff **pp = nullptr;
	sk_buff *p = nullptr;
	unsigned int len = 0, mss = 1;
	u32 flags = 0;
	int flush = 1;

	tcphdr *th = (tcphdr *)gro_header(skb, sizeof(tcphdr));
	if (!th)
		goto out;
	{
		unsigned int thlen = th->doff * 4u;
		if (thlen < sizeof(tcphdr))
			goto out;
		th = (tcphdr *)gro_header(skb, thlen);
		if (!th)
			goto out;
		NAPI_GRO_CB(skb)->data_offset += (int)thlen;
		len = skb_gro_len(skb);
		flags = tcp_flag_word(th);

		tcphdr *th2 = nullptr;
		for (; (p = *head) != nullptr; head = &p->next) {
			if (!NAPI_GRO_CB(p)->same_flow)
				continue;
			th2 = tcp_hdr_rw(p);
			// The port pair, in one word.
			if (((u32 *)th)[0] != ((u32 *)th2)[0]) {
				NAPI_GRO_CB(p)->same_flow = 0;
				continue;
			}
			break;
		}
		if (p) {
			flush = NAPI_GRO_CB(p)->flush;
			flush |= (flags & TCP_FLAG_CWR) != 0;
			flush |= ((flags ^ tcp_flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH)) != 0;
			flush |= th->ack_seq != th2->ack_seq;
			for (unsigned int i = sizeof(tcphdr); i < thlen; i += 4)
				flush |= *(u32 *)((u8 *)th + i) != *(u32 *)((u8 *)th2 + i);
			mss = skb_shinfo(p)->gso_size;
			// An empty segment, or one larger than the flow's.
			flush |= (len - 1) >= mss;
			flush |= __builtin_bswap32(th2->seq) + skb_gro_len(p) != __builtin_bswap32(th->seq);
			if (flush || skb_gro_receive(head, skb)) {
				mss = 1;
			} else {
				p = *head;
				tcp_flag_word(tcp_hdr_rw(p)) |= flags & (TCP_FLAG_FIN | TCP_FLAG_PSH);
			}
		}
	}
	// A short segment ends the aggregate; flags that need the stack's
	// attention pass it up at once.
	flush = len < mss;
	flush |= (flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0;
	if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
		pp = head;
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}
EXPORT_SYMBOL(tcp_gro_receive);

// Aggregation of IPv4 TCP: only buffers whose checksum is known good.
extern "C" sk_buff **tcp4_gro_receive(sk_buff **head, sk_buff *skb)
{
	const iphdr *iph = gro_network_header(skb);
	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		if (!tcp_v4_check(skb_gro_len(skb), iph->saddr, iph->daddr, skb->csum)) {
			skb->ip_summed = CHECKSUM_UNNECESSARY;
			break;
		}
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	case CHECKSUM_NONE:
		NAPI_GRO_CB(skb)->flush = 1;
		return nullptr;
	default:
		break;
	}
	return tcp_gro_receive(head, skb);
}

extern "C" int tcp_gro_complete(sk_buff *skb)
{
	const tcphdr *th = tcp_hdr(skb);
	set_partial(skb);
	skb_shinfo(skb)->gso_segs = (u16)NAPI_GRO_CB(skb)->count;
	if (th->cwr)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
	return 0;
}
EXPORT_SYMBOL(tcp_gro_complete);

// The aggregate goes up as one offloaded buffer whose checksum the
// pseudo-header part stands for.
extern "C" int tcp4_gro_complete(sk_buff *skb)
{
	const iphdr *iph = ip_hdr(skb);
	tcphdr *th = tcp_hdr_rw(skb);
	th->check = (u16)~tcp_v4_check(skb->len - (u32)skb_transport_offset(skb), iph->saddr, iph->daddr, 0);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	return tcp_gro_complete(skb);
}
