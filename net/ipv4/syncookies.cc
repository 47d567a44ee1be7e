// SYN cookies: when a listener's SYN table is full, its SYN-ACK's initial
// sequence number carries everything the final ACK must bring back (a
// keyed hash of the connection, a minute counter and the granted MSS), so
// that no state is kept until the handshake completes. Window scaling and
// SACK ride in the low bits of the SYN-ACK's timestamp.
#include "net/syncookies.h"
#include "asm/percpu.h"
#include "net/ip.h"
#include "net/request_sock.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/cryptohash.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/ip.h"
#include "vorix/random.h"
#include "vorix/sched.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "net/net_namespace.h"

#define COOKIEBITS 24
#define COOKIEMASK (((u32)1 << COOKIEBITS) - 1)

// Two blocks of 17 words: the first keys the outer hash, the second the
// inner one. Written once at start-up.
static u32 syncookie_secret[2][16 - 4 + SHA_DIGEST_WORDS];

// The message block, the chaining value and the SHA-1 workspace.
static DEFINE_PER_CPU(u32[16 + SHA_DIGEST_WORDS + SHA_WORKSPACE_WORDS], cookie_scratch);

extern "C" int __init init_syncookies(void)
{
	get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
	return 0;
}
module_init(init_syncookies);

// Softirq context (the scratch area is this processor's).
extern "C" u32 cookie_hash(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count, int c)
{
	u32 *tmp = per_cpu(cookie_scratch, smp_processor_id());
	__builtin_memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
	tmp[0] = saddr;
	tmp[1] = daddr;
	tmp[2] = ((u32)sport << 16) + dport;
	tmp[3] = count;
	// One compression with the secret's last five words as the chaining
	// value: no padding, and nothing of the secret is left predictable.
	sha_transform(tmp + 16, (const char *)tmp, tmp + 16 + SHA_DIGEST_WORDS);
	return tmp[17];
}

extern "C" u32 secure_tcp_syn_cookie(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq, u32 count,
				     u32 data)
{
	return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
	       ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

extern "C" u32 check_tcp_syn_cookie(u32 cookie, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 sseq,
				    u32 count, u32 maxdiff)
{
	cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
	// The minute counter's low 8 bits sit in the top of the cookie.
	u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
	if (diff >= maxdiff)
		return (u32)-1;
	return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

// Common MSS values, so that three bits can say which one a peer gets.
extern "C" const u16 cookie_msstab[COOKIE_MSS_ENTRIES] = {64, 256, 512, 536, 1024, 1440, 1460, 4312};

// The largest entry not above the requested MSS (the first one even so).
extern "C" int cookie_mss_index(u16 mss)
{
	int i = 0;
	while (i + 1 < COOKIE_MSS_ENTRIES && mss > cookie_msstab[i + 1] - 1)
		i++;
	return i;
}

static inline u32 cookie_minute(void) { return (u32)(jiffies / (60 * HZ)); }

// The initial sequence number for a SYN the listener cannot queue;
// lowers *mssp to the MSS the cookie grants. Softirq, listener locked.
extern "C" u32 cookie_v4_init_sequence(sock *sk, sk_buff *skb, u16 *mssp)
{
	const iphdr *iph = ip_hdr(skb);
	const tcphdr *th = tcp_hdr(skb);
	// A listener has no use for a peer timestamp: the field records when
	// its SYN table last overflowed.
	tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
	int mssind = cookie_mss_index(*mssp);
	*mssp = cookie_msstab[mssind];
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_SYNCOOKIESSENT);
	return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, __builtin_bswap32(th->seq),
				     cookie_minute(), (u32)mssind);
}

// The granted MSS if the segment acknowledges a cookie of ours, else 0.
static u16 cookie_check(const sk_buff *skb, u32 cookie)
{
	const iphdr *iph = ip_hdr(skb);
	const tcphdr *th = tcp_hdr(skb);
	u32 seq = __builtin_bswap32(th->seq) - 1;
	u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq, cookie_minute(),
					  COOKIE_MAX_AGE);
	return mssind < COOKIE_MSS_ENTRIES ? cookie_msstab[mssind] : 0;
}

// A timestamp for the cookie SYN-ACK whose low 9 bits carry the options
// agreed, never ahead of the clock, so the peer's echo brings them back.
extern "C" u32 cookie_init_timestamp(request_sock *req)
{
	const inet_request_sock *ireq = inet_rsk(req);
	u32 options = 0;
	if (ireq->wscale_ok)
		options = ireq->snd_wscale | (ireq->rcv_wscale << 4);
	options |= (u32)ireq->sack_ok << 8;
	u32 now = tcp_time_stamp;
	u32 ts = (now & ~0x1ffU) | options;
	if (ts > now)
		ts = (((ts >> 9) - 1) << 9) | options;
	return ts;
}

// Unpacks the options from a timestamp echo of a cookie SYN-ACK.
extern "C" void cookie_check_timestamp(tcp_options_received *opt)
{
	u32 options = opt->rcv_tsecr & 0x1ff;
	opt->snd_wscale = options & 0xf;
	options >>= 4;
	opt->rcv_wscale = options & 0xf;
	opt->sack_ok = (options >> 4) & 0x1;
	if (opt->sack_ok) {
		opt->dsack = 0;
		opt->num_sacks = 0;
	}
	if (opt->snd_wscale || opt->rcv_wscale)
		opt->wscale_ok = 1;
}

static request_sock *cookie_reqsk_alloc(void)
{
	auto *req = (request_sock *)kmem_cache_alloc(tcp_request_sock_ops.slab, GFP_ATOMIC);
	if (!req)
		return nullptr;
	__builtin_memset(req, 0, sizeof(tcp_request_sock));
	req->rsk_ops = &tcp_request_sock_ops;
	return req;
}

// The final ACK of a handshake the listener kept no state for. Returns the
// new child, the listener itself when no cookie applies (the caller goes
// on with the segment as the listener's), or none when the cookie was
// good but no child could be made. Softirq, listener locked; a child
// comes back locked, which the analysis cannot say of a conditional.
extern "C" sock *cookie_v4_check(sock *sk, sk_buff *skb, ip_options *opt) __no_lock_analysis
{
	const tcphdr *th = tcp_hdr(skb);
	tcp_sock *tp = tcp_sk(sk);
	if (!sysctl_tcp_syncookies || !th->ack)
		return sk;

	u32 cookie = __builtin_bswap32(th->ack_seq) - 1;
	u16 mss;
	// Only a listener that overflowed lately hands out cookies; anything
	// else acknowledging one is forged or stale.
	if (time_after(jiffies, (unsigned long)tp->rx_opt.ts_recent_stamp + TCP_TIMEOUT_COOKIE_CHECK) ||
	    (mss = cookie_check(skb, cookie)) == 0) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_SYNCOOKIESFAILED);
		return sk;
	}
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_SYNCOOKIESRECV);

	tcp_options_received tcp_opt;
	__builtin_memset(&tcp_opt, 0, sizeof(tcp_opt));
	tcp_parse_options(skb, &tcp_opt, 0);
	if (tcp_opt.saw_tstamp)
		cookie_check_timestamp(&tcp_opt);

	request_sock *req = cookie_reqsk_alloc();
	if (!req)
		return nullptr;
	inet_request_sock *ireq = inet_rsk(req);
	tcp_request_sock *treq = tcp_rsk(req);
	const iphdr *iph = ip_hdr(skb);
	treq->rcv_isn = __builtin_bswap32(th->seq) - 1;
	treq->snt_isn = cookie;
	req->mss = mss;
	ireq->rmt_port = th->source;
	ireq->loc_addr = iph->daddr;
	ireq->rmt_addr = iph->saddr;
	ireq->ecn_ok = 0;
	ireq->snd_wscale = tcp_opt.snd_wscale;
	ireq->rcv_wscale = tcp_opt.rcv_wscale;
	ireq->sack_ok = tcp_opt.sack_ok;
	ireq->wscale_ok = tcp_opt.wscale_ok;
	ireq->tstamp_ok = tcp_opt.saw_tstamp;
	req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;

	// The SYN's options are gone; the ACK's, reversed, stand in for them.
	if (opt && opt->optlen) {
		int size = (int)sizeof(ip_options) + opt->optlen;
		ireq->opt = (ip_options *)kmalloc((size_t)size, GFP_ATOMIC);
		if (ireq->opt && ip_options_echo(ireq->opt, skb)) {
			kfree(ireq->opt);
			ireq->opt = nullptr;
		}
	}
	if (security_inet_conn_request(sk, skb, req)) {
		reqsk_free(req);
		return nullptr;
	}
	req->expires = 0UL;
	req->retrans = 0;

	// The route the reply will take: the SYN-ACK's own was never kept.
	rtable *rt;
	{
		flowi fl = {};
		fl.oif = sk->sk_bound_dev_if;
		fl.fl4_dst = opt && opt->srr ? opt->faddr : ireq->rmt_addr;
		fl.fl4_src = ireq->loc_addr;
		fl.fl4_tos = inet_sk(sk)->tos & 0x1e;
		// A transparent listener answers from the foreign address it took.
		fl.flags = inet_sk(sk)->transparent ? FLOWI_FLAG_ANYSRC : 0;
		fl.proto = IPPROTO_TCP;
		fl.fl_ip_sport = th->dest;
		fl.fl_ip_dport = th->source;
		security_req_classify_flow(req, &fl);
		if (ip_route_output_key(sock_net(sk), &rt, &fl)) {
			reqsk_free(req);
			return nullptr;
		}
	}

	// The window choice again, as for the SYN-ACK.
	req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(&rt->dst, RTAX_WINDOW);
	u8 rcv_wscale;
	tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok,
				  &rcv_wscale);
	ireq->rcv_wscale = rcv_wscale;

	sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, &rt->dst);
	if (!child) {
		reqsk_free(req);
		return nullptr;
	}
	inet_csk_reqsk_queue_add(sk, req, child);
	// Locked since its cloning, as a child made from a queued request is;
	// the caller's child processing releases it.
	return child;
}
