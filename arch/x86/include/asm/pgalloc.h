#pragma once
// Page-table pages of user address spaces (arch/x86/mm/pgtable.cc). Every
// user top-level table is on pgd_list so that changes to the kernel half
// can be copied into each of them.
#include "asm/pgtable_64_types.h"
#include "asm/pgtable_types.h"
#include "vorix/list.h"
#include "vorix/types.h"

struct mm_struct;
struct page;
struct vm_area_struct;

// Entries 272..511 of every top-level table copy the reference table.
#define KERNEL_PGD_BOUNDARY 272
#define KERNEL_PGD_PTRS (PTRS_PER_PGD - KERNEL_PGD_BOUNDARY)

// Kernel page-table pages: may sleep, retried, zeroed.
#define PGALLOC_GFP 0x84d0u

__BEGIN_C
extern list_head pgd_list;
extern gfp_t __userpte_alloc_gfp;

// The new table (the caller makes it mm's), or null.
pgd_t *pgd_alloc(mm_struct *mm);
void pgd_free(mm_struct *mm, pgd_t *pgd);
mm_struct *pgd_page_get_mm(page *pg);
page *pte_alloc_one(mm_struct *mm, unsigned long address);
pte_t *pte_alloc_one_kernel(mm_struct *mm, unsigned long address);
void pte_free(mm_struct *mm, page *pte);

int ptep_test_and_clear_young(vm_area_struct *vma, unsigned long address, pte_t *ptep);
int ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, pte_t *ptep);
int ptep_set_access_flags(vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry,
			  int dirty);
// Nothing to reserve at the top of this address space.
void reserve_top_address(unsigned long reserve);
__END_C
