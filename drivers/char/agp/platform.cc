// What the AGP core needs of this machine: uncached pages below 4 GiB,
// the translation table's memory and a cache flush on every processor.
#include "drivers/char/agp/agp.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/sched.h"
#include "vorix/smp.h"
#include "vorix/swap.h"
#include "asm/cacheflush.h"
#include "asm/cpufeature.h"
#include "asm/cpuinfo.h"
#include "asm/msr.h"
#include "asm/processor.h"
#include "vorix/dma-mapping.h"
#include "vorix/pci.h"

extern "C" {

// GFP_DMA32 keeps the page below 4 GiB. The page is still cached here; agp_platform_set_pages_uc
// changes that separately.
page *agp_platform_alloc_page(void) { return alloc_page(GFP_KERNEL | GFP_DMA32 | __GFP_ZERO); }
void agp_platform_free_page(page *page) { __free_page(page); }
void agp_platform_get_page(page *page) { get_page(page); }
void agp_platform_put_page(page *page) { put_page(page); }
// Widened before the shift, so frame 0x12345 gives 0x12345000 and high frames keep their top bits.
u64 agp_platform_page_phys(page *page) { return (u64)page_to_pfn(page) << PAGE_SHIFT; }

// Null slots are skipped. It stops at the first failure with earlier pages already uncached, so
// the caller has to restore them.
int agp_platform_set_pages_uc(page **pages, int count)
{
	for (int i = 0; i < count; i++)
		if (pages[i] && _set_memory_uc((unsigned long)page_address(pages[i]), 1))
			return -EINVAL;
	return 0;
}

int agp_platform_set_pages_wb(page **pages, int count)
{
	for (int i = 0; i < count; i++)
		if (pages[i] && _set_memory_wb((unsigned long)page_address(pages[i]), 1))
			return -EINVAL;
	return 0;
}

// Takes 2^order contiguous pages, four for order 2. The physical address is stored only on
// success.
void *agp_platform_alloc_table(int order, u64 *phys)
{
	unsigned long table = __get_free_pages(GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, order);
	if (!table)
		return nullptr;
	if (_set_memory_uc(table, 1 << order)) {
		free_pages(table, order);
		return nullptr;
	}
	*phys = __pa(table);
	return (void *)table;
}

// The memory must be write-back again before the allocator hands it to someone else. The order
// must be the one used at allocation.
void agp_platform_free_table(void *table, int order)
{
	(void)_set_memory_wb((unsigned long)table, 1 << order);
	free_pages((unsigned long)table, order);
}

static void ipi_handler(void *) { native_wbinvd(); }

void agp_platform_flush_all_caches(void)
{
	// Runs on the calling processor too, and the last argument waits until the handlers have
	// finished.
	if (on_each_cpu(ipi_handler, nullptr, 1) != 0)
		panic("agpgart: timed out waiting for the other CPUs!\n");
}

unsigned long agp_platform_ram_pages(void) { return totalram_pages; }
const char *agp_platform_comm(void) { return current->comm; }

void *agp_platform_page_address(page *page) { return page_address(page); }

void *agp_platform_alloc_coherent(pci_dev *dev, int count, page **pages)
{
	dma_addr_t bus;
	void *addr = dma_alloc_coherent(&dev->dev, (size_t)count * PAGE_SIZE, &bus, GFP_KERNEL);
	if (!addr)
		return nullptr;
	// The range is contiguous, so its first page is enough to free it later.
	for (int i = 0; i < count; i++)
		pages[i] = virt_to_page((char *)addr + (size_t)i * PAGE_SIZE);
	return addr;
}

void agp_platform_free_coherent(pci_dev *dev, int count, page *first)
{
	// The bus address was not kept, so it is rebuilt from the page frame; this relies on the two
	// being equal for this device.
	dma_free_coherent(&dev->dev, (size_t)count * PAGE_SIZE, page_address(first),
			  (dma_addr_t)page_to_pfn(first) << PAGE_SHIFT);
}

bool agp_platform_has_clflush(void) { return boot_cpu_has(X86_FEATURE_CLFLSH); }
void agp_platform_clflush(void *addr, unsigned int size) { clflush_cache_range(addr, size); }
int agp_platform_wbinvd_all(void) { return wbinvd_on_all_cpus(); }
}
