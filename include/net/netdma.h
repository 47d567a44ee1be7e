#pragma once
// Received data copied into a reader's pinned user pages by a DMA channel.
#include "vorix/compiler.h"
#include "vorix/dmaengine.h"

struct sk_buff;

__BEGIN_C
// Queues len bytes from offset of skb on chan into the pages of
// pinned_list behind to (consumed as the copies are queued). Returns the
// last copy's cookie, also kept in skb->dma_cookie, or -EFAULT when a copy
// cannot be queued or the buffer ends before len bytes. Process context.
[[nodiscard]] dma_cookie_t dma_skb_copy_datagram_iovec(dma_chan *chan, sk_buff *skb, int offset, iovec *to,
						       size_t len, dma_pinned_list *pinned_list);
__END_C
