// The page-table walker. It reads the tables under the caller's mmap_sem,
// which keeps every table page of the address space in place; entries
// may still change under it, so callbacks that need a stable entry take
// the table's lock themselves.
#include "vorix/pagewalk.h"
#include "asm/pgtable.h"
#include "asm/pgtable_user.h"
#include "vorix/errno.h"
#include "vorix/hugetlb.h"
#include "vorix/mm.h"

static int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, mm_walk *walk)
{
	pte_t *pte = pte_offset_map(pmd, addr);
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		int err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			return err;
	}
	return 0;
}

static int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, mm_walk *walk)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	int err = 0;
	do {
		unsigned long next = pmd_addr_end(addr, end);
		// A huge entry outside a huge-page region is not a table: skip
		// it rather than clear it as bad.
		if (pmd_large(*pmd) || pmd_none_or_clear_bad(pmd)) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
		} else {
			if (walk->pmd_entry)
				err = walk->pmd_entry(pmd, addr, next, walk);
			if (!err && walk->pte_entry)
				err = walk_pte_range(pmd, addr, next, walk);
		}
		if (err)
			return err;
		addr = next;
		pmd++;
	} while (addr != end);
	return 0;
}

static int walk_pud_range(pgd_t *pgd, unsigned long addr, unsigned long end, mm_walk *walk)
{
	pud_t *pud = pud_offset(pgd, addr);
	int err = 0;
	do {
		unsigned long next = pud_addr_end(addr, end);
		if (pud_large(*pud) || pud_none_or_clear_bad(pud)) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
		} else {
			if (walk->pud_entry)
				err = walk->pud_entry(pud, addr, next, walk);
			if (!err && (walk->pmd_entry || walk->pte_entry || walk->pte_hole))
				err = walk_pmd_range(pud, addr, next, walk);
		}
		if (err)
			return err;
		addr = next;
		pud++;
	} while (addr != end);
	return 0;
}

// Each huge page of a huge-page region's span: its entry, or a hole when
// there is none, so that per-page reports stay in step with the range.
static int walk_hugetlb_range(vm_area_struct *vma, unsigned long addr, unsigned long end, mm_walk *walk)
{
	hstate *h = hstate_vma(vma);
	unsigned long hmask = huge_page_mask(h);
	do {
		unsigned long next = (addr & hmask) + huge_page_size(h);
		if (next > end)
			next = end;
		pte_t *pte = huge_pte_offset(walk->mm, addr & hmask);
		int err = 0;
		if (pte && walk->hugetlb_entry)
			err = walk->hugetlb_entry(pte, hmask, addr, next, walk);
		else if (!pte && walk->pte_hole)
			err = walk->pte_hole(addr, next, walk);
		if (err)
			return err;
		addr = next;
	} while (addr != end);
	return 0;
}

// The part of [addr, next) that one kind of walk covers: a huge-page
// region at addr ends it at the region's end, one further on at its start.
static unsigned long clip_to_regions(mm_struct *mm, unsigned long addr, unsigned long next,
				     vm_area_struct **huge) __requires_shared(mm->mmap_sem)
{
	*huge = nullptr;
	for (vm_area_struct *vma = find_vma(mm, addr); vma && vma->vm_start < next; vma = vma->vm_next) {
		if (!is_vm_hugetlb_page(vma))
			continue;
		if (vma->vm_start <= addr) {
			*huge = vma;
			return vma->vm_end < next ? vma->vm_end : next;
		}
		return vma->vm_start;
	}
	return next;
}

// Holes are reported at every level, so a walk with only pte_hole still
// descends the populated parts to find the empty ones below them.
extern "C" int walk_page_range(unsigned long addr, unsigned long end, mm_walk *walk) __requires_shared(walk->mm->mmap_sem)
{
	if (addr >= end)
		return 0;
	if (!walk->mm)
		return -EINVAL;
	int err = 0;
	do {
		unsigned long next = pgd_addr_end(addr, end);
		vm_area_struct *huge;
		next = clip_to_regions(walk->mm, addr, next, &huge);
		pgd_t *pgd = pgd_offset(walk->mm, addr);
		if (huge) {
			err = walk_hugetlb_range(huge, addr, next, walk);
		} else if (pgd_none_or_clear_bad(pgd)) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
		} else {
			if (walk->pgd_entry)
				err = walk->pgd_entry(pgd, addr, next, walk);
			if (!err && (walk->pud_entry || walk->pmd_entry || walk->pte_entry || walk->pte_hole))
				err = walk_pud_range(pgd, addr, next, walk);
		}
		if (err)
			return err;
		addr = next;
	} while (addr != end);
	return 0;
}
