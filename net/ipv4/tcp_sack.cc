// The SACK scoreboard: what the peer's selective acknowledgements say about
// each sent buffer, kept in the buffers' tag bits and in the counters that
// loss recovery reads (sacked_out, lost_out, retrans_out, fackets_out).
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/netdevice.h"
#include "vorix/bug.h"
#include "vorix/export.h"

// Counter slips are reported once and repaired; they must never go below 0.
#define TCP_SB_WARN(cond) WARN_ON_ONCE_AT(cond, "net/ipv4/tcp_sack", __LINE__)

static inline u32 get_be32(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

static inline int min_int(int a, int b) { return a < b ? a : b; }

static void tcp_highest_sack_reset(struct sock *sk) { tcp_sk(sk)->highest_sack = tcp_write_queue_head(sk); }

// highest_sack names the buffer after the highest SACKed one.
static void tcp_advance_highest_sack(struct sock *sk, sk_buff *skb)
{
	tcp_sk(sk)->highest_sack = tcp_write_queue_next(sk, skb);
}

static bool tcp_sent(const struct sock *sk, const sk_buff *skb) { return skb && skb != tcp_send_head(sk); }

void tcp_update_reordering(struct sock *sk, const int metric, const int ts)
{
	tcp_sock *tp = tcp_sk(sk);
	if (metric <= tp->reordering)
		return;
	tp->reordering = (u8)min_int(metric, TCP_MAX_REORDERING);
	int mib;
	if (ts)
		mib = TCPEXT_MIB_TCPTSREORDER;
	else if (tcp_is_reno(tp))
		mib = TCPEXT_MIB_TCPRENOREORDER;
	else if (tcp_is_fack(tp))
		mib = TCPEXT_MIB_TCPFACKREORDER;
	else
		mib = TCPEXT_MIB_TCPSACKREORDER;
	TCP_NET_INC(sock_net(sk), mib);
	// With reordering seen, the distance to the highest SACK no longer
	// proves a segment lost.
	tcp_disable_fack(tp);
}
EXPORT_SYMBOL(tcp_update_reordering);

static void tcp_dsack_seen(tcp_sock *tp) { tp->rx_opt.sack_ok |= 4; }

// A first block below the ACK, or inside the second block, reports data
// received twice.
static bool tcp_check_dsack(struct sock *sk, const sk_buff *ack_skb, const tcp_sack_block *sp, int num_sacks,
			    u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	const u32 start0 = sp[0].start_seq, end0 = sp[0].end_seq;
	bool dup = false;
	if (before(start0, TCP_SKB_CB(ack_skb)->ack_seq)) {
		dup = true;
		tcp_dsack_seen(tp);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPDSACKRECV);
	} else if (num_sacks > 1) {
		if (!after(end0, sp[1].end_seq) && !before(start0, sp[1].start_seq)) {
			dup = true;
			tcp_dsack_seen(tp);
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPDSACKOFORECV);
		}
	}
	// A duplicate of a retransmission proves that retransmission needless.
	if (dup && !after(end0, prior_snd_una) && after(end0, tp->undo_marker))
		tp->undo_retrans--;
	return dup;
}

// Blocks past what was sent, empty or reversed ones are the peer's error
// (or an attack); a D-SACK from SND.UNA down is kept only while it can prove
// a retransmission needless and still reaches into what is unacknowledged
// (one wholly below has nothing left to tag; its undo was counted already).
static bool tcp_is_sackblock_valid(const tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
	if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
		return false;
	if (!before(start_seq, tp->snd_nxt))
		return false;
	if (after(start_seq, tp->snd_una))
		return true;
	if (!is_dsack || !tp->undo_marker)
		return false;
	if (!after(end_seq, tp->snd_una))
		return false;
	if (!before(start_seq, tp->undo_marker))
		return true;
	if (!after(end_seq, tp->undo_marker))
		return false;
	return !before(start_seq, end_seq - tp->max_window);
}

u8 tcp_sacktag_one(sk_buff *skb, struct sock *sk, tcp_sacktag_state *state, int dup_sack, int pcount)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	u8 sacked = cb->sacked;
	int fack_count = state->fack_count;

	if (dup_sack && (sacked & TCPCB_RETRANS)) {
		if (after(cb->end_seq, tp->undo_marker))
			tp->undo_retrans--;
		if (sacked & TCPCB_SACKED_ACKED)
			state->reord = min_int(fack_count, state->reord);
	}
	if (!after(cb->end_seq, tp->snd_una))
		return sacked;

	if (!(sacked & TCPCB_SACKED_ACKED)) {
		if (sacked & TCPCB_SACKED_RETRANS) {
			// A retransmission still in flight stays counted unless the
			// original was given up as lost: then the peer has the data.
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~(TCPCB_LOST | TCPCB_SACKED_RETRANS);
				tp->lost_out -= (u32)pcount;
				tp->retrans_out -= (u32)pcount;
			}
		} else {
			if (!(sacked & TCPCB_RETRANS)) {
				// An original below the highest SACK arrived late.
				if (before(cb->seq, tcp_highest_sack_seq(tp)))
					state->reord = min_int(fack_count, state->reord);
				if (!after(cb->end_seq, tp->frto_highmark))
					state->flag |= FLAG_ONLY_ORIG_SACKED;
			}
			if (sacked & TCPCB_LOST) {
				sacked &= (u8)~TCPCB_LOST;
				tp->lost_out -= (u32)pcount;
			}
		}
		sacked |= TCPCB_SACKED_ACKED;
		state->flag |= FLAG_DATA_SACKED;
		tp->sacked_out += (u32)pcount;
		fack_count += pcount;
		if (!tcp_is_fack(tp) && tp->lost_skb_hint && before(cb->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
			tp->lost_cnt_hint += pcount;
		if ((u32)fack_count > tp->fackets_out)
			tp->fackets_out = (u32)fack_count;
	}
	// A D-SACK of a retransmission: that copy arrived, nothing is in flight.
	if (dup_sack && (sacked & TCPCB_SACKED_RETRANS)) {
		sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= (u32)pcount;
	}
	return sacked;
}
EXPORT_SYMBOL(tcp_sacktag_one);

int tcp_match_skb_to_sack(struct sock *sk, sk_buff *skb, u32 start_seq, u32 end_seq)
{
	tcp_skb_cb *cb = TCP_SKB_CB(skb);
	int in_sack = !after(start_seq, cb->seq) && !before(end_seq, cb->end_seq);
	if (tcp_skb_pcount(skb) > 1 && !in_sack && after(cb->end_seq, start_seq)) {
		const unsigned mss = (unsigned)tcp_skb_mss(skb);
		unsigned pkt_len;
		in_sack = !after(start_seq, cb->seq);
		if (!in_sack) {
			pkt_len = start_seq - cb->seq;
			if (pkt_len < mss)
				pkt_len = mss;
		} else {
			pkt_len = end_seq - cb->seq;
			if (pkt_len < mss)
				return -EINVAL;
		}
		// Split on segment boundaries only, so that each part keeps
		// whole segments.
		if (pkt_len > mss) {
			unsigned new_len = (pkt_len / mss) * mss;
			if (!in_sack && new_len < pkt_len) {
				new_len += mss;
				if (new_len >= skb->len)
					return 0;
			}
			pkt_len = new_len;
		}
		int err = tcp_fragment(sk, skb, pkt_len, mss);
		if (err < 0)
			return err;
	}
	return in_sack;
}
EXPORT_SYMBOL(tcp_match_skb_to_sack);

// Bytes per segment of a buffer: its length when it is one segment.
static int tcp_skb_seglen(const sk_buff *skb) { return tcp_skb_pcount(skb) == 1 ? (int)skb->len : tcp_skb_mss(skb); }

static sk_buff *tcp_write_queue_prev(const struct sock *sk, const sk_buff *skb)
{
	return skb->prev == (const sk_buff *)&sk->sk_write_queue ? nullptr : skb->prev;
}

// Only a device that segments large buffers takes the merged ones.
static bool tcp_can_merge_sacked(struct sock *sk)
{
	const dst_entry *dst = __sk_dst_get(sk);
	unsigned long features = dst && dst->dev ? netdev_features_hint(dst->dev) : 0;
	return (features & NETIF_F_TSO) && (features & NETIF_F_SG);
}

// Accounts pcount segments (shifted bytes) moved from the front of skb to
// its SACKed predecessor. 1: skb was emptied and is gone.
int tcp_shifted_skb(struct sock *sk, sk_buff *skb, tcp_sacktag_state *state, unsigned int pcount, int shifted,
		    int mss, int dup_sack)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *prev = tcp_write_queue_prev(sk, skb);
	// The moved segments now lie below a hint that was this buffer, and
	// the lost walk counts them there (with FACK every one, else as the
	// SACKed ones they are). A hint further on already counts them from
	// the tagging below.
	if (skb == tp->lost_skb_hint)
		tp->lost_cnt_hint += (int)pcount;

	TCP_SKB_CB(prev)->end_seq += (u32)shifted;
	TCP_SKB_CB(skb)->seq += (u32)shifted;
	skb_shinfo(prev)->gso_segs = (unsigned short)(skb_shinfo(prev)->gso_segs + pcount);
	skb_shinfo(skb)->gso_segs = (unsigned short)(skb_shinfo(skb)->gso_segs - pcount);
	if (!skb_shinfo(prev)->gso_size) {
		skb_shinfo(prev)->gso_size = (unsigned short)mss;
		skb_shinfo(prev)->gso_type = 0x1; // TCP over IPv4
	}
	if (skb_shinfo(skb)->gso_segs <= 1) {
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	}
	// The moved segments are SACKed now; the counters learn it here, the
	// tags are the predecessor's already.
	(void)tcp_sacktag_one(skb, sk, state, dup_sack, (int)pcount);
	TCP_SKB_CB(prev)->sacked |= (u8)(TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);

	if (skb->len > 0) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSACKSHIFTED);
		return 0;
	}
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = prev;
	if (skb == tp->scoreboard_skb_hint)
		tp->scoreboard_skb_hint = prev;
	if (skb == tp->lost_skb_hint) {
		tp->lost_skb_hint = prev;
		tp->lost_cnt_hint -= (int)tcp_skb_pcount(prev);
	}
	// A FIN or PSH of the emptied buffer belongs to the one that has its
	// bytes now.
	TCP_SKB_CB(prev)->flags |= TCP_SKB_CB(skb)->flags;
	if (skb == tp->highest_sack)
		tcp_advance_highest_sack(sk, skb);
	__skb_unlink(skb, &sk->sk_write_queue);
	sk_wmem_queued_add(sk, -((int)skb->truesize));
	kfree_skb(skb);
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSACKMERGED);
	return 1;
}
EXPORT_SYMBOL(tcp_shifted_skb);

static bool tcp_skb_can_shift(const sk_buff *skb) { return !skb_headlen(skb) && skb_is_nonlinear(skb); }

// Moves the part of skb that [start_seq, end_seq) SACKs into its SACKed
// predecessor instead of splitting skb. Returns the buffer the walk goes
// on from (the predecessor when something moved), skb itself when there
// is nothing to do, none when the caller must match and split instead.
static sk_buff *tcp_shift_skb_data(struct sock *sk, sk_buff *skb, tcp_sacktag_state *state, u32 start_seq,
				   u32 end_seq, int dup_sack)
{
	tcp_sock *tp = tcp_sk(sk);
	const tcp_skb_cb *cb = TCP_SKB_CB(skb);
	sk_buff *prev;
	int len, mss;
	unsigned pcount;

	if (!tcp_can_merge_sacked(sk))
		goto fallback;
	// A retransmission in flight of a buffer not given up as lost keeps
	// its own tags.
	if (!dup_sack && (cb->sacked & (TCPCB_LOST | TCPCB_SACKED_RETRANS)) == TCPCB_SACKED_RETRANS)
		goto fallback;
	if (!tcp_skb_can_shift(skb) || !after(cb->end_seq, tp->snd_una))
		goto fallback;
	prev = tcp_write_queue_prev(sk, skb);
	if (!prev || (TCP_SKB_CB(prev)->sacked & TCPCB_TAGBITS) != TCPCB_SACKED_ACKED)
		goto fallback;

	if (!after(start_seq, cb->seq) && !before(end_seq, cb->end_seq)) {
		// The block covers all of it.
		len = (int)skb->len;
		pcount = tcp_skb_pcount(skb);
		mss = tcp_skb_seglen(skb);
		if (mss != tcp_skb_seglen(prev))
			goto fallback;
	} else {
		if (!after(cb->end_seq, start_seq) || tcp_skb_pcount(skb) <= 1)
			return skb;
		// A block starting inside the buffer is for the split.
		if (after(start_seq, cb->seq))
			goto fallback;
		len = (int)(end_seq - cb->seq);
		mss = tcp_skb_mss(skb);
		if (mss != tcp_skb_seglen(prev))
			goto fallback;
		if (len < mss)
			return skb;
		pcount = (unsigned)(len / mss);
		len = (int)pcount * mss;
	}
	if (!skb_shift(prev, skb, len))
		goto fallback;
	if (tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack)) {
		// The hole is gone: the next buffer may join as well.
		sk_buff *next = tcp_write_queue_next(sk, prev);
		if (next && next != tcp_send_head(sk) && tcp_skb_can_shift(next) &&
		    (TCP_SKB_CB(next)->sacked & TCPCB_TAGBITS) == TCPCB_SACKED_ACKED && tcp_skb_seglen(next) == mss) {
			const unsigned n = tcp_skb_pcount(next);
			const int next_len = (int)next->len;
			if (skb_shift(prev, next, next_len)) {
				pcount += n;
				tcp_shifted_skb(sk, next, state, n, next_len, mss, 0);
			}
		}
	}
	state->fack_count += (int)pcount;
	return prev;
fallback:
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSACKSHIFTFALLBACK);
	return nullptr;
}

sk_buff *tcp_sacktag_walk(sk_buff *skb, struct sock *sk, const tcp_sack_block *next_dup,
			  tcp_sacktag_state *state, u32 start_seq, u32 end_seq, int dup_sack_in)
{
	tcp_sock *tp = tcp_sk(sk);
	for (; tcp_sent(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		int in_sack = 0;
		int dup_sack = dup_sack_in;
		if (!before(TCP_SKB_CB(skb)->seq, end_seq))
			break;
		if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
			in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
			if (in_sack > 0)
				dup_sack = 1;
		}
		if (in_sack <= 0) {
			sk_buff *moved = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
			if (moved) {
				if (moved != skb) {
					skb = moved;
					continue;
				}
				in_sack = 0;
			} else {
				in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
			}
		}
		if (in_sack < 0)
			break;
		if (in_sack) {
			TCP_SKB_CB(skb)->sacked =
				tcp_sacktag_one(skb, sk, state, dup_sack, (int)tcp_skb_pcount(skb));
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				tcp_advance_highest_sack(sk, skb);
		}
		state->fack_count += (int)tcp_skb_pcount(skb);
	}
	return skb;
}
EXPORT_SYMBOL(tcp_sacktag_walk);

// Moves to the first buffer that ends after skip_to_seq.
static sk_buff *tcp_sacktag_skip(sk_buff *skb, struct sock *sk, tcp_sacktag_state *state, u32 skip_to_seq)
{
	for (; tcp_sent(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
			break;
		state->fack_count += (int)tcp_skb_pcount(skb);
	}
	return skb;
}

static sk_buff *tcp_maybe_skipping_dsack(sk_buff *skb, struct sock *sk, const tcp_sack_block *next_dup,
					 tcp_sacktag_state *state, u32 skip_to_seq)
{
	if (!next_dup)
		return skb;
	if (before(next_dup->start_seq, skip_to_seq)) {
		skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
		skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, 1);
	}
	return skb;
}

// A retransmission sent before data that is now SACKed should have arrived
// first: when it has not, it was lost too and goes again.
static void tcp_mark_lost_retrans(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	const u32 received_upto = tcp_highest_sack_seq(tp);
	if (!tcp_is_fack(tp) || !tp->retrans_out || !tp->lost_retrans_low ||
	    inet_csk(sk)->icsk_ca_state != TCP_CA_Recovery || !after(received_upto, tp->lost_retrans_low))
		return;
	u32 cnt = 0;
	u32 new_low_seq = tp->snd_nxt;
	for (sk_buff *skb = tcp_write_queue_head(sk); tcp_sent(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		tcp_skb_cb *cb = TCP_SKB_CB(skb);
		if (cnt == tp->retrans_out)
			break;
		if (!after(cb->end_seq, tp->snd_una))
			continue;
		if (!(cb->sacked & TCPCB_SACKED_RETRANS))
			continue;
		if (after(received_upto, cb->ack_seq)) {
			cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_out -= tcp_skb_pcount(skb);
			// Usually still marked lost from the first time: the
			// retransmission is what was lost, and it counts.
			tcp_skb_mark_lost(tp, skb);
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPLOSTRETRANSMIT);
		} else {
			if (before(cb->ack_seq, new_low_seq))
				new_low_seq = cb->ack_seq;
			cnt += tcp_skb_pcount(skb);
		}
	}
	if (tp->retrans_out)
		tp->lost_retrans_low = new_low_seq;
}

static void tcp_verify_left_out(const tcp_sock *tp) { TCP_SB_WARN(tcp_left_out(tp) > tp->packets_out); }

int tcp_sacktag_write_queue(struct sock *sk, const sk_buff *ack_skb, u32 prior_snd_una)
{
	tcp_sock *tp = tcp_sk(sk);
	const u8 *ptr = (const u8 *)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
	const tcp_sack_block_wire *sp_wire = (const tcp_sack_block_wire *)(ptr + 2);
	const int cache_len = (int)(sizeof(tp->recv_sack_cache) / sizeof(tp->recv_sack_cache[0]));
	tcp_sack_block sp[TCP_NUM_SACKS];
	int num_sacks = (ptr[1] - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK;
	if (num_sacks > TCP_NUM_SACKS)
		num_sacks = TCP_NUM_SACKS;
	if (num_sacks <= 0)
		return 0;

	tcp_sacktag_state state = {.reord = (int)tp->packets_out, .fack_count = 0, .flag = 0};
	if (!tp->sacked_out) {
		if (TCP_SB_WARN(tp->fackets_out))
			tp->fackets_out = 0;
		tcp_highest_sack_reset(sk);
	}
	for (int i = 0; i < num_sacks; i++) {
		sp[i].start_seq = get_be32(&sp_wire[i].start_seq);
		sp[i].end_seq = get_be32(&sp_wire[i].end_seq);
	}
	const bool found_dup_sack = tcp_check_dsack(sk, ack_skb, sp, num_sacks, prior_snd_una);
	if (found_dup_sack)
		state.flag |= FLAG_DSACKING_ACK;

	// An ACK this old says nothing about the queue now.
	if (before(TCP_SKB_CB(ack_skb)->ack_seq, prior_snd_una - tp->max_window))
		return 0;
	if (!tp->packets_out)
		goto out;

	{
		int used = 0;
		int first_sack_index = 0;
		for (int i = 0; i < num_sacks; i++) {
			const bool dup_sack = !i && found_dup_sack;
			sp[used] = sp[i];
			if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used].start_seq, sp[used].end_seq)) {
				if (dup_sack) {
					TCP_NET_INC(sock_net(sk), tp->undo_marker ? TCPEXT_MIB_TCPDSACKIGNOREDOLD
										  : TCPEXT_MIB_TCPDSACKIGNOREDNOUNDO);
				} else if (!(!after(sp[used].end_seq, tp->snd_una) &&
					     TCP_SKB_CB(ack_skb)->ack_seq != tp->snd_una)) {
					// A block below an ACK that moved is just late.
					TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSACKDISCARD);
				}
				if (i == 0)
					first_sack_index = -1;
				continue;
			}
			// Tells nothing new.
			if (!after(sp[used].end_seq, prior_snd_una))
				continue;
			used++;
		}

		// Ascending order, the D-SACK's place followed through the swaps.
		for (int i = used - 1; i > 0; i--) {
			for (int j = 0; j < i; j++) {
				if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
					tcp_sack_block tmp = sp[j];
					sp[j] = sp[j + 1];
					sp[j + 1] = tmp;
					if (j == first_sack_index)
						first_sack_index = j + 1;
					else if (j + 1 == first_sack_index)
						first_sack_index = j;
				}
			}
		}

		sk_buff *skb = tcp_write_queue_head(sk);
		const tcp_sack_block *cache;
		const tcp_sack_block *const cache_end = tp->recv_sack_cache + cache_len;
		if (!tp->sacked_out) {
			cache = cache_end;
		} else {
			cache = tp->recv_sack_cache;
			while (cache < cache_end && !cache->start_seq && !cache->end_seq)
				cache++;
		}

		int i = 0;
		while (i < used) {
			const u32 start_seq = sp[i].start_seq;
			const u32 end_seq = sp[i].end_seq;
			const int dup_sack = found_dup_sack && i == first_sack_index;
			const tcp_sack_block *next_dup = nullptr;
			if (found_dup_sack && i + 1 == first_sack_index)
				next_dup = &sp[i + 1];

			if (after(end_seq, tp->high_seq))
				state.flag |= FLAG_DATA_LOST;

			while (cache < cache_end && !after(cache->end_seq, start_seq))
				cache++;

			// What the previous ACK already covered is not walked again.
			if (cache < cache_end && !dup_sack && after(end_seq, cache->start_seq)) {
				if (before(start_seq, cache->start_seq)) {
					skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
					skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, cache->start_seq,
							       dup_sack);
				}
				if (!after(end_seq, cache->end_seq))
					goto advance_sp;
				skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, &state, cache->end_seq);
				if (tcp_highest_sack_seq(tp) == cache->end_seq) {
					skb = tp->highest_sack;
					if (!skb)
						break;
					state.fack_count = (int)tp->fackets_out;
					cache++;
					goto walk;
				}
				skb = tcp_sacktag_skip(skb, sk, &state, cache->end_seq);
				cache++;
				continue;
			}

			if (!before(start_seq, tcp_highest_sack_seq(tp))) {
				skb = tp->highest_sack;
				if (!skb)
					break;
				state.fack_count = (int)tp->fackets_out;
			}
			skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
walk:
			skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);
advance_sp:
			if (after(end_seq, tp->frto_highmark))
				state.flag &= ~FLAG_ONLY_ORIG_SACKED;
			i++;
		}

		int k = 0;
		for (; k < cache_len - used; k++)
			tp->recv_sack_cache[k] = tcp_sack_block{0, 0};
		for (int j = 0; j < used; j++)
			tp->recv_sack_cache[k++] = sp[j];

		tcp_mark_lost_retrans(sk);
		tcp_verify_left_out(tp);

		if (state.reord < (int)tp->fackets_out &&
		    (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker) &&
		    (!tp->frto_highmark || after(tp->snd_una, tp->frto_highmark)))
			tcp_update_reordering(sk, (int)tp->fackets_out - state.reord, 0);
	}
out:
	TCP_SB_WARN((int)tp->sacked_out < 0);
	TCP_SB_WARN((int)tp->lost_out < 0);
	TCP_SB_WARN((int)tp->retrans_out < 0);
	TCP_SB_WARN((int)tcp_packets_in_flight(tp) < 0);
	return state.flag;
}
EXPORT_SYMBOL(tcp_sacktag_write_queue);

void tcp_adjust_pcount(struct sock *sk, const sk_buff *skb, int decr)
{
	tcp_sock *tp = tcp_sk(sk);
	const u8 sacked = TCP_SKB_CB(skb)->sacked;
	tp->packets_out = (u32)((int)tp->packets_out - decr);
	if (sacked & TCPCB_SACKED_ACKED)
		tp->sacked_out = (u32)((int)tp->sacked_out - decr);
	if (sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_out = (u32)((int)tp->retrans_out - decr);
	if (sacked & TCPCB_LOST)
		tp->lost_out = (u32)((int)tp->lost_out - decr);
	// Reno's emulated SACKs stand for segments that are gone.
	if (tcp_is_reno(tp) && decr > 0)
		tp->sacked_out -= (u32)decr < tp->sacked_out ? (u32)decr : tp->sacked_out;
	if (tcp_is_sack(tp) && tp->sacked_out && after(tcp_highest_sack_seq(tp), TCP_SKB_CB(skb)->seq))
		tp->fackets_out = (u32)((int)tp->fackets_out - decr);
	// The lost walk counts every segment below its hint with FACK and Reno.
	if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    (tcp_is_fack(tp) || tcp_is_reno(tp) || (sacked & TCPCB_SACKED_ACKED)))
		tp->lost_cnt_hint -= decr;
	tcp_verify_left_out(tp);
}
EXPORT_SYMBOL(tcp_adjust_pcount);

// Marks as lost, from the head, the segments that the SACKs (or, without
// FACK, the SACKed count) say cannot be merely delayed. The walk resumes
// where the last one stopped: every ACK of a recovery calls it again.
void tcp_mark_head_lost(struct sock *sk, int packets)
{
	tcp_sock *tp = tcp_sk(sk);
	TCP_SB_WARN(packets > (int)tp->packets_out);
	sk_buff *skb = tp->lost_skb_hint;
	int cnt = tp->lost_cnt_hint;
	if (!skb) {
		skb = tcp_write_queue_head(sk);
		cnt = 0;
	}
	for (; tcp_sent(sk, skb); skb = tcp_write_queue_next(sk, skb)) {
		tcp_skb_cb *cb = TCP_SKB_CB(skb);
		tp->lost_skb_hint = skb;
		tp->lost_cnt_hint = cnt;
		if (after(cb->end_seq, tp->high_seq))
			break;
		const int oldcnt = cnt;
		if (tcp_is_fack(tp) || tcp_is_reno(tp) || (cb->sacked & TCPCB_SACKED_ACKED))
			cnt += (int)tcp_skb_pcount(skb);
		if (cnt > packets) {
			if (tcp_is_sack(tp) || oldcnt >= packets)
				break;
			const unsigned mss = (unsigned)tcp_skb_mss(skb);
			if (tcp_fragment(sk, skb, (unsigned)(packets - oldcnt) * mss, mss) < 0)
				break;
			cnt = packets;
		}
		tcp_skb_mark_lost(tp, skb);
	}
	tcp_verify_left_out(tp);
}
EXPORT_SYMBOL(tcp_mark_head_lost);
