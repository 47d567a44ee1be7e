// The SACK scoreboard over tables of blocks: which sent buffers each ACK
// tags, how multi-segment buffers split on segment boundaries, the D-SACK
// and validity rules with their counters, the block cache, reordering and
// lost retransmissions, and the counter repair after a buffer's segment
// count changes.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "host_support.h"
#include "net/tcp.h"
#include "vorix/skbuff.h"
#include "vorix/netdevice.h"
#include "vorix/mm_types.h"
#include "net/route.h"

volatile unsigned long jiffies = 100000;
unsigned long __per_cpu_offset[NR_CPUS];

namespace {
int fragments;
bool fail_fragment;
} // namespace

extern "C" {
atomic_long_t tcp_mib[TCP_MIB_MAX];
atomic_long_t tcp_ext_mib[TCP_EXT_MIB_MAX];
int sysctl_tcp_reordering = 3;
void *page_address(const page *) { return nullptr; }
page *virt_to_page(const void *) { return nullptr; }
void put_page(page *) {}

// The output side's split, as it keeps the books: the tail of a sent
// buffer becomes a buffer of its own with the same tags.
int tcp_fragment(struct sock *sk, sk_buff *skb, u32 len, unsigned int mss)
{
	if (fail_fragment)
		return -ENOMEM;
	if (len >= skb->len)
		return 0;
	fragments++;
	const u32 nsize = skb->len - len;
	sk_buff *buff = alloc_skb(nsize + 64, GFP_ATOMIC);
	skb_put(buff, nsize);
	// The paged boards' buffers hold fragments: the linear trim would
	// leave them whole.
	if (pskb_trim(skb, len))
		return -ENOMEM;
	tcp_skb_cb *a = TCP_SKB_CB(skb), *b = TCP_SKB_CB(buff);
	b->seq = a->seq + len;
	b->end_seq = a->end_seq;
	a->end_seq = b->seq;
	b->sacked = a->sacked;
	b->when = a->when;
	b->ack_seq = a->ack_seq;
	const int old = (int)tcp_skb_pcount(skb);
	auto segs = [mss](sk_buff *s) {
		u32 n = (s->len + mss - 1) / mss;
		skb_shinfo(s)->gso_segs = (unsigned short)n;
		skb_shinfo(s)->gso_size = (unsigned short)(n > 1 ? mss : 0);
	};
	segs(skb);
	segs(buff);
	const int diff = old - (int)tcp_skb_pcount(skb) - (int)tcp_skb_pcount(buff);
	if (diff)
		tcp_adjust_pcount(sk, skb, diff);
	skb_append(skb, buff, &sk->sk_write_queue);
	return 0;
}
}

namespace {

long mib(int field) { return atomic64_read(&tcp_ext_mib[field]); }

struct Block {
	u32 start, end;
};

struct Board {
	alignas(64) unsigned char mem[sizeof(tcp_sock)];
	tcp_sock *tp;
	struct sock *sk;
	proto prot{}; // one that does not account its memory
	Board()
	{
		memset(mem, 0, sizeof(mem));
		tp = (tcp_sock *)mem;
		sk = (struct sock *)mem;
		sk->sk_prot = &prot;
		skb_queue_head_init(&sk->sk_write_queue);
		tp->snd_una = tp->snd_nxt = tp->high_seq = 1000;
		tp->rx_opt.sack_ok = 1 | 2; // SACK with FACK
		tp->reordering = 3;
		tp->max_window = 65535;
		tp->mss_cache = 1000;
		fragments = 0;
		fail_fragment = false;
		memset(tcp_ext_mib, 0, sizeof(tcp_ext_mib));
		host_log_take();
	}
	~Board()
	{
		skb_queue_purge(&sk->sk_write_queue);
		// No counter slipped below zero or past what is outstanding.
		EXPECT_EQ(host_log_take().find("<warning>"), std::string::npos);
	}
	sk_buff *send(u32 len, u32 mss = 1000)
	{
		sk_buff *skb = alloc_skb(len + 64, GFP_ATOMIC);
		skb_put(skb, len);
		TCP_SKB_CB(skb)->seq = tp->snd_nxt;
		TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + len;
		TCP_SKB_CB(skb)->when = (u32)jiffies;
		u32 n = (len + mss - 1) / mss;
		skb_shinfo(skb)->gso_segs = (unsigned short)n;
		skb_shinfo(skb)->gso_size = (unsigned short)(n > 1 ? mss : 0);
		__skb_queue_tail(&sk->sk_write_queue, skb);
		tp->snd_nxt = tp->write_seq = TCP_SKB_CB(skb)->end_seq;
		tp->high_seq = tp->snd_nxt;
		tp->packets_out += n;
		return skb;
	}
	void send_n(int n)
	{
		for (int i = 0; i < n; i++)
			send(1000);
	}
	sk_buff *nth(int i)
	{
		sk_buff *skb = tcp_write_queue_head(sk);
		while (i-- > 0 && skb)
			skb = tcp_write_queue_next(sk, skb);
		return skb;
	}
	// The ACK as the receive path hands it over: the SACK option's offset
	// from the header start in the control block, snd_una already moved.
	int ack(u32 ack_seq, const std::vector<Block> &blocks)
	{
		const u32 olen = 2 + 2 + 8 * (u32)blocks.size();
		const u32 padded = (olen + 3) & ~3u;
		sk_buff *skb = alloc_skb(256, GFP_ATOMIC);
		skb_reserve(skb, 64);
		u8 *p = skb_put(skb, 20 + padded);
		memset(p, 0, 20 + padded);
		skb_reset_transport_header(skb);
		((tcphdr *)p)->doff = (unsigned short)((20 + padded) / 4);
		p[20] = 1;
		p[21] = 1;
		p[22] = TCPOPT_SACK;
		p[23] = (u8)(2 + 8 * blocks.size());
		u8 *q = p + 24;
		for (const Block &b : blocks) {
			const u32 v[2] = {b.start, b.end};
			for (u32 x : v) {
				*q++ = (u8)(x >> 24);
				*q++ = (u8)(x >> 16);
				*q++ = (u8)(x >> 8);
				*q++ = (u8)x;
			}
		}
		TCP_SKB_CB(skb)->ack_seq = ack_seq;
		TCP_SKB_CB(skb)->sacked = 22;
		const u32 prior = tp->snd_una;
		// Acknowledged buffers leave the queue first, as the ACK path does.
		if (after(ack_seq, tp->snd_una)) {
			tp->snd_una = ack_seq;
			while (sk_buff *h = tcp_write_queue_head(sk)) {
				if (after(TCP_SKB_CB(h)->end_seq, ack_seq))
					break;
				tp->packets_out -= tcp_skb_pcount(h);
				if (TCP_SKB_CB(h)->sacked & TCPCB_SACKED_ACKED)
					tp->sacked_out -= tcp_skb_pcount(h);
				if (TCP_SKB_CB(h)->sacked & TCPCB_LOST)
					tp->lost_out -= tcp_skb_pcount(h);
				if (TCP_SKB_CB(h)->sacked & TCPCB_SACKED_RETRANS)
					tp->retrans_out -= tcp_skb_pcount(h);
				if (h == tp->highest_sack)
					tp->highest_sack = tcp_write_queue_next(sk, h);
				skb_unlink(h, &sk->sk_write_queue);
				kfree_skb(h);
			}
		}
		const int flag = tcp_sacktag_write_queue(sk, skb, prior);
		kfree_skb(skb);
		return flag;
	}
	// The queue as "start-end/segments" with S (SACKed), L (lost), R
	// (retransmission in flight) for each buffer.
	std::string queue()
	{
		std::string out;
		for (sk_buff *skb = tcp_write_queue_head(sk); skb; skb = tcp_write_queue_next(sk, skb)) {
			const tcp_skb_cb *cb = TCP_SKB_CB(skb);
			if (!out.empty())
				out += ' ';
			out += std::to_string(cb->seq) + "-" + std::to_string(cb->end_seq) + "/" +
			       std::to_string(tcp_skb_pcount(skb));
			if (cb->sacked & TCPCB_SACKED_ACKED)
				out += 'S';
			if (cb->sacked & TCPCB_LOST)
				out += 'L';
			if (cb->sacked & TCPCB_SACKED_RETRANS)
				out += 'R';
		}
		return out;
	}
	int fragments_made() const { return fragments; }
	// The counters must agree with the tags.
	void check_books()
	{
		u32 sacked = 0, lost = 0, retrans = 0, packets = 0;
		for (sk_buff *skb = tcp_write_queue_head(sk); skb; skb = tcp_write_queue_next(sk, skb)) {
			packets += tcp_skb_pcount(skb);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
				sacked += tcp_skb_pcount(skb);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_LOST)
				lost += tcp_skb_pcount(skb);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
				retrans += tcp_skb_pcount(skb);
		}
		EXPECT_EQ(tp->packets_out, packets);
		EXPECT_EQ(tp->sacked_out, sacked);
		EXPECT_EQ(tp->lost_out, lost);
		EXPECT_EQ(tp->retrans_out, retrans);
	}
};

// Six one-segment buffers 1000..7000 and one ACK with blocks.
TEST(TcpSack, TaggingTable)
{
	struct {
		const char *name;
		u32 ack;
		std::vector<Block> blocks;
		const char *queue;
		u32 fackets;
		int flag; // bits that must be set
		int unset; // bits that must not be
	} cases[] = {
		{"one block", 1000, {{3000, 5000}}, "1000-2000/1 2000-3000/1 3000-4000/1S 4000-5000/1S 5000-6000/1 6000-7000/1", 4,
		 FLAG_DATA_SACKED, FLAG_DSACKING_ACK},
		{"two blocks out of order", 1000, {{6000, 7000}, {2000, 3000}},
		 "1000-2000/1 2000-3000/1S 3000-4000/1 4000-5000/1 5000-6000/1 6000-7000/1S", 6, FLAG_DATA_SACKED, 0},
		{"block past snd_nxt", 1000, {{5000, 8000}}, "1000-2000/1 2000-3000/1 3000-4000/1 4000-5000/1 5000-6000/1 6000-7000/1",
		 0, 0, FLAG_DATA_SACKED},
		{"reversed block", 1000, {{5000, 4000}}, "1000-2000/1 2000-3000/1 3000-4000/1 4000-5000/1 5000-6000/1 6000-7000/1",
		 0, 0, FLAG_DATA_SACKED},
		{"part of a segment tags nothing", 1000, {{3000, 3500}},
		 "1000-2000/1 2000-3000/1 3000-4000/1 4000-5000/1 5000-6000/1 6000-7000/1", 0, 0, FLAG_DATA_SACKED},
		{"block above the recovery point", 1000, {{6000, 7000}},
		 "1000-2000/1 2000-3000/1 3000-4000/1 4000-5000/1 5000-6000/1 6000-7000/1S", 6, FLAG_DATA_SACKED | FLAG_DATA_LOST, 0},
		{"cumulative ack and a block", 3000, {{4000, 6000}}, "3000-4000/1 4000-5000/1S 5000-6000/1S 6000-7000/1", 3,
		 FLAG_DATA_SACKED, 0},
		// F-RTO's mark at 4000: SACKs of what was sent before the time-out
		// only, or of later data too.
		{"original data sacked", 1000, {{2000, 3000}},
		 "1000-2000/1 2000-3000/1S 3000-4000/1 4000-5000/1 5000-6000/1 6000-7000/1", 2,
		 FLAG_DATA_SACKED | FLAG_ONLY_ORIG_SACKED, 0},
		{"data after the time-out sacked", 1000, {{3000, 5000}},
		 "1000-2000/1 2000-3000/1 3000-4000/1S 4000-5000/1S 5000-6000/1 6000-7000/1", 4, FLAG_DATA_SACKED,
		 FLAG_ONLY_ORIG_SACKED},
		{"four blocks", 1000, {{2000, 3000}, {3000, 4000}, {5000, 6000}, {6000, 7000}},
		 "1000-2000/1 2000-3000/1S 3000-4000/1S 4000-5000/1 5000-6000/1S 6000-7000/1S", 6, FLAG_DATA_SACKED, 0},
		// An option longer than any header holds: the fifth block is not read.
		{"five blocks", 1000, {{2000, 3000}, {3000, 4000}, {5000, 6000}, {6000, 7000}, {4000, 5000}},
		 "1000-2000/1 2000-3000/1S 3000-4000/1S 4000-5000/1 5000-6000/1S 6000-7000/1S", 6, FLAG_DATA_SACKED, 0},
	};
	for (const auto &c : cases) {
		Board b;
		b.send_n(6);
		if (!strcmp(c.name, "block above the recovery point"))
			b.tp->high_seq = 6000;
		if (strstr(c.name, "sacked"))
			b.tp->frto_highmark = 4000;
		const int flag = b.ack(c.ack, c.blocks);
		EXPECT_EQ(b.queue(), c.queue) << c.name;
		EXPECT_EQ(b.tp->fackets_out, c.fackets) << c.name;
		EXPECT_EQ(flag & c.flag, c.flag) << c.name;
		EXPECT_EQ(flag & c.unset, 0) << c.name;
		b.check_books();
	}
}

TEST(TcpSack, DsackAndValidityCounters)
{
	struct {
		const char *name;
		u32 ack;
		u32 undo_marker;
		std::vector<Block> blocks;
		int counter;
		bool dsack;
	} cases[] = {
		// Below the ACK: a D-SACK. Without an undo point it cannot be used.
		{"dsack below ack", 3000, 0, {{1000, 2000}}, TCPEXT_MIB_TCPDSACKRECV, true},
		{"dsack without undo point ignored", 3000, 0, {{1000, 2000}}, TCPEXT_MIB_TCPDSACKIGNOREDNOUNDO, true},
		{"dsack older than the undo point", 3000, 2500, {{1000, 2000}}, TCPEXT_MIB_TCPDSACKIGNOREDOLD, true},
		// After the undo point but wholly acknowledged: nothing left to tag.
		{"dsack of acknowledged data", 3000, 500, {{1000, 2000}}, TCPEXT_MIB_TCPDSACKIGNOREDOLD, true},
		// Inside the second block, both above the ACK.
		{"dsack inside second block", 1000, 0, {{4000, 5000}, {3000, 6000}}, TCPEXT_MIB_TCPDSACKOFORECV, true},
		{"block past snd_nxt", 1000, 0, {{6000, 9000}}, TCPEXT_MIB_TCPSACKDISCARD, false},
		{"block at snd_nxt", 1000, 0, {{7000, 8000}}, TCPEXT_MIB_TCPSACKDISCARD, false},
	};
	for (const auto &c : cases) {
		Board b;
		b.send_n(6);
		b.tp->undo_marker = c.undo_marker;
		const int flag = b.ack(c.ack, c.blocks);
		EXPECT_EQ(mib(c.counter), 1) << c.name;
		EXPECT_EQ((flag & FLAG_DSACKING_ACK) != 0, c.dsack) << c.name;
		EXPECT_EQ((b.tp->rx_opt.sack_ok & 4) != 0, c.dsack) << c.name;
		b.check_books();
	}
	// Below SND.UNA on an ACK that arrived out of order: just late, not
	// counted; the same block on the newest ACK is the peer's error.
	Board b;
	b.send_n(6);
	b.ack(3000, {});
	b.ack(2000, {{4000, 5000}, {1000, 2000}});
	EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKDISCARD), 0);
	EXPECT_EQ(b.queue(), "3000-4000/1 4000-5000/1S 5000-6000/1 6000-7000/1");
	b.ack(3000, {{5000, 6000}, {1000, 2000}});
	EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKDISCARD), 1);
	b.check_books();
}

// The ACK path's own order: data SACKed under a D-SACK of a retransmission
// proves that retransmission needless.
TEST(TcpSack, DsackOfRetransmissionCountsTowardUndo)
{
	Board b;
	b.send_n(4);
	b.tp->undo_marker = 1000;
	sk_buff *head = b.nth(0);
	TCP_SKB_CB(head)->sacked |= TCPCB_RETRANS;
	b.tp->retrans_out = 1;
	b.tp->undo_retrans = 1;
	// The retransmission and the original both arrived: the first ACKed
	// the head, the second reports it again below the ACK.
	b.ack(2000, {});
	EXPECT_EQ(b.tp->undo_retrans, 1);
	b.ack(2000, {{1000, 2000}});
	EXPECT_EQ(b.tp->undo_retrans, 0);
	// A D-SACK of a retransmission in flight above the ACK clears it.
	b.tp->undo_retrans = 1;
	sk_buff *third = b.nth(1);
	TCP_SKB_CB(third)->sacked |= TCPCB_RETRANS;
	b.tp->retrans_out = 1;
	b.ack(2000, {{3000, 4000}, {3000, 5000}});
	EXPECT_EQ(b.tp->undo_retrans, 0);
	EXPECT_EQ(b.queue(), "2000-3000/1 3000-4000/1S 4000-5000/1S");
	b.check_books();
}

// A D-SACK inside the block after it keeps its identity through the sort:
// only the retransmission it names is proved needless.
TEST(TcpSack, DsackFollowedThroughTheSort)
{
	Board b;
	b.send_n(6);
	b.tp->undo_marker = 1000;
	for (int i = 2; i < 5; i++)
		TCP_SKB_CB(b.nth(i))->sacked |= TCPCB_RETRANS; // 3000 .. 6000 resent
	b.tp->retrans_out = 3;
	b.tp->undo_retrans = 3;
	const int flag = b.ack(1000, {{4000, 5000}, {3000, 6000}});
	EXPECT_TRUE(flag & FLAG_DSACKING_ACK);
	EXPECT_EQ(b.tp->undo_retrans, 2);
	EXPECT_EQ(b.queue(), "1000-2000/1 2000-3000/1 3000-4000/1SR 4000-5000/1S 5000-6000/1SR 6000-7000/1");
	EXPECT_EQ(b.tp->retrans_out, 2u);
	b.check_books();
}

TEST(TcpSack, SplitsOnSegmentBoundaries)
{
	struct {
		const char *name;
		Block block;
		const char *queue;
		int fragments;
	} cases[] = {
		{"starts inside", {3500, 5000}, "1000-2000/1 2000-4000/2 4000-5000/1S", 1},
		{"ends inside", {2000, 3500}, "1000-2000/1 2000-3000/1S 3000-5000/2", 1},
		{"whole buffer", {2000, 5000}, "1000-2000/1 2000-5000/3S", 0},
		{"middle segment", {3000, 4000}, "1000-2000/1 2000-3000/1 3000-4000/1S 4000-5000/1", 2},
		{"less than a segment at the head", {2000, 2500}, "1000-2000/1 2000-5000/3", 0},
		{"start rounds up past the end", {4500, 5000}, "1000-2000/1 2000-5000/3", 0},
	};
	for (const auto &c : cases) {
		Board b;
		b.send(1000);
		b.send(3000);
		b.ack(1000, {c.block});
		EXPECT_EQ(b.queue(), c.queue) << c.name;
		EXPECT_EQ(fragments, c.fragments) << c.name;
		b.check_books();
	}
	// A failed split ends the walk with nothing tagged.
	Board b;
	b.send(1000);
	b.send(3000);
	fail_fragment = true;
	b.ack(1000, {{3000, 5000}});
	EXPECT_EQ(b.queue(), "1000-2000/1 2000-5000/3");
	b.check_books();
}

TEST(TcpSack, CacheMakesRepeatsIdempotent)
{
	Board b;
	b.send_n(8);
	const std::vector<std::vector<Block>> acks = {
		{{3000, 4000}},
		{{3000, 4000}},
		{{3000, 5000}},
		{{7000, 8000}, {3000, 5000}},
		{{7000, 9000}, {3000, 5000}},
		{{3000, 5000}, {7000, 9000}},
	};
	for (const auto &a : acks)
		b.ack(1000, a);
	EXPECT_EQ(b.queue(), "1000-2000/1 2000-3000/1 3000-4000/1S 4000-5000/1S 5000-6000/1 6000-7000/1 7000-8000/1S "
			     "8000-9000/1S");
	EXPECT_EQ(b.tp->sacked_out, 4u);
	EXPECT_EQ(b.tp->fackets_out, 8u);
	EXPECT_EQ(b.tp->highest_sack, nullptr);
	b.check_books();
	// The cache holds the last blocks in order, leading entries empty.
	EXPECT_EQ(b.tp->recv_sack_cache[0].end_seq, 0u);
	EXPECT_EQ(b.tp->recv_sack_cache[2].start_seq, 3000u);
	EXPECT_EQ(b.tp->recv_sack_cache[3].end_seq, 9000u);
}

TEST(TcpSack, ScoreboardAgainstLostAndRetransmitted)
{
	Board b;
	b.send_n(5);
	// Two given up as lost, the first of them resent.
	for (int i = 1; i < 3; i++) {
		TCP_SKB_CB(b.nth(i))->sacked |= TCPCB_LOST;
		b.tp->lost_out++;
	}
	TCP_SKB_CB(b.nth(1))->sacked |= TCPCB_RETRANS;
	b.tp->retrans_out = 1;
	// The second arrives after all: no longer lost.
	b.ack(1000, {{3000, 4000}});
	EXPECT_EQ(b.queue(), "1000-2000/1 2000-3000/1LR 3000-4000/1S 4000-5000/1 5000-6000/1");
	b.check_books();
	// The resent one SACKed: the peer has it, nothing is in flight.
	b.ack(1000, {{2000, 4000}});
	EXPECT_EQ(b.queue(), "1000-2000/1 2000-3000/1S 3000-4000/1S 4000-5000/1 5000-6000/1");
	EXPECT_EQ(b.tp->reordering, 3);
	b.check_books();
}

TEST(TcpSack, LateOriginalRaisesReordering)
{
	Board b;
	b.send_n(6);
	b.ack(1000, {{5000, 6000}});
	EXPECT_EQ(b.tp->reordering, 3);
	// The second segment, never resent, turns up below the highest SACK:
	// the network reordered by 5 - 1 segments.
	b.ack(1000, {{2000, 3000}, {5000, 6000}});
	EXPECT_EQ(b.tp->reordering, 4);
	EXPECT_EQ(mib(TCPEXT_MIB_TCPFACKREORDER), 1);
	EXPECT_FALSE(tcp_is_fack(b.tp));
	b.check_books();
}

TEST(TcpSack, RetransmissionLostAgain)
{
	Board b;
	b.send_n(6);
	inet_csk(b.sk)->icsk_ca_state = TCP_CA_Recovery;
	// The head was lost and resent when snd_nxt was 4000.
	sk_buff *head = b.nth(0);
	TCP_SKB_CB(head)->sacked |= TCPCB_LOST | TCPCB_RETRANS;
	TCP_SKB_CB(head)->ack_seq = 4000;
	b.tp->lost_out = 1;
	b.tp->retrans_out = 1;
	b.tp->lost_retrans_low = 4000;
	// Data sent before the copy is SACKed: proves nothing.
	b.ack(1000, {{3000, 4000}});
	EXPECT_EQ(b.queue(), "1000-2000/1LR 2000-3000/1 3000-4000/1S 4000-5000/1 5000-6000/1 6000-7000/1");
	// Data sent after it is SACKed while the copy is not: lost again.
	b.ack(1000, {{3000, 6000}});
	EXPECT_EQ(b.queue(), "1000-2000/1L 2000-3000/1 3000-4000/1S 4000-5000/1S 5000-6000/1S 6000-7000/1");
	EXPECT_EQ(b.tp->retrans_out, 0u);
	b.check_books();
}

TEST(TcpSack, AdjustPcountTable)
{
	struct {
		u8 tags;
		int decr;
	} cases[] = {
		{0, 1},
		{TCPCB_SACKED_ACKED, 1},
		{TCPCB_LOST, 1},
		{TCPCB_LOST | TCPCB_SACKED_RETRANS, 1},
		{TCPCB_SACKED_ACKED, -1},
		{TCPCB_LOST, -1},
	};
	for (const auto &c : cases) {
		Board b;
		b.send(2000);
		b.send_n(2);
		sk_buff *first = b.nth(0);
		// A SACKed segment at the tail makes the buffers below count.
		TCP_SKB_CB(b.nth(2))->sacked |= TCPCB_SACKED_ACKED;
		b.tp->sacked_out = 1;
		b.tp->fackets_out = 4;
		b.tp->highest_sack = nullptr;
		TCP_SKB_CB(first)->sacked |= c.tags;
		if (c.tags & TCPCB_SACKED_ACKED)
			b.tp->sacked_out += 2;
		if (c.tags & TCPCB_LOST)
			b.tp->lost_out += 2;
		if (c.tags & TCPCB_SACKED_RETRANS)
			b.tp->retrans_out += 2;
		const u32 packets = b.tp->packets_out;
		tcp_adjust_pcount(b.sk, first, c.decr);
		EXPECT_EQ(b.tp->packets_out, packets - c.decr) << (int)c.tags;
		EXPECT_EQ(b.tp->sacked_out, 1 + ((c.tags & TCPCB_SACKED_ACKED) ? 2 - (u32)c.decr : 0u)) << (int)c.tags;
		EXPECT_EQ(b.tp->lost_out, (c.tags & TCPCB_LOST) ? 2 - (u32)c.decr : 0u) << (int)c.tags;
		EXPECT_EQ(b.tp->retrans_out, (c.tags & TCPCB_SACKED_RETRANS) ? 2 - (u32)c.decr : 0u) << (int)c.tags;
		// Below the highest SACK, so the forward count moves too.
		EXPECT_EQ(b.tp->fackets_out, 4 - (u32)c.decr) << (int)c.tags;
		b.tp->packets_out = b.tp->sacked_out = b.tp->lost_out = b.tp->retrans_out = 0;
	}
}

TEST(TcpSack, MarkHeadLost)
{
	struct {
		const char *name;
		int sack_ok;
		std::vector<Block> blocks;
		int packets;
		const char *queue;
		u32 hint_seq; // where the next walk resumes, with the count below it
		int hint_cnt;
	} cases[] = {
		// FACK counts every segment from the head.
		{"fack", 1 | 2, {{5000, 7000}}, 2, "1000-2000/1L 2000-3000/1L 3000-4000/1 4000-5000/1 5000-6000/1S 6000-7000/1S",
		 3000, 2},
		// Plain SACK counts SACKed segments: everything below the first
		// SACKed one beyond the count.
		{"sack", 1, {{3000, 4000}, {5000, 6000}}, 1,
		 "1000-2000/1L 2000-3000/1L 3000-4000/1S 4000-5000/1L 5000-6000/1S 6000-7000/1", 5000, 1},
	};
	for (const auto &c : cases) {
		Board b;
		b.tp->rx_opt.sack_ok = (u16)c.sack_ok;
		b.send_n(6);
		b.ack(1000, c.blocks);
		tcp_mark_head_lost(b.sk, c.packets);
		EXPECT_EQ(b.queue(), c.queue) << c.name;
		EXPECT_EQ(b.tp->retransmit_high, c.sack_ok & 2 ? 3000u : 5000u) << c.name;
		ASSERT_NE(b.tp->lost_skb_hint, nullptr) << c.name;
		EXPECT_EQ(TCP_SKB_CB(b.tp->lost_skb_hint)->seq, c.hint_seq) << c.name;
		EXPECT_EQ(b.tp->lost_cnt_hint, c.hint_cnt) << c.name;
		b.check_books();
	}
}

// The first segments marked lost in an episode set the end of the range to
// resend, whatever an earlier episode left there: nothing, an end more than
// half the sequence space behind (it would compare as ahead), or one still
// ahead after a time-out was undone.
TEST(TcpSack, FirstLossStartsTheRetransmitRangeAfresh)
{
	const u32 stale[] = {0, 1000u - 0x80000010u, 6500};
	for (u32 high : stale) {
		Board b;
		b.send_n(6);
		b.ack(1000, {{5000, 7000}});
		b.tp->retransmit_high = high;
		tcp_mark_head_lost(b.sk, 2);
		EXPECT_EQ(b.queue(), "1000-2000/1L 2000-3000/1L 3000-4000/1 4000-5000/1 5000-6000/1S 6000-7000/1S") << high;
		EXPECT_EQ(b.tp->retransmit_high, 3000u) << high;
		b.check_books();
	}
}

// A buffer below the lost walk's hint that changes its segment count moves
// the count the walk resumes with, as the walk would have counted it.
TEST(TcpSack, HintCountFollowsSegmentCounts)
{
	struct {
		int sack_ok;
		u8 tags;
		int cnt; // after one segment less below the hint
	} cases[] = {
		{0, 0, 3}, // Reno counts every segment
		{1 | 2, 0, 3}, // so does FACK
		{1, 0, 4}, // plain SACK only SACKed ones
		{1, TCPCB_SACKED_ACKED, 3},
	};
	for (const auto &c : cases) {
		Board b;
		b.tp->rx_opt.sack_ok = (u16)c.sack_ok;
		sk_buff *first = b.send(3000);
		b.send(1000);
		b.tp->lost_skb_hint = b.send(1000);
		b.tp->lost_cnt_hint = 4;
		TCP_SKB_CB(first)->sacked |= c.tags;
		if (c.tags)
			b.tp->sacked_out += 3;
		tcp_adjust_pcount(b.sk, first, 1);
		EXPECT_EQ(b.tp->lost_cnt_hint, c.cnt) << c.sack_ok << " " << (int)c.tags;
		b.tp->packets_out = b.tp->sacked_out = 0;
		b.tp->lost_skb_hint = nullptr;
	}
}

// A buffer of three segments straddling the count: without SACK the lost
// part is split off; with SACK (FACK too) the walk stops before it.
TEST(TcpSack, MarkHeadLostSplitsOnlyWithoutSack)
{
	struct {
		int sack_ok;
		const char *queue;
	} cases[] = {
		{0, "1000-2000/1L 2000-3000/1L 3000-5000/2 5000-6000/1"},
		{1 | 2, "1000-2000/1L 2000-5000/3 5000-6000/1"},
	};
	for (const auto &c : cases) {
		Board b;
		b.tp->rx_opt.sack_ok = (u16)c.sack_ok;
		b.send(1000);
		b.send(3000);
		b.send(1000);
		tcp_mark_head_lost(b.sk, 2);
		EXPECT_EQ(b.queue(), c.queue) << c.sack_ok;
		EXPECT_EQ(b.fragments_made(), c.sack_ok ? 0 : 1) << c.sack_ok;
		b.check_books();
	}
}

// Buffers whose bytes sit in page fragments, as page sends queue them,
// on a route whose device segments: SACKed data moves into the SACKed
// buffer before it instead of splitting the one it was in.
struct PagedBoard : Board {
	page pages[8];
	int used = 0;
	alignas(64) unsigned char dev_mem[sizeof(net_device)];
	dst_entry dst;
	PagedBoard(unsigned long features = NETIF_F_SG | NETIF_F_TSO)
	{
		memset(pages, 0, sizeof(pages));
		memset(dev_mem, 0, sizeof(dev_mem));
		memset((void *)&dst, 0, sizeof(dst));
		((net_device *)dev_mem)->features = features;
		dst.dev = (net_device *)dev_mem;
		sk->sk_dst_cache = &dst;
	}
	~PagedBoard() { sk->sk_dst_cache = nullptr; }
	sk_buff *send_paged(u32 len, u32 mss = 1000)
	{
		sk_buff *skb = send(0, mss);
		skb_fill_page_desc(skb, 0, &pages[used++], 0, (int)len);
		skb->len = skb->data_len = len;
		skb->truesize += len;
		TCP_SKB_CB(skb)->end_seq += len;
		tp->snd_nxt = tp->write_seq = tp->high_seq = TCP_SKB_CB(skb)->end_seq;
		tp->packets_out -= tcp_skb_pcount(skb);
		u32 n = (len + mss - 1) / mss;
		skb_shinfo(skb)->gso_segs = (unsigned short)n;
		skb_shinfo(skb)->gso_size = (unsigned short)(n > 1 ? mss : 0);
		tp->packets_out += n;
		return skb;
	}
};

TEST(TcpSack, ShiftAndMergeIntoTheSackedPredecessor)
{
	struct {
		const char *name;
		std::vector<u32> lens;            // paged buffers from 1000 on
		std::vector<std::vector<Block>> acks; // each an ACK of 1000 with these blocks
		const char *queue;
		long shifted, merged, fallback;
	} cases[] = {
		{"whole buffer merges", {1000, 1000, 1000}, {{{2000, 3000}}, {{2000, 4000}}},
		 "1000-2000/1 2000-4000/2S", 0, 1, 1},
		{"head of a multi-segment buffer", {1000, 1000, 3000}, {{{2000, 3000}}, {{2000, 4000}}},
		 "1000-2000/1 2000-4000/2S 4000-6000/2", 1, 0, 1},
		{"less than a segment moves nothing", {1000, 1000, 3000}, {{{2000, 3000}}, {{2000, 3500}}},
		 "1000-2000/1 2000-3000/1S 3000-6000/3", 0, 0, 1},
		{"filling the hole takes the next too", {1000, 1000, 1000, 1000},
		 {{{2000, 3000}, {4000, 5000}}, {{2000, 5000}}}, "1000-2000/1 2000-5000/3S", 0, 2, 2},
	};
	for (const auto &c : cases) {
		PagedBoard b;
		for (u32 len : c.lens)
			b.send_paged(len);
		for (const auto &blocks : c.acks)
			b.ack(1000, blocks);
		EXPECT_EQ(b.queue(), c.queue) << c.name;
		EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKSHIFTED), c.shifted) << c.name;
		EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKMERGED), c.merged) << c.name;
		EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKSHIFTFALLBACK), c.fallback) << c.name;
		EXPECT_EQ(b.fragments_made(), 0) << c.name;
		b.check_books();
	}
}

// SACKed data moved into the predecessor: the lost walk's hint keeps the
// count of segments below it that the walk counts (every one with FACK,
// the SACKed ones without), whether the hint is the buffer shifted from,
// one merged away, or one further on.
TEST(TcpSack, ShiftKeepsTheLostHintCount)
{
	struct {
		const char *name;
		int sack_ok;
		std::vector<u32> lens;
		int hint; // index of the hint buffer after the first ACK
		const char *queue;
	} cases[] = {
		{"sack, hint further on", 1, {1000, 1000, 1000, 1000, 1000}, 4, "1000-2000/1 2000-4000/2S 4000-5000/1 5000-6000/1"},
		{"fack, hint shifted from", 1 | 2, {1000, 1000, 3000}, 2, "1000-2000/1 2000-4000/2S 4000-6000/2"},
		{"sack, hint shifted from", 1, {1000, 1000, 3000}, 2, "1000-2000/1 2000-4000/2S 4000-6000/2"},
		{"sack, hint merged away", 1, {1000, 1000, 1000, 1000}, 2, "1000-2000/1 2000-4000/2S 4000-5000/1"},
		{"fack, hint merged away", 1 | 2, {1000, 1000, 1000, 1000}, 2, "1000-2000/1 2000-4000/2S 4000-5000/1"},
	};
	for (const auto &c : cases) {
		PagedBoard b;
		b.tp->rx_opt.sack_ok = (u16)c.sack_ok;
		for (u32 len : c.lens)
			b.send_paged(len);
		auto below_hint = [&b, &c] {
			int n = 0;
			for (sk_buff *skb = tcp_write_queue_head(b.sk); skb != b.tp->lost_skb_hint;
			     skb = tcp_write_queue_next(b.sk, skb))
				if ((c.sack_ok & 2) || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
					n += (int)tcp_skb_pcount(skb);
			return n;
		};
		b.ack(1000, {{2000, 3000}});
		b.tp->lost_skb_hint = b.nth(c.hint);
		b.tp->lost_cnt_hint = below_hint();
		b.ack(1000, {{2000, 4000}});
		EXPECT_EQ(b.queue(), c.queue) << c.name;
		EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKSHIFTED) + mib(TCPEXT_MIB_TCPSACKMERGED), 1) << c.name;
		ASSERT_NE(b.tp->lost_skb_hint, nullptr) << c.name;
		EXPECT_EQ(b.tp->lost_cnt_hint, below_hint()) << c.name;
		b.check_books();
		b.tp->lost_skb_hint = nullptr;
	}
}

// Shifting needs a route whose device both segments and gathers.
TEST(TcpSack, NoShiftWithoutASegmentingDevice)
{
	struct {
		unsigned long features;
		bool routed;
	} cases[] = {{NETIF_F_SG, true}, {NETIF_F_TSO, true}, {NETIF_F_SG | NETIF_F_TSO, false}};
	for (auto [features, routed] : cases) {
		PagedBoard b(features);
		if (!routed)
			b.sk->sk_dst_cache = nullptr;
		b.send_paged(1000);
		b.send_paged(1000);
		b.send_paged(3000);
		b.ack(1000, {{2000, 4000}});
		// Split instead, on the segment boundary.
		EXPECT_EQ(b.queue(), "1000-2000/1 2000-3000/1S 3000-4000/1S 4000-6000/2") << features;
		EXPECT_EQ(mib(TCPEXT_MIB_TCPSACKSHIFTED) + mib(TCPEXT_MIB_TCPSACKMERGED), 0) << features;
		EXPECT_GT(mib(TCPEXT_MIB_TCPSACKSHIFTFALLBACK), 0) << features;
		b.check_books();
	}
}

} // namespace
