// A sock's error queue: buffers charged to its receive memory, and the
// transmit time stamps reported through it.
#include "net/sock.h"
#include "vorix/errno.h"
#include "vorix/errqueue.h"
#include "vorix/ktime.h"
#include "vorix/skbuff.h"
#include "vorix/string.h"

namespace {

// Receive memory only: reports are queued from paths that do not hold the
// socket lock, which covers the forward allocation.
void sock_rmem_free(sk_buff *skb) { atomic_sub((int)skb->truesize, &skb->sk->sk_rmem_alloc); }

} // namespace

extern "C" {

int sock_queue_err_skb(struct sock *sk, sk_buff *skb)
{
	if (atomic_read(&sk->sk_rmem_alloc) + (int)skb->truesize >= sk_rcvbuf_hint(sk))
		return -ENOMEM;
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_rmem_free;
	atomic_add((int)skb->truesize, &sk->sk_rmem_alloc);
	// Once queued, a reader may take and free the buffer at once.
	const int len = (int)skb->len;
	skb_queue_tail(&sk->sk_error_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, len);
	return 0;
}

void skb_tstamp_tx(sk_buff *orig_skb, skb_shared_hwtstamps *hwtstamps)
{
	struct sock *sk = orig_skb->sk;
	if (!sk)
		return;
	sk_buff *skb = skb_clone(orig_skb, GFP_ATOMIC);
	if (!skb)
		return;
	if (hwtstamps)
		*skb_hwtstamps(skb) = *hwtstamps;
	else
		skb->tstamp = ktime_get_real();
	sock_exterr_skb *serr = SKB_EXT_ERR(skb);
	memset(serr, 0, sizeof(*serr));
	serr->ee.ee_errno = ENOMSG;
	serr->ee.ee_origin = SO_EE_ORIGIN_TIMESTAMPING;
	if (sock_queue_err_skb(sk, skb))
		kfree_skb(skb);
}

} // extern "C"
