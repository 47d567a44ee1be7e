// ICMP: receive and dispatch, echo and timestamp answers, errors about
// received packets, and the per-route token bucket every message passes.
#include "net/checksum.h"
#include "net/dualstack.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/etherdevice.h"
#include "vorix/export.h"
#include "vorix/inetdevice.h"
#include "vorix/jiffies.h"
#include "vorix/netdevice.h"
#include "vorix/netfilter.h"
#include "vorix/printk.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"

// Received messages enter at icmp_rcv, which checks checksum, type and broadcast rules before it
// picks a handler from a table indexed by type. The echo and timestamp handlers fill an icmp_bxm
// on their stack and answer through icmp_reply, while icmp_send fills one on the heap to report an
// error about a packet. Both senders lock this processor's ICMP socket, look up a route, ask the
// rate limiter and end in icmp_push_reply, which queues the message and sums it. Sockets and
// settings live in the namespace, so icmp_sk_init has to run before anything is sent.
struct icmp_control {
	void (*handler)(sk_buff *skb);
	short error; // this type is an error message
};

static void icmp_discard(sk_buff *skb);
static void icmp_unreach(sk_buff *skb);
static void icmp_redirect(sk_buff *skb);
static void icmp_echo(sk_buff *skb);
static void icmp_timestamp(sk_buff *skb);
static void icmp_address(sk_buff *skb);
static void icmp_address_reply(sk_buff *skb);

// Indexed by the type byte of a message, so a lookup is valid only for types up to NR_ICMP_TYPES;
// icmp_rcv, icmp_send and icmp_glue_bits test that first. The entries given by bare number carry
// error 1, which makes icmp_send refuse to report errors about them.
static const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	[ICMP_ECHOREPLY] = {icmp_discard, 0},
	[1] = {icmp_discard, 1},
	[2] = {icmp_discard, 1},
	[ICMP_DEST_UNREACH] = {icmp_unreach, 1},
	[ICMP_SOURCE_QUENCH] = {icmp_unreach, 1},
	[ICMP_REDIRECT] = {icmp_redirect, 1},
	[6] = {icmp_discard, 1},
	[7] = {icmp_discard, 1},
	[ICMP_ECHO] = {icmp_echo, 0},
	[9] = {icmp_discard, 1},
	[10] = {icmp_discard, 1},
	[ICMP_TIME_EXCEEDED] = {icmp_unreach, 1},
	[ICMP_PARAMETERPROB] = {icmp_unreach, 1},
	[ICMP_TIMESTAMP] = {icmp_timestamp, 0},
	[ICMP_TIMESTAMPREPLY] = {icmp_discard, 0},
	[ICMP_INFO_REQUEST] = {icmp_discard, 0},
	[ICMP_INFO_REPLY] = {icmp_discard, 0},
	[ICMP_ADDRESS] = {icmp_address, 0},
	[ICMP_ADDRESSREPLY] = {icmp_address_reply, 0},
};

#ifndef EHOSTDOWN
#define EHOSTDOWN 112
#endif
#ifndef ENONET
#define ENONET 64
#endif

// The order follows the codes of a destination-unreachable message, 0 to 15, so entries cannot be
// moved. Code 3, port unreachable, gives ECONNREFUSED with 1, and code 4, fragmentation needed,
// gives EMSGSIZE with 0.
const icmp_err icmp_err_convert[] = {
	{ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0},   {EOPNOTSUPP, 0},
	{ENETUNREACH, 1},  {EHOSTDOWN, 1},    {ENONET, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
	{EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

// The exemptions are tested before the bucket, so an exempt message spends no token of the route.
static bool icmpv4_xrlim_allow(struct net *net, rtable *rt, int type, int code)
{
	// Has to come before the shift by type below, which is defined only for small shift counts.
	if (type > NR_ICMP_TYPES)
		return true;
	// Path MTU discovery relies on this message: if it were held back, the sender would keep
	// sending packets that are too big.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (rt->dst.dev && (netdev_flags_hint(rt->dst.dev) & IFF_LOOPBACK))
		return true;
	netns_ipv4_core *core = ipv4_core(net);
	// A set bit means the type is limited. The default mask 0x1818 has bits 3, 4, 11 and 12 set,
	// so unreachable, source quench, time exceeded and parameter problem are limited, while an
	// echo reply, type 0, passes.
	if (!((1 << type) & core->sysctl_icmp_ratemask))
		return true;
	return xrlim_allow(&rt->dst, core->sysctl_icmp_ratelimit);
}

void icmp_out_count(struct net *net, unsigned char type)
{
	ICMPMSGOUT_INC_STATS(net, type);
	ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}

// Callback that ip_append_data runs for each piece of payload it places in a buffer. The offset it
// gets counts from the start of the payload, so the start of the quoted data in the source packet
// is added to it.
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, sk_buff *skb)
{
	auto *icmp_param = (icmp_bxm *)from;
	__wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, (u8 *)to, len, 0);
	// A piece that begins at an odd byte has its sum shifted by one byte against the 16-bit words
	// of the whole; odd tells csum_block_add to correct for that.
	skb->csum = csum_block_add(skb->csum, csum, odd);
	// An error belongs to the offending datagram's connection.
	if (!skb->nfct && icmp_param->data.icmph.type <= NR_ICMP_TYPES &&
	    icmp_pointers[icmp_param->data.icmph.type].error)
		nf_ct_attach(skb, icmp_param->skb);
	return 0;
}

// The namespace's ICMP socket of this processor, locked, in *skp; false
// (nothing held) when it is busy.
static bool icmp_xmit_lock(struct net *net, struct sock **skp) __try_acquires(true, (*skp)->sk_lock.slock)
{
	// Keeps the caller on this processor and its softirqs out while the per-processor socket is in
	// use; icmp_xmit_unlock turns them on again.
	local_bh_disable();
	*skp = ipv4_core(net)->icmp_sk[raw_smp_processor_id()];
	// Tries once and never spins: if sending a message led to another one on the same processor,
	// waiting for the lock would never end. The second message is dropped instead.
	if (!spin_trylock(&(*skp)->sk_lock.slock)) {
		local_bh_enable();
		return false;
	}
	return true;
}

static void icmp_xmit_unlock(struct sock *sk) __releases(sk->sk_lock.slock)
{
	spin_unlock(&sk->sk_lock.slock);
	local_bh_enable();
}

// Builds and sends one message on a socket locked by icmp_xmit_lock. The caller must have set
// data_len, head_len and a header whose checksum field is 0. A failed append empties the queue, so
// that no leftover piece joins the next message on this shared socket.
static void icmp_push_reply(struct sock *sk, icmp_bxm *icmp_param, ipcm_cookie *ipc, rtable **rt)
{
	// The total covers header and payload, and head_len is also passed as the transport header
	// length. The callback thus supplies only payload, and the room in front is filled further
	// down. MSG_DONTWAIT is needed because a spinlock is held.
	if (ip_append_data(sk, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
			   icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
		ip_flush_pending_frames(sk);
		return;
	}
	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (skb) {
		__wsum csum = 0;
		sk_buff *skb1;
		// The message may lie in several buffers, each with the sum of its own payload, but there
		// is one ICMP checksum over everything. The partial sums are joined first and the header
		// is added last.
		skb_queue_walk(&sk->sk_write_queue, skb1) csum = csum_add(csum, skb1->csum);
		icmphdr *icmph = icmp_hdr(skb);
		// Copies the header into the first buffer and adds it to the sum in one pass. For a
		// timestamp reply head_len also takes in the three times behind the header.
		csum = csum_partial_copy_nocheck(&icmp_param->data, icmph, icmp_param->head_len, csum);
		icmph->checksum = csum_fold(csum);
		skb->ip_summed = CHECKSUM_NONE;
		ip_push_pending_frames(sk);
	}
}

// Answers the sender of skb, which must still carry its input route: rt_src gives the address to
// reply to and rt_spec_dst the local address to reply from. If options, socket or route fail, the
// reply is dropped without notice.
void icmp_reply(icmp_bxm *icmp_param, sk_buff *skb)
{
	rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);

	if (ip_options_echo(&icmp_param->replyopts.opt, skb))
		return;
	struct sock *sk;
	if (!icmp_xmit_lock(net, &sk))
		return;
	inet_sock *inet = inet_sk(sk);

	// The handlers copy the request's header with its old checksum, which would otherwise be
	// summed into the new one.
	icmp_param->data.icmph.checksum = 0;
	inet->tos = ip_hdr(skb)->tos;
	ipcm_cookie ipc{};
	// Read now, because the lookup below overwrites rt with the route of the reply.
	__be32 daddr = rt->rt_src;
	ipc.addr = daddr;
	ipc.opt = nullptr;
	if (icmp_param->replyopts.opt.optlen) {
		ipc.opt = &icmp_param->replyopts.opt;
		// With a source route the packet is routed to the first hop, faddr, while ipc.addr keeps
		// the final destination.
		if (ipc.opt->srr)
			daddr = icmp_param->replyopts.opt.faddr;
	}
	{
		flowi fl{};
		fl.fl4_dst = daddr;
		fl.fl4_src = rt->rt_spec_dst;
		fl.fl4_tos = (u8)(ip_hdr(skb)->tos & IPTOS_RT_MASK);
		fl.proto = IPPROTO_ICMP;
		if (ip_route_output_key(net, &rt, &fl))
			goto out_unlock;
	}
	if (icmpv4_xrlim_allow(net, rt, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
		icmp_push_reply(sk, icmp_param, &ipc, &rt);
	// Releases the route found by the lookup above. The input route still belongs to skb, which is
	// why a failed lookup skips this line.
	ip_rt_put(rt);
out_unlock:
	icmp_xmit_unlock(sk);
}

// Reports an error about skb_in to its source; info goes unconverted into the second word of the
// ICMP header, so it must be in network order. Nothing is sent about packets without a route, not
// addressed to this host at link level, or sent to broadcast or multicast, since one such packet
// could draw answers from many hosts.
void icmp_send(sk_buff *skb_in, int type, int code, __be32 info)
{
	rtable *rt = skb_rtable(skb_in);
	if (!rt)
		return;
	struct net *net = dev_net(rt->dst.dev);

	const iphdr *iph = ip_hdr(skb_in);
	// The header is read through a plain pointer from here on, so it has to lie wholly between
	// head and tail.
	if ((u8 *)iph < skb_in->head || (u8 *)(iph + 1) > skb_tail_pointer(skb_in))
		return;
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	// Only the first fragment, at offset 0, holds the transport header the source needs to match
	// the error to a connection.
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	if (type <= NR_ICMP_TYPES && icmp_pointers[type].error) {
		// Never an error about an error.
		if (iph->protocol == IPPROTO_ICMP) {
			u8 inner_type;
			// The inner type is the first byte after the IP header: with ihl 5 that is 20 bytes
			// past the network header. skb_copy_bits also finds it when it is outside the linear
			// part of the buffer.
			if (skb_copy_bits(skb_in, (int)(skb_network_header(skb_in) - skb_in->data) + iph->ihl * 4,
					  &inner_type, 1))
				return;
			// An unreachable about an echo request, type 8, goes on; one about another
			// unreachable, type 3, stops here, which prevents endless exchanges of errors.
			if (inner_type > NR_ICMP_TYPES || icmp_pointers[inner_type].error)
				return;
		}
	}

	struct sock *sk;
	if (!icmp_xmit_lock(net, &sk))
		return;

	__be32 saddr = iph->daddr;
	// A packet for this host is answered from the address it was sent to. For a forwarded one the
	// source stays 0 and is left to the route lookup, unless the setting asks for an address of
	// the incoming interface.
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		net_device *dev = nullptr;
		if (rt->fl.iif && ipv4_core(net)->sysctl_icmp_errors_use_inbound_ifaddr)
			dev = dev_get_by_index(net, rt->fl.iif);
		if (dev) {
			saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
			dev_put(dev);
		} else {
			saddr = 0;
		}
	}

	// The index falls back to 0 for a type beyond the table, to keep the access in bounds. Errors
	// take the packet's TOS bits with internetwork-control precedence; other messages copy the TOS
	// as it is.
	u8 tos = icmp_pointers[type <= NR_ICMP_TYPES ? type : 0].error && type <= NR_ICMP_TYPES
			 ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL)
			 : iph->tos;

	// GFP_ATOMIC because the socket's spinlock is held.
	auto *icmp_param = (icmp_bxm *)kzalloc(sizeof(icmp_bxm), GFP_ATOMIC);
	if (!icmp_param)
		goto out_unlock;
	if (ip_options_echo(&icmp_param->replyopts.opt, skb_in))
		goto out_free;

	icmp_param->data.icmph.type = (u8)type;
	icmp_param->data.icmph.code = (u8)code;
	icmp_param->data.icmph.un.gateway = info;
	icmp_param->data.icmph.checksum = 0;
	icmp_param->skb = skb_in;
	// skb->data need not point at the IP header, and the quote has to start there.
	icmp_param->offset = skb_network_offset(skb_in);
	inet_sk(sk)->tos = tos;
	{
		ipcm_cookie ipc{};
		ipc.addr = iph->saddr;
		ipc.opt = &icmp_param->replyopts.opt;

		flowi fl{};
		fl.fl4_dst = icmp_param->replyopts.opt.srr ? icmp_param->replyopts.opt.faddr : iph->saddr;
		fl.fl4_src = saddr;
		fl.fl4_tos = (u8)(tos & IPTOS_RT_MASK);
		fl.proto = IPPROTO_ICMP;
		fl.fl_icmp_type = (u8)type;
		fl.fl_icmp_code = (u8)code;
		rtable *ort;
		if (__ip_route_output_key(net, &ort, &fl))
			goto out_free;
		if (icmpv4_xrlim_allow(net, ort, type, code)) {
		int room = (int)dst_mtu(&ort->dst);
		if (room > 576)
			room = 576;
		// The whole error is held to 576 bytes or the route's MTU if that is less. Without options
		// and with an MTU of 1500, 576 - 20 - 8 leaves 548 bytes of quote; a shorter packet is
		// quoted whole.
		room -= (int)sizeof(iphdr) + icmp_param->replyopts.opt.optlen;
		room -= (int)sizeof(icmphdr);
		icmp_param->data_len = (int)skb_in->len - icmp_param->offset;
		if (icmp_param->data_len > room)
			icmp_param->data_len = room;
		icmp_param->head_len = sizeof(icmphdr);
		icmp_push_reply(sk, icmp_param, &ipc, &ort);
		}
		ip_rt_put(ort);
	}
out_free:
	// ipc.opt points into this block and icmp_glue_bits reads from it, so it is freed only after
	// the push has returned.
	kfree(icmp_param);
out_unlock:
	icmp_xmit_unlock(sk);
}
EXPORT_SYMBOL(icmp_send);

static void icmp_discard(sk_buff *skb) { inet_dualstack_handler(IPPROTO_ICMP, skb); }

// Hands an error on to the protocol that sent the quoted packet. icmp_rcv has already pulled the
// ICMP header, so skb->data is the quoted IP header. info carries the new MTU or the parameter
// pointer, and 0 for the rest.
static void icmp_unreach(sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		goto out_err;
	{
		icmphdr *icmph = icmp_hdr(skb);
		const iphdr *iph = (const iphdr *)skb->data;
		if (iph->ihl < 5)
			goto out_err;

		u32 info = 0;
		if (icmph->type == ICMP_DEST_UNREACH) {
			switch (icmph->code & 15) {
			case ICMP_FRAG_NEEDED:
				if (sysctl_ip_no_pmtu_disc) {
					if (net_msg_warn && net_ratelimit())
						printk("<6>ICMP: %pI4: fragmentation needed and DF set.\n", &iph->daddr);
				} else {
					// A result of 0 means the reported MTU is not to be used, and then the
					// protocols do not hear of the message.
					info = ip_rt_frag_needed(net, iph, ntohs(icmph->un.frag.mtu), skb->dev);
					if (!info)
						goto out;
				}
				break;
			case ICMP_SR_FAILED:
				if (net_msg_warn && net_ratelimit())
					printk("<6>ICMP: %pI4: Source Route Failed.\n", &iph->daddr);
				break;
			default:
				break;
			}
			if (icmph->code > NR_ICMP_UNREACH)
				goto out;
		} else if (icmph->type == ICMP_PARAMETERPROB) {
			// The pointer is the top byte of the second header word: 0x14000000 gives 20, the
			// offset of the faulty byte.
			info = ntohl(icmph->un.gateway) >> 24;
		}

		// This test runs only when the setting is 0; with the default of 1 the message goes on to
		// the protocols.
		if (!ipv4_core(net)->sysctl_icmp_ignore_bogus_error_responses &&
		    inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
			if (net_ratelimit())
				printk("<4>%pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
				       &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr, skb->dev->name);
			goto out;
		}

		// The 8 bytes after the quoted header hold the ports of TCP and UDP, which the error
		// handlers use to find the socket. With ihl 5 that makes 28 bytes. The pull may move the
		// data, so iph is read again afterwards.
		if (!pskb_may_pull(skb, iph->ihl * 4u + 8))
			goto out;
		iph = (const iphdr *)skb->data;
		int protocol = iph->protocol;

		raw_icmp_error(skb, protocol, info);

		rcu_read_lock();
		const net_protocol *ipprot = rcu_dereference(inet_protos[protocol & (MAX_INET_PROTOS - 1)]);
		if (ipprot && ipprot->err_handler)
			ipprot->err_handler(skb, info);
		rcu_read_unlock();
	}
out:
	return;
out_err:
	ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
}

static void icmp_redirect(sk_buff *skb)
{
	// A message that is really too short counts as an error, while a failed pull of a long enough
	// one does not.
	if (skb->len < sizeof(iphdr))
		goto out_err;
	if (!pskb_may_pull(skb, sizeof(iphdr)))
		goto out;
	{
		const iphdr *iph = (const iphdr *)skb->data;
		icmphdr *icmph = icmp_hdr(skb);
		switch (icmph->code & 7) {
		case ICMP_REDIR_NET:
		case ICMP_REDIR_NETTOS:
		case ICMP_REDIR_HOST:
		case ICMP_REDIR_HOSTTOS:
			// The four codes take the same call with the quoted destination, so a redirect for a
			// net is not treated differently from one for a host.
			ip_rt_redirect(ip_hdr(skb)->saddr, iph->daddr, icmph->un.gateway, iph->saddr, skb->dev);
			break;
		}
	}
out:
	return;
out_err:
	ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
}

static void icmp_echo(sk_buff *skb)
{
	struct net *net = dev_net(skb_dst(skb)->dev);
	if (ipv4_core(net)->sysctl_icmp_echo_ignore_all)
		return;
	icmp_bxm icmp_param;
	memset(&icmp_param, 0, sizeof(icmp_param));
	// Copying the request's header returns its identifier and sequence number unchanged, by which
	// the sender matches the reply.
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_ECHOREPLY;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	// The header has been pulled, so this is the payload alone: a 64-byte request gives 56 bytes
	// here and 8 in head_len.
	icmp_param.data_len = (int)skb->len;
	icmp_param.head_len = sizeof(icmphdr);
	icmp_reply(&icmp_param, skb);
}

static void icmp_timestamp(sk_buff *skb)
{
	if (skb->len < 4) {
		ICMP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
		return;
	}
	icmp_bxm icmp_param;
	memset(&icmp_param, 0, sizeof(icmp_param));
	timespec tv;
	getnstimeofday(&tv);
	// The time is in milliseconds since midnight UTC: 3600 seconds and 500000000 nanoseconds into
	// the day give 3600500. Receive and transmit time share the one reading.
	icmp_param.data.times[1] = htonl((u32)((tv.tv_sec % 86400) * 1000 + tv.tv_nsec / 1000000));
	icmp_param.data.times[2] = icmp_param.data.times[1];
	// The sender's own time goes back as it came, already in network order.
	if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
		return;
	icmp_param.data.icmph = *icmp_hdr(skb);
	icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
	icmp_param.data.icmph.code = 0;
	icmp_param.skb = skb;
	icmp_param.offset = 0;
	icmp_param.data_len = 0;
	// Header and three times, 8 + 12 = 20 bytes, are sent from icmp_param itself, so nothing is
	// quoted from skb.
	icmp_param.head_len = sizeof(icmphdr) + 12;
	icmp_reply(&icmp_param, skb);
}

static void icmp_address(sk_buff *) {}

// Compares a neighbour's netmask with the local addresses and logs a mismatch; no setting is
// changed. It looks only at senders on a directly connected net, and only when the interface both
// logs martians and forwards.
static void icmp_address_reply(sk_buff *skb)
{
	rtable *rt = skb_rtable(skb);
	net_device *dev = skb->dev;
	if (skb->len < 4 || !(rt->rt_flags & RTCF_DIRECTSRC))
		return;
	in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return;
	if (in_dev->ifa_list && IN_DEV_LOG_MARTIANS(in_dev) && IN_DEV_FORWARD(in_dev)) {
		__be32 mask;
		if (!skb_copy_bits(skb, 0, &mask, 4)) {
			bool found = false;
			for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
				if (mask == ifa->ifa_mask && inet_ifa_match(rt->rt_src, ifa)) {
					found = true;
					break;
				}
			}
			if (!found && net_ratelimit())
				printk("<6>Wrong address mask %pI4 from %s/%pI4\n", &mask, dev->name, &rt->rt_src);
		}
	}
	in_dev_put(in_dev);
}

// Consumes skb on each path and returns 0 even for a bad message, which shows only in the
// counters.
int icmp_rcv(sk_buff *skb)
{
	rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	icmphdr *icmph;

	ICMP_INC_STATS_BH(net, ICMP_MIB_INMSGS);

	switch (skb->ip_summed) {
	case CHECKSUM_COMPLETE:
		// A sum from the device that folds to 0 is accepted. Otherwise the message is summed again
		// in software before it is rejected.
		if (!csum_fold(skb->csum))
			break;
		[[fallthrough]];
	case CHECKSUM_NONE:
		skb->csum = 0;
		if (csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
			goto error;
		break;
	default:
		break;
	}

	// From here skb->data and skb->len describe the payload, which the handlers rely on.
	if (!pskb_pull(skb, sizeof(icmphdr)))
		goto error;
	icmph = icmp_hdr(skb);
	ICMPMSGIN_INC_STATS_BH(net, icmph->type);

	if (icmph->type > NR_ICMP_TYPES)
		goto error;

	// Under the default setting a broadcast ping or timestamp request is dropped, so that a whole
	// net does not answer one sender. Of the other types only the address mask pair is accepted
	// from broadcast or multicast.
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
		    ipv4_core(net)->sysctl_icmp_echo_ignore_broadcasts)
			goto error;
		if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
		    icmph->type != ICMP_ADDRESSREPLY)
			goto error;
	}

	if (skb_is_nonlinear(skb))
		ip_send_check(ip_hdr(skb));

	// The handler runs only if the dual-stack call returns nonzero. The type was checked above, so
	// the index is in range.
	if (inet_dualstack_handler(IPPROTO_ICMP, skb) != 0)
		icmp_pointers[icmph->type].handler(skb);

	kfree_skb(skb);
	return 0;
error:
	ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
	kfree_skb(skb);
	return 0;
}

const net_protocol icmp_protocol = {
	.handler = icmp_rcv,
	.no_policy = 1,
	.netns_ok = 1,
};

// Also undoes an icmp_sk_init that failed halfway: the array starts zeroed, so slots without a
// socket are null and skipped.
static void icmp_sk_exit(struct net *net)
{
	netns_ipv4_core *core = ipv4_core(net);
	if (!core->icmp_sk)
		return;
	for (int i = 0; i < (int)nr_cpu_ids; i++)
		if (core->icmp_sk[i])
			inet_ctl_sock_destroy(core->icmp_sk[i]);
	kfree(core->icmp_sk);
	core->icmp_sk = nullptr;
}

static int icmp_sk_init(struct net *net)
{
	netns_ipv4_core *core = ipv4_core(net);
	core->icmp_sk = (struct sock **)kzalloc(sizeof(struct sock *) * (size_t)nr_cpu_ids, GFP_KERNEL);
	if (!core->icmp_sk)
		return -ENOMEM;
	for (int i = 0; i < (int)nr_cpu_ids; i++) {
		if (!cpu_possible(i))
			continue;
		struct sock *sk;
		int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, net);
		if (err < 0) {
			icmp_sk_exit(net);
			return err;
		}
		core->icmp_sk[i] = sk;
		// Room for two 64 KB messages with their buffer overhead.
		sk->sk_sndbuf = 131520;
		// ICMP messages go out without the don't-fragment bit, so a large echo reply can be
		// fragmented.
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
	}
	core->sysctl_icmp_echo_ignore_all = 0;
	core->sysctl_icmp_echo_ignore_broadcasts = 1;
	core->sysctl_icmp_ignore_bogus_error_responses = 1;
	// One token per second for each route, with the burst that xrlim_allow_tokens permits.
	core->sysctl_icmp_ratelimit = 1 * HZ;
	core->sysctl_icmp_ratemask = 0x1818;
	core->sysctl_icmp_errors_use_inbound_ifaddr = 0;
	return 0;
}

static pernet_operations icmp_sk_ops = {
	.init = icmp_sk_init,
	.exit = icmp_sk_exit,
};

// Registration runs icmp_sk_init for the namespaces that exist and for each one created later.
int icmp_init(void) { return register_pernet_subsys(&icmp_sk_ops); }
