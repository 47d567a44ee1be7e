// A time-wait sock still in FIN-WAIT-2 judges a segment against the whole
// receive window it had, not against the window as it goes on the wire
// (shifted by the scale): a pure ACK far ahead inside the window is taken
// quietly, one beyond it is answered with an ACK.
#include "net/inet_timewait_sock.h"
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/module.h"
#include "vorix/netdevice.h"
#include "vorix/percpu.h"
#include "vorix/printk.h"
#include "vorix/rtnetlink.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "tests/kernel/ktest_net.h"

namespace {
alignas(64) unsigned char tw_mem[sizeof(tcp_timewait_sock)];
constexpr u32 kRcvNxt = 100000;

// A fresh time-wait sock in the given state, expecting kRcvNxt next with a
// 64 KiB receive window.
tcp_timewait_sock *fresh_tw(int substate)
{
	memset(tw_mem, 0, sizeof(tw_mem));
	auto *tcptw = (tcp_timewait_sock *)tw_mem;
	tcptw->tw_sk.tw_substate = (unsigned char)substate;
	tcptw->tw_sk.tw_net = &init_net;
	tcptw->tw_rcv_nxt = kRcvNxt;
	tcptw->tw_rcv_wnd = 65536;
	return tcptw;
}
} // namespace

KTEST(net_tcp_timewait_window)
{
	static const struct {
		const char *what;
		u32 ahead;
		tcp_tw_status want;
	} rows[] = {
		{"at-rcv-nxt", 0, TCP_TW_SUCCESS},
		{"inside-scaled-window", 2000, TCP_TW_SUCCESS},
		{"window-end", 65536, TCP_TW_SUCCESS},
		{"beyond-window", 70000, TCP_TW_ACK},
	};
	for (const auto &r : rows) {
		tcp_timewait_sock *tcptw = fresh_tw(TCP_FIN_WAIT2);
		inet_timewait_sock *tw = &tcptw->tw_sk;
		tcptw->tw_rcv_wscale = 7;
		sk_buff *skb = alloc_skb(sizeof(tcphdr), GFP_KERNEL);
		KEXPECT(skb != nullptr);
		if (!skb)
			return;
		tcphdr *th = (tcphdr *)skb_put(skb, sizeof(tcphdr));
		memset(th, 0, sizeof(*th));
		th->doff = sizeof(tcphdr) / 4;
		th->ack = 1;
		TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = kRcvNxt + r.ahead;
		const tcp_tw_status got = tcp_timewait_state_process(tw, skb, th);
		if (got != r.want)
			printk(KERN_ERR "ktest: %s: verdict %d, not %d\n", r.what, (int)got, (int)r.want);
		KEXPECT(got == r.want);
		kfree_skb(skb);
	}
}

// In TIME-WAIT a reset at the expected sequence ends the wait, but not one
// whose timestamp is older than the last one seen, even by one (an old duplicate, counted
// as PAWSEstab), unless that last one is itself over a minute old.
KTEST(net_tcp_timewait_old_reset)
{
	static const struct {
		const char *what;
		u32 tsval;
		unsigned long stamp_age;
		bool rejected;
	} rows[] = {
		{"newer-timestamp", 5000, 0, false},
		{"older-timestamp", 3000, 0, true},
		{"one-behind", 3999, 0, true}, // no window of slack here
		{"same-timestamp", 4000, 0, false},
		{"older-timestamp-stale-stamp", 3000, TCP_PAWS_MSL + 1, false},
	};
	for (const auto &r : rows) {
		tcp_timewait_sock *tcptw = fresh_tw(TCP_TIME_WAIT);
		inet_timewait_sock *tw = &tcptw->tw_sk;
		tcptw->tw_ts_recent = 4000;
		tcptw->tw_ts_recent_stamp = (long)(get_seconds() - r.stamp_age);
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		KEXPECT(skb != nullptr);
		if (!skb)
			return;
		u8 *p = (u8 *)skb_put(skb, 32);
		memset(p, 0, 32);
		skb_reset_transport_header(skb);
		tcphdr *th = (tcphdr *)p;
		th->doff = 8;
		th->rst = 1;
		const u8 opt[12] = {1, 1, 8, 10, (u8)(r.tsval >> 24), (u8)(r.tsval >> 16), (u8)(r.tsval >> 8), (u8)r.tsval};
		memcpy(p + 20, opt, sizeof(opt));
		TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = kRcvNxt;
		const long paws0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_PAWSESTABREJECTED]);
		const tcp_tw_status got = tcp_timewait_state_process(tw, skb, th);
		const bool rejected = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_PAWSESTABREJECTED]) == paws0 + 1;
		if (got != TCP_TW_SUCCESS || rejected != r.rejected)
			printk(KERN_ERR "ktest: %s: verdict %d, rejected %d\n", r.what, (int)got, rejected);
		KEXPECT(got == TCP_TW_SUCCESS && rejected == r.rejected);
		kfree_skb(skb);
	}
}

// A reset for an open request whose timestamp is older than the SYN's is an
// old duplicate: counted as PAWSEstab, the request is kept (nothing is
// unlinked from the listener, which has no queue here) and no ACK is sent
// for a reset.
KTEST(net_tcp_request_old_reset)
{
	alignas(64) static unsigned char listener_mem[sizeof(tcp_sock)];
	alignas(64) static unsigned char req_mem[sizeof(tcp_request_sock)];
	memset(listener_mem, 0, sizeof(listener_mem));
	memset(req_mem, 0, sizeof(req_mem));
	struct sock *sk = (struct sock *)listener_mem;
	sk->sk_state = TCP_LISTEN;
	request_sock *req = (request_sock *)req_mem;
	tcp_rsk(req)->rcv_isn = 7000;
	tcp_rsk(req)->snt_isn = 9000;
	req->rcv_wnd = 65535;
	req->ts_recent = 4000;
	request_sock *prev = req;
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	u8 *p = (u8 *)skb_put(skb, 32);
	memset(p, 0, 32);
	skb_reset_transport_header(skb);
	tcphdr *th = (tcphdr *)p;
	th->doff = 8;
	th->rst = 1;
	const u32 tsval = 3000;
	const u8 opt[12] = {1, 1, 8, 10, (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval};
	memcpy(p + 20, opt, sizeof(opt));
	TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = 7001;
	TCP_SKB_CB(skb)->flags = TCPHDR_RST;
	const long paws0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_PAWSESTABREJECTED]);
	struct sock *got = tcp_check_req(sk, skb, req, &prev);
	KEXPECT(got == nullptr);
	KEXPECT((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_PAWSESTABREJECTED]) == paws0 + 1);
	kfree_skb(skb);
}

// The replies a socket sends without a full sock of its own (a reset, the
// ACK of a request or time-wait sock) come from the address the segment was
// sent to. For a transparent socket that address is foreign, and only the
// reply flag it passes lets the route take it; without it nothing goes.
KTEST(net_tcp_transparent_replies)
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int up = dev_change_flags(lo, lo->flags | IFF_UP);
	rtnl_unlock();
	KEXPECT(up == 0);
	const __be32 peer = htonl(0x7f000001);
	alignas(64) static unsigned char sock_mem[sizeof(tcp_sock)];
	memset(sock_mem, 0, sizeof(sock_mem));
	struct sock *sk = (struct sock *)sock_mem;
	static const struct {
		const char *what;
		bool reset, transparent;
		int flags;
	} rows[] = {
		{"reset-transparent", true, true, 0},
		{"reset-plain", true, false, 0},
		{"ack-nosrccheck", false, false, IP_REPLY_ARG_NOSRCCHECK},
		{"ack-plain", false, false, 0},
	};
	u32 host = 10;
	for (const auto &r : rows) {
		// One foreign address per row: a cached route would carry the
		// previous row's verdict.
		const __be32 foreign = htonl(0xc6336400 + host++); // 198.51.100.x
		static rtable rt;
		memset(&rt, 0, sizeof(rt));
		rt.dst.dev = lo;
		atomic_set(&rt.dst.__refcnt, 1 << 20); // never freed through the test's buffers
		rt.rt_type = RTN_LOCAL;
		rt.rt_src = peer;
		rt.rt_dst = rt.rt_spec_dst = foreign;
		sk_buff *skb = ktest_tcp_segment(peer, foreign, 7471, 7472);
		KEXPECT(skb != nullptr);
		if (!skb)
			return;
		tcphdr *th = (tcphdr *)skb_transport_header(skb);
		th->syn = 1;
		th->seq = htonl(1000);
		skb_dst_set(skb, &rt.dst);
		inet_sk(sk)->transparent = r.transparent;
		const unsigned long out0 = snmp_fold_field(&ipv4_core(&init_net)->ip_statistics, IPSTATS_MIB_OUTREQUESTS);
		if (r.reset)
			tcp_v4_send_reset(sk, skb);
		else
			tcp_v4_send_ack(skb, 5000, 1001, 1000, 0, 0, r.flags);
		const unsigned long sent =
			snmp_fold_field(&ipv4_core(&init_net)->ip_statistics, IPSTATS_MIB_OUTREQUESTS) - out0;
		const bool want = r.transparent || r.flags;
		if (sent != (want ? 1UL : 0UL))
			printk(KERN_ERR "ktest: %s: %lu replies\n", r.what, sent);
		KEXPECT(sent == (want ? 1UL : 0UL));
		kfree_skb(skb);
	}
}

// A time-wait sock outlives the socket it replaces, so it holds the module
// of its protocol until its last reference goes.
KTEST(net_tcp_timewait_holds_the_protocol_module)
{
	static module mod;
	mod.refptr = alloc_percpu(unsigned long);
	KEXPECT(mod.refptr);
	if (!mod.refptr)
		return;
	mod.state = MODULE_STATE_LIVE;
	static proto owned;
	owned = tcp_prot;
	owned.owner = &mod;
	alignas(64) static unsigned char sock_mem[sizeof(tcp_sock)];
	memset(sock_mem, 0, sizeof(sock_mem));
	struct sock *sk = (struct sock *)sock_mem;
	sk->sk_prot = &owned;
	sk->sk_net = &init_net;
	sk->sk_family = AF_INET;
	inet_timewait_sock *tw = inet_twsk_alloc(sk, TCP_TIME_WAIT);
	KEXPECT(tw != nullptr);
	if (tw) {
		KEXPECT(module_refcount(&mod) == 1);
		atomic_set(&tw->tw_refcnt, 1);
		inet_twsk_put(tw);
	}
	KEXPECT(module_refcount(&mod) == 0);
	free_percpu(mod.refptr);
}
