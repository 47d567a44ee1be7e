#pragma once
// Socket buffers: only the part the netlink attribute builders use so far;
// the network core completes the record.
#include "vorix/compiler.h"
#include "vorix/types.h"

struct sk_buff {
	unsigned int len;	/* data bytes, linear and paged */
	unsigned int data_len;	/* bytes in paged fragments */
	unsigned int tail;	/* end of the linear data, from head */
	unsigned int end;	/* end of the buffer, from head */
	unsigned char *head;
	unsigned char *data;
};

__BEGIN_C
// Extends the linear data by len bytes and returns the old tail; beyond
// the buffer's end it stops the system.
unsigned char *skb_put(sk_buff *skb, unsigned int len);
__END_C

static inline unsigned char *skb_tail_pointer(const sk_buff *skb) { return skb->head + skb->tail; }
static inline bool skb_is_nonlinear(const sk_buff *skb) { return skb->data_len != 0; }
// Room after the tail; none once paged data follows the linear part.
static inline int skb_tailroom(const sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
