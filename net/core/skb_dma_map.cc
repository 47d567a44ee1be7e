// Mapping a buffer's linear part and page fragments for a device's DMA,
// all or nothing: a failed fragment leaves no mapping behind.
#include "vorix/bug.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/skbuff.h"

namespace {

// Maps the linear part first and then each page fragment, keeping the bus addresses in the shared
// info, where skb_dma_unmap finds them again. Both entry points stop with BUG_ON for a direction
// outside these three.
bool valid_direction(dma_data_direction dir)
{
	return dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE || dir == DMA_FROM_DEVICE;
}

} // namespace

extern "C" {

int skb_dma_map(device *dev, sk_buff *skb, dma_data_direction dir)
{
	BUG_ON(!valid_direction(dir));
	skb_shared_info *sp = skb_shinfo(skb);
	dma_addr_t map = dma_map_single(dev, skb->data, skb_headlen(skb), dir);
	if (dma_mapping_error(dev, map))
		return -ENOMEM;
	sp->dma_head = map;
	int i = 0;
	for (; i < sp->nr_frags; i++) {
		skb_frag_struct *fp = &sp->frags[i];
		map = dma_map_page(dev, fp->page, fp->page_offset, fp->size, dir);
		if (dma_mapping_error(dev, map))
			goto unwind;
		sp->dma_maps[i] = map;
	}
	return 0;
unwind:
	// Slot i failed and has no mapping, so the decrement comes first: a failure at i = 2 unmaps
	// fragments 1 and 0, then the head.
	while (--i >= 0)
		dma_unmap_page(dev, sp->dma_maps[i], sp->frags[i].size, dir);
	dma_unmap_single(dev, sp->dma_head, skb_headlen(skb), dir);
	return -ENOMEM;
}

// Lengths are read from the buffer again, so its head length and fragments must be unchanged since
// mapping.
void skb_dma_unmap(device *dev, sk_buff *skb, dma_data_direction dir)
{
	BUG_ON(!valid_direction(dir));
	skb_shared_info *sp = skb_shinfo(skb);
	dma_unmap_single(dev, sp->dma_head, skb_headlen(skb), dir);
	for (int i = 0; i < sp->nr_frags; i++)
		dma_unmap_page(dev, sp->dma_maps[i], sp->frags[i].size, dir);
}

} // extern "C"
