// The datagram receive core on a sock's own queue: what an empty queue, a
// pending error, peeks, a kill after another reader, a shut-down receive
// side and an unconnected stream give, and what frees give back to the
// protocol's memory; then the copy that checks a datagram's sum on the way.
#include "ktest_net.h"
#include "asm/checksum.h"
#include "asm/thread_info.h"
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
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

	// A free or a kill gives back what a UDP sock holds ahead once it is
	// more than a page, keeping less than a page.
	static const struct {
		bool kill;
		int held, left;
	} frees[] = {
		{false, 3 * SK_MEM_QUANTUM + 100, 100},
		{false, SK_MEM_QUANTUM, SK_MEM_QUANTUM},
		{true, 2 * SK_MEM_QUANTUM + 1, 1},
	};
	for (const auto &f : frees) {
		sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		if (!skb)
			continue;
		spin_lock_bh(&sk->sk_lock.slock);
		const int before = sk->sk_forward_alloc;
		sk->sk_forward_alloc = before + f.held;
		atomic_add(f.held / SK_MEM_QUANTUM, sk->sk_prot->memory_allocated);
		if (f.kill)
			KEXPECT(skb_kill_datagram(sk, skb, 0) == 0);
		else
			skb_free_datagram(sk, skb);
		KEXPECT(sk->sk_forward_alloc == before + f.left);
		atomic_sub(f.left / SK_MEM_QUANTUM, sk->sk_prot->memory_allocated);
		sk->sk_forward_alloc = before;
		spin_unlock_bh(&sk->sk_lock.slock);
	}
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

// An 8-byte header, 41 bytes after it in the linear part and 30 in a page
// fragment (so the fragment's sum joins at an odd position), summing to a
// valid datagram; kernel buffers stand in for the reader's memory.
KTEST(net_datagram_copy_checks_the_sum)
{
	sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	page *pg = alloc_page(GFP_KERNEL);
	KEXPECT(skb && pg);
	if (!skb || !pg) {
		kfree_skb(skb);
		if (pg)
			__free_page(pg);
		return;
	}
	u8 *lin = skb_put(skb, 49);
	u8 *frag = (u8 *)page_address(pg) + 100;
	for (int i = 0; i < 49; i++)
		lin[i] = (u8)(i * 7 + 1);
	for (int i = 0; i < 30; i++)
		frag[i] = (u8)(i * 11 + 3);
	lin[6] = lin[7] = 0;
	skb_fill_page_desc(skb, 0, pg, 100, 30);
	skb->len += 30;
	skb->data_len += 30;
	skb->csum = 0;
	__sum16 fix = csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
	memcpy(lin + 6, &fix, 2);

	thread_info *ti = current_thread_info();
	mm_segment_t saved = ti->addr_limit;
	ti->addr_limit.seg = ~0UL;
	static const struct {
		bool corrupt;
		size_t first;	// the first element's length; the second holds 100
		int want;
		bool copied;
	} cases[] = {
		{false, 100, 0, true},
		{true, 100, -EINVAL, true},	// summed while copied: the bytes are there
		{true, 10, -EINVAL, false},	// checked before any copy
		{false, 10, 0, true},
	};
	for (const auto &c : cases) {
		frag[29] = (u8)(29 * 11 + 3 + (c.corrupt ? 1 : 0));
		skb->ip_summed = CHECKSUM_NONE;
		u8 out[2][100];
		memset(out, 0xee, sizeof(out));
		iovec iov[2] = {{out[0], c.first}, {out[1], 100}};
		KEXPECT(skb_copy_and_csum_datagram_iovec(skb, 8, iov) == c.want);
		u8 got[71];
		memcpy(got, out[0], c.first < 71 ? c.first : 71);
		if (c.first < 71)
			memcpy(got + c.first, out[1], 71 - c.first);
		bool same = !memcmp(got, lin + 8, 41) && !memcmp(got + 41, frag, 30);
		KEXPECT(same == c.copied);
		if (!c.copied)
			KEXPECT(out[0][0] == 0xee && out[1][0] == 0xee);
		if (c.want == 0)
			KEXPECT(skb->ip_summed == CHECKSUM_UNNECESSARY || c.first == 100);
		if (c.want == 0 && c.first == 100)
			KEXPECT(iov[0].iov_len == 29 && iov[0].iov_base == out[0] + 71);
	}
	ti->addr_limit = saved;
	kfree_skb(skb);
}
