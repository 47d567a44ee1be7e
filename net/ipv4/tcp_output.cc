// TCP output: building segments with their options and window, the send
// loop over the write queue, retransmission and the control segments.
#include "net/checksum.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/printk.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/string.h"
#include "vorix/swap.h"

// Turns the socket's write queue into segments on the wire. The queue holds the buffers already
// sent, then the unsent ones from sk_send_head on; the send loop tests that head against the
// congestion window, the peer's window and Nagle, cuts it if need be and passes it to
// tcp_transmit_skb, which puts the headers on a copy and hands that down. Once that succeeds,
// tcp_event_new_data_sent advances the send head, snd_nxt and packets_out. Resends take the same
// transmit step but leave snd_nxt alone, while plain ACKs, resets and empty probes are built fresh
// and not queued.
int sysctl_tcp_retrans_collapse = 1;
// Caps the first window, and later ones sent without scaling, at MAX_TCP_WINDOW, for peers that
// treat the 16-bit field as signed.
int sysctl_tcp_workaround_signed_windows = 0;
// The part of a window, as a divisor, that must be open before tcp_tso_should_defer stops waiting:
// 3 means a third. Zero selects a test against the reordering degree instead.
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_mtu_probing = 0;
int sysctl_tcp_base_mss = TCP_BASE_MSS;
int sysctl_tcp_slow_start_after_idle = 1;

static void tcp_clear_skb_cb(sk_buff *skb) { __builtin_memset(skb->cb, 0, sizeof(skb->cb)); }

// Fills the control block of a segment without data. SYN and FIN take a sequence number, so
// end_seq is seq + 1 for them and equals seq for a plain ACK or RST. Callers pass at most one of
// the two, as only one number is added.
static void tcp_init_nondata_skb(sk_buff *skb, u32 seq, u8 flags)
{
	// Over IPv4 this has tcp_v4_send_check sum the whole segment in software.
	skb->ip_summed = CHECKSUM_NONE;
	TCP_SKB_CB(skb)->flags = flags;
	TCP_SKB_CB(skb)->sacked = 0;
	skb_shinfo(skb)->gso_segs = 1;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	TCP_SKB_CB(skb)->seq = seq;
	if (flags & (TCPHDR_SYN | TCPHDR_FIN))
		seq++;
	TCP_SKB_CB(skb)->end_seq = seq;
}

// A buffer for the write queue: header room reserved, its memory granted
// by the scheduler (charged to the sock once queued). The linear room is
// exactly size: the allocator's rounding goes to the headroom, so that a
// buffer asked with none takes all its data in pages.
sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp)
{
	size = ALIGN(size, 4);
	sk_buff *skb = alloc_skb((unsigned)size + MAX_TCP_HEADER, gfp);
	if (!skb) {
		// Memory ran out: every TCP socket is to use less, this one at
		// once.
		tcp_enter_memory_pressure(sk);
		sk_stream_moderate_sndbuf(sk);
		return nullptr;
	}
	// The grant covers the buffer's whole truesize, not just its data. A refusal looks to the
	// caller like a failed allocation: null, with nothing left to free.
	if (!sk_wmem_schedule(sk, (int)skb->truesize)) {
		kfree_skb(skb);
		return nullptr;
	}
	// With a tailroom of 512 and a size of 100, 412 bytes are reserved and 100 stay for data. As
	// size + MAX_TCP_HEADER was asked for, the headroom is at least MAX_TCP_HEADER.
	skb_reserve(skb, skb_tailroom(skb) - size);
	tcp_clear_skb_cb(skb);
	return skb;
}

// The buffer must already carry its final end_seq: write_seq is taken from it, and that is what
// uses up the number of a FIN built at write_seq.
static void tcp_queue_skb(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	// Declares that the queued buffer will not touch its header area, so that a clone made for
	// sending may write headers there without copying first.
	skb_header_release(skb);
	tp->write_seq = TCP_SKB_CB(skb)->end_seq;
	tcp_add_write_queue_tail(sk, skb);
	sk_wmem_queued_add(sk, (int)skb->truesize);
}

// Writes the options as 32-bit words, padded with NOPs. The sizes added up by tcp_syn_options,
// tcp_established_options and tcp_make_synack must match what is written here to the word: the
// header room was pushed from their sum, and nothing here checks it.
void tcp_options_write(__be32 *ptr, tcp_sock *tp, const tcp_out_options *opts)
{
	// Only the SYN paths set mss; other segments leave it zero from the caller's cleared struct,
	// and the option is skipped.
	if (opts->mss)
		*ptr++ = htonl((TCPOPT_MSS << 24) | (TCPOLEN_MSS << 16) | opts->mss);
	if (opts->options & OPTION_TS) {
		// SACK-permitted takes the place of the two NOPs that would pad the timestamps, which is
		// why it adds no size when both are offered.
		if (opts->options & OPTION_SACK_ADVERTISE)
			*ptr++ = htonl((TCPOPT_SACK_PERM << 24) | (TCPOLEN_SACK_PERM << 16) | (TCPOPT_TIMESTAMP << 8) |
				       TCPOLEN_TIMESTAMP);
		else
			*ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
		*ptr++ = htonl(opts->tsval);
		*ptr++ = htonl(opts->tsecr);
	}
	if ((opts->options & OPTION_SACK_ADVERTISE) && !(opts->options & OPTION_TS))
		*ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) | TCPOLEN_SACK_PERM);
	if (opts->options & OPTION_WSCALE)
		*ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) | opts->ws);
	if (opts->num_sack_blocks) {
		const tcp_sack_block *sp = tp->rx_opt.dsack ? tp->duplicate_sack : tp->selective_acks;
		*ptr++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
			       (TCPOLEN_SACK_BASE + (opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK)));
		for (int i = 0; i < opts->num_sack_blocks; ++i) {
			*ptr++ = htonl(sp[i].start_seq);
			*ptr++ = htonl(sp[i].end_seq);
		}
		if (tp->rx_opt.dsack) {
			tp->rx_opt.dsack = 0;
			tp->rx_opt.num_sacks = tp->rx_opt.num_sacks;
		}
	}
}
EXPORT_SYMBOL(tcp_options_write);

// Chooses a SYN's options and returns their aligned size. What is offered follows the sysctls, not
// anything learned from the peer. With all of them on the sum is 4 + 12 + 4 = 20 bytes, for a TCP
// header of 40.
static unsigned tcp_syn_options(struct sock *sk, sk_buff *skb, tcp_out_options *opts)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned size = 0;
	const dst_entry *dst = __sk_dst_get(sk);
	// The route's advertised MSS may have dropped since advmss was set; it is lowered here but not
	// raised.
	if (dst && dst_metric(dst, RTAX_ADVMSS) && dst_metric(dst, RTAX_ADVMSS) < tp->advmss)
		tp->advmss = (u16)dst_metric(dst, RTAX_ADVMSS);
	opts->mss = tp->advmss;
	size += TCPOLEN_MSS_ALIGNED;
	if (sysctl_tcp_timestamps) {
		opts->options |= OPTION_TS;
		opts->tsval = TCP_SKB_CB(skb)->when;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (sysctl_tcp_window_scaling) {
		opts->ws = (u8)tp->rx_opt.rcv_wscale;
		opts->options |= OPTION_WSCALE;
		size += TCPOLEN_WSCALE_ALIGNED;
	}
	if (sysctl_tcp_sack) {
		opts->options |= OPTION_SACK_ADVERTISE;
		if (!(opts->options & OPTION_TS))
			size += TCPOLEN_SACKPERM_ALIGNED;
	}
	return size;
}

// Chooses the options of a segment after the SYN and returns their size, which changes from one
// segment to the next as SACK blocks come and go. tcp_current_mss passes a null skb because it
// needs the size only; the timestamp value is then zero.
unsigned tcp_established_options(struct sock *sk, sk_buff *skb, tcp_out_options *opts)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned size = 0;
	if (tp->rx_opt.tstamp_ok) {
		opts->options |= OPTION_TS;
		opts->tsval = skb ? TCP_SKB_CB(skb)->when : 0;
		opts->tsecr = tp->rx_opt.ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	unsigned eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
	if (eff_sacks) {
		const unsigned remaining = MAX_TCP_OPTION_SPACE - size;
		// Of 40 bytes of option space, timestamps leave 28, so (28 - 4) / 8 = 3 blocks fit;
		// without them it is (40 - 4) / 8 = 4. Blocks beyond that are left off this segment.
		unsigned n = (remaining - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
		opts->num_sack_blocks = (u8)(eff_sacks < n ? eff_sacks : n);
		size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
	}
	return size;
}
EXPORT_SYMBOL(tcp_established_options);

// Computes the window that the free buffer space allows, without promising that it stays at or
// above what was offered before; tcp_select_window sees to that. Small windows are avoided, since
// they would draw tiny segments from the peer.
u32 __tcp_select_window(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	int mss = icsk->icsk_ack.rcv_mss;
	int free_space = tcp_space(sk);
	int full_space = tcp_full_space(sk);
	if ((int)tp->window_clamp < full_space)
		full_space = (int)tp->window_clamp;
	// With a buffer smaller than one segment, the division by mss below would otherwise give a
	// zero window even when the buffer is empty.
	if (mss > full_space)
		mss = full_space;
	if (free_space < full_space / 2) {
		icsk->icsk_ack.quick = 0;
		if (tcp_memory_pressure && tp->rcv_ssthresh > 4U * tp->advmss)
			tp->rcv_ssthresh = 4U * tp->advmss;
		// Less than half the space is free and not even one segment fits: closing the window is
		// better than offering a sliver.
		if (free_space < mss)
			return 0;
	}
	if (free_space > (int)tp->rcv_ssthresh)
		free_space = (int)tp->rcv_ssthresh;
	u32 window;
	if (tp->rx_opt.rcv_wscale) {
		window = (u32)free_space;
		// Rounded up, since rounding down could turn a small space into a zero window once
		// shifted. With a scale of 7, 1000 bytes become 1024 and go out as 8.
		window = ((window + (1U << tp->rx_opt.rcv_wscale) - 1) >> tp->rx_opt.rcv_wscale) << tp->rx_opt.rcv_wscale;
	} else {
		window = tp->rcv_wnd;
		if (mss <= 0)
			mss = 1;
		// The old window is kept while it is within a segment of the free space, so the offer
		// moves in whole segments. With an mss of 1000 and 5500 free, an old window of 5000 stays,
		// while 4000 is not above 4500 and becomes 5000.
		if ((int)window <= free_space - mss || (int)window > free_space)
			window = (u32)((free_space / mss) * mss);
		else if (mss == full_space && free_space > (int)window + (full_space >> 1))
			window = (u32)free_space;
	}
	return window;
}
EXPORT_SYMBOL(__tcp_select_window);

// Picks the window field for a segment about to leave and records the offer: rcv_wnd and rcv_wup
// together fix the right edge the peer may send up to. Call it only for a segment that carries the
// result, or the record no longer matches what the peer was told.
static u16 tcp_select_window(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 cur_win = tcp_receive_window(tp);
	u32 new_win = __tcp_select_window(sk);
	// An edge once offered is not pulled back, as the peer may already have sent up to it. The
	// remaining window is rounded up so that the shift loses nothing: with a scale of 3, 1001
	// becomes 1008.
	if (new_win < cur_win)
		new_win = ((cur_win + (1U << tp->rx_opt.rcv_wscale) - 1) >> tp->rx_opt.rcv_wscale) << tp->rx_opt.rcv_wscale;
	tp->rcv_wnd = new_win;
	tp->rcv_wup = tp->rcv_nxt;
	if (!tp->rx_opt.rcv_wscale && sysctl_tcp_workaround_signed_windows)
		new_win = new_win < MAX_TCP_WINDOW ? new_win : MAX_TCP_WINDOW;
	else {
		u32 lim = 65535U << tp->rx_opt.rcv_wscale;
		new_win = new_win < lim ? new_win : lim;
	}
	new_win >>= tp->rx_opt.rcv_wscale;
	// Clearing pred_flags takes incoming segments off the header-prediction path, so that they get
	// the full checks while the window is closed.
	if (new_win == 0)
		tp->pred_flags = 0;
	return (u16)new_win;
}

// Bookkeeping for a segment that carries data, new or resent. packets_out is raised only after the
// transmit, so it is still zero here for the first segment after an idle spell, and only that one
// can restart the window.
static void tcp_event_data_sent(tcp_sock *tp, struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	const u32 now = tcp_time_stamp;
	if (sysctl_tcp_slow_start_after_idle && !tp->packets_out && (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto) {
		// Restart the window after idle: it no longer reflects the path.
		tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		u32 restart_cwnd = tcp_init_cwnd(tp, __sk_dst_get(sk));
		if (restart_cwnd > tp->snd_cwnd)
			restart_cwnd = tp->snd_cwnd;
		u32 cwnd = tp->snd_cwnd;
		s32 delta = (s32)(now - tp->lsndtime);
		// One halving for each further RTO of silence, down to the restart window. Idle for 700
		// ticks with an RTO of 200 and a restart window of 4, the remainders are 500, 300 and 100,
		// so a cwnd of 40 goes to 20, 10 and 5; the next step is negative and ends it.
		while ((delta -= (s32)icsk->icsk_rto) > 0 && cwnd > restart_cwnd)
			cwnd >>= 1;
		tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
		tp->snd_cwnd_stamp = now;
		tp->snd_cwnd_used = 0;
	}
	tp->lsndtime = now;
	// Data sent this soon after data arrived suggests a two-way exchange, where an ACK can ride on
	// the reply. pingpong lets tcp_send_delayed_ack wait longer.
	if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato)
		icsk->icsk_ack.pingpong = 1;
}

// Each segment with ACK set acknowledges what has arrived, so it uses up quick-ACK credit and
// makes the delayed-ACK timer needless. The comparison before the subtraction keeps the 8-bit
// credit from wrapping below zero.
static void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
	inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ack.quick) {
		if (pkts >= icsk->icsk_ack.quick) {
			icsk->icsk_ack.quick = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		} else {
			icsk->icsk_ack.quick = (u8)(icsk->icsk_ack.quick - pkts);
		}
	}
	inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
}

// Puts the TCP header and options on a segment and hands it to the network layer. The control
// block's seq, end_seq, flags and when must be set beforehand. With clone_it the caller keeps its
// buffer for a resend and a copy goes down; without it the buffer itself goes, and the callers do
// not touch it again. Nonzero means the segment is not to be counted as sent.
int tcp_transmit_skb(struct sock *sk, sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	inet_sock *inet = inet_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	tcp_out_options opts{};
	unsigned tcp_options_size, tcp_header_size;

	TCP_WARN_ON(!tcp_skb_pcount(skb));
	// Stamped before the copy: the acknowledgement finds the send time on
	// the queued buffer.
	if (icsk->icsk_ca_ops->flags & TCP_CONG_RTT_STAMP)
		skb->tstamp = ktime_get_real();
	if (clone_it) {
		// A buffer still shared with an earlier transmission may have that one's headers in front
		// of its data, so its head is copied; otherwise a clone will do. From here on skb, and tcb
		// below, belong to the copy.
		skb = skb_cloned(skb) ? pskb_copy(skb, gfp_mask) : skb_clone(skb, gfp_mask);
		if (!skb)
			return -ENOBUFS;
	}
	const tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	if (tcb->flags & TCPHDR_SYN)
		tcp_options_size = tcp_syn_options(sk, skb, &opts);
	else
		tcp_options_size = tcp_established_options(sk, skb, &opts);
	tcp_header_size = tcp_options_size + sizeof(tcphdr);
	if (tcp_packets_in_flight(tp) == 0)
		tcp_ca_event(sk, CA_EVENT_TX_START);

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	// The buffer is cut loose from any former owner before it is charged to this sock. That charge
	// is the sk_wmem_alloc count tcp_retransmit_skb looks at.
	skb_orphan(skb);
	skb_set_owner_w(skb, sk);

	auto *th = (tcphdr *)skb->data;
	th->source = inet->sport;
	th->dest = inet->dport;
	th->seq = htonl(tcb->seq);
	th->ack_seq = htonl(tp->rcv_nxt);
	*(((__be16 *)th) + 6) = htons((u16)(((tcp_header_size >> 2) << 12) | tcb->flags));
	// The window of a SYN is not scaled, since the scale is still being negotiated, so it is cut
	// off at 65535 instead of shifted.
	if (tcb->flags & TCPHDR_SYN)
		th->window = htons((u16)(tp->rcv_wnd < 65535U ? tp->rcv_wnd : 65535U));
	else
		th->window = htons(tcp_select_window(sk));
	th->check = 0;
	th->urg_ptr = 0;
	// The urgent pointer has 16 bits and counts from the segment's start: with seq 1000 and snd_up
	// 1500 it is 500. When snd_up is too far ahead, the largest value is sent if it reaches past
	// snd_nxt, and otherwise URG is left off. Segments starting at or after snd_up carry none.
	if (tp->snd_up != tp->snd_una && before(tcb->seq, tp->snd_up)) {
		if (before(tp->snd_up, tcb->seq + 0x10000)) {
			th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
			th->urg = 1;
		} else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
			th->urg_ptr = 0xFFFF;
			th->urg = 1;
		}
	}
	tcp_options_write((__be32 *)(th + 1), tp, &opts);
	// Only new data is marked as ECN-capable; plain ACKs and resends are not. A queued CWR goes
	// out once, on the first new data. The type bit 8 is SKB_GSO_TCP_ECN, by which tcp_gso_ok
	// leaves the buffer to software unless the device has that feature.
	if (!(tcb->flags & TCPHDR_SYN) && (tp->ecn_flags & TCP_ECN_OK)) {
		if (skb->len != tcp_header_size && !before(tcb->seq, tp->snd_nxt)) {
			inet->tos |= 2;
			if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
				tp->ecn_flags &= ~TCP_ECN_QUEUE_CWR;
				th->cwr = 1;
				skb_shinfo(skb)->gso_type |= 8;
			}
		} else {
			inet->tos &= ~3;
		}
		if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
			th->ece = 1;
	}
	// The header must be final by now, as the checksum covers it; skb->len already includes the
	// header.
	icsk->icsk_af_ops->send_check(sk, (int)skb->len, skb);
	if (tcb->flags & TCPHDR_ACK)
		tcp_event_ack_sent(sk, tcp_skb_pcount(skb));
	if (skb->len != tcp_header_size)
		tcp_event_data_sent(tp, sk);
	// Counts segments that reach past snd_nxt, or that are empty; resent data is counted by
	// tcp_retransmit_skb instead. tcp_connect depends on this and raises snd_nxt only after its
	// SYN has gone.
	if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
		TCP_ADD_STATS(sock_net(sk), TCP_MIB_OUTSEGS, tcp_skb_pcount(skb));

	int err = icsk->icsk_af_ops->queue_xmit(skb, 0);
	if (err <= 0)
		return err;
	// A positive code reports congestion on the local side, and the window is reduced as for a
	// signal from the network. Code 2 is turned into success, so the caller counts the segment as
	// sent; other codes are passed on.
	tcp_enter_cwr(sk, 1);
	return err == 2 ? 0 : err;
}
EXPORT_SYMBOL(tcp_transmit_skb);

// Sets how many segments the buffer counts as, rounded up: 3000 bytes at an MSS of 1400 make 3.
// packets_out is built from this count, so changing it on a buffer already sent calls for
// tcp_adjust_pcount as well.
void tcp_set_skb_tso_segs(struct sock *sk, sk_buff *skb, unsigned int mss_now)
{
	if (skb->len <= mss_now || !sk_can_gso(sk) || skb->ip_summed == CHECKSUM_NONE) {
		skb_shinfo(skb)->gso_segs = 1;
		skb_shinfo(skb)->gso_size = 0;
		skb_shinfo(skb)->gso_type = 0;
	} else {
		skb_shinfo(skb)->gso_segs = (unsigned short)((skb->len + mss_now - 1) / mss_now);
		skb_shinfo(skb)->gso_size = (unsigned short)mss_now;
		skb_shinfo(skb)->gso_type = (unsigned short)sk->sk_gso_type;
	}
}

int tcp_init_tso_segs(struct sock *sk, sk_buff *skb, unsigned int mss_now)
{
	int tso_segs = tcp_skb_pcount(skb);
	// A count of zero means not yet counted, and a count above one is redone when the MSS has
	// changed. A count of one is kept whatever the MSS; the senders compare skb->len with their
	// limit themselves.
	if (!tso_segs || (tso_segs > 1 && tcp_skb_mss(skb) != (int)mss_now)) {
		tcp_set_skb_tso_segs(sk, skb, mss_now);
		tso_segs = tcp_skb_pcount(skb);
	}
	return tso_segs;
}

// The data a segment can carry on a path of this MTU. mss_clamp is applied before the options come
// off, as it does not include them. An MTU of 1500 with a 20-byte IP header gives 1460, and 12
// bytes of timestamps leave 1448.
int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(tcphdr);
	if (mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	mss_now -= icsk->icsk_ext_hdr_len;
	// Even with the full 40 bytes of options, 8 bytes of data remain, so the result stays
	// positive.
	if (mss_now < 48)
		mss_now = 48;
	mss_now -= tp->tcp_header_len - (int)sizeof(tcphdr);
	return mss_now;
}

// The way back from tcp_mtu_to_mss, without its clamps: 1448 + 32 + 20 = 1500 when there are no
// extension headers.
int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	return mss + tcp_sk(sk)->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
}

// Holds a size to half the largest window the peer has offered, so that a sender need not wait for
// the whole window to open before each segment. Below 512 the window is used whole, and zero means
// none has been seen and sets no bound. A max_window of 4000 cuts 2948 to 2000.
static int tcp_bound_to_half_wnd(tcp_sock *tp, int pktsize)
{
	int cutoff = tp->max_window >= 512 ? (int)tp->max_window >> 1 : (int)tp->max_window;
	if (cutoff && pktsize > cutoff) {
		int floor = 68 - tp->tcp_header_len;
		return cutoff > floor ? cutoff : floor;
	}
	return pktsize;
}

// Recomputes the MSS for a path MTU and caches it. The cookie records the MTU used, which lets
// tcp_current_mss skip this until the route's MTU changes. While probing is on, the result is held
// to the lower probing bound, whatever the route claims.
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = (int)pmtu;
	int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);
	mss_now = tcp_bound_to_half_wnd(tp, mss_now);
	icsk->icsk_pmtu_cookie = pmtu;
	if (icsk->icsk_mtup.enabled) {
		int probed = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low);
		if (mss_now > probed)
			mss_now = probed;
	}
	tp->mss_cache = (u32)mss_now;
	return (unsigned)mss_now;
}
EXPORT_SYMBOL(tcp_sync_mss);

// With probing, the MSS starts from tcp_base_mss and grows only as far as
// probes of the larger size come through.
void tcp_mtup_init(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_mtup.enabled = sysctl_tcp_mtu_probing > 1;
	// The upper bound starts at the MTU a full mss_clamp segment needs; tcp_sync_mss lowers it to
	// the path's MTU.
	icsk->icsk_mtup.search_high =
		tp->rx_opt.mss_clamp + (int)sizeof(tcphdr) + icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, sysctl_tcp_base_mss);
	icsk->icsk_mtup.probe_size = 0;
}
EXPORT_SYMBOL(tcp_mtup_init);

// The MSS for the next segment. The cached value assumes a header of tcp_header_len, and SACK
// blocks make it longer: two of them take 4 + 16 = 20 bytes, so 1448 becomes 1428. The cache keeps
// the larger value for when the blocks are gone.
unsigned int tcp_current_mss(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	const dst_entry *dst = __sk_dst_get(sk);
	u32 mss_now = tp->mss_cache;
	if (dst) {
		u32 mtu = dst_mtu(dst);
		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}
	tcp_out_options opts{};
	unsigned header_len = tcp_established_options(sk, nullptr, &opts) + sizeof(tcphdr);
	if (header_len != tp->tcp_header_len) {
		int delta = (int)header_len - tp->tcp_header_len;
		mss_now = (u32)((int)mss_now - delta);
	}
	return mss_now;
}

// A new buffer may grow to what the device segments in one go; the count
// of segments is kept while it still fits, sparing a division per call.
static int tcp_xmit_size_goal(struct sock *sk, int mss_now, bool large_allowed)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!large_allowed || !sk_can_gso(sk))
		return mss_now;
	const inet_connection_sock *icsk = inet_csk(sk);
	int goal = (int)sk->sk_gso_max_size - 1 - (int)icsk->icsk_af_ops->net_header_len -
		   (int)icsk->icsk_ext_hdr_len - (int)tp->tcp_header_len;
	goal = tcp_bound_to_half_wnd(tp, goal);
	const int old = (int)tp->xmit_size_goal_segs * mss_now;
	// With an MSS of 1000 and a goal of 64500, a stored count of 64 stays: 64000 is within the
	// goal and 65000 would not be.
	if (old <= goal && old > goal - mss_now) {
		goal = old;
	} else {
		int segs = goal / mss_now;
		if (segs > (int)sk->sk_gso_max_segs)
			segs = (int)sk->sk_gso_max_segs;
		tp->xmit_size_goal_segs = (u16)segs;
		goal = segs * mss_now;
	}
	// The half-window bound can push the goal below one MSS; a buffer may still hold a full
	// segment.
	return goal > mss_now ? goal : mss_now;
}

// Returns the MSS and, through size_goal, how far a new buffer may grow. Urgent data gets buffers
// of one MSS.
int tcp_send_mss(struct sock *sk, int *size_goal, int flags)
{
	const int mss_now = (int)tcp_current_mss(sk);
	*size_goal = tcp_xmit_size_goal(sk, mss_now, !(flags & MSG_OOB));
	return mss_now;
}

void tcp_rearm_rto(struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!tp->packets_out)
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
	else
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

// Accounts for the send head after its first successful transmission; skb must be that head.
// Running it before the transmit would leave a hole in the accounting if the transmit failed.
void tcp_event_new_data_sent(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	unsigned int prior_packets = tp->packets_out;
	// The send head moves to the next buffer of the queue.
	sk->sk_send_head = skb->next == (sk_buff *)&sk->sk_write_queue ? nullptr : skb->next;
	tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
	// F-RTO lets one round of new data past Nagle, not every one after.
	if (tp->frto_counter == 2)
		tp->frto_counter = 3;
	tp->packets_out += tcp_skb_pcount(skb);
	// With older data outstanding the timer already runs for that data, and restarting it for each
	// new segment would keep putting the timeout off.
	if (!prior_packets)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

// True when a short segment has to wait. Under cork it waits regardless; otherwise only while an
// earlier short segment, ending at snd_sml, is unacknowledged. Full-sized segments in flight do
// not hold it back.
static bool tcp_nagle_check(const tcp_sock *tp, const sk_buff *skb, unsigned mss_now, int nonagle)
{
	return skb->len < mss_now &&
	       ((nonagle & TCP_NAGLE_CORK) ||
		(!nonagle && tp->packets_out && after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt)));
}

static bool tcp_nagle_test(const tcp_sock *tp, const sk_buff *skb, unsigned cur_mss, int nonagle)
{
	if (nonagle & TCP_NAGLE_PUSH)
		return true;
	// Urgent data and F-RTO's round of new data must not wait, and after a FIN no more data can
	// come to fill the segment.
	if (tp->snd_up != tp->snd_una || tp->frto_counter == 2 || (TCP_SKB_CB(skb)->flags & TCPHDR_FIN))
		return true;
	return !tcp_nagle_check(tp, skb, cur_mss, nonagle);
}

// How many more segments the congestion window takes, 0 for none. A one-segment buffer with FIN
// passes even a full window, so that closing is not held up.
static unsigned tcp_cwnd_test(const tcp_sock *tp, const sk_buff *skb)
{
	if ((TCP_SKB_CB(skb)->flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);
	return in_flight < tp->snd_cwnd ? tp->snd_cwnd - in_flight : 0;
}

// Only the first segment has to fit, as the buffer can be cut afterwards. With seq 1000, an MSS of
// 1400 and the window ending at 3000, a 5000-byte buffer passes, because 2400 is inside.
static bool tcp_snd_wnd_test(const tcp_sock *tp, const sk_buff *skb, unsigned cur_mss)
{
	u32 end_seq = TCP_SKB_CB(skb)->end_seq;
	if (skb->len > cur_mss)
		end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
	return !after(end_seq, tcp_wnd_end(tp));
}

static int tcp_fragment_finish(struct sock *sk, sk_buff *skb, sk_buff *buff, u32 len, unsigned int mss_now);

// Cuts a queued buffer, sent or not: skb keeps the first len bytes and a new buffer right behind
// it takes the rest. Returns 0, also when there is nothing to cut off, or -ENOMEM with the queue
// as it was.
int tcp_fragment(struct sock *sk, sk_buff *skb, u32 len, unsigned int mss_now)
{
	if (len >= skb->len)
		return 0;
	if (skb_is_nonlinear(skb)) {
		// Page fragments may be shared with a copy in flight: split a
		// private head of our own.
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return -ENOMEM;
		const u32 head = skb_headlen(skb);
		const u32 nlin = len < head ? head - len : 0;
		sk_buff *buff = sk_stream_alloc_skb(sk, (int)nlin, GFP_ATOMIC);
		if (!buff)
			return -ENOMEM;
		// The fragment bytes that change buffers. With 100 linear bytes, 3000 in fragments and a
		// cut at 1100, 1000 stay and 2000 move. With a cut at 60, nlin is 40 and all 3000 move.
		const u32 moved = skb->data_len - (len > head ? len - head : 0);
		skb_split(skb, buff, len);
		buff->truesize += moved;
		skb->truesize -= moved;
		// The moved page bytes were already counted through skb, so the queue grows only by what
		// the new buffer itself takes.
		sk_wmem_queued_add(sk, (int)buff->truesize - (int)moved);
		buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
		return tcp_fragment_finish(sk, skb, buff, len, mss_now);
	}
	// A linear buffer: the tail is copied into a new one.
	const u32 nsize = skb->len - len;
	sk_buff *buff = sk_stream_alloc_skb(sk, (int)nsize, GFP_ATOMIC);
	if (!buff)
		return -ENOMEM;
	sk_wmem_queued_add(sk, (int)buff->truesize);
	memcpy(skb_put(buff, nsize), skb->data + len, nsize);
	skb_trim(skb, len);
	// No running sum is kept for either half; CHECKSUM_NONE has tcp_v4_send_check sum the bytes
	// when they go out.
	buff->ip_summed = skb->ip_summed = CHECKSUM_NONE;
	return tcp_fragment_finish(sk, skb, buff, len, mss_now);
}

// The sequence, flags and counts of the two halves of a split buffer.
static int tcp_fragment_finish(struct sock *sk, sk_buff *skb, sk_buff *buff, u32 len, unsigned int mss_now)
{
	tcp_sock *tp = tcp_sk(sk);
	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	// The old end must be read before skb's own is moved. It includes the number of a FIN, which
	// goes with the tail, as do the FIN and PSH flags below.
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
	u8 flags = TCP_SKB_CB(skb)->flags;
	TCP_SKB_CB(skb)->flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
	TCP_SKB_CB(buff)->flags = flags;
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
	TCP_SKB_CB(buff)->when = TCP_SKB_CB(skb)->when;
	int old = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);
	// Only data already sent is in packets_out. A buffer of 2800 bytes counted as 2 at an MSS of
	// 1400 and cut at 1000 under an MSS of 1000 becomes 1 + 2, a diff of -1, which adds the extra
	// segment.
	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		int diff = old - (int)tcp_skb_pcount(skb) - (int)tcp_skb_pcount(buff);
		if (diff)
			tcp_adjust_pcount(sk, skb, diff);
	}
	skb_header_release(buff);
	skb_append(skb, buff, &sk->sk_write_queue);
	return 0;
}

// Drops the whole linear part and the first len - headlen bytes of the
// fragments, without copying: an acknowledged head of page data is let go
// where it lies.
void __pskb_trim_head(sk_buff *skb, int len)
{
	// len must be at least the linear length, and the fragment list must not be shared, as it is
	// rewritten in place. With 100 linear bytes, fragments of 300 and 400 and a len of 600, 500
	// come off the fragments: the first goes whole, the second loses 200, and 200 bytes remain.
	const int from_frags = len - (int)skb_headlen(skb);
	int eat = from_frags;
	skb_shared_info *sh = skb_shinfo(skb);
	int k = 0;
	for (int i = 0; i < sh->nr_frags; i++) {
		skb_frag_struct *f = &sh->frags[i];
		if ((int)f->size <= eat) {
			eat -= (int)f->size;
			put_page(f->page);
			continue;
		}
		sh->frags[k] = *f;
		if (eat) {
			sh->frags[k].page_offset += (u32)eat;
			sh->frags[k].size -= (u32)eat;
			eat = 0;
		}
		k++;
	}
	sh->nr_frags = (unsigned short)k;
	// Moving the tail back to data empties the linear part, after which len and data_len are the
	// same.
	skb_reset_tail_pointer(skb);
	skb->data_len -= (unsigned)from_frags;
	skb->len = skb->data_len;
}

int tcp_trim_head(struct sock *sk, sk_buff *skb, u32 len)
{
	// A clone in flight shares the data and the fragment list that are about to change, so the
	// buffer gets its own first. Failure here leaves the buffer untouched.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	if (len < skb_headlen(skb))
		__skb_pull(skb, len);
	else
		__pskb_trim_head(skb, (int)len);
	TCP_SKB_CB(skb)->seq += len;
	skb->ip_summed = CHECKSUM_PARTIAL;
	// The acknowledged bytes no longer count against the send buffer.
	skb->truesize -= len;
	sk_wmem_queued_add(sk, -((int)len));
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(sk, skb, tcp_current_mss(sk));
	return 0;
}

// One segment of twice the MSS made of the queued data at the send head:
// when it is acknowledged the path carries that size. -1: not now, 0: wait
// for the window, 1: sent.
static int tcp_mtu_probe(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	sk_queue_covered(sk, &sk->sk_write_queue);
	// Probing needs a calm connection: no other probe out, no recovery under way and no SACKed or
	// duplicate data to report, so that the loss of the probe can be told from other loss.
	if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
	    tp->snd_cwnd < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack)
		return -1;
	const unsigned mss_now = tcp_current_mss(sk);
	const int probe_size = 2 * (int)tp->mss_cache;
	// Besides the probe, reordering + 1 ordinary segments must follow, so that enough ACKs come
	// back to show its loss. With an MSS of 1000 and a reordering of 3 that is 2000 + 4000 = 6000
	// bytes.
	const int size_needed = probe_size + (tp->reordering + 1) * (int)tp->mss_cache;
	if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high))
		return -1;
	if ((int)(tp->write_seq - tp->snd_nxt) < size_needed || tp->snd_wnd < (u32)size_needed)
		return -1;
	if (after(tp->snd_nxt + (u32)size_needed, tcp_wnd_end(tp)))
		return 0;
	// No room for the two packets the probe counts as. With data in flight an ACK will make room,
	// so 0 waits; with none in flight waiting would stall, so -1 lets ordinary sending go on.
	if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
		return tcp_packets_in_flight(tp) ? 0 : -1;

	sk_buff *nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC);
	if (!nskb)
		return -1;
	sk_wmem_queued_add(sk, (int)nskb->truesize);
	sk_buff *skb = tcp_send_head(sk);
	TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(skb)->seq;
	TCP_SKB_CB(nskb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)probe_size;
	TCP_SKB_CB(nskb)->flags = TCPHDR_ACK;
	TCP_SKB_CB(nskb)->sacked = 0;
	nskb->csum = 0;
	nskb->ip_summed = skb->ip_summed;
	// The probe goes in front of the old send head and takes its role. The buffers behind it are
	// then removed or shortened by what is copied, so the queue covers the same sequence range as
	// before.
	__skb_insert(nskb, skb->prev, skb, &sk->sk_write_queue);
	sk->sk_send_head = nskb;

	int len = 0;
	while (len < probe_size && skb) {
		const int copy = (int)skb->len < probe_size - len ? (int)skb->len : probe_size - len;
		if (skb_copy_bits(skb, 0, skb_put(nskb, (unsigned)copy), copy))
			TCP_WARN_ON(1);
		if (copy == (int)skb->len) {
			sk_buff *next = tcp_write_queue_next(sk, skb);
			TCP_SKB_CB(nskb)->flags |= TCP_SKB_CB(skb)->flags;
			// end_seq was set from the data bytes alone; a FIN taken over with its buffer adds its
			// own number.
			if (TCP_SKB_CB(skb)->flags & TCPHDR_FIN)
				TCP_SKB_CB(nskb)->end_seq++;
			__skb_unlink(skb, &sk->sk_write_queue);
			sk_wmem_queued_add(sk, -((int)skb->truesize));
			kfree_skb(skb);
			skb = next;
		} else {
			TCP_SKB_CB(nskb)->flags |= (u8)(TCP_SKB_CB(skb)->flags & ~(TCPHDR_FIN | TCPHDR_PSH));
			// The copied front is let go where it lies: pulling paged
			// bytes into the head would allocate, and a failure there
			// would leave them behind the moved sequence.
			if (copy < (int)skb_headlen(skb))
				__skb_pull(skb, (unsigned)copy);
			else
				__pskb_trim_head(skb, copy);
			TCP_SKB_CB(skb)->seq += (u32)copy;
			tcp_set_skb_tso_segs(sk, skb, mss_now);
		}
		len += copy;
	}
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	// Giving the probe's own length as the MSS makes it count as a single segment, though it is
	// larger than the current MSS.
	tcp_init_tso_segs(sk, nskb, nskb->len);
	TCP_SKB_CB(nskb)->when = tcp_time_stamp;
	// On failure the probe stays at the send head as ordinary data, and -1 lets tcp_write_xmit
	// carry on and cut it to the usual size.
	if (tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC))
		return -1;
	// It counts as two packets.
	tp->snd_cwnd--;
	tcp_event_new_data_sent(sk, nskb);
	icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
	tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
	tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
	return 1;
}

// Whether a buffer of several segments waits for the window to open
// further, so that the device gets fewer, larger buffers. A deferral lasts
// at most about two ticks.
bool tcp_tso_should_defer(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	if ((TCP_SKB_CB(skb)->flags & TCPHDR_FIN) || icsk->icsk_ca_state != TCP_CA_Open)
		goto send_now;
	// tso_deferred is the tick of the last deferral shifted left by one, with the low bit set so
	// that it is nonzero even at tick 0. Deferred at tick 100 it holds 201; at tick 102 the
	// difference is 2 and the buffer goes.
	if (tp->tso_deferred && (((u32)jiffies << 1) >> 1) - (tp->tso_deferred >> 1) > 1)
		goto send_now;
	{
		const u32 in_flight = tcp_packets_in_flight(tp);
		const u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
		const u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
		const u32 limit = send_win < cong_win ? send_win : cong_win;
		// A full buffer is the smaller of the device's byte and segment limits. Once that much may
		// be sent, waiting gains nothing.
		const u32 gso_full = tp->mss_cache * sk->sk_gso_max_segs;
		if (limit >= (sk->sk_gso_max_size < gso_full ? sk->sk_gso_max_size : gso_full))
			goto send_now;
		// Only the last buffer of the queue can still grow, so any other goes as soon as all of it
		// fits.
		if (!tcp_skb_is_last(sk, skb) && limit >= skb->len)
			goto send_now;
		if (sysctl_tcp_tso_win_divisor) {
			// With a cwnd of 30, an MSS of 1000, a peer window of 24000 and a divisor of 3, the
			// chunk is 24000 and the buffer goes once 8000 bytes are open.
			u32 chunk = tp->snd_cwnd * tp->mss_cache;
			if (tp->snd_wnd < chunk)
				chunk = tp->snd_wnd;
			if (limit >= chunk / (u32)sysctl_tcp_tso_win_divisor)
				goto send_now;
		} else if (limit > tp->reordering * tp->mss_cache) {
			goto send_now;
		}
	}
	tp->tso_deferred = 1 | ((u32)jiffies << 1);
	return true;
send_now:
	tp->tso_deferred = 0;
	return false;
}

// Where a buffer of several segments is cut before it goes: as many whole
// segments as the congestion and receive windows take.
static u32 tcp_mss_split_point(struct sock *sk, sk_buff *skb, u32 mss_now, u32 cwnd_quota)
{
	const tcp_sock *tp = tcp_sk(sk);
	const u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
	const u32 segs = cwnd_quota < sk->sk_gso_max_segs ? cwnd_quota : sk->sk_gso_max_segs;
	const u32 cwnd_len = mss_now * segs;
	if (cwnd_len <= window && !tcp_skb_is_last(sk, skb))
		return cwnd_len;
	// With an MSS of 1000, a quota of 10, a window of 5500 and 8000 bytes in the buffer, the cut
	// falls at 5000. The short end of the queue's last buffer is cut off too, so that Nagle can
	// judge it alone. tcp_write_xmit has already checked that one MSS fits the window.
	const u32 needed = skb->len < window ? skb->len : window;
	if (cwnd_len <= needed)
		return cwnd_len;
	return needed - needed % mss_now;
}

// Cuts a buffer whose data lies wholly in page fragments by moving
// fragment descriptors; any other goes to tcp_fragment.
static int tso_fragment(struct sock *sk, sk_buff *skb, unsigned int len, unsigned int mss_now)
{
	if (skb->len != skb->data_len)
		return tcp_fragment(sk, skb, len, mss_now);
	sk_buff *buff = sk_stream_alloc_skb(sk, 0, GFP_ATOMIC);
	if (!buff)
		return -ENOMEM;
	const u32 nlen = skb->len - len;
	// Added before nlen is moved over: those bytes are already counted in the queue through skb
	// and would otherwise count twice.
	sk_wmem_queued_add(sk, (int)buff->truesize);
	buff->truesize += nlen;
	skb->truesize -= nlen;
	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
	const u8 flags = TCP_SKB_CB(skb)->flags;
	TCP_SKB_CB(skb)->flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
	TCP_SKB_CB(buff)->flags = flags;
	// This is data not yet sent, so there are no marks to inherit and, unlike in
	// tcp_fragment_finish, no counts of sent packets to correct.
	TCP_SKB_CB(buff)->sacked = 0;
	buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
	skb_split(skb, buff, len);
	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);
	skb_header_release(buff);
	skb_append(skb, buff, &sk->sk_write_queue);
	return 0;
}

// Sends from the send head for as long as the windows, Nagle and deferral allow. push_one sends
// one buffer at most and skips probing and deferral. True only when nothing went, nothing is in
// flight and data waits: no ACK will then come to restart sending, so __tcp_push_pending_frames
// arms the probe timer.
int tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb;
	unsigned int sent_pkts = 0;

	if (!push_one) {
		const int probed = tcp_mtu_probe(sk);
		if (!probed)
			return 0;
		if (probed > 0)
			sent_pkts = 1;
	}

	while ((skb = tcp_send_head(sk)) != nullptr) {
		tcp_init_tso_segs(sk, skb, mss_now);
		unsigned cwnd_quota = tcp_cwnd_test(tp, skb);
		if (!cwnd_quota)
			break;
		if (!tcp_snd_wnd_test(tp, skb, mss_now))
			break;
		const int tso_segs = (int)tcp_skb_pcount(skb);
		if (tso_segs == 1) {
			// A buffer with others behind it will get no more data, so holding it back under Nagle
			// would be pointless.
			if (!tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH))
				break;
		} else if (!push_one && tcp_tso_should_defer(sk, skb)) {
			break;
		}
		u32 limit = mss_now;
		// In urgent mode the limit stays one MSS, so that each segment gets an urgent pointer
		// reckoned from its own start.
		if (tso_segs > 1 && tp->snd_up == tp->snd_una)
			limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota);
		if (skb->len > limit && tso_fragment(sk, skb, limit, mss_now))
			break;
		TCP_SKB_CB(skb)->when = tcp_time_stamp;
		// A failure leaves the buffer at the send head with nothing advanced, so a later call
		// takes it up again.
		if (tcp_transmit_skb(sk, skb, 1, gfp))
			break;
		tcp_event_new_data_sent(sk, skb);
		// Remembers where the last short segment ends; tcp_nagle_check holds the next short one
		// until this is acknowledged.
		if (skb->len < mss_now)
			tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
		sent_pkts++;
		if (push_one)
			break;
	}
	if (sent_pkts) {
		// Checks whether the congestion window was really in use. When it is full the time is
		// noted; when it has not been full for an RTO, tcp_cwnd_application_limited is called, as
		// a window that was never filled says little about the path.
		if (tp->packets_out >= tp->snd_cwnd) {
			tp->snd_cwnd_used = 0;
			tp->snd_cwnd_stamp = tcp_time_stamp;
		} else {
			if (tp->packets_out > tp->snd_cwnd_used)
				tp->snd_cwnd_used = tp->packets_out;
			if (sysctl_tcp_slow_start_after_idle &&
			    (s32)(tcp_time_stamp - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto)
				tcp_cwnd_application_limited(sk);
		}
		return 0;
	}
	return !tp->packets_out && tcp_send_head(sk);
}

// Sends what may go and, when the peer's window blocks everything, starts the window probe.
// Without that timer a lost window update would leave both sides waiting for good.
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	if (!tcp_send_head(sk) || sk->sk_state == TCP_CLOSE)
		return;
	if (tcp_write_xmit(sk, cur_mss, nonagle, 0, GFP_ATOMIC) && !tcp_sk(sk)->packets_out &&
	    !inet_csk(sk)->icsk_pending)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

// Sends the buffer at the send head past Nagle and deferral; the congestion and peer windows still
// hold.
void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	tcp_write_xmit(sk, mss_now, TCP_NAGLE_PUSH, 1, sk->sk_allocation);
}

// Whether new data could go out right now. tcp_xmit_retransmit_queue asks this, since new data
// comes before forward retransmission.
int tcp_may_send_now(struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb = tcp_send_head(sk);
	if (!skb)
		return 0;
	unsigned cur_mss = tcp_current_mss(sk);
	tcp_init_tso_segs(sk, skb, cur_mss);
	return tcp_nagle_test(tp, skb, cur_mss, tcp_skb_is_last(sk, skb) ? tp->nonagle : TCP_NAGLE_PUSH) &&
	       tcp_cwnd_test(tp, skb) && tcp_snd_wnd_test(tp, skb, cur_mss);
}

// A buffer a resend may take into the one before it: one small segment of
// our own linear bytes, sent already and not SACKed.
static bool tcp_skb_can_collapse(const struct sock *sk, const sk_buff *skb)
{
	return tcp_skb_pcount(skb) == 1 && !skb_shinfo(skb)->nr_frags && !skb_cloned(skb) && skb != tcp_send_head(sk) &&
	       !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Appends skb's bytes to the buffer before it and frees skb. The caller has checked that both are
// single linear segments and that the tailroom is enough.
static void tcp_collapse_retrans(struct sock *sk, sk_buff *to, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_queue_covered(sk, &sk->sk_write_queue);
	const int to_len = (int)to->len;
	memcpy(skb_put(to, skb->len), skb->data, skb->len);
	if (skb->ip_summed == CHECKSUM_PARTIAL)
		to->ip_summed = CHECKSUM_PARTIAL;
	if (to->ip_summed != CHECKSUM_PARTIAL)
		to->csum = csum_block_add(to->csum, skb->csum, to_len);
	TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(to)->flags |= TCP_SKB_CB(skb)->flags;
	TCP_SKB_CB(to)->sacked |= (u8)(TCP_SKB_CB(skb)->sacked & TCPCB_EVER_RETRANS);
	// The kept pointers must leave skb before it is freed below.
	if (skb == tp->highest_sack)
		tp->highest_sack = to;
	if (skb == tp->retransmit_skb_hint)
		tp->retransmit_skb_hint = to;
	// The bytes now travel in one segment, so skb's count comes out of the totals while the buffer
	// that took them keeps its count of one.
	tcp_adjust_pcount(sk, skb, (int)tcp_skb_pcount(skb));
	// The queue changed under the walks that resume at a hint.
	tp->lost_skb_hint = nullptr;
	tp->lost_cnt_hint = 0;
	tp->scoreboard_skb_hint = nullptr;
	__skb_unlink(skb, &sk->sk_write_queue);
	sk_wmem_queued_add(sk, -((int)skb->truesize));
	kfree_skb(skb);
}

// Small segments after the one resent go along in it, up to space bytes.
void tcp_retrans_try_collapse(struct sock *sk, sk_buff *to, int space)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(to)->flags & TCPHDR_SYN))
		return;
	sk_buff *next;
	for (sk_buff *skb = to; skb; skb = next) {
		if (!tcp_skb_can_collapse(sk, skb))
			break;
		// The first buffer uses up space as well. With 1400 and a first buffer of 500, 900 are
		// left; a following 600 is merged and leaves 300, and one of 400 ends the walk.
		space -= (int)skb->len;
		next = tcp_write_queue_next(sk, skb);
		if (skb == to)
			continue;
		if (space < 0 || (int)skb->len > skb_tailroom(to) || after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
			break;
		tcp_collapse_retrans(sk, to, skb);
	}
}
EXPORT_SYMBOL(tcp_retrans_try_collapse);

// Sends a queued buffer again, one current MSS at most: a longer one is cut and the rest stays
// queued behind it. On a nonzero return the buffer is not marked as resent, though it may have
// been trimmed or split. The segment at snd_una goes even when the window is closed, so the peer
// still has something to answer.
int tcp_retransmit_skb(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	// A resend makes a probe's verdict meaningless.
	inet_csk(sk)->icsk_mtup.probe_size = 0;
	// A quarter of the queued memory is kept for the copies that
	// fragmenting or tunnelling make.
	const int spare = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
	const int wmem_limit = spare < sk->sk_sndbuf ? spare : sk->sk_sndbuf;
	if (atomic_read(&sk->sk_wmem_alloc) > wmem_limit)
		return -EAGAIN;

	// Bytes the peer already has are not sent again.
	if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
		if (before(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
			return -EINVAL;
		if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
			return -ENOMEM;
	}
	if (inet_csk(sk)->icsk_af_ops->rebuild_header(sk))
		return -EHOSTUNREACH;
	const unsigned int cur_mss = tcp_current_mss(sk);
	// A window that shrank below the segment stops retransmission here.
	if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
		return -EAGAIN;
	if (skb->len > cur_mss) {
		if (tcp_fragment(sk, skb, cur_mss, cur_mss))
			return -ENOMEM;
	} else if (tcp_skb_pcount(skb) > 1) {
		// The MSS grew: the buffer is one segment now.
		const int old = (int)tcp_skb_pcount(skb);
		tcp_set_skb_tso_segs(sk, skb, cur_mss);
		tcp_adjust_pcount(sk, skb, old - (int)tcp_skb_pcount(skb));
	}
	tcp_retrans_try_collapse(sk, skb, (int)cur_mss);
	TCP_SKB_CB(skb)->when = tcp_time_stamp;
	int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	if (err == 0) {
		TCP_INC_STATS(sock_net(sk), TCP_MIB_RETRANSSEGS);
		tp->total_retrans++;
		// A buffer already marked is in retrans_out and must not be added a second time.
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
			if (net_ratelimit())
				printk(KERN_DEBUG "retrans_out leaked.\n");
		} else {
			// With no other resend outstanding, snd_nxt is the lowest value that the marks set
			// below can hold.
			if (!tp->retrans_out)
				tp->lost_retrans_low = tp->snd_nxt;
			TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
			tp->retrans_out += tcp_skb_pcount(skb);
		}
		// What had been sent when this copy left: the copy is lost
		// too if data sent later is SACKed first.
		TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
		if (!tp->retrans_stamp)
			tp->retrans_stamp = TCP_SKB_CB(skb)->when;
		tp->undo_retrans++;
	}
	return err;
}

// Resends what the scoreboard marks lost and not yet resent, within the
// congestion window; in SACK recovery with nothing new to send, the holes
// below the highest SACK go as well (forward retransmission).
void tcp_xmit_retransmit_queue(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	if (!tp->packets_out)
		return;
	// With nothing marked lost, the bound drops to snd_una and the walk turns to forward
	// retransmission.
	if (!tp->lost_out)
		tp->retransmit_high = tp->snd_una;
	sk_buff *hole = nullptr;
	bool fwd_rexmitting = false;
	u32 last_lost = tp->snd_una;
	for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		const u8 sacked = TCP_SKB_CB(skb)->sacked;
		// Tested for each buffer, as every resend adds to what is in flight.
		if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
			return;
		int mib;
		if (fwd_rexmitting) {
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				break;
			mib = TCPEXT_MIB_TCPFORWARDRETRANS;
		} else if (!before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
			// The walk is past the last lost buffer. The bound is pulled down to where that one
			// ended, so the next walk does not look further for lost data.
			tp->retransmit_high = last_lost;
			if (icsk->icsk_ca_state != TCP_CA_Recovery || !tcp_is_sack(tp) || tcp_may_send_now(sk))
				break;
			// The walk resumes at the first hole below, or goes on from
			// here when there is none.
			if (hole) {
				skb = hole;
				hole = nullptr;
			}
			fwd_rexmitting = true;
			if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
				break;
			mib = TCPEXT_MIB_TCPFORWARDRETRANS;
		} else if (!(sacked & TCPCB_LOST)) {
			// The first buffer that is not SACKed, lost or resent is remembered, for the forward
			// phase to start from.
			if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
				hole = skb;
			continue;
		} else {
			last_lost = TCP_SKB_CB(skb)->end_seq;
			mib = icsk->icsk_ca_state != TCP_CA_Loss ? TCPEXT_MIB_TCPFASTRETRANS : TCPEXT_MIB_TCPSLOWSTARTRETRANS;
		}
		// Read again from the buffer, since skb may just have been set back to the hole.
		if (TCP_SKB_CB(skb)->sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
			continue;
		if (tcp_retransmit_skb(sk, skb))
			return;
		TCP_NET_INC(sock_net(sk), mib);
		// The oldest data has just gone again, so this copy gets a full RTO before the next
		// timeout.
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	}
}

// Ends the stream. A FIN takes a sequence number but no byte, so on an unsent buffer only end_seq
// and write_seq move, not the length.
void tcp_send_fin(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
	unsigned int mss_now = tcp_current_mss(sk);
	// A FIN rides on the last unsent buffer when there is one.
	if (tcp_send_head(sk) && skb) {
		TCP_SKB_CB(skb)->flags |= TCPHDR_FIN;
		TCP_SKB_CB(skb)->end_seq++;
		tp->write_seq++;
	} else {
		// The end of the stream has to be queued and there is no way to report failure, so this
		// waits until memory is found. The caller must be able to sleep.
		for (;;) {
			skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
			if (skb)
				break;
			yield();
		}
		skb_reserve(skb, MAX_TCP_HEADER);
		tcp_clear_skb_cb(skb);
		tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
		tcp_queue_skb(sk, skb);
	}
	__tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_OFF);
}

// A control segment's sequence: snd_nxt while the peer's window still
// reaches it, else the window's end, which a peer that shrank its window
// still takes.
static u32 tcp_acceptable_seq(const struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!before(tcp_wnd_end(tp), tp->snd_nxt))
		return tp->snd_nxt;
	return tcp_wnd_end(tp);
}

// Sends an RST without queueing it, so it is not sent again if lost. Failures are only counted.
void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	sk_buff *skb = alloc_skb(MAX_TCP_HEADER, priority);
	if (!skb) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTFAILED);
		return;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	tcp_clear_skb_cb(skb);
	tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
	TCP_SKB_CB(skb)->when = tcp_time_stamp;
	if (tcp_transmit_skb(sk, skb, 0, priority))
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTFAILED);
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}

// Answers a crossing SYN by turning the SYN at the head of the queue into a SYN-ACK, or sends it
// again when that was done before. -EFAULT when the queue does not start with a SYN.
int tcp_send_synack(struct sock *sk)
{
	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb || !(TCP_SKB_CB(skb)->flags & TCPHDR_SYN)) {
		printk(KERN_DEBUG "tcp_send_synack: wrong queue state\n");
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->flags & TCPHDR_ACK)) {
		if (skb_cloned(skb)) {
			// The SYN sent before may still be on its way: its header
			// is not rewritten under it.
			sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);
			if (!nskb)
				return -ENOMEM;
			// The copy takes over the SYN's place, its role as send head and its share of the
			// queued memory before the original is freed.
			__skb_unlink(skb, &sk->sk_write_queue);
			skb_header_release(nskb);
			__skb_queue_head(&sk->sk_write_queue, nskb);
			if (sk->sk_send_head == skb)
				sk->sk_send_head = nskb;
			sk_wmem_queued_add(sk, -(int)skb->truesize);
			sk_wmem_queued_add(sk, (int)nskb->truesize);
			kfree_skb(skb);
			skb = nskb;
		}
		// The answer to a crossing SYN: CWR belongs to the offer only,
		// ECE stays when ECN was agreed.
		TCP_SKB_CB(skb)->flags |= TCPHDR_ACK;
		TCP_SKB_CB(skb)->flags &= (u8)~TCPHDR_CWR;
		if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK))
			TCP_SKB_CB(skb)->flags &= (u8)~TCPHDR_ECE;
	}
	TCP_SKB_CB(skb)->when = tcp_time_stamp;
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

// Builds the SYN-ACK for a connection request, or returns null without memory. Ports, sequence
// numbers and options come from the request, as the sock here does not stand for that connection;
// so it bypasses tcp_transmit_skb. The checksum is left zero.
sk_buff *tcp_make_synack(struct sock *sk, dst_entry *dst, request_sock *req)
{
	inet_request_sock *ireq = inet_rsk(req);
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb = sock_wmalloc(sk, MAX_TCP_HEADER + 15, 1, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	// The buffer holds its own reference on the route; the caller keeps the one it came with.
	dst_hold(dst);
	skb_dst_set(skb, dst);

	u16 mss = (u16)dst_metric(dst, RTAX_ADVMSS);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	// The window and scale are chosen once per request, so that a repeated SYN-ACK offers the
	// same. Timestamps come off the MSS because each segment then carries that much less data.
	if (req->rcv_wnd == 0) {
		u8 rcv_wscale;
		req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
		tcp_select_initial_window(tcp_full_space(sk), mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0),
					  &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok, &rcv_wscale);
		ireq->rcv_wscale = rcv_wscale;
	}

	tcp_out_options opts{};
	opts.mss = mss;
	unsigned size = TCPOLEN_MSS_ALIGNED;
	TCP_SKB_CB(skb)->when = tcp_time_stamp;
	if (ireq->tstamp_ok) {
		opts.options |= OPTION_TS;
		// With SYN cookies the timestamp comes from cookie_init_timestamp rather than the clock
		// reading stored in when.
		opts.tsval = req->cookie_ts ? cookie_init_timestamp(req) : TCP_SKB_CB(skb)->when;
		opts.tsecr = req->ts_recent;
		size += TCPOLEN_TSTAMP_ALIGNED;
	}
	if (ireq->wscale_ok) {
		opts.ws = (u8)ireq->rcv_wscale;
		opts.options |= OPTION_WSCALE;
		size += TCPOLEN_WSCALE_ALIGNED;
	}
	if (ireq->sack_ok) {
		opts.options |= OPTION_SACK_ADVERTISE;
		if (!ireq->tstamp_ok)
			size += TCPOLEN_SACKPERM_ALIGNED;
	}
	const unsigned tcp_header_size = size + sizeof(tcphdr);
	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	auto *th = (tcphdr *)skb->data;
	__builtin_memset(th, 0, sizeof(tcphdr));
	th->syn = 1;
	th->ack = 1;
	if (ireq->ecn_ok)
		th->ece = 1;
	th->source = inet_sk(sk)->sport;
	th->dest = ireq->rmt_port;
	tcp_init_nondata_skb(skb, tcp_rsk(req)->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
	th->seq = htonl(TCP_SKB_CB(skb)->seq);
	th->ack_seq = htonl(tcp_rsk(req)->rcv_isn + 1);
	th->window = htons((u16)(req->rcv_wnd < 65535U ? req->rcv_wnd : 65535U));
	tcp_options_write((__be32 *)(th + 1), tp, &opts);
	th->doff = (unsigned short)(tcp_header_size >> 2);
	// Counted here because this segment does not pass through tcp_transmit_skb, which counts the
	// others.
	TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTSEGS);
	return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

// Chooses the first receive window, the clamp and the scale from the buffer space. window_clamp
// goes both ways: zero on entry means no limit, and on return it is no more than the chosen scale
// can express.
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale)
{
	if (*window_clamp == 0)
		*window_clamp = (65535U << 14);
	if (space < 0)
		space = 0;
	if ((u32)space > *window_clamp)
		space = (int)*window_clamp;
	// Whole segments only: a space of 10000 with an MSS of 1460 gives 8760.
	if (space > (int)mss)
		space = (space / (int)mss) * (int)mss;
	*rcv_wnd = (u32)space;
	if (sysctl_tcp_workaround_signed_windows && *rcv_wnd > MAX_TCP_WINDOW)
		*rcv_wnd = MAX_TCP_WINDOW;
	*rcv_wscale = 0;
	if (wscale_ok) {
		// The scale allows for the largest buffer the socket may grow to.
		u32 s = (u32)max_t(int, sysctl_tcp_rmem[2], (int)sysctl_rmem_max);
		if (s > *window_clamp)
			s = *window_clamp;
		// For 4194304 six halvings give 65536, still one too many, so the scale is 7. The protocol
		// allows no scale above 14.
		while (s > 65535 && *rcv_wscale < 14) {
			s >>= 1;
			(*rcv_wscale)++;
		}
	}
	// A first window of a few segments; the peer's slow start takes it on.
	if (mss > (1U << *rcv_wscale)) {
		// An MSS of 1460 allows 4 segments, 5840 bytes; above 1460 it is 3, and above 4380 it is
		// 2.
		u32 init_cwnd = mss > 4380 ? 2 : mss > 1460 ? 3 : 4;
		if (*rcv_wnd > init_cwnd * mss)
			*rcv_wnd = init_cwnd * mss;
	}
	u32 lim = 65535U << *rcv_wscale;
	if (*window_clamp > lim)
		*window_clamp = lim;
}
EXPORT_SYMBOL(tcp_select_initial_window);

// Prepares the sock for an active open. The route must be set, as it is used without a check.
// tcp_header_len and mss_clamp come before tcp_mtup_init and tcp_sync_mss, which compute from
// them, and max_window is zeroed first so that a former peer's window does not bound the MSS.
static void tcp_connect_init(struct sock *sk)
{
	const dst_entry *dst = __sk_dst_get(sk);
	tcp_sock *tp = tcp_sk(sk);
	tp->tcp_header_len = sizeof(tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
	if (tp->rx_opt.user_mss)
		tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
	tp->max_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst_mtu(dst));
	if (!tp->window_clamp)
		tp->window_clamp = dst_metric(dst, RTAX_WINDOW);
	tp->advmss = (u16)dst_metric(dst, RTAX_ADVMSS);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
		tp->advmss = tp->rx_opt.user_mss;
	u8 rcv_wscale;
	tcp_select_initial_window(tcp_full_space(sk),
				  tp->advmss - (tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(tcphdr) : 0),
				  &tp->rcv_wnd, &tp->window_clamp, sysctl_tcp_window_scaling, &rcv_wscale);
	tp->rx_opt.rcv_wscale = rcv_wscale;
	tp->rcv_ssthresh = tp->rcv_wnd;
	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->snd_wnd = 0;
	// With all three at write_seq there is nothing unacknowledged, no short segment outstanding
	// and no urgent data.
	tp->snd_una = tp->write_seq;
	tp->snd_sml = tp->write_seq;
	tp->snd_up = tp->write_seq;
	tp->rcv_nxt = 0;
	tp->rcv_wup = 0;
	tp->copied_seq = 0;
	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
	tcp_clear_retrans(tp);
}

// Queues the SYN and sends it. The result of the transmit is not returned: the SYN is on the queue
// with the timer set, so it can be resent. Only a failed allocation is reported.
int tcp_connect(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_connect_init(sk);
	sk_buff *buff = alloc_skb(MAX_TCP_HEADER + 15, sk->sk_allocation);
	if (!buff)
		return -ENOBUFS;
	skb_reserve(buff, MAX_TCP_HEADER);
	tcp_clear_skb_cb(buff);
	// snd_nxt stays at the SYN's own number until it has gone, so that tcp_transmit_skb counts it
	// as new; it is raised past it afterwards.
	tp->snd_nxt = tp->write_seq;
	tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
	tp->ecn_flags = 0;
	if (sysctl_tcp_ecn == 1) {
		TCP_SKB_CB(buff)->flags |= TCPHDR_ECE | TCPHDR_CWR;
		tp->ecn_flags = TCP_ECN_OK;
	}
	TCP_SKB_CB(buff)->when = tcp_time_stamp;
	tp->retrans_stamp = TCP_SKB_CB(buff)->when;
	skb_header_release(buff);
	skb_queue_tail(&sk->sk_write_queue, buff);
	sk_wmem_queued_add(sk, (int)buff->truesize);
	tp->packets_out += tcp_skb_pcount(buff);
	tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
	tp->snd_nxt = tp->write_seq;
	tp->pushed_seq = tp->write_seq;
	TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
	return 0;
}
EXPORT_SYMBOL(tcp_connect);

// Schedules an ACK for later, in the hope that data or more arrivals will join it. A delay above
// the minimum is held to half a second, or to TCP_DELACK_MAX in a two-way exchange or after pushed
// data, and to one round trip when that is known.
void tcp_send_delayed_ack(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	int ato = (int)icsk->icsk_ack.ato;
	if (ato > (int)TCP_DELACK_MIN) {
		const tcp_sock *tp = tcp_sk(sk);
		int max_ato = HZ / 2;
		if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
			max_ato = TCP_DELACK_MAX;
		if (tp->srtt) {
			// srtt is kept multiplied by 8: a value of 400 means 50 ticks.
			int rtt = (int)(tp->srtt >> 3);
			if (rtt < (int)TCP_DELACK_MIN)
				rtt = TCP_DELACK_MIN;
			if (rtt < max_ato)
				max_ato = rtt;
		}
		if (ato > max_ato)
			ato = max_ato;
	}
	unsigned long timeout = jiffies + (unsigned long)ato;
	if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
		// An ACK already scheduled and due soon goes now.
		if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		// A timer already set may be moved earlier but not later, or steady arrivals would keep
		// putting the ACK off.
		if (!time_before(timeout, icsk->icsk_ack.timeout))
			timeout = icsk->icsk_ack.timeout;
	}
	icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = timeout;
	// mod_timer returns 0 when the timer was not pending; only then does it need a new reference
	// on the sock.
	if (!mod_timer(&icsk->icsk_delack_timer, timeout))
		sock_hold(sk);
}

void tcp_send_ack(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	sk_buff *buff = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (!buff) {
		// Without memory the ACK is marked as due and left to the delayed-ACK timer, so it is late
		// rather than lost.
		inet_csk_schedule_ack(sk);
		inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	skb_reserve(buff, MAX_TCP_HEADER);
	tcp_clear_skb_cb(buff);
	tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
	TCP_SKB_CB(buff)->when = tcp_time_stamp;
	tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC);
}
EXPORT_SYMBOL(tcp_send_ack);

// Sends an empty segment that draws an answer. Without urgent its sequence is snd_una - 1, which
// the peer has already acknowledged, so it replies with an ACK that tells its current window. With
// urgent it is sent at snd_una to announce the urgent pointer.
static int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
	if (!skb)
		return -1;
	skb_reserve(skb, MAX_TCP_HEADER);
	tcp_clear_skb_cb(skb);
	tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
	TCP_SKB_CB(skb)->when = tcp_time_stamp;
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

// Probes the peer's window, with real data if any of it fits and with an empty segment otherwise.
// Returns what tcp_transmit_skb gave, or -1 when the sock is closed or memory is short.
int tcp_write_wakeup(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sk->sk_state == TCP_CLOSE)
		return -1;
	sk_buff *skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
		unsigned int mss = tcp_current_mss(sk);
		unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
		if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
			tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
		// Only what the window takes is sent. With an MSS of 1400, 500 bytes of window and 2000 in
		// the buffer, the cut falls at 500.
		if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
			if (seg_size > mss)
				seg_size = mss;
			TCP_SKB_CB(skb)->flags |= TCPHDR_PSH;
			if (tcp_fragment(sk, skb, seg_size, mss))
				return -1;
		}
		// A cut at the data's end (the window stops short of the FIN
		// only) leaves the buffer whole and perhaps still uncounted.
		if (!tcp_skb_pcount(skb))
			tcp_set_skb_tso_segs(sk, skb, mss);
		TCP_SKB_CB(skb)->flags |= TCPHDR_PSH;
		TCP_SKB_CB(skb)->when = tcp_time_stamp;
		int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			tcp_event_new_data_sent(sk, skb);
		return err;
	}
	if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
		tcp_xmit_probe_skb(sk, 1);
	return tcp_xmit_probe_skb(sk, 0);
}

// Sends one window probe and sets the timer for the next. When data is in flight again or none is
// waiting, probing is over and its counters start from zero.
void tcp_send_probe0(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	int err = tcp_write_wakeup(sk);
	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->icsk_probes_out = 0;
		icsk->icsk_backoff = 0;
		return;
	}
	// A probe that went out and one that failed with an error are treated alike: each counts, and
	// the interval grows.
	if (err <= 0) {
		if (icsk->icsk_backoff < sysctl_tcp_retries2)
			icsk->icsk_backoff++;
		icsk->icsk_probes_out++;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, TCP_RTO_MAX), TCP_RTO_MAX);
	} else {
		// The probe was stopped by local congestion, which says nothing about the peer, so it does
		// not add to the unanswered ones and the backoff stays. The retry comes within a shorter
		// limit.
		if (!icsk->icsk_probes_out)
			icsk->icsk_probes_out = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, TCP_RESOURCE_PROBE_INTERVAL),
					  TCP_RTO_MAX);
	}
}

void tcp_enter_memory_pressure(struct sock *sk)
{
	// The counter rises only on the change into pressure, not for each failed allocation during
	// it.
	if (!tcp_memory_pressure) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPMEMORYPRESSURES);
		tcp_memory_pressure = 1;
	}
}
