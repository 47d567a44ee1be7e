// A buffer with three page fragments mapped for a device whose mapper
// fails at a chosen call: all or nothing, unmapped in full.
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/ktest.h"
#include "vorix/skbuff.h"

namespace {

int sd_maps, sd_unmaps, sd_fail_at;

dma_addr_t sd_map_page(device *, page *, unsigned long, size_t, dma_data_direction, dma_attrs *)
{
	++sd_maps;
	return sd_maps == sd_fail_at ? 0 : (dma_addr_t)(0x1000 * sd_maps);
}

void sd_unmap_page(device *, dma_addr_t, size_t, dma_data_direction, dma_attrs *) { ++sd_unmaps; }

const dma_map_ops sd_ops = {
	.map_page = sd_map_page,
	.unmap_page = sd_unmap_page,
};

} // namespace

KTEST(skb_dma_map_all_or_nothing)
{
	static device dev;
	dev.archdata.dma_ops = &sd_ops;
	sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	KEXPECT(skb != nullptr);
	if (!skb)
		return;
	skb_put(skb, 64);
	skb_shared_info *sp = skb_shinfo(skb);
	sp->nr_frags = 3;
	for (int i = 0; i < 3; i++)
		sp->frags[i] = {nullptr, 0, 100};

	sd_maps = sd_unmaps = 0;
	sd_fail_at = 0;
	KEXPECT(skb_dma_map(&dev, skb, DMA_TO_DEVICE) == 0);
	KEXPECT(sd_maps == 4 && sp->dma_head == 0x1000 && sp->dma_maps[2] == 0x4000);
	skb_dma_unmap(&dev, skb, DMA_TO_DEVICE);
	KEXPECT(sd_unmaps == 4);

	// The third fragment fails: the two before it and the head come off.
	sd_maps = sd_unmaps = 0;
	sd_fail_at = 4;
	KEXPECT(skb_dma_map(&dev, skb, DMA_TO_DEVICE) == -ENOMEM);
	KEXPECT(sd_maps == 4 && sd_unmaps == 3);
	sd_maps = sd_unmaps = 0;
	sd_fail_at = 1;
	KEXPECT(skb_dma_map(&dev, skb, DMA_FROM_DEVICE) == -ENOMEM);
	KEXPECT(sd_maps == 1 && sd_unmaps == 0);

	sp->nr_frags = 0;
	kfree_skb(skb);
}
