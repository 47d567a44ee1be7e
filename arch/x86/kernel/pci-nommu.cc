// The no-IOMMU back end: bus addresses are physical addresses, checked
// against the device's mask and nothing else.
#include "asm/page.h"
#include "vorix/bug.h"
#include "vorix/dma-mapping.h"
#include "vorix/printk.h"
#include "vorix/scatterlist.h"

// Turns a page or scatterlist entry into a bus address by shifting its page frame number and
// adding the offset, then refuses it if its last byte lies beyond the device's mask. The map calls
// report a refusal as 0, and a null device passes untested. Nothing is recorded per mapping, so
// the table leaves the unmap hooks null and the sync hooks it fills do nothing.
static bool check_addr(const char *name, device *hwdev, dma_addr_t bus, size_t size)
{
	// The last byte is compared, not the end: bus 0xfffff000 with size 0x1000 ends at 0xffffffff
	// and fits a 32-bit mask.
	if (hwdev && (!hwdev->dma_mask || bus + size - 1 > *hwdev->dma_mask)) {
		// A mask narrower than 32 bits is refused without a message.
		if (hwdev->dma_mask && *hwdev->dma_mask >= DMA_BIT_MASK(32))
			printk(KERN_ERR "nommu_%s: overflow %Lx+%zu of device mask %Lx\n", name,
			       (unsigned long long)bus, size, (unsigned long long)*hwdev->dma_mask);
		return false;
	}
	return true;
}

static dma_addr_t nommu_map_page(device *dev, page *page, unsigned long offset, size_t size, dma_data_direction,
				 dma_attrs *)
{
	WARN_ON_AT(size == 0, "arch/x86/kernel/pci-nommu", 34);
	dma_addr_t bus = ((dma_addr_t)page_to_pfn(page) << PAGE_SHIFT) + offset;
	if (!check_addr("map_single", dev, bus, size))
		return 0;
	return bus;
}

static int nommu_map_sg(device *hwdev, sg_entry *sg, int nents, dma_data_direction, dma_attrs *)
{
	WARN_ON_AT(nents == 0 || sg[0].length == 0, "arch/x86/kernel/pci-nommu", 61);
	sg_entry *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		BUG_ON(!sg_page(s));
		s->dma_addr = ((dma_addr_t)page_to_pfn(sg_page(s)) << PAGE_SHIFT) + s->offset;
		// One unreachable entry fails the whole list, though earlier entries already hold their
		// addresses.
		if (!check_addr("map_sg", hwdev, s->dma_addr, s->length))
			return 0;
		s->dma_len = s->length;
	}
	return nents;
}

static void nommu_free_coherent(device *, size_t size, void *vaddr, dma_addr_t)
{
	// The order is recomputed, so size must be the one used to allocate.
	free_pages((unsigned long)vaddr, get_order(size));
}

static void nommu_sync_single_for_device(device *, dma_addr_t, size_t, dma_data_direction) {}
static void nommu_sync_sg_for_device(device *, sg_entry *, int, dma_data_direction) {}

const dma_map_ops nommu_dma_ops = {
	.alloc_coherent = dma_generic_alloc_coherent,
	.free_coherent = nommu_free_coherent,
	.map_page = nommu_map_page,
	.unmap_page = nullptr,
	.map_sg = nommu_map_sg,
	.unmap_sg = nullptr,
	.sync_single_for_cpu = nullptr,
	.sync_single_for_device = nommu_sync_single_for_device,
	.sync_single_range_for_cpu = nullptr,
	.sync_single_range_for_device = nullptr,
	.sync_sg_for_cpu = nullptr,
	.sync_sg_for_device = nommu_sync_sg_for_device,
	.mapping_error = nullptr,
	.dma_supported = nullptr,
	.set_dma_mask = nullptr,
	.is_phys = 1,
};

