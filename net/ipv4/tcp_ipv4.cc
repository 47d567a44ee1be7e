// TCP over IPv4: demultiplexing arriving segments, active and passive
// opens, resets and ACKs without a sock, the protocol record and the
// per-namespace files.
#include "asm/kdebug.h"
#include "net/checksum.h"
#include "net/dualstack.h"
#include "net/filter.h"
#include "vorix/netdevice.h"
#include "vorix/etherdevice.h"
#include "vorix/swap.h"
#include "net/icmp.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/panic.h"
#include "vorix/poll_abi.h"
#include "vorix/export.h"
#include "vorix/fs.h"
#include "vorix/icmp.h"
#include "vorix/seq_file.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/printk.h"
#include "vorix/security.h"
#include "vorix/timekeeping.h"
#include "vorix/init.h"

atomic_long_t tcp_mib[TCP_MIB_MAX];
atomic_long_t tcp_ext_mib[TCP_EXT_MIB_MAX];
atomic_t tcp_sockets_allocated;

inet_conn_tables tcp_hashinfo;
EXPORT_SYMBOL(tcp_hashinfo);

static int tcp_net_id;
struct tcp_net {
	struct sock *ctl_sk; // sends resets and ACKs that no sock owns
};
static struct sock *tcp_ctl_sk(struct net *net) { return ((tcp_net *)net_generic_ptr(net, tcp_net_id))->ctl_sk; }

static u32 tcp_v4_init_sequence(const sk_buff *skb)
{
	return secure_tcp_sequence_number(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, tcp_hdr(skb)->dest,
					  tcp_hdr(skb)->source);
}

static inline int inet_iif(const sk_buff *skb) { return skb_rtable(skb)->rt_iif; }

static inline u16 tcp_v4_csum(int len, __be32 saddr, __be32 daddr, u32 base)
{
	u32 s = csum_add(base, saddr);
	s = csum_add(s, daddr);
	s = csum_add(s, ((u32)htons((u16)len) << 16) | ((u32)IPPROTO_TCP << 8));
	return csum_fold(s);
}

int tcp_v4_connect(struct sock *sk, sockaddr *uaddr, int addr_len)
{
	inet_sock *inet = inet_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	auto *usin = (sockaddr_in *)uaddr;
	if (addr_len < (int)sizeof(sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	__be32 daddr = usin->sin_addr.s_addr, nexthop = daddr;
	if (inet->opt && inet->opt->srr) {
		if (!daddr)
			return -EINVAL;
		nexthop = inet->opt->faddr;
	}
	flowi fl{};
	fl.oif = sk_bound_dev_if_hint(sk);
	fl.mark = sk_mark_hint(sk);
	fl.fl4_dst = nexthop;
	fl.fl4_src = inet->saddr;
	// SO_DONTROUTE keeps the connection to directly attached peers.
	fl.fl4_tos = (u8)((inet->tos & IPTOS_RT_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
	fl.proto = IPPROTO_TCP;
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = usin->sin_port;
	// A transparent socket may connect from the foreign address it bound.
	fl.flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
	rtable *rt = nullptr;
	// The route the connection keeps is the one for the addresses it uses.
	int err = ip_route_fill_unset(sock_net(sk), &fl);
	if (!err) {
		security_sk_classify_flow(sk, &fl);
		err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 1);
	}
	if (err) {
		if (err == -ENETUNREACH)
			IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		return err;
	}
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	if (!inet->opt || !inet->opt->srr)
		daddr = rt->rt_dst;
	if (!inet->saddr)
		inet->saddr = rt->rt_src;
	inet->rcv_saddr = inet->saddr;
	if (tp->rx_opt.ts_recent_stamp && inet->daddr != daddr) {
		tp->rx_opt.ts_recent = 0;
		tp->rx_opt.ts_recent_stamp = 0;
		tp->write_seq = 0;
	}
	// A fresh socket to a peer whose last connection was let out of
	// time-wait early starts from that connection's timestamp.
	if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && rt->rt_dst == daddr) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		inet_peer *peer = rt->peer;
		if (peer && (u32)get_seconds() - (u32)peer->tcp_ts_stamp <= TCP_PAWS_MSL) {
			tp->rx_opt.ts_recent_stamp = (long)peer->tcp_ts_stamp;
			tp->rx_opt.ts_recent = peer->tcp_ts;
		}
	}
	inet->dport = usin->sin_port;
	inet->daddr = daddr;
	inet_csk(sk)->icsk_ext_hdr_len = inet->opt ? inet->opt->optlen : 0;
	tp->rx_opt.mss_clamp = 536;

	// The port is chosen in state SYN_SENT, so that the hash of the
	// sock and its state agree from the start.
	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet_hash_connect(&tcp_death_row, sk);
	if (err)
		goto failure;
	// The route was chosen before the ports were: look it up again with
	// the ports the connection really uses (same addresses, so the same
	// host route and its metrics).
	if (inet->sport != fl.fl_ip_sport || inet->dport != fl.fl_ip_dport) {
		ip_rt_put(rt);
		rt = nullptr;
		fl.fl_ip_sport = inet->sport;
		fl.fl_ip_dport = inet->dport;
		security_sk_classify_flow(sk, &fl);
		err = ip_route_output_flow(sock_net(sk), &rt, &fl, sk, 0);
		if (err) {
			rt = nullptr;
			goto failure;
		}
	}
	dst_hold(&rt->dst);
	sk->sk_gso_type = SK_GSO_TCPV4;
	sk_setup_caps(sk, &rt->dst);
	ip_rt_put(rt);
	rt = nullptr;
	if (!tp->write_seq)
		tp->write_seq = secure_tcp_sequence_number(inet->saddr, inet->daddr, inet->sport, usin->sin_port);
	inet->id = (u16)(tp->write_seq ^ jiffies);
	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;
failure:
	tcp_set_state(sk, TCP_CLOSE);
	if (rt)
		ip_rt_put(rt);
	// A later connect must not send on the route of this failed one.
	__sk_dst_reset(sk);
	sk->sk_route_caps = 0;
	inet->dport = 0;
	return err;
}
EXPORT_SYMBOL(tcp_v4_connect);

// A datagram of the connection was too big for the path: the route
// learns the path's MTU and the connection sends smaller segments.
static void tcp_v4_frag_needed(struct sock *sk, u32 mtu)
{
	dst_entry *dst = __sk_dst_check(sk, 0);
	if (!dst)
		return;
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, mtu);
	// Kept for the error the connection ends with, should it never get
	// through: a sender that may not fragment was refused a smaller MTU.
	if (mtu < dst_mtu(dst) && ip_dont_fragment(sk, dst))
		sk->sk_err_soft = EMSGSIZE;
	mtu = dst_mtu(dst);
	if (inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		tcp_simple_retransmit(sk);
	}
}

// ICMP errors for a connection.
void tcp_v4_err(sk_buff *icmp_skb, u32 info)
{
	auto *iph = (const iphdr *)icmp_skb->data;
	auto *th = (const tcphdr *)(icmp_skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(icmp_skb)->type;
	const int code = icmp_hdr(icmp_skb)->code;
	struct net *net = dev_net(icmp_skb->dev);
	if (icmp_skb->len < (unsigned)(iph->ihl << 2) + 8) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	struct sock *sk = __inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source,
					inet_iif(icmp_skb));
	if (!sk) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(inet_twsk(sk));
		return;
	}
	bh_lock_sock(sk);
	tcp_sock *tp = tcp_sk(sk);
	u32 seq = ntohl(th->seq);
	int err;
	if (sock_owned_by_user(sk))
		TCP_NET_INC(net, TCPEXT_MIB_LOCKDROPPEDICMPS);
	if (sk->sk_state == TCP_CLOSE)
		goto out;
	if (sk->sk_state != TCP_LISTEN && !between(seq, tp->snd_una, tp->snd_nxt)) {
		// Not for anything in flight: a blind or stale error.
		TCP_NET_INC(net, TCPEXT_MIB_OUTOFWINDOWICMPS);
		goto out;
	}
	switch (type) {
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_DEST_UNREACH:
		if (code > NR_ICMP_UNREACH)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			if (!sock_owned_by_user(sk) && sk->sk_state != TCP_LISTEN)
				tcp_v4_frag_needed(sk, info);
			goto out;
		}
		err = icmp_err_convert[code].errno_;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	default:
		goto out;
	}
	if (sk->sk_state == TCP_LISTEN) {
		// The error quotes a SYN-ACK: the request it answered is given up,
		// the listener itself is not told.
		if (sock_owned_by_user(sk))
			goto out;
		request_sock **prev;
		request_sock *req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
		if (!req)
			goto out;
		if (req->sk)
			printk(KERN_WARNING "TCP: ICMP error for a request that already has its child\n");
		if (seq != tcp_rsk(req)->snt_isn) {
			TCP_NET_INC(net, TCPEXT_MIB_OUTOFWINDOWICMPS);
			goto out;
		}
		inet_csk_reqsk_queue_drop(sk, req, prev);
		if (inet_csk_reqsk_queue_len(sk) == 0)
			inet_csk_delete_keepalive_timer(sk);
		goto out;
	}
	// An unreachable for the oldest segment says the path, not the
	// network's load, lost it: take back one step of the backoff.
	if (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) &&
	    seq == tp->snd_una && inet_csk(sk)->icsk_retransmits && inet_csk(sk)->icsk_backoff) {
		inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_backoff--;
		// A long retry limit lets the count pass 32: the shared helper
		// caps it where a plain shift would wrap to a short time-out.
		icsk->icsk_rto = __tcp_set_rto(tp);
		icsk->icsk_rto = inet_csk_rto_backoff(icsk, TCP_RTO_MAX);
		if (sk_buff *head = tcp_write_queue_head(sk)) {
			const u32 age = tcp_time_stamp - TCP_SKB_CB(head)->when;
			const u32 remaining = icsk->icsk_rto - (age < icsk->icsk_rto ? age : icsk->icsk_rto);
			if (remaining)
				inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
			else if (sock_owned_by_user(sk))
				inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, HZ / 20, TCP_RTO_MAX);
			else
				tcp_retransmit_timer(sk);
		}
	}
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
		if (!sock_owned_by_user(sk)) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
			tcp_done(sk);
		} else {
			sk->sk_err_soft = err;
		}
		goto out;
	}
	if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	} else {
		sk->sk_err_soft = err;
	}
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

// A reset for a segment that no sock takes, or that a sock refuses. Never
// answers a reset.
void tcp_v4_send_reset(struct sock *sk, sk_buff *skb)
{
	const tcphdr *th = tcp_hdr(skb);
	struct {
		tcphdr th;
	} rep;
	if (th->rst)
		return;
	if (skb_rtable(skb)->rt_type != RTN_LOCAL)
		return;
	__builtin_memset(&rep, 0, sizeof(rep));
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = sizeof(tcphdr) / 4;
	rep.th.rst = 1;
	if (th->ack) {
		rep.th.seq = th->ack_seq;
	} else {
		rep.th.ack = 1;
		rep.th.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2));
	}
	iovec iov = {&rep, sizeof(rep.th)};
	ip_reply_arg arg{};
	arg.iov = &iov;
	arg.iovlen = 1;
	arg.csum = 0;
	rep.th.check = tcp_v4_csum(sizeof(rep.th), ip_hdr(skb)->daddr, ip_hdr(skb)->saddr,
				   csum_partial(&rep.th, sizeof(rep.th), 0));
	arg.csumoffset = -1;
	// A transparent socket answers from the foreign address it took over.
	arg.flags = (sk && inet_sk(sk)->transparent) ? IP_REPLY_ARG_NOSRCCHECK : 0;
	struct net *net = dev_net(skb_dst(skb)->dev);
	ip_send_reply(tcp_ctl_sk(net), skb, &arg, sizeof(rep.th));
	TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
	TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}
EXPORT_SYMBOL(tcp_v4_send_reset);

void tcp_v4_send_ack(sk_buff *skb, u32 seq, u32 ack, u32 win, u32 ts, int oif, int reply_flags)
{
	const tcphdr *th = tcp_hdr(skb);
	struct {
		tcphdr th;
		__be32 opt[3];
	} rep;
	__builtin_memset(&rep.th, 0, sizeof(rep.th));
	unsigned len = sizeof(rep.th);
	if (ts) {
		rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
		rep.opt[1] = htonl(tcp_time_stamp);
		rep.opt[2] = htonl(ts);
		len += TCPOLEN_TSTAMP_ALIGNED;
	}
	rep.th.dest = th->source;
	rep.th.source = th->dest;
	rep.th.doff = (unsigned short)(len / 4);
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.ack = 1;
	rep.th.window = htons((u16)win);
	rep.th.check = tcp_v4_csum((int)len, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, csum_partial(&rep, (int)len, 0));
	iovec iov = {&rep, len};
	ip_reply_arg arg{};
	arg.iov = &iov;
	arg.iovlen = 1;
	arg.csumoffset = -1;
	arg.flags = reply_flags;
	arg.bound_dev_if = oif;
	struct net *net = dev_net(skb_dst(skb)->dev);
	ip_send_reply(tcp_ctl_sk(net), skb, &arg, len);
	TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
}

static void tcp_v4_reqsk_send_ack(struct sock *sk, sk_buff *skb, request_sock *req)
{
	tcp_v4_send_ack(skb, tcp_rsk(req)->snt_isn + 1, tcp_rsk(req)->rcv_isn + 1, req->rcv_wnd, req->ts_recent, 0,
			inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0);
}

static int __tcp_v4_send_synack(struct sock *sk, request_sock *req, dst_entry *dst)
{
	const inet_request_sock *ireq = inet_rsk(req);
	if (!dst && (dst = inet_csk_route_req(sk, req)) == nullptr)
		return -1;
	int err = -1;
	sk_buff *skb = tcp_make_synack(sk, dst, req);
	if (skb) {
		auto *th = (tcphdr *)skb_transport_header(skb);
		th->check = 0;
		th->check = tcp_v4_csum((int)skb->len, ireq->loc_addr, ireq->rmt_addr, csum_partial(th, (int)skb->len, 0));
		err = ip_build_and_send_pkt(skb, sk, ireq->loc_addr, ireq->rmt_addr, ireq->opt);
		if (err == 2) // congestion notified: the SYN-ACK went
			err = 0;
	}
	dst_release(dst);
	return err;
}

static int tcp_v4_send_synack(struct sock *sk, request_sock *req) { return __tcp_v4_send_synack(sk, req, nullptr); }

static void tcp_v4_reqsk_destructor(request_sock *req) { kfree(inet_rsk(req)->opt); }

static void tcp_v4_reqsk_send_reset(struct sock *sk, sk_buff *skb) { tcp_v4_send_reset(sk, skb); }

request_sock_ops tcp_request_sock_ops = {
	.family = AF_INET,
	.obj_size = sizeof(tcp_request_sock),
	.slab = nullptr,
	.slab_name = nullptr,
	.rtx_syn_ack = tcp_v4_send_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_reqsk_send_reset,
	.destructor = tcp_v4_reqsk_destructor,
};

int sysctl_tcp_syncookies;

// Whether a SYN that would start a new connection must be dropped: an old
// duplicate by the peer's remembered timestamp (with time-wait recycling),
// or, with the SYN table nearly full, one from a peer never proven alive.
// The route found on the way is handed back for the SYN-ACK.
static bool tcp_v4_syn_refused(struct sock *sk, request_sock *req, const tcp_options_received *opt, __be32 saddr,
			       dst_entry **dstp)
{
	inet_peer *peer = nullptr;
	if (opt->saw_tstamp && tcp_death_row.sysctl_tw_recycle && (*dstp = inet_csk_route_req(sk, req)) != nullptr) {
		rtable *rt = (rtable *)*dstp;
		if (!rt->peer)
			rt_bind_peer(rt, 0);
		peer = rt->peer;
		if (peer && peer->v4daddr == saddr) {
			if ((u32)get_seconds() < (u32)peer->tcp_ts_stamp + TCP_PAWS_MSL &&
			    (s32)(peer->tcp_ts - req->ts_recent) > TCP_PAWS_WINDOW) {
				TCP_NET_INC(sock_net(sk), TCPEXT_MIB_PAWSPASSIVE);
				dst_release(*dstp);
				*dstp = nullptr;
				return true;
			}
		} else {
			peer = nullptr;
		}
	}
	if (!sysctl_tcp_syncookies &&
	    sysctl_max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (sysctl_max_syn_backlog >> 2) &&
	    (!peer || !peer->tcp_ts_stamp) && (!*dstp || !dst_metric(*dstp, RTAX_RTT))) {
		const inet_request_sock *ireq = inet_rsk(req);
		if (net_ratelimit())
			printk("<7>TCP: drop open request from %pI4/%u\n", &ireq->rmt_addr, ntohs(ireq->rmt_port));
		if (*dstp) {
			dst_release(*dstp);
			*dstp = nullptr;
		}
		return true;
	}
	return false;
}

// Once a minute at most: a flood must not flood the log too.
static void syn_flood_warning(const sk_buff *skb)
{
	static unsigned long warntime;
	if (!warntime || time_after(jiffies, warntime + HZ * 60)) {
		warntime = jiffies;
		printk("<6>possible SYN flooding on port %d. Sending cookies.\n", ntohs(tcp_hdr(skb)->dest));
	}
}

int tcp_v4_conn_request(struct sock *sk, sk_buff *skb)
{
	tcp_options_received tmp_opt;
	__be32 saddr = ip_hdr(skb)->saddr, daddr = ip_hdr(skb)->daddr;
	u32 isn = TCP_SKB_CB(skb)->when;
	bool want_cookie = false;
	dst_entry *dst = nullptr;

	// Broadcast and multicast SYNs are not answered.
	if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		goto drop;
	if (inet_csk_reqsk_queue_is_full(sk) && !isn) {
		if (sysctl_tcp_syncookies)
			want_cookie = true;
		else
			goto drop;
	}
	// An accept queue full of young requests: no more.
	if (sk_acceptq_is_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_LISTENOVERFLOWS);
		goto drop;
	}
	{
		request_sock *req = (request_sock *)kmem_cache_zalloc(tcp_request_sock_ops.slab, GFP_ATOMIC);
		if (!req)
			goto drop;
		req->rsk_ops = &tcp_request_sock_ops;
		__builtin_memset(&tmp_opt, 0, sizeof(tmp_opt));
		tmp_opt.mss_clamp = 536;
		tmp_opt.user_mss = tcp_sk(sk)->rx_opt.user_mss;
		tcp_parse_options(skb, &tmp_opt, 0);
		// A cookie without a timestamp cannot carry the options.
		if (want_cookie && !tmp_opt.saw_tstamp)
			tcp_clear_options(&tmp_opt);
		tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;

		inet_request_sock *ireq = inet_rsk(req);
		req->mss = tmp_opt.mss_clamp;
		req->ts_recent = tmp_opt.saw_tstamp ? tmp_opt.rcv_tsval : 0;
		ireq->tstamp_ok = tmp_opt.tstamp_ok;
		ireq->sack_ok = tmp_opt.sack_ok;
		ireq->snd_wscale = tmp_opt.snd_wscale;
		ireq->wscale_ok = tmp_opt.wscale_ok;
		ireq->acked = 0;
		ireq->ecn_ok = 0;
		ireq->loc_addr = daddr;
		ireq->rmt_addr = saddr;
		ireq->rmt_port = tcp_hdr(skb)->source;
		ireq->opt = nullptr;
		if (IPCB(skb)->opt.optlen) {
			auto *opt = (ip_options *)kmalloc(sizeof(ip_options) + IPCB(skb)->opt.optlen, GFP_ATOMIC);
			if (opt && ip_options_echo(opt, skb) == 0)
				ireq->opt = opt;
			else
				kfree(opt);
		}
		ireq->no_srccheck = inet_sk(sk)->transparent;
		if (security_inet_conn_request(sk, skb, req)) {
			reqsk_free(req);
			goto drop;
		}
		if (!want_cookie && sysctl_tcp_ecn && tcp_hdr(skb)->ece && tcp_hdr(skb)->cwr)
			ireq->ecn_ok = 1;
		tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
		if (want_cookie) {
			syn_flood_warning(skb);
			req->cookie_ts = tmp_opt.tstamp_ok;
			isn = cookie_v4_init_sequence(sk, skb, &req->mss);
		} else if (!isn) {
			if (tcp_v4_syn_refused(sk, req, &tmp_opt, saddr, &dst)) {
				reqsk_free(req);
				goto drop;
			}
			isn = tcp_v4_init_sequence(skb);
		}
		tcp_rsk(req)->snt_isn = isn;
		if (__tcp_v4_send_synack(sk, req, dst) || want_cookie) {
			reqsk_free(req);
			if (!want_cookie)
				goto drop;
			return 0;
		}
		inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
	}
	return 0;
drop:
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_LISTENDROPS);
	return 0;
}
EXPORT_SYMBOL(tcp_v4_conn_request);

// The child sock of a completed handshake.
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, sk_buff *skb, request_sock *req, dst_entry *dst)
{
	if (sk_acceptq_is_full(sk))
		goto exit_overflow;
	if (!dst && (dst = inet_csk_route_req(sk, req)) == nullptr)
		goto exit;
	{
		struct sock *newsk = tcp_create_openreq_child(sk, req, skb);
		if (!newsk)
			goto exit;
		inet_sock *newinet = inet_sk(newsk);
		const inet_request_sock *ireq = inet_rsk(req);
		newsk->sk_gso_type = SK_GSO_TCPV4;
		sk_setup_caps(newsk, dst);
		newinet->daddr = ireq->rmt_addr;
		newinet->rcv_saddr = ireq->loc_addr;
		newinet->saddr = ireq->loc_addr;
		newinet->opt = ireq->opt;
		inet_rsk(req)->opt = nullptr;
		newinet->mc_index = inet_iif(skb);
		newinet->mc_ttl = ip_hdr(skb)->ttl;
		inet_csk(newsk)->icsk_ext_hdr_len = newinet->opt ? newinet->opt->optlen : 0;
		newinet->id = (u16)(tcp_sk(newsk)->write_seq ^ jiffies);
		tcp_mtup_init(newsk);
		tcp_sync_mss(newsk, dst_mtu(dst));
		tcp_sk(newsk)->advmss = (u16)dst_metric(dst, RTAX_ADVMSS);
		if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < tcp_sk(newsk)->advmss)
			tcp_sk(newsk)->advmss = tcp_sk(sk)->rx_opt.user_mss;
		tcp_init_metrics(newsk);
		__inet_hash_nolisten(newsk, nullptr);
		__inet_inherit_port(sk, newsk);
		return newsk;
	}
exit_overflow:
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_LISTENOVERFLOWS);
exit:
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_LISTENDROPS);
	dst_release(dst);
	return nullptr;
}
EXPORT_SYMBOL(tcp_v4_syn_recv_sock);

// A child found here is returned locked; tcp_child_process unlocks it.
// Outside the analysis: a lock on the socket handed back, on some returns.
static struct sock *tcp_v4_hnd_req(struct sock *sk, sk_buff *skb) __no_lock_analysis
{
	const tcphdr *th = tcp_hdr(skb);
	const iphdr *iph = ip_hdr(skb);
	request_sock **prev;
	request_sock *req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr);
	if (req)
		return tcp_check_req(sk, skb, req, prev);
	struct sock *nsk = __inet_lookup_established(sock_net(sk), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
						     ntohs(th->dest), inet_iif(skb));
	if (nsk) {
		if (nsk->sk_state != TCP_TIME_WAIT) {
			bh_lock_sock(nsk);
			return nsk;
		}
		inet_twsk_put(inet_twsk(nsk));
		return nullptr;
	}
	if (!th->syn && !th->rst && th->ack)
		sk = cookie_v4_check(sk, skb, &IPCB(skb)->opt);
	return sk;
}

int tcp_v4_do_rcv(struct sock *sk, sk_buff *skb)
{
	if (sk->sk_state == TCP_ESTABLISHED) {
		if (tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len))
			goto reset;
		return 0;
	}
	if (sk->sk_state == TCP_LISTEN) {
		struct sock *nsk = tcp_v4_hnd_req(sk, skb);
		if (!nsk)
			goto discard;
		if (nsk != sk) {
			if (tcp_child_process(sk, nsk, skb))
				goto reset;
			return 0;
		}
	}
	if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len))
		goto reset;
	return 0;
reset:
	tcp_v4_send_reset(sk, skb);
discard:
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(tcp_v4_do_rcv);

// A reader sleeping in recvmsg takes the segment in its own context,
// copying it straight to its buffer. 1: the segment was taken.
extern "C" int tcp_prequeue(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sysctl_tcp_low_latency || !tp->ucopy.task)
		return 0;
	sk_queue_covered(sk, &tp->ucopy.prequeue);
	__skb_queue_tail(&tp->ucopy.prequeue, skb);
	tp->ucopy.memory += (int)skb->truesize;
	if (tp->ucopy.memory > sk->sk_rcvbuf) {
		// The reader is too slow: process it all here.
		sk_buff *skb1;
		while ((skb1 = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr) {
			sk->sk_prot->backlog_rcv(sk, skb1);
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPPREQUEUEDROPPED);
		}
		tp->ucopy.memory = 0;
	} else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
		wake_up_interruptible_poll(sk_sleep_locked(sk), POLLIN | POLLRDNORM | POLLRDBAND);
		// The ACK waits for the reader, but not for ever.
		if (!inet_csk_ack_scheduled(sk)) {
			unsigned long when = (3 * (unsigned long)tcp_rto_min(sk)) / 4;
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
		}
	}
	return 1;
}
EXPORT_SYMBOL(tcp_prequeue);

// Run by the reader, which owns the socket.
void tcp_prequeue_process(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb;
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPPREQUEUED);
	sk_queue_covered(sk, &tp->ucopy.prequeue);
	while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
		sk->sk_prot->backlog_rcv(sk, skb);
	tp->ucopy.memory = 0;
}
EXPORT_SYMBOL(tcp_prequeue_process);

static bool tcp_checksum_ok(sk_buff *skb)
{
	const iphdr *iph = ip_hdr(skb);
	// A page send over a local device: nothing left the machine to be
	// damaged, the sum was never completed.
	if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL)
		return true;
	u32 sum = skb->ip_summed == CHECKSUM_COMPLETE ? skb->csum : skb_checksum(skb, 0, (int)skb->len, 0);
	if (tcp_v4_csum((int)skb->len, iph->saddr, iph->daddr, sum) == 0) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
		return true;
	}
	return false;
}

// Segments for this port without a socket are dropped silently.
constexpr u16 TCP_PORT_DIVERTED = 179;

// Every arriving segment. Malformed ones are counted and dropped before
// any sock sees them.
int tcp_v4_rcv(sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const tcphdr *th;
	const iphdr *iph;
	struct sock *sk;
	int ret;

	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;
	TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);
	if (!pskb_may_pull(skb, sizeof(tcphdr)))
		goto discard_it;
	th = tcp_hdr(skb);
	if (th->doff < sizeof(tcphdr) / 4 || th->doff * 4u > skb->len)
		goto bad_packet;
	if (!pskb_may_pull(skb, th->doff * 4u))
		goto discard_it;
	if (!tcp_checksum_ok(skb))
		goto bad_packet;
	th = tcp_hdr(skb);
	iph = ip_hdr(skb);
	// SYN with FIN or RST, and segments with no flag at all, are not
	// legal anywhere.
	if ((th->syn && (th->fin || th->rst)) || (th->rst && th->fin) ||
	    !(tcp_flag_byte(th) & (TCPHDR_ACK | TCPHDR_SYN | TCPHDR_RST | TCPHDR_FIN)))
		goto bad_packet;
	TCP_SKB_CB(skb)->seq = ntohl(th->seq);
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + th->syn + th->fin + skb->len - th->doff * 4;
	TCP_SKB_CB(skb)->ack_seq = ntohl(th->ack_seq);
	TCP_SKB_CB(skb)->when = 0;
	TCP_SKB_CB(skb)->flags = tcp_flag_byte(th);
	TCP_SKB_CB(skb)->sacked = 0;

	// A hook may have chosen the socket already: the buffer's reference
	// becomes the one a lookup would have taken.
	sk = skb->sk;
	if (sk) {
		skb->sk = nullptr;
		skb->destructor = nullptr;
	} else {
		sk = __inet_lookup(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, th->dest, inet_iif(skb));
	}
	if (!sk)
		goto no_tcp_socket;
process:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;
	// A queued segment must not keep its connection entry alive.
	nf_reset(skb);
	if (sk_filter(sk, skb))
		goto discard_and_relse;
	skb->dev = nullptr;
	bh_lock_sock_nested(sk);
	ret = 0;
	if (!sock_owned_by_user(sk)) {
		if (!tcp_prequeue(sk, skb))
			ret = tcp_v4_do_rcv(sk, skb);
	} else if (sk->sk_backlog.len + atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize > sk_rcvbuf_hint(sk)) {
		// What the receive queue could not take anyway waits for a
		// retransmission rather than holding memory.
		bh_unlock_sock(sk);
		goto discard_and_relse;
	} else
		sk_add_backlog(sk, skb);
	bh_unlock_sock(sk);
	sock_put(sk);
	return ret;

no_tcp_socket:
	// Port 179 is the second stack's own: neither a reset nor its diverters.
	if (th->source == htons(TCP_PORT_DIVERTED) || th->dest == htons(TCP_PORT_DIVERTED))
		goto discard_it;
	// A diverter that takes the segment keeps a copy or reference of its own.
	if (inet_dualstack_handler(IPPROTO_TCP, skb) != 0)
		tcp_v4_send_reset(nullptr, skb);
discard_it:
	kfree_skb(skb);
	return 0;
bad_packet:
	TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
	TCP_NET_INC(net, TCPEXT_MIB_TCPBADSEGS);
	goto discard_it;
discard_and_relse:
	sock_put(sk);
	goto discard_it;

do_time_wait:
	switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
	case TCP_TW_SYN: {
		struct sock *sk2 = __inet_lookup_listener(net, &tcp_hashinfo, iph->daddr, ntohs(th->dest), inet_iif(skb));
		if (sk2) {
			inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
			inet_twsk_put(inet_twsk(sk));
			sk = sk2;
			goto process;
		}
		// Nobody listens any more: the old connection answers as for any
		// stray segment.
		[[fallthrough]];
	}
	case TCP_TW_ACK: {
		tcp_timewait_sock *tcptw = tcp_twsk(sk);
		tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tcptw->tw_rcv_wscale,
				tcptw->tw_ts_recent, inet_twsk(sk)->tw_bound_dev_if,
				inet_twsk(sk)->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0);
		inet_twsk_put(inet_twsk(sk));
		goto discard_it;
	}
	case TCP_TW_RST:
		inet_twsk_put(inet_twsk(sk));
		goto no_tcp_socket;
	case TCP_TW_SUCCESS:
		inet_twsk_put(inet_twsk(sk));
		goto discard_it;
	}
	goto discard_it;
}

static int tcp_v4_rebuild_header(struct sock *sk) { return inet_sk_rebuild_header(sk); }

// The last timestamp a peer sent outlives the connection in its peer
// record, so that time-wait can end early and a later SYN still be told
// from an old duplicate.
static void tcp_peer_remember(inet_peer *peer, u32 ts_recent, long ts_stamp)
{
	if ((s32)(peer->tcp_ts - ts_recent) <= 0 ||
	    (peer->tcp_ts_stamp + TCP_PAWS_MSL < get_seconds() && peer->tcp_ts_stamp <= (unsigned long)ts_stamp)) {
		peer->tcp_ts_stamp = (unsigned long)ts_stamp;
		peer->tcp_ts = ts_recent;
	}
}

int tcp_v4_remember_stamp(struct sock *sk)
{
	inet_sock *inet = inet_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	auto *rt = (rtable *)__sk_dst_get(sk);
	inet_peer *peer;
	bool release = true;
	if (rt && rt->rt_dst == inet->daddr) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		peer = rt->peer;
		release = false;
	} else {
		peer = inet_getpeer(inet->daddr, 1);
	}
	if (!peer)
		return 0;
	tcp_peer_remember(peer, tp->rx_opt.ts_recent, tp->rx_opt.ts_recent_stamp);
	if (release)
		inet_putpeer(peer);
	return 1;
}

int tcp_v4_tw_remember_stamp(inet_timewait_sock *tw)
{
	inet_peer *peer = inet_getpeer(tw->tw_daddr, 1);
	if (!peer)
		return 0;
	const tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
	tcp_peer_remember(peer, tcptw->tw_ts_recent, tcptw->tw_ts_recent_stamp);
	inet_putpeer(peer);
	return 1;
}

const inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = tcp_v4_rebuild_header,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.remember_stamp = tcp_v4_remember_stamp,
	.net_header_len = sizeof(iphdr),
	.sockaddr_len = sizeof(sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = compat_ip_setsockopt,
	.compat_getsockopt = compat_ip_getsockopt,
	.addr2sockaddr = inet_csk_addr2sockaddr,
};
EXPORT_SYMBOL(ipv4_specific);

int tcp_v4_init_sock(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	skb_queue_head_init(&tp->out_of_order_queue);
	skb_queue_head_init(&tp->ucopy.prequeue);
	tcp_init_xmit_timers(sk);
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	tp->mdev = TCP_TIMEOUT_INIT;
	tp->snd_cwnd = 2;
	tp->snd_ssthresh = 0x7fffffff;
	tp->snd_cwnd_clamp = ~0U;
	tp->mss_cache = TCP_MSS_DEFAULT;
	tp->reordering = (u8)sysctl_tcp_reordering;
	icsk->icsk_ca_ops = &tcp_init_congestion_ops;
	sk->sk_state = TCP_CLOSE;
	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	icsk->icsk_af_ops = &ipv4_specific;
	icsk->icsk_sync_mss = tcp_sync_mss;
	sk->sk_sndbuf = sysctl_tcp_wmem[1];
	sk->sk_rcvbuf = sysctl_tcp_rmem[1];
	icsk->icsk_ack.rcv_mss = TCP_MIN_MSS;
	atomic_inc(&tcp_sockets_allocated);
	return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_cleanup_congestion_control(sk);
	sk_buff *skb;
	while ((skb = skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		sk_wmem_queued_add(sk, -((int)skb->truesize));
		kfree_skb(skb);
	}
	sk->sk_send_head = nullptr;
	skb_queue_purge(&tp->out_of_order_queue);
	skb_queue_purge(&tp->ucopy.prequeue);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	if (sk->sk_sndmsg_page) {
		put_page(sk->sk_sndmsg_page);
		sk->sk_sndmsg_page = nullptr;
	}
	atomic_dec(&tcp_sockets_allocated);
}
EXPORT_SYMBOL(tcp_v4_destroy_sock);

// /proc/net/tcp: listeners each followed by its open requests, then the
// established and time-wait sockets. Every line is padded to 149
// characters so that readers can seek by line.
enum {
	TCP_SEQ_STATE_LISTENING,
	TCP_SEQ_STATE_OPENREQ,
	TCP_SEQ_STATE_ESTABLISHED,
	TCP_SEQ_STATE_TIME_WAIT,
};

// Between start and stop the iterator holds the lock of what it points
// at: the listening bucket (and in OPENREQ the listener's SYN table), or
// the established bucket.
struct tcp_iter_state {
	seq_net_private p;
	int family;
	int state;
	int bucket;
	u32 sbucket;
	int num;
	unsigned int uid;
	struct sock *syn_wait_sk;
};

static tcp_iter_state *tcp_iter(seq_file *seq) { return (tcp_iter_state *)seq->private_; }

static bool tcp_iter_match(const tcp_iter_state *st, struct sock *sk)
{
	return sk->sk_family == st->family && sock_net(sk) == st->p.net;
}

// The first listener at or after node, moving the bucket lock along.
// The listening and established walks below stay outside the analysis:
// their locks move from bucket to bucket and are held from one step of
// the walk to the next, as st->state records.
static struct sock *listener_from(tcp_iter_state *st, hlist_node *node) __no_lock_analysis
{
	for (;;) {
		for (; node; node = node->next) {
			struct sock *sk = hlist_entry(node, struct sock, sk_node);
			if (tcp_iter_match(st, sk))
				return sk;
		}
		spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
		if (++st->bucket >= INET_LHTABLE_SIZE)
			return nullptr;
		spin_lock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
		node = tcp_hashinfo.listening_hash[st->bucket].head.first;
	}
}

// The first open request of the held listener from req on.
static request_sock *openreq_from(tcp_iter_state *st, request_sock *req)
	__requires_shared(inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock)
{
	const listen_sock *lopt = inet_csk(st->syn_wait_sk)->icsk_accept_queue.listen_opt;
	while (!req) {
		if (++st->sbucket >= lopt->nr_table_entries)
			return nullptr;
		req = lopt->syn_table[st->sbucket];
	}
	return req;
}

// What follows a listener: its open requests, else the next listener.
// Outside the analysis: the accept queue's lock stays held on an open
// request's return only.
static void *after_listener(tcp_iter_state *st, struct sock *sk) __no_lock_analysis
{
	inet_connection_sock *icsk = inet_csk(sk);
	read_lock_bh(&icsk->icsk_accept_queue.syn_wait_lock);
	const listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
	if (lopt && lopt->qlen) {
		st->syn_wait_sk = sk;
		st->uid = (unsigned int)sock_i_uid(sk);
		st->sbucket = 0;
		request_sock *req = openreq_from(st, lopt->syn_table[0]);
		if (req) {
			st->state = TCP_SEQ_STATE_OPENREQ;
			return req;
		}
	}
	read_unlock_bh(&icsk->icsk_accept_queue.syn_wait_lock);
	st->state = TCP_SEQ_STATE_LISTENING;
	return listener_from(st, sk->sk_node.next);
}

// Outside the analysis: takes or drops locks as st->state says.
extern "C" void *listening_get_next(seq_file *seq, void *cur) __no_lock_analysis
{
	tcp_iter_state *st = tcp_iter(seq);
	if (!cur) {
		st->bucket = 0;
		spin_lock_bh(&tcp_hashinfo.listening_hash[0].lock);
		return listener_from(st, tcp_hashinfo.listening_hash[0].head.first);
	}
	++st->num;
	if (st->state == TCP_SEQ_STATE_OPENREQ) {
		request_sock *req = openreq_from(st, ((request_sock *)cur)->dl_next);
		if (req)
			return req;
		struct sock *sk = st->syn_wait_sk;
		read_unlock_bh(&inet_csk(sk)->icsk_accept_queue.syn_wait_lock);
		st->state = TCP_SEQ_STATE_LISTENING;
		return listener_from(st, sk->sk_node.next);
	}
	return after_listener(st, (struct sock *)cur);
}

static void *listening_get_idx(seq_file *seq, loff_t *pos)
{
	void *rc = listening_get_next(seq, nullptr);
	while (rc && *pos) {
		rc = listening_get_next(seq, rc);
		--*pos;
	}
	return rc;
}

// From the current entry of bucket st->bucket (node in its established
// chain, or in its time-wait chain when the state says so) to the next
// matching entry of this or a later bucket. The bucket lock is held on
// entry and on a non-null return (outside the analysis: held on one return
// and not on another).
static void *established_from(tcp_iter_state *st, hlist_node *node) __no_lock_analysis
{
	for (;;) {
		established_bucket *eb = &tcp_hashinfo.ehash[st->bucket];
		if (st->state == TCP_SEQ_STATE_ESTABLISHED) {
			for (; node; node = node->next) {
				struct sock *sk = hlist_entry(node, struct sock, sk_node);
				if (tcp_iter_match(st, sk))
					return sk;
			}
			st->state = TCP_SEQ_STATE_TIME_WAIT;
			node = eb->twchain.first;
		}
		for (; node; node = node->next) {
			inet_timewait_sock *tw = hlist_entry(node, inet_timewait_sock, tw_node);
			if (tw->tw_family == st->family && tw->tw_net == st->p.net)
				return tw;
		}
		spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
		st->state = TCP_SEQ_STATE_ESTABLISHED;
		// Empty buckets are passed without their lock.
		do {
			if ((u32)++st->bucket > tcp_hashinfo.ehash_mask)
				return nullptr;
			eb = &tcp_hashinfo.ehash[st->bucket];
		} while (!eb->chain.first && !eb->twchain.first);
		spin_lock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
		node = eb->chain.first;
	}
}

// Outside the analysis: a bucket lock is held on a non-null return only.
extern "C" void *established_get_first(seq_file *seq) __no_lock_analysis
{
	tcp_iter_state *st = tcp_iter(seq);
	st->state = TCP_SEQ_STATE_ESTABLISHED;
	for (st->bucket = 0; (u32)st->bucket <= tcp_hashinfo.ehash_mask; st->bucket++) {
		established_bucket *eb = &tcp_hashinfo.ehash[st->bucket];
		if (eb->chain.first || eb->twchain.first) {
			spin_lock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
			return established_from(st, eb->chain.first);
		}
	}
	return nullptr;
}

extern "C" void *established_get_next(seq_file *seq, void *cur)
{
	tcp_iter_state *st = tcp_iter(seq);
	++st->num;
	hlist_node *next = st->state == TCP_SEQ_STATE_TIME_WAIT ? ((inet_timewait_sock *)cur)->tw_node.next
								 : ((struct sock *)cur)->sk_node.next;
	return established_from(st, next);
}

static void *established_get_idx(seq_file *seq, loff_t pos)
{
	void *rc = established_get_first(seq);
	while (rc && pos) {
		rc = established_get_next(seq, rc);
		--pos;
	}
	return rc;
}

extern "C" void *tcp_get_idx(seq_file *seq, loff_t pos)
{
	tcp_iter_state *st = tcp_iter(seq);
	st->state = TCP_SEQ_STATE_LISTENING;
	void *rc = listening_get_idx(seq, &pos);
	if (!rc)
		rc = established_get_idx(seq, pos);
	return rc;
}

static void *tcp_seq_start(seq_file *seq, loff_t *pos)
{
	tcp_iter_state *st = tcp_iter(seq);
	st->state = TCP_SEQ_STATE_LISTENING;
	st->num = 0;
	return *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *tcp_seq_next(seq_file *seq, void *v, loff_t *pos)
{
	tcp_iter_state *st = tcp_iter(seq);
	void *rc;
	if (v == SEQ_START_TOKEN) {
		rc = tcp_get_idx(seq, 0);
	} else if (st->state == TCP_SEQ_STATE_LISTENING || st->state == TCP_SEQ_STATE_OPENREQ) {
		rc = listening_get_next(seq, v);
		if (!rc)
			rc = established_get_first(seq);
	} else {
		rc = established_get_next(seq, v);
	}
	++*pos;
	return rc;
}

// Outside the analysis: drops the locks st->state says the walk holds.
static void tcp_seq_stop(seq_file *seq, void *v) __no_lock_analysis
{
	tcp_iter_state *st = tcp_iter(seq);
	switch (st->state) {
	case TCP_SEQ_STATE_OPENREQ:
		if (v)
			read_unlock_bh(&inet_csk(st->syn_wait_sk)->icsk_accept_queue.syn_wait_lock);
		[[fallthrough]];
	case TCP_SEQ_STATE_LISTENING:
		if (v && v != SEQ_START_TOKEN)
			spin_unlock_bh(&tcp_hashinfo.listening_hash[st->bucket].lock);
		break;
	case TCP_SEQ_STATE_TIME_WAIT:
	case TCP_SEQ_STATE_ESTABLISHED:
		if (v)
			spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, (u32)st->bucket));
		break;
	}
}

// At the time-limit NMI of a machine gone quiet: every connection with
// its sequence state, queues, window and pending timer, and every listener
// with its queues, the evidence a stalled transfer leaves. Read without locks: nothing runs by then.
static int tcp4_nmi_report(notifier_block *, unsigned long val, void *) __no_lock_analysis
{
	if (val != DIE_NMIUNKNOWN || smp_processor_id())
		return NOTIFY_DONE;
	for (u32 b = 0; b <= tcp_hashinfo.ehash_mask; b++) {
		hlist_node *n;
		for (n = tcp_hashinfo.ehash[b].chain.first; n; n = n->next) {
			struct sock *sk = hlist_entry(n, struct sock, sk_node);
			const tcp_sock *tp = tcp_sk(sk);
			const inet_connection_sock *icsk = inet_csk(sk);
			const inet_sock *inet = inet_sk(sk);
			printk(KERN_EMERG "tcp %pI4:%u %pI4:%u st %d una %u nxt %u wseq %u rnxt %u copied %u out %u "
					  "retr %u timer %u in %ld rexmit %u swnd %u rwnd %u cwnd %u wq %d rq %u bl %d "
					  "owned %d sleepers %d\n",
			       &inet->rcv_saddr, ntohs(inet->sport), &inet->daddr, ntohs(inet->dport), sk->sk_state,
			       tp->snd_una, tp->snd_nxt, tp->write_seq, tp->rcv_nxt, tp->copied_seq, tp->packets_out,
			       tp->retrans_out, icsk->icsk_pending, (long)(icsk->icsk_timeout - jiffies),
			       icsk->icsk_retransmits, tp->snd_wnd, tp->rcv_wnd, tp->snd_cwnd, sk->sk_wmem_queued,
			       skb_queue_len(&sk->sk_receive_queue), sk_backlog_len_hint(sk), sk->sk_lock.owned,
			       sk->sk_sleep && waitqueue_active(sk->sk_sleep));
		}
	}
	for (unsigned b = 0; b < INET_LHTABLE_SIZE; b++) {
		for (hlist_node *n = tcp_hashinfo.listening_hash[b].head.first; n; n = n->next) {
			struct sock *sk = hlist_entry(n, struct sock, sk_node);
			const inet_sock *inet = inet_sk(sk);
			const request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
			const listen_sock *lopt = q->listen_opt;
			printk(KERN_EMERG "tcp listen %pI4:%u st %d accept %u first %p syn %d owned %d sleepers %d\n",
			       &inet->rcv_saddr, ntohs(inet->sport), sk->sk_state, sk->sk_ack_backlog,
			       q->rskq_accept_head, lopt ? lopt->qlen : -1, sk->sk_lock.owned,
			       sk->sk_sleep && waitqueue_active(sk->sk_sleep));
		}
	}
	return NOTIFY_DONE;
}

static notifier_block tcp4_nmi_nb = {.notifier_call = tcp4_nmi_report};

static int __init tcp4_nmi_report_init(void) { return register_die_notifier(&tcp4_nmi_nb); }
late_initcall(tcp4_nmi_report_init);

static void get_tcp4_sock(struct sock *sk, seq_file *f, int i)
{
	const tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	const inet_sock *inet = inet_sk(sk);
	int timer_active;
	unsigned long timer_expires;
	if (icsk->icsk_pending == ICSK_TIME_RETRANS) {
		timer_active = 1;
		timer_expires = icsk->icsk_timeout;
	} else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = icsk->icsk_timeout;
	} else if (timer_pending(&icsk->icsk_keepalive_timer)) {
		timer_active = 2;
		timer_expires = icsk->icsk_keepalive_timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}
	int rx_queue = sk->sk_state == TCP_LISTEN ? sk_ack_backlog_hint(sk) : (int)(tp->rcv_nxt - tp->copied_seq);
	// Under sk_callback_lock: a close may orphan the sock and free its
	// socket meanwhile, this walk holding no lock of the sock's.
	const unsigned int uid = (unsigned int)sock_i_uid(sk);
	const unsigned long ino = sock_i_ino(sk);
	// Times in the user's clock ticks, as the tools reading the file take them.
	long when = (long)(timer_expires - jiffies);
	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %p %lu %lu %u %u %d", i,
		   inet->rcv_saddr, ntohs(inet->sport), inet->daddr, ntohs(inet->dport), sk->sk_state,
		   tp->write_seq - tp->snd_una, rx_queue, timer_active, when > 0 ? (unsigned long)jiffies_to_clock_t((unsigned long)when) : 0UL,
		   icsk->icsk_retransmits, uid, icsk->icsk_probes_out, ino, atomic_read(&sk->sk_refcnt), sk,
		   (unsigned long)jiffies_to_clock_t(icsk->icsk_rto), (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
		   (icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong, tp->snd_cwnd,
		   tcp_in_initial_slowstart(tp) ? -1 : (int)tp->snd_ssthresh);
}

static void get_openreq4(struct sock *sk, request_sock *req, seq_file *f, int i, unsigned int uid)
{
	const inet_request_sock *ireq = inet_rsk(req);
	long ttd = (long)(req->expires - jiffies);
	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %p", i, ireq->loc_addr,
		   ntohs(inet_sk(sk)->sport), ireq->rmt_addr, ntohs(ireq->rmt_port), TCP_SYN_RECV, 0, 0, 1,
		   ttd > 0 ? (unsigned long)jiffies_to_clock_t((unsigned long)ttd) : 0UL, req->retrans, uid, 0, 0u, atomic_read(&sk->sk_refcnt), req);
}

static void get_timewait4_sock(inet_timewait_sock *tw, seq_file *f, int i)
{
	long ttd = (long)(tw->tw_ttd - jiffies);
	if (ttd < 0)
		ttd = 0;
	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %p", i, tw->tw_rcv_saddr,
		   ntohs(tw->tw_sport), tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
		   (unsigned long)jiffies_to_clock_t((unsigned long)ttd), 0, 0, 0, 0, atomic_read(&tw->tw_refcnt), tw);
}

#define TMPSZ 150

static int tcp4_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_printf(seq, "%-*s\n", TMPSZ - 1,
			   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
		return 0;
	}
	tcp_iter_state *st = tcp_iter(seq);
	const size_t start = seq->count;
	switch (st->state) {
	case TCP_SEQ_STATE_LISTENING:
	case TCP_SEQ_STATE_ESTABLISHED:
		get_tcp4_sock((struct sock *)v, seq, st->num);
		break;
	case TCP_SEQ_STATE_OPENREQ:
		get_openreq4(st->syn_wait_sk, (request_sock *)v, seq, st->num, st->uid);
		break;
	case TCP_SEQ_STATE_TIME_WAIT:
		get_timewait4_sock((inet_timewait_sock *)v, seq, st->num);
		break;
	}
	const int len = (int)(seq->count - start);
	seq_printf(seq, "%*s\n", len < TMPSZ - 1 ? TMPSZ - 1 - len : 0, "");
	return 0;
}

static constexpr seq_operations tcp4_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp4_seq_show,
};

struct tcp_seq_afinfo {
	const char *name;
	int family;
	const file_operations *seq_fops;
	const seq_operations *seq_ops;
};

extern "C" int tcp_seq_open(inode *inode, file *file)
{
	int err = seq_open_net(inode, file, &tcp4_seq_ops, sizeof(tcp_iter_state));
	if (err < 0)
		return err;
	tcp_iter_state *st = tcp_iter((seq_file *)file->private_data);
	st->family = AF_INET;
	return 0;
}

static constexpr file_operations tcp4_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_seq_open,
	.release = seq_release_net,
};

static constexpr tcp_seq_afinfo tcp4_seq_afinfo = {
	.name = "tcp",
	.family = AF_INET,
	.seq_fops = &tcp4_seq_fops,
	.seq_ops = &tcp4_seq_ops,
};

extern "C" int tcp_proc_register(struct net *net, const tcp_seq_afinfo *afinfo)
{
	if (!proc_net_fops_create(net, afinfo->name, 0444, afinfo->seq_fops))
		return -ENOMEM;
	return 0;
}

extern "C" void tcp_proc_unregister(struct net *net, const tcp_seq_afinfo *afinfo)
{
	proc_net_remove(net, afinfo->name);
}

// The control socket of each namespace sends resets and ACKs that no
// socket of ours owns.
extern "C" int tcp_sk_init(struct net *net)
{
	auto *tn = (tcp_net *)net_generic_ptr(net, tcp_net_id);
	return inet_ctl_sock_create(&tn->ctl_sk, AF_INET, SOCK_RAW, IPPROTO_TCP, net);
}

extern "C" void tcp_sk_exit(struct net *net)
{
	inet_ctl_sock_destroy(((tcp_net *)net_generic_ptr(net, tcp_net_id))->ctl_sk);
}

// Time-wait sockets do not outlive their namespace.
extern "C" void tcp_sk_exit_batch(list_head *)
{
	inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

static pernet_operations tcp_sk_ops = {
	.init = tcp_sk_init,
	.exit = tcp_sk_exit,
	.exit_batch = tcp_sk_exit_batch,
	.id = &tcp_net_id,
	.size = sizeof(tcp_net),
};

void tcp_v4_init(void)
{
	inet_hashinfo_init(&tcp_hashinfo);
	if (register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
}

static int tcp4_proc_init_net(struct net *net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }
static void tcp4_proc_exit_net(struct net *net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

static pernet_operations tcp4_net_ops = {
	.init = tcp4_proc_init_net,
	.exit = tcp4_proc_exit_net,
};

int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_ops); }
void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_ops); }

// The counters of the snmp and netstat files, by the names they show.
static const struct {
	const char *name;
	int field;
} tcp_mib_names[] = {
	{"ActiveOpens", TCP_MIB_ACTIVEOPENS}, {"PassiveOpens", TCP_MIB_PASSIVEOPENS},
	{"AttemptFails", TCP_MIB_ATTEMPTFAILS}, {"EstabResets", TCP_MIB_ESTABRESETS},
	{"CurrEstab", TCP_MIB_CURRESTAB},
	{"InSegs", TCP_MIB_INSEGS}, {"OutSegs", TCP_MIB_OUTSEGS},
	{"RetransSegs", TCP_MIB_RETRANSSEGS}, {"InErrs", TCP_MIB_INERRS},
	{"OutRsts", TCP_MIB_OUTRSTS},
}, tcp_ext_mib_names[] = {
	{"SyncookiesSent", TCPEXT_MIB_SYNCOOKIESSENT}, {"SyncookiesRecv", TCPEXT_MIB_SYNCOOKIESRECV},
	{"SyncookiesFailed", TCPEXT_MIB_SYNCOOKIESFAILED}, {"EmbryonicRsts", TCPEXT_MIB_EMBRYONICRSTS},
	{"TW", TCPEXT_MIB_TIMEWAITED}, {"TWRecycled", TCPEXT_MIB_TIMEWAITRECYCLED},
	{"TWKilled", TCPEXT_MIB_TIMEWAITKILLED}, {"PAWSPassive", TCPEXT_MIB_PAWSPASSIVE},
	{"PAWSActive", TCPEXT_MIB_PAWSACTIVE},
	{"PAWSEstab", TCPEXT_MIB_PAWSESTABREJECTED},
	{"DelayedACKs", TCPEXT_MIB_DELAYEDACKS}, {"DelayedACKLocked", TCPEXT_MIB_DELAYEDACKLOCKED}, {"ListenOverflows", TCPEXT_MIB_LISTENOVERFLOWS},
	{"ListenDrops", TCPEXT_MIB_LISTENDROPS}, {"TCPPureAcks", TCPEXT_MIB_TCPPUREACKS},
	{"TCPHPAcks", TCPEXT_MIB_TCPHPACKS}, {"TCPRenoRecovery", TCPEXT_MIB_TCPRENORECOVERY},
	{"TCPLoss", TCPEXT_MIB_TCPLOSS}, {"TCPFastRetrans", TCPEXT_MIB_TCPFASTRETRANS},
	{"TCPSlowStartRetrans", TCPEXT_MIB_TCPSLOWSTARTRETRANS}, {"TCPTimeouts", TCPEXT_MIB_TCPTIMEOUTS},
	{"TCPAbortOnData", TCPEXT_MIB_TCPABORTONDATA}, {"TCPAbortOnClose", TCPEXT_MIB_TCPABORTONCLOSE},
	{"TCPAbortOnTimeout", TCPEXT_MIB_TCPABORTONTIMEOUT}, {"TCPAbortOnLinger", TCPEXT_MIB_TCPABORTONLINGER},
	{"TCPAbortOnMemory", TCPEXT_MIB_TCPABORTONMEMORY}, {"TCPMemoryPressures", TCPEXT_MIB_TCPMEMORYPRESSURES},
	{"TCPDSACKOldSent", TCPEXT_MIB_TCPDSACKOLDSENT},
	{"TCPSackRecovery", TCPEXT_MIB_TCPSACKRECOVERY}, {"TCPSACKReneging", TCPEXT_MIB_TCPSACKRENEGING},
	{"TCPFACKReorder", TCPEXT_MIB_TCPFACKREORDER}, {"TCPSACKReorder", TCPEXT_MIB_TCPSACKREORDER},
	{"TCPRenoReorder", TCPEXT_MIB_TCPRENOREORDER}, {"TCPTSReorder", TCPEXT_MIB_TCPTSREORDER},
	{"TCPLostRetransmit", TCPEXT_MIB_TCPLOSTRETRANSMIT}, {"TCPForwardRetrans", TCPEXT_MIB_TCPFORWARDRETRANS},
	{"TCPDSACKOfoSent", TCPEXT_MIB_TCPDSACKOFOSENT}, {"TCPDSACKRecv", TCPEXT_MIB_TCPDSACKRECV},
	{"TCPDSACKOfoRecv", TCPEXT_MIB_TCPDSACKOFORECV}, {"TCPSACKDiscard", TCPEXT_MIB_TCPSACKDISCARD},
	{"TCPDSACKIgnoredOld", TCPEXT_MIB_TCPDSACKIGNOREDOLD},
	{"TCPDSACKIgnoredNoUndo", TCPEXT_MIB_TCPDSACKIGNOREDNOUNDO},
	{"TCPFullUndo", TCPEXT_MIB_TCPFULLUNDO}, {"TCPPartialUndo", TCPEXT_MIB_TCPPARTIALUNDO},
	{"TCPDSACKUndo", TCPEXT_MIB_TCPDSACKUNDO}, {"TCPLossUndo", TCPEXT_MIB_TCPLOSSUNDO},
	{"TCPSpuriousRTOs", TCPEXT_MIB_TCPSPURIOUSRTOS}, {"PruneCalled", TCPEXT_MIB_PRUNECALLED},
	{"RcvPruned", TCPEXT_MIB_RCVPRUNED}, {"OfoPruned", TCPEXT_MIB_OFOPRUNED},
	{"TCPRcvCollapsed", TCPEXT_MIB_TCPRCVCOLLAPSED}, {"DelayedACKLost", TCPEXT_MIB_DELAYEDACKLOST},
	{"TCPHPHits", TCPEXT_MIB_TCPHPHITS}, {"TCPHPHitsToUser", TCPEXT_MIB_TCPHPHITSTOUSER},
	{"TCPPrequeued", TCPEXT_MIB_TCPPREQUEUED}, {"TCPDirectCopyFromBacklog", TCPEXT_MIB_TCPDIRECTCOPYFROMBACKLOG},
	{"TCPDirectCopyFromPrequeue", TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE},
	{"TCPPrequeueDropped", TCPEXT_MIB_TCPPREQUEUEDROPPED}, {"TCPSchedulerFailed", TCPEXT_MIB_TCPSCHEDULERFAILED},
	{"TCPSackShifted", TCPEXT_MIB_TCPSACKSHIFTED}, {"TCPSackMerged", TCPEXT_MIB_TCPSACKMERGED},
	{"TCPSackShiftFallback", TCPEXT_MIB_TCPSACKSHIFTFALLBACK},
	{"TCPRenoFailures", TCPEXT_MIB_TCPRENOFAILURES}, {"TCPSackFailures", TCPEXT_MIB_TCPSACKFAILURES},
	{"TCPLossFailures", TCPEXT_MIB_TCPLOSSFAILURES}, {"TCPRenoRecoveryFail", TCPEXT_MIB_TCPRENORECOVERYFAIL},
	{"TCPSackRecoveryFail", TCPEXT_MIB_TCPSACKRECOVERYFAIL}, {"TCPAbortFailed", TCPEXT_MIB_TCPABORTFAILED},
	{"OutOfWindowIcmps", TCPEXT_MIB_OUTOFWINDOWICMPS}, {"LockDroppedIcmps", TCPEXT_MIB_LOCKDROPPEDICMPS},
};

unsigned long tcp_mib_value(const char *name)
{
	for (const auto &m : tcp_mib_names)
		if (!strcmp(m.name, name))
			return (unsigned long)atomic64_read(&tcp_mib[m.field]);
	return 0;
}

unsigned long tcp_ext_mib_value(const char *name)
{
	for (const auto &m : tcp_ext_mib_names)
		if (!strcmp(m.name, name))
			return (unsigned long)atomic64_read(&tcp_ext_mib[m.field]);
	return 0;
}
