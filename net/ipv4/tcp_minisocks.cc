// TCP's small socks: the time-wait state of a closed connection and the
// open requests that become child socks when their handshake completes.
#include "net/tcp.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"
#include "vorix/timekeeping.h"

int sysctl_tcp_tw_reuse = 0;
int sysctl_tcp_abort_on_overflow = 0;

inet_timewait_death_row tcp_death_row = {
	.twcal_hand = -1,
	.twcal_jiffie = 0,
	.twcal_timer = {},
	.twcal_row = {},
	.death_lock = {},
	.tw_count = 0,
	.period = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS,
	.thread_slots = 0,
	.twkill_work = {},
	.tw_timer = {},
	.slot = 0,
	.cells = {},
	.hashinfo = &tcp_hashinfo,
	.sysctl_tw_recycle = 0,
	.sysctl_max_tw_buckets = 16384,
};
EXPORT_SYMBOL(tcp_death_row);

static bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

// A segment for a time-wait sock; the caller keeps and drops its reference. Its verdict tells the caller to do
// nothing, to ACK, to reset, or to let a new connection take the tuple.
enum tcp_tw_status tcp_timewait_state_process(inet_timewait_sock *tw, sk_buff *skb, const tcphdr *th)
{
	tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
	tcp_options_received tmp_opt;
	bool paws_reject = false;

	tmp_opt.saw_tstamp = 0;
	if (th->doff > (sizeof(tcphdr) >> 2) && tcptw->tw_ts_recent_stamp) {
		tmp_opt.tstamp_ok = 1;
		tcp_parse_options(skb, &tmp_opt, 1);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.ts_recent = tcptw->tw_ts_recent;
			tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}

	if (tw->tw_substate == TCP_FIN_WAIT2) {
		// Still waiting for the peer's FIN.
		if (paws_reject ||
		    !tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, tcptw->tw_rcv_nxt,
				   tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
			return TCP_TW_ACK;
		if (th->rst)
			goto kill;
		if (th->syn && !before(TCP_SKB_CB(skb)->seq, tcptw->tw_rcv_nxt))
			goto kill_with_rst;
		if (!th->ack || !after(TCP_SKB_CB(skb)->end_seq, tcptw->tw_rcv_nxt) ||
		    TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq)
			return TCP_TW_SUCCESS;
		// New data after our side closed, or the FIN.
		if (!th->fin || TCP_SKB_CB(skb)->end_seq != tcptw->tw_rcv_nxt + 1) {
		kill_with_rst:
			inet_twsk_deschedule(tw, &tcp_death_row);
			return TCP_TW_RST;
		}
		tw->tw_substate = TCP_TIME_WAIT;
		tcptw->tw_rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent_stamp = (long)get_seconds();
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
		}
		// With the peer's timestamp kept in its record, old duplicates
		// are recognised without the full wait.
		if (tw->tw_family == AF_INET && tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp &&
		    tcp_v4_tw_remember_stamp(tw))
			inet_twsk_schedule(tw, &tcp_death_row, tw->tw_timeout, TCP_TIMEWAIT_LEN);
		else
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}

	// Real TIME-WAIT.
	if (!paws_reject && TCP_SKB_CB(skb)->seq == tcptw->tw_rcv_nxt &&
	    (TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq || th->rst)) {
		if (th->rst) {
			// A reset ends time-wait early unless the old duplicates it
			// guards against matter more (RFC 1337).
			if (!sysctl_tcp_rfc1337) {
			kill:
				inet_twsk_deschedule(tw, &tcp_death_row);
				return TCP_TW_SUCCESS;
			}
		}
		inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
			tcptw->tw_ts_recent_stamp = (long)get_seconds();
		}
		return TCP_TW_SUCCESS;
	}

	// A new SYN beyond the old connection's sequence space (or newer by
	// timestamp) may start a new incarnation.
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (after(TCP_SKB_CB(skb)->seq, tcptw->tw_rcv_nxt) ||
	     (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
		u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
		if (isn == 0)
			isn++;
		TCP_SKB_CB(skb)->when = isn;
		return TCP_TW_SYN;
	}
	if (paws_reject)
		TCP_NET_INC(tw->tw_net, TCPEXT_MIB_PAWSESTABREJECTED);
	if (!th->rst) {
		// Old duplicates are answered with an ACK, and the wait starts
		// again so that they keep being recognised.
		if (paws_reject || th->ack)
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	return TCP_TW_SUCCESS;
}
EXPORT_SYMBOL(tcp_timewait_state_process);


void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	const inet_connection_sock *icsk = inet_csk(sk);
	const tcp_sock *tp = tcp_sk(sk);
	inet_timewait_sock *tw = nullptr;
	const int rto = (int)((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));
	bool recycle_ok = false;

	if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
		recycle_ok = icsk->icsk_af_ops->remember_stamp && icsk->icsk_af_ops->remember_stamp(sk);
	if (inet_twdr_count_hint(&tcp_death_row) < tcp_death_row.sysctl_max_tw_buckets)
		tw = inet_twsk_alloc(sk, state);
	if (tw) {
		tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
		tcptw->tw_rcv_nxt = tp->rcv_nxt;
		tcptw->tw_snd_nxt = tp->snd_nxt;
		tcptw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
		tcptw->tw_rcv_wnd = tcp_receive_window(tp);
		tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
		tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
		__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
		if (timeo < rto)
			timeo = rto;
		tw->tw_timeout = recycle_ok ? rto : TCP_TIMEWAIT_LEN;
		if (!recycle_ok && state == TCP_TIME_WAIT)
			timeo = TCP_TIMEWAIT_LEN;
		inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
		inet_twsk_put(tw);
	} else {
		if (net_msg_warn && net_ratelimit())
			printk("<6>TCP: time wait bucket table overflow\n");
	}
	tcp_update_metrics(sk);
	tcp_done(sk);
}

static void tcp_twsk_destructor(struct sock *) {}

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const tcp_timewait_sock *tcptw = tcp_twsk(sktw);
	tcp_sock *tp = tcp_sk(sk);
	// With timestamps on both sides the new connection's segments are told
	// apart from the old one's, so the tuple may be reused.
	if (tcptw->tw_ts_recent_stamp &&
	    (!twp || (sysctl_tcp_tw_reuse && get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp > 1))) {
		tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
		if (tp->write_seq == 0)
			tp->write_seq = 1;
		tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
		tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(tcp_twsk_unique);

void tcp_twsk_register(proto *prot)
{
	prot->twsk_unique = tcp_twsk_unique;
	prot->twsk_destructor = tcp_twsk_destructor;
	prot->twsk_obj_size = sizeof(tcp_timewait_sock);
}

struct sock *tcp_create_openreq_child(struct sock *sk, request_sock *req, sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone(sk, req, GFP_ATOMIC);
	if (!newsk)
		return nullptr;
	sk_unshared_covered(newsk);
	const inet_request_sock *ireq = inet_rsk(req);
	tcp_request_sock *treq = tcp_rsk(req);
	inet_connection_sock *newicsk = inet_csk(newsk);
	tcp_sock *newtp = tcp_sk(newsk);
	const tcp_sock *oldtp = tcp_sk(sk);

	newtp->pred_flags = 0;
	newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
	newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
	newtp->pushed_seq = newtp->write_seq = treq->snt_isn + 1;
	tcp_init_xmit_timers(newsk);
	skb_queue_head_init(&newtp->out_of_order_queue);
	skb_queue_head_init(&newtp->ucopy.prequeue);
	newtp->ucopy.task = nullptr;
	newtp->snd_wl1 = treq->rcv_isn;
	newtp->srtt = 0;
	newtp->mdev = TCP_TIMEOUT_INIT;
	newicsk->icsk_rto = TCP_TIMEOUT_INIT;
	newtp->packets_out = 0;
	tcp_clear_retrans(newtp);
	newtp->snd_ssthresh = 0x7fffffff;
	newtp->snd_cwnd = 2;
	newtp->snd_cwnd_cnt = 0;
	newtp->bytes_acked = 0;
	newtp->frto_counter = 0;
	newtp->frto_highmark = 0;
	newicsk->icsk_ca_ops = &tcp_init_congestion_ops;
	tcp_set_ca_state(newsk, TCP_CA_Open);
	newtp->total_retrans = req->retrans;
	newtp->rx_opt.saw_tstamp = 0;
	newtp->rx_opt.dsack = 0;
	newtp->rx_opt.num_sacks = 0;
	newtp->urg_data = 0;
	newtp->lost_skb_hint = newtp->scoreboard_skb_hint = newtp->retransmit_skb_hint = nullptr;
	newtp->highest_sack = nullptr;
	if (sock_flag(newsk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(newsk, (unsigned long)keepalive_time_when(newtp));
	newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
	newtp->rx_opt.sack_ok = ireq->sack_ok;
	if (newtp->rx_opt.sack_ok && sysctl_tcp_fack)
		newtp->rx_opt.sack_ok |= 2;
	newtp->window_clamp = req->window_clamp;
	newtp->rcv_ssthresh = req->rcv_wnd;
	newtp->rcv_wnd = req->rcv_wnd;
	newtp->rx_opt.wscale_ok = ireq->wscale_ok;
	if (newtp->rx_opt.wscale_ok) {
		newtp->rx_opt.snd_wscale = ireq->snd_wscale;
		newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
	} else {
		newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
		if (newtp->window_clamp > 65535)
			newtp->window_clamp = 65535;
	}
	newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
	newtp->max_window = newtp->snd_wnd;
	if (newtp->rx_opt.tstamp_ok) {
		newtp->rx_opt.ts_recent = req->ts_recent;
		newtp->rx_opt.ts_recent_stamp = (long)get_seconds();
		newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	} else {
		newtp->rx_opt.ts_recent_stamp = 0;
		newtp->tcp_header_len = sizeof(tcphdr);
	}
	if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
		newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
	newtp->rx_opt.mss_clamp = req->mss;
	newtp->ecn_flags = inet_rsk(req)->ecn_ok ? TCP_ECN_OK : 0;
	newtp->defer_accept = oldtp->defer_accept;
	newsk->sk_userlocks = sk_userlocks_hint(sk);
	TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_PASSIVEOPENS);
	return newsk;
}
EXPORT_SYMBOL(tcp_create_openreq_child);

void inet_csk_reqsk_queue_move(struct sock *sk, request_sock *req, request_sock **prev, struct sock *child);

// A segment for an open request of a listener. Returns the new child, the
// listener itself when the segment is its business, or none (dropped).
// Outside the analysis: the child comes back locked, the listener not.
struct sock *tcp_check_req(struct sock *sk, sk_buff *skb, request_sock *req, request_sock **prev) __no_lock_analysis
{
	const tcphdr *th = tcp_hdr(skb);
	__be32 flg = tcp_flag_byte(th);
	tcp_options_received tmp_opt;
	bool paws_reject = false;

	tmp_opt.saw_tstamp = 0;
	if (th->doff > (sizeof(tcphdr) >> 2)) {
		tcp_parse_options(skb, &tmp_opt, 0);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.ts_recent = req->ts_recent;
			tmp_opt.ts_recent_stamp = (long)get_seconds() - ((TCP_TIMEOUT_INIT / HZ) << req->retrans);
			paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
		}
	}
	// A retransmitted SYN: send the SYN-ACK again.
	if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		req->rsk_ops->rtx_syn_ack(sk, req);
		return nullptr;
	}
	// The ACK must acknowledge our SYN-ACK exactly; else a reset.
	if ((flg & TCPHDR_ACK) && TCP_SKB_CB(skb)->ack_seq != tcp_rsk(req)->snt_isn + 1)
		return sk;
	// Out of the window: an ACK unless it is a reset.
	if (paws_reject || !tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, tcp_rsk(req)->rcv_isn + 1,
					  tcp_rsk(req)->rcv_isn + 1 + req->rcv_wnd)) {
		if (!(flg & TCPHDR_RST))
			req->rsk_ops->send_ack(sk, skb, req);
		if (paws_reject)
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_PAWSESTABREJECTED);
		return nullptr;
	}
	if (tmp_opt.saw_tstamp && !after(TCP_SKB_CB(skb)->seq, tcp_rsk(req)->rcv_isn + 1))
		req->ts_recent = tmp_opt.rcv_tsval;
	// The SYN of a segment starting at the peer's initial sequence lies
	// outside the window: only the rest of the segment counts.
	if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn)
		flg &= ~TCPHDR_SYN;
	if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
		goto embryonic_reset;
	}
	if (!(flg & TCPHDR_ACK))
		return nullptr;
	// Defer-accept: a bare ACK waits for data, and the request stays.
	if (inet_csk(sk)->icsk_accept_queue.rskq_defer_accept && req->retrans < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept &&
	    TCP_SKB_CB(skb)->end_seq == tcp_rsk(req)->rcv_isn + 1) {
		inet_rsk(req)->acked = 1;
		return nullptr;
	}
	{
		struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
		if (!child)
			goto listen_overflow;
		// Locked since its cloning; tcp_child_process releases it.
		inet_csk_reqsk_queue_move(sk, req, prev, child);
		return child;
	}
listen_overflow:
	if (!sysctl_tcp_abort_on_overflow) {
		inet_rsk(req)->acked = 1;
		return nullptr;
	}
embryonic_reset:
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_EMBRYONICRSTS);
	if (!(flg & TCPHDR_RST))
		req->rsk_ops->send_reset(sk, skb);
	inet_csk_reqsk_queue_drop(sk, req, prev);
	return nullptr;
}
EXPORT_SYMBOL(tcp_check_req);

// The first segment of a new child, processed under the child's lock, or
// queued to its backlog while its user holds it.
int tcp_child_process(struct sock *parent, struct sock *child, sk_buff *skb) __releases(child->sk_lock.slock)
{
	int ret = 0;
	const int state = child->sk_state;
	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent, 0);
	} else {
		sk_add_backlog(child, skb);
	}
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
EXPORT_SYMBOL(tcp_child_process);
