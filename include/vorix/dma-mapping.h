/*
 * Gives drivers inline calls that hand memory to a device and take it back, each forwarding to a
 * table of back-end functions. get_dma_ops picks the table on every call, so a device's table must
 * not change between mapping and unmapping. A driver maps a buffer, tests the address with
 * dma_mapping_error, syncs if the CPU touches the buffer while it is mapped, and unmaps with the
 * same size and direction.
 */
#pragma once
// The DMA mapping layer: one operation table per back end (direct
// physical addressing, bounce buffers, an IOMMU), chosen at start-up; a
// device may carry its own table.
#include "asm/page.h"
#include "vorix/compiler.h"
#include "vorix/device.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/types.h"

struct page;
struct sg_entry;

// 64 is handled apart because shifting a 64-bit value by 64 is undefined. DMA_BIT_MASK(32) is
// 0xFFFFFFFF.
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

// Directions are seen from memory: DMA_TO_DEVICE means the device reads the buffer,
// DMA_FROM_DEVICE that it writes it.
enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

struct dma_attrs;

// The wrappers below call map_page and map_sg without a test, so every table in use must fill
// them. They skip unmap_page, unmap_sg and the two plain sync_single hooks when null, and a null
// mapping_error selects a default test.
struct dma_map_ops {
	void *(*alloc_coherent)(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
	void (*free_coherent)(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
	dma_addr_t (*map_page)(device *dev, page *page, unsigned long offset, size_t size,
			       dma_data_direction dir, dma_attrs *attrs);
	void (*unmap_page)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir, dma_attrs *attrs);
	int (*map_sg)(device *dev, sg_entry *sg, int nents, dma_data_direction dir, dma_attrs *attrs);
	void (*unmap_sg)(device *dev, sg_entry *sg, int nents, dma_data_direction dir, dma_attrs *attrs);
	void (*sync_single_for_cpu)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
	void (*sync_single_for_device)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
	void (*sync_single_range_for_cpu)(device *dev, dma_addr_t dma_handle, unsigned long offset, size_t size,
					  dma_data_direction dir);
	void (*sync_single_range_for_device)(device *dev, dma_addr_t dma_handle, unsigned long offset, size_t size,
					     dma_data_direction dir);
	void (*sync_sg_for_cpu)(device *dev, sg_entry *sg, int nelems, dma_data_direction dir);
	void (*sync_sg_for_device)(device *dev, sg_entry *sg, int nelems, dma_data_direction dir);
	int (*mapping_error)(device *dev, dma_addr_t dma_addr);
	int (*dma_supported)(device *dev, u64 mask);
	int (*set_dma_mask)(device *dev, u64 mask);
	int is_phys;
};

__BEGIN_C
extern const dma_map_ops *dma_ops;
extern const dma_map_ops nommu_dma_ops;
extern int no_iommu, force_iommu, iommu_merge, panic_on_overflow, iommu_sac_force, forbid_dac;
extern int iommu_pass_through, swiotlb, use_calgary, iommu_detected;

int dma_supported(device *dev, u64 mask);
[[nodiscard]] int dma_set_mask(device *dev, u64 mask);
void *dma_generic_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_addr, gfp_t flag);
// The kernel address, with the bus address in *handle, or null.
void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle);
void pci_iommu_alloc(void);
extern const dma_map_ops swiotlb_dma_ops;
extern unsigned long dma32_bootmem_size;
extern void *dma32_bootmem_ptr;
int pci_swiotlb_detect(void);
void pci_swiotlb_init(void);
__END_C

static inline const dma_map_ops *get_dma_ops(device *dev)
{
	// The null test comes first, so callers without a device may pass null and get the global
	// table.
	if (!dev || !dev->archdata.dma_ops)
		return dma_ops;
	return dev->archdata.dma_ops;
}

static inline int dma_mapping_error(device *dev, dma_addr_t dma_addr)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	if (ops->mapping_error)
		return ops->mapping_error(dev, dma_addr);
	// Without a hook, bus address 0 stands for failure, so such a table must not return 0 for a
	// good mapping.
	return dma_addr == 0;
}

static inline dma_addr_t dma_map_page(device *dev, page *page, size_t offset, size_t size, dma_data_direction dir)
{
	return get_dma_ops(dev)->map_page(dev, page, offset, size, dir, nullptr);
}

static inline void dma_unmap_page(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	// A back end with nothing to undo leaves the hook null, and unmapping then does nothing.
	if (ops->unmap_page)
		ops->unmap_page(dev, addr, size, dir, nullptr);
}

static inline dma_addr_t dma_map_single(device *dev, void *ptr, size_t size, dma_data_direction dir)
{
	// Splits the pointer into its page and the offset within it: with 4096-byte pages, an address
	// ending in 0x1234 gives offset 0x234. The pointer must be one virt_to_page can translate, and
	// size is passed on without being limited to the rest of the page.
	return get_dma_ops(dev)->map_page(dev, virt_to_page(ptr), (unsigned long)ptr & (PAGE_SIZE - 1), size, dir,
					  nullptr);
}

static inline void dma_unmap_single(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
	// dma_map_single also goes through map_page, so the page form undoes it.
	dma_unmap_page(dev, addr, size, dir);
}

// Call this before the CPU reads what the device wrote into a buffer that stays mapped; with
// bounce buffers the data may still be in the other copy.
static inline void dma_sync_single_for_cpu(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	if (ops->sync_single_for_cpu)
		ops->sync_single_for_cpu(dev, addr, size, dir);
}

// The opposite hand-over: call it after the CPU has changed a mapped buffer and before the device
// uses it again.
static inline void dma_sync_single_for_device(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	if (ops->sync_single_for_device)
		ops->sync_single_for_device(dev, addr, size, dir);
}

static inline int dma_map_sg(device *dev, sg_entry *sg, int nents, dma_data_direction dir)
{
	// The back end's count comes back unchanged, so the caller has to test it here;
	// dma_mapping_error only judges single addresses.
	return get_dma_ops(dev)->map_sg(dev, sg, nents, dir, nullptr);
}

static inline void dma_unmap_sg(device *dev, sg_entry *sg, int nents, dma_data_direction dir)
{
	const dma_map_ops *ops = get_dma_ops(dev);
	if (ops->unmap_sg)
		ops->unmap_sg(dev, sg, nents, dir, nullptr);
}

// A network buffer mapped for a device's DMA (net/core/skb_dma_map.cc):
// 0, or -ENOMEM with nothing left mapped.
struct sk_buff;
__BEGIN_C
[[nodiscard]] int skb_dma_map(device *dev, sk_buff *skb, dma_data_direction dir);
// Only for a buffer whose skb_dma_map returned 0, as a failed call has already undone its own
// mappings.
void skb_dma_unmap(device *dev, sk_buff *skb, dma_data_direction dir);
__END_C
