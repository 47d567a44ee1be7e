// The bounce-buffer back end of the DMA layer: coherent memory comes from
// the page allocator when it lands within the device's reach, from the
// pool otherwise; streaming mappings bounce through the pool.
#include "asm/page.h"
#include "asm/setup.h"
#include "vorix/dma-mapping.h"
#include "vorix/init.h"
#include "vorix/swiotlb.h"

static void *x86_swiotlb_alloc_coherent(device *hwdev, size_t size, dma_addr_t *dma_handle, gfp_t flags)
{
	void *vaddr = dma_generic_alloc_coherent(hwdev, size, dma_handle, flags);
	if (vaddr)
		return vaddr;
	return swiotlb_alloc_coherent(hwdev, size, dma_handle, flags);
}

const dma_map_ops swiotlb_dma_ops = {
	.alloc_coherent = x86_swiotlb_alloc_coherent,
	.free_coherent = swiotlb_free_coherent,
	.map_page = swiotlb_map_page,
	.unmap_page = swiotlb_unmap_page,
	.map_sg = swiotlb_map_sg_attrs,
	.unmap_sg = swiotlb_unmap_sg_attrs,
	.sync_single_for_cpu = swiotlb_sync_single_for_cpu,
	.sync_single_for_device = swiotlb_sync_single_for_device,
	.sync_single_range_for_cpu = swiotlb_sync_single_range_for_cpu,
	.sync_single_range_for_device = swiotlb_sync_single_range_for_device,
	.sync_sg_for_cpu = swiotlb_sync_sg_for_cpu,
	.sync_sg_for_device = swiotlb_sync_sg_for_device,
	.mapping_error = swiotlb_dma_mapping_error,
	// A mask that cannot reach the pool is refused when it is set, not
	// found out by a panic at the first bounced mapping.
	.dma_supported = swiotlb_dma_supported,
	.set_dma_mask = nullptr,
	.is_phys = 0,
};

// Whether bounce buffering was asked for before memory size was looked
// at; memory above 4 GiB asks for it too unless the IOMMU is off.
extern "C" int __init pci_swiotlb_detect(void)
{
	int use_swiotlb = swiotlb | swiotlb_force;
	if (!no_iommu && max_pfn > (1UL << (32 - PAGE_SHIFT)))
		swiotlb = 1;
	if (swiotlb_force)
		swiotlb = 1;
	return use_swiotlb;
}

extern "C" void __init pci_swiotlb_init(void)
{
	if (!swiotlb)
		return;
	swiotlb_init(0);
	dma_ops = &swiotlb_dma_ops;
}
