// DMA-able buffers for a controller and its drivers: four pools of small
// blocks, the coherent allocator for the rest, plain memory for
// controllers that do no DMA.
#include "drivers/usb/core/usb.h"
#include "vorix/dma-mapping.h"
#include "vorix/dmapool.h"
#include "vorix/errno.h"
#include "vorix/slab.h"
#include "vorix/string.h"

// Serves USB buffers by size: a request takes the first pool whose blocks are large enough, and
// one above 2048 bytes goes to the coherent allocator. hcd_buffer_create must fill the pools
// before a DMA controller allocates, and hcd_buffer_free works out the source again from the size,
// so callers must free with the size they asked for. The usb_buffer_* calls check the device, then
// forward here or map scatter lists on the bus's controller.
static constexpr size_t pool_max[HCD_BUFFER_POOLS] = {32, 128, 512, 2048};

static bool hcd_uses_dma(const usb_hcd *hcd)
{
	return hcd->self.controller->dma_mask || (hcd->driver->flags & HCD_LOCAL_MEM);
}

extern "C" int hcd_buffer_create(usb_hcd *hcd)
{
	if (!hcd_uses_dma(hcd))
		return 0;
	for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
		char name[16];
		snprintf(name, sizeof(name), "buffer-%d", (int)pool_max[i]);
		// Block size and alignment are the same number, so a 512-byte block starts on a 512-byte
		// boundary.
		hcd->pool[i] = dma_pool_create(name, hcd->self.controller, pool_max[i], pool_max[i], 0);
		if (!hcd->pool[i]) {
			// Pools not yet created must be null here, since destroy skips only null entries.
			hcd_buffer_destroy(hcd);
			return -ENOMEM;
		}
	}
	return 0;
}

extern "C" void hcd_buffer_destroy(usb_hcd *hcd)
{
	for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
		if (hcd->pool[i]) {
			dma_pool_destroy(hcd->pool[i]);
			hcd->pool[i] = nullptr;
		}
	}
}

extern "C" void *hcd_buffer_alloc(usb_bus *bus, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
	usb_hcd *hcd = bus_to_hcd(bus);
	// With no DMA there is no bus address, so *dma gets all ones.
	if (!hcd_uses_dma(hcd)) {
		*dma = ~(dma_addr_t)0;
		return kmalloc(size, mem_flags);
	}
	// The table must stay ascending: 100 bytes skips 32 and takes the 128 pool.
	for (int i = 0; i < HCD_BUFFER_POOLS; i++)
		if (size <= pool_max[i])
			return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
	return dma_alloc_coherent(hcd->self.controller, size, dma, mem_flags);
}

extern "C" void hcd_buffer_free(usb_bus *bus, size_t size, void *addr, dma_addr_t dma)
{
	usb_hcd *hcd = bus_to_hcd(bus);
	if (!addr)
		return;
	if (!hcd_uses_dma(hcd)) {
		kfree(addr);
		return;
	}
	for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
		if (size <= pool_max[i]) {
			dma_pool_free(hcd->pool[i], addr, dma);
			return;
		}
	}
	dma_free_coherent(hcd->self.controller, size, addr, dma);
}

// ---- For drivers, through their device ----

extern "C" void *usb_buffer_alloc(usb_device *dev, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
	if (!dev || !dev->bus)
		return nullptr;
	return hcd_buffer_alloc(dev->bus, size, mem_flags, dma);
}

extern "C" void usb_buffer_free(usb_device *dev, size_t size, void *addr, dma_addr_t dma)
{
	if (!dev || !dev->bus || !addr)
		return;
	hcd_buffer_free(dev->bus, size, addr, dma);
}

extern "C" int usb_buffer_map_sg(const usb_device *dev, int is_in, sg_entry *sg, int nents)
{
	usb_bus *bus;
	device *controller;
	if (!dev || !(bus = dev->bus) || !(controller = bus->controller) || !controller->dma_mask)
		return -EINVAL;
	int n = dma_map_sg(controller, sg, nents, is_in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
	// dma_map_sg reports failure as 0 entries, which becomes an error code here.
	return n ? n : -ENOMEM;
}

extern "C" void usb_buffer_unmap_sg(const usb_device *dev, int is_in, sg_entry *sg, int n_hw_ents)
{
	usb_bus *bus;
	device *controller;
	if (!dev || !(bus = dev->bus) || !(controller = bus->controller) || !controller->dma_mask)
		return;
	dma_unmap_sg(controller, sg, n_hw_ents, is_in ? DMA_FROM_DEVICE : DMA_TO_DEVICE);
}
