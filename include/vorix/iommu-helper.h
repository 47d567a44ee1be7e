#pragma once
// The bitmap areas hardware IOMMU drivers hand out, kept off segment
// boundaries the device cannot cross.
#include "vorix/compiler.h"
#include "vorix/types.h"

__BEGIN_C
int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift, unsigned long boundary_size);
// The first bit of a reserved area of nr bits below size, or ~0UL.
unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start, unsigned int nr,
			       unsigned long shift, unsigned long boundary_size, unsigned long align_mask);
void iommu_area_reserve(unsigned long *map, unsigned long i, int len);
void iommu_area_free(unsigned long *map, unsigned long start, unsigned int nr);
unsigned long iommu_num_pages(unsigned long addr, unsigned long len, unsigned long io_page_size);
__END_C
