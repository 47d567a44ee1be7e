// The choice of the DMA back end at start-up, the "iommu" option, and the
// policy calls every back end shares: mask checks and coherent memory.
#include "asm/page.h"
#include "asm/setup.h"
#include "asm/calgary.h"
#include "asm/gart.h"
#include "asm/x86_init.h"
#include "vorix/bootmem.h"
#include "vorix/cmdline.h"
#include "vorix/dma-mapping.h"
#include "vorix/errno.h"
#include "vorix/init.h"
#include "vorix/pci.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "vorix/swiotlb.h"

// Decides which back end serves DMA calls and applies the rules common to them. The option parsers
// fill the globals below, pci_iommu_alloc looks for hardware early in boot, and pci_iommu_init
// later runs the set-up hook and frees the bounce buffers if swiotlb is clear by then. At run time
// the mask and coherent calls fetch the operations table with get_dma_ops and go through it.
const dma_map_ops *dma_ops = &nommu_dma_ops;
int no_iommu, force_iommu, iommu_merge, panic_on_overflow, iommu_sac_force, forbid_dac;
int iommu_pass_through, swiotlb, use_calgary, iommu_detected;


extern "C" int dma_supported(device *dev, u64 mask)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	// forbid_dac has three states: the 1 set by nodac refuses masks above 32 bits here, while 0
	// and the -1 of usedac both pass.
	if (mask > 0xffffffff && forbid_dac > 0) {
		printk(KERN_INFO "%s %s: PCI: Disallowing DAC for device\n", dev_driver_string(dev), dev_name(dev));
		return 0;
	}
	// A back end with its own test has the last word; the 24-bit floor and the forced-SAC rule
	// below apply only where this hook is null, as in gart_dma_ops.
	if (ops->dma_supported)
		return ops->dma_supported(dev, mask);
	if (mask < DMA_BIT_MASK(24))
		return 0;
	if (iommu_sac_force && mask >= DMA_BIT_MASK(40)) {
		printk(KERN_INFO "%s %s: Force SAC with mask %Lx\n", dev_driver_string(dev), dev_name(dev),
		       (unsigned long long)mask);
		return 0;
	}
	return 1;
}

extern "C" int dma_set_mask(device *dev, u64 mask)
{
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}

extern "C" void *dma_generic_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag)
{
	u64 dma_mask = dev ? dev->coherent_dma_mask : 0;
	if (!dma_mask)
		dma_mask = (flag & __GFP_DMA) ? DMA_BIT_MASK(24) : DMA_BIT_MASK(32);
	flag |= __GFP_ZERO;
	unsigned int order = get_order(size);
	for (;;) {
		unsigned long addr = __get_free_pages(flag, order);
		if (!addr)
			return nullptr;
		dma_addr_t addr_phys = __pa(addr);
		// The last byte must fit under the mask too. With a 30-bit mask, a page at 0x50000000 lies
		// above 0x3fffffff, so it is freed and tried again with __GFP_DMA; a second miss finds
		// that flag set and returns null instead of looping.
		if (addr_phys + size - 1 > dma_mask) {
			free_pages(addr, order);
			if (dma_mask < DMA_BIT_MASK(32) && !(flag & __GFP_DMA)) {
				flag = (flag & ~__GFP_DMA32) | __GFP_DMA;
				continue;
			}
			return nullptr;
		}
		*dma_addr = addr_phys;
		return (void *)addr;
	}
}

extern "C" void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	// The caller's zone bits are dropped and worked out again from the coherent mask: 24 bits
	// gives __GFP_DMA, 30 bits __GFP_DMA32, 64 bits neither.
	gfp &= ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32);
	u64 limit = dev && dev->coherent_dma_mask ? dev->coherent_dma_mask : DMA_BIT_MASK(32);
	if (limit <= DMA_BIT_MASK(24))
		gfp |= __GFP_DMA;
	else if (limit <= DMA_BIT_MASK(32))
		gfp |= __GFP_DMA32;
	// A back end that cannot hand out coherent memory gives none.
	if (!ops->alloc_coherent)
		return nullptr;
	return ops->alloc_coherent(dev, size, handle, gfp);
}

extern "C" void dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	if (ops->free_coherent)
		ops->free_coherent(dev, size, vaddr, handle);
}

static int __init iommu_setup(char *p)
{
	iommu_merge = 1;
	if (!p)
		return -EINVAL;
	// The tests match prefixes and do not exclude each other, so forcesac also matches force and
	// sets both flags. Later tokens override earlier ones: force,noforce ends with force_iommu at
	// 0.
	while (*p) {
		if (!strncmp(p, "off", 3))
			no_iommu = 1;
		if (!strncmp(p, "force", 5))
			force_iommu = 1;
		if (!strncmp(p, "noforce", 7)) {
			iommu_merge = 0;
			force_iommu = 0;
		}
		if (!strncmp(p, "biomerge", 8)) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (!strncmp(p, "panic", 5))
			panic_on_overflow = 1;
		if (!strncmp(p, "nopanic", 7))
			panic_on_overflow = 0;
		if (!strncmp(p, "merge", 5)) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (!strncmp(p, "nomerge", 7))
			iommu_merge = 0;
		if (!strncmp(p, "forcesac", 8))
			iommu_sac_force = 1;
		if (!strncmp(p, "allowdac", 8))
			forbid_dac = 0;
		if (!strncmp(p, "nodac", 5))
			forbid_dac = 1;
		if (!strncmp(p, "usedac", 6)) {
			forbid_dac = -1;
			return 1;
		}
		if (!strncmp(p, "soft", 4))
			swiotlb = 1;
		if (!strncmp(p, "pt", 2))
			iommu_pass_through = 1;
		gart_parse_options(p);
		if (!strncmp(p, "calgary", 7))
			use_calgary = 1;
		p += strcspn(p, ",");
		if (*p == ',')
			++p;
	}
	return 0;
}
early_param("iommu", iommu_setup);

// Boot memory below 4 GiB held back, on machines with memory above it, so
// that an IOMMU aperture can still be found there later.
unsigned long dma32_bootmem_size = 128UL << 20;
void *dma32_bootmem_ptr;

static int __init parse_dma32_size_opt(char *p)
{
	if (!p)
		return -EINVAL;
	dma32_bootmem_size = memparse(p, &p);
	return 0;
}
early_param("dma32_size", parse_dma32_size_opt);

static bool memory_above_4g(void) { return max_pfn > (1UL << (32 - PAGE_SHIFT)); }

extern "C" void __init dma32_reserve_bootmem(void)
{
	if (!memory_above_4g())
		return;
	unsigned long align = 64UL << 20;
	// Whole 64 MB units are reserved, so a request for 100 MB takes 128 MB.
	unsigned long size = ALIGN(dma32_bootmem_size, align);
	dma32_bootmem_ptr = __alloc_bootmem_nopanic(size, align, 512UL << 20);
	dma32_bootmem_size = dma32_bootmem_ptr ? size : 0;
}

static void __init dma32_free_bootmem(void)
{
	if (!memory_above_4g() || !dma32_bootmem_ptr)
		return;
	free_bootmem(__pa(dma32_bootmem_ptr), dma32_bootmem_size);
	dma32_bootmem_ptr = nullptr;
	dma32_bootmem_size = 0;
}

// Bounce buffers when asked for or needed; otherwise a northbridge GART
// may offer an IOMMU, set up later by its hook.
extern "C" void __init pci_iommu_alloc(void)
{
	// Has to precede gart_iommu_hole_init, which would otherwise find the low range still taken.
	dma32_free_bootmem();
	if (!pci_swiotlb_detect()) {
		gart_iommu_hole_init();
		detect_calgary();
	}
	pci_swiotlb_init();
}

static int __init pci_iommu_init(void)
{
	// The hook runs before swiotlb is read because a back end can clear that flag, as
	// gart_iommu_init does. A failure is only logged.
	int err = x86_init.iommu.iommu_init();
	if (err)
		printk(KERN_WARNING "PCI-DMA: IOMMU set-up failed (%d)\n", err);
	if (swiotlb) {
		printk(KERN_INFO "PCI-DMA: Using software bounce buffering for IO (SWIOTLB)\n");
		swiotlb_print_info();
	} else {
		swiotlb_free();
	}
	return 0;
}
fs_initcall(pci_iommu_init);
