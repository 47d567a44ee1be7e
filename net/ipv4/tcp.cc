// TCP socket calls: sending and receiving, poll, close and shutdown, the
// options of level SOL_TCP, the connection record, and start-up.
#include "net/ip.h"
#include "net/net_namespace.h"
#include "net/protocol.h"
#include "net/tcp.h"
#include "vorix/mm.h"
#include "vorix/netdevice.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/capability.h"
#include "vorix/export.h"
#include "vorix/hardirq.h"
#include "vorix/init.h"
#include "vorix/jiffies.h"
#include "vorix/poll.h"
#include "vorix/poll_abi.h"
#include "vorix/sched.h"
#include "vorix/signal_abi.h"
#include "vorix/slab.h"
#include "vorix/socket.h"
#include "vorix/string.h"
#include "vorix/swap.h"
#include "vorix/sysctl.h"
#include "vorix/uaccess.h"
#include "vorix/fs.h"
#include "vorix/splice.h"
#include "vorix/fcntl.h"


// Carries out the socket calls of TCP and sets the protocol up at start. Writers fill buffers at
// the tail of the write queue and hand them to the transmitter through the push helpers; readers
// take bytes from the receive queue at copied_seq, after which tcp_cleanup_rbuf decides whether
// the peer should get an ACK. Close and disconnect move the state through tcp_set_state, which
// also keeps the hash tables and counters right. Most of this runs under the socket lock, which
// the waiting loops drop while they sleep. tcp_v4_register builds caches and tables before it adds
// the packet handler.
int sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
// In pages, filled by tcp_init from the memory size. The third value is the limit that
// tcp_too_many_orphans compares against.
int sysctl_tcp_mem[3];
// Minimum, default and maximum buffer size in bytes, here and in the next array; tcp_init sets
// them again for the machine.
int sysctl_tcp_wmem[3] = {4 * 1024, 16 * 1024, 4 * 1024 * 1024};
int sysctl_tcp_rmem[3] = {4 * 1024, 87380, 4 * 1024 * 1024};
int sysctl_tcp_low_latency = 0;
int sysctl_tcp_dma_copybreak = 4096;
int sysctl_tcp_max_ssthresh = 0;
atomic_t tcp_orphan_count;
atomic_t tcp_memory_allocated;
int tcp_memory_pressure;
kmem_cache *tcp_timewait_cachep;

// The one place that keeps the count of established connections: it rises on entering ESTABLISHED
// and falls on leaving it, and a repeated ESTABLISHED changes nothing.
void tcp_set_state(struct sock *sk, int state)
{
	const int oldstate = sk->sk_state;
	if (state == TCP_ESTABLISHED) {
		if (oldstate != TCP_ESTABLISHED)
			TCP_INC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
	} else {
		if (state == TCP_CLOSE) {
			// Going straight to CLOSE from these two states counts as a reset, since an orderly
			// close passes through others first.
			if (oldstate == TCP_CLOSE_WAIT || oldstate == TCP_ESTABLISHED)
				TCP_INC_STATS(sock_net(sk), TCP_MIB_ESTABRESETS);
			// The socket leaves the hash tables before sk_state is written below, so that no
			// lookup finds a closed socket in them.
			sk->sk_prot->unhash(sk);
			// A port the user bound explicitly is kept, so the socket can be used again on it; one
			// chosen automatically is given back.
			if (inet_csk(sk)->icsk_bind_hash && !(sk_userlocks_hint(sk) & SOCK_BINDPORT_LOCK))
				inet_put_port(sk);
		}
		if (oldstate == TCP_ESTABLISHED)
			TCP_DEC_STATS(sock_net(sk), TCP_MIB_CURRESTAB);
	}
	sk->sk_state = (unsigned char)state;
}
EXPORT_SYMBOL(tcp_set_state);

// Final step of a connection. A socket that still has an owner is only told of the change and
// destroyed at its close; an orphan (SOCK_DEAD) has nobody left to do that and is destroyed here.
void tcp_done(struct sock *sk)
{
	if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV)
		TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
	tcp_set_state(sk, TCP_CLOSE);
	inet_csk_clear_xmit_timers(sk);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
	else
		inet_csk_destroy_sock(sk);
}
EXPORT_SYMBOL(tcp_done);

// Bytes ready to read. With copied_seq 1001 and rcv_nxt 1101 the distance is 100, or 99 when
// SOCK_DONE says that a FIN is among them.
static inline int tcp_inq(const struct sock *sk)
{
	const tcp_sock *tp = tcp_sk(sk);
	if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))
		return 0;
	int answ = (int)(tp->rcv_nxt - tp->copied_seq);
	// A received FIN takes a sequence number but no byte.
	if (answ && sock_flag(sk, SOCK_DONE))
		answ--;
	return answ;
}

// Writable once the free send space is half what is queued: the same
// threshold at which an ACK wakes a writer, so that a poller is not woken
// for every segment acknowledged.
static bool tcp_poll_writable(const struct sock *sk)
{
	// With 20000 bytes queued, a send buffer of 30000 leaves 10000, which is just enough; one of
	// 29000 leaves 9000 and is not.
	const int queued = sk_wmem_queued_hint(sk);
	return sk_sndbuf_hint(sk) - queued >= queued >> 1;
}

// Runs without the socket lock, so the result is a hint that may be out of date by the time the
// caller acts on it.
unsigned int tcp_poll(struct file *file, struct socket *sock, poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	const tcp_sock *tp = tcp_sk(sk);
	// Registering on the wait queue comes before the tests below. An event between the two then
	// still wakes the poller.
	sock_poll_wait(file, sk_sleep_owned(sk), wait);
	if (sk->sk_state == TCP_LISTEN)
		return inet_csk_reqsk_queue_empty(sk) ? 0 : POLLIN | POLLRDNORM;
	unsigned int mask = 0;
	const unsigned char shutdown = sk_shutdown_hint(sk);
	if (shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
		mask |= POLLHUP;
	// A finished receive side counts as readable, because a read returns at once with end of file.
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLIN | POLLRDNORM | POLLRDHUP;
	if ((1 << sk->sk_state) & ~(TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		int target = sock_rcvlowat(sk, 0, INT_MAX);
		// An urgent byte at the read point is not ordinary data: the
		// receive call steps over it.
		if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && tp->urg_data)
			target++;
		// The first test is on sequence distance and the second leaves out a FIN, so a lone FIN
		// does not pass for a byte of data.
		if ((int)(tp->rcv_nxt - tp->copied_seq) >= target && tcp_inq(sk) >= target)
			mask |= POLLIN | POLLRDNORM;
		if (tp->urg_data & TCP_URG_VALID)
			mask |= POLLPRI;
		if (!(shutdown & SEND_SHUTDOWN)) {
			if (tcp_poll_writable(sk))
				mask |= POLLOUT | POLLWRNORM;
			else {
				// The bits ask for a wakeup when space returns. An ACK may free space just before
				// they are set and wake nobody, hence the second look at the space.
				set_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
				set_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags);
				if (tcp_poll_writable(sk))
					mask |= POLLOUT | POLLWRNORM;
			}
		}
	}
	if (sk->sk_err)
		mask |= POLLERR;
	return mask;
}
EXPORT_SYMBOL(tcp_poll);

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	const tcp_sock *tp = tcp_sk(sk);
	int answ;
	switch (cmd) {
	case TCPREQ_INQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		// The lock keeps copied_seq, rcv_nxt and urg_seq consistent while the answer is formed.
		lock_sock(sk);
		// An out-of-band byte still ahead ends what a read returns now.
		if (tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) && !before(tp->urg_seq, tp->copied_seq) &&
		    before(tp->urg_seq, tp->rcv_nxt) && !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
			answ = (int)(tp->urg_seq - tp->copied_seq);
		else
			answ = tcp_inq(sk);
		release_sock(sk);
		break;
	case TCPREQ_ATMARK:
		answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
		break;
	case TCPREQ_OUTQ:
		if (sk->sk_state == TCP_LISTEN)
			return -EINVAL;
		// Counts bytes sent but not acknowledged as well as those not sent yet.
		answ = (1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV) ? 0 : (int)(tp->write_seq - tp->snd_una);
		break;
	default:
		return -ENOIOCTLCMD;
	}
	// Done with the socket lock released, as the store to user memory may fault and sleep.
	return put_user(answ, (int *)arg);
}
EXPORT_SYMBOL(tcp_ioctl);

static inline void tcp_mark_push(tcp_sock *tp, sk_buff *skb)
{
	TCP_SKB_CB(skb)->flags |= TCPHDR_PSH;
	// Remembers how far the stream has been marked, which is what forced_push measures from.
	tp->pushed_seq = tp->write_seq;
}

// True once more than half the largest window seen has been written since the last mark. With
// max_window 64000 that is after 32000 bytes, so a long write does not leave the receiver without
// a PSH.
static inline bool forced_push(const tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

// Ends a round of queueing. Without a send head there is nothing unsent and the call does nothing.
static void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle) __requires(&sk->sk_lock)
{
	tcp_sock *tp = tcp_sk(sk);
	if (tcp_send_head(sk)) {
		skb_queue_covered(&sk->sk_write_queue, &sk->sk_lock);
		sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
		if (!(flags & MSG_MORE) || forced_push(tp))
			tcp_mark_push(tp, skb);
		// The urgent pointer is the end of what has been written, so the last byte of an
		// out-of-band send is the urgent one.
		if (flags & MSG_OOB)
			tp->snd_up = tp->write_seq;
		// MSG_MORE holds back a partial segment as corking does, whatever the socket's own Nagle
		// setting.
		__tcp_push_pending_frames(sk, (unsigned)mss_now, (flags & MSG_MORE) ? TCP_NAGLE_CORK : nonagle);
	}
}

// Puts an empty buffer at the tail. It starts and ends at write_seq, and the copy loops advance
// end_seq and write_seq together as bytes go in.
static void skb_entail(struct sock *sk, sk_buff *skb)
{
	tcp_sock *tp = tcp_sk(sk);
	tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	skb->csum = 0;
	tcb->seq = tcb->end_seq = tp->write_seq;
	tcb->flags = TCPHDR_ACK;
	tcb->sacked = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_header_release(skb);
	tcp_add_write_queue_tail(sk, skb);
	sk_wmem_queued_add(sk, (int)skb->truesize);
	// The push request is good for one buffer: a new one goes back to the normal Nagle rules.
	if (tp->nonagle & TCP_NAGLE_PUSH)
		tp->nonagle &= ~TCP_NAGLE_PUSH;
}

// The linear room of a new buffer: none when the route gathers and
// segments (all the data goes into pages), a head of one page less its
// overhead where the MSS would need a larger one.
static int tcp_select_size(const struct sock *sk)
{
	int size = (int)tcp_sk(sk)->mss_cache;
	if (sk->sk_route_caps & NETIF_F_SG) {
		constexpr int pgbreak = 3424;
		if (sk_can_gso(sk))
			size = 0;
		else if (size >= pgbreak && size <= pgbreak + (MAX_SKB_FRAGS - 1) * (int)PAGE_SIZE)
			size = pgbreak;
	}
	return size;
}

// Copies the caller's vectors into the write queue, sending as segments fill. Once some bytes are
// queued, a later error or timeout returns their count instead of the error.
int tcp_sendmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t size)
{
	tcp_sock *tp = tcp_sk(sk);
	iovec *iov = msg->msg_iov;
	int iovlen = (int)msg->msg_iovlen;
	int flags = (int)msg->msg_flags;
	int mss_now, size_goal, err, copied = 0;
	long timeo;

	lock_sock(sk);
	skb_queue_covered(&sk->sk_write_queue, &sk->sk_lock);
	timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
	// Data may be queued only in ESTABLISHED or CLOSE_WAIT. In other states the call waits for the
	// handshake within the send timeout.
	if ((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto out_err;
	}
	clear_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
	mss_now = tcp_send_mss(sk, &size_goal, flags);
	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto out_err;

	while (--iovlen >= 0) {
		size_t seglen = iov->iov_len;
		unsigned char *from = (unsigned char *)iov->iov_base;
		iov++;
		while (seglen > 0) {
			sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
			int copy = 0;
			int max = size_goal;
			// The tail buffer is extended only while something is unsent. With no send head it has
			// already gone out, so copy stays 0 and a new buffer is made.
			if (tcp_send_head(sk) && skb) {
				// A buffer without checksum offload is not grown beyond one segment.
				if (skb->ip_summed == CHECKSUM_NONE)
					max = mss_now;
				copy = max - (int)skb->len;
			}
			if (copy <= 0) {
			new_segment:
				// Send buffer space is tested only before a new buffer, so a write may finish
				// filling the current one above the limit.
				if (sk->sk_wmem_queued >= sk->sk_sndbuf)
					goto wait_for_sndbuf;
				skb = sk_stream_alloc_skb(sk, tcp_select_size(sk), sk->sk_allocation);
				if (!skb)
					goto wait_for_memory;
				if (sk->sk_route_caps & NETIF_F_ALL_CSUM)
					skb->ip_summed = CHECKSUM_PARTIAL;
				skb_entail(sk, skb);
				copy = size_goal;
				max = size_goal;
			}
			if ((size_t)copy > seglen)
				copy = (int)seglen;
			if (skb_tailroom(skb) > 0) {
				if (copy > skb_tailroom(skb))
					copy = skb_tailroom(skb);
				unsigned char *to = skb_put(skb, (unsigned)copy);
				if (copy_from_user(to, from, (unsigned long)copy)) {
					// Takes the failed bytes off again. Sequence numbers have not moved yet, so
					// nothing else needs undoing.
					skb_trim(skb, skb->len - (unsigned)copy);
					err = -EFAULT;
					goto do_fault;
				}
			} else {
				// Into the sock's send page, shared by the buffers that
				// fill it one after another.
				const int i = skb_shinfo(skb)->nr_frags;
				page *pg = sk->sk_sndmsg_page;
				int off = pg ? (int)sk->sk_sndmsg_off : 0;
				bool merge = false;
				// New bytes can extend the last fragment only if it ends exactly at the send
				// page's free offset, for example 100 + 900 == 1000. Another buffer's data in
				// between breaks that and needs a new fragment.
				if (pg && off != (int)PAGE_SIZE && i) {
					const skb_frag_struct *last = &skb_shinfo(skb)->frags[i - 1];
					merge = last->page == pg && last->page_offset + last->size == (u32)off;
				}
				if (!merge) {
					// No fragment can be added: the array is full, or the route cannot gather and
					// the linear room is used up. The buffer is closed and the data goes on in the
					// next.
					if (i == MAX_SKB_FRAGS || (!i && !(sk->sk_route_caps & NETIF_F_SG))) {
						tcp_mark_push(tp, skb);
						goto new_segment;
					}
					if (pg && off == (int)PAGE_SIZE) {
						// Drops only the socket's reference. The buffers that use the full page
						// hold their own.
						put_page(pg);
						sk->sk_sndmsg_page = pg = nullptr;
						off = 0;
					}
				}
				if (copy > (int)PAGE_SIZE - off)
					copy = (int)PAGE_SIZE - off;
				// Memory is charged before the copy, so a refusal leaves the buffer untouched and
				// the loop can wait and try again.
				if (!sk_wmem_schedule(sk, copy))
					goto wait_for_memory;
				if (!pg) {
					pg = alloc_pages(sk->sk_allocation, 0);
					if (!pg)
						goto wait_for_memory;
					off = 0;
				}
				if (copy_from_user((u8 *)page_address(pg) + off, from, (unsigned long)copy)) {
					// A fresh page is kept as the send page, empty.
					if (!sk->sk_sndmsg_page) {
						sk->sk_sndmsg_page = pg;
						sk->sk_sndmsg_off = 0;
					}
					err = -EFAULT;
					goto do_fault;
				}
				if (merge) {
					skb_shinfo(skb)->frags[i - 1].size += (u32)copy;
				} else {
					skb_fill_page_desc(skb, i, pg, off, copy);
					// One reference is for the fragment and one for the socket's send page. A new
					// page that takes 1000 bytes gets a second reference and is kept for more; one
					// filled completely belongs to the fragment alone.
					if (sk->sk_sndmsg_page) {
						get_page(pg);
					} else if (off + copy < (int)PAGE_SIZE) {
						get_page(pg);
						sk->sk_sndmsg_page = pg;
					}
				}
				sk->sk_sndmsg_off = (u32)(off + copy);
				skb->len += (unsigned)copy;
				skb->data_len += (unsigned)copy;
				skb->truesize += (unsigned)copy;
				sk_wmem_queued_add(sk, copy);
			}
			// The first bytes of a call clear a PSH left on a shared tail buffer, since the end of
			// the data has moved. tcp_push sets it anew at the end.
			if (!copied)
				TCP_SKB_CB(skb)->flags &= ~TCPHDR_PSH;
			tp->write_seq += (u32)copy;
			TCP_SKB_CB(skb)->end_seq += (u32)copy;
			// The segment count no longer fits the length, so zero leaves it to be worked out
			// again at transmission.
			skb_shinfo(skb)->gso_segs = 0;
			from += copy;
			copied += copy;
			seglen -= (size_t)copy;
			if (seglen == 0 && iovlen == 0)
				goto out;
			// A full buffer is needed to send from inside the loop. Out-of-band data waits for the
			// final push, which sets the urgent pointer first.
			if ((int)skb->len < max || (flags & MSG_OOB))
				continue;
			if (forced_push(tp)) {
				tcp_mark_push(tp, skb);
				__tcp_push_pending_frames(sk, (unsigned)mss_now, TCP_NAGLE_PUSH);
			} else if (skb == tcp_send_head(sk)) {
				// This is the only unsent buffer, so it is sent now and the network works while
				// the rest is being copied.
				tcp_push_one(sk, (unsigned)mss_now);
			}
			continue;
		wait_for_sndbuf:
			// Asks for a wakeup when space comes free. The path for failed allocations enters
			// below and does not set it.
			set_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags);
		wait_for_memory:
			// What is queued must go out before the sleep, since only its acknowledgement frees
			// space. MSG_MORE is masked because holding data back here could stall the writer.
			if (copied)
				tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
			err = sk_stream_wait_memory(sk, &timeo);
			if (err != 0)
				goto do_error;
			// The lock was given up while waiting, so the path MTU and with it the segment size
			// may have changed.
			mss_now = tcp_send_mss(sk, &size_goal, flags);
		}
	}
out:
	if (copied)
		tcp_push(sk, flags, mss_now, tp->nonagle);
	release_sock(sk);
	return copied;
do_fault:
	// A buffer left empty by the fault goes again.
	{
		sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
		// Only an empty buffer that is also the first unsent one is taken out, so clearing the
		// send head leaves no data behind it.
		if (skb && !skb->len && skb == tcp_send_head(sk)) {
			sk->sk_send_head = nullptr;
			skb_unlink(skb, &sk->sk_write_queue);
			sk_wmem_queued_add(sk, -((int)skb->truesize));
			kfree_skb(skb);
		}
	}
do_error:
	if (copied)
		goto out;
out_err:
	err = sk_stream_error(sk, flags, err);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(tcp_sendmsg);

// Pages are queued by reference, not copied: the device reads them and
// computes the checksum. The waits, errors and pushes are the send loop's.
ssize_t do_tcp_sendpages(struct sock *sk, struct page **pages, int poffset, size_t psize, int flags)
{
	tcp_sock *tp = tcp_sk(sk);
	int mss_now, size_goal, err;
	ssize_t copied = 0;
	// The caller holds the socket lock, as both wrappers below do.
	long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);

	skb_queue_covered(&sk->sk_write_queue, &sk->sk_lock);
	if ((1 << sk->sk_state) & ~(TCPF_ESTABLISHED | TCPF_CLOSE_WAIT)) {
		err = sk_stream_wait_connect(sk, &timeo);
		if (err != 0)
			goto out_err;
	}
	clear_bit(SOCK_ASYNC_NOSPACE, &sk_socket_owned(sk)->flags);
	mss_now = tcp_send_mss(sk, &size_goal, flags);
	err = -EPIPE;
	if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN))
		goto out_err;

	while (psize > 0) {
		sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
		// poffset counts from the start of the first page: with 4096-byte pages, 5000 means page
		// 1, offset 904.
		struct page *pg = pages[poffset / PAGE_SIZE];
		const int offset = poffset % (int)PAGE_SIZE;
		size_t size = PAGE_SIZE - (size_t)offset;
		if (size > psize)
			size = psize;
		int copy = 0;
		if (tcp_send_head(sk) && skb)
			copy = size_goal - (int)skb->len;
		if (copy <= 0) {
		new_segment:
			if (sk->sk_wmem_queued >= sk->sk_sndbuf)
				goto wait_for_sndbuf;
			// No linear room is asked for, as the payload consists of page fragments only.
			skb = sk_stream_alloc_skb(sk, 0, sk->sk_allocation);
			if (!skb)
				goto wait_for_memory;
			skb_entail(sk, skb);
			copy = size_goal;
		}
		if ((size_t)copy > size)
			copy = (int)size;
		{
			const int i = skb_shinfo(skb)->nr_frags;
			skb_frag_struct *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
			// Neighbouring pieces of one page grow the last fragment and save a slot. No reference
			// is added then, since that fragment already holds one.
			const bool coalesce = last && last->page == pg && last->page_offset + last->size == (u32)offset;
			if (!coalesce && i >= MAX_SKB_FRAGS) {
				tcp_mark_push(tp, skb);
				goto new_segment;
			}
			if (!sk_wmem_schedule(sk, copy))
				goto wait_for_memory;
			if (coalesce) {
				last->size += (u32)copy;
			} else {
				// The buffer keeps the page until it is acknowledged, which may be long after the
				// caller has let go of it.
				get_page(pg);
				skb_fill_page_desc(skb, i, pg, offset, copy);
			}
		}
		skb->len += (unsigned)copy;
		skb->data_len += (unsigned)copy;
		skb->truesize += (unsigned)copy;
		sk_wmem_queued_add(sk, copy);
		skb->ip_summed = CHECKSUM_PARTIAL;
		tp->write_seq += (u32)copy;
		TCP_SKB_CB(skb)->end_seq += (u32)copy;
		skb_shinfo(skb)->gso_segs = 0;
		if (!copied)
			TCP_SKB_CB(skb)->flags &= ~TCPHDR_PSH;
		copied += copy;
		poffset += copy;
		psize -= (size_t)copy;
		if (!psize)
			goto out;
		if ((int)skb->len < size_goal || (flags & MSG_OOB))
			continue;
		if (forced_push(tp)) {
			tcp_mark_push(tp, skb);
			__tcp_push_pending_frames(sk, (unsigned)mss_now, TCP_NAGLE_PUSH);
		} else if (skb == tcp_send_head(sk)) {
			tcp_push_one(sk, (unsigned)mss_now);
		}
		continue;
	wait_for_sndbuf:
		set_bit(SOCK_NOSPACE, &sk_socket_owned(sk)->flags);
	wait_for_memory:
		if (copied)
			tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH);
		err = sk_stream_wait_memory(sk, &timeo);
		if (err != 0)
			goto do_error;
		mss_now = tcp_send_mss(sk, &size_goal, flags);
	}
out:
	if (copied)
		tcp_push(sk, flags, mss_now, tp->nonagle);
	return copied;
do_error:
	if (copied)
		goto out;
out_err:
	return sk_stream_error(sk, flags, err);
}
EXPORT_SYMBOL(do_tcp_sendpages);

// Without scatter-gather and checksumming on the route's device the
// bytes are copied as for a write.
ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	// A socket with no cached route counts as having no features and takes the copying path.
	const dst_entry *dst = __sk_dst_get(sk);
	unsigned long features = dst && dst->dev ? netdev_features_hint(dst->dev) : 0;
	if (!(features & NETIF_F_SG) || !(features & NETIF_F_ALL_CSUM))
		return sock_no_sendpage(sock, page, offset, size, flags);
	lock_sock(sk);
	ssize_t res = do_tcp_sendpages(sk, &page, offset, size, flags);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL(tcp_sendpage);

ssize_t tcp_sendpages(struct sock *sk, struct page **pages, int offset, size_t size, int flags)
{
	lock_sock(sk);
	ssize_t res = do_tcp_sendpages(sk, pages, offset, size, flags);
	release_sock(sk);
	return res;
}
EXPORT_SYMBOL(tcp_sendpages);

// After the reader took data: an ACK when the window it opens is worth
// telling the peer about.
void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	// Also called with copied at 0 or negative before a reader sleeps. The window part below is
	// then skipped, but an overdue ACK still goes out.
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	bool time_to_ack = false;
	// Read data leaves the queue as it is read.
	sk_queue_covered(sk, &sk->sk_receive_queue);
	const sk_buff *head = skb_peek(&sk->sk_receive_queue);
	if (head && !before(tp->copied_seq, TCP_SKB_CB(head)->end_seq))
		printk(KERN_WARNING "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq,
		       TCP_SKB_CB(head)->end_seq, tp->rcv_nxt);
	if (inet_csk_ack_scheduled(sk)) {
		// A pushed segment is acknowledged at once only when this read
		// emptied the receive buffer: more data to read means more to ACK.
		if (icsk->icsk_ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->icsk_ack.rcv_mss ||
		    (copied > 0 &&
		     ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED2) ||
		      ((icsk->icsk_ack.pending & ICSK_ACK_PUSHED) && !icsk->icsk_ack.pingpong)) &&
		     !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
		u32 rcv_window_now = tcp_receive_window(tp);
		// A cheap test first, because working out the new window costs more. With a clamp of
		// 64000, a window of 40000 needs no update; at 10000 one is sent if the new window is
		// 20000 or more.
		if (2 * rcv_window_now <= tp->window_clamp) {
			u32 new_window = __tcp_select_window(sk);
			if (new_window && new_window >= 2 * rcv_window_now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_ack(sk);
}

static void tcp_eat_skb(struct sock *sk, sk_buff *skb)
{
	sk_queue_covered(sk, &sk->sk_receive_queue);
	__skb_unlink(skb, &sk->sk_receive_queue);
	kfree_skb(skb);
}

// The buffer holding seq in the receive queue, with seq's offset in it.
static sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off)
{
	sk_queue_covered(sk, &sk->sk_receive_queue);
	for (sk_buff *skb = skb_peek(&sk->sk_receive_queue); skb && skb != (sk_buff *)&sk->sk_receive_queue;
	     skb = skb->next) {
		// Unsigned arithmetic keeps this right when sequence numbers wrap, and a seq before the
		// buffer becomes a huge offset that fails the length test.
		const u32 offset = seq - TCP_SKB_CB(skb)->seq;
		// A buffer with a FIN matches even past its data, so that the reader gets to see the end
		// of the stream.
		if (offset < skb->len || tcp_hdr(skb)->fin) {
			*off = offset;
			return skb;
		}
	}
	return nullptr;
}

// Hands the in-order data to recv_actor without a copy to user space,
// stopping at the urgent mark. Called with the socket locked; the actor
// may drop the lock, so each buffer is looked up again after it.
extern "C" int tcp_read_sock(struct sock *sk, read_descriptor_t *desc,
			     int (*recv_actor)(read_descriptor_t *, sk_buff *, unsigned int, size_t))
{
	tcp_sock *tp = tcp_sk(sk);
	u32 seq = tp->copied_seq;
	u32 offset;
	int copied = 0;
	if (sk->sk_state == TCP_LISTEN)
		return -ENOTCONN;
	sk_buff *skb;
	while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
		if (offset < skb->len) {
			size_t len = skb->len - offset;
			if (tp->urg_data) {
				// Data is offered only up to the urgent byte. With the mark 300 bytes ahead in a
				// 1000-byte buffer the actor gets 300, and the next round finds 0 and stops.
				const u32 urg_offset = tp->urg_seq - seq;
				if (urg_offset < len)
					len = urg_offset;
				if (!len)
					break;
			}
			const int used = recv_actor(desc, skb, offset, len);
			if (used < 0) {
				// An error counts only if nothing was taken before it; otherwise the caller gets
				// the bytes so far.
				if (!copied)
					copied = used;
				break;
			}
			if ((size_t)used <= len) {
				seq += (u32)used;
				copied += used;
				offset += (u32)used;
			}
			// Collapsing may have replaced the buffer meanwhile.
			skb = tcp_recv_skb(sk, seq - 1, &offset);
			// The lookup was for the last byte consumed, so offset + 1 equals the length only when
			// the whole buffer was read. After 400 of 1000 bytes it is 400, and the buffer stays
			// queued for the next call.
			if (!skb || offset + 1 != skb->len)
				break;
		}
		if (tcp_hdr(skb)->fin) {
			tcp_eat_skb(sk, skb);
			// The FIN takes a sequence number, so seq steps over it, but it is not counted in
			// copied.
			++seq;
			break;
		}
		tcp_eat_skb(sk, skb);
		if (!desc->count)
			break;
		// Published in every round, so that the socket state is right if the actor drops the lock
		// next time.
		tp->copied_seq = seq;
	}
	tp->copied_seq = seq;
	tcp_rcv_space_adjust(sk);
	if (copied > 0)
		tcp_cleanup_rbuf(sk, copied);
	return copied;
}
EXPORT_SYMBOL(tcp_read_sock);

// What the actor needs beyond the descriptor, handed through its arg pointer. It lives on the
// stack of tcp_splice_read.
struct tcp_splice_state {
	pipe_inode_info *pipe;
	size_t len;
	unsigned int flags;
};

extern "C" int tcp_splice_data_recv(read_descriptor_t *rd_desc, sk_buff *skb, unsigned int offset, size_t len)
{
	auto *tss = (tcp_splice_state *)rd_desc->arg.data;
	// Never moves more than the caller still wants, even if the buffer holds more. Lowering count
	// to 0 is what ends tcp_read_sock's loop.
	const size_t want = rd_desc->count < len ? rd_desc->count : len;
	const int ret = skb_splice_bits(skb, offset, tss->pipe, (unsigned)want, tss->flags);
	if (ret > 0)
		rd_desc->count -= (size_t)ret;
	return ret;
}

// Moves received data into a pipe, page references instead of copies.
extern "C" ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, pipe_inode_info *pipe, size_t len,
				   unsigned int flags)
{
	struct sock *sk = sock->sk;
	tcp_splice_state tss = {pipe, len, flags};
	ssize_t spliced = 0;
	int ret = 0;
	// A socket has no file position, so any offset is refused.
	if (*ppos)
		return -ESPIPE;
	lock_sock(sk);
	long timeo = sock_rcvtimeo(sk, (file_flags_hint(sock->file) & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK));
	while (tss.len) {
		read_descriptor_t rd_desc = {};
		rd_desc.arg.data = &tss;
		rd_desc.count = tss.len;
		ret = tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
		if (ret < 0)
			break;
		// Nothing was moved. The tests run in order: bytes already spliced, end of stream, pending
		// error, shutdown, closed socket, no time left; only when none applies does the call
		// sleep.
		if (!ret) {
			if (spliced)
				break;
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				ret = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				// Closed without ever having finished a stream means the socket was not connected.
				if (!sock_flag(sk, SOCK_DONE))
					ret = -ENOTCONN;
				break;
			}
			if (!timeo) {
				ret = -EAGAIN;
				break;
			}
			DEFINE_WAIT(wait);
			// Queued as a waiter before the lock is released, so data that arrives in between
			// wakes this task. Releasing the lock also runs the backlog, hence the look at the
			// queue before sleeping.
			prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
			set_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
			release_sock(sk);
			if (skb_queue_empty(&sk->sk_receive_queue))
				timeo = schedule_timeout(timeo);
			lock_sock(sk);
			clear_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
			finish_wait(sk_sleep_owned(sk), &wait);
			if (signal_pending(current)) {
				ret = sock_intr_errno(timeo);
				break;
			}
			continue;
		}
		tss.len -= (size_t)ret;
		spliced += ret;
		if (!timeo)
			break;
		// Dropping and retaking the lock lets segments that arrived meanwhile be processed from
		// the backlog.
		release_sock(sk);
		lock_sock(sk);
		if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
			break;
	}
	release_sock(sk);
	// Bytes already in the pipe cannot be given back, so their count takes precedence over an
	// error.
	return spliced ? spliced : ret;
}
EXPORT_SYMBOL(tcp_splice_read);

// The urgent byte, when it is kept out of band.
static int tcp_recv_urg(struct sock *sk, msghdr *msg, int len, int flags)
{
	tcp_sock *tp = tcp_sk(sk);
	// There is no out-of-band byte to fetch if it is delivered inline, none was announced, or it
	// was read before.
	if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || (tp->urg_data & TCP_URG_READ))
		return -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
		return -ENOTCONN;
	if (tp->urg_data & TCP_URG_VALID) {
		int err = 0;
		// The low 8 bits of urg_data hold the byte itself and the flags lie above them.
		unsigned char c = (unsigned char)tp->urg_data;
		// Marked as read instead of cleared: the mark stays in the stream until the reader has
		// passed it, and a second fetch gets -EINVAL.
		if (!(flags & MSG_PEEK))
			tp->urg_data = TCP_URG_READ;
		msg->msg_flags |= MSG_OOB;
		if (len > 0) {
			if (!(flags & MSG_TRUNC))
				err = memcpy_toiovec(msg->msg_iov, &c, 1);
			len = 1;
		} else {
			// With no room for the byte, the caller learns from MSG_TRUNC that one was there.
			msg->msg_flags |= MSG_TRUNC;
		}
		return err ? -EFAULT : len;
	}
	if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
		return 0;
	// The pointer came ahead of its byte.
	return -EAGAIN;
}

// Copies in-order data to the caller until len is used up, or until target is reached and nothing
// more is at hand. Each round takes from the receive queue first; when that is empty, it checks
// the reasons to stop, and then waits or takes data by the direct path.
int tcp_recvmsg(kiocb *iocb, struct sock *sk, msghdr *msg, size_t len, int nonblock, int flags, int *addr_len)
{
	tcp_sock *tp = tcp_sk(sk);
	int copied = 0;
	u32 peek_seq;
	u32 *seq;
	u32 urg_hole = 0; // urgent bytes stepped over while peeking
	int target, err;
	long timeo;
	task_struct *user_recv = nullptr;
	int chunk;

	lock_sock(sk);
	skb_queue_covered(&sk->sk_receive_queue, &sk->sk_lock);
	err = -ENOTCONN;
	if (sk->sk_state == TCP_LISTEN)
		goto out;
	timeo = sock_rcvtimeo(sk, nonblock);
	if (flags & MSG_OOB) {
		err = tcp_recv_urg(sk, msg, (int)len, flags);
		goto out;
	}
	// The loop advances through this pointer. A peek lets it point at a local copy, so copied_seq
	// and the queue stay as they were.
	seq = &tp->copied_seq;
	if (flags & MSG_PEEK) {
		peek_seq = tp->copied_seq;
		seq = &peek_seq;
	}
	// The least to gather before the call may return: the whole length with MSG_WAITALL, otherwise
	// the socket's low-water mark.
	target = sock_rcvlowat(sk, flags & MSG_WAITALL, (int)len);

	do {
		sk_buff *skb;
		u32 offset;
		// A read stops at the urgent mark, so that SIOCATMARK can tell.
		if (tp->urg_data && tp->urg_seq == *seq) {
			// Data before the mark is returned on its own. The next call starts at the mark and
			// goes on past it.
			if (copied)
				break;
			if (signal_pending(current)) {
				copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
				break;
			}
		}
		// The next buffer holding *seq.
		skb = skb_peek(&sk->sk_receive_queue);
		while (skb && skb != (sk_buff *)&sk->sk_receive_queue) {
			if (before(*seq, TCP_SKB_CB(skb)->seq)) {
				// A gap cannot happen in the in-order queue.
				printk(KERN_WARNING "recvmsg bug: copied %X seq %X rcvnxt %X fl %X\n", *seq,
				       TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
				TCP_WARN_ON(1);
				break;
			}
			// How far the read point lies inside this buffer. For a buffer already read through,
			// it is at least the length and the walk goes on.
			offset = *seq - TCP_SKB_CB(skb)->seq;
			if (offset < skb->len)
				goto found_ok_skb;
			if (tcp_hdr(skb)->fin)
				goto found_fin_ok;
			// Only a peek passes over data already read.
			if (!(flags & MSG_PEEK))
				printk(KERN_WARNING "recvmsg bug 2: copied %X seq %X rcvnxt %X fl %X\n", *seq,
				       TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
			skb = skb->next;
		}
		// Enough was copied, but segments waiting in the backlog may still add to it, so the loop
		// ends only if there are none.
		if (copied >= target && !sk_backlog_queued_hint(sk))
			break;
		if (copied) {
			if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || !timeo ||
			    signal_pending(current))
				break;
		} else {
			// Nothing has been copied, so the result must tell why: 0 for end of stream or
			// shutdown, a negative code for an error, a timeout or a signal.
			if (sock_flag(sk, SOCK_DONE))
				break;
			if (sk->sk_err) {
				copied = sock_error(sk);
				break;
			}
			if (sk->sk_shutdown & RCV_SHUTDOWN)
				break;
			if (sk->sk_state == TCP_CLOSE) {
				if (!sock_flag(sk, SOCK_DONE))
					copied = -ENOTCONN;
				break;
			}
			if (!timeo) {
				copied = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				copied = sock_intr_errno(timeo);
				break;
			}
		}
		// Before a wait the peer must hear of the space this read made, or it may have no window
		// to send the awaited data into.
		tcp_cleanup_rbuf(sk, copied);
		// While we wait, arriving data may be copied straight into the
		// caller's buffer: from the backlog when we release the socket,
		// from the prequeue when we come back.
		if (!sysctl_tcp_low_latency && tp->ucopy.task == user_recv) {
			// Installs this task as the direct receiver once per call. Peeks and truncating reads
			// do not, since they must not consume into the caller's buffer.
			if (!user_recv && !(flags & (MSG_TRUNC | MSG_PEEK))) {
				user_recv = current;
				tp->ucopy.task = user_recv;
				tp->ucopy.iov = msg->msg_iov;
			}
			// Direct copies lower this count, and the difference from len is what arrived that
			// way. With len 5000 and ucopy.len 3500 afterwards, 1500 bytes were copied.
			tp->ucopy.len = (int)len;
			TCP_WARN_ON(tp->copied_seq != tp->rcv_nxt && !tp->urg_data && !(flags & (MSG_PEEK | MSG_TRUNC)));
			if (!skb_queue_empty(&tp->ucopy.prequeue))
				goto do_prequeue;
		}
		if (copied >= target) {
			// Let the backlog in before deciding to sleep.
			release_sock(sk);
			lock_sock(sk);
		} else {
			DEFINE_WAIT(wait);
			prepare_to_wait(sk_sleep_owned(sk), &wait, TASK_INTERRUPTIBLE);
			set_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
			release_sock(sk);
			if (skb_queue_empty(&sk->sk_receive_queue) || copied >= 0)
				timeo = schedule_timeout(timeo);
			lock_sock(sk);
			clear_bit(SOCK_ASYNC_WAITDATA, &sk_socket_owned(sk)->flags);
			finish_wait(sk_sleep_owned(sk), &wait);
		}
		if (user_recv) {
			chunk = (int)len - tp->ucopy.len;
			if (chunk) {
				TCP_NET_ADD(sock_net(sk), TCPEXT_MIB_TCPDIRECTCOPYFROMBACKLOG, chunk);
				len -= (size_t)chunk;
				copied += chunk;
			}
			// The prequeue holds later data than the receive queue, so it is processed only when
			// all that came before has been read.
			if (tp->rcv_nxt == tp->copied_seq && !skb_queue_empty(&tp->ucopy.prequeue)) {
			do_prequeue:
				tcp_prequeue_process(sk);
				chunk = (int)len - tp->ucopy.len;
				if (chunk) {
					TCP_NET_ADD(sock_net(sk), TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
					len -= (size_t)chunk;
					copied += chunk;
				}
			}
		}
		// Another reader took data while this one slept: peeking goes
		// on from where that one stopped.
		if ((flags & MSG_PEEK) && peek_seq - (u32)copied - urg_hole != tp->copied_seq) {
			if (net_ratelimit())
				printk(KERN_DEBUG "TCP(%s:%d): Application bug, race in MSG_PEEK.\n", current->comm,
				       task_pid_nr(current));
			// copied and urg_hole are taken off to get back to where the peek began. If that is no
			// longer copied_seq, the data was consumed by someone else.
			peek_seq = tp->copied_seq;
		}
		continue;

	found_ok_skb: {
		u32 used = skb->len - offset;
		if (len < used)
			used = (u32)len;
		if (tp->urg_data) {
			// Unsigned distance from the read point to the urgent byte. If that byte is already
			// behind, the value is huge and the test below fails.
			const u32 urg_offset = tp->urg_seq - *seq;
			if (urg_offset < used) {
				if (!urg_offset) {
					// The urgent byte is read out of band, not here.
					if (!sock_flag(sk, SOCK_URGINLINE)) {
						// Steps over the byte without copying it. urg_hole records the step, so
						// the check for a race while peeking still adds up.
						++*seq;
						urg_hole++;
						offset++;
						used--;
						if (!used)
							goto skip_copy;
					}
				} else {
					// Copies only up to the mark; the next round stops there.
					used = urg_offset;
				}
			}
		}
		if (!(flags & MSG_TRUNC)) {
			if (skb_copy_datagram_iovec(skb, (int)offset, msg->msg_iov, (int)used)) {
				// After an earlier success the fault is not reported and the caller gets the
				// shorter count.
				if (!copied)
					copied = -EFAULT;
				break;
			}
		}
		*seq += used;
		copied += (int)used;
		len -= used;
		tcp_rcv_space_adjust(sk);
	skip_copy:
		// Once the mark is passed, the urgent state is dropped and the fast receive path may be
		// used again. The test is on copied_seq itself, so a peek does not clear it.
		if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
			tp->urg_data = 0;
			tcp_fast_path_check(sk);
		}
		// Part of the buffer is left, because len ran out or the urgent mark cut the copy short.
		// It stays queued.
		if (used + offset < skb->len)
			continue;
		if (tcp_hdr(skb)->fin)
			goto found_fin_ok;
		if (!(flags & MSG_PEEK))
			tcp_eat_skb(sk, skb);
		continue;
	}
	found_fin_ok:
		// Steps over the FIN's own sequence number. The stream ends here, so the loop is left
		// whatever is still wanted.
		++*seq;
		if (!(flags & MSG_PEEK))
			tcp_eat_skb(sk, skb);
		break;
	} while (len > 0);

	if (user_recv) {
		if (!skb_queue_empty(&tp->ucopy.prequeue)) {
			// Leftover prequeue segments still have to be processed. After an error, or with
			// nothing copied, the zero length keeps their data out of the user's buffer.
			tp->ucopy.len = copied > 0 ? (int)len : 0;
			tcp_prequeue_process(sk);
			chunk = (int)len - tp->ucopy.len;
			if (copied > 0 && chunk) {
				TCP_NET_ADD(sock_net(sk), TCPEXT_MIB_TCPDIRECTCOPYFROMPREQUEUE, chunk);
				len -= (size_t)chunk;
				copied += chunk;
			}
		}
		// The task must be taken out before the lock is released, or later segments would be
		// copied to a reader that has returned.
		tp->ucopy.task = nullptr;
		tp->ucopy.len = 0;
	}
	tcp_cleanup_rbuf(sk, copied);
	release_sock(sk);
	return copied;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(tcp_recvmsg);

// The state a close moves to from each state; TCP_ACTION_FIN: send a FIN.
#define TCP_ACTION_FIN (1 << 7)
// Indexed by the current state number. The low four bits give the next state and bit 7 asks for a
// FIN; a state that maps to itself has already sent one or is waiting for the peer.
static const unsigned char new_state[16] = {
	TCP_CLOSE,
	TCP_FIN_WAIT1 | TCP_ACTION_FIN, // ESTABLISHED
	TCP_CLOSE,                      // SYN_SENT
	TCP_FIN_WAIT1 | TCP_ACTION_FIN, // SYN_RECV
	TCP_FIN_WAIT1,                  // FIN_WAIT1
	TCP_FIN_WAIT2,                  // FIN_WAIT2
	TCP_CLOSE,                      // TIME_WAIT
	TCP_CLOSE,                      // CLOSE
	TCP_LAST_ACK | TCP_ACTION_FIN,  // CLOSE_WAIT
	TCP_LAST_ACK,                   // LAST_ACK
	TCP_CLOSE,                      // LISTEN
	TCP_CLOSING,                    // CLOSING
};

// The state changes before the caller sends the FIN. From ESTABLISHED the entry gives FIN_WAIT1
// and a nonzero result; from SYN_SENT it gives CLOSE and 0, so nothing is sent.
static int tcp_close_state(struct sock *sk)
{
	int next = (int)new_state[sk->sk_state];
	int ns = next & 0xf;
	tcp_set_state(sk, ns);
	return next & TCP_ACTION_FIN;
}

// Only the sending side has a message on the wire. Closing the receiving side alone needs nothing
// from TCP.
void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT)) {
		if (tcp_close_state(sk))
			tcp_send_fin(sk);
	}
}
EXPORT_SYMBOL(tcp_shutdown);

// Says whether an orphaned socket should be killed to save resources. The shift makes the test
// stricter for some callers: 3000 orphans with shift 1 are weighed as 6000.
bool tcp_too_many_orphans(struct sock *sk, int shift)
{
	int orphans = atomic_read(&tcp_orphan_count);
	// The counter may be read as negative for a moment, and shifting such a value would make no
	// sense.
	if (orphans < 0)
		orphans = 0;
	if ((orphans << shift) > sysctl_tcp_max_orphans)
		return true;
	return sk->sk_wmem_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2];
}
EXPORT_SYMBOL(tcp_too_many_orphans);

// Two phases: as owner under the socket lock it picks between reset, abort and FIN and may linger;
// then, with the socket orphaned, it settles under the spin lock how the remains go on without a
// user.
void tcp_close(struct sock *sk, long timeout)
{
	sk_buff *skb;
	int data_was_unread = 0;
	int state;

	lock_sock(sk);
	skb_queue_covered(&sk->sk_receive_queue, &sk->sk_lock);
	sk->sk_shutdown = SHUTDOWN_MASK;
	if (sk->sk_state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
		goto adjudge_to_death;
	}
	// Unread data is lost: the peer learns it from a reset, not a FIN.
	while ((skb = __skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		// The sequence span less the FIN is the payload, so a buffer with nothing but a FIN does
		// not count as unread data.
		u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq - tcp_hdr(skb)->fin;
		data_was_unread += (int)len;
		kfree_skb(skb);
	}
	sk_mem_reclaim(sk);
	// Already reset or never connected: there is no peer to tell.
	if (sk->sk_state == TCP_CLOSE)
		goto adjudge_to_death;
	if (data_was_unread) {
		tcp_set_state(sk, TCP_CLOSE);
		tcp_send_active_reset(sk, sk->sk_allocation);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONCLOSE);
	} else if (sock_flag(sk, SOCK_LINGER) && !sk->sk_lingertime) {
		// Zero linger: abort, counted with the aborts that drop data.
		sk->sk_prot->disconnect(sk, 0);
		TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONDATA);
	} else if (tcp_close_state(sk)) {
		tcp_send_fin(sk);
	}
	// Waits up to timeout for the peer to finish the close; with 0 there is no lingering.
	sk_stream_wait_close(sk, timeout);

adjudge_to_death:
	// Remembered because release_sock runs the backlog, which may close and destroy the socket
	// meanwhile.
	state = sk->sk_state;
	// This reference keeps the memory valid through the rest of the function, even if the socket
	// is destroyed on the way. sock_put at the end drops it.
	sock_hold(sk);
	sock_orphan(sk);
	release_sock(sk);

	// With the user gone, softirq processing competes for the socket, so bottom halves are kept
	// off and the spin lock is taken.
	local_bh_disable();
	bh_lock_sock(sk);
	TCP_WARN_ON(sock_owned_by_user(sk));
	atomic_inc(&tcp_orphan_count);
	// The state became CLOSE in between, so the teardown was done elsewhere and must not run
	// twice.
	if (state != TCP_CLOSE && sk->sk_state == TCP_CLOSE)
		goto out;
	if (sk->sk_state == TCP_FIN_WAIT2) {
		tcp_sock *tp = tcp_sk(sk);
		// A negative linger2 means that the user wants no wait for the peer's FIN.
		if (tp->linger2 < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONLINGER);
		} else {
			const int tmo = tcp_fin_time(sk);
			// Waiting longer than a TIME_WAIT lasts keeps the full socket for the excess, timed by
			// the keepalive timer. With a TCP_TIMEWAIT_LEN of 60 s, 90 s sets 30 s. A shorter wait
			// moves to the smaller time-wait socket at once.
			if (tmo > TCP_TIMEWAIT_LEN) {
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TIMEWAIT_LEN));
			} else {
				tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (sk->sk_state != TCP_CLOSE) {
		sk_mem_reclaim(sk);
		if (tcp_too_many_orphans(sk, 0)) {
			if (net_ratelimit())
				printk(KERN_INFO "TCP: too many of orphaned sockets\n");
			tcp_set_state(sk, TCP_CLOSE);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			TCP_NET_INC(sock_net(sk), TCPEXT_MIB_TCPABORTONMEMORY);
		}
	}
	// Sockets in other states stay as orphans and are destroyed later, when tcp_done finds
	// SOCK_DEAD set.
	if (sk->sk_state == TCP_CLOSE)
		inet_csk_destroy_sock(sk);
out:
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_close);

static bool tcp_need_reset(int state)
{
	// The states in which the peer still believes in the connection, so silence would leave it
	// hanging.
	return (1 << state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 | TCPF_SYN_RECV);
}

// Cuts the connection and brings the socket back to a state from which it can connect again.
// Timers, queues, congestion state and negotiated options are all reset, since the next connection
// must inherit none of them.
int tcp_disconnect(struct sock *sk, int flags)
{
	inet_sock *inet = inet_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	int err = 0;
	const int old_state = sk->sk_state;

	if (old_state != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);
	if (old_state == TCP_LISTEN) {
		// The last part of the condition covers a FIN that has been queued but not sent: the state
		// already says CLOSING or LAST_ACK, yet the peer has not seen the end.
		inet_csk_listen_stop(sk);
	} else if (tcp_need_reset(old_state) || (tp->snd_nxt != tp->write_seq && (1 << old_state) & (TCPF_CLOSING | TCPF_LAST_ACK))) {
		// A listener closing disconnects its unaccepted children with
		// bottom halves off and the child's spin lock held.
		tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
		sk->sk_err = ECONNRESET;
	} else if (old_state == TCP_SYN_SENT) {
		sk->sk_err = ECONNRESET;
	}
	inet_csk_clear_xmit_timers(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	sk_buff *skb;
	while ((skb = skb_dequeue(&sk->sk_write_queue)) != nullptr) {
		// The charge is taken back buffer by buffer, so the send buffer counts as empty for the
		// next connection.
		sk_wmem_queued_add(sk, -((int)skb->truesize));
		kfree_skb(skb);
	}
	sk->sk_send_head = nullptr;
	skb_queue_purge(&tp->out_of_order_queue);
	inet->dport = 0;
	// An address the user bound is kept; one picked by routing is cleared, as the next destination
	// may need another.
	if (!(sk_userlocks_hint(sk) & SOCK_BINDADDR_LOCK))
		inet->rcv_saddr = inet->saddr = 0;
	sk->sk_shutdown = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->srtt = 0;
	// Starts the next connection beyond anything the old peer could accept in its window, so that
	// its segments are not mixed up with old ones. Zero is skipped.
	if ((tp->write_seq += tp->max_window + 2) == 0)
		tp->write_seq = 1;
	icsk->icsk_backoff = 0;
	tp->snd_cwnd = 2;
	icsk->icsk_probes_out = 0;
	tp->packets_out = 0;
	tp->snd_ssthresh = 0x7fffffff;
	tp->snd_cwnd_cnt = 0;
	tp->bytes_acked = 0;
	tcp_set_ca_state(sk, TCP_CA_Open);
	tcp_clear_retrans(tp);
	inet_csk_delack_init(sk);
	__builtin_memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
	// The cached route belongs to the old destination.
	__sk_dst_reset(sk);
	TCP_WARN_ON(inet->num && !icsk->icsk_bind_hash);
	sk->sk_error_report(sk);
	return err;
}
EXPORT_SYMBOL(tcp_disconnect);

// Smallest number of transmissions whose doubling timeouts cover the given seconds. With timeout
// 3, 10 seconds need 3 + 6 + 12 = 21, so the result is 3. Each interval is capped at rto_max and
// the result at 255, to fit its type.
static u8 secs_to_retrans(int seconds, int timeout, int rto_max)
{
	u8 res = 0;
	if (seconds > 0) {
		int period = timeout;
		res = 1;
		while (seconds > period && res < 255) {
			res++;
			timeout <<= 1;
			if (timeout > rto_max)
				timeout = rto_max;
			period += timeout;
		}
	}
	return res;
}

// Inverse of secs_to_retrans, but it returns the whole period covered: 3 with timeout 3 gives 21,
// so a setting of 10 seconds reads back as 21.
static int retrans_to_secs(u8 retrans, int timeout, int rto_max)
{
	int period = 0;
	if (retrans > 0) {
		period = timeout;
		while (--retrans) {
			timeout <<= 1;
			if (timeout > rto_max)
				timeout = rto_max;
			period += timeout;
		}
	}
	return period;
}

static int do_tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	int val;
	int err = 0;

	// Handled apart from the others because its value is a string. At most TCP_CA_NAME_MAX - 1
	// bytes are read, which leaves room for the terminator written below.
	if (optname == TCP_CONGESTION) {
		char name[TCP_CA_NAME_MAX];
		if (optlen < 1)
			return -EINVAL;
		long n = strncpy_from_user(name, optval, (long)(optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1));
		if (n < 0)
			return -EFAULT;
		name[n] = 0;
		lock_sock(sk);
		err = tcp_set_congestion_control(sk, name);
		release_sock(sk);
		return err;
	}
	if (optlen < sizeof(int))
		return -EINVAL;
	// User memory is read before the lock is taken, as the access may sleep.
	if (get_user(val, (int *)optval))
		return -EFAULT;

	lock_sock(sk);
	switch (optname) {
	case TCP_MAXSEG:
		if (val < (int)TCP_MIN_MSS || val > (int)MAX_TCP_WINDOW) {
			err = -EINVAL;
			break;
		}
		tp->rx_opt.user_mss = (u16)val;
		break;
	case TCP_NODELAY:
		if (val) {
			// The push bit makes data already held back go out now, even on a corked socket; it is
			// cleared with the next new buffer.
			tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			tcp_push_pending_frames(sk);
		} else {
			tp->nonagle &= ~TCP_NAGLE_OFF;
		}
		break;
	case TCP_CORK:
		if (val) {
			tp->nonagle |= TCP_NAGLE_CORK;
		} else {
			tp->nonagle &= ~TCP_NAGLE_CORK;
			// Removing the cork from a socket with Nagle off releases the last partial segment at
			// once.
			if (tp->nonagle & TCP_NAGLE_OFF)
				tp->nonagle |= TCP_NAGLE_PUSH;
			tcp_push_pending_frames(sk);
		}
		break;
	case TCP_KEEPIDLE:
		if (val < 1 || val > MAX_TCP_KEEPIDLE) {
			err = -EINVAL;
			break;
		}
		tp->keepalive_time = (unsigned)val * HZ;
		// A running keepalive timer is set again for what is left: 60 s idle with 45 s passed
		// gives 15 s, and a time already over fires at once.
		if (sock_flag(sk, SOCK_KEEPOPEN) && !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
			u32 elapsed = tcp_time_stamp - tp->rcv_tstamp;
			inet_csk_reset_keepalive_timer(sk, tp->keepalive_time > elapsed ? tp->keepalive_time - elapsed : 0);
		}
		break;
	case TCP_KEEPINTVL:
		if (val < 1 || val > MAX_TCP_KEEPINTVL)
			err = -EINVAL;
		else
			tp->keepalive_intvl = (unsigned)val * HZ;
		break;
	case TCP_KEEPCNT:
		if (val < 1 || val > MAX_TCP_KEEPCNT)
			err = -EINVAL;
		else
			tp->keepalive_probes = (u8)val;
		break;
	case TCP_SYNCNT:
		if (val < 1 || val > MAX_TCP_SYNCNT)
			err = -EINVAL;
		else
			icsk->icsk_syn_retries = (u8)val;
		break;
	case TCP_LINGER2:
		// Three cases: negative turns the FIN_WAIT2 wait off, a value above the system's timeout
		// falls back to it (stored as 0), and the rest is kept in jiffies.
		if (val < 0)
			tp->linger2 = -1;
		else if (val > sysctl_tcp_fin_timeout / HZ)
			tp->linger2 = 0;
		else
			tp->linger2 = val * HZ;
		break;
	case TCP_DEFER_ACCEPT:
		// The user gives seconds but the queue counts SYN-ACK retransmissions, so the value is
		// rounded up to whole retries.
		icsk->icsk_accept_queue.rskq_defer_accept =
			val < 0 ? 0 : secs_to_retrans(val, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
		tp->defer_accept = icsk->icsk_accept_queue.rskq_defer_accept;
		break;
	case TCP_WINDOW_CLAMP:
		// Removing the clamp is allowed only on a closed socket. Other values are raised to at
		// least half the minimum receive buffer.
		if (!val) {
			if (sk->sk_state != TCP_CLOSE) {
				err = -EINVAL;
				break;
			}
			tp->window_clamp = 0;
		} else {
			tp->window_clamp = val < SOCK_MIN_RCVBUF / 2 ? SOCK_MIN_RCVBUF / 2 : (u32)val;
		}
		break;
	case TCP_QUICKACK:
		if (!val) {
			icsk->icsk_ack.pingpong = 1;
		} else {
			icsk->icsk_ack.pingpong = 0;
			if ((1 << sk->sk_state) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT) && inet_csk_ack_scheduled(sk)) {
				// Makes the pending ACK look pushed, and the pretended read of one byte lets
				// tcp_cleanup_rbuf send it.
				icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
				tcp_cleanup_rbuf(sk, 1);
				// An odd value stays in quick mode; an even one such as 2 sends this ACK and then
				// returns to delayed ones.
				if (!(val & 1))
					icsk->icsk_ack.pingpong = 1;
			}
		}
		break;
	default:
		err = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return err;
}

// Options of other levels belong to the address family below and are passed on.
int tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_setsockopt);

void tcp_get_info(struct sock *sk, tcp_info *info)
{
	const tcp_sock *tp = tcp_sk(sk);
	const inet_connection_sock *icsk = inet_csk(sk);
	const u32 now = tcp_time_stamp;
	// Cleared in full, padding included, because the structure is copied to user space and not
	// every field is set below.
	__builtin_memset(info, 0, sizeof(*info));
	info->tcpi_state = sk->sk_state;
	info->tcpi_ca_state = icsk->icsk_ca_state;
	info->tcpi_retransmits = icsk->icsk_retransmits;
	info->tcpi_probes = icsk->icsk_probes_out;
	info->tcpi_backoff = icsk->icsk_backoff;
	if (tp->rx_opt.tstamp_ok)
		info->tcpi_options |= TCPI_OPT_TIMESTAMPS;
	if (tcp_is_sack(tp))
		info->tcpi_options |= TCPI_OPT_SACK;
	if (tp->rx_opt.wscale_ok) {
		info->tcpi_options |= TCPI_OPT_WSCALE;
		info->tcpi_snd_wscale = tp->rx_opt.snd_wscale;
		info->tcpi_rcv_wscale = tp->rx_opt.rcv_wscale;
	}
	if (tp->ecn_flags & TCP_ECN_OK)
		info->tcpi_options |= TCPI_OPT_ECN;
	// The factor 1000 gives microseconds where one jiffy is a millisecond.
	info->tcpi_rto = icsk->icsk_rto * 1000;
	info->tcpi_ato = icsk->icsk_ack.ato * 1000;
	info->tcpi_snd_mss = tp->mss_cache;
	info->tcpi_rcv_mss = icsk->icsk_ack.rcv_mss;
	if (sk->sk_state == TCP_LISTEN) {
		// A listener has no segments in flight, so these two fields carry the length and the limit
		// of its accept queue.
		info->tcpi_unacked = sk_ack_backlog_hint(sk);
		info->tcpi_sacked = sk_max_ack_backlog_hint(sk);
	} else {
		info->tcpi_unacked = tp->packets_out;
		info->tcpi_sacked = tp->sacked_out;
	}
	info->tcpi_lost = tp->lost_out;
	info->tcpi_retrans = tp->retrans_out;
	info->tcpi_fackets = tp->fackets_out;
	// These three are milliseconds, unlike the microseconds around them.
	info->tcpi_last_data_sent = jiffies_to_msecs(now - tp->lsndtime);
	info->tcpi_last_data_recv = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
	info->tcpi_last_ack_recv = jiffies_to_msecs(now - tp->rcv_tstamp);
	info->tcpi_pmtu = icsk->icsk_pmtu_cookie;
	info->tcpi_rcv_ssthresh = tp->rcv_ssthresh;
	// srtt is stored as eight times the average and mdev as four times, hence the shifts. An srtt
	// of 800 is 100 ticks, reported as 100000.
	info->tcpi_rtt = (tp->srtt >> 3) * 1000;
	info->tcpi_rttvar = (tp->mdev >> 2) * 1000;
	info->tcpi_snd_ssthresh = tp->snd_ssthresh;
	info->tcpi_snd_cwnd = tp->snd_cwnd;
	info->tcpi_advmss = tp->advmss;
	info->tcpi_reordering = tp->reordering;
	info->tcpi_rcv_rtt = (tp->rcv_rtt_est.rtt >> 3) * 1000;
	info->tcpi_rcv_space = (u32)tp->rcvq_space.space;
	info->tcpi_total_retrans = tp->total_retrans;
}
EXPORT_SYMBOL(tcp_get_info);

int do_tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	inet_connection_sock *icsk = inet_csk(sk);
	tcp_sock *tp = tcp_sk(sk);
	int val, len;
	if (get_user(len, optlen))
		return -EFAULT;
	// Rejects names outside the known span early; gaps within it reach the default case below.
	if (optname < TCP_NODELAY || optname > TCP_CONGESTION)
		return -ENOPROTOOPT;
	if (optname == TCP_INFO) {
		tcp_info info;
		if (len < 0)
			return -EINVAL;
		tcp_get_info(sk, &info);
		// A caller with a shorter structure gets the leading part, and the length written back
		// says how much.
		len = len < (int)sizeof(info) ? len : (int)sizeof(info);
		if (put_user(len, optlen) || copy_to_user(optval, &info, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	if (optname == TCP_CONGESTION) {
		if (len < 0)
			return -EINVAL;
		len = len < TCP_CA_NAME_MAX ? len : TCP_CA_NAME_MAX;
		if (put_user(len, optlen) || copy_to_user(optval, icsk->icsk_ca_ops->name, (unsigned long)len))
			return -EFAULT;
		return 0;
	}
	if (len < 0)
		return -EINVAL;
	len = len < (int)sizeof(int) ? len : (int)sizeof(int);
	switch (optname) {
	case TCP_MAXSEG:
		val = (int)tp->mss_cache;
		// Before a connection there may be no segment size yet, so the one the user asked for is
		// shown.
		if (!val && ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN)))
			val = tp->rx_opt.user_mss;
		break;
	case TCP_NODELAY:
		val = !!(tp->nonagle & TCP_NAGLE_OFF);
		break;
	case TCP_CORK:
		val = !!(tp->nonagle & TCP_NAGLE_CORK);
		break;
	case TCP_KEEPIDLE:
		val = keepalive_time_when(tp) / HZ;
		break;
	case TCP_KEEPINTVL:
		val = keepalive_intvl_when(tp) / HZ;
		break;
	case TCP_KEEPCNT:
		val = keepalive_probes(tp);
		break;
	case TCP_SYNCNT:
		val = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_syn_retries;
		break;
	case TCP_LINGER2:
		val = tp->linger2;
		// 0 stands for the system's timeout and is shown as that value; a negative setting is
		// returned as it is.
		if (val >= 0)
			val = (val ? val : sysctl_tcp_fin_timeout) / HZ;
		break;
	case TCP_DEFER_ACCEPT:
		val = retrans_to_secs(icsk->icsk_accept_queue.rskq_defer_accept, TCP_TIMEOUT_INIT / HZ, TCP_RTO_MAX / HZ);
		break;
	case TCP_WINDOW_CLAMP:
		val = (int)tp->window_clamp;
		break;
	case TCP_QUICKACK:
		val = !icsk->icsk_ack.pingpong;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (put_user(len, optlen) || copy_to_user(optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

// TCP's own options have one layout for 32-bit and 64-bit callers; the
// levels below may not.
int compat_tcp_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen)
{
	// Only the levels below may need a conversion, so SOL_TCP goes to the same code as the native
	// call.
	if (level != SOL_TCP)
		return inet_csk_compat_setsockopt(sk, level, optname, optval, optlen);
	return do_tcp_setsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_tcp_setsockopt);

int compat_tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_TCP)
		return inet_csk_compat_getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(compat_tcp_getsockopt);

int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, optval, optlen);
}
EXPORT_SYMBOL(tcp_getsockopt);

static int tcp_v4_get_port(struct sock *sk, unsigned short snum) { return inet_csk_get_port(sk, snum); }

static void tcp_v4_hash(struct sock *sk) { inet_hash(sk); }

void tcp_twsk_register(proto *prot);

// The table through which the generic socket code reaches TCP. twsk_slab is null here and filled
// by tcp_init, and the memory fields point at the shared counters and limits that all TCP sockets
// are charged against.
proto tcp_prot = {
	.name = "TCP",
	.owner = nullptr,
	.obj_size = sizeof(tcp_sock),
	.slab = nullptr,
	.inuse_idx = 0,
	.node = {},
	.close = tcp_close,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_init_sock,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.compat_setsockopt = compat_tcp_setsockopt,
	.compat_getsockopt = compat_tcp_getsockopt,
	.sendmsg = tcp_sendmsg,
	.recvmsg = tcp_recvmsg,
	.sendpage = nullptr,
	.bind = nullptr,
	.backlog_rcv = tcp_v4_do_rcv,
	.hash = tcp_v4_hash,
	.unhash = inet_unhash,
	.get_port = tcp_v4_get_port,
	.memory_allocated = &tcp_memory_allocated,
	.h_hashinfo = &tcp_hashinfo,
	.rsk_prot = &tcp_request_sock_ops,
	.twsk_slab = nullptr,
	.twsk_obj_size = sizeof(tcp_timewait_sock),
	.twsk_unique = nullptr,
	.twsk_destructor = nullptr,
	.orphan_count = &tcp_orphan_count,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.memory_pressure = &tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = sysctl_tcp_wmem,
	.sysctl_rmem = sysctl_tcp_rmem,
	.sockets_allocated = &tcp_sockets_allocated,
	.max_header = MAX_TCP_HEADER,
};
EXPORT_SYMBOL(tcp_prot);

static const net_protocol tcp_protocol = {
	.handler = tcp_v4_rcv,
	.err_handler = tcp_v4_err,
	.gso_send_check = tcp_v4_gso_send_check,
	.gso_segment = tcp_tso_segment,
	.gro_receive = tcp4_gro_receive,
	.gro_complete = tcp4_gro_complete,
	.no_policy = 1,
	.netns_ok = 1,
};

// Ties SOCK_STREAM with IPPROTO_TCP to tcp_prot. The permanent flag keeps another registration
// from replacing it, and capability -1 lets any user open such a socket.
static inet_protosw tcp_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_TCP,
	.prot = &tcp_prot,
	.ops = &inet_stream_ops,
	.capability = -1,
	.no_check = 0,
	.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

#define TCP_INT(num, nm, var) \
	{num, nm, &(var), sizeof(int), 0644, nullptr, nullptr, proc_dointvec, sysctl_intvec, nullptr, nullptr}
#define TCP_JIFFIES(num, nm, var) \
	{num, nm, &(var), sizeof(int), 0644, nullptr, nullptr, proc_dointvec_jiffies, sysctl_jiffies, nullptr, nullptr}
// sizeof(var) covers the whole array, so all three numbers are read and written in one file.
#define TCP_VEC(num, nm, var) \
	{num, nm, &(var), sizeof(var), 0644, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr}

// The retry count feeds an 8-bit compare against the socket's retransmits.
static int tcp_retr1_max = 255;

// The empty entry at the end is the terminator and has to stay last.
static sysctl_table tcp_sysctl_table[] = {
	TCP_INT(33, "tcp_timestamps", sysctl_tcp_timestamps),
	TCP_INT(34, "tcp_window_scaling", sysctl_tcp_window_scaling),
	TCP_INT(35, "tcp_sack", sysctl_tcp_sack),
	TCP_INT(36, "tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
	TCP_INT(40, "tcp_syn_retries", sysctl_tcp_syn_retries),
	TCP_INT(76, "tcp_synack_retries", sysctl_tcp_synack_retries),
	TCP_INT(77, "tcp_max_orphans", sysctl_tcp_max_orphans),
	TCP_INT(78, "tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets),
	TCP_JIFFIES(45, "tcp_keepalive_time", sysctl_tcp_keepalive_time),
	TCP_INT(46, "tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
	TCP_JIFFIES(68, "tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl),
	{47, "tcp_retries1", &sysctl_tcp_retries1, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec,
	 nullptr, &tcp_retr1_max},
	TCP_INT(48, "tcp_retries2", sysctl_tcp_retries2),
	TCP_JIFFIES(49, "tcp_fin_timeout", sysctl_tcp_fin_timeout),
	TCP_INT(51, "tcp_syncookies", sysctl_tcp_syncookies),
	TCP_INT(66, "tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle),
	TCP_INT(75, "tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
	TCP_INT(52, "tcp_stdurg", sysctl_tcp_stdurg),
	TCP_INT(53, "tcp_rfc1337", sysctl_tcp_rfc1337),
	TCP_INT(74, "tcp_orphan_retries", sysctl_tcp_orphan_retries),
	TCP_INT(79, "tcp_fack", sysctl_tcp_fack),
	TCP_INT(80, "tcp_reordering", sysctl_tcp_reordering),
	TCP_INT(81, "tcp_ecn", sysctl_tcp_ecn),
	TCP_INT(82, "tcp_dsack", sysctl_tcp_dsack),
	TCP_VEC(83, "tcp_mem", sysctl_tcp_mem),
	TCP_VEC(84, "tcp_wmem", sysctl_tcp_wmem),
	TCP_VEC(85, "tcp_rmem", sysctl_tcp_rmem),
	TCP_INT(86, "tcp_app_win", sysctl_tcp_app_win),
	TCP_INT(87, "tcp_adv_win_scale", sysctl_tcp_adv_win_scale),
	TCP_INT(91, "tcp_tw_reuse", sysctl_tcp_tw_reuse),
	TCP_INT(92, "tcp_frto", sysctl_tcp_frto),
	TCP_INT(125, "tcp_frto_response", sysctl_tcp_frto_response),
	TCP_INT(93, "tcp_low_latency", sysctl_tcp_low_latency),
	TCP_INT(97, "tcp_no_metrics_save", sysctl_tcp_nometrics_save),
	TCP_INT(106, "tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
	TCP_INT(107, "tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
	TCP_INT(111, "tcp_abc", sysctl_tcp_abc),
	TCP_INT(113, "tcp_mtu_probing", sysctl_tcp_mtu_probing),
	TCP_INT(114, "tcp_base_mss", sysctl_tcp_base_mss),
	TCP_INT(115, "tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
	TCP_INT(116, "tcp_dma_copybreak", sysctl_tcp_dma_copybreak),
	TCP_INT(117, "tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
	TCP_INT(124, "tcp_max_ssthresh", sysctl_tcp_max_ssthresh),
	{},
};

static const sysctl_path tcp_ctl_path[] = {{"net", 3}, {"ipv4", 5}, {}};

// "thash_entries=": the established table's size instead of one from
// the memory size.
static unsigned long thash_entries;
// Returns 1 when the option was taken and 0 when it was empty. Base 0 accepts decimal, octal and
// hexadecimal numbers.
extern "C" int __init set_thash_entries(char *str)
{
	if (!str || !*str)
		return 0;
	thash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("thash_entries=", set_thash_entries);

// More processors get more locks, to spread contention. Each result is a power of two, which
// tcp_init needs because it uses the count less one as a mask.
static u32 tcp_ehash_lock_count(void)
{
	const unsigned cpus = nr_cpu_ids;
	if (cpus < 4)
		return 256;
	if (cpus < 8)
		return 512;
	if (cpus < 16)
		return 1024;
	if (cpus < 32)
		return 2048;
	return 4096;
}

void tcp_init(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so none of these results is tested.
	tcp_prot.twsk_slab = kmem_cache_create("tw_sock_TCP", sizeof(tcp_timewait_sock), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					       nullptr);
	tcp_twsk_register(&tcp_prot);
	tcp_request_sock_ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0,
						      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	tcp_hashinfo.bind_bucket_cachep =
		kmem_cache_create("tcp_bind_bucket", sizeof(bound_port), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);

	// One established bucket per 8 KiB of memory on machines of 512 MiB
	// and more, per 32 KiB below; the bind table as large, at most 64 Ki.
	const int scale = totalram_pages >= 128 * 1024 ? 13 : 15;
	unsigned int shift = 0, mask = 0;
	// An explicit thash_entries is used without the cap of 512 Ki buckets that applies to the
	// automatic size.
	tcp_hashinfo.ehash = (established_bucket *)alloc_large_system_hash(
		"TCP established", sizeof(established_bucket), thash_entries, scale, 0, &shift, &mask,
		thash_entries ? 0 : 512 * 1024);
	if (!tcp_hashinfo.ehash)
		panic("TCP: failed to alloc the established hash table\n");
	tcp_hashinfo.ehash_mask = mask;
	memset(tcp_hashinfo.ehash, 0, (mask + 1) * sizeof(established_bucket));
	const u32 ehash_n = mask + 1;

	const u32 locks_n = tcp_ehash_lock_count();
	tcp_hashinfo.ehash_locks = (spinlock_t *)kmalloc(locks_n * sizeof(spinlock_t), GFP_KERNEL);
	if (!tcp_hashinfo.ehash_locks)
		panic("TCP: failed to alloc ehash_locks");
	// Each lock covers many buckets, chosen by masking the hash.
	tcp_hashinfo.ehash_locks_mask = locks_n - 1;
	for (u32 i = 0; i < locks_n; i++)
		spin_lock_init(&tcp_hashinfo.ehash_locks[i]);

	shift = mask = 0;
	// Asks for as many buckets as the established table really got, which may differ from the
	// number requested for it.
	tcp_hashinfo.bhash = (port_bucket_head *)alloc_large_system_hash(
		"TCP bind", sizeof(port_bucket_head), ehash_n, scale, 0, &shift, &mask, 64 * 1024);
	if (!tcp_hashinfo.bhash)
		panic("TCP: failed to alloc the bind hash table\n");
	const u32 bhash_n = mask + 1;
	tcp_hashinfo.bhash_size = bhash_n;
	for (u32 i = 0; i < bhash_n; i++)
		port_bucket_init_unseen(&tcp_hashinfo.bhash[i]);

	// Limits follow the table size: with 131072 buckets there may be 65536 time-wait sockets and
	// as many orphans, and the SYN backlog is 512. The backlog never falls below 128.
	tcp_death_row.sysctl_max_tw_buckets = (int)(ehash_n / 2);
	sysctl_tcp_max_orphans = (int)(ehash_n / 2);
	sysctl_max_syn_backlog = ehash_n / 256 > 128 ? (int)(ehash_n / 256) : 128;

	spin_lock_init(&tcp_death_row.death_lock);
	setup_timer(&tcp_death_row.tw_timer, inet_twdr_hangman, (unsigned long)&tcp_death_row);
	setup_timer(&tcp_death_row.twcal_timer, inet_twdr_twcal_tick, (unsigned long)&tcp_death_row);
	INIT_WORK(&tcp_death_row.twkill_work, inet_twdr_twkill_work);

	// Memory limits in pages, growing with the square of the memory size
	// up to 256 MiB and linearly beyond.
	const unsigned long pages = totalram_pages;
	// For 1 GiB in 4 KiB pages: 262144 pages give 256 * 1024 / 2 = 131072 pages, half the memory.
	// For 128 MiB it is 128 * 128 / 2 = 8192, a quarter.
	unsigned long long limit =
		(unsigned long long)((pages < 65536 ? pages : 65536) / 256) * (pages / 256) / 2;
	if (limit < 128)
		limit = 128;
	// The third limit below is one and a half times this value, and at this cap it comes to
	// 2147483646, which just fits an int.
	if (limit > 1431655764ULL)
		limit = 1431655764ULL;
	// A limit of 131072 gives 98304, 131072 and 196608 pages.
	sysctl_tcp_mem[0] = (int)(limit / 4 * 3);
	sysctl_tcp_mem[1] = (int)limit;
	sysctl_tcp_mem[2] = sysctl_tcp_mem[0] * 2;
	// The largest buffer of one socket: 32 bytes per page of the limit, which is 1/128 of it with
	// 4 KiB pages, and at most 4 MiB. A limit of 8192 gives 256 KiB.
	unsigned long long max_share = limit * 32;
	if (max_share > 4 * 1024 * 1024)
		max_share = 4 * 1024 * 1024;
	sysctl_tcp_wmem[0] = 4096;
	sysctl_tcp_wmem[1] = 16384;
	// On small machines the share can fall below the default size, so floors keep each maximum at
	// or above its default.
	sysctl_tcp_wmem[2] = max_share > 65536 ? (int)max_share : 65536;
	sysctl_tcp_rmem[0] = 4096;
	sysctl_tcp_rmem[1] = 87380;
	sysctl_tcp_rmem[2] = max_share > 87380 ? (int)max_share : 87380;
	printk(KERN_INFO "TCP: Hash tables configured (established %u bind %u)\n", ehash_n, bhash_n);
}

// Called by the inet family's start-up.
int tcp_v4_register(void)
{
	// Comes first, and only its failure is returned to the caller.
	int rc = proto_register(&tcp_prot, 1);
	if (rc)
		return rc;
	// The caches and hash tables must exist before the handler is added below, since segments can
	// arrive from then on.
	tcp_init();
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		printk(KERN_CRIT "inet_init: Cannot add TCP protocol\n");
	inet_register_protosw(&tcp_protosw);
	tcp_v4_init();
	if (tcp4_proc_init())
		printk(KERN_CRIT "tcp: cannot create the proc files\n");
	(void)register_net_sysctl_rotable(tcp_ctl_path, tcp_sysctl_table);
	return 0;
}
