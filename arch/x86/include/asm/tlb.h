#pragma once
// Batched freeing of pages (page-table pages among them) whose
// translations may still be cached: they are freed only after the
// address space's TLBs were flushed.
#include "asm/pgtable_types.h"
#include "vorix/compiler.h"

struct mm_struct;
struct page;

#define MMU_GATHER_BUNDLE 8
// nr in fast mode: nothing can hold a stale translation, free at once.
#define MMU_GATHER_FAST (~0U)

struct mmu_gather {
	mm_struct *mm;
	unsigned int nr;		/* pages gathered, or MMU_GATHER_FAST */
	unsigned int max;		/* capacity of pages */
	unsigned int need_flush;
	unsigned int fullmm;		/* the whole space goes (exit) */
	page **pages;			/* local, or a page of 512 slots */
	page *local[MMU_GATHER_BUNDLE];
};

__BEGIN_C
// Hands one page to the gather; flushes and frees when the gather is full.
void tlb_remove_page(mmu_gather *tlb, page *pg);
// Flushes the address space's TLBs and frees the gathered pages.
void tlb_flush_mmu(mmu_gather *tlb);
void ___pte_free_tlb(mmu_gather *tlb, page *pte);
void ___pmd_free_tlb(mmu_gather *tlb, pmd_t *pmd);
void ___pud_free_tlb(mmu_gather *tlb, pud_t *pud);
__END_C
