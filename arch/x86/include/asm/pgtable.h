#pragma once
// Walking and writing the kernel's page tables. Entries are plain 64-bit
// stores; the TLB is the caller's business (asm/tlbflush.h).
#include "asm/page.h"
#include "asm/pgtable_64_types.h"
#include "asm/pgtable_types.h"
#include "vorix/spinlock_types.h"

__BEGIN_C
// Boot page tables (arch/x86/kernel/head_64.S).
extern pgd_t init_level4_pgt[PTRS_PER_PGD];
extern pud_t level3_ident_pgt[PTRS_PER_PUD];
extern pud_t level3_kernel_pgt[PTRS_PER_PUD];
extern pmd_t level2_kernel_pgt[PTRS_PER_PMD];
extern pmd_t level2_fixmap_pgt[PTRS_PER_PMD];
extern pte_t level1_fixmap_pgt[PTRS_PER_PTE];

// Guards entry writes of the kernel's tables (the init address space's
// page-table lock, until that record exists) and the page-directory list.
extern spinlock_t init_mm_page_table_lock;
extern spinlock_t pgd_lock;

// 0 until mem_init has handed boot memory to the page allocator.
extern int after_bootmem;
extern int direct_gbpages;
extern int kernel_set_to_readonly;

void set_pte_vaddr(unsigned long vaddr, pte_t pte);
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t pte);
pmd_t *populate_extra_pmd(unsigned long vaddr);
pte_t *populate_extra_pte(unsigned long vaddr);
void init_extra_mapping_wb(unsigned long phys, unsigned long size);
void init_extra_mapping_uc(unsigned long phys, unsigned long size);
int kern_addr_valid(unsigned long addr);
// The checked form of __pa: whether the address translates to a frame of
// memory through the image or the direct mapping.
bool __virt_addr_valid(unsigned long vaddr);
// 1 when /dev/mem may map the frame.
int devmem_is_allowed(unsigned long pagenr);
void cleanup_highmap(void);
void paging_init(void);

// Boot hand-over and the freeing of start-up memory.
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
void initmem_init(unsigned long start_pfn, unsigned long end_pfn);
void mem_init(void);
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
void check_efer(void);
extern int disable_nx;
extern int force_personality32;
__END_C

#define swapper_pg_dir init_level4_pgt

static inline unsigned long pgd_index(unsigned long a) { return (a >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static inline unsigned long pud_index(unsigned long a) { return (a >> PUD_SHIFT) & (PTRS_PER_PUD - 1); }
static inline unsigned long pmd_index(unsigned long a) { return (a >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static inline unsigned long pte_index(unsigned long a) { return (a >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

static inline bool pgd_none(pgd_t e) { return !pgd_val(e); }
static inline bool pud_none(pud_t e) { return !pud_val(e); }
static inline bool pmd_none(pmd_t e) { return !pmd_val(e); }
static inline bool pte_none(pte_t e) { return !pte_val(e); }
static inline bool pgd_present(pgd_t e) { return pgd_val(e) & _PAGE_PRESENT; }
static inline bool pud_present(pud_t e) { return pud_val(e) & _PAGE_PRESENT; }
static inline bool pmd_present(pmd_t e) { return pmd_val(e) & _PAGE_PRESENT; }
static inline bool pte_present(pte_t e) { return pte_val(e) & _PAGE_PRESENT; }
static inline bool pud_large(pud_t e)
{
	return (pud_val(e) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT);
}
static inline bool pmd_large(pmd_t e)
{
	return (pmd_val(e) & (_PAGE_PSE | _PAGE_PRESENT)) == (_PAGE_PSE | _PAGE_PRESENT);
}

static inline unsigned long pte_pfn(pte_t e) { return (pte_val(e) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline unsigned long pmd_pfn(pmd_t e) { return (pmd_val(e) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline unsigned long pud_pfn(pud_t e) { return (pud_val(e) & PTE_PFN_MASK) >> PAGE_SHIFT; }
static inline pgprot_t pte_pgprot(pte_t e) { return __pgprot(pte_val(e) & PTE_FLAGS_MASK); }

static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
	return __pte(((pteval_t)pfn << PAGE_SHIFT) | massage_pgprot(prot));
}
static inline pmd_t pfn_pmd(unsigned long pfn, pgprot_t prot)
{
	return __pmd(((pmdval_t)pfn << PAGE_SHIFT) | massage_pgprot(prot));
}
static inline pte_t pte_clrhuge(pte_t e) { return __pte(pte_val(e) & ~_PAGE_PSE); }

// Lower tables are reached through the direct mapping.
static inline pud_t *pgd_page_vaddr(pgd_t e) { return (pud_t *)__va(pgd_val(e) & PTE_PFN_MASK); }
static inline pmd_t *pud_page_vaddr(pud_t e) { return (pmd_t *)__va(pud_val(e) & PTE_PFN_MASK); }
static inline pte_t *pmd_page_vaddr(pmd_t e) { return (pte_t *)__va(pmd_val(e) & PTE_PFN_MASK); }

static inline pgd_t *pgd_offset_k(unsigned long a) { return init_level4_pgt + pgd_index(a); }
static inline pud_t *pud_offset(pgd_t *pgd, unsigned long a) { return pgd_page_vaddr(*pgd) + pud_index(a); }
static inline pmd_t *pmd_offset(pud_t *pud, unsigned long a) { return pud_page_vaddr(*pud) + pmd_index(a); }
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long a)
{
	return pmd_page_vaddr(*pmd) + pte_index(a);
}

static inline void set_pte(pte_t *p, pte_t e) { WRITE_ONCE(p->pte, pte_val(e)); }
static inline void set_pmd(pmd_t *p, pmd_t e) { WRITE_ONCE(p->pmd, pmd_val(e)); }
static inline void set_pud(pud_t *p, pud_t e) { WRITE_ONCE(p->pud, pud_val(e)); }
static inline void set_pgd(pgd_t *p, pgd_t e) { WRITE_ONCE(p->pgd, pgd_val(e)); }
static inline void pte_clear(pte_t *p) { set_pte(p, __pte(0)); }
static inline void pmd_clear(pmd_t *p) { set_pmd(p, __pmd(0)); }

// Link a lower table, given by its kernel address.
static inline void pgd_populate(pgd_t *pgd, pud_t *pud) { set_pgd(pgd, __pgd(_PAGE_TABLE | __pa(pud))); }
static inline void pud_populate(pud_t *pud, pmd_t *pmd) { set_pud(pud, __pud(_PAGE_TABLE | __pa(pmd))); }
static inline void pmd_populate_kernel(pmd_t *pmd, pte_t *pte)
{
	set_pmd(pmd, __pmd(_PAGE_TABLE | __pa(pte)));
}

// The end of the walk at this level: the next boundary or end, whichever
// comes first (an end of 0 is the top of the address space).
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PUD_SIZE) & PUD_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
	return boundary - 1 < end - 1 ? boundary : end;
}

// The kernel's entry for an address and its level (enum pg_level).
extern "C" pte_t *lookup_address(unsigned long address, int *level);
