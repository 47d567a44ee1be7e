// Page-table pages: top-level tables of user address spaces (kept on
// pgd_list so that kernel mappings reach all of them), PTE pages with
// their own lock, their batched freeing, and the entry helpers for the
// accessed and dirty state.
#include "asm/pgalloc.h"
#include "asm/pgtable.h"
#include "asm/tlb.h"
#include "asm/tlbflush.h"
#include "vorix/bitops.h"
#include "vorix/errno.h"
#include "vorix/gfp.h"
#include "vorix/init.h"
#include "vorix/mm.h"
#include "vorix/spinlock.h"
#include "vorix/string.h"
#include "vorix/vmstat.h"
#include "vorix/swap.h"

extern "C" {
DEFINE_SPINLOCK(pgd_lock);
list_head pgd_list = LIST_HEAD_INIT(pgd_list);
gfp_t __userpte_alloc_gfp = PGALLOC_GFP;
}

static int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	// Page-table pages come from low memory: there is no high memory to
	// leave out, so the option only clears a bit that is not set.
	if (strcmp(arg, "nohigh") == 0)
		__userpte_alloc_gfp &= ~__GFP_HIGHMEM;
	else
		return -EINVAL;
	return 0;
}
early_param("userpte", setup_userpte);

extern "C" void reserve_top_address(unsigned long reserve) {}

extern "C" mm_struct *pgd_page_get_mm(page *pg) { return (mm_struct *)pg->index; }

extern "C" pgd_t *pgd_alloc(mm_struct *mm)
{
	pgd_t *pgd = (pgd_t *)__get_free_page(PGALLOC_GFP);
	if (!pgd)
		return nullptr;

	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	memcpy(pgd + KERNEL_PGD_BOUNDARY, swapper_pg_dir + KERNEL_PGD_BOUNDARY,
	       KERNEL_PGD_PTRS * sizeof(pgd_t));
	page *pg = virt_to_page(pgd);
	pg->index = (unsigned long)mm;
	list_add(&pg->lru, &pgd_list);
	spin_unlock_irqrestore(&pgd_lock, flags);
	return pgd;
}

extern "C" void pgd_free(mm_struct *mm, pgd_t *pgd)
{
	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	list_del(&virt_to_page(pgd)->lru);
	spin_unlock_irqrestore(&pgd_lock, flags);
	free_page((unsigned long)pgd);
}

static void pgtable_page_ctor(page *pg)
{
	__raw_spin_lock_init(&pg->ptl, "&(&((page)->ptl))->rlock", nullptr);
	inc_zone_page_state(pg, NR_PAGETABLE);
}

static void pgtable_page_dtor(page *pg)
{
	pg->mapping = nullptr;
	dec_zone_page_state(pg, NR_PAGETABLE);
}

extern "C" page *pte_alloc_one(mm_struct *mm, unsigned long address)
{
	page *pte = alloc_pages(__userpte_alloc_gfp, 0);
	if (pte)
		pgtable_page_ctor(pte);
	return pte;
}

extern "C" pte_t *pte_alloc_one_kernel(mm_struct *mm, unsigned long address)
{
	return (pte_t *)__get_free_page(PGALLOC_GFP);
}

extern "C" void pte_free(mm_struct *mm, page *pte)
{
	pgtable_page_dtor(pte);
	__free_page(pte);
}

extern "C" void tlb_flush_mmu(mmu_gather *tlb)
{
	if (!tlb->need_flush)
		return;
	tlb->need_flush = 0;
	flush_tlb_mm(tlb->mm);
	// User pages may have other references: drop the gather's one.
	free_pages_and_swap_cache(tlb->pages, (int)tlb->nr);
	tlb->nr = 0;

	// Larger batches once a page for the array can be had.
	if (tlb->pages == tlb->local) {
		unsigned long addr = __get_free_page(GFP_ATOMIC);
		if (addr) {
			tlb->pages = (page **)addr;
			tlb->max = PAGE_SIZE / sizeof(page *);
		}
	}
}

extern "C" void tlb_remove_page(mmu_gather *tlb, page *pg)
{
	tlb->need_flush = 1;
	if (tlb->nr == MMU_GATHER_FAST) {
		free_page_and_swap_cache(pg);
		return;
	}
	tlb->pages[tlb->nr++] = pg;
	if (tlb->nr >= tlb->max)
		tlb_flush_mmu(tlb);
}

extern "C" void ___pte_free_tlb(mmu_gather *tlb, page *pte)
{
	pgtable_page_dtor(pte);
	tlb_remove_page(tlb, pte);
}

extern "C" void ___pmd_free_tlb(mmu_gather *tlb, pmd_t *pmd) { tlb_remove_page(tlb, virt_to_page(pmd)); }

extern "C" void ___pud_free_tlb(mmu_gather *tlb, pud_t *pud) { tlb_remove_page(tlb, virt_to_page(pud)); }

extern "C" int ptep_test_and_clear_young(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	if (!(pte_val(*ptep) & _PAGE_ACCESSED))
		return 0;
	return test_and_clear_bit(_PAGE_BIT_ACCESSED, (volatile unsigned long *)&ptep->pte);
}

extern "C" int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	int young = ptep_test_and_clear_young(vma, address, ptep);
	if (young)
		flush_tlb_page(vma, address);
	return young;
}

extern "C" int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep,
				     pte_t entry, int dirty)
{
	int changed = pte_val(*ptep) != pte_val(entry);
	if (changed && dirty) {
		set_pte(ptep, entry);
		flush_tlb_page(vma, address);
	}
	return changed;
}
