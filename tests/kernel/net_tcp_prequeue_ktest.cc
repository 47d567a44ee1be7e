// Segments for a reader asleep in recvmsg wait on its prequeue: the first
// one wakes it for reading and arms the delayed ACK at three quarters of
// the minimum RTO; a prequeue grown past the receive buffer is processed
// on the spot, each segment counted as dropped from it.
#include "net/tcp.h"
#include "net/sock.h"
#include "vorix/gfp.h"
#include "vorix/jiffies.h"
#include "vorix/ktest.h"
#include "vorix/poll_abi.h"
#include "vorix/printk.h"
#include "vorix/sched.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"
#include "vorix/timer.h"
#include "vorix/wait.h"

namespace {

alignas(64) unsigned char prequeue_sock_mem[sizeof(tcp_sock)];
unsigned long woken_keys;
int wakeups, backlog_calls;

int note_wakeup(wait_queue_t *, unsigned, int, void *key)
{
	wakeups++;
	woken_keys |= (unsigned long)key;
	return 0;
}

int count_backlog(struct sock *, sk_buff *skb)
{
	backlog_calls++;
	kfree_skb(skb);
	return 0;
}

} // namespace

KTEST(net_tcp_prequeue_wakes_then_flushes)
{
	memset(prequeue_sock_mem, 0, sizeof(prequeue_sock_mem));
	struct sock *sk = (struct sock *)prequeue_sock_mem;
	tcp_sock *tp = tcp_sk(sk);
	inet_connection_sock *icsk = inet_csk(sk);
	static proto prot;
	prot.backlog_rcv = count_backlog;
	sk->sk_prot = &prot;
	spin_lock_init(&sk->sk_lock.slock);
	atomic_set(&sk->sk_refcnt, 10);
	tcp_init_xmit_timers(sk);
	skb_queue_head_init(&tp->ucopy.prequeue);
	static wait_queue_head_t sleepers;
	init_waitqueue_head(&sleepers);
	sk->sk_sleep = &sleepers;
	wait_queue_t w;
	init_waitqueue_func_entry(&w, note_wakeup);
	add_wait_queue(&sleepers, &w);
	sk->sk_state = TCP_ESTABLISHED;
	sk->sk_rcvbuf = 8192;
	woken_keys = 0;
	wakeups = backlog_calls = 0;

	// No reader waits: the segment is for processing at once.
	sk_buff *skb = alloc_skb(1000, GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	KEXPECT(tcp_prequeue(sk, skb) == 0);
	kfree_skb(skb);

	tp->ucopy.task = current;
	const long dropped0 = (long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TCPPREQUEUEDROPPED]);
	int queued = 0;
	unsigned long armed_for = 0, ticked = 0;
	while (tp->ucopy.memory <= sk->sk_rcvbuf && queued < 64) {
		skb = alloc_skb(1000, GFP_KERNEL);
		if (!skb)
			break;
		const unsigned long now = jiffies;
		bh_lock_sock(sk);
		KEXPECT(tcp_prequeue(sk, skb) == 1);
		bh_unlock_sock(sk);
		queued++;
		if (queued == 1) {
			armed_for = icsk->icsk_ack.timeout - now;
			ticked = jiffies - now;
			KEXPECT(wakeups == 1);
			KEXPECT(woken_keys == (POLLIN | POLLRDNORM | POLLRDBAND));
			KEXPECT(icsk->icsk_ack.pending & ICSK_ACK_TIMER);
			KEXPECT(timer_pending(&icsk->icsk_delack_timer));
		}
		if (skb_queue_empty(&tp->ucopy.prequeue))
			break;
	}
	// 3/4 of the 200 ms minimum RTO from when it was armed, which the
	// jiffies that passed around the call (many on a busy host) leave open.
	if (armed_for < 149 || armed_for > 150 + ticked)
		printk(KERN_ERR "ktest: delayed ACK armed for %lu jiffies, %lu ticked\n", armed_for, ticked);
	KEXPECT(armed_for >= 149 && armed_for <= 150 + ticked);
	// Only the first segment on an empty prequeue wakes the reader.
	KEXPECT(wakeups == 1);
	KEXPECT(queued > 1);
	KEXPECT(skb_queue_empty(&tp->ucopy.prequeue));
	KEXPECT(tp->ucopy.memory == 0);
	KEXPECT(backlog_calls == queued);
	KEXPECT((long)atomic64_read(&tcp_ext_mib[TCPEXT_MIB_TCPPREQUEUEDROPPED]) == dropped0 + queued);

	tp->ucopy.task = nullptr;
	remove_wait_queue(&sleepers, &w);
	icsk->icsk_ack.pending = 0;
	if (del_timer_sync(&icsk->icsk_delack_timer))
		atomic_dec(&sk->sk_refcnt);
}
