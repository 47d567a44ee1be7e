// Stand-in socket-buffer append until the network core is built.
#include "vorix/bug.h"
#include "vorix/printk.h"
#include "vorix/skbuff.h"

// Appending moves only the tail and the length of a linear buffer; the caller gets the old tail
// and fills the bytes in itself.
static void skb_over_panic(sk_buff *skb, unsigned int sz, void *here)
{
	printk(KERN_EMERG "skb_over_panic: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n",
	       here, skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail,
	       (unsigned long)skb->end, "<NULL>");
	BUG();
}

extern "C" unsigned char *skb_put(sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);
	BUG_ON(skb_is_nonlinear(skb));
	// Comparing len with the room left, rather than adding it to tail, keeps a huge len from
	// wrapping.
	if (unlikely(skb->tail > skb->end || len > skb->end - skb->tail))
		skb_over_panic(skb, len, __builtin_return_address(0));
	skb->tail += len;
	skb->len += len;
	return tmp;
}
