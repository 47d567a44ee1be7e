// Areas of an IOMMU's page bitmap: first fit from a starting bit, aligned,
// and never across the device's segment boundary.
#include "vorix/bitops.h"
#include "vorix/bug.h"
#include "vorix/iommu-helper.h"

extern "C" int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
				      unsigned long boundary_size)
{
	BUG_ON(boundary_size == 0 || (boundary_size & (boundary_size - 1)));
	unsigned long offset = (shift + index) & (boundary_size - 1);
	return offset + nr > boundary_size;
}

extern "C" void iommu_area_reserve(unsigned long *map, unsigned long i, int len)
{
	for (unsigned long end = i + (unsigned long)len; i < end; i++)
		__set_bit((long)i, map);
}

extern "C" void iommu_area_free(unsigned long *map, unsigned long start, unsigned int nr)
{
	for (unsigned long end = start + nr; start < end; start++)
		__clear_bit((long)start, map);
}

extern "C" unsigned long iommu_area_alloc(unsigned long *map, unsigned long size, unsigned long start,
					  unsigned int nr, unsigned long shift, unsigned long boundary_size,
					  unsigned long align_mask)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = (index + align_mask) & ~align_mask;
		unsigned long end = index + nr;
		// An area never ends on the last bit: callers keep it as a guard.
		if (end >= size)
			return ~0UL;
		unsigned long busy = find_next_bit(map, end, index);
		if (busy < end) {
			start = busy + 1;
			continue;
		}
		if (iommu_is_span_boundary((unsigned int)index, nr, shift, boundary_size)) {
			start = index + 1;
			continue;
		}
		iommu_area_reserve(map, index, (int)nr);
		return index;
	}
}

extern "C" unsigned long iommu_num_pages(unsigned long addr, unsigned long len, unsigned long io_page_size)
{
	unsigned long size = (addr & (io_page_size - 1)) + len;
	return DIV_ROUND_UP(size, io_page_size);
}
