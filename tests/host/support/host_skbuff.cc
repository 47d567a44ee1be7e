// Host stand-in for appending to a socket buffer (weak: a test may supply
// its own). Running past the end is a kernel panic, as in the kernel.
#include "host_support.h"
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
