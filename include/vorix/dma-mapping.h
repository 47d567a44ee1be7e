#pragma once
// Coherent DMA memory: visible to the device and the processor at once.
#include "vorix/compiler.h"
#include "vorix/gfp.h"
#include "vorix/types.h"

struct device;

#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ULL : ((1ULL << (n)) - 1))

__BEGIN_C
// The kernel address, with the bus address in *handle, or null.
void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle);
__END_C
