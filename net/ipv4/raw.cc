// Raw IPv4 sockets: every datagram of one IP protocol, delivered with its
// header, and sends that either get a header from the IP layer or carry
// their own.
#include "net/checksum.h"
#include "net/icmp.h"
#include "vorix/igmp.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/sock.h"
#include "vorix/capability.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/netdevice.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/slab.h"
#include "vorix/seq_file.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/uaccess.h"

// Implements raw IPv4 sockets on top of one hash table, raw_v4_hashinfo, keyed by protocol number
// and guarded by its lock. Incoming packets and ICMP errors walk a list with __raw_v4_lookup, and
// each matching socket gets its own clone or error report. raw_sendmsg resolves options and a
// route, then passes data to raw_send_hdrinc if the caller supplies the header, or to the IP
// layer's append and push steps if not. raw_prot ties these operations to the socket layer, and a
// proc file lists the sockets of a namespace.
#define SOCKREQ_OUTQ 0x5411
#define SOCKREQ_INQ 0x541b

raw_hashinfo raw_v4_hashinfo = {
	.lock = __RW_LOCK_UNLOCKED(raw_v4_hashinfo.lock),
	.ht = {},
};

static void raw_hash_sk(struct sock *sk)
{
	// For raw sockets num is the protocol number. The mask is a valid way to pick a list only
	// while RAW_HTABLE_SIZE is a power of two.
	hlist_head *head = &raw_v4_hashinfo.ht[inet_sk(sk)->num & (RAW_HTABLE_SIZE - 1)];
	write_lock_bh(&raw_v4_hashinfo.lock);
	// The table holds a reference of its own, dropped in raw_unhash_sk.
	sock_hold(sk);
	hlist_add_head(&sk->sk_node, head);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	write_unlock_bh(&raw_v4_hashinfo.lock);
}

static void raw_unhash_sk(struct sock *sk)
{
	write_lock_bh(&raw_v4_hashinfo.lock);
	// A socket that was never hashed, or is already out, is left alone, so the reference and the
	// usage count are given back just once.
	if (sk_hashed(sk)) {
		hlist_del_init(&sk->sk_node);
		__sock_put(sk);
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
	write_unlock_bh(&raw_v4_hashinfo.lock);
}

// Returns the first match at or after n, so a caller goes on by passing the next node of the last
// result. raw_v4_hashinfo.lock must be held across the whole walk. A zero daddr, or a zero
// rcv_saddr, on the socket matches any address; a connected socket hears only from its peer.
static struct sock *__raw_v4_lookup(struct net *net, hlist_node *n, unsigned short num, __be32 raddr, __be32 laddr,
				    int dif)
{
	for (; n; n = n->next) {
		struct sock *sk = container_of(n, struct sock, sk_node);
		inet_sock *inet = inet_sk(sk);
		if (net_eq(sock_net(sk), net) && inet->num == num && !(inet->daddr && inet->daddr != raddr) &&
		    !(inet->rcv_saddr && inet->rcv_saddr != laddr) && sk_bound_dev_matches(sk, dif) &&
		    ip_mc_sf_allow(sk, laddr, raddr, dif))
			return sk;
	}
	return nullptr;
}

// 1 when the socket's ICMP filter drops the packet.
static int icmp_filter(struct sock *sk, const sk_buff *skb)
{
	u8 hdr[sizeof(icmphdr)];
	// The header may not lie in the linear part of the buffer, in which case it is copied into
	// hdr. A packet too short to hold one is dropped.
	auto *h = (const icmphdr *)skb_header_pointer(skb, (int)skb_transport_offset(skb), sizeof(hdr), hdr);
	if (!h)
		return 1;
	// The filter has one bit per type, and a set bit means drop: data of 0x100 blocks type 8, echo
	// request. Types from 32 up have no bit and pass, and the test also keeps the shift within the
	// width of the word.
	if (h->type < 32) {
		u32 data = raw_sk(sk)->filter.data;
		return ((1U << h->type) & data) != 0;
	}
	return 0;
}

// Takes over the buffer in either case: it is queued on the socket, or counted as a drop and
// freed. It also serves as the backlog handler in raw_prot.
int raw_rcv_skb(struct sock *sk, sk_buff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		atomic_inc(&sk->sk_drops);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return 0;
}

int raw_rcv(struct sock *sk, sk_buff *skb)
{
	// Releases the connection tracking state, which a packet waiting in a receive queue should not
	// keep alive.
	nf_reset(skb);
	// Moves the data start back to the IP header, since raw readers receive it too. With data 20
	// bytes past the header, 20 bytes are pushed.
	skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
	raw_rcv_skb(sk, skb);
	return 0;
}

// Returns 1 if any socket matched, even if its filter refused the packet or the clone failed. The
// caller keeps skb; each receiver gets a clone.
int raw_local_deliver(sk_buff *skb, int protocol)
{
	int hash = protocol & (RAW_HTABLE_SIZE - 1);
	hlist_head *head = &raw_v4_hashinfo.ht[hash];
	// A cheap way out taken without the lock, which suits the common case of no raw socket. The
	// list itself is walked only under the lock.
	if (hlist_empty(head))
		return 0;

	int delivered = 0;
	const iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	read_lock(&raw_v4_hashinfo.lock);
	struct sock *sk = __raw_v4_lookup(net, head->first, (unsigned short)protocol, iph->saddr, iph->daddr,
					  skb->dev->ifindex);
	while (sk) {
		delivered = 1;
		if (iph->protocol != IPPROTO_ICMP || !icmp_filter(sk, skb)) {
			sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
			if (clone)
				raw_rcv(sk, clone);
		}
		sk = __raw_v4_lookup(net, sk->sk_node.next, (unsigned short)protocol, iph->saddr, iph->daddr,
				     skb->dev->ifindex);
	}
	read_unlock(&raw_v4_hashinfo.lock);
	return delivered;
}

static void raw_err(struct sock *sk, sk_buff *skb, u32 info)
{
	inet_sock *inet = inet_sk(sk);
	const icmphdr *icmph = icmp_hdr(skb);
	int type = icmph->type, code = icmph->code;
	int err = 0, harderr = 0;

	if (type == ICMP_SOURCE_QUENCH)
		return;
	// Without IP_RECVERR only a connected socket hears of errors, as an unconnected one could not
	// tell which destination failed.
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;

	switch (type) {
	// Unknown types are treated like an expired time to live: a soft error, reported only to
	// sockets that asked for errors.
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = 1;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		// The conversion table ends at NR_ICMP_UNREACH; larger codes keep the soft EHOSTUNREACH
		// set above.
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_err_convert[code].errno_;
		harderr = icmp_err_convert[code].fatal;
		// A packet that was too big overrides the table's values, and is a hard error unless the
		// socket has turned path MTU discovery off.
		if (code == ICMP_FRAG_NEEDED) {
			harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		}
		break;
	}

	if (inet->recverr) {
		const iphdr *iph = (const iphdr *)skb->data;
		// The data begin with the quoted IP header, so an ihl of 5 puts the payload 20 bytes in. A
		// socket that writes its own headers gets the quoted header as part of its payload.
		u8 *payload = skb->data + iph->ihl * 4;
		if (inet->hdrincl)
			payload = skb->data;
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	if (inet->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

void raw_icmp_error(sk_buff *skb, int protocol, u32 info)
{
	int hash = protocol & (RAW_HTABLE_SIZE - 1);
	read_lock(&raw_v4_hashinfo.lock);
	hlist_node *first = raw_v4_hashinfo.ht[hash].first;
	if (first) {
		const iphdr *iph = (const iphdr *)skb->data;
		struct net *net = dev_net(skb->dev);
		// The quoted packet is one this host sent, so its destination is the remote address and
		// its source the local one, the reverse of raw_local_deliver.
		struct sock *sk = __raw_v4_lookup(net, first, (unsigned short)protocol, iph->daddr, iph->saddr,
						  skb->dev->ifindex);
		while (sk) {
			raw_err(sk, skb, info);
			// Read again after raw_err has handled the buffer, instead of relying on the earlier
			// pointer.
			iph = (const iphdr *)skb->data;
			sk = __raw_v4_lookup(net, sk->sk_node.next, (unsigned short)protocol, iph->daddr, iph->saddr,
					     skb->dev->ifindex);
		}
	}
	read_unlock(&raw_v4_hashinfo.lock);
}

// Sends a packet whose IP header comes from the caller. On the way it takes over the route by
// clearing *rtp, so raw_sendmsg has nothing left to release; before that point the route still
// belongs to raw_sendmsg.
static int raw_send_hdrinc(struct sock *sk, void *from, size_t length, rtable **rtp, unsigned int flags)
{
	inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	rtable *rt = *rtp;
	int err;

	unsigned int mtu = netdev_mtu_hint(rt->dst.dev);
	// The datagram goes out as the caller built it and is not split here, so one larger than the
	// device's MTU is refused and the MTU reported.
	if (length > mtu) {
		ip_local_error(sk, EMSGSIZE, rt->rt_dst, inet->dport, mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		goto out;

	{
		// Room for the link header, rounded to a multiple of 16 and always more than needed: 14
		// bytes give 16, and 20 give 32.
		int hlen = (int)((rt->dst.dev->hard_header_len + rt->dst.dev->needed_headroom) & ~15u) + 16;
		int tlen = rt->dst.dev->needed_tailroom;
		sk_buff *skb = sock_alloc_send_skb(sk, length + (size_t)hlen + (size_t)tlen + 15, flags & MSG_DONTWAIT, &err);
		if (!skb)
			goto error;
		skb_reserve(skb, hlen);
		skb->priority = sk_priority_hint(sk);
		skb->mark = sk_mark_hint(sk);
		skb_dst_set(skb, &rt->dst);
		*rtp = nullptr;

		skb_reset_network_header(skb);
		iphdr *iph = ip_hdr(skb);
		skb_put(skb, (unsigned)length);
		skb->ip_summed = CHECKSUM_NONE;
		skb->transport_header = skb->network_header;
		err = memcpy_fromiovecend((unsigned char *)iph, (iovec *)from, 0, (int)length);
		if (err) {
			err = -EFAULT;
			kfree_skb(skb);
			goto error;
		}

		// Data too short for a field leave it unread: the buffer past
		// them holds whatever it held before.
		unsigned iphlen = length ? iph->ihl * 4u : 0;
		err = -EINVAL;
		// A header that claims more than was sent is refused: an ihl of 15 means 60 bytes, too
		// many for 40 bytes of data. Claims below 20 bytes get past this test and the fields below
		// are then left untouched.
		if (iphlen > length) {
			kfree_skb(skb);
			goto error;
		}
		if (iphlen >= sizeof(*iph)) {
			if (!iph->saddr)
				iph->saddr = rt->rt_src;
			// The checksum covers its own field, so that is zeroed first, and the sum is taken
			// only after the source, length and identification are final.
			iph->check = 0;
			iph->tot_len = htons((u16)length);
			// One that may not be fragmented needs no identification.
			if (!iph->id && !(iph->frag_off & htons(IP_DF)))
				__ip_select_ident(iph, &rt->dst, 0);
			iph->check = ip_fast_csum(iph, iph->ihl);
		}
		// The type byte sits right after the header, so it is read only if the data reach beyond
		// iphlen.
		if (length > offsetof(iphdr, protocol) && iph->protocol == IPPROTO_ICMP && iphlen < length)
			icmp_out_count(net, ((u8 *)iph)[iphlen]);

		// From here the buffer belongs to the hook and the output path, so the error exit does not
		// free it. A positive result means congestion and is turned into -ENOBUFS.
		err = nf_hook_ipv4(NF_INET_LOCAL_OUT, skb, nullptr, rt->dst.dev, dst_output);
		if (err > 0)
			err = -ENOBUFS;
		if (err)
			goto error;
	}
out:
	return 0;
error:
	IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
	// Loss to a full queue is hidden from sockets without IP_RECVERR, though it has been counted
	// as a discard.
	if (err == -ENOBUFS && !inet->recverr)
		err = 0;
	return err;
}

// The type and code an ICMP datagram begins with, as far as its data
// reach: the copy must not walk the vector past them.
static int raw_probe_proto_opt(flowi *fl, msghdr *msg, size_t len)
{
	if (fl->proto != IPPROTO_ICMP)
		return 0;
	u8 type_code[2] = {0, 0};
	// An empty datagram leaves both bytes 0, and one of a single byte gives its type with code 0.
	if (memcpy_fromiovecend(type_code, msg->msg_iov, 0, len < 2 ? (int)len : 2))
		return -EFAULT;
	fl->fl_icmp_type = type_code[0];
	fl->fl_icmp_code = type_code[1];
	return 0;
}

static int raw_sendmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len)
{
	inet_sock *inet = inet_sk(sk);
	ipcm_cookie ipc{};
	rtable *rt = nullptr;
	int free = 0;
	__be32 daddr, saddr;
	u8 tos;
	int err;

	err = -EMSGSIZE;
	// The total length field of IP has 16 bits, so nothing longer could be described.
	if (len > 0xFFFF)
		goto out;
	err = -EOPNOTSUPP;
	if (msg->msg_flags & MSG_OOB)
		goto out;

	if (msg->msg_namelen) {
		auto *usin = (sockaddr_in *)msg->msg_name;
		err = -EINVAL;
		if (msg->msg_namelen < (int)sizeof(*usin))
			goto out;
		if (usin->sin_family != AF_INET) {
			// Shared by all sockets, so the message is printed once and not for every send. A
			// family of 0 is then let through; any other wrong one fails.
			static bool complained;
			if (!complained) {
				complained = true;
				printk("<6>%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
			}
			err = -EAFNOSUPPORT;
			if (usin->sin_family)
				goto out;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		err = -EDESTADDRREQ;
		if (sk->sk_state != TCP_ESTABLISHED)
			goto out;
		daddr = inet->daddr;
	}

	// ipc.addr has two uses. Up to ip_cmsg_send it is the source address, which a control message
	// may replace; it is then saved in saddr and the field takes the destination.
	ipc.addr = inet->saddr;
	ipc.opt = nullptr;
	ipc.oif = sk_bound_dev_if_hint(sk);
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sock_net(sk), msg, &ipc);
		if (err)
			goto out;
		// Options from a control message belong to this call and are freed at done. Those taken
		// from inet->opt belong to the socket, so free stays 0 for them.
		if (ipc.opt)
			free = 1;
	}
	saddr = ipc.addr;
	ipc.addr = daddr;
	if (!ipc.opt)
		ipc.opt = inet->opt;
	if (ipc.opt) {
		err = -EINVAL;
		// A caller who writes the header also writes its options, so the two cannot be combined.
		if (inet->hdrincl)
			goto done;
		// With source routing the packet is routed to the first hop, faddr, while ipc.addr keeps
		// the final destination.
		if (ipc.opt->srr) {
			if (!daddr)
				goto done;
			daddr = ipc.opt->faddr;
		}
	}
	tos = (u8)((inet->tos & IPTOS_RT_MASK) | ((msg->msg_flags & MSG_DONTROUTE) || sock_flag(sk, SOCK_LOCALROUTE)
							    ? RTO_ONLINK
							    : 0));
	// Multicast sends fall back on the socket's multicast interface and source, but only where the
	// caller has chosen none.
	if (ipv4_is_multicast(daddr)) {
		if (!ipc.oif)
			ipc.oif = inet->mc_index;
		if (!saddr)
			saddr = inet->mc_addr;
	}

	{
		flowi fl{};
		fl.oif = ipc.oif;
		fl.mark = sk_mark_hint(sk);
		fl.fl4_dst = daddr;
		fl.fl4_src = saddr;
		fl.fl4_tos = tos;
		// With a caller's header the protocol is whatever that header says, so the route lookup
		// uses IPPROTO_RAW and no ICMP type is probed.
		fl.proto = inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol;
		if (!inet->hdrincl) {
			err = raw_probe_proto_opt(&fl, msg, len);
			if (err)
				goto done;
		}
		err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, !(msg->msg_flags & MSG_DONTWAIT));
	}
	if (err)
		goto done;

	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;
	if (msg->msg_flags & MSG_CONFIRM)
		dst_confirm(&rt->dst);
	if ((msg->msg_flags & MSG_PROBE) && !len) {
		err = 0;
		goto done;
	}

	if (inet->hdrincl) {
		err = raw_send_hdrinc(sk, msg->msg_iov, len, &rt, msg->msg_flags);
	} else {
		// A zero destination is replaced by the one the route lookup settled on.
		if (!ipc.addr)
			ipc.addr = rt->rt_dst;
		// The pending frames belong to the socket, so append, push and flush have to happen under
		// its lock.
		lock_sock(sk);
		err = ip_append_data(sk, ip_generic_getfrag, msg->msg_iov, (int)len, 0, &ipc, &rt, msg->msg_flags);
		// A failed append discards everything pending, including data from earlier MSG_MORE calls.
		if (err)
			ip_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE)) {
			err = ip_push_pending_frames(sk);
			if (err == -ENOBUFS && !inet->recverr)
				err = 0;
		}
		release_sock(sk);
	}
// Errors found before options or a route could exist jump to out instead. The route may be null
// here, if none was found or raw_send_hdrinc took it.
done:
	if (free)
		kfree(ipc.opt);
	ip_rt_put(rt);
out:
	if (err < 0)
		return err;
	return (int)len;
}

static void raw_close(struct sock *sk, long timeout)
{
	(void)ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

static void raw_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip_flush_pending_frames(sk);
	release_sock(sk);
}

static int raw_bind(struct sock *sk, sockaddr *uaddr, int addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *addr = (sockaddr_in *)uaddr;
	int ret = -EINVAL;

	// An address can be bound only while the socket is unconnected, and the length is checked
	// before any field of addr is read.
	if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in))
		goto out;
	{
		unsigned chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
		ret = -EADDRNOTAVAIL;
		if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
		    chk_addr_ret != RTN_BROADCAST)
			goto out;
		// rcv_saddr filters incoming packets in __raw_v4_lookup, while saddr is the source for
		// sends. A multicast or broadcast address may be listened on but not sent from, so saddr
		// is cleared for those.
		inet->rcv_saddr = inet->saddr = addr->sin_addr.s_addr;
		if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
			inet->saddr = 0;
		// A cached route may have been chosen for the old source address.
		sk_dst_reset(sk);
		ret = 0;
	}
out:
	return ret;
}

static int raw_recvmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *sin = (sockaddr_in *)msg->msg_name;
	int err = -EOPNOTSUPP;
	size_t copied = 0;

	if (flags & MSG_OOB)
		goto out;
	if (addr_len)
		*addr_len = sizeof(*sin);
	if (flags & MSG_ERRQUEUE) {
		err = ip_recv_error(sk, msg, (int)len);
		goto out;
	}
	{
		sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
		if (!skb)
			goto out;
		copied = skb->len;
		// For a 100 byte datagram and a 40 byte buffer, 40 bytes are copied, MSG_TRUNC is set and
		// the rest is lost. The call returns 40, or 100 if the caller passed MSG_TRUNC.
		if (len < copied) {
			msg->msg_flags |= MSG_TRUNC;
			copied = len;
		}
		err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
		if (err)
			goto done;
		sock_recv_ts_and_drops(msg, sk, skb);
		if (sin) {
			sin->sin_family = AF_INET;
			// The queued data start at the IP header, so the sender is read from there. Raw
			// sockets have no ports, so that field is 0.
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			sin->sin_port = 0;
			memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
		}
		if (inet->cmsg_flags)
			ip_cmsg_recv(msg, skb);
		if (flags & MSG_TRUNC)
			copied = skb->len;
	done:
		skb_free_datagram(sk, skb);
	}
out:
	if (err)
		return err;
	return (int)copied;
}

static int raw_init(struct sock *sk)
{
	// A cleared filter lets every ICMP type through.
	if (inet_sk(sk)->num == IPPROTO_ICMP)
		memset(&raw_sk(sk)->filter, 0, sizeof(raw_sk(sk)->filter));
	return 0;
}

static int raw_seticmpfilter(struct sock *sk, char *optval, unsigned int optlen)
{
	// Longer input is cut to the filter's size; shorter input replaces only its first bytes and
	// keeps the rest.
	if (optlen > sizeof(struct icmp_filter))
		optlen = sizeof(struct icmp_filter);
	if (copy_from_user(&raw_sk(sk)->filter, optval, optlen))
		return -EFAULT;
	return 0;
}

static int raw_geticmpfilter(struct sock *sk, char *optval, int *optlen)
{
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	// Checked while still signed, as a negative length would turn into a huge unsigned one in
	// copy_to_user.
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(struct icmp_filter))
		len = sizeof(struct icmp_filter);
	// The caller learns the length actually used, which may be less than it asked for.
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &raw_sk(sk)->filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

static int do_raw_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (optname == ICMP_FILTER) {
		if (inet_sk(sk)->num != IPPROTO_ICMP)
			return -EOPNOTSUPP;
		return raw_seticmpfilter(sk, optval, optlen);
	}
	return -ENOPROTOOPT;
}

static int raw_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	return do_raw_setsockopt(sk, level, optname, optval, optlen);
}

int do_raw_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (optname == ICMP_FILTER) {
		if (inet_sk(sk)->num != IPPROTO_ICMP)
			return -EOPNOTSUPP;
		return raw_geticmpfilter(sk, optval, optlen);
	}
	return -ENOPROTOOPT;
}

static int raw_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	return do_raw_getsockopt(sk, level, optname, optval, optlen);
}

static int compat_raw_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return compat_ip_setsockopt(sk, level, optname, optval, optlen);
	// The raw option needs no conversion for 32-bit callers, so only the other levels take a
	// compat route.
	return do_raw_setsockopt(sk, level, optname, optval, optlen);
}

static int compat_raw_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_RAW)
		return compat_ip_getsockopt(sk, level, optname, optval, optlen);
	return do_raw_getsockopt(sk, level, optname, optval, optlen);
}

static int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	switch (cmd) {
	case SOCKREQ_OUTQ: {
		// Each buffer in flight holds the sock itself, so the count has no base unit to take off.
		int amount = sk_wmem_alloc_get(sk);
		return put_user(amount, (int *)arg);
	}
	case SOCKREQ_INQ: {
		int amount = 0;
		// The lock keeps the first buffer from being taken and freed while its length is read.
		// Just that datagram is reported, and an empty queue gives 0.
		spin_lock_bh(&sk->sk_receive_queue.lock);
		sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int *)arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

static int raw_disconnect(struct sock *sk, int flags) __requires(&sk->sk_lock)
{
	inet_sock *inet = inet_sk(sk);
	sk->sk_state = TCP_CLOSE;
	inet->daddr = 0;
	inet->dport = 0;
	sk->sk_bound_dev_if = 0;
	// An address the user bound explicitly survives a disconnect; one picked automatically is
	// cleared.
	if (!(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
		inet->rcv_saddr = inet->saddr = 0;
	sk_dst_reset(sk);
	return 0;
}

proto raw_prot = {
	.name = "RAW",
	.owner = nullptr,
	.obj_size = sizeof(raw_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = {},
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = raw_disconnect,
	.accept = nullptr,
	.ioctl = raw_ioctl,
	.init = raw_init,
	.destroy = raw_destroy,
	.shutdown = nullptr,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.compat_setsockopt = compat_raw_setsockopt,
	.compat_getsockopt = compat_raw_getsockopt,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.sendpage = nullptr,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.get_port = nullptr,
	.memory_allocated = nullptr,
};

static int raw_seq_show(seq_file *seq, void *)
{
	auto *net = (struct net *)seq->private_;
	seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
		      "inode ref pointer drops\n");
	read_lock(&raw_v4_hashinfo.lock);
	// Each line is numbered by its list, which is the socket's protocol.
	for (int i = 0; i < RAW_HTABLE_SIZE; i++) {
		for (hlist_node *n = raw_v4_hashinfo.ht[i].first; n; n = n->next) {
			struct sock *sp = container_of(n, struct sock, sk_node);
			// The table is shared by all namespaces, so sockets of others are skipped.
			if (!net_eq(sock_net(sp), net))
				continue;
			inet_sock *inet = inet_sk(sp);
			// Under sk_callback_lock, which a close's orphaning takes.
			const unsigned int uid = (unsigned int)sock_i_uid(sp);
			const unsigned long ino = sock_i_ino(sp);
			// The local port column carries the protocol number. The remote port and the timer and
			// retransmit columns are constant zeros that keep the layout.
			seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %d\n", i,
				   inet->rcv_saddr, inet->num, inet->daddr, 0, sp->sk_state, sk_wmem_alloc_get(sp),
				   sk_rmem_alloc_get(sp), 0, 0UL, 0, uid, 0, ino, atomic_read(&sp->sk_refcnt), sp,
				   atomic_read(&sp->sk_drops));
		}
	}
	read_unlock(&raw_v4_hashinfo.lock);
	return 0;
}

static int raw_seq_open(inode *inode, file *file) { return single_open_net(inode, file, raw_seq_show); }

static constexpr file_operations raw_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw_seq_open,
	.release = single_release_net,
};

static int raw_init_net(struct net *net)
{
	return proc_net_fops_create(net, "raw", 0444, &raw_seq_fops) ? 0 : -ENOMEM;
}

static void raw_exit_net(struct net *net) { proc_net_remove(net, "raw"); }

static pernet_operations raw_net_ops = {
	.init = raw_init_net,
	.exit = raw_exit_net,
};

int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }
void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }
