// SYN cookies: the MSS table, encoding and decoding across the minute
// counter and its 8-bit wrap, tampered and forged cookies, the options in
// the timestamp, and the listener's side: the cookie a SYN gets and what
// the final ACK brings back.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/syncookies.h"
#include "net/tcp.h"
#include "vorix/errno.h"
#include "vorix/ip.h"
#include "vorix/security.h"
#include "vorix/slab.h"
#include "vorix/sysctl.h"

extern volatile unsigned long jiffies;

namespace {
u32 random_fill = 0x5a;
int children_made, reqs_freed, reqs_queued, routes_refused;
sock *made_child;
request_sock *last_req;
}

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
void get_random_bytes(void *buf, int n)
{
	auto *p = (unsigned char *)buf;
	for (int i = 0; i < n; i++)
		p[i] = (unsigned char)(random_fill * 131 + (u32)i * 7);
}
atomic_long_t tcp_ext_mib[TCP_EXT_MIB_MAX];
int sysctl_tcp_syncookies;
int sysctl_tcp_adv_win_scale = 2;
request_sock_ops tcp_request_sock_ops;
// The options of the final ACK, as the parser would find them.
static tcp_options_received parsed;
void tcp_parse_options(const sk_buff *, tcp_options_received *opt_rx, int) { *opt_rx = parsed; }
void tcp_select_initial_window(int, u32, u32 *rcv_wnd, u32 *, int, u8 *rcv_wscale)
{
	*rcv_wnd = 5840;
	*rcv_wscale = 2;
}
static rtable test_route;
int ip_route_output_key(struct net *, rtable **rp, flowi *)
{
	if (routes_refused)
		return -ENETUNREACH;
	*rp = &test_route;
	return 0;
}
int security_inet_conn_request(sock *, sk_buff *, request_sock *) { return 0; }
void security_req_classify_flow(const request_sock *, flowi *) {}
int ip_options_echo(ip_options *, sk_buff *) { return -EINVAL; }
void reqsk_free(request_sock *req)
{
	reqs_freed++;
	std::free(req);
}
void inet_csk_reqsk_queue_add(sock *, request_sock *req, sock *)
{
	reqs_queued++;
	last_req = req;
}
}

namespace {

const __be32 A = 0x0100000a, B = 0x0200000a; // 10.0.0.1, 10.0.0.2
const __be16 PA = 0x3930, PB = 0x5000;	     // 12345, 80

TEST(SynCookies, MssTable)
{
	struct {
		u16 asked, granted;
	} cases[] = {
		{1400, 1024}, {1460, 1460}, {9000, 4312}, {40, 64},   {0, 64},	   {536, 536}, {535, 512},
		{1440, 1440}, {1459, 1440}, {4312, 4312}, {4311, 1460}, {65535, 4312}, {256, 256}, {255, 64},
	};
	for (auto &c : cases)
		EXPECT_EQ(cookie_msstab[cookie_mss_index(c.asked)], c.granted) << c.asked;
}

TEST(SynCookies, RoundTripWithinFourMinutes)
{
	ASSERT_EQ(init_syncookies(), 0);
	// Counts around the 8-bit field's wrap and the 32-bit one's.
	for (u32 made : {0u, 1u, 100u, 252u, 253u, 254u, 255u, 256u, 0x1ffu, 0xfffffffeu, 0xffffffffu}) {
		for (u32 data = 0; data < COOKIE_MSS_ENTRIES; data++) {
			u32 seq = 0x12345678 + made * 977 + data;
			u32 c = secure_tcp_syn_cookie(A, B, PA, PB, seq, made, data);
			for (u32 age = 0; age < COOKIE_MAX_AGE; age++)
				EXPECT_EQ(check_tcp_syn_cookie(c, A, B, PA, PB, seq, made + age, COOKIE_MAX_AGE), data)
					<< "made " << made << " age " << age;
			// Four minutes on, and five: stale.
			for (u32 age : {4u, 5u, 200u})
				EXPECT_GE(check_tcp_syn_cookie(c, A, B, PA, PB, seq, made + age, COOKIE_MAX_AGE), 1u << 24)
					<< "made " << made << " age " << age;
			// A counter behind the cookie (a clock that went back, or one
			// from the future) is refused too.
			EXPECT_GE(check_tcp_syn_cookie(c, A, B, PA, PB, seq, made - 1, COOKIE_MAX_AGE), 1u << 24);
			// 256 minutes on the 8-bit field wraps, but the inner hash
			// was keyed by the full count.
			EXPECT_GE(check_tcp_syn_cookie(c, A, B, PA, PB, seq, made + 256, COOKIE_MAX_AGE), 8u);
		}
	}
}

TEST(SynCookies, TamperedCookiesFail)
{
	ASSERT_EQ(init_syncookies(), 0);
	const u32 seq = 0xdeadbeef, count = 77, data = 5;
	u32 c = secure_tcp_syn_cookie(A, B, PA, PB, seq, count, data);
	ASSERT_EQ(check_tcp_syn_cookie(c, A, B, PA, PB, seq, count, COOKIE_MAX_AGE), data);
	// Bits above the MSS index: never a valid cookie. (The index's own
	// three bits only pick another table entry.)
	for (int bit = 3; bit < 32; bit++)
		EXPECT_GE(check_tcp_syn_cookie(c ^ (1u << bit), A, B, PA, PB, seq, count, COOKIE_MAX_AGE), 8u) << bit;
	// Another connection's fields. (A sequence a few off, like an index
	// bit, only shifts the index.)
	struct {
		__be32 s, d;
		__be16 sp, dp;
		u32 sq;
	} others[] = {
		{B, A, PA, PB, seq}, {A, B, PB, PA, seq}, {A + 1, B, PA, PB, seq}, {A, B + 0x1000000, PA, PB, seq},
		{A, B, PA + 1, PB, seq}, {A, B, PA, PB + 0x100, seq}, {A, B, PA, PB, seq + 1000},
	};
	for (auto &o : others)
		EXPECT_GE(check_tcp_syn_cookie(c, o.s, o.d, o.sp, o.dp, o.sq, count, COOKIE_MAX_AGE), 8u);
	// A new secret voids every cookie of the old one.
	random_fill = 0x33;
	ASSERT_EQ(init_syncookies(), 0);
	EXPECT_GE(check_tcp_syn_cookie(c, A, B, PA, PB, seq, count, COOKIE_MAX_AGE), 8u);
	random_fill = 0x5a;
	ASSERT_EQ(init_syncookies(), 0);
}

TEST(SynCookies, HashUsesBothSecretBlocks)
{
	ASSERT_EQ(init_syncookies(), 0);
	u32 h0 = cookie_hash(A, B, PA, PB, 9, 0), h1 = cookie_hash(A, B, PA, PB, 9, 1);
	EXPECT_NE(h0, h1);
	EXPECT_EQ(cookie_hash(A, B, PA, PB, 9, 0), h0);
	EXPECT_NE(cookie_hash(A, B, PA, PB, 10, 0), h0);
	EXPECT_NE(cookie_hash(A, B, PB, PA, 9, 0), h0);
}

request_sock *make_req(bool wscale, u8 snd, u8 rcv, bool sack)
{
	auto *req = (request_sock *)std::calloc(1, sizeof(tcp_request_sock));
	inet_request_sock *ireq = inet_rsk(req);
	ireq->wscale_ok = wscale;
	ireq->snd_wscale = snd;
	ireq->rcv_wscale = rcv;
	ireq->sack_ok = sack;
	return req;
}

TEST(SynCookies, OptionsInTheTimestamp)
{
	struct {
		unsigned long now;
		bool wscale;
		u8 snd, rcv;
		bool sack;
		u32 low, ts;
	} cases[] = {
		{0x12345678, true, 7, 2, true, 0x127, 0x12345727 - 0x200},
		{0x12345678, true, 7, 2, false, 0x027, 0x12345627},
		{0x12345600, true, 7, 2, false, 0x027, 0x12345427},
		{0x12345600, false, 7, 2, true, 0x100, 0x12345500},
		{0x12345600, false, 7, 2, false, 0x000, 0x12345600},
		{0x10005, true, 14, 14, true, 0x1ee, 0xffee},
	};
	for (auto &c : cases) {
		jiffies = c.now;
		request_sock *req = make_req(c.wscale, c.snd, c.rcv, c.sack);
		u32 ts = cookie_init_timestamp(req);
		EXPECT_EQ(ts & 0x1ff, c.low);
		EXPECT_EQ(ts, c.ts) << std::hex << c.now;
		EXPECT_LE(ts, (u32)c.now);
		// The echo brings them back.
		tcp_options_received opt = {};
		opt.rcv_tsecr = ts;
		opt.dsack = 1;
		opt.num_sacks = 2;
		cookie_check_timestamp(&opt);
		EXPECT_EQ(opt.snd_wscale, c.wscale ? c.snd : 0);
		EXPECT_EQ(opt.rcv_wscale, c.wscale ? c.rcv : 0);
		EXPECT_EQ(opt.sack_ok, c.sack ? 1 : 0);
		EXPECT_EQ(opt.wscale_ok, c.wscale ? 1 : 0);
		EXPECT_EQ(opt.num_sacks, c.sack ? 0 : 2);
		std::free(req);
	}
}

// A listener, and the segments of a handshake to it.
struct listener {
	tcp_sock *tp;
	sock *sk;
	inet_connection_sock_af_ops ops = {};
	static sock *syn_recv(sock *, sk_buff *, request_sock *, dst_entry *)
	{
		children_made++;
		// A child comes back locked, as a clone is made.
		if (made_child)
			bh_lock_sock(made_child);
		return made_child;
	}
	listener()
	{
		tp = (tcp_sock *)std::calloc(1, sizeof(tcp_sock));
		sk = (sock *)tp;
		sk->sk_state = TCP_LISTEN;
		sk->sk_rcvbuf = 87380;
		ops.syn_recv_sock = syn_recv;
		inet_csk(sk)->icsk_af_ops = &ops;
	}
	~listener() { std::free(tp); }
};

struct segment {
	unsigned char buf[64] = {};
	sk_buff skb = {};
	segment(u32 seq, u32 ack, bool ack_flag, bool syn)
	{
		skb.head = skb.data = buf;
		skb.network_header = 0;
		skb.transport_header = 20;
		auto *iph = (iphdr *)buf;
		iph->saddr = A;
		iph->daddr = B;
		auto *th = (tcphdr *)(buf + 20);
		th->source = PA;
		th->dest = PB;
		th->seq = __builtin_bswap32(seq);
		th->ack_seq = __builtin_bswap32(ack);
		th->ack = ack_flag;
		th->syn = syn;
		th->doff = 5;
	}
};

long ext(int field) { return (long)atomic64_read(&tcp_ext_mib[field]); }

TEST(SynCookies, ListenerHandshake)
{
	ASSERT_EQ(init_syncookies(), 0);
	tcp_request_sock_ops.slab = kmem_cache_create("tcp_request_sock", sizeof(tcp_request_sock), 0, 0, nullptr);
	listener l;
	sock child_sock = {};
	made_child = &child_sock;
	sysctl_tcp_syncookies = 1;

	jiffies = 60000UL * 1000 + 123;
	const u32 isn = 0x40000000;
	segment syn(isn, 0, false, true);
	u16 mss = 1400;
	long sent = ext(TCPEXT_MIB_SYNCOOKIESSENT);
	u32 cookie = cookie_v4_init_sequence(l.sk, &syn.skb, &mss);
	EXPECT_EQ(mss, 1024);
	EXPECT_EQ(ext(TCPEXT_MIB_SYNCOOKIESSENT), sent + 1);
	EXPECT_EQ(l.tp->rx_opt.ts_recent_stamp, (long)jiffies);

	struct {
		const char *what;
		unsigned long later;
		u32 seq, ack;
		bool ack_flag;
		int syncookies;
		bool child;
	} cases[] = {
		{"syncookies off", 10, isn + 1, cookie + 1, true, 0, false},
		{"no ACK", 10, isn + 1, cookie + 1, false, 1, false},
		{"valid", 10, isn + 1, cookie + 1, true, 1, true},
		// An acknowledgement a few off only picks another MSS index; one
		// past the index's bits does not decode.
		{"ack past the index", 10, isn + 1, cookie + 1 + 8, true, 1, false},
		{"other sequence", 10, isn + 1001, cookie + 1, true, 1, false},
		{"more than 3 s after the overflow", 3001, isn + 1, cookie + 1, true, 1, false},
	};
	for (auto &c : cases) {
		jiffies = (unsigned long)l.tp->rx_opt.ts_recent_stamp + c.later;
		sysctl_tcp_syncookies = c.syncookies;
		segment ackseg(c.seq, c.ack, c.ack_flag, false);
		children_made = reqs_queued = 0;
		long failed = ext(TCPEXT_MIB_SYNCOOKIESFAILED), recv = ext(TCPEXT_MIB_SYNCOOKIESRECV);
		sock *got = cookie_v4_check(l.sk, &ackseg.skb, nullptr);
		EXPECT_EQ(got, c.child ? &child_sock : l.sk) << c.what;
		EXPECT_EQ(reqs_queued, c.child ? 1 : 0) << c.what;
		EXPECT_EQ(ext(TCPEXT_MIB_SYNCOOKIESRECV) - recv, c.child ? 1 : 0) << c.what;
		bool counted = c.syncookies && c.ack_flag && !c.child;
		EXPECT_EQ(ext(TCPEXT_MIB_SYNCOOKIESFAILED) - failed, counted ? 1 : 0) << c.what;
		if (c.child) {
			// The child comes back locked, for the caller to release.
			EXPECT_TRUE(spin_is_locked(&child_sock.sk_lock.slock));
			bh_unlock_sock(&child_sock);
			tcp_request_sock *treq = tcp_rsk(last_req);
			EXPECT_EQ(treq->rcv_isn, isn);
			EXPECT_EQ(treq->snt_isn, cookie);
			EXPECT_EQ(last_req->mss, 1024);
			EXPECT_EQ(inet_rsk(last_req)->rmt_addr, A);
			EXPECT_EQ(inet_rsk(last_req)->loc_addr, B);
			EXPECT_EQ(inet_rsk(last_req)->rmt_port, PA);
			EXPECT_EQ(last_req->rcv_wnd, 5840u);
			std::free(last_req);
		}
	}

	// Five minutes after its SYN, with a fresh overflow, a cookie is stale.
	sysctl_tcp_syncookies = 1;
	jiffies = jiffies + 5 * 60000;
	l.tp->rx_opt.ts_recent_stamp = (long)jiffies;
	segment late(isn + 1, cookie + 1, true, false);
	EXPECT_EQ(cookie_v4_check(l.sk, &late.skb, nullptr), l.sk);

	// A good cookie whose child cannot be made: none, and the request goes.
	jiffies = jiffies - 4 * 60000;
	l.tp->rx_opt.ts_recent_stamp = (long)jiffies;
	made_child = nullptr;
	reqs_freed = 0;
	segment again(isn + 1, cookie + 1, true, false);
	EXPECT_EQ(cookie_v4_check(l.sk, &again.skb, nullptr), nullptr);
	EXPECT_EQ(reqs_freed, 1);
	// No route either: none, the request freed.
	routes_refused = 1;
	reqs_freed = children_made = 0;
	EXPECT_EQ(cookie_v4_check(l.sk, &again.skb, nullptr), nullptr);
	EXPECT_EQ(reqs_freed, 1);
	EXPECT_EQ(children_made, 0);
	routes_refused = 0;

	// The timestamp's options reach the request.
	made_child = &child_sock;
	parsed = {};
	parsed.saw_tstamp = 1;
	parsed.rcv_tsval = 999;
	parsed.rcv_tsecr = 0x127;
	EXPECT_EQ(cookie_v4_check(l.sk, &again.skb, nullptr), &child_sock);
	bh_unlock_sock(&child_sock);
	inet_request_sock *ireq = inet_rsk(last_req);
	EXPECT_EQ(ireq->snd_wscale, 7);
	EXPECT_EQ(ireq->sack_ok, 1);
	EXPECT_EQ(ireq->wscale_ok, 1);
	EXPECT_EQ(ireq->tstamp_ok, 1);
	EXPECT_EQ(last_req->ts_recent, 999u);
	// Our own scale is chosen again for the window.
	EXPECT_EQ(ireq->rcv_wscale, 2);
	std::free(last_req);
	parsed = {};
	sysctl_tcp_syncookies = 0;
}

} // namespace
