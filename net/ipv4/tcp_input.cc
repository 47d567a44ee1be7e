// TCP input: option parsing, acknowledgement processing with RTT
// estimation and loss recovery, the receive queues and the state machine
// of segments arriving for a full sock.
#include "net/dst.h"
#include "net/neighbour.h"
#include "net/route.h"
#include "net/tcp.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/timekeeping.h"
#include "vorix/signal_abi.h"
#include "vorix/file.h"
#include "vorix/fs.h"
#include "vorix/net.h"
#include "vorix/security.h"

// Receive-queue tracing for a socket with SO_DEBUG on.
#define TCP_SOCK_DEBUG(sk, fmt, ...)                                       \
	do {                                                               \
		if (sock_flag(sk, SOCK_DBG))                               \
			printk(KERN_DEBUG fmt, ##__VA_ARGS__);             \
	} while (0)

int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = TCP_FASTRETRANS_THRESH;
int sysctl_tcp_ecn = 0;
int sysctl_tcp_dsack = 1;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 2;
int sysctl_tcp_stdurg = 0;
int sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_max_orphans = 4096;
int sysctl_tcp_frto = 2;
int sysctl_tcp_frto_response = 0;
int sysctl_tcp_nometrics_save = 0;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_abc = 0;

// Option parsing. Every read stays inside the header's option area; a
// length that runs past it ends the parse.
void tcp_parse_options(const sk_buff *skb, tcp_options_received *opt_rx, int estab)
{
	const tcphdr *th = tcp_hdr(skb);
	int length = (int)(th->doff * 4) - (int)sizeof(tcphdr);
	const u8 *ptr = (const u8 *)(th + 1);
	opt_rx->saw_tstamp = 0;

	while (length > 0) {
		int opcode = *ptr++;
		switch (opcode) {
		case TCPOPT_EOL:
			return;
		case TCPOPT_NOP:
			length--;
			continue;
		default: {
			if (length < 2)
				return;
			int opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return; // silly or truncated option
			switch (opcode) {
			case TCPOPT_MSS:
				if (opsize == TCPOLEN_MSS && th->syn && !estab) {
					u16 in_mss = (u16)(ptr[0] << 8 | ptr[1]);
					if (in_mss) {
						if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
							in_mss = opt_rx->user_mss;
						opt_rx->mss_clamp = in_mss;
					}
				}
				break;
			case TCPOPT_WINDOW:
				if (opsize == TCPOLEN_WINDOW && th->syn && !estab && sysctl_tcp_window_scaling) {
					u8 snd_wscale = *ptr;
					opt_rx->wscale_ok = 1;
					if (snd_wscale > TCP_MAX_WSCALE) {
						if (net_ratelimit())
							printk(KERN_INFO "tcp_parse_options: Illegal window scaling value %d >14 received.\n",
							       snd_wscale);
						snd_wscale = TCP_MAX_WSCALE;
					}
					opt_rx->snd_wscale = snd_wscale;
				}
				break;
			case TCPOPT_TIMESTAMP:
				if (opsize == TCPOLEN_TIMESTAMP && ((estab && opt_rx->tstamp_ok) || (!estab && sysctl_tcp_timestamps))) {
					opt_rx->saw_tstamp = 1;
					opt_rx->rcv_tsval = (u32)ptr[0] << 24 | (u32)ptr[1] << 16 | (u32)ptr[2] << 8 | ptr[3];
					opt_rx->rcv_tsecr = (u32)ptr[4] << 24 | (u32)ptr[5] << 16 | (u32)ptr[6] << 8 | ptr[7];
				}
				break;
			case TCPOPT_SACK_PERM:
				if (opsize == TCPOLEN_SACK_PERM && th->syn && !estab && sysctl_tcp_sack) {
					opt_rx->sack_ok = 1;
					opt_rx->dsack = 0;
					opt_rx->num_sacks = 0;
				}
				break;
			case TCPOPT_SACK:
				// The blocks are read by the acknowledgement path, from
				// the option's offset kept in the control block.
				if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
				    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
					TCP_SKB_CB(const_cast<sk_buff *>(skb))->sacked = (u8)((ptr - 2) - (const u8 *)th);
				break;
			}
			ptr += opsize - 2;
			length -= opsize;
		}
		}
	}
}
EXPORT_SYMBOL(tcp_parse_options);

// The layout every segment of a timestamping peer carries: NOP, NOP,
// then the timestamp, read without the general parser.
int tcp_parse_aligned_timestamp(tcp_sock *tp, const tcphdr *th)
{
	const __be32 *ptr = (const __be32 *)(th + 1);
	if (*ptr != htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP))
		return 0;
	tp->rx_opt.saw_tstamp = 1;
	tp->rx_opt.rcv_tsval = ntohl(ptr[1]);
	tp->rx_opt.rcv_tsecr = ntohl(ptr[2]);
	return 1;
}
EXPORT_SYMBOL(tcp_parse_aligned_timestamp);

static bool tcp_fast_parse_options(const sk_buff *skb, const tcphdr *th, tcp_sock *tp)
{
	if (th->doff == sizeof(tcphdr) / 4) {
		tp->rx_opt.saw_tstamp = 0;
		return false;
	}
	if (tp->rx_opt.tstamp_ok && th->doff == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4 &&
	    tcp_parse_aligned_timestamp(tp, th))
		return true;
	tcp_parse_options(skb, &tp->rx_opt, 1);
	return true;
}

// Header prediction goes back on once nothing needs the slow path: no
// hole, an open window, memory to spare and no urgent data.
void tcp_fast_path_check(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf &&
	    !tp->urg_data)
		tcp_fast_path_on(tp);
}
EXPORT_SYMBOL(tcp_fast_path_check);

// First guess at the peer's segment size, for the delayed-ACK logic.
void tcp_initialize_rcv_mss(struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	u32 hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
	if (hint > tp->rcv_wnd / 2)
		hint = tp->rcv_wnd / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < TCP_MIN_MSS)
		hint = TCP_MIN_MSS;
	inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}
EXPORT_SYMBOL(tcp_initialize_rcv_mss);

// Takes a receiver RTT sample (ticks) into the estimate, kept eight times
// over: an echoed timestamp is averaged in; a window's arrival time
// (win_dep) depends on the window too, so only a smaller one replaces it.
static void tcp_rcv_rtt_update(tcp_sock *tp, u32 m, bool win_dep)
{
	if (!m)
		m = 1;
	if (!tp->rcv_rtt_est.rtt)
		tp->rcv_rtt_est.rtt = m << 3;
	else if (!win_dep)
		tp->rcv_rtt_est.rtt += m - (tp->rcv_rtt_est.rtt >> 3);
	else if (m < tp->rcv_rtt_est.rtt)
		tp->rcv_rtt_est.rtt = m << 3;
}

// The receiver's RTT from the echoed timestamp of a full segment.
static void tcp_rcv_rtt_measure_ts(struct sock *sk, const sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->rx_opt.rcv_tsecr || TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq < inet_csk(sk)->icsk_ack.rcv_mss)
		return;
	tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rx_opt.rcv_tsecr, false);
}

static void tcp_store_ts_recent(tcp_sock *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
	tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

static void tcp_replace_ts_recent(tcp_sock *tp, u32 seq)
{
	if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup)) {
		if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) >= 0 ||
		    get_seconds() >= (unsigned long)tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
			tcp_store_ts_recent(tp);
	}
}

// A pure ACK that only repeats the window we hold can carry an old stamp
// on a reordered path; one that would move the window, or whose stamp lags
// by more than an RTO, cannot.
static bool tcp_disordered_ack(const struct sock *sk, const sk_buff *skb)
{
	const tcp_sock *tp = tcp_sk(sk);
	const tcphdr *th = tcp_hdr(skb);
	const u32 seq = TCP_SKB_CB(skb)->seq, ack = TCP_SKB_CB(skb)->ack_seq;
	u32 nwin = ntohs(th->window);
	if (!th->syn)
		nwin <<= tp->rx_opt.snd_wscale;
	return !th->syn && th->ack && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->rcv_nxt && ack == tp->snd_una &&
	       !after(ack, tp->snd_una) && !after(seq, tp->snd_wl1) && !(seq == tp->snd_wl1 && nwin > tp->snd_wnd) &&
	       (s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <=
		       (s32)(inet_csk(sk)->icsk_rto * 1024 / HZ);
}

// PAWS: a segment whose timestamp is older than the last one seen is a
// wrapped old duplicate, unless the old stamp itself is stale.
static bool tcp_paws_discard(const struct sock *sk, const sk_buff *skb)
{
	const tcp_sock *tp = tcp_sk(sk);
	if ((s32)(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <= TCP_PAWS_WINDOW)
		return false;
	if (get_seconds() >= (unsigned long)tp->rx_opt.ts_recent_stamp + TCP_PAWS_24DAYS)
		return false;
	return !tcp_disordered_ack(sk, skb);
}

static bool tcp_sequence(const tcp_sock *tp, u32 seq, u32 end_seq)
{
	return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// RTT estimation, with the scaled smoothed RTT (x8) and mean deviation (x4).
static void tcp_rtt_estimator(struct sock *sk, long mrtt)
{
	tcp_sock *tp = tcp_sk(sk);
	long m = mrtt;
	if (m == 0)
		m = 1;
	if (tp->srtt != 0) {
		m -= (long)(tp->srtt >> 3);
		tp->srtt = (u32)((long)tp->srtt + m);
		if (m < 0) {
			m = -m;
			m -= (long)(tp->mdev >> 2);
			if (m > 0)
				m >>= 3;
		} else {
			m -= (long)(tp->mdev >> 2);
		}
		tp->mdev = (u32)((long)tp->mdev + m);
		if (tp->mdev > tp->mdev_max) {
			tp->mdev_max = tp->mdev;
			if (tp->mdev_max > tp->rttvar)
				tp->rttvar = tp->mdev_max;
		}
		if (after(tp->snd_una, tp->rtt_seq)) {
			if (tp->mdev_max < tp->rttvar)
				tp->rttvar -= (tp->rttvar - tp->mdev_max) >> 2;
			tp->rtt_seq = tp->snd_nxt;
			tp->mdev_max = tcp_rto_min(sk);
		}
	} else {
		tp->srtt = (u32)(m << 3);
		tp->mdev = (u32)(m << 1);
		tp->mdev_max = tp->rttvar = tp->mdev > tcp_rto_min(sk) ? tp->mdev : tcp_rto_min(sk);
		tp->rtt_seq = tp->snd_nxt;
	}
}

static void tcp_set_rto(struct sock *sk)
{
	inet_csk(sk)->icsk_rto = tcp_bound_rto(__tcp_set_rto(tcp_sk(sk)));
}

// One valid RTT sample in jiffies: the estimator, the RTO from it, and
// the backoff of earlier time-outs forgotten.
extern "C" void tcp_valid_rtt_meas(struct sock *sk, u32 seq_rtt)
{
	tcp_rtt_estimator(sk, (long)seq_rtt);
	tcp_set_rto(sk);
	inet_csk(sk)->icsk_backoff = 0;
}

static void tcp_ack_update_rtt(struct sock *sk, const int flag, s32 seq_rtt)
{
	tcp_sock *tp = tcp_sk(sk);
	// Timestamps give a sample for every ACK, also after retransmission;
	// without them a retransmitted segment gives none (Karn).
	if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
		seq_rtt = (s32)(tcp_time_stamp - tp->rx_opt.rcv_tsecr);
	else if (seq_rtt < 0)
		return;
	tcp_valid_rtt_meas(sk, (u32)seq_rtt);
}

void tcp_clear_retrans(tcp_sock *tp)
{
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_marker = 0;
	tp->undo_retrans = 0;
	tp->fackets_out = 0;
	tp->sacked_out = 0;
	tp->highest_sack = nullptr;
	tp->lost_skb_hint = tp->retransmit_skb_hint = tp->scoreboard_skb_hint = nullptr;
	tp->lost_cnt_hint = 0;
}

// A reduction of the window is told to an ECN peer by CWR on the next new data.
static void tcp_ecn_queue_cwr(tcp_sock *tp)
{
	if (tp->ecn_flags & TCP_ECN_OK)
		tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

void tcp_enter_cwr(struct sock *sk, const int set_ssthresh)
{
	tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	tp->prior_ssthresh = 0;
	tp->bytes_acked = 0;
	if (icsk->icsk_ca_state < TCP_CA_CWR) {
		tp->undo_marker = 0;
		if (set_ssthresh)
			tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		u32 c = tcp_packets_in_flight(tp) + 1;
		tp->snd_cwnd = tp->snd_cwnd < c ? tp->snd_cwnd : c;
		tp->snd_cwnd_cnt = 0;
		tp->high_seq = tp->snd_nxt;
		tp->snd_cwnd_stamp = tcp_time_stamp;
		tcp_ecn_queue_cwr(tp);
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}

// Retransmission time-out: what is outstanding and not SACKed is taken as
// lost and the window starts again from one segment. how = 1 forgets the
// SACKs too (the peer reneged on them).
void tcp_enter_loss(struct sock *sk, int how)
{
	tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->icsk_ca_state <= TCP_CA_Disorder || tp->snd_una == tp->high_seq ||
	    (icsk->icsk_ca_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
	}
	tp->snd_cwnd = 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_time_stamp;
	tp->bytes_acked = 0;
	tp->retrans_out = 0;
	tp->lost_out = 0;
	tp->undo_retrans = 0;
	if (tcp_is_reno(tp))
		tp->sacked_out = 0;
	tp->lost_skb_hint = nullptr;
	tp->retransmit_skb_hint = nullptr;
	tp->scoreboard_skb_hint = nullptr;
	if (!how) {
		tp->undo_marker = tp->snd_una;
	} else {
		tp->undo_marker = 0;
		tp->sacked_out = 0;
		tp->fackets_out = 0;
	}
	for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		tcp_skb_cb *cb = TCP_SKB_CB(skb);
		// Data already resent once cannot prove the time-out spurious.
		if (cb->sacked & TCPCB_RETRANS)
			tp->undo_marker = 0;
		cb->sacked &= (u8)(~TCPCB_TAGBITS | TCPCB_SACKED_ACKED);
		if (!(cb->sacked & TCPCB_SACKED_ACKED) || how) {
			cb->sacked &= (u8)~TCPCB_SACKED_ACKED;
			cb->sacked |= TCPCB_LOST;
			tp->lost_out += tcp_skb_pcount(skb);
			tp->retransmit_high = cb->end_seq;
		}
	}
	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = (u8)sysctl_tcp_reordering;
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	tcp_ecn_queue_cwr(tp);
	tp->frto_counter = 0;
}

// SACK-enhanced F-RTO: the SACKs tell which segments the timeout cost.
static bool tcp_is_sackfrto(const tcp_sock *tp) { return sysctl_tcp_frto == 0x2 && tcp_is_sack(tp); }

// F-RTO can judge a timeout only if nothing but the head was resent.
int tcp_use_frto(struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if (!sysctl_tcp_frto || inet_csk(sk)->icsk_mtup.probe_size)
		return 0;
	if (tcp_is_sackfrto(tp))
		return 1;
	if (tp->retrans_out > 1)
		return 0;
	sk_buff *skb = tcp_write_queue_head(sk);
	if (!skb || tcp_skb_is_last(sk, skb))
		return 1;
	for (skb = tcp_write_queue_next(sk, skb); skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
		if (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS)
			return 0;
		if (!(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			break;
	}
	return 1;
}

// After a timeout only the head goes again; the next two ACKs tell
// whether the timeout was real (they acknowledge only the retransmission)
// or spurious (they acknowledge data never resent).
void tcp_enter_frto(struct sock *sk)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	if ((!tp->frto_counter && icsk->icsk_ca_state <= TCP_CA_Disorder) || tp->snd_una == tp->high_seq ||
	    ((tp->frto_counter || icsk->icsk_ca_state == TCP_CA_Loss) && !icsk->icsk_retransmits)) {
		tp->prior_ssthresh = tcp_current_ssthresh(sk);
		// A timeout during F-RTO halves from the two segments it allowed.
		if (tp->frto_counter) {
			const u32 stored_cwnd = tp->snd_cwnd;
			tp->snd_cwnd = 2;
			tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
			tp->snd_cwnd = stored_cwnd;
		} else {
			tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
		}
		tcp_ca_event(sk, CA_EVENT_FRTO);
	}
	tp->undo_marker = tp->snd_una;
	tp->undo_retrans = 0;
	sk_buff *skb = tcp_write_queue_head(sk);
	if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_RETRANS))
		tp->undo_marker = 0;
	if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)) {
		TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
		tp->retrans_out -= tcp_skb_pcount(skb);
	}
	const u32 cap = tcp_packets_in_flight(tp) + 1;
	if (tp->snd_cwnd > cap)
		tp->snd_cwnd = cap;
	// An earlier recovery still running: its end is the point to reach.
	if (tcp_is_sackfrto(tp) &&
	    (tp->frto_counter || ((1 << icsk->icsk_ca_state) & (TCPF_CA_Recovery | TCPF_CA_Loss))) &&
	    after(tp->high_seq, tp->snd_una))
		tp->frto_highmark = tp->high_seq;
	else
		tp->frto_highmark = tp->snd_nxt;
	tcp_set_ca_state(sk, TCP_CA_Disorder);
	tp->high_seq = tp->snd_nxt;
	tp->frto_counter = 1;
}

// The timeout was real after all: what is not SACKed is lost.
void tcp_enter_frto_loss(struct sock *sk, int allowed_segments, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->lost_out = 0;
	tp->retrans_out = 0;
	if (tcp_is_reno(tp))
		tp->sacked_out = 0;
	for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		tcp_skb_cb *cb = TCP_SKB_CB(skb);
		cb->sacked &= (u8)~TCPCB_LOST;
		// The head's copy sent at the timeout is still on its way; the
		// head itself, resent or not, proves nothing against the undo.
		if (tp->frto_counter == 1 && !(flag & FLAG_DATA_ACKED)) {
			if (cb->sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_out += tcp_skb_pcount(skb);
			flag |= FLAG_DATA_ACKED;
		} else {
			if (cb->sacked & TCPCB_RETRANS)
				tp->undo_marker = 0;
			if (cb->sacked & TCPCB_SACKED_RETRANS)
				cb->sacked &= (u8)~TCPCB_SACKED_RETRANS;
		}
		if (!(cb->sacked & TCPCB_SACKED_ACKED)) {
			cb->sacked |= TCPCB_LOST;
			tp->lost_out += tcp_skb_pcount(skb);
			tp->retransmit_high = cb->end_seq;
		}
	}
	tp->snd_cwnd = tcp_packets_in_flight(tp) + (u32)allowed_segments;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_time_stamp;
	tp->frto_counter = 0;
	tp->bytes_acked = 0;
	if (tp->reordering > sysctl_tcp_reordering)
		tp->reordering = (u8)sysctl_tcp_reordering;
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->high_seq = tp->snd_nxt;
	tcp_ecn_queue_cwr(tp);
	tp->lost_skb_hint = tp->retransmit_skb_hint = tp->scoreboard_skb_hint = nullptr;
}
EXPORT_SYMBOL(tcp_enter_frto_loss);

void tcp_cwnd_application_limited(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	// A writer waiting for send space filled all it could: its window is
	// not the application's to give back.
	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open &&
	    !(sk_socket_locked(sk) && test_bit(SOCK_NOSPACE, &sk_socket_locked(sk)->flags))) {
		u32 init_win = tcp_init_cwnd(tp, __sk_dst_get(sk));
		u32 win_used = tp->snd_cwnd_used > init_win ? tp->snd_cwnd_used : init_win;
		if (win_used < tp->snd_cwnd) {
			tp->snd_ssthresh = tcp_current_ssthresh(sk);
			tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
		}
		tp->snd_cwnd_used = 0;
	}
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

u32 tcp_init_cwnd(const tcp_sock *tp, const dst_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, RTAX_INITCWND) : 0;
	if (!cwnd) {
		if (tp->mss_cache > 1460)
			cwnd = 2;
		else
			cwnd = tp->mss_cache > 1095 ? 3 : 4;
	}
	return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

u32 tcp_rto_min(struct sock *sk)
{
	const dst_entry *dst = __sk_dst_get(sk);
	if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
		return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
	return TCP_RTO_MIN;
}

// The RTT metrics are kept in milliseconds, in the estimator's scale (the
// RTT times 8, its variance times 4).
static u32 dst_metric_rtt(const dst_entry *dst, int metric)
{
	return (u32)msecs_to_jiffies(dst_metric(dst, metric));
}
static void set_dst_metric_rtt(dst_entry *dst, int metric, u32 rtt)
{
	dst->metrics[metric - 1] = jiffies_to_msecs(rtt);
}

// What a connection learnt about its path seeds the next one to the same
// host: the host route keeps the RTT, its variance, the window at which
// slow start should end and the reordering seen.
void tcp_update_metrics(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	dst_entry *dst = __sk_dst_get(sk);

	if (sysctl_tcp_nometrics_save)
		return;
	if (dst)
		neigh_confirm(dst->neighbour);
	if (!dst || !(dst->flags & DST_HOST))
		return;

	// A backed-off connection's samples are not to be trusted.
	if (inet_csk(sk)->icsk_backoff || !tp->srtt) {
		if (!dst_metric_locked(dst, RTAX_RTT))
			dst->metrics[RTAX_RTT - 1] = 0;
		return;
	}

	long m = (long)dst_metric_rtt(dst, RTAX_RTT) - (long)tp->srtt;
	if (!dst_metric_locked(dst, RTAX_RTT)) {
		if (m <= 0)
			set_dst_metric_rtt(dst, RTAX_RTT, tp->srtt);
		else
			set_dst_metric_rtt(dst, RTAX_RTT, (u32)((long)dst_metric_rtt(dst, RTAX_RTT) - (m >> 3)));
	}
	if (!dst_metric_locked(dst, RTAX_RTTVAR)) {
		if (m < 0)
			m = -m;
		m >>= 1;
		if (m < (long)tp->mdev)
			m = (long)tp->mdev;
		u32 var = dst_metric_rtt(dst, RTAX_RTTVAR);
		if (m >= (long)var)
			set_dst_metric_rtt(dst, RTAX_RTTVAR, (u32)m);
		else
			set_dst_metric_rtt(dst, RTAX_RTTVAR, var - ((var - (u32)m) >> 2));
	}

	if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
		// Still in the first slow start: the window reached is a floor.
		if (dst_metric(dst, RTAX_SSTHRESH) && !dst_metric_locked(dst, RTAX_SSTHRESH) &&
		    (tp->snd_cwnd >> 1) > dst_metric(dst, RTAX_SSTHRESH))
			dst->metrics[RTAX_SSTHRESH - 1] = tp->snd_cwnd >> 1;
		if (!dst_metric_locked(dst, RTAX_CWND) && tp->snd_cwnd > dst_metric(dst, RTAX_CWND))
			dst->metrics[RTAX_CWND - 1] = tp->snd_cwnd;
	} else if (tp->snd_cwnd > tp->snd_ssthresh && inet_csk(sk)->icsk_ca_state == TCP_CA_Open) {
		if (!dst_metric_locked(dst, RTAX_SSTHRESH))
			dst->metrics[RTAX_SSTHRESH - 1] = max_t(u32, tp->snd_cwnd >> 1, tp->snd_ssthresh);
		if (!dst_metric_locked(dst, RTAX_CWND))
			dst->metrics[RTAX_CWND - 1] = (dst_metric(dst, RTAX_CWND) + tp->snd_cwnd) >> 1;
	} else {
		if (!dst_metric_locked(dst, RTAX_CWND))
			dst->metrics[RTAX_CWND - 1] = (dst_metric(dst, RTAX_CWND) + tp->snd_ssthresh) >> 1;
		if (dst_metric(dst, RTAX_SSTHRESH) && !dst_metric_locked(dst, RTAX_SSTHRESH) &&
		    tp->snd_ssthresh > dst_metric(dst, RTAX_SSTHRESH))
			dst->metrics[RTAX_SSTHRESH - 1] = tp->snd_ssthresh;
	}

	if (!dst_metric_locked(dst, RTAX_REORDERING) && dst_metric(dst, RTAX_REORDERING) < tp->reordering &&
	    tp->reordering != (u32)sysctl_tcp_reordering)
		dst->metrics[RTAX_REORDERING - 1] = tp->reordering;
}

void tcp_init_metrics(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	dst_entry *dst = __sk_dst_get(sk);

	if (!dst)
		goto reset;
	neigh_confirm(dst->neighbour);

	if (dst_metric_locked(dst, RTAX_CWND))
		tp->snd_cwnd_clamp = dst_metric(dst, RTAX_CWND);
	if (dst_metric(dst, RTAX_SSTHRESH)) {
		tp->snd_ssthresh = dst_metric(dst, RTAX_SSTHRESH);
		if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
			tp->snd_ssthresh = tp->snd_cwnd_clamp;
	}
	if (dst_metric(dst, RTAX_REORDERING) && tp->reordering != dst_metric(dst, RTAX_REORDERING)) {
		tcp_disable_fack(tp);
		tp->reordering = (u8)dst_metric(dst, RTAX_REORDERING);
	}

	if (!dst_metric(dst, RTAX_RTT))
		goto reset;
	// An RTT below the initial time-out learnt without timestamps may be
	// a retransmission's: only a connection with its own estimate takes it.
	if (!tp->srtt && dst_metric_rtt(dst, RTAX_RTT) < (TCP_TIMEOUT_INIT << 3))
		goto reset;
	if (dst_metric_rtt(dst, RTAX_RTT) > tp->srtt) {
		tp->srtt = dst_metric_rtt(dst, RTAX_RTT);
		tp->rtt_seq = tp->snd_nxt;
	}
	if (dst_metric_rtt(dst, RTAX_RTTVAR) > tp->mdev) {
		tp->mdev = dst_metric_rtt(dst, RTAX_RTTVAR);
		tp->mdev_max = tp->rttvar = max_t(u32, tp->mdev, tcp_rto_min(sk));
	}
	tcp_set_rto(sk);
	if (inet_csk(sk)->icsk_rto < TCP_TIMEOUT_INIT && !tp->rx_opt.saw_tstamp)
		goto reset;

cwnd:
	tp->snd_cwnd = tcp_init_cwnd(tp, dst);
	tp->snd_cwnd_stamp = tcp_time_stamp;
	return;

reset:
	// Without timestamps the handshake's RTT sample may be a
	// retransmission's: start from the initial time-out again.
	if (!tp->rx_opt.saw_tstamp && tp->srtt) {
		tp->srtt = 0;
		tp->mdev = tp->mdev_max = tp->rttvar = TCP_TIMEOUT_INIT;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	}
	goto cwnd;
}

// Receive-buffer auto-tuning: once per receiver RTT, the buffer grows to
// hold twice what the reader consumed in that time, so that a fast reader
// on a long path is not held back by the window.
void tcp_rcv_space_adjust(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->rcvq_space.time != 0) {
		const u32 time = tcp_time_stamp - tp->rcvq_space.time;
		if (time < (tp->rcv_rtt_est.rtt >> 3) || tp->rcv_rtt_est.rtt == 0)
			return;
		int space = 2 * (int)(tp->copied_seq - tp->rcvq_space.seq);
		if (space < tp->rcvq_space.space)
			space = tp->rcvq_space.space;
		if (tp->rcvq_space.space != space) {
			tp->rcvq_space.space = space;
			if (sysctl_tcp_moderate_rcvbuf && !(sk_userlocks_hint(sk) & SOCK_RCVBUF_LOCK)) {
				const int advmss = (int)tp->advmss;
				int rcvmem = advmss + 400;
				while (tcp_win_from_space(rcvmem) < advmss)
					rcvmem += 128;
				int segs = space / (advmss ? advmss : 1);
				if (segs < 1)
					segs = 1;
				long want = (long)segs * rcvmem;
				if (want > sysctl_tcp_rmem[2])
					want = sysctl_tcp_rmem[2];
				if (want > sk->sk_rcvbuf) {
					sk->sk_rcvbuf = (int)want;
					tp->window_clamp = (u32)space;
				}
			}
		}
	}
	tp->rcvq_space.seq = tp->copied_seq;
	tp->rcvq_space.time = tcp_time_stamp;
}

// Reno has no SACKs: each duplicate ACK stands for one segment that left
// the network, counted in sacked_out. More of them than holes allow means
// the network reordered.
static void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
	holes = holes < tp->packets_out ? holes : tp->packets_out;
	if (tp->sacked_out + holes > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		tcp_update_reordering(sk, (int)tp->packets_out + addend, 0);
	}
}

void tcp_add_reno_sack(struct sock *sk)
{
	tcp_sk(sk)->sacked_out++;
	tcp_check_reno_reordering(sk, 0);
}
EXPORT_SYMBOL(tcp_add_reno_sack);

static void tcp_remove_reno_sacks(struct sock *sk, int acked)
{
	tcp_sock *tp = tcp_sk(sk);
	if (acked > 0) {
		if ((u32)(acked - 1) >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= (u32)(acked - 1);
	}
	tcp_check_reno_reordering(sk, acked);
}

static void tcp_reset_reno_sack(tcp_sock *tp) { tp->sacked_out = 0; }

// The peer has the probe: the path carries its size. The window keeps
// its size in bytes.
static void tcp_mtup_probe_success(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	tp->prior_ssthresh = tcp_current_ssthresh(sk);
	tp->snd_cwnd = tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache) / (u32)icsk->icsk_mtup.probe_size;
	if (!tp->snd_cwnd)
		tp->snd_cwnd = 1;
	tp->snd_cwnd_cnt = 0;
	tp->snd_cwnd_stamp = tcp_time_stamp;
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
	icsk->icsk_mtup.probe_size = 0;
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// Takes out of the retransmission queue what the peer acknowledged.
static int tcp_clean_rtx_queue(struct sock *sk, u32 prior_fackets, u32 prior_snd_una, s32 *seq_rtt_p)
{
	tcp_sock *tp = tcp_sk(sk);
	const u32 now = tcp_time_stamp;
	const u32 prior_sacked = tp->sacked_out;
	int flag = 0;
	u32 pkts_acked = 0;
	u32 reord = tp->packets_out;
	s32 seq_rtt = -1;
	sk_buff *skb;

	while ((skb = tcp_write_queue_head(sk)) != nullptr && skb != tcp_send_head(sk)) {
		tcp_skb_cb *scb = TCP_SKB_CB(skb);
		u32 acked_pcount;
		bool fully_acked = true;
		if (after(scb->end_seq, tp->snd_una)) {
			// Partly acknowledged: drop the acknowledged front.
			if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
				break;
			const u32 old = tcp_skb_pcount(skb);
			if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
				break;
			acked_pcount = old - tcp_skb_pcount(skb);
			if (!acked_pcount)
				break;
			fully_acked = false;
		} else {
			acked_pcount = tcp_skb_pcount(skb);
		}
		const u8 sacked = scb->sacked;
		if (sacked & TCPCB_RETRANS) {
			if (sacked & TCPCB_SACKED_RETRANS)
				tp->retrans_out -= acked_pcount;
			flag |= FLAG_RETRANS_DATA_ACKED;
			seq_rtt = -1;
			if ((flag & FLAG_DATA_ACKED) || acked_pcount > 1)
				flag |= FLAG_NONHEAD_RETRANS_ACKED;
		} else {
			if (seq_rtt < 0 && !(flag & FLAG_RETRANS_DATA_ACKED))
				seq_rtt = (s32)(now - scb->when);
			if (!(sacked & TCPCB_SACKED_ACKED) && pkts_acked < reord)
				reord = pkts_acked;
		}
		if (sacked & TCPCB_SACKED_ACKED)
			tp->sacked_out -= acked_pcount;
		if (sacked & TCPCB_LOST)
			tp->lost_out -= acked_pcount;
		tp->packets_out -= acked_pcount;
		pkts_acked += acked_pcount;
		if (scb->flags & TCPHDR_SYN) {
			flag |= FLAG_SYN_ACKED;
			tp->retrans_stamp = 0;
		} else {
			flag |= FLAG_DATA_ACKED;
		}
		if (!fully_acked)
			break;
		// No hint may outlive its buffer.
		if (skb == tp->highest_sack)
			tp->highest_sack = tcp_write_queue_next(sk, skb);
		if (skb == tp->lost_skb_hint)
			tp->lost_skb_hint = nullptr;
		if (skb == tp->retransmit_skb_hint)
			tp->retransmit_skb_hint = nullptr;
		if (skb == tp->scoreboard_skb_hint)
			tp->scoreboard_skb_hint = nullptr;
		skb_unlink(skb, &sk->sk_write_queue);
		sk_wmem_queued_add(sk, -((int)skb->truesize));
		kfree_skb(skb);
	}
	// Urgent mode ends once the urgent point is acknowledged.
	if (between(tp->snd_up, prior_snd_una, tp->snd_una))
		tp->snd_up = tp->snd_una;
	// The peer dropped data it had SACKed.
	skb = tcp_write_queue_head(sk);
	if (skb && skb != tcp_send_head(sk) && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
		flag |= FLAG_SACK_RENEGING;

	if (flag & FLAG_ACKED) {
		inet_connection_sock *icsk = inet_csk(sk);
		if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una))
			tcp_mtup_probe_success(sk);
		tcp_ack_update_rtt(sk, flag, (flag & FLAG_RETRANS_DATA_ACKED) ? -1 : seq_rtt);
		tcp_rearm_rto(sk);
		if (tcp_is_reno(tp)) {
			tcp_remove_reno_sacks(sk, (int)pkts_acked);
		} else if (reord < prior_fackets) {
			tcp_update_reordering(sk, (int)(tp->fackets_out - reord), 0);
		}
		// The lost walk's count is of what lies before its hint: every
		// segment with FACK and Reno, the SACKed ones with plain SACK.
		if (tp->lost_skb_hint) {
			int fall = tcp_is_sack(tp) && !tcp_is_fack(tp) ? (int)(prior_sacked - tp->sacked_out) : (int)pkts_acked;
			tp->lost_cnt_hint -= tp->lost_cnt_hint < fall ? tp->lost_cnt_hint : fall;
		}
		tp->fackets_out -= pkts_acked < tp->fackets_out ? pkts_acked : tp->fackets_out;
		const tcp_congestion_ops *ca_ops = inet_csk(sk)->icsk_ca_ops;
		if (ca_ops->pkts_acked)
			ca_ops->pkts_acked(sk, pkts_acked,
					   (flag & FLAG_RETRANS_DATA_ACKED) ? -1 : (seq_rtt > 0 ? seq_rtt * 1000 : -1));
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	}
	if (!tp->packets_out && tcp_is_sack(tp)) {
		const int state = inet_csk(sk)->icsk_ca_state;
		if (tp->lost_out) {
			printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_out, state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_out, state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_out, state);
			tp->retrans_out = 0;
		}
	}
	if (!tp->packets_out)
		tp->sacked_out = tp->lost_out = tp->retrans_out = tp->fackets_out = 0;
	*seq_rtt_p = seq_rtt;
	return flag;
}

static int tcp_ack_update_window(struct sock *sk, const sk_buff *skb, u32 ack, u32 ack_seq)
{
	tcp_sock *tp = tcp_sk(sk);
	int flag = 0;
	u32 nwin = ntohs(tcp_hdr(skb)->window);
	if (!tcp_hdr(skb)->syn)
		nwin <<= tp->rx_opt.snd_wscale;
	// The window is taken from the newest segment only.
	if (after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd)) {
		flag |= FLAG_WIN_UPDATE;
		tp->snd_wl1 = ack_seq;
		if (tp->snd_wnd != nwin) {
			tp->snd_wnd = nwin;
			tp->pred_flags = 0;
			tcp_fast_path_check(sk);
			if (nwin > tp->max_window) {
				tp->max_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
			}
		}
	}
	tp->snd_una = ack;
	return flag;
}

static void tcp_cong_avoid(struct sock *sk, u32 ack, u32 in_flight)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	icsk->icsk_ca_ops->cong_avoid(sk, ack, in_flight);
	tcp_sk(sk)->snd_cwnd_stamp = tcp_time_stamp;
}

// The duplicate-ACK count as loss detection sees it.
static u32 tcp_dupack_heuristics(const tcp_sock *tp)
{
	return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}

static bool tcp_skb_timedout(const struct sock *sk, const sk_buff *skb)
{
	return tcp_time_stamp - TCP_SKB_CB(skb)->when > inet_csk(sk)->icsk_rto;
}

static bool tcp_head_timedout(const struct sock *sk)
{
	return tcp_sk(sk)->packets_out && tcp_skb_timedout(sk, tcp_write_queue_head(sk));
}

static bool tcp_time_to_recover(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	// F-RTO decides first.
	if (tp->frto_counter)
		return false;
	if (tp->lost_out)
		return true;
	if (tcp_dupack_heuristics(tp) > tp->reordering)
		return true;
	if (tcp_is_fack(tp) && tcp_head_timedout(sk))
		return true;
	// A short flight cannot produce enough duplicates: half of it SACKed
	// with nothing new to send is enough.
	u32 half = tp->packets_out / 2;
	u32 need = half > (u32)sysctl_tcp_reordering ? half : (u32)sysctl_tcp_reordering;
	if (tp->packets_out <= tp->reordering && tp->sacked_out >= need && !tcp_may_send_now(sk))
		return true;
	return false;
}

// Marks lost what the scoreboard says cannot be merely delayed.
static void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tcp_is_reno(tp)) {
		tcp_mark_head_lost(sk, 1);
	} else if (tcp_is_fack(tp)) {
		int lost = (int)tp->fackets_out - (int)tp->reordering;
		tcp_mark_head_lost(sk, lost > 0 ? lost : 1);
	} else {
		int sacked_upto = (int)tp->sacked_out - (int)tp->reordering;
		tcp_mark_head_lost(sk, sacked_upto > fast_rexmit ? sacked_upto : fast_rexmit);
	}
	// With FACK, whatever is older than the RTO is gone as well.
	if (tcp_is_fack(tp)) {
		for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
		     skb = tcp_write_queue_next(sk, skb)) {
			if (!tcp_skb_timedout(sk, skb))
				break;
			tcp_skb_mark_lost(tp, skb);
		}
	}
}

// Rate halving: one packet off the window for every two acknowledged.
void tcp_cwnd_down(struct sock *sk, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	const int progress = FLAG_ANY_PROGRESS | FLAG_DSACKING_ACK;
	if (!((flag & progress) || (tcp_is_reno(tp) && !(flag & FLAG_NOT_DUP))))
		return;
	u32 decr = tp->snd_cwnd_cnt + 1;
	tp->snd_cwnd_cnt = decr & 1;
	decr >>= 1;
	const tcp_congestion_ops *ops = inet_csk(sk)->icsk_ca_ops;
	const u32 limit = ops->min_cwnd ? ops->min_cwnd(sk) : tp->snd_ssthresh;
	if (decr && tp->snd_cwnd > limit)
		tp->snd_cwnd -= decr;
	const u32 cap = tcp_packets_in_flight(tp) + 1;
	if (tp->snd_cwnd > cap)
		tp->snd_cwnd = cap;
	tp->snd_cwnd_stamp = tcp_time_stamp;
}
EXPORT_SYMBOL(tcp_cwnd_down);

static void tcp_moderate_cwnd(tcp_sock *tp)
{
	const u32 cap = tcp_packets_in_flight(tp) + tp->reordering;
	if (tp->snd_cwnd > cap)
		tp->snd_cwnd = cap;
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

// The segment was only delayed when the peer's echo predates our first
// retransmission of it.
static bool tcp_packet_delayed(const tcp_sock *tp)
{
	return !tp->retrans_stamp ||
	       (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

static bool tcp_may_undo(const tcp_sock *tp) { return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp)); }

void tcp_undo_cwr(struct sock *sk, const int undo)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->prior_ssthresh) {
		const tcp_congestion_ops *ops = inet_csk(sk)->icsk_ca_ops;
		if (ops->undo_cwnd) {
			tp->snd_cwnd = ops->undo_cwnd(sk);
		} else {
			const u32 twice = tp->snd_ssthresh << 1;
			tp->snd_cwnd = tp->snd_cwnd > twice ? tp->snd_cwnd : twice;
		}
		if (undo && tp->prior_ssthresh > tp->snd_ssthresh) {
			tp->snd_ssthresh = tp->prior_ssthresh;
			tp->ecn_flags &= ~TCP_ECN_QUEUE_CWR;
		}
	} else {
		tp->snd_cwnd = tp->snd_cwnd > tp->snd_ssthresh ? tp->snd_cwnd : tp->snd_ssthresh;
	}
	tcp_moderate_cwnd(tp);
}
EXPORT_SYMBOL(tcp_undo_cwr);

// Returns 1 while the state must be held (Reno waits for an ACK above
// high_seq), 0 after returning to Open.
int tcp_try_undo_recovery(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tcp_may_undo(tp)) {
		tcp_undo_cwr(sk, 1);
		TCP_NET_INC(sock_net(sk),
			    inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? TCPEXT_MIB_TCPLOSSUNDO : TCPEXT_MIB_TCPFULLUNDO);
		tp->undo_marker = 0;
	}
	if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
		tcp_moderate_cwnd(tp);
		return 1;
	}
	tcp_set_ca_state(sk, TCP_CA_Open);
	return 0;
}
EXPORT_SYMBOL(tcp_try_undo_recovery);

// Every retransmission came back as a D-SACK: none was needed.
static void tcp_try_undo_dsack(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->undo_marker && !tp->undo_retrans) {
		tcp_undo_cwr(sk, 1);
		tp->undo_marker = 0;
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPDSACKUNDO);
	}
}

static int tcp_try_undo_partial(struct sock *sk, int acked)
{
	tcp_sock *tp = tcp_sk(sk);
	int failed = tcp_is_reno(tp) || tp->fackets_out > tp->reordering;
	if (tcp_may_undo(tp)) {
		if (!tp->retrans_out)
			tp->retrans_stamp = 0;
		tcp_update_reordering(sk, (int)tcp_dupack_heuristics(tp) + acked, 1);
		tcp_undo_cwr(sk, 0);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPPARTIALUNDO);
		failed = 0;
	}
	return failed;
}

static bool tcp_try_undo_loss(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tcp_may_undo(tp))
		return false;
	for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb))
		TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_LOST;
	tp->lost_skb_hint = tp->retransmit_skb_hint = tp->scoreboard_skb_hint = nullptr;
	tp->lost_out = 0;
	tcp_undo_cwr(sk, 1);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPLOSSUNDO);
	inet_csk(sk)->icsk_retransmits = 0;
	tp->undo_marker = 0;
	if (tcp_is_sack(tp))
		tcp_set_ca_state(sk, TCP_CA_Open);
	return true;
}

void tcp_try_keep_open(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	int state = TCP_CA_Open;
	if (tcp_left_out(tp) || tp->retrans_out || tp->undo_marker)
		state = TCP_CA_Disorder;
	if (inet_csk(sk)->icsk_ca_state != state) {
		tcp_set_ca_state(sk, (u8)state);
		tp->high_seq = tp->snd_nxt;
	}
}
EXPORT_SYMBOL(tcp_try_keep_open);

static void tcp_try_to_open(struct sock *sk, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	// While F-RTO judges the timeout the stamp still dates the episode:
	// the give-up clock and the undo test both read it.
	if (!tp->frto_counter && !tp->retrans_out)
		tp->retrans_stamp = 0;
	if (flag & FLAG_ECE)
		tcp_enter_cwr(sk, 1);
	if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR) {
		tcp_try_keep_open(sk);
		tcp_moderate_cwnd(tp);
	} else {
		tcp_cwnd_down(sk, flag);
	}
}

static void tcp_complete_cwr(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->snd_cwnd = tp->snd_cwnd < tp->snd_ssthresh ? tp->snd_cwnd : tp->snd_ssthresh;
	tp->snd_cwnd_stamp = tcp_time_stamp;
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

// The head is SACKed but not acknowledged: the peer threw SACKed data
// away, so nothing the SACKs said can be trusted.
static bool tcp_check_sack_reneging(struct sock *sk, int flag)
{
	if (!(flag & FLAG_SACK_RENEGING))
		return false;
	inet_connection_sock *icsk = inet_csk(sk);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSACKRENEGING);
	tcp_enter_loss(sk, 1);
	icsk->icsk_retransmits++;
	tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	return true;
}

// The congestion state machine for one ACK that is not plain progress.
static void tcp_fastretrans_alert(struct sock *sk, int pkts_acked, int flag)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	const bool is_dupack = !(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP));
	int do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_dupack_heuristics(tp) > tp->reordering);
	int fast_rexmit = 0;

	if (!tp->packets_out)
		tp->sacked_out = 0;
	if (!tp->sacked_out)
		tp->fackets_out = 0;
	// An ECN reduction is never undone.
	if (flag & FLAG_ECE)
		tp->prior_ssthresh = 0;
	if (tcp_check_sack_reneging(sk, flag))
		return;
	if (tcp_is_fack(tp) && (flag & FLAG_DATA_LOST) && before(tp->snd_una, tp->high_seq) &&
	    icsk->icsk_ca_state != TCP_CA_Open && tp->fackets_out > tp->reordering) {
		tcp_mark_head_lost(sk, (int)(tp->fackets_out - tp->reordering));
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPLOSS);
	}

	if (icsk->icsk_ca_state == TCP_CA_Open) {
		tp->retrans_stamp = 0;
	} else if (!before(tp->snd_una, tp->high_seq)) {
		switch (icsk->icsk_ca_state) {
		case TCP_CA_Loss:
			icsk->icsk_retransmits = 0;
			if (tcp_try_undo_recovery(sk))
				return;
			break;
		case TCP_CA_CWR:
			if (tp->snd_una != tp->high_seq) {
				tcp_complete_cwr(sk);
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Disorder:
			tcp_try_undo_dsack(sk);
			if (!tp->undo_marker || tcp_is_reno(tp) || tp->snd_una != tp->high_seq) {
				tp->undo_marker = 0;
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tcp_reset_reno_sack(tp);
			if (tcp_try_undo_recovery(sk))
				return;
			tcp_complete_cwr(sk);
			break;
		}
	}

	switch (icsk->icsk_ca_state) {
	case TCP_CA_Recovery:
		if (!(flag & FLAG_SND_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(sk);
		} else {
			do_lost = tcp_try_undo_partial(sk, pkts_acked);
		}
		break;
	case TCP_CA_Loss:
		if (flag & FLAG_DATA_ACKED)
			icsk->icsk_retransmits = 0;
		if (tcp_is_reno(tp) && (flag & FLAG_SND_UNA_ADVANCED))
			tcp_reset_reno_sack(tp);
		if (!tcp_try_undo_loss(sk)) {
			tcp_moderate_cwnd(tp);
			tcp_xmit_retransmit_queue(sk);
			return;
		}
		if (icsk->icsk_ca_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & FLAG_SND_UNA_ADVANCED)
				tcp_reset_reno_sack(tp);
			if (is_dupack)
				tcp_add_reno_sack(sk);
		}
		if (icsk->icsk_ca_state == TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		if (!tcp_time_to_recover(sk)) {
			tcp_try_to_open(sk, flag);
			return;
		}
		// The MTU probe at the head was lost: the path does not carry
		// its size. Resend what no longer fits, without a reduction.
		if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
		    tp->snd_una == tp->mtu_probe.probe_seq_start) {
			icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
			icsk->icsk_mtup.probe_size = 0;
			tp->snd_cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		// Fast retransmit.
		TCP_NET_INC(sock_net(sk), tcp_is_reno(tp) ? TCPEXT_MIB_TCPRENORECOVERY : TCPEXT_MIB_TCPSACKRECOVERY);
		tp->high_seq = tp->snd_nxt;
		tp->prior_ssthresh = 0;
		tp->undo_marker = tp->snd_una;
		tp->undo_retrans = (int)tp->retrans_out;
		if (icsk->icsk_ca_state < TCP_CA_CWR) {
			if (!(flag & FLAG_ECE))
				tp->prior_ssthresh = tcp_current_ssthresh(sk);
			tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
			tcp_ecn_queue_cwr(tp);
		}
		tp->bytes_acked = 0;
		tp->snd_cwnd_cnt = 0;
		tcp_set_ca_state(sk, TCP_CA_Recovery);
		fast_rexmit = 1;
	}

	if (do_lost || (tcp_is_fack(tp) && tcp_head_timedout(sk)))
		tcp_update_scoreboard(sk, fast_rexmit);
	tcp_cwnd_down(sk, flag);
	tcp_xmit_retransmit_queue(sk);
}

// The path's MSS shrank: what was sent in larger segments is gone and
// goes again, without a window reduction (the loss was not congestion).
void tcp_simple_retransmit(struct sock *sk)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	const unsigned int mss = tcp_current_mss(sk);
	const u32 prior_lost = tp->lost_out;
	for (sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		const unsigned int size = tcp_skb_pcount(skb) > 1 ? (unsigned)tcp_skb_mss(skb) : skb->len;
		if (size <= mss || (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
			continue;
		if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
			TCP_SKB_CB(skb)->sacked &= (u8)~TCPCB_SACKED_RETRANS;
			tp->retrans_out -= tcp_skb_pcount(skb);
		}
		tcp_skb_mark_lost(tp, skb);
	}
	tp->lost_skb_hint = tp->retransmit_skb_hint = nullptr;
	if (prior_lost == tp->lost_out)
		return;
	if (tcp_is_reno(tp)) {
		u32 holes = tp->lost_out > 1 ? tp->lost_out : 1;
		holes = holes < tp->packets_out ? holes : tp->packets_out;
		if (tp->sacked_out + holes > tp->packets_out)
			tp->sacked_out = tp->packets_out - holes;
	}
	if (icsk->icsk_ca_state != TCP_CA_Loss) {
		tp->high_seq = tp->snd_nxt;
		tp->snd_ssthresh = tcp_current_ssthresh(sk);
		tp->prior_ssthresh = 0;
		tp->undo_marker = 0;
		tcp_set_ca_state(sk, TCP_CA_Loss);
	}
	tcp_xmit_retransmit_queue(sk);
}
EXPORT_SYMBOL(tcp_simple_retransmit);

// F-RTO's verdict on one ACK after the timeout. Returns 1 when it set the
// window itself.
static int tcp_process_frto(struct sock *sk, int flag)
{
	tcp_sock *tp = tcp_sk(sk);
	if (flag & FLAG_DATA_ACKED)
		inet_csk(sk)->icsk_retransmits = 0;
	if ((flag & FLAG_NONHEAD_RETRANS_ACKED) || (tp->frto_counter >= 2 && (flag & FLAG_RETRANS_DATA_ACKED)))
		tp->undo_marker = 0;
	if (!before(tp->snd_una, tp->frto_highmark)) {
		tcp_enter_frto_loss(sk, tp->frto_counter == 1 ? 2 : 3, flag);
		return 1;
	}
	if (!tcp_is_sackfrto(tp)) {
		// A window update alone proves nothing either way.
		if (!(flag & FLAG_ANY_PROGRESS) && (flag & FLAG_NOT_DUP))
			return 1;
		if (!(flag & FLAG_DATA_ACKED)) {
			tcp_enter_frto_loss(sk, tp->frto_counter == 1 ? 0 : 3, flag);
			return 1;
		}
	} else {
		if (!(flag & FLAG_DATA_ACKED) && tp->frto_counter == 1) {
			const u32 in_flight = tcp_packets_in_flight(tp);
			if (tp->snd_cwnd > in_flight)
				tp->snd_cwnd = in_flight;
			return 1;
		}
		if (tp->frto_counter >= 2 &&
		    (!(flag & FLAG_FORWARD_PROGRESS) || ((flag & FLAG_DATA_SACKED) && !(flag & FLAG_ONLY_ORIG_SACKED)))) {
			if (!(flag & FLAG_FORWARD_PROGRESS) && (flag & FLAG_NOT_DUP))
				return 1;
			tcp_enter_frto_loss(sk, 3, flag);
			return 1;
		}
	}
	if (tp->frto_counter == 1) {
		// New data may go: its ACKs decide.
		tp->snd_cwnd = tcp_packets_in_flight(tp) + 2;
		tp->frto_counter = 2;
		if (!tcp_may_send_now(sk))
			tcp_enter_frto_loss(sk, 2, flag);
		return 1;
	}
	// Data never resent was acknowledged: the timeout was spurious.
	switch (sysctl_tcp_frto_response) {
	case 2:
		if (flag & FLAG_ECE)
			tcp_enter_cwr(sk, 0);
		else
			tcp_undo_cwr(sk, 1);
		break;
	case 1:
		tp->snd_cwnd = tp->snd_cwnd < tp->snd_ssthresh ? tp->snd_cwnd : tp->snd_ssthresh;
		tp->snd_cwnd_cnt = 0;
		tp->bytes_acked = 0;
		tcp_ecn_queue_cwr(tp);
		tcp_moderate_cwnd(tp);
		break;
	default:
		tcp_enter_cwr(sk, 0);
		break;
	}
	tp->frto_counter = 0;
	tp->undo_marker = 0;
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSPURIOUSRTOS);
	return 0;
}

static bool tcp_ack_is_dubious(const struct sock *sk, const int flag)
{
	return !(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) || inet_csk(sk)->icsk_ca_state != TCP_CA_Open;
}

static bool tcp_may_raise_cwnd(const struct sock *sk, const int flag)
{
	const tcp_sock *tp = tcp_sk(sk);
	return (!(flag & FLAG_ECE) || tp->snd_cwnd < tp->snd_ssthresh) &&
	       !((1 << inet_csk(sk)->icsk_ca_state) & (TCPF_CA_Recovery | TCPF_CA_CWR));
}

static void tcp_confirm_route(struct sock *sk)
{
	if (const dst_entry *dst = __sk_dst_get(sk))
		neigh_confirm(dst->neighbour);
}

static int tcp_ack(struct sock *sk, const sk_buff *skb, int flag, bool *ack_ok)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	const u32 prior_snd_una = tp->snd_una;
	const u32 ack_seq = TCP_SKB_CB(skb)->seq;
	const u32 ack = TCP_SKB_CB(skb)->ack_seq;
	const u32 prior_in_flight = tcp_packets_in_flight(tp);
	const u32 prior_packets = tp->packets_out;
	const u32 prior_fackets = tp->fackets_out;
	const bool has_sack = TCP_SKB_CB(skb)->sacked && tcp_is_sack(tp);

	*ack_ok = true;
	if (before(ack, prior_snd_una)) {
		TCP_SOCK_DEBUG(sk, "Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		// An old ACK still carries news in its SACK blocks.
		if (has_sack) {
			tcp_sacktag_write_queue(sk, skb, prior_snd_una);
			if (icsk->icsk_ca_state == TCP_CA_Open)
				tcp_try_keep_open(sk);
		}
		return 0;
	}
	// An ACK of something never sent is answered with an ACK and dropped.
	if (after(ack, tp->snd_nxt)) {
		TCP_SOCK_DEBUG(sk, "Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
		*ack_ok = false;
		return -1;
	}
	if (after(ack, prior_snd_una)) {
		flag |= FLAG_SND_UNA_ADVANCED;
		// Byte counting: in Loss one ACK counts for one segment at most,
		// whatever a stretch ACK covers.
		if (sysctl_tcp_abc) {
			if (icsk->icsk_ca_state < TCP_CA_CWR)
				tp->bytes_acked += ack - prior_snd_una;
			else if (icsk->icsk_ca_state == TCP_CA_Loss)
				tp->bytes_acked += min_t(u32, ack - prior_snd_una, tp->mss_cache);
		}
	}
	if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
		// Predicted: the window is the one we have, no SACK to read.
		tp->snd_wl1 = ack_seq;
		tp->snd_una = ack;
		flag |= FLAG_WIN_UPDATE;
		tcp_ca_event(sk, CA_EVENT_FAST_ACK);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPHPACKS);
	} else {
		if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq)
			flag |= FLAG_DATA;
		else
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPPUREACKS);
		flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
		if (has_sack)
			flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una);
		if ((tp->ecn_flags & TCP_ECN_OK) && tcp_hdr(skb)->ece && !tcp_hdr(skb)->syn)
			flag |= FLAG_ECE;
		tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
	}

	// The peer answers: an earlier ICMP error no longer describes the path.
	sk->sk_err_soft = 0;
	icsk->icsk_probes_out = 0;
	tp->rcv_tstamp = tcp_time_stamp;
	if (!prior_packets)
		goto no_queue;
	{
		s32 seq_rtt;
		flag |= tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, &seq_rtt);
		if (flag & FLAG_DATA_ACKED)
			icsk->icsk_retransmits = 0;
		int frto_cwnd = 0;
		if (tp->frto_counter)
			frto_cwnd = tcp_process_frto(sk, flag);
		if (before(tp->frto_highmark, tp->snd_una))
			tp->frto_highmark = 0;
		if (tcp_ack_is_dubious(sk, flag)) {
			if ((flag & FLAG_DATA_ACKED) && !frto_cwnd && tcp_may_raise_cwnd(sk, flag))
				tcp_cong_avoid(sk, ack, prior_in_flight);
			tcp_fastretrans_alert(sk, (int)(prior_packets - tp->packets_out), flag);
		} else if ((flag & FLAG_DATA_ACKED) && !frto_cwnd) {
			tcp_cong_avoid(sk, ack, prior_in_flight);
		}
		// Progress, or a duplicate the peer sent us, proves the next hop
		// still reaches it: its neighbour entry needs no probe.
		if ((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP))
			tcp_confirm_route(sk);
	}
	if (tcp_send_head(sk) && !tp->packets_out)
		goto probe;
	return 1;
no_queue:
	if (!tcp_send_head(sk))
		return 1;
probe:
	// Data waits for a window: keep the zero-window probe going.
	if (after(TCP_SKB_CB(tcp_send_head(sk))->end_seq, tcp_wnd_end(tp))) {
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk_rto_backoff(icsk, TCP_RTO_MAX), TCP_RTO_MAX);
	} else {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
		icsk->icsk_backoff = 0;
	}
	return 1;
}

void tcp_reset(struct sock *sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		sk->sk_err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->sk_err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->sk_err = ECONNRESET;
	}
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	tcp_done(sk);
}

void tcp_fin(sk_buff *skb, struct sock *sk, const tcphdr *th)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_csk_schedule_ack(sk);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);
	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		inet_csk(sk)->icsk_ack.pingpong = 1;
		break;
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
		break;
	case TCP_LAST_ACK:
		break;
	case TCP_FIN_WAIT1:
		// Simultaneous close: our FIN is not acknowledged yet.
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		printk(KERN_ERR "%s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->sk_state);
		break;
	}
	// Nothing after the FIN can be delivered: the SACKs describing it go.
	skb_queue_purge(&tp->out_of_order_queue);
	if (tp->rx_opt.sack_ok) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.dsack = 0;
	}
	sk_mem_reclaim(sk);
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
			sk_wake_async_locked(sk, SOCK_WAKE_WAITD, POLL_HUP);
		else
			sk_wake_async_locked(sk, SOCK_WAKE_WAITD, POLL_IN);
	}
}

// The SACK blocks we send describe the out-of-order queue, the block last
// changed first and the others by how recently they changed: a peer that
// lost an ACK still hears of its newest ranges, and a range past the
// fourth pushes out the one left alone longest.

// sp widened to cover [seq, end_seq) when the two touch or overlap.
static bool tcp_sack_extend(tcp_sack_block *sp, u32 seq, u32 end_seq)
{
	if (after(seq, sp->end_seq) || after(sp->start_seq, end_seq))
		return false;
	if (before(seq, sp->start_seq))
		sp->start_seq = seq;
	if (after(end_seq, sp->end_seq))
		sp->end_seq = end_seq;
	return true;
}

// Block i goes; the later ones move up.
static void tcp_sack_drop(tcp_sock *tp, int i)
{
	tp->rx_opt.num_sacks--;
	for (int j = i; j < tp->rx_opt.num_sacks; j++)
		tp->selective_acks[j] = tp->selective_acks[j + 1];
}

// A widened first block may now reach the ones after it.
static void tcp_sack_maybe_coalesce(tcp_sock *tp)
{
	tcp_sack_block *sp = &tp->selective_acks[0];
	int i = 1;
	while (i < tp->rx_opt.num_sacks) {
		if (tcp_sack_extend(sp, tp->selective_acks[i].start_seq, tp->selective_acks[i].end_seq))
			tcp_sack_drop(tp, i);
		else
			i++;
	}
}

// [seq, end_seq) was just queued out of order (or found there already).
static void tcp_sack_new_ofo_skb(tcp_sock *tp, u32 seq, u32 end_seq)
{
	tcp_sack_block *sp = tp->selective_acks;
	int n = tp->rx_opt.num_sacks;
	for (int i = 0; i < n; i++) {
		if (!tcp_sack_extend(&sp[i], seq, end_seq))
			continue;
		const tcp_sack_block hit = sp[i];
		for (; i > 0; i--)
			sp[i] = sp[i - 1];
		sp[0] = hit;
		if (n > 1)
			tcp_sack_maybe_coalesce(tp);
		return;
	}
	if (n >= TCP_NUM_SACKS)
		n = TCP_NUM_SACKS - 1;
	for (int i = n; i > 0; i--)
		sp[i] = sp[i - 1];
	sp[0].start_seq = seq;
	sp[0].end_seq = end_seq;
	tp->rx_opt.num_sacks = (u8)(n + 1);
}

// rcv_nxt moved: blocks it reached are acknowledged by it.
static void tcp_sack_remove(tcp_sock *tp)
{
	if (skb_queue_empty(&tp->out_of_order_queue)) {
		tp->rx_opt.num_sacks = 0;
		return;
	}
	int i = 0;
	while (i < tp->rx_opt.num_sacks) {
		tcp_sack_block *sp = &tp->selective_acks[i];
		if (!before(tp->rcv_nxt, sp->start_seq)) {
			WARN_ON_ONCE_AT(before(tp->rcv_nxt, sp->end_seq), "net/ipv4/tcp_input", __LINE__);
			tcp_sack_drop(tp, i);
			continue;
		}
		i++;
	}
}

static void tcp_dsack_set(tcp_sock *tp, u32 seq, u32 end_seq)
{
	if (tp->rx_opt.sack_ok && sysctl_tcp_dsack) {
		TCP_NET_INC(nullptr, before(seq, tp->rcv_nxt) ? TCPEXT_MIB_TCPDSACKOLDSENT : TCPEXT_MIB_TCPDSACKOFOSENT);
		tp->rx_opt.dsack = 1;
		tp->duplicate_sack[0].start_seq = seq;
		tp->duplicate_sack[0].end_seq = end_seq;
	}
}

// A second duplicate next to the one pending widens the reported block.
extern "C" void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!tp->rx_opt.dsack) {
		tcp_dsack_set(tp, seq, end_seq);
		return;
	}
	(void)tcp_sack_extend(&tp->duplicate_sack[0], seq, end_seq);
}
EXPORT_SYMBOL(tcp_dsack_extend);

// Quick ACKs for half a window of the peer's segments, at most 16.
static void tcp_incr_quickack(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	u32 quickacks = icsk->icsk_ack.rcv_mss ? tcp_sk(sk)->rcv_wnd / (2 * icsk->icsk_ack.rcv_mss) : 0;
	if (!quickacks)
		quickacks = 2;
	if (quickacks > icsk->icsk_ack.quick)
		icsk->icsk_ack.quick = (u8)(quickacks < TCP_MAX_QUICKACKS ? quickacks : TCP_MAX_QUICKACKS);
}

extern "C" void tcp_enter_quickack_mode(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_incr_quickack(sk);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
}
EXPORT_SYMBOL(tcp_enter_quickack_mode);

// The answer to an unacceptable segment: an ACK, and for data we already
// had a D-SACK that tells the peer its retransmission was needless.
static void tcp_send_dupack(struct sock *sk, const sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq && before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_DELAYEDACKLOST);
		tcp_enter_quickack_mode(sk);
		if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
			u32 end_seq = TCP_SKB_CB(skb)->end_seq;
			if (after(end_seq, tp->rcv_nxt))
				end_seq = tp->rcv_nxt;
			tcp_dsack_set(tp, TCP_SKB_CB(skb)->seq, end_seq);
		}
	}
	tcp_send_ack(sk);
}

// A buffer whose overhead would not let the window it grows to fit in
// the largest receive buffer grows it by less, or not at all: the peer
// would fill the window with such buffers and force a prune.
static u32 __tcp_grow_window(const struct sock *sk, const sk_buff *skb)
{
	const tcp_sock *tp = tcp_sk(sk);
	int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
	int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;
	while ((int)tp->rcv_ssthresh <= window) {
		if (truesize <= (int)skb->len)
			return 2U * inet_csk(sk)->icsk_ack.rcv_mss;
		truesize >>= 1;
		window >>= 1;
	}
	return 0;
}

static void tcp_grow_window(struct sock *sk, const sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tp->rcv_ssthresh < tp->window_clamp && (int)tp->rcv_ssthresh < tcp_space(sk) && !tcp_memory_pressure) {
		u32 incr = tcp_win_from_space((int)skb->truesize) <= (int)skb->len ? 2U * tp->advmss
										     : __tcp_grow_window(sk, skb);
		if (incr) {
			tp->rcv_ssthresh += incr;
			if (tp->rcv_ssthresh > tp->window_clamp)
				tp->rcv_ssthresh = tp->window_clamp;
			// The peer is to hear of the larger window soon.
			inet_csk(sk)->icsk_ack.quick |= 1;
		}
	}
}

// The ECN field of the segment's IP header: congestion met on the way is
// echoed to the sender until its CWR; a segment without ECT on an ECN
// connection is a retransmission and is acknowledged at once.
extern "C" void tcp_ecn_check_ce(struct sock *sk, const sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	if (!(tp->ecn_flags & TCP_ECN_OK))
		return;
	const u8 ecn = ip_hdr(skb)->tos & 3;
	if (ecn == 3)
		tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
	else if (ecn == 0)
		tcp_enter_quickack_mode(sk);
}

// The peer's segment size, for the delayed-ACK logic: a full segment sets
// it; two equal shorter ones without control flags lower it; any other
// short one is taken as pushed, which shortens the delay.
static void tcp_measure_rcv_mss(struct sock *sk, const sk_buff *skb)
{
	inet_connection_sock *icsk = inet_csk(sk);
	const u32 lss = icsk->icsk_ack.last_seg_size;
	icsk->icsk_ack.last_seg_size = 0;
	u32 len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
	if (len >= icsk->icsk_ack.rcv_mss) {
		icsk->icsk_ack.rcv_mss = (u16)len;
		return;
	}
	len += (u32)(skb->data - skb_transport_header(skb));
	const __be32 remnant = htonl(TCPHDR_FIN << 16 | TCPHDR_SYN << 16 | TCPHDR_PSH << 16 | TCPHDR_URG << 16);
	if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
	    (len >= TCP_MIN_MSS + sizeof(tcphdr) && !(tcp_flag_word(tcp_hdr(skb)) & remnant))) {
		len -= tcp_sk(sk)->tcp_header_len;
		icsk->icsk_ack.last_seg_size = (u16)len;
		if (len == lss) {
			icsk->icsk_ack.rcv_mss = (u16)len;
			return;
		}
	}
	if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
	icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

// The receiver's RTT without timestamps: the time a window's worth of
// data takes to arrive.
static void tcp_rcv_rtt_measure(tcp_sock *tp)
{
	if (tp->rcv_rtt_est.time) {
		if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
			return;
		tcp_rcv_rtt_update(tp, tcp_time_stamp - tp->rcv_rtt_est.time, true);
	}
	tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
	tp->rcv_rtt_est.time = tcp_time_stamp;
}

static void tcp_event_data_recv(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	inet_csk_schedule_ack(sk);
	tcp_measure_rcv_mss(sk, skb);
	tcp_rcv_rtt_measure(tp);
	const u32 now = tcp_time_stamp;
	if (!icsk->icsk_ack.ato) {
		tcp_incr_quickack(sk);
		icsk->icsk_ack.ato = TCP_ATO_MIN;
	} else {
		int m = (int)(now - icsk->icsk_ack.lrcvtime);
		if (m <= (int)TCP_ATO_MIN / 2) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
		} else if (m < (int)icsk->icsk_ack.ato) {
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + (u32)m;
			if (icsk->icsk_ack.ato > icsk->icsk_rto)
				icsk->icsk_ack.ato = icsk->icsk_rto;
		} else if (m > (int)icsk->icsk_rto) {
			// A long gap: the peer is no longer interactive, and the
			// pages held for it meanwhile go back.
			tcp_incr_quickack(sk);
			sk_mem_reclaim(sk);
		}
	}
	icsk->icsk_ack.lrcvtime = now;
	tcp_ecn_check_ce(sk, skb);
	if (skb->len >= 128)
		tcp_grow_window(sk, skb);
}

static void tcp_ofo_queue(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_buff *skb;
	// What the queue holds below rcv_nxt arrived twice: the peer hears so.
	u32 dsack_high = tp->rcv_nxt;
	sk_queue_covered(sk, &tp->out_of_order_queue);
	sk_queue_covered(sk, &sk->sk_receive_queue);
	while ((skb = skb_peek(&tp->out_of_order_queue)) != nullptr) {
		if (after(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		if (before(TCP_SKB_CB(skb)->seq, dsack_high)) {
			const u32 dsack = dsack_high;
			if (before(TCP_SKB_CB(skb)->end_seq, dsack_high))
				dsack_high = TCP_SKB_CB(skb)->end_seq;
			tcp_dsack_extend(sk, TCP_SKB_CB(skb)->seq, dsack);
		}
		__skb_unlink(skb, &tp->out_of_order_queue);
		if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
			TCP_SOCK_DEBUG(sk, "ofo packet was already received \n");
			kfree_skb(skb);
			continue;
		}
		TCP_SOCK_DEBUG(sk, "ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
			       TCP_SKB_CB(skb)->end_seq);
		// A head overlapping what we hold stays: the reader starts at its
		// offset from copied_seq, and paged data cannot be pulled in place.
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		if (tcp_hdr(skb)->fin)
			tcp_fin(skb, sk, tcp_hdr(skb));
	}
}

// Queues a segment's data. Returns with the buffer consumed.
// Receive memory: buffers whose true size far exceeds their data are
// copied into compact ones before anything is dropped.

static sk_buff *tcp_queue_next(const sk_buff_head *list, const sk_buff *skb)
{
	return skb->next == (const sk_buff *)list ? nullptr : skb->next;
}

extern "C" sk_buff *tcp_collapse_one(struct sock *sk, sk_buff *skb, sk_buff_head *list)
{
	sk_queue_covered(sk, list);
	sk_buff *next = tcp_queue_next(list, skb);
	__skb_unlink(skb, list);
	kfree_skb(skb);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPRCVCOLLAPSED);
	return next;
}

// Rewrites the data of head .. tail (exclusive; none for the queue's end)
// from start to end into compact buffers. A SYN or FIN buffer is never
// merged: its flag must stay where it is.
extern "C" void tcp_collapse(struct sock *sk, sk_buff_head *list, sk_buff *head, sk_buff *tail, u32 start, u32 end)
{
	sk_queue_covered(sk, list);
	sk_buff *skb = head;
	while (skb && skb != tail) {
		if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
			skb = tcp_collapse_one(sk, skb, list);
			continue;
		}
		if (!tcp_hdr(skb)->syn && !tcp_hdr(skb)->fin &&
		    (tcp_win_from_space((int)skb->truesize) > (int)skb->len || before(TCP_SKB_CB(skb)->seq, start)))
			break;
		sk_buff *next = tcp_queue_next(list, skb);
		if (next && next != tail && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(next)->seq)
			break;
		start = TCP_SKB_CB(skb)->end_seq;
		skb = next;
	}
	if (!skb || skb == tail || tcp_hdr(skb)->syn || tcp_hdr(skb)->fin)
		return;

	while (before(start, end)) {
		const int header = skb_headroom(skb);
		int copy = 3584 - header;
		if (copy <= 0)
			return;
		if (end - start < (u32)copy)
			copy = (int)(end - start);
		sk_buff *nskb = alloc_skb((unsigned)(copy + header), GFP_ATOMIC);
		if (!nskb)
			return;
		// The headers stay where the originals had them.
		skb_reserve(nskb, header);
		memcpy(nskb->head, skb->head, (size_t)header);
		nskb->mac_header = skb->mac_header;
		nskb->network_header = skb->network_header;
		nskb->transport_header = skb->transport_header;
		memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
		TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
		__skb_insert(nskb, skb->prev, skb, list);
		skb_set_owner_r(nskb, sk);
		while (copy > 0) {
			const int offset = (int)(start - TCP_SKB_CB(skb)->seq);
			int size = (int)(TCP_SKB_CB(skb)->end_seq - start);
			if (size > 0) {
				if (size > copy)
					size = copy;
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned)size), size))
					BUG();
				TCP_SKB_CB(nskb)->end_seq += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
				skb = tcp_collapse_one(sk, skb, list);
				if (!skb || skb == tail || tcp_hdr(skb)->syn || tcp_hdr(skb)->fin)
					return;
			}
		}
	}
}

// Each run of overlapping or touching out-of-order buffers is collapsed.
static void tcp_collapse_ofo_queue(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	sk_buff_head *list = &tp->out_of_order_queue;
	sk_queue_covered(sk, list);
	sk_buff *skb = skb_peek(list);
	if (!skb)
		return;
	sk_buff *head = skb;
	u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
	for (;;) {
		skb = tcp_queue_next(list, skb);
		if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
			tcp_collapse(sk, list, head, skb, start, end);
			head = skb;
			if (!skb)
				break;
			start = TCP_SKB_CB(skb)->seq;
			end = TCP_SKB_CB(skb)->end_seq;
		} else {
			if (before(TCP_SKB_CB(skb)->seq, start))
				start = TCP_SKB_CB(skb)->seq;
			if (after(TCP_SKB_CB(skb)->end_seq, end))
				end = TCP_SKB_CB(skb)->end_seq;
		}
	}
}

extern "C" int tcp_prune_ofo_queue(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->out_of_order_queue))
		return 0;
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_OFOPRUNED);
	skb_queue_purge(&tp->out_of_order_queue);
	// The SACKs we sent describe data we no longer have: the peer sees
	// the reneging and resends.
	if (tp->rx_opt.sack_ok) {
		tp->rx_opt.num_sacks = 0;
		tp->rx_opt.dsack = 0;
	}
	sk_mem_reclaim(sk);
	return 1;
}

static bool tcp_rmem_within(const struct sock *sk) { return atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf; }

// 0 when receive memory is back within sk_rcvbuf, -1 when the segment
// that needed room must be dropped.
extern "C" int tcp_prune_queue(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if (sock_flag(sk, SOCK_DBG))
		printk(KERN_DEBUG "prune_queue: c=%x\n", tp->copied_seq);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_PRUNECALLED);
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
		inet_csk(sk)->icsk_ack.quick = 0;
		if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk_userlocks_hint(sk) & SOCK_RCVBUF_LOCK) && !tcp_memory_pressure &&
		    atomic_read(&tcp_memory_allocated) < sysctl_tcp_mem[0]) {
			int want = atomic_read(&sk->sk_rmem_alloc);
			sk->sk_rcvbuf = want < sysctl_tcp_rmem[2] ? want : sysctl_tcp_rmem[2];
		}
		if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
			const u32 two = 2U * tp->advmss;
			tp->rcv_ssthresh = tp->window_clamp < two ? tp->window_clamp : two;
		}
	} else if (tcp_memory_pressure) {
		const u32 four = 4U * tp->advmss;
		if (tp->rcv_ssthresh > four)
			tp->rcv_ssthresh = four;
	}
	tcp_collapse_ofo_queue(sk);
	sk_queue_covered(sk, &sk->sk_receive_queue);
	if (!skb_queue_empty(&sk->sk_receive_queue))
		tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
			     tp->rcv_nxt);
	sk_mem_reclaim(sk);
	if (tcp_rmem_within(sk))
		return 0;
	tcp_prune_ofo_queue(sk);
	if (tcp_rmem_within(sk))
		return 0;
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_RCVPRUNED);
	tp->pred_flags = 0;
	return -1;
}

// Whether TCP's memory accounting covers size more bytes of receive
// queue, scheduling pages ahead when what the socket holds does not.
static bool tcp_rmem_schedule(struct sock *sk, int size)
{
	return !sk_has_account(sk) || size <= sk->sk_forward_alloc || __sk_mem_schedule(sk, size, SK_MEM_RECV);
}

// Room to queue skb: within the receive buffer and charged to TCP's total,
// the queues pruned first when either falls short.
static bool tcp_try_rmem(struct sock *sk, const sk_buff *skb)
{
	const int size = (int)skb->truesize;
	if (tcp_rmem_within(sk) && tcp_rmem_schedule(sk, size))
		return true;
	if (tcp_prune_queue(sk) < 0)
		return false;
	if (tcp_rmem_schedule(sk, size))
		return true;
	return tcp_prune_ofo_queue(sk) && tcp_rmem_schedule(sk, size);
}

// A reader sleeping in recvmsg for exactly this data, whose own context
// runs the backlog or the prequeue: the bytes go straight to its buffer.
static bool tcp_reader_waits(const struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	return tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len && sock_owned_by_user(sk);
}

static int tcp_copy_to_reader(struct sock *sk, const sk_buff *skb, int offset, int chunk)
{
	tcp_sock *tp = tcp_sk(sk);
	__set_current_state(TASK_RUNNING);
	int err = skb_copy_datagram_iovec(skb, offset, tp->ucopy.iov, chunk);
	if (!err) {
		tp->ucopy.len -= chunk;
		tp->copied_seq += (u32)chunk;
		tcp_rcv_space_adjust(sk);
	}
	return err;
}

static void tcp_data_queue(struct sock *sk, sk_buff *skb)
{
	const tcphdr *th = tcp_hdr(skb);
	tcp_sock *tp = tcp_sk(sk);
	sk_queue_covered(sk, &sk->sk_receive_queue);

	if (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
		kfree_skb(skb);
		return;
	}
	__skb_pull(skb, th->doff * 4);
	if (th->cwr)
		tp->ecn_flags &= ~TCP_ECN_DEMAND_CWR;
	tp->rx_opt.dsack = 0;

	if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		bool eaten = false, copied_some = false;
		if (tcp_receive_window(tp) == 0)
			goto out_of_window;
		if (tcp_reader_waits(sk) && !tp->urg_data) {
			int chunk = (int)skb->len < tp->ucopy.len ? (int)skb->len : tp->ucopy.len;
			if (chunk && !tcp_copy_to_reader(sk, skb, 0, chunk)) {
				copied_some = true;
				eaten = chunk == (int)skb->len && !th->fin;
			}
		}
		if (!eaten) {
			if (!copied_some && !tcp_try_rmem(sk, skb)) {
				kfree_skb(skb);
				return;
			}
			skb_set_owner_r(skb, sk);
			__skb_queue_tail(&sk->sk_receive_queue, skb);
		}
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		if (skb->len)
			tcp_event_data_recv(sk, skb);
		if (th->fin)
			tcp_fin(skb, sk, th);
		if (!skb_queue_empty(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			// Filling a hole deserves an immediate ACK.
			if (skb_queue_empty(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pingpong = 0;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (eaten)
			kfree_skb(skb);
		else if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_data_ready(sk, 0);
		return;
	}
	if (!after(TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt)) {
		// A retransmission of what we have: our ACK was lost or late;
		// tell the peer at once.
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_DELAYEDACKLOST);
		tcp_dsack_set(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq);
	out_of_window:
		inet_csk(sk)->icsk_ack.quick = TCP_MAX_QUICKACKS;
		inet_csk_schedule_ack(sk);
		inet_csk(sk)->icsk_ack.pingpong = 0;
		kfree_skb(skb);
		return;
	}
	if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt + tcp_receive_window(tp)))
		goto out_of_window;
	// Not the next segment: the peer is recovering, or about to.
	tcp_enter_quickack_mode(sk);
	if (before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt)) {
		// Partly new: queued whole, the reader skipping the old part by
		// its offset (its data may sit in pages, past the linear part).
		TCP_SOCK_DEBUG(sk, "partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
			       TCP_SKB_CB(skb)->end_seq);
		tcp_dsack_set(tp, TCP_SKB_CB(skb)->seq, tp->rcv_nxt);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		// Queued like in-order data: within the receive memory.
		if (!tcp_try_rmem(sk, skb)) {
			kfree_skb(skb);
			return;
		}
		skb_set_owner_r(skb, sk);
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		tcp_event_data_recv(sk, skb);
		if (th->fin)
			tcp_fin(skb, sk, th);
		if (!skb_queue_empty(&tp->out_of_order_queue)) {
			tcp_ofo_queue(sk);
			if (skb_queue_empty(&tp->out_of_order_queue))
				inet_csk(sk)->icsk_ack.pingpong = 0;
		}
		if (tp->rx_opt.num_sacks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_data_ready(sk, 0);
		return;
	}

	// Out of order: kept sorted by sequence, ACKed at once so that the
	// peer sees duplicate ACKs.
	tcp_ecn_check_ce(sk, skb);
	if (!tcp_try_rmem(sk, skb)) {
		kfree_skb(skb);
		return;
	}
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPOFOQUEUE);
	TCP_SOCK_DEBUG(sk, "out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, TCP_SKB_CB(skb)->seq,
		       TCP_SKB_CB(skb)->end_seq);
	tp->pred_flags = 0;
	inet_csk(sk)->icsk_ack.pingpong = 0;
	inet_csk_schedule_ack(sk);
	inet_csk(sk)->icsk_ack.quick = TCP_MAX_QUICKACKS;
	skb_set_owner_r(skb, sk);
	{
		const u32 seq = TCP_SKB_CB(skb)->seq, end_seq = TCP_SKB_CB(skb)->end_seq;
		sk_buff_head *q = &tp->out_of_order_queue;
		sk_queue_covered(sk, q);
		// The first hole: whatever blocks were left describe nothing.
		if (skb_queue_empty(q))
			tp->rx_opt.num_sacks = 0;
		// The last buffer starting at or before the new one.
		sk_buff *pos = skb_peek_tail(q);
		while (pos && pos != (sk_buff *)q && after(TCP_SKB_CB(pos)->seq, seq))
			pos = pos->prev;
		if (!pos)
			pos = (sk_buff *)q;
		if (pos != (sk_buff *)q && before(seq, TCP_SKB_CB(pos)->end_seq)) {
			if (!after(end_seq, TCP_SKB_CB(pos)->end_seq)) {
				// Held already: only the duplicate is reported.
				kfree_skb(skb);
				tcp_dsack_set(tp, seq, end_seq);
				if (tp->rx_opt.sack_ok)
					tcp_sack_new_ofo_skb(tp, seq, end_seq);
				return;
			}
			if (after(seq, TCP_SKB_CB(pos)->seq))
				tcp_dsack_set(tp, seq, TCP_SKB_CB(pos)->end_seq);
			else
				pos = pos->prev; // same start, reaching further: it goes first
		}
		__skb_insert(skb, pos, pos->next, q);
		// Buffers the new one covers go; one it overlaps in part stays.
		for (sk_buff *next = skb->next; next != (sk_buff *)q; next = skb->next) {
			if (!after(end_seq, TCP_SKB_CB(next)->seq))
				break;
			if (before(end_seq, TCP_SKB_CB(next)->end_seq)) {
				tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, end_seq);
				break;
			}
			__skb_unlink(next, q);
			tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->end_seq);
			kfree_skb(next);
		}
		if (tp->rx_opt.sack_ok)
			tcp_sack_new_ofo_skb(tp, seq, end_seq);
	}
}

// A writer that ran out of send buffer while the window had room may
// have more: two windows' worth of full segments with their overhead,
// unless the user fixed the size or TCP as a whole is short of memory.
static void tcp_expand_sndbuf(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	if ((sk_userlocks_hint(sk) & SOCK_SNDBUF_LOCK) || tcp_memory_pressure ||
	    atomic_read(&tcp_memory_allocated) >= sysctl_tcp_mem[0] || tp->packets_out >= tp->snd_cwnd)
		return;
	const u32 mss = tp->rx_opt.mss_clamp > tp->mss_cache ? tp->rx_opt.mss_clamp : tp->mss_cache;
	const u32 demanded = tp->snd_cwnd > (u32)tp->reordering + 1 ? tp->snd_cwnd : (u32)tp->reordering + 1;
	u64 sndmem = 2ULL * (mss + 400) * demanded;
	if (sndmem > (u64)sysctl_tcp_wmem[2])
		sndmem = (u64)sysctl_tcp_wmem[2];
	if ((int)sndmem > sk->sk_sndbuf)
		sk->sk_sndbuf = (int)sndmem;
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

static void tcp_data_snd_check(struct sock *sk)
{
	tcp_push_pending_frames(sk);
	// Room in the send buffer wakes writers.
	if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
		sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
		const socket *sock = sk_socket_locked(sk);
		if (sock && test_bit(SOCK_NOSPACE, &sock->flags))
			tcp_expand_sndbuf(sk);
		if (sock && sk->sk_wmem_queued < sk->sk_sndbuf / 2 + 1)
			sk->sk_write_space(sk);
	}
}

static void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
	tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	// More than one full segment unacknowledged and the window moved,
	// quick-ACK mode, or out-of-order data: ACK now.
	if (((tp->rcv_nxt - tp->rcv_wup) > icsk->icsk_ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
	    (icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong) ||
	    (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue)) || tp->rx_opt.dsack)
		tcp_send_ack(sk);
	else
		tcp_send_delayed_ack(sk);
}

static void tcp_ack_snd_check(struct sock *sk)
{
	if (!inet_csk_ack_scheduled(sk))
		return;
	__tcp_ack_snd_check(sk, 1);
}

// Checks common to every synchronized state: sequence, PAWS, RST and SYN.
// False: the segment was consumed.
static bool tcp_validate_incoming(struct sock *sk, sk_buff *skb, const tcphdr *th)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
		if (!th->rst) {
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_PAWSESTABREJECTED);
			tcp_send_dupack(sk, skb);
			goto discard;
		}
	}
	if (!tcp_sequence(tp, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq)) {
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPOUTOFWINDOW);
		// Out of the window: an ACK reminds the peer where we are; a
		// blind RST gets nothing.
		if (!th->rst)
			tcp_send_dupack(sk, skb);
		goto discard;
	}
	if (th->rst) {
		// Only a reset at the exact next sequence is believed.
		if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
			tcp_reset(sk);
		else
			tcp_send_ack(sk);
		goto discard;
	}
	tcp_replace_ts_recent(tp, TCP_SKB_CB(skb)->seq);
	if (th->syn) {
		// A SYN inside the window of a synchronized connection: answer
		// with an ACK rather than dying, so that a blind SYN cannot reset us.
		TCP_INC_STATS(sock_net(sk), TCP_MIB_INERRS);
		tcp_send_ack(sk);
		goto discard;
	}
	return true;
discard:
	kfree_skb(skb);
	return false;
}

// The owner of the socket's file learns of urgent data by SIGURG.
static void sk_send_sigurg(struct sock *sk)
{
	const socket *sock = sk_socket_locked(sk);
	if (sock && sock->file)
		if (send_sigurg(&sock->file->f_owner))
			sk_wake_async_locked(sk, SOCK_WAKE_URG, POLL_PRI);
}

// A new urgent pointer. With BSD semantics (tcp_stdurg off) it names the
// byte after the urgent one.
static void tcp_check_urg(struct sock *sk, const tcphdr *th)
{
	tcp_sock *tp = tcp_sk(sk);
	u32 ptr = ntohs(th->urg_ptr);
	if (ptr && !sysctl_tcp_stdurg)
		ptr--;
	ptr += ntohl(th->seq);
	// Already read, already received, or not newer than the one we have.
	if (after(tp->copied_seq, ptr))
		return;
	if (before(ptr, tp->rcv_nxt))
		return;
	if (tp->urg_data && !after(ptr, tp->urg_seq))
		return;
	sk_send_sigurg(sk);
	// An older urgent byte not yet read is stepped over: only the newest
	// one is kept out of band.
	if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->copied_seq != tp->rcv_nxt) {
		sk_queue_covered(sk, &sk->sk_receive_queue);
		sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		tp->copied_seq++;
		if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			kfree_skb(skb);
		}
	}
	tp->urg_data = TCP_URG_NOTYET;
	tp->urg_seq = ptr;
	tp->pred_flags = 0;
}

// Called with the header still in front of the data.
void tcp_urg(struct sock *sk, sk_buff *skb, const tcphdr *th)
{
	tcp_sock *tp = tcp_sk(sk);
	if (th->urg)
		tcp_check_urg(sk, th);
	if (tp->urg_data == TCP_URG_NOTYET) {
		u32 ptr = tp->urg_seq - ntohl(th->seq) + th->doff * 4 - th->syn;
		if (ptr < skb->len) {
			u8 tmp;
			if (skb_copy_bits(skb, (int)ptr, &tmp, 1))
				return;
			tp->urg_data = (u16)(TCP_URG_VALID | tmp);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk, 0);
		}
	}
}
EXPORT_SYMBOL(tcp_urg);

int tcp_rcv_established(struct sock *sk, sk_buff *skb, const tcphdr *th, unsigned len)
{
	tcp_sock *tp = tcp_sk(sk);
	tp->rx_opt.saw_tstamp = 0;
	sk_queue_covered(sk, &sk->sk_receive_queue);

	// Header prediction: the next in-order segment with the expected
	// flags and window, acknowledging nothing we did not send, needs none
	// of the checks below. The checksum was verified on the way in.
	if ((tcp_flag_word(th) & TCP_HP_BITS) == tp->pred_flags && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
	    !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
		const unsigned hlen = tp->tcp_header_len;
		bool ok;
		if (hlen == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
			if (!tcp_parse_aligned_timestamp(tp, th))
				goto slow_path;
			// An older timestamp is for PAWS to judge.
			if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
				goto slow_path;
		}
		if (len <= hlen) {
			if (len < hlen) {
				TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_INERRS);
				kfree_skb(skb);
				return 0;
			}
			if (tp->rx_opt.saw_tstamp && tp->rcv_nxt == tp->rcv_wup)
				tcp_store_ts_recent(tp);
			tcp_ack(sk, skb, 0, &ok);
			kfree_skb(skb);
			tcp_data_snd_check(sk);
			return 0;
		}
		bool eaten = false;
		if (tcp_reader_waits(sk) && (int)(len - hlen) <= tp->ucopy.len &&
		    !tcp_copy_to_reader(sk, skb, (int)hlen, (int)(len - hlen))) {
			if (tp->rx_opt.saw_tstamp && tp->rcv_nxt == tp->rcv_wup)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			__skb_pull(skb, hlen);
			tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPHPHITSTOUSER);
			eaten = true;
		}
		if (!eaten) {
			if (tp->rx_opt.saw_tstamp && tp->rcv_nxt == tp->rcv_wup)
				tcp_store_ts_recent(tp);
			tcp_rcv_rtt_measure_ts(sk, skb);
			// No room without pruning, or more than the pages held
			// ahead: the slow path's queueing decides.
			if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize > sk->sk_rcvbuf ||
			    (sk_has_account(sk) && (int)skb->truesize > sk->sk_forward_alloc))
				goto queue_slow;
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPHPHITS);
			__skb_pull(skb, hlen);
			skb_set_owner_r(skb, sk);
			__skb_queue_tail(&sk->sk_receive_queue, skb);
			tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		}
		tcp_event_data_recv(sk, skb);
		if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
			tcp_ack(sk, skb, FLAG_DATA, &ok);
			tcp_data_snd_check(sk);
			if (!inet_csk_ack_scheduled(sk))
				goto no_ack;
		}
		__tcp_ack_snd_check(sk, 0);
	no_ack:
		if (eaten)
			kfree_skb(skb);
		else
			sk->sk_data_ready(sk, 0);
		return 0;
	}

slow_path:
	if (!tcp_validate_incoming(sk, skb, th))
		return 0;
	// The fast path took its sample before it came down here.
	tcp_rcv_rtt_measure_ts(sk, skb);
queue_slow:
	if (th->ack) {
		bool ok;
		tcp_ack(sk, skb, FLAG_SLOWPATH, &ok);
		if (!ok) {
			tcp_send_ack(sk);
			kfree_skb(skb);
			return 0;
		}
	} else {
		kfree_skb(skb);
		return 0;
	}
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	tcp_data_snd_check(sk);
	tcp_ack_snd_check(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_rcv_established);

static void tcp_init_buffer_space(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	int maxwin;
	if (!(sk_userlocks_hint(sk) & SOCK_RCVBUF_LOCK) && sk->sk_rcvbuf < sysctl_tcp_rmem[1])
		sk->sk_rcvbuf = sysctl_tcp_rmem[1];
	// Whatever "tcp_rmem" says, room for four full segments with their
	// overhead: with less the window cannot hold one after the other.
	if (!(sk_userlocks_hint(sk) & SOCK_RCVBUF_LOCK)) {
		int rcvmem = (int)tp->advmss + 400;
		while (tcp_win_from_space(rcvmem) < (int)tp->advmss)
			rcvmem += 128;
		if (sk->sk_rcvbuf < 4 * rcvmem)
			sk->sk_rcvbuf = 4 * rcvmem < sysctl_tcp_rmem[2] ? 4 * rcvmem : sysctl_tcp_rmem[2];
	}
	if (!(sk_userlocks_hint(sk) & SOCK_SNDBUF_LOCK) && sk->sk_sndbuf < sysctl_tcp_wmem[1])
		sk->sk_sndbuf = sysctl_tcp_wmem[1];
	// Room for at least three full segments with their overhead: with less
	// (a large MSS on loopback) the writer waits for each delayed ACK.
	if (!(sk_userlocks_hint(sk) & SOCK_SNDBUF_LOCK)) {
		int sndmem = (int)(tp->mss_cache + MAX_TCP_HEADER + 16 + sizeof(sk_buff) + 512) * 3;
		if (sk->sk_sndbuf < sndmem)
			sk->sk_sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
	}
	maxwin = tcp_full_space(sk);
	if (tp->window_clamp >= (u32)maxwin) {
		tp->window_clamp = (u32)maxwin;
		if (sysctl_tcp_app_win && maxwin > 4 * tp->advmss) {
			int w = maxwin - (maxwin >> sysctl_tcp_app_win);
			if (w < 4 * tp->advmss)
				w = 4 * tp->advmss;
			tp->window_clamp = (u32)w;
		}
	}
	if (sysctl_tcp_app_win && tp->window_clamp > 2U * tp->advmss && tp->window_clamp + tp->advmss > (u32)maxwin) {
		u32 w = (u32)maxwin - tp->advmss;
		tp->window_clamp = w > 2U * tp->advmss ? w : 2U * tp->advmss;
	}
	if (tp->rcv_ssthresh > tp->window_clamp)
		tp->rcv_ssthresh = tp->window_clamp;
	tp->rcvq_space.space = (int)tp->rcv_wnd;
	tp->snd_cwnd_stamp = tcp_time_stamp;
}

static void tcp_finish_connect(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_set_state(sk, TCP_ESTABLISHED);
	security_inet_conn_established(sk, skb);
	icsk->icsk_af_ops->rebuild_header(sk);
	tcp_init_metrics(sk);
	tcp_init_congestion_control(sk);
	tp->lsndtime = tcp_time_stamp;
	tcp_init_buffer_space(sk);
	tcp_initialize_rcv_mss(sk);
	if (sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, (unsigned long)keepalive_time_when(tp));
	// The SYN-ACK's window is unscaled; with scaling, prediction waits for
	// the first window update.
	if (!tp->rx_opt.snd_wscale)
		__tcp_fast_path_on(tp, tp->snd_wnd);
	else
		tp->pred_flags = 0;
	if (!sock_flag(sk, SOCK_DEAD)) {
		sk->sk_state_change(sk);
		sk_wake_async_locked(sk, SOCK_WAKE_IO, POLL_OUT);
	}
}

static int tcp_rcv_synsent_state_process(struct sock *sk, sk_buff *skb, const tcphdr *th, unsigned len)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	const int saved_clamp = tp->rx_opt.mss_clamp;

	tcp_parse_options(skb, &tp->rx_opt, 0);
	if (tp->rx_opt.sack_ok && sysctl_tcp_fack)
		tp->rx_opt.sack_ok |= 2;
	if (th->ack) {
		// The ACK must cover our SYN exactly.
		if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
			goto reset_and_undo;
		// The echo must lie between our SYN and now.
		if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
		    ((s32)(tp->rx_opt.rcv_tsecr - tp->retrans_stamp) < 0 ||
		     (s32)(tp->rx_opt.rcv_tsecr - tcp_time_stamp) > 0)) {
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_PAWSACTIVE);
			goto reset_and_undo;
		}
		if (th->rst) {
			tcp_reset(sk);
			goto discard;
		}
		if (!th->syn)
			goto discard_and_undo;
		// ECN stays on only if the peer echoed our offer.
		if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || th->cwr))
			tp->ecn_flags &= ~TCP_ECN_OK;

		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		{
			bool ok;
			tcp_ack(sk, skb, FLAG_SLOWPATH, &ok);
		}
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = ntohs(th->window);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		if (!tp->rx_opt.wscale_ok) {
			tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
			if (tp->window_clamp > 65535)
				tp->window_clamp = 65535;
		}
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_store_ts_recent(tp);
		} else {
			tp->tcp_header_len = sizeof(tcphdr);
		}
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tp->copied_seq = tp->rcv_nxt;
		tcp_finish_connect(sk, skb);
		if (sk_write_pending_hint(sk) || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
			// Data is about to go: the handshake's last ACK rides on it,
			// or goes alone at the delayed-ACK time.
			inet_csk_schedule_ack(sk);
			icsk->icsk_ack.lrcvtime = tcp_time_stamp;
			tcp_enter_quickack_mode(sk);
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		} else {
			tcp_send_ack(sk);
		}
		kfree_skb(skb);
		return 0;
	}
	if (th->rst)
		goto discard_and_undo;
	// A crossed SYN older by its timestamp than the one this socket took
	// over from a time-wait predecessor belongs to that old connection.
	if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject(&tp->rx_opt, 0))
		goto discard_and_undo;
	if (th->syn) {
		// Simultaneous open.
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tcp_store_ts_recent(tp);
			tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		} else {
			tp->tcp_header_len = sizeof(tcphdr);
		}
		tcp_set_state(sk, TCP_SYN_RECV);
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		tp->rcv_wup = TCP_SKB_CB(skb)->seq + 1;
		tp->snd_wnd = ntohs(th->window);
		tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
		tp->max_window = tp->snd_wnd;
		// A simultaneous open keeps ECN only when the peer's SYN asked for it too.
		if ((tp->ecn_flags & TCP_ECN_OK) && (!th->ece || !th->cwr))
			tp->ecn_flags &= ~TCP_ECN_OK;
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		tcp_initialize_rcv_mss(sk);
		tcp_send_synack(sk);
		goto discard;
	}
	// What a turned-away segment offered must not shape the connection
	// the next SYN-ACK makes.
discard_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.saw_tstamp = 0;
	tp->rx_opt.mss_clamp = (u16)saved_clamp;
	goto discard;
reset_and_undo:
	tcp_clear_options(&tp->rx_opt);
	tp->rx_opt.saw_tstamp = 0;
	tp->rx_opt.mss_clamp = (u16)saved_clamp;
	return 1; // the caller sends a reset and frees the segment
discard:
	kfree_skb(skb);
	return 0;
}

// Segments for every state but ESTABLISHED and TIME_WAIT. A result of 1
// asks the caller to answer with a reset.
int tcp_rcv_state_process(struct sock *sk, sk_buff *skb, const tcphdr *th, unsigned len)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	tp->rx_opt.saw_tstamp = 0;

	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		if (th->ack)
			return 1;
		if (th->rst)
			goto discard;
		if (th->syn) {
			if (icsk->icsk_af_ops->conn_request(sk, skb) < 0)
				return 1;
			goto discard;
		}
		goto discard;
	case TCP_SYN_SENT: {
		int r = tcp_rcv_synsent_state_process(sk, skb, th, len);
		if (r > 0)
			return 1;
		tcp_data_snd_check(sk);
		return 0;
	}
	}

	if (!tcp_validate_incoming(sk, skb, th))
		return 0;
	if (!th->ack)
		goto discard;
	{
		bool ok;
		int acceptable = tcp_ack(sk, skb, FLAG_SLOWPATH, &ok) > 0;
		switch (sk->sk_state) {
		case TCP_SYN_RECV:
			if (!acceptable || !ok)
				return 1;
			tp->copied_seq = tp->rcv_nxt;
			tcp_set_state(sk, TCP_ESTABLISHED);
			sk->sk_state_change(sk);
			if (sk_socket_locked(sk))
				sk_wake_async_locked(sk, SOCK_WAKE_IO, POLL_OUT);
			tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
			tp->snd_wnd = (u32)ntohs(th->window) << tp->rx_opt.snd_wscale;
			tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
			// The handshake's ACK acknowledged nothing in our queue: its
			// echo is the only measure of the path so far.
			tcp_valid_rtt_meas(sk, tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr
						       ? tcp_time_stamp - tp->rx_opt.rcv_tsecr
						       : 0);
			if (tp->rx_opt.tstamp_ok)
				tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			icsk->icsk_af_ops->rebuild_header(sk);
			tcp_init_metrics(sk);
			tcp_init_congestion_control(sk);
			tp->lsndtime = tcp_time_stamp;
			tcp_mtup_init(sk);
			tcp_init_buffer_space(sk);
			tcp_initialize_rcv_mss(sk);
			tcp_fast_path_on(tp);
			break;
		case TCP_FIN_WAIT1:
			if (tp->snd_una == tp->write_seq) {
				tcp_set_state(sk, TCP_FIN_WAIT2);
				sk->sk_shutdown |= SEND_SHUTDOWN;
				tcp_confirm_route(sk);
				if (!sock_flag(sk, SOCK_DEAD)) {
					sk->sk_state_change(sk);
				} else {
					int tmo;
					if (tp->linger2 < 0 ||
					    (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
					     after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt))) {
						tcp_done(sk);
						TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONDATA);
						return 1;
					}
					tmo = tcp_fin_time(sk);
					if (tmo > TCP_TIMEWAIT_LEN) {
						inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
					} else if (th->fin || sock_owned_by_user(sk)) {
						inet_csk_reset_keepalive_timer(sk, (unsigned long)tmo);
					} else {
						tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
						goto discard;
					}
				}
			}
			break;
		case TCP_CLOSING:
			if (tp->snd_una == tp->write_seq) {
				tcp_time_wait(sk, TCP_TIME_WAIT, 0);
				goto discard;
			}
			break;
		case TCP_LAST_ACK:
			if (tp->snd_una == tp->write_seq) {
				tcp_update_metrics(sk);
				tcp_done(sk);
				goto discard;
			}
			break;
		}
	}

	tcp_urg(sk, skb, th);
	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		// Data after we closed our receive side: the reader is gone.
		if (sk->sk_shutdown & RCV_SHUTDOWN) {
			if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
			    after(TCP_SKB_CB(skb)->end_seq - th->fin, tp->rcv_nxt)) {
				TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONDATA);
				tcp_reset(sk);
				return 1;
			}
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_data_queue(sk, skb);
		skb = nullptr;
		break;
	}
	if (sk->sk_state != TCP_CLOSE) {
		tcp_data_snd_check(sk);
		tcp_ack_snd_check(sk);
	}
	if (skb)
		goto discard;
	return 0;
discard:
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(tcp_rcv_state_process);
