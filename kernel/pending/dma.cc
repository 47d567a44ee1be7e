// Stand-in until the DMA mapping layer is built: no IOMMU and no bounce
// pool, so there is nothing to set aside before boot memory is released,
// and coherent memory is zeroed pages below 4 GiB from the page allocator,
// whose physical address is the bus address.
#include "asm/page.h"
#include "vorix/device.h"
#include "vorix/dma-mapping.h"
#include "vorix/gfp.h"

static unsigned int coherent_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

extern "C" {
void pci_iommu_alloc(void) {}

void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	u64 limit = dev && dev->coherent_dma_mask ? dev->coherent_dma_mask : DMA_BIT_MASK(32);
	gfp &= ~(__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM);
	gfp |= __GFP_ZERO | (limit < DMA_BIT_MASK(32) ? __GFP_DMA : __GFP_DMA32);

	unsigned int order = coherent_order(size);
	unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return nullptr;
	if (__pa(addr) + size - 1 > limit) {
		free_pages(addr, order);
		return nullptr;
	}
	*handle = __pa(addr);
	return (void *)addr;
}

void dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
	free_pages((unsigned long)vaddr, coherent_order(size));
}
}
