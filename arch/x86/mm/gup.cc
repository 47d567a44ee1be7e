// Pinning the pages behind a user buffer without taking the map lock: the
// walk runs with interrupts off, so no page-table page can be freed under
// it (their freeing waits for a shoot-down interrupt this CPU would have
// to answer). Whatever the walk cannot take goes to get_user_pages.
#include "asm/irqflags.h"
#include "asm/pgtable.h"
#include "asm/pgtable_user.h"
#include "vorix/mm.h"
#include "vorix/rwsem.h"
#include "vorix/sched.h"
#include "vorix/uaccess.h"

namespace {

pteval_t wanted_bits(int write)
{
	return _PAGE_PRESENT | _PAGE_USER | (write ? _PAGE_RW : 0);
}

// The head's count takes every small page of a huge entry in one addition.
bool gup_huge(unsigned long entry, unsigned long addr, unsigned long end, unsigned long size,
	      int write, page **pages, int *nr)
{
	pteval_t want = wanted_bits(write);
	if ((entry & want) != want)
		return false;
	page *head = pfn_to_page((entry & PTE_PFN_MASK) >> PAGE_SHIFT);
	page *pg = head + ((addr & (size - 1)) >> PAGE_SHIFT);
	int refs = 0;
	do {
		pages[*nr] = pg;
		(*nr)++;
		pg++;
		refs++;
		addr += PAGE_SIZE;
	} while (addr != end);
	atomic_add(refs, &compound_head(head)->_count);
	return true;
}

bool gup_pte_range(pmd_t pmd, unsigned long addr, unsigned long end, int write, page **pages, int *nr)
{
	pteval_t want = wanted_bits(write);
	pte_t *ptep = pte_offset_map(&pmd, addr);
	do {
		pte_t pte = *ptep;
		if ((pte_val(pte) & want) != want || pte_special(pte))
			return false;
		page *pg = pfn_to_page(pte_pfn(pte));
		get_page(pg);
		pages[*nr] = pg;
		(*nr)++;
	} while (ptep++, addr += PAGE_SIZE, addr != end);
	return true;
}

bool gup_pmd_range(pud_t pud, unsigned long addr, unsigned long end, int write, page **pages, int *nr)
{
	pmd_t *pmdp = pmd_offset(&pud, addr);
	do {
		pmd_t pmd = *pmdp;
		unsigned long next = pmd_addr_end(addr, end);
		if (pmd_none(pmd))
			return false;
		if (pmd_large(pmd)) {
			if (!gup_huge(pmd_val(pmd), addr, next, PMD_SIZE, write, pages, nr))
				return false;
		} else if (!gup_pte_range(pmd, addr, next, write, pages, nr)) {
			return false;
		}
	} while (pmdp++, addr = pmd_addr_end(addr, end), addr != end);
	return true;
}

bool gup_pud_range(pgd_t pgd, unsigned long addr, unsigned long end, int write, page **pages, int *nr)
{
	pud_t *pudp = pud_offset(&pgd, addr);
	do {
		pud_t pud = *pudp;
		unsigned long next = pud_addr_end(addr, end);
		if (pud_none(pud))
			return false;
		if (pud_large(pud)) {
			if (!gup_huge(pud_val(pud), addr, next, PUD_SIZE, write, pages, nr))
				return false;
		} else if (!gup_pmd_range(pud, addr, next, write, pages, nr)) {
			return false;
		}
	} while (pudp++, addr = pud_addr_end(addr, end), addr != end);
	return true;
}

// Pages pinned from start before the first entry the walk cannot take.
// Interrupts must be off.
int gup_walk(mm_struct *mm, unsigned long addr, unsigned long end, int write, page **pages)
{
	int nr = 0;
	pgd_t *pgdp = pgd_offset(mm, addr);
	do {
		pgd_t pgd = *pgdp;
		unsigned long next = pgd_addr_end(addr, end);
		if (pgd_none(pgd))
			break;
		if (!gup_pud_range(pgd, addr, next, write, pages, &nr))
			break;
	} while (pgdp++, addr = pgd_addr_end(addr, end), addr != end);
	return nr;
}

} // namespace

// Never sleeps, never faults: the pages pinned, possibly 0. Any context.
extern "C" int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	start &= PAGE_MASK;
	unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
	unsigned long end = start + len;
	if (nr_pages <= 0 || end < start ||
	    !access_ok(write ? VERIFY_WRITE : VERIFY_READ, (void *)start, len))
		return 0;

	unsigned long flags;
	local_irq_save(flags);
	int nr = gup_walk(current_mm(), start, end, write, pages);
	local_irq_restore(flags);
	return nr;
}

// May sleep: the pages pinned or a negative errno.
extern "C" int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages)
{
	mm_struct *mm = current_mm();
	start &= PAGE_MASK;
	unsigned long len = (unsigned long)nr_pages << PAGE_SHIFT;
	unsigned long end = start + len;
	int nr = 0;

	// A range reaching the top of the 47-bit user half (or wrapping) is
	// left to get_user_pages, which gives the right answer for it.
	if (nr_pages > 0 && end >= start && !(end >> 47)) {
		local_irq_disable();
		nr = gup_walk(mm, start, end, write, pages);
		local_irq_enable();
		if (nr == nr_pages)
			return nr;
	}

	down_read(&mm->mmap_sem);
	int ret = get_user_pages(current, mm, start + ((unsigned long)nr << PAGE_SHIFT), nr_pages - nr,
				 write, 0, pages + nr, nullptr);
	up_read(&mm->mmap_sem);
	if (nr > 0)
		return ret < 0 ? nr : nr + ret;
	return ret;
}
