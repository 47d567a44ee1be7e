// IPv4 output: the header of locally built packets, the corked datagram
// of datagram senders, fragmentation, and the last step to the neighbour.
#include "net/checksum.h"
#include "net/icmp.h"
#include "net/inetpeer.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/bug.h"
#include "vorix/etherdevice.h"
#include "vorix/pkt_sched.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/swap.h"

// Builds IPv4 headers and moves packets to the neighbour layer. ip_queue_xmit and
// ip_build_and_send_pkt head a finished segment, while ip_append_data and ip_append_page gather a
// datagram on the socket's write queue until ip_push_pending_frames sends it or
// ip_flush_pending_frames drops it. The cork in inet_sock keeps route, options and fragment size
// constant between those calls. Senders meet in ip_local_out; ip_output or ip_mc_output then leads
// through POST_ROUTING to ip_finish_output, which calls ip_fragment for oversized packets, and
// ip_finish_output2 adds the link header.
int sysctl_ip_default_ttl = IPDEFTTL;

static int ll_reserved_space(const net_device *dev)
{
	// Rounds down to 16 and adds 16, so the result exceeds the need and stays a multiple of 16: 14
	// bytes give 16, 18 give 32.
	return (int)((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

static int ip_select_ttl(const inet_sock *inet, const dst_entry *dst)
{
	int ttl = inet->uc_ttl;
	if (ttl >= 0)
		return ttl; // 0 is the socket's own choice, sent as it stands
	// A negative uc_ttl means the socket made no choice: the route's hop limit comes next, then
	// the system default.
	ttl = (int)dst_metric(dst, RTAX_HOPLIMIT);
	if (ttl <= 0)
		ttl = sysctl_ip_default_ttl;
	return ttl;
}


void ip_send_check(iphdr *iph)
{
	// The sum covers the check field itself, so it has to be zero while summing.
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}
EXPORT_SYMBOL(ip_send_check);

// The fallback identification for packets whose route has no peer.
static DEFINE_SPINLOCK(ip_fb_id_lock);
static u32 ip_fallback_id;

// Takes the identification from the peer's counter, binding a peer to the route first if there is
// none. Without a route or a peer it falls back to one hashed sequence shared by all such packets.
void __ip_select_ident(iphdr *iph, dst_entry *dst, int more)
{
	rtable *rt = (rtable *)dst;
	if (rt) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		if (rt->peer) {
			iph->id = htons(inet_peer_next_id(rt->peer, more));
			return;
		}
	} else {
		printk("<7>rt_bind_peer(0) @%p\n", __builtin_return_address(0));
	}
	// Each result seeds the next, so reading, hashing and storing must be one step; otherwise two
	// senders could draw the same value. Bottom halves are off because packets are also sent from
	// softirq.
	spin_lock_bh(&ip_fb_id_lock);
	u32 salt = secure_ip_id(ip_fallback_id ^ iph->daddr);
	iph->id = htons((u16)(salt & 0xFFFF));
	ip_fallback_id = salt;
	spin_unlock_bh(&ip_fb_id_lock);
}
EXPORT_SYMBOL(__ip_select_ident);

static void ip_select_ident_more(iphdr *iph, dst_entry *dst, struct sock *sk, int more)
{
	// With DF set the identification is not needed for reassembly. A connected socket still
	// counts, skipping one number per extra segment: a packet of 4 segments passes more = 3 and
	// advances the id by 4. An unconnected one sends 0.
	if (iph->frag_off & htons(IP_DF)) {
		if (sk && inet_sk(sk)->daddr) {
			iph->id = htons(inet_sk(sk)->id);
			inet_sk(sk)->id = (u16)(inet_sk(sk)->id + 1 + more);
		} else {
			iph->id = 0;
		}
	} else {
		__ip_select_ident(iph, dst, more);
	}
}

int dst_output(sk_buff *skb) { return skb_dst(skb)->output(skb); }
EXPORT_SYMBOL(dst_output);

int __ip_local_out(sk_buff *skb)
{
	iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);
	return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

int ip_local_out(sk_buff *skb)
{
	int err = __ip_local_out(skb);
	// A result of 1 means the hook accepted the packet but left sending to the caller; any other
	// value is final.
	if (err == 1)
		err = dst_output(skb);
	return err;
}
EXPORT_SYMBOL(ip_local_out);

// Puts the link header in front and hands the packet on, through the cached header if the route
// has one, else through the neighbour's output function. The buffer is consumed in every case.
int ip_finish_output2(sk_buff *skb)
{
	dst_entry *dst = skb_dst(skb);
	rtable *rt = (rtable *)dst;
	net_device *dev = dst->dev;
	struct net *net = dev_net(dev);
	int hh_len = ll_reserved_space(dev);

	if (rt->rt_type == RTN_MULTICAST) {
		IP_INC_STATS(net, IPSTATS_MIB_OUTMCASTPKTS);
		IP_ADD_STATS(net, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
	} else if (rt->rt_type == RTN_BROADCAST) {
		IP_INC_STATS(net, IPSTATS_MIB_OUTBCASTPKTS);
		IP_ADD_STATS(net, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);
	}

	if (skb_headroom(skb) < hh_len && dev->header_ops) {
		sk_buff *skb2 = skb_realloc_headroom(skb, (unsigned)hh_len);
		if (!skb2) {
			kfree_skb(skb);
			return -ENOMEM;
		}
		// The copy is charged to the socket before the original is freed, so the socket stays
		// referenced throughout.
		if (skb->sk)
			skb_set_owner_w(skb2, skb->sk);
		kfree_skb(skb);
		skb = skb2;
	}

	if (dst->hh) {
		hh_cache *hh = dst->hh;
		unsigned seq;
		int hh_alen;
		do {
			// A writer may replace the cached header during the copy; the sequence check then
			// repeats it, so no half-updated address goes out.
			seq = read_seqbegin(&hh->hh_lock);
			// The copy is rounded up to the alignment unit: with a unit of 16, a 14-byte header
			// copies 16 bytes ending at skb->data, and skb_push exposes just the last 14.
			hh_alen = (hh->hh_len + HH_DATA_MOD - 1) & ~(HH_DATA_MOD - 1);
			memcpy(skb->data - hh_alen, hh->hh_data, (size_t)hh_alen);
		} while (read_seqretry(&hh->hh_lock, seq));
		skb_push(skb, hh->hh_len);
		return hh->hh_output(skb);
	}
	if (dst->neighbour)
		return neigh_output_snapshot(dst->neighbour)(skb);

	if (net_ratelimit())
		printk("<7>ip_finish_output2: No header cache and no neighbour!\n");
	kfree_skb(skb);
	return -EINVAL;
}

static int ip_skb_dst_mtu(const sk_buff *skb)
{
	const inet_sock *inet = skb->sk ? inet_sk(skb->sk) : nullptr;
	// A probing socket tests the path with packets up to the device's own MTU, so the path MTU
	// learned so far is ignored.
	if (inet && inet->pmtudisc == IP_PMTUDISC_PROBE)
		return (int)netdev_mtu_hint(skb_dst(skb)->dev);
	return (int)dst_mtu(skb_dst(skb));
}

int ip_finish_output(sk_buff *skb)
{
	// A GSO packet may exceed the MTU, since it is cut into segments further down.
	if ((int)skb->len > ip_skb_dst_mtu(skb) && !skb_is_gso(skb))
		return ip_fragment(skb, ip_finish_output2);
	return ip_finish_output2(skb);
}

int ip_output(sk_buff *skb)
{
	net_device *dev = skb_dst(skb)->dev;
	IP_INC_STATS(dev_net(dev), IPSTATS_MIB_OUTREQUESTS);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	// A packet netfilter routed again has already passed POSTROUTING once.
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_finish_output(skb);
	return nf_hook_ipv4(NF_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output);
}
EXPORT_SYMBOL(ip_output);

// Makes a sent clone look like a received packet and queues it for input. It keeps its route,
// which is why ip_rcv_finish does no lookup for it; a clone without one is a bug.
int ip_dev_loopback_xmit(sk_buff *newskb)
{
	skb_reset_mac_header(newskb);
	__skb_pull(newskb, (unsigned)skb_network_offset(newskb));
	newskb->pkt_type = PACKET_LOOPBACK;
	newskb->ip_summed = CHECKSUM_UNNECESSARY;
	BUG_ON(!skb_dst(newskb));
	netif_rx(newskb);
	return 0;
}

int ip_mc_output(sk_buff *skb)
{
	struct sock *sk = skb->sk;
	rtable *rt = skb_rtable(skb);
	net_device *dev = rt->dst.dev;

	IP_INC_STATS(dev_net(dev), IPSTATS_MIB_OUTREQUESTS);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);

	if (rt->rt_flags & RTCF_MULTICAST) {
		// Local group members get a clone unless the sending socket turned loopback off. A failed
		// clone costs them the copy but does not stop the transmission.
		if (!sk || inet_sk(sk)->mc_loop) {
			sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
			if (newskb)
				nf_hook_ipv4(NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_dev_loopback_xmit);
		}
		// A TTL of 0 keeps the packet on this host: the loopback clone has been made, so the
		// original ends here and counts as sent.
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if (rt->rt_flags & RTCF_BROADCAST) {
		sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
		if (newskb)
			nf_hook_ipv4(NF_INET_POST_ROUTING, newskb, nullptr, newskb->dev, ip_dev_loopback_xmit);
	}
	if (IPCB(skb)->flags & IPSKB_REROUTED)
		return ip_finish_output(skb);
	return nf_hook_ipv4(NF_INET_POST_ROUTING, skb, nullptr, skb->dev, ip_finish_output);
}
EXPORT_SYMBOL(ip_mc_output);

// Gives a fragment the routing, marking and connection-tracking state of its source packet. What
// the target held is dropped first, and every shared object gains a reference, as both buffers
// will release it on their own.
void ip_copy_metadata(sk_buff *to, sk_buff *from)
{
	to->pkt_type = from->pkt_type;
	to->priority = from->priority;
	to->protocol = from->protocol;
	skb_dst_drop(to);
	if (skb_dst(from))
		dst_hold(skb_dst(from));
	to->dst = from->dst;
	to->dev = from->dev;
	to->mark = from->mark;
	IPCB(to)->flags = IPCB(from)->flags;
	to->tc_index = from->tc_index;
	nf_reset(to);
	to->nfct = from->nfct;
	nf_conntrack_get(to->nfct);
	to->nfctinfo = from->nfctinfo;
	to->nfct_reasm = from->nfct_reasm;
	if (to->nfct_reasm)
		skb_get(to->nfct_reasm);
	to->secmark = from->secmark;
}

// Splits the packet to the route's MTU and passes each piece to output, consuming skb whatever the
// result. If the frag_list already holds pieces of the right shape, they are given headers in
// place; otherwise everything is copied into new buffers.
int ip_fragment(sk_buff *skb, int (*output)(sk_buff *))
{
	rtable *rt = skb_rtable(skb);
	net_device *dev = rt->dst.dev;
	struct net *net = dev_net(dev);
	iphdr *iph = ip_hdr(skb);
	int err = 0;

	if ((iph->frag_off & htons(IP_DF)) && !skb->local_df) {
		IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl((u32)ip_skb_dst_mtu(skb)));
		kfree_skb(skb);
		return -EMSGSIZE;
	}

	// No device fills in a transport checksum spread over fragments.
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err) {
			kfree_skb(skb);
			IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
			return err;
		}
		// skb_checksum_help may have reallocated the head, so the pointer is read again.
		iph = ip_hdr(skb);
	}

	unsigned hlen = iph->ihl * 4u;
	// From here on mtu is the payload room of one fragment: 1500 - 20 = 1480.
	int mtu = (int)dst_mtu(&rt->dst) - (int)hlen;
	IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

	if (skb_has_frags(skb)) {
		// The first piece keeps its page fragments; its payload must end
		// on an 8-byte boundary, as every offset after it counts in eights.
		unsigned first_len = skb_pagelen(skb);
		bool ok = first_len - hlen <= (unsigned)mtu && !((first_len - hlen) & 7) &&
			  !(iph->frag_off & htons(IP_MF | IP_OFFSET)) && !skb_cloned(skb);
		// Every listed piece must fit, end on a multiple of 8 unless it is the last, have headroom
		// for the IP header pushed in front of it, and belong to nobody else, as it is modified in
		// place.
		for (sk_buff *frag = skb_shinfo(skb)->frag_list; ok && frag; frag = frag->next) {
			if ((int)frag->len > mtu || ((frag->len & 7) && frag->next) ||
			    skb_headroom(frag) < (int)hlen || skb_shared(frag))
				ok = false;
		}
		if (ok) {
			// Move the socket's charge from the head onto each piece.
			for (sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
				// ip_push_pending_frames had added each piece's truesize to the head and removed
				// its owner. This is the reverse, so that each piece returns its own share when
				// freed.
				if (skb->sk) {
					sock_hold(skb->sk);
					frag->sk = skb->sk;
					frag->destructor = sock_wfree;
					skb->truesize -= frag->truesize;
				}
			}
			sk_buff *frag = skb_shinfo(skb)->frag_list;
			skb_shinfo(skb)->frag_list = nullptr;
			// The head now stands for its own bytes alone: linear part plus page fragments,
			// without the list.
			skb->data_len = first_len - skb_headlen(skb);
			skb->len = first_len;
			iph->tot_len = htons((u16)skb->len);
			iph->frag_off = htons(IP_MF);
			ip_send_check(iph);
			int offset = 0;
			for (;;) {
				// The next piece is prepared before the current one is sent, because output
				// consumes skb and the header and metadata are copied from it.
				if (frag) {
					frag->ip_summed = CHECKSUM_NONE;
					skb_reset_transport_header(frag);
					__skb_push(frag, hlen);
					skb_reset_network_header(frag);
					memcpy(skb_network_header(frag), iph, hlen);
					iph = ip_hdr(frag);
					iph->tot_len = htons((u16)frag->len);
					ip_copy_metadata(frag, skb);
					if (offset == 0) {
						// The listed pieces never parsed the options they
						// now carry: clean them by the head's account.
						IPCB(frag)->opt = IPCB(skb)->opt;
						ip_options_fragment(frag);
					}
					// Offsets go out in units of 8 bytes: after a first piece with 1480 bytes of
					// payload the next carries 185, then 370.
					offset += (int)(skb->len - hlen);
					iph->frag_off = htons((u16)(offset >> 3));
					if (frag->next)
						iph->frag_off |= htons(IP_MF);
					ip_send_check(iph);
				}
				err = output(skb);
				if (!err)
					IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
				if (err || !frag)
					break;
				skb = frag;
				frag = skb->next;
				skb->next = nullptr;
			}
			if (err == 0) {
				IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
				return 0;
			}
			// The piece that failed was consumed by output; those not yet sent still belong to us.
			while (frag) {
				skb = frag->next;
				kfree_skb(frag);
				frag = skb;
			}
			IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
			return err;
		}
	}

	// Slow path: copy each piece into a new buffer.
	{
		int left = (int)(skb->len - hlen);
		int ptr = (int)hlen;
		int ll_rs = ll_reserved_space(dev);
		// The packet may itself be a fragment being cut again, so offsets continue from its own,
		// and the final piece keeps MF if the packet had it.
		int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
		bool not_last_frag = iph->frag_off & htons(IP_MF);

		while (left > 0) {
			int len = left;
			if (len > mtu)
				len = mtu;
			// Every piece but the last is cut to a multiple of 8. With room for 1480, a payload of
			// 3000 goes out as 1480, 1480 and 40; with room for 1477 each full piece holds 1472.
			if (len < left)
				len &= ~7;
			sk_buff *skb2 = alloc_skb((unsigned)(len + (int)hlen + ll_rs), GFP_ATOMIC);
			if (!skb2) {
				if (net_msg_warn && net_ratelimit())
					printk("<6>IP: frag: no memory for new fragment!\n");
				err = -ENOMEM;
				goto fail;
			}
			ip_copy_metadata(skb2, skb);
			skb_reserve(skb2, ll_rs);
			skb_put(skb2, (unsigned)len + hlen);
			skb_reset_network_header(skb2);
			skb2->transport_header = skb2->network_header + hlen;
			// The new buffer is charged to the sender by hand; sock_wfree takes the same truesize
			// off again when it is freed.
			if (skb->sk) {
				sock_hold(skb->sk);
				skb2->sk = skb->sk;
				skb2->destructor = sock_wfree;
				atomic_add((int)skb2->truesize, &skb->sk->sk_wmem_alloc);
			}
			memcpy(skb_network_header(skb2), skb_network_header(skb), hlen);
			if (skb_copy_bits(skb, ptr, skb_transport_header(skb2), len))
				BUG();
			left -= len;

			iph = ip_hdr(skb2);
			iph->frag_off = htons((u16)(offset >> 3));
			// The first piece has already copied the full header. Cleaning the original now means
			// that the later pieces copy just the options meant for every fragment.
			if (offset == 0)
				ip_options_fragment(skb);
			if (left > 0 || not_last_frag)
				iph->frag_off |= htons(IP_MF);
			ptr += len;
			offset += len;
			iph->tot_len = htons((u16)(len + (int)hlen));
			ip_send_check(iph);

			err = output(skb2);
			if (err)
				goto fail;
			IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
		}
		kfree_skb(skb);
		IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
		return err;
	}
fail:
	kfree_skb(skb);
	IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
	return err;
}
EXPORT_SYMBOL(ip_fragment);

// Sends a transport segment for a socket the caller owns, choosing or reusing its route. The
// buffer is consumed, also on -EHOSTUNREACH. ipfragok keeps DF off for this packet.
int ip_queue_xmit(sk_buff *skb, int ipfragok)
{
	struct sock *sk = skb->sk;
	inet_sock *inet = inet_sk(sk);
	ip_options *opt = inet->opt;
	rtable *rt = skb_rtable(skb);

	if (!rt) {
		rt = (rtable *)__sk_dst_check(sk, 0);
		if (!rt) {
			flowi fl{};
			fl.oif = sk_bound_dev_if_hint(sk);
			fl.mark = sk_mark_hint(sk);
			// With a source route the packet is routed to the first hop, and the real destination
			// travels in the option.
			fl.fl4_dst = (opt && opt->srr) ? opt->faddr : inet->daddr;
			fl.fl4_src = inet->saddr;
			fl.fl4_tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
			fl.proto = sk->sk_protocol;
			fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
			fl.fl_ip_sport = inet->sport;
			fl.fl_ip_dport = inet->dport;
			security_sk_classify_flow(sk, &fl);
			if (ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0))
				goto no_route;
			// The lookup's reference goes to the socket's route cache; this second one belongs to
			// the packet.
			dst_hold(&rt->dst);
			// The new route may lead out of another device. A timer may
			// send from softirq: no sk_dst_lock here, the sock is owned.
			__sk_dst_set(sk, &rt->dst);
			sk_set_route_caps(sk, &rt->dst);
		} else {
			dst_hold(&rt->dst);
		}
		skb_dst_set(skb, &rt->dst);
	}
	// A strict route allows no router in between, so the first hop must be its own gateway.
	if (opt && opt->is_strictroute && rt->rt_dst != rt->rt_gateway)
		goto no_route;

	{
		skb_push(skb, sizeof(iphdr) + (opt ? opt->optlen : 0));
		skb_reset_network_header(skb);
		iphdr *iph = ip_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->tos = inet->tos;
		iph->frag_off = (ip_dont_fragment(sk, &rt->dst) && !ipfragok) ? htons(IP_DF) : 0;
		iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
		iph->protocol = sk->sk_protocol;
		iph->saddr = rt->rt_src;
		iph->daddr = rt->rt_dst;
		if (opt && opt->optlen) {
			// The header length is in 4-byte words: 12 bytes of options raise it from 5 to 8.
			iph->ihl = (unsigned char)(iph->ihl + opt->optlen / 4);
			ip_options_build(skb, opt, inet->daddr, rt, 0);
		}
		int more = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs - 1 : 0;
		// Must follow the frag_off assignment, since the choice of identification depends on DF.
		ip_select_ident_more(iph, &rt->dst, sk, more);
		skb->priority = sk_priority_hint(sk);
		skb->mark = sk_mark_hint(sk);
		return ip_local_out(skb);
	}
no_route:
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
	kfree_skb(skb);
	return -EHOSTUNREACH;
}
EXPORT_SYMBOL(ip_queue_xmit);

// Sends a packet that already has its route attached, with options given by the caller instead of
// the socket's. The header addresses come from the route; daddr serves to fill the last slot of a
// source route.
int ip_build_and_send_pkt(sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr, ip_options *opt)
{
	inet_sock *inet = inet_sk(sk);
	rtable *rt = skb_rtable(skb);

	skb_push(skb, sizeof(iphdr) + (opt ? opt->optlen : 0));
	skb_reset_network_header(skb);
	iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? htons(IP_DF) : 0;
	iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
	iph->daddr = rt->rt_dst;
	iph->saddr = rt->rt_src;
	iph->protocol = sk->sk_protocol;
	ip_select_ident_more(iph, &rt->dst, sk, 0);
	if (opt && opt->optlen) {
		iph->ihl = (unsigned char)(iph->ihl + opt->optlen / 4);
		ip_options_build(skb, opt, daddr, rt, 0);
	}
	skb->priority = sk_priority_hint(sk);
	skb->mark = sk_mark_hint(sk);
	return ip_local_out(skb);
}
EXPORT_SYMBOL(ip_build_and_send_pkt);

// Copy callback for user data in an iovec. If the device will do the checksum it just copies,
// otherwise it sums in the same pass. odd is the position of the block in the buffer: a block
// starting at an odd byte has its sum swapped before it is added.
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, sk_buff *skb)
{
	auto *iov = (iovec *)from;
	if (skb->ip_summed == CHECKSUM_PARTIAL) {
		if (memcpy_fromiovecend((unsigned char *)to, iov, offset, len) < 0)
			return -EFAULT;
	} else {
		__wsum csum = 0;
		if (csum_partial_copy_fromiovecend((unsigned char *)to, iov, offset, (unsigned)len, &csum) < 0)
			return -EFAULT;
		skb->csum = csum_block_add(skb->csum, csum, odd);
	}
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

static void ip_cork_release(inet_sock *inet)
{
	inet->cork.flags &= ~IPCORK_OPT;
	kfree(inet->cork.opt);
	inet->cork.opt = nullptr;
	// Empty once ip_push_pending_frames has handed the route to the packet, so the reference is
	// dropped once.
	if (inet->cork.dst) {
		dst_release(inet->cork.dst);
		inet->cork.dst = nullptr;
	}
}

// Appends up to *copy bytes to the buffer's page fragments through the
// sock's partly filled send page, or a fresh one that becomes it; *copy
// is cut to what the page holds.
static int ip_append_to_send_page(struct sock *sk, sk_buff *skb,
				  int (*getfrag)(void *from, char *to, int offset, int len, int odd, sk_buff *skb),
				  void *from, int offset, int *copy)
{
	int i = skb_shinfo(skb)->nr_frags;
	page *pg = sk->sk_sndmsg_page;
	unsigned int off = sk->sk_sndmsg_off;
	skb_frag_struct *frag;

	if (pg && off < PAGE_SIZE) {
		unsigned int left = (unsigned int)PAGE_SIZE - off;
		// With a 4096-byte page filled to 4000, a request for 300 is cut to 96, and the loop in
		// ip_append_data comes back for the other 204.
		if ((unsigned int)*copy > left)
			*copy = (int)left;
		frag = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
		// Only a fragment ending where the page's fill stopped grows in place.
		if (!frag || frag->page != pg || frag->page_offset + frag->size != off) {
			if (i == MAX_SKB_FRAGS)
				return -EMSGSIZE;
			// The fragment needs its own reference, apart from the socket's, because packet and
			// socket let go of the page at different times.
			get_page(pg);
			skb_fill_page_desc(skb, i, pg, (int)off, 0);
			frag = &skb_shinfo(skb)->frags[i];
		}
	} else if (i < MAX_SKB_FRAGS) {
		if (*copy > (int)PAGE_SIZE)
			*copy = (int)PAGE_SIZE;
		pg = skb_new_send_page(sk, skb, i);
		if (!pg)
			return -ENOMEM;
		frag = &skb_shinfo(skb)->frags[i];
	} else {
		return -EMSGSIZE;
	}

	// The data goes behind the fragment's present end before any length changes, so a failed copy
	// leaves the buffer's sizes as they were.
	if (getfrag(from, (char *)page_address(frag->page) + frag->page_offset + frag->size, offset, *copy,
		    (int)skb->len, skb) < 0)
		return -EFAULT;
	sk->sk_sndmsg_off += (u32)*copy;
	frag->size += (u32)*copy;
	skb->len += (unsigned)*copy;
	skb->data_len += (unsigned)*copy;
	// truesize and the socket's write memory must grow by the same amount, as freeing the buffer
	// returns truesize to the socket.
	skb->truesize += (unsigned)*copy;
	atomic_add(*copy, &sk->sk_wmem_alloc);
	return 0;
}

// The device cuts the datagram itself: one buffer carries the headers and
// every data byte in its pages.
static int ip_ufo_append_data(struct sock *sk,
			      int (*getfrag)(void *from, char *to, int offset, int len, int odd, sk_buff *skb),
			      void *from, int length, int hh_len, int fragheaderlen, int transhdrlen, int mtu,
			      unsigned int flags)
{
	int err;
	sk_queue_covered(sk, &sk->sk_write_queue);
	// Later appends to the same datagram extend this buffer, and the header setup below runs for
	// the first one alone.
	sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	if (!skb) {
		skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20),
					  (flags & MSG_DONTWAIT) != 0, &err);
		if (!skb)
			return err;
		skb_reserve(skb, hh_len);
		skb_put(skb, (unsigned)(fragheaderlen + transhdrlen));
		skb_reset_network_header(skb);
		skb->transport_header = skb->network_header + (u32)fragheaderlen;
		skb->ip_summed = CHECKSUM_PARTIAL;
		skb->csum = 0;
		sk->sk_sndmsg_off = 0;
		// The payload of each piece the device will cut: MTU 1500 with a 20-byte header gives
		// 1480.
		skb_shinfo(skb)->gso_size = (unsigned short)(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = 2; // UDP
		__skb_queue_tail(&sk->sk_write_queue, skb);
	}
	// The transport header has its place in the linear part already, so its bytes are taken off
	// the data still to fetch.
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// Adds length bytes, transport header included, to the socket's pending datagram. The first call
// on an empty queue sets up the cork; later ones take route, options and MTU from it. Each queued
// buffer holds at most one fragment with room for its IP header, so ip_fragment can usually send
// them without copying. After an error the queue remains, and the caller decides whether to flush
// it.
int ip_append_data(struct sock *sk, int (*getfrag)(void *from, char *to, int offset, int len, int odd, sk_buff *skb),
		   void *from, int length, int transhdrlen, ipcm_cookie *ipc, rtable **rtp, unsigned int flags)
{
	inet_sock *inet = inet_sk(sk);
	rtable *rt;
	ip_options *opt = nullptr;
	unsigned int mtu;
	int err, copy, offset = 0;
	sk_buff *skb;

	if (flags & MSG_PROBE)
		return 0;

	sk_queue_covered(sk, &sk->sk_write_queue);
	if (skb_queue_empty(&sk->sk_write_queue)) {
		opt = ipc->opt;
		if (opt) {
			if (!inet->cork.opt) {
				// 40 bytes is the most options an IPv4 header can hold, so a buffer left from
				// earlier fits any later set.
				inet->cork.opt = (ip_options *)kmalloc(sizeof(ip_options) + 40, sk->sk_allocation);
				if (!inet->cork.opt)
					return -ENOBUFS;
			}
			memcpy(inet->cork.opt, opt, sizeof(ip_options) + opt->optlen);
			inet->cork.flags |= IPCORK_OPT;
			inet->cork.addr = ipc->addr;
		}
		rt = *rtp;
		if (!rt)
			return -EFAULT;
		*rtp = nullptr;
		// The caller's route reference moves to the cork; *rtp was cleared so that the caller does
		// not release it as well.
		inet->cork.dst = &rt->dst;
		inet->cork.fragsize = mtu =
			inet->pmtudisc == IP_PMTUDISC_PROBE ? netdev_mtu_hint(rt->dst.dev) : dst_mtu(rt->dst.path ? rt->dst.path : &rt->dst);
		inet->cork.length = 0;
		// The sock holds its own reference on its send page.
		if (sk->sk_sndmsg_page)
			put_page(sk->sk_sndmsg_page);
		sk->sk_sndmsg_page = nullptr;
		sk->sk_sndmsg_off = 0;
	} else {
		rt = (rtable *)inet->cork.dst;
		if (inet->cork.flags & IPCORK_OPT)
			opt = inet->cork.opt;
		// Only the first buffer carries the transport header.
		transhdrlen = 0;
		mtu = inet->cork.fragsize;
	}

	int hh_len = ll_reserved_space(rt->dst.dev);
	int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
	// The longest a fragment may be when another follows, as its payload must be a multiple of 8.
	// With MTU 1006 and a 20-byte header, 986 is cut to 984, giving 1004.
	int maxfraglen = (((int)mtu - fragheaderlen) & ~7) + fragheaderlen;

	// The total length field has 16 bits: with a 20-byte header at most 65515 bytes can be
	// gathered.
	if (inet->cork.length + length > 0xFFFF - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dport, mtu);
		return -EMSGSIZE;
	}

	const unsigned long features = netdev_features_hint(rt->dst.dev);
	int csummode = CHECKSUM_NONE;
	// The device can fill in a checksum for a single packet only, so the first append must bring
	// the transport header and fit the MTU whole.
	if (transhdrlen && length + fragheaderlen <= (int)mtu &&
	    (features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_NO_CSUM)))
		csummode = CHECKSUM_PARTIAL;

	const bool sg = (features & NETIF_F_SG) != 0;
	inet->cork.length += length;

	skb = skb_peek_tail(&sk->sk_write_queue);
	if ((length > (int)mtu || (skb && skb_is_gso(skb))) && sk->sk_protocol == IPPROTO_UDP &&
	    (features & NETIF_F_UFO)) {
		err = ip_ufo_append_data(sk, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, (int)mtu, flags);
		if (err)
			goto error;
		return 0;
	}

	// A buffer that turns out to be the last may fill up to the MTU; one that will be followed
	// must stop at maxfraglen. Zero or a negative value therefore means that a new buffer is due.
	copy = skb ? (int)mtu - (int)skb->len : 0;
	if (skb && copy < length)
		copy = maxfraglen - (int)skb->len;

	while (length > 0) {
		// Without gathering, appends stay in the linear area: what does
		// not fit starts a new fragment-sized buffer.
		if (!sg && skb && copy > skb_tailroom(skb))
			copy = skb_tailroom(skb);
		if (!skb || copy <= 0) {
			sk_buff *skb_prev = skb;
			// Bytes the previous buffer holds beyond maxfraglen have to move to the new one.
			// Filled to 1006 with a limit of 1004, it gives up 2.
			int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
			if (fraggap < 0)
				fraggap = 0;
			int datalen = length + fraggap;
			if (datalen > (int)mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			int fraglen = datalen + fragheaderlen;
			// More data is announced and must go into the linear area, so a whole MTU is reserved
			// at once.
			int alloclen = ((flags & MSG_MORE) && !sg) ? (int)mtu : fraglen;

			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15),
							  (flags & MSG_DONTWAIT) != 0, &err);
			} else {
				skb = nullptr;
				// Buffers after the first do not wait for memory and may go up to twice the send
				// limit, so that a datagram already begun can be completed.
				if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
					skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len + 15), 1, sk->sk_allocation);
				err = -ENOBUFS;
			}
			if (!skb)
				goto error;
			// Only the first buffer asks for a transmit stamp.
			skb_shinfo(skb)->tx_flags = ipc->shtx;
			ipc->shtx = 0;

			skb->ip_summed = (u8)csummode;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			unsigned char *data = skb_put(skb, (unsigned)fraglen);
			skb_set_network_header(skb, 0);
			skb->transport_header = skb->network_header + (u32)fragheaderlen;
			data += fragheaderlen;

			if (fraggap) {
				// The moved bytes take their checksum along: it is computed for the new buffer and
				// subtracted from the previous one.
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				// The moved bytes may sit in the previous buffer's pages.
				if (pskb_trim(skb_prev, (unsigned)maxfraglen)) {
					kfree_skb(skb);
					err = -ENOMEM;
					goto error;
				}
			}

			// length includes the transport header, but getfrag does not supply it. For 8 + 1000
			// bytes in one buffer, datalen is 1008, copy is 1000 and length falls to 0.
			copy = datalen - transhdrlen - fraggap;
			if (copy > 0 && getfrag(from, (char *)data + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			offset += copy;
			length -= datalen - fraggap;
			transhdrlen = 0;
			csummode = CHECKSUM_NONE;
			__skb_queue_tail(&sk->sk_write_queue, skb);
			copy = 0;
			continue;
		}

		if (copy > length)
			copy = length;
		if (!sg) {
			unsigned int off = skb->len;
			if (getfrag(from, (char *)skb_put(skb, (unsigned)copy), offset, copy, (int)off, skb) < 0) {
				// Takes back the space just added, so the buffer holds no unwritten bytes.
				__skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else {
			err = ip_append_to_send_page(sk, skb, getfrag, from, offset, &copy);
			if (err)
				goto error;
		}
		offset += copy;
		length -= copy;
		copy = (int)mtu - (int)skb->len;
		if (copy < length)
			copy = maxfraglen - (int)skb->len;
	}
	return 0;

error:
	// Bytes already queued stay counted; length is now the part that was not taken.
	inet->cork.length -= length;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_append_data);

// The pages are queued by reference as fragments of the corked packets, so
// the device must gather them; the data is never copied.
ssize_t ip_append_page(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	inet_sock *inet = inet_sk(sk);
	int err;

	if (inet->hdrincl)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	sk_queue_covered(sk, &sk->sk_write_queue);
	// The cork must exist already: ip_append_data has to queue the first buffer with the headers
	// before pages can follow.
	if (skb_queue_empty(&sk->sk_write_queue))
		return -EINVAL;

	rtable *rt = (rtable *)inet->cork.dst;
	ip_options *opt = (inet->cork.flags & IPCORK_OPT) ? inet->cork.opt : nullptr;
	const unsigned long features = netdev_features_hint(rt->dst.dev);
	if (!(features & NETIF_F_SG))
		return -EOPNOTSUPP;

	int hh_len = ll_reserved_space(rt->dst.dev);
	int mtu = (int)inet->cork.fragsize;
	int fragheaderlen = (int)sizeof(iphdr) + (opt ? opt->optlen : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;

	// Testing size by itself first keeps the conversion to int and the addition from overflowing.
	if (size > 0xFFFF || inet->cork.length + (int)size > 0xFFFF - fragheaderlen) {
		ip_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dport, (u32)mtu);
		return -EMSGSIZE;
	}

	sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	if (!skb)
		return -EINVAL;

	inet->cork.length += (int)size;
	if (inet->cork.length > mtu && sk->sk_protocol == IPPROTO_UDP &&
	    (features & NETIF_F_UFO)) {
		skb_shinfo(skb)->gso_size = (unsigned short)(mtu - fragheaderlen);
		skb_shinfo(skb)->gso_type = 2; // UDP
	}

	while (size > 0) {
		int len;
		if (skb_is_gso(skb)) {
			len = (int)size;
		} else {
			len = mtu - (int)skb->len;
			// A negative len becomes a huge size_t, fails this test and stays negative, so a new
			// buffer is started just the same.
			if ((size_t)len < size)
				len = maxfraglen - (int)skb->len;
		}
		if (len <= 0) {
			sk_buff *skb_prev = skb;
			int fraggap = (int)skb_prev->len - maxfraglen;
			// Room for headers and the moved bytes is enough, as the payload stays in its pages.
			int alloclen = fragheaderlen + hh_len + fraggap + 15;
			skb = sock_wmalloc(sk, (unsigned long)alloclen, 1, sk->sk_allocation);
			if (!skb) {
				err = -ENOBUFS;
				goto error;
			}
			skb->ip_summed = CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			skb_put(skb, (unsigned)(fragheaderlen + fraggap));
			skb_reset_network_header(skb);
			skb->transport_header = skb->network_header + (u32)fragheaderlen;
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb),
								   fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				if (pskb_trim(skb_prev, (unsigned)maxfraglen)) {
					kfree_skb(skb);
					err = -ENOMEM;
					goto error;
				}
			}
			__skb_queue_tail(&sk->sk_write_queue, skb);
			continue;
		}

		if ((size_t)len > size)
			len = (int)size;
		int i = skb_shinfo(skb)->nr_frags;
		skb_frag_struct *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
		// Data that continues the last fragment in the same page only lengthens it, and the
		// reference already held covers it.
		if (last && last->page == page && last->page_offset + last->size == (u32)offset) {
			last->size += (u32)len;
		} else if (i < MAX_SKB_FRAGS) {
			get_page(page);
			skb_fill_page_desc(skb, i, page, offset, len);
		} else {
			err = -EMSGSIZE;
			goto error;
		}

		if (skb->ip_summed == CHECKSUM_NONE) {
			__wsum csum = csum_partial((const char *)page_address(page) + offset, len, 0);
			// skb->len is still the old length here, which is the position where this block
			// starts; its parity decides how the sum is added.
			skb->csum = csum_block_add(skb->csum, csum, (int)skb->len);
		}
		skb->len += (unsigned)len;
		skb->data_len += (unsigned)len;
		skb->truesize += (unsigned)len;
		atomic_add(len, &sk->sk_wmem_alloc);
		offset += len;
		size -= (size_t)len;
	}
	return 0;

error:
	// size has shrunk with every queued part, so this removes just the remainder.
	inet->cork.length -= (int)size;
	IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
	return err;
}
EXPORT_SYMBOL(ip_append_page);

// Joins the queued buffers into one packet, the first as head and the others on its frag_list,
// writes the IP header and sends it. The cork is released on every path, including an empty queue.
int ip_push_pending_frames(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	rtable *rt = (rtable *)inet->cork.dst;
	int err = 0;

	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *skb = __skb_dequeue(&sk->sk_write_queue);
	if (!skb)
		goto out;
	{
		sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;
		if (skb->data < skb_network_header(skb))
			__skb_pull(skb, (unsigned)skb_network_offset(skb));
		sk_buff *tmp;
		while ((tmp = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
			// Followers keep only their payload. The room of the removed header remains as
			// headroom, where the fast path of ip_fragment writes the real one.
			__skb_pull(tmp, (unsigned)skb_network_header_len(skb));
			*tail_skb = tmp;
			tail_skb = &tmp->next;
			skb->len += tmp->len;
			skb->data_len += tmp->len;
			skb->truesize += tmp->truesize;
			// The head has taken over this piece's truesize and will return it to the socket for
			// both. Without clearing the destructor the charge would be returned twice.
			tmp->destructor = nullptr;
			__sock_put(tmp->sk);
			tmp->sk = nullptr;
		}

		// Sockets that do not insist on path MTU discovery let ip_fragment split the packet even
		// where DF is set.
		if (inet->pmtudisc < IP_PMTUDISC_DO)
			skb->local_df = 1;

		ip_options *opt = nullptr;
		if (inet->cork.flags & IPCORK_OPT)
			opt = inet->cork.opt;

		int df = 0;
		if (inet->pmtudisc >= IP_PMTUDISC_DO ||
		    (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
			df = htons(IP_DF);

		int ttl = rt->rt_type == RTN_MULTICAST ? inet->mc_ttl : ip_select_ttl(inet, &rt->dst);

		iphdr *iph = (iphdr *)skb->data;
		iph->version = 4;
		iph->ihl = 5;
		if (opt) {
			iph->ihl = (unsigned char)(iph->ihl + (opt->optlen >> 2));
			ip_options_build(skb, opt, inet->cork.addr, rt, 0);
		}
		iph->tos = inet->tos;
		iph->frag_off = (u16)df;
		ip_select_ident_more(iph, &rt->dst, sk, 0);
		iph->ttl = (u8)ttl;
		iph->protocol = sk->sk_protocol;
		iph->saddr = rt->rt_src;
		iph->daddr = rt->rt_dst;

		skb->priority = sk_priority_hint(sk);
		skb->mark = sk_mark_hint(sk);
		skb_dst_set(skb, &rt->dst);
		// The packet now owns the cork's route reference, so ip_cork_release must not find it.
		inet->cork.dst = nullptr;

		// Counted before sending, since the buffer may be gone once ip_local_out returns.
		if (iph->protocol == IPPROTO_ICMP)
			icmp_out_count(net, ((icmphdr *)skb_transport_header(skb))->type);

		err = ip_local_out(skb);
		if (err) {
			// Positive values are queueing verdicts. NET_XMIT_CN signals congestion but not a loss
			// of this packet, so it passes as success; the others become -ENOBUFS.
			if (err > 0)
				err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
			if (err)
				IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
		}
	}
out:
	ip_cork_release(inet);
	return err;
}
EXPORT_SYMBOL(ip_push_pending_frames);

// Drops the whole pending datagram and its cork, so the next ip_append_data starts afresh.
void ip_flush_pending_frames(struct sock *sk)
{
	sk_buff *skb;
	while ((skb = skb_dequeue_tail(&sk->sk_write_queue)) != nullptr)
		kfree_skb(skb);
	ip_cork_release(inet_sk(sk));
}
EXPORT_SYMBOL(ip_flush_pending_frames);

// Copy callback for a reply held in one kernel buffer. It sums whatever ip_summed says, because
// ip_send_reply builds the transport checksum from skb->csum.
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, sk_buff *skb)
{
	__wsum csum = csum_partial_copy_nocheck((const char *)dptr + offset, to, len, 0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

// Answers a received packet with len bytes, transport header included, through a socket that is
// not the packet's own. Addresses, ports and options come from the packet, and the data runs
// through the usual append and push. Failures are silent: the caller gets no result.
void ip_send_reply(struct sock *sk, sk_buff *skb, ip_reply_arg *arg, unsigned int len)
{
	inet_sock *inet = inet_sk(sk);
	ip_options_buf replyopts;
	ipcm_cookie ipc{};
	rtable *rt = skb_rtable(skb);

	if (ip_options_echo(&replyopts.opt, skb))
		return;
	// The cork's address stays the final destination, written into the
	// last slot of an echoed source route; the route leads to its first hop.
	__be32 daddr = ipc.addr = rt->rt_src;
	ipc.opt = nullptr;
	if (replyopts.opt.optlen) {
		ipc.opt = &replyopts.opt;
		if (ipc.opt->srr)
			daddr = replyopts.opt.faddr;
	}
	{
		flowi fl{};
		fl.oif = arg->bound_dev_if;
		fl.fl4_dst = daddr;
		fl.fl4_src = rt->rt_spec_dst;
		fl.fl4_tos = (u8)(ip_hdr(skb)->tos & IPTOS_RT_MASK);
		const u16 *ports = (const u16 *)skb_transport_header(skb);
		// The first port of the received header is its source and the second its destination, so
		// they are swapped for the way back.
		fl.fl_ip_sport = ports[1];
		fl.fl_ip_dport = ports[0];
		fl.proto = sk->sk_protocol;
		fl.flags = (u8)arg->flags;
		if (ip_route_output_key(sock_net(sk), &rt, &fl))
			return;
	}

	// The socket's tos, protocol, priority and device are overwritten for each reply, so the lock
	// must cover everything from here to the push.
	spin_lock(&sk->sk_lock.slock);
	skb_queue_covered(&sk->sk_write_queue, &sk->sk_lock.slock);
	sk_unownable_covered(sk);
	inet->tos = ip_hdr(skb)->tos;
	sk->sk_priority = skb->priority;
	sk->sk_protocol = ip_hdr(skb)->protocol;
	sk->sk_bound_dev_if = arg->bound_dev_if;
	// A transport header length of 0 rules out checksum offload in ip_append_data, so the sum
	// gathered in first->csum is complete for that buffer.
	if (ip_append_data(sk, ip_reply_glue_bits, arg->iov->iov_base, (int)len, 0, &ipc, &rt, MSG_DONTWAIT) == 0) {
		sk_buff *first = skb_peek(&sk->sk_write_queue);
		if (first) {
			// The offset counts 16-bit units, so 8 means byte 16 of the transport header; a
			// negative one means that no checksum is wanted. arg->csum adds the part the caller
			// summed beforehand.
			if (arg->csumoffset >= 0)
				*((u16 *)skb_transport_header(first) + arg->csumoffset) =
					csum_fold(csum_add(first->csum, arg->csum));
			first->ip_summed = CHECKSUM_NONE;
			ip_push_pending_frames(sk);
		}
	} else {
		ip_flush_pending_frames(sk);
	}
	spin_unlock(&sk->sk_lock.slock);
	// rt still holds the route only if ip_append_data returned before moving it to the cork.
	ip_rt_put(rt);
}
