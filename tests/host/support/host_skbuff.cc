// Host stand-ins for what socket buffers call of the rest of the kernel
// (weak: a test may supply its own, or link the real one). Running past
// the end is a kernel panic, as in the kernel.
#include "host_support.h"
#include "net/dst.h"
#include "net/sock.h"
#include "vorix/skbuff.h"

extern "C" __attribute__((weak)) unsigned char *skb_put(sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	if (skb_is_nonlinear(skb) || skb->tail > skb->end || len > skb->end - skb->tail)
		host_panic("skb_over_panic");
	skb->tail += len;
	skb->len += len;
	return tmp;
}

// No route is attached to a buffer in a test that does not link the route
// cache; one that is would have to be released by it.
extern "C" __attribute__((weak)) void dst_release(dst_entry *dst)
{
	if (dst)
		host_panic("dst_release without the route cache linked");
}

extern "C" __attribute__((weak)) int net_ratelimit(void) { return 1; }


// Send-memory charge given back as the kernel's does; the test owns the
// sock, so the last reference is not freed here.
extern "C" __attribute__((weak)) void sock_wfree(sk_buff *skb)
{
	struct sock *sk = skb->sk;
	atomic_sub((int)skb->truesize, &sk->sk_wmem_alloc);
	__sock_put(sk);
}
