// TCP's timers: retransmission and zero-window probes, delayed ACKs,
// keepalive, the FIN_WAIT2 time-out and the listener's request pruning.
#include "net/tcp.h"
#include "vorix/export.h"
#include "vorix/jiffies.h"
#include "vorix/printk.h"

int sysctl_tcp_syn_retries = TCP_SYN_RETRIES;
int sysctl_tcp_synack_retries = TCP_SYNACK_RETRIES;
int sysctl_tcp_keepalive_time = TCP_KEEPALIVE_TIME;
int sysctl_tcp_keepalive_probes = TCP_KEEPALIVE_PROBES;
int sysctl_tcp_keepalive_intvl = TCP_KEEPALIVE_INTVL;
int sysctl_tcp_retries1 = TCP_RETR1;
int sysctl_tcp_retries2 = TCP_RETR2;
int sysctl_tcp_orphan_retries = 0;

// An idle socket gives the whole pages it holds ahead back to TCP's total
// (sk_mem_reclaim); the delayed ACK, which runs while data still flows,
// only once it holds more than one.
static void tcp_timer_mem_reclaim_partial(struct sock *sk)
{
	if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}

void tcp_init_xmit_timers(struct sock *sk)
{
	inet_csk_init_xmit_timers(sk, &tcp_write_timer, &tcp_delack_timer, &tcp_keepalive_timer);
}
EXPORT_SYMBOL(tcp_init_xmit_timers);

static void tcp_write_err(struct sock *sk)
{
	sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
	sk->sk_error_report(sk);
	tcp_done(sk);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONTIMEOUT);
}

// The time that `boundary` retransmissions with doubling time-outs span,
// starting from the minimum RTO and capped at the maximum.
static unsigned long retransmits_span(int boundary)
{
	const unsigned long rto_base = TCP_RTO_MIN;
	const int linear_backoff_thresh = 9; // log2(TCP_RTO_MAX / TCP_RTO_MIN) rounded down
	if (boundary <= linear_backoff_thresh)
		return ((2UL << boundary) - 1) * rto_base;
	return ((2UL << linear_backoff_thresh) - 1) * rto_base + (unsigned long)(boundary - linear_backoff_thresh) * TCP_RTO_MAX;
}

// Whether retransmitting has gone on as long as `boundary` doubling
// time-outs take, counted from the first retransmission (or, without its
// stamp, from when the oldest segment went out).
bool tcp_retransmits_timed_out(struct sock *sk, int boundary)
{
	if (!inet_csk(sk)->icsk_retransmits)
		return false;
	u32 start = tcp_sk(sk)->retrans_stamp;
	if (!start) {
		const sk_buff *head = tcp_write_queue_head(sk);
		if (!head)
			return inet_csk(sk)->icsk_retransmits >= boundary;
		start = TCP_SKB_CB(head)->when;
	}
	return (u32)(tcp_time_stamp - start) >= retransmits_span(boundary);
}
EXPORT_SYMBOL(tcp_retransmits_timed_out);

static int tcp_orphan_retries(struct sock *sk, int alive)
{
	int retries = sysctl_tcp_orphan_retries;
	if (sk->sk_err_soft && !alive)
		retries = 0;
	if (retries == 0 && alive)
		retries = 8;
	return retries;
}

// An orphan that eats too much memory or outlives its welcome goes. One
// long silent or not worth a reset counts double, as does one with an
// error pending.
int tcp_out_of_resources(struct sock *sk, int do_reset)
{
	tcp_sock *tp = tcp_sk(sk);
	int shift = 0;
	if ((s32)(tcp_time_stamp - tp->lsndtime) > 2 * (s32)TCP_RTO_MAX || !do_reset)
		shift++;
	if (sk->sk_err_soft)
		shift++;
	if (!tcp_too_many_orphans(sk, shift))
		return 0;
	if (net_ratelimit())
		printk(KERN_INFO "Out of socket memory\n");
	// A peer that heard from us lately, or that keeps its window shut,
	// is told.
	if ((s32)(tcp_time_stamp - tp->lsndtime) <= TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
		do_reset = 1;
	if (do_reset)
		tcp_send_active_reset(sk, GFP_ATOMIC);
	tcp_done(sk);
	TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONMEMORY);
	return 1;
}

// Segments keep timing out: perhaps large ones vanish on the path without
// a word. Probe from a smaller MSS.
static void tcp_mtu_probing(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	if (!sysctl_tcp_mtu_probing)
		return;
	if (!icsk->icsk_mtup.enabled) {
		icsk->icsk_mtup.enabled = 1;
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		return;
	}
	const tcp_sock *tp = tcp_sk(sk);
	int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
	if (mss > sysctl_tcp_base_mss)
		mss = sysctl_tcp_base_mss;
	if (mss < 68 - tp->tcp_header_len)
		mss = 68 - tp->tcp_header_len;
	icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

int tcp_write_timeout(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	int retry_until;
	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (icsk->icsk_retransmits)
			sk_dst_negative_advice(sk);
		retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
		// The limit is the time that many doublings from the minimum RTO
		// take, counted from the first SYN, whatever the first time-out.
		if (tcp_retransmits_timed_out(sk, retry_until)) {
			tcp_write_err(sk);
			return 1;
		}
		return 0;
	}
	if (tcp_retransmits_timed_out(sk, sysctl_tcp_retries1)) {
		tcp_mtu_probing(sk);
		sk_dst_negative_advice(sk);
	}
	retry_until = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
		retry_until = tcp_orphan_retries(sk, alive);
		if (tcp_out_of_resources(sk, alive || icsk->icsk_retransmits < retry_until))
			return 1;
	}
	if (tcp_retransmits_timed_out(sk, retry_until)) {
		tcp_write_err(sk);
		return 1;
	}
	return 0;
}

void tcp_delack_timer(unsigned long data)
{
	auto *sk = (struct sock *)data;
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);

	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		// Try again soon; the owner's release may send it anyway.
		icsk->icsk_ack.blocked = 1;
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_DELAYEDACKLOCKED);
		if (!mod_timer(&icsk->icsk_delack_timer, jiffies + TCP_DELACK_MIN))
			sock_hold(sk);
		goto out_unlock;
	}
	tcp_timer_mem_reclaim_partial(sk);
	if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
		goto out;
	if (time_after(icsk->icsk_ack.timeout, jiffies)) {
		if (!mod_timer(&icsk->icsk_delack_timer, icsk->icsk_ack.timeout))
			sock_hold(sk);
		goto out;
	}
	icsk->icsk_ack.pending &= ~ICSK_ACK_TIMER;
	if (!skb_queue_empty(&tp->ucopy.prequeue)) {
		// The reader never came for it.
		sk_buff *skb;
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPSCHEDULERFAILED);
		sk_queue_covered(sk, &tp->ucopy.prequeue);
		while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
			sk->sk_prot->backlog_rcv(sk, skb);
		tp->ucopy.memory = 0;
	}
	if (inet_csk_ack_scheduled(sk)) {
		if (!icsk->icsk_ack.pingpong) {
			// Delayed ACKs that had to wait: the peer is sending a bulk.
			icsk->icsk_ack.ato = (icsk->icsk_ack.ato << 1) < icsk->icsk_rto ? icsk->icsk_ack.ato << 1 : icsk->icsk_rto;
		} else {
			icsk->icsk_ack.pingpong = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		}
		tcp_send_ack(sk);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_DELAYEDACKS);
	}
out:
	if (tcp_memory_pressure)
		sk_mem_reclaim(sk);
out_unlock:
	bh_unlock_sock(sk);
	sock_put(sk);
}

static void tcp_probe_timer(struct sock *sk)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->icsk_probes_out = 0;
		return;
	}
	// A peer that keeps its window shut is given the retries it would get
	// for lost data; probes that it answers do not count as retries.
	int max_probes = sysctl_tcp_retries2;
	if (sock_flag(sk, SOCK_DEAD)) {
		const bool alive = inet_csk_rto_backoff(icsk, TCP_RTO_MAX) < TCP_RTO_MAX;
		max_probes = tcp_orphan_retries(sk, alive);
		if (tcp_out_of_resources(sk, alive || icsk->icsk_probes_out <= max_probes))
			return;
	}
	if (icsk->icsk_probes_out > max_probes)
		tcp_write_err(sk);
	else
		tcp_send_probe0(sk);
}

void tcp_retransmit_timer(struct sock *sk)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	if (!tp->packets_out)
		return;
	sk_queue_covered(sk, &sk->sk_write_queue);
	sk_buff *head = skb_peek(&sk->sk_write_queue);
	if (!head)
		return;
	if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		// The peer shrank its window to nothing with data in flight:
		// keep retransmitting while it still answers.
		if (net_msg_warn && net_ratelimit()) {
			inet_sock *inet = inet_sk(sk);
			printk(KERN_DEBUG "TCP: Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n", &inet->daddr,
			       ntohs(inet->dport), inet->num, tp->snd_una, tp->snd_nxt);
		}
		if (tcp_time_stamp - tp->rcv_tstamp > TCP_RTO_MAX) {
			tcp_write_err(sk);
			return;
		}
		tcp_enter_loss(sk, 0);
		tcp_retransmit_skb(sk, head);
		sk_dst_reset(sk);
		goto out_reset_timer;
	}
	if (tcp_write_timeout(sk))
		return;
	if (icsk->icsk_retransmits == 0) {
		// The first time-out of an episode says what it interrupted.
		int mib = TCPEXT_MIB_TCPTIMEOUTS;
		if (icsk->icsk_ca_state == TCP_CA_Disorder)
			mib = tcp_is_sack(tp) ? TCPEXT_MIB_TCPSACKFAILURES : TCPEXT_MIB_TCPRENOFAILURES;
		else if (icsk->icsk_ca_state == TCP_CA_Recovery)
			mib = tcp_is_sack(tp) ? TCPEXT_MIB_TCPSACKRECOVERYFAIL : TCPEXT_MIB_TCPRENORECOVERYFAIL;
		else if (icsk->icsk_ca_state == TCP_CA_Loss)
			mib = TCPEXT_MIB_TCPLOSSFAILURES;
		TCP_NET_INC(sock_net(sk), mib);
	}
	if (tcp_use_frto(sk))
		tcp_enter_frto(sk);
	else
		tcp_enter_loss(sk, 0);
	if (tcp_retransmit_skb(sk, head) > 0) {
		// Local congestion: try again soon without backing off.
		if (!icsk->icsk_retransmits)
			icsk->icsk_retransmits = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
					  icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto : TCP_RESOURCE_PROBE_INTERVAL,
					  TCP_RTO_MAX);
		return;
	}
	icsk->icsk_backoff++;
	icsk->icsk_retransmits++;
out_reset_timer:
	icsk->icsk_rto = icsk->icsk_rto << 1 < TCP_RTO_MAX ? icsk->icsk_rto << 1 : TCP_RTO_MAX;
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
	if (tcp_retransmits_timed_out(sk, sysctl_tcp_retries1 + 1))
		sk_dst_reset(sk);
}

void tcp_write_timer(unsigned long data)
{
	auto *sk = (struct sock *)data;
	inet_connection_sock *icsk = inet_csk(sk);
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		if (!mod_timer(&icsk->icsk_retransmit_timer, jiffies + (HZ / 20)))
			sock_hold(sk);
		goto out_unlock;
	}
	if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
		goto out;
	if (time_after(icsk->icsk_timeout, jiffies)) {
		if (!mod_timer(&icsk->icsk_retransmit_timer, icsk->icsk_timeout))
			sock_hold(sk);
		goto out;
	}
	{
		const int event = icsk->icsk_pending;
		icsk->icsk_pending = 0;
		if (event == ICSK_TIME_RETRANS)
			tcp_retransmit_timer(sk);
		else if (event == ICSK_TIME_PROBE0)
			tcp_probe_timer(sk);
		else
			printk(KERN_DEBUG "%s", inet_csk_timer_bug_msg);
	}
out:
	sk_mem_reclaim(sk);
out_unlock:
	bh_unlock_sock(sk);
	sock_put(sk);
}

static void tcp_synack_timer(struct sock *sk)
{
	inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
}

void tcp_set_keepalive(struct sock *sk, int val)
{
	if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
		return;
	if (val && !sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, (unsigned long)keepalive_time_when(tcp_sk(sk)));
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}
EXPORT_SYMBOL(tcp_set_keepalive);

void tcp_keepalive_timer(unsigned long data)
{
	auto *sk = (struct sock *)data;
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	u32 elapsed;

	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		inet_csk_reset_keepalive_timer(sk, HZ / 20);
		goto out;
	}
	if (sk->sk_state == TCP_LISTEN) {
		tcp_synack_timer(sk);
		goto out;
	}
	if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
		// An orphan in FIN_WAIT2 past its time-out goes to time-wait, or
		// is reset.
		if (tp->linger2 >= 0) {
			const int tmo = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;
			if (tmo > 0) {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
		tcp_send_active_reset(sk, GFP_ATOMIC);
		goto death;
	}
	if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
		goto out;
	elapsed = (u32)keepalive_time_when(tp);
	// Nothing to probe while data is in flight or waiting to go.
	if (tp->packets_out || tcp_send_head(sk))
		goto resched;
	elapsed = tcp_time_stamp - tp->rcv_tstamp;
	if (elapsed >= (u32)keepalive_time_when(tp)) {
		if (icsk->icsk_probes_out >= keepalive_probes(tp)) {
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_write_err(sk);
			goto out;
		}
		if (tcp_write_wakeup(sk) <= 0) {
			icsk->icsk_probes_out++;
			elapsed = (u32)keepalive_intvl_when(tp);
		} else {
			elapsed = TCP_RESOURCE_PROBE_INTERVAL;
		}
	} else {
		elapsed = (u32)keepalive_time_when(tp) - elapsed;
	}
	sk_mem_reclaim(sk);
resched:
	inet_csk_reset_keepalive_timer(sk, elapsed);
	goto out;
death:
	tcp_done(sk);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}
