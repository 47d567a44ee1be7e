// Configuration reads of the host bridge's id through the port mechanism
// and through the memory-mapped window, and a streaming DMA map and unmap
// of one buffer on the no-IOMMU back end.
#include "vorix/dma-mapping.h"
#include "vorix/ktest.h"
#include "vorix/pci.h"
#include "vorix/slab.h"
#include "arch/x86/pci/pci_x86.h"

KBENCH(pci_conf1_read_dword, 20000)
{
	u32 v;
	for (unsigned long i = 0; i < __iterations; i++)
		(void)pci_direct_conf1.read(0, 0, 0, PCI_VENDOR_ID, 4, &v);
}

// Without a window (the pc machine) every read fails at once; the figure
// is meaningful on q35, which the benchmark boot uses.
KBENCH(pci_mmcfg_read_dword, 20000)
{
	u32 v;
	for (unsigned long i = 0; i < __iterations; i++)
		(void)pci_mmcfg.read(0, 0, 0, PCI_VENDOR_ID, 4, &v);
}

KBENCH(dma_map_unmap_single, 200000)
{
	static u64 mask = DMA_BIT_MASK(32);
	device dev = {};
	dev.dma_mask = &mask;
	void *buf = kmalloc(512, GFP_KERNEL);
	if (!buf)
		return;
	for (unsigned long i = 0; i < __iterations; i++) {
		dma_addr_t a = dma_map_single(&dev, buf, 512, DMA_TO_DEVICE);
		dma_unmap_single(&dev, a, 512, DMA_TO_DEVICE);
	}
	kfree(buf);
}
