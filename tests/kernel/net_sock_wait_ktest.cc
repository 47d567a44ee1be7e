// The generic sock's sleeping paths: a send waiting for its buffer to
// drain (woken by the freed buffer's write-space call), a receive waiting
// for data, and the default write-space wake-up's threshold.
#include "vorix/err.h"
#include "vorix/errno.h"
#include "vorix/kthread.h"
#include "vorix/ktest.h"
#include "vorix/poll.h"
#include "vorix/sched.h"
#include "vorix/signal.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "ktest_sock.h"

namespace {

proto kw_proto = {
	.name = "KTESTSKW",
	.owner = nullptr,
	.obj_size = sizeof(struct sock),
};

void set_sndtimeo(struct sock *sk, long timeo) __no_lock_analysis { sk->sk_sndtimeo = timeo; }

// After a few ticks, from another thread: frees a buffer the sock sent,
// or queues one for it to read.
struct later {
	struct sock *sk;
	sk_buff *skb;
	bool receive;
};

int later_thread(void *arg)
{
	auto *l = (later *)arg;
	schedule_timeout_uninterruptible(3);
	if (l->receive) {
		if (sock_queue_rcv_skb(l->sk, l->skb))
			kfree_skb(l->skb);
	} else {
		kfree_skb(l->skb);
	}
	ktest_sleep_until_stopped();
	return 0;
}

} // namespace

KTEST_THREADED(sock_send_waits_for_its_buffer_to_drain)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_DGRAM, &kw_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	unsigned long *flags = &f.sock.flags;
	sk->sk_sndbuf = SOCK_MIN_SNDBUF;
	// The buffer in flight fills the send buffer.
	sk_buff *held = sock_wmalloc(sk, 4096, 1, GFP_KERNEL);
	if (!held) {
		KEXPECT(false);
		sk_free(sk);
		return;
	}
	KEXPECT(sock_wmalloc(sk, 100, 0, GFP_KERNEL) == nullptr);
	(void)allow_signal(SIGUSR1);
	struct {
		int err;       // pending socket error
		long timeo;    // the send time-out (noblock when 0)
		bool signal;
		int result;
	} cases[] = {
		{0, 0, false, -EAGAIN},
		{0, 2, false, -EAGAIN},  // sleeps out its time
		{0, MAX_SCHEDULE_TIMEOUT, true, -ERESTARTSYS},
		{0, 100, true, -EINTR},
		{EHOSTUNREACH, 100, false, -EHOSTUNREACH},
	};
	for (auto &c : cases) {
		*flags = 0;
		sk->sk_err = c.err;
		set_sndtimeo(sk, c.timeo);
		if (c.signal)
			send_sig(SIGUSR1, current, 0);
		int err = 0;
		KEXPECT(sock_alloc_send_skb(sk, 100, c.timeo == 0, &err) == nullptr);
		KEXPECT(err == c.result);
		KEXPECT(sk->sk_err == 0);
		if (!c.err)
			KEXPECT(test_bit(SOCK_NOSPACE, flags));
		if (!c.err && c.timeo == 0)
			KEXPECT(test_bit(SOCK_ASYNC_NOSPACE, flags));
		flush_signals(current);
	}
	(void)disallow_signal(SIGUSR1);
	KEXPECT(atomic_read(&sk->sk_refcnt) == 2);

	// The buffer freed meanwhile wakes the sender, which then gets one
	// (a sender whose time ran out gets none).
	set_sndtimeo(sk, 10 * HZ);
	later l = {sk, held, false};
	task_struct *t = kthread_run(later_thread, &l, "kt-sock-wmem");
	if (!IS_ERR(t)) {
		int err = 0;
		sk_buff *skb = sock_alloc_send_skb(sk, 100, 0, &err);
		KEXPECT(skb != nullptr && err == 0);
		(void)kthread_stop(t);
		KEXPECT(skb && atomic_read(&sk->sk_wmem_alloc) == (int)skb->truesize);
		kfree_skb(skb);
	} else {
		kfree_skb(held);
	}
	KEXPECT(atomic_read(&sk->sk_wmem_alloc) == 0 && atomic_read(&sk->sk_refcnt) == 1);
	sk_free(sk);
}

KTEST_THREADED(sock_wait_data_sleeps_until_a_buffer_or_the_time)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_DGRAM, &kw_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	// Nothing comes: the time runs out.
	long timeo = 3;
	lock_sock(sk);
	KEXPECT(sk_wait_data(sk, &timeo) == 0);
	release_sock(sk);
	KEXPECT(timeo == 0);
	KEXPECT(!test_bit(SOCK_ASYNC_WAITDATA, &f.sock.flags));
	// Data already there: no sleep, all the time left.
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb && sock_queue_rcv_skb(sk, skb))
		kfree_skb(skb);
	timeo = 10 * HZ;
	lock_sock(sk);
	KEXPECT(sk_wait_data(sk, &timeo) == 1);
	release_sock(sk);
	KEXPECT(timeo == 10 * HZ);
	skb_queue_purge(&sk->sk_receive_queue);
	// A buffer queued meanwhile wakes the reader.
	skb = alloc_skb(64, GFP_KERNEL);
	if (!skb) {
		KEXPECT(false);
		sk_free(sk);
		return;
	}
	later l = {sk, skb, true};
	task_struct *t = kthread_run(later_thread, &l, "kt-sock-data");
	if (!IS_ERR(t)) {
		timeo = 10 * HZ;
		lock_sock(sk);
		KEXPECT(sk_wait_data(sk, &timeo) == 1);
		release_sock(sk);
		(void)kthread_stop(t);
		KEXPECT(timeo > 0 && timeo < 10 * HZ);
		KEXPECT(!test_bit(SOCK_ASYNC_WAITDATA, &f.sock.flags));
	} else {
		kfree_skb(skb);
	}
	skb_queue_purge(&sk->sk_receive_queue);
	KEXPECT(atomic_read(&sk->sk_rmem_alloc) == 0);
	sk_free(sk);
}

KTEST(sock_write_space_wakes_when_half_the_buffer_is_free)
{
	ktest_sock f;
	if (!ktest_sock_open(&f, SOCK_DGRAM, &kw_proto)) {
		KEXPECT(false);
		return;
	}
	struct sock *sk = f.sk;
	ktest_wake_counter wc;
	ktest_wake_counter_add(&wc, &f.sock.wait);
	struct {
		int wmem, sndbuf;
		bool wakes;
	} cases[] = {
		{1000, 1999, false},
		{1000, 2000, true},
		{0, 2048, true},
		{3000, 2048, false},
	};
	for (auto &c : cases) {
		atomic_set(&sk->sk_wmem_alloc, c.wmem);
		sk->sk_sndbuf = c.sndbuf;
		wc.woken = 0;
		wc.key = 0;
		sk->sk_write_space(sk);
		KEXPECT((wc.woken == 1) == c.wakes);
		if (c.wakes)
			KEXPECT(wc.key == (POLLOUT | POLLWRNORM | POLLWRBAND));
	}
	atomic_set(&sk->sk_wmem_alloc, 0);
	remove_wait_queue(&f.sock.wait, &wc.entry);
	sk_free(sk);
}
