// TCE tables: per-bus translation entries, big-endian, each written back
// from the processor cache so that the bridge sees it.
#include "asm/calgary.h"
#include "asm/cacheflush.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/page.h"
#include "vorix/bootmem.h"
#include "vorix/dma-mapping.h"

static inline void flush_tce(void *tceaddr)
{
	if (boot_cpu_has(X86_FEATURE_CLFLSH))
		clflush_cache_range(tceaddr, sizeof(u64));
	else
		(void)wbinvd_on_all_cpus();
}

extern "C" void tce_build(iommu_table *tbl, unsigned long index, unsigned int npages, unsigned long uaddr,
			  int direction)
{
	u64 t = 1ULL << TCE_READ_SHIFT;
	if (direction != DMA_TO_DEVICE)
		t |= 1ULL << TCE_WRITE_SHIFT;
	u64 *tp = (u64 *)tbl->it_base + index;
	while (npages--) {
		u64 rpn = (u64)__pa(uaddr) >> PAGE_SHIFT;
		t &= ~TCE_RPN_MASK;
		t |= rpn << TCE_RPN_SHIFT;
		*tp = __builtin_bswap64(t);
		flush_tce(tp);
		uaddr += PAGE_SIZE;
		tp++;
	}
}

extern "C" void tce_free(iommu_table *tbl, long index, unsigned int npages)
{
	u64 *tp = (u64 *)tbl->it_base + index;
	while (npages--) {
		*tp = 0;
		flush_tce(tp);
		tp++;
	}
}
