// Whether a buffer of several segments waits for the window to open: the
// deferral's conditions, one row each, on a sock with a 64 KiB buffer at
// the end of its queue, and the deferral running out after a tick.
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "net/tcp.h"
#include "vorix/gfp.h"
#include "vorix/jiffies.h"
#include "vorix/module.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/ktest.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

alignas(64) unsigned char sock_mem[sizeof(tcp_sock)];
proto no_account{}; // one that does not account its memory

constexpr u32 kMss = 1000, kLen = 64000;

struct row {
	const char *what;
	u32 cwnd, in_flight, snd_wnd;
	bool fin, followed;
	u8 ca_state;
	int divisor;
	bool defers;
};

} // namespace

KTEST(net_tcp_tso_defer)
{
	static const row rows[] = {
		// Two segments of the window left of ten, below a third of it.
		{"two-segments-left", 10, 8, 100000, false, false, TCP_CA_Open, 3, true},
		{"fin-goes", 10, 8, 100000, true, false, TCP_CA_Open, 3, false},
		{"recovery-goes", 10, 8, 100000, false, false, TCP_CA_Recovery, 3, false},
		{"followed-short", 10, 8, 100000, false, true, TCP_CA_Open, 3, true},
		// A third of the window fits.
		{"third-of-window", 10, 6, 100000, false, false, TCP_CA_Open, 3, false},
		// All the device takes at once fits.
		{"device-size-fits", 80, 0, 100000, false, false, TCP_CA_Open, 3, false},
		// The buffer fits but is below a third: only a buffer with
		// another behind it goes.
		{"followed-and-fits", 300, 236, 400000, false, true, TCP_CA_Open, 3, false},
		{"last-and-fits", 300, 236, 400000, false, false, TCP_CA_Open, 3, true},
		// Without a divisor: more than the reordering degree's segments.
		{"no-divisor-short", 10, 8, 100000, false, false, TCP_CA_Open, 0, true},
		{"no-divisor-four", 10, 6, 100000, false, false, TCP_CA_Open, 0, false},
	};
	const int divisor = sysctl_tcp_tso_win_divisor;
	tcp_sock *tp = (tcp_sock *)sock_mem;
	struct sock *sk = (struct sock *)sock_mem;
	for (const row &r : rows) {
		memset(sock_mem, 0, sizeof(sock_mem));
		sk->sk_prot = &no_account;
		skb_queue_head_init(&sk->sk_write_queue);
		sk->sk_gso_max_size = 65536;
		sk->sk_gso_max_segs = 65535;
		tp->mss_cache = kMss;
		tp->reordering = 3;
		tp->snd_una = 5000;
		tp->snd_wnd = r.snd_wnd;
		tp->snd_cwnd = r.cwnd;
		tp->packets_out = r.in_flight;
		inet_csk(sk)->icsk_ca_state = r.ca_state;
		sk_buff *skb = alloc_skb(0, GFP_KERNEL), *next = r.followed ? alloc_skb(0, GFP_KERNEL) : nullptr;
		KEXPECT(skb != nullptr && (!r.followed || next));
		if (!skb || (r.followed && !next))
			break;
		skb->len = kLen;
		TCP_SKB_CB(skb)->seq = tp->snd_una + r.in_flight * kMss;
		TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + kLen;
		TCP_SKB_CB(skb)->flags = (u8)(TCPHDR_ACK | (r.fin ? TCPHDR_FIN : 0));
		skb_queue_tail(&sk->sk_write_queue, skb);
		if (next)
			skb_queue_tail(&sk->sk_write_queue, next);
		sysctl_tcp_tso_win_divisor = r.divisor;
		const unsigned long before = jiffies;
		const bool defers = tcp_tso_should_defer(sk, skb);
		const unsigned long after = jiffies;
		if (defers != r.defers)
			printk(KERN_ERR "ktest: %s: defers %d\n", r.what, defers);
		KEXPECT(defers == r.defers);
		// A deferral is remembered with its start; a decision to send
		// forgets it. A loaded host can move the clock by several ticks
		// across the call, so the start lies anywhere in that span.
		if (r.defers)
			KEXPECT((tp->tso_deferred & 1) &&
				(((tp->tso_deferred >> 1) - (u32)before) & 0x7fffffff) <= (u32)(after - before));
		else
			KEXPECT(tp->tso_deferred == 0);
		if (r.defers) {
			// Still within the tick it began: it keeps waiting. Only a
			// call the clock did not move across tells.
			bool seen = false;
			for (int i = 0; i < 1000 && !seen; i++) {
				const unsigned long now = jiffies;
				tp->tso_deferred = 1 | ((u32)now << 1);
				const bool waits = tcp_tso_should_defer(sk, skb);
				if (jiffies != now)
					continue;
				seen = true;
				KEXPECT(waits);
			}
			KEXPECT(seen);
			// Two ticks later it goes.
			tp->tso_deferred = 1 | ((u32)(jiffies - 2) << 1);
			KEXPECT(!tcp_tso_should_defer(sk, skb));
			KEXPECT(tp->tso_deferred == 0);
		}
		skb_queue_purge(&sk->sk_write_queue);
	}
	sysctl_tcp_tso_win_divisor = divisor;
}

// A send-timer event no protocol knows arms and stops nothing and is
// reported with the exported line, which other protocols print too.
KTEST(net_csk_unknown_timer_event)
{
	struct sock *sk = (struct sock *)sock_mem;
	inet_connection_sock *icsk = inet_csk(sk);
	memset(sock_mem, 0, sizeof(sock_mem));
	icsk->icsk_pending = ICSK_TIME_RETRANS;
	icsk->icsk_ack.pending = ICSK_ACK_SCHED;
	icsk->icsk_timeout = 1234;
	static const int unknown[] = {0, ICSK_TIME_KEEPOPEN, 9};
	for (int what : unknown) {
		inet_csk_reset_xmit_timer(sk, what, HZ, TCP_RTO_MAX);
		inet_csk_clear_xmit_timer(sk, what);
		KEXPECT(icsk->icsk_pending == ICSK_TIME_RETRANS && icsk->icsk_ack.pending == ICSK_ACK_SCHED);
		KEXPECT(icsk->icsk_timeout == 1234 && !icsk->icsk_retransmit_timer.entry.next && !icsk->icsk_delack_timer.entry.next);
	}
	KEXPECT(strcmp(inet_csk_timer_bug_msg, "inet_csk BUG: unknown timer value\n") == 0);
	const kernel_symbol *ks = find_symbol("inet_csk_timer_bug_msg", nullptr, nullptr);
	KEXPECT(ks && ks->value == (unsigned long)inet_csk_timer_bug_msg);
}

// A connection whose cached route is gone looks one up when it sends and
// takes the new device's offloads with it, not the ones it had before.
KTEST(net_ip_queue_xmit_route_caps)
{
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	int up = dev_change_flags(lo, lo->flags | IFF_UP);
	rtnl_unlock();
	KEXPECT(up == 0);
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
	if (!s)
		return;
	struct sock *sk = s->sk;
	inet_sock *inet = inet_sk(sk);
	lock_sock(sk);
	inet->daddr = inet->saddr = htonl(0x7f000001);
	inet->sport = htons(7461);
	inet->dport = htons(7462);
	sk->sk_route_caps = 0;
	sk_buff *skb = alloc_skb(MAX_TCP_HEADER + sizeof(tcphdr), GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (skb) {
		skb_reserve(skb, MAX_TCP_HEADER);
		skb_reset_transport_header(skb);
		memset(skb_put(skb, sizeof(tcphdr)), 0, sizeof(tcphdr));
		skb_set_owner_w(skb, sk);
		int err = ip_queue_xmit(skb, 0);
		KEXPECT(err == 0);
		dst_entry *dst = __sk_dst_get(sk);
		KEXPECT(dst && dst->dev == lo);
		KEXPECT((sk->sk_route_caps & (NETIF_F_SG | NETIF_F_TSO)) == (NETIF_F_SG | NETIF_F_TSO));
	}
	inet->daddr = inet->saddr = 0;
	release_sock(sk);
	sock_release(s);
}

// The MSS of a path of 1500 bytes, bounded by half the largest window the
// peer offered once that window is 512 bytes or more, by the whole window
// below that, and never below 68 bytes less the header.
KTEST(net_tcp_sync_mss_half_window)
{
	static const struct {
		u32 max_window;
		unsigned int mss;
	} rows[] = {
		{0, 1460}, {40, 48}, {400, 400}, {511, 511}, {512, 256}, {1000, 500}, {4000, 1460},
	};
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
	if (!s)
		return;
	struct sock *sk = s->sk;
	tcp_sock *tp = tcp_sk(sk);
	lock_sock(sk);
	for (const auto &r : rows) {
		tp->rx_opt.mss_clamp = 1460;
		tp->tcp_header_len = sizeof(tcphdr);
		inet_csk(sk)->icsk_ext_hdr_len = 0;
		inet_csk(sk)->icsk_mtup.enabled = 0;
		tp->max_window = r.max_window;
		const unsigned int got = tcp_sync_mss(sk, 1500);
		if (got != r.mss)
			printk(KERN_ERR "ktest: largest window %u: mss %u, not %u\n", r.max_window, got, r.mss);
		KEXPECT(got == r.mss && tp->mss_cache == r.mss);
	}
	release_sock(sk);
	sock_release(s);
}

// F-RTO's second step lets new data past Nagle for one round: once a
// segment has gone, a small one behind an unacknowledged small segment
// waits again. Other counter values pass through a send unchanged.
KTEST(net_tcp_frto_nagle_one_round)
{
	static const struct {
		u8 before, after;
	} rows[] = {{0, 0}, {1, 1}, {2, 3}, {3, 3}};
	tcp_sock *tp = (tcp_sock *)sock_mem;
	struct sock *sk = (struct sock *)sock_mem;
	for (const auto &r : rows) {
		memset(sock_mem, 0, sizeof(sock_mem));
		sk->sk_prot = &no_account;
		skb_queue_head_init(&sk->sk_write_queue);
		tp->mss_cache = kMss;
		tp->snd_cwnd = 10;
		tp->snd_una = tp->snd_up = 5000;
		tp->snd_nxt = tp->snd_sml = 5100; // one small segment out
		tp->write_seq = 5300;
		tp->snd_wnd = 100000;
		tp->packets_out = 1; // so no timer is armed
		tp->frto_counter = r.before;
		sk_buff *a = alloc_skb(0, GFP_KERNEL), *b = alloc_skb(0, GFP_KERNEL);
		KEXPECT(a && b);
		if (!a || !b)
			break;
		sk_buff *const bufs[] = {a, b};
		for (sk_buff *skb : bufs) {
			skb->len = 100;
			TCP_SKB_CB(skb)->seq = skb == a ? 5100 : 5200;
			TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + 100;
			TCP_SKB_CB(skb)->flags = TCPHDR_ACK;
			skb_shinfo(skb)->gso_segs = 1;
			skb_queue_tail(&sk->sk_write_queue, skb);
		}
		sk->sk_send_head = a;
		tcp_event_new_data_sent(sk, a);
		KEXPECT(sk->sk_send_head == b && tp->snd_nxt == 5200 && tp->packets_out == 2);
		if (tp->frto_counter != r.after)
			printk(KERN_ERR "ktest: frto %u became %u\n", r.before, tp->frto_counter);
		KEXPECT(tp->frto_counter == r.after);
		KEXPECT(!tcp_may_send_now(sk));
		skb_queue_purge(&sk->sk_write_queue);
	}
}
