// The datagram receive core on a sock's own queue: what an empty queue, a
// pending error, peeks, a kill after another reader, a shut-down receive
// side and an unconnected stream give.
#include "ktest_net.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/net.h"
#include "vorix/poll.h"
#include "vorix/socket.h"

namespace {

sk_buff *dr_queue(struct sock *sk)
{
	sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	if (skb) {
		skb_put(skb, 8);
		skb_queue_tail(&sk->sk_receive_queue, skb);
	}
	return skb;
}

void dr_datagram_cases(ktest_state *__t, socket *s)
{
	struct sock *sk = s->sk;
	int peeked = -1, err = 1;

	KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &err) == nullptr && err == -EAGAIN);
	// A pending error comes first, once, even with a datagram queued.
	sk_buff *a = dr_queue(sk);
	KEXPECT(a != nullptr);
	if (!a)
		return;
	sk->sk_err = ECONNREFUSED;
	KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &err) == nullptr && err == -ECONNREFUSED);
	KEXPECT(sk->sk_err == 0);

	// Two peeks give the same datagram, the second marked peeked; a read
	// then takes it off the queue.
	KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT | MSG_PEEK, &peeked, &err) == a && peeked == 0);
	KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT | MSG_PEEK, &peeked, &err) == a && peeked == 1);
	KEXPECT(atomic_read(&a->users) == 3);
	kfree_skb(a);
	kfree_skb(a);
	KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &err) == a && peeked == 1);
	KEXPECT(skb_queue_empty(&sk->sk_receive_queue) && atomic_read(&a->users) == 1);
	kfree_skb(a);

	// A peeker's kill after another reader took the datagram: -ENOENT,
	// and only the peeker's reference goes.
	a = dr_queue(sk);
	if (a) {
		KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT | MSG_PEEK, &peeked, &err) == a);
		KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT, &peeked, &err) == a);
		KEXPECT(skb_kill_datagram(sk, a, MSG_PEEK) == -ENOENT);
		KEXPECT(atomic_read(&a->users) == 1);
		kfree_skb(a);
	}
	// Still at the head: the kill unlinks it and drops both references.
	a = dr_queue(sk);
	sk_buff *b = dr_queue(sk);
	if (a && b) {
		KEXPECT(__skb_recv_datagram(sk, MSG_DONTWAIT | MSG_PEEK, &peeked, &err) == a);
		KEXPECT(skb_kill_datagram(sk, a, MSG_PEEK) == 0);
		KEXPECT(skb_peek(&sk->sk_receive_queue) == b);
	}
	skb_queue_purge(&sk->sk_receive_queue);

	// A shut-down receive side is readable and ends a blocking read with
	// no error and no datagram.
	lock_sock(sk);
	sk->sk_shutdown |= RCV_SHUTDOWN;
	release_sock(sk);
	{
		unsigned mask = datagram_poll(s->file, s, nullptr);
		KEXPECT((mask & (POLLIN | POLLRDNORM | POLLRDHUP)) == (POLLIN | POLLRDNORM | POLLRDHUP));
		KEXPECT(!(mask & POLLHUP));
	}
	err = 1;
	KEXPECT(__skb_recv_datagram(sk, 0, &peeked, &err) == nullptr && err == 0);
}

} // namespace

KTEST(net_datagram_receive_queue_rules)
{
	socket *s = nullptr;
	KEXPECT(sock_create_kern(AF_INET, SOCK_DGRAM, 0, &s) == 0);
	if (s) {
		dr_datagram_cases(__t, s);
		sock_release(s);
	}
	// An unconnected stream-type socket has nothing to wait for.
	s = nullptr;
	KEXPECT(sock_create_kern(AF_UNIX, SOCK_STREAM, 0, &s) == 0);
	if (s) {
		int peeked, err = 1;
		KEXPECT(__skb_recv_datagram(s->sk, 0, &peeked, &err) == nullptr && err == -ENOTCONN);
		sock_release(s);
	}
}
