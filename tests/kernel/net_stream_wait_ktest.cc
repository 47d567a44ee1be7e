// The stream waits on a bare sock with a socket of its own: waiting for a
// connection, for send room (and the short random wait when the refusal
// was the protocol's), for a close to drain, the error a failed send
// reports, the write-space wake-up and the queues' teardown.
#include "vorix/errno.h"
#include "vorix/jiffies.h"
#include "vorix/err.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "ktest_sock.h"

namespace {

atomic_t ks_allocated;
int ks_mem[3] = {100, 200, 300};
int ks_rmem[3] = {4096, 87380, 174760};
int ks_wmem[3] = {4096, 16384, 131072};

proto ks_proto = {
	.name = "KTESTSTRM",
	.owner = nullptr,
	.obj_size = sizeof(struct sock),
};

// Charges pages ahead, as TCP does.
proto ks_accounted = {
	.name = "KTESTSTRMA",
	.owner = nullptr,
	.obj_size = sizeof(struct sock),
	.memory_allocated = &ks_allocated,
	.sysctl_mem = ks_mem,
	.sysctl_wmem = ks_wmem,
	.sysctl_rmem = ks_rmem,
};

void stream_close(ktest_sock *f) { sk_free(f->sk); }

// What another context does to the sock while a waiter sleeps: after a
// few ticks, under the socket lock, as the protocol's receive path would.
struct waker {
	struct sock *sk;
	long delay;
	void (*act)(struct sock *sk);
};

int waker_thread(void *arg)
{
	auto *w = (waker *)arg;
	schedule_timeout_uninterruptible(w->delay);
	lock_sock(w->sk);
	w->act(w->sk);
	release_sock(w->sk);
	ktest_sleep_until_stopped();
	return 0;
}

void connected(struct sock *sk)
{
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_state_change(sk);
}

void refused(struct sock *sk)
{
	sk->sk_err = ECONNREFUSED;
	sk->sk_state = TCP_CLOSE;
	sk->sk_error_report(sk);
}

void acked(struct sock *sk)
{
	sk->sk_wmem_queued = 0;
	sk_stream_write_space(sk);
}

void drained(struct sock *sk)
{
	sk->sk_state = TCP_TIME_WAIT;
	sk->sk_state_change(sk);
}

enum which_wait { WAIT_CONNECT, WAIT_MEMORY, WAIT_CLOSE };

// Runs a wait (with the socket lock held) while a thread does act after a
// few ticks; the wait's result.
int wait_with(struct sock *sk, void (*act)(struct sock *), which_wait which, long *timeo)
{
	waker w = {sk, 3, act};
	task_struct *t = kthread_run(waker_thread, &w, "kt-stream");
	if (IS_ERR(t))
		return -ESRCH;
	int r = 0;
	lock_sock(sk);
	if (which == WAIT_CONNECT)
		r = sk_stream_wait_connect(sk, timeo);
	else if (which == WAIT_MEMORY)
		r = sk_stream_wait_memory(sk, timeo);
	else
		sk_stream_wait_close(sk, *timeo);
	release_sock(sk);
	(void)kthread_stop(t);
	return r;
}

bool sigpipe_pending(void) { return sigismember(&current->pending.signal, SIGPIPE); }

} // namespace

KTEST_THREADED(stream_wait_connect_ends_on_state_error_time_and_signal)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_STREAM, &ks_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	(void)allow_signal(SIGUSR1);
	struct {
		int state;
		int err;      // pending socket error
		long timeo;
		bool signal;  // a signal is pending
		int result;
	} cases[] = {
		{TCP_CLOSE, 0, 100, false, -EPIPE},
		{TCP_LISTEN, 0, 100, false, -EPIPE},
		{TCP_ESTABLISHED, 0, 100, false, -EPIPE},  // callers wait only before it
		{TCP_SYN_SENT, 0, 0, false, -EAGAIN},
		{TCP_SYN_RECV, 0, 0, false, -EAGAIN},
		{TCP_SYN_SENT, ECONNREFUSED, 100, false, -ECONNREFUSED},
		{TCP_CLOSE, ETIMEDOUT, 100, false, -ETIMEDOUT},  // the error goes first
		{TCP_SYN_SENT, 0, MAX_SCHEDULE_TIMEOUT, true, -ERESTARTSYS},
		{TCP_SYN_SENT, 0, 100, true, -EINTR},
		{TCP_SYN_SENT, 0, 2, false, -EAGAIN},  // sleeps out its time
	};
	for (auto &c : cases) {
		sk->sk_state = (unsigned char)c.state;
		sk->sk_err = c.err;
		if (c.signal)
			send_sig(SIGUSR1, current, 0);
		long timeo = c.timeo;
		lock_sock(sk);
		int r = sk_stream_wait_connect(sk, &timeo);
		KEXPECT(r == c.result);
		KEXPECT(sk_write_pending_hint(sk) == 0);
		release_sock(sk);
		KEXPECT(sk->sk_err == 0);
		flush_signals(current);
	}
	(void)disallow_signal(SIGUSR1);

	// Woken by the handshake's end: connected, with time left over.
	sk->sk_state = TCP_SYN_SENT;
	long timeo = 10 * HZ;
	KEXPECT(wait_with(sk, connected, WAIT_CONNECT, &timeo) == 0);
	KEXPECT(timeo > 0 && timeo < 10 * HZ);
	// Woken by a refusal: its error, taken.
	sk->sk_state = TCP_SYN_SENT;
	timeo = 10 * HZ;
	KEXPECT(wait_with(sk, refused, WAIT_CONNECT, &timeo) == -ECONNREFUSED);
	KEXPECT(sk->sk_err == 0);
	stream_close(&f);
}

KTEST_THREADED(stream_wait_memory_errors_room_and_random_wait)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_STREAM, &ks_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	unsigned long *flags = &f.sock.flags;
	(void)allow_signal(SIGUSR1);
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_sndbuf = 4096;
	struct {
		int err;
		unsigned char shutdown;
		long timeo;
		bool signal;
		int result;
	} full[] = {
		{ECONNRESET, 0, 100, false, -EPIPE},  // the error stays for the send to report
		{0, SEND_SHUTDOWN, 100, false, -EPIPE},
		{0, 0, 0, false, -EAGAIN},
		{0, 0, MAX_SCHEDULE_TIMEOUT, true, -ERESTARTSYS},
		{0, 0, 100, true, -EINTR},
		{0, 0, 2, false, -EAGAIN},  // sleeps out its time
	};
	for (auto &c : full) {
		sk->sk_wmem_queued = 8192;
		sk->sk_err = c.err;
		sk->sk_shutdown = c.shutdown;
		*flags = 0;
		if (c.signal)
			send_sig(SIGUSR1, current, 0);
		long timeo = c.timeo;
		lock_sock(sk);
		KEXPECT(sk_stream_wait_memory(sk, &timeo) == c.result);
		KEXPECT(sk_write_pending_hint(sk) == 0);
		release_sock(sk);
		KEXPECT(sk->sk_err == c.err);
		// The asynchronous writer hears of the room it waits for.
		KEXPECT(test_bit(SOCK_ASYNC_NOSPACE, flags));
		flush_signals(current);
	}
	(void)disallow_signal(SIGUSR1);
	sk->sk_err = 0;
	sk->sk_shutdown = 0;

	// An ACK frees the queue: room, and the time not slept is left.
	sk->sk_wmem_queued = 8192;
	*flags = 0;
	long timeo = 10 * HZ;
	KEXPECT(wait_with(sk, acked, WAIT_MEMORY, &timeo) == 0);
	KEXPECT(timeo > 0 && timeo < 10 * HZ);
	KEXPECT(!test_bit(SOCK_NOSPACE, flags) && !test_bit(SOCK_ASYNC_NOSPACE, flags));

	// The sock's own buffer has room: the protocol refused, so it sleeps
	// 2 to 201 ticks and takes them off the caller's time.
	sk->sk_wmem_queued = 0;
	const long starts[] = {10L * HZ, (long)MAX_SCHEDULE_TIMEOUT};
	for (long start : starts) {
		timeo = start;
		unsigned long before = jiffies;
		lock_sock(sk);
		KEXPECT(sk_stream_wait_memory(sk, &timeo) == 0);
		release_sock(sk);
		long slept = (long)(jiffies - before);
		KEXPECT(slept >= 1);
		if (start == MAX_SCHEDULE_TIMEOUT) {
			KEXPECT(timeo == MAX_SCHEDULE_TIMEOUT);
		} else {
			KEXPECT(timeo <= start - 2 && timeo >= start - 201);
			KEXPECT(start - timeo <= slept + 1);
		}
	}
	stream_close(&f);
}

KTEST_THREADED(stream_wait_close_waits_while_closing)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_STREAM, &ks_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	// No time given, or not closing: back at once.
	const int quick[] = {TCP_FIN_WAIT1, TCP_ESTABLISHED, TCP_TIME_WAIT};
	// (Whether it slept is counted in switches, not read off a clock a
	// loaded host may stall.)
	for (int state : quick) {
		sk->sk_state = (unsigned char)state;
		unsigned long switches = current->nvcsw;
		lock_sock(sk);
		sk_stream_wait_close(sk, state == TCP_FIN_WAIT1 ? 0 : 10 * HZ);
		release_sock(sk);
		KEXPECT(current->nvcsw == switches);
	}
	// Each closing state waits until the close is done: woken, long
	// before its time would run out.
	const long close_time = 60 * HZ;
	const int closing[] = {TCP_FIN_WAIT1, TCP_CLOSING, TCP_LAST_ACK};
	for (int state : closing) {
		sk->sk_state = (unsigned char)state;
		unsigned long before = jiffies;
		long timeo = close_time;
		KEXPECT(wait_with(sk, drained, WAIT_CLOSE, &timeo) == 0);
		KEXPECT(sk->sk_state == TCP_TIME_WAIT);
		KEXPECT(jiffies - before >= 2 && jiffies - before < (unsigned long)close_time);
	}
	// A closing state with a short time: sleeps it out.
	sk->sk_state = TCP_LAST_ACK;
	unsigned long before = jiffies;
	lock_sock(sk);
	sk_stream_wait_close(sk, 3);
	release_sock(sk);
	KEXPECT(jiffies - before >= 2);
	stream_close(&f);
}

KTEST_THREADED(stream_error_takes_the_pending_error_and_signals_a_broken_pipe)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_STREAM, &ks_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	(void)allow_signal(SIGPIPE);
	struct {
		int pending;
		int flags;
		int err;
		int result;
		bool sigpipe;
	} cases[] = {
		{0, 0, -EPIPE, -EPIPE, true},
		{0, MSG_NOSIGNAL, -EPIPE, -EPIPE, false},
		{ECONNRESET, 0, -EPIPE, -ECONNRESET, false},
		{ECONNRESET, MSG_NOSIGNAL, -EPIPE, -ECONNRESET, false},
		{0, 0, -EAGAIN, -EAGAIN, false},
		{ECONNRESET, 0, -EAGAIN, -EAGAIN, false},  // only a broken pipe looks
	};
	for (auto &c : cases) {
		flush_signals(current);
		sk->sk_err = c.pending;
		KEXPECT(sk_stream_error(sk, c.flags, c.err) == c.result);
		KEXPECT(sigpipe_pending() == c.sigpipe);
		KEXPECT(sk->sk_err == (c.err == -EPIPE ? 0 : c.pending));
	}
	flush_signals(current);
	(void)disallow_signal(SIGPIPE);
	sk->sk_err = 0;
	stream_close(&f);
}

KTEST(stream_write_space_wakes_at_half_the_queue_free)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_STREAM, &ks_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	ktest_wake_counter wc;
	ktest_wake_counter_add(&wc, &f.sock.wait);
	struct {
		int queued, sndbuf;
		bool wakes;
	} cases[] = {
		{1000, 1400, false},  // 400 free is below half of 1000
		{1000, 1499, false},
		{1000, 1500, true},
		{0, 4096, true},
		{3000, 2048, false},  // trimmed below what is queued
	};
	for (auto &c : cases) {
		sk->sk_wmem_queued = c.queued;
		sk->sk_sndbuf = c.sndbuf;
		f.sock.flags = 1UL << SOCK_NOSPACE;
		wc.woken = 0;
		wc.key = 0;
		sk_stream_write_space(sk);
		KEXPECT((wc.woken == 1) == c.wakes);
		KEXPECT(test_bit(SOCK_NOSPACE, &f.sock.flags) == !c.wakes);
		if (c.wakes)
			KEXPECT(wc.key == (POLLOUT | POLLWRNORM | POLLWRBAND));
	}
	remove_wait_queue(&f.sock.wait, &wc.entry);
	// An orphan has no one to wake.
	sock_orphan(sk);
	sk->sk_wmem_queued = 0;
	sk_stream_write_space(sk);
	sk->sk_wmem_queued = 0;
	stream_close(&f);
}

KTEST(stream_kill_queues_frees_buffers_and_gives_pages_back)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_STREAM, &ks_accounted)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	atomic_set(&ks_allocated, 0);
	KEXPECT(__sk_mem_schedule(sk, 2 * SK_MEM_QUANTUM, SK_MEM_RECV) == 1);
	KEXPECT(atomic_read(&ks_allocated) == 2);
	sk_buff_head *queues[] = {&sk->sk_receive_queue, &sk->sk_error_queue};
	for (sk_buff_head *q : queues) {
		sk_buff *skb = alloc_skb(200, GFP_KERNEL);
		KEXPECT(skb != nullptr);
		if (!skb)
			continue;
		skb_set_owner_r(skb, sk);
		skb_queue_tail(q, skb);
	}
	KEXPECT(atomic_read(&sk->sk_rmem_alloc) > 0);
	sk_stream_kill_queues(sk);
	KEXPECT(skb_queue_empty(&sk->sk_receive_queue) && skb_queue_empty(&sk->sk_error_queue));
	KEXPECT(atomic_read(&sk->sk_rmem_alloc) == 0);
	KEXPECT(sk->sk_forward_alloc == 0 && atomic_read(&ks_allocated) == 0);
	stream_close(&f);
}
