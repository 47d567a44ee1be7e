#pragma once
// Page-table entry bits and protections of the four-level x86-64 tables.
#include "vorix/compiler.h"
#include "vorix/types.h"

#define _PAGE_BIT_PRESENT 0
#define _PAGE_BIT_RW 1
#define _PAGE_BIT_USER 2
#define _PAGE_BIT_PWT 3
#define _PAGE_BIT_PCD 4
#define _PAGE_BIT_ACCESSED 5
#define _PAGE_BIT_DIRTY 6
#define _PAGE_BIT_PSE 7
#define _PAGE_BIT_GLOBAL 8
#define _PAGE_BIT_IOMAP 10	/* software: an I/O mapping */
#define _PAGE_BIT_NX 63

#define _PAGE_PRESENT (1UL << _PAGE_BIT_PRESENT)
#define _PAGE_RW (1UL << _PAGE_BIT_RW)
#define _PAGE_USER (1UL << _PAGE_BIT_USER)
#define _PAGE_PWT (1UL << _PAGE_BIT_PWT)
#define _PAGE_PCD (1UL << _PAGE_BIT_PCD)
#define _PAGE_ACCESSED (1UL << _PAGE_BIT_ACCESSED)
#define _PAGE_DIRTY (1UL << _PAGE_BIT_DIRTY)
#define _PAGE_PSE (1UL << _PAGE_BIT_PSE)
#define _PAGE_GLOBAL (1UL << _PAGE_BIT_GLOBAL)
#define _PAGE_IOMAP (1UL << _PAGE_BIT_IOMAP)
#define _PAGE_NX (1UL << _PAGE_BIT_NX)

// Frame bits of an entry (46-bit physical addresses) and the rest.
#define PTE_PFN_MASK 0x00003ffffffff000UL
#define PTE_FLAGS_MASK (~PTE_PFN_MASK)

// An entry that points to a lower table.
#define _PAGE_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)

#define __PAGE_KERNEL_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_GLOBAL)
#define __PAGE_KERNEL (__PAGE_KERNEL_EXEC | _PAGE_NX)			/* 0x8000000000000163 */
#define __PAGE_KERNEL_RO (__PAGE_KERNEL & ~_PAGE_RW)
#define __PAGE_KERNEL_RX (__PAGE_KERNEL_EXEC & ~_PAGE_RW)
#define __PAGE_KERNEL_NOCACHE (__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT)
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)			/* 0x80000000000001e3 */
#define __PAGE_KERNEL_LARGE_NOCACHE (__PAGE_KERNEL_LARGE | _PAGE_PCD | _PAGE_PWT) /* ...1fb */
#define __PAGE_KERNEL_LARGE_EXEC (__PAGE_KERNEL_EXEC | _PAGE_PSE)
#define __PAGE_KERNEL_IO (__PAGE_KERNEL | _PAGE_IOMAP)			/* 0x8000000000000563 */
#define __PAGE_KERNEL_IO_NOCACHE (__PAGE_KERNEL_NOCACHE | _PAGE_IOMAP)

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pudval_t;
typedef u64 pgdval_t;
typedef u64 pgprotval_t;

typedef struct { pteval_t pte; } pte_t;
typedef struct { pmdval_t pmd; } pmd_t;
typedef struct { pudval_t pud; } pud_t;
typedef struct { pgdval_t pgd; } pgd_t;
typedef struct { pgprotval_t pgprot; } pgprot_t;
static_assert(sizeof(pte_t) == 8 && sizeof(pmd_t) == 8 && sizeof(pud_t) == 8 && sizeof(pgd_t) == 8);

static constexpr inline pte_t __pte(pteval_t v) { return pte_t{v}; }
static constexpr inline pmd_t __pmd(pmdval_t v) { return pmd_t{v}; }
static constexpr inline pud_t __pud(pudval_t v) { return pud_t{v}; }
static constexpr inline pgd_t __pgd(pgdval_t v) { return pgd_t{v}; }
static constexpr inline pgprot_t __pgprot(pgprotval_t v) { return pgprot_t{v}; }
static constexpr inline pteval_t pte_val(pte_t p) { return p.pte; }
static constexpr inline pmdval_t pmd_val(pmd_t p) { return p.pmd; }
static constexpr inline pudval_t pud_val(pud_t p) { return p.pud; }
static constexpr inline pgdval_t pgd_val(pgd_t p) { return p.pgd; }
static constexpr inline pgprotval_t pgprot_val(pgprot_t p) { return p.pgprot; }

#define PAGE_KERNEL __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_RO __pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_RX __pgprot(__PAGE_KERNEL_RX)
#define PAGE_KERNEL_EXEC __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_NOCACHE __pgprot(__PAGE_KERNEL_NOCACHE)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_NOCACHE __pgprot(__PAGE_KERNEL_LARGE_NOCACHE)
#define PAGE_KERNEL_LARGE_EXEC __pgprot(__PAGE_KERNEL_LARGE_EXEC)
#define PAGE_KERNEL_IO __pgprot(__PAGE_KERNEL_IO)
#define PAGE_KERNEL_IO_NOCACHE __pgprot(__PAGE_KERNEL_IO_NOCACHE)

// Direct-mapping page sizes, as levels and as bits of a page-size mask.
enum pg_level { PG_LEVEL_NONE, PG_LEVEL_4K, PG_LEVEL_2M, PG_LEVEL_1G, PG_LEVEL_NUM };

__BEGIN_C
// Entry bits the processor supports; a present entry is written only with these.
extern pteval_t __supported_pte_mask;
// Control-register-4 bits every processor loads.
extern unsigned long mmu_cr4_features;
void update_page_count(int level, unsigned long pages);
// Pages of that size in the direct mapping.
unsigned long direct_map_pages(int level);
__END_C

static inline pgprotval_t massage_pgprot(pgprot_t prot)
{
	pgprotval_t v = pgprot_val(prot);
	if (v & _PAGE_PRESENT)
		v &= __supported_pte_mask;
	return v;
}
