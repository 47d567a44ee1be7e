// TCP's receive side on the host: sequence arithmetic across the wrap,
// option parsing over tables of option bytes (truncated lists included),
// the connection state machine as a table of (state, segment) -> (state,
// reply), and the RTT estimator behind the retransmission time-out.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>
#include "host_support.h"
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/ip.h"
#include "vorix/skbuff.h"
#include "vorix/sysctl.h"
#include "net/net_namespace.h"

volatile unsigned long jiffies = 100000;
unsigned long __per_cpu_offset[NR_CPUS];

namespace {
int acks_sent;
int delayed_acks;
int time_waits;
int done_calls;
int synacks;
} // namespace

extern "C" {
// The congestion registry's services: Reno is all these cases need.
int capable(int) { return 0; }
int __request_module(bool, const char *, ...) { return -ENOENT; }
int try_module_get(module *) { return 1; }
void module_put(module *) {}
void synchronize_rcu(void) {}
int sysctl_tcp_max_ssthresh;
int sysctl_tcp_tso_win_divisor = 3;
int proc_dostring(sysctl_table *, int, void *, size_t *, loff_t *) { return -EINVAL; }
int sysctl_string(sysctl_table *, void *, size_t *, void *, size_t) { return -EINVAL; }
sysctl_table_header *register_net_sysctl_rotable(const sysctl_path *, sysctl_table *) { return nullptr; }
atomic_long_t tcp_mib[TCP_MIB_MAX];
atomic_long_t tcp_ext_mib[TCP_EXT_MIB_MAX];
int tcp_memory_pressure;
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_wmem[3] = {4096, 16384, 4194304};
int sysctl_tcp_rmem[3] = {4096, 87380, 4194304};
int sysctl_tcp_mem[3] = {1 << 20, 1 << 21, 1 << 22};
atomic_t tcp_memory_allocated;
unsigned long get_seconds(void) { return 1000; }
void __tcp_push_pending_frames(struct sock *, unsigned int, int) {}
// The window an ACK would offer now: what is offered, less what a test
// says the buffer has lost meanwhile.
u32 window_shrink;
u32 __tcp_select_window(struct sock *sk) { return tcp_sk(sk)->rcv_wnd - window_shrink; }
// The last send-timer calls, for the cases that follow the timers.
int cleared_timer = -1, armed_timer = -1;
unsigned long armed_for;
void inet_csk_clear_xmit_timer(struct sock *, const int what) { cleared_timer = what; }
void inet_csk_reset_keepalive_timer(struct sock *, unsigned long) {}
void inet_csk_reset_xmit_timer(struct sock *, const int what, unsigned long when, const unsigned long max_when)
{
	armed_timer = what;
	armed_for = when < max_when ? when : max_when;
}
void sock_rfree(sk_buff *skb) { atomic_sub((int)skb->truesize, &skb->sk->sk_rmem_alloc); }
int sock_wake_async(struct socket *, int, int) { return 0; }
void __sk_mem_reclaim(struct sock *sk) { sk->sk_forward_alloc &= SK_MEM_QUANTUM - 1; }
// Pages charged to the protocol's total as the real scheduler does, or
// refused as it does past its limits.
int mem_refused;
int __sk_mem_schedule(struct sock *sk, int size, int)
{
	if (mem_refused)
		return 0;
	const int pages = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
	sk->sk_forward_alloc += pages * SK_MEM_QUANTUM;
	atomic_add(pages, sk->sk_prot->memory_allocated);
	return 1;
}
unsigned int tcp_current_mss(struct sock *sk) { return tcp_sk(sk)->mss_cache; }
void tcp_done(struct sock *sk)
{
	done_calls++;
	sk->sk_state = TCP_CLOSE;
}
void tcp_rearm_rto(struct sock *) {}
int conn_established_calls;
void security_inet_conn_established(struct sock *, sk_buff *) { conn_established_calls++; }
void tcp_send_ack(struct sock *) { acks_sent++; }
void tcp_send_delayed_ack(struct sock *) { delayed_acks++; }
int tcp_send_synack(struct sock *)
{
	synacks++;
	return 0;
}
void tcp_set_state(struct sock *sk, int state) { sk->sk_state = (unsigned char)state; }
unsigned int tcp_sync_mss(struct sock *sk, u32) { return tcp_sk(sk)->mss_cache; }
void tcp_time_wait(struct sock *sk, int, int)
{
	time_waits++;
	sk->sk_state = TCP_TIME_WAIT;
}
int tcp_trim_head(struct sock *, sk_buff *skb, u32 len)
{
	__skb_pull(skb, len);
	TCP_SKB_CB(skb)->seq += len;
	return 0;
}
// Resending is the output side's: here it only keeps the scoreboard's books.
int xmit_retransmits;
void tcp_xmit_retransmit_queue(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		u8 &sacked = TCP_SKB_CB(skb)->sacked;
		if (!(sacked & TCPCB_LOST) || (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS)))
			continue;
		if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
			break;
		sacked |= TCPCB_RETRANS;
		tp->retrans_out += tcp_skb_pcount(skb);
		tp->undo_retrans++;
		if (!tp->retrans_stamp)
			tp->retrans_stamp = (u32)jiffies;
		xmit_retransmits++;
	}
}
int tcp_retransmit_skb(struct sock *, sk_buff *) { return 0; }
int send_sigurg(struct fown_struct *) { return 0; }
int may_send_now;
int tcp_may_send_now(struct sock *) { return may_send_now; }
int tcp_fragment(struct sock *, sk_buff *, u32, unsigned int) { return -ENOMEM; }
void *page_address(const page *) { return nullptr; }
page *virt_to_page(const void *) { return nullptr; }
int tcp_mss_to_mtu(struct sock *sk, int mss) { return mss + tcp_sk(sk)->tcp_header_len + 20; }
void tcp_mtup_init(struct sock *) {}
int skb_copy_datagram_iovec(const sk_buff *skb, int offset, iovec *to, int len)
{
	if (skb_copy_bits(skb, offset, to->iov_base, len))
		return -EFAULT;
	to->iov_base = (u8 *)to->iov_base + len;
	to->iov_len -= (size_t)len;
	return 0;
}
void put_page(page *) {}
}

namespace {

TEST(TcpSeq, WrapAround)
{
	struct {
		u32 a, b;
		bool before;
	} cases[] = {
		{1, 2, true},           {2, 1, false},          {0xfffffff0u, 0x10, true}, {0x10, 0xfffffff0u, false},
		{0, 0x7fffffff, true},  {0, 0x80000001u, false}, {5, 5, false},             {0xffffffffu, 0, true},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(before(c.a, c.b), c.before) << c.a << " " << c.b;
		EXPECT_EQ(after(c.b, c.a), c.before) << c.a << " " << c.b;
	}
	EXPECT_TRUE(between(0xfffffffeu, 0xfffffff0u, 0x10));
	EXPECT_TRUE(between(0x5, 0xfffffff0u, 0x10));
	EXPECT_FALSE(between(0x11, 0xfffffff0u, 0x10));
	EXPECT_TRUE(between(7, 7, 7));
}

// A segment with the given option bytes in a buffer of its own.
sk_buff *segment(const std::vector<u8> &opts, u8 flags, u32 seq = 0, u32 ack = 0, unsigned data = 0)
{
	const unsigned olen = (unsigned)((opts.size() + 3) & ~3u);
	sk_buff *skb = alloc_skb(256 + olen + data, GFP_ATOMIC);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 20 + olen + data);
	memset(p, 0, 20 + olen + data);
	skb_reset_transport_header(skb);
	auto *th = (tcphdr *)p;
	th->doff = (unsigned short)((20 + olen) / 4);
	p[13] = flags;
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	th->window = htons(1000);
	if (!opts.empty())
		memcpy(p + 20, opts.data(), opts.size());
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + data + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
	TCP_SKB_CB(skb)->ack_seq = ack;
	TCP_SKB_CB(skb)->flags = flags;
	return skb;
}

TEST(TcpOptions, Table)
{
	struct {
		const char *name;
		std::vector<u8> bytes;
		u8 flags;
		int estab;
		u16 mss;
		int wscale_ok, snd_wscale, sack_ok, saw_tstamp;
		u32 tsval;
	} cases[] = {
		{"mss", {2, 4, 0x05, 0xb4}, TCPHDR_SYN, 0, 1460, 0, 0, 0, 0, 0},
		{"mss-not-on-data", {2, 4, 0x05, 0xb4}, TCPHDR_ACK, 0, 536, 0, 0, 0, 0, 0},
		{"all", {2, 4, 0x02, 0x00, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 1, 1, 3, 3, 7}, TCPHDR_SYN, 0, 512, 1, 7, 1, 1, 9},
		{"wscale-clamped", {1, 3, 3, 30}, TCPHDR_SYN, 0, 536, 1, 14, 0, 0, 0},
		{"ts-estab", {1, 1, 8, 10, 0, 0, 1, 0, 0, 0, 0, 0}, TCPHDR_ACK, 1, 536, 0, 0, 0, 1, 256},
		{"length-past-end", {8, 40, 0, 0}, TCPHDR_SYN, 0, 536, 0, 0, 0, 0, 0},
		{"length-zero", {2, 0, 2, 4, 0, 1, 0, 0}, TCPHDR_SYN, 0, 536, 0, 0, 0, 0, 0},
		{"length-one", {3, 1, 3, 3, 3, 1, 1, 1}, TCPHDR_SYN, 0, 536, 0, 0, 0, 0, 0},
		{"eol-stops", {0, 2, 4, 0x05, 0xb4}, TCPHDR_SYN, 0, 536, 0, 0, 0, 0, 0},
		{"wrong-size-mss", {2, 3, 5, 1}, TCPHDR_SYN, 0, 536, 0, 0, 0, 0, 0},
		{"kind-at-end", {1, 1, 1, 2}, TCPHDR_SYN, 0, 536, 0, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		tcp_options_received rx{};
		rx.mss_clamp = 536;
		rx.tstamp_ok = (u16)c.estab;
		sk_buff *skb = segment(c.bytes, c.flags);
		tcp_parse_options(skb, &rx, c.estab);
		EXPECT_EQ(rx.mss_clamp, c.mss) << c.name;
		EXPECT_EQ(rx.wscale_ok, c.wscale_ok) << c.name;
		EXPECT_EQ(rx.snd_wscale, c.snd_wscale) << c.name;
		EXPECT_EQ(rx.sack_ok, c.sack_ok) << c.name;
		EXPECT_EQ(rx.saw_tstamp, c.saw_tstamp) << c.name;
		if (c.saw_tstamp) {
			EXPECT_EQ(rx.rcv_tsval, c.tsval) << c.name;
		}
		kfree_skb(skb);
	}
}

void noop_state(struct sock *) {}
void noop_ready(struct sock *, int) {}
int rebuild(struct sock *) { return 0; }
int conn_request_calls;
int conn_request(struct sock *, sk_buff *)
{
	conn_request_calls++;
	return 0;
}
const inet_connection_sock_af_ops fake_af = {
	.queue_xmit = nullptr,
	.send_check = nullptr,
	.rebuild_header = rebuild,
	.conn_request = conn_request,
	.syn_recv_sock = nullptr,
	.net_header_len = 20,
};

struct Conn {
	alignas(64) unsigned char mem[sizeof(tcp_sock)];
	tcp_sock *tp;
	struct sock *sk;
	proto prot{}; // one that does not account its memory
	Conn(int state)
	{
		memset(mem, 0, sizeof(mem));
		tp = (tcp_sock *)mem;
		sk = (struct sock *)mem;
		sk->sk_prot = &prot;
		sk->sk_state = (unsigned char)state;
		skb_queue_head_init(&sk->sk_receive_queue);
		skb_queue_head_init(&sk->sk_write_queue);
		skb_queue_head_init(&tp->out_of_order_queue);
		sk->sk_state_change = noop_state;
		sk->sk_data_ready = noop_ready;
		sk->sk_error_report = noop_state;
		sk->sk_write_space = noop_state;
		sk->sk_rcvbuf = 87380;
		sk->sk_sndbuf = 16384;
		inet_csk(sk)->icsk_af_ops = &fake_af;
		inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 1000;
		tp->rcv_wnd = 10000;
		tp->window_clamp = 65535;
		tp->rcv_ssthresh = 10000;
		tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
		tp->snd_wnd = 1000; // what the segments below advertise
		tp->snd_cwnd = 10;
		tp->snd_ssthresh = 0x7fffffff;
		tp->snd_cwnd_clamp = ~0u;
		tp->mss_cache = 1000;
		tp->advmss = 1000;
		tp->reordering = 3;
		tp->rx_opt.mss_clamp = 1460;
		inet_csk(sk)->icsk_ack.rcv_mss = 536;
	}
	~Conn()
	{
		skb_queue_purge(&sk->sk_receive_queue);
		skb_queue_purge(&sk->sk_write_queue);
		skb_queue_purge(&tp->out_of_order_queue);
	}
	// Something sent and not acknowledged: our FIN or data.
	void sent(u32 len, u8 flags)
	{
		sk_buff *skb = alloc_skb(len + 64, GFP_ATOMIC);
		skb_put(skb, len);
		TCP_SKB_CB(skb)->seq = tp->snd_nxt;
		TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + len + !!(flags & (TCPHDR_FIN | TCPHDR_SYN));
		TCP_SKB_CB(skb)->flags = flags;
		TCP_SKB_CB(skb)->when = (u32)jiffies;
		skb_shinfo(skb)->gso_segs = 1;
		__skb_queue_tail(&sk->sk_write_queue, skb);
		tp->snd_nxt = tp->write_seq = TCP_SKB_CB(skb)->end_seq;
		tp->packets_out++;
	}
};

int deliver(Conn &c, sk_buff *skb)
{
	const tcphdr *th = tcp_hdr(skb);
	if (c.sk->sk_state == TCP_ESTABLISHED)
		return tcp_rcv_established(c.sk, skb, th, skb->len);
	int r = tcp_rcv_state_process(c.sk, skb, th, skb->len);
	if (r)
		kfree_skb(skb);
	return r;
}

// A segment of `data` bytes whose linear part holds only the header and
// the first `linear` of them, the rest in a chained buffer, as a sender's
// paged buffer arrives over loopback. Byte k of the stream is (u8)k.
sk_buff *paged_segment(u32 base, u32 seq, u32 ack, unsigned data, unsigned linear)
{
	sk_buff *skb = segment({}, TCPHDR_ACK, seq, ack, linear);
	for (unsigned k = 0; k < linear; k++)
		skb->data[20 + k] = (u8)(seq - base + k);
	sk_buff *rest = alloc_skb(data - linear, GFP_ATOMIC);
	u8 *p = skb_put(rest, data - linear);
	for (unsigned k = linear; k < data; k++)
		p[k - linear] = (u8)(seq - base + k);
	skb_shinfo(skb)->frag_list = rest;
	skb->len += data - linear;
	skb->data_len += data - linear;
	skb->truesize += rest->truesize;
	TCP_SKB_CB(skb)->end_seq = seq + data;
	return skb;
}

// What the reader would get from copied_seq to rcv_nxt, buffer by buffer
// at the reader's offsets.
std::vector<u8> readable(const Conn &c)
{
	std::vector<u8> out;
	u32 at = c.tp->copied_seq;
	for (sk_buff *skb = skb_peek(&c.sk->sk_receive_queue); skb && skb != (sk_buff *)&c.sk->sk_receive_queue;
	     skb = skb->next) {
		const u32 off = at - TCP_SKB_CB(skb)->seq;
		EXPECT_LE(skb->data_len, skb->len) << "linear part pulled past its tail";
		if (before(at, TCP_SKB_CB(skb)->seq) || off >= skb->len)
			continue;
		std::vector<u8> bytes(skb->len - off);
		if (skb_copy_bits(skb, (int)off, bytes.data(), (int)bytes.size()))
			return {};
		out.insert(out.end(), bytes.begin(), bytes.end());
		at += (u32)bytes.size();
	}
	return out;
}

TEST(TcpStateMachine, Table)
{
	enum { NONE, ACK, RESET };
	struct {
		const char *name;
		int state;
		u8 our_fin; // our FIN outstanding
		u8 flags;
		int seq_off; // from rcv_nxt
		int ack_off; // from snd_nxt
		int want_state;
		int want_reply;
	} cases[] = {
		{"estab-fin", TCP_ESTABLISHED, 0, TCPHDR_ACK | TCPHDR_FIN, 0, 0, TCP_CLOSE_WAIT, ACK},
		{"estab-rst-exact", TCP_ESTABLISHED, 0, TCPHDR_RST, 0, 0, TCP_CLOSE, NONE},
		{"estab-rst-blind", TCP_ESTABLISHED, 0, TCPHDR_RST, 100000, 0, TCP_ESTABLISHED, NONE},
		{"estab-rst-in-window", TCP_ESTABLISHED, 0, TCPHDR_RST, 10, 0, TCP_ESTABLISHED, ACK},
		{"estab-syn-in-window", TCP_ESTABLISHED, 0, TCPHDR_SYN, 0, 0, TCP_ESTABLISHED, ACK},
		{"estab-old-seq", TCP_ESTABLISHED, 0, TCPHDR_ACK, -50000, 0, TCP_ESTABLISHED, ACK},
		{"estab-ack-future", TCP_ESTABLISHED, 0, TCPHDR_ACK, 0, 100, TCP_ESTABLISHED, ACK},
		{"fin-wait1-acked", TCP_FIN_WAIT1, 1, TCPHDR_ACK, 0, 0, TCP_FIN_WAIT2, NONE},
		{"fin-wait1-fin-only", TCP_FIN_WAIT1, 1, TCPHDR_ACK | TCPHDR_FIN, 0, -1, TCP_CLOSING, ACK},
		{"fin-wait2-fin", TCP_FIN_WAIT2, 0, TCPHDR_ACK | TCPHDR_FIN, 0, 0, TCP_TIME_WAIT, ACK},
		{"closing-acked", TCP_CLOSING, 1, TCPHDR_ACK, 0, 0, TCP_TIME_WAIT, NONE},
		{"last-ack-acked", TCP_LAST_ACK, 1, TCPHDR_ACK, 0, 0, TCP_CLOSE, NONE},
		{"last-ack-not-yet", TCP_LAST_ACK, 1, TCPHDR_ACK, 0, -1, TCP_LAST_ACK, NONE},
		{"close-wait-rst", TCP_CLOSE_WAIT, 0, TCPHDR_RST, 0, 0, TCP_CLOSE, NONE},
		{"syn-recv-ack", TCP_SYN_RECV, 0, TCPHDR_ACK, 0, 0, TCP_ESTABLISHED, NONE},
		{"syn-recv-bad-ack", TCP_SYN_RECV, 0, TCPHDR_ACK, 0, 5, TCP_SYN_RECV, RESET},
		{"listen-ack", TCP_LISTEN, 0, TCPHDR_ACK, 0, 0, TCP_LISTEN, RESET},
		{"listen-rst", TCP_LISTEN, 0, TCPHDR_RST, 0, 0, TCP_LISTEN, NONE},
		{"no-ack-dropped", TCP_FIN_WAIT1, 1, 0, 0, 0, TCP_FIN_WAIT1, NONE},
	};
	for (const auto &c : cases) {
		Conn conn(c.state);
		if (c.our_fin)
			conn.sent(0, TCPHDR_FIN | TCPHDR_ACK);
		acks_sent = delayed_acks = 0;
		sk_buff *skb = segment({}, c.flags, conn.tp->rcv_nxt + (u32)c.seq_off, conn.tp->snd_nxt + (u32)c.ack_off);
		int r = deliver(conn, skb);
		EXPECT_EQ(conn.sk->sk_state, c.want_state) << c.name;
		int reply = r ? RESET : (acks_sent || delayed_acks) ? ACK : NONE;
		EXPECT_EQ(reply, c.want_reply) << c.name;
	}
}

TEST(TcpStateMachine, SynSent)
{
	struct {
		const char *name;
		u8 flags;
		int ack_off;
		int want_state, want_reset;
		bool ts = false;  // a timestamp echoing jiffies + echo_off (the SYN left at jiffies - 10)
		int echo_off = 0;
		u32 kept_ts = 0; // a timestamp taken over from a time-wait predecessor (the segment's is 1)
	} cases[] = {
		{"syn-ack", TCPHDR_SYN | TCPHDR_ACK, 0, TCP_ESTABLISHED, 0},
		{"syn-ack-echoes-syn", TCPHDR_SYN | TCPHDR_ACK, 0, TCP_ESTABLISHED, 0, true, -5},
		{"syn-ack-echo-before-syn", TCPHDR_SYN | TCPHDR_ACK, 0, TCP_SYN_SENT, 1, true, -11},
		{"syn-ack-echo-from-future", TCPHDR_SYN | TCPHDR_ACK, 0, TCP_SYN_SENT, 1, true, 100},
		{"syn-ack-wrong-ack", TCPHDR_SYN | TCPHDR_ACK, 7, TCP_SYN_SENT, 1},
		{"rst-ack", TCPHDR_RST | TCPHDR_ACK, 0, TCP_CLOSE, 0},
		{"rst-bad-ack", TCPHDR_RST | TCPHDR_ACK, 9, TCP_SYN_SENT, 1},
		{"bare-rst", TCPHDR_RST, 0, TCP_SYN_SENT, 0},
		{"simultaneous", TCPHDR_SYN, 0, TCP_SYN_RECV, 0},
		// A crossed SYN is held to the timestamp the socket inherited,
		// without the window of one the established path allows.
		{"simultaneous-same-timestamp", TCPHDR_SYN, 0, TCP_SYN_RECV, 0, true, 0, 1},
		{"simultaneous-older-timestamp", TCPHDR_SYN, 0, TCP_SYN_SENT, 0, true, 0, 2},
	};
	for (const auto &c : cases) {
		Conn conn(TCP_SYN_SENT);
		conn.tp->snd_una = conn.tp->snd_nxt = conn.tp->write_seq = 4999;
		conn.sent(0, TCPHDR_SYN);
		conn.tp->retrans_stamp = (u32)jiffies - 10;
		if (c.kept_ts) {
			conn.tp->rx_opt.ts_recent = c.kept_ts;
			conn.tp->rx_opt.ts_recent_stamp = (long)get_seconds() - 10;
		}
		std::vector<u8> opts;
		if (c.ts) {
			const u32 echo = (u32)jiffies + (u32)c.echo_off;
			opts = {1, 1, 8, 10, 0, 0, 0, 1, (u8)(echo >> 24), (u8)(echo >> 16), (u8)(echo >> 8), (u8)echo};
		}
		sk_buff *skb = segment(opts, c.flags, 777, conn.tp->snd_nxt + (u32)c.ack_off);
		const long paws0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_PAWSACTIVE]);
		const int synacks0 = synacks, established0 = conn_established_calls;
		int r = tcp_rcv_state_process(conn.sk, skb, tcp_hdr(skb), skb->len);
		if (r)
			kfree_skb(skb);
		EXPECT_EQ(conn.sk->sk_state, c.want_state) << c.name;
		EXPECT_EQ(synacks - synacks0, c.want_state == TCP_SYN_RECV ? 1 : 0) << c.name;
		// The security module hears of every active open that completes.
		EXPECT_EQ(conn_established_calls - established0, c.want_state == TCP_ESTABLISHED ? 1 : 0) << c.name;
		EXPECT_EQ(r != 0, c.want_reset != 0) << c.name;
		EXPECT_EQ((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_PAWSACTIVE]) - paws0, c.ts && c.want_reset ? 1 : 0)
			<< c.name;
		if (c.want_state == TCP_ESTABLISHED) {
			EXPECT_EQ(conn.tp->rcv_nxt, 778u) << c.name;
		}
	}
}

// A SYN-ACK turned away leaves nothing of its options behind: the next,
// valid one without scaling, SACK or MSS is taken on its own terms.
TEST(TcpStateMachine, RejectedSynAckOptionsAreUndone)
{
	const std::vector<u8> opts = {2, 4, 0x01, 0x00, 1, 3, 3, 7, 1, 1, 4, 2};
	const struct {
		const char *name;
		u8 flags;
		int ack_off;
		int want_reset;
	} rejected[] = {
		{"wrong-ack", TCPHDR_SYN | TCPHDR_ACK, -1, 1},
		{"rst-syn", TCPHDR_RST | TCPHDR_SYN, 0, 0},
	};
	for (const auto &c : rejected) {
		Conn conn(TCP_SYN_SENT);
		conn.tp->snd_una = conn.tp->snd_nxt = conn.tp->write_seq = 4999;
		conn.sent(0, TCPHDR_SYN);
		conn.tp->rx_opt.user_mss = 1000;
		conn.tp->rx_opt.mss_clamp = 1000;
		sk_buff *skb = segment(opts, c.flags, 777, conn.tp->snd_nxt + (u32)c.ack_off);
		int r = tcp_rcv_state_process(conn.sk, skb, tcp_hdr(skb), skb->len);
		if (r)
			kfree_skb(skb);
		EXPECT_EQ(r, c.want_reset) << c.name;
		EXPECT_EQ(conn.sk->sk_state, TCP_SYN_SENT) << c.name;
		EXPECT_EQ(conn.tp->rx_opt.mss_clamp, 1000) << c.name;
		skb = segment({}, TCPHDR_SYN | TCPHDR_ACK, 777, conn.tp->snd_nxt);
		if (tcp_rcv_state_process(conn.sk, skb, tcp_hdr(skb), skb->len))
			kfree_skb(skb);
		EXPECT_EQ(conn.sk->sk_state, TCP_ESTABLISHED) << c.name;
		EXPECT_EQ(conn.tp->rx_opt.wscale_ok, 0) << c.name;
		EXPECT_EQ(conn.tp->rx_opt.snd_wscale, 0) << c.name;
		EXPECT_EQ(conn.tp->rx_opt.sack_ok, 0) << c.name;
	}
}

// The ACK that completes a passive open measures the path by its timestamp
// echo; without one the stand-in sample does not outlive the route metrics'
// start (the initial time-out stays).
// A connection that becomes established gets a receive buffer of at least
// four full segments with their overhead, however small "tcp_rmem" starts
// it: 1460 + 400 bytes offer a window of 1395 only, 1988 offer 1491.
TEST(TcpStateMachine, EstablishedReceiveBufferHoldsFourSegments)
{
	const int rmem1 = sysctl_tcp_rmem[1], rmem2 = sysctl_tcp_rmem[2];
	const struct {
		int rmem1, rmem2, rcvbuf;
		bool locked;
		int want;
	} cases[] = {
		{4096, 4194304, 4096, false, 4 * 1988},
		{4096, 6000, 4096, false, 6000},
		{4096, 4194304, 4096, true, 4096},
		{87380, 4194304, 4096, false, 87380},
	};
	for (const auto &k : cases) {
		sysctl_tcp_rmem[1] = k.rmem1;
		sysctl_tcp_rmem[2] = k.rmem2;
		Conn conn(TCP_SYN_RECV);
		conn.tp->advmss = 1460;
		conn.sk->sk_rcvbuf = k.rcvbuf;
		if (k.locked)
			conn.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		deliver(conn, segment({}, TCPHDR_ACK, conn.tp->rcv_nxt, conn.tp->snd_nxt));
		EXPECT_EQ(conn.sk->sk_state, TCP_ESTABLISHED) << k.rmem1 << " " << k.rmem2 << " " << k.locked;
		EXPECT_EQ(conn.sk->sk_rcvbuf, k.want) << k.rmem1 << " " << k.rmem2 << " " << k.locked;
	}
	sysctl_tcp_rmem[1] = rmem1;
	sysctl_tcp_rmem[2] = rmem2;
}

// The largest window ever offered, set once established: the whole buffer's
// window, less the share "tcp_app_win" keeps for the application, and
// always an MSS short of the buffer when that leaves two; a smaller limit
// the user set stays.
TEST(TcpStateMachine, EstablishedWindowLimitLeavesRoomForTheApplication)
{
	const int app_win = sysctl_tcp_app_win, scale = sysctl_tcp_adv_win_scale;
	sysctl_tcp_adv_win_scale = 2; // a buffer of 87380 gives a window of 65535
	const struct {
		int app_win;
		u32 clamp, want;
	} rows[] = {
		{31, 65535, 65535 - 1460}, {0, 65535, 65535}, {1, 65535, 32768}, {31, 10000, 10000},
	};
	for (const auto &r : rows) {
		sysctl_tcp_app_win = r.app_win;
		Conn conn(TCP_SYN_RECV);
		conn.tp->advmss = 1460;
		conn.tp->window_clamp = r.clamp;
		conn.tp->rcv_ssthresh = 40000;
		deliver(conn, segment({}, TCPHDR_ACK, conn.tp->rcv_nxt, conn.tp->snd_nxt));
		ASSERT_EQ(conn.sk->sk_state, TCP_ESTABLISHED);
		EXPECT_EQ(conn.tp->window_clamp, r.want) << r.app_win << " " << r.clamp;
		EXPECT_EQ(conn.tp->rcv_ssthresh, std::min(40000u, r.want)) << r.app_win << " " << r.clamp;
	}
	sysctl_tcp_app_win = app_win;
	sysctl_tcp_adv_win_scale = scale;
}

TEST(TcpStateMachine, SynRecvAckMeasuresTheRtt)
{
	const struct {
		const char *name;
		bool ts;
		u32 srtt, rto;
	} cases[] = {
		{"echo-30-ago", true, 30 << 3, 30 + 200},
		{"no-timestamp", false, 0, TCP_TIMEOUT_INIT},
	};
	for (const auto &c : cases) {
		Conn conn(TCP_SYN_RECV);
		std::vector<u8> opts;
		if (c.ts) {
			conn.tp->rx_opt.tstamp_ok = 1;
			const u32 echo = (u32)jiffies - 30;
			opts = {1, 1, 8, 10, 0, 0, 0, 1, (u8)(echo >> 24), (u8)(echo >> 16), (u8)(echo >> 8), (u8)echo};
		}
		deliver(conn, segment(opts, TCPHDR_ACK, conn.tp->rcv_nxt, conn.tp->snd_nxt));
		EXPECT_EQ(conn.sk->sk_state, TCP_ESTABLISHED) << c.name;
		EXPECT_EQ(conn.tp->srtt, c.srtt) << c.name;
		EXPECT_EQ(inet_csk(conn.sk)->icsk_rto, c.rto) << c.name;
	}
}

// The SYN-ACK's answer waits for the data a writer is about to send (or a
// defer-accept or interactive socket's), else it goes at once.
TEST(TcpStateMachine, SynAckAnswerWaitsForPendingData)
{
	const struct {
		const char *name;
		unsigned short write_pending;
		u8 pingpong, defer;
		bool at_once;
	} cases[] = {
		{"nothing-waits", 0, 0, 0, true},
		{"writer-waits", 1, 0, 0, false},
		{"interactive", 0, 1, 0, false},
		{"defer-accept", 0, 0, 3, false},
	};
	for (const auto &c : cases) {
		Conn conn(TCP_SYN_SENT);
		conn.tp->snd_una = conn.tp->snd_nxt = conn.tp->write_seq = 4999;
		conn.sent(0, TCPHDR_SYN);
		conn.sk->sk_write_pending = c.write_pending;
		inet_csk(conn.sk)->icsk_ack.pingpong = c.pingpong;
		inet_csk(conn.sk)->icsk_accept_queue.rskq_defer_accept = c.defer;
		const int acks0 = acks_sent;
		sk_buff *skb = segment({}, TCPHDR_SYN | TCPHDR_ACK, 777, conn.tp->snd_nxt);
		if (tcp_rcv_state_process(conn.sk, skb, tcp_hdr(skb), skb->len))
			kfree_skb(skb);
		EXPECT_EQ(conn.sk->sk_state, TCP_ESTABLISHED) << c.name;
		EXPECT_EQ(acks_sent - acks0, c.at_once ? 1 : 0) << c.name;
		EXPECT_EQ(inet_csk_ack_scheduled(conn.sk), !c.at_once) << c.name;
	}
}

// Our SYN asked for ECN: the answer keeps it when it agrees, a SYN-ACK with
// ECE alone or a crossing SYN with both ECE and CWR.
TEST(TcpStateMachine, SynSentEcnAnswers)
{
	struct {
		const char *name;
		u8 flags;
		bool ecn;
	} cases[] = {
		{"syn-ack-ece", TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE, true},
		{"syn-ack-ece-cwr", TCPHDR_SYN | TCPHDR_ACK | TCPHDR_ECE | TCPHDR_CWR, false},
		{"syn-ack", TCPHDR_SYN | TCPHDR_ACK, false},
		{"simultaneous-ece-cwr", TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, true},
		{"simultaneous-ece", TCPHDR_SYN | TCPHDR_ECE, false},
		{"simultaneous", TCPHDR_SYN, false},
	};
	for (const auto &c : cases) {
		Conn conn(TCP_SYN_SENT);
		conn.tp->snd_una = conn.tp->snd_nxt = conn.tp->write_seq = 4999;
		conn.sent(0, TCPHDR_SYN);
		conn.tp->ecn_flags = TCP_ECN_OK;
		sk_buff *skb = segment({}, c.flags, 777, conn.tp->snd_nxt);
		if (tcp_rcv_state_process(conn.sk, skb, tcp_hdr(skb), skb->len))
			kfree_skb(skb);
		EXPECT_NE(conn.sk->sk_state, TCP_SYN_SENT) << c.name;
		EXPECT_EQ(!!(conn.tp->ecn_flags & TCP_ECN_OK), c.ecn) << c.name;
	}
}

TEST(TcpRto, Estimator)
{
	Conn c(TCP_ESTABLISHED);
	// First sample of 100 jiffies: srtt 100 (x8), RTO = srtt + max(2 x 100, 200).
	c.sent(100, TCPHDR_ACK);
	jiffies = jiffies + 100;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(c.tp->srtt, 800u);
	EXPECT_EQ(inet_csk(c.sk)->icsk_rto, 300u);
	EXPECT_EQ(c.tp->packets_out, 0u);
	// Steady samples keep it; the RTO never drops below srtt + 200.
	for (int i = 0; i < 20; i++) {
		c.sent(100, TCPHDR_ACK);
		jiffies = jiffies + 100;
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	}
	EXPECT_EQ(c.tp->srtt >> 3, 100u);
	EXPECT_GE(inet_csk(c.sk)->icsk_rto, 300u);
	EXPECT_LE(inet_csk(c.sk)->icsk_rto, 400u);
	// A retransmitted segment gives no sample (its ACK is ambiguous).
	u32 before_srtt = c.tp->srtt;
	c.sent(100, TCPHDR_ACK);
	TCP_SKB_CB(skb_peek(&c.sk->sk_write_queue))->sacked |= TCPCB_RETRANS;
	c.tp->retrans_out = 1;
	jiffies = jiffies + 5000;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(c.tp->srtt, before_srtt);
	EXPECT_EQ(c.tp->retrans_out, 0u);
	// A huge sample is capped at the maximum RTO.
	c.sent(100, TCPHDR_ACK);
	jiffies = jiffies + 1000000;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(inet_csk(c.sk)->icsk_rto, TCP_RTO_MAX);
}

TEST(TcpRecovery, ThreeDupAcksRetransmit)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->snd_wnd = 20000;
	for (int i = 0; i < 8; i++)
		c.sent(1000, TCPHDR_ACK);
	// The first duplicate also carries the window the others repeat.
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una));
	c.tp->sacked_out = 0;
	inet_csk(c.sk)->icsk_ca_state = TCP_CA_Open;
	const u32 una = c.tp->snd_una;
	// Two duplicates may be reordering; the third (sacked_out + 1 above
	// the reordering degree) starts recovery.
	const u8 states[] = {TCP_CA_Disorder, TCP_CA_Disorder, TCP_CA_Recovery};
	for (int i = 0; i < 3; i++) {
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
		EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, states[i]) << "duplicate " << i + 1;
	}
	// Each duplicate in Disorder moderated the window to what is in flight
	// plus the reordering degree: 10, then 9, halved to 4.
	EXPECT_EQ(c.tp->snd_ssthresh, 4u);
	EXPECT_EQ(TCP_SKB_CB(skb_peek(&c.sk->sk_write_queue))->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
	EXPECT_EQ(c.tp->lost_out, 1u);
	// An ACK of exactly the recovery point: Reno cannot tell a late
	// duplicate from new progress, so it holds the state.
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->packets_out, 0u);
	EXPECT_EQ(c.tp->lost_out + c.tp->sacked_out + c.tp->retrans_out, 0u);
	// The first ACK above it ends recovery with the window at ssthresh;
	// Disorder waits one round for D-SACKs that could undo it, then Open.
	c.sent(1000, TCPHDR_ACK);
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Disorder);
	EXPECT_LE(c.tp->snd_cwnd, 4u);
	c.sent(1000, TCPHDR_ACK);
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
	EXPECT_LE(c.tp->snd_cwnd, 4u);
	EXPECT_EQ(c.tp->packets_out, 0u);
}

// A retransmission time-out judged by F-RTO on a connection without SACK:
// the head alone is resent, and the next ACKs say whether data never
// resent was still arriving.
struct FrtoConn : Conn {
	FrtoConn() : Conn(TCP_ESTABLISHED)
	{
		tp->snd_wnd = tp->max_window = 20000;
		for (int i = 0; i < 8; i++)
			sent(1000, TCPHDR_ACK); // 5000 .. 13000
		// The timer's part: enter F-RTO and resend the head.
		EXPECT_TRUE(tcp_use_frto(sk));
		tcp_enter_frto(sk);
		sk_buff *head = tcp_write_queue_head(sk);
		TCP_SKB_CB(head)->sacked |= TCPCB_RETRANS;
		tp->retrans_out++;
		tp->undo_retrans++;
		tp->retrans_stamp = (u32)jiffies;
		tp->snd_wl1 = tp->rcv_nxt;
	}
	void ack(u32 una)
	{
		sk_buff *skb = segment({}, TCPHDR_ACK, tp->rcv_nxt, una);
		((tcphdr *)tcp_hdr(skb))->window = htons(20000);
		deliver(*this, skb);
	}
};

// Every reduction of the window is owed to an ECN peer as a CWR; an undo
// that restores the threshold takes it back.
TEST(TcpRecovery, ReductionsQueueACwrForAnEcnPeer)
{
	for (bool ecn : {true, false}) {
		SCOPED_TRACE(ecn ? "ECN" : "no ECN");
		Conn c(TCP_ESTABLISHED);
		c.tp->ecn_flags = ecn ? TCP_ECN_OK : 0;
		tcp_enter_cwr(c.sk, 1);
		EXPECT_EQ(!!(c.tp->ecn_flags & TCP_ECN_QUEUE_CWR), ecn) << "local congestion";
		c.tp->prior_ssthresh = c.tp->snd_ssthresh + 10;
		tcp_undo_cwr(c.sk, 1);
		EXPECT_FALSE(c.tp->ecn_flags & TCP_ECN_QUEUE_CWR) << "undone";

		Conn r(TCP_ESTABLISHED);
		r.tp->ecn_flags = ecn ? TCP_ECN_OK : 0;
		r.tp->snd_wnd = 20000;
		for (int i = 0; i < 8; i++)
			r.sent(1000, TCPHDR_ACK);
		deliver(r, segment({}, TCPHDR_ACK, r.tp->rcv_nxt, r.tp->snd_una));
		for (int i = 0; i < 3; i++)
			deliver(r, segment({}, TCPHDR_ACK, r.tp->rcv_nxt, r.tp->snd_una));
		ASSERT_EQ(inet_csk(r.sk)->icsk_ca_state, TCP_CA_Recovery);
		EXPECT_EQ(!!(r.tp->ecn_flags & TCP_ECN_QUEUE_CWR), ecn) << "fast retransmit";

		Conn f(TCP_ESTABLISHED);
		f.tp->ecn_flags = ecn ? TCP_ECN_OK : 0;
		f.sent(1000, TCPHDR_ACK);
		tcp_enter_frto_loss(f.sk, 2, 0);
		EXPECT_EQ(!!(f.tp->ecn_flags & TCP_ECN_QUEUE_CWR), ecn) << "F-RTO found the timeout real";

		Conn t(TCP_ESTABLISHED);
		t.tp->ecn_flags = ecn ? TCP_ECN_OK : 0;
		t.sent(1000, TCPHDR_ACK);
		tcp_enter_loss(t.sk, 0);
		EXPECT_EQ(!!(t.tp->ecn_flags & TCP_ECN_QUEUE_CWR), ecn) << "retransmission time-out";

		// A spurious time-out answered conservatively still cut the
		// window to the threshold.
		const int response = sysctl_tcp_frto_response;
		sysctl_tcp_frto_response = 1;
		may_send_now = 1;
		{
			FrtoConn s;
			s.tp->ecn_flags = ecn ? TCP_ECN_OK : 0;
			s.ack(6000);
			s.ack(7000);
			ASSERT_EQ(s.tp->frto_counter, 0);
			EXPECT_EQ(!!(s.tp->ecn_flags & TCP_ECN_QUEUE_CWR), ecn) << "conservative F-RTO response";
		}
		may_send_now = 0;
		sysctl_tcp_frto_response = response;
	}
}

// The SACK option as the peer sends it: NOP, NOP, kind 5 and the blocks.
std::vector<u8> sack_opt(const std::vector<std::pair<u32, u32>> &blocks)
{
	std::vector<u8> o = {1, 1, TCPOPT_SACK, (u8)(2 + 8 * blocks.size())};
	for (auto [a, b] : blocks)
		for (u32 x : {a, b})
			for (int sh = 24; sh >= 0; sh -= 8)
				o.push_back((u8)(x >> sh));
	return o;
}

long ext(int field) { return atomic64_read(&tcp_ext_mib[field]); }

struct SackConn : Conn {
	SackConn() : Conn(TCP_ESTABLISHED)
	{
		tp->rx_opt.sack_ok = 1 | 2;
		tp->snd_wnd = tp->max_window = 20000;
		for (int i = 0; i < 8; i++)
			sent(1000, TCPHDR_ACK); // 5000 .. 13000
		ack(5000, {});
	}
	void ack(u32 una, const std::vector<std::pair<u32, u32>> &blocks)
	{
		sk_buff *skb = segment(blocks.empty() ? std::vector<u8>{} : sack_opt(blocks), TCPHDR_ACK, tp->rcv_nxt, una);
		((tcphdr *)tcp_hdr(skb))->window = htons(20000);
		deliver(*this, skb);
	}
	u8 tags(int i)
	{
		sk_buff *skb = tcp_write_queue_head(sk);
		while (i-- > 0)
			skb = tcp_write_queue_next(sk, skb);
		return TCP_SKB_CB(skb)->sacked;
	}
};

TEST(TcpRecovery, SackBlocksStartRecoveryAndRetransmitTheHoles)
{
	SackConn c;
	const long rec0 = ext(TCPEXT_MIB_TCPSACKRECOVERY), reno0 = ext(TCPEXT_MIB_TCPRENORECOVERY);
	// One ACK whose blocks put three segments beyond two holes: FACK
	// counts five past SND.UNA, more than the reordering degree.
	c.ack(5000, {{7000, 10000}});
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPSACKRECOVERY), rec0 + 1);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPRENORECOVERY), reno0);
	EXPECT_EQ(c.tp->sacked_out, 3u);
	EXPECT_EQ(c.tp->fackets_out, 5u);
	EXPECT_EQ(c.tp->lost_out, 2u);
	// The first hole was resent at once; rate halving holds the window
	// to what is in flight plus one, so the second waits its turn.
	EXPECT_EQ(c.tags(0) & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST | TCPCB_SACKED_RETRANS);
	EXPECT_EQ(c.tags(1) & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST);
	EXPECT_EQ(c.tp->snd_cwnd, tcp_packets_in_flight(c.tp));
	// The window falls by one for every two SACKs while each SACK takes a
	// segment out of flight: after two more there is room for the second.
	c.ack(5000, {{7000, 11000}});
	EXPECT_EQ(c.tags(1) & TCPCB_SACKED_RETRANS, 0);
	c.ack(5000, {{7000, 12000}});
	EXPECT_EQ(c.tags(1) & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST | TCPCB_SACKED_RETRANS);
	for (int i = 2; i < 7; i++)
		EXPECT_EQ(c.tags(i) & (TCPCB_LOST | TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED), TCPCB_SACKED_ACKED) << i;
	EXPECT_EQ(c.tags(7) & TCPCB_RETRANS, 0);
	const u32 ssthresh = c.tp->snd_ssthresh;
	EXPECT_EQ(ssthresh, 5u);
	// The retransmissions arrive: the cumulative ACK jumps over what was
	// SACKed, and the ACK of everything ends recovery at ssthresh.
	c.ack(12000, {});
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->sacked_out + c.tp->lost_out + c.tp->retrans_out, 0u);
	EXPECT_EQ(c.tp->packets_out, 1u);
	c.ack(13000, {});
	EXPECT_NE(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_LE(c.tp->snd_cwnd, ssthresh);
	EXPECT_EQ(c.tp->packets_out, 0u);
	c.sent(1000, TCPHDR_ACK);
	c.ack(c.tp->snd_nxt, {});
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
}

// SACKs for data sent after a retransmission say the retransmission was
// lost as well: it leaves the flight, is counted, and goes again.
TEST(TcpRecovery, SackPastALostRetransmissionSendsItAgain)
{
	SackConn c;
	c.ack(5000, {{7000, 10000}});
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	ASSERT_EQ(c.tags(0) & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST | TCPCB_SACKED_RETRANS);
	// The output side's part of the resend: SND.NXT at the time.
	TCP_SKB_CB(tcp_write_queue_head(c.sk))->ack_seq = c.tp->snd_nxt;
	c.tp->lost_retrans_low = c.tp->snd_nxt;
	c.sent(1000, TCPHDR_ACK);
	c.sent(1000, TCPHDR_ACK);
	const long lost0 = ext(TCPEXT_MIB_TCPLOSTRETRANSMIT);
	const int resent0 = xmit_retransmits;
	c.tp->snd_cwnd = 20;
	c.ack(5000, {{7000, 10000}, {13000, 15000}});
	EXPECT_EQ(ext(TCPEXT_MIB_TCPLOSTRETRANSMIT), lost0 + 1);
	EXPECT_EQ(c.tags(0) & TCPCB_LOST, TCPCB_LOST);
	EXPECT_GT(xmit_retransmits, resent0);
	EXPECT_EQ(c.tags(0) & TCPCB_SACKED_RETRANS, TCPCB_SACKED_RETRANS);
}

// Without SACK each partial ACK of a recovery resends the next segment:
// the lost walk resumes past what it marked, counting from the new head.
TEST(TcpRecovery, RenoPartialAcksResendTheNextHole)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->snd_wnd = 20000;
	for (int i = 0; i < 8; i++)
		c.sent(1000, TCPHDR_ACK);
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una));
	c.tp->sacked_out = 0;
	inet_csk(c.sk)->icsk_ca_state = TCP_CA_Open;
	for (int i = 0; i < 3; i++)
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una));
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	for (int hole = 1; hole <= 3; hole++) {
		SCOPED_TRACE(hole);
		const u32 una = c.tp->snd_una + 1000;
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
		ASSERT_EQ(c.tp->snd_una, una);
		EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
		sk_buff *head = tcp_write_queue_head(c.sk);
		EXPECT_EQ(TCP_SKB_CB(head)->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS), TCPCB_LOST | TCPCB_SACKED_RETRANS);
		EXPECT_EQ(TCP_SKB_CB(tcp_write_queue_next(c.sk, head))->sacked & TCPCB_LOST, 0);
		EXPECT_EQ(c.tp->lost_out, 1u);
	}
}

// Plain SACK (no FACK): a fast retransmit marks at least the holes below
// the second SACKed segment, even when fewer are SACKed than reordering
// would explain.
TEST(TcpRecovery, PlainSackFastRetransmitMarksPastTheFirstSackedSegment)
{
	SackConn c;
	c.tp->rx_opt.sack_ok = 1;
	// Holes at 5000 and 7000, three SACKed: one more than the degree.
	c.ack(5000, {{6000, 7000}, {8000, 10000}});
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->sacked_out, 3u);
	EXPECT_EQ(c.tags(0) & TCPCB_LOST, TCPCB_LOST);
	EXPECT_EQ(c.tags(2) & TCPCB_LOST, TCPCB_LOST);
	EXPECT_EQ(c.tp->lost_out, 2u);
	for (int i = 5; i < 8; i++)
		EXPECT_EQ(c.tags(i) & TCPCB_LOST, 0) << i;
}

// A time-out undone by the SACKs that follow it: the episode they start
// marks its losses from the head again, not from where the walk in Loss
// had stopped.
TEST(TcpRecovery, RecoveryAfterALossUndoMarksFromTheHead)
{
	SackConn c;
	tcp_enter_loss(c.sk, 0);
	ASSERT_EQ(c.tp->lost_out, 8u);
	c.sent(1000, TCPHDR_ACK); // 13000 .. 15000, after the time-out
	c.sent(1000, TCPHDR_ACK);
	c.ack(5000, {{14000, 15000}});
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->fackets_out, 10u);
	EXPECT_EQ(c.tp->lost_out, 7u);
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(c.tags(i) & TCPCB_LOST, TCPCB_LOST) << i;
	EXPECT_EQ(c.tags(0) & TCPCB_SACKED_RETRANS, TCPCB_SACKED_RETRANS);
}

// A connection whose queue is dropped and its scoreboard cleared, as a
// disconnect does, starts its next lost walk at the new head: the hint of
// the old episode named a freed buffer.
TEST(TcpRecovery, ClearedScoreboardForgetsTheLostWalk)
{
	SackConn c;
	c.ack(5000, {{10000, 11000}});
	ASSERT_EQ(c.tp->lost_out, 3u);
	ASSERT_NE(c.tp->lost_skb_hint, nullptr);
	skb_queue_purge(&c.sk->sk_write_queue);
	c.tp->packets_out = 0;
	tcp_clear_retrans(c.tp);
	tcp_set_ca_state(c.sk, TCP_CA_Open);
	c.tp->snd_una = c.tp->snd_nxt;
	c.tp->high_seq = c.tp->snd_nxt;
	c.tp->snd_cwnd = 10;
	const u32 una = c.tp->snd_una;
	for (int i = 0; i < 8; i++)
		c.sent(1000, TCPHDR_ACK);
	c.ack(una, {{una + 5000, una + 6000}});
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->lost_out, 3u);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(c.tags(i) & TCPCB_LOST, TCPCB_LOST) << i;
}

TEST(TcpRecovery, FackMarksOnlyWhatReorderingCannotExplain)
{
	SackConn c;
	// One SACK six segments up: the three nearest it may be merely
	// reordered, the three below them are lost.
	c.ack(5000, {{10000, 11000}});
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->fackets_out, 6u);
	EXPECT_EQ(c.tp->lost_out, 3u);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(c.tags(i) & TCPCB_LOST, TCPCB_LOST) << i;
	for (int i = 3; i < 5; i++)
		EXPECT_EQ(c.tags(i) & TCPCB_LOST, 0) << i;
}

// TCPLoss counts the FACK losses found past the recovery point, not the
// time-outs (TCPTimeouts has those) nor SACK reneging.
TEST(TcpRecovery, LossCounterIsForFackLossesOnly)
{
	{
		Conn t(TCP_ESTABLISHED);
		t.sent(1000, TCPHDR_ACK);
		const long loss0 = ext(TCPEXT_MIB_TCPLOSS);
		tcp_enter_loss(t.sk, 0);
		tcp_enter_loss(t.sk, 1);
		EXPECT_EQ(ext(TCPEXT_MIB_TCPLOSS), loss0) << "time-out";
	}
	SackConn c;
	c.ack(5000, {{9000, 10000}});
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	const long loss0 = ext(TCPEXT_MIB_TCPLOSS);
	// Sent after recovery began, SACKed while the hole is still open.
	c.sent(1000, TCPHDR_ACK);
	c.sent(1000, TCPHDR_ACK);
	c.ack(5000, {{9000, 10000}, {14000, 15000}});
	EXPECT_EQ(ext(TCPEXT_MIB_TCPLOSS), loss0 + 1);
}

// The peer holds everything sent but the first segment; new data written
// and sent after that lies beyond the highest SACK, so its SACKs show no
// reordering and FACK stays on.
TEST(TcpRecovery, NewDataAfterAnAllSackedTailIsNotReordering)
{
	SackConn c;
	c.ack(5000, {{6000, 13000}});
	ASSERT_EQ(c.tp->highest_sack, nullptr);
	const u8 reordering = c.tp->reordering;
	for (int i = 0; i < 5; i++) {
		sk_buff *skb = alloc_skb(1000 + 64, GFP_ATOMIC);
		skb_put(skb, 1000);
		TCP_SKB_CB(skb)->seq = c.tp->write_seq;
		TCP_SKB_CB(skb)->end_seq = c.tp->write_seq + 1000;
		TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
		TCP_SKB_CB(skb)->when = (u32)jiffies;
		skb_shinfo(skb)->gso_segs = 1;
		tcp_add_write_queue_tail(c.sk, skb);
		// And sent at once.
		c.sk->sk_send_head = nullptr;
		c.tp->snd_nxt = c.tp->write_seq = TCP_SKB_CB(skb)->end_seq;
		c.tp->packets_out++;
	}
	c.ack(5000, {{6000, 18000}});
	EXPECT_EQ(c.tp->sacked_out, 12u);
	EXPECT_EQ(c.tp->reordering, reordering);
	EXPECT_TRUE(tcp_is_fack(c.tp));
}

TEST(TcpRecovery, DsacksOfEveryRetransmissionUndoTheReduction)
{
	SackConn c;
	const long undo0 = ext(TCPEXT_MIB_TCPFULLUNDO);
	// One hole below four SACKed segments.
	c.ack(5000, {{6000, 10000}});
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->undo_retrans, 1);
	EXPECT_EQ(c.tp->snd_ssthresh, 5u);
	// The original was only late: both copies arrive and the peer
	// reports the second as a D-SACK below its next ACK.
	c.ack(10000, {});
	EXPECT_EQ(c.tp->undo_retrans, 1);
	c.ack(13000, {{5000, 6000}});
	EXPECT_EQ(c.tp->undo_retrans, 0);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPFULLUNDO), undo0 + 1);
	// The threshold from before the episode is back; the window itself
	// only as far as a burst from an empty pipe allows.
	EXPECT_EQ(c.tp->snd_ssthresh, 0x7fffffffu);
}

TEST(TcpFrto, SpuriousTimeoutKeepsTheData)
{
	may_send_now = 1;
	FrtoConn c;
	const long spurious0 = ext(TCPEXT_MIB_TCPSPURIOUSRTOS);
	EXPECT_EQ(c.tp->frto_counter, 1);
	EXPECT_EQ(c.tp->lost_out, 0u);
	c.ack(6000);
	EXPECT_EQ(c.tp->frto_counter, 2);
	// The resent head is acknowledged, but the episode is not over: its
	// first retransmission still dates it.
	EXPECT_EQ(c.tp->retrans_out, 0u);
	EXPECT_EQ(c.tp->retrans_stamp, (u32)jiffies);
	// The second ACK covers data never resent: the timeout was spurious.
	c.ack(7000);
	EXPECT_EQ(c.tp->frto_counter, 0);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPSPURIOUSRTOS), spurious0 + 1);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
	EXPECT_EQ(c.tp->lost_out, 0u);
	may_send_now = 0;
}

TEST(TcpFrto, DuplicateAckMeansRealLoss)
{
	FrtoConn c;
	const long spurious0 = ext(TCPEXT_MIB_TCPSPURIOUSRTOS);
	c.ack(5000);
	EXPECT_EQ(c.tp->frto_counter, 0);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPSPURIOUSRTOS), spurious0);
	// Every segment but the resent head goes again.
	EXPECT_EQ(c.tp->lost_out, 8u);
	EXPECT_EQ(c.tp->retrans_out, 1u);
	EXPECT_EQ(c.tp->snd_cwnd, 1u);
}

// Given up at the first ACK, F-RTO lets the head alone keep its undo
// point: only the timer resent it, even when that resend never left.
TEST(TcpFrto, FirstAckGiveUpKeepsTheUndoPointForTheHead)
{
	for (bool resent : {true, false}) {
		SCOPED_TRACE(resent ? "head in flight again" : "resend failed");
		FrtoConn c;
		const u32 marker = c.tp->undo_marker;
		ASSERT_NE(marker, 0u);
		if (!resent) {
			TCP_SKB_CB(tcp_write_queue_head(c.sk))->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			c.tp->retrans_out = 0;
		}
		tcp_enter_frto_loss(c.sk, 2, 0);
		EXPECT_EQ(c.tp->undo_marker, marker);
		EXPECT_EQ(c.tp->retrans_out, resent ? 1u : 0u);
		EXPECT_EQ(c.tp->lost_out, 8u);
	}
}

// With SACK, F-RTO reads the first ACK's blocks: SACKs of original data
// without new data acknowledged hold it at its first stage with the window
// at what is in flight; a time-out during recovery keeps that recovery's
// end as the point to reach.
TEST(TcpFrto, SackEnhancedFirstAckAndRecoveryPoint)
{
	{
		SackConn c;
		ASSERT_TRUE(tcp_use_frto(c.sk));
		tcp_enter_frto(c.sk);
		TCP_SKB_CB(tcp_write_queue_head(c.sk))->sacked |= TCPCB_RETRANS;
		c.tp->retrans_out = 1;
		c.tp->undo_retrans = 1;
		c.tp->retrans_stamp = (u32)jiffies;
		c.ack(5000, {{9000, 10000}});
		EXPECT_EQ(c.tp->frto_counter, 1);
		EXPECT_EQ(c.tp->snd_cwnd, tcp_packets_in_flight(c.tp));
	}
	{
		SackConn c;
		c.ack(5000, {{10000, 11000}});
		ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
		const u32 recovery_end = c.tp->high_seq;
		c.sent(1000, TCPHDR_ACK);
		tcp_enter_frto(c.sk);
		EXPECT_EQ(c.tp->frto_highmark, recovery_end);
		EXPECT_EQ(c.tp->high_seq, c.tp->snd_nxt);
	}
}

TEST(TcpFrto, NoNewDataToSendEndsIt)
{
	may_send_now = 0;
	FrtoConn c;
	c.ack(6000);
	EXPECT_EQ(c.tp->frto_counter, 0);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
}

TEST(TcpRecovery, SmallerPathMssResendsWhatNoLongerFits)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->snd_wnd = c.tp->max_window = 20000;
	c.sent(1000, TCPHDR_ACK);
	c.sent(400, TCPHDR_ACK);
	c.sent(1000, TCPHDR_ACK);
	const u32 cwnd = c.tp->snd_cwnd;
	const int retrans0 = xmit_retransmits;
	c.tp->mss_cache = 500;
	tcp_simple_retransmit(c.sk);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
	EXPECT_EQ(c.tp->lost_out, 2u);
	EXPECT_EQ(xmit_retransmits, retrans0 + 2);
	// Not congestion: the window stays.
	EXPECT_EQ(c.tp->snd_cwnd, cwnd);
	// Everything fits already, one segment exactly: nothing changes.
	Conn d(TCP_ESTABLISHED);
	d.sent(400, TCPHDR_ACK);
	d.sent(1000, TCPHDR_ACK);
	tcp_simple_retransmit(d.sk);
	EXPECT_EQ(inet_csk(d.sk)->icsk_ca_state, TCP_CA_Open);
	EXPECT_EQ(d.tp->lost_out, 0u);
}

std::vector<u8> ts_opt(u32 val, u32 ecr)
{
	std::vector<u8> o = {1, 1, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};
	for (u32 x : {val, ecr})
		for (int sh = 24; sh >= 0; sh -= 8)
			o.push_back((u8)(x >> sh));
	return o;
}

// A time-out whose resent head is acknowledged with the echo of a stamp
// older than the retransmission: the original got there, the time-out was
// spurious, and the reduction is taken back in full.
TEST(TcpRecovery, EchoOlderThanTheRetransmissionUndoesTheTimeout)
{
	for (bool older : {true, false}) {
		SCOPED_TRACE(older ? "echo of the original" : "echo of the retransmission");
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.tstamp_ok = 1;
		c.tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		c.tp->snd_wnd = 20000;
		const u32 sent_at = (u32)jiffies;
		for (int i = 0; i < 8; i++)
			c.sent(1000, TCPHDR_ACK);
		jiffies = jiffies + 3000;
		tcp_enter_loss(c.sk, 0);
		ASSERT_EQ(c.tp->snd_cwnd, 1u);
		const u32 threshold = c.tp->snd_ssthresh;
		tcp_xmit_retransmit_queue(c.sk);
		ASSERT_EQ(c.tp->retrans_out, 1u);
		const long undo0 = ext(TCPEXT_MIB_TCPLOSSUNDO);
		jiffies = jiffies + 10;
		const u32 ecr = older ? sent_at : c.tp->retrans_stamp;
		deliver(c, segment(ts_opt(7, ecr), TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una + 1000));
		EXPECT_EQ(ext(TCPEXT_MIB_TCPLOSSUNDO), undo0 + (older ? 1 : 0));
		EXPECT_EQ(c.tp->lost_out, older ? 0u : 7u);
		if (older)
			EXPECT_EQ(c.tp->snd_ssthresh, 0x7fffffffu);
		else
			EXPECT_EQ(c.tp->snd_ssthresh, threshold);
	}
}

// The peer's congestion echo during recovery makes the reduction one an
// undo may not take back.
TEST(TcpRecovery, EcnEchoInRecoveryForbidsTheUndo)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->ecn_flags = TCP_ECN_OK;
	c.tp->snd_wnd = 20000;
	for (int i = 0; i < 8; i++)
		c.sent(1000, TCPHDR_ACK);
	const u32 una = c.tp->snd_una;
	for (int i = 0; i < 4; i++)
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	ASSERT_NE(c.tp->prior_ssthresh, 0u);
	deliver(c, segment({}, TCPHDR_ACK | TCPHDR_ECE, c.tp->rcv_nxt, una));
	EXPECT_EQ(c.tp->prior_ssthresh, 0u);
	const u32 threshold = c.tp->snd_ssthresh;
	tcp_undo_cwr(c.sk, 1);
	EXPECT_EQ(c.tp->snd_ssthresh, threshold);
}

// A flight too short to produce enough duplicates: half of it (at least
// "tcp_reordering" segments) SACKed with nothing new allowed out starts
// recovery; with new data to send, its SACKs will tell.
TEST(TcpRecovery, ShortFlightRecoversWhenNothingElseMaySend)
{
	for (int can_send : {0, 1}) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = 1; // SACK without FACK
		c.tp->reordering = 6;
		c.tp->snd_wnd = c.tp->max_window = 20000;
		for (int i = 0; i < 5; i++)
			c.sent(1000, TCPHDR_ACK); // 5000 .. 10000
		may_send_now = can_send;
		sk_buff *skb = segment(sack_opt({{6000, 9000}}), TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una);
		((tcphdr *)tcp_hdr(skb))->window = htons(20000);
		deliver(c, skb);
		may_send_now = 0;
		EXPECT_EQ(c.tp->sacked_out, 3u) << can_send;
		EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, can_send ? TCP_CA_Disorder : TCP_CA_Recovery) << can_send;
	}
}

// A reduction for local congestion ends only past the point it began:
// the ACK of exactly that point may still be followed by the echo.
TEST(TcpRecovery, CwrEndsPastItsStartingPoint)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->snd_wnd = 20000;
	for (int i = 0; i < 8; i++)
		c.sent(1000, TCPHDR_ACK);
	tcp_enter_cwr(c.sk, 1);
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
	const u32 start = c.tp->high_seq, ssthresh = c.tp->snd_ssthresh;
	c.sent(1000, TCPHDR_ACK);
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, start));
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
	EXPECT_LE(c.tp->snd_cwnd, ssthresh);
}

// In recovery, a partial ACK whose echo predates the fast retransmission
// shows the segment was only delayed: the undo keeps the reduced
// threshold, the reordering degree learns from it, and it counts
// TCPPartialUndo.
TEST(TcpRecovery, DelayedSegmentUndoesPartOfTheReduction)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->rx_opt.tstamp_ok = 1;
	c.tp->snd_wnd = 20000;
	const u32 sent_at = (u32)jiffies;
	for (int i = 0; i < 8; i++)
		c.sent(1000, TCPHDR_ACK);
	jiffies = jiffies + 5;
	const u32 una = c.tp->snd_una;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
	for (int i = 0; i < 3; i++)
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
	ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
	ASSERT_NE(c.tp->retrans_stamp, 0u);
	const u32 ssthresh = c.tp->snd_ssthresh;
	const long partial0 = ext(TCPEXT_MIB_TCPPARTIALUNDO);
	const u8 reordering = c.tp->reordering;
	jiffies = jiffies + 5;
	deliver(c, segment(ts_opt(9, sent_at), TCPHDR_ACK, c.tp->rcv_nxt, una + 1000));
	EXPECT_EQ(ext(TCPEXT_MIB_TCPPARTIALUNDO), partial0 + 1);
	EXPECT_EQ(c.tp->snd_ssthresh, ssthresh);
	EXPECT_GT(c.tp->reordering, reordering);
}

TEST(TcpRecovery, RenegedSacksForceLoss)
{
	SackConn c;
	const long renege0 = ext(TCPEXT_MIB_TCPSACKRENEGING);
	c.ack(5000, {{6000, 7000}});
	EXPECT_EQ(c.tp->sacked_out, 1u);
	// The ACK stops right at the SACKed segment: the peer dropped it.
	c.ack(6000, {});
	EXPECT_EQ(ext(TCPEXT_MIB_TCPSACKRENEGING), renege0 + 1);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
	EXPECT_EQ(c.tp->sacked_out, 0u);
	EXPECT_EQ(c.tp->snd_cwnd, 1u);
	EXPECT_EQ(c.tp->lost_out, c.tp->packets_out);
	EXPECT_EQ(c.tags(0) & TCPCB_SACKED_ACKED, 0);
}

TEST(TcpRecovery, OldAckStillTagsItsBlocks)
{
	SackConn c;
	c.ack(7000, {});
	// An ACK below SND.UNA, reordered on the way, with news in its block.
	c.ack(6000, {{9000, 10000}});
	EXPECT_EQ(c.tp->snd_una, 7000u);
	EXPECT_EQ(c.tp->sacked_out, 1u);
	EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Disorder);
}

// The send window is taken from the newest segment only: one that
// acknowledges new data, carries a later sequence than the last update, or
// the same one with a larger window. Offsets from rcv_nxt.
TEST(TcpAck, WindowIsTakenFromTheNewestSegment)
{
	const struct {
		const char *what;
		bool advances;
		int seq; // against snd_wl1 = rcv_nxt
		u16 window;
		u32 want;
	} rows[] = {
		{"new data acknowledged", true, -50, 500, 500},
		{"later segment", false, 50, 500, 500},
		{"same segment, larger window", false, 0, 1500, 1500},
		{"same segment, smaller window", false, 0, 500, 1000},
		{"older segment", false, -50, 1500, 1000},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rcv_wup = c.tp->rcv_nxt - 100;
		c.tp->snd_wl1 = c.tp->rcv_nxt;
		c.sent(100, TCPHDR_ACK);
		const u32 seq = c.tp->rcv_nxt + (u32)r.seq;
		sk_buff *skb = segment({}, TCPHDR_ACK, seq, r.advances ? c.tp->snd_nxt : c.tp->snd_una);
		((tcphdr *)tcp_hdr(skb))->window = htons(r.window);
		deliver(c, skb);
		EXPECT_EQ(c.tp->snd_wnd, r.want) << r.what;
		EXPECT_EQ(c.tp->snd_wl1, r.want == 1000 ? c.tp->rcv_nxt : seq) << r.what;
	}
}

// With nothing in flight and data waiting for a closed window, each ACK
// rearms the zero-window probe with the backed-off timeout; once the
// window takes the next segment the probe stops and the backoff ends.
TEST(TcpAck, ZeroWindowProbeFollowsTheOfferedWindow)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->snd_wnd = 0;
	sk_buff *skb = alloc_skb(1000 + 64, GFP_ATOMIC);
	skb_put(skb, 1000);
	TCP_SKB_CB(skb)->seq = c.tp->snd_nxt;
	TCP_SKB_CB(skb)->end_seq = c.tp->snd_nxt + 1000;
	TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
	skb_shinfo(skb)->gso_segs = 1;
	tcp_add_write_queue_tail(c.sk, skb);
	inet_csk(c.sk)->icsk_backoff = 2;
	const struct {
		u16 window;
		int armed, cleared;
		unsigned long when;
		u8 backoff;
	} rows[] = {
		{0, ICSK_TIME_PROBE0, -1, TCP_TIMEOUT_INIT << 2, 2},
		{999, ICSK_TIME_PROBE0, -1, TCP_TIMEOUT_INIT << 2, 2},
		{1000, -1, ICSK_TIME_PROBE0, 0, 0},
	};
	for (const auto &r : rows) {
		armed_timer = cleared_timer = -1;
		sk_buff *ack = segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una);
		((tcphdr *)tcp_hdr(ack))->window = htons(r.window);
		deliver(c, ack);
		EXPECT_EQ(armed_timer, r.armed) << r.window;
		EXPECT_EQ(cleared_timer, r.cleared) << r.window;
		if (r.armed >= 0) {
			EXPECT_EQ(armed_for, r.when) << r.window;
		}
		EXPECT_EQ(inet_csk(c.sk)->icsk_backoff, r.backoff) << r.window;
	}
}

// Urgent mode ends once the ACK passes the urgent point.
TEST(TcpAck, AcknowledgedUrgentPointEndsUrgentMode)
{
	for (u32 up_offset : {500u, 1500u}) {
		Conn c(TCP_ESTABLISHED);
		c.tp->snd_wnd = 20000;
		c.sent(1000, TCPHDR_ACK);
		c.sent(1000, TCPHDR_ACK);
		const u32 una = c.tp->snd_una;
		c.tp->snd_up = una + up_offset;
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una + 1000));
		EXPECT_EQ(c.tp->snd_up, up_offset <= 1000 ? una + 1000 : una + up_offset) << up_offset;
	}
}

// What one ACK of new data does besides the queue: byte counting feeds
// slow start only when it is on (and never moves otherwise), and an earlier
// ICMP soft error is forgotten once the peer answers.
TEST(TcpAck, ByteCountingAndSoftError)
{
	const struct {
		int abc;
		u32 cwnd;
	} rows[] = {{0, 11}, {1, 11}};
	for (const auto &r : rows) {
		sysctl_tcp_abc = r.abc;
		Conn c(TCP_ESTABLISHED);
		c.tp->snd_wnd = 20000;
		for (int i = 0; i < 8; i++)
			c.sent(1000, TCPHDR_ACK);
		c.sk->sk_err_soft = EHOSTUNREACH;
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
		EXPECT_EQ(c.tp->snd_cwnd, r.cwnd) << "abc " << r.abc;
		EXPECT_EQ(c.tp->bytes_acked, 0u) << "abc " << r.abc;
		EXPECT_EQ(c.sk->sk_err_soft, 0) << "abc " << r.abc;
	}
	sysctl_tcp_abc = 0;
}

// The module's RTT sample in microseconds: none (-1) for retransmitted
// data, and none either when the clock did not tick between send and ACK.
std::vector<s32> module_rtts;
void record_acked(struct sock *, u32, s32 rtt_us) { module_rtts.push_back(rtt_us); }

TEST(TcpAck, ModuleSeesOnlyRealRttSamples)
{
	tcp_congestion_ops ops = tcp_reno;
	ops.pkts_acked = record_acked;
	const struct {
		unsigned long delay;
		bool retransmitted;
		s32 rtt_us;
	} rows[] = {{0, false, -1}, {7, false, 7000}, {7, true, -1}};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		inet_csk(c.sk)->icsk_ca_ops = &ops;
		c.sent(1000, TCPHDR_ACK);
		if (r.retransmitted)
			TCP_SKB_CB(skb_peek(&c.sk->sk_write_queue))->sacked |= TCPCB_EVER_RETRANS;
		jiffies = jiffies + r.delay;
		module_rtts.clear();
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
		ASSERT_EQ(module_rtts.size(), 1u) << r.delay;
		EXPECT_EQ(module_rtts[0], r.rtt_us) << r.delay << " " << r.retransmitted;
	}
}

// An ACK that makes progress, or a duplicate, proves the path: the route's
// neighbour is confirmed. A window update alone, or an old ACK, does not.
TEST(TcpAck, ProgressConfirmsTheNeighbour)
{
	const struct {
		const char *name;
		int ack_off; // from SND.UNA; SND.NXT is SND.UNA + 2000
		u16 window;
		bool confirmed;
	} rows[] = {
		{"new data acked", 1000, 1000, true},
		{"duplicate", 0, 1000, true},
		{"window update only", 0, 3000, false},
		{"old ack", -500, 1000, false},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		c.tp->snd_wnd = 1000;
		c.sent(1000, TCPHDR_ACK);
		c.sent(1000, TCPHDR_ACK);
		c.tp->snd_wl1 = c.tp->rcv_nxt; // the window was last taken from this sequence
		alignas(64) static unsigned char neigh_mem[sizeof(neighbour)];
		memset(neigh_mem, 0, sizeof(neigh_mem));
		neighbour *n = (neighbour *)neigh_mem;
		dst_entry dst{};
		dst.neighbour = n;
		c.sk->sk_dst_cache = &dst;
		sk_buff *skb = segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una + (u32)r.ack_off);
		((tcphdr *)skb_transport_header(skb))->window = htons(r.window);
		deliver(c, skb);
		EXPECT_EQ(n->confirmed == jiffies, r.confirmed) << r.name;
		c.sk->sk_dst_cache = nullptr;
	}
}

// SO_DEBUG names an ACK below SND.UNA and one above SND.NXT.
TEST(TcpAck, SoDebugNamesOldAndUnsentAcks)
{
	for (bool dbg : {false, true}) {
		Conn c(TCP_ESTABLISHED);
		if (dbg)
			sock_set_flag(c.sk, SOCK_DBG);
		c.tp->snd_wnd = 20000;
		c.sent(1000, TCPHDR_ACK);
		c.sent(1000, TCPHDR_ACK);
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, 6000));
		host_log_take();
		deliver(c, segment({}, TCPHDR_ACK | TCPHDR_PSH, c.tp->rcv_nxt, 5500, 10));
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, 9000));
		const std::string log = host_log_take();
		EXPECT_EQ(log.find("Ack 5500 before 6000:7000\n") != std::string::npos, dbg) << log;
		EXPECT_EQ(log.find("Ack 9000 after 6000:7000\n") != std::string::npos, dbg) << log;
	}
}

// A window the sender left unused for a while is given back halfway to what
// it used, but not while the writer waits for send space.
TEST(TcpAck, ApplicationLimitedWindow)
{
	const struct {
		bool nospace;
		u32 cwnd;
	} rows[] = {{false, 7}, {true, 10}};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		struct socket so {};
		if (r.nospace)
			so.flags = 1ul << SOCK_NOSPACE;
		c.sk->sk_socket = &so;
		c.tp->snd_cwnd_used = 3;
		tcp_cwnd_application_limited(c.sk);
		EXPECT_EQ(c.tp->snd_cwnd, r.cwnd) << r.nospace;
		c.sk->sk_socket = nullptr;
	}
}

// An ACK that frees room for a writer waiting on the send buffer grows the
// buffer to two windows of full segments (the peer's MSS, 400 bytes of
// overhead each), the window counted as at least reordering + 1; not when
// the user fixed the size, the window is full or TCP is short of memory.
TEST(TcpAck, FreedRoomGrowsTheSendBufferOfAWaitingWriter)
{
	const struct {
		const char *name;
		bool nospace, locked, pressure;
		u32 cwnd;
		u8 reordering;
		int sent; // segments out before the ACK of the first
		int wmem_max;
		bool grows;
	} rows[] = {
		{"grows", true, false, false, 10, 3, 5, 4194304, true},
		{"small window counts reordering", true, false, false, 2, 9, 2, 4194304, true},
		{"capped by tcp_wmem", true, false, false, 10, 3, 5, 20000, true},
		{"no writer waiting", false, false, false, 10, 3, 5, 4194304, false},
		{"size set by the user", true, true, false, 10, 3, 5, 4194304, false},
		{"window full", true, false, false, 10, 3, 12, 4194304, false},
		{"memory pressure", true, false, true, 10, 3, 5, 4194304, false},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		struct socket so {};
		if (r.nospace)
			so.flags = 1ul << SOCK_NOSPACE;
		c.sk->sk_socket = &so;
		if (r.locked)
			c.sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		tcp_memory_pressure = r.pressure;
		sysctl_tcp_wmem[2] = r.wmem_max;
		c.tp->snd_cwnd = r.cwnd;
		c.tp->reordering = r.reordering;
		c.tp->snd_wnd = 20000;
		for (int i = 0; i < r.sent; i++)
			c.sent(1000, TCPHDR_ACK);
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una + 1000));
		const u32 window = std::max(c.tp->snd_cwnd, (u32)c.tp->reordering + 1);
		const int want = r.grows ? std::min(2 * (1460 + 400) * (int)window, r.wmem_max) : 16384;
		EXPECT_EQ(c.sk->sk_sndbuf, want) << r.name;
		c.sk->sk_socket = nullptr;
	}
	tcp_memory_pressure = 0;
	sysctl_tcp_wmem[2] = 4194304;
}

TEST(TcpReceive, UrgentPointer)
{
	// BSD semantics name the byte after the urgent one; tcp_stdurg the
	// urgent byte itself.
	struct {
		int stdurg;
		u16 urg_ptr;
		u32 mark; // offset from the segment's start
	} cases[] = {{0, 5, 4}, {1, 5, 5}, {0, 1, 0}, {0, 10, 9}};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		sysctl_tcp_stdurg = k.stdurg;
		const u32 base = c.tp->rcv_nxt;
		sk_buff *skb = segment({}, TCPHDR_ACK | TCPHDR_URG, base, c.tp->snd_nxt, 10);
		for (int i = 0; i < 10; i++)
			skb->data[20 + i] = (u8)('a' + i);
		((tcphdr *)tcp_hdr(skb))->urg_ptr = htons(k.urg_ptr);
		deliver(c, skb);
		EXPECT_EQ(c.tp->urg_seq, base + k.mark) << k.urg_ptr;
		EXPECT_EQ(c.tp->urg_data, TCP_URG_VALID | ('a' + k.mark)) << k.urg_ptr;
		// The same segment again: its pointer names a byte already
		// received, so nothing changes.
		skb = segment({}, TCPHDR_ACK | TCPHDR_URG, base, c.tp->snd_nxt, 10);
		((tcphdr *)tcp_hdr(skb))->urg_ptr = htons(k.urg_ptr);
		deliver(c, skb);
		EXPECT_EQ(c.tp->urg_seq, base + k.mark) << k.urg_ptr;
	}
	sysctl_tcp_stdurg = 0;
	// A pointer beyond this segment waits for its byte.
	Conn c(TCP_ESTABLISHED);
	sk_buff *skb = segment({}, TCPHDR_ACK | TCPHDR_URG, c.tp->rcv_nxt, c.tp->snd_nxt, 10);
	((tcphdr *)tcp_hdr(skb))->urg_ptr = htons(20);
	deliver(c, skb);
	EXPECT_EQ(c.tp->urg_data, TCP_URG_NOTYET);
}

// A newer urgent pointer while the reader stands at the old urgent byte:
// that byte is stepped over (it stays out of band), and the buffer it
// ends is freed; with SO_OOBINLINE it stays in the stream.
TEST(TcpReceive, NewerUrgentPointerStepsOverTheOldByte)
{
	const struct {
		const char *what;
		unsigned first_len;
		bool inline_oob;
		u32 want_copied; // from the segment's start
		u32 want_queued;
	} rows[] = {
		{"inside a buffer", 10, false, 5, 2},
		{"ending a buffer", 5, false, 5, 1},
		{"inline", 10, true, 4, 2},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		if (r.inline_oob)
			sock_set_flag(c.sk, SOCK_URGINLINE);
		const u32 base = c.tp->rcv_nxt;
		sk_buff *skb = segment({}, TCPHDR_ACK | TCPHDR_URG, base, c.tp->snd_nxt, r.first_len);
		((tcphdr *)tcp_hdr(skb))->urg_ptr = htons(5);
		deliver(c, skb);
		ASSERT_EQ(c.tp->urg_seq, base + 4) << r.what;
		c.tp->copied_seq = base + 4; // the reader stopped at the mark
		skb = segment({}, TCPHDR_ACK | TCPHDR_URG, c.tp->rcv_nxt, c.tp->snd_nxt, 10);
		skb->data[20 + 4] = 'u';
		((tcphdr *)tcp_hdr(skb))->urg_ptr = htons(5);
		const u32 second = c.tp->rcv_nxt;
		deliver(c, skb);
		EXPECT_EQ(c.tp->copied_seq, base + r.want_copied) << r.what;
		EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), r.want_queued) << r.what;
		EXPECT_EQ(c.tp->urg_seq, second + 4) << r.what;
		EXPECT_EQ(c.tp->urg_data, TCP_URG_VALID | 'u') << r.what;
	}
}

// Many small segments, each in a much larger buffer, against a receive
// buffer the user fixed: the queue is compacted instead of data dropped.
TEST(TcpReceive, PruneCollapsesBloatedBuffers)
{
	Conn c(TCP_ESTABLISHED);
	c.sk->sk_rcvbuf = 16384;
	c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
	const long collapsed0 = ext(TCPEXT_MIB_TCPRCVCOLLAPSED), pruned0 = ext(TCPEXT_MIB_RCVPRUNED);
	const u32 base = c.tp->rcv_nxt;
	for (u32 i = 0; i < 90; i++) {
		sk_buff *skb = segment({}, TCPHDR_ACK, base + i * 100, c.tp->snd_nxt, 100);
		for (int j = 0; j < 100; j++)
			skb->data[20 + j] = (u8)(i * 100 + (u32)j);
		deliver(c, skb);
	}
	EXPECT_EQ(c.tp->rcv_nxt, base + 9000);
	EXPECT_GT(ext(TCPEXT_MIB_TCPRCVCOLLAPSED), collapsed0);
	EXPECT_EQ(ext(TCPEXT_MIB_RCVPRUNED), pruned0);
	EXPECT_EQ(c.sk->sk_rcvbuf, 16384); // the user's size stays
	EXPECT_LE(atomic_read(&c.sk->sk_rmem_alloc), c.sk->sk_rcvbuf + 2048);
	// Every byte still there, in order, in buffers of at most 3584 bytes
	// less their head room.
	u32 at = base;
	int buffers = 0;
	for (sk_buff *skb = skb_peek(&c.sk->sk_receive_queue); skb && skb != (sk_buff *)&c.sk->sk_receive_queue;
	     skb = skb->next, buffers++) {
		ASSERT_EQ(TCP_SKB_CB(skb)->seq, at);
		EXPECT_LE(skb->len + skb_headroom(skb), 3584u);
		std::vector<u8> bytes(skb->len);
		ASSERT_EQ(skb_copy_bits(skb, 0, bytes.data(), (int)skb->len), 0);
		for (u32 k = 0; k < skb->len; k++)
			ASSERT_EQ(bytes[k], (u8)(at - base + k)) << at + k;
		at += skb->len;
	}
	EXPECT_EQ(at, base + 9000);
	EXPECT_LT(buffers, 20);
}

// Pruning gives the whole pages that freed buffers left in the forward
// allocation back to TCP's total: after collapsing the queues and after
// dropping the out-of-order queue.
TEST(TcpReceive, PruningReturnsSurplusPages)
{
	for (bool ofo_only : {false, true}) {
		SCOPED_TRACE(ofo_only ? "prune_ofo_queue" : "prune_queue");
		Conn c(TCP_ESTABLISHED);
		c.prot.memory_allocated = &tcp_memory_allocated;
		if (ofo_only)
			__skb_queue_tail(&c.tp->out_of_order_queue,
					 segment({}, TCPHDR_ACK, c.tp->rcv_nxt + 500, c.tp->snd_nxt, 100));
		c.sk->sk_forward_alloc = 3 * SK_MEM_QUANTUM + 100;
		if (ofo_only)
			EXPECT_EQ(tcp_prune_ofo_queue(c.sk), 1);
		else
			EXPECT_EQ(tcp_prune_queue(c.sk), 0);
		EXPECT_EQ(c.sk->sk_forward_alloc, 100);
		skb_queue_purge(&c.tp->out_of_order_queue);
		c.sk->sk_forward_alloc = 0;
	}
}

// A buffer of len data bytes already on a queue of the sock, charged to it
// and compact (its true size no larger than its data), so that no collapse
// can win anything back from it.
void queue_compact(Conn &c, sk_buff_head *q, u32 seq, unsigned len)
{
	sk_buff *skb = segment({}, TCPHDR_ACK, seq, c.tp->snd_nxt, len);
	__skb_pull(skb, sizeof(tcphdr));
	skb->truesize = len;
	skb_set_owner_r(skb, c.sk);
	__skb_queue_tail(q, skb);
}

// Receive memory over the buffer: the window is clamped, an unlocked
// buffer may grow to what is held, and when collapsing wins nothing the
// out-of-order data goes, then the new segment (-1). Under memory pressure
// alone the window threshold is cut to four segments.
TEST(TcpReceive, PruneFallsBackToDroppingData)
{
	const struct {
		const char *what;
		bool locked, ofo, pressure;
		int rcvbuf;
		int result;
		int want_rcvbuf;
		u32 want_ssthresh;
		bool ofo_pruned, rcv_pruned;
		u8 want_quick;
	} rows[] = {
		{"out-of-order data goes", true, true, false, 3000, 0, 3000, 2000, true, false, 0},
		{"the segment goes", true, false, false, 2500, -1, 2500, 2000, false, true, 0},
		{"an unlocked buffer grows", false, true, false, 2500, 0, 4000, 10000, false, false, 0},
		{"memory pressure", false, false, true, 5000, 0, 5000, 4000, false, false, 5},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = 1;
		c.sk->sk_rcvbuf = r.rcvbuf;
		if (r.locked)
			c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		tcp_memory_pressure = r.pressure;
		inet_csk(c.sk)->icsk_ack.quick = 5;
		tcp_fast_path_on(c.tp);
		for (int i = 0; i < 3; i++) {
			queue_compact(c, &c.sk->sk_receive_queue, c.tp->rcv_nxt, 1000);
			c.tp->rcv_nxt += 1000;
		}
		if (r.ofo) {
			queue_compact(c, &c.tp->out_of_order_queue, c.tp->rcv_nxt + 500, 1000);
			c.tp->rx_opt.num_sacks = 1;
		}
		const long ofo0 = ext(TCPEXT_MIB_OFOPRUNED), rcv0 = ext(TCPEXT_MIB_RCVPRUNED);
		EXPECT_EQ(tcp_prune_queue(c.sk), r.result) << r.what;
		tcp_memory_pressure = 0;
		EXPECT_EQ(c.sk->sk_rcvbuf, r.want_rcvbuf) << r.what;
		EXPECT_EQ(c.tp->rcv_ssthresh, r.want_ssthresh) << r.what;
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.quick, r.want_quick) << r.what;
		EXPECT_EQ(ext(TCPEXT_MIB_OFOPRUNED) - ofo0, r.ofo_pruned ? 1 : 0) << r.what;
		EXPECT_EQ(ext(TCPEXT_MIB_RCVPRUNED) - rcv0, r.rcv_pruned ? 1 : 0) << r.what;
		EXPECT_EQ(skb_queue_empty(&c.tp->out_of_order_queue), !r.ofo || r.ofo_pruned) << r.what;
		if (r.ofo_pruned) {
			EXPECT_EQ(c.tp->rx_opt.num_sacks, 0) << r.what;
		}
		EXPECT_EQ(c.tp->pred_flags == 0, r.result < 0) << r.what;
		// The in-order data is never dropped.
		EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 3u) << r.what;
	}
}

// Once per receiver RTT the buffer grows to hold twice what the reader
// took in that time, in whole segments with their overhead, up to the
// third tcp_rmem value, and the window clamp follows; a buffer the user
// sized, or moderation turned off, stays. Each call restarts the
// measurement, except one within the RTT.
TEST(TcpReceive, ReceiveBufferFollowsTheReader)
{
	const struct {
		const char *what;
		u32 elapsed, copied;
		bool locked, moderate;
		int rcvbuf;
		int want_rcvbuf;
		u32 want_clamp;
		int want_space;
	} rows[] = {
		// 2 x 30000 bytes = 60 segments of 1000 with 400 overhead each.
		{"grows", 20, 30000, false, true, 20000, 84000, 60000, 60000},
		{"capped by tcp_rmem", 20, 3000000, false, true, 20000, 4194304, 6000000, 6000000},
		{"user sized", 20, 30000, true, true, 20000, 20000, 65535, 60000},
		{"moderation off", 20, 30000, false, false, 20000, 20000, 65535, 60000},
		{"already larger", 20, 30000, false, true, 100000, 100000, 65535, 60000},
		{"reader slower than before", 20, 1000, false, true, 20000, 20000, 65535, 10000},
		{"within one rtt", 5, 30000, false, true, 20000, 20000, 65535, 10000},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		c.sk->sk_rcvbuf = r.rcvbuf;
		if (r.locked)
			c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		sysctl_tcp_moderate_rcvbuf = r.moderate;
		c.tp->rcv_rtt_est.rtt = 10 << 3;
		c.tp->rcvq_space.space = 10000;
		c.tp->rcvq_space.seq = c.tp->copied_seq;
		const u32 started = tcp_time_stamp - r.elapsed;
		c.tp->rcvq_space.time = started;
		c.tp->copied_seq += r.copied;
		tcp_rcv_space_adjust(c.sk);
		sysctl_tcp_moderate_rcvbuf = 1;
		EXPECT_EQ(c.sk->sk_rcvbuf, r.want_rcvbuf) << r.what;
		EXPECT_EQ(c.tp->window_clamp, r.want_clamp) << r.what;
		EXPECT_EQ(c.tp->rcvq_space.space, r.want_space) << r.what;
		const bool restarted = r.elapsed >= 10;
		EXPECT_EQ(c.tp->rcvq_space.time, restarted ? tcp_time_stamp : started) << r.what;
		EXPECT_EQ(c.tp->rcvq_space.seq, restarted ? c.tp->copied_seq : c.tp->copied_seq - r.copied) << r.what;
	}
	// The first call only starts a measurement.
	Conn c(TCP_ESTABLISHED);
	c.sk->sk_rcvbuf = 20000;
	c.tp->rcv_rtt_est.rtt = 10 << 3;
	c.tp->copied_seq += 30000;
	tcp_rcv_space_adjust(c.sk);
	EXPECT_EQ(c.sk->sk_rcvbuf, 20000);
	EXPECT_EQ(c.tp->rcvq_space.time, tcp_time_stamp);
	EXPECT_EQ(c.tp->rcvq_space.seq, c.tp->copied_seq);
}

int error_reports;
void count_error_report(struct sock *) { error_reports++; }

// A reset ends the connection with the error its state calls for,
// reported unless the sock is orphaned; a closed sock ignores it.
TEST(TcpReceive, ResetErrorByState)
{
	const struct {
		int state;
		bool dead;
		int err;
	} rows[] = {
		{TCP_SYN_SENT, false, ECONNREFUSED}, {TCP_CLOSE_WAIT, false, EPIPE},
		{TCP_ESTABLISHED, false, ECONNRESET}, {TCP_FIN_WAIT1, false, ECONNRESET},
		{TCP_LAST_ACK, true, ECONNRESET},	 {TCP_CLOSE, false, 0},
	};
	for (const auto &r : rows) {
		Conn c(r.state);
		c.sk->sk_error_report = count_error_report;
		if (r.dead)
			sock_set_flag(c.sk, SOCK_DEAD);
		error_reports = 0;
		const int done0 = done_calls;
		tcp_reset(c.sk);
		EXPECT_EQ(c.sk->sk_err, r.err) << r.state;
		EXPECT_EQ(error_reports, r.err && !r.dead ? 1 : 0) << r.state;
		EXPECT_EQ(done_calls - done0, r.err ? 1 : 0) << r.state;
	}
}

// The delayed-ACK time-out follows the gaps between data segments: it
// halves towards 40 ticks for gaps up to 20, moves to half itself plus a
// shorter gap (never past the RTO), stays for a longer one, and a gap past
// the RTO restores quick ACKs.
TEST(TcpReceive, DelayedAckTimeoutFollowsTheGaps)
{
	const struct {
		u32 ato, gap, rto;
		u32 want_ato;
		u8 want_quick;
	} rows[] = {
		{200, 20, 300, 120, 0}, {40, 10, 300, 40, 0}, {200, 60, 300, 160, 0},
		{200, 150, 200, 200, 0}, {100, 150, 300, 100, 0}, {100, 350, 300, 100, 9},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_ack.ato = r.ato;
		icsk->icsk_rto = r.rto;
		icsk->icsk_ack.lrcvtime = tcp_time_stamp - r.gap;
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt, 100));
		EXPECT_EQ(icsk->icsk_ack.ato, r.want_ato) << r.ato << " " << r.gap;
		EXPECT_EQ(icsk->icsk_ack.quick, r.want_quick) << r.ato << " " << r.gap;
		EXPECT_EQ(icsk->icsk_ack.lrcvtime, tcp_time_stamp);
	}
	// Segments 20 ticks apart bring a long time-out down to 40.
	Conn c(TCP_ESTABLISHED);
	inet_connection_sock *icsk = inet_csk(c.sk);
	icsk->icsk_ack.ato = 200;
	for (int i = 0; i < 10; i++) {
		icsk->icsk_ack.lrcvtime = tcp_time_stamp - 20;
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt, 100));
	}
	EXPECT_EQ(icsk->icsk_ack.ato, 40u);
}

// Data queued for the reader, in order on either path or out of order, is
// charged to TCP's memory total with pages scheduled ahead; when the
// accounting refuses (and pruning frees nothing) the segment is dropped,
// not queued on credit.
TEST(TcpReceive, QueuedDataIsChargedToTcpMemory)
{
	const struct {
		const char *name;
		bool fast;
		int seq_off; // from rcv_nxt
		bool refused;
	} rows[] = {
		{"slow path", false, 0, false},   {"fast path", true, 0, false},   {"out of order", false, 500, false},
		{"slow path refused", false, 0, true}, {"fast path refused", true, 0, true}, {"out of order refused", false, 500, true},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		c.prot.memory_allocated = &tcp_memory_allocated;
		atomic_set(&tcp_memory_allocated, 0);
		c.sent(500, TCPHDR_ACK);
		if (r.fast) {
			c.tp->tcp_header_len = sizeof(tcphdr);
			tcp_fast_path_on(c.tp);
		}
		mem_refused = r.refused;
		const u32 rcv_nxt = c.tp->rcv_nxt;
		deliver(c, segment({}, TCPHDR_ACK, rcv_nxt + (u32)r.seq_off, c.tp->snd_una, 1000));
		mem_refused = 0;
		const sk_buff_head *q = r.seq_off ? &c.tp->out_of_order_queue : &c.sk->sk_receive_queue;
		EXPECT_EQ(skb_queue_len(q), r.refused ? 0u : 1u) << r.name;
		EXPECT_EQ(c.tp->rcv_nxt, rcv_nxt + (r.refused || r.seq_off ? 0 : 1000)) << r.name;
		EXPECT_GE(c.sk->sk_forward_alloc, 0) << r.name;
		EXPECT_EQ(atomic_read(&tcp_memory_allocated) * SK_MEM_QUANTUM,
			  c.sk->sk_forward_alloc + atomic_read(&c.sk->sk_rmem_alloc))
			<< r.name;
		skb_queue_purge(&c.sk->sk_receive_queue);
		skb_queue_purge(&c.tp->out_of_order_queue);
		c.sk->sk_forward_alloc = 0;
	}
	atomic_set(&tcp_memory_allocated, 0);
}

TEST(TcpReceive, OldSegmentGetsDuplicateAckWithDsack)
{
	struct {
		int sack_ok;
		u32 back, len; // where the segment starts below rcv_nxt, its length
		bool dsack;
		bool unadvertised = false; // received, the window not yet moved past it
	} cases[] = {{1, 300, 100, true}, {0, 300, 100, false}, {1, 300, 0, false},
		     {1, 300, 100, true, true}, {0, 300, 100, false, true}};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = (u16)k.sack_ok;
		// Received and acknowledged up to here already (or, unadvertised,
		// received with the last window still from before it).
		c.tp->rcv_nxt += 1000;
		if (!k.unadvertised)
			c.tp->rcv_wup = c.tp->rcv_nxt;
		const u32 seq = c.tp->rcv_nxt - k.back;
		const long lost0 = ext(TCPEXT_MIB_DELAYEDACKLOST);
		acks_sent = 0;
		deliver(c, segment({}, TCPHDR_ACK, seq, c.tp->snd_nxt, k.len));
		EXPECT_EQ(acks_sent, 1) << k.len;
		EXPECT_EQ(c.tp->rx_opt.dsack, k.dsack ? 1 : 0) << k.sack_ok << " " << k.len;
		if (k.dsack) {
			EXPECT_EQ(c.tp->duplicate_sack[0].start_seq, seq);
			EXPECT_EQ(c.tp->duplicate_sack[0].end_seq, seq + k.len);
		}
		EXPECT_EQ(ext(TCPEXT_MIB_DELAYEDACKLOST), lost0 + (k.len ? 1 : 0)) << k.len;
	}
}

TEST(TcpReceive, OutOfOrderThenFill)
{
	Conn c(TCP_ESTABLISHED);
	const u32 base = c.tp->rcv_nxt;
	deliver(c, segment({}, TCPHDR_ACK, base + 100, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->rcv_nxt, base);
	EXPECT_FALSE(skb_queue_empty(&c.tp->out_of_order_queue));
	deliver(c, segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->rcv_nxt, base + 200);
	EXPECT_TRUE(skb_queue_empty(&c.tp->out_of_order_queue));
	// Two out-of-order segments arriving in reverse order are kept sorted:
	// filling the first hole delivers both.
	deliver(c, segment({}, TCPHDR_ACK, base + 400, c.tp->snd_nxt, 100));
	deliver(c, segment({}, TCPHDR_ACK, base + 300, c.tp->snd_nxt, 100));
	// Meanwhile the connection looked interactive; the filled hole is
	// acknowledged at once all the same.
	inet_csk(c.sk)->icsk_ack.pingpong = 1;
	inet_csk(c.sk)->icsk_ack.quick = 0;
	acks_sent = delayed_acks = 0;
	deliver(c, segment({}, TCPHDR_ACK, base + 200, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->rcv_nxt, base + 500);
	EXPECT_TRUE(skb_queue_empty(&c.tp->out_of_order_queue));
	EXPECT_EQ(inet_csk(c.sk)->icsk_ack.pingpong, 0);
	// A duplicate changes nothing and is answered at once.
	acks_sent = 0;
	deliver(c, segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->rcv_nxt, base + 500);
	EXPECT_GE(acks_sent, 1);
}

// While the out-of-order queue holds data, a small in-order segment is
// acknowledged at once, quick-ACK mode over or not: the sender is to
// hear of the hole. With the queue empty it waits for the delayed ACK.
// More than one of the peer's segments since the last window advertised is
// acknowledged at once, unless the window an ACK would offer now is smaller
// than the one offered (the ACK would shrink it): then it is delayed.
TEST(TcpReceive, FullSegmentAcksAtOnceUnlessTheWindowWouldShrink)
{
	for (u32 shrink : {0u, 100u}) {
		Conn c(TCP_ESTABLISHED);
		const u32 base = c.tp->rcv_nxt;
		c.tp->rcv_wup = base - 600; // 600 bytes arrived since the last ACK
		inet_csk(c.sk)->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk(c.sk)->icsk_ack.lrcvtime = (u32)jiffies;
		inet_csk(c.sk)->icsk_ack.quick = 0;
		inet_csk(c.sk)->icsk_ack.pingpong = 1;
		window_shrink = shrink;
		acks_sent = delayed_acks = 0;
		deliver(c, segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 1000));
		window_shrink = 0;
		EXPECT_EQ(c.tp->rcv_nxt, base + 1000) << shrink;
		EXPECT_EQ(acks_sent, shrink ? 0 : 1) << shrink;
		EXPECT_EQ(delayed_acks, shrink ? 1 : 0) << shrink;
	}
}

TEST(TcpReceive, SmallSegmentAcksAtOnceOnlyWhileAHoleIsOpen)
{
	for (bool hole : {false, true}) {
		Conn c(TCP_ESTABLISHED);
		const u32 base = c.tp->rcv_nxt;
		if (hole)
			deliver(c, segment({}, TCPHDR_ACK, base + 200, c.tp->snd_nxt, 100));
		inet_csk(c.sk)->icsk_ack.quick = 0;
		inet_csk(c.sk)->icsk_ack.pingpong = 1;
		acks_sent = delayed_acks = 0;
		deliver(c, segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 10));
		EXPECT_EQ(c.tp->rcv_nxt, base + 10) << hole;
		EXPECT_EQ(acks_sent, hole ? 1 : 0) << hole;
		EXPECT_EQ(delayed_acks, hole ? 0 : 1) << hole;
	}
}

// An out-of-order segment overlapping what the queue holds: the duplicate
// part is reported in a D-SACK, buffers it covers leave the queue, and
// once the hole fills the bytes come out once each. Offsets from rcv_nxt.
TEST(TcpReceive, OutOfOrderOverlapsReportDuplicates)
{
	struct seg {
		u32 off, len;
	};
	static const struct {
		const char *name;
		std::vector<seg> held;
		seg in;
		size_t queued;	     // out-of-order buffers after it
		u32 dsack_s, dsack_e; // 0, 0: none
	} cases[] = {
		{"inside-one", {{200, 100}}, {220, 40}, 1, 220, 260},
		{"over-its-end", {{200, 100}}, {250, 150}, 2, 250, 300},
		{"same-start-longer", {{200, 100}}, {200, 150}, 1, 200, 300},
		{"covers-two", {{300, 100}, {420, 50}}, {250, 300}, 1, 300, 400},
		{"into-the-next", {{300, 100}}, {250, 100}, 2, 300, 350},
		{"apart", {{300, 100}}, {150, 100}, 2, 0, 0},
	};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = 1;
		const u32 base = c.tp->rcv_nxt;
		u32 end = 0;
		for (const seg &h : k.held) {
			deliver(c, segment({}, TCPHDR_ACK, base + h.off, c.tp->snd_nxt, h.len));
			end = std::max(end, h.off + h.len);
		}
		ASSERT_EQ(c.tp->rx_opt.dsack, 0) << k.name;
		deliver(c, segment({}, TCPHDR_ACK, base + k.in.off, c.tp->snd_nxt, k.in.len));
		end = std::max(end, k.in.off + k.in.len);
		EXPECT_EQ(skb_queue_len(&c.tp->out_of_order_queue), k.queued) << k.name;
		EXPECT_EQ(c.tp->rx_opt.dsack, k.dsack_e ? 1 : 0) << k.name;
		if (k.dsack_e) {
			EXPECT_EQ(c.tp->duplicate_sack[0].start_seq, base + k.dsack_s) << k.name;
			EXPECT_EQ(c.tp->duplicate_sack[0].end_seq, base + k.dsack_e) << k.name;
		}
		// Fill every hole; the stream comes out whole, each byte once.
		for (u32 off = 0; off < end; off += 10)
			if (c.tp->rcv_nxt == base + off)
				deliver(c, segment({}, TCPHDR_ACK, base + off, c.tp->snd_nxt, 10));
		EXPECT_EQ(c.tp->rcv_nxt, base + end) << k.name;
		EXPECT_EQ(readable(c).size(), end) << k.name;
	}
	// Data the queue held that the in-order segment brought again.
	Conn c(TCP_ESTABLISHED);
	c.tp->rx_opt.sack_ok = 1;
	const u32 base = c.tp->rcv_nxt;
	deliver(c, segment({}, TCPHDR_ACK, base + 200, c.tp->snd_nxt, 100));
	deliver(c, segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 250));
	EXPECT_EQ(c.tp->rcv_nxt, base + 300);
	EXPECT_EQ(c.tp->rx_opt.dsack, 1);
	EXPECT_EQ(c.tp->duplicate_sack[0].start_seq, base + 200);
	EXPECT_EQ(c.tp->duplicate_sack[0].end_seq, base + 250);
}

// The SACK blocks we report put the range just changed first and keep the
// others by how recently they changed: a fifth range pushes out the one
// left alone longest, a range that bridges two blocks makes one of them,
// and blocks that rcv_nxt reaches leave. Offsets from rcv_nxt.
TEST(TcpReceive, SackBlocksByRecency)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->rx_opt.sack_ok = 1;
	const u32 b = c.tp->rcv_nxt;
	auto in = [&](u32 off, u32 len) { deliver(c, segment({}, TCPHDR_ACK, b + off, c.tp->snd_nxt, len)); };
	auto blocks = [&]() {
		std::vector<std::pair<u32, u32>> v;
		for (int i = 0; i < c.tp->rx_opt.num_sacks; i++)
			v.push_back({c.tp->selective_acks[i].start_seq - b, c.tp->selective_acks[i].end_seq - b});
		return v;
	};
	using V = std::vector<std::pair<u32, u32>>;
	for (u32 off = 100; off <= 500; off += 100)
		in(off, 50);
	EXPECT_EQ(blocks(), (V{{500, 550}, {400, 450}, {300, 350}, {200, 250}}));
	in(350, 50);
	EXPECT_EQ(blocks(), (V{{300, 450}, {500, 550}, {200, 250}}));
	in(0, 100);
	EXPECT_EQ(c.tp->rcv_nxt, b + 150);
	EXPECT_EQ(blocks(), (V{{300, 450}, {500, 550}, {200, 250}}));
	in(150, 50);
	EXPECT_EQ(c.tp->rcv_nxt, b + 250);
	EXPECT_EQ(blocks(), (V{{300, 450}, {500, 550}}));
	// A range held already is reported as news of its block.
	in(520, 20);
	EXPECT_EQ(blocks(), (V{{500, 550}, {300, 450}}));
	in(250, 50);
	EXPECT_EQ(c.tp->rcv_nxt, b + 450);
	EXPECT_EQ(blocks(), (V{{500, 550}}));
}

// A segment reaching back before rcv_nxt is a retransmission: it is
// acknowledged at once, even on an interactive connection and without a
// D-SACK to send.
TEST(TcpReceive, PartialSegmentIsAckedAtOnce)
{
	Conn c(TCP_ESTABLISHED);
	inet_connection_sock *icsk = inet_csk(c.sk);
	icsk->icsk_ack.pingpong = 1;
	icsk->icsk_ack.quick = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
	icsk->icsk_ack.lrcvtime = (u32)jiffies;
	const u32 b = c.tp->rcv_nxt;
	acks_sent = delayed_acks = 0;
	deliver(c, segment({}, TCPHDR_ACK, b - 50, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->rcv_nxt, b + 50);
	EXPECT_EQ(acks_sent, 1);
	EXPECT_EQ(delayed_acks, 0);
	EXPECT_EQ(icsk->icsk_ack.pingpong, 0);
}

// A segment reaching back before rcv_nxt brings new data only when the
// window is open: at a closed one nothing is queued and the peer is ACKed.
TEST(TcpReceive, PartialSegmentAtAClosedWindow)
{
	for (u32 wnd : {0u, 1000u}) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rcv_wnd = wnd;
		const u32 b = c.tp->rcv_nxt;
		acks_sent = 0;
		deliver(c, segment({}, TCPHDR_ACK, b - 50, c.tp->snd_nxt, 100));
		EXPECT_EQ(c.tp->rcv_nxt, wnd ? b + 50 : b) << wnd;
		EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), wnd ? 1u : 0u) << wnd;
		if (!wnd) {
			EXPECT_EQ(acks_sent, 1);
		}
	}
}

// A segment reaching back before rcv_nxt, arriving in order or released
// from the out-of-order queue, may hold its data past the linear part:
// the part already held is skipped by offset, so the reader still sees
// every new byte once, in order.
TEST(TcpReceive, OverlappingPagedSegmentKeepsItsBytes)
{
	for (bool from_ofo : {false, true}) {
		SCOPED_TRACE(from_ofo ? "out-of-order queue" : "partial segment");
		Conn c(TCP_ESTABLISHED);
		const u32 b = c.tp->rcv_nxt;
		if (from_ofo) {
			// [b+100, b+1700) waits; [b, b+1500) fills the hole and
			// overlaps 1400 bytes of it, most of them in its pages.
			deliver(c, paged_segment(b, b + 100, c.tp->snd_nxt, 1600, 20));
			deliver(c, paged_segment(b, b, c.tp->snd_nxt, 1500, 1500));
		} else {
			deliver(c, paged_segment(b, b, c.tp->snd_nxt, 1500, 1500));
			deliver(c, paged_segment(b, b + 100, c.tp->snd_nxt, 1600, 20));
		}
		EXPECT_EQ(c.tp->rcv_nxt, b + 1700);
		for (bool pruned : {false, true}) {
			if (pruned) {
				EXPECT_EQ(tcp_prune_queue(c.sk), 0); // the queue collapsed
			}
			const std::vector<u8> got = readable(c);
			ASSERT_EQ(got.size(), 1700u) << pruned;
			for (size_t k = 0; k < got.size(); k++)
				ASSERT_EQ(got[k], (u8)k) << k << " " << pruned;
		}
	}
}

// With SO_DEBUG on, the receive queue says what it did with each segment
// that was not simply next; with it off it says nothing.
TEST(TcpReceive, SoDebugTracesTheQueue)
{
	for (bool dbg : {false, true}) {
		Conn c(TCP_ESTABLISHED);
		if (dbg)
			sock_set_flag(c.sk, SOCK_DBG);
		const u32 b = c.tp->rcv_nxt;
		char want[4][80];
		host_log_take();
		deliver(c, segment({}, TCPHDR_ACK, b + 200, c.tp->snd_nxt, 50));
		snprintf(want[0], sizeof(want[0]), "out of order segment: rcv_next %X seq %X - %X\n", b, b + 200, b + 250);
		deliver(c, segment({}, TCPHDR_ACK, b + 300, c.tp->snd_nxt, 50));
		// In order up to 260: the first held buffer is spent, the second
		// still waits; then 20 old bytes and 70 new ones reach into it.
		deliver(c, segment({}, TCPHDR_ACK, b, c.tp->snd_nxt, 260));
		deliver(c, segment({}, TCPHDR_ACK, b + 240, c.tp->snd_nxt, 90));
		snprintf(want[1], sizeof(want[1]), "partial packet: rcv_next %X seq %X - %X\n", b + 260, b + 240, b + 330);
		snprintf(want[2], sizeof(want[2]), "ofo packet was already received \n");
		snprintf(want[3], sizeof(want[3]), "ofo requeuing : rcv_next %X seq %X - %X\n", b + 330, b + 300, b + 350);
		EXPECT_EQ(c.tp->rcv_nxt, b + 350);
		const std::string log = host_log_take();
		for (const char *w : want)
			EXPECT_EQ(log.find(w) != std::string::npos, dbg) << dbg << " " << w << log;
	}
}

// Data beyond a FIN can never be delivered: the FIN drops the out-of-order
// queue and the SACK blocks that described it, so later ACKs claim nothing.
TEST(TcpReceive, FinDropsTheOutOfOrderDataAndItsSacks)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->rx_opt.sack_ok = 1;
	const u32 base = c.tp->rcv_nxt;
	deliver(c, segment({}, TCPHDR_ACK, base + 200, c.tp->snd_nxt, 100));
	ASSERT_EQ(c.tp->rx_opt.num_sacks, 1);
	deliver(c, segment({}, TCPHDR_ACK | TCPHDR_FIN, base, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->rcv_nxt, base + 101);
	EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
	EXPECT_TRUE(skb_queue_empty(&c.tp->out_of_order_queue));
	EXPECT_EQ(c.tp->rx_opt.num_sacks, 0);
}

// The ECN field of received data: CE asks the sender to reduce (echoed
// until a CWR), a segment without ECT is a retransmission and is ACKed at
// once; without ECN in use neither counts.
TEST(TcpReceive, EcnMarksOfReceivedData)
{
	enum : u8 { NOT_ECT = 0, ECT0 = 2, CE = 3 };
	struct {
		const char *what;
		bool ecn_on, in_order, demand_before;
		u8 tos, flags;
		bool demand, quick;
	} cases[] = {
		{"CE in order", true, true, false, CE, TCPHDR_ACK, true, false},
		{"CE out of order", true, false, false, CE, TCPHDR_ACK, true, false},
		{"CE without ECN", false, true, false, CE, TCPHDR_ACK, false, false},
		{"ECT", true, true, false, ECT0, TCPHDR_ACK, false, false},
		{"not ECT", true, true, false, NOT_ECT, TCPHDR_ACK, false, true},
		{"not ECT without ECN", false, true, false, NOT_ECT, TCPHDR_ACK, false, false},
		{"CWR ends the echo", true, true, true, ECT0, TCPHDR_ACK | TCPHDR_CWR, false, false},
	};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		c.tp->ecn_flags = (u8)((k.ecn_on ? TCP_ECN_OK : 0) | (k.demand_before ? TCP_ECN_DEMAND_CWR : 0));
		// Not the first data and no gap: only the ECN check enters quick-ACK mode.
		inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		icsk->icsk_ack.lrcvtime = tcp_time_stamp;
		icsk->icsk_ack.pingpong = 1;
		icsk->icsk_ack.rcv_mss = 1000;
		const u32 seq = c.tp->rcv_nxt + (k.in_order ? 0 : 100);
		sk_buff *skb = segment({}, k.flags, seq, c.tp->snd_nxt, 100);
		skb_set_network_header(skb, -20); // the IP header lies in the headroom
		memset(ip_hdr(skb), 0, 20);
		ip_hdr(skb)->tos = k.tos;
		deliver(c, skb);
		EXPECT_EQ(!!(c.tp->ecn_flags & TCP_ECN_DEMAND_CWR), k.demand) << k.what;
		if (k.in_order) {
			EXPECT_EQ(icsk->icsk_ack.pingpong == 0, k.quick) << k.what;
		}
	}
}

// PAWS: an older stamp drops the segment with a duplicate ACK, except a
// pure ACK that repeats what we hold and lags by no more than an RTO.
TEST(TcpReceive, PawsSparesOnlyADisorderedAck)
{
	auto ts = [](u32 val) {
		std::vector<u8> o = {TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};
		for (int i = 3; i >= 0; i--)
			o.push_back((u8)(val >> (8 * i)));
		o.insert(o.end(), {0, 0, 0, 0, TCPOPT_NOP, TCPOPT_NOP});
		return o;
	};
	const u32 lag_limit = TCP_TIMEOUT_INIT * 1024 / HZ;
	struct {
		const char *what;
		u32 tsval; // ts_recent is 5000
		unsigned data;
		s32 ack_off;
		u16 window;
		bool dropped;
	} cases[] = {
		{"newer data", 5001, 100, 0, 1000, false},
		{"old data", 4990, 100, 0, 1000, true},
		{"disordered pure ack", 4990, 0, 0, 1000, false},
		{"pure ack at the lag limit", 5000 - lag_limit, 0, 0, 1000, false},
		{"pure ack lagging past an rto", 5000 - lag_limit - 1, 0, 0, 1000, true},
		{"pure ack that would grow the window", 4990, 0, 0, 2000, true},
		{"pure ack of old data", 4990, 0, -10, 1000, true},
	};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.tstamp_ok = 1;
		c.tp->rx_opt.ts_recent = 5000;
		c.tp->rx_opt.ts_recent_stamp = 1000;
		c.tp->snd_wl1 = c.tp->rcv_nxt;
		sk_buff *skb = segment(ts(k.tsval), TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una + (u32)k.ack_off, k.data);
		((tcphdr *)skb_transport_header(skb))->window = htons(k.window);
		const long rej0 = ext(TCPEXT_MIB_PAWSESTABREJECTED);
		const int acks0 = acks_sent;
		deliver(c, skb);
		EXPECT_EQ(ext(TCPEXT_MIB_PAWSESTABREJECTED) - rej0, k.dropped ? 1 : 0) << k.what;
		if (k.dropped) {
			EXPECT_EQ(acks_sent - acks0, 1) << k.what;
			EXPECT_EQ(c.tp->rx_opt.ts_recent, 5000u) << k.what;
		}
		if (k.data) {
			EXPECT_EQ(c.tp->rcv_nxt, 1000 + (k.dropped ? 0 : k.data)) << k.what;
		}
	}
}

// Header prediction: which segments take the fast path, and that what
// they carry lands as the slow path would have put it.
TEST(TcpFastPath, PredictionTable)
{
	const u32 win = 1000; // what segment() advertises
	struct {
		const char *name;
		u8 flags;
		int seq_off;   // from rcv_nxt
		int ack_off;   // from snd_una (data outstanding: snd_nxt is 500 ahead)
		unsigned data;
		u32 snd_wnd;   // the window we hold for the peer
		bool hit;      // counted as a fast-path data hit or a predicted ACK
	} cases[] = {
		{"data", TCPHDR_ACK, 0, 0, 100, win, true},
		{"data-psh", TCPHDR_ACK | TCPHDR_PSH, 0, 0, 100, win, true},
		{"data-acks-some", TCPHDR_ACK, 0, 200, 100, win, true},
		{"pure-ack", TCPHDR_ACK, 0, 200, 0, win, true},
		{"data-urg", TCPHDR_ACK | TCPHDR_URG, 0, 0, 100, win, false},
		{"data-fin", TCPHDR_ACK | TCPHDR_FIN, 0, 0, 100, win, false},
		{"other-window", TCPHDR_ACK, 0, 0, 100, 2000, false},
		{"ahead", TCPHDR_ACK, 100, 0, 100, win, false},
		{"acks-unsent", TCPHDR_ACK, 0, 600, 100, win, false},
	};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		c.sent(500, TCPHDR_ACK);
		c.tp->tcp_header_len = sizeof(tcphdr);
		c.tp->snd_wnd = k.snd_wnd;
		tcp_fast_path_on(c.tp);
		const u32 base = c.tp->rcv_nxt, una = c.tp->snd_una;
		const long hits0 = ext(TCPEXT_MIB_TCPHPHITS), acks0 = ext(TCPEXT_MIB_TCPHPACKS);
		deliver(c, segment({}, k.flags, base + (u32)k.seq_off, una + (u32)k.ack_off, k.data));
		const long hits = ext(TCPEXT_MIB_TCPHPHITS) - hits0, acks = ext(TCPEXT_MIB_TCPHPACKS) - acks0;
		EXPECT_EQ(k.data ? hits : acks, k.hit ? 1 : 0) << k.name;
		EXPECT_EQ(c.tp->snd_una, k.ack_off <= 500 ? una + (u32)k.ack_off : una) << k.name;
		u32 want = base;
		if (k.seq_off == 0 && k.data && k.ack_off <= 500)
			want = base + k.data + !!(k.flags & TCPHDR_FIN);
		EXPECT_EQ(c.tp->rcv_nxt, want) << k.name;
	}
}

TEST(TcpFastPath, OffWhileAHoleIsOpenOnAgainOnceFilled)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->tcp_header_len = sizeof(tcphdr);
	tcp_fast_path_on(c.tp);
	const u32 base = c.tp->rcv_nxt;
	deliver(c, segment({}, TCPHDR_ACK, base + 100, c.tp->snd_nxt, 100));
	EXPECT_EQ(c.tp->pred_flags, 0u);
	// In order but a hole is behind it: the slow path must move the
	// queued data.
	const long hits0 = ext(TCPEXT_MIB_TCPHPHITS);
	deliver(c, segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 100));
	EXPECT_EQ(ext(TCPEXT_MIB_TCPHPHITS), hits0);
	EXPECT_EQ(c.tp->rcv_nxt, base + 200);
	EXPECT_NE(c.tp->pred_flags, 0u);
	deliver(c, segment({}, TCPHDR_ACK, base + 200, c.tp->snd_nxt, 100));
	EXPECT_EQ(ext(TCPEXT_MIB_TCPHPHITS), hits0 + 1);
	EXPECT_EQ(c.tp->rcv_nxt, base + 300);
	EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 3u);
}

// The receiver's RTT comes from the echo of every full-sized segment,
// whichever path takes it: here one out of order, off the fast path.
TEST(TcpReceive, SlowPathSegmentMeasuresTheReceiverRtt)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->rx_opt.tstamp_ok = 1;
	c.tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	c.tp->rx_opt.ts_recent = 5000;
	c.tp->rx_opt.ts_recent_stamp = (long)get_seconds();
	const u32 echo = (u32)jiffies - 30;
	const std::vector<u8> opts = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP, 0, 0, 0x13, 0x89,
				      (u8)(echo >> 24), (u8)(echo >> 16), (u8)(echo >> 8), (u8)echo};
	// Shorter than the peer's segment size: it may have waited to be sent.
	deliver(c, segment(opts, TCPHDR_ACK, c.tp->rcv_nxt + 3000, c.tp->snd_nxt, 500));
	EXPECT_EQ(c.tp->rcv_rtt_est.rtt, 0u);
	deliver(c, segment(opts, TCPHDR_ACK, c.tp->rcv_nxt + 1000, c.tp->snd_nxt, 600));
	EXPECT_EQ(skb_queue_len(&c.tp->out_of_order_queue), 2u);
	EXPECT_EQ(c.tp->rcv_rtt_est.rtt, 30u << 3);
}

// The first guess at the peer's segment size: the smallest of our MSSes,
// 536 and half the window, but never below 88.
TEST(TcpReceive, FirstPeerMssGuess)
{
	const struct {
		u16 advmss;
		u32 mss_cache, rcv_wnd;
		u16 want;
	} rows[] = {
		{1460, 1460, 65535, 536}, {400, 1460, 65535, 400}, {1460, 300, 65535, 300},
		{1460, 1460, 600, 300},	  {1460, 1460, 100, 88},
	};
	for (const auto &r : rows) {
		Conn c(TCP_ESTABLISHED);
		c.tp->advmss = r.advmss;
		c.tp->mss_cache = r.mss_cache;
		c.tp->rcv_wnd = r.rcv_wnd;
		tcp_initialize_rcv_mss(c.sk);
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.rcv_mss, r.want) << r.advmss << " " << r.mss_cache << " " << r.rcv_wnd;
	}
}

TEST(TcpFastPath, Timestamps)
{
	const u8 ts_opt[] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};
	auto ts = [&](u32 val, bool aligned) {
		std::vector<u8> o;
		if (aligned)
			o.assign(ts_opt, ts_opt + 4);
		else
			o = {TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP};
		for (int i = 3; i >= 0; i--)
			o.push_back((u8)(val >> (8 * i)));
		for (int i = 0; i < 4; i++)
			o.push_back(0);
		if (!aligned)
			o.insert(o.end(), {TCPOPT_NOP, TCPOPT_NOP});
		return o;
	};
	struct {
		const char *name;
		u32 tsval; // ts_recent is 5000
		bool aligned;
		bool hit;
	} cases[] = {
		{"newer", 5001, true, true},
		{"same", 5000, true, true},
		{"older-goes-to-paws", 4990, true, false},
		{"not-aligned", 5001, false, false},
	};
	for (const auto &k : cases) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.tstamp_ok = 1;
		c.tp->rx_opt.ts_recent = 5000;
		c.tp->rx_opt.ts_recent_stamp = 1000;
		c.tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		tcp_fast_path_on(c.tp);
		const u32 base = c.tp->rcv_nxt;
		const long hits0 = ext(TCPEXT_MIB_TCPHPHITS);
		deliver(c, segment(ts(k.tsval, k.aligned), TCPHDR_ACK, base, c.tp->snd_nxt, 100));
		EXPECT_EQ(ext(TCPEXT_MIB_TCPHPHITS) - hits0, k.hit ? 1 : 0) << k.name;
		if (k.hit) {
			EXPECT_EQ(c.tp->rcv_nxt, base + 100) << k.name;
			EXPECT_EQ(c.tp->rx_opt.ts_recent, k.tsval) << k.name;
		}
	}
	// A predicted pure ACK keeps its stamp for echoing only while nothing
	// received waits for our ACK (rcv_nxt at the last window advertised).
	for (bool owed : {false, true}) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.tstamp_ok = 1;
		c.tp->rx_opt.ts_recent = 5000;
		c.tp->rx_opt.ts_recent_stamp = 1000;
		c.tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		if (owed)
			c.tp->rcv_wup = c.tp->rcv_nxt - 100;
		tcp_fast_path_on(c.tp);
		deliver(c, segment(ts(5007, true), TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt));
		EXPECT_EQ(c.tp->rx_opt.ts_recent, owed ? 5000u : 5007u) << owed;
	}
}

// A reader waiting in its own context takes the bytes without a queue.
TEST(TcpFastPath, StraightToTheWaitingReader)
{
	Conn c(TCP_ESTABLISHED);
	c.tp->tcp_header_len = sizeof(tcphdr);
	tcp_fast_path_on(c.tp);
	std::vector<u8> buf(150, 0xee);
	iovec iov = {buf.data(), buf.size()};
	c.tp->ucopy.task = current;
	c.tp->ucopy.iov = &iov;
	c.tp->ucopy.len = 150;
	c.sk->sk_lock.owned = 1;
	const u32 base = c.tp->rcv_nxt;
	const long user0 = ext(TCPEXT_MIB_TCPHPHITSTOUSER);
	sk_buff *skb = segment({}, TCPHDR_ACK, base, c.tp->snd_nxt, 100);
	memset(skb->data + 20, 0x5a, 100);
	deliver(c, skb);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPHPHITSTOUSER), user0 + 1);
	EXPECT_EQ(c.tp->copied_seq, base + 100);
	EXPECT_EQ(c.tp->ucopy.len, 50);
	EXPECT_TRUE(skb_queue_empty(&c.sk->sk_receive_queue));
	EXPECT_EQ(buf[0], 0x5a);
	EXPECT_EQ(buf[99], 0x5a);
	EXPECT_EQ(buf[100], 0xee);
	// More than the reader still wants: queued, part of it handed over
	// by the slow path's queueing.
	skb = segment({}, TCPHDR_ACK, base + 100, c.tp->snd_nxt, 100);
	memset(skb->data + 20, 0x33, 100);
	deliver(c, skb);
	EXPECT_EQ(ext(TCPEXT_MIB_TCPHPHITSTOUSER), user0 + 1);
	EXPECT_EQ(c.tp->rcv_nxt, base + 200);
	EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 1u);
	// Another task is not the reader.
	c.tp->ucopy.task = (task_struct *)&buf;
	c.tp->ucopy.len = 1000;
	c.tp->copied_seq = c.tp->rcv_nxt;
	deliver(c, segment({}, TCPHDR_ACK, base + 200, c.tp->snd_nxt, 100));
	EXPECT_EQ(ext(TCPEXT_MIB_TCPHPHITSTOUSER), user0 + 1);
	EXPECT_EQ(skb_queue_len(&c.sk->sk_receive_queue), 2u);
	c.sk->sk_lock.owned = 0;
}

// An MTU probe of 2000 bytes (MTU 2040) in flight at the head of the queue.
struct ProbeConn : Conn {
	ProbeConn() : Conn(TCP_ESTABLISHED)
	{
		tp->snd_wnd = 20000;
		tp->tcp_header_len = sizeof(tcphdr);
		tp->snd_cwnd = 12;
		sent(2000, TCPHDR_ACK);
		for (int i = 0; i < 6; i++)
			sent(1000, TCPHDR_ACK);
		inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.search_low = 1040;
		icsk->icsk_mtup.search_high = 9000;
		icsk->icsk_mtup.probe_size = 2040;
		tp->mtu_probe.probe_seq_start = tp->snd_una;
		tp->mtu_probe.probe_seq_end = tp->snd_una + 2000;
	}
};

TEST(TcpMtuProbe, AcknowledgedProbeRaisesTheFloor)
{
	ProbeConn c;
	inet_connection_sock *icsk = inet_csk(c.sk);
	// Part of the probe only: still in flight.
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una + 1000));
	EXPECT_EQ(icsk->icsk_mtup.probe_size, 2040);
	const u32 cwnd = c.tp->snd_cwnd;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_una + 1000));
	EXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
	EXPECT_EQ(icsk->icsk_mtup.search_low, 2040);
	EXPECT_EQ(icsk->icsk_mtup.search_high, 9000);
	// The window keeps its bytes: about half as many packets twice as big.
	EXPECT_LE(c.tp->snd_cwnd, cwnd * 1040 / 2040 + 1);
	EXPECT_GE(c.tp->snd_cwnd, 1u);
	// The threshold is the sender's; the receive window's ceiling (and with
	// it the user's window clamp) is not touched.
	EXPECT_EQ(c.tp->rcv_ssthresh, 10000u);
	EXPECT_EQ(c.tp->snd_ssthresh, 0x7fffffffu);
}

TEST(TcpMtuProbe, LostProbeLowersTheCeilingWithoutReduction)
{
	ProbeConn c;
	inet_connection_sock *icsk = inet_csk(c.sk);
	const u32 una = c.tp->snd_una, ssthresh = c.tp->snd_ssthresh;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
	c.tp->sacked_out = 0;
	inet_csk(c.sk)->icsk_ca_state = TCP_CA_Open;
	for (int i = 0; i < 2; i++)
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
	EXPECT_EQ(icsk->icsk_mtup.probe_size, 2040);
	const u32 cwnd = c.tp->snd_cwnd;
	deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, una));
	EXPECT_EQ(icsk->icsk_mtup.probe_size, 0);
	EXPECT_EQ(icsk->icsk_mtup.search_high, 2039);
	EXPECT_EQ(icsk->icsk_mtup.search_low, 1040);
	EXPECT_NE(icsk->icsk_ca_state, TCP_CA_Recovery);
	EXPECT_EQ(c.tp->snd_ssthresh, ssthresh);
	EXPECT_EQ(c.tp->snd_cwnd, cwnd + 1);
	// The probe no longer fits the MSS: it is marked lost for resending.
	EXPECT_TRUE(TCP_SKB_CB(skb_peek(&c.sk->sk_write_queue))->sacked & TCPCB_LOST);
}

// What a connection saves in its host route when it ends, row by row:
// the RTT and its variance folded in, the windows by the state it ended
// in, reordering above the default.
TEST(TcpMetrics, UpdateSavesThePathIntoTheHostRoute)
{
	enum { RTT, RTTVAR, SSTHRESH, CWND, REORDERING };
	const int rtax[] = {RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND, RTAX_REORDERING};
	const struct {
		const char *name;
		bool host, nosave;
		u32 lock; // RTAX_LOCK bits
		u32 before[5];
		u32 srtt, mdev, cwnd, ssthresh, reordering, backoff;
		u8 ca_state;
		u32 after[5];
	} rows[] = {
		{"first save in slow start", true, false, 0, {0, 0, 0, 0, 0}, 800, 200, 20, TCP_INFINITE_SSTHRESH, 3, 0,
		 TCP_CA_Open, {800, 400, 0, 20, 0}},
		{"slow start raises a set ssthresh", true, false, 0, {800, 400, 6, 30, 0}, 800, 200, 20, TCP_INFINITE_SSTHRESH,
		 3, 0, TCP_CA_Open, {800, 350, 10, 30, 0}},
		{"longer rtt taken whole", true, false, 0, {800, 100, 0, 0, 0}, 1600, 100, 20, 10, 3, 0, TCP_CA_Open,
		 {1600, 400, 10, 10, 0}},
		{"shorter rtt moves an eighth", true, false, 0, {1600, 100, 0, 0, 0}, 800, 100, 20, 10, 3, 0, TCP_CA_Open,
		 {1500, 400, 10, 10, 0}},
		{"below ssthresh", true, false, 0, {800, 400, 12, 20, 0}, 800, 200, 8, 16, 3, 0, TCP_CA_Recovery,
		 {800, 350, 16, 18, 0}},
		{"reordering above the default", true, false, 0, {0, 0, 0, 0, 0}, 800, 200, 20, 10, 9, 0, TCP_CA_Open,
		 {800, 400, 10, 10, 9}},
		{"locked metrics stay", true, false, (1u << RTAX_RTT) | (1u << RTAX_CWND), {500, 0, 0, 7, 0}, 800, 200, 20,
		 10, 3, 0, TCP_CA_Open, {500, 200, 10, 7, 0}},
		{"backed off clears the rtt", true, false, 0, {800, 400, 5, 6, 0}, 800, 200, 20, 10, 3, 2, TCP_CA_Loss,
		 {0, 400, 5, 6, 0}},
		{"not a host route", false, false, 0, {0, 0, 0, 0, 0}, 800, 200, 20, 10, 9, 0, TCP_CA_Open, {0, 0, 0, 0, 0}},
		{"nometrics_save", true, true, 0, {0, 0, 0, 0, 0}, 800, 200, 20, 10, 9, 0, TCP_CA_Open, {0, 0, 0, 0, 0}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		Conn c(TCP_CLOSE);
		dst_entry dst{};
		dst.flags = r.host ? DST_HOST : 0;
		dst.metrics[RTAX_LOCK - 1] = r.lock;
		for (int i = 0; i < 5; i++)
			dst.metrics[rtax[i] - 1] = r.before[i];
		// The path worked: its neighbour is confirmed, host route or not.
		alignas(64) static unsigned char neigh_mem[sizeof(neighbour)];
		memset(neigh_mem, 0, sizeof(neigh_mem));
		neighbour *n = (neighbour *)neigh_mem;
		n->confirmed = jiffies - 1;
		dst.neighbour = n;
		c.sk->sk_dst_cache = &dst;
		c.tp->srtt = r.srtt;
		c.tp->mdev = r.mdev;
		c.tp->snd_cwnd = r.cwnd;
		c.tp->snd_ssthresh = r.ssthresh;
		c.tp->reordering = (u8)r.reordering;
		inet_csk(c.sk)->icsk_backoff = (u8)r.backoff;
		inet_csk(c.sk)->icsk_ca_state = r.ca_state;
		sysctl_tcp_nometrics_save = r.nosave;
		tcp_update_metrics(c.sk);
		sysctl_tcp_nometrics_save = 0;
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(dst.metrics[rtax[i] - 1], r.after[i]) << "metric " << rtax[i];
		EXPECT_EQ(n->confirmed == jiffies, !r.nosave);
		c.sk->sk_dst_cache = nullptr;
	}
}

// What a new connection takes from its route when it is established: the
// RTT estimate and the time-out from it, unless a sample without
// timestamps may be a retransmission's; the first window by MSS or by the
// route.
TEST(TcpMetrics, InitTakesTheRouteMetrics)
{
	const struct {
		const char *name;
		bool route, tstamp;
		u32 lock;
		u32 rtt, rttvar, ssthresh, reordering, initcwnd, cwnd_metric;
		u32 srtt, mdev, mss;
		u32 want_srtt, want_rto, want_cwnd, want_ssthresh, want_reordering;
	} rows[] = {
		{"no route, small mss", false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 536, 0, TCP_TIMEOUT_INIT, 4,
		 TCP_INFINITE_SSTHRESH, 3},
		{"no route, 1460", false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1460, 0, TCP_TIMEOUT_INIT, 3,
		 TCP_INFINITE_SSTHRESH, 3},
		{"no route, 1096", false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1096, 0, TCP_TIMEOUT_INIT, 3,
		 TCP_INFINITE_SSTHRESH, 3},
		{"no route, jumbo", false, false, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9000, 0, TCP_TIMEOUT_INIT, 2,
		 TCP_INFINITE_SSTHRESH, 3},
		{"route window metrics", true, false, 0, 0, 0, 7, 9, 10, 0, 0, 0, 1460, 0, TCP_TIMEOUT_INIT, 10, 7, 9},
		{"locked cwnd clamps", true, false, 1u << RTAX_CWND, 0, 0, 7, 0, 0, 2, 0, 0, 1460, 0, TCP_TIMEOUT_INIT, 2, 2,
		 3},
		{"long rtt taken", true, false, 0, 40000, 8000, 0, 0, 0, 0, 0, 0, 1460, 40000, 13000, 3,
		 TCP_INFINITE_SSTHRESH, 3},
		{"short rtt without a sample", true, false, 0, 800, 400, 0, 0, 0, 0, 0, 0, 1460, 0, TCP_TIMEOUT_INIT, 3,
		 TCP_INFINITE_SSTHRESH, 3},
		{"short rtt with timestamps", true, true, 0, 800, 400, 0, 0, 0, 0, 80, 40, 1460, 800, 500, 3,
		 TCP_INFINITE_SSTHRESH, 3},
		{"short rtt without timestamps resets", true, false, 0, 800, 400, 0, 0, 0, 0, 80, 40, 1460, 0,
		 TCP_TIMEOUT_INIT, 3, TCP_INFINITE_SSTHRESH, 3},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		Conn c(TCP_SYN_SENT);
		dst_entry dst{};
		dst.flags = DST_HOST;
		dst.metrics[RTAX_LOCK - 1] = r.lock;
		dst.metrics[RTAX_RTT - 1] = r.rtt;
		dst.metrics[RTAX_RTTVAR - 1] = r.rttvar;
		dst.metrics[RTAX_SSTHRESH - 1] = r.ssthresh;
		dst.metrics[RTAX_REORDERING - 1] = r.reordering;
		dst.metrics[RTAX_INITCWND - 1] = r.initcwnd;
		dst.metrics[RTAX_CWND - 1] = r.cwnd_metric;
		if (r.route)
			c.sk->sk_dst_cache = &dst;
		c.tp->rx_opt.saw_tstamp = r.tstamp;
		c.tp->srtt = r.srtt;
		c.tp->mdev = c.tp->mdev_max = c.tp->rttvar = r.mdev;
		c.tp->mss_cache = r.mss;
		if (r.srtt)
			inet_csk(c.sk)->icsk_rto = (r.srtt >> 3) + r.mdev;
		tcp_init_metrics(c.sk);
		EXPECT_EQ(c.tp->srtt, r.want_srtt);
		EXPECT_EQ(inet_csk(c.sk)->icsk_rto, r.want_rto);
		EXPECT_EQ(c.tp->snd_cwnd, r.want_cwnd);
		EXPECT_EQ(c.tp->snd_ssthresh, r.want_ssthresh);
		EXPECT_EQ(c.tp->reordering, r.want_reordering);
		c.sk->sk_dst_cache = nullptr;
	}
}

// A later connection to the same host starts from what the last one
// learnt.
TEST(TcpMetrics, SavedMetricsSeedTheNextConnection)
{
	dst_entry dst{};
	dst.flags = DST_HOST;
	{
		Conn c(TCP_CLOSE);
		c.sk->sk_dst_cache = &dst;
		c.tp->srtt = 8 * 4000; // 4 s
		c.tp->mdev = 4 * 500;
		c.tp->snd_cwnd = 30;
		c.tp->snd_ssthresh = 20;
		tcp_update_metrics(c.sk);
		c.sk->sk_dst_cache = nullptr;
	}
	Conn n(TCP_SYN_SENT);
	n.sk->sk_dst_cache = &dst;
	n.tp->mss_cache = 1460;
	tcp_init_metrics(n.sk);
	EXPECT_EQ(n.tp->srtt, 8u * 4000);
	EXPECT_EQ(n.tp->snd_ssthresh, 20u);
	EXPECT_GE(inet_csk(n.sk)->icsk_rto, 4000u + 2000u);
	n.sk->sk_dst_cache = nullptr;
}

// What each in-order data segment teaches the receiver: the peer's segment
// size (a merged buffer counts its segments; short ones are pushes, two
// equal ones a smaller size), the RTT without timestamps, the quick ACKs
// owed, and how far the window may grow for a buffer of that overhead.
TEST(TcpReceive, DataSegmentsTeachTheReceiver)
{
	struct seg {
		unsigned len;
		u8 flags;
		u16 gso_size;
	};
	const u8 PSH = TCPHDR_ACK | TCPHDR_PSH;
	const struct {
		const char *what;
		std::vector<seg> segs;
		u16 rcv_mss;
		u8 pushed;
	} mss_cases[] = {
		{"full segment", {{1448, TCPHDR_ACK, 0}}, 1448, 0},
		{"merged buffer", {{2896, TCPHDR_ACK, 1448}}, 1448, 0},
		{"short push", {{1448, TCPHDR_ACK, 0}, {300, PSH, 0}}, 1448, ICSK_ACK_PUSHED},
		{"two short pushes", {{1448, TCPHDR_ACK, 0}, {300, PSH, 0}, {300, PSH, 0}}, 1448,
		 ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2},
		{"two equal short", {{1448, TCPHDR_ACK, 0}, {1000, TCPHDR_ACK, 0}, {1000, TCPHDR_ACK, 0}}, 1000,
		 ICSK_ACK_PUSHED},
	};
	for (const auto &k : mss_cases) {
		Conn c(TCP_ESTABLISHED);
		c.tp->rcv_wnd = 20000;
		c.tp->tcp_header_len = sizeof(tcphdr);
		for (const seg &g : k.segs) {
			sk_buff *skb = segment({}, g.flags, c.tp->rcv_nxt, c.tp->snd_nxt, g.len);
			skb_shinfo(skb)->gso_size = g.gso_size;
			deliver(c, skb);
		}
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.rcv_mss, k.rcv_mss) << k.what;
		EXPECT_EQ(inet_csk(c.sk)->icsk_ack.pending & (ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2), k.pushed) << k.what;
	}

	{
		// A window of data takes 25 ticks: that is the RTT; a slower
		// window later does not raise it.
		Conn c(TCP_ESTABLISHED);
		c.tp->rcv_wnd = 1000;
		auto data = [&](unsigned len) {
			deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt, len));
			c.tp->rcv_wup = c.tp->rcv_nxt; // as the ACK would
		};
		data(100);
		jiffies = jiffies + 25;
		data(500);
		EXPECT_EQ(c.tp->rcv_rtt_est.rtt, 0u) << "a window not yet through";
		data(500);
		EXPECT_EQ(c.tp->rcv_rtt_est.rtt, 25u << 3);
		jiffies = jiffies + 300;
		data(1000);
		EXPECT_EQ(c.tp->rcv_rtt_est.rtt, 25u << 3);
	}

	// Quick ACKs for half the window's segments: 10000 / (2 x 536).
	for (bool first : {true, false}) {
		Conn c(TCP_ESTABLISHED);
		inet_connection_sock *icsk = inet_csk(c.sk);
		if (!first) {
			icsk->icsk_ack.ato = TCP_ATO_MIN;
			icsk->icsk_ack.lrcvtime = tcp_time_stamp - icsk->icsk_rto - 1;
		}
		deliver(c, segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt, 100));
		EXPECT_EQ(icsk->icsk_ack.quick, 9) << (first ? "first data" : "after a long gap");
	}

	// Window growth by 2 x advmss for a compact buffer, 2 x rcv_mss for
	// one whose overhead still fits the largest buffer at this window,
	// none for one that would not; growth asks for a quick ACK.
	const struct {
		const char *what;
		unsigned len, truesize;
		u32 incr;
	} grow_cases[] = {
		{"compact", 1000, 1200, 2000},
		{"some overhead", 200, 4000, 2 * 536},
		{"bloated", 128, 65536, 0},
	};
	for (const auto &k : grow_cases) {
		Conn c(TCP_ESTABLISHED);
		inet_connection_sock *icsk = inet_csk(c.sk);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
		icsk->icsk_ack.lrcvtime = tcp_time_stamp;
		icsk->icsk_ack.pingpong = 1;
		const u32 ssthresh = c.tp->rcv_ssthresh;
		sk_buff *skb = segment({}, TCPHDR_ACK, c.tp->rcv_nxt, c.tp->snd_nxt, k.len);
		skb->truesize = k.truesize;
		deliver(c, skb);
		EXPECT_EQ(c.tp->rcv_ssthresh, ssthresh + k.incr) << k.what;
		EXPECT_EQ(icsk->icsk_ack.quick, k.incr ? 1 : 0) << k.what;
	}
}
} // namespace

namespace {

// The window arithmetic of loss recovery: rate halving, the reordering
// metric and its cap, the pending D-SACK block, and the initial window.
TEST(TcpRecovery, WindowHelpers)
{
	{
		// One packet off the window for every two ACKs that make
		// progress; a duplicate ACK of a SACK connection changes nothing.
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = 1;
		c.tp->snd_cwnd = 20;
		c.tp->snd_ssthresh = 10;
		c.tp->packets_out = 30;
		for (int i = 0; i < 4; i++)
			tcp_cwnd_down(c.sk, FLAG_DATA_ACKED);
		EXPECT_EQ(c.tp->snd_cwnd, 18u);
		tcp_cwnd_down(c.sk, 0);
		tcp_cwnd_down(c.sk, 0);
		EXPECT_EQ(c.tp->snd_cwnd, 18u);
		// Never above what is in flight plus one.
		c.tp->packets_out = 5;
		tcp_cwnd_down(c.sk, FLAG_DATA_ACKED);
		EXPECT_EQ(c.tp->snd_cwnd, 6u);
	}
	{
		// Reordering of 200 packets is recorded as 127 and turns FACK off;
		// a smaller metric leaves it.
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = 1 | 2;
		const long fack0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TCPFACKREORDER]);
		tcp_update_reordering(c.sk, 200, 0);
		EXPECT_EQ(c.tp->reordering, 127u);
		EXPECT_FALSE(tcp_is_fack(c.tp));
		EXPECT_EQ((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TCPFACKREORDER]) - fack0, 1);
		tcp_update_reordering(c.sk, 50, 0);
		EXPECT_EQ(c.tp->reordering, 127u);
	}
	{
		// A D-SACK is set once, then widened by ranges that overlap or
		// touch it; one apart leaves it.
		Conn c(TCP_ESTABLISHED);
		c.tp->rx_opt.sack_ok = 1;
		tcp_dsack_extend(c.sk, 900, 950);
		EXPECT_TRUE(c.tp->rx_opt.dsack);
		tcp_dsack_extend(c.sk, 950, 990);
		tcp_dsack_extend(c.sk, 880, 900);
		tcp_dsack_extend(c.sk, 991, 995);
		EXPECT_EQ(c.tp->duplicate_sack[0].start_seq, 880u);
		EXPECT_EQ(c.tp->duplicate_sack[0].end_seq, 990u);
		Conn plain(TCP_ESTABLISHED);
		tcp_dsack_extend(plain.sk, 900, 950);
		EXPECT_FALSE(plain.tp->rx_opt.dsack) << "no D-SACK without SACK";
	}
	{
		const struct {
			u32 mss, clamp, cwnd;
		} rows[] = {{536, ~0u, 4}, {1095, ~0u, 4}, {1096, ~0u, 3}, {1460, ~0u, 3}, {1461, ~0u, 2}, {9000, ~0u, 2},
			    {536, 2, 2}};
		for (const auto &r : rows) {
			Conn c(TCP_ESTABLISHED);
			c.tp->mss_cache = r.mss;
			c.tp->snd_cwnd_clamp = r.clamp;
			EXPECT_EQ(tcp_init_cwnd(c.tp, nullptr), r.cwnd) << r.mss;
		}
	}
}

} // namespace
