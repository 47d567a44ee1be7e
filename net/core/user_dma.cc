// The copy of a received buffer into a reader's iovec by a DMA channel:
// the buffer walk of the CPU copy, each run queued on the channel.
#include "net/netdma.h"
#include "vorix/errno.h"
#include "vorix/export.h"
#include "vorix/skbuff_walk.h"
#include "vorix/uio.h"

extern "C" dma_cookie_t dma_skb_copy_datagram_iovec(dma_chan *chan, sk_buff *skb, int offset, iovec *to, size_t len,
						    dma_pinned_list *pinned_list)
{
	dma_cookie_t cookie = 0;
	auto piece = [&](const u8 *src, int n, int, const skb_frag_struct *frag) {
		// Fragment runs go page to page, without a kernel mapping.
		if (frag)
			cookie = dma_memcpy_pg_to_iovec(chan, to, pinned_list, frag->page,
							(unsigned int)(src - (const u8 *)page_address(frag->page)),
							(size_t)n);
		else
			cookie = dma_memcpy_to_iovec(chan, to, pinned_list, const_cast<u8 *>(src), (size_t)n);
		return cookie < 0;
	};
	if (len > (size_t)INT_MAX)
		return -EFAULT;
	// Nothing to queue for an empty copy: no descriptor of no bytes.
	if (len && skb_walk(skb, offset, (int)len, 0, piece))
		return -EFAULT;
	skb->dma_cookie = (u32)cookie;
	return cookie;
}
EXPORT_SYMBOL(dma_skb_copy_datagram_iovec);
