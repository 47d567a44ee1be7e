// The virtual memory map: the descriptor array is one virtually contiguous
// range at a fixed address, backed only where sections hold memory. These
// are the generic steps; the architecture maps with large pages where it
// can (vmemmap_populate).
#include "asm/pgtable.h"
#include "vorix/bootmem.h"
#include "vorix/errno.h"
#include "vorix/memory_model.h"
#include "vorix/mm.h"
#include "vorix/printk.h"
#include "vorix/slab.h"

// Zeroed memory of size bytes (a power of two), aligned to its size.
extern "C" void *vmemmap_alloc_block(unsigned long size, int node)
{
	// Page allocator blocks are naturally aligned to their order, and bootmem gets size a second
	// time as the alignment, so both paths keep the same promise. Either may return null, which
	// the callers test.
	if (slab_is_available())
		return (void *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, get_order(size));
	return __alloc_bootmem_node_nopanic(NODE_DATA(node), size, size, BOOTMEM_LOW_LIMIT);
}

extern "C" void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end)
{
	// A descriptor page on another node is only reported: the mapping stays and works, with slower
	// access. The range is half open, hence end - 1 in the message.
	if (early_pfn_to_nid(pte_pfn(*pte)) != node)
		printk(KERN_WARNING "[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

extern "C" pte_t *vmemmap_pte_populate(pmd_t *pmd, unsigned long addr, int node)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	// A filled entry is kept, so a repeated or overlapping call allocates nothing twice.
	if (pte_none(*pte)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		// The leaf level maps the block itself as descriptor storage. In the three levels above,
		// the block becomes the next table, which relies on zeroed memory reading as empty
		// entries.
		set_pte(pte, pfn_pte(__pa(p) >> PAGE_SHIFT, PAGE_KERNEL));
	}
	return pte;
}

extern "C" pmd_t *vmemmap_pmd_populate(pud_t *pud, unsigned long addr, int node)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pmd_populate_kernel(pmd, (pte_t *)p);
	}
	return pmd;
}

extern "C" pud_t *vmemmap_pud_populate(pgd_t *pgd, unsigned long addr, int node)
{
	pud_t *pud = pud_offset(pgd, addr);
	if (pud_none(*pud)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pud_populate(pud, (pmd_t *)p);
	}
	return pud;
}

extern "C" pgd_t *vmemmap_pgd_populate(unsigned long addr, int node)
{
	pgd_t *pgd = pgd_offset_k(addr);
	if (pgd_none(*pgd)) {
		void *p = vmemmap_alloc_block(PAGE_SIZE, node);
		if (!p)
			return nullptr;
		pgd_populate(pgd, (pud_t *)p);
	}
	return pgd;
}

extern "C" int vmemmap_populate_basepages(struct page *start_page, unsigned long pages, int node)
{
	unsigned long addr = (unsigned long)start_page;
	unsigned long end = (unsigned long)(start_page + pages);

	// Steps are not rounded, so start_page should sit on a page boundary. With 64-byte descriptors
	// and 4096-byte pages, 100 descriptors span 6400 bytes and take two passes.
	for (; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgd = vmemmap_pgd_populate(addr, node);
		// Failure at any level undoes nothing; tables and pages from earlier passes stay, and a
		// later call reuses them.
		if (!pgd)
			return -ENOMEM;
		pud_t *pud = vmemmap_pud_populate(pgd, addr, node);
		if (!pud)
			return -ENOMEM;
		pmd_t *pmd = vmemmap_pmd_populate(pud, addr, node);
		if (!pmd)
			return -ENOMEM;
		pte_t *pte = vmemmap_pte_populate(pmd, addr, node);
		if (!pte)
			return -ENOMEM;
		vmemmap_verify(pte, node, addr, addr + PAGE_SIZE);
	}
	return 0;
}

extern "C" struct page *sparse_mem_map_populate(unsigned long pnum, int nid)
{
	// The address is computed, not allocated: it must not be dereferenced until vmemmap_populate
	// has backed it.
	struct page *map = vmemmap + section_nr_to_pfn(pnum);
	if (vmemmap_populate(map, PAGES_PER_SECTION, nid))
		return nullptr;
	return map;
}
