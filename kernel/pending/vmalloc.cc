// Stand-in until vmalloc is built: the list of areas registered before it
// starts, and page-range mapping through single kernel entries (each
// missing table is created on the way).
#include "asm/pgtable.h"
#include "vorix/errno.h"
#include "vorix/mm.h"
#include "vorix/vmalloc.h"

extern "C" {
vm_struct *vmlist;

int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot, page **pages)
{
	unsigned long nr = size >> PAGE_SHIFT;
	for (unsigned long i = 0; i < nr; i++) {
		pte_t *pte = populate_extra_pte(start + (i << PAGE_SHIFT));
		if (!pte)
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(pages[i]), prot));
	}
	return (int)nr;
}
}

// Only the kernel's own page tables exist so far: there is nothing to
// copy the mappings into. Weak, so that the fault handler's version wins.
extern "C" __weak void vmalloc_sync_all(void) {}
