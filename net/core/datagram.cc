// The receive path shared by datagram-oriented families, the copy of a
// buffer into an iovec, and the generic datagram poll.
#include "net/checksum.h"
#include "net/sock.h"
#include "vorix/netdevice.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/poll.h"
#include "vorix/signal.h"
#include "vorix/skbuff_walk.h"
#include "vorix/uaccess.h"

namespace {

bool connection_based(const struct sock *sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

bool send_space(struct file *, struct sock *sk, poll_table_struct *) { return sock_writeable(sk); }

int receiver_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	unsigned long bits = (unsigned long)key;
	if (bits && !(bits & (POLLIN | POLLERR)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

int wait_for_packet(struct sock *sk, int *err, long *timeo_p)
{
	DEFINE_WAIT_FUNC(wait, receiver_wake_function);
	prepare_to_wait_exclusive(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
	int error = sock_error(sk);
	if (error)
		goto out_err;
	if (!skb_queue_empty(&sk->sk_receive_queue))
		goto out;
	if (sk->sk_shutdown & RCV_SHUTDOWN)
		goto out_noerr;
	error = -ENOTCONN;
	if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
		goto out_err;
	if (signal_pending(current))
		goto interrupted;
	error = 0;
	*timeo_p = schedule_timeout(*timeo_p);
out:
	finish_wait(sk_sleep_owned(sk), &wait);
	return error;
interrupted:
	error = sock_intr_errno(*timeo_p);
out_err:
	*err = error;
	goto out;
out_noerr:
	*err = 0;
	error = 1;
	goto out;
}

} // namespace

extern "C" {

sk_buff *__skb_recv_datagram(struct sock *sk, unsigned flags, int *peeked, int *err)
{
	int error = sock_error(sk);
	if (error)
		goto no_packet;
	{
		long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
		do {
			unsigned long cpu_flags;
			spin_lock_irqsave(&sk->sk_receive_queue.lock, cpu_flags);
			sk_buff *skb = skb_peek(&sk->sk_receive_queue);
			if (skb) {
				*peeked = skb->peeked;
				if (flags & MSG_PEEK) {
					skb->peeked = 1;
					atomic_inc(&skb->users);
				} else {
					__skb_unlink(skb, &sk->sk_receive_queue);
				}
			}
			spin_unlock_irqrestore(&sk->sk_receive_queue.lock, cpu_flags);
			if (skb)
				return skb;
			error = -EAGAIN;
			if (!timeo)
				goto no_packet;
		} while (!wait_for_packet(sk, err, &timeo));
		return nullptr;
	}
no_packet:
	*err = error;
	return nullptr;
}

sk_buff *skb_recv_datagram(struct sock *sk, unsigned flags, int noblock, int *err)
{
	int peeked;
	return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), &peeked, err);
}

// The caller holds what guards the sock's forward allocation (slock for
// UDP); families without accounting hold nothing.
void skb_free_datagram(struct sock *sk, sk_buff *skb)
{
	consume_skb(skb);
	sk_mem_reclaim_partial(sk);
}

// For a caller that holds no lock of the sock: the free gives the
// buffer's charge back under slock, as the receive path takes it.
void skb_free_datagram_locked(struct sock *sk, sk_buff *skb)
{
	spin_lock_bh(&sk->sk_lock.slock);
	skb_free_datagram(sk, skb);
	spin_unlock_bh(&sk->sk_lock.slock);
}

int skb_copy_datagram_iovec(const struct sk_buff *skb, int offset, iovec *to, int len)
{
	// memcpy_toiovec consumes the iovec, so the pieces go in order.
	auto piece = [to](const u8 *src, int n, int) { return memcpy_toiovec(to, const_cast<u8 *>(src), n); };
	return skb_walk(skb, offset, len, 0, piece) ? -EFAULT : 0;
}

__sum16 __skb_checksum_complete_head(sk_buff *skb, int len)
{
	__sum16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
	if (!sum) {
		// The device said it had summed the whole buffer, and was wrong.
		if (skb->ip_summed == CHECKSUM_COMPLETE)
			netdev_rx_csum_fault(skb->dev);
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}
	return sum;
}

__sum16 __skb_checksum_complete(sk_buff *skb) { return __skb_checksum_complete_head(skb, (int)skb->len); }

// Everything after hlen into one user element, summed on the way: each
// piece is summed and copied while it is at hand.
static int skb_copy_and_csum_datagram(const sk_buff *skb, int offset, u8 *to, int len, __wsum *csump)
{
	__wsum csum = *csump;
	auto piece = [&](const u8 *src, int n, int pos) {
		if (copy_to_user(to + pos, src, (unsigned long)n))
			return -EFAULT;
		csum = csum_block_add(csum, csum_partial(src, n, 0), pos);
		return 0;
	};
	if (skb_walk(skb, offset, len, 0, piece))
		return -EFAULT;
	*csump = csum;
	return 0;
}

int skb_copy_and_csum_datagram_iovec(sk_buff *skb, int hlen, iovec *iov)
{
	int chunk = (int)skb->len - hlen;
	if (!chunk)
		return 0;
	while (!iov->iov_len)
		iov++;
	if ((long)iov->iov_len < chunk) {
		// Spread over several elements: check first, then copy.
		if (__skb_checksum_complete(skb))
			return -EINVAL;
		return skb_copy_datagram_iovec(skb, hlen, iov, chunk);
	}
	__wsum csum = csum_partial(skb->data, hlen, skb->csum);
	if (skb_copy_and_csum_datagram(skb, hlen, (u8 *)iov->iov_base, chunk, &csum))
		return -EFAULT;
	if (csum_fold(csum))
		return -EINVAL;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		netdev_rx_csum_fault(skb->dev);
	iov->iov_len -= (size_t)chunk;
	iov->iov_base = (u8 *)iov->iov_base + chunk;
	return 0;
}

// Frees a buffer the caller will not deliver; a peeked one is taken off
// the queue first if it is still at its head (-ENOENT when another reader
// got it first).
int skb_kill_datagram(struct sock *sk, sk_buff *skb, unsigned int flags)
{
	int err = 0;
	if (flags & MSG_PEEK) {
		err = -ENOENT;
		spin_lock_bh(&sk->sk_receive_queue.lock);
		if (skb == skb_peek(&sk->sk_receive_queue)) {
			__skb_unlink(skb, &sk->sk_receive_queue);
			atomic_dec(&skb->users);
			err = 0;
		}
		spin_unlock_bh(&sk->sk_receive_queue.lock);
	}
	kfree_skb(skb);
	sk_mem_reclaim_partial(sk);
	return err;
}

// Copies len bytes from offset of the buffer into the iovec at to_offset,
// leaving the iovec as it is.
int skb_copy_datagram_const_iovec(const sk_buff *skb, int offset, const iovec *to, int to_offset, int len)
{
	auto piece = [to, to_offset](const u8 *src, int n, int pos) {
		return memcpy_toiovecend(to, const_cast<u8 *>(src), to_offset + pos, n);
	};
	return skb_walk(skb, offset, len, 0, piece) ? -EFAULT : 0;
}

// Fills len bytes of the buffer from offset with the iovec's bytes from
// from_offset, in place in the linear part and the fragments.
int skb_copy_datagram_from_iovec(sk_buff *skb, int offset, const iovec *from, int from_offset, int len)
{
	// The walk hands out the buffer's own bytes, which are writable here.
	auto piece = [from, from_offset](const u8 *dst, int n, int pos) {
		return memcpy_fromiovecend(const_cast<u8 *>(dst), from, from_offset + pos, n);
	};
	return skb_walk(skb, offset, len, 0, piece) ? -EFAULT : 0;
}

unsigned int datagram_poll_with(struct file *file, struct socket *sock, poll_table_struct *wait,
				bool (*writable)(struct file *file, struct sock *sk, poll_table_struct *wait))
{
	struct sock *sk = sock->sk;
	sock_poll_wait(file, sk_sleep_owned(sk), wait);
	unsigned int mask = 0;
	if (sk->sk_err || !skb_queue_empty(&sk->sk_error_queue))
		mask |= POLLERR;
	const unsigned char shutdown = sk_shutdown_hint(sk);
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP;
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty(&sk->sk_receive_queue) || (shutdown & RCV_SHUTDOWN))
		mask |= POLLIN | POLLRDNORM;
	if (connection_based(sk)) {
		if (sk->sk_state == TCP_CLOSE)
			mask |= POLLHUP;
		if (sk->sk_state == TCP_SYN_SENT)
			return mask;
	}
	if (writable(file, sk, wait))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	else
		set_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
	return mask;
}

unsigned int datagram_poll(struct file *file, struct socket *sock, poll_table_struct *wait)
{
	return datagram_poll_with(file, sock, wait, send_space);
}

} // extern "C"
