// When retransmitting has gone on long enough to give up: the time that
// `boundary` doubling time-outs from the minimum RTO span, growing linearly
// once the time-out reaches its maximum (after nine doublings), measured
// from the first retransmission or, without its stamp, from the send time
// of the oldest segment.
#include "net/tcp.h"
#include "vorix/fcntl.h"
#include "vorix/in_abi.h"
#include "vorix/net.h"
#include "vorix/netdevice.h"
#include "vorix/rtnetlink.h"
#include "vorix/timer.h"
#include "net/net_namespace.h"
#include "net/sock.h"
#include "vorix/byteorder.h"
#include "vorix/gfp.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "ktest_net.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {
alignas(64) unsigned char timer_sock_mem[sizeof(tcp_sock)];
}

KTEST(net_tcp_retransmits_timed_out)
{
	static const struct {
		const char *what;
		int boundary;
		u32 ago;
		bool head_stamp; // no retransmission stamp: the head's send time
		bool want;
	} rows[] = {
		{"syn-retries-5-short", 5, 63 * 200 - 100, false, false},
		{"syn-retries-5", 5, 63 * 200, false, true},
		{"retries2-15-short", 15, 924600 - 100, false, false},
		{"retries2-15", 15, 924600, false, true},
		{"boundary-9-all-doubling", 9, 1023 * 200, false, true},
		{"boundary-10-short", 10, 1023 * 200 + 120000 - 100, false, false},
		{"head-stamp-short", 3, 15 * 200 - 100, true, false},
		{"head-stamp", 3, 15 * 200, true, true},
	};
	for (const auto &r : rows) {
		memset(timer_sock_mem, 0, sizeof(timer_sock_mem));
		struct sock *sk = (struct sock *)timer_sock_mem;
		skb_queue_head_init(&sk->sk_write_queue);
		inet_csk(sk)->icsk_retransmits = 1;
		const u32 start = tcp_time_stamp - r.ago;
		sk_buff *skb = nullptr;
		if (r.head_stamp) {
			skb = alloc_skb(64, GFP_KERNEL);
			KEXPECT(skb != nullptr);
			if (!skb)
				return;
			TCP_SKB_CB(skb)->when = start;
			__skb_queue_tail(&sk->sk_write_queue, skb);
		} else {
			tcp_sk(sk)->retrans_stamp = start;
		}
		const bool got = tcp_retransmits_timed_out(sk, r.boundary);
		if (got != r.want)
			printk(KERN_ERR "ktest: %s: timed out %d, not %d\n", r.what, got, r.want);
		KEXPECT(got == r.want);
		if (skb) {
			__skb_unlink(skb, &sk->sk_write_queue);
			kfree_skb(skb);
		}
	}
}

// A delayed ACK due while the user holds the socket waits for it: the ACK
// is marked blocked (the next request sends at once), counted as
// DelayedACKLocked and not as a delayed ACK sent, and the timer tries again.
KTEST(net_tcp_delack_locked)
{
	memset(timer_sock_mem, 0, sizeof(timer_sock_mem));
	struct sock *sk = (struct sock *)timer_sock_mem;
	inet_connection_sock *icsk = inet_csk(sk);
	spin_lock_init(&sk->sk_lock.slock);
	atomic_set(&sk->sk_refcnt, 10);
	tcp_init_xmit_timers(sk);
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_lock.owned = 1;
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	const long locked0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_DELAYEDACKLOCKED]);
	const long sent0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_DELAYEDACKS]);
	sock_hold(sk); // the armed timer's reference, which the handler drops
	tcp_delack_timer((unsigned long)sk);
	KEXPECT(icsk->icsk_ack.blocked);
	KEXPECT((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_DELAYEDACKLOCKED]) == locked0 + 1);
	KEXPECT((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_DELAYEDACKS]) == sent0);
	KEXPECT(timer_pending(&icsk->icsk_delack_timer));
	if (del_timer_sync(&icsk->icsk_delack_timer))
		atomic_dec(&sk->sk_refcnt);
	sk->sk_lock.owned = 0;
}

namespace {
int advice_calls;
dst_entry *advise(dst_entry *) // drops the route, as a redirected one is
{
	advice_calls++;
	return nullptr;
}
} // namespace

// A retransmission time-out tells the route: a connect from its first
// resend on, an open connection once "tcp_retries1" is exceeded.
KTEST(net_tcp_write_timeout_route_advice)
{
	static const struct {
		const char *what;
		int state;
		int retransmits;
		u32 ago; // since the first retransmission
		bool advised;
	} rows[] = {
		{"syn-sent-first-timeout", TCP_SYN_SENT, 0, 0, false},
		{"syn-sent-resent", TCP_SYN_SENT, 1, 0, true},
		{"syn-recv-resent", TCP_SYN_RECV, 2, 0, true},
		{"established-within-retries1", TCP_ESTABLISHED, 3, 15 * 200 - 100, false},
		{"established-past-retries1", TCP_ESTABLISHED, 4, 15 * 200, true},
	};
	static dst_ops ops;
	ops.negative_advice = advise;
	static dst_entry dst;
	for (const auto &r : rows) {
		memset(timer_sock_mem, 0, sizeof(timer_sock_mem));
		struct sock *sk = (struct sock *)timer_sock_mem;
		skb_queue_head_init(&sk->sk_write_queue);
		rwlock_init(&sk->sk_dst_lock);
		sk->sk_state = (unsigned char)r.state;
		inet_csk(sk)->icsk_retransmits = (u8)r.retransmits;
		inet_csk(sk)->icsk_syn_retries = 5;
		tcp_sk(sk)->retrans_stamp = tcp_time_stamp - r.ago;
		memset(&dst, 0, sizeof(dst));
		dst.ops = &ops;
		sk->sk_dst_cache = &dst;
		advice_calls = 0;
		KEXPECT(tcp_write_timeout(sk) == 0);
		if ((advice_calls == 1) != r.advised)
			printk(KERN_ERR "ktest: %s: route advised %d times\n", r.what, advice_calls);
		KEXPECT((advice_calls == 1) == r.advised);
		KEXPECT((sk->sk_dst_cache == nullptr) == r.advised);
	}
}

// A timer abort under orphan pressure: the orphan count, doubled for a
// connection silent for two maximum RTOs or not owed a reset and again
// for one with a soft error, is held against "tcp_max_orphans". A killed
// connection sends a reset when asked, when it sent within the time-wait
// span, or when the peer's window is shut with nothing in flight.
KTEST_THREADED(net_tcp_out_of_resources)
{
	static const struct {
		const char *what;
		int orphans, do_reset, soft_err;
		u32 sent_ago;
		bool shut_window;
		bool killed, reset;
	} rows[] = {
		{"at-limit", 16, 1, 0, 0, false, false, false},
		{"over-limit", 17, 1, 0, 0, false, true, true},
		{"half-soft-error", 9, 1, EHOSTUNREACH, 0, false, true, true},
		{"half", 9, 1, 0, 0, false, false, false},
		{"half-reset-not-owed", 9, 0, 0, 0, false, true, true},
		{"half-silent-long", 9, 1, 0, 2 * TCP_RTO_MAX + 1000, false, true, true},
		{"quarter-both", 5, 0, EHOSTUNREACH, 0, false, true, true},
		{"quarter-one", 5, 0, 0, 0, false, false, false},
		{"quiet-peer-open", 17, 0, 0, TCP_TIMEWAIT_LEN + 1000, false, true, false},
		{"quiet-peer-shut", 17, 0, 0, TCP_TIMEWAIT_LEN + 1000, true, true, true},
	};
	sockaddr_in at;
	socket *l = ktest_loopback_listener(__t, 0x7f000001, 40410, &at);
	if (!l)
		return;
	const int max0 = sysctl_tcp_max_orphans;
	sysctl_tcp_max_orphans = 16;
	for (const auto &r : rows) {
		socket *c = nullptr, *child = nullptr;
		KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, 0, &c) == 0);
		if (!c)
			break;
		KEXPECT(kernel_connect(c, (sockaddr *)&at, sizeof(at), O_NONBLOCK) == -EINPROGRESS);
		for (int i = 0; i < 50 && c->sk->sk_state != TCP_ESTABLISHED; i++)
			msleep(10);
		for (int i = 0; i < 50 && kernel_accept(l, &child, O_NONBLOCK) != 0; i++)
			msleep(10);
		KEXPECT(child != nullptr);
		if (!child) {
			sock_release(c);
			break;
		}
		struct sock *sk = c->sk;
		tcp_sock *tp = tcp_sk(sk);
		lock_sock(sk);
		tp->lsndtime = tcp_time_stamp - r.sent_ago;
		sk->sk_err_soft = r.soft_err;
		if (r.shut_window)
			tp->snd_wnd = 0;
		const int orphans0 = atomic_read(&tcp_orphan_count);
		atomic_set(&tcp_orphan_count, r.orphans);
		const int got = tcp_out_of_resources(sk, r.do_reset);
		atomic_set(&tcp_orphan_count, orphans0);
		release_sock(sk);
		for (int i = 0; i < 20 && r.reset && child->sk->sk_state != TCP_CLOSE; i++)
			msleep(10);
		msleep(20);
		const bool reset = child->sk->sk_state == TCP_CLOSE && child->sk->sk_err == ECONNRESET;
		if (got != (int)r.killed || reset != r.reset)
			printk(KERN_ERR "ktest: %s: killed %d, reset %d\n", r.what, got, reset);
		KEXPECT(got == (int)r.killed);
		KEXPECT((sk->sk_state == TCP_CLOSE) == r.killed);
		KEXPECT(reset == r.reset);
		sock_release(child);
		sock_release(c);
	}
	sysctl_tcp_max_orphans = max0;
	sock_release(l);
}

// After a read, an ACK that waits for a pushed segment goes at once only
// when the read emptied the receive buffer, and for a first push only
// outside ping-pong mode; a blocked delayed ACK goes whatever is left.
KTEST(net_tcp_cleanup_rbuf_pushed)
{
	static const struct {
		const char *what;
		u8 pending, blocked, pingpong;
		int rmem;
		bool acks;
	} rows[] = {
		{"pushed2-emptied", ICSK_ACK_PUSHED2, 0, 0, 0, true},
		{"pushed2-data-left", ICSK_ACK_PUSHED2, 0, 0, 4096, false},
		{"pushed-emptied", ICSK_ACK_PUSHED, 0, 0, 0, true},
		{"pushed-pingpong", ICSK_ACK_PUSHED, 0, 1, 0, false},
		{"pushed-data-left", ICSK_ACK_PUSHED, 0, 0, 4096, false},
		{"blocked-data-left", 0, 1, 0, 4096, true},
	};
	net_device *lo = init_net.loopback_dev;
	rtnl_lock();
	KEXPECT(dev_change_flags(lo, lo->flags | IFF_UP) == 0);
	rtnl_unlock();
	struct socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &s) == 0);
	if (!s)
		return;
	struct sock *sk = s->sk;
	inet_sock *inet = inet_sk(sk);
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	lock_sock(sk);
	inet->daddr = inet->saddr = htonl(0x7f000001);
	inet->sport = htons(7463);
	inet->dport = htons(7464);
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_shutdown = RCV_SHUTDOWN; // no window update to announce
	tp->rcv_nxt = tp->rcv_wup = 1000;
	for (const auto &r : rows) {
		icsk->icsk_ack.pending = (u8)(ICSK_ACK_SCHED | r.pending);
		icsk->icsk_ack.blocked = r.blocked;
		icsk->icsk_ack.pingpong = r.pingpong;
		icsk->icsk_ack.rcv_mss = 536;
		atomic_set(&sk->sk_rmem_alloc, r.rmem);
		tcp_cleanup_rbuf(sk, 100);
		// A sent ACK clears what was pending.
		const bool acked = !(icsk->icsk_ack.pending & ICSK_ACK_SCHED);
		if (acked != r.acks)
			printk(KERN_ERR "ktest: %s: ACK %s\n", r.what, acked ? "sent" : "held");
		KEXPECT(acked == r.acks);
	}
	atomic_set(&sk->sk_rmem_alloc, 0);
	inet_csk_clear_xmit_timer(sk, ICSK_TIME_DACK);
	sk->sk_state = TCP_CLOSE;
	inet->daddr = inet->saddr = 0;
	release_sock(sk);
	sock_release(s);
}

// The timers give an idle socket's whole pages held ahead back to the
// protocol's total: the write and keepalive timers whenever it holds one,
// the delayed ACK only once it holds more than one, or under TCP memory
// pressure.
KTEST(net_tcp_timers_give_back_memory)
{
	enum { WRITE, DELACK, KEEPALIVE };
	static const struct {
		const char *what;
		int timer;
		int forward; // bytes held ahead
		bool pressure;
		int left;
	} rows[] = {
		{"write", WRITE, 2 * SK_MEM_QUANTUM + 5, false, 5},
		{"delack-keeps-a-single-page", DELACK, SK_MEM_QUANTUM, false, SK_MEM_QUANTUM},
		{"delack-beyond-one-page", DELACK, 3 * SK_MEM_QUANTUM + 100, false, 100},
		{"delack-under-pressure", DELACK, SK_MEM_QUANTUM, true, 0},
		{"keepalive", KEEPALIVE, SK_MEM_QUANTUM + 7, false, 7},
	};
	static atomic_t allocated;
	static int mem_limits[3] = {1 << 20, 1 << 21, 1 << 22};
	static proto prot{};
	prot.memory_allocated = &allocated;
	prot.sysctl_mem = mem_limits;
	for (const auto &r : rows) {
		memset(timer_sock_mem, 0, sizeof(timer_sock_mem));
		struct sock *sk = (struct sock *)timer_sock_mem;
		inet_connection_sock *icsk = inet_csk(sk);
		spin_lock_init(&sk->sk_lock.slock);
		skb_queue_head_init(&sk->sk_write_queue);
		atomic_set(&sk->sk_refcnt, 10);
		sk->sk_prot = &prot;
		tcp_init_xmit_timers(sk);
		// Nothing for the timer to do but its bookkeeping.
		sk->sk_state = r.timer == KEEPALIVE ? TCP_ESTABLISHED : TCP_CLOSE;
		if (r.timer == KEEPALIVE) {
			sock_set_flag(sk, SOCK_KEEPOPEN);
			tcp_sk(sk)->rcv_tstamp = tcp_time_stamp;
		}
		sk->sk_forward_alloc = r.forward;
		atomic_set(&allocated, 100);
		const int saved_pressure = tcp_memory_pressure;
		tcp_memory_pressure = r.pressure;
		sock_hold(sk); // the armed timer's reference, which the handler drops
		if (r.timer == WRITE)
			tcp_write_timer((unsigned long)sk);
		else if (r.timer == DELACK)
			tcp_delack_timer((unsigned long)sk);
		else
			tcp_keepalive_timer((unsigned long)sk);
		tcp_memory_pressure = saved_pressure;
		if (sk->sk_forward_alloc != r.left)
			printk(KERN_ERR "ktest: %s: %d bytes held ahead, not %d\n", r.what, sk->sk_forward_alloc, r.left);
		KEXPECT(sk->sk_forward_alloc == r.left);
		KEXPECT(atomic_read(&allocated) == 100 - (r.forward - r.left) / SK_MEM_QUANTUM);
		if (del_timer_sync(&icsk->icsk_keepalive_timer))
			atomic_dec(&sk->sk_refcnt);
	}
}
