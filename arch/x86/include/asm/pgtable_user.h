#pragma once
// Entry helpers of user page tables: the access and dirty bits, the
// software special and file bits, and the split page-table locks kept in
// the table page's record.
#include "asm/pgtable.h"
#include "vorix/mm.h"

static inline bool pte_write(pte_t e) { return pte_val(e) & _PAGE_RW; }
static inline bool pte_dirty(pte_t e) { return pte_val(e) & _PAGE_DIRTY; }
static inline bool pte_young(pte_t e) { return pte_val(e) & _PAGE_ACCESSED; }
static inline bool pte_special(pte_t e) { return pte_val(e) & _PAGE_SPECIAL; }
// A mapping the user cannot reach is still a mapping (protnone).
static inline bool pte_mapped(pte_t e) { return pte_val(e) & (_PAGE_PRESENT | _PAGE_PROTNONE); }
// Not mapped and not empty: a file entry of a non-linear region.
static inline bool pte_file(pte_t e) { return pte_val(e) & _PAGE_FILE; }

static inline pte_t pte_set_flags(pte_t e, pteval_t f) { return __pte(pte_val(e) | f); }
static inline pte_t pte_clear_flags(pte_t e, pteval_t f) { return __pte(pte_val(e) & ~f); }
static inline pte_t pte_mkwrite(pte_t e) { return pte_set_flags(e, _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t e) { return pte_clear_flags(e, _PAGE_RW); }
static inline pte_t pte_mkdirty(pte_t e) { return pte_set_flags(e, _PAGE_DIRTY); }
static inline pte_t pte_mkclean(pte_t e) { return pte_clear_flags(e, _PAGE_DIRTY); }
static inline pte_t pte_mkyoung(pte_t e) { return pte_set_flags(e, _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t e) { return pte_clear_flags(e, _PAGE_ACCESSED); }
static inline pte_t pte_mkspecial(pte_t e) { return pte_set_flags(e, _PAGE_SPECIAL); }

// Keeps the frame, the access/dirty/special bits; takes the new protection.
#define _PAGE_CHG_MASK (PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | _PAGE_DIRTY)
static inline pte_t pte_modify(pte_t e, pgprot_t prot)
{
	return __pte((pte_val(e) & _PAGE_CHG_MASK) | (massage_pgprot(prot) & ~_PAGE_CHG_MASK));
}

static inline pte_t mk_pte(page *pg, pgprot_t prot) { return pfn_pte(page_to_pfn(pg), prot); }

// File entries: the file page offset in bits 12-45.
#define PTE_FILE_MAX_BITS 34
static inline unsigned long pte_to_pgoff(pte_t e) { return (pte_val(e) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline pte_t pgoff_to_pte(unsigned long off)
{
	return __pte(((pteval_t)off << PAGE_SHIFT) | _PAGE_FILE);
}

static inline pte_t ptep_get_and_clear(pte_t *p)
{
	return __pte(__atomic_exchange_n(&p->pte, 0UL, __ATOMIC_SEQ_CST));
}
static inline void ptep_set_wrprotect(pte_t *p)
{
	__atomic_fetch_and(&p->pte, ~_PAGE_RW, __ATOMIC_SEQ_CST);
}

static inline page *pmd_page(pmd_t e) { return pfn_to_page(pmd_pfn(e)); }
static inline page *pud_page(pud_t e) { return pfn_to_page(pud_pfn(e)); }
static inline bool pmd_bad(pmd_t e) { return (pmd_val(e) & ~(PTE_PFN_MASK | _PAGE_USER)) != _KERNPG_TABLE; }
static inline bool pud_bad(pud_t e) { return (pud_val(e) & ~(PTE_PFN_MASK | _PAGE_USER)) != _KERNPG_TABLE; }
static inline bool pgd_bad(pgd_t e) { return (pgd_val(e) & ~(PTE_PFN_MASK | _PAGE_USER)) != _KERNPG_TABLE; }
static inline bool pmd_none_or_clear_bad(pmd_t *pmd)
{
	if (pmd_none(*pmd))
		return true;
	if (pmd_bad(*pmd)) {
		pmd_clear_bad(pmd);
		return true;
	}
	return false;
}
static inline bool pud_none_or_clear_bad(pud_t *pud)
{
	if (pud_none(*pud))
		return true;
	if (pud_bad(*pud)) {
		pud_clear_bad(pud);
		return true;
	}
	return false;
}
static inline bool pgd_none_or_clear_bad(pgd_t *pgd)
{
	if (pgd_none(*pgd))
		return true;
	if (pgd_bad(*pgd)) {
		pgd_clear_bad(pgd);
		return true;
	}
	return false;
}

static inline pgd_t *pgd_offset(mm_struct *mm, unsigned long a) { return mm->pgd + pgd_index(a); }
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long a) { return pte_offset_kernel(pmd, a); }
static inline spinlock_t *pte_lockptr(mm_struct *, pmd_t *pmd) { return &pmd_page(*pmd)->ptl; }

