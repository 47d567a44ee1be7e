// The direct mapping of physical memory and the freeing of start-up memory.
#include "arch/x86/mm/mm_internal.h"
#include "asm/e820.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/processor.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "asm/tlbflush.h"
#include "vorix/export.h"
#include "vorix/init.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/panic.h"
#include "vorix/printk.h"
#include "vorix/string.h"
#include "asm/cacheflush.h"

extern "C" {
// The two early parameters below overwrite this one flag, so whichever handler runs last decides.
int direct_gbpages = 1;
// All three are page frame numbers, not addresses: pages from start up to end are in use, and
// those from end up to top are still free.
unsigned long e820_table_start, e820_table_end, e820_table_top;
}

static int __init parse_direct_gbpages_off(char *arg)
{
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

static int __init parse_direct_gbpages_on(char *arg)
{
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

// The mask goes into the saved feature word as well as this processor's register, so the two agree
// on the bit.
static void set_in_cr4(unsigned long mask)
{
	mmu_cr4_features |= mask;
	write_cr4(read_cr4() | mask);
}

// CPUID leaf 1 reports global-page support in EDX bit 13.
static bool cpu_has_pge(void)
{
	u32 a = 1, b, c = 0, d;
	native_cpuid(&a, &b, &c, &d);
	return d & (1u << 13);
}

// Reserves the pool the walkers take new page-table pages from.
static void __init find_early_table_space(unsigned long start, unsigned long end, bool use_gbpages)
{
	unsigned long tables = direct_map_table_bytes(start, end, use_gbpages);
	// The search stops at max_pfn_mapped because the tables are written through mappings that must
	// already exist.
	u64 pool = find_e820_area(0x8000, max_pfn_mapped << PAGE_SHIFT, tables, PAGE_SIZE);
	if (pool == (u64)-1)
		panic("Cannot find space for the kernel page tables");

	e820_table_start = pool >> PAGE_SHIFT;
	// The pool starts out empty, with end equal to start.
	e820_table_end = e820_table_start;
	e820_table_top = e820_table_start + (tables >> PAGE_SHIFT);

	printk(KERN_DEBUG "kernel direct mapping tables up to %lx @ %lx-%lx\n", end,
	       e820_table_start << PAGE_SHIFT, e820_table_top << PAGE_SHIFT);
}

extern "C" unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	printk(KERN_INFO "init_memory_mapping: %016lx-%016lx\n", start, end);

	set_in_cr4(X86_CR4_PSE);
	if (cpu_has_pge()) {
		set_in_cr4(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}

	// One value feeds both the split and the pool estimate, so the tables are sized for the page
	// sizes really chosen.
	bool use_gbpages = direct_gbpages;
	direct_map_range mr[NR_RANGE_MR];
	int nr_range = split_mem_range(mr, start, end, use_gbpages);
	for (int i = 0; i < nr_range; i++)
		printk(KERN_DEBUG " %010lx - %010lx page %s\n", (unsigned long)mr[i].start,
		       (unsigned long)mr[i].end, direct_map_range_size(&mr[i]));

	if (!after_bootmem)
		find_early_table_space(start, end, use_gbpages);

	// Only the last range's result survives the loop; with no ranges, the requested end is
	// returned. The caller gets a frame number: 0x40000000 becomes 0x40000 with 4 KiB pages.
	unsigned long ret = end;
	for (int i = 0; i < nr_range; i++)
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);

	if (!after_bootmem)
		mmu_cr4_features = read_cr4();
	__flush_tlb_all();

	// This has to follow the mapping loop, when the number of table pages used is known; the
	// unused tail of the pool stays unreserved.
	if (!after_bootmem && e820_table_end > e820_table_start)
		reserve_early(e820_table_start << PAGE_SHIFT, e820_table_end << PAGE_SHIFT, "PGTABLE");

	return ret >> PAGE_SHIFT;
}

extern "C" void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PAGE_ALIGN(begin);
	unsigned long end_aligned = end & PAGE_MASK;
	if (begin_aligned != begin || end_aligned != end)
		end_aligned -= PAGE_SIZE;
	begin = begin_aligned;
	end = end_aligned;
	// Besides skipping an empty range, this keeps the unsigned page count below from wrapping.
	if (begin >= end)
		return;

	// The range may be read-only or non-executable in the kernel mapping.
	(void)set_memory_rw(begin, (end - begin) >> PAGE_SHIFT);

	printk(KERN_INFO "Freeing %s: %luk freed\n", what, (end - begin) >> 10);

	for (unsigned long addr = begin; addr < end; addr += PAGE_SIZE) {
		page *page = virt_to_page((void *)addr);
		ClearPageReserved(page);
		init_page_count(page);
		// The fill must come before free_page, after which the page may already have a new owner.
		memset((void *)addr, 0xcc, PAGE_SIZE);
		free_page(addr);
		totalram_pages++;
	}
}

extern "C" void free_initmem(void)
{
	free_init_pages("unused kernel memory", (unsigned long)__init_begin, (unsigned long)__init_end);
}

extern "C" void free_initrd_mem(unsigned long start, unsigned long end)
{
	free_init_pages("initrd memory", start, end);
}
EXPORT_SYMBOL(free_initrd_mem);
