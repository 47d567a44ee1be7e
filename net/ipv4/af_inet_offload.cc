// The IPv4 layer's offload callbacks: it checks and strips its own header,
// hands the rest to the transport protocol's callback, and mends its
// header in each segment made or aggregate formed.
#include "net/inet_offload.h"
#include "net/ip.h"
#include "net/protocol.h"
#include "vorix/bug.h"
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/ip.h"
#include "vorix/netdevice.h"
#include "vorix/rcupdate.h"
#include "vorix/skbuff.h"

namespace {

constexpr int GSO_TCPV4 = 0x1, GSO_UDP = 0x2, GSO_DODGY = 0x4, GSO_TCP_ECN = 0x8;

// Checks the IPv4 header at the data and pulls it off, leaving the
// transport header there; 0 or -EINVAL.
int pull_ip_header(sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		return -EINVAL;
	unsigned int ihl = ip_hdr(skb)->ihl * 4u;
	if (ihl < sizeof(iphdr) || !pskb_may_pull(skb, ihl))
		return -EINVAL;
	__skb_pull(skb, ihl);
	skb_reset_transport_header(skb);
	return 0;
}

// hlen bytes at the aggregation offset, from the first fragment when
// they are all there, else from the linear part.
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

} // namespace

extern "C" int inet_gso_send_check(sk_buff *skb)
{
	if (pull_ip_header(skb))
		return -EINVAL;
	int err = -EPROTONOSUPPORT;
	rcu_read_lock();
	const net_protocol *ops = inet_protos[ip_hdr(skb)->protocol];
	if (ops && ops->gso_send_check)
		err = ops->gso_send_check(skb);
	rcu_read_unlock();
	return err;
}

extern "C" sk_buff *inet_gso_segment(sk_buff *skb, int features)
{
	if (!(features & (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM)))
		features &= ~NETIF_F_SG;
	if (skb_shinfo(skb)->gso_type & ~(GSO_TCPV4 | GSO_UDP | GSO_DODGY | GSO_TCP_ECN))
		return (sk_buff *)ERR_PTR(-EINVAL);
	if (pull_ip_header(skb))
		return (sk_buff *)ERR_PTR(-EINVAL);
	const iphdr *iph = ip_hdr(skb);
	u16 id = __builtin_bswap16(iph->id);
	const u8 proto = iph->protocol;

	sk_buff *segs = (sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	rcu_read_lock();
	const net_protocol *ops = inet_protos[proto];
	if (ops && ops->gso_segment)
		segs = ops->gso_segment(skb, features);
	rcu_read_unlock();
	if (!segs || IS_ERR(segs))
		return segs;

	unsigned int offset = 0;
	for (sk_buff *s = segs; s; s = s->next) {
		iphdr *h = ip_hdr(s);
		if (proto == IPPROTO_UDP) {
			// Fragments of one datagram: one identification, running
			// offsets, more-fragments on all but the last.
			h->id = __builtin_bswap16(id);
			u16 frag = (u16)(offset >> 3);
			if (s->next)
				frag |= IP_MF;
			h->frag_off = __builtin_bswap16(frag);
			offset += s->len - s->mac_len - h->ihl * 4u;
		} else {
			h->id = __builtin_bswap16(id++);
		}
		h->tot_len = __builtin_bswap16((u16)(s->len - s->mac_len));
		h->check = 0;
		h->check = ip_fast_csum(skb_network_header(s), h->ihl);
	}
	return segs;
}

extern "C" sk_buff **inet_gro_receive(sk_buff **head, sk_buff *skb)
{
	sk_buff **pp = nullptr;
	int flush = 1;
	const iphdr *iph = (const iphdr *)gro_header(skb, sizeof(iphdr));
	if (!iph)
		goto out;
	rcu_read_lock();
	{
		const net_protocol *ops = inet_protos[iph->protocol];
		// Only plain headers (no options) whose checksum holds.
		if (!ops || !ops->gro_receive || *(const u8 *)iph != 0x45 || ip_fast_csum(iph, 5))
			goto out_unlock;
		// Fragments, datagrams without DF and bytes past the total length
		// are never merged.
		flush = __builtin_bswap16(iph->tot_len) != skb_gro_len(skb) ||
			iph->frag_off != __builtin_bswap16(IP_DF);
		u16 id = __builtin_bswap16(iph->id);
		for (sk_buff *p = *head; p; p = p->next) {
			if (!NAPI_GRO_CB(p)->same_flow)
				continue;
			const iphdr *iph2 = ip_hdr(p);
			if (iph->protocol != iph2->protocol || iph->tos != iph2->tos || iph->saddr != iph2->saddr ||
			    iph->daddr != iph2->daddr) {
				NAPI_GRO_CB(p)->same_flow = 0;
				continue;
			}
			NAPI_GRO_CB(p)->flush |= iph->ttl != iph2->ttl ||
						 (u16)(__builtin_bswap16(iph2->id) + NAPI_GRO_CB(p)->count) != id;
			NAPI_GRO_CB(p)->flush |= flush;
		}
		NAPI_GRO_CB(skb)->flush |= flush;
		NAPI_GRO_CB(skb)->data_offset += (int)sizeof(iphdr);
		skb_set_transport_header(skb, (int)skb_gro_offset(skb));
		pp = ops->gro_receive(head, skb);
	}
out_unlock:
	rcu_read_unlock();
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

extern "C" int inet_gro_complete(sk_buff *skb)
{
	iphdr *iph = ip_hdr(skb);
	u16 newlen = __builtin_bswap16((u16)(skb->len - (u32)skb_network_offset(skb)));
	// The checksum follows the new total length without a full sum.
	u32 sum = (u16)~iph->check;
	sum += (u16)~iph->tot_len;
	sum += newlen;
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	iph->check = (u16)~sum;
	iph->tot_len = newlen;

	int err = -ENOSYS;
	rcu_read_lock();
	const net_protocol *ops = inet_protos[iph->protocol];
	if (ops && ops->gro_complete)
		err = ops->gro_complete(skb);
	else
		WARN_ON_AT(1, "net/ipv4/af_inet", 0);
	rcu_read_unlock();
	return err;
}
