/*
 * Declares the pool's sizing constants, its shared state and the DMA operations built on it. A
 * buffer is mapped to get a device address, handed back and forth with the sync calls while the
 * mapping lives, then unmapped with the same size and direction.
 */
#pragma once
// Software bounce buffers: a pool of low memory through which devices that
// cannot reach a buffer are handed a copy of it.
#include "vorix/compiler.h"
#include "vorix/dma-mapping.h"
#include "vorix/types.h"

// A slab is 1 << 11 = 2048 bytes, so two slabs cover a 4096-byte page.
#define IO_TLB_SHIFT 11
#define IO_TLB_SLAB (1UL << IO_TLB_SHIFT)
// Counted in slabs: 128 * 2048 bytes is 256 KiB.
#define IO_TLB_SEGSIZE 128
// 1 MiB expressed in slabs: 1048576 >> 11 = 512.
#define IO_TLB_MIN_SLABS ((1UL << 20) >> IO_TLB_SHIFT)
// In bytes, unlike the slab count above: 64 MiB is 32768 slabs.
#define IO_TLB_DEFAULT_SIZE (64UL << 20)

enum dma_sync_target {
	SYNC_FOR_CPU = 0,
	SYNC_FOR_DEVICE = 1,
};

struct sg_entry;

__BEGIN_C
extern int swiotlb_force;
extern char *swiotlb_start, *swiotlb_end;
extern unsigned long io_tlb_nslabs;
extern unsigned long io_tlb_overflow;
extern unsigned int *io_tlb_list;
extern unsigned int io_tlb_index;
extern phys_addr_t *io_tlb_orig_addr;
extern void *io_tlb_overflow_buffer;

void swiotlb_init(int verbose);
void swiotlb_init_early(size_t default_size, int verbose);
[[nodiscard]] int swiotlb_init_late(size_t default_size);
void swiotlb_free(void);
void swiotlb_print_info(void);
int is_swiotlb_buffer(phys_addr_t paddr);

// Test the returned address with swiotlb_dma_mapping_error before giving it to the device.
dma_addr_t swiotlb_map_page(device *dev, page *page, unsigned long offset, size_t size, dma_data_direction dir,
			    dma_attrs *attrs);
void swiotlb_unmap_page(device *dev, dma_addr_t dev_addr, size_t size, dma_data_direction dir, dma_attrs *attrs);
// By the DMA mapping convention a return of 0 means that nothing was mapped.
int swiotlb_map_sg_attrs(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir, dma_attrs *attrs);
int swiotlb_map_sg(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir);
void swiotlb_unmap_sg_attrs(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir, dma_attrs *attrs);
void swiotlb_unmap_sg(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir);
void swiotlb_sync_single_for_cpu(device *dev, dma_addr_t dev_addr, size_t size, dma_data_direction dir);
void swiotlb_sync_single_for_device(device *dev, dma_addr_t dev_addr, size_t size, dma_data_direction dir);
// dev_addr stays the address the mapping returned; the part to sync is chosen by offset.
void swiotlb_sync_single_range_for_cpu(device *dev, dma_addr_t dev_addr, unsigned long offset, size_t size,
				       dma_data_direction dir);
void swiotlb_sync_single_range_for_device(device *dev, dma_addr_t dev_addr, unsigned long offset, size_t size,
					  dma_data_direction dir);
void swiotlb_sync_sg_for_cpu(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir);
void swiotlb_sync_sg_for_device(device *dev, sg_entry *sgl, int nelems, dma_data_direction dir);
// Two addresses come back: the return value for the processor, and *dma_handle for the device.
// Freeing needs both, plus the size.
void *swiotlb_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags);
void swiotlb_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dev_addr);
int swiotlb_dma_supported(device *dev, u64 mask);
int swiotlb_dma_mapping_error(device *dev, dma_addr_t dma_addr);
void swiotlb_bounce(phys_addr_t phys, char *dma_addr, size_t size, dma_data_direction dir);
void swiotlb_full(device *dev, size_t size, dma_data_direction dir, int do_panic);
__END_C
