// Waits shared by connection-oriented protocols: for a connection to
// complete, for send-buffer space, for a closing connection to drain; the
// error a failed send reports, the write-space wake-up and queue teardown.
// The caller holds the socket lock; every wait drops it while asleep.
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/poll.h"
#include "vorix/printk.h"
#include "vorix/random.h"
#include "vorix/signal.h"

namespace {

bool sk_stream_memory_free(const sock *sk) { return sk->sk_wmem_queued < sk->sk_sndbuf; }
int sk_stream_wspace(const sock *sk) { return sk->sk_sndbuf - sk->sk_wmem_queued; }
int sk_stream_min_wspace(const sock *sk) { return sk->sk_wmem_queued >> 1; }

// One sleep of at most timeo with the socket lock released.
long sk_wait_once(sock *sk, wait_queue_t *wait, long timeo) __requires(&sk->sk_lock)
{
	prepare_to_wait(sk_sleep_owned(sk), wait, TASK_INTERRUPTIBLE);
	release_sock(sk);
	timeo = schedule_timeout(timeo);
	lock_sock(sk);
	finish_wait(sk_sleep_owned(sk), wait);
	return timeo;
}

bool closing(const sock *sk)
{
	return sk->sk_state == TCP_FIN_WAIT1 || sk->sk_state == TCP_CLOSING || sk->sk_state == TCP_LAST_ACK;
}

} // namespace

extern "C" {

int sk_stream_wait_connect(sock *sk, long *timeo_p)
{
	DEFINE_WAIT(wait);
	for (;;) {
		if (sk->sk_err)
			return sock_error(sk);
		if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV)
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);
		sk->sk_write_pending++;
		prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
		bool done = !sk->sk_err && (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT);
		if (!done) {
			release_sock(sk);
			*timeo_p = schedule_timeout(*timeo_p);
			lock_sock(sk);
			done = !sk->sk_err && (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT);
		}
		finish_wait(sk_sleep_owned(sk), &wait);
		sk->sk_write_pending--;
		if (done)
			return 0;
	}
}

int sk_stream_wait_memory(sock *sk, long *timeo_p)
{
	long vm_wait = 0;
	long current_timeo = *timeo_p;
	DEFINE_WAIT(wait);

	// Refused by the protocol-wide accounting, not by the own buffer.
	if (sk_stream_memory_free(sk))
		current_timeo = vm_wait = (long)(random32() % 200) + 2;

	for (;;) {
		set_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
		prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
		int err = 0;
		if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
			err = -EPIPE;
		else if (!*timeo_p)
			err = -EAGAIN;
		else if (signal_pending(current))
			err = sock_intr_errno(*timeo_p);
		if (err) {
			finish_wait(sk_sleep_owned(sk), &wait);
			return err;
		}
		clear_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
		if (sk_stream_memory_free(sk) && !vm_wait) {
			finish_wait(sk_sleep_owned(sk), &wait);
			return 0;
		}
		set_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags);
		sk->sk_write_pending++;
		release_sock(sk);
		if (!(sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || (sk_stream_memory_free(sk) && !vm_wait)))
			current_timeo = schedule_timeout(current_timeo);
		lock_sock(sk);
		sk->sk_write_pending--;
		finish_wait(sk_sleep_owned(sk), &wait);
		if (vm_wait) {
			vm_wait -= current_timeo;
			current_timeo = *timeo_p;
			if (current_timeo != MAX_SCHEDULE_TIMEOUT && (current_timeo -= vm_wait) < 0)
				current_timeo = 0;
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
}

void sk_stream_wait_close(sock *sk, long timeout)
{
	if (!timeout)
		return;
	DEFINE_WAIT(wait);
	while (closing(sk) && !signal_pending(current) && timeout)
		timeout = sk_wait_once(sk, &wait, timeout);
}

int sk_stream_error(sock *sk, int flags, int err)
{
	if (err == -EPIPE)
		err = sock_error(sk) ?: -EPIPE;
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}

void sk_stream_write_space(sock *sk)
{
	// TCP's alone: its callers hold the socket lock in either form.
	socket *sock = sk_socket_locked(sk);
	if (sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sock) {
		clear_bit(SOCK_NOSPACE, &sock->flags);
		wait_queue_head_t *sleep = sk_sleep_locked(sk);
		// The room made is visible before the look at the sleepers.
		smp_mb();
		if (sleep && waitqueue_active(sleep))
			wake_up_interruptible_poll(sleep, POLLOUT | POLLWRNORM | POLLWRBAND);
		if (sock->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
			sock_wake_async(sock, SOCK_WAKE_SPACE, POLL_OUT);
	}
}

void sk_stream_kill_queues(sock *sk)
{
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_error_queue);
	if (!skb_queue_empty(&sk->sk_write_queue))
		printk(KERN_WARNING "sk_stream_kill_queues: write queue of %p not empty\n", sk);
	sk_mem_reclaim(sk);
	if (sk->sk_wmem_queued || sk->sk_forward_alloc)
		printk(KERN_WARNING "sk_stream_kill_queues: %p still holds %d queued, %d forward bytes\n", sk,
		       sk->sk_wmem_queued, sk->sk_forward_alloc);
}

} // extern "C"
