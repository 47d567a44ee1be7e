#pragma once
// The page-table walker: caller-supplied callbacks over the directory
// levels and entries of a range of an address space.
#include "vorix/compiler.h"
#include "vorix/mm_types.h"

// Any callback may be empty; a non-zero result stops the walk and is
// returned. The entry callbacks get the entry and the range it covers.
struct mm_walk {
	int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, mm_walk *walk);
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     mm_walk *walk);
	mm_struct *mm;
	void *private_;
};

__BEGIN_C
// Walks [addr, end) of walk->mm; the caller holds its mmap_sem. Returns 0,
// the first non-zero callback result, or -EINVAL without an address space.
[[nodiscard]] int walk_page_range(unsigned long addr, unsigned long end, mm_walk *walk)
	__requires_shared(walk->mm->mmap_sem);
__END_C
