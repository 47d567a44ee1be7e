// The segment tcp_transmit_skb builds from a queued buffer: the options of
// a SYN and of an established connection, the offered window, the urgent
// pointer, ECN marks, the window restart after idle and the RTT stamp a
// congestion module may ask for.
#include "net/inet_connection_sock.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/byteorder.h"
#include "vorix/gfp.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

alignas(64) unsigned char xmit_sock_mem[sizeof(tcp_sock)];
proto xmit_no_account{};
sk_buff *captured;

int capture(sk_buff *skb, int)
{
	if (captured)
		kfree_skb(captured);
	captured = skb;
	return 0;
}
void no_check(struct sock *, int, sk_buff *) {}
int no_rebuild(struct sock *) { return 0; }
const inet_connection_sock_af_ops capture_af = {.queue_xmit = capture, .send_check = no_check, .rebuild_header = no_rebuild};

constexpr u32 kSeq = 10000, kRcvNxt = 5000;

struct sock *xmit_sock()
{
	memset(xmit_sock_mem, 0, sizeof(xmit_sock_mem));
	struct sock *sk = (struct sock *)xmit_sock_mem;
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	sk->sk_prot = &xmit_no_account;
	skb_queue_head_init(&sk->sk_write_queue);
	atomic_set(&sk->sk_refcnt, 100);
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	icsk->icsk_af_ops = &capture_af;
	icsk->icsk_ca_ops = &tcp_reno;
	icsk->icsk_rto = 200;
	icsk->icsk_ack.rcv_mss = 536;
	inet_sk(sk)->sport = htons(1234);
	inet_sk(sk)->dport = htons(80);
	tp->mss_cache = 1000;
	tp->advmss = 1460;
	tp->snd_una = tp->snd_nxt = tp->snd_up = kSeq;
	tp->rcv_nxt = tp->rcv_wup = kRcvNxt;
	tp->snd_cwnd = 10;
	tp->snd_cwnd_clamp = 0xffff;
	tp->lsndtime = tcp_time_stamp;
	sk->sk_rcvbuf = 100000;
	tp->window_clamp = 65535;
	tp->rcv_ssthresh = 65535;
	return sk;
}

sk_buff *segment(u32 seq, u32 len, u8 flags)
{
	sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	memset(skb_put(skb, len), 0x5a, len);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len + ((flags & (TCPHDR_SYN | TCPHDR_FIN)) ? 1 : 0);
	TCP_SKB_CB(skb)->flags = flags;
	TCP_SKB_CB(skb)->when = tcp_time_stamp;
	skb_shinfo(skb)->gso_segs = 1;
	return skb;
}

// Sends one buffer (not cloned) and answers the header that went out, or
// nothing when the buffer could not be had or did not go out.
const tcphdr *send(struct sock *sk, u32 seq, u32 len, u8 flags)
{
	sk_buff *skb = segment(seq, len, flags);
	if (!skb)
		return nullptr;
	const int err = tcp_transmit_skb(sk, skb, 0, GFP_KERNEL);
	return err || captured != skb ? nullptr : (const tcphdr *)captured->data;
}

void release_captured()
{
	if (captured)
		kfree_skb(captured);
	captured = nullptr;
}

u32 word(const tcphdr *th, int i) { return ntohl(((const __be32 *)(th + 1))[i]); }

} // namespace

// A SYN's options with every setting on and with timestamps off; its window
// is never scaled and at most 65535.
KTEST(net_tcp_transmit_syn_options)
{
	const int saved_ts = sysctl_tcp_timestamps, saved_ws = sysctl_tcp_window_scaling, saved_sack = sysctl_tcp_sack;
	static const struct {
		int ts;
		unsigned doff;
		u32 words[4];
	} rows[] = {
		{1, 10, {0x020405b4, 0x0402080a, 0 /* TSval */, 0 /* TSecr */}},
		{0, 8, {0x020405b4, 0x01010402, 0x01030307, 0}},
	};
	for (const auto &r : rows) {
		struct sock *sk = xmit_sock();
		tcp_sk(sk)->rx_opt.rcv_wscale = 7;
		tcp_sk(sk)->rcv_wnd = 100000;
		tcp_sk(sk)->rx_opt.ts_recent = 0x11223344;
		sysctl_tcp_timestamps = r.ts;
		sysctl_tcp_window_scaling = 1;
		sysctl_tcp_sack = 1;
		const tcphdr *th = send(sk, kSeq, 0, TCPHDR_SYN);
		KEXPECT(th != nullptr);
		KEXPECT(th != nullptr);
	if (th) {
			KEXPECT(th->doff == r.doff);
			KEXPECT(ntohs(th->window) == 65535);
			KEXPECT(th->syn && !th->urg);
			KEXPECT(word(th, 0) == r.words[0]);
			KEXPECT(word(th, 1) == r.words[1]);
			if (r.ts) {
				KEXPECT(word(th, 3) == 0x11223344);
				KEXPECT(word(th, 4) == 0x01030307);
			} else {
				KEXPECT(word(th, 2) == r.words[2]);
			}
		}
		release_captured();
	}
	sysctl_tcp_timestamps = saved_ts;
	sysctl_tcp_window_scaling = saved_ws;
	sysctl_tcp_sack = saved_sack;
}

// Four pending SACK blocks: three go with timestamps, four without; a
// pending D-SACK goes first and only once.
KTEST(net_tcp_transmit_sack_blocks)
{
	static const struct {
		bool ts;
		unsigned sacks, dsack, blocks;
	} rows[] = {
		{true, 4, 0, 3},
		{false, 4, 0, 4},
		{false, 1, 1, 2},
	};
	for (const auto &r : rows) {
		struct sock *sk = xmit_sock();
		tcp_sock *tp = tcp_sk(sk);
		tp->rx_opt.tstamp_ok = r.ts;
		tp->rx_opt.num_sacks = (u8)r.sacks;
		tp->rx_opt.dsack = (u8)r.dsack;
		tp->duplicate_sack[0] = {.start_seq = 100, .end_seq = 200};
		for (u32 i = 0; i < 4; i++)
			tp->selective_acks[i] = {.start_seq = 1000 * (i + 1), .end_seq = 1000 * (i + 1) + 500};
		const tcphdr *th = send(sk, kSeq, 0, TCPHDR_ACK);
		KEXPECT(th != nullptr);
		KEXPECT(th != nullptr);
	if (th) {
			const int at = r.ts ? 3 : 0;
			KEXPECT(th->doff == 5 + (r.ts ? 3 : 0) + 1 + 2 * r.blocks);
			KEXPECT(word(th, at) == (0x01010500U | (2 + 8 * r.blocks)));
			const u32 first = r.dsack ? 100 : 1000;
			KEXPECT(word(th, at + 1) == first);
			KEXPECT(word(th, at + 2 * r.blocks) == (r.dsack ? 1500U : 1000 * r.blocks + 500));
			KEXPECT(tp->rx_opt.dsack == 0);
		}
		release_captured();
	}
}

// The offered window: rounded up to the scale, never moving its right edge
// left, and 0 (which turns header prediction off) when the buffer is full.
KTEST(net_tcp_transmit_window)
{
	struct sock *sk = xmit_sock();
	tcp_sock *tp = tcp_sk(sk);
	tp->rx_opt.rcv_wscale = 7;
	tp->rcv_ssthresh = 1000;
	const tcphdr *th = send(sk, kSeq, 0, TCPHDR_ACK);
	KEXPECT(th != nullptr);
	if (th) {
		KEXPECT(ntohs(th->window) == 8);
		KEXPECT(tp->rcv_wnd == 1024);
	}
	release_captured();

	sk = xmit_sock();
	tp = tcp_sk(sk);
	tp->rcv_wnd = 5000;
	tp->rcv_ssthresh = 1000;
	th = send(sk, kSeq, 0, TCPHDR_ACK);
	KEXPECT(th != nullptr);
	if (th)
		KEXPECT(ntohs(th->window) == 5000);
	release_captured();

	sk = xmit_sock();
	tp = tcp_sk(sk);
	tp->pred_flags = 0x12345678;
	atomic_set(&sk->sk_rmem_alloc, 99800);
	th = send(sk, kSeq, 0, TCPHDR_ACK);
	KEXPECT(th != nullptr);
	if (th)
		KEXPECT(th->window == 0);
	KEXPECT(tp->pred_flags == 0);
	release_captured();
	atomic_set(&sk->sk_rmem_alloc, 0);
}

// Urgent data within 64 KiB is pointed at; further ahead the pointer is
// 65535 while the segment's reach passes snd_nxt, else no URG at all.
KTEST(net_tcp_transmit_urgent_pointer)
{
	static const struct {
		u32 up, nxt;
		bool urg;
		u16 ptr;
	} rows[] = {
		{kSeq + 500, kSeq + 100, true, 500},
		{kSeq + 70000, kSeq + 100, true, 65535},
		{kSeq + 70000, kSeq + 65535, false, 0},
	};
	for (const auto &r : rows) {
		struct sock *sk = xmit_sock();
		tcp_sock *tp = tcp_sk(sk);
		tp->snd_up = r.up;
		tp->snd_nxt = r.nxt;
		const tcphdr *th = send(sk, kSeq, 100, TCPHDR_ACK);
		KEXPECT(th != nullptr);
		KEXPECT(th != nullptr);
	if (th) {
			KEXPECT(th->urg == r.urg);
			KEXPECT(ntohs(th->urg_ptr) == r.ptr);
		}
		release_captured();
	}
}

// New data carries ECT and takes a queued CWR; a retransmission and a bare
// ACK carry neither ECN bit; ECE goes on every segment while demanded.
KTEST(net_tcp_transmit_ecn)
{
	struct sock *sk = xmit_sock();
	tcp_sock *tp = tcp_sk(sk);
	tp->ecn_flags = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
	const tcphdr *th = send(sk, kSeq, 100, TCPHDR_ACK);
	KEXPECT(th != nullptr);
	if (th) {
		KEXPECT(th->cwr && th->ece);
		KEXPECT(skb_shinfo(captured)->gso_type & 8);
	}
	KEXPECT((inet_sk(sk)->tos & 3) == 2);
	KEXPECT(!(tp->ecn_flags & TCP_ECN_QUEUE_CWR));
	release_captured();

	tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
	tp->snd_nxt = kSeq + 100;
	th = send(sk, kSeq, 100, TCPHDR_ACK);
	KEXPECT(th != nullptr);
	if (th)
		KEXPECT(!th->cwr && th->ece);
	KEXPECT((inet_sk(sk)->tos & 3) == 0);
	KEXPECT(tp->ecn_flags & TCP_ECN_QUEUE_CWR);
	release_captured();
}

// After an idle spell of more than n time-outs with nothing in flight the
// window halves once per whole time-out, never below the initial window.
KTEST(net_tcp_transmit_restart_after_idle)
{
	static const struct {
		u32 cwnd, idle, want;
	} rows[] = {
		// Margins of 50 jiffies: a tick may pass before the send reads the clock.
		{80, 3 * 200 + 50, 10},
		{80, 150, 80}, // less than one time-out: no restart
		{8, 10 * 200 + 50, 4},
	};
	for (const auto &r : rows) {
		struct sock *sk = xmit_sock();
		tcp_sock *tp = tcp_sk(sk);
		tp->snd_cwnd = r.cwnd;
		tp->snd_ssthresh = 0x7fffffff;
		const u32 start = tcp_time_stamp;
		tp->lsndtime = start - r.idle;
		KEXPECT(send(sk, kSeq, 100, TCPHDR_ACK) != nullptr);
		if (tp->snd_cwnd != r.want)
			printk(KERN_ERR "ktest: cwnd %u idle %u: %u, not %u\n", r.cwnd, r.idle, tp->snd_cwnd, r.want);
		KEXPECT(tp->snd_cwnd == r.want);
		KEXPECT(!before(tp->lsndtime, start) && !after(tp->lsndtime, tcp_time_stamp));
		release_captured();
	}
}

// A congestion module asking for RTT stamps finds the send time on the
// queued buffer, not only on the copy that went out.
KTEST(net_tcp_transmit_rtt_stamp)
{
	static tcp_congestion_ops stamping;
	stamping = tcp_reno;
	stamping.flags |= TCP_CONG_RTT_STAMP;
	struct sock *sk = xmit_sock();
	inet_csk(sk)->icsk_ca_ops = &stamping;
	sk_buff *skb = segment(kSeq, 100, TCPHDR_ACK);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	skb->tstamp = 0;
	KEXPECT(tcp_transmit_skb(sk, skb, 1, GFP_KERNEL) == 0);
	KEXPECT(skb->tstamp != 0);
	KEXPECT(captured && captured != skb && captured->tstamp == skb->tstamp);
	release_captured();
	kfree_skb(skb);

	inet_csk(sk)->icsk_ca_ops = &tcp_reno;
	skb = segment(kSeq, 100, TCPHDR_ACK);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	skb->tstamp = 0;
	KEXPECT(tcp_transmit_skb(sk, skb, 1, GFP_KERNEL) == 0);
	KEXPECT(skb->tstamp == 0);
	release_captured();
	kfree_skb(skb);
}
