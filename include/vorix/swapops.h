#pragma once
// Swap entries in user page-table entries. A swap entry is neither
// present, nor a protnone mapping, nor a file entry: the area number sits
// in bits 1-5 and the slot from bit 9 up, so bits 0, 6, 8 and 63 stay
// clear and an entry for slot 1 or above is never 0.
#include "asm/pgtable.h"
#include "vorix/mm.h"
#include "vorix/swapfile.h"

#define SWP_PTE_TYPE_SHIFT 1
#define SWP_PTE_TYPE_BITS 5
#define SWP_PTE_OFFSET_SHIFT 9
#define SWP_PTE_OFFSET_BITS 50

static inline pte_t swp_entry_to_pte(swp_entry_t e)
{
	return __pte((pteval_t)(swp_type(e) << SWP_PTE_TYPE_SHIFT) |
		     (pteval_t)((swp_offset(e) & ((1UL << SWP_PTE_OFFSET_BITS) - 1)) << SWP_PTE_OFFSET_SHIFT));
}

static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	unsigned long v = pte_val(pte);
	return swp_entry((v >> SWP_PTE_TYPE_SHIFT) & ((1UL << SWP_PTE_TYPE_BITS) - 1),
			 (v >> SWP_PTE_OFFSET_SHIFT) & ((1UL << SWP_PTE_OFFSET_BITS) - 1));
}

// Not empty, not mapped, not a file entry: only a swap entry is left.
static inline bool is_swap_pte(pte_t pte)
{
	return pte_val(pte) && !(pte_val(pte) & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_FILE));
}
