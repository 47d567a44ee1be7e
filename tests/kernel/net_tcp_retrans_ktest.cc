// Resending queued data: what stops a resend before anything goes out, and
// small sent segments taken along in the one resent.
#include "net/inet_connection_sock.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/ratelimit.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

alignas(64) unsigned char sock_mem[sizeof(tcp_sock)];
proto no_account{};

int rebuild_calls, rebuild_result;
int rebuild(struct sock *)
{
	rebuild_calls++;
	return rebuild_result;
}
const inet_connection_sock_af_ops fake_af = {.rebuild_header = rebuild};

constexpr u32 kUna = 7000, kSeg = 100;

struct sock *fresh_sock()
{
	memset(sock_mem, 0, sizeof(sock_mem));
	struct sock *sk = (struct sock *)sock_mem;
	tcp_sock *tp = tcp_sk(sk);
	sk->sk_prot = &no_account;
	skb_queue_head_init(&sk->sk_write_queue);
	inet_csk(sk)->icsk_af_ops = &fake_af;
	tp->mss_cache = 1448;
	tp->reordering = 3;
	tp->snd_una = kUna;
	tp->snd_wnd = 65535;
	tp->snd_cwnd = 10;
	return sk;
}

// One sent segment of kSeg bytes, byte i of the stream being (u8)i.
sk_buff *queue_segment(struct sock *sk, u32 seq, u8 flags, u8 sacked)
{
	sk_buff *skb = alloc_skb(MAX_TCP_HEADER + 2048, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	u8 *p = (u8 *)skb_put(skb, kSeg);
	for (u32 i = 0; i < kSeg; i++)
		p[i] = (u8)(seq - kUna + i);
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + kSeg + ((flags & (TCPHDR_FIN | TCPHDR_SYN)) ? 1 : 0);
	TCP_SKB_CB(skb)->flags = (u8)(TCPHDR_ACK | flags);
	TCP_SKB_CB(skb)->sacked = sacked;
	skb_shinfo(skb)->gso_segs = 1;
	skb_queue_tail(&sk->sk_write_queue, skb);
	tcp_sk(sk)->packets_out++;
	if (sacked & TCPCB_SACKED_ACKED)
		tcp_sk(sk)->sacked_out++;
	return skb;
}

} // namespace

// Too much send memory in use or no route: the resend is refused as the
// caller expects, before the route or the segment is touched.
KTEST(net_tcp_retransmit_refusals)
{
	static const struct {
		const char *what;
		int wmem_alloc, wmem_queued, sndbuf, rebuild;
		int err, rebuilds;
	} rows[] = {
		{"over-a-quarter-spare", 5001, 4000, 100000, 0, -EAGAIN, 0},
		{"over-the-send-buffer", 4500, 4000, 4400, 0, -EAGAIN, 0},
		{"no-route", 5000, 4000, 100000, -ENETUNREACH, -EHOSTUNREACH, 1},
	};
	for (const auto &r : rows) {
		struct sock *sk = fresh_sock();
		sk_buff *skb = queue_segment(sk, kUna, 0, TCPCB_LOST);
		KEXPECT(skb != nullptr);
		if (!skb)
			break;
		atomic_set(&sk->sk_wmem_alloc, r.wmem_alloc);
		sk->sk_wmem_queued = r.wmem_queued;
		sk->sk_sndbuf = r.sndbuf;
		inet_csk(sk)->icsk_mtup.probe_size = 1500;
		rebuild_calls = 0;
		rebuild_result = r.rebuild;
		const int err = tcp_retransmit_skb(sk, skb);
		if (err != r.err || rebuild_calls != r.rebuilds)
			printk(KERN_ERR "ktest: %s: err %d rebuilds %d\n", r.what, err, rebuild_calls);
		KEXPECT(err == r.err && rebuild_calls == r.rebuilds);
		// Nothing was counted as resent; the segment stays marked lost.
		KEXPECT(tcp_sk(sk)->retrans_out == 0 && TCP_SKB_CB(skb)->sacked == TCPCB_LOST);
		KEXPECT(inet_csk(sk)->icsk_mtup.probe_size == 0);
		skb_queue_purge(&sk->sk_write_queue);
	}
}

// Three sent segments of kSeg bytes; the first is resent with room for
// `space` bytes. The merged buffer holds the bytes in order, ends where the
// last one taken ended, and the counters lose the segments taken.
KTEST(net_tcp_retrans_collapse)
{
	static const struct {
		const char *what;
		int collapse, space;
		u8 first_flags, second_sacked;
		bool third_unsent, third_beyond_window;
		int merged; // segments in the first buffer afterwards
	} rows[] = {
		{"three-into-one", 1, 1448, 0, 0, false, false, 3},
		{"switched-off", 0, 1448, 0, 0, false, false, 1},
		{"room-for-two", 1, 250, 0, 0, false, false, 2},
		{"sacked-second", 1, 1448, 0, TCPCB_SACKED_ACKED, false, false, 1},
		{"third-unsent", 1, 1448, 0, 0, true, false, 2},
		{"third-beyond-window", 1, 1448, 0, 0, false, true, 2},
		{"syn-alone", 1, 1448, TCPHDR_SYN, 0, false, false, 1},
	};
	const int saved = sysctl_tcp_retrans_collapse;
	for (const auto &r : rows) {
		struct sock *sk = fresh_sock();
		tcp_sock *tp = tcp_sk(sk);
		sk_buff *first = queue_segment(sk, kUna, r.first_flags, TCPCB_LOST);
		const u32 second_seq = TCP_SKB_CB(first)->end_seq;
		sk_buff *second = queue_segment(sk, second_seq, 0, r.second_sacked);
		sk_buff *third = queue_segment(sk, second_seq + kSeg, TCPHDR_FIN, 0);
		KEXPECT(first && second && third);
		if (!first || !second || !third)
			break;
		if (r.third_unsent) {
			sk->sk_send_head = third;
			tp->packets_out--;
		}
		if (r.third_beyond_window)
			tp->snd_wnd = TCP_SKB_CB(third)->end_seq - kUna - 1;
		sysctl_tcp_retrans_collapse = r.collapse;
		const u32 packets = tp->packets_out;
		tcp_retrans_try_collapse(sk, first, r.space);
		const int queued = (int)skb_queue_len(&sk->sk_write_queue);
		if (queued != 4 - r.merged)
			printk(KERN_ERR "ktest: %s: %d buffers queued\n", r.what, queued);
		KEXPECT(queued == 4 - r.merged);
		KEXPECT((int)first->len == r.merged * (int)kSeg);
		KEXPECT(tp->packets_out == packets - (u32)(r.merged - 1));
		const u32 end = r.merged == 3 ? second_seq + 2 * kSeg + 1 : r.merged == 2 ? second_seq + kSeg : second_seq;
		KEXPECT(TCP_SKB_CB(first)->end_seq == end);
		// The FIN of the last segment taken goes with the bytes.
		KEXPECT(!!(TCP_SKB_CB(first)->flags & TCPHDR_FIN) == (r.merged == 3));
		bool same = true;
		for (u32 i = 0; i < first->len; i++)
			same &= first->data[i] == (u8)i;
		KEXPECT(same);
		skb_queue_purge(&sk->sk_write_queue);
	}
	sysctl_tcp_retrans_collapse = saved;
}

namespace {
int sent;
int swallow(sk_buff *skb, int)
{
	sent++;
	kfree_skb(skb);
	return 0;
}
void no_check(struct sock *, int, sk_buff *) {}
const inet_connection_sock_af_ops sending_af = {.queue_xmit = swallow, .send_check = no_check, .rebuild_header = rebuild};

// A sock whose sends are swallowed, with room to queue and send.
struct sock *sending_sock()
{
	struct sock *sk = fresh_sock();
	inet_csk(sk)->icsk_af_ops = &sending_af;
	inet_csk(sk)->icsk_ca_ops = &tcp_reno;
	atomic_set(&sk->sk_refcnt, 100);
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	sk->sk_sndbuf = 100000;
	sk->sk_wmem_queued = 50000;
	return sk;
}
} // namespace

// A buffer counted as two segments of an MSS that has since grown goes as
// one: the scoreboard counts one segment lost, resent and outstanding.
KTEST(net_tcp_retransmit_recounts)
{
	struct sock *sk = sending_sock();
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb = queue_segment(sk, kUna, 0, TCPCB_LOST);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	skb_shinfo(skb)->gso_segs = 2;
	skb_shinfo(skb)->gso_size = 50;
	tp->packets_out = 2;
	tp->lost_out = 2;
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	rebuild_result = 0;
	sent = 0;
	const int err = tcp_retransmit_skb(sk, skb);
	if (err || tp->packets_out != 1 || tp->lost_out != 1 || tp->retrans_out != 1)
		printk(KERN_ERR "ktest: recount: err %d packets %u lost %u retrans %u\n", err, tp->packets_out, tp->lost_out,
		       tp->retrans_out);
	KEXPECT(err == 0 && sent == 1);
	KEXPECT(tcp_skb_pcount(skb) == 1);
	KEXPECT(tp->packets_out == 1 && tp->lost_out == 1 && tp->retrans_out == 1);
	skb_queue_purge(&sk->sk_write_queue);
}

// A lost data+FIN buffer whose data the peer has acknowledged goes again
// as the bare FIN: one segment of no data at SND.UNA, counted once lost,
// resent and outstanding.
KTEST(net_tcp_retransmit_bare_fin)
{
	struct sock *sk = sending_sock();
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb = queue_segment(sk, kUna - kSeg, TCPHDR_FIN, TCPCB_LOST);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	tp->lost_out = 1;
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	rebuild_result = 0;
	sent = 0;
	const int err = tcp_retransmit_skb(sk, skb);
	if (err || skb->len || TCP_SKB_CB(skb)->seq != kUna)
		printk(KERN_ERR "ktest: bare fin: err %d, %u bytes from %u\n", err, skb->len, TCP_SKB_CB(skb)->seq);
	KEXPECT(err == 0 && sent == 1 && skb->len == 0);
	KEXPECT(TCP_SKB_CB(skb)->seq == kUna && TCP_SKB_CB(skb)->end_seq == kUna + 1 &&
		(TCP_SKB_CB(skb)->flags & TCPHDR_FIN));
	KEXPECT(tcp_skb_pcount(skb) == 1 && tp->packets_out == 1 && tp->lost_out == 1 && tp->retrans_out == 1);
	skb_queue_purge(&sk->sk_write_queue);
}

// SACK recovery with nothing new to send: the segments not SACKed below the
// highest SACK go again after the lost ones, even when no hole lay among
// the lost ones; nothing at or above the highest SACK goes, nor outside
// Recovery.
KTEST(net_tcp_forward_retransmit)
{
	static const struct {
		const char *what;
		u8 ca_state;
		u8 sacked[3];
		int highest; // index of the highest SACKed segment
		int resent;  // index of the segment resent forward, or -1
	} rows[] = {
		{"hole-above-lost", TCP_CA_Recovery, {TCPCB_LOST | TCPCB_SACKED_RETRANS, 0, TCPCB_SACKED_ACKED}, 2, 1},
		{"nothing-below-highest", TCP_CA_Recovery, {TCPCB_LOST | TCPCB_SACKED_RETRANS, TCPCB_SACKED_ACKED, 0}, 1, -1},
		{"disorder", TCP_CA_Disorder, {TCPCB_LOST | TCPCB_SACKED_RETRANS, 0, TCPCB_SACKED_ACKED}, 2, -1},
	};
	for (const auto &r : rows) {
		struct sock *sk = fresh_sock();
		tcp_sock *tp = tcp_sk(sk);
		inet_csk(sk)->icsk_af_ops = &sending_af;
		inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		inet_csk(sk)->icsk_ca_state = r.ca_state;
		atomic_set(&sk->sk_refcnt, 100);
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		sk->sk_sndbuf = 100000;
		sk->sk_wmem_queued = 50000;
		tp->rx_opt.sack_ok = 1;
		sk_buff *skb[3];
		bool ok = true;
		for (int i = 0; i < 3; i++) {
			skb[i] = queue_segment(sk, kUna + (u32)i * kSeg, 0, r.sacked[i]);
			ok &= skb[i] != nullptr;
		}
		KEXPECT(ok);
		if (!ok)
			break;
		tp->lost_out = 1;
		tp->retrans_out = 1;
		tp->snd_nxt = TCP_SKB_CB(skb[2])->end_seq;
		tp->retransmit_high = TCP_SKB_CB(skb[0])->end_seq;
		tp->highest_sack = skb[r.highest];
		rebuild_result = 0;
		sent = 0;
		tcp_xmit_retransmit_queue(sk);
		const int want = r.resent < 0 ? 0 : 1;
		if (sent != want)
			printk(KERN_ERR "ktest: %s: %d sent\n", r.what, sent);
		KEXPECT(sent == want);
		KEXPECT(tp->retrans_out == 1u + (u32)want);
		if (r.resent >= 0)
			KEXPECT(TCP_SKB_CB(skb[r.resent])->sacked & TCPCB_SACKED_RETRANS);
		skb_queue_purge(&sk->sk_write_queue);
	}
}

namespace {
// A queued buffer of len bytes wholly in page fragments, byte i of the
// stream being (u8)i; its linear part has no room at all.
sk_buff *queue_paged(struct sock *sk, u32 seq, u32 len)
{
	sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, skb_tailroom(skb));
	for (u32 done = 0; done < len;) {
		page *pg = alloc_page(GFP_KERNEL);
		if (!pg) {
			kfree_skb(skb);
			return nullptr;
		}
		const u32 n = len - done < PAGE_SIZE ? len - done : (u32)PAGE_SIZE;
		u8 *p = (u8 *)page_address(pg);
		for (u32 i = 0; i < n; i++)
			p[i] = (u8)(seq + done + i - kUna);
		skb_fill_page_desc(skb, skb_shinfo(skb)->nr_frags, pg, 0, (int)n);
		skb->len += n;
		skb->data_len += n;
		skb->truesize += n;
		done += n;
	}
	skb->ip_summed = CHECKSUM_PARTIAL;
	TCP_SKB_CB(skb)->seq = seq;
	TCP_SKB_CB(skb)->end_seq = seq + len;
	TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
	skb_queue_tail(&sk->sk_write_queue, skb);
	return skb;
}

bool holds_stream(const sk_buff *skb)
{
	u8 buf[256];
	for (u32 off = 0; off < skb->len; off += sizeof(buf)) {
		const u32 n = skb->len - off < sizeof(buf) ? skb->len - off : (u32)sizeof(buf);
		if (skb_copy_bits(skb, (int)off, buf, (int)n))
			return false;
		for (u32 i = 0; i < n; i++)
			if (buf[i] != (u8)(TCP_SKB_CB(skb)->seq + off + i - kUna))
				return false;
	}
	return true;
}
} // namespace

// An MTU probe made of the queued paged data takes the first buffer whole
// and the front of the second, which lets go of those bytes where they
// lie: nothing is allocated for it (an allocation that failed would leave
// them in the buffer behind its moved sequence).
KTEST(net_tcp_mtu_probe_trims_paged_data)
{
	struct sock *sk = fresh_sock();
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_af_ops = &sending_af;
	icsk->icsk_ca_ops = &tcp_reno;
	atomic_set(&sk->sk_refcnt, 100);
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	sk->sk_sndbuf = 1000000;
	tp->mss_cache = 1000;
	tp->tcp_header_len = sizeof(tcphdr);
	tp->rx_opt.mss_clamp = 65535;
	icsk->icsk_mtup.enabled = 1;
	icsk->icsk_mtup.search_high = 10000;
	// Nine segments out of eleven: room for the probe and nothing after.
	tp->snd_cwnd = 11;
	tp->packets_out = 9;
	tp->snd_nxt = kUna + 9000;
	sk_buff *a = queue_paged(sk, tp->snd_nxt, 1500);
	sk_buff *b = a ? queue_paged(sk, tp->snd_nxt + 1500, 6000) : nullptr;
	KEXPECT(a && b);
	if (!a || !b) {
		skb_queue_purge(&sk->sk_write_queue);
		return;
	}
	sk->sk_send_head = a;
	tp->write_seq = TCP_SKB_CB(b)->end_seq;
	const unsigned char *head = b->head;
	rebuild_result = 0;
	sent = 0;
	KEXPECT(tcp_write_xmit(sk, 1000, TCP_NAGLE_PUSH, 0, GFP_ATOMIC) == 0);
	sk_buff *probe = tcp_write_queue_head(sk);
	KEXPECT(sent == 1 && icsk->icsk_mtup.probe_size == tcp_mss_to_mtu(sk, 2000) && skb_queue_len(&sk->sk_write_queue) == 2);
	KEXPECT(probe->len == 2000 && TCP_SKB_CB(probe)->seq == kUna + 9000 && holds_stream(probe));
	KEXPECT(tcp_write_queue_next(sk, probe) == b && sk->sk_send_head == b);
	KEXPECT(TCP_SKB_CB(b)->seq == kUna + 11000 && TCP_SKB_CB(b)->end_seq == kUna + 16500 && b->len == 5500);
	if (b->head != head || skb_headlen(b))
		printk(KERN_ERR "ktest: probe: head %s, %u linear bytes\n", b->head != head ? "moved" : "kept",
		       skb_headlen(b));
	KEXPECT(b->head == head && skb_headlen(b) == 0 && skb_shinfo(b)->nr_frags == 2);
	KEXPECT(skb_shinfo(b)->frags[0].page_offset == 500 && holds_stream(b));
	skb_queue_purge(&sk->sk_write_queue);
}

// A window probe into a window that ends where the data of a data+FIN send
// head ends: the buffer goes whole and, though its segment count was not
// yet computed, counts as one segment out (so that it can be resent).
KTEST(net_tcp_window_probe_counts_the_segment)
{
	static const struct {
		const char *what;
		u32 room;
		u8 flags;
	} rows[] = {
		{"window-ends-before-the-fin", kSeg, TCPHDR_FIN},
		{"window-takes-the-fin", kSeg + 1, TCPHDR_FIN},
		{"no-fin", kSeg, 0},
	};
	for (const auto &r : rows) {
		struct sock *sk = fresh_sock();
		tcp_sock *tp = tcp_sk(sk);
		inet_csk(sk)->icsk_af_ops = &sending_af;
		inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		atomic_set(&sk->sk_refcnt, 100);
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		sk->sk_sndbuf = 100000;
		// One segment already out, so that no timer is armed.
		tp->snd_nxt = kUna + kSeg;
		sk_buff *skb = queue_segment(sk, tp->snd_nxt, r.flags, 0);
		KEXPECT(skb != nullptr);
		if (!skb)
			break;
		skb_shinfo(skb)->gso_segs = 0; // as a write leaves it
		sk->sk_send_head = skb;
		tp->write_seq = TCP_SKB_CB(skb)->end_seq;
		tp->snd_wnd = kSeg + r.room;
		sent = 0;
		const int err = tcp_write_wakeup(sk);
		if (err || tp->packets_out != 2 || tcp_skb_pcount(skb) != 1)
			printk(KERN_ERR "ktest: %s: err %d packets %u segments %u\n", r.what, err, tp->packets_out,
			       tcp_skb_pcount(skb));
		KEXPECT(err == 0 && sent == 1 && skb_queue_len(&sk->sk_write_queue) == 1);
		KEXPECT(tp->packets_out == 2 && tcp_skb_pcount(skb) == 1 && !sk->sk_send_head);
		KEXPECT(tp->snd_nxt == TCP_SKB_CB(skb)->end_seq && (TCP_SKB_CB(skb)->flags & TCPHDR_PSH));
		skb_queue_purge(&sk->sk_write_queue);
	}
}

extern ratelimit_state net_ratelimit_state;

// Resending a buffer whose retransmission is still counted in flight is a
// slip in the books: reported through the network's message limit, and
// counted only once.
KTEST(net_tcp_resend_in_flight_reported_within_the_limit)
{
	struct sock *sk = sending_sock();
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb = queue_segment(sk, kUna, 0, TCPCB_LOST | TCPCB_RETRANS);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	tp->lost_out = tp->retrans_out = 1;
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	// A fresh window of the limit, which cannot run out within the test.
	unsigned long flags;
	spin_lock_irqsave(&net_ratelimit_state.lock, flags);
	net_ratelimit_state.begin = 0;
	net_ratelimit_state.printed = net_ratelimit_state.missed = 0;
	spin_unlock_irqrestore(&net_ratelimit_state.lock, flags);
	sent = 0;
	for (int i = 0; i < 3; i++)
		KEXPECT(tcp_retransmit_skb(sk, skb) == 0);
	spin_lock_irqsave(&net_ratelimit_state.lock, flags);
	const int asked = net_ratelimit_state.printed + net_ratelimit_state.missed;
	spin_unlock_irqrestore(&net_ratelimit_state.lock, flags);
	if (asked != 3)
		printk(KERN_ERR "ktest: resend in flight: limit consulted %d times\n", asked);
	KEXPECT(sent == 3 && asked == 3);
	KEXPECT(tp->retrans_out == 1 && tp->total_retrans == 3);
	skb_queue_purge(&sk->sk_write_queue);
}

// Window probes back off from the RTO up to TCP_RTO_MAX, whatever count of
// doublings a long retry limit let the retransmissions reach before: a
// count past the word's bits is no shorter a wait.
KTEST(net_tcp_probe_backoff_saturates)
{
	static const struct {
		u8 backoff;
		unsigned long when;
	} rows[] = {{5, 200u << 6}, {40, TCP_RTO_MAX}, {61, TCP_RTO_MAX}, {64, TCP_RTO_MAX}, {255, TCP_RTO_MAX}};
	for (const auto &r : rows) {
		struct sock *sk = fresh_sock();
		tcp_sock *tp = tcp_sk(sk);
		inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_af_ops = &sending_af;
		icsk->icsk_ca_ops = &tcp_reno;
		atomic_set(&sk->sk_refcnt, 100);
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		spin_lock_init(&sk->sk_lock.slock);
		sk->sk_state = TCP_ESTABLISHED;
		tcp_init_xmit_timers(sk);
		// Data waits for a window the peer keeps shut.
		sk_buff *skb = queue_segment(sk, kUna, 0, 0);
		KEXPECT(skb != nullptr);
		if (!skb)
			break;
		sk->sk_send_head = skb;
		tp->packets_out = 0;
		tp->snd_nxt = kUna;
		tp->write_seq = TCP_SKB_CB(skb)->end_seq;
		tp->snd_wnd = 0;
		icsk->icsk_rto = 200;
		icsk->icsk_backoff = r.backoff;
		sent = 0;
		const unsigned long j0 = jiffies;
		tcp_send_probe0(sk);
		const unsigned long j1 = jiffies;
		const unsigned long timeout = icsk->icsk_timeout;
		const bool armed = icsk->icsk_pending == ICSK_TIME_PROBE0;
		inet_csk_clear_xmit_timers(sk);
		if (!armed || timeout - j1 > r.when || timeout - j0 < r.when)
			printk(KERN_ERR "ktest: backoff %u: probe in %lu, not %lu\n", r.backoff, timeout - j1, r.when);
		KEXPECT(sent == 1 && armed && icsk->icsk_probes_out == 1);
		KEXPECT(timeout - j1 <= r.when && timeout - j0 >= r.when);
		skb_queue_purge(&sk->sk_write_queue);
	}
}
